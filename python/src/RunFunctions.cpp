// The module functions that start the engine and reach it: InitResearchMode, GetStrategyEngine,
// GetContext, the two address functions and init_mr_data. Every one runs on the calling Python
// thread with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "MarketRuleContext.h"
#include "Registrations.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

IStrategyContext* ResearchMode(const std::string& strategyInfo, const std::string& backtestParams) {
  IStrategyEngine* engine = ::Run(nullptr, strategyInfo.c_str(), backtestParams.c_str());
  return engine ? engine->GetContext() : nullptr;
}

IStrategyContext* CurrentContext() {
  IStrategyEngine* engine = ::GetStrategyEngine();
  return engine ? engine->GetContext() : nullptr;
}

}  // namespace

void DefineEngineFunctions(py::module_& m) {
  const auto ref = py::return_value_policy::reference;
  m.def("init_mr_data", [] { GetMarketRuleContext(); }, "Init the market rule data");
  m.def("InitResearchMode", &ResearchMode, ref);
  m.def("GetContextClientPtr", [](IStrategyContext* ctx) -> int64_t {
    return ctx ? static_cast<int64_t>(reinterpret_cast<intptr_t>(ctx->GetRPCClient())) : 0;
  });
  m.def("GetContextMRPtr", [](IStrategyContext*) -> int64_t {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(GetMarketRuleContext().handle));
  });
  m.def("GetContext", &CurrentContext, ref);
  m.def("GetStrategyEngine", [] { return ::GetStrategyEngine(); }, ref);
}

}  // namespace tl
