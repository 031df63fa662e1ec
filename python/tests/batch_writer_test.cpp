// The batch backtest's result rows and request items, as functions of their inputs: row texts,
// the evaluation chain against CalcEvaluateInfo, refused rows, and the two item forms.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BatchOrder.h"
#include "BatchWriter.h"
#include "results/result_sql.h"

namespace {

// An in-memory database with the sample installation's own tables, so the statements under test
// run against the real column list. It owns the connection and the statements it prepares.
struct Db {
  Db() {
    sqlite3_open(":memory:", &db);
    std::ifstream in(std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxquant/util/strategy.sql");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(sqlite3_exec(db, s.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~Db() {
    // Statements go first: SQLite refuses to close a connection that still has unfinalized ones.
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // The statement stays owned by this object, so tests must not finalize it. After a failed
  // prepare the stored pointer is null, which sqlite3_finalize accepts.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    stmts.push_back(s);
    return s;
  }
  // Every column of every row as text, in row order.
  std::vector<std::vector<std::string>> Rows(const std::string& table) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " ORDER BY rowid").c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const auto* t = sqlite3_column_text(s, i);
        // A NULL column gets its own marker, so it cannot be mistaken for an empty text, which
        // several tests expect.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

// Fields not set here stay zero. The direction is a character, so '0' is a direction while a plain
// 0 byte means none was given.
BatEntrustRecS Entrust(uint32_t t, char dir, int32_t qty, float price) {
  BatEntrustRecS r{};
  r.orderTime = t;
  r.orderStatus = 'F';
  r.direction = dir;
  r.quantity = qty;
  r.price = price;
  return r;
}

TEST(BatchWriterTest, EntrustRowTexts) {
  Db db;
  sqlite3_stmt* s = db.Prepare(result_sql::kEntrustSql);
  // The rows written here are read back in the same order, so rows[0] to rows[4] below stand for
  // these five calls.
  tl::BindEntrustRow(s, Entrust(1704182400, '0', 3, 10.5f), "bt", "sz000001");
  tl::BindEntrustRow(s, Entrust(7, 0, 1, 1.f), "bt", "x");
  // Prices at the tick before any amount, amounts in whole fen: 2,000,000 x 123.45 (a float
  // product would miss the cents), 1,000 x 415.40 (its float is 415.3999939), a fund's 1.234 x
  // 1,001 at 0.001 yuan (1235.234 to the fen).
  tl::BindEntrustRow(s, Entrust(7, '1', 2000000, 123.45f), "bt", "sh600000");
  tl::BindEntrustRow(s, Entrust(7, '2', 1000, 415.4f), "bt", "sz000002");
  // The last argument sets the decimals of the price, which is kept as 1.234. The amount is still
  // written with two: 1235.234 becomes 1235.23.
  tl::BindEntrustRow(s, Entrust(7, '1', 1001, 1.234f), "bt", "sh510300", 3);
  const auto rows = db.Rows("qmx_entrust");
  ASSERT_EQ(rows.size(), 5u);
  const auto& r = rows[0];
  // The indexes follow the column order in the schema file, because Rows selects every column.
  // Inserting a column there shifts the numbers in these checks. The first two letters of the code
  // fill columns 2 to 5.
  EXPECT_EQ((std::vector<std::string>{r[0], r[1], r[2], r[3], r[4], r[5], r[6]}),
            (std::vector<std::string>{"bt", "bt", "sz", "sz", "sz", "sz", "sz000001"}));
  EXPECT_EQ(r[11], "0");
  EXPECT_EQ(r[12], "1");
  EXPECT_EQ(r[15], "3");
  EXPECT_EQ(r[18], "F");
  EXPECT_EQ(r[19], "3");
  EXPECT_EQ(r[20], "0");
  // Order times arrive in seconds and are stored as milliseconds.
  EXPECT_EQ(r[24], "1704182400000");
  EXPECT_EQ(r[25], r[24]);
  EXPECT_EQ(r[26], r[24]);
  EXPECT_EQ(r[27], "10.50");
  EXPECT_EQ(r[29], "0");
  // The quantity times the price as rounded for its own column: 3 x 10.50.
  EXPECT_EQ(r[30], "31.50");
  EXPECT_EQ(r[33], "sz000001");
  // A code of one letter has no two-letter prefix to take, so the column gets what there is.
  EXPECT_EQ(rows[1][2], "x");
  EXPECT_EQ(rows[1][11], "");  // no direction byte: empty direction and opt_name
  EXPECT_EQ(rows[1][29], "");
  EXPECT_EQ((std::vector<std::string>{rows[2][27], rows[2][30]}),
            (std::vector<std::string>{"123.45", "246900000.00"}));
  EXPECT_EQ((std::vector<std::string>{rows[3][27], rows[3][30]}),
            (std::vector<std::string>{"415.40", "415400.00"}));
  EXPECT_EQ((std::vector<std::string>{rows[4][27], rows[4][30]}),
            (std::vector<std::string>{"1.234", "1235.23"}));
}

// The option dict: what each set is said or refused with, naming the key; the initial cash is
// the account's.
TEST(BatchOptionsTest, EachSetIsSaidOrRefusedNamingItsKey) {
  using Options = std::map<std::string, std::string>;
  // The smallest set that is accepted without a message. Each case changes it in one respect, so
  // what is said or raised comes from that change.
  const Options good = {
      {"db_path", "r.db"}, {"start", "2024-01-02"}, {"end", "2024-01-12"}, {"order_qty", "100"}};
  // Dropping comes before adding, so a case can replace a key by a misspelt one, as "start_time
  // for start" does. The base set itself is never changed.
  auto with = [&](Options extra, const char* drop = nullptr) {
    Options o = good;
    if (drop) o.erase(drop);
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  };
  const struct {
    const char* name;
    Options options;
    std::string said;    // standard error
    std::string raised;  // a part of the invalid_argument's text; "" none
  } cases[] = {
      {"the keys read", with({{"is_gpu", "1"}, {"benchmark", ""}, {"backtest_id", "b"}}), "", ""},
      {"unknown key", with({{"orderqty", "5"}}),
       "警告: F 的选项 \"orderqty\" 未知, 已忽略 (did you mean order_qty?)\n", ""},
      {"a run text's key", with({{"initial_cash", "5"}}),
       "警告: F 的选项 \"initial_cash\" 未知, 已忽略 (did you mean init_cash?)\n", ""},
      {"a key no known one is near", with({{"strategy_id", "s"}}),
       "警告: F 的选项 \"strategy_id\" 未知, 已忽略\n", ""},
      {"missing order_qty", with({}, "order_qty"), "\"order_qty\" 缺失", ""},
      {"order_qty 0", with({{"order_qty", "0"}}), "\"order_qty\" 为 \"0\"", ""},
      // Numbers read as their whole text writes them, never by their leading digits.
      {"order_qty 1e3", with({{"order_qty", "1e3"}}), "", ""},
      {"order_qty 500abc", with({{"order_qty", "500abc"}}), "", "\"order_qty\" (\"500abc\") 不是整数"},
      {"order_qty 1.5", with({{"order_qty", "1.5"}}), "", "\"order_qty\" (\"1.5\")"},
      {"order_qty past int", with({{"order_qty", "3e9"}}), "", "\"order_qty\" (\"3e9\")"},
      {"is_gpu yes", with({{"is_gpu", "yes"}}), "", "\"is_gpu\" (\"yes\") 不是整数"},
      {"bad start", with({{"start", "2024-13-45"}}), "", "\"start\" (\"2024-13-45\")"},
      {"missing end", with({}, "end"), "", "\"end\" 缺失"},
      {"start_time for start", with({{"start_time", "2024-01-02"}}, "start"), "did you mean start?",
       "\"start\" 缺失"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each capture has to be ended by GetCapturedStderr before the next one starts. The exception
    // is caught in between, so a refused set also reaches that call.
    testing::internal::CaptureStderr();
    std::string raised;
    try {
      tl::ReadBatchOptions("F", c.options, true);
    } catch (const std::invalid_argument& e) {
      raised = e.what();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    // An empty expectation means nothing may be printed, one that starts with the warning word
    // must match in full, and any other has to appear somewhere in the output. The search below
    // also passes for an empty text, which is why that case is checked separately here.
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else if (c.said.rfind("警告", 0) == 0) {
      EXPECT_EQ(said, c.said);
    }
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // The same rule applies to the exception: an empty text means none may be thrown, otherwise
    // the given part must be found in its message.
    if (c.raised.empty()) {
      EXPECT_EQ(raised, "");
    }
    EXPECT_NE(raised.find(c.raised), std::string::npos) << raised;
  }
  // An exponent is accepted as long as the value is a whole number: "1e3" is 1000 and "2e2" is
  // 200.
  EXPECT_EQ(tl::ReadBatchOptions("F", with({{"order_qty", "1e3"}}), true).orderQty, 1000);
  EXPECT_EQ(tl::ReadBatchOptions("F", with({{"order_qty", "2e2"}}), true).orderQty, 200);
  EXPECT_TRUE(tl::ReadBatchOptions("F", with({{"is_gpu", "1"}}), true).isGpu);
  EXPECT_FALSE(tl::ReadBatchOptions("F", with({{"is_gpu", "0"}}), true).isGpu);
  // is_gpu is read by PyTradeOrder only.
  testing::internal::CaptureStderr();
  // With the last argument false the key counts as unknown: it is reported, and the result stays
  // false although the text says 1.
  EXPECT_FALSE(tl::ReadBatchOptions("F", with({{"is_gpu", "1"}}), false).isGpu);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("\"is_gpu\" 未知"), std::string::npos);

  // The initial cash: the account's, to the fen; an init_cash must be that figure.
  tl::BatchOptions o = tl::ReadBatchOptions("F", good, true);
  EXPECT_EQ(tl::BatchInitialCash("F", o, "1000000.000000"), 1000000.0);
  // With neither an account figure nor an init_cash there is nothing to start from, so it is an
  // error rather than a default amount.
  EXPECT_THROW(tl::BatchInitialCash("F", o, nullptr), std::invalid_argument);
  // The text in initCash counts once this flag is set. Here both are filled by hand to try the
  // comparison without going through the option reader.
  o.hasInitCash = true;
  // Both sides are compared in whole fen, so 1000000.004 is the same amount, while 1000000.01 in
  // the list further down differs by one fen and is refused.
  for (const char* same : {"1000000", "1000000.004", "1e6"}) {
    o.initCash = same;
    EXPECT_EQ(tl::BatchInitialCash("F", o, "1000000.000000"), 1000000.0) << same;
  }
  o.initCash = "500000";
  EXPECT_EQ(tl::BatchInitialCash("F", o, nullptr), 500000.0);  // no account figure: the one given
  for (const char* unlike : {"500000", "1000000.01", "abc", "-5"}) {
    o.initCash = unlike;
    try {
      tl::BatchInitialCash("F", o, "1000000");
      ADD_FAILURE() << unlike;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("\"init_cash\""), std::string::npos) << e.what();
    }
  }
}

TEST(BatchWriterTest, PositionRowsSkipEmptySlots) {
  Db db;
  sqlite3_stmt* s = db.Prepare(result_sql::kPositionSql);
  // The middle record stays all zero and is the empty slot. The third has nothing but a date and
  // still gets a row, so it is the date, not the quantity, that marks a slot as used.
  BatPositionRecS recs[3]{};
  recs[0].date = 1704124800;
  recs[0].quantity = 200;
  recs[0].availableQty = 100;
  recs[0].avgPrice = 10.126;
  recs[2].date = 1704211200;
  tl::WritePositionRows(s, "bt", recs, "sh600000", 3);
  // A null array and a negative count must write nothing, which the row count below confirms.
  tl::WritePositionRows(s, "bt", nullptr, "sh600000", 3);
  tl::WritePositionRows(s, "bt", recs, "sh600000", -1);
  const auto rows = db.Rows("qmx_daily_position_profit");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][2], "1704124800000");
  EXPECT_EQ(rows[0][10], "200");
  EXPECT_EQ(rows[0][11], "100");
  EXPECT_EQ(rows[0][14], "0.00");
  // Rounded to the nearest cent: 10.126 becomes 10.13.
  EXPECT_EQ(rows[0][16], "10.13");
  EXPECT_EQ(rows[0][13], "");
  EXPECT_EQ(rows[1][2], "1704211200000");
}

