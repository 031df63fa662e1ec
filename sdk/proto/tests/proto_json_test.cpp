// Run texts to messages, and the run keys.
#include "proto_json.h"

#include "strategy.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <algorithm>
#include <string>

namespace {

using qmxproto::JsonStatus;
using qmxproto::JsonToMessage;
using qmxproto::ReadRunKeys;
using vrk::stragegy::BacktestParams;
using vrk::stragegy::StrategyInfo;

TEST(JsonToMessage, EmptyObjectGivesDefaults) {
  BacktestParams p;
  p.set_initial_cash(5);  // replaced: the text gives every field
  ASSERT_TRUE(JsonToMessage("{}", &p).ok);
  EXPECT_EQ(p.strategy_mode(), vrk::stragegy::MODE_UNDEF);
  EXPECT_EQ(p.adjustment_type(), vrk::stragegy::NONE);
  EXPECT_EQ(p.slippage_type(), vrk::stragegy::SP_VALUE);
  EXPECT_EQ(p.commission_type(), vrk::stragegy::BY_VALUE);
  EXPECT_EQ(p.initial_cash(), 0.0);
  EXPECT_EQ(p.SerializeAsString(), "");
}

TEST(JsonToMessage, RunKeysAndUnknownFieldsAreSkipped) {
  const char* text = R"({
    "env": "backtest", "run_method": "python", "frequency": "min", "write_type": "0",
    "speed_mode": 1, "market_ids": "sh,sz",
    "startTime": "2024-01-02 09:30:00", "end_time": "2024-06-28 15:00:00",
    "strategyMode": "MODE_BACKTEST", "benchmark": "sh000300", "initialCash": 1000000,
    "stampDutySell": "0.0005", "tradeTimeNotice": true,
    "somethingNew": {"nested": [1, {"deep": null}], "flag": false}
  })";
  BacktestParams p;
  JsonStatus st = JsonToMessage(text, &p);
  ASSERT_TRUE(st.ok) << st.error;
  EXPECT_EQ(p.start_time(), "2024-01-02 09:30:00");
  EXPECT_EQ(p.end_time(), "2024-06-28 15:00:00");
  EXPECT_EQ(p.strategy_mode(), vrk::stragegy::MODE_BACKTEST);
  EXPECT_EQ(p.benchmark(), "sh000300");
  EXPECT_EQ(p.initial_cash(), 1000000.0);
  EXPECT_EQ(p.stamp_duty_sell(), 0.0005);
  EXPECT_TRUE(p.trade_time_notice());
}

