// The calendar, session and trade-date functions over a handle loaded from the sample installation
// the way the engine loads it (application type 2), with the non-trading days the market-rule
// context keeps. Sample facts used: the calendar 1990-2027 with Chinese holidays; sh600010 ST from
// 2023-06-01 to 2024-06-11; sh600519 listed 2001-08-27, suspended for 2023-03-15; sz000002
// suspended 2024-01-03 and 2024-01-04; sh600087 delisted 2014-06-05; the futures sessions of cu
// 2100,0100;0900,1015;1030,1130;1330,1500 with the one-instant close 1500,1500.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FakeMrHandle.h"
#include "MrCalendar.h"
#include "marketrule/TradingDay.h"
#include "strategy_engine/timetable.h"
#include "strategy_engine/trade_calendar.h"
#include "marketrule/IMrHandle.h"
#include "SampleRules.h"
#include "platform/china_time.h"
#include "helper/TimeText.h"

namespace {

using namespace tl;

int64_t At(int ymd, int hh = 0, int mm = 0) { return plat::FromChina(ymd / 10000, ymd / 100 % 100, ymd % 100, hh, mm); }

class MrCalendar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The walks of unknown codes log one info line a day; keep the test's output to warnings.
    spdlog::default_logger()->set_level(spdlog::level::warn);
    OpenSampleRules(&handle_, &noTrading_);
  }
  static void TearDownTestSuite() {
    if (handle_) handle_->Destroy(1);
    handle_ = nullptr;
  }
  MrRef mr() const { return MrRef{handle_, noTrading_}; }

  std::vector<int32_t> CountDiff(const std::string& code, const char* a, const char* b, int32_t kind) {
    std::vector<int32_t> out;
    CountDiffTradeDaysOne(mr(), code, a, b, kind, out);
    return out;
  }
  std::vector<int64_t> Offset(const std::string& code, const char* date, int32_t n, int32_t kind) {
    std::vector<int64_t> out;
    OffsetDayOne(mr(), code, date, n, kind, out);
    return out;
  }

  static IMrHandle* handle_;
  static std::vector<uint64_t> noTrading_;
};
IMrHandle* MrCalendar::handle_ = nullptr;
std::vector<uint64_t> MrCalendar::noTrading_;

TEST(CheckMrApiErrNo, PrintsAndLogsTheOperationAndTheText) {
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  sink->set_pattern("%s|%#|%!|%l|%v");
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("check", sink));

  MRERRINF err{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(CheckMrApiErrNo(&err, "GetRptData"), 1);
  err.code = 3;  // any nonzero code fails, positive ones too
  std::strcpy(err.msg, "证券代码不存在: sh1");
  EXPECT_EQ(CheckMrApiErrNo(&err, "GetRptData"), 0);
  err.code = -1;
  err.msg[0] = '\0';
  EXPECT_EQ(CheckMrApiErrNo(&err, "GetShareChangeBySec"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: GetRptData Info: 证券代码不存在: sh1\nError: GetShareChangeBySec Info: \n");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(logged.str(),
            "qmxpyd_mr|7|CheckMrApiErrNo|error|Error: GetRptData  Info: 证券代码不存在: sh1\n"
            "qmxpyd_mr|7|CheckMrApiErrNo|error|Error: GetShareChangeBySec  Info: \n");
}

TEST_F(MrCalendar, StatusHelpersOnTheSample) {
  // Listing boundary and delisting.
  EXPECT_FALSE(IsListedAt(mr(), "sh600519", At(20010826)));
  EXPECT_TRUE(IsListedAt(mr(), "sh600519", At(20010827)));
  EXPECT_TRUE(IsListedAt(mr(), "sh600087", At(20140604)));
  EXPECT_FALSE(IsListedAt(mr(), "sh600087", At(20140605)));
  // One-day suspension at midnight, lasting suspension, unknown codes, future times.
  struct Case {
    const char* code;
    int64_t time;
    int32_t suspended;
    bool trades;
  } cases[] = {{"sh600519", At(20230315), 1, false}, {"sh600519", At(20230316), 0, true},
               {"sz000002", At(20240104), 1, false}, {"sz000002", At(20240105), 0, true},
               {"sh600000", At(20240113), 0, false},  // Saturday
               {"xx999999", At(20240110), 1, false},  {"sh600000", At(20300102), 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(plat::ChinaDate(c.time)));
    std::vector<int32_t> v;
    IsSuspendFunc(mr(), c.code, static_cast<uint32_t>(c.time), v, false, false);
    EXPECT_EQ(v, std::vector<int32_t>{c.suspended});
    EXPECT_EQ(IsSecurityTradingDay(mr(), c.code, c.time), c.trades);
  }
  // onlyNew: the lasting suspension counts only at its entry.
  std::vector<int32_t> v;
  IsSuspendFunc(mr(), "sz000002", static_cast<uint32_t>(At(20240103)), v, true, false);
  IsSuspendFunc(mr(), "sz000002", static_cast<uint32_t>(At(20240104)), v, true, false);
  EXPECT_EQ(v, (std::vector<int32_t>{1, 0}));
}

TEST_F(MrCalendar, CountDiffTradeDaysOverOneWeek) {
  // Monday 2024-01-08 to Sunday 2024-01-14.
  EXPECT_EQ(CountDiff("sh600000", "20240108", "20240114", 2), std::vector<int32_t>{7});
  EXPECT_EQ(CountDiff("sh600000", "20240108", "20240114", 1), std::vector<int32_t>{5});
  EXPECT_EQ(CountDiff("sh600000", "2024-01-08", "2024-01-14", 1), std::vector<int32_t>{5});
  EXPECT_EQ(CountDiff("sh600000", "20240108", "20240114", 3), std::vector<int32_t>{});
  EXPECT_EQ(CountDiff("sz000002", "20240102", "20240105", 1), std::vector<int32_t>{2});
  EXPECT_EQ(CountDiff("sh600000", "20240110", "20240110", 2), std::vector<int32_t>{1});
  try {
    CountDiff("sh600000", "20240110", "20240106", 1);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "起始日期大于结束日期!");
  }
  EXPECT_THROW(CountDiff("sh600000", "2024011", "20240112", 1), std::invalid_argument);
}

