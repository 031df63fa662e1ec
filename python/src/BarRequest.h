// The one bar request of the module: get_price_new, the current-data snapshot, the bulk bar loaders
// and the market-rule and indicator functions all send their "dc/bar" requests through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strategy/DataCenterRecords.h"

class IRPC;
class IRPCMessage;
class IStrategyContext;

namespace tl {

// The start of a bar window as the request carries it (milliseconds in 64 unsigned bits): a start
// before 1970 is 0, so that the window reads from the store's first bar, as a window without a
// start does; sent as it is it would wrap to the far future.
inline uint64_t BarStartMs(int64_t startMs) { return startMs < 0 ? 0 : static_cast<uint64_t>(startMs); }

// Builds a DCBarReq body (53 bytes + the security's bytes, zero-filled; `length` = strlen of the
// security) and sends it synchronously as `functionName` over the context's RPC client.
// `unused` is not read. Returns the answer as a new reference the caller releases (CAutoRel), or
// null when the context or its RPC client is missing or the RPC layer gives no answer.
// Throws std::invalid_argument "股票代码不能为空" for a null security, before anything is built, and
// as InvokeDataCenter for an answer whose store could not be read.
IRPCMessage* InvokeBarRequest(const char* security, uint64_t startMs, uint64_t endMs, int count, int unit,
                              int unitCount, bool skipPaused, bool fillPaused, bool includeNow, int fq, int unused,
                              IStrategyContext* context, const std::string& functionName);

// The daily bars of code in [startMs, endMs] (at most count; unadjusted, paused days skipped and
// filled, the current day included) as "dc/bar" answers them; none without an answer.
// includeNow false: the stored bars only (a night-session code's trading day is built by
// PutTradingDayInProgress).
std::vector<DCBarAns> DailyBars(IStrategyContext* context, const std::string& code, uint64_t startMs,
                                uint64_t endMs, uint32_t count, bool includeNow = true);

struct SessionDay;
// The daily bars of a code with a night session end with the bar of its trading day `day` in
// progress at endSeconds, as get_price_new builds it from its minute bars since the day's begin
// (bars: that code's daily bars without the data center's day in progress, ascending; any bar of
// the day or after it is replaced). Nothing changes outside the day in progress or before its
// first minute bar has ended. Throws as InvokeDataCenter. (DataFunctions.cpp)
void PutTradingDayInProgress(const SessionDay& day, const std::string& security, int64_t endSeconds,
                             int fq, IStrategyContext* context, std::vector<DCBarAns>* bars);

// rpc->InvokeSync(func, request): the answer as a new reference the caller releases, or null.
// Throws std::runtime_error with the answer's text (releasing it) when the data service could not
// read its store (error kDcStoreFailed: a damaged, cut-short or vanished store), so that a failed
// read never reaches Python as "no data".
IRPCMessage* InvokeDataCenter(IRPC* rpc, const char* func, IRPCMessage* request);

}  // namespace tl
