// Market rules at a date: the rule set in force for a security (the engine's source of trading
// sessions), price limits, decimals and quantities for a reference price, the open-ended time
// rules of all markets, the time rules of a market and type group, and the kind of session at a
// moment.
#include "marketrule/queries/rules_queries.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/queries/futures_contracts.h"
#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/status_history.h"
#include "platform/china_time.h"

namespace {

constexpr int32_t kOpenEnd = 99999999;
// The count of trading days since the listing (its day the first) from which the limits of the
// first five days no longer apply.
constexpr int32_t kFirstDaysCount = 6;

template <class Rec>
bool InForce(const Rec& r, uint32_t date) {
  return static_cast<uint32_t>(r.startDate) <= date && date < static_cast<uint32_t>(r.endDate);
}

template <class Rec>
const Rec* FirstInForce(const Rec* list, int32_t count, uint32_t date) {
  for (int32_t i = 0; list && i < count; ++i)
    if (InForce(list[i], date)) return &list[i];
  return nullptr;
}

// Copies the pointers of the records in force (at most N) into the pointer slots at out, which
// may be unaligned (the rule set is packed); returns how many.
template <size_t N, class Rec>
int32_t CollectInForce(Rec* list, int32_t count, uint32_t date, void* out) {
  Rec* found[N] = {};
  int32_t n = 0;
  for (int32_t i = 0; list && i < count && static_cast<size_t>(n) < N; ++i)
    if (InForce(list[i], date)) found[n++] = &list[i];
  std::memcpy(out, found, sizeof(found));
  return n;
}

const PriceLimitRule* FirstOfKind(const MarketRuleEntry* e, int32_t kind, uint32_t date) {
  for (int32_t i = 0; e->priceLimits && i < e->priceLimitCount; ++i)
    if (e->priceLimits[i].event == kind && InForce(e->priceLimits[i], date)) return &e->priceLimits[i];
  return nullptr;
}

// The special limit of the code in force at date, or null.
const PriceLimitRule* SpecialLimit(const PPtrTable* table, const char* code, size_t codeLen, uint32_t date) {
  if (!table || table->count == 0) return nullptr;
  const auto* first = reinterpret_cast<const SpecialLimitRule*>(table->items);
  const auto* last = first + table->count;
  std::string_view key(code, codeLen);
  const auto* it = std::lower_bound(first, last, key, [](const SpecialLimitRule& r, std::string_view k) {
    return std::string_view(r.symbol, strnlen(r.symbol, sizeof(r.symbol))) < k;
  });
  for (; it != last && std::string_view(it->symbol, strnlen(it->symbol, sizeof(it->symbol))) == key; ++it)
    if (InForce(it->limit, date)) return &it->limit;
  return nullptr;
}

// Price rounded half up to a whole tick of the decimal places.
int64_t RoundToTick(int64_t price, int64_t factor, int32_t places) {
  int32_t p = std::clamp(places, 0, 5);
  uint64_t tick = 1;
  for (int32_t i = 0; i < 5 - p; ++i) tick *= 10;
  double d = static_cast<double>(price) * static_cast<double>(factor) / 100000.0;
  // A product outside the 64-bit range (absurd prices) saturates instead of converting out of range.
  constexpr double kLimit = 9.0e18;
  if (!(d < kLimit)) d = kLimit;
  if (!(d > -kLimit)) d = -kLimit;
  auto v = static_cast<uint64_t>(static_cast<int64_t>(d));
  return static_cast<int64_t>(((v + tick / 2) / tick) * tick);
}

// The price unit text in units of 1e-5 ("0.02": 2000, "10": 1000000), or 0 for "0" and for a
// text that is no plain decimal of at most 5 places (whose limits keep the decimal places).
int64_t UnitOf(const char* unit, size_t size) {
  const std::string_view text(unit, strnlen(unit, size));
  int64_t v = 0;
  int32_t places = -1;  // -1: no point yet
  for (const char c : text) {
    if (c == '.' && places < 0) {
      places = 0;
    } else if (c < '0' || c > '9') {
      return 0;
    } else if (places >= 5) {
      if (c != '0') return 0;  // finer than 1e-5
    } else {
      v = v * 10 + (c - '0');  // at most 7 digits: no overflow
      if (places >= 0) ++places;
    }
  }
  if (text.empty() || text == ".") return 0;
  for (int32_t i = std::max(places, 0); i < 5; ++i) v *= 10;
  return v;
}

// A futures limit: the reference price moved by percent (up or down) and taken to a whole price
// unit inside the band, the upper limit rounded down, the lower rounded up, in exact integers.
int64_t FuturesLimit(int64_t price, int32_t percent, bool upper, int64_t unit) {
  const __int128 band =
      static_cast<__int128>(price) *
      (upper ? 100 + static_cast<int64_t>(percent) : 100 - static_cast<int64_t>(percent));
  const __int128 step = static_cast<__int128>(unit) * 100;
  __int128 units = band / step;
  const __int128 rest = band % step;
  if (upper && rest < 0) --units;   // floor
  if (!upper && rest > 0) ++units;  // ceiling
  const __int128 limit = units * unit;
  constexpr __int128 kMax = INT64_MAX, kMin = INT64_MIN;
  return static_cast<int64_t>(std::clamp(limit, kMin, kMax));
}

uint32_t CodeMarketId(const char* code, size_t len) {
  if (!code || len < 2) return 0;
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 8) | static_cast<unsigned char>(code[1]);
}

