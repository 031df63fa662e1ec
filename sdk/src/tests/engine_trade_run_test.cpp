// Trade traffic through qmx_engine_host over a copy of the sample installation, with the
// trade-matching stand-in beside libqmxsdk.so recording every request it receives.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "host_runner.h"

namespace enginetest {
namespace {

// The close of the bar of code and unit stamped at time, from the sample store.
double StoreClose(const std::string& code, int unit, int64_t time) {
  sqlite3* db = nullptr;
  double close = NAN;
  if (sqlite3_open_v2(QMX_SAMPLE_BARS, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT close FROM bars WHERE code=?1 AND unit=?2 AND time=?3", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, unit);
      sqlite3_bind_int64(st, 3, time);
      if (sqlite3_step(st) == SQLITE_ROW) close = sqlite3_column_double(st, 0);
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return close;
}

class EngineTradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = (inst_.root() / "fillworks.record").string();
    setenv("FILLWORKS_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FILLWORKS_RECORD");
    unsetenv("FILLWORKS_SCRIPT");
  }
  HostResult Run(const std::vector<std::string>& args) {
    return RunHost(inst_, JsonObject(strategy_), JsonObject(backtest_), args);
  }
  // The recorded requests: function name of each line, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> funcs;
    std::istringstream in(ReadAll(record_));
    for (std::string line; std::getline(in, line);) funcs.push_back(line);
    return funcs;
  }
  static size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string SystemLog() const { return ReadAll(inst_.strategyLogDir() / "strategy.log"); }

  TempInstall inst_;
  std::string record_;
  std::map<std::string, std::string> strategy_{{"strategyId", Quoted("s_e5")}};
  std::map<std::string, std::string> backtest_{
      {"install_path", Quoted(inst_.inst().string())},
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:00:00")},
      {"end_time", Quoted("2024-01-03 16:00:00")},
      {"backtest_id", Quoted("bt_e5")},
      {"initial_cash", "1000000"},
      {"trade_time_notice", "true"},
  };
};

TEST_F(EngineTradeTest, OrdersFillAtStorePricesWithFeesAndTPlusOne) {
  const HostResult r =
      Run({"--quiet-bars", "--on-init",
           "set=exParams,frequency,60000;set=exParams,stock_cost_securityOpenRateAmt,3e-4;"
           "set=exParams,stock_cost_securityCloseRateAmt,0.0003;set=exParams,stock_cost_minCommission,5;"
           "set=exParams,stock_cost_securityStampRate,0.001;set=exParams,stock_cost_securityTransferRate,",
           "--on-bar", "at=09:35:00;order=sh600000,1,1000;at=10:00:00;order=sh600000,2,1000;at=10:01:00;order=sh600000,1,100,0.01"});
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);

