#include "MrCalendar.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <stdexcept>

#include "ChinaDay.h"
#include "TextConv.h"
#include "platform/china_time.h"
#include "helper/TimeText.h"
#include "MarketRuleContext.h"
#include "marketrule/TradingDay.h"

namespace tl {

std::unordered_map<std::string, std::vector<int32_t>> TradeTimeCache;
std::unordered_map<std::string, int32_t> TradeCategoryCache;

namespace {

int64_t TimeOfDay(int32_t yyyymmdd) { return StringToTime(std::to_string(static_cast<uint32_t>(yyyymmdd)).c_str()); }

bool IsNoTradingDay(const MrRef& mr, int64_t time) {
  return time >= 0 && std::binary_search(mr.noTradingDays.begin(), mr.noTradingDays.end(), static_cast<uint64_t>(time));
}

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The last time a forward day walk over [.., end] needs to visit. The handle answers no status
// for a time after now and a failed status query counts as suspended, so no later day trades: a
// window reaching past now (up to "9999-12-31", or past the calendar's last day) gives the same
// answer cut there, and the walk stays within the days the calendar can know.
int64_t WalkEnd(int64_t end) { return std::min(end, WallNow()); }

// Seconds since the China midnight of time.
int64_t ChinaTimeOfDay(int64_t time) {
  int64_t r = (time + plat::kChinaOffsetSeconds) % kDaySeconds;
  return r < 0 ? r + kDaySeconds : r;
}

// Calendar trading days from startDay to endDay (the handle's GetTradeDays with an empty code
// or a security code), growing the buffer while the handle says it is too small.
std::vector<int32_t> AskTradeDays(IMrHandle* h, const std::string& code, int32_t startDay, int32_t endDay) {
  constexpr int32_t kMaxRoom = 1 << 22;
  for (int32_t room = 10000;; room *= 2) {
    std::vector<int32_t> buf(static_cast<size_t>(room), 0);
    MRERRINF err = ZeroErr();
    const int32_t n = h->GetTradeDays(&err, code.data(), code.size(), startDay, endDay, buf.data(), room);
    if (n > 0) {
      buf.resize(static_cast<size_t>(std::min(n, room)));
      return buf;
    }
    const bool tooSmall = n < 0 && std::strncmp(err.msg, "incoming buffer not enough", 26) == 0;
    if (!tooSmall || room >= kMaxRoom) return {};
  }
}

}  // namespace

namespace {

// The listing span of a security, as the trade-matching stand-in reads it too: an unknown code
// counts as listed.
using dayfacts::Listing;

Listing ListingOf(const MrRef& mr, const std::string& code) { return dayfacts::ListingOf(mr.handle, code); }

// The trading-day test with the listing span asked once per walk. The calendar's non-trading
// days are looked at before the six suspension queries: every test is a pure query, so the
// order changes the cost, not the answer.
bool TradesAt(const MrRef& mr, const std::string& code, const Listing& listing, int64_t time) {
  // Every test below takes 32-bit times: a time beyond them never trades.
  if (time > static_cast<int64_t>(UINT32_MAX) || !listing.At(time) || IsNoTradingDay(mr, time)) return false;
  const auto t = static_cast<uint32_t>(time);
  if (!SuspendedAt(mr, code, t, false, false)) return true;
  // A part-day suspension keeps the day a trading day.
  MRERRINF err = ZeroErr();
  return MrIsStatus(mr.handle, &err, code.data(), code.size(), PartDaySuspendedCond, t) != 0;
}

}  // namespace

bool IsListedAt(const MrRef& mr, const std::string& code, uint32_t time) { return ListingOf(mr, code).At(time); }

bool IsSecurityTradingDay(const MrRef& mr, const std::string& code, int64_t time) {
  return TradesAt(mr, code, ListingOf(mr, code), time);
}

std::vector<int32_t> QueryTradeDays(const MrRef& mr, const std::string& code, int32_t startDay, int32_t endDay) {
  return AskTradeDays(mr.handle, code, startDay, endDay);
}

void CheckDateOrder(const std::string& start, const std::string& end) {
  if (end < start) throw std::runtime_error(AnsiToUtf8("起始日期大于结束日期!"));
}

uint32_t DateOfTime(uint64_t time) { return static_cast<uint32_t>(plat::ChinaDate(static_cast<int64_t>(time))); }

void CountDiffTradeDaysOne(const MrRef& mr, const std::string& code, const std::string& start,
                           const std::string& end, int32_t kind, std::vector<int32_t>& out) {
  const int64_t a = StringToTime(start.c_str());
  const int64_t b = StringToTime(end.c_str());
  CheckDateOrder(start, end);
  if (kind == 1) {
    const Listing listing = ListingOf(mr, code);
    int32_t n = 0;
    const int64_t last = WalkEnd(b);
    for (int64_t t = a; t <= last; t += kDaySeconds)
      if (TradesAt(mr, code, listing, t)) ++n;
    out.push_back(n);
  } else if (kind == 2) {
    out.push_back(static_cast<int32_t>(static_cast<double>(b - a) / kDaySeconds + 1));
  }
}

void OffsetDayOne(const MrRef& mr, const std::string& code, const std::string& date, int32_t n, int32_t kind,
                  std::vector<int64_t>& out) {
  int64_t t = StringToTime(date.c_str());
  const int8_t k = static_cast<int8_t>(kind & 0xff);
  if (k == 2) {
    out.push_back(t - static_cast<int64_t>(n) * kDaySeconds);
    return;
  }
  if (k != 1) return;
  // The rule library holds 32-bit times: a later date is no question it can answer.
  if (t > static_cast<int64_t>(UINT32_MAX))
    throw std::invalid_argument(AnsiToUtf8("日期超出范围(最晚2106-02-07): " + date));
  const Listing listing = ListingOf(mr, code);
  const int64_t now = WallNow();
  // No day after now trades (the handle answers no status then): a backward walk from beyond now
  // goes straight to the first day before now + 1 day, keeping the date's time of day.
  const auto skipFuture = [&](int64_t from) {
    if (from <= now + kDaySeconds) return from;
    return from - ((from - now) / kDaySeconds - 1) * kDaySeconds;
  };
  if (n == 0) {
    // The date itself when it trades, else the latest trading day before it.
    t = skipFuture(t);
    for (;;) {
      if (t < 0 || !listing.At(static_cast<uint32_t>(t))) {
        t = 0;
        break;
      }
      if (TradesAt(mr, code, listing, t)) break;
      t -= kDaySeconds;
    }
    out.push_back(t);
    return;
  }
  // Walk away from the date one day at a time until |n| trading days are counted. Backwards the
  // walk passes now (the days after it do not trade, as a weekend) and ends at the listing (or
  // 1970); forwards it ends at the listing's end or now: the handle answers no time after now, so
  // no later day can trade.
  const int64_t step = n > 0 ? -kDaySeconds : kDaySeconds;
  const int64_t need = n > 0 ? static_cast<int64_t>(n) : -static_cast<int64_t>(n);
  if (n > 0) t = skipFuture(t);
  for (int64_t counted = 0; counted < need;) {
    t += step;
    if (t < 0 || (n < 0 && t > now) || !listing.At(t)) {
      t = 0;
      break;
    }
    if (TradesAt(mr, code, listing, t)) ++counted;
  }
  out.push_back(t);
}

std::vector<int64_t> TradeDatesOf(const MrRef& mr, const std::string& code, int64_t start, int64_t end) {
  const int64_t last = WalkEnd(end);
  if (last < start || last < 0) return {};
  // Only the calendar's trading days of the window are visited: a day the calendar does not hold
  // (before its first year, say) is no trading day, and the work follows the days answered. Each
  // visited time keeps the start's time of day, as a walk in whole days from start would.
  const int32_t startDay = start < 0 ? 0 : plat::ChinaDate(start);
  const std::vector<int32_t> calendar = AskTradeDays(mr.handle, "", startDay, plat::ChinaDate(last));
  const int64_t timeOfDay = ChinaTimeOfDay(start);
  const Listing listing = ListingOf(mr, code);
  std::vector<int64_t> days;
  for (int32_t day : calendar) {
    const int64_t t = plat::ChinaMidnight(day) + timeOfDay;
    if (t >= start && t <= last && TradesAt(mr, code, listing, t)) days.push_back(t);
  }
  return days;
}

std::vector<uint32_t> PyGetTradeDays(const MrRef& mr, const std::string& code, int32_t startDay, int32_t endDay,
                                     uint32_t count) {
  const int year = plat::ToChina(WallNow()).year;
  if (startDay / 10000 > year) {
    std::cerr << "查询日期不能超过" << year << "1231" << std::endl;
    return {};
  }
  if (endDay / 10000 > year) {
    std::cerr << "查询日期不能超过" << year << "1231" << std::endl;
    endDay = year * 10000 + 1231;
  }
  const std::vector<int32_t> days = AskTradeDays(mr.handle, "", startDay, endDay);
  if (days.empty()) return {};
  if (code.empty()) {
    const size_t keep = count == 0 ? days.size() : std::min<size_t>(count, days.size());
    return std::vector<uint32_t>(days.end() - static_cast<std::ptrdiff_t>(keep), days.end());
  }
  MRERRINF err = ZeroErr();
  const uint32_t listed = MrFirstStatusTime(mr.handle, &err, code.data(), code.size(), ListedCond);
  std::vector<uint32_t> kept;
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    const auto t = static_cast<uint32_t>(TimeOfDay(*it));
    if (t < listed) break;
    bool free = true;
    for (StatusCond c : {SuspendedCond, DaySuspendedCond, DelistedCond})
      if (MrIsStatus(mr.handle, &err, code.data(), code.size(), c, t) != 0) {
        free = false;
        break;
      }
    if (free) kept.push_back(static_cast<uint32_t>(*it));
    if (count != 0 && kept.size() == count) break;
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<int32_t> ParseTimeRuleText(const std::string& text) {
  std::vector<int32_t> out;
  for (const tradeday::SessionPiece& piece : tradeday::SessionTextPieces(text)) {
    out.insert(out.end(), piece.numbers.begin(), piece.numbers.end());
    if (!piece.error) continue;
    if (std::strcmp(piece.error, "stoi argument out of range") == 0) throw std::out_of_range(piece.error);
    throw std::invalid_argument(piece.error);
  }
  return out;
}

namespace {

constexpr int32_t Label(char a, char b) { return (static_cast<int32_t>(a) << 8) | b; }

}  // namespace

int32_t TradeCategoryOf(int32_t marketId, uint32_t type) {
  switch (marketId) {
    case Label('s', 'h'):
    case Label('s', 'z'):
    case Label('b', 'j'):
      if (type >= 32 && type <= 47) return 4;
      if (type >= 48 && type <= 62) return 3;
      return 1;
    case Label('z', 'j'):
    case Label('z', 's'):
    case Label('d', 's'):
    case Label('s', 'q'):
    case Label('g', 'q'):
    case Label('s', 'j'):
    case Label('s', 'b'):
      return 2;
    default:
      return 1;
  }
}

namespace {

// A session whose start equals its end (a closing rule "1500,1500") is an instant, not a
// session: it is left out before sessions are joined, else the join would drop its boundary.
std::vector<int32_t> WithoutInstants(const std::vector<int32_t>& v) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < v.size(); i += 2) {
    if (i + 1 < v.size() && v[i] == v[i + 1]) continue;
    out.push_back(v[i]);
    if (i + 1 < v.size()) out.push_back(v[i + 1]);
  }
  return out;
}

}  // namespace

