/*
 * Exercises the rules that turn a pipe name into a Unix socket path inside a private per-user
 * directory, and the check that a connected peer runs as the same user. Tests that touch the file
 * system work below a TempDir of their own, and those that depend on XDG_RUNTIME_DIR swap it
 * through ScopedRuntimeEnv. Refusals are mostly checked by a fragment of the error text as well as
 * by the result, so rewording those messages in the platform code breaks tests here. The cases
 * that need a second user run only as root.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/env.h"
#include "platform/ipc_path.h"
#include "temp_dir.h"

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. The failure value
// 0xFFFF has bits outside the 07777 mask and so cannot equal a real mode.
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
  // Tells a variable that was unset from one that was set but empty, so the destructor restores
  // the right one of the two.
  bool had_;
  std::string old_;
};

TEST(RuntimeDir, PathFollowsXdgRuntimeDir) {
  const std::string fallback = "/tmp/qmx-" + std::to_string(geteuid());
  {
    // The trailing slash must not be doubled in the result.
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
  // The umask clears owner write and every group and other bit: 0700 & ~0277 = 0500.
  const mode_t old = umask(0277);  // would leave 0500 without the explicit chmod
  std::string err;
  const bool ok = plat::PrepareRuntimeDir(tmp.path() + "/qmx", &err);
  // The umask belongs to the whole process, so it goes back before an ASSERT can leave the test.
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
  // mkdir's mode is filtered by the umask; chmod sets exactly 0755.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  EXPECT_FALSE(plat::PrepareRuntimeDir(open, &err));
  EXPECT_NE(err.find("0755"), std::string::npos) << err;
  EXPECT_EQ(ModeOf(open), 0755u);  // refused, not repaired

  // The target was accepted above, so only the link itself can be the reason for refusal.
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
    // Mode 0700 is right here, which leaves the owner as the only thing to refuse.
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
  // The name is a std::string so that the case with an embedded zero byte keeps all three bytes.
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
  // The test did not create the directory; the mapping calls did, with the private mode.
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST(PipeName, SocketPathStaysUnder108Bytes) {
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/qmx";
  // The first 1 is the terminating zero. With a limit of 108 and a 30-byte dir, room is 107 - 36 =
  // 71, and the path is 30 + 1 + 71 + 5 = 107 bytes.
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

TEST(PeerCheck, AcceptsOnlyTheSameUser) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string err;
  // Both ends of a socketpair carry the credentials of the process that made it.
  EXPECT_TRUE(plat::CheckPeerIsCurrentUser(sv[0], &err)) << err;
  close(sv[0]);
  close(sv[1]);
  EXPECT_FALSE(plat::CheckPeerIsCurrentUser(-1, &err));
  EXPECT_FALSE(err.empty());

  if (geteuid() != 0) GTEST_SKIP() << "another user's peer needs root to set up";
  // A child that becomes another user connects to a socket we listen on.
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // mkdtemp makes the directory 0700, which the child could not traverse after changing user.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = tmp.path() + "/peer.sock";
  // Strictly less, because the copy below includes the terminating zero.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connecting needs write permission on the socket file.
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group changes first: once the uid is dropped, the process may no longer change its gid.
    // The distinct exit codes show which step failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int c = socket(AF_UNIX, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    char b;
    (void)!read(c, &b, 1);  // wait until the parent has looked
    _exit(0);
  }
  // Guard against a child that could not connect (no hang: give up after a generous while).
  pollfd pfd{listener, POLLIN, 0};
  // The listener turns readable when a connection is pending. On timeout the child is killed and
  // reaped before FAIL returns.
  if (poll(&pfd, 1, 30000) != 1) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the child never connected";
  }
  const int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  EXPECT_FALSE(plat::CheckPeerIsCurrentUser(conn, &err));
  EXPECT_NE(err.find("uid 65534"), std::string::npos) << err;
  // Closing the connection ends the child's blocking read, so it must come before waitpid, or both
  // processes would wait for each other.
  close(conn);
  close(listener);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
