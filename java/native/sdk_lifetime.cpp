// The SDK's lifetime as Java drives it: start the engine in research mode, hand out its RPC
// client, stop it. The engine object belongs to libqmxsdk.so; this library never adds or drops a
// reference on it.
#include "sdk_lifetime.h"

#include "strategy/IStrategyEngine.h"
#include "wrappers.h"

IStrategyEngine* g_strategyEngin = nullptr;

int InitSDK(const char* strategyInfoJson, const char* backtestParamsJson) {
  if (g_strategyEngin) return 0;
  g_strategyEngin = Run(nullptr, strategyInfoJson ? strategyInfoJson : "{}", backtestParamsJson ? backtestParamsJson : "{}");
  return g_strategyEngin ? 0 : -1;
}

void ExitSDK() {
  if (!g_strategyEngin) return;
  g_strategyEngin->Stop();
  g_strategyEngin = nullptr;
}

bool SetStrategyEngine(IStrategyEngine* engine) {
  if (engine && engine != GetStrategyEngine()) return false;
  g_strategyEngin = engine;
  return true;
}

namespace qmxjnisdk {

JRPC* JRPC::Create() {
  if (!g_strategyEngin) InitSDK("{}", "{}");
  if (!g_strategyEngin) return nullptr;
  IStrategyEngine* engine = GetStrategyEngine();
  IStrategyContext* context = engine ? engine->GetContext() : nullptr;
  IRPC* client = context ? context->GetRPCClient() : nullptr;
  return new JRPC(client, false);
}

}  // namespace qmxjnisdk