  // The costs: "3e-4" is 0.0003, an empty text no fee.
  // Day 1: the buy placed at 09:35 fills at the next bar's notice, at the close of the minute bar
  // that ended at 09:36; the sale at 10:00 is refused (T+1); the limit far below the price never
  // fills and lapses. Day 2: both fill, a minute after their bars.
  // The trade module fills at the price tick and rounds each fee to the fen.
  const auto fen = [](double yuan) { return std::round(yuan * 100) / 100; };
  const double buy1 = fen(StoreClose("sh600000", 1, kJan2 + 9 * 3600 + 36 * 60));
  const double buy2 = fen(StoreClose("sh600000", 1, kJan2 + 86400 + 9 * 3600 + 36 * 60));
  const double sell2 = fen(StoreClose("sh600000", 1, kJan2 + 86400 + 10 * 3600 + 60));
  ASSERT_FALSE(std::isnan(buy1) || std::isnan(buy2) || std::isnan(sell2));
  EXPECT_EQ(r.Count("ORDER id=FW"), 5u) << r.out.substr(0, 4000);
  EXPECT_EQ(r.Count("ORDER id= status=E avail=0 text=fillworks: only 0 available to sell: 1000 bought today, "
                    "sellable from the next trading day (T+1)|"),
            1u);
  EXPECT_EQ(r.Count("FILL "), 3u);
  EXPECT_EQ(r.Count("engine_thread=0"), 0u);
  // The fee of the fill line that starts with head (NaN when there is none).
  const auto feeOf = [&](const std::string& head) {
    const size_t at = r.At(head);
    return at == std::string::npos ? NAN : std::atof(r.out.c_str() + at + head.size());
  };
  char head[200];
  std::snprintf(head, sizeof head, "FILL code=600000 side=1 qty=1000 price=%.4f fee=", buy1);
  EXPECT_NEAR(feeOf(head), std::max(5.0, fen(buy1 * 1000 * 0.0003)), 1e-9) << head << "\n" << r.out.substr(0, 4000);
  std::snprintf(head, sizeof head, "FILL code=600000 side=1 qty=1000 price=%.4f fee=", buy2);
  EXPECT_NEAR(feeOf(head), std::max(5.0, fen(buy2 * 1000 * 0.0003)), 1e-9) << head;
  std::snprintf(head, sizeof head, "FILL code=600000 side=2 qty=1000 price=%.4f fee=", sell2);
  EXPECT_NEAR(feeOf(head), std::max(5.0, fen(sell2 * 1000 * 0.0003)) + fen(sell2 * 1000 * 0.001), 1e-9) << head;
  // The fill reaches the strategy at the next bar's notice, never in the second of the signal.
  EXPECT_TRUE(r.Has("CB OnEventNotify TradeFillNotify now=2024-01-02 09:36:00 data=1011"));
  EXPECT_FALSE(r.Has("CB OnEventNotify TradeFillNotify now=2024-01-02 09:35:00"));

  const std::vector<std::string> req = Requests();
  ASSERT_FALSE(req.empty());
  // The costs first: a module that refuses them has not begun the run's account.
  EXPECT_EQ(req[0].rfind("TradeFeeAndAmtInit size=4320 item=432 ", 0), 0u) << req[0];
  EXPECT_EQ(req[1].rfind("TradeInit size=317 item=317 ", 0), 0u) << req[1];
  EXPECT_EQ(CountPrefix(req, "TradeOrderBegin size=150 item=150 "), 4u);
  EXPECT_EQ(CountPrefix(req, "TradeOrderEnd size=150 item=150 "), 4u);
  EXPECT_EQ(CountPrefix(req, "TradeOrderB size=301 item=301 "), 6u);
  // Around each of the 2 x 242 bars, after each of the 2 x 6 market events, after each fill.
  EXPECT_GE(CountPrefix(req, "TradeTimeNoticeB size=96 item=96 "), 2u * 242 * 2 + 2 * 6);
  const std::string log = SystemLog();
  EXPECT_NE(log.find("CStrategyEngine::Run 交易对象创建成功"), std::string::npos);
  EXPECT_NE(log.find("开盘通知 S"), std::string::npos);
}

// A rule set whose status history holds no row yet costs no security the other files name: the
// backtest buys sz300750 and is credited its bonus shares of 2022-07-21 (8 per 10).
TEST_F(EngineTradeTest, AnEmptyStatusHistoryCostsNoSecurity) {
  sqlite3* db = nullptr;
  const fs::path file = inst_.inst() / "Public" / "quantdata" / "ruledesk_data" / "db" / "status_hist.db";
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM status_hist", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  backtest_["start_time"] = Quoted("2022-07-19 09:00:00");
  backtest_["end_time"] = Quoted("2022-07-21 16:00:00");
  const HostResult r = Run({"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar",
                            "at=2022-07-19 09:35:00;order=sz300750,1,1000"});
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_FALSE(r.Has("InitHandleMarketRuleV2 failed")) << r.out.substr(0, 3000);
  EXPECT_EQ(r.Count("FILL code=300750 side=1 qty=1000 "), 1u) << r.out.substr(0, 3000);
  const fs::path results = inst_.inst() / "Users" / "db" / "backtestDB" / "s_e5" / "strategy_result" / "bt_e5.db";
  // Held at the end of 2022-07-19 and of the ex-date (00:00 China time, in milliseconds).
  const std::string held = "SELECT quantity FROM qmx_daily_position_profit WHERE instrument_id = '300750' AND "
                           "CAST(date AS INTEGER) = ";
  EXPECT_EQ(Query(results, held + "1658160000000"), "1000");
  EXPECT_EQ(Query(results, held + "1658332800000"),
            "1800");
}

