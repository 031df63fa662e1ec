// The numbers of the trade records' text fields (cost rates, amounts): a text is read as one
// number as a whole, or it is no number. The one copy of this rule for the engine's check of the
// cost parameters and the trade-matching stand-in that reads them; and the exact reading of such a
// number in whole units (money in fen), for the run's initial cash and the account snapshots.
//
// Header-only; works only on its arguments, may run on any thread at once, does not throw (beyond
// std::bad_alloc) and does not depend on the locale.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

// Whether `text`, all of it, is one finite decimal number: an optional sign, digits with at most
// one decimal point ("0.0003", "5", ".5"), then optionally an exponent ("3e-4", "1E+2"). Refused:
// the empty text, blanks, a decimal comma ("0,0003"), anything after the number ("0.0003abc"),
// hexadecimal, "inf" and "nan", and a number beyond double's range (past about 1.8e308, or so
// small that it would read as 0: "1e-400"). *value (when given) gets the number, rounded to the
// nearest double; it is left as it was when the text is refused.
inline bool WholeNumberText(std::string_view text, double* value = nullptr) {
  const size_t n = text.size();
  size_t i = 0;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t start = i;
  size_t digits = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  if (i < n && text[i] == '.')
    for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exponent = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == exponent) return false;
  }
  if (i != n) return false;
  // from_chars takes no "+" but the rest of this form as it stands.
  const char* first = text.data() + (text[0] == '+' ? start : 0);
  double v = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + n, v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + n || !std::isfinite(v)) return false;
  if (value) *value = v;
  return true;
}

// A number text taken exactly in whole units of 10^-places (places in [0, 18]): from its digits as
// written, never through a double ("123456789012345.67" with places 2 is 12345678901234567).
namespace numtext {

// The magnitude of a text that WholeNumberText takes in units of 10^-places, as decimal digits
// without leading zeros ("" for 0): `digits` rounded to the unit halves away from zero,
// `truncated` cut to it, `inexact` whether the cut dropped anything.
struct RoundedDigits {
  bool negative = false;
  std::string digits, truncated;
  bool inexact = false;
};
inline RoundedDigits RoundToUnits(std::string_view text, int places) {
  RoundedDigits out;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  std::string mantissa;
  long fraction = 0;
  bool point = false;
  for (; i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      point = true;
      continue;
    }
    if (!(mantissa.empty() && text[i] == '0')) mantissa.push_back(text[i]);
    if (point) ++fraction;
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Bounded: the text is within double's range, so a larger exponent only meets leading or
    // trailing zeros.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), 100000L);
    if (minus) exponent = -exponent;
  }
  // mantissa x 10^shift units.
  const long shift = exponent - fraction + places;
  if (mantissa.empty()) return out;
  if (shift >= 0) {
    out.truncated = mantissa + std::string(static_cast<size_t>(shift), '0');
    out.digits = out.truncated;
    return out;
  }
  const long whole = static_cast<long>(mantissa.size()) + shift;  // digits above the unit
  out.truncated = whole > 0 ? mantissa.substr(0, static_cast<size_t>(whole)) : std::string();
  const size_t first = whole > 0 ? static_cast<size_t>(whole) : 0;
  out.inexact = mantissa.find_first_not_of('0', first) != std::string::npos;
  out.digits = out.truncated;
  if (whole >= 0 && mantissa[first] >= '5') {  // half a unit or more: away from zero
    size_t k = out.digits.size();
    while (k > 0 && out.digits[k - 1] == '9') out.digits[--k] = '0';
    if (k == 0)
      out.digits.insert(out.digits.begin(), '1');
    else
      ++out.digits[k - 1];
  }
  return out;
}

// The digits (no leading zeros, "" for 0) against limit (>= 0): -1 below, 0 equal, 1 above.
inline int CompareDigits(const std::string& digits, int64_t limit) {
  const std::string bound = limit > 0 ? std::to_string(limit) : std::string();
  if (digits.size() != bound.size()) return digits.size() < bound.size() ? -1 : 1;
  return digits.compare(bound) < 0 ? -1 : digits.compare(bound) > 0 ? 1 : 0;
}

}  // namespace numtext

enum class NumberUnits {
  kUnits,      // *units holds the number in units
  kNoNumber,   // the text is no number (WholeNumberText refuses it)
  kPastLimit,  // the number's magnitude, exactly as written, is more than `limit` units
};

// The number a text writes (WholeNumberText's form) in whole units of 10^-places (places in [0,
// 18]), exactly: rounded to the unit, halves away from zero, from its digits as written
// ("1e15" with places 2 is 100000000000000000; "0.005" is 1, "-0.005" -1). A magnitude past
// `limit` units (limit >= 0; compared before rounding, so "1000000000000000.001" passes 10^17 fen)
// answers kPastLimit, a text that is no number kNoNumber; *units is set only on kUnits.
inline NumberUnits UnitsOfNumberText(std::string_view text, int places, int64_t limit, int64_t* units) {
  if (!WholeNumberText(text)) return NumberUnits::kNoNumber;
  const numtext::RoundedDigits r = numtext::RoundToUnits(text, places);
  const int against = numtext::CompareDigits(r.truncated, limit);
  if (against > 0 || (against == 0 && r.inexact)) return NumberUnits::kPastLimit;
  int64_t v = 0;
  if (!r.digits.empty()) std::from_chars(r.digits.data(), r.digits.data() + r.digits.size(), v);
  *units = r.negative ? -v : v;
  return NumberUnits::kUnits;
}

// The number of a text (WholeNumberText's form) with exactly `places` decimals as "%f" writes
// them ("1000000" with 6: "1000000.000000"), from its digits as written, rounded halves away from
// zero; "" for a text that is no number.
inline std::string FixedNumberText(std::string_view text, int places) {
  if (!WholeNumberText(text)) return std::string();
  numtext::RoundedDigits r = numtext::RoundToUnits(text, places);
  std::string digits = r.digits;
  if (digits.size() <= static_cast<size_t>(places))
    digits.insert(0, static_cast<size_t>(places) + 1 - digits.size(), '0');
  if (places > 0) digits.insert(digits.size() - static_cast<size_t>(places), 1, '.');
  return (r.negative && !r.digits.empty() ? "-" : "") + digits;
}
