// The start-up pieces that stand on their own: time texts, the trading calendar and its night
// rules, the result database (paths, schema rule, history, last stored day), run ids and the
// data-center configuration.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "marketrule/TradingDay.h"
#include "platform/china_time.h"
#include "results/strategy_estimate.h"
#include "strategy_engine/data_module_config.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/trade_calendar.h"

namespace {

namespace fs = std::filesystem;

int64_t China(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return plat::FromChina(y, mo, d, h, mi, s); }

TEST(StringToTime, ReadsTheFourFormsInChinaTime) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  for (const Case& c : {Case{"20240315", China(2024, 3, 15)}, Case{"2024-03-15", China(2024, 3, 15)},
                        Case{"20240315093005", China(2024, 3, 15, 9, 30, 5)},
                        Case{"2024-03-15 09:30:05", China(2024, 3, 15, 9, 30, 5)},
                        // Days past the month's end roll over in every form.
                        Case{"2024-02-30", China(2024, 3, 1)}, Case{"20240230", China(2024, 3, 1)},
                        Case{"2024-02-31 23:59:59", China(2024, 3, 2, 23, 59, 59)},
                        Case{"00000101000000", China(0, 1, 1)}}) {
    EXPECT_EQ(StringToTime(c.text), c.expected) << c.text;
  }
}

