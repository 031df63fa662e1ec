// Time texts of the run parameters, the market-rule dates and the Python data functions, read in
// China time (UTC+8) whatever the machine's zone. Shared by the engine and the Python module.
#pragma once

#include <cstdint>

// Seconds since 1970 of a time text in China time, the form chosen by its length: 8
// "YYYYMMDD", 10 "YYYY-MM-DD", 14 "YYYYMMDDHHmmss", 19 "YYYY-MM-DD HH:mm:ss". Throws
// std::invalid_argument: "时间格式有误!..." for another length, "时间转换失败入参:<text>" when the
// text does not read in its form (an eight-byte text must be eight digits: "2024-1-2" is refused);
// an eight-byte text without leading digits throws std::invalid_argument "invalid stoll argument"
// (StollText). A null text reads as "".
int64_t StringToTime(const char* text);
