// The result-table writers against a scripted trade object and an in-memory database with the
// sample schema: the answers they refuse, the guards of their computed columns, and what a
// missing connection does.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helper/FixedField.h"
#include "results/strategy_estimate.h"
#include "rpc/RPCMessage.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"
#include "trade_api/result_tables.h"

namespace {


// Answers each function with the data scripted for it (item size given), or null.
class ScriptedApi final : public ITradeApi {
 public:
  // A scripted answer: the records' raw bytes, and the size of one record that the message will
  // report. The two are set independently, so a test can script a record size that a writer must
  // refuse.
  struct Answer {
    std::string data;
    uint64_t item = 0;
  };
  std::map<std::string, Answer> answers;
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return 0; }
  // Each call builds a fresh message from the script and ignores the request, so one script serves
  // repeated calls, as when several days are written in one test. The new object is handed to the
  // caller.
  IRPCMessage* InvokeSync(const char* func, IRPCMessage*) override {
    const auto it = answers.find(func);
    // A function without a script gives null, which stands for a peer that does not answer at all.
    if (it == answers.end()) return nullptr;
    auto* m = new RPCMessage();
    // With empty data SetData is skipped: the caller gets a message that holds no records, and the
    // scripted item size is not passed on. This differs from null: InsertPos takes it as an
    // account without positions and still answers kWritten.
    if (!it->second.data.empty()) m->SetData(it->second.data.data(), it->second.data.size(), it->second.item, true);
    return m;
  }
  void SetTradeNotify(IEventNotify*) override {}
};

template <class R>
std::string Bytes(const std::vector<R>& records) {
  // The length is passed explicitly because the fixed text fields are full of zero bytes, at which
  // a plain C string would end. Copying raw memory this way suits only record types without
  // pointers or other owned data.
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(R));
}

class ResultTablesWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    std::ifstream in(std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxquant/util/strategy.sql");
    std::ostringstream schema;
    schema << in.rdbuf();
    ASSERT_EQ(sqlite3_exec(db_, schema.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The default account of every test: 200000 in total, of which 150000 is cash. The remaining
    // 50000 gives the position rate of 25 % that the tests expect. A test that needs another
    // account overwrites this entry.
    TradeQryAssetsNumValueAnsS assets{};
    assets.total_value = 200000;
    assets.available_cash = 150000;
    api_.answers["TradeQryAssetsBForUser"] = {Bytes(std::vector<TradeQryAssetsNumValueAnsS>{assets}), sizeof assets};
  }
  // sqlite3_close refuses a connection that still has unfinalised statements. A Statements local
  // to a test body is destroyed before this runs, so its statements are gone by then.
  void TearDown() override { sqlite3_close(db_); }
  // The first column of each result row as text. An SQL NULL becomes the word NULL, so that it can
  // be told from a zero-length text; the text is copied at once because SQLite's pointer is valid
  // only until the next step.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  // model: the direction, "1" long, "2" short (futures).
  static TradeQryTakePositionAnsS Position(const std::string& qty, const std::string& avg, const std::string& close,
                                           const char* model = "1") {
    // Zeroed first, so every field not set below reads as an empty text; the product_id check
    // relies on that.
    TradeQryTakePositionAnsS p{};
    PutZeroed(p.tradeModel, model);
    PutZeroed(p.secCd, "600000");
    PutZeroed(p.market, "sh");
    PutZeroed(p.openQty, qty);
    PutZeroed(p.todayQuantit, "0");
    PutZeroed(p.openAvgPrice, avg);
    PutZeroed(p.orderPriceClose, close);
    // Against the default total of 200000 this value gives a position_ratio of 25 %.
    PutZeroed(p.secValue, "50000");
    return p;
  }

  sqlite3* db_ = nullptr;
  ScriptedApi api_;
  // 56400000 ms (15 h 40 min) after 1704297600000, the China midnight that the date column must
  // hold.
  const int64_t t_ = 1704354000000;  // 2024-01-04 15:40 China time
};

TEST_F(ResultTablesWriterTest, AnswersOfAnotherRecordTypeAreNoAnswer) {
  StrategyEstimateImpl est;
  // A nonzero start value, so that a writer which counted or cleared quantities before refusing
  // the answer would show.
  est.buyQuantity = 300;
  // Orders must come as 1011-byte records, positions as 980-byte ones.
  TradeQryTakePositionAnsS p = Position("1000", "10", "11");
  api_.answers["TradeQryCollentB"] = {Bytes(std::vector<TradeQryTakePositionAnsS>{p}), sizeof p};
  // The record sizes are swapped between the two functions: orders get position records, and
  // positions get one item of 1011 bytes. The content does not matter, since the size alone must
  // lead to the refusal.
  api_.answers["TradeQryTakePositionB"] = {std::string(1011, 'x'), 1011};
  double total = 0;
  using result_tables::Outcome;
  EXPECT_EQ(result_tables::InsertEntrust(db_, t_, "s", "bt", &api_, est), Outcome::kNoAnswer);
  EXPECT_EQ(result_tables::InsertPos(db_, t_, "s", "bt", &api_, est, &total), Outcome::kNoAnswer);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM qmx_entrust")[0], "0");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM qmx_daily_position_profit")[0], "0");
  EXPECT_EQ(est.buyQuantity, 300) << "nothing changed";
  // The default asset answer is usable and would have put 200000 here, so 0 shows that the refusal
  // left the output alone.
  EXPECT_EQ(total, 0);
}

