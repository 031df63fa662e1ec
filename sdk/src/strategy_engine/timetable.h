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
#include <memory>
#include <string>
#include <vector>

#include "strategy/DataCenterRecords.h"

class TradeCalendar;

struct HhmmSpan {
  int begin = 0;
  int end = 0;
  bool operator==(const HhmmSpan&) const = default;
};

// Trading hours used for every day of the run; the defaults serve when the rules give none.
struct SessionPlan {
  HhmmSpan openAuction{915, 925};
  std::vector<HhmmSpan> sessions{{930, 1130}, {1300, 1500}};  // an end below its begin runs past midnight
  int open = 930;
  HhmmSpan closeAuction{1457, 1500};
  int close = 1530;
};

// "HHMM,HHMM;HHMM,HHMM": the pairs of the pieces that hold a comma (numbers read like atol).
std::vector<HhmmSpan> ParseSessionText(const std::string& text);

// One time rule of the benchmark: 1 opening auction, 2 closing auction, 3 continuous trading.
struct SessionRule {
  int type = 0;
  std::string text;
};
// Fills the plan from the rules; with no rules the defaults stay. The last session ends at close.
void SplitSessions(SessionPlan& plan, const std::vector<SessionRule>& rules);

// Milliseconds of a YYYYMMDDHHMMSS value in China time; 0 outside 1000000000..99999999999999.
int64_t YmdHmsToMs(int64_t v);
// YYYYMMDD of an instant (0: now), China time.
int32_t LocalDate(int64_t seconds);
// HHMM plus minutes (may be negative), wrapping at midnight.
int AddHhmmMinutes(int hhmm, int minutes);

// The bar spacing from the exParams text: one day when absent, negative, not a whole number, 0 or
// below 1000 ms (each bar is a timer laid out in advance). *warning says why a text was replaced.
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
// the firing order of equal moments). Moments at or before startMs, or that the calendar does
// not accept as trading time, are left out.
void LayOutDays(const TradeCalendar& calendar, const SessionPlan& plan, int64_t frequencyMs, int64_t startMs,
                const std::function<void(const TimetableSlot&)>& add);
