/*
 * Passes the strategy's calls on to the engine and caches none of its answers, so what a getter
 * returns follows the engine's state at that call; only the value pairs live in the context
 * itself.
 */
#include "strategy_engine/strategy_context.h"

#include <cstring>

#include "log/LogSpd.h"
#include "strategy_engine/strategy_engine.h"

void CQRTContextImpl::SetParams(const char* range, const char* name, const char* value) {
  engine_->SetParams(range, name, value);
}

const char* CQRTContextImpl::GetParams(const char* range, const char* name) {
  // Answered before strcmp, which must not get a null; a null name is passed on unchecked.
  if (!range) return nullptr;
  if (std::strcmp(range, kRuledeskDataPtr) == 0) {
    IMrHandle* handle = engine_->MarketRuleHandle();
    QLOG_INFO_("CStrategyEngine::Run 获取MR数据指针 ruledeskDataPtr:{:p}", static_cast<const void*>(handle));
    // The handle's address travels as a const char*: the caller casts it back and must not read it
    // as text.
    return reinterpret_cast<const char*>(handle);
  }
  return engine_->GetParams(range, name);
}

IStrategy* CQRTContextImpl::GetCurStrategy() { return engine_->Strategy(); }
ITradeApi* CQRTContextImpl::GetTradeApi() { return engine_->TradeApi(); }
IStrategyEngine* CQRTContextImpl::GetStrategyEngine() { return engine_; }
IStrategyEstimate* CQRTContextImpl::GetStrategyEstimate() { return engine_->HandedOutEstimate(); }
IIPCCall* CQRTContextImpl::CreateIPCCall() { return CreatePipeRpcClient(); }
IRPC* CQRTContextImpl::GetRPCClient() { return engine_->HostRpc(); }
ILog* CQRTContextImpl::GetLog() { return &LogSpd::GetInstance(); }
ILog* CQRTContextImpl::GetLogUser() { return engine_->UserLog(); }

void CQRTContextImpl::SetBacktestParams(const vrk::stragegy::BacktestParams& params) {
  vrk::stragegy::BacktestParams* own = engine_->MutableBacktestParams();
  // CopyFrom clears the message first, so a field unset in params does not keep its earlier value.
  if (&params != own) own->CopyFrom(params);
}

vrk::stragegy::BacktestParams* CQRTContextImpl::GetBacktestParams() { return engine_->MutableBacktestParams(); }

// One call appends to all three vectors, so an index means the same pair in each; a repeated name
// adds another entry: ("a", 1, 2) then ("a", 3, 4) gives firsts {1, 3} and seconds {2, 4}.
void CQRTContextImpl::AddValuePair(std::string name, int64_t first, int64_t second) {
  names_.push_back(std::move(name));
  firstValues_.push_back(first);
  secondValues_.push_back(second);
}

std::vector<int64_t> CQRTContextImpl::GetFirstValues() { return firstValues_; }
std::vector<int64_t> CQRTContextImpl::GetSecondValues() { return secondValues_; }
