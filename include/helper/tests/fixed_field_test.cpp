// The fixed-width field writers and reader (helper/FixedField.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "helper/FixedField.h"

namespace {

// Each writer on a 6-byte field that held "xxxxxx": what the whole field holds afterwards.
TEST(FixedField, WritersCutToTheWidthAndDifferOnlyInTheBytesAfterTheText) {
  struct Case {
    std::string text;
    std::string put;     // Put: the text's first 5 bytes, a zero byte, the old bytes after it
    std::string zeroed;  // PutZeroed: the text up to its first zero byte, cut to 5, zeros after
  };
  const Case cases[] = {
      {"", std::string("\0xxxxx", 6), std::string(6, '\0')},
      {"ab", std::string("ab\0xxx", 6), std::string("ab\0\0\0\0", 6)},
      {"abcde", std::string("abcde\0", 6), std::string("abcde\0", 6)},
      {"abcdefgh", std::string("abcde\0", 6), std::string("abcde\0", 6)},
      {std::string("a\0b", 3), std::string("a\0b\0xx", 6), std::string("a\0\0\0\0\0", 6)},
  };
  for (const Case& c : cases) {
    char field[6];
    std::memset(field, 'x', sizeof field);
    Put(field, c.text);
    EXPECT_EQ(std::string(field, sizeof field), c.put) << "Put of " << c.text.size() << " bytes";
    std::memset(field, 'x', sizeof field);
    PutZeroed(field, c.text);
    EXPECT_EQ(std::string(field, sizeof field), c.zeroed)
        << "PutZeroed of " << c.text.size() << " bytes";
  }
}

TEST(FixedField, ReaderStopsAtTheFirstZeroByteOrTheWidth) {
  char full[4] = {'a', 'b', 'c', 'd'};  // no zero byte: all four
  EXPECT_EQ(FieldText(full), "abcd");
  char part[4] = {'a', '\0', 'c', 'd'};
  EXPECT_EQ(FieldText(part), "a");
  char one[1] = {};
  Put(one, "abc");  // a one-byte field holds only its zero byte
  EXPECT_EQ(FieldText(one), "");
}

}  // namespace
