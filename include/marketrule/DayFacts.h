// What the market rules' status history says of a security on a China day, asked alike by the
// Python module (its price-limit and status functions) and the trade-matching stand-in (what it
// refuses at placement): the status conditions, whether the security is listed, and whether it is
// suspended for the whole day; and the last trading day of a futures contract, which both keep
// per contract (LastTradeDays), and a dated contract's life (ContractLifeAt), which bounds the bars
// the data center answers for its code. The day's reference price is ExRights.h's.
//
// Plain functions of the handle's answers: any thread the handle may be asked on, nothing kept
// (but by a LastTradeDays object, which its owner keeps), nothing throws. Times are epoch seconds
// (uint32, as the handle takes them); a day is asked at its 00:00 China time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "marketrule/ContractYear.h"
#include "marketrule/IMrHandle.h"

namespace dayfacts {

// The conditions of the status history (status word 1). Flag 1: a status lasts from its entry
// until an entry without it; flag 0: it holds only at the instant of its entry.
inline constexpr StatusCond kListed{1, 1};            // listing time = its first entry
inline constexpr StatusCond kStatus2{2, 1};           // no trade date while it holds
inline constexpr StatusCond kDelisted{4, 1};          // delisting time = its first entry
inline constexpr StatusCond kST{8, 1};                // special treatment (ST)
inline constexpr StatusCond kStarST{16, 1};           // *ST
inline constexpr StatusCond kDelistingPeriod{32, 1};  // delisting arrangement period
inline constexpr StatusCond kSuspendedDays{64, 1};    // suspension over several days
inline constexpr StatusCond kSuspendedDay{128, 0};    // suspension of its entry's day alone
inline constexpr StatusCond kSuspendedPartDay{256, 0};  // part of its entry's day: it still trades

// The handle takes a condition by non-const pointer and never writes it: each call gets a copy.
int32_t IsStatus(IMrHandle* h, MRERRINF* err, std::string_view code, StatusCond cond,
                 uint32_t time);
uint32_t FirstStatusTime(IMrHandle* h, MRERRINF* err, std::string_view code, StatusCond cond);
uint32_t LatestStatusTime(IMrHandle* h, MRERRINF* err, std::string_view code, StatusCond cond,
                          uint32_t time);

// A security's listing span as its status history records it: from its first listed entry to its
// first delisted entry (0: none). answered: the handle answered the listing question; a code it
// cannot answer for (unknown, no status history) reads 0 for both and so counts as listed.
struct Listing {
  uint32_t listed = 0;
  uint32_t delisted = 0;
  bool answered = false;
  // Listed at time: listed <= time and (no delisting or time < delisted). Compared in 64 bits: a
  // time before 1970 is never listed.
  bool At(int64_t time) const {
    return time >= 0 && listed <= time && (delisted == 0 || time < static_cast<int64_t>(delisted));
  }
};
Listing ListingOf(IMrHandle* h, std::string_view code);

// Whether the market rules know code at time (epoch seconds; 0: now): a security of their table
// (stocks, funds, indexes, futures products and continuous codes, the contracts of the day the
// rules were loaded for), or a futures contract that trades at time by its product's rules (a
// contract of a backtest's dates is known however long it has expired). The one rule by which the
// runtime takes a code it is given (a run's "benchmark").
bool KnownAt(IMrHandle* h, std::string_view code, int64_t time);

// The suspension entries of a security at time, asked in this order: the lasting suspension
// (in force, and its latest entry), the one-day suspension, the part-day one. failed: a question
// the handle could not answer (unknown code, no status history, a time after now); the questions
// after it are not asked and their terms are false. A futures code the rules know at time without
// a status history (a contract they generate, a continuous code) is never suspended.
struct Suspension {
  bool failed = false;
  bool lasting = false;       // a suspension over several days in force at time
  uint32_t lastingSince = 0;  // its latest entry
  bool oneDay = false;        // a suspension of time's day alone, entered at time
  bool partDay = false;       // a part-day suspension entered at time
};
Suspension SuspensionAt(IMrHandle* h, std::string_view code, uint32_t time);

// Suspended for the whole of the day starting at dayStart (00:00 China time): a suspension over
// several days in force then, or one of that day alone; a part-day entry on the same day changes
// nothing. None when the handle cannot answer.
std::optional<bool> SuspendedForTheDay(IMrHandle* h, std::string_view code, uint32_t dayStart);

// The last trading day (YYYYMMDD) of code as the market rules state it at time (the trade rule
// of time's China date, TradeRule::lastTradeDate): a dated futures contract's by its product's
// rules, a continuous code's dead date; 0 when they state none (no dead date, a code whose rule
// has no last trading day, such as a stock's). nullopt when they answer no rule then (an unknown
// code, a date before its product's first listing period, no handle).
std::optional<int32_t> LastTradeDayAt(IMrHandle* h, std::string_view code, uint32_t time);

// LastTradeDayAt read once per contract and kept, under the code and the year it names at time
// (futures::ContractYearOf; 0 for a code without year digits): a Zhengzhou code names a new
// contract every ten years (zsSR505 at 2014-12-15 is the contract of 2015, at 2024-10-15 that of
// 2025), so each is read for itself, while one contract asked on any day of its life is read
// once. An unanswered question (nullopt) keeps nothing and reads 0. Each caller keeps its own
// object; calls on one object need the caller's lock.
class LastTradeDays {
 public:
  int32_t At(IMrHandle* h, std::string_view code, uint32_t time);
  void Clear() { kept_.clear(); }

 private:
  // (code, contract year).
  std::map<std::pair<std::string, int32_t>, int32_t, futures::CodeYearLess> kept_;
};

// The life of a dated futures contract by its product's contract rules: from its listing day to
// its last trading day (YYYYMMDD both; listDay 0 when the rules give the contract no listing day).
struct ContractLife {
  int32_t listDay = 0;
  int32_t lastDay = 0;
};

// Whether code begins with a futures market's label ("ds", "gq", "sq", "zj", "zs"): "sq" itself,
// "sqau", "sqaul8", "sqau2406", but not "sh600000" or "600000". The one test of the label; a caller
// that needs more of the code (its length, a contract's digits) asks that besides. Told apart
// without a loop: every bar request of a stock asks it.
inline bool IsFuturesLabel(std::string_view code) {
  if (code.size() < 2) return false;
  const char m = code[0], n = code[1];
  return (n == 'q' && (m == 's' || m == 'g')) || (m == 'z' && (n == 's' || n == 'j')) ||
         (m == 'd' && n == 's');
}

// Whether code is a dated futures contract: a futures market's label (IsFuturesLabel) and the
// year and month digits of a contract ("sqau2406", "zsSR405", also "sq2406"), which
// futures::ContractYearOf reads; a product or continuous code ("sqau", "sqaul8") and a stock
// ("600000", "sh600000") are not.
bool IsDatedContract(std::string_view code);

// The life of the contract code names at time (the year futures::ContractYearOf gives on time's
// China date: zsSR405 in 2014 is the contract of 2014, in 2024 that of 2024), asked of the rules
// at its last trading day (LastTradeDayAt), on which the contract is listed whatever the date of
// the question. nullopt for a code that is not a dated contract, and when the rules answer no last
// trading day for it then (an unknown product, a date before its product's first listing period,
// no handle): such a code's bars are not bounded.
std::optional<ContractLife> ContractLifeAt(IMrHandle* h, std::string_view code, uint32_t time);

}  // namespace dayfacts