TEST_F(MrCalendar, OffsetDays) {
  struct Case {
    const char* code;
    const char* date;
    int32_t n;
    int32_t kind;
    std::vector<int64_t> expected;
  } cases[] = {
      {"sh600000", "20240113", 0, 1, {At(20240112)}},    // Saturday: the Friday before
      {"sh600000", "20240110", 0, 1, {At(20240110)}},    // a trading day: itself
      {"sh600000", "20240110", 1, 1, {At(20240109)}},    // previous
      {"sh600000", "20240110", -1, 1, {At(20240111)}},   // next
      {"sh600000", "20240105", -1, 1, {At(20240108)}},   // over the weekend
      {"sh600000", "20240208", -1, 1, {At(20240219)}},   // over the Spring Festival
      {"sz000002", "20240102", -1, 1, {At(20240105)}},   // over its suspension
      {"sh600519", "20010827", 1, 1, {0}},               // back past the listing
      {"sh600519", "20010826", 0, 1, {0}},               // before the listing
      {"sh600087", "20140610", 0, 1, {0}},               // after the delisting
      {"sh600000", "20261201", -400, 1, {0}},            // forwards past now
      {"xx999999", "20240110", 1, 1, {0}},               // an unknown code walks back to 1970
      {"sh600000", "20240110", 3, 2, {At(20240107)}},    // calendar days
      {"sh600000", "20240110", -3, 0x102, {At(20240113)}},  // only the low byte of kind
      {"sh600000", "20240110", 1, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.date + " " + std::to_string(c.n));
    EXPECT_EQ(Offset(c.code, c.date, c.n, c.kind), c.expected);
  }
}

TEST_F(MrCalendar, TradeDatesLeaveOutSuspendedDays) {
  EXPECT_EQ(TradeDatesOf(mr(), "sz000002", At(20240101), At(20240110)),
            (std::vector<int64_t>{At(20240102), At(20240105), At(20240108), At(20240109), At(20240110)}));
  EXPECT_EQ(TradeDatesOf(mr(), "sh600000", At(20240101), At(20240107)),
            (std::vector<int64_t>{At(20240102), At(20240103), At(20240104), At(20240105)}));
}

TEST_F(MrCalendar, TradeDatesFromFarBackStayOnTheCalendar) {
  // A start centuries before the calendar (1990 on) answers what a start at the listing answers:
  // no day before the calendar, none invented by a 32-bit time.
  const std::vector<int64_t> far = TradeDatesOf(mr(), "sh600000", StringToTime("1000-01-01"), At(20240102));
  ASSERT_FALSE(far.empty());
  EXPECT_EQ(far, TradeDatesOf(mr(), "sh600000", At(19991110), At(20240102)));
  EXPECT_EQ(far.back(), At(20240102));
  EXPECT_TRUE(TradeDatesOf(mr(), "sh600000", StringToTime("1000-01-01"), StringToTime("1969-12-31")).empty());
}

