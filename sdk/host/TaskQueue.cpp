/*
 * Moves tasks from posting threads to loops through one State object guarded by its mutex. Post
 * appends under the lock, and RunLoop swaps the whole pending list out and runs it unlocked, so
 * tasks may post to or stop their own queue. Each worker holds State rather than the queue, which
 * lets a detached worker outlive it. Stop sets the flag, discards what is pending, then waits for
 * the thread ids that workers record as they leave. The list of worker threads has a separate
 * mutex, which Stop does not hold while it waits.
 */
#include "TaskQueue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"

namespace {

template <class Fn>
void RunGuarded(Fn&& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    QLOG_ERROR_("TaskQueue: {} failed: {}", what, e.what());
  } catch (...) {
    // Goes ahead of the log line because a forced thread exit also passes through catch (...), and
    // glibc aborts the process when such an unwind is swallowed.
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("TaskQueue: {} failed: unknown exception", what);
  }
}

}  // namespace

TaskQueue::TaskQueue(bool threaded, IdleCallback idle, int workerCount)
    : m_threaded(threaded),
      m_state(std::make_shared<State>()),
      m_workerCount(workerCount),
      m_owner(std::this_thread::get_id()) {
  m_state->idle = std::move(idle);
}

TaskQueue::~TaskQueue() {
  Stop();
  // Workers added by a Start that raced with Stop are joined here too.
  std::vector<std::thread> rest;
  {
    std::lock_guard<std::mutex> lock(m_workersMu);
    rest.swap(m_workers);
  }
  for (auto& t : rest) {
    // The last owner of the queue may be a task on one of its workers, and a thread cannot join
    // itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

void TaskQueue::Post(std::shared_ptr<IThrTask> task) {
  if (!task) return;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(m_state->mu);
    if (!m_state->stop) {
      m_state->pending.push_back(std::move(task));
      queued = true;
    }
  }
  // Notified after the lock is dropped, so the woken loop does not run straight into a mutex still
  // held here.
  if (queued) m_state->cv.notify_one();
  // A task refused after Stop is released here, outside the lock (its destructor may post).
}

void TaskQueue::Loop(const std::string& /*label*/) {
  // The local copy keeps State alive even if a task destroys the queue during the loop.
  std::shared_ptr<State> st = m_state;
  RunLoop(st);
}

void TaskQueue::RunLoop(const std::shared_ptr<State>& st) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    std::deque<std::shared_ptr<IThrTask>> batch;
    IdleCallback idle;
    {
      std::unique_lock<std::mutex> lock(st->mu);
      // The deadline is fixed once per window, so a wake-up without work does not lengthen it:
      // after one at 40 ms the loop waits only the remaining 60.
      auto deadline = Clock::now() + kIdleWindow;
      while (st->pending.empty() && !st->stop) {
        if (st->cv.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        // A task or a stop can arrive between the timeout and the moment the lock is taken again;
        // it then wins over the idle callback.
        if (!st->pending.empty() || st->stop) break;
        if (!st->idle) {
          // A new cycle: a fresh window.
          deadline = Clock::now() + kIdleWindow;
          continue;
        }
        // Copied under the lock and called without it, so SetIdleCallback may replace the stored
        // one while this copy runs.
        idle = st->idle;
        break;
      }
      if (st->stop && st->pending.empty()) return;
      batch.swap(st->pending);
    }
    if (idle) RunGuarded(idle, "idle callback");
    while (!batch.empty()) {
      // Taken out of the batch so that each task is released right after its run, before the next
      // one starts, and not together with the whole batch.
      std::shared_ptr<IThrTask> task = std::move(batch.front());
      batch.pop_front();
      RunGuarded([&] { task->Run(); }, "task");
      RunGuarded([&] { task.reset(); }, "task release");
    }
  }
}

