// The trade object of the trade-matching stand-in: the ITradeApi that CreateTradeApi hands out.
// One class, its members defined by concept: the entry points and the dispatch of requests
// (fillworks.cpp), order matching and fees (matching.cpp), the accounts' queries and snapshots
// (accounts.cpp), the event thread (event_thread.cpp), the test hooks (test_hooks.cpp) and the
// batch backtest (batch3.cpp). The exchange's rules (quantities, price limits, ex-rights records)
// are the MarketChecks object's (market_checks.h), which the placement, the fills and the account
// book ask.
//
// Threads: any thread may call the ITradeApi operations; mu_ guards the books, so requests run one
// at a time. Events go to the sink on the calling thread after the request's lock is released, or
// on the object's own event thread (a test switch). No exception leaves an operation:
// a request that fails answers an error message.
#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../datacenter/bar_rules.h"
#include "accounts.h"
#include "answers.h"
#include "batch3.h"
#include "fill_rule.h"
#include "market_checks.h"
#include "marketrule/IMrHandle.h"
#include "marketrule/TradingDay.h"
#include "rpc/RPCMessage.h"
#include "snapshots.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"
#include "test_hooks.h"
#include "trading_days.h"

namespace fillworks {

class TradeObject final : public ITradeApi {
 public:
  TradeObject(IRPC* host, const char* json);
  void Release() override;
  void AddRef() override { ref_.fetch_add(1); }
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override;
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override;
  void SetTradeNotify(IEventNotify* notify) override;

 private:
  // ---- entry points and dispatch (fillworks.cpp) ----
  ~TradeObject();
  // The request's records of R: false (nothing read) without data, with another item size than
  // the record size, or with a partial record at the end.
  template <class R>
  static bool Items(IRPCMessage* request, std::vector<R>* out) {
    if (!request || !request->Data() || request->Size() < sizeof(R)) return false;
    if (request->GetItemSize() != sizeof(R) || request->Size() % sizeof(R) != 0) return false;
    const auto* data = static_cast<const char*>(request->Data());
    for (uint64_t at = 0; at + sizeof(R) <= request->Size(); at += sizeof(R)) {
      R r;
      std::memcpy(&r, data + at, sizeof r);
      out->push_back(r);
    }
    return true;
  }
  IRPCMessage* Dispatch(const std::string& func, IRPCMessage* request,
                        std::vector<IRPCMessage*>* events);
  static IRPCMessage* Short(const std::string& func);
  IRPCMessage* DispatchPythonFunctions(const std::string& func, IRPCMessage* request);

 public:
  // The options' "initial_cash" (or "initialCash", as the engine reads the run's text: a JSON
  // number or a text holding one; none: 0) in fen, exactly from its digits as written (rounded to
  // the fen, halves up), and the nearest double in yuan; false with *why when it is no number,
  // negative or, exactly as written, past the books' bound of 10^15 yuan: such options make no
  // trade object. *text (when given) gets the number's text as written ("" without one).
  static bool ReadInitialCash(std::string_view json, double* yuan, int64_t* fen, std::string* why,
                              std::string* text = nullptr);

 private:
  // The event of a fill: its order record (OrderRecord).
  static constexpr char kFillEvent[] = "TradeFillNotify";

