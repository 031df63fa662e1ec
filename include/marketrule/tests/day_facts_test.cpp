// The status history's facts of a day over the sample's market rules with a history of their own
// (day_facts_table.h): listing, whole-day suspension and the suspension entries behind it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "day_facts_table.h"
#include "marketrule/DayFacts.h"

namespace {

TEST(DayFacts, ListedAndSuspendedForTheWholeDayOnTheTablesDays) {
  const dayfactstest::TableRules rules;
  IMrHandle* h = rules.handle();
  ASSERT_NE(h, nullptr);
  for (const dayfactstest::Day& d : dayfactstest::kDays) {
    SCOPED_TRACE(std::string(d.code) + " " + std::to_string(d.ymd));
    const uint32_t t = dayfactstest::DayStart(d.ymd);
    EXPECT_EQ(dayfacts::ListingOf(h, d.code).At(t), d.listed);
    if (d.listed) {
      EXPECT_EQ(dayfacts::SuspendedForTheDay(h, d.code, t), std::optional<bool>(d.suspended));
    }
  }
  // The entries behind the day with both: the lasting suspension and the part-day entry at its
  // start; the latter changes nothing.
  const dayfacts::Suspension both =
      dayfacts::SuspensionAt(h, dayfactstest::kCode, dayfactstest::DayStart(20240305));
  EXPECT_FALSE(both.failed);
  EXPECT_TRUE(both.lasting);
  EXPECT_EQ(both.lastingSince, dayfactstest::DayStart(20240304));
  EXPECT_TRUE(both.partDay);
  EXPECT_FALSE(both.oneDay);
  // A code the rules hold no history of: no answer, and listed.
  EXPECT_EQ(dayfacts::SuspendedForTheDay(h, "sh999999", dayfactstest::DayStart(20240305)),
            std::nullopt);
  const dayfacts::Listing unknown = dayfacts::ListingOf(h, "sh999999");
  EXPECT_FALSE(unknown.answered);
  EXPECT_TRUE(unknown.At(dayfactstest::DayStart(20240305)));
  EXPECT_EQ(dayfacts::SuspendedForTheDay(nullptr, "sz000858", 0), std::nullopt);
}

// The codes the runtime takes: the table's securities and continuous codes at any time, a dated
// futures contract while it trades (after its expiry by the wall clock too), nothing else.
TEST(DayFacts, KnownCodesAreTheTablesAndTheContractsTradingThen) {
  const dayfactstest::TableRules rules;
  IMrHandle* h = rules.handle();
  ASSERT_NE(h, nullptr);
  const int64_t jan3 = dayfactstest::DayStart(20240103) + 36000;
  struct Case {
    const char* code;
    int64_t time;
    bool known;
  } const cases[] = {
      {"sh600000", jan3, true},  {"sh000300", 0, true},     {"sqau2406", jan3, true},
      {"sqaul8", jan3, true},    {"sqaul8", 0, true},       {"sqau2406", 0, false},
      {"sqau2612", jan3, false}, {"sh999999", jan3, false}, {"", jan3, false},
      {"sqaul88", jan3, false},  {"sqau2406", -1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dayfacts::KnownAt(h, c.code, c.time), c.known) << c.code << " " << c.time;
  EXPECT_FALSE(dayfacts::KnownAt(nullptr, "sh600000", jan3));
  EXPECT_FALSE(dayfacts::KnownAt(h, std::string(32, 's'), jan3));

  // A futures code the rules know has no status history, and so no suspension; the question about
  // a code they do not know still fails.
  const uint32_t day = static_cast<uint32_t>(dayfactstest::DayStart(20240103));
  for (const char* code : {"sqau2406", "sqaul8"}) {
    const dayfacts::Suspension s = dayfacts::SuspensionAt(h, code, day);
    EXPECT_FALSE(s.failed || s.lasting || s.oneDay || s.partDay) << code;
    EXPECT_EQ(dayfacts::SuspendedForTheDay(h, code, day), std::optional<bool>(false)) << code;
  }
  for (const char* code : {"sqau2612", "sh999999"}) EXPECT_TRUE(dayfacts::SuspensionAt(h, code, day).failed) << code;
}

// The last trading day is kept per contract: zsSR505 names the contract of 2015 in 2014 and that
// of 2025 in 2024, and asking one never answers the other, in either order. 0 where the rules
// state none (a continuous code without a dead date, a stock); a code they have no rule for is
// not answered, and keeps nothing.
TEST(DayFacts, TheLastTradingDayIsKeptPerContract) {
  const dayfactstest::TableRules rules;
  IMrHandle* h = rules.handle();
  ASSERT_NE(h, nullptr);
  using dayfactstest::DayStart;
  dayfacts::LastTradeDays kept;
  const struct {
    const char* code;
    int ymd, last;
  } cases[] = {
      {"zsSR505", 20141215, 20150514},  {"zsSR505", 20241015, 20250519},
      {"zsSR505", 20150105, 20150514},  {"zsSR505", 20250105, 20250519},
      {"sqau2406", 20240103, 20240617}, {"sqaul8", 20240103, 0},
      {"sh600000", 20240103, 0},        {"sqxx2406", 20240103, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kept.At(h, c.code, DayStart(c.ymd)), c.last) << c.code << " " << c.ymd;
  EXPECT_EQ(dayfacts::LastTradeDayAt(h, "sqxx2406", DayStart(20240103)), std::nullopt);
  EXPECT_EQ(dayfacts::LastTradeDayAt(nullptr, "sqau2406", DayStart(20240103)), std::nullopt);
}

}  // namespace
