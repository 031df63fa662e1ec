// Stand-in of the trade-matching module: libFillworks.so exporting CreateTradeApi. It keeps cash,
// positions and orders per (strategy id, backtest id) and fills pending orders by the fill rule
// (fill_rule.h): at the close of the first bar of the code that ended after the order, at the
// first trade-time notice at or after its end; it asks for bars with "dc/bar" through the host's
// IRPC. Records and field meanings: standins/README.md.
//
// This file owns the exported CreateTradeApi and the trade object's entry points: its lifetime,
// its options, and the dispatch of each request to the concept that answers it (trade_object.h
// names the files).
#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "helper/CostText.h"
#include "helper/ForcedUnwind.h"
#include "helper/JsonReader.h"
#include "helper/NumberText.h"
#include "trade_object.h"

namespace fillworks {

TradeObject::TradeObject(IRPC* host, const char* json) : host_(host) {
  if (host_) host_->AddRef();
  rapidjson::Document doc;
  if (json && qmxjson::ReadJson(json, &doc) && doc.IsObject()) {
    // CreateTradeApi made no object of a refused cash; one made here directly starts with none.
    std::string refused, cashText;
    if (ReadInitialCash(json, &initialCash_, &initialCashFen_, &refused, &cashText)) {
      optionsCashField_ = CashFieldText(cashText);
    } else {
      initialCash_ = 0;
      initialCashFen_ = 0;
    }
    ReadSnapshotOptions(doc);
    ReadBatchOptions(doc);
  }
  OpenTestHooks();
}

void TradeObject::Release() {
  if (ref_.fetch_sub(1) == 1) {
    StopThread();
    delete this;
  }
}

int TradeObject::SetParam(const char* name, const char* value) {
  if (name && std::strcmp(name, kRuledeskDataPtr) == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    mrHandle_ = MarketRuleHandleFromParam(value);
    checks_.SetHandle(mrHandle_);
    calendar_.SetHandle(mrHandle_);
    tradingDays_.Clear();
  }
  return 0;
}

int TradeObject::Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) {
  IRPCMessage* answer = InvokeSync(funcName, request);
  if (notify) {
    // What the notify throws stays here, said on standard error; the forced unwind that ends the
    // thread (a finalising Python interpreter ends a thread that asks for its lock) goes on.
    try {
      notify->Notify(nullptr, request, answer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fillworks: the notify of %s failed: %s\n", funcName ? funcName : "", e.what());
    } catch (...) {
      qmx::RethrowForcedUnwind();
      std::fprintf(stderr, "fillworks: the notify of %s failed\n", funcName ? funcName : "");
    }
  }
  if (answer) answer->Release();
  return 0;
}

IRPCMessage* TradeObject::InvokeSync(const char* funcName, IRPCMessage* request) {
  if (funcName && std::strcmp(funcName, "TradeTimeNoticeB") == 0) {
    if (IRPCMessage* quiet = QuietNotice(request)) return quiet;
  }
  const std::string func = funcName ? funcName : "";
  std::vector<IRPCMessage*> events;
  IRPCMessage* answer = nullptr;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    quietDayEndMs_ = quietDayStartMs_;  // the books may change: see QuietNotice
    Record(func, request);
    answer = Dispatch(func, request, &events);
    answer = ForceAnswer(func, answer);
  } catch (...) {
    if (answer) answer->Release();
    answer = ErrorAnswer(func, -1, "fillworks: " + func + " failed");
  }
  PauseForTest(func);
  Deliver(events);
  return answer;
}

void TradeObject::SetTradeNotify(IEventNotify* notify) {
  if (!notify) StopThread();
  std::lock_guard<std::mutex> lock(sinkMu_);
  sink_ = notify;
}

bool TradeObject::ReadInitialCash(std::string_view json, double* yuan, int64_t* fen,
                                  std::string* why, std::string* text) {
  *yuan = 0;
  *fen = 0;
  // The member the engine reads (either spelling the run's text may use), its number as written:
  // a double would hold 123456789012345.67 as ...671875, and 100 times it as ...568 fen.
  const qmxjson::MemberScalar cash = qmxjson::MemberText(json, {"initial_cash", "initialCash"});
  if (cash.kind == qmxjson::MemberScalar::kAbsent) return true;
  double value = NAN;
  int64_t units = 0;
  if (cash.kind == qmxjson::MemberScalar::kOther || !WholeNumberText(cash.text, &value) || value < 0 ||
      UnitsOfNumberText(cash.text, 2, kMaxFen, &units) != NumberUnits::kUnits) {
    *why = "initial_cash " + cash.text + " is no number from 0 to " + kPastBound;
    return false;
  }
  *yuan = value;
  *fen = units;
  if (text) *text = cash.text;
  return true;
}

TradeObject::~TradeObject() {
  if (quietAnswer_) quietAnswer_->Release();
  CloseTestHooks();
  if (host_) host_->Release();
}

