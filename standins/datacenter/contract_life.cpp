// A dated contract's bars bounded by its life (contract_life.h).
#include "contract_life.h"

#include <algorithm>
#include <vector>

#include "bar_rules.h"
#include "marketrule/ContractYear.h"
#include "marketrule/DayFacts.h"
#include "platform/china_time.h"

namespace dclife {

void ContractLives::SetHandle(IMrHandle* handle, tradeday::Calendar* calendar) {
  std::lock_guard<std::mutex> lock(mu_);
  handle_ = calendar ? handle : nullptr;
  calendar_ = calendar;
  kept_.clear();
}

std::optional<Window> ContractLives::At(std::string_view code, int64_t end) {
  // A stock or an index (the usual request) leaves here without a lock or a date.
  if (!handle_ || !dayfacts::IsDatedContract(code) || end < 0 || end > UINT32_MAX)
    return std::nullopt;
  const int32_t year = futures::ContractYearOf(code, plat::ChinaDate(end));
  if (year == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  const std::pair<std::string_view, int32_t> key(code, year);
  if (const auto kept = kept_.find(key); kept != kept_.end()) return kept->second;
  const std::optional<Window> w = Make(code, end);
  kept_.emplace(std::pair<std::string, int32_t>(code, year), w);
  return w;
}

std::optional<Window> ContractLives::Make(std::string_view code, int64_t end) {
  const std::optional<dayfacts::ContractLife> life =
      dayfacts::ContractLifeAt(handle_, code, static_cast<uint32_t>(end));
  if (!life) return std::nullopt;
  Window w;
  w.to = plat::ChinaMidnight(life->lastDay) + dcbar::kDayBarEnd;
  if (life->listDay > 0) {
    // The listing day's trading day begins after 15:00 of the trading day before it (its night
    // session, when it has one); without one in the calendar, after 15:00 of the calendar day
    // before.
    const int64_t listed = plat::ChinaMidnight(life->listDay);
    const std::vector<int32_t>& days = calendar_->Days();
    const auto it = std::lower_bound(days.begin(), days.end(), life->listDay);
    const int64_t before = it != days.begin() ? plat::ChinaMidnight(*(it - 1)) : listed - 24 * 3600;
    w.from = before + dcbar::kDayBarEnd + 1;
  }
  return w;
}

}  // namespace dclife
