// The strategy: user code (C++, or Python and Java through their bindings) that the engine calls
// back. The host creates the strategy, hands it to Run and owns it; the engine only borrows it
// and never deletes it.
//
// Threads: every callback runs on the engine thread (the thread that called Run) except OnTick,
// which runs on the thread that delivers the quote, with no lock against the other callbacks.
// Every callback receives the engine's context first (borrowed; valid until the engine stops).
// Callbacks report nothing back; an exception that escapes one is caught and logged by the
// engine.
#pragma once

#include "rpc/rpc_interface.h"

class IStrategyContext;
struct PyTickAns;  // the tick record of OnTick (engine quote path)
struct DCBarAns;   // the 40-byte bar record of OnBar and of the "dc/bar" answers

// Function names of the messages that the market-event timers hand to IStrategy::OnEventNotify;
// such a message carries no data.
inline constexpr char kMarketEventOpenAuction[] = "openAuction";
inline constexpr char kMarketEventOpenAuctionEnd[] = "openAuctionEnd";
inline constexpr char kMarketEventOpen[] = "open";
inline constexpr char kMarketEventCloseAuction[] = "closeAuction";
inline constexpr char kMarketEventCloseAuctionEnd[] = "closeAuctionEnd";
inline constexpr char kMarketEventClose[] = "close";

// The code that IStrategy::OnError receives for every relayed error line.
inline constexpr int kStrategyErrorCode = -1;

class IStrategy {
 public:
  // Called once when the run starts, before the trade configuration is sent and the timetable is
  // built: parameters set here through the context (exParams "frequency" ...) take effect.
  virtual void OnInit(IStrategyContext* ctx) = 0;
  // A pushed quote, on the delivering thread. tick is borrowed for the call only; copy what you
  // keep.
  virtual void OnTick(IStrategyContext* ctx, PyTickAns* tick) = 0;
  // A bar timer fired; bar->time is the bar time in seconds since 1970. bar is borrowed for the
  // call only.
  virtual void OnBar(IStrategyContext* ctx, DCBarAns* bar) = 0;
  // A market event (function name kMarketEvent*), a trade-time notice answer or a trade event.
  // message is borrowed for the call; add a reference to keep it.
  virtual void OnEventNotify(IStrategyContext* ctx, IRPCMessage* message) = 0;
  // Reserved for quote events; the engine does not call it. message is borrowed.
  virtual void OnHQEventNotify(IStrategyContext* ctx, IRPCMessage* message) = 0;
  // A schedule added by IStrategyEngine::Schedule fired; cronText (borrowed) is its cron text.
  virtual void OnSchedule(IStrategyContext* ctx, const char* cronText) = 0;
  // Reserved for strategy timers; the engine does not call it.
  virtual void OnTimer(IStrategyContext* ctx, int timerId) = 0;
  // An error line of the system log, relayed as UTF-8 text (borrowed for the call); code is
  // kStrategyErrorCode.
  virtual void OnError(IStrategyContext* ctx, int code, const char* utf8Text) = 0;
  // Called once when the run stops, before the context goes away: on the engine thread, after the
  // callback in progress when another thread called Stop (on the caller's thread only for a Stop
  // from the process's exit hook).
  virtual void OnStop(IStrategyContext* ctx) = 0;

  virtual ~IStrategy() = default;
};
