#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "MrCalendar.h"
#include "MrStatus.h"
#include "platform/china_time.h"

namespace tl {

namespace {

// A daily request of one calendar day ends at 16:00 of it: the day's own bar has ended by then.
constexpr int64_t kDayRequestEndMs = 57600000;
// The security type of futures contracts and continuous codes in the market rules.
constexpr uint32_t kFuturesSecurityType = 80;
// The market's close, seconds after a day's start: from then on the day's close is known, and
// with it the next trading day's limits (for a code whose day ends later, from its end on).
constexpr int64_t kCloseSeconds = 15 * 3600;

// The work of one code: its listing span among the calendar days, its bars, its rows.
class PriceLimitCode {
 public:
  // days: the China midnights of the calendar days (none whose previous close is after now);
  // now: the engine's clock. index: the code's index in the list.
  PriceLimitCode(const MrRef& mr, const std::string& code, size_t index, const std::vector<int64_t>& days,
                 int64_t now, const DailyBarSource& bars)
      : mr_(mr), code_(code), index_(static_cast<uint32_t>(index)), days_(days), now_(now), bars_(bars) {}

  // The indexes [lo, hi) of the calendar days on which the code is listed. A futures contract or
  // continuous code the rules generate has no status history: its days run from its listing day
  // to its last trading day by the contract rules, and it is never suspended. False for any other
  // code whose status history the handle does not hold: its suspension test fails on every day,
  // so it has no row.
  bool ListedSpan(size_t* lo, size_t* hi) {
    const auto from = [this](int64_t t) {
      return static_cast<size_t>(std::lower_bound(days_.begin(), days_.end(), t) - days_.begin());
    };
    const dayfacts::Listing listing = dayfacts::ListingOf(mr_.handle, code_);
    if (!listing.answered) {
      const std::optional<ContractSpan> span = FuturesSpan();
      if (!span) {
        // The line its suspension test would leave, once for the code.
        LogSuspendCheckFailed(mr_, "GetPriceLimit", __LINE__, code_);
        return false;
      }
      *lo = from(plat::ChinaMidnight(span->listed));
      *hi = span->last == 0 ? days_.size() : from(plat::ChinaMidnight(span->last) + 1);
      suspendFrom_ = INT64_MAX;
      return *lo < *hi;
    }
    *lo = from(listing.listed);
    *hi = listing.delisted == 0 ? days_.size() : from(listing.delisted);
    // No day before the first entry of a suspension can be suspended: the lasting status holds
    // from such an entry on, the one-day status on its day. The test is asked from there on.
    MRERRINF e1 = ZeroErr(), e2 = ZeroErr();
    const uint32_t lasting = FirstTime(SuspendedCond, &e1), oneDay = FirstTime(DaySuspendedCond, &e2);
    if (e1.code != 0 || e2.code != 0)
      suspendFrom_ = 0;
    else if (lasting == 0 || oneDay == 0)
      suspendFrom_ = lasting == 0 && oneDay == 0 ? INT64_MAX : std::max(lasting, oneDay);
    else
      suspendFrom_ = std::min(lasting, oneDay);
    return *lo < *hi;
  }

  // Suspended for the whole day (dayfacts::SuspendedForTheDay, the trade module's test; a day the
  // handle cannot answer counts as suspended). The next trading day after a close (the only day
  // that can start after now) is suspended as far as known now: a lasting suspension in force now
  // holds on it.
  bool Suspended(size_t i) const {
    const int64_t at = std::min(days_[i], now_);
    if (at < suspendFrom_) return false;
    return SuspendedAt(mr_, code_, static_cast<uint32_t>(at), false, true);
  }

  // The first calendar day (index, within [lo, hi]) that has a bar at or before it, after reading
  // the bars the days [lo, hi) need: those that ended from the start of day lo to 16:00 of day
  // hi - 1, after the latest earlier bar when day lo has none of its own.
  size_t ReadBars(size_t lo, size_t hi) {
    series_ = bars_(code_, DayMs(lo), DayMs(hi - 1) + kDayRequestEndMs, 0);
    if (series_.empty() || !EndedBy(series_.front(), lo)) {
      std::vector<DCBarAns> before = bars_(code_, 0, DayMs(lo) + kDayRequestEndMs, 1);
      if (!before.empty() && (series_.empty() || before.back().time < series_.front().time))
        series_.insert(series_.begin(), before.back());
    }
    next_ = 0;
    return series_.empty() ? hi : FirstDayWith(series_.front(), lo, hi);
  }

  // The first day of [lo, hi) by which bar has ended; hi when none.
  size_t FirstDayWith(const DCBarAns& bar, size_t lo, size_t hi) const {
    size_t a = lo, b = hi;
    while (a < b) {
      const size_t mid = a + (b - a) / 2;
      if (EndedBy(bar, mid)) b = mid;
      else a = mid + 1;
    }
    return a;
  }

