/*
 * Turns the benchmark's time rules into session plans and supplies the time arithmetic for laying
 * out a run. Rule text is parsed into spans, SplitSessions assembles a plan from them, and
 * DayPlanOf adjusts it for a last trading day. ReadDayPlans gathers these into a DayPlans, which
 * stores only the days where the plan changes and finds a day's plan by search. MarkNightDays then
 * passes the night information to the calendar, which must happen before the layout asks it about
 * trading times.
 */
#include "strategy_engine/timetable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "marketrule/TradingDay.h"
#include "platform/china_time.h"
#include "strategy_engine/trade_calendar.h"

using timetable_detail::kDayMs;

std::vector<HhmmSpan> DefaultSessions() { return {{930, 1130}, {1300, 1500}}; }

std::vector<HhmmSpan> ParseSessionText(const std::string& text) {
  std::vector<HhmmSpan> spans;
  for (const tradeday::SessionPiece& piece : tradeday::SessionTextPieces(text))
    if (!piece.error && piece.numbers.size() >= 2) spans.push_back({piece.numbers[0], piece.numbers[1]});
  return spans;
}

void SplitSessions(SessionPlan& plan, const std::vector<SessionRule>& rules) {
  if (rules.empty()) return;
  // With at least one rule the defaults are dropped, so a kind of rule that is absent leaves zeros
  // or no sessions, and the layout skips those slots.
  plan.openAuction = {};
  plan.closeAuction = {};
  plan.open = 0;
  plan.close = 0;
  plan.sessions.clear();
  for (const SessionRule& rule : rules) {
    const std::vector<HhmmSpan> spans = ParseSessionText(rule.text);
    switch (rule.type) {
      case 1:
        if (!spans.empty()) plan.openAuction = spans.front();
        break;
      case 3:
        plan.sessions = spans;
        if (!spans.empty()) plan.open = spans.front().begin;
        break;
      case 2:
        if (!spans.empty()) {
          plan.closeAuction = spans.front();
          plan.close = spans.front().end;
        }
        break;
      default:
        break;
    }
  }
  // Done after the loop because the rules may come in any order. With sessions 930-1130 and
  // 1300-1457 and a closing auction 1457-1500, the last session becomes 1300-1500.
  if (!plan.sessions.empty() && plan.close > 0) plan.sessions.back().end = plan.close;
}

SessionPlan DayPlanOf(const MarketRuleSet& set, int32_t day) {
  bool lastDay = false;
  std::vector<SessionRule> rules;
  for (const tradeday::DayTimeRule& rule : tradeday::DayTimeRules(set, day, &lastDay))
    rules.push_back({rule.type, std::string(rule.text)});
  SessionPlan plan;
  SplitSessions(plan, rules);
  if (lastDay) {
    // The last day's sessions end where they end: the contract stops trading before the close.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it)
      if (it->type == 3) {
        // SplitSessions lets a later type 3 rule replace an earlier one, so the search from the
        // back finds the same rule; parsing it again undoes the end moved to plan.close.
        plan.sessions = ParseSessionText(it->text);
        break;
      }
  }
  return plan;
}

void DayPlans::Add(int32_t from, SessionPlan plan) {
  // Only the latest entry is compared, so days must arrive in ascending order; Of also relies on
  // that order for its binary search.
  if (!changes_.empty() && changes_.back().second == plan) return;
  changes_.push_back({from, std::move(plan)});
}

const SessionPlan& DayPlans::Of(int32_t day) const {
  if (changes_.empty()) return defaults_;
  // Finds the first change after day; the entry before it is in force. With changes at 0 and
  // 20240105, day 20240105 already gets the second plan.
  auto it = std::upper_bound(changes_.begin(), changes_.end(), day,
                             [](int32_t d, const std::pair<int32_t, SessionPlan>& c) { return d < c.first; });
  return it == changes_.begin() ? it->second : (it - 1)->second;
}

std::vector<std::pair<int32_t, bool>> DayPlans::NightChanges() const {
  std::vector<std::pair<int32_t, bool>> out;
  for (const auto& [from, plan] : changes_)
    if (out.empty() || out.back().second != plan.Night()) out.push_back({from, plan.Night()});
  return out;
}

