// AnsiToUtf8: the system code page is UTF-8, so texts pass through, cut at their first NUL.
#include <gtest/gtest.h>

#include <string>

#include "TextConv.h"

namespace {

TEST(AnsiToUtf8, PassesTextThroughUpToTheFirstNul) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"分钟线", "分钟线"},
      {std::string("ab\0cd", 5), "ab"},
      {"\xb7\xd6\xd6\xd3", "\xb7\xd6\xd6\xd3"},  // bytes that are not UTF-8 come back unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(tl::AnsiToUtf8(c.in), c.out);
  EXPECT_EQ(tl::AnsiToUtf8(static_cast<const char*>(nullptr)), "");
}

}  // namespace
