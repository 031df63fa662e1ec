// All 247 indicator names of the five categories for one sample security at one date, each round
// on fresh caches, as one Indicators call per category does it. The reference, measured in the
// same run: the statement queries of one round (recorded in the warm-up) replayed straight to the
// handle. The rest of a round (name look-up, cache look-ups and fetch bookkeeping, formulas) must
// take at most as long as they: ratio <= 1.
#include <algorithm>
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

// Forwards the statement queries to the sample handle and keeps a copy of each request, so that
// the same queries can be replayed on their own.
class RecordingHandle : public FakeMrHandle {
 public:
  struct Call {
    int kind;  // 0 period, 1 annual data, 2 derived data
    std::string code;
    int32_t date;
    std::string names;                 // annual
    int32_t count = 0;                 // annual
    std::vector<RptDerivedItem> items;  // derived
  };
  explicit RecordingHandle(IMrHandle* inner) : inner_(inner) {}
  int32_t GetRptPeriodNearest(MRERRINF* err, const char* code, size_t len, int32_t date) override {
    if (recording) calls.push_back({0, std::string(code, len), date, {}, 0, {}});
    return inner_->GetRptPeriodNearest(err, code, len, date);
  }
  void GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t s) override {
    if (recording) calls.push_back({1, req->code, req->date, req->names, req->outCount, {}});
    inner_->GetRptDataNearest(err, req, s);
  }
  int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t s) override {
    if (recording) calls.push_back({2, req->code, req->date, {}, 0, {req->items, req->items + req->itemCount}});
    return inner_->GetRptDataDerived(err, req, s);
  }

  // The recorded queries once more, straight to the handle, each with its zeroed error record.
  void Replay() {
    std::vector<double> out(64);
    for (Call& c : calls) {
      MRERRINF err;
      std::memset(&err, 0, sizeof(err));
      if (c.kind == 0) {
        sink += inner_->GetRptPeriodNearest(&err, c.code.data(), c.code.size(), c.date);
      } else if (c.kind == 1) {
        RptNearestReq req;
        std::memset(&req, 0, sizeof(req));
        std::memcpy(req.code, c.code.data(), c.code.size());
        req.date = c.date;
        req.month = 12;
        req.names = c.names.data();
        req.out = out.data();
        req.outCount = c.count;
        inner_->GetRptDataNearest(&err, &req, sizeof(req));
      } else {
        RptDerivedReq req;
        std::memset(&req, 0, sizeof(req));
        std::memcpy(req.code, c.code.data(), c.code.size());
        req.date = c.date;
        req.items = c.items.data();
        req.itemCount = static_cast<int32_t>(c.items.size());
        req.out = out.data();
        sink += inner_->GetRptDataDerived(&err, &req, sizeof(req));
      }
      sink += out[0];
    }
  }

  bool recording = false;
  std::vector<Call> calls;
  double sink = 0;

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
  RecordingHandle h(sample);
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
  h.recording = true;
  round();  // warm-up, recording the statement queries of one round
  h.recording = false;
  // The best of several alternating runs of each, against the noise of a shared machine.
  const int rounds = 100;
  double totalUs = 1e300, insideUs = 1e300;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) round();
    const auto t1 = Clock::now();
    for (int r = 0; r < rounds; ++r) h.Replay();
    const auto t2 = Clock::now();
    totalUs = std::min(totalUs, std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds);
    insideUs = std::min(insideUs, std::chrono::duration<double, std::micro>(t2 - t1).count() / rounds);
  }
  const double outsideUs = totalUs - insideUs;
  std::printf("%zu names of %s at %d: %.1f us a round, %zu statement queries; outside them %.1f us, "
              "reference (the same queries alone, each with its zeroed error record) %.1f us, ratio %.2f "
              "(target <= 1.00)%s\n",
              count, code.c_str(), date, totalUs, h.calls.size(), outsideUs, insideUs, outsideUs / insideUs,
              sink + h.sink == 12345.678 ? " " : "");
  sample->Destroy(1);
  return 0;
}
