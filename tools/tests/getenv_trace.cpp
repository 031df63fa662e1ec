// The run tracer of tools/check_no_test_hooks.sh: one library, loaded into a run twice over.
//   LD_PRELOAD  it defines getenv and secure_getenv for the process: each call appends
//               "getenv NAME OBJECT" (OBJECT: the file of the code that called) to the trace file,
//               then answers from the environment as the C library does;
//   LD_AUDIT    the dynamic loader tells it of every object loaded, dlopen'ed ones included, also
//               those unloaded before the end: each appends "load PATH".
// The trace file is named by QMX_GETENV_TRACE (nothing is written without it). Lines are written
// whole with one write call each (O_APPEND), so threads do not mix them. Test-only.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

extern "C" char** environ;

namespace {

// The value of name in the environment (the C library's reading), without calling it.
char* Lookup(const char* name) {
  if (!name || !environ) return nullptr;
  const size_t n = std::strlen(name);
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

void Append(const char* a, const char* b, const char* c) {
  const char* path = Lookup("QMX_GETENV_TRACE");
  if (!path || !*path) return;
  char line[4096];
  size_t at = 0;
  for (const char* part : {a, " ", b, " ", c, "\n"}) {
    const size_t n = std::strlen(part);
    if (at + n >= sizeof line) return;
    std::memcpy(line + at, part, n);
    at += n;
  }
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line, at);
  (void)w;
  close(fd);
}

thread_local bool tracing = false;

char* Traced(const char* name, void* caller) {
  if (!tracing) {
    tracing = true;
    Dl_info info{};
    const char* object = dladdr(caller, &info) && info.dli_fname && *info.dli_fname ? info.dli_fname : "?";
    Append("getenv", name ? name : "(null)", object);
    tracing = false;
  }
  return Lookup(name);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) char* getenv(const char* name) {
  return Traced(name, __builtin_return_address(0));
}

extern "C" __attribute__((visibility("default"))) char* secure_getenv(const char* name) {
  return Traced(name, __builtin_return_address(0));
}

extern "C" __attribute__((visibility("default"))) unsigned int la_version(unsigned int) {
  return LAV_CURRENT;
}

extern "C" __attribute__((visibility("default"))) unsigned int la_objopen(struct link_map* map, Lmid_t,
                                                                           uintptr_t*) {
  if (map && map->l_name && *map->l_name) Append("load", map->l_name, "-");
  return 0;
}
