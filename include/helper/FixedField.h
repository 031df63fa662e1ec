// Fixed-width text fields of the exchanged records (the char[N] members of
// strategy/TradeRecords.h and strategy/DataCenterRecords.h): writing a text into one and reading
// it back. The one copy of these helpers for the engine, the stand-ins, the hosts, the sample
// strategy, the tests and the benchmarks.
//
// Header-only; the functions work only on their arguments, may run on any thread at once and
// never throw (FieldText only on memory exhaustion). A text too long for its field is cut at a
// byte, not at a character boundary.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// Copies text into a char[N] field: its first min(size, N - 1) bytes, then one zero byte. The
// bytes after that zero byte keep what they held (a reader stops at the zero byte); a zero byte
// inside the text is copied like any other.
template <size_t N>
inline void Put(char (&field)[N], std::string_view text) {
  static_assert(N > 0, "a field holds at least its zero byte");
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Writes text into a char[N] field so that every byte of the field is set: the text up to its
// first zero byte, cut to N - 1 bytes, then zero bytes to the field's end. For a record built
// field by field and then sent or compared byte for byte.
template <size_t N>
inline void PutZeroed(char (&field)[N], std::string_view text) {
  static_assert(N > 0, "a field holds at least its zero byte");
  size_t n = text.find('\0');
  if (n == std::string_view::npos) n = text.size();
  if (n > N - 1) n = N - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// The text of a field: its bytes up to the first zero byte, or all N when it has none.
template <size_t N>
inline std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}
