// The interpreter is already in the process (the Python host, or a Java host that embeds it), so
// its entry points are looked up in the process's global scope rather than loaded by name.
#include "strategy_engine/python_runtime.h"

#include <atomic>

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

std::atomic<bool> g_reportedAbsent{false};

}  // namespace

void YieldPythonInterpreter() {
  const auto isInitialized = Lookup<IntFn>("Py_IsInitialized");
  const auto gilCheck = Lookup<IntFn>("PyGILState_Check");
  const auto save = Lookup<SaveFn>("PyEval_SaveThread");
  const auto restore = Lookup<RestoreFn>("PyEval_RestoreThread");
  if (!isInitialized || !gilCheck || !save || !restore) {
    if (!g_reportedAbsent.exchange(true)) QLOG_INFO_("No Python runtime in the process: the interpreter lock is not yielded");
    return;
  }
  if (!isInitialized() || !gilCheck()) return;
  void* state = save();
  if (state) restore(state);
}
