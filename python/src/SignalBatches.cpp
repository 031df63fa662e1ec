// Order batches made from signals (see SignalBatches.h).
#include "SignalBatches.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "BatchOrder.h"
#include "MarketRuleContext.h"
#include "helper/TimeText.h"
#include "marketrule/IMrHandle.h"
#include "platform/codepage.h"
#include "rpc/RPCMessage.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"

namespace tl {

namespace {

using Clock = std::chrono::steady_clock;

long long Us(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
}

constexpr int64_t k15h = 54000000;  // 15:00 after midnight, milliseconds

// The trading days (YYYYMMDD) of all markets from start to end, at most 10000.
std::vector<int32_t> TradeDays(int32_t start, int32_t end) {
  IMrHandle* mr = GetMarketRuleContext().handle;
  MRERRINF err{};
  // The buffer is allocated at full size up front because GetTradeDays writes into it; the
  // returned count then trims it. A negative count, or one beyond the buffer, throws instead of
  // being used as a size.
  std::vector<int32_t> days(10000);
  const int32_t n = mr->GetTradeDays(&err, "", 0, start, end, days.data(), static_cast<int32_t>(days.size()));
  if (n < 0 || n > static_cast<int32_t>(days.size())) {
    // Terminates the message before it is read as a C string; an empty one is replaced by the
    // numeric code.
    err.msg[sizeof err.msg - 1] = '\0';
    throw std::runtime_error("trading days " + std::to_string(start) + "-" + std::to_string(end) +
                             " not available: " + (err.msg[0] ? err.msg : "code " + std::to_string(err.code)));
  }
  days.resize(static_cast<size_t>(n));
  return days;
}

// Local midnight of a YYYYMMDD day, milliseconds.
int64_t DayStartMs(int32_t day) { return StringToTime(std::to_string(day).c_str()) * 1000; }

// Copies at most N bytes, cut at a character boundary, and writes neither a NUL nor padding. The
// caller must therefore zero the record first, as PackOrderRows does; a text of exactly N bytes
// fills the field with no terminator.
template <size_t N>
void Bounded(char (&field)[N], const std::string& text) {
  const size_t n = plat::Utf8CutLength(text, N);
  std::memcpy(field, text.data(), n);
}

// Copies `count` fixed-size items into one message and invokes `func` with it. CAutoRel gives back
// both the request and the answer, also when something throws; the answer's content is not read.
// An empty batch is still sent, only the copy is skipped.
void Send(ITradeApi* api, const char* func, const void* items, size_t count, size_t itemSize) {
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetData(nullptr, count * itemSize, itemSize, true);
  if (count) std::memcpy(request->Data(), items, count * itemSize);
  CAutoRel<IRPCMessage> answer(api->InvokeSync(func, request.get()));
}

// The printed time covers the sending, not the packing. The result counts all rows, including the
// 15:00 rows that have no code.
int64_t SendRows(ITradeApi* api, const OrderRows& rows, const std::string& strategyId, const std::string& backtestId,
                 const std::string& fundType) {
  const auto items = PackOrderRows(rows, strategyId, backtestId, fundType);
  const Clock::time_point t = Clock::now();
  Send(api, "TradeOrderBat", items.data(), items.size(), sizeof(TradeOrderForTacticsReqS));
  std::cout << "TradeOrderBat time: " << Us(t) << "us" << std::endl;
  return static_cast<int64_t>(items.size());
}

// Maps signal 1 to side "0" and signal 2 to side "1". Any other value, NaN included, gives
// nullptr, which DealSingleRows takes as no order.
const char* Side(double v) { return v == 1 ? "0" : v == 2 ? "1" : nullptr; }

}  // namespace

// The three lists grow together, so one index addresses one row in all of them; PackOrderRows
// relies on that.
void OrderRows::Add(int64_t t, const std::string& code, const std::string& side) {
  times.push_back(std::to_string(t));
  codes.push_back(code);
  sides.push_back(side);
}

// Walks days, then steps, then securities, and adds an order wherever a security has a bar at
// exactly that moment with a signal of 1 or 2. Each day opens with a row at 15:00 without code or
// side, ahead of the day's orders although its time may be later.
OrderRows DealSingleRows(const std::vector<int32_t>& days, const std::string& frequency,
                         const std::vector<int64_t>& steps, const GPUBarData& bars,
                         const std::vector<double>& signals) {
  OrderRows rows;
  const size_t n = bars.stocks.size();
  const bool daily = frequency == "day";
  for (int32_t day : days) {
    const int64_t dayStart = DayStartMs(day);
    rows.Add(dayStart + k15h, "", "");
    int64_t t = dayStart;
    for (int64_t x : steps) {
      // Steps are seconds since the previous step, the first one since midnight: {34200, 60} gives
      // 09:30 and then 09:31.
      t += x * 1000;
      for (size_t c = 0; c < n && c < bars.times_arr.size(); ++c) {
        const auto& times = bars.times_arr[c];
        // The binary search needs each security's times in ascending order. A security without a
        // bar at exactly t is passed over.
        const auto it = std::lower_bound(times.begin(), times.end(), t);
        if (it == times.end() || *it != t) continue;
        // Signals lie security by security, max_size slots each, whatever the real bar count: with
        // max_size 240, bar 5 of security 2 is at 485.
        const size_t k = c * bars.max_size + static_cast<size_t>(it - times.begin());
        if (k >= signals.size()) continue;
        const char* side = Side(signals[k]);
        if (!side) continue;
        // For "day" the bars are matched by the unshifted step time, and only the order's time
        // moves on by 15 hours.
        rows.Add(daily ? t + k15h : t, bars.stocks[c], side);
      }
    }
  }
  return rows;
}

// Merges the days' 15:00 rows with the orders by time. Both inputs must be ascending, and codes
// and flags must be as long as times, which DealSingalCpu checks beforehand.
OrderRows DealCpuRows(const std::vector<int32_t>& days, const std::vector<int64_t>& times,
                      const std::vector<std::string>& codes, const std::vector<int32_t>& flags) {
  std::vector<int64_t> close;
  for (int32_t d : days) close.push_back(DayStartMs(d) + k15h);
  OrderRows rows;
  auto order = [&](size_t m) {
    const int64_t t = times[m];
    // Adding 8 hours makes a UTC+8 midnight a whole number of days: 1704038400000 + 28800000 is
    // 19723 * 86400000. Such an order is moved to 15:00 of its day.
    const bool midnight = (t + 28800000) % 86400000 == 0;
    // Unlike Side, this drops nothing: flag 2 becomes "1" and every other flag "0".
    rows.Add(midnight ? t + k15h : t, codes[m], flags[m] == 2 ? "1" : "0");
  };
  size_t k = 0, m = 0;
  while (k < close.size() && m < times.size()) {
    // The comparison is strict and uses the order's time before any shift, so an order stamped
    // midnight or exactly 15:00 comes before that day's 15:00 row.
    if (close[k] < times[m]) {
      rows.Add(close[k++], "", "");
    } else {
      order(m++);
    }
  }
  // At most one of these two loops has anything left to add.
  for (; k < close.size(); ++k) rows.Add(close[k], "", "");
  for (; m < times.size(); ++m) order(m);
  return rows;
}

std::vector<TradeOrderForTacticsReqS> PackOrderRows(const OrderRows& rows, const std::string& strategyId,
                                                    const std::string& backtestId, const std::string& fundType) {
  std::vector<TradeOrderForTacticsReqS> items(rows.times.size());
  for (size_t i = 0; i < items.size(); ++i) {
    TradeOrderForTacticsReqS& r = items[i];
    // Zeroing gives the texts written by Bounded their padding and leaves the fields not set below
    // as zero bytes.
    std::memset(&r, 0, sizeof r);
    Bounded(r.orderTime, rows.times[i]);
    Bounded(r.strategyId, strategyId);
    Bounded(r.backtestId, backtestId);
    Bounded(r.fundType, fundType);
    // The fixed values below go into every row, the 15:00 rows without code and side included.
    Bounded(r.marketType, "1");
    Bounded(r.orderWtlb, "2");
    Bounded(r.orderQty, "200");
    Bounded(r.orderSide, rows.sides[i]);
    Bounded(r.secCd, rows.codes[i]);
  }
  return items;
}

int64_t DealSingle(int32_t start, int32_t end, const std::string& frequency, const std::vector<int64_t>& steps,
                   const GPUBarData& bars, const std::vector<double>& signals, const std::string& strategyId,
                   const std::string& backtestId, const std::string& fundType) {
  // The matrix must cover the full max_size slots of each security, not just its real bars: 3
  // securities with max_size 240 need 720 values.
  const size_t need = bars.stocks.size() * bars.max_size;
  if (signals.size() < need)
    throw std::invalid_argument("signals hold " + std::to_string(signals.size()) + " values, " +
                                std::to_string(need) + " are needed");
  ITradeApi* api = RunningTradeApi("the order batch");
  const std::vector<int32_t> days = TradeDays(start, end);
  const Clock::time_point t0 = Clock::now();
  const OrderRows rows = DealSingleRows(days, frequency, steps, bars, signals);
  std::cout << "deal single time: " << Us(t0) << "us" << std::endl;
  return SendRows(api, rows, strategyId, backtestId, fundType);
}

int64_t DealSingalCpu(int32_t start, int32_t end, const std::vector<int64_t>& times,
                      const std::vector<std::string>& codes, const std::vector<int32_t>& flags,
                      const std::string& strategyId, const std::string& backtestId, const std::string& fundType) {
  // DealCpuRows indexes codes and flags by positions in times, so unequal lengths are refused
  // before anything else is done.
  if (codes.size() != times.size() || flags.size() != times.size())
    throw std::invalid_argument("times, codes and flags differ in length");
  ITradeApi* api = RunningTradeApi("the order batch");
  const std::vector<int32_t> days = TradeDays(start, end);
  const Clock::time_point t0 = Clock::now();
  const OrderRows rows = DealCpuRows(days, times, codes, flags);
  std::cout << "deal orders: " << Us(t0) << "us" << std::endl;
  return SendRows(api, rows, strategyId, backtestId, fundType);
}

// Builds one item per security that holds addresses into `bars` and `signals` instead of copies.
// Both must stay alive and unmoved for as long as the items are in use. A missing count, time
// list, close column or day list is packed as 0.
std::vector<TradeOrderBat3LiteReqS> PackLiteItems(const GPUBarData& bars, const float* signals,
                                                  const std::string& backtestId) {
  const size_t n = bars.stocks.size();
  std::vector<TradeOrderBat3LiteReqS> items(n);
  for (size_t i = 0; i < n; ++i) {
    std::memset(&items[i], 0, sizeof items[i]);
    Bat3Head h;
    h.backtestId = backtestId;
    h.code = bars.stocks[i];
    h.barCount = i < bars.count.size() ? static_cast<int32_t>(bars.count[i]) : 0;
    h.barTimesAddr = i < bars.times_arr.size() && !bars.times_arr[i].empty()
                         ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(bars.times_arr[i].data()))
                         : 0;
    // Start of this security's own row, max_size floats after the previous one.
    h.signalsAddr = static_cast<int64_t>(reinterpret_cast<uintptr_t>(signals + i * bars.max_size));
    h.closesAddr = i < bars.cpu_close.size() ? static_cast<int64_t>(bars.cpu_close[i]) : 0;
    // The day list is shared: every item gets the same address and dayCount.
    h.dayTimesAddr =
        bars.aux_ptr.empty() ? 0 : static_cast<int64_t>(reinterpret_cast<uintptr_t>(bars.aux_ptr.data()));
    h.orderQty = 200;
    h.dayCount = static_cast<int32_t>(bars.aux_ptr.size());
    PackBat3Head(&items[i], h);
  }
  return items;
}

