#include "strategy_engine/timer_manager.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "log/LogSpd.h"
#include "platform/node_pool.h"

namespace {

// A group this far behind the time of a pass, and every group after it in the same pass, is skipped.
constexpr int64_t kSkipAfterTicks = 60 * cron_timer::kTicksPerSecond;

bool Overdue(int64_t now, int64_t due) {
  int64_t late = 0;
  if (__builtin_sub_overflow(now, due, &late)) return true;  // only possible for absurd times
  return late >= kSkipAfterTicks;
}

// Due time of base + delay milliseconds; false when it does not fit in 64 bits.
bool DueFromDelay(int64_t base, int64_t delayMs, int64_t* due) {
  int64_t offset = 0;
  if (__builtin_mul_overflow(delayMs, cron_timer::kTicksPerMilli, &offset)) return false;
  return !__builtin_add_overflow(base, offset, due);
}

}  // namespace

namespace timer_detail {

NodeSlab::~NodeSlab() {
  for (void* block : blocks_) ::operator delete(block);
}

void* NodeSlab::Take(size_t bytes) {
  if (nodeBytes_ == 0 && bytes >= sizeof(Free) && bytes % alignof(std::max_align_t) == 0) nodeBytes_ = bytes;
  if (bytes != nodeBytes_) return ::operator new(bytes);
  if (free_ != nullptr) {
    Free* node = free_;
    free_ = node->next;
    return node;
  }
  if (left_ == 0) {
    blocks_.reserve(blocks_.size() + 1);
    cursor_ = static_cast<char*>(::operator new(nodeBytes_ * kNodesPerBlock));
    blocks_.push_back(cursor_);
    left_ = kNodesPerBlock;
  }
  void* node = cursor_;
  cursor_ += nodeBytes_;
  --left_;
  return node;
}

void ShortLock::Wait() noexcept {
  for (int spins = 0;; ++spins) {
    if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();  // the holder may have been preempted
    }
  }
}

void NodeSlab::Give(void* p, size_t bytes) {
  if (bytes != nodeBytes_) {
    ::operator delete(p);
    return;
  }
  auto* node = static_cast<Free*>(p);
  node->next = free_;
  free_ = node;
}

// ---- storage of later timers ----
//
// Later timers (with their shared counts), the chunks of the managers' lines of groups and the
// callbacks that travel with timers between threads live in pooled nodes (platform/node_pool.h):
// a timetable's timers are laid out and fired through memory in address order, and a timer made
// on one thread and released on another costs no heap lock.

namespace {

// Allocator of single objects from the pools (larger requests go to the heap). Stateless: a timer's
// shared count stores nothing for it.
template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() noexcept = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}
  static_assert(alignof(T) <= 8, "pool nodes are 8-byte aligned");
  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(plat::TakeNode<sizeof(T)>());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      plat::GiveNode<sizeof(T)>(p);
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

std::shared_ptr<cron_timer::LaterTimer> NewLaterTimer(TimerManager* owner, int64_t due,
                                                      cron_timer::Callback&& callback) {
  static_assert(alignof(cron_timer::LaterTimer) <= 8, "pool nodes are 8-byte aligned");
  return std::allocate_shared<cron_timer::LaterTimer>(PooledAllocator<cron_timer::LaterTimer>(), owner, due,
                                                      std::move(callback));
}

}  // namespace

void* TakeLineChunk() { return plat::TakeNode<kLineChunkBytes>(); }
void GiveLineChunk(void* p) noexcept { plat::GiveNode<kLineChunkBytes>(p); }
void* TakeCallbackNode() { return plat::TakeNode<kCallbackNodeBytes>(); }
void GiveCallbackNode(void* p) noexcept { plat::GiveNode<kCallbackNodeBytes>(p); }

}  // namespace timer_detail

int64_t SystemTimerClock::NowTicks() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

TimerManager::TimerManager(std::shared_ptr<ITimerClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemTimerClock>()) {}

TimerManager::~TimerManager() {
  Dropped dropped(&slab_);
  {
    std::lock_guard<timer_detail::ShortLock> lk(mu_);
    DropAllLocked(&dropped);
  }
  // Timers (and what their callbacks hold) are released outside the mutex.
}

int64_t TimerManager::EnsureBaseTimeLocked() {
  if (baseTime_ == 0) baseTime_ = clock_->NowTicks();
  return baseTime_;
}

TimerManager::Place TimerManager::LinePlace(size_t position) {
  Place place;
  LineSlot& slot = line_[position];
  place.group = &slot.group;
  place.time = slot.time;
  place.inLine = true;
  place.lineAt = engine_.lineBase + position;
  return place;
}

