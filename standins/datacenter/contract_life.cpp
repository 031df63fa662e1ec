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
  const uint64_t none[2] = {};
  Remember(none, 0, 0, 0, std::nullopt);
}

bool ContractLives::Pack(std::string_view code, uint64_t out[2]) {
  const size_t n = code.size();
  const char* p = code.data();
  if (n > 16) return false;
  // Two loads of 8 (or 4) bytes that may overlap: with the length, the same words are the same
  // bytes.
  if (n >= 8) {
    std::memcpy(&out[0], p, 8);
    std::memcpy(&out[1], p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    out[0] = a;
    out[1] = b;
  } else {
    out[0] = out[1] = 0;
    for (size_t i = 0; i < n; ++i) out[0] |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return true;
}

void ContractLives::Remember(const uint64_t key[2], uint64_t size, int64_t from, int64_t to,
                             const std::optional<Window>& w) {
  const uint64_t seq = last_.seq.load(std::memory_order_relaxed);
  last_.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  last_.code[0].store(key[0], std::memory_order_relaxed);
  last_.code[1].store(key[1], std::memory_order_relaxed);
  last_.size.store(size, std::memory_order_relaxed);
  last_.from.store(from, std::memory_order_relaxed);
  last_.to.store(to, std::memory_order_relaxed);
  last_.bounded.store(w.has_value(), std::memory_order_relaxed);
  last_.lifeFrom.store(w ? w->from : 0, std::memory_order_relaxed);
  last_.lifeTo.store(w ? w->to : 0, std::memory_order_relaxed);
  last_.seq.store(seq + 2, std::memory_order_release);
}

std::optional<Window> ContractLives::At(std::string_view code, int64_t end) {
  // A stock, an index, a product or a continuous code (the usual requests) leaves at the first
  // look: a dated contract has a futures label and a contract year's digit third from its end
  // (futures::ContractYearOf), which the codes without either never have.
  const size_t n = code.size();
  if (!handle_ || n < 3 || !dayfacts::IsFuturesLabel(code) || code[n - 3] < '0' ||
      code[n - 3] > '9')
    return std::nullopt;
  // The code asked last, within the year of its answer: no lock, no date.
  uint64_t bytes[2];
  const bool packed = Pack(code, bytes);
  if (packed) {
    // Compared as loaded, so that another code (a stock) leaves at the first word; the count read
    // again after them vouches for every value a hit used.
    const uint64_t seq = last_.seq.load(std::memory_order_acquire);
    if (last_.code[0].load(std::memory_order_relaxed) == bytes[0] &&
        last_.code[1].load(std::memory_order_relaxed) == bytes[1] &&
        last_.size.load(std::memory_order_relaxed) == code.size() &&
        end >= last_.from.load(std::memory_order_relaxed) &&
        end < last_.to.load(std::memory_order_relaxed)) {
      const bool bounded = last_.bounded.load(std::memory_order_relaxed);
      Window w;
      w.from = last_.lifeFrom.load(std::memory_order_relaxed);
      w.to = last_.lifeTo.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (!(seq & 1) && last_.seq.load(std::memory_order_relaxed) == seq) {
        if (!bounded) return std::nullopt;
        return w;
      }
    }
  }
  if (!dayfacts::IsDatedContract(code) || end < 0 || end > UINT32_MAX) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  const int32_t date = plat::ChinaDate(end);
  const int32_t year = futures::ContractYearOf(code, date);
  if (year == 0) return std::nullopt;
  const std::pair<std::string_view, int32_t> key(code, year);
  auto kept = kept_.find(key);
  if (kept == kept_.end())
    kept = kept_.emplace(std::pair<std::string, int32_t>(code, year), Make(code, end)).first;
  // The contract year is that of the calendar year of the end's China date.
  if (packed)
    Remember(bytes, code.size(), plat::ChinaMidnight(date / 10000 * 10000 + 101),
             plat::ChinaMidnight((date / 10000 + 1) * 10000 + 101), kept->second);
  return kept->second;
}

std::optional<Window> ContractLives::Make(std::string_view code, int64_t end) {
  const std::optional<dayfacts::ContractLife> life =
      dayfacts::ContractLifeAt(handle_, code, static_cast<uint32_t>(end));
  if (!life) return std::nullopt;
  Window w;
  w.to = plat::ChinaMidnight(life->lastDay) + calendar_->DayEndOf(code, life->lastDay);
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