// The pointer refers into changes_, so a later Add may invalidate it.
const SessionPlan* DayPlans::FirstNight() const {
  for (const auto& change : changes_)
    if (change.second.Night()) return &change.second;
  return nullptr;
}

DayPlans ReadDayPlans(IMrHandle* handle, const std::string& code, int32_t startDay, const std::set<int32_t>& days,
                      int32_t fromDay) {
  DayPlans plans;
  auto ruleSet = [&](int32_t day) {
    MRERRINF err;
    std::memset(&err, 0, sizeof(err));
    return handle->GetMarketRule(&err, code.c_str(), static_cast<int32_t>(code.size()), day, sizeof(MarketRuleSet));
  };
  plans.Add(0, DayPlanOf(ruleSet(startDay), startDay));
  // A day's rules as the handle's records name them: a day with the records of the day before, and
  // as much a last trading day as it, has its plan (the text is read only where they change).
  struct Rules {
    std::vector<const TimeRule*> records;
    bool lastTradingDay = false;
    // Compares record addresses, not contents. Equal rules at new addresses only cost another
    // parse, since Add drops an equal plan.
    bool operator==(const Rules&) const = default;
  } previous;
  for (auto it = days.lower_bound(fromDay); it != days.end(); ++it) {
    const MarketRuleSet set = ruleSet(*it);
    const int32_t ruleCount = set.timeRuleCount;  // packed fields: copied
    const int32_t deadDate = set.attr.deadDate;
    Rules rules;
    for (int32_t i = 0; i < std::clamp(ruleCount, 0, 10); ++i) {
      const TimeRule* record = set.timeRules[i];  // a packed field: copied, never bound by reference
      rules.records.push_back(record);
    }
    rules.lastTradingDay = deadDate == *it;
    if (ruleCount > 0 && !(rules == previous)) plans.Add(*it, DayPlanOf(set, *it));
    previous = std::move(rules);
  }
  return plans;
}

const SessionPlan* MarkNightDays(TradeCalendar& calendar, const DayPlans& plans) {
  const SessionPlan* night = plans.FirstNight();
  if (night) {
    // Set before the flag, because IsTradeTime consults these days as soon as NightSession is
    // true.
    calendar.SetNightDays(plans.NightChanges());
    calendar.SetNightSession(true);
  }
  return night;
}

int64_t YmdHmsToMs(int64_t v) {
  if (v < 1000000000LL || v > 99999999999999LL) return 0;
  const int year = static_cast<int>(v / 10000000000LL);
  const int month = static_cast<int>(v / 100000000 % 100);
  const int day = static_cast<int>(v / 1000000 % 100);
  const int hour = static_cast<int>(v / 10000 % 100);
  const int minute = static_cast<int>(v / 100 % 100);
  const int second = static_cast<int>(v % 100);
  return plat::FromChina(year, month, day, hour, minute, second) * 1000;
}

int32_t LocalDate(int64_t seconds) { return plat::ChinaDate(seconds != 0 ? seconds : std::time(nullptr)); }

int AddHhmmMinutes(int hhmm, int minutes) {
  const int t = ((hhmm % 10000) + 10000) % 10000;
  // 2100 with -5 gives 1255 minutes, hence 2055; 0 with -5 gives -5, wrapped below to 1435, hence
  // 2355.
  int m = (t / 100 * 60 + t % 100 + minutes) % 1440;
  if (m < 0) m += 1440;
  return m / 60 * 100 + m % 60;
}

int64_t BarFrequencyMs(const std::string* text, std::string* warning) {
  if (!text) return kDayMs;
  // strtoll sets errno only on failure, so a stale ERANGE would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text->c_str(), &end, 10);
  // Empty text needs its own test: nothing is parsed and end already points at the terminator.
  if (text->empty() || *end != '\0' || errno == ERANGE) {
    if (warning) *warning = "frequency \"" + *text + "\" 不是整数毫秒, 按每日一根K线";
    return kDayMs;
  }
  if (v < 0) {
    if (warning) *warning = "frequency " + *text + " 为负数, 按每日一根K线";
    return kDayMs;
  }
  // Also catches 0, with which the bar loop in LayOutDays would never advance.
  if (v < 1000) {
    if (warning) *warning = "frequency " + *text + " 毫秒过小(至少1000), 按每日一根K线";
    return kDayMs;
  }
  return v;
}
