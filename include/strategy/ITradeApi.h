// The trade interface: every trade request of the engine and of strategies goes through it.
//
// ITradeApi is an IRPC (Release, AddRef, SetParam, GetParam, Invoke, InvokeSync, in that order)
// with one operation of its own. Requests and answers are IRPCMessage objects whose data are
// fixed-size binary records; the function name ("TradeInit", "TradeOrderB",
// "TradeTimeNoticeB" ...) selects the record types. The engine's bridge and the trade-matching
// module's trade object both implement it.
//
// Inherited operations, as the trade interface uses them:
//  - SetParam(kRuledeskDataPtr, handle) hands over the market-rule handle (the value argument
//    carries the pointer, see SetMarketRuleHandle below); other names are the implementation's.
//  - Invoke(funcName, request, notify): asynchronous; the caller keeps its references; the result
//    is 0 when the call was accepted and -1 when it was refused (no trade object).
//  - InvokeSync(funcName, request): blocking; a new reference to the answer that the caller
//    releases, or null when no answer could be had (no trade object, module failure). The
//    request stays the caller's.
//
// Like the whole RPC family the interface declares no destructor: objects are destroyed only
// through Release().
#pragma once

#include "rpc/rpc_interface.h"
#include "strategy/IEventNotify.h"

class IMrHandle;  // the market-rule handle

class ITradeApi : public IRPC {
 public:
  // Gives the trade object the sink for trade events. notify is borrowed (not counted) and must
  // outlive the trade object's use of it; null removes the sink. Never fails.
  virtual void SetTradeNotify(IEventNotify* notify) = 0;
};

// Parameter name under which the market-rule handle travels: as the range of
// IStrategyContext::GetParams (the result is the handle, not a text) and as the name of
// ITradeApi::SetParam (the value is the handle). Names beginning with "*" carry pointers and are
// for in-process C++ callers only; never accept them from a text API (Python, Java).
inline constexpr char kRuledeskDataPtr[] = "*ruledeskDataPtr";

// The export of the trade-matching module, looked up by this name after the module is loaded.
// host and client are borrowed (either may be null) and stay valid for the whole run;
// backtestParamsJson is the backtest JSON text as given to Run. Returns the module's trade object
// with a count of 1 for the caller, or null on failure.
inline constexpr char kCreateTradeApiSymbol[] = "CreateTradeApi";
using CreateTradeApiFn = ITradeApi* (*)(IRPC* host, IRPC* client, const char* backtestParamsJson);

// Hands the market-rule handle (borrowed; may be null) to a trade object through
// SetParam(kRuledeskDataPtr, ...). Returns the SetParam result, or -1 when api is null.
inline int SetMarketRuleHandle(ITradeApi* api, IMrHandle* handle) {
  return api ? api->SetParam(kRuledeskDataPtr, reinterpret_cast<const char*>(handle)) : -1;
}

// The receiving side: the handle carried by the value of SetParam(kRuledeskDataPtr, value).
inline IMrHandle* MarketRuleHandleFromParam(const char* value) {
  return reinterpret_cast<IMrHandle*>(const_cast<char*>(value));
}