TEST_F(MrCalendar, PyGetTradeDays) {
  const std::vector<uint32_t> last5{20241225, 20241226, 20241227, 20241230, 20241231};
  EXPECT_EQ(PyGetTradeDays(mr(), "", 20240101, 20241231, 5), last5);
  const std::vector<uint32_t> all = PyGetTradeDays(mr(), "", 20240101, 20241231, 0);
  ASSERT_GT(all.size(), 200u);
  EXPECT_EQ(all.front(), 20240102u);
  EXPECT_EQ(PyGetTradeDays(mr(), "", 20240101, 20241231, 100000), all);  // more than there are
  EXPECT_EQ(PyGetTradeDays(mr(), "sz000002", 20240101, 20240108, 0),
            (std::vector<uint32_t>{20240102, 20240105, 20240108}));
  EXPECT_EQ(PyGetTradeDays(mr(), "sz000002", 20240101, 20240108, 2), (std::vector<uint32_t>{20240105, 20240108}));
  EXPECT_EQ(PyGetTradeDays(mr(), "sh600519", 20010820, 20010829, 0), (std::vector<uint32_t>{20010827, 20010828, 20010829}));
  EXPECT_EQ(PyGetTradeDays(mr(), "", 20240110, 20240101, 0), std::vector<uint32_t>{});  // refused range

  const int year = plat::ToChina(std::time(nullptr)).year;
  const std::string line = "查询日期不能超过" + std::to_string(year) + "1231\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(PyGetTradeDays(mr(), "", (year + 1) * 10000 + 101, (year + 1) * 10000 + 301, 0), std::vector<uint32_t>{});
  const std::vector<uint32_t> tail = PyGetTradeDays(mr(), "", year * 10000 + 1201, (year + 1) * 10000 + 301, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  ASSERT_FALSE(tail.empty());
  EXPECT_LE(tail.back(), static_cast<uint32_t>(year * 10000 + 1231));
}

TEST_F(MrCalendar, QueryTradeDaysGrowsItsBuffer) {
  // The whole calendar up to its last year holds more days than the first buffer of 10000.
  const std::vector<int32_t> days = QueryTradeDays(mr(), "", 0, 20271231);
  ASSERT_FALSE(days.empty());
  EXPECT_EQ(days.back(), 20271231);
  EXPECT_TRUE(std::is_sorted(days.begin(), days.end()));
}

TEST(ParseTimeRuleText, NumbersInOrderAndTheErrorTexts) {
  EXPECT_EQ(ParseTimeRuleText("0930,1130;1300,1457"), (std::vector<int32_t>{930, 1130, 1300, 1457}));
  EXPECT_EQ(ParseTimeRuleText("2100,0100;;0900,1015;"), (std::vector<int32_t>{2100, 100, 900, 1015}));
  EXPECT_EQ(ParseTimeRuleText(" 930x,1130"), (std::vector<int32_t>{930, 1130}));
  EXPECT_EQ(ParseTimeRuleText(""), std::vector<int32_t>{});
  try {
    ParseTimeRuleText("0930,ab");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stoi argument");
  }
  try {
    ParseTimeRuleText("99999999999");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoi argument out of range");
  }
}

TEST_F(MrCalendar, TradeTimeRulesAndCategories) {
  EXPECT_EQ(GetTradeTimeRule(mr(), "sh600000", 20240102), (std::vector<int32_t>{34260, 41400, 46860, 54000}));
  // A night session first; the one-instant close leaves 15:00 in place.
  EXPECT_EQ(GetTradeTimeRule(mr(), "sqcu2404", 20240102),
            (std::vector<int32_t>{75660, 3600, 32460, 36900, 37860, 41400, 48660, 54000}));
  // Before the closing auction the stock closes with the instant 1500,1500.
  EXPECT_EQ(GetTradeTimeRule(mr(), "sh600010", 20100104),
            (std::vector<int32_t>{34260, 41400, 46860, 54000}));
  EXPECT_EQ(GetTradeTimeRule(mr(), "xx123", 0), std::vector<int32_t>{});

  struct Case {
    const char* code;
    int32_t category;
  } cases[] = {{"sh600000", 1}, {"sh000001", 1}, {"sz000001", 1}, {"sh510300", 3}, {"sz159919", 3},
               {"zjIF2403", 2}, {"zsSR405", 2},  {"dsm2405", 2},  {"sqcu2405", 2}, {"gqsi2401", 2},
               {"xx123", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    CacheTradeTimeRule(mr(), c.code, 0);
    ASSERT_EQ(TradeCategoryCache.count(c.code), 1u);
    EXPECT_EQ(TradeCategoryCache[c.code], c.category);
  }
}

// A code's sessions on a day are those of its rule in force that day, whatever was asked before:
// copper trades a night session from 2013-12-20 on, sugar from 2014-12-12. Each pair of days is
// asked in both orders, each order with a code of its own (the process keeps what it has read).
TEST_F(MrCalendar, SessionsAreThoseOfTheRuleOnTheDayAskedInEitherOrder) {
  const std::vector<int32_t> dayOnly{32460, 36900, 37860, 41400, 48660, 54000};
  std::vector<int32_t> copper{75660, 3600}, sugar{75660, 82800};
  copper.insert(copper.end(), dayOnly.begin(), dayOnly.end());
  sugar.insert(sugar.end(), dayOnly.begin(), dayOnly.end());
  const struct {
    const char* code;
    int32_t day;
    const std::vector<int32_t>& sessions;
  } cases[] = {
      {"sqcu2404", 20100104, dayOnly}, {"sqcu2404", 20240104, copper},
      {"sqcu2405", 20240104, copper},  {"sqcu2405", 20100104, dayOnly},
      {"zsSR405", 20141211, dayOnly},  {"zsSR405", 20240104, sugar},
      {"zsSR501", 20240104, sugar},    {"zsSR501", 20141211, dayOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.day));
    EXPECT_EQ(GetTradeTimeRule(mr(), c.code, static_cast<uint32_t>(c.day)), c.sessions);
  }
}

TEST(TradeCategoryOf, MarketsAndTypeBoundaries) {
  auto id = [](const char* l) { return (l[0] << 8) | l[1]; };
  struct Case {
    const char* label;
    uint32_t type;
    int32_t category;
  } cases[] = {{"sh", 0, 1},  {"sh", 31, 1},  {"sz", 32, 4},  {"bj", 47, 4},   {"sh", 48, 3},
               {"sz", 62, 3}, {"bj", 63, 1},  {"sh", 255, 1}, {"sh", 0xFFFFFFFFu, 1},
               {"zj", 0, 2},  {"zs", 50, 2},  {"ds", 1, 2},   {"sq", 80, 2},   {"gq", 80, 2},
               {"sj", 80, 2}, {"sb", 80, 2},  {"hk", 50, 1},  {"\0\0", 50, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.type));
    EXPECT_EQ(TradeCategoryOf(id(c.label), c.type), c.category);
  }
}

