#include "helper/TimeText.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "helper/StollText.h"
#include "platform/china_time.h"

int64_t StringToTime(const char* text) {
  const std::string s = text ? text : "";
  if (s.size() == 8) {
    const auto v = static_cast<int32_t>(StollText(s));
    return plat::FromChina(v / 10000, v % 10000 / 100, v % 100);
  }
  const char* format = nullptr;
  switch (s.size()) {
    case 10: format = "%Y-%m-%d"; break;
    case 14: format = "%Y%m%d%H%M%S"; break;
    case 19: format = "%Y-%m-%d %H:%M:%S"; break;
    default:
      throw std::invalid_argument(
          "时间格式有误!格式: YYYYMMDD or YYYYMMDDHHmmss or YYYY-MM-DD or YYYY-MM-DD HH:mm:ss.");
  }
  std::tm tm{};
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, format);
  if (in.fail()) throw std::invalid_argument("时间转换失败入参:" + s);
  return plat::FromChina(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
