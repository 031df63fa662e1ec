// The tick of a security's prices on a day, as the market rules' trade rule gives it: the one
// answer of the Python module (its current-data and price-limit functions) and the trade-matching
// stand-in (its fill price, valuation, reference price and limits), so that the limits a strategy
// is told are those its orders meet, at the same tick.
//
// A rule counts whenever the handle answers the rule query without an error, whatever decimals it
// names: its limits and its quantity rule hold. Its decimals are taken into [0, 5], the handle's
// own range (a price crosses it in units of 0.00001 yuan, and it rounds its limits to such a
// tick): 7 decimals are a tick of 0.00001, -1 a tick of 1 yuan. A security the handle answers no
// rule for has no limit and no quantity rule, and its prices are taken at 0.00001 yuan: as the
// data hold them, as the current-data function answers the previous close of a day's bar.
//
// Plain functions of their arguments: any thread, nothing kept, nothing throws.
#pragma once

#include <algorithm>
#include <cstdint>

#include "marketrule/IMrHandle.h"

namespace pricetick {

// The most decimals a tick has (0.00001 yuan, the unit of the handle's prices).
inline constexpr int32_t kMaxDecimals = 5;
// The decimals of the prices of a security without a rule in force.
inline constexpr int32_t kDecimalsWithoutRule = kMaxDecimals;

// Whether a rule query's answer is a rule in force: no error (a code >= 0; above 0 a warning).
inline bool RuleInForce(const MRERRINF& err) { return err.code >= 0; }

// The decimals of the tick of prices under a rule query's answer: the rule's taken into
// [0, kMaxDecimals] when it is in force, else kDecimalsWithoutRule.
inline int32_t TickDecimals(const MRERRINF& err, const TradeRule& rule) {
  return RuleInForce(err) ? std::clamp(rule.decimals, 0, kMaxDecimals) : kDecimalsWithoutRule;
}

// The amount of qty at a price of `ticks` ticks of 10^-decimals yuan (decimals taken into
// [0, kMaxDecimals]), in fen, halves away from zero: exact in 128 bits for any ticks and qty
// within int64_t. The one rule of a fill's amount: the trade-matching stand-in's books and the
// batch backtest's rows.
__extension__ typedef __int128 WideFen;
inline WideFen AmountFen(int64_t ticks, int32_t decimals, int64_t qty) {
  const int32_t d = std::clamp(decimals, 0, kMaxDecimals);
  int64_t scale = 1;
  for (int32_t i = d > 2 ? d - 2 : 2 - d; i > 0; --i) scale *= 10;
  const WideFen units = static_cast<WideFen>(ticks) * qty;
  if (d <= 2) return units * scale;
  return units >= 0 ? (units + scale / 2) / scale : -((-units + scale / 2) / scale);
}

}  // namespace pricetick
