// A futures backtest with night sessions through qmx_engine_host over the futures installation of
// futures_install.h. Each order is judged by its own trading day: the night session of a calendar
// day belongs to the next trading day. The last test runs the sample installation as it stands,
// over its futures set.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "futures_install.h"
#include "host_runner.h"

namespace enginetest {
namespace night {

class EngineNightSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeFuturesInstall(inst_); }
  HostResult Run(const TempInstall& inst, const std::string& onBar, const std::string& writeType = "0") {
    std::map<std::string, std::string> backtest = backtest_;
    backtest["install_path"] = Quoted(inst.inst().string());
    backtest["write_type"] = Quoted(writeType);
    return RunHost(inst, JsonObject(strategy_), JsonObject(backtest),
                   {"--quiet-bars", "--on-init", "set=exParams,frequency,60000;set=exParams,sys_benchmark,sqau2406",
                    "--on-bar", onBar});
  }
  static fs::path ResultDb(const TempInstall& inst) {
    return inst.inst() / "Users" / "db" / "backtestDB" / "s_night" / "strategy_result" / "bt_night.db";
  }
  // The fill event of the bar that ends at `end`, at its close.
  static std::string FillAt(int64_t end) {
    char text[160];
    std::snprintf(text, sizeof text, "FILL code=au2406 side=1 qty=1 price=%.4f ", MinuteClose(end));
    return text;
  }

  TempInstall inst_;
  std::map<std::string, std::string> strategy_{{"strategyId", Quoted("s_night")}};
  std::map<std::string, std::string> backtest_{
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:00:00")},
      {"end_time", Quoted("2024-01-05 16:00:00")},
      {"backtest_id", Quoted("bt_night")},
      {"initial_cash", "1000000"},
      {"trade_time_notice", "true"},
  };
};

// Orders at Now(): on 01-03 at 21:01 (the night session: 01-04's trading day), on 01-04 at 00:01
// and 09:01, each filled at the next minute's close and stored at 01-04's evaluation; a stock order
// at 21:01 is of 01-03, whose results are stored: refused, naming why.
constexpr char kOrders[] =
    "at=2024-01-03 21:01:00;order=sqau2406,1,1;order=sh600000,1,100;"
    "at=2024-01-04 00:01:00;order=sqau2406,1,1;at=2024-01-04 09:01:00;order=sqau2406,1,1";

// The orders above; then the same run killed on 01-04 (stored to 01-03) and resumed: it starts
// after 01-03's evaluation, so 01-03's night session runs, and ends with the uninterrupted run's
// tables.
TEST_F(EngineNightSessionTest, NightSessionOrdersTradeForTheNextDayAndAResumeRunsThem) {
  const HostResult r = Run(inst_, kOrders);
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_EQ(r.Count("ORDER id=FW"), 3u) << r.out.substr(0, 3000);
  // The whole reason, its last words included, in the answer's text.
  EXPECT_TRUE(r.Has("status=E avail= text=委托时间 2024-01-03 21:01:00 属交易日 2024-01-03 (sh600000), 该日结果已于 "
                    "2024-01-03 15:40:00 保存, 此后只保存其后的交易日: 这笔委托不会保存 (此时没有夜盘: 收盘后的委托仍属当日)|"))
      << r.out.substr(0, 3000);
  for (const int64_t end : {Jan(3, 21, 2), Jan(4, 0, 2), Jan(4, 9, 2)}) EXPECT_TRUE(r.Has(FillAt(end))) << end;
  EXPECT_EQ(r.Count("FILL "), 3u);
  // Stored at 01-04's evaluation, each with its own time; the days stored: the start day 01-02
  // (its day session) to 05.
  const std::vector<Row> orders = ReadTable(ResultDb(inst_), "qmx_entrust");
  ASSERT_EQ(orders.size(), 3u);
  for (const Row& o : orders) EXPECT_EQ(o.at("order_status"), "F");
  EXPECT_EQ(orders[0].at("insert_time"), std::to_string(Jan(3, 21, 1) * 1000));
  EXPECT_EQ(Rows(ResultDb(inst_), "qmx_backtest_profit_detail"), 4);

  TempInstall resumed;
  MakeFuturesInstall(resumed);
  const HostResult killed = Run(resumed, std::string(kOrders) + ";at=2024-01-04 09:31:00;exit=7");
  ASSERT_EQ(killed.status, 7) << killed.err << killed.out.substr(0, 2000);
  EXPECT_EQ(Rows(ResultDb(resumed), "qmx_backtest_profit_detail"), 2);  // 01-02 and 01-03
  EXPECT_EQ(Rows(ResultDb(resumed), "qmx_entrust"), 0) << "the night session's order is 01-04's";
  const HostResult again = Run(resumed, kOrders, "1");
  ASSERT_EQ(again.status, 0) << again.err << again.out.substr(0, 2000);
  EXPECT_TRUE(again.Has("续跑: 已保存到 2024-01-03, 从 2024-01-04 继续运行")) << again.out.substr(0, 2000);
  EXPECT_TRUE(again.Has(FillAt(Jan(3, 21, 2)))) << again.out.substr(0, 3000);
  EXPECT_EQ(again.Count("ORDER id=FW"), 3u);
  ExpectSameTables(ResultDb(inst_), ResultDb(resumed));
}