MarketRuleEntry* PrefixSearch(const CMRInstance& inst, uint32_t marketId, const char* code, size_t codeLen) {
  const PPtrTable* markets = inst.m_ppExchMarketRules;
  for (uint64_t i = 0; markets && i < markets->count; ++i) {
    const auto* ex = reinterpret_cast<const ExchMarketRule*>(markets->items + i * sizeof(ExchMarketRule));
    if (static_cast<uint32_t>(ex->marketId) != marketId || !ex->rules) continue;
    for (uint64_t k = 0; k < ex->rules->count; ++k) {
      auto* e = TableAt<MarketRuleEntry>(ex->rules, k);
      if (e->prefixes && e->prefixCount > 0 &&
          MatchCodeList(e->prefixes, static_cast<size_t>(e->prefixCount), code, codeLen))
        return e;
    }
  }
  return nullptr;
}

size_t BoundedLen(const char* code, size_t codeLen) { return code ? strnlen(code, std::min<size_t>(codeLen, 31)) : 0; }

}  // namespace

bool IsFuturesMarketId(int32_t id) {
  return id == 25715 || id == 26481 || id == 29553 || id == 31338 || id == 31347;
}

MarketRuleEntry* MatchMarketRule(const CMRInstance& inst, SecInfo* sec) {
  if (!sec) return nullptr;
  MarketRuleEntry* e = PrefixSearch(inst, sec->MarketId, sec->code, strnlen(sec->code, sizeof(sec->code)));
  sec->SecurityType = e ? static_cast<uint32_t>(e->securityType) : 255;
  sec->ExType = e ? static_cast<uint32_t>(e->exType) : 0xFFFF;
  return e;
}

MarketRuleEntry* RuleEntryByCode(const CMRInstance& inst, const char* code, size_t codeLen) {
  size_t len = BoundedLen(code, codeLen);
  if (len < 2) return nullptr;
  uint32_t market = CodeMarketId(code, len);
  if (!IsFuturesMarketId(static_cast<int32_t>(market))) {
    if (SecInfoInner* inner = inst.FindSecInner(code, len)) return inner->rule;
  }
  return PrefixSearch(inst, market, code, len);
}

