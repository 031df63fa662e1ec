// JSON text to message, and the run keys of the backtest text.
//
// The conversion runs in two steps. First a strict JSON reader (RapidJSON) checks the text:
// syntax, UTF-8, nesting depth and an object at the root; its errors come with a byte offset
// that we turn into a line and a column. Then protobuf's JSON parser fills a fresh message of
// the same type (unknown fields ignored, enumeration names case-sensitive); a value error there
// names the field, which we locate in the text with a second reading pass. The caller's message
// is replaced only when both steps succeed.
#include "proto_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "helper/JsonReader.h"
#include "helper/NumberText.h"

namespace qmxproto {
namespace {

// The engine's one reader (helper/JsonReader.h) supplies the stream, the flags and the bound.
using qmxjson::BoundedStream;
static_assert(kMaxJsonDepth == qmxjson::kMaxJsonDepth);

// A key or a field name reduced so that a JSON name and a field name compare equal
// ("initialCash" and "initial_cash" both become "initialcash").
std::string NormaliseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The warning for a number written as a text, naming the key it was given for.
std::string NumberTextWarning(const std::string& key, const std::string& text) {
  const std::string shown = text.size() <= 32 ? text : text.substr(0, 32) + "...";
  return key + ": 数字写成了文本 \"" + shown + "\", 已按数字读取 (a number in quotes: write it without them)";
}

JsonStatus FailedStatus(std::string error) {
  JsonStatus status;
  status.ok = false;
  status.error = std::move(error);
  return status;
}

// "at line L, column C (byte O)" for a byte offset into `text` (line and column count from 1;
// the column counts bytes).
std::string PositionText(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "at line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1) +
         " (byte " + std::to_string(offset) + ")";
}

// Reading handler (the reader bounds the nesting): requires an object at the root and, when given a
// target path, records where the key of that path starts in the text (the reader hands
// over a key before its own stream position moves past it).
class CheckHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CheckHandler> {
 public:
  CheckHandler(const BoundedStream* stream, std::vector<std::string> target,
               bool lastKeyOnly)
      : stream_(stream), target_(std::move(target)), lastKeyOnly_(lastKeyOnly) {}

  bool Default() { return Value(); }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (!frames_.empty()) frames_.back().key = NormaliseName(std::string_view(str, len));
    if (!found_ && !target_.empty() && PathMatches()) found_ = stream_->Tell();
    return true;
  }

  bool rootNotObject() const { return rootNotObject_; }
  std::optional<std::size_t> found() const { return found_; }

 private:
  struct Frame {
    bool object;
    std::string key;
  };

  bool Value() {
    if (frames_.empty()) {  // a scalar at the root
      rootNotObject_ = true;
      return false;
    }
    return true;
  }
  bool Open(bool object) {
    if (frames_.empty() && !object) {
      rootNotObject_ = true;
      return false;
    }
    frames_.push_back(Frame{object, {}});
    return true;
  }
  bool Close() {
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }
  // The keys of the enclosing objects (array levels left out) equal the target path, or with
  // lastKeyOnly_ the innermost key equals the target's one name.
  bool PathMatches() const {
    if (lastKeyOnly_) return frames_.back().key == target_.back();
    std::size_t i = 0;
    for (const Frame& f : frames_) {
      if (!f.object) continue;
      if (i >= target_.size() || f.key != target_[i]) return false;
      ++i;
    }
    return i == target_.size();
  }

