// The strategy engine of libqmxsdk.so: the process-wide CStrategyEngine behind the exports Run and
// GetStrategyEngine, and its run sequence.
//
// Run sequence (CStrategyEngine::Run, on the caller's thread):
//   1. keep both texts, print the data-download hint, read the run keys of the backtest text;
//   2. convert both texts (the parser's error and position are printed, never the texts) and, for
//      a backtest with a strategy, check start_time and end_time; a refused run answers -1 and
//      starts nothing;
//   3. InitEngine (engine_startup.cpp): context, PATH, installation directories, logs, result
//      database checks, service host, market rules, modules, engine queue, (with a strategy) trade
//      bridge, timers; research mode stops here; otherwise trading days, OnInit, trade
//      configuration, initial cash, day filter, timetable. A refused or failed start gives back
//      what its steps took, the latest first; Stop gives back those of an accepted one;
//   4. with a strategy: RunEventLoop runs the engine queue on this thread until Stop.
//
// Threads: the thread that calls Run with a strategy is the engine thread. It owns the engine
// queue (not threaded) and runs every task, timer and strategy callback but OnTick. Other threads
// reach it only through TimerManager::AddDeferredTimer (error relays, trade events) or by posting
// to the queue. A Stop while a strategy callback may run (from another thread, or on the engine
// thread inside a callback) marks the stop (MarkStop): no strategy callback begins after the mark
// (the engine thread lets one begin at the callback gate, where the mark closes the callbacks),
// and the engine thread runs OnStop once the outermost callback has returned. A mark from another thread
// waits, bounded, for the callbacks let begin before it (StopWaitForCallbacks). Stop lets a Python
// host's interpreter lock go while it waits for threads.
//
// Ownership: the first Run makes the engine with a shared owner that is never destroyed (the
// exit hook stops the engine at process exit or library unload); every pointer handed out is
// borrowed. What a start-up takes is owned by its steps (engine_startup.cpp) from InitEngine to
// Stop; the error sink keeps a reference of its own to the context so that late relays find it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TaskQueue.h"
#include "log/LogSpd.h"
#include "marketrule/TradingDay.h"
#include "results/strategy_estimate.h"
#include "strategy.pb.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/NotifyTurns.h"
#include "strategy/ITradeApi.h"
#include "strategy_engine/engine_notices.h"
#include "strategy_engine/host_bridge.h"
#include "strategy_engine/run_outcome.h"
#include "strategy_engine/run_result_db.h"
#include "strategy_engine/start_steps.h"
#include "strategy_engine/timer_manager.h"
#include "strategy_engine/trade_calendar.h"

class CQRTContextImpl;
class CLogNotifySink;
class EventNotify;
class TradeApiSimulaImpl;
struct OrderInstant;
class IMrHandle;
class ServiceMag;
struct TimetableSlot;
struct DCBarAns;
struct sqlite3;
namespace qmxproto {
struct RunKeys;
}