  // The row of day i (days asked in ascending order after ReadBars, each with a bar at or before it).
  PriceLimitRow RowOn(size_t i) {
    while (next_ + 1 < series_.size() && EndedBy(series_[next_ + 1], i)) ++next_;
    const DCBarAns& bar = series_[next_];
    const uint32_t ts = DayTime(i);
    // The day's previous close: the day's own bar's pre_close, else (a bar of an earlier day: the
    // day's bar has not ended yet) that bar's close taken through the ex-rights records since, at
    // the security's tick: the trade module's reference price of the day.
    const DayRule d = DayRuleFromBar(mr_, code_, ts, bar, false);
    // A code without a rule has no limit: +inf/-inf, as a rule without limits.
    const float inf = std::numeric_limits<float>::infinity();
    float upper = inf, lower = -inf;
    if (d.ruled && !d.ref) {
      upper = lower = std::numeric_limits<float>::quiet_NaN();  // a reference that cannot be worked out
    } else if (d.ruled) {
      if (d.rule.upLimit != 0) upper = static_cast<float>((d.rule.upLimit + 0.00001) / 100000);
      if (d.rule.downLimit != 0) lower = static_cast<float>((d.rule.downLimit + 0.00001) / 100000);
    }
    return PriceLimitRow{ts, index_, upper, lower};
  }

  // At most the last `count` bars that ended by 16:00 of day hi - 1.
  std::vector<DCBarAns> LastBars(size_t hi, uint32_t count) const {
    return bars_(code_, 0, DayMs(hi - 1) + kDayRequestEndMs, count);
  }
  bool EndedBy(const DCBarAns& bar, size_t i) const {
    return static_cast<int64_t>(bar.time) * 1000 <= DayMs(i) + kDayRequestEndMs;
  }

 private:
  uint32_t DayTime(size_t i) const { return static_cast<uint32_t>(days_[i]); }
  int64_t DayMs(size_t i) const { return days_[i] * 1000; }
  // A futures code's listing day and last trading day (YYYYMMDD; 0: none, a continuous code's).
  struct ContractSpan {
    int32_t listed = 0;
    int32_t last = 0;
  };
  // The span of the contract (or continuous code) the code names on the last calendar day, as the
  // rules generate it: its record on that day, or on its last trading day when that is earlier
  // (the rules list an expired contract no more). None for a code the rules generate no futures
  // record of then (not a futures code, one not listed yet by that day).
  std::optional<ContractSpan> FuturesSpan() const {
    const auto at = static_cast<uint32_t>(days_.back());
    const std::optional<int32_t> last = dayfacts::LastTradeDayAt(mr_.handle, code_, at);
    if (!last) return std::nullopt;
    const int64_t lastDay = *last > 0 ? plat::ChinaMidnight(*last) : INT64_MAX;
    SecInfo info = SecInfoFor(code_);
    MRERRINF err = ZeroErr();
    mr_.handle->GetSecInfo(&err, &info, static_cast<uint32_t>(std::min<int64_t>(at, lastDay)),
                           sizeof info);
    if (err.code != 0 || info.SecurityType != kFuturesSecurityType) return std::nullopt;
    return ContractSpan{static_cast<int32_t>(info.ListDate), *last};
  }
  uint32_t FirstTime(StatusCond cond, MRERRINF* err) const {
    return MrFirstStatusTime(mr_.handle, err, code_.data(), code_.size(), cond);
  }