namespace {

// Whether the rule of each code asked by GetTradeDate sets trading sessions (its rule of today,
// asked once per code): the check that the code is one the rules know.
std::unordered_map<std::string, bool> CodeHasSessions;

// The sessions each code was asked last for: the handle and the day (YYYYMMDD) asked, and the
// boundaries of the rule in force then (an entry of TradeTimeCache). A handle's rule of a day never
// changes, so a call for the same day answers without asking the handle again.
struct SessionsAsked {
  const IMrHandle* handle = nullptr;
  uint32_t day = 0;
  const std::vector<int32_t>* bounds = nullptr;
};
std::unordered_map<std::string, SessionsAsked> LastSessionsAsked;

}  // namespace

const std::vector<int32_t>& CachedTradeTimeRule(const MrRef& mr, const std::string& code,
                                                uint32_t date) {
  const uint32_t day = date != 0 ? date : DateOfTime(static_cast<uint64_t>(WallNow()));
  SessionsAsked& asked = LastSessionsAsked[code];
  if (asked.bounds && asked.handle == mr.handle && asked.day == day) return *asked.bounds;
  MRERRINF err = ZeroErr();
  const MarketRuleSet rule = mr.handle->GetMarketRule(&err, code.data(), static_cast<int32_t>(code.size()),
                                                      static_cast<int32_t>(date), sizeof(MarketRuleSet));
  // The continuous sessions and the closing auction in force on the day (a later time rule of a
  // type replaces an earlier one; a futures contract's last trading day has its own sessions):
  // their texts name the boundaries, parsed once per rule.
  std::optional<std::string_view> chosen[2];
  for (const tradeday::DayTimeRule& r : tradeday::DayTimeRules(rule, static_cast<int32_t>(day)))
    if (r.type == 3 || r.type == 2) chosen[r.type == 3 ? 0 : 1] = r.text;
  std::string key;
  for (const std::optional<std::string_view>& text : chosen) {
    if (text) key += *text;
    key.push_back('\0');  // a text holds no zero byte: the key tells the two texts apart
  }
  auto it = TradeTimeCache.find(key);
  if (it == TradeTimeCache.end()) {
    std::vector<int32_t> lists[2];
    for (int i = 0; i < 2; ++i)
      if (chosen[i]) lists[i] = WithoutInstants(ParseTimeRuleText(std::string(*chosen[i])));
    std::vector<int32_t> flat = lists[0];
    flat.insert(flat.end(), lists[1].begin(), lists[1].end());
    // A boundary given twice is where two sessions meet: both go.
    std::map<int32_t, int> seen;
    for (int32_t v : flat) ++seen[v];
    std::vector<int32_t> bounds;
    for (int32_t v : flat)
      if (seen[v] == 1) bounds.push_back(v);
    for (size_t i = 0; i < bounds.size(); ++i) {
      const int32_t v = bounds[i] + (i % 2 == 0 ? 1 : 0);
      bounds[i] = ((v / 100) * 60 + v % 100) * 60;
    }
    it = TradeTimeCache.emplace(std::move(key), std::move(bounds)).first;
  }
  const int32_t category =
      TradeCategoryOf(rule.attr.marketId, static_cast<uint32_t>(rule.securityType));
  TradeCategoryCache.try_emplace(code, category);
  asked = SessionsAsked{mr.handle, day, &it->second};
  return it->second;
}