cron_timer::TimerGroup& TimerManager::GroupLocked(int64_t due) {
  if (!outOfOrder_.empty()) {
    auto node = outOfOrder_.find(due);
    if (node != outOfOrder_.end()) return node->second;
  }
  // Timetables are laid out in time order: most groups join the back of the line, or the group at
  // its back (several timers at one moment).
  if (line_.empty() || line_.back().time < due) {
    line_.push_back(LineSlot{due, {}, true});
    return line_.back().group;
  }
  if (line_.back().time == due) {
    line_.back().live = true;  // a dead slot comes back to life in its place
    return line_.back().group;
  }
  if (due >= line_.front().time) {
    auto slot = std::lower_bound(line_.begin(), line_.end(), due,
                                 [](const LineSlot& s, int64_t t) { return s.time < t; });
    if (slot != line_.end() && slot->time == due) {
      slot->live = true;  // a dead slot comes back to life in its place
      return slot->group;
    }
  }
  return outOfOrder_.try_emplace(due).first->second;
}

bool TimerManager::FindLocked(int64_t time, Place* out) {
  if (!outOfOrder_.empty()) {
    auto node = outOfOrder_.find(time);
    if (node != outOfOrder_.end()) {
      *out = Place{&node->second, time, false, 0, node};
      return true;
    }
  }
  if (line_.empty() || time < line_.front().time || time > line_.back().time) return false;
  auto slot = std::lower_bound(line_.begin(), line_.end(), time,
                               [](const LineSlot& s, int64_t t) { return s.time < t; });
  if (slot == line_.end() || slot->time != time || !slot->live) return false;
  *out = LinePlace(static_cast<size_t>(slot - line_.begin()));
  return true;
}

bool TimerManager::FirstLocked(Place* out) {
  const bool inLine = !line_.empty();
  const bool inMap = !outOfOrder_.empty();
  if (!inLine && !inMap) return false;
  if (inLine && (!inMap || line_.front().time < outOfOrder_.begin()->first)) {
    *out = LinePlace(0);
  } else {
    auto node = outOfOrder_.begin();
    *out = Place{&node->second, node->first, false, 0, node};
  }
  return true;
}

bool TimerManager::NextLocked(int64_t time, Place* out) {
  size_t position = line_.size();
  if (!line_.empty()) {
    if (line_.front().time > time) {
      position = 0;
    } else {
      position = static_cast<size_t>(std::upper_bound(line_.begin(), line_.end(), time,
                                                      [](int64_t t, const LineSlot& s) { return t < s.time; }) -
                                     line_.begin());
      while (position < line_.size() && !line_[position].live) ++position;
    }
  }
  auto node = outOfOrder_.empty() ? outOfOrder_.end() : outOfOrder_.upper_bound(time);
  const bool inLine = position < line_.size();
  const bool inMap = node != outOfOrder_.end();
  if (!inLine && !inMap) return false;
  if (inLine && (!inMap || line_[position].time < node->first)) {
    *out = LinePlace(position);
  } else {
    *out = Place{&node->second, node->first, false, 0, node};
  }
  return true;
}

void TimerManager::EraseLocked(const Place& place) {
  if (place.inLine) {
    LineSlot& slot = line_[static_cast<size_t>(place.lineAt - engine_.lineBase)];
    slot.live = false;
    slot.group = {};
    while (!line_.empty() && !line_.front().live) {
      line_.pop_front();
      ++engine_.lineBase;
    }
  } else {
    outOfOrder_.erase(place.node);
  }
  NoteEarliestLocked();
}

void TimerManager::NoteEarliestLocked() {
  int64_t first = INT64_MAX;
  if (!line_.empty()) first = line_.front().time;
  if (!outOfOrder_.empty()) first = std::min(first, outOfOrder_.begin()->first);
  earliest_.store(first, std::memory_order_release);
}

bool TimerManager::InsertLocked(TimerPtr timer, int64_t due) {
  if (stopped_ || timer == nullptr || timer->owner_ != this || timer->hasPos_) return false;
  LinkLocked(std::move(timer), due);
  if (due <= currentTime_) ++engine_.dueAdds;  // only the engine thread adds such timers
  if (due < earliest_.load(std::memory_order_relaxed)) NoteEarliestLocked();
  return true;
}

