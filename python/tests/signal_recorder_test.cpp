// The signal recorder over a container with filled columns: rows per security, header JSON,
// value texts, step times held to the last bar, and the refusals.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>
#include <vector>

#include "SignalRecorder.h"
#include "platform/tests/temp_dir.h"

namespace {

using RecorderRow = std::tuple<std::string, int64_t, std::string>;

std::vector<RecorderRow> Read(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT stock, rtime, exval FROM qmx_signal ORDER BY rowid", -1, &s, nullptr);
  std::vector<RecorderRow> out;
  while (sqlite3_step(s) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_int64(s, 1),
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Each case's databases live in a scratch directory of its own, removed after the case (the
// recorder may still hold the last one open: its file goes with the directory all the same).
class SignalRecorderTest : public ::testing::Test {
 protected:
  std::string NewDb(const std::string& name, bool withTable) {
    const std::string path = scratch_.path() + "/" + name;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    if (withTable)
      sqlite3_exec(db, "CREATE TABLE qmx_signal (stock TEXT, rtime INTEGER, exval TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }

  plat_test::TempDir scratch_;
};

TEST_F(SignalRecorderTest, HeaderJsonEscapes) {
  EXPECT_EQ(tl::HeaderJson({"ma\"5", "a\\b", "t\tn\n", std::string("x\x01", 2), "信号"}),
            "{\"keys\":[\"ma\\\"5\",\"a\\\\b\",\"t\\tn\\n\",\"x\\u0001\",\"信号\"]}");
  EXPECT_EQ(tl::HeaderJson({"signal"}), "{\"keys\":[\"signal\"]}");
}

TEST_F(SignalRecorderTest, RowsPerSecurityAndStep) {
  const std::string path = NewDb("rows.db", true);
  ASSERT_NO_THROW(tl::SetCPartDb(path));
  tl::GPUBarData bars;
  bars.stocks = {"sh600000", "sz000001"};
  bars.count = {4, 0};
  bars.max_size = 4;
  std::vector<uint32_t> times = {100, 200, 300, 400};
  bars.time_ptr = {static_cast<int64_t>(reinterpret_cast<uintptr_t>(times.data())), 0};
  // step 3: d = 2 steps (bars 2 and 3, the second held to the last bar); one name block + signals.
  std::vector<float> matrix = {1.5f, 0, 0, 0, /*signals*/ 2, 1, 0, 0};
  tl::RecordIndAndSignal(bars, matrix.data(), matrix.size(), 3, {"ma"});
  const std::string header = "{\"keys\":[\"ma\",\"signal\"]}";
  EXPECT_EQ(Read(path), (std::vector<RecorderRow>{{"sh600000", 0, header},
                                          {"sh600000", 300000, "1.500000,2.000000"},
                                          {"sh600000", 400000, "0.000000,1.000000"},
                                          {"sz000001", 0, header},
                                          {"sz000001", 0, "0.000000,0.000000"},
                                          {"sz000001", 0, "0.000000,0.000000"}}));
  EXPECT_THROW(tl::RecordIndAndSignal(bars, matrix.data(), matrix.size(), 0, {"ma"}), std::invalid_argument);
  EXPECT_THROW(tl::RecordIndAndSignal(bars, matrix.data(), matrix.size() - 1, 3, {"ma"}), std::invalid_argument);
  EXPECT_EQ(Read(path).size(), 6u);
}

TEST_F(SignalRecorderTest, BadDatabasesRaiseAndKeepTheOpenOne) {
  const std::string good = NewDb("keep.db", true);
  tl::SetCPartDb(good);
  try {
    tl::SetCPartDb("/nonexistent-dir/x.db");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open database: /nonexistent-dir/x.db");
  }
  EXPECT_THROW(tl::SetCPartDb(NewDb("notable.db", false)), std::runtime_error);
  tl::GPUBarData bars;
  bars.stocks = {"a"};
  bars.count = {0};
  bars.time_ptr = {0};
  std::vector<float> m = {1};
  tl::RecordIndAndSignal(bars, m.data(), m.size(), 1, {});
  EXPECT_EQ(Read(good).size(), 1u);  // the header of "a": still written to the open database
}

}  // namespace
