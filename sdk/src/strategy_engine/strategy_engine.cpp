#include "strategy_engine/strategy_engine.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "InstallDirs.h"
#include "helper/ForcedUnwind.h"
#include "helper/helper.h"
#include "proto_json.h"
#include "rpc/RPCMessage.h"
#include "strategy_engine/forked_child.h"
#include "strategy_engine/log_notify_sink.h"
#include "strategy_engine/python_runtime.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/strategy_calls.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/test_points.h"
#include "utils/env_setup.h"

namespace {

using cron_timer::kTicksPerSecond;
constexpr int64_t kTicksPerMilli = cron_timer::kTicksPerMilli;

// The process-wide engine. The owner is never destroyed: the exit hook stops the engine instead,
// so nothing runs the destructor while exit processing has already taken threads away.
std::mutex g_createMu;
std::shared_ptr<CStrategyEngine>* g_owner = nullptr;
std::atomic<CStrategyEngine*> g_public{nullptr};  // what GetStrategyEngine answers
std::atomic<CStrategyEngine*> g_stopAtExit{nullptr};

void EngineExitHook(int status, void*) {
  forkedchild::EndCopy(status);  // a forked child ends here, with its status
  CStrategyEngine* engine = g_stopAtExit.exchange(nullptr);
  if (!engine) return;
  try {
    engine->StopAtExit();
  } catch (...) {
    qmx::RethrowForcedUnwind();
    // Nothing may leave an exit handler.
  }
}

int64_t WallClockTicks() { return SystemTimerClock().NowTicks(); }

// What a binding throws for a callback its strategy does not define (the Python module's
// trampolines): not a fault of the strategy, so it is reported once per callback and run.
constexpr char kPureVirtualText[] = "Tried to call pure virtual function";

bool UndefinedCallback(const std::string& failure) {
  return failure.compare(0, sizeof kPureVirtualText - 1, kPureVirtualText) == 0;
}

// A second run with a strategy in one process: refused before anything is touched.
constexpr char kOneRunText[] =
    "引擎每个进程只服务一次运行: 本进程已运行过一次策略, 不再运行 (the engine serves one run per process; "
    "run several backtests as one process each)";
// A run with a strategy while research mode runs, or after the engine was stopped: refused alike,
// leaving the engine as it was.
constexpr char kResearchRunText[] =
    "本进程正在研究模式中, 不运行策略 (research mode is running in this process; run the strategy in a "
    "process of its own)";
constexpr char kStoppedRunText[] =
    "本进程的引擎已停止, 不再运行策略 (the engine of this process was stopped; run the strategy in a "
    "process of its own)";

void PrintLine(const std::string& text) { std::cout << text << std::endl; }

}  // namespace

CStrategyEngine* CreateOrGetEngine() {
  std::lock_guard<std::mutex> lock(g_createMu);
  if (!g_owner) {
    auto engine = std::make_shared<CStrategyEngine>();
    g_owner = new std::shared_ptr<CStrategyEngine>(std::move(engine));
    g_public.store(g_owner->get());
  }
  return g_owner->get();
}

CStrategyEngine* ExistingEngine() { return g_public.load(); }

CStrategyEngine::CStrategyEngine() {
  clock_.store(WallClockTicks());
  previousClock_.store(clock_.load());
  isOnBar_ = &(exParams_["is_on_bar"] = "0");
  // The logger and spdlog's registry exist before the exit hook is registered, so they are
  // still there when it runs.
  (void)LogSpd::GetInstance().Logger();
  g_stopAtExit.store(this);
  forkedchild::Watch(&startInHand_);
  static std::once_flag hookOnce;
  std::call_once(hookOnce, [] { ::on_exit(EngineExitHook, nullptr); });
  queue_ = std::make_shared<TaskQueue>(false, TaskQueue::IdleCallback{}, 0);
  errorSink_ = std::make_shared<CLogNotifySink>(this);
  notifyTurnsText_ = std::to_string(reinterpret_cast<uintptr_t>(&notifyTurns_));
}

