// The daily timetable: the trading sessions of the benchmark (SessionPlan) and the layout of every
// trading day of a run as timed slots (market events, trade begin and end, bars, minute notices,
// the evaluation). The layout only computes moments; the engine turns each slot into a one-shot
// timer (SetDefSchedule), which keeps the layout testable and measurable on its own.
//
// Units: days YYYYMMDD, times of day HHMM (930 is 09:30; 0 means none), moments milliseconds
// since 1970; every date and time is China time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"
#include "strategy/DataCenterRecords.h"
#include "strategy_engine/trade_calendar.h"


struct HhmmSpan {
  int begin = 0;
  int end = 0;
  bool operator==(const HhmmSpan&) const = default;
};

// The continuous sessions when the rules give none: 09:30-11:30 and 13:00-15:00.
std::vector<HhmmSpan> DefaultSessions();

// Trading hours of a day; the defaults serve when the rules give none.
struct SessionPlan {
  HhmmSpan openAuction{915, 925};
  std::vector<HhmmSpan> sessions = DefaultSessions();  // an end below its begin runs past midnight
  int open = 930;
  HhmmSpan closeAuction{1457, 1500};
  int close = 1530;
  bool operator==(const SessionPlan&) const = default;
  // The first session runs past midnight: a night session, which begins in the evening.
  bool Night() const { return !sessions.empty() && sessions.front().end < sessions.front().begin; }
};

// "HHMM,HHMM;HHMM,HHMM": the first two numbers of each piece that holds two, read as
// tradeday::SessionTextPieces reads them; a piece with a number it cannot read is left out.
std::vector<HhmmSpan> ParseSessionText(const std::string& text);

// One time rule of the benchmark: 1 opening auction, 2 closing auction, 3 continuous trading.
struct SessionRule {
  int type = 0;
  std::string text;
};
// Fills the plan from the rules; with no rules the defaults stay. The last session ends at close.
void SplitSessions(SessionPlan& plan, const std::vector<SessionRule>& rules);

// The plan of a day from the benchmark's rule set in force on it (tradeday::DayTimeRules): on a
// futures contract's last trading day its last-day sessions, which keep their own end (the
// closing auction and the close stay the market's). A set without time rules: the defaults.
SessionPlan DayPlanOf(const MarketRuleSet& set, int32_t day);

// The plans of a run's days, kept as the days from which the plan changes: each day's plan is that
// of the rules in force on it. A run whose days fall under one rule holds one plan.
class DayPlans {
 public:
  DayPlans() = default;  // the defaults on every day
  explicit DayPlans(SessionPlan plan) { changes_.push_back({0, std::move(plan)}); }
  // The plan from day `from` on (days ascending); one equal to the plan before it adds nothing.
  void Add(int32_t from, SessionPlan plan);
  // The plan of a day; before the first change, the first plan.
  const SessionPlan& Of(int32_t day) const;
  // The days from which a night session starts or stops, with whether one runs from then on.
  std::vector<std::pair<int32_t, bool>> NightChanges() const;
  // The first plan with a night session; null when none has one.
  const SessionPlan* FirstNight() const;

 private:
  std::vector<std::pair<int32_t, SessionPlan>> changes_;  // ascending by day
  SessionPlan defaults_;
};

// The plans of `days` (ascending; those before fromDay left out) under code's rules in force on
// each: the rules of startDay first (they hold for the days before the first one asked), then
// one question of the handle a day. A day whose rules give no time rule keeps the plan before it.
DayPlans ReadDayPlans(IMrHandle* handle, const std::string& code, int32_t startDay, const std::set<int32_t>& days,
                      int32_t fromDay);

// Tells the calendar the days whose plans hold a night session (TradeCalendar::SetNightDays, then
// SetNightSession when one does) and returns the first plan that holds one; null when none does
// (the calendar is left without night sessions).
const SessionPlan* MarkNightDays(TradeCalendar& calendar, const DayPlans& plans);

// Milliseconds of a YYYYMMDDHHMMSS value in China time; 0 outside 1000000000..99999999999999.
int64_t YmdHmsToMs(int64_t v);
// YYYYMMDD of an instant (0: now), China time.
int32_t LocalDate(int64_t seconds);
// HHMM plus minutes (may be negative), wrapping at midnight.
int AddHhmmMinutes(int hhmm, int minutes);

// The bar spacing from the exParams text: one day when absent, negative, not a whole number, 0 or
// below 1000 ms (each bar is a timer laid out in advance). *warning says why a present text was
// replaced (a negative one included).
int64_t BarFrequencyMs(const std::string* text, std::string* warning);

