// Accounts of the trade-matching stand-in: the account of a (strategy id, backtest id), its
// positions as they stood at a time, the queries answered from them (assets, positions, orders
// and fills of a day, the texts of the daily result queries) and the account snapshots a resumed
// run starts from (stored by snapshots.cpp). Members of TradeObject (trade_object.h), called with
// its lock held.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "helper/NumberText.h"
#include "trade_object.h"

namespace fillworks {

bool Decimal::Parse(std::string_view text, Decimal* out) {
  *out = Decimal{};
  double value = 0;
  if (!WholeNumberText(text, &value)) return false;  // the text as a whole, or no number
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  int64_t units = 0;
  int32_t digits = 0, count = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '.' && !point) {
      point = true;
    } else if (ch >= '0' && ch <= '9' && ++count <= 18 && (!point || digits < 12)) {
      units = units * 10 + (ch - '0');
      digits += point ? 1 : 0;
    } else {
      break;
    }
  }
  if (i == text.size()) {
    out->units = text[0] == '-' ? -units : units;
    out->digits = digits;
    return true;
  }
  // An exponent ("3e-4") or more digits: to 12 decimals, or whole above a million.
  if (std::abs(value) >= 9e18) return false;
  const bool small = std::abs(value) < 1e6;
  out->units = std::llround(small ? value * 1e12 : value);
  out->digits = small ? 12 : 0;
  return true;
}

Account& TradeObject::AccountOf(const std::string& strategyId, const std::string& backtestId) {
  auto [it, added] = accounts_.try_emplace(strategyId + '\n' + backtestId);
  if (added) {
    it->second.strategyId = strategyId;
    it->second.backtestId = backtestId;
    it->second.cashFen = Fen(initialCash_);
  }
  return it->second;
}

void TradeObject::CreditCorporateActions(const std::string& runId, int64_t t) {
  const int64_t day = ChinaDay(t);
  for (auto& [key, a] : accounts_)
    if (a.backtestId == runId)
      a.CreditExRights(day, t, [this](const std::string& code, int64_t after, int64_t upTo) {
        return checks_.ExRightsBetween(code, after, upTo);
      });
}

bool TradeObject::CorporateActionsDue(std::string_view runId, int64_t t) const {
  const int64_t day = ChinaDay(t);
  for (const auto& [key, a] : accounts_)
    if (a.backtestId == runId && a.actionsDay < day) return true;
  return false;
}

int64_t TradeObject::Available(const Position& p, int64_t day) {
  const bool tPlusOne = p.fundType != "2";
  return p.qty - ((tPlusOne && p.boughtDay == day) ? p.boughtToday : 0);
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
  // Bonus shares credited after t undone, then the fills after t.
  for (auto c = a.credits.rbegin(); c != a.credits.rend() && c->timeMs > t; ++c)
    if (c->bonusQty) (*past)[c->barCode].qty -= c->bonusQty;
  for (auto o = a.orders.rbegin(); o != a.orders.rend(); ++o) {
    if (o->state != OrderState::Filled || o->fillMs <= t) continue;
    Position& p = (*past)[o->barCode];
    if (o->buy) {
      p.qty -= o->qty;
      p.costFen -= o->amountFen + o->feeFen;
    } else {  // the sale took its share of the cost = amount - fee - profit off the cost
      p.qty += o->qty;
      p.costFen += o->amountFen - o->feeFen - o->profitFen;
      p.market = o->market;
      p.fundType = o->fundType;
    }
  }
  // Only now: a quantity may pass zero on the way back (bonus shares sold, the code bought again).
  std::erase_if(*past, [](const auto& held) { return held.second.qty <= 0; });
  const int64_t day = ChinaDay(t);
  for (auto& [code, p] : *past) {
    p.boughtDay = day;
    p.boughtToday = 0;
  }
  for (const Order& o : a.orders) {
    if (o.state != OrderState::Filled || !o.buy || o.fillMs > t || ChinaDay(o.fillMs) != day)
      continue;
    const auto it = past->find(o.barCode);
    if (it != past->end()) it->second.boughtToday += o.qty;
  }
  return *past;
}

