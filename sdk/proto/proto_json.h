// proto_json.h: turning the two JSON texts of a run into messages of "strategy.proto", and
// reading the run keys that the backtest text carries beside the schema's fields.
//
// The strategy text becomes a vrk::stragegy::StrategyInfo and the backtest text a
// vrk::stragegy::BacktestParams, both through JsonToMessage. The texts follow the proto3 JSON
// mapping: a key is a field's JSON name (initialCash) or its field name (initial_cash); an
// enumeration takes its value's exact name or its number; numbers may be written as numeric
// strings; the bytes field takes base64 text. Keys that name no field are skipped, and so is an
// enumeration name the enumeration does not define (the field keeps 0): that is how the run keys
// ("env", "run_method", ...) pass the conversion. Enumeration names are case-sensitive.
//
// The values of the top-level fields follow one rule per type (ValueProblems): a number field
// (int32, uint32, double) takes a JSON number, or a text holding one (taken, with a warning naming
// the field); a true/false field takes true and false only; a text field takes a text without a
// NUL character (C calls would cut it there: a path would name another file). Anything else is
// refused naming the field and the value.
//
// Error texts never quote a text field: a run text may carry secrets (export_password), so an
// error names what went wrong and where (line, column, byte offset, field). The value a number or
// true/false field was refused for is named: JSON numbers and literals as written, a text when
// it is short (kMaxQuotedValueBytes; a longer one, maybe a password in the wrong key, by its length).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace qmxproto {

// Longest JSON text accepted, in bytes. Run texts are a few kilobytes.
inline constexpr std::size_t kMaxJsonTextBytes = 4u << 20;
// Deepest nesting of objects and arrays accepted in a JSON text.
inline constexpr int kMaxJsonDepth = 100;

// Longest text value a refusal quotes.
inline constexpr std::size_t kMaxQuotedValueBytes = 8;

// Result of a conversion: ok, or the parser's error with its position.
struct JsonStatus {
  bool ok = true;
  std::string error;  // empty when ok; never contains a text field's value
  // Values taken that the text should write otherwise (a number in quotes), each naming the
  // field: "initial_cash: ...". Only when ok.
  std::vector<std::string> warnings;

  explicit operator bool() const { return ok; }
};

// Converts the UTF-8 JSON text `json` into `*out`. On success `*out` holds exactly what the
// text gives (fields not in the text are at their defaults). On failure `*out` is left as it was
// and the status carries an error such as
//   "Missing a colon after a name of object member. at line 3, column 14 (byte 41)".
// Fails on: a null `out`, a text longer than kMaxJsonTextBytes, a NUL byte, text that is not
// JSON or not UTF-8, nesting deeper than kMaxJsonDepth, a root that is not an object, and a value
// of the wrong kind or range for its field (ValueProblems first, then the protobuf parser's own
// checks). Does not throw.
JsonStatus JsonToMessage(std::string_view json, google::protobuf::Message* out);

// The run keys of the backtest text, read beside the schema conversion. Each key is read from the
// top-level object only; a key that is absent keeps the default. A key whose value has another
// JSON type than the one named keeps the default too, and the first such key is named in
// `problem` (the engine refuses the run). A text that is not a JSON object gives all defaults.
struct RunKeys {
  std::string env = "local";         // "env" (string): where the market rules come from
  std::string run_method = "python"; // "run_method" (string): names the engine queue
  std::string frequency;             // "frequency" (string): bar period word, "day" or "min"
  bool has_write_type = false;       // "write_type" (string) present?
  std::string write_type;            // its value ("1" resumes a stored backtest); the numbers 0 and 1
                                     // read as "0" and "1"
  bool has_speed_mode = false;       // "speed_mode" present (a number, true or false)?
  bool speed_mode = false;           // a non-zero JSON number turns it on; true/false count as 0
  std::string market_ids = "sh,sz";  // "market_ids" (string)
  std::string problem;               // empty, or which key has a value of the wrong JSON type
  std::vector<std::string> warnings; // values taken that the text should write otherwise
};