MarketRuleSet CMRInstance::GetMarketRule(MRERRINF* err, const char* code, int32_t codeLen, int32_t date) {
  MarketRuleSet r;
  std::memset(&r, 0, sizeof(r));
  if (!CheckLoaded(err)) return r;
  size_t len = codeLen > 0 ? BoundedLen(code, static_cast<size_t>(codeLen)) : 0;
  uint32_t day = date == 0 ? static_cast<uint32_t>(TodayYmd()) : static_cast<uint32_t>(date);

  MarketRuleEntry* entry = nullptr;
  SecInfoInner* inner = len >= 2 ? FindSecInner(code, len) : nullptr;
  if (inner && inner->rule) {
    entry = inner->rule;
  } else if (len >= 2) {
    SecInfo temp;
    std::memset(&temp, 0, sizeof(temp));
    std::memcpy(temp.code, code, len);
    temp.MarketId = CodeMarketId(code, len);
    entry = MatchMarketRule(*this, &temp);
  }
  if (!entry) {
    MrError(err, -1, "Find Rule Failed: %.*s", static_cast<int>(codeLen > 0 ? len : 0), code ? code : "");
    return r;
  }
  if (entry->attr) std::memcpy(&r.attr, entry->attr, sizeof(r.attr));
  r.securityType = entry->securityType;
  r.exType = entry->exType;
  r.timeRuleCount = CollectInForce<10>(entry->timeRules, entry->timeRuleCount, day, &r.timeRules);
  r.priceLimitCount = CollectInForce<20>(entry->priceLimits, entry->priceLimitCount, day, &r.priceLimits);
  r.decimalRule = const_cast<DecimalRule*>(FirstInForce(entry->decimals, entry->decimalCount, day));
  r.qtyRule = const_cast<QtyRule*>(FirstInForce(entry->qtys, entry->qtyCount, day));
  r.feeRuleCount = CollectInForce<10>(entry->fees, entry->feeCount, day, &r.feeRules);
  r.earnestRuleCount = CollectInForce<10>(entry->earnests, entry->earnestCount, day, &r.earnestRules);

  if (IsFuturesMarketId(static_cast<int32_t>(CodeMarketId(code, len)))) {
    SecCodeRule period;
    std::memset(&period, 0, sizeof(period));
    if (!ListingPeriodAt(entry, &period, day)) {
      char text[32];
      MrCopyText(text, sizeof(text), code, len);
      MrError(err, -1, "the contract not listing: %s, %d", text, static_cast<int32_t>(day));
      return r;
    }
    // The contract's year, its listing date (stored into a security of the table that has none)
    // and its last trading day, which replaces the dead date.
    char text[32];
    MrCopyText(text, sizeof(text), code, len);
    int32_t year = futures::ContractYear(text, std::strlen(text), static_cast<int32_t>(day));
    SecInfo* sec = inner ? inner->security : nullptr;
    int32_t listDate = sec ? static_cast<int32_t>(sec->ListDate) : 0;
    if (listDate == 0) {
      listDate = futures::ListingDateOf(*this, year, entry, period, text);
      if (sec && initMode() == 0) sec->ListDate = static_cast<uint32_t>(listDate);  // never into shared records
    }
    r.attr.deadDate = futures::LastTradeDayOf(*this, year, entry, period, listDate, text);
  }
  return r;
}

