// The parameter ranges of the engine and the context: every key of "strategyInfo" and
// "backtestParams" with its conversion and text form (a value against the rule of its type is
// refused, the field keeping its value), the case rules, exParams, the shared number buffer and
// what unknown ranges and keys answer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"

namespace {

// Each test gets a new engine, so nothing set in one test reaches another. Within a test the
// engine keeps its state, and the order of the calls is part of what is checked.
class EngineParamsTest : public ::testing::Test {
 protected:
  // Must stay declared before ctx_: members are initialized in declaration order, and ctx_ is
  // built from this engine's raw pointer. Destruction runs the other way, so the engine outlives
  // the context unless a test resets it.
  std::shared_ptr<CStrategyEngine> engine_ = std::make_shared<CStrategyEngine>();
  CQRTContextImpl ctx_{engine_.get()};

  // Copies the answer into a string, so it is compared by content and a later number cannot
  // overwrite it. Tests about the address of an answer call engine_->GetParams directly.
  std::string Get(const char* range, const char* name) { return engine_->GetParams(range, name); }
};

// One set followed by one read of the same key. The expected text is what the field answers
// afterwards, so for a refused value it is the value held before.
struct KeyCase {
  const char* key;
  const char* value;
  const char* expected;
};

TEST_F(EngineParamsTest, BacktestParamsKeysConvertAndFormat) {
  // The rows run in order on one engine and lean on each other: "abc" for strategy_mode answers
  // "3" only because the row before stored 3. "7x" answers "0" because no earlier row set that
  // field.
  const std::vector<KeyCase> cases = {
      {"start_time", "2024-01-02 09:30:00", "2024-01-02 09:30:00"},
      {"end_time", "2024-06-28 15:00:00", "2024-06-28 15:00:00"},
      {"benchmark", "sh000300", "sh000300"},
      {"default_period", "1d", "1d"},
      {"strategy_mode", "3", "3"},
      {"strategy_mode", "abc", "3"},  // refused: the field keeps its value
      {"strategy_mode", "MODE_SIMULA", "1"},
      {"strategy_mode", "3", "3"},
      {"adjustment_type", "2", "2"},
      {"bar_synthesis_method", "7x", "0"},
      {"bar_synthesis_method", "7", "7"},
      {"bar_synthesis_method", "012", "7"},  // a leading zero: no number as JSON writes one
      {"slippage_type", "1", "1"},
      {"commission_type", "-2", "-2"},
      {"use_data_cache", "1", "1"},
      {"use_data_cache", "false", "0"},
      {"use_data_cache", "true", "1"},
      {"use_data_cache", "no", "1"},
      {"driver_by_data", "2", "0"},
      {"driver_by_data", "1", "1"},
      {"driver_by_data", "0", "0"},
      {"initial_cash", "12.5", "12.500"},
      {"initial_cash", "1e3", "1000.000"},
      {"initial_cash", "abc", "1000.000"},
      {"initial_cash", " 5", "1000.000"},
      {"initial_cash", "-012", "1000.000"},
      {"margin_ratio", "0.12345", "0.123"},
      {"slippage", "0.0002", "0.000"},
      {"stamp_duty_buy", "0.001", "0.001"},
      {"stamp_duty_sell", "0.0005", "0.001"},
      {"min_commission", "5", "5.000"},
      {"buy_commission", "-1.5", "-1.500"},
      {"close_yesterday_commission", "2", "2.000"},
      {"close_today_commission", "3", "3.000"},
      {"max_trade_ratio", "0.25", "0.250"},
  };
  for (const KeyCase& c : cases) {
    engine_->SetParams("backtestParams", c.key, c.value);
    EXPECT_EQ(Get("backtestParams", c.key), c.expected) << c.key << "=" << c.value;
  }
  // The three decimals are only the text form: slippage reads "0.000" above, while the field still
  // holds 0.0002.
  EXPECT_DOUBLE_EQ(engine_->GetBacktestParamsRef().slippage(), 0.0002);
  EXPECT_EQ(engine_->GetBacktestParamsRef().strategy_mode(), 3);
}

TEST_F(EngineParamsTest, StrategyInfoKeysConvertAndFormat) {
  const std::vector<KeyCase> cases = {
      {"strategy_id", "s1", "s1"},           {"name", "双均线", "双均线"},
      {"shortcut_code", "SJX", "SJX"},       {"description", "d", "d"},
      {"category", "股票", "股票"},          {"default_period", "1d", "1d"},
      {"default_symbol", "sh600000", "sh600000"}, {"usage_notes", "n", "n"},
      {"adjustment_type", "1", "1"},         {"quick_calculation", "12abc", "0"},
      {"refresh_interval", "-3", "-3"},
  };
  // "12abc" is refused whole, not read as 12, so quick_calculation stays "0". A negative
  // refresh_interval is accepted.
  for (const KeyCase& c : cases) {
    engine_->SetParams("strategyInfo", c.key, c.value);
    EXPECT_EQ(Get("strategyInfo", c.key), c.expected) << c.key;
  }
}

TEST_F(EngineParamsTest, RangesAndKeysOfTheFirstTwoRangesIgnoreCase) {
  engine_->SetParams("BACKTESTPARAMS", "Initial_Cash", "12.5");
  EXPECT_EQ(Get("backtestparams", "INITIAL_CASH"), "12.500");
  engine_->SetParams("StrategyInfo", "Strategy_ID", "abc");
  EXPECT_EQ(Get("STRATEGYINFO", "strategy_id"), "abc");
  // exParams keys are exact.
  engine_->SetParams("EXPARAMS", "frequency", "60000");
  // The range name still ignores case here: the value went in under "EXPARAMS". Only the key has
  // to match exactly.
  EXPECT_EQ(Get("exParams", "frequency"), "60000");
  EXPECT_EQ(Get("exParams", "is_on_bar"), "0");
  const char* number = engine_->GetParams("backtestParams", "initial_cash");
  // Both sides are const char*, so EXPECT_EQ compares addresses. The key in capitals is not found
  // and gets the shared number buffer, the one that answered initial_cash.
  EXPECT_EQ(engine_->GetParams("exParams", "IS_ON_BAR"), number);
}

TEST_F(EngineParamsTest, UnservedKeysAndUnknownRangesAnswerTheSharedBufferUnchanged) {
  engine_->SetParams("backtestParams", "initial_cash", "12.5");
  const char* number = engine_->GetParams("backtestParams", "initial_cash");
  // Puts a recognizable number in the shared buffer first, so that any write by the calls below
  // would show.
  ASSERT_STREQ(number, "12.500");
  // Fields that only the backtest text sets, secrets, unknown keys and ranges.
  engine_->SetParams("backtestParams", "backtest_id", "x");
  engine_->SetParams("backtestParams", "install_path", "/tmp/x");
  engine_->SetParams("backtestParams", "log_level", "0");
  engine_->SetParams("strategyInfo", "export_password", "pw");
  engine_->SetParams("nope", "initial_cash", "99");
  // The fields are read directly because GetParams does not serve these keys and could not show
  // whether a set had got through.
  EXPECT_TRUE(engine_->GetBacktestParamsRef().backtest_id().empty());
  EXPECT_TRUE(engine_->GetBacktestParamsRef().install_path().empty());
  EXPECT_TRUE(engine_->GetStrategyInfoRef().export_password().empty());
  for (auto [range, key] : std::vector<std::pair<const char*, const char*>>{{"backtestParams", "backtest_id"},
                                                                            {"backtestParams", "log_level"},
                                                                            {"strategyInfo", "export_password"},
                                                                            {"strategyInfo", "encrypted_formula"},
                                                                            {"backtestParams", "unknown"},
                                                                            {"exParams", "absent"},
                                                                            {"nope", "initial_cash"},
                                                                            {"*ruledeskDataPtr", ""}}) {
    EXPECT_EQ(engine_->GetParams(range, key), number) << range << "/" << key;
  }
  // The loop compares addresses only. This checks the content after all those reads: none of them
  // wrote to the buffer.
  EXPECT_STREQ(number, "12.500");
}

TEST_F(EngineParamsTest, NumbersShareOneBuffer) {
  engine_->SetParams("backtestParams", "initial_cash", "1");
  engine_->SetParams("backtestParams", "strategy_mode", "3");
  const char* first = engine_->GetParams("backtestParams", "initial_cash");
  const char* second = engine_->GetParams("backtestParams", "strategy_mode");
  EXPECT_EQ(first, second);
  // The first answer was "1.000" until the second read overwrote it. A caller that needs two
  // numbers must copy the first before asking for the second.
  EXPECT_STREQ(first, "3");
  // A number longer than the buffer is cut to fit.
  engine_->SetParams("backtestParams", "initial_cash", "1e300");
  // With three decimals 1e300 takes 305 characters: 301 digits, the point and 3 more. One place of
  // the buffer stays for the terminating NUL.
  EXPECT_EQ(std::strlen(engine_->GetParams("backtestParams", "initial_cash")), CStrategyEngine::kNumberBufferSize - 1);
  // Texts are the stored field's own.
  engine_->SetParams("backtestParams", "benchmark", "sh000300");
  // Same address as the field's own text, so later number reads leave it alone, but it is good
  // only while the field is unchanged.
  EXPECT_EQ(engine_->GetParams("backtestParams", "benchmark"), engine_->GetBacktestParamsRef().benchmark().c_str());
}

TEST_F(EngineParamsTest, ContextForwardsAndAnswersTheMarketRuleHandle) {
  ctx_.SetParams("exParams", "sys_benchmark", "sz399001");
  EXPECT_STREQ(ctx_.GetParams("exParams", "sys_benchmark"), "sz399001");
  // A null range answers null, unlike an unknown range name, which answers the shared buffer.
  EXPECT_EQ(ctx_.GetParams(nullptr, "x"), nullptr);
  EXPECT_EQ(MarketRuleHandleOf(&ctx_), nullptr);  // no market rules set up
  EXPECT_EQ(ctx_.GetStrategyEngine(), engine_.get());
  EXPECT_EQ(ctx_.GetCurStrategy(), nullptr);
  EXPECT_EQ(ctx_.GetRPCClient(), nullptr);  // no service host
  EXPECT_NE(ctx_.GetLog(), nullptr);
  EXPECT_NE(ctx_.GetLogUser(), nullptr);
  ctx_.AddValuePair("a", 1, -2);
  ctx_.AddValuePair("b", 3, 4);
  // Each call adds one number to each list in call order, so equal positions belong together: (1,
  // -2), then (3, 4). The name appears in neither list.
  EXPECT_EQ(ctx_.GetFirstValues(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(ctx_.GetSecondValues(), (std::vector<int64_t>{-2, 4}));
  vrk::stragegy::BacktestParams p;
  p.set_initial_cash(5);
  ctx_.SetBacktestParams(p);
  // Compares addresses: the context hands out the engine's own parameters, not a copy. The 5 set
  // through the context is therefore read back from the engine below.
  EXPECT_EQ(ctx_.GetBacktestParams(), engine_->MutableBacktestParams());
  EXPECT_DOUBLE_EQ(engine_->GetBacktestParamsRef().initial_cash(), 5);
}

}  // namespace
