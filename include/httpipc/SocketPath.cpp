#include "httpipc/SocketPath.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace httpipc {
namespace {

bool SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

bool NameOk(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool DirOk(const std::string& dir, std::string* why) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SetWhy(why, "cannot create " + dir + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return SetWhy(why, "cannot stat " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return SetWhy(why, dir + " is not a directory");
  if (st.st_uid != geteuid()) return SetWhy(why, dir + " belongs to another user");
  if ((st.st_mode & 07777) != 0700) return SetWhy(why, dir + " must have mode 0700");
  return true;
}

}  // namespace

std::string SocketPathForPipe(const std::string& name, std::string* why) {
  if (!NameOk(name)) {
    SetWhy(why, "pipe name refused");
    return std::string();
  }
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') {
    dir = std::string(xdg) + "/qmx";
  } else {
    dir = "/tmp/qmx-" + std::to_string(geteuid());
  }
  if (!DirOk(dir, why)) return std::string();
  std::string path = dir + "/" + name + ".sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    SetWhy(why, "socket path too long");
    return std::string();
  }
  return path;
}

bool PeerIsSameUser(int fd, std::string* why) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return SetWhy(why, std::string("SO_PEERCRED: ") + std::strerror(errno));
  }
  if (cred.uid != geteuid()) return SetWhy(why, "peer uid " + std::to_string(cred.uid) + " is not ours");
  return true;
}

}  // namespace httpipc
