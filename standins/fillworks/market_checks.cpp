// The exchange's rules from the market-rule handle: quantity rules, price limits, ex-rights
// records (market_checks.h).
#include "market_checks.h"

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

#include "../datacenter/bar_rules.h"
#include "answers.h"
#include "helper/CostText.h"
#include "marketrule/DayFacts.h"
#include "marketrule/ExRights.h"
#include "marketrule/IMrHandle.h"
#include "marketrule/PriceTick.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"

namespace fillworks {

namespace {

// The China day number of a YYYYMMDD date.
int64_t DayOfYmd(uint32_t ymd) {
  return plat::DaysFromCivil(static_cast<int>(ymd / 10000), static_cast<int>(ymd / 100 % 100),
                             static_cast<int>(ymd % 100));
}

// 00:00 China time of a China day number, in seconds (the time the handle's rules are asked at).
uint32_t DayStartSeconds(int64_t day) { return static_cast<uint32_t>(ChinaDayStart(day)); }

// The security types of indexes in the market rules.
constexpr uint32_t kFirstIndexType = 64, kLastIndexType = 79;
// The security type of futures contracts and continuous codes.
constexpr uint32_t kFuturesType = 80;

// The market id of a code of a futures market: its label's two letters.
int32_t MarketOf(const std::string& code) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 8) |
                              static_cast<unsigned char>(code[1]));
}

}  // namespace

void MarketChecks::SetHandle(IMrHandle* handle) {
  handle_ = handle;
  rules_.clear();
  lastRule_ = nullptr;
  records_.clear();
  refusals_.clear();
  contracts_.clear();
  lives_.clear();
  futuresSecurities_.clear();
  dayTerms_.clear();
  ownCalendar_.SetHandle(handle);
  lastTradeDays_.Clear();
}

bool MarketChecks::FuturesMarketCode(const std::string& code) {
  // Three characters at least: a label alone names no security.
  return code.size() >= 3 && dayfacts::IsFuturesLabel(code);
}

bool MarketChecks::DatedContract(std::string_view code) { return dayfacts::IsDatedContract(code); }

std::string MarketChecks::FuturesTermsOf(const std::string& code, int32_t ymd, FuturesTerms* out) {
  *out = FuturesTerms{};
  if (!handle_) return std::string();
  // The terms of the day asked last of each code: the orders of a day ask them again.
  auto [kept, added] = dayTerms_.try_emplace(code);
  DayTerms& t = kept->second;
  if (added || t.ymd != ymd) {
    t.ymd = ymd;
    t.terms = FuturesTerms{};
    t.why = ReadFuturesTerms(code, ymd, &t.terms);
  }
  *out = t.terms;
  return t.why;
}

bool MarketChecks::IsTradingDay(int32_t ymd) {
  const std::vector<int32_t>& days = calendar_ ? calendar_->Days() : ownCalendar_.Days();
  return std::binary_search(days.begin(), days.end(), ymd);
}

bool MarketChecks::ListedOn(const std::string& code, int32_t ymd) {
  if (!DatedContract(code)) {
    // A continuous code (no contract month: "sqaul8", "sqau") is known as the futures security the
    // rules register for it; another only on the days its market lists it.
    auto [it, added] = futuresSecurities_.try_emplace(code);
    if (added) {
      MRERRINF err{};
      const SecInfo* sec = handle_->FindSecInfo(&err, code.c_str(), code.size(), sizeof(SecInfo));
      it->second = sec && sec->SecurityType == kFuturesType;
    }
    return it->second || InContractList(code, ymd);
  }
  // A day the calendar does not trade lists the contracts of the trading day around it (the next
  // or the last, by the product's sessions): asked of the market's list of the day.
  if (!IsTradingDay(ymd)) return InContractList(code, ymd);
  // A dated contract: listed on the trading days from its listing day to its last trading day,
  // as its product's list of a day of its life states them (read once per contract and the year
  // its code names on the day: zsSR405 of 2014 and of 2024 are two).
  auto [it, added] =
      lives_.try_emplace(std::pair<std::string, int32_t>(code, futures::ContractYearOf(code, ymd)));
  ContractLife& life = it->second;
  if (life.listDay == 0) {
    if (life.absentOn == ymd) return false;
    if (!ReadLife(code, ymd, &life)) {
      life.absentOn = ymd;
      return false;
    }
  }
  return ymd >= life.listDay && (life.lastDay <= 0 || ymd <= life.lastDay);
}

