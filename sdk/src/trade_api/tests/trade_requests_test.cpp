// The engine's trade requests and its bridge, against a trade object that records what it gets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper/FixedField.h"
#include "marketrule/TradingDay.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"
#include "trade_api/trade_api_simula.h"

namespace {

namespace fs = std::filesystem;

// Records each request (name, bytes, item size) and answers with `answer` (copied) or null.
class RecordingApi final : public ITradeApi {
 public:
  struct Request {
    std::string func;
    std::string data;
    uint64_t item = 0;
  };
  std::vector<Request> requests;
  std::string answer;         // answer data; no answer at all when `none`
  uint64_t answerItem = 0;
  int answerErr = 0;
  bool none = false;
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return 0; }
  IRPCMessage* InvokeSync(const char* func, IRPCMessage* request) override {
    requests.push_back({func, std::string(static_cast<const char*>(request->Data()), request->Size()),
                        request->GetItemSize()});
    if (none) return nullptr;
    auto* m = new RPCMessage();
    if (!answer.empty()) m->SetData(answer.data(), answer.size(), answerItem, true);
    if (answerErr) m->SetErrNO(answerErr, "refused");
    return m;
  }
  void SetTradeNotify(IEventNotify*) override {}
};

std::string At(const std::string& data, size_t offset) { return std::string(data.c_str() + offset); }

TEST(TradeRequestsTest, TradeInitCarriesIdsTimesAndOptions) {
  RecordingApi api;
  struct Case {
    TradeParams params;
    std::string slippage;
  } cases[] = {{{}, ""}, {{{"slippage", "0.002"}, {"fundType", "1"}}, "0.002"}};
  for (const auto& c : cases) {
    api.requests.clear();
    EXPECT_TRUE(SendTradeInit("s1", "run1", 1704159000, 1704182400, c.params, &api));
    ASSERT_EQ(api.requests.size(), 1u);
    const auto& r = api.requests[0];
    EXPECT_EQ(r.func, "TradeInit");
    ASSERT_EQ(r.data.size(), 317u);
    EXPECT_EQ(r.item, 317u);
    EXPECT_EQ(At(r.data, 0), "0");
    EXPECT_EQ(At(r.data, 17), "s1");
    EXPECT_EQ(At(r.data, 82), "run1");
    EXPECT_EQ(At(r.data, 159), "1704159000");
    EXPECT_EQ(At(r.data, 176), "1704182400");
    EXPECT_EQ(At(r.data, 211), c.slippage);
    EXPECT_EQ(r.data.substr(305), std::string(12, '\0'));
  }
  api.answerErr = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SendTradeInit("s1", "run1", 0, 0, {}, &api));
  EXPECT_FALSE(SendTradeInit("s1", "run1", 0, 0, {}, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TradeInit failed\nTradeInit failed\n");
}

TEST(TradeRequestsTest, TenCostRecordsByClassAndMarket) {
  RecordingApi api;
  const TradeParams params{{"stock_cost_securityStampRate", "0.001"}, {"futures_cost_futuresMarginRate", "0.12"},
                           {"bond_cost_minCommission", "1"}};
  ASSERT_TRUE(SendTradeFeeAndAmtInit("s1", "run1", "1000000.000000", params, &api));
  const auto& r = api.requests.at(0);
  EXPECT_EQ(r.func, "TradeFeeAndAmtInit");
  ASSERT_EQ(r.data.size(), 4320u);
  EXPECT_EQ(r.item, 432u);
  const char* codes[] = {"1", "1", "2", "2", "2", "2", "3", "3", "4", "4"};
  const char* markets[] = {"sz", "sh", "sq", "gq", "zs", "ds", "sz", "sh", "sz", "sh"};
  for (int i = 0; i < 10; ++i) {
    const std::string rec = r.data.substr(i * 432, 432);
    EXPECT_EQ(At(rec, 147), codes[i]) << i;
    EXPECT_EQ(At(rec, 193), codes[i]) << i;
    EXPECT_EQ(At(rec, 202), markets[i]) << i;
    EXPECT_EQ(At(rec, 159), "1000000.000000") << i;
    EXPECT_EQ(At(rec, 313), i < 2 ? "0.001" : "") << i;
    EXPECT_EQ(At(rec, 415), (i >= 2 && i <= 5) ? "0.12" : "") << i;
    EXPECT_EQ(At(rec, 176), i >= 8 ? "1" : "") << i;
    EXPECT_EQ(At(rec, 211), "") << i;
  }
  // An error answer says why; no answer at all says nothing.
  api.answerErr = -1;
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SendTradeFeeAndAmtInit("s1", "run1", "1", params, &api, &error));
  EXPECT_EQ(error, "refused");
  error.clear();
  EXPECT_FALSE(SendTradeFeeAndAmtInit("s1", "run1", "1", params, nullptr, &error));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TradeFeeAndAmtInit failed\nTradeFeeAndAmtInit failed\n");
  EXPECT_EQ(error, "");
}

