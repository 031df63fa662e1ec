// The trade-matching stand-in loaded from its library, with a host whose "dc/bar" answers from a
// small table of bars.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/FixedField.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"
#include "../accounts.h"
#include "trade_requests.h"

// The test hook library's exports (standins/fillworks/tests/fillworks_hooks.cpp).
extern "C" void FillworksForceAnswer(const char* func, int64_t itemSize, int64_t bytes, int32_t errNo);
extern "C" int64_t FillworksLiveAnswers();

namespace {

// 2024-01-02 00:00 China time, in seconds.
constexpr int64_t kJan2 = 1704124800;
constexpr int64_t kDay = 86400;
constexpr char kRun[] = "run-1";
constexpr char kStrategy[] = "strat-1";

int64_t At(int64_t day, int h, int m) { return (kJan2 + day * kDay + h * 3600 + m * 60) * 1000; }

struct Bar {
  uint32_t unit;
  int64_t end;  // seconds: when the bar has ended
  float close;
};

// A host IRPC serving "dc/bar" from a table: the bars of the unit ended within the window (the last
// `count` of them when count > 0), as the data-center stand-in answers.
class FakeHost final : public fwtest::BarHost {
 public:
  std::map<std::string, std::vector<Bar>> bars;

 private:
  std::vector<DCBarAns> Bars(const std::string& code, const DCBarReq& req) override {
    std::vector<DCBarAns> out;
    for (const Bar& b : bars[code])
      if (b.unit == req.frequency && b.end * 1000 >= static_cast<int64_t>(req.start_time) &&
          b.end * 1000 <= static_cast<int64_t>(req.end_time)) {
        DCBarAns a{};
        // A daily bar is stamped 00:00 China time and ends at 15:00.
        a.time = static_cast<uint32_t>(b.unit == 2 ? b.end - 15 * 3600 : b.end);
        a.close = b.close;
        out.push_back(a);
      }
    if (req.count && out.size() > req.count) out.erase(out.begin(), out.end() - req.count);
    return out;
  }
};

class Sink final : public IEventNotify {
 public:
  std::mutex mu;
  std::vector<TradeQryCollentAns> events;
  std::vector<std::string> funcs;
  std::vector<std::thread::id> threads;
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int OnEventNotify(IRPCMessage* e) override {
    std::lock_guard<std::mutex> lock(mu);
    TradeQryCollentAns r{};
    if (e->Size() >= sizeof r) std::memcpy(&r, e->Data(), sizeof r);
    events.push_back(r);
    funcs.push_back(e->FuncName());
    threads.push_back(std::this_thread::get_id());
    return 0;
  }
};

// The answer of "TradeInit": its error number and text ({0, ""}: started).
struct InitAnswer {
  int error = 0;
  std::string text;
  bool operator==(const InitAnswer&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const InitAnswer& a) {
    return os << "error " << a.error << " \"" << a.text << '"';
  }
};

// The stock items of a cost request.
struct StockCosts {
  const char* rate = "0.0003";  // commission, both ways
  const char* minimum = "5";
  const char* stamp = "0.001";  // on sales
  const char* transfer = "";
};

class FillworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(QMX_FILLWORKS_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateTradeApiFn>(dlsym(lib_, kCreateTradeApiSymbol));
    ASSERT_NE(create_, nullptr);
    // sh600000: minute bars on day 0 at 09:31 (10.0) and 10:00 (10.5), a daily bar on day 0
    // (10.8) and day 1 (11.0); sz000001: daily bars only.
    host_.bars["sh600000"] = {{1, At(0, 9, 31) / 1000, 10.0f},
                              {1, At(0, 10, 0) / 1000, 10.5f},
                              {2, At(0, 15, 0) / 1000, 10.8f},
                              {1, At(1, 9, 31) / 1000, 11.0f},
                              {2, At(1, 15, 0) / 1000, 11.2f}};
    host_.bars["sz000001"] = {{2, At(0, 15, 0) / 1000, 8.0f}};
  }
  void TearDown() override {
    if (api_) {
      api_->SetTradeNotify(nullptr);
      api_->Release();
    }
    if (lib_) dlclose(lib_);
    unsetenv("FILLWORKS_RECORD");
    unsetenv("FILLWORKS_SCRIPT");
    unsetenv("FILLWORKS_EVENT_THREAD");
  }

  void Start(const char* json = R"({"initial_cash": 100000})") {
    api_ = create_(&host_, nullptr, json);
    ASSERT_NE(api_, nullptr);
    api_->SetTradeNotify(&sink_);
  }
  // A new trade object of the options json in place of the one running.
  void Restart(const std::string& json) {
    api_->SetTradeNotify(nullptr);
    api_->Release();
    api_ = nullptr;
    Start(json.c_str());
  }
  // "TradeInit" at a start (seconds).
  InitAnswer Init(int64_t startSeconds) {
    TradeInitReqS r{};
    PutZeroed(r.strategyId, kStrategy);
    PutZeroed(r.backtestId, kRun);
    PutZeroed(r.startTime, std::to_string(startSeconds));
    CAutoRel<IRPCMessage> ans(Call("TradeInit", &r, sizeof r, sizeof r));
    return InitAnswer{ans->ErrNO(), ans->ErrMsg()};
  }

  IRPCMessage* Call(const char* func, const void* data, size_t size, size_t item) {
    CAutoRel<RPCMessage> req(new RPCMessage());
    req->SetFuncName(func);
    if (size) req->SetData(data, size, item, true);
    return api_->InvokeSync(func, req.get());
  }

  // Stock costs in the records of "sz" and "sh", as the engine's set-up sends them (by default:
  // commission 0.0003 both ways, minimum 5, stamp 0.001 on sales); the initial cash field as given,
  // the answer's error number as wanted; of the fixture's account unless another is named.
  void Fees(const char* cash = "", int wantError = 0, const char* strategy = kStrategy, const char* run = kRun,
            const StockCosts& costs = {}) {
    std::vector<TradeFeeAndAmtInitReqS> recs(10);
    const char* markets[] = {"sz", "sh", "sq", "gq", "zs", "ds", "sz", "sh", "sz", "sh"};
    const char* classes[] = {"1", "1", "2", "2", "2", "2", "3", "3", "4", "4"};
    for (int i = 0; i < 10; ++i) {
      PutZeroed(recs[i].reqTime, "0");
      PutZeroed(recs[i].strategyId, strategy);
      PutZeroed(recs[i].backtestId, run);
      PutZeroed(recs[i].fundType, classes[i]);
      PutZeroed(recs[i].field159, cash);
      PutZeroed(recs[i].field193, classes[i]);
      PutZeroed(recs[i].field202, markets[i]);
      if (i < 2) {
        PutZeroed(recs[i].securityOpenRateAmt, costs.rate);
        PutZeroed(recs[i].securityCloseRateAmt, costs.rate);
        PutZeroed(recs[i].minCommission, costs.minimum);
        PutZeroed(recs[i].securityStampRate, costs.stamp);
        PutZeroed(recs[i].securityTransferRate, costs.transfer);
      }
    }
    CAutoRel<IRPCMessage> ans(
        Call("TradeFeeAndAmtInit", recs.data(), recs.size() * sizeof recs[0], sizeof recs[0]));
    ASSERT_EQ(ans->ErrNO(), wantError) << cash;
  }

  // The starting cash (fen) a batch of one item of backtestId is traded from, as its answer names it.
  std::string BatchCash(const char* backtestId) {
    TradeOrderBat3ReqS item{};
    PutZeroed(item.backtestId, backtestId);
    PutZeroed(item.secCd, "sh600000");
    CAutoRel<IRPCMessage> batch(Call("TradeOrderBat3", &item, sizeof item, sizeof item));
    const char* named = batch->GetParam(kBatchCashParam);
    return named ? named : "(none)";
  }

  // Places one order; its answer record.
  TradeOrderForTacticsAns Order(int64_t ms, const std::string& code, const std::string& side,
                                int64_t qty, const std::string& limit = "") {
    const TradeOrderForTacticsReqS r = fwtest::OrderRequest(kStrategy, kRun, ms, code, side, qty, limit);
    CAutoRel<IRPCMessage> ans(Call("TradeOrderB", &r, sizeof r, sizeof r));
    TradeOrderForTacticsAns a{};
    EXPECT_EQ(ans->GetItemSize(), sizeof a);
    if (ans->Size() >= sizeof a) std::memcpy(&a, ans->Data(), sizeof a);
    return a;
  }

  struct NoticeResult {
    uint64_t size = 0;
    int64_t count = -1, next = 0;
    std::string ids, status;
  };
  NoticeResult Notice(int64_t ms, const char* run = kRun) {
    char req[96];
    fwtest::NoticeRequest(req, run, ms);
    CAutoRel<IRPCMessage> ans(Call("TradeTimeNoticeB", req, sizeof req, sizeof req));
    NoticeResult r;
    r.size = ans->Size();
    if (r.size < 675) return r;
    const char* d = static_cast<const char*>(ans->Data());
    r.count = std::atoll(d + 65);
    r.ids = d + 82;
    r.next = std::atoll(d + 258);
    r.status = d + 666;
    return r;
  }

  TradeQryAssetsNumValueAnsS Assets(int64_t ms, const char* strategy = kStrategy) {
    const TradeQryAssetsReqS r = fwtest::AssetsRequest(strategy, kRun, ms);
    CAutoRel<IRPCMessage> ans(Call("TradeQryAssetsBForUser", &r, sizeof r, sizeof r));
    TradeQryAssetsNumValueAnsS a{};
    EXPECT_EQ(ans->GetItemSize(), sizeof a);
    if (ans->Size() >= sizeof a) std::memcpy(&a, ans->Data(), sizeof a);
    return a;
  }

  // A query record for reqTime, of the fixture's strategy and run.
  template <class R>
  static R Query(const std::string& reqTime) {
    R r{};
    PutZeroed(r.reqTime, reqTime);
    PutZeroed(r.strategyId, kStrategy);
    PutZeroed(r.backtestId, kRun);
    return r;
  }

  void MarketTime(const char* func, int64_t ms, const char* market) {
    TradeMarketTimeReqS r{};
    r.reqTime = ms;
    PutZeroed(r.strategyId, kStrategy);
    PutZeroed(r.backtestId, kRun);
    PutZeroed(r.fundType, "1");
    PutZeroed(r.marketType, market);
    CAutoRel<IRPCMessage> ans(Call(func, &r, sizeof r, sizeof r));
    EXPECT_EQ(ans->ErrNO(), 0);
    EXPECT_EQ(ans->GetItemSize(), sizeof(TradeErrorS));
  }

  void* lib_ = nullptr;
  CreateTradeApiFn create_ = nullptr;
  FakeHost host_;
  Sink sink_;
  ITradeApi* api_ = nullptr;
};

TEST_F(FillworksTest, MarketOrderFillsAtTheNextNoticeWithFeesAndAnEvent) {
  Start();
  Fees();
  const auto ord = Order(At(0, 9, 45), "sh600000", "1", 1000);
  EXPECT_STREQ(ord.errMsg.status, "S");
  ASSERT_FALSE(FieldText(ord.orderId).empty());

  // A notice before the order's time fills nothing; the one at 10:05 fills at the 10:00 close.
  EXPECT_EQ(Notice(At(0, 9, 40)).count, 0);
  const auto n = Notice(At(0, 10, 5));
  EXPECT_EQ(n.size, 675u);
  EXPECT_EQ(n.count, 1);
  EXPECT_EQ(n.ids, FieldText(ord.orderId));
  EXPECT_EQ(n.next, At(0, 10, 5));
  EXPECT_EQ(n.status, "S");
  EXPECT_EQ(Notice(At(0, 10, 5)).count, 0) << "a repeated notice has nothing more";

  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.funcs[0], "TradeFillNotify");
  EXPECT_EQ(sink_.threads[0], std::this_thread::get_id()) << "events go out on the filling thread";
  const auto& e = sink_.events[0];
  EXPECT_EQ(FieldText(e.orderId), FieldText(ord.orderId));
  EXPECT_EQ(FieldText(e.orderStat), "F");
  EXPECT_EQ(FieldText(e.tradedQty), "1000");
  EXPECT_DOUBLE_EQ(std::atof(e.successPrice), 10.5);
  EXPECT_DOUBLE_EQ(std::atof(e.commission), 5.0) << "0.0003 of 10500 is below the minimum of 5";

  const auto a = Assets(At(0, 10, 5));
  EXPECT_DOUBLE_EQ(a.available_cash, 100000 - 10500 - 5);
  EXPECT_DOUBLE_EQ(a.positions_value, 10500);
  EXPECT_DOUBLE_EQ(a.total_value, 100000 - 5);
  // In seconds the same query time gives the same answer.
  EXPECT_DOUBLE_EQ(Assets(At(0, 10, 5) / 1000).total_value, a.total_value);
}

