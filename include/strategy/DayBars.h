// Bars merged into longer ones: one rule for the data-center stand-in's bars of several units and
// the Python module's bars of a trading day in progress (its daily bar, and the runs of days and
// the calendar periods that end with it). Days are cut in China time (UTC+8); dates come from the
// platform's one civil-date conversion (platform/china_time.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/china_time.h"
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

// The calendar periods daily bars are grouped by, as a bar request's unit codes name them: weeks
// (Monday to Sunday), months, quarters and years.
inline constexpr uint32_t kWeek = 3, kMonth = 4, kQuarter = 5, kYear = 6;

// Days since 1970-01-01 of the China date of t (seconds since 1970).
inline int64_t DayNumber(int64_t t) { return plat::FloorDiv(t + plat::kChinaOffsetSeconds, 86400); }

// The index of the period of `unit` (kWeek .. kYear) that holds day number `day`, counted from the
// one that holds 1970-01-01.
inline int64_t PeriodOf(uint32_t unit, int64_t day) {
  if (unit == kWeek) return plat::FloorDiv(day + 3, 7);  // 1970-01-01 was a Thursday
  int y = 1970, m = 1, d = 1;
  plat::CivilFromDays(day, &y, &m, &d);
  const int64_t months = unit == kMonth ? 1 : unit == kQuarter ? 3 : 12;
  return plat::FloorDiv(int64_t{y} * 12 + (m - 1), months);
}

// The day number of the first day of period `index` of `unit`. A year past int (a group of
// billions of years) is taken as the last (first) one int holds, still after (before) every bar.
inline int64_t PeriodStart(uint32_t unit, int64_t index) {
  if (unit == kWeek) return index * 7 - 3;
  const int64_t months = unit == kMonth ? 1 : unit == kQuarter ? 3 : 12;
  const int64_t m0 = index * months;
  const int64_t y = plat::FloorDiv(m0, 12);
  const auto year = static_cast<int>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
  return plat::DaysFromCivil(year, static_cast<int>(m0 - y * 12 + 1), 1);
}

// The group of `per` periods of `unit` (0 counts as 1) that holds a bar stamped t: the periods are
// grouped from the one that holds 1970-01-01, so a group never depends on the bars asked.
inline int64_t PeriodGroupOf(uint32_t unit, uint32_t per, int64_t t) {
  return plat::FloorDiv(PeriodOf(unit, DayNumber(t)), std::max<uint32_t>(per, 1));
}

// Daily bars (ascending) merged (MergeBar) by PeriodGroupOf, each with status 0 and the stamp of
// its last member.
inline std::vector<DCBarAns> GroupPeriods(const std::vector<DCBarAns>& days, uint32_t unit,
                                          uint32_t per) {
  std::vector<DCBarAns> out;
  int64_t group = INT64_MIN;
  for (const DCBarAns& b : days) {
    const int64_t g = PeriodGroupOf(unit, per, b.time);
    if (out.empty() || g != group) {
      out.push_back(b);
      out.back().status = 0;
      group = g;
    } else {
      MergeBar(out.back(), b);
    }
  }
  return out;
}

}  // namespace daybars
