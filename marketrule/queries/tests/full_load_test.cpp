// Full loads of the sample installation through the exported entry, for the application types of
// the engine (2) and of desktop hosts (0): code 0, the reference data reachable, the same answers
// after a reload of data sets and from a second handle after the first one unloaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_loaders.h"
#include "marketrule/core/tests/test_support.h"
#include "marketrule/loaders/tests/sample_support.h"

namespace {

using mrtest::Clear;

// The sample installation needs every loader of the library; until all are built in, the full
// load cannot succeed and the tests say which one is missing.
std::string MissingLoader(int32_t appType) {
  const MrLoaderTable& t = MrBuiltinLoaders();
  if (appType != 0 && !t.Find(kStepContinuousContracts)) return "continuous contracts";
  const struct {
    int32_t id;
    const char* what;
  } needed[] = {{kStepBlockTables, "block tables"},        {5, "market rules"},
                {6, "system blocks"},                      {36, "special price limits"},
                {37, "special futures fees"}};
  for (const auto& n : needed)
    if (!t.Find(n.id)) return n.what;
  return "";
}

INITREQ SampleRequest(const std::string& userDir) {
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, mrsample::RuleDir().c_str(), 255);
  std::strncpy(req.DbFilePath, mrsample::DbDir().c_str(), 255);
  std::strncpy(req.UserPath, userDir.c_str(), 255);
  std::strncpy(req.FinanceFilePath, mrsample::DbDir().c_str(), 255);
  return req;
}

// Answers of a loaded handle that the reference data and the statements decide.
struct Answers {
  int32_t securities = 0;
  int32_t xrxd = 0;
  uint32_t firstXrxdDate = 0;
  int32_t names = 0;
  int32_t etfMembers = 0;
  int32_t period = 0;
  double bsCash = 0;
  std::string fund;
  int32_t tradeDay = 0;
  bool operator==(const Answers& o) const {
    bool sameCash = bsCash == o.bsCash || (std::isnan(bsCash) && std::isnan(o.bsCash));
    return securities == o.securities && xrxd == o.xrxd && firstXrxdDate == o.firstXrxdDate && names == o.names &&
           etfMembers == o.etfMembers && period == o.period && sameCash && fund == o.fund && tradeDay == o.tradeDay;
  }
};

Answers Ask(IMrHandle* h) {
  Answers a;
  MRERRINF err{};
  size_t itemSize = 0;
  h->GetSecInfoList(Clear(&err), &a.securities, sizeof(SecInfo), &itemSize);
  XrxdRecord* x = h->GetXrxdBySec(Clear(&err), "sh600519", 8, &a.xrxd, sizeof(XrxdRecord), &itemSize);
  a.firstXrxdDate = x ? x->exec_date : 0;
  SecDataGroup* g = h->GetStkNamesBySec(Clear(&err), "sh600010", 8, sizeof(StkName), &itemSize);
  a.names = g ? g->count : -1;
  g = h->GetETFMembersBySec(Clear(&err), "sh510300", 8, 0, sizeof(ETFMember), &itemSize);
  a.etfMembers = g ? g->count : -1;
  ETFInfo* info = h->GetETFInfoBySec(Clear(&err), "sh510300", 8, 0, sizeof(ETFInfo));
  a.fund = info ? info->fund_name : "";
  a.period = h->GetRptPeriodNearest(Clear(&err), "sh600000", 8, 20240426);
  double cash = NAN;
  char names[] = "bs_cash";
  RptNearestReq req;
  std::memset(&req, 0, sizeof(req));
  std::strcpy(req.code, "sh600000");
  req.date = 20240426;
  req.period = 202312;
  req.names = names;
  req.out = &cash;
  req.outCount = 1;
  h->GetRptDataNearest(Clear(&err), &req, sizeof(req));
  a.bsCash = cash;
  a.tradeDay = h->IsTradeDay(Clear(&err), static_cast<uint32_t>(mrsample::Midnight(20240426)));
  return a;
}

class FullLoad : public ::testing::TestWithParam<int32_t> {};

TEST_P(FullLoad, SampleInstallationLoadsReloadsAndLoadsAgain) {
  const int32_t appType = GetParam();
  std::string missing = MissingLoader(appType);
  if (!missing.empty()) GTEST_SKIP() << "the library has no loader of the " << missing << " yet";
  mrtest::TempDir user;  // type 0 creates the user files it misses here
  INITREQ req = SampleRequest(user.sub("user"));
  MRERRINF err{};
  IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof(req), appType, std::malloc, std::free);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(err.code, 0) << err.msg;
  Answers first = Ask(h);
  EXPECT_GT(first.securities, 20);
  EXPECT_EQ(first.xrxd, 3);
  EXPECT_EQ(first.firstXrxdDate, 20230630u);
  EXPECT_EQ(first.names, 3);
  EXPECT_EQ(first.tradeDay, 1);
  if (appType == 2) {
    EXPECT_EQ(first.period, 202312);
    EXPECT_DOUBLE_EQ(first.bsCash, 1217930160879.68);
    EXPECT_EQ(first.etfMembers, 14);
    EXPECT_EQ(first.fund, "样本沪深300ETF");
  } else {
    // Funds and statements are not data sets of type 0; its reference groups are.
    EXPECT_EQ(first.period, 0);
    EXPECT_TRUE(std::isnan(first.bsCash));
    EXPECT_EQ(first.etfMembers, -1);
    size_t itemSize = 0;
    SecRef* ref = h->GetSecRefBySec(Clear(&err), "sz159915", 8, sizeof(SecRef), &itemSize);
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(ref->symbol, "sz399006");
    for (const char* f : {"UsrCodeTable.db3", "UsrBlocks.db3", "UsrMarkets.xml", "UsrMarketRules.xml"})
      EXPECT_TRUE(std::filesystem::exists(user.sub("user") + "/" + f)) << f;
  }

  const int32_t ids[] = {12, 8, 13, 14, 7, 20, 0};
  h->ReloadData(Clear(&err), ids);
  EXPECT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(Ask(h), first);

  h->UnloadData(Clear(&err));
  h->GetRptPeriodNearest(Clear(&err), "sh600000", 8, 20240426);
  EXPECT_LT(err.code, 0);
  h->Destroy(1);

  IMrHandle* again = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), appType, std::malloc, std::free);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(Ask(again), first);
  again->Destroy(1);
}

INSTANTIATE_TEST_SUITE_P(AppTypes, FullLoad, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int32_t>& i) { return "AppType" + std::to_string(i.param); });

}  // namespace
