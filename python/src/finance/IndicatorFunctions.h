// The ten indicator functions (Get*CWZB, Get*Indicators, GetValuationIndicator) over any handle and
// any bar source: the per-security gathering of the inputs a category needs and the row building
// around the category dispatchers. The Python bindings (FinanceBindings.cpp) pass the process's
// market-rule handle and the data center over the engine's RPC client.
//
// Runs on the calling Python thread with the interpreter lock held; nothing survives a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "finance/FinanceQueries.h"

namespace tl::fin {

enum class Category { Asset, CashFlow, Efficiency, Growth, Valuation };

// Which of the ten functions: the category, and the Indicators form (a list of names, rows
// [date, code, values...]) or the CWZB form (one name, rows [code, date, value]).
struct IndicatorFunction {
  Category category;
  bool listForm;
};

// What the dispatchers of one security receive besides its caches.
struct SecurityInputs {
  int64_t totalShares = 0;           // of the last share change executed before the date
  int64_t floatShares = 0;
  const ShareChange* records = nullptr;  // the handle's first record (growth)
  int32_t index = 0;                 // of the selected record, 0 when none
  uint64_t stride = 0;               // the handle's record size
  double price = 0.0;                // close of the last daily bar, as the function reads it
  double volume = 0.0;               // valuation
  float dividendPerShare = 0.0f;     // valuation: YearDividendPerShare
};

// The inputs of code for fn at date (YYYYMMDD; dayStart its China midnight in epoch seconds).
// None when the share-change query fails (CheckMrApiErrNo has printed it) or when an Indicators
// form of the asset or valuation category finds no bar. A CWZB form without a bar goes on with
// price and volume 0. Never throws but on memory exhaustion.
std::optional<SecurityInputs> GatherSecurityInputs(IMrHandle* handle, const BarReaders& bars, IndicatorFunction fn,
                                                   const std::string& code, int32_t date, int64_t dayStart);

// 3-decimal rounding of a price or volume: halves away from zero.
double Round3(double value);

using IndicatorValue = std::variant<int64_t, double, std::string>;
using IndicatorRows = std::vector<std::vector<IndicatorValue>>;

// Writes "Warning: 未知的指标名称 "<name>" (<n> 字节), 其值为0" on standard error for each name no
// category knows (such a name reads 0.0), once per name and process; a name longer than 63 bytes
// is shown cut. Never throws but on memory exhaustion.
void WarnUnknownIndicatorNames(const Strings& names);

// One row per security that passes its checks, in the order of codes, one value per name (CWZB:
// names holds the one name). Throws std::invalid_argument at the first code when date is not a
// date text StringToTime reads, and for a code of 32 bytes or more before anything is asked; an
// empty code list gives no rows and asks nothing.
IndicatorRows ComputeIndicatorRows(IMrHandle* handle, const BarReaders& bars, IndicatorFunction fn,
                                   const Strings& codes, int32_t date, const Strings& names);

// Whether fn reads a daily bar (asset and valuation).
bool NeedsBars(IndicatorFunction fn);

}  // namespace tl::fin
