// All 247 indicator names of the five categories for one sample security at one date, each round
// on fresh caches, as one Indicators call per category does it. The handle's statement queries are
// timed apart (the reference, measured in the same run); the rest (name look-up, fetch
// bookkeeping, formulas) must take at most as long as they: ratio <= 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeMrHandle.h"
#include "finance/Dispatchers.h"
#include "finance/IndicatorFunctions.h"

namespace {

using namespace tl::fin;
using Clock = std::chrono::steady_clock;

// Forwards the statement queries to the sample handle and adds up the time spent in them.
class TimedHandle : public FakeMrHandle {
 public:
  explicit TimedHandle(IMrHandle* inner) : inner_(inner) {}
  int32_t GetRptPeriodNearest(MRERRINF* err, const char* code, size_t len, int32_t date) override {
    const auto t0 = Clock::now();
    const int32_t p = inner_->GetRptPeriodNearest(err, code, len, date);
    inside += Clock::now() - t0;
    return p;
  }
  void GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t s) override {
    const auto t0 = Clock::now();
    inner_->GetRptDataNearest(err, req, s);
    inside += Clock::now() - t0;
  }
  int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t s) override {
    const auto t0 = Clock::now();
    const int32_t n = inner_->GetRptDataDerived(err, req, s);
    inside += Clock::now() - t0;
    return n;
  }
  Clock::duration inside{};

 private:
  IMrHandle* inner_;
};

}  // namespace

int main() {
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  const std::string data = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data";
  std::strncpy(req.DbFilePath, (data + "/db").c_str(), 255);
  std::strncpy(req.RuleFilePath, (data + "/xml").c_str(), 255);
  std::strncpy(req.FinanceFilePath, (data + "/db").c_str(), 255);
  MRERRINF err{};
  IMrHandle* sample = InitHandleMarketRuleV2(&err, &req, sizeof(req), 2, std::malloc, std::free);
  if (!sample || err.code != 0) {
    std::fprintf(stderr, "indicator_bench: no sample handle: %s\n", err.msg);
    return 1;
  }
  TimedHandle h(sample);
  const std::string code = "sh600519";
  const int32_t date = 20240603;
  const Category cats[] = {Category::Asset, Category::Efficiency, Category::CashFlow, Category::Growth,
                           Category::Valuation};
  std::vector<std::vector<std::string>> names;
  size_t count = 0;
  for (Category c : cats) {
    names.push_back(KnownIndicatorNames(c));
    count += names.back().size();
  }
  ShareChange shares[1];
  std::memset(shares, 0, sizeof(shares));
  shares[0].exec_date = 20200101;
  shares[0].total_shares = 1256197800;
  shares[0].float_shares = 1256197800;

  double sink = 0;
  auto round = [&] {
    for (size_t i = 0; i < 5; ++i) {
      IndicatorValueMap a, b;
      for (const std::string& name : names[i]) {
        switch (cats[i]) {
          case Category::Asset:
            sink += AssetIndicatorDispatch(code, 1256197800, 1256197800, 1500.0, name, date, a, b, &h);
            break;
          case Category::Efficiency:
            sink += EfficiencyIndicatorDispatch(code, 1256197800, name, date, a, b, &h);
            break;
          case Category::CashFlow:
            sink += CashFlowIndicatorDispatch(code, 1256197800, 1256197800, name, date, a, b, &h);
            break;
          case Category::Growth:
            sink += GrowthIndicatorDispatch(code, 1256197800, 1256197800, shares, 0, sizeof(ShareChange), name,
                                            date, a, b, &h);
            break;
          case Category::Valuation:
            sink += ValuationIndicatorDispatch(code, 1256197800, 1256197800, 1500.0, 30.876f, 3.2e6, name, date,
                                               a, b, IndicatorValueMap{}, &h);
            break;
        }
      }
    }
  };
  round();  // warm-up
  h.inside = {};
  const int rounds = 200;
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) round();
  const auto total = Clock::now() - t0;
  const double totalUs = std::chrono::duration<double, std::micro>(total).count() / rounds;
  const double insideUs = std::chrono::duration<double, std::micro>(h.inside).count() / rounds;
  const double outsideUs = totalUs - insideUs;
  std::printf("%zu names of %s at %d: %.1f us a round; outside the handle's statement queries %.1f us, "
              "reference (inside them) %.1f us, ratio %.2f (target <= 1.00)%s\n",
              count, code.c_str(), date, totalUs, outsideUs, insideUs, outsideUs / insideUs,
              sink == 12345.678 ? " " : "");
  sample->Destroy(1);
  return 0;
}
