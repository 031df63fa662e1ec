// The proxies and RPCContext (see Proxies.h) and their Python classes.
#include "Proxies.h"

#include <memory>

namespace py = pybind11;

namespace tl {

int RPCContext::SetParam(const char* name, const char* value) {
  params_[name ? name : ""] = value ? value : "";
  return 0;
}

const char* RPCContext::GetParam(const char* name) {
  auto it = params_.find(name ? name : "");
  return it == params_.end() ? "" : it->second.c_str();
}

namespace {

// A proxy of None would forward to nothing.
template <class T>
T* Target(T* p, const char* cls) {
  if (!p) throw py::type_error(std::string(cls) + ": the object to forward to must not be None");
  return p;
}

}  // namespace

void RegisterRpcContextClass(py::module_& m) {
  py::class_<RPCContext, IRPCContext, RefPtr<RPCContext>>(m, "RPCContext").def(py::init([] {
    return RefPtr<RPCContext>(new RPCContext);
  }));
}

void RegisterTradeApiProxy(py::module_& m) {
  py::class_<PyTradeApiProxy, ITradeApi, RefPtr<PyTradeApiProxy>>(m, "TradeApi")
      .def(py::init([](ITradeApi* api) { return RefPtr<PyTradeApiProxy>(new PyTradeApiProxy(Target(api, "TradeApi"))); }),
           py::keep_alive<1, 2>());
}

void RegisterContextProxy(py::module_& m) {
  py::class_<StrategyContextProxy, IStrategyContext, std::shared_ptr<StrategyContextProxy>>(m, "StrategyContext")
      .def(py::init([](IStrategyContext* ctx) {
             return std::make_shared<StrategyContextProxy>(Target(ctx, "StrategyContext"));
           }),
           py::keep_alive<1, 2>());
}

void RegisterEngineProxy(py::module_& m) {
  py::class_<StrategyEngineProxy, IStrategyEngine, RefPtr<StrategyEngineProxy>>(m, "StrategyEngine")
      .def(py::init([](IStrategyEngine* e) {
             return RefPtr<StrategyEngineProxy>(new StrategyEngineProxy(Target(e, "StrategyEngine")));
           }),
           py::keep_alive<1, 2>());
}

}  // namespace tl
