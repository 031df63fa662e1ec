#include "strategy_engine/trade_calendar.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "helper/helper.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"
#include "strategy_engine/cron_timer.h"

namespace {

using cron_timer::kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

// Noon of a date keeps the arithmetic clear of any day boundary.
int64_t NoonOf(int32_t date) { return plat::FromChina(date / 10000, date / 100 % 100, date % 100, 12); }

}  // namespace

int32_t AddDays(int32_t date, int n) { return plat::ChinaDate(NoonOf(date) + static_cast<int64_t>(n) * 86400); }

int WeekdayOf(int32_t date) { return plat::ToChina(NoonOf(date)).weekday; }

std::string DashedDate(int32_t date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
  return text;
}

int FindDayIndex(const std::vector<uint32_t>& days, uint32_t key) {
  int lo = 0;
  int hi = static_cast<int>(days.size()) - 1;
  int found = -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (days[static_cast<size_t>(mid)] <= key) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

void TradeCalendar::SetRunWindow(int64_t startSeconds, int64_t endSeconds) {
  startDay_ = plat::ChinaDate(startSeconds);
  endDay_ = plat::ChinaDate(endSeconds);
  const int64_t endTimeOfDay = endSeconds - plat::ChinaMidnight(endDay_);
  endEvening_ = endTimeOfDay >= tradeday::kEveningBegins  ? endDay_
                : endTimeOfDay < tradeday::kSmallHoursEnd ? AddDays(endDay_, -1)
                                                          : 0;
}

bool TradeCalendar::IsBeforeHoliday(int32_t date) const {
  return Contains(date) && !tradeday::EveningHasNightSession(date, [this](int32_t d) { return Contains(d); });
}

bool TradeCalendar::IsAfterHoliday(int32_t date) const {
  if (!Contains(date)) return false;
  const int weekday = WeekdayOf(date);
  if (weekday == 0 || weekday == 6) return false;
  // The evening of the weekday before held no night session.
  return !tradeday::EveningHasNightSession(AddDays(date, weekday == 1 ? -3 : -1),
                                           [this](int32_t d) { return Contains(d); });
}

bool TradeCalendar::NightOn(int32_t date) const {
  if (nightDays_.empty()) return true;
  auto it = std::upper_bound(nightDays_.begin(), nightDays_.end(), date,
                             [](int32_t d, const std::pair<int32_t, bool>& c) { return d < c.first; });
  return it == nightDays_.begin() ? it->second : (it - 1)->second;
}

bool TradeCalendar::IsTradeTime(int64_t seconds) const {
  const int32_t date = plat::ChinaDate(seconds);
  if (!NightSession()) return Contains(date);
  const int64_t timeOfDay = seconds - plat::ChinaMidnight(date);
  const bool smallHours = timeOfDay < tradeday::kSmallHoursEnd;
  const bool evening = timeOfDay >= tradeday::kEveningBegins;
  // The evening of a day whose rules hold no night session, and the small hours after it, are
  // those of a calendar without night sessions.
  if ((evening && !NightOn(date)) || (smallHours && !NightOn(AddDays(date, -1)))) return Contains(date);
  // The small hours of the start day belong to the night session of the evening before, which
  // began before the run: not in it. The start day's own day session is.
  if (date == startDay_ && smallHours) return false;
  // The night session the end lies in runs to the end and on past midnight (the days end with the
  // end day: whether its evening holds a night session is the engine's word), also when the end
  // falls in the small hours of a day after it that does not trade (Friday's session, an end on
  // Saturday); none of an end day whose end comes before its evening.
  if (endEvening_ != 0 &&
      ((evening && date == endEvening_) || (smallHours && AddDays(date, -1) == endEvening_)))
    return endEveningTrades_;
  if (date == endDay_ && evening) return false;
  if (evening && IsBeforeHoliday(date)) return false;
  // A Saturday's small hours: Friday's night session, when its evening holds one.
  if (smallHours && WeekdayOf(date) == 6)
    return tradeday::EveningHasNightSession(AddDays(date, -1), [this](int32_t d) { return Contains(d); });
  return Contains(date);
}

bool TradeCalendar::TradeDayFilter(int64_t ticks) const { return IsTradeTime(ticks / kTicksPerSecond); }

int TradeCalendar::LastTradeDay(int64_t clockTicks) const {
  int64_t t = clockTicks;
  for (int i = 0; i < 30; ++i) {
    t -= kTicksPerDay;
    if (IsTradeTime(t / kTicksPerSecond)) return TicksToDate(t);
  }
  return 0;
}

std::string TradeCalendar::Joined(const char* sep) const {
  std::string text;
  for (int32_t d : days_) {
    if (!text.empty()) text += sep;
    text += std::to_string(d);
  }
  return text;
}
