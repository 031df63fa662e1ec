// The exchange's rules of the trade-matching stand-in over the sample installation: the market-rule
// handle loaded from the sample kit, a host whose "dc/bar" answers from the sample bar store.
// Quantity rules at placement, price limits at the fill, dividends and bonus shares on ex-dates.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/CostText.h"
#include "helper/FixedField.h"
#include "marketrule/DayFacts.h"
#include "marketrule/ExRights.h"
#include "marketrule/IMrHandle.h"
#include "marketrule/TradingDay.h"
#include "marketrule/core/tests/test_support.h"
#include "marketrule/tests/day_facts_table.h"
#include "../answers.h"
#include "../market_checks.h"
#include "../trading_days.h"
#include "../../datacenter/bar_rules.h"
#include "platform/china_time.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"
#include "trade_requests.h"

namespace {

constexpr char kRun[] = "rules-run";
constexpr char kStrategy[] = "rules-strat";
constexpr int64_t kDayBarEnd = 15 * 3600;  // a daily bar is stamped 00:00 and ends at 15:00

// Milliseconds of a China time.
int64_t At(int ymd, int h, int m) { return (plat::ChinaMidnight(ymd) + h * 3600 + m * 60) * 1000; }

// A store's 4-byte price to the fen (the stocks' tick).
double ToFen(float price) { return std::round(static_cast<double>(price) * 100) / 100; }

// A host IRPC serving "dc/bar" from the sample store: the bars of the unit ended within the
// window, the last `count`. A daily bar ends with its code's day by the market rules `rules`, as
// the data center reads it (a bond future's at 15:15; without rules each at 15:00).
class StoreHost final : public fwtest::BarHost {
 public:
  StoreHost() {
    if (sqlite3_open_v2(QMX_SAMPLE_BARS, &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~StoreHost() override { sqlite3_close(db_); }
  bool Open() const { return db_ != nullptr; }
  IMrHandle* rules = nullptr;  // a daily bar's end is read from these (null: 15:00)
  std::vector<DCBarAns> Bars(const std::string& code, const DCBarReq& req) override {
    const int64_t shift = req.frequency == 2 ? kDayBarEnd : 0;
    const int64_t start = static_cast<int64_t>(req.start_time) / 1000, end = static_cast<int64_t>(req.end_time) / 1000;
    const dcbar::DayEnds ends = [&](int64_t day) -> int64_t { return DayEndOf(code, day); };
    int64_t from = start, to = end;
    if (req.frequency == 2) dcbar::ToDayBarWindow(&from, &to, ends);
    const bool inProgress = req.include_now && req.frequency == 2;
    std::vector<DCBarAns> out =
        Bars(code, req.frequency, from - shift, to - shift, inProgress ? 0 : req.count);
    if (inProgress) {
      // The day in progress from its minute bars finished by the end, as the data center adds it.
      const int64_t day = dcbar::ChinaDay(end), dayEnd = day + ends(day);
      DCBarAns today{};
      if (end < dayEnd && (out.empty() || out.back().time < day) && dayEnd >= start &&
          dcbar::DayInProgress(Bars(code, 1, day, end, 0), &today))
        out.push_back(today);
      if (req.count > 0 && out.size() > req.count) out.erase(out.begin(), out.end() - req.count);
    }
    return out;
  }
  // When code's day stamped `day` (its 00:00) ends, seconds after its 00:00 (kept per code, day).
  int64_t DayEndOf(const std::string& code, int64_t day) {
    if (!rules) return kDayBarEnd;
    auto [it, added] = dayEnds_.try_emplace({code, day}, 0);
    if (added) it->second = tradeday::DayEnd(rules, code, plat::ChinaDate(day));
    return it->second;
  }
  // Bars the store does not hold, answered with its own: by code and unit, stamped as stored.
  std::map<std::pair<std::string, uint32_t>, std::vector<DCBarAns>> added;
  // Bars of code stamped in [from, to] (seconds), ascending; the last `count` (0: all).
  std::vector<DCBarAns> Bars(const std::string& code, uint32_t unit, int64_t from, int64_t to, uint32_t count) {
    std::vector<DCBarAns> out;
    for (const DCBarAns& b : added[{code, unit}])
      if (b.time >= from && b.time <= to) out.push_back(b);
    Each("SELECT time, close, pre_close FROM (SELECT time, close, pre_close FROM bars WHERE code = ?1 "
         "AND unit = ?2 AND time >= ?3 AND time <= ?4 ORDER BY time DESC LIMIT ?5) ORDER BY time",
         [&](sqlite3_stmt* st) {
           sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
           sqlite3_bind_int(st, 2, static_cast<int>(unit));
           sqlite3_bind_int64(st, 3, from);
           sqlite3_bind_int64(st, 4, to);
           sqlite3_bind_int64(st, 5, count ? count : -1);
         },
         [&](sqlite3_stmt* st) {
           DCBarAns b{};
           b.time = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
           b.close = static_cast<float>(sqlite3_column_double(st, 1));
           b.pre_close = static_cast<float>(sqlite3_column_double(st, 2));
           out.push_back(b);
         });
    std::stable_sort(out.begin(), out.end(), [](const DCBarAns& a, const DCBarAns& b) { return a.time < b.time; });
    if (count && out.size() > count) out.erase(out.begin(), out.end() - count);
    return out;
  }
  // Every daily bar of the store, by code and time: code, time, and the prices as 4-byte floats.
  struct DayBar {
    std::string code;
    int64_t time = 0;
    float open = 0, close = 0, low = 0, high = 0, preClose = 0;
  };
  std::vector<DayBar> AllDaily() {
    std::vector<DayBar> out;
    Each("SELECT code, time, open, close, low, high, pre_close FROM bars WHERE unit = 2 ORDER BY code, time",
         [](sqlite3_stmt*) {},
         [&](sqlite3_stmt* st) {
           DayBar d;
           d.code = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
           d.time = sqlite3_column_int64(st, 1);
           float* prices[] = {&d.open, &d.close, &d.low, &d.high, &d.preClose};
           for (int i = 0; i < 5; ++i) *prices[i] = static_cast<float>(sqlite3_column_double(st, 2 + i));
           out.push_back(d);
         });
    return out;
  }
  // The store's daily bar of a day (close, pre_close as stored).
  DCBarAns Daily(const std::string& code, int ymd) {
    const auto bars = Bars(code, 2, plat::ChinaMidnight(ymd), plat::ChinaMidnight(ymd), 1);
    return bars.empty() ? DCBarAns{} : bars[0];
  }

 private:
  // Runs the statement sql over the store: bind(st) sets its parameters, row(st) reads each row.
  template <class Bind, class Row>
  void Each(const char* sql, Bind bind, Row row) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    bind(st);
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  }
  sqlite3* db_ = nullptr;
  std::map<std::pair<std::string, int64_t>, int64_t> dayEnds_;
};

class ExchangeRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Open()) << QMX_SAMPLE_BARS;
    INITREQ req{};
    const std::string data = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/";
    std::strncpy(req.RuleFilePath, (data + "xml").c_str(), 255);
    std::strncpy(req.DbFilePath, (data + "db").c_str(), 255);
    std::strncpy(req.FinanceFilePath, (data + "db").c_str(), 255);
    std::strncpy(req.UserPath, user_.path().c_str(), 255);
    MRERRINF err{};
    handle_ = InitHandleMarketRuleV2(&err, &req, sizeof req, 2, std::malloc, std::free);
    ASSERT_NE(handle_, nullptr) << err.msg;
    host_.rules = handle_;
    lib_ = dlopen(QMX_FILLWORKS_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateTradeApiFn>(dlsym(lib_, kCreateTradeApiSymbol));
    ASSERT_NE(create_, nullptr);
    Restart(R"({"initial_cash": 10000000})");
  }
  // A new trade object of the run options json, with the sample handle.
  void Restart(const std::string& json) {
    if (api_) api_->Release();
    api_ = create_(&host_, nullptr, json.c_str());
    ASSERT_NE(api_, nullptr);
    SetMarketRuleHandle(api_, handle_);
  }
  void TearDown() override {
    if (api_) api_->Release();
    if (lib_) dlclose(lib_);
    if (handle_) handle_->Destroy(1);
  }

  IRPCMessage* Call(const char* func, const void* data, size_t size) {
    CAutoRel<RPCMessage> req(new RPCMessage());
    req->SetFuncName(func);
    req->SetData(data, size, size, true);
    return api_->InvokeSync(func, req.get());
  }
  // Sends the items of a batch in place (the batch backtest writes its results into them); the
  // answer's error number.
  template <class Item>
  int Batch(const char* func, std::vector<Item>& items) {
    CAutoRel<RPCMessage> req(new RPCMessage());
    req->SetFuncName(func);
    req->SetData(items.data(), items.size() * sizeof(Item), sizeof(Item), false);
    CAutoRel<IRPCMessage> ans(api_->InvokeSync(func, req.get()));
    return ans ? ans->ErrNO() : -1;
  }

  // Places one market order (or a limit order at `limit`): the answer.
  TradeOrderForTacticsAns Place(int64_t ms, const std::string& code, bool buy, int64_t qty,
                                const std::string& limit = "") {
    const TradeOrderForTacticsReqS r = fwtest::OrderRequest(kStrategy, kRun, ms, code, buy ? "1" : "2", qty, limit);
    CAutoRel<IRPCMessage> ans(Call("TradeOrderB", &r, sizeof r));
    TradeOrderForTacticsAns a{};
    if (ans->Size() >= sizeof a) std::memcpy(&a, ans->Data(), sizeof a);
    return a;
  }
  // Places one market order (or a limit order at `limit`); "" when accepted, else the error text.
  std::string Order(int64_t ms, const std::string& code, bool buy, int64_t qty, const std::string& limit = "") {
    const TradeOrderForTacticsAns a = Place(ms, code, buy, qty, limit);
    if (std::string(a.errMsg.status) == "S") return "";
    return std::string(a.errMsg.text) + " ";  // never empty: an error without a text still fails
  }

  // A futures cost record of "sq" for the run's account, its rates empty (no fee).
  static TradeFeeAndAmtInitReqS FuturesCostRecord() {
    TradeFeeAndAmtInitReqS fees{};
    PutZeroed(fees.strategyId, kStrategy);
    PutZeroed(fees.backtestId, kRun);
    PutZeroed(fees.fundType, "2");
    PutZeroed(fees.field193, "2");
    PutZeroed(fees.field202, "sq");
    return fees;
  }
  // "TradeFeeAndAmtInit" of one cost record, which must be taken.
  void TakeCosts(const TradeFeeAndAmtInitReqS& fees) {
    CAutoRel<IRPCMessage> taken(Call("TradeFeeAndAmtInit", &fees, sizeof fees));
    ASSERT_EQ(taken->ErrNO(), 0) << taken->ErrMsg();
  }

  // "TradeInit" at a start (seconds); "" or the refusal's text.
  std::string Init(int64_t startSeconds) {
    TradeInitReqS r{};
    PutZeroed(r.strategyId, kStrategy);
    PutZeroed(r.backtestId, kRun);
    PutZeroed(r.startTime, std::to_string(startSeconds));
    CAutoRel<IRPCMessage> ans(Call("TradeInit", &r, sizeof r));
    return ans->ErrNO() == 0 ? "" : std::string(ans->ErrMsg()) + " ";
  }
  void TradeEnd(int64_t ms) {
    TradeMarketTimeReqS r{};
    r.reqTime = ms;
    PutZeroed(r.strategyId, kStrategy);
    PutZeroed(r.backtestId, kRun);
    PutZeroed(r.fundType, "1");
    PutZeroed(r.marketType, "1");
    CAutoRel<IRPCMessage> ans(Call("TradeOrderEnd", &r, sizeof r));
    EXPECT_EQ(ans->ErrNO(), 0) << ans->ErrMsg();
  }

  // The count of orders the notice at ms filled.
  int64_t Notice(int64_t ms) {
    char req[96];
    fwtest::NoticeRequest(req, kRun, ms);
    CAutoRel<IRPCMessage> ans(Call("TradeTimeNoticeB", req, sizeof req));
    return ans->Size() >= 675 ? std::atoll(static_cast<const char*>(ans->Data()) + 65) : -1;
  }
  // Notices every minute from (h0:m0 to h1:m1] of a day (the morning and afternoon sessions).
  void Minutes(int ymd, int h0, int m0, int h1, int m1) {
    for (int m = h0 * 60 + m0 + 1; m <= h1 * 60 + m1; ++m)
      if ((m >= 9 * 60 + 31 && m <= 11 * 60 + 30) || (m >= 13 * 60 + 1 && m <= 15 * 60))
        Notice(At(ymd, m / 60, m % 60));
  }

  TradeQryAssetsNumValueAnsS Assets(int64_t ms) {
    const TradeQryAssetsReqS r = fwtest::AssetsRequest(kStrategy, kRun, ms);
    CAutoRel<IRPCMessage> ans(Call("TradeQryAssetsBForUser", &r, sizeof r));
    TradeQryAssetsNumValueAnsS a{};
    if (ans->Size() >= sizeof a) std::memcpy(&a, ans->Data(), sizeof a);
    return a;
  }
  // The answer of func to a TradeQryTakePositionReqS of the account at ms.
  IRPCMessage* AskAt(const char* func, int64_t ms) {
    TradeQryTakePositionReqS r{};
    PutZeroed(r.reqTime, std::to_string(ms));
    PutZeroed(r.strategyId, kStrategy);
    PutZeroed(r.backtestId, kRun);
    return Call(func, &r, sizeof r);
  }
  // The position of code at ms (all 0 without one), read out of the packed answer record.
  struct Held {
    int64_t total_amount = 0, closeable_amount = 0;
    double hold_cost = 0, price = 0, value = 0;
    int32_t side = 0;  // 1 long, 2 short (futures)
  };
  Held Position(int64_t ms, const std::string& code) {
    CAutoRel<IRPCMessage> ans(AskAt("TradeQryTakePositionBForUser", ms));
    TradeQryTakePositionNumValueAnsS p{};
    const auto* d = static_cast<const char*>(ans->Data());
    for (uint64_t at = 0; d && at + sizeof p <= ans->Size(); at += sizeof p) {
      std::memcpy(&p, d + at, sizeof p);
      if (code == p.security) return Held{p.total_amount, p.closeable_amount, p.hold_cost, p.price, p.value, p.side};
    }
    return Held{};
  }
  // Every order the run stored, in order.
  std::vector<TradeQryCollentAns> Orders() {
    TradeOrderForTacticsReqS r{};
    PutZeroed(r.strategyId, kStrategy);
    PutZeroed(r.backtestId, kRun);
    CAutoRel<IRPCMessage> ans(Call("TradeBatQryOrder", &r, sizeof r));
    std::vector<TradeQryCollentAns> out;
    const auto* d = static_cast<const char*>(ans->Data());
    for (uint64_t at = 0; d && at + sizeof(TradeQryCollentAns) <= ans->Size(); at += sizeof(TradeQryCollentAns)) {
      TradeQryCollentAns a;
      std::memcpy(&a, d + at, sizeof a);
      out.push_back(a);
    }
    return out;
  }
  // The fills of the run: (code, side "1"/"2", price, fill time ms).
  std::vector<TradeQryCollentAns> Fills() {
    std::vector<TradeQryCollentAns> out;
    for (const TradeQryCollentAns& a : Orders())
      if (std::string(a.orderStat) == "F") out.push_back(a);
    return out;
  }

