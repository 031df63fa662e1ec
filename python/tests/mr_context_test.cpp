// The process-wide market-rule context against a fake engine. This binary supplies its own
// GetStrategyEngine (the engine library is not linked), so the one-per-process construction,
// its refusals and its retry are seen through the real GetMarketRuleContext.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeMrHandle.h"
#include "MarketRuleContext.h"
#include "MrStatus.h"
#include "platform/china_time.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/tests/NeutralEngine.h"

namespace {

// Answers the days it was given; a count it should report instead of their number.
class DaysHandle final : public FakeMrHandle {
 public:
  int32_t NoTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t start, int32_t end, int32_t* out,
                      int32_t capacity) override {
    ++calls;
    argsOk = err && err->code == 0 && code && *code == '\0' && codeLen == 0 && start == 0 && end == 0 &&
             capacity == 10000;
    for (size_t i = 0; i < days.size() && i < static_cast<size_t>(capacity); ++i) out[i] = days[i];
    return answer.has_value() ? *answer : static_cast<int32_t>(days.size());
  }
  // Security records and trade rules: the arguments are kept; an unknown code gets its market
  // label number, a rule is 10 % either side of the reference, and every rule query "fails".
  void GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t time, size_t size) override {
    asked = {io->code, time, size};
    io->MarketId = (static_cast<uint32_t>(io->code[0]) << 8) | static_cast<uint8_t>(io->code[1]);
  }
  void GetTradeRule(MRERRINF* err, const char* code, size_t len, uint32_t time, int64_t ref, TradeRule* out,
                    size_t size) override {
    asked = {std::string(code, len), time, size};
    refAsked = ref;
    out->upLimit = ref / 10 * 11;
    out->downLimit = ref / 10 * 9;
    err->code = -1;
  }
  std::vector<int32_t> days;
  std::optional<int32_t> answer;
  int calls = 0;
  bool argsOk = false;
  std::tuple<std::string, uint32_t, size_t> asked;
  int64_t refAsked = 0;
};

class Context final : public IStrategyContext {
 public:
  void SetParams(const char*, const char*, const char*) override {}
  const char* GetParams(const char* range, const char* name) override {
    ++calls;
    if (std::strcmp(range, kRuledeskDataPtr) == 0 && std::strcmp(name, "") == 0)
      return reinterpret_cast<const char*>(handle);
    return "";
  }
  IStrategy* GetCurStrategy() override { return nullptr; }
  ITradeApi* GetTradeApi() override { return nullptr; }
  IStrategyEngine* GetStrategyEngine() override { return nullptr; }
  IStrategyEstimate* GetStrategyEstimate() override { return nullptr; }
  IIPCCall* CreateIPCCall() override { return nullptr; }
  IRPC* GetRPCClient() override { return nullptr; }
  ILog* GetLog() override { return nullptr; }
  ILog* GetLogUser() override { return nullptr; }
  IMrHandle* handle = nullptr;
  int calls = 0;
};

class Engine final : public qmxtest::NeutralEngine {
 public:
  IStrategyContext* GetContext() override { return ++calls, context; }
  int calls = 0;
};

Engine* g_engine = nullptr;

}  // namespace

extern "C" IStrategyEngine* GetStrategyEngine() { return g_engine; }

TEST(MarketRuleContext, RefusesAMissingEngineContextOrHandle) {
  Engine engine;
  Context context;
  EXPECT_THROW(tl::MarketRuleContext{nullptr}, std::runtime_error);
  EXPECT_THROW(tl::MarketRuleContext{&engine}, std::runtime_error);  // no context
  engine.context = &context;
  EXPECT_THROW(tl::MarketRuleContext{&engine}, std::runtime_error);  // no handle
  EXPECT_EQ(context.calls, 1);
}

TEST(MarketRuleContext, NonTradingDaysBecomeChinaMidnightsInOrder) {
  Engine engine;
  Context context;
  DaysHandle handle;
  engine.context = &context;
  context.handle = &handle;
  handle.days = {19900101, 20240101, 20240210, 20991231};
  tl::MarketRuleContext mr(&engine);
  EXPECT_EQ(mr.handle, &handle);
  EXPECT_TRUE(handle.argsOk);
  std::vector<uint64_t> expected;
  for (int32_t d : handle.days) expected.push_back(static_cast<uint32_t>(plat::ChinaMidnight(d)));
  EXPECT_EQ(mr.noTradingDays, expected);
  EXPECT_EQ(mr.noTradingDays[1], 1704038400u);  // 2024-01-01 00:00 UTC+8
}

