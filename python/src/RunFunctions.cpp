// The module functions that start the engine and reach it: InitResearchMode, GetStrategyEngine,
// GetContext, the two address functions and init_mr_data. Every one runs on the calling Python
// thread with the interpreter lock held.
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "MarketRuleContext.h"
#include "Notifies.h"
#include "NulChecked.h"
#include "Proxies.h"
#include "Registrations.h"
#include "Trampolines.h"
#include "helper/JsonReader.h"
#include "httpipc/IPCClient.h"
#include "httpipc/IPCRPCMessage.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

// runpy calls running a strategy, on any thread; those of the calling thread.
std::atomic<int> g_runsInProgress{0};
thread_local int t_runsInProgress = 0;

// In a forked child, right after fork (its only thread, the one that forked): the runs in
// progress are that thread's alone; a run the parent goes on with on another thread is not the
// child's to wait for at its exit.
void KeepOnlyThisThreadsRuns() { g_runsInProgress.store(t_runsInProgress); }

// One runpy running a strategy, for its lifetime (also when it unwinds).
class RunInProgressMark {
 public:
  RunInProgressMark() {
    ++t_runsInProgress;
    g_runsInProgress.fetch_add(1);
  }
  ~RunInProgressMark() {
    g_runsInProgress.fetch_sub(1);
    --t_runsInProgress;
  }
  RunInProgressMark(const RunInProgressMark&) = delete;
  RunInProgressMark& operator=(const RunInProgressMark&) = delete;
};

IStrategyContext* ResearchMode(const std::string& strategyInfo, const std::string& backtestParams) {
  if (!RunInProgress()) ResetNotifyReports();  // a research session's reports start here
  IStrategyEngine* engine = ::Run(nullptr, strategyInfo.c_str(), backtestParams.c_str());
  IStrategyContext* ctx = engine ? engine->GetContext() : nullptr;
  NoteRunMarketRules(ctx);  // the market-rule functions answer from them after its Stop too
  return ctx;
}

IStrategyContext* CurrentContext() {
  IStrategyEngine* engine = ::GetStrategyEngine();
  return engine ? engine->GetContext() : nullptr;
}

// Checks the two keys runpy reads itself; writes the refusal to standard error.
bool ParamsAccepted(const std::string& backtestParams) {
  // Through the engine's depth-limited reader: a deeply nested text is refused, never recursed into.
  rapidjson::Document doc;
  std::string reason;
  bool tooDeep = false;
  if (!qmxjson::ReadJson(backtestParams, &doc, &reason, qmxjson::kMaxJsonDepth, &tooDeep)) {
    std::cerr << "JSON 解析错误！" << (tooDeep ? " " + reason : std::string()) << std::endl;
    return false;
  }
  if (!doc.IsObject() || !doc.HasMember("install_path") || !doc["install_path"].IsString()) {
    std::cerr << "JSON 中缺少 install_path 字段或类型不正确！" << std::endl;
    return false;
  }
  // A path cut at a NUL character names another directory than the text does.
  const rapidjson::Value& installPath = doc["install_path"];
  if (std::string_view(installPath.GetString(), installPath.GetStringLength()).find('\0') != std::string_view::npos) {
    std::cerr << "JSON 中 install_path 字段的文本中有 NUL 字符 (\\u0000)！" << std::endl;
    return false;
  }
  if (!doc.HasMember("strategy_mode") || !doc["strategy_mode"].IsInt()) {
    std::cerr << "JSON 中缺少 strategy_mode 字段或类型不正确！" << std::endl;
    return false;
  }
  return true;
}

// runpy's result for a run that completed and stored its days while strategy callbacks raised.
constexpr int kCallbacksRaised = 2;

