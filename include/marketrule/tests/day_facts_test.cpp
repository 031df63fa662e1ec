// The status history's facts of a day over the sample's market rules with a history of their own
// (day_facts_table.h): listing, whole-day suspension and the suspension entries behind it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "day_facts_table.h"
#include "marketrule/DayFacts.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"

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


// A dated contract's life is that of the contract its code names on the date asked: zsSR405 is
// the contract of 2014 through 2016 and that of 2024 from 2017 on, each from its own listing day to
// its own last trading day. A continuous or product code and a stock have none (their bars are not
// bounded), nor has a code the rules have no product for.
TEST(DayFacts, AContractsLifeIsThatOfTheContractItsCodeNames) {
  const dayfactstest::TableRules rules;
  IMrHandle* h = rules.handle();
  ASSERT_NE(h, nullptr);
  using dayfactstest::DayStart;
  const struct {
    const char* code;
    int ymd, list, last;  // list 0 and last 0: no life
  } cases[] = {
      {"zsSR405", 20140304, 20130515, 20140514}, {"zsSR405", 20161230, 20130515, 20140514},
      {"zsSR405", 20240304, 20230518, 20240517}, {"zsSR405", 20170103, 20230518, 20240517},
      {"sqau2406", 20240103, 20230616, 20240617}, {"sqau2406", 20241231, 20230616, 20240617},
      {"sqaul8", 20240103, 0, 0}, {"sqau", 20240103, 0, 0},
      {"sh600000", 20240103, 0, 0}, {"sqxx2406", 20240103, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.ymd));
    const std::optional<dayfacts::ContractLife> life =
        dayfacts::ContractLifeAt(h, c.code, DayStart(c.ymd));
    ASSERT_EQ(life.has_value(), c.last != 0);
    if (life) {
      EXPECT_EQ(life->listDay, c.list);
      EXPECT_EQ(life->lastDay, c.last);
    }
  }
  EXPECT_EQ(dayfacts::ContractLifeAt(nullptr, "sqau2406", DayStart(20240103)), std::nullopt);
}

// No futures bar of the sample store lies outside the life of the contract its code names at the
// bar's time: the data center's bound to a contract's life leaves every answer of the store as it
// is. A minute bar counts to its trading day (a night session to the next one).
TEST(DayFacts, NoFuturesBarOfTheSampleStoreLiesOutsideItsContractsLife) {
  const dayfactstest::TableRules rules;
  IMrHandle* h = rules.handle();
  ASSERT_NE(h, nullptr);
  tradeday::Calendar calendar(h);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(QMX_SAMPLE_BARS, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK)
      << QMX_SAMPLE_BARS;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db,
                "SELECT code, unit, MIN(time), MAX(time) FROM bars WHERE substr(code, 1, 2) "
                "IN ('ds', 'gq', 'sq', 'zj', 'zs') GROUP BY code, unit",
                -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  int contracts = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string code = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (!dayfacts::IsDatedContract(code)) continue;
    const int unit = sqlite3_column_int(st, 1);
    for (const int64_t t : {sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3)}) {
      SCOPED_TRACE(code + " unit " + std::to_string(unit) + " at " + std::to_string(t));
      const std::optional<dayfacts::ContractLife> life =
          dayfacts::ContractLifeAt(h, code, static_cast<uint32_t>(t));
      ASSERT_TRUE(life.has_value());
      const int32_t day = unit == 2 ? plat::ChinaDate(t) : calendar.DayOf(code, t);
      EXPECT_GE(day, life->listDay);
      EXPECT_LE(day, life->lastDay);
    }
    ++contracts;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_GE(contracts, 2);  // sqau2406's minute and daily bars at least
}

}  // namespace
