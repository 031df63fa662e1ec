// The proxies and RPCContext (see Proxies.h) and their Python classes.
#include "Proxies.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Notifies.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

constexpr size_t kRunKinds = 3;
constexpr const char* kRunObjectNames[kRunKinds] = {"strategy context", "trade API", "RPC client"};

// Every object seen as the engine's, with its kind: a few per run.
std::vector<std::pair<RunObject, const void*>>& Noted() {
  static auto* noted = new std::vector<std::pair<RunObject, const void*>>();
  return *noted;
}

// The engine's current context, trade API and RPC client (null between runs).
std::array<const void*, kRunKinds> CurrentRunObjects() {
  std::array<const void*, kRunKinds> current{};
  IStrategyEngine* engine = ::GetStrategyEngine();
  IStrategyContext* ctx = engine ? engine->GetContext() : nullptr;
  if (!ctx || MadeInPython(ctx)) {
    current[0] = ctx;
    return current;
  }
  current[0] = ctx;
  current[1] = ctx->GetTradeApi();
  current[2] = ctx->GetRPCClient();
  return current;
}

void Note(const std::array<const void*, kRunKinds>& current) {
  auto& noted = Noted();
  for (size_t k = 0; k < kRunKinds; ++k) {
    if (!current[k]) continue;
    const std::pair<RunObject, const void*> entry{static_cast<RunObject>(k), current[k]};
    bool known = false;
    for (const auto& n : noted) known = known || n == entry;
    if (!known) noted.push_back(entry);
  }
}

// The object a Python-made proxy forwards to, or null when p is no proxy (p is alive).
const void* ProxyTarget(const void* p, RunObject kind) {
  void* q = const_cast<void*>(p);
  if (kind == RunObject::kContext) {
    if (auto* proxy = dynamic_cast<StrategyContextProxy*>(static_cast<IStrategyContext*>(q))) return proxy->Target();
  } else if (kind == RunObject::kTradeApi) {
    if (auto* proxy = dynamic_cast<PyTradeApiProxy*>(static_cast<ITradeApi*>(q))) return proxy->Target();
  }
  return nullptr;
}

}  // namespace

void NoteRunObjects() { Note(CurrentRunObjects()); }

std::atomic<uint64_t> g_stopsAsked{0};

void StopEngine(IStrategyEngine& engine) {
  g_stopsAsked.fetch_add(1, std::memory_order_relaxed);
  NoteRunObjects();
  engine.Stop();
  // The stop is marked: a callback of this thread that this signal handler came before (at its
  // first instruction) returns without running its code.
  if (PyIStrategy* s = PyIStrategy::InRun()) s->SkipCallbackUnderSignalHandler();
  if (!RunInProgress()) PrintNotifyReports();
}

const void* CheckRunObject(const void* p, RunObject kind, const char* method) {
  const auto current = CurrentRunObjects();
  Note(current);
  const auto k = static_cast<size_t>(kind);
  // The engine's object in use (the common case), else through Python-made proxies to the
  // object they forward to.
  while (p && p != current[k] && MadeInPython(p)) p = ProxyTarget(p, kind);
  if (!p) return nullptr;
  if (p == current[k]) return p;
  for (const auto& n : Noted()) {
    if (n.first == kind && n.second == p) {
      throw std::runtime_error(std::string(method) + ": the run has ended; the engine released this " +
                               kRunObjectNames[k] + " when it stopped");
    }
  }
  return nullptr;
}

RunObjectCall::RunObjectCall(const void* p, RunObject kind, const char* method) {
  void* engine = const_cast<void*>(CheckRunObject(p, kind, method));
  if (!engine) return;
  if (kind == RunObject::kTradeApi) held_ = static_cast<ITradeApi*>(engine);
  if (kind == RunObject::kRpcClient) held_ = static_cast<IRPC*>(engine);
  if (held_) held_->AddRef();
}

void RunObjectCall::Drop() {
  if (IObject* held = std::exchange(held_, nullptr)) held->Release();
}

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
