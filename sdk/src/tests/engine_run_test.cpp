// Runs of the engine through qmx_engine_host (libqmxsdk.so loaded with dlopen): research mode,
// the run keys, refused texts, the error relay, the orderly end, second runs, log locations and
// PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "host_runner.h"

namespace enginetest {
namespace {

class EngineRunTest : public ::testing::Test {
 protected:
  std::string Strategy() const { return JsonObject({{"strategyId", Quoted("s_e2")}, {"name", Quoted("测试策略")}}); }
  std::string Backtest() const { return JsonObject(backtest_); }

  HostResult Run(const std::vector<std::string>& args) { return RunHost(inst_, Strategy(), Backtest(), args); }
  HostResult RunTexts(const std::string& strategy, const std::string& backtest, const std::vector<std::string>& args) {
    return RunHost(inst_, strategy, backtest, args);
  }

  std::string SystemLog(const std::string& sub = "") const {
    return ReadAll(sub.empty() ? inst_.strategyLogDir() / "strategy.log" : inst_.strategyLogDir() / sub / "strategy.log");
  }

  void LiveRun() { backtest_["strategy_mode"] = Quoted("MODE_SIMULA"); }

  TempInstall inst_;
  std::map<std::string, std::string> backtest_{
      {"install_path", Quoted(inst_.inst().string())},
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:30:00")},
      {"end_time", Quoted("2024-01-05 15:00:00")},
      {"backtest_id", Quoted("bt_e2")},
      {"initial_cash", "1000000"},
      {"log_level", "2"},
  };
};

TEST_F(EngineRunTest, ResearchModeInitialisesAndReturnsWithAUsableContext) {
  const HostResult r = Run({"--research", "--after-run", "ctxinfo;get=exParams,is_on_bar;get=strategyInfo,strategy_id"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("BEFORE_RUN engine_null=1"));
  EXPECT_TRUE(r.Has("RUN_RETURNED engine=1 same=1 ctx=1")) << r.out;
  // The host's RPC face and the market rules of the sample installation; no trade API yet. Each
  // CreateIPCCall is a new, unconnected pipe client.
  EXPECT_TRUE(r.Has("CTXINFO engine_same=1 strategy_null=1 trade_null=1 rpc_null=0 log=1 userlog=1 estimate_null=1 "
                    "nullrange_null=1 mr_null=0 ipc_null=0 ipc_distinct=1 ipc_unconnected_err=-1"))
      << r.out;
  EXPECT_TRUE(r.Has("GET exParams is_on_bar=0|"));
  EXPECT_TRUE(r.Has("GET strategyInfo strategy_id=s_e2|"));
  EXPECT_FALSE(r.Has("CB OnInit"));
  EXPECT_TRUE(r.Has("运行回测需要预先下载数据，功能入口：投研->数据下载"));

  const std::string log = SystemLog();
  EXPECT_NE(log.find("CStrategyEngine::Run 当前为研究模式启动"), std::string::npos) << log;
  EXPECT_NE(log.find("策略回调对象为空,切换为研究模式"), std::string::npos);
  EXPECT_NE(log.find("Public Data Dir:" + (inst_.inst() / "Public").string() + " "), std::string::npos);
  EXPECT_EQ(log.find("开始执行引擎事件循环"), std::string::npos);
  // The line pattern: time, level, thread, source file and line, text.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n?\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[\d+\] )"
                                                R"(\[engine_startup\.cpp:\d+\] CStrategyEngine::Run run!\n)")))
      << log;
  // Research mode is stopped by the exit hook, after the host is done: no run ran, none finished.
  EXPECT_EQ(r.Count("策略运行完毕"), 0u);
}

