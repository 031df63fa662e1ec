// The one depth-limited JSON reader (helper/JsonReader.h).
#include "helper/JsonReader.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Nested(size_t levels, char open, const std::string& inner = "", char close = 0) {
  std::string text(levels, open);
  text += inner;
  if (close) text += std::string(levels, close);
  return text;
}

TEST(JsonReader, ReadsStrictJsonAndRefusesTheRestWithAReason) {
  struct Case {
    std::string text;
    bool ok;
    std::string words;  // in the reason of a refusal
  };
  const std::vector<Case> cases = {
      {R"({"a": [1, "x", {"b": null}]})", true, ""},
      {"[1, 2]", true, ""},
      {Nested(100, '[', "", ']'), true, ""},
      {Nested(101, '[', "", ']'), false, "nested deeper than 100 levels"},
      {Nested(300000, '['), false, "nested deeper than 100 levels"},
      {Nested(300000, '{'), false, "Missing a name"},  // a syntax error before the depth
      {[] {
         std::string t;
         for (int i = 0; i < 300000; ++i) t += "{\"a\":";
         return t;
       }(),
       false, "nested deeper than 100 levels"},
      {"{\"a\": 1,}", false, "byte"},
      {"{} x", false, "byte 3"},
      {"", false, "empty"},
      {"{\"a\": \"\xff\"}", false, "encoding"},
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    std::string reason;
    EXPECT_EQ(qmxjson::ReadJson(c.text, &doc, &reason), c.ok) << c.text.substr(0, 40);
    if (c.ok) continue;
    EXPECT_TRUE(doc.IsNull());
    EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
  }
}

TEST(JsonReader, ABoundOfItsOwnAndWhetherTheDepthWasTheCause) {
  rapidjson::Document doc;
  std::string reason;
  bool tooDeep = false;
  EXPECT_FALSE(qmxjson::ReadJson(Nested(4, '[', "", ']'), &doc, &reason, 3, &tooDeep));
  EXPECT_TRUE(tooDeep);
  EXPECT_EQ(reason, "Objects and arrays nested deeper than 3 levels. (byte 3)");
  EXPECT_FALSE(qmxjson::ReadJson("[1,", &doc, &reason, 3, &tooDeep));
  EXPECT_FALSE(tooDeep);
  ASSERT_TRUE(qmxjson::ReadJson(R"({"k": "v"})", &doc, &reason));
  EXPECT_STREQ(doc["k"].GetString(), "v");
}

// A member's number as written (a double would hold 12345678901234.567 as ...566), or its text.
TEST(JsonReader, AMemberTextIsTheNumberAsWritten) {
  using K = qmxjson::MemberScalar::Kind;
  const std::initializer_list<std::string_view> keys = {"initial_cash", "initialCash"};
  const struct {
    std::string text;
    K kind;
    std::string value;
  } cases[] = {
      {R"({"a": {"initial_cash": 1}, "initial_cash": 12345678901234.567})", K::kNumber, "12345678901234.567"},
      {R"({"initial_cash": 2, "initialCash": -1.0E+15})", K::kNumber, "-1.0E+15"},  // the last
      {R"({"initial_cash": "123456789012345.67"})", K::kText, "123456789012345.67"},
      {R"({"initialCash": 5, "initial_cash": null})", K::kOther, ""},
      {R"({"initialCash": 5, "initial_cash": [1], "b": 2})", K::kOther, ""},
      {R"({"initial_cash": {"v": 1}})", K::kOther, ""},
      {R"({"cash": 1})", K::kAbsent, ""},
      {R"([{"initial_cash": 1}])", K::kAbsent, ""},
      {R"({"initial_cash": 1,})", K::kAbsent, ""},  // not JSON
      {"{\"x\": " + Nested(200, '[', "", ']') + ", \"initial_cash\": 1}", K::kAbsent, ""},
  };
  for (const auto& c : cases) {
    const qmxjson::MemberScalar m = qmxjson::MemberText(c.text, keys);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.text, c.value) << c.text;
  }
}

}  // namespace