TEST_F(MrCalendar, TradeDates) {
  struct Case {
    const char* code;
    int64_t time;
    int32_t expected;
  } cases[] = {
      {"sqcu2404", At(20240308, 21, 30), 20240311},  // Friday night: the Monday
      {"sqcu2404", At(20240308, 21, 0), 20240311},   // from the session's start
      {"sqcu2404", At(20240308, 20, 55), 20240311},  // its opening auction included
      {"sqcu2404", At(20240308, 20, 54), 20240308},  // not before it
      {"sqcu2404", At(20240309, 0, 30), 20240311},   // Saturday's small hours: Friday's session
      {"sqcu2404", At(20240308, 10, 0), 20240308},
      {"sqcu2404", At(20240307, 21, 30), 20240308},  // Thursday night: Friday
      {"sqcu2411", At(20240930, 21, 30), 20240930},  // before the National Day week: stays
      {"sh600000", At(20240110, 21, 30), 20240110},  // no night session
      {"sh600000", At(20240113, 10, 0), 20240112},   // Saturday: the Friday before
      {"sz000002", At(20240104, 10, 0), 20240102},   // suspended: the day before it began
      {"sh600519", At(20230315), 20230314},          // one-day suspension: the day before
      {"sh600087", At(20150105, 10, 0), 0},          // delisted
      {"sh600519", At(20010801, 10, 0), 0},          // before its listing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(plat::ChinaDate(c.time)));
    const auto day = static_cast<uint32_t>(plat::ChinaDate(c.time));
    EXPECT_EQ(GetTradeDate(mr(), c.code, 0, day, static_cast<uint32_t>(c.time)), c.expected);
  }
  // No calendar day at or before day.
  EXPECT_EQ(GetTradeDate(mr(), "sh600000", 0, 19800101, static_cast<uint32_t>(At(20240110, 10))), 0);
  // The edges: endDay caps the moment (a later day answers the last trading day up to endDay; a
  // moment up to endDay whose trading day lies after it, a night session, answers 0); past the
  // calendar's last day (2027-12-31) no day is known; a futures contract before its listing
  // (sqau2406: 2023-06-16) is no security yet, nor after its last trading day (2024-06-17), whose
  // evening's night session belongs to the day after it.
  struct Edge {
    const char* code;
    uint32_t endDay;
    int64_t time;
    int32_t expected;
  } edges[] = {
      {"sh600000", 20240102, At(20240105, 10), 20240102},
      {"sh600000", 20240106, At(20240110, 10), 20240105},      // a Saturday's cap: the Friday
      {"sh600000", 20240110, At(20240110, 10), 20240110},
      {"sh600000", 20240105, At(20240110, 21, 30), 20240105},  // a stock's evening: no night session
      {"sqcu2404", 20240311, At(20240308, 21, 30), 20240311},
      {"sqcu2404", 20240308, At(20240308, 21, 30), 0},          // the cap's own night session: after it
      {"sqcu2404", 20240308, At(20240309, 0, 30), 20240308},   // its small hours: a date after the cap
      {"sqcu2404", 20240307, At(20240308, 21, 30), 20240307},  // a later night: the cap's day
      {"sh600000", 0, At(20280104, 10), 0},
      {"sh600000", 0, At(20300604, 10), 0},
      {"sh600000", 20300101, At(20300604, 10), 0},
      {"sh600000", 20271231, At(20280104, 10), 20271231},
      {"sqau2406", 0, At(19950509, 10), 0},
      {"sqau2406", 0, At(20230615, 10), 0},
      {"sqau2406", 0, At(20230616, 10), 20230616},
      {"sqau2406", 0, At(20240617, 10), 20240617},  // its last trading day
      {"sqau2406", 0, At(20240618, 10), 0},          // listed no more
      {"sqau2406", 0, At(20240614, 21, 30), 20240617},  // Friday night: its last day's
      {"sqau2406", 0, At(20240617, 21, 30), 0},          // its last day's evening
      {"sqau2412", 0, At(20240617, 21, 30), 20240618},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(std::string(e.code) + " cap " + std::to_string(e.endDay) + " at " +
                 std::to_string(plat::ChinaDate(e.time)));
    const auto day = static_cast<uint32_t>(plat::ChinaDate(e.time));
    EXPECT_EQ(GetTradeDate(mr(), e.code, e.endDay, day, static_cast<uint32_t>(e.time)), e.expected);
  }
  // day 0: the instant's own date.
  EXPECT_EQ(GetTradeDate(mr(), "sqcu2404", 0, 0, static_cast<uint32_t>(At(20240308, 21, 30))), 20240311);
  // A code without sessions.
  testing::internal::CaptureStdout();
  try {
    GetTradeDate(mr(), "xx123", 0, 20240110, static_cast<uint32_t>(At(20240110, 10)));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "输入的标的代码不合法!");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error:输入的标的代码不合法!\n");
}

