#include "bar_rules.h"

#include <algorithm>

#include "strategy/DayBars.h"

namespace dcbar {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

namespace {

constexpr int64_t kDaySec = 86400;
constexpr int64_t kChinaOffset = 8 * 3600;

// Civil date of a day number (days since 1970-01-01).
void Civil(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t DayNumber(int64_t t) { return FloorDiv(t + kChinaOffset, kDaySec); }

// Index of the calendar period (week, month, quarter, year) of a day number.
int64_t Period(uint32_t unit, int64_t day) {
  if (unit == kWeek) return FloorDiv(day + 3, 7);  // weeks from Monday; 1970-01-01 was a Thursday
  int64_t y, m, d;
  Civil(day, &y, &m, &d);
  const int64_t months = unit == kMonth ? 1 : unit == kQuarter ? 3 : 12;
  return FloorDiv(y * 12 + (m - 1), months);
}

// Day number of the first day of a period index.
int64_t PeriodStart(uint32_t unit, int64_t index) {
  if (unit == kWeek) return index * 7 - 3;
  const int64_t months = unit == kMonth ? 1 : unit == kQuarter ? 3 : 12;
  const int64_t m0 = index * months;
  const int64_t y = FloorDiv(m0, 12);
  return DaysFromCivil(y, m0 - y * 12 + 1, 1);
}

// 15:00 China time of the last weekday before day number `next`.
int64_t LastWeekdayClose(int64_t next) {
  int64_t day = next - 1;
  while (FloorDiv(day + 3, 7) * 7 - 3 + 5 <= day) --day;  // Saturday and Sunday
  return day * kDaySec - kChinaOffset + kDayBarEnd;
}

}  // namespace

int64_t ChinaDay(int64_t t) { return DayNumber(t) * kDaySec - kChinaOffset; }

std::vector<DCBarAns> Aggregate(const std::vector<DCBarAns>& base, uint32_t unit, uint32_t per,
                                int64_t end, bool includeNow) {
  if (per == 0) per = 1;
  if (per == 1 && (unit == kMinute || unit == kDay)) return base;
  if (unit == kDay) {
    bool complete = true;
    std::vector<DCBarAns> out = daybars::GroupDays(base, per, &complete);
    if (!out.empty() && !complete && !includeNow) out.pop_back();
    return out;
  }
  std::vector<DCBarAns> out;
  int64_t key = INT64_MIN;  // the day of a minute run, the group of periods
  uint32_t members = 0;
  bool complete = true;
  for (const DCBarAns& b : base) {
    const int64_t t = static_cast<int64_t>(b.time);
    bool start;
    int64_t k = 0;
    if (unit == kMinute) {
      k = DayNumber(t - 1);  // a bar stamped 15:00 ends its own day
      start = k != key || members == per;
    } else {
      k = FloorDiv(Period(unit, DayNumber(t)), per);
      start = k != key;
    }
    if (start) {
      DCBarAns bar = b;
      bar.status = 0;
      out.push_back(bar);
      key = k;
      members = 1;
    } else {
      daybars::MergeBar(out.back(), b);
      ++members;
    }
    if (unit == kMinute) {
      complete = members == per || (t >= ChinaDay(t - 1) + kDayBarEnd && end >= t);
    } else {
      complete = end >= LastWeekdayClose(PeriodStart(unit, (key + 1) * per));
    }
  }
  if (!out.empty() && !complete && !includeNow) out.pop_back();
  return out;
}

bool DayInProgress(const std::vector<DCBarAns>& minutes, DCBarAns* out) {
  DayFold fold;
  for (const DCBarAns& m : minutes) fold.Add(m);
  return fold.Take(out);
}

void DayFold::Add(const DCBarAns& minute) {
  if (any_) {
    daybars::MergeBar(bar_, minute);
    return;
  }
  any_ = true;
  bar_ = minute;
  bar_.status = 0;
  firstTime_ = minute.time;
}

bool DayFold::Take(DCBarAns* out) const {
  if (!any_) return false;
  *out = bar_;
  out->time = static_cast<uint32_t>(ChinaDay(static_cast<int64_t>(firstTime_) - 1));
  return true;
}

std::vector<DCBarAns> FillPaused(const std::vector<DCBarAns>& bars,
                                 const std::vector<int64_t>& days) {
  if (bars.empty()) return bars;
  std::vector<DCBarAns> out;
  size_t i = 0;
  for (int64_t day : days) {
    if (day < static_cast<int64_t>(bars.front().time)) continue;
    while (i < bars.size() && static_cast<int64_t>(bars[i].time) < day) out.push_back(bars[i++]);
    if (i < bars.size() && static_cast<int64_t>(bars[i].time) == day) {
      out.push_back(bars[i++]);
    } else if (!out.empty()) {
      const float c = out.back().close;
      DCBarAns flat{static_cast<uint32_t>(day), c, c, c, c, 0, 0, c, 1, out.back().open_interest};
      out.push_back(flat);
    }
  }
  while (i < bars.size()) out.push_back(bars[i++]);
  return out;
}

namespace {

// The factor in force on day (the last one at or before it; 1 before the first).
double FactorOn(const std::vector<Factor>& factors, int64_t day) {
  double f = 1.0;
  for (const Factor& x : factors) {
    if (x.day > day) break;
    f = x.factor;
  }
  return f;
}

}  // namespace

void Adjust(std::vector<DCBarAns>* bars, const std::vector<Factor>& factors, int fq, int64_t ref) {
  if ((fq != 1 && fq != 2) || factors.empty()) return;
  const double scale = fq == 1 ? 1.0 / FactorOn(factors, ChinaDay(ref)) : 1.0;
  for (DCBarAns& b : *bars) {
    // pre_close too: on an ex-rights day it is the ex-rights reference price, whose adjusted value
    // is the adjusted close before.
    const double k = FactorOn(factors, ChinaDay(b.time)) * scale;
    for (float* p : {&b.open, &b.close, &b.low, &b.high, &b.pre_close}) *p = static_cast<float>(*p * k);
  }
}

}  // namespace dcbar
