// The daily timetable and the virtual clock through qmx_engine_host over a copy of the sample
// installation: what the strategy receives over one or a few trading days.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host_runner.h"

namespace enginetest {
namespace {

class EngineTimetableTest : public ::testing::Test {
 protected:
  HostResult Run(const std::vector<std::string>& args) {
    return RunHost(inst_, JsonObject(strategy_), JsonObject(backtest_), args);
  }
  void Window(const std::string& start, const std::string& end) {
    backtest_["start_time"] = Quoted(start);
    backtest_["end_time"] = Quoted(end);
  }
  std::string SystemLog() const { return ReadAll(inst_.strategyLogDir() / "strategy.log"); }
  static std::string Callbacks(const HostResult& r) {
    std::string lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("CB ", 0) == 0 || line.rfind("GET ", 0) == 0) lines += line + "\n";
    return lines;
  }
  static std::string Bar(const std::string& t) { return "CB OnBar time=2024-01-02 " + t + " prices=0 engine_thread=1"; }
  static std::string Event(const std::string& name, const std::string& t) {
    return "CB OnEventNotify " + name + " now=2024-01-02 " + t + " data=0";
  }

  TempInstall inst_;
  std::map<std::string, std::string> strategy_{{"strategyId", Quoted("s_e4")}};
  std::map<std::string, std::string> backtest_{
      {"install_path", Quoted(inst_.inst().string())},
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:00:00")},
      {"end_time", Quoted("2024-01-02 16:00:00")},
      {"backtest_id", Quoted("bt_e4")},
      {"initial_cash", "1000000"},
  };
};

TEST_F(EngineTimetableTest, OneTradingDayOfMinuteBars) {
  const HostResult r = Run({"--on-init", "set=exParams,frequency,60000", "--on-bar", "get=exParams,is_on_bar",
                            "--on-event", "get=exParams,is_on_bar"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Count("CB OnBar time=2024-01-02 "), 242u) << r.out;
  EXPECT_EQ(r.Count("prices=0 engine_thread=1"), 242u);
  EXPECT_EQ(r.Count("GET exParams is_on_bar=1|"), 242u);
  EXPECT_EQ(r.Count("GET exParams is_on_bar=0|"), 6u);
  // In firing order.
  const std::vector<std::string> order = {
      Event("openAuction", "09:15:00"), Event("openAuctionEnd", "09:25:00"), Event("open", "09:30:00"),
      Bar("09:30:00"),  Bar("11:30:00"),  Bar("13:00:00"), Bar("14:57:00"), Event("closeAuction", "14:57:00"),
      Bar("15:00:00"),  Event("closeAuctionEnd", "15:00:00"), Event("close", "15:00:00"), "CB OnStop"};
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out.substr(0, 3000);
    at = found + line.size();
  }
  EXPECT_FALSE(r.Has(Bar("11:31:00")));
  EXPECT_FALSE(r.Has(Bar("12:59:00")));
  const std::string log = SystemLog();
  for (const char* line : {"交易开始通知 market=1 2024-01-02 09:15:00", "交易开始通知 market=2 2024-01-02 09:15:00",
                           "交易结束通知 market=1 2024-01-02 15:00:00", "交易结束通知 market=2 2024-01-02 15:00:00",
                           "开始写入评估数据 1704181200000", "策略未订阅行情,强制设置为时间驱动模式"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Same inputs, same callbacks (the lines the strategy printed; the console also gets load times).
  const HostResult again = Run({"--on-init", "set=exParams,frequency,60000", "--on-bar", "get=exParams,is_on_bar",
                                "--on-event", "get=exParams,is_on_bar"});
  EXPECT_EQ(Callbacks(again), Callbacks(r));
  EXPECT_GT(Callbacks(r).size(), 242u * 40);
}

TEST_F(EngineTimetableTest, BarSpacingsAndRefusedFrequencies) {
  struct Case {
    std::string frequency;  // "-" : not set
    int bars;
    bool warned;
  };
  const std::vector<Case> cases = {{"300000", 50, false}, {"86400000", 1, false}, {"-", 1, false},
                                   {"-5", 1, true},       {"0", 1, true},         {"abc", 1, true},
                                   {"500", 1, true},      {"3000", 201 + 99 + 2 * 2401, false}};
  for (const Case& c : cases) {
    fs::remove_all(inst_.strategyLogDir());
    const std::string init = c.frequency == "-" ? "" : "set=exParams,frequency," + c.frequency;
    const HostResult r = Run({"--quiet-bars", "--on-init", init});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.Has("BARS " + std::to_string(c.bars) + "\n")) << c.frequency << "\n" << r.out.substr(0, 2000);
    EXPECT_EQ(SystemLog().find("按每日一根K线") != std::string::npos, c.warned) << c.frequency;
    EXPECT_EQ(r.err.find("警告: frequency") != std::string::npos, c.warned) << c.frequency << r.err;
    // Above one minute the trade module also hears the clock every minute between bars (3000: a bar).
    EXPECT_NE(SystemLog().find("交易时间通知 2024-01-02 09:31:00"), std::string::npos) << c.frequency;
  }
  // The daily bar is the session's first minute.
  const HostResult daily = Run({});
  EXPECT_TRUE(daily.Has(Bar("09:30:00"))) << daily.out;
}

TEST_F(EngineTimetableTest, HolidaysAndLateStartsGiveNothingBefore) {
  // A window inside the Spring Festival closure holds no trading day: the run is refused.
  Window("2024-02-10 09:00:00", "2024-02-12 16:00:00");
  HostResult r = Run({"--on-init", "set=exParams,frequency,60000"});
  EXPECT_NE(r.err.find("回测区间 [2024-02-10 09:00:00, 2024-02-12 16:00:00] 内没有交易日"), std::string::npos) << r.err;
  EXPECT_FALSE(r.Has("CB OnInit")) << r.out;
  EXPECT_FALSE(r.Has("CB OnBar"));
  EXPECT_EQ(r.Count("CB OnStop"), 0u);

  Window("2024-01-02 10:00:00", "2024-01-02 16:00:00");
  r = Run({"--on-init", "set=exParams,frequency,60000"});
  const size_t first = r.At("CB OnBar");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(Bar("10:01:00")), first);
  EXPECT_FALSE(r.Has("openAuction"));
  EXPECT_FALSE(r.Has(Event("open", "09:30:00")));
  EXPECT_EQ(SystemLog().find("交易开始通知 market=1 2024-01-02"), std::string::npos);
}

TEST_F(EngineTimetableTest, UnknownBenchmarkUsesTheDefaultPlan) {
  const HostResult r = Run({"--quiet-bars", "--on-init", "set=exParams,frequency,60000;set=exParams,sys_benchmark,xx999999"});
  EXPECT_TRUE(r.Has("BARS 242\n")) << r.out;
  EXPECT_TRUE(r.Has(Event("close", "15:30:00"))) << r.out;
  EXPECT_NE(SystemLog().find("交易结束通知 market=1 2024-01-02 15:30:00"), std::string::npos);
}

TEST_F(EngineTimetableTest, DataDrivenBacktestRunsTimeDriven) {
  backtest_["driver_by_data"] = "true";
  const HostResult r = Run({"--quiet-bars", "--on-init", "set=exParams,frequency,60000"});
  EXPECT_TRUE(r.Has("BARS 242\n")) << r.out;
  EXPECT_NE(SystemLog().find("回测不支持行情驱动(driver_by_data): 按时间驱动运行"), std::string::npos);
}

TEST_F(EngineTimetableTest, FuturesNightSessionsCrossMidnightAndOpenAfterHolidays) {
  // Monday 1 January 2024 is a holiday; the run starts on its evening.
  Window("2024-01-01 20:00:00", "2024-01-03 16:00:00");
  const HostResult r = Run({"--on-init", "set=exParams,frequency,60000;set=exParams,sys_benchmark,sqau2406"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(SystemLog().find("第一个交易时段结束时间小于起始时间，判断是期货夜盘2100,230"), std::string::npos);
  EXPECT_TRUE(r.Has("CB OnEventNotify openAuction now=2024-01-02 08:55:00")) << r.out.substr(0, 2000);
  EXPECT_TRUE(r.Has("CB OnBar time=2024-01-02 21:00:00"));
  EXPECT_TRUE(r.Has("CB OnBar time=2024-01-03 00:00:00"));
  EXPECT_TRUE(r.Has("CB OnBar time=2024-01-03 02:30:00"));
  EXPECT_FALSE(r.Has("CB OnBar time=2024-01-03 21:00:00"));  // the last day's evening
  EXPECT_FALSE(r.Has("CB OnBar time=2024-01-01"));           // the holiday
}

// A run across the day copper's night sessions begin (Friday 2013-12-20): Thursday's evening holds
// none, Friday opens with its day session and its evening holds the first one, for Monday. A run
// across the index futures' new hours (2016-01-01): 15:15 on 2015-12-31, 15:00 from 2016-01-04.
TEST_F(EngineTimetableTest, EachDayFollowsItsOwnRule) {
  Window("2013-12-19 08:00:00", "2013-12-23 16:00:00");
  HostResult r = Run({"--on-init", "set=exParams,frequency,60000;set=exParams,sys_benchmark,sqcu1403"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.Has("CB OnBar time=2013-12-19 21:00:00")) << r.out.substr(0, 2000);
  EXPECT_FALSE(r.Has("CB OnBar time=2013-12-20 00:30:00"));
  EXPECT_TRUE(r.Has("CB OnEventNotify openAuction now=2013-12-20 08:55:00"));
  EXPECT_TRUE(r.Has("CB OnBar time=2013-12-20 21:00:00"));
  EXPECT_TRUE(r.Has("CB OnBar time=2013-12-21 01:00:00"));
  EXPECT_EQ(r.Count("CB OnBar time="), 3 * 228u + 241u);
  Window("2015-12-31 09:00:00", "2016-01-04 16:00:00");
  r = Run({"--quiet-bars", "--on-init", "set=exParams,frequency,60000;set=exParams,sys_benchmark,zjIF1603"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("BARS " + std::to_string(272 + 242) + "\n")) << r.out.substr(0, 2000);  // 09:15 to 15:15, then 09:30 to 15:00
}

// A daily run (no "frequency") over the Spring Festival closure of 2024 (Friday 02-09 to Sunday
// 02-18): under a night-session benchmark the one OnBar of a day is at 21:00 when its evening holds
// a night session (it trades for the next day), else at 09:00, so Thursday 02-08 has two calls and
// Monday 02-19 none in its day session (and the last day, ended at 15:00, two as well); under the
// stock benchmark 09:30 of every trading day.
TEST_F(EngineTimetableTest, DailyBarsAroundTheSpringFestivalUnderEachBenchmark) {
  Window("2024-02-07 09:00:00", "2024-02-20 15:00:00");
  auto bars = [&](const std::string& onInit) {
    const HostResult r = Run({"--on-init", onInit});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("CB OnBar time=", 0) == 0) lines += line.substr(14, 19) + "\n";
    return lines;
  };
  EXPECT_EQ(bars("set=exParams,sys_benchmark,sqau2406"),
            "2024-02-07 21:00:00\n2024-02-08 09:00:00\n2024-02-19 21:00:00\n2024-02-20 09:00:00\n");
  EXPECT_EQ(bars("set=exParams,sys_benchmark,sh000001"),
            "2024-02-07 09:30:00\n2024-02-08 09:30:00\n2024-02-19 09:30:00\n2024-02-20 09:30:00\n");
}

TEST_F(EngineTimetableTest, SchedulesFireOnTradingDaysAndTheEndMargin) {
  Window("2024-01-05 09:00:00", "2024-01-08 15:00:00");  // Friday to Monday
  const HostResult r = Run({"--on-init", "cron=0 0 12 * * *;cron=0 10 15 * * *;cron=0 20 15 * * *;cron=bad"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.Has("SCHEDULE=0 bad"));
  EXPECT_TRUE(r.Has("CB OnSchedule 0 0 12 * * * now=2024-01-05 12:00:00")) << r.out;
  EXPECT_TRUE(r.Has("CB OnSchedule 0 0 12 * * * now=2024-01-08 12:00:00"));
  EXPECT_FALSE(r.Has("now=2024-01-06"));
  EXPECT_FALSE(r.Has("now=2024-01-07"));
  // The end at 15:00: timers up to 15:16:40 still fire, later ones do not; the last day's 15:40
  // evaluation runs at the end all the same (the end is at the day's close), before OnStop.
  EXPECT_TRUE(r.Has("CB OnSchedule 0 10 15 * * * now=2024-01-08 15:10:00"));
  EXPECT_FALSE(r.Has("CB OnSchedule 0 20 15 * * * now=2024-01-08"));
  const std::string log = SystemLog();
  EXPECT_NE(log.find("开始写入评估数据 " + std::to_string(1704440400000)), std::string::npos);  // Friday 15:40
  const size_t monday = log.find("开始写入评估数据 " + std::to_string(1704699600000));       // Monday 15:40
  ASSERT_NE(monday, std::string::npos);
  EXPECT_EQ(log.find("开始写入评估数据 " + std::to_string(1704699600000), monday + 1), std::string::npos);
  EXPECT_TRUE(r.Has("CB OnStop"));
}

TEST_F(EngineTimetableTest, SkipTimeFiresOrSkipsWhatFallsDue) {
  // Auction bars every 3 s; the strategy skips time inside the 09:15:00 bar. Bars fired by the
  // skip carry the moved clock as their time.
  struct Case {
    std::string skip;  // MS,FLAG
    size_t at0930;     // bars printed with the time 09:15:30
    size_t at1630;     // bars printed with the time 09:16:30
  };
  const std::vector<Case> cases = {
      // within a minute: what falls due (09:15:03 .. 09:15:30) fires at once, unless told to skip
      {"30000,0", 10, 1},
      {"30000,1", 0, 1},
      // a minute and more: the group a minute behind and every group after it in that pass skip
      {"90000,0", 0, 0},
  };
  for (const Case& c : cases) {
    const HostResult r = Run({"--on-init", "set=exParams,frequency,3000", "--on-bar", "skip_at=09:15:00," + c.skip});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string now = c.skip == "90000,0" ? "09:16:30" : "09:15:30";
    EXPECT_TRUE(r.Has("SKIPPED 09:15:00," + c.skip + " now=2024-01-02 " + now)) << c.skip << "\n" << r.out.substr(0, 1500);
    EXPECT_EQ(r.Count(Bar("09:15:30")), c.at0930) << c.skip;
    EXPECT_EQ(r.Count(Bar("09:16:30")), c.at1630) << c.skip;
    EXPECT_FALSE(r.Has(Bar("09:15:03"))) << c.skip;
    EXPECT_EQ(r.Count(Bar(c.skip == "90000,0" ? "09:16:33" : "09:15:33")), 1u) << c.skip;  // the clock task goes on
  }
}

}  // namespace
}  // namespace enginetest
