// Accounts of the trade-matching stand-in: the account of a (strategy id, backtest id), its
// positions as they stood at a time, the queries answered from them (assets, positions, orders
// and fills of a day, the texts of the daily result queries) and the account snapshots a resumed
// run starts from (stored by snapshots.cpp). Members of TradeObject (trade_object.h), called with
// its lock held.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/china_time.h"
#include "trade_object.h"

namespace fillworks {

namespace {

// The answer of func carrying the record ans whose error (-1, also the message's) says that
// `what` passes the books' bound.
template <class R>
IRPCMessage* PastBoundAnswer(const std::string& func, R* ans, const std::string& what) {
  const std::string text = "fillworks: " + what + " passes " + kPastBound;
  SetError(&ans->errMsg, -1, text);
  IRPCMessage* m = Answer(func, ans, sizeof *ans, sizeof *ans);
  m->SetErrNO(-1, text.c_str());
  return m;
}

// The figures of one position text ("TradeQryTakePositionB") the stock and futures rows share.
struct PositionFigures {
  int64_t available = 0;  // what may be sold or closed now
  int64_t today = 0;      // the part bought or opened on the day
  bool priced = false;    // a price of the code known at the query's time
  double price = 0, avg = 0, pnlRatio = 0;
  std::optional<Wide> marginFen;  // none: "0" (a stock)
  Wide todayProfit = 0;
  bool todayProfitKnown = false;
  Wide profit = 0, bought = 0, sold = 0, value = 0;
  const char* tradeModel = "1";
};

// Fills the position text s of code held as p: every money figure within the books' bound, or
// none, the record then naming the fields left empty.
void PutPositionText(TradeQryTakePositionAnsS& s, const std::string& account, const std::string& code,
                     const Position& p, const PositionFigures& f) {
  Put(s.fundAccid, account);
  Put(s.market, p.market);
  Put(s.ansNum, "1");
  Put(s.secCd, code.size() > 2 ? code.substr(2) : code);
  Put(s.openQty, std::to_string(p.qty));
  Put(s.availableQty, std::to_string(f.available));
  Put(s.holdQty, std::to_string(p.qty));
  Put(s.settleQty, std::to_string(p.qty - f.today));
  Put(s.secType, p.fundType);
  Put(s.todayQuantit, std::to_string(f.today));
  std::string beyond;
  auto money = [&beyond](auto& field, const char* name, Wide fen, bool known) {
    if (known && PutYuan(field, fen)) return;
    beyond += beyond.empty() ? "" : ", ";
    beyond += name;
  };
  if (f.priced) {
    Put(s.todayPrice, Fixed(f.price));
    Put(s.orderPriceClose, Fixed(f.price));
  } else {
    beyond = "todayPrice, orderPriceClose";
  }
  Put(s.costPrice, Fixed(f.avg));
  money(s.costAmt, "costAmt", p.costFen, true);
  Put(s.openAvgPrice, Fixed(f.avg));
  Put(s.positionAvgPrice, Fixed(f.avg));
  if (f.marginFen)
    money(s.margin, "margin", *f.marginFen, true);
  else
    Put(s.margin, "0");
  Put(s.positionRatio, "0");
  money(s.todayProfit, "todayProfit", f.todayProfit, f.priced && f.todayProfitKnown);
  money(s.profit, "profit", f.profit, f.priced);
  Put(s.pnlRatio, Fixed(f.pnlRatio));
  money(s.buyAmtToday, "buyAmtToday", f.bought, true);
  money(s.sellAmtToday, "sellAmtToday", f.sold, true);
  money(s.buyAllAmtToday, "buyAllAmtToday", f.bought, true);
  money(s.sellAllAmtToday, "sellAllAmtToday", f.sold, true);
  money(s.secValue, "secValue", f.value, f.priced);
  money(s.marketValue, "marketValue", f.value, f.priced);
  Put(s.tradeModel, f.tradeModel);
  if (beyond.empty())
    SetError(&s.errMsg, 0, "");
  else
    SetError(&s.errMsg, -1, "fillworks: " + code + ": " + beyond + " pass " + kPastBound);
}

// What fills and bonus shares changed in one position, summed in Wide (a day may trade the bound
// many times over): undone from a later state of the position, they leave it as it stood before
// them, within the books' bounds as every state the account was in.
struct PositionChange {
  Wide qty = 0, costFen = 0, marginFen = 0;
  // The earliest sale (a futures close) among them: the position stood as it sold from (it may
  // since have gone, or a futures position turned the other way).
  const Order* firstSale = nullptr;
  // Adds filled order o (an element of the account's orders: its address gives its place).
  void Add(const Order& o) {
    if (o.futures) {  // an opening added lots, value and margin; a close took its share of them
      const int sign = o.open ? 1 : -1;
      qty += sign * o.qty;
      costFen += sign * (o.open ? o.amountFen : o.costShareFen);
      marginFen += sign * o.marginFen;
    } else if (o.buy) {
      qty += o.qty;
      costFen += static_cast<Wide>(o.amountFen) + o.feeFen;
    } else {  // the sale took its share of the cost = amount - fee - profit off the cost
      qty -= o.qty;
      costFen -= static_cast<Wide>(o.amountFen) - o.feeFen - o.profitFen;
    }
    if ((o.futures ? !o.open : !o.buy) && (!firstSale || &o < firstSale)) firstSale = &o;
  }
  // p as it stood before the changes.
  void UndoFrom(Position& p) const {
    p.qty = static_cast<int64_t>(p.qty - qty);
    p.costFen = static_cast<int64_t>(p.costFen - costFen);
    p.marginFen = static_cast<int64_t>(p.marginFen - marginFen);
    if (!firstSale) return;
    p.market = firstSale->market;
    p.fundType = firstSale->fundType;
    static_cast<ContractTerms&>(p) = *firstSale;
    p.shortSide = firstSale->futures && firstSale->buy;  // a buy closed a short position, a sale a long one
  }
};

}  // namespace

Account& TradeObject::AccountOf(const std::string& strategyId, const std::string& backtestId) {
  // A strategy asks for its own account again and again: the last one answers without its key.
  if (lastAccount_ && lastAccount_->strategyId == strategyId && lastAccount_->backtestId == backtestId)
    return *lastAccount_;
  auto [it, added] = accounts_.try_emplace(strategyId + '\n' + backtestId);
  if (added) {
    it->second.strategyId = strategyId;
    it->second.backtestId = backtestId;
    it->second.cashFen = initialCashFen_;
  }
  lastAccount_ = &it->second;
  return it->second;
}

void TradeObject::CreditCorporateActions(const std::string& runId, int64_t t) {
  const int64_t day = ChinaDay(t);
  for (auto& [key, a] : accounts_) {
    if (a.backtestId != runId) continue;
    const size_t before = a.credits.size();
    a.CreditExRights(day, t, [this](const std::string& code, int64_t after, int64_t upTo) {
      return checks_.ExRightsBetween(code, after, upTo);
    });
    // A credit the books could not hold is told once.
    for (size_t i = before; i < a.credits.size(); ++i)
      if (!a.credits[i].refused.empty())
        std::fprintf(stderr, "fillworks: warning: the ex-date %s of %s credited nothing to %s/%s: %s\n",
                     DayText(a.credits[i].exDay).c_str(), a.credits[i].barCode.c_str(),
                     a.strategyId.c_str(), a.backtestId.c_str(), a.credits[i].refused.c_str());
  }
}

bool TradeObject::CorporateActionsDue(std::string_view runId, int64_t t) const {
  const int64_t day = ChinaDay(t);
  for (const auto& [key, a] : accounts_)
    if (a.backtestId == runId && a.actionsDay < day) return true;
  return false;
}

int64_t TradeObject::Available(const Position& p, int64_t day) {
  return p.qty - ((p.TPlusOne() && p.boughtDay == day) ? p.boughtToday : 0);
}

int64_t TradeObject::QueryTime(const std::string& text) const {
  int64_t t = 0;
  if (!Integer(text, &t) || t <= 0) return lastNotice_;
  return ToMs(t);
}

const std::map<std::string, Position>& TradeObject::PositionsAt(
    const Account& a, int64_t t, std::map<std::string, Position>* past) const {
  if (a.lastFillMs <= t && a.lastCreditMs <= t) return a.positions;
  *past = a.positions;
  std::map<std::string, PositionChange> changes;
  for (auto c = a.credits.rbegin(); c != a.credits.rend() && c->timeMs > t; ++c)
    if (c->bonusQty) changes[c->barCode].qty += c->bonusQty;
  for (const Order& o : a.orders)
    if (o.state == OrderState::Filled && o.fillMs > t) changes[o.barCode].Add(o);
  for (const auto& [code, ch] : changes) ch.UndoFrom((*past)[code]);
  // A position not held at t goes (bonus shares sold, the code bought again).
  std::erase_if(*past, [](const auto& held) { return held.second.qty <= 0; });
  const int64_t day = ChinaDay(t);
  for (auto& [code, p] : *past) {
    p.boughtDay = day;
    p.boughtToday = 0;
  }
  for (const Order& o : a.orders) {
    if (o.state != OrderState::Filled || !o.Adds() || o.fillMs > t || o.futures || ChinaDay(o.fillMs) != day)
      continue;
    const auto it = past->find(o.barCode);
    if (it != past->end()) it->second.boughtToday += o.qty;
  }
  // A futures position's lots of the day: those its orders of t's trading day opened, less those
  // of them closed.
  for (auto& [code, p] : *past) {
    if (!p.futures) continue;
    const TradingDay day = TradingDayAt(code, t);
    const int32_t ymd = day.ymd;
    p.boughtDay = day.number;
    const auto orders = a.ordersByDay.find(ymd);
    if (orders == a.ordersByDay.end()) continue;
    for (const size_t i : orders->second) {
      const Order& o = a.orders[i];
      if (o.state == OrderState::Filled && o.barCode == code && o.fillMs <= t)
        p.boughtToday += o.open ? o.qty : -o.todayLots;
    }
  }
  return *past;
}

TradeObject::Valuation TradeObject::ValueAt(const Account& a, const std::string& code,
                                            const Position& p, int64_t t, const LastBar& bar) {
  const int64_t units = p.Units(p.qty);
  if (!(bar.close > 0)) {  // no bar: at its cost
    return Valuation{units > 0 ? Yuan(p.costFen) / static_cast<double>(units) : 0, p.costFen, true};
  }
  // An ex-date of the code credited by t after the bar ended: its reference price, from that bar's
  // close (the day's pre_close of the store).
  // (The bar's day is worked out only when such a credit is found.)
  int64_t exDay = INT64_MIN;
  for (auto c = a.credits.rbegin(); c != a.credits.rend() && c->timeMs > bar.timeMs; ++c)
    if (c->timeMs <= t && c->barCode == code) exDay = std::max(exDay, c->exDay);
  double price = bar.close;
  if (exDay != INT64_MIN && exDay > ChinaDay(bar.timeMs)) {
    const float ref = checks_.ReferencePrice(code, exDay);
    if (ref > 0 && std::isfinite(ref)) price = ref;
  }
  const std::optional<TickPrice> tick = TickOf(code, price, t);
  if (!tick) return Valuation{price, 0, false};
  return Valuation{tick->Yuan(), tick->AmountFen(units), true};
}

TradeObject::HeldValue TradeObject::ValueOf(const Account& a,
                                            const std::map<std::string, Position>& positions, int64_t t) {
  HeldValue sum;
  for (const auto& [code, p] : positions) {
    const Valuation v = ValueAt(a, code, p, t, CachedBar(code, t));
    sum.priced = sum.priced && v.held;
    sum.fen += p.HeldValueFen(v.valueFen);
    sum.lossFen += p.OpenLossFen(v.valueFen);
  }
  return sum;
}

Wide TradeObject::OpenLossFen(const Account& a, int64_t t) {
  Wide loss = 0;
  for (const auto& [code, p] : a.positions)
    if (p.futures) loss += p.OpenLossFen(ValueAt(a, code, p, t, CachedBar(code, t)).valueFen);
  return loss;
}

IRPCMessage* TradeObject::Assets(IRPCMessage* request) {
  std::vector<TradeQryAssetsReqS> r;
  if (!Items(request, &r)) return Short("TradeQryAssetsBForUser");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  const int64_t t = QueryTime(FieldText(r[0].reqTime));
  TradeQryAssetsNumValueAnsS ans{};
  if (ZeroAssetDay(t)) {  // test hook: an account worth nothing that day
    SetError(&ans.errMsg, 0, "");
    return Answer("TradeQryAssetsBForUser", &ans, sizeof ans, sizeof ans);
  }
  std::map<std::string, Position> past;
  const auto [value, priced, loss] =
      ValueOf(a, PositionsAt(a, DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX, &past), t);
  a.SkipSettled();
  Wide locked = 0;
  for (size_t i = a.firstMaybePending; i < a.orders.size(); ++i) {
    const Order& o = a.orders[i];
    // A limit price fits the order record (four decimals, below 10^11): exact in ticks of 10^-4.
    if (o.state == OrderState::Pending && o.buy && o.limit && !o.futures)
      locked += TickPrice::Nearest(o.limitPrice, 4).value_or(TickPrice{}).AmountFen(o.qty);
  }
  const Wide total = a.cashFen + value;
  Wide margin = 0;  // what the futures positions hold (each within the bound, the sum need not be)
  for (const auto& [code, p] : a.positions) margin += p.marginFen;
  if (InBounds(margin)) ans.margin = Yuan(static_cast<int64_t>(margin));
  ans.inout_cash = Yuan(a.cashFen);
  // What an opening may use: the cash less the open losses of the futures positions (no daily
  // settlement takes them out of the cash; open profits are not counted).
  ans.available_cash = Yuan(a.cashFen - static_cast<int64_t>(std::min<Wide>(loss, kMaxFen)));
  ans.transferable_cash = Yuan(a.cashFen);
  std::string beyond;  // the sums past the books' bound
  if (InBounds(locked))
    ans.locked_cash = Yuan(static_cast<int64_t>(locked));
  else
    beyond = "the cash that pending limit buys lock";
  if (priced && InBounds(value)) ans.positions_value = Yuan(static_cast<int64_t>(value));
  if (priced && InBounds(value) && InBounds(total)) {
    ans.total_value = Yuan(static_cast<int64_t>(total));
    ans.net_value = ans.total_value;
  } else {
    beyond += beyond.empty() ? "" : " and ";
    beyond += priced && InBounds(value) ? "the total value" : "the positions' value";
  }
  // A sum the books cannot state is no figure: the answer says so, its fields left 0.
  if (!beyond.empty()) return PastBoundAnswer("TradeQryAssetsBForUser", &ans, beyond);
  SetError(&ans.errMsg, 0, "");
  return Answer("TradeQryAssetsBForUser", &ans, sizeof ans, sizeof ans);
}

IRPCMessage* TradeObject::Positions(IRPCMessage* request) {
  std::vector<TradeQryTakePositionReqS> r;
  if (!Items(request, &r)) return Short("TradeQryTakePositionBForUser");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  // The time asked (QueryTime, read once): "0" or empty asks the current positions at the last
  // notice.
  const int64_t asked = DayQueryTime(FieldText(r[0].reqTime));
  const int64_t t = asked ? asked : lastNotice_;
  std::vector<TradeQryTakePositionNumValueAnsS> out;
  std::map<std::string, Position> past;
  for (const auto& [code, p] : PositionsAt(a, asked ? t : INT64_MAX, &past)) {
    TradeQryTakePositionNumValueAnsS s{};
    Put(s.security, code);
    const Valuation now = ValueAt(a, code, p, t, CachedBar(code, t));
    // The average per unit (a futures position's: its opening price; a lot holds `multiplier` units).
    const double avg = Yuan(p.costFen) / static_cast<double>(p.Units(p.qty));
    s.price = now.price;
    s.acc_avg_cost = avg;
    s.avg_cost = avg;
    s.hold_cost = Yuan(p.costFen);
    s.transact_time = t;
    s.total_amount = static_cast<int32_t>(p.qty);
    // What a close placed now may take (PlaceOrders' rule): the available shares or lots less
    // those the code's pending closes, placed by the query's time, already take (a stock's sales;
    // a futures position's closing orders: sales of a long one, buys of a short one).
    const int64_t day = BooksDay(p, code, t);
    int64_t pendingCloses = 0;
    for (size_t k = a.firstMaybePending; k < a.orders.size(); ++k) {
      const Order& o = a.orders[k];
      const bool closes = p.futures ? o.futures && !o.open && o.buy == p.shortSide : !o.buy;
      if (o.state == OrderState::Pending && closes && o.barCode == code && o.timeMs <= t) pendingCloses += o.qty;
    }
    s.closeable_amount = static_cast<int32_t>(std::max<int64_t>(Available(p, day) - pendingCloses, 0));
    s.today_amount = static_cast<int32_t>(p.boughtDay == day ? p.boughtToday : 0);
    s.locked_amount = s.total_amount - s.closeable_amount;
    s.side = p.shortSide ? 2 : 1;  // futures: 2 short
    // The holding is within the bounds (kMaxShares, its cost within kMaxFen); its value at a
    // price no market has may not be: no figure then, and the record says why.
    if (now.InBounds()) {
      s.value = Yuan(static_cast<int64_t>(now.valueFen));
      SetError(&s.errMsg, 0, "");
    } else {
      SetError(&s.errMsg, -1, "fillworks: the value of " + code + " passes " + kPastBound);
    }
    out.push_back(s);
  }
  return Answer("TradeQryTakePositionBForUser", out);
}

IRPCMessage* TradeObject::OrdersOfDay(IRPCMessage* request) {
  std::vector<TradeQryCollentReqS> r;
  if (!Items(request, &r)) return Short("TradeQryCollentB");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  // "0" or empty: every order of the account.
  const int64_t t = DayQueryTime(FieldText(r[0].reqTime));
  std::vector<size_t> picked;
  const std::vector<size_t>* indices = &picked;
  if (t == 0) {
    picked.resize(a.orders.size());
    for (size_t i = 0; i < picked.size(); ++i) picked[i] = i;
  } else {
    // The orders of the query's trading day, each judged by its own security: in an evening a
    // night session's trading day is the next one, a stock's still its own. So the orders of the
    // instant's own trading day, and of the next one, whose trading day for their code at the
    // query's instant is theirs.
    const int64_t seconds = FloorSeconds(t);
    const int64_t own = calendar_.DayOf("", seconds);
    const auto first = a.ordersByDay.find(own);
    const auto next = a.ordersByDay.upper_bound(own);
    std::map<std::string_view, int64_t> dayOfCode;
    const auto belongs = [&](const Order& o) {
      auto [it, added] = dayOfCode.try_emplace(o.barCode, 0);
      if (added) it->second = calendar_.DayOf(o.barCode, seconds);
      return it->second == o.tradingDay;
    };
    const auto take = [&](const std::vector<size_t>& from) {
      for (const size_t i : from)
        if (belongs(a.orders[i])) picked.push_back(i);
    };
    if (first != a.ordersByDay.end()) take(first->second);
    if (next != a.ordersByDay.end()) take(next->second);
    if (first != a.ordersByDay.end() && next != a.ordersByDay.end()) std::sort(picked.begin(), picked.end());
  }
  // The records are written straight into the answer's zero-filled buffer: a day's answer is
  // large, and building it elsewhere first would write it twice more.
  auto* m = new CountedMessage();
  m->SetFuncName("TradeQryCollentB");
  if (!indices->empty()) {
    constexpr size_t kSize = sizeof(TradeQryCollentAns);
    char* out = static_cast<char*>(m->SetData(nullptr, indices->size() * kSize, kSize, true));
    for (const size_t i : *indices) {
      WriteOrderRecord(a, a.orders[i], true, reinterpret_cast<TradeQryCollentAns*>(out));
      out += kSize;
    }
  }
  return m;
}

int64_t TradeObject::DayQueryTime(const std::string& text) {
  int64_t t = 0;
  if (!Integer(text, &t) || t <= 0) return 0;
  return ToMs(t);
}

IRPCMessage* TradeObject::PositionTexts(IRPCMessage* request) {
  std::vector<TradeQryTakePositionReqS> r;
  if (!Items(request, &r)) return Short("TradeQryTakePositionB");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  const int64_t t = QueryTime(FieldText(r[0].reqTime));
  const int64_t day = ChinaDay(t);
  const int64_t dayStartMs = ChinaDayStart(day) * 1000;
  std::vector<TradeQryTakePositionAnsS> out;
  std::map<std::string, Position> past;
  const int64_t upTo = DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX;
  const std::map<std::string, Position>& held = PositionsAt(a, upTo, &past);
  // What each code traded on the day: amounts bought and sold, and the cash the buys took and
  // the sales brought in (fees included); and what the day's fills and bonus shares by upTo
  // changed in each stock position, which the position held at the day's start (00:00 China time)
  // had not.
  struct Traded {  // fen, in Wide: a day may trade the bound many times over
    Wide bought = 0, sold = 0, paid = 0, received = 0;
    PositionChange change;
  };
  std::map<std::string, Traded> traded;
  for (auto o = a.orders.rbegin(); o != a.orders.rend() && ChinaDay(o->timeMs) >= day - 1; ++o) {
    if (o->state != OrderState::Filled || ChinaDay(o->fillMs) != day) continue;
    Traded& d = traded[o->barCode];
    (o->buy ? d.bought : d.sold) += o->amountFen;
    (o->buy ? d.paid : d.received) +=
        static_cast<Wide>(o->amountFen) + (o->buy ? o->feeFen : -o->feeFen);
    if (o->fillMs > dayStartMs && o->fillMs <= upTo) d.change.Add(*o);
  }
  // The day's cash dividends come in like a sale's proceeds; its bonus shares are in the position,
  // which the day starts without.
  for (auto c = a.credits.rbegin(); c != a.credits.rend() && ChinaDay(c->timeMs) >= day; ++c) {
    if (ChinaDay(c->timeMs) != day) continue;
    Traded& d = traded[c->barCode];
    d.received += c->cashFen;
    if (c->timeMs > dayStartMs && c->timeMs <= upTo) d.change.qty += c->bonusQty;
  }
  for (const auto& [code, p] : held) {
    if (p.futures) continue;  // FuturesPositionTexts
    TradeQryTakePositionAnsS s{};
    const Valuation now = ValueAt(a, code, p, t, CachedBar(code, t));
    const double avg = Yuan(p.costFen) / static_cast<double>(p.qty);
    const double price = now.price;
    const Wide value = now.valueFen;
    const auto amounts = traded.find(code);
    const Traded dayTrades = amounts == traded.end() ? Traded{} : amounts->second;
    // The profit of the day: the value now less the value at the previous close, plus what the
    // day's sales and dividends brought in, less what its buys cost.
    Position opening = p;
    dayTrades.change.UndoFrom(opening);
    Valuation openingValue;
    if (opening.qty > 0) openingValue = ValueAt(a, code, opening, dayStartMs, LastBarOf(code, dayStartMs));
    const Wide todayProfit = value - openingValue.valueFen + dayTrades.received - dayTrades.paid;
    PositionFigures f;
    f.available = Available(p, day);
    f.today = p.boughtDay == day ? p.boughtToday : 0;
    f.priced = now.held;
    f.price = price;
    f.avg = avg;
    f.pnlRatio = avg > 0 ? (price - avg) / avg * 100 : 0;
    f.todayProfit = todayProfit;
    f.todayProfitKnown = openingValue.held;
    f.profit = value - p.costFen;
    f.bought = dayTrades.bought;
    f.sold = dayTrades.sold;
    f.value = value;
    PutPositionText(s, a.strategyId, code, p, f);
    out.push_back(s);
  }
  FuturesPositionTexts(a, held, t, upTo, &out);
  return Answer("TradeQryTakePositionB", out);
}

void TradeObject::FuturesPositionTexts(const Account& a, const std::map<std::string, Position>& held, int64_t t,
                                       int64_t upTo, std::vector<TradeQryTakePositionAnsS>* out) {
  // Per contract: its trading day at t and the fills by upTo of its orders of that day (Order::
  // tradingDay: a night session's orders belong to the next trading day). A contract closed out on
  // the day gets a row of 0 lots: its day's profit counts.
  struct Day {
    int32_t ymd = 0;
    int64_t tradingDay = 0;  // a China day number
    Wide bought = 0, sold = 0, fees = 0, realised = 0;  // fen; realised before fees
    PositionChange change;  // what the day's fills changed in the position
    const Order* last = nullptr;  // its latest fill of the day
  };
  std::map<std::string, Day> days;
  const int64_t seconds = FloorSeconds(t);
  const auto dayOf = [&](const std::string& code) -> Day& {
    auto [it, added] = days.try_emplace(code);
    if (added) {
      it->second.ymd = calendar_.DayOf(code, seconds);
      it->second.tradingDay = DayNumberOfYmd(it->second.ymd);
    }
    return it->second;
  };
  // The orders of the trading days a contract can be in at t: that of the instant's date (as a
  // stock trades it), the next one with orders (a night session's), and each held contract's.
  std::set<int32_t> ymds;
  const int32_t own = calendar_.DayOf("", seconds);
  ymds.insert(own);
  if (const auto next = a.ordersByDay.upper_bound(own); next != a.ordersByDay.end()) ymds.insert(next->first);
  for (const auto& [code, p] : held)
    if (p.futures) ymds.insert(dayOf(code).ymd);
  for (const int32_t ymd : ymds) {
    const auto orders = a.ordersByDay.find(ymd);
    if (orders == a.ordersByDay.end()) continue;
    for (const size_t i : orders->second) {
      const Order& o = a.orders[i];
      if (!o.futures || o.state != OrderState::Filled || o.fillMs > upTo) continue;
      Day& d = dayOf(o.barCode);
      if (o.tradingDay != d.ymd) continue;
      (o.buy ? d.bought : d.sold) += o.amountFen;
      d.fees += o.feeFen;
      if (!o.open) d.realised += static_cast<Wide>(o.profitFen) + o.feeFen;
      d.change.Add(o);
      d.last = &o;  // the orders of a day are in the order placed
    }
  }
  for (const auto& [code, d] : days) {
    if (!held.count(code) && !d.last) continue;  // asked for its fills only, none that day
    Position none;
    const auto at = held.find(code);
    const Position& p = at == held.end() ? none : at->second;
    if (at == held.end()) {  // closed out on the day: its last fill names it
      static_cast<ContractTerms&>(none) = *d.last;
      none.market = d.last->market;
      none.fundType = d.last->fundType;
      none.shortSide = d.last->buy;
    }
    // The profit of the day: the profit of what is held now less that of what was held at the
    // day's start (the position before the day's fills) at the previous trading day's last close,
    // plus what the day's closes realised, less the day's fees: the change of the total asset the
    // contract made.
    Position opening = at == held.end() ? Position{} : p;
    d.change.UndoFrom(opening);
    Valuation openingValue;
    Wide openingProfit = 0;
    if (opening.qty > 0) {
      // The previous trading day's last bar has ended by the evening of that day, before any
      // night session.
      const int64_t previous = DayNumberOfYmd(calendar_.DayOf("", ChinaDayStart(d.tradingDay) - 1));
      const int64_t closedMs = (ChinaDayStart(previous) + tradeday::kEveningBegins) * 1000;
      openingValue = ValueAt(a, code, opening, closedMs, LastBarOf(code, closedMs));
      openingProfit = opening.FuturesProfit(openingValue.valueFen);
    }
    // The newest close at t, also on a row of 0 lots (its value 0), as a held row states it.
    const Valuation now = ValueAt(a, code, p, t, CachedBar(code, t));
    const Wide profit = p.qty > 0 ? p.FuturesProfit(now.valueFen) : 0;
    const Wide todayProfit = profit - openingProfit + d.realised - d.fees;
    const int64_t units = p.qty * p.multiplier;
    const double avg = units > 0 ? Yuan(p.costFen) / static_cast<double>(units) : 0;
    PositionFigures f;
    f.available = p.qty;  // T+0: every lot held can be closed
    f.today = p.boughtDay == d.tradingDay ? p.boughtToday : 0;
    f.priced = now.held;
    f.price = now.price;
    f.avg = avg;
    const double move = avg > 0 && p.qty > 0 ? (now.price - avg) / avg * 100 : 0;
    f.pnlRatio = p.shortSide ? -move : move;
    f.marginFen = p.marginFen;
    f.todayProfit = todayProfit;
    f.todayProfitKnown = openingValue.held;
    f.profit = profit;
    f.bought = d.bought;
    f.sold = d.sold;
    f.value = now.valueFen;
    f.tradeModel = p.shortSide ? "2" : "1";  // the direction: "1" long, "2" short
    TradeQryTakePositionAnsS s{};
    PutPositionText(s, a.strategyId, code, p, f);
    out->push_back(s);
  }
}

void TradeObject::ReadSnapshotOptions(const rapidjson::Document& doc) {
  const auto path = doc.FindMember("install_path");
  // Each strategy mode keeps its accounts in a file of its own: a run never drops or changes
  // another mode's snapshots (backtests keep the original file). The mode is a number or its
  // name; anything else reads as mode 0, as the run's JSON does without the key.
  int mode = 0;
  if (const auto m = doc.FindMember("strategy_mode"); m != doc.MemberEnd()) {
    if (m->value.IsInt()) {
      mode = m->value.GetInt();
    } else if (m->value.IsString()) {
      static constexpr const char* kModeNames[] = {"MODE_UNDEF", "MODE_SIMULA", "MODE_REAL",
                                                   "MODE_BACKTEST"};
      for (int i = 0; i < 4; ++i)
        if (std::strcmp(m->value.GetString(), kModeNames[i]) == 0) mode = i;
    }
  }
  const std::string modeFile = mode == 3 ? "" : "_mode" + std::to_string(mode);
  live_ = mode == 1 || mode == 2;
  if (path != doc.MemberEnd() && path->value.IsString() && path->value.GetStringLength() > 0)
    snapshots_.SetPath(std::string(path->value.GetString()) + "/Temporary/fillworks_accounts" + modeFile + ".db");
  const auto wt = doc.FindMember("write_type");
  resume_ = wt != doc.MemberEnd() &&
            ((wt->value.IsString() && std::strcmp(wt->value.GetString(), "1") == 0) ||
             (wt->value.IsInt() && wt->value.GetInt() == 1));
}

bool TradeObject::SaveSnapshot(const Account& a, int64_t day) {
  if (!snapshots_.Enabled()) return true;
  fillworks::Snapshot snap;
  snap.cashFen = a.cashFen;
  snap.orderSeq = orderSeq_;
  for (const auto& [code, p] : a.positions) {
    if (p.qty <= 0) continue;
    snap.positions.push_back({code, p.qty, p.boughtDay, p.boughtToday, p.costFen, p.market, p.fundType,
                              p.futures, p.shortSide, p.multiplier, p.marginFen, {}});
    for (const Lot& l : p.lots) snap.positions.back().lots.push_back({l.qty, l.costFen, l.marginFen, l.day});
  }
  return snapshots_.Save(a.strategyId, a.backtestId, day, snap);
}

std::string TradeObject::StartFromSnapshot(Account& a, const std::string& startText) {
  if (!snapshots_.Enabled()) return std::string();
  int64_t start = 0;
  const bool known = Integer(startText, &start) && start > 0;
  const int64_t startDay = known ? ChinaDay(ToMs(start)) : 0;
  if (!resume_ || (known && startDayS_ != 0 && startDay <= ChinaDay(startDayS_ * 1000))) {
    snapshots_.Drop(a.strategyId, a.backtestId);
    return std::string();
  }
  if (!known) return std::string();
  fillworks::Snapshot snap;
  std::string unreadable;
  const std::string wanted = DayText(startDay - 1);
  if (!snapshots_.LoadBefore(a.strategyId, a.backtestId, startDay, &snap, &unreadable))
    return "fillworks: 没有账户快照 (应为 " + wanted + " 的快照)";
  if (snap.day != startDay - 1)
    return "fillworks: 最近的账户快照是 " + DayText(snap.day) + " 的, 不是 " + wanted + " 的";
  const std::string snapshot = "fillworks: the account snapshot of " + DayText(snap.day) + " ";
  if (!unreadable.empty()) return snapshot + unreadable;
  // The account goes on only from figures the books hold (a snapshot this module saved does).
  const std::string beyond = snapshot + "holds ";
  if (!InBounds(snap.cashFen)) return beyond + "a cash past " + kPastBound;
  std::map<std::string, Position> positions;
  for (const auto& p : snap.positions) {
    Position& q = positions[p.barCode];
    if (p.qty <= 0 || p.qty > kMaxShares || p.boughtToday < 0 || p.boughtToday > kMaxShares)
      return beyond + "a holding of " + p.barCode + " that is no number of 1 to " + kPastShares;
    if (!InBounds(p.costFen)) return beyond + "a cost of " + p.barCode + " past " + kPastBound;
    q.costFen = p.costFen;
    q.qty = p.qty;
    q.boughtDay = p.boughtDay;
    q.boughtToday = p.boughtToday;
    q.market = p.market;
    q.fundType = p.fundType;
    q.tPlusOne = !p.futures && p.fundType != "2";
    if (p.futures) {
      if (p.multiplier <= 0 || p.multiplier > INT32_MAX || !InBounds(p.marginFen))
        return beyond + "a futures position of " + p.barCode + " that is none (multiplier, margin)";
      q.futures = true;
      q.shortSide = p.shortSide;
      q.multiplier = p.multiplier;
      q.marginFen = p.marginFen;
      // Its opening fills; a row saved without them holds the lots of its day and the earlier ones,
      // each at their share of the value and margin. The lots of its day are those of the fills
      // (an older row may count lots its day opened that a later day closed: at most the holding).
      Lot all{p.qty, p.costFen, p.marginFen, -1};
      std::vector<Lot> lots;
      if (p.lots.empty()) {
        const int64_t today = std::min(p.boughtToday, p.qty);
        lots.push_back(all);
        if (today > 0 && today < p.qty) {
          lots[0] = {p.qty - today, Position::ShareOf(p.costFen, p.qty - today, p.qty),
                     Position::ShareOf(p.marginFen, p.qty - today, p.qty), -1};
          lots.push_back({today, p.costFen - lots[0].costFen, p.marginFen - lots[0].marginFen, p.boughtDay});
        } else if (today == p.qty) {
          lots[0].day = p.boughtDay;
        }
      }
      Wide qty = 0, cost = 0, margin = 0;
      for (const auto& l : p.lots) {
        lots.push_back({l.qty, l.costFen, l.marginFen, l.day});
        if (l.qty <= 0 || !InBounds(l.costFen) || !InBounds(l.marginFen))
          return beyond + "a futures position of " + p.barCode + " with an opening of no lots or past the bound";
        qty += l.qty;
        cost += l.costFen;
        margin += l.marginFen;
      }
      if (!p.lots.empty() && (qty != p.qty || cost != p.costFen || margin != p.marginFen))
        return beyond + "a futures position of " + p.barCode + " whose openings do not sum to it";
      q.lots = std::move(lots);
      q.boughtToday = q.LotsOpenedOn(q.boughtDay);
    }
  }
  a.cashFen = snap.cashFen;
  a.actionsDay = snap.day;  // the ex-dates up to its day were credited before it was saved
  a.positions = std::move(positions);
  nextSettlementMs_ = INT64_MIN;  // its contracts' expiries: worked out at the next notice
  orderSeq_ = std::max<uint64_t>(orderSeq_, snap.orderSeq);
  return std::string();
}

IRPCMessage* TradeObject::BatPositions(IRPCMessage* request) {
  std::vector<TradeOrderForTacticsReqS> r;
  if (!Items(request, &r)) return Short("TradeBatQryPosition");
  TradeQryTakePositionReqS head{};
  std::memcpy(head.strategyId, r[0].strategyId, sizeof head.strategyId);
  std::memcpy(head.backtestId, r[0].backtestId, sizeof head.backtestId);
  Put(head.reqTime, "0");
  CAutoRel<RPCMessage> single(new RPCMessage());
  single->SetData(&head, sizeof head, sizeof head, true);
  CAutoRel<IRPCMessage> positions(PositionTexts(single.get()));
  const uint64_t n = positions->Data() ? positions->Size() / sizeof(TradeQryTakePositionAnsS) : 0;
  std::vector<TradeQryTakeBatPositionAnsS> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::memset(&out[i], 0, sizeof out[i]);
    Put(out[i].nowDate, std::to_string(lastNotice_));
    std::memcpy(reinterpret_cast<char*>(&out[i]) + offsetof(TradeQryTakeBatPositionAnsS, fundAccid),
                static_cast<const char*>(positions->Data()) + i * sizeof(TradeQryTakePositionAnsS),
                sizeof(TradeQryTakePositionAnsS));
  }
  return Answer("TradeBatQryPosition", out);
}