// A run from 09:00 of a trading day with a night-session benchmark has that day's day session
// (its bars, an order filled there) and its evaluation row; the night session before the start is
// not in the run. A run killed after Friday's evaluation resumes with Monday's trading day.
TEST_F(EngineNightSessionTest, TheStartDaysDaySessionRunsAndIsEvaluated) {
  backtest_["start_time"] = Quoted("2024-01-03 09:00:00");
  backtest_["end_time"] = Quoted("2024-01-08 16:00:00");
  const HostResult r = Run(inst_, "at=2024-01-03 09:01:00;order=sqau2406,1,1;at=2024-01-05 21:01:00;exit=7");
  ASSERT_EQ(r.status, 7) << r.err << r.out.substr(0, 3000);
  EXPECT_TRUE(r.Has(FillAt(Jan(3, 9, 2)))) << r.out.substr(0, 3000);
  const std::vector<Row> days = ReadTable(ResultDb(inst_), "qmx_backtest_profit_detail");
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days.front().at("date"), std::to_string(Jan(3) * 1000));
  const std::vector<Row> orders = ReadTable(ResultDb(inst_), "qmx_entrust");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].at("insert_time"), std::to_string(Jan(3, 9, 1) * 1000));
  const HostResult again = Run(inst_, "", "1");
  ASSERT_EQ(again.status, 0) << again.err << again.out.substr(0, 2000);
  EXPECT_TRUE(again.Has("续跑: 已保存到 2024-01-05, 从 2024-01-08 继续运行")) << again.out.substr(0, 2000);
}

// An order after a skip of the clock 24.8 days back (before the run's first trading day) or ahead
// (past its last) is refused, naming the trading day the run does not store: never taken and lost.
// (The skip ahead fires the rest of the run's timers within it, the end included.)
TEST_F(EngineNightSessionTest, AnOrderAfterALongSkipIsRefusedNeverLost) {
  const HostResult r = Run(inst_,
                           "at=2024-01-03 09:05:00;skip=-2147483648,0;order=sqau2406,1,1;"
                           "at=2024-01-05 09:05:00;skip=2147483647,0;order=sqau2406,1,1");
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  // Back on 01-03 before any day is stored: a Saturday, whose trading day is Monday's.
  EXPECT_TRUE(r.Has("SKIPPED -2147483648,0 now=2023-12-09 12:33:36")) << r.out.substr(0, 3000);
  EXPECT_TRUE(r.Has("ORDER id= status=E avail= text=委托时间 2023-12-09 12:33:36 所在的交易日 2023-12-11 "
                    "不在本次回测保存的交易日 (2024-01-02 至 2024-01-05) 之内"));
  EXPECT_TRUE(r.Has("ORDER id= status=E avail= text=委托时间 2024-01-30 05:36:23 所在的交易日 2024-01-30 "
                    "不在本次回测保存的交易日 (2024-01-02 至 2024-01-05) 之内"));
  EXPECT_EQ(r.Count("ORDER id= status=E"), 2u);
  EXPECT_EQ(r.Count("ORDER id=FW"), 0u);
  EXPECT_EQ(Rows(ResultDb(inst_), "qmx_entrust"), 0);
}

