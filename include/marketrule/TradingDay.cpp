// The trading day of an instant (TradingDay.h).
#include "marketrule/TradingDay.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "platform/china_time.h"

namespace tradeday {

namespace {

constexpr int64_t kDaySeconds = 86400;

// A number of a session text read as std::stoi reads it; nullptr, or the error text.
const char* ReadNumber(std::string_view text, int32_t* out) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t first = at;
  int64_t v = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    v = v * 10 + (text[at] - '0');
    if (v > int64_t{INT32_MAX} + 1) return "stoi argument out of range";
  }
  if (at == first) return "invalid stoi argument";
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return "stoi argument out of range";
  *out = static_cast<int32_t>(v);
  return nullptr;
}

int64_t DaySeconds(int32_t date) { return plat::ChinaMidnight(date); }

}  // namespace

std::vector<SessionPiece> SessionTextPieces(std::string_view text) {
  std::vector<SessionPiece> pieces;
  size_t from = 0;
  while (from <= text.size()) {
    size_t stop = text.find(';', from);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view piece = text.substr(from, stop - from);
    from = stop + 1;
    if (piece.empty()) continue;
    SessionPiece out;
    size_t at = 0;
    while (at <= piece.size() && !out.error) {
      size_t comma = piece.find(',', at);
      if (comma == std::string_view::npos) comma = piece.size();
      const std::string_view number = piece.substr(at, comma - at);
      at = comma + 1;
      if (number.empty()) continue;
      int32_t v = 0;
      out.error = ReadNumber(number, &v);
      if (!out.error) out.numbers.push_back(v);
    }
    pieces.push_back(std::move(out));
  }
  return pieces;
}

int32_t NextWeekday(int32_t date) {
  const int64_t noon = DaySeconds(date) + 12 * 3600;
  const int weekday = plat::ToChina(noon).weekday;  // 0 Sunday .. 6 Saturday
  const int step = weekday == 5 ? 3 : weekday == 6 ? 2 : 1;
  return plat::ChinaDate(noon + step * kDaySeconds);
}

std::vector<DayTimeRule> DayTimeRules(const MarketRuleSet& set, int32_t date, bool* lastDay) {
  const int32_t ruleCount = set.timeRuleCount;  // a packed field: copied
  const int32_t count = std::clamp<int32_t>(ruleCount, 0, 10);
  const int32_t deadDate = set.attr.deadDate;
  constexpr int32_t kLastDayRule = 5;
  bool last = false;
  if (date > 0 && deadDate == date)
    for (int32_t i = 0; i < count && !last; ++i) last = set.timeRules[i] && set.timeRules[i]->type == kLastDayRule;
  std::vector<DayTimeRule> rules;
  for (int32_t i = 0; i < count; ++i) {
    const TimeRule* rule = set.timeRules[i];
    if (!rule) continue;
    int32_t type = rule->type;
    if (type == kLastDayRule) {
      if (!last) continue;
      type = 3;
    } else if (type == 3 && last) {
      continue;
    }
    rules.push_back({type, std::string_view(rule->desc, strnlen(rule->desc, sizeof rule->desc))});
  }
  if (lastDay) *lastDay = last;
  return rules;
}

namespace {

// The market rules of code in force on date (h and code not empty).
MarketRuleSet RuleSetOn(IMrHandle* h, std::string_view code, int32_t date) {
  MRERRINF err;
  std::memset(&err, 0, sizeof err);
  return h->GetMarketRule(&err, code.data(), static_cast<int32_t>(code.size()), date, sizeof(MarketRuleSet));
}

}  // namespace

int32_t NightSessionBegin(IMrHandle* h, std::string_view code, int32_t date) {
  if (!h || code.empty()) return kNoNightSession;
  const MarketRuleSet set = RuleSetOn(h, code, date);
  int32_t begin = kNoNightSession;
  int32_t auctionBegin = -1, auctionEnd = -1;
  for (const DayTimeRule& rule : DayTimeRules(set, date)) {
    if (rule.type != 1 && rule.type != 3) continue;  // a later rule replaces one before
    const std::vector<SessionPiece> pieces = SessionTextPieces(rule.text);
    // Seconds after midnight of the n-th number of a piece; -1 when there is none.
    const auto at = [&](size_t piece, size_t n) {
      return piece < pieces.size() && n < pieces[piece].numbers.size() ? HhmmSeconds(pieces[piece].numbers[n]) : -1;
    };
    if (rule.type == 1) {  // the opening auction: "HHMM,HHMM"
      auctionBegin = at(0, 0);
      auctionEnd = at(0, 1);
      continue;
    }
    // The first session begins later in the day than the second: a night session.
    const int32_t first = at(0, 0), second = at(1, 0);
    begin = first >= 0 && second >= 0 && first > second ? first : kNoNightSession;
  }
  // The opening auction that leads into the night session belongs to it ("2055,2100").
  if (begin != kNoNightSession && auctionBegin >= 0 && auctionEnd == begin && auctionBegin < begin) return auctionBegin;
  return begin;
}

int32_t DayEnd(IMrHandle* h, std::string_view code, int32_t date) {
  if (!h || code.empty()) return kDayClose;
  const MarketRuleSet set = RuleSetOn(h, code, date);
  // The end of the last piece of the continuous sessions and of the closing auction in force (a
  // later rule of a type replaces one before); -1 while none is read. A contract's last trading
  // day ends with its last-day sessions: no closing auction follows them.
  bool lastDay = false;
  const std::vector<DayTimeRule> rules = DayTimeRules(set, date, &lastDay);
  int32_t ends[2] = {-1, -1};
  for (const DayTimeRule& rule : rules) {
    if (rule.type != 3 && (rule.type != 2 || lastDay)) continue;
    const std::vector<SessionPiece> pieces = SessionTextPieces(rule.text);
    int32_t& end = ends[rule.type == 3 ? 0 : 1];
    end = pieces.empty() || pieces.back().numbers.empty() ? -1 : HhmmSeconds(pieces.back().numbers.back());
  }
  const int32_t end = std::max(ends[0], ends[1]);
  return end > 0 ? end : kDayClose;
}

