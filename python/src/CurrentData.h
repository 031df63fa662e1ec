// The current-data snapshot (get_current_data) and the security description (get_security_info):
// the market-rule handle's status history, security record and trade rule combined with the
// data-center's bars of the day.
//
// The decisions are plain functions of their inputs; CurrentDataOf and SecurityInfoOf run over
// any handle and any bar source, so they are tested without an engine. Times are epoch seconds
// (China days: cut at UTC+8); bar request times are milliseconds in 64 bits. Nothing here keeps
// state; callers hold the interpreter lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "MrCommon.h"
#include "strategy/DataCenterRecords.h"

namespace tl {

// The status answers one snapshot is built from: the time of the first listing entry (0 when the
// handle failed or has none) and IsStatus answers (anything but 1 counts as not in the status):
// delisted or halted (masks 4 | 2) at t, suspended for the day (128) at the day's 00:00, suspended
// over several days (64) at t, and special treatment at t (8 while delisted or halted, else 8 | 16).
// A condition of several masks is in force when one of them is (the status test shares a bit), so
// one question answers what two would.
struct StatusAnswers {
  uint32_t first = 0;
  int32_t gone = 0, s128 = 0, s64 = 0, st = 0;
};

// Not available at t: before its first listing entry, or delisted or halted at t.
bool IsUnavailable(uint32_t t, const StatusAnswers& s);
// Suspended for the day (128) or over several days (64).
bool IsPausedAt(const StatusAnswers& s);
// 1 under special treatment: bit 8, or bit 16 while neither 4 nor 2 holds.
int32_t IsStFlag(const StatusAnswers& s);
// The security type code get_security_info reports for the record's type: 16-wide bands from 32
// to 95 to their first value, 96 and above 224, 17 to 13 or 14 by the code's "sh"/"sz" label
// (either case), everything else below 32 unchanged.
int32_t SecTypeCode(uint32_t type, std::string_view code);
// 00:00 China time of the day of tMs (both milliseconds since 1970).
int64_t ChinaMidnightMs(int64_t tMs);

// One "dc/bar" request of the snapshot (1 unit a bar, no fill, no skip, fq 0). The minute
// requests leave include_now 0, which changes nothing of an answer in one-minute bars and lets
// the data center answer a count from the window's end alone.
struct SnapshotBarAsk {
  uint64_t startMs = 0;
  uint64_t endMs = 0;
  int count = 0;
  int unit = 0;  // 1 minute, 2 day
  bool includeNow = true;
};
// The first and the last of an answer's whole 40-byte DCBarAns items, and how many it holds.
struct SnapshotBars {
  size_t count = 0;
  DCBarAns first{};
  DCBarAns last{};
};
// Sends one request and returns what its answer holds, or none when there is no answer.
using SnapshotBarSource = std::function<std::optional<SnapshotBars>(const SnapshotBarAsk&)>;
// The SnapshotBars of an answer's data bytes (null data: no bar).
SnapshotBars SnapshotBarsOf(const void* data, size_t size);

// The first minute bar of each code's day window (its start) that a snapshot found, kept for the
// next snapshot of the same code and window. Never taken on trust: a snapshot uses it only when
// the store, asked for the last two bars of the window up to that bar's end, answers that bar
// alone, byte for byte; so a store replaced or written in any way is answered afresh. Not
// thread-safe (the module's callers hold the interpreter lock).
class FirstMinuteBars {
 public:
  // The bar kept for code and window start, or none.
  std::optional<DCBarAns> Find(const std::string& code, uint64_t startMs) const;
  void Keep(const std::string& code, uint64_t startMs, const DCBarAns& bar);
  void Forget(const std::string& code);

 private:
  struct Kept {
    uint64_t startMs;
    DCBarAns bar;
  };
  std::unordered_map<std::string, Kept> kept_;
};

// The fields of a CurrenData, name as the market-rule data's bytes.
struct Snapshot {
  float last_price = 0;
  float high_limit = 0;
  float low_limit = 0;
  int32_t paused = 0;
  int32_t is_st = 0;
  float day_open = 0;
  std::string name;
  int32_t industry_code = 0;
  int32_t price_paces = 2;
  float pre_close = 0;
  float iopv = 0;
};

// The snapshot of code at t. Every handle call gets a fresh error record (ClearErrInf) that is not
// read. The previous close and the limits are the day's whenever in the day t falls: the pre_close
// of the day's own bar, else the close of the latest earlier bar (no bar of the day yet, or a
// suspended day) taken through the ex-rights records since, at the security's tick
// (exrights::DayReferencePrice, the trade module's reference price of the day; without a rule of
// the code, at 1e-5 yuan); the limits are the rule's for that reference. A reference that cannot be
// computed leaves the bar's price as pre_close, the limits NaN and price_paces 0. The one-day
// suspension is asked at 00:00 China time of t's day, where its entry sits. No bar is asked while
// unavailable; minute bars only from 09:15:00 China time for a stock, from the start of its rule's
// first session for a futures code (DayMinutesFrom). A code with a night session reads its trading
// day instead (NightSessionDayOf: it begins the evening before): its minute bars from the night
// session of the evening before on at any hour (before the first has ended, last_price is the
// previous close), the previous close the last close of the trading day before (the daily bar ended
// by its 15:00, or an earlier one: the store carries no settlement price), the rule and the one-day
// suspension of the trading day. Throws std::invalid_argument for a code of 32 bytes or more,
// before any call. The minute bars are asked for their window whole (its first and last bar), or,
// when `firsts` keeps the window's first bar and the store confirms it (FirstMinuteBars), for the
// window's last bar alone: the same answer for two requests of one bar each.
Snapshot CurrentDataOf(const MrRef& mr, const std::string& code, uint32_t t, const SnapshotBarSource& bars,
                       FirstMinuteBars* firsts = nullptr);

// The fields of a SecurityInfo (name is always empty).
struct SecurityDescription {
  std::string display_name;
  int32_t start_date = 0;
  int32_t end_date = 0;
  int32_t sec_type = 0;
  std::string code;
};

// The description of code at t from the handle's security record: a code the data does not hold
// gives an empty display name and zero dates, no error. Throws std::invalid_argument for a code
// of 32 bytes or more.
SecurityDescription SecurityInfoOf(const MrRef& mr, const std::string& code, uint32_t t);

}  // namespace tl