enum class SlotKind { kTradeBegin, kTradeEnd, kMarketEvent, kBar, kNotice, kEvaluate };

struct TimetableSlot {
  int64_t momentMs = 0;
  SlotKind kind = SlotKind::kBar;
  int market = 0;                 // trade begin and end
  const char* event = nullptr;    // market events (static texts)
  std::shared_ptr<DCBarAns> bar;  // bars: one record per session and day, shared by its bars
};

// Lays out every day of the calendar from the start day on, in insertion order (which decides
// the firing order of equal moments), calling add(const TimetableSlot&) for each slot. Moments at
// or before startMs, or that the calendar does not accept as trading time, are left out. A
// template, so that the caller's add runs inline for each of the year's tens of thousands of bars.
template <class Add>
void LayOutDays(const TradeCalendar& calendar, const DayPlans& plans, int64_t frequencyMs, int64_t startMs,
                Add&& add);
// Every day under one plan.
template <class Add>
void LayOutDays(const TradeCalendar& calendar, const SessionPlan& plan, int64_t frequencyMs, int64_t startMs,
                Add&& add) {
  LayOutDays(calendar, DayPlans(plan), frequencyMs, startMs, std::forward<Add>(add));
}

// The security whose sessions lay out a run's timetable: the exParams' "sys_benchmark", else
// "sh000001".
inline std::string TimetableBenchmark(const std::map<std::string, std::string>& exParams) {
  const auto bench = exParams.find("sys_benchmark");
  return bench != exParams.end() && !bench->second.empty() ? bench->second : "sh000001";
}

// The daily evaluation's time of day (HHMM): a day's results are stored then.
inline constexpr int kEvaluateHhmm = 1540;
// Its seconds after China midnight.
inline constexpr int64_t kEvaluateSeconds = (kEvaluateHhmm / 100 * 60 + kEvaluateHhmm % 100) * 60;

namespace timetable_detail {

inline constexpr int64_t kDayMs = 86400000;
inline constexpr int64_t kMinuteMs = 60000;
inline constexpr int64_t kAuctionBarMs = 3000;

inline int64_t MomentOf(int32_t day, int hhmm) { return YmdHmsToMs(static_cast<int64_t>(day) * 1000000 + hhmm * 100); }

// The China midnight (ms) of the first day laid out for a run starting at startMs: the start's
// day, the day before for a start before 08:00.
inline int64_t FirstDayMs(int64_t startMs) { return startMs / kDayMs * kDayMs - 28800000; }

}  // namespace timetable_detail

