// The fill rule of the trade-matching stand-in: at which bar, and so at which price, an order
// fills, and which bar prices a position. One rule for minute and daily bars, for the orders of a
// run (matching.cpp) and for the batch backtest (batch3.cpp):
//
//   An order fills at the close of the first bar of its code that ENDS after the order was
//   placed, at the first trade-time notice at or after that bar's end. When that bar's price
//   cannot fill it (CanFill: its limit price, or the day's price limit), the first later bar that
//   can. A bar that ended at
//   or before the order's time is never taken, whichever notice asks.
//
// A minute bar ends at its stamp; a daily bar is stamped 00:00 China time and ends with its code's
// day (DayEndFn: 15:00 for a stock and most futures, 15:15 for a bond future). On a day where the
// store has minute bars of the code after the order, the next minute bar is that bar (an order at
// 11:30 fills at the 13:01 close); on a day where it has none, the day's daily bar (an order at
// 09:30 fills at that day's close, at the notice of its day's end; an order of a batch dated on an
// earlier day without minute bars fills at that day's close, not at a later day's minute bar).
// Orders are day orders: the trade object lapses what is pending at its market's trade end.
//
// Not thread-safe: the trade object calls it under its lock. Never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accounts.h"
#include "strategy/DataCenterRecords.h"

namespace fillworks {

// A bar as the store answers it, with its unit (1 minute, 2 day) and the time it ended (ms). A
// batch's bar (batch3.cpp) carries only its close and time, unit 0.
struct FillBar {
  DCBarAns bar{};
  uint32_t unit = 0;
  int64_t endMs = 0;
};

// The bars of code of one unit (1 minute, 2 day) that ended in [fromMs, toMs], ascending; with
// count > 0 only the last count of them. False when the store could not be asked (no bar there
// is true with none).
using BarQuery = std::function<bool(const std::string& code, uint32_t unit, int64_t fromMs,
                                    int64_t toMs, uint32_t count, std::vector<DCBarAns>* out)>;

// Whether the exchange keeps an order of code (a buy when buy) from filling at price at the bar
// that ended at endMs: the code cannot trade on that bar's day (MarketChecks::TradeRefusal), or
// the day's price limit holds it back (MarketChecks::PriceLimitBlocks).
using LimitCheck =
    std::function<bool(const std::string& code, bool buy, double price, int64_t endMs)>;

// Seconds after the 00:00 of day (a China day number) at which code's trading day ends, and with
// it its daily bar (MarketChecks::DayEnd).
using DayEndFn = std::function<int64_t(const std::string& code, int64_t day)>;

class FillRule {
 public:
  // Null limits: no price limit; null dayEnd: every daily bar ends at 15:00 (dcbar::kDayBarEnd).
  explicit FillRule(BarQuery query, LimitCheck limits = nullptr, DayEndFn dayEnd = nullptr)
      : query_(std::move(query)), limits_(std::move(limits)), dayEnd_(std::move(dayEnd)) {}

  // Whether bar's price can fill order o: the one place that decides it. A close that is not a
  // positive number fills nothing; a limit price is compared at the close's own precision (the
  // 4-byte float of the store: a buy limit of 80.37 fills at a close of 80.37); a bar of a day the
  // code cannot trade fills nothing, nor does a buy at or above the day's upper price limit or a
  // sale at or below the lower one (limits).
  bool CanFill(const Order& o, const FillBar& bar) const;

  // Whether order o fills at bar: the bar ended after o.checkedMs (after the order was placed and
  // after every bar already turned down for it) and its price can fill it (CanFill). The one place
  // that chooses an order's fill bar: the fills at a notice (AdvanceCheckedToFill) and the batch
  // backtest's waiting orders (batch3.cpp) ask it of their bars in time order.
  bool FillsAt(const Order& o, const FillBar& bar) const {
    return bar.endMs > o.checkedMs && CanFill(o, bar);
  }

  // Advances pending order o through the bars of o.barCode that ended after o.checkedMs and by a
  // notice at notice (ms), oldest first, to the first one it FillsAt: true with that bar in *out.
  // Every bar turned down moves o.checkedMs to its end, so that no bar is judged twice; false when
  // none fills (or the store could not be asked).
  bool AdvanceCheckedToFill(Order& o, int64_t notice, FillBar* out);

  // The newest bar of code ended by t (ms), minute or daily, whichever ended later (at the same
  // end the daily bar: a day is valued at its own close). False without one.
  bool NewestBar(const std::string& code, int64_t t, FillBar* out);

  // When bar of code and unit ended, in ms.
  int64_t EndMs(const std::string& code, const DCBarAns& bar, uint32_t unit) const;

 private:
  // When code's day `day` (a China day number) ends, and its daily bar with it, in ms.
  int64_t DayEndMs(const std::string& code, int64_t day) const;

  BarQuery query_;
  LimitCheck limits_;
  DayEndFn dayEnd_;
  // The answer buffers of the store queries, one per function and lent to one call at a time
  // (fill_rule.cpp, Lent) so that their capacity is reused from call to call (the price-limit
  // check reads its daily bars into a vector of its own).
  std::vector<DCBarAns> windowBars_, windowDays_, newestBars_;
};

}  // namespace fillworks