void CacheTradeTimeRule(const MrRef& mr, const std::string& code, uint32_t date) {
  if (!TradeCategoryCache.count(code)) CachedTradeTimeRule(mr, code, date);
}

std::vector<int32_t> GetTradeTimeRule(const MrRef& mr, const std::string& code, uint32_t date) {
  return CachedTradeTimeRule(mr, code, date);
}

namespace {

// The calendar of mr's handle: the context's, whose trading days are read once, when mr asks
// the process's handle; else `scratch` set to the handle (a handle a test builds: read per call).
tradeday::Calendar& CalendarOf(const MrRef& mr, tradeday::Calendar& scratch) {
  if (MarketRuleContext* ctx = BuiltMarketRuleContextOf(mr.handle)) return ctx->calendar;
  scratch.SetHandle(mr.handle);
  return scratch;
}

// The minutes of the sessions of a boundary list (CacheTradeTimeRule's).
int32_t TradingMinutes(const std::vector<int32_t>& bounds) {
  int32_t minutes = 0;
  for (size_t i = 0; i + 1 < bounds.size(); i += 2) {
    // A session's first bound is the end of its first minute; one past midnight ends the next day.
    int32_t span = bounds[i + 1] - (bounds[i] - 60);
    if (span < 0) span += static_cast<int32_t>(kDaySeconds);
    minutes += span / 60;
  }
  return minutes;
}

}  // namespace