CStrategyEngine::~CStrategyEngine() {
  CStrategyEngine* self = this;
  g_stopAtExit.compare_exchange_strong(self, nullptr);
  try {
    Stop();
  } catch (...) {
  }
  // The error sink may still sit on the process logger: it must not reach a dead engine.
  if (errorSink_) errorSink_->SetContext(nullptr);
}

void CStrategyEngine::Release() { refCount_.fetch_sub(1); }  // owned by the process-wide owner
void CStrategyEngine::AddRef() { refCount_.fetch_add(1); }
int CStrategyEngine::SetParam(const char* name, const char* value) {
  if (name && std::strcmp(name, "@DataFailure") == 0) OnDataFailure(value ? value : "");
  // A host that stops the run (a Ctrl-C in Python) says why first: the end-of-run line names it.
  if (name && std::strcmp(name, "@StopReason") == 0) SetStopReason(value ? value : "");
  if (name && std::strcmp(name, kNotifyFailedParam) == 0)
    StrategyCallbackFailed("Notify", value && *value ? value : "unknown exception");
  if (name && std::strcmp(name, kNotifyWarningParam) == 0 && value) QLOG_WARN_("{}", value);
  return 0;
}

void CStrategyEngine::OnDataFailure(const std::string& text) {
  // Only a running strategy's run ends here; in research mode the data function raises.
  if (!strategyRunStarted_.load() || stopped_.load() || dataFailed_.exchange(true)) {
    QLOG_ERROR_("行情数据读取失败: {}", text);
    return;
  }
  // The trading day the failure loses: in a night session the next one, as the run stores it.
  std::string code;
  if (calendar_.NightSession()) {
    std::lock_guard<std::mutex> lock(dayBenchmarkMu_);
    code = dayBenchmark_;
  }
  const int32_t ymd = tradingDays_.DayOf(code, Now());
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", ymd / 10000, ymd / 100 % 100, ymd % 100);
  FailRun(-1, std::string("行情数据读取失败, 当日结果不保存, 运行停止: 日期 ") + day + ", 错误: " + text);
}

const char* CStrategyEngine::GetParam(const char* name) {
  if (name && std::strcmp(name, kNotifyTurnsParam) == 0) return notifyTurnsText_.c_str();
  if (name && std::strcmp(name, "research_mode") == 0)
    return startInHand_.load() && !strategyInHand_.load() ? "1" : "0";
  const char* text = name ? outcome_.Param(name) : nullptr;
  return text ? text : "";
}

std::string CStrategyEngine::CallbackExceptions() const { return outcome_.CallbackExceptions(); }

void CStrategyEngine::FailRun(int code, const std::string& reason) {
  // The first failure is printed as well; later ones are only logged.
  if (outcome_.Fail(code, reason)) std::cerr << reason << std::endl;
  QLOG_ERROR_("{}", reason);
}

int CStrategyEngine::RunStatus() const { return outcome_.Status(); }

std::string CStrategyEngine::RunError() const { return outcome_.Error(); }

IRPC* CStrategyEngine::HostRpc() const { return HostRpcFace(); }

IMrHandle* CStrategyEngine::MarketRuleHandle() const { return MarketRuleHolder().handle; }

IStrategyContext* CStrategyEngine::GetContext() { return context_; }

bool CStrategyEngine::IsEngineThread() const {
  return engineThread_.load() == std::this_thread::get_id();
}

void CStrategyEngine::StrategyCallbackFailed(const char* what, const std::string& failure) {
  if (failure.empty()) return;
  if (UndefinedCallback(failure)) {
    if (outcome_.FirstUndefined(what))
      QLOG_WARN_("策略回调 {} 未定义 (本次运行只提示一次): {}", what, failure);
    return;
  }
  outcome_.CountException(what);
  QLOG_ERROR_("策略回调 {} 抛出异常: {}", what, failure);
}

