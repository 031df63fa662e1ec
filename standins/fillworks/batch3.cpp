// The batch backtest of "TradeOrderBat3" (see batch3.h), and the trade object's entry to it
// (TradeObject::Batch3, with its lock held; the run's start day and account it falls back on).
//
// Day walk: the days are those of the item list (`dayTimesAddr`, milliseconds, each taken as its
// 00:00 China time) or, without one, the distinct days of the bars. On each day every item, in
// item order, works through its bars up to that day in bar order. A bar's signal is an order
// placed when the bar ended, and it fills as the fill rule says (fill_rule.h): at the close of the
// next bar of the item, or of the first later bar whose price can fill it (never at its own bar's
// close). Signal 1 buys `orderQty` when the item's cash covers amount and fee at the fill, signal 2
// sells at most what it holds then; anything else orders nothing, and a refused buy or a sale with
// nothing held lapses. The batch knows no sessions: a signal of a day's last bar fills at the
// next bar, the next day's, and a signal of the item's last bar never fills. A fill's price is the
// bar's close at the code's tick, its amount and fee whole fen, as the books take them. Every fill
// is one entrust record: the time of the bar it filled at (the instant of its price), direction
// '1' buy, '2' sale (as the engine's own rows), status 'F', the fill price. After the day's bars
// an item that holds shares gets a position record of that day; when the caller gave the days,
// the day's daily record holds the cash of all items (assetPart1) and their market value at the
// last close seen (assetPart2), both whole fen.
// Bars after the last day are never worked through.
//
// Each item is judged at its own times, as its orders would be when placed: on every day of its
// bars the market rules are asked whether its security can trade (TradeObject::RefuseUntradable).
// The bars of a day it cannot (suspended for the whole day, not yet listed, delisted) are passed
// over; an item that can trade on none of its days is not run at all.
#include "batch3.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/china_time.h"
#include "trade_object.h"

namespace fillworks {

namespace {

int64_t ChinaMidnightS(int64_t ms) { return ChinaDayStart(ChinaDay(ms)); }

// Why a batch does not run an item of futures code `code`.
std::string BatchFuturesRefusal(const std::string& code) {
  return code + " is a futures code: the batch backtest keeps cash and shares, no futures account "
                "(lots, margin, short positions); trade it with TradeOrderB";
}

template <class T>
const T* At(int64_t addr) {
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(addr));
}

// Money in fen.
struct ItemState {
  bool active = false;
  std::string code;
  int64_t cash = 0;
  int64_t qty = 0;
  int64_t boughtToday = 0;
  int64_t cost = 0;  // of the held quantity, fees included
  TickPrice openPrice;
  TickPrice lastClose;
  Wide lastEquity = 0;
  int64_t dayBuy = 0, daySell = 0;
  int64_t tickDay = -1;  // the day `decimals` is of
  int32_t decimals = 2;
  int32_t next = 0;              // next bar to work through
  std::vector<int32_t> waiting;  // bars whose signal's order has not filled yet, oldest first
  int32_t entrusts = 0;
};

}  // namespace

std::vector<ItemDay> ItemDays(int64_t barTimesAddr, int32_t barCount) {
  std::vector<ItemDay> days;
  if (!barTimesAddr) return days;
  const int64_t* times = At<int64_t>(barTimesAddr);
  for (int32_t j = 0; j < barCount; ++j) {
    const int64_t day = ChinaMidnightS(times[j]);
    if (days.empty() || days.back().day != day) days.push_back(ItemDay{day, times[j]});
  }
  // Bars out of time order: each day once, with its first bar in bar order.
  std::stable_sort(days.begin(), days.end(), [](const ItemDay& a, const ItemDay& b) { return a.day < b.day; });
  days.erase(std::unique(days.begin(), days.end(), [](const ItemDay& a, const ItemDay& b) { return a.day == b.day; }),
             days.end());
  return days;
}