  // ---- order matching and fees (matching.cpp) ----
  // The newest bar of a code ended by a time: its close (NaN without one), when it ended (ms) and
  // its unit (1 minute, 2 day).
  struct LastBar {
    double close = NAN;
    int64_t timeMs = 0;
    uint32_t unit = 0;
  };
  IRPCMessage* FeeInit(IRPCMessage* request);
  // The code as the bar store names it: "sh600000" from "600000" and market "sh" (or "SH").
  static std::string BarCode(const std::string& code, const std::string& market);
  // Writes on standard error that item `item` (from 0) of a batch of func, of code at timeMs (the
  // order's time; < 0: none known), was refused for reason (its "fillworks: " prefix left out).
  static void WarnRefused(const std::string& func, size_t item, const std::string& code,
                          int64_t timeMs, const std::string& reason);
  // Whether the price's text in an order record ("%.4f" in orderPrice) is the price itself: false
  // for a text longer than the field or a price with more than four decimals.
  static bool PriceFieldHolds(double price);
  IRPCMessage* PlaceOrders(const std::string& func, IRPCMessage* request);
  // The bars of code of unit ended in [fromMs, toMs] from the store ("dc/bar" through the host):
  // the fill rule's BarQuery (fill_rule.h). includeNow: a daily request's day in progress counts.
  // An error answer's text is kept in barError_ (a lapse says why no bar was read).
  bool StoreBars(const std::string& code, uint32_t unit, int64_t fromMs, int64_t toMs,
                 uint32_t count, std::vector<DCBarAns>* out, bool includeNow = false);
  // The newest bar of code ended by t (ms), minute or daily (FillRule::NewestBar); timeMs is
  // when it ended.
  LastBar LastBarOf(const std::string& code, int64_t t);
  // The cost record of order o: that of its class (fundType) and market (FeesFor).
  const Fees* FeesOf(const Order& o) const;
  // The cost record of a class ("1" stocks, "2" futures, "3" funds, "4" bonds) on a market ("sh"):
  // the market's own, else the class's first in market order (the set-up gives every market of a
  // class the same items); null when the class has none.
  const Fees* FeesFor(const std::string& classCode, const std::string& market) const;
  // The fee of order o's fill of amountFen under its cost record (0 without one), in fen, exact
  // (amountFen within kMaxFen).
  Wide FeeFen(const Order& o, int64_t amountFen) const;
  // A price of code at the security's precision on t's China day (MarketChecks::
  // PriceDecimals; without a rule in force 0.00001); nothing for a price no tick within the
  // books' bound gives (TickPrice::Nearest).
  std::optional<TickPrice> TickOf(const std::string& barCode, double price, int64_t t);
  // Why order o of account a cannot fill at price on China day: the amount or fee past the books'
  // bound (kMaxFen); a buy taking the holding past kMaxShares or its cost past kMaxFen, or without
  // the cash for amount and fee ("insufficient cash"); a sale of more than is available ("not
  // available") or bringing the cash or its realised profit past kMaxFen. Empty when it fills:
  // *amount and *fee are then the fill's, in fen, and a sale's share of the cost and realised
  // profit are the order's (Order::costShareFen, profitFen).
  std::string FillRefusal(const Account& a, Order& o, const std::optional<TickPrice>& price,
                          int64_t day, int64_t* amount, int64_t* fee) const;
  // Fills the pending orders of run id at the bars the fill rule (fill_rule.h) picks by t: the
  // close of the first bar of the code that ended after the order's time and can fill it; one
  // event each. Afterwards mayHavePending_ says whether any account still has a pending order.
  int FillAt(const std::string& runId, int64_t t, std::string* ids,
             std::vector<IRPCMessage*>* events);
  // Ends the pending orders of account a at t (ms), each keeping t as the time it settled: all of
  // them cancelled (cancel), else those of one market (futures, or stocks, funds and bonds) lapsed.
  void EndPending(Account& a, bool cancel, bool futures, int64_t t);
  // Lapses order o at t (ms) for reason (null: the day's trading ended without a fill). An order
  // that no bar could fill (none of its code ended after the order by t, or the store holds none)
  // is said so once, on standard error and in its state message, naming the code and the times.
  void Lapse(Order& o, int64_t t, const char* reason = nullptr);
  TradeQryCollentAns OrderRecord(const Account& a, const Order& o) const;
  // Writes the order's record into *r, whose bytes are all zero. queryForm: as the order query
  // answers it (the side "0" bought, "1" sold; the order and fill times in seconds), else as the
  // fill event carries it (the side "1" buy, "2" sale; the times in milliseconds).
  void WriteOrderRecord(const Account& a, const Order& o, bool queryForm,
                        TradeQryCollentAns* out) const;
  // A notice while no order of any account is pending, nothing is recorded or scripted and no
  // answer is forced: the answer of Notice (count 0) made straight into the message, without a
  // search of the orders. Null when the notice takes the general path (that also answers a
  // malformed request). The message is quietAnswer_, written afresh, when nothing but this object
  // holds it any longer (the engine lets each answer go at once); else a new one, kept in its
  // place. The request's time text is read and repeated without a conversion, and the look for a
  // corporate action due is made once a day (quietRunId_). Never throws.
  IRPCMessage* QuietNotice(IRPCMessage* request);
  IRPCMessage* Notice(IRPCMessage* request, std::vector<IRPCMessage*>* events);
  // The answer of a notice of runId at the time timeText (decimal ms) that filled and settled
  // nothing: quietAnswer_ (see QuietNotice) with one more count, its run id and time written
  // afresh. Null when no message could be made.
  IRPCMessage* NothingDoneAnswer(std::string_view runId, std::string_view timeText) {
    RPCMessage* m =
        quietAnswer_ && quietAnswer_->RefCount() == 1 ? quietAnswer_ : FreshQuietAnswer();
    if (!m) return nullptr;
    auto* buf = static_cast<char*>(m->Data());
    std::memset(buf, 0, 65);
    std::memcpy(buf, runId.data(), std::min<size_t>(runId.size(), 64));
    std::memset(buf + 258, 0, 68);
    std::memcpy(buf + 258, timeText.data(), std::min<size_t>(timeText.size(), 67));
    m->AddRef();
    return m;
  }
  // quietAnswer_ made anew (the one before let go: something else still holds it), count, time
  // and status written; null when it cannot be made.
  RPCMessage* FreshQuietAnswer();
  // The newest bar of code at t, asked once per code and query time: the queries at that moment
  // share it. An entry holds only for the same t (the store's answer for a time never changes; a
  // later time asks again, so nothing comes from after t).
  const LastBar& CachedBar(const std::string& code, int64_t t);

