// The host's timer service behind "/sys/timer" (svc::ITimer).
//
// Modules add periodic timers from any thread; the engine queue's idle callback calls OnTimers,
// which fires every due timer in ascending id order. A callback answers its next period (> 0) or
// ends its timer (0 or less).
//
// Due test. Intervals are measured on a clock that never steps (the steady clock), compared as
// signed numbers: a timer is due when at least one period has passed since it was added or last
// fired. A step of the wall clock, forwards or backwards, therefore neither fires every timer at
// once nor silences them. The wall clock is only what callbacks receive as "now" (milliseconds
// since 1970). A timer added while OnTimers runs (from a callback) is not considered in that pass:
// it fires at the earliest one period after it was added.
//
// Threads: AddTimer and OnTimers take one recursive lock; callbacks run while it is held, so a
// callback may add timers, and AddTimer from another thread waits for the pass to end. A
// callback that throws is logged and its timer removed; nothing escapes OnTimers.
//
// Lifetime: created with the count 1 (the host's reference); the last Release destroys it and its
// table without calling any callback. Callback objects are not counted: a module keeps its
// callback alive while its timer exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "svc/svc_interface.h"

// The two clocks of the timer service; tests replace them.
class IServiceClock {
 public:
  // Milliseconds of a monotonic clock (any origin): intervals are measured on it.
  virtual int64_t SteadyMs() = 0;
  // Wall-clock milliseconds since 1970: the "now" handed to callbacks.
  virtual int64_t WallMs() = 0;

 protected:
  ~IServiceClock() = default;
};

// The process's real clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
IServiceClock& SystemServiceClock();

class TimerImpl final : public svc::ITimer {
 public:
  // clock: not owned, must outlive the object; null selects SystemServiceClock().
  explicit TimerImpl(IServiceClock* clock = nullptr);
  TimerImpl(const TimerImpl&) = delete;
  TimerImpl& operator=(const TimerImpl&) = delete;

  // IObject. Release destroys the object when it drops the last reference. SetParam stores
  // nothing (0). GetParam: the service itself (as svc::ITimer*) for a name containing "@ITimer",
  // otherwise null.
  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;

  // svc::ITimer. 0 and a new timer with the next id, or -1 (nothing stored) without a callback.
  int AddTimer(intptr_t first, intptr_t unused1, intptr_t unused2, uint64_t periodMs, svc::ITimerCallback* callback,
               intptr_t second) override;

  // Fires the due timers (see the header note). A call from inside a callback does nothing.
  void OnTimers();

  // For tests and diagnostics.
  std::vector<int32_t> TimerIds() const;
  int32_t RefCount() const { return m_ref.load(); }

 private:
  struct Timer {
    intptr_t first = 0;
    intptr_t second = 0;
    svc::ITimerCallback* callback = nullptr;
    uint64_t periodMs = 0;
    int64_t lastSteadyMs = 0;  // when it was added or last fired
    uint64_t addedInPass = 0;  // pass number at the addition: skipped by that pass
  };

  ~TimerImpl();
  int32_t NextIdLocked();

  std::atomic<int32_t> m_ref{1};
  IServiceClock* m_clock;
  mutable std::recursive_mutex m_mu;
  std::map<int32_t, Timer> m_timers;
  int32_t m_nextId = 1;
  uint64_t m_pass = 0;
  bool m_inPass = false;
};