TEST(JsonToMessage, EnumerationsByExactNameOrNumber) {
  struct Case {
    const char* text;
    vrk::stragegy::StrategyMode mode;
  };
  const Case cases[] = {
      {R"({"strategyMode": "MODE_BACKTEST"})", vrk::stragegy::MODE_BACKTEST},
      {R"({"strategy_mode": "MODE_BACKTEST"})", vrk::stragegy::MODE_BACKTEST},
      {R"({"strategyMode": 3})", vrk::stragegy::MODE_BACKTEST},
      {R"({"strategyMode": "MODE_SIMULA"})", vrk::stragegy::MODE_SIMULA},
      // A name the enumeration does not define, or the right name in other case: skipped.
      {R"({"strategyMode": "mode_backtest"})", vrk::stragegy::MODE_UNDEF},
      {R"({"strategyMode": "BACKTEST"})", vrk::stragegy::MODE_UNDEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BacktestParams p;
    p.set_benchmark("kept?");
    JsonStatus st = JsonToMessage(c.text, &p);
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_EQ(p.strategy_mode(), c.mode);
    EXPECT_EQ(p.benchmark(), "");
  }

  // An undefined name in one enumeration field leaves the others' values in place.
  BacktestParams p;
  ASSERT_TRUE(JsonToMessage(R"({"adjustmentType": "SIDEWAYS", "slippageType": "SP_RATIO",
                                "commissionType": 1})", &p).ok);
  EXPECT_EQ(p.adjustment_type(), vrk::stragegy::NONE);
  EXPECT_EQ(p.slippage_type(), vrk::stragegy::SP_RATIO);
  EXPECT_EQ(p.commission_type(), vrk::stragegy::BY_RATIO);
}

TEST(JsonToMessage, StrategyTextWithChineseAndBase64) {
  StrategyInfo s;
  JsonStatus st = JsonToMessage(R"({"name": "双均线", "strategyId": "s-001",
      "adjustmentType": "FORWARD", "encryptedFormula": "AAEC/w==", "quickCalculation": "2"})",
                                &s);
  ASSERT_TRUE(st.ok) << st.error;
  EXPECT_EQ(s.name(), "双均线");
  EXPECT_EQ(s.strategy_id(), "s-001");
  EXPECT_EQ(s.adjustment_type(), vrk::stragegy::FORWARD);
  EXPECT_EQ(s.encrypted_formula(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(s.quick_calculation(), 2);
}

// Every failure: the message keeps its contents, the error gives what and where, and the error
// quotes nothing of the text (the texts carry export_password).
TEST(JsonToMessage, FailuresGiveErrorAndPositionButNoInput) {
  struct Case {
    std::string text;
    std::string expectInError;  // a piece of the error text
  };
  const std::string secret = "Hunter2SECRET";
  std::string deep = R"({"exportPassword": "Hunter2SECRET", "x": )";
  for (int i = 0; i < 150; ++i) deep += "[";
  const Case cases[] = {
      {R"({"exportPassword": "Hunter2SECRET", "name": Hunter2SECRET})", "line 1, column 45"},
      {"{\"exportPassword\": \"Hunter2SECRET\",\n  \"name\" \"x\"}", "line 2, column 10"},
      {R"({"exportPassword": "Hunter2SECRET"} Hunter2SECRET)", "line 1, column 37"},
      {R"({"exportPassword": "Hunter2SECRET", "name": "\u00zz"})", "line 1, column"},
      {"{\"exportPassword\": \"Hunter2SECRET\", \"name\": \"\xff\xfe\"}", "column 46"},
      {R"(["Hunter2SECRET"])", "not a JSON object"},
      {R"("Hunter2SECRET")", "not a JSON object"},
      {R"({"exportPassword": "Hunter2SECRET")", "line 1, column 35"},
      {"", "line 1, column 1"},
      {deep, "nested deeper"},
      {std::string("{\"exportPassword\": \"Hunter2SECRET\"}\0", 36), "NUL byte at line 1, column 36"},
      // A UTF-8 sequence cut off by the end of the text: reported, and nothing past the end is read.
      {"{\"name\":\"abcdefgh\xE6", "Invalid encoding in string. at line 1, column 18"},
      {"{\"name\":\"abcdefgh\xF0\x9F\x98", "Invalid encoding in string. at line 1, column"},
      // Values of the wrong kind or range: the field and where its key starts, never the value.
      {R"({"exportPassword": "Hunter2SECRET", "quickCalculation": "Hunter2SECRET"})",
       "(quick_calculation): invalid value for type TYPE_INT32 at line 1, column 37"},
      {"{\"exportPassword\": \"Hunter2SECRET\",\n \"quick_calculation\": 3000000000}",
       "(quick_calculation): invalid value for type TYPE_INT32 at line 2, column 2"},
      {R"({"exportPassword": "Hunter2SECRET", "name": 12})", "(name)"},
      {R"({"quickCalculation": "Hunter2\u0053ECRET"})", "(quick_calculation)"},
      {R"({"exportPassword": "Hunter2SECRET", "encryptedFormula": "Hunter2SECRET!!"})",
       "(encrypted_formula)"},
      {R"({"exportPassword": {"Hunter2SECRET": 1}})", "export_password at line 1, column 2"},
      {R"({"name": "x", "exportPassword": ["Hunter2SECRET"]})", "line 1, column 15"},
      {R"({"timeRange": 1, "refreshInterval": [1]})", "line 1, column 18"},
      {R"({"exportPassword": "Hunter2SECRET", "refreshInterval": 1.5})", "(refresh_interval)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StrategyInfo s;
    s.set_name("before");
    s.set_refresh_interval(7);
    JsonStatus st = JsonToMessage(c.text, &s);
    EXPECT_FALSE(st.ok);
    EXPECT_FALSE(static_cast<bool>(st));
    EXPECT_NE(st.error, "");
    EXPECT_NE(st.error.find(c.expectInError), std::string::npos) << st.error;
    EXPECT_EQ(st.error.find(secret), std::string::npos) << st.error;
    EXPECT_EQ(st.error.find('\n'), std::string::npos) << st.error;
    EXPECT_EQ(s.name(), "before");
    EXPECT_EQ(s.refresh_interval(), 7);
  }
}

TEST(JsonToMessage, BoolFieldErrorDoesNotQuoteTheValue) {
  BacktestParams p;
  JsonStatus st = JsonToMessage(R"({"useDataCache": "Hunter2SECRET"})", &p);
  ASSERT_FALSE(st.ok);
  EXPECT_EQ(st.error.find("Hunter2SECRET"), std::string::npos) << st.error;
  EXPECT_NE(st.error.find("line 1, column 2"), std::string::npos) << st.error;
}

TEST(JsonToMessage, RefusesOversizedTextAndNullMessage) {
  std::string big = R"({"name": ")" + std::string(qmxproto::kMaxJsonTextBytes, 'a') + "\"}";
  StrategyInfo s;
  JsonStatus st = JsonToMessage(big, &s);
  EXPECT_FALSE(st.ok);
  EXPECT_LT(st.error.size(), 200u);
  EXPECT_FALSE(JsonToMessage("{}", nullptr).ok);
}

// A million levels, and an invalid byte before them: every reading of a run text or an RPC body
// refuses both at the fault (the invalid byte as an encoding error), with no recursion.
TEST(JsonToMessage, EveryReadingRefusesDeepTextsAndAnInvalidByteBeforeThem) {
  const std::string deep(1000000, '[');
  const std::string open = "{\"env\":\"\xff\",\"frequency\":";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {deep, "The root of the text is not a JSON object. at line 1, column 1 (byte 0)"},
      {open + deep, "Invalid encoding in string. at line 1, column 9 (byte 8)"},
      {"{\"a\":" + deep, "nested deeper than 100 levels. at line 1, column 105 (byte 104)"},
  };
  const std::map<std::string, std::string> paths = {{"env", "x"}, {"frequency", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    BacktestParams p;
    p.set_initial_cash(5);
    const JsonStatus st = JsonToMessage(c.text, &p);
    EXPECT_FALSE(st.ok);
    EXPECT_NE(st.error.find(c.error), std::string::npos) << st.error;
    EXPECT_EQ(p.initial_cash(), 5);
    const qmxproto::RunKeys keys = ReadRunKeys(c.text);
    EXPECT_EQ(keys.env, qmxproto::RunKeys().env);
    EXPECT_EQ(keys.frequency, qmxproto::RunKeys().frequency);
    EXPECT_EQ(qmxproto::WithTextMembers(c.text, paths), c.text);
    EXPECT_TRUE(qmxproto::UnknownEnumValues(c.text, p).empty());
    EXPECT_TRUE(qmxproto::UnknownKeys(c.text, p, {}).empty());
    EXPECT_EQ(qmxproto::ValueProblems(c.text, p, nullptr), "");
  }
}

TEST(ReadRunKeys, KeysDefaultsAndTypes) {
  struct Case {
    const char* text;
    const char* env;
    const char* runMethod;
    const char* frequency;
    bool hasWriteType;
    const char* writeType;
    bool hasSpeedMode;
    bool speedMode;
    const char* marketIds;
    const char* problem = "";  // the key `problem` names ("" : none)
  };
  const Case cases[] = {
      {"{}", "local", "python", "", false, "", false, false, "sh,sz"},
      {"not json", "local", "python", "", false, "", false, false, "sh,sz"},
      {"[1]", "local", "python", "", false, "", false, false, "sh,sz"},
      {R"({"env": "backtest", "run_method": "java", "frequency": "day", "write_type": "1",
           "speed_mode": 1, "market_ids": "sz"})",
       "backtest", "java", "day", true, "1", true, true, "sz"},
      {R"({"speed_mode": true})", "local", "python", "", false, "", true, false, "sh,sz"},
      {R"({"speed_mode": 0})", "local", "python", "", false, "", true, false, "sh,sz"},
      {R"({"speed_mode": -3})", "local", "python", "", false, "", true, true, "sh,sz"},
      // "write_type" also takes the numbers 0 and 1.
      {R"({"write_type": 1})", "local", "python", "", true, "1", false, false, "sh,sz"},
      {R"({"write_type": 0})", "local", "python", "", true, "0", false, false, "sh,sz"},
      // Values of another JSON type keep the default, and the first such key is named.
      {R"({"env": 1, "frequency": ["min"], "market_ids": null})", "local", "python", "", false, "", false, false,
       "sh,sz", "\"env\""},
      {R"({"write_type": 2})", "local", "python", "", false, "", false, false, "sh,sz", "\"write_type\""},
      {R"({"write_type": true})", "local", "python", "", false, "", false, false, "sh,sz", "\"write_type\""},
      {R"({"speed_mode": "fast"})", "local", "python", "", false, "", false, false, "sh,sz", "\"speed_mode\""},
      // A number in quotes is that number (with a warning, below): a finite one written as JSON
      // writes numbers.
      {R"({"speed_mode": "1"})", "local", "python", "", false, "", true, true, "sh,sz"},
      {R"({"speed_mode": "1e309"})", "local", "python", "", false, "", false, false, "sh,sz", "\"speed_mode\""},
      {R"({"speed_mode": "-1e-400"})", "local", "python", "", false, "", false, false, "sh,sz", "\"speed_mode\""},
      {R"({"speed_mode": "012"})", "local", "python", "", false, "", false, false, "sh,sz", "\"speed_mode\""},
      // A text key holding a NUL character would be cut there.
      {R"({"market_ids": "sh\u0000sz"})", "local", "python", "", false, "", false, false, "sh,sz", "\"market_ids\""},
      {R"({"run_method": {}})", "local", "python", "", false, "", false, false, "sh,sz", "\"run_method\""},
      // Keys are read at the top level only.
      {R"({"inner": {"env": "backtest"}})", "local", "python", "", false, "", false, false,
       "sh,sz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qmxproto::RunKeys k = ReadRunKeys(c.text);
    EXPECT_EQ(k.env, c.env);
    EXPECT_EQ(k.run_method, c.runMethod);
    EXPECT_EQ(k.frequency, c.frequency);
    EXPECT_EQ(k.has_write_type, c.hasWriteType);
    EXPECT_EQ(k.write_type, c.writeType);
    EXPECT_EQ(k.has_speed_mode, c.hasSpeedMode);
    EXPECT_EQ(k.speed_mode, c.speedMode);
    EXPECT_EQ(k.market_ids, c.marketIds);
    if (*c.problem) {
      EXPECT_NE(k.problem.find(c.problem), std::string::npos) << k.problem;
    } else {
      EXPECT_EQ(k.problem, "");
    }
  }
}