  // The daily bars of the store as "dc/bar" answers them (MarketChecks::DailyBarFn).
  fillworks::MarketChecks::DailyBarFn DailyBars() {
    return [this](const std::string& code, int64_t fromMs, int64_t toMs, bool includeNow, DCBarAns* bar) {
      DCBarReq req{};
      req.start_time = static_cast<uint64_t>(fromMs);
      req.end_time = static_cast<uint64_t>(toMs);
      req.frequency = 2;
      req.count = 1;
      req.include_now = includeNow ? 1 : 0;
      const std::vector<DCBarAns> bars = host_.Bars(code, req);
      if (bars.empty()) return false;
      *bar = bars.back();
      return true;
    };
  }

  mrtest::TempDir user_;
  StoreHost host_;
  IMrHandle* handle_ = nullptr;
  void* lib_ = nullptr;
  CreateTradeApiFn create_ = nullptr;
  ITradeApi* api_ = nullptr;
};

TEST_F(ExchangeRulesTest, QuantityRulesAreCheckedWhenPlaced) {
  // Buys: whole units of 100, at most 1,000,000 (limit) or 500,000 (market) on the Shanghai main
  // board. 2024-03-12, sh600010.
  const int64_t t = At(20240312, 10, 0);
  const struct {
    int64_t qty;
    const char* limit;
    const char* rule;  // the rule the refusal names; "" accepted
  } buys[] = {{150, "", "minOrderUnit 100"},      {50, "", "minOrderUnit 100"},
              {500100, "", "marketOrderMax 500000"}, {1000100, "100.00", "limitOrderMax 1000000"},
              {500100, "90.00", ""},                {100, "", ""}};
  for (const auto& b : buys) {
    const std::string error = Order(t, "sh600010", true, b.qty, b.limit);
    if (*b.rule)
      EXPECT_NE(error.find(b.rule), std::string::npos) << b.qty << ": " << error;
    else
      EXPECT_EQ(error, "") << b.qty;
  }
  // A security the rules give no quantity rule keeps the old behaviour: the index (which no order
  // may trade) would take any count.
  fillworks::MarketChecks checks(nullptr);
  checks.SetHandle(handle_);
  EXPECT_EQ(checks.QuantityError("sh000001", true, false, 7, 0, t), "");
}

TEST_F(ExchangeRulesTest, BonusSharesAndDividendsAreCreditedOnTheirExDates) {
  struct Event {
    const char* code;
    int before, exDate;  // the trading day before the ex-date, the ex-date
    int64_t qty;         // bought on the day before
    int64_t held;        // held at that day's end
    double cash;         // by hand: held x cash per 10 / 10
    int64_t bonus;       // by hand: held x bonus per 10 / 10, rounded down
  } events[] = {
      {"sh600000", 20220719, 20220720, 1000, 1000, 410.00, 0},  // 4.1 per 10
      {"sz300750", 20220720, 20220721, 1000, 1000, 252.00, 800},  // 2.52 and 8 shares per 10
      {"sh601318", 20230725, 20230726, 1000, 1000, 1500.00, 0},  // 15 per 10
      {"sh601318", 20240711, 20240712, 1000, 2100, 3150.00, 0},  // 15 per 10 on all 2,100 held
  };
  int previousExDate = 0;
  for (const Event& e : events) {
    SCOPED_TRACE(e.code + std::string(" ") + std::to_string(e.exDate));
    // A new trade object where the event's first day was the last one's ex-date: the notices of
    // that day are told, and an order before the last one is refused.
    if (e.before <= previousExDate) Restart(R"({"initial_cash": 10000000})");
    previousExDate = e.exDate;
    // Held at the previous day's end: bought at its 14:58 notice.
    ASSERT_EQ(Order(At(e.before, 14, 57), e.code, true, e.qty), "");
    Minutes(e.before, 14, 57, 15, 0);
    const auto held = Position(At(e.before, 15, 0), e.code);
    ASSERT_EQ(held.total_amount, e.held);
    const auto end = Assets(At(e.before, 15, 0));
    // Credited before the ex-date's first notice fills anything: a buy placed before it (filled
    // at that notice or later in the day) is not entitled.
    ASSERT_EQ(Order(At(e.exDate, 9, 30), e.code, true, 100), "");
    Notice(At(e.exDate, 9, 31));
    const auto first = Position(At(e.exDate, 9, 31), e.code);
    const double boughtFirst = first.hold_cost - held.hold_cost;  // no fees
    EXPECT_NEAR(Assets(At(e.exDate, 9, 31)).available_cash - end.available_cash + boughtFirst, e.cash, 1e-6);
    EXPECT_EQ(first.total_amount, e.held + e.bonus + (boughtFirst > 0 ? 100 : 0));
    Minutes(e.exDate, 9, 31, 15, 0);
    const auto now = Position(At(e.exDate, 15, 0), e.code);
    const double bought = now.hold_cost - held.hold_cost;  // the cost is unchanged but for the buy
    EXPECT_EQ(now.total_amount, e.held + e.bonus + 100);
    EXPECT_EQ(now.closeable_amount, e.held + e.bonus);  // bonus shares sellable at once
    // The day's own move only: the ex-date's bars start from the ex-rights reference price.
    const DCBarAns day = host_.Daily(e.code, e.exDate), prev = host_.Daily(e.code, e.before);
    const auto close = Assets(At(e.exDate, 15, 0));
    EXPECT_NEAR(close.available_cash - end.available_cash + bought, e.cash, 1e-6);
    const int64_t entitled = e.held + e.bonus;
    const double others = close.positions_value - static_cast<double>(now.total_amount) * day.close;
    const double othersBefore = end.positions_value - static_cast<double>(e.held) * prev.close;
    const double ownMove = static_cast<double>(entitled) * (day.close - day.pre_close) + 100 * day.close - bought;
    EXPECT_NEAR(close.total_value - end.total_value - (others - othersBefore), ownMove,
                0.005 * static_cast<double>(entitled));
    // A query of the previous day answers the position as it stood.
    EXPECT_EQ(Position(At(e.before, 15, 0), e.code).total_amount, e.held);
  }
}

// Notices that find nothing to do up to the ex-date's first, with no other request between: that
// one still credits the dividend.
TEST_F(ExchangeRulesTest, AnExDateAfterQuietNoticesIsCreditedAtItsFirstNotice) {
  ASSERT_EQ(Order(At(20220719, 14, 57), "sh600000", true, 1000), "");
  Minutes(20220719, 14, 57, 15, 0);  // filled at the day's close
  const double cash = Assets(At(20220719, 15, 0)).available_cash;
  EXPECT_EQ(Notice(At(20220719, 15, 0)), 0);
  EXPECT_EQ(Notice(At(20220719, 23, 59)), 0);
  EXPECT_EQ(Notice(At(20220720, 9, 31)), 0);
  EXPECT_NEAR(Assets(At(20220720, 9, 31)).available_cash - cash, 410.00, 1e-6);
}

// A bonus of 10/3 shares per 10 stored as the double 10.0 / 3 in the installation's xrxd.db3 (the
// sample's, with sz300750's ex-date 2022-07-21 given that ratio): 300 shares held get 100, as the
// ratio the file holds says (its 15-digit text would give 99).
TEST_F(ExchangeRulesTest, ARatioStoredAsADoubleIsCreditedAsTheFileHoldsIt) {
  namespace fs = std::filesystem;
  mrtest::TempDir db, user;
  const fs::path sample = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data";
  for (const auto& f : fs::directory_iterator(sample / "db"))
    if (f.path().filename() != "xrxd.db3") fs::create_symlink(f.path(), fs::path(db.path()) / f.path().filename());
  fs::copy_file(sample / "db/xrxd.db3", db.sub("xrxd.db3"));
  sqlite3* x = nullptr;
  ASSERT_EQ(sqlite3_open(db.sub("xrxd.db3").c_str(), &x), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(x,
                         "UPDATE xrxd SET stock_div_ratio = 10.0 / 3 WHERE symbol = 'sz300750' AND "
                         "exec_date = 20220721",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_changes(x), 1);
  sqlite3_close(x);
  INITREQ req{};
  std::strncpy(req.RuleFilePath, (sample / "xml").c_str(), 255);
  std::strncpy(req.DbFilePath, db.path().c_str(), 255);
  std::strncpy(req.FinanceFilePath, db.path().c_str(), 255);
  std::strncpy(req.UserPath, user.path().c_str(), 255);
  MRERRINF err{};
  IMrHandle* thirds = InitHandleMarketRuleV2(&err, &req, sizeof req, 2, std::malloc, std::free);
  ASSERT_NE(thirds, nullptr) << err.msg;
  SetMarketRuleHandle(api_, thirds);
  // The trade object goes back to the sample's handle before this one goes, whatever fails.
  const auto back = [this](IMrHandle* h) {
    SetMarketRuleHandle(api_, handle_);
    h->Destroy(1);
  };
  std::unique_ptr<IMrHandle, decltype(back)> owned(thirds, back);
  ASSERT_EQ(Order(At(20220720, 14, 57), "sz300750", true, 300), "");
  Minutes(20220720, 14, 57, 15, 0);
  ASSERT_EQ(Position(At(20220720, 15, 0), "sz300750").total_amount, 300);
  const double cash = Assets(At(20220720, 15, 0)).available_cash;
  Notice(At(20220721, 9, 31));
  EXPECT_EQ(Position(At(20220721, 9, 31), "sz300750").total_amount, 400);
  EXPECT_NEAR(Assets(At(20220721, 9, 31)).available_cash - cash, 75.60, 1e-6);  // 300 x 2.52 / 10
}

// From an ex-date's credit (before its first notice's fills) to the code's first bar of the day, a
// position is worth the ex-rights reference price (the day's pre_close the store holds), never
// the close before the ex-date: the 09:30 total of an ex-date is the previous close's total but for
// the reference price's rounding. 2022 has daily bars only: no bar of the day until 15:00.
TEST_F(ExchangeRulesTest, AnExDateBeforeItsFirstBarIsValuedAtTheReferencePrice) {
  const struct {
    const char* code;
    int bought, before, exDate;  // bought at 09:30 (filled at the day's close), held to the ex-date
    int64_t qty, held;           // held on the ex-date, bonus shares included
    double dividend;
    double totalBefore, totalOpen;  // by hand (cash, closes and the reference price to the fen)
  } cases[] = {
      // 8 shares and 2.52 per 10; bought at 93.38, closed 92.20; reference price 51.08:
      // 906,620.00 + 1,000 x 92.20, then 906,872.00 + 1,800 x 51.08.
      {"sz300750", 20220719, 20220720, 20220721, 1000, 1800, 252.00, 998820.00, 998816.00},
      // 4.1 per 10, cash only: the total is the previous close's to the fen.
      {"sh600000", 20220719, 20220719, 20220720, 2600, 2600, 1066.00, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Restart(R"({"initial_cash": 1000000})");
    ASSERT_EQ(Order(At(c.bought, 9, 30), c.code, true, c.qty), "");
    for (int day = c.bought; day <= c.before; ++day)
      for (int hm : {930, 1500}) Notice(At(day, hm / 100, hm % 100));
    const auto before = Assets(At(c.before, 15, 30));
    const double close = ToFen(host_.Daily(c.code, c.before).close);
    EXPECT_DOUBLE_EQ(before.total_value, before.available_cash + static_cast<double>(c.qty) * close);
    Notice(At(c.exDate, 9, 30));
    const auto open = Assets(At(c.exDate, 9, 30));
    const auto held = Position(At(c.exDate, 9, 30), c.code);
    EXPECT_DOUBLE_EQ(open.available_cash, before.available_cash + c.dividend);
    ASSERT_EQ(held.total_amount, c.held);
    // The reference price: the store's pre_close of the ex-date, to the fen.
    const double ref = ToFen(host_.Daily(c.code, c.exDate).pre_close);
    EXPECT_DOUBLE_EQ(held.price, ref);
    EXPECT_DOUBLE_EQ(held.value, static_cast<double>(c.held) * ref);
    // (The answer records are packed: their fields are compared by value.)
    EXPECT_EQ(double{open.positions_value}, held.value);
    EXPECT_EQ(double{open.total_value}, open.available_cash + held.value);
    if (c.totalBefore > 0) {
      EXPECT_EQ(double{before.total_value}, c.totalBefore);
      EXPECT_EQ(double{open.total_value}, c.totalOpen);
      EXPECT_NEAR(open.total_value, before.total_value, 0.005 * static_cast<double>(c.held));
    } else {
      EXPECT_EQ(double{open.total_value}, double{before.total_value});
    }
    // The day's own close from its bar on.
    Notice(At(c.exDate, 15, 0));
    EXPECT_DOUBLE_EQ(Position(At(c.exDate, 15, 30), c.code).price, ToFen(host_.Daily(c.code, c.exDate).close));
  }
}

TEST_F(ExchangeRulesTest, AResumedRunCreditsTheExDateAfterItsSnapshot) {
  // The account snapshot of 2022-07-19 (the interrupted run's last day) holds 1000 sh600000; the
  // resumed run starts on its ex-date 2022-07-20 and credits the dividend at its first notice.
  mrtest::TempDir inst;
  ASSERT_EQ(system(("mkdir -p " + inst.path() + "/Temporary").c_str()), 0);
  const auto json = [&](const char* writeType) {
    return R"({"initial_cash": 1000000, "start_time": "2022-07-19 09:30:00", "install_path": ")" +
           inst.path() + R"(", "write_type": ")" + writeType + R"("})";
  };
  Restart(json("0"));
  ASSERT_EQ(Init(plat::ChinaMidnight(20220719)), "");
  ASSERT_EQ(Order(At(20220719, 14, 57), "sh600000", true, 1000), "");
  Minutes(20220719, 14, 57, 15, 0);
  TradeEnd(At(20220719, 15, 0));
  const double cash = Assets(At(20220719, 15, 0)).available_cash;
  Restart(json("1"));
  ASSERT_EQ(Init(plat::ChinaMidnight(20220720)), "");
  EXPECT_DOUBLE_EQ(Assets(At(20220720, 9, 0)).available_cash, cash);
  Notice(At(20220720, 9, 31));
  EXPECT_NEAR(Assets(At(20220720, 9, 31)).available_cash, cash + 410.00, 1e-6);
  EXPECT_EQ(Position(At(20220720, 9, 31), "sh600000").total_amount, 1000);
}

