// The stand-in's copy of the store in memory, against the store read directly: the same bars and
// ticks for a table of windows under every memory limit, only what requests reach is held and
// never more than the limit, a committed change or a replaced store is answered from the next
// engine instant, a store in WAL mode is not held, and a read that fails (damage SQLite reports, a
// store cut short or gone, a damaged factors table) is a failure, never an empty answer.
#include "store_memory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tick_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kJan2 = 1704124800;  // 2024-01-02 00:00 China time, seconds
constexpr int64_t kMinute = 60, kDay = 86400;
constexpr int64_t kRunEnd = kJan2 + 30 * kDay;  // 2024-02-01 00:00
constexpr uint64_t kUnlimited = uint64_t{1} << 40;

bool Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (error ? error : "?");
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

int64_t Scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

// Waits until the watcher thread of memory has counted events since its count was `before` (on a
// thread of its own, microseconds after a change): the next instant sees the change.
void WatcherRead(const dcmem::StoreMemory& memory, uint64_t before) {
  for (int i = 0; i < 10000 && memory.Changes() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(memory.Changes(), before) << "the watcher read no event of the change";
}

// Makes a change to the store and waits until the watcher has read its events.
template <class F>
void Change(const dcmem::StoreMemory& memory, F change) {
  const uint64_t before = memory.Changes();
  change();
  WatcherRead(memory, before);
}

std::atomic<bool> g_hold{false};
std::atomic<int> g_held{0};

// Holds every other thread of this process (in this test: the watcher thread) in a signal handler
// until it goes, so that none of them runs meanwhile: a change's event stays unread.
class OtherThreadsHeld {
 public:
  OtherThreadsHeld() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      g_held.fetch_add(1);
      const timespec pause{0, 1000000};
      while (g_hold.load()) nanosleep(&pause, nullptr);
    };
    sigaction(SIGUSR2, &sa, &old_);
    g_hold.store(true);
    g_held.store(0);
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      const pid_t tid = std::stoi(task.path().filename().string());
      if (tid != self && syscall(SYS_tgkill, getpid(), tid, SIGUSR2) == 0) ++threads_;
    }
    for (int i = 0; i < 10000 && g_held.load() < threads_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_held.load(), threads_) << "not every thread was held";
  }
  ~OtherThreadsHeld() {
    g_hold.store(false);
    sigaction(SIGUSR2, &old_, nullptr);
  }
  OtherThreadsHeld(const OtherThreadsHeld&) = delete;
  OtherThreadsHeld& operator=(const OtherThreadsHeld&) = delete;
  int Threads() const { return threads_; }

 private:
  struct sigaction old_ {};
  int threads_ = 0;
};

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
  std::vector<DCBarAns> Direct(const std::string& code, uint32_t unit, int64_t start, int64_t end,
                               uint32_t count) {
    const int64_t shift = unit == 2 ? 15 * 3600 : 0;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(
            db_,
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
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
  }

  // The bytes one code's one-minute bars take as records with their times.
  int64_t OneCodeBytes(const std::string& code) {
    return Scalar(db_, "SELECT count(*) FROM bars WHERE unit = 1 AND code = '" + code + "'") *
           static_cast<int64_t>(sizeof(DCBarAns) + sizeof(int64_t));
  }

  fs::path dir_;
  std::string store_;
  sqlite3* db_ = nullptr;
};

TEST_F(StoreMemoryTest, AnswersEveryWindowAsTheStoreDoesWhateverTheLimit) {
  struct Case {
    const char* code;
    uint32_t unit;
    int64_t start, end;
    uint32_t count;
  };
  const int64_t open = kJan2 + 9 * 3600 + 31 * kMinute;  // the first minute bar of 2024-01-02
  const int64_t monday = kJan2 + 6 * kDay;               // 2024-01-08, a week's first day
  const std::vector<Case> cases = {
      {"sh600000", 1, open, open, 0},                      // one bar, both ends on it
      {"sh600000", 1, 0, open + 90 * kMinute, 1},          // the last ended bar
      {"sh600000", 1, 0, open + 90 * kMinute + 30, 30},    // the last 30, the end between two bars
      {"sh600000", 1, open + kDay, open + kDay + 600, 0},  // a window inside a later day
      {"sh600000", 1, open + 600, open, 0},                // start after end: none
      {"sh600000", 1, 0, kJan2, 5},                        // before the store's first minute bar
      {"sh600000", 1, 0, kRunEnd, 0},                      // several weeks
      {"sh600000", 1, 0, monday + 9 * 3600 + 35 * kMinute,
       300},  // the last 300 reach into the week before
      {"sh600000", 1, monday, kRunEnd + 200 * kDay, 2000},        // past the store's last bar
      {"sh600000", 2, 0, kJan2 + 15 * 3600, 1},                   // the day ended at 15:00
      {"sh600000", 2, 0, kJan2 + 15 * 3600 - 1, 1},               // not yet ended: the day before
      {"sh600519", 2, kJan2 - 400 * kDay, kJan2 + 10 * kDay, 0},  // from before the store on
      {"sz000001", 2, 0, kRunEnd, 600},         // more than the store holds before the end
      {"sz000001", 2, 0, int64_t{1} << 40, 0},  // the whole store
      {"xx000000", 1, 0, kRunEnd, 0},           // a code the store does not hold
  };
  // No limit, one code's minute bars, nothing kept: the same answers.
  for (const uint64_t limit :
       {kUnlimited, static_cast<uint64_t>(OneCodeBytes("sh600000")), uint64_t{0}}) {
    dcmem::StoreMemory memory(limit);
    memory.Configure(store_);
    for (int pass = 0; pass < 2;
         ++pass) {  // the first pass reads the store, the second what is kept
      for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " " + c.code + " unit " +
                     std::to_string(c.unit) + " [" + std::to_string(c.start) + ", " +
                     std::to_string(c.end) + "] count " + std::to_string(c.count));
        std::vector<DCBarAns> got;
        std::string error;
        ASSERT_EQ(memory.Bars(c.code, c.unit, c.start, c.end, c.count, -1, &got, &error),
                  dcmem::Result::kAnswered)
            << error;
        EXPECT_TRUE(Same(got, Direct(c.code, c.unit, c.start, c.end, c.count)))
            << got.size() << " bars";
        EXPECT_LE(memory.HeldBytes(), limit);
      }
    }
  }
}

TEST_F(StoreMemoryTest, TicksAsTheStoreAnswersThem) {
  sqlite3_stmt* st = nullptr;
  const int64_t ms = 1000;
  struct Case {
    int64_t start, end;
    uint32_t count;
  };
  for (const uint64_t limit : {kUnlimited, uint64_t{200000}, uint64_t{0}}) {
    dcmem::StoreMemory memory(limit);
    memory.Configure(store_);
    for (const Case& c :
         {Case{0, kRunEnd * ms, 0}, Case{-1, (kJan2 + 10 * 3600) * ms, 7},
          Case{(kJan2 + 9 * 3600 + 30 * kMinute) * ms, (kJan2 + 9 * 3600 + 31 * kMinute) * ms, 0},
          Case{0, (kJan2 + kDay + 9 * 3600 + 40 * kMinute) * ms, 5000},
          Case{(kJan2 + 11 * 3600) * ms, (kJan2 + 10 * 3600) * ms, 0}}) {
      SCOPED_TRACE(std::to_string(limit) + ": " + std::to_string(c.start) + " " +
                   std::to_string(c.end) + " " + std::to_string(c.count));
      std::vector<DCTickAns> got, want;
      std::string error;
      ASSERT_EQ(memory.Ticks("sh600000", c.start, c.end, c.count, -1, &got, &error),
                dcmem::Result::kAnswered)
          << error;
      ASSERT_TRUE(dctick::Query(db_, &st, "sh600000", c.start, c.end, c.count, &want, &error))
          << error;
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(got.empty() ||
                  std::memcmp(got.data(), want.data(), got.size() * sizeof got[0]) == 0);
      EXPECT_LE(memory.HeldBytes(), limit);
    }
  }
  if (st) sqlite3_finalize(st);
}

