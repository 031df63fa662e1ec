// Runs that cannot work are refused before they touch anything and say why; a resume checks what
// it resumes; one run at a time uses a result database. Through qmx_engine_host over copies of an
// installation that holds a finished two-day backtest (result database and account snapshots).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_runner.h"

namespace enginetest {
namespace {

using Texts = std::map<std::string, std::string>;

// Every entry under root, not following links: a file's content, a link's target, "<dir>". The
// logs, which any run may write, and the data-center stand-in's record of its start are left out.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "Temporary/datacenter_standin.txt") continue;
    if (rel.rfind("Temporary/logs", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadAll(it->path());
    }
  }
  return out;
}

// The names in root that differ between two trees (for the failure message).
std::string Changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string text;
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) text += " " + k;
  for (const auto& [k, v] : b)
    if (!a.count(k)) text += " +" + k;
  return text;
}

void ExecSql(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(c);
}

// Every row of the three result tables, in order, as text.
std::string Tables(const fs::path& db) {
  std::string text;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "unreadable";
  for (const char* t : {"qmx_entrust", "qmx_daily_position_profit", "qmx_backtest_profit_detail"}) {
    sqlite3_stmt* st = nullptr;
    text += std::string("[") + t + "]\n";
    if (sqlite3_prepare_v2(c, (std::string("SELECT * FROM ") + t + " ORDER BY rowid").c_str(), -1, &st, nullptr) !=
        SQLITE_OK)
      continue;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        text += (v ? reinterpret_cast<const char*>(v) : "NULL") + std::string("|");
      }
      text += "\n";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return text;
}

const char kTwoOrders[] = "at=2024-01-02 09:35:00;order=sh600000,1,100;at=2024-01-03 10:00:00;order=sh600000,1,200";

// Starts the host in a process of its own with the texts written under name; its standard output
// and error go to the file out. Returns the process id.
pid_t StartHost(const TempInstall& inst, const std::string& name, const std::string& strategyJson,
                const std::string& backtestJson, const std::vector<std::string>& args, fs::path* out) {
  *out = inst.root() / (name + ".out");
  std::vector<std::string> argv = HostArgv(inst, name + "_", strategyJson, backtestJson, args);
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(QMX_ENGINE_HOST, cargs.data());
    _exit(127);
  }
  return pid;
}