// A cost text the trade module would not take as written refuses the start once OnInit has set
// it, naming the key, the text and why: nothing goes to the trade module, no bar runs.
TEST_F(EngineTradeTest, ACostTextThatIsNoFigureRefusesTheStart) {
  const struct {
    std::string text;
    std::string why;
  } cases[] = {{"0.0003abc", "不是一个数字"}, {"abc", "不是一个数字"},   {"0,0003", "不是一个数字"},
               {"-0.001", "是负数"},         {"1e19", "超出交易模块的费用范围"}, {"012", "的整数部分以 0 开头"},
               {"1e-20", "不为 0, 但交易模块只保留 12 位小数"}};
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    fs::remove(record_);
    const HostResult r = Run({"--quiet-bars", "--on-init",
                              "set=exParams,stock_cost_securityOpenRateAmt,0.0003;set=exParams,stock_cost_securityStampRate," + text});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("exParams \"stock_cost_securityStampRate\" 的值 \"" + text + "\" " + why), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.Has("CB OnStop"));
    EXPECT_TRUE(r.Has("BARS 0")) << r.out.substr(0, 2000);
    EXPECT_EQ(CountPrefix(Requests(), "TradeFeeAndAmtInit"), 0u);
    EXPECT_EQ(CountPrefix(Requests(), "TradeInit"), 0u);
  }
}

