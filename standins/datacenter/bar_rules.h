// The bar rules of the data-center stand-in that need no store: bars of several units built from
// stored one-minute or daily bars, the period still in progress, and the flat bars of suspended
// days. Times are seconds since 1970; days are cut in China time (UTC+8).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "strategy/DataCenterRecords.h"

namespace dcbar {

constexpr uint32_t kMinute = 1, kDay = 2, kWeek = 3, kMonth = 4, kQuarter = 5, kYear = 6;

// The market's close, seconds after 00:00 China time: a day bar is stamped 00:00, and the store is
// read as if every day bar ended then (the window of a code whose day ends otherwise is made that
// of this close first, ToDayBarWindow).
constexpr int64_t kDayBarEnd = 15 * 3600;

// The end of a code's trading day on the day stamped `day` (00:00 China time), seconds after that
// 00:00: the end of its last day session of the day (tradeday::DayEnd). Its daily bar is complete
// from then on. Null: kDayBarEnd every day.
using DayEnds = std::function<int64_t(int64_t day)>;

// The window [*start, *end] (seconds) of the ends of a code's day bars, each ending at its day's
// end by `ends`, made the window of ends at kDayBarEnd that holds the same bars: only the bars of
// start's and of end's day can differ. A start at a day's 00:00 (or before 1970) holds that day's
// bar whatever its end, and its day's end is not asked.
void ToDayBarWindow(int64_t* start, int64_t* end, const DayEnds& ends);

// Bars of `per` units built from `base`, ascending: one-minute bars (stamped at their end) for
// unit 1, daily bars (stamped 00:00) for the others. Minute bars group in runs of `per` from each
// day's first bar and never cross a day; days group in runs of `per` from the first; weeks
// (Monday to Sunday), months, quarters and years group by calendar period, `per` periods a bar.
// A bar takes the first open and pre_close, the last close and open_interest, the extremes and
// the sums, status 0, and the stamp of its last member. The last bar is in progress unless its
// period has ended at `end` (a run of `per` members, a day's last minute bar at 15:00, a week,
// month, quarter or year from 15:00 of its last trading day on: from the end of that day by
// `ends`, when given); it is kept only when `includeNow`. A period's last trading day is the last day of `tradingDays` (YYYYMMDD, ascending)
// in it when that calendar reaches the period's end, else its last weekday (no calendar: null or
// empty). So a week that a closure ends on Thursday is whole at Thursday's close, and a night
// session of its evening, when there is one, trades for the next trading day and the next period.
// Unit 1 or 2 with `per` 1 returns `base` unchanged.
std::vector<DCBarAns> Aggregate(const std::vector<DCBarAns>& base, uint32_t unit, uint32_t per,
                                int64_t end, bool includeNow,
                                const std::vector<int32_t>* tradingDays = nullptr,
                                const DayEnds& ends = nullptr);

// The end of the last trading day before day number `next` (days since 1970-01-01 of China dates)
// by `ends` (null: 15:00 China time): the last day of `tradingDays` (as Aggregate reads it) before
// it when the calendar holds the day before `next` within its first and last day, else the last
// weekday before it.
int64_t LastTradingDayClose(int64_t next, const std::vector<int32_t>* tradingDays,
                            const DayEnds& ends = nullptr);

// One bar of the day in progress from its minute bars (stamped at that day's 00:00), or false
// when there are none.
bool DayInProgress(const std::vector<DCBarAns>& minutes, DCBarAns* out);

// DayInProgress folded one minute bar at a time, oldest first: Take answers DayInProgress of the
// bars added so far.
class DayFold {
 public:
  void Add(const DCBarAns& minute);
  bool Take(DCBarAns* out) const;

 private:
  DCBarAns bar_{};
  uint32_t firstTime_ = 0;
  bool any_ = false;
};

// Inserts a flat bar (open = close = high = low = pre_close = the previous close, volume and
// money 0, status 1) for each trading day in `days` (00:00 stamps, ascending) after the first bar
// of `bars` on which `bars` has none.
std::vector<DCBarAns> FillPaused(const std::vector<DCBarAns>& bars,
                                 const std::vector<int64_t>& days);

// One adjustment factor: from the day stamped `day` (00:00 China time) on, backward-adjusted prices
// are the stored ones times `factor`.
struct Factor {
  int64_t day;
  double factor;
};

// Price adjustment of stored bars in place, by the factors of their security (ascending by day):
// fq 2 (backward) multiplies open, close, low and high by the factor in force on the bar's day,
// fq 1 (forward) by that factor over the one in force on the day of `ref` (the end of the answer,
// so no later event shows); any other fq changes nothing. pre_close takes its bar's factor too:
// on an ex-rights day the store's pre_close is the ex-rights reference price, so the adjusted
// pre_close equals the adjusted close before it. Volume and money stay as stored.
void Adjust(std::vector<DCBarAns>* bars, const std::vector<Factor>& factors, int fq, int64_t ref);

// 00:00 China time of the day of t (seconds).
int64_t ChinaDay(int64_t t);

}  // namespace dcbar
