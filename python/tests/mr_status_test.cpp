// The status tests, counts and security records over a handle loaded from the sample installation
// (application type 2), and the answers the sample cannot give over small fake handles. Sample
// facts used: sh600010 listed 2001-03-09, ST from 2023-06-01 to 2024-06-11; sh600000 listed
// 1999-11-10; sh000001 an index without price limits.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "FakeMrHandle.h"
#include "CurrentData.h"
#include "MrCalendar.h"
#include "MrStatus.h"
#include "SampleRules.h"
#include "marketrule/ExRights.h"
#include "marketrule/tests/day_facts_table.h"
#include "platform/china_time.h"

namespace {

using namespace tl;

int64_t At(int ymd) { return plat::FromChina(ymd / 10000, ymd / 100 % 100, ymd % 100, 0, 0); }
uint32_t U(int ymd) { return static_cast<uint32_t>(At(ymd)); }

class MrStatus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    spdlog::default_logger()->set_level(spdlog::level::warn);
    OpenSampleRules(&handle_, &noTrading_);
  }
  static void TearDownTestSuite() {
    if (handle_) handle_->Destroy(1);
    handle_ = nullptr;
  }
  MrRef mr() const { return MrRef{handle_, noTrading_}; }

  static IMrHandle* handle_;
  static std::vector<uint64_t> noTrading_;
};
IMrHandle* MrStatus::handle_ = nullptr;
std::vector<uint64_t> MrStatus::noTrading_;

TEST(SecTypeGroup, EveryRangeOfTheTable) {
  struct Case {
    uint32_t type;
    const char* code;
    int32_t group;  // -1: no value
  } cases[] = {{0, "sh600000", 255},  {15, "sh600000", 255}, {16, "sh600000", 16},  {18, "sh688001", 18},
               {31, "sh600000", 31},  {17, "sh510300", 13},  {17, "sz159915", 14},  {17, "bj830799", -1},
               {17, "s", -1},         {17, "", -1},          {17, "SH510300", -1},  {32, "x", 32},
               {39, "x", 32},         {47, "x", 32},         {48, "x", 48},         {50, "x", 48},
               {64, "x", 64},         {65, "x", 64},         {80, "x", 80},         {95, "x", 80},
               {100, "x", 96},        {112, "x", 112},       {208, "x", 112},       {209, "x", 255},
               {223, "x", 255},       {224, "x", 224},       {230, "x", 224},       {239, "x", 224},
               {240, "x", 255},       {0xFFFFFFFFu, "x", 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.code);
    const auto g = SecTypeGroup(c.type, c.code);
    EXPECT_EQ(g.value_or(-1), c.group);
  }
}

