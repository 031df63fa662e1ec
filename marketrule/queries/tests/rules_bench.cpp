// Rule queries per second over the sample installation: the rule set of a security at a date
// (the engine asks it for every trading day) and the trading rule for a reference price.
#include <benchmark/benchmark.h>

#include "marketrule/queries/tests/rules_test_support.h"

namespace {

using namespace rulestest;

Loaded* Sample() {
  static Loaded* loaded = [] {
    Loaded* l = Load(SampleXml()).release();
    if (l->inst)
      for (const char* code : {"sh600000", "sz300001", "sh510300", "sh600010"}) AddSec(l->inst, code);
    return l;
  }();
  return loaded;
}

const char* const kCodes[] = {"sh600000", "sz300001", "sh510300", "sh600010", "sh000001", "sqcu2501"};

void BM_GetMarketRule(benchmark::State& state) {
  Loaded* l = Sample();
  if (!l->inst) {
    state.SkipWithError(l->err.msg);
    return;
  }
  MRERRINF err{};
  size_t i = 0;
  for (auto _ : state) {
    MarketRuleSet r = l->handle->GetMarketRule(&err, kCodes[i % 6], 8, 20240102, sizeof(MarketRuleSet));
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMarketRule);

void BM_GetTradeRule(benchmark::State& state) {
  Loaded* l = Sample();
  if (!l->inst) {
    state.SkipWithError(l->err.msg);
    return;
  }
  MRERRINF err{};
  uint32_t t = TimeOf(20240102);
  size_t i = 0;
  for (auto _ : state) {
    TradeRule out{};
    l->handle->GetTradeRule(&err, kCodes[i % 4], 8, t, 1000000, &out, sizeof(TradeRule));
    benchmark::DoNotOptimize(out);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetTradeRule);

}  // namespace

BENCHMARK_MAIN();
