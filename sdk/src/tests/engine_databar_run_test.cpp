// "dc/bar" through the engine's RPC client over a copy of the sample installation and its
// generated bar store: windows, counts, suspended days, refused requests, and the clamp at the
// engine's clock that keeps a backtest from seeing bars of its future.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include "host_runner.h"

namespace enginetest {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kFar = 4102444800;   // 2100-01-01

std::string At(int64_t s) { return std::to_string(s); }

class DataBarTest : public ::testing::Test {
 protected:
  HostResult Run(const std::vector<std::string>& args) {
    return RunHost(inst_, JsonObject(strategy_), JsonObject(backtest_), args);
  }
  // The "DCBAR" lines of the output, one block per request.
  static std::vector<std::string> Answers(const HostResult& r) {
    std::vector<std::string> blocks;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("DCBAR err=", 0) == 0 || line.rfind("DCBAR answer", 0) == 0 || line.rfind("DCBAR client", 0) == 0)
        blocks.push_back(line + "\n");
      else if (line.rfind("DCBAR ", 0) == 0 && !blocks.empty())
        blocks.back() += line + "\n";
    }
    return blocks;
  }

  TempInstall inst_;
  std::map<std::string, std::string> strategy_{{"strategyId", Quoted("s_e5")}};
  std::map<std::string, std::string> backtest_{
      {"install_path", Quoted(inst_.inst().string())},
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:00:00")},
      {"end_time", Quoted("2024-01-02 16:00:00")},
      {"backtest_id", Quoted("bt_e5")},
      {"initial_cash", "1000000"},
  };
};

TEST_F(DataBarTest, WindowsCountsAndRefusals) {
  struct Case {
    std::string request;  // the "bar" command's argument
    std::string head;     // the answer's first line
    std::vector<std::string> times;  // bar times in order (all of them, or first and last)
  };
  const std::string jan5close = At(kJan2 + 3 * kDay + 15 * 3600);
  const std::vector<Case> cases = {
      // Days are stamped 00:00 and end at 15:00; ascending.
      {"sh600000,2,0," + At(kJan2) + "," + jan5close, "err=0 n=4 ",
       {"2024-01-02 00:00:00", "2024-01-03 00:00:00", "2024-01-04 00:00:00", "2024-01-05 00:00:00"}},
      // The last n of the window; the day of the end is not counted before 15:00.
      {"sh600000,2,2,0," + At(kJan2 + 3 * kDay + 14 * 3600), "err=0 n=2 ", {"2024-01-03 00:00:00", "2024-01-04 00:00:00"}},
      // No bars on the days of a suspension (3 and 4 January).
      {"sz000002,2,0," + At(kJan2) + "," + jan5close, "err=0 n=2 ", {"2024-01-02 00:00:00", "2024-01-05 00:00:00"}},
      // Minutes are stamped at their end: 09:30-10:00 holds 09:31 to 10:00.
      {"sh600000,1,0," + At(kJan2 + 34200) + "," + At(kJan2 + 36000), "err=0 n=30 ",
       {"2024-01-02 09:31:00", "2024-01-02 10:00:00"}},
      {"sh600000,1,3,0," + At(kJan2 + 13 * 3600 + 60), "err=0 n=3 ",
       {"2024-01-02 11:29:00", "2024-01-02 11:30:00", "2024-01-02 13:01:00"}},
      // Outside the store: no bars, no error.
      {"sh600000,1,0,0," + At(kJan2 - kDay), "err=0 n=0 ", {}},
      {"sh999999,2,0,0," + jan5close, "err=0 n=0 ", {}},
      {"sh600000,2,0,0," + jan5close + ",52", "err=-1 n=0 msg=dc/bar: the request is shorter than 53 bytes|", {}},
      {"sh600000,2,0,0," + jan5close + ",,100", "err=-1 n=0 msg=dc/bar: the security code runs past the request|", {}},
      // A week is over at 15:00 of its Friday.
      {"sh600000,3,0," + At(kJan2) + "," + jan5close, "err=0 n=1 ", {"2024-01-05 00:00:00"}},
      {"sh600000,7,0,0," + jan5close, "err=-1 n=0 msg=dc/bar: unit 7 is not served|", {}},
      {"sh600000,0,0,0," + jan5close, "err=-1 n=0 msg=dc/bar: unit 0 is not served|", {}},
  };
  std::string cmds;
  for (const Case& c : cases) cmds += "bar=" + c.request + ";";
  const HostResult r = Run({"--research", "--after-run", cmds});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> answers = Answers(r);
  ASSERT_EQ(answers.size(), cases.size()) << r.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    const std::string& a = answers[i];
    EXPECT_EQ(a.rfind("DCBAR " + cases[i].head, 0), 0u) << a;
    size_t at = 0;
    for (const std::string& t : cases[i].times) {
      const size_t found = a.find("DCBAR time=" + t, at);
      ASSERT_NE(found, std::string::npos) << t << "\n" << a;
      at = found + 1;
    }
  }
}

