// Order batches made from signals: day markers and orders as "TradeOrderBat" items
// (deal_single, deal_singal_cpu), a column container's signal rows as 134-byte "TradeOrderBat3"
// items (TradeOrderBat3), and sampled signal blocks run through the batch backtest
// (orderBarSignal, via PyTradeOrder).
//
// Every function checks its arguments, the trade API and (for the day walks) the trading-day query
// before anything is built, and then makes exactly one trade call; the answer is released unread.
// A day query that fails raises std::runtime_error with the market-rule text. Only signals 1 (buy,
// side "0") and 2 (sale, side "1") make orders. Runs on the calling thread, interpreter lock held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "GpuData.h"
#include "strategy/TradeRecords.h"

namespace tl {

// Three parallel lists, one entry per "TradeOrderBat" item: time (decimal milliseconds), code and
// side; a day marker has an empty code and side.
struct OrderRows {
  std::vector<std::string> times, codes, sides;
  void Add(int64_t t, const std::string& code, const std::string& side);
};

// deal_single's rows: for each day (YYYYMMDD) its 15:00 marker, then the orders found at the
// day's step times. signals line up with bars (entry c * max_size + k).
OrderRows DealSingleRows(const std::vector<int32_t>& days, const std::string& frequency,
                         const std::vector<int64_t>& steps, const GPUBarData& bars,
                         const std::vector<double>& signals);
// deal_singal_cpu's rows: orders merged with the days' 15:00 markers, a marker after the orders
// at its time.
OrderRows DealCpuRows(const std::vector<int32_t>& days, const std::vector<int64_t>& times,
                      const std::vector<std::string>& codes, const std::vector<int32_t>& flags);
// One zero-filled item per row (bounded copies: a text as long as its field fills it unterminated).
std::vector<TradeOrderForTacticsReqS> PackOrderRows(const OrderRows& rows, const std::string& strategyId,
                                                    const std::string& backtestId, const std::string& fundType);

int64_t DealSingle(int32_t start, int32_t end, const std::string& frequency, const std::vector<int64_t>& steps,
                   const GPUBarData& bars, const std::vector<double>& signals, const std::string& strategyId,
                   const std::string& backtestId, const std::string& fundType);
int64_t DealSingalCpu(int32_t start, int32_t end, const std::vector<int64_t>& times,
                      const std::vector<std::string>& codes, const std::vector<int32_t>& flags,
                      const std::string& strategyId, const std::string& backtestId, const std::string& fundType);

// The 134-byte items of bars with signal rows of max_size values (quantity 200).
std::vector<TradeOrderBat3LiteReqS> PackLiteItems(const GPUBarData& bars, const float* signals,
                                                  const std::string& backtestId);
void TradeOrderBat3(const GPUBarData& bars, const std::vector<float>& signals, const std::string& backtestId);

// The lists orderBarSignal hands to PyTradeOrder: per security its own ceil(count / step) steps,
// step j standing for bar min(step - 1 + j * step, count - 1).
struct SampledLists {
  std::vector<std::string> codes;
  std::vector<int32_t> counts;
  std::vector<int64_t> times;
  std::vector<float> signals, prices;
  int32_t maxCount = 0;
};
SampledLists SampleSignals(const GPUBarData& bars, const float* matrix, size_t matrixCount, int64_t step,
                           size_t nameCount);
void OrderBarSignal(const GPUBarData& bars, const float* matrix, size_t matrixCount, int64_t step,
                    const std::vector<std::string>& names, const std::map<std::string, std::string>& options);

}  // namespace tl