TEST_F(ExchangeRulesTest, AtThePriceLimitAnOrderWaitsUntilThePriceLeavesIt) {
  // sh600010 (special treatment: 5 %) closes the minutes 14:29 to 14:32 of 2024-03-13 at its lower
  // limit and the minute 14:56 of 2024-04-15 at its upper one. A sale placed at 14:28 and a buy at
  // 14:55 wait at the limit and fill at the first later minute whose close is inside it: with a
  // notice every minute at that minute's notice, with one notice at 15:00 (its window holds the
  // bars at the limit and the later ones) at that notice. The day's first price-limit check of the
  // code comes inside the fill rule's pass over that window, and reads the previous close from the
  // store meanwhile.
  const struct {
    int ymd;
    bool buy;
    int placed;  // minute of the day
    double pct;
  } cases[] = {{20240313, false, 14 * 60 + 28, 0.95}, {20240415, true, 14 * 60 + 55, 1.05}};
  for (const auto& c : cases) {
    for (const bool everyMinute : {true, false}) {
      SCOPED_TRACE(std::to_string(c.ymd) + (everyMinute ? " notices every minute" : " one notice at 15:00"));
      Restart(R"({"initial_cash": 10000000})");
      ASSERT_EQ(Order(At(20240312, 10, 0), "sh600010", true, 1000), "");
      Minutes(20240312, 10, 0, 10, 1);
      const double limit = std::round(host_.Daily("sh600010", c.ymd).pre_close * c.pct * 100) / 100;
      const int64_t day0 = plat::ChinaMidnight(c.ymd);
      const auto minutes = host_.Bars("sh600010", 1, day0 + (c.placed + 1) * 60, day0 + 15 * 3600, 0);
      ASSERT_FALSE(minutes.empty());
      EXPECT_NEAR(minutes.front().close, limit, 1e-4);  // the next minute closes at the limit
      int64_t fillAt = 0;
      double fillPrice = 0;
      for (const DCBarAns& b : minutes)
        if (c.buy ? b.close < limit - 1e-4 : b.close > limit + 1e-4) {
          fillAt = static_cast<int64_t>(b.time) * 1000;
          fillPrice = b.close;
          break;
        }
      ASSERT_NE(fillAt, 0);
      ASSERT_EQ(Order(At(c.ymd, c.placed / 60, c.placed % 60), "sh600010", c.buy, 1000), "");
      if (everyMinute)
        Minutes(c.ymd, c.placed / 60, c.placed % 60, 15, 0);
      else
        EXPECT_EQ(Notice(At(c.ymd, 15, 0)), 1);
      const auto fills = Fills();
      ASSERT_EQ(fills.size(), 2u);
      EXPECT_EQ(std::atoll(fills.back().tradeTime), everyMinute ? fillAt : At(c.ymd, 15, 0));
      EXPECT_NEAR(std::atof(fills.back().successPrice), fillPrice, 1e-4);
    }
  }
}

// The sample store keeps the sample's own rules. Every daily bar of every code lies within the
// day's price limits as the market rules compute them from its pre_close (what the Python
// price-limit query and the stand-in compare with): its open, close, low and high, so every minute
// close of the day too; the futures' among them, each band wider than its reference's step. On
// every ex-date of the sample's ex-rights records that the store covers, the pre_close is the
// stand-in's reference price of the day's limits (from the previous day's close and the record), so
// both price limits agree.
TEST_F(ExchangeRulesTest, TheSampleStoreKeepsItsOwnPriceLimitsAndReferencePrices) {
  const auto days = host_.AllDaily();
  ASSERT_GT(days.size(), 10000u);
  size_t limited = 0;
  std::map<int, int> byPercent;  // days checked per limit width in %
  for (const auto& d : days) {
    // As the Python price-limit query hands a bar's pre_close over: at the day's tick.
    MRERRINF err{};
    TradeRule rule{};
    handle_->GetTradeRule(&err, d.code.c_str(), d.code.size(), static_cast<uint32_t>(d.time), 0, &rule, sizeof rule);
    const uint32_t date = static_cast<uint32_t>(plat::ChinaDate(d.time));
    const auto ref = exrights::DayReferencePrice(nullptr, d.code, rule.decimals, d.preClose, date, date);
    ASSERT_TRUE(ref.has_value()) << d.code << " " << date;
    handle_->GetTradeRule(&err, d.code.c_str(), d.code.size(), static_cast<uint32_t>(d.time), *ref, &rule,
                          sizeof rule);
    if (err.code != 0 || rule.upLimit <= 0 || rule.downLimit <= 0) continue;  // an index: none
    ++limited;
    // Each band lies wide of its reference: none is one a limit was moved to hold the reference
    // (a futures band narrower than its decimal places is widened to the reference's own step).
    EXPECT_GT(rule.upLimit - *ref, *ref / 100) << d.code << " " << date;
    EXPECT_GT(*ref - rule.downLimit, *ref / 100) << d.code << " " << date;
    ++byPercent[static_cast<int>(std::llround(static_cast<double>(rule.upLimit) * 100 / static_cast<double>(*ref))) - 100];
    for (const float price : {d.open, d.close, d.low, d.high}) {
      const int64_t p = std::llround(static_cast<double>(price) * 100000);
      if (p < rule.downLimit || p > rule.upLimit)
        ADD_FAILURE() << d.code << " on " << plat::ChinaDate(d.time) << ": " << price << " outside ["
                      << rule.downLimit / 1e5 << ", " << rule.upLimit / 1e5 << "] of pre_close " << d.preClose;
    }
  }
  EXPECT_GT(limited, days.size() / 2);
  EXPECT_GT(byPercent[5], 100) << "the special-treatment days of sh600010";
  // 2024-03-13: sh600010 closes at its 5 % lower limit, 95.88 (from 100.93).
  EXPECT_FLOAT_EQ(host_.Daily("sh600010", 20240313).close, 95.88f);

  // The reference price on the ex-dates: the stand-in's, from the previous daily close.
  fillworks::MarketChecks checks(DailyBars());
  checks.SetHandle(handle_);
  std::map<std::string, bool> codes;
  for (const auto& d : days) codes[d.code] = true;
  int exDates = 0;
  for (const auto& [code, _] : codes) {
    MRERRINF err{};
    int32_t count = 0;
    size_t itemSize = 0;
    const XrxdRecord* rec =
        handle_->GetXrxdBySec(&err, code.c_str(), code.size(), &count, sizeof(XrxdRecord), &itemSize);
    for (int32_t i = 0; rec && i < count; ++i) {
      const int ymd = static_cast<int>(rec[i].exec_date);
      const DCBarAns day = host_.Daily(code, ymd);
      if (day.time == 0 || host_.Bars(code, 2, 0, plat::ChinaMidnight(ymd) - 1, 1).empty()) continue;
      ++exDates;
      const int64_t dayNumber = plat::DaysFromCivil(ymd / 10000, ymd / 100 % 100, ymd % 100);
      EXPECT_EQ(checks.ReferencePrice(code, dayNumber), day.pre_close) << code << " " << ymd;
    }
  }
  EXPECT_EQ(exDates, 13) << "the sample's ex-dates inside the store";
}

// A buy at or above the day's upper limit, a sale at or below the lower one, waits: the bar's
// 4-byte close is taken to the tick before it is compared, so a close at the limit is at it
// whatever its float reads as (181.83 gives 200.01, stored as 200.009995). A table of reference
// prices across 10 to 4,096 yuan of a 10 % stock (sh600000), each with its limits as the market
// rules compute them: at each limit the order waits, one tick inside it fills.
TEST_F(ExchangeRulesTest, PriceLimitsAreComparedOnTheTick) {
  const int64_t at = At(20240103, 10, 0);
  const uint32_t dayStart = static_cast<uint32_t>(plat::ChinaMidnight(20240103));
  float preClose = 0;
  // The day's bar in progress carries the reference price; no other bar is asked for.
  const auto bars = [&](const std::string&, int64_t, int64_t, bool includeNow, DCBarAns* bar) {
    *bar = DCBarAns{};
    bar->time = dayStart;
    bar->close = bar->pre_close = preClose;
    return includeNow;
  };
  std::vector<int64_t> fen;  // reference prices in fen
  for (int64_t p = 1000; p <= 409600; p += 97) fen.push_back(p);
  fen.push_back(18183);
  int floatBelow = 0;  // limits whose float close reads below the limit
  for (const int64_t p : fen) {
    SCOPED_TRACE(p);
    preClose = static_cast<float>(static_cast<double>(p) / 100);
    MRERRINF err{};
    TradeRule rule{};
    handle_->GetTradeRule(&err, "sh600000", 8, dayStart, p * 1000, &rule, sizeof rule);
    ASSERT_EQ(err.code, 0);
    ASSERT_EQ(rule.decimals, 2);
    fillworks::MarketChecks checks(bars);
    checks.SetHandle(handle_);
    const struct {
      bool buy;
      int64_t units;  // a price in 1e-5 yuan
      bool waits;
    } orders[] = {{true, rule.upLimit, true},    {true, rule.upLimit - 1000, false},
                  {false, rule.downLimit, true}, {false, rule.downLimit + 1000, false}};
    for (const auto& o : orders) {
      const float close = static_cast<float>(static_cast<double>(o.units) / 100000);
      EXPECT_EQ(checks.PriceLimitBlocks("sh600000", o.buy, close, at), o.waits) << o.buy << " at " << o.units;
    }
    if (std::llround(static_cast<double>(static_cast<float>(static_cast<double>(rule.upLimit) / 100000)) * 100000) <
        rule.upLimit)
      ++floatBelow;
    if (p == 18183) {
      EXPECT_EQ(rule.upLimit, 20001000);
    }
  }
  EXPECT_GT(floatBelow, static_cast<int>(fen.size()) / 10) << "the prices a comparison of the float would miss";
}

// The day's reference price is the pre_close of the day's own bar once "dc/bar" answers one (in
// progress from the day's first minute bar, complete from 15:00), before it the previous close
// taken through the day's ex-rights records: sz300750 on its ex-date 2024-04-30 (50.28 per 10)
// in a store whose bars carry the plain previous close 70.86. The limits a fill meets are those
// of the figure known at the fill: 79.00 at 09:30, 85.03 from 09:31 on.
TEST_F(ExchangeRulesTest, TheDaysReferenceIsItsBarsPreCloseOnceTheBarExists) {
  const int64_t dayStartMs = At(20240430, 0, 0);
  const auto bars = [&](const std::string&, int64_t, int64_t toMs, bool includeNow, DCBarAns* bar) {
    *bar = DCBarAns{};
    if (includeNow) {  // the day's bar from its first minute bar (09:31) on
      if (toMs < At(20240430, 9, 31)) return false;
      bar->time = static_cast<uint32_t>(dayStartMs / 1000);
      bar->close = 66.0f;
      bar->pre_close = 70.86f;
      return true;
    }
    bar->time = static_cast<uint32_t>(plat::ChinaMidnight(20240429));
    bar->close = 70.86f;
    return true;
  };
  fillworks::MarketChecks checks(bars);
  checks.SetHandle(handle_);
  const int64_t day = plat::DaysFromCivil(2024, 4, 30);
  EXPECT_EQ(checks.ReferenceUnits("sz300750", day, At(20240430, 9, 30), 2), std::optional<int64_t>(6583000));
  EXPECT_EQ(checks.ReferenceUnits("sz300750", day, At(20240430, 10, 0), 2), std::optional<int64_t>(7086000));
  EXPECT_EQ(checks.ReferencePrice("sz300750", day), 65.83f);  // at the day's start
  EXPECT_FALSE(checks.PriceLimitBlocks("sz300750", true, 80.00f, At(20240430, 10, 0)));
  EXPECT_TRUE(checks.PriceLimitBlocks("sz300750", true, 85.03f, At(20240430, 10, 1)));
  EXPECT_TRUE(checks.PriceLimitBlocks("sz300750", false, 56.69f, At(20240430, 15, 0)));
}

// A day on which the rules set no limit (sz000002 on 2024-01-05, a special rule of the sample):
// nothing holds an order, at any price; the next day's 10 % hold again. get_current_data answers
// that day's limits 0 and GetPriceLimit +inf/-inf (the Python module's tests).
TEST_F(ExchangeRulesTest, ADayWithoutLimitsHoldsNothing) {
  const auto bars = [&](const std::string&, int64_t fromMs, int64_t, bool includeNow, DCBarAns* bar) {
    *bar = DCBarAns{};
    if (!includeNow) return false;
    bar->time = static_cast<uint32_t>(fromMs / 1000);  // the day's own bar
    bar->close = bar->pre_close = 10.0f;
    return true;
  };
  fillworks::MarketChecks checks(bars);
  checks.SetHandle(handle_);
  for (const float price : {11.0f, 100.0f}) {
    EXPECT_FALSE(checks.PriceLimitBlocks("sz000002", true, price, At(20240105, 10, 0))) << price;
    EXPECT_FALSE(checks.PriceLimitBlocks("sz000002", false, 10.0f / price, At(20240105, 10, 0))) << price;
    EXPECT_TRUE(checks.PriceLimitBlocks("sz000002", true, price, At(20240108, 10, 0))) << price;
  }
}

// A day whose own bar carries no reference price (pre_close 0) has no limits. Until the bar exists
// each check asks "dc/bar" again (it may come); once it does, no check of the same phase (the bar
// in progress, the complete bar from 15:00) asks again.
TEST_F(ExchangeRulesTest, ADayBarWithoutAReferenceIsAskedForOncePerPhase) {
  int asked = 0;
  const auto bars = [&](const std::string&, int64_t, int64_t toMs, bool includeNow, DCBarAns* bar) {
    ++asked;
    *bar = DCBarAns{};
    if (!includeNow || toMs < At(20240103, 9, 31)) return false;  // no earlier bar; the day's from 09:31
    bar->time = static_cast<uint32_t>(plat::ChinaMidnight(20240103));
    bar->close = 10.0f;
    return true;
  };
  fillworks::MarketChecks checks(bars);
  checks.SetHandle(handle_);
  const struct {
    int h, m;
    int asked;  // "dc/bar" requests by then
  } checksAt[] = {{9, 30, 2}, {9, 31, 3}, {10, 0, 3}, {14, 59, 3}, {15, 0, 4}, {15, 30, 4}};
  for (const auto& c : checksAt) {
    EXPECT_FALSE(checks.PriceLimitBlocks("sh600000", true, 10.0f, At(20240103, c.h, c.m))) << c.h << ":" << c.m;
    EXPECT_EQ(asked, c.asked) << c.h << ":" << c.m;
  }
}

// Whether a security is listed and suspended for the whole day, as the Python price-limit
// function answers it (the table the Python module's test walks too): a day of a suspension over
// several days that also carries a part-day entry is suspended, a part-day entry alone is not.
TEST_F(ExchangeRulesTest, WhatCannotTradeIsJudgedByTheSameDayFacts) {
  const dayfactstest::TableRules rules;
  ASSERT_NE(rules.handle(), nullptr);
  fillworks::MarketChecks checks(nullptr);
  checks.SetHandle(rules.handle());
  for (const dayfactstest::Day& d : dayfactstest::kDays) {
    SCOPED_TRACE(std::string(d.code) + " " + std::to_string(d.ymd));
    const std::string why = checks.TradeRefusal(d.code, At(d.ymd, 10, 0));
    if (!d.listed) {
      EXPECT_NE(why.find(" is not listed on "), std::string::npos) << why;
    } else if (d.suspended) {
      EXPECT_NE(why.find(" is suspended for the whole of "), std::string::npos) << why;
    } else {
      EXPECT_EQ(why, "");
    }
  }
}

// A security the market rules list under no price rule trades (nothing refuses it), at the one tick
// fallback of its fill price and its reference price (0.001 yuan for a fund, 0.01 else), and no
// limit holds it.
TEST_F(ExchangeRulesTest, ASecurityWithoutAPriceRuleHasTheFallbackTickAndNoLimit) {
  const dayfactstest::TableRules rules;
  ASSERT_NE(rules.handle(), nullptr);
  const std::string code = dayfactstest::kWithoutRule;
  fillworks::MarketChecks checks([](const std::string&, int64_t, int64_t, bool includeNow, DCBarAns* bar) {
    *bar = DCBarAns{};
    bar->time = static_cast<uint32_t>(plat::ChinaMidnight(20240102));
    bar->close = 10.1234f;
    return !includeNow;
  });
  checks.SetHandle(rules.handle());
  const int64_t at = At(20240103, 10, 0);
  EXPECT_EQ(checks.TradeRefusal(code, at), "");
  EXPECT_EQ(checks.QuantityError(code, true, false, 7, 0, at), "");
  // The bar's price as it is (0.00001 yuan), as get_current_data answers it.
  EXPECT_EQ(checks.PriceDecimals(code, at), 5);
  const int64_t day = plat::DaysFromCivil(2024, 1, 3);
  EXPECT_EQ(checks.ReferencePrice(code, day), 10.1234f);
  for (const float price : {0.01f, 10.12f, 20.0f, 1e6f}) {
    EXPECT_FALSE(checks.PriceLimitBlocks(code, true, price, at)) << price;
    EXPECT_FALSE(checks.PriceLimitBlocks(code, false, price, at)) << price;
  }
  // sh600000 under the same handle has its rule's tick.
  EXPECT_EQ(checks.PriceDecimals("sh600000", at), 2);
}

