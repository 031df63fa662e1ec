// Contracts of a product at a date, per second, over the sample rules: one product per call
// (copper, twelve months; the index future, months and quarter months) and all 23 products.
#include <benchmark/benchmark.h>

#include <vector>

#include "marketrule/queries/tests/futures_fixture.h"

namespace {

CMRInstance& Sample() {
  static futfix::Loaded* loaded = new futfix::Loaded(6);
  return *loaded->inst;
}

void ContractsOfProduct(benchmark::State& state, const char* product) {
  CMRInstance& inst = Sample();
  std::vector<SecInfo> buf(1000);
  MRERRINF err{};
  int32_t dates[] = {20240115, 20240212, 20240520, 20241216};
  size_t i = 0;
  int64_t n = 0;
  for (auto _ : state) {
    int32_t date = dates[i++ % 4];
    n = product ? inst.GetFutureContractsByProduct(&err, futures::kAllFuturesMarkets, product, std::strlen(product),
                                                  buf.data(), buf.size(), date)
                : inst.GetFutureContracts(&err, futures::kAllFuturesMarkets, buf.data(), buf.size(), date);
    benchmark::DoNotOptimize(n);
  }
  state.counters["contracts"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations());
}

void BM_ContractsOfProduct_cu(benchmark::State& s) { ContractsOfProduct(s, "cu"); }
void BM_ContractsOfProduct_IF(benchmark::State& s) { ContractsOfProduct(s, "IF"); }
void BM_ContractsOfAllProducts(benchmark::State& s) { ContractsOfProduct(s, nullptr); }
BENCHMARK(BM_ContractsOfProduct_cu);
BENCHMARK(BM_ContractsOfProduct_IF);
BENCHMARK(BM_ContractsOfAllProducts);

}  // namespace

BENCHMARK_MAIN();
