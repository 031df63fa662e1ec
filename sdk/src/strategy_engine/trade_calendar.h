// The engine's trading calendar: the trading days of one run (YYYYMMDD, ascending) with the
// night-session rules that decide whether an instant lies inside a trading day, and the date
// arithmetic the start-up and the timetable need. Every date and time is China time.
//
// Threads: the days are assigned once during start-up, before any timer exists, and only read
// afterwards (the timer manager's filter reads them on the engine thread); the night-session
// flag is atomic because the timetable sets it while the filter may already be installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

// YYYYMMDD plus n calendar days (n may be negative).
int32_t AddDays(int32_t date, int n);
// Weekday of a YYYYMMDD date: 0 Sunday .. 6 Saturday.
int WeekdayOf(int32_t date);
// "YYYY-MM-DD" of a YYYYMMDD date.
std::string DashedDate(int32_t date);
// Index of the last element of an ascending array not greater than key; -1 when there is none.
int FindDayIndex(const std::vector<uint32_t>& days, uint32_t key);

// StringToTime: the time texts of the run, in China time.
#include "helper/TimeText.h"  // IWYU pragma: export

class TradeCalendar {
 public:
  // Replaces the days (done once per run, before any timer exists).
  void Assign(std::set<int32_t> days) { days_ = std::move(days); }
  const std::set<int32_t>& Days() const { return days_; }
  bool Contains(int32_t date) const { return days_.count(date) != 0; }

  // The run's start and end instants (seconds): their days close the night sessions at the ends
  // of the run.
  void SetRunWindow(int64_t startSeconds, int64_t endSeconds);
  // The day in whose evening the night session the run's end lies in begins (YYYYMMDD): the end
  // day for an end in its evening (tradeday::kEveningBegins on), the day before for one in its
  // small hours (before tradeday::kSmallHoursEnd: a Saturday's, Friday); 0 for an end in the day.
  int32_t EndNightEvening() const { return endEvening_; }
  // Whether that evening holds a night session (its next weekday trades), which the days, ending
  // with the end day, cannot tell (Friday's, when the end lies in Saturday's small hours; the end
  // day's own): the engine sets it from the whole calendar.
  void SetEndEveningTrades(bool trades) { endEveningTrades_ = trades; }
  // Set by the timetable when the benchmark trades a night session (on some day of the run).
  void SetNightSession(bool on) { night_.store(on); }
  bool NightSession() const { return night_.load(); }
  // The days from which the benchmark's rules hold a night session or none (ascending; before the
  // first, the first's word), set once by the timetable before SetNightSession; none set: every
  // day holds one when NightSession does.
  void SetNightDays(std::vector<std::pair<int32_t, bool>> changes) { nightDays_ = std::move(changes); }
  // Whether the rules of date hold a night session (its evening's, when the evening holds one).
  bool NightOn(int32_t date) const;

  // A trading day whose evening holds no night session: the next weekday does not trade
  // (tradeday::EveningHasNightSession, the rule the trading day of an order counts by).
  bool IsBeforeHoliday(int32_t date) const;
  // A trading day whose previous working day (Monday: Friday) held no night session in its
  // evening: it does not trade.
  bool IsAfterHoliday(int32_t date) const;

  // Whether an instant lies inside a trading day. Without night sessions (NightSession, or the
  // NightOn of the day whose evening the instant's small hours or evening belong to): its date is
  // a trading day. With them (the small hours and the evening as tradeday::kSmallHoursEnd and
  // kEveningBegins part a day): not in the small hours of the run's first day (the night session
  // before the start), not in the evening of a day before a holiday, nor in that of the run's
  // last day unless the end lies in it; the night session the end lies in (EndNightEvening), when
  // its evening holds one (SetEndEveningTrades), runs to the end and on past midnight, within the
  // run's end margin, whatever calendar day the end falls on; the small hours of a Saturday belong
  // to Friday's night session when Friday's evening holds one; otherwise its date is a trading day.
  bool IsTradeTime(int64_t seconds) const;
  // IsTradeTime of an engine-clock value (100-ns ticks, truncated to seconds): the timer filter.
  bool TradeDayFilter(int64_t ticks) const;

  // The date of the latest trading instant found stepping back one day at a time (keeping the
  // time of day) from the clock, at most 30 steps; 0 when there is none. Never the clock's day.
  int LastTradeDay(int64_t clockTicks) const;

  // The days as decimal texts joined by sep.
  std::string Joined(const char* sep) const;

 private:
  std::set<int32_t> days_;
  std::atomic<bool> night_{false};
  std::vector<std::pair<int32_t, bool>> nightDays_;  // SetNightDays
  int32_t startDay_ = 0;
  int32_t endDay_ = 0;
  int32_t endEvening_ = 0;         // EndNightEvening
  bool endEveningTrades_ = false;  // that evening holds a night session
};
