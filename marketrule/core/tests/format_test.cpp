// The bounded formatter, the string helpers and the directory listing.
#include <gtest/gtest.h>

#include <string>

#include "marketrule/core/tests/test_support.h"

namespace {

using namespace mrtest;

// Formats into a buffer of n bytes followed by guard bytes; fails when a guard byte changed.
template <class... A>
std::string Fmt(size_t n, const char* fmt, A... args) {
  std::vector<char> buf(n + 16, '#');
  char* end = mpu_slprintf(buf.data(), buf.data() + n, fmt, args...);
  for (size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "wrote past the bound: " << fmt;
  EXPECT_LE(end, buf.data() + n);
  return std::string(buf.data());
}

struct CountedText {
  size_t len;
  const char* data;
};

TEST(MrFormat, Directives) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x10};
  CountedText counted{3, "abcdef"};
  EXPECT_EQ(Fmt(64, "%s|%d|%D", "ab", -42, 7), "ab|-42|7");
  EXPECT_EQ(Fmt(64, "%05d", -42), "-00042");
  EXPECT_EQ(Fmt(64, "%4d|%04ud", 7, 7u), "   7|0007");
  EXPECT_EQ(Fmt(64, "%uz", static_cast<uint64_t>(0xFFFFFFFFFFFFFFFFull)), "18446744073709551615");
  EXPECT_EQ(Fmt(64, "%z", static_cast<uint64_t>(0xFFFFFFFFFFFFFFFFull)), "-1");
  EXPECT_EQ(Fmt(64, "%d", static_cast<int64_t>(0x100000001ll)), "1");
  EXPECT_EQ(Fmt(64, "%p", reinterpret_cast<void*>(0x1A)), "000000000000001A");
  EXPECT_EQ(Fmt(64, "%*xs", size_t{3}, reinterpret_cast<const char*>(bytes)), "00ab10");
  EXPECT_EQ(Fmt(64, "%V", &counted), "abc");
  EXPECT_EQ(Fmt(64, "%q%%", 0), "q%");
  EXPECT_EQ(Fmt(64, "%lld", 5), "5ld");
  EXPECT_EQ(Fmt(64, "%xd|%Xd", 255, 255), "ff|FF");
  EXPECT_EQ(Fmt(64, "%mi|", static_cast<int64_t>(5)), "                   5|");
  EXPECT_EQ(Fmt(64, "%uL|%T", static_cast<uint64_t>(10), static_cast<int64_t>(-3)), "10|-3");
  EXPECT_EQ(Fmt(64, "%f|%.2f|%.1f|%.2f", 2.75, 2.375, 9.96, -0.5), "2|2.38|10.0|-0.50");
  EXPECT_EQ(Fmt(64, "%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(Fmt(64, "a%Zb"), "a");
  EXPECT_EQ(Fmt(64, "end%"), "end");  // a lone "%" stops at the format's end
}

TEST(MrFormat, NeverWritesPastTheBound) {
  EXPECT_EQ(Fmt(8, "%s", "abcdefghijklmnopqrst"), "abcdefg");
  EXPECT_EQ(Fmt(4, "%d", -123456), "-12");
  EXPECT_EQ(Fmt(3, "%010d", 5), "00");
  EXPECT_EQ(Fmt(5, "%*xs", size_t{3}, "\x01\x02\x03"), "0102");
  EXPECT_EQ(Fmt(6, "%.3f", 12.5), "12.50");
  EXPECT_EQ(Fmt(1, "%s", "x"), "");
  // The slprintf result points at the terminator or at the bound.
  char buf[8];
  EXPECT_EQ(mpu_slprintf(buf, buf + 8, "%s", "abc"), buf + 3);
  EXPECT_EQ(mpu_slprintf(buf, buf + 8, "%s", "abcdefghij"), buf + 8);
  // The line end starting at last - 1 writes only the carriage return.
  char area[4] = {'#', '#', '#', '#'};
  char* end = mpu_snprintf(area, 3, "ab%N");
  EXPECT_EQ(end, area + 3);
  EXPECT_EQ(area[2], '\r');
  EXPECT_EQ(area[3], '#');
}

TEST(MrFormat, ErrorRecordCutsAtCharacterBoundary) {
  MRERRINF err;
  std::string longText;
  while (longText.size() < 5000) longText += "自选";
  MrError(Clear(&err), -1, "%s", longText.c_str());
  size_t len = std::strlen(err.msg);
  EXPECT_LE(len, 4095u);
  EXPECT_EQ(len % 3, 0u);  // whole three-byte characters only
  EXPECT_EQ(err.code, -1);
  // A text without directives is copied as it stands, cut the same way.
  MRERRINF plain;
  MrError(Clear(&plain), -2, longText.c_str());
  EXPECT_STREQ(plain.msg, err.msg);
  EXPECT_EQ(plain.code, -2);
  MrError(Clear(&plain), -1, "not find his data");
  EXPECT_STREQ(plain.msg, "not find his data");
}

TEST(MrFormat, WarningsOfALoadAreKeptLineByLineThenCounted) {
  MRERRINF err;
  // A warning replaces a text that is no warning; later warnings are added, each on its own line.
  MrErrorText(Clear(&err), "an earlier text");
  MrWarning(&err, "w%d", 1);
  EXPECT_EQ(err.code, 1);
  EXPECT_STREQ(err.msg, "w1");
  for (int i = 2; i <= kMrWarningLines + 3; ++i) MrWarning(&err, "w%d", i);
  std::string want;
  for (int i = 1; i <= kMrWarningLines; ++i) want += "w" + std::to_string(i) + "\n";
  EXPECT_EQ(std::string(err.msg), want + "(and 3 more warnings)");
  // Warnings that would not fit the record are counted.
  MrWarning(Clear(&err), "after");
  const std::string wide(3000, 'x');
  MrWarning(&err, "%s", wide.c_str());
  MrWarning(&err, "%s", wide.c_str());
  EXPECT_EQ(std::string(err.msg), "after\n" + wide + "\n(and 1 more warnings)");
}

TEST(MrFormat, StringHelpers) {
  char dst[32];
  std::string forty(40, 'x');
  char* nul = mpu_cpystrn(dst, sizeof(dst), forty.c_str(), 31);
  EXPECT_EQ(nul, dst + 31);
  EXPECT_EQ(std::strlen(dst), 31u);
  // The buffer size bounds the copy even when the source length is larger.
  nul = mpu_cpystrn(dst, sizeof(dst), forty.c_str(), 40);
  EXPECT_EQ(nul, dst + 31);
  EXPECT_EQ(mpu_cpystrn(dst, sizeof(dst), "ab", 10), dst + 2);
  EXPECT_STREQ(dst, "ab");

  EXPECT_EQ(mpu_strnlen("abc", 2), 2u);
  EXPECT_EQ(mpu_strnlen("abc", 0), 0u);
  const char* t = "hello";
  EXPECT_EQ(mpu_strlchr(t, 'l', 5), t + 2);
  EXPECT_EQ(mpu_strlchr(t, 'o', 4), nullptr);
  EXPECT_EQ(mpu_strnstr(t, 5, "llo", 3), t + 2);
  EXPECT_EQ(mpu_strnstr(t, 4, "llo", 3), nullptr);
  EXPECT_EQ(mpu_strnstr(t, 5, "", 0), t);
  EXPECT_EQ(mpu_memn2cmp("ab", 2, "abc", 3), -1);
  EXPECT_EQ(mpu_memn2cmp("abc", 3, "abc", 3), 0);
  EXPECT_EQ(mpu_memn2cmp("abd", 3, "abc", 3), 1);
  EXPECT_EQ(mpu_strncmp_prefix("ab", 2, "abc", 3), -1);
  EXPECT_EQ(mpu_strncmp_prefix("abcd", 4, "abc", 3), 0);
  char small[4];
  EXPECT_EQ(MrCopyText(small, sizeof(small), "自选"), 3u);  // the second character does not fit
  EXPECT_STREQ(small, "自");
}

TEST(MrFormat, DirectoryListingIsSortedAndChecked) {
  TempDir dir;
  for (const char* name : {"pr_20240101_20240331.db3", "co_20240101_20240331.db3", "b"}) Touch(dir.sub(name));
  std::filesystem::create_directories(dir.sub("sub"));
  MpuDir* d = mpu_open_dir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::pair<std::string, int>> got;
  const char* name;
  size_t len;
  int kind;
  while (mpu_read_dir(d, &name, &len, &kind) == 0) got.emplace_back(std::string(name, len), kind);
  EXPECT_EQ(mpu_read_dir(d, &name, &len, &kind), 404);
  mpu_close_dir(d);
  const std::vector<std::pair<std::string, int>> expect = {
      {".", 1}, {"..", 1}, {"b", 2}, {"co_20240101_20240331.db3", 2}, {"pr_20240101_20240331.db3", 2}, {"sub", 1}};
  EXPECT_EQ(got, expect);

  EXPECT_EQ(mpu_open_dir((dir.path() + "/sub.").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(mpu_open_dir((dir.path() + "/a:b").c_str()), nullptr);
  EXPECT_EQ(mpu_open_dir("/tmp/\xC0\xAF"), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(mpu_open_dir((dir.path() + "/missing").c_str()), nullptr);
  MpuDir* dots = mpu_open_dir((dir.path() + "/sub/..").c_str());
  EXPECT_NE(dots, nullptr);
  mpu_close_dir(dots);
}

}  // namespace