  // What a futures order of o's contract and side meets when placed: the position the account
  // holds, as the pending orders of the contract leave it once they fill in the order placed (an
  // opening adds lots to its side, a close takes them), and what the order then is. A flagged
  // order meets that position; one without a flag closes what is held now the other way (less
  // what pending closes take) and opens only when nothing is held the other way.
  struct FuturesDecision {
    int64_t lots = 0;         // the lots held once the pending orders fill
    bool shortSide = false;   // their side
    bool changed =
        false;  // the pending orders change what is held now (or, unflagged, close part of it)
    int64_t closeable = 0;    // the lots the order may close (a buy: short ones)
    int64_t heldAgainst = 0;  // the lots held now that the order's side closes
    bool open = true;  // the offset: the flag's, or (empty) a close when held the other way now
    bool unflaggedClose = false;  // a close without a flag
    // The pending closes (indices into the account's orders) that take the lots an opening of the
    // order would meet the other way: what such an opening counts on filling first.
    std::vector<size_t> countedOn;
  };
  static FuturesDecision DecideFutures(const Account& a, const Order& o, const std::string& flag);
  // Why futures order o of account a, placed by record q, cannot be placed ("" when it can), after
  // its offset is settled by DecideFutures (Order::open: the flag in field283, "open" or "close";
  // empty: a close when the position held now is the other way, else an opening): an unknown
  // flag, an opening against the position it meets (naming its lots), a close of more lots than
  // it meets, no margin rate, the quantity rule. *avail: the lots it may close.
  std::string FuturesOrderRefusal(const Account& a, const TradeOrderForTacticsReqS& q, Order& o, int64_t* avail);
  // The open losses of account a's futures positions at t (ms), in fen (positive: what the
  // positions in loss would lose at the newest closes; open profits not counted).
  Wide OpenLossFen(const Account& a, int64_t t);
  // The trading day of the instant ms for code (calendar_, kept in tradingDays_).
  TradingDay TradingDayAt(const std::string& code, int64_t ms) const {
    return tradingDays_.At(calendar_, code, ms);
  }
  // Its China day number.
  int64_t TradingDayNumber(const std::string& code, int64_t ms) const {
    return TradingDayAt(code, ms).number;
  }
  // The first minute bar of code's trading day `day` (a China day number: the minutes after 15:00
  // of the trading day before it by calendar_) ended by toMs (MarketChecks::FirstMinuteFn).
  bool FirstMinuteOfDay(const std::string& code, int64_t day, int64_t toMs, DCBarAns* bar);
  // The day the books of a contract under `terms` count for the instant ms: its trading day
  // (TradingDayNumber) or the China day.
  int64_t BooksDay(const ContractTerms& terms, const std::string& code, int64_t ms) const;
  // Settles the terms of order o (its bar code and time set): a code of a futures market the
  // market rules know on the order's trading day is a futures contract (MarketChecks::
  // FuturesTermsOf: its multiplier, the margin rate of the cost record or else the product's);
  // any other order keeps a stock's terms. "" or why it cannot be placed.
  std::string TermsOf(Order& o);
  // A futures fill of order o at price: *amount, *fee and the order's margin, opening value share
  // and today's lots (Order::marginFen, costShareFen, todayLots) in fen; "" when it fills, else
  // why not (an opening whose margin and fees pass the free cash names both figures; a close of
  // more lots than held).
  // An opening needs its margin and fees within the free cash: the cash less openLoss (OpenLossFen).
  std::string FuturesFill(const Account& a, Order& o, const TickPrice& price, int64_t day, Wide openLoss,
                          int64_t* amount, int64_t* fee) const;
  // Books a fill that FillRefusal or FuturesFill allowed into account a, one path for a stock
  // and a futures contract: an order that adds (a buy, an opening) pays what it ties up (a
  // stock's amount, a futures opening's margin) and its fees; one that takes (a sale, a close)
  // gets back what its quantity tied up (its share of a stock's cost, the margin of the lots it
  // closes) with its realised profit (Order::costShareFen, profitFen, marginFen, todayLots).
  void BookFill(Account& a, const Order& o, int64_t day, int64_t amount, int64_t fee);
  // Books order o's fill at price (BookFill) and marks it filled at t with its figures: its id
  // appended to *ids (the notice's filled orders), its fill event to *events.
  void MarkFilled(Account& a, Order& o, const TickPrice& price, int64_t day, int64_t amount,
                  int64_t fee, int64_t t, std::string* ids, std::vector<IRPCMessage*>* events);