// The first cost parameter (key order) the trade module would not take as the figure its text
// writes is named with its text and why; empty texts, other keys and items no record has pass.
TEST(TradeRequestsTest, CostParametersMustBeFiguresTheModuleTakes) {
  const auto chars = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "中";
    return s;
  };
  const struct {
    TradeParams params;
    std::vector<std::string> refusal;  // pieces of it (none: passes)
  } cases[] = {
      {{}, {}},
      {{{"stock_cost_securityOpenRateAmt", "0.0003"}, {"fund_cost_minCommission", "3e-4"},
        {"bond_cost_securityStampRate", ""}, {"futures_cost_futuresMarginRate", "0.12"}},
       {}},
      {{{"frequency", "abc"}, {"stock_cost_noSuchItem", "abc"}, {"stock_costsecurityStampRate", "abc"}}, {}},
      {{{"stock_cost_securityOpenRateAmt", "0.0003abc"}},
       {"exParams \"stock_cost_securityOpenRateAmt\" 的值 \"0.0003abc\" 不是一个数字"}},
      {{{"stock_cost_securityStampRate", "x"}, {"bond_cost_minCommission", "0,0003"}},
       {"\"bond_cost_minCommission\" 的值 \"0,0003\""}},
      {{{"futures_cost_securityCloseTodayCount", "abc"}}, {"\"futures_cost_securityCloseTodayCount\"", "\"abc\""}},
      {{{"fund_cost_securityTransferRate", "1e999"}}, {"\"1e999\" 不是一个数字"}},
      // A long text is shown to 40 bytes, cut at a character boundary.
      {{{"stock_cost_securityOpenRateAmt", chars(20)}}, {"的值 \"" + chars(13) + "...\" 不是一个数字"}},
      // 17 bytes: the record's field would cut it to another number.
      {{{"stock_cost_minCommission", "0.000300000000001"}},
       {"\"stock_cost_minCommission\" 的值 \"0.000300000000001\" 超过 16 字节"}},
      // What the trade module would not take as written (helper/CostText.h decides for both).
      {{{"stock_cost_securityTransferRate", "-0.5"}}, {"\"stock_cost_securityTransferRate\" 的值 \"-0.5\" 是负数"}},
      {{{"stock_cost_securityStampRate", "-0.001"}}, {"\"-0.001\" 是负数"}},
      {{{"stock_cost_securityOpenRateAmt", "1e19"}}, {"\"1e19\" 超出交易模块的费用范围"}},
      {{{"stock_cost_securityOpenRateAmt", "012"}}, {"\"012\" 的整数部分以 0 开头"}},
      {{{"fund_cost_minCommission", "00.5"}}, {"\"00.5\" 的整数部分以 0 开头"}},
      {{{"bond_cost_securityStampRate", "1e-20"}}, {"\"1e-20\" 不为 0, 但交易模块只保留 12 位小数"}},
      {{{"stock_cost_securityOpenRateAmt", ".5"}, {"stock_cost_minCommission", "5."},
        {"stock_cost_securityStampRate", "+.5e-3"}, {"stock_cost_securityTransferRate", "0"}},
       {}},
  };
  for (const auto& c : cases) {
    const std::string refusal = CostParamRefusal(c.params);
    EXPECT_EQ(refusal.empty(), c.refusal.empty()) << refusal;
    for (const std::string& piece : c.refusal) EXPECT_NE(refusal.find(piece), std::string::npos) << refusal;
  }
}