TEST_F(StoreMemoryTest, HoldsWhatRequestsReachWithinTheLimit) {
  const uint64_t whole = static_cast<uint64_t>(OneCodeBytes("sh600000"));
  // The last 30 bars of a day in June: one week of the code, not its history.
  dcmem::StoreMemory lazy(kUnlimited);
  lazy.Configure(store_);
  std::vector<DCBarAns> got;
  std::string error;
  const int64_t june3 = kJan2 + 153 * kDay;  // 2024-06-03, a Monday
  ASSERT_EQ(lazy.Bars("sh600000", 1, 0, june3 + 15 * 3600, 30, -1, &got, &error),
            dcmem::Result::kAnswered);
  ASSERT_EQ(got.size(), 30u);
  EXPECT_LT(lazy.HeldBytes(), whole / 10);
  // Four codes' bars at two bars of each day (which reads their weeks) under a limit of half of
  // one code's history: never above it, the least recently used released.
  const uint64_t limit = whole / 2;
  dcmem::StoreMemory memory(limit);
  memory.Configure(store_);
  const char* codes[] = {"sh600000", "sh600519", "sz000001", "sz000858"};
  for (int64_t day = 0; day < 60; ++day) {
    for (const int64_t t : {kJan2 + day * kDay + 10 * 3600, kJan2 + day * kDay + 10 * 3600 + 60}) {
      for (const char* code : codes) {
        ASSERT_EQ(memory.Bars(code, 1, 0, t, 30, t, &got, &error), dcmem::Result::kAnswered)
            << error;
        EXPECT_TRUE(Same(got, Direct(code, 1, 0, t, 30))) << code << " " << t;
        ASSERT_LE(memory.HeldBytes(), limit);
      }
    }
  }
  EXPECT_GT(memory.HeldBytes(), 0u);
}

// A wall clock an hour ahead of the system's: the store copied in place is settled at once (its
// change time's tick is over), so no look drops what is kept.
int64_t ClockAnHourAhead() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t{t.tv_sec} + 3600) * 1'000'000'000 + t.tv_nsec;
}

// A run going forward lets go of the weeks its clock has left (whatever the limit), and a slice let
// go is read again, the same, when a later request goes back to it: a window reaching back,
// research mode's own instants, a clock moved back for another run.
TEST_F(StoreMemoryTest, SlicesBehindAForwardClockAreLetGoAndReadAgainWhenAskedFor) {
  std::vector<DCBarAns> got;
  std::string error;
  // The bytes of one whole week of minute bars (2024-01-08 to 01-14), asked for twice: the first
  // request reads its own rows, the second the week.
  dcmem::StoreMemory one(kUnlimited);
  one.SetWallClock(ClockAnHourAhead);
  one.Configure(store_);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(one.Bars("sh600000", 1, kJan2 + 6 * kDay, kJan2 + 13 * kDay - 1, 0, -1, &got, &error),
              dcmem::Result::kAnswered);
  const uint64_t week = one.HeldBytes();
  ASSERT_GT(week, 0u);
  // Every day of ten weeks, the last 30 minute bars at 10:00 and 10:01, which reads their weeks
  // (on a Monday they reach back into the Friday before): at the clock's instant, or without one.
  dcmem::StoreMemory forward(kUnlimited), clockless(kUnlimited);
  for (dcmem::StoreMemory* m : {&forward, &clockless}) {
    m->SetWallClock(ClockAnHourAhead);
    m->Configure(store_);
  }
  for (int64_t day = 0; day < 70; ++day) {
    for (const int64_t t : {kJan2 + day * kDay + 10 * 3600, kJan2 + day * kDay + 10 * 3600 + 60}) {
      for (dcmem::StoreMemory* m : {&forward, &clockless}) {
        ASSERT_EQ(m->Bars("sh600000", 1, 0, t, 30, m == &forward ? t : -1, &got, &error),
                  dcmem::Result::kAnswered)
            << error;
        EXPECT_TRUE(Same(got, Direct("sh600000", 1, 0, t, 30))) << t;
      }
    }
  }
  // Going forward: the weeks taken since the last two Mondays (the last Monday's reads reached the
  // week before it); without a clock, every week read.
  EXPECT_LE(forward.HeldBytes(), 3 * week);
  EXPECT_GE(clockless.HeldBytes(), 8 * week);
  const int64_t end = kJan2 + 69 * kDay + 10 * 3600;
  struct Case {
    const char* what;
    int64_t now, start, end;
    uint32_t count;
  };
  for (const Case& c :
       {Case{"a window reaching back", end + 60, kJan2, kJan2 + 4 * kDay, 0},
        Case{"the last 2000 bars", end + 120, 0, end, 2000},
        Case{"research mode", dcmem::kRequestInstants + 1, kJan2, kJan2 + 9 * kDay, 0},
        Case{"the clock moved back", kJan2 + 10 * 3600, 0, kJan2 + 10 * 3600, 30},
        Case{"forward again", end + 180, kJan2 + 20 * kDay, end, 500}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(forward.Bars("sh600000", 1, c.start, c.end, c.count, c.now, &got, &error),
              dcmem::Result::kAnswered)
        << error;
    EXPECT_FALSE(got.empty());
    EXPECT_TRUE(Same(got, Direct("sh600000", 1, c.start, c.end, c.count))) << got.size();
  }
}

// A slice released to make room is read again when asked for, also after a request that released
// it read a slice too large to keep (the last slice taken is not the one it kept).
TEST_F(StoreMemoryTest, ASliceReleasedForRoomIsReadAgain) {
  const int64_t t = kJan2 + 10 * kDay + 15 * 3600;  // Friday 2024-01-12: its week's every minute
  // Asked for at two instants (the second reads the week of minute bars).
  const auto bars = [&](dcmem::StoreMemory& m, const char* code, uint32_t unit) {
    std::vector<DCBarAns> got;
    std::string error;
    for (const int64_t now : {t, t + 1}) {
      EXPECT_EQ(m.Bars(code, unit, 0, t, 5, now, &got, &error), dcmem::Result::kAnswered) << error;
      EXPECT_TRUE(Same(got, Direct(code, unit, 0, t, 5))) << code << " unit " << unit;
    }
  };
  // The bytes of the daily slice and of the week of minute bars the requests reach.
  dcmem::StoreMemory sizes(kUnlimited);
  sizes.SetWallClock(ClockAnHourAhead);
  sizes.Configure(store_);
  bars(sizes, "sh600519", 2);
  const uint64_t days = sizes.HeldBytes();
  bars(sizes, "sh600000", 1);
  const uint64_t week = sizes.HeldBytes() - days;
  ASSERT_TRUE(days < week && week < 3 * days) << days << " " << week;
  // Room for the days alone, not for the week (the limit also covers 64 KiB of page cache and
  // 256 KiB for the connection): the week's read releases the days, and is not kept.
  dcmem::StoreMemory memory((64 << 10) + (256 << 10) + (days + week) / 2);
  memory.SetWallClock(ClockAnHourAhead);
  memory.Configure(store_);
  bars(memory, "sh600519", 2);
  ASSERT_EQ(memory.HeldBytes(), days);
  bars(memory, "sh600000", 1);
  ASSERT_EQ(memory.HeldBytes(), 0u);
  bars(memory, "sh600519", 2);
  EXPECT_EQ(memory.HeldBytes(), days);
}

// A daily strategy looks at a code's minute bars once a day (a holding valued at its newest minute
// at 15:40, the day's first minute, the last 30): each request reads its own rows, no week of them,
// and answers as the store does and as the week read as a slice does (the same request asked again
// a second later, which reads the week: requests close together).
TEST_F(StoreMemoryTest, MinuteBarsAskedOnceADayAreReadAloneTheSameAsFromTheirWeek) {
  struct Case {
    const char* code;
    int64_t from, to;  // from the day's 00:00
    uint32_t count;
  };
  const int64_t at = 15 * 3600 + 40 * kMinute;
  const std::vector<Case> cases = {
      {"sqaul8", at - 2 * kDay, at, 1},           // the newest minute of the gold held
      {"sqaul8", -9 * 3600, at, 0},               // the trading day's minutes, night included
      {"sh600000", at - 6 * kDay, at, 1},         // the newest minute of a stock
      {"sh600000", -kDay, at, 300},               // the last 300: on a Monday, last week's too
      {"sh600000", 9 * 3600, 9 * 3600 + 1800, 0}  // the day's first half hour
  };
  dcmem::StoreMemory daily(kUnlimited), again(kUnlimited);
  for (dcmem::StoreMemory* m : {&daily, &again}) {
    m->SetWallClock(ClockAnHourAhead);
    m->Configure(store_);
  }
  size_t bars = 0;
  for (int64_t day = kJan2; day < kRunEnd; day += kDay) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.code) + " " + std::to_string(day + c.from) + " " +
                   std::to_string(day + c.to) + " " + std::to_string(c.count));
      const std::vector<DCBarAns> want = Direct(c.code, 1, day + c.from, day + c.to, c.count);
      std::vector<DCBarAns> got;
      std::string error;
      ASSERT_EQ(daily.Bars(c.code, 1, day + c.from, day + c.to, c.count, day + at, &got, &error),
                dcmem::Result::kAnswered)
          << error;
      EXPECT_TRUE(Same(got, want)) << got.size() << " of " << want.size();
      bars += got.size();
      for (int64_t second = 0; second < 2; ++second) {
        ASSERT_EQ(again.Bars(c.code, 1, day + c.from, day + c.to, c.count, day + at + second, &got,
                             &error),
                  dcmem::Result::kAnswered)
            << error;
        EXPECT_TRUE(Same(got, want)) << "asked again: " << got.size() << " of " << want.size();
      }
    }
  }
  EXPECT_GT(bars, 1000u);
  EXPECT_EQ(daily.SliceReads(), 0u);
  EXPECT_EQ(daily.HeldBytes(), 0u);
  EXPECT_GT(again.SliceReads(), 5u);  // asked again, their weeks are read
  EXPECT_GT(again.HeldBytes(), 0u);
}

