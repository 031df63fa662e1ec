// The strategy context handed to every IStrategy callback: the strategy's window on its engine.
//
// Parameters go to the engine's SetParams/GetParams; "*ruledeskDataPtr" as the range of
// GetParams answers the engine's market-rule handle instead of a text. Every pointer it returns is
// borrowed except CreateIPCCall's (count 1, the caller's). The engine owns the context from
// InitEngine to Stop; the error sink keeps a second reference, so a context may outlive Stop (its
// engine never goes away before the process ends).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strategy.pb.h"
#include "strategy/IStrategyContext.h"

class CStrategyEngine;

class CQRTContextImpl : public IStrategyContext {
 public:
  explicit CQRTContextImpl(CStrategyEngine* engine) : engine_(engine) {}
  ~CQRTContextImpl() override = default;

  void SetParams(const char* range, const char* name, const char* value) override;
  const char* GetParams(const char* range, const char* name) override;
  IStrategy* GetCurStrategy() override;
  ITradeApi* GetTradeApi() override;
  IStrategyEngine* GetStrategyEngine() override;
  IStrategyEstimate* GetStrategyEstimate() override;
  IIPCCall* CreateIPCCall() override;
  IRPC* GetRPCClient() override;
  ILog* GetLog() override;
  ILog* GetLogUser() override;

  // Replaces the engine's backtest parameters by a copy (nothing happens for the engine's own).
  virtual void SetBacktestParams(const vrk::stragegy::BacktestParams& params);
  // The engine's message itself.
  virtual vrk::stragegy::BacktestParams* GetBacktestParams();
  virtual void AddValuePair(std::string name, int64_t first, int64_t second);
  virtual std::vector<int64_t> GetFirstValues();
  virtual std::vector<int64_t> GetSecondValues();

 private:
  CStrategyEngine* engine_;
  std::vector<std::string> names_;
  std::vector<int64_t> firstValues_;
  std::vector<int64_t> secondValues_;
};

// A new, unconnected pipe RPC client (count 1, owned by the caller); null when none can be made.
IIPCCall* CreatePipeRpcClient();