IRPCMessage* TradeObject::FillsOfDay(IRPCMessage* request) {
  std::vector<TradeQryTakePositionReqS> r;
  if (!Items(request, &r)) return Short("TradeQryTrnTradeB");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  const int64_t t = DayQueryTime(FieldText(r[0].reqTime));
  std::vector<TradeQryTrnTradeDetAns> out;
  // A futures fill belongs to its contract's trading day (a night session's: the next one), whose
  // instants lie within the longest closure of t: only a fill that near asks the calendar, and a
  // contract's trading day at t is asked once.
  constexpr int64_t kLongestClosureDays = 20;
  const int64_t day = ChinaDay(t);
  std::map<std::string_view, int64_t> tradingDayAtT;
  const auto sameDay = [&](const Order& o) {
    const int64_t fillDay = ChinaDay(o.fillMs);
    if (!o.BooksByTradingDay()) return fillDay == day;
    if (fillDay < day - kLongestClosureDays || fillDay > day + kLongestClosureDays) return false;
    auto [at, added] = tradingDayAtT.try_emplace(o.barCode, 0);
    if (added) at->second = BooksDay(o, o.barCode, t);
    return BooksDay(o, o.barCode, o.fillMs) == at->second;
  };
  for (const Order& o : a.orders) {
    if (o.state != OrderState::Filled || (t && !sameDay(o))) continue;
    TradeQryTrnTradeDetAns d{};
    Put(d.orderNum, std::to_string(out.size() + 1));
    Put(d.fundAccid, a.strategyId);
    Put(d.orderTime, std::to_string(o.timeMs));
    Put(d.orderId, o.id);
    Put(d.orderSide, o.buy ? "1" : "2");
    Put(d.tradeId, "T" + o.id);
    Put(d.tradeTime, std::to_string(o.fillMs));
    Put(d.tradeQty, std::to_string(o.qty));
    Put(d.tradePrice, Fixed(o.price));
    PutYuan(d.tradeAmt, o.amountFen);
    Put(d.secCd, o.code);
    Put(d.market, o.market);
    SetError(&d.errMsg, 0, "");
    out.push_back(d);
  }
  return Answer("TradeQryTrnTradeB", out);
}

