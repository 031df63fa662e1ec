// The trading day an instant belongs to, for a security: one answer for the engine's trade bridge
// (which orders of a backtest it takes: an order of a trading day whose results are stored, or
// that the run will never store, is refused) and the trade-matching stand-in (the day an order
// lapses on after its market's trade end, the orders a day's query answers).
//
// A night session belongs to the next trading day: the session of calendar day D that begins in
// the evening (after D's day session and its 15:40 evaluation) trades for the trading day after D,
// as the market rules' trade date counts it. A security has a night session when the first
// session of its continuous-trading rule begins later in the day than the second
// ("2100,0230;0900,1015;..."), and an evening holds it only when the next weekday trades
// (EveningHasNightSession: the one rule of the timetable, the trade bridge, the trade stand-in
// and the Python trade date). Session texts are read here alone (SessionTextPieces). Dates are
// YYYYMMDD, times epoch seconds, China time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "marketrule/IMrHandle.h"

namespace tradeday {

inline constexpr int32_t kNoNightSession = -1;

// One piece of a session text (the text between two ";"): its numbers, those between its ",",
// each read as std::stoi reads it (leading blanks and a sign, the digits, anything after them
// ignored); empty numbers are skipped. error: "invalid stoi argument" (a number without digits)
// or "stoi argument out of range" (beyond int32); the numbers then hold those before it.
struct SessionPiece {
  std::vector<int32_t> numbers;
  const char* error = nullptr;
};
// The pieces of a market rule's session text "HHMM,HHMM;HHMM,HHMM;..." in order, empty pieces
// left out: the one reading of the text for the timetable, the trading day and the Python
// session functions.
std::vector<SessionPiece> SessionTextPieces(std::string_view text);
// Seconds after midnight of a time of day written HHMM (930: 09:30).
inline int32_t HhmmSeconds(int32_t hhmm) { return (hhmm / 100 * 60 + hhmm % 100) * 60; }

// The next weekday (Monday to Friday) after date.
int32_t NextWeekday(int32_t date);
// Whether the evening of `day` holds a night session (for a security that trades one): `day`
// trades and so does the next weekday (a Friday's evening when the Monday trades). No night
// session before a closed weekday, however short the closure. trades(date) answers whether a date
// is a trading day.
template <class Trades>
bool EveningHasNightSession(int32_t day, const Trades& trades) {
  return trades(day) && trades(NextWeekday(day));
}

// One time rule of a market rule set as it holds on a day: its type (1 opening auction, 2 closing
// auction, 3 continuous trading, others as the rules name them) and its session text (a view into
// the handle's tables, valid until the rules are reloaded).
struct DayTimeRule {
  int32_t type = 0;
  std::string_view text;
};
// The time rules of `set` (the rules in force on date) that hold on date, in the set's order: on a
// futures contract's last trading day (date equals the set's dead date, where the rules write it)
// a last-day rule (type 5) gives the continuous sessions, in place of the continuous rule; on any
// other day it is left out. *lastDay (when given) says whether it took that place.
std::vector<DayTimeRule> DayTimeRules(const MarketRuleSet& set, int32_t date, bool* lastDay = nullptr);

// Seconds after China midnight at which the night session of code begins under its
// continuous-trading rule in force on date, or kNoNightSession (no such session, no rule, no
// handle); the opening auction that ends where the night session begins ("2055,2100") is part of
// it. Any thread the handle may be asked on; nothing kept.
int32_t NightSessionBegin(IMrHandle* h, std::string_view code, int32_t date);

// Seconds after China midnight at which a day's trading ends unless its rules say otherwise: the
// close of stocks and of most futures.
inline constexpr int32_t kDayClose = 15 * 3600;

// Seconds after China midnight at which code's trading day ends on date: the end of its last day
// session under its rules in force on date, the later of its continuous sessions' last one and
// its closing auction (a stock's "1457,1500": 15:00; a bond future's "1300,1515": 15:15; an index
// future's 15:15 before its rule of 2016-01-01, 15:00 after it); on a futures contract's last trading
// day the end of its last-day sessions (DayTimeRules: zjTF2403 on 2024-03-08, 11:30). A code's daily bar is complete
// from then on. kDayClose without a handle or a rule of the code. Any thread the handle may be
// asked on; nothing kept.
int32_t DayEnd(IMrHandle* h, std::string_view code, int32_t date);

// The trading day of the instant `seconds` among the ascending trading days `days`:
// - in a night session (from nightBegin on; kNoNightSession: none) the next trading day when the
//   evening of the instant's last trading day holds one (EveningHasNightSession), else that day
//   (before a closed weekday the evening stays on its day);
// - before nightBegin on a calendar day that does not trade (the small hours of a Saturday, and
//   the rest of a closed day), the day the previous evening's session belongs to;
// - otherwise the last trading day not after the instant's date.
// An instant outside the calendar (days empty, or before its first day or after its last) belongs
// to its own date.
int32_t TradingDayOf(const std::vector<int32_t>& days, int64_t seconds, int32_t nightBegin);

// The security code the market rules know an order's security by, from the two texts an order
// record gives: the market's first two characters in lower case before the code ("SH" and
// "600000": "sh600000"; "sq" and "au2406": "sqau2406"), unless the code starts with them already;
// without a market, a code that starts with two letters ("sh600000") as it stands.
std::string OrderCode(std::string_view secCd, std::string_view market);

// The calendar of a market-rule handle (its trading days, read once) with the night sessions of
// the codes asked (read again when the date asked changes). Any thread: one lock guards it.
// Without a handle, or when the handle answers no trading day, every instant belongs to its own
// date.
class Calendar {
 public:
  explicit Calendar(IMrHandle* handle = nullptr) : handle_(handle) {}
  Calendar(const Calendar&) = delete;
  Calendar& operator=(const Calendar&) = delete;

