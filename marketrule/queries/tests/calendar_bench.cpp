// Calendar queries over the sample kit's calendar: a ten-year trading-day list and single-day
// look-ups (items per second = look-ups per second).
#include <benchmark/benchmark.h>

#include <vector>

#include "marketrule/loaders/tests/file_loader_support.h"
#include "marketrule/queries/mr_calendar.h"
#include "platform/china_time.h"

namespace {

mrfile::Loaded& Kit() {
  static mrfile::Loaded kit(mrfile::KitRuleDir(), {1, 3, 4, 20});
  return kit;
}

void BM_GetTradeDaysTenYears(benchmark::State& state) {
  mrfile::Loaded& kit = Kit();
  if (!kit.inst || kit.err.code < 0) return state.SkipWithError("kit did not load");
  std::vector<int32_t> out(4000);
  MRERRINF err;
  int32_t n = 0;
  for (auto _ : state) {
    n = kit.h->GetTradeDays(mrfile::Clear(&err), nullptr, 0, 20150101, 20241231, out.data(), 4000);
    benchmark::DoNotOptimize(n);
  }
  if (n <= 0) state.SkipWithError(err.msg);
  state.counters["days"] = n;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetTradeDaysTenYears);

void BM_IsTradeDay(benchmark::State& state) {
  mrfile::Loaded& kit = Kit();
  if (!kit.inst || kit.err.code < 0) return state.SkipWithError("kit did not load");
  // A spread of times over the calendar, one per day of 2000-2027 at 10:00 China time.
  std::vector<uint32_t> times;
  for (int64_t t = plat::ChinaMidnight(20000101) + 36000; t < plat::ChinaMidnight(20280101); t += 86400)
    times.push_back(static_cast<uint32_t>(t));
  MRERRINF err;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kit.h->IsTradeDay(&err, times[i]));
    if (++i == times.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsTradeDay);

}  // namespace

BENCHMARK_MAIN();