TEST(BatchWriterTest, DailyRowsFollowCalcEvaluateInfoAndChain) {
  Db db;
  sqlite3_stmt* s = db.Prepare(result_sql::kEvaluationSql);
  std::vector<BatDailyAssetRecS> days(3);
  // The two parts add up to a day's total assets: 1010000, 970000 and 1020000.
  const double part1[3] = {900000, 950000, 990000}, part2[3] = {110000, 20000, 30000};
  for (int i = 0; i < 3; ++i) {
    days[i].assetPart1 = part1[i];
    days[i].assetPart2 = part2[i];
    days[i].dayTime = 1704124800 + 86400 * i;
  }
  // No bar times are passed in this call, so the closes belong to the days by position.
  const std::vector<float> closes = {100.f, 102.f};  // the third day has no close: the last one stands
  tl::WriteDailyRows(s, "bt", days.data(), 3, closes, 99.0, 1000000.0);
  const auto rows = db.Rows("qmx_backtest_profit_detail");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][26], "102.00");
  EXPECT_EQ(rows[2][30], "102.00");
  // The second row has to equal an evaluation over the first two days alone, starting from the
  // same cash and base close. Each row therefore depends on the days before it, and writing days
  // out of order would change the figures.
  const auto e = metrics::CalcEvaluateInfo({"1704124800", "1704211200"}, {1010000, 970000}, {100, 102}, 1000000,
                                           99.0, 0, 0, 0, 0, 0.04);
  char buf[64];
  // Returns are fractions and are stored as percentages with two decimals, so the expected text is
  // formatted in the same way.
  std::snprintf(buf, sizeof buf, "%.2f", e.totalReturn * 100);
  EXPECT_EQ(rows[1][2], buf);
  std::snprintf(buf, sizeof buf, "%.2f", e.benchmarkReturn * 100);
  EXPECT_EQ(rows[1][5], buf);
  std::snprintf(buf, sizeof buf, "%.2f", metrics::WithdrawPercent(e.maxDrawdown));
  EXPECT_EQ(rows[1][11], buf);
  EXPECT_EQ(rows[0][24], "1704124800000");
  EXPECT_EQ(rows[0][25], "1010000.00");
  EXPECT_EQ(rows[0][29], "1000000.00");  // pre_total_asset: the initial cash
  EXPECT_EQ(rows[0][30], "99.00");       // pre_benchmark_price: the base close
  // From the second row on, the previous values are the preceding row's total assets and benchmark
  // price, so the rows form an unbroken chain.
  EXPECT_EQ(rows[1][29], rows[0][25]);
  EXPECT_EQ(rows[1][30], rows[0][26]);
  EXPECT_EQ((std::vector<std::string>{rows[1][22], rows[1][23], rows[1][27]}),
            (std::vector<std::string>{"0", "0", "0"}));
}

