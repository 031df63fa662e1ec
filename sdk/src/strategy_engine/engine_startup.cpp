// The order of a run's start-up (InitEngine) and what each step gives back.
//
// Each step is a StartStep object that holds what the step took until the start is accepted: a
// refusal returns early and an exception unwinds, and every step taken so far gives back its part,
// the later steps first, so a refused or failed start leaves no context, no host threads, no lock
// and no strategy pointer behind. Once accepted (research mode, or a run that reaches OnInit) the
// steps are kept, and Stop gives back the same parts through the same members. The work of each
// step is in the file of its component (sdk/src/README.md, "Files of the spine").
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "InstallDirs.h"
#include "log/LogSpd.h"
#include "strategy_engine/log_notify_sink.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/test_points.h"
#include "utils/env_setup.h"

class CStrategyEngine::StartStep {
 public:
  using GiveBack = void (CStrategyEngine::*)();
  StartStep(CStrategyEngine& engine, GiveBack giveBack) noexcept : engine_(engine), giveBack_(giveBack) {}
  ~StartStep() {
    if (kept_) return;
    try {
      (engine_.*giveBack_)();
    } catch (...) {
      // Giving back is the last thing a refused start does; nothing may leave it.
    }
  }
  StartStep(const StartStep&) = delete;
  StartStep& operator=(const StartStep&) = delete;
  void Keep() noexcept { kept_ = true; }

 private:
  CStrategyEngine& engine_;
  GiveBack giveBack_;
  bool kept_ = false;
};