  // ---- contracts that expire (expiry.cpp) ----
  // When the lots of a dated futures contract still held are settled: the end of its last trading
  // day (MarketChecks::LastTradeDay of the contract code names at t; its end by MarketChecks::
  // DayEnd: 15:00 China time, a bond future's 15:15), in ms; INT64_MAX for a code that does not
  // expire (a stock, a continuous code, no market rules).
  int64_t SettlementMs(const std::string& code, int64_t t);
  // Settles, at t (ms), every futures position of the accounts of run id whose contract's
  // settlement moment has come (SettlementMs <= t): one filled close of all its lots at the
  // contract's newest close by t (SettleAccount), its id appended to *ids, its fill event to
  // *events. Then nextSettlementMs_ is the earliest settlement of what any account still holds.
  // The number of settlements.
  int SettleExpired(const std::string& runId, int64_t t, std::string* ids,
                    std::vector<IRPCMessage*>* events);
  // The settlements of account a at t: each is an order of the module's own series ("FWX" and the
  // order number), a close of the position's lots at the newest close of the contract ended by t
  // (at the tick; without any bar, at the opening value), with the fee, realised profit and margin
  // of FuturesFill, booked by BookFill and recorded as a fill of its trading day. A settlement the
  // books cannot hold (a figure past their bounds) is said on standard error and not made.
  int SettleAccount(Account& a, int64_t t, std::string* ids, std::vector<IRPCMessage*>* events);
  // Why futures order o (its terms settled, or refused as unknown: `known` false) cannot be placed
  // for its contract's expiry, "" when it can: its trading day `ymd` lies after the contract's
  // last trading day ("fillworks: CODE expired after its last trading day DAY"), or the settlement
  // moment has come by the order's time, the last notice or the account's settlement pass (a is
  // null: not asked).
  std::string ExpiryRefusal(const Account* a, const Order& o, int32_t ymd);

