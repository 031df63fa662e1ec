// The bar-frequency parser: accepted texts and every refusal with its exception type and text.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "BarFrequency.h"
#include "helper/StollText.h"

namespace {

// The unit is the parser's return value and the count is its output argument.
struct Accepted {
  const char* text;
  int unit;
  uint32_t count;
};

TEST(ParseBarFrequency, AcceptedTexts) {
  // Hours become minutes: "5h" gives unit 1 with 5 x 60 = 300. The count stops at the decimal
  // point, so "1.5d" is one day. Case separates "1m", a minute, from "1M", unit 4. 71582788 hours
  // is the largest whole number of hours whose minutes fit 32 bits.
  const Accepted cases[] = {
      {"daily", 2, 1}, {"day", 2, 1},   {"minute", 1, 1}, {"min", 1, 1},   {"1m", 1, 1},
      {"240m", 1, 240}, {"0m", 1, 0},   {"5h", 1, 300},   {"1.5d", 2, 1},  {"1d", 2, 1},
      {"2w", 3, 2},     {"1M", 4, 1},   {"1q", 5, 1},     {"3y", 6, 3},    {" +7d", 2, 7},
      {"4294967295d", 2, 4294967295u},  {"71582788h", 1, 4294967280u},
  };
  for (const auto& c : cases) {
    // No case expects 77, so a parser that leaves the count untouched is noticed.
    uint32_t count = 77;
    EXPECT_EQ(tl::ParseBarFrequency(c.text, count), c.unit) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

enum class Kind { Invalid, OutOfRange, Value };

struct Refused {
  const char* text;
  Kind kind;
  const char* what;
};

TEST(ParseBarFrequency, RefusedTexts) {
  // The messages are compared whole, so the two spaces before "m" in the unit text matter.
  const char* limit = "分钟线的频率不能大于240!";
  const char* unit = "非法的频率，仅支持单位为  m, h, d, w, M, q, y.";
  const char* invalid = "invalid stoll argument";
  const char* range = "stoll argument out of range";
  const Refused cases[] = {
      {"Daily", Kind::Invalid, invalid},
      {"DAY", Kind::Invalid, invalid},
      {"m", Kind::Invalid, invalid},
      {"", Kind::Invalid, invalid},
      {"-d", Kind::Invalid, invalid},
      {"241m", Kind::Value, limit},
      {"-5m", Kind::Value, limit},
      {"4294967296m", Kind::Value, limit},  // no wrap to 0 minutes
      {"5s", Kind::Value, unit},
      {"99999999999999999999d", Kind::OutOfRange, range},
      // Negative counts and counts that do not fit 32 bits are refused, not wrapped to billions.
      {"-1h", Kind::OutOfRange, range},
      {"-1d", Kind::OutOfRange, range},
      {"-2w", Kind::OutOfRange, range},
      {"-1M", Kind::OutOfRange, range},
      {"-1q", Kind::OutOfRange, range},
      {"-1y", Kind::OutOfRange, range},
      {"71582789h", Kind::OutOfRange, range},  // 4294967340 minutes
      {"4294967296d", Kind::OutOfRange, range},
  };
  for (const auto& c : cases) {
    uint32_t count = 0;
    try {
      // The three exception types do not derive from one another, so each refusal reaches exactly
      // one handler and a wrong type shows as a wrong kind.
      tl::ParseBarFrequency(c.text, count);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const pybind11::value_error& e) {
      EXPECT_EQ(c.kind, Kind::Value) << c.text;
      EXPECT_STREQ(e.what(), c.what) << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, Kind::Invalid) << c.text;
      EXPECT_STREQ(e.what(), c.what) << c.text;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.kind, Kind::OutOfRange) << c.text;
      EXPECT_STREQ(e.what(), c.what) << c.text;
    }
  }
}

// The count is stored before the limit is checked: -5 becomes 4294967296 - 5 = 4294967291, which
// is above 240. A caller that catches the refusal finds its variable changed.
TEST(ParseBarFrequency, MinuteLimitKeepsTheParsedCount) {
  uint32_t count = 0;
  EXPECT_THROW(tl::ParseBarFrequency("-5m", count), pybind11::value_error);
  EXPECT_EQ(count, 4294967291u);
}

// The used length includes leading blanks: two spaces, the sign and two digits make 5. Both ends
// of the 64-bit range are accepted and the next value beyond each is out of range.
TEST(StollText, ReadsLikeStoll) {
  size_t used = 0;
  EXPECT_EQ(StollText("  -42abc", &used), -42);
  EXPECT_EQ(used, 5u);
  EXPECT_EQ(StollText("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StollText("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(StollText("9223372036854775808"), std::out_of_range);
  EXPECT_THROW(StollText("-9223372036854775809"), std::out_of_range);
  EXPECT_THROW(StollText("+"), std::invalid_argument);
  EXPECT_THROW(StollText(" x1"), std::invalid_argument);
}

}  // namespace
