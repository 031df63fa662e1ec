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
  lastFrom_ = lastTo_ = 0;
}

std::optional<Window> ContractLives::At(std::string_view code, int64_t end) {
  // A stock or an index (the usual request) leaves here without a lock or a date.
  if (!handle_ || !dayfacts::IsDatedContract(code) || end < 0 || end > UINT32_MAX)
    return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (end >= lastFrom_ && end < lastTo_ && code == lastCode_) return last_;
  const int32_t date = plat::ChinaDate(end);
  const int32_t year = futures::ContractYearOf(code, date);
  if (year == 0) return std::nullopt;
  const std::pair<std::string_view, int32_t> key(code, year);
  auto kept = kept_.find(key);
  if (kept == kept_.end())
    kept = kept_.emplace(std::pair<std::string, int32_t>(code, year), Make(code, end)).first;
  // The contract year is that of the calendar year of the end's China date.
  lastCode_.assign(code);
  lastFrom_ = plat::ChinaMidnight(date / 10000 * 10000 + 101);
  lastTo_ = plat::ChinaMidnight((date / 10000 + 1) * 10000 + 101);
  last_ = kept->second;
  return last_;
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
