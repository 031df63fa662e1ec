// "Today" of the market-rule library is the China date, whatever the machine's zone.
#include <gtest/gtest.h>

#include <ctime>

#include "marketrule/core/tests/test_support.h"
#include "platform/china_time.h"

namespace {

// Makes one handle with BaseDate left at zero and expects the current China date, then a second
// with a fixed BaseDate and expects that number back. The recording loaders only note what was
// dispatched, so the tree's one-letter files are not parsed.
TEST(MrInitTime, TodayIsChinaDateUnlessBaseDateIsGiven) {
  mrtest::ScopedTestLoaders loaders;
  mrtest::DataTree tree(true);
  INITREQ req = tree.Request();
  MRERRINF err;
  IMrHandle* h = InitHandleMarketRuleV2(mrtest::Clear(&err), &req, sizeof(req), 6, std::malloc, std::free);
  CMRInstance* inst = h->GetInstance(mrtest::Clear(&err));
  ASSERT_NE(inst, nullptr);
  int64_t now = std::time(nullptr);
  int32_t expect = plat::ChinaDate(now);
  int32_t got = inst->BaseDateOrToday();
  if (got != expect) expect = plat::ChinaDate(std::time(nullptr));  // midnight passed in between
  EXPECT_EQ(got, expect);
  h->Destroy(1);

  // Only BaseDate changes, so the second handle differs from the first in nothing else.
  req.BaseDate = 20240105;
  h = InitHandleMarketRuleV2(mrtest::Clear(&err), &req, sizeof(req), 6, std::malloc, std::free);
  EXPECT_EQ(h->GetInstance(mrtest::Clear(&err))->BaseDateOrToday(), 20240105);
  h->Destroy(1);
}

}  // namespace