TEST(TradeRequestsTest, AssetsAnswerGivesTotalAndPositionRate) {
  RecordingApi api;
  TradeQryAssetsNumValueAnsS a{};
  a.total_value = 500000;
  a.available_cash = 125000;
  api.answer.assign(reinterpret_cast<const char*>(&a), sizeof a);
  api.answerItem = sizeof a;
  double rate = -1;
  EXPECT_DOUBLE_EQ(QueryAssetsForUser(1704159000, "s1", "run1", &api, &rate), 500000);
  EXPECT_DOUBLE_EQ(rate, 75);
  const auto& r = api.requests.at(0);
  ASSERT_EQ(r.data.size(), 176u);
  EXPECT_EQ(At(r.data, 0), "1704159000");
  EXPECT_EQ(At(r.data, 17), "0");
  EXPECT_EQ(At(r.data, 34), "s1");
  EXPECT_EQ(At(r.data, 99), "run1");
  EXPECT_EQ(At(r.data, 164), "1");
  EXPECT_EQ(At(r.data, 173), "1");

  a.total_value = 0;  // a rate of 0, not a division by zero
  api.answer.assign(reinterpret_cast<const char*>(&a), sizeof a);
  EXPECT_DOUBLE_EQ(QueryAssetsForUser(0, "s1", "run1", &api, &rate), 0);
  EXPECT_DOUBLE_EQ(rate, 0);
  // Another item size, or no answer: 0 and the rate untouched.
  rate = 7;
  api.answerItem = sizeof a - 1;
  EXPECT_DOUBLE_EQ(QueryAssetsForUser(0, "s1", "run1", &api, &rate), 0);
  api.none = true;
  EXPECT_DOUBLE_EQ(QueryAssetsForUser(0, "s1", "run1", &api, &rate), 0);
  EXPECT_DOUBLE_EQ(rate, 7);
  // An error without a record still says why.
  api.none = false;
  api.answer.clear();
  api.answerErr = -1;
  std::string failure;
  EXPECT_DOUBLE_EQ(QueryAssetsForUser(0, "s1", "run1", &api, &rate, &failure), 0);
  EXPECT_EQ(failure, "refused");
}

TEST(TradeRequestsTest, BeginAndEndRecords) {
  RecordingApi api;
  TradeErrorS e{};
  std::strcpy(e.status, "S");
  api.answer.assign(reinterpret_cast<const char*>(&e), sizeof e);
  api.answerItem = sizeof e;
  EXPECT_EQ(TradeBegin(2, 1704158100000, "s1", "run1", &api), "S");
  EXPECT_EQ(TradeEnd(1, 1704178800000, "s1", "run1", &api), "S");
  ASSERT_EQ(api.requests.size(), 2u);
  EXPECT_EQ(api.requests[0].func, "TradeOrderBegin");
  EXPECT_EQ(api.requests[1].func, "TradeOrderEnd");
  for (const auto& r : api.requests) {
    ASSERT_EQ(r.data.size(), 150u);
    EXPECT_EQ(r.item, 150u);
    int64_t t = 0;
    std::memcpy(&t, r.data.data(), 8);
    EXPECT_EQ(t, r.func == "TradeOrderBegin" ? 1704158100000 : 1704178800000);
    EXPECT_EQ(At(r.data, 8), "s1");
    EXPECT_EQ(At(r.data, 73), "run1");
    EXPECT_EQ(At(r.data, 138), "1");
    EXPECT_EQ(At(r.data, 147), r.func == "TradeOrderBegin" ? "2" : "1");
  }
}