void CMRInstance::GetTradeRule(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, int64_t refPrice,
                               TradeRule* out) {
  if (!CheckLoaded(err)) return;
  if (!out) {
    MrError(err, -1, "the param lpTradeRule is null");
    return;
  }
  size_t len = BoundedLen(code, codeLen);
  MarketRuleEntry* entry = RuleEntryByCode(*this, code, len);
  if (!entry) {
    MrError(err, -1, "not find the market rule: %.*s", static_cast<int>(len), code ? code : "");
    return;
  }
  char text[32];
  MrCopyText(text, sizeof(text), code, len);
  if (time == 0) time = static_cast<uint32_t>(MrNow());
  uint32_t date = static_cast<uint32_t>(DateOfTime(time));
  uint32_t flags1 = 0, flags2 = 0;
  int64_t daysSinceListing = -1;
  bool futures = IsFuturesMarketId(static_cast<int32_t>(CodeMarketId(code, len))) && (appType_ == 2 || appType_ == 4);
  if (futures) {
    SecCodeRule period;
    std::memset(&period, 0, sizeof(period));
    if (!ListingPeriodAt(entry, &period, date)) {
      MrError(err, -1, "the contract not listing: %s, %d", text, static_cast<int32_t>(date));
      return;
    }
    daysSinceListing = 0;
    if (static_cast<uint32_t>(period.start) == date) flags1 = flags2 = 0x80;
  } else {
    SecInfoInner* inner = FindSecInner(code, len);
    if (!inner || !inner->security) {
      MrError(err, -1, "not find: %s", text);
      return;
    }
    flags1 = inner->security->ComStatus;
    flags2 = 0;
    // The status of a past date is rebuilt from the history. The rules themselves are always those
    // in force at the asked date, also for a security without history (its current status words
    // then stand for every date).
    MrStatusHistory history;
    bool hasHistory = MrHistoryOf(*this, inner, &history);
    uint32_t listDate = 0;
    if (hasHistory && date < static_cast<uint32_t>(TodayYmd())) {
      SecInfo past;
      std::memset(&past, 0, sizeof(past));
      std::memcpy(past.code, inner->security->code, sizeof(past.code));
      past.MarketId = inner->security->MarketId;
      MrStatusAsOf(&past, inner, history, time);
      flags1 = past.ComStatus;
      flags2 = past.UniStatus;
      listDate = past.ListDate;
      // Bit 0x80 means "listed on that day": the rebuild keeps it from a (re)listing entry until the
      // next entry, so it counts only on the day of the last entry at or before the time.
      if (flags1 != 0xFFFFFFFFu && (flags1 & 0x80)) {
        uint32_t lastDay = 0;
        for (uint32_t i = 0; i < history.count && history.entries[i].ts <= time; ++i)
          lastDay = static_cast<uint32_t>(DateOfTime(history.entries[i].ts));
        if (lastDay != date) {
          flags1 &= ~0x80u;
          flags2 &= ~0x80u;
        }
      }
    }
    // Only whether the day is among the first five of the listing counts (below): the count
    // stops there, so a security listed decades ago costs no walk over its decades.
    if (listDate != 0) {
      daysSinceListing = CountTradeDays(*this, DateToTime(listDate), time, kFirstDaysCount);
    } else if (hasHistory) {
      for (uint32_t i = 0; i < history.count; ++i)
        if (history.entries[i].map1 & 0x1) {
          daysSinceListing = CountTradeDays(*this, history.entries[i].ts, time, kFirstDaysCount);
          break;
        }
    }
  }

  const DecimalRule* dec = FirstInForce(entry->decimals, entry->decimalCount, date);
  if (dec) {
    out->decimals = dec->places;
    std::memcpy(out->priceUnit, dec->unit, sizeof(out->priceUnit));
  }

  if (refPrice != 0) {
    const PriceLimitRule* limit = SpecialLimit(m_ppSpecialZDF, code, len, date);
    bool apply = limit != nullptr;
    if (!limit && entry->priceLimits && entry->priceLimitCount > 0) {
      apply = true;
      if (flags1 & 0x80) {
        if (flags2 & 0x80) limit = FirstOfKind(entry, 2, date);
        if (!limit) limit = FirstOfKind(entry, 12, date);
      } else if (flags1 & 0x8) {
        limit = FirstOfKind(entry, 6, date);
      } else if (flags1 & 0x10) {
        if (flags2 & 0x10) limit = FirstOfKind(entry, 1, date);
        if (!limit) limit = FirstOfKind(entry, 7, date);
      }
      if (!limit) {
        if (static_cast<uint64_t>(daysSinceListing) < static_cast<uint64_t>(kFirstDaysCount))
          limit = FirstOfKind(entry, 13, date);
        if (!limit) limit = FirstOfKind(entry, 0, date);
      }
    }
    if (apply && !limit) {
      out->upLimit = -1;
      out->downLimit = -1;
    } else if (limit && IsFuturesMarketId(static_cast<int32_t>(CodeMarketId(code, len)))) {
      // Futures exchanges state their limits on the price unit inside the band. Where those would
      // not hold the reference (a reference far below the unit's scale: copper at 9.33 on its
      // 10-yuan unit gets an upper limit of 0, which reads as none, and a lower one of 10), the
      // day's limits are the band at the decimal places, as for a unit of "0".
      int64_t places = 1;
      for (int32_t i = std::clamp(out->decimals, 0, 5); i < 5; ++i) places *= 10;
      const int64_t unit = UnitOf(out->priceUnit, sizeof(out->priceUnit));
      const auto limitsOn = [&](int64_t step) {
        out->upLimit =
            limit->upPercent != 0 ? FuturesLimit(refPrice, limit->upPercent, true, step) : 0;
        out->downLimit =
            limit->downPercent != 0 ? FuturesLimit(refPrice, limit->downPercent, false, step) : 0;
      };
      limitsOn(unit > 0 ? unit : places);
      const bool upMisses = limit->upPercent != 0 && (out->upLimit == 0 || out->upLimit < refPrice);
      const bool downMisses =
          limit->downPercent != 0 && (out->downLimit == 0 || out->downLimit > refPrice);
      if (unit > 0 && (upMisses || downMisses)) limitsOn(places);
      // A band narrower than the decimal places (copper at 9.33 on whole yuan: 9.98 and 8.68) is
      // widened to hold the reference: the upper limit to the reference rounded up to the decimal
      // places, the lower one to it rounded down.
      if (limit->upPercent != 0 && out->upLimit < refPrice)
        out->upLimit = (refPrice / places + (refPrice % places > 0 ? 1 : 0)) * places;
      if (limit->downPercent != 0 && out->downLimit > refPrice)
        out->downLimit = (refPrice / places - (refPrice % places < 0 ? 1 : 0)) * places;
    } else if (limit) {
      double up = static_cast<double>(limit->upPercent), down = static_cast<double>(limit->downPercent);
      out->upLimit = limit->upPercent != 0
                         ? RoundToTick(refPrice, static_cast<int64_t>((up / 100 + 1) * 100000), out->decimals)
                         : 0;
      out->downLimit = limit->downPercent != 0
                           ? RoundToTick(refPrice, static_cast<int64_t>((1 - down / 100) * 100000), out->decimals)
                           : 0;
    }
  }

  if (const QtyRule* q = FirstInForce(entry->qtys, entry->qtyCount, date)) {
    out->minOrderUnit = q->minOrderUnit;
    out->minQty = q->minQty;
    out->marketOrderMax = q->marketOrderMax;
    out->limitOrderMax = q->limitOrderMax;
    out->positionLimit = q->positionLimit;
  }
  // Last trading and last close day: only rules with a "last_trade" text (futures) have them.
  out->lastTradeDate = 0;
  out->lastCloseDate = 0;
  SecCodeRule period;
  if (entry->attr && entry->attr->lastTrade[0] &&
      ListingPeriodAt(entry, &period, date)) {
    int32_t year = futures::ContractYear(text, std::strlen(text), static_cast<int32_t>(date));
    int32_t listDate = futures::ListingDateOf(*this, year, entry, period, text);
    int32_t last = futures::LastTradeDayOf(*this, year, entry, period, listDate, text);
    out->lastTradeDate = last;
    out->lastCloseDate = futures::LastCloseDayOf(*this, entry->attr->lastClose, last);
  }
}

