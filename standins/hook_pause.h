// A request held in the middle of its call for a test: the pause switch of the stand-ins' test
// hooks (FILLWORKS_PAUSE, DATACENTER_PAUSE; test-only, part of the hook library qmx_standin_hooks).
// Its text is FUNC:DIR. A request of FUNC that is held adds the line FUNC to the file DIR/paused
// and waits there until DIR/go exists (at most 60 s): the test sees the call in progress by the
// first file and lets it go by the second.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace standin_hooks {

struct PauseSwitch {
  std::string func, dir;

  // Reads text (null: unset) split at its first ':'; whether it holds one.
  bool Read(const char* text) {
    const char* colon = text ? std::strchr(text, ':') : nullptr;
    if (!colon) return false;
    func.assign(text, static_cast<size_t>(colon - text));
    dir = colon + 1;
    return true;
  }

  // Holds the calling thread, in a request of function called, when that is the switch's FUNC:
  // every such request, or with firstOnly only the one that makes DIR/paused (a later one goes on
  // at once). A request whose line cannot be written is not held: no test would know of it.
  void Hold(const char* called, bool firstOnly) const noexcept {
    if (func.empty() || !called || func != called) return;
    try {
      const std::string paused = dir + "/paused", go = dir + "/go";
      const int fd =
          ::open(paused.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (firstOnly ? O_EXCL : 0), 0644);
      if (fd < 0) return;
      const std::string line = func + "\n";
      const bool written =
          ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      if (!written) return;
      for (int ms = 0; ms < 60000 && ::access(go.c_str(), F_OK) != 0; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
    }
  }
};

}  // namespace standin_hooks
