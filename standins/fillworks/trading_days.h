// The trading day of an instant for a code, worked out once for each part of a China day: a
// strategy's bar asks it several times (the position's books, its price rule), at instants that
// share it. One trade object's (under its lock); nothing throws but on memory exhaustion.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "marketrule/TradingDay.h"
#include "platform/china_time.h"

namespace fillworks {

// A trading day: its date (YYYYMMDD) and its China day number (days since 1970-01-01).
struct TradingDay {
  int32_t ymd = 0;
  int64_t number = 0;
};

class KeptTradingDays {
 public:
  // calendar.DayOf(code, the second of ms), kept per code with the part of the instant's China day
  // it holds for: tradeday::TradingDayOf answers alike for every instant of a date before the
  // code's night session begins on it (Calendar::NightBegin), and for every one from then on. The
  // two parts asked last are kept: a bar asks at its own instant and at its last price's, which
  // lies in the part before it at the first bars of a part.
  TradingDay At(tradeday::Calendar& calendar, const std::string& code, int64_t ms) {
    // The part asked last of the code asked last answers here, without a call.
    const int64_t second = plat::FloorDiv(ms, 1000);
    if (last_ && second >= last_->second.latest.from && second < last_->second.latest.to &&
        last_->first == code)
      return last_->second.latest.day;
    return Find(calendar, code, ms);
  }
  // Forgets every day kept (the calendar's handle changed).
  void Clear() {
    kept_.clear();
    last_ = nullptr;
  }

 private:
  struct Part {
    int64_t from = 0;  // the seconds [from, to) the day holds for
    int64_t to = 0;
    TradingDay day;
  };
  struct Parts {
    Part latest, before;
  };
  // At for any other instant or code.
  TradingDay Find(tradeday::Calendar& calendar, const std::string& code, int64_t ms);
  std::unordered_map<std::string, Parts> kept_;
  std::pair<const std::string, Parts>* last_ = nullptr;  // the code asked last, in kept_
};

}  // namespace fillworks