LPTimeRuleEx* CMRInstance::GetTimeRuleExList(MRERRINF* err, uint32_t* count) {
  if (count) *count = 0;
  if (!CheckLoaded(err)) return nullptr;
  if (!m_ppTimeRules) return nullptr;
  uint64_t n = 0;
  for (uint64_t i = 0; i < m_ppTimeRules->count; ++i)
    if (TableAt<TimeRule>(m_ppTimeRules, i)->endDate == kOpenEnd) ++n;
  if (n == 0) return nullptr;
  auto** list = static_cast<LPTimeRuleEx*>(callerMalloc_(n * sizeof(LPTimeRuleEx)));
  if (!list) {
    MrError(err, -1, "%s：%s", "NOMEMORY", "LPTimeRuleEx*");
    return nullptr;
  }
  std::memset(list, 0, n * sizeof(LPTimeRuleEx));
  uint64_t made = 0;
  for (uint64_t m = 0; m_ppExchMarketRules && m < m_ppExchMarketRules->count && made < n; ++m) {
    auto* ex = TableAt<ExchMarketRule>(m_ppExchMarketRules, m);
    for (uint64_t k = 0; ex->rules && k < ex->rules->count && made < n; ++k) {
      auto* e = TableAt<MarketRuleEntry>(ex->rules, k);
      int32_t marketId = e->attr ? e->attr->marketId : ex->marketId;
      for (int32_t t = 0; e->timeRules && t < e->timeRuleCount && made < n; ++t) {
        const TimeRule& rule = e->timeRules[t];
        if (rule.endDate != kOpenEnd) continue;
        bool listed = false;
        for (uint64_t j = 0; j < made && !listed; ++j)
          listed = list[j]->marketId == marketId && list[j]->type == rule.type &&
                   std::strncmp(list[j]->timeTag, e->timeTag, sizeof(e->timeTag)) == 0;
        if (listed) continue;
        auto* rec = static_cast<TimeRuleEx*>(callerMalloc_(sizeof(TimeRuleEx)));
        if (!rec) {
          MrError(err, -1, "%s：%s", "NOMEMORY", "LPTimeRuleEx");
          for (uint64_t j = 0; j < made; ++j) callerFree_(list[j]);
          callerFree_(list);
          return nullptr;
        }
        std::memset(rec, 0, sizeof(*rec));
        rec->marketId = marketId;
        MrCopyText(rec->timeTag, sizeof(rec->timeTag), e->timeTag, sizeof(e->timeTag));
        MrCopyText(rec->timeText, sizeof(rec->timeText), rule.desc, sizeof(rule.desc));
        rec->type = rule.type;
        list[made++] = rec;
      }
    }
  }
  if (count) *count = static_cast<uint32_t>(made);
  return list;
}

