/*
 * Maps pipe names to socket paths inside a directory private to the user, and checks who is at the
 * other end of a connection. PipeSocketPath passes the directory from RuntimeDirPath to
 * PipeSocketPathIn, which tests the name and the path length before PrepareRuntimeDir touches the
 * disk. CheckPeerIsCurrentUser is a separate step that the caller makes on a connected socket.
 */
#include "platform/ipc_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/env.h"

namespace plat {

namespace {
std::string Errno(int e) { return std::strerror(e); }

// The mask keeps twelve bits, so the text has four digits at most and fits the buffer with its
// NUL.
std::string Octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}
}  // namespace

std::string RuntimeDirPath() {
  std::string base;
  // An empty or relative value counts as unset. "/run/user/1000/" gives "/run/user/1000/qmx", and
  // "/" gives "/qmx".
  if (GetEnv("XDG_RUNTIME_DIR", &base) && !base.empty() && base[0] == '/') {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return (base == "/" ? base : base + "/") + "qmx";
  }
  return "/tmp/qmx-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool PrepareRuntimeDir(const std::string& dir, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = "runtime directory " + dir + ": " + text;
    return false;
  };
  if (dir.empty() || dir[0] != '/') return fail("not an absolute path");
  // Creation is tried without asking first whether the name exists, which leaves no gap between
  // test and creation. EEXIST is not a failure: it leads on to the same checks a new directory
  // gets.
  if (mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the directory is ours, so set the mode exactly.
    if (chmod(dir.c_str(), 0700) != 0) return fail("cannot set mode 0700: " + Errno(errno));
  } else if (errno != EEXIST) {
    return fail("cannot create: " + Errno(errno));
  }
  // Check what the name now refers to without following a link, through one open descriptor.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved because lstat may overwrite it. The lstat only picks the wording; the
    // directory is refused whatever it finds.
    const int e = errno;
    struct stat lst;
    if (lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return fail("is a symbolic link; refused");
    if (e == ENOTDIR) return fail("is not a directory; refused");
    return fail("cannot open: " + Errno(e));
  }
  struct stat st;
  const bool ok = fstat(fd, &st) == 0;
  // Saved before close, which may change errno; it is used only when fstat failed.
  const int e = errno;
  close(fd);
  if (!ok) return fail("cannot examine: " + Errno(e));
  if (!S_ISDIR(st.st_mode)) return fail("is not a directory; refused");
  if (st.st_uid != geteuid())
    return fail("is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                std::to_string(geteuid()) + "); refused");
  // The set-id and sticky bits are compared too, so 01700 is refused just as 0750 is.
  if ((st.st_mode & 07777) != 0700)
    return fail("has mode " + Octal(st.st_mode) + ", not 0700; refused");
  if (error) error->clear();
  return true;
}

// With no slash allowed and the dot names excluded, a name cannot lead out of the directory. The
// ranges are spelled out, so the locale has no say in what passes.
bool IsSafePipeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool PipeSocketPathIn(const std::string& dir, std::string_view name, std::string* path, std::string* error) {
  if (!IsSafePipeName(name)) {
    // At most 64 bytes of the name are quoted, which bounds the message for a very long one.
    if (error) *error = "pipe name \"" + std::string(name.substr(0, 64)) + (name.size() > 64 ? "..." : "") +
                        "\" refused: only A-Z a-z 0-9 _ . - are allowed, and not \".\" or \"..\"";
    return false;
  }
  std::string full = dir + "/" + std::string(name) + ".sock";
  // size() leaves out the NUL, so 107 bytes is the longest path accepted.
  if (full.size() >= kMaxSocketPath) {
    if (error) *error = "socket path " + full + " is " + std::to_string(full.size()) + " bytes; it must stay under " +
                        std::to_string(kMaxSocketPath);
    return false;
  }
  if (!PrepareRuntimeDir(dir, error)) return false;
  if (path) *path = std::move(full);
  if (error) error->clear();
  return true;
}

bool PipeSocketPath(std::string_view name, std::string* path, std::string* error) {
  return PipeSocketPathIn(RuntimeDirPath(), name, path, error);
}

bool CheckPeerIsCurrentUser(int fd, std::string* error) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    if (error) *error = "cannot read the peer's credentials: " + Errno(errno);
    return false;
  }
  // Effective uids are compared, the same identity that PrepareRuntimeDir requires of the
  // directory's owner.
  if (cred.uid != geteuid()) {
    if (error) *error = "peer process " + std::to_string(cred.pid) + " runs as uid " + std::to_string(cred.uid) +
                        ", not as this user (uid " + std::to_string(geteuid()) + "); refused";
    return false;
  }
  if (error) error->clear();
  return true;
}

}  // namespace plat
