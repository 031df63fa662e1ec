// Pipe names and their local sockets.
//
// A pipe that the system names "NAME" is a Unix domain socket "NAME.sock" in a per-user runtime
// directory: "$XDG_RUNTIME_DIR/qmx" when that variable holds an absolute path, else
// "/tmp/qmx-<uid>". The directory is created with mode 0700 and must be a real directory (not a
// symbolic link) owned by the current user with mode exactly 0700; otherwise every mapping is
// refused, so that another local user can neither plant nor read our sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// A socket path (with its terminating NUL) must fit sockaddr_un::sun_path.
inline constexpr size_t kMaxSocketPath = 108;

// The runtime directory as described above; nothing is created or checked.
std::string RuntimeDirPath();

// Creates `dir` (mode 0700; the parent must exist) unless it exists, then checks it: a directory
// and not a symbolic link, owned by the effective uid, permission bits exactly 0700. Returns
// false with a readable *error when any check fails; an existing directory is never changed.
bool PrepareRuntimeDir(const std::string& dir, std::string* error);

// A pipe name may be used when it is a non-empty run of [A-Za-z0-9_.-] and is not "." or "..".
bool IsSafePipeName(std::string_view name);

// Maps a pipe name to its socket path in the runtime directory, preparing the directory first.
// Returns false with a readable *error for an unsafe name, a runtime directory that cannot be
// prepared, or a path of kMaxSocketPath bytes or more.
bool PipeSocketPath(std::string_view name, std::string* path, std::string* error);

// The same mapping in a given directory (prepared the same way); used by tests and stand-ins.
bool PipeSocketPathIn(const std::string& dir, std::string_view name, std::string* path, std::string* error);

// Checks that the process at the other end of the connected Unix socket `fd` runs under this
// process's effective uid (SO_PEERCRED, taken when the connection was made). Returns false with a
// readable *error for another user or when the credentials cannot be read.
bool CheckPeerIsCurrentUser(int fd, std::string* error);

}  // namespace plat
