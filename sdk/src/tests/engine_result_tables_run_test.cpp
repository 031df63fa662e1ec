// The daily result tables written by backtests through qmx_engine_host over a copy of the sample
// installation, with the trade-matching stand-in answering: five trading days of scripted orders,
// the variants of a day without benchmark bar, total asset or database write, and a run killed
// after its third day and resumed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "host_runner.h"
#include "strategy_engine/strategy_estimate.h"

namespace enginetest {
namespace {

// 00:00 China time of the five trading days, in seconds: 2024-01-02, 03, 04, 05 and 08.
constexpr int64_t kDays[] = {1704124800, 1704211200, 1704297600, 1704384000, 1704643200};
constexpr double kInitialCash = 1000000;

using Row = std::map<std::string, std::string>;

// Every row of a table (column name to text; NULL reads "NULL"), in insertion order.
std::vector<Row> ReadTable(const fs::path& db, const std::string& table) {
  std::vector<Row> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, ("SELECT * FROM " + table + " ORDER BY rowid").c_str(), -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          row[sqlite3_column_name(st, c)] = t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        rows.push_back(row);
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(conn);
  return rows;
}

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
        {"benchmark", Quoted("sh000300")},
        {"initial_cash", "1000000"},
        {"trade_time_notice", "true"},
        {"write_type", Quoted(writeType)},
    };
    return RunHost(inst, JsonObject(strategy), JsonObject(backtest),
                   {"--quiet-bars", "--on-init", "set=exParams,frequency,60000", "--on-bar", onBar});
  }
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
  for (size_t i = 0; i < eval.size(); ++i) {
    const Row& r = eval[i];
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
        dates, assets, prices, kInitialCash, Num(eval[0], "pre_benchmark_price"),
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


// Days the evaluation cannot complete: each case as one run of the five days.
TEST_F(ResultTablesTest, DaysWithoutBenchmarkBarTotalAssetOrDatabaseWrite) {
  const std::string day1 = std::to_string(kDays[1]);
  struct Case {
    const char* name;
    std::string storeSql;    // applied to a copy of the bar store
    std::string zeroAssets;  // FILLWORKS_ZERO_ASSETS
    bool failingWrite;       // the evaluation row of day 3 is refused by a trigger
    std::vector<int> evalDays, posDays;
    size_t orders;
    const char* stderrLine;
    const char* logLine;
  } cases[] = {
      {"first benchmark bar without previous close",
       "UPDATE bars SET pre_close = 0 WHERE code = 'sh000300' AND unit = 2 AND time = " + std::to_string(kDays[0]),
       "", false, {0, 1, 2, 3, 4}, {0, 1, 4}, 6, "", "初始化基准价格: "},
      {"no benchmark bar before day 4",
       "DELETE FROM bars WHERE code = 'sh000300' AND unit = 2 AND time <= " + std::to_string(kDays[2]), "", false,
       {3, 4}, {0, 1, 4}, 6, "", "没有获取到基准的K线数据"},
      {"no total asset on day 2", "", day1, false, {0, 2, 3, 4}, {0, 4}, 6, "", "GetAccAsset invoke failed"},
      {"the database refuses day 3", "", "", true, {0, 1, 3, 4}, {0, 1, 4}, 5, "插入评估数据失败: refused by test",
       "当日结果写入失败, 已回滚"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall inst;
    if (!c.storeSql.empty()) EditStore(inst, c.storeSql);
    if (!c.zeroAssets.empty()) setenv("FILLWORKS_ZERO_ASSETS", c.zeroAssets.c_str(), 1);
    std::string writeType = "0";
    if (c.failingWrite) {  // a database made beforehand, kept by "write_type" "1"
      const fs::path db = ResultDb(inst);
      fs::create_directories(db.parent_path());
      Exec(db, ReadAll(inst.sdkHome().parent_path() / "qmxquant" / "util" / "strategy.sql"));
      Exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON qmx_backtest_profit_detail WHEN NEW.date = " + DayMs(2) +
                   " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
      writeType = "1";
    }
    const HostResult r = Run(inst, kOrders, writeType);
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
    if (*c.stderrLine) {
      EXPECT_NE(r.err.find(c.stderrLine), std::string::npos) << r.err;
    }
    const std::string log = ReadAll(inst.strategyLogDir() / "strategy.log");
    EXPECT_NE(log.find(c.logLine), std::string::npos);
    ASSERT_FALSE(eval.empty());
    // The series stay aligned: every row's pre_* are the previous row's values.
    EXPECT_EQ(Num(eval[0], "pre_total_asset"), kInitialCash);
    for (size_t i = 1; i < eval.size(); ++i) {
      EXPECT_EQ(eval[i].at("pre_total_asset"), eval[i - 1].at("total_asset")) << i;
      EXPECT_EQ(eval[i].at("pre_benchmark_price"), eval[i - 1].at("benchmark_price")) << i;
    }
    const int first = c.evalDays[0];
    const fs::path store = c.storeSql.empty() ? fs::path(QMX_SAMPLE_BARS)
                                              : inst.inst() / "Public" / "quantdata" / "hqdata" / "bars.db";
    const auto [close, preClose] = DailyBar(store.string(), "sh000300", first);
    // Without a previous close the initial price is the later close of two bars (the day's own).
    EXPECT_NEAR(Num(eval[0], "pre_benchmark_price"), preClose == 0 ? close : preClose, 1e-2);
    ExpectFiguresOfStoredSeries(eval, orders);
  }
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

  for (const char* table : {"qmx_backtest_profit_detail", "qmx_entrust", "qmx_daily_position_profit"}) {
    SCOPED_TRACE(table);
    const auto want = ReadTable(ResultDb(whole), table);
    const auto got = ReadTable(ResultDb(resumed), table);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    for (size_t i = 0; i < want.size(); ++i) {
      for (const auto& [col, text] : want[i]) {
        const std::string& other = got[i].at(col);
        if (other == text) continue;
        char* end = nullptr;
        const double a = std::strtod(text.c_str(), &end);
        EXPECT_TRUE(*end == '\0' && !text.empty()) << col << " row " << i << ": " << other << " != " << text;
        EXPECT_NEAR(std::atof(other.c_str()), a, 1e-6) << col << " row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace enginetest
