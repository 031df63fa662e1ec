// Bars merged into longer ones: one rule for the data-center stand-in's bars of several units and
// the Python module's daily bar of a trading day in progress.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "strategy/DataCenterRecords.h"

namespace daybars {

// Merges b, the next bar in time, into bar: the last close and open interest, the extremes, the
// sums and the stamp of b; the open and pre_close stay bar's.
inline void MergeBar(DCBarAns& bar, const DCBarAns& b) {
  bar.close = b.close;
  bar.high = std::max(bar.high, b.high);
  bar.low = std::min(bar.low, b.low);
  bar.volume += b.volume;
  bar.money += b.money;
  bar.open_interest = b.open_interest;
  bar.time = b.time;
}

// Daily bars (ascending) in runs of `per` (0 counts as 1) from the first, each merged (MergeBar)
// with status 0 and the stamp of its last member. *lastComplete (when given): the last run holds
// `per` days.
inline std::vector<DCBarAns> GroupDays(const std::vector<DCBarAns>& days, uint32_t per, bool* lastComplete = nullptr) {
  per = std::max<uint32_t>(per, 1);
  std::vector<DCBarAns> out;
  out.reserve(days.size() / per + 1);
  uint32_t members = 0;
  for (const DCBarAns& b : days) {
    if (members == per || out.empty()) {
      out.push_back(b);
      out.back().status = 0;
      members = 1;
    } else {
      MergeBar(out.back(), b);
      ++members;
    }
  }
  if (lastComplete) *lastComplete = members == per;
  return out;
}

}  // namespace daybars