TEST(SecInfoFor, CodesOfThirtyTwoBytesOrMoreAreRefused) {
  const std::string longest(31, 'a');
  EXPECT_EQ(std::string(SecInfoFor(longest).code), longest);
  EXPECT_THROW(SecInfoFor(std::string(32, 'a')), std::invalid_argument);
  EXPECT_THROW(SecInfoFor(std::string(200, 'a')), std::invalid_argument);
  // The refusal shows the code's head only, cut at a character boundary.
  std::string chinese;
  for (int i = 0; i < 20; ++i) chinese += "股";
  const struct {
    std::string code;
    const char* text;
  } refused[] = {{std::string(1 << 20, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx... 证券代码超过31个字符!"},
                 {chinese, "股股股股股股股股股股... 证券代码超过31个字符!"}};
  for (const auto& r : refused) {
    try {
      SecInfoFor(r.code);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

TEST(DayCounts, DateFormsAndNonTradingDays) {
  // Every form StringToTime reads counts alike.
  for (const char* d : {"2023-06-03", "20230603", "2023-06-03 00:00:00", "20230603000000"})
    EXPECT_EQ(DaysFromTimeToDate(At(20230601), d), 3) << d;
  EXPECT_EQ(DaysFromTimeToDate(At(20230603), "20230603"), 1);
  const std::vector<uint64_t> days{U(20230603), U(20230604), U(20230610)};
  struct Case {
    int a, b, n;
  } cases[] = {{20230601, 20230603, 1}, {20230601, 20230609, 2}, {20230603, 20230610, 2},
               {20230501, 20230531, 0}, {20230501, 20230701, 3}, {20230604, 20230604, 0}};
  for (const Case& c : cases) EXPECT_EQ(NoTradeDaysBetween(days, At(c.a), At(c.b)), c.n) << c.a << " " << c.b;
  EXPECT_EQ(NoTradeDaysBetween({}, At(20230101), At(20240101)), 0);
}

TEST_F(MrStatus, StatusTestsOnTheSample) {
  struct Case {
    int day;
    int32_t type;
    bool onlyNew;
    int32_t want;
  } cases[] = {
      {20230603, 1, false, 1}, {20230603, 1, true, 0}, {20230601, 1, true, 1}, {20230531, 1, false, 0},
      {20240611, 1, false, 0}, {20230603, 5, false, 0}, {20230603, 4, false, 0}, {20230603, 3, false, 0},
      {19990101, 4, false, 1},  // before the first entry the handle answers -1, which counts here
      {19990101, 1, false, 0},  // ... and not for ST
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.day) + " type " + std::to_string(c.type));
    EXPECT_EQ(IsStatusOf(mr(), {"sh600010"}, std::to_string(c.day), c.type, c.onlyNew), std::vector<int32_t>{c.want});
  }
  EXPECT_THROW(IsStatusOf(mr(), {"sh600010"}, "20230603", 0, false), std::invalid_argument);
  EXPECT_THROW(IsStatusOf(mr(), {"sh600010"}, "20230603", 6, false), std::invalid_argument);
  EXPECT_THROW(IsStatusOf(mr(), {"sh600010"}, "2023-6-03", 0, false), std::invalid_argument);
}

TEST_F(MrStatus, TimeRangeSTKeepsAllDaysWhenCountExceedsThem) {
  const auto r = TimeRangeSTOf(mr(), {"sh600010"}, 20230529, 20230602, 100);
  EXPECT_EQ(r.at("time"), (std::vector<uint32_t>{20230529, 20230530, 20230531, 20230601, 20230602}));
  EXPECT_EQ(r.at("sh600010"), (std::vector<uint32_t>{0, 0, 0, 1, 1}));
  const auto last = TimeRangeSTOf(mr(), {"sh600010"}, 20230529, 20230602, 2);
  EXPECT_EQ(last.at("time"), (std::vector<uint32_t>{20230601, 20230602}));
  const auto none = TimeRangeSTOf(mr(), {"sh600010"}, 20230603, 20230604, 0);  // a weekend
  EXPECT_TRUE(none.at("time").empty());
  EXPECT_TRUE(none.at("sh600010").empty());
}

TEST_F(MrStatus, LatestStatusDaysForEveryTypeAndMode) {
  EXPECT_EQ(CountLatestStatusDaysOf(mr(), {"sh600010"}, "2023-06-03", 2, 1), std::vector<int32_t>{3});
  EXPECT_EQ(CountLatestStatusDaysOf(mr(), {"sh600010"}, "20230603", 2, 1), std::vector<int32_t>{3});
  EXPECT_EQ(CountLatestStatusDaysOf(mr(), {"sh600010"}, "2023-06-03", 1, 1), std::vector<int32_t>{2});
  EXPECT_THROW(CountLatestStatusDaysOf(mr(), {"sh600010", "sh600000"}, "2023-06-03", 2, 0), std::invalid_argument);
  EXPECT_THROW(CountLatestStatusDaysOf(mr(), {"sh600010", "sh600000"}, "2023-06-03", 2, 9), std::invalid_argument);
  EXPECT_TRUE(CountLatestStatusDaysOf(mr(), {"sh600010"}, "2023-06-03", 3, 1).empty());
}

TEST_F(MrStatus, SecurityRecordsAndTradeRules) {
  // An unknown code keeps its text and gets its market label number.
  const SecInfo unknown = LookUpSecInfo(mr(), "sh999999", 0);
  EXPECT_STREQ(unknown.code, "sh999999");
  EXPECT_EQ(unknown.MarketId, static_cast<uint32_t>(('s' << 8) | 'h'));
  EXPECT_EQ(unknown.ListDate, 0u);
  EXPECT_EQ(LookUpSecInfo(mr(), "sh600000", 0).ListDate, 19991110u);

  struct Case {
    const char* code;
    int day;
    int64_t ref, up, down;
  } cases[] = {
      {"sh600000", 20240102, 1000000, 1100000, 900000},
      {"sh600010", 20230531, 1000000, 1100000, 900000},
      {"sh600010", 20230601, 1000000, 1050000, 950000},  // ST: 5 %
      {"sh600010", 20240611, 1000000, 1100000, 900000},
      {"sh000001", 20240102, 1000000, 0, 0},  // an index has no limits
      {"zz999999", 20240102, 1000000, 0, 0},  // no rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.day));
    MRERRINF err{};
    const TradeRule r = TradeRuleOf(mr(), c.code, U(c.day), c.ref, &err);
    EXPECT_EQ(r.upLimit, c.up);
    EXPECT_EQ(r.downLimit, c.down);
  }
}

// A handle whose status history is given by the test: per condition mask, the answer of IsStatus
// and the latest entry time, or an error.
class StatusHandle final : public FakeMrHandle {
 public:
  int32_t status[512] = {};
  uint32_t latest[512] = {};
  uint32_t errorMask = 0;
  int32_t IsStatus(MRERRINF* err, const char*, size_t, StatusCond* cond, int32_t, uint32_t) override {
    if (cond->mask == errorMask) err->code = -1;
    return status[cond->mask];
  }
  int32_t GetLatestStatusTime(MRERRINF* err, const char*, size_t, StatusCond* cond, int32_t, uint32_t) override {
    if (cond->mask == errorMask) err->code = -1;
    return static_cast<int32_t>(latest[cond->mask]);
  }
};

TEST(StatusFunctions, PartDaySuspensionErrorsAndLatestTimes) {
  StatusHandle h;
  const MrRef mr{&h, {}};
  const uint32_t t = U(20240110);
  // A part-day suspension entered at t: reported unless noPartDay.
  h.status[256] = 1;
  h.latest[256] = t;
  std::vector<int32_t> v;
  IsSuspendFunc(mr, "sh600000", t, v, false, false);
  IsSuspendFunc(mr, "sh600000", t, v, false, true);
  EXPECT_EQ(v, (std::vector<int32_t>{1, 0}));
  // Type 2's latest time is the latest of the three suspension entries.
  h.latest[64] = t - 86400;
  h.latest[128] = t + 1;
  EXPECT_EQ(LatestStatusTimeOf(mr, {"sh600000"}, "20240110", 2), std::vector<uint32_t>{t + 1});
  // A handle error counts as being in the status for the tests and throws for the times and for
  // the counts the module answers Python with.
  h.errorMask = 8;
  v.clear();
  IsSTFunc(mr, "sh600000", t, v, false, 1);
  IsSTFunc(mr, "sh600000", t, v, false, 5);
  EXPECT_EQ(v, (std::vector<int32_t>{1, 0}));
  try {
    LatestStatusTimeOf(mr, {"sh600000"}, "20240110", 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sh600000 获取ST日期失败!");
  }
  try {
    CountStatusDaysOf(mr, {"sh600000"}, "20240101", "20240107", 2, 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sh600000 获取股票信息失败!");
  }
  EXPECT_THROW(IsStatusOf(mr, {"sh600000"}, "20240110", 1, false), std::runtime_error);
  EXPECT_EQ(IsStatusOf(mr, {"sh600000"}, "20240110", 2, false), std::vector<int32_t>{1});  // the part-day one
}

// A daily request's answer from all of a code's daily bars (stamped 00:00 China time, ended at
// dayEnd seconds after it, in time order): those ended from startMs to lastMs, the newest count of
// them (0: all).
std::vector<DCBarAns> AnswerDaily(const std::vector<DCBarAns>& all, int64_t startMs, int64_t lastMs,
                                  uint32_t count, int64_t dayEnd = 15 * 3600) {
  const auto ended = [dayEnd](const DCBarAns& b) { return (static_cast<int64_t>(b.time) + dayEnd) * 1000; };
  auto lo = std::partition_point(all.begin(), all.end(), [&](const DCBarAns& b) { return ended(b) < startMs; });
  auto hi = std::partition_point(lo, all.end(), [&](const DCBarAns& b) { return ended(b) <= lastMs; });
  if (count > 0 && hi - lo > static_cast<std::ptrdiff_t>(count)) lo = hi - count;
  return std::vector<DCBarAns>(lo, hi);
}

// Price limits over a bar source holding a daily bar on every calendar day from 2019 (or from a
// code's own first day) to 2025 but the missing ones, stamped at 00:00 China time and ended at
// 15:00 (a code of dayEnds at its end there), with a previous close of 10.00 and a close of 20.00;
// it counts the requests per code. Like the data center in a backtest, it answers no bar that
// ended after now.
struct Bars {
  std::map<std::string, int> asked;
  int64_t now = INT64_MAX;              // seconds
  std::map<std::string, int> firstDay;  // a code's first bar, YYYYMMDD
  std::set<int> missing;                // days without a bar, YYYYMMDD
  std::map<std::string, int64_t> dayEnds;  // seconds after 00:00

  std::map<std::string, std::vector<DCBarAns>> made;

  const std::vector<DCBarAns>& SeriesOf(const std::string& code) {
    auto [it, fresh] = made.try_emplace(code);
    if (!fresh) return it->second;
    auto f = firstDay.find(code);
    std::vector<DCBarAns>& out = it->second;
    for (int64_t t = At(f == firstDay.end() ? 20190101 : f->second); t <= At(20251231); t += 86400) {
      if (missing.count(plat::ChinaDate(t))) continue;
      DCBarAns bar{};
      bar.time = static_cast<uint32_t>(t);
      bar.pre_close = 10.0f;
      bar.close = 20.0f;
      out.push_back(bar);
    }
    return out;
  }
  DailyBarSource Source() {
    return [this](const std::string& code, int64_t startMs, int64_t endMs, uint32_t count) {
      ++asked[code];
      const auto end = dayEnds.find(code);
      return AnswerDaily(SeriesOf(code), startMs, std::min(endMs, now == INT64_MAX ? now : now * 1000), count,
                         end == dayEnds.end() ? 15 * 3600 : end->second);
    };
  }
};

struct Row {
  int day;
  std::string code;
  float up, down;
};

// The rows of PriceLimitRows with their codes, asked at now (by default the present).
std::vector<Row> Limits(const MrRef& mr, const CodeList& codes, uint32_t start, uint32_t end, int32_t count,
                        const DailyBarSource& bars, int64_t now = std::time(nullptr)) {
  std::vector<Row> out;
  for (const PriceLimitRow& r : PriceLimitRows(mr, codes, start, end, count, bars, now))
    out.push_back({plat::ChinaDate(r.time), codes.at(r.code), r.upper, r.lower});
  return out;
}

void ExpectRows(const std::vector<Row>& rows, const std::vector<Row>& want) {
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].day, want[i].day);
    EXPECT_EQ(rows[i].code, want[i].code);
    EXPECT_EQ(rows[i].up, want[i].up);
    EXPECT_EQ(rows[i].down, want[i].down);
  }
}

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST_F(MrStatus, PriceLimitsDayByDay) {
  Bars bars;
  // sz000002 is suspended on 3 and 4 January (no row) and trades without limits on its first day
  // back; one bar request per code covers the window.
  ExpectRows(Limits(mr(), {"sz000002", "sh000001"}, U(20240102), U(20240105) + 36000, 0, bars.Source()),
             {{20240102, "sz000002", 11.0f, 9.0f},
              {20240102, "sh000001", kInf, -kInf},
              {20240103, "sh000001", kInf, -kInf},
              {20240104, "sh000001", kInf, -kInf},
              {20240105, "sz000002", kInf, -kInf},
              {20240105, "sh000001", kInf, -kInf}});
  EXPECT_EQ(bars.asked["sz000002"], 1);
  // Each row carries its own day's rule, whatever the end: ST (5 %) from 1 June 2023 to 10 June 2024.
  ExpectRows(Limits(mr(), {"sh600010"}, U(20230531), U(20230601), 0, bars.Source()),
             {{20230531, "sh600010", 11.0f, 9.0f}, {20230601, "sh600010", 10.5f, 9.5f}});
  ExpectRows(Limits(mr(), {"sh600010"}, U(20240607), U(20240611), 0, bars.Source()),
             {{20240607, "sh600010", 10.5f, 9.5f}, {20240611, "sh600010", 11.0f, 9.0f}});
  // A day without its own bar takes the close (20.00) of the latest earlier bar as its reference,
  // also on the window's first day (one more request, for that bar).
  bars.missing = {20240102, 20240104};
  bars.made.clear();
  bars.asked.clear();
  ExpectRows(Limits(mr(), {"sh600000"}, U(20240102), U(20240105), 0, bars.Source()),
             {{20240102, "sh600000", 22.0f, 18.0f},
              {20240103, "sh600000", 11.0f, 9.0f},
              {20240104, "sh600000", 22.0f, 18.0f},
              {20240105, "sh600000", 11.0f, 9.0f}});
  EXPECT_EQ(bars.asked["sh600000"], 2);
  // No bar, no row.
  const DailyBarSource none = [](const std::string&, int64_t, int64_t, uint32_t) { return std::vector<DCBarAns>(); };
  EXPECT_TRUE(PriceLimitRows(mr(), {"sh600000"}, U(20240102), U(20240105), 0, none, std::time(nullptr)).empty());
}

TEST_F(MrStatus, PriceLimitsLatestRowsWalkBackOnlyAsFarAsNeeded) {
  Bars bars;
  // sz000002's walk passes its suspension (3 and 4 January). Days ascend; within a day the codes
  // come in reverse list order.
  ExpectRows(Limits(mr(), {"sz000002", "sh600000"}, 0, U(20240105) + 36000, 3, bars.Source()),
             {{20231229, "sz000002", 11.0f, 9.0f},
              {20240102, "sz000002", 11.0f, 9.0f},
              {20240103, "sh600000", 11.0f, 9.0f},
              {20240104, "sh600000", 11.0f, 9.0f},
              {20240105, "sh600000", 11.0f, 9.0f},
              {20240105, "sz000002", kInf, -kInf}});
  // The last bars up to the end, then the bars of the days taken.
  EXPECT_EQ(bars.asked["sz000002"], 2);
  EXPECT_EQ(bars.asked["sh600000"], 2);
  // A code listed twice shares its count: both rows on the latest day.
  const auto twice = Limits(mr(), {"sh600000", "sh600000"}, 0, U(20240105), 2, bars.Source());
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].day, 20240105);
  EXPECT_EQ(twice[1].day, 20240105);
  // Days before the listing give no rows; fewer rows than the count.
  const auto young = Limits(mr(), {"sh688001"}, 0, U(20190723), 3, bars.Source());
  ASSERT_EQ(young.size(), 2u);
  EXPECT_EQ(young[0].day, 20190722);
  EXPECT_EQ(young[1].day, 20190723);
}

