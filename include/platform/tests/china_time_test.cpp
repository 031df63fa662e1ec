#include <gtest/gtest.h>

#include <limits>

#include "platform/china_time.h"

namespace {

TEST(ChinaTime, KnownInstants) {
  // 2024-03-15 09:30:00 China time is 01:30:00 UTC.
  EXPECT_EQ(plat::FromChina(2024, 3, 15, 9, 30, 0), 1710466200);
  EXPECT_EQ(plat::FromChina(1970, 1, 1, 8, 0, 0), 0);
  auto f = plat::ToChina(1710466200);
  EXPECT_EQ(f.year, 2024);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.day, 15);
  EXPECT_EQ(f.hour, 9);
  EXPECT_EQ(f.minute, 30);
  EXPECT_EQ(f.weekday, 5);  // a Friday
  EXPECT_EQ(f.yearday, 74);
  char text[20];
  plat::FormatChina(0, text);
  EXPECT_STREQ(text, "1970-01-01 08:00:00");
}

TEST(ChinaTime, DateCutsAtChinaMidnight) {
  const int64_t midnight = plat::ChinaMidnight(20240315);
  EXPECT_EQ(plat::ChinaDate(midnight), 20240315);
  EXPECT_EQ(plat::ChinaDate(midnight + 86399), 20240315);
  EXPECT_EQ(plat::ChinaDate(midnight + 86400), 20240316);
  EXPECT_EQ(plat::ChinaDate(midnight - 1), 20240314);
  // Before 1970 too.
  EXPECT_EQ(plat::ChinaDate(plat::ChinaMidnight(19691231) + 3600), 19691231);
  // Any int64: the year 9999's last second, an order time of the year 3,008,501 read as seconds
  // (no wrap to a date of int range), and the ends of int64 saturate.
  const struct {
    int64_t seconds;
    int date;
  } edges[] = {
      {253402271999, 99991231},
      {253402272000, 100000101},
      {94876983424800, std::numeric_limits<int>::max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int>::max()},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int>::min()},
      {-62167248000, 101},  // 0000-01-01 00:00 China time
  };
  for (const auto& e : edges) EXPECT_EQ(plat::ChinaDate(e.seconds), e.date) << e.seconds;
}

TEST(ChinaTime, NormalisesLikeMktime) {
  EXPECT_EQ(plat::FromChina(2024, 4, 31, 10), plat::FromChina(2024, 5, 1, 10));
  EXPECT_EQ(plat::FromChina(2023, 13, 1), plat::FromChina(2024, 1, 1));
  EXPECT_EQ(plat::FromChina(2024, 2, 29, 24), plat::FromChina(2024, 3, 1));
  EXPECT_EQ(plat::DaysInMonth(2024, 2), 29);
  EXPECT_EQ(plat::DaysInMonth(1900, 2), 28);
  EXPECT_EQ(plat::DaysInMonth(2000, 2), 29);
  EXPECT_EQ(plat::DaysInMonth(2024, 13), 0);
}

TEST(ChinaTime, RoundTripsEveryDayOverCenturies) {
  // A date is the day count's when it is a valid date that counts back to it (DaysFromCivil, its
  // own computation): every day of eight centuries, and days a prime apart over the range the
  // dates are worked out in 32 bits (2^28 days either way of 1970) and across both its ends.
  const auto check = [](int64_t d) {
    int y, m, dd;
    plat::CivilFromDays(d, &y, &m, &dd);
    ASSERT_GE(m, 1);
    ASSERT_LE(m, 12);
    ASSERT_GE(dd, 1);
    ASSERT_LE(dd, plat::DaysInMonth(y, m));
    ASSERT_EQ(plat::DaysFromCivil(y, m, dd), d);
  };
  for (int64_t d = plat::DaysFromCivil(1600, 1, 1); d < plat::DaysFromCivil(2400, 1, 1); ++d) check(d);
  constexpr int64_t kEdge = int64_t{1} << 28;
  for (int64_t d = -kEdge - 1000; d <= kEdge + 1000; d += 9973) check(d);
  for (const int64_t edge : {-kEdge, kEdge})
    for (int64_t d = edge - 400; d <= edge + 400; ++d) check(d);
  EXPECT_EQ(plat::ChinaDate(plat::ChinaMidnight(20240229)), 20240229);
  EXPECT_EQ(plat::ChinaDate(plat::ChinaMidnight(21000301) - 1), 21000228);  // 2100 is no leap year
}

}  // namespace
