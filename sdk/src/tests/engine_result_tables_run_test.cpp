// The daily result tables written by backtests through qmx_engine_host over a copy of the sample
// installation, with the trade-matching stand-in answering: five trading days of scripted orders,
// the variants of a day without benchmark bar, total asset or database write, and a run killed
// after its third day and resumed.
#include <gtest/gtest.h>
#include <link.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <csignal>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "host_runner.h"
#include "results/strategy_estimate.h"

namespace enginetest {
namespace {

// 00:00 China time of the five trading days, in seconds: 2024-01-02, 03, 04, 05 and 08.
constexpr int64_t kDays[] = {1704124800, 1704211200, 1704297600, 1704384000, 1704643200};
constexpr double kInitialCash = 1000000;

void Exec(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(conn);
}

double Num(const Row& r, const std::string& col) { return std::atof(r.at(col).c_str()); }
std::string DayMs(int i) { return std::to_string(kDays[i] * 1000); }

// The sample store's daily bar of code on day i (close, pre_close).
std::pair<double, double> DailyBar(const std::string& store, const std::string& code, int i) {
  Row r;
  sqlite3* conn = nullptr;
  std::pair<double, double> out{NAN, NAN};
  if (sqlite3_open_v2(store.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT close, pre_close FROM bars WHERE code=?1 AND unit=2 AND time=?2", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, kDays[i]);
      if (sqlite3_step(st) == SQLITE_ROW) out = {sqlite3_column_double(st, 0), sqlite3_column_double(st, 1)};
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(conn);
  return out;
}

// The scripted orders (no fees): day 1 buys 1200 sh600519; day 2 sells 500 (a gain) and buys 300
// (300 bought, 500 sold, 1000 held); day 3 sells the 1000 (a loss) and holds nothing; day 4 places
// a limit buy far below the price that lapses (profit 0, nothing traded); day 5 buys 100 sh600000.
constexpr char kOrders[] =
    "at=2024-01-02 09:35:00;order=sh600519,1,1200;"
    "at=2024-01-03 09:35:00;order=sh600519,2,500;at=2024-01-03 10:00:00;order=sh600519,1,300;"
    "at=2024-01-04 10:00:00;order=sh600519,2,1000;"
    "at=2024-01-05 09:35:00;order=sh600519,1,100,1.5;"
    "at=2024-01-08 09:35:00;order=sh600000,1,100";

class ResultTablesTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("FILLWORKS_ZERO_ASSETS"); }
  HostResult Run(TempInstall& inst, const std::string& onBar = kOrders, const std::string& writeType = "0") {
    std::map<std::string, std::string> strategy{{"strategyId", Quoted("s_e6")}};
    std::map<std::string, std::string> backtest{
        {"install_path", Quoted(inst.inst().string())},
        {"env", Quoted("backtest")},
        {"strategy_mode", Quoted("MODE_BACKTEST")},
        {"start_time", Quoted("2024-01-02 09:00:00")},
        {"end_time", Quoted("2024-01-08 16:00:00")},
        {"backtest_id", Quoted("bt_e6")},
        {"benchmark", Quoted(benchmark_)},
        {"initial_cash", "1000000"},
        {"trade_time_notice", "true"},
        {"write_type", Quoted(writeType)},
    };
    if (benchmark_.empty()) backtest.erase("benchmark");
    return RunHost(inst, JsonObject(strategy), JsonObject(backtest),
                   {"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar", onBar}, hostEnv_);
  }
  std::string benchmark_ = "sh000300";  // empty: no "benchmark" at all
  std::vector<std::string> hostEnv_;     // the host's own environment settings (TestPointsEnv)
  static fs::path ResultDb(const TempInstall& inst) {
    return inst.inst() / "Users" / "db" / "backtestDB" / "s_e6" / "strategy_result" / "bt_e6.db";
  }
  // Replaces the linked bar store by a copy edited with sql.
  static void EditStore(TempInstall& inst, const std::string& sql) {
    const fs::path store = inst.inst() / "Public" / "quantdata" / "hqdata" / "bars.db";
    fs::remove(store);
    fs::copy_file(QMX_SAMPLE_BARS, store);
    Exec(store, sql);
  }
};

// The evaluation rows must be CalcEvaluateInfo over the stored series (and the stored orders'
// profits), each day's figures over the days up to it.
void ExpectFiguresOfStoredSeries(const std::vector<Row>& eval, const std::vector<Row>& orders) {
  std::vector<std::string> dates;
  std::vector<double> assets, prices;
  double initialPrice = 0;  // set by the first day with a benchmark bar: that row's pre_benchmark_price
  for (size_t i = 0; i < eval.size(); ++i) {
    const Row& r = eval[i];
    if (initialPrice == 0) initialPrice = Num(r, "pre_benchmark_price");
    dates.push_back(r.at("date"));
    assets.push_back(Num(r, "total_asset"));
    prices.push_back(Num(r, "benchmark_price"));
    double profit = 0, loss = 0;
    for (const Row& o : orders) {
      if (std::stoll(o.at("insert_date")) > std::stoll(r.at("date"))) continue;
      const double p = Num(o, "pnl");
      (p > 0 ? profit : loss) += p;
    }
    const metrics::EvaluateInfo e = metrics::CalcEvaluateInfo(
        dates, assets, prices, kInitialCash, initialPrice,
        std::stoi(r.at("num_winning_trades")), std::stoi(r.at("num_losing_trades")), profit, loss, 0.04);
    const std::pair<const char*, double> figures[] = {
        {"strategy_profit", e.totalReturn * 100},
        {"annualized_profit", e.annualReturn * 100},
        {"excess_profit", e.excessReturn * 100},
        {"benchmark_profit", e.benchmarkReturn * 100},
        {"sharpe_ratio", e.sharpeRatio},
        {"win_rate", e.winRate},
        {"profit_loss_ratio", e.profitLossRatio},
        {"max_drawdown", metrics::WithdrawPercent(e.maxDrawdown)},
        {"sortino_ratio", e.sortinoRatio},
        {"daily_excess_profit", e.meanDailyExcessReturn * 100},
        {"information_ratio", e.informationRatio},
        {"strategy_volatility", e.strategyVolatility},
        {"daily_win_rate", e.dailyWinRate},
        {"profit_ratio_type", e.profitRatioType},
    };
    for (const auto& [col, want] : figures)
      EXPECT_NEAR(Num(r, col), want, 1e-6 + std::fabs(want) * 1e-9) << col << " of row " << i;
  }
}

TEST_F(ResultTablesTest, FiveDaysOfOrdersPositionsAndEvaluations) {
  TempInstall inst;
  const HostResult r = Run(inst);
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_EQ(r.Count("ORDER id=FW"), 6u) << r.out.substr(0, 3000);
  const auto eval = ReadTable(ResultDb(inst), "qmx_backtest_profit_detail");
  const auto orders = ReadTable(ResultDb(inst), "qmx_entrust");
  const auto pos = ReadTable(ResultDb(inst), "qmx_daily_position_profit");

  // One evaluation row a day.
  ASSERT_EQ(eval.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(eval[i].at("date"), DayMs(i));
  // Each order once, on the day it was placed.
  ASSERT_EQ(orders.size(), 6u);
  const char* orderDay[] = {"0", "1", "1", "2", "3", "4"};
  for (size_t i = 0; i < orders.size(); ++i) {
    EXPECT_EQ(orders[i].at("order_ref"), "FW" + std::to_string(i + 1));
    EXPECT_EQ(orders[i].at("insert_date"), DayMs(std::atoi(orderDay[i])));
  }

  // Order columns against what the stand-in answered.
  struct OrderCase {
    size_t row;
    const char* direction;
    const char* status;
    const char* traded;
    int pnlSign;
  } orderCases[] = {
      {0, "1", "F", "1200", 0}, {1, "2", "F", "500", 1},  {2, "1", "F", "300", 0},
      {3, "2", "F", "1000", -1}, {4, "1", "L", "0", 0},  {5, "1", "F", "100", 0},
  };
  for (const auto& c : orderCases) {
    const Row& o = orders[c.row];
    SCOPED_TRACE("order row " + std::to_string(c.row));
    EXPECT_EQ(o.at("direction"), c.direction);
    // opt_name: the order side as the trade module's order query answers it, "0" buy, "1" sell.
    EXPECT_EQ(o.at("opt_name"), std::string(c.direction) == "1" ? "0" : "1");
    EXPECT_EQ(o.at("order_status"), c.status);
    EXPECT_EQ(o.at("volume_traded"), c.traded);
    EXPECT_EQ(o.at("backtest_id"), "bt_e6");
    EXPECT_EQ(o.at("account_id"), "bt_e6");
    EXPECT_EQ(o.at("order_sys_id"), o.at("order_ref"));
    EXPECT_EQ(o.at("under_code"), o.at("instrument_id"));
    EXPECT_EQ(o.at("exchange_id"), o.at("exchange_name"));
    EXPECT_EQ(o.at("hedge_flag"), "");
    EXPECT_EQ(o.at("task_id"), "0");
    // Times in seconds from the stand-in become milliseconds; the order's day by UTC+8.
    const int64_t insertMs = std::stoll(o.at("insert_time"));
    EXPECT_EQ(insertMs % 1000, 0);
    EXPECT_EQ(insertMs - (insertMs + 28800000) % 86400000, std::stoll(o.at("insert_date")));
    EXPECT_EQ(std::to_string(std::stoll(o.at("volume_total_original")) - std::stoll(c.traded)), o.at("volume_total"));
    const double pnl = Num(o, "pnl");
    EXPECT_EQ((pnl > 0) - (pnl < 0), c.pnlSign) << o.at("pnl");
  }
  EXPECT_EQ(orders[0].at("insert_time"), std::to_string((kDays[0] + 9 * 3600 + 35 * 60) * 1000));

  // Positions: a row per holding; none on days 3 and 4.
  struct PosCase {
    int day;
    const char* code;
    const char* quantity;
    const char* available;
  } posCases[] = {{0, "600519", "1200", "0"}, {1, "600519", "1000", "700"}, {4, "600000", "100", "0"}};
  ASSERT_EQ(pos.size(), 3u);
  for (size_t i = 0; i < pos.size(); ++i) {
    const Row& p = pos[i];
    SCOPED_TRACE("position row " + std::to_string(i));
    EXPECT_EQ(p.at("date"), DayMs(posCases[i].day));
    EXPECT_EQ(p.at("instrument_id"), posCases[i].code);
    EXPECT_EQ(p.at("quantity"), posCases[i].quantity);
    EXPECT_EQ(p.at("available_quantity"), posCases[i].available);
    const double total = Num(eval[posCases[i].day], "total_asset");
    EXPECT_NEAR(Num(p, "position_ratio"), Num(p, "market_value") / total * 100, 1e-6);
    const double avg = Num(p, "open_avg_price");
    EXPECT_NEAR(Num(p, "pnl_ratio"), (Num(p, "close_price") - avg) / avg * 100, 1e-6);
  }

  // Turnover: 1200 of 1200; 500 of 1000 held; sold with nothing held; nothing at all; 100 of 100.
  const double turnover[] = {100, 50, 100, 0, 100};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Num(eval[i], "turnover_rate"), turnover[i]) << i;
  // With nothing held the account is its cash: the initial cash plus the realised profits.
  EXPECT_NEAR(Num(eval[2], "total_asset"), kInitialCash + Num(orders[1], "pnl") + Num(orders[3], "pnl"), 1e-3);
  EXPECT_EQ(Num(eval[3], "position_rate"), 0);
  EXPECT_EQ(eval[1].at("num_winning_trades"), "1");
  EXPECT_EQ(eval[2].at("num_losing_trades"), "1");

  // The benchmark's closes; the first row's pre_* are the initial asset and the previous close.
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(Num(eval[i], "benchmark_price"), DailyBar(QMX_SAMPLE_BARS, "sh000300", i).first, 1e-2);
  EXPECT_EQ(Num(eval[0], "pre_total_asset"), kInitialCash);
  EXPECT_NEAR(Num(eval[0], "pre_benchmark_price"), DailyBar(QMX_SAMPLE_BARS, "sh000300", 0).second, 1e-2);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(eval[i].at("pre_total_asset"), eval[i - 1].at("total_asset"));
    EXPECT_EQ(eval[i].at("pre_benchmark_price"), eval[i - 1].at("benchmark_price"));
  }
  EXPECT_EQ(std::stoll(eval[0].at("start_time")), (kDays[0] + 9 * 3600) * 1000);
  EXPECT_EQ(std::stoll(eval[0].at("end_time")), (kDays[4] + 16 * 3600) * 1000);
  ExpectFiguresOfStoredSeries(eval, orders);
}


// Days without a benchmark bar: each case as one run of the five days (a day without total asset
// cannot be stored: ADayThatCannotBeStoredEndsTheRunAndAResumeCompletesIt).
TEST_F(ResultTablesTest, DaysWithoutBenchmarkBarOrTotalAsset) {
  struct Case {
    const char* name;
    std::string storeSql;    // applied to a copy of the bar store
    std::string zeroAssets;  // FILLWORKS_ZERO_ASSETS
    std::vector<int> evalDays, posDays;
    size_t orders;
    const char* logLine;
    int firstBar;  // the first day with a benchmark bar
  } cases[] = {
      {"first benchmark bar without previous close",
       "UPDATE bars SET pre_close = 0 WHERE code = 'sh000300' AND unit = 2 AND time = " + std::to_string(kDays[0]),
       "", {0, 1, 2, 3, 4}, {0, 1, 4}, 6, "初始化基准价格: ", 0},
      // Every day keeps its row: the benchmark stands at 0 before its first bar.
      {"no benchmark bar before day 4",
       "DELETE FROM bars WHERE code = 'sh000300' AND unit = 2 AND time <= " + std::to_string(kDays[2]), "",
       {0, 1, 2, 3, 4}, {0, 1, 4}, 6, "没有获取到基准的K线数据", 3},
      // A missing bar between two others: the day keeps the previous close.
      {"no benchmark bar on day 3",
       "DELETE FROM bars WHERE code = 'sh000300' AND unit = 2 AND time = " + std::to_string(kDays[2]), "",
       {0, 1, 2, 3, 4}, {0, 1, 4}, 6, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall inst;
    if (!c.storeSql.empty()) EditStore(inst, c.storeSql);
    if (!c.zeroAssets.empty()) setenv("FILLWORKS_ZERO_ASSETS", c.zeroAssets.c_str(), 1);
    const HostResult r = Run(inst);
    unsetenv("FILLWORKS_ZERO_ASSETS");
    ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
    EXPECT_TRUE(r.Has("CB OnStop")) << "the run goes on to its end";
    const auto eval = ReadTable(ResultDb(inst), "qmx_backtest_profit_detail");
    const auto orders = ReadTable(ResultDb(inst), "qmx_entrust");
    const auto pos = ReadTable(ResultDb(inst), "qmx_daily_position_profit");
    std::vector<std::string> evalDates, posDates;
    for (const Row& e : eval) evalDates.push_back(e.at("date"));
    for (const Row& p : pos) posDates.push_back(p.at("date"));
    std::vector<std::string> wantEval, wantPos;
    for (int d : c.evalDays) wantEval.push_back(DayMs(d));
    for (int d : c.posDays) wantPos.push_back(DayMs(d));
    EXPECT_EQ(evalDates, wantEval);
    EXPECT_EQ(posDates, wantPos);
    EXPECT_EQ(orders.size(), c.orders);
    EXPECT_TRUE(r.Has("RUN_STATUS=0"));
    const std::string log = ReadAll(inst.strategyLogDir() / "strategy.log");
    EXPECT_NE(log.find(c.logLine), std::string::npos);
    ASSERT_FALSE(eval.empty());
    // The series stay aligned: every row's pre_* are the previous row's values (the first day
    // with a benchmark bar names the initial price instead of a previous 0).
    EXPECT_EQ(Num(eval[0], "pre_total_asset"), kInitialCash);
    for (size_t i = 1; i < eval.size(); ++i) {
      EXPECT_EQ(eval[i].at("pre_total_asset"), eval[i - 1].at("total_asset")) << i;
      if (static_cast<int>(i) != c.firstBar) {
        EXPECT_EQ(eval[i].at("pre_benchmark_price"), eval[i - 1].at("benchmark_price")) << i;
      }
    }
    const fs::path store = c.storeSql.empty() ? fs::path(QMX_SAMPLE_BARS)
                                              : inst.inst() / "Public" / "quantdata" / "hqdata" / "bars.db";
    const auto [close, preClose] = DailyBar(store.string(), "sh000300", c.firstBar);
    // Without a previous close the initial price is the later close of two bars (the day's own).
    EXPECT_NEAR(Num(eval[c.firstBar], "pre_benchmark_price"), preClose == 0 ? close : preClose, 1e-2);
    for (int i = 0; i < c.firstBar; ++i) EXPECT_EQ(Num(eval[i], "benchmark_price"), 0) << i;
    for (size_t i = c.firstBar + 1; i < eval.size(); ++i) {
      const double want = DailyBar(store.string(), "sh000300", c.evalDays[i]).first;
      EXPECT_NEAR(Num(eval[i], "benchmark_price"), std::isnan(want) ? Num(eval[i - 1], "benchmark_price") : want, 1e-2)
          << i;
    }
    ExpectFiguresOfStoredSeries(eval, orders);
  }
}


// A run without "benchmark": one evaluation row per trading day, the strategy's figures as on any
// day, every benchmark figure and every figure measured against it 0 (never NaN).
TEST_F(ResultTablesTest, ARunWithoutBenchmarkHasAnEvaluationRowPerDay) {
  TempInstall inst;
  benchmark_.clear();
  const HostResult r = Run(inst);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("RUN_STATUS=0"));
  const auto eval = ReadTable(ResultDb(inst), "qmx_backtest_profit_detail");
  ASSERT_EQ(eval.size(), 5u);
  for (size_t i = 0; i < eval.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(eval[i].at("date"), DayMs(static_cast<int>(i)));
    for (const auto& [col, text] : eval[i]) EXPECT_EQ(text.find("nan"), std::string::npos) << col;
    for (const char* col : {"benchmark_price", "pre_benchmark_price", "benchmark_profit", "alpha", "beta",
                            "excess_profit", "daily_excess_profit", "excess_profit_max_drawdown",
                            "excess_profit_sharpe_ratio", "information_ratio", "benchmark_volatility", "daily_win_rate"})
      EXPECT_EQ(Num(eval[i], col), 0) << col;
  }
  // The strategy's own figures are those of a run with a benchmark.
  TempInstall with;
  benchmark_ = "sh000300";
  ASSERT_EQ(Run(with).status, 0);
  const auto withEval = ReadTable(ResultDb(with), "qmx_backtest_profit_detail");
  ASSERT_EQ(withEval.size(), 5u);
  for (const char* col : {"strategy_profit", "annualized_profit", "sharpe_ratio", "max_drawdown", "total_asset",
                          "num_winning_trades", "num_losing_trades"})
    EXPECT_EQ(eval[4].at(col), withEval[4].at(col)) << col;
}

// An order refused at the fill (more than the cash) leaves no position and reaches the strategy;
// an order for a security the market rules do not know is refused when placed (funds they know
// are not).
TEST_F(ResultTablesTest, RefusedOrdersLeaveNoPositionAndReachTheStrategy) {
  TempInstall inst;
  const HostResult r = Run(inst,
                           "at=2024-01-02 09:35:00;order=sh600519,1,100000;order=xx600000,1,100;order=sz999999,1,100;"
                           "order=sh510300,1,100;order=sz159915,1,100");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("ORDER id=FW1 status=S")) << r.out.substr(0, 3000);
  EXPECT_TRUE(r.Has("ORDER id=FW2 status=S"));
  EXPECT_TRUE(r.Has("ORDER id=FW3 status=S"));
  EXPECT_TRUE(r.Has("status=E avail=0 text=fillworks: unknown security or market xx600000|"));
  EXPECT_TRUE(r.Has("status=E avail=0 text=fillworks: unknown security or market sz999999|"));
  EXPECT_EQ(r.Count("CB OnEventNotify TradeOrderRefused"), 1u);
  EXPECT_EQ(r.Count("FILL "), 2u);
  const std::string log = ReadAll(inst.strategyLogDir() / "strategy.log");
  EXPECT_NE(log.find("委托被拒绝: 委托号 FW1 代码 600519 数量 100000, 原因: insufficient cash"), std::string::npos);
  const auto orders = ReadTable(ResultDb(inst), "qmx_entrust");
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].at("order_status"), "R");
  // Refused at the 09:36 notice: its update time, in ms, as a fill's would be.
  EXPECT_EQ(orders[0].at("update_time"), "1704159360000");
  // Positions of the two funds only, each day.
  for (const Row& p : ReadTable(ResultDb(inst), "qmx_daily_position_profit"))
    EXPECT_TRUE(p.at("instrument_id") == "510300" || p.at("instrument_id") == "159915") << p.at("instrument_id");
  EXPECT_EQ(ReadTable(ResultDb(inst), "qmx_daily_position_profit").size(), 10u);
  EXPECT_EQ(ReadTable(ResultDb(inst), "qmx_backtest_profit_detail").size(), 5u);
}