// Whether the file comes to hold text within 120 s (a hang guard: a loaded machine starts a host
// slowly).
bool WaitFor(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 2400; ++i) {
    if (ReadAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A gate a host waits at ("wait_file=PATH,MS"; its "WaitAt" command) until the test opens it, so
// that a window another process must reach is held by the test, not by a sleep. Opened at the
// latest as it goes (an assertion that ends the test early lets the host go on).
class Gate {
 public:
  explicit Gate(fs::path path) : path_(std::move(path)) { fs::remove(path_); }
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // The host's command that waits at the gate (a hang guard of 10 minutes).
  std::string WaitAt() const { return "wait_file=" + path_.string() + ",600000"; }
  void Open() { WriteAll(path_, ""); }

 private:
  fs::path path_;
};

class EngineRefusalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new TempInstall();
    const HostResult r = RunHost(*base_, JsonObject(Strategy()), JsonObject(Backtest(*base_)), RunArgs());
    ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
    ASSERT_TRUE(fs::exists(ResultDb(*base_)));
    ASSERT_TRUE(fs::exists(Snapshots(*base_)));
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  static Texts Strategy() { return {{"strategyId", Quoted("s_r")}}; }
  static Texts Backtest(const TempInstall& inst) {
    return {
        {"install_path", Quoted(inst.inst().string())},
        {"env", Quoted("backtest")},
        {"strategy_mode", Quoted("MODE_BACKTEST")},
        {"start_time", Quoted("2024-01-02 09:30:00")},
        {"end_time", Quoted("2024-01-03 16:00:00")},
        {"backtest_id", Quoted("bt_r")},
        {"benchmark", Quoted("sh000300")},
        {"initial_cash", "1000000"},
        {"trade_time_notice", "true"},
    };
  }
  static std::vector<std::string> RunArgs() {
    return {"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar", kTwoOrders};
  }
  static fs::path ResultDb(const TempInstall& inst) {
    return inst.inst() / "Users/db/backtestDB/s_r/strategy_result/bt_r.db";
  }
  static fs::path Snapshots(const TempInstall& inst) { return inst.inst() / "Temporary/fillworks_accounts.db"; }

  // A copy of the installation with its finished backtest.
  static std::unique_ptr<TempInstall> Copy() {
    auto inst = std::make_unique<TempInstall>(TempInstall::kEmpty);
    fs::remove_all(inst->inst());
    fs::copy(base_->inst(), inst->inst(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return inst;
  }

  static TempInstall* base_;
};

TempInstall* EngineRefusalTest::base_ = nullptr;

TEST_F(EngineRefusalTest, BadRunsAreRefusedBeforeTheyTouchAnything) {
  struct Case {
    std::string name;
    Texts set;                       // backtest members replaced ("" : removed); "strategyId" in the strategy text
    std::vector<std::string> words;  // the message holds them (standard output or error)
    std::function<void(TempInstall&)> setup = nullptr;
    bool research = false;
    bool afterOnInit = false;  // refused once OnInit has run (the tables are made after it)
  };
  const fs::path hostDir = fs::path(QMX_ENGINE_HOST).parent_path();
  const std::vector<Case> cases = {
      {"no installation", {{"install_path", ""}}, {"install_path 与 run_path 均为空"}},
      {"no installation, research", {{"install_path", ""}}, {"install_path 与 run_path 均为空"}, nullptr, true},
      {"missing installation", {{"install_path", Quoted("/nonexistent/qmx/inst")}}, {"install_path 不存在", "/nonexistent/qmx/inst"}},
      {"installation under an unexpanded home", {{"install_path", Quoted("~/qmx-first")}},
       {"install_path 不存在", "\"~/qmx-first\"", "\"~\" 按原样理解"}},
      {"installation is a file", {{"install_path", "FILE"}}, {"install_path 不是目录"}},
      {"no initial cash", {{"initial_cash", ""}}, {"initial_cash"}},
      {"zero initial cash", {{"initial_cash", "0"}}, {"initial_cash"}},
      {"negative initial cash", {{"initial_cash", "-5"}}, {"initial_cash"}},
      {"huge initial cash", {{"initial_cash", "1e308"}}, {"initial_cash"}},
      // Past 1e15 as written, though its double is 1e15 itself.
      {"initial cash a fen past 1e15", {{"initial_cash", "1000000000000000.001"}},
       {"initial_cash 缺失或不可用: 1000000000000000.001"}},
      {"initial cash not finite", {{"initial_cash", Quoted("Infinity")}}, {"initial_cash"}},
      {"initial cash not a number", {{"initial_cash", Quoted("NaN")}}, {"initial_cash"}},
      {"initial cash a word", {{"initial_cash", Quoted("much")}}, {"backtestParam 解析失败", "initial_cash"}},
      {"write_type a number", {{"write_type", "2"}}, {"\"write_type\" 类型不正确"}},
      {"write_type a bool", {{"write_type", "true"}}, {"\"write_type\" 类型不正确"}},
      {"write_type a list", {{"write_type", "[\"1\"]"}}, {"\"write_type\" 类型不正确"}},
      {"env a number", {{"env", "5"}}, {"\"env\" 类型不正确"}},
      {"frequency a number", {{"frequency", "60"}}, {"\"frequency\" 类型不正确"}},
      {"market_ids a list", {{"market_ids", "[\"sh\"]"}}, {"\"market_ids\" 类型不正确"}},
      {"speed_mode a text that holds no number", {{"speed_mode", Quoted("fast")}}, {"\"speed_mode\" 类型不正确"}},
      {"speed_mode a text past the largest number", {{"speed_mode", Quoted("1e309")}}, {"\"speed_mode\" 类型不正确"}},
      {"a number text with a leading zero", {{"log_level", Quoted("012")}}, {"backtestParam 解析失败", "(log_level)", "\"012\""}},
      {"strategy_mode 99", {{"strategy_mode", "99"}}, {"strategy_mode", "99"}},
      {"strategy_mode unknown name", {{"strategy_mode", Quoted("MODE_FAST")}}, {"strategy_mode", "MODE_FAST"}},
      {"start equals end", {{"end_time", Quoted("2024-01-02 09:30:00")}}, {"[2024-01-02 09:30:00, 2024-01-02 09:30:00]"}},
      {"no trading day", {{"start_time", Quoted("2024-01-06 09:30:00")}, {"end_time", Quoted("2024-01-07 15:00:00")}},
       {"[2024-01-06 09:30:00, 2024-01-07 15:00:00]", "没有交易日"}},
      {"unknown benchmark", {{"benchmark", Quoted("sh999999")}}, {"benchmark \"sh999999\""}},
      // The run takes the lock before it looks at the database; refused, it leaves no lock file.
      {"unknown benchmark, no lock file yet", {{"benchmark", Quoted("sh999999")}}, {"benchmark \"sh999999\""},
       [](TempInstall& i) { fs::remove(ResultDb(i).string() + ".lock"); }},
      {"empty backtest id", {{"backtest_id", Quoted("")}}, {"backtest_id 不合法"}},
      {"no backtest id", {{"backtest_id", ""}}, {"backtest_id 不合法"}},
      {"result directory is a file", {}, {"结果目录不是目录"},
       [](TempInstall& i) {
         fs::remove_all(i.inst() / "Users/db/backtestDB/s_r/strategy_result");
         WriteAll(i.inst() / "Users/db/backtestDB/s_r/strategy_result", "x");
       }},
      {"result database is a directory", {}, {"结果数据库无法写入", "bt_r.db"},
       [](TempInstall& i) {
         fs::remove(ResultDb(i));
         fs::create_directories(ResultDb(i));
       }},
      {"result database is no database", {}, {"结果数据库无法使用", "bt_r.db"},
       [](TempInstall& i) { WriteAll(ResultDb(i), std::string(4096, 'x')); }},
      {"no schema file", {}, {"结果表结构文件无法打开", "无法打开 SQL 文件: strategy.sql"},
       [](TempInstall& i) { fs::remove(i.inst() / "Python/Lib/site-packages/qmxquant/util/strategy.sql"); }},
      // Its DROPs ran before the failing statement: rolled back, the finished run's tables stay,
      // and the trade module's account too (its "TradeInit" comes last in that transaction).
      {"a schema statement fails", {},
       {"结果表结构文件 ", "strategy.sql 执行失败, 结果数据库未改动: no such table: no_such_table"},
       [](TempInstall& i) {
         const fs::path schema = i.inst() / "Python/Lib/site-packages/qmxquant/util/strategy.sql";
         WriteAll(schema, ReadAll(schema) + ";\nINSERT INTO no_such_table VALUES (1);\n");
       },
       false, true},
  };
  std::vector<Case> all = cases;
  if (geteuid() != 0) {  // the superuser writes anywhere
    all.push_back({"result directory not writable", {}, {"结果目录不可写"},
                   [](TempInstall& i) { fs::permissions(ResultDb(i).parent_path(), fs::perms::owner_read | fs::perms::owner_exec); }});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    auto inst = Copy();
    if (c.setup) c.setup(*inst);
    Texts bt = Backtest(*inst), st = Strategy();
    for (const auto& [k, v] : c.set) {
      Texts& texts = k == "strategyId" ? st : bt;
      if (v.empty()) {
        texts.erase(k);
      } else {
        texts[k] = v == "FILE" ? Quoted((inst->inst() / "Public/quantdata/hqdata/bars.db").string()) : v;
      }
    }
    const auto before = Tree(inst->inst());
    const auto hostBefore = Tree(hostDir / "Temporary");
    std::vector<std::string> args = RunArgs();
    if (c.research) args = {"--research"};
    const HostResult r = RunHost(*inst, JsonObject(st), JsonObject(bt), args);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said.substr(0, 2000);
    for (const std::string& w : c.words) EXPECT_NE(said.find(w), std::string::npos) << w << "\n" << said.substr(0, 2000);
    EXPECT_EQ(r.Has("CB OnInit"), c.afterOnInit);
    const auto after = Tree(inst->inst());
    EXPECT_TRUE(before == after) << "changed:" << Changed(before, after);
    for (const char* d : {"Users", "Temporary", "project"})
      EXPECT_FALSE(fs::exists(hostDir / d) && !fs::exists(inst->root() / d)) << "written beside the host: " << d;
    EXPECT_TRUE(hostBefore == Tree(hostDir / "Temporary"));
    std::error_code ignored;
    fs::permissions(ResultDb(*inst).parent_path(), fs::perms::owner_all, ignored);
  }
}

// Unknown values are warned about and replaced. The markets of "market_ids" are those of the market
// rules (Beijing's stocks and the financial futures exchange's included): another is dropped.
TEST_F(EngineRefusalTest, UnknownValuesAreWarnedAndReplaced) {
  const struct {
    const char* marketIds;
    const char* kept;
    std::string warning;  // "": none
  } cases[] = {
      {"sh,xx", "sh", "market_ids \"sh,xx\" 中有未知的市场 \"xx\", 改用 \"sh\""},
      {"sh,sz,bj", "sh,sz,bj", ""},
      {"bj,zj,sq,gq,zs,ds,hk", "bj,zj,sq,gq,zs,ds",
       "market_ids \"bj,zj,sq,gq,zs,ds,hk\" 中有未知的市场 \"hk\", 改用 \"bj,zj,sq,gq,zs,ds\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marketIds);
    auto inst = Copy();
    Texts bt = Backtest(*inst);
    bt["frequency"] = Quoted("1m");
    bt["slippage_type"] = Quoted("SP_PERCENT");
    bt["market_ids"] = Quoted(c.marketIds);
    const HostResult r =
        RunHost(*inst, JsonObject(Strategy()), JsonObject(bt), {"--on-init", "get=exParams,market_ids;stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = ReadAll(inst->strategyLogDir() / "strategy.log");
    for (const std::string& w : {std::string("frequency \"1m\" 未知"),
                                std::string("slippage_type \"SP_PERCENT\" 未知, 改用 SP_VALUE"), c.warning}) {
      if (w.empty()) continue;
      EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
      EXPECT_NE(log.find(w), std::string::npos) << w;
    }
    if (c.warning.empty()) {
      EXPECT_EQ(r.err.find("market_ids"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.Has("GET exParams market_ids=" + std::string(c.kept) + "|")) << r.out;
  }
}

// A resume that would not continue the stored backtest is refused and leaves its results and
// snapshots as they were, byte for byte: damaged results or snapshots, rows of another backtest
// id, a trading day without its evaluation row, other texts or another OnInit than the stored
// run's. Every such refusal starts with "续跑被拒绝: "; "DB" in the words stands for the path of the
// result database.
TEST_F(EngineRefusalTest, AResumeRefusesDamagedResultsAndSnapshots) {
  struct Case {
    std::string name;
    std::function<void(TempInstall&)> damage;
    std::vector<std::string> words;
    Texts set = {};  // backtest members replaced
    std::vector<std::string> args = RunArgs();
    bool afterOnInit = false;  // refused once OnInit ran: OnStop runs too
  };
  auto patch = [](const fs::path& p, size_t at, const std::string& bytes) {
    std::string text = ReadAll(p);
    ASSERT_GE(text.size(), at + bytes.size());
    text.replace(at, bytes.size(), bytes);
    WriteAll(p, text);
  };
  const std::string different = "续跑被拒绝: 与已保存的回测不同: ";
  const std::vector<Case> cases = {
      {"truncated file",
       [](TempInstall& i) { fs::resize_file(ResultDb(i), fs::file_size(ResultDb(i)) / 2); },
       {"续跑被拒绝: 结果数据库 DB 未通过完整性检查: database disk image is malformed"}},
      {"changed header", [&](TempInstall& i) { patch(ResultDb(i), 0, "SQLite format 9"); },
       {"结果数据库无法使用: DB: file is not a database"}},
      {"dropped table beside stored rows",
       [](TempInstall& i) { ExecSql(ResultDb(i), "DROP TABLE qmx_daily_position_profit"); },
       {"续跑被拒绝: 结果数据库 DB 缺少 表 qmx_daily_position_profit, 而其他表已有记录"}},
      // The table's root page overwritten: only the integrity check reads it before any row.
      {"changed page",
       [&](TempInstall& i) {
         const size_t page = std::stoul(Query(ResultDb(i), "PRAGMA page_size"));
         const size_t root = std::stoul(
             Query(ResultDb(i), "SELECT rootpage FROM sqlite_master WHERE name = 'qmx_daily_position_profit'"));
         patch(ResultDb(i), (root - 1) * page, std::string(16, '\x5a'));
       },
       {"续跑被拒绝: 结果数据库 DB 未通过完整性检查: database disk image is malformed"}},
      {"row dated after the window",
       [](TempInstall& i) {
         ExecSql(ResultDb(i), "INSERT INTO qmx_entrust (backtest_id, insert_date) VALUES ('bt_r', '1706716800000')");
       },
       {"续跑被拒绝: 结果数据库 DB 表 qmx_entrust 有日期 1706716800000 (2024-02-01) 的记录, 不在回测区间 "
        "[2024-01-02 00:00:00, 2024-01-05 16:00:00] 内"}},
      {"no snapshot", [](TempInstall& i) { ExecSql(Snapshots(i), "DELETE FROM account_snapshot"); },
       {"续跑被拒绝: 交易模块的账户快照与结果数据库 (已保存到 2024-01-03) 不一致: ", "没有账户快照"}, {}, RunArgs(), true},
      {"snapshot of another day",
       [](TempInstall& i) { ExecSql(Snapshots(i), "DELETE FROM account_snapshot WHERE day = (SELECT MAX(day) FROM account_snapshot)"); },
       {"续跑被拒绝: 交易模块的账户快照与结果数据库 (已保存到 2024-01-03) 不一致: ", "2024-01-02 的, 不是 2024-01-03"}, {},
       RunArgs(), true},
      // Refused once the service host has started: nothing of the results was touched yet.
      {"whole results, refused later",
       [](TempInstall& i) { WriteAll(i.sdkHome() / "qmxhost.json", "{broken"); }, {"服务主机配置 qmxhost.json 无法读取"}},
      // A copied file: every row and the record name another backtest.
      {"rows of another backtest id",
       [](TempInstall& i) {
         ExecSql(ResultDb(i), "UPDATE qmx_entrust SET backtest_id = 'bt_x'; UPDATE qmx_daily_position_profit SET "
                              "backtest_id = 'bt_x'; UPDATE qmx_backtest_profit_detail SET backtest_id = 'bt_x'; "
                              "UPDATE qmx_run_record SET value = 'bt_x' WHERE name = 'backtest_id'");
       },
       {"续跑被拒绝: 结果数据库 DB 表 qmx_entrust 有另一个回测 \"bt_x\" 的记录 (本回测 backtest_id \"bt_r\")"}},
      // Days 2024-01-02 to 05 stored (a resume of the two stored days), then day 3's row deleted.
      {"a trading day without its evaluation row",
       [](TempInstall& i) {
         Texts bt = Backtest(i);
         bt["end_time"] = Quoted("2024-01-05 16:00:00");
         bt["write_type"] = Quoted("1");
         ASSERT_EQ(RunHost(i, JsonObject(Strategy()), JsonObject(bt), RunArgs()).status, 0);
         ExecSql(ResultDb(i), "DELETE FROM qmx_backtest_profit_detail WHERE date = 1704211200000");
       },
       {"续跑被拒绝: 结果数据库 DB 缺少交易日 2024-01-03 的评估记录 (已保存 2024-01-02 至 2024-01-05)"}},
      {"another initial_cash", nullptr,
       {different + "回测参数 \"initial_cash\" 已保存为 \"1000000\", 本次为 \"2000000\"", "(结果数据库 DB)"},
       {{"initial_cash", "2000000.0"}}},
      {"another benchmark", nullptr,
       {different + "回测参数 \"benchmark\" 已保存为 \"sh000300\", 本次为 \"sh000001\""}, {{"benchmark", Quoted("sh000001")}}},
      {"another start_time", nullptr,
       {different + "回测参数 \"start_time\" 已保存为 \"2024-01-02 09:30:00\", 本次为 \"2024-01-02 09:31:00\""},
       {{"start_time", Quoted("2024-01-02 09:31:00")}}},
      {"a run key", nullptr, {different + "运行参数 \"market_ids\" 已保存为 \"sh,sz\", 本次为 \"sh\""},
       {{"market_ids", Quoted("sh")}}},
      {"a cost set by OnInit", nullptr,
       {different + "OnInit 设置的 exParams \"stock_cost_minCommission\" 已保存为 (无), 本次为 \"5\"", "(结果数据库 DB)"},
       {},
       {"--quiet-bars", "--on-init", "set=exParams,frequency,60000;set=exParams,stock_cost_minCommission,5", "--on-bar",
        kTwoOrders},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = Copy();
    if (c.damage) c.damage(*inst);
    Texts bt = Backtest(*inst);
    bt["end_time"] = Quoted("2024-01-05 16:00:00");
    bt["write_type"] = Quoted("1");
    for (const auto& [k, v] : c.set) bt[k] = v;
    const auto before = Tree(inst->inst());
    const HostResult r = RunHost(*inst, JsonObject(Strategy()), JsonObject(bt), c.args);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said.substr(0, 2000);
    for (std::string w : c.words) {
      const size_t db = w.find("DB");
      if (db != std::string::npos) w.replace(db, 2, ResultDb(*inst).string());
      EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << said.substr(0, 3000);
    }
    EXPECT_EQ(r.Has("CB OnInit"), c.afterOnInit);
    EXPECT_EQ(r.Has("CB OnStop"), c.afterOnInit);
    EXPECT_FALSE(r.Has("CB OnBar"));
    const auto after = Tree(inst->inst());
    EXPECT_TRUE(before == after) << "changed:" << Changed(before, after);
  }
}

TEST_F(EngineRefusalTest, AResumeSaysFromWhichDayAndARerunThatItIsComplete) {
  auto inst = Copy();
  Texts bt = Backtest(*inst);
  bt["end_time"] = Quoted("2024-01-05 16:00:00");
  bt["write_type"] = "1";  // the number reads as "1"
  HostResult r = RunHost(*inst, JsonObject(Strategy()), JsonObject(bt), RunArgs());
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 2000);
  EXPECT_TRUE(r.Has("续跑: 已保存到 2024-01-03, 从 2024-01-04 继续运行")) << r.out.substr(0, 2000);
  r = RunHost(*inst, JsonObject(Strategy()), JsonObject(bt), RunArgs());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("续跑: 回测已全部完成 (已保存到 2024-01-05), 无需再运行")) << r.out.substr(0, 2000);

  // A database left while its tables were being made holds no day: the tables are made and the
  // run starts at its first day.
  auto fresh = Copy();
  fs::remove(ResultDb(*fresh));
  ExecSql(ResultDb(*fresh), "CREATE TABLE qmx_entrust (backtest_id)");
  bt = Backtest(*fresh);
  bt["write_type"] = Quoted("1");
  r = RunHost(*fresh, JsonObject(Strategy()), JsonObject(bt), RunArgs());
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 2000);
  EXPECT_EQ(Tables(ResultDb(*fresh)), Tables(ResultDb(*base_)));
}

// A fresh run keeps what decides its results beside them; a resume of a database whose record
// lacks the exParams (the process ended between the schema and OnInit) stores them then; one
// made before the record existed resumes with a warning.
TEST_F(EngineRefusalTest, TheRunRecordKeepsWhatDecidesTheResults) {
  const fs::path db = ResultDb(*base_);
  auto value = [](const fs::path& file, const std::string& part, const std::string& name) {
    return Query(file, "SELECT value FROM qmx_run_record WHERE part = '" + part + "' AND name = '" + name + "'");
  };
  struct Row {
    const char* part;
    const char* name;
    const char* value;
  } stored[] = {
      {"backtest", "initial_cash", "1000000"},     {"backtest", "strategy_mode", "MODE_BACKTEST"},
      {"backtest", "trade_time_notice", "true"},   {"backtest", "end_time", "2024-01-03 16:00:00"},
      {"run_keys", "env", "backtest"},             {"run_keys", "market_ids", "sh,sz"},
      {"exParams", "frequency", "60000"},          {"record", "exParams", "stored"},
      {"run_end", "1", "2024-01-03 16:00:00"},
  };
  for (const Row& row : stored) EXPECT_EQ(value(db, row.part, row.name), row.value) << row.name;
  EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM qmx_run_record WHERE part NOT IN ('backtest', 'run_keys', 'exParams', "
                      "'record', 'run_end') OR name = 'is_on_bar'"),
            "0");

  const std::vector<std::string> withCost = {"--quiet-bars", "--on-init",
                                             "set=exParams,frequency,60000;set=exParams,stock_cost_minCommission,5",
                                             "--on-bar", kTwoOrders};
  auto inst = Copy();
  ExecSql(ResultDb(*inst), "DELETE FROM qmx_run_record WHERE part IN ('exParams', 'record')");
  Texts bt = Backtest(*inst);
  bt["write_type"] = Quoted("1");
  bt["end_time"] = Quoted("2024-01-04 16:00:00");
  bt["log_level"] = "3";  // the log fields may change
  HostResult r = RunHost(*inst, JsonObject(Strategy()), JsonObject(bt), withCost);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value(ResultDb(*inst), "exParams", "stock_cost_minCommission"), "5");
  bt["end_time"] = Quoted("2024-01-05 16:00:00");
  r = RunHost(*inst, JsonObject(Strategy()), JsonObject(bt), RunArgs());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("续跑被拒绝: 与已保存的回测不同: OnInit 设置的 exParams \"stock_cost_minCommission\" 已保存为 \"5\", "
                       "本次为 (无)"),
            std::string::npos)
      << r.err;

  auto older = Copy();
  ExecSql(ResultDb(*older), "DROP TABLE qmx_run_record");
  bt = Backtest(*older);
  bt["write_type"] = Quoted("1");
  bt["end_time"] = Quoted("2024-01-04 16:00:00");
  r = RunHost(*older, JsonObject(Strategy()), JsonObject(bt), RunArgs());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("警告: 结果数据库 " + ResultDb(*older).string() +
                       " 没有运行记录 (旧版本建立): 无法确认续跑的是同一回测, 照常续跑"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.Has("续跑: 已保存到 2024-01-03, 从 2024-01-04 继续运行")) << r.out.substr(0, 2000);
}

TEST_F(EngineRefusalTest, ASecondRunOnTheSameIdsIsRefusedWhileTheFirstRuns) {
  auto inst = Copy();
  fs::path out;
  // The first run waits inside its first bar until the others have been tried.
  Gate gate(inst->root() / "first.go");
  const pid_t first =
      StartHost(*inst, "first", JsonObject(Strategy()), JsonObject(Backtest(*inst)),
                {"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar",
                 "at=2024-01-02 09:31:00;now;" + gate.WaitAt() + ";" + kTwoOrders},
                &out);
  ASSERT_GE(first, 0);
  // The first run holds the lock from its start, and names itself in the lock file once its start
  // is accepted (after OnInit): it has by its first bar.
  ASSERT_TRUE(WaitFor(out, "NOW="));
  const auto before = Tree(inst->inst() / "Users");
  const HostResult second = RunHost(*inst, JsonObject(Strategy()), JsonObject(Backtest(*inst)), RunArgs());
  EXPECT_NE(second.status, 0);
  EXPECT_NE((second.out + second.err).find("另一个运行正在使用同一策略、同一回测的结果数据库"), std::string::npos)
      << second.out << second.err;
  // The refusal names the holder, whose id the lock file holds.
  EXPECT_NE(second.err.find("持有者进程号 " + std::to_string(first)), std::string::npos) << second.err;
  EXPECT_EQ(ReadAll(ResultDb(*inst).string() + ".lock"), std::to_string(first) + "\n");
  EXPECT_FALSE(second.Has("CB OnInit"));
  const auto after = Tree(inst->inst() / "Users");
  EXPECT_TRUE(before == after) << "changed:" << Changed(before, after);
  // Other ids go on beside it.
  Texts other = Backtest(*inst);
  other["backtest_id"] = Quoted("bt_other");
  const HostResult third = RunHost(*inst, JsonObject(Strategy()), JsonObject(other), RunArgs());
  EXPECT_EQ(third.status, 0) << third.err;

  gate.Open();
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(out).substr(0, 2000);
  EXPECT_NE(ReadAll(out).find("WAITED ok"), std::string::npos) << ReadAll(out).substr(0, 2000);
  EXPECT_EQ(Tables(ResultDb(*inst)), Tables(ResultDb(*base_)));
}

// The lock goes with the run, not with the process: a host that lives on after its run (a
// notebook after runpy) leaves a lock file that names no holder, and a second run of the same ids
// goes on beside it.
TEST_F(EngineRefusalTest, AProcessThatLivesOnAfterItsRunDoesNotBlockTheNext) {
  auto inst = Copy();
  const fs::path lock = ResultDb(*inst).string() + ".lock";
  // The first host lives on after its run until the second run has been made.
  Gate gate(inst->root() / "first.go");
  std::vector<std::string> args = RunArgs();
  args.insert(args.end(), {"--after-run", gate.WaitAt()});
  fs::path out;
  const pid_t first = StartHost(*inst, "first", JsonObject(Strategy()), JsonObject(Backtest(*inst)), args, &out);
  ASSERT_GE(first, 0);
  const bool returned = WaitFor(out, "RUN_RETURNED");
  EXPECT_TRUE(returned) << ReadAll(out).substr(0, 2000);
  if (returned) {
    EXPECT_EQ(ReadAll(lock), "");
    const HostResult second = RunHost(*inst, JsonObject(Strategy()), JsonObject(Backtest(*inst)), RunArgs());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.Has("RUN_STATUS=0")) << second.out.substr(0, 2000);
    EXPECT_EQ(Tables(ResultDb(*inst)), Tables(ResultDb(*base_)));
  }
  gate.Open();
  int status = 0;
  EXPECT_EQ(waitpid(first, &status, 0), first);
  EXPECT_NE(ReadAll(out).find("WAITED ok"), std::string::npos) << ReadAll(out).substr(0, 2000);
}

// A run whose lock file is removed or replaced while it runs (another run of the same ids may
// have taken a new one) stores no further day: its next day is not stored, OnStop runs, and the
// run fails naming the day and the lock file.
TEST_F(EngineRefusalTest, ALostLockFileStopsTheRunBeforeItsNextDay) {
  struct Case {
    const char* name;
    void (*lose)(const fs::path& lock);
    const char* words;
  } cases[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }, "锁文件已被删除"},
      {"replaced",
       [](const fs::path& lock) {
         WriteAll(lock.string() + ".new", "");
         fs::rename(lock.string() + ".new", lock);
       },
       "锁文件已被替换"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = Copy();
    Texts bt = Backtest(*inst);
    bt["end_time"] = Quoted("2024-01-05 16:00:00");
    fs::path out;
    // The run waits inside its second day (the first stored) until the lock file is lost.
    Gate gate(inst->root() / "run.go");
    const pid_t run =
        StartHost(*inst, "run", JsonObject(Strategy()), JsonObject(bt),
                  {"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar",
                   std::string(kTwoOrders) + ";at=2024-01-03 10:30:00;now;" + gate.WaitAt()},
                  &out);
    ASSERT_GE(run, 0);
    const bool inside = WaitFor(out, "NOW=");
    EXPECT_TRUE(inside) << ReadAll(out).substr(0, 2000);
    if (inside) c.lose(ResultDb(*inst).string() + ".lock");
    gate.Open();
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    const std::string said = ReadAll(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << said.substr(0, 2000);
    EXPECT_NE(said.find("RUN_STATUS=-1"), std::string::npos) << said.substr(0, 2000);
    for (const char* w : {"当日结果无法保存", "2024-01-03", c.words})
      EXPECT_NE(said.find(w), std::string::npos) << w << "\n" << said.substr(0, 2000);
    EXPECT_NE(said.find("CB OnStop"), std::string::npos);
    EXPECT_EQ(Query(ResultDb(*inst), "SELECT COUNT(*) FROM qmx_backtest_profit_detail"), "1");
    // The first day's order only: the second day's is not stored.
    EXPECT_EQ(Query(ResultDb(*inst), "SELECT group_concat(order_ref) FROM qmx_entrust"), "FW1");
  }
}

}  // namespace
}  // namespace enginetest