// The set-up sends the stock costs in records of "sz" and "sh" only, the same items for both: a
// stock of every market pays them, a Beijing one as a Shanghai or Shenzhen one, in the orders'
// fills and in the batch backtest alike. Bought at 4.48 (1,000: the minimum commission, transfer
// 0.00001) and sold at 4.60 the next day (with stamp duty 0.0005).
TEST_F(FillworksTest, EveryStockMarketPaysTheStockCosts) {
  constexpr int64_t kBuyFee = 500 + 4, kSaleFee = 500 + 5 + 230;  // fen: commission, transfer, stamp
  constexpr int64_t kEndCash = 10000000 - (448000 + kBuyFee) + (460000 - kSaleFee);
  Start();
  for (const char* code : {"sh600000", "sz000001", "bj830799"}) {
    SCOPED_TRACE(code);
    Fees("", 0, kStrategy, kRun, {"0.0003", "5", "0.0005", "0.00001"});
    host_.bars[code] = {{1, At(0, 10, 0) / 1000, 4.48f}, {1, At(1, 10, 0) / 1000, 4.60f}};
    sink_.events.clear();
    ASSERT_STREQ(Order(At(0, 9, 45), code, "1", 1000).errMsg.status, "S");
    ASSERT_EQ(Notice(At(0, 10, 1)).count, 1);
    ASSERT_STREQ(Order(At(1, 9, 45), code, "2", 1000).errMsg.status, "S");
    ASSERT_EQ(Notice(At(1, 10, 1)).count, 1);
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(FieldText(sink_.events[0].commission), "5.0400");
    EXPECT_EQ(FieldText(sink_.events[1].commission), "7.3500");
    EXPECT_DOUBLE_EQ(Assets(At(1, 10, 1)).available_cash, static_cast<double>(kEndCash) / 100);

    // The batch: a buy signal at the first day's bar fills at the second's close, a sale signal
    // there at the third's; its days' assets say the cash.
    const std::vector<int64_t> times = {At(0, 15, 0), At(1, 15, 0), At(2, 15, 0)};
    const std::vector<int64_t> days = {At(0, 0, 0), At(1, 0, 0), At(2, 0, 0)};
    const std::vector<float> signals = {1, 2, 0}, closes = {4.40f, 4.48f, 4.60f};
    std::vector<BatEntrustRecS> entrusts(4);
    std::vector<BatDailyAssetRecS> assets(days.size());
    TradeOrderBat3ReqS item{};
    PutZeroed(item.backtestId, kRun);
    PutZeroed(item.secCd, code);
    item.barCount = static_cast<int32_t>(times.size());
    item.barTimesAddr = reinterpret_cast<int64_t>(times.data());
    item.signalsAddr = reinterpret_cast<int64_t>(signals.data());
    item.closesAddr = reinterpret_cast<int64_t>(closes.data());
    item.dayTimesAddr = reinterpret_cast<int64_t>(days.data());
    item.dayCount = static_cast<int32_t>(days.size());
    item.orderQty = 1000;
    item.entrustAreaAddr = reinterpret_cast<int64_t>(entrusts.data());
    item.dailyAreaAddr = reinterpret_cast<int64_t>(assets.data());
    CAutoRel<RPCMessage> req(new RPCMessage());
    req->SetFuncName("TradeOrderBat3");
    req->SetData(&item, sizeof item, sizeof item, false);
    CAutoRel<IRPCMessage> ans(api_->InvokeSync("TradeOrderBat3", req.get()));
    ASSERT_EQ(ans->ErrNO(), 0);
    ASSERT_EQ(int32_t{item.entrustCount}, 2);
    EXPECT_DOUBLE_EQ(double{assets[1].assetPart1}, static_cast<double>(10000000 - 448000 - kBuyFee) / 100);
    EXPECT_DOUBLE_EQ(double{assets[2].assetPart1}, static_cast<double>(kEndCash) / 100);
    Restart(R"({"initial_cash": 100000})");  // the next market's account afresh
  }
}

// A notice with nothing to do answers its own run and time each time, also when an earlier
// answer is still held (and read) by its caller.
TEST_F(FillworksTest, EachQuietNoticeAnswersItsOwnRunAndTime) {
  Start();
  Fees();
  const auto notice = [&](const char* run, int64_t ms) {
    char req[96];
    fwtest::NoticeRequest(req, run, ms);
    return Call("TradeTimeNoticeB", req, sizeof req, sizeof req);
  };
  const auto fields = [](IRPCMessage* a) {
    const char* d = static_cast<const char*>(a->Data());
    return std::string(d) + " " + (d + 65) + " " + (d + 258) + " " + (d + 666);
  };
  CAutoRel<IRPCMessage> held(notice("a-longer-run-id", At(0, 9, 31)));
  for (int i = 0; i < 3; ++i) {
    CAutoRel<IRPCMessage> a(notice(kRun, At(0, 9, 32 + i)));
    EXPECT_EQ(fields(a.get()), std::string(kRun) + " 0 " + std::to_string(At(0, 9, 32 + i)) + " S");
  }
  EXPECT_EQ(fields(held.get()), "a-longer-run-id 0 " + std::to_string(At(0, 9, 31)) + " S");
  CAutoRel<IRPCMessage> later(notice("r2", At(0, 9, 40)));
  EXPECT_EQ(fields(later.get()), "r2 0 " + std::to_string(At(0, 9, 40)) + " S");
}

TEST_F(FillworksTest, SalesAreTPlusOneAndCarryTheirProfit) {
  Start();
  Fees();
  Order(At(0, 9, 45), "sh600000", "1", 1000);
  ASSERT_EQ(Notice(At(0, 10, 5)).count, 1);

  const auto refused = Order(At(0, 10, 10), "sh600000", "2", 1000);
  EXPECT_STREQ(refused.errMsg.status, "E");
  EXPECT_STREQ(refused.errMsg.xErrorID, "-1");
  EXPECT_TRUE(FieldText(refused.orderId).empty());
  EXPECT_EQ(FieldText(refused.availableQty), "0");
  // The refusal names the reason: the shares are held, but bought today (T+1).
  EXPECT_EQ(FieldText(refused.errMsg.text),
            "fillworks: only 0 available to sell: 1000 bought today, sellable from the next trading "
            "day (T+1)");
  EXPECT_EQ(FieldText(Order(At(0, 10, 10), "sh600000", "2", 1100).errMsg.text),
            "fillworks: only 0 available to sell")
      << "more than is held: no reason of the day";

  // The position query's closeable amount is what a sale may take: T+1, less the pending sales.
  auto closeable = [&](int64_t ms) {
    auto q = Query<TradeQryTakePositionReqS>(std::to_string(ms));
    CAutoRel<IRPCMessage> held(Call("TradeQryTakePositionBForUser", &q, sizeof q, sizeof q));
    TradeQryTakePositionNumValueAnsS p{};
    if (held->Size() != sizeof p) return int32_t{-1};
    std::memcpy(&p, held->Data(), sizeof p);
    return int32_t{p.closeable_amount};
  };
  EXPECT_EQ(closeable(At(0, 10, 10)), 0) << "bought today";

  // Next day: sold at the 09:31 close 11.0; commission 3.3 -> 5, stamp 11.
  EXPECT_EQ(closeable(At(1, 9, 30)), 1000) << "held from the day before";
  const auto sold = Order(At(1, 9, 30), "sh600000", "2", 1000);
  EXPECT_STREQ(sold.errMsg.status, "S");
  EXPECT_EQ(FieldText(sold.availableQty), "1000");
  EXPECT_EQ(closeable(At(1, 9, 30)), 0) << "a pending sale of the whole position";
  EXPECT_STREQ(Order(At(1, 9, 36), "sh600000", "2", 1).errMsg.status, "E")
      << "a pending sale reserves the quantity";
  ASSERT_EQ(Notice(At(1, 9, 40)).count, 1);
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_DOUBLE_EQ(std::atof(sink_.events[1].profitOutQrt), 11000 - 16 - 10505);
  EXPECT_DOUBLE_EQ(Assets(At(1, 9, 40)).total_value, 100000 - 5 - 16 + (11000 - 10500));
}

TEST_F(FillworksTest, PricesLimitsAndLapses) {
  Start();
  // Without minute bars an order fills at its own day's close, at the 15:00 notice: never at the
  // close of the day before, which the strategy has seen.
  host_.bars["sz000001"].push_back({2, At(1, 15, 0) / 1000, 8.5f});
  Order(At(1, 9, 45), "sz000001", "1", 100);
  EXPECT_EQ(Notice(At(1, 9, 50)).count, 0);
  EXPECT_EQ(Notice(At(1, 14, 59)).count, 0);
  ASSERT_EQ(Notice(At(1, 15, 0)).count, 1);
  EXPECT_DOUBLE_EQ(std::atof(sink_.events.at(0).successPrice), 8.5);

  // A buy limit below the price stays pending and lapses at the market's trade end; one at the
  // price fills. (A new object: its orders of day 0 lie before the notices of day 1 above.)
  Restart(R"({"initial_cash": 100000})");
  const auto low = Order(At(0, 9, 45), "sh600000", "1", 100, "10.4");
  const auto at = Order(At(0, 9, 45), "sh600000", "1", 100, "10.5");
  const auto n = Notice(At(0, 10, 5));
  EXPECT_EQ(n.count, 1);
  EXPECT_EQ(n.ids, FieldText(at.orderId));
  MarketTime("TradeOrderEnd", At(0, 15, 0), "2");  // futures' end: the stock order stays
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");
  EXPECT_EQ(Notice(At(0, 15, 0)).count, 0);

  auto q = Query<TradeQryCollentReqS>(std::to_string(At(0, 16, 0)));
  CAutoRel<IRPCMessage> ans(Call("TradeQryCollentB", &q, sizeof q, sizeof q));
  ASSERT_EQ(ans->GetItemSize(), sizeof(TradeQryCollentAns));
  ASSERT_EQ(ans->Size(), 2 * sizeof(TradeQryCollentAns)) << "only the orders of that China day";
  std::map<std::string, std::string> stat;
  for (int i = 0; i < 2; ++i) {
    TradeQryCollentAns r;
    std::memcpy(&r, static_cast<const char*>(ans->Data()) + i * sizeof r, sizeof r);
    stat[FieldText(r.orderId)] = FieldText(r.orderStat);
  }
  EXPECT_EQ(stat[FieldText(low.orderId)], "L");
  EXPECT_EQ(stat[FieldText(at.orderId)], "F");

  // Another run id sees nothing of this one.
  Order(At(0, 9, 45), "sh600000", "1", 100);
  EXPECT_EQ(Notice(At(0, 10, 5), "other-run").count, 0);
}

// A data center that answers no bar (as one given no data configuration: speed mode) is named in
// the lapse's reason with its answer, not taken for a store without the code's bars.
TEST_F(FillworksTest, ALapseForWantOfBarsSaysWhatTheDataCenterAnswered) {
  Start();
  host_.error = "dc/bar: no data configuration received";
  const std::string id = FieldText(Order(At(0, 9, 45), "sh600000", "1", 100).orderId);
  testing::internal::CaptureStderr();
  Notice(At(0, 10, 5));
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");
  const std::string err = testing::internal::GetCapturedStderr();
  auto q = Query<TradeQryCollentReqS>("0");
  CAutoRel<IRPCMessage> ans(Call("TradeQryCollentB", &q, sizeof q, sizeof q));
  ASSERT_EQ(ans->Size(), sizeof(TradeQryCollentAns));
  TradeQryCollentAns r;
  std::memcpy(&r, ans->Data(), sizeof r);
  EXPECT_EQ(FieldText(r.orderId), id);
  EXPECT_EQ(FieldText(r.errMsg.text),
            "lapsed at 2024-01-02 15:00:00: the data center answered no bar of sh600000: dc/bar: no data "
            "configuration received");
  EXPECT_NE(err.find("the data center answered no bar of sh600000"), std::string::npos) << err;
}

