/*
 * Keeps a table of timers keyed by id and, on each OnTimers call, walks it once and calls back
 * those whose period has elapsed. AddTimer and OnTimers share the table, the id counter and the
 * pass number under one recursive mutex. The pass number tells timers added by a running callback
 * from those that were there before. Nothing here runs by itself: without calls to OnTimers no
 * timer fires.
 */
#include "TimerImpl.h"

#include <time.h>

#include <cstring>
#include <exception>
#include <limits>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"

namespace {

// Whole milliseconds, with the rest cut off: 12 s and 345678901 ns give 12345.
int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class RealClock final : public IServiceClock {
 public:
  int64_t SteadyMs() override { return ClockMs(CLOCK_MONOTONIC); }
  int64_t WallMs() override { return ClockMs(CLOCK_REALTIME); }
};

}  // namespace

IServiceClock& SystemServiceClock() {
  static RealClock clock;
  return clock;
}

TimerImpl::TimerImpl(IServiceClock* clock) : m_clock(clock ? clock : &SystemServiceClock()) {}

TimerImpl::~TimerImpl() {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  m_timers.clear();
}

void TimerImpl::Release() {
  if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void TimerImpl::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

int TimerImpl::SetParam(const char*, const char*) { return 0; }

const char* TimerImpl::GetParam(const char* name) {
  // The pointer travels disguised as a string. It is converted to svc::ITimer* first, so the
  // receiver must cast it back to exactly that type; no reference is added.
  if (name && std::strstr(name, "@ITimer")) return reinterpret_cast<const char*>(static_cast<svc::ITimer*>(this));
  return nullptr;
}

int32_t TimerImpl::NextIdLocked() {
  // Ids count up from 1; after the largest id they start again at 1, skipping ids still in use.
  for (;;) {
    const int32_t id = m_nextId;
    m_nextId = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
    // With ids 1 and 2 still in use after a wrap, the loop passes over both and answers 3.
    if (!m_timers.count(id)) return id;
  }
}

int TimerImpl::AddTimer(intptr_t first, intptr_t, intptr_t, uint64_t periodMs, svc::ITimerCallback* callback,
                        intptr_t second) {
  if (!callback) return -1;
  try {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    const int32_t id = NextIdLocked();
    Timer t;
    t.first = first;
    t.second = second;
    t.callback = callback;
    t.periodMs = periodMs;
    t.lastSteadyMs = m_clock->SteadyMs();
    // Between passes this is the number of the last finished pass; OnTimers raises it before
    // comparing, so such a timer is eligible in the next pass.
    t.addedInPass = m_pass;
    m_timers.emplace(id, t);
    QLOG_INFO_("TimerImpl::AddTimer: id={}, timeMS={}", id, periodMs);
    return 0;
  } catch (...) {
    // Out of memory: nothing stored.
    return -1;
  }
}

void TimerImpl::OnTimers() {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  // The recursive lock lets a callback's own thread in again, so this flag is what stops a nested
  // pass from erasing entries under the outer iterator.
  if (m_inPass) return;
  m_inPass = true;
  ++m_pass;
  const int64_t steadyNow = m_clock->SteadyMs();
  const int64_t wallNow = m_clock->WallMs();
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    const int32_t id = it->first;
    Timer& t = it->second;
    const int64_t elapsed = steadyNow - t.lastSteadyMs;
    // The sign is tested before the cast: an elapsed time of -1 would turn into a huge unsigned
    // number and count as due.
    if (t.addedInPass == m_pass || elapsed < 0 || static_cast<uint64_t>(elapsed) < t.periodMs) {
      ++it;
      continue;
    }
    int64_t next = 0;
    bool threw = false;
    try {
      next = t.callback->OnTimer(t.first, t.second, wallNow);
    } catch (const std::exception& e) {
      threw = true;
      QLOG_ERROR_("TimerImpl::OnTimers: timer id={} threw: {}", id, e.what());
    } catch (...) {
      qmx::RethrowForcedUnwind();
      threw = true;
      QLOG_ERROR_("TimerImpl::OnTimers: timer id={} threw", id);
    }
    // The callback may have added timers: map iterators stay valid across insertions.
    if (!threw && next > 0) {
      t.periodMs = static_cast<uint64_t>(next);
      // Counted from this pass and not from the missed due time, so delays cause no burst: period
      // 100, last fired at 1000, pass at 1350 gives one call, and the next is due at 1450 if the
      // callback answers 100.
      t.lastSteadyMs = steadyNow;
      ++it;
    } else {
      QLOG_INFO_("TimerImpl::OnTimers: 移除定时器 id={}", id);
      // erase answers the following entry; t refers to freed memory from here on.
      it = m_timers.erase(it);
    }
  }
  m_inPass = false;
}

std::vector<int32_t> TimerImpl::TimerIds() const {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  std::vector<int32_t> ids;
  ids.reserve(m_timers.size());
  for (const auto& [id, t] : m_timers) ids.push_back(id);
  return ids;
}
