// The one reader of JSON texts: every JSON text the engine, the host, the bindings, the stand-ins
// and the samples read ("qmxhost.json", run texts, "dc_sdk.json", module parameters, the trade
// module's options, the data configuration, RPC bodies) goes through ReadEvents, so that no text
// can end the process by nesting deeply or slip an invalid byte past the reader.
//
// One pass of RapidJSON's iterative reader (no recursion an input can deepen) over a stream that
// never looks past the text, with the encoding checked (strict UTF-8) and a bound on the nesting of
// objects and arrays applied as the events arrive: a text is refused at the first fault, whether an
// invalid byte, a syntax error or one level too many, and a document is built (ReadJson) in the
// same pass, never from a text the checks have not seen. Strict JSON: no comments, no trailing
// commas, nothing after the value (a NUL byte included: the reader takes one for the end of its
// input, so a text with a NUL before its end is refused at that byte), no byte-order mark, and no
// escape of half a surrogate pair (RapidJSON refuses a lone "\ud800" itself, not a lone "\udc00",
// which would put an invalid UTF-8 sequence into the value). A number no double holds is refused
// as too big, wherever its exponent puts it ("1e309", "2e308", "1.8e308" alike): the library
// refuses only exponents past 308 and reads a larger significand as infinity; one it reads as
// infinity that rounds to the largest double ("1.7976931348623158e308") is read as that double.
// MemberText reads one top-level member's number as its text, for a figure a double cannot hold
// exactly (the run's initial cash): its caller bounds it.
// Header-only, so every library and program can use it without linking anything.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qmxjson {

// Deepest nesting of objects and arrays accepted in a JSON text.
inline constexpr int kMaxJsonDepth = 100;

// The flags of every read: strict UTF-8, no recursion.
inline constexpr unsigned kReadFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// A read-only stream over [begin, end): past the end it reads '\0' and stays, so the reader never
// looks beyond the text, not even inside a UTF-8 sequence cut off by the end. The reader copies it
// while it reads a string (see the traits below), so a handler given a key or a string sees the
// position where that string starts.
struct BoundedStream {
  typedef char Ch;
  BoundedStream(const char* begin, std::size_t size)
      : src_(begin), begin_(begin), end_(begin + size) {}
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

// Why a read stopped: nothing (ok()), the nesting bound (tooDeep), a NUL byte before the end of
// the text (nulByte, with the code kParseErrorDocumentRootNotSingular), or the reader's error
// `code` (kParseErrorNumberTooBig for any number no double holds); `offset` is the byte where
// reading stopped.
struct JsonError {
  bool tooDeep = false;
  bool nulByte = false;
  rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
  std::size_t offset = 0;
  bool ok() const { return code == rapidjson::kParseErrorNone; }
};

// The message of a text nested deeper than `limit` levels.
inline std::string TooDeepText(int limit) {
  return "Objects and arrays nested deeper than " + std::to_string(limit) + " levels.";
}

// What went wrong in a failed read with the bound `maxDepth`, without the offset.
inline std::string WhatText(const JsonError& error, int maxDepth = kMaxJsonDepth) {
  if (error.tooDeep) return TooDeepText(maxDepth);
  if (error.nulByte) return "A NUL byte before the end of the text.";
  return rapidjson::GetParseError_En(error.code);
}

// "<what went wrong> (byte N)" for a failed read with the bound `maxDepth`.
inline std::string ReasonText(const JsonError& error, int maxDepth = kMaxJsonDepth) {
  return WhatText(error, maxDepth) + " (byte " + std::to_string(error.offset) + ")";
}

namespace detail {

// The double the number written at `begin` rounds to (the reader's copy of the stream has not
// moved on when it hands a number over, so the stream's position is where the number starts);
// false when none does (the number overflows every double).
inline bool FiniteNumberAt(const char* begin, const char* end, double* value) {
  auto inNumber = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  const char* p = begin;
  while (p < end && inNumber(*p)) ++p;
  double d = 0;
  const std::from_chars_result r = std::from_chars(begin, p, d);
  if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return false;
  *value = d;
  return true;
}

// Hands every event on to `out`, refusing the object or array that would open level maxDepth + 1
// (the read then ends with kParseErrorTermination and tooDeep set) and a number no double holds
// (numberTooBig set).
template <typename Out>
struct DepthBound {
  typedef char Ch;
  DepthBound(Out& out, int limit, const BoundedStream& stream) : out(out), limit(limit), stream(stream) {}
  bool Null() { return out.Null(); }
  bool Bool(bool b) { return out.Bool(b); }
  bool Int(int i) { return out.Int(i); }
  bool Uint(unsigned i) { return out.Uint(i); }
  bool Int64(std::int64_t i) { return out.Int64(i); }
  bool Uint64(std::uint64_t i) { return out.Uint64(i); }
  bool Double(double d) {
    // The library's reading of a significand past the largest double is infinite, where its own
    // check of the exponent refuses the number: refused alike, unless the number as written
    // rounds to a double.
    if (!std::isfinite(d) && !FiniteNumberAt(stream.src_, stream.end_, &d)) {
      numberTooBig = true;
      return false;
    }
    return out.Double(d);
  }
  bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) {
    return out.RawNumber(s, n, copy);
  }
  bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return out.String(s, n, copy); }
  bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return out.Key(s, n, copy); }
  bool StartObject() { return Open() && out.StartObject(); }
  bool StartArray() { return Open() && out.StartArray(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth;
    return out.EndObject(n);
  }
  bool EndArray(rapidjson::SizeType n) {
    --depth;
    return out.EndArray(n);
  }
  bool Open() {
    if (depth >= limit) {
      tooDeep = true;
      return false;
    }
    ++depth;
    return true;
  }
  Out& out;
  int limit;
  const BoundedStream& stream;
  int depth = 0;
  bool tooDeep = false;
  bool numberTooBig = false;
};