void CStrategyEngine::CalledStrategyFailed(const char* what, const std::string& failure) {
  StrategyCallbackFailed(what, failure);
  // The depth is back to the call's own: 0 after an outermost one.
  if (UndefinedCallback(failure) && IsEngineThread() && callbackDepth_ == 0)
    outcome_.MarkSkipped(what);
}

int CStrategyEngine::Run(IStrategy* strategy, const char* strategyInfoJson,
                         const char* backtestParamsJson) {
  // A start in hand keeps its texts and its outcome: nothing is read before this.
  if (startInHand_.load()) return AnswerStartInHand(strategy);
  outcome_.Reset();
  if (strategy && strategyRunStarted_.load()) {
    // Timers, queue and host of a finished run are gone for good: a second run would initialise
    // the strategy and then fire nothing.
    FailRun(-1, kOneRunText);
    return -1;
  }
  if (strategy && stopped_.load()) {
    // A stopped engine's queue and timers are gone.
    FailRun(-1, kStoppedRunText);
    return -1;
  }
  const int rc = RunSteps(strategy, strategyInfoJson, backtestParamsJson);
  // The reason was printed where the run was refused; the first one recorded is kept.
  if (rc != 0) outcome_.Fail(rc, "运行未能开始");
  return rc;
}

int CStrategyEngine::AnswerStartInHand(IStrategy* strategy) {
  if (!strategy) {
    // Research mode asked again, or from inside a run: the context in hand is the answer.
    QLOG_INFO_("StrategyEngine 当前已经或者正在初始化! ");
    return 0;
  }
  if (!strategyInHand_.load()) {
    // Research mode runs: it keeps its context and texts; the refusal is the outcome.
    FailRun(-1, kResearchRunText);
    return -1;
  }
  // A run with a strategy is in hand (its start-up, the run or its Stop, maybe on this very
  // thread): its outcome is its own. Logged as a warning, so it is not relayed to its OnError.
  std::cerr << kOneRunText << std::endl;
  QLOG_WARN_("{}", kOneRunText);
  return -1;
}

int CStrategyEngine::RunSteps(IStrategy* strategy, const char* strategyInfoJson,
                              const char* backtestParamsJson) {
  std::string failure;
  try {
    if (!strategyInfoJson || !backtestParamsJson) {
      RefuseTexts(std::string(strategyInfoJson ? "backtestParam" : "strategyInfo") +
                  " 解析失败：null text");
      return -1;
    }
    strategyJson_ = strategyInfoJson;
    backtestJson_ = backtestParamsJson;
    const std::string rule(50, '=');
    PrintLine(rule);
    PrintLine("提示:");
    PrintLine("运行回测需要预先下载数据，功能入口：投研->数据下载");
    PrintLine(rule);
    PrintLine("");
    if (!LoadRunTexts(strategy)) return -1;

    // Through the virtual slot, as the engine's interface describes it.
    const int rc = InitEngine(strategy, strategyInfo_, backtestParams_, ExParams{});
    InstallCrashReportHandler();
    if (rc != 0) {
      QLOG_ERROR_("CStrategyEngine::Run 初始化失败, 不执行事件循环");
      return rc;
    }
    if (strategy) {
      QLOG_INFO_("CStrategyEngine::Run 开始执行引擎事件循环");
      RunEventLoop();
    } else {
      QLOG_WARN_("策略回调对象为空,切换为研究模式");
    }
    return rc;
  } catch (const std::exception& e) {
    failure = e.what()[0] ? e.what() : "unknown exception";
  } catch (...) {
    qmx::RethrowForcedUnwind();
    failure = "unknown exception";
  }
  // Whatever the run took goes back before Run returns: no callback of this strategy after it.
  const std::string reason = "CStrategyEngine::Run 异常: " + failure;
  if (strategy && runHeld_.load()) {
    SetStopReason(reason);
    Stop();
  }
  FailRun(-1, reason);
  return -1;
}

void CStrategyEngine::RefuseTexts(const std::string& reason) {
  PrintLine(reason);    // the conversion's own line, on standard output
  FailRun(-1, reason);  // and the refusal's reason on standard error and in the log
}

