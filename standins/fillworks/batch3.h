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

// Fee of one fill: code (bar code "sh600000"), buy or sale, traded amount.
using BatchFee = std::function<double(const std::string& code, bool buy, double amount)>;

// What a batch hands back by address; kept by the trade object until its next batch.
struct BatchResults {
  std::vector<int32_t> positionCounts;                  // per item
  std::vector<int64_t> positionAddrs;                   // per item: address of its records
  std::vector<std::vector<BatPositionRecS>> positions;  // per item
};

// Runs the 402-byte items of a batch in place (items: count records, written back into).
// initialCash is split evenly over the items; rule decides whether a bar's price can fill. currentDay: 00:00 China time in seconds of the
// stand-in's current day, the day of every bar of an item without bar times. An item without
// signal, close, entrust-area or (with days) daily-area address is skipped and left unchanged.
// An item whose entry in refused is true (a security that cannot trade) is not run either: its
// result areas are untouched, its entrust count and result flag 0. Either way its share of the
// cash stays cash.
void RunBatch(TradeOrderBat3ReqS* items, size_t count, double initialCash, int64_t currentDay,
              const BatchFee& fee, const FillRule& rule, const std::vector<bool>& refused,
              BatchResults* keep);

// Appends the arrays that 134-byte items point to, one line per item, to the record file f
// (null: nothing).
void RecordLiteArrays(const TradeOrderBat3LiteReqS* items, size_t count, FILE* f);

}  // namespace fillworks
