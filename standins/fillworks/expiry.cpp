// Contracts that expire: a dated futures contract trades no day after its last trading day, so the
// lots an account still holds of it are closed that day at the contract's newest close (the store
// holds no settlement price; the last close stands for it, as in the day's books), at the first
// notice from the end of that day on (MarketChecks::DayEnd: 15:00, a bond future's 15:15) and at
// the latest at the day's trade end, before its snapshot. Such a settlement is an order of the
// module's own series ("FWX" and the order number), a filled close recorded and told like any fill;
// an order of the contract after it is refused. Members of TradeObject (trade_object.h), called
// with its lock held.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/china_time.h"
#include "trade_object.h"

namespace fillworks {

namespace {

// "YYYY-MM-DD HH:MM:SS" China time of a time in ms.
std::string SettlementTimeText(int64_t ms) {
  char text[20];
  plat::FormatChina(FloorSeconds(ms), text);
  return text;
}

}  // namespace

int64_t TradeObject::SettlementMs(const std::string& code, int64_t t) {
  const int32_t last = checks_.LastTradeDay(code, t);
  return last > 0 ? (plat::ChinaMidnight(last) + checks_.DayEnd(code, DayNumberOfYmd(last))) * 1000
                  : INT64_MAX;
}

std::string TradeObject::ExpiryRefusal(const Account* a, const Order& o, int32_t ymd) {
  const int32_t last = checks_.LastTradeDay(o.barCode, o.timeMs);
  if (last <= 0) return std::string();
  const std::string lastDay = DayText(DayNumberOfYmd(last));
  if (ymd > last)
    return "fillworks: " + o.barCode + " expired after its last trading day " + lastDay;
  const int64_t settlement = SettlementMs(o.barCode, o.timeMs);
  // The settlement's moment has come: by the order's own time, the run's last notice or the
  // account's settlement (a batch's item of an earlier time would fill after it).
  if (!a || settlement > std::max({o.timeMs, lastNotice_, a->settledUpToMs})) return std::string();
  return "fillworks: " + o.barCode + " expired after its last trading day " + lastDay +
         ": its lots were settled at " + SettlementTimeText(settlement) +
         ", and no order of it fills after that";
}

int TradeObject::SettleExpired(const std::string& runId, int64_t t, std::string* ids,
                               std::vector<IRPCMessage*>* events) {
  if (t < nextSettlementMs_) return 0;
  int settled = 0;
  for (auto& [key, a] : accounts_)
    if (a.backtestId == runId) settled += SettleAccount(a, t, ids, events);
  nextSettlementMs_ = INT64_MAX;
  for (const auto& [key, a] : accounts_)
    for (const auto& [code, p] : a.positions)
      if (p.futures && p.qty > 0)
        nextSettlementMs_ = std::min(nextSettlementMs_, SettlementMs(code, t));
  return settled;
}

int TradeObject::SettleAccount(Account& a, int64_t t, std::string* ids,
                               std::vector<IRPCMessage*>* events) {
  a.settledUpToMs = std::max(a.settledUpToMs, t);
  std::vector<std::string> due;
  for (const auto& [code, p] : a.positions)
    if (p.futures && p.qty > 0 && SettlementMs(code, t) <= t) due.push_back(code);
  int settled = 0;
  for (const std::string& code : due) {
    const Position& p = a.positions.at(code);
    // A close of every lot held, by the terms the position was opened under.
    Order o;
    static_cast<ContractTerms&>(o) = p;
    o.barCode = code;
    SecurityName name = OrderSecurity(code, "");
    o.code = std::move(name.code);
    o.market = std::move(name.market);
    o.fundType = p.fundType;
    o.buy = p.shortSide;
    o.side = o.buy ? "1" : "2";
    o.qty = p.qty;
    o.open = false;
    o.timeMs = o.checkedMs = t;
    o.tradingDay = TradingDayAt(code, t).ymd;
    // The newest close by now (an illiquid contract's may be of an earlier day); without any bar
    // the lots close at their opening value.
    const LastBar bar = LastBarOf(code, t);
    std::optional<TickPrice> price;
    if (!std::isnan(bar.close) && bar.close > 0) price = TickOf(code, bar.close, bar.timeMs);
    if (!price && p.qty > 0)
      price = TickPrice::Nearest(
          static_cast<double>(p.costFen) / 100 / static_cast<double>(p.Units(p.qty)),
          checks_.PriceDecimals(code, t));
    const int64_t day = BooksDay(o, code, t);
    int64_t amount = 0, fee = 0;
    const std::string refusal = price ? FuturesFill(a, o, *price, day, 0, &amount, &fee)
                                      : "the price has no tick within " + std::string(kPastBound);
    if (!refusal.empty()) {
      std::fprintf(stderr, "fillworks: warning: %s of %s/%s is not settled at its expiry, %s: %s\n",
                   code.c_str(), a.strategyId.c_str(), a.backtestId.c_str(),
                   SettlementTimeText(t).c_str(), refusal.c_str());
      continue;
    }
    o.id = "FWX" + std::to_string(++orderSeq_);
    MarkFilled(a, o, *price, day, amount, fee, t, ids, events);
    a.ordersByDay[o.tradingDay].push_back(a.orders.size());
    a.orders.push_back(std::move(o));
    ++settled;
  }
  return settled;
}

}  // namespace fillworks