int CStrategyEngine::InitEngine(IStrategy* strategy, const StrategyInfo& /*info*/,
                                const BacktestParams& params, const ExParams& /*exParams*/) {
  std::string failure;
  try {
    return InitEngineSteps(strategy, params);
  } catch (const std::exception& e) {
    failure = e.what()[0] ? e.what() : "unknown exception";
  } catch (...) {
    qmx::RethrowForcedUnwind();
    failure = "unknown exception";
  }
  // The steps not yet kept gave back what they took; a run that reached OnInit stops (OnStop
  // once, everything else given back).
  const std::string reason = "CStrategyEngine::InitEngine 异常: " + failure;
  if (runHeld_.load()) {
    SetStopReason(reason);
    Stop();
    FailRun(-1, reason);
    return -1;
  }
  return RefuseStart(reason);
}

bool CStrategyEngine::InitStrategy() {
  QLOG_INFO_("CStrategyEngine::Run 开始调用策略Init函数");
  strategyInitialised_.store(true);
  strategyRunStarted_.store(true);
  {
    std::lock_guard<std::mutex> lock(relayMu_);
    relayedInSecond_ = 0;
    unrelayedErrorLines_ = 0;
    relaysPending_ = 0;
    relayReported_ = false;
  }
  notifyTurns_.openRun.store(++runNumber_);  // the notifies of the calls the strategy makes from now on
  IStrategy* strategy = strategy_;
  IStrategyContext* ctx = context_;
  const std::string initFailure = RunCallback([&] { strategy->OnInit(ctx); });
  StrategyCallbackFailed("OnInit", initFailure);  // a strategy without OnInit needs no set-up
  if (initFailure.empty() || UndefinedCallback(initFailure)) {
    StopIfAsked();  // Stop in OnInit: the run ends here, before anything is sent or laid out
    return true;
  }
  // Logged (and relayed to OnError) like any callback's exception; then the run stops before the
  // clock starts: nothing of the strategy's set-up can be trusted.
  const std::string reason = "策略 OnInit 抛出异常, 运行停止: " + initFailure;
  SetStopReason(reason);
  Stop();
  FailRun(-1, reason);  // after OnStop: relayed only once
  return false;
}

void CStrategyEngine::RunEventLoop() {
  TestPoint("start", nullptr);
  if (IsBacktest()) {
    std::shared_ptr<CStrategyEngine> self = shared_from_this();
    queue_->PostFunc([self] { RunBacktestClock(*self); });
  } else {
    OnTradeBegin(1, startTimeMs_);
    OnTradeBegin(2, startTimeMs_);
  }
  queue_->Loop(runMethod_);
}

void CStrategyEngine::OnQueueIdle() {
  try {
    RunHostTimers();
    const int mode = backtestParams_.strategy_mode();
    if (mode != vrk::stragegy::MODE_SIMULA && mode != vrk::stragegy::MODE_REAL) {
      RunBacktestClock(*this);
      return;
    }
    YieldPythonInterpreter();
    timers_.Update(0, false);
    if (StoreFailed()) Stop();  // a day could not be stored: the run ends there
  } catch (const std::exception& e) {
    QLOG_ERROR_("CStrategyEngine::OnQueueIdle 异常: {}", e.what());
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("CStrategyEngine::OnQueueIdle 未知异常");
  }
}

