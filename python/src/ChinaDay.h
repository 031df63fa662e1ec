// The lengths the module's day arithmetic uses: a day, China's offset from UTC (days are cut at
// UTC+8) and the close of a China trading day, in milliseconds.
#pragma once

#include <cstdint>

namespace tl {

inline constexpr int64_t kDayMs = 86400000;
inline constexpr int64_t kChinaOffsetMs = 28800000;
inline constexpr int64_t kDayCloseMs = 54000000;  // 15:00 of a China day

}  // namespace tl
