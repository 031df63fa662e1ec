// The notifies (IRPCNotify) that Python code hands to asynchronous calls, as the module looks after
// them: the interpreter lock a notify waits for, what a notify that fails leaves behind, and the
// answers of the run's calls whose notify never ran.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <string>

#include "Trampolines.h"

namespace tl {

// Marks the calling thread as a notify waiting for the interpreter lock, from construction until
// Done (or destruction: also by the forced unwind that ends a thread asking a finalising
// interpreter for its lock). The mark is the engine's count (CStrategyEngine's
// "*PythonLockWaiters"), when the process has an engine: before its next callback the engine
// thread lets the lock go until every marked notify holds it. Nothing is marked on a thread that
// holds the lock already.
class LockWait {
 public:
  LockWait();
  ~LockWait() { Done(); }
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;
  void Done();

 private:
  std::atomic<int>* waiters_ = nullptr;
};

// A notify failed (interpreter lock held): its Python exception, or the text of a native failure
// (a notify class without Notify). The first failure since ResetNotifyReports prints its traceback
// (or text) on standard error; later ones are counted (PrintNotifyReports). The engine, when there
// is one, counts and reports it like a raising callback under the name "Notify": its log line,
// relayed to the strategy's OnError during a run, and runpy's result for raised callbacks.
void NotifyRaised(pybind11::error_already_set& e);
void NotifyFailed(const std::string& text);

// The notify passed on in place of target (borrowed, never null) for one asynchronous call that
// Python code makes of a native client (the engine's RPC client or trade API, a pipe client):
// forwards the answers to it. A notify made in Python keeps its Python object alive until the
// client lets go of this one (its answer delivered, or dropped), so a notify the script keeps no
// reference to still receives its answer. With countDropped (a call of the run's objects), when it
// goes without an answer having reached a Python Notify (the host dropped the call at the end of
// the run, or the interpreter was finalising) that answer is counted as dropped. Made with the
// interpreter lock held; the result holds the caller's count.
RefPtr<IRPCNotify> TrackedNotify(IRPCNotify* target, bool countDropped);

// The reports of one run or research session: ResetNotifyReports when runpy or InitResearchMode
// begins one; PrintNotifyReports when it ends (runpy's return, research mode's Stop, the exit
// handler): the count of further failed notifies, and one warning line with the answers dropped
// since the last report, each printed only when not zero. Any thread.
void ResetNotifyReports();
void PrintNotifyReports();

}  // namespace tl