// The sample's market rules with a futures contract listed (the status history of a gold
// contract asked is that of sh600000: listed long before, never suspended) and, when `closed`, a
// calendar of two closed weekdays more: Wednesday 2024-01-10 and Thursday 01-11 (the Tuesday before
// them holds no night session; Friday 01-12 opens with its day session). Everything else is the
// sample's.
class SampleWithGold : public FakeMrHandle {
 public:
  SampleWithGold(IMrHandle* base, bool closed) : base_(base), closed_(closed) {}
  bool Closed(int32_t d) const { return closed_ && (d == 20240110 || d == 20240111); }
  // The non-trading days the market-rule context would keep.
  std::vector<uint64_t> NoTrading(std::vector<uint64_t> days) const {
    for (int32_t d : {20240110, 20240111})
      if (Closed(d)) days.push_back(static_cast<uint64_t>(plat::ChinaMidnight(d)));
    std::sort(days.begin(), days.end());
    return days;
  }
  int32_t GetTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t start, int32_t end, int32_t* out,
                       int32_t outCount) override {
    const int32_t n = base_->GetTradeDays(err, code, codeLen, start, end, out, outCount);
    int32_t kept = 0;
    for (int32_t i = 0; i < outCount && (n > 0 ? i < n : out[i] != 0); ++i)
      if (!Closed(out[i])) out[kept++] = out[i];
    for (int32_t i = kept; i < outCount && out[i] != 0; ++i) out[i] = 0;
    return n > 0 ? kept : n;
  }
  MarketRuleSet GetMarketRule(MRERRINF* err, const char* code, int32_t codeLen, int32_t date, size_t S) override {
    return base_->GetMarketRule(err, code, codeLen, date, S);
  }
  int32_t IsStatus(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                   uint32_t time) override {
    const std::string c = As(code, codeLen);
    return base_->IsStatus(err, c.c_str(), c.size(), cond, selector, time);
  }
  int32_t GetFirstStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                             int32_t selector) override {
    const std::string c = As(code, codeLen);
    return base_->GetFirstStatusTime(err, c.c_str(), c.size(), cond, selector);
  }
  int32_t GetLatestStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                              uint32_t time) override {
    const std::string c = As(code, codeLen);
    return base_->GetLatestStatusTime(err, c.c_str(), c.size(), cond, selector, time);
  }

 private:
  static std::string As(const char* code, size_t len) {
    const std::string c(code, len);
    return c.rfind("sqau", 0) == 0 ? std::string("sh600000") : c;
  }
  IMrHandle* base_;
  bool closed_;
};