TEST_F(EngineRunTest, RunKeysReachExParams) {
  struct Case {
    std::map<std::string, std::string> keys;
    std::string marketIds, speedMode;
  };
  const std::vector<Case> cases = {
      {{}, "sh,sz", "(absent)"},
      {{{"market_ids", Quoted("sz")}, {"speed_mode", "1"}}, "sz", "1"},
      {{{"speed_mode", "true"}}, "sh,sz", "0"},
      {{{"speed_mode", "0"}, {"write_type", Quoted("1")}}, "sh,sz", "0"},
  };
  for (const Case& c : cases) {
    auto bt = backtest_;
    for (const auto& [k, v] : c.keys) bt[k] = v;
    const HostResult r = RunTexts(Strategy(), JsonObject(bt),
                                  {"--research", "--after-run", "get=exParams,market_ids;get=exParams,speed_mode"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.Has("GET exParams market_ids=" + c.marketIds + "|")) << r.out;
    if (c.speedMode != "(absent)") {
      EXPECT_TRUE(r.Has("GET exParams speed_mode=" + c.speedMode + "|")) << r.out;
    }
  }
}

TEST_F(EngineRunTest, TextsThatDoNotConvertAreRefusedWithoutEchoingThem) {
  const std::string secretStrategy = R"({"name": "x", "export_password": "SECRET-PW-123", )";
  const std::string secretBacktest = R"({"strategy_mode": 3, "export_password": "SECRET-PW-456" "x": 1})";
  struct Case {
    std::string strategy, backtest, message;
  };
  for (const Case& c : {Case{secretStrategy, Backtest(), "strategyInfo 解析失败："},
                        Case{Strategy(), secretBacktest, "backtestParam 解析失败："}}) {
    const HostResult r = RunTexts(c.strategy, c.backtest, {"--direct"});
    ASSERT_EQ(r.status, 3) << r.err;  // the host reads the refused run's status
    EXPECT_TRUE(r.Has(c.message)) << r.out;
    EXPECT_TRUE(r.Has("line")) << "the parser's position is given: " << r.out;
    EXPECT_EQ(r.out.find("SECRET-PW"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("SECRET-PW"), std::string::npos) << r.err;
    EXPECT_TRUE(r.Has("RUN_RETURNED engine=1 same=1 ctx=0")) << r.out;
    EXPECT_TRUE(r.Has("DIRECT_RC=-1 ctx=0"));
    EXPECT_FALSE(r.Has("CB OnInit"));
    EXPECT_FALSE(std::filesystem::exists(inst_.strategyLogDir() / "strategy.log"));
  }
}

TEST_F(EngineRunTest, BacktestWithoutUsableTimesIsRefused) {
  struct Case {
    const char* key;
    const char* value;  // null: the key is left out
  };
  const std::vector<Case> cases = {
      {"start_time", nullptr},           {"end_time", nullptr},
      {"start_time", "2024/01/02 09:30:00"}, {"start_time", "20240102"},
      {"end_time", "2024-01-05"},        {"end_time", "2024-01-01 15:00:00"},  // before the start
      {"start_time", "1960-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    auto bt = backtest_;
    if (c.value) bt[c.key] = Quoted(c.value);
    else bt.erase(c.key);
    const HostResult r = RunTexts(Strategy(), JsonObject(bt), {"--direct"});
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(r.Has("backtestParam 解析失败：")) << c.key << " " << (c.value ? c.value : "-") << "\n" << r.out;
    EXPECT_TRUE(r.Has("YYYY-MM-DD HH:MM:SS")) << r.out;
    EXPECT_TRUE(r.Has("DIRECT_RC=-1 ctx=0"));
    EXPECT_FALSE(r.Has("CB OnInit"));
  }
  // Research mode does not run a backtest: the same text is accepted.
  backtest_.erase("start_time");
  const HostResult research = Run({"--research"});
  EXPECT_TRUE(research.Has("RUN_RETURNED engine=1 same=1 ctx=1")) << research.out;
}

TEST_F(EngineRunTest, BacktestStopsOnceWithOneOnStop) {
  const HostResult r = Run({"--after-run", "stop;stop;get=exParams,is_on_bar;logerr_last_ctx=after-stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Count("CB OnInit engine_thread=1"), 1u) << r.out;
  EXPECT_EQ(r.Count("CB OnStop engine_thread=1"), 1u);
  EXPECT_EQ(r.Count("策略运行完毕"), 1u);
  EXPECT_TRUE(r.Has("RUN_RETURNED engine=1 same=1 ctx=0"));
  EXPECT_TRUE(r.Has("NOCTX get"));
  // After OnStop nothing reaches the strategy, which the host may already have deleted.
  EXPECT_TRUE(r.Has("LOGGED after-stop"));
  EXPECT_TRUE(r.Has("COUNTS init=1 error=0 stop=1")) << r.out;
  EXPECT_NE(SystemLog().find("CStrategyEngine::Run 开始执行引擎事件循环"), std::string::npos);
}

// Stop from a thread other than the engine thread asks the engine thread to stop: OnStop runs
// there, after the callback in progress, and no bar follows. That callback joins the stopping
// thread, which holds the Stop to its bound (it waits for the callback begun before it); the
// callback then goes on. A live run's idle loop wakes up for it.
TEST_F(EngineRunTest, StopFromAnotherThreadEndsTheRunOnTheEngineThreadAfterTheCallback) {
  // The second day's bar (2024-01-03 09:30 China): Stop from a thread joined inside it.
  const HostResult r = Run({"--on-bar", "at=09:30:00;stop_thread;now"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Count("CB OnStop engine_thread=1"), 1u) << r.out;
  EXPECT_EQ(r.Count("CB OnStop"), 1u);
  const size_t returned = r.At("STOP_THREAD returned");
  const size_t after = r.At("NOW=1704245400\n");  // the callback goes on after Stop returned
  ASSERT_NE(after, std::string::npos) << r.out;
  EXPECT_LT(returned, after);
  EXPECT_LT(after, r.At("CB OnStop"));
  EXPECT_EQ(r.out.find("CB OnBar", returned), std::string::npos) << r.out;
  EXPECT_TRUE(r.Has("策略运行中止")) << r.out;

  LiveRun();
  const HostResult live = Run({"--on-init", "stop_later=300"});
  ASSERT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.Count("CB OnStop engine_thread=1"), 1u) << live.out;
  EXPECT_TRUE(live.Has("STOP_LATER returned")) << live.out;
}

TEST_F(EngineRunTest, ErrorOnTheEngineThreadReachesOnErrorBeforeTheLogCallReturns) {
  const HostResult r = Run({"--on-init", "logwarn=w-line;logcrit=c-line;logerr=e-line"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t relayed = r.At("CB OnError engine_thread=1 code=-1 len=6 utf8=1 text=e-line");
  ASSERT_NE(relayed, std::string::npos) << r.out;
  EXPECT_LT(relayed, r.At("LOGGED e-line"));
  EXPECT_TRUE(r.Has("COUNTS init=1 error=1 stop=1")) << "warning and critical lines are not relayed: " << r.out;
}

TEST_F(EngineRunTest, ErrorsFromOtherThreadsReachOnErrorOnTheEngineThread) {
  const HostResult r = Run({"--on-init", "logerr_threads=8", "--on-error", "now"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Count("CB OnError engine_thread=1"), 8u) << r.out;
  // Delivered by the backtest clock 100 ms into the run's first second (2024-01-02 09:30:00 China).
  EXPECT_EQ(r.Count("NOW=1704159000\n"), 8u) << r.out;
  EXPECT_EQ(r.Count("CB OnError engine_thread=0"), 0u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(r.Has("text=thread error " + std::to_string(i) + "\n")) << i;
  EXPECT_LT(r.At("LOGGED_THREADS 8"), r.At("CB OnError"));
  EXPECT_LT(r.out.rfind("CB OnError"), r.At("CB OnStop"));
}

TEST_F(EngineRunTest, LiveRunRelaysALateErrorThroughTheIdleTimers) {
  LiveRun();
  const HostResult r = Run({"--on-init", "logerr_later=300", "--on-error", "stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("CB OnError engine_thread=1 code=-1 len=10 utf8=1 text=late error")) << r.out;
  EXPECT_TRUE(r.Has("COUNTS init=1 error=1 stop=1")) << r.out;
}

TEST_F(EngineRunTest, AStrategyLoggingAnErrorFromOnErrorDoesNotRecurse) {
  for (const char* onInit : {"logerr=outer", "logerr_threads=1"}) {
    const HostResult r = Run({"--on-init", onInit, "--on-error", "logerr=nested"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.Count("CB OnError"), 1u) << onInit << "\n" << r.out;
    EXPECT_TRUE(r.Has("LOGGED nested"));
    EXPECT_NE(SystemLog().find("nested"), std::string::npos) << "the nested line is still logged";
  }
}

TEST_F(EngineRunTest, ExceptionsLeavingStrategyCallbacksStayInTheEngine) {
  const HostResult r = Run({"--on-init", "logerr=e-line;throw", "--on-error", "throw", "--on-stop", "throw"});
  // OnInit's exception fails the run (which stops before the clock).
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.Count("THROWING"), 5u) << r.out;
  // The error line, the line that reports OnInit's exception, the one that reports OnStop's (the
  // run's own Stop); the lines reporting the exceptions of OnError are not relayed again.
  EXPECT_TRUE(r.Has("COUNTS init=1 error=3 stop=1")) << r.out;
  EXPECT_FALSE(r.Has("CB OnBar"));
  EXPECT_NE(SystemLog().find("策略回调 OnInit 抛出异常: strategy failure"), std::string::npos);
  EXPECT_NE(SystemLog().find("策略回调 OnStop 抛出异常: strategy failure"), std::string::npos);
}

TEST_F(EngineRunTest, AFatalSignalLeavesACrashReportInTheRunsTemporaryDirectory) {
  const HostResult r = Run({"--research", "--after-run", "crash"});
  EXPECT_TRUE(r.Has("CRASHING"));
  EXPECT_FALSE(r.Has("HOST_EXIT"));
  EXPECT_NE(r.status, 0);
  std::vector<std::string> reports;
  const fs::path dir = inst_.inst() / "Temporary" / "BugReport";
  if (fs::is_directory(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) reports.push_back(e.path().filename());
  }
  ASSERT_EQ(reports.size(), 1u) << dir;
  EXPECT_TRUE(std::regex_match(reports[0], std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\dqmxdump\.dmp)"))) << reports[0];
}

TEST_F(EngineRunTest, LongErrorTextIsCutAtACharacterBoundary) {
  // "a" and 600 three-byte characters: 1801 bytes, cut to 1 + 340 * 3 = 1021.
  const HostResult r = Run({"--on-init", "logerr_long=600"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("CB OnError engine_thread=1 code=-1 len=1021 utf8=1")) << r.out;
}

// A run with a strategy while research mode runs, or after it was stopped, is refused like a second
// run: no OnInit, the reason on standard error, research mode as it was.
TEST_F(EngineRunTest, RunAfterResearchModeDoesNotInitialiseTheStrategy) {
  struct Case {
    const char* afterRun;
    const char* words;
    const char* again;  // what the host sees after the second Run
  } cases[] = {
      {"", "research mode is running in this process", "RUN_AGAIN_RETURNED same=1 ctx=1"},
      {"stop", "the engine of this process was stopped", "RUN_AGAIN_RETURNED same=1 ctx=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const HostResult r = Run({"--research", "--after-run", c.afterRun, "--again", "strategy"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(r.Has(c.again)) << r.out;
    EXPECT_TRUE(r.Has("COUNTS init=0 error=0 stop=0")) << r.out;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_TRUE(r.Has(std::string("RUN_STATUS=-1 error=") + "本进程")) << r.out;
    EXPECT_EQ(r.Count("策略运行完毕"), 0u);
  }
}

TEST_F(EngineRunTest, RunAfterStopIsRefusedWithoutInitialisingAgain) {
  const HostResult r = Run({"--again", "strategy"});
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.Has("RUN_AGAIN_RETURNED same=1 ctx=0 rules=none")) << r.out;  // OnInit ran once
  EXPECT_TRUE(r.Has("COUNTS init=1 error=0 stop=1")) << r.out;
  EXPECT_EQ(r.Count("策略运行完毕"), 1u);
  EXPECT_NE(r.err.find("one run per process"), std::string::npos) << r.err;
}

TEST_F(EngineRunTest, LogsLandInTheRunDirectories) {
  struct Case {
    std::string subDir;    // log_add_sub_dir
    std::string id;        // backtest_id
    std::string expected;  // subdirectory name ("*": one generated name)
    bool userLog;
  };
  // "../escape" and "" never reach the strategy: an id that cannot name a result file refuses the
  // run (its log goes to a directory of a generated id).
  const std::vector<Case> cases = {
      {"0", "bt_e2", "", true},
      {"1", "bt_e2", "bt_e2", true},
      {"1", "", "*", true},
      {"1", "../escape", "*", true},
      {"2", "bt_e2", "bt_e2", false},
  };
  for (const Case& c : cases) {
    TempInstall inst;
    auto bt = backtest_;
    bt["install_path"] = Quoted(inst.inst().string());
    bt["log_add_sub_dir"] = c.subDir;
    bt["backtest_id"] = Quoted(c.id);
    const HostResult r = RunHost(inst, Strategy(), JsonObject(bt), {"--on-init", "userlog=user-line"});
    const bool refused = c.id == "../escape" || c.id.empty();
    ASSERT_EQ(r.status, refused ? 3 : 0) << r.err;
    std::string sub = c.expected;
    if (sub == "*") {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(inst.strategyLogDir())) names.push_back(e.path().filename());
      ASSERT_EQ(names.size(), 1u);
      sub = names[0];
      EXPECT_TRUE(std::regex_match(sub, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
          << sub;
    }
    const fs::path sysLog = (sub.empty() ? inst.strategyLogDir() : inst.strategyLogDir() / sub) / "strategy.log";
    const fs::path userLog = (sub.empty() ? inst.projectDir() / "log" : inst.projectDir() / "log" / sub) / "strategy_user.log";
    EXPECT_NE(ReadAll(sysLog).find(refused ? "CStrategyEngine::Run 启动失败: backtest_id 不合法"
                                           : "CStrategyEngine::Run 开始调用策略Init函数"),
              std::string::npos)
        << c.subDir << "/" << c.id << " " << sysLog;
    EXPECT_EQ(fs::exists(userLog), c.userLog) << userLog;
    if (c.userLog) {
      EXPECT_EQ(ReadAll(userLog).find("user-line") != std::string::npos, !refused);
    }
  }
}

TEST_F(EngineRunTest, LogPathAndRunPathRedirectTheLogs) {
  backtest_["log_path"] = Quoted((inst_.root() / "custom").string() + "\\\\logs");
  backtest_["run_path"] = Quoted((inst_.root() / "work").string());
  const HostResult r = Run({"--on-init", "userlog=user-line"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadAll(inst_.root() / "custom" / "logs" / "strategy.log").find("CStrategyEngine::Run run!"),
            std::string::npos);
  EXPECT_NE(ReadAll(inst_.root() / "work" / "log" / "strategy_user.log").find("user-line"), std::string::npos);
}

// Relative "install_path" and "run_path" are resolved once, at the start: PATH holds only absolute
// directories, and a strategy that changes the working directory moves none of the run's files
// (logs, results, the trade module's account snapshots).
TEST_F(EngineRunTest, RelativeRunDirectoriesAreMadeAbsoluteAtTheStart) {
  const fs::path cwd = fs::current_path();
  const fs::path work = inst_.root() / "work", elsewhere = inst_.root() / "elsewhere";
  fs::create_directories(work);
  fs::create_directories(elsewhere);
  const std::string relInst = fs::relative(inst_.inst(), cwd).string(), relWork = fs::relative(work, cwd).string();
  ASSERT_NE(relInst[0], '/');
  backtest_["install_path"] = Quoted(relInst);
  backtest_["run_path"] = Quoted(relWork);
  backtest_["trade_time_notice"] = "true";
  const HostResult r = Run({"--quiet-bars", "--on-init",
                            "cd=" + elsewhere.string() + ";userlog=user-line",
                            "--on-bar", "order=sh600000,1,100", "--after-run", "path"});
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_TRUE(r.Has("CD ok"));
  const std::string inst = fs::canonical(inst_.inst()).string(), dir = fs::canonical(work).string();
  EXPECT_TRUE(r.Has("PATHHEAD=" + inst + ":" + dir + ":" + inst + "/Python:" + inst +
                    "/Python/Lib/site-packages/qmxsdk:" + inst + "/Python/Lib:"))
      << r.out.substr(r.out.find("PATHHEAD="), 600);
  EXPECT_TRUE(r.Has("FILL code=600000")) << r.out.substr(0, 3000);
  EXPECT_TRUE(fs::exists(inst_.inst() / "Temporary" / "fillworks_accounts.db"));
  EXPECT_NE(ReadAll(work / "log" / "strategy_user.log").find("user-line"), std::string::npos);
  EXPECT_GT(std::atoi(Query(inst_.inst() / "Users/db/backtestDB/s_e2/strategy_result/bt_e2.db",
                            "SELECT COUNT(*) FROM qmx_backtest_profit_detail")
                          .c_str()),
            0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(EngineRunTest, LongPathIsKeptWholeBehindTheRunDirectories) {
  backtest_["run_path"] = Quoted((inst_.root() / "work").string());
  const char* own = std::getenv("PATH");
  const std::string ownPath = own ? own : "";
  const HostResult r = Run({"--research", "--long-path", "5000", "--after-run", "path"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string inst = inst_.inst().string();
  EXPECT_TRUE(r.Has("PATHHEAD=" + inst + ":" + (inst_.root() / "work").string() + ":" + inst + "/Python:" + inst +
                    "/Python/Lib/site-packages/qmxsdk:" + inst + "/Python/Lib:/nonexistent/dir0:"))
      << r.out;
  const std::string tail = ownPath.size() > 40 ? ownPath.substr(ownPath.size() - 40) : ownPath;
  EXPECT_TRUE(r.Has("PATHTAIL=" + tail + "\n")) << r.out;
  const size_t at = r.At("PATHLEN=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stol(r.out.substr(at + 8)), 5000);
}

}  // namespace
}  // namespace enginetest
