// Trading-calendar queries of the instance and the calendar helpers the other queries use.
#include <atomic>
#include <cstring>
#include <ctime>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/queries/mr_calendar.h"
#include "platform/china_time.h"

// ---- clock ------------------------------------------------------------------------------------

namespace {
// g_now counts only while g_fixedNow is true; otherwise MrNow reads the system clock and the
// stored instant is ignored.
std::atomic<bool> g_fixedNow{false};
std::atomic<int64_t> g_now{0};
}  // namespace

int64_t MrNow() { return g_fixedNow.load() ? g_now.load() : static_cast<int64_t>(std::time(nullptr)); }

// Both the old instant and the old flag are kept, so scopes nest: when an inner scope ends, the
// clock is fixed at the outer scope's instant again. The instant is stored before the flag, so a
// reader that sees the flag turn true does not pick up the old instant.
MrScopedNow::MrScopedNow(int64_t epochSeconds) : previous_(g_now.load()), hadPrevious_(g_fixedNow.load()) {
  g_now.store(epochSeconds);
  g_fixedNow.store(true);
}

MrScopedNow::~MrScopedNow() {
  g_now.store(previous_);
  g_fixedNow.store(hadPrevious_);
}

// ---- dates and times --------------------------------------------------------------------------

int32_t DateOfTime(uint32_t time) { return plat::ChinaDate(static_cast<int64_t>(time)); }

// Only this form reads 0 as now; DateOfTime(0) is the China date of the epoch itself, 19700101.
int32_t DateOfTimeText(int64_t time) { return plat::ChinaDate(time == 0 ? MrNow() : time); }

int32_t TodayYmd() { return plat::ChinaDate(MrNow()); }

// China midnight is 16:00 UTC of the day before: 20240301 gives 1709222400, which is 2024-02-29
// 16:00 UTC.
uint32_t DateToTime(uint32_t date) {
  return static_cast<uint32_t>(plat::ChinaMidnight(static_cast<int>(date)));
}

// ---- calendar helpers -----------------------------------------------------------------------------

uint64_t TradeDayCount(const CMRInstance& inst) { return inst.m_ppTradeDay ? inst.m_ppTradeDay->count : 0; }

const TradeDayItem* TradeDayAt(const CMRInstance& inst, uint64_t i) {
  return TableAt<TradeDayItem>(inst.m_ppTradeDay, static_cast<size_t>(i));
}

namespace {
// The item is packed to 5 bytes, so date sits at offset 1 and may be unaligned; memcpy reads it
// without needing alignment. The unsigned result compares directly with the helpers' date
// arguments.
uint32_t ItemDate(const TradeDayItem* item) {
  int32_t d;
  std::memcpy(&d, &item->date, sizeof(d));
  return static_cast<uint32_t>(d);
}
}  // namespace