TEST_F(EngineTradeTest, WithoutNoticesNothingFills) {
  backtest_["trade_time_notice"] = "false";
  backtest_["end_time"] = Quoted("2024-01-02 16:00:00");
  const HostResult r = Run({"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar",
                            "at=09:35:00;order=sh600000,1,1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Count("ORDER id=FW1 status=S"), 1u) << r.out.substr(0, 3000);
  EXPECT_FALSE(r.Has("FILL "));
  EXPECT_EQ(CountPrefix(Requests(), "TradeTimeNoticeB"), 0u);
}

TEST_F(EngineTradeTest, ScriptedNoticeAnswers) {
  backtest_["end_time"] = Quoted("2024-01-02 09:20:00");
  struct Case {
    const char* script;
    const char* logLine;  // expected in the system log, or empty
    bool always;          // every notice shows the strategy 22 answers
  } cases[] = {
      {"*1|x|T|S\n", "TradeTimeNotice 尝试超过20次,跳出", true},
      {"*1|x|T|E\n", "", false},
      {"*1|x|T+1000|S\n", "TradeTimeNotice 交易撮合异常 tradeTime=", false},
      {"*1|x|1|S\n", "TradeTimeNotice 交易撮合异常 tradeTime=", false},  // before the previous clock
      {"*1|x|T|S|674\n", "retSize=674,LocalSize=675", false},
      {"*abc|x|T|S\n", "", false},
      {"*99999999999|x|T|S\n", "", false},
      {"*1||T|S\n", "", false},
  };
  const std::string script = (inst_.root() / "script.txt").string();
  for (const auto& c : cases) {
    WriteAll(script, c.script);
    setenv("FILLWORKS_SCRIPT", script.c_str(), 1);
    std::remove(record_.c_str());
    const HostResult r = Run({});
    ASSERT_EQ(r.status, 0) << c.script << r.err;
    const size_t notices = CountPrefix(Requests(), "TradeTimeNoticeB");
    ASSERT_GT(notices, 0u) << c.script;
    if (c.always) {
      // 22 requests per notice, each answer shown to the strategy.
      EXPECT_EQ(notices % 22, 0u) << notices;
      EXPECT_EQ(r.Count("CB OnEventNotify TradeTimeNoticeB"), notices);
    } else {
      EXPECT_EQ(r.Count("CB OnEventNotify TradeTimeNoticeB"), 0u) << c.script;
    }
    if (*c.logLine) {
      EXPECT_NE(SystemLog().find(c.logLine), std::string::npos) << c.script;
    }
  }
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST_F(EngineTradeTest, QuotePushesReachOnTick) {
  backtest_["end_time"] = Quoted("2024-01-02 09:20:00");
  const std::string longCode(40, 'x');
  const HostResult r = Run({"--on-init", "push=sync,sh600000;push=async,sz000001;push=sync,-;push=sync,sh600000,119;"
                                         "push=sync," + longCode});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fields =
      " time=1704159000123 open=10.5 current=10.75 high=11 low=10.25 volume=12345 money=132000 a5_p=10.84 b1_v=200 "
      "b5_p=10.66 status=3 num_trades=77 engine_thread=";
  // InvokeSync delivers on the pushing thread (here the engine thread), Invoke on a host worker.
  EXPECT_TRUE(r.Has("CB OnTick code=sh600000" + fields + "1")) << r.out.substr(0, 4000);
  EXPECT_TRUE(r.Has("CB OnTick code=sz000001" + fields + "0"));
  EXPECT_TRUE(r.Has("CB OnTick code=" + fields + "1"));
  EXPECT_TRUE(r.Has("CB OnTick code=" + longCode.substr(0, 31) + fields + "1"));
  EXPECT_EQ(r.Count("CB OnTick "), 4u) << "the short push is dropped";
}

// Stop inside a callback (OnBar, an OnTick nested in OnBar, OnInit) marks the stop and returns: the
// callback goes on (its trade calls still answer), no callback begins after the mark (a nested push
// is dropped), and OnStop runs once the outermost callback has returned, after an OnTick that began
// on a host thread before the mark (forced: OnBar waits until it began; it sleeps past the stop).
// In OnInit nothing reaches the trade module and no bar runs.
TEST_F(EngineTradeTest, StopInsideACallbackEndsTheRunOnceTheOutermostCallbackHasReturned) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> inOrder;  // lines that must appear in this order, the last before OnStop
    const char* beforeStop;            // a line that must come before OnStop ("" none)
    size_t ticks;                      // OnTick calls
    bool traded;                       // the trade configuration was sent
  };
  const std::string minutes = "set=exParams,frequency,60000";
  const std::vector<Case> cases = {
      {"OnBar",
       {"--quiet-bars", "--on-init", minutes, "--on-bar",
        "at=10:00:00;push=async_begun,sh600000;stop;say=after stop;push=sync,sh600000;order=sh600000,1,100",
        "--on-tick", "sleep=300;say=tick end"},
       {"PUSH async_begun rc=0 begun=1", "STOPPED", "after stop", "PUSH sync answer=0", "ORDER id=FW1 status=S"},
       "tick end",
       1,
       true},
      {"OnTick in OnBar",
       {"--quiet-bars", "--on-init", minutes, "--on-bar",
        "at=10:00:00;push=sync,sh600000;say=bar goes on;push=sync,sh600000", "--on-tick", "stop"},
       {"CB OnTick", "STOPPED", "PUSH sync answer=1", "bar goes on", "PUSH sync answer=0"},
       "",
       1,
       true},
      {"OnInit", {"--quiet-bars", "--on-init", minutes + ";stop;say=init goes on"}, {"STOPPED", "init goes on"}, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    const HostResult r = Run(c.args);
    ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 4000);
    size_t at = 0;
    for (const std::string& line : c.inOrder) {
      const size_t next = r.out.find(line, at);
      ASSERT_NE(next, std::string::npos) << line << " after " << at << "\n" << r.out.substr(0, 4000);
      at = next;
    }
    const size_t onStop = r.At("CB OnStop");
    EXPECT_LT(at, onStop) << r.out.substr(0, 4000);
    if (*c.beforeStop) {
      EXPECT_LT(r.At(c.beforeStop), onStop) << r.out.substr(0, 4000);
    }
    EXPECT_EQ(r.Count("CB OnStop"), 1u);
    // Nothing of the strategy after the mark but OnStop, and nothing after OnStop.
    EXPECT_EQ(r.out.find("CB ", r.At("STOPPED")), onStop) << r.out.substr(0, 4000);
    EXPECT_EQ(r.out.find("CB ", onStop + 1), std::string::npos);
    EXPECT_EQ(r.Count("CB OnTick"), c.ticks);
    EXPECT_TRUE(r.Has("策略运行中止")) << r.out.substr(0, 4000);
    EXPECT_EQ(CountPrefix(Requests(), "TradeInit"), c.traded ? 1u : 0u);
    EXPECT_EQ(CountPrefix(Requests(), "TradeFeeAndAmtInit"), c.traded ? 1u : 0u);
    if (!c.traded) {
      EXPECT_TRUE(r.Has("BARS 0")) << r.out.substr(0, 2000);
    }
  }
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST_F(EngineTradeTest, EventsFromTheModulesThreadArriveInOrderOnTheEngineThread) {
  setenv("FILLWORKS_EVENT_THREAD", "1", 1);
  backtest_["end_time"] = Quoted("2024-01-02 10:00:00");
  std::string orders = "at=09:35:00";
  for (int i = 0; i < 40; ++i) orders += ";order=sh600000,1,100";
  // The module's thread pushes the fills of the 09:35 notice while the engine sits in the next
  // bar: they arrive late, after the clock has moved on (the run would otherwise end first).
  orders += ";at=09:36:00;sleep=500";
  const HostResult r = Run({"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar", orders});
  unsetenv("FILLWORKS_EVENT_THREAD");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Count("FILL code=600000 side=1 qty=100 "), 40u) << r.out.substr(0, 4000);
  EXPECT_EQ(r.Count("engine_thread=1 id=FW"), 40u);
  // Delivered in the second of the notice when the thread was quick, else in the next bar's.
  EXPECT_EQ(r.Count("CB OnEventNotify TradeFillNotify now=2024-01-02 09:35:00") +
                r.Count("CB OnEventNotify TradeFillNotify now=2024-01-02 09:36:00"),
            40u);
  size_t at = 0;
  for (int i = 1; i <= 40; ++i) {
    const size_t found = r.out.find("id=FW" + std::to_string(i) + "\n", at);
    ASSERT_NE(found, std::string::npos) << "fill " << i << " missing or out of order";
    at = found;
  }
  // Each event is followed by a notice: at least one notice request per event on top of the
  // notices around the bars and market events.
  const size_t notices = CountPrefix(Requests(), "TradeTimeNoticeB");
  EXPECT_GE(notices, 2u * 31 + 3 + 40) << notices;
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// libqmxsdk.so copied into a directory of its own (with the client library it finds beside it):
// no trade module there. One planted in the installation and in the run directory is never
// loaded; the run completes without trade object, through the day's 15:40 evaluation.
TEST_F(EngineTradeTest, NoModuleBesideTheLibrary) {
  const fs::path own = inst_.root() / "sdkcopy";
  fs::create_directories(own);
  const fs::path lib = fs::path(QMX_BINARY_DIR) / "lib";
  fs::copy_file(lib / "libqmxsdk.so", own / "libqmxsdk.so");
  for (const char* dep : {"libqmxclient.so", "libqmxproto.so"}) fs::create_symlink(lib / dep, own / dep);
  const fs::path run = inst_.root() / "run";
  fs::create_directories(run);
  for (const fs::path& dir : {inst_.inst(), run, inst_.sdkHome()})
    fs::create_symlink(lib / "libFillworks.so", dir / "libFillworks.so");
  backtest_["run_path"] = Quoted(run.string());
  backtest_["end_time"] = Quoted("2024-01-02 15:45:00");
  const HostResult r = Run({"--sdk", (own / "libqmxsdk.so").string(), "--on-init", "set=exParams,frequency,60000",
                            "--on-bar", "at=09:35:00;order=sh600000,1,100"});
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_TRUE(r.Has("CB OnStop"));
  EXPECT_TRUE(r.Has("TradeInit failed\n"));
  EXPECT_TRUE(r.Has("TradeFeeAndAmtInit failed\n"));
  EXPECT_TRUE(r.Has("ORDER none|"));
  EXPECT_FALSE(fs::exists(record_)) << "a planted module was loaded";
  const std::string log = SystemLog();
  EXPECT_NE(log.find("CStrategyEngine::加载交易模块失败,请检查依赖 LoadLibrary failed: " + own.string() + "/libFillworks.so"),
            std::string::npos);
  EXPECT_NE(log.find("TradeApiSimulaImpl::InvokeSync 交易对象未创建成功"), std::string::npos);
  // The start-up calls log the missing trade object; the time notices around the day's bars and
  // the market events (two or more each), the trade begin and end notices and the evaluation's
  // queries do not, nothing would hear them: the log does not grow with the bars or the days.
  EXPECT_EQ(log.find("添加持仓失败"), std::string::npos) << "the evaluation queried positions";
  size_t missing = 0;
  for (size_t at = log.find("交易对象未创建成功"); at != std::string::npos; at = log.find("交易对象未创建成功", at + 1))
    ++missing;
  EXPECT_LE(missing, 8u) << missing;
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// The bytes of a recorded request line "FUNC size=N item=M HEX".
std::string RecordedBytes(const std::string& line) {
  const std::string hex = line.substr(line.rfind(' ') + 1);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// A simulated run: the client library's live-run operation is called once with its fixed
// arguments, the start becomes the current second, the timetable runs on the wall clock (no bar of
// the configured 2024 start fires at once) and the initial cash is what the assets answer says,
// whatever the strategy set in OnInit.
TEST_F(EngineTradeTest, SimulatedRunStartsOnTheWallClock) {
  backtest_["strategy_mode"] = Quoted("MODE_SIMULA");
  backtest_["end_time"] = Quoted("2025-01-01 00:00:00");  // already past on the wall clock
  const int64_t before = std::time(nullptr);
  const HostResult r = Run({"--on-init", "set=exParams,frequency,60000;set=backtestParams,initial_cash,5;logerr_later=300",
                            "--on-error", "get=backtestParams,initial_cash;stop"});
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_TRUE(r.Has("CB OnStop"));
  EXPECT_FALSE(r.Has("CB OnBar")) << r.out.substr(0, 3000);
  EXPECT_EQ(ReadAll(inst_.inst() / "Temporary" / "qmxclient_standin.txt"),
            "PrepareLiveRun code=0 len=1024 kind=2 buffer_zero=1\n");
  EXPECT_TRUE(r.Has("GET backtestParams initial_cash=1000000")) << r.out.substr(0, 3000);

  const std::vector<std::string> req = Requests();
  int64_t initStart = 0, assetsTime = 0, beginMs = 0;
  for (const std::string& line : req) {
    const std::string bytes = RecordedBytes(line);
    if (line.rfind("TradeInit ", 0) == 0) initStart = std::atoll(bytes.c_str() + 159);  // startTime
    if (line.rfind("TradeQryAssetsBForUser ", 0) == 0) assetsTime = std::atoll(bytes.c_str());  // reqTime
    if (line.rfind("TradeOrderBegin ", 0) == 0 && bytes.size() >= 8) std::memcpy(&beginMs, bytes.data(), 8);
  }
  EXPECT_GE(initStart, before);
  EXPECT_LE(initStart, after);
  EXPECT_EQ(assetsTime, initStart);
  EXPECT_EQ(beginMs, initStart * 1000);
  const std::string log = SystemLog();
  EXPECT_NE(log.find("CStrategyEngine::Run 实盘或仿真模式, 设置初始时间 1704157200"), std::string::npos);
  EXPECT_NE(log.find("结束任务未设置"), std::string::npos) << "the end lies behind the wall clock";
}

// "TradeEndSignal" (one zero byte) goes out once at the end of a backtest whose "write_type" is
// "1", before OnStop; never otherwise. An order placed in OnStop is refused by the engine (the run
// has ended: it would neither fill nor be stored) and never reaches the module.
TEST_F(EngineTradeTest, EndSignalOnlyWithWriteTypeOne) {
  struct Case {
    const char* writeType;  // JSON value, nullptr: absent
    size_t signals;
  } cases[] = {{"\"1\"", 1}, {"\"0\"", 0}, {"\"01\"", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    TempInstall inst;  // each run its own result database: "1" resumes after stored days
    const std::string record = (inst.root() / "fillworks.record").string();
    setenv("FILLWORKS_RECORD", record.c_str(), 1);
    auto bt = backtest_;
    bt["install_path"] = Quoted(inst.inst().string());
    bt["end_time"] = Quoted("2024-01-02 16:00:00");
    if (c.writeType) bt["write_type"] = c.writeType;
    const HostResult r = RunHost(inst, JsonObject(strategy_), JsonObject(bt),
                                 {"--quiet-bars", "--on-stop", "order=sh600000,1,100"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.Has("CB OnStop"));
    std::vector<std::string> req;
    std::istringstream in(ReadAll(record));
    for (std::string line; std::getline(in, line);) req.push_back(line);
    EXPECT_EQ(CountPrefix(req, "TradeEndSignal "), c.signals) << (c.writeType ? c.writeType : "absent");
    if (c.signals == 1) {
      ASSERT_GE(req.size(), 1u);
      EXPECT_EQ(req.back(), "TradeEndSignal size=1 item=1 00");
    }
    EXPECT_EQ(CountPrefix(req, "TradeOrderB "), 0u);
    EXPECT_TRUE(r.Has("ORDER id= status=E avail= text=回测已结束 (引擎当前时间 2024-01-02 ")) << r.out.substr(0, 3000);
  }
}

// One initial cash per run, to the fen: the evaluation and the trade module's account start from
// the same figure, read here from what the module received and booked. A cash changed in OnInit
// reaches it in the cost request's field; one the field cannot carry whole refuses the start,
// naming the key, and nothing is sent; the run text's cash the module takes from its own digits,
// whatever the field keeps of it.
TEST_F(EngineTradeTest, TheEvaluationAndTheAccountStartFromOneInitialCash) {
  const fs::path results =
      inst_.inst() / "Users" / "db" / "backtestDB" / "s_e5" / "strategy_result" / "bt_e5.db";
  const fs::path books = inst_.inst() / "Temporary" / "fillworks_accounts.db";
  const struct {
    const char* runText;
    const char* set;    // initial_cash set in OnInit ("": none)
    const char* field;  // the cost request's field at 159 in each record
    const char* fen;    // the module's cash at each day's end
    const char* total;  // each day's total_asset, as the engine writes the module's figure
  } cases[] = {
      {"1000000", "2000000", "2000000.000000", "200000000", "2000000.000000"},
      // The double nearest to the fen figure.
      {"123456789012345.67", "", "123456789012345.", "12345678901234567", "123456789012345.671875"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runText);
    fs::remove(record_);
    backtest_["initial_cash"] = c.runText;
    const HostResult r =
        Run({"--quiet-bars", "--on-init",
             *c.set ? std::string("set=backtestParams,initial_cash,") + c.set : ""});
    ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
    std::string costs;
    for (const std::string& line : Requests())
      if (line.rfind("TradeFeeAndAmtInit ", 0) == 0) costs = RecordedBytes(line);
    ASSERT_EQ(costs.size(), 4320u);
    for (size_t i = 0; i < 10; ++i)
      EXPECT_EQ(std::string(costs.c_str() + i * 432 + 159), c.field) << i;
    // Both days' ends: the module's books in fen, the evaluation against the same cash.
    const std::string booked =
        "SELECT COUNT(*) FROM account_snapshot WHERE backtest_id = 'bt_e5' "
        "AND money_unit = 'fen' AND cash = '" +
        std::string(c.fen) + "'";
    EXPECT_EQ(Query(books, booked), "2");
    EXPECT_EQ(Rows(results, "qmx_backtest_profit_detail"), 2);
    const std::string evaluated =
        "SELECT COUNT(*) FROM qmx_backtest_profit_detail WHERE "
        "strategy_profit = '0.000000' AND total_asset = '" +
        std::string(c.total) + "'";
    EXPECT_EQ(Query(results, evaluated), "2");
  }
  fs::remove(record_);
  backtest_["initial_cash"] = "1000000";
  const HostResult r =
      Run({"--quiet-bars", "--on-init", "set=backtestParams,initial_cash,123456789012345.67"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(
      r.err.find(
          "OnInit 中设置的 backtestParams \"initial_cash\" 123456789012345.67 不能完整传给交易模块: "
          "费用设置请求 (TradeFeeAndAmtInit) 的初始资金字段只容 16 个字符, 只能写成 \"123456789012345.\""),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(r.Has("BARS 0")) << r.out.substr(0, 2000);
  EXPECT_EQ(CountPrefix(Requests(), "TradeFeeAndAmtInit"), 0u);
}

}  // namespace
}  // namespace enginetest
