// How the engine calls its strategy (the definitions of CStrategyEngine::RunCallback and
// CallStrategy, for the engine's sources that call a callback).
//
// Nothing a callback throws reaches the engine: what escaped is returned as text. The one
// exception is the forced unwind that ends a thread (pthread_exit, or the interpreter ending a
// thread that asks for the lock of a finalising interpreter), which must go on: swallowing it
// aborts the process (helper/ForcedUnwind.h).
#pragma once

#include <exception>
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

template <class F>
std::string CStrategyEngine::RunCallback(F&& f) {
  if (!IsEngineThread()) return CatchStrategy(std::forward<F>(f));
  if (callbackDepth_ == 0 && pythonLockWaiters_.load(std::memory_order_relaxed) != 0) LetWaitingNotifiesRun();
  ++callbackDepth_;
  std::string failure = CatchStrategy(std::forward<F>(f));
  --callbackDepth_;
  // Once the outermost callback has returned (the flag is read here so that a bar pays no call).
  if (stopRequested_.load(std::memory_order_relaxed)) StopIfAsked();
  return failure;
}

template <class F>
void CStrategyEngine::CallStrategy(const char* what, F&& f) {
  StrategyCallbackFailed(what, RunCallback(std::forward<F>(f)));
}
