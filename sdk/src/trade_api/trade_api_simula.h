// The engine's trade bridge and the trade requests it sends.
//
// TradeApiSimulaImpl is the ITradeApi the engine and strategies use: it forwards every call to the
// trade object of the trade-matching module libFillworks.so, which it loads by absolute path from
// the directory of the library holding this code (never through a search path, so a library of
// that name in the run or installation directory is never picked up). Without a trade object
// synchronous calls answer null, asynchronous ones -1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "DynamicLibrary.h"
#include "strategy_engine/timer_manager.h"
#include "strategy/ITradeApi.h"

// A backtest's engine instant, as each single order ("TradeOrderB") passes to the trade module.
struct OrderInstant {
  int64_t nowSeconds = 0;  // the engine's current second (Now())
  std::string closed;      // "" while orders are taken; else why none is (the run has ended, ...)
  // The last trading day (YYYYMMDD) whose results are stored, and when (seconds); 0: none yet.
  int32_t storedDay = 0;
  int64_t storedAtSeconds = 0;
  // The trading days whose results the run stores, first to last (0: not bounded): an order of
  // another trading day would never be stored.
  int32_t firstDay = 0;
  int32_t lastDay = 0;
  // The trading day (YYYYMMDD) of an instant for a security (tradeday::Calendar::DayOf: a night
  // session's is the next trading day); null: the instant's China date.
  std::function<int32_t(std::string_view code, int64_t seconds)> tradingDay;
};

class TradeApiSimulaImpl final : public ITradeApi {
 public:
  // hostRpc: the service host's IRPC (may be null); the bridge holds a reference for its life.
  explicit TradeApiSimulaImpl(IRPC* hostRpc);

  // Loads the module from moduleDir (the directory of this library when empty), creates the trade
  // object with the host RPC, client (borrowed, may be null) and the backtest JSON, and hands it
  // the market-rule handle. 0, or -1 with an error line logged.
  int Init(const std::string& backtestJson, IRPC* client, IMrHandle* handle, const std::string& moduleDir = "");

  void Release() override;
  void AddRef() override;
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override;
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override;
  void SetTradeNotify(IEventNotify* notify) override;

  bool HasTradeObject() const { return trade_ != nullptr; }
  // Set in a backtest before the strategy runs; called on the thread that places the order. The
  // bridge then answers each "TradeOrderB" request holding an order the instant refuses
  // (OrderTimeRefusal) itself: nothing of it reaches the module, and each record of the answer
  // is status "E" with the reason (the orders of the request it does not refuse are not sent
  // either, and say so). Unset (live runs): every order passes as it is.
  using OrderClock = std::function<OrderInstant()>;
  void SetOrderClock(OrderClock clock) { orderClock_ = std::move(clock); }
  // A warning for the first order ("TradeOrderB", "TradeOrderBat", through Invoke or InvokeSync):
  // written once on standard error and in the log when that order comes; "" (the default) none.
  // Set before the strategy runs.
  void SetFirstOrderWarning(std::string text) { firstOrderWarning_ = std::move(text); }
  // The directory the module is loaded from by default: that of the library holding this code,
  // with links resolved.
  static std::string ModuleDir();

 private:
  ~TradeApiSimulaImpl();
  void WarnAtFirstOrder(const char* funcName);
  // With an order clock: the answer to a "TradeOrderB" request the engine's instant refuses (a new
  // message), else null (the request goes to the module).
  IRPCMessage* RefusedOrders(const char* funcName, IRPCMessage* request) const;

  std::atomic<int32_t> ref_{1};
  IRPC* host_ = nullptr;
  IEventNotify* sink_ = nullptr;  // borrowed
  ITradeApi* trade_ = nullptr;    // the module's object; released before the library is freed
  DynamicLibrary lib_;
  std::string firstOrderWarning_;
  std::atomic<bool> orderSeen_{false};
  OrderClock orderClock_;
};

// Why a backtest refuses a single order of security `code` (as the market rules name it,
// "sh600000") whose time field holds orderTime at the engine's instant `now`: "" when it is
// taken. The time is read by the one rule the trade module reads it by (helper/OrderTimeText.h):
// plain digits of milliseconds since 1970; any other text is refused, naming it. Refused, naming
// both times: an order without a time ("" or "0"), one dated before the engine's current second (it
// would fill at a price the strategy has already seen, on a day whose results may be stored), one
// of a later trading day than the engine's instant (its day may never be stored); refused, naming
// the day: one of a trading day whose results are stored (now.storedDay) or that the run does not
// store (outside now.firstDay..lastDay). The trading day is the security's (now.tradingDay): an
// order of a futures night session belongs to the next trading day, a stock's evening to its own.
// Any order once now.closed says why. Each text fits the answer's errMsg.text whole
// (kRefusalTextBytes), whatever the fields hold.
std::string OrderTimeRefusal(const std::string& orderTime, const std::string& code, const OrderInstant& now);

