// The bars of a dated futures contract are those of its own life: a code such as zsSR405 names a
// new contract every ten years (the contract of 2014 at a date of 2014, that of 2024 at a date of
// 2024), and one store may hold both. Every bar and tick read of a dated contract is bounded by the
// life of the contract its code names at the window's (clamped) end: from the first instant of its
// listing day's trading day (after 15:00 of the trading day before, so a night session that opens
// its listing day is in) to the end of its last trading day (dayfacts::ContractLifeAt; the end of
// that day's last session, tradeday::DayEnd: 15:00 for most, 15:15 for a bond future). A continuous
// code, a product code and a stock are not bounded, nor is any code without the market rules'
// handle or for which they answer no life.
//
// The life of a contract is asked of the rules once and kept under the code and its contract year;
// the answer of the code asked last (of at most 16 bytes) is kept besides with the span of times
// it holds for (the China calendar year of its end: the contract year a code names changes only on
// 1 January), so a strategy asking for the same contract bar after bar finds it without a lock, a
// date or a search. Any thread: one lock guards what is kept and the writes of the last answer,
// which is read without it (a sequence count tells a read that met a write, which then takes the
// lock); a stock's request takes no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "marketrule/ContractYear.h"
#include "marketrule/TradingDay.h"

class IMrHandle;

namespace dclife {

// The ends of the bars of a contract's life (epoch seconds, inclusive, as a window of "dc/bar" is
// read: a minute bar ends at its stamp, a daily bar at its day's end): after 15:00 of the trading
// day before its listing day up to the end of its last trading day. A contract the rules
// give no listing day is bounded above only.
struct Window {
  int64_t from = INT64_MIN;
  int64_t to = INT64_MAX;
  // Cuts the window [*start, *end] of a read (in units of 1/scale second: 1000 for milliseconds)
  // to this one; false when nothing of it is left.
  bool Cut(int64_t* start, int64_t* end, int64_t scale = 1) const {
    if (from != INT64_MIN) *start = std::max(*start, from * scale);
    if (to != INT64_MAX) *end = std::min(*end, to * scale);
    return *start <= *end;
  }
};

class ContractLives {
 public:
  // The handle the lives are asked of and the calendar of its trading days (both borrowed; they
  // must outlive every later call; a null handle: no code is bounded). Set once, before requests
  // come.
  void SetHandle(IMrHandle* handle, tradeday::Calendar* calendar);
  // The window of the contract code names at `end` (seconds); nullopt when its bars are not
  // bounded.
  std::optional<Window> At(std::string_view code, int64_t end);

 private:
  std::optional<Window> Make(std::string_view code, int64_t end);

  IMrHandle* handle_ = nullptr;
  tradeday::Calendar* calendar_ = nullptr;  // taken after mu_, never before
  std::mutex mu_;
  std::map<std::pair<std::string, int32_t>, std::optional<Window>, futures::CodeYearLess> kept_;
  // The answer for the code asked last (its bytes packed in code, its length in size) at the ends
  // in [from, to) (seconds; empty at first and after SetHandle): bounded, and then by life. Written
  // under mu_, seq odd meanwhile; read without it.
  struct Last {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> code[2] = {};
    std::atomic<uint64_t> size{0};
    std::atomic<int64_t> from{0}, to{0};
    std::atomic<bool> bounded{false};
    std::atomic<int64_t> lifeFrom{0}, lifeTo{0};
  };
  // The bytes of code in two words (false when it is longer than 16 bytes): with its length they
  // tell codes apart.
  static bool Pack(std::string_view code, uint64_t out[2]);
  void Remember(const uint64_t key[2], uint64_t size, int64_t from, int64_t to,
                const std::optional<Window>& w);  // under mu_
  Last last_;
};

}  // namespace dclife