TEST_F(DataBarTest, BacktestNeverSeesBarsAfterTheClock) {
  // At the 09:30 bar: yesterday's daily bar (the last trading day of 2023), no minute bar of
  // today; at 10:00 the minutes up to 10:00; at 15:00 today's daily bar.
  const std::string far = At(kFar);
  const HostResult r = Run({"--on-init", "set=exParams,frequency,60000", "--quiet-bars", "--on-bar",
                            "at=09:30:00;bar=sh600000,2,1,0," + far + ";bar=sh600000,1,0," + At(kJan2) + "," + far +
                                ";at=10:00:00;bar=sh600000,1,0," + At(kJan2) + "," + far +
                                ";at=15:00:00;bar=sh600000,2,1,0," + far});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> answers = Answers(r);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  EXPECT_EQ(answers[0].rfind("DCBAR err=0 n=1 ", 0), 0u) << answers[0];
  EXPECT_NE(answers[0].find("time=2023-12-29 00:00:00"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1].rfind("DCBAR err=0 n=0 ", 0), 0u) << answers[1];
  EXPECT_EQ(answers[2].rfind("DCBAR err=0 n=30 ", 0), 0u) << answers[2];
  EXPECT_NE(answers[2].find("time=2024-01-02 10:00:00"), std::string::npos);
  EXPECT_EQ(answers[2].find("time=2024-01-02 10:01:00"), std::string::npos);
  EXPECT_NE(answers[3].find("time=2024-01-02 00:00:00"), std::string::npos) << answers[3];
}

// The generated store: on every day with minute bars the daily bar is their aggregate (a stock's
// by calendar day, a future's by trading day: the night session with the day session after it),
// and no bar lies on a suspended day.
constexpr char kStocks[] = "substr(code, 1, 2) NOT IN ('zj', 'sq', 'ds', 'zs', 'gq')";

TEST(BarStore, DailyBarsAgreeWithTheMinutes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(QMX_SAMPLE_BARS, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const std::string stockDays =
      std::string(
          "SELECT code, time - ((time + 28800) % 86400) AS day, * FROM bars WHERE unit = 1 AND ") +
      kStocks;
  // A future's minute in the evening or the small hours belongs to the first trading day (daily
  // bar) after its evening; a day-session minute to its own day.
  const std::string futuresDays =
      "SELECT code, CASE WHEN (time + 28800) % 86400 BETWEEN 10800 AND 64800 "
      "THEN time - ((time + 28800) % 86400) ELSE (SELECT MIN(d.time) FROM bars d WHERE d.code = b.code "
      "AND d.unit = 2 AND d.time > b.time - 10800) END AS day, * FROM bars b WHERE unit = 1 AND NOT " +
      std::string(kStocks);
  for (const auto& [days, sizes] : {std::pair{stockDays, std::string("m.n != 240")},
                                    std::pair{futuresDays, std::string("m.n NOT IN (555, 225)")}}) {
    const std::string sql =
        "WITH t AS (" + days +
        "), m AS (SELECT code, day, MIN(time) AS first, MAX(time) AS last, MIN(low) AS low, "
        "MAX(high) AS high, SUM(volume) AS volume, COUNT(*) AS n FROM t GROUP BY code, day) "
        "SELECT COUNT(*), SUM(" +
        sizes +
        " OR d.low != m.low OR d.high != m.high OR d.volume != m.volume "
        "OR d.open != (SELECT open FROM bars WHERE code = m.code AND unit = 1 AND time = m.first) "
        "OR d.close != (SELECT close FROM bars WHERE code = m.code AND unit = 1 AND time = m.last)) "
        "FROM m JOIN bars d ON d.code = m.code AND d.unit = 2 AND d.time = m.day";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Security-days with minutes, each with its daily bar (the futures set: 4 codes, 27 days).
    EXPECT_GT(sqlite3_column_int64(st, 0), days == stockDays ? 21 * 110 : 4 * 27 - 1) << days;
    EXPECT_EQ(sqlite3_column_int64(st, 1), 0) << days;
    sqlite3_finalize(st);
  }
  sqlite3_stmt* st = nullptr;
  const std::string counts =
      std::string("SELECT (SELECT COUNT(*) FROM bars WHERE unit = 1 AND ") + kStocks +
      "), "
      "(SELECT COUNT(DISTINCT time - ((time + 28800) % 86400)) FROM bars WHERE unit = 1), "
      "(SELECT COUNT(*) FROM bars WHERE code = 'sh600519' AND time = 1678809600), "  // 2023-03-15
      "(SELECT COUNT(*) FROM bars WHERE code = 'sz000002' AND time BETWEEN 1704211200 AND 1704383999)";
  ASSERT_EQ(sqlite3_prepare_v2(db, counts.c_str(), -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_GT(sqlite3_column_int64(st, 0), 500000);
  EXPECT_EQ(sqlite3_column_int64(st, 0) % 240, 0);
  EXPECT_GT(sqlite3_column_int64(st, 1), 110);
  EXPECT_EQ(sqlite3_column_int64(st, 2), 0);
  EXPECT_EQ(sqlite3_column_int64(st, 3), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace enginetest