TEST(StringToTime, RefusesBadTextsWithTheirMessages) {
  struct Case {
    const char* text;
    std::string message;
  };
  const std::string format = "时间格式有误!格式: YYYYMMDD or YYYYMMDDHHmmss or YYYY-MM-DD or YYYY-MM-DD HH:mm:ss.";
  for (const Case& c : {Case{"2024/03/15", "时间转换失败入参:2024/03/15"}, Case{"202403", format}, Case{"", format},
                        Case{"2024-03-15T09:30:05", "时间转换失败入参:2024-03-15T09:30:05"},
                        Case{"abcdefgh", "invalid stoll argument"},
                        // Eight bytes that are not eight digits: no longer read as a shorter number.
                        Case{"2024-1-2", "时间转换失败入参:2024-1-2"}, Case{"2024010x", "时间转换失败入参:2024010x"},
                        Case{" 2024010", "时间转换失败入参: 2024010"},
                        // Fields out of range, or not all digits, are refused as before.
                        Case{"2024-13-01", "时间转换失败入参:2024-13-01"}, Case{"2024-00-10", "时间转换失败入参:2024-00-10"},
                        Case{"2024-03-15 24:00:00", "时间转换失败入参:2024-03-15 24:00:00"},
                        Case{"20240315096000", "时间转换失败入参:20240315096000"},
                        Case{"2024-03-15 09:3x:05", "时间转换失败入参:2024-03-15 09:3x:05"}}) {
    try {
      StringToTime(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(CalendarArithmetic, AddDaysWeekdayAndFindDayIndex) {
  EXPECT_EQ(AddDays(20240229, 1), 20240301);
  EXPECT_EQ(AddDays(20240301, -1), 20240229);
  EXPECT_EQ(AddDays(20231231, 1), 20240101);
  EXPECT_EQ(AddDays(20240330, 2), 20240401);
  EXPECT_EQ(WeekdayOf(20240330), 6);
  EXPECT_EQ(WeekdayOf(20240331), 0);
  EXPECT_EQ(WeekdayOf(20240401), 1);
  const std::vector<uint32_t> days = {20240102, 20240103, 20240105};
  EXPECT_EQ(FindDayIndex({}, 20240103), -1);
  struct Case {
    uint32_t key;
    int index;
  };
  for (const Case& c : {Case{20240101, -1}, Case{20240102, 0}, Case{20240104, 1}, Case{20240105, 2},
                        Case{20991231, 2}}) {
    EXPECT_EQ(FindDayIndex(days, c.key), c.index) << c.key;
  }
}

// Trading days 25 March - 26 April 2024 without 4-5 April (holidays) and Monday 22 April (a
// holiday made up for the Friday-before-holiday case).
void FillCalendar(TradeCalendar& calendar) {
  std::set<int32_t> days;
  for (int32_t d = 20240325; d != 20240427; d = AddDays(d, 1)) {
    const int wd = WeekdayOf(d);
    if (wd == 0 || wd == 6 || d == 20240404 || d == 20240405 || d == 20240422) continue;
    days.insert(d);
  }
  calendar.Assign(days);
  calendar.SetRunWindow(China(2024, 3, 26, 9, 30), China(2024, 4, 26, 15, 0));
}

TEST(TradeCalendar, HolidayNeighbours) {
  TradeCalendar c;
  FillCalendar(c);
  EXPECT_TRUE(c.IsBeforeHoliday(20240403));   // Wednesday before the Thursday holiday
  EXPECT_TRUE(c.IsBeforeHoliday(20240419));   // Friday before the Monday holiday
  EXPECT_FALSE(c.IsBeforeHoliday(20240329));  // Friday before a trading Monday
  EXPECT_FALSE(c.IsBeforeHoliday(20240330));  // Saturday
  EXPECT_FALSE(c.IsBeforeHoliday(20240404));  // not a trading day
  EXPECT_TRUE(c.IsAfterHoliday(20240408));    // Monday after the Friday holiday
  EXPECT_TRUE(c.IsAfterHoliday(20240423));    // Tuesday after the Monday holiday
  EXPECT_FALSE(c.IsAfterHoliday(20240401));   // Monday after a trading Friday
  EXPECT_FALSE(c.IsAfterHoliday(20240406));   // Saturday
}

TEST(TradeCalendar, TradeTimeWithAndWithoutNightSessions) {
  TradeCalendar c;
  FillCalendar(c);
  struct Case {
    int64_t t;
    bool day;    // night flag clear
    bool night;  // night flag set
  };
  const std::vector<Case> cases = {
      {China(2024, 3, 26, 10, 0), true, true},    // the start day's day session
      {China(2024, 3, 26, 1, 0), true, false},    // the night session before the start
      {China(2024, 3, 26, 21, 0), true, true},    // start day's night session
      {China(2024, 4, 6, 1, 0), false, false},    // Friday 04-05 closed: no night session before
      {China(2024, 3, 27, 10, 0), true, true},
      {China(2024, 3, 30, 1, 30), false, true},   // Friday's night session, Monday trades
      {China(2024, 4, 19, 23, 0), true, false},   // Friday before a Monday holiday
      {China(2024, 4, 3, 21, 0), true, false},    // evening before a holiday
      {China(2024, 4, 4, 10, 0), false, false},   // holiday
      {China(2024, 4, 26, 21, 0), true, false},   // end day after 17:00
      {China(2024, 4, 26, 14, 0), true, true},
  };
  for (const Case& k : cases) {
    c.SetNightSession(false);
    EXPECT_EQ(c.IsTradeTime(k.t), k.day) << k.t;
    c.SetNightSession(true);
    EXPECT_EQ(c.IsTradeTime(k.t), k.night) << k.t;
    EXPECT_EQ(c.TradeDayFilter(k.t * 10000000 + 9999999), k.night) << k.t;
  }
}

// The benchmark's rules hold a night session on some days only: each evening (and the small hours
// after it) is that of its own day's rule, a day-only rule's as without night sessions.
TEST(TradeCalendar, EachEveningFollowsItsDaysRule) {
  struct Case {
    int64_t t;
    bool nightsFromApril;     // night sessions from 2024-04-01 on
    bool nightsUntilApril10;  // night sessions until 2024-04-09
  };
  const std::vector<Case> cases = {
      {China(2024, 3, 30, 1, 30), false, true},  // Friday 03-29's evening: Monday trades
      {China(2024, 4, 3, 21, 0), false, false},  // the evening before a holiday under a night rule
      {China(2024, 4, 8, 21, 0), true, true},
      {China(2024, 4, 19, 23, 0), false, true},  // Friday before a Monday holiday
      {China(2024, 4, 20, 1, 0), false, false},
      {China(2024, 4, 16, 10, 0), true, true},
  };
  TradeCalendar c, until;
  FillCalendar(c);
  FillCalendar(until);
  c.SetNightSession(true);
  until.SetNightSession(true);
  c.SetNightDays({{20240326, false}, {20240401, true}});
  until.SetNightDays({{20240326, true}, {20240410, false}});
  for (const Case& k : cases) {
    EXPECT_EQ(c.IsTradeTime(k.t), k.nightsFromApril) << k.t;
    EXPECT_EQ(until.IsTradeTime(k.t), k.nightsUntilApril10) << k.t;
  }
}

// With night sessions: the night session the end lies in runs to the end (and past it, up to the
// end margin), one of an end before the evening is left out; the small hours and the evening are
// parted from the day sessions wherever a night session of another shape begins or ends.
TEST(TradeCalendar, TheNightSessionTheEndLiesInRunsAndSessionsOfAnyShapeCount) {
  struct Case {
    int64_t end;
    int64_t t;
    bool trades;
  };
  const int64_t lastClose = China(2024, 4, 26, 15, 0);
  const std::vector<Case> cases = {
      {China(2024, 4, 25, 23, 0), China(2024, 4, 25, 21, 0), true},
      {China(2024, 4, 25, 23, 0), China(2024, 4, 25, 23, 16), true},
      {China(2024, 4, 25, 15, 0), China(2024, 4, 25, 21, 0), false},
      {China(2024, 4, 26, 1, 0), China(2024, 4, 25, 23, 0), true},
      {China(2024, 4, 26, 1, 0), China(2024, 4, 26, 0, 30), true},
      {China(2024, 4, 25, 23, 50), China(2024, 4, 26, 0, 5), true},   // past midnight in the margin
      {China(2024, 4, 19, 23, 0), China(2024, 4, 19, 21, 0), false},  // no session before a holiday
      {lastClose, China(2024, 3, 26, 4, 0),
       false},  // the start day's small hours, a session to 04:00
      {lastClose, China(2024, 3, 30, 4, 0), true},  // Friday's session to 04:00, Monday trades
      {lastClose, China(2024, 4, 19, 17, 30),
       false},  // a session from 17:30 before a Monday holiday
      {lastClose, China(2024, 4, 18, 17, 30), true},
      // An end in Saturday's small hours, the days ending with Friday: Friday's night session runs
      // to the end and past it, as the whole calendar has Monday trade; none before a holiday.
      {China(2024, 4, 27, 1, 0), China(2024, 4, 26, 21, 0), true},
      {China(2024, 4, 27, 1, 0), China(2024, 4, 27, 1, 16), true},
      {China(2024, 4, 27, 2, 30), China(2024, 4, 26, 23, 0), true},
      {China(2024, 4, 20, 1, 0), China(2024, 4, 19, 21, 0), false},
      {China(2024, 4, 20, 1, 0), China(2024, 4, 20, 0, 30), false},
  };
  TradeCalendar c;
  FillCalendar(c);
  c.SetNightSession(true);
  // The whole calendar: the days, then every weekday after them.
  const auto whole = [&](int32_t d) {
    return c.Contains(d) || (d > 20240426 && WeekdayOf(d) % 6 != 0);
  };
  for (const Case& k : cases) {
    c.SetRunWindow(China(2024, 3, 26, 9, 30), k.end);
    // The engine's word from the whole calendar on the evening of the session the end lies in.
    c.SetEndEveningTrades(tradeday::EveningHasNightSession(c.EndNightEvening(), whole));
    EXPECT_EQ(c.IsTradeTime(k.t), k.trades) << k.end << " " << k.t;
  }
}

TEST(TradeCalendar, LastTradeDayAndJoinedList) {
  TradeCalendar c;
  FillCalendar(c);
  const int64_t tick = 10000000;
  EXPECT_EQ(c.LastTradeDay(China(2024, 4, 15, 10, 0) * tick), 20240412);  // Monday: the Friday before
  EXPECT_EQ(c.LastTradeDay(China(2024, 4, 8, 10, 0) * tick), 20240403);   // across the holidays
  EXPECT_EQ(c.LastTradeDay(China(2024, 3, 27, 0, 0) * tick), 20240326);   // never the clock's own day
  EXPECT_EQ(c.LastTradeDay(China(2024, 7, 1, 10, 0) * tick), 0);          // nothing within 30 days
  TradeCalendar two;
  two.Assign({20240103, 20240102});
  EXPECT_EQ(two.Joined(","), "20240102,20240103");
}

// The initial cash as the run's text writes it: its digits decide the bound and the text of the
// cost request (a double holds 123456789012345.67 as ...671875).
TEST(InitialCash, TheDigitsAsWrittenDecideTheCheckAndTheCostRequest) {
  EXPECT_EQ(runcheck::InitialCashText(R"({"x": {"initial_cash": 1}, "initialCash": 123456789012345.67})"),
            "123456789012345.67");
  EXPECT_EQ(runcheck::InitialCashText(R"({"initial_cash": "5e5"})"), "5e5");
  EXPECT_EQ(runcheck::InitialCashText(R"({"initial_cash": true})"), "");
  EXPECT_EQ(runcheck::InitialCashField(123456789012345.67, "123456789012345.67"), "123456789012345.670000");
  EXPECT_EQ(runcheck::InitialCashField(0.1 + 0.2, "0.30000000000000004"), "0.300000");
  // A strategy that set another cash in OnInit sends its own.
  EXPECT_EQ(runcheck::InitialCashField(2e6, "123456789012345.67"), "2000000.000000");
  EXPECT_EQ(runcheck::InitialCashField(80000000000000.1, "1000000"), "80000000000000.100000");
  EXPECT_EQ(runcheck::CheckInitialCash(1e15, "1e15"), "");
  EXPECT_EQ(runcheck::CheckInitialCash(1e15, "1000000000000000.001"),
            "initial_cash 缺失或不可用: 1000000000000000.001 (回测需要大于 0 且不超过 1e15 的数字)");
  EXPECT_NE(runcheck::CheckInitialCash(0, ""), "");
}

// A cash changed in OnInit reaches the trade module only in the cost request's 16-character field:
// refused, naming the key, unless that field carries it to the fen and differently from the run
// text's cash (which the module keeps from its own digits).
TEST(InitialCash, AChangedCashMustReachTheTradeModuleWhole) {
  const std::string named = "OnInit 中设置的 backtestParams \"initial_cash\" ";
  const struct {
    double cash;
    const char* runText;
    std::string refusal;  // "" accepted; else the start of the refusal after `named`
  } cases[] = {
      {1e6, "1000000", ""},
      // Unchanged: the module keeps the run text's figure, whatever the field cuts.
      {123456789012345.67, "123456789012345.67", ""},
      {2e6, "1000000", ""},
      {9999999999999.99, "1000000", ""},  // 16 characters: "9999999999999.99"
      // Whole jiao below 10^14: the field carries the figure as set, not its double's "%f" tail.
      {80000000000000.1, "1000000", ""},
      {99999999999999.9, "1000000", ""},
      {1e15, "1000000", ""},              // "1000000000000000": only zeros cut
      {123456789012345.67, "1000000",
       "123456789012345.67 不能完整传给交易模块: 费用设置请求 (TradeFeeAndAmtInit) 的初始资金字段只容 16 个字符, "
       "只能写成 \"123456789012345.\""},
      {99999999999999.75, "1000000", "99999999999999.75 不能完整传给交易模块"},
      {123456789012345, "123456789012345.67",
       "123456789012345 不能传给交易模块: 费用设置请求 (TradeFeeAndAmtInit) 的初始资金字段只容 16 个字符, 写成 "
       "\"123456789012345.\", 与回测文本的 initial_cash 123456789012345.67 写法相同"},
      {0, "1000000", "0 不可用: 回测需要大于 0 且不超过 1e15 的数字"},
      {-5, "1000000", "-5 不可用"},
      {2e15, "1000000", "2e+15 不可用"},
  };
  for (const auto& c : cases) {
    const std::string refusal = runcheck::ChangedInitialCashRefusal(c.cash, c.runText);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "") << c.cash;
    } else {
      EXPECT_EQ(refusal.rfind(named + c.refusal, 0), 0u) << refusal;
    }
  }
}

TEST(RunIds, OnlyPlainNamesMayNameResultFiles) {
  for (const char* ok : {"s1", "bt_e2", "A-b.c_9", "..x"}) EXPECT_TRUE(IsSafeRunId(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "中文", "x\\y"}) EXPECT_FALSE(IsSafeRunId(bad)) << bad;
  EXPECT_TRUE(IsSafeRunId(std::string(64, 'a')));
  EXPECT_FALSE(IsSafeRunId(std::string(65, 'a')));
}

class ResultDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qmxresultdb-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    install_ = (root_ / "inst").string();
    python_ = install_ + "/Python";
    fs::create_directories(SchemaPath().parent_path());
    fs::copy_file(std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxquant/util/strategy.sql", SchemaPath());
  }
  void TearDown() override {
    if (holder_.connection) sqlite3_close(holder_.connection);
    holder_.connection = nullptr;
    fs::remove_all(root_);
  }
  fs::path SchemaPath() const { return fs::path(python_) / "Lib/site-packages/qmxquant/util/strategy.sql"; }
  void Open(int mode, const std::string& writeType, const std::string& backtestId = "b7") {
    initDb(holder_, install_, python_, "s1", backtestId, mode, writeType);
  }
  void Exec(const std::string& sql) {
    ASSERT_NE(holder_.connection, nullptr);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(holder_.connection, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  // The first column of every row of sql, as text.
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(holder_.connection, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"(error)"};
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  int Rows(const char* table) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_prepare_v2(holder_.connection, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
    sqlite3_step(st);
    const int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  fs::path root_;
  std::string install_, python_;
  MarketRuleHolderRecord holder_;
};

TEST_F(ResultDbTest, PathPerModeAndId) {
  struct Case {
    int mode;
    std::string id, expected;
  };
  for (const Case& c : {Case{3, "b7", "/Users/db/backtestDB/s1/strategy_result/b7.db"},
                        Case{1, "b7", "/Users/db/simDB/s1/strategy_result/b7.db"},
                        Case{2, "b7", "/Users/db/realDB/s1/strategy_result/b7.db"},
                        Case{9, "b7", "/Users/db/s1/strategy_result/b7.db"},
                        Case{3, "", "/Users/db/backtestDB/s1/strategy_result/.db"}}) {
    EXPECT_EQ(ResultDbPath(install_, "s1", c.id, c.mode), install_ + c.expected);
    Open(c.mode, "", c.id);
    EXPECT_TRUE(fs::is_regular_file(install_ + c.expected)) << c.expected;
    EXPECT_EQ(Rows("qmx_entrust"), 0) << c.expected;
  }
}

TEST_F(ResultDbTest, SchemaIsReappliedOnlyToAFreshBacktest) {
  struct Case {
    int mode;
    std::string writeType;
    int rowsAfterReopen;
  };
  for (const Case& c : {Case{3, "", 0}, Case{3, "0", 0}, Case{3, "1", 1}, Case{1, "", 1}, Case{2, "0", 1}}) {
    Open(c.mode, c.writeType);
    Exec("DELETE FROM qmx_backtest_profit_detail");
    Exec("INSERT INTO qmx_backtest_profit_detail (date, total_asset) VALUES (1710432000000, '1.000000')");
    Open(c.mode, c.writeType);
    EXPECT_EQ(Rows("qmx_backtest_profit_detail"), c.rowsAfterReopen) << c.mode << "/" << c.writeType;
  }
}

TEST_F(ResultDbTest, MissingSchemaClosesAndForgetsTheConnection) {
  fs::remove(SchemaPath());
  testing::internal::CaptureStderr();
  Open(3, "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("无法打开 SQL 文件: strategy.sql"), std::string::npos) << err;
  EXPECT_EQ(holder_.connection, nullptr);
  StrategyEstimateImpl estimate;
  LoadEvaluateHistory(estimate, holder_.connection);  // nothing to read, nothing used
  EXPECT_EQ(estimate.Days(), 0u);
  EXPECT_EQ(LastStoredDayMs(holder_.connection), 0);
}

TEST_F(ResultDbTest, SchemaTextIsCutAtSemicolons) {
  EXPECT_EQ(SplitSqlText("CREATE TABLE a (x);\n \t ;CREATE TABLE b (y);\r\n", ';'),
            (std::vector<std::string>{"CREATE TABLE a (x)", "CREATE TABLE b (y)"}));
  EXPECT_TRUE(SplitSqlText(" \n", ';').empty());
  std::ofstream(SchemaPath(), std::ios::trunc) << "";
  testing::internal::CaptureStderr();
  Open(9, "", "fresh");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A statement that fails rolls the whole schema back: the tables of the last run stay as they
// were, and the run is refused naming the file and SQLite's text.
TEST_F(ResultDbTest, AFailingSchemaStatementChangesNothing) {
  Open(3, "");
  Exec("INSERT INTO qmx_entrust (insert_date) VALUES ('1')");
  const std::string dbPath = ResultDbPath(install_, "s1", "b7", 3);
  std::ofstream(SchemaPath(), std::ios::trunc)
      << "DROP TABLE IF EXISTS qmx_entrust;\nCREATE TABLE a (x);\n  ;\nCREATE TABLE b (y);\nbad sql;CREATE TABLE c (z);\n";
  testing::internal::CaptureStderr();
  const std::string refusal = OpenResultDb(holder_, dbPath, SchemaPath().string(), true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "执行 SQL 失败: near \"bad\": syntax error\n");
  EXPECT_EQ(refusal, "结果表结构文件 " + SchemaPath().string() + " 执行失败, 结果数据库未改动: near \"bad\": syntax error");
  EXPECT_EQ(holder_.connection, nullptr);
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &holder_.connection), SQLITE_OK);
  EXPECT_EQ(Rows("qmx_entrust"), 1);
  for (const char* table : {"a", "b", "c"}) EXPECT_EQ(Rows(table), -1) << table;
}

// The rows a strategy's OnInit writes through a connection of its own, after the checks counted
// the database's rows, stay when the accepted start makes the tables anew: put back into the
// tables the schema made (a table it leaves keeps them, none twice); the rows counted before go.
// A refusal of the start's last step rolls everything back.
TEST_F(ResultDbTest, RowsWrittenAfterTheCountSurviveTheTablesMadeAnew) {
  Open(3, "");
  Exec("INSERT INTO qmx_entrust (insert_date) VALUES ('old')");
  Exec("CREATE TABLE \"own \"\"t\"\"\" (x)");
  Exec("INSERT INTO \"own \"\"t\"\"\" VALUES ('old')");
  sqlite3_close(holder_.connection);
  holder_.connection = nullptr;
  const std::string dbPath = ResultDbPath(install_, "s1", "b7", 3);
  std::map<std::string, int64_t> counted;
  std::string error;
  ASSERT_TRUE(runcheck::RowMarks(dbPath, &counted, &error)) << error;
  EXPECT_EQ(counted.at("qmx_entrust"), 1);
  EXPECT_EQ(counted.at("qmx_signal"), 0);
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &holder_.connection), SQLITE_OK);  // OnInit's own
  Exec("INSERT INTO qmx_entrust (insert_date) VALUES ('new')");
  Exec("INSERT INTO qmx_signal VALUES ('sh600000', 1, 'new')");
  Exec("INSERT INTO \"own \"\"t\"\"\" VALUES ('new')");
  Exec("CREATE TABLE later (y)");
  Exec("INSERT INTO later VALUES ('new')");
  const auto contents = [this] {
    std::vector<std::vector<std::string>> out;
    for (const char* sql : {"SELECT insert_date FROM qmx_entrust", "SELECT exval FROM qmx_signal",
                            "SELECT x FROM \"own \"\"t\"\"\"", "SELECT y FROM later", "SELECT name FROM sqlite_master"})
      out.push_back(Texts(sql));
    return out;
  };
  const auto before = contents();
  sqlite3_close(holder_.connection);
  holder_.connection = nullptr;

  EXPECT_EQ(OpenResultDb(holder_, dbPath, SchemaPath().string(), true, nullptr, &counted,
                         [] { return std::string("refused"); }),
            "refused");
  EXPECT_EQ(holder_.connection, nullptr);
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &holder_.connection), SQLITE_OK);
  EXPECT_EQ(contents(), before);
  sqlite3_close(holder_.connection);
  holder_.connection = nullptr;

  EXPECT_EQ(OpenResultDb(holder_, dbPath, SchemaPath().string(), true, nullptr, &counted), "");
  EXPECT_EQ(Texts("SELECT insert_date FROM qmx_entrust"), std::vector<std::string>{"new"});
  EXPECT_EQ(Texts("SELECT exval FROM qmx_signal"), std::vector<std::string>{"new"});
  EXPECT_EQ(Texts("SELECT x FROM \"own \"\"t\"\"\""), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(Texts("SELECT y FROM later"), std::vector<std::string>{"new"});
  EXPECT_EQ(Texts("SELECT name FROM sqlite_temp_master"), std::vector<std::string>{});
}

TEST_F(ResultDbTest, HistoryAndTheLastStoredDay) {
  Open(3, "1");
  const int64_t d1 = China(2024, 3, 14) * 1000;
  const int64_t d2 = China(2024, 3, 15) * 1000;
  Exec("INSERT INTO qmx_backtest_profit_detail (date, num_winning_trades, num_losing_trades, total_asset, "
       "benchmark_price, pre_benchmark_price, pre_total_asset) VALUES (" + std::to_string(d1) +
       ", '1', '2', '1010.5', '3000.0', '2990.0', '1000.0'), (" + std::to_string(d2) +
       ", '3', '4', '1020.0', '3010.0', '3000.0', '1010.5')");
  StrategyEstimateImpl estimate;
  LoadEvaluateHistory(estimate, holder_.connection);
  EXPECT_EQ(estimate.Dates(), (std::vector<std::string>{std::to_string(d1), std::to_string(d2)}));
  EXPECT_EQ(estimate.TotalAssets(), (std::vector<double>{1010.5, 1020.0}));
  EXPECT_EQ(estimate.BenchmarkPrices(), (std::vector<double>{3000.0, 3010.0}));
  EXPECT_EQ(estimate.winningTrades, 3);
  EXPECT_EQ(estimate.losingTrades, 4);
  EXPECT_EQ(estimate.initialAsset, 1000.0);
  EXPECT_EQ(estimate.initialBenchmarkPrice, 2990.0);
  EXPECT_EQ(LastStoredDayMs(holder_.connection), d2);
  // An order written on a later day than the last evaluation row moves the last day.
  const int64_t d3 = China(2024, 3, 18) * 1000;
  Exec("INSERT INTO qmx_entrust (insert_date) VALUES ('" + std::to_string(d3) + "')");
  EXPECT_EQ(LastStoredDayMs(holder_.connection), d3);

  // A database made with another schema: the query fails, nothing is loaded.
  sqlite3_close(holder_.connection);
  ASSERT_EQ(sqlite3_open(":memory:", &holder_.connection), SQLITE_OK);
  StrategyEstimateImpl empty;
  testing::internal::CaptureStderr();
  LoadEvaluateHistory(empty, holder_.connection);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("持久化 SQL 语句失败: "), std::string::npos);
  EXPECT_EQ(empty.Days(), 0u);
  EXPECT_EQ(LastStoredDayMs(holder_.connection), 0);
}