namespace {

// The last trading day (YYYYMMDD) of a futures contract as the rules state it at time
// (dayfacts::LastTradeDayAt), 0 when they state none; kept per contract in the context.
int32_t LastTradeDayOf(const MrRef& mr, const std::string& code, uint32_t time) {
  if (MarketRuleContext* ctx = BuiltMarketRuleContextOf(mr.handle))
    return ctx->lastTradeDays.At(mr.handle, code, time);
  return dayfacts::LastTradeDayAt(mr.handle, code, time).value_or(0);
}

}  // namespace

int32_t GetTradeDate(const MrRef& mr, const std::string& code, uint32_t endDay, uint32_t day, uint32_t time) {
  IMrHandle* h = mr.handle;
  MRERRINF err = ZeroErr();
  if (MrIsStatus(h, &err, code.data(), code.size(), DelistedCond, time) == 1 ||
      MrIsStatus(h, &err, code.data(), code.size(), Status2Cond, time) == 1 ||
      MrFirstStatusTime(h, &err, code.data(), code.size(), ListedCond) > time)
    return 0;
  auto known = CodeHasSessions.find(code);
  if (known == CodeHasSessions.end())
    known = CodeHasSessions.emplace(code, !CachedTradeTimeRule(mr, code, 0).empty()).first;
  if (!known->second) {
    std::cout << "Error:输入的标的代码不合法!" << std::endl;
    throw std::runtime_error("输入的标的代码不合法!");
  }
  // A code the rules do not know at the moment: a futures contract before its listing day or after
  // its last trading day (the rules generate a contract for the days it trades; it has no status
  // history to ask).
  if (!dayfacts::KnownAt(h, code, time)) return 0;
  if (day == 0) day = DateOfTime(time);  // the instant's own date
  tradeday::Calendar scratch;
  tradeday::Calendar& calendar = CalendarOf(mr, scratch);
  const std::vector<int32_t>& days = calendar.Days();
  // endDay caps the moment: a moment of a later date answers as the end of endDay would, the last
  // trading day up to endDay.
  const bool capped = endDay != 0 && day > endDay;
  const uint32_t upTo = capped ? endDay : day;
  // Past the calendar's last day the calendar cannot say which days trade.
  if (days.empty() || upTo > static_cast<uint32_t>(days.back())) return 0;
  // A: the latest calendar day not after upTo.
  auto after = std::upper_bound(days.begin(), days.end(), upTo,
                                [](uint32_t d, int32_t e) { return d < static_cast<uint32_t>(e); });
  if (after == days.begin()) return 0;
  auto a = after - 1;
  // A night session (its opening auction included) belongs to the next trading day when the
  // evening holds one, and the small hours of a closed day to the day of the evening before: the
  // one rule the trade bridge and the trade module judge orders by (tradeday::TradingDayOf), at
  // day's date and time's time of day. A capped moment stands at the end of endDay: no session.
  const int32_t night = capped ? tradeday::kNoNightSession : calendar.NightBegin(code, static_cast<int32_t>(day));
  if (night != tradeday::kNoNightSession) {
    const int32_t d =
        tradeday::TradingDayOf(days, plat::ChinaMidnight(static_cast<int>(day)) + ChinaTimeOfDay(time), night);
    const auto it = std::lower_bound(days.begin(), days.end(), d);
    if (it != days.end() && *it == d) a = it;
  }
  int32_t answer = *a;
  const int64_t c = TimeOfDay(*a);
  if (MrIsStatus(h, &err, code.data(), code.size(), SuspendedCond, time) == 1) {
    const uint32_t since =
        DateOfTime(MrLatestStatusTime(h, &err, code.data(), code.size(), SuspendedCond, static_cast<uint32_t>(c)));
    auto before = std::lower_bound(days.begin(), days.end(), since,
                                   [](int32_t e, uint32_t d) { return static_cast<uint32_t>(e) < d; });
    answer = before == days.begin() ? 0 : *(before - 1);
  } else if (MrIsStatus(h, &err, code.data(), code.size(), DaySuspendedCond, time) == 1) {
    answer = a == days.begin() ? 0 : *(a - 1);
  }
  // A moment up to endDay whose trading day lies after it (a night session): no answer within it.
  if (endDay != 0 && static_cast<uint32_t>(answer) > endDay) return 0;
  // A night session counted to a later day than the moment's: a contract whose last trading day
  // the moment's day is trades none then (its evening belongs to no day of it).
  if (static_cast<uint32_t>(answer) > day) {
    const int32_t last = LastTradeDayOf(mr, code, time);
    if (last > 0 && answer > last) return 0;
  }
  return answer;
}

