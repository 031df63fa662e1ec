// The order of a run's start-up (InitEngine) and the steps that own what it takes.
//
// Each step is a StartStep (start_steps.h) that owns what it took and gives it back (GiveBack).
// InitEngineSteps keeps the steps of one start-up in one list, in this order:
//
//   step       takes                                          gives back
//   context    the context (the error sink shares it)         the engine's context
//   strategy   the strategy pointer                           no callback of the strategy after it
//   results    the result database's checks and lock (the     the lock, the database forgotten
//              database opened once the start is accepted)
//   host       the service host (threads, modules) and one    the client's count, the host shut
//              count of its client                            down (its threads joined)
//   queue      the engine queue on this thread, its idle      the queue stopped, no engine thread
//              callback (with a strategy)
//   trade      with a strategy: the clock's start, the trade  the sink unhooked, the host shut down,
//              bridge and its trade-event sink                bridge (its module unloaded) and sink
//                                                             released
//   timers     the timer manager from the clock's start (the  every timer dropped, then the bar
//              timetable, the strategy's schedules)           records they point at
//
// A refusal returns and an exception unwinds: the list goes, the latest step first, so a refused
// or failed start leaves no context, no host threads, no lock and no strategy pointer behind. An
// accepted start (research mode, or a run that reaches OnInit) hands the whole list to the run
// (HoldRun), and Stop releases it the same way. The work the steps call is in the files of their
// components (sdk/src/README.md, "Files of the spine"). Each step's end is a test point
// (test_points.h).
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "InstallDirs.h"
#include "log/LogSpd.h"
#include "strategy_engine/host_bridge.h"
#include "strategy_engine/log_notify_sink.h"
#include "strategy_engine/python_runtime.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/test_points.h"
#include "trade_api/trade_api_simula.h"
#include "utils/env_setup.h"

// What every step of the engine's start-up shares: the engine whose members it sets.
class CStrategyEngine::EngineStep : public StartStep {
 public:
  explicit EngineStep(CStrategyEngine& engine) : engine_(engine) {}

 protected:
  CStrategyEngine& engine_;
};

// The context: its presence marks the engine as initialising. The error sink keeps a count of its
// own (a context handed to the strategy stays valid after the run); the next start replaces it.
class CStrategyEngine::ContextStep final : public EngineStep {
 public:
  using EngineStep::EngineStep;
  void Take() {
    engine_.startInHand_.store(true);  // before anything is taken: no fork handler misses it
    context_ = std::make_shared<CQRTContextImpl>(&engine_);
    engine_.context_ = context_.get();
    engine_.errorSink_->SetContext(context_);
    TestPoint("context", nullptr);
  }
  void GiveBack() override {
    engine_.context_ = nullptr;
    engine_.startInHand_.store(false);  // the first step taken is the last given back
  }

 private:
  std::shared_ptr<CQRTContextImpl> context_;
};

// The strategy: once the step goes no callback reaches it, and the host may delete it.
class CStrategyEngine::StrategyStep final : public EngineStep {
 public:
  using EngineStep::EngineStep;
  void Take(IStrategy* strategy) {
    engine_.strategy_ = strategy;
    engine_.strategyInHand_.store(strategy != nullptr);
    TestPoint("strategy", nullptr);
  }
  void GiveBack() override {
    engine_.strategyInitialised_.store(false);
    engine_.notifyTurns_.openRun.store(0);
    engine_.notifyTurns_.closedRun.store(0);
    engine_.strategy_ = nullptr;
    engine_.strategyInHand_.store(false);
  }
};

// The run's hold of its result database (RunResultDb): the lock of its ids from the checks on,
// the database once opened (RunResultDb::Open, once the start is accepted: research mode's at the
// end of these steps, a strategy's after OnInit and the trade module's costs, AcceptRun).
class CStrategyEngine::ResultsStep final : public EngineStep {
 public:
  using EngineStep::EngineStep;
  // "" or why the run is refused.
  std::string Take() {
    std::string refusal = engine_.CheckResumeMode();
    if (refusal.empty() && engine_.backtestParams_.strategy_mode() != 0) refusal = engine_.CheckRunResults();
    TestPoint("results", nullptr);
    return refusal;
  }
  void GiveBack() override {
    engine_.results_.Inserts().Clear();  // before anyone closes the result database
    engine_.results_.Refuse();           // the lock released, the database forgotten
  }
};