IRPCMessage* TradeObject::Dispatch(const std::string& func, IRPCMessage* request,
                                   std::vector<IRPCMessage*>* events) {
  if (func == "TradeInit") {
    std::vector<TradeInitReqS> r;
    if (!Items(request, &r)) return Short(func);
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    const std::string refused = StartFromSnapshot(a, FieldText(r[0].startTime));
    a.begun = true;
    return ErrorAnswer(func, refused.empty() ? 0 : -1, refused);
  }
  if (func == "TradeFeeAndAmtInit") return FeeInit(request);
  if (func == "TradeOrderBegin" || func == "TradeOrderEnd" || func == "TradeCancelAll") {
    std::vector<TradeMarketTimeReqS> r;
    if (!Items(request, &r)) return Short(func);
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    const bool futures = FieldText(r[0].marketType) == "2";
    if (func == "TradeOrderBegin") a.endedDay[futures] = -1;
    // The trading day the end closes (its own: no market's night session has begun at an end).
    if (func == "TradeOrderEnd") a.endedDay[futures] = calendar_.DayOf("", FloorSeconds(ToMs(r[0].reqTime)));
    if (func != "TradeOrderBegin") {
      // A contract whose last trading day this end closes is settled at the latest now, before
      // the day's snapshot.
      std::string settled;
      if (func == "TradeOrderEnd") SettleAccount(a, ToMs(r[0].reqTime), &settled, events);
      EndPending(a, func == "TradeCancelAll", futures, ToMs(r[0].reqTime));
      // A day whose snapshot is not stored cannot be resumed from: the end answers an error.
      if (func == "TradeOrderEnd" && !SaveSnapshot(a, ChinaDay(ToMs(r[0].reqTime))))
        return ErrorAnswer(func, -1,
                           "fillworks: account snapshot not saved: " + snapshots_.LastError());
    }
    return ErrorAnswer(func, 0, "");
  }
  if (func == "TradeCancel") {
    std::vector<TradeCancelReqS> r;
    if (!Items(request, &r)) return Short(func);
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    for (Order& o : a.orders)
      if (o.id == FieldText(r[0].orderId) && o.state == OrderState::Pending) {
        o.state = OrderState::Cancelled;
        o.fillMs = QueryTime(FieldText(r[0].reqTime));  // its update time: when it was cancelled
        return ErrorAnswer(func, 0, "");
      }
    return ErrorAnswer(func, -1, "fillworks: no pending order " + FieldText(r[0].orderId));
  }
  if (func == "TradeOrderB" || func == "TradeOrderBat") return PlaceOrders(func, request);
  if (func == "TradeTimeNoticeB") return Notice(request, events);
  if (func == "TradeQryAssetsBForUser") return Assets(request);
  if (func == "TradeQryTakePositionBForUser") return Positions(request);
  if (func == "TradeQryCollentB") return OrdersOfDay(request);
  if (func == "TradeQryTakePositionB") return PositionTexts(request);
  if (func == "TradeEndSignal") return ErrorAnswer(func, 0, "");
  if (IRPCMessage* more = DispatchPythonFunctions(func, request)) return more;
  auto* m = new CountedMessage();
  m->SetFuncName(func.c_str());
  m->SetErrNO(-1, ("fillworks: function " + func + " is not served").c_str());
  return m;
}

IRPCMessage* TradeObject::Short(const std::string& func) {
  auto* m = new CountedMessage();
  m->SetFuncName(func.c_str());
  m->SetErrNO(
      -1, ("fillworks: " + func + ": the request is not a whole number of records of its item size")
              .c_str());
  return m;
}

IRPCMessage* TradeObject::DispatchPythonFunctions(const std::string& func, IRPCMessage* request) {
  if (func == "TradeOrderBat3") return Batch3(request);
  if (func == "TradeSetAccountCash") {
    std::vector<TradeSetAccountCashReqS> r;
    if (!Items(request, &r)) return Short(func);
    int64_t cash = 0;
    if (!Integer(FieldText(r[0].field162), &cash) || cash < 0)
      return ErrorAnswer(func, -1, "fillworks: the cash is no number of zero or more");
    if (cash > kMaxFen / 100)
      return ErrorAnswer(func, -1, "fillworks: the cash " + FieldText(r[0].field162) + " passes " +
                                       kPastBound);
    AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId)).cashFen = cash * 100;
    return ErrorAnswer(func, 0, "");
  }
  if (func == "TradeOrderEtf") {
    std::vector<TradeOrderEtfReqS> r;
    if (!Items(request, &r)) return Short(func);
    return ErrorAnswer(func, -2, "fillworks: ETF orders are not matched");
  }
  if (func == "TradeBatQryPosition") return BatPositions(request);
  if (func == "TradeQryTrnTradeB") return FillsOfDay(request);
  if (func == "TradeBatQryOrder") return AllOrders(request);
  if (func == "TradeBatQryFund") return FundTexts(request);
  return nullptr;
}

}  // namespace fillworks

extern "C" __attribute__((visibility("default"))) ITradeApi* CreateTradeApi(
    IRPC* host, IRPC* /*client*/, const char* backtestParamsJson) {
  try {
    // Options that do not read as one JSON object (through the depth-limited reader) make no
    // trade object: a run with guessed options would trade on wrong terms.
    if (backtestParamsJson && *backtestParamsJson) {
      rapidjson::Document doc;
      std::string reason;
      if (!qmxjson::ReadJson(backtestParamsJson, &doc, &reason) || !doc.IsObject()) {
        std::fprintf(stderr, "Fillworks: the run options are not a JSON object%s%s\n",
                     reason.empty() ? "" : ": ", reason.c_str());
        return nullptr;
      }
      // Nor is an account started with a cash the books cannot hold.
      double yuan = 0;
      int64_t fen = 0;
      if (!fillworks::TradeObject::ReadInitialCash(backtestParamsJson, &yuan, &fen, &reason)) {
        std::fprintf(stderr, "Fillworks: %s\n", reason.c_str());
        return nullptr;
      }
    }
    return new fillworks::TradeObject(host, backtestParamsJson);
  } catch (...) {
    return nullptr;
  }
}