void RunBatch(TradeOrderBat3ReqS* items, size_t count, int64_t initialCashFen, int64_t currentDay,
              const BatchFee& fee, const BatchDecimals& decimals, const FillRule& rule,
              const std::vector<ItemRefusal>& refused, BatchResults* keep) {
  keep->positionCounts.assign(count, 0);
  keep->positionAddrs.assign(count, 0);
  keep->positions.assign(count, {});
  if (count == 0) return;
  // Item i's share: its part of the cash to the fen, the parts summing to the whole.
  auto share = [&](size_t i) {
    const Wide whole = initialCashFen;
    const Wide n = static_cast<Wide>(count);
    return static_cast<int64_t>(whole * static_cast<Wide>(i + 1) / n -
                                whole * static_cast<Wide>(i) / n);
  };

  // The days of the walk.
  std::vector<int64_t> days;
  bool ownDays = false;
  {
    const TradeOrderBat3ReqS& first = items[0];
    if (first.dayCount > 0 && first.dayTimesAddr != 0) {
      const int64_t* d = At<int64_t>(first.dayTimesAddr);
      for (int32_t k = 0; k < first.dayCount; ++k) days.push_back(ChinaMidnightS(d[k]));
      ownDays = true;
    }
  }
  auto barDay = [&](const TradeOrderBat3ReqS& it, int32_t j) {
    return it.barTimesAddr ? ChinaMidnightS(At<int64_t>(it.barTimesAddr)[j]) : currentDay;
  };
  std::vector<ItemState> state(count);
  std::set<int64_t> seen;
  for (size_t i = 0; i < count; ++i) {
    TradeOrderBat3ReqS& it = items[i];
    ItemState& s = state[i];
    s.cash = share(i);
    s.lastEquity = s.cash;
    s.code.assign(it.secCd, strnlen(it.secCd, sizeof it.secCd));
    if (i < refused.size() && refused[i].all) {
      it.entrustCount = 0;
      it.hasResults = 0;
      continue;
    }
    s.active = it.signalsAddr && it.closesAddr && it.entrustAreaAddr && it.barCount >= 0 &&
               (!ownDays || it.dailyAreaAddr);
    if (s.active && !ownDays)
      for (int32_t j = 0; j < it.barCount; ++j) seen.insert(barDay(it, j));
  }
  if (!ownDays) days.assign(seen.begin(), seen.end());

  for (size_t k = 0; k < days.size(); ++k) {
    const int64_t day = days[k];
    Wide cash = 0, value = 0;
    for (size_t i = 0; i < count; ++i) {
      TradeOrderBat3ReqS& it = items[i];
      ItemState& s = state[i];
      if (!s.active) {
        cash += s.cash;
        continue;
      }
      s.dayBuy = s.daySell = 0;
      s.boughtToday = 0;
      const float* signals = At<float>(it.signalsAddr);
      const float* closes = At<float>(it.closesAddr);
      auto* entrust = reinterpret_cast<BatEntrustRecS*>(static_cast<uintptr_t>(it.entrustAreaAddr));
      const int64_t* times = it.barTimesAddr ? At<int64_t>(it.barTimesAddr) : nullptr;
      static const std::vector<int64_t> kNone;
      const std::vector<int64_t>& closed = i < refused.size() ? refused[i].days : kNone;
      // When bar j ended (ms): its bar time; without bar times the item's bars end on the current
      // day in bar order (bar j at j ms after its 00:00).
      auto endMs = [&](int32_t j) { return times ? times[j] : currentDay * 1000 + j; };
      for (; s.next < it.barCount && barDay(it, s.next) <= day; ++s.next) {
        const int32_t j = s.next;
        // A day its security cannot trade: no price, no fill, no order.
        if (!closed.empty() && std::binary_search(closed.begin(), closed.end(), barDay(it, j))) continue;
        const int64_t barEndMs = endMs(j);
        if (const int64_t d = barDay(it, j); d != s.tickDay) {  // the tick, asked once a day
          s.tickDay = d;
          s.decimals = decimals(s.code, barEndMs);
        }
        const std::optional<TickPrice> tick = TickPrice::Nearest(closes[j], s.decimals);
        if (tick && tick->ticks > 0) s.lastClose = *tick;
        // The orders of earlier signals fill at this bar when the fill rule says so (it ended
        // after theirs and its price can fill them); the others wait for a later bar.
        FillBar bar;
        bar.bar.close = closes[j];
        bar.bar.time = static_cast<uint32_t>(times ? times[j] / 1000 : currentDay);
        bar.endMs = barEndMs;
        size_t kept = 0;
        for (const int32_t w : s.waiting) {
          Order o;
          o.barCode = s.code;
          o.buy = signals[w] == 1.0f;
          o.qty = it.orderQty;
          o.timeMs = endMs(w);
          o.checkedMs = o.timeMs;
          if (!rule.FillsAt(o, bar)) {
            s.waiting[kept++] = w;
            continue;
          }
          // A price without a tick within the books' bound fills nothing: the order lapses.
          if (!tick || tick->ticks <= 0) continue;
          const int64_t q = o.buy ? it.orderQty : std::min<int64_t>(it.orderQty, s.qty);
          if (q <= 0) continue;  // nothing to sell
          const Wide wideAmount = tick->AmountFen(q);
          if (!InBounds(wideAmount)) continue;
          const auto amount = static_cast<int64_t>(wideAmount);
          const int64_t f = fee(s.code, o.buy, amount);
          if (f > kMaxFen) continue;  // a fee past the books' bound: the order lapses
          if (o.buy) {
            // Refused (orders nothing): the cash does not cover amount and fee, or the holding
            // would pass what the records can say.
            if (static_cast<Wide>(s.cash) < static_cast<Wide>(amount) + f || s.qty + q > kMaxShares)
              continue;
            if (s.qty == 0) s.openPrice = *tick;
            s.cash -= amount + f;
            s.cost += amount + f;
            s.qty += q;
            s.boughtToday += q;
            s.dayBuy += amount;
          } else {
            if (!InBounds(static_cast<Wide>(s.cash) + amount - f)) continue;
            Position held;
            held.qty = s.qty;
            held.costFen = s.cost;
            s.cost -= held.CostOf(q);
            s.qty -= q;
            s.cash += amount - f;
            s.daySell += amount;
          }
          BatEntrustRecS rec{};
          rec.orderTime = static_cast<uint32_t>(times ? times[j] / 1000 : currentDay);
          rec.orderStatus = 'F';
          rec.direction = o.buy ? '1' : '2';
          rec.quantity = static_cast<int32_t>(q);
          rec.price = static_cast<float>(tick->Yuan());
          std::memcpy(&entrust[s.entrusts++], &rec, sizeof rec);
        }
        s.waiting.resize(kept);
        if ((signals[j] == 1.0f || signals[j] == 2.0f) && it.orderQty > 0) s.waiting.push_back(j);
      }
      const Wide v = s.qty > 0 ? s.lastClose.AmountFen(s.qty) : 0;
      const Wide equity = s.cash + v;
      if (s.qty > 0) {
        BatPositionRecS p{};
        p.quantity = static_cast<int32_t>(s.qty);
        p.availableQty = static_cast<int32_t>(s.qty - s.boughtToday);
        p.openPrice = s.openPrice.Yuan();
        p.avgPrice = Yuan(s.cost) / static_cast<double>(s.qty);
        p.dailyPnl = static_cast<double>(equity - s.lastEquity) / 100;
        p.profit = static_cast<double>(v - s.cost) / 100;
        p.pnlRatio = s.cost > 0 ? static_cast<double>(v - s.cost) / static_cast<double>(s.cost) : 0;
        p.positionRatio = equity > 0 ? static_cast<double>(v) / static_cast<double>(equity) : 0;
        p.totalBuy = Yuan(s.dayBuy);
        p.totalSell = Yuan(s.daySell);
        p.date = static_cast<int32_t>(day);
        keep->positions[i].push_back(p);
      }
      s.lastEquity = equity;
      cash += s.cash;
      value += v;
    }
    if (ownDays) {
      BatDailyAssetRecS d{};
      d.assetPart1 = static_cast<double>(cash) / 100;
      d.assetPart2 = static_cast<double>(value) / 100;
      d.dayTime = static_cast<int32_t>(day);
      auto* area =
          reinterpret_cast<BatDailyAssetRecS*>(static_cast<uintptr_t>(items[0].dailyAreaAddr));
      if (area) std::memcpy(&area[k], &d, sizeof d);
    }
  }

  for (size_t i = 0; i < count; ++i) {
    if (!state[i].active) continue;
    TradeOrderBat3ReqS& it = items[i];
    keep->positionCounts[i] = static_cast<int32_t>(keep->positions[i].size());
    keep->positionAddrs[i] =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(keep->positions[i].data()));
    it.positionCountsAddr =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(keep->positionCounts.data()));
    it.positionRecordsAddr =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(keep->positionAddrs.data()));
    it.entrustCount = state[i].entrusts;
    it.hasResults = (state[i].entrusts > 0 || keep->positionCounts[i] > 0) ? 1 : 0;
  }
}

