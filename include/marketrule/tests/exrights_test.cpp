// The ex-rights arithmetic: ratios as their stored doubles read, the credits of a holding and the
// reference price from the same ratios, exactly.
#include "marketrule/ExRights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

using exrights::Ratio;
using exrights::Record;

constexpr double kTenThirds = 10.0 / 3;  // stored as 3.3333333333333335

Ratio R(double v) {
  const std::optional<Ratio> r = exrights::RatioOf(v);
  EXPECT_TRUE(r.has_value()) << v;
  return r.value_or(Ratio{});
}

TEST(ExRightsRatios, TheDecimalTheStoredDoubleReadsAs) {
  const struct {
    double value;
    bool taken;
    uint64_t units;
    int32_t decimals;
  } cases[] = {
      {kTenThirds, true, 33333333333333335, 16},
      {0.1234567, true, 1234567, 7},
      {0.1 + 0.2, true, 30000000000000004, 17},
      {2.52, true, 252, 2},
      {8.0, true, 8, 0},
      {150.0, true, 150, 0},
      {1e-7, true, 1, 7},
      {0.0, true, 0, 0},
      {999999.5, true, 9999995, 1},
      {1e6, false, 0, 0},   // beyond any record
      {-0.5, false, 0, 0},
      {NAN, false, 0, 0},
      {INFINITY, false, 0, 0},
      {1.2345678901234567e-5, false, 0, 0},  // 21 decimals
  };
  for (const auto& c : cases) {
    const std::optional<Ratio> r = exrights::RatioOf(c.value);
    ASSERT_EQ(r.has_value(), c.taken) << c.value;
    if (!r) continue;
    EXPECT_EQ(r->units, c.units) << c.value;
    EXPECT_EQ(r->decimals, c.decimals) << c.value;
  }
}

// Bonus shares rounded down, cash to the fen halves up, from the ratio as recorded: ratios taken to
// millionths (3.333333) give 99 shares of 300 and a dividend 10 fen short on 3,000,000.
TEST(ExRightsRatios, HoldingsAreCreditedFromTheRecordedRatios) {
  const struct {
    int64_t held;
    double perTen;
    int64_t bonus, cashFen;
  } cases[] = {
      {300, kTenThirds, 100, 100'00},
      {3'000'000, kTenThirds, 1'000'000, 1'000'000'00},
      {10'000'000, 0.1234567, 123'456, 123'456'70},
      {83'886'100, 2.8, 23'488'108, 23'488'108'00},  // the sample's and their doubles
      {1000, 8.0, 800, 800'00},
      {1000, 2.52, 252, 252'00},
      {1000, 50.28, 5028, 5028'00},
      {2600, 4.1, 1066, 1066'00},
      {1000, 259.11, 25911, 25911'00},
      {5, 0.01, 0, 1},  // 0.005 yuan: half a fen, up
      {4, 0.01, 0, 0},  // 0.004 yuan
      {3, 0.3333, 0, 10},
      {0, 50.28, 0, 0},
      {std::numeric_limits<int64_t>::max(), 999999.0, std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max()},  // past 64 bits
  };
  for (const auto& c : cases) {
    const Ratio r = R(c.perTen);
    EXPECT_EQ(exrights::BonusShares(c.held, r), c.bonus) << c.held << " at " << c.perTen;
    EXPECT_EQ(exrights::DividendFen(c.held, r), c.cashFen) << c.held << " at " << c.perTen;
  }
}

Record Rec(double bonus, double cash, double rights = 0, int64_t rightsPrice = 0) {
  return Record{0, R(bonus), R(cash), R(rights), rightsPrice};
}

TEST(ExRightsReference, TheReferencePriceFromTheSameRatios) {
  const struct {
    const char* what;
    int64_t prev;
    int32_t decimals;
    std::vector<Record> records;
    std::optional<int64_t> want;
  } cases[] = {
      {"cash 50.28 per 10 from 70.86", 7086, 2, {Rec(0, 50.28)}, 6583},
      {"8 shares and 2.52 per 10 from 92.20", 9220, 2, {Rec(8, 2.52)}, 5108},
      {"rights 3 per 10 at 4 from 10.00", 1000, 2, {Rec(0, 0, 3, 4)}, 862},
      // 10.02 / (1 + 1/3) is 7.515, a half; the recorded 3.3333333333333335 is a hair above 10/3.
      {"10/3 shares per 10 from 10.02", 1002, 2, {Rec(kTenThirds, 0)}, 751},
      {"10/3 yuan per 10 from 10.00, a fund's tick", 10000, 3, {Rec(0, kTenThirds)}, 9667},
      {"no record", 7086, 2, {}, 7086},
      {"two records, each to the tick", 1000, 2, {Rec(0, 0.1), Rec(0, 0.1)}, 998},
      {"a half tick rounds up", 1001, 2, {Rec(10, 0)}, 501},
      {"the dividend takes the whole price", 100, 2, {Rec(0, 10)}, std::nullopt},
      {"nothing left after the tick", 1, 2, {Rec(20, 0)}, std::nullopt},
      {"no previous close", 0, 2, {}, std::nullopt},
      {"a previous close past the bound", exrights::kTickBound, 2, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exrights::ReferenceTicks(c.prev, c.decimals, c.records), c.want) << c.what;
}

TEST(ExRightsReference, PricesAtTheTick) {
  const struct {
    double price;
    int32_t decimals;
    std::optional<int64_t> want;
  } cases[] = {
      {70.86f, 2, 7086},  {65.83f, 2, 6583},    {1.234f, 3, 1234},          {70000.0f, 2, 7000000},
      {0.004, 2, std::nullopt}, {0.0, 2, std::nullopt}, {-1.5, 2, std::nullopt},   {NAN, 2, std::nullopt},
      {INFINITY, 2, std::nullopt}, {1e30f, 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exrights::TicksOf(c.price, c.decimals), c.want) << c.price;
  // Without a handle no record applies: the price at the tick, in 1e-5 yuan.
  EXPECT_EQ(exrights::DayReferencePrice(nullptr, "sz300750", 2, 65.83f, 20240429, 20240430), 6583000);
  EXPECT_EQ(exrights::DayReferencePrice(nullptr, "sh510300", 3, 3.51f, 20240430, 20240430), 351000);
  EXPECT_EQ(exrights::DayReferencePrice(nullptr, "sz300750", 2, NAN, 20240429, 20240430), std::nullopt);
}

}  // namespace
