// The tick side of the data-center stand-in: the request check and the reads of the generated
// store's ticks (window, count, order, agreement with the minute bars).
#include "tick_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kJan2 = 1704124800;  // 2024-01-02 00:00 China time, seconds

TEST(TickParse, ChecksTheBodyBeforeReadingIt) {
  struct Case {
    size_t size;       // body bytes (at least 41 allocated)
    uint32_t length;   // the `length` field
    const char* code;  // written from `security` on, cut to the body
    bool ok;
    std::string want;  // the code read, or the error text
  };
  const std::vector<Case> cases = {
      {41, 8, "sh600000", true, "sh600000"},
      {41, 0, "sz000001", true, "sz000001"},    // the call-auction sender leaves length 0
      {41, 9, "sz0000019", true, "sz0000019"},  // nine bytes fill `security`: no zero, cut at the end
      {41, 10, "sh600000", false, "the security code runs past the request"},
      {44, 12, "sh600000.SH", true, "sh600000.SH"},  // a longer body carries a longer code
      {40, 8, "sh600000", false, "the request is shorter than 41 bytes"},
      {0, 0, "", false, "the request is shorter than 41 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " size " + std::to_string(c.size));
    std::vector<char> body(64, '\0');
    DCTickReq head{};
    head.start_time = 1;
    head.count = 7;
    head.length = c.length;
    std::memcpy(body.data(), &head, 32);
    std::memcpy(body.data() + 32, c.code, std::strlen(c.code));
    DCTickReq req{};
    std::string code, error;
    const bool ok = dctick::Parse(c.size ? body.data() : nullptr, c.size, &req, &code, &error);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ok ? code : error, c.want);
    if (ok) {
      EXPECT_EQ(req.count, 7u);
    }
  }
}

class TickStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(QMX_SAMPLE_BARS, &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    if (st_) sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  std::vector<DCTickAns> Read(const std::string& code, int64_t start, int64_t end, uint32_t count) {
    std::vector<DCTickAns> out;
    std::string error;
    EXPECT_TRUE(dctick::Query(db_, &st_, code, start, end, count, &out, &error)) << error;
    return out;
  }
  double MinuteClose(const std::string& code, int64_t t) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT close FROM bars WHERE code = ?1 AND unit = 1 AND time = ?2", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, t);
    const double close = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : -1;
    sqlite3_finalize(st);
    return close;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

TEST_F(TickStore, WindowCountAndOrder) {
  const int64_t day = kJan2 * 1000;
  const auto all = Read("sh600000", day, day + 86400000, 0);
  // 09:15:00-09:30:00, 09:30:03-11:30:00, 13:00:03-15:00:00 every 3 s.
  ASSERT_EQ(all.size(), 301u + 2400u + 2400u);
  EXPECT_EQ(all.front().time, static_cast<uint64_t>(day + (9 * 3600 + 15 * 60) * 1000));
  EXPECT_EQ(all.back().time, static_cast<uint64_t>(day + 15 * 3600 * 1000));
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].time, all[i].time);
  // Both ends of the window belong to it; count takes the newest, still ascending.
  const int64_t t0 = day + (10 * 3600) * 1000;
  const auto two = Read("sh600000", t0, t0 + 3000, 0);
  ASSERT_EQ(two.size(), 2u);
  const auto last3 = Read("sh600000", day, t0, 3);
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0].time, static_cast<uint64_t>(t0 - 6000));
  EXPECT_EQ(last3[2].time, static_cast<uint64_t>(t0));
  EXPECT_TRUE(Read("sh600000", t0 + 1, t0 + 2999, 0).empty());
  EXPECT_TRUE(Read("sh600000", t0, t0 - 1, 0).empty());
  EXPECT_TRUE(Read("zz999999", day, day + 86400000, 0).empty());
  // A signed start before 1970 means "from the beginning".
  EXPECT_EQ(Read("sh600000", -28800000, day + 86400000, 0).size(), all.size());
}

TEST_F(TickStore, TicksAgreeWithTheMinuteBars) {
  for (const char* code : {"sh600000", "sh600519", "sz000001", "sz000858"}) {
    SCOPED_TRACE(code);
    for (int d = 0; d < 3; ++d) {
      const int64_t day = (kJan2 + d * 86400) * 1000;
      const auto ticks = Read(code, day, day + 86400000, 0);
      ASSERT_EQ(ticks.size(), 5101u);
      // Before the 09:25 match no open and no volume; at the end of a minute its close.
      EXPECT_EQ(ticks[0].open, 0.0f);
      EXPECT_EQ(ticks[0].volume, 0.0f);
      EXPECT_GT(ticks[0].current, 0.0f);
      const DCTickAns& at1031 = ticks[301 + 60 * 20 - 1];
      EXPECT_EQ(at1031.time, static_cast<uint64_t>(day + (10 * 3600 + 30 * 60) * 1000));
      EXPECT_FLOAT_EQ(at1031.current, static_cast<float>(MinuteClose(code, static_cast<int64_t>(at1031.time / 1000))));
      EXPECT_GT(ticks.back().open, 0.0f);
      EXPECT_GE(ticks.back().high, ticks.back().low);
    }
  }
}

}  // namespace
