/*
 * Spawns the pipe service as a child process, polls its socket until a connection succeeds, and
 * later signals and reaps it. The runtime directory must be set before the spawn, since the child
 * inherits the environment and the parent derives the socket path from it. The stored pid ties the
 * calls together: -1 means there is no child to signal.
 */
#include "service_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "httpipc/SocketPath.h"

extern char** environ;

namespace httpipc_test {

void UsePrivateRuntimeDir() {
  static bool done = false;
  if (done) return;
  done = true;
  // A writable static array: mkdtemp fills in the name in place, and the exit handler still reads
  // it.
  static char tmpl[] = "/tmp/qmx-ipc-test-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  });
}

namespace {
bool CanConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

bool ServiceProcess::Start(const std::string& name, const std::vector<std::string>& extraArgs) {
  UsePrivateRuntimeDir();
  Stop();
  std::vector<std::string> args = {QMX_PIPE_SERVICE, "--name", name};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&m_pid, QMX_PIPE_SERVICE, nullptr, nullptr, argv.data(), environ) != 0) {
    m_pid = -1;
    return false;
  }
  const std::string path = httpipc::SocketPathForPipe(name);
  // The probe connection is a handshake that never comes; the service drops it after a while.
  for (int i = 0; i < 500; ++i) {
    // The file alone proves nothing: one left by a killed service exists but refuses connections.
    if (access(path.c_str(), F_OK) == 0 && CanConnect(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

void ServiceProcess::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int st = 0;
  waitpid(m_pid, &st, 0);
  // Forgetting the reaped pid keeps a later Stop from signalling an unrelated process that reuses
  // it.
  m_pid = -1;
}

void ServiceProcess::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  int st = 0;
  waitpid(m_pid, &st, 0);
  m_pid = -1;
}

}  // namespace httpipc_test
