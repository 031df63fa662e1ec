// The quote pushes "sdk/HQNotify": registered with the run's service host (StartModules)
// and handed to the strategy's OnTick at once, on the thread that delivers the push (in a
// backtest the engine thread, inside the OnBar whose subscription pushed it). Nothing escapes a
// push: a strategy's exception is reported through StrategyCallbackFailed.
#include <cstring>
#include <string>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "strategy_engine/host_bridge.h"
#include "strategy_engine/strategy_calls.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "svc/svc_module.h"

namespace {

// The quote pushes "sdk/HQNotify": handed to the strategy's OnTick on the delivering thread. An
// empty answer for a delivered push, null for a dropped one, so a pusher can tell them apart.
IRPCMessage* HQNotifyProcess(svc::IRunTime*, IRPCMessage* message, void* engine) {
  bool delivered = false;
  if (engine && message) {
    try {
      delivered = static_cast<CStrategyEngine*>(engine)->OnHQNotify(message);
    } catch (...) {
      qmx::RethrowForcedUnwind();
    }
  }
  return delivered ? new RPCMessage() : nullptr;
}

}  // namespace

void CStrategyEngine::RegisterQuotePushes() {
  HostRegisterSync(*host_.get(), "sdk/HQNotify", &HQNotifyProcess, this);
}

bool CStrategyEngine::OnHQNotify(IRPCMessage* message) {
  // No strategy (research mode, or before OnInit / after OnStop): the push is dropped; so is one
  // shorter than a tick record.
  if (!strategyInitialised_.load() || !message->Data() || message->Size() < sizeof(DCTickAns))
    return false;
  IStrategy* strategy = strategy_;
  if (!strategy) return false;
  IStrategyContext* ctx = context_;
  if (!ctx) return false;
  DCTickAns t;
  std::memcpy(&t, message->Data(), sizeof t);
  PyTickAns tick;
  tick.time = t.time;
  tick.open = t.open;
  tick.current = t.current;
  tick.high = t.high;
  tick.low = t.low;
  tick.volume = t.volume;
  tick.money = t.money;
  float* const asks_v[5] = {&tick.a1_v, &tick.a2_v, &tick.a3_v, &tick.a4_v, &tick.a5_v};
  float* const asks_p[5] = {&tick.a1_p, &tick.a2_p, &tick.a3_p, &tick.a4_p, &tick.a5_p};
  float* const bids_v[5] = {&tick.b1_v, &tick.b2_v, &tick.b3_v, &tick.b4_v, &tick.b5_v};
  float* const bids_p[5] = {&tick.b1_p, &tick.b2_p, &tick.b3_p, &tick.b4_p, &tick.b5_p};
  for (int i = 0; i < 5; ++i) {
    *asks_v[i] = t.a1_v[i];
    *asks_p[i] = t.a1_p[i];
    *bids_v[i] = t.b1_v[i];
    *bids_p[i] = t.b1_p[i];
  }
  tick.status = t.status;
  tick.num_trades = t.num_trades;
  // "@Securities" carries the security code itself (at most 31 bytes), never an address.
  if (const char* code = message->GetParam("@Securities"))
    tick.code.assign(code, strnlen(code, 31));
  return CallStrategy("OnTick", [&] { strategy->OnTick(ctx, &tick); });
}