TEST(MarketRuleContext, CountOutsideOneToTenThousandLeavesNoDays) {
  struct Case {
    int32_t answer;
    size_t kept;
  };
  const Case cases[] = {{0, 0}, {-1, 0}, {10001, 0}, {10000, 10000}, {1, 1}};
  for (const Case& c : cases) {
    Engine engine;
    Context context;
    DaysHandle handle;
    engine.context = &context;
    context.handle = &handle;
    for (int i = 0; i < 10000; ++i) handle.days.push_back(plat::ChinaDate(plat::ChinaMidnight(19900101) + i * 86400LL));
    handle.answer = c.answer;
    tl::MarketRuleContext mr(&engine);
    EXPECT_EQ(mr.handle, &handle) << c.answer;
    EXPECT_EQ(mr.noTradingDays.size(), c.kept) << c.answer;
    if (c.kept > 1) {
      EXPECT_TRUE(std::is_sorted(mr.noTradingDays.begin(), mr.noTradingDays.end()));
    }
  }
}

// Runs in one process order: the unbuilt static first, then the built one.
TEST(MarketRuleContext, OnePerProcessRetriedUntilBuilt) {
  EXPECT_THROW(tl::GetMarketRuleContext(), std::runtime_error);  // no engine yet
  Engine engine;
  Context context;
  DaysHandle handle;
  g_engine = &engine;
  EXPECT_THROW(tl::GetMarketRuleContext(), std::runtime_error);  // engine without context
  engine.context = &context;
  context.handle = &handle;
  handle.days = {20240101};
  tl::MarketRuleContext& first = tl::GetMarketRuleContext();
  EXPECT_EQ(first.handle, &handle);
  EXPECT_EQ(first.noTradingDays.size(), 1u);
  const int engineCalls = engine.calls, handleCalls = handle.calls;
  EXPECT_EQ(&tl::GetMarketRuleContext(), &first);
  EXPECT_EQ(engine.calls, engineCalls);
  EXPECT_EQ(handle.calls, handleCalls);
  // The lookups of the current-data functions go through the built context.
  const SecInfo info = tl::QuerySecInfo("sh999999", 1704153600);
  EXPECT_STREQ(info.code, "sh999999");
  EXPECT_EQ(info.MarketId, static_cast<uint32_t>(('s' << 8) | 'h'));
  EXPECT_EQ(handle.asked, std::make_tuple(std::string("sh999999"), 1704153600u, sizeof(SecInfo)));
  EXPECT_THROW(tl::QuerySecInfo(std::string(32, 'a').c_str(), 0), std::invalid_argument);
  const TradeRule rule = tl::QueryTradeRule("sh600000", 1704153600, 1000000);  // the error is not signalled
  EXPECT_EQ(rule.upLimit, 1100000);
  EXPECT_EQ(rule.downLimit, 900000);
  EXPECT_EQ(handle.asked, std::make_tuple(std::string("sh600000"), 1704153600u, sizeof(TradeRule)));
  tl::QueryTradeRule("sh600000", 0, -1);
  EXPECT_EQ(handle.refAsked, -1);  // widened with its sign
  g_engine = nullptr;  // the engine goes: the built context is kept
  EXPECT_EQ(&tl::GetMarketRuleContext(), &first);
  // The static outlives these locals; nothing reads the handle at exit.
}

// Once a run has ended the engine has no context: the context is built from the handle the run's
// context published (the first one noted), which the engine keeps; with a context, its own.
TEST(MarketRuleContext, WithoutAContextTheHandleARunPublishedIsUsed) {
  Engine engine;
  Context context;
  DaysHandle handle, later;
  EXPECT_THROW(tl::MarketRuleContext{&engine}, std::runtime_error);  // no run noted yet
  tl::NoteRunMarketRules(&context);  // no handle published: nothing noted
  EXPECT_THROW(tl::MarketRuleContext{&engine}, std::runtime_error);
  context.handle = &handle;
  tl::NoteRunMarketRules(&context);
  context.handle = &later;
  tl::NoteRunMarketRules(&context);
  tl::NoteRunMarketRules(nullptr);
  handle.days = {20240101};
  const tl::MarketRuleContext after(&engine);
  EXPECT_EQ(after.handle, &handle);
  EXPECT_EQ(after.noTradingDays.size(), 1u);
  engine.context = &context;
  EXPECT_EQ(tl::MarketRuleContext{&engine}.handle, &later);
}
