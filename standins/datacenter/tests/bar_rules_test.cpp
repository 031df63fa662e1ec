// Bars of several units from stored minute and daily bars, the period in progress, and the flat
// bars of suspended days.
#include <gtest/gtest.h>

#include <vector>

#include "bar_rules.h"

namespace {

constexpr int64_t kJan2 = 1704124800;  // 2024-01-02 00:00 China time, a Tuesday
constexpr int64_t kDay = 86400;

// A bar whose prices tell its position: open i, close i + 0.5, low i - 1, high i + 1, volume 1.
DCBarAns Bar(int64_t t, int i) {
  const float f = static_cast<float>(i);
  return DCBarAns{static_cast<uint32_t>(t), f, f + 0.5f, f - 1, f + 1, 1, 10, f - 0.5f, 0, 0};
}

std::vector<int64_t> Times(const std::vector<DCBarAns>& bars) {
  std::vector<int64_t> t;
  for (const DCBarAns& b : bars) t.push_back(b.time);
  return t;
}

std::vector<DCBarAns> Days(const std::vector<int64_t>& offsets) {
  std::vector<DCBarAns> bars;
  for (size_t i = 0; i < offsets.size(); ++i) bars.push_back(Bar(kJan2 + offsets[i] * kDay, static_cast<int>(i)));
  return bars;
}

}  // namespace

TEST(BarRules, GroupsAndThePeriodInProgress) {
  std::vector<DCBarAns> minutes;  // 09:31 .. 09:38
  for (int i = 0; i < 8; ++i) minutes.push_back(Bar(kJan2 + 9 * 3600 + (31 + i) * 60, i));
  std::vector<DCBarAns> lastMinutes;  // 14:57 .. 15:00, then the next day's 09:31
  for (int i = 0; i < 4; ++i) lastMinutes.push_back(Bar(kJan2 + 14 * 3600 + (57 + i) * 60, i));
  lastMinutes.push_back(Bar(kJan2 + kDay + 9 * 3600 + 31 * 60, 4));
  const int64_t m = 60, h = 3600;
  // Tue 01-02 .. Fri 01-05, Mon 01-08, Tue 01-09
  const std::vector<DCBarAns> days = Days({0, 1, 2, 3, 6, 7});
  struct Case {
    const char* name;
    const std::vector<DCBarAns>* base;
    uint32_t unit, per;
    int64_t end;
    bool includeNow;
    std::vector<int64_t> times;
  };
  const Case cases[] = {
      {"5m done and in progress", &minutes, 1, 5, kJan2 + 9 * h + 38 * m, false, {kJan2 + 9 * h + 35 * m}},
      {"5m with include_now", &minutes, 1, 5, kJan2 + 9 * h + 38 * m, true,
       {kJan2 + 9 * h + 35 * m, kJan2 + 9 * h + 38 * m}},
      {"3m runs end with the day", &lastMinutes, 1, 3, kJan2 + kDay + 9 * h + 31 * m, false,
       {kJan2 + 14 * h + 59 * m, kJan2 + 15 * h}},
      {"2d", &days, 2, 2, kJan2 + 7 * kDay + 15 * h, false, {kJan2 + kDay, kJan2 + 3 * kDay, kJan2 + 7 * kDay}},
      {"1w: the second week is in progress", &days, 3, 1, kJan2 + 7 * kDay + 15 * h, false, {kJan2 + 3 * kDay}},
      {"1w with include_now", &days, 3, 1, kJan2 + 7 * kDay + 15 * h, true, {kJan2 + 3 * kDay, kJan2 + 7 * kDay}},
      {"2w", &days, 3, 2, kJan2 + 7 * kDay + 15 * h, true, {kJan2 + 7 * kDay}},
      {"1M in progress", &days, 4, 1, kJan2 + 7 * kDay + 15 * h, false, {}},
      {"1M ended on Wed 01-31", &days, 4, 1, kJan2 + 29 * kDay + 15 * h, false, {kJan2 + 7 * kDay}},
      {"1q in progress", &days, 5, 1, kJan2 + 29 * kDay + 15 * h, true, {kJan2 + 7 * kDay}},
      {"1y ended on Tue 12-31", &days, 6, 1, kJan2 + 364 * kDay + 15 * h, false, {kJan2 + 7 * kDay}},
      {"1y just before the close", &days, 6, 1, kJan2 + 364 * kDay + 15 * h - 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DCBarAns> bars = dcbar::Aggregate(*c.base, c.unit, c.per, c.end, c.includeNow);
    EXPECT_EQ(Times(bars), c.times);
  }
  // One bar's fields: first open and pre_close, last close, extremes, sums, status 0.
  const std::vector<DCBarAns> week = dcbar::Aggregate(days, 3, 1, kJan2 + 7 * kDay + 15 * h, false);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0].open, 0.0f);
  EXPECT_EQ(week[0].pre_close, -0.5f);
  EXPECT_EQ(week[0].close, 3.5f);
  EXPECT_EQ(week[0].low, -1.0f);
  EXPECT_EQ(week[0].high, 4.0f);
  EXPECT_EQ(week[0].volume, 4.0f);
  EXPECT_EQ(week[0].money, 40.0f);
  // Unit 1 or 2 with one unit a bar is the base.
  EXPECT_EQ(Times(dcbar::Aggregate(days, 2, 1, 0, false)), Times(days));

  DCBarAns today{};
  ASSERT_TRUE(dcbar::DayInProgress(minutes, &today));
  EXPECT_EQ(today.time, kJan2);
  EXPECT_EQ(today.close, 7.5f);
  EXPECT_EQ(today.volume, 8.0f);
  EXPECT_FALSE(dcbar::DayInProgress({}, &today));
}

