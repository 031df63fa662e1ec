// The raw report-data and dividend queries of the module (GetXRxd, GetDYTTM, GetFinanceDataMr,
// GetFinanceDataPit) and the two per-security readers they share with the indicator functions:
// the ex-rights records of the handle and the last daily bar of the data center.
//
// The queries take the market-rule handle and a bar reader as arguments, so tests run them over
// any handle and any bar source; the Python functions (FinanceBindings.cpp) pass the process's
// market-rule handle and the data center over the engine's RPC client. Each walks the codes in
// order and appends that code's rows; a handle failure prints and logs its line
// (CheckMrApiErrNo) and leaves the code without rows. Everything runs on the calling Python
// thread with the interpreter lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "strategy/DataCenterRecords.h"

class IRPCMessage;
class IStrategyContext;

namespace tl::fin {

using Strings = std::vector<std::string>;

// A security's ex-rights and dividend records, copied in the handle's order.
struct XrxdRecordList {
  int32_t count = 0;
  std::vector<XrxdRecord> records;
};

// The last daily bar of a security: all zero when the data center gave none.
struct DailyBarQuote {
  uint32_t time = 0;
  float close = 0.0f;
  float volume = 0.0f;
};

// Where bars come from. last: one daily bar ending at time (epoch seconds), as FetchLastDailyBar
// reads it. plain: the first bar of a "dc/bar" answer to one daily bar up to endMs (skip and fill
// paused days, the current day included), none when the answer is missing or shorter than a bar.
struct BarReaders {
  std::function<DailyBarQuote(const std::string& code, int32_t time)> last;
  std::function<std::optional<DCBarAns>(const std::string& code, uint64_t endMs)> plain;
};

// The handle's ex-rights records of code (GetXrxdBySec); empty on any failure, no error examined.
XrxdRecordList QueryXrxdRecords(IMrHandle* handle, const std::string& code);

// Cash dividend per share of the calendar year of date up to date: the sum of cash_div_ratio / 10
// over the records executed in that year on or before date, kept in single precision.
float YearDividendPerShare(const std::vector<XrxdRecord>& records, int32_t date);

// The one daily bar ending at time over the context's RPC client (column answer of "dc/bar",
// "@DC_GPU" "1"); zeros when there is no client or no usable answer. Never throws but on memory
// exhaustion.
DailyBarQuote FetchLastDailyBar(IStrategyContext* context, const std::string& code, int32_t time);
// The last bar of the first item of a column answer to a bar count: element 0 at the time and
// volume addresses, and the close two elements before the close address (which points past the
// close column's two spare elements); zeros for a null answer, an empty one, items too small to
// hold the volume address, no bar, or a null column address.
DailyBarQuote ReadColumnBar(IRPCMessage* answer);
// The readers over a context's RPC client (FetchLastDailyBar and InvokeBarRequest).
BarReaders RpcBarReaders(IStrategyContext* context);

using XRxdValue = std::variant<std::string, uint32_t, int32_t, double>;
using DYTTMValue = std::variant<std::string, int32_t, double>;
using ReportValue = std::variant<int32_t, double, std::string>;
template <class V>
using Rows = std::vector<std::vector<V>>;

// [code, exec_date, type, stock_div_ratio, cash_div_ratio, allot_ratio, allot_px] for each record
// with start <= exec_date <= end (unsigned: a negative end keeps every record from start on).
Rows<XRxdValue> XRxdRows(IMrHandle* handle, const Strings& codes, int32_t start, int32_t end);

// [code, bar time, dividend yield in percent] per code with a bar of non-zero close: the year's
// dividend per share (YearDividendPerShare) over the close of bars.last(code, time). Throws
// std::invalid_argument at the first code when date is not a date text StringToTime reads.
Rows<DYTTMValue> DYTTMRows(IMrHandle* handle, const BarReaders& bars, const Strings& codes, int32_t date,
                           int32_t time);

// Statement items over report periods: per code one row [code, period as text, value per item]
// for each period of the answer, ascending; per period and item the latest announcement the
// answer holds, 0.0 for an item the period lacks. The answer room is 4 quarters for each year of
// [start, end] per item, at most 1024 items at first; an answer that fills it is asked again with
// twice the room, so no item is dropped.
// Throws std::length_error "vector too long" for a negative room (end year two or more before the
// start year), std::invalid_argument for a code or item name too long for the request.
Rows<ReportValue> FinanceDataMrRows(IMrHandle* handle, const Strings& codes, const Strings& items, int32_t month,
                                    int32_t start, int32_t end, int32_t mode);

// Statement items as known at date: per code [code, period, value per item], the period chosen by
// kind from the nearest period and the three quarter-ends before it (ReportKindSelection).
Rows<ReportValue> FinanceDataPitRows(IMrHandle* handle, const Strings& codes, const Strings& items, int32_t kind,
                                     int32_t date);

// Period and derivation GetFinanceDataPit asks for, from the nearest period and the kind.
struct PeriodDerivation {
  int32_t period;
  int32_t derivation;
};
PeriodDerivation ReportKindSelection(int32_t nearest, int32_t kind);

// Throws std::invalid_argument for the first code of 32 bytes or more (nothing is cut).
void CheckCodes(const Strings& codes);

}  // namespace tl::fin
