// Full loads of the sample installation per application type (each beside the engine's type 2,
// measured in the same run), and report-data queries per second over a type-2 load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/loaders/tests/sample_support.h"

namespace {

mrsample::SampleInstance& Sample() {
  static mrsample::SampleInstance* s = new mrsample::SampleInstance(2);
  return *s;
}

// A private user directory for the run (some application types write user files there), removed
// at exit.
struct UserDir {
  std::string path;
  UserDir() {
    char templ[] = "/tmp/qmx-mr-bench-XXXXXX";
    if (mkdtemp(templ)) path = templ;
  }
  ~UserDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

INITREQ SampleRequest() {
  static UserDir userDir;
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.UserPath, userDir.path.c_str(), 255);
  std::strncpy(req.RuleFilePath, mrsample::RuleDir().c_str(), 255);
  std::strncpy(req.DbFilePath, mrsample::DbDir().c_str(), 255);
  std::strncpy(req.FinanceFilePath, mrsample::DbDir().c_str(), 255);
  return req;
}

// One full load and release of the sample installation; its time in ms, or -1 (err filled).
double LoadOnce(INITREQ req, int32_t appType, MRERRINF* err) {
  const auto start = std::chrono::steady_clock::now();
  IMrHandle* h = InitHandleMarketRuleV2(err, &req, sizeof(req), appType, std::malloc, std::free);
  const bool ok = h && err->code >= 0;
  if (h) h->Destroy(1);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A full load of the given application type beside the reference of the same run: the median of a
// few type-2 loads made just before its own (a load right after a type-5 load would be slowed by
// the allocator returning that load's memory), both medians and their ratio.
void FullLoad(benchmark::State& state, int32_t appType) {
  const INITREQ req = SampleRequest();
  std::vector<double> ref;
  for (int i = 0; i < 5; ++i) {
    MRERRINF err{};
    const double r = LoadOnce(req, 2, &err);
    if (r >= 0) ref.push_back(r);
  }
  std::vector<double> ms;
  for (auto _ : state) {
    MRERRINF err{};
    const double t = LoadOnce(req, appType, &err);
    if (t < 0) {
      state.SkipWithError(err.msg);
      break;
    }
    ms.push_back(t);
  }
  if (ms.empty() || ref.empty()) return;
  const double median = Median(ms);
  const double refMedian = Median(ref);
  state.counters["median_ms"] = median;
  state.counters["type2_ms"] = refMedian;
  state.counters["x_type2"] = median / refMedian;
}

void BM_FullLoadAppType2(benchmark::State& state) { FullLoad(state, 2); }
BENCHMARK(BM_FullLoadAppType2)->Unit(benchmark::kMillisecond);

// Every other application type (type 1 needs the caller's code table); type 5 sizes its tables for 100,000 securities (target: within 3x
// of type 2).
void BM_FullLoadAppType(benchmark::State& state) { FullLoad(state, static_cast<int32_t>(state.range(0))); }
BENCHMARK(BM_FullLoadAppType)->Arg(0)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);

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
