// The one place that makes the pipe RPC client handed out by IStrategyContext::CreateIPCCall.
#include <new>

#include "httpipc/IPCCall.h"
#include "log/LogSpd.h"
#include "strategy_engine/strategy_context.h"

IIPCCall* CreatePipeRpcClient() {
  IPCCall* call = new (std::nothrow) IPCCall();
  if (!call) QLOG_ERROR_("CreateIPCCall: out of memory");
  return call;
}
