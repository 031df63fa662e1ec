// The run's directories made absolute, PATH set-up and the locations of a run's logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tests/temp_dir.h"
#include "utils/env_setup.h"

namespace {

// The log path moves only the system log, while the user log stays under /p/log. Option 0 adds no
// run directory, and 1, 2 and 7 put r1 into both paths. Of these only 2 clears initUser.
TEST(RunLogPaths, FollowLogPathAndTheSubdirectoryOption) {
  struct Case {
    std::string logPath;
    int subDir;
    std::string sys, user;
    bool initUser;
  };
  // With "/var/l" and 7, the given path replaces the default directory and r1 follows it, giving
  // /var/l/r1/strategy.log. Backslashes in a given path come out as slashes.
  const std::vector<Case> cases = {
      {"", 0, "/t/logs/strategylog/strategy.log", "/p/log/strategy_user.log", true},
      {"", 1, "/t/logs/strategylog/r1/strategy.log", "/p/log/r1/strategy_user.log", true},
      {"", 2, "/t/logs/strategylog/r1/strategy.log", "/p/log/r1/strategy_user.log", false},
      {"C:\\x\\logs", 0, "C:/x/logs/strategy.log", "/p/log/strategy_user.log", true},
      {"/var/l", 7, "/var/l/r1/strategy.log", "/p/log/r1/strategy_user.log", true},
  };
  for (const Case& c : cases) {
    const RunLogPaths p = ComputeRunLogPaths(c.logPath, "/t/logs/strategylog", "/p", c.subDir, "r1");
    EXPECT_EQ(p.systemFile, c.sys) << c.logPath << " " << c.subDir;
    EXPECT_EQ(p.userFile, c.user);
    EXPECT_EQ(p.initUserLog, c.initUser);
  }
}

// A dot within a name is accepted, but "." and ".." as whole names are refused, as are both kinds
// of slash and a newline.
TEST(RunLogPaths, OnlySafeNamesBecomeSubdirectories) {
  for (const char* ok : {"bt_2024-01", "回测一", "a.b"}) EXPECT_TRUE(IsSafeDirName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "a\nb", "/abs"}) EXPECT_FALSE(IsSafeDirName(bad)) << bad;
  EXPECT_FALSE(IsSafeDirName(std::string(129, 'a')));
}

// A relative directory is resolved against the working directory of the moment, links and ".."
// resolved; an absolute one and "" stay as they are.
TEST(AbsoluteDir, ResolvesRelativeDirectoriesOnce) {
  plat_test::TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Canonical, because the expected paths must hold no links even if the scratch directory is
  // reached through one.
  const std::filesystem::path root = std::filesystem::canonical(scratch.path());
  std::filesystem::create_directories(root / "inst" / "Python");
  std::filesystem::create_directory_symlink(root / "inst", root / "link");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back after the loop for later
  // tests.
  std::filesystem::current_path(root);
  const struct {
    std::string given, resolved;
  } cases[] = {
      {"", ""},
      {"/opt/qmx/../inst", "/opt/qmx/../inst"},
      {"inst", (root / "inst").string()},
      {"./inst/Python/..", (root / "inst").string()},
      {"link/Python", (root / "inst" / "Python").string()},
      {"missing/dir", (root / "missing" / "dir").string()},
  };
  // "missing/dir" does not exist and still becomes absolute.
  for (const auto& c : cases) EXPECT_EQ(AbsoluteDir(c.given), c.resolved) << c.given;
  std::filesystem::current_path(before);
}

TEST(SetEnvironmentV, PrependsTheRunDirectoriesAndKeepsALongPathWhole) {
  const char* saved = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string savedPath = saved ? saved : "";
  // Each entry carries the length reached so far (/opt/dir0, /opt/dir10, /opt/dir21), so none
  // repeats.
  std::string old;
  while (old.size() < 6000) old += "/opt/dir" + std::to_string(old.size()) + ":";
  old += "/usr/bin";
  setenv("PATH", old.c_str(), 1);

  const std::string expected =
      "/i:/r:/i/Python:/i/Python/Lib/site-packages/qmxsdk:/i/Python/Lib:" + old;
  EXPECT_EQ(SetEnvironmentV("/i", "/r"), expected);
  // Reads PATH back, since the returned text alone would not show that the environment changed.
  EXPECT_EQ(std::string(std::getenv("PATH")), expected);
  // A second run with the same directories does not grow PATH.
  EXPECT_EQ(SetEnvironmentV("/i", "/r"), expected);
  // Without an install path only the run path goes in front.
  EXPECT_EQ(RunPathEntries("", "/r"), std::vector<std::string>{"/r"});

  setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