// The most bytes of a reason the engine itself writes into an answer's errMsg.text, which holds
// 256 before its NUL: each of the engine's texts fits whole, never cut.
inline constexpr size_t kRefusalTextBytes = 255;

// now.closed of a run that has ended, at the engine's current second.
std::string RunEndedRefusal(int64_t nowSeconds);

// The text of an order not sent because the order `refused` (from 1) of the same request was
// refused: that order's own text says why.
std::string UnsentOrderText(size_t refused);

// The engine's trade-event sink: hands every event to a callback (the engine re-posts it to its
// own thread). Counted; the callback must stay callable while the sink is installed. infoLines:
// whether the run's log level lets info lines through; when it does not, the sink formats none.
class EventNotify final : public IEventNotify {
 public:
  explicit EventNotify(std::function<void(IRPCMessage*)> onEvent, bool infoLines = true)
      : onEvent_(std::move(onEvent)), infoLines_(infoLines) {}
  void Release() override {
    if (ref_.fetch_sub(1) == 1) delete this;
  }
  void AddRef() override { ref_.fetch_add(1); }
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int OnEventNotify(IRPCMessage* event) override;

 private:
  ~EventNotify() override = default;
  std::atomic<int32_t> ref_{1};
  std::function<void(IRPCMessage*)> onEvent_;
  const bool infoLines_;
};

using TradeParams = std::map<std::string, std::string>;

// Every key of params the two set-up requests below read (the trading options and each
// "<class>_cost_<item>"), for the engine's check of misspelt exParams.
const std::vector<std::string>& TradeParamKeys();
// "TradeInit" with the nine trading options of params; true when an answer with error 0 came.
// When the module answered with an error, *error (if given) receives the answer's text.
bool SendTradeInit(const std::string& strategyId, const std::string& runId, int64_t start, int64_t end,
                   const TradeParams& params, ITradeApi* api, std::string* error = nullptr);
// The first "<class>_cost_<item>" parameter of params (key order) whose text the trade module
// would not take as the figure it writes (ReadCostText of helper/CostText.h, the rule the module
// reads its cost records by): no number as a whole ("0.0003abc", "0,0003", "abc"), a negative
// figure, a whole part with a leading zero ("012"), a figure of 1e18 or more, one not zero but
// zero at 12 decimals ("1e-20"), or a text longer than the record's 16-byte field. An empty text
// is no fee and passes. "" when every one passes; else the refusal, naming the key and the text.
std::string CostParamRefusal(const TradeParams& params);
// "TradeFeeAndAmtInit": ten cost records (stock sz/sh, futures sq/gq/zs/ds, fund sz/sh, bond
// sz/sh) from the "<class>_cost_<item>" parameters; true when an answer with error 0 came. When
// the module answered with an error, *error (if given) receives the answer's text.
bool SendTradeFeeAndAmtInit(const std::string& strategyId, const std::string& runId, const std::string& initialCash,
                            const TradeParams& params, ITradeApi* api, std::string* error = nullptr);
// "TradeQryAssetsBForUser": the account's total value, 0 without a usable answer. An answer that
// carries an error (the message's error number, or its record's status "E": the module could not
// state the total, e.g. one past its books' bound) is none: 0, and *failure (when given) gets its
// text. positionRate (when given) gets the share of the total not held as available cash, percent
// (0 for a total of 0).
double QueryAssetsForUser(int64_t time, const std::string& strategyId, const std::string& runId, ITradeApi* api,
                          double* positionRate, std::string* failure = nullptr);
// "TradeOrderBegin" / "TradeOrderEnd" for one market; the status text of the answer, or "" when
// none came (or it carried an error). The trade module answers an end with an error when it could
// not store the day's account snapshot: *failure (when given) gets the answer's error text then
// (left unchanged by an answer without error).
std::string TradeBegin(int market, int64_t timeMs, const std::string& strategyId, const std::string& runId,
                       ITradeApi* api);
std::string TradeEnd(int market, int64_t timeMs, const std::string& strategyId, const std::string& runId,
                     ITradeApi* api, std::string* failure = nullptr);

// Hands a trade event (any thread) to the thread that runs timers: a one-shot timer due 50 ms
// after the beginning of engine second nowSeconds, counted from baseMs (the manager's base time),
// and never at or before the manager's current time, so a late event is not lost. deliver gets the
// event (kept alive until then) on the timer thread. False when the manager has stopped. infoLines:
// as for EventNotify (the line of every posted event).
using TradeEventDeliver = void (*)(void* context, IRPCMessage* event);
bool PostTradeEvent(TimerManager& timers, int64_t baseMs, int64_t nowSeconds, IRPCMessage* event,
                    TradeEventDeliver deliver, void* context, bool infoLines = true);
