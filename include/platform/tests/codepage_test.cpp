/*
 * Checks that system text is UTF-8 and that shortening it never splits a whole character. The cut
 * cases run through both the length and the truncating function, so the two must agree; the
 * fixed-field test adds termination and zero fill.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/codepage.h"

namespace {

TEST(CodePage, SystemCodePageIsUtf8) {
  const std::string text = "交易模块入口函数查找失败 abc";
  EXPECT_EQ(plat::SystemToUtf8(text), text);
  EXPECT_EQ(plat::Utf8ToSystem(text), text);
}

TEST(CodePage, CutsAtCharacterBoundaries) {
  const std::string zh = "中文";        // two 3-byte characters
  const std::string mixed = "a中b";     // 1 + 3 + 1
  const std::string emoji = "x\xF0\x9F\x98\x80y";  // 1 + 4 + 1
  // The two bytes form no whole character, so a cut between them is allowed: max 1 gives 1, not 0.
  const std::string broken = "\xE4\xB8" "x";       // a cut-off sequence, then "x"
  struct Case {
    const std::string* text;
    size_t max;
    size_t want;
  } cases[] = {
      {&zh, 0, 0},     {&zh, 1, 0},     {&zh, 2, 0},     {&zh, 3, 3},     {&zh, 5, 3},  {&zh, 6, 6},
      {&zh, 100, 6},   {&mixed, 1, 1},  {&mixed, 3, 1},  {&mixed, 4, 4},  {&mixed, 5, 5},
      {&emoji, 4, 1},  {&emoji, 5, 5},  {&broken, 1, 1}, {&broken, 2, 2}, {&broken, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::Utf8CutLength(*c.text, c.max), c.want) << *c.text << " max " << c.max;
    EXPECT_EQ(plat::Utf8Truncate(*c.text, c.max), c.text->substr(0, c.want));
  }
}

TEST(CodePage, FillsFixedFieldsWithATerminatedPrefix) {
  char field[8];
  // A non-zero fill, so that the zeros checked below must have been written by the call.
  std::memset(field, 'z', sizeof field);
  // Seven bytes of room: two whole characters (6 bytes), then zeros to the end.
  EXPECT_EQ(plat::CopyUtf8Field(field, sizeof field, "交易模块"), 6u);
  EXPECT_EQ(std::string(field), "交易");
  for (size_t i = 6; i < sizeof field; ++i) EXPECT_EQ(field[i], 0) << i;
  EXPECT_EQ(plat::CopyUtf8Field(field, sizeof field, "abc"), 3u);
  // Compares all 8 bytes, so remains of the longer text before would show.
  EXPECT_EQ(std::string(field, sizeof field), std::string("abc\0\0\0\0\0", 8));
  // One byte of room holds just the terminator.
  EXPECT_EQ(plat::CopyUtf8Field(field, 1, "abc"), 0u);
  EXPECT_EQ(field[0], 0);
  EXPECT_EQ(plat::CopyUtf8Field(nullptr, 8, "abc"), 0u);
}

}  // namespace