// The bridge: loaded from a directory by absolute path; without a module nothing is forwarded.
TEST(TradeBridgeTest, LoadsOnlyFromItsDirectory) {
  const fs::path dir = fs::temp_directory_path() / ("bridge_test_" + std::to_string(getpid()));
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "noexport");
  fs::copy_file(QMX_QMXCLIENT_SO, dir / "noexport" / "libFillworks.so");  // a library without the export
  fs::create_directories(dir / "real");
  fs::create_symlink(QMX_FILLWORKS_SO, dir / "real" / "libFillworks.so");
  struct Case {
    std::string sub;
    int result;
  } cases[] = {{"empty", -1}, {"noexport", -1}, {"real", 0}};
  for (const auto& c : cases) {
    auto* bridge = new TradeApiSimulaImpl(nullptr);
    EXPECT_EQ(bridge->Init(R"({"initial_cash": 1000})", nullptr, nullptr, (dir / c.sub).string()), c.result) << c.sub;
    EXPECT_EQ(bridge->HasTradeObject(), c.result == 0);
    EXPECT_STREQ(bridge->GetParam("anything"), "");
    CAutoRel<RPCMessage> request(new RPCMessage());
    TradeQryAssetsReqS q{};
    request->SetData(&q, sizeof q, sizeof q, true);
    CAutoRel<IRPCMessage> answer(bridge->InvokeSync("TradeQryAssetsBForUser", request.get()));
    EXPECT_EQ(static_cast<bool>(answer), c.result == 0) << c.sub;
    if (answer) {
      TradeQryAssetsNumValueAnsS a;
      ASSERT_EQ(answer->Size(), sizeof a);
      std::memcpy(&a, answer->Data(), sizeof a);
      EXPECT_DOUBLE_EQ(a.total_value, 1000);
    }
    EXPECT_EQ(bridge->Invoke("TradeEndSignal", request.get(), nullptr), c.result == 0 ? 0 : -1);
    bridge->Release();
  }
  // With the library gone from that directory, the default one is that of this code (here the
  // test executable's directory, which holds no module).
  EXPECT_EQ(TradeApiSimulaImpl::ModuleDir(), fs::canonical("/proc/self/exe").parent_path().string());
  fs::remove_all(dir);
}

