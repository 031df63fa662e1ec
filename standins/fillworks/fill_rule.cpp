// The fill rule (fill_rule.h).
#include "fill_rule.h"

#include <cmath>

#include "../datacenter/bar_rules.h"

namespace fillworks {

namespace {

// How far back the newest bar of a unit is looked for: minute bars of the last five days (a
// long holiday), daily bars of the last 400 (a long suspension).
constexpr int64_t kMinuteLookBackMs = 86400000LL * 5;
constexpr int64_t kDayLookBackMs = 86400000LL * 400;

// The first whole second after ms: bars end on whole seconds, and the store reads a window's
// start in seconds, so this start leaves out a bar that ended at ms itself.
int64_t NextSecondMs(int64_t ms) {
  const int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return (s + 1) * 1000;
}

}  // namespace

int64_t FillRule::EndMs(const DCBarAns& bar, uint32_t unit) {
  const int64_t stamp = static_cast<int64_t>(bar.time);
  return (unit == dcbar::kMinute ? stamp : stamp + dcbar::kDayBarEnd) * 1000;
}

bool FillRule::CanFill(const Order& o, const FillBar& bar) const {
  const float close = bar.bar.close;
  if (!(close > 0) || !std::isfinite(close)) return false;
  if (o.limit) {
    const float limit = static_cast<float>(o.limitPrice);  // the close's precision
    if (o.buy ? close > limit : close < limit) return false;
  }
  // At the day's price limit the order waits, as it would in the queue there. A batch's bar
  // (unit 0) is no bar of a trading day: the batch backtest applies no price limit.
  if (bar.unit != 0 && limits_ && limits_(o.barCode, o.buy, close, bar.endMs)) return false;
  return true;
}

bool FillRule::FillBarAt(Order& o, int64_t notice, FillBar* out) {
  const int64_t from = NextSecondMs(o.checkedMs);
  if (from > notice) return false;
  // Minute bars where the store has them after the order; else the daily bar.
  for (const uint32_t unit : {dcbar::kMinute, dcbar::kDay}) {
    scratch_.clear();
    if (!query_(o.barCode, unit, from, notice, 0, &scratch_)) return false;
    if (scratch_.empty()) continue;
    for (const DCBarAns& b : scratch_) {
      const FillBar bar{b, unit, EndMs(b, unit)};
      if (bar.endMs <= o.checkedMs || bar.endMs > notice) continue;
      if (CanFill(o, bar)) {
        *out = bar;
        return true;
      }
      o.checkedMs = bar.endMs;
    }
    return false;
  }
  return false;
}

bool FillRule::NewestBar(const std::string& code, int64_t t, FillBar* out) {
  FillBar best;
  bool found = false;
  scratch_.clear();
  if (query_(code, dcbar::kMinute, t - kMinuteLookBackMs, t, 1, &scratch_) && !scratch_.empty()) {
    best = FillBar{scratch_.back(), dcbar::kMinute, EndMs(scratch_.back(), dcbar::kMinute)};
    found = best.bar.close > 0;
  }
  // A daily bar counts when it ended no earlier than the minute bar found.
  const int64_t dayFrom = found ? best.endMs : t - kDayLookBackMs;
  scratch_.clear();
  if (query_(code, dcbar::kDay, dayFrom, t, 1, &scratch_) && !scratch_.empty() &&
      scratch_.back().close > 0) {
    const FillBar day{scratch_.back(), dcbar::kDay, EndMs(scratch_.back(), dcbar::kDay)};
    if (!found || day.endMs >= best.endMs) {
      best = day;
      found = true;
    }
  }
  if (found) *out = best;
  return found;
}

}  // namespace fillworks