// 0 after a run (or a research-mode start), 1 when the parameters are refused, non-zero (the
// engine's run status, usually -1) when the engine refused the texts or the start-up, or the run
// failed, 2 when the run completed but strategy callbacks raised (the engine's end-of-run line
// counts them). A run stopped by KeyboardInterrupt or SystemExit in a callback (or a Ctrl-C that
// arrived during the run) raises that exception instead. Holds the interpreter lock for the whole
// run: the engine's callbacks on this thread enter Python directly. While the engine has a start
// in hand (a run, research mode), nothing of it changes: a strategy is refused (-1, the engine says
// why on standard error), None answers 0 (research mode's context stays the one in hand).
int RunPython(IStrategy* strategy, const std::string& strategyInfo, const std::string& backtestParams) {
  if (!ParamsAccepted(backtestParams)) return 1;
  if (IStrategyEngine* engine = ::GetStrategyEngine(); engine && engine->GetContext()) {
    // The strategy given may be the one running: its state is the run's, so nothing is reset here.
    const int rc = engine->Run(strategy, strategyInfo.c_str(), backtestParams.c_str());
    if (strategy) return rc != 0 ? rc : -1;
    return engine->GetContext() ? 0 : -1;
  }
  auto* py = dynamic_cast<PyIStrategy*>(strategy);
  if (py) {
    py->ResetInitReached();
    py->ResetRaised();
  }
  // The notifies' reports belong to the run (or research session) this call begins; a call during
  // a run (refused) leaves them to it.
  const bool begins = !RunInProgress();
  if (begins) ResetNotifyReports();
  std::optional<RunInProgressMark> running;
  if (strategy) running.emplace();
  IStrategyEngine* engine = ::Run(strategy, strategyInfo.c_str(), backtestParams.c_str());
  running.reset();
  DropPending();
  if (begins && strategy) PrintNotifyReports();
  if (py) py->PrintFurtherRaised();
  // A stopped run would read as a complete one: its exception goes to the caller, whatever the
  // outcome; so does a Ctrl-C still pending when the run ended.
  if ((py && py->RestoreStop()) || PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  if (!engine) return -1;
  // The export drops the engine's answer: the engine keeps the run's outcome for its host.
  const char* status = engine->GetParam("run_status");
  const int failed = status ? std::atoi(status) : 0;
  if (failed != 0) return failed;
  if (!strategy) return engine->GetContext() ? 0 : -1;
  // The context is gone again after a run: a run started when the strategy was initialised.
  if (py != nullptr && !py->InitReached()) return -1;
  const char* raised = engine->GetParam("callback_exceptions");
  return raised && raised[0] ? kCallbacksRaised : 0;
}

// How long the exit waits for a run on another thread to end once asked to stop.
constexpr std::chrono::seconds kExitWaitForRun{5};

// Run by Python's exit (atexit), while the interpreter is still whole. From the moment it starts
// finalising, Python ends any other thread that asks for its lock in the middle of the call: a host
// thread delivering an RPC answer or a quote push would unwind through native frames that drop
// Python objects without the lock. So an engine still running (research mode never stopped, a
// script leaving by sys.exit) is stopped here: Stop lets the callback in progress finish, drops
// the queued ones and joins the host's threads. A run of runpy on another thread (a thread of the
// script) is only asked to stop by Stop: its engine thread ends it at its next callback boundary,
// and this waits for that, the lock let go, asking again while the run is still starting, for at
// most kExitWaitForRun: a run that does not end by then (a callback waiting for something only the
// exiting thread would do) is left to the interpreter, as Python leaves its daemon threads, with a
// line on standard error. Ctrl-C during the wait raises KeyboardInterrupt out of the handler
// (atexit prints it) and the exit goes on. The engine's own exit hook comes too late for such a
// run.
void StopEngineAtExit() {
  IStrategyEngine* engine = ::GetStrategyEngine();
  if (!engine) return;
  StopEngine(*engine);
  const auto deadline = std::chrono::steady_clock::now() + kExitWaitForRun;
  while (RunInProgress()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "警告: 另一线程上的策略运行在退出请求停止后 " << kExitWaitForRun.count()
                << " 秒内未结束, 解释器不再等待 (the run on another thread did not end within "
                << kExitWaitForRun.count()
                << " s of the exit's stop; the interpreter finishes without it)" << std::endl;
      break;
    }
    {
      Unlocked unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C: atexit prints it
    StopEngine(*engine);
  }
  DropPending();
  PrintNotifyReports();
}

// Then every pipe client of the process still running (a script's IPCClient kept in a global, a
// run's left on another thread) stops and its loop thread ends, whichever way the engine's stop
// left: the exit tears the loggers down after the interpreter, and a thread still delivering an
// answer would log into them. The lock is let go meanwhile: a loop thread may be waiting for it to
// hand an answer to a Python notify, which runs then. A notify that never returns keeps its thread
// (the exit waits for it at most as long as for a run).
void StopPipeClients() {
  Unlocked unlocked;
  IPCClient::StopAll(kExitWaitForRun);
}

void StopEngineBeforeFinalizing() {
  try {
    StopEngineAtExit();
  } catch (...) {
    StopPipeClients();
    throw;
  }
  StopPipeClients();
}

}  // namespace

bool RunInProgress() { return g_runsInProgress.load() != 0; }

void DefineEngineFunctions(py::module_& m) {
  ::pthread_atfork(nullptr, nullptr, KeepOnlyThisThreadsRuns);
  // Under a name of its own: atexit names the handler in what it prints (Ctrl-C during the wait).
  m.def("_stop_engine_at_exit", &StopEngineBeforeFinalizing,
        "The module's exit handler (atexit): stops an engine still running before the interpreter shuts down");
  py::module_::import("atexit").attr("register")(m.attr("_stop_engine_at_exit"));
  const auto ref = py::return_value_policy::reference;
  m.def("runpy", NulChecked("runpy", &RunPython), "Run the strategy with the given files");
  m.def("init_mr_data", [] { GetMarketRuleContext(); }, "Init the market rule data");
  m.def("InitResearchMode", NulChecked("InitResearchMode", &ResearchMode), ref);
  m.def("GetContextClientPtr", [](IStrategyContext* ctx) -> int64_t {
    if (!ctx) return 0;
    CheckRunObject(ctx, RunObject::kContext, "GetContextClientPtr");  // a context of an ended run raises
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(ctx->GetRPCClient()));
  });
  m.def("GetContextMRPtr", [](IStrategyContext*) -> int64_t {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(GetMarketRuleContext().handle));
  });
  m.def("GetContext", &CurrentContext, ref);
  m.def("GetStrategyEngine", [] { return ::GetStrategyEngine(); }, ref);
}

void DefineMessageFunctions(py::module_& m) {
  const auto ref = py::return_value_policy::reference;
  // Both messages carry one count for the caller, who gives it back with Release.
  m.def("create_rpc_msg", [] { return static_cast<IRPCMessage*>(new RPCMessage); }, ref, "create_rpc_msg");
  m.def("create_ipc_msg", [] { return static_cast<IRPCMessage*>(new IPCRPCMessage); }, ref, "create_ipc_msg");
  m.def("create_log_obj", [] { return std::shared_ptr<ILog>(new LogSpd); }, "create_log_obj");
}

}  // namespace tl