int32_t TradingDayOf(const std::vector<int32_t>& days, int64_t seconds, int32_t nightBegin) {
  const int32_t date = plat::ChinaDate(seconds);
  if (days.empty() || date < days.front() || date > days.back()) return date;
  const auto after = std::upper_bound(days.begin(), days.end(), date);
  const auto own = after - 1;  // the last trading day not after the date
  if (nightBegin == kNoNightSession) return *own;
  const int64_t timeOfDay = seconds - plat::ChinaMidnight(date);
  if (timeOfDay >= nightBegin) {
    if (after == days.end()) return *own;
    const auto trades = [&](int32_t d) { return std::binary_search(days.begin(), days.end(), d); };
    return EveningHasNightSession(*own, trades) ? *after : *own;
  }
  if (*own == date) return date;
  // A closed day before the evening: what the previous evening's session belongs to.
  return TradingDayOf(days, plat::ChinaMidnight(date) - kDaySeconds + nightBegin, nightBegin);
}

std::string OrderCode(std::string_view secCd, std::string_view market) {
  std::string prefix(market.substr(0, 2));
  for (char& c : prefix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Without a market, a code that starts with two letters carries its own ("sh600000").
  if (prefix.empty() && secCd.size() > 2 && letter(secCd[0]) && letter(secCd[1])) return std::string(secCd);
  if (!prefix.empty() && secCd.size() > 2 && secCd.substr(0, 2) == prefix) return std::string(secCd);
  return prefix + std::string(secCd);
}

void Calendar::SetHandle(IMrHandle* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle == handle_) return;
  handle_ = handle;
  loaded_ = false;
  days_.clear();
  nights_.clear();
  dayEnds_.clear();
  last_.known = false;
}

const std::vector<int32_t>& Calendar::DaysLocked() {
  if (loaded_ || !handle_) return days_;
  loaded_ = true;
  // The whole calendar at once (about 250 days a year since 1990), the buffer grown while the
  // handle says it is too small. A range past the calendar's last day is answered with an error
  // after every day of it is written (the engine reads its calendar so too): the days written.
  for (int32_t room = 1 << 14; room <= (1 << 20); room *= 2) {
    std::vector<int32_t> buf(static_cast<size_t>(room), 0);
    MRERRINF err;
    std::memset(&err, 0, sizeof err);
    const int32_t n = handle_->GetTradeDays(&err, "", 0, 0, 99991231, buf.data(), room);
    if (n < 0 && std::strncmp(err.msg, "incoming buffer not enough", 26) == 0) continue;
    size_t count = n > 0 ? std::min<size_t>(static_cast<size_t>(n), buf.size()) : 0;
    if (n < 0)
      while (count < buf.size() && buf[count] != 0) ++count;
    buf.resize(count);
    std::sort(buf.begin(), buf.end());
    days_ = std::move(buf);
    break;
  }
  return days_;
}

const std::vector<int32_t>& Calendar::Days() {
  std::lock_guard<std::mutex> lock(mu_);
  return DaysLocked();
}

int32_t Calendar::DayAfter(int32_t date) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<int32_t>& days = DaysLocked();
  const auto it = std::upper_bound(days.begin(), days.end(), date);
  return it == days.end() ? 0 : *it;
}

int32_t Calendar::NightBeginLocked(std::string_view code, int32_t date) {
  if (code.empty() || !handle_) return kNoNightSession;
  auto it = nights_.find(code);
  if (it == nights_.end()) it = nights_.emplace(std::string(code), OnDate{}).first;
  if (it->second.date != date) {
    it->second = OnDate{date, NightSessionBegin(handle_, code, date)};
    last_.known = false;
  }
  return it->second.value;
}

int32_t Calendar::NightBegin(std::string_view code, int32_t date) {
  std::lock_guard<std::mutex> lock(mu_);
  return NightBeginLocked(code, date);
}

int32_t Calendar::DayEndOf(std::string_view code, int32_t date) {
  std::lock_guard<std::mutex> lock(mu_);
  if (code.empty() || !handle_) return kDayClose;
  auto it = dayEnds_.find(code);
  if (it == dayEnds_.end()) it = dayEnds_.emplace(std::string(code), TwoDates{}).first;
  OnDate* kept = it->second.kept;
  if (kept[0].date == date) return kept[0].value;
  if (kept[1].date != date) kept[1] = OnDate{date, DayEnd(handle_, code, date)};
  std::swap(kept[0], kept[1]);  // the older of the two gives way next
  return kept[0].value;
}

int32_t Calendar::DayOf(std::string_view code, int64_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  if (last_.known && last_.seconds == seconds && last_.code == code) return last_.day;
  const std::vector<int32_t>& days = DaysLocked();
  const int32_t night = days.empty() ? kNoNightSession : NightBeginLocked(code, plat::ChinaDate(seconds));
  const int32_t day = TradingDayOf(days, seconds, night);
  last_.code.assign(code);
  last_.seconds = seconds;
  last_.day = day;
  last_.known = true;
  return day;
}

}  // namespace tradeday
