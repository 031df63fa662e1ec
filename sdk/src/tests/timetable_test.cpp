// The daily timetable laid out without the engine: session texts and rules, time helpers, the bar
// spacing, and the slots of a day in insertion order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/china_time.h"
#include "strategy_engine/timetable.h"
#include "strategy_engine/trade_calendar.h"

namespace {

int64_t Ms(int y, int mo, int d, int h, int mi, int s = 0) { return plat::FromChina(y, mo, d, h, mi, s) * 1000; }

std::string Text(int64_t ms) {
  char out[20];
  plat::FormatChina(ms / 1000, out);
  return std::string(out).substr(11);  // HH:MM:SS
}

TEST(SessionPlan, TextsAndRules) {
  EXPECT_EQ(ParseSessionText("0930,1130;1300,1457"), (std::vector<HhmmSpan>{{930, 1130}, {1300, 1457}}));
  EXPECT_EQ(ParseSessionText("2100,0230;x;0900,1015;"), (std::vector<HhmmSpan>{{2100, 230}, {900, 1015}}));
  EXPECT_TRUE(ParseSessionText("0930-1130").empty());

  SessionPlan plan;
  SplitSessions(plan, {});
  EXPECT_EQ(plan.close, 1530);  // no rules: the defaults
  SplitSessions(plan, {{1, "0915,0925"}, {3, "0930,1130;1300,1457"}, {2, "1457,1500"}, {7, "1505,1530"}});
  EXPECT_EQ(plan.openAuction, (HhmmSpan{915, 925}));
  EXPECT_EQ(plan.sessions, (std::vector<HhmmSpan>{{930, 1130}, {1300, 1500}}));  // last session ends at close
  EXPECT_EQ(plan.open, 930);
  EXPECT_EQ(plan.closeAuction, (HhmmSpan{1457, 1500}));
  EXPECT_EQ(plan.close, 1500);
  SessionPlan bare;
  SplitSessions(bare, {{3, "0930,1130"}});
  EXPECT_EQ(bare.close, 0);
  EXPECT_EQ(bare.openAuction, (HhmmSpan{0, 0}));
  EXPECT_EQ(bare.sessions.back().end, 1130);
}

TEST(TimetableHelpers, TimesAndFrequencies) {
  EXPECT_EQ(YmdHmsToMs(20240102093000), Ms(2024, 1, 2, 9, 30));
  EXPECT_EQ(YmdHmsToMs(999999999), 0);
  EXPECT_EQ(YmdHmsToMs(100000000000000), 0);
  EXPECT_EQ(LocalDate(plat::FromChina(2024, 1, 2, 23, 59)), 20240102);
  struct Hhmm {
    int t, minutes, expected;
  };
  for (const Hhmm& c : {Hhmm{2100, -5, 2055}, Hhmm{0, -5, 2355}, Hhmm{2355, 10, 5}, Hhmm{930, 0, 930}}) {
    EXPECT_EQ(AddHhmmMinutes(c.t, c.minutes), c.expected) << c.t << " " << c.minutes;
  }
  struct Freq {
    const char* text;  // null: absent
    int64_t ms;
    bool warned;
  };
  for (const Freq& c : {Freq{nullptr, 86400000, false}, Freq{"60000", 60000, false}, Freq{"-5", 86400000, true},
                        Freq{"0", 86400000, true}, Freq{"abc", 86400000, true}, Freq{"60000x", 86400000, true},
                        Freq{"", 86400000, true}, Freq{"999", 86400000, true}, Freq{"1000", 1000, false}}) {
    std::string warning;
    const std::string text = c.text ? c.text : "";
    EXPECT_EQ(BarFrequencyMs(c.text ? &text : nullptr, &warning), c.ms) << text;
    EXPECT_EQ(!warning.empty(), c.warned) << text;
  }
}

struct Laid {
  std::vector<std::string> lines;  // "HH:MM:SS kind[ name]" in insertion order
  int bars = 0, notices = 0;
};

Laid LayOut(const TradeCalendar& cal, const SessionPlan& plan, int64_t freq, int64_t startMs) {
  Laid laid;
  LayOutDays(cal, plan, freq, startMs, [&](const TimetableSlot& s) {
    static const char* kinds[] = {"begin", "end", "event", "bar", "notice", "evaluate"};
    std::string line = Text(s.momentMs) + " " + kinds[static_cast<int>(s.kind)];
    if (s.event) line += std::string(" ") + s.event;
    if (s.kind == SlotKind::kTradeBegin || s.kind == SlotKind::kTradeEnd) line += " " + std::to_string(s.market);
    if (s.kind == SlotKind::kBar) ++laid.bars;
    if (s.kind == SlotKind::kNotice) {
      ++laid.notices;
      return;
    }
    laid.lines.push_back(line);
  });
  return laid;
}

size_t Index(const Laid& l, const std::string& line) {
  for (size_t i = 0; i < l.lines.size(); ++i)
    if (l.lines[i] == line) return i;
  return std::string::npos;
}

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cal_.Assign({20240102, 20240103});
    cal_.SetRunWindow(plat::FromChina(2024, 1, 2, 9, 0), plat::FromChina(2024, 1, 3, 15, 0));
  }
  TradeCalendar cal_;
  int64_t start_ = Ms(2024, 1, 2, 9, 0);
};

