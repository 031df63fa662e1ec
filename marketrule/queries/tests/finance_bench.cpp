// The full load of the sample installation for the engine's application type (2), and report-data
// queries per second over it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "marketrule/IMrHandle.h"
#include "marketrule/loaders/tests/sample_support.h"

namespace {

mrsample::SampleInstance& Sample() {
  static mrsample::SampleInstance* s = new mrsample::SampleInstance(2);
  return *s;
}

void BM_FullLoadAppType2(benchmark::State& state) {
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, mrsample::RuleDir().c_str(), 255);
  std::strncpy(req.DbFilePath, mrsample::DbDir().c_str(), 255);
  std::strncpy(req.FinanceFilePath, mrsample::DbDir().c_str(), 255);
  for (auto _ : state) {
    MRERRINF err{};
    IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof(req), 2, std::malloc, std::free);
    if (!h || err.code < 0) {
      state.SkipWithError(err.msg);
      if (h) h->Destroy(1);
      break;
    }
    h->Destroy(1);
  }
}
BENCHMARK(BM_FullLoadAppType2)->Unit(benchmark::kMillisecond);

void BM_RptDataNearest(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  static const char* kCodes[] = {"sh600000", "sz000001", "sh600519", "sz300750", "bj830799"};
  char names[] = "bs_cash,is_op_rev,bs_total_assets";
  double out[3];
  RptNearestReq req;
  std::memset(&req, 0, sizeof(req));
  req.names = names;
  req.out = out;
  req.outCount = 3;
  MRERRINF err{};
  size_t i = 0;
  for (auto _ : state) {
    std::strcpy(req.code, kCodes[i % 5]);
    req.date = 20230428 + static_cast<int32_t>((i++ % 8) * 10000 / 8);
    inst.GetRptDataNearest(&err, req);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RptDataNearest);

void BM_RptDataAllPeriods(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  char fields[] = "bs_cash,is_op_rev";
  RptValueItem items[64];
  RptDataReq req;
  std::memset(&req, 0, sizeof(req));
  std::strcpy(req.code, "sh600000");
  req.startPeriod = -1;
  req.endPeriod = -1;
  req.pick = 2;
  req.fields = fields;
  req.out = items;
  req.outCapacity = 64;
  MRERRINF err{};
  for (auto _ : state) benchmark::DoNotOptimize(inst.GetRptData(&err, req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RptDataAllPeriods);

void BM_RptDataDerived(benchmark::State& state) {
  CMRInstance& inst = Sample().inst();
  RptDerivedItem items[3] = {{202406, "is_op_rev", 2}, {202409, "is_op_rev", 3}, {202409, "bs_cash", 3}};
  double out[3];
  RptDerivedReq req;
  std::memset(&req, 0, sizeof(req));
  std::strcpy(req.code, "sh600000");
  req.date = 20241231;
  req.items = items;
  req.itemCount = 3;
  req.out = out;
  MRERRINF err{};
  for (auto _ : state) benchmark::DoNotOptimize(inst.GetRptDataDerived(&err, req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RptDataDerived);

}  // namespace

BENCHMARK_MAIN();
