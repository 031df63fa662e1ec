// Bars of several units from stored minute and daily bars, the period in progress, and the flat
// bars of suspended days.
#include <gtest/gtest.h>

#include <vector>

#include "bar_rules.h"
#include "platform/china_time.h"
#include "strategy/DayBars.h"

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
      // A group of 2^32 - 1 years ends billions of years on: in progress.
      {"4294967295y in progress", &days, 6, UINT32_MAX, kJan2 + 364 * kDay + 15 * h, false, {}},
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

// A week, month, quarter or year is whole from 15:00 of its last trading day by the calendar: a
// closure that ends a week on Thursday (the Spring Festival, 2024-02-09 to 02-17) or a month before
// its last weekday (National Day, September 2023's last trading day Thursday 09-28).
TEST(BarRules, PeriodsEndAtTheirLastTradingDay) {
  constexpr int64_t kFeb5 = 1707062400;  // 2024-02-05 00:00 China time, a Monday
  constexpr int64_t kSep25 = 1695571200;  // 2023-09-25 00:00 China time, a Monday
  const int64_t h = 3600;
  const std::vector<int32_t> calendar = {20230922, 20230925, 20230926, 20230927,
                                         20230928, 20231009, 20240202, 20240205,
                                         20240206, 20240207, 20240208, 20240219};
  const std::vector<int32_t> shortCalendar = {20240202, 20240205, 20240206,
                                              20240207};  // ends before 02-08
  std::vector<DCBarAns> feb, sep;
  for (int i = 0; i < 4; ++i) feb.push_back(Bar(kFeb5 + i * kDay, i));  // Mon 02-05 .. Thu 02-08
  for (int i = 0; i < 4; ++i) sep.push_back(Bar(kSep25 + i * kDay, i));  // Mon 09-25 .. Thu 09-28
  struct Case {
    const char* name;
    const std::vector<DCBarAns>* base;
    uint32_t unit;
    int64_t end;
    const std::vector<int32_t>* calendar;
    size_t bars;
  };
  const int64_t thursdayClose = kFeb5 + 3 * kDay + 15 * h;
  const Case cases[] = {
      {"1w before Thursday's close", &feb, 3, thursdayClose - 1, &calendar, 0},
      {"1w at Thursday's close", &feb, 3, thursdayClose, &calendar, 1},
      {"1w on the closed Friday", &feb, 3, thursdayClose + kDay, &calendar, 1},
      {"1w without a calendar: before Friday's close", &feb, 3, thursdayClose + kDay - 1, nullptr,
       0},
      {"1w without a calendar: at Friday's close", &feb, 3, thursdayClose + kDay, nullptr, 1},
      {"1w past the calendar's end: weekdays", &feb, 3, thursdayClose, &shortCalendar, 0},
      {"1M before September's last trading day's close", &sep, 4, kSep25 + 3 * kDay + 15 * h - 1,
       &calendar, 0},
      {"1M at September's last trading day's close", &sep, 4, kSep25 + 3 * kDay + 15 * h, &calendar,
       1},
      {"1q likewise", &sep, 5, kSep25 + 3 * kDay + 15 * h, &calendar, 1},
      {"1y goes on", &sep, 6, kSep25 + 3 * kDay + 15 * h, &calendar, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dcbar::Aggregate(*c.base, c.unit, 1, c.end, false, c.calendar).size(), c.bars);
    EXPECT_EQ(dcbar::Aggregate(*c.base, c.unit, 1, c.end, true, c.calendar).size(), 1u);
  }
}

// A day's bar is complete at the end of its code's day: a bond future's (or an index future's
// before 2016) at 15:15, a stock's at 15:00. The stored day bars are read by their stamp plus 15:00
// over the window ToDayBarWindow makes, and the periods and minute runs in progress end with the
// day's end.
TEST(BarRules, ADayIsCompleteAtItsCodesOwnDayEnd) {
  const int64_t h = 3600, m = 60;
  const dcbar::DayEnds late = [](int64_t) { return 15 * 3600 + 15 * 60; };
  const dcbar::DayEnds close = [](int64_t) { return 15 * 3600; };
  // Whether the day bar of 01-02 is read for the window [start, end] of bar ends.
  const auto read = [](int64_t start, int64_t end, const dcbar::DayEnds& ends) {
    dcbar::ToDayBarWindow(&start, &end, ends);
    return kJan2 + dcbar::kDayBarEnd >= start && kJan2 + dcbar::kDayBarEnd <= end;
  };
  const struct {
    const char* what;
    const dcbar::DayEnds* ends;
    int64_t start, end;
    bool read;
  } cases[] = {
      {"15:15 day at 15:00", &late, kJan2, kJan2 + 15 * h, false},
      {"15:15 day at 15:14", &late, kJan2, kJan2 + 15 * h + 14 * m, false},
      {"15:15 day at 15:14:59", &late, kJan2, kJan2 + 15 * h + 15 * m - 1, false},
      {"15:15 day at 15:15", &late, kJan2, kJan2 + 15 * h + 15 * m, true},
      {"15:15 day the next morning", &late, kJan2, kJan2 + kDay + 10 * h, true},
      {"15:15 day from 15:10", &late, kJan2 + 15 * h + 10 * m, kJan2 + kDay, true},
      {"15:15 day from 15:16", &late, kJan2 + 15 * h + 16 * m, kJan2 + kDay, false},
      {"15:00 day at 14:59:59", &close, kJan2, kJan2 + 15 * h - 1, false},
      {"15:00 day at 15:00", &close, kJan2, kJan2 + 15 * h, true},
      {"15:00 day from 15:00", &close, kJan2 + 15 * h, kJan2 + kDay, true},
      {"15:00 day from 15:01", &close, kJan2 + 15 * h + 1, kJan2 + kDay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.start, c.end, *c.ends), c.read);
    // A 15:00 day, and no day ends given, read as stored.
    if (c.ends == &close) {
      EXPECT_EQ(read(c.start, c.end, nullptr), c.read);
    }
  }
  // A window of the whole store and one from before 1970 are left as they are.
  int64_t start = -1, end = INT64_MAX;
  dcbar::ToDayBarWindow(&start, &end, late);
  EXPECT_EQ(start, -1);
  EXPECT_EQ(end, INT64_MAX);

  // Tue 01-02 .. Fri 01-05: the week whole from Friday's end of day.
  const std::vector<DCBarAns> days = Days({0, 1, 2, 3});
  const int64_t friday = kJan2 + 3 * kDay;
  EXPECT_EQ(dcbar::Aggregate(days, 3, 1, friday + 15 * h + 5 * m, false, nullptr, late).size(), 0u);
  EXPECT_EQ(dcbar::Aggregate(days, 3, 1, friday + 15 * h + 15 * m, false, nullptr, late).size(), 1u);
  EXPECT_EQ(dcbar::Aggregate(days, 3, 1, friday + 15 * h, false, nullptr, close).size(), 1u);
  // 30-minute runs of 14:31 .. 15:01: the run begun at 15:01 goes on to 15:15, one begun at 14:31
  // of a 15:00 day ends with it.
  std::vector<DCBarAns> minutes;
  for (int i = 0; i < 31; ++i) minutes.push_back(Bar(kJan2 + 14 * h + (31 + i) * m, i));
  const int64_t at = kJan2 + 15 * h + m;
  EXPECT_EQ(Times(dcbar::Aggregate(minutes, 1, 30, at, false, nullptr, late)),
            (std::vector<int64_t>{kJan2 + 15 * h}));
  minutes.pop_back();
  EXPECT_EQ(Times(dcbar::Aggregate(minutes, 1, 30, at, false, nullptr, close)),
            (std::vector<int64_t>{kJan2 + 15 * h}));
}

