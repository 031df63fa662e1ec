// Where the pipes of this system live: named pipes are Unix domain sockets in a per-user
// runtime directory, and both ends check that the peer runs under the same user.
#pragma once

#include <string>

namespace httpipc {

// The socket path of the pipe NAME: "<dir>/<NAME>.sock", where <dir> is "$XDG_RUNTIME_DIR/qmx"
// when XDG_RUNTIME_DIR is set to an absolute path, else "/tmp/qmx-<uid>". The directory is
// created with mode 0700 when missing and must be a real directory (not a link) owned by the
// caller's effective uid with mode exactly 0700. NAME must be a non-empty run of [A-Za-z0-9_.-]
// and neither "." nor "..". The whole path must be shorter than 108 bytes.
// Returns "" (and writes the reason into *why when given) when any of this fails.
std::string SocketPathForPipe(const std::string& name, std::string* why = nullptr);

// True when the peer of the connected Unix socket fd runs under the caller's effective uid
// (SO_PEERCRED). False, with the reason in *why, otherwise.
bool PeerIsSameUser(int fd, std::string* why = nullptr);

}  // namespace httpipc