  // The handle the calendar reads (borrowed; it must outlive every later call). Set before the
  // calendar is asked from other threads.
  void SetHandle(IMrHandle* handle);
  // The trading day of the instant `seconds` for code (TradingDayOf with code's night session on
  // the instant's date). An empty code has no night session.
  int32_t DayOf(std::string_view code, int64_t seconds);
  // NightSessionBegin(handle, code, date), kept per code until a code is asked for another date.
  int32_t NightBegin(std::string_view code, int32_t date);
  // DayEnd(handle, code, date), the last two dates asked of each code kept (a daily window asks of
  // its first and its last day in turn; kDayClose without a handle).
  int32_t DayEndOf(std::string_view code, int32_t date);
  // The first trading day after date; 0 when the calendar holds none.
  int32_t DayAfter(int32_t date);
  // The calendar's trading days, ascending (empty without a handle). The reference stays valid
  // until SetHandle.
  const std::vector<int32_t>& Days();

 private:
  const std::vector<int32_t>& DaysLocked();
  int32_t NightBeginLocked(std::string_view code, int32_t date);
  std::mutex mu_;
  IMrHandle* handle_ = nullptr;
  bool loaded_ = false;
  std::vector<int32_t> days_;
  // An answer kept per code: the date it was asked for and the answer.
  struct OnDate {
    int32_t date = 0;
    int32_t value = 0;
  };
  std::map<std::string, OnDate, std::less<>> nights_;   // NightSessionBegin
  struct TwoDates {  // the newer first
    OnDate kept[2] = {{INT32_MIN, 0}, {INT32_MIN, 0}};
  };
  std::map<std::string, TwoDates, std::less<>> dayEnds_;  // DayEnd
  // The last DayOf answered (a position is valued and booked at one instant: asked twice a row),
  // forgotten with what it was worked out from: at SetHandle and whenever a night session is read.
  struct LastDay {
    std::string code;
    int64_t seconds = 0;
    int32_t day = 0;
    bool known = false;
  } last_;
};

}  // namespace tradeday

namespace tradeday {

// The parts of a calendar day that the whole-day questions of a night-session calendar ask about,
// in seconds after China midnight (an instant's own trading day is TradingDayOf's): the small
// hours before kSmallHoursEnd, which belong to the night session of the evening before (it ends
// by 02:30 in the rules in force, and may run on to 06:00), and the evening from kEveningBegins,
// which belongs to the night session of the day (it begins at 20:55 with its auction, and may
// begin at 16:00). Every day session with its auctions, its close and the 15:40 evaluation lies
// between the two.
inline constexpr int32_t kSmallHoursEnd = 6 * 3600;
inline constexpr int32_t kEveningBegins = 16 * 3600;

}  // namespace tradeday