// A backtest refuses a single order dated before the engine's current second, one without a time,
// one whose time is not plain digits of milliseconds or lies past 9999-12-31 (the trade module's
// one reading, which takes none of them either) and one of a later trading day, each naming both times; one of a trading
// day stored, or that the run does not store, naming the day; once the run is closed, any order.
// The current second and a later moment of the same trading day pass: a futures night session's
// evening belongs to the next trading day, a stock's to its own.
TEST(TradeBridgeTest, OrderTimeRefusalNamesBothTimes) {
  OrderInstant now;
  now.nowSeconds = 1704245460;  // 2024-01-03 09:31:00 China time
  const std::string t = "1704159060000";  // 2024-01-02 09:31:00, one trading day before
  const struct {
    std::string time;
    std::string refusal;  // its start ("" passes)
  } cases[] = {
      {"1704245460000", ""},
      {"1704245460500", ""},
      {"1704268800000", ""},  // 16:00 the same day
      {"+1704245460000", "委托时间 \"+1704245460000\" 不是时间: 只能是数字 (1970 年以来的毫秒数), 引擎当前时间 2024-01-03 09:31:00"},
      {"+" + t, "委托时间 \"+" + t + "\" 不是时间: "},
      {" " + t, "委托时间 \" " + t + "\" 不是时间: "},
      {t + " ", "委托时间 \"" + t + " \" 不是时间: "},
      {"abc", "委托时间 \"abc\" 不是时间: "},
      {"-5", "委托时间 \"-5\" 不是时间: "},
      // Past 9999-12-31 (17 digits, a moment of the year 3,008,501): refused, never a wrapped date.
      {"94876983424800000", "委托时间 \"94876983424800000\" 不是时间: 晚于 9999-12-31 23:59:59.999 (北京时间), "},
      {"253402272000000", "委托时间 \"253402272000000\" 不是时间: 晚于 9999-12-31 "},
      {"99999999999999999999", "委托时间 \"99999999999999999999\" 不是时间: 晚于 9999-12-31 "},
      {t, "委托时间 2024-01-02 09:31:00 早于引擎当前时间 2024-01-03 09:31:00: "},
      {t.substr(0, t.size() - 3), "委托时间 1970-01-21 "},  // seconds: a moment of 1970 in milliseconds
      {"1704245459999", "委托时间 2024-01-03 09:30:59.999 早于引擎当前时间 2024-01-03 09:31:00: "},
      {"0", "委托没有时间 (0), 引擎当前时间 2024-01-03 09:31:00: "},
      {"", "委托没有时间 (0), 引擎当前时间 2024-01-03 09:31:00: "},
      {"1704304800000", "委托时间 2024-01-04 02:00:00 晚于引擎当前时间 2024-01-03 09:31:00 所在的一天: "},
  };
  for (const auto& c : cases) {
    const std::string refusal = OrderTimeRefusal(c.time, "sh600000", now);
    EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << c.time;
    EXPECT_EQ(refusal.empty(), c.refusal.empty()) << c.time << ": " << refusal;
  }
  // The trading days of a calendar with a futures night session from 21:00; 2024-01-03 stored at
  // its evaluation, the run storing 01-03 to 01-05.
  now.tradingDay = [](std::string_view code, int64_t seconds) {
    return tradeday::TradingDayOf({20240102, 20240103, 20240104, 20240105, 20240108}, seconds,
                                  code == "sqau2406" ? 21 * 3600 : tradeday::kNoNightSession);
  };
  now.storedDay = 20240103;
  now.storedAtSeconds = 1704267600;  // 2024-01-03 15:40:00
  now.firstDay = 20240103;
  now.lastDay = 20240105;
  const struct {
    int64_t now;
    std::string code, time, refusal;
  } days[] = {
      {1704286860, "sqau2406", "1704286860000", ""},  // 21:01: the next trading day's
      {1704286860, "sqau2406", "1704301260000", ""},  // 01:01 the next morning: the same one
      // A stock at 21:01 (a day-only product at a night benchmark's bar): still its own day's,
      // which the text names, and why no order then can reach it.
      {1704286860, "sh600000", "1704286860000",
       "委托时间 2024-01-03 21:01:00 属交易日 2024-01-03 (sh600000), 该日结果已于 2024-01-03 15:40:00 保存, "
       "此后只保存其后的交易日: 这笔委托不会保存 (此时没有夜盘: 收盘后的委托仍属当日)"},
      {1704267660, "sqau2406", "1704267660000",
       "委托时间 2024-01-03 15:41:00 属交易日 2024-01-03 (sqau2406), 该日结果已于 2024-01-03 15:40:00 保存, "
       "此后只保存其后的交易日: 这笔委托不会保存"},
      {1704459660, "sqau2406", "1704459660000",  // Friday 01-05 21:01: Monday's, not stored
       "委托时间 2024-01-05 21:01:00 所在的交易日 2024-01-08 不在本次回测保存的交易日 (2024-01-03 至 2024-01-05) 之内"},
  };
  for (const auto& d : days) {
    now.nowSeconds = d.now;
    const std::string refusal = OrderTimeRefusal(d.time, d.code, now);
    EXPECT_EQ(refusal.substr(0, d.refusal.size()), d.refusal) << d.code << " " << d.time;
    EXPECT_EQ(refusal.empty(), d.refusal.empty()) << d.code << " " << d.time << ": " << refusal;
  }
  // A stock on Saturday once Friday is stored: Friday's, a day before its date (no word of an
  // evening).
  now.storedDay = 20240105;
  now.storedAtSeconds = 1704440400;  // 2024-01-05 15:40:00
  now.nowSeconds = 1704475260;       // 2024-01-06 01:21:00
  EXPECT_EQ(OrderTimeRefusal("1704475260000", "sh600000", now),
            "委托时间 2024-01-06 01:21:00 属交易日 2024-01-05 (sh600000), 该日结果已于 2024-01-05 15:40:00 保存, "
            "此后只保存其后的交易日: 这笔委托不会保存");
  now.storedDay = 20240103;
  now.storedAtSeconds = 1704267600;
  now.nowSeconds = 1702000000;  // 2023-12-08 09:46:40, a skip back past the run's first day
  EXPECT_EQ(OrderTimeRefusal("1702000000000", "sh600000", now).substr(0, 60),
            std::string("委托时间 2023-12-08 09:46:40 所在的交易日 2023-12-08 不在本次回测保存的交易日").substr(0, 60));
  now.closed = "the run has ended";
  EXPECT_EQ(OrderTimeRefusal("1704245460000", "sh600000", now), "the run has ended");
}

