#include "TaskQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Records task numbers in the order they ran, and the threads they ran on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<std::thread::id> threads;

  void Add(int n) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(n);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return order.size() >= count; });
  }
};

std::vector<int> Iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Counts its own destruction: tells whether a discarded task released what it held.
struct Tracker {
  std::atomic<int>* destroyed;
  explicit Tracker(std::atomic<int>* d) : destroyed(d) {}
  ~Tracker() { destroyed->fetch_add(1); }
};

TEST(TaskQueue, CallerDrivenQueueRunsInPostingOrderOnTheLoopThread) {
  auto q = std::make_shared<TaskQueue>(false);
  Recorder rec;
  constexpr int kTasks = 500;
  for (int i = 0; i < kTasks; ++i) q->PostFunc([&rec, i] { rec.Add(i); });
  q->PostFunc([&] { q->Stop(); });  // Stop from inside a task: the loop ends after its batch
  q->Loop("engine");
  EXPECT_EQ(rec.order, Iota(kTasks));
  for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(q->IsStopped());
}

TEST(TaskQueue, SingleWorkerRunsInPostingOrderAndTasksPostedBeforeStartWait) {
  TaskQueue q(true, {}, 1);
  Recorder rec;
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks / 2; ++i) q.PostFunc([&rec, i] { rec.Add(i); });
  ASSERT_TRUE(q.Start());
  for (int i = kTasks / 2; i < kTasks; ++i) q.PostFunc([&rec, i] { rec.Add(i); });
  rec.WaitFor(kTasks);
  q.Stop();
  EXPECT_EQ(rec.order, Iota(kTasks));
  for (auto id : rec.threads) EXPECT_EQ(id, rec.threads.front());
  EXPECT_NE(rec.threads.front(), std::this_thread::get_id());
}

TEST(TaskQueue, SeveralWorkersKeepPostingOrderWithinABatch) {
  // Everything posted before Start is one batch: whichever worker takes it runs it in order.
  TaskQueue q(true, {}, 2);
  Recorder rec;
  constexpr int kTasks = 1000;
  for (int i = 0; i < kTasks; ++i) q.PostFunc([&rec, i] { rec.Add(i); });
  ASSERT_TRUE(q.Start(0));
  rec.WaitFor(kTasks);
  EXPECT_EQ(rec.order, Iota(kTasks));
  for (auto id : rec.threads) EXPECT_EQ(id, rec.threads.front());

  // Later tasks may run on either worker; each runs exactly once.
  constexpr int kMore = 2000;
  for (int i = kTasks; i < kTasks + kMore; ++i) q.PostFunc([&rec, i] { rec.Add(i); });
  rec.WaitFor(kTasks + kMore);
  q.Stop();
  std::vector<int> sorted = rec.order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, Iota(kTasks + kMore));
}

TEST(TaskQueue, StartCountReplacesTheStoredCount) {
  TaskQueue q(true, {}, 1);
  // Tasks that block until released: n of them blocking at once prove n workers.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> blocked;
  bool release = false;
  auto blocker = [&] {
    std::unique_lock<std::mutex> lock(mu);
    blocked.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto waitBlocked = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return blocked.size() >= n; });
  };
  ASSERT_TRUE(q.Start(0));  // the stored count: one worker
  q.PostFunc(blocker);
  waitBlocked(1);
  ASSERT_TRUE(q.Start(2));  // two more
  q.PostFunc(blocker);
  waitBlocked(2);
  q.PostFunc(blocker);
  waitBlocked(3);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  q.Stop();
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(std::unique(blocked.begin(), blocked.end()), blocked.end());
}

