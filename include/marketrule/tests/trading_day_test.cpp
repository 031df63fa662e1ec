// The trading day of an instant: the rule over a calendar of its own, and the calendar of the
// sample's market rules with a futures contract's night session and a stock's day alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "day_facts_table.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"

namespace {

int64_t At(int ymd, int hh, int mm) { return plat::ChinaMidnight(ymd) + hh * 3600 + mm * 60; }

constexpr int32_t kNight = 21 * 3600;

TEST(TradingDay, NightSessionsBelongToTheNextTradingDay) {
  // New Year on Monday 2024-01-01; the Spring Festival closure from 2024-02-09 to 02-18.
  const std::vector<int32_t> days = {20231228, 20231229, 20240102, 20240103, 20240104,
                                     20240105, 20240108, 20240208, 20240219};
  const struct {
    int ymd, hh, mm;
    int32_t night;  // kNight or none
    int32_t day;
  } cases[] = {
      {20240103, 21, 1, kNight, 20240104},  // the evening trades for the next morning
      {20240103, 21, 0, kNight, 20240104},
      {20240103, 20, 59, kNight, 20240103},
      {20240103, 15, 41, kNight, 20240103},  // after the evaluation, before the night session
      {20240104, 0, 1, kNight, 20240104},
      {20240104, 9, 1, kNight, 20240104},
      {20240105, 21, 30, kNight, 20240108},  // Friday's evening: Monday
      {20240106, 0, 30, kNight, 20240108},   // its small hours on Saturday
      {20240106, 10, 0, kNight, 20240108},
      {20240107, 23, 0, kNight, 20240108},
      {20240208, 21, 30, kNight, 20240208},  // before a longer closure the evening stays
      {20231229, 21, 30, kNight, 20231229},  // ... as before New Year's Monday
      {20240103, 21, 1, tradeday::kNoNightSession, 20240103},  // a stock's evening: its own day
      {20240106, 10, 0, tradeday::kNoNightSession, 20240105},  // a Saturday: Friday's
      {20240301, 10, 0, kNight, 20240301},  // after the calendar: its own date
      {20231201, 10, 0, kNight, 20231201},  // before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ymd) + " " + std::to_string(c.hh) + ":" + std::to_string(c.mm));
    EXPECT_EQ(tradeday::TradingDayOf(days, At(c.ymd, c.hh, c.mm), c.night), c.day);
  }
  EXPECT_EQ(tradeday::TradingDayOf({}, At(20240103, 21, 1), kNight), 20240103);
  // A Tuesday before two closed weekdays holds no night session (a calendar gap of three days,
  // as after a Friday, is no weekend): its evening and the closed days stay on it.
  const std::vector<int32_t> closedMidweek = {20240108, 20240109, 20240112, 20240115};
  EXPECT_EQ(tradeday::TradingDayOf(closedMidweek, At(20240109, 21, 30), kNight), 20240109);
  EXPECT_EQ(tradeday::TradingDayOf(closedMidweek, At(20240110, 0, 30), kNight), 20240109);
  EXPECT_EQ(tradeday::TradingDayOf(closedMidweek, At(20240112, 21, 30), kNight), 20240115);
  const auto trades = [&](int32_t d) { return std::count(closedMidweek.begin(), closedMidweek.end(), d) == 1; };
  EXPECT_FALSE(tradeday::EveningHasNightSession(20240109, trades));
  EXPECT_TRUE(tradeday::EveningHasNightSession(20240108, trades));
  EXPECT_TRUE(tradeday::EveningHasNightSession(20240112, trades));  // Friday: Monday trades
  EXPECT_FALSE(tradeday::EveningHasNightSession(20240110, trades));  // a closed day
}

TEST(TradingDay, OrderCodesAndTheSampleCalendar) {
  EXPECT_EQ(tradeday::OrderCode("600000", "SH"), "sh600000");
  EXPECT_EQ(tradeday::OrderCode("au2406", "sq"), "sqau2406");
  EXPECT_EQ(tradeday::OrderCode("sqau2406", ""), "sqau2406");

  const dayfactstest::TableRules rules;
  ASSERT_NE(rules.handle(), nullptr);
  // The night session and its opening auction from 20:55; a contract of a day session alone.
  EXPECT_EQ(tradeday::NightSessionBegin(rules.handle(), "sqau2406", 20240103), 20 * 3600 + 55 * 60);
  EXPECT_EQ(tradeday::NightSessionBegin(rules.handle(), "sqwr2406", 20240103), tradeday::kNoNightSession);
  EXPECT_EQ(tradeday::NightSessionBegin(rules.handle(), "sh600000", 20240103), tradeday::kNoNightSession);
  EXPECT_EQ(tradeday::NightSessionBegin(nullptr, "sqau2406", 20240103), tradeday::kNoNightSession);
  tradeday::Calendar calendar(rules.handle());
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240103, 21, 1)), 20240104);
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240103, 20, 55)), 20240104);  // the night's opening auction
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240103, 20, 54)), 20240103);
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240105, 21, 1)), 20240108);
  EXPECT_EQ(calendar.DayOf("sh600000", At(20240103, 21, 1)), 20240103);
  EXPECT_EQ(calendar.DayOf("", At(20240106, 10, 0)), 20240105);
  // Without a handle: the instant's date.
  tradeday::Calendar none;
  EXPECT_EQ(none.DayOf("sqau2406", At(20240103, 21, 1)), 20240103);
  // The answer asked again, and after the handle changed: what the calendar reads then.
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240103, 21, 1)), 20240104);
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240103, 21, 1)), 20240104);
  calendar.SetHandle(nullptr);
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240103, 21, 1)), 20240103);
  calendar.SetHandle(rules.handle());
  EXPECT_EQ(calendar.DayOf("sqau2406", At(20240103, 21, 1)), 20240104);
}

