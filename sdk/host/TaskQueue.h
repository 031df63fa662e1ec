// Task runner of the engine and of the service host.
//
// A threaded queue runs its tasks on worker threads created by Start; a non-threaded
// (caller-driven) queue runs them on the thread that calls Loop. Every loop cycle takes all
// pending tasks at once and runs them in posting order without holding the lock; with several
// workers posting order therefore holds within a batch, not across workers.
//
// Idle callback: called on a loop's thread only after a whole 100-millisecond window in which
// nothing was pending (never while a task runs, never between the tasks of a batch).
//
// Tasks and the idle callback must not throw; an exception that escapes one is caught and logged
// so that it never ends a worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// A unit of work. The queue holds it by shared pointer and drops the pointer after Run, or
// without running it when the task is discarded.
class IThrTask {
 public:
  virtual void Run() = 0;
  virtual ~IThrTask() = default;
};

// A task over a callable and its bound values (copied or moved in).
template <class F>
class TTaskFunc : public IThrTask {
 public:
  explicit TTaskFunc(F f) : m_f(std::move(f)) {}
  void Run() override { m_f(); }

 private:
  F m_f;
};

// MakeTask(f, args...): a shared task that calls f(args...) with copies of the arguments.
template <class F, class... Args>
std::shared_ptr<IThrTask> MakeTask(F&& f, Args&&... args) {
  auto bound = [f = std::forward<F>(f), tup = std::make_tuple(std::forward<Args>(args)...)]() mutable {
    std::apply(f, tup);
  };
  return std::make_shared<TTaskFunc<decltype(bound)>>(std::move(bound));
}

class TaskQueue {
 public:
  using IdleCallback = std::function<void()>;

  // Records the constructing thread as the owner of a non-threaded queue; starts nothing.
  // workerCount is the number of workers Start(0) creates.
  explicit TaskQueue(bool threaded, IdleCallback idle = {}, int workerCount = 1);
  // Stops the queue (see Stop) before it goes.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends task and wakes one loop. After Stop the task is dropped without running (a null task
  // is ignored).
  void Post(std::shared_ptr<IThrTask> task);
  // Post of MakeTask(f).
  template <class F>
  void PostFunc(F&& f) {
    Post(MakeTask(std::forward<F>(f)));
  }

  // Runs tasks on the calling thread until the queue is stopped: the body of every worker and of
  // a non-threaded queue's owner. The label is not used.
  void Loop(const std::string& label = {});

  // Threaded queue: creates count workers (0: the stored count; a non-zero count replaces it);
  // calling again adds workers. Non-threaded queue: nothing. false when a worker could not be
  // created (the error is logged; the workers created so far run) or the queue is stopped.
  bool Start(int count = 0, const std::string& label = {});

  // Sets the stop flag, discards the pending tasks, wakes every loop and joins the workers; a
  // batch already taken runs to its end. A second call does nothing. Safe from inside a task: the
  // calling worker is not joined (it leaves its loop after its batch).
  void Stop();
  // Stop, joining the workers only until the deadline: a worker still inside a task then is
  // detached and left to finish on its own (what loops share stays alive for it, also once the
  // queue is gone; what its task uses is its owner's to keep). false while a worker left so, by
  // this call or an earlier one, is still inside its task.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  bool IsStopped() const;

  // Threaded: true on one of the queue's workers. Non-threaded: true on the owner thread.
  bool IsInWorkerThread() const;
  // Replaces the idle callback (taken under the queue's lock; an empty one removes it).
  void SetIdleCallback(IdleCallback idle);
  // Makes another thread the owner of a non-threaded queue (the one that will run Loop).
  void SetOwnerThread(std::thread::id owner);

  // Length of the window without work after which the idle callback runs.
  static constexpr std::chrono::milliseconds kIdleWindow{100};

 private:
  // What loops share; each running loop keeps it alive, so a worker that Stop could not join
  // (Stop called from that worker) finishes safely even after the queue is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<IThrTask>> pending;
    IdleCallback idle;
    bool stop = false;
    std::condition_variable endedCv;       // a worker left its loop
    std::vector<std::thread::id> ended;    // the workers that left their loop
    std::vector<std::thread::id> left;     // workers a bounded Stop detached inside a task
  };
  static void RunLoop(const std::shared_ptr<State>& st);

  const bool m_threaded;
  std::shared_ptr<State> m_state;

  mutable std::mutex m_workersMu;  // guards the four members below
  int m_workerCount;
  std::vector<std::thread> m_workers;
  std::vector<std::thread::id> m_workerIds;  // every worker ever started (kept after Stop)
  std::thread::id m_owner;
};