void CStrategyEngine::RunBacktestClock(CStrategyEngine& engine) {
  try {
    for (;;) {
      if (engine.stopped_.load()) return;
      if (engine.stopRequested_.load(std::memory_order_relaxed)) {  // Stop from another thread
        engine.StopIfAsked();
        return;
      }
      const int64_t earliest = engine.timers_.EarliestTime();
      if (engine.dataDriven_) {
        int64_t dataTime = 0;
        {
          std::lock_guard<std::mutex> lock(engine.dataTimeMu_);
          dataTime = engine.dataTime_;
        }
        if (dataTime < earliest / kTicksPerMilli) return;
      }
      if (earliest != INT64_MAX) {
        // Only this thread moves the clock; readers elsewhere need no more than release order.
        engine.previousClock_.store(engine.clock_.load(std::memory_order_relaxed),
                                    std::memory_order_release);
        engine.clock_.store(earliest, std::memory_order_release);
        engine.timers_.Update(earliest, false);
      }
      if (engine.stopped_.load()) return;  // stopped from a callback: no later day is evaluated
      if (engine.StoreFailed()) {          // a day could not be stored: nothing after it runs
        engine.Stop();
        return;
      }
      const int64_t next = engine.timers_.EarliestTime();
      if ((engine.endTime_ + 1000) * kTicksPerSecond < next) {
        engine.EvaluateEndDay();
        if (engine.StoreFailed()) {
          engine.Stop();
          return;
        }
        engine.reachedEnd_ = true;
        engine.EndBacktest();
        return;
      }
    }
  } catch (const std::exception& e) {
    QLOG_ERROR_("RunBacktestClock 异常: {}", e.what());
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("RunBacktestClock 未知异常");
  }
}

void CStrategyEngine::EndBacktest() {
  const auto writeType = exParams_.find("write_type");
  if (IsBacktest() && writeType != exParams_.end() && writeType->second == "1" && tradeApi_) {
    CAutoRel<RPCMessage> request(new RPCMessage());
    request->SetMsgType(RPCMsgType_Binary);
    request->SetFuncName("TradeEndSignal");
    const char zero = 0;
    request->SetData(&zero, 1, 1, true);
    IRPCMessage* answer = tradeApi_->InvokeSync("TradeEndSignal", request.get());
    if (answer) answer->Release();
  }
  Stop();
}

void CStrategyEngine::Stop() {
  // A forked child's copy of the run only leaves the copied loop.
  const auto leaveCopy = [this] {
    stopped_.store(true);
    queue_->Stop();
  };
  if (forkedchild::HoldsCopy()) return leaveCopy();
  // Inside a callback, or from another thread while the engine thread runs the strategy: the
  // engine thread stops the run once the outermost callback has returned.
  if (MarkStop()) return;
  // Each Stop gives back what the start-up before it took (research mode may start again after
  // it); one with nothing taken since does nothing.
  if (!runHeld_.exchange(false)) return;
  stopped_.store(true);
  engineThreadStops_.store(false);
  stopRequested_.store(false);  // taken: later callbacks do not ask again
  CloseCallbacks();
  try {
    EndStrategy();
  } catch (const std::exception& e) {
    QLOG_ERROR_("CStrategyEngine::Stop 异常: {}", e.what());
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("CStrategyEngine::Stop 未知异常");
  }
  // A child forked in OnStop goes on from there with a copy: the steps are the parent's to give back.
  if (forkedchild::HoldsCopy()) return leaveCopy();
  // Then every step of the start-up, the latest first: the timers, the trade bridge, the queue
  // (the loop ends), the host (its threads joined), the result database's lock (another run of the
  // same ids may start, even while this process lives on), the strategy, the context. The host's
  // and the trade bridge's steps let the Python interpreter's lock go while they join threads that
  // may be waiting for it (a notify, a quote push, a module calling back into Python): a Python
  // host holds it while it calls the engine.
  heldSteps_.Release();
}

bool CStrategyEngine::MarkStop() {
  if (!engineThreadStops_.load() || stopAtExit_.load()) return false;
  if (IsEngineThread()) {
    if (callbackDepth_ == 0) return false;  // between callbacks: the run ends now
    CloseCallbacks();
    stopRequested_.store(true);  // taken by CallStrategy once the outermost callback has returned
    return true;
  }
  CloseCallbacks();
  // The engine thread takes the request after the callback in progress (CallStrategy), between
  // two timer groups of the clock task, or from its queue (an idle loop wakes up for it).
  if (!stopRequested_.exchange(true)) {
    std::shared_ptr<CStrategyEngine> self = shared_from_this();
    queue_->PostFunc([self] { self->StopIfAsked(); });
  }
  StopWaitForCallbacks();
  return true;
}

