// How a test waits for a child it forked: at most 20 s (a guard, not a measurement), then the child
// is killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

namespace plat_test {

// "exited=N" (N the status, -1 when the child did not exit), or "hung" (the child was killed).
// Tests compare it with "exited=" and the status they expect.
inline std::string WaitForForkedChild(pid_t child) {
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child)
      return "exited=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return "hung";
}

}  // namespace plat_test
