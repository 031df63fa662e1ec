#include "log/LogSpd.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/forked_child_wait.h"

namespace fs = std::filesystem;

namespace {

class LogSpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmx_logspd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> Lines(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

constexpr uint64_t kMiB = 1 << 20;

TEST_F(LogSpdTest, MacroLinesCarryThePatternAndTheSourceLocation) {
  LogSpd& log = LogSpd::GetInstance();
  EXPECT_EQ(&log, &LogSpd::GetInstance());
  log.Init(QLOG_INFO, Path("a.log").c_str(), false, kMiB, 3);
  const int line = __LINE__ + 1;
  QLOG_INFO_("hello {} {}", 42, "世界");
  QLOG_WARN_("second");
  auto lines = Lines("a.log");  // every accepted line is flushed at once
  ASSERT_EQ(lines.size(), 2u);
  const std::regex pattern(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[info\] \[\d+\] \[logspd_test\.cpp:(\d+)\] hello 42 世界$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, pattern)) << lines[0];
  EXPECT_EQ(std::stoi(m[1]), line);
  EXPECT_NE(lines[1].find("] [warning] ["), std::string::npos) << lines[1];
}

TEST_F(LogSpdTest, PrintWritesTheTextUnformattedWithoutALocation) {
  LogSpd log;
  log.Init(QLOG_TRACE, Path("p.log").c_str(), false, kMiB, 3);
  log.Print(QLOG_ERROR, "a {} b {:d}", false);
  log.Print(QLOG_INFO, nullptr, true);
  auto lines = Lines("p.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\[[^\]]+\] \[error\] \[\d+\] \[:\] a \{\} b \{:d\}$)"))) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[:] ")) << lines[1];
}

TEST_F(LogSpdTest, LevelsFilterAtInfoAndAtTheGivenLevel) {
  const char* names[] = {"trace", "debug", "info", "warning", "error", "critical", "off"};
  struct Case {
    int level;
    std::vector<std::string> written;
  } cases[] = {
      {QLOG_TRACE, {"info", "warning", "error", "critical", "off"}},  // never trace or debug
      {QLOG_WARN, {"warning", "error", "critical", "off"}},
      {QLOG_ERROR, {"error", "critical", "off"}},
      {QLOG_OFF, {"off"}},
  };
  for (const auto& c : cases) {
    LogSpd log;
    const std::string name = "lv" + std::to_string(c.level) + ".log";
    log.Init(c.level, Path(name).c_str(), false, kMiB, 3);
    for (int lv = QLOG_TRACE; lv <= QLOG_OFF; ++lv) log.Print(lv, "x", false);
    log.Print(-1, "bad", false);  // not a level: nothing, and no crash
    log.Print(9, "bad", false);
    log.Logger()->flush();  // lines at level off are not flushed by level
    std::vector<std::string> got;
    for (const auto& line : Lines(name))
      for (const char* n : names)
        if (line.find(std::string("] [") + n + "] [") != std::string::npos) got.push_back(n);
    EXPECT_EQ(got, c.written) << "level " << c.level;
  }
  // The macros test the threshold before formatting: below info nothing is formatted.
  LogSpd::GetInstance().Init(QLOG_TRACE, Path("macro.log").c_str(), false, kMiB, 3);
  EXPECT_FALSE(LogSpd::GetInstance().ShouldLog(QLOG_DEBUG));
  EXPECT_TRUE(LogSpd::GetInstance().ShouldLog(QLOG_INFO));
  EXPECT_FALSE(LogSpd::GetInstance().ShouldLog(7));
  QLOG_DEBUG_("{}", "not written");
  EXPECT_TRUE(Lines("macro.log").empty());
}

// A line below the threshold of every sink (the file's, the extra sink's) is not even formatted;
// one an extra sink takes still is, and reaches it.
TEST_F(LogSpdTest, MacrosSkipLinesThatNoSinkTakes) {
  struct Case {
    int file;
    int extra;  // -1: no extra sink
    bool info, warn;
  };
  for (const Case& c : {Case{QLOG_WARN, -1, false, true}, Case{QLOG_ERROR, QLOG_ERROR, false, false},
                        Case{QLOG_WARN, QLOG_TRACE, true, true}, Case{QLOG_INFO, QLOG_ERROR, true, true}}) {
    SCOPED_TRACE("file " + std::to_string(c.file) + " extra " + std::to_string(c.extra));
    LogSpd log;
    std::ostringstream extraOut;
    if (c.extra >= 0) {
      auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(extraOut);
      sink->set_level(static_cast<spdlog::level::level_enum>(c.extra));
      log.SetExtraSink(sink);
    }
    log.Init(c.file, Path("skip.log").c_str(), false, kMiB, 3);
    EXPECT_EQ(log.ShouldLog(QLOG_INFO), c.info);
    EXPECT_EQ(log.ShouldLog(QLOG_WARN), c.warn);
    EXPECT_TRUE(log.ShouldLog(QLOG_ERROR));
    if (c.extra >= 0 && c.extra <= QLOG_INFO) {
      log.Print(QLOG_INFO, "to the extra sink", true);
      EXPECT_NE(extraOut.str().find("to the extra sink"), std::string::npos);
    }
  }
}

