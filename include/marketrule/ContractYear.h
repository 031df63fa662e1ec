// The year a futures contract code names at a date: one reading for the market rules (which
// derive a contract's listing and last trading day from it) and the callers that keep what the
// rules state of a contract (dayfacts::LastTradeDays), so that both tell the same contract apart.
//
// A code ends in its year digits and two month digits ("sqcu2405": 24, "zsSR405": 4). One year
// digit names a new contract every ten years: zsSR405 is the 2014 contract at a date of 2014 and
// the 2024 one at a date of 2024. Plain function of its arguments: any thread, nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace futures {

// The year code names at date (YYYYMMDD, 19000101 to 99991231): the year nearest to date's year
// with the code's year digits (a one-digit year within two years around it, a two-digit year
// within fifty). 0 when the code holds no year digits (a product or continuous code: "sqcu",
// "sqcul8"), more than four, or the date is not valid.
inline int32_t ContractYearOf(std::string_view code, int32_t date) {
  if (date < 19000101 || date > 99991231) return 0;
  size_t p = 0;
  while (p < code.size() && !(code[p] >= '0' && code[p] <= '9')) ++p;
  if (p >= code.size() || code.size() - p <= 2) return 0;
  const size_t n = code.size() - p - 2;
  if (n > 4) return 0;
  int32_t digits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(code[p + i] >= '0' && code[p + i] <= '9')) return 0;
    digits = digits * 10 + (code[p + i] - '0');
  }
  const int32_t m = n == 1 ? 10 : 100;
  const int32_t dy = date / 10000;
  int32_t y = digits + (dy / m) * m;
  const int32_t reach = n == 1 ? 2 : 50;
  if (y < dy - reach)
    y += m;
  else if (y > dy + reach)
    y -= m;
  return y;
}

// Orders the keys (code, contract year) of what is kept per contract, so that a probe of
// (string_view, year) finds a (string, year) key without a copy.
struct CodeYearLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, int32_t>(a.first, a.second) <
           std::pair<std::string_view, int32_t>(b.first, b.second);
  }
};

}  // namespace futures