  const BoundedStream* stream_;
  std::vector<std::string> target_;
  bool lastKeyOnly_;
  std::vector<Frame> frames_;
  bool rootNotObject_ = false;
  std::optional<std::size_t> found_;
};

// Checks the text as strict JSON. On success, when `target` is not empty, `*keyStart` receives the
// offset where the key of the target path starts (if the text has it).
JsonStatus CheckText(const std::string& text, std::vector<std::string> target, bool lastKeyOnly,
                     std::optional<std::size_t>* keyStart) {
  BoundedStream stream(text.data(), text.size());
  CheckHandler handler(&stream, std::move(target), lastKeyOnly);
  const qmxjson::JsonError error = qmxjson::ReadEvents(stream, handler, kMaxJsonDepth);
  if (keyStart) *keyStart = handler.found();
  if (error.ok()) return {};
  std::string what;
  if (error.tooDeep) {
    what = qmxjson::TooDeepText(kMaxJsonDepth);
  } else if (handler.rootNotObject()) {
    what = "The root of the text is not a JSON object.";
  } else {
    what = qmxjson::WhatText(error);
  }
  return FailedStatus(what + " " + PositionText(text, error.offset));
}

// The parser's message cut to its first line (the lines after it quote the input around the
// error), with every value it quotes from the input left out: the value in
// "(field): invalid value <value> for type <type>" and every double-quoted span.
std::string CleanParserMessage(std::string_view message) {
  std::string line(message.substr(0, message.find('\n')));
  if (line.compare(0, 2, ": ") == 0) line.erase(0, 2);
  static constexpr std::string_view kInvalid = "invalid value ";
  static constexpr std::string_view kForType = " for type ";
  // The one description the parser itself puts in the value's place.
  static constexpr std::string_view kOwnText = "Starting an object on a scalar field";
  std::size_t a = line.find(kInvalid);
  if (a != std::string::npos) {
    const std::size_t from = a + kInvalid.size();
    std::size_t b = line.find(kForType, from);
    if (b != std::string::npos && std::string_view(line).substr(from, b - from) != kOwnText)
      line.erase(from, b - from + 1);
  }
  std::size_t pos = 0;
  while ((pos = line.find('"', pos)) != std::string::npos) {
    std::size_t end = line.find('"', pos + 1);
    if (end == std::string::npos) {
      line.erase(pos);
      break;
    }
    line.replace(pos, end - pos + 1, "\"...\"");
    pos += 5;
  }
  return line;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Which field a protobuf JSON error is about. "(time_range.start_time): ..." names the full path
// ({"timerange", "starttime"}; list indices dropped). Errors without a path name only the field:
// ": invalid value Starting an object on a scalar field for type start_time" and
// "startTime: Proto field is not repeating, cannot start list."; for these `*lastKeyOnly` is set.
std::vector<std::string> ErrorFieldPath(std::string_view message, bool* lastKeyOnly) {
  std::vector<std::string> path;
  *lastKeyOnly = false;
  if (!message.empty() && message.front() == '(') {
    std::size_t close = message.find(')');
    if (close == std::string_view::npos) return path;
    std::string_view inner = message.substr(1, close - 1);
    while (!inner.empty()) {
      std::size_t dot = inner.find('.');
      std::string_view part = inner.substr(0, dot);
      part = part.substr(0, part.find('['));
      if (!part.empty()) path.push_back(NormaliseName(part));
      if (dot == std::string_view::npos) break;
      inner.remove_prefix(dot + 1);
    }
    return path;
  }
  *lastKeyOnly = true;
  static constexpr std::string_view kForType = " for type ";
  if (message.substr(0, 2) == ": ") {
    std::size_t at = message.rfind(kForType);
    if (at != std::string_view::npos) {
      std::string_view name = message.substr(at + kForType.size());
      if (IsIdentifier(name) && name.substr(0, 5) != "TYPE_") path.push_back(NormaliseName(name));
    }
    return path;
  }
  std::size_t colon = message.find(": ");
  if (colon != std::string_view::npos && IsIdentifier(message.substr(0, colon)))
    path.push_back(NormaliseName(message.substr(0, colon)));
  return path;
}

JsonStatus Convert(std::string_view json, google::protobuf::Message* out) {
  if (out == nullptr) return FailedStatus("No message to fill.");
  if (json.size() > kMaxJsonTextBytes)
    return FailedStatus("The text is longer than " + std::to_string(kMaxJsonTextBytes) + " bytes.");
  if (std::size_t nul = json.find('\0'); nul != std::string_view::npos)
    return FailedStatus("The text contains a NUL byte " + PositionText(json, nul));

  const std::string text(json);
  if (JsonStatus checked = CheckText(text, {}, false, nullptr); !checked.ok) return checked;
  std::vector<std::string> warnings;
  if (std::string problem = ValueProblems(text, *out, &warnings); !problem.empty()) return FailedStatus(problem);

  std::unique_ptr<google::protobuf::Message> fresh(out->New());
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  options.case_insensitive_enum_parsing = false;
  auto status = google::protobuf::util::JsonStringToMessage(text, fresh.get(), options);
  if (!status.ok()) {
    const std::string raw(status.message());
    std::string error = CleanParserMessage(raw);
    bool lastKeyOnly = false;
    std::vector<std::string> path = ErrorFieldPath(raw, &lastKeyOnly);
    std::optional<std::size_t> keyStart;
    if (!path.empty()) CheckText(text, path, lastKeyOnly, &keyStart);
    error += keyStart ? " " + PositionText(json, *keyStart) : " (position unknown)";
    return FailedStatus(error);
  }
  out->GetReflection()->Swap(out, fresh.get());
  JsonStatus done;
  done.warnings = std::move(warnings);
  return done;
}

}  // namespace

JsonStatus JsonToMessage(std::string_view json, google::protobuf::Message* out) {
  try {
    return Convert(json, out);
  } catch (const std::bad_alloc&) {
    return FailedStatus("Out of memory while converting the text.");
  } catch (...) {
    return FailedStatus("Internal error while converting the text.");
  }
}

RunKeys ReadRunKeys(std::string_view backtestJson) {
  RunKeys keys;
  try {
    if (backtestJson.size() > kMaxJsonTextBytes) return keys;
    rapidjson::Document doc;
    if (!qmxjson::ReadJson(backtestJson, &doc) || !doc.IsObject()) return keys;
    auto wrongType = [&keys](const char* name, const char* wanted) {
      if (keys.problem.empty()) keys.problem = std::string("\"") + name + "\" 类型不正确, 应为" + wanted;
    };
    // A text key: absent keeps the default, a string is taken, any other JSON type is a problem.
    auto text = [&](const char* name, std::string* out) {
      auto it = doc.FindMember(name);
      if (it == doc.MemberEnd()) return false;
      if (!it->value.IsString()) {
        wrongType(name, "字符串");
        return false;
      }
      const std::string_view value(it->value.GetString(), it->value.GetStringLength());
      if (value.find('\0') != std::string_view::npos) {
        if (keys.problem.empty()) keys.problem = std::string("\"") + name + "\" 的文本中有 NUL 字符 (\\u0000)";
        return false;
      }
      out->assign(value);
      return true;
    };
    text("env", &keys.env);
    text("run_method", &keys.run_method);
    text("frequency", &keys.frequency);
    if (auto it = doc.FindMember("write_type"); it != doc.MemberEnd()) {
      const rapidjson::Value& v = it->value;
      std::string writeType;
      if (v.IsString()) {
        if (text("write_type", &writeType)) {
          keys.has_write_type = true;
          keys.write_type = writeType;
        }
      } else if (v.IsNumber() && (v.GetDouble() == 0.0 || v.GetDouble() == 1.0)) {
        keys.has_write_type = true;
        keys.write_type = v.GetDouble() == 0.0 ? "0" : "1";
      } else {
        wrongType("write_type", "字符串 (或数字 0, 1)");
      }
    }
    if (auto it = doc.FindMember("speed_mode"); it != doc.MemberEnd()) {
      const rapidjson::Value& v = it->value;
      if (v.IsNumber() || v.IsBool()) {
        keys.has_speed_mode = true;
        keys.speed_mode = v.IsNumber() && v.GetDouble() != 0.0;
      } else if (v.IsString() && HoldsNumber(std::string_view(v.GetString(), v.GetStringLength()), false)) {
        // A number in quotes, as for the number fields of the schema: a finite one ("1e309" is
        // none, as a JSON number it would not even parse).
        const std::string number(v.GetString(), v.GetStringLength());
        double value = 0;
        if (!FiniteNumber(number, &value)) {
          wrongType("speed_mode", "有限的数字");
        } else {
          keys.has_speed_mode = true;
          keys.speed_mode = value != 0.0;
          keys.warnings.push_back(NumberTextWarning("speed_mode", number));
        }
      } else {
        wrongType("speed_mode", "数字");
      }
    }
    text("market_ids", &keys.market_ids);
  } catch (...) {
    return RunKeys{};
  }
  return keys;
}

const std::vector<std::string>& RunKeyNames() {
  static const std::vector<std::string> kNames = {"env", "run_method", "frequency", "write_type", "speed_mode",
                                                  "market_ids"};
  return kNames;
}

namespace {

// Copies what the reader hands over into a writer: numbers as written (the reader keeps their text:
// kParseNumbersAsStringsFlag), the named top-level texts replaced.
class ReplacingCopy : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReplacingCopy> {
 public:
  ReplacingCopy(rapidjson::Writer<rapidjson::StringBuffer>* out, const std::map<std::string, std::string>* values)
      : out_(out), values_(values) {}
  bool Null() { return Value(out_->Null()); }
  bool Bool(bool b) { return Value(out_->Bool(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    return Value(out_->RawValue(str, len, rapidjson::kNumberType));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (replacement_ && std::string_view(str, len) != *replacement_) {
      changed_ = true;
      return Value(out_->String(replacement_->data(), static_cast<rapidjson::SizeType>(replacement_->size())));
    }
    return Value(out_->String(str, len));
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    replacement_ = nullptr;
    if (depth_ == 1) {
      const auto it = values_->find(std::string(str, len));
      if (it != values_->end()) replacement_ = &it->second;
    }
    return out_->Key(str, len);
  }
  bool StartObject() { return Enter(out_->StartObject()); }
  bool EndObject(rapidjson::SizeType n) { return Leave(out_->EndObject(n)); }
  bool StartArray() { return Enter(out_->StartArray()); }
  bool EndArray(rapidjson::SizeType n) { return Leave(out_->EndArray(n)); }
  bool changed() const { return changed_; }

 private:
  bool Enter(bool written) {
    replacement_ = nullptr;
    ++depth_;
    return written;
  }
  bool Leave(bool written) {
    --depth_;
    return written;
  }
  bool Value(bool written) {
    replacement_ = nullptr;
    return written;
  }
  rapidjson::Writer<rapidjson::StringBuffer>* out_;
  const std::map<std::string, std::string>* values_;
  const std::string* replacement_ = nullptr;  // the new text of the member whose value comes next
  int depth_ = 0;
  bool changed_ = false;
};

}  // namespace

std::string WithTextMembers(std::string_view json, const std::map<std::string, std::string>& values) {
  const std::string original(json);
  if (json.size() > kMaxJsonTextBytes) return original;
  // A root that is no object has no members to replace.
  size_t first = json.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || json[first] != '{') return original;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  ReplacingCopy copy(&writer, &values);
  // One pass: the copy is used only when the whole text read without a fault.
  if (!qmxjson::ReadEvents<rapidjson::kParseNumbersAsStringsFlag>(json, copy).ok() ||
      !copy.changed())
    return original;
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::vector<UnknownEnumValue> UnknownEnumValues(std::string_view json, const google::protobuf::Message& prototype) {
  std::vector<UnknownEnumValue> out;
  try {
    if (json.size() > kMaxJsonTextBytes) return out;
    rapidjson::Document doc;
    if (!qmxjson::ReadJson(json, &doc) || !doc.IsObject()) return out;
    const google::protobuf::Descriptor* type = prototype.GetDescriptor();
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
      const std::string key = NormaliseName(std::string_view(m->name.GetString(), m->name.GetStringLength()));
      const google::protobuf::FieldDescriptor* field = nullptr;
      for (int i = 0; i < type->field_count() && !field; ++i) {
        const google::protobuf::FieldDescriptor* f = type->field(i);
        if (NormaliseName(f->name()) == key || NormaliseName(f->json_name()) == key) field = f;
      }
      if (!field || field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_ENUM)
        continue;
      const google::protobuf::EnumDescriptor* e = field->enum_type();
      const rapidjson::Value& v = m->value;
      std::string value;
      if (v.IsString()) {
        value.assign(v.GetString(), v.GetStringLength());
        if (e->FindValueByName(value)) continue;
        // A numeric string is read as the number it spells.
        char* end = nullptr;
        const long long n = std::strtoll(value.c_str(), &end, 10);
        if (!value.empty() && *end == '\0' && n >= INT32_MIN && n <= INT32_MAX &&
            e->FindValueByNumber(static_cast<int>(n)))
          continue;
      } else if (v.IsInt()) {
        if (e->FindValueByNumber(v.GetInt())) continue;
        value = std::to_string(v.GetInt());
      } else {
        continue;  // another type: the conversion itself refuses it
      }
      const google::protobuf::EnumValueDescriptor* zero = e->FindValueByNumber(0);
      out.push_back({field->name(), value, zero ? zero->name() : "0"});
    }
  } catch (...) {
    return {};
  }
  return out;
}

namespace {

// The number of single-character insertions, deletions and replacements turning a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string NearestKey(std::string_view key, const std::vector<std::string>& known) {
  const std::string norm = NormaliseName(key);
  const size_t n = norm.size();
  const size_t allowed = n < 4 ? 0 : n < 8 ? 1 : n < 13 ? 2 : 3;
  std::string best;
  size_t bestNorm = allowed + 1, bestRaw = 0;
  for (const std::string& k : known) {
    if (k == key) return k;
    const size_t d = EditDistance(norm, NormaliseName(k));
    if (d > allowed || d > bestNorm) continue;
    const size_t raw = EditDistance(key, k);
    if (d < bestNorm || raw < bestRaw) {
      best = k;
      bestNorm = d;
      bestRaw = raw;
    }
  }
  return best;
}

std::vector<UnknownKey> UnknownKeys(std::string_view json, const google::protobuf::Message& prototype,
                                    const std::vector<std::string>& alsoKnown) {
  std::vector<UnknownKey> out;
  try {
    if (json.size() > kMaxJsonTextBytes) return out;
    rapidjson::Document doc;
    if (!qmxjson::ReadJson(json, &doc) || !doc.IsObject()) return out;
    const google::protobuf::Descriptor* type = prototype.GetDescriptor();
    std::vector<std::string> known;
    for (int i = 0; i < type->field_count(); ++i) {
      known.push_back(type->field(i)->name());
      if (type->field(i)->json_name() != type->field(i)->name()) known.push_back(type->field(i)->json_name());
    }
    known.insert(known.end(), alsoKnown.begin(), alsoKnown.end());
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
      const std::string key(m->name.GetString(), m->name.GetStringLength());
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      out.push_back({key, NearestKey(key, known)});
    }
  } catch (...) {
    return {};
  }
  return out;
}

bool HoldsNumber(std::string_view text, bool wholeOnly) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && text[i] == '-') ++i;
  const std::size_t first = i;
  if (!digits()) return false;
  if (text[first] == '0' && i - first > 1) return false;  // "012": JSON writes no leading zero
  if (!wholeOnly) {
    if (i < n && text[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
      if (!digits()) return false;
    }
  }
  return i == n;
}