// A code's day ends with its last day session under the rule of that day: the bond futures' at
// 15:15, the index futures' at 15:15 until their rule of 2016-01-01 and at 15:00 after it, a
// stock's closing auction and every other product's at 15:00 (a night session's end, 02:30 or
// 23:00, is not the day's); a contract's last trading day with its last-day sessions (a bond
// future's morning alone).
TEST(TradingDay, EachCodesDayEndsWithItsLastDaySessionOfTheDay) {
  const dayfactstest::TableRules rules;
  ASSERT_NE(rules.handle(), nullptr);
  const int32_t close = 15 * 3600, late = close + 15 * 60;
  const struct {
    const char* code;
    int32_t date;
    int32_t end;
  } cases[] = {
      {"zjTF2403", 20230928, late}, {"zjT2403", 20230928, late},    {"zjTF1406", 20140303, late},
      {"zjTF2403", 20240307, late}, {"zjTF2403", 20240308, 11 * 3600 + 30 * 60},
      {"zjIF1512", 20151103, late}, {"zjIF1512", 20151231, late},   {"zjIF1603", 20160104, close},
      {"zjIF2403", 20240103, close}, {"sh600000", 20240103, close}, {"sz000001", 20240103, close},
      {"bj830799", 20240103, close}, {"sh688001", 20240103, close}, {"sh000001", 20240103, close},
      {"sz159915", 20240103, close}, {"sh510300", 20240103, close},
      {"sqwr2405", 20240103, close}, {"sqau2406", 20240103, close}, {"nosuchcode", 20240103, close},
  };
  tradeday::Calendar calendar(rules.handle());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.date));
    EXPECT_EQ(tradeday::DayEnd(rules.handle(), c.code, c.date), c.end);
    EXPECT_EQ(calendar.DayEndOf(c.code, c.date), c.end);
  }
  EXPECT_EQ(tradeday::DayEnd(nullptr, "zjTF2403", 20230928), close);
  // Kept per code and date: the same code on a day of another rule answers that day's.
  EXPECT_EQ(calendar.DayEndOf("zjIF1603", 20151231), late);
  EXPECT_EQ(calendar.DayEndOf("zjIF1603", 20160104), close);
  // Two dates asked in turn, then a third: each answers its own day's.
  for (int32_t date : {20151231, 20160104, 20151231, 20151230, 20160104, 20151230})
    EXPECT_EQ(calendar.DayEndOf("zjIF1603", date), date < 20160101 ? late : close) << date;
}

}  // namespace