bool MarketChecks::ReadLife(const std::string& code, int32_t ymd, ContractLife* life) {
  // The product: the letters between the label and the contract's digits.
  size_t end = 2;
  while (end < code.size() && !std::isdigit(static_cast<unsigned char>(code[end]))) ++end;
  if (end == 2) return false;
  for (size_t room = 256; room <= 65536; room *= 4) {
    std::vector<SecInfo> buf(room);
    MRERRINF err{};
    const int64_t n =
        handle_->GetFutureContractsByProduct(&err, MarketOf(code), code.c_str() + 2, end - 2,
                                             buf.data(), buf.size(), ymd, sizeof(SecInfo));
    if (err.code < 0 || n <= 0) return false;
    if (static_cast<size_t>(n) >= room) continue;
    for (int64_t i = 0; i < n; ++i) {
      const SecInfo& c = buf[i];
      if (strnlen(c.code, sizeof c.code) != code.size() ||
          std::memcmp(c.code, code.data(), code.size()) != 0)
        continue;
      // The list of a day holds a contract on the days from its listing day to its expiry (0:
      // none), the days its record states.
      if (c.ListDate == 0) return false;
      life->listDay = static_cast<int32_t>(c.ListDate);
      life->lastDay = c.GageRatio;
      return true;
    }
    return false;
  }
  return false;
}

bool MarketChecks::InContractList(const std::string& code, int32_t ymd) {
  const uint32_t market = static_cast<uint32_t>(MarketOf(code));
  auto [it, added] = contracts_.try_emplace({market, ymd});
  if (added) {
    // The market's contracts of the day, in a buffer grown until it holds them all.
    for (size_t room = 512; room <= 65536; room *= 4) {
      std::vector<SecInfo> buf(room);
      MRERRINF err{};
      const int64_t n = handle_->GetFutureContracts(&err, static_cast<int32_t>(market), buf.data(), buf.size(),
                                                    ymd, sizeof(SecInfo));
      if (err.code < 0 || n <= 0) break;
      if (static_cast<size_t>(n) >= room) continue;
      for (int64_t i = 0; i < n; ++i) it->second.emplace(buf[i].code, strnlen(buf[i].code, sizeof buf[i].code));
      break;
    }
    // A market keeps the lists of its kContractDaysKept latest days asked, never the new one.
    auto first = contracts_.lower_bound({market, INT32_MIN});
    size_t days = 0;
    for (auto d = first; d != contracts_.end() && d->first.first == market; ++d) ++days;
    if (days > kContractDaysKept) contracts_.erase(first == it ? std::next(first) : first);
  }
  return it->second.count(code) > 0;
}

std::string MarketChecks::ReadFuturesTerms(const std::string& code, int32_t ymd,
                                           FuturesTerms* out) {
  if (!FuturesMarketCode(code) || !ListedOn(code, ymd)) return "unknown security or market " + code;
  MRERRINF err{};
  const MarketRuleSet rule =
      handle_->GetMarketRule(&err, code.c_str(), static_cast<int32_t>(code.size()), ymd, sizeof(MarketRuleSet));
  if (err.code < 0 || rule.attr.multiplier <= 0)
    return code + " has no contract multiplier in the market rules on " +
           DayText(DayOfYmd(static_cast<uint32_t>(ymd)));
  out->multiplier = rule.attr.multiplier;
  // The speculation margin in force (a record for every kind of trade, '*', also counts).
  const int32_t earnests = rule.earnestRuleCount;  // a packed record's field, read by value
  for (int32_t i = 0; i < std::min(earnests, 10); ++i) {
    const EarnestRule* e = rule.earnestRules[i];
    if (!e || e->startDate > ymd || (e->endDate != 99999999 && ymd >= e->endDate)) continue;
    if (e->tjType != 'S' && e->tjType != '*') continue;
    CostFigure figure;
    if (ReadCostText(std::string_view(e->rate, strnlen(e->rate, sizeof e->rate)), &figure) != CostTextFault::kNone ||
        figure.units <= 0)
      continue;
    out->marginKnown = true;
    out->margin = Decimal{figure.units, figure.decimals};
    break;
  }
  return std::string();
}

