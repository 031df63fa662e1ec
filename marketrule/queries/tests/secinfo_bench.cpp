// Look-up rates on the sample kit (application type 2): FindSecInfo by code and IsStatus of a
// security with a history.
#include <benchmark/benchmark.h>

#include "marketrule/loaders/tests/sample_support.h"

namespace {

// The instance is loaded on the first call and then shared by both benchmarks. Each of them calls
// this before its timing loop, so the load is not measured.
mrsample::SampleInstance& Sample() {
  static mrsample::SampleInstance* s = new mrsample::SampleInstance(2);
  return *s;
}

void BM_FindSecInfo(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  static const char* kCodes[] = {"sh600000", "sz000001", "sh000001", "SZ399006",
                                 "bj830799", "sh600001", "sz159915", "sh688002"};
  MRERRINF err{};
  size_t i = 0;
  for (auto _ : state) {
    const char* code = kCodes[i++ % 8];
    benchmark::DoNotOptimize(inst.FindSecInfo(&err, code, 8));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindSecInfo);

void BM_IsStatus(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  MRERRINF err{};
  const uint32_t first = mrsample::Midnight(20230101);
  uint32_t day = 0;
  const StatusCond cond{0x8, static_cast<uint8_t>(state.range(0))};
  for (auto _ : state) {
    // Steps through 700 successive midnights, 20230101 to 20241130, and then starts again, so the
    // look-up meets different places of the history. Adding 86400 keeps to midnight, as the China
    // clock has no summer time in these years.
    uint32_t t = first + (day++ % 700) * 86400;
    benchmark::DoNotOptimize(inst.IsStatus(&err, "sh600010", 8, cond, 1, t));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsStatus)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