  // ---- accounts, their corporate actions, queries and snapshots (accounts.cpp) ----
  Account& AccountOf(const std::string& strategyId, const std::string& backtestId);
  // Credits the ex-dates up to t's China day to the accounts of run id (Account::CreditExRights),
  // before the fills of the notice at t.
  void CreditCorporateActions(const std::string& runId, int64_t t);
  // Whether an account of run id has the ex-dates of t's China day still to credit (a notice at t
  // then takes the general path).
  bool CorporateActionsDue(std::string_view runId, int64_t t) const;
  static int64_t Available(const Position& p, int64_t day);
  int64_t QueryTime(const std::string& text) const;
  // The positions as they stood at t (ms): the current ones with the fills and bonus shares after
  // t undone. A run asks at the engine's time, after the last fill, and gets the current positions
  // as they are; so does a query at "0" or empty (callers pass INT64_MAX).
  const std::map<std::string, Position>& PositionsAt(const Account& a, int64_t t,
                                                     std::map<std::string, Position>* past) const;
  // What position p of code is worth at t (ms), from the newest bar of the code ended by then:
  // the price (the bar's close at the security's precision; between an ex-date's credit and the
  // code's first bar after it, the ex-rights reference price of that close, never the close before
  // the ex-date) and qty x price in fen, exact: past kMaxFen, or not held at all (a price of no
  // tick within the bound), when the books cannot state it. Without a bar: its cost.
  struct Valuation {
    double price = 0;
    Wide valueFen = 0;
    bool held = true;  // false: the price has no tick within the books' bound (no value)
    bool InBounds() const { return held && fillworks::InBounds(valueFen); }
  };
  Valuation ValueAt(const Account& a, const std::string& code, const Position& p, int64_t t,
                    const LastBar& bar);
  // The value of positions at t (ms): the sum of their ValueAt in Wide, where it cannot overflow
  // (each value is within its own bounds, their sum need not be), and whether every one of them
  // has a value (Valuation::held).
  struct HeldValue {
    Wide fen = 0;
    bool priced = true;
    Wide lossFen = 0;  // the open losses of the futures positions (OpenLossFen)
  };
  HeldValue ValueOf(const Account& a, const std::map<std::string, Position>& positions, int64_t t);
  IRPCMessage* Assets(IRPCMessage* request);
  IRPCMessage* Positions(IRPCMessage* request);
  IRPCMessage* OrdersOfDay(IRPCMessage* request);
  // The query's time in ms; 0 for "0" or empty (everything: all days, the current state).
  static int64_t DayQueryTime(const std::string& text);
  // "TradeQryTakePositionB": one TradeQryTakePositionAnsS (texts) per position, valued at the
  // last close at the query time.
  IRPCMessage* PositionTexts(IRPCMessage* request);
  // The records of PositionTexts for the futures positions of `held` (the positions at upTo, t the
  // query's time), and one of 0 lots for each contract closed out on its trading day at t: the day
  // by the contract's trading day, its profit from the previous trading day's last close.
  void FuturesPositionTexts(const Account& a, const std::map<std::string, Position>& held, int64_t t, int64_t upTo,
                            std::vector<TradeQryTakePositionAnsS>* out);
  // Snapshots live in "Temporary/fillworks_accounts.db" of the run's "install_path"; none without
  // one. "write_type" "1" resumes from them. Also whether "strategy_mode" is a live run's.
  void ReadSnapshotOptions(const rapidjson::Document& doc);
  // False when a snapshot was due and could not be stored.
  bool SaveSnapshot(const Account& a, int64_t day);
  // "TradeInit": a resumed run takes the account of the snapshot of the day before its start
  // (seconds or milliseconds), the last day the interrupted run stored; any other run, and a
  // resume that starts on the run's own first day (nothing stored), drops the account's
  // snapshots. Answers "" or why a resumed run cannot go on (no snapshot of that day).
  std::string StartFromSnapshot(Account& a, const std::string& startText);
  // "TradeBatQryPosition": the records of "TradeQryTakePositionB" for the current state, each
  // behind the date of the last notice.
  IRPCMessage* BatPositions(IRPCMessage* request);
  IRPCMessage* FillsOfDay(IRPCMessage* request);
  IRPCMessage* AllOrders(IRPCMessage* request);
  IRPCMessage* FundTexts(IRPCMessage* request);