// The service host with its modules and threads, and one count of the client library it bound.
// The host object stays the engine's (shut down) for late callers until the next start.
class CStrategyEngine::HostStep final : public EngineStep {
 public:
  using EngineStep::EngineStep;
  void Take(const std::string& logDir) {
    engine_.StartHost(logDir, host_);
    client_ = SmartPtr<IRPC>(HostClient(*host_));  // one count of its own
    TestPoint("host", nullptr);
  }
  void GiveBack() override {
    client_.Reset();
    if (!host_) return;
    PythonUnlocked unlocked;  // the threads joined may be waiting for the interpreter lock
    HostShutdown(*host_);     // joins the host's threads
    QLOG_INFO_("服务主机已关闭");
  }

 private:
  std::shared_ptr<ServiceMag> host_;
  SmartPtr<IRPC> client_;
};

// The engine queue, started on this thread (the engine thread), with its idle callback when the
// run has a strategy.
class CStrategyEngine::QueueStep final : public EngineStep {
 public:
  using EngineStep::EngineStep;
  void Take(bool withStrategy) {
    queue_ = engine_.queue_;
    queue_->Start(0, engine_.runMethod_);
    queue_->SetOwnerThread(std::this_thread::get_id());
    engine_.engineThread_.store(std::this_thread::get_id());
    QLOG_INFO_("CStrategyEngine::Run 启动任务队列");
    if (withStrategy) queue_->SetIdleCallback([engine = &engine_] { engine->OnQueueIdle(); });
    TestPoint("queue", nullptr);
  }
  void GiveBack() override {
    if (queue_) queue_->Stop();  // the loop returns; the next start makes a new queue
    engine_.engineThread_.store(std::thread::id());
  }

 private:
  std::shared_ptr<TaskQueue> queue_;
};

// With a strategy: the clock's start for the run mode, the trade bridge and its trade-event sink,
// each made into its owner here before anything that may throw.
class CStrategyEngine::TradeStep final : public EngineStep {
 public:
  using EngineStep::EngineStep;
  void Take() {
    QLOG_INFO_("CStrategyEngine::Run 设置定时器回调");
    engine_.TradeMoudleInit(bridge_, sink_);
    engine_.tradeApi_ = bridge_.get();
    engine_.tradeObject_ = bridge_->HasTradeObject();
    TestPoint("trade", nullptr);
  }
  // The sink unhooked, then the host shut down (its threads joined), then the bridge released
  // (its module unloaded, unless a call in progress still counts it), then the sink. The host
  // goes first so that a call of the bridge from a host thread (a notify of the strategy) ends
  // before the engine lets the bridge go; the host step's own giving back finds it shut down.
  void GiveBack() override {
    engine_.tradeObject_ = false;
    engine_.tradeApi_ = nullptr;
    if (bridge_) bridge_->SetTradeNotify(nullptr);
    {
      PythonUnlocked unlocked;  // the threads joined here may be waiting for the lock
      if (engine_.host_) HostShutdown(*engine_.host_);
      bridge_.Reset();
    }
    sink_.Reset();
  }

 private:
  SmartPtr<EventNotify> sink_;
  SmartPtr<TradeApiSimulaImpl> bridge_;
};

// The timer manager from the clock's start on: every timer of the run (the timetable, the
// strategy's schedules, the work other threads hand over) and the bar records the timetable's
// timers point at.
class CStrategyEngine::TimerStep final : public EngineStep {
 public:
  using EngineStep::EngineStep;
  void Take() {
    const int64_t now = engine_.clock_.load();
    engine_.timers_.Reopen();  // shut down by the last run's Stop or failed start
    engine_.previousClock_.store(now);
    engine_.timers_.SetBaseTime(now);
    engine_.timerBaseMs_.store(now / cron_timer::kTicksPerMilli);
    TestPoint("timers", nullptr);
  }
  void GiveBack() override {
    engine_.timers_.Shutdown();
    engine_.barRecords_.clear();
  }
};

