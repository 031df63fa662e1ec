// Trade events per second from the trade-matching stand-in's own thread to the engine-side
// delivery (EventNotify -> PostTradeEvent -> AddDeferredTimer -> Update on the timer thread),
// against the same count posted straight through AddDeferredTimer and fired by Update, measured
// in the same run. Logs at warning level, no notices. Target: at least 50 % of the reference.
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "log/LogSpd.h"
#include "platform/china_time.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/TradeRecords.h"
#include "trade_api/trade_api_simula.h"

namespace {

constexpr int kEvents = 100000;
constexpr int64_t kStart = 1704159000;  // 2024-01-02 09:30 China time, seconds

class FixedClock : public ITimerClock {
 public:
  int64_t NowTicks() const override { return 0; }
};

// A host answering every "dc/bar" with one bar closing at 10.
class PriceHost final : public IRPC {
 public:
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return -1; }
  IRPCMessage* InvokeSync(const char*, IRPCMessage*) override {
    DCBarAns bar{};
    bar.time = static_cast<uint32_t>(kStart);
    bar.close = 10;
    auto* m = new RPCMessage();
    m->SetData(&bar, sizeof bar, sizeof bar, true);
    return m;
  }
};

// Fires due timers until `done` deliveries were counted; the manager's clock jumps to the earliest
// due time, as the backtest clock does.
void RunTimers(TimerManager& mgr, const std::atomic<int64_t>& delivered, int64_t done) {
  while (delivered.load(std::memory_order_relaxed) < done) {
    const int64_t t = mgr.EarliestTime();
    if (t == INT64_MAX) {
      std::this_thread::yield();
      continue;
    }
    mgr.Update(t, false);
  }
}

double Reference() {
  TimerManager mgr(std::make_shared<FixedClock>());
  mgr.SetBaseTime(kStart * cron_timer::kTicksPerSecond);
  std::atomic<int64_t> delivered{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i)
      mgr.AddDeferredTimer(50, 1, [&delivered] { delivered.fetch_add(1, std::memory_order_relaxed); });
  });
  RunTimers(mgr, delivered, kEvents);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  producer.join();
  mgr.Shutdown();
  return kEvents / s;
}

double TradeEvents() {
  setenv("FILLWORKS_EVENT_THREAD", "1", 1);
  void* lib = dlopen(QMX_FILLWORKS_SO, RTLD_NOW | RTLD_LOCAL);
  auto create = lib ? reinterpret_cast<CreateTradeApiFn>(dlsym(lib, kCreateTradeApiSymbol)) : nullptr;
  if (!create) {
    std::fprintf(stderr, "cannot load %s\n", QMX_FILLWORKS_SO);
    return 0;
  }
  PriceHost host;
  ITradeApi* api = create(&host, nullptr, R"({"initial_cash": 1e12})");
  TimerManager mgr(std::make_shared<FixedClock>());
  mgr.SetBaseTime(kStart * cron_timer::kTicksPerSecond);
  std::atomic<int64_t> delivered{0};
  auto* sink = new EventNotify([&](IRPCMessage* event) {
    PostTradeEvent(
        mgr, kStart * 1000, kStart, event,
        [](void* counter, IRPCMessage*) {
          static_cast<std::atomic<int64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
        },
        &delivered);
  });
  api->SetTradeNotify(sink);
  // The orders, all filled by one notice (not timed).
  std::vector<TradeOrderForTacticsReqS> orders(kEvents);
  for (auto& o : orders) {
    std::snprintf(o.orderTime, sizeof o.orderTime, "%lld", static_cast<long long>(kStart * 1000));
    std::strcpy(o.backtestId, "bench");
    std::strcpy(o.market, "sh");
    std::strcpy(o.secCd, "600000");
    std::strcpy(o.orderQty, "100");
    std::strcpy(o.orderSide, "1");
  }
  CAutoRel<RPCMessage> place(new RPCMessage());
  place->SetData(orders.data(), orders.size() * sizeof orders[0], sizeof orders[0], true);
  CAutoRel<IRPCMessage> placed(api->InvokeSync("TradeOrderB", place.get()));
  TradeTimeNoticeReqS notice{};
  std::strcpy(notice.backtestId, "bench");
  std::snprintf(notice.tradeTime, sizeof notice.tradeTime, "%lld", static_cast<long long>(kStart * 1000 + 1000));
  CAutoRel<RPCMessage> req(new RPCMessage());
  req->SetData(&notice, sizeof notice, sizeof notice, true);
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeTimeNoticeB", req.get()));
  // The fills are booked; the stand-in's thread now pushes the events.
  const auto t0 = std::chrono::steady_clock::now();
  RunTimers(mgr, delivered, kEvents);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  api->SetTradeNotify(nullptr);
  api->Release();
  sink->Release();
  mgr.Shutdown();
  // The library stays loaded: the answers above were made by its code.
  return kEvents / s;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);  // the default logger the lines go to
  double best = 0, reference = 0;
  // Best of five rounds each: two threads handing work over are at the scheduler's mercy on a busy
  // machine.
  for (int round = 0; round < 5; ++round) {
    reference = std::max(reference, Reference());
    best = std::max(best, TradeEvents());
  }
  const double ratio = reference > 0 ? best / reference : 0;
  std::printf("trade events from the module's thread to delivery: %.0f/s\n", best);
  std::printf("reference, AddDeferredTimer + Update alone:        %.0f/s\n", reference);
  std::printf("ratio %.0f %% (target >= 50 %%)\n", ratio * 100);
  return 0;
}
