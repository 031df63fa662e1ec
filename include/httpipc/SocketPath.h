// Where the pipes of this package live. The one place the package maps pipe names; the rule
// itself is the platform layer's (platform/ipc_path.h): a pipe NAME is the Unix socket
// "<runtime dir>/NAME.sock", the runtime directory "$XDG_RUNTIME_DIR/qmx" or "/tmp/qmx-<uid>"
// (mode exactly 0700, owned by us, checked), NAME a run of [A-Za-z0-9_.-] other than "." and "..",
// the whole path shorter than 108 bytes.
#pragma once

#include <string>

namespace httpipc {

// The socket path of pipe `name`, or "" (with the reason in *why when given) when the name or the
// runtime directory is refused.
std::string SocketPathForPipe(const std::string& name, std::string* why = nullptr);

// True when the peer of the connected Unix socket fd runs under our effective uid (SO_PEERCRED);
// false with the reason in *why otherwise.
bool PeerIsSameUser(int fd, std::string* why = nullptr);

}  // namespace httpipc
