// The one place that makes the pipe RPC client handed out by IStrategyContext::CreateIPCCall.
#include "log/LogSpd.h"
#include "strategy_engine/strategy_context.h"

IIPCCall* CreatePipeRpcClient() {
  QLOG_WARN_("CreateIPCCall: pipe client not available");
  return nullptr;
}
