// The five category dispatchers: each turns one indicator name of its category into one value for
// one security at one date, fetching the report items its formula needs into the caches (see
// IndicatorCache.h) and applying the formula. A name the category does not know gives 0.0; NaN
// comes where the reading rules give NaN. Caches are the caller's and shared by all names of one
// security; cacheC of the valuation category is a fresh map on every call. records (growth) stay
// the handle's. None of them throws but on memory exhaustion.
//
// Names match exactly (case, blanks); "_lyr" reads the latest annual report into cacheA, "_ttm"
// trailing twelve months into cacheB, "_lf" (valuation) the latest filing into cacheC. Items a
// category has fetched for one name serve every later name of the same security.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "finance/IndicatorCache.h"

struct ShareChange;

namespace tl::fin {

enum class Category;

// Every name the category's dispatcher knows, in table order (valuation: the market items first).
std::vector<std::string> KnownIndicatorNames(Category category);

double AssetIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares, double price,
                              const std::string& name, int32_t date, IndicatorValueMap& cacheA, IndicatorValueMap& cacheB,
                              IMrHandle* handle);
double CashFlowIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares, const std::string& name,
                                 int32_t date, IndicatorValueMap& cacheA, IndicatorValueMap& cacheB,
                                 IMrHandle* handle);
double EfficiencyIndicatorDispatch(const std::string& code, int64_t totalShares, const std::string& name, int32_t date,
                                   IndicatorValueMap& cacheA, IndicatorValueMap& cacheB, IMrHandle* handle);
double GrowthIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares,
                               const ShareChange* records, int32_t index, uint64_t stride, const std::string& name,
                               int32_t date, IndicatorValueMap& cacheA, IndicatorValueMap& cacheB,
                               IMrHandle* handle);
double ValuationIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares, double price,
                                  float dividendPerShare, double volume, const std::string& name, int32_t date,
                                  IndicatorValueMap& cacheA, IndicatorValueMap& cacheB, IndicatorValueMap cacheC,
                                  IMrHandle* handle);

}  // namespace tl::fin
