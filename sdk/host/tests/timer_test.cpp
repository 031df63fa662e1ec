/*
 * Drives TimerImpl through hand-stepped passes: a test adds timers, moves the clock, calls
 * OnTimers itself and then checks the recorded calls, the surviving ids and the captured log. A
 * callback's answer decides what becomes of its timer, so each test scripts its answers as
 * lambdas. The fixture tests run on a fake clock, which makes every due time exact; the last test
 * uses real clocks and a separate thread that runs passes while others add timers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TimerImpl.h"
#include "log_capture.h"

namespace {

// The two clocks are separate fields so that a test can step one without the other; Advance moves
// both by the same amount.
struct FakeClock final : IServiceClock {
  int64_t steady = 1000;
  int64_t wall = 1715000000000;  // 2024-05-06
  int64_t SteadyMs() override { return steady; }
  int64_t WallMs() override { return wall; }
  void Advance(int64_t ms) {
    steady += ms;
    wall += ms;
  }
};

struct Call {
  intptr_t first;
  intptr_t second;
  int64_t now;
};

// A timer callback whose answer a function decides.
struct Callback final : svc::ITimerCallback {
  std::function<int64_t(const Call&)> answer;
  std::vector<Call> calls;
  explicit Callback(std::function<int64_t(const Call&)> f) : answer(std::move(f)) {}
  // Counting does nothing because the tests keep their callbacks on the stack, where a deleting
  // Release would be an error.
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  int64_t OnTimer(intptr_t first, intptr_t second, int64_t now) override {
    // Recorded before the answer runs, so a callback that throws still counts as called.
    calls.push_back({first, second, now});
    return answer(calls.back());
  }
};

// Gives back the reference the timer is created with (its count starts at 1) instead of deleting
// it directly.
struct TimerDeleter {
  void operator()(TimerImpl* t) const { t->Release(); }
};
using TimerPtr = std::unique_ptr<TimerImpl, TimerDeleter>;

class TimerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  LogCapture log;
  // Declared after the clock, so it is destroyed first and its clock pointer stays valid
  // throughout its life.
  TimerPtr timer{new TimerImpl(&clock)};
};

TEST_F(TimerTest, DueTimersFireInIdOrderWithTheirValues) {
  std::vector<int> order;
  Callback a([&](const Call&) { order.push_back(1); return 100; });
  Callback b([&](const Call&) { order.push_back(2); return 50; });
  EXPECT_EQ(timer->AddTimer(11, 0, 0, 100, &a, 12), 0);
  EXPECT_EQ(timer->AddTimer(21, 0, 0, 50, &b, 22), 0);
  EXPECT_EQ(timer->AddTimer(1, 0, 0, 10, nullptr, 2), -1);
  EXPECT_EQ(timer->TimerIds(), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(log.Contains("[info] TimerImpl::AddTimer: id=1, timeMS=100"));
  EXPECT_TRUE(log.Contains("[info] TimerImpl::AddTimer: id=2, timeMS=50"));

  clock.Advance(49);
  timer->OnTimers();
  EXPECT_TRUE(order.empty());
  // The second timer was due at 50 ms but no pass ran then. It now fires once, and after the
  // first: the order follows the ids, not the due times.
  clock.Advance(51);  // 100 ms after the additions: both due
  timer->OnTimers();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls[0].first, 11);
  EXPECT_EQ(a.calls[0].second, 12);
  EXPECT_EQ(a.calls[0].now, clock.wall);
}

TEST_F(TimerTest, AnswerSetsTheNextPeriodFromTheFiringPass) {
  std::vector<int64_t> answers{100, 300, 0};
  size_t n = 0;
  Callback cb([&](const Call&) { return answers[n++]; });
  timer->AddTimer(0, 0, 0, 100, &cb, 0);

  // Added at 1000 and due at 1100, the timer fires at 1150. The answer 100 makes it due at 1250,
  // not 1200, and the answer 300 given there makes it due at 1550.
  clock.Advance(150);  // fires late; the next period counts from this pass
  timer->OnTimers();
  EXPECT_EQ(cb.calls.size(), 1u);
  clock.Advance(99);
  timer->OnTimers();
  EXPECT_EQ(cb.calls.size(), 1u);
  clock.Advance(1);
  timer->OnTimers();
  EXPECT_EQ(cb.calls.size(), 2u);  // answered 300 now
  clock.Advance(299);
  timer->OnTimers();
  EXPECT_EQ(cb.calls.size(), 2u);
  clock.Advance(1);
  // Drops the earlier lines, so the removal line checked below must come from this pass.
  log.Clear();
  timer->OnTimers();  // answers 0: removed
  EXPECT_EQ(cb.calls.size(), 3u);
  EXPECT_TRUE(timer->TimerIds().empty());
  EXPECT_TRUE(log.Contains("[info] TimerImpl::OnTimers: 移除定时器 id=1"));
  clock.Advance(10000);
  timer->OnTimers();
  EXPECT_EQ(cb.calls.size(), 3u);
}

TEST_F(TimerTest, NegativeAnswerAndThrowingCallbackEndOnlyTheirTimer) {
  Callback negative([](const Call&) { return -5; });
  // The return type is spelled out because a lambda that only throws would deduce void, which does
  // not convert to the int64_t function.
  Callback thrower([](const Call&) -> int64_t { throw std::runtime_error("boom"); });
  Callback steady([](const Call&) { return 10; });
  timer->AddTimer(0, 0, 0, 10, &negative, 0);
  timer->AddTimer(0, 0, 0, 10, &thrower, 0);
  timer->AddTimer(0, 0, 0, 10, &steady, 0);
  clock.Advance(10);
  EXPECT_NO_THROW(timer->OnTimers());
  EXPECT_EQ(timer->TimerIds(), (std::vector<int32_t>{3}));
  EXPECT_TRUE(log.Contains("timer id=2 threw: boom"));
  clock.Advance(10);
  timer->OnTimers();
  // Two calls show that id 3 also ran in the first pass, after id 2 had thrown.
  EXPECT_EQ(steady.calls.size(), 2u);
  EXPECT_EQ(thrower.calls.size(), 1u);
}

TEST_F(TimerTest, WallClockStepsNeitherFireNorSilenceTimers) {
  Callback cb([](const Call&) { return 1000; });
  timer->AddTimer(0, 0, 0, 1000, &cb, 0);
  timer->AddTimer(0, 0, 0, 1000, &cb, 0);

  clock.wall -= 86400000;  // the wall clock goes back a day
  clock.steady += 10;
  timer->OnTimers();
  clock.wall += 365LL * 86400000;  // and forward a year
  clock.steady += 10;
  timer->OnTimers();
  EXPECT_TRUE(cb.calls.empty());

  // 10 + 10 + 980 reaches exactly the 1000 ms period.
  clock.steady += 980;  // one period on the steady clock
  timer->OnTimers();
  ASSERT_EQ(cb.calls.size(), 2u);
  EXPECT_EQ(cb.calls[0].now, clock.wall);  // callbacks see the (stepped) wall clock
}

TEST_F(TimerTest, TimerAddedByACallbackWaitsOnePeriod) {
  // Each firing adds a timer of period 0: a pass must not chase the new ones.
  Callback child([](const Call&) { return 1; });
  Callback parent([&](const Call&) {
    timer->AddTimer(0, 0, 0, 0, &child, 0);
    return 10;
  });
  Callback slow([&](const Call&) {
    timer->AddTimer(0, 0, 0, 20, &child, 0);
    return 0;
  });
  timer->AddTimer(0, 0, 0, 10, &parent, 0);
  timer->AddTimer(0, 0, 0, 10, &slow, 0);
  clock.Advance(10);
  timer->OnTimers();
  EXPECT_EQ(parent.calls.size(), 1u);
  EXPECT_TRUE(child.calls.empty());
  EXPECT_EQ(timer->TimerIds(), (std::vector<int32_t>{1, 3, 4}));

  clock.Advance(1);
  timer->OnTimers();  // the period-0 child fires now; the 20-ms one does not
  EXPECT_EQ(child.calls.size(), 1u);
  clock.Advance(19);
  // At 1030 the first child (id 3) fires once although many of its 1 ms periods have passed, and
  // id 4 reaches its 20 ms. The parent also fires and adds another child, which waits for a later
  // pass.
  timer->OnTimers();
  EXPECT_EQ(child.calls.size(), 3u);  // one more from the first child, one from the 20-ms child
}

TEST_F(TimerTest, ObjectFacesAndTeardownWithoutCallbacks) {
  // The interface name is found inside a longer text, while the shortened name below gets null.
  const char* self = timer->GetParam("x@ITimer!");
  EXPECT_EQ(reinterpret_cast<const svc::ITimer*>(self), static_cast<svc::ITimer*>(timer.get()));
  EXPECT_EQ(timer->GetParam("@ITime"), nullptr);
  EXPECT_EQ(timer->GetParam(nullptr), nullptr);
  EXPECT_EQ(timer->SetParam("a", "b"), 0);
  EXPECT_EQ(timer->RefCount(), 1);

  Callback cb([](const Call&) { return 1; });
  auto* other = new TimerImpl(&clock);
  other->AddTimer(0, 0, 0, 0, &cb, 0);
  other->AddRef();
  other->Release();
  EXPECT_EQ(other->RefCount(), 1);
  other->Release();  // destroyed with its table, no callback
  EXPECT_TRUE(cb.calls.empty());
}

// The callback always answers 1, so no timer is removed and 4 x 100 additions must leave 400 ids,
// from 1 to 400.
TEST(TimerThreads, AdditionsFromManyThreadsDuringPasses) {
  LogCapture log;
  TimerPtr timer(new TimerImpl);  // the real clocks
  std::atomic<int> fired{0};
  Callback cb([&](const Call&) {
    fired.fetch_add(1, std::memory_order_relaxed);
    return 1;
  });
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop.load()) timer->OnTimers();
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t)
    adders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(timer->AddTimer(0, 0, 0, 0, &cb, 0), 0);
    });
  // The adders finish before the pump is stopped, so passes keep running during all additions; the
  // pump is joined before the ids are read.
  for (auto& th : adders) th.join();
  stop = true;
  pump.join();
  const auto ids = timer->TimerIds();
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 400);
}

}  // namespace