// Every lapse keeps its time (the order record's tradeTime, the result table's update_time) and
// its reason in the state message; an order that no bar could fill (its code has no bar in the
// store, or none ended after the order) is also warned about on standard error, once.
TEST_F(FillworksTest, ALapseKeepsItsTimeAndSaysWhy) {
  Start();
  const struct {
    const char* name;
    int64_t placed;
    const char* code;
    const char* limit;
    const char* note;  // the state message after "lapsed "
    bool warned;       // on standard error
  } cases[] = {
      {"a code the store holds no bar of", At(0, 9, 45), "sz000999", "",
       "at 2024-01-02 15:00:00: the bar store holds no bar of sz000999", true},
      {"a limit no bar's price reached", At(0, 9, 45), "sh600000", "9.5",
       "unfilled at its market's trade end, 2024-01-02 15:00:00", false},
      {"placed at the day's last notice", At(0, 15, 0), "sh600000", "",
       "at 2024-01-02 15:00:00: no bar of sh600000 ended after the order", true},
  };
  testing::internal::CaptureStderr();
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(FieldText(Order(c.placed, c.code, "1", 100, c.limit).orderId));
  for (const int64_t t : {At(0, 9, 46), At(0, 10, 5), At(0, 15, 0)}) Notice(t);
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");  // nothing pending is left to lapse again
  const auto late = Order(At(0, 15, 30), "sh600000", "1", 100);
  const std::string err = testing::internal::GetCapturedStderr();

  auto q = Query<TradeQryCollentReqS>("0");
  CAutoRel<IRPCMessage> ans(Call("TradeQryCollentB", &q, sizeof q, sizeof q));
  std::map<std::string, TradeQryCollentAns> records;
  for (size_t i = 0; i < ans->Size() / sizeof(TradeQryCollentAns); ++i) {
    TradeQryCollentAns r;
    std::memcpy(&r, static_cast<const char*>(ans->Data()) + i * sizeof r, sizeof r);
    records[FieldText(r.orderId)] = r;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const TradeQryCollentAns& r = records[ids[i]];
    EXPECT_EQ(FieldText(r.orderStat), "L") << c.name;
    EXPECT_EQ(FieldText(r.tradeTime), std::to_string(At(0, 15, 0) / 1000)) << c.name;
    EXPECT_EQ(FieldText(r.errMsg.text), std::string("lapsed ") + c.note) << c.name;
    const std::string line = "order " + ids[i] + " of " + c.code + " placed at ";
    const size_t at = err.find(line);
    EXPECT_EQ(at != std::string::npos, c.warned) << c.name << "\n" << err;
    if (c.warned) {
      EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "warned once: " << err;
    }
  }
  EXPECT_NE(err.find("fillworks: warning: order " + ids[0] +
                     " of sz000999 placed at 2024-01-02 09:45:00 lapsed at 2024-01-02 15:00:00: the bar "
                     "store holds no bar of sz000999\n"),
            std::string::npos)
      << err;
  // Placed after the trade end: lapsed at once, at its own time.
  const TradeQryCollentAns& r = records[FieldText(late.orderId)];
  EXPECT_EQ(FieldText(r.orderStat), "L");
  EXPECT_EQ(FieldText(r.tradeTime), std::to_string(At(0, 15, 30) / 1000));
  EXPECT_EQ(FieldText(r.errMsg.text),
            "lapsed at 2024-01-02 15:30:00: placed after its market's trade end of the day");
  EXPECT_NE(err.find("order " + FieldText(late.orderId) + " of sh600000"), std::string::npos) << err;

  // A cancelled order keeps the time of its cancel.
  const auto pending = Order(At(1, 9, 45), "sh600000", "1", 100, "9.5");
  TradeCancelReqS cancel{};
  PutZeroed(cancel.strategyId, kStrategy);
  PutZeroed(cancel.backtestId, kRun);
  PutZeroed(cancel.reqTime, std::to_string(At(1, 9, 50)));
  PutZeroed(cancel.orderId, FieldText(pending.orderId));
  CAutoRel<IRPCMessage> cancelled(Call("TradeCancel", &cancel, sizeof cancel, sizeof cancel));
  ASSERT_EQ(cancelled->ErrNO(), 0) << cancelled->ErrMsg();
  auto q1 = Query<TradeQryCollentReqS>("0");
  CAutoRel<IRPCMessage> after(Call("TradeQryCollentB", &q1, sizeof q1, sizeof q1));
  bool found = false;
  for (size_t i = 0; i < after->Size() / sizeof(TradeQryCollentAns); ++i) {
    TradeQryCollentAns c;
    std::memcpy(&c, static_cast<const char*>(after->Data()) + i * sizeof c, sizeof c);
    if (FieldText(c.orderId) != FieldText(pending.orderId)) continue;
    found = true;
    EXPECT_EQ(FieldText(c.tradeTime), std::to_string(At(1, 9, 50) / 1000));
  }
  EXPECT_TRUE(found);
}

// The fill comes after the signal: a notice at the order's own time fills nothing, the next one
// fills at the close of the last bar ended by it. An order placed after its market's trade end of
// the day lapses at once; the next day's orders trade again.
TEST_F(FillworksTest, AnOrderFillsOnlyAtANoticeAfterItsTime) {
  auto& bars = host_.bars["sh600000"];  // in time order: the host answers the last ones listed
  bars.insert(bars.begin() + 2, {1, At(0, 10, 1) / 1000, 10.6f});
  Start();
  const auto ord = Order(At(0, 10, 0), "sh600000", "1", 100);
  EXPECT_EQ(Notice(At(0, 10, 0)).count, 0) << "the notice right after the signal";
  const auto n = Notice(At(0, 10, 1));
  EXPECT_EQ(n.count, 1);
  EXPECT_EQ(n.ids, FieldText(ord.orderId));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_DOUBLE_EQ(std::atof(sink_.events[0].successPrice), 10.6)
      << "the 10:01 close, not the 10:00 one";
  EXPECT_EQ(FieldText(sink_.events[0].tradeTime), std::to_string(At(0, 10, 1)));

  // At the day's last notice and after the trade end.
  const auto atClose = Order(At(0, 15, 0), "sh600000", "1", 100);
  EXPECT_EQ(Notice(At(0, 15, 0)).count, 0);
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");
  const auto evening = Order(At(0, 20, 0), "sh600000", "1", 100);
  EXPECT_STREQ(evening.errMsg.status, "S");
  MarketTime("TradeOrderBegin", At(1, 9, 15), "1");
  const auto nextDay = Order(At(1, 9, 30), "sh600000", "1", 100);
  EXPECT_EQ(Notice(At(1, 9, 31)).count, 1) << "only the order of day 1";
  auto q = Query<TradeQryCollentReqS>("0");
  CAutoRel<IRPCMessage> ans(Call("TradeQryCollentB", &q, sizeof q, sizeof q));
  std::map<std::string, std::string> stat;
  for (size_t i = 0; i < ans->Size() / sizeof(TradeQryCollentAns); ++i) {
    TradeQryCollentAns r;
    std::memcpy(&r, static_cast<const char*>(ans->Data()) + i * sizeof r, sizeof r);
    stat[FieldText(r.orderId)] = FieldText(r.orderStat);
  }
  EXPECT_EQ(stat[FieldText(atClose.orderId)], "L");
  EXPECT_EQ(stat[FieldText(evening.orderId)], "L");
  EXPECT_EQ(stat[FieldText(nextDay.orderId)], "F");
}

// An order's time is plain digits of milliseconds (helper/OrderTimeText.h, as the engine's bridge
// reads it): a sign, a blank, a figure of seconds (a moment of January 1970 in milliseconds), a
// moment past 9999-12-31 or a time before the last notice's second (the day before, whose bars the strategy has seen) is
// refused, naming it; none is stored or filled. The last notice's own second is taken.
TEST_F(FillworksTest, AnOrderTimeIsPlainMillisecondsNotBeforeTheLastNotice) {
  Start();
  EXPECT_EQ(Notice(At(1, 9, 31) + 400).count, 0);
  const std::string t = std::to_string(At(0, 9, 31));  // one trading day before the notice
  const struct {
    std::string time, refusal;
  } cases[] = {
      {"+" + t, "fillworks: the order time \"+" + t + "\" is no time: plain digits of milliseconds"},
      {" " + t, "fillworks: the order time \" " + t + "\" is no time: plain digits of milliseconds"},
      {t + " ", "fillworks: the order time \"" + t + " \" is no time: plain digits of milliseconds"},
      {t, "fillworks: the order time 2024-01-02 09:31:00 lies before the last time notice, 2024-01-03 09:31:00"},
      {t.substr(0, t.size() - 3), "fillworks: the order time 1970-01-21 "},
      {"0", "fillworks: an order without a time (0) cannot be placed"},
      {"", "fillworks: an order without a time (0) cannot be placed"},
      // The field's 16 digits: a moment of the year 302,623.
      {"9487698342480000",
       "fillworks: the order time \"9487698342480000\" is no time: past 9999-12-31 23:59:59.999 China time"},
  };
  for (const auto& c : cases) {
    TradeOrderForTacticsReqS r = fwtest::OrderRequest(kStrategy, kRun, 0, "sh600000", "1", 100);
    PutZeroed(r.orderTime, c.time);
    CAutoRel<IRPCMessage> ans(Call("TradeOrderB", &r, sizeof r, sizeof r));
    TradeOrderForTacticsAns a{};
    ASSERT_EQ(ans->Size(), sizeof a);
    std::memcpy(&a, ans->Data(), sizeof a);
    EXPECT_STREQ(a.errMsg.status, "E") << '"' << c.time << '"';
    EXPECT_EQ(FieldText(a.orderId), "");
    EXPECT_EQ(FieldText(a.errMsg.text).substr(0, c.refusal.size()), c.refusal) << '"' << c.time << '"';
  }
  const auto atNotice = Order(At(1, 9, 31), "sh600000", "1", 100);
  EXPECT_STREQ(atNotice.errMsg.status, "S") << FieldText(atNotice.errMsg.text);
  EXPECT_EQ(Notice(At(1, 15, 0)).count, 1) << "the order of the notice's second alone";
  auto q = Query<TradeQryCollentReqS>("0");
  CAutoRel<IRPCMessage> ans(Call("TradeQryCollentB", &q, sizeof q, sizeof q));
  EXPECT_EQ(ans->Size(), sizeof(TradeQryCollentAns)) << "nothing stored of a refused order";
}

