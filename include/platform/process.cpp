#include "platform/process.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

std::string ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return std::string();  // no real path is this long
    buf.resize(buf.size() * 2);
  }
}

std::string LibraryPathOf(const void* address) {
  if (!address) return std::string();
  Dl_info info{};
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return std::string();
  // The main program's entry in the loader's list has an empty name.
  if (map && map->l_name && *map->l_name) return map->l_name;
  if (map && map->l_name && !*map->l_name) return ExecutablePath();
  return info.dli_fname ? std::string(info.dli_fname) : std::string();
}

std::string DirName(std::string_view path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string_view::npos) return std::string();
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

void IgnoreSigpipeIfDefault() {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
  }
}

namespace {

// Path of a loaded libjvm.so, empty when none is loaded. Looked up in the loader's list of loaded
// objects: asking dlopen for the bare name would search the library path on disk first.
std::string LoadedJvmPath() {
  std::string found;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* out) -> int {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        const size_t slash = name.find_last_of('/');
        if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) != "libjvm.so") return 0;
        static_cast<std::string*>(out)->assign(name);
        return 1;
      },
      &found);
  return found;
}

}  // namespace

bool JavaVmInProcess() {
  using GetCreatedVMs = int (*)(void** vms, int count, int* found);
  auto fn = reinterpret_cast<GetCreatedVMs>(dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs"));
  if (!fn) {
    // The VM's library may be loaded without exposing its symbols to the process.
    const std::string path = LoadedJvmPath();
    if (void* jvm = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      fn = reinterpret_cast<GetCreatedVMs>(dlsym(jvm, "JNI_GetCreatedJavaVMs"));
      dlclose(jvm);
    }
  }
  if (!fn) return false;
  void* vm = nullptr;
  int found = 0;
  return fn(&vm, 1, &found) == 0 && found > 0;
}

}  // namespace plat
