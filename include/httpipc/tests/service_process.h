// Runs the test pipe service (qmx_pipe_service) as a separate process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace httpipc_test {

// Points XDG_RUNTIME_DIR at a fresh private directory of this process (once), so the sockets of
// a test run never meet those of another.
void UsePrivateRuntimeDir();

class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the service on pipe `name` and waits until its socket accepts connections.
  bool Start(const std::string& name, const std::vector<std::string>& extraArgs = {});
  // SIGTERM and wait.
  void Stop();
  // SIGKILL and wait: the service dies without cleaning up.
  void Kill();
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

}  // namespace httpipc_test