// The dates of a table's rows (column col), in order.
std::vector<std::string> Dates(const fs::path& db, const char* table, const char* col) {
  std::vector<std::string> out;
  for (const Row& r : ReadTable(db, table)) out.push_back(r.at(col));
  return out;
}

// A run killed after day 3's evaluation and run again with "write_type" "1" starts on day 4 and
// ends with the tables of an uninterrupted run (reals read back from "%f" texts: to 1e-6).
TEST_F(ResultTablesTest, AKilledRunResumesToTheTablesOfAnUninterruptedOne) {
  TempInstall whole, resumed;
  ASSERT_EQ(Run(whole).status, 0);
  const HostResult killed = Run(resumed, std::string(kOrders) + ";at=2024-01-05 09:31:00;exit=7");
  ASSERT_EQ(killed.status, 7) << killed.err << killed.out.substr(0, 2000);
  EXPECT_EQ(ReadTable(ResultDb(resumed), "qmx_backtest_profit_detail").size(), 3u);
  const HostResult again = Run(resumed, kOrders, "1");
  ASSERT_EQ(again.status, 0) << again.err << again.out.substr(0, 2000);
  // Only days 4 and 5 ran: their two orders, numbered on from the interrupted run.
  EXPECT_EQ(again.Count("ORDER id="), 2u) << again.out.substr(0, 2000);
  EXPECT_TRUE(again.Has("ORDER id=FW5 status=S"));
  EXPECT_TRUE(again.Has("ORDER id=FW6 status=S"));

  ExpectSameTables(ResultDb(whole), ResultDb(resumed));
}