// Every reason the engine itself writes into an order answer's errMsg.text fits it whole, at the
// longest the request's fields and the clock make it: a time field of 17 bytes, the longest code
// (two letters of market before a code of 17 bytes), times with milliseconds, an evening order of a
// security without a night session, the last second a time text names.
TEST(TradeBridgeTest, EveryRefusalFitsTheAnswersTextWhole) {
  const std::string code = tradeday::OrderCode(std::string(17, '9'), std::string(17, 'z'));
  ASSERT_EQ(code.size(), 19u);
  OrderInstant evening;
  evening.nowSeconds = 1704286860;  // 2024-01-03 21:01:00, the day stored at 15:40
  evening.tradingDay = [](std::string_view, int64_t seconds) {
    return tradeday::TradingDayOf({20240102, 20240103, 20240104, 20240105, 20240108}, seconds, tradeday::kNoNightSession);
  };
  evening.storedDay = 20240103;
  evening.storedAtSeconds = 1704267600;
  evening.firstDay = 20240103;
  evening.lastDay = 20240105;
  OrderInstant past = evening;  // 2024-01-08 09:01:00, after the run's last stored day
  past.nowSeconds = 1704675660;
  const struct {
    std::string text;
    std::string words;  // what tells the refusal
  } cases[] = {
      {OrderTimeRefusal("+9999999999999999", code, evening), "不是时间: 只能是数字"},
      {OrderTimeRefusal("99999999999999999", code, evening), "晚于 9999-12-31"},
      {OrderTimeRefusal("0", code, evening), "委托没有时间"},
      {OrderTimeRefusal("1704286859999", code, evening), "早于引擎当前时间"},
      {OrderTimeRefusal("1704383999999", code, evening), "所在的一天"},
      {OrderTimeRefusal("1704675660999", code, past), "不在本次回测保存的交易日"},
      {OrderTimeRefusal("1704286860999", code, evening), "此时没有夜盘"},
      {RunEndedRefusal(253402300799), "回测已结束"},  // 9999-12-31 23:59:59
      {UnsentOrderText(SIZE_MAX), "未发送"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.text.find(c.words), std::string::npos) << c.text;
    EXPECT_LE(c.text.size(), kRefusalTextBytes) << c.text;
  }
}

// Records the answer an asynchronous call delivers.
class AnswerKeeper final : public IRPCNotify {
 public:
  std::string data;
  int calls = 0;
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  void Notify(IRPCContext*, IRPCMessage*, IRPCMessage* answer) override {
    ++calls;
    data.assign(static_cast<const char*>(answer->Data()), answer->Size());
  }
};

// With the engine's clock the bridge answers a refused order itself, through either call, and the
// module never sees it (nor the other orders of its request); an order of the current second
// reaches the module. Without the clock (a live run) every order passes as it is.
TEST(TradeBridgeTest, ARefusedOrderNeverReachesTheModule) {
  const fs::path dir = fs::temp_directory_path() / ("bridge_orders_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::create_symlink(QMX_FILLWORKS_SO, dir / "libFillworks.so");
  auto* bridge = new TradeApiSimulaImpl(nullptr);
  ASSERT_EQ(bridge->Init(R"({"initial_cash": 1000000})", nullptr, nullptr, dir.string()), 0);
  constexpr int64_t kNow = 1704245460;  // 2024-01-03 09:31:00 China time
  bridge->SetOrderClock([] {
    OrderInstant at;
    at.nowSeconds = kNow;
    return at;
  });
  const auto request = [](std::vector<std::string> times) {
    std::vector<TradeOrderForTacticsReqS> r(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      PutZeroed(r[i].orderTime, times[i]);
      PutZeroed(r[i].strategyId, "s1");
      PutZeroed(r[i].backtestId, "run1");
      PutZeroed(r[i].fundType, "1");
      PutZeroed(r[i].market, "sh");
      PutZeroed(r[i].orderWtlb, "2");
      PutZeroed(r[i].orderQty, "100");
      PutZeroed(r[i].orderSide, "1");
      PutZeroed(r[i].secCd, "600000");
    }
    auto* m = new RPCMessage();  // the caller's
    m->SetData(r.data(), r.size() * sizeof r[0], sizeof r[0], true);
    return m;
  };
  // The answer records of a request, by either call: (status, text).
  const auto place = [&](std::vector<std::string> times, bool async) {
    CAutoRel<RPCMessage> req(request(times));
    std::string data;
    if (async) {
      AnswerKeeper keeper;
      EXPECT_EQ(bridge->Invoke("TradeOrderB", req.get(), &keeper), 0);
      EXPECT_EQ(keeper.calls, 1);
      data = keeper.data;
    } else {
      CAutoRel<IRPCMessage> answer(bridge->InvokeSync("TradeOrderB", req.get()));
      EXPECT_TRUE(answer);
      if (answer) data.assign(static_cast<const char*>(answer->Data()), answer->Size());
    }
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_EQ(data.size() % sizeof(TradeOrderForTacticsAns), 0u);
    for (size_t at = 0; at + sizeof(TradeOrderForTacticsAns) <= data.size(); at += sizeof(TradeOrderForTacticsAns)) {
      TradeOrderForTacticsAns a;
      std::memcpy(&a, data.data() + at, sizeof a);
      out.emplace_back(FieldText(a.errMsg.status), FieldText(a.errMsg.text));
    }
    return out;
  };
  const auto ordersHeld = [&] {
    CAutoRel<RPCMessage> head(request({"0"}));
    CAutoRel<IRPCMessage> answer(bridge->InvokeSync("TradeBatQryOrder", head.get()));
    return answer ? answer->Size() / sizeof(TradeQryCollentAns) : 99;
  };
  const std::string now = std::to_string(kNow * 1000), before = std::to_string(kNow * 1000 - 86400000);
  for (const bool async : {false, true}) {
    auto a = place({before}, async);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first, "E");
    EXPECT_EQ(a[0].second.rfind("委托时间 2024-01-02 09:31:00 早于引擎当前时间 2024-01-03 09:31:00", 0), 0u) << a[0].second;
    a = place({"0"}, async);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].second.rfind("委托没有时间 (0)", 0), 0u) << a[0].second;
    // A request with one refused order sends none of its orders.
    a = place({now, before}, async);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].first, "E");
    EXPECT_EQ(a[0].second, "未发送: 同一请求的第 2 笔委托被拒绝 (原因见该笔的 errMsg.text)");
    EXPECT_EQ(a[1].second.rfind("委托时间 2024-01-02", 0), 0u) << a[1].second;
  }
  EXPECT_EQ(ordersHeld(), 0u);
  EXPECT_EQ(place({now}, false), (std::vector<std::pair<std::string, std::string>>{{"S", ""}}));
  EXPECT_EQ(ordersHeld(), 1u);
  bridge->SetOrderClock(nullptr);
  EXPECT_EQ(place({before}, false)[0].first, "S");
  EXPECT_EQ(ordersHeld(), 2u);
  bridge->Release();
  fs::remove_all(dir);
}