TEST_F(MrCalendar, TotalMinutes) {
  EXPECT_EQ(GetTotalFzNum(mr(), "sh600000", At(20240110, 14, 59)), 240);
  EXPECT_EQ(GetTotalFzNum(mr(), "sh600000", At(20240110, 0, 0)), 240);
  EXPECT_EQ(GetTotalFzNum(mr(), "sh600000", At(20240110, 23, 59)), 240);
  EXPECT_EQ(GetTotalFzNum(mr(), "sh600000", At(20240113, 10, 0)), 0);
  EXPECT_EQ(GetTotalFzNum(mr(), "sz000002", At(20240103, 10, 0)), 0);
  // A closed day (the Spring Festival closure): a day-only code trades none; a code with a night
  // session counts the trading day the moment belongs to, Thursday 02-08.
  EXPECT_EQ(GetTotalFzNum(mr(), "sqwr2405", At(20240212, 10, 0)), 0);
  EXPECT_EQ(GetTotalFzNum(mr(), "sqau2406", At(20240212, 10, 0)), 555);
  // Gold: the night session 21:00-02:30 (330 minutes) and 225 minutes of day sessions, of the
  // trading day the instant belongs to.
  for (const bool closed : {false, true}) {
    SampleWithGold h(handle_, closed);
    const std::vector<uint64_t> noTrading = h.NoTrading(noTrading_);  // MrRef keeps a view of it
    const MrRef ref{&h, noTrading};
    EXPECT_EQ(GetTotalFzNum(ref, "sqau2406", At(20240103, 21, 30)), 555);
    EXPECT_EQ(GetTotalFzNum(ref, "sqau2406", At(20240104, 14, 0)), 555);
    EXPECT_EQ(GetTotalFzNum(ref, "sqau2406", At(20240106, 1, 0)), 555);  // Friday's night: Monday's
    // 2024-01-02 after New Year's Monday: no night session the evening before.
    EXPECT_EQ(GetTotalFzNum(ref, "sqau2406", At(20240102, 10, 0)), 225);
    // Friday 01-12: a night session the evening before unless Wednesday and Thursday are closed.
    EXPECT_EQ(GetTotalFzNum(ref, "sqau2406", At(20240112, 10, 0)), closed ? 225 : 555);
    // A closed Wednesday belongs to Tuesday, as its evening does: Tuesday's minutes.
    EXPECT_EQ(GetTotalFzNum(ref, "sqau2406", At(20240110, 10, 0)), 555);
  }
}

// The moments of the minute bars the engine's timetable lays out for code with the benchmark
// sessions as the engine reads them (each day's from its rules in force that day) over the
// handle's calendar, for a run from start to end (seconds).
std::set<int64_t> LaidBars(IMrHandle* h, const std::string& code, int64_t start, int64_t end) {
  MRERRINF err{};
  std::vector<int32_t> buf(20000, 0);
  const int32_t n = h->GetTradeDays(&err, "", 0, plat::ChinaDate(start - 30 * 86400), plat::ChinaDate(end),
                                    buf.data(), 20000);
  TradeCalendar calendar;
  calendar.Assign(std::set<int32_t>(buf.begin(), buf.begin() + std::max(n, 0)));
  calendar.SetRunWindow(start, end);
  const DayPlans plans = ReadDayPlans(h, code, plat::ChinaDate(start), calendar.Days(), plat::ChinaDate(start));
  MarkNightDays(calendar, plans);
  std::set<int64_t> bars;
  LayOutDays(calendar, plans, 60000, start * 1000, [&](const TimetableSlot& slot) {
    if (slot.kind == SlotKind::kBar && slot.momentMs <= end * 1000) bars.insert(slot.momentMs / 1000);
  });
  return bars;
}