  // ---- event delivery (event_thread.cpp) ----
  void Deliver(std::vector<IRPCMessage*>& events);
  void Push(IRPCMessage* event);
  void EventLoop();
  // Delivers what is queued, then ends the event thread.
  void StopThread();

  // ---- test hooks (test_hooks.cpp; each does nothing without the test library) ----
  // Takes the process's test switches (constructor); CloseTestHooks frees them (destructor).
  void OpenTestHooks();
  void CloseTestHooks();
  // Whether a request is recorded, a notice scripted or an answer forced.
  bool TestHooksActive() const;
  // The file requests are recorded in (null: none).
  const char* RecordPath() const;
  void Record(const std::string& func, IRPCMessage* request);
  // The next scripted answer of a notice at t; null when none is scripted.
  IRPCMessage* ScriptedNotice(int64_t t);
  // Whether the asset query at t (ms) answers a total of 0.
  bool ZeroAssetDay(int64_t t) const;
  // The answer replaced as a test forced it for func.
  static IRPCMessage* ForceAnswer(const std::string& func, IRPCMessage* answer);
  // Holds a request of func where a test asks (answered, the books' lock let go).
  void PauseForTest(const std::string& func) const;

  // ---- batch backtest (batch3.cpp) ----
  // What a batch falls back on from the options: the day of the run's "start_time" ("YYYY-MM-DD..."
  // in China time), the batch's current day before the first time notice; the run's backtest id
  // ("backtest_id", or its JSON name "backtestId").
  void ReadBatchOptions(const rapidjson::Document& doc);
  // The starting cash a batch of items naming backtestId trades from (fen): that of the account of
  // backtestId as its set-up settled it, else of the run's own account (runBacktestId_), else the
  // options' cash. Accounts of one backtest id are taken in key order.
  int64_t BatchCashFen(const std::string& backtestId) const;
  // 402-byte items: the batch backtest over the caller's arrays, results written back; 134-byte
  // items: recorded (RecordPath, with the arrays they point to). Another item size, or a
  // size that is not a whole number of items, answers an error and reads nothing.
  IRPCMessage* Batch3(IRPCMessage* request);
  // Judges each item of a batch (402- or 134-byte) at its own times: MarketChecks::TradeRefusal of
  // its security on each day of its bars (ItemDays; an item without bar times at the batch's
  // instant, the last notice, else the run's start day, else without an instant, on currentDay).
  // The days it cannot trade on, or all; each run of refused days is written on standard error.
  template <class Item>
  std::vector<ItemRefusal> RefuseUntradable(const std::string& func, const Item* items, size_t count,
                                            int64_t currentDay);

