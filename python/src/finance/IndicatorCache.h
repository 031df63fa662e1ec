// The per-security value caches of the financial indicators and the four fetchers that fill them
// from the market-rule handle's statement queries, plus the reading rules every indicator formula
// follows.
//
// Everything here runs on the calling Python thread inside one indicator-function call, with the
// interpreter lock held; nothing keeps state between calls. A fetcher asks the handle only for the
// keys the cache lacks (a stored NaN counts as present), at most two handle calls per fetch, and
// never removes an entry.
#pragma once

#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class IMrHandle;

namespace tl::fin {

// The figure of an indicator that cannot be computed.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One security's cache within one call: item name (the value at the query date) or item name with
// the decimal offset appended ("bs_total_assets4": that many quarters earlier) -> value. NaN is
// stored as the handle answers it and differs from an absent key. Ordered, so nothing depends on
// hash order. Keys are ordered by length, then bytes (most look-ups then settle on the length
// alone), and looked up by any text without building a string.
struct IndicatorKeyOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() != b.size() ? a.size() < b.size() : a.compare(b) < 0;
  }
};
using IndicatorValueMap = std::map<std::string, double, IndicatorKeyOrder>;

// Widest texts the handle's request records hold (a NUL follows in the fixed field).
inline constexpr size_t kMaxCodeBytes = 31;
inline constexpr size_t kMaxItemNameBytes = 63;

// Throws std::invalid_argument when code is longer than kMaxCodeBytes (CheckSecCode: the text
// shows the code's head only), resp. naming the name when it is longer than kMaxItemNameBytes.
void CheckCodeLength(const std::string& code);
void CheckItemNameLength(const std::string& name);

// The items in order with separator between neighbours; "" for none.
std::string JoinNames(const std::vector<std::string>& items, const std::string& separator);

// The fetchers. Each collects the names whose key is absent from cache (in order) and returns at
// once when there is none. Otherwise it asks GetRptPeriodNearest at the query date; a period of 0
// or below (no balance sheet announced by then) stores nothing. Then one data request carries all
// missing names and each answer is stored under its key. A failing handle call writes one line
// "Error: <operation> Info: <handle's text>" on standard output (flushed) and leaves the cache as
// it was, values the handle had already written included. Throws std::invalid_argument for a code
// or name the request records cannot hold (before any handle call), otherwise only on memory
// exhaustion.

// Values of the latest annual report announced by date (GetRptDataNearest, month 12); keys = names.
void FetchReportItems(const std::string& code, int32_t date, const std::vector<std::string>& names,
                      IndicatorValueMap& cache, IMrHandle* handle);
// The same as known offset/4 whole years earlier (date - 10000 * (offset / 4) on every date,
// December included); keys = name + offset.
void FetchReportItemsOffset(const std::string& code, int32_t date, const std::vector<std::string>& names,
                            IndicatorValueMap& cache, int32_t offset, IMrHandle* handle);
// Derived values (GetRptDataDerived) of the nearest period: derivation 2 latest quarter as filed,
// 3 trailing twelve months; announcement cut-off date; keys = names.
void FetchDerivedItems(const std::string& code, int32_t date, const std::vector<std::string>& names,
                       IndicatorValueMap& cache, int32_t derivation, IMrHandle* handle);
// Trailing-twelve-months values of the nearest period moved back by offset quarters; keys = name +
// offset.
void FetchDerivedItemsOffset(const std::string& code, int32_t date, const std::vector<std::string>& names,
                             IndicatorValueMap& cache, int32_t offset, IMrHandle* handle);

// The period (YYYYMM) offset quarters before period: YYYY03 less one quarter is (YYYY-1)12.
int32_t PeriodQuartersBefore(int32_t period, int32_t offset);

// Reading rules of every indicator formula:
//  1. an item is read with ReadItem: an absent key reads 0.0 and is inserted with 0.0 into the map
//     the formula was given (a copy of the cache, except in the valuation category, which reads
//     the cache itself, so such a key then counts as cached);
//  2. a NaN item reads 0 wherever it is read (infinities pass through);
//  3. a quotient takes its denominator through rules 1 and 2 and is NaN when that is exactly 0
//     (Quotient); fixed scaling is applied after the division;
//  4. a days figure is 360 / rate, NaN for a rate of 0 or NaN (DaysOf);
//  5. a compound formula calls simpler formulas, each on a fresh copy of its input map, and
//     combines their results by the same rules.
double ReadItem(IndicatorValueMap& values, const std::string& key);
double Quotient(double numerator, double denominator);
double DaysOf(double rate);

}  // namespace tl::fin