// The sample store's bars start on 2022-01-04: an order of the last trading day before, of a
// listed security the market rules know, is accepted, never fills, and lapses at the trade end
// with a warning, a state message naming the code, and the lapse's time as its record's trade time.
TEST_F(ExchangeRulesTest, AnOrderOfACodeWithoutBarsLapsesWithAWord) {
  ASSERT_TRUE(host_.Bars("sh600000", 2, 0, plat::ChinaMidnight(20211231), 1).empty());
  ASSERT_EQ(Order(At(20211231, 10, 0), "sh600000", true, 100), "");
  testing::internal::CaptureStderr();
  Minutes(20211231, 10, 0, 10, 5);
  EXPECT_EQ(Notice(At(20211231, 15, 0)), 0);
  TradeEnd(At(20211231, 15, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "fillworks: warning: order FW1 of sh600000 placed at 2021-12-31 10:00:00 lapsed at 2021-12-31 "
            "15:00:00: the bar store holds no bar of sh600000\n");
  TradeOrderForTacticsReqS r{};
  PutZeroed(r.strategyId, kStrategy);
  PutZeroed(r.backtestId, kRun);
  CAutoRel<IRPCMessage> ans(Call("TradeBatQryOrder", &r, sizeof r));
  ASSERT_EQ(ans->Size(), sizeof(TradeQryCollentAns));
  TradeQryCollentAns o;
  std::memcpy(&o, ans->Data(), sizeof o);
  EXPECT_STREQ(o.orderStat, "L");
  EXPECT_EQ(std::atoll(o.tradeTime), At(20211231, 15, 0));  // ms in this record
  EXPECT_STREQ(o.errMsg.text, "lapsed at 2021-12-31 15:00:00: the bar store holds no bar of sh600000");
}

TEST_F(ExchangeRulesTest, AnOddRemainderSellsAloneOrWithWholeUnits) {
  // 100 sz300750 held through its 8-for-10 bonus: 180 shares, 80 of them an odd remainder.
  ASSERT_EQ(Order(At(20220720, 14, 57), "sz300750", true, 100), "");
  Minutes(20220720, 14, 57, 15, 0);
  Notice(At(20220721, 9, 31));
  ASSERT_EQ(Position(At(20220721, 9, 31), "sz300750").total_amount, 180);
  const int64_t t = At(20220721, 9, 40);
  EXPECT_NE(Order(t, "sz300750", false, 150).find("odd remainder 80 of the 180 held"), std::string::npos);
  EXPECT_NE(Order(t, "sz300750", false, 50).find("minOrderUnit"), std::string::npos);
  EXPECT_EQ(Order(t, "sz300750", false, 80), "");   // the odd remainder alone
  EXPECT_EQ(Order(t, "sz300750", false, 100), "");  // whole units after it
  // 2022 has daily bars only: both sales fill at the day's close, at the 15:00 notice.
  Minutes(20220721, 9, 40, 15, 0);
  EXPECT_EQ(Position(At(20220721, 15, 0), "sz300750").total_amount, 0);
}

// What cannot trade at an order's instant is refused when ordered, with a reason and no order id:
// an index, a security not listed on the order's day, one suspended for the whole day. The market
// rules of the sample: sh000300 an index (type 64); sh600087 listed 1997-06-27, delisted
// 2014-06-05; sh688001 listed 2019-07-22; sz000002 suspended over 2024-01-03 and 2024-01-04;
// sh600519 suspended for the day 2023-03-15.
TEST_F(ExchangeRulesTest, WhatCannotTradeIsRefusedWhenOrdered) {
  const struct {
    int64_t ms;
    const char* code;
    const char* refusal;  // "" accepted
  } orders[] = {
      {At(20240103, 10, 0), "sh000300", "sh000300 is an index (security type 64): an index cannot be traded"},
      {At(20240425, 10, 0), "sh600087",
       "sh600087 is not listed on 2024-04-25: listed 1997-06-27, delisted 2014-06-05"},
      {At(20140605, 9, 30), "sh600087",
       "sh600087 is not listed on 2014-06-05: listed 1997-06-27, delisted 2014-06-05"},
      {At(20140604, 14, 0), "sh600087", ""},  // its last day, in the delisting period
      {At(20190719, 10, 0), "sh688001", "sh688001 is not listed on 2019-07-19: it lists on 2019-07-22"},
      {At(20190722, 9, 30), "sh688001", ""},
      {At(20240103, 10, 0), "sz000002", "sz000002 is suspended for the whole of 2024-01-03"},
      {At(20240104, 14, 59), "sz000002", "sz000002 is suspended for the whole of 2024-01-04"},
      {At(20240105, 9, 30), "sz000002", ""},
      {At(20230315, 10, 0), "sh600519", "sh600519 is suspended for the whole of 2023-03-15"},
      {At(20230316, 10, 0), "sh600519", ""},
      {At(20240103, 10, 0), "sh600000", ""},
  };
  std::vector<std::string> accepted;
  for (const auto& o : orders) {
    SCOPED_TRACE(std::string(o.code) + " at " + std::to_string(o.ms));
    const TradeOrderForTacticsAns a = Place(o.ms, o.code, true, 200);
    if (*o.refusal) {
      EXPECT_STREQ(a.errMsg.status, "E");
      EXPECT_EQ(std::string(a.errMsg.text), std::string("fillworks: ") + o.refusal);
      EXPECT_STREQ(a.orderId, "");
    } else {
      EXPECT_STREQ(a.errMsg.status, "S") << a.errMsg.text;
      accepted.push_back(std::string(o.code).substr(2));
    }
  }
  // Only the accepted orders are stored.
  std::vector<std::string> stored;
  for (const TradeQryCollentAns& o : Orders()) stored.push_back(o.secCd);
  EXPECT_EQ(stored, accepted);
}

// "TradeOrderBat" places each item at its own time: one refused there stores nothing and is said
// on standard error (its callers do not read the answers); one of an earlier day is judged on that
// day and fills at that day's own bar, not at a later day's minute bar.
TEST_F(ExchangeRulesTest, TradeOrderBatJudgesEachItemAtItsOwnTime) {
  const int64_t t = At(20240103, 10, 0);
  const struct {
    int64_t ms;
    const char* code;
    const char* refusal;  // "" accepted
  } items[] = {
      {t, "sh000300", "sh000300 is an index (security type 64): an index cannot be traded"},
      {t, "sh600087", "sh600087 is not listed on 2024-01-03: listed 1997-06-27, delisted 2014-06-05"},
      {t, "sz000002", "sz000002 is suspended for the whole of 2024-01-03"},
      {t, "sh600000", ""},
      {At(20231228, 10, 0), "sz000002", ""},  // a day it traded (daily bars only in 2023)
  };
  std::vector<TradeOrderForTacticsReqS> bat;
  std::string said;
  for (size_t i = 0; i < std::size(items); ++i) {
    bat.push_back(fwtest::OrderRequest(kStrategy, kRun, items[i].ms, items[i].code, "1", 100));
    if (*items[i].refusal) {
      char when[20];
      plat::FormatChina(items[i].ms / 1000, when);
      said += "fillworks: warning: TradeOrderBat item " + std::to_string(i) + " of " + items[i].code + " at " +
              when + " refused: " + items[i].refusal + "\n";
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Batch("TradeOrderBat", bat), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
  ASSERT_EQ(Orders().size(), 2u);
  EXPECT_EQ(Notice(At(20240103, 10, 1)), 2);
  const auto fills = Fills();
  ASSERT_EQ(fills.size(), 2u);
  const float minute = host_.Bars("sh600000", 1, At(20240103, 10, 1) / 1000, At(20240103, 10, 1) / 1000, 1).at(0).close;
  EXPECT_EQ(std::atof(fills[0].successPrice), ToFen(minute));
  EXPECT_EQ(std::atof(fills[1].successPrice), ToFen(host_.Daily("sz000002", 20231228).close));
}

// A store may hold a bar of a day on which the code cannot trade: an order of an earlier day
// passes over it and fills at the first bar of a day it trades.
TEST_F(ExchangeRulesTest, NoOrderFillsOnADayItsCodeCannotTrade) {
  DCBarAns suspended{};  // sz000002 is suspended over 2024-01-03 and 2024-01-04
  suspended.time = static_cast<uint32_t>(At(20240103, 9, 31) / 1000);
  suspended.close = 9.99f;
  host_.added[{"sz000002", 1}] = {suspended};
  std::vector<TradeOrderForTacticsReqS> bat = {
      fwtest::OrderRequest(kStrategy, kRun, At(20240102, 15, 0), "sz000002", "1", 100)};
  ASSERT_EQ(Batch("TradeOrderBat", bat), 0);
  EXPECT_EQ(Notice(At(20240103, 9, 31)), 0);
  EXPECT_EQ(Notice(At(20240105, 9, 31)), 1);
  const float next = host_.Bars("sz000002", 1, At(20240105, 9, 31) / 1000, At(20240105, 9, 31) / 1000, 1).at(0).close;
  EXPECT_EQ(std::atof(Fills().at(0).successPrice), ToFen(next));
}

// "TradeOrderBat3" judges each item on each day of its bars: its bars of a day its security cannot
// trade are passed over (no signal placed, no fill; one line on standard error per run of such
// days), and an item that can trade on none of its days is not run (its entrust area untouched,
// its counts 0); so is an item of a futures code. A fill's record carries the time of the bar it
// filled at, never its signal's, and the side as the engine's rows do ('1' buy). Its 134-byte form
// only says so. Sent after a notice of 2024-01-03, on which sz000002 is suspended: the batch's
// instant does not decide.
TEST_F(ExchangeRulesTest, TradeOrderBat3JudgesEachItemOnItsOwnDays) {
  Notice(At(20240103, 10, 1));
  struct Fill {
    char direction;
    int bar;  // it filled at
    float price;
  };
  const struct {
    const char* code;
    std::vector<int> days;  // one bar each, at 15:00
    std::vector<float> signals, closes;
    std::string said;  // what standard error says of it, after "refused: "
    std::vector<Fill> fills;  // none: not run
  } cases[] = {
      {"sh000300", {20240102, 20240103, 20240104}, {1, 0, 0}, {10, 10.5f, 11},
       "at 2024-01-02 15:00:00 refused: sh000300 is an index (security type 64): an index cannot be traded "
       "(and its bars of 2 more days, to 2024-01-04)",
       {}},
      // Before the suspension: the buy of 2023-12-28 fills at the next day's close.
      {"sz000002", {20231228, 20231229}, {1, 0}, {10, 10.5f}, "", {{'1', 1, 10.5f}}},
      // Through it: the buy of 2024-01-02 fills on 2024-01-05, the first day it trades again.
      {"sz000002", {20240102, 20240103, 20240104, 20240105}, {1, 2, 2, 0}, {10, 10.5f, 11, 11.5f},
       "at 2024-01-03 15:00:00 refused: sz000002 is suspended for the whole of 2024-01-03 "
       "(and its bars of 1 more day, to 2024-01-04)",
       {{'1', 3, 11.5f}}},
      // Delisted inside the window: the buy fills on its last day; the sale fills on no later day.
      {"sh600087", {20140603, 20140604, 20140605, 20140606}, {1, 2, 0, 0}, {10, 10.5f, 11, 11.5f},
       "at 2014-06-05 15:00:00 refused: sh600087 is not listed on 2014-06-05: listed 1997-06-27, delisted "
       "2014-06-05 (and its bars of 1 more day, to 2014-06-06)",
       {{'1', 1, 10.5f}}},
      // A futures code: the batch keeps no futures account, whatever the market rules know of it.
      {"sqau2406", {20240102, 20240103}, {1, 0}, {480, 481},
       "at 2024-01-02 15:00:00 refused: sqau2406 is a futures code: the batch backtest keeps cash and shares, no "
       "futures account (lots, margin, short positions); trade it with TradeOrderB (and its bars of 1 more day, to "
       "2024-01-03)",
       {}},
  };
  const size_t n = std::size(cases);
  std::vector<std::vector<int64_t>> times(n);
  std::vector<TradeOrderBat3ReqS> items(n);
  std::vector<std::vector<BatEntrustRecS>> areas(n, std::vector<BatEntrustRecS>(4));
  std::string said;
  for (size_t i = 0; i < n; ++i) {
    for (int d : cases[i].days) times[i].push_back(At(d, 15, 0));
    TradeOrderBat3ReqS& it = items[i];
    std::memset(&it, 0, sizeof it);
    std::memset(areas[i].data(), 0x5A, areas[i].size() * sizeof(BatEntrustRecS));
    PutZeroed(it.backtestId, kRun);
    PutZeroed(it.secCd, cases[i].code);
    it.barCount = static_cast<int32_t>(times[i].size());
    it.barTimesAddr = reinterpret_cast<int64_t>(times[i].data());
    it.signalsAddr = reinterpret_cast<int64_t>(cases[i].signals.data());
    it.closesAddr = reinterpret_cast<int64_t>(cases[i].closes.data());
    it.orderQty = 100;
    it.entrustAreaAddr = reinterpret_cast<int64_t>(areas[i].data());
    it.entrustCount = 7;  // a count the batch must set
    if (!cases[i].said.empty())
      said += "fillworks: warning: TradeOrderBat3 item " + std::to_string(i) + " of " + cases[i].code + " " +
              cases[i].said + "\n";
  }
  std::vector<TradeOrderBat3LiteReqS> lite(n);
  for (size_t i = 0; i < n; ++i) std::memcpy(&lite[i], &items[i], sizeof lite[i]);
  const std::vector<BatEntrustRecS> untouched = areas[0];
  testing::internal::CaptureStderr();
  EXPECT_EQ(Batch("TradeOrderBat3", items), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + cases[i].code);
    const auto& want = cases[i].fills;
    EXPECT_EQ(int32_t{items[i].entrustCount}, static_cast<int32_t>(want.size()));
    EXPECT_EQ(int{items[i].hasResults}, want.empty() ? 0 : 1);
    if (want.empty()) {
      EXPECT_EQ(std::memcmp(areas[i].data(), untouched.data(), 4 * sizeof(BatEntrustRecS)), 0);
    }
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(areas[i][k].direction, want[k].direction);
      EXPECT_EQ(areas[i][k].orderStatus, 'F');
      EXPECT_EQ(int64_t{areas[i][k].orderTime}, times[i][want[k].bar] / 1000);
      EXPECT_EQ(float{areas[i][k].price}, want[k].price);
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Batch("TradeOrderBat3", lite), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
}

// Every futures contract the market rules generate for the order's trading day can be ordered, in
// lots of its multiplier; an order of another code is refused naming it. A zj contract, for which
// the engine sends no cost record, takes the futures items; without a margin rate among them the
// product's margin of the rules holds (0.12 for IF). The continuous code sqaul8 takes its product's
// rules.
TEST_F(ExchangeRulesTest, EveryFuturesContractOfTheDayTradesInLotsOfItsMultiplier) {
  const int64_t t = At(20240103, 10, 0);
  const struct {
    const char* code;
    const char* refusal;  // "" accepted
  } cases[] = {{"sqau2406", ""},
               {"sqaul8", ""},
               {"sqau2401", ""},
               {"sqcu2403", ""},
               {"zjIF2401", ""},
               {"sqau2601", "fillworks: unknown security or market sqau2601 "},  // not listed in January 2024
               {"sqzz2406", "fillworks: unknown security or market sqzz2406 "}};
  for (const auto& c : cases) EXPECT_EQ(Order(t, c.code, true, 1), c.refusal) << c.code;
  // The account starts again: none of the above fills.
  Restart(R"({"initial_cash": 10000000})");

  // The futures items of "sq" (an opening costs 0.0023% of the amount; no margin rate given).
  TradeFeeAndAmtInitReqS fees = FuturesCostRecord();
  PutZeroed(fees.securityOpenRateAmt, "0.000023");
  TakeCosts(fees);
  DCBarAns bar{};
  bar.time = static_cast<uint32_t>(At(20240103, 10, 1) / 1000);
  bar.close = 3400.2f;
  host_.added[{"zjIF2401", 1}] = {bar};
  ASSERT_EQ(Order(t, "zjIF2401", true, 2), "");
  ASSERT_EQ(Notice(At(20240103, 10, 1)), 1);
  const TradeQryCollentAns fill = Fills().at(0);
  // 2 lots x 300 x 3400.2 = 2,040,120.00 yuan; fee 46.92276; margin 12% = 244,814.40.
  EXPECT_STREQ(fill.tradedAmt, "2040120.0000");
  EXPECT_STREQ(fill.commission, "46.9200");
  EXPECT_STREQ(fill.margin, "244814.4000");
  EXPECT_STREQ(fill.offsetFlag, "open");
  const TradeQryAssetsNumValueAnsS a = Assets(At(20240103, 10, 1));
  EXPECT_DOUBLE_EQ(a.available_cash, 10000000 - 244814.40 - 46.92);
  EXPECT_DOUBLE_EQ(a.margin, 244814.40);
  EXPECT_DOUBLE_EQ(a.total_value, 10000000 - 46.92);
  const Held held = Position(At(20240103, 10, 1), "zjIF2401");
  EXPECT_EQ(held.closeable_amount, 2);  // T+0
  EXPECT_DOUBLE_EQ(held.value, 2040120.0);  // lots x multiplier x the close
  // A pending close (a sale of the long position, no flag) takes its lots from what may be closed.
  ASSERT_EQ(Order(At(20240103, 10, 2), "zjIF2401", false, 1, "3600"), "");
  EXPECT_EQ(Position(At(20240103, 10, 2), "zjIF2401").closeable_amount, 1);
  EXPECT_NE(Order(At(20240103, 10, 2), "zjIF2401", false, 2, "3600"), "");
}

// The day's books of a contract are its fills of the trading day: a long position of 2 lots (opened
// on 2024-01-02) closed in the night session that opens trading day 2024-01-04, short lots opened in
// its day session, one of them covered on Friday night (Monday 01-08's trading day). Each position
// text, asked after the fills and at instants between them (the night session before and after
// midnight: a row of 0 lots; the morning; Saturday's small hours), holds what was held then, the
// lots opened that trading day, the day's amounts and the day's profit from the previous trading
// day's last close, by the test's own arithmetic from the store's closes (no fee record: no fees).
TEST_F(ExchangeRulesTest, TheDaysBooksOfAContractAreItsFillsOfTheTradingDay) {
  const std::string code = "sqau2406";
  // Fen per gram: the close of the newest minute bar ended by ms.
  const auto close = [&](int64_t ms) {
    const std::vector<DCBarAns> bars = host_.Bars(code, 1, ms / 1000 - 5 * 86400, ms / 1000, 1);
    return bars.empty() ? int64_t{-1} : std::llround(static_cast<double>(bars.back().close) * 100);
  };
  const auto fen = [](const char* text) { return std::llround(std::stod(text) * 100); };
  const auto rowOf = [&](int64_t ms) {
    CAutoRel<IRPCMessage> ans(AskAt("TradeQryTakePositionB", ms));
    TradeQryTakePositionAnsS s{};
    EXPECT_EQ(ans->Size(), sizeof s) << "one row, of " << code;
    if (ans->Size() >= sizeof s) std::memcpy(&s, ans->Data(), sizeof s);
    return s;
  };
  ASSERT_EQ(Order(At(20240102, 10, 0), code, true, 2), "");
  ASSERT_EQ(Notice(At(20240102, 10, 1)), 1);
  ASSERT_EQ(Order(At(20240103, 21, 1), code, false, 2), "");  // closes the long lots
  ASSERT_EQ(Notice(At(20240103, 21, 2)), 1);
  ASSERT_EQ(Order(At(20240104, 9, 1), code, false, 1), "");  // opens short
  ASSERT_EQ(Notice(At(20240104, 9, 2)), 1);
  ASSERT_EQ(Order(At(20240104, 10, 0), code, false, 1), "");
  ASSERT_EQ(Notice(At(20240104, 10, 1)), 1);
  ASSERT_EQ(Order(At(20240105, 21, 1), code, true, 1), "");  // covers one short lot
  ASSERT_EQ(Notice(At(20240105, 21, 2)), 1);
  for (const TradeQryCollentAns& f : Fills()) ASSERT_EQ(fen(f.commission), 0);

  constexpr int64_t kGrams = 1000;  // a lot
  // The previous trading days' last closes (the newest bars ended by 18:00), the fills' closes.
  const int64_t close3 = close(At(20240103, 18, 0)), close5 = close(At(20240105, 18, 0));
  ASSERT_EQ(close3, close(At(20240103, 15, 0)));
  const int64_t longClosed = close(At(20240103, 21, 2)), covered = close(At(20240105, 21, 2));
  const int64_t shortAt[] = {close(At(20240104, 9, 2)), close(At(20240104, 10, 1))};
  // Trading day 01-04 at ms: the long lots' day from 01-03's close to the night's close, the short
  // lots opened by then valued at ms.
  const auto day4 = [&](int64_t ms, int shortLots) {
    int64_t profit = 2 * kGrams * (longClosed - close3), sold = 2 * kGrams * longClosed;
    for (int k = 0; k < shortLots; ++k) {
      profit += kGrams * (shortAt[k] - close(ms));
      sold += kGrams * shortAt[k];
    }
    return std::pair{profit, sold};
  };
  const int64_t saturday = At(20240106, 0, 30);
  const struct {
    int64_t ms, lots, today;
    const char* direction;
    std::pair<int64_t, int64_t> profitAndSold;
    int64_t bought;
  } cases[] = {
      {At(20240103, 23, 0), 0, 0, "1", day4(At(20240103, 23, 0), 0), 0},
      {At(20240104, 0, 30), 0, 0, "1", day4(At(20240104, 0, 30), 0), 0},
      {At(20240104, 9, 30), 1, 1, "2", day4(At(20240104, 9, 30), 1), 0},
      {At(20240104, 15, 0), 2, 2, "2", day4(At(20240104, 15, 0), 2), 0},
      // Monday's trading day: the 2 short lots from Friday's close, one covered in the night.
      {saturday, 1, 0, "2", {kGrams * (close5 - covered) + kGrams * (close5 - close(saturday)), 0}, kGrams * covered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const TradeQryTakePositionAnsS s = rowOf(c.ms);
    EXPECT_STREQ(s.secCd, "au2406");
    EXPECT_STREQ(s.openQty, std::to_string(c.lots).c_str());
    EXPECT_STREQ(s.todayQuantit, std::to_string(c.today).c_str());
    EXPECT_STREQ(s.tradeModel, c.direction);
    EXPECT_EQ(fen(s.buyAllAmtToday), c.bought);
    EXPECT_EQ(fen(s.sellAllAmtToday), c.profitAndSold.second);
    EXPECT_EQ(fen(s.todayProfit), c.profitAndSold.first);
    EXPECT_STREQ(s.errMsg.status, "S");
  }
}

// The lists of the day's contracts a run reads day by day stay a few: a month of trading days
// keeps no more than the latest days of each market, and a day dropped from them, asked again (a
// batch of an earlier day), is read again and answers as it did.
TEST_F(ExchangeRulesTest, TheDaysContractListsAreBounded) {
  fillworks::MarketChecks checks(nullptr);
  checks.SetHandle(handle_);
  const auto multiplier = [&](const char* code, int32_t ymd) {
    fillworks::MarketChecks::FuturesTerms terms;
    const std::string why = checks.FuturesTermsOf(code, ymd, &terms);
    return why.empty() ? terms.multiplier : -1;
  };
  const int32_t days[] = {20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110, 20240111,
                          20240112, 20240115, 20240116, 20240117, 20240118, 20240119, 20240122, 20240123};
  for (const int32_t ymd : days) {
    EXPECT_EQ(multiplier("sqau2406", ymd), 1000) << ymd;
    if (ymd <= 20240119) {  // its last trading day
      EXPECT_EQ(multiplier("zjIF2401", ymd), 300) << ymd;
    }
  }
  EXPECT_LE(checks.ContractListsHeld(), 2 * fillworks::MarketChecks::kContractDaysKept);
  EXPECT_EQ(multiplier("sqau2406", days[0]), 1000);
  EXPECT_EQ(multiplier("sqau2601", days[0]), -1);  // not listed then
  EXPECT_LE(checks.ContractListsHeld(), 2 * fillworks::MarketChecks::kContractDaysKept);
}

// The two questions of a futures code, asked alike everywhere (dayfacts::IsFuturesLabel and
// IsDatedContract), and each caller's answer on edge codes as it was before they were shared. The
// market rules' security query takes every code with a label as a futures one (the label alone,
// "sq", too); the trade checks take a futures code of three characters at least, a label alone
// being no security. A dated contract needs the label and a contract's year and month digits: the
// trade checks once counted any three digits at the end as one (a stock-like "600000"), but asked
// only of futures codes, whose answers were the same; the reference tool asks six characters at
// least, letters before the digits ("sq2406" passes as "q" is a letter).
TEST(FuturesCodes, EachCallerKeepsItsAnswerOnTheEdgeCodes) {
  const struct {
    const char* code;
    bool label;       // dayfacts::IsFuturesLabel: the security query's futures contracts
    bool futures;     // MarketChecks::FuturesMarketCode
    bool dated;       // dayfacts::IsDatedContract
    bool datedTrade;  // the trade checks' expiry and life: FuturesMarketCode and DatedContract
  } cases[] = {
      {"sqaul8", true, true, false, false},     {"sqau", true, true, false, false},
      {"zsSR405", true, true, true, true},      {"sqau2406", true, true, true, true},
      {"sq2406", true, true, true, true},       {"600000", false, false, false, false},
      {"sh600000", false, false, false, false}, {"sq", true, false, false, false},
      {"s", false, false, false, false},        {"", false, false, false, false},
      {"gqAP405", true, true, true, true},      {"dsjd2405", true, true, true, true},
      {"zjIF2401", true, true, true, true},     {"zjIFL8", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(dayfacts::IsFuturesLabel(c.code), c.label);
    EXPECT_EQ(fillworks::MarketChecks::FuturesMarketCode(c.code), c.futures);
    EXPECT_EQ(dayfacts::IsDatedContract(c.code), c.dated);
    EXPECT_EQ(fillworks::MarketChecks::FuturesMarketCode(c.code) &&
                  fillworks::MarketChecks::DatedContract(c.code),
              c.datedTrade);
  }
}

// The terms of a futures code on a day are what the day's list of its whole market gives, as they
// were read before a contract's life was kept: known when the list holds it (a code without a
// contract month also when the table holds it as a futures security), then the multiplier and the
// speculation margin of the day's market rule. Every code of the lists and a few that are never
// listed, on every day (weekends and holidays included) around a month's new contracts, the expiry
// of January's (sqcu2401 on 2024-01-15, zjIF2401 on 01-19), gold's margin moving from 8% to 10% on
// 2024-01-15 (in a copy of the sample rules), the decade of a Zhengzhou code (zsSR405 of 2014) and
// the special contracts of rubber in 2018; asked day after day and, by another object, back from
// the last day, as a batch of earlier days asks.
TEST(FuturesTerms, EveryAnswerIsThatOfTheDaysListOfTheWholeMarket) {
  mrtest::TempDir rules, user;
  const std::string data = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/";
  std::filesystem::copy(data + "xml", rules.path(), std::filesystem::copy_options::recursive);
  {
    const std::string file = rules.path() + "/MarketRules.xml";
    std::ifstream in(file);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string gold =
        R"(<Earnest start="20080109" end="99999999" type="M" tj_type="S" rate="0.08"/>)";
    const size_t at = xml.find(gold);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, gold.size(),
                R"(<Earnest start="20080109" end="20240115" type="M" tj_type="S" rate="0.08"/>)"
                R"(<Earnest start="20240115" end="99999999" type="M" tj_type="S" rate="0.10"/>)");
    std::ofstream(file) << xml;
  }
  INITREQ req{};
  std::strncpy(req.RuleFilePath, rules.path().c_str(), 255);
  std::strncpy(req.DbFilePath, (data + "db").c_str(), 255);
  std::strncpy(req.FinanceFilePath, (data + "db").c_str(), 255);
  std::strncpy(req.UserPath, user.path().c_str(), 255);
  MRERRINF err{};
  IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof req, 2, std::malloc, std::free);
  ASSERT_NE(h, nullptr) << err.msg;

  // The answer as the whole market's list of the day gave it: the reason, else the multiplier and
  // the margin ("" when none).
  std::map<std::pair<int32_t, int32_t>, std::set<std::string>> lists;
  const auto listOf = [&](const std::string& code, int32_t ymd) -> const std::set<std::string>& {
    const int32_t market =
        (static_cast<unsigned char>(code[0]) << 8) | static_cast<unsigned char>(code[1]);
    auto [it, added] = lists.try_emplace({market, ymd});
    if (added) {
      std::vector<SecInfo> buf(4096);
      MRERRINF e{};
      const int64_t n =
          h->GetFutureContracts(&e, market, buf.data(), buf.size(), ymd, sizeof(SecInfo));
      EXPECT_LT(n, static_cast<int64_t>(buf.size()));
      for (int64_t i = 0; e.code >= 0 && i < n; ++i)
        it->second.emplace(buf[i].code, strnlen(buf[i].code, sizeof buf[i].code));
    }
    return it->second;
  };
  const auto before = [&](const std::string& code, int32_t ymd) {
    bool known = listOf(code, ymd).count(code) > 0;
    size_t digits = 0;
    while (digits < code.size() &&
           std::isdigit(static_cast<unsigned char>(code[code.size() - 1 - digits])))
      ++digits;
    if (!known && digits < 3) {
      MRERRINF e{};
      const SecInfo* sec = h->FindSecInfo(&e, code.c_str(), code.size(), sizeof(SecInfo));
      known = sec && sec->SecurityType == 80;
    }
    if (!known) return "unknown security or market " + code;
    MRERRINF e{};
    const MarketRuleSet rule = h->GetMarketRule(&e, code.c_str(), static_cast<int32_t>(code.size()),
                                                ymd, sizeof(MarketRuleSet));
    if (e.code < 0 || rule.attr.multiplier <= 0) return code + " has no contract multiplier";
    std::string margin;
    const int32_t count = rule.earnestRuleCount;
    for (int32_t i = 0; i < std::min(count, 10) && margin.empty(); ++i) {
      const EarnestRule* r = rule.earnestRules[i];
      if (!r || r->startDate > ymd || (r->endDate != 99999999 && ymd >= r->endDate)) continue;
      CostFigure f;
      if ((r->tjType == 'S' || r->tjType == '*') &&
          ReadCostText(std::string_view(r->rate, strnlen(r->rate, sizeof r->rate)), &f) ==
              CostTextFault::kNone &&
          f.units > 0)
        margin = std::to_string(f.units) + "/" + std::to_string(f.decimals);
    }
    return std::to_string(rule.attr.multiplier) + " " + margin;
  };
  const auto now = [](fillworks::MarketChecks& checks, const std::string& code, int32_t ymd) {
    fillworks::MarketChecks::FuturesTerms terms;
    const std::string why = checks.FuturesTermsOf(code, ymd, &terms);
    if (!why.empty()) return why.substr(0, why.find(" in the market rules on "));
    if (!terms.marginKnown) return std::to_string(terms.multiplier) + " ";
    return std::to_string(terms.multiplier) + " " + std::to_string(terms.margin.units) + "/" +
           std::to_string(terms.margin.digits);
  };

  std::vector<int32_t> days;
  for (const auto& [from, to] : {std::pair{20231215, 20240215}, std::pair{20140420, 20140520},
                                 std::pair{20180101, 20180305}})
    for (int32_t ymd = from; ymd <= to; ymd = plat::ChinaDate(plat::ChinaMidnight(ymd) + 86400))
      days.push_back(ymd);
#if defined(__SANITIZE_ADDRESS__)
  // Ten times slower there, and after memory faults only, which every path shows as well on a
  // third of the days: every third day and the days of the edges named above.
  const std::set<int32_t> edges = {20240112, 20240115, 20240116, 20240119,
                                   20240122, 20140514, 20140515};
  std::vector<int32_t> some;
  for (size_t k = 0; k < days.size(); ++k)
    if (k % 3 == 0 || edges.count(days[k])) some.push_back(days[k]);
  days.swap(some);
#endif
  std::set<std::string> codes = {"sqau2601", "sqzz2406", "sqaul8",  "sqau",
                                 "sqAU2406", "zsSR405",  "zsSR505", "zjIF2401",
                                 "sqru1901", "sqru1902", "zsSR40",  "sqau24061"};
  for (const int32_t ymd : days)
    for (const char* market : {"ds", "gq", "sq", "zj", "zs"})
      for (const std::string& c : listOf(market, ymd)) codes.insert(c);
  ASSERT_GT(codes.size(), 100u);
  fillworks::MarketChecks forward(nullptr), back(nullptr);
  forward.SetHandle(h);
  back.SetHandle(h);
  size_t known = 0;
  for (size_t k = 0; k < days.size(); ++k)
    for (const std::string& code : codes) {
      const int32_t ymd = days[k], earlier = days[days.size() - 1 - k];
      const std::string want = before(code, ymd);
      ASSERT_EQ(now(forward, code, ymd), want) << code << " " << ymd;
      ASSERT_EQ(now(back, code, earlier), before(code, earlier)) << code << " " << earlier;
      known += want.find(' ') != std::string::npos && want.find("unknown") == std::string::npos;
    }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(known, 3000u);
#else
  EXPECT_GT(known, 10000u);
#endif
  EXPECT_NE(before("sqau2406", 20240112), before("sqau2406", 20240115));  // the margin changed
  h->Destroy(1);
}

// A trading day kept for a part of a day answers as the calendar does at each instant of it: every
// five minutes (and the millisecond before) from 2023-12-28 to 2024-01-09, forwards and back, each
// followed by the instant six hours before (a bar's last price of another part), for gold (a night
// session from 20:55; none on the evenings before the New Year holiday and the weekend after it),
// a stock and the empty code.
TEST_F(ExchangeRulesTest, AKeptTradingDayAnswersAsTheCalendarDoes) {
  tradeday::Calendar calendar(handle_), fresh(handle_);
  fillworks::KeptTradingDays kept;
  std::vector<int64_t> instants;
  for (int64_t s = plat::ChinaMidnight(20231228); s < plat::ChinaMidnight(20240110); s += 300) {
    instants.push_back(s * 1000 - 1);
    instants.push_back(s * 1000);
    instants.push_back((s - 6 * 3600) * 1000);
  }
  std::vector<int64_t> back(instants.rbegin(), instants.rend());
  int nights = 0;
  for (const auto* pass : {&instants, &back}) {
    for (const int64_t ms : *pass) {
      for (const std::string code : {"sqau2406", "sh600000", ""}) {
        const int32_t want = fresh.DayOf(code, plat::FloorDiv(ms, 1000));
        const fillworks::TradingDay got = kept.At(calendar, code, ms);
        ASSERT_EQ(got.ymd, want) << code << " at " << ms;
        ASSERT_EQ(got.number, plat::DaysFromCivil(want / 10000, want / 100 % 100, want % 100))
            << code << " at " << ms;
        nights += code == "sqau2406" && want != plat::ChinaDate(plat::FloorDiv(ms, 1000));
      }
    }
  }
  EXPECT_GT(nights, 0);  // night sessions of the next trading day were asked
}

// A night session's fill belongs to the next trading day: the price limits it is held to are that
// day's (from the last close before it, 470: a buy fills at 480, above the 466.40 of the calendar
// day's reference, 440), and the fill query of that trading day answers it, that of the evening's
// calendar day does not.
TEST_F(ExchangeRulesTest, ANightSessionFillIsOfTheNextTradingDay) {
  const auto day = [](int ymd, float close, float pre) {
    DCBarAns b{};
    b.time = static_cast<uint32_t>(plat::ChinaMidnight(ymd));
    b.close = close;
    b.pre_close = pre;
    return b;
  };
  host_.added[{"sqau2406", 2}] = {day(20240102, 440, 440), day(20240103, 470, 440)};
  DCBarAns night{};
  night.time = static_cast<uint32_t>(At(20240103, 21, 2) / 1000);
  night.close = 480;
  host_.added[{"sqau2406", 1}] = {night};
  ASSERT_EQ(Order(At(20240103, 21, 1), "sqau2406", true, 1), "");
  ASSERT_EQ(Notice(At(20240103, 21, 2)), 1);
  const auto fills = [&](int64_t ms) {
    CAutoRel<IRPCMessage> ans(AskAt("TradeQryTrnTradeB", ms));
    return ans->Data() ? ans->Size() / sizeof(TradeQryTrnTradeDetAns) : 0;
  };
  EXPECT_EQ(fills(At(20240104, 10, 0)), 1u);
  EXPECT_EQ(fills(At(20240103, 14, 0)), 0u);
  EXPECT_STREQ(Fills().at(0).tradedAmt, "480000.0000");  // 1 lot of 1000 grams
}

// The small hours keep the trading day's reference: an illiquid contract without a 00:00 minute,
// whose first minute after midnight carries a pre_close far below the previous close (400 against
// 470), is held to the limits of 470 (498.20 up) at 00:30 as at 23:30, not to those of a day cut
// at midnight (424 up): a buy at 480 fills at both.
TEST_F(ExchangeRulesTest, TheSmallHoursKeepTheTradingDaysReference) {
  const auto bar = [](int64_t ms, float close, float pre) {
    DCBarAns b{};
    b.time = static_cast<uint32_t>(ms / 1000);
    b.open = b.high = b.low = b.close = close;
    b.pre_close = pre;
    return b;
  };
  host_.added[{"sqau2406", 2}] = {bar(At(20240102, 0, 0), 440, 440), bar(At(20240103, 0, 0), 470, 440)};
  host_.added[{"sqau2406", 1}] = {bar(At(20240103, 23, 30), 480, 470), bar(At(20240104, 0, 5), 470, 400),
                                  bar(At(20240104, 0, 30), 480, 470)};
  for (const int64_t at : {At(20240103, 23, 29), At(20240104, 0, 29)}) {
    ASSERT_EQ(Order(at, "sqau2406", true, 1), "");
    EXPECT_EQ(Notice(at + 60000), 1) << at;
  }
  const auto fills = Fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(std::atoll(fills[1].tradeTime), At(20240104, 0, 30));
  EXPECT_NEAR(std::atof(fills[1].successPrice), 480, 1e-6);
}

// On the store's first day of a night-session contract (no daily bar before it) the reference is
// the pre_close of the trading day's own bar, its first minute's: sqau2406's store opens with the
// night session of Friday 2023-12-22 for Monday 12-25 at a pre_close of 478.00, so the day's upper
// limit is 506.68. A buy placed at 21:00:10 does not fill at a bar closing at 510 (21:00:30), and
// fills at the next, the store's 21:01 minute, whose close lies inside the band.
TEST_F(ExchangeRulesTest, TheStoresFirstDayOfANightSessionCodeKeepsItsOwnBarsBand) {
  const DCBarAns first =
      host_.Bars("sqau2406", 1, At(20231222, 21, 0) / 1000, At(20231222, 21, 1) / 1000, 0).at(0);
  ASSERT_EQ(first.pre_close, 478.0f);
  ASSERT_TRUE(host_.Bars("sqau2406", 2, 0, plat::ChinaMidnight(20231222), 0).empty());
  DCBarAns above{};
  above.time = static_cast<uint32_t>(At(20231222, 21, 0) / 1000 + 30);
  above.open = above.high = above.low = above.close = 510;
  above.pre_close = 478;
  host_.added[{"sqau2406", 1}] = {above};
  ASSERT_EQ(Order(At(20231222, 21, 0) + 10000, "sqau2406", true, 1), "");
  EXPECT_EQ(Notice(At(20231222, 21, 0) + 30000), 0);
  EXPECT_EQ(Notice(At(20231222, 21, 1)), 1);
  const auto fills = Fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(std::atoll(fills[0].tradeTime), At(20231222, 21, 1));
  EXPECT_NEAR(std::atof(fills[0].successPrice), first.close, 1e-4);
}

constexpr char kGold[] = "sqau2406";

class FuturesAccountTest : public ExchangeRulesTest {
 protected:
  // The futures cost items of "sq": opening and closing 0.005% of the amount plus 2 yuan a lot,
  // closing lots of the same trading day 0.01%, margin `margin` of the amount.
  void SetFuturesCosts(const char* margin) {
    TradeFeeAndAmtInitReqS fees = FuturesCostRecord();
    PutZeroed(fees.securityOpenRateAmt, "0.00005");
    PutZeroed(fees.securityOpenRateCount, "2");
    PutZeroed(fees.securityCloseRateAmt, "0.00005");
    PutZeroed(fees.securityCloseRateCount, "2");
    PutZeroed(fees.securityCloseTodayRate, "0.0001");
    PutZeroed(fees.futuresMarginRate, margin);
    TakeCosts(fees);
  }
  // Places a market order of gold (or of `code`; a limit order at `limit`) with the offset flag
  // ("open", "close" or ""), by func ("TradeOrderB", or a batch of one item): "" when accepted,
  // else the error text.
  std::string Gold(int64_t ms, bool buy, int64_t qty, const std::string& offset,
                   const char* code = kGold, const char* func = "TradeOrderB",
                   const std::string& limit = "") {
    TradeOrderForTacticsReqS r =
        fwtest::OrderRequest(kStrategy, kRun, ms, code, buy ? "1" : "2", qty, limit);
    PutZeroed(r.fundType, "2");
    PutZeroed(r.field283, offset);
    CAutoRel<IRPCMessage> ans(Call(func, &r, sizeof r));
    TradeOrderForTacticsAns a{};
    if (ans->Size() >= sizeof a) std::memcpy(&a, ans->Data(), sizeof a);
    return std::string(a.errMsg.status) == "S" ? "" : std::string(a.errMsg.text);
  }
  // The close of the store's gold minute bar ending at ms, in fen.
  int64_t CloseFen(int64_t ms) {
    const auto bars = host_.Bars(kGold, 1, ms / 1000, ms / 1000, 0);
    EXPECT_EQ(bars.size(), 1u) << ms;
    return bars.empty() ? 0 : std::llround(static_cast<double>(bars[0].close) * 100);
  }
  // The end times (ms) of the store's gold minute bars in (fromMs, toMs].
  std::vector<int64_t> MinuteEnds(int64_t fromMs, int64_t toMs) {
    std::vector<int64_t> out;
    for (const DCBarAns& b : host_.Bars(kGold, 1, fromMs / 1000 + 1, toMs / 1000, 0)) out.push_back(b.time * 1000LL);
    return out;
  }
};

// fen x units / scale, halves up (every figure here is positive).
int64_t Times(int64_t fen, int64_t units, int64_t scale) { return (2 * fen * units + scale) / (2 * scale); }
// Fen as the refusals write yuan ("38174.40"; negative "-12.05").
std::string YuanText(int64_t fen) {
  const int64_t m = fen < 0 ? -fen : fen;
  const std::string cents = std::to_string(m % 100);
  return (fen < 0 ? "-" : "") + std::to_string(m / 100) + (cents.size() < 2 ? ".0" : ".") + cents;
}

// A flagged order is judged against the position the pending orders placed before it leave, as
// they fill in the order placed: a reversal's opening leg after a close of the whole position is
// taken and fills at the same bar after it; an opening against lots that would still be held, or
// against a pending opening of the other side, is refused when placed, naming the lots. An order
// without a flag closes what is held now the other way and is refused beyond the lots pending
// closes leave (two exit rules on one bar never reverse the position); it opens only when
// nothing is held the other way.
TEST_F(FuturesAccountTest, AnOrderMeetsThePositionItsPendingOrdersLeave) {
  SetFuturesCosts("0.1");
  const int64_t t = At(20240103, 9, 30);
  const struct {
    const char* what;
    int64_t held;  // long lots filled first
    std::vector<std::pair<bool, std::string>> pending;  // (buy, offset) of 1 lot each, placed in turn
    bool buy;
    std::string offset, refusal;
    int64_t after;  // the lots held after the fills: long > 0, short < 0
  } cases[] = {
      {"a reversal's opening leg", 1, {{false, "close"}}, false, "open", "", -1},
      {"an empty flag after the whole position's close is refused", 1, {{false, "close"}}, false, "",
       "fillworks: a close of 1 lots of sqau2406 exceeds the 0 lots held long and not closed by pending orders", 0},
      {"two unflagged exits on one bar: the second is refused", 1, {{false, ""}}, false, "",
       "fillworks: a close of 1 lots of sqau2406 exceeds the 0 lots held long and not closed by pending orders", 0},
      {"an empty flag closes what is held", 1, {}, false, "", "", 0},
      {"an empty flag opens beside a pending close of the same side", 1, {{false, "close"}}, true, "", "", 1},
      {"an empty flag against a pending opening opens, which is refused", 0, {{true, "open"}}, false, "",
       "fillworks: sqau2406 would be held long (1 lots once its pending orders fill): an account holds one "
       "direction of a contract, so this sale can only close it (offset flag \"close\")", 1},
      {"an opening against the lots still held", 2, {{false, "close"}}, false, "open",
       "fillworks: sqau2406 would be held long (1 lots once its pending orders fill): an account holds one "
       "direction of a contract, so this sale can only close it (offset flag \"close\" or empty)", 1},
      {"an opening against the position held", 1, {}, false, "open",
       "fillworks: sqau2406 is held long (1 lots): an account holds one direction of a contract, so this sale "
       "can only close it (offset flag \"close\" or empty)", 1},
      {"an opening against a pending opening", 0, {{true, "open"}}, false, "open",
       "fillworks: sqau2406 would be held long (1 lots once its pending orders fill): an account holds one "
       "direction of a contract, so this sale can only close it (offset flag \"close\")", 1},
      {"a close of a pending opening's lots", 0, {{true, "open"}}, false, "close", "", 0},
      {"a close past what the pending closes leave", 1, {{false, "close"}}, false, "close",
       "fillworks: a close of 1 lots of sqau2406 exceeds the 0 lots held long once its pending orders fill", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(R"({"initial_cash": 10000000})");
    SetFuturesCosts("0.1");
    if (c.held) {
      ASSERT_EQ(Gold(t - 120000, true, c.held, "open"), "");
      ASSERT_EQ(Notice(t - 60000), 1);
    }
    for (const auto& [buy, offset] : c.pending) ASSERT_EQ(Gold(t, buy, 1, offset), "");
    EXPECT_EQ(Gold(t, c.buy, 1, c.offset), c.refusal);
    // Whatever was taken fills at the next bar, in the order placed: no refusal at the fill.
    const size_t taken = c.pending.size() + (c.refusal.empty() ? 1 : 0);
    EXPECT_EQ(Notice(t + 60000), static_cast<int64_t>(taken));
    for (const TradeQryCollentAns& o : Orders()) EXPECT_STREQ(o.orderStat, "F") << o.orderId;
    const Held held = Position(t + 60000, kGold);
    EXPECT_EQ(held.side == 2 ? -held.total_amount : held.total_amount, c.after);
  }
}

// An opening taken on the strength of a pending close is refused at its fill ("R") when that
// close has not filled before it, its reason naming the close: a limit close that does not fill,
// a close cancelled in the same bar.
TEST_F(FuturesAccountTest, AnOpeningCountingOnACloseIsRefusedWhenTheCloseDidNotFill) {
  const int64_t t = At(20240103, 9, 30);
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "a limit close that does not fill");
    Restart(R"({"initial_cash": 10000000})");
    SetFuturesCosts("0.1");
    ASSERT_EQ(Gold(t - 120000, true, 1, "open"), "");
    ASSERT_EQ(Notice(t - 60000), 1);
    ASSERT_EQ(Gold(t, false, 1, "close", kGold, "TradeOrderB", "9999"), "");  // far above every close
    ASSERT_EQ(Gold(t, false, 1, "open"), "");
    const std::string closeId = Orders().at(1).orderId;
    if (cancel) {
      TradeCancelReqS c{};
      PutZeroed(c.strategyId, kStrategy);
      PutZeroed(c.backtestId, kRun);
      PutZeroed(c.reqTime, std::to_string(t + 30000));
      PutZeroed(c.orderId, closeId);
      CAutoRel<IRPCMessage> ans(Call("TradeCancel", &c, sizeof c));
      ASSERT_EQ(ans->ErrNO(), 0) << ans->ErrMsg();
    }
    EXPECT_EQ(Notice(t + 60000), 0);
    const std::vector<TradeQryCollentAns> orders = Orders();
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_STREQ(orders[1].orderStat, cancel ? "C" : "P");
    EXPECT_STREQ(orders[2].orderStat, "R");
    EXPECT_EQ(std::string(orders[2].errMsg.text),
              "the account holds sqau2406 long (1 lots): an opening the other way is refused; it counted on the "
              "close " + closeId + (cancel ? " (cancelled)" : " (pending)") + ", which did not fill before it");
    const Held held = Position(t + 60000, kGold);
    EXPECT_EQ(held.total_amount, 1);
    EXPECT_EQ(held.side, 1);
  }
}

// A close takes its lots from the earliest opening first: the fee's rate (close, or close-today
// for lots opened on the close's trading day), the profit and the margin set free all come from
// the lots it takes, as a trade-by-trade statement has them.
TEST_F(FuturesAccountTest, ACloseTakesFeeProfitAndMarginFromTheSameLots) {
  SetFuturesCosts("0.1");
  const int64_t open1 = At(20240103, 10, 0), open2 = At(20240104, 9, 30);
  ASSERT_EQ(Gold(open1, true, 1, "open"), "");
  ASSERT_EQ(Notice(open1 + 60000), 1);
  ASSERT_EQ(Gold(open2, true, 2, "open"), "");
  ASSERT_EQ(Notice(open2 + 60000), 1);
  const int64_t close1 = At(20240104, 10, 0), close2 = At(20240104, 10, 5);
  ASSERT_EQ(Gold(close1, false, 2, "close"), "");  // the lot of 01-03 and one of 01-04
  ASSERT_EQ(Notice(close1 + 60000), 1);
  ASSERT_EQ(Gold(close2, false, 1, "close"), "");  // the other lot of 01-04
  ASSERT_EQ(Notice(close2 + 60000), 1);
  const int64_t p1 = CloseFen(open1 + 60000), p2 = CloseFen(open2 + 60000);
  const int64_t c1 = CloseFen(close1 + 60000), c2 = CloseFen(close2 + 60000);
  const int64_t value1 = p1 * 1000, value2 = p2 * 2000;
  const int64_t margin1 = Times(value1, 1, 10), margin2 = Times(value2, 1, 10);
  // The first close: the lot of 01-03 at the close rate, one of 01-04 at the close-today rate.
  const int64_t fee1 = Times(c1 * 1000, 5, 100000) + 200 + Times(c1 * 1000, 1, 10000);
  const int64_t profit1 = c1 * 2000 - value1 - value2 / 2 - fee1;
  const int64_t fee2 = Times(c2 * 1000, 1, 10000);
  const int64_t profit2 = c2 * 1000 - (value2 - value2 / 2) - fee2;
  const std::vector<TradeQryCollentAns> fills = Fills();
  ASSERT_EQ(fills.size(), 4u);
  const auto fen = [](const char* text) { return std::llround(std::atof(text) * 100); };
  EXPECT_EQ(fen(fills[2].commission), fee1);
  EXPECT_EQ(fen(fills[2].profitOutQrt), profit1);
  EXPECT_EQ(fen(fills[2].margin), margin1 + margin2 / 2);
  EXPECT_EQ(fen(fills[3].commission), fee2);
  EXPECT_EQ(fen(fills[3].profitOutQrt), profit2);
  EXPECT_EQ(fen(fills[3].margin), margin2 - margin2 / 2);
  const int64_t openFees = Times(value1, 5, 100000) + 200 + Times(value2, 5, 100000) + 400;
  EXPECT_EQ(std::llround(Assets(close2 + 60000).available_cash * 100),
            1000000000 - openFees + profit1 + profit2);
}

// A resumed run's account keeps each opening's lots: its closes take the same lots, with the same
// profit, fee and margin, as those of the run that went on.
TEST_F(FuturesAccountTest, AResumedRunClosesTheSameLots) {
  mrtest::TempDir inst;
  ASSERT_EQ(system(("mkdir -p " + inst.path() + "/Temporary").c_str()), 0);
  const auto start = [&](const char* writeType, int ymd) {
    Restart(R"({"initial_cash": 10000000, "start_time": "2024-01-03 09:00:00", "install_path": ")" + inst.path() +
            R"(", "write_type": ")" + writeType + R"("})");
    SetFuturesCosts("0.1");
    ASSERT_EQ(Init(plat::ChinaMidnight(ymd)), "");
  };
  const auto closes = [&] {  // 2 lots (the first opening's and one of the second's), then the last
    EXPECT_EQ(Gold(At(20240104, 10, 0), false, 2, "close"), "");
    EXPECT_EQ(Notice(At(20240104, 10, 1)), 1);
    EXPECT_EQ(Gold(At(20240104, 10, 5), false, 1, "close"), "");
    EXPECT_EQ(Notice(At(20240104, 10, 6)), 1);
    const std::vector<TradeQryCollentAns> fills = Fills();
    return std::vector<TradeQryCollentAns>(fills.end() - 2, fills.end());
  };
  start("0", 20240103);
  ASSERT_EQ(Gold(At(20240103, 10, 0), true, 1, "open"), "");
  ASSERT_EQ(Notice(At(20240103, 10, 1)), 1);
  ASSERT_EQ(Gold(At(20240103, 14, 0), true, 2, "open"), "");
  ASSERT_EQ(Notice(At(20240103, 14, 1)), 1);
  // Openings at two prices: their lots' share of a close is not the average's.
  ASSERT_STRNE(Fills().at(0).successPrice, Fills().at(1).successPrice);
  TradeEnd(At(20240103, 15, 0));
  const std::vector<TradeQryCollentAns> wentOn = closes();
  start("1", 20240104);
  const std::vector<TradeQryCollentAns> resumed = closes();
  ASSERT_EQ(resumed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(resumed[i].successPrice, wentOn[i].successPrice);
    EXPECT_STREQ(resumed[i].commission, wentOn[i].commission);
    EXPECT_STREQ(resumed[i].profitOutQrt, wentOn[i].profitOutQrt);
    EXPECT_STREQ(resumed[i].margin, wentOn[i].margin);
  }
}

