// A decimal reader with the contract of std::stoll(text, nullptr, 10) and fixed error texts:
// leading white space (blank, \t, \n, \v, \f, \r) and one sign are accepted; reading stops at
// the first byte that is not a digit and the rest is ignored ("1.5d" reads 1). Throws
// std::invalid_argument "invalid stoll argument" when no digit follows, and std::out_of_range
// "stoll argument out of range" when the value lies outside int64. Thread-safe and
// locale-independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

// Reads the number at the start of `text`; *used (when given) gets the count of bytes read,
// white space and sign included.
inline int64_t StollText(std::string_view text, size_t* used = nullptr) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t firstDigit = i;
  // Accumulate the magnitude as unsigned; the negative limit is one more than the positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (limit - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  if (i == firstDigit) throw std::invalid_argument("invalid stoll argument");
  if (overflow) throw std::out_of_range("stoll argument out of range");
  if (used) *used = i;
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}
