// The snapshot and description of one security over a market-rule handle and a bar source (the
// module functions over them are in CurrentDataBindings.cpp).
#include "CurrentData.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ChinaDay.h"
#include "MrCalendar.h"
#include "MrStatus.h"
#include "SecCode.h"
#include "platform/china_time.h"

namespace tl {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The text of a fixed-width field up to its first zero byte.
std::string FieldText(const char* field, size_t width) { return std::string(field, ::strnlen(field, width)); }

// The code's byte length; refuses what does not fit the security record's code field.
size_t CheckedCodeLength(const std::string& code) {
  const size_t len = std::strlen(code.c_str());
  CheckSecCode(std::string_view(code.c_str(), len));
  return len;
}

// The first open and pre_close and the last close of code's minute bars in [startMs, endMs]; none
// without one.
struct MinuteSpan {
  float open;
  float close;
  float pre_close;
};
std::optional<MinuteSpan> MinutesOf(const SnapshotBarSource& bars, FirstMinuteBars* firsts, const std::string& code,
                                    uint64_t startMs, uint64_t endMs) {
  if (firsts) {
    const std::optional<DCBarAns> first = firsts->Find(code, startMs);
    const uint64_t firstEndMs = first ? uint64_t{first->time} * 1000 : 0;
    if (first && firstEndMs <= endMs) {
      const std::optional<SnapshotBars> upTo = bars(SnapshotBarAsk{startMs, firstEndMs, 2, 1, false});
      if (upTo && upTo->count == 1 && std::memcmp(&upTo->first, &*first, sizeof(DCBarAns)) == 0) {
        const std::optional<SnapshotBars> last = bars(SnapshotBarAsk{startMs, endMs, 1, 1, false});
        if (last && last->count > 0)
          return MinuteSpan{first->open, last->last.close, first->pre_close};
      }
    }
  }
  const std::optional<SnapshotBars> all = bars(SnapshotBarAsk{startMs, endMs, 0, 1, false});
  if (!all || all->count == 0) {
    if (firsts) firsts->Forget(code);
    return std::nullopt;
  }
  if (firsts) firsts->Keep(code, startMs, all->first);
  return MinuteSpan{all->first.open, all->last.close, all->first.pre_close};
}

// The prices of a futures trading day at t: day_open the first open of its minute bars so far
// (from the night session of the evening before), last_price the latest close (before its first
// bar has ended: the previous close), pre_close the last close of the trading day before (its
// daily bar, or the latest earlier one; on the store's first day of the code the day's first
// minute's pre_close), the limits the rule's of the trading day for it.
void FuturesDayPrices(const MrRef& mr, std::string_view code, uint32_t t, const SessionDay& session,
                      const SnapshotBarSource& bars, FirstMinuteBars* firsts, Snapshot* out) {
  out->day_open = kNaN;
  std::optional<MinuteSpan> traded;
  if (static_cast<int64_t>(t) >= session.begin) {
    traded = MinutesOf(bars, firsts, std::string(code), static_cast<uint64_t>(session.begin) * 1000,
                       static_cast<uint64_t>(t) * 1000);
    if (traded) {
      out->day_open = traded->open;
      out->last_price = traded->close;
    }
  }
  // The daily bar that ended last by the close of the day before (the end of its last day session).
  const int64_t previousCloseMs =
      (plat::ChinaMidnight(session.previous) + DayEndOf(mr, std::string(code), session.previous)) * 1000;
  const std::optional<SnapshotBars> day = bars(SnapshotBarAsk{0, static_cast<uint64_t>(previousCloseMs), 1, 2});
  // None (the store's first day of the code): the day's own bar as its minutes so far make it,
  // whose pre_close is its first minute's.
  DCBarAns own{};
  if ((!day || day->count == 0) && traded) {
    own.time = static_cast<uint32_t>(plat::ChinaMidnight(session.day));
    own.close = traded->close;
    own.pre_close = traded->pre_close;
  } else if (!day || day->count == 0) {
    out->pre_close = out->high_limit = out->low_limit = kNaN;
    out->price_paces = 0;
    return;
  }
  const DCBarAns& b = own.time != 0 ? own : day->last;
  // Asked on the trading day: a bar of an earlier day gives its close as the day's reference.
  const auto dayTime = plat::ChinaDate(t) == session.day ? t : static_cast<uint32_t>(plat::ChinaMidnight(session.day));
  const DayRule d = DayRuleFromBar(mr, code, dayTime, b, true);
  if (d.ref) {
    out->pre_close = static_cast<float>(static_cast<double>(*d.ref) / 100000.0);
    out->high_limit = static_cast<float>(static_cast<double>(d.rule.upLimit) / 100000.0);
    out->low_limit = static_cast<float>(static_cast<double>(d.rule.downLimit) / 100000.0);
    out->price_paces = d.rule.decimals;
  } else {
    out->pre_close = d.prev;
    out->high_limit = out->low_limit = kNaN;
    out->price_paces = 0;
  }
  if (!traded) out->last_price = out->pre_close;
}

}  // namespace