int32_t MarketChecks::LastTradeDay(const std::string& code, int64_t timeMs) {
  if (!handle_ || !FuturesMarketCode(code) || !DatedContract(code)) return 0;
  // A day the rules do not answer for (before the product's listing) keeps nothing: asked again.
  return lastTradeDays_.At(handle_, code, DayStartSeconds(ChinaDay(timeMs)));
}

MarketChecks::DayRule& MarketChecks::RuleOf(const std::string& code, int64_t day) {
  // A bar asks the rule of one code several times: the code asked last is found without a search.
  if (!lastRule_ || lastRule_->first != code) lastRule_ = &*rules_.try_emplace(code).first;
  DayRule& r = lastRule_->second;
  if (r.day == day) return r;
  r = DayRule{};
  r.day = day;
  if (!handle_) return r;
  MRERRINF err{};
  TradeRule rule{};
  handle_->GetTradeRule(&err, code.c_str(), code.size(), DayStartSeconds(day), 0, &rule, sizeof rule);
  r.decimals = pricetick::TickDecimals(err, rule);
  // Only futures trade night sessions: a stock's rule is not asked twice.
  r.night = FuturesMarketCode(code) &&
            tradeday::NightSessionBegin(handle_, code, plat::ChinaDate(ChinaDayStart(day))) !=
                tradeday::kNoNightSession;
  if (!pricetick::RuleInForce(err)) return r;
  r.known = true;
  r.unit = rule.minOrderUnit;
  r.minQty = rule.minQty;
  r.marketMax = rule.marketOrderMax;
  r.limitMax = rule.limitOrderMax;
  return r;
}

std::optional<int64_t> MarketChecks::ReferenceUnits(const std::string& code, int64_t day, int64_t atMs,
                                                    int32_t decimals, bool* ownBar) {
  if (ownBar) *ownBar = false;
  if (!dailyBar_) return std::nullopt;
  const int64_t dayStartMs = ChinaDayStart(day) * 1000;
  const auto date = static_cast<uint32_t>(plat::ChinaDate(ChinaDayStart(day)));
  // The latest daily bar known at atMs, as the Python functions ask it: the day's own (in progress
  // or complete), else the newest one ended by the day's 00:00. A code with a night session takes
  // the previous trading day's last close all day long: its day in progress is cut by calendar day,
  // whose first minute after midnight is no reference. Without a bar before its day (the store's
  // first day of it) it takes the pre_close of its trading day's own bar, its first minute's.
  DCBarAns bar{};
  const bool night = RuleOf(code, day).night;
  bool own = !night && atMs > dayStartMs && dailyBar_(code, dayStartMs, atMs, true, &bar) &&
             static_cast<int64_t>(bar.time) * 1000 >= dayStartMs;
  if (!own && !dailyBar_(code, 0, dayStartMs, false, &bar)) {
    if (!night || !firstMinute_ || !firstMinute_(code, day, atMs, &bar)) {
      if (ownBar) *ownBar = own;
      return std::nullopt;
    }
    own = true;
  }
  if (ownBar) *ownBar = own;
  const exrights::PrevClose prev = exrights::PrevCloseFromBar(
      own ? date : static_cast<uint32_t>(plat::ChinaDate(bar.time)), bar.close, bar.pre_close, date);
  static const exrights::CodeRecords kNone;
  return exrights::ReferenceFrom(prev.date < date ? RecordsOf(code).read : kNone, decimals, prev.price, prev.date,
                                 date);
}

float MarketChecks::ReferencePrice(const std::string& code, int64_t day) {
  const int64_t dayStartMs = ChinaDayStart(day) * 1000;
  const std::optional<int64_t> units = ReferenceUnits(code, day, dayStartMs, PriceDecimals(code, dayStartMs));
  return units ? static_cast<float>(static_cast<double>(*units) / 100000) : NAN;
}

