// The stand-in's copy of the store in memory, against the store read directly: the same bars and
// ticks for a table of windows, what lies past the run's data is left to the store, a committed
// change is answered from the next request, and a store in WAL mode is not held.
#include "store_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tick_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kJan2 = 1704124800;  // 2024-01-02 00:00 China time, seconds
constexpr int64_t kMinute = 60, kDay = 86400;
constexpr int64_t kRunEnd = kJan2 + 30 * kDay;  // the run's data ends 2024-02-01 00:00

class StoreMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qmx-store-memory-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    store_ = (dir_ / "bars.db").string();
    fs::copy_file(QMX_SAMPLE_BARS, store_, fs::copy_options::overwrite_existing);
    ASSERT_EQ(sqlite3_open(store_.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  void TearDown() override {
    if (db_) sqlite3_close(db_);
    fs::remove_all(dir_);
  }

  // The bars as the store answers them: ending in [start, end], the last count (count > 0).
  std::vector<DCBarAns> Direct(const std::string& code, uint32_t unit, int64_t start, int64_t end, uint32_t count) {
    const int64_t shift = unit == 2 ? 15 * 3600 : 0;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_,
                                 "SELECT time, open, close, low, high, volume, money, pre_close, status, open_interest "
                                 "FROM bars WHERE code = ?1 AND unit = ?2 AND time >= ?3 AND time <= ?4 "
                                 "ORDER BY time DESC LIMIT ?5",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, unit);
    sqlite3_bind_int64(st, 3, start - shift);
    sqlite3_bind_int64(st, 4, end - shift);
    sqlite3_bind_int64(st, 5, count > 0 ? count : -1);
    std::vector<DCBarAns> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      DCBarAns b{};
      b.time = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
      float* f[] = {&b.open, &b.close, &b.low, &b.high, &b.volume, &b.money, &b.pre_close};
      for (int i = 0; i < 7; ++i) *f[i] = static_cast<float>(sqlite3_column_double(st, i + 1));
      b.status = sqlite3_column_int(st, 8);
      b.open_interest = static_cast<float>(sqlite3_column_double(st, 9));
      out.insert(out.begin(), b);
    }
    sqlite3_finalize(st);
    return out;
  }

  static bool Same(const std::vector<DCBarAns>& a, const std::vector<DCBarAns>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
  }

  fs::path dir_;
  std::string store_;
  sqlite3* db_ = nullptr;
};

TEST_F(StoreMemoryTest, AnswersEveryWindowAsTheStoreDoes) {
  dcmem::StoreMemory memory;
  memory.Configure(store_, kRunEnd);
  struct Case {
    const char* code;
    uint32_t unit;
    int64_t start, end;
    uint32_t count;
  };
  const int64_t open = kJan2 + 9 * 3600 + 31 * kMinute;  // the first minute bar of 2024-01-02
  const std::vector<Case> cases = {
      {"sh600000", 1, open, open, 0},                           // one bar, both ends on it
      {"sh600000", 1, 0, open + 90 * kMinute, 1},               // the last ended bar
      {"sh600000", 1, 0, open + 90 * kMinute + 30, 30},         // the last 30, the end between two bars
      {"sh600000", 1, open + kDay, open + kDay + 600, 0},       // a window inside a later day
      {"sh600000", 1, open + 600, open, 0},                     // start after end: none
      {"sh600000", 1, 0, kJan2, 5},                             // before the store's first minute bar
      {"sh600000", 1, 0, kRunEnd, 0},                           // up to the run's end
      {"sh600000", 2, 0, kJan2 + 15 * 3600, 1},                 // the day ended at 15:00
      {"sh600000", 2, 0, kJan2 + 15 * 3600 - 1, 1},             // not yet ended: the day before
      {"sh600519", 2, kJan2 - 400 * kDay, kJan2 + 10 * kDay, 0},  // from before the store on
      {"sz000001", 2, 0, kRunEnd, 20},
      {"xx000000", 1, 0, kRunEnd, 0},                           // a code the store does not hold
  };
  for (int pass = 0; pass < 2; ++pass) {  // the first pass reads the store, the second the copy
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.code) + " unit " + std::to_string(c.unit) + " [" + std::to_string(c.start) + ", " +
                   std::to_string(c.end) + "] count " + std::to_string(c.count));
      std::vector<DCBarAns> got;
      std::string error;
      ASSERT_EQ(memory.Bars(c.code, c.unit, c.start, c.end, c.count, &got, &error), dcmem::Result::kAnswered) << error;
      EXPECT_TRUE(Same(got, Direct(c.code, c.unit, c.start, c.end, c.count))) << got.size() << " bars";
    }
  }
  // Past the run's data the store is read, not the copy.
  std::vector<DCBarAns> got;
  std::string error;
  EXPECT_EQ(memory.Bars("sh600000", 1, 0, kRunEnd + 1, 1, &got, &error), dcmem::Result::kNotHeld);
  // Without an end the whole store is kept.
  memory.Configure(store_, 0);
  ASSERT_EQ(memory.Bars("sh600000", 1, 0, int64_t{1} << 40, 3, &got, &error), dcmem::Result::kAnswered);
  EXPECT_TRUE(Same(got, Direct("sh600000", 1, 0, int64_t{1} << 40, 3)));
}