// A minute strategy asks for a code's newest minutes bar after bar: its week is read once, at the
// second request, and every later request of the week is answered from it (the lunch break and the
// nights between its days included). Another code asked for once meanwhile is read alone and
// leaves that week kept.
TEST_F(StoreMemoryTest, MinuteBarsAskedBarAfterBarReadTheirWeekOnce) {
  dcmem::StoreMemory memory(kUnlimited);
  memory.SetWallClock(ClockAnHourAhead);
  memory.Configure(store_);
  const int64_t monday = kJan2 + 6 * kDay;  // 2024-01-08
  std::vector<DCBarAns> got;
  std::string error;
  int asked = 0;
  for (int64_t day = monday; day < monday + 5 * kDay; day += kDay) {
    for (int64_t t = day + 9 * 3600 + 31 * kMinute; t <= day + 15 * 3600; t += kMinute) {
      if (t > day + 11 * 3600 + 30 * kMinute && t <= day + 13 * 3600) continue;
      ASSERT_EQ(memory.Bars("sh600000", 1, monday, t, 5, t, &got, &error),
                dcmem::Result::kAnswered)
          << error;
      if (++asked % 37 == 1) {
        EXPECT_TRUE(Same(got, Direct("sh600000", 1, monday, t, 5))) << t;
      }
      ASSERT_EQ(memory.SliceReads(), asked == 1 ? 0u : 1u) << "request " << asked;
    }
  }
  ASSERT_EQ(asked, 5 * 240);
  const uint64_t week = memory.HeldBytes();
  EXPECT_GT(week, 0u);
  const int64_t friday = monday + 4 * kDay + 15 * 3600 + 40 * kMinute;
  ASSERT_EQ(memory.Bars("sqaul8", 1, 0, friday, 1, friday + 60, &got, &error),
            dcmem::Result::kAnswered)
      << error;
  EXPECT_TRUE(Same(got, Direct("sqaul8", 1, 0, friday, 1)));
  EXPECT_EQ(memory.SliceReads(), 1u);
  EXPECT_EQ(memory.HeldBytes(), week);
}

