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
