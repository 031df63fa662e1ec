// The status tests, counts and security records over a handle loaded from the sample installation
// (application type 2), and the answers the sample cannot give over small fake handles. Sample
// facts used: sh600010 listed 2001-03-09, ST from 2023-06-01 to 2024-06-11; sh600000 listed
// 1999-11-10; sh000001 an index without price limits.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "FakeMrHandle.h"
#include "MrStatus.h"
#include "SampleRules.h"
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
  EXPECT_TRUE(IsStatusOf(mr(), {"sh600010"}, "20230603", 0, false).empty());
  EXPECT_TRUE(IsStatusOf(mr(), {"sh600010"}, "20230603", 6, false).empty());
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
  EXPECT_EQ(CountLatestStatusDaysOf(mr(), {"sh600010", "sh600000"}, "2023-06-03", 2, 0),
            (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(CountLatestStatusDaysOf(mr(), {"sh600010", "sh600000"}, "2023-06-03", 2, 9),
            (std::vector<int32_t>{0, 0}));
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
  // A handle error counts as being in the status for the tests and throws for the times.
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
  EXPECT_EQ(CountStatusDaysOf(mr, {"sh600000"}, "20240101", "20240107", 2, 1), std::vector<int32_t>{7});
}

// Price limits over a bar source that answers, for every request, a bar of the day the request
// ends in (or of the day before when asked to), with a previous close of 10.00 and a close of
// 20.00, and counts the requests per code.
struct Bars {
  std::map<std::string, int> asked;
  bool earlierDay = false;
  DailyBarSource Source() {
    return [this](const std::string& code, uint64_t endMs) -> std::optional<DCBarAns> {
      ++asked[code];
      DCBarAns bar{};
      bar.time = static_cast<uint32_t>(endMs / 1000 - 57600 - (earlierDay ? 86400 : 0));
      bar.pre_close = 10.0f;
      bar.close = 20.0f;
      return bar;
    };
  }
};

struct Row {
  int day;
  std::string code;
  float up, down;
};

std::vector<Row> Rows(const std::vector<PriceLimitRow>& rows) {
  std::vector<Row> out;
  for (const PriceLimitRow& r : rows)
    out.push_back({plat::ChinaDate(std::get<uint32_t>(r[0])), std::get<std::string>(r[1]), std::get<float>(r[2]),
                   std::get<float>(r[3])});
  return out;
}

void ExpectRows(const std::vector<PriceLimitRow>& got, const std::vector<Row>& want) {
  const std::vector<Row> rows = Rows(got);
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
  // sz000002 is suspended on 3 and 4 January (no row, no request) and trades without limits on
  // its first day back.
  ExpectRows(PriceLimitRows(mr(), {"sz000002", "sh000001"}, U(20240102), U(20240105) + 36000, 0, bars.Source()),
             {{20240102, "sz000002", 11.0f, 9.0f},
              {20240102, "sh000001", kInf, -kInf},
              {20240103, "sh000001", kInf, -kInf},
              {20240104, "sh000001", kInf, -kInf},
              {20240105, "sz000002", kInf, -kInf},
              {20240105, "sh000001", kInf, -kInf}});
  EXPECT_EQ(bars.asked["sz000002"], 2);
  // Each row carries its own day's rule, whatever the end: ST (5 %) from 1 June 2023 to 10 June 2024.
  ExpectRows(PriceLimitRows(mr(), {"sh600010"}, U(20230531), U(20230601), 0, bars.Source()),
             {{20230531, "sh600010", 11.0f, 9.0f}, {20230601, "sh600010", 10.5f, 9.5f}});
  ExpectRows(PriceLimitRows(mr(), {"sh600010"}, U(20240607), U(20240611), 0, bars.Source()),
             {{20240607, "sh600010", 10.5f, 9.5f}, {20240611, "sh600010", 11.0f, 9.0f}});
  // A bar of an earlier day: its close (20.00) is the reference.
  bars.earlierDay = true;
  ExpectRows(PriceLimitRows(mr(), {"sh600000"}, U(20240102), U(20240102), 0, bars.Source()),
             {{20240102, "sh600000", 22.0f, 18.0f}});
  // No bar, no row.
  const DailyBarSource none = [](const std::string&, uint64_t) { return std::optional<DCBarAns>(); };
  EXPECT_TRUE(PriceLimitRows(mr(), {"sh600000"}, U(20240102), U(20240105), 0, none).empty());
}

TEST_F(MrStatus, PriceLimitsLatestRowsWalkBackOnlyAsFarAsNeeded) {
  Bars bars;
  // sz000002's walk passes its suspension (3 and 4 January). Days ascend; within a day the codes
  // come in reverse list order.
  ExpectRows(PriceLimitRows(mr(), {"sz000002", "sh600000"}, 0, U(20240105) + 36000, 3, bars.Source()),
             {{20231229, "sz000002", 11.0f, 9.0f},
              {20240102, "sz000002", 11.0f, 9.0f},
              {20240103, "sh600000", 11.0f, 9.0f},
              {20240104, "sh600000", 11.0f, 9.0f},
              {20240105, "sh600000", 11.0f, 9.0f},
              {20240105, "sz000002", kInf, -kInf}});
  EXPECT_EQ(bars.asked["sz000002"], 3);
  EXPECT_EQ(bars.asked["sh600000"], 3);
  // A code listed twice shares its count: the walk ends after one day instead of at the calendar's
  // first day.
  bars.asked.clear();
  const auto twice = Rows(PriceLimitRows(mr(), {"sh600000", "sh600000"}, 0, U(20240105), 2, bars.Source()));
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].day, 20240105);
  EXPECT_EQ(bars.asked["sh600000"], 2);
  // Days before the listing give no rows: the walk runs to the calendar's start without asking.
  bars.asked.clear();
  const auto young = Rows(PriceLimitRows(mr(), {"sh688001"}, 0, U(20190723), 3, bars.Source()));
  ASSERT_EQ(young.size(), 2u);
  EXPECT_EQ(young[0].day, 20190722);
  EXPECT_EQ(young[1].day, 20190723);
  EXPECT_EQ(bars.asked["sh688001"], 2);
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

TEST(PriceLimits, AFailedRuleQueryGivesNaNNotNoLimit) {
  RuleFailsHandle h;
  Bars bars;
  const auto rows = Rows(PriceLimitRows(MrRef{&h, {}}, {"sh600000"}, U(20240110), U(20240110), 0, bars.Source()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::isnan(rows[0].up));
  EXPECT_TRUE(std::isnan(rows[0].down));
}

}  // namespace
