// The trading calendar of an instance (m_ppTradeDay) and the date helpers every query uses.
//
// The calendar holds one 5-byte item per day from 1990-01-01 to the end of its last year, in
// ascending date order with no gaps ('1' trading day, '0' non-trading day); the loader refuses
// files that would break that order. Every date is a YYYYMMDD China date and every time is
// seconds since 1970 (UTC) read in China time (UTC+8), whatever the machine's zone.
//
// The helpers take the instance and never write an error record; they answer -1 or 0 as noted
// when the calendar is missing.
#pragma once

#include <cstdint>

#include "marketrule/core/mr_tables.h"

class CMRInstance;

#pragma pack(push, 1)
struct TradeDayItem {
  char flag;     // '1' trading day, '0' non-trading day
  int32_t date;  // YYYYMMDD
};
#pragma pack(pop)
static_assert(sizeof(TradeDayItem) == 5);

// ---- clock ------------------------------------------------------------------------------------
// Seconds since 1970 now: the system clock, or the instant a test fixed with MrScopedNow.
int64_t MrNow();
// MrNow() as the handle's 32-bit time.
inline uint32_t MrNow32() { return static_cast<uint32_t>(MrNow()); }
// Fixes MrNow() for its lifetime (tests). Not for concurrent use with other clock changes.
class MrScopedNow {
 public:
  explicit MrScopedNow(int64_t epochSeconds);
  ~MrScopedNow();
  MrScopedNow(const MrScopedNow&) = delete;
  MrScopedNow& operator=(const MrScopedNow&) = delete;

 private:
  int64_t previous_;
  bool hadPrevious_;
};

// ---- dates and times (China time) ---------------------------------------------------------------
// YYYYMMDD of the China date of a time.
int32_t DateOfTime(uint32_t time);
// The same for a 64-bit time; 0 means now.
int32_t DateOfTimeText(int64_t time);
// Today's China date.
int32_t TodayYmd();
// 00:00 China time of a YYYYMMDD date, as seconds since 1970 (cut to 32 bits).
uint32_t DateToTime(uint32_t date);

// ---- calendar helpers -----------------------------------------------------------------------------
// Number of items of the calendar (0 when missing) and item i (no bound check).
uint64_t TradeDayCount(const CMRInstance& inst);
const TradeDayItem* TradeDayAt(const CMRInstance& inst, uint64_t i);
// Index of the item of a date; -1 when the calendar is missing or empty or the date not in it.
int64_t TradeDayIndexOfDate(const CMRInstance& inst, uint32_t date);
// Index of the item of the China date of time; -1 as above.
int64_t TradeDayIndex(const CMRInstance& inst, uint32_t time);
// 1 trading day, 0 non-trading day, -1 not in the calendar (date or time forms).
int32_t IsTradeDate(const CMRInstance& inst, uint32_t date);
int32_t IsTradeDayAt(const CMRInstance& inst, uint32_t time);
// Trading days from the day of time a to that of time b, both included; -1 when either day is not
// in the calendar; 0 when b's day is before a's. The count stops at `most` (a count of most or
// more answers most): a caller that needs only a few days walks only those.
int32_t CountTradeDays(const CMRInstance& inst, uint32_t a, uint32_t b, int32_t most = INT32_MAX);
// The first trading day after the day of time; 0 when that day is not in the calendar or no later
// trading day exists.
int32_t NeextTradeDay(const CMRInstance& inst, uint32_t time);
// The last trading day not after the day of time; 0 when none.
int32_t LatestTradeDay(const CMRInstance& inst, uint32_t time);
int32_t LatestTradeDate(const CMRInstance& inst, uint32_t date);

// The status condition by which the per-security calendar selections decide that a security was
// suspended on a day: status mask 0x80 (day suspended) set on the first status word, selector 1.
inline constexpr uint32_t kSuspendMask = 0x80;
inline constexpr uint8_t kSuspendFlag = 0;
inline constexpr int32_t kSuspendSelector = 1;