bool FiniteNumber(std::string_view text, double* value) { return WholeNumberText(text, value); }

namespace {

using google::protobuf::FieldDescriptor;

// The value a refusal names: numbers and literals as written, a short text quoted, a longer one
// by its length (it may be a secret put under the wrong key).
std::string NamedValue(const rapidjson::Value& v) {
  if (v.IsString()) {
    std::string s(v.GetString(), v.GetStringLength());
    if (s.size() > kMaxQuotedValueBytes) return "一个 " + std::to_string(s.size()) + " 字节的文本";
    for (char& c : s)
      if (static_cast<unsigned char>(c) < 0x20 || c == '"') c = '?';
    return "\"" + s + "\"";
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return buffer.GetString();
}

// "TYPE_INT32" for an int32 field, as the protobuf parser names the types.
std::string TypeText(const FieldDescriptor* field) {
  std::string name = FieldDescriptor::TypeName(field->type());
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "TYPE_" + name;
}

// Whether a number fits the field's type: whole numbers in range for the integer types, a finite
// number for the floating ones.
bool FitsField(const FieldDescriptor* field, double value, bool whole) {
  if (!std::isfinite(value)) return false;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return whole && value >= INT32_MIN && value <= INT32_MAX;
    case FieldDescriptor::CPPTYPE_UINT32:
      return whole && value >= 0 && value <= UINT32_MAX;
    case FieldDescriptor::CPPTYPE_INT64:
      return whole && value >= -9.2e18 && value <= 9.2e18;
    case FieldDescriptor::CPPTYPE_UINT64:
      return whole && value >= 0 && value <= 1.8e19;
    default:
      return true;
  }
}

bool IsNumberField(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
      return true;
    default:
      return false;
  }
}

