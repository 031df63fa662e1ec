// Cron grammar, positioning and advancing. Calendar fields are China time whatever TZ is.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/china_time.h"
#include "strategy_engine/cron_timer.h"

namespace {

using cron_timer::CronField;
using cron_timer::CronFields;
using cron_timer::CronTimer;

int64_t China(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return plat::FromChina(y, mo, d, h, mi, s) * cron_timer::kTicksPerSecond;
}

std::string Show(int64_t ticks) {
  char text[20];
  plat::FormatChina(ticks / cron_timer::kTicksPerSecond, text);
  return text;
}

std::shared_ptr<CronTimer> Make(const std::string& text, int64_t reference) {
  CronFields fields;
  if (!cron_timer::ParseCronText(text, &fields)) return nullptr;
  auto timer = std::make_shared<CronTimer>(nullptr, fields, nullptr, 0);
  timer->Position(reference);
  return timer;
}

// The due times of the first `count` moments (fewer when the timer is exhausted earlier).
std::vector<std::string> Moments(const std::string& text, int64_t reference, int count) {
  auto timer = Make(text, reference);
  std::vector<std::string> out;
  for (int i = 0; timer && i < count && !timer->Exhausted(); ++i) {
    out.push_back(Show(timer->NextTime()));
    timer->Advance();
  }
  return out;
}

struct FieldCase {
  int kind;
  const char* text;
  bool ok;
  std::vector<int32_t> values;  // checked when ok and not empty
};

TEST(CronGrammar, FieldForms) {
  using namespace cron_timer;
  const FieldCase cases[] = {
      {kSecond, "0;30", true, {0, 30}},        // a list uses semicolons
      {kSecond, "3;3;1", true, {3, 3, 1}},     // written order and duplicates kept
      {kSecond, "1-3;5", true, {1, 5}},        // a list item is a plain number
      {kSecond, "59;60", false, {}},           // list item out of range
      {kSecond, ";", false, {}},               // no values at all
      {kMinute, "5-8", true, {5, 6, 7, 8}},    // range
      {kMinute, "5-5", true, {5}},
      {kSecond, "10-5", false, {}},            // empty range
      {kSecond, "5-", false, {}},              // one number only
      {kSecond, "1-2-3", false, {}},           // three numbers
      {kHour, "20-24", false, {}},             // second above the largest
      {kDay, "0-3", false, {}},                // first below the smallest
      {kSecond, "*/15", true, {0, 15, 30, 45}},  // step from * (reads as 0)
      {kSecond, "50/5", true, {50, 55}},
      {kSecond, "0/0", false, {}},             // step below 1
      {kSecond, "0/-2", true, {0, 1, 2}},   // holds a '-': the range form comes first
      {kSecond, "60/1", false, {}},            // start above the largest: no values
      {kDay, "*/2", false, {}},                // 0 is below the smallest day
      {kDay, "1/10", true, {1, 11, 21, 31}},
      {kSecond, "a", true, {0}},               // a lone letter reads as 0
      {kSecond, "7abc", true, {7}},            // digits first, the rest ignored
      {kSecond, "+7", true, {7}},
      {kHour, "23", true, {23}},
      {kHour, "25", false, {}},
      {kDay, "0", false, {}},
      {kDay, "31", true, {31}},
      {kMonth, "13", false, {}},
      {kYear, "1969", false, {}},
      {kYear, "2099", true, {2099}},
      {kYear, "99999999999", false, {}},       // saturates, still out of range
  };
  for (const FieldCase& c : cases) {
    CronField field;
    const bool ok = ParseCronField(c.text, c.kind, &field);
    EXPECT_EQ(ok, c.ok) << "kind " << c.kind << " text '" << c.text << "'";
    if (ok && c.ok) {
      EXPECT_EQ(field.values, c.values) << c.text;
    }
  }
  // "*" is the whole range, ascending.
  CronField all;
  ASSERT_TRUE(ParseCronField("*", kYear, &all));
  ASSERT_EQ(all.values.size(), 130u);
  EXPECT_EQ(all.values.front(), 1970);
  EXPECT_EQ(all.values.back(), 2099);
}

TEST(CronGrammar, WholeTexts) {
  CronFields f;
  EXPECT_TRUE(cron_timer::ParseCronText("0 0 9 * * *", &f));
  EXPECT_TRUE(cron_timer::ParseCronText("0  0 9 * * *", &f));    // runs of blanks are one cut
  EXPECT_TRUE(cron_timer::ParseCronText("  0 0 9 * * *  ", &f));  // blanks at either end
  EXPECT_FALSE(cron_timer::ParseCronText("", &f));
  EXPECT_FALSE(cron_timer::ParseCronText("      ", &f));
  EXPECT_FALSE(cron_timer::ParseCronText("0 0 9 * *", &f));        // five fields
  EXPECT_FALSE(cron_timer::ParseCronText("0 0 9 * * * *", &f));    // seven fields
  EXPECT_FALSE(cron_timer::ParseCronText("0 0 25 * * *", &f));     // hour out of range
  ASSERT_TRUE(cron_timer::ParseCronText("0,30 0 9 * * *", &f));  // a comma makes no list: reads as 0
  EXPECT_EQ(f[0].values, std::vector<int32_t>{0});
  EXPECT_FALSE(cron_timer::ParseCronText(std::string(5000, '1'), &f));
  std::string longList = "0";
  while (longList.size() < 4000) longList += ";0";
  EXPECT_TRUE(cron_timer::ParseCronText(longList + " 0 9 * * *", &f));  // long but under the cap
}

TEST(CronPosition, FirstDueTime) {
  struct Case {
    const char* text;
    int64_t reference;
    const char* first;
  } cases[] = {
      {"0 0 9 * * *", China(2024, 3, 15, 8, 30, 45), "2024-03-15 09:00:00"},
      {"0 0 9 * * *", China(2024, 3, 15, 10, 0, 0), "2024-03-16 09:00:00"},
      {"0 0 9 * * *", China(2024, 3, 15, 9, 0, 0), "2024-03-15 09:00:00"},  // the reference itself
      // Lower fields are not reset when a higher one moves on.
      {"50 * 9 * * *", China(2024, 3, 15, 8, 30, 45), "2024-03-15 09:30:50"},
      {"0 0 9 * * *", China(2024, 4, 30, 10, 0, 0), "2024-05-01 09:00:00"},
      {"0 0 0 * * *", China(2024, 12, 31, 23, 59, 59), "2025-01-01 00:00:00"},
      {"0 0 9 31 * *", China(2024, 4, 10, 0, 0, 0), "2024-04-30 09:00:00"},  // day cut to April
      {"0 0 9 1 1 2000", China(2024, 3, 15, 8, 0, 0), "2000-01-01 09:00:00"},  // past year
      {"0;30 15 10 * * 2026", China(2024, 3, 15, 8, 0, 0), "2026-03-15 10:15:00"},  // a later year
  };
  for (const Case& c : cases) {
    auto timer = Make(c.text, c.reference);
    ASSERT_NE(timer, nullptr) << c.text;
    EXPECT_EQ(Show(timer->NextTime()), c.first) << c.text << " from " << Show(c.reference);
  }
  // The calendar is China time on every machine: 2024-03-15 09:00:00 +08:00 is this instant.
  auto timer = Make("0 0 9 15 3 2024", China(2024, 1, 1));
  EXPECT_EQ(timer->NextTime(), int64_t{1710464400} * cron_timer::kTicksPerSecond);
}

TEST(CronAdvance, DaysCutToTheMonth) {
  // Day 31 fires on the last day of every month; 2023 is a common year.
  EXPECT_EQ(Moments("0 0 9 31 * 2023", China(2023, 1, 1), 20),
            (std::vector<std::string>{"2023-01-31 09:00:00", "2023-02-28 09:00:00", "2023-03-31 09:00:00",
                                      "2023-04-30 09:00:00", "2023-05-31 09:00:00", "2023-06-30 09:00:00",
                                      "2023-07-31 09:00:00", "2023-08-31 09:00:00", "2023-09-30 09:00:00",
                                      "2023-10-31 09:00:00", "2023-11-30 09:00:00", "2023-12-31 09:00:00"}));
  // Day 29 of February: the 28th in common years.
  EXPECT_EQ(Moments("0 0 9 29 2 *", China(2023, 1, 1), 3),
            (std::vector<std::string>{"2023-02-28 09:00:00", "2024-02-29 09:00:00", "2025-02-28 09:00:00"}));
  // Every day: no day twice, no day skipped at month ends.
  EXPECT_EQ(Moments("0 0 9 * * *", China(2024, 2, 27), 4),
            (std::vector<std::string>{"2024-02-27 09:00:00", "2024-02-28 09:00:00", "2024-02-29 09:00:00",
                                      "2024-03-01 09:00:00"}));
  EXPECT_EQ(Moments("0 0 9 * * *", China(2024, 4, 29), 3),
            (std::vector<std::string>{"2024-04-29 09:00:00", "2024-04-30 09:00:00", "2024-05-01 09:00:00"}));
}

TEST(CronAdvance, StepsAndExhaustion) {
  EXPECT_EQ(Moments("0;30 * 9 * * *", China(2024, 3, 15, 9, 58, 10), 4),
            (std::vector<std::string>{"2024-03-15 09:58:30", "2024-03-15 09:59:00", "2024-03-15 09:59:30",
                                      "2024-03-16 09:00:00"}));
  // One moment only: exhausted after it.
  auto once = Make("0 0 9 1 1 2000", China(2024, 3, 15));
  once->Advance();
  EXPECT_TRUE(once->Exhausted());
  auto last = Make("59 59 23 31 12 2099", China(2099, 12, 31, 12));
  EXPECT_EQ(Show(last->NextTime()), "2099-12-31 23:59:59");
  last->Advance();
  EXPECT_TRUE(last->Exhausted());
  // Two listed years: the moments of both, then nothing.
  EXPECT_EQ(Moments("0 0 9 1 1 2098;2099", China(2024, 3, 15), 5),
            (std::vector<std::string>{"2098-01-01 09:00:00", "2099-01-01 09:00:00"}));
}

}  // namespace
