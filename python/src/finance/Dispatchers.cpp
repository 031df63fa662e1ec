// The category dispatchers before their indicator tables: every name is unknown, so 0.0.
#include "finance/Dispatchers.h"

namespace tl::fin {

double AssetIndicatorDispatch(std::string, int64_t, int64_t, double, std::string, int32_t, IndicatorValueMap&,
                              IndicatorValueMap&, IMrHandle*) {
  return 0.0;
}

double CashFlowIndicatorDispatch(std::string, int64_t, int64_t, std::string, int32_t, IndicatorValueMap&,
                                 IndicatorValueMap&, IMrHandle*) {
  return 0.0;
}

double EfficiencyIndicatorDispatch(std::string, int64_t, std::string, int32_t, IndicatorValueMap&,
                                   IndicatorValueMap&, IMrHandle*) {
  return 0.0;
}

double GrowthIndicatorDispatch(std::string, int64_t, int64_t, const ShareChange*, int32_t, uint64_t, std::string,
                               int32_t, IndicatorValueMap&, IndicatorValueMap&, IMrHandle*) {
  return 0.0;
}

double ValuationIndicatorDispatch(std::string, int64_t, int64_t, double, float, double, std::string, int32_t,
                                  IndicatorValueMap&, IndicatorValueMap&, IndicatorValueMap, IMrHandle*) {
  return 0.0;
}

}  // namespace tl::fin