void RecordLiteArrays(const TradeOrderBat3LiteReqS* items, size_t count, FILE* f) {
  if (!f) return;
  for (size_t i = 0; i < count; ++i) {
    const TradeOrderBat3LiteReqS& it = items[i];
    const int32_t n = std::max(it.barCount, 0);
    std::fprintf(f, "TradeOrderBat3.arrays item=%zu times=", i);
    for (int32_t j = 0; it.barTimesAddr && j < n; ++j)
      std::fprintf(f, "%s%lld", j ? "," : "",
                   static_cast<long long>(At<int64_t>(it.barTimesAddr)[j]));
    std::fprintf(f, " signals=");
    for (int32_t j = 0; it.signalsAddr && j < n; ++j)
      std::fprintf(f, "%s%g", j ? "," : "", At<float>(it.signalsAddr)[j]);
    std::fprintf(f, " closes=");
    for (int32_t j = 0; it.closesAddr && j < n; ++j)
      std::fprintf(f, "%s%g", j ? "," : "", At<float>(it.closesAddr)[j]);
    std::fprintf(f, " days=");
    for (int32_t j = 0; it.dayTimesAddr && j < it.dayCount; ++j)
      std::fprintf(f, "%s%lld", j ? "," : "",
                   static_cast<long long>(At<int64_t>(it.dayTimesAddr)[j]));
    std::fputc('\n', f);
  }
}

