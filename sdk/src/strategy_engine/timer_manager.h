// The engine's timer manager: timers ordered by due time, fired when the manager is told the time.
//
// Design of one pass (Update):
//   1. now 0 stands for the wall clock (read from the manager's clock); the current time becomes now.
//   2. Groups of equal due time are visited in ascending time order, starting with the first
//      group, as long as a group's time is not after now. Within a group timers fire in the order
//      they were inserted; timers appended to the group while it fires fire in the same loop.
//   3. A group 60 s or more behind now, and every group visited after it in the same pass, fires
//      with skip: no callback runs, a repeating cron timer is only moved to its next time.
//   4. The mutex is never held while a timer fires, so callbacks may add timers, run a nested
//      Update or shut the manager down. The pass takes each timer out of its group before firing
//      it (the timer's own Remove then still reports it as held, once). The pass keeps its place
//      in the groups; only when a nested pass ran or all was dropped meanwhile does it look its
//      group up again by time: a group a nested pass has erased is left behind and the pass goes
//      on with the first group after it; after Shutdown the pass ends. A group goes as soon as its
//      last timer is taken out, and that timer's pass then looks the time up again after the firing
//      (timers added at that time meanwhile fire in the same loop). When nothing else is due and
//      the firing added no timer due by now, ran no pass and dropped nothing, the pass ends
//      without taking the mutex again: a backtest pass fires one group under one hold of the mutex.
//   4a. Other threads only add timers due after the current time, so a group at or before it is
//      the engine thread's alone: its timers before the last leave it without the mutex (FireRun),
//      until a nested pass or a Shutdown. A thread handing events over then meets the firing
//      thread at the mutex once per group instead of once per event. What the engine thread alone
//      writes (timers taken out, passes, the line's start) sits on a cache line of its own; the
//      count of timers held is the count ever added (written by whoever adds) less that count.
//   5. A group created during the pass with a time before the group being fired waits for the next
//      Update.
//
// Threads: Update runs on the engine thread. AddLaterTimer and AddDeferredTimer may be called from
// any thread; the other operations belong to the engine thread. One non-recursive lock (ShortLock)
// guards the groups, the stopped flag, the filter, the base time and the current time.
//
// Layout: a group is an intrusive chain of its timers in insertion order, each timer holding the
// manager's share of itself while it is linked. Groups live in the line, a double-ended queue in
// ascending time order that only grows at the back (a timetable is laid out in time order) and
// shrinks at the front (passes fire from the front), or, when created out of order, in an ordered
// map beside it. A pass walks both in time order. A timer knows its group, so Remove looks nothing
// up. Timers are released outside the mutex. Later timers (with their shared counts) and the
// line's chunks come from process-wide pools of nodes cut from 2 MB blocks populated at once
// (huge pages where the kernel gives them), handed out in address order (platform/node_pool.h).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/single_threaded.h>
#include <vector>

#include "strategy_engine/cron_timer.h"

// Source of the wall clock (ticks since 1970 UTC). Tests install their own.
class ITimerClock {
 public:
  virtual ~ITimerClock() = default;
  virtual int64_t NowTicks() const = 0;
};

// The system clock.
class SystemTimerClock : public ITimerClock {
 public:
  int64_t NowTicks() const override;
};

namespace cron_timer {
// The timers of one due time, first to last in insertion order.
struct TimerGroup {
  BaseTimer* head = nullptr;
  BaseTimer* tail = nullptr;
};
}  // namespace cron_timer

