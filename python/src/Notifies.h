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
// on the caller's thread, inside OnStop). A notify that begins is listed among the begun notifies
// (the engine's `begun`; the list is the process's, shared by every client's notifies) and, for a
// run, among the run's running notifies, until the turn goes: every hand-off before a callback
// waits for it while it runs Python code, until one gives up on it at its bound (it is then taken
// off the list), and OnStop waits for it. A thread that held the lock already (a notify the trade
// module runs inside the caller's own call) counts only among the run's running notifies: the
// callback before it does not wait for it, but OnStop does.
//
// The engine does not wait for a begun notify that sleeps outside Python: the module answers it
// (NotifyTurns::allBegunAsleep) from the threads of the listed notifies as the kernel sees them,
// blocked in a system call on anything but the interpreter lock (a thread that wants the lock
// sleeps on the lock's own words, inside the interpreter's runtime state). A turn that begins
// keeps its thread's own /proc/thread-self/syscall and stat (right under any PID namespace), opened
// on that thread by its first notify and closed as the thread ends, under the list's lock, when
// none of its turns is listed; the look reads those descriptors (a thread woken and not yet run,
// still shown in the call it leaves, is told by its state). Nothing follows the notify's Python
// code: it runs as fast as anywhere, under the profile or trace function it sets. When a thread
// cannot be looked at (the file cannot be opened or read, or the process does not export the
// interpreter's runtime state) the notify is waited for as one running Python code, and the first
// time in the process it is said on standard error and in the engine's log.
class NotifyTurn {
 public:
  explicit NotifyTurn(uint64_t run);
  ~NotifyTurn();
  NotifyTurn(const NotifyTurn&) = delete;
  NotifyTurn& operator=(const NotifyTurn&) = delete;
  bool Begin();

 private:
  friend bool AllBegunAsleep(const NotifyTurns& turns) noexcept;
  friend void GiveUpOnRunning(NotifyTurns& turns) noexcept;
  void StopWaiting();
  void Unlist();  // the list's lock held
  // Whether the hand-off `handOff` (in progress) may pass it: it let it begin beyond its bound, or
  // it sleeps outside Python (AsleepOutsidePython). The list's lock held.
  bool MayPass(uint32_t handOff, const char** cannotLook) const;
  NotifyTurns* turns_ = nullptr;  // null when nothing is counted
  uint64_t run_;
  bool lockHeld_ = false;  // the thread held the lock already: nothing counted
  bool waiting_ = false;
  bool running_ = false;
  bool begun_ = false;    // was listed among the begun turns
  bool listed_ = false;   // listed and counted in turns_->begun (the list's lock)
  uint32_t beyond_ = 0;   // the hand-off that let it begin beyond its bound, 0 for none
  int syscallFile_ = -1;  // its thread's /proc/thread-self/syscall, -1 when it cannot be looked at
  int statFile_ = -1;     // its thread's /proc/thread-self/stat, -1 likewise
  NotifyTurn* prev_ = nullptr;  // the list of begun turns (its own lock)
  NotifyTurn* next_ = nullptr;
};

// Whether every notify listed in the engine's `begun` may be passed: it sleeps outside Python, or
// the hand-off in progress let it begin beyond its bound; the one found running last is asked
// first. The answer the module gives the engine (lock held or not).
bool AllBegunAsleep(const NotifyTurns& turns) noexcept;

// Takes every listed notify that may not be passed off the list: no hand-off waits for it any
// more. The engine's call when a hand-off reaches its bound (lock held).
void GiveUpOnRunning(NotifyTurns& turns) noexcept;

// Whether the kernel finds the thread whose /proc/thread-self/syscall and /proc/thread-self/stat
// are open as `syscallFile` and `statFile` asleep in a system call other than a wait for the
// interpreter lock: the syscall file says "running", or "-1 ..." for a thread blocked outside a
// system call, or the call's number and its arguments, a futex's address first; a futex inside the
// interpreter's runtime state is the lock's (its condition or its mutex). A thread woken from its
// call and not yet run is still shown in it: two reads, the stat file first (asleep only when its
// state is not running, 'R'), then the syscall file (why two suffice: the definition). Unknown (a
// file unreadable, no runtime state to tell the lock's futexes by): not asleep, so the engine
// waits, and `*cannotLook` names why.
bool AsleepOutsidePython(int syscallFile, int statFile, const char** cannotLook);

// The same of the thread of this process with id `thread` (gettid), by its
// /proc/self/task/<id>/syscall and stat: not asleep when there is no such thread.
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
