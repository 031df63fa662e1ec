// The bulk readers and loaders: one column request ("@DC_GPU" "1") to the data-center service
// for many securities, answered with column addresses that become a columnar container
// (GpuData.h) without copying data; and the daily close and time helpers of the batch backtest.
//
// Requests: a new RPCMessage whose body SetData(nullptr, L, L, true) makes zero-filled, the codes
// joined by "," as text: bars and blocks L = 53 + n (DCBarReq head, `length` n, `skip_paused` 1),
// ticks L = 41 + n (DCTickReq head, `skip` 1, `length` left 0). `start_time` is 0 whenever count
// != 0. Answers: items of the answer's item size W, Size() / W of them (a partial tail ignored);
// an item size below the layout (112 bars, 176 blocks, 280 ticks) counts as an unusable answer
// like W = 0, and so does a null answer.
// Count mode (count != 0): for an item of n >= 1 elements, data and time addresses are moved back
// by (n - 1) * 4 bytes and the CPU-close address by (n + 1) * 4, landing on the first element; an
// item with n = 0, and a null address, gives a null address.
// Codes are read within the item's 32 bytes. The RPC client is taken anew on every call
// (GetStrategyEngine()->GetContext()->GetRPCClient()). Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GpuData.h"

class IRPC;

namespace tl {

// Bar columns of `codes` ("dc/bar"). Null when rpc is null (nothing sent). An unusable answer
// writes "dc/bar item_size is 0" (or the short size) and a line end to standard output and gives
// the empty container. start and end are epoch seconds; unit and unitCount as ParseBarFrequency.
std::unique_ptr<GPUBarData> ReadBars(IRPC* rpc, const std::vector<std::string>& codes, uint64_t start, uint64_t end,
                                     uint32_t count, uint32_t unit, uint32_t unitCount);

// Tick columns of `codes` ("dc/tick"); as ReadBars, with "dc/tick item_size is 0".
std::unique_ptr<GPUTickData> ReadTicks(IRPC* rpc, const std::vector<std::string>& codes, int64_t start, int64_t end,
                                       uint32_t count);

// The Python loaders. Each returns null when there is no engine, context or RPC client (nothing
// sent). Bad time texts (StringToTime) and frequencies (ParseBarFrequency) throw before anything
// is sent. GetBarDataFromGpu/Cpu and GetBlockData throw std::runtime_error "dc/bar item_size is
// 0" / "dc/block item_size is 0" for an unusable answer.
std::unique_ptr<GPUBarData> GetCpuBarData(const std::vector<std::string>& codes, uint64_t start, uint64_t end,
                                          uint32_t count, const std::string& frequency);
// withClose: GetBarDataFromGpu (close addresses kept) or GetBarDataFromCpu (close left empty).
// A window whose end lies before 1970 or before its start (with a count: before a start text that
// reads as a time) holds no bar: the empty container at once, nothing sent.
std::unique_ptr<GPUBarData> GetBarData(const std::vector<std::string>& codes, const std::string& start,
                                       const std::string& end, uint32_t count, const std::string& frequency,
                                       bool withClose);
std::unique_ptr<GPUBlockData> GetBlockData(const std::string& block, uint64_t start, uint64_t end, uint32_t count,
                                           const std::string& frequency);
std::unique_ptr<GPUTickData> GetTickDataFromGpu(const std::vector<std::string>& codes, const std::string& start,
                                                const std::string& end);

// One security's daily closes in [start, end] (time texts; count != 0: the last `count` at or
// before end, start not read). isGpu: through the column answer (the end as given); otherwise
// through the plain bar request up to the end of the end's day by the code's own rules
// (DayCloseOf: 15:00, a bond future's 15:15). Empty without an engine, RPC client or usable
// answer. Throws what StringToTime throws.
std::vector<float> FetchDailyCloses(const std::string& start, const std::string& end, const std::string& code,
                                    int count, bool isGpu);
// One security's daily bar times in [start, end], as milliseconds; paths as FetchDailyCloses.
std::vector<int64_t> FetchDailyTimes(const std::string& code, const std::string& start, const std::string& end,
                                     bool isGpu);

}  // namespace tl
