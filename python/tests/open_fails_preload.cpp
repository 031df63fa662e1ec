// A test library that makes one file impossible to open, as in a process out of file descriptors:
// preloaded (LD_PRELOAD) into a test's child process, it stands in for the C library's open() and
// open64(), and every open of the path named in QMX_OPEN_FAILS (read once per process; none when
// unset) fails with EMFILE ("Too many open files"). Every other open goes to the C library. The
// Python tests use it on /proc/thread-self/syscall, which the module opens to look at its notify
// threads. Never installed.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);

int OpenUnlessFailing(const char* path, int flags, mode_t mode) {
  static const std::string failing = [] {
    const char* value = std::getenv("QMX_OPEN_FAILS");
    return std::string(value ? value : "");
  }();
  if (!failing.empty() && path && failing == path) {
    errno = EMFILE;
    return -1;
  }
  static const auto next = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenUnlessFailing(path, flags, mode);
}

// The same function: on this 64-bit system the C library's open and open64 are one.
extern "C" __attribute__((visibility("default"), alias("open"))) int open64(const char* path,
                                                                            int flags, ...);
