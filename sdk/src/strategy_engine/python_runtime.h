// The Python interpreter of the host process, as the engine sees it: the lock turn of a live
// run's idle callback, the lock handed to the notifies between two callbacks and before OnStop,
// and the lock let go while the engine waits for threads that may need it.
#pragma once

#include <chrono>

#include "strategy/NotifyTurns.h"

// When the process carries an initialised Python interpreter and the calling thread holds its
// lock, releases the lock and takes it back at once, so that other Python threads get a turn.
// Otherwise does nothing. Never starts or ends an interpreter.
void YieldPythonInterpreter();

// When the calling thread holds the lock of a live interpreter: a hand-off to the notifies
// (`turns`, counted by the Python module; strategy/NotifyTurns.h). Lets the lock go until every
// begun notify (whenever it began: the module lists them for the process) has returned and none
// waits for the lock any more, or NotifyTurns::kMaxPerHandOff began in this hand-off, then takes
// it back; never later than the deadline (NotifyTurns::kHandOffWaitMs after it let it go, when
// not given). So, up to those bounds, every notify that waited for the lock runs, and every
// notify that began runs to its end, before the caller goes on. A begun notify that sleeps
// outside Python (on an event, a lock, a socket: with none left to begin, the module finds its
// thread asleep on anything but the interpreter lock) is not waited for while it sleeps; when all
// do and none waits, the lock is not let go at all (one look at each a call). A notify let begin
// beyond the count shares the lock with the caller's Python code as any Python thread does (the
// interpreter's switch interval) and is waited for from the next hand-off on; one still running
// at the time bound (it waits for something, the engine's next step perhaps) is given up on: no
// later hand-off waits for it. The caller holds no lock a notify may need. Otherwise does
// nothing. May end the thread like PythonUnlocked's destructor.
void HandPythonLockToWaiters(NotifyTurns& turns) noexcept(false);
void HandPythonLockToWaiters(NotifyTurns& turns, std::chrono::steady_clock::time_point deadline) noexcept(false);

// When the calling thread holds the lock of a live interpreter: lets it go until no notify of a
// run is running (`turns.running`), at most until the deadline, then takes it back. Otherwise
// does nothing. May end the thread like PythonUnlocked's destructor.
void WaitForPythonNotifies(NotifyTurns& turns, std::chrono::steady_clock::time_point deadline) noexcept(false);

// For its lifetime the calling thread does not hold the interpreter lock: when the process
// carries an initialised interpreter that is not finalising and this thread holds its lock, the
// constructor releases it and the destructor takes it back. Otherwise it does nothing. The engine
// holds one while it waits for threads (the service host's workers, the modules' and the trade
// module's threads) that may be waiting for the lock to call into Python: a Python host calls the
// engine with the lock held. Nothing inside the scope may touch Python except through code that
// takes the lock itself. The destructor may end the thread (the interpreter's own way of ending a
// thread that asks for the lock of a finalising interpreter), hence noexcept(false).
class PythonUnlocked {
 public:
  PythonUnlocked();
  ~PythonUnlocked() noexcept(false);
  // Whether the constructor let the lock go.
  bool Released() const { return state_ != nullptr; }
  PythonUnlocked(const PythonUnlocked&) = delete;
  PythonUnlocked& operator=(const PythonUnlocked&) = delete;

 private:
  void* state_ = nullptr;  // the thread state released, null when nothing was
};