bool IsUnavailable(uint32_t t, const StatusAnswers& s) { return t < s.first || s.gone == 1; }

bool IsPausedAt(const StatusAnswers& s) { return s.s128 == 1 || s.s64 == 1; }

int32_t IsStFlag(const StatusAnswers& s) { return s.st == 1 ? 1 : 0; }

int32_t SecTypeCode(uint32_t type, std::string_view code) {
  if (type >= 96) return 224;
  if (type >= 32) return static_cast<int32_t>(type & ~15u);
  if (type == 17 && code.size() >= 2) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(code[0])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(code[1])));
    if (a == 's' && b == 'h') return 13;
    if (a == 's' && b == 'z') return 14;
  }
  return static_cast<int32_t>(type);
}

int64_t ChinaMidnightMs(int64_t tMs) { return tMs - (tMs + kChinaOffsetMs) % kDayMs; }

std::optional<DCBarAns> FirstMinuteBars::Find(const std::string& code, uint64_t startMs) const {
  const auto it = kept_.find(code);
  if (it == kept_.end() || it->second.startMs != startMs) return std::nullopt;
  return it->second.bar;
}

void FirstMinuteBars::Keep(const std::string& code, uint64_t startMs, const DCBarAns& bar) {
  kept_[code] = Kept{startMs, bar};
}

void FirstMinuteBars::Forget(const std::string& code) { kept_.erase(code); }

SnapshotBars SnapshotBarsOf(const void* data, size_t size) {
  SnapshotBars out;
  out.count = data ? size / sizeof(DCBarAns) : 0;
  if (out.count == 0) return out;
  const auto* bytes = static_cast<const char*>(data);
  std::memcpy(&out.first, bytes, sizeof(DCBarAns));
  std::memcpy(&out.last, bytes + (out.count - 1) * sizeof(DCBarAns), sizeof(DCBarAns));
  return out;
}