thread_local int CStrategyEngine::callbacksHere_ = 0;

void CStrategyEngine::StopWaitForCallbacks() {
  const auto begunBefore = [this] {
    return outermostRunning_.load() || callbacksElsewhere_ != callbacksHere_;
  };
  std::chrono::steady_clock::time_point end;
  {
    std::lock_guard<std::mutex> lock(callbackGateMu_);
    if (!stopWaitSet_) {
      stopWaitEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
      stopWaitSet_ = true;
    }
    if (!begunBefore()) return;
    end = stopWaitEnd_;
  }
  PythonUnlocked unlocked;  // a Python callback goes on only with the lock
  std::unique_lock<std::mutex> lock(callbackGateMu_);
  ++stopsWaiting_;  // before the look at outermostRunning_ (EndOutermost)
  callbackGateCv_.wait_until(lock, end, [&] { return !begunBefore(); });
  --stopsWaiting_;
}

void CStrategyEngine::StopIfAsked() {
  if (stopRequested_.load(std::memory_order_relaxed) && IsEngineThread() && callbackDepth_ == 0) Stop();
}

void CStrategyEngine::CloseCallbacks() {
  std::lock_guard<std::mutex> lock(callbackGateMu_);
  callbacksClosed_.store(true);
}

void CStrategyEngine::WaitForCallbacksElsewhere() {
  {
    std::lock_guard<std::mutex> lock(callbackGateMu_);
    if (callbacksElsewhere_ == 0) return;
  }
  PythonUnlocked unlocked;  // a Python OnTick that began may be waiting for the lock
  std::unique_lock<std::mutex> lock(callbackGateMu_);
  callbackGateCv_.wait(lock, [this] { return callbacksElsewhere_ == 0; });
}

void CStrategyEngine::LetWaitingNotifiesRun() {
  if (CLogNotifySink::RelayRunning()) return;
  HandPythonLockToWaiters(notifyTurns_);
}

void CStrategyEngine::CloseRunNotifies() {
  // The lock held: a notify that takes it from now on does not begin, nor does the notify of a
  // call made from now on (it belongs to the closed run).
  notifyTurns_.closedRun.store(runNumber_);
  notifyTurns_.openRun.store(0);
}

void CStrategyEngine::EndRunNotifies() {
  if (notifyTurns_.openRun.load() == 0) return;
  // One bound for the hand-off and the wait together.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(NotifyTurns::kHandOffWaitMs);
  // The answers that came meanwhile are delivered before OnStop, as before any callback.
  if (IsEngineThread() && callbackDepth_ == 0 && notifyTurns_.AnyToWaitFor() && !CLogNotifySink::RelayRunning())
    HandPythonLockToWaiters(notifyTurns_, deadline);
  CloseRunNotifies();
  WaitForPythonNotifies(notifyTurns_, deadline);
}

void CStrategyEngine::StopAtExit() {
  stopAtExit_.store(true);
  Stop();
}

void CStrategyEngine::EndStrategy() {
  std::string failure;
  if (strategy_) {
    // OnStop is the last callback: none begins after the callbacks closed (Stop), and one still
    // running on another thread finishes first. The exit hook's Stop waits for nothing.
    if (!stopAtExit_.load()) {
      WaitForCallbacksElsewhere();
      EndRunNotifies();
    }
    CloseRunNotifies();
    IStrategyContext* ctx = context_;
    IStrategy* strategy = strategy_;
    failure = CatchStrategy([&] { strategy->OnStop(ctx); });
  }
  if (forkedchild::HoldsCopy()) return;  // a child forked in OnStop: the run's end is the parent's
  // During a run (a Stop on the engine thread: the end of the backtest, or the strategy's own
  // call) an exception of OnStop is printed and relayed to OnError like any callback's, as the
  // end of OnStop. A Stop from the exit hook or from another thread (a binding's exit) relays
  // nothing: the strategy may be gone.
  if (!failure.empty() && !UndefinedCallback(failure) && IsEngineThread() && !stopAtExit_.load()) {
    std::cerr << "策略回调 OnStop 抛出异常: " << failure << std::endl;
    relayingOnStopFailure_ = true;
    StrategyCallbackFailed("OnStop", failure);
    relayingOnStopFailure_ = false;
    failure.clear();
  }
  // OnStop is the strategy's last callback: the host may delete the strategy once Run returns,
  // so no error line is relayed to it any more.
  strategyInitialised_.store(false);
  StrategyCallbackFailed("OnStop", failure);
  // Only a run that reached its strategy has an end (research mode and refused starts keep no
  // strategy).
  if (strategy_) {
    ReportUnrelayedErrorLines();
    PrintLine(EndOfRunLine());
  }
}

