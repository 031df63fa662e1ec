// The number texts of the trade records (helper/NumberText.h): one number as a whole, or none;
// and the cost texts (helper/CostText.h): the exact figure, or why the text is none.
#include <gtest/gtest.h>

#include <string>

#include "helper/CostText.h"
#include "helper/NumberText.h"

namespace {

TEST(WholeNumberText, TakesOneFiniteNumberAndNothingElse) {
  const struct {
    std::string text;
    bool taken;
    double value;  // what a taken text reads as (-7: left as it was)
  } cases[] = {
      {"0.0003", true, 0.0003},
      {"3e-4", true, 0.0003},
      {"1.5E+3", true, 1500},
      {"5", true, 5},
      {"5.", true, 5},
      {"+.25", true, 0.25},
      {"-0.5", true, -0.5},
      {"1e-310", true, 1e-310},
      // Something after the number, a comma for the point, no number at all.
      {"0.0003abc", false, -7},
      {"0,0003", false, -7},
      {"abc", false, -7},
      {"", false, -7},
      {".", false, -7},
      {"-", false, -7},
      {"1e", false, -7},
      {"e5", false, -7},
      // Blanks, and the forms strtod reads but a cost text does not hold.
      {" 0.0003", false, -7},
      {"0.0003 ", false, -7},
      {"inf", false, -7},
      {"nan", false, -7},
      {"0x10", false, -7},
      // Past double's range, either way.
      {"1e309", false, -7},
      {"-1e309", false, -7},
      {"1e-400", false, -7},
      {std::string("1\0", 2), false, -7},
  };
  for (const auto& c : cases) {
    double v = -7;
    EXPECT_EQ(WholeNumberText(c.text, &v), c.taken) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
  EXPECT_TRUE(WholeNumberText("12"));  // without a place for the value
}

// Money in whole fen from the digits as written: a double holds 123456789012345.67 as
// 123456789012345.671875, and 100 times it as ...568.
TEST(UnitsOfNumberText, ReadsTheDigitsAsWrittenToTheUnit) {
  constexpr int64_t kLimit = 100'000'000'000'000'000;  // 10^15 yuan in fen
  const struct {
    const char* text;
    NumberUnits answer;
    int64_t fen;
  } cases[] = {
      {"123456789012345.67", NumberUnits::kUnits, 12'345'678'901'234'567},
      {"1.2345678901234567e14", NumberUnits::kUnits, 12'345'678'901'234'567},
      {"99999999999999.99", NumberUnits::kUnits, 9'999'999'999'999'999},
      {"1e15", NumberUnits::kUnits, kLimit},
      {"1000000000000000.000", NumberUnits::kUnits, kLimit},
      {"999999999999999.995", NumberUnits::kUnits, kLimit},  // rounds up to the limit
      {"0.005", NumberUnits::kUnits, 1},                      // halves away from zero
      {"0.00499999999999999999", NumberUnits::kUnits, 0},
      {"-0.005", NumberUnits::kUnits, -1},
      {"9.995", NumberUnits::kUnits, 1000},
      {"5e-3", NumberUnits::kUnits, 1},
      {"-0", NumberUnits::kUnits, 0},
      {"0e400", NumberUnits::kUnits, 0},
      {"+000012.30", NumberUnits::kUnits, 1230},
      // Past the limit exactly as written, though a double would round it onto the limit.
      {"1000000000000000.001", NumberUnits::kPastLimit, 0},
      {"1000000000000001", NumberUnits::kPastLimit, 0},
      {"-1000000000000000.01", NumberUnits::kPastLimit, 0},
      {"1e300", NumberUnits::kPastLimit, 0},
      {"abc", NumberUnits::kNoNumber, 0},
      {"1e-400", NumberUnits::kNoNumber, 0},
      {"12 ", NumberUnits::kNoNumber, 0},
  };
  for (const auto& c : cases) {
    int64_t fen = -7;
    EXPECT_EQ(UnitsOfNumberText(c.text, 2, kLimit, &fen), c.answer) << c.text;
    EXPECT_EQ(fen, c.answer == NumberUnits::kUnits ? c.fen : -7) << c.text;
  }
  int64_t units = 0;
  EXPECT_EQ(UnitsOfNumberText("0.4", 0, 0, &units), NumberUnits::kPastLimit);  // 0.4 > 0
  EXPECT_EQ(UnitsOfNumberText("7.5", 0, 8, &units), NumberUnits::kUnits);
  EXPECT_EQ(units, 8);
}

TEST(FixedNumberText, WritesTheDigitsAsWrittenWithItsDecimals) {
  const struct {
    const char* text;
    const char* fixed;
  } cases[] = {
      {"1000000", "1000000.000000"},
      {"123456789012345.67", "123456789012345.670000"},
      {"1e2", "100.000000"},
      {"0.0000005", "0.000001"},
      {"-0.0000004", "0.000000"},
      {"-2.5", "-2.500000"},
      {"12.3456789", "12.345679"},
      {"no", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FixedNumberText(c.text, 6), c.fixed) << c.text;
  EXPECT_EQ(FixedNumberText("2.5", 0), "3");
}

// Every cost text the engine accepts is a figure the trade module holds exactly as written (to 12
// decimals); anything else is refused with its reason.
TEST(ReadCostText, OneRuleForEveryCostFigure) {
  using F = CostTextFault;
  const struct {
    std::string text;
    F fault;
    int64_t units;  // the figure of an accepted text
    int32_t decimals;
  } cases[] = {
      {"", F::kNone, 0, 0},
      {"0", F::kNone, 0, 0},
      {"-0", F::kNone, 0, 0},
      {"0.000", F::kNone, 0, 0},
      {"0.0003", F::kNone, 300000000, 12},
      {"3e-4", F::kNone, 300000000, 12},
      {".5", F::kNone, 500000000000, 12},
      {"5.", F::kNone, 5000000000000, 12},
      {"+.5e-3", F::kNone, 500000000, 12},
      {"5", F::kNone, 5000000000000, 12},
      {"0e5", F::kNone, 0, 0},
      {"0.0000000000005", F::kNone, 1, 12},  // rounded half up at the 12th decimal
      {"123456.7", F::kNone, 123456700000000000, 12},
      {"1234567.25", F::kNone, 123456725000000000, 11},
      {"999999999999999999", F::kNone, 999999999999999999, 0},
      {"999999.9999999999999", F::kNone, 100000000000000000, 11},  // rounds up to 10^6
      {"1e17", F::kNone, 100000000000000000, 0},
      {"0.0003abc", F::kNoNumber, 0, 0},
      {"0,0003", F::kNoNumber, 0, 0},
      {"abc", F::kNoNumber, 0, 0},
      {"1e999", F::kNoNumber, 0, 0},
      {"-0.5", F::kNegative, 0, 0},
      {"-0.001", F::kNegative, 0, 0},
      {"-1e-20", F::kNegative, 0, 0},
      {"012", F::kLeadingZero, 0, 0},
      {"00.5", F::kLeadingZero, 0, 0},
      {"+00", F::kLeadingZero, 0, 0},
      {"1e18", F::kTooLarge, 0, 0},
      {"1e19", F::kTooLarge, 0, 0},
      {"9e18", F::kTooLarge, 0, 0},
      {"999999999999999999.5", F::kTooLarge, 0, 0},
      {"1e-20", F::kTooSmall, 0, 0},
      {"0.0000000000004", F::kTooSmall, 0, 0},
  };
  for (const auto& c : cases) {
    CostFigure f{-7, -7};
    EXPECT_EQ(ReadCostText(c.text, &f), c.fault) << '"' << c.text << '"';
    if (c.fault == F::kNone) {
      EXPECT_EQ(f.units, c.units) << '"' << c.text << '"';
      EXPECT_EQ(f.decimals, c.decimals) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(f.units, -7) << '"' << c.text << '"';
    }
  }
}

}  // namespace
