// Through the handle: a handle of application type 6 loads the sample installation with the
// library's own loaders and answers the calendar queries and the rule set of indexes and stocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "marketrule/queries/tests/rules_test_support.h"

namespace {

using namespace rulestest;

TEST(RulesHandle, ApplicationTypeSixLoadsTheSampleAndAnswersCalendarAndRules) {
  const MrLoaderTable& builtin = MrBuiltinLoaders();
  // Only the futures generation may still be missing (the contract rules come later).
  std::vector<MrLoaderEntry> entries(builtin.entries, builtin.entries + builtin.count);
  if (!builtin.Find(kStepGenerateFutures))
    entries.push_back({kStepGenerateFutures, "stand-in futures generation", NoOp, nullptr});
  MrLoaderTable table{entries.data(), entries.size()};
  MrScopedLoaders scope(table);

  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, SampleXml().c_str(), 255);
  MRERRINF err{};
  IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof(req), 6, std::malloc, std::free);
  ASSERT_NE(Val(h), nullptr);
  ASSERT_EQ(Val(err.code), 0) << err.msg;

  // Calendar: 2024-01-02 trades, the Saturday after does not, New Year's Day does not.
  EXPECT_EQ(Val(h->IsTradeDay(&err, TimeOf(20240102))), 1);
  EXPECT_EQ(Val(h->IsTradeDay(&err, TimeOf(20240106))), 0);
  EXPECT_EQ(Val(h->IsTradeDay(&err, TimeOf(20240101))), 0);
  int32_t days[16] = {};
  int32_t n = h->GetTradeDays(&err, nullptr, 0, 20240101, 20240110, days, 16);
  EXPECT_EQ(Val(std::vector<int32_t>(days, days + std::max(n, 0))),
            std::vector<int32_t>({20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110}));
  int32_t next[2] = {};
  EXPECT_EQ(Val(h->GetNeextTradeDays(&err, TimeOf(20240105), next, 2)), 2);
  EXPECT_EQ(Val(next[0]), 20240108);

  struct Case {
    const char* code;
    uint32_t type;
    const char* continuous;
  };
  for (const Case& c : {Case{"sh000001", 0x40, "0930,1130;1300,1457"}, Case{"sz399001", 0x40, "0930,1130;1300,1457"},
                        Case{"sh600000", 0x10, "0930,1130;1300,1457"}, Case{"sz000001", 0x10, "0930,1130;1300,1457"},
                        Case{"bj830799", 0x14, "0930,1130;1300,1457"}}) {
    SCOPED_TRACE(c.code);
    MRERRINF e{};
    MarketRuleSet r = h->GetMarketRule(&e, c.code, 8, 20240102, sizeof(MarketRuleSet));
    EXPECT_EQ(Val(e.code), 0) << e.msg;
    EXPECT_EQ(Val(static_cast<uint32_t>(r.securityType)), c.type);
    ASSERT_EQ(Val(r.timeRuleCount), 3);
    EXPECT_EQ(Val(r.timeRules[0]->type), 1);
    EXPECT_EQ(Val(r.timeRules[1]->type), 3);
    EXPECT_STREQ(r.timeRules[1]->desc, c.continuous);
    EXPECT_EQ(Val(r.timeRules[2]->type), 2);
  }
  h->Destroy(1);
}

}  // namespace
