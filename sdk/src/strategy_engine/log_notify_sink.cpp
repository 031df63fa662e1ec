#include "strategy_engine/log_notify_sink.h"

#include <string>
#include <utility>

#include "helper/ForcedUnwind.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"

namespace {

thread_local int t_relayDepth = 0;

}  // namespace

CLogNotifySink::RelayGuard::RelayGuard() { ++t_relayDepth; }
CLogNotifySink::RelayGuard::~RelayGuard() { --t_relayDepth; }

bool CLogNotifySink::RelayRunning() { return t_relayDepth > 0; }

void CLogNotifySink::SetContext(std::shared_ptr<CQRTContextImpl> context) {
  std::lock_guard<std::mutex> lock(mu_);
  context_ = std::move(context);
}

std::shared_ptr<CQRTContextImpl> CLogNotifySink::Context() const {
  std::lock_guard<std::mutex> lock(mu_);
  return context_;
}

void CLogNotifySink::sink_it_(const spdlog::details::log_msg& msg) {
  // Only error lines are relayed (critical ones included are not).
  if (msg.level != spdlog::level::err || !engine_) return;
  // A line logged while a relay runs on this thread (the strategy logging from OnError) stays in
  // the log only: relaying it again would recurse without end.
  if (RelayRunning()) return;
  if (!Context() || !engine_->StrategyInitialised()) return;
  try {
    std::string text(msg.payload.data(), msg.payload.size());
    if (engine_->IsEngineThread()) {
      engine_->OnErrorText(kStrategyErrorCode, text);
    } else {
      engine_->PostErrorText(kStrategyErrorCode, std::move(text));
    }
  } catch (...) {
    qmx::RethrowForcedUnwind();
    // A relay never fails the logging call that produced the line.
  }
}
