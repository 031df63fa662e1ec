/*
 * Checks the time, string, memory and process helpers against tables of inputs and exact results,
 * with most weight on edges: malformed fields, day and second boundaries, empty texts, null
 * pointers and overlapping patterns. Expected instants come from plat::FromChina or from literal
 * seconds. The UUID values are random, so their tests check form and distinctness instead of fixed
 * texts. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "helper/helper.h"
#include "platform/china_time.h"
#include "platform/process.h"

namespace {

constexpr int64_t kTicks = 10000000;

TEST(DateTimeToTime, AcceptsOnlyTheDateTimeForm) {
  const int64_t t0930 = plat::FromChina(2024, 3, 15, 9, 30, 0);
  // Pins FromChina to a literal (01:30 UTC is 09:30 in China), so the expectations below do not
  // rest on that function alone.
  ASSERT_EQ(t0930, 1710466200);
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"2024-03-15 09:30:00", t0930},
      {"2024-03-15 09:30:00.250", t0930},            // bytes after the seconds are ignored
      {"2024-04-31 10:00:00", plat::FromChina(2024, 5, 1, 10)},  // rolls into May
      {"2024-02-29 23:59:59", plat::FromChina(2024, 2, 29, 23, 59, 59)},
      {"2099-12-31 23:59:59", plat::FromChina(2099, 12, 31, 23, 59, 59)},
      {"1970-01-01 08:00:01", 1},
      {"2024-03-15 +9:30:00", t0930},                // a field is read like strtol
      // Malformed: 0.
      {"", 0},
      {"2024-03-15", 0},
      {"20240315093000", 0},
      {"2024-03-15T09:30:00", 0},
      {"2024/03/15 09:30:00", 0},
      {"2024-03-15 9:30:00", 0},
      {"2024-03-15 09:30:0", 0},
      {"abcd-ef-gh ij:kl:mn", 0},                    // fields without digits
      {"2024-03-15 09:30:xx", 0},
      {"2024-13-01 00:00:00", 0},
      {"2024-00-10 00:00:00", 0},
      {"2024-03-00 00:00:00", 0},
      {"2024-03-32 00:00:00", 0},
      {"2024-03-15 24:00:00", 0},
      {"2024-03-15 09:60:00", 0},
      {"2024-03-15 09:30:60", 0},
      {"2024-03-15 -1:30:00", 0},
      {"1899-12-31 23:59:59", 0},
      // Well-formed but before 1970 UTC: -1.
      {"1969-12-31 23:59:59", -1},
      {"1970-01-01 00:00:00", -1},                   // 1969-12-31 16:00 UTC
      {"1900-01-01 00:00:00", -1},
  };
  // `text` is a const char*, so the table runs through the pointer overload; the std::string on
  // the next line reaches the view overload.
  for (const auto& c : cases) EXPECT_EQ(DateTimeToTime(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(DateTimeToTime(std::string("2024-03-15 09:30:00")), t0930);
  EXPECT_EQ(DateTimeToTime(static_cast<const char*>(nullptr)), 0);
}

TEST(TimeHelpers, DatesAndTextsAreChinaTime) {
  const int64_t midnight = plat::FromChina(2024, 3, 15);
  EXPECT_EQ(TicksToDate(midnight * kTicks), 20240315);
  // The last tick of the day, 86399 seconds plus 9999999 ticks, must still carry its date; one
  // tick later is the next day.
  EXPECT_EQ(TicksToDate((midnight + 86399) * kTicks + kTicks - 1), 20240315);
  EXPECT_EQ(TicksToDate((midnight + 86400) * kTicks), 20240316);
  EXPECT_EQ(TimeToDate(midnight - 1), 20240314);
  EXPECT_EQ(TimeToDate(0), 19700101);
  // 8 hours before the epoch is midnight of 1970-01-01 in China, so one second earlier falls on
  // the last day of 1969.
  EXPECT_EQ(TimeToDate(-8 * 3600 - 1), 19691231);

  EXPECT_EQ(TimeToString(1710466200), "2024-03-15 09:30:00");
  EXPECT_EQ(TimeToString(0), "1970-01-01 08:00:00");
  // One tick short of the next second: the part of a second is cut, not rounded up.
  EXPECT_EQ(TicksToString(1710466200 * kTicks + kTicks - 1), "2024-03-15 09:30:00");
  // Round trip through the text form.
  for (int64_t t : {int64_t{1}, int64_t{1710466200}, int64_t{4102415999}}) {
    // Holds for instants above 0 only: an earlier one would come back as -1. The largest value
    // here is 2099-12-31 23:59:59 in China.
    EXPECT_EQ(DateTimeToTime(TimeToString(t)), t);
  }
}

TEST(TimeHelpers, CronTextOfAMoment) {
  struct Case {
    const char* text;
    const char* cron;
  } cases[] = {
      {"2024-03-15 09:30:05", "5 30 9 15 3 2024"},
      {"2024-12-31 23:59:59", "59 59 23 31 12 2024"},
      {"2024-01-01 00:00:00", "0 0 0 1 1 2024"},
      {"2024-04-31 10:00:00", "0 0 10 1 5 2024"},
      {"not a time", "0 0 8 1 1 1970"},  // malformed: the instant 0
      {"1969-12-31 00:00:00", ""},       // before 1970: a text the timer grammar refuses
  };
  // The "2024-04-31" row shows that the day is normalised before the cron text is written, and the
  // last row that a moment before 1970 gives no cron text at all.
  for (const auto& c : cases) EXPECT_EQ(TimeToCron(c.text), c.cron) << c.text;
  EXPECT_EQ(TimeToCron(static_cast<const char*>(nullptr)), "0 0 8 1 1 1970");
}

TEST(StringHelpers, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t ab c \r\n", "ab c"}, {"   ", ""}, {"", ""}, {"\v\fx\v\f", "x"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // bytes of 0x80 and above stay
      {" 中文 ", "中文"},
  };
  for (auto& c : cases) {
    // TrimSpace works in place, so the copy keeps the input unchanged for the failure message.
    std::string s = c.in;
    TrimSpace(s);
    EXPECT_EQ(s, c.want) << '"' << c.in << '"';
  }
}

TEST(StringHelpers, SplitString) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitString("a,b?x=1,,c", ','), (V{"a", "b", "", "c"}));
  EXPECT_EQ(SplitString("a,", ','), (V{"a"}));
  EXPECT_EQ(SplitString(",a", ','), (V{"", "a"}));
  EXPECT_EQ(SplitString("", ','), V{});
  // A lone delimiter is both first and last: it yields the empty piece before it and none after
  // it.
  EXPECT_EQ(SplitString(",", ','), (V{""}));
  // The second comma closes an empty piece, but nothing follows it, so the result has two pieces
  // and not three.
  EXPECT_EQ(SplitString("a,,", ','), (V{"a", ""}));
  EXPECT_EQ(SplitString("abc", ','), (V{"abc"}));
  // A "?" at the start of a piece leaves it empty yet still counted; one at the end just
  // disappears.
  EXPECT_EQ(SplitString("?q,x?", ','), (V{"", "x"}));
  EXPECT_EQ(SplitString("dc/bar;sdk/*?a=1;", ';'), (V{"dc/bar", "sdk/*"}));
}

TEST(StringHelpers, ReplaceAll) {
  // The rows separate one pass from repeated passes: "aaa" with "aa" to "b" matches at 0, resumes
  // at 2 and keeps the last "a". Replacements that contain the pattern, as "a" to "aa" does, must
  // not be searched again.
  struct Case {
    std::string text, search, replacement, want;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaa", "aa", "b", "ba"},
      {"///", "//", "/", "//"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"a/moudles//x", "//", "/", "a/moudles/x"},
      {"中文中", "中", "", "文"},
      {"abc", "abc", "abcabc", "abcabc"},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    ReplaceAll(s, c.search, c.replacement);
    EXPECT_EQ(s, c.want) << c.text << " / " << c.search << " -> " << c.replacement;
  }
  // The pattern may view the text itself.
  std::string s = "xyxy";
  // The pattern views the first two bytes of `s` itself, so it would change during the pass if the
  // text were edited in place.
  ReplaceAll(s, std::string_view(s).substr(0, 2), "z");
  EXPECT_EQ(s, "zz");
}

TEST(StringHelpers, SafeMemcpyCopiesTheSmallerSize) {
  char dst[4] = {0};
  const char src[] = "0123456789";
  EXPECT_EQ(SafeMemcpy(dst, sizeof dst, src, 10), dst);
  // memcmp, because the four copied bytes fill `dst` and leave no room for a closing zero byte.
  EXPECT_EQ(std::memcmp(dst, "0123", 4), 0);

  char big[8];
  std::memset(big, 'z', sizeof big);
  EXPECT_EQ(SafeMemcpy(big, sizeof big, "ab", 2), big);
  // The bytes past the source's two keep their "z": the rest of the destination is not cleared.
  EXPECT_EQ(std::string(big, 8), "abzzzzzz");

  // Nothing copied: the source comes back.
  EXPECT_EQ(SafeMemcpy(dst, sizeof dst, nullptr, 10), nullptr);
  EXPECT_EQ(SafeMemcpy(nullptr, 4, src, 10), src);
  EXPECT_EQ(SafeMemcpy(dst, 0, src, 10), src);
  EXPECT_EQ(SafeMemcpy(dst, 4, src, 0), src);
  // `dst` still holds the first copy, so none of the refused calls above wrote to it.
  EXPECT_EQ(std::memcmp(dst, "0123", 4), 0);
}

TEST(ProcessHelpers, ExeDirAndUUIDs) {
  EXPECT_EQ(GetExeDir(), plat::DirName(plat::ExecutablePath()));
  // Without this, two empty paths would satisfy the comparison above.
  EXPECT_FALSE(GetExeDir().empty());

  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    const std::string u = GenerateUUID();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      // Positions in the finished text, dashes included; the generator places its dashes by hex
      // digit instead, before digits 8, 12, 16 and 20.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    // Position 19 opens the fourth group, where two bits are fixed and two are random, which
    // leaves these four digits.
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    variants.insert(u[19]);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  // With four equally likely digits, 200 draws that all agree are practically impossible, so a
  // single one means the random bits are lost.
  EXPECT_GT(variants.size(), 1u);

  // Many threads at once still get distinct values.
  std::vector<std::string> results(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&results, t] {
      // Each thread writes its own 50 slots of a vector sized beforehand, so no lock is needed and
      // nothing is reallocated.
      for (int i = 0; i < 50; ++i) results[t * 50 + i] = GenerateUUID();
    });
  // All threads must be joined before the results are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()).size(), results.size());
}

}  // namespace
