// Parameters of a run as texts: the ranges "strategyInfo" and "backtestParams" over the engine's
// two messages, and "exParams" over its free map.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "log/LogSpd.h"
#include "proto_json.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The shared text buffer of every number GetParams returns.
char g_numberBuffer[CStrategyEngine::kNumberBufferSize];

// The fields each range serves (export_password and encrypted_formula never; the run's paths,
// ids and log options only through the backtest text).
const char* const kStrategyInfoKeys[] = {
    "strategy_id",  "name",           "shortcut_code", "description",       "category",         "default_period",
    "default_symbol", "usage_notes", "adjustment_type", "quick_calculation", "refresh_interval",
};
const char* const kBacktestParamsKeys[] = {
    "start_time",     "end_time",       "benchmark",       "default_period",  "strategy_mode",
    "adjustment_type", "bar_synthesis_method", "slippage_type", "commission_type", "use_data_cache",
    "driver_by_data", "initial_cash",   "margin_ratio",    "slippage",        "stamp_duty_buy",
    "stamp_duty_sell", "min_commission", "buy_commission",  "close_yesterday_commission",
    "close_today_commission", "max_trade_ratio",
};

enum class Range { kStrategyInfo, kBacktestParams, kExParams, kUnknown };

Range RangeOf(const char* range) {
  if (strcasecmp(range, kParamsStrategyInfo) == 0) return Range::kStrategyInfo;
  if (strcasecmp(range, kParamsBacktestParams) == 0) return Range::kBacktestParams;
  if (strcasecmp(range, kParamsExParams) == 0) return Range::kExParams;
  return Range::kUnknown;
}

template <size_t N>
const FieldDescriptor* ServedField(const Message& message, const char* const (&keys)[N], const char* name) {
  for (const char* key : keys) {
    if (strcasecmp(key, name) == 0) return message.GetDescriptor()->FindFieldByName(key);
  }
  return nullptr;
}

// Values of names like these are kept out of the log.
bool IsSecretName(const char* name) {
  static const char* const kMarks[] = {"password", "passwd", "token", "secret"};
  for (const char* mark : kMarks) {
    if (strcasestr(name, mark)) return true;
  }
  return false;
}

// Sets a field from a text by the rule of the run texts: a number field takes a text holding a
// number (a whole one in range for an integer field; an enumeration also its value's name), a
// true/false field "true" or "false" (or "1" or "0", as GetParams writes them), a text field any
// text. Answers "" or what is wrong with the text (the field then keeps its value).
std::string SetField(Message* message, const FieldDescriptor* field, const char* value) {
  const auto* reflection = message->GetReflection();
  const std::string text = value;
  auto wholeNumber = [&text](int* out) {
    if (!qmxproto::HoldsNumber(text, true)) return false;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
    *out = static_cast<int>(n);
    return true;
  };
  int number = 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      reflection->SetString(message, field, text);
      return std::string();
    case FieldDescriptor::CPPTYPE_INT32:
      if (!wholeNumber(&number)) return "应为 -2147483648 至 2147483647 的整数";
      reflection->SetInt32(message, field, number);
      return std::string();
    case FieldDescriptor::CPPTYPE_ENUM:
      if (const auto* named = field->enum_type()->FindValueByName(text)) {
        number = named->number();
      } else if (!wholeNumber(&number)) {
        return "应为可选值的名称或数字";
      }
      reflection->SetEnumValue(message, field, number);
      return std::string();
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false" && text != "1" && text != "0") return "只能是 true 或 false (或 1, 0)";
      reflection->SetBool(message, field, text == "true" || text == "1");
      return std::string();
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      if (!qmxproto::HoldsNumber(text, false)) return "应为数字";
      double d = 0;
      if (!qmxproto::FiniteNumber(text, &d)) return "应为有限的数字";
      reflection->SetDouble(message, field, d);
      return std::string();
    }
    default:
      return std::string();
  }
}

// A value SetParams refused: on standard error and in the log, naming the range, key and value.
void WarnRefusedValue(const char* range, const char* name, const char* value, const std::string& why) {
  std::string shown = value;
  if (shown.size() > 32) shown = shown.substr(0, 32) + "...";
  const std::string warning = std::string("SetParams(\"") + range + "\", \"" + name + "\", \"" + shown +
                              "\") 被拒绝, 参数未改变: " + why;
  std::cerr << "警告: " << warning << std::endl;
  QLOG_WARN_("{}", warning);
}

const char* GetField(const Message& message, const FieldDescriptor* field) {
  const auto* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& stored = reflection->GetStringReference(message, field, &scratch);
      // Fields of this schema are stored as strings, so the reference is the field's own text.
      return &stored == &scratch ? g_numberBuffer : stored.c_str();
    }
    case FieldDescriptor::CPPTYPE_INT32:
      std::snprintf(g_numberBuffer, sizeof g_numberBuffer, "%d", reflection->GetInt32(message, field));
      return g_numberBuffer;
    case FieldDescriptor::CPPTYPE_ENUM:
      std::snprintf(g_numberBuffer, sizeof g_numberBuffer, "%d", reflection->GetEnumValue(message, field));
      return g_numberBuffer;
    case FieldDescriptor::CPPTYPE_BOOL:
      std::snprintf(g_numberBuffer, sizeof g_numberBuffer, "%d", reflection->GetBool(message, field) ? 1 : 0);
      return g_numberBuffer;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      std::snprintf(g_numberBuffer, sizeof g_numberBuffer, "%.3f", reflection->GetDouble(message, field));
      return g_numberBuffer;
    default:
      return g_numberBuffer;
  }
}

}  // namespace

void CStrategyEngine::SetParams(const char* range, const char* name, const char* value) {
  if (!range || !name) return;
  if (!value) value = "";
  QLOG_INFO_("设置策略参数 range={},name={},value={}", range, name, IsSecretName(name) ? "***" : value);
  switch (RangeOf(range)) {
    case Range::kStrategyInfo:
      if (const FieldDescriptor* f = ServedField(strategyInfo_, kStrategyInfoKeys, name))
        if (const std::string why = SetField(&strategyInfo_, f, value); !why.empty())
          WarnRefusedValue(range, name, value, why);
      break;
    case Range::kBacktestParams:
      if (const FieldDescriptor* f = ServedField(backtestParams_, kBacktestParamsKeys, name))
        if (const std::string why = SetField(&backtestParams_, f, value); !why.empty())
          WarnRefusedValue(range, name, value, why);
      break;
    case Range::kExParams:
      exParams_[name] = value;
      break;
    case Range::kUnknown:
      break;
  }
}

const char* CStrategyEngine::GetParams(const char* range, const char* name) {
  if (!range || !name) return g_numberBuffer;
  switch (RangeOf(range)) {
    case Range::kStrategyInfo:
      if (const FieldDescriptor* f = ServedField(strategyInfo_, kStrategyInfoKeys, name))
        return GetField(strategyInfo_, f);
      break;
    case Range::kBacktestParams:
      if (const FieldDescriptor* f = ServedField(backtestParams_, kBacktestParamsKeys, name))
        return GetField(backtestParams_, f);
      break;
    case Range::kExParams: {
      auto it = exParams_.find(name);
      if (it != exParams_.end()) return it->second.c_str();
      break;
    }
    case Range::kUnknown:
      break;
  }
  return g_numberBuffer;
}
