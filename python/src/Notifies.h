// The notifies (IRPCNotify) that Python code hands to asynchronous calls, as the module looks after
// them: the interpreter lock a notify waits for, what a notify that fails leaves behind, and the
// answers of the run's calls whose notify never ran.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Trampolines.h"
#include "strategy/NotifyTurns.h"

namespace tl {

// One notify's turn at the interpreter lock, as the engine sees it (its NotifyTurns, when the
// process has an engine; strategy/NotifyTurns.h). From construction until the lock is held the
// thread is counted as waiting (also when the forced unwind that ends a thread asking a finalising
// interpreter for its lock destroys it): before its next callback the engine thread lets the lock
// go for the waiting notifies. Begin, with the lock held, says whether the notify may begin: not
// when it answers a call of a run (`run`, RunOfNewCall when the call was made; 0 for none) whose
// OnStop has begun, whatever the thread (also one that held the lock already: a refusal answered
// on the caller's thread, inside OnStop). A notify that begins is counted among the notifies begun
// since the engine's last hand-off (unless a hand-off lets it begin beyond its bound) and, for a
// run, among the run's running notifies, until the turn goes: the engine waits for them before its
// next callback and before OnStop. A thread that held the lock already (a notify the trade module
// runs inside the caller's own call) counts only among the run's running notifies: the callback
// before it does not wait for it, but OnStop does.
//
// The engine does not wait for a begun notify that sleeps outside Python: the module answers it
// (NotifyTurns::allBegunAsleep) from the threads of the counted notifies as the kernel sees them,
// blocked in a system call on anything but the interpreter lock (a thread that wants the lock
// sleeps on the lock's own words, inside the interpreter's runtime state). Nothing follows the
// notify's Python code: it runs as fast as anywhere, under the profile or trace function it sets.
class NotifyTurn {
 public:
  explicit NotifyTurn(uint64_t run);
  ~NotifyTurn();
  NotifyTurn(const NotifyTurn&) = delete;
  NotifyTurn& operator=(const NotifyTurn&) = delete;
  bool Begin();

 private:
  friend bool AllBegunAsleep(const NotifyTurns& turns) noexcept;
  void StopWaiting();
  void Uncount();
  NotifyTurns* turns_ = nullptr;  // null when nothing is counted
  uint64_t run_;
  bool lockHeld_ = false;  // the thread held the lock already: nothing counted
  bool waiting_ = false;
  bool running_ = false;
  bool begun_ = false;       // counted in turns_->begun, and listed among the begun turns
  uint32_t begunUnder_ = 0;  // the hand-offs before it began
  pid_t thread_ = 0;         // the kernel's id of its thread, once begun
  NotifyTurn* prev_ = nullptr;  // the list of begun turns (its own lock)
  NotifyTurn* next_ = nullptr;
};

// Whether every notify counted in the engine's `begun` (of the hand-off in progress) sleeps
// outside Python; the answer the module gives the engine (lock held or not).
bool AllBegunAsleep(const NotifyTurns& turns) noexcept;

// Whether the kernel finds the thread of this process with id `thread` (gettid) asleep in a system
// call other than a wait for the interpreter lock: its /proc/self/task/<id>/syscall says "running",
// or "-1 ..." for a thread blocked outside a system call, or the call's number and its arguments,
// a futex's address first; a futex inside the interpreter's runtime state is the lock's (its
// condition or its mutex). Unknown (no such file, no runtime state to tell the lock's futexes
// by): not asleep, so the engine waits.
bool AsleepOutsidePython(pid_t thread);

// The run a call made now belongs to (its notify does not begin once that run's OnStop has begun):
// 0 outside a run with a strategy. A call made once OnStop has begun (in OnStop, or by a thread or
// a notify meanwhile) belongs to the closed run: its answer is never delivered, only counted as
// dropped.
uint64_t RunOfNewCall();

// A notify failed (interpreter lock held): the exception of the Python error indicator (set;
// cleared here; a native failure is set there as RuntimeError). The first failure since
// ResetNotifyReports prints its traceback on standard error; later ones are counted
// (PrintNotifyReports). The engine, when there is one, counts and reports it like a raising
// callback under the name "Notify": its log line, relayed to the strategy's OnError during a run
// (the exception's type and text), and runpy's result for raised callbacks. Kept in plain pointers
// throughout: a finalising interpreter may end the thread while it prints (the lock let go for the
// write), and that unwind must not touch Python; the references are then left to it.
void NotifyRaised();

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
