#include "platform/china_time.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace plat {

namespace {
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Day counts within this distance of 1970 (about 735,000 years either way) take Civil32.
constexpr int64_t kCivil32Days = int64_t{1} << 28;

// The civil date of a day count within kCivil32Days, in 32-bit arithmetic (Neri and Schneider's
// Euclidean affine functions): the dates of the general computation below in a third of its
// instructions; a bar's trade day asks for several.
void Civil32(int64_t z, int64_t* year, int* month, int* day) {
  const uint32_t r0 = static_cast<uint32_t>(z) + 536895458u;  // day 0: March 1st, 1468000 years back
  const uint32_t n1 = 4 * r0 + 3;
  const uint32_t centuries = n1 / 146097;
  const uint32_t r1 = n1 % 146097 / 4;
  const uint64_t u2 = uint64_t{2939745} * (4 * r1 + 3);
  const auto years = static_cast<uint32_t>(u2 >> 32);
  const uint32_t r2 = static_cast<uint32_t>(u2) / 2939745 / 4;  // day of the year from March 1st
  const uint32_t n3 = 2141 * r2 + 197913;
  const uint32_t january = r2 >= 306 ? 1 : 0;  // January and February count in the next year
  *year = static_cast<int64_t>(100 * centuries + years + january) - 1468000;
  *month = static_cast<int>((n3 >> 16) - 12 * january);
  *day = static_cast<int>((n3 & 0xffff) / 2141 + 1);
}

// The civil date of a day count, the year in 64 bits (every int64 day count of an int64 second
// count has one).
void Civil64(int64_t z, int64_t* year, int* month, int* day) {
  if (z >= -kCivil32Days && z <= kCivil32Days) {
    Civil32(z, year, month, day);
    return;
  }
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (m <= 2);
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// China local seconds of an instant; the few seconds at the top of the range saturate.
int64_t ChinaLocal(int64_t epochSeconds) {
  return epochSeconds > std::numeric_limits<int64_t>::max() - kChinaOffsetSeconds
             ? std::numeric_limits<int64_t>::max()
             : epochSeconds + kChinaOffsetSeconds;
}
}  // namespace

int64_t DaysFromCivil(int year, int month, int day) {
  // Normalise the month first so that month 13 is January of the next year.
  int64_t y = year + FloorDiv(month - 1, 12);
  int64_t m = month - 1 - FloorDiv(month - 1, 12) * 12 + 1;  // 1..12
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;  // day of year of the 1st of the month, from March
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (day - 1);
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  int64_t y = 0;
  Civil64(z, &y, month, day);
  *year = static_cast<int>(y);
}

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

ChinaFields ToChina(int64_t epochSeconds) {
  const int64_t local = ChinaLocal(epochSeconds);
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  ChinaFields f;
  CivilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<int>(secs / 3600);
  f.minute = static_cast<int>(secs / 60 % 60);
  f.second = static_cast<int>(secs % 60);
  f.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  f.yearday = static_cast<int>(days - DaysFromCivil(f.year, 1, 1));
  return f;
}

int64_t FromChina(int year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second -
         kChinaOffsetSeconds;
}

int ChinaDate(int64_t epochSeconds) {
  int64_t year = 0;
  int month = 1, day = 1;
  Civil64(FloorDiv(ChinaLocal(epochSeconds), 86400), &year, &month, &day);
  // |year| stays below 3e11 here, so the YYYYMMDD figure fits 64 bits; past int it saturates.
  const int64_t date = year * 10000 + month * 100 + day;
  if (date > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (date < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(date);
}

int64_t ChinaMidnight(int yyyymmdd) {
  return FromChina(yyyymmdd / 10000, yyyymmdd / 100 % 100, yyyymmdd % 100);
}

void FormatChina(int64_t epochSeconds, char out[20]) {
  const ChinaFields f = ToChina(epochSeconds);
  // Years outside 0..9999 cannot keep the 19-character form; they are cut like the C library's
  // fixed buffer would be.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year % 10000, f.month, f.day, f.hour,
                f.minute, f.second);
  std::memcpy(out, buf, 19);
  out[19] = '\0';
}

}  // namespace plat