// Trade events posted from another thread fire on the thread that runs the timers, in the order
// they were posted, each once; every reference the posting took is given back, whether the event
// fired or was dropped by Shutdown. Two rounds of many events: the second thread's callbacks come
// from the nodes the first round gave back.
TEST(TradeBridgeTest, PostedEventsArriveInOrderAndAreReleased) {
  constexpr int64_t kStartS = 1704159000;  // 2024-01-02 09:30 China time
  TimerManager mgr;
  mgr.SetBaseTime(kStartS * cron_timer::kTicksPerSecond);
  std::vector<IRPCMessage*> seen;
  const TradeEventDeliver deliver = [](void* into, IRPCMessage* event) {
    static_cast<std::vector<IRPCMessage*>*>(into)->push_back(event);
  };
  std::vector<RPCMessage*> events(1000);
  for (auto& e : events) e = new RPCMessage();
  for (int round = 0; round < 2; ++round) {
    seen.clear();
    std::thread poster([&] {
      for (RPCMessage* e : events) EXPECT_TRUE(PostTradeEvent(mgr, kStartS * 1000, kStartS, e, deliver, &seen, false));
    });
    poster.join();
    for (RPCMessage* e : events) EXPECT_EQ(e->RefCount(), 2u);
    while (mgr.EarliestTime() != INT64_MAX) mgr.Update(mgr.EarliestTime(), false);
    ASSERT_EQ(seen.size(), events.size()) << round;
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(seen[i], events[i]) << round << " " << i;
    for (RPCMessage* e : events) EXPECT_EQ(e->RefCount(), 1u) << round;
  }
  seen.clear();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(PostTradeEvent(mgr, kStartS * 1000, kStartS, events[i], deliver, &seen, false));
  mgr.Shutdown();
  EXPECT_FALSE(PostTradeEvent(mgr, kStartS * 1000, kStartS, events[0], deliver, &seen, false));
  EXPECT_TRUE(seen.empty());
  for (RPCMessage* e : events) {
    EXPECT_EQ(e->RefCount(), 1u);
    e->Release();
  }
}

}  // namespace