// The gold contract of January 2024, whose last trading day is Monday 2024-01-15; the store holds
// no bar of it: a test gives it sqau2406's bars up to that day's 15:00.
constexpr char kExpiring[] = "sqau2401";

class ExpiringContractTest : public FuturesAccountTest {
 protected:
  void SetUp() override {
    FuturesAccountTest::SetUp();
    for (const uint32_t unit : {1u, 2u})
      host_.added[{kExpiring, unit}] = host_.Bars(kGold, unit, plat::ChinaMidnight(20240110),
                                                  plat::ChinaMidnight(20240115) + kDayBarEnd, 0);
  }
  // The position records of "TradeQryTakePositionB" of the contract at ms: (lots, day's profit).
  std::vector<std::pair<int64_t, std::string>> Rows(int64_t ms) {
    CAutoRel<IRPCMessage> ans(AskAt("TradeQryTakePositionB", ms));
    std::vector<std::pair<int64_t, std::string>> out;
    const auto* d = static_cast<const char*>(ans->Data());
    for (uint64_t at = 0; d && at + sizeof(TradeQryTakePositionAnsS) <= ans->Size();
         at += sizeof(TradeQryTakePositionAnsS)) {
      TradeQryTakePositionAnsS p;
      std::memcpy(&p, d + at, sizeof p);
      if (std::string(p.secCd) == "au2401") out.emplace_back(std::atoll(p.openQty), p.todayProfit);
    }
    return out;
  }
};