  // ---- state ----
  // The text of the last "dc/bar" answer that was an error; a lapse clears it before it asks for
  // the order's newest bar, so what it then reads is that question's error.
  std::string barError_;
  // The fill rule over the store's bars, with what checks_ says of a bar's day (it asks through
  // host_ and checks_, both set before the first fill): no fill on a day the code cannot trade
  // (an order placed on an earlier day meets it; a store may hold a bar of such a day), nor at the
  // day's price limit.
  FillRule fillRule_{
      [this](const std::string& code, uint32_t unit, int64_t fromMs, int64_t toMs, uint32_t count,
             std::vector<DCBarAns>* out) { return StoreBars(code, unit, fromMs, toMs, count, out); },
      [this](const std::string& code, bool buy, double price, int64_t endMs) {
        return !checks_.TradeRefusal(code, endMs).empty() ||
               checks_.PriceLimitBlocks(code, buy, price, endMs);
      },
      [this](const std::string& code, int64_t day) { return checks_.DayEnd(code, day); }};
  std::map<std::string, std::pair<int64_t, LastBar>> closeCache_;
  fillworks::SnapshotStore snapshots_;
  bool resume_ = false;
  std::atomic<int32_t> ref_{1};
  IRPC* host_ = nullptr;
  IMrHandle* mrHandle_ = nullptr;
  // The trading day of an instant (a night session's: the next one) from mrHandle_'s calendar; the
  // day of its date without a handle.
  mutable tradeday::Calendar calendar_;
  // Its answers as the books ask them (TradingDayAt), kept for the part of the day they hold for.
  mutable KeptTradingDays tradingDays_;
  // The exchange's rules from mrHandle_; daily bars from the store as the strategy reads them.
  MarketChecks checks_{[this](const std::string& code, int64_t fromMs, int64_t toMs, bool includeNow,
                              DCBarAns* bar) {
    std::vector<DCBarAns> bars;
    if (!StoreBars(code, dcbar::kDay, fromMs, toMs, 1, &bars, includeNow) || bars.empty()) return false;
    *bar = bars.back();
    return true;
  },
                        &tradingDays_, &calendar_,
                        [this](const std::string& code, int64_t day, int64_t toMs, DCBarAns* bar) {
                          return FirstMinuteOfDay(code, day, toMs, bar);
                        }};
  double initialCash_ = 0;     // yuan, within the books' bound (ReadInitialCash)
  int64_t initialCashFen_ = 0;  // an account starts with it
  // The options' cash as the cost records' field carries it (CashFieldText, helper/CostText.h):
  // such a field is the options' cash, any other the cash the run's set-up changed it to.
  std::string optionsCashField_;
  // The run's backtest id (the options' "backtest_id"): the account a batch whose items name no
  // account's backtest id trades for.
  std::string runBacktestId_;
  bool live_ = false;  // "strategy_mode" 1 or 2: the account's cash is not the set-up's to change
  void* testState_ = nullptr;  // the test switches of this object (OpenTestHooks)
  bool ownThread_ = false;
  std::mutex mu_;  // guards the books below
  std::map<std::string, Account> accounts_;
  Account* lastAccount_ = nullptr;  // the one AccountOf answered last (accounts are never removed)
  std::map<std::string, Fees> fees_;  // by class code and market label
  uint64_t orderSeq_ = 0;
  bool mayHavePending_ = false;  // an order was placed since a notice last found none pending
  // No settlement of an expiring contract is due before this time (ms): the earliest SettlementMs
  // of the futures positions held when last worked out (SettleExpired); INT64_MIN after an opening
  // or a restored snapshot, to be worked out at the next notice.
  int64_t nextSettlementMs_ = INT64_MAX;
  int64_t lastNotice_ = 0;
  RPCMessage* quietAnswer_ = nullptr;  // see QuietNotice; one count, let go by the destructor
  // The run and the China day [start, end) (ms) of the quiet notices in which no corporate action
  // of that run is due; forgotten (an empty day) by every other request.
  std::string quietRunId_;
  int64_t quietDayStartMs_ = 0;
  int64_t quietDayEndMs_ = 0;
  int64_t startDayS_ = 0;          // 00:00 China time of the run's start, seconds
  fillworks::BatchResults batch_;  // the last batch's position records, read by its caller
  std::mutex sinkMu_;
  IEventNotify* sink_ = nullptr;
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<IRPCMessage*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fillworks
