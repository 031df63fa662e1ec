// The one depth-limited JSON reader (helper/JsonReader.h).
#include "helper/JsonReader.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <cfloat>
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

// The two texts that once ended a reader by recursion: a million levels, and an invalid UTF-8 byte
// before them (a reading that stopped at the byte and went on with another reader recursed). Every
// entry refuses both, the invalid byte as an encoding error at its own offset; none recurses.
TEST(JsonReader, EveryEntryRefusesDeepTextsAndAnInvalidByteBeforeThem) {
  const std::string deep = Nested(1000000, '[');
  const std::string invalid = "{\"a\":\"\xff\",\"b\":" + deep;
  const struct {
    const std::string& text;
    bool tooDeep;
    std::size_t offset;
    std::string words;
  } cases[] = {
      {deep, true, 100, "nested deeper than 100 levels"},
      {invalid, false, 6, "Invalid encoding in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    rapidjson::Document doc;
    std::string reason;
    bool tooDeep = !c.tooDeep;
    std::size_t offset = 0;
    EXPECT_FALSE(qmxjson::ReadJson(c.text, &doc, &reason, qmxjson::kMaxJsonDepth, &tooDeep));
    EXPECT_EQ(tooDeep, c.tooDeep);
    EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
    EXPECT_TRUE(doc.IsNull());
    const qmxjson::JsonError e = qmxjson::ParseJson(c.text, &doc);
    EXPECT_EQ(e.tooDeep, c.tooDeep);
    EXPECT_EQ(e.offset, c.offset);
    tooDeep = !c.tooDeep;
    EXPECT_FALSE(qmxjson::CheckJson(c.text, &reason, qmxjson::kMaxJsonDepth, &tooDeep, &offset));
    EXPECT_EQ(tooDeep, c.tooDeep);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(qmxjson::MemberText(c.text, {"a", "b"}).kind, qmxjson::MemberScalar::kAbsent);
    rapidjson::BaseReaderHandler<> ignore;
    // No bound: the text's own fault.
    EXPECT_EQ(qmxjson::ReadEvents(c.text, ignore, 1 << 30).tooDeep, false);
  }
}

// The reader takes a NUL byte for the end of its input, and RapidJSON decodes a lone second half
// of a surrogate pair into bytes that are not UTF-8: both are refused at their byte by every entry,
// a lone second half with the error a lone first half gets, while a whole pair reads.
TEST(JsonReader, ANulByteAndALoneHalfOfASurrogatePairAreRefusedAtTheirByte) {
  using namespace std::string_literals;
  const std::string surrogate = "The surrogate pair in string is invalid.";
  const std::string nul = "A NUL byte before the end of the text.";
  const struct {
    std::string text;
    std::size_t offset;  // of the fault; npos: the text reads
    std::string what;
  } cases[] = {
      {"{\"a\": 1}\0{\"garbage\":"s, 8, nul},
      {"{\"a\": 1} \0"s, 9, nul},
      {"[1]\0\0"s, 3, nul},
      {"\"x\"\0"s, 3, nul},
      {"\0{}"s, 0, "The document is empty."},  // nothing before it: an empty text, as before
      {R"({"a": "\udc00"})", 7, surrogate},
      {R"({"a": "x\uDFFFy"})", 8, surrogate},
      {R"({"a": "\ud800"})", 7, surrogate},                    // RapidJSON's own refusal
      {R"({"a": "\ud800\udc00\udc00"})", 19, surrogate},       // a second half after a whole pair
      {R"({"\udc00": 1})", 2, surrogate},                      // in a key
      {R"({"a": [1, 2, x "\udc00"]})", 13, "Invalid value."},  // the first fault stands
      {R"({"a": "\\udc00"})", std::string::npos, ""},          // a backslash, then the letters
      {R"({"a": "\ud800\udc00", "b": "\uDBFF\uDFFF"})", std::string::npos, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool ok = c.offset == std::string::npos;
    rapidjson::Document doc;
    std::string reason;
    EXPECT_EQ(qmxjson::ReadJson(c.text, &doc, &reason), ok);
    if (ok) {
      EXPECT_TRUE(doc.IsObject());
      continue;
    }
    EXPECT_TRUE(doc.IsNull());
    EXPECT_EQ(reason, c.what + " (byte " + std::to_string(c.offset) + ")");
    std::size_t offset = 0;
    EXPECT_FALSE(qmxjson::CheckJson(c.text, nullptr, qmxjson::kMaxJsonDepth, nullptr, &offset));
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(qmxjson::MemberText(c.text, {"a"}).kind, qmxjson::MemberScalar::kAbsent);
  }
}

std::string Written(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  v.Accept(writer);
  return std::string(out.GetString(), out.GetSize());
}

// A text that reads builds the document the library's own recursive parser builds from it.
TEST(JsonReader, AValidTextReadsAsTheLibrarysParserReadsIt) {
  const std::string texts[] = {
      R"({"s": "a\"b\\c\u00e9\ud83d\ude00\n", "n": [0, -1, 2147483648, -9223372036854775808, 18446744073709551615,
          1.5e300, 0.1, 12345678901234567890123], "l": [true, false, null, {}, []], "k": {"k": {"": "x"}}, "k": 2})",
      "\"\u4e2d\u6587 中文\"",
      " [ 1 , {\"a\" : [ ] } ] \n",
      "0",
  };
  for (const std::string& text : texts) {
    rapidjson::Document ours, theirs;
    ASSERT_TRUE(qmxjson::ReadJson(text, &ours)) << text;
    theirs.Parse(text.data(), text.size());
    ASSERT_FALSE(theirs.HasParseError()) << text;
    EXPECT_EQ(Written(ours), Written(theirs)) << text;  // (== takes a key given twice as one)
  }
}

// A number no double holds is refused as the library refuses "1e309", at the number's first byte,
// whether its exponent or its significand puts it past the largest double; one that rounds to a
// double reads as that double.
TEST(JsonReader, ANumberNoDoubleHoldsIsRefusedAsTooBig) {
  const std::string past97 = "3" + std::string(97, '7') + "e000000241";  // 3.7...e338
  const struct {
    std::string number;
    bool held;
    double value;
  } cases[] = {
      {"1e309", false, 0},
      {"2e308", false, 0},
      {"1.8e308", false, 0},
      {"-2e308", false, 0},
      {past97, false, 0},
      {"-" + past97, false, 0},
      {"1e308", true, 1e308},
      {"1.7976931348623157e308", true, DBL_MAX},
      {"1.7976931348623158e308", true, DBL_MAX},  // rounds to the largest double
      {"-1.7976931348623158e308", true, -DBL_MAX},
      {"1e-400", true, 0},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"initial_cash\": " + c.number + "}";
    rapidjson::Document doc;
    std::string reason, checked;
    EXPECT_EQ(qmxjson::ReadJson(text, &doc, &reason), c.held) << c.number;
    EXPECT_EQ(qmxjson::CheckJson(text, &checked), c.held) << c.number;
    if (c.held) {
      ASSERT_TRUE(doc.IsObject() && doc["initial_cash"].IsDouble()) << c.number;
      EXPECT_EQ(doc["initial_cash"].GetDouble(), c.value) << c.number;
    } else {
      EXPECT_TRUE(doc.IsNull());
      EXPECT_EQ(reason, "Number too big to be stored in double. (byte 17)") << c.number;
      EXPECT_EQ(checked, reason);
    }
  }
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
