// The outcome of the engine's current (or last) run: its status and the first failure's reason,
// the exceptions counted per strategy callback (and notify) and the callbacks found undefined
// (those the engine no longer calls).
//
// Any thread may call every member (one lock guards the state). The first failure of a run is
// kept; a later one changes nothing. Printing and logging stay with the caller
// (CStrategyEngine::FailRun, StrategyCallbackFailed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

class RunOutcome {
 public:
  // IStrategy's callbacks, then "Notify": a Python host's notify (an RPC answer's target) that
  // raised, reported like a callback.
  static constexpr size_t kCallbackCount = 10;

  // A new run: status 0, no reason, no counts, no callback known undefined.
  void Reset();
  // Records a failure (a code of 0 is kept as -1). True when it is the run's first, whose code
  // and reason are kept; false when one was kept before.
  bool Fail(int code, const std::string& reason);
  // 0, or the first failure's code.
  int Status() const;
  // "" or the first failure's reason.
  std::string Error() const;
  // Counts one exception of the callback named `what` (a name of no callback is not counted).
  void CountException(const char* what);
  // True the first time in a run that the callback named `what` is found undefined.
  bool FirstUndefined(const char* what);
  // Marks the callback named `what` as one the strategy does not define: the engine does not call
  // it again in this run (Skipped). A name of no callback is not marked.
  void MarkSkipped(const char* what);
  // True when the callback named `what` was marked in this run. A load while none is marked; then
  // a look-up of the name among the callbacks'.
  bool Skipped(const char* what) const {
    const uint32_t marked = skipped_.load(std::memory_order_relaxed);
    return marked != 0 && (marked & Bit(what)) != 0;
  }
  // The exceptions counted per callback, in slot order: "OnBar 242, OnStop 1"; "" for none.
  std::string CallbackExceptions() const;
  // The text of GetParam's "run_status", "run_error" or "callback_exceptions" (null for any other
  // name); it stays valid until the next call.
  const char* Param(const std::string& name);

 private:
  std::string CallbackExceptionsLocked() const;
  // The bit of the callback named `what` (0 for a name of no callback).
  static uint32_t Bit(const char* what);

  mutable std::mutex mu_;
  int status_ = 0;
  std::string error_;
  std::string paramText_;
  std::set<std::string> undefined_;
  uint64_t exceptions_[kCallbackCount] = {};
  std::atomic<uint32_t> skipped_{0};
};
