// Engine start-up through qmx_engine_host over a copy of the sample installation: the service host
// and its modules, the market rules, the data-center configuration, the result database and the
// resume, and the start-ups that are refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host_runner.h"
#include "platform/china_time.h"

namespace enginetest {
namespace {

// Trading days of the sample calendar: every day from 1990 on that notrade_day.txt does not list.
std::vector<int> SampleTradingDaysUpTo(int lastDay) {
  std::ifstream in(std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/xml/notrade_day.txt");
  std::set<int> closed;
  for (int d; in >> d;) closed.insert(d);
  std::vector<int> days;
  for (int64_t t = plat::FromChina(1990, 1, 1, 12);; t += 86400) {
    const int d = plat::ChinaDate(t);
    if (d > lastDay) break;
    if (!closed.count(d)) days.push_back(d);
  }
  return days;
}

int64_t China(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return plat::FromChina(y, mo, d, h, mi, s); }

class EngineStartupTest : public ::testing::Test {
 protected:
  HostResult Run(const std::vector<std::string>& args) {
    return RunHost(inst_, JsonObject(strategy_), JsonObject(backtest_), args);
  }
  std::string SystemLog() const { return ReadAll(inst_.strategyLogDir() / "strategy.log"); }
  fs::path DbFile(const std::string& modeDir = "backtestDB/") const {
    return inst_.inst() / "Users" / "db" / (modeDir + "s_e3") / "strategy_result" / "bt_e3.db";
  }
  void Sql(const fs::path& db, const std::string& sql) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(c);
  }
  // The result schema file, which a run that writes results needs, into a bare installation.
  static void CopySchema(const fs::path& install) {
    const std::string rel = "Python/Lib/site-packages/qmxquant/util/strategy.sql";
    fs::create_directories((install / rel).parent_path());
    fs::copy_file(fs::path(QMX_SAMPLE_INSTALL) / rel, install / rel);
  }
  // A refused start: Run answers without a context, the strategy is never called, the host is
  // shut down once, the reason is printed and logged, and the host exits non-zero.
  void ExpectRefused(const HostResult& r, const std::string& reason) {
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("CStrategyEngine::Run 启动失败: " + reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.Has("RUN_RETURNED engine=1 same=1 ctx=0")) << r.out;
    EXPECT_FALSE(r.Has("CB OnInit"));
    EXPECT_FALSE(r.Has("CB OnStop"));
    const std::string log = SystemLog();
    EXPECT_NE(log.find("CStrategyEngine::Run 启动失败: " + reason), std::string::npos) << log;
    EXPECT_EQ(log.find("开始执行引擎事件循环"), std::string::npos);
  }

  TempInstall inst_;
  std::map<std::string, std::string> strategy_{{"strategyId", Quoted("s_e3")}};
  std::map<std::string, std::string> backtest_{
      {"install_path", Quoted(inst_.inst().string())},
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:30:00")},
      {"end_time", Quoted("2024-01-05 15:00:00")},
      {"backtest_id", Quoted("bt_e3")},
      {"initial_cash", "1000000"},
  };
};

TEST_F(EngineStartupTest, HostModulesAndRulesServeTheStrategy) {
  const HostResult r =
      Run({"--on-init", "ctxinfo;rpc=svcdemo/echo,hello;tradelist;lasttradeday;now", "--after-run", "stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("rpc_null=0")) << r.out;
  EXPECT_TRUE(r.Has("mr_null=0"));
  EXPECT_TRUE(r.Has("RPC svcdemo/echo err=0 data=hello|")) << r.out;
  // Trading days of "sz000001" from 30 days before the start to the end.
  EXPECT_TRUE(r.Has("TRADELIST=20231204,20231205,")) << r.out;
  EXPECT_TRUE(r.Has(",20240104,20240105|"));
  EXPECT_TRUE(r.Has("LASTTRADEDAY=20231229")) << r.out;  // 1 January is a holiday
  EXPECT_TRUE(r.Has("NOW=" + std::to_string(China(2024, 1, 2, 9, 30))));
  EXPECT_EQ(r.Count("CB OnStop"), 1u);
  EXPECT_NE(inst_.datacenterRecord().find("mrhandle=1"), std::string::npos) << inst_.datacenterRecord();
  const std::string log = SystemLog();
  EXPECT_NE(log.find("CStrategyEngine::Run mr加载完成"), std::string::npos);
  EXPECT_NE(log.find("交易日设置 20231204, 20231205"), std::string::npos);
  size_t downs = 0;
  for (size_t at = log.find("服务主机已关闭"); at != std::string::npos; at = log.find("服务主机已关闭", at + 1)) ++downs;
  EXPECT_EQ(downs, 1u);
}

TEST_F(EngineStartupTest, DataCenterGetsTheDataWindow) {
  struct Case {
    std::string frequency;  // run key "frequency" ("" : absent)
    std::string mode, start;
    int lookBack;  // trading days before the start day; 0: the file's begin stays
    bool simulated;
  };
  const std::vector<Case> cases = {
      {"", "MODE_BACKTEST", "2024-01-02 09:30:00", 3, false},
      {"min", "MODE_BACKTEST", "2024-01-02 09:30:00", 200, false},
      {"day", "MODE_BACKTEST", "2024-01-02 09:30:00", 400, false},
      {"day", "MODE_BACKTEST", "1990-06-01 09:30:00", 0, false},  // not 400 days of calendar before it
      {"day", "MODE_SIMULA", "2024-01-02 09:30:00", 0, true},
  };
  const std::vector<int> days = SampleTradingDaysUpTo(20240105);
  for (const Case& c : cases) {
    TempInstall inst;
    WriteAll(inst.moudles() / "dc_sdk.json",
             R"({"mdf": {"path": "", "market": "sh", "type": "x", "begin": 1, "end": 2}, "other": {"a": 1}})");
    auto bt = backtest_;
    bt["install_path"] = Quoted(inst.inst().string());
    bt["strategy_mode"] = Quoted(c.mode);
    bt["start_time"] = Quoted(c.start);
    bt["market_ids"] = Quoted("sh,sz");
    if (!c.frequency.empty()) bt["frequency"] = Quoted(c.frequency);
    const HostResult r = RunHost(inst, JsonObject(strategy_), JsonObject(bt), {"--research"});
    ASSERT_EQ(r.status, 0) << r.err;
    int64_t begin = 1;
    if (c.lookBack > 0) {
      const int start = c.start == "2024-01-02 09:30:00" ? 20240102 : 0;
      const auto it = std::find(days.begin(), days.end(), start);
      ASSERT_NE(it, days.end());
      const int d = *(it - c.lookBack);
      begin = plat::ChinaMidnight(d);
    }
    const int64_t end = c.simulated ? 2 : China(2024, 1, 5, 15);
    const std::string expected = "@MDFConfig={\"path\":\"" + inst.inst().string() +
                                 "/Public/quantdata/hqdata\",\"market\":\"sh,sz\",\"type\":\"dk1,dk2,dk3,dk4,dk5,mk1,mk2,"
                                 "mk3,mk4,tk1,tk2,tk3,tk4\",\"begin\":" +
                                 std::to_string(begin) + ",\"end\":" + std::to_string(end) + "}\n";
    EXPECT_NE(inst.datacenterRecord().find(expected), std::string::npos)
        << c.frequency << " " << c.mode << " " << c.start << "\n" << inst.datacenterRecord() << "\nwanted " << expected;
  }
}

TEST_F(EngineStartupTest, SpeedModeHandsNothingOver) {
  backtest_["speed_mode"] = "1";
  const HostResult r = Run({"--research"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(SystemLog().find("加载DC无需加载数据,:m_speed_mode1"), std::string::npos);
  EXPECT_EQ(inst_.datacenterRecord().find("@MDFConfig"), std::string::npos) << inst_.datacenterRecord();
}

// A "dc_sdk.json" that cannot be used leaves the data module its own configuration (the
// installation's store, "path" of its parameters): the run reads its bars, and standard error names
// the file and the fault. Without a configuration of its own the start is refused, naming them.
TEST_F(EngineStartupTest, AnUnusableDataConfigurationLeavesTheModuleItsOwn) {
  const fs::path file = inst_.moudles() / "dc_sdk.json";
  const std::string good = ReadAll(file);
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string fault;
  } cases[] = {
      {"missing", [&] { fs::remove(file); }, "文件不存在"},
      {"empty", [&] { WriteAll(file, ""); }, "文件为空"},
      {"not JSON", [&] { WriteAll(file, "{\"mdf\": {"); }, "不是 JSON: Missing a name"},
      {"followed by a NUL byte",
       [&] { WriteAll(file, good + std::string(1, '\0') + "{\"garbage\":"); },
       "不是 JSON: A NUL byte before the end of the text. (byte " + std::to_string(good.size()) +
           ")"},
      {"a lone second half of a surrogate pair",
       [&] { WriteAll(file, R"({"mdf": {"path": "\udc00"}})"); },
       "不是 JSON: The surrogate pair in string is invalid. (byte 18)"},
      {"root not an object", [&] { WriteAll(file, "[" + good + "]"); }, "顶层不是 JSON 对象"},
      {"no mdf", [&] { WriteAll(file, "{\"version\": 1}"); }, "没有 \"mdf\" 成员"},
      {"mdf not an object", [&] { WriteAll(file, "{\"mdf\": \"\"}"); }, "\"mdf\" 不是 JSON 对象"},
      {"over 1 MiB", [&] { WriteAll(file, good + std::string(1 << 20, ' ')); }, "大于 1 MiB"},
  };
  const std::string bars = "bar=sh600000,2,0," + std::to_string(China(2024, 1, 2)) + "," +
                           std::to_string(China(2024, 1, 5, 15));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    fs::remove(inst_.inst() / "Temporary" / "datacenter_standin.txt");
    const HostResult r = Run({"--research", "--after-run", bars});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.Has("DCBAR err=0 n=4 ")) << r.out;
    EXPECT_NE(r.err.find("警告: 数据配置 " + file.string() + " 未使用: " + c.fault),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("datacenter 使用它自己的配置 {\"path\":\"" + inst_.inst().string() +
                         "/Public/quantdata/hqdata\"}"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(inst_.datacenterRecord().find("@MDFConfig="), std::string::npos)
        << inst_.datacenterRecord();
  }
  // A usable file whose "mdf" names no store: the module's own is read, and standard error says so.
  WriteAll(file, R"({"version": 1, "mdf": {"market": "sh,sz"}})");
  const HostResult noPath = Run({"--research", "--after-run", bars});
  ASSERT_EQ(noPath.status, 0) << noPath.err;
  EXPECT_TRUE(noPath.Has("DCBAR err=0 n=4 ")) << noPath.out;
  EXPECT_NE(noPath.err.find("警告: 数据配置 " + file.string() + " 的 \"mdf\" 没有 \"path\"; 数据模块 datacenter "
                            "使用它自己的配置 {\"path\":\"" + inst_.inst().string() + "/Public/quantdata/hqdata\"}"),
            std::string::npos)
      << noPath.err;
  // A module without a configuration of its own: a run is refused, research mode too.
  fs::remove(file);
  WriteAll(inst_.moudles() / "qmxdatacenter.json", "{}");
  const std::string refusal = "数据配置 " + file.string() + " 不可用: 文件不存在; 数据模块 datacenter 没有自己的配置 (它的参数文件 " +
                              (inst_.moudles() / "qmxdatacenter.json").string() + " 没有 \"path\")";
  fs::remove_all(inst_.strategyLogDir());
  ExpectRefused(Run({}), refusal);
  const HostResult research = Run({"--research"});
  EXPECT_NE(research.err.find(refusal), std::string::npos) << research.err;
}

TEST_F(EngineStartupTest, StartUpsThatCannotGoOnAreRefused) {
  struct Case {
    std::string key, value;  // backtest key set to a JSON value; "strategyId" sets the strategy's
    std::string reason;
    bool research = false;
  };
  const std::string longDir(240, 'p');
  const std::vector<Case> cases = {
      {"env", Quoted("local"), "市场规则未初始化"},  // no market-rule host program for mode 2
      {"strategyId", Quoted("../up"), "strategy_id 不合法"},
      {"strategyId", Quoted(""), "strategy_id 不合法"},
      {"backtest_id", Quoted(".."), "backtest_id 不合法"},
      {"backtest_id", Quoted("a/b"), "backtest_id 不合法", true},
      {"end_time", Quoted("2031-01-05 15:00:00"), "获取交易日失败, 无法初始化"},  // beyond the calendar
  };
  for (const Case& c : cases) {
    auto bt = backtest_;
    auto st = strategy_;
    (c.key == "strategyId" ? st : bt)[c.key] = c.value;
    const HostResult r = RunHost(inst_, JsonObject(st), JsonObject(bt), c.research ? std::vector<std::string>{"--research"}
                                                                                 : std::vector<std::string>{});
    SCOPED_TRACE(c.key + "=" + c.value);
    ExpectRefused(r, c.reason);
    fs::remove_all(inst_.strategyLogDir());
  }
  {
    // A rule directory that does not fit its 255-byte field.
    TempInstall deep(TempInstall::kEmpty);
    const fs::path install = deep.root() / std::string(200, 'd') / "inst";
    for (const char* d : {"Public", "Users", "Temporary", "Python", "InstallDoc"}) fs::create_directories(install / d);
    CopySchema(install);
    auto bt = backtest_;
    bt["install_path"] = Quoted(install.string());
    const HostResult r = RunHost(deep, JsonObject(strategy_), JsonObject(bt), {});
    EXPECT_NE(r.err.find("CStrategyEngine::Run 启动失败: 市场规则目录过长(超过255字节)"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.Has("CB OnInit"));
  }
  {
    // An installation without rules: the handle is not initialised; research mode goes on.
    TempInstall empty(TempInstall::kEmpty);
    CopySchema(empty.inst());
    auto bt = backtest_;
    bt["install_path"] = Quoted(empty.inst().string());
    HostResult r = RunHost(empty, JsonObject(strategy_), JsonObject(bt), {});
    EXPECT_NE(r.err.find("CStrategyEngine::Run 启动失败: 市场规则未初始化"), std::string::npos) << r.err;
    // The refusal names the file the load failed on.
    EXPECT_NE(r.err.find("回测请用 \"backtest\"): Error: Not Exist File(" + empty.inst().string()), std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.Has("CB OnInit"));
    bt["env"] = Quoted("local");
    r = RunHost(empty, JsonObject(strategy_), JsonObject(bt), {"--research", "--after-run", "ctxinfo"});
    EXPECT_TRUE(r.Has("RUN_RETURNED engine=1 same=1 ctx=1")) << r.out;
    EXPECT_TRUE(r.Has("InitHandleMarketRuleV2 failed, ErrNo: ")) << r.out;
  }
}

TEST_F(EngineStartupTest, ResultDatabaseIsFreshPerBacktestUnlessResumed) {
  ASSERT_EQ(Run({"--after-run", "stop"}).status, 0);
  ASSERT_TRUE(fs::exists(DbFile()));
  EXPECT_EQ(Rows(DbFile(), "qmx_entrust"), 0);
  const int64_t day2 = China(2024, 1, 2) * 1000;
  const int64_t day3 = China(2024, 1, 3) * 1000;
  // Two stored days, each with its evaluation row (a day without one would be a hole a resume
  // refuses), the second with an order.
  auto fill = [&] {
    Sql(DbFile(), "INSERT INTO qmx_backtest_profit_detail (date, num_winning_trades, total_asset, pre_total_asset) "
                  "VALUES (" + std::to_string(day2) + ", '2', '1000100.000000', '1000000.000000'), (" +
                  std::to_string(day3) + ", '2', '1000200.000000', '1000100.000000')");
    Sql(DbFile(), "INSERT INTO qmx_entrust (insert_date) VALUES ('" + std::to_string(day3) + "')");
  };
  fill();
  // A fresh backtest starts empty: the rows above are gone, the run stored its own days only (an
  // evaluation row for each of 2024-01-02 to 05, benchmark or not) and placed no order.
  ASSERT_EQ(Run({"--after-run", "stop"}).status, 0);
  EXPECT_EQ(Rows(DbFile(), "qmx_backtest_profit_detail"), 4);
  EXPECT_EQ(Rows(DbFile(), "qmx_entrust"), 0);
  Sql(DbFile(), "DELETE FROM qmx_backtest_profit_detail");

  // "write_type" "1" keeps the rows and starts on the day after the last day stored in any table,
  // from the trade module's account snapshot of that day.
  fill();
  const fs::path snapshots = inst_.inst() / "Temporary" / "fillworks_accounts.db";
  // (A snapshot as written before money was kept in fen: its cash in yuan.)
  Sql(snapshots, "INSERT OR REPLACE INTO account_snapshot (strategy_id, backtest_id, day, cash, order_seq, "
                 "positions) VALUES ('s_e3', 'bt_e3', " +
                     std::to_string((China(2024, 1, 3) + 8 * 3600) / 86400) + ", '1000000', 0, '')");
  backtest_["write_type"] = Quoted("1");
  HostResult r = Run({"--on-init", "now", "--after-run", "stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("NOW=" + std::to_string(China(2024, 1, 4)))) << r.out;
  EXPECT_EQ(Rows(DbFile(), "qmx_backtest_profit_detail"), 4);  // the kept rows, then 2024-01-04 and 05
  EXPECT_NE(SystemLog().find("续跑: 已保存到 2024-01-03 00:00:00, 从 2024-01-04 00:00:00 开始, 到 2024-01-05 15:00:00 结束"),
            std::string::npos)
      << SystemLog();

  // Everything stored already: the run says so and ends at once.
  Sql(DbFile(), "INSERT INTO qmx_entrust (insert_date) VALUES ('" + std::to_string(China(2024, 1, 5) * 1000) + "')");
  r = Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(SystemLog().find("续跑: 回测已全部完成, 无需再运行"), std::string::npos);
  EXPECT_EQ(r.Count("CB OnStop"), 1u) << r.out;

  // Nothing stored to go on from: the whole backtest runs, which standard error says at the start.
  backtest_["backtest_id"] = Quoted("bt_none");
  r = Run({"--on-init", "stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path none = DbFile().parent_path() / "bt_none.db";
  EXPECT_NE(r.err.find("续跑: 没有结果数据库 " + none.string() + ", 从头运行整个回测, 从 2024-01-02 开始"),
            std::string::npos)
      << r.err;
  backtest_["backtest_id"] = Quoted("bt_e3");

  // No schema file: its line, and the run is refused (it could store nothing).
  fs::remove(inst_.inst() / "Python/Lib/site-packages/qmxquant/util/strategy.sql");
  backtest_.erase("write_type");
  backtest_["backtest_id"] = Quoted("bt_noschema");
  r = Run({"--after-run", "stop"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("无法打开 SQL 文件: strategy.sql"), std::string::npos) << r.err;
  EXPECT_EQ(r.Count("CB OnInit"), 0u);
}

// A benchmark whose bars the store lacks on days of the run: the days are named at the start (its
// figures of those days stand on its last close before them). The sample store has no bars of
// zsSR405, and none of sz000002 on its suspended 2024-01-03 and 04.
TEST_F(EngineStartupTest, ABenchmarksDaysWithoutBarsAreNamedAtTheStart) {
  const struct {
    const char* benchmark;
    const char* start;
    const char* end;
    std::string said;  // "" : nothing
  } cases[] = {
      {"sh000300", "2024-01-02 09:30:00", "2024-01-05 15:00:00", ""},
      {"sz000002", "2024-01-02 09:30:00", "2024-01-05 15:00:00", "4 个交易日中有 2 个没有日线: 2024-01-03 至 2024-01-04;"},
      // 2024-01-03's close not reached: 2024-01-02 alone.
      {"sz000002", "2024-01-02 09:30:00", "2024-01-03 14:59:00", ""},
      {"sz000002", "2024-01-02 09:30:00", "2024-01-04 15:00:00", "3 个交易日中有 2 个没有日线: 2024-01-03 至 2024-01-04;"},
      // Started after 2024-01-03's evaluation: its first day is 2024-01-04.
      {"sz000002", "2024-01-03 16:00:00", "2024-01-05 15:00:00", "2 个交易日中有 1 个没有日线: 2024-01-04;"},
      {"zsSR405", "2024-01-02 09:30:00", "2024-01-05 15:00:00", "4 个交易日中有 4 个没有日线: 2024-01-02 至 2024-01-05;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.benchmark) + " from " + c.start + " to " + c.end);
    backtest_["benchmark"] = Quoted(c.benchmark);
    backtest_["start_time"] = Quoted(c.start);
    backtest_["end_time"] = Quoted(c.end);
    const HostResult r = Run({"--on-init", "stop"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "警告: 基准 " + std::string(c.benchmark) + " 在回测的 ";
    if (c.said.empty())
      EXPECT_EQ(r.err.find(head), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find(head + c.said), std::string::npos) << r.err;
  }
}

TEST_F(EngineStartupTest, SimulatedRunsKeepTheirDatabase) {
  backtest_["strategy_mode"] = Quoted("MODE_SIMULA");
  ASSERT_EQ(Run({"--research"}).status, 0);
  const fs::path db = DbFile("simDB/");
  ASSERT_TRUE(fs::exists(db));
  Sql(db, "INSERT INTO qmx_entrust (insert_date) VALUES ('1')");
  ASSERT_EQ(Run({"--research"}).status, 0);
  EXPECT_EQ(Rows(db, "qmx_entrust"), 1);
}

}  // namespace
}  // namespace enginetest