TEST(BarRules, FlatBarsOnSuspendedTradingDays) {
  const std::vector<DCBarAns> bars = Days({1, 2, 6});
  const std::vector<int64_t> trading = {kJan2, kJan2 + kDay, kJan2 + 2 * kDay, kJan2 + 3 * kDay, kJan2 + 6 * kDay};
  const std::vector<DCBarAns> filled = dcbar::FillPaused(bars, trading);
  // Nothing before the first bar; 01-05 flat at 01-04's close.
  ASSERT_EQ(Times(filled), (std::vector<int64_t>{kJan2 + kDay, kJan2 + 2 * kDay, kJan2 + 3 * kDay, kJan2 + 6 * kDay}));
  const DCBarAns& flat = filled[2];
  EXPECT_EQ(flat.status, 1);
  EXPECT_EQ(flat.volume, 0.0f);
  for (float v : {flat.open, flat.close, flat.low, flat.high, flat.pre_close}) EXPECT_EQ(v, 1.5f);
  EXPECT_TRUE(dcbar::FillPaused({}, trading).empty());
}

TEST(BarRules, PriceAdjustment) {
  // Factors 1.5 from day 1 and 3 from day 3; bars on days 0-3 and two minutes of day 1.
  const std::vector<dcbar::Factor> factors = {{kJan2 + kDay, 1.5}, {kJan2 + 3 * kDay, 3.0}};
  std::vector<DCBarAns> stored = Days({0, 1, 2, 3});
  stored.push_back(Bar(kJan2 + kDay + (9 * 60 + 31) * 60, 4));  // its pre_close: the day's reference
  stored.push_back(Bar(kJan2 + kDay + (9 * 60 + 32) * 60, 5));
  struct Case {
    int fq;
    int64_t ref;
    std::vector<double> k;  // factor of open, close, low, high and pre_close per bar
  };
  const int64_t day2End = kJan2 + 2 * kDay + 15 * 3600;
  const std::vector<Case> cases = {
      {0, day2End, {1, 1, 1, 1, 1, 1}},
      {3, day2End, {1, 1, 1, 1, 1, 1}},
      {2, day2End, {1, 1.5, 1.5, 3, 1.5, 1.5}},
      // Forward to the factor in force at the end: day 3's event does not show before it.
      {1, day2End, {1 / 1.5, 1, 1, 2, 1, 1}},
      {1, kJan2 + 5 * kDay, {1 / 3.0, 0.5, 0.5, 1, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fq " + std::to_string(c.fq) + " ref " + std::to_string(c.ref));
    std::vector<DCBarAns> bars = stored;
    dcbar::Adjust(&bars, factors, c.fq, c.ref);
    for (size_t i = 0; i < bars.size(); ++i) {
      EXPECT_FLOAT_EQ(bars[i].open, static_cast<float>(stored[i].open * c.k[i])) << i;
      EXPECT_FLOAT_EQ(bars[i].high, static_cast<float>(stored[i].high * c.k[i])) << i;
      EXPECT_FLOAT_EQ(bars[i].pre_close, static_cast<float>(stored[i].pre_close * c.k[i])) << i;
      EXPECT_EQ(bars[i].volume, stored[i].volume);
      EXPECT_EQ(bars[i].time, stored[i].time);
    }
  }
  std::vector<DCBarAns> bars = stored;
  dcbar::Adjust(&bars, {}, 2, day2End);  // no factors: as stored
  EXPECT_EQ(bars[3].close, stored[3].close);
}
