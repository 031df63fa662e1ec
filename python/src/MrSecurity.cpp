// The security record and trade rule lookups the current-data and security-information functions
// make through the process's market-rule context (kept apart from MrStatus.cpp so that the
// handle-level functions link without an engine).
#include <cstring>

#include "MarketRuleContext.h"
#include "MrStatus.h"

namespace tl {

SecInfo QuerySecInfo(const char* code, uint32_t time) {
  MarketRuleContext& ctx = GetMarketRuleContext();
  return LookUpSecInfo(MrRef{ctx.handle, ctx.noTradingDays}, code ? code : "", time);
}

TradeRule QueryTradeRule(const char* code, int32_t time, int64_t refPrice) {
  MarketRuleContext& ctx = GetMarketRuleContext();
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  return TradeRuleOf(MrRef{ctx.handle, ctx.noTradingDays}, code ? code : "", static_cast<uint32_t>(time), refPrice, &err);
}

}  // namespace tl
