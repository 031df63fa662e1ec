// The one reader of JSON texts: every JSON text the engine, the bindings, the stand-ins and the
// samples read (run texts, "dc_sdk.json", module parameters, the trade module's options, the data
// configuration) goes through ReadJson, so that no text can end the process by nesting deeply.
//
// The text is first read without recursion (RapidJSON's iterative reader over a stream that never
// looks past the text) with a bound on the nesting of objects and arrays; only a text that passes
// is built into a document. Strict JSON: no comments, no trailing commas, nothing after the value.
// MemberText reads one top-level member's number as its text, for a figure a double cannot hold
// exactly (the run's initial cash). Header-only, so every library and program can use it without
// linking anything.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qmxjson {

// Deepest nesting of objects and arrays accepted in a JSON text.
inline constexpr int kMaxJsonDepth = 100;

// A read-only stream over [begin, end): past the end it reads '\0' and stays, so the reader never
// looks beyond the text, not even inside a UTF-8 sequence cut off by the end. Copied by the reader
// like its string stream (see the traits below), so a handler sees the current position.
struct BoundedStream {
  typedef char Ch;
  BoundedStream(const char* begin, std::size_t size) : src_(begin), begin_(begin), end_(begin + size) {}
  Ch Peek() const { return src_ < end_ ? *src_ : '\0'; }
  Ch Take() { return src_ < end_ ? *src_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - begin_); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
  const Ch* src_;
  const Ch* begin_;
  const Ch* end_;
};

}  // namespace qmxjson

namespace rapidjson {
template <>
struct StreamTraits<qmxjson::BoundedStream> {
  enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace qmxjson {

namespace detail {

struct DepthHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthHandler> {
  explicit DepthHandler(int limit) : limit(limit) {}
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Open() {
    if (depth >= limit) {
      tooDeep = true;
      return false;
    }
    ++depth;
    return true;
  }
  bool Close() {
    --depth;
    return true;
  }
  int limit;
  int depth = 0;
  bool tooDeep = false;
};

}  // namespace detail

// The message of a text nested deeper than `limit` levels.
inline std::string TooDeepText(int limit) {
  return "Objects and arrays nested deeper than " + std::to_string(limit) + " levels.";
}

// Checks that `text` is one strict JSON value nested at most `maxDepth` levels, without recursion.
// true when it is; otherwise false, *reason (when given) the cause and its byte offset, *tooDeep
// (when given) whether the nesting was the cause, *errorOffset (when given) the byte where reading
// stopped. Does not throw (beyond std::bad_alloc).
inline bool CheckJson(std::string_view text, std::string* reason = nullptr, int maxDepth = kMaxJsonDepth,
                      bool* tooDeep = nullptr, std::size_t* errorOffset = nullptr) {
  BoundedStream stream(text.data(), text.size());
  detail::DepthHandler handler(maxDepth);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(stream, handler);
  if (tooDeep) *tooDeep = handler.tooDeep;
  if (errorOffset) *errorOffset = result.Offset();
  if (!result.IsError()) return true;
  if (reason) {
    *reason = handler.tooDeep ? TooDeepText(maxDepth) : std::string(rapidjson::GetParseError_En(result.Code()));
    *reason += " (byte " + std::to_string(result.Offset()) + ")";
  }
  return false;
}

// Reads `text` into *doc (replaced). false with *reason as CheckJson gives it when the text is not
// one strict JSON value of at most `maxDepth` levels; *doc is then empty (null). Does not throw
// (beyond std::bad_alloc).
inline bool ReadJson(std::string_view text, rapidjson::Document* doc, std::string* reason = nullptr,
                     int maxDepth = kMaxJsonDepth, bool* tooDeep = nullptr) {
  doc->SetNull();
  if (!CheckJson(text, reason, maxDepth, tooDeep)) return false;
  doc->Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc->HasParseError()) {
    if (reason)
      *reason = std::string(rapidjson::GetParseError_En(doc->GetParseError())) + " (byte " +
                std::to_string(doc->GetErrorOffset()) + ")";
    doc->SetNull();
    return false;
  }
  return true;
}

// What the last top-level member of a JSON object named one of some keys holds (MemberText).
struct MemberScalar {
  enum Kind { kAbsent, kNumber, kText, kOther } kind = kAbsent;
  std::string text;  // a number as written, or a text's content
};

namespace detail {

// Keeps what the value of each top-level member named one of `keys` is, a number as written (the
// reader hands it over so: kParseNumbersAsStringsFlag) or a text: the last one stands.
struct MemberTextHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberTextHandler> {
  explicit MemberTextHandler(std::initializer_list<std::string_view> keys) : keys(keys) {}
  bool Default() { return Keep(MemberScalar::kOther, nullptr, 0); }  // null, true, false
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (depth == 1)
      for (std::string_view k : keys) wanted = wanted || k == std::string_view(str, len);
    return true;
  }
  bool String(const char* str, rapidjson::SizeType len, bool) { return Keep(MemberScalar::kText, str, len); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) { return Keep(MemberScalar::kNumber, str, len); }

  bool Open() {
    Keep(MemberScalar::kOther, nullptr, 0);
    ++depth;
    return true;
  }
  bool Close() {
    --depth;
    return true;
  }
  bool Keep(MemberScalar::Kind kind, const char* str, rapidjson::SizeType len) {
    if (wanted) {
      found.kind = kind;
      found.text.assign(str ? str : "", len);
      wanted = false;
    }
    return true;
  }

  std::initializer_list<std::string_view> keys;
  int depth = 0;
  bool wanted = false;  // the next value is the member's
  MemberScalar found;
};

}  // namespace detail

// The value of the last top-level member of the JSON object `text` whose key is one of `keys` (as
// the message conversion takes a field given twice, under either name), as written: a number's
// own text ("123456789012345.67", never read into a double) or a text's content; kOther for
// anything else (an object, null, true), kAbsent when there is no such member or `text` is not
// one JSON value of at most `maxDepth` levels. Does not throw (beyond std::bad_alloc).
inline MemberScalar MemberText(std::string_view text, std::initializer_list<std::string_view> keys,
                               int maxDepth = kMaxJsonDepth) {
  if (!CheckJson(text, nullptr, maxDepth)) return MemberScalar{};
  BoundedStream stream(text.data(), text.size());
  detail::MemberTextHandler handler(keys);
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
               rapidjson::kParseNumbersAsStringsFlag>(stream, handler);
  return handler.found;
}

}  // namespace qmxjson
