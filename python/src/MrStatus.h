// Status questions of the market-rule functions: whether a security is ST, suspended, delisted or
// in its delisting period at a time, when the status in force was entered, how many days or
// changes a status lasted; and the security record lookups (list date, type group, trade rule).
//
// Date texts are read by StringToTime (China time; a malformed text throws std::invalid_argument,
// ValueError in Python). Thrown texts are UTF-8. Every function zeroes its own error record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "MrCommon.h"
#include "strategy/DataCenterRecords.h"

namespace tl {

using CodeList = std::vector<std::string>;

// --- status tests: each appends exactly one 1 or 0 and never throws -------------------------

// kind 1 asks ST, any other kind *ST. In status: the handle answers exactly 1 (with onlyNew: and
// the status was entered exactly at time). A handle error counts as in status (one info line) and,
// with `failed`, sets *failed.
void IsSTFunc(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out, bool onlyNew,
              int32_t kind, bool* failed = nullptr);
// Delisted / in the delisting period. Any nonzero answer counts (a security without history
// answers -1 and so counts); with onlyNew the status's first entry must be exactly time. Errors
// as IsSTFunc.
void IsDelistingFunc(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out, bool onlyNew,
                     bool* failed = nullptr);
void IsDelistingPeriodFunc(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out,
                           bool onlyNew, bool* failed = nullptr);

// --- latest entries: append one time or throw std::runtime_error ------------------------------

void LatestSTTime(const MrRef& mr, const char* code, uint32_t time, std::vector<uint32_t>& out, int32_t kind);
// The latest of the lasting, one-day and part-day suspension entries.
void LatestSuspendTime(const MrRef& mr, const char* code, uint32_t time, std::vector<uint32_t>& out);

// --- Python functions (codes in list order, one element per code) -----------------------------

// Where the rule library cannot answer for a code (unknown, no status history, a time after now),
// the Python functions below throw std::runtime_error "<code> 获取股票信息失败!" instead of
// answering; a status type outside 1-5 throws std::invalid_argument naming it.

// type 1 ST, 2 suspension, 3 delisting period, 4 delisted, 5 *ST.
std::vector<int32_t> IsStatusOf(const MrRef& mr, const CodeList& codes, const std::string& date, int32_t type,
                                bool onlyNew);
// The entry time of the status in force at date, 0 when none. Throws std::runtime_error
// "<code> 获取...日期失败!" on a later handle error.
std::vector<uint32_t> LatestStatusTimeOf(const MrRef& mr, const CodeList& codes, const std::string& date,
                                         int32_t type);
// 1 when listed at date and not yet delisted (with onlyNew: listed exactly on date), by the
// security record's list and delisting dates as the handle answers them at date (orders and
// GetPriceLimit follow the status history instead: dayfacts::ListingOf). Throws
// std::runtime_error "<code> 获取股票信息失败!" for a code the handle does not know.
std::vector<int32_t> IsListingOf(const MrRef& mr, const CodeList& codes, const std::string& date, bool onlyNew);
// "time": the calendar's trading days from start to end (YYYYMMDD), the last count of them when
// count > 0 (all when fewer); each code: 1 per day it is ST or *ST at that day's midnight, else 0
// (a day the rule library cannot answer, after now say, throws).
std::unordered_map<std::string, std::vector<uint32_t>> TimeRangeSTOf(const MrRef& mr, const CodeList& codes,
                                                                     uint32_t start, uint32_t end, int32_t count);

// --- counts -----------------------------------------------------------------------------------

// Entries into ST (kind 1) or *ST from start to end; a status already in force at start counts
// as one change when no entry falls in the range. Throws "起始日期大于结束日期!" and on handle
// errors "<code> 获取ST状态失败!" / "<code> 获取*ST状态失败!".
std::vector<int32_t> CountStatusChangeOf(const MrRef& mr, const CodeList& codes, const std::string& start,
                                         const std::string& end, int32_t kind);
// Days from start to end (both included, steps of 86400 s) on which the status of type 1-5
// holds; mode 1 leaves out the calendar's non-trading days, mode 2 counts every day, other
// modes give 0 per code. A day the rule library cannot answer (after now) throws.
std::vector<int32_t> CountStatusDaysOf(const MrRef& mr, const CodeList& codes, const std::string& start,
                                       const std::string& end, int32_t mode, int32_t type);
// Days from the entry of the status in force at date to date, both included (mode 2), less the
// non-trading days after the entry (mode 1); 0 when the status is not in force. Other modes: [].
std::vector<int32_t> CountLatestStatusDaysOf(const MrRef& mr, const CodeList& codes, const std::string& date,
                                             int32_t mode, int32_t type);
// Days listed up to date, both included: trading days (mode 1) or calendar days (mode 2); 0 when
// not listed at date (IsListedAt: the status history, as orders) or for another mode. The list date is the one the handle knows at now; a code
// it does not know throws "<code> 获取股票信息失败!".
std::vector<int32_t> CountListingDaysOf(const MrRef& mr, const CodeList& codes, const std::string& date,
                                        int32_t mode, uint32_t now);

// China midnight of the security's list date as known at time (the error is not examined: an
// unknown code has list date 0, which StringToTime refuses).
int64_t ListingTimeOf(const MrRef& mr, const std::string& code, uint32_t time);
// Whole days from time to the day of date, both included: trunc((date - time) / 86400 + 1).
int32_t DaysFromTimeToDate(int64_t time, const std::string& date);
// The number of non-trading days in (a, b].
int32_t NoTradeDaysBetween(std::span<const uint64_t> noTradingDays, int64_t a, int64_t b);

// --- security records -------------------------------------------------------------------------

// A zeroed record holding code. Throws std::invalid_argument when code has 32 bytes or more (the
// record's code field holds 31 and a terminator).
SecInfo SecInfoFor(const std::string& code);
// The handle's record of code at time (0 = now); errors are not examined.
SecInfo LookUpSecInfo(const MrRef& mr, const std::string& code, uint32_t time);
// The type group GetSecType reports for a record's type: none for type 17 under a label other
// than "sh" or "sz".
std::optional<int32_t> SecTypeGroup(uint32_t type, std::string_view code);
// The type group of each code's record at time (0 = now), as LookUpSecInfo gives it.
std::vector<int32_t> GetSecTypeOf(const MrRef& mr, const CodeList& codes, uint32_t time);
// China midnight of each code's list date; throws "<code> 获取股票信息失败!" at the first unknown code.
std::vector<uint32_t> GetIPODateOf(const MrRef& mr, const CodeList& codes);

// For the current-data and security-information functions of the module: the record of code at
// time through the process's market-rule context (an unknown code: the code and its market label
// number, zeros elsewhere). Throws std::runtime_error without a context, std::invalid_argument
// for a code of 32 bytes or more.
SecInfo QuerySecInfo(const char* code, uint32_t time);
// The trade rule of code at time (0 = now) for the reference price refPrice (1e-5 units, in 64
// bits: a price above 21474.83647 does not fit 32); limits
// 0 when the code has no rule. Errors are not signalled. Throws std::runtime_error without a
// context.
TradeRule QueryTradeRule(const char* code, int32_t time, int64_t refPrice);
TradeRule TradeRuleOf(const MrRef& mr, const char* code, uint32_t time, int64_t refPrice, MRERRINF* err);

// The rule of a day asked from the latest daily bar known by then (the day's own, in progress or
// complete, or one of an earlier day) and the day's reference price it is asked for: the day's
// bar's pre_close, or, from a bar of an earlier day (its China date before time's), its close
// taken through the ex-rights records since, at the security's tick (exrights::PrevCloseFromBar
// and DayReferencePrice, the trade module's choice).
// The rule is asked at `time` (0 = now) and the reference price worked out for time's China
// date. code: the code the ex-rights records are asked for; the rule is asked for its text up to
// the first zero byte from code.data(), which must be zero-terminated.
// The tick is the rule's, or without a rule in force that of the trade module's fills
// (marketrule/PriceTick.h: a rule counts whatever its decimals, taken into [0, 5]); without a rule
// a reference price is worked out only with referenceWithoutRule.
// Cost: one rule query, asked at a provisional reference (the bar's price in 1e-5 yuan on the
// coarsest grid of 10^-d yuan its float lies on: 46682000 for a close of 466.82, whose float is
// 466.8200073; 0 when it is none); a second, at the reference price, only when the first
// fails or the reference price differs from the provisional one (an ex-rights record since, a
// price off the tick). An answer depends on the reference price only in its limits, so the first
// one's decimals are the security's tick, and it is the answer at an equal reference price. From
// a bar of an earlier day, at most one ex-rights query.
struct DayRule {
  float prev = 0;              // the bar's price the reference price is worked out from
  std::optional<int64_t> ref;  // the reference price in 1e-5 yuan; none when it cannot be worked out
  TradeRule rule;              // the answer at ref (without ref: at the provisional reference)
  MRERRINF err;                // that answer's error record
  bool ruled = false;          // that answer is a rule in force (pricetick::RuleInForce)
};
DayRule DayRuleFromBar(const MrRef& mr, std::string_view code, uint32_t time, const DCBarAns& bar,
                       bool referenceWithoutRule);

// --- price limits -----------------------------------------------------------------------------

// One row of GetPriceLimit ([time, code, upper, lower] in Python): the day's start (China
// midnight), the code (its index in the code list; a code listed twice: its first index) and its
// limits.
struct PriceLimitRow {
  uint32_t time;
  uint32_t code;
  float upper, lower;
};
// The daily bars of code that ended from startMs to endMs (milliseconds), ascending; with count > 0
// only the last count of them.
using DailyBarSource =
    std::function<std::vector<DCBarAns>(const std::string& code, int64_t startMs, int64_t endMs, uint32_t count)>;

// The limits of each code on the calendar's trading days up to endTime's day whose previous close
// (the end of the code's trading day before: 15:00, a bond future's 15:15, DayEndOf) is not after
// now (the engine's clock): with count 0 from
// startTime's day on, day by day, codes in list order; with count > 0 the count latest such rows
// of each code (days ascending, codes in reverse list order within a day), walking back no
// further than needed. No row while not listed or suspended for the whole day (dayfacts'
// ListingOf and SuspendedForTheDay, the trade module's tests: a part-day suspension keeps the
// row; the next trading day after a close, which starts after now, is suspended as known at now)
// or without a bar. The reference price is the day's, whenever asked: the pre_close of the day's
// own bar (in progress or complete) once it exists, or, before (from a bar of an earlier day), its
// close taken through the ex-rights records since, at the security's tick
// (exrights::PrevCloseFromBar and DayReferencePrice, as the trade module takes them); the rule is
// asked at the row's own day. A rule without limits and a code without a rule (the rule query
// fails) give +inf/-inf, a reference that cannot be worked out NaN. A code the handle holds no
// status history of has no row.
// Cost: per call at most one more calendar query; per code four status queries and at most three
// bar requests; per calendar day of its listing span it is visited on (from its first bar on; with
// count > 0 only back to its count-th latest unsuspended day) a suspension test once the code's
// first suspension entry is reached; per row those of a DayRuleFromBar (usually one rule query;
// from a bar of an earlier day at most one ex-rights query). Rows hold the code's index in the list.
std::vector<PriceLimitRow> PriceLimitRows(const MrRef& mr, const CodeList& codes, uint32_t startTime,
                                          uint32_t endTime, int32_t count, const DailyBarSource& bars,
                                          int64_t now);

}  // namespace tl
