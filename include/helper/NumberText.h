// The numbers of the trade records' text fields (cost rates, amounts): a text is read as one
// number as a whole, or it is no number. The one copy of this rule for the engine's check of the
// cost parameters and the trade-matching stand-in that reads them.
//
// Header-only; works only on its arguments, may run on any thread at once, never throws and does
// not depend on the locale.
#pragma once

#include <charconv>
#include <cmath>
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