// The fill rule: the close of the first bar of the code that ended after the order, at the first
// notice at or after its end (or the first later bar whose price can fill it); never a bar that
// ended at or before the order, whichever notice asks. Daily bars end at 15:00.
TEST_F(FillworksTest, AnOrderFillsAtTheFirstBarEndedAfterIt) {
  struct Case {
    const char* name;
    std::vector<Bar> bars;  // of sh600000
    int64_t orderMs;
    const char* limit;  // "" a market order
    std::vector<int64_t> notices;
    int64_t fillNotice;  // 0: no fill
    float price;
  } cases[] = {
      {"daily bars only: an order at 09:30 fills at the day's close at 15:00",
       {{2, At(-1, 15, 0) / 1000, 9.0f}, {2, At(0, 15, 0) / 1000, 9.5f}},
       At(0, 9, 30), "", {At(0, 9, 31), At(0, 11, 30), At(0, 14, 59), At(0, 15, 0)}, At(0, 15, 0),
       9.5f},
      {"an order of the auction fills at the 09:31 close, not the day before's",
       {{2, At(-1, 15, 0) / 1000, 9.0f}, {1, At(0, 9, 31) / 1000, 9.2f},
        {1, At(0, 9, 32) / 1000, 9.3f}, {2, At(0, 15, 0) / 1000, 9.5f}},
       At(0, 9, 15), "", {At(0, 9, 25), At(0, 9, 30), At(0, 9, 31)}, At(0, 9, 31), 9.2f},
      {"an order at 11:30 fills at the 13:01 close",
       {{1, At(0, 11, 30) / 1000, 9.0f}, {1, At(0, 13, 1) / 1000, 9.1f}},
       At(0, 11, 30), "", {At(0, 11, 30), At(0, 13, 0), At(0, 13, 1)}, At(0, 13, 1), 9.1f},
      {"a notice 50 ms after the order's bar (fill events pending) fills nothing",
       {{1, At(0, 10, 5) / 1000, 9.0f}, {1, At(0, 10, 6) / 1000, 9.1f}},
       At(0, 10, 5), "", {At(0, 10, 5) + 50, At(0, 10, 6)}, At(0, 10, 6), 9.1f},
      {"notices further apart than the bars: the first bar after the order",
       {{1, At(0, 10, 1) / 1000, 9.1f}, {1, At(0, 10, 2) / 1000, 9.2f},
        {1, At(0, 10, 5) / 1000, 9.5f}},
       At(0, 10, 0), "", {At(0, 10, 5)}, At(0, 10, 5), 9.1f},
      {"a buy limit at exactly the next close fills there (float close)",
       {{1, At(0, 9, 31) / 1000, 80.37f}, {1, At(0, 9, 32) / 1000, 80.36f}},
       At(0, 9, 30), "80.37", {At(0, 9, 31)}, At(0, 9, 31), 80.37f},
      {"a buy limit under the next close: the first later bar that can fill it",
       {{1, At(0, 10, 1) / 1000, 10.6f}, {1, At(0, 10, 2) / 1000, 10.5f},
        {1, At(0, 10, 3) / 1000, 10.4f}},
       At(0, 10, 0), "10.5", {At(0, 10, 1), At(0, 10, 3)}, At(0, 10, 3), 10.5f},
      {"no bar ended after the order: the older close is not taken",
       {{1, At(0, 10, 0) / 1000, 9.0f}, {2, At(-1, 15, 0) / 1000, 8.0f}},
       At(0, 10, 0), "", {At(0, 10, 1), At(0, 10, 30), At(0, 14, 59)}, 0, 0},
      {"minute bars that ended before the order: the day's close",
       {{1, At(0, 11, 30) / 1000, 9.0f}, {2, At(0, 15, 0) / 1000, 9.4f}},
       At(0, 13, 30), "", {At(0, 14, 0), At(0, 15, 0)}, At(0, 15, 0), 9.4f},
      {"an order of an earlier day without minute bars (a batch's) fills at that day's close",
       {{2, At(-1, 15, 0) / 1000, 9.0f}, {1, At(0, 9, 31) / 1000, 9.2f}, {2, At(0, 15, 0) / 1000, 9.5f}},
       At(-1, 10, 0), "", {At(0, 9, 31)}, At(0, 9, 31), 9.0f},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    host_.bars["sh600000"] = c.bars;
    sink_.events.clear();
    Start();
    Order(c.orderMs, "sh600000", "1", 100, c.limit);
    int64_t filledAt = 0;
    for (const int64_t t : c.notices) {
      const auto n = Notice(t);
      if (n.count > 0 && !filledAt) filledAt = t;
    }
    EXPECT_EQ(filledAt, c.fillNotice) << c.name;
    if (c.fillNotice) {
      ASSERT_EQ(sink_.events.size(), 1u) << c.name;
      char price[32];
      std::snprintf(price, sizeof price, "%.4f", static_cast<double>(c.price));
      EXPECT_EQ(FieldText(sink_.events[0].successPrice), price) << c.name;
      EXPECT_EQ(FieldText(sink_.events[0].tradeTime), std::to_string(c.fillNotice)) << c.name;
    }
    api_->SetTradeNotify(nullptr);
    api_->Release();
    api_ = nullptr;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no warning of an older close";
}

// Positions are valued at the newest bar ended by the query, minute or daily (a day at its own
// close), and a position's profit of the day is its change in value plus its sales less its buys.
TEST_F(FillworksTest, ValuationTakesTheNewestBarAndTheProfitOfTheDayAddsUp) {
  // A minute bar of day 1 that ends at 15:00 with the day: the daily bar, of the same end, wins.
  auto& bars = host_.bars["sh600000"];
  bars.insert(bars.end() - 1, Bar{1, At(1, 15, 0) / 1000, 11.1f});
  Start();
  Order(At(0, 9, 45), "sh600000", "1", 1000);
  ASSERT_EQ(Notice(At(0, 10, 5)).count, 1);  // 10.5
  const double total0 = Assets(At(0, 15, 40)).total_value;
  Order(At(1, 9, 30), "sh600000", "1", 100);
  ASSERT_EQ(Notice(At(1, 9, 31)).count, 1);  // 11.0
  // The store's closes are 4-byte floats (10.8 is 10.8000001907): valued at the fen's tick.
  const double close0 = 10.8, minute1 = 11.0, close1 = 11.2;
  EXPECT_EQ(double{Assets(At(0, 15, 40)).positions_value}, 10800) << "day 0's close";
  EXPECT_EQ(double{Assets(At(1, 10, 0)).positions_value}, 12100) << "day 1's 09:31 bar";
  EXPECT_EQ(double{Assets(At(1, 15, 0)).positions_value}, 12320) << "day 1's close, as old as its last minute bar";
  EXPECT_EQ(double{Assets(At(1, 15, 40)).positions_value}, 12320)
      << "day 1's close, newer than its last minute bar";
  EXPECT_EQ(double{Assets(At(501, 15, 40)).positions_value}, 12320)
      << "the newest close however far back (a suspension of years)";
  auto pq = Query<TradeQryTakePositionReqS>(std::to_string(At(1, 15, 40)));
  CAutoRel<IRPCMessage> ans(Call("TradeQryTakePositionB", &pq, sizeof pq, sizeof pq));
  ASSERT_EQ(ans->Size(), sizeof(TradeQryTakePositionAnsS));
  const auto* p = static_cast<const TradeQryTakePositionAnsS*>(ans->Data());
  const double change = Assets(At(1, 15, 40)).total_value - total0;
  EXPECT_NEAR(std::atof(p->todayProfit), 1100 * close1 - 1000 * close0 - 100 * minute1, 1e-3);
  EXPECT_NEAR(std::atof(p->todayProfit), change, 1e-3);
}

// Money in whole fen: a fill at the close taken to the security's tick (without market rules to
// ask, that of a security without a rule: 0.00001 yuan), its amount from that price, each fee rounded to the fen (halves up,
// from the rates exactly as written), and the cash, values and records in whole fen.
TEST_F(FillworksTest, MoneyIsKeptInWholeFen) {
  // 104.55 and 104.57 are kept as 104.5500030518 and 104.5699996948 by the store's 4-byte floats.
  host_.bars["sh601000"] = {{1, At(0, 10, 0) / 1000, 104.55f}, {1, At(1, 10, 0) / 1000, 104.57f}};
  host_.bars["sh510300"] = {{1, At(0, 10, 0) / 1000, 2.3456f}};
  Start(R"({"initial_cash": 1000000.004})");
  Fees();
  Order(At(0, 9, 45), "sh601000", "1", 3000);
  TradeOrderForTacticsReqS fund =
      fwtest::OrderRequest(kStrategy, kRun, At(0, 9, 45), "sh510300", "1", 7);
  PutZeroed(fund.fundType, "3");
  CAutoRel<IRPCMessage> placed(Call("TradeOrderB", &fund, sizeof fund, sizeof fund));
  ASSERT_EQ(Notice(At(0, 10, 0)).count, 2);
  Order(At(1, 9, 45), "sh601000", "2", 3000);
  ASSERT_EQ(Notice(At(1, 10, 0)).count, 1);
  ASSERT_EQ(sink_.events.size(), 3u);
  struct Fill {
    const char *price, *amount, *fee, *profit;
  } fills[] = {
      // 313,650.00 x 0.0003 = 94.095: 94.10.
      {"104.5500", "313650.0000", "94.1000", "0.0000"},
      // 7 x 2.3456 = 16.4192: 16.42; no rates for funds. (The record's price has 4 decimals.)
      {"2.3456", "16.4200", "0.0000", "0.0000"},
      // Commission 94.113 -> 94.11, stamp 313.71; the profit less the whole cost of the buy.
      {"104.5700", "313710.0000", "407.8200", "-441.9200"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = sink_.events[i];
    EXPECT_EQ(FieldText(e.successPrice), fills[i].price) << i;
    EXPECT_EQ(FieldText(e.tradedAmt), fills[i].amount) << i;
    EXPECT_EQ(FieldText(e.commission), fills[i].fee) << i;
    EXPECT_EQ(FieldText(e.profitOutQrt), fills[i].profit) << i;
  }
  // 1,000,000.00 - 313,744.10 - 16.42 + 313,302.18, valued at 2.3456 x 7 = 16.42.
  const auto a = Assets(At(1, 10, 0));
  EXPECT_EQ(double{a.available_cash}, 999541.66);  // (a packed record: fields by value)
  EXPECT_EQ(double{a.positions_value}, 16.42);
  EXPECT_EQ(double{a.total_value}, 999558.08);
  auto q = Query<TradeQryTakePositionReqS>(std::to_string(At(1, 10, 0)));
  CAutoRel<IRPCMessage> texts(Call("TradeQryTakePositionB", &q, sizeof q, sizeof q));
  ASSERT_EQ(texts->Size(), sizeof(TradeQryTakePositionAnsS));
  const auto* p = static_cast<const TradeQryTakePositionAnsS*>(texts->Data());
  EXPECT_EQ(FieldText(p->orderPriceClose), "2.3456");
  EXPECT_EQ(FieldText(p->secValue), "16.4200");
  EXPECT_EQ(FieldText(p->costAmt), "16.4200");
}

// Ex-rights credits in integers from the ratios as recorded: bonus shares rounded down exactly
// (83,886,100 x 2.8 / 10 is 23,488,108, which the product in doubles misses by one), the cash
// dividend to the fen, halves up.
TEST(FillworksBooks, ExRightsAreCreditedInIntegers) {
  const struct {
    int64_t held;
    double bonusPer10, cashPer10;
    int64_t bonus, cashFen;
  } cases[] = {
      {83886100, 2.8, 0, 23488108, 0},
      {1000, 8, 2.52, 800, 25200},
      {5, 0, 0.01, 0, 1},          // 0.005 yuan: a fen
      {3, 3.3, 0.3333, 0, 10},     // 0.99 shares; 0.09999 yuan
      {123456789, 0, 4.1, 0, 5061728349},
      // The ratios as recorded (10/3 is stored as 3.3333333333333335), not cut to millionths.
      {300, 10.0 / 3, 0, 100, 0},
      {3000000, 10.0 / 3, 10.0 / 3, 1000000, 100000000},
      {10000000, 0.1234567, 0, 123456, 0},
  };
  for (const auto& c : cases) {
    fillworks::Account a;
    a.cashFen = 0;
    a.positions["sz300750"].qty = c.held;
    const auto events = [&](const std::string&, int64_t, int64_t day) {
      return std::vector<fillworks::ExRights>{{day, 3, c.bonusPer10, c.cashPer10, 0, 0}};
    };
    a.CreditExRights(10, 1000, events);  // the first notice only notes its day
    a.CreditExRights(11, 2000, events);
    EXPECT_EQ(a.positions["sz300750"].qty, c.held + c.bonus) << c.held;
    EXPECT_EQ(a.cashFen, c.cashFen) << c.held;
    ASSERT_EQ(a.credits.size(), 1u);
    EXPECT_EQ(a.credits[0].exDay, 11);
  }
}

// ---- the books' bounds: 10^15 yuan, 2,147,483,647 shares in a holding ----

// A fill whose figures the books cannot hold is refused with the refusal event and its reason,
// never cut to the bound: the cash and the holding stay as they were.
TEST_F(FillworksTest, AFillPastTheBooksBoundsIsRefusedWithItsReason) {
  // sh600100 closes at 0.01 on day 0 and at 10.00 on day 1; sh600000 at 10.00 at 09:31 on day 0.
  host_.bars["sh600100"] = {{1, At(0, 10, 0) / 1000, 0.01f}, {1, At(1, 10, 0) / 1000, 10.0f}};
  Start(R"({"initial_cash": 1e15})");
  Order(At(0, 9, 30), "sh600000", "1", 200'000'000'000'000);  // 2 x 10^15 yuan
  Order(At(0, 9, 45), "sh600100", "1", 2'147'483'648);
  Order(At(0, 9, 45), "sh600100", "1", 2'147'483'647);  // 21,474,836.47 yuan
  ASSERT_EQ(Notice(At(0, 10, 0)).count, 1);
  Order(At(0, 10, 5), "sh600100", "1", 1);
  // 21,474,836,470.00 yuan into a cash 21,474,836.47 below the bound.
  Order(At(1, 9, 45), "sh600100", "2", 2'147'483'647);
  ASSERT_EQ(Notice(At(1, 10, 0)).count, 0);
  // Each refusal keeps the time of the notice that refused it, as a fill does (ms in the event,
  // seconds in the order query: the result table's update_time).
  const struct {
    const char *func, *stat, *reason;
    int64_t at;
  } events[] = {
      {"TradeOrderRefused", "R", "the amount passes the books' bound of 10^15 yuan", At(0, 10, 0)},
      {"TradeOrderRefused", "R", "the holding would pass 2147483647 shares", At(0, 10, 0)},
      {"TradeFillNotify", "F", "", At(0, 10, 0)},
      {"TradeOrderRefused", "R", "the holding would pass 2147483647 shares", At(1, 10, 0)},
      {"TradeOrderRefused", "R", "the cash would pass the books' bound of 10^15 yuan", At(1, 10, 0)},
  };
  ASSERT_EQ(sink_.events.size(), std::size(events));
  auto all = Query<TradeQryCollentReqS>("0");
  CAutoRel<IRPCMessage> orders(Call("TradeQryCollentB", &all, sizeof all, sizeof all));
  std::map<std::string, std::string> updated;  // by order id: the query's tradeTime
  for (size_t i = 0; i < orders->Size() / sizeof(TradeQryCollentAns); ++i) {
    TradeQryCollentAns r;
    std::memcpy(&r, static_cast<const char*>(orders->Data()) + i * sizeof r, sizeof r);
    updated[FieldText(r.orderId)] = FieldText(r.tradeTime);
  }
  for (size_t i = 0; i < std::size(events); ++i) {
    EXPECT_EQ(sink_.funcs[i], events[i].func) << i;
    EXPECT_EQ(FieldText(sink_.events[i].orderStat), events[i].stat) << i;
    EXPECT_EQ(FieldText(sink_.events[i].errMsg.text), events[i].reason) << i;
    EXPECT_EQ(FieldText(sink_.events[i].tradeTime), std::to_string(events[i].at)) << i;
    EXPECT_EQ(updated[FieldText(sink_.events[i].orderId)], std::to_string(events[i].at / 1000)) << i;
  }
  EXPECT_EQ(FieldText(sink_.events[2].tradedAmt), "21474836.4700");
  const auto a = Assets(At(1, 10, 0));
  EXPECT_EQ(double{a.available_cash}, 99'999'997'852'516'353 / 100.0);
  EXPECT_EQ(double{a.positions_value}, 21'474'836'470.0);
  auto q = Query<TradeQryTakePositionReqS>(std::to_string(At(1, 10, 0)));
  CAutoRel<IRPCMessage> held(Call("TradeQryTakePositionBForUser", &q, sizeof q, sizeof q));
  ASSERT_EQ(held->Size(), sizeof(TradeQryTakePositionNumValueAnsS));
  const auto* holding = static_cast<const TradeQryTakePositionNumValueAnsS*>(held->Data());
  EXPECT_EQ(int32_t{holding->total_amount}, INT32_MAX);
}

// Cash 10^15 in each of two accounts; 93 codes close at 0.01, at 100 the next day and at 1,000,000
// the day after. A buy of 10^15 shares of each code would hold more shares than the records
// answer: all refused, the account unchanged. The most a holding takes, 2,147,483,647 shares of
// each, fills; the next day the total (a cash near 10^15 and 19,971,597,917,100 yuan of shares)
// passes the bound, and the day after each holding's value does too (their sum would pass even 64
// bits): the answers say so and give no such figure, and none holds a negative or wrapped one.
TEST_F(FillworksTest, NinetyThreeHoldingsPastTheBoundAreRefusedOrReportedNeverWrapped) {
  constexpr char kMost[] = "strat-most";
  std::vector<TradeOrderForTacticsReqS> orders;
  for (int i = 0; i < 93; ++i) {
    const std::string code = "sh601" + std::to_string(100 + i);
    host_.bars[code] = {{1, At(0, 10, 0) / 1000, 0.01f},
                        {1, At(1, 10, 0) / 1000, 100.0f},
                        {1, At(2, 10, 0) / 1000, 1e6f}};
    orders.push_back(fwtest::OrderRequest(kStrategy, kRun, At(0, 9, 45), code, "1", 1'000'000'000'000'000));
    orders.push_back(fwtest::OrderRequest(kMost, kRun, At(0, 9, 45), code, "1", 2'147'483'647));
  }
  Start(R"({"initial_cash": 1e15})");
  {
    CAutoRel<IRPCMessage> placed(
        Call("TradeOrderBat", orders.data(), orders.size() * sizeof orders[0], sizeof orders[0]));
    ASSERT_EQ(placed->Size(), orders.size() * sizeof(TradeOrderForTacticsAns));
  }
  ASSERT_EQ(Notice(At(0, 10, 0)).count, 93);
  size_t refused = 0;
  for (size_t i = 0; i < sink_.events.size(); ++i)
    refused += sink_.funcs[i] == "TradeOrderRefused" &&
               FieldText(sink_.events[i].errMsg.text) == "the holding would pass 2147483647 shares";
  EXPECT_EQ(refused, 93u);
  const auto untouched = Assets(At(1, 10, 0));
  EXPECT_EQ(double{untouched.total_value}, 1e15);
  EXPECT_EQ(double{untouched.positions_value}, 0.0);

  // The position texts the result tables store: every figure there is a figure, or none.
  auto positionTexts = [&](int64_t ms) {
    auto q = Query<TradeQryTakePositionReqS>(std::to_string(ms));
    PutZeroed(q.strategyId, kMost);
    CAutoRel<IRPCMessage> ans(Call("TradeQryTakePositionB", &q, sizeof q, sizeof q));
    std::vector<TradeQryTakePositionAnsS> out(ans->Size() / sizeof(TradeQryTakePositionAnsS));
    if (!out.empty()) std::memcpy(out.data(), ans->Data(), ans->Size());
    for (const auto& p : out)
      for (const auto* figure : {p.costAmt, p.todayProfit, p.profit, p.secValue, p.marketValue})
        EXPECT_NE(figure[0], '-') << FieldText(p.secCd);
    return out;
  };
  const struct {
    int day;
    const char* error;  // of the asset answer
    double positions;
    const char* secValue;  // of each position ("": none, the record's error says why)
  } days[] = {
      {1, "fillworks: the total value passes the books' bound of 10^15 yuan", 19'971'597'917'100.0,
       "214748364700.000"},
      {2, "fillworks: the positions' value passes the books' bound of 10^15 yuan", 0, ""},
  };
  for (const auto& d : days) {
    const auto most = Assets(At(d.day, 10, 0), kMost);
    EXPECT_EQ(FieldText(most.errMsg.status), "E") << d.day;
    EXPECT_EQ(FieldText(most.errMsg.text), d.error) << d.day;
    // The double nearest to the fen figure (not the fen rounded to a double first).
    EXPECT_EQ(double{most.available_cash}, 999'998'002'840'208.29) << d.day;
    EXPECT_EQ(double{most.positions_value}, d.positions) << d.day;
    EXPECT_EQ(double{most.total_value}, 0.0) << d.day;
    const auto texts = positionTexts(At(d.day, 10, 0));
    ASSERT_EQ(texts.size(), 93u) << d.day;
    for (const auto& p : texts) {
      EXPECT_EQ(FieldText(p.holdQty), "2147483647");
      EXPECT_EQ(FieldText(p.secValue), d.secValue) << d.day;
      EXPECT_EQ(FieldText(p.errMsg.status), *d.secValue ? "S" : "E") << d.day;
    }
  }
}

// Cash past the books' bound is refused, never cut: by "TradeSetAccountCash" (the account keeps
// its cash), and as the options' initial_cash (no trade object).
TEST_F(FillworksTest, CashPastTheBoundIsRefused) {
  Start();
  const struct {
    const char* cash;
    double kept;
  } given[] = {
      {"1000000000000000", 1e15},
      {"1000000000000001", 1e15},
      {"9223372036854776", 1e15},  // 100 times it passes 64 bits
      {"50000", 50000},
      {"-1", 50000},
  };
  for (const auto& g : given) {
    TradeSetAccountCashReqS cash{};
    PutZeroed(cash.strategyId, kStrategy);
    PutZeroed(cash.backtestId, kRun);
    PutZeroed(cash.field162, g.cash);
    CAutoRel<IRPCMessage> ans(Call("TradeSetAccountCash", &cash, sizeof cash, sizeof cash));
    EXPECT_EQ(ans->ErrNO() == 0, g.kept == std::atof(g.cash)) << g.cash;
    EXPECT_EQ(Assets(At(0, 9, 40)).available_cash, g.kept) << g.cash;
  }
  const struct {
    const char* json;
    bool made;
  } options[] = {
      {R"({"initial_cash": 1e15})", true},
      {R"({"initial_cash": "1000000000000000"})", true},
      {R"({"start_time": "2024-01-02 09:30:00"})", true},
      {R"({"initial_cash": 1000000000000001})", false},
      {R"({"initial_cash": 1000000000000000.001})", false},  // its double is 1e15
      {R"({"initialCash": 1e15})", true},                  // the field's JSON name, as the engine reads it
      {R"({"initialCash": 2e15})", false},
      {R"({"initial_cash": null})", false},
      {R"({"initial_cash": -0.001})", false},
      {R"({"initial_cash": 9.3e15})", false},
      {R"({"initial_cash": "2e15"})", false},
      {R"({"initial_cash": -1})", false},
      {R"({"initial_cash": "a lot"})", false},
  };
  for (const auto& o : options) {
    ITradeApi* api = create_(&host_, nullptr, o.json);
    EXPECT_EQ(api != nullptr, o.made) << o.json;
    if (api) api->Release();
  }
}

// The run's set-up settles the account's starting cash: the cost request's field at 159 (the "%f"
// text, cut to 16 characters) keeps the options' figure exactly as written when it is that
// figure's field text or empty, and is the cash a strategy changed it to otherwise. After
// "TradeInit", and in a live run, the field is not read; one that is no cash from 0 to 10^15
// refuses the request. Money answers as the double nearest to the fen figure. A batch backtest
// ("TradeOrderBat3") trades from that starting cash, and its answer names it in fen.
TEST_F(FillworksTest, TheSetUpsCostRequestSettlesTheStartingCash) {
  const std::string million = R"({"initial_cash": 1000000})";
  const std::string large = R"({"initial_cash": 123456789012345.67})";
  const struct {
    std::string json;
    const char* field;
    bool begunBefore;
    int error;
    double cash;
    const char* batchFen;  // the starting cash a batch trades from
  } cases[] = {
      {large, "123456789012345.", false, 0, 123456789012345.67, "12345678901234567"},  // the options' own, cut
      {large, "", false, 0, 123456789012345.67, "12345678901234567"},
      {million, "1000000.000000", false, 0, 1e6, "100000000"},
      {million, "2000000.000000", false, 0, 2e6, "200000000"},
      {million, "80000000000000.1", false, 0, 80000000000000.1, "8000000000000010"},
      {million, "999999999999.99", false, 0, 999999999999.99, "99999999999999"},
      {million, "2000000.000000", true, 0, 1e6, "100000000"},  // a strategy's own request during the run
      {R"({"initial_cash": 1000000, "strategy_mode": "MODE_SIMULA"})", "5.000000", false, 0, 1e6, "100000000"},
      {million, "abc", false, -1, 1e6, "100000000"},
      {million, "-5.000000", false, -1, 1e6, "100000000"},
      {million, "1e16", false, -1, 1e6, "100000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " " + c.field);
    api_ ? Restart(c.json) : Start(c.json.c_str());
    if (c.begunBefore) {
      ASSERT_EQ(Init(kJan2), InitAnswer{});
    }
    Fees(c.field, c.error);
    if (!c.begunBefore) {
      ASSERT_EQ(Init(kJan2), InitAnswer{});
    }
    // Copied out of the packed record before comparing.
    const double cash = Assets(At(0, 9, 40)).available_cash;
    const double total = Assets(At(0, 9, 40)).total_value;
    EXPECT_EQ(cash, c.cash);
    EXPECT_EQ(total, c.cash);
    EXPECT_EQ(BatchCash(kRun), c.batchFen);
  }
}

// A batch trades from its own account's starting cash: that of its items' backtest id, else the
// run's (the options' backtest_id), else the options' cash; another account's set-up changes
// nothing of it.
TEST_F(FillworksTest, ABatchTradesFromItsOwnAccountsStartingCash) {
  Start(R"({"initial_cash": 1000000, "backtest_id": "run-1"})");
  EXPECT_EQ(BatchCash("b3"), "100000000");
  Fees("2000000.000000");
  Fees("3000000.000000", 0, "strat-2", "run-2");
  const struct {
    const char* backtestId;
    const char* fen;
  } cases[] = {{kRun, "200000000"}, {"run-2", "300000000"}, {"b3", "200000000"}};
  for (const auto& c : cases) EXPECT_EQ(BatchCash(c.backtestId), c.fen) << c.backtestId;
}

// A credit the books cannot hold is not made, and says why: a dividend taking the cash past 10^15
// yuan, bonus shares taking the holding past 2,147,483,647 shares.
TEST(FillworksBooks, ACreditPastTheBoundIsRefusedWithItsReason) {
  const struct {
    int64_t cashFen, held;
    double bonusPer10, cashPer10;
    int64_t credited;  // fen or shares
    const char* refused;
  } cases[] = {
      {fillworks::kMaxFen - 100, 1000, 0, 0.01, 100, ""},  // a yuan up to the bound
      {fillworks::kMaxFen - 99, 1000, 0, 0.01, 0,
       "the cash would pass the books' bound of 10^15 yuan (cash dividend 100 fen, bonus shares 0 "
       "on 1000 held)"},
      {0, 1'952'257'861, 1, 0, 195'225'786, ""},  // up to 2,147,483,647 shares
      {0, 1'952'257'871, 1, 0, 0,
       "the holding would pass 2147483647 shares (cash dividend 0 fen, bonus shares 195225787 on "
       "1952257871 held)"},
  };
  for (const auto& c : cases) {
    fillworks::Account a;
    a.cashFen = c.cashFen;
    a.positions["sz300750"].qty = c.held;
    const auto events = [&](const std::string&, int64_t, int64_t day) {
      return std::vector<fillworks::ExRights>{{day, 3, c.bonusPer10, c.cashPer10, 0, 0}};
    };
    a.CreditExRights(10, 1000, events);
    a.CreditExRights(11, 2000, events);
    ASSERT_EQ(a.credits.size(), 1u) << c.held;
    EXPECT_EQ(a.credits[0].refused, c.refused) << c.held;
    EXPECT_EQ(a.credits[0].cashFen + a.credits[0].bonusQty, c.credited) << c.held;
    EXPECT_EQ(a.cashFen + a.positions["sz300750"].qty, c.cashFen + c.held + c.credited) << c.held;
  }
}

// Money in a record's 16-character text field: four decimals as the records print it, fewer
// (rounded) where the field holds no more, nothing past the books' bound.
TEST(FillworksBooks, MoneyTextsFitTheirFieldOrAreNone) {
  const struct {
    int64_t fen;
    const char* text;
  } cases[] = {
      {1234, "12.3400"},
      {-3, "-0.0300"},
      {0, "0.0000"},
      {2'147'483'647, "21474836.4700"},
      {1'234'567'890'123'456, "12345678901234.6"},
      {99'999'997'852'516'353, "999999978525164"},
      {fillworks::kMaxFen, "1000000000000000"},
      // 17 characters: the whole field, without a zero byte.
      {-fillworks::kMaxFen, "-1000000000000000"},
      {-fillworks::kMaxFen + 50, "-1000000000000000"},
      {-fillworks::kMaxFen + 51, "-999999999999999"},
      {fillworks::kMaxFen + 1, ""},
      {-fillworks::kMaxFen - 1, ""},
  };
  for (const auto& c : cases) {
    char field[17];
    std::memset(field, 'x', sizeof field);
    EXPECT_EQ(fillworks::PutYuan(field, c.fen), *c.text != '\0') << c.fen;
    EXPECT_EQ(FieldText(field), c.text) << c.fen;
  }
}

// A limit price is refused when placed unless the order record's price field ("%.4f", 16
// characters) holds it as written.
TEST_F(FillworksTest, ALimitPriceTheRecordCannotHoldIsRefused) {
  Start();
  struct Case {
    const char* price;
    bool accepted;
  } cases[] = {{"10.5", true},      {"10.1234", true}, {"99999999999.5", true},
               {"10.12345", false}, {"1e308", false},  {"100000000000", false}};
  for (const auto& c : cases) {
    const auto a = Order(At(0, 9, 45), "sh600000", "1", 100, c.price);
    EXPECT_STREQ(a.errMsg.status, c.accepted ? "S" : "E") << c.price;
    if (!c.accepted) {
      EXPECT_TRUE(FieldText(a.orderId).empty()) << c.price;
      EXPECT_NE(FieldText(a.errMsg.text).find(std::string("limit price ") + c.price),
                std::string::npos)
          << FieldText(a.errMsg.text);
    }
  }
}

// The end-of-day queries of the result tables, and the account snapshots a resumed run starts from.
TEST_F(FillworksTest, DayQueriesAndAccountSnapshots) {
  char tmpl[] = "/tmp/fillworks-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string inst = tmpl;
  ASSERT_EQ(system(("mkdir -p " + inst + "/Temporary").c_str()), 0);
  const auto json = [&](const char* writeType) {
    return std::string(
               R"({"initial_cash": 100000, "start_time": "2024-01-02 09:30:00", "install_path": ")") +
           inst + R"(", "write_type": ")" + writeType + R"("})";
  };
  // "TradeInit" at a start; a resume without the snapshot of the day before it is refused with a
  // text naming that day.
  const auto init = [&](int64_t startSeconds, const std::string& refusal = "") {
    const InitAnswer answer = Init(startSeconds);
    if (refusal.empty()) {
      EXPECT_EQ(answer, InitAnswer{});
    } else {
      EXPECT_EQ(answer.error, -1) << answer;
      EXPECT_NE(answer.text.find(refusal), std::string::npos) << answer;
    }
  };
  const auto restart = [&](const char* writeType, int64_t startSeconds,
                           const std::string& refusal = "") {
    Restart(json(writeType));
    init(startSeconds, refusal);
  };
  Start(json("0").c_str());
  init(kJan2);
  const auto buy = Order(At(0, 9, 45), "sh600000", "1", 1000);
  ASSERT_EQ(Notice(At(0, 10, 5)).count, 1);  // fills at 10.5

  // Orders as the result tables read them: side "0" for a buy, times in seconds.
  auto q = Query<TradeQryCollentReqS>(std::to_string(At(0, 15, 40)));
  {
    CAutoRel<IRPCMessage> ans(Call("TradeQryCollentB", &q, sizeof q, sizeof q));
    ASSERT_EQ(ans->Size(), sizeof(TradeQryCollentAns));
    TradeQryCollentAns o;
    std::memcpy(&o, ans->Data(), sizeof o);
    EXPECT_EQ(FieldText(o.orderSide), "0");
    EXPECT_EQ(FieldText(o.orderTime), std::to_string(At(0, 9, 45) / 1000));
    EXPECT_EQ(FieldText(o.tradeTime), std::to_string(At(0, 10, 5) / 1000));
    // Byte for byte the record the fill event carried (zero after every text's end), but for the
    // side and the times.
    ASSERT_FALSE(sink_.events.empty());
    TradeQryCollentAns e = sink_.events.back();
    EXPECT_EQ(FieldText(e.orderSide), "1");
    EXPECT_EQ(FieldText(e.orderTime), std::to_string(At(0, 9, 45)));
    EXPECT_EQ(FieldText(e.tradeTime), std::to_string(At(0, 10, 5)));
    std::memcpy(e.orderSide, o.orderSide, sizeof e.orderSide);
    std::memcpy(e.orderTime, o.orderTime, sizeof e.orderTime);
    std::memcpy(e.tradeTime, o.tradeTime, sizeof e.tradeTime);
    EXPECT_EQ(std::memcmp(&e, &o, sizeof o), 0);
  }
  // Positions: one text record of 980 bytes, valued at the day's own close; the profit of the day
  // is that value less what the buy cost.
  auto pq = Query<TradeQryTakePositionReqS>(std::to_string(At(0, 15, 40)));
  {
    CAutoRel<IRPCMessage> ans(Call("TradeQryTakePositionB", &pq, sizeof pq, sizeof pq));
    ASSERT_EQ(ans->GetItemSize(), 980u);
    ASSERT_EQ(ans->Size(), 980u);
    TradeQryTakePositionAnsS p;
    std::memcpy(&p, ans->Data(), sizeof p);
    EXPECT_EQ(FieldText(p.secCd), "600000");
    EXPECT_EQ(FieldText(p.market), "sh");
    EXPECT_EQ(FieldText(p.openQty), "1000");
    EXPECT_EQ(FieldText(p.todayQuantit), "1000");
    EXPECT_EQ(FieldText(p.availableQty), "0");
    EXPECT_EQ(FieldText(p.orderPriceClose), "10.8000");
    EXPECT_EQ(FieldText(p.secValue), "10800.0000");  // 1000 x the float close 10.8 at its tick
    EXPECT_EQ(FieldText(p.todayProfit), "300.0000");
    EXPECT_EQ(FieldText(p.buyAllAmtToday), "10500.0000");
    EXPECT_EQ(FieldText(p.sellAllAmtToday), "0.0000");
  }
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");  // snapshot of day 0
  const double cashDay0 = Assets(At(0, 15, 40)).available_cash;
  EXPECT_DOUBLE_EQ(cashDay0, 100000 - 10500);
  Order(At(1, 9, 30), "sh600000", "2", 400);
  ASSERT_EQ(Notice(At(1, 9, 31)).count, 1);

  // Orders: "0" or empty asks for every day's; a time for its China day only. Positions at a time
  // are those after the last notice at or before it: the day 1 sale is undone at day 0's close.
  const std::string day0 = std::to_string(At(0, 15, 40)), day1 = std::to_string(At(1, 15, 40));
  struct Case {
    std::string reqTime;
    size_t orders;
    std::string held, available;
  } cases[] = {{"0", 2, "600", "600"},
               {"", 2, "600", "600"},
               {day1, 1, "600", "600"},
               {day0, 1, "1000", "0"},
               {std::to_string(At(1, 9, 30)), 1, "1000", "1000"}};
  for (const auto& c : cases) {
    TradeQryCollentReqS oq = q;
    std::memset(oq.reqTime, 0, sizeof oq.reqTime);
    PutZeroed(oq.reqTime, c.reqTime);
    CAutoRel<IRPCMessage> orders(Call("TradeQryCollentB", &oq, sizeof oq, sizeof oq));
    EXPECT_EQ(orders->Size(), c.orders * sizeof(TradeQryCollentAns)) << c.reqTime;
    TradeQryTakePositionReqS hq = pq;
    std::memset(hq.reqTime, 0, sizeof hq.reqTime);
    PutZeroed(hq.reqTime, c.reqTime);
    CAutoRel<IRPCMessage> held(Call("TradeQryTakePositionB", &hq, sizeof hq, sizeof hq));
    ASSERT_EQ(held->Size(), 980u) << c.reqTime;
    const auto* p = static_cast<const TradeQryTakePositionAnsS*>(held->Data());
    EXPECT_EQ(FieldText(p->openQty), c.held) << c.reqTime;
    EXPECT_EQ(FieldText(p->availableQty), c.available) << c.reqTime;
    CAutoRel<IRPCMessage> num(Call("TradeQryTakePositionBForUser", &hq, sizeof hq, sizeof hq));
    ASSERT_EQ(num->Size(), sizeof(TradeQryTakePositionNumValueAnsS)) << c.reqTime;
    EXPECT_EQ(std::to_string(
                  static_cast<const TradeQryTakePositionNumValueAnsS*>(num->Data())->total_amount),
              c.held)
        << c.reqTime;
  }

  // A resumed run starting on day 1 gets the account of day 0's end, and order numbers go on.
  restart("1", kJan2 + kDay);
  EXPECT_DOUBLE_EQ(Assets(At(1, 9, 0)).available_cash, cashDay0);
  CAutoRel<IRPCMessage> held(Call("TradeQryTakePositionB", &pq, sizeof pq, sizeof pq));
  ASSERT_EQ(held->Size(), 980u);
  EXPECT_EQ(FieldText(static_cast<const TradeQryTakePositionAnsS*>(held->Data())->openQty), "1000");
  const auto next = Order(At(1, 9, 45), "sh600000", "2", 1000);
  EXPECT_EQ(FieldText(next.errMsg.status), "S") << FieldText(next.errMsg.text);
  EXPECT_NE(FieldText(next.orderId), FieldText(buy.orderId));
  // A resume two days on needs the snapshot of day 1, not day 0's.
  restart("1", kJan2 + 2 * kDay, "最近的账户快照是 2024-01-02 的, 不是 2024-01-03 的");
  // Starting on the run's own first day nothing was stored: a fresh account, the snapshots dropped.
  restart("1", kJan2);
  EXPECT_DOUBLE_EQ(Assets(At(0, 9, 0)).available_cash, 100000);
  restart("1", kJan2 + kDay, "没有账户快照 (应为 2024-01-02 的快照)");
  // A run that does not resume drops the snapshots too.
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");
  restart("0", kJan2 + kDay);
  restart("1", kJan2 + kDay, "没有账户快照");
  ASSERT_EQ(system(("rm -rf " + inst).c_str()), 0);
}

// The snapshots keep money as the books do, in whole fen marked as such: a run started with
// 123,456,789,012,345.67 yuan (a double holds it as ...671875, 100 times that as ...568 fen) resumes
// with that figure to the fen and saves it so again. A snapshot written before, in yuan, still
// resumes, read as yuan; a row whose money does not read refuses the resume, saying why.
TEST_F(FillworksTest, SnapshotsKeepTheFen) {
  char tmpl[] = "/tmp/fillworks-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string inst = tmpl, file = inst + "/Temporary/fillworks_accounts.db";
  ASSERT_EQ(system(("mkdir -p " + inst + "/Temporary").c_str()), 0);
  const auto json = [&](const char* writeType, const char* cash) {
    return std::string(R"({"initial_cash": )") + cash +
           R"(, "strategy_mode": 3, "start_time": "2024-01-02 09:30:00", "install_path": ")" + inst +
           R"(", "write_type": ")" + writeType + R"("})";
  };
  const auto sql = [&](const std::string& statement) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(
                  db, statement.c_str(),
                  [](void* rows, int n, char** v, char**) {
                    for (int i = 0; i < n; ++i) static_cast<std::vector<std::string>*>(rows)->push_back(v[i] ? v[i] : "");
                    return 0;
                  },
                  &out, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  };
  const auto row = [&](int day) {
    return sql("SELECT cash, money_unit, positions FROM account_snapshot WHERE day = " +
               std::to_string((kJan2 + 8 * 3600) / kDay + day));
  };
  Start(json("0", "123456789012345.67").c_str());
  ASSERT_EQ(Init(kJan2), InitAnswer{});
  Order(At(0, 9, 45), "sh600000", "1", 1000);
  ASSERT_EQ(Notice(At(0, 10, 5)).count, 1);  // 10,500.00 yuan, no fee
  MarketTime("TradeOrderEnd", At(0, 15, 0), "1");
  const std::vector<std::string> day0 = {"12345678900184567", "fen", "sh600000\t1000\t19724\t1000\t1050000\tsh\t1\n"};
  EXPECT_EQ(row(0), day0);
  Restart(json("1", "5"));
  ASSERT_EQ(Init(kJan2 + kDay), InitAnswer{});
  MarketTime("TradeOrderEnd", At(1, 15, 0), "1");
  EXPECT_EQ(row(1), day0);  // the account as the resumed run took it

  // A file written before money was kept in fen: its rows hold yuan, and it has no unit column.
  ASSERT_EQ(system(("rm -f " + file + "*").c_str()), 0);
  sql("CREATE TABLE account_snapshot (strategy_id TEXT NOT NULL, backtest_id TEXT NOT NULL, day INTEGER NOT NULL, "
      "cash TEXT NOT NULL, order_seq INTEGER NOT NULL, positions TEXT NOT NULL, PRIMARY KEY (strategy_id, "
      "backtest_id, day));"
      "INSERT INTO account_snapshot VALUES ('" + std::string(kStrategy) + "', '" + kRun + "', 19724, "
      "'1000000.5', 7, 'sh600000\t1000\t19723\t0\t10500.25\tsh\t1\n')");
  Restart(json("1", "5"));
  ASSERT_EQ(Init(kJan2 + kDay), InitAnswer{});
  EXPECT_DOUBLE_EQ(Assets(At(1, 9, 0)).available_cash, 1000000.5);
  auto held = Query<TradeQryTakePositionReqS>(std::to_string(At(1, 9, 0)));
  CAutoRel<IRPCMessage> texts(Call("TradeQryTakePositionB", &held, sizeof held, sizeof held));
  ASSERT_EQ(texts->Size(), sizeof(TradeQryTakePositionAnsS));
  EXPECT_EQ(FieldText(static_cast<const TradeQryTakePositionAnsS*>(texts->Data())->costAmt), "10500.2500");
  MarketTime("TradeOrderEnd", At(1, 15, 0), "1");
  EXPECT_EQ(row(0), std::vector<std::string>({"1000000.5", "yuan", "sh600000\t1000\t19723\t0\t10500.25\tsh\t1\n"}));
  EXPECT_EQ(row(1), std::vector<std::string>({"100000050", "fen", "sh600000\t1000\t19723\t0\t1050025\tsh\t1\n"}));

  // Money that does not read is no account to go on from.
  const struct {
    const char* change;
    const char* refusal;
  } unreadable[] = {
      {"money_unit = 'cents'", "keeps its money in an unknown unit \"cents\""},
      {"cash = '1000000.5'", "holds a cash that is no figure: \"1000000.5\""},
      {"positions = 'sh600000\t1000\t-1\t0\t1e3\tsh\t1\n'",
       "holds a cost of sh600000 that is no figure: \"1e3\""},
      // A NUL byte would cut the text there: what is left reads, and is not the account saved.
      {"cash = '1000' || char(0) || '0050'", "holds a NUL byte in its cash"},
      {"positions = 'sh600000\t1000\t-1\t0\t197' || char(0) || '25\tsh\t1\n'",
       "holds a NUL byte in its positions"},
      {"money_unit = 'fen' || char(0) || 'x'", "holds a NUL byte in its money_unit"},
  };
  for (const auto& u : unreadable) {
    sql("UPDATE account_snapshot SET money_unit = 'fen', cash = '100000050', positions = '' WHERE day = 19725;"
        "UPDATE account_snapshot SET " + std::string(u.change) + " WHERE day = 19725");
    Restart(json("1", "5"));
    EXPECT_EQ(Init(kJan2 + 2 * kDay),
              (InitAnswer{-1, "fillworks: the account snapshot of 2024-01-03 " + std::string(u.refusal)}))
        << u.change;
  }
  ASSERT_EQ(system(("rm -rf " + inst).c_str()), 0);
}

TEST_F(FillworksTest, BadRequestsAnswerAnError) {
  Start();
  struct Case {
    const char* func;
    size_t size;
  } cases[] = {{"TradeInit", 100},
               {"TradeOrderB", 10},
               {"TradeTimeNoticeB", 95},
               {"TradeQryAssetsBForUser", 0},
               {"NoSuchFunction", 0}};
  for (const auto& c : cases) {
    std::vector<char> body(c.size, '\0');
    CAutoRel<IRPCMessage> ans(Call(c.func, body.data(), body.size(), body.size()));
    ASSERT_TRUE(ans) << c.func;
    EXPECT_EQ(ans->ErrNO(), -1) << c.func;
    EXPECT_NE(std::string(ans->ErrMsg()).find(c.func), std::string::npos) << ans->ErrMsg();
  }
  const std::string at = std::to_string(At(0, 9, 45));
  struct OrderCase {
    std::string side, qty, limit, text, time;
  } orders[] = {{"1", "0", "", "quantity", at},
                {"1", "x", "", "quantity", at},
                {"7", "100", "", "side", at},
                {"1", "100", "0", "limit", at},
                // No day to judge it on and no bar to fill it after (never the store's oldest).
                {"1", "100", "", "an order without a time (0)", "0"}};
  for (const auto& c : orders) {
    TradeOrderForTacticsReqS r{};
    PutZeroed(r.orderTime, c.time);
    PutZeroed(r.orderQty, c.qty);
    PutZeroed(r.orderSide, c.side);
    PutZeroed(r.secCd, "600000");
    PutZeroed(r.market, "sh");
    PutZeroed(r.orderWtlb, c.limit.empty() ? "2" : "1");
    PutZeroed(r.field197, c.limit);
    CAutoRel<IRPCMessage> ans(Call("TradeOrderB", &r, sizeof r, sizeof r));
    TradeOrderForTacticsAns a;
    ASSERT_EQ(ans->Size(), sizeof a);
    std::memcpy(&a, ans->Data(), sizeof a);
    EXPECT_STREQ(a.errMsg.status, "E") << c.text;
    EXPECT_NE(FieldText(a.errMsg.text).find(c.text), std::string::npos) << FieldText(a.errMsg.text);
  }
}

// A cost record with a text that is no cost figure (helper/CostText.h) refuses the whole request,
// naming the field, the text and why in its answer and on standard error; the fees in force stay.
// "3e-4" is a rate, "" no fee.
TEST_F(FillworksTest, ACostTextThatIsNoFigureRefusesTheRequest) {
  Start();
  Fees();  // sh: 0.0003 both ways, at least 5
  const auto request = [this](const char* shStamp, const char* szOpen, const char* szMin) {
    std::vector<TradeFeeAndAmtInitReqS> recs(2);
    const char* markets[] = {"sz", "sh"};
    for (int i = 0; i < 2; ++i) {
      PutZeroed(recs[i].strategyId, kStrategy);
      PutZeroed(recs[i].backtestId, kRun);
      PutZeroed(recs[i].fundType, "1");
      PutZeroed(recs[i].field193, "1");
      PutZeroed(recs[i].field202, markets[i]);
    }
    PutZeroed(recs[0].securityOpenRateAmt, szOpen);
    PutZeroed(recs[0].minCommission, szMin);
    PutZeroed(recs[1].securityStampRate, shStamp);  // the sh table would drop its minimum of 5
    return CAutoRel<IRPCMessage>(Call("TradeFeeAndAmtInit", recs.data(), recs.size() * sizeof recs[0], sizeof recs[0]));
  };
  const struct {
    const char* text;
    const char* why;
  } refused[] = {{"0.0003abc", "is no number"},
                 {"abc", "is no number"},
                 {"0,0003", "is no number"},
                 {"-0.001", "is negative"},
                 {"012", "leading zero"},
                 {"1e19", "bound of 1e18"},
                 {"1e-20", "zero at the 12 decimals"}};
  for (const auto& [text, why] : refused) {
    testing::internal::CaptureStderr();
    CAutoRel<IRPCMessage> ans = request(text, "0.01", "");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->ErrNO(), -1) << text;
    for (const std::string& w : {std::string("securityStampRate"), "\"" + std::string(text) + "\"",
                                 std::string("market \"sh\""), std::string(why)}) {
      EXPECT_NE(std::string(ans->ErrMsg()).find(w), std::string::npos) << ans->ErrMsg();
      EXPECT_NE(err.find(w), std::string::npos) << err;
    }
  }
  // The sh fees of Fees() stand: at least 5.
  Order(At(0, 9, 45), "sh600000", "1", 1000);
  Notice(At(0, 10, 5));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_DOUBLE_EQ(std::atof(sink_.events[0].commission), 5.0);
  // "3e-4" is 0.0003 and an empty minimum none: 0.0003 of 8000 at sz000001's close.
  EXPECT_EQ(request("", "3e-4", "")->ErrNO(), 0);
  Order(At(0, 10, 10), "sz000001", "1", 1000);
  Notice(At(0, 15, 0));
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_DOUBLE_EQ(std::atof(sink_.events[1].commission), 2.4);
}

TEST_F(FillworksTest, OptionsThatAreNotOneJsonObjectMakeNoTradeObject) {
  for (const std::string& options :
       {std::string(300000, '['), std::string("{\"initial_cash\": 1"), std::string("[1]"),
        std::string(1000000, '['), "{\"a\":\"\xff\",\"b\":" + std::string(1000000, '[')}) {
    ITradeApi* api = create_(&host_, nullptr, options.c_str());
    EXPECT_EQ(api, nullptr) << options.substr(0, 20);
    if (api) api->Release();
  }
}

TEST_F(FillworksTest, EventsFromItsOwnThreadAreJoinedBySetTradeNotifyNull) {
  setenv("FILLWORKS_EVENT_THREAD", "1", 1);
  Start();
  for (int i = 0; i < 50; ++i) Order(At(0, 9, 45), "sh600000", "1", 100);
  ASSERT_EQ(Notice(At(0, 10, 5)).count, 50);
  api_->SetTradeNotify(nullptr);  // delivers what is queued, then joins
  ASSERT_EQ(sink_.events.size(), 50u);
  for (size_t i = 0; i < sink_.events.size(); ++i) {
    EXPECT_NE(sink_.threads[i], std::this_thread::get_id());
    EXPECT_EQ(FieldText(sink_.events[i].orderId), "FW" + std::to_string(i + 1)) << "in order";
  }
}

// A notice while no order is pending is answered without a search of the orders; its bytes are
// those of the general path (taken when requests are recorded), before, during and after an order.
TEST_F(FillworksTest, ANoticeWithNothingPendingAnswersAsTheGeneralPath) {
  Start();
  setenv("FILLWORKS_RECORD", "/dev/null", 1);
  ITradeApi* recorded = create_(&host_, nullptr, R"({"initial_cash": 100000})");
  ASSERT_NE(recorded, nullptr);
  Sink other;
  recorded->SetTradeNotify(&other);
  const std::string longRun(70, 'r');
  auto both = [&](const char* func, const void* data, size_t size) {
    CAutoRel<IRPCMessage> quick(Call(func, data, size, size));
    CAutoRel<RPCMessage> req(new RPCMessage());
    req->SetFuncName(func);
    req->SetData(data, size, size, true);
    CAutoRel<IRPCMessage> general(recorded->InvokeSync(func, req.get()));
    ASSERT_TRUE(quick && general);
    EXPECT_STREQ(quick->FuncName(), general->FuncName());
    EXPECT_EQ(quick->ErrNO(), general->ErrNO());
    EXPECT_EQ(quick->GetItemSize(), general->GetItemSize());
    ASSERT_EQ(quick->Size(), general->Size());
    if (quick->Size()) {
      EXPECT_EQ(std::memcmp(quick->Data(), general->Data(), quick->Size()), 0);
    }
  };
  auto notice = [&](const std::string& run, const char* time) {
    char req[96] = {};
    std::memcpy(req, run.data(), std::min<size_t>(run.size(), 80));
    std::memcpy(req + 80, time, std::min<size_t>(std::strlen(time), 16));
    both("TradeTimeNoticeB", req, sizeof req);
  };
  // The answer of a notice that finds nothing to do, field by field: the run id (64 bytes at
  // most), the count "0", the time as a number, the error number "0" and the status "S".
  auto nothingDone = [&](const std::string& run, const char* time, const std::string& shown) {
    notice(run, time);
    std::string expected(675, '\0');
    expected.replace(0, std::min<size_t>(run.size(), 64), run.substr(0, 64));
    expected[65] = '0';
    expected.replace(258, shown.size(), shown);
    expected[326 + offsetof(TradeErrorS, xErrorID)] = '0';
    expected[326 + offsetof(TradeErrorS, status)] = 'S';
    char req[96] = {};
    std::memcpy(req, run.data(), std::min<size_t>(run.size(), 80));
    std::memcpy(req + 80, time, std::min<size_t>(std::strlen(time), 16));
    CAutoRel<IRPCMessage> answer(Call("TradeTimeNoticeB", req, sizeof req, sizeof req));
    ASSERT_TRUE(answer && answer->Size() == expected.size());
    EXPECT_EQ(std::string(static_cast<const char*>(answer->Data()), answer->Size()), expected)
        << time;
  };
  const std::string t0 = std::to_string(At(0, 9, 40)), t1 = std::to_string(At(0, 10, 5));
  for (const std::string& run : {std::string(kRun), longRun}) {
    SCOPED_TRACE(run);
    nothingDone(run, t0.c_str(), t0);
    nothingDone(run, "1234567890123456", "1234567890123456");  // no zero byte after them
    nothingDone(run, "0", "0");
    nothingDone(run, "0000000000000", "0");
    nothingDone(run, "01234567890", "1234567890");
    nothingDone(run, "+1234567890", "1234567890");
    notice(run, "12x");  // no number: the general path's error
    notice(run, "");
  }
  TradeOrderForTacticsReqS r{};
  PutZeroed(r.orderTime, std::to_string(At(0, 9, 45)));
  PutZeroed(r.strategyId, kStrategy);
  PutZeroed(r.backtestId, kRun);
  PutZeroed(r.fundType, "1");
  PutZeroed(r.market, "sh");
  PutZeroed(r.orderWtlb, "2");
  PutZeroed(r.orderQty, "100");
  PutZeroed(r.orderSide, "1");
  PutZeroed(r.secCd, "600000");
  notice(kRun, t0.c_str());  // the clock back before the order (a notice's time is the last one)
  both("TradeOrderB", &r, sizeof r);
  nothingDone(kRun, t0.c_str(), t0);  // pending, not yet due
  notice(kRun, t1.c_str());  // fills
  EXPECT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(other.events.size(), 1u);
  notice(kRun, t1.c_str());  // nothing pending again
  recorded->SetTradeNotify(nullptr);
  recorded->Release();
}

TEST_F(FillworksTest, RecordsRequestsAndAnswersFromAScript) {
  char dir[] = "/tmp/fillworks_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string record = std::string(dir) + "/record.txt",
                    script = std::string(dir) + "/script.txt";
  std::ofstream(script) << "2|x|T-1000|S\n1|x|T|E|674\n*1|y|T|S\n";
  setenv("FILLWORKS_RECORD", record.c_str(), 1);
  setenv("FILLWORKS_SCRIPT", script.c_str(), 1);
  Start();
  const int64_t t = At(0, 10, 0);
  const auto a = Notice(t);
  EXPECT_EQ(a.count, 2);
  EXPECT_EQ(a.ids, "x");
  EXPECT_EQ(a.next, t - 1000);
  EXPECT_EQ(Notice(t).size, 674u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Notice(t).ids, "y") << "the starred line answers for ever";

  std::ifstream in(record);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  std::ostringstream hex;
  hex << "TradeTimeNoticeB size=96 item=96 ";
  for (char ch : std::string(kRun)) hex << std::hex << static_cast<int>(ch);
  EXPECT_EQ(lines[0].rfind(hex.str(), 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].size(), hex.str().size() + (96 - std::strlen(kRun)) * 2);
  std::remove(record.c_str());
  std::remove(script.c_str());
  rmdir(dir);
}

}  // namespace

// ---- the functions of the Python trade unit ----

TEST_F(FillworksTest, CashEtfBatchOrdersAndQueriesAgree) {
  Start();
  Fees();
  // "TradeSetAccountCash": the decimal at 162 becomes the available cash.
  TradeSetAccountCashReqS cash{};
  PutZeroed(cash.strategyId, kStrategy);
  PutZeroed(cash.backtestId, kRun);
  PutZeroed(cash.field162, "50000");
  {
    CAutoRel<IRPCMessage> ans(Call("TradeSetAccountCash", &cash, sizeof cash, sizeof cash));
    EXPECT_EQ(ans->ErrNO(), 0);
  }
  EXPECT_EQ(Assets(At(0, 9, 40)).available_cash, 50000.0);

  // "TradeOrderBat": a day marker (no code) orders nothing; fixed-width fields read to their width.
  std::vector<TradeOrderForTacticsReqS> bat(2);
  for (auto& r : bat) {
    PutZeroed(r.orderTime, std::to_string(At(0, 9, 45)));
    std::memset(r.strategyId, 's', sizeof r.strategyId);  // no terminator: a different account
    PutZeroed(r.backtestId, kRun);
  }
  PutZeroed(bat[0].strategyId, kStrategy);
  PutZeroed(bat[0].market, "sh");
  PutZeroed(bat[0].orderWtlb, "2");
  PutZeroed(bat[0].orderQty, "200");
  PutZeroed(bat[0].orderSide, "1");
  PutZeroed(bat[0].secCd, "600000");
  {
    CAutoRel<IRPCMessage> ans(Call("TradeOrderBat", bat.data(), 2 * sizeof bat[0], sizeof bat[0]));
    EXPECT_EQ(ans->Size(), 2 * sizeof(TradeOrderForTacticsAns));
  }
  EXPECT_EQ(Notice(At(0, 10, 5)).count, 1);

  auto query = [&](const char* func, const void* req, size_t size, size_t item) {
    CAutoRel<IRPCMessage> ans(Call(func, req, size, size));
    EXPECT_EQ(ans->ErrNO(), 0) << func << " " << (ans->ErrMsg() ? ans->ErrMsg() : "");
    if (ans->Size()) {
      EXPECT_EQ(ans->GetItemSize(), item) << func;
    }
    return std::string(static_cast<const char*>(ans->Data()), ans->Data() ? ans->Size() : 0);
  };
  auto head = Query<TradeQryTakePositionReqS>(std::to_string(At(0, 10, 5)));
  std::string pos =
      query("TradeQryTakePositionB", &head, sizeof head, sizeof(TradeQryTakePositionAnsS));
  ASSERT_EQ(pos.size(), sizeof(TradeQryTakePositionAnsS));
  TradeQryTakePositionAnsS p;
  std::memcpy(&p, pos.data(), sizeof p);
  EXPECT_EQ(FieldText(p.secCd), "600000");
  EXPECT_EQ(FieldText(p.holdQty), "200");
  EXPECT_EQ(FieldText(p.availableQty), "0") << "bought today: T+1";

  TradeOrderForTacticsReqS batHead{};
  PutZeroed(batHead.orderTime, "0");
  std::memcpy(batHead.strategyId, kStrategy, sizeof kStrategy);
  PutZeroed(batHead.backtestId, kRun);
  std::string bpos =
      query("TradeBatQryPosition", &batHead, sizeof batHead, sizeof(TradeQryTakeBatPositionAnsS));
  ASSERT_EQ(bpos.size(), sizeof(TradeQryTakeBatPositionAnsS));
  EXPECT_EQ(bpos.substr(17, sizeof p - sizeof p.errMsg), pos.substr(0, sizeof p - sizeof p.errMsg));

  std::string fills =
      query("TradeQryTrnTradeB", &head, sizeof head, sizeof(TradeQryTrnTradeDetAns));
  ASSERT_EQ(fills.size(), sizeof(TradeQryTrnTradeDetAns));
  TradeQryTrnTradeDetAns f;
  std::memcpy(&f, fills.data(), sizeof f);
  EXPECT_EQ(FieldText(f.tradeQty), "200");
  EXPECT_EQ(FieldText(f.tradePrice), "10.5000");
  PutZeroed(head.reqTime, std::to_string(At(1, 10, 5)));
  EXPECT_TRUE(
      query("TradeQryTrnTradeB", &head, sizeof head, sizeof(TradeQryTrnTradeDetAns)).empty())
      << "next day";
  PutZeroed(head.reqTime, "0");
  EXPECT_EQ(query("TradeQryTrnTradeB", &head, sizeof head, sizeof(TradeQryTrnTradeDetAns)).size(),
            sizeof f);

  EXPECT_EQ(query("TradeBatQryOrder", &batHead, sizeof batHead, sizeof(TradeQryCollentAns)).size(),
            sizeof(TradeQryCollentAns));
  TradeQryAssetsReqS fund{};
  PutZeroed(fund.field17, "0");
  PutZeroed(fund.strategyId, kStrategy);
  PutZeroed(fund.backtestId, kRun);
  std::string funds = query("TradeBatQryFund", &fund, sizeof fund, sizeof(TradeQryAssetsAns));
  ASSERT_EQ(funds.size(), sizeof(TradeQryAssetsAns));
  TradeQryAssetsAns a;
  std::memcpy(&a, funds.data(), sizeof a);
  const auto num = Assets(At(0, 10, 5));
  EXPECT_NEAR(std::atof(FieldText(a.availableAmt).c_str()), num.available_cash, 1e-3);
  EXPECT_NEAR(std::atof(FieldText(a.assets).c_str()), num.total_value, 1e-3);
  EXPECT_NEAR(num.available_cash, 50000 - 2100 - 5,
              1e-6);  // 200 at 10.5 and the minimum commission

  // "TradeOrderEtf" is refused with an error record.
  std::vector<char> etf(sizeof(TradeOrderEtfReqS), '\0');
  CAutoRel<IRPCMessage> e(Call("TradeOrderEtf", etf.data(), etf.size(), etf.size()));
  ASSERT_EQ(e->GetItemSize(), sizeof(TradeErrorS));
  EXPECT_STRNE(static_cast<const TradeErrorS*>(e->Data())->xErrorID, "0");
  EXPECT_NE(e->ErrNO(), 0);
}

// An order is recorded and answered in one shape whichever function placed it: market "sh" and
// code "600000", from TradeOrderB's two fields or from a batch's "sh600000" without a market, in
// the order and fill records, the fill events and the position (the first buy's alone).
TEST_F(FillworksTest, EveryOrderNamesItsSecurityInOneShape) {
  Start();
  TradeOrderForTacticsReqS batch = fwtest::OrderRequest(kStrategy, kRun, At(0, 9, 45), "sh600000", "1", 100);
  PutZeroed(batch.market, "");
  PutZeroed(batch.secCd, "sh600000");
  {
    CAutoRel<IRPCMessage> ans(Call("TradeOrderBat", &batch, sizeof batch, sizeof batch));
    ASSERT_EQ(ans->Size(), sizeof(TradeOrderForTacticsAns));
    EXPECT_STREQ(static_cast<const TradeOrderForTacticsAns*>(ans->Data())->errMsg.status, "S");
  }
  ASSERT_EQ(Notice(At(0, 10, 5)).count, 1);
  auto pq = Query<TradeQryTakePositionReqS>("0");
  {
    CAutoRel<IRPCMessage> ans(Call("TradeQryTakePositionB", &pq, sizeof pq, sizeof pq));
    ASSERT_EQ(ans->Size(), sizeof(TradeQryTakePositionAnsS));
    const auto* p = static_cast<const TradeQryTakePositionAnsS*>(ans->Data());
    EXPECT_EQ(FieldText(p->market) + "|" + FieldText(p->secCd), "sh|600000");
  }
  ASSERT_STREQ(Order(At(0, 10, 5), "sh600000", "1", 100).errMsg.status, "S");
  ASSERT_EQ(Notice(At(0, 15, 0)).count, 1);

  // Every record of both orders names sh|600000.
  auto names = [&](const char* func, const void* req, size_t size, size_t item, size_t marketAt, size_t codeAt) {
    CAutoRel<IRPCMessage> ans(Call(func, req, size, size));
    std::vector<std::string> out;
    const auto* d = static_cast<const char*>(ans->Data());
    for (uint64_t at = 0; d && ans->GetItemSize() == item && at + item <= ans->Size(); at += item)
      out.push_back(std::string(d + at + marketAt, strnlen(d + at + marketAt, 17)) + "|" +
                    std::string(d + at + codeAt, strnlen(d + at + codeAt, 17)));
    return out;
  };
  const std::vector<std::string> both = {"sh|600000", "sh|600000"};
  auto oq = Query<TradeQryCollentReqS>("0");
  EXPECT_EQ(names("TradeQryCollentB", &oq, sizeof oq, sizeof(TradeQryCollentAns),
                  offsetof(TradeQryCollentAns, market), offsetof(TradeQryCollentAns, secCd)),
            both);
  EXPECT_EQ(names("TradeQryTrnTradeB", &pq, sizeof pq, sizeof(TradeQryTrnTradeDetAns),
                  offsetof(TradeQryTrnTradeDetAns, market), offsetof(TradeQryTrnTradeDetAns, secCd)),
            both);
  ASSERT_EQ(sink_.events.size(), 2u);
  for (const TradeQryCollentAns& e : sink_.events) EXPECT_EQ(FieldText(e.market) + "|" + FieldText(e.secCd), "sh|600000");
}

TEST_F(FillworksTest, WrongItemSizesAndPartialRecordsChangeNothing) {
  Start();
  TradeSetAccountCashReqS cash{};
  PutZeroed(cash.strategyId, kStrategy);
  PutZeroed(cash.backtestId, kRun);
  PutZeroed(cash.field162, "7");
  std::vector<char> two(2 * sizeof cash + 1, '\0');
  std::memcpy(two.data(), &cash, sizeof cash);
  const std::pair<size_t, size_t> bad[] = {{sizeof cash, 0},
                                           {sizeof cash, sizeof cash + 1},
                                           {two.size(), sizeof cash},
                                           {sizeof cash - 1, sizeof cash - 1}};
  for (const auto& [size, item] : bad) {
    CAutoRel<IRPCMessage> ans(Call("TradeSetAccountCash", two.data(), size, item));
    EXPECT_EQ(ans->ErrNO(), -1) << size << "/" << item;
    EXPECT_NE(std::string(ans->ErrMsg()).find("TradeSetAccountCash"), std::string::npos);
  }
  EXPECT_EQ(Assets(At(0, 9, 40)).available_cash, 100000.0);
  CAutoRel<IRPCMessage> unknown(Call("TradeNoSuchThing", &cash, sizeof cash, sizeof cash));
  EXPECT_EQ(unknown->ErrNO(), -1);
}

TEST_F(FillworksTest, ForcedAnswersAndTheCountOfLiveAnswers) {
  Start();
  // The test hook library's exports (linked into this executable).
  auto force = &FillworksForceAnswer;
  auto live = &FillworksLiveAnswers;
  EXPECT_EQ(dlsym(lib_, "FillworksForceAnswer"), nullptr) << "the stand-in exports no test entry";
  TradeCancelReqS cancel{};
  PutZeroed(cancel.strategyId, kStrategy);
  PutZeroed(cancel.backtestId, kRun);
  const int64_t before = live();
  force("TradeCancel", 350, 700, 5);
  {
    CAutoRel<IRPCMessage> ans(Call("TradeCancel", &cancel, sizeof cancel, sizeof cancel));
    EXPECT_EQ(ans->Size(), 700u);
    EXPECT_EQ(ans->GetItemSize(), 350u);
    EXPECT_EQ(ans->ErrNO(), 5);
    EXPECT_EQ(live(), before + 1);
  }
  EXPECT_EQ(live(), before);
  force(nullptr, 0, 0, 0);
  CAutoRel<IRPCMessage> ans(Call("TradeCancel", &cancel, sizeof cancel, sizeof cancel));
  EXPECT_EQ(ans->GetItemSize(), sizeof(TradeErrorS));
  EXPECT_EQ(ans->ErrNO(), -1) << "no such pending order";
}
