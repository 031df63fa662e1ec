#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/env.h"
#include "platform/ipc_path.h"
#include "temp_dir.h"

namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// Sets or clears XDG_RUNTIME_DIR for one test and puts the old value back.
class ScopedRuntimeEnv {
 public:
  explicit ScopedRuntimeEnv(const char* value) {
    had_ = plat::GetEnv("XDG_RUNTIME_DIR", &old_);
    if (value) setenv("XDG_RUNTIME_DIR", value, 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScopedRuntimeEnv() {
    if (had_) setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  bool had_;
  std::string old_;
};

TEST(RuntimeDir, PathFollowsXdgRuntimeDir) {
  const std::string fallback = "/tmp/qmx-" + std::to_string(geteuid());
  {
    ScopedRuntimeEnv env("/run/user/1000/");
    EXPECT_EQ(plat::RuntimeDirPath(), "/run/user/1000/qmx");
  }
  {
    ScopedRuntimeEnv env("relative/dir");  // not absolute: ignored
    EXPECT_EQ(plat::RuntimeDirPath(), fallback);
  }
  {
    ScopedRuntimeEnv env(nullptr);
    EXPECT_EQ(plat::RuntimeDirPath(), fallback);
  }
}

TEST(RuntimeDir, CreatesPrivateDirectoryWhateverTheUmask) {
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const mode_t old = umask(0277);  // would leave 0500 without the explicit chmod
  std::string err;
  const bool ok = plat::PrepareRuntimeDir(tmp.path() + "/qmx", &err);
  umask(old);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(ModeOf(tmp.path() + "/qmx"), 0700u);
  // An existing good directory is accepted again.
  EXPECT_TRUE(plat::PrepareRuntimeDir(tmp.path() + "/qmx", &err)) << err;
}

TEST(RuntimeDir, RefusesUnsafeDirectories) {
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string good = tmp.path() + "/good";
  std::string err;
  ASSERT_TRUE(plat::PrepareRuntimeDir(good, &err)) << err;

  const std::string open = tmp.path() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  EXPECT_FALSE(plat::PrepareRuntimeDir(open, &err));
  EXPECT_NE(err.find("0755"), std::string::npos) << err;
  EXPECT_EQ(ModeOf(open), 0755u);  // refused, not repaired

  const std::string link = tmp.path() + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_FALSE(plat::PrepareRuntimeDir(link, &err));
  EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;

  const std::string file = tmp.path() + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(plat::PrepareRuntimeDir(file, &err));
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;

  EXPECT_FALSE(plat::PrepareRuntimeDir(tmp.path() + "/missing/qmx", &err));
  EXPECT_NE(err.find("cannot create"), std::string::npos) << err;

  EXPECT_FALSE(plat::PrepareRuntimeDir("relative", &err));

  if (geteuid() == 0) {  // only root can give a directory away
    const std::string foreign = tmp.path() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(plat::PrepareRuntimeDir(foreign, &err));
    EXPECT_NE(err.find("owned by uid 65534"), std::string::npos) << err;
  }
}

TEST(PipeName, OnlySafeNamesMapToSockets) {
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/qmx";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"qmxservice", true},
      {"0b6b5c1e-2f1a-4c3d-9e8f-0123456789ab_read", true},
      {"a.b-c_D9", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {"服务", false},
      {std::string("a\0b", 3), false},
      {"a\\b", false},
  };
  for (const auto& c : cases) {
    std::string path, err;
    EXPECT_EQ(plat::PipeSocketPathIn(dir, c.name, &path, &err), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(path, dir + "/" + c.name + ".sock");
    } else {
      EXPECT_NE(err.find("refused"), std::string::npos) << err;
    }
  }
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST(PipeName, SocketPathStaysUnder108Bytes) {
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/qmx";
  const size_t room = plat::kMaxSocketPath - 1 - (dir.size() + 1 + 5);  // "/" and ".sock"
  ASSERT_GT(room, 1u);
  std::string path, err;
  EXPECT_TRUE(plat::PipeSocketPathIn(dir, std::string(room, 'n'), &path, &err)) << err;
  EXPECT_EQ(path.size(), plat::kMaxSocketPath - 1);
  EXPECT_FALSE(plat::PipeSocketPathIn(dir, std::string(room + 1, 'n'), &path, &err));
  EXPECT_NE(err.find("108"), std::string::npos) << err;
}

TEST(PipeName, MapsIntoTheRuntimeDirectory) {
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  ScopedRuntimeEnv env(tmp.path().c_str());
  std::string path, err;
  ASSERT_TRUE(plat::PipeSocketPath("svc", &path, &err)) << err;
  EXPECT_EQ(path, tmp.path() + "/qmx/svc.sock");
  EXPECT_EQ(ModeOf(tmp.path() + "/qmx"), 0700u);
  // A runtime directory someone opened up is refused for every name.
  ASSERT_EQ(chmod((tmp.path() + "/qmx").c_str(), 0777), 0);
  EXPECT_FALSE(plat::PipeSocketPath("svc", &path, &err));
  EXPECT_NE(err.find("0777"), std::string::npos) << err;
}

}  // namespace