namespace {

// The SessionDay of time under the night session that begins at night (NightSessionDayOf).
std::optional<SessionDay> SessionDayIn(tradeday::Calendar& calendar, int32_t night, int64_t time) {
  if (night == tradeday::kNoNightSession) return std::nullopt;
  const std::vector<int32_t>& days = calendar.Days();
  SessionDay out;
  out.day = tradeday::TradingDayOf(days, time, night);
  const auto it = std::lower_bound(days.begin(), days.end(), out.day);
  if (it == days.end() || *it != out.day || it == days.begin()) return std::nullopt;
  out.previous = *(it - 1);
  const bool nightBefore = tradeday::EveningHasNightSession(
      out.previous, [&](int32_t d) { return std::binary_search(days.begin(), days.end(), d); });
  out.begin = nightBefore ? plat::ChinaMidnight(out.previous) + night : plat::ChinaMidnight(out.day);
  return out;
}

}  // namespace

int32_t GetTotalFzNum(const MrRef& mr, const std::string& code, int64_t time) {
  const int32_t date = plat::ChinaDate(time);
  tradeday::Calendar scratch;
  tradeday::Calendar& calendar = CalendarOf(mr, scratch);
  // The answer of a code's trading day is asked once (a futures contract's status questions
  // generate its product's contracts): the context keeps each code's last one.
  MarketRuleContext* ctx = BuiltMarketRuleContextOf(mr.handle);
  const int32_t night = calendar.NightBegin(code, date);
  const auto kept = [&](int32_t day, const auto& count) -> int32_t {
    if (!ctx) return count();
    auto [it, added] = ctx->dayMinutes.try_emplace(code);
    if (added || it->second.day != day || it->second.night != night)
      it->second = MarketRuleContext::DayMinutes{day, night, count()};
    return it->second.minutes;
  };
  if (night == tradeday::kNoNightSession) {
    // The day of the instant's date: every session of the rule (240 minutes for a stock).
    return kept(date, [&] {
      if (!IsSecurityTradingDay(mr, code, time - ChinaTimeOfDay(time))) return 0;
      const int32_t minutes = TradingMinutes(CachedTradeTimeRule(mr, code, static_cast<uint32_t>(date)));
      return minutes > 0 ? minutes : 240;
    });
  }
  // The trading day the instant belongs to, with the night session of the evening before it when
  // that evening held one.
  const std::optional<SessionDay> day = SessionDayIn(calendar, night, time);
  if (!day) return 0;
  return kept(day->day, [&] {
    if (!IsSecurityTradingDay(mr, code, plat::ChinaMidnight(day->day))) return 0;
    const std::vector<int32_t>& bounds = CachedTradeTimeRule(mr, code, static_cast<uint32_t>(day->day));
    int32_t minutes = TradingMinutes(bounds);
    // The evening before held no night session: the calendar says so (the day begins at its
    // 00:00), or the rules in force then did not have one (the day a code's night sessions begin).
    const bool nightBefore = day->begin != plat::ChinaMidnight(day->day) &&
                             tradeday::NightSessionBegin(mr.handle, code, day->previous) != tradeday::kNoNightSession;
    if (!nightBefore && bounds.size() >= 2)
      minutes -= TradingMinutes(std::vector<int32_t>(bounds.begin(), bounds.begin() + 2));
    return minutes;
  });
}