TradeObject::Valuation TradeObject::ValueAt(const Account& a, const std::string& code,
                                            const Position& p, int64_t t, const LastBar& bar) {
  if (!(bar.close > 0)) {  // no bar: at its cost
    return Valuation{p.qty > 0 ? Yuan(p.costFen) / static_cast<double>(p.qty) : 0, p.costFen};
  }
  // An ex-date of the code credited by t after the bar ended: its reference price, from that bar's
  // close (the day's pre_close of the store).
  const int64_t barDay = ChinaDay(bar.timeMs);
  int64_t exDay = barDay;
  for (auto c = a.credits.rbegin(); c != a.credits.rend() && c->timeMs > bar.timeMs; ++c)
    if (c->timeMs <= t && c->barCode == code) exDay = std::max(exDay, c->exDay);
  double price = bar.close;
  if (exDay > barDay) {
    const float ref = checks_.ReferencePrice(code, exDay);
    if (ref > 0 && std::isfinite(ref)) price = ref;
  }
  const TickPrice tick = TickOf(code, p.fundType, price, t);
  return Valuation{tick.Yuan(), tick.AmountFen(p.qty)};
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
  int64_t value = 0;
  std::map<std::string, Position> past;
  for (const auto& [code, p] :
       PositionsAt(a, DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX, &past))
    value += ValueAt(a, code, p, t, CachedBar(code, t)).valueFen;
  a.SkipSettled();
  int64_t locked = 0;
  for (size_t i = a.firstMaybePending; i < a.orders.size(); ++i) {
    const Order& o = a.orders[i];
    if (o.state == OrderState::Pending && o.buy && o.limit)
      locked += Fen(o.limitPrice * static_cast<double>(o.qty));
  }
  ans.inout_cash = Yuan(a.cashFen);
  ans.available_cash = Yuan(a.cashFen);
  ans.transferable_cash = Yuan(a.cashFen);
  ans.locked_cash = Yuan(locked);
  ans.positions_value = Yuan(value);
  ans.total_value = Yuan(a.cashFen + value);
  ans.net_value = ans.total_value;
  SetError(&ans.errMsg, 0, "");
  return Answer("TradeQryAssetsBForUser", &ans, sizeof ans, sizeof ans);
}

