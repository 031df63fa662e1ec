#include "bar_rules.h"

#include <algorithm>

#include "platform/china_time.h"
#include "strategy/DayBars.h"

namespace dcbar {

namespace {

constexpr int64_t kDaySec = 86400;
constexpr int64_t kChinaOffset = plat::kChinaOffsetSeconds;

}  // namespace

int64_t LastTradingDayClose(int64_t next, const std::vector<int32_t>* tradingDays) {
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
  return day * kDaySec - kChinaOffset + kDayBarEnd;
}

int64_t ChinaDay(int64_t t) { return daybars::DayNumber(t) * kDaySec - kChinaOffset; }

std::vector<DCBarAns> Aggregate(const std::vector<DCBarAns>& base, uint32_t unit, uint32_t per,
                                int64_t end, bool includeNow,
                                const std::vector<int32_t>* tradingDays) {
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
      if (end < LastTradingDayClose(daybars::PeriodStart(unit, (group + 1) * per), tradingDays))
        out.pop_back();
    }
    return out;
  }
  std::vector<DCBarAns> out;
  int64_t key = INT64_MIN;  // the day of a minute run
  uint32_t members = 0;
  bool complete = true;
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
    complete = members == per || (t >= ChinaDay(t - 1) + kDayBarEnd && end >= t);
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