// The rule of values, checked on the top-level members of `json` that name a scalar field of
// `prototype`'s type (enumerations aside: UnknownEnumValues; the bytes field aside): "" when every
// value follows it, else the first refusal, "(field): invalid value for type TYPE_X at line L,
// column C (byte O): " and what is wrong with the value. `warnings` (may be null) receives one line
// per number written as a text. A text that is not a JSON object passes (the conversion refuses
// it). Does not throw.
std::string ValueProblems(std::string_view json, const google::protobuf::Message& prototype,
                          std::vector<std::string>* warnings);

// Whether `text` holds a number as a JSON number writes it (no blanks, no "+", no "NaN", no
// leading zero: "012" and "-012" hold none); with wholeOnly, an integer without fraction or
// exponent. Whether the number is finite is the caller's check ("1e309").
bool HoldsNumber(std::string_view text, bool wholeOnly);
// The number of a text that holds one (HoldsNumber) when it is finite in a double: false for one
// past double's range either way ("1e309", "-1e-400"). *value is set only on true.
bool FiniteNumber(std::string_view text, double* value);

// Reads the run keys from the backtest text. Never fails; does not throw. The text keys follow the
// rule of text fields (a NUL in one is a problem, naming the key); "speed_mode" that of numbers (a
// text holding a finite number is read as that number, with a warning in `warnings`).
RunKeys ReadRunKeys(std::string_view backtestJson);

// The keys ReadRunKeys reads: "env", "run_method", "frequency", "write_type", "speed_mode",
// "market_ids".
const std::vector<std::string>& RunKeyNames();

// `json` with the values of its top-level text members named in `values` replaced by the texts
// given there (a member of another JSON type, or an absent one, is left alone: nothing is added).
// Every other value keeps what it holds: numbers as written, digit for digit (never through a
// double: the trade module reads the initial cash from them exactly); the spelling of a text may
// change. `json` itself, byte for byte, when nothing changes or it is no JSON object within the
// reader's limits. Does not throw (beyond std::bad_alloc).
std::string WithTextMembers(std::string_view json, const std::map<std::string, std::string>& values);

// A top-level member of a text that names an enumeration field of the message but holds a value
// the enumeration does not define: a name the conversion skips (the field keeps 0) or a number
// it keeps as it is.
struct UnknownEnumValue {
  std::string field;     // the field's name ("slippage_type")
  std::string value;     // the value as written (a name, or a number's decimal text)
  std::string fallback;  // the name of the enumeration's value 0
};

// The members of `json` (top level only) whose enumeration value `prototype`'s type does not
// define, in text order. A text that is not a JSON object gives none. Does not throw.
std::vector<UnknownEnumValue> UnknownEnumValues(std::string_view json, const google::protobuf::Message& prototype);

// A top-level key of a text that the conversion skips: it names no field of the message in
// either spelling the conversion accepts ("initial_cash", "initialCash") and is none of the
// caller's own keys.
struct UnknownKey {
  std::string key;      // as written
  std::string nearest;  // the known key it is close to (NearestKey), or "" when none is
};

// The keys of `json` (top level only) that are neither a field of `prototype`'s type (its name or
// its JSON name) nor one of `alsoKnown`, in text order; each with the known key (field names,
// JSON names and `alsoKnown`) nearest to it. A text that is not a JSON object gives none. Does
// not throw.
std::vector<UnknownKey> UnknownKeys(std::string_view json, const google::protobuf::Message& prototype,
                                    const std::vector<std::string>& alsoKnown);

// The entry of `known` that `key` most likely misspells, or "" when none is close: compared with
// case and "_" ignored, at most one edit for keys of 4-7 characters, two for 8-12, three for
// longer ones (shorter keys must match exactly so compared). Of equally close entries the one
// nearer to the key as written wins, then the earlier one. A key that is itself in `known`
// answers itself.
std::string NearestKey(std::string_view key, const std::vector<std::string>& known);

}  // namespace qmxproto