// Those of a run from 2024-01-02 to 01-16.
std::set<int64_t> TimetableBars(IMrHandle* h, const std::string& code) {
  return LaidBars(h, code, At(20240102), At(20240116, 16));
}

// The minute bars in [from, to) (seconds).
size_t BarsIn(const std::set<int64_t>& bars, int64_t from, int64_t to) {
  return static_cast<size_t>(std::distance(bars.lower_bound(from), bars.lower_bound(to)));
}

// Every rule change of the sample rules, across a run that spans it: each day is laid out with
// the sessions of its own rule (the first night session in the evening of the day the rule
// begins, the index and bond futures' new hours from their first day), and GetTotalFzNum counts
// each day's minutes by the rules in force then (the day a night session begins has none the
// evening before). A day's bars are those from 06:00 to 16:00, its evening's from 16:00 to 06:00.
TEST_F(MrCalendar, RuleChangesLayEachDayOutUnderItsOwnRule) {
  struct Case {
    const char* code;
    int32_t eve, first, next;       // the last day of the old rule, the first of the new, the day after
    size_t dayBarsEve, dayBarsFirst;  // the day sessions' bars of eve and first
    size_t eveningBars;             // the bars of the evening of first (eve's: none)
    int32_t minutesEve, minutesFirst, minutesNext;
  };
  const std::vector<Case> cases = {
      {"sqau1312", 20130704, 20130705, 20130708, 228, 228, 331, 225, 225, 555},
      {"sqag1312", 20130704, 20130705, 20130708, 228, 228, 331, 225, 225, 555},
      {"sqcu1403", 20131219, 20131220, 20131223, 228, 228, 241, 225, 225, 465},
      {"sqal1403", 20131219, 20131220, 20131223, 228, 228, 241, 225, 225, 465},
      {"zsSR505", 20141211, 20141212, 20141215, 228, 228, 121, 225, 225, 345},
      {"zsSRl8", 20141211, 20141212, 20141215, 228, 228, 121, 225, 225, 345},
      {"zsCF505", 20141211, 20141212, 20141215, 228, 228, 121, 225, 225, 345},
      {"zsTA505", 20141211, 20141212, 20141215, 228, 228, 121, 225, 225, 345},
      {"sqrb1505", 20141225, 20141226, 20141229, 228, 228, 121, 225, 225, 345},
      {"sqru1505", 20141225, 20141226, 20141229, 228, 228, 121, 225, 225, 345},
      {"zjIF1603", 20151231, 20160104, 20160105, 272, 242, 0, 270, 240, 240},
      {"zjTF2009", 20200717, 20200720, 20200721, 272, 257, 0, 270, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.first));
    const std::set<int64_t> bars = LaidBars(handle_, c.code, At(c.eve, 6), At(c.next, 16));
    EXPECT_EQ(BarsIn(bars, At(c.eve, 6), At(c.eve, 16)), c.dayBarsEve);
    EXPECT_EQ(BarsIn(bars, At(c.eve, 16), At(c.eve, 16) + 14 * 3600), 0u);
    EXPECT_EQ(BarsIn(bars, At(c.first, 6), At(c.first, 16)), c.dayBarsFirst);
    EXPECT_EQ(BarsIn(bars, At(c.first, 16), At(c.first, 16) + 14 * 3600), c.eveningBars);
    EXPECT_EQ(GetTotalFzNum(mr(), c.code, At(c.eve, 10)), c.minutesEve);
    EXPECT_EQ(GetTotalFzNum(mr(), c.code, At(c.first, 10)), c.minutesFirst);
    EXPECT_EQ(GetTotalFzNum(mr(), c.code, At(c.next, 10)), c.minutesNext);
  }
}