TEST(MdfConfig, KeepsTheFileKeysAndRewritesTheirValues) {
  const std::string full =
      R"({"other": 1, "mdf": {"end": 2, "begin": 1, "type": "x", "market": "sh", "path": "", "extra": "y"}})";
  const std::map<std::string, std::string> ids = {{"market_ids", "sh,sz"}};
  const std::string kinds = R"("type":"dk1,dk2,dk3,dk4,dk5,mk1,mk2,mk3,mk4,tk1,tk2,tk3,tk4")";
  struct Case {
    std::string file;
    std::map<std::string, std::string> ex;
    int64_t begin, end, start;
    std::string expected;  // "" : refused
  };
  const std::vector<Case> cases = {
      {full, ids, 1678, 1719, 1710,
       R"({"path":"/i/Public/quantdata/hqdata","market":"sh,sz",)" + kinds + R"(,"begin":1678,"end":1719})"},
      // a simulated run computes nothing: the file's window stays
      {full, ids, 0, 0, 1710, R"({"path":"/i/Public/quantdata/hqdata","market":"sh,sz",)" + kinds + R"(,"begin":1,"end":2})"},
      // no start: the file's begin stays
      {full, {}, 1678, 1719, 0, R"({"path":"/i/Public/quantdata/hqdata","market":"sh",)" + kinds + R"(,"begin":1,"end":1719})"},
      {R"({"mdf": {"end": 5}})", ids, 1678, 1719, 1710, R"({"end":1719})"},
      {R"({"mdf": {"path": "/data/\"q\"", "market": 7}})", {}, 0, 0, 0, R"({"path":"/data/\"q\"","market":""})"},
      {R"({"mdf": 3})", {}, 0, 0, 0, ""},
      {R"({"other": {}})", {}, 0, 0, 0, ""},
      {"not json", {}, 0, 0, 0, ""},
      {"", {}, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    const bool ok = BuildMdfConfig(c.file, "/i", c.ex, c.begin, c.end, c.start, &out);
    EXPECT_EQ(ok, !c.expected.empty()) << c.file;
    EXPECT_EQ(out, c.expected.empty() ? "untouched" : c.expected) << c.file;
  }
  for (const auto& [freq, back] : std::vector<std::pair<std::string, int>>{
           {"day", 400}, {"min", 200}, {"1m", 3}, {"Day", 3}, {"", 3}}) {
    EXPECT_EQ(MdfLookBack(freq), back) << freq;
  }
}

}  // namespace
