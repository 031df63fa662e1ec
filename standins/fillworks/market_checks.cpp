// The exchange's rules from the market-rule handle: quantity rules, price limits, ex-rights
// records (market_checks.h).
#include "market_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "answers.h"
#include "marketrule/ExRights.h"
#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"

namespace fillworks {

namespace {

// The China day number of a YYYYMMDD date.
int64_t DayOfYmd(uint32_t ymd) {
  return plat::DaysFromCivil(static_cast<int>(ymd / 10000), static_cast<int>(ymd / 100 % 100),
                             static_cast<int>(ymd % 100));
}

// 00:00 China time of a China day number, in seconds (the time the handle's rules are asked at).
uint32_t DayStartSeconds(int64_t day) {
  return static_cast<uint32_t>(day * 86400 - kChinaOffset);
}

// The security types of indexes in the market rules.
constexpr uint32_t kFirstIndexType = 64, kLastIndexType = 79;
// A futures contract's security type: its last date is its last trading day, not the first day
// after it.
constexpr uint32_t kFuturesType = 80;
// The status masks of suspensions (IsStatus, selector 1): one over several days (in force from
// its entry until a later entry lifts it), one of its entry's day alone, one of part of its
// entry's day (the day still trades).
constexpr StatusCond kSuspendedDays{0x40, 1}, kSuspendedDay{0x80, 0}, kSuspendedPartDay{0x100, 0};

}  // namespace

void MarketChecks::SetHandle(IMrHandle* handle) {
  handle_ = handle;
  rules_.clear();
  records_.clear();
  refusals_.clear();
}

MarketChecks::DayRule& MarketChecks::RuleOf(const std::string& code, int64_t day) {
  DayRule& r = rules_[code];
  if (r.day == day) return r;
  r = DayRule{};
  r.day = day;
  if (!handle_) return r;
  MRERRINF err{};
  TradeRule rule{};
  handle_->GetTradeRule(&err, code.c_str(), code.size(), DayStartSeconds(day), 0, &rule, sizeof rule);
  if (err.code != 0) return r;
  r.known = true;
  r.unit = rule.minOrderUnit;
  r.minQty = rule.minQty;
  r.marketMax = rule.marketOrderMax;
  r.limitMax = rule.limitOrderMax;
  if (rule.decimals >= 0 && rule.decimals <= 5) r.decimals = rule.decimals;
  return r;
}

std::optional<int64_t> MarketChecks::ReferenceUnits(const std::string& code, int64_t day) {
  const int32_t decimals = RuleOf(code, day).decimals;
  if (!prevClose_) return std::nullopt;
  const uint32_t dayStart = DayStartSeconds(day);
  const LastClose prev = prevClose_(code, static_cast<int64_t>(dayStart) * 1000);
  const auto prevYmd = static_cast<uint32_t>(plat::ChinaDate(prev.endMs / 1000));
  const auto dayYmd = static_cast<uint32_t>(plat::ChinaDate(dayStart));
  static const exrights::CodeRecords kNone;
  return exrights::ReferenceFrom(prevYmd < dayYmd ? RecordsOf(code).read : kNone, decimals, prev.close, prevYmd,
                                 dayYmd);
}

float MarketChecks::ReferencePrice(const std::string& code, int64_t day) {
  const std::optional<int64_t> units = ReferenceUnits(code, day);
  return units ? static_cast<float>(static_cast<double>(*units) / 100000) : NAN;
}

void MarketChecks::ReadLimits(const std::string& code, DayRule* r) {
  r->limitsRead = true;
  const std::optional<int64_t> ref = ReferenceUnits(code, r->day);
  if (!ref) return;
  MRERRINF err{};
  TradeRule rule{};
  handle_->GetTradeRule(&err, code.c_str(), code.size(), DayStartSeconds(r->day), *ref, &rule,
                        sizeof rule);
  if (err.code != 0) return;
  // -1: no rule in force; 0: no limit. Neither blocks.
  r->up = rule.upLimit > 0 ? rule.upLimit : 0;
  r->down = rule.downLimit > 0 ? rule.downLimit : 0;
}

std::string MarketChecks::QuantityError(const std::string& code, bool buy, bool limit, int64_t qty,
                                        int64_t held, int64_t timeMs) {
  const DayRule& r = RuleOf(code, ChinaDay(timeMs));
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

int32_t MarketChecks::PriceDecimals(const std::string& code, int64_t timeMs, int32_t fallback) {
  const DayRule& r = RuleOf(code, ChinaDay(timeMs));
  return r.known ? r.decimals : fallback;
}

bool MarketChecks::PriceLimitBlocks(const std::string& code, bool isBuy, double price,
                                    int64_t timeMs) {
  if (!handle_ || !(price > 0)) return false;
  DayRule& r = RuleOf(code, ChinaDay(timeMs));
  if (!r.known) return false;
  if (!r.limitsRead) ReadLimits(code, &r);
  // The bar's price is a 4-byte float: compared in the limits' unit, 1e-5 yuan.
  const int64_t p = std::llround(price * 100000);
  return isBuy ? (r.up > 0 && p >= r.up) : (r.down > 0 && p <= r.down);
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

std::string MarketChecks::TradeRefusal(const std::string& code, int64_t timeMs) {
  if (!handle_) return std::string();
  const int64_t day = timeMs >= 0 ? ChinaDay(timeMs) : INT64_MIN;
  Refusal& kept = refusals_[code];
  if (kept.asked && kept.day == day) return kept.why;
  kept = Refusal{true, day, std::string()};
  MRERRINF err{};
  const SecInfo* sec = handle_->FindSecInfo(&err, code.c_str(), code.size(), sizeof(SecInfo));
  if (!sec)
    kept.why = "unknown security or market " + code;
  else if (sec->SecurityType >= kFirstIndexType && sec->SecurityType <= kLastIndexType)
    kept.why = code + " is an index (security type " + std::to_string(sec->SecurityType) +
               "): an index cannot be traded";
  else if (day != INT64_MIN)
    kept.why = ListingRefusal(code, day);
  if (kept.why.empty() && day != INT64_MIN && SuspendedAllDay(code, day))
    kept.why = code + " is suspended for the whole of " + DayText(day);
  return kept.why;
}

std::string MarketChecks::ListingRefusal(const std::string& code, int64_t day) {
  SecInfo info{};
  std::memcpy(info.code, code.data(), std::min(code.size(), sizeof info.code - 1));
  MRERRINF err{};
  handle_->GetSecInfo(&err, &info, DayStartSeconds(day), sizeof info);
  if (err.code != 0 || info.ListDate == 0) return std::string();
  const int64_t listed = DayOfYmd(info.ListDate);
  const int64_t delisted = info.GageRatio > 0 ? DayOfYmd(static_cast<uint32_t>(info.GageRatio)) : 0;
  if (day < listed)
    return code + " is not listed on " + DayText(day) + ": it lists on " + DayText(listed);
  const bool lastDayTrades = info.SecurityType == kFuturesType;
  if (delisted > 0 && (day > delisted || (day == delisted && !lastDayTrades)))
    return code + " is not listed on " + DayText(day) + ": listed " + DayText(listed) +
           (lastDayTrades ? ", last traded " : ", delisted ") + DayText(delisted);
  return std::string();
}

bool MarketChecks::SuspendedAllDay(const std::string& code, int64_t day) {
  const uint32_t t = DayStartSeconds(day);
  auto is = [&](StatusCond cond) {
    MRERRINF err{};
    const int32_t r = handle_->IsStatus(&err, code.c_str(), code.size(), &cond, 1, t);
    return err.code == 0 && r == 1;
  };
  return (is(kSuspendedDays) || is(kSuspendedDay)) && !is(kSuspendedPartDay);
}

}  // namespace fillworks
