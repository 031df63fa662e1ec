// The engine's error relay: a sink on the process logger that hands every error-level line to
// the strategy's IStrategy::OnError.
//
// On the engine thread the relay is synchronous (OnError runs before the logging call returns);
// from any other thread the text is handed to the engine thread through a one-shot timer that is
// never refused for lying in the past (CStrategyEngine::PostErrorText), at most
// CStrategyEngine::kMaxRelayedErrorLinesPerSecond lines of one engine second (the others are
// counted, and the count said once at the end of the run), so a thread that logs without pause
// cannot hold the clock within one second. A line logged while a
// relay is already running on the same thread (a strategy logging an error from OnError) is
// written to the log but not relayed again, so relays cannot recurse.
#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>

class CStrategyEngine;
class CQRTContextImpl;

class CLogNotifySink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Its threshold is the error level, the only lines it relays: the process logger then skips
  // (does not even format) the lines below both its file's threshold and this one.
  explicit CLogNotifySink(CStrategyEngine* engine) : engine_(engine) { set_level(spdlog::level::err); }
  ~CLogNotifySink() override = default;

  // Given by InitEngine once the context exists; the sink relays nothing before.
  void SetContext(std::shared_ptr<CQRTContextImpl> context);
  std::shared_ptr<CQRTContextImpl> Context() const;

  // True while a relay runs on the calling thread.
  static bool RelayRunning();

  // Marks the calling thread as running a relay for the guard's lifetime.
  class RelayGuard {
   public:
    RelayGuard();
    ~RelayGuard();
    RelayGuard(const RelayGuard&) = delete;
    RelayGuard& operator=(const RelayGuard&) = delete;
  };

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  CStrategyEngine* engine_;
  mutable std::mutex mu_;  // guards context_ only (set on the engine thread, read by any logger)
  std::shared_ptr<CQRTContextImpl> context_;
};
