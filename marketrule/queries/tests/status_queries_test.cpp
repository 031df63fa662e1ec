// Status history queries over the sample history and over a small history of known shape, and the
// suspension probe that the per-security trading-day lists use.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "marketrule/loaders/tests/sample_support.h"
#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/status_history.h"

namespace {

using mrsample::Midnight;
using mrsample::SampleInstance;
using mrtest::Clear;

// Flag value of a condition that asks for the status in force, which lasts from its entry to the
// next one. With 0 in its place a condition matches only on the day of an entry.
constexpr uint8_t kFlag = 1;

// A copy of the sample databases with status_hist.db replaced by rows.
class EdgeHistory {
 public:
  // Copies the sample databases to a temporary directory, puts a new status_hist.db in place of
  // the copied one and then loads application type 2 from there. The rows are SQL text that runs
  // right after the schema, so each statement must end with a semicolon. The load comes last
  // because it needs the finished directory.
  explicit EdgeHistory(const std::string& rows) {
    std::string db = dir_.sub("db");
    std::filesystem::create_directories(db);
    for (const auto& e : std::filesystem::directory_iterator(mrsample::DbDir()))
      std::filesystem::copy_file(e.path(), db + "/" + e.path().filename().string());
    // The copied database has to go first; otherwise the schema would run against a file that
    // already has the sample's tables and rows.
    std::filesystem::remove(db + "/status_hist.db");
    mrsample::MakeDb(db + "/status_hist.db", std::string(mrsample::kStatusSchema) + rows);
    inst_ = std::make_unique<SampleInstance>(2, db);
  }
  CMRInstance& inst() { return inst_->inst(); }
  const MRERRINF& loadErr() const { return inst_->loadErr(); }

 private:
  // Declared before the instance and so destroyed after it: the directory is still there while the
  // instance is being released.
  mrtest::TempDir dir_;
  std::unique_ptr<SampleInstance> inst_;
};

// Builds one history row. The date becomes the China midnight in seconds, the first mask is
// written in decimal and the second mask is 0. For example, 0x9 is stored as 9, which is 0x1
// together with 0x8.
std::string Row(const char* code, int date, uint32_t map1) {
  return "INSERT INTO status_hist VALUES ('" + std::string(code) + "', " + std::to_string(Midnight(date)) + ", " +
         std::to_string(map1) + ", 0);";
}

class StatusQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleInstance(2);
    // Two histories of known shape. The mask of sh600999 goes 0x1, 0x9, 0x1, so 0x1 holds
    // throughout while 0x8 comes and goes once. The first entry of sh600998 falls on 19891229, a
    // day the calendar does not cover, and its second entry is an ordinary one.
    edge_ = new EdgeHistory(Row("sh600999", 20200102, 0x1) + Row("sh600999", 20200302, 0x9) +
                            Row("sh600999", 20200506, 0x1) + Row("sh600998", 19891229, 0x1) +
                            Row("sh600998", 20200102, 0x1));
  }
  static void TearDownTestSuite() {
    delete sample_;
    delete edge_;
  }
  static SampleInstance* sample_;
  static EdgeHistory* edge_;
  MRERRINF err;
};
SampleInstance* StatusQueries::sample_ = nullptr;
EdgeHistory* StatusQueries::edge_ = nullptr;

TEST_F(StatusQueries, InstancesLoad) {
  ASSERT_EQ(sample_->loadErr().code, 0) << sample_->loadErr().msg;
  // The edge history holds two securities: the room it sizes is taken by the sample's other
  // securities and reference data, so some codes are left out with a warning.
  ASSERT_GE(edge_->loadErr().code, 0) << edge_->loadErr().msg;
}