TEST_F(StoreMemoryTest, ACommittedChangeIsAnsweredFromTheNextInstant) {
  const int64_t bar = kJan2 + 10 * 3600 + 30 * kMinute;
  const std::string update =
      "UPDATE bars SET close = close + 1 WHERE code = 'sh600000' AND unit = 1 AND time = " +
      std::to_string(bar);
  // A store last written an hour ago: its header is read again only once the file moves.
  fs::last_write_time(store_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  dcmem::StoreMemory memory;
  memory.Configure(store_);
  auto close = [&](int64_t now) {
    std::vector<DCBarAns> got;
    std::string error;
    EXPECT_EQ(memory.Bars("sh600000", 1, bar, bar, 0, now, &got, &error), dcmem::Result::kAnswered)
        << error;
    return got.size() == 1 ? got[0].close : -1.0f;
  };
  const int64_t instant = bar + 600;
  close(instant - 60);  // asked at two instants: the week is kept
  const float before = close(instant);
  ASSERT_GT(before, 0);
  Change(memory, [&] { ASSERT_TRUE(Exec(db_, update)); });
  EXPECT_FLOAT_EQ(close(instant), before) << "within the instant of the last check";
  EXPECT_FLOAT_EQ(close(instant + 60), before + 1) << "from the next instant";
  // A write inside a transaction not yet committed is not seen; its commit is.
  ASSERT_TRUE(Exec(db_, "BEGIN"));
  ASSERT_TRUE(Exec(db_, update));
  EXPECT_FLOAT_EQ(close(instant + 120), before + 1);
  Change(memory, [&] { ASSERT_TRUE(Exec(db_, "COMMIT")); });
  EXPECT_FLOAT_EQ(close(instant + 180), before + 2);
  // Each write, seen from the first instant after the watcher has read its event (microseconds
  // after the commit, which returns right after its writes: no wait for the disk either).
  ASSERT_TRUE(Exec(db_, "PRAGMA synchronous = OFF"));
  for (int i = 1; i <= 20; ++i) {
    Change(memory, [&] { ASSERT_TRUE(Exec(db_, update)); });
    ASSERT_FLOAT_EQ(close(instant + 180 + 60 * i), before + 2 + i) << "write " << i;
  }
  // Without an engine every request is an instant of its own, and sees a write made just before
  // it (without waiting for the watcher).
  ASSERT_TRUE(Exec(db_, update));
  EXPECT_FLOAT_EQ(close(-1), before + 23);
  ASSERT_TRUE(Exec(db_, update));
  EXPECT_FLOAT_EQ(close(-1), before + 24);
}

TEST_F(StoreMemoryTest, TheDayInProgressIsTheFoldOfItsBarsAndFoldedAfreshAfterAChange) {
  const int64_t day = kJan2 + kDay;  // 2024-01-03 00:00
  const int64_t open = day + 9 * 3600 + 31 * kMinute;
  auto direct = [&](const std::string& code, int64_t start, int64_t end, DCBarAns* out) {
    return dcbar::DayInProgress(Direct(code, 1, start, end, 0), out);
  };
  auto same = [&](dcmem::StoreMemory& memory, const std::string& code, int64_t start, int64_t end,
                  int64_t now) {
    SCOPED_TRACE(code + " [" + std::to_string(start) + ", " + std::to_string(end) + "]");
    DCBarAns got{}, want{};
    bool found = true;
    std::string error;
    ASSERT_EQ(memory.DayInProgress(code, start, end, now, &got, &found, &error), dcmem::Result::kAnswered)
        << error;
    ASSERT_EQ(found, direct(code, start, end, &want));
    if (found) {
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
    }
  };
  // Windows of one start whose ends move on (the fold goes on), go back, start elsewhere or hold
  // no bar, under every limit: each the fold of its bars as the store answers them.
  const std::vector<std::pair<int64_t, int64_t>> windows = {
      {day + 1, open - 1},  {day + 1, open},           {day + 1, open + 30},
      {day + 1, open + 90}, {day + 1, open + 90},      {day + 1, open + 4 * 3600},
      {day + 1, open + 60}, {day + kDay + 1, open + kDay + 600}, {day + 1, day + 15 * 3600},
  };
  for (const uint64_t limit : {kUnlimited, uint64_t{0}}) {
    dcmem::StoreMemory memory(limit);
    memory.Configure(store_);
    for (const auto& [start, end] : windows) same(memory, "sh600000", start, end, -1);
    same(memory, "xx000000", day + 1, open + 60, -1);
  }
  // A bar already folded changed by a commit: from the next instant the day is folded afresh.
  const int64_t bar = open + 30 * kMinute;
  fs::last_write_time(store_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  dcmem::StoreMemory memory;
  memory.Configure(store_);
  DCBarAns before{};
  bool found = false;
  std::string error;
  ASSERT_EQ(memory.DayInProgress("sh600000", day + 1, open + 3600, open + 3600, &before, &found, &error),
            dcmem::Result::kAnswered);
  ASSERT_TRUE(found);
  Change(memory, [&] {
    ASSERT_TRUE(Exec(db_, "UPDATE bars SET high = 9999, volume = volume + 1000 WHERE code = 'sh600000' AND "
                          "unit = 1 AND time = " + std::to_string(bar)));
  });
  DCBarAns after{};
  ASSERT_EQ(memory.DayInProgress("sh600000", day + 1, open + 3660, open + 3660, &after, &found, &error),
            dcmem::Result::kAnswered);
  ASSERT_TRUE(found);
  EXPECT_FLOAT_EQ(after.high, 9999);
  same(memory, "sh600000", day + 1, open + 3660, open + 3660);
}

TEST_F(StoreMemoryTest, AStoreReplacedByRenameIsSeenAsAChange) {
  const int64_t bar = kJan2 + 10 * 3600 + 30 * kMinute;
  dcmem::StoreMemory memory;
  memory.Configure(store_);
  std::vector<DCBarAns> got;
  std::string error;
  ASSERT_EQ(memory.Bars("sh600000", 1, bar, bar, 0, bar, &got, &error), dcmem::Result::kAnswered);
  ASSERT_EQ(got.size(), 1u);
  const float before = got[0].close;
  // A copy with one changed close, renamed over the store (its change counter may equal the old).
  const std::string next = (dir_ / "next.db").string();
  fs::copy_file(store_, next);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(next.c_str(), &other), SQLITE_OK);
  ASSERT_TRUE(Exec(
      other, "UPDATE bars SET close = close + 5 WHERE code = 'sh600000' AND unit = 1 AND time = " +
                 std::to_string(bar)));
  sqlite3_close(other);
  Change(memory, [&] { fs::rename(next, store_); });
  ASSERT_EQ(memory.Bars("sh600000", 1, bar, bar, 0, bar + 60, &got, &error),
            dcmem::Result::kAnswered)
      << error;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0].close, before + 5);
}

// A store of one minute bar of "aa" whose close is `close`, in WAL mode when asked for. Stores of
// one mode are written alike: the same change counter, the same size.
std::string OneBarStore(const fs::path& path, double close, bool wal = false) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  if (wal) Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db,
       "CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, open REAL NOT NULL, "
       "close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, volume REAL NOT NULL, money REAL NOT NULL, "
       "pre_close REAL NOT NULL, status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0, "
       "PRIMARY KEY (code, unit, time)) WITHOUT ROWID");
  Exec(db, "INSERT INTO bars VALUES ('aa', 1, " + std::to_string(kJan2 + 10 * 3600) + ", 1, " +
               std::to_string(close) + ", 1, 1, 1, 1, 1, 0, 0)");
  sqlite3_close(db);
  return path.string();
}

// Points the link at `link` to `target` as a user re-points one under a running program: a new link
// beside it renamed over it.
void RePoint(const fs::path& link, const fs::path& target) {
  const fs::path fresh = link.parent_path() / (link.filename().string() + ".new");
  fs::create_symlink(target, fresh);
  fs::rename(fresh, link);
}

// The file change counter of the store at path (header bytes 24-27).
uint32_t HeaderCounter(const std::string& path) {
  unsigned char h[28] = {};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(h), sizeof h);
  return uint32_t{h[24]} << 24 | uint32_t{h[25]} << 16 | uint32_t{h[26]} << 8 | h[27];
}

// A copy of the store `original` at path (copied over it in place) with one commit setting its
// bar's close: every copy has the same change counter and size.
void CopyWithClose(const fs::path& original, const std::string& path, double close) {
  fs::copy_file(original, path, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Exec(db, "UPDATE bars SET close = " + std::to_string(close));
  sqlite3_close(db);
}

// The close of the one bar of "aa" at `bar`, read at the instant after *now (research mode: every
// read an instant of its own); -1 when it is not answered.
float CloseReadNext(dcmem::StoreMemory& memory, int64_t bar, int64_t* now) {
  std::vector<DCBarAns> got;
  std::string error;
  const dcmem::Result r = memory.Bars("aa", 1, bar, bar, 0, ++*now, &got, &error);
  return r == dcmem::Result::kAnswered && got.size() == 1 ? got[0].close : -1.0f;
}

TEST_F(StoreMemoryTest, AStoreCopiedOverInPlaceWithTheSameCounterIsReadAfreshWithinTheBound) {
  // Two copies of one store with one commit each (the same change counter, the same size), one
  // copied over the other in place (the same file): in research mode (every request an instant of
  // its own) the new close is read within one second, polled, whether or not the watcher reads the
  // copy's events, and however the copy sets the modification time.
  const int64_t bar = kJan2 + 10 * 3600;
  const fs::path original = OneBarStore(dir_ / "same" / "original.db", 1.0);
  const std::string store = (dir_ / "same" / "bars.db").string();
  const std::string other = (dir_ / "same" / "other.db").string();
  const auto commitClose = [&](const std::string& path, double close) {
    CopyWithClose(original, path, close);
  };
  struct Case {
    bool watcherHeld;  // the watcher reads no event meanwhile
    bool keepMtime;    // the copy keeps the replaced file's modification time (cp -p of a twin)
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "watcher held " << c.watcherHeld << ", mtime kept " << c.keepMtime);
    commitClose(store, 211.63);
    commitClose(other, 311.63);
    ASSERT_EQ(HeaderCounter(store), HeaderCounter(other));
    ASSERT_EQ(fs::file_size(store), fs::file_size(other));
    dcmem::StoreMemory memory;
    memory.Configure(store);
    int64_t now = bar;
    auto close = [&] { return CloseReadNext(memory, bar, &now); };
    ASSERT_FLOAT_EQ(close(), 211.63f);
    ASSERT_FLOAT_EQ(close(), 211.63f);
    {
      std::optional<OtherThreadsHeld> held;
      if (c.watcherHeld) held.emplace();
      const auto mtime = fs::last_write_time(store);
      fs::copy_file(other, store, fs::copy_options::overwrite_existing);
      if (c.keepMtime) fs::last_write_time(store, mtime);
      const auto copied = std::chrono::steady_clock::now();
      float seen = close();
      while (seen != 311.63f && std::chrono::steady_clock::now() - copied < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = close();
      }
      EXPECT_FLOAT_EQ(seen, 311.63f) << "the figures read before the copy, a second after it";
    }
  }
}

