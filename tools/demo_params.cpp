// qmx_demo_params STRATEGY_JSON BACKTEST_JSON
//
// Reads a run's two JSON texts, converts them into StrategyInfo and BacktestParams the way the
// engine does, reads the run keys of the backtest text, and prints everything back: each field
// of both messages (defaults included), then the run keys and the parameters the engine derives
// from them. Secrets (export_password, encrypted_formula) are never printed.
//
// Exit status: 0 converted, 1 a text did not convert, 2 usage or file error.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "proto_json.h"
#include "strategy.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Reads at most kMaxJsonTextBytes + 1 bytes, so that an oversized file is refused by the
// conversion rather than read whole.
bool ReadText(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(qmxproto::kMaxJsonTextBytes + 1, '\0');
  in.read(out->data(), static_cast<std::streamsize>(out->size()));
  if (in.bad()) return false;
  out->resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

// A text value in double quotes, with quotes, backslashes and control bytes escaped; UTF-8 kept.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool IsSecret(const FieldDescriptor* f) {
  return f->name() == "export_password" || f->type() == FieldDescriptor::TYPE_BYTES;
}

std::string ValueText(const Message& m, const FieldDescriptor* f, int index) {
  const auto* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.10g", rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      return buf;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      const auto* value = f->enum_type()->FindValueByNumber(number);
      return value ? value->name() + " (" + std::to_string(number) + ")" : std::to_string(number);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (IsSecret(f)) return s.empty() ? "(empty)" : "(set, not shown)";
      return Quote(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return "{ " + (rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f)).ShortDebugString() + " }";
    default:
      return "?";
  }
}

// One line per field in declaration order: number, field name, JSON name, value.
void PrintMessage(const Message& m, const std::string& source) {
  const auto* d = m.GetDescriptor();
  std::cout << "== " << d->full_name() << "  (from " << source << ", " << m.ByteSizeLong()
            << " bytes encoded)\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    std::string value;
    if (f->is_repeated()) {
      const int n = m.GetReflection()->FieldSize(m, f);
      value = "[";
      for (int k = 0; k < n; ++k) value += (k ? ", " : "") + ValueText(m, f, k);
      value += "]";
    } else {
      value = ValueText(m, f, 0);
    }
    char head[96];
    std::snprintf(head, sizeof head, "  %2d %-28s %-28s ", f->number(), f->name().c_str(),
                  f->json_name().c_str());
    std::cout << head << value << '\n';
  }
  std::cout << '\n';
}

void PrintRunKeys(const qmxproto::RunKeys& k) {
  std::cout << "== run keys of the backtest text\n";
  std::cout << "  env          " << Quote(k.env) << '\n';
  std::cout << "  run_method   " << Quote(k.run_method) << '\n';
  std::cout << "  frequency    " << Quote(k.frequency) << '\n';
  std::cout << "  write_type   " << (k.has_write_type ? Quote(k.write_type) : "(absent)") << '\n';
  std::cout << "  speed_mode   " << (k.has_speed_mode ? (k.speed_mode ? "on" : "off") : "(absent)")
            << '\n';
  std::cout << "  market_ids   " << Quote(k.market_ids) << '\n';
  std::cout << "== engine parameters \"exParams\" set from them\n";
  if (k.has_write_type) std::cout << "  write_type = " << Quote(k.write_type) << '\n';
  if (k.has_speed_mode) std::cout << "  speed_mode = " << (k.speed_mode ? "\"1\"" : "\"0\"") << '\n';
  std::cout << "  market_ids = " << Quote(k.market_ids) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " STRATEGY_JSON BACKTEST_JSON\n";
    return 2;
  }
  std::string strategyText, backtestText;
  if (!ReadText(argv[1], &strategyText)) {
    std::cerr << "cannot read " << argv[1] << '\n';
    return 2;
  }
  if (!ReadText(argv[2], &backtestText)) {
    std::cerr << "cannot read " << argv[2] << '\n';
    return 2;
  }

  qmxproto::RunKeys keys = qmxproto::ReadRunKeys(backtestText);

  vrk::stragegy::StrategyInfo info;
  if (qmxproto::JsonStatus st = qmxproto::JsonToMessage(strategyText, &info); !st) {
    std::cout << "strategyInfo 解析失败：" << st.error << '\n';
    return 1;
  }
  vrk::stragegy::BacktestParams params;
  if (qmxproto::JsonStatus st = qmxproto::JsonToMessage(backtestText, &params); !st) {
    std::cout << "backtestParam 解析失败：" << st.error << '\n';
    return 1;
  }

  PrintMessage(info, argv[1]);
  PrintMessage(params, argv[2]);
  PrintRunKeys(keys);
  return 0;
}