void TimerManager::LinkLocked(TimerPtr&& timer, int64_t due) {
  cron_timer::TimerGroup& group = GroupLocked(due);
  cron_timer::BaseTimer* t = timer.get();
  t->prev_ = group.tail;
  t->next_ = nullptr;
  if (group.tail != nullptr) {
    group.tail->next_ = t;
  } else {
    group.head = t;
  }
  group.tail = t;
  t->group_ = &group;
  t->held_ = std::move(timer);
  t->hasPos_ = true;
  t->inManager_ = true;
  ++added_;
}

TimerManager::TimerPtr TimerManager::UnlinkLocked(cron_timer::BaseTimer* t) {
  cron_timer::TimerGroup* group = t->group_;
  if (t->prev_ != nullptr) {
    t->prev_->next_ = t->next_;
  } else {
    group->head = t->next_;
  }
  if (t->next_ != nullptr) {
    t->next_->prev_ = t->prev_;
  } else {
    group->tail = t->prev_;
  }
  t->prev_ = nullptr;
  t->next_ = nullptr;
  t->group_ = nullptr;
  t->hasPos_ = false;
  CountRemoved(1);
  return std::move(t->held_);
}

bool TimerManager::Insert(const TimerPtr& timer) {
  if (timer == nullptr) return false;
  const int64_t due = timer->NextTime();
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  return InsertLocked(timer, due);
}

bool TimerManager::Remove(const TimerPtr& timer) {
  if (timer == nullptr || timer->owner_ != this) return false;
  // A timer a pass took out to fire it is still reported as held, once. Only the engine thread
  // changes a timer once it is in the manager (other threads only add new ones), so the timer's
  // own Remove inside its firing needs no lock.
  if (!timer->hasPos_ && timer->inManager_) {
    timer->inManager_ = false;
    return true;
  }
  TimerPtr held;  // released after the mutex
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  if (!timer->inManager_) return false;
  if (timer->hasPos_) held = UnlinkLocked(timer.get());
  timer->inManager_ = false;
  return true;
}

TimerManager::TimerPtr TimerManager::TakeOut(cron_timer::BaseTimer* timer) {
  if (timer == nullptr || timer->owner_ != this) return nullptr;
  if (!timer->hasPos_ && timer->inManager_) {
    timer->inManager_ = false;
    return nullptr;
  }
  TimerPtr held;
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  if (!timer->inManager_) return nullptr;
  if (timer->hasPos_) held = UnlinkLocked(timer);
  timer->inManager_ = false;
  return held;
}

void TimerManager::DropAllLocked(Dropped* dropped) {
  auto unlinkGroup = [](cron_timer::TimerGroup& group) {
    for (cron_timer::BaseTimer* t = group.head; t != nullptr; t = t->next_) {
      t->prev_ = nullptr;
      t->group_ = nullptr;
      t->hasPos_ = false;
      t->inManager_ = false;
    }
  };
  for (auto& slot : line_) unlinkGroup(slot.group);
  for (auto& [time, group] : outOfOrder_) unlinkGroup(group);
  engine_.lineBase += line_.size();
  dropped->line.swap(line_);
  dropped->outOfOrder.swap(outOfOrder_);
  engine_.removed.store(added_, std::memory_order_relaxed);
  ++engine_.epoch;
  NoteEarliestLocked();
}

TimerManager::Dropped::~Dropped() {
  // The chains still run through next_; each share is taken out before its timer can go.
  auto release = [](cron_timer::TimerGroup& group) {
    for (cron_timer::BaseTimer* t = group.head; t != nullptr;) {
      cron_timer::BaseTimer* next = t->next_;
      t->next_ = nullptr;
      TimerPtr share = std::move(t->held_);
      t = next;
    }
    group = {};
  };
  for (auto& slot : line) release(slot.group);
  for (auto& [time, group] : outOfOrder) release(group);
}

TimerManager::TimerPtr TimerManager::AddCronTimer(std::string_view cronText, cron_timer::Callback callback,
                                                  int32_t repeatCount) {
  cron_timer::CronFields fields;
  if (!cron_timer::ParseCronText(cronText, &fields)) return nullptr;
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  if (stopped_) return nullptr;
  const int64_t base = EnsureBaseTimeLocked();
  auto timer = std::make_shared<cron_timer::CronTimer>(this, std::move(fields), std::move(callback), repeatCount);
  timer->Position(base);
  if (!InsertLocked(timer, timer->NextTime())) return nullptr;
  return timer;
}

// Later and deferred timers are made before the mutex is taken: a node may come from the pool's
// list of returned nodes, memory another thread wrote last, and the threads handing work to the
// engine thread must not hold the mutex while it is read. The due time is set under the mutex.
// The caller keeps the timer it made until it returns, so a refused one goes after the mutex.
TimerManager::TimerPtr TimerManager::AddLaterTimer(int64_t delayMs, cron_timer::Callback callback,
                                                   int32_t /*repeatCount*/) {
  auto timer = timer_detail::NewLaterTimer(this, 0, std::move(callback));
  if (!DateAndInsert(timer, delayMs, std::nullopt, true)) return nullptr;
  return timer;
}

