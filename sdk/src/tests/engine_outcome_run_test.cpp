// The outcome of a run as its host learns it (qmx_engine_host exits 3 for a failed run, 4 for one
// whose callbacks threw): a strategy whose OnInit raises, callbacks that throw, undefined
// callbacks, an end day that cannot be stored, a second run in one process, OnStop raising, the
// data module that must work for a run with a strategy, deeply nested installation files, and
// quote pushes dropped.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_runner.h"

namespace enginetest {
namespace {

class EngineOutcomeTest : public ::testing::Test {
 protected:
  std::string Strategy() const { return JsonObject({{"strategyId", Quoted("s_out")}}); }
  HostResult Run(const std::vector<std::string>& args) { return RunHost(inst_, Strategy(), JsonObject(backtest_), args); }
  std::string SystemLog() const { return ReadAll(inst_.strategyLogDir() / "strategy.log"); }

  TempInstall inst_;
  std::map<std::string, std::string> backtest_{
      {"install_path", Quoted(inst_.inst().string())},
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:30:00")},
      {"end_time", Quoted("2024-01-03 15:00:00")},
      {"backtest_id", Quoted("bt_out")},
      {"initial_cash", "1000000"},
      {"log_level", "2"},
  };
};

TEST_F(EngineOutcomeTest, ASuccessfulRunReportsStatusZeroAndNoModuleFailure) {
  const HostResult r = Run({"--quiet-bars"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("RUN_STATUS=0 error=|")) << r.out;
  EXPECT_FALSE(r.Has("BARS 0")) << r.out;
  const std::string log = SystemLog();
  EXPECT_EQ(log.find("创建失败"), std::string::npos) << "the data module registered its objects";
  EXPECT_EQ(log.find("启动模块失败"), std::string::npos);
}

TEST_F(EngineOutcomeTest, OnInitRaisingStopsTheRunBeforeTheClock) {
  const HostResult r = Run({"--on-init", "throw"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(r.Has("RUN_STATUS=-1 error=策略 OnInit 抛出异常, 运行停止: strategy failure|")) << r.out;
  EXPECT_NE(r.err.find("OnInit"), std::string::npos) << r.err;
  EXPECT_FALSE(r.Has("CB OnBar")) << r.out;
  // The exception is relayed like any callback's; OnStop ends the strategy once.
  EXPECT_TRUE(r.Has("COUNTS init=1 error=1 stop=1")) << r.out;
}

TEST_F(EngineOutcomeTest, ASecondRunInOneProcessIsRefusedWithoutOnInit) {
  for (const char* first : {"", "stop"}) {  // after a finished run, and after one the strategy stopped in OnInit
    const HostResult r = Run({"--quiet-bars", "--on-init", first, "--again", "strategy"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(r.Has("COUNTS init=1 error=0 stop=1")) << r.out;
    EXPECT_NE(r.err.find("one run per process"), std::string::npos) << r.err;
    EXPECT_TRUE(r.Has("RUN_STATUS=-1 error=引擎每个进程只服务一次运行")) << r.out;
  }
}

TEST_F(EngineOutcomeTest, OnStopRaisingDuringTheRunIsPrintedAndRelayed) {
  const HostResult r = Run({"--quiet-bars", "--on-stop", "throw"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;  // completed, with a callback that raised
  EXPECT_NE(r.err.find("策略回调 OnStop 抛出异常: strategy failure"), std::string::npos) << r.err;
  EXPECT_TRUE(r.Has("CB OnError engine_thread=1 code=-1")) << r.out;
  EXPECT_TRUE(r.Has("COUNTS init=1 error=1 stop=1")) << r.out;
  EXPECT_TRUE(r.Has("RUN_STATUS=0 error=|\nCALLBACK_EXCEPTIONS=OnStop 1|")) << r.out;
}

// Callbacks that throw do not stop the run: it stores its days, the end-of-run line counts the
// exceptions per callback, and the host tells such a run from a clean and from a failed one.
TEST_F(EngineOutcomeTest, CallbacksThatThrowCompleteTheRunWithTheirCounts) {
  const HostResult r = Run({"--quiet-bars", "--on-bar", "throw", "--on-error", "throw"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  const size_t at = r.out.find("BARS ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const int bars = std::stoi(r.out.substr(at + 5));
  ASSERT_GT(bars, 1);
  // Each bar's exception is relayed to OnError, whose own exception is counted, never relayed.
  const std::string counts = "OnBar " + std::to_string(bars) + ", OnError " + std::to_string(bars);
  EXPECT_TRUE(r.Has("策略运行完毕 (策略回调抛出异常: " + counts + ")\n")) << r.out;
  EXPECT_TRUE(r.Has("RUN_STATUS=0 error=|\nCALLBACK_EXCEPTIONS=" + counts + "|")) << r.out;
  EXPECT_EQ(Rows(inst_.inst() / "Users" / "db" / "backtestDB" / "s_out" / "strategy_result" / "bt_out.db",
                 "qmx_backtest_profit_detail"),
            2);
}

// Callbacks the strategy does not define (what a binding throws for them) are reported once each,
// at warning level, counted nowhere, and not called again: two days of market events reach
// OnEventNotify once, two days of bars OnBar once (one that throws anything else is called every
// time: CallbacksThatThrowCompleteTheRunWithTheirCounts).
TEST_F(EngineOutcomeTest, AnUndefinedCallbackIsReportedOnceAndThenNoLongerCalled) {
  const HostResult r =
      Run({"--quiet-bars", "--on-event", "undefined=OnEventNotify", "--on-bar", "undefined=OnBar"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.Count("UNDEFINED OnEventNotify"), 1u) << r.out;
  EXPECT_EQ(r.Count("UNDEFINED OnBar"), 1u) << r.out;
  EXPECT_TRUE(r.Has("BARS 1\n")) << r.out;
  EXPECT_TRUE(r.Has("RUN_STATUS=0 error=|")) << r.out;
  EXPECT_FALSE(r.Has("CALLBACK_EXCEPTIONS=")) << r.out;
  const std::string log = SystemLog();
  for (const std::string name : {"OnEventNotify", "OnBar"}) {
    const std::string line = "策略回调 " + name + " 未定义";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << name << "\n" << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name;
  }
}

// A run whose end day cannot be stored (the trade module answers no total asset for it) has not
// finished, whether its end time lies before that day's evaluation (the stop timer fires first) or
// after it: the end line names the day, the run fails.
TEST_F(EngineOutcomeTest, AnEndDayThatCannotBeStoredIsNoFinishedRun) {
  setenv("FILLWORKS_ZERO_ASSETS", "1704211200", 1);  // 2024-01-03, the end day
  for (const char* end : {"15:00:00", "16:00:00"}) {
    SCOPED_TRACE(end);
    backtest_["end_time"] = Quoted(std::string("2024-01-03 ") + end);
    backtest_["backtest_id"] = Quoted(std::string("bt_end") + end[1]);
    const HostResult r = Run({"--quiet-bars"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(r.Has("RUN_STATUS=-1 error=当日结果无法保存, 已回滚并停止运行: 日期 2024-01-03")) << r.out;
    EXPECT_TRUE(r.Has("策略运行中止: 当日结果无法保存, 已回滚并停止运行: 日期 2024-01-03")) << r.out;
    EXPECT_FALSE(r.Has("策略运行完毕")) << r.out;
    EXPECT_EQ(r.Count("CB OnStop"), 1u) << r.out;
  }
  unsetenv("FILLWORKS_ZERO_ASSETS");
}

// A strategy that stops the run from OnEventNotify of a notice's fills: the notice ends there, OnStop
// is the last callback and the run reports success.
TEST_F(EngineOutcomeTest, StopFromAFillNoticeEndsTheRun) {
  backtest_["trade_time_notice"] = "true";
  const HostResult r = Run({"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar",
                            "at=10:00:00;order=sh600000,1,100", "--on-event", "at=TradeTimeNoticeB;stop"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("ORDER id=FW1 status=S")) << r.out;
  EXPECT_EQ(r.Count("STOPPED"), 1u) << r.out;
  EXPECT_EQ(r.Count("CB OnStop"), 1u) << r.out;
  EXPECT_EQ(r.out.find("CB ", r.At("CB OnStop") + 1), std::string::npos) << r.out;  // nothing after OnStop
}

// Each row damages the installation (or sets a run key); a run with a strategy is refused naming
// the cause, and so is research mode: without its data every data function would answer nothing.
// Only an installation without "qmxhost.json" (no modules at all) lets research mode go on, warned.
TEST_F(EngineOutcomeTest, ARunWithoutAWorkingDataModuleIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const TempInstall&)> damage;
    std::vector<std::string> words;  // in the refusal
    std::map<std::string, std::string> set = {};  // backtest keys set
  };
  const auto dcConfig = [](const TempInstall& i, const std::string& text) { WriteAll(i.moudles() / "dc_sdk.json", text); };
  const auto bars = [](const TempInstall& i) { return i.inst() / "Public" / "quantdata" / "hqdata" / "bars.db"; };
  const std::vector<Case> cases = {
      {"bar store missing",
       [&](const TempInstall& i) { fs::remove(bars(i)); },
       {"datacenter", "bars.db", "does not open"}},
      {"bar store not SQLite",
       [&](const TempInstall& i) {
         fs::remove(bars(i));
         WriteAll(bars(i), std::string(4096, 'x'));
       },
       {"datacenter", "bars.db", "not a database"}},
      {"bar store without its table",
       [&](const TempInstall& i) {
         fs::remove(bars(i));
         fs::copy_file(i.inst() / "Public" / "quantdata" / "auxd" / "auxd.db3", bars(i));
       },
       {"datacenter", "no such table: bars"}},
      {"data module not installed",
       [](const TempInstall& i) { fs::remove(i.moudles() / "libqmxdatacenter.so"); },
       {"datacenter", "qmxdatacenter", "not loaded"}},
      {"module parameters nested deeply",
       [](const TempInstall& i) {
         WriteAll(i.moudles() / "qmxdatacenter.json", std::string(300000, '['));
       },
       {"datacenter", "nested deeper than 100 levels"}},
      {"memory limit not a number",
       [](const TempInstall& i) {
         WriteAll(i.moudles() / "qmxdatacenter.json", "{\"memory_limit_mb\": \"much\"}");
       },
       {"datacenter", "\"memory_limit_mb\" must be a number"}},
      {"memory limit beyond a double",
       [](const TempInstall& i) {
         WriteAll(i.moudles() / "qmxdatacenter.json", "{\"memory_limit_mb\": 1e400}");
       },
       {"datacenter", "the value of \"memory_limit_mb\"", "Number too big"}},
      {"host configuration missing",
       [](const TempInstall& i) { fs::remove(i.sdkHome() / "qmxhost.json"); },
       {"qmxhost.json", "not found"}},
      {"host configuration not JSON",
       [](const TempInstall& i) { WriteAll(i.sdkHome() / "qmxhost.json", "{\"routerRules\": ["); },
       {"qmxhost.json", "parse error"}},
      // Once a crash at start-up: the invalid byte stopped a depth check, and a recursive parse
      // read on.
      {"host configuration with an invalid byte before a million levels",
       [](const TempInstall& i) {
         WriteAll(i.sdkHome() / "qmxhost.json",
                  "{\"a\":\"\xff\",\"b\":" + std::string(1000000, '['));
       },
       {"qmxhost.json", "parse error at offset 6: Invalid encoding in string."}},
      // A NUL byte once ended the text for the reader, which took what came before it.
      {"host configuration followed by a NUL byte",
       [](const TempInstall& i) {
         const fs::path file = i.sdkHome() / "qmxhost.json";
         WriteAll(file, ReadAll(file) + std::string(1, '\0') + "{\"garbage\":");
       },
       {"qmxhost.json", "A NUL byte before the end of the text."}},
      {"module parameters followed by a NUL byte",
       [](const TempInstall& i) {
         const fs::path file = i.moudles() / "qmxdatacenter.json";
         WriteAll(file, ReadAll(file) + std::string(1, '\0') + "{\"garbage\":");
       },
       {"datacenter", "qmxdatacenter.json holds a NUL byte"}},
      // The module's parameters file is named, whatever keeps it from use.
      {"module parameters not JSON",
       [](const TempInstall& i) { WriteAll(i.moudles() / "qmxdatacenter.json", "{path:"); },
       {"datacenter", "(参数文件 ", "qmxdatacenter.json): the module parameters are not a JSON object"}},
      {"module parameters a directory",
       [](const TempInstall& i) {
         fs::remove(i.moudles() / "qmxdatacenter.json");
         fs::create_directory(i.moudles() / "qmxdatacenter.json");
       },
       {"datacenter", "parameters file not read: ", "qmxdatacenter.json is not a regular file"}},
      {"module parameters past the host's bound",
       [](const TempInstall& i) {
         const fs::path file = i.moudles() / "qmxdatacenter.json";
         WriteAll(file, ReadAll(file) + std::string(1 << 20, ' '));
       },
       {"datacenter", "qmxdatacenter.json is larger than 1048576 bytes"}},
      // No store named anywhere: "mdf" without "path", the module without one of its own.
      {"no path in the data configuration, module parameters missing",
       [&](const TempInstall& i) {
         dcConfig(i, R"({"version": 1, "mdf": {}})");
         fs::remove(i.moudles() / "qmxdatacenter.json");
       },
       {"dc_sdk.json 的 \"mdf\" 没有 \"path\"", "没有自己的配置 (它的参数文件 ", "qmxdatacenter.json 不存在"}},
      {"no path in the data configuration nor in the module parameters",
       [&](const TempInstall& i) {
         dcConfig(i, R"({"mdf": {"market": "sh,sz"}})");
         WriteAll(i.moudles() / "qmxdatacenter.json", R"({"memory_limit_mb": 64})");
       },
       {"dc_sdk.json 的 \"mdf\" 没有 \"path\"", "qmxdatacenter.json 没有 \"path\""}},
      {"speed mode, no path in the module parameters",
       [](const TempInstall& i) { WriteAll(i.moudles() / "qmxdatacenter.json", "{}"); },
       {"速度模式 (speed_mode) 不把数据配置 ", "qmxdatacenter.json 没有 \"path\""},
       {{"speed_mode", "1"}}},
  };
  for (const Case& c : cases) {
    TempInstall inst;
    c.damage(inst);
    auto bt = backtest_;
    bt["install_path"] = Quoted(inst.inst().string());
    for (const auto& [key, value] : c.set) bt[key] = value;
    const HostResult r = RunHost(inst, Strategy(), JsonObject(bt), {});
    EXPECT_EQ(r.status, 3) << c.name << "\n" << r.out << r.err;
    EXPECT_FALSE(r.Has("CB OnInit")) << c.name;
    for (const std::string& w : c.words) EXPECT_TRUE(r.Has(w)) << c.name << ": " << w << "\n" << r.out;
    EXPECT_TRUE(r.Has("CStrategyEngine::Run 启动失败")) << c.name << "\n" << r.out;

    const HostResult research = RunHost(inst, Strategy(), JsonObject(bt), {"--research"});
    const bool goesOn = std::string(c.name) == "host configuration missing";
    EXPECT_TRUE(research.Has(goesOn ? "RUN_RETURNED engine=1 same=1 ctx=1" : "RUN_RETURNED engine=1 same=1 ctx=0"))
        << c.name << "\n" << research.out;
    // The refusal is printed on standard output, the warning on standard error.
    const std::string& said = goesOn ? research.err : research.out;
    for (const std::string& w : c.words) EXPECT_NE(said.find(w), std::string::npos) << c.name << ": " << w << "\n" << said;
    if (goesOn) {
      EXPECT_NE(said.find("警告: 服务主机配置 qmxhost.json 无法读取: "), std::string::npos) << said;
    }
  }
}

TEST_F(EngineOutcomeTest, DeeplyNestedInstallationFilesAreRefusedWithAMessage) {
  const std::string deep(300000, '[');
  WriteAll(inst_.moudles() / "dc_sdk.json", deep);
  WriteAll(inst_.moudles() / "qmxsvcdemo.json", "{\"id\":" + deep);
  const HostResult r = Run({"--quiet-bars"});
  // Without a data configuration the data module gets none, and the run goes on.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(SystemLog().find("dc_sdk.json 无法解析"), std::string::npos);
  EXPECT_NE(SystemLog().find("nested deeper than 100 levels"), std::string::npos);
  EXPECT_NE(SystemLog().find("模块 qmxsvcdemo 创建失败module parameters not read"), std::string::npos);
  // An invalid byte before a million levels: refused at the byte.
  WriteAll(inst_.moudles() / "dc_sdk.json", "{\"a\":\"\xff\",\"b\":" + std::string(1000000, '['));
  const HostResult again = Run({"--quiet-bars"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  const std::string log = SystemLog();
  const size_t line = log.rfind("dc_sdk.json 无法解析");
  ASSERT_NE(line, std::string::npos);
  EXPECT_LT(log.find("dc_sdk.json: Invalid encoding in string. (byte 6)", line),
            log.find('\n', line))
      << log.substr(line, 300);
}

TEST_F(EngineOutcomeTest, AQuotePushIsAnsweredNullWhenDropped) {
  const HostResult research = Run({"--research", "--after-run", "push=sync,sh600000"});
  EXPECT_TRUE(research.Has("PUSH sync answer=0")) << research.out;
  const HostResult run = Run({"--on-init", "push=sync,sh600000;push=sync,sh600000,119"});
  EXPECT_TRUE(run.Has("PUSH sync answer=1\n")) << run.out;
  EXPECT_TRUE(run.Has("PUSH sync answer=0\n")) << "the short push is dropped: " << run.out;
}

}  // namespace
}  // namespace enginetest