// The first day whose results cannot be stored (a refused row, a full disk, an account snapshot
// the trade module could not store, a total asset it does not answer) is rolled back and ends the
// run: nothing after it is stored,
// OnStop runs, the run fails naming the day and SQLite's text. Once the cause is gone, a resume
// starts at that day and ends with the tables of an uninterrupted run.
TEST_F(ResultTablesTest, ADayThatCannotBeStoredEndsTheRunAndAResumeCompletesIt) {
  TempInstall whole;
  ASSERT_EQ(Run(whole).status, 0);
  const fs::path wholeDb = ResultDb(whole);
  const std::vector<std::string> wholeDays = Dates(wholeDb, "qmx_backtest_profit_detail", "date");
  ASSERT_EQ(wholeDays.size(), 5u);
  const std::string schema = ReadAll(whole.sdkHome().parent_path() / "qmxquant" / "util" / "strategy.sql");
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
  const std::string zeroDay3 = std::to_string(kDays[2]);
  struct Case {
    const char* name;
    std::string resultSql;    // applied to a result database made beforehand (then kept: "write_type" "1")
    std::string snapshotSql;  // applied to the trade module's snapshot file made beforehand
    const char* maxPages;     // "QMX_RESULT_DB_MAX_PAGES" of the preloaded test hook
    std::string repairResult, repairSnapshot;
    const char* error;
    const char* zeroAssets = nullptr;  // FILLWORKS_ZERO_ASSETS (the run after it answers again)
  } cases[] = {
      {"the evaluation row of day 3 is refused",
       schema + ";CREATE TRIGGER refuse BEFORE INSERT ON qmx_backtest_profit_detail WHEN NEW.date = " + DayMs(2) + refuse,
       "", nullptr, "DROP TRIGGER refuse", "", "refused by test"},
      {"the account snapshot of day 3 is not stored", "",
       "CREATE TABLE account_snapshot (strategy_id TEXT NOT NULL, backtest_id TEXT NOT NULL, day INTEGER NOT NULL, "
       "cash TEXT NOT NULL, order_seq INTEGER NOT NULL, positions TEXT NOT NULL, PRIMARY KEY (strategy_id, "
       "backtest_id, day));CREATE TRIGGER refuse BEFORE INSERT ON account_snapshot WHEN NEW.day = " +
           std::to_string((kDays[2] + 28800) / 86400) + refuse,
       nullptr, "", "DROP TRIGGER refuse", "refused by test"},
      // Pages of 512 bytes: a few days fill the allowed pages.
      {"the disk is full", "PRAGMA page_size=512;" + schema, "", "16", "", "", "database or disk is full"},
      // Stored without its evaluation row, the day would leave a hole in the series a resume reads.
      {"no total asset on day 3", "", "", nullptr, "", "", "交易模块没有应答当日总资产", zeroDay3.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall inst;
    const fs::path db = ResultDb(inst);
    const fs::path snapshots = inst.inst() / "Temporary" / "fillworks_accounts.db";
    std::string writeType = "0";
    if (!c.resultSql.empty()) {
      fs::create_directories(db.parent_path());
      Exec(db, c.resultSql);
      writeType = "1";
    }
    if (!c.snapshotSql.empty()) Exec(snapshots, c.snapshotSql);
    if (c.maxPages) hostEnv_ = TestPointsEnv(std::string("QMX_RESULT_DB_MAX_PAGES=") + c.maxPages);
    if (c.zeroAssets) setenv("FILLWORKS_ZERO_ASSETS", c.zeroAssets, 1);
    const HostResult failed = Run(inst, kOrders, writeType);
    hostEnv_.clear();
    unsetenv("FILLWORKS_ZERO_ASSETS");
    ASSERT_EQ(failed.status, 3) << failed.err;
    EXPECT_TRUE(failed.Has("RUN_STATUS=-1")) << failed.out.substr(0, 2000);
    EXPECT_TRUE(failed.Has("CB OnStop"));
    // The stored days are the first days of the uninterrupted run, and the failed day is named.
    const std::vector<std::string> days = Dates(db, "qmx_backtest_profit_detail", "date");
    ASSERT_LT(days.size(), 5u);
    EXPECT_EQ(days, std::vector<std::string>(wholeDays.begin(), wholeDays.begin() + days.size()));
    if (!c.maxPages) {
      EXPECT_EQ(days.size(), 2u);
    }
    const int64_t failedDay = kDays[days.size()];
    for (const std::string& d : Dates(db, "qmx_entrust", "insert_date")) EXPECT_LT(std::stoll(d), failedDay * 1000);
    for (const std::string& d : Dates(db, "qmx_daily_position_profit", "date")) EXPECT_LT(std::stoll(d), failedDay * 1000);
    char dayText[16];
    const time_t china = static_cast<time_t>(failedDay + 28800);
    std::tm tm{};
    gmtime_r(&china, &tm);
    std::strftime(dayText, sizeof dayText, "%Y-%m-%d", &tm);
    EXPECT_NE(failed.err.find(dayText), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find(c.error), std::string::npos) << failed.err;
    // Nothing but the failure: no rollback of a transaction that is not open, no "finished" line.
    EXPECT_EQ((failed.out + failed.err).find("回滚失败"), std::string::npos) << failed.err;
    EXPECT_TRUE(failed.Has("策略运行中止: 当日结果无法保存")) << failed.out.substr(0, 2000);
    EXPECT_FALSE(failed.Has("策略运行完毕"));

    if (!c.repairResult.empty()) Exec(db, c.repairResult);
    if (!c.repairSnapshot.empty()) Exec(snapshots, c.repairSnapshot);
    const HostResult again = Run(inst, kOrders, "1");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.Has("RUN_STATUS=0")) << again.err << again.out.substr(0, 2000);
    ExpectSameTables(wholeDb, db);
  }
}

