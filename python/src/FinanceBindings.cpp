// The fourteen financial-data functions of the module, registered in their fixed order:
// positional arguments only, docstring = the function's own name. Each takes the process's
// market-rule handle (GetMarketRuleContext) and, where it reads bars, the data center over the
// engine context's RPC client; without them it raises RuntimeError naming what is missing before
// any row. An empty code list answers [] and asks nothing.
#include <pybind11/stl.h>

#include <stdexcept>

#include "MarketRuleContext.h"
#include "NulChecked.h"
#include "Registrations.h"
#include "SecCodeCaster.h"
#include "finance/FinanceQueries.h"
#include "finance/IndicatorFunctions.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

using fin::Category;
using fin::IndicatorFunction;
using fin::Strings;

IMrHandle* Handle() { return GetMarketRuleContext().handle; }

// The engine context whose RPC client reaches the data center.
IStrategyContext* RpcContext() {
  // Each pointer is tested before the next one is asked from it, so the message names the first
  // link missing: engine, context or client.
  IStrategyEngine* engine = ::GetStrategyEngine();
  if (!engine) throw std::runtime_error("财务数据函数: 策略引擎尚未启动");
  IStrategyContext* ctx = engine->GetContext();
  if (!ctx) throw std::runtime_error("财务数据函数: 策略引擎没有上下文");
  // The client is fetched just to prove that it exists; what goes back is the context, which
  // RpcBarReaders takes.
  if (!ctx->GetRPCClient()) throw std::runtime_error("财务数据函数: 策略上下文没有RPC客户端");
  return ctx;
}

// Shared by Cwzb and ListForm: fn pairs the category with a flag, false for the single-name form
// and true for the list form.
fin::IndicatorRows Indicators(IndicatorFunction fn, const Strings& codes, int32_t date, const Strings& names) {
  if (codes.empty()) return {};
  IMrHandle* handle = Handle();
  // RpcContext runs only when NeedsBars says so, which lets the other indicators work with no
  // strategy engine started. Those get default-constructed readers, so NeedsBars has to answer
  // true for each function whose computation reads a bar.
  const fin::BarReaders bars = fin::NeedsBars(fn) ? fin::RpcBarReaders(RpcContext()) : fin::BarReaders{};
  return fin::ComputeIndicatorRows(handle, bars, fn, codes, date, names);
}

// The category is a template argument, so each instantiation is a plain function whose address
// NulChecked can take. The name becomes a one-element list: GetGrowthCWZB(codes, date, "x") ends
// in Indicators({Growth, false}, codes, date, {"x"}).
template <Category C>
fin::IndicatorRows Cwzb(SecCodes codes, int32_t date, std::string name) {
  return Indicators({C, false}, codes, date, {name});
}

// The names go on as given: an empty list of names is not answered early, unlike an empty list of
// codes.
template <Category C>
fin::IndicatorRows ListForm(SecCodes codes, int32_t date, Strings names) {
  return Indicators({C, true}, codes, date, names);
}

fin::Rows<fin::XRxdValue> GetXRxd(SecCodes codes, int32_t start, int32_t end) {
  if (codes.empty()) return {};
  return fin::XRxdRows(Handle(), codes, start, end);
}

fin::Rows<fin::DYTTMValue> GetDYTTM(SecCodes codes, int32_t date, int32_t time) {
  if (codes.empty()) return {};
  IMrHandle* handle = Handle();
  return fin::DYTTMRows(handle, fin::RpcBarReaders(RpcContext()), codes, date, time);
}

fin::Rows<fin::ReportValue> GetFinanceDataMr(SecCodes codes, Strings items, int32_t month, int32_t start, int32_t end,
                                             int32_t mode) {
  if (codes.empty()) return {};
  return fin::FinanceDataMrRows(Handle(), codes, items, month, start, end, mode);
}

// The last argument still has to be passed and to convert to int32_t: callers give five arguments
// although four go on. Dropping it would make those calls raise TypeError.
fin::Rows<fin::ReportValue> GetFinanceDataPit(SecCodes codes, Strings items, int32_t kind, int32_t date,
                                              int32_t /*not read*/) {
  if (codes.empty()) return {};
  return fin::FinanceDataPitRows(Handle(), codes, items, kind, date);
}

}  // namespace

void RegisterFinanceBindings(py::module_& m) {
  m.def("GetXRxd", NulChecked("GetXRxd", &GetXRxd), "GetXRxd");
  m.def("GetDYTTM", NulChecked("GetDYTTM", &GetDYTTM), "GetDYTTM");
  // The instantiations of Cwzb share one signature, so the compiler cannot notice a category that
  // does not fit the name beside it; the same holds for ListForm below.
  m.def("GetEfficiencyCWZB", NulChecked("GetEfficiencyCWZB", &Cwzb<Category::Efficiency>),
        "GetEfficiencyCWZB");
  m.def("GetCashFlowCWZB", NulChecked("GetCashFlowCWZB", &Cwzb<Category::CashFlow>),
        "GetCashFlowCWZB");
  m.def("GetGrowthCWZB", NulChecked("GetGrowthCWZB", &Cwzb<Category::Growth>), "GetGrowthCWZB");
  m.def("GetValuationCWZB", NulChecked("GetValuationCWZB", &Cwzb<Category::Valuation>),
        "GetValuationCWZB");
  m.def("GetAssetCWZB", NulChecked("GetAssetCWZB", &Cwzb<Category::Asset>), "GetAssetCWZB");
  m.def("GetFinanceDataMr", NulChecked("GetFinanceDataMr", &GetFinanceDataMr), "GetFinanceDataMr");
  m.def("GetFinanceDataPit", NulChecked("GetFinanceDataPit", &GetFinanceDataPit),
        "GetFinanceDataPit");
  // This name ends in Indicator where the other four list forms end in Indicators; Python callers
  // depend on the exact spelling.
  m.def("GetValuationIndicator",
        NulChecked("GetValuationIndicator", &ListForm<Category::Valuation>),
        "GetValuationIndicator");
  m.def("GetEfficiencyIndicators",
        NulChecked("GetEfficiencyIndicators", &ListForm<Category::Efficiency>),
        "GetEfficiencyIndicators");
  m.def("GetCashFlowIndicators", NulChecked("GetCashFlowIndicators", &ListForm<Category::CashFlow>),
        "GetCashFlowIndicators");
  m.def("GetAssetIndicators", NulChecked("GetAssetIndicators", &ListForm<Category::Asset>),
        "GetAssetIndicators");
  m.def("GetGrowthIndicators", NulChecked("GetGrowthIndicators", &ListForm<Category::Growth>),
        "GetGrowthIndicators");
}

}  // namespace tl