// The offset of the first escape "\uDC00" to "\uDFFF" in [begin, end) that does not follow an
// escape "\uD800" to "\uDBFF" at once (the second half of a surrogate pair without its first), or
// `end` when there is none. Every backslash is taken to start an escape, as inside a JSON string;
// one outside a string is a fault the reader finds there, at or before this offset. The hex digits
// are not checked here: the reader refuses bad ones at the same escape.
inline const char* LoneLowSurrogate(const char* begin, const char* end) {
  auto hex4 = [](const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return 0u;
    }
    return v;
  };
  const char* highEnd = nullptr;  // where the last escape of a first half ended
  for (const char* p = begin; end - p >= 2;) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!p || end - p < 2) break;
    if (p[1] != 'u' || end - p < 6) {
      p += 2;
      continue;
    }
    const unsigned unit = hex4(p + 2);
    if (unit >= 0xDC00 && unit <= 0xDFFF && p != highEnd) return p;
    highEnd = unit >= 0xD800 && unit <= 0xDBFF ? p + 6 : nullptr;
    p += 6;
  }
  return end;
}

}  // namespace detail

// Reads the JSON text of `stream` in one pass, handing its events to `handler` (a RapidJSON reader
// handler), with the encoding checked and objects and arrays nested at most `maxDepth` levels;
// `extraFlags` adds reader flags (kParseNumbersAsStringsFlag). Stops at the first fault, the
// handler's events up to it delivered. No recursion, whatever the text. Does not throw (beyond
// std::bad_alloc and what the handler throws).
template <unsigned extraFlags = 0, typename Handler>
JsonError ReadEvents(BoundedStream& stream, Handler& handler, int maxDepth = kMaxJsonDepth) {
  // The reader stops at a lone second half as at the end of the text: inside a string that is the
  // error "missing quotation mark" at that byte, which stands for the escape's own error here.
  const char* const end = stream.end_;
  const char* const lone = detail::LoneLowSurrogate(stream.src_, end);
  stream.end_ = lone;
  detail::DepthBound<Handler> bound(handler, maxDepth, stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReadFlags | extraFlags>(stream, bound);
  stream.end_ = end;
  JsonError error;
  if (result.IsError()) {
    error.tooDeep = bound.tooDeep;
    error.code = result.Code();
    error.offset = result.Offset();
    if (bound.numberTooBig) error.code = rapidjson::kParseErrorNumberTooBig;  // at the number's start
    if (lone != end && error.code == rapidjson::kParseErrorStringMissQuotationMark &&
        error.offset == static_cast<std::size_t>(lone - stream.begin_))
      error.code = rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
  } else if (stream.src_ != end) {
    // The value ended, and what follows it is a NUL byte (the reader's end of input) or, when the
    // text was cut at a lone second half, a backslash outside any string.
    error.nulByte = *stream.src_ == '\0';
    error.code = rapidjson::kParseErrorDocumentRootNotSingular;
    error.offset = stream.Tell();
  }
  return error;
}

template <unsigned extraFlags = 0, typename Handler>
JsonError ReadEvents(std::string_view text, Handler& handler, int maxDepth = kMaxJsonDepth) {
  BoundedStream stream(text.data(), text.size());
  return ReadEvents<extraFlags>(stream, handler, maxDepth);
}

// Checks that `text` is one strict JSON value nested at most `maxDepth` levels, without recursion.
// true when it is; otherwise false, *reason (when given) the cause and its byte offset, *tooDeep
// (when given) whether the nesting was the cause, *errorOffset (when given) the byte where reading
// stopped. Does not throw (beyond std::bad_alloc).
inline bool CheckJson(std::string_view text, std::string* reason = nullptr,
                      int maxDepth = kMaxJsonDepth, bool* tooDeep = nullptr,
                      std::size_t* errorOffset = nullptr) {
  rapidjson::BaseReaderHandler<> ignore;
  const JsonError error = ReadEvents(text, ignore, maxDepth);
  if (tooDeep) *tooDeep = error.tooDeep;
  if (errorOffset) *errorOffset = error.offset;
  if (error.ok()) return true;
  if (reason) *reason = ReasonText(error, maxDepth);
  return false;
}

// Reads `text` into *doc (replaced) in one pass. Returns what stopped the read: ok() when `text` is
// one strict JSON value of at most `maxDepth` levels; otherwise *doc is empty (null). Does not
// throw (beyond std::bad_alloc).
inline JsonError ParseJson(std::string_view text, rapidjson::Document* doc,
                           int maxDepth = kMaxJsonDepth) {
  doc->SetNull();
  JsonError error;
  auto fill = [&](rapidjson::Document& d) {
    error = ReadEvents(text, d, maxDepth);
    return error.ok();
  };
  doc->Populate(fill);
  if (!error.ok()) doc->SetNull();
  return error;
}

// Reads `text` into *doc (replaced). false with *reason as CheckJson gives it when the text is not
// one strict JSON value of at most `maxDepth` levels; *doc is then empty (null). Does not throw
// (beyond std::bad_alloc).
inline bool ReadJson(std::string_view text, rapidjson::Document* doc, std::string* reason = nullptr,
                     int maxDepth = kMaxJsonDepth, bool* tooDeep = nullptr) {
  const JsonError error = ParseJson(text, doc, maxDepth);
  if (tooDeep) *tooDeep = error.tooDeep;
  if (error.ok()) return true;
  if (reason) *reason = ReasonText(error, maxDepth);
  return false;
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
  bool String(const char* str, rapidjson::SizeType len, bool) {
    return Keep(MemberScalar::kText, str, len);
  }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    return Keep(MemberScalar::kNumber, str, len);
  }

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
  detail::MemberTextHandler handler(keys);
  if (!ReadEvents<rapidjson::kParseNumbersAsStringsFlag>(text, handler, maxDepth).ok())
    return MemberScalar{};
  return handler.found;
}

}  // namespace qmxjson
