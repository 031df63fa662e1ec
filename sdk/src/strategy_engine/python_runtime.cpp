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

int BegunCount(const NotifyTurns& turns) { return turns.begun.load(); }

// How often the wait with the lock let go asks whether the begun notifies all sleep outside
// Python (the module reads each one's state from the system).
constexpr std::chrono::microseconds kAskAsleepEvery{100};

// Whether every begun notify may be passed: asleep outside Python, or let begin beyond the bound
// of the hand-off in progress (the module's answer, with or without the lock; none when the
// module has not said).
bool AllBegunAsleep(const NotifyTurns& turns) {
  const auto asleep = turns.allBegunAsleep.load();
  return asleep && asleep(turns);
}

// The hand-off in progress, begun and ended with the lock held, whichever way the function leaves.
class HandOff {
 public:
  explicit HandOff(NotifyTurns& turns) : turns_(turns) {
    uint32_t number = turns.handOffs.load() + 1;
    turns.handOffs.store(number != 0 ? number : 1);
    turns.admitted.store(0);
    turns.handingOff.store(true);
  }
  ~HandOff() { turns_.handingOff.store(false); }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

 private:
  NotifyTurns& turns_;
};

}  // namespace

void HandPythonLockToWaiters(NotifyTurns& turns) noexcept(false) {
  HandPythonLockToWaiters(
      turns, steady_clock::now() + std::chrono::milliseconds(NotifyTurns::kHandOffWaitMs));
}

void HandPythonLockToWaiters(NotifyTurns& turns,
                             steady_clock::time_point deadline) noexcept(false) {
  if (!Api().HeldHere()) return;
  HandOff handOff(turns);  // set with the lock held: every notify that takes it sees the mark
  const auto noMoreToBegin = [&] {
    return turns.waiting.load() == 0 || turns.admitted.load() >= NotifyTurns::kMaxPerHandOff;
  };
  for (;;) {
    // The lock held. With none left to begin and every begun notify asleep outside Python (on an
    // event, a lock, a socket), waiting for their end could hold the run to the bound for every
    // callback: they go on beside the caller, and the lock is not let go at all (one look at each
    // such notify a callback). One that wants the lock back is not asleep, also when it has not
    // run yet (a loaded machine). A notify counts itself as begun before it stops waiting, so
    // `waiting` is read first.
    if (noMoreToBegin() && (BegunCount(turns) == 0 || AllBegunAsleep(turns))) return;
    if (steady_clock::now() >= deadline) {
      // Those still running Python code go on beside the caller; no later hand-off waits for them.
      if (const auto giveUp = turns.giveUpOnRunning.load()) giveUp(turns);
      return;
    }
    {
      PythonUnlocked unlocked;
      if (!unlocked.Released()) return;
      steady_clock::time_point asked = steady_clock::now();  // the first look a while on
      PollUntil(
          [&] {
            if (!noMoreToBegin()) return false;
            if (BegunCount(turns) == 0) return true;
            const steady_clock::time_point now = steady_clock::now();
            if (now - asked < kAskAsleepEvery) return false;
            asked = now;
            return AllBegunAsleep(turns);
          },
          deadline);
    }
    // The lock is back. A begun notify that ran Python code meanwhile may have held it up to its
    // switch interval: it is given its turn again, to its end, unless it is asleep by now.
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