// A backtest killed (SIGKILL) at chosen moments and resumed with "write_type" "1" until it
// completes ends with the tables of an uninterrupted run. Each case names the kill point of each
// successive run ("POINT:N", the N-th pass: "QMX_KILL_AT" of the preloaded test hook; the points:
// strategy_engine/test_points.h); later runs are not killed.
TEST_F(ResultTablesTest, KilledRunsResumeToTheTablesOfAnUninterruptedOne) {
  TempInstall whole;
  ASSERT_EQ(Run(whole).status, 0);
  struct Case {
    std::vector<const char*> kills;
  } cases[] = {
      {{"evaluate:1"}},                 // inside the first day's transaction
      {{"evaluate:4"}},                 // inside day 4's transaction
      {{"trade_end:5"}},                // day 3's account snapshot stored, its evaluation not run
      {{"schema:6"}},                   // the schema half made
      {{"evaluate:2", "start:1"}},      // and the resume killed at its start
      {{"trade_end:2", "evaluate:2"}},  // twice inside days
  };
  for (const Case& c : cases) {
    std::string name;
    for (const char* k : c.kills) name += std::string(k) + " ";
    SCOPED_TRACE(name);
    TempInstall inst;
    bool complete = false;
    for (size_t run = 0; run < c.kills.size() + 2 && !complete; ++run) {
      if (run < c.kills.size()) hostEnv_ = TestPointsEnv(std::string("QMX_KILL_AT=") + c.kills[run]);
      const HostResult r = Run(inst, kOrders, run == 0 ? "0" : "1");
      hostEnv_.clear();
      if (run < c.kills.size()) {
        EXPECT_TRUE(r.status == -1 || r.status == 128 + SIGKILL) << r.status << " " << r.err << r.out.substr(0, 1000);
        EXPECT_FALSE(r.Has("HOST_EXIT"));
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.Has("RUN_STATUS=0")) << r.err;
      complete = r.status == 0 && r.Has("RUN_STATUS=0");
    }
    ASSERT_TRUE(complete);
    ExpectSameTables(ResultDb(whole), ResultDb(inst));
  }
}

}  // namespace
}  // namespace enginetest