bool TaskQueue::Start(int count, const std::string& label) {
  std::lock_guard<std::mutex> lock(m_workersMu);
  // The count is stored before the checks below, so it is kept even when this call creates no
  // worker.
  if (count != 0) m_workerCount = count;
  if (!m_threaded) return true;
  if (IsStopped()) return false;
  for (int i = 0; i < m_workerCount; ++i) {
    try {
      // The thread captures this copy and not the queue itself, since a detached worker may run on
      // after the queue is destroyed.
      std::shared_ptr<State> st = m_state;
      m_workers.emplace_back([st] {
        // Marked ended also when the thread is ended inside a task (a forced unwind).
        struct EndedMark {
          const std::shared_ptr<State>& st;
          ~EndedMark() {
            std::lock_guard<std::mutex> lock(st->mu);
            st->ended.push_back(std::this_thread::get_id());
            st->endedCv.notify_all();
          }
        } mark{st};
        RunLoop(st);
      });
      // Recorded under m_workersMu, which IsInWorkerThread also takes: a new worker that asks at
      // once waits until its id is listed.
      m_workerIds.push_back(m_workers.back().get_id());
    } catch (const std::system_error& e) {
      QLOG_ERROR_("TaskQueue::Start: cannot create worker {} of {} ({}): {}", i + 1, m_workerCount, label, e.what());
      return false;
    }
  }
  return true;
}

void TaskQueue::Stop() { Stop(std::chrono::steady_clock::time_point::max()); }

bool TaskQueue::Stop(std::chrono::steady_clock::time_point deadline) {
  std::deque<std::shared_ptr<IThrTask>> dropped;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(m_state->mu);
    // Only the call that sets the flag needs to wake the loops; later loops see the flag before
    // they wait.
    first = !m_state->stop;
    m_state->stop = true;
    dropped.swap(m_state->pending);
  }
  if (first) m_state->cv.notify_all();
  // Discarded tasks release what they hold outside the lock.
  RunGuarded([&] { dropped.clear(); }, "discarded task release");

  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_workersMu);
    // Taking the threads out of the member gives each of them to one Stop call, so two concurrent
    // calls never join the same thread.
    workers.swap(m_workers);
  }
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m_state->mu);
  // The calling worker is left out: it cannot record its end while it waits here.
  const auto endedAll = [&] {
    for (const auto& t : workers)
      if (t.joinable() && t.get_id() != self &&
          std::find(m_state->ended.begin(), m_state->ended.end(), t.get_id()) == m_state->ended.end())
        return false;
    return true;
  };
  // The largest time point stands for no deadline and takes the untimed wait.
  if (deadline == std::chrono::steady_clock::time_point::max())
    m_state->endedCv.wait(lock, endedAll);
  else
    m_state->endedCv.wait_until(lock, deadline, endedAll);
  for (auto& t : workers) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // Stop from one of our own tasks: joining ourselves would deadlock. The worker leaves its
      // loop after this batch, keeping the shared state alive until then.
      t.detach();
    } else if (std::find(m_state->ended.begin(), m_state->ended.end(), t.get_id()) != m_state->ended.end()) {
      lock.unlock();
      t.join();  // it has left its loop: at once
      lock.lock();
    } else {
      // Remembered so that a later Stop, whose own worker list may be empty, still answers false
      // until this thread records its end.
      m_state->left.push_back(t.get_id());
      t.detach();  // still inside a task past the deadline
    }
  }
  // Workers left by this Stop or an earlier one count until they end.
  for (const auto& id : m_state->left)
    if (std::find(m_state->ended.begin(), m_state->ended.end(), id) == m_state->ended.end()) return false;
  return true;
}

bool TaskQueue::IsStopped() const {
  std::lock_guard<std::mutex> lock(m_state->mu);
  return m_state->stop;
}

bool TaskQueue::IsInWorkerThread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(m_workersMu);
  if (!m_threaded) return self == m_owner;
  // Searches the ids and not the thread objects, because Stop empties m_workers while a detached
  // worker may still ask.
  for (const auto& id : m_workerIds)
    if (id == self) return true;
  return false;
}

void TaskQueue::SetIdleCallback(IdleCallback idle) {
  // Declared outside the locked block so that the old callback, with whatever it captured, is
  // destroyed after the lock is released.
  IdleCallback old;
  {
    std::lock_guard<std::mutex> lock(m_state->mu);
    old.swap(m_state->idle);
    m_state->idle = std::move(idle);
  }
}

void TaskQueue::SetOwnerThread(std::thread::id owner) {
  std::lock_guard<std::mutex> lock(m_workersMu);
  m_owner = owner;
}