bool MarketChecks::ReadLimits(const std::string& code, DayRule* r, int64_t atMs, bool* ownBar) {
  r->up = r->down = 0;
  const std::optional<int64_t> ref = ReferenceUnits(code, r->day, atMs, r->decimals, ownBar);
  if (!ref) return false;
  MRERRINF err{};
  TradeRule rule{};
  handle_->GetTradeRule(&err, code.c_str(), code.size(), DayStartSeconds(r->day), *ref, &rule,
                        sizeof rule);
  if (!pricetick::RuleInForce(err)) return false;
  // -1: no rule in force; 0: no limit. Neither blocks.
  r->up = rule.upLimit > 0 ? rule.upLimit : 0;
  r->down = rule.downLimit > 0 ? rule.downLimit : 0;
  return true;
}

std::string MarketChecks::QuantityError(const std::string& code, bool buy, bool limit, int64_t qty,
                                        int64_t held, int64_t timeMs) {
  const DayRule& r = RuleOf(code, DayKey(code, timeMs));
  if (!r.known || r.unit <= 0) return std::string();
  const std::string unit = std::to_string(r.unit);
  const std::string what = (buy ? "fillworks: a buy of " : "fillworks: a sale of ") +
                           std::to_string(qty) + " " + code + " breaks the quantity rule: ";
  if (buy) {
    if (qty % r.unit != 0) return what + "whole units of minOrderUnit " + unit;
    if (qty < r.minQty) return what + "at least minQty " + std::to_string(r.minQty);
  } else {
    const int64_t odd = held % r.unit;
    if (qty % r.unit != 0 && qty % r.unit != odd)
      return what + "whole units of minOrderUnit " + unit + " or with the odd remainder " +
             std::to_string(odd) + " of the " + std::to_string(held) + " held";
    if (qty < r.minQty && qty != held && !(qty == odd && odd > 0))
      return what + "at least minQty " + std::to_string(r.minQty) + " unless it sells all " +
             std::to_string(held) + " held";
  }
  const int32_t max = limit ? r.limitMax : r.marketMax;
  if (max > 0 && qty > max)
    return what + (limit ? "at most limitOrderMax " : "at most marketOrderMax ") +
           std::to_string(max);
  return std::string();
}

int64_t MarketChecks::DayKey(const std::string& code, int64_t timeMs) const {
  return tradingDays_ && FuturesMarketCode(code) ? tradingDays_->At(*calendar_, code, timeMs).number
                                                 : ChinaDay(timeMs);
}

int32_t MarketChecks::PriceDecimals(const std::string& code, int64_t timeMs) {
  return RuleOf(code, DayKey(code, timeMs)).decimals;
}

int64_t MarketChecks::DayEnd(const std::string& code, int64_t day) {
  if (!handle_ || !FuturesMarketCode(code)) return dcbar::kDayBarEnd;
  return ownCalendar_.DayEndOf(code, plat::ChinaDate(ChinaDayStart(day)));
}

bool MarketChecks::PriceLimitBlocks(const std::string& code, bool isBuy, double price,
                                    int64_t timeMs) {
  if (!handle_) return false;
  // A futures fill is held to the limits of its trading day (a night session's: the next day's,
  // whose reference is the last close before it).
  const int64_t day = DayKey(code, timeMs);
  DayRule& r = RuleOf(code, day);
  if (!r.known) return false;
  // The price at the security's tick, as the fill takes it.
  const std::optional<TickPrice> tick = TickPrice::Nearest(price, r.decimals);
  if (!tick || tick->ticks <= 0) return false;
  // The day's limits as known at timeMs: those of the day's bar in progress before the code's day
  // ends (15:00; a bond future's 15:15), of its complete bar from then on (each read once a day);
  // a night-session code's once a trading day (its reference is the close before the day).
  const LimitsFrom wanted = r.night || timeMs >= (ChinaDayStart(day) + DayEnd(code, day)) * 1000
                                ? LimitsFrom::kDayComplete
                                : LimitsFrom::kDayInProgress;
  if (r.limitsFrom != wanted) {
    bool ownBar = false;
    if (!ReadLimits(code, &r, timeMs, &ownBar)) {
      // Before the day's own bar exists a later check may find it; once it does, the phase has
      // no limits (its bar's reference price does not change within it).
      r.limitsFrom = ownBar ? wanted : LimitsFrom::kNotRead;
      return false;
    }
    r.limitsFrom = wanted;
  }
  // Compared in 1e-5 yuan, where both the tick and the limits are exact.
  const Wide units = static_cast<Wide>(tick->ticks) * Pow10(5 - r.decimals);
  return isBuy ? (r.up > 0 && units >= r.up) : (r.down > 0 && units <= r.down);
}