// ---- the trade object's "TradeOrderBat3" ----

void TradeObject::ReadBatchOptions(const rapidjson::Document& doc) {
  for (const char* key : {"backtest_id", "backtestId"}) {
    const auto id = doc.FindMember(key);
    if (id != doc.MemberEnd() && id->value.IsString()) {
      runBacktestId_.assign(id->value.GetString(), id->value.GetStringLength());
      break;
    }
  }
  const auto it = doc.FindMember("start_time");
  if (it == doc.MemberEnd() || !it->value.IsString()) return;
  int y = 0, m = 0, d = 0;
  if (std::sscanf(it->value.GetString(), "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12 ||
      d < 1 || d > 31)
    return;
  startDayS_ = plat::FromChina(y, m, d);
}

int64_t TradeObject::BatchCashFen(const std::string& backtestId) const {
  for (const std::string* id : {&backtestId, &runBacktestId_})
    for (const auto& [key, a] : accounts_)
      if (a.backtestId == *id && a.setUpCashFen >= 0) return a.setUpCashFen;
  return initialCashFen_;
}

template <class Item>
std::vector<ItemRefusal> TradeObject::RefuseUntradable(const std::string& func, const Item* items,
                                                       size_t count, int64_t currentDay) {
  // An item without bar times is judged at the batch's instant: the last notice, else the run's
  // start day, else none (the market rules are then asked only what holds at every instant).
  const int64_t nowMs = lastNotice_ > 0 ? lastNotice_ : startDayS_ > 0 ? startDayS_ * 1000 : -1;
  std::map<std::pair<std::string, int64_t>, std::string> asked;  // by code and day, this batch
  std::vector<ItemRefusal> out(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string code = BarCode(FieldText(items[i].secCd), "");
    std::vector<ItemDay> days = ItemDays(items[i].barTimesAddr, items[i].barCount);
    if (days.empty()) days.push_back(ItemDay{currentDay, nowMs});
    std::vector<const std::string*> why(days.size());
    // The batch keeps cash and shares only: a futures code (lots of a multiplier, margin, shorts)
    // is refused on every day, whatever the market rules say of it.
    const std::string futures = MarketChecks::FuturesMarketCode(code) ? BatchFuturesRefusal(code) : std::string();
    for (size_t k = 0; k < days.size(); ++k) {
      if (!futures.empty()) {
        why[k] = &futures;
        continue;
      }
      auto [at, added] = asked.try_emplace({code, days[k].day});
      if (added) at->second = checks_.TradeRefusal(code, days[k].firstMs);
      why[k] = &at->second;
    }
    // One line per run of days refused in a row: the first day's reason, and how far it goes.
    for (size_t k = 0; k < days.size();) {
      if (why[k]->empty()) {
        ++k;
        continue;
      }
      size_t end = k;
      for (; end < days.size() && !why[end]->empty(); ++end) out[i].days.push_back(days[end].day);
      std::string reason = *why[k];
      if (const size_t more = end - k - 1; more > 0)
        reason += " (and its bars of " + std::to_string(more) + (more == 1 ? " more day, to " : " more days, to ") +
                  DayText(ChinaDay(days[end - 1].firstMs)) + ")";
      WarnRefused(func, i, code, days[k].firstMs, reason);
      k = end;
    }
    out[i].all = out[i].days.size() == days.size();
  }
  return out;
}

IRPCMessage* TradeObject::Batch3(IRPCMessage* request) {
  const std::string func = "TradeOrderBat3";
  if (!request || !request->Data() || request->Size() == 0) return Short(func);
  const uint64_t item = request->GetItemSize();
  if ((item != sizeof(TradeOrderBat3ReqS) && item != sizeof(TradeOrderBat3LiteReqS)) ||
      request->Size() % item != 0)
    return ErrorAnswer(func, -1, "fillworks: TradeOrderBat3 items are 402 or 134 bytes");
  const size_t count = request->Size() / item;
  const int64_t day = lastNotice_ > 0 ? ChinaMidnightS(lastNotice_) : startDayS_;
  if (item == sizeof(TradeOrderBat3LiteReqS)) {
    RefuseUntradable(func, static_cast<const TradeOrderBat3LiteReqS*>(request->Data()), count, day);
    if (const char* path = RecordPath()) {
      if (FILE* f = std::fopen(path, "a")) {
        fillworks::RecordLiteArrays(static_cast<const TradeOrderBat3LiteReqS*>(request->Data()),
                                    count, f);
        std::fclose(f);
      }
    }
    return ErrorAnswer(func, 0, "");
  }
  auto fee = [this](const std::string& code, bool buy, int64_t amountFen) -> int64_t {
    const Fees* fees = FeesFor("1", code.substr(0, 2));
    if (!fees) return 0;
    const Wide f = fees->FeeFen(buy, amountFen);
    return InBounds(f) ? static_cast<int64_t>(f) : kMaxFen + 1;  // past the bound: the fill lapses
  };
  // The code's tick on the day of ms (MarketChecks::PriceDecimals).
  auto decimals = [this](const std::string& code, int64_t ms) {
    return checks_.PriceDecimals(code, ms);
  };
  auto* items = static_cast<TradeOrderBat3ReqS*>(request->Data());
  const std::vector<ItemRefusal> refused = RefuseUntradable(func, items, count, day);
  // The account's starting cash: the one its run's set-up settled (a cash the strategy changed in
  // OnInit included), else the options'. The answer names it (kBatchCashParam, fen), so that the
  // caller evaluates from the very figure traded from.
  const int64_t cash = BatchCashFen(FieldText(items[0].backtestId));
  fillworks::RunBatch(items, count, cash, day, fee, decimals, fillRule_, refused, &batch_);
  IRPCMessage* answer = ErrorAnswer(func, 0, "");
  answer->SetParam(kBatchCashParam, std::to_string(cash).c_str());
  return answer;
}

}  // namespace fillworks
