// The bar-frequency text of the bar functions ("1m", "5h", "1d", "daily", ...) as the unit code and
// the units-per-bar count of a bar request.
#pragma once

#include <cstdint>
#include <string>

namespace tl {

// Bar unit codes (the `frequency` field of DCBarReq).
enum BarUnit : int {
  kBarMinute = 1,
  kBarDay = 2,
  kBarWeek = 3,
  kBarMonth = 4,
  kBarQuarter = 5,
  kBarYear = 6,
};

// Returns the unit code and writes the count. "daily"/"day" give day x1, "minute"/"min" minute x1
// (exact, case-sensitive). Otherwise the last byte is the unit (m, h, d, w, M, q, y) and the text
// before it a number read like std::stoll. Hours become minutes (x60); the 240 limit holds for
// minutes only.
// Throws:
//   std::invalid_argument "invalid stoll argument": no digit before the unit letter;
//   std::out_of_range "stoll argument out of range": the number is outside int64, or a count of
//     h, d, w, M, q or y is negative or does not fit 32 bits (hours after x60);
//   pybind11::value_error "分钟线的频率不能大于240!": minutes above 240, negative minutes too;
//   pybind11::value_error "非法的频率，仅支持单位为  m, h, d, w, M, q, y.": another letter.
// The count is left alone by the first two; the value errors leave the number's low 32 bits in it.
int ParseBarFrequency(const std::string& text, uint32_t& count);

}  // namespace tl