std::string CStrategyEngine::EndOfRunLine() const {
  std::string line;
  // A run that failed (a day not stored among them) never finished, whatever its clock reached.
  if (reachedEnd_ && outcome_.Status() == 0) {
    line = "策略运行完毕";
  } else {
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(stopReasonMu_);
      reason = stopReason_;
    }
    if (reason.empty() && outcome_.Status() != 0) reason = outcome_.Error();
    if (reason.empty())
      reason = stopAtExit_.load() ? "进程退出时运行尚未结束 (the process exited before the run's end)"
                                  : "运行在结束时间之前被停止 (Stop before the run's end time)";
    line = "策略运行中止: " + reason;
  }
  // The counts of the callbacks that raised end the line.
  const std::string raised = CallbackExceptions();
  if (!raised.empty()) line += " (策略回调抛出异常: " + raised + ")";
  return line;
}

void CStrategyEngine::SetStopReason(const std::string& reason) {
  std::lock_guard<std::mutex> lock(stopReasonMu_);
  if (stopReason_.empty()) stopReason_ = reason;  // the first reason stays
}

int CStrategyEngine::Now() {
  if (IsBacktest()) return static_cast<int>(clock_.load() / kTicksPerSecond);
  return static_cast<int>(std::time(nullptr));
}

int CStrategyEngine::Schedule(const char* cronText) {
  const std::string text = cronText ? cronText : "";
  QLOG_INFO_("设置定时任务 {}", text);
  auto timer = timers_.AddCronTimer(
      text,
      [this, text] {
        QLOG_INFO_("触发定时任务 {} {}", text, TimeToString(Now()));
        TradeTimeNotice(clock_.load());
        IStrategy* strategy = strategy_;
        IStrategyContext* ctx = context_;
        if (strategy && ctx)
          CallStrategy("OnSchedule", [&] { strategy->OnSchedule(ctx, text.c_str()); });
        TradeTimeNotice(clock_.load());
      },
      0);
  if (!timer) QLOG_WARN_("定时任务格式有误, 未设置: {}", text);
  return 0;  // a refused text adds nothing and is not reported to the caller
}

int CStrategyEngine::Timer(int, int) { return 0; }
void CStrategyEngine::TimerStop(int) {}

int CStrategyEngine::LastTradeDay() { return LastTradeDayBefore(clock_.load()); }

const char* CStrategyEngine::GetTradeList() {
  // One text for the process, built from the first non-empty calendar and kept from then on.
  static std::mutex mu;
  static std::string text;
  std::lock_guard<std::mutex> lock(mu);
  if (text.empty()) text = calendar_.Joined(",");
  return text.c_str();
}

void CStrategyEngine::SkipTime(int period, bool skipCallback) {
  QLOG_INFO_("SkipTime period={},SkipCallback={},Now={}", period, skipCallback,
             TimeToString(Now()));
  const int64_t moved = clock_.load() + static_cast<int64_t>(period) * kTicksPerMilli;
  clock_.store(moved);
  QLOG_INFO_("SkipTime  NowSkip={}", TimeToString(Now()));
  timers_.Update(moved, skipCallback);
}
