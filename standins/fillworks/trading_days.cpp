// The trading day of an instant, kept per code for the part of the day it holds for
// (trading_days.h).
#include "trading_days.h"

#include <algorithm>

#include "answers.h"
#include "platform/china_time.h"

namespace fillworks {

TradingDay KeptTradingDays::At(tradeday::Calendar& calendar, const std::string& code, int64_t ms) {
  const int64_t second = FloorSeconds(ms);
  auto [it, added] = kept_.try_emplace(code);
  Kept& k = it->second;
  if (!added && second >= k.from && second < k.to) return k.day;
  // The instant's China day, split where the code's night session begins on its date (none: the
  // whole day is one part).
  constexpr int64_t kDay = 86400;
  const int64_t midnight = ChinaDayStart(ChinaDay(ms));
  const int32_t night = calendar.NightBegin(code, plat::ChinaDate(second));
  const int64_t split = midnight + (night == tradeday::kNoNightSession ? kDay : std::clamp<int64_t>(night, 0, kDay));
  k.from = second >= split ? split : midnight;
  k.to = second >= split ? midnight + kDay : split;
  const int32_t ymd = calendar.DayOf(code, second);
  k.day = TradingDay{ymd, DayNumberOfYmd(ymd)};
  return k.day;
}

}  // namespace fillworks