  const MrRef& mr_;
  const std::string& code_;
  const uint32_t index_;
  const std::vector<int64_t>& days_;
  const int64_t now_;
  const DailyBarSource& bars_;
  int64_t suspendFrom_ = 0;
  std::vector<DCBarAns> series_;
  size_t next_ = 0;
};

// The rows made and where each goes: the output is the rows sorted by key (keys are unique: a
// day and a list position).
struct Placed {
  std::vector<std::pair<uint64_t, PriceLimitRow>> rows;  // (key, row)
  void Add(uint64_t key, const PriceLimitRow& row) { rows.emplace_back(key, row); }
  std::vector<PriceLimitRow> Sorted() {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PriceLimitRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.second);
    return out;
  }
};

// Day ascending, then position ascending (count 0) or descending (count > 0).
uint64_t KeyOf(size_t day, size_t position, bool reversed) {
  const auto p = static_cast<uint32_t>(position);
  return (static_cast<uint64_t>(day) << 32) | (reversed ? UINT32_MAX - p : p);
}

// Every row of the code from day lo on, at each of its positions.
void AllRowsOf(PriceLimitCode& c, const std::vector<size_t>& positions, Placed& out) {
  size_t lo = 0, hi = 0;
  if (!c.ListedSpan(&lo, &hi)) return;
  for (size_t i = c.ReadBars(lo, hi); i < hi; ++i) {
    if (c.Suspended(i)) continue;
    const PriceLimitRow row = c.RowOn(i);
    for (size_t p : positions) out.Add(KeyOf(i, p, false), row);
  }
}

// The latest rows of the code, as many as its positions in the list take: on each of its days
// one row for each position, in list order, until count rows are made.
void LatestRowsOf(PriceLimitCode& c, const std::vector<size_t>& positions, int32_t count, Placed& out) {
  size_t lo = 0, hi = 0;
  if (!c.ListedSpan(&lo, &hi)) return;
  const auto need = static_cast<size_t>(count);
  // Fewer bars than count up to the end: no day before the first of them has a bar at or before
  // it, so the walk back ends there.
  const std::vector<DCBarAns> last = c.LastBars(hi, static_cast<uint32_t>(count));
  if (last.empty()) return;
  if (last.size() < need) lo = c.FirstDayWith(last.front(), lo, hi);
  const size_t perDay = positions.size();
  const size_t dayCount = (need + perDay - 1) / perDay;
  std::vector<size_t> chosen;  // descending
  for (size_t i = hi; i > lo && chosen.size() < dayCount;)
    if (!c.Suspended(--i)) chosen.push_back(i);
  if (chosen.empty()) return;
  const size_t first = c.ReadBars(chosen.back(), hi);
  std::vector<std::pair<size_t, PriceLimitRow>> rows;  // (day, row), ascending
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
    if (*it >= first) rows.emplace_back(*it, c.RowOn(*it));
  // Shared out from the latest day back, as the walk of the calendar makes them.
  size_t made = 0;
  for (auto it = rows.rbegin(); it != rows.rend() && made < need; ++it)
    for (size_t p = 0; p < perDay && made < need; ++p, ++made) out.Add(KeyOf(it->first, positions[p], true), it->second);
}

// The number of the leading days (China midnights, ascending trading days of the calendar)
// whose previous close (15:00 of the trading day before) is not after now. A day's previous
// trading day is the day before it in the list; the first day's is asked of the calendar.
size_t DaysKnownAt(const MrRef& mr, const std::vector<int64_t>& days, int64_t now) {
  // The first day that started after the latest close up to now: the days up to it are known.
  const size_t j = static_cast<size_t>(std::upper_bound(days.begin(), days.end(), now - kCloseSeconds) - days.begin());
  if (j == days.size()) return days.size();
  if (j > 0) return j + 1;
  // No day of the list closed by now: the first is known when no trading day lies between the
  // day of the latest close (now - 15 h) and it.
  const int32_t after = plat::ChinaDate(now - kCloseSeconds + kDaySeconds);
  const int32_t before = plat::ChinaDate(days.front() - kDaySeconds);
  if (after > before) return 1;
  return QueryTradeDays(mr, "", after, before).empty() ? 1 : 0;
}

}  // namespace

std::vector<PriceLimitRow> PriceLimitRows(const MrRef& mr, const CodeList& codes, uint32_t startTime,
                                          uint32_t endTime, int32_t count, const DailyBarSource& bars,
                                          int64_t now) {
  const int32_t startDay = count == 0 ? static_cast<int32_t>(DateOfTime(startTime)) : 0;
  const int32_t endDay = static_cast<int32_t>(DateOfTime(endTime));
  std::vector<int64_t> days;
  for (int32_t day : QueryTradeDays(mr, "", startDay, endDay)) days.push_back(plat::ChinaMidnight(day));
  // A day's limits follow from its previous close: no day whose previous close is after now.
  days.resize(DaysKnownAt(mr, days, now));
  if (days.empty()) return {};
  // The day after a close (the last day, the only one that can start after now) is known from the
  // 15:00 close before it on; for a code whose day ends later (a bond future's at 15:15) from that
  // end on.
  const int32_t previous = days.size() > 1 ? plat::ChinaDate(days[days.size() - 2])
                                           : TradingDayUpTo(mr, plat::ChinaDate(days.front() - kDaySeconds));
  const int64_t previousStart = plat::ChinaMidnight(previous);
  const std::vector<int64_t> beforeLast(days.begin(), days.end() - 1);
  const auto knownDays = [&](const std::string& code) -> const std::vector<int64_t>& {
    if (now >= previousStart + kDaySeconds || now >= previousStart + DayEndOf(mr, code, previous)) return days;
    return beforeLast;
  };
  // The positions of each code in the list: a code listed twice is read once. With count 0 the
  // rows run day by day, codes in list order; with count > 0 days ascend and within a day the
  // codes come in reverse list order (the rows of a walk from the latest day back, reversed).
  std::map<std::string, std::vector<size_t>> positions;
  for (size_t p = 0; p < codes.size(); ++p) positions[codes[p]].push_back(p);
  Placed placed;
  for (size_t p = 0; p < codes.size(); ++p) {
    const std::vector<size_t>& at = positions[codes[p]];
    if (at.front() != p) continue;
    const std::vector<int64_t>& known = knownDays(codes[p]);
    if (known.empty()) continue;
    PriceLimitCode c(mr, codes[p], p, known, now, bars);
    if (count <= 0)
      AllRowsOf(c, at, placed);
    else
      LatestRowsOf(c, at, count, placed);
  }
  return placed.Sorted();
}

}  // namespace tl