Snapshot CurrentDataOf(const MrRef& mr, const std::string& code, uint32_t t, const SnapshotBarSource& bars,
                       FirstMinuteBars* firsts) {
  const size_t len = CheckedCodeLength(code);
  const char* c = code.c_str();
  Snapshot out;
  const int64_t tMs = static_cast<int64_t>(t) * 1000;
  const int64_t midnightMs = ChinaMidnightMs(tMs);
  // A one-day suspension's entry sits at 00:00 of its day, and the flag-0 question matches only
  // an entry at exactly the time asked.
  // A code with a night session reads its trading day, which begins the evening before.
  const std::optional<SessionDay> session = NightSessionDayOf(mr, std::string(c, len), t);
  // A code without one on a closed day (a weekend, a holiday) reads the last trading day before it
  // as that day's close left it (the end of its last day session: a bond future's 15:15), the day
  // GetTradeDate names: its minutes, its bar and its rule.
  int64_t dayMs = midnightMs, upToMs = tMs;
  if (!session) {
    const int32_t date = plat::ChinaDate(t);
    const int32_t last = TradingDayUpTo(mr, date);
    if (last != date) {
      dayMs = plat::ChinaMidnight(last) * 1000;
      upToMs = dayMs + int64_t{DayEndOf(mr, std::string(c, len), last)} * 1000;
    }
  }
  const uint32_t dayStart = session ? static_cast<uint32_t>(plat::ChinaMidnight(session->day))
                            : dayMs >= 0 ? static_cast<uint32_t>(dayMs / 1000)
                                         : t;

  const auto isStatus = [&](StatusCond cond, uint32_t time) {
    MRERRINF err;
    ClearErrInf(&err);
    return MrIsStatus(mr.handle, &err, c, len, cond, time);
  };
  StatusAnswers s;
  {
    MRERRINF err;
    ClearErrInf(&err);
    s.first = MrFirstStatusTime(mr.handle, &err, c, len, ListedCond);
  }
  s.gone = isStatus(StatusCond{DelistedCond.mask | Status2Cond.mask, DelistedCond.flag}, t);
  s.s128 = isStatus(DaySuspendedCond, dayStart);
  s.s64 = isStatus(SuspendedCond, t);

  if (IsUnavailable(t, s)) {
    out.last_price = out.high_limit = out.low_limit = out.day_open = out.pre_close = out.iopv = kNaN;
    out.paused = 1;
  } else if (session) {
    // A futures trading day: its minute bars from the night session of the evening before on, its
    // previous close the last close of the trading day before (the store carries no settlement
    // price), its rule that of the trading day.
    FuturesDayPrices(mr, std::string_view(c, len), t, *session, bars, firsts, &out);
  } else {
    // Minute bars of the day so far: a stock's from 09:15 on, a futures code's from the start of
    // its day session.
    out.day_open = kNaN;
    const int64_t minutesFromMs =
        int64_t{DayMinutesFrom(mr, code, plat::ChinaDate(dayMs / 1000))} * 1000;
    if ((upToMs + kChinaOffsetMs) % kDayMs >= minutesFromMs) {
      if (const std::optional<MinuteSpan> m = MinutesOf(
              bars, firsts, code, static_cast<uint64_t>(dayMs), static_cast<uint64_t>(upToMs))) {
        out.day_open = m->open;
        out.last_price = m->close;
      }
    }
    // The day's previous close and the limits from it, whenever in the day: the pre_close of the
    // day's own bar, else (before the day's first minute bar has ended, or on a day without bars)
    // the close of the latest earlier bar taken through the ex-rights records since (the day's
    // reference price).
    const std::optional<SnapshotBars> day =
        bars(SnapshotBarAsk{0, static_cast<uint64_t>(dayMs + kDayMs), 1, 2});
    if (!day || day->count == 0) {
      out.pre_close = out.high_limit = out.low_limit = kNaN;
      out.price_paces = 0;
    } else {
      const DCBarAns& b = day->first;
      // Without a rule of the code: the tick of the trade module's fills (0.00001 yuan, the bar's
      // price as it is), limits 0 and price_paces 0 (the zero-filled rule).
      const DayRule d = DayRuleFromBar(mr, std::string_view(c, len),
                                       static_cast<uint32_t>(upToMs / 1000), b, true);
      if (d.ref) {
        out.pre_close = static_cast<float>(static_cast<double>(*d.ref) / 100000.0);
        out.high_limit = static_cast<float>(static_cast<double>(d.rule.upLimit) / 100000.0);
        out.low_limit = static_cast<float>(static_cast<double>(d.rule.downLimit) / 100000.0);
        out.price_paces = d.rule.decimals;
      } else {
        out.pre_close = d.prev;
        out.high_limit = out.low_limit = kNaN;
        out.price_paces = 0;
      }
    }
  }

  out.name = FieldText(LookUpSecInfo(mr, code, t).name, sizeof(SecInfo::name));
  // *ST counts only while the security is neither delisted nor halted.
  s.st = isStatus(s.gone == 1 ? STCond : StatusCond{STCond.mask | StarSTCond.mask, STCond.flag}, t);
  out.is_st = IsStFlag(s);
  if (IsPausedAt(s)) {
    out.paused = 1;
    out.high_limit = out.low_limit = kNaN;
  }
  return out;
}

SecurityDescription SecurityInfoOf(const MrRef& mr, const std::string& code, uint32_t t) {
  CheckedCodeLength(code);
  const SecInfo info = LookUpSecInfo(mr, code, t);
  SecurityDescription out;
  out.display_name = FieldText(info.name, sizeof(info.name));
  out.start_date = static_cast<int32_t>(info.ListDate);
  out.end_date = info.GageRatio;
  out.sec_type = SecTypeCode(info.SecurityType, code);
  out.code = code.c_str();
  return out;
}

}  // namespace tl