// A wall clock 10 s behind the system's: the file's change times lie ahead of it.
int64_t LaggingClock() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t{t.tv_sec} - 10) * 1'000'000'000 + t.tv_nsec;
}

// The file's times as a file system keeping them to the second has them: rounded down.
void TimesToTheSecond(struct stat* st) {
  st->st_mtim.tv_nsec = 0;
  st->st_ctim.tv_nsec = 0;
}

// How the file's times and the clock stand in a case.
enum class Times { kAsTheyAre, kAheadOfTheClock, kToTheSecond };

TEST_F(StoreMemoryTest, AStoreIsReadAfreshAtMostTwicePerChangeNotAtEveryLook) {
  // Requests every 20 ms over 0.7 s of real time (the path looked at every 0.5 s besides the
  // watcher's events): with no change nothing is dropped once the store's making has settled; a
  // commit drops what is kept at most twice (at the look right after it, and again at the first
  // look once the tick of its change time is over when the one before came sooner: that one may
  // have met it mid-write), whether the change time is ahead of the clock (the tick then counted
  // from the first look) or kept to the second (a tick of a second).
  const int64_t bar = kJan2 + 10 * 3600;
  const std::string store = OneBarStore(dir_ / "once" / "bars.db", 1.0);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &writer), SQLITE_OK);
  for (const Times times : {Times::kAsTheyAre, Times::kAheadOfTheClock, Times::kToTheSecond}) {
    SCOPED_TRACE(times == Times::kAsTheyAre        ? "the clock as it is"
                 : times == Times::kAheadOfTheClock ? "the change time ahead of the clock"
                                                    : "the file's times kept to the second");
    dcmem::StoreMemory memory;
    memory.Configure(store);
    if (times == Times::kAheadOfTheClock) memory.SetWallClock(&LaggingClock);
    if (times == Times::kToTheSecond) memory.SetFileTimes(&TimesToTheSecond);
    int64_t now = bar;
    auto close = [&] {
      std::vector<DCBarAns> got;
      std::string error;
      EXPECT_EQ(memory.Bars("aa", 1, bar, bar, 0, ++now, &got, &error), dcmem::Result::kAnswered)
          << error;
      return got.size() == 1 ? got[0].close : -1.0f;
    };
    // The drops over 0.7 s of requests (the generation read at each request's own instant).
    auto drops = [&](float want) {
      const uint64_t from = memory.Generation(now);
      const auto began = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(700)) {
        EXPECT_FLOAT_EQ(close(), want);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return memory.Generation(now) - from;
    };
    const float first = close();
    // The tick of the store's last change over (a second kept to the second, else 50 ms), and the
    // look that drops what was read before it.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(times == Times::kToTheSecond ? 1050 : 60));
    close();
    EXPECT_EQ(drops(first), 0u) << "dropped with no change";
    // The commit's events all read at once (the watcher held meanwhile), then the first request.
    const uint64_t before = memory.Changes();
    {
      OtherThreadsHeld held;
      ASSERT_TRUE(Exec(writer, "UPDATE bars SET close = close + 1"));
    }
    WatcherRead(memory, before);
    const uint64_t kept = memory.Generation(now);
    EXPECT_FLOAT_EQ(close(), first + 1);
    EXPECT_EQ(memory.Generation(now) - kept, 1u);
    EXPECT_LE(drops(first + 1), 1u) << "dropped again after the commit";
  }
  sqlite3_close(writer);
}

// A file system keeping file times to the second, made on a loop device: an ext4 image with
// 128-byte inodes mounted at `dir`, unmounted as it goes. Mounted() is false where the machine
// does not allow it (not root, no loop device, no mkfs.ext4), with the reason.
class SecondsFileSystem {
 public:
  explicit SecondsFileSystem(const fs::path& dir)
      : image_(dir / "seconds.img"), dir_(dir / "seconds") {
    if (geteuid() != 0) {
      why_ = "not root";
      return;
    }
    fs::create_directories(dir_);
    std::ofstream(image_).close();
    fs::resize_file(image_, 8 << 20);
    const std::string path = "PATH=\"$PATH:/usr/sbin:/sbin\" ";
    if (std::system(
            (path + "mkfs.ext4 -q -F -I 128 " + image_.string() + " >/dev/null 2>&1").c_str()) !=
        0) {
      why_ = "mkfs.ext4 -I 128 failed";
      return;
    }
    if (std::system(
            (path + "mount -o loop " + image_.string() + " " + dir_.string() + " >/dev/null 2>&1")
                .c_str()) != 0) {
      why_ = "no loop mount here";
      return;
    }
    mounted_ = true;
  }
  ~SecondsFileSystem() {
    if (mounted_ && std::system(("umount " + dir_.string() + " >/dev/null 2>&1").c_str()) != 0)
      ADD_FAILURE() << "cannot unmount " << dir_;
  }
  SecondsFileSystem(const SecondsFileSystem&) = delete;
  SecondsFileSystem& operator=(const SecondsFileSystem&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path image_, dir_;
  bool mounted_ = false;
  std::string why_;
};

// A store copied over in place twice within one second of a file system keeping times to the
// second (the same file, size, change counter and times): research mode reads the second copy
// from one second after it at the latest. `roundTimes`: the file system's own times are rounded.
void CopiedTwiceWithinASecond(const fs::path& dir, bool roundTimes) {
  const int64_t bar = kJan2 + 10 * 3600;
  const fs::path original = OneBarStore(dir / "original.db", 1.0);
  const std::string store = (dir / "bars.db").string();
  const auto commitClose = [&](const std::string& path, double close) {
    CopyWithClose(original, path, close);
  };
  const std::string copies[] = {(dir / "first.db").string(), (dir / "second.db").string()};
  commitClose(store, 211.63);
  commitClose(copies[0], 311.63);
  commitClose(copies[1], 411.63);
  ASSERT_EQ(HeaderCounter(store), HeaderCounter(copies[1]));
  ASSERT_EQ(fs::file_size(store), fs::file_size(copies[1]));
  dcmem::StoreMemory memory;
  memory.Configure(store);
  if (roundTimes) memory.SetFileTimes(&TimesToTheSecond);
  int64_t now = bar;
  auto close = [&] { return CloseReadNext(memory, bar, &now); };
  auto wall = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
  };
  ASSERT_FLOAT_EQ(close(), 211.63f);
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "the two copies never landed within one second";
    // 150 ms into a second: the look the first copy wakes comes well after its rounded change time.
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'150'000'000 - wall().tv_nsec));
    const time_t second = wall().tv_sec;
    fs::copy_file(copies[0], store, fs::copy_options::overwrite_existing);
    float seen = close();
    for (int i = 0; i < 50 && seen != 311.63f; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      seen = close();
    }
    ASSERT_FLOAT_EQ(seen, 311.63f) << "the first copy not read";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::copy_file(copies[1], store, fs::copy_options::overwrite_existing);
    const auto copied = std::chrono::steady_clock::now();
    if (wall().tv_sec != second) continue;  // past the second: again
    // Every read from a second after the copy on answers it.
    std::vector<std::pair<double, float>> reads;  // seconds after the copy, close
    for (;;) {
      const double after =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - copied).count();
      if (after > 1.3) break;
      reads.emplace_back(after, close());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int late = 0;
    for (const auto& [after, close] : reads) {
      if (after < 1.0) continue;
      ++late;
      EXPECT_FLOAT_EQ(close, 411.63f) << after << " s after the second copy";
    }
    EXPECT_GT(late, 0);
    return;
  }
}