template <class Add>
void LayOutDays(const TradeCalendar& calendar, const DayPlans& plans, int64_t frequencyMs, int64_t startMs,
                Add&& add) {
  using timetable_detail::kAuctionBarMs;
  using timetable_detail::kDayMs;
  using timetable_detail::kMinuteMs;
  using timetable_detail::MomentOf;
  const bool night = calendar.NightSession();
  const int64_t threshold = timetable_detail::FirstDayMs(startMs);
  // Without night sessions a moment is trading time exactly when its China day is a trading day:
  // the calendar is asked once per day, not once per bar.
  int64_t knownDay = INT64_MIN;
  bool knownTrading = false;
  auto tradeTime = [&](int64_t ms) {
    const int64_t seconds = ms / 1000;
    if (night) return calendar.IsTradeTime(seconds);
    const int64_t local = seconds + 28800;
    const int64_t day = plat::FloorDiv(local, 86400);
    if (day != knownDay) {
      knownDay = day;
      knownTrading = calendar.IsTradeTime(seconds);
    }
    return knownTrading;
  };
  // One slot through the common tests: a time, a trading instant, after the start.
  auto timed = [&](int32_t day, int hhmm, SlotKind kind, int market, const char* event) {
    if (hhmm == 0) return;
    const int64_t t = MomentOf(day, hhmm);
    if (!tradeTime(t) || t <= startMs) return;
    TimetableSlot slot;
    slot.momentMs = t;
    slot.kind = kind;
    slot.market = market;
    slot.event = event;
    add(static_cast<const TimetableSlot&>(slot));
  };
  // The bars of one session and day share one record and one slot: only the moment changes.
  auto newBar = [] {
    TimetableSlot slot;
    slot.kind = SlotKind::kBar;
    slot.bar = std::make_shared<DCBarAns>(DCBarAns{});
    return slot;
  };
  auto bar = [&](int64_t t, TimetableSlot& slot) {
    slot.momentMs = t;
    add(static_cast<const TimetableSlot&>(slot));
  };

  int32_t previousDay = 0;  // the calendar's trading day before day
  for (int32_t day : calendar.Days()) {
    const int32_t before = previousDay;
    previousDay = day;
    if (MomentOf(day, 0) < threshold) continue;
    const SessionPlan& plan = plans.Of(day);
    if (plan.open > 0) {
      // The first day of a night session's rule opens with its day session too: the evening
      // before held none.
      if (night && plan.Night() && plan.sessions.size() >= 2 &&
          (calendar.IsAfterHoliday(day) || (before != 0 && !plans.Of(before).Night()))) {
        // Night markets open after a holiday with the day session.
        const int second = plan.sessions[1].begin;
        timed(day, AddHhmmMinutes(plan.sessions[0].begin, -5), SlotKind::kTradeBegin, 2, nullptr);
        timed(day, AddHhmmMinutes(second, -5), SlotKind::kMarketEvent, 0, "openAuction");
        timed(day, second, SlotKind::kMarketEvent, 0, "openAuctionEnd");
        timed(day, second, SlotKind::kMarketEvent, 0, "open");
      }
      timed(day, plan.openAuction.begin, SlotKind::kTradeBegin, 1, nullptr);
      timed(day, plan.openAuction.begin, SlotKind::kTradeBegin, 2, nullptr);
      timed(day, plan.openAuction.begin, SlotKind::kMarketEvent, 0, "openAuction");
      if (frequencyMs == kAuctionBarMs) {
        auto record = newBar();
        int64_t t = MomentOf(day, plan.openAuction.begin);
        const int64_t auctionEnd = MomentOf(day, plan.openAuction.end);
        for (; t <= auctionEnd && t > startMs; t += kAuctionBarMs) bar(t, record);
        timed(day, plan.openAuction.end, SlotKind::kMarketEvent, 0, "openAuctionEnd");
        const int64_t openAt = MomentOf(day, plan.open);
        for (; t < openAt && t > startMs; t += kAuctionBarMs) bar(t, record);
        timed(day, plan.open, SlotKind::kMarketEvent, 0, "open");
      } else {
        timed(day, plan.openAuction.end, SlotKind::kMarketEvent, 0, "openAuctionEnd");
        timed(day, plan.open, SlotKind::kMarketEvent, 0, "open");
      }
    }
    bool dailyBarDone = false;
    for (const HhmmSpan& session : plan.sessions) {
      const int64_t begin = MomentOf(day, session.begin);
      int64_t end = MomentOf(day, session.end);
      if (end < begin) {
        const int32_t next = plat::ChinaDate(MomentOf(day, 1200) / 1000 + 86400);
        end = MomentOf(next, session.end);
      }
      // A session inside one calendar day of a run without night sessions is trading time as a
      // whole or not at all: its bars skip the per-moment test.
      const bool wholeSession = !night && plat::ChinaDate(begin / 1000) == plat::ChinaDate(end / 1000);
      if (wholeSession && !tradeTime(begin)) continue;
      auto record = newBar();
      for (int64_t t = begin; t <= end; t += frequencyMs) {
        if (dailyBarDone) break;
        if (t <= startMs || (!wholeSession && !tradeTime(t))) continue;
        bar(t, record);
        if (frequencyMs >= kDayMs) dailyBarDone = true;
      }
      if (frequencyMs > kMinuteMs) {
        TimetableSlot notice;
        notice.kind = SlotKind::kNotice;
        for (int64_t m = begin; m <= end; m += kMinuteMs) {
          if (m <= startMs || (!wholeSession && !tradeTime(m))) continue;
          notice.momentMs = m;
          add(static_cast<const TimetableSlot&>(notice));
        }
      }
    }
    if (plan.closeAuction.begin > 0) {
      timed(day, plan.closeAuction.begin, SlotKind::kMarketEvent, 0, "closeAuction");
      timed(day, plan.closeAuction.end, SlotKind::kMarketEvent, 0, "closeAuctionEnd");
    }
    if (plan.close > 0) {
      timed(day, plan.close, SlotKind::kMarketEvent, 0, "close");
      timed(day, plan.close, SlotKind::kTradeEnd, 1, nullptr);
      timed(day, plan.close, SlotKind::kTradeEnd, 2, nullptr);
    }
    timed(day, kEvaluateHhmm, SlotKind::kEvaluate, 0, nullptr);
  }
}