void TradeOrderBat3(const GPUBarData& bars, const std::vector<float>& signals, const std::string& backtestId) {
  const size_t need = bars.stocks.size() * bars.max_size;
  if (signals.size() < need)
    throw std::invalid_argument("signals hold " + std::to_string(signals.size()) + " values, " +
                                std::to_string(need) + " are needed");
  ITradeApi* api = RunningTradeApi("the order batch");
  // The items point into the caller's bars and signals, which the references keep reachable until
  // Send returns.
  const auto items = PackLiteItems(bars, signals.data(), backtestId);
  Send(api, "TradeOrderBat3", items.data(), items.size(), sizeof(TradeOrderBat3LiteReqS));
}

// Takes one signal, price and time per group of `step` bars. The output lists are flat, one
// security after another, and counts tells how many entries belong to each.
SampledLists SampleSignals(const GPUBarData& bars, const float* matrix, size_t matrixCount, int64_t step,
                           size_t nameCount) {
  // Checked before the cast to unsigned, since step is a divisor below and a negative one would
  // turn into a huge number.
  if (step < 1) throw std::invalid_argument("step must be 1 or more");
  const size_t n = bars.stocks.size();
  const uint64_t s = static_cast<uint64_t>(step);
  // Columns per security, rounded up: max_size 240 with step 7 gives 35.
  const uint64_t d = (bars.max_size + s - 1) / s;
  if (matrixCount < (nameCount + 1) * n * d)
    throw std::invalid_argument("the matrix holds " + std::to_string(matrixCount) + " values, " +
                                std::to_string((nameCount + 1) * n * d) + " are needed");
  if (bars.count.size() < n || bars.time_ptr.size() < n || bars.cpu_close_ptr.size() < n)
    throw std::invalid_argument("the bar container lacks counts, times or close columns");
  SampledLists out;
  // The matrix is nameCount + 1 blocks of n * d values; the signals are the last block, behind one
  // block per name.
  const float* block = matrix + nameCount * n * d;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t count = bars.count[i];
    const uint64_t steps = (count + s - 1) / s;
    out.codes.push_back(bars.stocks[i]);
    out.counts.push_back(static_cast<int32_t>(steps));
    out.maxCount = std::max(out.maxCount, static_cast<int32_t>(steps));
    // Null columns are accepted only for a security without bars, whose loop below never reads
    // them.
    if (steps && (!bars.time_ptr[i] || !bars.cpu_close_ptr[i]))
      throw std::invalid_argument("security " + bars.stocks[i] + " has no time or close column");
    const auto* times = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(bars.time_ptr[i]));
    const auto* closes = reinterpret_cast<const float*>(static_cast<uintptr_t>(bars.cpu_close_ptr[i]));
    for (uint64_t j = 0; j < steps; ++j) {
      // Picks the last bar of each group, and the last bar of all for an incomplete group: 10 bars
      // with step 4 give bars 3, 7 and 9.
      const uint64_t bar = std::min(s - 1 + j * s, count - 1);
      out.signals.push_back(block[i * d + j]);
      out.prices.push_back(closes[bar]);
      // Widened to 64 bits before the multiplication, as the product would not fit the column's
      // 32-bit values.
      out.times.push_back(int64_t{times[bar]} * 1000);
    }
  }
  return out;
}

// Only the number of names matters here: it tells SampleSignals how many blocks to skip.
void OrderBarSignal(const GPUBarData& bars, const float* matrix, size_t matrixCount, int64_t step,
                    const std::vector<std::string>& names, const std::map<std::string, std::string>& options) {
  const Clock::time_point t0 = Clock::now();
  const SampledLists l = SampleSignals(bars, matrix, matrixCount, step, names.size());
  std::cout << "sample signals time: " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
            << "ms" << std::endl;
  PyTradeOrder(l.codes, l.counts, l.times, l.signals, l.prices, l.maxCount, options);
}

}  // namespace tl