TEST_F(LayoutTest, OneMinuteBarsOnTheDefaultPlan) {
  TradeCalendar one;
  one.Assign({20240102});
  const Laid l = LayOut(one, SessionPlan{}, 60000, start_);
  EXPECT_EQ(l.bars, 242);
  EXPECT_EQ(l.notices, 0);
  const std::vector<std::string> head(l.lines.begin(), l.lines.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"09:15:00 begin 1", "09:15:00 begin 2", "09:15:00 event openAuction",
                                            "09:25:00 event openAuctionEnd", "09:30:00 event open", "09:30:00 bar",
                                            "09:31:00 bar"}));
  EXPECT_LT(Index(l, "15:00:00 bar"), Index(l, "15:00:00 event closeAuctionEnd"));
  EXPECT_LT(Index(l, "14:57:00 bar"), Index(l, "14:57:00 event closeAuction"));
  const std::vector<std::string> tail(l.lines.end() - 4, l.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"15:30:00 event close", "15:30:00 end 1", "15:30:00 end 2",
                                            "15:40:00 evaluate"}));
}

TEST_F(LayoutTest, BarSpacings) {
  struct Case {
    int64_t freq;
    int bars, notices;  // two days
  };
  for (const Case& c : {Case{300000, 2 * 50, 2 * 242}, Case{86400000, 2, 2 * 242}, Case{3000, 2 * (201 + 99 + 2 * 2401), 0}}) {
    const Laid l = LayOut(cal_, SessionPlan{}, c.freq, start_);
    EXPECT_EQ(l.bars, c.bars) << c.freq;
    EXPECT_EQ(l.notices, c.notices) << c.freq;
  }
  const Laid daily = LayOut(cal_, SessionPlan{}, 86400000, start_);
  EXPECT_EQ(std::count(daily.lines.begin(), daily.lines.end(), "09:30:00 bar"), 2);
  const Laid auction = LayOut(cal_, SessionPlan{}, 3000, start_);
  EXPECT_EQ(auction.lines[3], "09:15:00 bar");
  EXPECT_LT(Index(auction, "09:25:00 bar"), Index(auction, "09:25:00 event openAuctionEnd"));
  EXPECT_LT(Index(auction, "09:29:57 bar"), Index(auction, "09:30:00 event open"));
}

TEST_F(LayoutTest, AStartAtTenLeavesOutTheMorning) {
  const Laid l = LayOut(cal_, SessionPlan{}, 60000, Ms(2024, 1, 2, 10, 0));
  ASSERT_FALSE(l.lines.empty());
  EXPECT_EQ(l.lines.front(), "10:01:00 bar");
  EXPECT_EQ(l.bars, 242 - 31 + 242);
}