// A run whose end lies in a night session runs that session to the end and on up to the end
// margin (1,000 s), whatever calendar day the end falls on: an end at 23:00 has the bars of 21:01
// to 23:16, as an end at 01:00 has those to 01:16, also in Saturday's small hours (Friday's night
// session, whose trading day, Monday, lies past the end), which stores what an end at Friday 23:00
// stores; an end at 15:00 has none of the evening's.
TEST_F(EngineNightSessionTest, TheNightSessionTheEndLiesInRunsToTheEnd) {
  const struct {
    const char* end;
    std::vector<const char*> bars;  // bar times that run
    std::vector<const char*> none;  // bar times that do not
  } cases[] = {
      {"2024-01-04 23:00:00",
       {"2024-01-04 21:01:00", "2024-01-04 23:16:00"},
       {"2024-01-04 23:17:00"}},
      {"2024-01-05 01:00:00",
       {"2024-01-04 23:16:00", "2024-01-05 01:16:00"},
       {"2024-01-05 01:17:00"}},
      {"2024-01-04 15:00:00", {"2024-01-04 15:00:00"}, {"2024-01-04 21:01:00"}},
      {"2024-01-05 23:00:00",
       {"2024-01-05 21:01:00", "2024-01-05 23:16:00"},
       {"2024-01-05 23:17:00"}},
      {"2024-01-06 01:00:00",
       {"2024-01-05 21:01:00", "2024-01-06 01:16:00"},
       {"2024-01-06 01:17:00"}},
  };
  backtest_["start_time"] = Quoted("2024-01-04 09:00:00");
  std::map<std::string, std::vector<Row>> stored;  // each end's evaluation rows
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    backtest_["end_time"] = Quoted(c.end);
    std::string onBar;
    for (const auto* list : {&c.bars, &c.none})
      for (const char* at : *list) onBar += std::string("at=") + at + ";say=BAR " + at + ";";
    const HostResult r = Run(inst_, onBar);
    ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
    for (const char* at : c.bars) EXPECT_TRUE(r.Has(std::string("BAR ") + at)) << at;
    for (const char* at : c.none) EXPECT_FALSE(r.Has(std::string("BAR ") + at)) << at;
    stored[c.end] = ReadTable(ResultDb(inst_), "qmx_backtest_profit_detail");
  }
  const std::vector<Row>& friday = stored["2024-01-05 23:00:00"];
  const std::vector<Row>& saturday = stored["2024-01-06 01:00:00"];
  ASSERT_EQ(saturday.size(), friday.size());
  for (size_t i = 0; i < friday.size(); ++i)
    for (const auto& [column, value] : friday[i]) {
      if (column != "end_time") {
        EXPECT_EQ(saturday[i].at(column), value) << i << " " << column;
      }
    }
}

// A data failure in a night session names the trading day it loses: a failure on Friday 01-05 at
// 23:56 or on Saturday at 01:00 loses Monday 01-08 (Friday is stored).
TEST_F(EngineNightSessionTest, ADataFailureNamesTheTradingDayItLoses) {
  backtest_["start_time"] = Quoted("2024-01-05 09:00:00");
  backtest_["end_time"] = Quoted("2024-01-08 16:00:00");
  for (const char* at : {"2024-01-05 23:56:00", "2024-01-06 01:00:00"}) {
    SCOPED_TRACE(at);
    const HostResult r = Run(inst_, std::string("at=") + at + ";engine_param=@DataFailure,store cut");
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("当日结果不保存, 运行停止: 日期 2024-01-08, 错误: store cut"), std::string::npos)
        << r.out.substr(0, 3000) << r.err;
  }
}

// The sample installation as it stands: the continuous code sqaul8 has gold's rules and the sample
// store's bars. As the run's benchmark and "sys_benchmark" it lays out the night sessions, and an
// order of it at 21:01 on 01-03 is of trading day 01-04 (not refused as of 01-03, whose results are
// stored): it fills at the close of the minute after.
TEST(EngineContinuousCodeTest, ANightOrderOfAContinuousCodeTradesForTheNextDay) {
  TempInstall inst;
  const std::map<std::string, std::string> strategy{{"strategyId", Quoted("s_cont")}};
  const std::map<std::string, std::string> backtest{
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-03 09:00:00")},
      {"end_time", Quoted("2024-01-04 16:00:00")},
      {"backtest_id", Quoted("bt_cont")},
      {"initial_cash", "1000000"},
      {"benchmark", Quoted("sqaul8")},
      {"trade_time_notice", "true"},
      {"install_path", Quoted(inst.inst().string())},
  };
  const HostResult r = RunHost(inst, JsonObject(strategy), JsonObject(backtest),
                               {"--quiet-bars", "--on-init",
                                "set=exParams,frequency,60000;set=exParams,sys_benchmark,sqaul8",
                                "--on-bar", "at=2024-01-03 21:01:00;order=sqaul8,1,1"});
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_EQ(r.Count("ORDER id=FW"), 1u) << r.out.substr(0, 3000);
  double close = 0;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(QMX_SAMPLE_BARS, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT close FROM bars WHERE code = 'sqaul8' AND unit = 1 AND time = ?1",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, Jan(3, 21, 2));
  if (sqlite3_step(st) == SQLITE_ROW) close = sqlite3_column_double(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_GT(close, 0);
  char fill[96];
  std::snprintf(fill, sizeof fill, "FILL code=aul8 side=1 qty=1 price=%.4f ", close);
  EXPECT_EQ(r.Count(fill), 1u) << fill << "\n" << r.out.substr(r.out.find("ORDER"), 1500);
}

}  // namespace night
}  // namespace enginetest