std::optional<SessionDay> NightSessionDayOf(const MrRef& mr, const std::string& code, int64_t time) {
  tradeday::Calendar scratch;
  tradeday::Calendar& calendar = CalendarOf(mr, scratch);
  std::optional<SessionDay> day = SessionDayIn(calendar, calendar.NightBegin(code, plat::ChinaDate(time)), time);
  if (day) day->end = plat::ChinaMidnight(day->day) + calendar.DayEndOf(code, day->day);
  return day;
}

int32_t TradingDayUpTo(const MrRef& mr, int32_t date) {
  // A snapshot asks it each bar: the context keeps the last answer (its calendar never changes).
  MarketRuleContext* ctx = BuiltMarketRuleContextOf(mr.handle);
  if (ctx && ctx->tradingDayUpTo.date == date && date != 0) return ctx->tradingDayUpTo.day;
  tradeday::Calendar scratch;
  // The day of the date's 00:00 without a night session: the last trading day not after it.
  const int32_t day = tradeday::TradingDayOf(CalendarOf(mr, scratch).Days(),
                                             plat::ChinaMidnight(date), tradeday::kNoNightSession);
  if (ctx) ctx->tradingDayUpTo = MarketRuleContext::DayUpTo{date, day};
  return day;
}

int32_t DayMinutesFrom(const MrRef& mr, const std::string& code, int32_t date) {
  constexpr int32_t kStockMinutesFrom = 9 * 3600 + 15 * 60;  // 09:15
  MarketRuleContext* ctx = BuiltMarketRuleContextOf(mr.handle);
  MarketRuleContext::MinutesFrom* kept = nullptr;
  if (ctx) {
    kept = &ctx->minutesFrom[code];
    if (kept->date == date && date != 0) return kept->from;
  }
  const std::vector<int32_t>& bounds = CachedTradeTimeRule(mr, code, static_cast<uint32_t>(date));
  const auto category = TradeCategoryCache.find(code);
  const bool futures = category != TradeCategoryCache.end() && category->second == 2;
  // A session's first bound is the end of its first minute.
  const int32_t from = futures && !bounds.empty() ? bounds.front() - 60 : kStockMinutesFrom;
  if (kept) *kept = MarketRuleContext::MinutesFrom{date, from};
  return from;
}

int32_t DayEndOf(const MrRef& mr, const std::string& code, int32_t date) {
  tradeday::Calendar scratch;
  return CalendarOf(mr, scratch).DayEndOf(code, date);
}

std::optional<MrRef> ProcessRules() {
  try {
    MarketRuleContext& ctx = GetMarketRuleContext();
    return MrRef{ctx.handle, ctx.noTradingDays};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t DayCloseOf(int64_t t, const std::optional<MrRef>& rules, const std::string& security) {
  const int64_t midnight = t - (t + kChinaOffsetMs) % kDayMs;
  if (!rules) return midnight + kDayCloseMs;
  const int32_t date = plat::ChinaDate(plat::FloorDiv(midnight, 1000));
  return midnight + int64_t{DayEndOf(*rules, security, date)} * 1000;
}

}  // namespace tl