TEST_F(StatusQueries, IsStatusOnTheSampleHistory) {
  struct Case {
    const char* code;
    uint32_t mask;
    uint8_t flag;
    int32_t selector;
    int date;
    int32_t expected;
  };
  // The selector picks the mask that is tested: 1 for the first, 2 for the second. The pairs that
  // differ in the flag alone show the two readings: sh600010 on 20231010 has the status in force,
  // giving 1, but no entry on that day, giving 0.
  const Case cases[] = {
      {"sh600519", 0x80, 0, 1, 20230315, 1},  // suspended for the day
      {"sh600519", 0x80, 0, 1, 20230316, 0},
      {"sh600519", 0x80, 0, 1, 20230314, 0},
      {"sh600519", 0x80, kFlag, 1, 20230314, 0},
      {"sh600010", 0x8, kFlag, 1, 20231010, 1},  // ST lasts until the next entry
      {"sh600010", 0x8, 0, 1, 20231010, 0},      // without the flag only the entry's day
      {"sh600010", 0x8, 0, 1, 20230601, 1},
      {"sh600010", 0x8, kFlag, 1, 20240611, 0},
      {"sh600010", 0x8, kFlag, 1, 20250102, 0},
      {"sh600010", 0x8, kFlag, 2, 20231010, 0},   // the second mask holds no ST
      {"sh600087", 0x4, kFlag, 1, 20200102, 1},   // delisted
      {"sh600087", 0x20, kFlag, 1, 20140401, 1},  // delisting period
      {"sh600087", 0x20, kFlag, 1, 20130502, 0},
      {"sz000002", 0x40, kFlag, 1, 20240104, 1},
      {"sz000001", 0x8, kFlag, 1, 20240102, 0},
      {"sh688001", 0x1, kFlag, 1, 20190102, -1},  // before the first entry
      {"sh688001", 0x1, 0, 1, 20190102, 0},
  };
  for (const Case& c : cases) {
    int32_t r =
        sample_->inst().IsStatus(Clear(&err), c.code, 8, StatusCond{c.mask, c.flag}, c.selector, Midnight(c.date));
    EXPECT_EQ(r, c.expected) << c.code << " mask " << c.mask << " flag " << int(c.flag) << " at " << c.date;
    // Even the answer -1 for a day before the first entry leaves err.code at 0. It means that the
    // history does not reach back that far, so a caller must tell it apart from 0 by the result
    // and not by the error.
    EXPECT_EQ(err.code, 0) << err.msg;
  }
}

TEST_F(StatusQueries, ErrorsOfEveryStatusQuery) {
  CMRInstance& inst = sample_->inst();
  StatusCond st{0x8, kFlag};
  uint32_t tomorrow = static_cast<uint32_t>(std::time(nullptr)) + 86400;
  // One status query behind a common signature, so that the same failures can be put to each of
  // them. The checksTime field is false for a query that takes no time and so cannot refuse a
  // future one.
  struct Call {
    const char* name;
    std::function<int32_t(const char*, uint32_t)> run;
    bool checksTime;
  };
  // The queries over a range get the same time as start and end. Each call clears err itself, so
  // the checks after it see that call's error alone.
  const Call calls[] = {
      {"IsStatus", [&](const char* c, uint32_t t) { return inst.IsStatus(Clear(&err), c, 8, st, 1, t); }, true},
      {"GetLatestStatusTime",
       [&](const char* c, uint32_t t) { return inst.GetLatestStatusTime(Clear(&err), c, 8, st, 1, t); }, true},
      {"CountStatusChanges",
       [&](const char* c, uint32_t t) { return inst.CountStatusChanges(Clear(&err), c, 8, st, 1, t, t); }, true},
      {"CountStatusDays",
       [&](const char* c, uint32_t t) { return inst.CountStatusDays(Clear(&err), c, 8, st, 1, t, t); }, true},
      {"CountLatestStatusDays",
       [&](const char* c, uint32_t t) { return inst.CountLatestStatusDays(Clear(&err), c, 8, st, 1, t); }, true},
      {"CountStatusTypeDays",
       [&](const char* c, uint32_t t) { return inst.CountStatusTypeDays(Clear(&err), c, 8, 8, t); }, true},
      {"GetFirstStatusTime", [&](const char* c, uint32_t) { return inst.GetFirstStatusTime(Clear(&err), c, 8, st, 1); },
       false},
  };
  for (const Call& c : calls) {
    EXPECT_EQ(c.run("sh600001", Midnight(20200102)), 0) << c.name;
    EXPECT_EQ(err.code, -1) << c.name;
    EXPECT_STREQ(err.msg, "not find: sh600001") << c.name;
    // A refused time gives 0. GetFirstStatusTime ignores the time and answers with the first entry
    // that has 0x8, on 20230601.
    EXPECT_EQ(c.run("sh600010", tomorrow), c.checksTime ? 0 : static_cast<int32_t>(Midnight(20230601))) << c.name;
    if (c.checksTime) {
      EXPECT_EQ(err.code, -1) << c.name;
      EXPECT_STREQ(err.msg, "cannot get future data") << c.name;
    }
  }
  // A security without a history (application type 0 loads none).
  MRERRINF e0;
  // The code is known here but has no history, which is reported with a text of its own, apart
  // from the one for an unknown code.
  SampleInstance type0(0);
  EXPECT_EQ(type0.inst().IsStatus(Clear(&e0), "sh600000", 8, st, 1, Midnight(20200102)), 0);
  EXPECT_EQ(e0.code, -1);
  EXPECT_STREQ(e0.msg, "not find his data");
  EXPECT_EQ(inst.IsStatus(Clear(&err), nullptr, 8, st, 1, Midnight(20200102)), 0);
  EXPECT_EQ(err.code, -1);
}

