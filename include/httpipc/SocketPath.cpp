/*
 * Wraps the platform layer's path mapping and peer check, copying the reason for a refusal to *why
 * only when the caller passed one.
 */
#include "httpipc/SocketPath.h"

#include "platform/ipc_path.h"

namespace httpipc {

std::string SocketPathForPipe(const std::string& name, std::string* why) {
  std::string path, error;
  if (!plat::PipeSocketPath(name, &path, &error)) {
    if (why) *why = error;
    return std::string();
  }
  return path;
}

bool PeerIsSameUser(int fd, std::string* why) {
  std::string error;
  const bool ok = plat::CheckPeerIsCurrentUser(fd, &error);
  if (!ok && why) *why = error;
  return ok;
}

}  // namespace httpipc
