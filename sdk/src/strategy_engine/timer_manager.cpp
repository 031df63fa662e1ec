#include "strategy_engine/timer_manager.h"

#include <chrono>
#include <climits>
#include <exception>
#include <utility>

#include "log/LogSpd.h"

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

int64_t SystemTimerClock::NowTicks() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

TimerManager::TimerManager(std::shared_ptr<ITimerClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemTimerClock>()) {}

TimerManager::~TimerManager() {
  std::map<int64_t, Group> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    DropAllLocked();
    dropped.swap(groups_);
  }
  // Timers (and what their callbacks hold) are released outside the mutex.
}

int64_t TimerManager::EnsureBaseTimeLocked() {
  if (baseTime_ == 0) baseTime_ = clock_->NowTicks();
  return baseTime_;
}

bool TimerManager::InsertLocked(const TimerPtr& timer, int64_t due) {
  if (stopped_ || timer == nullptr || timer->owner_ != this || timer->hasPos_) return false;
  Group& group = groups_[due];
  group.push_back(timer);
  timer->pos_ = std::prev(group.end());
  timer->groupTime_ = due;
  timer->hasPos_ = true;
  timer->inManager_ = true;
  ++count_;
  return true;
}

bool TimerManager::Insert(const TimerPtr& timer) {
  if (timer == nullptr) return false;
  const int64_t due = timer->NextTime();
  std::lock_guard<std::mutex> lk(mu_);
  return InsertLocked(timer, due);
}

bool TimerManager::Remove(const TimerPtr& timer) {
  if (timer == nullptr) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (timer->owner_ != this || !timer->hasPos_) return false;
  auto group = groups_.find(timer->groupTime_);
  timer->hasPos_ = false;
  timer->inManager_ = false;
  if (group == groups_.end()) return false;  // cannot happen: groups are erased only when empty
  group->second.erase(timer->pos_);
  timer->pos_ = {};
  --count_;
  return true;
}

void TimerManager::DropAllLocked() {
  for (auto& [time, group] : groups_) {
    for (auto& timer : group) {
      timer->hasPos_ = false;
      timer->inManager_ = false;
      timer->pos_ = {};
    }
  }
  count_ = 0;
}

TimerManager::TimerPtr TimerManager::AddCronTimer(std::string_view cronText, cron_timer::Callback callback,
                                                  int32_t repeatCount) {
  cron_timer::CronFields fields;
  if (!cron_timer::ParseCronText(cronText, &fields)) return nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return nullptr;
  const int64_t base = EnsureBaseTimeLocked();
  auto timer = std::make_shared<cron_timer::CronTimer>(this, std::move(fields), std::move(callback), repeatCount);
  timer->Position(base);
  if (!InsertLocked(timer, timer->NextTime())) return nullptr;
  return timer;
}

TimerManager::TimerPtr TimerManager::AddLaterTimer(int64_t delayMs, cron_timer::Callback callback,
                                                   int32_t /*repeatCount*/) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return nullptr;
  int64_t due = 0;
  if (!DueFromDelay(EnsureBaseTimeLocked(), delayMs, &due)) return nullptr;
  // Compared and inserted under one hold of the mutex: a pass cannot slip in between.
  if (!(currentTime_ < due)) return nullptr;
  auto timer = std::make_shared<cron_timer::LaterTimer>(this, due, std::move(callback));
  if (!InsertLocked(timer, due)) return nullptr;
  return timer;
}

TimerManager::TimerPtr TimerManager::AddDeferredTimer(int64_t delayMs, int64_t minGapMs,
                                                      cron_timer::Callback callback) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return nullptr;
  int64_t due = 0;
  int64_t earliest = 0;
  if (!DueFromDelay(EnsureBaseTimeLocked(), delayMs, &due)) return nullptr;
  if (!DueFromDelay(currentTime_, minGapMs < 1 ? 1 : minGapMs, &earliest)) return nullptr;
  if (due < earliest) due = earliest;
  auto timer = std::make_shared<cron_timer::LaterTimer>(this, due, std::move(callback));
  if (!InsertLocked(timer, due)) return nullptr;
  return timer;
}

int64_t TimerManager::Update(int64_t now, bool skip) {
  if (now == 0) now = clock_->NowTicks();
  std::unique_lock<std::mutex> lk(mu_);
  currentTime_ = now;
  int64_t count = 0;
  auto it = groups_.begin();
  while (!stopped_ && it != groups_.end() && it->first <= now) {
    const int64_t time = it->first;
    if (Overdue(now, time)) skip = true;
    // `it` is valid here: the mutex is held and the group was (re)found under it.
    while (!it->second.empty()) {
      TimerPtr timer = it->second.front();
      lk.unlock();
      timer->Fire(skip);
      ++count;
      lk.lock();
      if (stopped_) break;
      it = groups_.find(time);
      if (it == groups_.end()) break;  // a nested pass finished this group and erased it
      if (!it->second.empty() && it->second.front() == timer && timer->hasPos_ && timer->groupTime_ == time) {
        // A timer that did not leave its group would be fired for ever.
        it->second.pop_front();
        timer->hasPos_ = false;
        timer->inManager_ = false;
        timer->pos_ = {};
        --count_;
      }
    }
    if (stopped_) break;
    auto group = groups_.find(time);
    if (group != groups_.end() && group->second.empty()) {
      it = groups_.erase(group);
    } else {
      it = groups_.upper_bound(time);
    }
  }
  return count;
}

void TimerManager::Shutdown() {
  std::map<int64_t, Group> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    DropAllLocked();
    dropped.swap(groups_);
    stopped_ = true;
  }
  // The timers die here, outside the mutex: what their callbacks hold may call back into us.
}

int64_t TimerManager::EarliestTime() const {
  std::lock_guard<std::mutex> lk(mu_);
  return groups_.empty() ? INT64_MAX : groups_.begin()->first;
}

size_t TimerManager::TimerCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

bool TimerManager::Stopped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

void TimerManager::SetFilter(Filter filter) {
  Filter old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    old = std::exchange(filter_, std::move(filter));
  }
}

bool TimerManager::FilterAccepts(int64_t dueTicks) const {
  Filter filter;
  {
    std::lock_guard<std::mutex> lk(mu_);
    filter = filter_;
  }
  if (!filter) return true;
  try {
    return filter(dueTicks);
  } catch (const std::exception& e) {
    QLOG_ERROR_("定时器过滤异常: {}", e.what());
  } catch (...) {
    QLOG_ERROR_("定时器过滤异常: unknown exception");
  }
  return false;
}

void TimerManager::SetBaseTime(int64_t ticks) {
  std::lock_guard<std::mutex> lk(mu_);
  baseTime_ = ticks;
}

int64_t TimerManager::BaseTime() const {
  std::lock_guard<std::mutex> lk(mu_);
  return baseTime_;
}

int64_t TimerManager::CurrentTime() const {
  std::lock_guard<std::mutex> lk(mu_);
  return currentTime_;
}

int64_t TimerManager::WallClock() const { return clock_->NowTicks(); }
