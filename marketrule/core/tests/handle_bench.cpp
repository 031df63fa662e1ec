// Handle creation: the export's checks, a new instance, the size registry, the required-file
// checks and the load driver over loaders that do nothing; then a handle joining that instance.
#include <benchmark/benchmark.h>

#include "marketrule/core/tests/test_support.h"

namespace {

using namespace mrtest;

// Times handle creation with loaders that return at once, so the figures leave out the reading of
// data. Both benchmarks build the loader table, the data tree and the request before the loop, and
// each round creates a handle and destroys it.
void NoopLoader(CMRInstance&, MRERRINF*, const MrLoadArgs&) {}

std::vector<MrLoaderEntry> NoopLoaders() {
  auto v = AllLoaders();
  for (auto& e : v) e.load = NoopLoader;
  return v;
}

void BM_CreateHandleWithNewInstance(benchmark::State& state) {
  auto entries = NoopLoaders();
  MrLoaderTable table{entries.data(), entries.size()};
  MrScopedLoaders scope(table);
  DataTree tree(true);
  INITREQ req = tree.Request();
  MRERRINF err;
  for (auto _ : state) {
    IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), static_cast<int32_t>(state.range(0)),
                                          std::malloc, std::free);
    // Only negative codes are failures; warnings are positive. SkipWithError does not leave the
    // loop body, so the handle is still destroyed below.
    if (err.code < 0) state.SkipWithError(err.msg);
    h->Destroy(1);
  }
}
BENCHMARK(BM_CreateHandleWithNewInstance)->Arg(0)->Arg(2)->Arg(6);

void BM_CreateHandleJoiningInstance(benchmark::State& state) {
  auto entries = NoopLoaders();
  MrLoaderTable table{entries.data(), entries.size()};
  MrScopedLoaders scope(table);
  DataTree tree(true);
  INITREQ req = tree.Request();
  MRERRINF err;
  IMrHandle* owner = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), 0, std::malloc, std::free);
  INITREQ join;
  std::memset(&join, 0, sizeof(join));
  // With the rest of the request zero, the shared instance is all that the new handle gets.
  join.SharedInstance = owner->GetInstance(Clear(&err));
  for (auto _ : state) {
    IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &join, sizeof(join), 0, std::malloc, std::free);
    benchmark::DoNotOptimize(h);
    h->Destroy(1);
  }
  // The owner goes last, since its instance has to stay alive for every joining handle in the
  // loop.
  owner->Destroy(1);
}
BENCHMARK(BM_CreateHandleJoiningInstance);

}  // namespace

BENCHMARK_MAIN();