bool TimerManager::AddDetachedLaterTimer(int64_t delayMs, cron_timer::Callback callback) {
  auto timer = timer_detail::NewLaterTimer(this, 0, std::move(callback));
  return DateAndInsert(timer, delayMs, std::nullopt, false);
}

TimerManager::TimerPtr TimerManager::AddDeferredTimer(int64_t delayMs, int64_t minGapMs,
                                                      cron_timer::Callback callback) {
  auto timer = timer_detail::NewLaterTimer(this, 0, std::move(callback));
  if (!DateAndInsert(timer, delayMs, minGapMs, true)) return nullptr;
  return timer;
}

bool TimerManager::AddDetachedDeferredTimer(int64_t delayMs, int64_t minGapMs, cron_timer::Callback callback) {
  auto timer = timer_detail::NewLaterTimer(this, 0, std::move(callback));
  return DateAndInsert(timer, delayMs, minGapMs, false);
}

bool TimerManager::DateAndInsert(std::shared_ptr<cron_timer::LaterTimer>& timer, int64_t delayMs,
                                 std::optional<int64_t> minGapMs, bool keepHandle) {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  if (stopped_) return false;
  int64_t due = 0;
  if (!DueFromDelay(EnsureBaseTimeLocked(), delayMs, &due)) return false;
  if (minGapMs) {
    int64_t earliest = 0;
    if (!DueFromDelay(currentTime_, *minGapMs < 1 ? 1 : *minGapMs, &earliest)) return false;
    if (due < earliest) due = earliest;
  } else if (!(currentTime_ < due)) {
    return false;  // compared and inserted under one hold of the mutex: a pass cannot slip in between
  }
  timer->due_ = due;
  // Without a handle the manager takes the caller's share: no shared count is touched.
  return keepHandle ? InsertLocked(timer, due) : InsertLocked(std::move(timer), due);
}

size_t TimerManager::AddDetachedLaterTimers(std::vector<DetachedTimer>& timers) {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  if (stopped_) return 0;
  // What AddDetachedLaterTimer checks and notes for each timer is checked and noted once for the batch:
  // new timers belong to this manager and sit in no group.
  const int64_t base = EnsureBaseTimeLocked();
  size_t added = 0;
  int64_t earliest = INT64_MAX;
  for (DetachedTimer& t : timers) {
    int64_t due = 0;
    if (!DueFromDelay(base, t.delayMs, &due) || !(currentTime_ < due)) continue;
    LinkLocked(timer_detail::NewLaterTimer(this, due, std::move(t.callback)), due);
    earliest = std::min(earliest, due);
    ++added;
  }
  if (added != 0 && earliest < earliest_.load(std::memory_order_relaxed)) NoteEarliestLocked();
  return added;
}

int64_t TimerManager::Update(int64_t now, bool skip) {
  if (now == 0) now = clock_->NowTicks();
  TimerPtr fired;  // the share of the timer fired last, released outside the mutex
  std::unique_lock<timer_detail::ShortLock> lk(mu_);
  currentTime_ = now;
  ++engine_.epoch;  // an outer pass, if any, looks at the groups again
  int64_t count = 0;
  Place place;
  bool found = FirstLocked(&place);
  while (!stopped_ && found && place.time <= now) {
    const int64_t time = place.time;
    if (Overdue(now, time)) skip = true;
    bool groupErased = false;
    // `place` is valid here: the mutex is held and no group was erased since it was (re)found.
    while (place.group->head != nullptr) {
      if (place.group->head->next_ != nullptr && time <= currentTime_) {
        // A run of timers before the group's last: fired without the mutex (see FireRun).
        const uint64_t epoch = engine_.epoch;
        lk.unlock();
        fired.reset();
        count += FireRun(place.group, skip);
        lk.lock();
        if (stopped_) break;
        if (engine_.epoch != epoch && !FindLocked(time, &place)) {
          groupErased = true;  // a nested pass finished the group
          break;
        }
        continue;
      }
      // Out of its group before it fires: a nested pass cannot fire it again, and a timer that
      // does not leave its group by itself cannot be fired for ever.
      TimerPtr timer = UnlinkLocked(place.group->head);
      // The group's last timer: the group goes before it fires, and is looked up by its time
      // afterwards (timers added at this time while it fires join a new group there).
      const bool last = place.group->head == nullptr;
      if (last) EraseLocked(place);
      // Nothing else due at this pass's time: unless the firing changes the groups, the pass ends
      // with it and the mutex is not taken again (one hold per pass for a timetable's timers).
      const bool lastDue = last && earliest_.load(std::memory_order_relaxed) > now;
      const uint64_t epoch = engine_.epoch;
      const uint64_t dueAdds = engine_.dueAdds;
      lk.unlock();
      fired.reset();
      timer->Fire(skip);
      ++count;
      if (lastDue && engine_.epoch == epoch && engine_.dueAdds == dueAdds) {
        // Nothing due was added, no pass ran and nothing was dropped meanwhile: the timer is in no
        // group, and only this thread changes a timer once it is in the manager.
        if (!timer->hasPos_) timer->inManager_ = false;
        return count;  // the timer and its share go outside the mutex
      }
      lk.lock();
      if (!timer->hasPos_) timer->inManager_ = false;  // not put back (its Remove normally did this)
      fired = std::move(timer);
      if (stopped_) break;
      if ((last || engine_.epoch != epoch) && !FindLocked(time, &place)) {
        groupErased = true;  // the group is finished (a nested pass may have erased it)
        break;
      }
    }
    if (stopped_) break;
    if (!groupErased) EraseLocked(place);
    found = NextLocked(time, &place);
  }
  lk.unlock();
  return count;
}

