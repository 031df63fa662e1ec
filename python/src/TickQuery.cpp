/*
 * Finds a usable engine context, fills the security field of a tick request, copies an answer's
 * records into a vector and thins ticks to one per auction day. The functions share no state; what
 * TicksOf returns can go straight into SelectAuctionTicks.
 */
#include "TickQuery.h"

#include <algorithm>
#include <cstring>

#include "ChinaDay.h"
#include "rpc/rpc_interface.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"

namespace tl {

namespace {
constexpr int64_t kAuctionFromMs = 33900000;  // 09:25:00.000 of a China day
constexpr int64_t kAuctionSpanMs = 300000;    // to 09:30:00.000 inclusive
}  // namespace

IStrategyContext* DataContext() {
  IStrategyEngine* engine = ::GetStrategyEngine();
  IStrategyContext* context = engine ? engine->GetContext() : nullptr;
  return context && context->GetRPCClient() ? context : nullptr;
}

void PutTickSecurity(DCTickReq* req, const std::string& security) {
  std::memset(req->security, 0, sizeof req->security);
  // strlen stops at an embedded NUL, and the field's last byte stays zero from the memset.
  std::memcpy(req->security, security.data(), std::min(std::strlen(security.c_str()), sizeof req->security - 1));
}

std::vector<QmxPyTick> TicksOf(IRPCMessage* answer) {
  std::vector<QmxPyTick> out;
  if (!answer || answer->Size() == 0 || answer->GetItemSize() != sizeof(DCTickAns) || !answer->Data()) return out;
  const uint64_t n = answer->Size() / sizeof(DCTickAns);
  out.resize(n);
  static_assert(sizeof(QmxPyTick) == sizeof(DCTickAns));
  std::memcpy(out.data(), answer->Data(), n * sizeof(DCTickAns));
  return out;
}

std::vector<QmxPyTick> SelectAuctionTicks(const std::vector<QmxPyTick>& ticks) {
  std::vector<QmxPyTick> out;
  // Holds the latest window tick of the current day until one with a nonzero open settles it.
  // Opens 0, 0 and 5 give the third tick; without the 5, the second.
  QmxPyTick pending{};
  bool have = false, done = false;
  int64_t prevDay = 0;
  for (const QmxPyTick& t : ticks) {
    const int64_t time = t.time;
    // Truncating remainder, as the day key of a time before 1970 is computed everywhere else.
    const int64_t tod = static_cast<int64_t>((static_cast<__int128>(time) + kChinaOffsetMs) % kDayMs);
    const int64_t day = time - tod;
    // A new day flushes the old one, so ticks must come grouped by day; a day that reappears later
    // can give a second tick.
    if (day != prevDay) {
      if (have && !done) out.push_back(pending);
      have = done = false;
      prevDay = day;
    }
    const int64_t into = tod - kAuctionFromMs;
    if (into >= 0 && into <= kAuctionSpanMs && !done) {
      pending = t;
      have = true;
      if (t.open != 0.0f) {  // NaN != 0 holds
        out.push_back(t);
        done = true;
      }
    }
  }
  // The last day has no later tick to flush it.
  if (have && !done) out.push_back(pending);
  return out;
}

}  // namespace tl