TEST_F(StatusQueries, HistoryOfKnownShape) {
  // sh600999: listed 20200102, ST from 20200302, back to normal on 20200506.
  CMRInstance& inst = edge_->inst();
  const char* code = "sh600999";
  // The same mask with and without the flag, to compare the lasting status with the day of its
  // entry, and a status that holds from the first entry on.
  StatusCond st{0x8, kFlag}, stDay{0x8, 0}, listed{0x1, kFlag};
  auto is = [&](StatusCond c, int date) { return inst.IsStatus(Clear(&err), code, 8, c, 1, Midnight(date)); };
  EXPECT_EQ(is(st, 20200401), 1);
  EXPECT_EQ(is(stDay, 20200401), 0);
  EXPECT_EQ(is(st, 20200302), 1);
  EXPECT_EQ(is(stDay, 20200302), 1);
  EXPECT_EQ(is(st, 20200601), 0);
  EXPECT_EQ(is(stDay, 20200601), 0);

  uint32_t start = Midnight(20200101), end = Midnight(20201231);
  // With the flag, a change is a step from not having the status to having it, and the step on
  // 20200302 is the only one for 0x8.
  EXPECT_EQ(inst.CountStatusChanges(Clear(&err), code, 8, st, 1, start, end), 1);
  EXPECT_EQ(inst.CountStatusChanges(Clear(&err), code, 8, stDay, 1, start, end), 1);
  EXPECT_EQ(inst.CountStatusChanges(Clear(&err), code, 8, listed, 1, start, end), 0);  // no entry into it
  // Without the flag, each entry that carries the bit counts, whether or not the one before had
  // it: 0x1, 0x9 and 0x1 make 3.
  EXPECT_EQ(inst.CountStatusChanges(Clear(&err), code, 8, StatusCond{0x1, 0}, 1, start, end), 3);

  EXPECT_EQ(inst.GetLatestStatusTime(Clear(&err), code, 8, st, 1, Midnight(20200401)),
            static_cast<int32_t>(Midnight(20200302)));
  EXPECT_EQ(inst.GetLatestStatusTime(Clear(&err), code, 8, stDay, 1, Midnight(20200302)),
            static_cast<int32_t>(Midnight(20200302)));
  // On 20200601 the status is over, so the answer is 0 and not the start of the earlier spell.
  // GetFirstStatusTime below does look at the whole history and still finds it.
  EXPECT_EQ(inst.GetLatestStatusTime(Clear(&err), code, 8, st, 1, Midnight(20200601)), 0);
  EXPECT_EQ(inst.GetFirstStatusTime(Clear(&err), code, 8, st, 1), static_cast<int32_t>(Midnight(20200302)));
  EXPECT_EQ(inst.GetFirstStatusTime(Clear(&err), code, 8, StatusCond{0x4, 0}, 1), 0);

  // Trading days 20200302-20200430: 22 in March, 21 in April (20200406 is a holiday).
  EXPECT_EQ(CountTradeDays(inst, Midnight(20200302), Midnight(20200430)), 43);
  EXPECT_EQ(inst.CountStatusTypeDays(Clear(&err), code, 8, 8, Midnight(20200430)), 43);
  EXPECT_EQ(inst.CountStatusTypeDays(Clear(&err), code, 8, 5, Midnight(20200430)), 0);
  EXPECT_EQ(inst.CountStatusTypeDays(Clear(&err), code, 8, 16, Midnight(20200430)), 0);
  EXPECT_EQ(inst.CountLatestStatusDays(Clear(&err), code, 8, st, 1, Midnight(20200430)), 43);
  // The range begins before the status and even before the first entry, yet just the trading days
  // from 20200302 on are counted.
  EXPECT_EQ(inst.CountStatusDays(Clear(&err), code, 8, st, 1, start, Midnight(20200430)), 43);
  EXPECT_EQ(inst.CountStatusDays(Clear(&err), code, 8, stDay, 1, start, Midnight(20200430)), 1);
  // This sees the latest query alone, as each one clears err first.
  EXPECT_EQ(err.code, 0) << err.msg;

  // An entry on a day outside the calendar: the history cannot answer.
  EXPECT_EQ(inst.IsStatus(Clear(&err), "sh600998", 8, listed, 1, Midnight(20200601)), -1);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(inst.CountStatusChanges(Clear(&err), "sh600998", 8, listed, 1, Midnight(19891201), end), -1);
}

