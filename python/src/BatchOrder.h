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
  double initCash = 0;
  int32_t orderQty = 0;
  bool isGpu = false;
};

// The option dict: missing keys read as "" (benchmark: "sh000300"), numbers like atof/atoi.
// Throws std::invalid_argument (ValueError) for an empty db_path or a start/end that does not
// read as a time text or ends before it starts.
BatchOptions ReadBatchOptions(const std::map<std::string, std::string>& options);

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