TEST_F(LayoutTest, NightSessionsRunPastMidnightAndOpenAfterHolidays) {
  // Fri 5 Jan, Mon 8 Jan (a holiday), Tue 9 Jan, Wed 10 Jan.
  TradeCalendar cal;
  cal.Assign({20240105, 20240109, 20240110});
  cal.SetRunWindow(plat::FromChina(2024, 1, 4, 21, 0), plat::FromChina(2024, 1, 10, 15, 0));
  cal.SetNightSession(true);
  SessionPlan plan;
  SplitSessions(plan, {{1, "2055,2100"}, {3, "2100,0230;0900,1015;1030,1130;1330,1500"}, {2, "1500,1500"}});
  std::vector<int64_t> bars;
  std::vector<std::string> lines;
  LayOutDays(cal, plan, 60000, Ms(2024, 1, 4, 21, 0), [&](const TimetableSlot& s) {
    if (s.kind == SlotKind::kBar) bars.push_back(s.momentMs);
    if (s.kind == SlotKind::kMarketEvent || s.kind == SlotKind::kTradeBegin)
      lines.push_back(std::to_string(LocalDate(s.momentMs / 1000)) + " " + Text(s.momentMs) + " " +
                      (s.event ? s.event : "begin" + std::to_string(s.market)));
  });
  // Tuesday's night session runs into Wednesday morning; Friday's evening precedes a holiday.
  EXPECT_NE(std::find(bars.begin(), bars.end(), Ms(2024, 1, 9, 23, 59)), bars.end());
  EXPECT_NE(std::find(bars.begin(), bars.end(), Ms(2024, 1, 10, 2, 30)), bars.end());
  EXPECT_EQ(std::find(bars.begin(), bars.end(), Ms(2024, 1, 5, 21, 0)), bars.end());
  EXPECT_EQ(std::find(bars.begin(), bars.end(), Ms(2024, 1, 10, 21, 0)), bars.end());  // the last day's evening
  // Tuesday after the Monday holiday: the night markets open with the day session.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "20240109 08:55:00 openAuction"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "20240109 09:00:00 open"), lines.end());
}

// A daily run (no bar spacing) gets one bar per laid-out day, at the first session begin that is
// trading time. Under a night-session benchmark that is 21:00 of a day whose evening holds a night
// session (it trades for the next trading day), else 09:00: around the 2024 Spring Festival closure
// (Fri 9 to Sun 18 Feb) Thursday the 8th gets two (the evening before, and 09:00) and Monday the
// 19th none in its day session. Under the stock benchmark: 09:30 of every trading day.
TEST_F(LayoutTest, DailyBarsAroundASpringFestivalClosure) {
  const std::set<int32_t> days = {20240205, 20240206, 20240207, 20240208,
                                  20240219, 20240220, 20240221};
  const int64_t start = Ms(2024, 2, 5, 9, 0);
  auto dailyBars = [&](bool night) {
    TradeCalendar cal;
    cal.Assign(days);
    cal.SetRunWindow(start / 1000, plat::FromChina(2024, 2, 21, 15, 0));
    cal.SetNightSession(night);
    SessionPlan plan;
    if (night)
      SplitSessions(
          plan,
          {{1, "2055,2100"}, {3, "2100,0230;0900,1015;1030,1130;1330,1500"}, {2, "1500,1500"}});
    std::vector<std::string> bars;
    LayOutDays(cal, plan, 86400000, start, [&](const TimetableSlot& s) {
      if (s.kind == SlotKind::kBar)
        bars.push_back(std::to_string(LocalDate(s.momentMs / 1000)) + " " + Text(s.momentMs));
    });
    return bars;
  };
  EXPECT_EQ(
      dailyBars(true),
      (std::vector<std::string>{
          "20240205 21:00:00", "20240206 21:00:00", "20240207 21:00:00",  // for the 6th to 8th
          "20240208 09:00:00",  // the 8th's evening holds no session: its second call
          "20240219 21:00:00",  // the first call after the closure, for the 20th
          "20240220 21:00:00",  // for the 21st,
          "20240221 09:00:00",  // and the last day's own (its evening is past the end)
      }));
  EXPECT_EQ(dailyBars(false),
            (std::vector<std::string>{"20240205 09:30:00", "20240206 09:30:00", "20240207 09:30:00",
                                      "20240208 09:30:00", "20240219 09:30:00", "20240220 09:30:00",
                                      "20240221 09:30:00"}));
}

}  // namespace