// Binary search, which relies on the ascending order of the items. The empty calendar is answered
// first because n - 1 would wrap around.
int64_t TradeDayIndexOfDate(const CMRInstance& inst, uint32_t date) {
  const uint64_t n = TradeDayCount(inst);
  if (n == 0) return -1;
  uint64_t lo = 0, hi = n - 1;
  while (lo <= hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint32_t d = ItemDate(TradeDayAt(inst, mid));
    if (d == date) return static_cast<int64_t>(mid);
    if (d < date) {
      lo = mid + 1;
    } else {
      // hi is unsigned, so mid - 1 at item 0 would wrap and the loop would run on. With three
      // items and a date before the first, mid goes 1, then 0, and the search ends here.
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return -1;
}

namespace {
// Index of the first item whose date is not before date (the count when none).
uint64_t FirstItemFrom(const CMRInstance& inst, uint32_t date) {
  // The range is half-open, so an empty calendar gives 0 and no index can wrap. Unlike the exact
  // search, a date before the first item gives 0, which lets a selection start ahead of the
  // calendar.
  uint64_t lo = 0, hi = TradeDayCount(inst);
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (ItemDate(TradeDayAt(inst, mid)) < date) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
}  // namespace

int64_t TradeDayIndex(const CMRInstance& inst, uint32_t time) {
  return TradeDayIndexOfDate(inst, static_cast<uint32_t>(DateOfTime(time)));
}

int32_t IsTradeDate(const CMRInstance& inst, uint32_t date) {
  int64_t i = TradeDayIndexOfDate(inst, date);
  if (i < 0) return -1;
  return TradeDayAt(inst, static_cast<uint64_t>(i))->flag == '1' ? 1 : 0;
}

int32_t IsTradeDayAt(const CMRInstance& inst, uint32_t time) {
  return IsTradeDate(inst, static_cast<uint32_t>(DateOfTime(time)));
}

int32_t CountTradeDays(const CMRInstance& inst, uint32_t a, uint32_t b, int32_t most) {
  int64_t ia = TradeDayIndex(inst, a), ib = TradeDayIndex(inst, b);
  if (ia < 0 || ib < 0) return -1;
  int32_t n = 0;
  // When b's day is before a's the loop does not run and the count stays 0. From a Friday to the
  // next Monday, both trading days, the weekend items are passed over and the count is 2.
  for (int64_t i = ia; i <= ib && n < most; ++i)
    if (TradeDayAt(inst, static_cast<uint64_t>(i))->flag == '1') ++n;
  return n;
}

int32_t NeextTradeDay(const CMRInstance& inst, uint32_t time) {
  int64_t i = TradeDayIndex(inst, time);
  if (i < 0) return 0;
  const uint64_t n = TradeDayCount(inst);
  // Starting at i + 1 leaves out the day itself even when it is a trading day. The day need not be
  // one: a Saturday gives the next trading day just as the Friday before it does.
  for (uint64_t k = static_cast<uint64_t>(i) + 1; k < n; ++k) {
    const TradeDayItem* item = TradeDayAt(inst, k);
    if (item->flag == '1') return static_cast<int32_t>(ItemDate(item));
  }
  return 0;
}

int32_t LatestTradeDate(const CMRInstance& inst, uint32_t date) {
  const uint64_t n = TradeDayCount(inst);
  if (n == 0) return 0;
  // Start at the item of the date when the calendar holds it, else at the last item before it.
  uint64_t k = n;
  int64_t at = TradeDayIndexOfDate(inst, date);
  if (at >= 0) {
    // One past the item found, because the loop below decrements k before it reads; the date
    // itself is therefore tried first.
    k = static_cast<uint64_t>(at) + 1;
  } else if (ItemDate(TradeDayAt(inst, 0)) > date) {
    return 0;
  }
  // For a date past the calendar's end k is still n, so the walk starts at the last item and gives
  // the calendar's last trading day. The date comparison matters for a date that is no calendar
  // day, such as 20240230: later items are skipped until one on or before it is reached.
  while (k > 0) {
    const TradeDayItem* item = TradeDayAt(inst, --k);
    if (item->flag == '1' && ItemDate(item) <= date) return static_cast<int32_t>(ItemDate(item));
  }
  return 0;
}

int32_t LatestTradeDay(const CMRInstance& inst, uint32_t time) {
  return LatestTradeDate(inst, static_cast<uint32_t>(DateOfTime(time)));
}

// ---- the operations of the handle -------------------------------------------------------------------

int32_t CMRInstance::IsTradeDay(MRERRINF* err, uint32_t time) {
  // A failed load check also answers 0, the same value as a non-trading day, so 0 alone does not
  // tell the two apart.
  if (!CheckLoaded(err)) return 0;
  if (time == 0) time = static_cast<uint32_t>(MrNow());
  return IsTradeDayAt(*this, time);
}

int32_t CMRInstance::GetCurTradeDay(MRERRINF* err) {
  if (!CheckLoaded(err)) return 0;
  return LatestTradeDate(*this, static_cast<uint32_t>(TodayYmd()));
}

int32_t CMRInstance::GetNeextTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) {
  if (!CheckLoaded(err)) return 0;
  if (n <= 0 || !out) return 0;
  int64_t i = TradeDayIndex(*this, time);
  if (i < 0) return 0;
  const uint64_t count = TradeDayCount(*this);
  int32_t written = 0;
  // Dates go out nearest first, and fewer than n are written when the calendar ends. A time of 0
  // is not read as now here, unlike in IsTradeDay.
  for (uint64_t k = static_cast<uint64_t>(i) + 1; k < count && written < n; ++k) {
    const TradeDayItem* item = TradeDayAt(*this, k);
    if (item->flag == '1') out[written++] = static_cast<int32_t>(ItemDate(item));
  }
  return written;
}

int32_t CMRInstance::GetPrevTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) {
  if (!CheckLoaded(err)) return 0;
  if (n <= 0 || !out) return 0;
  int64_t i = TradeDayIndex(*this, time);
  if (i < 0) return 0;
  int32_t written = 0;
  // k is decremented before the read, so with i = 5 the first item tried is 4 and the day itself
  // is left out. Dates go out newest first, the reverse of calendar order.
  for (uint64_t k = static_cast<uint64_t>(i); k > 0 && written < n;) {
    const TradeDayItem* item = TradeDayAt(*this, --k);
    if (item->flag == '1') out[written++] = static_cast<int32_t>(ItemDate(item));
  }
  return written;
}

namespace {

// The selection behind GetTradeDays (selector 1) and GetNoTradeDays (selector 0). Argument and
// buffer errors answer -1 with a negative code (-1 for the range, -400 for the buffer); a
// calendar that ends before the range does answers -1 with code -1, the dates found kept in out.
int32_t SelectCalendarDays(CMRInstance& inst, MRERRINF* err, const char* code, size_t codeLen, uint32_t start,
                           uint32_t end, int32_t* out, int32_t capacity, int32_t selector) {
  // An end of 0 passes this check because it stands for today, which is filled in further down.
  if (end != 0 && end < start) {
    MrError(err, -1, "end:(%u) should be greater than start:(%u)", end, start);
    return -1;
  }
  if (capacity <= 0 || !out) {
    MrError(err, -400, "incoming buffer should be greater than 0 :(%u)", static_cast<uint32_t>(capacity));
    return -1;
  }
  if (!inst.m_ppTradeDay) {
    MrError(err, -1, "no tradingday data");
    return -1;
  }
  // With a start after today the range is now empty: the first item from start already lies past
  // end, so the walk stops there with 0 dates.
  if (end == 0) end = static_cast<uint32_t>(TodayYmd());
  // A code of fewer than three characters (within codeLen) selects without a security.
  const bool withSecurity = code && codeLen >= 3 && mpu_strnlen(code, codeLen) >= 3;
  const StatusCond suspended{kSuspendMask, kSuspendFlag};

  const uint64_t n = TradeDayCount(inst);
  int32_t written = 0;
  // The items are in ascending date order: the walk starts at the first one in the range.
  for (uint64_t k = FirstItemFrom(inst, start); k < n; ++k) {
    const TradeDayItem* item = TradeDayAt(inst, k);
    const uint32_t date = ItemDate(item);
    if (date >= start && date <= end) {
      bool take = false;
      if (!withSecurity) {
        take = (item->flag == '1' && selector == 1) || (item->flag == '0' && selector == 0);
      } else {
        // With a security, a full buffer ends the selection at the next day in the range, before
        // the status is asked and whether or not that day would be taken. Without one, only a day
        // that is taken needs room.
        if (written >= capacity) {
          MrError(err, -400, "incoming buffer not enough(%u)", static_cast<uint32_t>(capacity));
          return -1;
        }
        if (item->flag == '1') {
          int32_t s = inst.IsStatus(err, code, codeLen, suspended, kSuspendSelector, DateToTime(date));
          // Any answer other than 0 puts a trading day among the no-trade days, so for the same
          // status answer a day belongs to exactly one of the two selections.
          take = selector == 1 ? s == 0 : s != 0;
        } else {
          take = selector == 0;
        }
        // An unknown code, a security without history or a future day does not fail the
        // selection; the inner call's text stays in the record.
        if (err->code != 0) err->code = 0;
      }
      if (take) {
        if (written >= capacity) {
          MrError(err, -400, "incoming buffer not enough(%u)", static_cast<uint32_t>(capacity));
          return -1;
        }
        out[written++] = static_cast<int32_t>(date);
      }
    }
    // Reaching an item at or past end is the only successful way out. Leaving the loop instead
    // means the calendar's last date is before end, as with a calendar up to 20251231 and an end
    // of 20260110.
    if (date >= end) return written;
  }
  const uint32_t last = n ? ItemDate(TradeDayAt(inst, n - 1)) : 0;
  MrError(err, -1, "calendar ends at %u, before the end of the range %u", last, end);
  return -1;
}

}  // namespace

int32_t CMRInstance::GetTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate,
                                  int32_t endDate, int32_t* out, int32_t outCount) {
  if (!CheckLoaded(err)) return 0;
  return SelectCalendarDays(*this, err, code, codeLen, static_cast<uint32_t>(startDate),
                            static_cast<uint32_t>(endDate), out, outCount, 1);
}

int32_t CMRInstance::GetNoTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate,
                                    int32_t endDate, int32_t* out, int32_t outCount) {
  if (!CheckLoaded(err)) return 0;
  // With a security, selector 0 gives the non-trading days plus the trading days on which it was
  // suspended: a suspended Friday comes out together with the weekend after it.
  return SelectCalendarDays(*this, err, code, codeLen, static_cast<uint32_t>(startDate),
                            static_cast<uint32_t>(endDate), out, outCount, 0);
}