std::string RangeText(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return "-2147483648 至 2147483647 的整数";
    case FieldDescriptor::CPPTYPE_UINT32: return "0 至 4294967295 的整数";
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64: return "整数";
    default: return "有限的数字";
  }
}

// What is wrong with the value of a scalar field ("" when it follows the rule); a number written as
// a text adds a warning.
std::string ValueProblem(const FieldDescriptor* field, const rapidjson::Value& v, std::vector<std::string>* warnings) {
  // null keeps the field's default, as proto3 reads it; a list or an object the protobuf parser
  // refuses itself, naming the field.
  if (v.IsNull() || v.IsObject() || v.IsArray()) return std::string();
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
    if (v.IsBool()) return std::string();
    return NamedValue(v) + " 不可用: 只能是 true 或 false";
  }
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    if (!v.IsString()) return NamedValue(v) + " 不是文本";
    if (std::string_view(v.GetString(), v.GetStringLength()).find('\0') != std::string_view::npos)
      return "文本中有 NUL 字符 (\\u0000): 会在那里被截断";
    return std::string();
  }
  if (!IsNumberField(field)) return std::string();
  const bool wholeOnly = field->cpp_type() != FieldDescriptor::CPPTYPE_DOUBLE &&
                         field->cpp_type() != FieldDescriptor::CPPTYPE_FLOAT;
  const std::string wanted = " 不可用: 应为" + RangeText(field);
  if (v.IsNumber()) {
    const double d = v.GetDouble();
    const bool whole = v.IsInt64() || v.IsUint64() || std::floor(d) == d;
    return FitsField(field, d, whole) ? std::string() : NamedValue(v) + wanted;
  }
  if (!v.IsString()) return NamedValue(v) + wanted;
  const std::string text(v.GetString(), v.GetStringLength());
  double d = 0;
  if (!HoldsNumber(text, wholeOnly) || !FiniteNumber(text, &d) || !FitsField(field, d, true))
    return NamedValue(v) + wanted;
  if (warnings) warnings->push_back(NumberTextWarning(field->name(), text));
  return std::string();
}

}  // namespace