TimeRule* CMRInstance::GetMarketTimeRules(MRERRINF* err, int32_t marketId, int32_t securityType, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  if (!m_ppTimeRules || !m_ppExchMarketRules) return nullptr;
  for (uint64_t m = 0; m < m_ppExchMarketRules->count; ++m) {
    auto* ex = TableAt<ExchMarketRule>(m_ppExchMarketRules, m);
    if (ex->marketId != marketId) continue;
    for (uint64_t k = 0; ex->rules && k < ex->rules->count; ++k) {
      auto* e = TableAt<MarketRuleEntry>(ex->rules, k);
      if (!e->timeRules || e->timeRuleCount <= 0 || !e->attr) continue;
      if ((static_cast<uint32_t>(e->securityType) >> 4) != (static_cast<uint32_t>(securityType) >> 4)) continue;
      if (count) *count = e->timeRuleCount;
      return e->timeRules;
    }
    return nullptr;  // only the first market with the id is searched
  }
  return nullptr;
}

int32_t CMRInstance::GetTradeTimeType(MRERRINF* err, const char* code, size_t codeLen, uint32_t time) {
  if (!CheckLoaded(err)) return 9;
  if (time == 0) time = static_cast<uint32_t>(MrNow());
  MarketRuleEntry* entry = RuleEntryByCode(*this, code, codeLen);
  if (!entry || !entry->timeRules || entry->timeRuleCount <= 0) return 4;
  if (IsTradeDayAt(*this, time) != 1) return 4;
  plat::ChinaFields f = plat::ToChina(static_cast<int64_t>(time));
  uint32_t date = static_cast<uint32_t>(f.year * 10000 + f.month * 100 + f.day);
  int32_t hhmmss = f.hour * 10000 + f.minute * 100 + f.second;
  for (int32_t i = 0; i < entry->timeRuleCount; ++i) {
    const TimeRule& rule = entry->timeRules[i];
    if (!(static_cast<uint32_t>(rule.startDate) <= date && date <= static_cast<uint32_t>(rule.endDate))) continue;
    if (!rule.spans || rule.spanCount <= 0) continue;
    for (int32_t s = 0; s < rule.spanCount; ++s)
      if (rule.spans[s].start <= hhmmss && hhmmss <= rule.spans[s].end) return rule.type;
  }
  return 4;
}
