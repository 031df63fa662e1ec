// The exported entry points of libqmxsdk.so live here; everything else stays hidden.

#include "helper/ForcedUnwind.h"
#include "strategy/IStrategyEngine.h"
#include "strategy_engine/strategy_engine.h"

extern "C" IStrategyEngine* Run(IStrategy* strategy, const char* strategyInfoJson, const char* backtestParamsJson) {
  try {
    CStrategyEngine* engine = CreateOrGetEngine();
    IStrategyEngine* face = engine;
    face->Run(strategy, strategyInfoJson, backtestParamsJson);
    return face;
  } catch (...) {
    qmx::RethrowForcedUnwind();
    // Nothing leaves the library; the engine, when it exists, is still the answer.
    return ExistingEngine();
  }
}

extern "C" IStrategyEngine* GetStrategyEngine() { return ExistingEngine(); }
