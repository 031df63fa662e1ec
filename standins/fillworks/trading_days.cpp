// The trading day of an instant, kept per code for the part of the day it holds for
// (trading_days.h).
#include "trading_days.h"

#include <algorithm>

#include "answers.h"
#include "platform/china_time.h"

namespace fillworks {

TradingDay KeptTradingDays::Find(tradeday::Calendar& calendar, const std::string& code,
                                 int64_t ms) {
  const int64_t second = FloorSeconds(ms);
  if (!last_ || last_->first != code) last_ = &*kept_.try_emplace(code).first;
  Parts& parts = last_->second;
  if (second >= parts.latest.from && second < parts.latest.to) return parts.latest.day;
  if (second >= parts.before.from && second < parts.before.to) {
    std::swap(parts.latest, parts.before);
    return parts.latest.day;
  }
  // The instant's China day, split where the code's night session begins on its date (none: the
  // whole day is one part).
  constexpr int64_t kDay = 86400;
  const int64_t midnight = ChinaDayStart(ChinaDay(ms));
  const int32_t night = calendar.NightBegin(code, plat::ChinaDate(second));
  const int64_t split =
      midnight + (night == tradeday::kNoNightSession ? kDay : std::clamp<int64_t>(night, 0, kDay));
  Part part;
  part.from = second >= split ? split : midnight;
  part.to = second >= split ? midnight + kDay : split;
  const int32_t ymd = calendar.DayOf(code, second);
  part.day = TradingDay{ymd, DayNumberOfYmd(ymd)};
  parts.before = parts.latest;
  parts.latest = part;
  return part.day;
}

}  // namespace fillworks