// One rule per type for the values of both texts: a number field takes a JSON number or a text
// holding one (taken, with a warning naming the field), a true/false field true and false only, a
// text field a text without a NUL character; anything else is refused naming the field and the
// value, and the message keeps what it held.
TEST(JsonToMessage, EachValueIsReadByTheRuleOfItsType) {
  struct Case {
    std::string text;
    const char* refusal;  // pieces of the refusal, "|"-separated ("" : taken)
    const char* warning;  // a piece of the one warning ("" : none)
  };
  const Case cases[] = {
      {R"({"initial_cash": "1000000"})", "", "initial_cash: 数字写成了文本 \"1000000\""},
      {R"({"log_level": "2"})", "", "log_level: 数字写成了文本 \"2\""},
      {R"({"initialCash": 1000000, "logLevel": 2, "tradeTimeNotice": true, "useDataCache": null})", "", ""},
      {R"({"initial_cash": "-1.5e3"})", "", "initial_cash"},
      {R"({"trade_time_notice": "yes"})", "(trade_time_notice)|TYPE_BOOL|\"yes\"|true 或 false", ""},
      {R"({"trade_time_notice": "no"})", "(trade_time_notice)|\"no\"", ""},
      {R"({"tradeTimeNotice": 0})", "(trade_time_notice)|: 0 不可用", ""},
      {R"({"trade_time_notice": "true"})", "(trade_time_notice)|\"true\"", ""},
      {R"({"driver_by_data": [true]})", "driver_by_data", ""},
      {R"({"log_level": "2.5"})", "(log_level)|TYPE_INT32|\"2.5\"", ""},
      {R"({"log_level": 2.5})", "(log_level)|2.5 不可用", ""},
      {R"({"log_level": " 2"})", "(log_level)|\" 2\"", ""},
      {R"({"initial_cash": "NaN"})", "(initial_cash)|TYPE_DOUBLE|\"NaN\"", ""},
      {R"({"initial_cash": "1e999"})", "(initial_cash)|\"1e999\"", ""},
      {R"({"initial_cash": true})", "(initial_cash)|true 不可用", ""},
      {R"({"initial_cash": "a lot of money"})", "(initial_cash)|一个 14 字节的文本", ""},
      {"{\"x\": 1,\n \"install_path\": \"/opt/qmx\\u0000/etc\"}", "(install_path)|NUL|line 2, column 2", ""},
      {R"({"run_path": "a\u0000"})", "(run_path)|NUL", ""},
      {R"({"benchmark": 300})", "(benchmark)|300 不是文本", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BacktestParams p;
    p.set_backtest_id("before");
    const JsonStatus st = JsonToMessage(c.text, &p);
    if (!*c.refusal) {
      ASSERT_TRUE(st.ok) << st.error;
      ASSERT_EQ(st.warnings.size(), *c.warning ? 1u : 0u);
      if (*c.warning) {
        EXPECT_NE(st.warnings[0].find(c.warning), std::string::npos) << st.warnings[0];
      }
      continue;
    }
    EXPECT_FALSE(st.ok);
    std::string pieces = c.refusal;
    for (size_t from = 0; from <= pieces.size();) {
      const size_t bar = std::min(pieces.find('|', from), pieces.size());
      EXPECT_NE(st.error.find(pieces.substr(from, bar - from)), std::string::npos) << st.error;
      from = bar + 1;
    }
    EXPECT_EQ(p.backtest_id(), "before");
  }
  // The numbers taken from texts are the numbers they hold.
  BacktestParams p;
  ASSERT_TRUE(JsonToMessage(R"({"initial_cash": "1000000", "log_level": "2", "max_trade_ratio": "-1.5e3"})", &p).ok);
  EXPECT_EQ(p.initial_cash(), 1000000.0);
  EXPECT_EQ(p.log_level(), 2);
  EXPECT_EQ(p.max_trade_ratio(), -1500.0);
}

// A number written as a text is one JSON would write: no leading zero in any number field of
// either text.
TEST(JsonToMessage, ANumberTextWithALeadingZeroIsRefusedInEveryNumberField) {
  const auto check = [](google::protobuf::Message& message) {
    const google::protobuf::Descriptor* type = message.GetDescriptor();
    int numberFields = 0;
    for (int i = 0; i < type->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* f = type->field(i);
      const auto kind = f->cpp_type();
      if (f->is_repeated() || (kind != google::protobuf::FieldDescriptor::CPPTYPE_INT32 &&
                               kind != google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE))
        continue;
      ++numberFields;
      for (const char* text : {"012", "-012", "00", "-00.5"}) {
        const std::string json = "{\"" + f->name() + "\": \"" + text + "\"}";
        SCOPED_TRACE(json);
        const JsonStatus st = JsonToMessage(json, &message);
        EXPECT_FALSE(st.ok);
        EXPECT_NE(st.error.find("(" + f->name() + ")"), std::string::npos) << st.error;
        EXPECT_NE(st.error.find(std::string("\"") + text + "\""), std::string::npos) << st.error;
      }
      // Zero itself, and a zero before the point, stay numbers.
      const JsonStatus zero = JsonToMessage("{\"" + f->name() + "\": \"0\"}", &message);
      EXPECT_TRUE(zero.ok) << f->name() << ": " << zero.error;
      if (kind == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE) {
        const JsonStatus half = JsonToMessage("{\"" + f->name() + "\": \"-0.5\"}", &message);
        EXPECT_TRUE(half.ok) << f->name() << ": " << half.error;
      }
    }
    return numberFields;
  };
  BacktestParams backtest;
  StrategyInfo strategy;
  EXPECT_EQ(check(backtest), 14);
  EXPECT_EQ(check(strategy), 2);
}

// Named top-level texts get their new values; everything else keeps what it holds (numbers as
// written: a double would hold 12345678901234.567 as ...566), and a text with nothing to change
// comes back byte for byte.
TEST(WithTextMembers, ReplacesOnlyTheNamedTextsAtTheTopLevel) {
  const std::string text = R"({"install_path": "inst", "initial_cash": 12345678901234.567, "n": 12345678901234567,
      "x": 1.0E-1, "name": "回测\u0000一", "run_path": 5, "inner": {"install_path": "inner", "v": [-0.0, 1E+2]}})";
  const std::map<std::string, std::string> paths = {{"install_path", "/abs/inst"}, {"run_path", "/abs/run"},
                                                    {"log_path", "/abs/log"}};
  const std::string out = qmxproto::WithTextMembers(text, paths);
  rapidjson::Document before, after;
  before.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  after.Parse<rapidjson::kParseFullPrecisionFlag>(out.data(), out.size());
  ASSERT_FALSE(after.HasParseError()) << out;
  EXPECT_STREQ(after["install_path"].GetString(), "/abs/inst");
  after["install_path"].SetString("inst");
  EXPECT_TRUE(before == after) << out;  // the number of "run_path" and the nested text untouched
  EXPECT_FALSE(after.HasMember("log_path"));
  for (const char* number : {":12345678901234.567,", ":12345678901234567,", ":1.0E-1,", "[-0.0,1E+2]"})
    EXPECT_NE(out.find(number), std::string::npos) << number << " in " << out;
  // Nothing to change, or no object: the text itself.
  for (const std::string& same : {std::string(R"({"install_path": "/abs/inst",  "x": 1e2})"), std::string("[1]"),
                                 std::string("{broken")})
    EXPECT_EQ(qmxproto::WithTextMembers(same, paths), same);
}

