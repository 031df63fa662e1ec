/*
 * Checks LogImpl through spdlog: each test that writes installs a LogCapture first, writes through
 * an object from Open, then compares the captured "[level] text" lines. Covered are the level
 * mapping, text passed through untouched, the bounded printf formatter, the default file name and
 * the reference count that starts at 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "LogImpl.h"
#include "log_capture.h"

namespace {

struct LogDeleter {
  void operator()(LogImpl* l) const { l->Release(); }
};

// Create hands out a count of 0, so the AddRef here makes the one reference that LogDeleter later
// releases.
std::unique_ptr<LogImpl, LogDeleter> Open(const char* name) {
  LogImpl* log = LogImpl::Create(name);
  log->AddRef();
  return std::unique_ptr<LogImpl, LogDeleter>(log);
}

TEST(ModuleLog, LevelsMapOntoTheProcessLogger) {
  LogCapture capture;
  auto log = Open("m.log");
  struct Case {
    size_t level;
    int result;
    const char* line;  // null: nothing written
  };
  // Level 8 is accepted (result 0) yet writes nothing, while 9 is over the limit and answers that
  // limit, 8. The -1 converts to the largest size_t, so it is over the limit too.
  const Case cases[] = {
      {0, 0, "[off] text"},     {3, 0, "[off] text"},  {4, 0, "[error] text"},   {5, 0, "[warning] text"},
      {6, 0, "[info] text"},    {7, 0, "[info] text"}, {8, 0, nullptr},           {9, 8, nullptr},
      {static_cast<size_t>(-1), 8, nullptr},
  };
  for (const Case& c : cases) {
    capture.Clear();
    EXPECT_EQ(log->Write(c.level, "text"), c.result) << c.level;
    const auto lines = capture.Lines();
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u) << c.level;
      EXPECT_EQ(lines[0], c.line) << c.level;
    } else {
      EXPECT_TRUE(lines.empty()) << c.level;
    }
  }
  EXPECT_EQ(log->GetLevel(), 8);
}

TEST(ModuleLog, TextIsWrittenAsGiven) {
  LogCapture capture;
  auto log = Open("");
  EXPECT_EQ(log->Write(6, "a {} b %s"), 0);
  EXPECT_EQ(log->Write(6, nullptr), 0);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"[info] a {} b %s", "[info] "}));
}

TEST(ModuleLog, PrintfFormatsBoundedLines) {
  LogCapture capture;
  auto log = Open("x");
  EXPECT_EQ(log->Printf(4, "%s=%d", "count", 5), 0);
  const std::string big(5000, 'x');
  EXPECT_EQ(log->Printf(6, "%s", big.c_str()), 0);
  EXPECT_EQ(log->Printf(9, "%s", "above the limit"), 8);
  // The bounded formatter's own directives: 64-bit "%L", counted "%*s", and "%lld" as a 32-bit
  // "%l" followed by "ld".
  EXPECT_EQ(log->Printf(7, "%L|%*s|%lld", int64_t{1} << 40, size_t{3}, "abcdef", 7), 0);
  const auto lines = capture.Lines();
  // Four Printf calls but three lines, since level 9 was refused.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[error] count=5");
  EXPECT_EQ(lines[1], "[info] " + std::string(LogImpl::kLineSize - 1, 'x'));
  EXPECT_EQ(lines[2], "[info] 1099511627776|abc|7ld");
}

TEST(ModuleLog, ObjectFaces) {
  EXPECT_EQ(Open(nullptr)->FileName(), "MoudleLog.log");
  EXPECT_EQ(Open("")->FileName(), "MoudleLog.log");
  auto log = Open("mine.log");
  EXPECT_EQ(log->FileName(), "mine.log");
  EXPECT_STREQ(log->GetParam("@ILog"), "");
  EXPECT_EQ(log->SetParam("a", "b"), 0);

  // Created with the count 0: one Release without AddRef does not destroy it.
  LogImpl* fresh = LogImpl::Create("f");
  fresh->Release();
  EXPECT_EQ(fresh->RefCount(), -1);
  // The count goes from -1 to 0 to 1, and the last Release returns it to 0 as for an object from
  // Open.
  fresh->AddRef();
  fresh->AddRef();
  fresh->Release();
}

}  // namespace
