// The time text of an order record (`orderTime` of "TradeOrderB" and "TradeOrderBat" items) and
// the instant it stands for. The one rule that decides it: the engine's trade bridge judges each
// order of a backtest by it, and the trade-matching stand-in places the orders by it, so that a
// text the one refuses the other refuses too, and a text both take is the same instant for both.
//
// Header-only; works only on its arguments, may run on any thread at once, does not throw and does
// not depend on the locale.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

// Why a text is not an order's time.
enum class OrderTimeFault {
  kNone,       // a time: plain decimal digits of milliseconds since 1970, above 0
  kNoTime,     // "" or a figure of 0: the order carries no time
  kNotDigits,  // anything but plain digits: a sign ("+1704160800000"), a blank before, inside or
               // after the digits, a point, an exponent, letters
  kTooLarge,   // a moment past 9999-12-31 23:59:59.999 China time (kLastOrderTimeMs), however
               // many digits ("94876983424800000" is in the year 3,008,501)
};

// The last moment an order's time may name: 9999-12-31 23:59:59.999 China time, in milliseconds.
// Every date of the system has four digits of year; a later time would pass through the date
// arithmetic as a wrapped or cut year.
inline constexpr int64_t kLastOrderTimeMs = 253402271999999;

// Reads an order's time text into *ms (milliseconds since 1970) when it is one (kNone); *ms is
// left as it was otherwise. The unit is always the millisecond: a figure of seconds
// ("1704160800") is read as the milliseconds it writes (a moment of January 1970), never scaled.
inline OrderTimeFault ReadOrderTimeText(std::string_view text, int64_t* ms) {
  if (text.empty()) return OrderTimeFault::kNoTime;
  for (const char c : text)
    if (c < '0' || c > '9') return OrderTimeFault::kNotDigits;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return OrderTimeFault::kTooLarge;
  if (ec != std::errc() || end != text.data() + text.size()) return OrderTimeFault::kNotDigits;
  if (value == 0) return OrderTimeFault::kNoTime;
  if (value > kLastOrderTimeMs) return OrderTimeFault::kTooLarge;
  *ms = value;
  return OrderTimeFault::kNone;
}
