// get_current_data and get_security_info (module rows 13 and 14) over the engine's market-rule
// context and RPC client.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "BarRequest.h"
#include "CurrentData.h"
#include "MarketRuleContext.h"
#include "NulChecked.h"
#include "Records.h"
#include "Registrations.h"
#include "SecCodeCaster.h"
#include "rpc/rpc_interface.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

// The market-rule context and the engine context get_current_data needs (its bars come over the
// context's RPC client): the context's own RuntimeError without an engine, context or handle.
IStrategyContext* RequireContexts(MarketRuleContext*& mrc) {
  mrc = &GetMarketRuleContext();
  IStrategyEngine* engine = ::GetStrategyEngine();
  IStrategyContext* context = engine ? engine->GetContext() : nullptr;
  if (!context) throw std::runtime_error("策略引擎没有上下文");
  return context;
}

// A code of 32 bytes or more, or holding a NUL byte, is refused before any call.
void CheckCode(const std::string& code) { CheckSecCode(code); }

CurrentData GetCurrentData(const SecCode& code, uint32_t t) {
  CurrentData out;  // its empty name: "Could not allocate bytes object!" on failure
  CheckCode(code);
  MarketRuleContext* mrc = nullptr;
  IStrategyContext* context = RequireContexts(mrc);
  // Bars as known at t: research mode reads them as a backtest whose clock stands at t would.
  const int64_t moment = ResearchMoment(t);
  const uint64_t upToMs =
      moment >= INT64_MAX / 1000 ? UINT64_MAX : static_cast<uint64_t>(moment) * 1000;
  const SnapshotBarSource bars = [&](const SnapshotBarAsk& a) -> std::optional<SnapshotBars> {
    const uint64_t endMs = std::min(a.endMs, upToMs);
    if (endMs < a.startMs) return std::nullopt;
    CAutoRel<IRPCMessage> answer(InvokeBarRequest(code.c_str(), a.startMs, endMs, a.count, a.unit,
                                                  1, false, false, a.includeNow, 0, 0, context,
                                                  "dc/bar"));
    if (!answer) return std::nullopt;
    return SnapshotBarsOf(answer->Data(), answer->Size());
  };
  // The window's first minute bar of each code asked, kept from call to call (checked against
  // the store each time; callers hold the interpreter lock).
  static FirstMinuteBars firsts;
  const Snapshot s = CurrentDataOf(MrRef{mrc->handle, mrc->noTradingDays}, code, t, bars, &firsts);
  out.last_price = s.last_price;
  out.high_limit = s.high_limit;
  out.low_limit = s.low_limit;
  out.paused = s.paused;
  out.is_st = s.is_st;
  out.day_open = s.day_open;
  out.name = py::bytes(s.name);
  out.industry_code = s.industry_code;
  out.price_paces = s.price_paces;
  out.pre_close = s.pre_close;
  out.iopv = s.iopv;
  return out;
}

// From the market rules alone: after a run as during it.
SecurityInfo GetSecurityInfo(const SecCode& code, uint32_t t) {
  SecurityInfo out;
  CheckCode(code);
  const MarketRuleContext& mrc = GetMarketRuleContext();
  SecurityDescription d = SecurityInfoOf(MrRef{mrc.handle, mrc.noTradingDays}, code, t);
  out.display_name = py::bytes(d.display_name);
  out.start_date = d.start_date;
  out.end_date = d.end_date;
  out.sec_type = d.sec_type;
  out.code = std::move(d.code);
  return out;
}

}  // namespace

void DefineCurrentDataFunctions(py::module_& m) {
  m.def("get_current_data", NulChecked("get_current_data", &GetCurrentData), "get_current_data");
  m.def("get_security_info", NulChecked("get_security_info", &GetSecurityInfo),
        "get_security_info");
}

}  // namespace tl
