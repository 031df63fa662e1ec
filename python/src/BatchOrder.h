// The batch-order backtest: one "TradeOrderBat3" call carries one 402-byte item per security
// (strategy/TradeRecords.h) with the addresses of the caller's signals, times and prices and of
// two result areas; the trade-matching module simulates the whole period within the call and
// writes its entrust, position and daily asset records back; the rows then go into the result
// database in one transaction (BatchWriter.h).
//
// Order of work, so that a refused call sends and stores nothing: options, list lengths and the
// trade API are checked, the time texts read, the day list fetched, the database opened
// (read-write, no URIs: it must exist with its schema) and the three INSERTs prepared; only then
// is the request sent. A refused row or COMMIT rolls everything back and raises. Results the
// module writes are bounded before use: entrust counts clamped to the item's area, null count or
// address arrays giving no position rows. Runs on the calling thread, interpreter lock held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "GpuData.h"
#include "strategy/TradeRecords.h"

class ITradeApi;

namespace tl {

// The running engine's trade API; without one a std::runtime_error "no trade API: <user> needs a
// running engine".
ITradeApi* RunningTradeApi(const char* user);

struct BatchOptions {
  std::string dbPath, start, end, backtestId, benchmark;
  std::string initCash;  // the "init_cash" text as given
  bool hasInitCash = false;
  int32_t orderQty = 0;
  bool isGpu = false;
};

// The option dict of func ("PyTradeOrder", "CGPUTradeOrder": the name the lines carry). Keys it
// reads: "db_path", "start", "end", "backtest_id", "init_cash", "benchmark" (missing:
// "sh000300"; present and empty: no benchmark), "order_qty" and, with readsIsGpu, "is_gpu";
// numbers as their whole text writes them ("1e3" is 1000). Every other key is said on standard
// error, with the known key it is likely meant for ("initial_cash": init_cash), and left unread; a
// missing or non-positive "order_qty" is said too (no signal can order anything). Throws
// std::invalid_argument (ValueError) naming the key and the text for an "order_qty" or "is_gpu"
// that is no whole number of int range ("500abc", "1.5", "yes"), for an empty db_path, a "start"
// or "end" that is missing or does not read as a time text, or an end before the start.
BatchOptions ReadBatchOptions(const char* func, const std::map<std::string, std::string>& options,
                              bool readsIsGpu);

// The initial total asset the evaluation starts from: the account's initial cash, accountCash
// (the run's backtestParams "initial_cash", which the trade module's batch starts from), to the
// fen. An "init_cash" must name that figure: one that is no amount, or differs from it, throws
// std::invalid_argument (ValueError) naming both. Without an account figure (null or no amount)
// the "init_cash" given is taken; without either, std::invalid_argument.
double BatchInitialCash(const char* func, const BatchOptions& options, const char* accountCash);

// The head shared by the 402- and 134-byte items (their first 134 bytes): backtest id and code cut
// to their fields with a terminator, the counts, addresses, quantity and the constant 1 at 126.
struct Bat3Head {
  std::string backtestId, code;
  int32_t barCount = 0;
  int64_t barTimesAddr = 0, signalsAddr = 0, closesAddr = 0, dayTimesAddr = 0;
  int32_t orderQty = 0, dayCount = 0;
};
void PackBat3Head(TradeOrderBat3LiteReqS* item, const Bat3Head& head);
void PackBat3Item(TradeOrderBat3ReqS* item, const Bat3Head& head, int64_t entrustAreaAddr, int64_t dailyAreaAddr);

// Both batch functions refuse (std::invalid_argument, before anything is sent) a "benchmark" with
// no daily close in the period, naming the key and the text. The trade module's answer names the
// starting cash it traded from (kBatchCashParam): the evaluation starts from that figure (checked
// against an "init_cash" given), from BatchInitialCash's when the module names none. The timings
// go to the engine's log, not to standard output.
//
// PyTradeOrder(codes, counts, times, signals, prices, maxCount, options). maxCount, each
// security's entrust capacity, is a 64-bit count: one beyond what the entrust area of all
// securities can be sized for is a std::invalid_argument (ValueError) before anything is sent; an
// area the process cannot allocate is std::bad_alloc (MemoryError).
void PyTradeOrder(const std::vector<std::string>& codes, const std::vector<int32_t>& counts,
                  const std::vector<int64_t>& times, const std::vector<float>& signals,
                  const std::vector<float>& prices, int64_t maxCount,
                  const std::map<std::string, std::string>& options);

// CGPUTradeOrder(bars, signals, options): signals holds signalCount consecutive float32 values,
// row i (max_size values) for security i of bars; every item's rows are stored (entrusts first).
void CGPUTradeOrder(const GPUBarData& bars, const float* signals, size_t signalCount,
                    const std::map<std::string, std::string>& options);

}  // namespace tl