TEST_F(StoreMemoryTest, AStoreCopiedInPlaceTwiceWithinASecondOfCoarseTimesIsReadAfresh) {
  CopiedTwiceWithinASecond(dir_ / "rounded", true);
}

TEST_F(StoreMemoryTest, AStoreCopiedInPlaceTwiceOnAFileSystemOfSecondsIsReadAfresh) {
  SecondsFileSystem seconds(dir_);
  if (!seconds.Mounted()) GTEST_SKIP() << seconds.Why();
  CopiedTwiceWithinASecond(seconds.Dir(), false);
}

// A reader polling the store every 2 ms on a thread of its own, each read an instant of its own (as
// research mode's requests are). Before each read it notes what it sees of the file at the path
// (which file, its size and times, the header's counter and journal mode, the watcher's count,
// whether the read comes 0-50 ms after the file's change time): the log a failed judgement prints.
class Poller {
 public:
  struct Read {
    int64_t us = 0;  // when the read began, since the poller started
    ino_t ino = 0;   // 0: no file at the path
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;  // since the poller started, ns
    int64_t counter = -1;          // header bytes 24-27 (-1: no header)
    int mode = 0;                  // header byte 18: 1 rollback journal, 2 WAL
    uint64_t changes = 0;          // the watcher's count
    bool inFlux = false;
    dcmem::Result result = dcmem::Result::kFailed;
    float close = 0;
    std::string error;

    // Everything but the time, so that like reads make one line of the log.
    std::string Line() const {
      std::ostringstream o;
      o << "ino " << ino << " size " << size << " mtime " << mtime / 1e6 << " ms ctime "
        << ctime / 1e6 << " ms counter " << counter << " mode " << mode << " changes " << changes
        << (inFlux ? " in flux" : "") << ": ";
      if (result == dcmem::Result::kAnswered) o << "close " << close;
      if (result == dcmem::Result::kNotHeld) o << "not held";
      if (result == dcmem::Result::kFailed) o << "failed (" << error << ")";
      return o.str();
    }
  };

  Poller(dcmem::StoreMemory* memory, std::string path, int64_t bar)
      : memory_(memory), path_(std::move(path)), bar_(bar), thread_([this] { Loop(); }) {}
  ~Poller() {
    stop_.store(true);
    thread_.join();
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  int64_t NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }
  // The reads begun at or after `us`.
  std::vector<Read> Since(int64_t us) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Read> out;
    for (const Read& r : reads_)
      if (r.us >= us) out.push_back(r);
    return out;
  }
  // The reads begun at or after `us`, a line per run of like reads.
  std::string Log(int64_t us) const {
    std::ostringstream o;
    std::string last;
    int run = 0;
    const auto flush = [&] {
      if (run > 0) o << "  x" << run << " " << last << "\n";
    };
    for (const Read& r : Since(us)) {
      const std::string line = r.Line();
      if (line != last) {
        flush();
        o << "  at " << r.us / 1000.0 << " ms:\n";
        last = line;
        run = 0;
      }
      ++run;
    }
    flush();
    return o.str();
  }

 private:
  void Loop() {
    int64_t now = kJan2;  // research mode: every request an instant of its own
    while (!stop_.load()) {
      Read r;
      r.us = NowUs();
      struct stat st {};
      if (stat(path_.c_str(), &st) == 0) {
        r.ino = st.st_ino;
        r.size = st.st_size;
        r.mtime = Ns(st.st_mtim) - startWall_;
        r.ctime = Ns(st.st_ctim) - startWall_;
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t since = Ns(wall) - Ns(st.st_ctim);
        r.inFlux = since >= 0 && since < 50'000'000;
      }
      unsigned char h[28] = {};
      const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h)) {
        r.counter = uint32_t{h[24]} << 24 | uint32_t{h[25]} << 16 | uint32_t{h[26]} << 8 | h[27];
        r.mode = h[18];
      }
      if (fd >= 0) close(fd);
      r.changes = memory_->Changes();
      std::vector<DCBarAns> got;
      r.result = memory_->Bars("aa", 1, bar_, bar_, 0, ++now, &got, &r.error);
      if (r.result == dcmem::Result::kAnswered) r.close = got.size() == 1 ? got[0].close : -1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        reads_.push_back(std::move(r));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static int64_t Ns(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
  static int64_t WallNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return Ns(t);
  }

  dcmem::StoreMemory* memory_;
  std::string path_;
  int64_t bar_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const int64_t startWall_ = WallNs();
  mutable std::mutex mu_;
  std::vector<Read> reads_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once the rest is made
};

