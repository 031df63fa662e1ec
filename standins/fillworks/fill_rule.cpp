// The fill rule (fill_rule.h).
#include "fill_rule.h"

#include <algorithm>
#include <cmath>

#include "../datacenter/bar_rules.h"
#include "answers.h"

namespace fillworks {

namespace {

// How far back a minute bar is looked for: those of the last five days (a long holiday). The
// daily bars are looked for however far back (a suspension of years): the newest one answers.
constexpr int64_t kMinuteLookBackMs = 86400000LL * 5;

// The first whole second after ms: bars end on whole seconds, and the store reads a window's
// start in seconds, so this start leaves out a bar that ended at ms itself.
int64_t NextSecondMs(int64_t ms) {
  const int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return (s + 1) * 1000;
}

// A member buffer lent to one call, empty, and given back when the call ends. A call nested in
// another that holds the same buffer finds it lent out and works in a fresh one: no call clears
// or refills a buffer that a caller is still reading.
struct Lent {
  explicit Lent(std::vector<DCBarAns>& home) : home(home) {
    v.swap(home);
    v.clear();
  }
  ~Lent() { home.swap(v); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  std::vector<DCBarAns>& home;
  std::vector<DCBarAns> v;
};

}  // namespace

int64_t FillRule::DayEndMs(const std::string& code, int64_t day) const {
  return (ChinaDayStart(day) + (dayEnd_ ? dayEnd_(code, day) : dcbar::kDayBarEnd)) * 1000;
}

int64_t FillRule::EndMs(const std::string& code, const DCBarAns& bar, uint32_t unit) const {
  const int64_t stamp = static_cast<int64_t>(bar.time);
  return unit == dcbar::kMinute ? stamp * 1000 : DayEndMs(code, ChinaDay(stamp * 1000));
}

bool FillRule::CanFill(const Order& o, const FillBar& bar) const {
  const float close = bar.bar.close;
  if (!(close > 0) || !std::isfinite(close)) return false;
  if (o.limit) {
    const float limit = static_cast<float>(o.limitPrice);  // the close's precision
    if (o.buy ? close > limit : close < limit) return false;
  }
  // On a day the code cannot trade, or at the day's price limit, the order waits (as it would in
  // the queue at the limit). A batch's bar (unit 0) is no bar of a trading day: the batch backtest
  // applies no price limit and has judged its days itself.
  if (bar.unit != 0 && limits_ && limits_(o.barCode, o.buy, close, bar.endMs)) return false;
  return true;
}

bool FillRule::AdvanceCheckedToFill(Order& o, int64_t notice, FillBar* out) {
  const int64_t from = NextSecondMs(o.checkedMs);
  if (from > notice) return false;
  Lent minutes(windowBars_);
  if (!query_(o.barCode, dcbar::kMinute, from, notice, 0, &minutes.v)) return false;
  // The bars in time order: a day's minute bars where the window holds them, else its daily bar
  // (an order of an earlier day meets its own day's daily bar before a later day's minute bars).
  // The China days whose daily bar ends in the window; the store is asked for daily bars only
  // when one of them has no minute bar there (in a run: a day without minute bars).
  const std::string& code = o.barCode;
  int64_t firstDay = ChinaDay(from), lastDay = ChinaDay(notice);
  if (DayEndMs(code, firstDay) < from) ++firstDay;
  if (DayEndMs(code, lastDay) > notice) --lastDay;
  auto minuteDay = [](const DCBarAns& b) { return ChinaDay(static_cast<int64_t>(b.time) * 1000); };
  int64_t coveredDays = 0, seen = INT64_MIN;  // the minute bars are ascending
  for (const DCBarAns& b : minutes.v) {
    const int64_t d = minuteDay(b);
    if (d != seen && d >= firstDay && d <= lastDay) ++coveredDays;
    seen = d;
  }
  Lent days(windowDays_);
  if (firstDay <= lastDay && coveredDays < lastDay - firstDay + 1 &&
      !query_(o.barCode, dcbar::kDay, from, notice, 0, &days.v))
    return false;
  auto hasMinutes = [&](int64_t day) {
    const auto at = std::lower_bound(minutes.v.begin(), minutes.v.end(), day,
                                     [&](const DCBarAns& b, int64_t d) { return minuteDay(b) < d; });
    return at != minutes.v.end() && minuteDay(*at) == day;
  };
  // Both lists ascending: merged by end, without a copy. The daily bars of days with minute bars
  // are passed over; each daily bar is judged so once (those before index `judged` are).
  size_t m = 0, k = 0, judged = 0;
  for (;;) {
    if (judged <= k) {
      while (k < days.v.size() && hasMinutes(ChinaDay(static_cast<int64_t>(days.v[k].time) * 1000)))
        ++k;
      judged = k + 1;
    }
    const bool minuteFirst =
        m < minutes.v.size() && (k == days.v.size() || EndMs(code, minutes.v[m], dcbar::kMinute) <=
                                                           EndMs(code, days.v[k], dcbar::kDay));
    if (!minuteFirst && k == days.v.size()) return false;
    const uint32_t unit = minuteFirst ? dcbar::kMinute : dcbar::kDay;
    const DCBarAns& b = minuteFirst ? minutes.v[m++] : days.v[k++];
    const FillBar bar{b, unit, EndMs(code, b, unit)};
    if (bar.endMs > notice) continue;
    if (FillsAt(o, bar)) {
      *out = bar;
      return true;
    }
    o.checkedMs = std::max(o.checkedMs, bar.endMs);
  }
}

bool FillRule::NewestBar(const std::string& code, int64_t t, FillBar* out) {
  FillBar best;
  bool found = false;
  Lent bars(newestBars_);
  if (query_(code, dcbar::kMinute, t - kMinuteLookBackMs, t, 1, &bars.v) && !bars.v.empty()) {
    best = FillBar{bars.v.back(), dcbar::kMinute, EndMs(code, bars.v.back(), dcbar::kMinute)};
    found = best.bar.close > 0;
  }
  // A daily bar counts when it ended no earlier than the minute bar found. It ends with its code's
  // day: when no day's end lies from the minute bar's end to t (the minute bar ended after the
  // last day's end before t), the store holds no such bar and is not asked.
  const int64_t dayFrom = found ? best.endMs : 0;
  int64_t lastClose = ChinaDay(t);
  if (DayEndMs(code, lastClose) > t) --lastClose;
  if (found && DayEndMs(code, lastClose) < dayFrom) {
    *out = best;
    return true;
  }
  bars.v.clear();
  if (query_(code, dcbar::kDay, dayFrom, t, 1, &bars.v) && !bars.v.empty() &&
      bars.v.back().close > 0) {
    const FillBar day{bars.v.back(), dcbar::kDay, EndMs(code, bars.v.back(), dcbar::kDay)};
    if (!found || day.endMs >= best.endMs) {
      best = day;
      found = true;
    }
  }
  if (found) *out = best;
  return found;
}

}  // namespace fillworks
