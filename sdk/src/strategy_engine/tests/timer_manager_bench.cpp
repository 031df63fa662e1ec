// Timer firings per second over a simulated year of one-minute bars: 250 trading days of 240 bar
// timers (60,000 in all) plus the day's market events, laid out in advance and fired by a virtual
// clock that jumps from one due time to the next, as a backtest does.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/china_time.h"
#include "strategy_engine/timer_manager.h"

namespace {

constexpr int kDays = 250;
constexpr int64_t kMinuteMs = 60'000;

class FixedClock : public ITimerClock {
 public:
  int64_t NowTicks() const override { return 0; }
};

// Milliseconds of hh:mm on day d after the base day.
int64_t At(int64_t dayMs, int hour, int minute) { return dayMs + (hour * 60 + minute) * kMinuteMs; }

int64_t LayOutYear(TimerManager& mgr, int64_t* sink) {
  const int64_t baseSeconds = plat::FromChina(2024, 1, 2);
  mgr.SetBaseTime(baseSeconds * cron_timer::kTicksPerSecond);
  int64_t timers = 0;
  auto add = [&](int64_t ms) {
    if (mgr.AddLaterTimer(ms, [sink] { ++*sink; }, 1)) ++timers;
  };
  for (int d = 0, calendarDay = 0; d < kDays; ++calendarDay) {
    const int weekday = (2 + calendarDay) % 7;  // 2024-01-02 was a Tuesday
    if (weekday == 0 || weekday == 6) continue;
    const int64_t dayMs = int64_t{calendarDay} * 86'400'000;
    add(At(dayMs, 9, 0));    // trade begin
    add(At(dayMs, 9, 15));   // openAuction
    add(At(dayMs, 9, 25));   // openAuctionEnd
    add(At(dayMs, 9, 30));   // open
    for (int m = 0; m < 120; ++m) add(At(dayMs, 9, 31) + m * kMinuteMs);   // 09:31 .. 11:30
    for (int m = 0; m < 120; ++m) add(At(dayMs, 13, 1) + m * kMinuteMs);   // 13:01 .. 15:00
    add(At(dayMs, 14, 57));  // closeAuction
    add(At(dayMs, 15, 0));   // closeAuctionEnd
    add(At(dayMs, 15, 0));   // close
    add(At(dayMs, 15, 30));  // trade end
    add(At(dayMs, 15, 40));  // evaluation
    ++d;
  }
  return timers;
}

void BM_BacktestYearOfMinuteBars(benchmark::State& state) {
  int64_t fired = 0;
  int64_t callbacks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TimerManager mgr(std::make_shared<FixedClock>());
    const int64_t laid = LayOutYear(mgr, &callbacks);
    state.ResumeTiming();
    for (int64_t t = mgr.EarliestTime(); t != INT64_MAX; t = mgr.EarliestTime()) fired += mgr.Update(t, false);
    state.PauseTiming();
    if (fired % laid != 0) state.SkipWithError("not every timer fired");
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(callbacks);
  state.SetItemsProcessed(fired);
  state.SetLabel("target >= 10M/s");
  state.counters["timers_per_run"] = static_cast<double>(fired) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BacktestYearOfMinuteBars)->Unit(benchmark::kMillisecond);

// Laying the year out: the insertion cost of the whole timetable.
void BM_LayOutYear(benchmark::State& state) {
  int64_t laid = 0;
  int64_t callbacks = 0;
  for (auto _ : state) {
    TimerManager mgr(std::make_shared<FixedClock>());
    laid += LayOutYear(mgr, &callbacks);
    state.PauseTiming();
    mgr.Shutdown();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(laid);
  state.SetLabel("target >= 10M/s");
}
BENCHMARK(BM_LayOutYear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
