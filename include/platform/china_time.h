// China Standard Time (UTC+8, no daylight saving): the one clock every exchange date and time of
// the system is read in, whatever zone the machine is set to.
#pragma once

#include <cstdint>

namespace plat {

inline constexpr int64_t kChinaOffsetSeconds = 8 * 3600;

// a / b rounded toward negative infinity (b != 0): the day, week or period index of a time before
// 1970 as of one after it.
inline constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Calendar fields of an instant in China time.
struct ChinaFields {
  int year = 1970;   // four digits
  int month = 1;     // 1-12
  int day = 1;       // 1-31
  int hour = 0;      // 0-23
  int minute = 0;    // 0-59
  int second = 0;    // 0-59
  int weekday = 4;   // 0 = Sunday .. 6 = Saturday
  int yearday = 0;   // 0-365
};

// Days since 1970-01-01 of a proleptic Gregorian date (no range check; month and day may be out
// of range and are normalised the way mktime does: 2024-04-31 is 2024-05-01).
int64_t DaysFromCivil(int year, int month, int day);
// The civil date of a day count since 1970-01-01: the one conversion of the system (the calendar
// periods bars are grouped by, the trade module's days, the market rules' calendar).
void CivilFromDays(int64_t days, int* year, int* month, int* day);
// Days in the given month (1-12) of the given year.
int DaysInMonth(int year, int month);

// Calendar fields of seconds since 1970 (UTC) in China time. Works for every 64-bit value that
// a year of int range can hold, including instants before 1970.
ChinaFields ToChina(int64_t epochSeconds);
// Seconds since 1970 (UTC) of China-time fields; out-of-range fields are normalised (seconds,
// minutes and hours carry, days roll into the next month).
int64_t FromChina(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// YYYYMMDD of the China date of an instant. Defined for every int64: a date whose figure passes
// int (years past 214748 or before -214748) saturates to INT_MAX (INT_MIN), after (before) every
// date of int range.
int ChinaDate(int64_t epochSeconds);
// Seconds since 1970 of 00:00:00 China time of a YYYYMMDD date.
int64_t ChinaMidnight(int yyyymmdd);
// Text "%Y-%m-%d %H:%M:%S" of an instant in China time.
void FormatChina(int64_t epochSeconds, char out[20]);

}  // namespace plat