int64_t TimerManager::FireRun(cron_timer::TimerGroup* group, bool skip) {
  // Other threads only add timers due after the current time, and the current time is at or after
  // this group's (a nested pass, which may move it back, ends the run): no other thread links into
  // the group, and only this thread changes the timers in it. Each timer before the group's last
  // therefore leaves the group without the mutex, counted as gone on the engine's own counter. A
  // nested pass or a Shutdown ends the run, since the group itself may be gone; the group's last
  // timer is left to the pass, which erases the group under the mutex.
  // What the run reads and writes per timer besides the timers lies on the engine's own cache
  // line: the threads adding timers write the others.
  int64_t count = 0;
  const uint64_t epoch = engine_.epoch;
  cron_timer::BaseTimer* t = group->head;
  while (t != nullptr && t->next_ != nullptr) {
    group->head = t->next_;
    t->next_->prev_ = nullptr;
    t->next_ = nullptr;
    t->group_ = nullptr;
    t->hasPos_ = false;
    CountRemoved(1);
    TimerPtr timer = std::move(t->held_);
    timer->Fire(skip);
    ++count;
    if (!timer->hasPos_) timer->inManager_ = false;  // not put back (its Remove normally did this)
    timer.reset();
    if (engine_.epoch != epoch) break;
    t = group->head;
  }
  return count;
}

void TimerManager::Shutdown() {
  Dropped dropped(&slab_);
  {
    std::lock_guard<timer_detail::ShortLock> lk(mu_);
    DropAllLocked(&dropped);
    stopped_ = true;
  }
  // The timers die here, outside the mutex: what their callbacks hold may call back into us.
}

void TimerManager::Reopen() {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  stopped_ = false;
}

int64_t TimerManager::EarliestTime() const { return earliest_.load(std::memory_order_acquire); }

size_t TimerManager::TimerCount() const {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  return added_ - engine_.removed.load(std::memory_order_relaxed);
}

bool TimerManager::Stopped() const {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  return stopped_;
}

void TimerManager::SetFilter(Filter filter) {
  std::shared_ptr<const Filter> old;
  auto fresh = filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr;
  {
    std::lock_guard<timer_detail::ShortLock> lk(mu_);
    old = std::exchange(filter_, std::move(fresh));
  }
}

bool TimerManager::FilterAccepts(int64_t dueTicks) const {
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard<timer_detail::ShortLock> lk(mu_);
    filter = filter_;
  }
  if (!filter) return true;
  try {
    return (*filter)(dueTicks);
  } catch (const std::exception& e) {
    QLOG_ERROR_("定时器过滤异常: {}", e.what());
  } catch (...) {
    QLOG_ERROR_("定时器过滤异常: unknown exception");
  }
  return false;
}

void TimerManager::SetBaseTime(int64_t ticks) {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  baseTime_ = ticks;
}

int64_t TimerManager::BaseTime() const {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  return baseTime_;
}

int64_t TimerManager::CurrentTime() const {
  std::lock_guard<timer_detail::ShortLock> lk(mu_);
  return currentTime_;
}

int64_t TimerManager::WallClock() const { return clock_->NowTicks(); }