TEST_F(StoreMemoryTest, AStoreIsReadAfreshWithinTheBoundWhateverOrderItIsReplacedIn) {
  // Stores of one bar, each in its mode: r1, r2, r3 (rollback journal) with one change counter,
  // r4 with another; w1, w2 (WAL) with one counter. A reader polls (every 2 ms, research mode's
  // instants) while each order of replacements is made: after each step a read answers the
  // figures of the store now at the path (or leaves a store in WAL mode to the store) within the
  // bound, and every read after it does so until the next step; after the last step, for 0.6 s
  // (one look at the path besides the watcher's events, at least).
  const fs::path dir = dir_ / "orders";
  const int64_t bar = kJan2 + 10 * 3600;
  struct Store {
    const char* name;
    double close;  // 0: a store in WAL mode, not held (read directly)
    bool wal;
    int commits;  // besides the store's making (another change counter)
  };
  const Store stores[] = {{"r1", 1, false, 0}, {"r2", 2, false, 0}, {"r3", 3, false, 0},
                          {"r4", 4, false, 1}, {"w1", 0, true, 0},  {"w2", 0, true, 0}};
  for (const Store& s : stores) {
    const std::string path = OneBarStore(dir / (std::string(s.name) + ".db"), s.close, s.wal);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (int i = 0; i < s.commits; ++i) Exec(db, "UPDATE bars SET volume = volume + 1");
    sqlite3_close(db);
  }
  const auto pathOf = [&](const std::string& name) { return (dir / (name + ".db")).string(); };
  ASSERT_EQ(HeaderCounter(pathOf("r1")), HeaderCounter(pathOf("r3")));
  ASSERT_NE(HeaderCounter(pathOf("r1")), HeaderCounter(pathOf("r4")));
  ASSERT_EQ(HeaderCounter(pathOf("w1")), HeaderCounter(pathOf("w2")));

  enum How { kRename, kCopy, kCopyMetMidway };  // the last: a read meets the file cut short
  struct Step {
    How how;
    const char* store;
  };
  struct Order {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Order> orders = {
      {"a copy in place met midway by a read, after a rename",
       {{kRename, "r2"}, {kCopyMetMidway, "r3"}, {kCopy, "r2"}}},
      {"journal modes swapped in place with equal counters",
       {{kCopy, "w1"},
        {kCopy, "r2"},
        {kCopy, "w2"},
        {kCopy, "r1"},
        {kRename, "w1"},
        {kCopyMetMidway, "r3"},
        {kCopy, "r4"},
        {kCopy, "r1"}}},
  };
  const std::string store = (dir / "bars.db").string();
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    fs::copy_file(pathOf("r1"), store, fs::copy_options::overwrite_existing);
    dcmem::StoreMemory memory;
    memory.Configure(store);
    Poller poller(&memory, store, bar);
    const auto answers = [](const Poller::Read& r, double close) {
      return close == 0
                 ? r.result == dcmem::Result::kNotHeld
                 : r.result == dcmem::Result::kAnswered && r.close == static_cast<float>(close);
    };
    // Judges the reads from `fromUs` (the step's end) up to `toUs` (-1: until one answers): one
    // begun within the bound answers `want`, and so does every read after it.
    const auto judge = [&](const std::string& what, int64_t fromUs, int64_t stepUs, double want,
                           int64_t toUs) -> bool {
      const auto upTo = [&](const Poller::Read& r) { return toUs < 0 || r.us < toUs; };
      int64_t first = -1;
      while (first < 0) {
        for (const Poller::Read& r : poller.Since(fromUs))
          if (first < 0 && upTo(r) && answers(r, want)) first = r.us;
        if (toUs >= 0 || poller.NowUs() > fromUs + 1'000'000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (first < 0 || first > fromUs + 1'000'000) {
        ADD_FAILURE() << what << ": no read answered " << want
                      << " within 1 s; the reads since the step began:\n"
                      << poller.Log(stepUs);
        return false;
      }
      for (const Poller::Read& r : poller.Since(first))
        if (upTo(r) && !answers(r, want)) {
          ADD_FAILURE() << what << ": answered otherwise after it answered " << want
                        << "; the reads since the step began:\n"
                        << poller.Log(stepUs);
          return false;
        }
      return true;
    };
    int64_t stepUs = 0, endUs = 0;
    double want = 1;
    bool ok = judge("the first store", 0, 0, want, -1);
    for (size_t i = 0; ok && i < order.steps.size(); ++i) {
      const Step& step = order.steps[i];
      const std::string what =
          std::string(step.how == kRename ? "renamed over: " : "copied over: ") + step.store;
      const int64_t nextUs = poller.NowUs();
      if (!judge(what + ": the step before", endUs, stepUs, want, nextUs)) break;
      stepUs = nextUs;
      if (step.how == kRename) {
        fs::copy_file(pathOf(step.store), dir / "next.db", fs::copy_options::overwrite_existing);
        fs::rename(dir / "next.db", store);
      } else if (step.how == kCopy) {
        fs::copy_file(pathOf(step.store), store, fs::copy_options::overwrite_existing);
      } else {
        std::string bytes;
        {
          std::ifstream in(pathOf(step.store), std::ios::binary);
          bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const int fd = open(store.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int64_t cut = poller.NowUs();
        bool met = false;
        while (!met && poller.NowUs() < cut + 1'000'000) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          for (const Poller::Read& r : poller.Since(cut))
            met = met || r.result == dcmem::Result::kFailed;
        }
        EXPECT_TRUE(met) << what << ": no read met the file cut short";
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
      }
      endUs = poller.NowUs();
      want = 0;
      for (const Store& s : stores)
        if (step.store == std::string(s.name)) want = s.close;
      ok = judge(what, endUs, stepUs, want, -1);
    }
    if (!ok) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    judge("the last step, 0.6 s on", endUs, stepUs, want, poller.NowUs());
  }
}

TEST_F(StoreMemoryTest, AStoreBehindLinksRePointedIsSeenFromTheNextInstant) {
  // Each case: the links to make (link, target), the path the stand-in is given, then the
  // re-pointings in order, each followed by the close the next instant must read.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;
    std::string path;
    std::vector<std::pair<std::string, std::string>> rePoints;
    std::vector<double> closes;
  };
  const std::vector<Case> cases = {
      {"a chain of links",
       {{"links/current.db", "../stores/a.db"}, {"inst/hqdata/bars.db", "../../links/current.db"}},
       "inst/hqdata/bars.db",
       {{"links/current.db", "../stores/b.db"},
        // A link to a link in a directory the path did not reach before, then that one re-pointed.
        {"links/current.db", "../more/latest.db"},
        {"more/latest.db", "../stores/a.db"}},
       {2, 3, 1}},
      {"a linked directory",
       {{"inst/hqdata", "../stores/dir_a"}},
       "inst/hqdata/bars.db",
       {{"inst/hqdata", "../stores/dir_b"}, {"inst/hqdata", "../stores/dir_a"}},
       {2, 1}},
  };
  const int64_t bar = kJan2 + 10 * 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / "links_case";
    fs::remove_all(root);
    OneBarStore(root / "stores/a.db", 1);
    OneBarStore(root / "stores/b.db", 2);
    OneBarStore(root / "stores/dir_a/bars.db", 1);
    OneBarStore(root / "stores/dir_b/bars.db", 2);
    OneBarStore(root / "more/c.db", 3);
    fs::create_symlink("c.db", root / "more/latest.db");
    for (const auto& [link, target] : c.links) {
      fs::create_directories((root / link).parent_path());
      fs::create_symlink(target, root / link);
    }
    dcmem::StoreMemory memory;
    memory.Configure((root / c.path).string());
    int64_t now = bar + 60;
    auto close = [&] {
      std::vector<DCBarAns> got;
      std::string error;
      EXPECT_EQ(memory.Bars("aa", 1, bar, bar, 0, now, &got, &error), dcmem::Result::kAnswered) << error;
      return got.size() == 1 ? got[0].close : -1.0f;
    };
    EXPECT_FLOAT_EQ(close(), 1);
    for (size_t i = 0; i < c.rePoints.size(); ++i) {
      Change(memory, [&] { RePoint(root / c.rePoints[i].first, c.rePoints[i].second); });
      now += 60;
      EXPECT_FLOAT_EQ(close(), c.closes[i]) << "after re-pointing " << c.rePoints[i].first;
    }
  }
}

TEST_F(StoreMemoryTest, AStoreInWalModeIsLeftToTheStore) {
  ASSERT_TRUE(Exec(db_, "PRAGMA journal_mode=WAL"));
  std::vector<DCBarAns> got;
  std::string error;
  dcmem::StoreMemory memory;
  memory.Configure(store_);
  EXPECT_EQ(memory.Bars("sh600000", 1, 0, kRunEnd, 1, -1, &got, &error), dcmem::Result::kNotHeld);
}

// A small store of two codes' minute bars over three weeks (the rows of "zz" last in the file),
// with factors when asked for.
std::string SmallStore(const fs::path& dir, bool factors) {
  const std::string path = (dir / (factors ? "small_factors.db" : "small.db")).string();
  fs::remove(path);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Exec(
      db,
      "CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, open REAL NOT NULL, "
      "close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, volume REAL NOT NULL, money REAL NOT NULL, "
      "pre_close REAL NOT NULL, status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0, "
      "PRIMARY KEY (code, unit, time)) WITHOUT ROWID");
  Exec(db, "BEGIN");
  for (const char* code : {"aa", "zz"})
    for (int64_t day = 0; day < 21; ++day)
      for (int64_t m = 1; m <= 240; ++m) {
        const int64_t t = kJan2 + day * kDay + 9 * 3600 + 30 * kMinute + m * kMinute;
        Exec(db, "INSERT INTO bars VALUES ('" + std::string(code) + "', 1, " + std::to_string(t) +
                     ", 10, 10.5, 9.5, 11, 100, 1000, 10, 0, 0)");
      }
  if (factors) {
    Exec(db,
         "CREATE TABLE factors (code TEXT NOT NULL, time INTEGER NOT NULL, factor REAL NOT NULL, "
         "PRIMARY KEY (code, time)) WITHOUT ROWID");
    Exec(db, "INSERT INTO factors VALUES ('aa', " + std::to_string(kJan2 + 7 * kDay) + ", 2.0)");
  }
  Exec(db, "COMMIT");
  sqlite3_close(db);
  return path;
}

// Overwrites the page header of the last leaf page of table `name` (in key order) with bytes no
// page has: SQLite reports the damage when a read reaches that page.
void DamageLastLeaf(const std::string& path, const std::string& name) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const int64_t page = Scalar(db, "SELECT pageno FROM dbstat WHERE name = '" + name +
                                      "' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1");
  const int64_t size = Scalar(db, "PRAGMA page_size");
  sqlite3_close(db);
  ASSERT_GT(page, 1) << "dbstat found no leaf page of " << name;
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_TRUE(f);
  const unsigned char junk[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::fseek(f, static_cast<long>((page - 1) * size), SEEK_SET);
  std::fwrite(junk, 1, sizeof junk, f);
  std::fclose(f);
}

TEST_F(StoreMemoryTest, AFailedReadIsAFailureNeverNoData) {
  const int64_t end = kJan2 + 20 * kDay + 15 * 3600;
  const int64_t now = end;
  std::vector<DCBarAns> got;
  std::string error;
  {
    SCOPED_TRACE(
        "damage SQLite reports: the code whose rows sit on the damaged page fails, the other answers");
    const std::string path = SmallStore(dir_, false);
    DamageLastLeaf(path, "bars");
    dcmem::StoreMemory memory;
    memory.Configure(path);
    EXPECT_EQ(memory.Bars("zz", 1, 0, end, 10, now, &got, &error), dcmem::Result::kFailed);
    EXPECT_NE(error.find("malformed"), std::string::npos) << error;
    EXPECT_TRUE(got.empty());
    error.clear();
    EXPECT_EQ(memory.Bars("aa", 1, 0, end, 10, now, &got, &error), dcmem::Result::kAnswered)
        << error;
    EXPECT_EQ(got.size(), 10u);
  }
  {
    SCOPED_TRACE("cut short under the copy: a failure from the next instant, whatever is kept");
    const std::string path = SmallStore(dir_, false);
    dcmem::StoreMemory memory;
    memory.Configure(path);
    for (const int64_t at : {now - 60, now})  // asked at two instants: the week is kept
      ASSERT_EQ(memory.Bars("aa", 1, 0, end, 10, at, &got, &error), dcmem::Result::kAnswered)
          << error;
    Change(memory, [&] { fs::resize_file(path, fs::file_size(path) / 2); });
    EXPECT_EQ(memory.Bars("aa", 1, 0, end, 10, now, &got, &error), dcmem::Result::kAnswered)
        << "the same instant";
    EXPECT_EQ(memory.Bars("aa", 1, 0, end, 10, now + 60, &got, &error), dcmem::Result::kFailed);
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    Change(memory, [&] { fs::resize_file(path, 50); });
    error.clear();
    EXPECT_EQ(memory.Bars("zz", 1, 0, end, 10, now + 120, &got, &error), dcmem::Result::kFailed);
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    Change(memory, [&] { fs::remove(path); });
    error.clear();
    EXPECT_EQ(memory.Bars("zz", 1, 0, end, 10, now + 180, &got, &error), dcmem::Result::kFailed);
    EXPECT_NE(error.find("gone"), std::string::npos) << error;
  }
  {
    SCOPED_TRACE("emptied in place, then a shorter copy written over it (cp): never a fault");
    const std::string path = SmallStore(dir_, false);
    std::string whole;
    {
      std::ifstream in(path, std::ios::binary);
      whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    dcmem::StoreMemory memory;
    memory.Configure(path);
    ASSERT_EQ(memory.Bars("aa", 1, 0, end, 10, now, &got, &error), dcmem::Result::kAnswered)
        << error;
    // The store was written just now: the first look counts it settled only once its change
    // time's tick is over, and looks again then. That look made, the next is the periodic one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(memory.Bars("aa", 1, 0, end, 10, now + 30, &got, &error), dcmem::Result::kAnswered)
        << error;
    const uint64_t before = memory.Changes();
    {
      // The cut's event unread: a later instant answers what is kept without reading the file.
      OtherThreadsHeld held;
      ASSERT_EQ(held.Threads(), 1) << "one watcher thread";
      fs::resize_file(path, 0);
      EXPECT_EQ(memory.Bars("aa", 1, 0, end, 10, now + 60, &got, &error),
                dcmem::Result::kAnswered)
          << error;
      EXPECT_EQ(got.size(), 10u);
    }
    WatcherRead(memory, before);
    EXPECT_EQ(memory.Bars("aa", 1, 0, end, 10, now + 120, &got, &error), dcmem::Result::kFailed);
    EXPECT_NE(error.find("cut short (0 bytes)"), std::string::npos) << error;
    Change(memory, [&] {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(whole.size() / 2));
    });
    error.clear();
    EXPECT_EQ(memory.Bars("aa", 1, 0, end, 10, now + 180, &got, &error), dcmem::Result::kFailed);
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
  }
  {
    SCOPED_TRACE("a store without factors keeps its prices; damaged factors fail the adjustment");
    const std::string plain = SmallStore(dir_, false);
    dcmem::StoreMemory memory;
    memory.Configure(plain);
    ASSERT_EQ(memory.Bars("aa", 1, 0, end, 1, now, &got, &error), dcmem::Result::kAnswered);
    ASSERT_EQ(memory.Adjust("aa", 2, end, now, &got, &error), dcmem::Result::kAnswered) << error;
    EXPECT_FLOAT_EQ(got[0].close, 10.5f);
    const std::string withFactors = SmallStore(dir_, true);
    memory.Configure(withFactors);
    ASSERT_EQ(memory.Adjust("aa", 2, end, now, &got, &error), dcmem::Result::kAnswered) << error;
    EXPECT_FLOAT_EQ(got[0].close, 21.0f);
    DamageLastLeaf(withFactors, "factors");
    dcmem::StoreMemory fresh;
    fresh.Configure(withFactors);
    error.clear();
    EXPECT_EQ(fresh.Adjust("aa", 2, end, now, &got, &error), dcmem::Result::kFailed);
    EXPECT_NE(error.find("malformed"), std::string::npos) << error;
  }
}

}  // namespace