TEST_F(LogSpdTest, EmptyPathChangesNothing) {
  LogSpd log;
  log.Init(QLOG_INFO, Path("keep.log").c_str(), false, kMiB, 3);
  auto before = log.Logger();
  log.Init(QLOG_INFO, "", false, kMiB, 3);
  log.Init(QLOG_INFO, nullptr, false, kMiB, 3);
  EXPECT_EQ(log.Logger(), before);
  log.Print(QLOG_INFO, "still here", false);
  ASSERT_EQ(Lines("keep.log").size(), 1u);

  LogSpd empty;
  empty.Init(QLOG_INFO, "", false, kMiB, 3);
  EXPECT_EQ(empty.Logger(), spdlog::default_logger());
}

TEST_F(LogSpdTest, RotatesBySizeAndKeepsAtMostTheGivenCount) {
  LogSpd log;
  log.Init(QLOG_INFO, Path("r.log").c_str(), false, 2048, 2);
  const std::string text(100, 'x');
  for (int i = 0; i < 200; ++i) log.Print(QLOG_INFO, text.c_str(), false);
  log.Logger()->flush();
  EXPECT_TRUE(fs::exists(Path("r.log")));
  EXPECT_TRUE(fs::exists(Path("r.1.log")));
  EXPECT_TRUE(fs::exists(Path("r.2.log")));
  EXPECT_FALSE(fs::exists(Path("r.3.log")));
  for (const char* f : {"r.log", "r.1.log", "r.2.log"}) EXPECT_LE(fs::file_size(Path(f)), 2048u) << f;
}

TEST_F(LogSpdTest, FailedInitReportsAndFallsBackToTheConsole) {
  LogSpd log;
  log.Init(QLOG_INFO, Path("ok.log").c_str(), false, kMiB, 3);
  ASSERT_NE(log.Logger(), spdlog::default_logger());
  for (uint64_t maxSize : {uint64_t{0}, kMiB}) {
    // A zero size is refused by the file sink; a path below a regular file cannot be created.
    std::ofstream(Path("file")) << "x";
    const std::string bad = maxSize == 0 ? Path("z.log") : Path("file/sub/x.log");
    testing::internal::CaptureStderr();
    log.Init(QLOG_INFO, bad.c_str(), false, maxSize, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("spdlog init error.", 0), 0u) << err;
    // The earlier logger was dropped: lines go to spdlog's default console logger.
    EXPECT_EQ(log.Logger(), spdlog::default_logger());
  }
  log.Print(QLOG_ERROR, "to the console", true);
  EXPECT_EQ(Lines("ok.log").size(), 0u);
}

TEST_F(LogSpdTest, ExtraSinkReceivesTheLoggersLines) {
  LogSpd log;
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%v");
  log.SetExtraSink(sink);
  log.Init(QLOG_ERROR, Path("e.log").c_str(), false, kMiB, 3);
  log.Print(QLOG_DEBUG, "debug", false);
  log.Print(QLOG_INFO, "info", false);
  log.Print(QLOG_ERROR, "error", false);
  // The extra sink keeps its own threshold (all) behind the logger's (info); the file its own.
  EXPECT_EQ(out.str(), "info|info\nerror|error\n");
  ASSERT_EQ(Lines("e.log").size(), 1u);
}

// A child forked after Init ends with its own status: neither its exit (spdlog's registry goes with
// the static objects) nor an Init of its own waits for the periodic flusher, whose thread only the
// parent has; the parent's logger goes on.
TEST_F(LogSpdTest, AChildForkedAfterInitEndsAndMayStartALogOfItsOwn) {
  LogSpd log;
  log.Init(QLOG_INFO, Path("parent.log").c_str(), false, kMiB, 3);
  for (const bool ownInit : {false, true}) {
    SCOPED_TRACE(ownInit ? "after an Init of its own" : "at once");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (ownInit) {
        log.Init(QLOG_INFO, Path("child.log").c_str(), false, kMiB, 3);
        log.Print(QLOG_INFO, "child line", false);
      }
      std::exit(5);
    }
    EXPECT_EQ(plat_test::WaitForForkedChild(child), "exited=5");
  }
  EXPECT_EQ(Lines("child.log").size(), 1u);
  log.Print(QLOG_INFO, "parent line", false);
  EXPECT_EQ(Lines("parent.log").size(), 1u);
}

TEST(LogSpdConsole, BeforeInitLinesGoToTheDefaultLogger) {
  LogSpd log;
  EXPECT_EQ(log.Logger(), spdlog::default_logger());
  EXPECT_EQ(LogSpd::GetInstance().Logger(), spdlog::default_logger());
  EXPECT_TRUE(LogSpd::GetInstance().ShouldLog(QLOG_INFO));
}

}  // namespace