// The platform's civil dates against days reckoned apart from it (counted from 1970-01-01 by the
// Gregorian rules: 2000 a leap year, 1900 and 2100 none), with their weekdays and the first days
// of their quarters and years: each date's day number and back, and the week, month, quarter and
// year each day lies in.
TEST(BarRules, CivilDatesOfKnownDays) {
  struct Known {
    int year, month, day;
    int64_t number;          // days since 1970-01-01
    int weekday;             // 1 Monday .. 7 Sunday
    int64_t quarter, year1;  // the day numbers of its quarter's and its year's first days
  };
  const Known known[] = {
      {1970, 1, 1, 0, 4, 0, 0},
      {1969, 12, 31, -1, 3, -92, -365},
      {2000, 2, 29, 11016, 2, 10957, 10957},
      {2000, 3, 1, 11017, 3, 10957, 10957},
      {2024, 12, 31, 20088, 2, 19997, 19723},
      {2024, 1, 2, 19724, 2, 19723, 19723},
      {1900, 2, 28, -25509, 3, -25567, -25567},
      {1900, 3, 1, -25508, 4, -25567, -25567},
      {1900, 8, 31, -25325, 5, -25386, -25567},
      {2100, 2, 28, 47540, 7, 47482, 47482},
      {2100, 3, 1, 47541, 1, 47482, 47482},
      {2100, 5, 20, 47621, 4, 47572, 47482},
      {1600, 2, 29, -135081, 2, -135140, -135140},
      {1582, 10, 15, -141427, 5, -141441, -141714},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(testing::Message() << k.year << "-" << k.month << "-" << k.day);
    EXPECT_EQ(plat::DaysFromCivil(k.year, k.month, k.day), k.number);
    int y = 0, m = 0, d = 0;
    plat::CivilFromDays(k.number, &y, &m, &d);
    EXPECT_EQ(std::vector<int>({y, m, d}), std::vector<int>({k.year, k.month, k.day}));
    const auto start = [&](uint32_t unit) {
      return daybars::PeriodStart(unit, daybars::PeriodOf(unit, k.number));
    };
    EXPECT_EQ(start(daybars::kWeek), k.number - (k.weekday - 1));  // its week's Monday
    EXPECT_EQ(start(daybars::kMonth), k.number - (k.day - 1));
    EXPECT_EQ(start(daybars::kQuarter), k.quarter);
    EXPECT_EQ(start(daybars::kYear), k.year1);
  }
}

// The calendar periods bars are grouped by, on the platform's civil dates: each day lies in its
// period, which begins on a Monday, a month's, quarter's or year's first day, before 1970 too.
TEST(BarRules, PeriodsOfTheCivilCalendar) {
  for (int64_t day = -800000; day <= 800000; day += 997) {
    for (uint32_t unit = daybars::kWeek; unit <= daybars::kYear; ++unit) {
      SCOPED_TRACE(testing::Message() << "day " << day << " unit " << unit);
      const int64_t index = daybars::PeriodOf(unit, day);
      const int64_t first = daybars::PeriodStart(unit, index);
      ASSERT_LE(first, day);
      ASSERT_GT(daybars::PeriodStart(unit, index + 1), day);
      int y = 0, m = 0, d = 0;
      plat::CivilFromDays(first, &y, &m, &d);
      if (unit == daybars::kWeek) {
        ASSERT_EQ(plat::FloorDiv(first + 3, 7) * 7 - 3, first);  // a Monday (1970-01-05 was one)
      } else {
        ASSERT_EQ(d, 1);
        ASSERT_EQ((m - 1) % (unit == daybars::kMonth ? 1 : unit == daybars::kQuarter ? 3 : 12), 0);
      }
    }
  }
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