int CStrategyEngine::InitEngineSteps(IStrategy* strategy, const BacktestParams& params) {
  if (context_) {
    QLOG_INFO_("StrategyEngine 当前已经或者正在初始化! ");
    return 0;
  }
  StartSteps steps;
  steps.Add<ContextStep>(*this).Take();
  reachedEnd_ = false;
  endTimePassed_ = false;
  {
    std::lock_guard<std::mutex> lock(stopReasonMu_);
    stopReason_.clear();
  }

  if (&params != &backtestParams_) backtestParams_.CopyFrom(params);
  // The run's directories as absolute paths, once: a later change of the working directory moves
  // none of PATH, the logs, the results or the trade module's files.
  installDir_ = AbsoluteDir(backtestParams_.install_path());
  runDir_ = AbsoluteDir(backtestParams_.run_path());
  SetEnvironmentV(installDir_, runDir_);
  InstallDirs& dirs = GetInstallDirs();
  dirs.SetBase(installDir_, runDir_);
  SetupLogs();

  QLOG_INFO_("CStrategyEngine::Run {}!", "run");
  QLOG_INFO_("Public Data Dir:{} ", dirs[InstallDirs::kPublic]);
  QLOG_INFO_("Private Data Dir:{} ", dirs[InstallDirs::kPrivate]);
  QLOG_INFO_("Temporary Data Dir:{}", dirs[InstallDirs::kTemporary]);
  QLOG_INFO_("Python Dir: {}", dirs[InstallDirs::kPython]);
  QLOG_INFO_("Install Doc Redirect: {}", dirs[InstallDirs::kInstallDoc]);

  steps.Add<StrategyStep>(*this).Take(strategy);
  QLOG_INFO_("CStrategyEngine::Run 创建上下文对象:{:p}", static_cast<const void*>(context_));

  std::string refusal = PrepareRun();
  if (!refusal.empty()) return RefuseStart(refusal);
  refusal = steps.Add<ResultsStep>(*this).Take();
  if (!refusal.empty()) return RefuseStart(refusal);
  const std::string logDir = HostLogDir();
  steps.Add<HostStep>(*this).Take(logDir);
  // The market rules are the process's and stay for the next run; only the checks refuse here.
  refusal = InitMarketRules();
  if (refusal.empty()) refusal = StartModules(logDir);
  // Then the data module: without it every order of a strategy lapses.
  if (refusal.empty()) refusal = DataModuleRefusal();
  if (refusal.empty()) ResumeAtNightSession();  // before the clock is set
  if (refusal.empty() && strategy) WarnBenchmarkWithoutBars();
  // Research mode's start is accepted here; a strategy's only once OnInit and the trade module's
  // set-up refused nothing (AcceptRun): nothing of the results is touched before.
  if (refusal.empty() && !strategy) refusal = results_.Open();
  if (!refusal.empty()) return RefuseStart(refusal);

  steps.Add<QueueStep>(*this).Take(strategy != nullptr);
  if (strategy) steps.Add<TradeStep>(*this).Take();
  steps.Add<TimerStep>(*this).Take();
  if (!strategy) {
    QLOG_INFO_("CStrategyEngine::Run 当前为研究模式启动");
    HoldRun(std::move(steps));
    return 0;
  }
  QueryTradeDay();

  // From OnInit on the run is the strategy's: whatever ends it goes through Stop (OnStop once).
  HoldRun(std::move(steps));
  onInitTime_ = std::chrono::steady_clock::now();
  if (!InitStrategy()) return -1;  // OnInit raised: stopped
  if (stopped_.load()) return 0;   // the strategy stopped the engine from OnInit
  // The exParams a strategy sets in OnInit: a key near a known one is most likely misspelt.
  for (const std::string& warning : runcheck::ExParamsWarnings(exParams_)) {
    std::cerr << "警告: " << warning << std::endl;
    QLOG_WARN_("{}", warning);
  }
  // A cost text the trade module would not take, a resume whose OnInit differs, costs the trade
  // module refused; then the start is accepted: the result database and the module's account.
  refusal = CostParamsRefusal();
  if (refusal.empty()) refusal = CheckRunRecord();
  if (refusal.empty()) refusal = SendTradeCosts();
  if (refusal.empty()) refusal = AcceptRun();
  if (!refusal.empty()) {  // refused: stopped
    FailRun(-1, refusal);
    Stop();
    return 0;
  }
  if (IsBacktest()) {
    if (evaluation_) evaluation_->initialAsset = backtestParams_.initial_cash();
  } else {
    QueryInitialCash();
  }
  QLOG_INFO_("CStrategyEngine::Run 设置例外日期检查回调");
  InstallTradeDayFilter();
  SetDefSchedule();  // into the timer step's manager
  return 0;
}

void CStrategyEngine::HoldRun(StartSteps&& steps) {
  heldSteps_ = std::move(steps);
  stopRequested_.store(false);
  {
    std::lock_guard<std::mutex> lock(callbackGateMu_);
    callbacksClosed_.store(false);  // the strategy's callbacks, from OnInit on
    stopWaitSet_ = false;
  }
  // With a strategy this thread is the engine thread: a Stop from elsewhere is asked of it.
  engineThreadStops_.store(strategy_ != nullptr);
  runHeld_.store(true);
}

int CStrategyEngine::RefuseStart(const std::string& reason) {
  FailRun(-1, "CStrategyEngine::Run 启动失败: " + reason);
  return -1;
}
