/*
 * Splits a bar-frequency text into a unit code and a count. The whole words are matched first;
 * otherwise the number is parsed before the unit letter is looked at, so a text wrong in both
 * reports its number.
 */
#include "BarFrequency.h"

#include <pybind11/pybind11.h>

#include <limits>
#include <stdexcept>

#include "TextConv.h"
#include "helper/StollText.h"

namespace tl {

namespace {

constexpr int64_t kMaxMinutesPerBar = 240;

[[noreturn]] void ThrowCountOutOfRange() { throw std::out_of_range("stoll argument out of range"); }

uint32_t CheckedCount(int64_t value, int64_t factor) {
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
  // For hours the limit is 4294967295 / 60 = 71582788, which gives 4294967280 minutes and still
  // fits.
  if (value < 0 || value > kMax / factor) ThrowCountOutOfRange();
  return static_cast<uint32_t>(value * factor);
}

}  // namespace

int ParseBarFrequency(const std::string& text, uint32_t& count) {
  if (text == "daily" || text == "day") {
    count = 1;
    return kBarDay;
  }
  if (text == "minute" || text == "min") {
    count = 1;
    return kBarMinute;
  }
  // The empty case avoids size() - 1 wrapping around. StollText then throws for the empty number,
  // so text.back() is not reached on an empty string.
  const std::string_view number =
      text.empty() ? std::string_view() : std::string_view(text).substr(0, text.size() - 1);
  const int64_t value = StollText(number);
  switch (text.back()) {
    case 'm':
      // A negative count reads as its 32-bit pattern, far above the limit.
      if (value < 0 || value > kMaxMinutesPerBar) {
        count = static_cast<uint32_t>(value);
        throw pybind11::value_error(AnsiToUtf8("分钟线的频率不能大于240!"));
      }
      count = static_cast<uint32_t>(value);
      return kBarMinute;
    case 'h': count = CheckedCount(value, 60); return kBarMinute;
    case 'd': count = CheckedCount(value, 1); return kBarDay;
    case 'w': count = CheckedCount(value, 1); return kBarWeek;
    case 'M': count = CheckedCount(value, 1); return kBarMonth;
    case 'q': count = CheckedCount(value, 1); return kBarQuarter;
    case 'y': count = CheckedCount(value, 1); return kBarYear;
    default:
      count = static_cast<uint32_t>(value);
      throw pybind11::value_error(AnsiToUtf8("非法的频率，仅支持单位为  m, h, d, w, M, q, y."));
  }
}

}  // namespace tl
