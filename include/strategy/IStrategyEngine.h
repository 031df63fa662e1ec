// The strategy engine: the process-wide object of libqmxsdk.so that a host starts with Run.
//
// The engine is created by the first Run of the process and lives until the library is
// unloaded; Run, GetStrategyEngine and the context hand out borrowed pointers. Its IObject count
// starts at 1 and no caller releases the engine. It serves one run per process.
//
// Threads: the thread that calls Run with a strategy becomes the engine thread and runs every
// timer and callback (except IStrategy::OnTick), OnStop included. SetParams, GetParams and
// SkipTime are meant for the engine thread (from strategy callbacks) or for the host before and
// after a run. The engine never waits for another thread while the calling thread holds what that
// thread may need: a Python host's interpreter lock is let go while Stop waits for a strategy
// callback still running and for the service host's and the trade module's threads (a notify or a
// quote push may be waiting for it there); a callback that waits for what the caller of Stop holds
// holds that Stop at most for a bound (Stop).
//
// Times: Now is whole seconds since 1970 (the virtual clock in a backtest, the wall clock
// otherwise); dates are YYYYMMDD integers in China time; SkipTime periods are milliseconds.
#pragma once

#include "rpc/rpc_interface.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyContext.h"

class IStrategyEngine : public IObject {
 public:
  // (IObject: Release and AddRef change the engine's own count; SetParam answers 0 and does
  // nothing except for "@DataFailure": the data module tells the engine that a read of its store
  // failed (the text names the store and the reason; any thread), which fails a running
  // strategy's run like a day that cannot be stored; GetParam answers the run's outcome:
  // "run_status" "0" or the first failure's non-zero code, "run_error" its reason,
  // "callback_exceptions" the exceptions counted per strategy callback ("OnBar 242, OnStop 1"; ""
  // when none raised); "research_mode" "1" while research mode holds the engine (a start without
  // a strategy: its clock never moves), else "0" (any thread); "" for every other name. The text stays valid until the next GetParam. The
  // export Run drops the engine's answer: hosts read the outcome here.)

  // Runs the engine. strategy is borrowed and must outlive the run; null selects research mode
  // (initialise only, then return at once). Both JSON texts must be non-null; they are copied.
  // With a strategy the call blocks until the engine stops. Returns 0 after a completed run, a
  // research-mode start or a call without a strategy while a start is in hand; -1 when a text cannot be converted
  // or the run is refused (nothing is started then), when OnInit raised (the run stops before
  // the clock, after OnStop), and for a run with a strategy after a run with a strategy has
  // started in this process, while research mode runs or after Stop (one run per process: OnInit
  // is not called, the engine stays as it was). While the engine has a start in hand (a run from
  // its start-up to the end of its Stop, OnStop included, or research mode), from any thread, Run
  // reads neither text and changes nothing of it: without a strategy it answers 0 and the context
  // stays the one in hand; with one it is refused (-1, the reason on standard error), and a run's
  // outcome (GetParam) stays that run's own.
  virtual int Run(IStrategy* strategy, const char* strategyInfoJson, const char* backtestParamsJson) = 0;
  // Sets name in range to value (non-null texts, copied); an unknown range or key changes
  // nothing. See IStrategyContext for the ranges.
  virtual void SetParams(const char* range, const char* name, const char* value) = 0;
  // Reads name in range (non-null texts). Never null: a pointer to the stored text, valid until
  // that value changes, or to the shared number buffer, valid until the next number-returning
  // GetParams on any thread; an unknown range or key answers that buffer unchanged.
  virtual const char* GetParams(const char* range, const char* name) = 0;
  // Ends the run, once: IStrategy::OnStop, then the engine queue stops and the trade API, the RPC
  // client and the context are released, the service host's threads and the trade module's
  // joined. While a run with a strategy goes on and a strategy callback may be in progress, Stop
  // marks the stop: from a callback on the engine thread (at any depth, a host's own Stop from
  // inside a callback included) it returns at once; from any other thread (a notify on a service
  // thread, a thread of the host, an OnTick) it returns once the strategy callbacks that began
  // before the mark (the engine thread's, and those on other threads but the caller's) have
  // returned, at most 1 s after the run's first such Stop (a callback waiting for the caller holds
  // it that long, and goes on after it). No strategy callback begins after the mark
  // (the callback in progress finishes; nested quote pushes and trade events are not delivered);
  // the engine thread runs OnStop and the release once the outermost callback has returned (a
  // Stop in OnInit: after OnInit, before anything is sent to the trade module and before any
  // bar), after an OnTick still running on another thread, and Run returns once they have. OnStop
  // is the strategy's last callback. On the engine thread between callbacks, in research mode (no
  // engine thread) and from the process's exit hook (at once, even inside a callback) the end runs
  // on the calling thread before Stop returns. Of the asynchronous calls still queued on the
  // service host when it shuts down, those it has not begun are dropped (their notify targets are
  // never called); one already running is waited for. Later calls do nothing. In a child forked
  // during a start-up, a run, research mode or a Stop (OnStop included) the run is the parent's:
  // Stop there only ends the child's copy of the event loop (no OnStop, nothing released).
  virtual void Stop() = 0;
  // Adds a repeating schedule from a six-field cron text (second minute hour day month year;
  // borrowed, copied) that calls IStrategy::OnSchedule with that text on trading days. 0 when the
  // schedule was added, -1 when the text is refused or the engine has stopped.
  virtual int Schedule(const char* cronText) = 0;
  // Reserved: does nothing and answers 0.
  virtual int Timer(int id, int period) = 0;
  // Reserved: does nothing.
  virtual void TimerStop(int id) = 0;
  // The engine time in whole seconds since 1970.
  virtual int Now() = 0;
  // The last trading day (YYYYMMDD) before the engine clock's day, looking back at most 30 days;
  // 0 when there is none.
  virtual int LastTradeDay() = 0;
  // Every trading day of the run's calendar, ascending, as "YYYYMMDD,YYYYMMDD,..." (no blanks).
  // Never null; "" before the calendar is loaded. The text is the engine's and, once built, stays
  // the same for the life of the process.
  virtual const char* GetTradeList() = 0;
  // Moves the engine clock forward by period milliseconds and fires the timers due up to the new
  // time. With skipCallback the due timers are passed over (repeating ones re-armed) instead of
  // run; so are those 60 s or more behind the new time and every one after them.
  virtual void SkipTime(int period, bool skipCallback) = 0;
  // The engine's context (borrowed, owned by the engine); null before the first initialisation
  // and after Stop.
  virtual IStrategyContext* GetContext() = 0;

  virtual ~IStrategyEngine() = default;
};

// The exports of libqmxsdk.so (C linkage, looked up by these names).
extern "C" {
// Creates the engine on the first call of the process, then calls IStrategyEngine::Run with the
// three arguments and returns the engine (borrowed), whatever the run's outcome; null only when
// the engine cannot be created. See IStrategyEngine::Run for the arguments.
__attribute__((visibility("default"))) IStrategyEngine* Run(IStrategy* strategy, const char* strategyInfoJson,
                                                            const char* backtestParamsJson);
// The process-wide engine (borrowed, no reference added); null before the first Run.
__attribute__((visibility("default"))) IStrategyEngine* GetStrategyEngine();
}

inline constexpr char kRunSymbol[] = "Run";
inline constexpr char kGetStrategyEngineSymbol[] = "GetStrategyEngine";
using RunFn = IStrategyEngine* (*)(IStrategy* strategy, const char* strategyInfoJson, const char* backtestParamsJson);
using GetStrategyEngineFn = IStrategyEngine* (*)();
