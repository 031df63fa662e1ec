// Parameters of a run as texts: the ranges "strategyInfo" and "backtestParams" over the engine's
// two messages, and "exParams" over its free map.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/LogSpd.h"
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

// strategyInfo reads its numbers as atoi does, backtestParams as atol does.
void SetField(Message* message, const FieldDescriptor* field, const char* value, bool longNumbers) {
  const auto* reflection = message->GetReflection();
  const int number = longNumbers ? static_cast<int>(std::atol(value)) : std::atoi(value);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      reflection->SetString(message, field, value);
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      reflection->SetEnumValue(message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      reflection->SetBool(message, field, std::atol(value) == 1);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      reflection->SetDouble(message, field, std::atof(value));
      break;
    default:
      break;
  }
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
        SetField(&strategyInfo_, f, value, false);
      break;
    case Range::kBacktestParams:
      if (const FieldDescriptor* f = ServedField(backtestParams_, kBacktestParamsKeys, name))
        SetField(&backtestParams_, f, value, true);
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
