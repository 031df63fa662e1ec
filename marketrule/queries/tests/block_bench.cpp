// Block queries per second over the sample kit: the members of an index block (now and as of a
// date) and the blocks of a security.
#include <benchmark/benchmark.h>

#include "marketrule/loaders/tests/block_support.h"
#include "platform/china_time.h"

namespace {

// The block type sits in the top byte and the code below it, giving 0x2200012C.
constexpr int32_t kHs300 = static_cast<int32_t>((0x22u << 24) + 300u);

// Loaded on first use and shared by the benchmarks; it is never deleted, so it lives until the
// process ends. Each benchmark calls this before its loop, which keeps loading out of the timing.
mrblocks::BlockSampleInstance& Sample() {
  static mrblocks::BlockSampleInstance* sample = new mrblocks::BlockSampleInstance(2);
  return *sample;
}

void BM_BlockMembers(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  MRERRINF err{};
  int32_t n = 0;
  for (auto _ : state) {
    SecInfo** members = inst.GetBlockSecList(&err, kHs300, nullptr, 0, nullptr, 0, &n);
    benchmark::DoNotOptimize(members);
  }
  state.counters["members"] = n;
  // One iteration is one query, so the reported item rate is queries per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockMembers);

void BM_BlockMembersAsOfDate(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  MRERRINF err{};
  SecInfo* out[64] = {};
  // Converted once outside the loop, so the date arithmetic is not timed.
  const uint32_t time = static_cast<uint32_t>(plat::ChinaMidnight(20150105));
  for (auto _ : state) {
    int32_t n = inst.GetBlockSecListByDate(&err, kHs300, nullptr, 0, nullptr, 0, time, out, 64, nullptr, 0);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockMembersAsOfDate);

void BM_SecurityBlocks(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  MRERRINF err{};
  Block* out[200] = {};
  for (auto _ : state) {
    int32_t n = inst.GetSecBlocks(&err, "sh600000", 8, 0, out, 200);
    // Keeps the compiler from discarding the otherwise unused result.
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecurityBlocks);

}  // namespace

BENCHMARK_MAIN();
