// The interpreter is already in the process (the Python host, or a Java host that embeds it), so
// its entry points are looked up in the process's global scope rather than loaded by name.
#include "strategy_engine/python_runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "log/LogSpd.h"
#include "platform/dynlib.h"

namespace {

using IntFn = int (*)();
using SaveFn = void* (*)();
using RestoreFn = void (*)(void*);

template <class T>
T Lookup(const char* name) {
  return reinterpret_cast<T>(plat::ProcessSymbol(name));
}

// The entry points the engine uses, looked up once; all null without an interpreter.
struct PythonApi {
  IntFn isInitialized = Lookup<IntFn>("Py_IsInitialized");
  IntFn isFinalizing = Lookup<IntFn>("_Py_IsFinalizing");
  IntFn gilCheck = Lookup<IntFn>("PyGILState_Check");
  SaveFn save = Lookup<SaveFn>("PyEval_SaveThread");
  RestoreFn restore = Lookup<RestoreFn>("PyEval_RestoreThread");
  bool Present() const { return isInitialized && isFinalizing && gilCheck && save && restore; }
  // The calling thread holds the lock of a live interpreter.
  bool HeldHere() const { return Present() && isInitialized() && !isFinalizing() && gilCheck(); }
};

const PythonApi& Api() {
  static const PythonApi api;
  return api;
}

std::atomic<bool> g_reportedAbsent{false};

}  // namespace

void YieldPythonInterpreter() {
  const PythonApi& api = Api();
  if (!api.Present()) {
    if (!g_reportedAbsent.exchange(true)) QLOG_INFO_("No Python runtime in the process: the interpreter lock is not yielded");
    return;
  }
  PythonUnlocked turn;  // released and taken back at once
}

void HandPythonLockToWaiters(std::atomic<int>& waiters) noexcept(false) {
  PythonUnlocked unlocked;
  if (!unlocked.Released()) return;
  // Each waiting notify takes one off once it holds the lock (or once it gives up waiting), so
  // this ends; a notify that begins waiting meanwhile is let in too. Polled: the count is changed
  // by another library, and std::atomic's wait and notify pair up only within one library (each
  // keeps its own table of waiters).
  for (int spins = 0; waiters.load() > 0; ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

PythonUnlocked::PythonUnlocked() {
  const PythonApi& api = Api();
  if (api.HeldHere()) state_ = api.save();
}

PythonUnlocked::~PythonUnlocked() noexcept(false) {
  if (state_) Api().restore(state_);
}