TEST(UnknownEnumValues, NamesAndNumbersTheEnumerationDoesNotDefine) {
  const std::string text = R"({"strategy_mode": 99, "slippageType": "SP_PERCENT", "commission_type": "BY_RATIO",
      "adjustment_type": "2", "nested": {"slippage_type": "X"}, "benchmark": "SP_X", "strategyMode": "MODE_FAST"})";
  const auto found = qmxproto::UnknownEnumValues(text, BacktestParams());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].field, "strategy_mode");
  EXPECT_EQ(found[0].value, "99");
  EXPECT_EQ(found[0].fallback, "MODE_UNDEF");
  EXPECT_EQ(found[1].field, "slippage_type");
  EXPECT_EQ(found[1].value, "SP_PERCENT");
  EXPECT_EQ(found[1].fallback, "SP_VALUE");
  EXPECT_EQ(found[2].value, "MODE_FAST");
  EXPECT_TRUE(qmxproto::UnknownEnumValues("not json", BacktestParams()).empty());
}

// Keys the conversion skips, each with the known key it most likely misspells: either spelling
// of a field is known, case and "_" aside a key is compared, and a key far from all has none.
TEST(UnknownKeys, NameTheSkippedKeyAndTheNearKnownOne) {
  const std::vector<std::string> runKeys = qmxproto::RunKeyNames();
  struct Case {
    const char* key;
    const char* nearest;  // nullptr: a known key, not reported
  } cases[] = {
      {"trade_time_notise", "trade_time_notice"}, {"tradeTimeNotise", "tradeTimeNotice"},
      {"Trade_Time_Notice", "trade_time_notice"}, {"initialcash", "initial_cash"},
      {"install_pth", "install_path"},            {"marketids", "market_ids"},
      {"end_tim", "end_time"},                    {"my_own_key", ""},
      {"evn", ""},                                {"tradeTimeNotice", nullptr},
      {"trade_time_notice", nullptr},             {"speed_mode", nullptr},
  };
  std::string text = "{";
  for (const Case& c : cases) text += std::string(text.size() > 1 ? ", " : "") + "\"" + c.key + "\": 1";
  text += "}";
  const auto found = qmxproto::UnknownKeys(text, BacktestParams(), runKeys);
  size_t at = 0;
  for (const Case& c : cases) {
    if (!c.nearest) continue;
    ASSERT_LT(at, found.size()) << c.key;
    EXPECT_EQ(found[at].key, c.key);
    EXPECT_EQ(found[at].nearest, c.nearest) << c.key;
    ++at;
  }
  EXPECT_EQ(found.size(), at);
  const auto info = qmxproto::UnknownKeys(R"({"strategyId": "a", "strategy_id": "b", "strategyID": "c",
      "stratgy_id": "d", "nested": {"strategy_idd": 1}})", StrategyInfo(), {});
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0].nearest, "strategyId");
  EXPECT_EQ(info[1].nearest, "strategy_id");
  EXPECT_EQ(info[2].key, "nested");
  EXPECT_TRUE(qmxproto::UnknownKeys("not json", BacktestParams(), runKeys).empty());
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sample run texts convert, and every key they hold is a field of the message (field name
// or JSON name) or one of the run keys: a misspelt key would otherwise be skipped silently.
TEST(SampleRunTexts, ConvertAndUseOnlyKnownKeys) {
  const std::set<std::string> runKeys = {"env", "run_method", "frequency", "write_type",
                                         "speed_mode", "market_ids"};
  struct Case {
    const char* file;
    google::protobuf::Message* message;
    bool allowRunKeys;
  };
  StrategyInfo info;
  BacktestParams params;
  const Case cases[] = {{"strategy.json", &info, false}, {"backtest.json", &params, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = ReadFile(std::string(QMX_SOURCE_DIR) + "/sample/run/" + c.file);
    ASSERT_FALSE(text.empty());
    JsonStatus st = JsonToMessage(text, c.message);
    ASSERT_TRUE(st.ok) << st.error;

    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_TRUE(doc.IsObject());
    const google::protobuf::Descriptor* d = c.message->GetDescriptor();
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
      const std::string key = it->name.GetString();
      const bool known = d->FindFieldByName(key) || d->FindFieldByCamelcaseName(key) ||
                         (c.allowRunKeys && runKeys.count(key));
      EXPECT_TRUE(known) << key;
    }
  }
  EXPECT_EQ(params.strategy_mode(), vrk::stragegy::MODE_BACKTEST);
  EXPECT_LE(params.start_time(), params.end_time());
  EXPECT_GT(params.initial_cash(), 0.0);
  qmxproto::RunKeys keys = ReadRunKeys(ReadFile(std::string(QMX_SOURCE_DIR) + "/sample/run/backtest.json"));
  EXPECT_EQ(keys.env, "backtest");
  // Ids name result directories: keep them to a safe character set.
  for (const std::string& id : {info.strategy_id(), params.backtest_id()}) {
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-"),
              std::string::npos)
        << id;
  }
}

}  // namespace
