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

namespace {

using std::chrono::steady_clock;

// Polls until done() or the deadline; true when done. Polled: the counters are changed by another
// library, and std::atomic's wait and notify pair up only within one library (each keeps its own
// table of waiters).
template <class Done>
bool PollUntil(Done done, steady_clock::time_point deadline) {
  for (int spins = 0; !done(); ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      if (steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  return true;
}

// The longest time the lock may take to come back for no thread to have held it meanwhile: one
// running Python code holds it until the interpreter's switch interval (5 ms) has passed after the
// lock was asked back, native code that keeps it until its end.
constexpr std::chrono::microseconds kTakenAtOnce{1000};

uint32_t BegunCount(const NotifyTurns& turns) {
  return static_cast<uint32_t>(turns.begun.load() & NotifyTurns::kCountMask);
}

// Whether every notify begun since the last hand-off is inside native code (read `outside` first:
// a notify leaves native code before it returns).
bool AllBegunOutside(const NotifyTurns& turns) {
  const uint64_t outside = turns.outside.load();
  const uint64_t begun = turns.begun.load();
  return (outside >> 32) == (begun >> 32) && (begun & NotifyTurns::kCountMask) <= (outside & NotifyTurns::kCountMask);
}

// The hand-off in progress (made and ended with the lock held), ended whichever way the function
// leaves: the next one waits only for the notifies that begin after it.
class HandOffMark {
 public:
  explicit HandOffMark(NotifyTurns& turns) : turns_(turns) {
    turns.admitted.store(0);
    turns.handingOff.store(true);
  }
  ~HandOffMark() {
    turns_.handingOff.store(false);
    const uint64_t next = ((turns_.begun.load() >> 32) + 1) << 32;
    turns_.begun.store(next);
    turns_.outside.store(next);
  }
  HandOffMark(const HandOffMark&) = delete;
  HandOffMark& operator=(const HandOffMark&) = delete;

 private:
  NotifyTurns& turns_;
};

}  // namespace

void HandPythonLockToWaiters(NotifyTurns& turns) noexcept(false) {
  HandPythonLockToWaiters(turns, steady_clock::now() + std::chrono::milliseconds(NotifyTurns::kHandOffWaitMs));
}

void HandPythonLockToWaiters(NotifyTurns& turns, steady_clock::time_point deadline) noexcept(false) {
  if (!Api().HeldHere()) return;
  HandOffMark mark(turns);  // set with the lock held: every notify that takes it sees the mark
  const auto noMoreToBegin = [&] {
    return turns.waiting.load() == 0 || turns.admitted.load() >= NotifyTurns::kMaxPerHandOff;
  };
  for (;;) {
    steady_clock::time_point asked;
    {
      PythonUnlocked unlocked;
      if (!unlocked.Released()) return;
      // A notify counts itself as begun before it stops waiting, so `waiting` is read first.
      PollUntil([&] { return noMoreToBegin() && (BegunCount(turns) == 0 || AllBegunOutside(turns)); }, deadline);
      asked = steady_clock::now();
    }
    // The lock is back. A notify that began just before the lock was asked back holds it no
    // longer than a switch interval: it is given its turn again, to its end. The lock taken back at
    // once with none left to begin and every begun notify inside native code: they wait outside
    // Python (on an event, a lock, a socket), and waiting for their end could hold the run to the
    // bound for every callback; they go on beside the caller.
    if (BegunCount(turns) == 0 || steady_clock::now() >= deadline) return;
    if (steady_clock::now() - asked < kTakenAtOnce && noMoreToBegin() && AllBegunOutside(turns)) return;
  }
}

void WaitForPythonNotifies(NotifyTurns& turns, steady_clock::time_point deadline) noexcept(false) {
  if (turns.running.load() == 0) return;
  PythonUnlocked unlocked;
  if (!unlocked.Released()) return;
  PollUntil([&] { return turns.running.load() == 0; }, deadline);
}

PythonUnlocked::PythonUnlocked() {
  const PythonApi& api = Api();
  if (api.HeldHere()) state_ = api.save();
}

PythonUnlocked::~PythonUnlocked() noexcept(false) {
  if (state_) Api().restore(state_);
}