// A bond future's last trading day (zjTF2403: Friday 2024-03-08) trades the morning session of its
// last-day rule alone: its sessions, minutes and bars end at 11:30; the next contract's day is whole.
TEST_F(MrCalendar, ALastTradingDayHasItsOwnSessions) {
  EXPECT_EQ(GetTradeTimeRule(mr(), "zjTF2403", 20240308), (std::vector<int32_t>{34260, 41400}));
  EXPECT_EQ(GetTotalFzNum(mr(), "zjTF2403", At(20240308, 10)), 120);
  EXPECT_EQ(GetTotalFzNum(mr(), "zjTF2403", At(20240307, 10)), 255);
  EXPECT_EQ(GetTotalFzNum(mr(), "zjTF2406", At(20240308, 10)), 255);
  const std::set<int64_t> bars = LaidBars(handle_, "zjTF2403", At(20240307, 6), At(20240308, 16));
  EXPECT_EQ(BarsIn(bars, At(20240307), At(20240308)), 257u);
  EXPECT_EQ(BarsIn(bars, At(20240308), At(20240309)), 121u);
  EXPECT_EQ(*bars.rbegin(), At(20240308, 11, 30));
}

// Whether the time of day lies in a session of a GetTradeTimeRule list (from its first bar's end
// to its last, across midnight for a night session).
bool InRule(const std::vector<int32_t>& bounds, int64_t t) {
  const int64_t tod = ((t + 28800) % 86400 + 86400) % 86400;
  for (size_t i = 0; i + 1 < bounds.size(); i += 2) {
    const int32_t a = bounds[i], b = bounds[i + 1];
    if (a <= b ? tod >= a && tod <= b : tod >= a || tod <= b) return true;
  }
  return false;
}

// One trading day for every layer: the trade date function (end_day 0, the day itself, a later
// day), the order's trading day (the trade bridge's calendar), the sessions of GetTradeTimeRule
// and the timetable's bars agree at each instant, across two closed weekdays.
TEST_F(MrCalendar, EveryLayerAgreesOnTheTradingDay) {
  SampleWithGold h(handle_, true);
  const std::vector<uint64_t> noTrading = h.NoTrading(noTrading_);  // MrRef keeps a view of it
  const MrRef ref{&h, noTrading};
  struct Case {
    int64_t t;
    int32_t day;  // the trading day
    bool bar;     // a minute bar of the timetable ends then
  };
  // Another code of the same sessions (a continuous code) is one more row here.
  const char* codes[] = {"sqau2406", "sqaul8"};
  const std::vector<Case> cases = {
      {At(20240103, 20, 55), 20240104, false},  // the night's opening auction: the next day's
      {At(20240103, 21, 1), 20240104, true},
      {At(20240104, 0, 30), 20240104, true},
      {At(20240104, 9, 1), 20240104, true},
      {At(20240104, 14, 59), 20240104, true},
      {At(20240105, 21, 1), 20240108, true},    // Friday's evening: Monday's
      {At(20240106, 1, 0), 20240108, true},     // Saturday's small hours
      {At(20240108, 9, 1), 20240108, true},
      {At(20240109, 14, 59), 20240109, true},
      {At(20240109, 20, 55), 20240109, false},  // Tuesday before two closed weekdays: no night session
      {At(20240109, 21, 1), 20240109, false},
      {At(20240110, 0, 30), 20240109, false},   // a closed day's small hours: the evening before
      {At(20240112, 0, 30), 20240112, false},   // nothing the evening before Friday
      {At(20240112, 9, 1), 20240112, true},
      {At(20240112, 21, 1), 20240115, true},
      {At(20240113, 1, 0), 20240115, true},
  };
  for (const char* code : codes) {
    const std::set<int64_t> bars = TimetableBars(&h, code);
    const std::vector<int32_t> rule = GetTradeTimeRule(ref, code, 20240102);
    tradeday::Calendar orders(&h);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(code) + " " + std::to_string(plat::ChinaDate(c.t)) + " " + std::to_string((c.t + 28800) % 86400 / 60));
      const auto t = static_cast<uint32_t>(c.t);
      const auto date = static_cast<uint32_t>(plat::ChinaDate(c.t));
      EXPECT_EQ(GetTradeDate(ref, code, 0, date, t), c.day);
      EXPECT_EQ(GetTradeDate(ref, code, static_cast<uint32_t>(c.day), date, t), c.day);
      EXPECT_EQ(GetTradeDate(ref, code, 20240131, date, t), c.day);
      EXPECT_EQ(orders.DayOf(code, c.t), c.day);
      EXPECT_EQ(bars.count(c.t) == 1, c.bar);
      if (c.bar) {
        EXPECT_TRUE(InRule(rule, c.t));
      }
    }
  }
}

}  // namespace