IRPCMessage* TradeObject::Positions(IRPCMessage* request) {
  std::vector<TradeQryTakePositionReqS> r;
  if (!Items(request, &r)) return Short("TradeQryTakePositionBForUser");
  Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
  const int64_t t = QueryTime(FieldText(r[0].reqTime));
  std::vector<TradeQryTakePositionNumValueAnsS> out;
  std::map<std::string, Position> past;
  for (const auto& [code, p] :
       PositionsAt(a, DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX, &past)) {
    TradeQryTakePositionNumValueAnsS s{};
    Put(s.security, code);
    const Valuation now = ValueAt(a, code, p, t, CachedBar(code, t));
    const double avg = Yuan(p.costFen) / static_cast<double>(p.qty);
    s.price = now.price;
    s.acc_avg_cost = avg;
    s.avg_cost = avg;
    s.hold_cost = Yuan(p.costFen);
    s.transact_time = t;
    s.total_amount = static_cast<int32_t>(p.qty);
    s.closeable_amount = static_cast<int32_t>(Available(p, ChinaDay(t)));
    s.today_amount = static_cast<int32_t>(p.boughtDay == ChinaDay(t) ? p.boughtToday : 0);
    s.locked_amount = s.total_amount - s.closeable_amount;
    s.value = Yuan(now.valueFen);
    s.side = 1;
    SetError(&s.errMsg, 0, "");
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
  } else if (const auto day = a.ordersByDay.find(ChinaDay(t)); day != a.ordersByDay.end()) {
    indices = &day->second;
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
  // What each code traded on the day: amounts bought and sold, and the cash the buys took and
  // the sales brought in (fees included).
  struct Traded {  // fen
    int64_t bought = 0, sold = 0, paid = 0, received = 0;
  };
  std::map<std::string, Traded> traded;
  for (auto o = a.orders.rbegin(); o != a.orders.rend() && ChinaDay(o->timeMs) >= day - 1; ++o) {
    if (o->state != OrderState::Filled || ChinaDay(o->fillMs) != day) continue;
    Traded& d = traded[o->barCode];
    (o->buy ? d.bought : d.sold) += o->amountFen;
    (o->buy ? d.paid : d.received) += o->buy ? o->amountFen + o->feeFen : o->amountFen - o->feeFen;
  }
  // The day's cash dividends come in like a sale's proceeds (its bonus shares are in the position,
  // which the day starts without).
  for (auto c = a.credits.rbegin(); c != a.credits.rend() && ChinaDay(c->timeMs) >= day; ++c)
    if (ChinaDay(c->timeMs) == day) traded[c->barCode].received += c->cashFen;
  // The positions at the day's start (00:00 China time), valued at the close before it.
  const int64_t dayStartMs = (day * 86400 - kChinaOffset) * 1000;
  std::map<std::string, Position> openingPast;
  const std::map<std::string, Position>& opening = PositionsAt(a, dayStartMs, &openingPast);
  std::vector<TradeQryTakePositionAnsS> out;
  std::map<std::string, Position> past;
  for (const auto& [code, p] :
       PositionsAt(a, DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX, &past)) {
    TradeQryTakePositionAnsS s{};
    const Valuation now = ValueAt(a, code, p, t, CachedBar(code, t));
    const double avg = Yuan(p.costFen) / static_cast<double>(p.qty);
    const double price = now.price;
    const int64_t value = now.valueFen;
    const auto amounts = traded.find(code);
    const Traded dayTrades = amounts == traded.end() ? Traded{} : amounts->second;
    // The profit of the day: the value now less the value at the previous close, plus what the
    // day's sales and dividends brought in, less what its buys cost.
    int64_t openingValue = 0;
    if (const auto held = opening.find(code); held != opening.end() && held->second.qty > 0)
      openingValue = ValueAt(a, code, held->second, dayStartMs, LastBarOf(code, dayStartMs)).valueFen;
    const int64_t todayProfit = value - openingValue + dayTrades.received - dayTrades.paid;
    const int64_t today = p.boughtDay == day ? p.boughtToday : 0;
    Put(s.fundAccid, a.strategyId);
    Put(s.market, p.market);
    Put(s.ansNum, "1");
    Put(s.secCd, code.size() > 2 ? code.substr(2) : code);
    Put(s.openQty, std::to_string(p.qty));
    Put(s.availableQty, std::to_string(Available(p, day)));
    Put(s.holdQty, std::to_string(p.qty));
    Put(s.settleQty, std::to_string(p.qty - today));
    Put(s.secType, p.fundType);
    Put(s.todayQuantit, std::to_string(today));
    Put(s.todayPrice, Fixed(price));
    Put(s.costPrice, Fixed(avg));
    Put(s.costAmt, Fixed(Yuan(p.costFen)));
    Put(s.openAvgPrice, Fixed(avg));
    Put(s.positionAvgPrice, Fixed(avg));
    Put(s.margin, "0");
    Put(s.positionRatio, "0");
    Put(s.todayProfit, Fixed(Yuan(todayProfit)));
    Put(s.profit, Fixed(Yuan(value - p.costFen)));
    Put(s.pnlRatio, Fixed(avg > 0 ? (price - avg) / avg * 100 : 0));
    Put(s.buyAmtToday, Fixed(Yuan(dayTrades.bought)));
    Put(s.sellAmtToday, Fixed(Yuan(dayTrades.sold)));
    Put(s.buyAllAmtToday, Fixed(Yuan(dayTrades.bought)));
    Put(s.sellAllAmtToday, Fixed(Yuan(dayTrades.sold)));
    Put(s.orderPriceClose, Fixed(price));
    Put(s.secValue, Fixed(Yuan(value)));
    Put(s.marketValue, Fixed(Yuan(value)));
    Put(s.tradeModel, "1");
    SetError(&s.errMsg, 0, "");
    out.push_back(s);
  }
  return Answer("TradeQryTakePositionB", out);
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
  snap.cash = Yuan(a.cashFen);
  snap.orderSeq = orderSeq_;
  for (const auto& [code, p] : a.positions) {
    if (p.qty <= 0) continue;
    snap.positions.push_back(
        {code, p.qty, p.boughtDay, p.boughtToday, Yuan(p.costFen), p.market, p.fundType});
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
  const std::string wanted = DayText(startDay - 1);
  if (!snapshots_.LoadBefore(a.strategyId, a.backtestId, startDay, &snap))
    return "fillworks: 没有账户快照 (应为 " + wanted + " 的快照)";
  if (snap.day != startDay - 1)
    return "fillworks: 最近的账户快照是 " + DayText(snap.day) + " 的, 不是 " + wanted + " 的";
  a.cashFen = Fen(snap.cash);
  a.actionsDay = snap.day;  // the ex-dates up to its day were credited before it was saved
  a.positions.clear();
  for (const auto& p : snap.positions) {
    Position& q = a.positions[p.barCode];
    q.qty = p.qty;
    q.boughtDay = p.boughtDay;
    q.boughtToday = p.boughtToday;
    q.costFen = Fen(p.cost);
    q.market = p.market;
    q.fundType = p.fundType;
  }
  orderSeq_ = std::max<uint64_t>(orderSeq_, snap.orderSeq);
  return std::string();
}

std::string TradeObject::DayText(int64_t day) {
  // civil date of a count of days from 1970-01-01
  const int64_t z = day + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char text[64];  // room for any 64-bit year, month and day
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return text;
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
  for (const Order& o : a.orders) {
    if (o.state != OrderState::Filled || (t && ChinaDay(o.fillMs) != ChinaDay(t))) continue;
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
    Put(d.tradeAmt, Fixed(Yuan(o.amountFen)));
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
  int64_t value = 0;
  for (const auto& [code, p] : a.positions)
    value += ValueAt(a, code, p, lastNotice_, CachedBar(code, lastNotice_)).valueFen;
  TradeQryAssetsAns ans{};
  Put(ans.fundAccid, a.strategyId);
  Put(ans.amount, Fixed(Yuan(a.cashFen)));
  Put(ans.availableAmt, Fixed(Yuan(a.cashFen)));
  Put(ans.holdAmt, Fixed(Yuan(value)));
  Put(ans.settleAmt, Fixed(Yuan(a.cashFen)));
  Put(ans.nowDate, std::to_string(lastNotice_));
  Put(ans.assets, Fixed(Yuan(a.cashFen + value)));
  SetError(&ans.errMsg, 0, "");
  return Answer("TradeBatQryFund", &ans, sizeof ans, sizeof ans);
}

}  // namespace fillworks
