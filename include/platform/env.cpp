/*
 * Reads environment variables and puts directories in front of path lists, with one mutex shared
 * by the functions here. PrependPathList checks and joins its directories before locking, then
 * reads, compares and sets the variable under a single lock, so no other caller of these functions
 * can change it in between.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {

namespace {
// The mutex is built on first use, so calls made during static initialisation find it ready.
std::mutex& EnvMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool GetEnv(const char* name, std::string* value) {
  if (value) value->clear();
  if (!name || !*name) return false;
  std::lock_guard<std::mutex> lock(EnvMutex());
  const char* v = std::getenv(name);
  if (!v) return false;
  // Copied while the lock is held: a later setenv may invalidate the pointer from getenv.
  if (value) value->assign(v);
  return true;
}

std::string GetEnvOr(const char* name, const std::string& fallback) {
  std::string v;
  return GetEnv(name, &v) ? v : fallback;
}

bool PrependPathList(const char* name, const std::vector<std::string>& dirs, std::string* error) {
  if (!name || !*name || std::strchr(name, '=')) {
    if (error) *error = "invalid variable name";
    return false;
  }
  std::string prefix;
  std::vector<const std::string*> seen;
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    if (d.find(':') != std::string::npos) {
      if (error) *error = "directory \"" + d + "\" contains ':' and cannot be listed in " + name;
      return false;
    }
    bool repeat = false;
    for (const auto* s : seen) repeat = repeat || *s == d;
    if (repeat) continue;
    seen.push_back(&d);
    if (!prefix.empty()) prefix += ':';
    prefix += d;
  }
  std::lock_guard<std::mutex> lock(EnvMutex());
  const char* oldp = std::getenv(name);
  const std::string old = oldp ? oldp : "";
  if (prefix.empty()) return true;
  // The colon makes the match end at an entry: prefix "/a" matches "/a:/b" but not "/ab:/b", which
  // becomes "/a:/ab:/b".
  if (old == prefix || old.compare(0, prefix.size() + 1, prefix + ":") == 0) return true;
  const std::string value = old.empty() ? prefix : prefix + ":" + old;
  if (setenv(name, value.c_str(), 1) != 0) {
    if (error) *error = std::string("cannot set ") + name + ": " + std::strerror(errno);
    return false;
  }
  if (error) error->clear();
  return true;
}

}  // namespace plat