std::string ValueProblems(std::string_view json, const google::protobuf::Message& prototype,
                          std::vector<std::string>* warnings) {
  try {
    if (json.size() > kMaxJsonTextBytes) return std::string();
    rapidjson::Document doc;
    if (!qmxjson::ReadJson(json, &doc) || !doc.IsObject()) return std::string();
    const google::protobuf::Descriptor* type = prototype.GetDescriptor();
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
      const std::string key(m->name.GetString(), m->name.GetStringLength());
      const FieldDescriptor* field = nullptr;
      for (int i = 0; i < type->field_count() && !field; ++i) {
        const FieldDescriptor* f = type->field(i);
        if (f->name() == key || f->json_name() == key) field = f;
      }
      if (!field || field->is_repeated() || field->type() == FieldDescriptor::TYPE_BYTES ||
          field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM || field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        continue;
      const std::string problem = ValueProblem(field, m->value, warnings);
      if (problem.empty()) continue;
      const std::string text(json);
      std::optional<std::size_t> keyStart;
      CheckText(text, {NormaliseName(key)}, false, &keyStart);
      return "(" + field->name() + "): invalid value for type " + TypeText(field) + " " +
             (keyStart ? PositionText(json, *keyStart) : std::string("(position unknown)")) + ": " + problem;
    }
  } catch (...) {
    return "Internal error while checking the values of the text.";
  }
  return std::string();
}

}  // namespace qmxproto