TEST_F(StoreMemoryTest, TicksAsTheStoreAnswersThem) {
  dcmem::StoreMemory memory;
  memory.Configure(store_, kRunEnd);
  sqlite3_stmt* st = nullptr;
  const int64_t ms = 1000;
  struct Case {
    int64_t start, end;
    uint32_t count;
  };
  for (const Case& c : {Case{0, kRunEnd * ms, 0}, Case{-1, (kJan2 + 10 * 3600) * ms, 7},
                        Case{(kJan2 + 9 * 3600 + 30 * kMinute) * ms, (kJan2 + 9 * 3600 + 31 * kMinute) * ms, 0},
                        Case{(kJan2 + 11 * 3600) * ms, (kJan2 + 10 * 3600) * ms, 0}}) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end) + " " + std::to_string(c.count));
    std::vector<DCTickAns> got, want;
    std::string error;
    ASSERT_EQ(memory.Ticks("sh600000", c.start, c.end, c.count, &got, &error), dcmem::Result::kAnswered) << error;
    ASSERT_TRUE(dctick::Query(db_, &st, "sh600000", c.start, c.end, c.count, &want, &error)) << error;
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof got[0]) == 0);
  }
  if (st) sqlite3_finalize(st);
}

TEST_F(StoreMemoryTest, ACommittedChangeIsAnsweredFromTheNextRequest) {
  dcmem::StoreMemory memory;
  memory.Configure(store_, kRunEnd);
  const int64_t bar = kJan2 + 10 * 3600 + 30 * kMinute;
  auto close = [&] {
    std::vector<DCBarAns> got;
    std::string error;
    EXPECT_EQ(memory.Bars("sh600000", 1, bar, bar, 0, &got, &error), dcmem::Result::kAnswered) << error;
    return got.size() == 1 ? got[0].close : -1.0f;
  };
  const float before = close();
  ASSERT_GT(before, 0);
  const std::string update =
      "UPDATE bars SET close = close + 1 WHERE code = 'sh600000' AND unit = 1 AND time = " + std::to_string(bar);
  ASSERT_EQ(sqlite3_exec(db_, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FLOAT_EQ(close(), before + 1);
  // A write inside a transaction not yet committed is not seen; its commit is.
  ASSERT_EQ(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db_, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FLOAT_EQ(close(), before + 1);
  ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FLOAT_EQ(close(), before + 2);
}

TEST_F(StoreMemoryTest, AStoreInWalModeOrMissingIsLeftToTheStore) {
  ASSERT_EQ(sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<DCBarAns> got;
  std::string error;
  dcmem::StoreMemory memory;
  memory.Configure(store_, kRunEnd);
  EXPECT_EQ(memory.Bars("sh600000", 1, 0, kRunEnd, 1, &got, &error), dcmem::Result::kNotHeld);
  memory.Configure((dir_ / "none.db").string(), kRunEnd);
  EXPECT_EQ(memory.Bars("sh600000", 1, 0, kRunEnd, 1, &got, &error), dcmem::Result::kNotHeld);
}

}  // namespace
