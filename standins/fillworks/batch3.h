// "TradeOrderBat3" of the trade-matching stand-in: the batch backtest over arrays of the caller's
// memory (402-byte items) and the plain batch order (134-byte items, only recorded). Kept apart
// from the books (accounts.h): a batch never touches the accounts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fill_rule.h"
#include "strategy/TradeRecords.h"

namespace fillworks {

// Fee of one fill in fen: code (bar code "sh600000"), buy or sale, traded amount in fen.
using BatchFee = std::function<int64_t(const std::string& code, bool buy, int64_t amountFen)>;
// The decimals of code's prices (its tick) at an instant (ms).
using BatchDecimals = std::function<int32_t(const std::string& code, int64_t ms)>;

// What a batch hands back by address; kept by the trade object until its next batch.
struct BatchResults {
  std::vector<int32_t> positionCounts;                  // per item
  std::vector<int64_t> positionAddrs;                   // per item: address of its records
  std::vector<std::vector<BatPositionRecS>> positions;  // per item
};

// The days of an item on which its security cannot trade (MarketChecks::TradeRefusal of each day
// of its bars): those days (00:00 China time, seconds, ascending), or all of them (`all`: the item
// is not run).
struct ItemRefusal {
  bool all = false;
  std::vector<int64_t> days;
};

// One China day of an item's bars: its 00:00 China time (seconds) and the time of its first bar in
// bar order (ms).
struct ItemDay {
  int64_t day = 0;
  int64_t firstMs = 0;
};
// The distinct days of the barCount bar times (ms) at barTimesAddr, ascending; none without times.
std::vector<ItemDay> ItemDays(int64_t barTimesAddr, int32_t barCount);

// Runs the 402-byte items of a batch in place (items: count records, written back into).
// initialCashFen is split evenly over the items (whole fen, the shares summing to it); rule
// decides whether a bar's price can fill; a fill's price is the bar's close at the tick
// `decimals` gives, its amount that price times the quantity to the fen, its fee `fee`'s: the
// cash, amounts and values are whole fen, as the books keep them. currentDay: 00:00 China time
// in seconds of the stand-in's current day, the day of every bar of an item without bar times. An
// item without signal, close, entrust-area or (with days) daily-area address is skipped and left
// unchanged. An item refused on all its days (refused[i].all) is not run either: its result areas
// are untouched, its entrust count and result flag 0; either way its share of the cash stays cash.
// The bars of an item on its refused days are passed over as if the exchange had none: no signal
// of theirs is placed, no order fills at them, and their closes value nothing.
void RunBatch(TradeOrderBat3ReqS* items, size_t count, int64_t initialCashFen, int64_t currentDay,
              const BatchFee& fee, const BatchDecimals& decimals, const FillRule& rule,
              const std::vector<ItemRefusal>& refused, BatchResults* keep);

// Appends the arrays that 134-byte items point to, one line per item, to the record file f
// (null: nothing).
void RecordLiteArrays(const TradeOrderBat3LiteReqS* items, size_t count, FILE* f);

}  // namespace fillworks
