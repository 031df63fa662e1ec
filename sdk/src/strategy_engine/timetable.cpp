#include "strategy_engine/timetable.h"

#include <cerrno>
#include <cstdlib>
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
  if (!plan.sessions.empty() && plan.close > 0) plan.sessions.back().end = plan.close;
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
  int m = (t / 100 * 60 + t % 100 + minutes) % 1440;
  if (m < 0) m += 1440;
  return m / 60 * 100 + m % 60;
}

int64_t BarFrequencyMs(const std::string* text, std::string* warning) {
  if (!text) return kDayMs;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || errno == ERANGE) {
    if (warning) *warning = "frequency \"" + *text + "\" 不是整数毫秒, 按每日一根K线";
    return kDayMs;
  }
  if (v < 0) {
    if (warning) *warning = "frequency " + *text + " 为负数, 按每日一根K线";
    return kDayMs;
  }
  if (v < 1000) {
    if (warning) *warning = "frequency " + *text + " 毫秒过小(至少1000), 按每日一根K线";
    return kDayMs;
  }
  return v;
}