// A contract held through its last trading day is closed at its newest close at the first notice
// from 15:00 of that day on: every lot, long or short, those of earlier days at the close rate and
// those of the day at the close-today rate, its profit realised and its margin set free, recorded
// as a filled close of the module's own series and told by the fill event. The day's books keep a
// row of 0 lots, the next day's none; an order of it afterwards is refused, naming the expiry.
TEST_F(ExpiringContractTest, ALotHeldThroughTheLastTradingDayIsSettledAtItsClose) {
  const int64_t open1 = At(20240111, 10, 0), open2 = At(20240115, 10, 0),
                settled = At(20240115, 15, 0);
  for (const bool shortSide : {false, true}) {
    SCOPED_TRACE(shortSide ? "short" : "long");
    Restart(R"({"initial_cash": 10000000})");
    SetFuturesCosts("0.1");
    ASSERT_EQ(Gold(open1, !shortSide, 1, "open", kExpiring), "");
    ASSERT_EQ(Notice(open1 + 60000), 1);
    ASSERT_EQ(Gold(open2, !shortSide, 2, "open", kExpiring), "");
    ASSERT_EQ(Notice(open2 + 60000), 1);
    // Traded until its last bar: nothing settles before 15:00.
    EXPECT_EQ(Notice(settled - 60000), 0);
    EXPECT_EQ(Position(settled - 60000, kExpiring).total_amount, 3);
    EXPECT_EQ(Notice(settled), 1);
    EXPECT_EQ(Position(settled, kExpiring).total_amount, 0);

    const int64_t p1 = CloseFen(open1 + 60000), p2 = CloseFen(open2 + 60000), c = CloseFen(settled);
    const int64_t value = p1 * 1000 + p2 * 2000;
    const int64_t openFees = Times(p1 * 1000, 5, 100000) + 200 + Times(p2 * 2000, 5, 100000) + 400;
    const int64_t fee = Times(c * 1000, 5, 100000) + 200 + Times(c * 2000, 1, 10000);
    const int64_t profit = (shortSide ? value - c * 3000 : c * 3000 - value) - fee;
    const std::vector<TradeQryCollentAns> fills = Fills();
    ASSERT_EQ(fills.size(), 3u);
    const TradeQryCollentAns& s = fills[2];
    const auto fen = [](const char* text) { return std::llround(std::atof(text) * 100); };
    EXPECT_STREQ(s.orderId, "FWX3");
    // A buy covers the short lots, a sale the long ones.
    EXPECT_STREQ(s.orderSide, shortSide ? "1" : "2");
    EXPECT_STREQ(s.offsetFlag, "close");
    EXPECT_STREQ(s.tradedQty, "3");
    EXPECT_EQ(fen(s.successPrice), c);
    EXPECT_EQ(fen(s.tradedAmt), c * 3000);
    EXPECT_EQ(fen(s.commission), fee);
    EXPECT_EQ(fen(s.profitOutQrt), profit);
    EXPECT_EQ(fen(s.margin), Times(p1 * 1000, 1, 10) + Times(p2 * 2000, 1, 10));
    EXPECT_EQ(std::atoll(s.tradeTime), settled);
    EXPECT_STREQ(s.errMsg.text, "");
    EXPECT_EQ(std::llround(Assets(settled).available_cash * 100), 1000000000 - openFees + profit);
    EXPECT_EQ(std::llround(Assets(settled).margin * 100), 0);

    // The day's books: a row of 0 lots; the evening's (the next trading day's) and the next
    // day's: none.
    const auto rows = Rows(settled);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, 0);
    EXPECT_TRUE(Rows(At(20240115, 21, 30)).empty());
    EXPECT_TRUE(Rows(At(20240116, 10, 0)).empty());
    // Nothing of it is taken afterwards: on its evening, the next day, nor a batch's item of an
    // earlier time of its last day, which would fill after the settlement.
    const std::string expired = "fillworks: sqau2401 expired after its last trading day 2024-01-15";
    EXPECT_EQ(Gold(At(20240115, 21, 30), true, 1, "open", kExpiring), expired);
    EXPECT_EQ(Gold(At(20240116, 10, 0), shortSide, 1, "", kExpiring), expired);
    EXPECT_EQ(
        Gold(At(20240115, 14, 0), true, 1, "open", kExpiring, "TradeOrderBat"),
        expired +
            ": its lots were settled at 2024-01-15 15:00:00, and no order of it fills after that");
    EXPECT_EQ(Gold(At(20240116, 10, 0), true, 1, "open"), "") << "a contract that trades on";
    EXPECT_EQ(Fills().size(), 3u);
  }
}