TEST_F(ResultTablesWriterTest, PositionRatiosAndTurnoverGuards) {
  struct Case {
    std::vector<TradeQryTakePositionAnsS> positions;
    int32_t bought, sold;
    // Null when the case has no positions, which skips the row checks below. Otherwise the price
    // move over the average price in percent: from 10 to 11 gives 10 for a long and -10 for a
    // short, and a short from 10 to 8 gives 20.
    const char* pnlRatio;  // of the first row
    // With positions held, the figures fit the larger of bought and sold over the held quantity:
    // 500 of 1000 is 50, and 3 of 3 is 100.
    double turnover;
  } cases[] = {
      {{Position("1000", "10", "11")}, 300, 500, "10.000000", 50},
      {{Position("100", "0", "11")}, 0, 0, "0.000000", 0},  // no average price: 0, not inf
      // A short gains as the price falls: its ratio is signed by its direction, its notional stays positive.
      {{Position("3", "10", "11", "2")}, 0, 3, "-10.000000", 100},
      {{Position("3", "10", "8", "2")}, 3, 0, "20.000000", 100},
      {{Position("3", "10", "10", "2")}, 0, 0, "0.000000", 0},  // no move: 0, not -0
      {{Position("3", "0", "11", "2")}, 0, 0, "0.000000", 0},
      {{}, 200, 0, nullptr, 100},                           // sold out: 100 when anything traded
      {{}, 0, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The cases share one database, so the rows of the previous case must go before rows are
    // counted and the first one is read.
    sqlite3_exec(db_, "DELETE FROM qmx_daily_position_profit", nullptr, nullptr, nullptr);
    StrategyEstimateImpl est;
    est.buyQuantity = c.bought;
    est.sellQuantity = c.sold;
    api_.answers["TradeQryTakePositionB"] = {Bytes(c.positions), sizeof(TradeQryTakePositionAnsS)};
    double total = 0;
    ASSERT_EQ(result_tables::InsertPos(db_, t_, "s", "bt", &api_, est, &total), result_tables::Outcome::kWritten);
    EXPECT_EQ(total, 200000);
    // (200000 - 150000) / 200000. It holds for the cases without positions too, so it comes from
    // the account's figures and not from the rows.
    EXPECT_DOUBLE_EQ(est.positionRate, 25);
    EXPECT_EQ(est.turnoverRate, c.turnover);
    EXPECT_EQ(est.buyQuantity + est.sellQuantity, 0);
    EXPECT_TRUE(est.TotalAssets().empty()) << "the day is appended only with its evaluation row";
    const auto ratios = Column("SELECT pnl_ratio FROM qmx_daily_position_profit");
    ASSERT_EQ(ratios.size(), c.positions.size());
    if (c.pnlRatio) {
      EXPECT_EQ(ratios[0], c.pnlRatio);
      EXPECT_EQ(Column("SELECT position_ratio FROM qmx_daily_position_profit")[0], "25.000000");
      EXPECT_EQ(Column("SELECT date FROM qmx_daily_position_profit")[0], "1704297600000");
      // In SQL a comparison of NULL with '' is not true, so the row is found only if a zero-length
      // text was bound.
      EXPECT_EQ(Column("SELECT product_id FROM qmx_daily_position_profit WHERE product_id = ''").size(), 1u)
          << "empty texts are zero-length texts, not NULL";
    }
  }
}

TEST_F(ResultTablesWriterTest, ZeroTotalAssetWritesNothing) {
  TradeQryAssetsNumValueAnsS zero{};
  api_.answers["TradeQryAssetsBForUser"] = {Bytes(std::vector<TradeQryAssetsNumValueAnsS>{zero}), sizeof zero};
  api_.answers["TradeQryTakePositionB"] = {Bytes(std::vector<TradeQryTakePositionAnsS>{Position("1", "1", "1")}),
                                           sizeof(TradeQryTakePositionAnsS)};
  StrategyEstimateImpl est;
  // Nonzero start values: a successful call would clear the quantity and set the rate to another
  // figure, so finding 7 and 12 afterwards proves that the estimate was not touched.
  est.sellQuantity = 7;
  est.positionRate = 12;
  double total = -1;
  EXPECT_EQ(result_tables::InsertPos(db_, t_, "s", "bt", &api_, est, &total), result_tables::Outcome::kNoAsset);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM qmx_daily_position_profit")[0], "0");
  EXPECT_EQ(est.sellQuantity, 7);
  EXPECT_EQ(est.positionRate, 12);
}

// A total the trade module cannot state (its answer an error, with whatever figure it holds) is no
// total: nothing written, and the module's reason handed on.
TEST_F(ResultTablesWriterTest, AnAssetAnswerCarryingAnErrorWritesNothingAndSaysWhy) {
  TradeQryAssetsNumValueAnsS flagged{};
  // Deliberately not 0, so the check for a zero total cannot be what refuses this answer; the
  // error status has to.
  flagged.total_value = 5e15;
  Put(flagged.errMsg.status, "E");
  Put(flagged.errMsg.text, "fillworks: the total value passes the books' bound of 10^15 yuan");
  api_.answers["TradeQryAssetsBForUser"] = {Bytes(std::vector<TradeQryAssetsNumValueAnsS>{flagged}),
                                            sizeof flagged};
  api_.answers["TradeQryTakePositionB"] = {Bytes(std::vector<TradeQryTakePositionAnsS>{Position("1", "1", "1")}),
                                           sizeof(TradeQryTakePositionAnsS)};
  StrategyEstimateImpl est;
  double total = -1;
  std::string why;
  // The null in between is the kept-statements argument, passed only to reach the output for the
  // failure text.
  EXPECT_EQ(result_tables::InsertPos(db_, t_, "s", "bt", &api_, est, &total, nullptr, &why),
            result_tables::Outcome::kNoAsset);
  EXPECT_EQ(why, "fillworks: the total value passes the books' bound of 10^15 yuan");
  // Still the start value: the flagged 5e15 must not reach the caller as a total.
  EXPECT_EQ(total, -1);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM qmx_daily_position_profit")[0], "0");
}

// Every column of every row of a table, as "type:text" items.
std::vector<std::string> Rows(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " ORDER BY rowid").c_str(), -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      // The type code keeps a NULL apart from a zero-length text, whose texts would look the same
      // here: SQLite's codes make them "5:|" and "3:|".
      row += std::to_string(sqlite3_column_type(st, i)) + ":" + (t ? reinterpret_cast<const char*>(t) : "") + "|";
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

TEST_F(ResultTablesWriterTest, StatementsKeptAcrossDaysWriteWhatFreshOnesWrite) {
  // Two days whose records differ in every field the writers copy, the second with empty texts
  // where the first had some: nothing of the first day's row may show in the second's.
  TradeQryCollentAns a{}, b{};
  // Writes one text into each of the fields given, which are taken by reference because they
  // differ in length.
  auto putAll = [](const std::string& v, auto&... fields) { (PutZeroed(fields, v), ...); };
  putAll("1", a.market, a.secType, a.secCd, a.orderId, a.orderWtlb, a.tradeType, a.orderStat, a.margin,
         a.successPrice, a.orderSide, a.tradedAmt, a.commission);
  PutZeroed(a.secName, "name");
  PutZeroed(a.orderPrice, "10.5");
  PutZeroed(a.orderQty, "300");
  PutZeroed(a.tradedQty, "200");
  // Seconds, 10:30 China time on 2024-01-04; the second record's order time is exactly one day
  // later.
  PutZeroed(a.orderTime, "1704335400");
  PutZeroed(a.tradeTime, "1704335460");
  PutZeroed(a.profitOutQrt, "-3.5");
  PutZeroed(b.orderQty, "100");
  PutZeroed(b.orderTime, "1704421800");
  PutZeroed(b.profitOutQrt, "2");
  TradeQryTakePositionAnsS p = Position("1000", "10", "11");
  PutZeroed(p.secName, "name");
  PutZeroed(p.profit, "1000");
  const TradeQryTakePositionAnsS q = Position("200", "0", "12");
  auto writeDays = [&](result_tables::Statements* kept) {
    // One estimate per run, carried over its two days. Both runs start from zero counters, so a
    // difference in the rows can only come from how the statements were handled.
    StrategyEstimateImpl est;
    double total = 0;
    for (const auto& [o, pos] : {std::pair{a, p}, std::pair{b, q}}) {
      // The order is sent twice, so the statement is also reused between rows of one call: two
      // days of two orders make the four rows expected below, against one position row a day.
      api_.answers["TradeQryCollentB"] = {Bytes(std::vector<TradeQryCollentAns>{o, o}), sizeof o};
      api_.answers["TradeQryTakePositionB"] = {Bytes(std::vector<TradeQryTakePositionAnsS>{pos}), sizeof pos};
      // A failed ASSERT inside a lambda leaves only the lambda, so the row counts are asserted
      // again after the first run.
      ASSERT_EQ(result_tables::InsertEntrust(db_, t_, "s", "bt", &api_, est, kept), result_tables::Outcome::kWritten);
      ASSERT_EQ(result_tables::InsertPos(db_, t_, "s", "bt", &api_, est, &total, kept),
                result_tables::Outcome::kWritten);
    }
  };
  result_tables::Statements kept;
  writeDays(&kept);
  const auto orders = Rows(db_, "qmx_entrust");
  const auto positions = Rows(db_, "qmx_daily_position_profit");
  ASSERT_EQ(orders.size(), 4u);
  ASSERT_EQ(positions.size(), 2u);
  // Asks SQLite for the connection's first open statement. Rows has finalised its own, so one
  // found here belongs to the kept set.
  EXPECT_NE(sqlite3_next_stmt(db_, nullptr), nullptr) << "kept for the next day";
  sqlite3_exec(db_, "DELETE FROM qmx_entrust; DELETE FROM qmx_daily_position_profit", nullptr, nullptr, nullptr);
  writeDays(nullptr);
  EXPECT_EQ(Rows(db_, "qmx_entrust"), orders);
  EXPECT_EQ(Rows(db_, "qmx_daily_position_profit"), positions);

  // Another connection: the statements of the first are finalised before any is prepared on it;
  // Clear leaves nothing on the second, so that it closes.
  sqlite3* other = nullptr;
  // A separate in-memory database, empty at first, which needs the schema for itself.
  ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
  std::ifstream in(std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxquant/util/strategy.sql");
  std::ostringstream schema;
  schema << in.rdbuf();
  ASSERT_EQ(sqlite3_exec(other, schema.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  StrategyEstimateImpl est;
  EXPECT_EQ(result_tables::InsertEntrust(other, t_, "s", "bt", &api_, est, &kept), result_tables::Outcome::kWritten);
  // Only the order statement was asked for on the other connection, yet the kept position
  // statement of the first must be gone as well: the set belongs to one connection at a time.
  EXPECT_EQ(sqlite3_next_stmt(db_, nullptr), nullptr);
  // Without this the close below would answer SQLITE_BUSY, because the order statement is still
  // open on that connection.
  kept.Clear();
  EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
}

TEST_F(ResultTablesWriterTest, WithoutConnectionEveryWriterFails) {
  TradeQryCollentAns o{};
  PutZeroed(o.profitOutQrt, "5");
  // A usable order answer, so that the failure expected below comes from the null connection; with
  // no answer the writer could report kNoAnswer instead.
  api_.answers["TradeQryCollentB"] = {Bytes(std::vector<TradeQryCollentAns>{o}), sizeof o};
  // No positions at all: InsertPos must report the missing connection even when it has no row to
  // store.
  api_.answers["TradeQryTakePositionB"] = {"", sizeof(TradeQryTakePositionAnsS)};
  StrategyEstimateImpl est;
  double total = 0;
  using result_tables::Outcome;
  testing::internal::CaptureStderr();
  EXPECT_EQ(result_tables::InsertEntrust(nullptr, t_, "s", "bt", &api_, est), Outcome::kSqlFailed);
  EXPECT_EQ(result_tables::InsertPos(nullptr, t_, "s", "bt", &api_, est, &total), Outcome::kSqlFailed);
  result_tables::Statements kept;
  EXPECT_EQ(result_tables::InsertEntrust(nullptr, t_, "s", "bt", &api_, est, &kept), Outcome::kSqlFailed);
  // Ends the capture, so whatever the evaluation writer prints below goes to the real standard
  // error.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("准备语句失败: "), std::string::npos) << err;
  // Without a benchmark answer the day still gets its row: the benchmark at its last known close,
  // 0 before its first.
  EXPECT_EQ(result_tables::WriteDailyEvaluateInfo(db_, nullptr, "sh000300", 1e6, "", "", t_, "bt", est, 1e6),
            Outcome::kWritten);
  // Must stop the test on failure, since back() on an empty series is undefined. Exactly one day
  // also shows that the failed calls above, which used the same estimate, appended none.
  ASSERT_EQ(est.Days(), 1u);
  EXPECT_EQ(est.BenchmarkPrices().back(), 0.0);
}

}  // namespace
