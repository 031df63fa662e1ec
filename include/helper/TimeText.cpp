#include "helper/TimeText.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <cstring>
#include <string>

#include "helper/StollText.h"
#include "platform/china_time.h"

namespace {

// The value of n digits at p, or -1 when one of them is no digit.
int Digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

// The well-formed texts read straight from their digits: every field its full width of digits,
// the separators of the form in place, each field within the range the stream reader accepts.
// False for anything else, which the stream reader below then reads (or refuses) as before.
bool ReadPlain(const char* t, size_t n, int64_t* out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (n == 8) {
    y = Digits(t, 4), mo = Digits(t + 4, 2), d = Digits(t + 6, 2);
    if (y < 0 || mo < 0 || d < 0) return false;
    // The eight-digit form is a plain number: any month and day, normalised by FromChina.
    *out = plat::FromChina(y, mo, d);
    return true;
  }
  if (n == 10 || n == 19) {
    if (t[4] != '-' || t[7] != '-') return false;
    y = Digits(t, 4), mo = Digits(t + 5, 2), d = Digits(t + 8, 2);
    if (n == 19) {
      if (t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
      h = Digits(t + 11, 2), mi = Digits(t + 14, 2), s = Digits(t + 17, 2);
    }
  } else if (n == 14) {
    y = Digits(t, 4), mo = Digits(t + 4, 2), d = Digits(t + 6, 2);
    h = Digits(t + 8, 2), mi = Digits(t + 10, 2), s = Digits(t + 12, 2);
  } else {
    return false;
  }
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return false;
  *out = plat::FromChina(y, mo, d, h, mi, s);
  return true;
}

}  // namespace

int64_t StringToTime(const char* text) {
  const char* t = text ? text : "";
  int64_t plain = 0;
  if (ReadPlain(t, std::strlen(t), &plain)) return plain;
  const std::string s = t;
  if (s.size() == 8) {
    // ReadPlain takes every text of eight digits; a text without a leading number is refused as
    // the decimal reader refuses it, any other ("2024-1-2" would read as the number 2024) as a
    // text that does not read in its form.
    (void)StollText(s);
    throw std::invalid_argument("时间转换失败入参:" + s);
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
