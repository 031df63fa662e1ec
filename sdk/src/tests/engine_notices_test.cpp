// The trade-time notice's request: its time text for each notice of a run, whatever time came
// before (the request is reused from notice to notice).
#include "strategy_engine/engine_notices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"

namespace {

TEST(TradeNotices, EachRequestHoldsItsOwnTimeInDecimalMilliseconds) {
  // Times in ms, each after the one before it: the same time, the next minute, other last digits,
  // a day later, past a power of ten, back in time, the few-digit times, the largest and a
  // negative one, and back.
  const int64_t times[] = {1704159000000,
                           1704159000000,
                           1704159060000,
                           1704100000000,  // the last eight digits all change, the rest not
                           1704199999999,
                           1704199999990,
                           1704245460000,
                           1704159000000,
                           9999999999999,
                           10000000000000,
                           10000000060000,
                           99999999,
                           100000000,
                           100000001,
                           199999999,
                           200000000,
                           5,
                           0,
                           922337203685477,
                           -1,
                           1704159000000,
                           1704159000001};
  TradeNotices notices;
  for (int run = 0; run < 2; ++run) {
    for (const int64_t ms : times) {
      SCOPED_TRACE(ms);
      IRPCMessage* request = notices.Request("bt", ms * 10000);
      ASSERT_NE(request, nullptr);
      ASSERT_EQ(request->Size(), sizeof(TradeTimeNoticeReqS));
      const auto* r = static_cast<const TradeTimeNoticeReqS*>(request->Data());
      EXPECT_STREQ(r->backtestId, "bt");
      const std::string expected = std::to_string(ms);
      EXPECT_EQ(std::string(r->tradeTime, sizeof r->tradeTime),
                expected + std::string(16 - expected.size(), '\0'));
    }
    notices.Reset();
  }
}

}  // namespace
