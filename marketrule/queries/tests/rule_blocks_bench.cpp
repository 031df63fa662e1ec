// The rule-block membership step of a load (every registered security tested against the rule
// blocks of "SysBlocks.xml" and joined to those it meets), beside the full load of the sample
// installation for the engine's application type (2) measured in the same run. Target: the step
// costs at most 10 % of the full load; the ratio is printed after the results.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/loaders/tests/sample_support.h"
#include "marketrule/queries/rule_blocks.h"

namespace {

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
BENCHMARK(BM_FullLoadAppType2)->Unit(benchmark::kMicrosecond);

// One iteration: the step as a type-2 load runs it, over copies of the loaded securities' inner
// records (block lists emptied) and temporary entries rebuilt from the loaded block index.
void BM_RuleBlockMembership(benchmark::State& state) {
  mrsample::SampleInstance sample(2);
  CMRInstance& inst = sample.inst();
  if (sample.loadErr().code < 0 || !inst.m_ppSecInfoInner || !inst.m_ppBlockSec) {
    state.SkipWithError("the sample installation did not load");
    return;
  }
  MRERRINF err{};
  PPtrTable* tmp = nullptr;
  if (!inst.AllocTable(&err, &tmp, "m_ppBlockSecTmp", inst.m_ppBlockSec->count, sizeof(BlockSecTmp))) {
    state.SkipWithError(err.msg);
    return;
  }
  for (uint64_t i = 0; i < inst.m_ppBlockSec->count; ++i) {
    auto* e = TableAt<BlockSecEntry>(inst.m_ppBlockSec, i);
    if (!e->rule) continue;
    auto* t = reinterpret_cast<BlockSecTmp*>(NewItem(tmp, sizeof(BlockSecTmp)));
    std::memset(t, 0, sizeof(*t));
    t->block = e->block;
    t->rule = e->rule;
  }
  std::vector<SecInfoInner> inners;
  for (uint64_t i = 0; i < inst.m_ppSecInfoInner->count; ++i)
    inners.push_back(*TableAt<SecInfoInner>(inst.m_ppSecInfoInner, i));
  inst.m_ppBlockSecTmp = tmp;
  int64_t joined = 0;
  for (auto _ : state) {
    for (SecInfoInner& in : inners) {
      in.blockCount = 0;
      joined += JoinRuleBlocks(inst, &in);
    }
    for (uint64_t i = 0; i < tmp->count; ++i) {
      auto* t = TableAt<BlockSecTmp>(tmp, i);
      delete t->members;
      t->members = nullptr;
    }
  }
  inst.m_ppBlockSecTmp = nullptr;
  ReleaseTable(tmp);
  state.counters["securities"] = static_cast<double>(inners.size());
  state.counters["joins"] = static_cast<double>(joined) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuleBlockMembership)->Unit(benchmark::kMicrosecond);

// Console output plus the real time per iteration of each benchmark, in nanoseconds.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        ns[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto load = reporter.ns.find("BM_FullLoadAppType2");
  auto step = reporter.ns.find("BM_RuleBlockMembership");
  if (load != reporter.ns.end() && step != reporter.ns.end() && load->second > 0) {
    double pct = 100.0 * step->second / load->second;
    std::printf("rule-block membership step: %.1f us, reference full load (type 2): %.1f us, ratio %.2f %% "
                "(target <= 10 %%): %s\n",
                step->second / 1e3, load->second / 1e3, pct, pct <= 10.0 ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  return 0;
}
