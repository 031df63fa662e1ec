// Calendar questions of the market-rule functions: which days a security trades, how many trading
// days lie between two dates, which day lies n trading days from a date, the trading days of a
// range; and the trading sessions of a security with the trade date an instant belongs to.
//
// Date texts are read by StringToTime (China time; a malformed text throws std::invalid_argument,
// ValueError in Python). Days are walked in steps of 86400 seconds from China midnights. Handle
// errors are never reported here: they show as days that do not trade or as empty lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "MrCommon.h"

namespace tl {

// --- helpers shared by the market-rule functions ---------------------------------------------

// Listed at time: the first listed entry is not after time and time is before the delisting
// entry (when there is one), all as uint32. A code the handle does not know counts as listed.
bool IsListedAt(const MrRef& mr, const std::string& code, uint32_t time);
// Listed, not suspended (a part-day suspension keeps the day) and not a non-trading day of the
// calendar. Unknown codes and times after now never trade.
bool IsSecurityTradingDay(const MrRef& mr, const std::string& code, int64_t time);
// The trading days from startDay to endDay (0: today) ascending; an empty code asks the calendar,
// a security code leaves out its suspended days. Empty when the handle refuses (a range reaching
// past the calendar's end). The buffer grows until the days fit.
std::vector<int32_t> QueryTradeDays(const MrRef& mr, const std::string& code, int32_t startDay, int32_t endDay);
// Throws std::runtime_error "起始日期大于结束日期!" when end sorts before start byte by byte.
void CheckDateOrder(const std::string& start, const std::string& end);
// YYYYMMDD of the China date of time.
uint32_t DateOfTime(uint64_t time);

// --- per-code cores of the Python functions ----------------------------------------------------

// kind 1: trading days of the security from start to end, both included (the walk ends at now:
// no later day can trade); kind 2: calendar days; any other kind appends nothing.
void CountDiffTradeDaysOne(const MrRef& mr, const std::string& code, const std::string& start,
                           const std::string& end, int32_t kind, std::vector<int32_t>& out);
// kind 1: n > 0 the n-th trading day before date, n = 0 date itself or the latest trading day
// before it, n < 0 the |n|-th trading day after it; 0 when the walk leaves the listing, reaches
// now (no later day can trade) or passes 1970. kind 2: date - n days. Other kinds append nothing.
// Only the low byte of kind is read.
void OffsetDayOne(const MrRef& mr, const std::string& code, const std::string& date, int32_t n, int32_t kind,
                  std::vector<int64_t>& out);
// China midnights of the security's trading days from start to end (texts already checked). The
// walk ends at now, however far end lies: no later day can trade.
std::vector<int64_t> TradeDatesOf(const MrRef& mr, const std::string& code, int64_t start, int64_t end);
// The calendar's trading days from startDay to endDay; count 0 all of them, else the last count.
// With a code only the days from its listing on that it was neither suspended nor delisted. A
// start year after the current one: a line on standard error and []; an end year after it is cut
// to the year's end (same line). A failed query: [].
std::vector<uint32_t> PyGetTradeDays(const MrRef& mr, const std::string& code, int32_t startDay, int32_t endDay,
                                     uint32_t count);

// --- trading sessions and trade dates ----------------------------------------------------------

// Session boundaries (seconds since midnight) of each rule asked, keyed by its session texts (the
// continuous sessions and the closing auction, each followed by a zero byte), parsed once per rule;
// and the trade category (1 stock/index/other, 2 futures, 3 funds, 4 bonds) per code, filled on
// the first question of the code. Unlocked: every caller holds the interpreter lock (the order
// function reads TradeCategoryCache too).
extern std::unordered_map<std::string, std::vector<int32_t>> TradeTimeCache;
extern std::unordered_map<std::string, int32_t> TradeCategoryCache;

// The numbers of a session text "HHMM,HHMM;HHMM,HHMM" in order. A piece without digits throws
// std::invalid_argument "invalid stoi argument", one out of int range std::out_of_range
// "stoi argument out of range".
std::vector<int32_t> ParseTimeRuleText(const std::string& text);
// Trade category of a market id ((first label character << 8) | second) and security type: sh,
// sz, bj: 4 for types 32-47, 3 for 48-62, else 1; zj, zs, ds, sq, gq, sj, sb: 2; others 1.
int32_t TradeCategoryOf(int32_t marketId, uint32_t type);
// The boundaries of code's sessions under its market rule in force at date (YYYYMMDD, 0 today;
// a futures contract's last trading day: the continuous sessions of its last-day rule):
// the rule asked once per code and day in a row (a second call for the same day answers without
// asking), the texts parsed on the first call that meets them (TradeTimeCache).
// Continuous sessions and the closing auction are joined where they meet; session starts become
// the end of their first minute. A code without a rule: no sessions. Fills TradeCategoryCache for
// code unless it holds it already. The reference stays valid for the life of the process.
const std::vector<int32_t>& CachedTradeTimeRule(const MrRef& mr, const std::string& code, uint32_t date);
// CachedTradeTimeRule(mr, code, date) unless TradeCategoryCache holds code already; afterwards it
// does (a code without a rule: category 1).
void CacheTradeTimeRule(const MrRef& mr, const std::string& code, uint32_t date);
std::vector<int32_t> GetTradeTimeRule(const MrRef& mr, const std::string& code, uint32_t date);
// The trade date time belongs to (night sessions count to the next trading day when the evening
// holds one, tradeday::TradingDayOf), at day's date (0: the China date of time) and time's time
// of day, the rule run over the whole calendar (read once per handle): the latest calendar day not
// after day, or the one its night session trades for. endDay (0: none) caps the moment: a day
// after endDay answers the last trading day up to endDay; a moment up to endDay whose trading day
// lies after it (a night session) answers 0. 0 too for a delisted security, under Status2Cond,
// before its listing (a futures contract the rules do not list at time: before its listing day,
// after its last trading day, or on the evening of its last trading day, whose night session
// belongs to the next day), before the calendar's first day, past its last day (no later day
// is known), or when no such day exists. Suspended: the trading day before the suspension. Throws
// std::runtime_error "输入的标的代码不合法!" for a code without sessions (its rule of today, asked
// once per code).
int32_t GetTradeDate(const MrRef& mr, const std::string& code, uint32_t endDay, uint32_t day, uint32_t time);
// The trading minutes of the code's trading day that time belongs to, from its sessions (240 for
// a stock, 555 for a gold contract with its night session): the night session counted when the
// evening before the trading day held one (its next weekday trades, and the code's rules of that
// evening have a night session); the sessions of the day's rules (a futures contract's last
// trading day: its last-day rule); 0 when that day is no trading day of the security
// (a code without a night session: time's China date).
int32_t GetTotalFzNum(const MrRef& mr, const std::string& code, int64_t time);

// The trading day of a code with a night session that an instant belongs to, as the fills and the
// evaluation count it: a futures day begins the evening before.
struct SessionDay {
  int32_t day = 0;       // the trading day, YYYYMMDD
  int32_t previous = 0;  // the trading day before it
  int64_t begin = 0;     // seconds: where its bars begin, the night session of the evening before
                         // (its opening auction included) when that evening held one, else its 00:00
  int64_t end = 0;       // seconds: where it ends, with its last day session (DayEndOf)
};
// The SessionDay of time for code when the code has a night session (its rule on time's date) and
// that day and the one before it lie in the calendar; none otherwise (a stock's day is its date).
// The calendar is the handle's, read once; the rule is asked once per code and date.
std::optional<SessionDay> NightSessionDayOf(const MrRef& mr, const std::string& code, int64_t time);

// The trading day of date's 00:00 for a code without a night session (tradeday::TradingDayOf): the
// latest trading day of the handle's calendar (YYYYMMDD) not after date, as GetTradeDate answers
// it; date itself outside the calendar (before its first day or past its last).
int32_t TradingDayUpTo(const MrRef& mr, int32_t date);
// Seconds after China midnight from which the snapshot reads the minute bars of a code without a
// night session on its trading day date (YYYYMMDD): a futures code's (trade category 2) the start
// of the first session of its rule on that day (09:00 for most), any other code's 09:15. Kept per
// code and date in the context.
int32_t DayMinutesFrom(const MrRef& mr, const std::string& code, int32_t date);
// Seconds after China midnight at which code's trading day date (YYYYMMDD) ends: the end of its
// last day session by its rules in force then (tradeday::DayEnd: 15:00 for a stock and most futures,
// 15:15 for a bond future); its daily bar is complete from then on. Kept per code and date by the
// context's calendar.
int32_t DayEndOf(const MrRef& mr, const std::string& code, int32_t date);
// The market rules of the process, when there are (no engine or handle: none).
std::optional<MrRef> ProcessRules();
// The end of security's trading day on the China day of t (ms), in ms, when that day's daily bar
// ends: the end of its last day session by rules (DayEndOf: 15:00 for most, 15:15 for a bond
// future), 15:00 without them.
int64_t DayCloseOf(int64_t t, const std::optional<MrRef>& rules, const std::string& security);

}  // namespace tl