namespace timer_detail {

// The manager's lock. It is held for a few hundred instructions at most and never while a callback
// runs, so a waiter spins briefly and then yields rather than sleeping. Releasing is a plain store
// (std::mutex pays a second atomic operation for it in a process with threads, and the engine
// takes the lock once per pass), and a process that has one thread takes and releases it with
// plain stores, as the C library's mutex does.
class ShortLock {
 public:
  void lock() noexcept {
    if (__libc_single_threaded) {
      held_.store(true, std::memory_order_relaxed);
      return;
    }
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    Wait();
  }
  bool try_lock() noexcept {
    if (held_.load(std::memory_order_relaxed)) return false;
    return !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  void Wait() noexcept;
  std::atomic<bool> held_{false};
};

// Hands out the group map's nodes from blocks of many, keeps returned nodes for reuse and frees
// the blocks with the manager: laying out and firing a timetable then costs no allocation per
// group. Only used under the manager's mutex.
class NodeSlab {
 public:
  NodeSlab() = default;
  ~NodeSlab();
  NodeSlab(const NodeSlab&) = delete;
  NodeSlab& operator=(const NodeSlab&) = delete;

  void* Take(size_t bytes);
  void Give(void* p, size_t bytes);

 private:
  static constexpr size_t kNodesPerBlock = 256;
  struct Free {
    Free* next;
  };
  size_t nodeBytes_ = 0;  // the one node size served; other sizes go to the heap
  Free* free_ = nullptr;
  std::vector<void*> blocks_;
  char* cursor_ = nullptr;
  size_t left_ = 0;
};

template <class T>
struct SlabAllocator {
  using value_type = T;
  NodeSlab* slab;
  explicit SlabAllocator(NodeSlab* s) noexcept : slab(s) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& other) noexcept : slab(other.slab) {}
  T* allocate(size_t n) {
    return static_cast<T*>(n == 1 ? slab->Take(sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      slab->Give(p, sizeof(T));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const SlabAllocator<U>& other) const noexcept {
    return slab == other.slab;
  }
};

// The chunks of a manager's line of groups (std::deque blocks of kLineChunkBytes) come from the
// pooled storage of later timers (platform/node_pool.h); other requests from the heap.
inline constexpr size_t kLineChunkBytes = 512;
void* TakeLineChunk();
void GiveLineChunk(void* p) noexcept;

// Small callback objects that travel with a timer from another thread to the engine thread (the
// trade bridge's events) come from the same pooled storage: nodes of kCallbackNodeBytes, taken on
// one thread and given back on another without a lock per node. A node is one cache line (the
// blocks are 2 MB-aligned): the engine thread freeing one node and the pushing thread making the
// next never write to the same line.
inline constexpr size_t kCallbackNodeBytes = 64;
void* TakeCallbackNode();
void GiveCallbackNode(void* p) noexcept;

template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() noexcept = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) == kLineChunkBytes) return static_cast<T*>(TakeLineChunk());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kLineChunkBytes) {
      GiveLineChunk(p);
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace timer_detail

class TimerManager {
 public:
  using TimerPtr = std::shared_ptr<cron_timer::BaseTimer>;
  // Decides whether a cron timer due at the given time runs its callback.
  using Filter = std::function<bool(int64_t)>;

  // clock may be null: the system clock is used.
  explicit TimerManager(std::shared_ptr<ITimerClock> clock = nullptr);
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // Adds a cron timer positioned at the base time (set to the wall clock first when it is 0).
  // Returns the timer, or null when the manager is stopped or the text is refused (nothing is
  // logged). The due time is not compared with the current time. repeatCount 0 = unlimited.
  TimerPtr AddCronTimer(std::string_view cronText, cron_timer::Callback callback, int32_t repeatCount);

  // Adds a one-shot timer due at base time + delayMs milliseconds (the base time is set to the wall
  // clock first when it is 0). Returns it, or null when the manager is stopped, when the due time
  // is not after the current time, or when the due time does not fit in 64 bits. The repeat count
  // is ignored: a later timer fires once. Any thread.
  TimerPtr AddLaterTimer(int64_t delayMs, cron_timer::Callback callback, int32_t repeatCount);

  // AddLaterTimer for a caller that keeps no handle of the timer (the slots of a timetable): true
  // when it was added. The manager holds the only share, so adding costs no shared-count update.
  bool AddDetachedLaterTimer(int64_t delayMs, cron_timer::Callback callback);
  struct DetachedTimer {
    int64_t delayMs = 0;
    cron_timer::Callback callback;
  };
  // AddDetachedLaterTimer for each entry in order, under one hold of the mutex (a timetable is laid
  // out in batches): the callbacks are moved out, the entries stay. Returns how many were added.
  size_t AddDetachedLaterTimers(std::vector<DetachedTimer>& timers);

  // Adds a one-shot timer due at base time + delayMs, but never earlier than minGapMs (at least 1)
  // after the current time: the timer is never refused for lying in the past. Null only when the
  // manager is stopped or the time overflows. Any thread. Meant for work other threads hand to the
  // engine thread (trade events, error texts), which must not be lost.
  TimerPtr AddDeferredTimer(int64_t delayMs, int64_t minGapMs, cron_timer::Callback callback);
  // AddDeferredTimer for a caller that keeps no handle (work handed over from another thread): true
  // when it was added. No shared count is touched on the calling thread, so the engine thread that
  // fires and releases the timer shares nothing with it but the manager's lock.
  bool AddDetachedDeferredTimer(int64_t delayMs, int64_t minGapMs, cron_timer::Callback callback);

  // Fires every timer due at now (ticks; 0 = wall clock). Returns the number of firings,
  // skipped ones included. Engine thread only.
  int64_t Update(int64_t now, bool skip);

  // Drops every timer and refuses every later addition; Update then finds nothing.
  void Shutdown();
  // Accepts timers again after Shutdown (the next start-up of the engine that owns the manager);
  // nothing when it was not shut down.
  void Reopen();

  // Time of the earliest group, INT64_MAX when there is none. Takes no lock.
  int64_t EarliestTime() const;
  // Number of timers held (all groups).
  size_t TimerCount() const;
  bool Stopped() const;

  void SetFilter(Filter filter);
  // True when the filter accepts the due time or there is no filter. A filter that throws refuses.
  bool FilterAccepts(int64_t dueTicks) const;

  void SetBaseTime(int64_t ticks);
  int64_t BaseTime() const;
  int64_t CurrentTime() const;
  // The wall clock of the manager's clock source.
  int64_t WallClock() const;

  // Puts a timer into the group of its due time, after the timers already there. False when the
  // manager is stopped or the timer already sits in a group.
  bool Insert(const TimerPtr& timer);
  // Takes a timer out of its group. False when it is in none. An emptied group stays until Update
  // reaches it.
  bool Remove(const TimerPtr& timer);
  // Remove for a timer that only has its own address: returns the manager's share of it (null when
  // it was in no group), for the caller to release when it is done with the timer.
  TimerPtr TakeOut(cron_timer::BaseTimer* timer);

 private:
  using Groups = std::map<int64_t, cron_timer::TimerGroup, std::less<int64_t>,
                          timer_detail::SlabAllocator<std::pair<const int64_t, cron_timer::TimerGroup>>>;

  // One group of the line. A group erased in the middle of the line stays as a dead slot until
  // it reaches the front; the front slot is always live. A slot is a cache line of its own: while
  // a pass takes timers out of one group, another thread appends to the next, and the two must
  // not write the same line for every timer.
  struct alignas(64) LineSlot {
    int64_t time;
    cron_timer::TimerGroup group;
    bool live;
  };
  using Line = std::deque<LineSlot, timer_detail::LineAllocator<LineSlot>>;
  // Where a group sits.
  struct Place {
    cron_timer::TimerGroup* group = nullptr;
    int64_t time = 0;
    bool inLine = false;
    uint64_t lineAt = 0;  // engine_.lineBase + position in line_
    Groups::iterator node{};
  };

  // Links the timer into the group of `due`, the manager keeping the share passed in.
  bool InsertLocked(TimerPtr timer, int64_t due);
  // InsertLocked for a timer known to be this manager's and in no group, with nothing noted.
  void LinkLocked(TimerPtr&& timer, int64_t due);
  // Dates a later timer at base time + delayMs (refused unless after the current time) or, with
  // minGapMs, a deferred one (moved to at least minGapMs after the current time) and inserts it,
  // taking the caller's share unless keepHandle. False when refused (stopped, overflow, too early).
  bool DateAndInsert(std::shared_ptr<cron_timer::LaterTimer>& timer, int64_t delayMs,
                     std::optional<int64_t> minGapMs, bool keepHandle);
  cron_timer::TimerGroup& GroupLocked(int64_t due);
  bool FindLocked(int64_t time, Place* out);
  bool FirstLocked(Place* out);
  // The first group after `time`.
  bool NextLocked(int64_t time, Place* out);
  void EraseLocked(const Place& place);
  Place LinePlace(size_t position);
  // Unlinks a timer from its group; returns the manager's share for release outside the mutex.
  TimerPtr UnlinkLocked(cron_timer::BaseTimer* timer);
  int64_t EnsureBaseTimeLocked();
  // Groups taken out of the manager; their timers' shares are released when this goes, outside
  // the mutex.
  struct Dropped {
    Line line;
    Groups outOfOrder;
    explicit Dropped(timer_detail::NodeSlab* slab)
        : outOfOrder(timer_detail::SlabAllocator<std::pair<const int64_t, cron_timer::TimerGroup>>(slab)) {}
    Dropped(const Dropped&) = delete;
    Dropped& operator=(const Dropped&) = delete;
    ~Dropped();
  };
  // Fires the timers of a due group before its last one, each taken out of the group without the
  // mutex; stops early when a pass ran or the manager was emptied meanwhile. Returns the number
  // fired. The group's time must not lie after the current time.
  int64_t FireRun(cron_timer::TimerGroup* group, bool skip);
  // Counts timers taken out of their groups (engine thread only).
  void CountRemoved(size_t n) {
    engine_.removed.store(engine_.removed.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Empties every group (the timers are unlinked at once, released with the result).
  void DropAllLocked(Dropped* into);

  // Keeps EarliestTime free of the mutex (the engine asks before every pass).
  void NoteEarliestLocked();

  std::shared_ptr<ITimerClock> clock_;
  mutable timer_detail::ShortLock mu_;
  timer_detail::NodeSlab slab_;  // declared before outOfOrder_: outlives it
  Line line_;
  Groups outOfOrder_{timer_detail::SlabAllocator<std::pair<const int64_t, cron_timer::TimerGroup>>(&slab_)};
  std::atomic<int64_t> earliest_{INT64_MAX};  // time of the first group, written under mu_
  size_t added_ = 0;  // timers ever linked into a group (held: added_ - engine_.removed)
  bool stopped_ = false;
  std::shared_ptr<const Filter> filter_;
  int64_t baseTime_ = 0;
  int64_t currentTime_ = 0;
  // Written by the engine thread only, on a cache line of its own (threads adding timers write the
  // fields above while a pass runs).
  struct alignas(64) EngineSide {
    // Counts passes and emptyings of the manager: a pass whose place may have gone (a nested pass
    // may have erased its group) looks it up again when this moved.
    uint64_t epoch = 0;
    // Counts timers added at or before the current time, which only the engine thread can add: a
    // pass whose firing added none, ran no pass and emptied nothing need not look at the groups
    // again (the timers other threads add meanwhile are not due yet).
    uint64_t dueAdds = 0;
    uint64_t lineBase = 0;      // slots ever taken off the line's front
    // Timers ever taken out of their groups, by passes (with or without the mutex), Remove and
    // Shutdown; read under the mutex by TimerCount.
    std::atomic<size_t> removed{0};
  };
  EngineSide engine_;
};
