// The number texts of the trade records (helper/NumberText.h): one number as a whole, or none.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
