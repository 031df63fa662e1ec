// The engine's test hook for the kill and full-disk tests: a library the tests preload into a
// run's process (LD_PRELOAD; after the sanitizer runtime in the sanitizer build). It defines
// qmx_engine_test_point (strategy_engine/test_points.h), which the shipped library calls only
// when the process defines it, and acts on its own environment, read once per process:
//   "QMX_KILL_AT" = "POINT:N"        SIGKILL the N-th time (from 1) the run passes POINT
//   "QMX_THROW_AT" = "POINT:N,..."   a std::runtime_error ("test point POINT") leaves the point
//                                    the N-th time the process passes POINT (each point of the
//                                    list counted on its own)
//   "QMX_RESULT_DB_MAX_PAGES" = N    each day's evaluation runs with SQLite's max_page_count at N
//                                    pages: the result database cannot grow beyond it, as on a
//                                    full disk
//   "QMX_FORK_AT" = "POINT:N"        fork() the N-th time the process passes POINT: the child ends
//                                    at once with exit(5) (its exit handlers run); the run waits
//                                    for it (at most 20 s, then kills it) and prints
//                                    "FORK_AT POINT child exited=S" ("... child hung")
//   "QMX_SIGNAL_AT" = "POINT:N"      raise(SIGUSR1) on the engine thread the N-th time the process
//                                    passes POINT (a Python host's handler then runs at the next
//                                    check of its signals, before the next strategy callback)
//   "QMX_HOLD_FOR_NOTIFY_AT" = "POINT:N"  the N-th time the process passes POINT the engine thread
//                                    waits until a Python notify waits for the interpreter lock, or
//                                    the engine has handed the lock over before (the engine's notify
//                                    turns, include/strategy/NotifyTurns.h), at most 60 s, and
//                                    prints "HOLD_FOR_NOTIFY_AT POINT notify waiting" ("... handed
//                                    over before", "... none came")
#include <dlfcn.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/forked_child_wait.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/NotifyTurns.h"

namespace {

// "POINT:N" of an environment variable: the point and the pass (from 1) it acts on.
struct PointPass {
  std::string point;
  long pass = 0;
};

PointPass ParsePointPass(const std::string& spec) {
  PointPass p;
  const size_t colon = spec.rfind(':');
  if (colon != std::string::npos) {
    p.point = spec.substr(0, colon);
    p.pass = std::strtol(spec.c_str() + colon + 1, nullptr, 10);
  }
  return p;
}

PointPass ReadPointPass(const char* name) {
  const char* value = std::getenv(name);
  return ParsePointPass(value ? value : "");
}

// "POINT:N,POINT:N,...".
std::vector<PointPass> ReadPointPasses(const char* name) {
  std::vector<PointPass> list;
  const char* value = std::getenv(name);
  std::string rest = value ? value : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    list.push_back(ParsePointPass(rest.substr(0, comma)));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return list;
}

struct Settings {
  PointPass kill;
  PointPass fork;
  PointPass signal;
  PointPass holdForNotify;
  std::vector<PointPass> thrown;
  long maxPages = 0;
};

// QMX_FORK_AT: a child forked at the point ends at once with its own status.
void ForkHere(const char* point) {
  const pid_t child = fork();
  if (child == 0) std::exit(5);
  const std::string end = child < 0 ? "not forked" : plat_test::WaitForForkedChild(child);
  std::printf("FORK_AT %s child %s\n", point, end.c_str());
  std::fflush(stdout);
}

// The engine's notify turns, found through the engine library the process has loaded; null when
// there is none.
const NotifyTurns* EngineNotifyTurns() {
  void* library = dlopen("libqmxsdk.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!library) return nullptr;
  auto getEngine = reinterpret_cast<IStrategyEngine* (*)()>(dlsym(library, "GetStrategyEngine"));
  IStrategyEngine* engine = getEngine ? getEngine() : nullptr;
  const char* address = engine ? engine->GetParam("*PythonNotifyTurns") : nullptr;
  dlclose(library);  // the count RTLD_NOLOAD added: the library stays loaded
  if (!address || !*address) return nullptr;
  return reinterpret_cast<const NotifyTurns*>(static_cast<uintptr_t>(std::strtoull(address, nullptr, 10)));
}

// QMX_HOLD_FOR_NOTIFY_AT: the engine thread, the interpreter lock held, waits for a notify to ask
// for it, unless it handed the lock over before.
void HoldForNotify(const char* point) {
  const NotifyTurns* turns = EngineNotifyTurns();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const char* seen = "none came";
  while (turns && std::chrono::steady_clock::now() < end) {
    if (turns->handOffs.load() != 0) {
      seen = "handed over before";
      break;
    }
    if (turns->waiting.load() != 0) {
      seen = "notify waiting";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("HOLD_FOR_NOTIFY_AT %s %s\n", point, seen);
  std::fflush(stdout);
}

const Settings& Read() {
  static const Settings settings = [] {
    Settings s;
    s.kill = ReadPointPass("QMX_KILL_AT");
    s.fork = ReadPointPass("QMX_FORK_AT");
    s.signal = ReadPointPass("QMX_SIGNAL_AT");
    s.holdForNotify = ReadPointPass("QMX_HOLD_FOR_NOTIFY_AT");
    s.thrown = ReadPointPasses("QMX_THROW_AT");
    const char* pages = std::getenv("QMX_RESULT_DB_MAX_PAGES");
    s.maxPages = pages ? std::max(0L, std::strtol(pages, nullptr, 10)) : 0L;
    return s;
  }();
  return settings;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void qmx_engine_test_point(const char* point, sqlite3* db) {
  const Settings& s = Read();
  if (s.maxPages > 0 && db && std::strcmp(point, "evaluation_begin") == 0) {
    const std::string pragma = "PRAGMA max_page_count=" + std::to_string(s.maxPages);
    sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  }
  static long passes = 0;
  if (!s.kill.point.empty() && s.kill.point == point && ++passes == s.kill.pass) raise(SIGKILL);
  static long forkPasses = 0;
  if (!s.fork.point.empty() && s.fork.point == point && ++forkPasses == s.fork.pass) ForkHere(point);
  static long signalPasses = 0;
  if (!s.signal.point.empty() && s.signal.point == point && ++signalPasses == s.signal.pass) raise(SIGUSR1);
  static long holdPasses = 0;
  if (!s.holdForNotify.point.empty() && s.holdForNotify.point == point && ++holdPasses == s.holdForNotify.pass)
    HoldForNotify(point);
  static std::vector<long> throwPasses(s.thrown.size(), 0);
  for (size_t i = 0; i < s.thrown.size(); ++i) {
    if (s.thrown[i].point == point && ++throwPasses[i] == s.thrown[i].pass)
      throw std::runtime_error("test point " + s.thrown[i].point);
  }
}
