// How the engine calls its strategy (the definitions of CStrategyEngine::RunCallback and
// CallStrategy, for the engine's sources that call a callback).
//
// A callback begins only while the run's callbacks are open: a Stop marked during the run (from a
// callback at any depth, or from another thread: a notify the engine thread let run just before,
// HandPythonLockToWaiters, included) closes them, the callback in progress finishes,
// and the engine thread runs Stop (OnStop, then the release of the run) once the outermost
// callback has returned. The engine thread decides to begin an outermost callback at the
// callback gate (BeginOutermost), after the hand-off to the notifies (a notify that stops then
// never waits for a callback waiting for it), and a Stop from another thread closes the callbacks
// at the same gate: a callback let begin before the close is waited for (MarkStop), one after it
// never begins, whatever the callable behind it. A callback on another thread (OnTick) is counted while it
// runs, and OnStop waits for it: OnStop is the strategy's last callback whatever the threads'
// scheduling.
//
// Nothing a callback throws reaches the engine: what escaped is returned as text. The one
// exception is the forced unwind that ends a thread (pthread_exit, or the interpreter ending a
// thread that asks for the lock of a finalising interpreter), which must go on: swallowing it
// aborts the process (helper/ForcedUnwind.h).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "helper/ForcedUnwind.h"
#include "strategy_engine/strategy_engine.h"

// Calls f and returns what escaped it ("" when nothing did).
template <class F>
std::string CatchStrategy(F&& f) {
  try {
    f();
    return std::string();
  } catch (const std::exception& e) {
    return e.what()[0] ? e.what() : "unknown exception";
  } catch (...) {
    qmx::RethrowForcedUnwind();
    return "unknown exception";
  }
}

// A strategy callback on a thread other than the engine thread (OnTick of a quote pushed there):
// admitted while the run's callbacks are open, and counted until it returns, so that OnStop waits
// for it (WaitForCallbacksElsewhere).
class CStrategyEngine::CallElsewhere {
 public:
  explicit CallElsewhere(CStrategyEngine& engine) : engine_(engine) {
    std::lock_guard<std::mutex> lock(engine_.callbackGateMu_);
    admitted_ = !engine_.callbacksClosed_.load(std::memory_order_relaxed);
    if (admitted_) {
      ++engine_.callbacksElsewhere_;
      ++callbacksHere_;
    }
  }
  ~CallElsewhere() {
    if (!admitted_) return;
    std::lock_guard<std::mutex> lock(engine_.callbackGateMu_);
    --callbacksHere_;
    if (--engine_.callbacksElsewhere_ == 0 || engine_.stopsWaiting_.load() != 0)
      engine_.callbackGateCv_.notify_all();
  }
  CallElsewhere(const CallElsewhere&) = delete;
  CallElsewhere& operator=(const CallElsewhere&) = delete;
  bool Admitted() const { return admitted_; }

 private:
  CStrategyEngine& engine_;
  bool admitted_ = false;
};

// The engine thread's outermost callback from BeginOutermost on: EndOutermost when it leaves,
// whichever way (a forced unwind included).
class CStrategyEngine::OutermostCall {
 public:
  explicit OutermostCall(CStrategyEngine& engine) : engine_(engine) {}
  ~OutermostCall() { engine_.EndOutermost(); }
  OutermostCall(const OutermostCall&) = delete;
  OutermostCall& operator=(const OutermostCall&) = delete;

 private:
  CStrategyEngine& engine_;
};

inline bool CStrategyEngine::BeginOutermost() {
  // The callback's side of the gate: its mark, then a look at the close; a Stop closes, then looks
  // at the mark (StopWaitForCallbacks). Both sequentially consistent: the Stop sees the callback
  // (and waits for it) or the callback sees the close (and does not begin), maybe both.
  outermostRunning_.store(true);
  if (!callbacksClosed_.load()) return true;
  EndOutermost();
  return false;
}

inline void CStrategyEngine::EndOutermost() {
  outermostRunning_.store(false);
  if (stopsWaiting_.load() != 0) {
    std::lock_guard<std::mutex> lock(callbackGateMu_);
    callbackGateCv_.notify_all();
  }
}

template <class F>
std::string CStrategyEngine::RunCallback(F&& f, bool* called) {
  if (!IsEngineThread()) {
    CallElsewhere call(*this);
    if (!call.Admitted()) return std::string();
    if (called) *called = true;
    return CatchStrategy(std::forward<F>(f));
  }
  // The flag is read first: a closed run pays no more than that.
  if (callbacksClosed_.load(std::memory_order_relaxed) && !relayingOnStopFailure_) return std::string();
  // A nested callback (the outermost one, which a Stop waits for, is running) and the relay of
  // OnStop's own failure (the stop is the engine thread's own) need no gate.
  std::optional<OutermostCall> outermost;
  if (callbackDepth_ == 0) {
    if (notifyTurns_.AnyToWaitFor()) LetWaitingNotifiesRun();
    // A notify let in meanwhile may have called Stop (from its own thread: the stop is marked):
    // the callback does not begin.
    if (!relayingOnStopFailure_) {
      if (!BeginOutermost()) return std::string();
      outermost.emplace(*this);
    }
  }
  if (called) *called = true;
  ++callbackDepth_;
  std::string failure = CatchStrategy(std::forward<F>(f));
  --callbackDepth_;
  return failure;
}

template <class F>
bool CStrategyEngine::CallStrategy(const char* what, F&& f) {
  // A callback found undefined is not called again in the run: it would only fail the same way,
  // and its one report was made. As good as called: the notifies waiting get the lock where it
  // would have begun, as before any outermost callback (a strategy that defines none of the
  // callbacks the run calls sees its answers during the run, not at its end).
  if (outcome_.Skipped(what)) {
    if (notifyTurns_.AnyToWaitFor() && IsEngineThread() && callbackDepth_ == 0 &&
        !callbacksClosed_.load(std::memory_order_relaxed))
      LetWaitingNotifiesRun();
    if (stopRequested_.load(std::memory_order_relaxed)) StopIfAsked();
    return true;
  }
  bool called = false;
  const std::string failure = RunCallback(std::forward<F>(f), &called);
  if (!failure.empty()) CalledStrategyFailed(what, failure);
  // A stop marked meanwhile, once the outermost callback has returned.
  if (stopRequested_.load(std::memory_order_relaxed)) StopIfAsked();
  return called;
}
