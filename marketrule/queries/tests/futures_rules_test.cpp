// The rule queries for futures contracts: GetMarketRule's last trading day in place of the dead
// date, GetTradeRule's last trading and last close days, and the answer for a contract that is
// not listed at the date.
#include <gtest/gtest.h>

#include <string>

#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/tests/futures_fixture.h"

namespace {

using futfix::Loaded;
using futfix::Options;

uint32_t ChinaTime(uint32_t date, uint32_t hhmm) { return DateToTime(date) + hhmm / 100 * 3600 + hhmm % 100 * 60; }

TEST(FuturesRuleQueries, MarketRuleOfListedAndUnlistedContracts) {
  Loaded l(2);
  ASSERT_GE(mrtest::ByValue(l.err.code), 0) << l.err.msg;
  CMRInstance& inst = *l.inst;
  struct Case {
    const char* code;
    int32_t date;
    int32_t deadDate;  // the contract's last trading day
  } listed[] = {
      {"sqcu2405", 20240115, 20240515},
      {"sqcu2402", 20240212, 20240219},  // the 15th falls in the Spring Festival closure
      {"zjIF2402", 20240115, 20240219},
      {"zsSR405", 20240301, 20240517},
  };
  for (const auto& c : listed) {
    MRERRINF err{};
    MarketRuleSet r = inst.GetMarketRule(&err, c.code, static_cast<int32_t>(std::strlen(c.code)), c.date);
    EXPECT_EQ(mrtest::ByValue(err.code), 0) << c.code << " " << err.msg;
    EXPECT_EQ(mrtest::ByValue(r.attr.deadDate), mrtest::ByValue(c.deadDate)) << c.code;
    EXPECT_EQ(mrtest::ByValue(r.securityType), 0x50) << c.code;
    EXPECT_GT(mrtest::ByValue(r.timeRuleCount), 0) << c.code;
  }
  // Before the product's first listing period: the rule data, and the not-listed answer.
  MRERRINF err{};
  MarketRuleSet r = inst.GetMarketRule(&err, "sqcu9601", 8, 19951229);
  EXPECT_EQ(mrtest::ByValue(err.code), -1);
  EXPECT_STREQ(err.msg, "the contract not listing: sqcu9601, 19951229");
  EXPECT_STREQ(r.attr.name, "沪铜");
  EXPECT_EQ(mrtest::ByValue(r.attr.deadDate), 0);
}

TEST(FuturesRuleQueries, TradeRuleOfListedAndUnlistedContracts) {
  Options o;
  // One product with a last close day: two trading days after the last trading day.
  std::string rules = futfix::SampleRules();
  std::string from = "code_rule=\"12month\" last_trade=\"15\" listing_date=\"19960102\"";
  size_t at = rules.find(from);
  ASSERT_NE(at, std::string::npos);
  rules.replace(at, from.size(), from + " last_close=\"2\"");
  o.rules = rules;
  Loaded l(2, o);
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  CMRInstance& inst = *l.inst;
  TradeRule t{};
  MRERRINF err{};
  inst.GetTradeRule(&err, "sqcu2402", 8, ChinaTime(20240205, 1000), 7000000000, &t);
  EXPECT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(t.lastTradeDate, 20240219);
  EXPECT_EQ(t.lastCloseDate, 20240221);
  EXPECT_GT(t.upLimit, 7000000000);
  t = TradeRule{};
  inst.GetTradeRule(&err, "zjIF2403", 8, ChinaTime(20240115, 1000), 0, &t);
  EXPECT_EQ(t.lastTradeDate, 20240315);
  EXPECT_EQ(t.lastCloseDate, 0);
  EXPECT_EQ(t.decimals, 1);
  // The day before the index future listed.
  t = TradeRule{};
  err = MRERRINF{};
  inst.GetTradeRule(&err, "zjIF1005", 8, ChinaTime(20100415, 1000), 0, &t);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "the contract not listing: zjIF1005, 20100415");
  EXPECT_EQ(t.lastTradeDate, 0);
}

