#include "bar_rules.h"

#include <algorithm>

#include "platform/china_time.h"
#include "strategy/DayBars.h"

namespace dcbar {

namespace {

constexpr int64_t kDaySec = 86400;
constexpr int64_t kChinaOffset = plat::kChinaOffsetSeconds;

}  // namespace

namespace {

// The end of the day stamped `day` by ends, kDayBarEnd without them.
int64_t DayEndOf(const DayEnds& ends, int64_t day) { return ends ? ends(day) : kDayBarEnd; }

// The instants whose day the day-bar window can be worked out for: a day bar's stamp is 32 bits.
bool OnADay(int64_t t) { return t > 0 && t <= int64_t{UINT32_MAX} + kDaySec; }

}  // namespace

void ToDayBarWindow(int64_t* start, int64_t* end, const DayEnds& ends) {
  if (!ends) return;
  if (OnADay(*end)) {
    // end's own day's bar is in when its day has ended by end.
    const int64_t day = ChinaDay(*end);
    *end = *end >= day + ends(day) ? std::max(*end, day + kDayBarEnd)
                                   : std::min(*end, day + kDayBarEnd - 1);
  }
  if (OnADay(*start) && *start != ChinaDay(*start)) {
    // start's own day's bar is in when its day ends at start or later.
    const int64_t day = ChinaDay(*start);
    *start = *start <= day + ends(day) ? std::min(*start, day + kDayBarEnd)
                                       : std::max(*start, day + kDayBarEnd + 1);
  }
}

int64_t LastTradingDayClose(int64_t next, const std::vector<int32_t>* tradingDays,
                            const DayEnds& ends) {
  int64_t day = next - 1;
  int y = 1970, m = 1, d = 1;
  plat::CivilFromDays(day, &y, &m, &d);
  const int64_t date = int64_t{y} * 10000 + m * 100 + d;
  if (tradingDays && !tradingDays->empty() && date >= tradingDays->front() &&
      date <= tradingDays->back()) {
    const int32_t last = *(std::upper_bound(tradingDays->begin(), tradingDays->end(), date) - 1);
    day = plat::DaysFromCivil(last / 10000, last / 100 % 100, last % 100);
  } else {
    while (plat::FloorDiv(day + 3, 7) * 7 - 3 + 5 <= day) --day;  // Saturday and Sunday
  }
  const int64_t stamp = day * kDaySec - kChinaOffset;
  return stamp + DayEndOf(ends, stamp);
}

int64_t ChinaDay(int64_t t) { return daybars::DayNumber(t) * kDaySec - kChinaOffset; }

std::vector<DCBarAns> Aggregate(const std::vector<DCBarAns>& base, uint32_t unit, uint32_t per,
                                int64_t end, bool includeNow,
                                const std::vector<int32_t>* tradingDays, const DayEnds& ends) {
  if (per == 0) per = 1;
  if (per == 1 && (unit == kMinute || unit == kDay)) return base;
  if (unit == kDay) {
    bool complete = true;
    std::vector<DCBarAns> out = daybars::GroupDays(base, per, &complete);
    if (!out.empty() && !complete && !includeNow) out.pop_back();
    return out;
  }
  if (unit != kMinute) {
    // Calendar periods: the group in progress until 15:00 of the last trading day of its last
    // period.
    std::vector<DCBarAns> out = daybars::GroupPeriods(base, unit, per);
    if (!out.empty() && !includeNow) {
      const int64_t group = daybars::PeriodGroupOf(unit, per, out.back().time);
      if (end <
          LastTradingDayClose(daybars::PeriodStart(unit, (group + 1) * per), tradingDays, ends))
        out.pop_back();
    }
    return out;
  }
  std::vector<DCBarAns> out;
  int64_t key = INT64_MIN;  // the day of a minute run
  uint32_t members = 0;
  int64_t last = 0;  // the stamp of the last minute bar
  for (const DCBarAns& b : base) {
    const int64_t t = static_cast<int64_t>(b.time);
    const int64_t k = daybars::DayNumber(t - 1);  // a bar stamped 15:00 ends its own day
    if (k != key || members == per) {
      DCBarAns bar = b;
      bar.status = 0;
      out.push_back(bar);
      key = k;
      members = 1;
    } else {
      daybars::MergeBar(out.back(), b);
      ++members;
    }
    last = t;
  }
  // The last run is complete when full, or with the last bar of its day's end by then.
  const int64_t lastDay = ChinaDay(last - 1);
  const bool complete =
      members == per || (last >= lastDay + DayEndOf(ends, lastDay) && end >= last);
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