TEST_F(StatusQueries, SuspendedDaysLeaveThePerSecurityTradingDays) {
  CMRInstance& inst = sample_->inst();
  // The per-security trading days of a range: the calendar's trading days the security was not
  // suspended on.
  auto tradingDays = [&](const char* code, int from, int to) {
    // One probe serves a single security and is asked for each day of the range in turn.
    MrSuspensionProbe probe(inst, code, std::strlen(code));
    std::vector<int> days;
    for (uint32_t t = Midnight(from); t <= Midnight(to); t += 86400) {
      // Skips days off, which give 0, and also days outside the calendar, which give -1.
      if (IsTradeDayAt(inst, t) != 1) continue;
      MRERRINF e{};
      // The probe takes a date such as 20230315, not seconds. It also returns 0 when it fails, as
      // the checks at the end of this test show, so this count holds for known codes and past
      // days.
      if (probe.SuspendedOn(&e, static_cast<uint32_t>(plat::ChinaDate(t))) == 0) days.push_back(plat::ChinaDate(t));
    }
    return days;
  };
  auto march = tradingDays("sh600519", 20230301, 20230331);
  EXPECT_EQ(march.size(), 22u);  // 23 trading days, 20230315 suspended
  EXPECT_EQ(std::count(march.begin(), march.end(), 20230315), 0);
  EXPECT_EQ(std::count(march.begin(), march.end(), 20230316), 1);
  EXPECT_EQ(tradingDays("sz000001", 20230301, 20230331).size(), 23u);

  // The calendar query's per-security form leaves the same day out.
  int32_t days[100];
  EXPECT_EQ(inst.GetTradeDays(Clear(&err), "sh600519", 8, 20230301, 20230331, days, 100), 22);
  EXPECT_EQ(std::vector<int32_t>(days, days + 22), std::vector<int32_t>(march.begin(), march.end()));
  // Fills the same array again, so the trading days have to be compared before this call. The
  // suspended day moves from one list to the other and does not vanish from both.
  int32_t off = inst.GetNoTradeDays(Clear(&err), "sh600519", 8, 20230301, 20230331, days, 100);
  ASSERT_GT(off, 0);
  EXPECT_EQ(std::count(days, days + off, 20230315), 1);
  // Ten days less the holiday on the 1st and the weekend of the 6th and 7th leave 7. Had the 0x40
  // status of 20240104 counted as a stop, there would be 6.
  EXPECT_EQ(inst.GetTradeDays(Clear(&err), "sz000002", 8, 20240101, 20240110, days, 100), 7);  // 0x40 is no day stop

  MrSuspensionProbe probe(inst, "sh600519", 8);
  EXPECT_EQ(probe.SuspendedOn(Clear(&err), 20230315), 1);
  EXPECT_EQ(err.code, 0);
  // A day in the future gives 0, the same result as a day without a suspension. The text in err is
  // what tells the two apart.
  EXPECT_EQ(probe.SuspendedOn(Clear(&err), 20991231), 0);
  EXPECT_STREQ(err.msg, "cannot get future data");
  // An unknown code is not reported when the probe is made; the error comes with each question put
  // to it.
  MrSuspensionProbe unknown(inst, "sh600001", 8);
  EXPECT_EQ(unknown.SuspendedOn(Clear(&err), 20230315), 0);
  EXPECT_STREQ(err.msg, "not find: sh600001");
}

TEST_F(StatusQueries, CalendarHelpers) {
  CMRInstance& inst = sample_->inst();
  EXPECT_EQ(IsTradeDayAt(inst, Midnight(20230315)), 1);
  EXPECT_EQ(IsTradeDayAt(inst, Midnight(20230318)), 0);  // Saturday
  // Outside the calendar's years the answer is -1, so the result must be compared with 1 and not
  // used as a truth value.
  EXPECT_EQ(IsTradeDayAt(inst, Midnight(19891231)), -1);
  EXPECT_EQ(IsTradeDayAt(inst, Midnight(20280102)), -1);
  // Any time of the China day maps to that day, whatever the machine's zone.
  EXPECT_EQ(IsTradeDayAt(inst, Midnight(20230318) - 1), 1);
  EXPECT_EQ(CountTradeDays(inst, Midnight(20230601), Midnight(20230630)), 20);
  // A range whose end lies before its start is empty and gives 0, while a start outside the
  // calendar gives -1 even if the end lies within it.
  EXPECT_EQ(CountTradeDays(inst, Midnight(20230630), Midnight(20230601)), 0);
  EXPECT_EQ(CountTradeDays(inst, Midnight(19891231), Midnight(20230601)), -1);
}

}  // namespace