IRPCMessage* TradeObject::AllOrders(IRPCMessage* request) {
  std::vector<TradeOrderForTacticsReqS> r;
  if (!Items(request, &r)) return Short("TradeBatQryOrder");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  std::vector<TradeQryCollentAns> out;
  for (const Order& o : a.orders) out.push_back(OrderRecord(a, o));
  return Answer("TradeBatQryOrder", out);
}

IRPCMessage* TradeObject::FundTexts(IRPCMessage* request) {
  std::vector<TradeQryAssetsReqS> r;
  if (!Items(request, &r)) return Short("TradeBatQryFund");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  const auto [value, priced, loss] = ValueOf(a, a.positions, lastNotice_);
  TradeQryAssetsAns ans{};
  Put(ans.fundAccid, a.strategyId);
  PutYuan(ans.amount, a.cashFen);
  PutYuan(ans.availableAmt, a.cashFen - loss);  // as "TradeQryAssetsBForUser" answers it
  PutYuan(ans.settleAmt, a.cashFen);
  Put(ans.nowDate, std::to_string(lastNotice_));
  // Sums past the books' bound are no figures: left empty, the answer an error naming them.
  const bool held = priced && PutYuan(ans.holdAmt, value);
  if (held && PutYuan(ans.assets, a.cashFen + value)) {
    SetError(&ans.errMsg, 0, "");
    return Answer("TradeBatQryFund", &ans, sizeof ans, sizeof ans);
  }
  return PastBoundAnswer("TradeBatQryFund", &ans, held ? "the total value" : "the positions' value");
}

}  // namespace fillworks