TEST(TaskQueue, PostAfterStopDropsTheTaskAndReleasesIt) {
  for (bool threaded : {false, true}) {
    TaskQueue q(threaded, {}, 1);
    ASSERT_TRUE(q.Start());
    q.Stop();
    std::atomic<int> destroyed{0};
    bool ran = false;
    {
      auto tracker = std::make_shared<Tracker>(&destroyed);
      q.PostFunc([tracker, &ran] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(destroyed.load(), 1) << "threaded=" << threaded;
  }
  TaskQueue stopped(true, {}, 1);
  stopped.Stop();
  EXPECT_FALSE(stopped.Start());  // no worker is created for a stopped queue
}

TEST(TaskQueue, StopDiscardsPendingTasksAndALaterLoopReturnsAtOnce) {
  TaskQueue q(false);
  std::atomic<int> destroyed{0};
  bool ran = false;
  for (int i = 0; i < 3; ++i) {
    auto tracker = std::make_shared<Tracker>(&destroyed);
    q.PostFunc([tracker, &ran] { ran = true; });
  }
  q.Stop();
  EXPECT_EQ(destroyed.load(), 3);
  q.Loop();
  EXPECT_FALSE(ran);
  q.Stop();  // a second Stop does nothing
}

TEST(TaskQueue, StopFromAWorkerTaskJoinsTheOthersAndDoesNotDeadlock) {
  auto q = std::make_shared<TaskQueue>(true, nullptr, 2);
  ASSERT_TRUE(q->Start());
  std::latch stopped(1);
  std::atomic<bool> laterRan{false};
  q->PostFunc([&] {
    q->Stop();
    stopped.count_down();
  });
  stopped.wait();
  q->PostFunc([&] { laterRan = true; });
  q.reset();  // destroying after a Stop from a worker is safe too
  EXPECT_FALSE(laterRan.load());
}

TEST(TaskQueue, LastReferenceDroppedInsideAWorkerTask) {
  std::latch done(1);
  {
    auto q = std::make_shared<TaskQueue>(true, nullptr, 1);
    ASSERT_TRUE(q->Start());
    // The task owns the last reference: the queue is destroyed on its own worker.
    auto holder = std::make_shared<std::shared_ptr<TaskQueue>>(q);
    q->PostFunc([holder, &done] {
      holder->reset();
      done.count_down();
    });
    q.reset();
    holder.reset();
  }
  done.wait();
}

TEST(TaskQueue, IsInWorkerThread) {
  TaskQueue caller(false);
  EXPECT_TRUE(caller.IsInWorkerThread());  // the creating thread, before any Loop
  bool other = true;
  std::thread([&] { other = caller.IsInWorkerThread(); }).join();
  EXPECT_FALSE(other);
  std::thread::id loopThread;
  std::thread([&] { loopThread = std::this_thread::get_id(); }).join();
  caller.SetOwnerThread(loopThread);
  EXPECT_FALSE(caller.IsInWorkerThread());

  TaskQueue threaded(true, {}, 2);
  EXPECT_FALSE(threaded.IsInWorkerThread());
  ASSERT_TRUE(threaded.Start());
  std::latch done(1);
  bool inWorker = false;
  threaded.PostFunc([&] {
    inWorker = threaded.IsInWorkerThread();
    done.count_down();
  });
  done.wait();
  EXPECT_TRUE(inWorker);
  EXPECT_FALSE(threaded.IsInWorkerThread());
}

TEST(TaskQueue, ATaskThatThrowsDoesNotEndTheWorker) {
  TaskQueue q(true, {}, 1);
  ASSERT_TRUE(q.Start());
  std::latch done(1);
  q.PostFunc([] { throw std::runtime_error("boom"); });
  q.PostFunc([&] { done.count_down(); });
  done.wait();
}

// A thread that ends by pthread_exit inside a task (as the Python interpreter ends a thread that
// asks for the lock of a finalising interpreter) unwinds through the worker's loop: the forced
// unwind must not be swallowed there (that aborts the process), and Stop joins the ended worker.
TEST(TaskQueue, AWorkerEndedInsideATaskEndsAloneAndStopReturns) {
  EXPECT_EXIT(
      {
        TaskQueue q(true, {}, 1);
        q.Start();
        q.PostFunc([] { pthread_exit(nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.Stop();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(TaskQueue, ABoundedStopLeavesAWorkerStillInsideATaskAndSaysSo) {
  // Two workers: one inside a task that waits for the test, one idle. The bounded Stop joins the
  // idle one and leaves the other at the deadline; once that one ends a later Stop says so.
  std::promise<void> inside, release;
  std::shared_future<void> gate = release.get_future().share();
  auto q = std::make_unique<TaskQueue>(true, TaskQueue::IdleCallback{}, 2);
  ASSERT_TRUE(q->Start());
  std::atomic<bool> finished{false};
  q->PostFunc([&inside, gate, &finished] {
    inside.set_value();
    gate.wait();
    finished.store(true);
  });
  inside.get_future().wait();
  const auto begun = Clock::now();
  EXPECT_FALSE(q->Stop(begun + std::chrono::milliseconds(100)));
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(q->Stop(Clock::now()));  // still inside
  q.reset();  // the queue goes; the worker keeps what it needs
  release.set_value();
  while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TaskQueue, ABoundedStopReportsTheEndOfAWorkerItLeft) {
  std::promise<void> inside, release;
  std::shared_future<void> gate = release.get_future().share();
  TaskQueue q(true, {}, 1);
  ASSERT_TRUE(q.Start());
  q.PostFunc([&inside, gate] {
    inside.set_value();
    gate.wait();
  });
  inside.get_future().wait();
  EXPECT_FALSE(q.Stop(Clock::now() + std::chrono::milliseconds(20)));
  release.set_value();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!q.Stop(Clock::now()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(q.Stop(Clock::now()));
}

TEST(TaskQueue, IdleCallbackRunsOnTheLoopThreadOnlyAfterAQuietWindow) {
  auto q = std::make_shared<TaskQueue>(false);
  std::atomic<Clock::rep> lastTaskEnd{0};
  std::vector<Clock::duration> gaps;
  int idleCalls = 0;
  bool onLoopThread = true;
  const auto loopThread = std::this_thread::get_id();
  q->SetIdleCallback([&] {
    onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
    gaps.push_back(Clock::now() - Clock::time_point(Clock::duration(lastTaskEnd.load())));
    if (++idleCalls == 1) {
      // After the first idle call post a task; the next idle call must come a whole window after it.
      q->PostFunc([&] { lastTaskEnd = Clock::now().time_since_epoch().count(); });
    } else if (idleCalls == 3) {
      q->Stop();
    }
  });
  lastTaskEnd = Clock::now().time_since_epoch().count();
  q->Loop();
  EXPECT_EQ(idleCalls, 3);
  EXPECT_TRUE(onLoopThread);
  for (auto gap : gaps) EXPECT_GE(gap, TaskQueue::kIdleWindow);
}

TEST(TaskQueue, IdleCallbackNeverRunsWhileTasksKeepArriving) {
  auto q = std::make_shared<TaskQueue>(false);
  int idleCalls = 0;
  q->SetIdleCallback([&] { ++idleCalls; });
  // Each task posts the next one, so every cycle finds work pending: no window is ever quiet.
  int remaining = 20000;
  std::function<void()> step = [&] {
    if (--remaining == 0)
      q->Stop();
    else
      q->PostFunc(step);
  };
  q->PostFunc(step);
  q->Loop();
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(idleCalls, 0);
}

TEST(TaskQueue, IdleCallbackOnAThreadedQueueAndItsRemoval) {
  TaskQueue q(true, {}, 1);
  std::latch idled(2);
  std::atomic<int> calls{0};
  q.SetIdleCallback([&] {
    if (calls.fetch_add(1) < 2) idled.count_down();
  });
  ASSERT_TRUE(q.Start());
  idled.wait();
  q.SetIdleCallback(nullptr);
  q.Stop();
  EXPECT_GE(calls.load(), 2);
}

TEST(TaskQueue, PostingFromManyThreadsRunsEveryTaskOnce) {
  TaskQueue q(true, {}, 2);
  ASSERT_TRUE(q.Start());
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<int> ran{0};
  std::latch done(kThreads * kPerThread);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        q.PostFunc([&] {
          ran.fetch_add(1);
          done.count_down();
        });
    });
  for (auto& t : posters) t.join();
  done.wait();
  q.Stop();
  EXPECT_EQ(ran.load(), kThreads * kPerThread);
}

TEST(TaskQueue, MakeTaskBindsCopiesOfItsArguments) {
  int out = 0;
  std::string text = "abc";
  auto task = MakeTask([&out](const std::string& s, int n) { out = static_cast<int>(s.size()) + n; }, text, 4);
  text.clear();
  task->Run();
  EXPECT_EQ(out, 7);
}

}  // namespace