// A day's limits follow from its previous close: asked at now, no day whose previous close (15:00
// of the trading day before) is after now has a row. Bars end at 15:00 and none after now is
// answered, as in a backtest; the day after a close takes that close (20.00) as its reference.
TEST_F(MrStatus, PriceLimitsAnswerNoDayWhosePreviousCloseIsAfterNow) {
  const int64_t h = 3600;
  struct Case {
    const char* what;
    const char* code;
    int64_t now;
    int start, count;
    std::vector<std::pair<int, int>> rows;  // day, reference price (10 or 20)
  } cases[] = {
      {"the morning of the 3rd: the 3rd from the close of the 2nd, not the 4th", "sh600000", At(20240103) + 9 * h + 1800,
       20240102, 0, {{20240102, 10}, {20240103, 20}}},
      {"a second before the close of the 3rd", "sh600000", At(20240103) + 15 * h - 1, 20240102, 0,
       {{20240102, 10}, {20240103, 20}}},
      {"at the close of the 3rd: the 4th from that close", "sh600000", At(20240103) + 15 * h, 20240102, 0,
       {{20240102, 10}, {20240103, 10}, {20240104, 20}}},
      {"Friday evening: Monday after the weekend", "sh600000", At(20240105) + 20 * h, 20240104, 0,
       {{20240104, 10}, {20240105, 10}, {20240108, 20}}},
      {"Saturday, a window from Monday: Monday", "sh600000", At(20240106) + 12 * h, 20240108, 0, {{20240108, 20}}},
      {"Friday morning, a window from Monday: nothing", "sh600000", At(20240105) + 10 * h, 20240108, 0, {}},
      {"the latest rows are the latest known", "sh600000", At(20240103) + 9 * h + 1800, 0, 2,
       {{20240102, 10}, {20240103, 20}}},
      // sz000002's suspension from the 3rd is entered at the 3rd's start: not known at the 2nd's
      // close, known on the 3rd.
      {"the next day's suspension as known at the close", "sz000002", At(20240102) + 16 * h, 20240102, 0,
       {{20240102, 10}, {20240103, 20}}},
      {"the suspension known on its day", "sz000002", At(20240103) + 9 * h + 1800, 20240102, 0, {{20240102, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bars bars;
    bars.now = c.now;
    const uint32_t start = c.start ? U(c.start) : 0;
    std::vector<Row> want;
    for (const auto& [day, ref] : c.rows) want.push_back({day, c.code, ref == 10 ? 11.0f : 22.0f, ref == 10 ? 9.0f : 18.0f});
    ExpectRows(Limits(mr(), {c.code}, start, U(20240131), c.count, bars.Source(), c.now), want);
  }
}

// The next day's row follows from the close of the code's own day: a bond future's at 15:15, an
// index future's at 15:15 before its rule of 2016 and at 15:00 after it, a stock's and a day-only
// commodity's at 15:00. Until then the day's bar has not ended and the next day has no row.
TEST_F(MrStatus, PriceLimitsOfTheNextDayFromTheCodesOwnClose) {
  const int64_t h = 3600, m = 60, late = 15 * h + 15 * m;
  const struct {
    const char* code;
    int day, next;
    int64_t dayEnd;
  } codes[] = {
      {"zjTF2403", 20240103, 20240104, late}, {"zjT2403", 20240103, 20240104, late},
      {"zjIF1512", 20151103, 20151104, late}, {"zjIF2403", 20240103, 20240104, 15 * h},
      {"sh600000", 20240103, 20240104, 15 * h}, {"sqwr2405", 20240103, 20240104, 15 * h},
  };
  for (const auto& c : codes) {
    for (const int64_t after : {15 * h, 15 * h + 14 * m, late}) {
      SCOPED_TRACE(std::string(c.code) + " at " + std::to_string(after / h) + ":" + std::to_string(after % h / m));
      Bars bars;
      bars.dayEnds[c.code] = c.dayEnd;
      bars.firstDay[c.code] = c.day / 10000 * 10000 + 101;
      bars.now = At(c.day) + after;
      std::vector<int> days;
      for (const Row& r : Limits(mr(), {c.code}, U(c.day), U(c.next), 0, bars.Source(), bars.now))
        days.push_back(r.day);
      const std::vector<int> want =
          after >= c.dayEnd ? std::vector<int>{c.day, c.next} : std::vector<int>{c.day};
      EXPECT_EQ(days, want);
    }
  }
}

// A futures contract has no status history: its rows run from its listing day to its last trading
// day by the contract rules (sqau2406: 2023-06-16 to 2024-06-17), a continuous code's from its
// listing on (sqaul8: 2008-01-09), a Zhengzhou code's those of the contract it names by the end of
// the window (zsSR505: 2015's to 2015-05-14, 2025's to 2025-05-19). Gold's limits (6 %) of a
// previous close of 10.00 lie on its 0.02 unit.
TEST_F(MrStatus, PriceLimitsOfAFuturesContractRunFromItsListingToItsLastTradingDay) {
  Bars bars;
  bars.firstDay = {{"sqaul8", 20080101}, {"zsSR505", 20150101}};
  const int64_t now = At(20251231);
  const auto days = [&](const std::string& code, int start, int end, int count) {
    std::vector<int> out;
    for (const Row& r :
         Limits(mr(), {code}, start ? U(start) : 0, U(end), count, bars.Source(), now))
      out.push_back(r.day);
    return out;
  };
  EXPECT_EQ(days("sqau2406", 20230612, 20230620, 0),
            (std::vector<int>{20230616, 20230619, 20230620}));
  EXPECT_EQ(days("sqau2406", 20240612, 20240621, 0),
            (std::vector<int>{20240612, 20240613, 20240614, 20240617}));
  EXPECT_EQ(days("sqau2406", 0, 20240630, 2), (std::vector<int>{20240614, 20240617}));
  EXPECT_EQ(days("sqaul8", 20080107, 20080110, 0), (std::vector<int>{20080109, 20080110}));
  EXPECT_EQ(days("sqaul8", 20240612, 20240614, 0),
            (std::vector<int>{20240612, 20240613, 20240614}));
  EXPECT_EQ(days("zsSR505", 20150512, 20150520, 0),
            (std::vector<int>{20150512, 20150513, 20150514}));
  EXPECT_EQ(days("zsSR505", 20250515, 20250522, 0),
            (std::vector<int>{20250515, 20250516, 20250519}));
  ExpectRows(Limits(mr(), {"sqau2406"}, U(20240617), U(20240617), 0, bars.Source(), now),
             {{20240617, "sqau2406", 10.6f, 9.4f}});
}

// The rows as a walk of every calendar day asks them: per code and day the listing, the
// suspension, the latest bar ended by 16:00 of the day and the rule at the day.
std::vector<Row> PerDayRows(const MrRef& mr, const CodeList& codes, uint32_t startTime, uint32_t endTime,
                            int32_t count, const DailyBarSource& bars) {
  const std::vector<int32_t> days =
      QueryTradeDays(mr, "", count == 0 ? plat::ChinaDate(startTime) : 0, plat::ChinaDate(endTime));
  auto rowOf = [&](const std::string& code, int32_t day) -> std::optional<Row> {
    const auto ts = static_cast<uint32_t>(plat::ChinaMidnight(day));
    std::vector<int32_t> v;
    if (!IsListedAt(mr, code, ts)) return std::nullopt;
    IsSuspendFunc(mr, code.c_str(), ts, v, false, true);
    if (v.back() == 1) return std::nullopt;
    const std::vector<DCBarAns> bar = bars(code, 0, int64_t{ts} * 1000 + 57600000, 1);
    if (bar.empty()) return std::nullopt;
    const float price = bar[0].time < ts ? bar[0].close : bar[0].pre_close;
    MRERRINF err = ZeroErr();
    const TradeRule r = TradeRuleOf(mr, code.c_str(), ts, static_cast<int64_t>((price + 0.00001) * 100000), &err);
    if (err.code != 0) return Row{day, code, kInf, -kInf};
    return Row{day, code, r.upLimit ? static_cast<float>((r.upLimit + 0.00001) / 100000) : kInf,
                         r.downLimit ? static_cast<float>((r.downLimit + 0.00001) / 100000) : -kInf};
  };
  std::vector<Row> rows;
  if (count <= 0) {
    for (int32_t day : days)
      for (const std::string& code : codes)
        if (auto row = rowOf(code, day)) rows.push_back(*row);
    return rows;
  }
  std::map<std::string, int32_t> made;
  for (auto it = days.rbegin(); it != days.rend(); ++it)
    for (const std::string& code : codes)
      if (made[code] < count)
        if (auto row = rowOf(code, *it)) rows.push_back(*row), ++made[code];
  std::reverse(rows.begin(), rows.end());
  return rows;
}

TEST_F(MrStatus, PriceLimitsAnswerAsTheWalkOfEveryDayWithAFewRequestsPerCode) {
  Bars bars;
  bars.missing = {20240105, 20140522};
  bars.firstDay = {{"sh600519", 20240104}, {"sh600010", 20240108}};
  // Suspended, delisted on 2014-06-05, young, unknown, bars starting late or inside the window,
  // listed twice.
  const CodeList codes{"sz000002", "sh000001", "sh600087", "sh688001", "xx999999",
                       "sh600519", "sh600010", "sh600000", "sh600000"};
  struct Case {
    int start, end, count;
  } cases[] = {{20240102, 20240110, 0}, {20140515, 20140612, 0}, {0, 20190726, 0},
               {0, 20240110, 3},        {0, 20240110, 7},        {0, 20140610, 2},
               {0, 20240103, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end) + " " + std::to_string(c.count));
    const uint32_t start = c.start ? U(c.start) : 0;
    const std::vector<Row> want = PerDayRows(mr(), codes, start, U(c.end) + 36000, c.count, bars.Source());
    bars.asked.clear();
    const std::vector<Row> got = Limits(mr(), codes, start, U(c.end) + 36000, c.count, bars.Source());
    ExpectRows(got, want);
    // An unknown code asks nothing; the others a few requests each, whatever the window.
    EXPECT_EQ(bars.asked.count("xx999999"), 0u);
    for (const auto& [code, n] : bars.asked) EXPECT_LE(n, 3) << code;
  }
}

// A calendar of one day whose rule query fails.
class RuleFailsHandle final : public FakeMrHandle {
 public:
  int32_t GetTradeDays(MRERRINF*, const char*, size_t, int32_t, int32_t, int32_t* out, int32_t) override {
    out[0] = 20240110;
    return 1;
  }
  void GetTradeRule(MRERRINF* err, const char*, size_t, uint32_t, int64_t, TradeRule*, size_t) override {
    err->code = -1;
  }
};

// The store's daily bars of one code (stamped 00:00 China time, ended at 15:00), answered as the
// data center answers a daily request in a backtest: none that ended after now (seconds). At 09:30
// of a day its own bar has not ended: the latest is the day before's.
class StoreDailyBars {
 public:
  explicit StoreDailyBars(const std::string& code) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QMX_SAMPLE_BARS, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT time, close, pre_close FROM bars WHERE code = ?1 AND unit = 2 ORDER BY time",
                         -1, &st, nullptr);
      sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
      while (st && sqlite3_step(st) == SQLITE_ROW) {
        DCBarAns b{};
        b.time = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
        b.close = static_cast<float>(sqlite3_column_double(st, 1));
        b.pre_close = static_cast<float>(sqlite3_column_double(st, 2));
        bars_.push_back(b);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  const std::vector<DCBarAns>& All() const { return bars_; }
  DailyBarSource Source(int64_t now) const {
    return [this, now](const std::string&, int64_t startMs, int64_t endMs, uint32_t count) {
      return AnswerDaily(bars_, startMs, std::min(endMs, now * 1000), count);
    };
  }

 private:
  std::vector<DCBarAns> bars_;
};

// On every ex-date of the sample's ex-rights records that the store covers, the day's row asked at
// 09:30 (from the day before's close, taken through the record) is the row asked at 15:00 (from
// the day's own pre_close), and the limits of the reference price the trade module holds orders
// to (the day's pre_close the store holds: standins/fillworks/tests/exchange_rules_test.cpp).
TEST_F(MrStatus, PriceLimitsOfAnExDateAreTheDaysFromItsStart) {
  int exDates = 0;
  for (const std::string code : {"sh600000", "sh600010", "sh600519", "sh601318", "sz000001", "sz000002", "sz000858",
                                 "sz300750"}) {
    const StoreDailyBars store(code);
    MRERRINF err{};
    int32_t n = 0;
    size_t itemSize = 0;
    const XrxdRecord* rec = handle_->GetXrxdBySec(&err, code.c_str(), code.size(), &n, sizeof(XrxdRecord), &itemSize);
    for (int32_t i = 0; rec && i < n; ++i) {
      const int ymd = static_cast<int>(rec[i].exec_date);
      const auto day = std::find_if(store.All().begin(), store.All().end(),
                                    [&](const DCBarAns& b) { return b.time == static_cast<uint32_t>(At(ymd)); });
      if (day == store.All().end() || day == store.All().begin()) continue;
      SCOPED_TRACE(code + " " + std::to_string(ymd));
      ++exDates;
      const int64_t open = At(ymd) + 9 * 3600 + 30 * 60, close = At(ymd) + 15 * 3600;
      const auto early = Limits(mr(), {code}, U(ymd), U(ymd), 0, store.Source(open), open);
      const auto late = Limits(mr(), {code}, U(ymd), U(ymd), 0, store.Source(close), close);
      ASSERT_EQ(early.size(), 1u);
      ExpectRows(early, late);
      TradeRule rule{};
      handle_->GetTradeRule(&err, code.c_str(), code.size(), U(ymd), 0, &rule, sizeof rule);
      const auto ref = exrights::DayReferencePrice(nullptr, code, rule.decimals, day->pre_close,
                                                   static_cast<uint32_t>(ymd), static_cast<uint32_t>(ymd));
      ASSERT_TRUE(ref.has_value());
      handle_->GetTradeRule(&err, code.c_str(), code.size(), U(ymd), *ref, &rule, sizeof rule);
      EXPECT_EQ(early[0].up, static_cast<float>((rule.upLimit + 0.00001) / 100000));
      EXPECT_EQ(early[0].down, static_cast<float>((rule.downLimit + 0.00001) / 100000));
      if (code == "sz300750" && ymd == 20240430) {
        EXPECT_EQ(early[0].up, 79.00f);  // from the reference price 65.83, not the close 70.86
        EXPECT_EQ(early[0].down, 52.66f);
      }
    }
  }
  EXPECT_EQ(exDates, 13) << "the sample's ex-dates inside the store";
}

// A code without a rule (the rule query fails) has no limit: +inf and -inf, as a rule without
// limits.
TEST(PriceLimits, ACodeWithoutARuleHasNoLimit) {
  RuleFailsHandle h;
  Bars bars;
  ExpectRows(Limits(MrRef{&h, {}}, {"sh600000"}, U(20240110), U(20240110), 0, bars.Source()),
             {{20240110, "sh600000", kInf, -kInf}});
}

// The table of days the trade module's refusals walk too (marketrule/tests/day_facts_table.h): a
// row on each day the security is listed and not suspended for the whole day, none on the others;
// the table's security without a price rule has rows without limits.
TEST(PriceLimits, RowsOnTheDaysTheTradeModuleTrades) {
  const dayfactstest::TableRules rules;
  ASSERT_NE(rules.handle(), nullptr);
  Bars bars;
  bars.firstDay = {{"sh600087", 20140102}};
  for (const dayfactstest::Day& d : dayfactstest::kDays) {
    SCOPED_TRACE(std::string(d.code) + " " + std::to_string(d.ymd));
    const auto rows = Limits(MrRef{rules.handle(), {}}, {d.code}, U(d.ymd), U(d.ymd) + 36000, 0, bars.Source());
    EXPECT_EQ(rows.size(), d.listed && !d.suspended ? 1u : 0u);
  }
  // A security the rules list under no price rule has no limit.
  ExpectRows(Limits(MrRef{rules.handle(), {}}, {dayfactstest::kWithoutRule}, U(20240103), U(20240103) + 36000, 0,
                    bars.Source()),
             {{20240103, dayfactstest::kWithoutRule, kInf, -kInf}});
}

}  // namespace

// A security whose record and status history answer its listing differently
// (marketrule/tests/day_facts_table.h): IsListing and get_security_info answer from the record
// (listed from 2024-01-02 on), the listed test of CountListingDays from the history's span (the
// days counted from the record's list date), as the trade module's refusals and GetPriceLimit's
// rows do (the table's days, above and in standins/fillworks/tests/exchange_rules_test.cpp).
TEST(Listing, EachFunctionAnswersFromItsSource) {
  const dayfactstest::TableRules rules;
  ASSERT_NE(rules.handle(), nullptr);
  const MrRef mr{rules.handle(), {}};
  const std::string code = dayfactstest::kRecordDiffers;
  const SecurityDescription d = SecurityInfoOf(mr, code, 0);
  EXPECT_EQ(d.start_date, 20240102);
  EXPECT_EQ(d.end_date, 0);
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  int differ = 0;
  for (const dayfactstest::Day& day : dayfactstest::kDays) {
    if (code != day.code) continue;
    SCOPED_TRACE(day.ymd);
    const std::string date = std::to_string(day.ymd);
    const bool byRecord = day.ymd >= 20240102;
    differ += byRecord != day.listed;
    EXPECT_EQ(IsListingOf(mr, {code}, date, false), std::vector<int32_t>{byRecord ? 1 : 0});
    // Calendar days from 2024-01-02, both included, on the days the history lists it.
    const int64_t since = plat::DaysFromCivil(day.ymd / 10000, day.ymd / 100 % 100, day.ymd % 100) -
                          plat::DaysFromCivil(2024, 1, 2) + 1;
    EXPECT_EQ(CountListingDaysOf(mr, {code}, date, 2, now),
              std::vector<int32_t>{day.listed ? static_cast<int32_t>(since) : 0});
  }
  EXPECT_EQ(differ, 3) << "the days on which the two sources differ";
}
