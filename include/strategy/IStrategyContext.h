// The strategy context: the strategy's window on the engine. Every IStrategy callback receives
// it; hosts reach it through IStrategyEngine::GetContext.
//
// The engine creates the context when a run initialises and owns it; it goes away when the
// engine stops. Callers never delete it. Every pointer it returns is borrowed (no reference is
// added) unless the operation says otherwise.
//
// Parameters are read and written as texts in three ranges (kParamsStrategyInfo,
// kParamsBacktestParams, kParamsExParams). Range names, and the keys of the first two ranges,
// are compared without regard to case; exParams keys exactly.
#pragma once

#include "log/ILog.h"
#include "rpc/rpc_interface.h"
#include "strategy/ITradeApi.h"

class IStrategy;
class IStrategyEngine;
class IStrategyEstimate;  // the backtest evaluation object
class IMrHandle;          // the market-rule handle

// The parameter ranges of SetParams and GetParams.
inline constexpr char kParamsStrategyInfo[] = "strategyInfo";      // the strategy description
inline constexpr char kParamsBacktestParams[] = "backtestParams";  // the run's backtest parameters
inline constexpr char kParamsExParams[] = "exParams";              // free text parameters

class IStrategyContext {
 public:
  // Sets name in range to value (texts borrowed, copied as needed). A value is read by the rule of
  // the run texts: a number field takes a text holding a number (a whole one for an integer field;
  // an enumeration also its value's name), a true/false field "true", "false", "1" or "0"; another
  // value changes nothing and is warned about on standard error and in the log, naming range, key
  // and value. An unknown range or key changes nothing.
  virtual void SetParams(const char* range, const char* name, const char* value) = 0;
  // Reads name in range. Null range: null. Range kRuledeskDataPtr: the market-rule handle (not a
  // text; null before the market rules are set up), see MarketRuleHandleOf. Otherwise never
  // null: a pointer to the stored text, valid until that value changes, or to the engine's
  // shared number buffer, valid until the next number-returning GetParams on any thread (an
  // unknown range or key answers that buffer unchanged).
  virtual const char* GetParams(const char* range, const char* name) = 0;
  // The strategy given to Run; null in research mode.
  virtual IStrategy* GetCurStrategy() = 0;
  // The engine's trade API; null before the trade bridge exists and after the engine stops.
  virtual ITradeApi* GetTradeApi() = 0;
  // The engine that owns this context; never null.
  virtual IStrategyEngine* GetStrategyEngine() = 0;
  // The backtest evaluation object handed out to strategies; may be null.
  virtual IStrategyEstimate* GetStrategyEstimate() = 0;
  // A new, unconnected named-pipe RPC client with a count of 1, owned by the caller (Init, use,
  // Release). Null when it cannot be created. The context keeps nothing.
  virtual IIPCCall* CreateIPCCall() = 0;
  // The service host's RPC client, through which data requests are sent; null when the engine
  // has no service host.
  virtual IRPC* GetRPCClient() = 0;
  // The process logger (system log). Never null.
  virtual ILog* GetLog() = 0;
  // The engine's user logger (the strategy's own log file). Never null.
  virtual ILog* GetLogUser() = 0;

  virtual ~IStrategyContext() = default;
};

// The market-rule handle of the context's engine (GetParams(kRuledeskDataPtr, "")); null when
// ctx is null or the market rules are not set up. The handle is the engine's; never release it.
inline IMrHandle* MarketRuleHandleOf(IStrategyContext* ctx) {
  return ctx ? reinterpret_cast<IMrHandle*>(const_cast<char*>(ctx->GetParams(kRuledeskDataPtr, "")))
             : nullptr;
}
