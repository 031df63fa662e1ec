// The timer manager: firing order, the 60-second skip rule, refusals, threads and callbacks that
// change the manager while a pass runs. The clock is driven by the tests; nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/china_time.h"
#include "strategy_engine/timer_manager.h"

namespace {

constexpr int64_t kSec = cron_timer::kTicksPerSecond;
constexpr int64_t kMs = cron_timer::kTicksPerMilli;

int64_t ChinaTicks(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return plat::FromChina(y, mo, d, h, mi, s) * kSec;
}

class FakeClock : public ITimerClock {
 public:
  explicit FakeClock(int64_t now) : now_(now) {}
  int64_t NowTicks() const override { return now_.load(); }
  void Set(int64_t now) { now_.store(now); }

 private:
  std::atomic<int64_t> now_;
};

class TimerManagerTest : public ::testing::Test {
 protected:
  const int64_t base_ = ChinaTicks(2024, 3, 15, 9, 0, 0);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(ChinaTicks(2024, 3, 15, 8, 0, 0));
  TimerManager mgr_{clock_};
  std::vector<std::string> log_;

  void SetUp() override { mgr_.SetBaseTime(base_); }

  cron_timer::Callback Note(std::string label) {
    return [this, label] { log_.push_back(label); };
  }
};

TEST_F(TimerManagerTest, FiresInTimeOrderThenInsertionOrder) {
  ASSERT_TRUE(mgr_.AddLaterTimer(100, Note("b1"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(50, Note("a1"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(100, Note("b2"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(50, Note("a2"), 1));
  // A cron timer due at 09:00:01 shares the group of the later timer added before it.
  ASSERT_TRUE(mgr_.AddLaterTimer(1000, Note("c1"), 1));
  ASSERT_TRUE(mgr_.AddCronTimer("1 0 9 15 3 2024", Note("c2"), 0));
  EXPECT_EQ(mgr_.TimerCount(), 6u);
  EXPECT_EQ(mgr_.EarliestTime(), base_ + 50 * kMs);

  // A time before the first group only records the time.
  EXPECT_EQ(mgr_.Update(base_ + 49 * kMs, false), 0);
  EXPECT_EQ(mgr_.CurrentTime(), base_ + 49 * kMs);
  EXPECT_TRUE(log_.empty());

  EXPECT_EQ(mgr_.Update(base_ + 2 * kSec, false), 6);
  EXPECT_EQ(log_, (std::vector<std::string>{"a1", "a2", "b1", "b2", "c1", "c2"}));
  EXPECT_EQ(mgr_.TimerCount(), 0u);  // the cron timer's only moment is used up
  EXPECT_EQ(mgr_.EarliestTime(), INT64_MAX);
}

TEST_F(TimerManagerTest, LaterTimerMustLieAfterCurrentTime) {
  mgr_.Update(base_ + 500 * kMs, false);
  EXPECT_EQ(mgr_.AddLaterTimer(500, Note("equal"), 1), nullptr);
  EXPECT_EQ(mgr_.AddLaterTimer(100, Note("past"), 1), nullptr);
  EXPECT_EQ(mgr_.AddLaterTimer(INT64_MAX / 2, Note("overflow"), 1), nullptr);
  EXPECT_NE(mgr_.AddLaterTimer(501, Note("next"), 1), nullptr);
  // The same rule for a timer whose handle the caller does not keep.
  EXPECT_FALSE(mgr_.AddDetachedLaterTimer(500, Note("detached equal")));
  EXPECT_FALSE(mgr_.AddDetachedLaterTimer(INT64_MAX / 2, Note("detached overflow")));
  EXPECT_TRUE(mgr_.AddDetachedLaterTimer(501, Note("detached")));
  std::vector<TimerManager::DetachedTimer> batch;
  for (const auto& [delay, label] : {std::pair{502, "batch 1"}, {500, "batch refused"}, {502, "batch 2"}})
    batch.push_back({delay, Note(label)});
  EXPECT_EQ(mgr_.AddDetachedLaterTimers(batch), 2u);
  // A deferred timer is moved after the current time instead of being refused.
  auto deferred = mgr_.AddDeferredTimer(100, 50, Note("deferred"));
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(deferred->NextTime(), base_ + 550 * kMs);
  // So is one whose handle the caller does not keep.
  EXPECT_TRUE(mgr_.AddDetachedDeferredTimer(100, 60, Note("detached deferred")));
  EXPECT_EQ(mgr_.Update(base_ + 559 * kMs, false), 5);
  EXPECT_EQ(mgr_.EarliestTime(), base_ + 560 * kMs);
  EXPECT_EQ(mgr_.Update(base_ + 600 * kMs, false), 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"next", "detached", "batch 1", "batch 2", "deferred", "detached deferred"}));
}

// A batch is checked and noted as a whole: its earliest entry, wherever it sits, becomes the
// manager's earliest time, and entries at one moment keep their order, whether they join the
// line's last group or a group out of time order.
TEST_F(TimerManagerTest, BatchOutOfTimeOrderKeepsEarliestTimeAndOrder) {
  ASSERT_NE(mgr_.AddLaterTimer(900, Note("single"), 1), nullptr);
  std::vector<TimerManager::DetachedTimer> batch;
  for (const auto& [delay, label] :
       {std::pair<int64_t, const char*>{950, "late"}, {300, "early"}, {950, "late 2"}, {INT64_MAX / 2, "refused"},
        {300, "early 2"}})
    batch.push_back({delay, Note(label)});
  EXPECT_EQ(mgr_.AddDetachedLaterTimers(batch), 4u);
  EXPECT_EQ(mgr_.EarliestTime(), base_ + 300 * kMs);
  EXPECT_EQ(mgr_.TimerCount(), 5u);
  EXPECT_EQ(mgr_.Update(base_ + kSec, false), 5);
  EXPECT_EQ(log_, (std::vector<std::string>{"early", "early 2", "single", "late", "late 2"}));
  mgr_.Shutdown();
  batch.clear();
  batch.push_back({2000, Note("after shutdown")});
  EXPECT_EQ(mgr_.AddDetachedLaterTimers(batch), 0u);
  EXPECT_FALSE(mgr_.AddDetachedDeferredTimer(100, 1, Note("deferred after shutdown")));
  EXPECT_EQ(mgr_.TimerCount(), 0u);
}

TEST_F(TimerManagerTest, MalformedCronTextIsRefused) {
  for (const char* text : {"", "0 0 9 * *", "0 0 25 * * *", "0/0 0 9 * * *", "0 0 9 */2 * *"}) {
    EXPECT_EQ(mgr_.AddCronTimer(text, Note(text), 0), nullptr) << text;
  }
  EXPECT_EQ(mgr_.TimerCount(), 0u);
  // The due time of an accepted text is not compared with the current time.
  mgr_.Update(base_ + 3600 * kSec, false);
  auto past = mgr_.AddCronTimer("0 0 9 * * *", Note("today 09:00"), 0);
  ASSERT_NE(past, nullptr);
  EXPECT_EQ(past->NextTime(), base_);
}

TEST_F(TimerManagerTest, BaseTimeAndWallClockDefaultToTheClock) {
  TimerManager fresh(clock_);
  const int64_t wall = clock_->NowTicks();
  int fired = 0;
  ASSERT_TRUE(fresh.AddLaterTimer(1000, [&] { ++fired; }, 1));
  EXPECT_EQ(fresh.BaseTime(), wall);
  EXPECT_EQ(fresh.Update(0, false), 0);  // 0 = the wall clock, one second early
  clock_->Set(wall + 1 * kSec);
  EXPECT_EQ(fresh.Update(0, false), 1);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerManagerTest, SixtySecondsOverdueSkipsTheRestOfThePass) {
  // 59 s late still runs.
  int runs = 0;
  auto every = mgr_.AddCronTimer("0 * * * * *", [&] { ++runs; }, 0);  // second 0 of every minute
  ASSERT_NE(every, nullptr);
  EXPECT_EQ(every->NextTime(), base_);
  EXPECT_EQ(mgr_.Update(base_ + 59 * kSec, false), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(every->NextTime(), base_ + 60 * kSec);

  // 09:01:00 exactly 60 s behind, the later timer 1 s behind: neither runs, both count; the cron
  // timer is re-armed to 09:02:00, which is again within the pass and skipped too.
  ASSERT_TRUE(mgr_.AddLaterTimer(60 * 1000 + 59 * 1000, Note("late"), 1));
  EXPECT_EQ(mgr_.Update(base_ + 120 * kSec, false), 3);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(every->NextTime(), base_ + 180 * kSec);
  EXPECT_EQ(mgr_.EarliestTime(), base_ + 180 * kSec);

  // The caller's skip flag has the same effect.
  EXPECT_EQ(mgr_.Update(base_ + 180 * kSec, true), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(mgr_.Update(base_ + 240 * kSec, false), 1);
  EXPECT_EQ(runs, 2);
}

TEST_F(TimerManagerTest, RepeatCountsAndPastYears) {
  int twice = 0;
  int untilLastYear = 0;
  int past = 0;
  ASSERT_TRUE(mgr_.AddCronTimer("0 0 10 * * *", [&] { ++twice; }, 2));
  ASSERT_TRUE(mgr_.AddCronTimer("0 0 9 1 1 2098;2099", [&] { ++untilLastYear; }, 0));
  ASSERT_TRUE(mgr_.AddCronTimer("0 0 9 1 1 2000", [&] { ++past; }, 0));
  EXPECT_EQ(mgr_.EarliestTime(), ChinaTicks(2000, 1, 1, 9));

  // The past timer is due at once; far overdue, it is skipped and gone.
  EXPECT_EQ(mgr_.Update(ChinaTicks(2024, 3, 15, 10), false), 2);
  EXPECT_EQ(past, 0);
  EXPECT_EQ(twice, 0);  // skipped as well: it comes after the overdue group in the same pass
  EXPECT_EQ(mgr_.Update(ChinaTicks(2024, 3, 16, 10), false), 1);
  EXPECT_EQ(twice, 1);  // second run: the count is used up
  EXPECT_EQ(mgr_.TimerCount(), 1u);
  EXPECT_EQ(mgr_.Update(ChinaTicks(2098, 1, 1, 9), false), 1);
  EXPECT_EQ(mgr_.Update(ChinaTicks(2099, 1, 1, 9), false), 1);
  EXPECT_EQ(untilLastYear, 2);
  EXPECT_EQ(mgr_.TimerCount(), 0u);

  // A past-year timer runs when the pass comes within 60 s of it.
  TimerManager old(clock_);
  old.SetBaseTime(ChinaTicks(2000, 1, 1, 8, 59, 30));
  ASSERT_TRUE(old.AddCronTimer("0 0 9 1 1 2000", [&] { ++past; }, 0));
  EXPECT_EQ(old.Update(ChinaTicks(2000, 1, 1, 9, 0, 30), false), 1);
  EXPECT_EQ(past, 1);
}

TEST_F(TimerManagerTest, FilterGatesOnlyCronCallbacks) {
  std::vector<int64_t> asked;
  mgr_.SetFilter([&](int64_t due) {
    asked.push_back(due);
    return due != base_ + 60 * kSec;  // refuse 09:01:00
  });
  int cron = 0;
  ASSERT_TRUE(mgr_.AddCronTimer("0 * 9 * * *", [&] { ++cron; }, 0));
  ASSERT_TRUE(mgr_.AddLaterTimer(60 * 1000, Note("later"), 1));  // no filter for later timers
  mgr_.Update(base_, false);
  mgr_.Update(base_ + 60 * kSec, false);
  mgr_.Update(base_ + 120 * kSec, false);
  EXPECT_EQ(asked, (std::vector<int64_t>{base_, base_ + 60 * kSec, base_ + 120 * kSec}));
  EXPECT_EQ(cron, 2);
  EXPECT_EQ(log_, std::vector<std::string>{"later"});

  // A throwing filter refuses; a throwing callback is contained and the pass goes on.
  mgr_.SetFilter([](int64_t) -> bool { throw std::runtime_error("filter"); });
  ASSERT_TRUE(mgr_.AddLaterTimer(150 * 1000, [] { throw std::runtime_error("callback"); }, 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(150 * 1000, Note("after throw"), 1));
  EXPECT_EQ(mgr_.Update(base_ + 180 * kSec, false), 3);
  EXPECT_EQ(cron, 2);
  EXPECT_EQ(log_.back(), "after throw");
}

TEST_F(TimerManagerTest, ShutdownRefusesEverything) {
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("dropped"), 1));
  mgr_.Shutdown();
  EXPECT_TRUE(mgr_.Stopped());
  EXPECT_EQ(mgr_.AddLaterTimer(20, Note("x"), 1), nullptr);
  EXPECT_EQ(mgr_.AddDeferredTimer(20, 1, Note("x")), nullptr);
  EXPECT_FALSE(mgr_.AddDetachedLaterTimer(20, Note("x")));
  EXPECT_EQ(mgr_.AddCronTimer("0 0 9 * * *", Note("x"), 0), nullptr);
  EXPECT_EQ(mgr_.Update(base_ + 100 * kSec, false), 0);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(mgr_.TimerCount(), 0u);
}

TEST_F(TimerManagerTest, LaterTimersFromOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> fired{0};
  std::atomic<int> refused{0};
  std::atomic<bool> adding{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!mgr_.AddLaterTimer(1000 + t * kPerThread + i, [&] { ++fired; }, 1)) ++refused;
      }
    });
  }
  // The engine thread keeps passing meanwhile, below every due time.
  std::thread engine([&] {
    int64_t i = 0;
    while (adding.load()) mgr_.Update(base_ + (++i % 1000) * (kMs / 10), false);
  });
  for (auto& th : threads) th.join();
  adding = false;
  engine.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(mgr_.Update(base_ + 10 * kSec, false), kThreads * kPerThread);
  EXPECT_EQ(fired.load(), kThreads * kPerThread);
}

// Later timers' storage is shared by every manager of the process and reused: a timer a caller
// still holds keeps its storage after its manager is gone, no two live timers share storage, and
// timers may come back from any thread while a manager takes new ones.
TEST_F(TimerManagerTest, LaterTimersOutliveTheirManagerAndReturnFromAnyThread) {
  constexpr int kKept = 1000;
  std::vector<TimerManager::TimerPtr> kept;
  {
    TimerManager gone(clock_);
    gone.SetBaseTime(base_);
    for (int i = 0; i < kKept; ++i) kept.push_back(gone.AddLaterTimer(i + 1, [] {}, 1));
  }
  std::set<const void*> live;
  for (int i = 0; i < kKept; ++i) {
    ASSERT_NE(kept[i], nullptr);
    EXPECT_EQ(kept[i]->NextTime(), base_ + (i + 1) * kMs);
    live.insert(kept[i].get());
  }
  int fired = 0;
  for (int i = 0; i < kKept; ++i) {
    auto t = mgr_.AddLaterTimer(2 * kKept + i, [&fired] { ++fired; }, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(live.insert(t.get()).second) << "storage of a live timer handed out again";
  }
  std::thread releaser([&] {
    for (auto& t : kept) t.reset();
  });
  for (int i = 0; i < kKept; ++i) mgr_.AddLaterTimer(3 * kKept + i, [&fired] { ++fired; }, 1);
  releaser.join();
  EXPECT_EQ(mgr_.Update(base_ + 10 * kSec, false), 2 * kKept);
  EXPECT_EQ(fired, 2 * kKept);
}

// A thread that returns more timers than it keeps for itself hands them back to the shared storage
// in batches, and all it holds when it ends: a year's timetable laid out, fired and released on
// one thread, then another laid out elsewhere, never shares storage between live timers.
TEST_F(TimerManagerTest, TimetablesRecycleTheirStorageAcrossThreads) {
  constexpr int kTimers = 20000;  // several times what a thread keeps, plus part of a batch
  int fired = 0;
  std::thread runner([&] {
    TimerManager first(clock_);
    first.SetBaseTime(base_);
    for (int i = 0; i < kTimers; ++i) ASSERT_TRUE(first.AddDetachedLaterTimer(i + 1, [&fired] { ++fired; }));
    EXPECT_EQ(first.Update(base_ + (kTimers + 1) * kMs, false), kTimers);
    // Some taken and kept past the thread's end.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(first.AddDetachedLaterTimer(kTimers + 2 + i, [] {}));
  });
  runner.join();
  EXPECT_EQ(fired, kTimers);
  std::vector<TimerManager::TimerPtr> live;
  std::set<const void*> seen;
  for (int i = 0; i < 2 * kTimers; ++i) {
    live.push_back(mgr_.AddLaterTimer(i / 3 + 1, [&fired] { ++fired; }, 1));
    ASSERT_NE(live.back(), nullptr);
    ASSERT_TRUE(seen.insert(live.back().get()).second) << "storage of a live timer handed out again";
  }
  live.clear();
  EXPECT_EQ(mgr_.Update(base_ + 14 * kSec, false), 2 * kTimers);
  EXPECT_EQ(fired, 3 * kTimers);
}

TEST_F(TimerManagerTest, AnyInsertionOrderFiresByTimeThenInsertion) {
  // Timers added in time order, against it and onto existing times, some removed, fired by passes
  // that stop between groups: the order must be (time, insertion) whatever the order of adding.
  struct Step {
    const char* name;
    std::vector<int64_t> delaysMs;  // in insertion order
  };
  const Step steps[] = {
      {"ascending", {10, 20, 30, 40, 50, 60}},
      {"descending", {60, 50, 40, 30, 20, 10}},
      {"mixed with repeats", {30, 10, 30, 50, 20, 10, 60, 40, 20, 50}},
      {"ascending then earlier", {10, 20, 30, 40, 60, 70, 80, 25, 35, 15, 70, 5}},
  };
  for (const Step& step : steps) {
    TimerManager mgr(clock_);
    mgr.SetBaseTime(base_);
    std::vector<std::pair<int64_t, size_t>> expected;  // (delay, insertion index)
    std::vector<std::pair<int64_t, size_t>> fired;
    std::vector<TimerManager::TimerPtr> timers;
    for (size_t i = 0; i < step.delaysMs.size(); ++i) {
      const int64_t delay = step.delaysMs[i];
      timers.push_back(mgr.AddLaterTimer(delay, [&fired, delay, i] { fired.emplace_back(delay, i); }, 1));
      ASSERT_NE(timers.back(), nullptr) << step.name;
      if (i % 4 != 3) expected.emplace_back(delay, i);
    }
    for (size_t i = 3; i < timers.size(); i += 4) EXPECT_TRUE(mgr.Remove(timers[i])) << step.name;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Passes that end between groups; a late addition lands before the next pass.
    mgr.Update(base_ + 22 * kMs, false);
    ASSERT_NE(mgr.AddLaterTimer(23, [&fired] { fired.emplace_back(23, 99); }, 1), nullptr);
    expected.insert(std::upper_bound(expected.begin(), expected.end(), std::make_pair(int64_t{23}, size_t{0}),
                                     [](const auto& a, const auto& b) { return a.first < b.first; }),
                    std::make_pair(int64_t{23}, size_t{99}));
    mgr.Update(base_ + 45 * kMs, false);
    mgr.Update(base_ + 100 * kMs, false);
    EXPECT_EQ(fired, expected) << step.name;
    EXPECT_EQ(mgr.TimerCount(), 0u) << step.name;
    EXPECT_EQ(mgr.EarliestTime(), INT64_MAX) << step.name;
  }
}

TEST_F(TimerManagerTest, TimerFiredByHandLeavesItsGroupAndOutlivesItsCallback) {
  // Fired outside a pass while still in its group, a timer leaves the group once and runs its
  // callback once; the manager's share, here the last one, lasts until the callback is done.
  for (const bool callerKeepsShare : {true, false}) {
    TimerManager mgr(clock_);
    mgr.SetBaseTime(base_);
    auto payload = std::make_shared<std::string>("payload");
    std::weak_ptr<std::string> watch = payload;
    std::string seen;
    auto timer = mgr.AddLaterTimer(10, [payload, &seen] { seen += *payload; }, 1);
    ASSERT_NE(timer, nullptr);
    payload.reset();
    cron_timer::BaseTimer* raw = timer.get();
    if (!callerKeepsShare) timer.reset();
    raw->Fire(false);
    EXPECT_EQ(seen, "payload") << callerKeepsShare;
    EXPECT_EQ(mgr.TimerCount(), 0u) << callerKeepsShare;
    EXPECT_EQ(watch.expired(), !callerKeepsShare) << callerKeepsShare;
    if (callerKeepsShare) {
      EXPECT_FALSE(mgr.Remove(timer));  // no longer held
    }
    EXPECT_EQ(mgr.Update(base_ + 1 * kSec, false), 0) << callerKeepsShare;
  }
}

TEST_F(TimerManagerTest, PassEndingWithItsLastDueTimerLeavesTheManagerConsistent) {
  // A pass whose last due timer is the only one of its group ends without looking at the groups
  // again: the timer must still count as gone, and the groups after it stay as they were.
  auto lone = mgr_.AddLaterTimer(10, Note("lone"), 1);
  ASSERT_TRUE(lone);
  auto next = mgr_.AddLaterTimer(20, Note("next"), 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(mgr_.Update(base_ + 15 * kMs, false), 1);
  EXPECT_FALSE(mgr_.Remove(lone));
  EXPECT_EQ(mgr_.TimerCount(), 1u);
  EXPECT_EQ(mgr_.EarliestTime(), base_ + 20 * kMs);
  EXPECT_EQ(mgr_.Update(base_ + 15 * kMs, false), 0);
  EXPECT_TRUE(mgr_.Remove(next));
  EXPECT_EQ(mgr_.Update(base_ + 30 * kMs, false), 0);
  EXPECT_EQ(log_, std::vector<std::string>{"lone"});
  EXPECT_EQ(mgr_.EarliestTime(), INT64_MAX);
}

// Callbacks that change the manager while a pass runs over it.
class ReentrantTest : public TimerManagerTest {};

TEST_F(ReentrantTest, ShutdownFromACallbackEndsThePass) {
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("first"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, [this] {
    log_.push_back("stop");
    mgr_.Shutdown();
  }, 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("same group"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(20, Note("later group"), 1));
  ASSERT_TRUE(mgr_.AddCronTimer("* * * * * *", Note("cron"), 0));  // due at the base time
  EXPECT_EQ(mgr_.Update(base_ + 1 * kSec, false), 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"cron", "first", "stop"}));
  EXPECT_EQ(mgr_.TimerCount(), 0u);
  EXPECT_EQ(mgr_.Update(base_ + 2 * kSec, false), 0);
}

TEST_F(ReentrantTest, NestedUpdateErasesTheGroupBeingFired) {
  std::vector<int64_t> nestedCounts;
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("a"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, [this, &nestedCounts] {
    log_.push_back("jump");
    // Like a strategy skipping time: fires the rest of this group and the next ones.
    nestedCounts.push_back(mgr_.Update(base_ + 30 * kMs, false));
  }, 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("c"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(20, Note("d"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(40, Note("e"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(50, Note("f"), 1));
  // The outer pass reaches 40 ms; the nested one only 30 ms.
  EXPECT_EQ(mgr_.Update(base_ + 40 * kMs, false), 3);
  EXPECT_EQ(nestedCounts, std::vector<int64_t>{2});
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "jump", "c", "d", "e"}));
  EXPECT_EQ(mgr_.TimerCount(), 1u);
  EXPECT_EQ(mgr_.EarliestTime(), base_ + 50 * kMs);
}

TEST_F(ReentrantTest, CallbacksInAGroupSeeWhatIsStillHeld) {
  // A pass fires a group's timers one after the other; a callback in the middle sees the timers
  // already fired as gone and may take out one still waiting.
  std::vector<size_t> counts;
  TimerManager::TimerPtr fourth;
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("t1"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, [&] {
    log_.push_back("t2");
    counts.push_back(mgr_.TimerCount());
    EXPECT_TRUE(mgr_.Remove(fourth));
    counts.push_back(mgr_.TimerCount());
  }, 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("t3"), 1));
  fourth = mgr_.AddLaterTimer(10, Note("t4"), 1);
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("t5"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(20, Note("later"), 1));
  EXPECT_EQ(mgr_.Update(base_ + 10 * kMs, false), 4);
  EXPECT_EQ(counts, (std::vector<size_t>{4, 3}));
  EXPECT_EQ(mgr_.TimerCount(), 1u);
  EXPECT_EQ(mgr_.Update(base_ + 20 * kMs, false), 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"t1", "t2", "t3", "t5", "later"}));
  EXPECT_EQ(mgr_.TimerCount(), 0u);
}

TEST_F(ReentrantTest, ClockMovedBackInAGroupLetsOtherThreadsJoinIt) {
  // A callback moves the clock back before the group being fired; another thread may then add a
  // timer at the group's time, which joins the group and fires in the same loop, after the rest.
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("a"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, [this] {
    log_.push_back("b");
    EXPECT_EQ(mgr_.Update(base_ + 5 * kMs, false), 0);
    std::thread([this] { EXPECT_TRUE(mgr_.AddLaterTimer(10, Note("joined"), 1)); }).join();
  }, 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("c"), 1));
  ASSERT_TRUE(mgr_.AddLaterTimer(10, Note("d"), 1));
  EXPECT_EQ(mgr_.Update(base_ + 10 * kMs, false), 5);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c", "d", "joined"}));
  EXPECT_EQ(mgr_.TimerCount(), 0u);
  EXPECT_EQ(mgr_.EarliestTime(), INT64_MAX);
}

TEST_F(ReentrantTest, NestedUpdateNeverRefiresTheFiringTimer) {
  // A repeating timer whose callback jumps the time forward: the nested pass must not fire the
  // same timer again (no unbounded recursion), and the timer is re-armed after its callback.
  int calls = 0;
  int depth = 0;
  int deepest = 0;
  ASSERT_TRUE(mgr_.AddCronTimer("* * * * * *", [&] {
    ++calls;
    deepest = std::max(deepest, ++depth);
    if (calls == 1) mgr_.Update(base_ + 5 * kSec, false);
    --depth;
  }, 0));
  EXPECT_EQ(mgr_.Update(base_, false), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(deepest, 1);
  // Re-armed at 09:00:01, now behind the jumped time: the next pass catches up.
  EXPECT_EQ(mgr_.EarliestTime(), base_ + 1 * kSec);
  EXPECT_EQ(mgr_.Update(base_ + 5 * kSec, false), 5);
  EXPECT_EQ(calls, 6);
}

TEST_F(ReentrantTest, TimersAddedDuringAPass) {
  // Appended to the group being fired: fired in the same loop. Earlier than it: next pass.
  ASSERT_TRUE(mgr_.AddLaterTimer(1000, [this] {
    log_.push_back("first");
    mgr_.AddCronTimer("1 0 9 15 3 2024", Note("same group"), 0);    // positioned at the base time
    mgr_.AddCronTimer("0 0 9 1 1 2000", Note("earlier group"), 0);  // lies in the past
    mgr_.AddCronTimer("2 0 9 15 3 2024", Note("later in pass"), 0);
    mgr_.AddLaterTimer(5000, Note("beyond pass"), 1);
  }, 1));
  EXPECT_EQ(mgr_.Update(base_ + 2 * kSec, false), 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "same group", "later in pass"}));
  EXPECT_EQ(mgr_.EarliestTime(), ChinaTicks(2000, 1, 1, 9));
  EXPECT_EQ(mgr_.Update(base_ + 5 * kSec, false), 2);  // the old one skipped, then the skip sticks
  EXPECT_EQ(log_.size(), 3u);
  EXPECT_EQ(mgr_.TimerCount(), 0u);
}

TEST_F(ReentrantTest, TimerReleasedWhileFiring) {
  // The only owner of the capture is the timer; Shutdown from its own callback drops the timer
  // while it runs. The callback's state must stay valid to its end.
  auto payload = std::make_shared<std::string>("payload");
  std::weak_ptr<std::string> watch = payload;
  std::string seen;
  ASSERT_TRUE(mgr_.AddLaterTimer(10, [this, payload, &seen] {
    mgr_.Shutdown();
    seen = *payload;
  }, 1));
  payload.reset();
  EXPECT_EQ(mgr_.Update(base_ + 1 * kSec, false), 1);
  EXPECT_EQ(seen, "payload");
  EXPECT_TRUE(watch.expired());
}

}  // namespace
