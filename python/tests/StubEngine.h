// Engine and context stubs for the module's C++ tests: the engine hands out the test's context and
// answers every other call neutrally. Each test binary defines GetStrategyEngine over its own
// instance.
#pragma once

#include <cstring>

#include "marketrule/IMrHandle.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/tests/NeutralEngine.h"
#include "strategy/ITradeApi.h"

namespace qmxtest {

// A context that hands out the test's RPC client, trade API and market-rule handle (as the engine's
// context does under kRuledeskDataPtr), and nothing else.
class StubContext final : public IStrategyContext {
 public:
  void SetParams(const char*, const char*, const char*) override {}
  const char* GetParams(const char* range, const char*) override {
    return std::strcmp(range, kRuledeskDataPtr) == 0 ? reinterpret_cast<const char*>(handle) : "";
  }
  IStrategy* GetCurStrategy() override { return nullptr; }
  ITradeApi* GetTradeApi() override { return api; }
  IStrategyEngine* GetStrategyEngine() override { return nullptr; }
  IStrategyEstimate* GetStrategyEstimate() override { return nullptr; }
  IIPCCall* CreateIPCCall() override { return nullptr; }
  IRPC* GetRPCClient() override { return rpc; }
  ILog* GetLog() override { return nullptr; }
  ILog* GetLogUser() override { return nullptr; }
  IMrHandle* handle = nullptr;
  ITradeApi* api = nullptr;
  IRPC* rpc = nullptr;
};

// The engine: neutral answers, the test's context.
using StubEngine = NeutralEngine;

}  // namespace qmxtest