class CStrategyEngine : public IStrategyEngine,
                        public std::enable_shared_from_this<CStrategyEngine> {
 public:
  using BacktestParams = vrk::stragegy::BacktestParams;
  using StrategyInfo = vrk::stragegy::StrategyInfo;
  using ExParams = std::map<std::string, std::string>;

  // Builds an idle engine: empty messages, exParams {"is_on_bar": "0"}, the clock at the wall
  // clock, a non-threaded engine queue, the error sink. Records itself as the engine the exit
  // hook stops.
  CStrategyEngine();
  ~CStrategyEngine() override;
  CStrategyEngine(const CStrategyEngine&) = delete;
  CStrategyEngine& operator=(const CStrategyEngine&) = delete;

  // IObject
  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;

  // IStrategyEngine
  int Run(IStrategy* strategy, const char* strategyInfoJson,
          const char* backtestParamsJson) override;
  void SetParams(const char* range, const char* name, const char* value) override;
  const char* GetParams(const char* range, const char* name) override;
  void Stop() override;
  int Schedule(const char* cronText) override;
  int Timer(int id, int period) override;
  void TimerStop(int id) override;
  int Now() override;
  int LastTradeDay() override;
  const char* GetTradeList() override;
  void SkipTime(int period, bool skipCallback) override;
  IStrategyContext* GetContext() override;

  // The initialisation of one run (see the sequence above). Only the strategy and params are
  // read; exParams is accepted for the interface's sake. 0 when initialised, in research mode or
  // when already initialising; -1 when the start was refused or failed (the reason through
  // FailRun; what the start took given back, and a run past OnInit stopped).
  virtual int InitEngine(IStrategy* strategy, const StrategyInfo& info,
                         const BacktestParams& params, const ExParams& exParams);

  // Delivers one error text to the strategy's OnError (engine thread): converted to UTF-8, then
  // cut at a character boundary to kMaxErrorTextBytes. Dropped before the strategy is
  // initialised (just before OnInit), after OnStop has returned, in research mode, and when a
  // relay is already running on this thread. Whether OnError was called.
  bool OnErrorText(int code, const std::string& text);
  static constexpr size_t kMaxErrorTextBytes = 1023;

  // Hands one error text from another thread to the engine thread: a one-shot timer due 100 ms
  // after the beginning of the current engine second, and never at or before the timer manager's
  // current time, so it is never refused for lying in the past. At most
  // kMaxRelayedErrorLinesPerSecond texts of one engine second are handed over; the later ones are
  // counted (ReportUnrelayedErrorLines) and dropped, and so is a text handed over whose relay
  // does not reach OnError (its timer dropped by a Stop, the callbacks over when it runs). False
  // after Stop, and once the run's count was said (the text then is no line of the run).
  bool PostErrorText(int code, std::string text);

  // A quote push ("sdk/HQNotify"): one DCTickAns, the code in "@Securities"; handed to
  // IStrategy::OnTick at once on the calling thread. Dropped without a running strategy, once the
  // run's callbacks closed (a stop marked) or when shorter than one record. True when the push
  // reached the strategy (its OnTick may have raised).
  bool OnHQNotify(IRPCMessage* message);

  // True on the engine thread (the owner of the engine queue).
  bool IsEngineThread() const;

  // One strategy callback f (a callable) called on this thread, unless the run's callbacks are
  // closed (a stop was marked, or OnStop began): then f is not called and *called (when given)
  // stays false. What escaped f is returned ("" when nothing did; strategy_calls.h). The engine
  // thread lets an outermost callback begin at the callback gate (BeginOutermost), after its
  // hand-off to the notifies, so that a Stop from another thread waits for it or it never begins.
  // A callback on another thread than the engine thread (OnTick) is counted while it runs: OnStop
  // waits for it.
  template <class F>
  std::string RunCallback(F&& f, bool* called = nullptr);
  // RunCallback, with what escaped reported under the callback's name (StrategyCallbackFailed);
  // then, on the engine thread once the outermost callback has returned, the Stop marked
  // meanwhile (StopIfAsked), so OnStop follows the callback in progress. True when f was called.
  // A callback found undefined by an outermost call on the engine thread is skipped for the rest
  // of the run (f is not called; true). One found so while nested is called again: the same
  // failure is what a binding answers for a callback re-entered while it runs.
  template <class F>
  bool CallStrategy(const char* what, F&& f);

  // The outcome of the current (or last) run. A run fails when its start is refused, OnInit
  // raises, or a day cannot be stored; the first failure is kept (later ones are only logged).
  // FailRun prints the reason on standard error and logs it; any thread. The status reaches a
  // host that called the export Run (which drops the engine's answer) through
  // GetParam("run_status") ("0", or the failure's non-zero code) and GetParam("run_error").
  void FailRun(int code, const std::string& reason);
  // Reports what escaped a strategy callback (`failure` "" does nothing): logged at error level
  // (and so relayed to OnError while the strategy is initialised), except a callback the strategy
  // does not define (a binding's "pure virtual" error), which is logged once per callback and run
  // at warning level. Any thread.
  void StrategyCallbackFailed(const char* what, const std::string& failure);
  // StrategyCallbackFailed for what escaped CallStrategy's callback, and the callback marked to be
  // skipped when it is undefined and the call was the engine thread's outermost.
  void CalledStrategyFailed(const char* what, const std::string& failure);
  // The exceptions counted per callback in the current (or last) run, in slot order:
  // "OnBar 242, OnStop 1"; "" when none raised. Undefined callbacks are not counted. Also
  // GetParam("callback_exceptions"). Any thread.
  std::string CallbackExceptions() const;
  // Stop from the process's exit hook: an exception of OnStop is only logged.
  void StopAtExit();

  // The turns of a Python host's notifies (RPC answers running Python code; NotifyTurns.h):
  // GetParam(kNotifyTurnsParam) answers their address as a decimal number. Before each outermost
  // callback the engine thread hands the lock it holds to the notifies waiting for it, a bounded
  // number of them (HandPythonLockToWaiters), so an answer that arrived is seen before the next
  // callback; before OnStop it closes the run's notifies.
  static constexpr const char* kNotifyTurnsParam = "*PythonNotifyTurns";
  // Error lines from other threads relayed to OnError in one second of engine time; the lines
  // over it are counted and said once at the end of the run.
  static constexpr int kMaxRelayedErrorLinesPerSecond = 100;
  // What a Python host reports of a notify that failed (SetParam(kNotifyFailedParam, text)):
  // counted and reported like a callback's exception, under the name "Notify".
  static constexpr const char* kNotifyFailedParam = "@NotifyFailed";
  // What a Python host says of its notifies for the log (SetParam(kNotifyWarningParam, text)):
  // written to the engine's log at warning level.
  static constexpr const char* kNotifyWarningParam = "@NotifyWarning";
  // How long Stops from other threads than the engine thread wait, at most, for the strategy
  // callbacks that began before them to return, from the run's first such Stop (MarkStop).
  static constexpr int kStopWaitMs = 1000;
  int RunStatus() const;
  std::string RunError() const;

  // The idle callback of the engine queue: host timers, then the backtest clock task (modes other
  // than 1 and 2), else a turn for other Python threads and the due wall-clock timers.
  void OnQueueIdle();
  // The backtest clock task: moves the clock from timer to timer until the timetable runs past
  // the end time plus 1000 s, then ends the run.
  static void RunBacktestClock(CStrategyEngine& engine);

  // Accessors for the context, the error sink and tests.
  IStrategy* Strategy() const { return strategy_; }
  ITradeApi* TradeApi() const { return tradeApi_; }
  IStrategyEstimate* HandedOutEstimate() const { return estimate_.get(); }
  // The service host's RPC face; null while the engine has no service host.
  IRPC* HostRpc() const;
  // The process's market-rule handle (null until the market rules are set up, or when refused).
  IMrHandle* MarketRuleHandle() const;
  const TradeCalendar& Calendar() const { return calendar_; }
  ILog* UserLog() { return &userLog_; }
  BacktestParams* MutableBacktestParams() { return &backtestParams_; }
  const BacktestParams& GetBacktestParamsRef() const { return backtestParams_; }
  const StrategyInfo& GetStrategyInfoRef() const { return strategyInfo_; }
  const ExParams& GetExParams() const { return exParams_; }
  TimerManager& Timers() { return timers_; }
  const std::string& RunId();
  bool StrategyInitialised() const { return strategyInitialised_.load(); }
  int64_t Clock() const { return clock_.load(); }
  int64_t StartTime() const { return startTime_; }
  int64_t EndTime() const { return endTime_; }

  // The shared text buffer of GetParams (process-wide, 256 bytes).
  static constexpr size_t kNumberBufferSize = 256;

 private:
  friend class CQRTContextImpl;

  // Run while the engine has a start in hand (a start-up, a run, its Stop, research mode): no text
  // is read and nothing of that start changes. Without a strategy the answer is 0 (the context
  // stays the one in hand); with one the start is refused (-1), its reason on standard error and
  // in the log, and the outcome of a run with a strategy stays that run's own.
  int AnswerStartInHand(IStrategy* strategy);
  // The body of Run: 0 after a run (or a research-mode start), non-zero when refused.
  int RunSteps(IStrategy* strategy, const char* strategyInfoJson, const char* backtestParamsJson);
  bool IsBacktest() const {
    return backtestParams_.strategy_mode() == vrk::stragegy::MODE_BACKTEST;
  }
  // Reads the run keys and converts both texts into messages; false (message printed) when the
  // run is refused.
  bool LoadRunTexts(IStrategy* strategy);
  // A text the conversion refuses: the line on standard output, the reason on standard error.
  void RefuseTexts(const std::string& reason);
  // The checks of the converted texts that need no file and no market rule (engine_run_texts.cpp):
  // the run keys' types, the installation directory, "strategy_mode", a backtest's initial cash
  // and window. Answers "" or the reason the run is refused; keeps the warnings of unknown
  // values (enumerations, "frequency", "market_ids") for the log (startWarnings_) and puts the
  // known markets into exParams "market_ids".
  std::string CheckRunTexts(IStrategy* strategy, const qmxproto::RunKeys& keys,
                            BacktestParams& params, StrategyInfo& info);
  int InitEngineSteps(IStrategy* strategy, const BacktestParams& params);
  // An accepted start-up: its steps are the run's from now on (Stop gives them back).
  void HoldRun(StartSteps&& steps);
  void RunEventLoop();
  // The strategy's end of a run (Stop, before the steps are given back): OnStop, then the
  // end-of-run line.
  void EndStrategy();
  // Stop while a run with a strategy is held and a callback may be in progress: from a thread other
  // than the engine thread, or on the engine thread inside a strategy callback (any depth). Marks
  // the stop (no strategy callback begins from now on; the callback in progress finishes) and
  // answers true: the engine thread runs OnStop and the release of the run's steps once the
  // outermost callback has returned (another thread's request also wakes an idle loop), so that a
  // caller holding what the engine thread needs (a notify on a host worker that Stop joins, a
  // Python thread holding the interpreter's lock) never waits for the end of the run. On the engine
  // thread it answers at once; from another thread once the callbacks let begin before the mark
  // have returned, at most until the run's stop bound (StopWaitForCallbacks). False where Stop
  // runs on the calling thread at once: the engine thread outside any callback, research mode (no
  // engine thread), the exit hook.
  bool MarkStop();
  // A Stop from another thread than the engine thread (MarkStop), the callbacks closed: waits
  // until the engine thread's outermost callback and the callbacks on other threads but the
  // calling one (an OnTick that stops) that began before have returned, the Python interpreter
  // lock let go meanwhile (they may be waiting for it), at most until kStopWaitMs after the run's
  // first such Stop: a callback that waits for the calling thread holds the Stop that long.
  void StopWaitForCallbacks();
  // The callback gate: the engine thread, before an outermost callback, lets it begin unless the
  // callbacks are closed (outermostRunning_ against callbacksClosed_); EndOutermost once it has
  // returned, which wakes the Stops waiting for it. No lock: a bar pays two atomic operations.
  bool BeginOutermost();
  void EndOutermost();
  class OutermostCall;
  // On the engine thread, outside any callback: the Stop marked, if any.
  void StopIfAsked();
  // No strategy callback begins from now on (until the next start is held); any thread.
  void CloseCallbacks();
  // Before OnStop on the engine thread: waits until no strategy callback runs on another thread
  // (an OnTick that began before the callbacks closed), the Python interpreter lock let go
  // meanwhile (such an OnTick may be waiting for it).
  void WaitForCallbacksElsewhere();
  class CallElsewhere;
  // On the engine thread before an outermost callback, while notifies wait for the interpreter
  // lock: hands it to them (not while an error relay runs, which a logger may hold a lock for).
  void LetWaitingNotifiesRun();
  // Before OnStop: the last hand-off to the notifies waiting (on the engine thread), then no
  // notify of the run begins, and those running are waited for (bounded; NotifyTurns.h).
  void EndRunNotifies();
  // No notify of the run begins from now on, nor one of a call made from now on until the
  // strategy is given back (the engine thread, the interpreter lock held when there is one).
  void CloseRunNotifies();
  // The warning line on the error lines from other threads not relayed in the run, once.
  void ReportUnrelayedErrorLines();

  // Environment and logs (engine_env.cpp).
  void SetupLogs();
  std::string HostLogDir();

  // The steps of a start-up, each the owner of what it took (start_steps.h; their order and what
  // each takes and gives back: engine_startup.cpp).
  class EngineStep;
  class ContextStep;
  class StrategyStep;
  class ResultsStep;
  class HostStep;
  class QueueStep;
  class TradeStep;
  class TimerStep;

  // The work of the start-up, in InitEngineSteps' order (in the files of their components). Those
  // that answer a text answer "" or the reason the run cannot start; the others report nothing and
  // log their failures.
  // The ids of a run that writes results (they name a directory and a file of the result tree);
  // the warnings of the texts printed. Then the run times and a fresh evaluation object.
  std::string PrepareRun();
  // Service host and client library (a fresh engine queue when the last one was stopped): the
  // host made into `host` (the host step's owner) and kept as the engine's last host.
  void StartHost(const std::string& logDir, std::shared_ptr<ServiceMag>& host);
  // The process's market rules (kept from run to run) and, for a run with a strategy, the checks
  // against them (CheckRunAgainstRules).
  std::string InitMarketRules();
  // "@IMrHandle", the module start, "sdk/HQNotify"; answers the module-start callback's refusal
  // (a rule directory too long, no trading days for the data window of a backtest).
  std::string StartModules(const std::string& logDir);
  // After the host started: why the start must be refused for its data module ("" when it may go
  // on): "qmxhost.json" not read, or the module "datacenter" not loaded, not created or not
  // started. Research mode is refused alike (every data function would answer nothing), but for
  // an installation without "qmxhost.json" (no modules at all): it goes on, warned on standard
  // error and in the log.
  std::string DataModuleRefusal();
  // The service host's configuration file of the installation.
  static std::string HostConfigPath();
  // With "write_type" "1": loads the stored evaluation rows from the connection; a backtest
  // starts on the day after lastDayMs (the last day stored in any result table; its end stays).
  // Says on standard output from which day the run resumes, or that it is complete.
  void ResumeStoredResults(sqlite3* connection, int64_t lastDayMs);
  // The checks of a run's result database before anything is touched (mode not 0;
  // RunResultDb::Check with the run's ids, install directories and window; a resume loads the
  // evaluation and moves the start). Answers "" or why not.
  std::string CheckRunResults();
  // A run's resume in another strategy mode than the stored run's (runcheck::ResumeModeRefusal;
  // research mode is not checked).
  std::string CheckResumeMode();
  // The checks that need the market rules (a run with a strategy): a "benchmark" the rules know,
  // a backtest window (the texts' own, before any resume) that holds a trading day, and the
  // stored days a resume continues: no trading day missing between the first and the last stored
  // evaluation row (runcheck::MissingEvaluationDay).
  std::string CheckRunAgainstRules();
  // A backtest with a benchmark, once the data module works: the trading days of the run the
  // benchmark has no daily bar for (one "dc/bar" request), named on standard error and in the
  // log; its figures of those days stand on its last close before them (0 without one).
  void WarnBenchmarkWithoutBars();
  // The host's start callback (kind 1 once every module passed Init): hands the data-center
  // module its configuration ("@MDFConfig"). Nothing escapes it.
  void OnModuleStart(int kind, ServiceMag* host);
  void OnModuleStartSteps(int kind, ServiceMag* host);
  // "dc_sdk.json" does not give the data module its store (it cannot be used, or its "mdf" has no
  // "path"): the module keeps the configuration it has (its answer to GetParam("@MDFConfig")), and
  // standard error says so (`warning`, the file and why); a module without one refuses the start
  // (startRefusal_: `refusal` and why the module has none), in speed mode too.
  void UnusedDcConfig(IObject* datacenter, ServiceMag* host, const std::string& refusal,
                      const std::string& warning);
  // Why the data module has no configuration of its own, naming its parameters file.
  std::string NoOwnDcConfig(ServiceMag* host);
  // Ends a start-up that cannot go on: the reason printed and logged (the step objects give back
  // what the start-up took); the strategy is never called.
  int RefuseStart(const std::string& reason);  // -1
  // OnInit (strategy_engine.cpp): false when it raised, the run failed and stopped.
  bool InitStrategy();
  // The end-of-run line of a run that reached its strategy: "策略运行完毕" after a run that
  // reached its end (its last day stored) without a failure, else "策略运行中止: " and why; the
  // callbacks' exception counts appended.
  std::string EndOfRunLine() const;
  // Why the run stops before its end (the first reason given stays until the next start-up).
  void SetStopReason(const std::string& reason);
  // The clock's start for the run mode (a live run's client told first: PrepareLiveRun), then the
  // trade bridge and its trade-event sink, made into the trade step's owners.
  void TradeMoudleInit(SmartPtr<TradeApiSimulaImpl>& bridge, SmartPtr<EventNotify>& sink);
  // A backtest's instant for the trade bridge's check of each single order (any thread): the
  // current second; why no order is taken any more (the run has ended: Stop, OnStop included);
  // the last trading day stored (its evaluation ran), the trading days the run stores and the
  // trading day of an instant for a security (OrderTimeRefusal judges each order by them).
  OrderInstant OrderInstantNow() const;
  // A resumed backtest whose benchmark (the interrupted run's "sys_benchmark") trades a night
  // session starts where the uninterrupted run went on after the last stored day: at that day's
  // evaluation, so that its night session (which belongs to the next trading day) runs. Needs the
  // market rules; before the trade step sets the clock. Says on standard output which trading day
  // a resumed run goes on with ("续跑: 已保存到 D, 从 NEXT 继续运行", NEXT the calendar's next
  // trading day); on standard error that a backtest with "write_type" "1" runs whole, from its
  // start, when nothing is stored to go on from (no result database, or no day stored in it).
  void ResumeAtNightSession();
  // The start the trade module's account is begun at ("TradeInit"): a resumed backtest's first
  // day after the last stored one (its snapshot is that day's), else the run's start.
  int64_t TradeAccountStart() const;
  void QueryTradeDay();
  // The steps that accept a start once OnInit has returned, in this order. Each answers why it
  // refuses the start ("" when it does not); the caller then fails the run and stops the engine.
  //
  // After OnInit, before the account is begun: "TradeFeeAndAmtInit" (nothing when a resumed
  // backtest is complete). Refused when the trade module answered it with an error, the module's
  // account untouched (a fresh run's "TradeInit" drops its snapshots).
  std::string SendTradeCosts();
  // "TradeInit" (nothing when a resumed backtest is complete), inside AcceptRun's transaction:
  // "" or, when the module refuses a resumed backtest (its account snapshot is not of the last
  // stored day), the refusal.
  std::string BeginTradeAccount();
  // Right after OnInit, before anything is kept or sent: every cost parameter of exParams must be
  // a figure the trade module takes as written (CostParamRefusal), and in a backtest an initial
  // cash the strategy changed one the cost request carries to the fen
  // (runcheck::ChangedInitialCashRefusal); the refusal names the key and the text.
  std::string CostParamsRefusal();
  // Right after OnInit, before the trade configuration: a resume's exParams compared with the
  // stored run record's (RunResultDb::CheckRecord). Refused on a difference.
  std::string CheckRunRecord();
  // The start is accepted (after OnInit and the costs): the result database opened and its tables
  // made when they must be, with the trade module's "TradeInit" inside the same transaction
  // (RunResultDb::Open with BeginTradeAccount), then the run record's exParams kept. Refused when
  // one fails, leaving the stored results and the module's account as they were.
  std::string AcceptRun();
  void QueryInitialCash();
  void InstallTradeDayFilter();
  // The daily timetable: every trading day's timers from the benchmark's sessions, then the stop
  // timer at the end time. A backtest asking for data-driven running runs time-driven (nothing
  // advances the data time), with a warning.
  void SetDefSchedule();
  void AddMRTimePoint();
  // The callback of one timetable slot's timer.
  cron_timer::Callback SlotCallback(const TimetableSlot& slot);
  // SlotCallback of a bar (inline: a year of minute bars is tens of thousands of them).
  cron_timer::Callback BarCallback(const TimetableSlot& slot);
  // Timer bodies of the timetable (engine thread).
  void OnMarketEvent(const char* name);
  void OnBarTimer(DCBarAns* bar);
  // exParams "is_on_bar": "1" inside OnBar, "0" outside.
  void SetOnBarFlag(char value);
  void OnTradeEnd(int market, int64_t timeMs);
  // Tells the trade module the time `ticks` and shows the strategy what it answers (engine
  // thread; engine_notices.cpp).
  void TradeTimeNotice(int64_t ticks);
  void OnDailyEvaluate(int64_t timeMs);
  void DailyEvaluateSteps(int64_t timeMs);
  // A day whose results (result tables or the trade module's account snapshot) cannot be stored:
  // the run fails naming the day and the error, no later day is stored, and the clock task (or
  // the idle callback of a live run) stops the run after the timer that found it.
  void FailStoringDay(int64_t timeMs, const std::string& error);
  // Whether the end day's evaluation is still to come: the end time is at or after that day's close
  // and its evaluation has not run (the run has a trade object, so days are stored).
  bool EndDayPending() const;
  // Marks the end reached once the end time has passed and no end day's evaluation is pending or
  // failed: the stop timer, then the evaluation of a live run's end day after it, call it. A
  // backtest's clock task marks the end itself once it stored the end day (EvaluateEndDay).
  void NoteEndReached();
  // At the end of a backtest: the last day's evaluation when the end time is at or after that
  // day's close, so that every traded day is stored before OnStop (the evaluation moment lies
  // after the end test's margin).
  void EvaluateEndDay();
  // Whether the run's log level admits info lines. The per-timer lines of the timetable are only
  // formatted then: the process logger formats every info line before its file drops it.
  bool InfoLines() const { return backtestParams_.log_level() <= 2; }
  void OnTradeBegin(int market, int64_t timeMs);
  // A trade event from the trade-matching module (any thread): re-posted to the engine thread,
  // where the strategy gets it, followed by a trade-time notice. Never dropped while the engine
  // runs (engine_notices.cpp).
  void OnTradeEvent(IRPCMessage* event);
  void DeliverTradeEvent(IRPCMessage* event);
  // Registers "sdk/HQNotify" with the run's service host, delivered to OnHQNotify
  // (engine_quotes.cpp).
  void RegisterQuotePushes();
  void RunHostTimers();
  IRPC* HostRpcFace() const;
  int LastTradeDayBefore(int64_t ticks) const;
  // Ends a backtest: "TradeEndSignal" when asked for, then Stop.
  void EndBacktest();
  // Whether a day could not be stored or a read of market data failed (engine thread): the run
  // stops.
  bool StoreFailed() const { return storeFailed_ || dataFailed_.load(); }
  // SetParam("@DataFailure", text): the data module could not read its store (any thread). A
  // running strategy's run fails with the text: the day is not stored, the run stops after the
  // current timer.
  void OnDataFailure(const std::string& text);

  std::atomic<int32_t> refCount_{1};
  IStrategy* strategy_ = nullptr;
  std::shared_ptr<IStrategyEstimate> estimate_;       // handed out by the context; never assigned
  std::shared_ptr<StrategyEstimateImpl> evaluation_;  // the backtest evaluation object
  ITradeApi* tradeApi_ = nullptr;  // the trade bridge while the trade step holds it
  TradeNotices notices_;  // the trade-time notices' request, made once per run
  // The bridge holds a trade object: without one no notice, trade begin or trade end is sent (no
  // one would hear it) and no day is stored.
  bool tradeObject_ = false;
  std::atomic<int64_t> timerBaseMs_{0};  // the timer manager's base time once the run starts
  CQRTContextImpl* context_ = nullptr;  // the context step's, from InitEngine to Stop
  BacktestParams backtestParams_;
  StrategyInfo strategyInfo_;
  ExParams exParams_;
  std::string* isOnBar_ = nullptr;  // exParams "is_on_bar" (the entry is never erased)
  TimerManager timers_;
  std::shared_ptr<TaskQueue> queue_;
  std::atomic<int64_t> clock_{0};
  std::atomic<int64_t> previousClock_{0};
  // The data-time gate of the clock task (never in a backtest).
  std::mutex dataTimeMu_;
  int64_t dataTime_ = 0;
  std::atomic<bool> stopped_{false};  // Stop ran once: no run with a strategy follows
  // A start-up was accepted (research mode, or a run that reached OnInit): Stop gives back what it
  // took (heldSteps_), once per start-up.
  std::atomic<bool> runHeld_{false};
  StartSteps heldSteps_;
  // From the first step of a start-up taken (the context's) until the last one given back (the
  // same): a child forked meanwhile holds a copy of the run (forked_child.h).
  std::atomic<bool> startInHand_{false};
  // A run with a strategy is held: its engine thread runs Stop, which a callback or another thread
  // marks (stopRequested_). Strategy callbacks running on the engine thread (callbackDepth_,
  // engine thread only).
  std::atomic<bool> engineThreadStops_{false};
  std::atomic<bool> stopRequested_{false};
  int callbackDepth_ = 0;
  // No strategy callback begins: set by the stop's mark and by Stop, cleared when a start is held.
  // Changed under callbackGateMu_, which also guards the count of callbacks running on other
  // threads (callbacksElsewhere_), so that none is admitted once OnStop waits for them, and the
  // Stops waiting for the callbacks begun before them (stopsWaiting_, stopWaitEnd_).
  std::atomic<bool> callbacksClosed_{false};
  std::mutex callbackGateMu_;
  std::condition_variable callbackGateCv_;
  int callbacksElsewhere_ = 0;
  static thread_local int callbacksHere_;  // of callbacksElsewhere_, those on the calling thread
  // The engine thread's outermost callback was let begin and has not returned (the gate: set, then
  // callbacksClosed_ read; a Stop sets that, then reads this). Cleared, then the Stops waiting are
  // woken when there are any (stopsWaiting_, counted under callbackGateMu_ before they look at
  // this): all sequentially consistent, so either the clearing sees a waiter or the waiter sees the
  // callback returned.
  std::atomic<bool> outermostRunning_{false};
  std::atomic<int> stopsWaiting_{0};
  // When the Stops from other threads stop waiting: kStopWaitMs after the run's first one (set by
  // it under callbackGateMu_; cleared when a start is held).
  std::chrono::steady_clock::time_point stopWaitEnd_{};
  bool stopWaitSet_ = false;
  // OnStop's own exception is being relayed to OnError (engine thread): the one callback after
  // the callbacks closed.
  bool relayingOnStopFailure_ = false;
  // The strategy step of a start holds a strategy (a run's start-up, the run, its Stop).
  std::atomic<bool> strategyInHand_{false};
  // The run reached its end: the end time passed and the end day, when it is stored at all, is
  // stored (engine thread).
  bool reachedEnd_ = false;
  bool endTimePassed_ = false;  // the stop timer fired (engine thread)
  std::string stopReason_;    // why the run stopped early, when the engine knows it
  mutable std::mutex stopReasonMu_;
  LogSpd userLog_;
  std::string strategyJson_;
  std::string backtestJson_;
  // "install_path" and "run_path" made absolute at the start (AbsoluteDir): what the run uses for
  // PATH, the installation's directories and the trade module's text; GetParams answers the texts.
  std::string installDir_, runDir_;
  std::string env_ = "local";
  std::string runMethod_ = "python";
  bool speedMode_ = false;
  std::string frequency_;
  int64_t startTime_ = 0;
  int64_t endTime_ = 0;
  int64_t startTimeMs_ = 0;
  std::chrono::steady_clock::time_point onInitTime_{};
  std::shared_ptr<CLogNotifySink> errorSink_;
  std::string runId_;
  // The last service host: running while its step holds it, then shut down and kept for late
  // callers (whom it refuses) until the next start.
  std::shared_ptr<ServiceMag> host_;
  bool dataDriven_ = false;
  bool storeFailed_ = false;  // a day could not be stored: nothing after it is (engine thread)
  // A read of market data failed (OnDataFailure): as storeFailed_.
  std::atomic<bool> dataFailed_{false};
  std::string tradeEndFailure_;   // the trade module's error answer to the day's trade end
  // The moment of the last evaluation that ran (written on the engine thread; the order check
  // reads it on the thread that places an order).
  std::atomic<int64_t> lastEvaluationMs_{0};
  // The evaluation moment of the end time's day (0: none laid out).
  int64_t endDayEvaluationMs_ = 0;
  int64_t endDayCloseMs_ = 0;  // the last trade end of that day (0: none)
  // The first and last trading day (YYYYMMDD) the laid-out evaluations store (0: none laid out
  // yet); the order check reads them on the thread that places an order.
  std::atomic<int32_t> firstStoredDay_{0};
  std::atomic<int32_t> lastStoredDay_{0};
  // The trading day of an instant for a security (a night session's: the next trading day), from
  // the run's market rules: what the order check judges an order's day by, as the trade module
  // does.
  mutable tradeday::Calendar tradingDays_;
  // The security whose sessions lay out the timetable (TimetableBenchmark), set when the timetable
  // is laid out: a data failure (any thread) names its trading day.
  std::mutex dayBenchmarkMu_;
  std::string dayBenchmark_;
  // One per session and day, shared by its bar timers.
  std::vector<std::shared_ptr<DCBarAns>> barRecords_;
  TradeCalendar calendar_;
  std::string startRefusal_;  // set by the module-start callback
  // Unknown values of the texts, logged once the logs exist.
  std::vector<std::string> startWarnings_;
  RunResultDb results_;  // the run's result database, its lock, resume and run record
  // Status, first failure and callback exceptions of the current (or last) run.
  RunOutcome outcome_;
  // A run with a strategy reached OnInit (one per process).
  std::atomic<bool> strategyRunStarted_{false};
  std::atomic<bool> stopAtExit_{false};  // Stop comes from the exit hook
  NotifyTurns notifyTurns_;     // see kNotifyTurnsParam
  std::string notifyTurnsText_;  // their address, as GetParam answers it
  uint64_t runNumber_ = 0;       // the runs with a strategy begun (openRun of notifyTurns_)
  // The relay of error lines from other threads (PostErrorText): the engine second counted, the
  // lines relayed in it, the lines not relayed in the run, the relays handed over that have not
  // reached OnError, and whether the run's count was said (ReportUnrelayedErrorLines).
  std::mutex relayMu_;
  int relaySecond_ = 0;
  int relayedInSecond_ = 0;
  uint64_t unrelayedErrorLines_ = 0;
  uint64_t relaysPending_ = 0;
  bool relayReported_ = false;
  std::atomic<bool> strategyInitialised_{false};
  // The thread that runs the engine queue (recorded when the queue starts). Read without a lock,
  // since the error relay asks for it from inside any logging call.
  std::atomic<std::thread::id> engineThread_{};
};

// The process-wide engine: created by the first call, never destroyed (the exit hook stops it).
// Null only when it cannot be created. Used by the exports.
CStrategyEngine* CreateOrGetEngine();
CStrategyEngine* ExistingEngine();

// Installs the process's crash-report handler (fatal signals write a report under "BugReport" of
// the installation's temporary directory, then the process dies of its signal). Each run calls it
// again: the directory follows the run, and a handler installed by someone else since is chained.
// In a process with a Java VM the handler takes SIGABRT only and leaves the VM its fault signals.
// (engine_env.cpp)
void InstallCrashReportHandler();