// Without a notice from 15:00 on, the day's trade end settles the contract before the day's
// snapshot; a run resumed ("write_type" 1) from the snapshot before the last trading day settles
// it exactly as the run that went on.
TEST_F(ExpiringContractTest, TheTradeEndSettlesAndAResumedRunSettlesAlike) {
  mrtest::TempDir inst;
  ASSERT_EQ(system(("mkdir -p " + inst.path() + "/Temporary").c_str()), 0);
  const auto start = [&](const char* writeType, int ymd) {
    Restart(R"({"initial_cash": 10000000, "start_time": "2024-01-11 09:00:00", "install_path": ")" +
            inst.path() + R"(", "write_type": ")" + writeType + R"("})");
    SetFuturesCosts("0.1");
    ASSERT_EQ(Init(plat::ChinaMidnight(ymd)), "");
  };
  const auto lastDay = [&] {  // a close of the earliest lot, notices up to 14:30, then the end
    EXPECT_EQ(Gold(At(20240115, 9, 30), false, 1, "close", kExpiring), "");
    EXPECT_EQ(Notice(At(20240115, 9, 31)), 1);
    EXPECT_EQ(Notice(At(20240115, 14, 30)), 0);
    TradeEnd(At(20240115, 15, 0));
    return Fills().back();
  };
  start("0", 20240111);
  ASSERT_EQ(Gold(At(20240111, 10, 0), true, 3, "open", kExpiring), "");
  ASSERT_EQ(Notice(At(20240111, 10, 1)), 1);
  ASSERT_EQ(Gold(At(20240112, 10, 0), true, 1, "open", kExpiring), "");
  ASSERT_EQ(Notice(At(20240112, 10, 1)), 1);
  TradeEnd(At(20240112, 15, 0));  // Friday's snapshot
  const TradeQryCollentAns wentOn = lastDay();
  EXPECT_STREQ(wentOn.orderId, "FWX4");
  EXPECT_STREQ(wentOn.tradedQty, "3");
  EXPECT_EQ(std::atoll(wentOn.tradeTime), At(20240115, 15, 0));
  EXPECT_EQ(Position(At(20240115, 15, 0), kExpiring).total_amount, 0);
  start("1", 20240113);
  const TradeQryCollentAns resumed = lastDay();
  EXPECT_STREQ(resumed.orderId, wentOn.orderId);
  EXPECT_STREQ(resumed.successPrice, wentOn.successPrice);
  EXPECT_STREQ(resumed.commission, wentOn.commission);
  EXPECT_STREQ(resumed.profitOutQrt, wentOn.profitOutQrt);
  EXPECT_STREQ(resumed.margin, wentOn.margin);
  EXPECT_STREQ(resumed.tradedQty, wentOn.tradedQty);
  // The last trading day's snapshot holds nothing of it: a run resumed after it holds nothing.
  start("1", 20240116);
  EXPECT_EQ(Position(At(20240116, 9, 0), kExpiring).total_amount, 0);
}