const MarketChecks::CodeRecords& MarketChecks::RecordsOf(const std::string& code) {
  auto [it, added] = records_.try_emplace(code);
  CodeRecords& kept = it->second;
  if (!added) return kept;
  kept.read = exrights::ReadRecords(handle_, code);
  if (kept.read.unreadable)
    std::fprintf(stderr,
                 "fillworks: warning: the ex-rights records of %s are not credited: the market rules answer "
                 "items of %zu bytes, a record takes %zu\n",
                 code.c_str(), kept.read.itemSize, sizeof(XrxdRecord));
  for (const XrxdRecord& x : kept.read.answered) {
    if (!exrights::RecordOf(x)) {
      std::fprintf(stderr,
                   "fillworks: warning: the ex-rights record of %s on %u is not credited: its ratios (%.17g, "
                   "%.17g, %.17g per 10) or its rights price %d are beyond the books' arithmetic\n",
                   code.c_str(), x.exec_date, x.stock_div_ratio, x.cash_div_ratio, x.allot_ratio, x.allot_px);
      continue;
    }
    kept.events.push_back(ExRights{DayOfYmd(x.exec_date), x.type, x.stock_div_ratio, x.cash_div_ratio,
                                   x.allot_ratio, static_cast<double>(x.allot_px)});
  }
  return kept;
}

std::vector<ExRights> MarketChecks::ExRightsBetween(const std::string& code, int64_t afterDay,
                                                    int64_t day) {
  std::vector<ExRights> out;
  for (const ExRights& e : RecordsOf(code).events)
    if (e.day > afterDay && e.day <= day) out.push_back(e);
  return out;
}

const std::string& MarketChecks::TradeRefusal(const std::string& code, int64_t timeMs) {
  static const std::string kCanTrade;
  if (!handle_) return kCanTrade;
  Refusal& kept = refusals_[code];
  if (!kept.secAsked) {
    kept.secAsked = true;
    MRERRINF err{};
    const SecInfo* sec = handle_->FindSecInfo(&err, code.c_str(), code.size(), sizeof(SecInfo));
    // A dated futures contract is generated from its product's rules, not listed: the order's
    // trading day decides whether it is known (FuturesTermsOf); no status history speaks of it.
    kept.generated = !sec && FuturesMarketCode(code);
    if (!sec && !kept.generated)
      kept.secWhy = "unknown security or market " + code;
    else if (sec && sec->SecurityType >= kFirstIndexType && sec->SecurityType <= kLastIndexType)
      kept.secWhy = code + " is an index (security type " + std::to_string(sec->SecurityType) +
                    "): an index cannot be traded";
  }
  if (!kept.secWhy.empty()) return kept.secWhy;
  if (timeMs < 0 || kept.generated) return kCanTrade;
  const int64_t day = DayKey(code, timeMs);
  if (kept.dayAsked && kept.day == day) return kept.why;
  kept.dayAsked = true;
  kept.day = day;
  if (!kept.listing) kept.listing = dayfacts::ListingOf(handle_, code);
  kept.why = ListingRefusal(code, *kept.listing, day);
  if (kept.why.empty() && dayfacts::SuspendedForTheDay(handle_, code, DayStartSeconds(day)).value_or(false))
    kept.why = code + " is suspended for the whole of " + DayText(day);
  return kept.why;
}

std::string MarketChecks::ListingRefusal(const std::string& code, const dayfacts::Listing& listing, int64_t day) {
  if (listing.At(DayStartSeconds(day))) return std::string();
  const int64_t listed = ChinaDay(static_cast<int64_t>(listing.listed) * 1000);
  if (listing.delisted == 0 || day < listed)
    return code + " is not listed on " + DayText(day) + ": it lists on " + DayText(listed);
  return code + " is not listed on " + DayText(day) + ": listed " + DayText(listed) + ", delisted " +
         DayText(ChinaDay(static_cast<int64_t>(listing.delisted) * 1000));
}

}  // namespace fillworks