// Every day gets its row: closes matched by day (a day without one keeps the last known close, 0
// before the first), and a run without a benchmark writes its benchmark figures as 0, never NaN.
TEST(BatchWriterTest, EveryDayGetsARowWithOrWithoutBenchmarkBars) {
  std::vector<BatDailyAssetRecS> days(4);
  for (int i = 0; i < 4; ++i) {
    // Alternating signs give 1000000, 990000, 1020000 and 970000. The run ends below its initial
    // cash, so its own return cannot be 0.00.
    days[i].assetPart1 = 1000000 + 10000 * i * (i % 2 ? -1 : 1);
    days[i].dayTime = 1704124800 + 86400 * i;
  }
  // Bars are matched by China day, not by exact time: the first is stamped 15:00 of day 2 (54000
  // seconds after midnight) and the second midnight of day 4. Day 1 has no earlier close and shows
  // 0.00, and day 3 repeats the 50.00 of day 2.
  struct Case {
    const char* name;
    std::vector<float> closes;
    std::vector<int64_t> timesMs;
    bool hasBenchmark;
    std::vector<std::string> prices;  // benchmark_price of the four rows
  } cases[] = {
      {"bars on days 2 and 4 only", {50.f, 60.f}, {(1704124800 + 86400 + 54000) * 1000LL, (1704124800 + 3 * 86400) * 1000LL},
       true, {"0.00", "50.00", "50.00", "60.00"}},
      {"no benchmark", {}, {}, false, {"0.00", "0.00", "0.00", "0.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so the four rows counted below are this case's alone.
    Db db;
    sqlite3_stmt* s = db.Prepare(result_sql::kEvaluationSql);
    tl::WriteDailyRows(s, "bt", days.data(), 4, c.closes, 49.0, 1000000.0, c.timesMs, c.hasBenchmark);
    const auto rows = db.Rows("qmx_backtest_profit_detail");
    ASSERT_EQ(rows.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[i][26], c.prices[i]) << i;
      if (!c.hasBenchmark) {
        // A NaN formatted as a number contains the letters "nan", so a search of the cell texts
        // finds it in whichever column it appears.
        for (const std::string& cell : rows[i]) EXPECT_EQ(cell.find("nan"), std::string::npos) << i;
      }
    }
    if (!c.hasBenchmark) {
      for (int col : {4, 5, 6, 7, 13, 14, 15, 16, 19}) EXPECT_EQ(rows[3][col], "0.00") << col;
      EXPECT_NE(rows[3][2], "0.00");  // the strategy's own return stays
    } else {
      // Day 3 keeps the close of day 2, so its benchmark return must be the same text.
      EXPECT_EQ(rows[2][5], rows[1][5]);  // no bar: the benchmark's return does not move
    }
  }
}

TEST(BatchWriterTest, RefusedRowThrows) {
  Db db;
  sqlite3_stmt* s = db.Prepare(result_sql::kEntrustSql);
  // The trigger makes SQLite reject the insert when the statement runs, not when it is prepared.
  // The statement was prepared before the trigger existed, but SQLite compiles it again after a
  // schema change, so the trigger still applies.
  sqlite3_exec(db.db, "CREATE TRIGGER no BEFORE INSERT ON qmx_entrust BEGIN SELECT RAISE(ABORT, 'refused'); END;",
               nullptr, nullptr, nullptr);
  EXPECT_THROW(tl::BindEntrustRow(s, Entrust(1, '0', 1, 1.f), "bt", "sh600000"), std::runtime_error);
  // A null statement, as a failed prepare leaves behind, must raise the same error instead of
  // losing the row silently.
  EXPECT_THROW(tl::BindEntrustRow(nullptr, Entrust(1, '0', 1, 1.f), "bt", "sh600000"), std::runtime_error);
}

TEST(BatchWriterTest, DayBeforeTextIsTheLastSecondBeforeTheDay) {
  // The result has 14 digits without separators. Any time of day in the input is ignored, and the
  // step back follows the calendar: the day before 2024-03-01 is 29 February.
  EXPECT_EQ(tl::DayBeforeText("2024-01-02"), "20240101235959");
  EXPECT_EQ(tl::DayBeforeText("2024-03-01 09:30:00"), "20240229235959");
}

// The long and the short item must share their first bytes, so that a reader of the head can
// handle both. The test fills the two from one head and compares the whole of the shorter one.
TEST(BatchItemTest, LiteItemIsTheHeadOfTheLongOne) {
  tl::Bat3Head h;
  h.backtestId = std::string(70, 'b');  // cut to 63 and a terminator
  h.code = "sh600000";
  h.barCount = 12;
  h.barTimesAddr = 0x1000;
  h.signalsAddr = 0x2000;
  h.closesAddr = 0x3000;
  h.dayTimesAddr = 0x4000;
  h.orderQty = 200;
  h.dayCount = 5;
  // Both start zeroed because memcmp also compares bytes that the packing functions may leave
  // alone, such as the rest of a text field.
  TradeOrderBat3ReqS item{};
  TradeOrderBat3LiteReqS lite{};
  // The two extra values are the addresses that exist in the long item alone, so they must not
  // disturb the part shared with the short one.
  tl::PackBat3Item(&item, h, 0x5000, 0x6000);
  tl::PackBat3Head(&lite, h);
  EXPECT_EQ(std::memcmp(&item, &lite, sizeof lite), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&item);
  // The fields at 126 and 150 are not aligned for a 4-byte read, so they are copied out instead of
  // being read through a pointer.
  int32_t v126 = 0, v150 = 0;
  std::memcpy(&v126, bytes + 126, 4);
  std::memcpy(&v150, bytes + 150, 4);
  // Nothing in the head supplies these two values; the packing function has to write them itself.
  EXPECT_EQ(v126, 1);
  EXPECT_EQ(v150, 2);
  EXPECT_EQ(std::string(item.backtestId), std::string(63, 'b'));
  // The plus sign makes a temporary copy. EXPECT_EQ takes its arguments by reference, and a
  // reference cannot be bound to a field of a packed struct.
  EXPECT_EQ(+item.entrustAreaAddr, 0x5000);
  EXPECT_EQ(+item.dailyAreaAddr, 0x6000);
}

}  // namespace
