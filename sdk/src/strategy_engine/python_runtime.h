// The Python interpreter of the host process, as the engine sees it: the lock turn of a live
// run's idle callback, the lock handed to the notifies waiting for it between two callbacks, and
// the lock let go while the engine waits for threads that may need it.
#pragma once

#include <atomic>

// When the process carries an initialised Python interpreter and the calling thread holds its
// lock, releases the lock and takes it back at once, so that other Python threads get a turn.
// Otherwise does nothing. Never starts or ends an interpreter.
void YieldPythonInterpreter();

// When the calling thread holds the lock of a live interpreter: lets it go until `waiters` (the
// threads waiting for the lock to run a notify, counted by the Python module, which takes one
// off once it holds the lock) has dropped to 0, then takes it back (once those notifies are done
// with it). So every notify that waited for the lock runs before the caller goes on; other
// Python threads are not waited for. The caller holds no lock a notify may need. Otherwise does
// nothing. May end the thread like PythonUnlocked's destructor.
void HandPythonLockToWaiters(std::atomic<int>& waiters) noexcept(false);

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
