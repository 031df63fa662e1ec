// The turns of a Python host's notifies (answers of asynchronous calls that run Python code on the
// thread that delivers them) at the interpreter lock: the counters the engine and the Python module
// share. The engine owns one set for its life (it is never destroyed) and answers its address, as a
// decimal number, to GetParam("*PythonNotifyTurns"). Each field says who writes it; what both sides
// write with the lock held is ordered by the lock.
//
// Before an outermost callback the engine thread, which holds the lock during a run, hands it over
// while a notify waits for it or a begun one (whenever it began, of any client) has not returned:
// it lets the lock go until those have returned and none waits any more, letting in at most
// kMaxPerHandOff that begin meanwhile, and takes it back no later than kHandOffWaitMs after it let
// it go, so that a notify waiting for the engine cannot hold the run (HandPythonLockToWaiters). A
// begun notify asleep outside Python (`allBegunAsleep`) is not waited for, until it runs Python
// code again; one still running at the bound is given up on (`giveUpOnRunning`) and never waited
// for again.
// Before OnStop the engine closes the run (openRun 0, closedRun the run), lock held: a notify of
// that run that takes the lock later does not begin (its answer is counted as dropped), nor does
// the notify of a call made from then on until the run has given its strategy back; those running
// are waited for, the hand-off and this wait together up to kHandOffWaitMs.
//
// The two libraries are built apart: the record begins with its size and layout version, and the
// module uses no record whose size or version differs from its own (mismatched builds).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct NotifyTurns {
  static constexpr int kMaxPerHandOff = 16;
  static constexpr int kHandOffWaitMs = 1000;
  static constexpr uint32_t kLayoutVersion = 5;

  // Written once at construction, never changed: what a user of the address checks first.
  const uint32_t size = sizeof(NotifyTurns);
  const uint32_t version = kLayoutVersion;

  // Threads waiting for the lock to run a notify (the module: one more before it asks for the
  // lock, one less once it holds it, or once the thread ends meanwhile).
  std::atomic<int> waiting{0};
  // True while a hand-off lets the lock go (the engine, lock held).
  std::atomic<bool> handingOff{false};
  // The notifies that began during the hand-off in progress (the module, lock held; the engine
  // sets 0 when it begins one).
  std::atomic<int> admitted{0};
  // The hand-offs begun so far, never 0 once one has begun (the engine, lock held, as it begins
  // one): a notify a hand-off let begin beyond its bound is not waited for in that hand-off.
  std::atomic<uint32_t> handOffs{0};
  // The begun notifies that have not returned and that no hand-off gave up on: the module lists
  // them (one more with the lock held as it begins one, one less as it returns or is given up on,
  // under the list's own lock).
  std::atomic<int> begun{0};
  // Whether every notify counted in `begun` may be passed: it sleeps outside Python, its thread
  // blocked in the kernel on anything but the interpreter lock (an event, a lock, a socket, a
  // sleep, a child), so it does not ask for the lock until that wait ends, or the hand-off in
  // progress let it begin beyond its bound. Told from the threads themselves, at no cost to the
  // notifies' code, the one found running last asked first. Set by the module before it counts a
  // notify (null until then); asked by the engine with the lock let go (while it polls) and held
  // (to make sure).
  std::atomic<bool (*)(const NotifyTurns&) noexcept> allBegunAsleep{nullptr};
  // Gives up on every notify counted in `begun` that may not be passed: they are counted no more,
  // and no later hand-off waits for them. Set with `allBegunAsleep`; called by the engine, lock
  // held, when a hand-off reaches its bound.
  std::atomic<void (*)(NotifyTurns&) noexcept> giveUpOnRunning{nullptr};
  // The run whose notifies may begin, 0 when none (the engine, lock held).
  std::atomic<uint64_t> openRun{0};
  // The run whose OnStop has begun, from then until the run gives its strategy back; 0 when none
  // (the engine, lock held). A call made meanwhile belongs to it: its notify never begins.
  std::atomic<uint64_t> closedRun{0};
  // Notifies of a run that began and have not returned (the module).
  std::atomic<int> running{0};

  // Whether the engine thread has a reason to hand the lock over (a relaxed look: a callback pays
  // no more when no notify is about).
  bool AnyToWaitFor() const {
    return waiting.load(std::memory_order_relaxed) != 0 ||
           begun.load(std::memory_order_relaxed) != 0;
  }
};

// Every layout to come keeps the size and the version first, where a build of another layout reads
// them.
static_assert(std::is_standard_layout_v<NotifyTurns>);
static_assert(offsetof(NotifyTurns, size) == 0 &&
              offsetof(NotifyTurns, version) == sizeof(uint32_t));
