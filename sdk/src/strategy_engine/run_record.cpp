// The texts of a run's record (run_record.h).
#include "strategy_engine/run_record.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <string>
#include <type_traits>

#include "proto_json.h"

// Fields are found through the message's descriptor, so one added to the message is recorded
// without a change here. An unset field reads as its default and is recorded like one set to that
// value.
RunRecord MakeRunRecord(const google::protobuf::Message& backtest, const qmxproto::RunKeys& keys) {
  using google::protobuf::FieldDescriptor;
  RunRecord record;
  const auto* descriptor = backtest.GetDescriptor();
  const auto* reflection = backtest.GetReflection();
  // Integers as they are, reals in their shortest exact decimal form without an exponent.
  auto number = [](auto value) {
    // The longest fixed form of a double, a tiny value with over 300 zeros after the point, still
    // fits.
    char text[512];
    // The overload taking a format exists for floating types only, hence the compile-time branch.
    // Fixed form writes 1e22 as 1 and 22 zeros; a float keeps its own shortest digits, so 0.1f
    // gives "0.1".
    if constexpr (std::is_floating_point_v<decltype(value)>) {
      const auto fixed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
      if (fixed.ec == std::errc()) return std::string(text, fixed.ptr);
    }
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Reflection's singular getters below must not be called on a repeated field.
    if (field->is_repeated()) continue;  // the backtest message has none
    std::string text;
    // One line a type (kept by hand).
    // clang-format off
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: text = reflection->GetString(backtest, field); break;
      case FieldDescriptor::CPPTYPE_BOOL: text = reflection->GetBool(backtest, field) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_INT32: text = number(reflection->GetInt32(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_INT64: text = number(reflection->GetInt64(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: text = number(reflection->GetDouble(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: text = number(reflection->GetFloat(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int value = reflection->GetEnumValue(backtest, field);
        const auto* named = field->enum_type()->FindValueByNumber(value);
        // An open enumeration can hold a number without a name; the number itself is then the
        // text.
        text = named ? named->name() : number(value);
        break;
      }
      default: break;  // the backtest message has no others
    }
    // clang-format on
    record.backtest[field->name()] = text;
  }
  // An absent speed_mode gives "", kept apart from an explicit false, which gives "0". An absent
  // write_type gives "" whatever its member holds.
  record.runKeys = {{"env", keys.env},
                    {"run_method", keys.run_method},
                    {"frequency", keys.frequency},
                    {"market_ids", keys.market_ids},
                    {"write_type", keys.has_write_type ? keys.write_type : std::string()},
                    {"speed_mode", keys.has_speed_mode ? (keys.speed_mode ? "1" : "0") : ""}};
  return record;
}

// RunResultDb passes exParams through here both when storing and when comparing. Dropping a key on
// one side only would make RecordDifference report it as missing from the other. Erasing a key
// that is not there does nothing.
RunRecord::Part RecordExParams(const std::map<std::string, std::string>& exParams) {
  RunRecord::Part part(exParams.begin(), exParams.end());
  part.erase("is_on_bar");
  part.erase("write_type");
  return part;
}
