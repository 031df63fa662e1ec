// Order matching and fees of the trade-matching stand-in: fee rates ("TradeFeeAndAmtInit"), the
// checks of placed orders ("TradeOrderB", "TradeOrderBat"; the exchange's quantity rules and price
// limits are market_checks.h's), the bars of the store ("dc/bar" through the host), the fills at
// each trade-time notice ("TradeTimeNoticeB") at the bars the fill rule picks (fill_rule.h) with
// their events, and the order record the fills and the queries answer with. Members of
// TradeObject (trade_object.h), called with its lock held.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "helper/CostText.h"
#include "helper/OrderTimeText.h"
#include "platform/china_time.h"
#include "strategy/DataCenterRecords.h"
#include "trade_object.h"

namespace fillworks {

namespace {

// An order refused at the fill: its record with state "R" and the reason in the error text.
constexpr char kRefusalEvent[] = "TradeOrderRefused";

// "YYYY-MM-DD HH:MM:SS" China time of a time in ms.
std::string TimeText(int64_t ms) {
  char text[20];
  plat::FormatChina(ms >= 0 ? ms / 1000 : (ms - 999) / 1000, text);
  return text;
}

// What became of an order, in words, as its state letter says it.
const char* StateWord(OrderState state) {
  static const char* const kWords[] = {"pending", "filled", "lapsed", "refused", "cancelled"};
  return kWords[static_cast<int>(state)];
}

}  // namespace

IRPCMessage* TradeObject::FeeInit(IRPCMessage* request) {
  std::vector<TradeFeeAndAmtInitReqS> r;
  if (!Items(request, &r)) return Short("TradeFeeAndAmtInit");
  // Each cost text is read by the one rule of the cost texts (helper/CostText.h), an empty one as
  // no fee; any other text refuses the request, and none of its tables is taken (a commission
  // meant and none must not look alike).
  std::vector<std::pair<std::string, Fees>> tables;
  for (const auto& c : r) {
    Fees f;
    // Futures records only: an empty margin rate leaves the product's margin of the market rules.
    f.marginGiven = !FieldText(c.futuresMarginRate).empty();
    const std::string cls = FieldText(c.field193), market = FieldText(c.field202);
    const struct {
      const char* name;
      std::string text;
      Decimal* into;
    } fields[] = {{"securityOpenRateAmt", FieldText(c.securityOpenRateAmt), &f.openAmt},
                  {"securityOpenRateCount", FieldText(c.securityOpenRateCount), &f.openCount},
                  {"securityCloseRateAmt", FieldText(c.securityCloseRateAmt), &f.closeAmt},
                  {"securityCloseRateCount", FieldText(c.securityCloseRateCount), &f.closeCount},
                  {"securityCloseTodayRate", FieldText(c.securityCloseTodayRate), &f.closeTodayAmt},
                  {"securityCloseTodayCount", FieldText(c.securityCloseTodayCount), &f.closeTodayCount},
                  {"securityStampRate", FieldText(c.securityStampRate), &f.stamp},
                  {"securityTransferRate", FieldText(c.securityTransferRate), &f.transfer},
                  {"minCommission", FieldText(c.minCommission), &f.minCommission},
                  {"futuresMarginRate", FieldText(c.futuresMarginRate), &f.margin}};
    for (const auto& field : fields) {
      CostFigure figure;
      const char* why = nullptr;
      switch (ReadCostText(field.text, &figure)) {
        case CostTextFault::kNone:
          *field.into = Decimal{figure.units, figure.decimals};
          continue;
        case CostTextFault::kNoNumber: why = "is no number (\"0.0003\", \"3e-4\"; empty for no fee)"; break;
        case CostTextFault::kNegative: why = "is negative"; break;
        case CostTextFault::kLeadingZero: why = "has a whole part with a leading zero"; break;
        case CostTextFault::kTooLarge: why = "is past the cost figures' bound of 1e18"; break;
        case CostTextFault::kTooSmall: why = "is not zero, yet zero at the 12 decimals a cost figure keeps"; break;
      }
      const std::string error = "fillworks: TradeFeeAndAmtInit: " + std::string(field.name) + " \"" +
                                field.text + "\" of class \"" + cls + "\" market \"" + market + "\" " + why;
      std::fprintf(stderr, "%s\n", error.c_str());
      std::fflush(stderr);
      return ErrorAnswer("TradeFeeAndAmtInit", -1, error);
    }
    if (!cls.empty() && !market.empty()) tables.emplace_back(cls + '\n' + market, f);
  }
  // The run's set-up (before its account's "TradeInit") settles the starting cash from the field at
  // 159: the options' cash as the field carries it, or empty, keeps the options' figure exactly as
  // written; another text is the cash the strategy changed it to. A live account's cash is its own.
  Account* starting = nullptr;
  int64_t startFen = initialCashFen_;
  if (!live_ && !r.empty()) {
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    const std::string cash = FieldText(r[0].field159);
    if (!a.begun) starting = &a;
    if (starting && !cash.empty() && cash != optionsCashField_ &&
        (UnitsOfNumberText(cash, 2, kMaxFen, &startFen) != NumberUnits::kUnits || startFen < 0)) {
      const std::string error = "fillworks: TradeFeeAndAmtInit: the initial cash \"" + cash +
                                "\" is no number from 0 to " + kPastBound;
      std::fprintf(stderr, "%s\n", error.c_str());
      std::fflush(stderr);
      return ErrorAnswer("TradeFeeAndAmtInit", -1, error);
    }
  }
  if (starting) starting->cashFen = starting->setUpCashFen = startFen;
  for (auto& [key, f] : tables) fees_[key] = f;
  return ErrorAnswer("TradeFeeAndAmtInit", 0, "");
}

std::string TradeObject::BarCode(const std::string& code, const std::string& market) {
  return tradeday::OrderCode(code, market);  // as the engine's bridge names it too
}

void TradeObject::WarnRefused(const std::string& func, size_t item, const std::string& code,
                              int64_t timeMs, const std::string& reason) {
  constexpr std::string_view kOwn = "fillworks: ";
  const std::string_view why = std::string_view(reason).starts_with(kOwn)
                                   ? std::string_view(reason).substr(kOwn.size())
                                   : std::string_view(reason);
  const std::string when = timeMs >= 0 ? " at " + TimeText(timeMs) : std::string();
  std::fprintf(stderr, "fillworks: warning: %s item %zu of %s%s refused: %.*s\n", func.c_str(),
               item, code.c_str(), when.c_str(), static_cast<int>(why.size()), why.data());
}

bool TradeObject::PriceFieldHolds(double price) {
  const std::string text = Fixed(price);
  return text.size() < sizeof(TradeQryCollentAns::orderPrice) && Number(text) == price;
}

IRPCMessage* TradeObject::PlaceOrders(const std::string& func, IRPCMessage* request) {
  std::vector<TradeOrderForTacticsReqS> r;
  if (!Items(request, &r)) return Short(func);
  std::vector<TradeOrderForTacticsAns> out(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    const auto& q = r[i];
    TradeOrderForTacticsAns& ans = out[i];
    if (func == "TradeOrderBat" && FieldText(q.secCd).empty()) {  // a day marker orders nothing
      SetError(&ans.errMsg, 0, "");
      continue;
    }
    Account& a = AccountOf(FieldText(q.strategyId), FieldText(q.backtestId));
    Order o;
    // The bar code from the texts as given; the records name it in one shape (answers.h).
    o.barCode = BarCode(FieldText(q.secCd), FieldText(q.market));
    SecurityName name = OrderSecurity(FieldText(q.secCd), FieldText(q.market));
    o.code = std::move(name.code);
    o.market = std::move(name.market);
    o.fundType = FieldText(q.fundType).empty() ? "1" : FieldText(q.fundType);
    o.side = FieldText(q.orderSide);
    o.buy = o.side == "1";
    o.limit = FieldText(q.orderWtlb) == "1";
    o.limitPrice = Number(FieldText(q.field197));
    int64_t qty = 0, t = 0;
    std::string error;
    const std::string timeText = FieldText(q.orderTime);
    // The time by the one rule of an order's time (helper/OrderTimeText.h), as the engine's bridge
    // reads it: plain digits of milliseconds.
    const OrderTimeFault timeFault = ReadOrderTimeText(timeText, &t);
    if (!Integer(FieldText(q.orderQty), &qty) || qty <= 0)
      error = "fillworks: the quantity is no positive number";
    else if (timeFault == OrderTimeFault::kNoTime)  // no day to judge it on, no bar to fill it after
      error = "fillworks: an order without a time (0) cannot be placed";
    else if (timeFault != OrderTimeFault::kNone)
      error = "fillworks: the order time \"" + timeText + "\" is no time: " +
              (timeFault == OrderTimeFault::kTooLarge ? "past 9999-12-31 23:59:59.999 China time"
                                                      : "plain digits of milliseconds since 1970 only");
    // A single order before the second of the last notice would fill at a bar already told.
    else if (func == "TradeOrderB" && t < FloorSeconds(lastNotice_) * 1000)
      error = "fillworks: the order time " + TimeText(t) + " lies before the last time notice, " +
              TimeText(lastNotice_);
    else if (o.code.empty())
      error = "fillworks: no security code";
    else if (o.side != "1" && o.side != "2" && o.side != "0")
      error = "fillworks: unknown order side " + o.side;
    else if (o.limit && !(o.limitPrice > 0))
      error = "fillworks: a limit order without a price";
    else if (o.limit && !PriceFieldHolds(o.limitPrice))
      error = "fillworks: the limit price " + FieldText(q.field197) +
              " does not fit the order record's price (" +
              std::to_string(sizeof(TradeQryCollentAns::orderPrice) - 1) +
              " characters, 4 decimals)";
    else if (const std::string& why = checks_.TradeRefusal(o.barCode, t); !why.empty())
      error = "fillworks: " + why;
    o.qty = qty;
    o.timeMs = t;
    o.checkedMs = o.timeMs;
    if (error.empty()) error = TermsOf(o);
    // A contract past its settlement: none of its orders fills any more.
    if (error.empty() && o.futures)
      error = ExpiryRefusal(&a, o, TradingDayAt(o.barCode, o.timeMs).ymd);
    const int64_t day = ChinaDay(o.timeMs);
    const auto pos = a.positions.find(o.barCode);
    int64_t avail = pos == a.positions.end() ? 0 : Available(pos->second, day);
    if (o.futures && error.empty()) error = FuturesOrderRefusal(a, q, o, &avail);
    if (error.empty() && !o.futures)
      error = checks_.QuantityError(o.barCode, o.buy, o.limit, qty,
                                    pos == a.positions.end() ? 0 : pos->second.qty, o.timeMs);
    if (error.empty() && !o.buy && !o.futures) {
      int64_t reserved = 0;  // pending sales of the same code
      for (const Order& p : a.orders)
        if (p.state == OrderState::Pending && !p.buy && p.barCode == o.barCode) reserved += p.qty;
      if (qty + reserved > avail) {
        error = "fillworks: only " + std::to_string(avail - reserved) + " available to sell";
        // Held, but bought today: T+1 makes them sellable from the next trading day.
        const int64_t held = pos == a.positions.end() ? 0 : pos->second.qty;
        if (qty + reserved <= held)
          error += ": " + std::to_string(held - avail) +
                   " bought today, sellable from the next trading day (T+1)";
      }
    }
    Put(ans.availableQty, std::to_string(avail));
    if (!error.empty()) {
      SetError(&ans.errMsg, -1, error);
      // The callers of a batch do not read its answers: each refusal is said here.
      if (func == "TradeOrderBat") WarnRefused(func, i, o.barCode, t > 0 ? t : -1, error);
      continue;
    }
    o.id = "FW" + std::to_string(++orderSeq_);
    Put(ans.orderId, o.id);
    SetError(&ans.errMsg, 0, "");
    // Placed after its market's trade end of its trading day: no notice of the day is left. (An
    // order of a night session belongs to the next trading day.)
    o.tradingDay = TradingDayAt(o.barCode, o.timeMs).ymd;
    if (a.endedDay[o.fundType == "2"] == o.tradingDay)
      Lapse(o, o.timeMs, "placed after its market's trade end of the day");
    a.ordersByDay[o.tradingDay].push_back(a.orders.size());
    a.orders.push_back(o);
    mayHavePending_ = true;
  }
  return Answer(func, out);
}

std::string TradeObject::TermsOf(Order& o) {
  // A contract the market rules know on the order's trading day trades as futures (lots, margin,
  // long and short); without a handle a futures code trades as a stock.
  o.tPlusOne = o.fundType != "2";
  if (!MarketChecks::FuturesMarketCode(o.barCode)) return std::string();
  MarketChecks::FuturesTerms terms;
  const int32_t tradingDay = TradingDayAt(o.barCode, o.timeMs).ymd;
  const std::string why = checks_.FuturesTermsOf(o.barCode, tradingDay, &terms);
  if (!why.empty()) {
    // The rules list a contract no more after its last trading day: say so, not "unknown".
    const std::string expired = ExpiryRefusal(nullptr, o, tradingDay);
    return expired.empty() ? "fillworks: " + why : expired;
  }
  if (terms.multiplier <= 0) return std::string();
  o.futures = true;
  o.tPlusOne = false;
  o.fundType = "2";
  o.multiplier = terms.multiplier;
  const Fees* f = FeesOf(o);
  if (f && f->marginGiven)
    o.marginRate = f->margin;
  else if (terms.marginKnown)
    o.marginRate = terms.margin;
  else
    o.marginRate = Decimal{-1, 0};  // none: an opening is refused
  return std::string();
}

int64_t TradeObject::BooksDay(const ContractTerms& terms, const std::string& code, int64_t ms) const {
  return terms.BooksByTradingDay() ? TradingDayNumber(code, ms) : ChinaDay(ms);
}

TradeObject::FuturesDecision TradeObject::DecideFutures(const Account& a, const Order& o, const std::string& flag) {
  FuturesDecision d;
  // What the account holds now, then what each pending order of the contract leaves, in the order
  // placed (the order they fill in): an opening adds to its side, a close takes from the side it
  // closes (every pending order was judged so when placed).
  if (const auto pos = a.positions.find(o.barCode); pos != a.positions.end() && pos->second.futures) {
    d.lots = pos->second.qty;
    d.shortSide = pos->second.shortSide;
  }
  const int64_t heldLots = d.lots;
  const bool heldShort = d.shortSide;
  // A buy closes a short position, a sale a long one.
  d.heldAgainst = heldLots > 0 && heldShort == o.buy ? heldLots : 0;
  int64_t closing = 0;  // of those, the lots the pending closes take
  for (size_t i = a.firstMaybePending; i < a.orders.size(); ++i) {
    const Order& p = a.orders[i];
    if (p.state != OrderState::Pending || !p.futures || p.barCode != o.barCode) continue;
    if (p.open && (d.lots == 0 || d.shortSide == !p.buy)) {
      d.lots += p.qty;
      d.shortSide = !p.buy;
    } else if (!p.open && d.lots > 0 && d.shortSide == p.buy) {
      d.lots -= std::min(p.qty, d.lots);
      // A close of the side the order's side closes: what an opening of the order counts on.
      if (p.buy == o.buy) d.countedOn.push_back(i);
    }
    if (!p.open && p.buy == o.buy) closing += p.qty;
  }
  d.changed = d.lots != heldLots || (d.lots > 0 && d.shortSide != heldShort);
  d.closeable = d.lots > 0 && d.shortSide == o.buy ? d.lots : 0;
  if (flag.empty()) {
    // Without a flag the order closes what is held now the other way, beyond which it is refused,
    // and opens only when nothing is held the other way: an opening against the position a
    // pending close leaves is said with "open", never guessed.
    d.open = d.heldAgainst == 0;
    if (!d.open) {
      d.unflaggedClose = true;
      d.closeable = std::clamp<int64_t>(d.heldAgainst - closing, 0, d.closeable);
      d.changed = closing > 0;
    }
  } else {
    d.open = flag == "open";
  }
  return d;
}

std::string TradeObject::FuturesOrderRefusal(const Account& a, const TradeOrderForTacticsReqS& q, Order& o,
                                             int64_t* avail) {
  const std::string flag = FieldText(q.field283);
  if (!flag.empty() && flag != "open" && flag != "close")
    return "fillworks: the offset flag \"" + flag +
           "\" is neither \"open\" nor \"close\" (empty: close what is "
           "held the other way now, else open)";
  const FuturesDecision d = DecideFutures(a, o, flag);
  o.open = d.open;
  if (o.open) o.countedOn = d.countedOn;
  *avail = d.closeable;
  const char* against = o.buy ? "short" : "long";
  // What would still be held once the pending orders fill: as held now, or as they leave it.
  const std::string held = (d.changed ? " would be held " : " is held ") + std::string(against) + " (" +
                           std::to_string(d.closeable) + " lots" + (d.changed ? " once its pending orders fill)" : ")");
  if (o.open && d.closeable > 0)
    return "fillworks: " + o.barCode + held +
           ": an account holds one direction of a contract, so this " + (o.buy ? "buy" : "sale") +
           " can only close it (offset flag \"close\"" + (d.heldAgainst > 0 ? " or empty)" : ")");
  if (!o.open && o.qty > d.closeable)
    return "fillworks: a close of " + std::to_string(o.qty) + " lots of " + o.barCode +
           " exceeds the " + std::to_string(d.closeable) + " lots held " + against +
           (!d.changed         ? ""
            : d.unflaggedClose ? " and not closed by pending orders"
                               : " once its pending orders fill");
  if (o.open && o.marginRate.units < 0)
    return "fillworks: no margin rate for " + o.barCode +
           ": neither futures_cost_futuresMarginRate nor the product's margin in the market rules gives one";
  return checks_.QuantityError(o.barCode, o.open, o.limit, o.qty, o.open ? 0 : d.closeable, o.timeMs);
}

bool TradeObject::StoreBars(const std::string& code, uint32_t unit, int64_t fromMs, int64_t toMs,
                            uint32_t count, std::vector<DCBarAns>* out, bool includeNow) {
  if (!host_) return false;
  // The body in the message's own allocation, zero-filled: one allocation and one free a request.
  const size_t size = sizeof(DCBarReq) + code.size();
  CAutoRel<RPCMessage> msg(RPCMessage::NewWithRoom(size + 1));
  msg->SetFuncName("dc/bar");
  auto* body = static_cast<char*>(msg->SetData(nullptr, size, size, true));
  DCBarReq req{};
  req.start_time = static_cast<uint64_t>(std::max<int64_t>(0, fromMs));
  req.end_time = static_cast<uint64_t>(std::max<int64_t>(0, toMs));
  req.frequency = unit;
  req.frequency_count = 1;
  req.count = count;
  req.include_now = includeNow ? 1 : 0;
  req.length = static_cast<uint32_t>(code.size());
  std::memcpy(body, &req, offsetof(DCBarReq, security));
  std::memcpy(body + offsetof(DCBarReq, security), code.c_str(), code.size() + 1);
  CAutoRel<IRPCMessage> ans(host_->InvokeSync("dc/bar", msg.get()));
  if (!ans || ans->ErrNO() != 0) {
    barError_ = !ans ? "no answer" : ans->ErrMsg()[0] ? ans->ErrMsg() : "error " + std::to_string(ans->ErrNO());
    return false;
  }
  if (!ans->Data() || ans->Size() < sizeof(DCBarAns)) return true;  // no bar in the window
  if (ans->GetItemSize() != sizeof(DCBarAns)) return false;
  const size_t n = ans->Size() / sizeof(DCBarAns);
  const size_t first = out->size();
  out->resize(first + n);
  std::memcpy(out->data() + first, ans->Data(), n * sizeof(DCBarAns));
  return true;
}

TradeObject::LastBar TradeObject::LastBarOf(const std::string& code, int64_t t) {
  FillBar bar;
  if (!fillRule_.NewestBar(code, t, &bar)) return LastBar{};
  return LastBar{bar.bar.close, bar.endMs, bar.unit};
}

const Fees* TradeObject::FeesOf(const Order& o) const {
  return FeesFor(o.fundType, o.barCode.substr(0, 2));
}

const Fees* TradeObject::FeesFor(const std::string& classCode, const std::string& market) const {
  const auto it = fees_.find(classCode + '\n' + market);
  if (it != fees_.end()) return &it->second;
  // A market without a record of its own ("bj" stocks, "zj" futures) takes its class's items: the
  // set-up sends the same items for every market of a class, in records of some of its markets.
  const std::string prefix = classCode + '\n';
  const auto any = fees_.lower_bound(prefix);
  return any != fees_.end() && any->first.starts_with(prefix) ? &any->second : nullptr;
}

Wide TradeObject::FeeFen(const Order& o, int64_t amountFen) const {
  const Fees* f = FeesOf(o);
  return f ? f->FeeFen(o.buy, amountFen) : 0;
}

std::optional<TickPrice> TradeObject::TickOf(const std::string& barCode, double price, int64_t t) {
  return TickPrice::Nearest(price, checks_.PriceDecimals(barCode, t));
}

std::string TradeObject::FillRefusal(const Account& a, Order& o,
                                     const std::optional<TickPrice>& price, int64_t day,
                                     int64_t* amount, int64_t* fee) const {
  const std::string bound(kPastBound);
  if (!price) return "the price has no tick within " + bound;
  const Wide wideAmount = price->AmountFen(o.qty);
  if (!InBounds(wideAmount)) return "the amount passes " + bound;
  *amount = static_cast<int64_t>(wideAmount);
  const Wide wideFee = FeeFen(o, *amount);
  if (!InBounds(wideFee)) return "the fee passes " + bound;
  *fee = static_cast<int64_t>(wideFee);
  const auto held = a.positions.find(o.barCode);
  if (o.buy) {
    const Position none;
    const Position& p = held == a.positions.end() ? none : held->second;
    // The day's bought quantity, answered beside the holding, passes the holding under T+0.
    const int64_t most = std::max(p.qty, p.boughtDay == day ? p.boughtToday : 0);
    if (o.qty > kMaxShares - most) return "the holding would pass " + std::string(kPastShares);
    if (!InBounds(static_cast<Wide>(p.costFen) + *amount + *fee))
      return "the holding's cost would pass " + bound;
    if (a.cashFen < *amount + *fee) return "insufficient cash";
    return std::string();
  }
  if (held == a.positions.end() || Available(held->second, day) < o.qty) return "not available";
  if (!InBounds(static_cast<Wide>(a.cashFen) + *amount - *fee)) return "the cash would pass " + bound;
  // The quantity sold takes its share of the cost (to the fen; all of it with the last one).
  const int64_t soldCost = held->second.CostOf(o.qty);
  if (!InBounds(static_cast<Wide>(*amount) - *fee - soldCost)) return "the realised profit would pass " + bound;
  o.costShareFen = soldCost;
  o.profitFen = *amount - *fee - soldCost;
  return std::string();
}

namespace {

// Fen as yuan with two decimals, as the refusals name money ("38174.40").
std::string FenText(Wide fen) {
  const bool negative = fen < 0;
  const auto magnitude = static_cast<uint64_t>(negative ? -fen : fen);
  const std::string cents = std::to_string(magnitude % 100);
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + (cents.size() < 2 ? ".0" : ".") + cents;
}

}  // namespace

bool TradeObject::FirstMinuteOfDay(const std::string& code, int64_t day, int64_t toMs,
                                   DCBarAns* bar) {
  const std::vector<int32_t>& days = calendar_.Days();
  const auto it = std::lower_bound(days.begin(), days.end(), plat::ChinaDate(ChinaDayStart(day)));
  if (it == days.begin()) return false;
  // From the second after the previous trading day's close: a minute bar is stamped at its end.
  const int64_t fromMs = (plat::ChinaMidnight(*(it - 1)) + dcbar::kDayBarEnd + 1) * 1000;
  std::vector<DCBarAns> bars;
  if (toMs < fromMs || !StoreBars(code, dcbar::kMinute, fromMs, toMs, 0, &bars, false) ||
      bars.empty())
    return false;
  *bar = bars.front();
  return true;
}

std::string TradeObject::FuturesFill(const Account& a, Order& o, const TickPrice& price, int64_t day,
                                     Wide openLoss, int64_t* amount, int64_t* fee) const {
  const std::string bound(kPastBound);
  // Lots within the holding's bound and a multiplier within int32: their product fits.
  if (o.qty > kMaxShares) return "the holding would pass " + std::string(kPastShares);
  const Wide wideAmount = price.AmountFen(o.Units(o.qty));
  if (!InBounds(wideAmount)) return "the amount passes " + bound;
  *amount = static_cast<int64_t>(wideAmount);
  const Fees* f = FeesOf(o);
  const auto held = a.positions.find(o.barCode);
  const Position* p = held == a.positions.end() ? nullptr : &held->second;
  const char* against = o.buy ? "short" : "long";
  if (o.open) {
    if (p && (!p->futures || p->shortSide == o.buy)) {
      std::string why = std::string("the account holds ") + o.barCode + " " + against + " (" +
                        std::to_string(p->qty) + " lots): an opening the other way is refused";
      // Accepted on the strength of pending closes: name those that did not fill before it.
      std::string closes;
      size_t count = 0;
      for (const size_t i : o.countedOn) {
        const Order& c = a.orders[i];
        if (c.state == OrderState::Filled) continue;
        closes += (count++ ? ", " : "") + c.id + " (" + StateWord(c.state) + ")";
      }
      if (count)
        why += "; it counted on the close" + std::string(count > 1 ? "s " : " ") + closes +
               ", which did not fill before it";
      return why;
    }
    if (o.qty > kMaxShares - (p ? p->qty : 0)) return "the holding would pass " + std::string(kPastShares);
    const Wide wideFee = f ? f->FuturesFeeFen(true, o.buy, *amount, o.qty, 0, 0) : 0;
    if (!InBounds(wideFee)) return "the fee passes " + bound;
    const Wide margin = o.marginRate.Of(*amount);
    if (!InBounds(margin)) return "the margin passes " + bound;
    if (p && (!InBounds(static_cast<Wide>(p->costFen) + *amount) || !InBounds(static_cast<Wide>(p->marginFen) + margin)))
      return "the holding's cost would pass " + bound;
    // Without daily settlement the open losses are still in the cash: an opening may use the cash
    // less them (open profits are not counted).
    if (a.cashFen - openLoss < margin + wideFee)
      return "insufficient cash: margin " + FenText(margin) + " and fees " + FenText(wideFee) + " come to " +
             FenText(margin + wideFee) + " yuan, the free cash is " + FenText(a.cashFen - openLoss) +
             " yuan (the cash " + FenText(a.cashFen) + " less open losses of " + FenText(openLoss) + ")";
    *fee = static_cast<int64_t>(wideFee);
    o.marginFen = static_cast<int64_t>(margin);
    o.costShareFen = 0;
    o.todayLots = o.qty;
    return std::string();
  }
  if (!p || !p->futures || p->shortSide != o.buy || p->qty < o.qty)
    return "not available: a close of " + std::to_string(o.qty) + " lots, " +
           std::to_string(p && p->futures && p->shortSide == o.buy ? p->qty : 0) + " held " + against;
  // The earliest lots close first (Position::lots): their trading days give the fee's rates, their
  // opening value the profit, their margin what comes free.
  const LotsTaken taken = p->LotsOf(o.qty, day);
  const int64_t earlier = taken.earlier;
  const Wide earlierFen = price.AmountFen(o.Units(earlier));
  const Wide wideFee =
      f ? f->FuturesFeeFen(false, o.buy, static_cast<int64_t>(earlierFen), earlier,
                           static_cast<int64_t>(*amount - earlierFen), taken.today)
        : 0;
  if (!InBounds(wideFee)) return "the fee passes " + bound;
  const int64_t costShare = taken.costFen, marginShare = taken.marginFen;
  const Wide gross = p->shortSide ? static_cast<Wide>(costShare) - *amount : static_cast<Wide>(*amount) - costShare;
  if (!InBounds(gross - wideFee)) return "the realised profit would pass " + bound;
  if (!InBounds(static_cast<Wide>(a.cashFen) + marginShare + gross - wideFee)) return "the cash would pass " + bound;
  *fee = static_cast<int64_t>(wideFee);
  o.marginFen = marginShare;
  o.costShareFen = costShare;
  o.todayLots = taken.today;
  o.profitFen = static_cast<int64_t>(gross - wideFee);
  return std::string();
}

void TradeObject::BookFill(Account& a, const Order& o, int64_t day, int64_t amount, int64_t fee) {
  Position& p = a.positions[o.barCode];
  if (o.Adds()) {
    // A stock's buy pays its amount and fees, which its cost keeps; a futures opening pays its
    // margin and fees, its cost the opening value, its lots kept as one opening.
    a.cashFen -= (o.futures ? o.marginFen : amount) + fee;
    if (p.boughtDay != day) p.boughtToday = 0;
    p.boughtDay = day;
    p.boughtToday += o.qty;
    p.qty += o.qty;
    p.costFen += o.futures ? amount : amount + fee;
    p.marginFen += o.marginFen;
    p.market = o.market;
    p.fundType = o.fundType;
    static_cast<ContractTerms&>(p) = o;
    p.shortSide = o.futures && !o.buy;
    if (o.futures) {
      p.lots.push_back(Lot{o.qty, amount, o.marginFen, day});
      nextSettlementMs_ = INT64_MIN;  // when its contract expires: worked out at the next notice
    }
    return;
  }
  // What the quantity tied up comes back with its realised profit: a stock's cost (the sale's
  // amount less its fees), a futures position's margin.
  a.cashFen += (o.futures ? o.marginFen : o.costShareFen) + o.profitFen;
  p.costFen -= o.costShareFen;
  p.marginFen -= o.marginFen;
  p.qty -= o.qty;
  p.TakeLots(o.qty);
  // A futures position's lots of its last opening's day still held: a close of a later day takes
  // them too once the earlier lots are gone (its snapshot then holds fewer than that day opened).
  if (o.futures)
    p.boughtToday = p.LotsOpenedOn(p.boughtDay);
  else if (p.boughtDay == day)
    p.boughtToday -= o.todayLots;
  if (p.qty == 0) a.positions.erase(o.barCode);
}

void TradeObject::MarkFilled(Account& a, Order& o, const TickPrice& price, int64_t day,
                             int64_t amount, int64_t fee, int64_t t, std::string* ids,
                             std::vector<IRPCMessage*>* events) {
  BookFill(a, o, day, amount, fee);
  o.state = OrderState::Filled;
  o.price = price.Yuan();
  o.amountFen = amount;
  o.feeFen = fee;
  o.fillMs = t;
  a.lastFillMs = std::max(a.lastFillMs, t);
  if (!ids->empty()) ids->push_back(',');
  ids->append(o.id);
  TradeQryCollentAns rec = OrderRecord(a, o);
  events->push_back(Answer(kFillEvent, &rec, sizeof rec, sizeof rec));
}

int TradeObject::FillAt(const std::string& runId, int64_t t, std::string* ids,
                        std::vector<IRPCMessage*>* events) {
  int filled = 0;
  bool pending = false;
  for (auto& [key, a] : accounts_) {
    a.SkipSettled();
    for (size_t i = a.firstMaybePending; a.backtestId == runId && i < a.orders.size(); ++i) {
      Order& o = a.orders[i];
      if (o.state != OrderState::Pending || o.checkedMs >= t) continue;
      FillBar bar;
      if (!fillRule_.AdvanceCheckedToFill(o, t, &bar)) continue;
      // The exchange trades at the security's tick: the close at that precision.
      const std::optional<TickPrice> price = TickOf(o.barCode, bar.bar.close, bar.endMs);
      int64_t amount = 0, fee = 0;
      // A futures position's lots of the day are those of its trading day.
      const int64_t day = BooksDay(o, o.barCode, t);
      // A refused order leaves the positions as they were (no empty position of its code).
      const std::string refusal =
          !o.futures ? FillRefusal(a, o, price, day, &amount, &fee)
          : price    ? FuturesFill(a, o, *price, day, o.open ? OpenLossFen(a, t) : 0, &amount, &fee)
                     : "the price has no tick within " + std::string(kPastBound);
      if (!refusal.empty()) {
        o.state = OrderState::Refused;
        o.note = refusal;
        o.fillMs = t;  // its update time: the notice that refused it
        TradeQryCollentAns rec = OrderRecord(a, o);
        events->push_back(Answer(kRefusalEvent, &rec, sizeof rec, sizeof rec));
        continue;
      }
      MarkFilled(a, o, *price, day, amount, fee, t, ids, events);
      ++filled;
    }
    a.SkipSettled();
    pending = pending || a.firstMaybePending < a.orders.size();
  }
  mayHavePending_ = pending;
  return filled;
}

void TradeObject::EndPending(Account& a, bool cancel, bool futures, int64_t t) {
  a.SkipSettled();
  for (size_t i = a.firstMaybePending; i < a.orders.size(); ++i) {
    Order& o = a.orders[i];
    if (o.state != OrderState::Pending || (!cancel && (o.fundType == "2") != futures)) continue;
    if (cancel) {
      o.state = OrderState::Cancelled;
      o.fillMs = t;
    } else {
      Lapse(o, t);
    }
  }
}

void TradeObject::Lapse(Order& o, int64_t t, const char* reason) {
  o.state = OrderState::Lapsed;
  o.fillMs = t;
  std::string why = reason ? reason : "";
  // No bar judged for it (its checked time is still its own): did any bar end after it by t?
  if (!reason && o.checkedMs <= o.timeMs) {
    FillBar last;
    barError_.clear();
    if (!fillRule_.NewestBar(o.barCode, t, &last))
      why = barError_.empty() ? "the bar store holds no bar of " + o.barCode
                              : "the data center answered no bar of " + o.barCode + ": " + barError_;
    else if (last.endMs <= o.timeMs)
      why = "no bar of " + o.barCode + " ended after the order";
  }
  if (why.empty()) {
    o.note = "lapsed unfilled at its market's trade end, " + TimeText(t);
    return;
  }
  o.note = "lapsed at " + TimeText(t) + ": " + why;
  std::fprintf(stderr, "fillworks: warning: order %s of %s placed at %s lapsed at %s: %s\n",
               o.id.c_str(), o.barCode.c_str(), TimeText(o.timeMs).c_str(), TimeText(t).c_str(),
               why.c_str());
}

TradeQryCollentAns TradeObject::OrderRecord(const Account& a, const Order& o) const {
  TradeQryCollentAns r{};
  WriteOrderRecord(a, o, false, &r);
  return r;
}

void TradeObject::WriteOrderRecord(const Account& a, const Order& o, bool queryForm,
                                   TradeQryCollentAns* out) const {
  TradeQryCollentAns& r = *out;
  Put(r.fundAccid, a.strategyId);
  Put(r.ansNum, "1");
  static const char* const kStat[] = {"P", "F", "L", "R", "C"};
  Put(r.orderStat, kStat[static_cast<int>(o.state)]);
  Put(r.orderId, o.id);
  Put(r.orderWtlb, o.limit ? "1" : "2");
  if (queryForm)
    Put(r.orderSide, o.buy ? "0" : "1");
  else
    Put(r.orderSide, o.buy ? "1" : "2");
  Put(r.ccyCd, "1");
  Put(r.secCd, o.code);
  PutInt(r.orderQty, o.qty);
  PutFixed(r.orderPrice, o.limitPrice);
  std::memcpy(r.entrustPrice, r.orderPrice, sizeof r.entrustPrice);
  const bool filled = o.state == OrderState::Filled;
  PutInt(r.tradedQty, filled ? o.qty : 0);
  PutYuan(r.tradedAmt, filled ? o.amountFen : 0);
  PutFixed(r.successPrice, o.price);
  PutInt(r.restQty, o.state == OrderState::Pending ? o.qty : 0);
  PutInt(r.cancelQty, filled || o.state == OrderState::Pending ? 0 : o.qty);
  PutInt(r.orderTime, queryForm ? o.timeMs / 1000 : o.timeMs);
  PutInt(r.tradeTime, queryForm ? o.fillMs / 1000 : o.fillMs);
  Put(r.market, o.market);
  Put(r.secType, o.fundType);
  PutYuan(r.commission, o.feeFen);
  PutYuan(r.profitOutQrt, o.profitFen);
  if (o.futures) {  // the offset, and the margin the fill held (an opening) or set free (a close)
    Put(r.offsetFlag, o.open ? "open" : "close");
    Put(r.tradeType, o.open ? "open" : "close");
    PutYuan(r.margin, filled ? o.marginFen : 0);
  }
  SetError(&r.errMsg, 0, o.note);
}

IRPCMessage* TradeObject::QuietNotice(IRPCMessage* request) {
  try {
    if (!request || !request->Data() || request->Size() < kNoticeReqSize) return nullptr;
    const auto* data = static_cast<const char*>(request->Data());
    // The time as the engine writes it: digits without a leading zero, up to the end of the text
    // (16 at most). The answer repeats them as they are; any other text takes the general path,
    // which reads it as Integer does.
    const char* time = data + 80;
    size_t digits = 0;
    int64_t t = 0;
    for (; digits < 16; ++digits) {
      const unsigned digit = static_cast<unsigned char>(time[digits]) - unsigned{'0'};
      if (digit > 9) break;
      t = t * 10 + digit;
    }
    if (digits == 0 || (digits < 16 && time[digits] != '\0') || (time[0] == '0' && digits > 1))
      return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    if (mayHavePending_ || t >= nextSettlementMs_ || TestHooksActive()) return nullptr;
    const std::string_view runId(data, strnlen(data, 80));
    // Whether a corporate action is due is asked once for a run and a China day: the books stay
    // as they were until a request other than a quiet notice (InvokeSync forgets the day then).
    if (t < quietDayStartMs_ || t >= quietDayEndMs_ || runId != quietRunId_) {
      if (CorporateActionsDue(runId, t)) return nullptr;
      quietRunId_.assign(runId);
      quietDayStartMs_ = ChinaDayStart(ChinaDay(t)) * 1000;
      quietDayEndMs_ = quietDayStartMs_ + 86400 * 1000;
    }
    lastNotice_ = t;
    return NothingDoneAnswer(runId, std::string_view(time, digits));
  } catch (...) {
    return nullptr;
  }
}

RPCMessage* TradeObject::FreshQuietAnswer() {
  if (quietAnswer_) quietAnswer_->Release();  // still held elsewhere: let go, not rewritten
  quietAnswer_ = nullptr;
  auto* m = RPCMessage::NewWithRoom<CountedMessage>(kNoticeAnsSize + 1);
  m->SetFuncName("TradeTimeNoticeB");
  auto* buf = static_cast<char*>(m->SetData(nullptr, kNoticeAnsSize, kNoticeAnsSize, true));
  if (!buf) {
    m->Release();
    return nullptr;
  }
  buf[65] = '0';
  buf[326 + offsetof(TradeErrorS, xErrorID)] = '0';
  buf[326 + offsetof(TradeErrorS, status)] = 'S';
  quietAnswer_ = m;
  return m;
}

IRPCMessage* TradeObject::Notice(IRPCMessage* request, std::vector<IRPCMessage*>* events) {
  if (!request || !request->Data() || request->Size() < kNoticeReqSize)
    return Short("TradeTimeNoticeB");
  const auto* data = static_cast<const char*>(request->Data());
  const std::string runId(data, strnlen(data, 80));
  int64_t t = 0;
  if (!Integer(std::string(data + 80, strnlen(data + 80, 16)), &t)) {
    auto* m = new CountedMessage();
    m->SetFuncName("TradeTimeNoticeB");
    m->SetErrNO(-1, "fillworks: TradeTimeNoticeB: the time is no number");
    return m;
  }
  lastNotice_ = t;
  CreditCorporateActions(runId, t);
  if (IRPCMessage* scripted = ScriptedNotice(t)) return scripted;
  std::string ids;
  // The day's last fills first: a contract's settlement takes the lots they leave.
  const int count = FillAt(runId, t, &ids, events) + SettleExpired(runId, t, &ids, events);
  if (count == 0 && ids.empty()) {
    char text[24];
    const std::string_view timeText(text, std::to_chars(text, text + sizeof text, t).ptr - text);
    if (IRPCMessage* m = NothingDoneAnswer(runId, timeText)) return m;
  }
  std::vector<char> buf(kNoticeAnsSize, '\0');
  auto put = [&](size_t at, size_t width, const std::string& text) {
    std::memcpy(&buf[at], text.data(), std::min(text.size(), width - 1));
  };
  put(0, 65, runId);
  put(65, 17, std::to_string(count));
  put(82, 176, ids);
  put(258, 68, std::to_string(t));
  put(326 + offsetof(TradeErrorS, xErrorID), 9, "0");
  put(326 + offsetof(TradeErrorS, status), 9, "S");
  return Answer("TradeTimeNoticeB", buf.data(), buf.size(), buf.size());
}

const TradeObject::LastBar& TradeObject::CachedBar(const std::string& code, int64_t t) {
  auto& [at, bar] = closeCache_[code];
  if (at != t || std::isnan(bar.close) || bar.close == 0) {
    at = t;
    bar = LastBarOf(code, t);
  }
  return bar;
}

}  // namespace fillworks