// The products' day ends: a daily bar ends with its code's day by the rules in force that day, a
// bond future's (TF, T) and an index future's of 2015 at 15:15, an index future's of 2016 on and a
// stock's at 15:00. The bars here are written for the day: its minutes by its sessions, or only
// its daily bar.
class DayEndTest : public FuturesAccountTest {
 protected:
  struct Product {
    const char* code;
    int ymd;      // a trading day of it
    int64_t end;  // seconds after 00:00 at which its day ends
  };
  static constexpr int64_t kLate = 15 * 3600 + 15 * 60;
  // The day's end by the rules, as the data center reads it.
  int64_t EndOf(const char* code, int ymd) {
    return host_.DayEndOf(code, plat::ChinaMidnight(ymd));
  }
  // The daily bars of the day before ymd (close 100) and of ymd (close `close`), and with minutes
  // its minute bars by its sessions to its day's end (the last one closes at `close`).
  void WriteDay(const char* code, int ymd, float close, bool minutes) {
    const int64_t day = plat::ChinaMidnight(ymd), end = day + EndOf(code, ymd);
    DCBarAns before{}, whole{};
    before.time = static_cast<uint32_t>(day - 86400);
    before.close = before.pre_close = whole.pre_close = 100;
    whole.time = static_cast<uint32_t>(day);
    whole.close = close;
    host_.added[{code, 2}] = {before, whole};
    std::vector<DCBarAns>& bars = host_.added[{code, 1}];
    bars.clear();
    if (!minutes) return;
    const int64_t open = std::string(code) == "zjIF1512" ? 9 * 3600 + 16 * 60 : 9 * 3600 + 31 * 60;
    for (int64_t t = day + open; t <= end; t += 60) {
      if (t > day + 11 * 3600 + 30 * 60 && t <= day + 13 * 3600) continue;
      DCBarAns b{};
      b.time = static_cast<uint32_t>(t);
      b.close = t == end ? close : 100.0f + 0.01f * static_cast<float>(bars.size() % 37);
      b.pre_close = bars.empty() ? 100.0f : bars.back().close;
      bars.push_back(b);
    }
  }
  // Opens (or, for a stock, buys) one lot or 100 shares of code at ms: "" when accepted.
  std::string Buy(int64_t ms, const char* code) {
    return std::string(code).starts_with("zj") ? Gold(ms, true, 1, "open", code)
                                               : Order(ms, code, true, 100);
  }
};

// An order placed in the last minutes of a day without minute bars fills at that day's close at
// the notice of its code's day end, not before, and never waits for the next day: an order of a
// bond future at 15:05 takes the day's bar that ends at 15:15.
TEST_F(DayEndTest, ADayWithoutMinutesFillsAtItsCodesOwnEnd) {
  for (const Product& p :
       {Product{"zjTF2403", 20230928, kLate}, Product{"zjT2403", 20230928, kLate},
        Product{"zjIF1512", 20151106, kLate}, Product{"zjIF2403", 20230928, kDayBarEnd},
        Product{"sh600000", 20230928, kDayBarEnd}}) {
    SCOPED_TRACE(p.code);
    Restart(R"({"initial_cash": 10000000})");
    SetFuturesCosts("0.1");
    ASSERT_EQ(EndOf(p.code, p.ymd), p.end);
    const bool futures = std::string(p.code).starts_with("zj");
    if (futures) WriteDay(p.code, p.ymd, 100.2f, false);
    const float close = futures ? 100.2f : host_.Daily(p.code, p.ymd).close;
    const int64_t end = At(p.ymd, 0, 0) + p.end * 1000;
    ASSERT_EQ(Buy(end - 600000, p.code), "");
    EXPECT_EQ(Notice(end - 60000), 0);
    EXPECT_EQ(Notice(end), 1);
    const std::vector<TradeQryCollentAns> fills = Fills();
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(std::atof(fills[0].successPrice), ToFen(close));
    EXPECT_EQ(std::atoll(fills[0].tradeTime), end);
  }
}

// A contract held through its last trading day is settled at the first notice from its day's end
// on, at the close of its last minute: a bond future's at 15:15, as an index future's of 2015.
TEST_F(DayEndTest, AContractIsSettledAtItsOwnDaysEnd) {
  for (const Product& p : {Product{"zjTF2403", 20240308, 0}, Product{"zjT2403", 20240308, 0},
                           Product{"zjIF1512", 20151218, 0}, Product{"zjIF2403", 20240315, 0}}) {
    SCOPED_TRACE(p.code);
    Restart(R"({"initial_cash": 10000000})");
    SetFuturesCosts("0.1");
    WriteDay(p.code, p.ymd, 100.4f, true);
    const int64_t end = At(p.ymd, 0, 0) + EndOf(p.code, p.ymd) * 1000;
    ASSERT_EQ(Buy(At(p.ymd, 10, 0), p.code), "");
    ASSERT_EQ(Notice(At(p.ymd, 10, 1)), 1);
    EXPECT_EQ(Notice(end - 60000), 0);
    EXPECT_EQ(Position(end - 60000, p.code).total_amount, 1);
    EXPECT_EQ(Notice(end), 1);
    EXPECT_EQ(Position(end, p.code).total_amount, 0);
    const std::vector<TradeQryCollentAns> fills = Fills();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_STREQ(fills[1].orderId, "FWX2");
    EXPECT_EQ(std::atof(fills[1].successPrice), 100.4);
    EXPECT_EQ(std::atoll(fills[1].tradeTime), end);
  }
}

// The day's limits come from its complete bar from the code's day end on, as a stock's from 15:00:
// a bond future's bars up to 15:14 are judged by the day in progress (the pre_close of its first
// minute, 100), its 15:15 bar by the stored day's bar (whose pre_close, 101, is the exchange's
// reference). A buy at the first band's upper limit waits to that bar and fills there.
TEST_F(DayEndTest, TheDaysCompleteBarGivesTheLimitsFromItsCodesOwnEnd) {
  for (const Product& p :
       {Product{"zjTF2403", 20230928, kLate}, Product{"zjT2403", 20230928, kLate},
        Product{"zjIF1512", 20151106, kLate}, Product{"zjIF2403", 20230928, kDayBarEnd}}) {
    SCOPED_TRACE(p.code);
    Restart(R"({"initial_cash": 10000000})");
    SetFuturesCosts("0.1");
    WriteDay(p.code, p.ymd, 100, true);
    const int64_t end = plat::ChinaMidnight(p.ymd) + p.end;
    MRERRINF err{};
    TradeRule rule{};
    handle_->GetTradeRule(&err, p.code, static_cast<int32_t>(std::strlen(p.code)),
                          plat::ChinaMidnight(p.ymd), 10000000, &rule, sizeof rule);
    ASSERT_GT(rule.upLimit, 0);
    const auto up = static_cast<float>(static_cast<double>(rule.upLimit) / 100000);
    host_.added[{p.code, 2}].back().pre_close = 101;
    host_.added[{p.code, 2}].back().close = up;
    for (DCBarAns& b : host_.added[{p.code, 1}])
      if (b.time > end - 900) b.close = up;
    ASSERT_EQ(Buy((end - 900) * 1000, p.code), "");
    EXPECT_EQ(Notice((end - 60) * 1000), 0);
    EXPECT_EQ(Notice(end * 1000), 1);
    const std::vector<TradeQryCollentAns> fills = Fills();
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(std::atof(fills[0].successPrice), std::round(static_cast<double>(up) * 1000) / 1000);
  }
}

// A Zhengzhou code carries one digit of its year: zsSR505 is the contract of 2015 in 2014 and that
// of 2025 in 2024. In one run that trades both, the later one is its own contract: an opening of
// it is not refused as expired after the earlier one's last trading day (2015-05-14), and its lots
// are not settled at once, but on its own last trading day (2025-05-19).
TEST_F(FuturesAccountTest, AZhengzhouCodeOfALaterDecadeIsItsOwnContract) {
  constexpr char kSugar[] = "zsSR505";
  const auto bar = [](int64_t ms, float close) {
    DCBarAns b{};
    b.time = static_cast<uint32_t>(ms / 1000);
    b.open = b.high = b.low = b.close = b.pre_close = close;
    return b;
  };
  host_.added[{kSugar, 2}] = {bar(At(20141212, 0, 0), 5000), bar(At(20241014, 0, 0), 5800)};
  host_.added[{kSugar, 1}] = {bar(At(20141215, 10, 1), 5000), bar(At(20241015, 10, 1), 5800),
                              bar(At(20250519, 14, 59), 5900)};
  SetFuturesCosts("0.1");
  // The 2015 contract, opened and held to its last trading day, then settled.
  ASSERT_EQ(Gold(At(20141215, 10, 0), true, 1, "open", kSugar), "");
  ASSERT_EQ(Notice(At(20141215, 10, 1)), 1);
  EXPECT_EQ(Notice(At(20150514, 15, 0)), 1);
  EXPECT_EQ(Position(At(20150514, 15, 0), kSugar).total_amount, 0);
  // The 2025 contract, ten years on: taken, filled and held past the day it opened.
  ASSERT_EQ(Gold(At(20241015, 10, 0), true, 2, "open", kSugar), "");
  ASSERT_EQ(Notice(At(20241015, 10, 1)), 1);
  EXPECT_EQ(Notice(At(20241015, 15, 0)), 0);
  TradeEnd(At(20241015, 15, 0));
  EXPECT_EQ(Position(At(20241016, 10, 0), kSugar).total_amount, 2);
  // Settled on its own last trading day, at its close then.
  EXPECT_EQ(Notice(At(20250519, 15, 0)), 1);
  EXPECT_EQ(Position(At(20250519, 15, 0), kSugar).total_amount, 0);
  const TradeQryCollentAns settled = Fills().back();
  EXPECT_STREQ(settled.offsetFlag, "close");
  EXPECT_NEAR(std::atof(settled.successPrice), 5900, 1e-6);
  EXPECT_EQ(Gold(At(20250520, 10, 0), true, 1, "open", kSugar),
            "fillworks: zsSR505 expired after its last trading day 2025-05-19");
}

// Without daily settlement an opening may use the cash less the open losses of the positions held
// (open profits not counted): `available_cash` is that figure at every bar of a losing position,
// and an account whose open loss passes its cash is refused an opening at the fill, naming the
// figures, which the cash alone would have covered.
TEST_F(FuturesAccountTest, OpenLossesDoNotCountAsCashAnOpeningMayUse) {
  Restart(R"({"initial_cash": 100000})");
  SetFuturesCosts("0.01");
  const int64_t opened = At(20240110, 14, 50);  // gold falls from 01-10 to 01-11
  constexpr int64_t kLots = 12;
  ASSERT_EQ(Gold(opened, true, kLots, "open"), "");
  ASSERT_EQ(Notice(opened + 60000), 1);
  const int64_t value = CloseFen(opened + 60000) * kLots * 1000;
  const int64_t cash = 10000000 - Times(value, 1, 100) - Times(value, 5, 100000) - kLots * 200;
  const int64_t refusedAt = At(20240111, 10, 0);
  int64_t lossSeen = 0, profitSeen = 0;
  for (const int64_t end : MinuteEnds(opened + 60000, refusedAt)) {
    ASSERT_EQ(Notice(end), 0);
    const int64_t profit = CloseFen(end) * kLots * 1000 - value;
    (profit < 0 ? lossSeen : profitSeen) += 1;
    const TradeQryAssetsNumValueAnsS a = Assets(end);
    ASSERT_EQ(std::llround(a.available_cash * 100), cash + std::min<int64_t>(profit, 0)) << end;
    ASSERT_EQ(std::llround(a.total_value * 100), cash + Times(value, 1, 100) + profit) << end;
  }
  EXPECT_GT(lossSeen, 100);
  EXPECT_GT(profitSeen, 0);  // and open profits, which count for nothing
  const int64_t loss = value - CloseFen(refusedAt) * kLots * 1000;
  ASSERT_GT(loss, cash);
  // One more lot: within the cash, not within the cash less the open loss.
  ASSERT_EQ(Gold(refusedAt, true, 1, "open"), "");
  ASSERT_EQ(Notice(refusedAt + 60000), 0);
  const int64_t amount = CloseFen(refusedAt + 60000) * 1000;
  const int64_t margin = Times(amount, 1, 100), fee = Times(amount, 5, 100000) + 200;
  ASSERT_LT(margin + fee, cash);
  const int64_t lossThen = value - CloseFen(refusedAt + 60000) * kLots * 1000;
  const TradeQryCollentAns refused = Orders().back();
  EXPECT_STREQ(refused.orderStat, "R");
  EXPECT_EQ(std::string(refused.errMsg.text),
            "insufficient cash: margin " + YuanText(margin) + " and fees " + YuanText(fee) + " come to " +
                YuanText(margin + fee) + " yuan, the free cash is " + YuanText(cash - lossThen) + " yuan (the cash " +
                YuanText(cash) + " less open losses of " + YuanText(lossThen) + ")");
}

// A reason longer than the answer's field is cut at a character boundary, whatever the byte the
// field's end falls on.
TEST(FillworksAnswers, AReasonTooLongForItsFieldIsCutAtACharacterBoundary) {
  for (size_t pad = 0; pad < 3; ++pad) {
    std::string reason(pad, 'x');
    while (reason.size() < 400) reason += "行情";  // three bytes a character
    TradeErrorS e{};
    fillworks::SetError(&e, 1, reason);
    const std::string text = FieldText(e.text);
    SCOPED_TRACE(pad);
    EXPECT_GE(text.size(), sizeof e.text - 3);
    EXPECT_EQ(reason.compare(0, text.size(), text), 0);
    EXPECT_EQ((text.size() - pad) % 3, 0u);  // no character broken off
  }
}

}  // namespace
