// The SDK's lifetime as Java drives it: start the engine in research mode, hand out its RPC
// client, stop it. The engine object belongs to libqmxsdk.so; this library never adds or drops a
// reference on it (a JRPC from Create holds one of the client).
#include "sdk_lifetime.h"

#include <atomic>
#include <cstdint>

#include "strategy/IStrategyEngine.h"
#include "wrappers.h"

IStrategyEngine* g_strategyEngin = nullptr;

namespace {

// The engine's start as this library drives it: a new number before each start, stop or change
// of engine, so that a client's wrapper tells by one atomic read (JRPC::Stale, any thread) that
// the start it came from is over, without touching an engine that an ExitSDK on another thread
// may be stopping.
std::atomic<uint64_t> g_startGeneration{1};

}  // namespace

int InitSDK(const char* strategyInfoJson, const char* backtestParamsJson) {
  if (g_strategyEngin) return 0;
  g_startGeneration.fetch_add(1);
  g_strategyEngin = Run(nullptr, strategyInfoJson ? strategyInfoJson : "{}", backtestParamsJson ? backtestParamsJson : "{}");
  return g_strategyEngin ? 0 : -1;
}

void ExitSDK() {
  if (!g_strategyEngin) return;
  g_startGeneration.fetch_add(1);  // before the client goes: a call from now on is refused
  g_strategyEngin->Stop();
  g_strategyEngin = nullptr;
}

bool SetStrategyEngine(IStrategyEngine* engine) {
  if (engine && engine != GetStrategyEngine()) return false;
  if (engine != g_strategyEngin) g_startGeneration.fetch_add(1);
  g_strategyEngin = engine;
  return true;
}

namespace qmxjnisdk {

namespace {

// The RPC client of the engine's current start (null when it has none).
IRPC* CurrentEngineClient() {
  IStrategyEngine* engine = GetStrategyEngine();
  IStrategyContext* context = engine ? engine->GetContext() : nullptr;
  return context ? context->GetRPCClient() : nullptr;
}

}  // namespace

JRPC* JRPC::Create() {
  if (!g_strategyEngin) InitSDK("{}", "{}");
  if (!g_strategyEngin) return nullptr;
  const uint64_t generation = g_startGeneration.load();  // read once: the start the client is of
  IRPC* client = CurrentEngineClient();
  // A count of its own: the engine's Stop lets its client go while Java may keep the wrapper.
  if (client) client->AddRef();
  JRPC* w = nullptr;
  try {
    w = new JRPC(client, client != nullptr);
  } catch (...) {
    if (client) client->Release();
    throw;
  }
  w->m_engineClient = true;
  w->m_generation = generation;
  return w;
}

bool JRPC::Stale() const { return m_engineClient && m_generation != g_startGeneration.load(); }

}  // namespace qmxjnisdk