// The limits of an 8-character contract code for a reference price (1e-5 yuan) on 2024-06-03.
void ExpectLimits(CMRInstance& inst, const char* code, int64_t ref, int64_t up, int64_t down) {
  TradeRule t{};
  MRERRINF err{};
  inst.GetTradeRule(&err, code, 8, ChinaTime(20240603, 1000), ref, &t);
  EXPECT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(t.upLimit, up);
  EXPECT_EQ(t.downLimit, down);
}

// A futures limit lies on the product's price unit inside the band, as the exchanges state it:
// the upper one rounded down, the lower one up (half up to the decimal places would give gold
// 495.47, off its 0.02 grid, and can pass the band). A unit of "0", or one that is no decimal,
// keeps the decimal places.
TEST(FuturesRuleQueries, LimitsLieOnThePriceUnitInsideTheBand) {
  struct Case {
    const char* unit;  // gold's unit text in the rules
    const char* code;
    int64_t ref, up, down;  // 1e-5 yuan
  } cases[] = {
      {"0.02", "sqau2412", 46742000, 49546000, 43938000},     // 495.4652 and 439.3748
      {"0.02", "sqau2412", 46866000, 49676000, 44056000},     // 496.7796: half up gave 496.78
      {"0.02", "sqau2412", 50000000, 53000000, 47000000},     // on the grid already
      {"0.02", "sqrb2412", 351200000, 375700000, 326700000},  // unit 1, 7 %: 3757.84 and 3266.16
      {"0", "sqau2412", 46742000, 49546000, 43938000},        // 0.01: the decimal places
      {"0.0x2", "sqau2412", 46866000, 49677000, 44055000},    // unreadable: the decimal places
      {"0.020", "sqau2412", 46866000, 49676000, 44056000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " " + c.code + " " + std::to_string(c.ref));
    Options o;
    const std::string from = "places=\"2\" unit=\"0.02\"";
    const size_t at = o.rules.find(from);
    ASSERT_NE(at, std::string::npos);
    o.rules.replace(at, from.size(), "places=\"2\" unit=\"" + std::string(c.unit) + "\"");
    Loaded l(2, o);
    ASSERT_GE(l.err.code, 0) << l.err.msg;
    ExpectLimits(*l.inst, c.code, c.ref, c.up, c.down);
  }
}

// Where the limits on the unit would not hold the reference (a reference far below the unit's
// scale), the day's limits are the band at the decimal places, inward, as for a unit of "0":
// copper (7 %, unit 10, no decimals) at 61.86 would get 60 for both. Where even the decimal places
// leave the reference outside the band (copper at 9.33 would get 9 for both on whole yuan: 0 and
// 10 on its unit), the limit that misses it is the reference rounded outward to the decimal
// places. Realistic prices keep their limits on the unit.
TEST(FuturesRuleQueries, LimitsOnTheUnitThatMissTheReferenceKeepTheDecimalPlaces) {
  Loaded l(2);
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  struct Case {
    const char* code;
    int64_t ref, up, down;  // 1e-5 yuan
  } cases[] = {
      {"sqcu2412", 933000, 1000000, 900000},             // 9.9831 and 8.6769: the upper below 9.33
      {"sqcu2412", 990000, 1000000, 900000},             // 10.593 and 9.207: the lower above 9.90
      {"sqcu2412", 1000000, 1000000, 1000000},           // 10.70 and 9.30 hold the reference 10
      {"sqcu2412", 6186000, 6600000, 5800000},           // 66.1902 and 57.5298
      {"sqcu2412", 7000000000, 7490000000, 6510000000},  // on the unit: unchanged
      {"sqcu2412", 7123000000, 7621000000, 6625000000},  // 76216.1 and 66243.9 on the 10-yuan unit
      {"sqau2412", 1000, 1000, 1000},                    // 0.0106 and 0.0094 at the fen
      {"sqau2412", 46742000, 49546000, 43938000},        // on the 0.02 unit: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.ref));
    ExpectLimits(*l.inst, c.code, c.ref, c.up, c.down);
  }
}

}  // namespace
