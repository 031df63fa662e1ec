#include "strategy_engine/timetable.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "platform/china_time.h"
#include "strategy_engine/trade_calendar.h"

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kAuctionBarMs = 3000;

int64_t MomentOf(int32_t day, int hhmm) { return YmdHmsToMs(static_cast<int64_t>(day) * 1000000 + hhmm * 100); }

}  // namespace

std::vector<HhmmSpan> ParseSessionText(const std::string& text) {
  std::vector<HhmmSpan> spans;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ';')) {
    const size_t comma = piece.find(',');
    if (comma == std::string::npos) continue;
    spans.push_back({static_cast<int>(std::atol(piece.substr(0, comma).c_str())),
                     static_cast<int>(std::atol(piece.substr(comma + 1).c_str()))});
  }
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
  if (v < 0) return kDayMs;
  if (v < 1000) {
    if (warning) *warning = "frequency " + *text + " 毫秒过小(至少1000), 按每日一根K线";
    return kDayMs;
  }
  return v;
}

void LayOutDays(const TradeCalendar& calendar, const SessionPlan& plan, int64_t frequencyMs, int64_t startMs,
                const std::function<void(const TimetableSlot&)>& add) {
  const bool night = calendar.NightSession();
  const int64_t threshold = startMs / kDayMs * kDayMs - 28800000;
  // Without night sessions a moment is trading time exactly when its China day is a trading day:
  // the calendar is asked once per day, not once per bar.
  int64_t knownDay = INT64_MIN;
  bool knownTrading = false;
  auto tradeTime = [&](int64_t ms) {
    const int64_t seconds = ms / 1000;
    if (night) return calendar.IsTradeTime(seconds);
    const int64_t local = seconds + 28800;
    const int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
    if (day != knownDay) {
      knownDay = day;
      knownTrading = calendar.IsTradeTime(seconds);
    }
    return knownTrading;
  };
  // One slot through the common tests: a time, a trading instant, after the start.
  auto timed = [&](int32_t day, int hhmm, SlotKind kind, int market, const char* event) {
    if (hhmm == 0) return;
    const int64_t t = MomentOf(day, hhmm);
    if (!tradeTime(t) || t <= startMs) return;
    TimetableSlot slot;
    slot.momentMs = t;
    slot.kind = kind;
    slot.market = market;
    slot.event = event;
    add(slot);
  };
  // The bars of one session and day share one record and one slot: only the moment changes.
  auto newBar = [] {
    TimetableSlot slot;
    slot.kind = SlotKind::kBar;
    slot.bar = std::make_shared<DCBarAns>(DCBarAns{});
    return slot;
  };
  auto bar = [&](int64_t t, TimetableSlot& slot) {
    slot.momentMs = t;
    add(slot);
  };

  for (int32_t day : calendar.Days()) {
    if (MomentOf(day, 0) < threshold) continue;
    if (plan.open > 0) {
      if (night && plan.sessions.size() >= 2 && calendar.IsAfterHoliday(day)) {
        // Night markets open after a holiday with the day session.
        const int second = plan.sessions[1].begin;
        timed(day, AddHhmmMinutes(plan.sessions[0].begin, -5), SlotKind::kTradeBegin, 2, nullptr);
        timed(day, AddHhmmMinutes(second, -5), SlotKind::kMarketEvent, 0, "openAuction");
        timed(day, second, SlotKind::kMarketEvent, 0, "openAuctionEnd");
        timed(day, second, SlotKind::kMarketEvent, 0, "open");
      }
      timed(day, plan.openAuction.begin, SlotKind::kTradeBegin, 1, nullptr);
      timed(day, plan.openAuction.begin, SlotKind::kTradeBegin, 2, nullptr);
      timed(day, plan.openAuction.begin, SlotKind::kMarketEvent, 0, "openAuction");
      if (frequencyMs == kAuctionBarMs) {
        auto record = newBar();
        int64_t t = MomentOf(day, plan.openAuction.begin);
        const int64_t auctionEnd = MomentOf(day, plan.openAuction.end);
        for (; t <= auctionEnd && t > startMs; t += kAuctionBarMs) bar(t, record);
        timed(day, plan.openAuction.end, SlotKind::kMarketEvent, 0, "openAuctionEnd");
        const int64_t openAt = MomentOf(day, plan.open);
        for (; t < openAt && t > startMs; t += kAuctionBarMs) bar(t, record);
        timed(day, plan.open, SlotKind::kMarketEvent, 0, "open");
      } else {
        timed(day, plan.openAuction.end, SlotKind::kMarketEvent, 0, "openAuctionEnd");
        timed(day, plan.open, SlotKind::kMarketEvent, 0, "open");
      }
    }
    bool dailyBarDone = false;
    for (const HhmmSpan& session : plan.sessions) {
      const int64_t begin = MomentOf(day, session.begin);
      int64_t end = MomentOf(day, session.end);
      if (end < begin) {
        const int32_t next = plat::ChinaDate(MomentOf(day, 1200) / 1000 + 86400);
        end = MomentOf(next, session.end);
      }
      auto record = newBar();
      for (int64_t t = begin; t <= end; t += frequencyMs) {
        if (dailyBarDone) break;
        if (t <= startMs || !tradeTime(t)) continue;
        bar(t, record);
        if (frequencyMs >= kDayMs) dailyBarDone = true;
      }
      if (frequencyMs > kMinuteMs) {
        TimetableSlot notice;
        notice.kind = SlotKind::kNotice;
        for (int64_t m = begin; m <= end; m += kMinuteMs) {
          if (m <= startMs || !tradeTime(m)) continue;
          notice.momentMs = m;
          add(notice);
        }
      }
    }
    if (plan.closeAuction.begin > 0) {
      timed(day, plan.closeAuction.begin, SlotKind::kMarketEvent, 0, "closeAuction");
      timed(day, plan.closeAuction.end, SlotKind::kMarketEvent, 0, "closeAuctionEnd");
    }
    if (plan.close > 0) {
      timed(day, plan.close, SlotKind::kMarketEvent, 0, "close");
      timed(day, plan.close, SlotKind::kTradeEnd, 1, nullptr);
      timed(day, plan.close, SlotKind::kTradeEnd, 2, nullptr);
    }
    timed(day, 1540, SlotKind::kEvaluate, 0, nullptr);
  }
}