int CStrategyEngine::InitEngineSteps(IStrategy* strategy, const BacktestParams& params) {
  if (context_) {
    QLOG_INFO_("StrategyEngine 当前已经或者正在初始化! ");
    return 0;
  }
  // The context: its presence marks the engine as initialising.
  StartStep context(*this, &CStrategyEngine::DropContext);
  context_ = std::make_shared<CQRTContextImpl>(this);
  errorSink_->SetContext(context_);
  reachedEnd_ = false;
  {
    std::lock_guard<std::mutex> lock(stopReasonMu_);
    stopReason_.clear();
  }

  if (&params != &backtestParams_) backtestParams_.CopyFrom(params);
  SetEnvironmentV(backtestParams_.install_path(), backtestParams_.run_path());
  InstallDirs& dirs = GetInstallDirs();
  dirs.SetBase(backtestParams_.install_path(), backtestParams_.run_path());
  SetupLogs();

  QLOG_INFO_("CStrategyEngine::Run {}!", "run");
  QLOG_INFO_("Public Data Dir:{} ", dirs[InstallDirs::kPublic]);
  QLOG_INFO_("Private Data Dir:{} ", dirs[InstallDirs::kPrivate]);
  QLOG_INFO_("Temporary Data Dir:{}", dirs[InstallDirs::kTemporary]);
  QLOG_INFO_("Python Dir: {}", dirs[InstallDirs::kPython]);
  QLOG_INFO_("Install Doc Redirect: {}", dirs[InstallDirs::kInstallDoc]);

  StartStep strategyStep(*this, &CStrategyEngine::DropStrategy);
  strategy_ = strategy;
  QLOG_INFO_("CStrategyEngine::Run 创建上下文对象:{:p}", static_cast<const void*>(context_.get()));

  std::string refusal = PrepareRun();
  if (!refusal.empty()) return RefuseStart(refusal);
  // The result database and its lock (the checks; the database opens last).
  StartStep results(*this, &CStrategyEngine::DropResults);
  refusal = CheckResumeMode();
  if (refusal.empty() && backtestParams_.strategy_mode() != 0) refusal = CheckRunResults();
  if (!refusal.empty()) return RefuseStart(refusal);
  // The service host with its modules and threads, the client library.
  StartStep host(*this, &CStrategyEngine::ShutdownHost);
  const std::string logDir = HostLogDir();
  StartHost(logDir);
  TestPoint("host", nullptr);
  // The market rules are the process's and stay for the next run; only the checks refuse here.
  refusal = InitMarketRules();
  if (refusal.empty()) refusal = StartModules(logDir);
  // Then the data module: without it every order of a strategy lapses.
  if (refusal.empty()) refusal = DataModuleRefusal();
  // The last step of an accepted start: nothing of the results is touched before it.
  if (refusal.empty()) refusal = results_.Open();
  if (!refusal.empty()) return RefuseStart(refusal);

  queue_->Start(0, runMethod_);
  queue_->SetOwnerThread(std::this_thread::get_id());
  engineThread_.store(std::this_thread::get_id());
  QLOG_INFO_("CStrategyEngine::Run 启动任务队列");
  previousClock_.store(clock_.load());
  timers_.SetBaseTime(clock_.load());

  if (!strategy) {
    QLOG_INFO_("CStrategyEngine::Run 当前为研究模式启动");
    runHeld_.store(true);
    for (StartStep* step : {&context, &strategyStep, &results, &host}) step->Keep();
    return 0;
  }

  // The trade bridge and its trade-event sink.
  StartStep trade(*this, &CStrategyEngine::DropTradeBridge);
  queue_->SetIdleCallback([this] { OnQueueIdle(); });
  startTimeMs_ = startTime_ * 1000;
  QLOG_INFO_("CStrategyEngine::Run 设置定时器回调");
  TradeMoudleInit();
  previousClock_.store(clock_.load());
  timers_.SetBaseTime(clock_.load());
  timerBaseMs_.store(clock_.load() / cron_timer::kTicksPerMilli);
  QueryTradeDay();

  // From OnInit on the run is the strategy's: whatever ends it goes through Stop (OnStop once).
  runHeld_.store(true);
  for (StartStep* step : {&context, &strategyStep, &results, &host, &trade}) step->Keep();
  onInitTime_ = std::chrono::steady_clock::now();
  if (!InitStrategy()) return -1;  // OnInit raised: stopped
  if (stopped_.load()) return 0;   // the strategy stopped the engine from OnInit
  // The exParams a strategy sets in OnInit: a key near a known one is most likely misspelt.
  for (const std::string& warning : runcheck::ExParamsWarnings(exParams_)) {
    std::cerr << "警告: " << warning << std::endl;
    QLOG_WARN_("{}", warning);
  }
  if (!KeepRunRecord()) return 0;  // a resume whose OnInit differs: refused, stopped

  SendTradeConfiguration();
  if (stopped_.load()) return 0;  // the trade module refused the run's account
  if (IsBacktest()) {
    if (evaluation_) evaluation_->initialAsset = backtestParams_.initial_cash();
  } else {
    QueryInitialCash();
  }
  QLOG_INFO_("CStrategyEngine::Run 设置例外日期检查回调");
  InstallTradeDayFilter();
  // The timetable's timers go with the timer manager at Stop (DropTimetable).
  SetDefSchedule();
  return 0;
}

int CStrategyEngine::RefuseStart(const std::string& reason) {
  FailRun(-1, "CStrategyEngine::Run 启动失败: " + reason);
  return -1;
}

// A refused start's context was never handed to the strategy: the error sink lets it go too.
void CStrategyEngine::DropContext() {
  errorSink_->SetContext(nullptr);
  context_.reset();
}

void CStrategyEngine::DropStrategy() {
  // No callback of this strategy after Run returned: the host may delete it.
  strategyInitialised_.store(false);
  strategy_ = nullptr;
}

void CStrategyEngine::DropResults() {
  results_.Inserts().Clear();  // before anyone closes the result database
  results_.Refuse();           // the lock released, the database forgotten
}

void CStrategyEngine::DropTradeBridge() {
  trade_.Drop();
  tradeObject_ = false;
}

void CStrategyEngine::DropTimetable() {
  timers_.Shutdown();
  barRecords_.clear();
}
