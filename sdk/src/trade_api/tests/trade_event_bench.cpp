// Trade events per second from the trade-matching stand-in's own thread to the engine-side
// delivery (EventNotify -> PostTradeEvent -> AddDeferredTimer -> Update on the timer thread),
// against the same count posted by another thread straight through AddDeferredTimer and fired by
// Update. The process logger is set up as a run at log level warning sets it up; no notices.
// Target: at least 50 % of the reference.
//
// Method: rounds of one reference measurement and one engine-path measurement each, in alternating
// order, in one process. Each measurement runs from the moment the pushing thread hands on its
// first event to the last delivery on the timer thread (the engine path's events were made by the
// filling notice before: that notice is timed on its own). Two threads handing work over are at
// the scheduler's mercy on a shared machine, so single rounds vary: the result is the median of
// the rounds' ratios, with the medians of the rates, and the pushing thread's CPU time per event.
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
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

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 100000;  // per measurement
constexpr int kRounds = 15;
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

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One measurement: events per second, the pushing thread's CPU nanoseconds per event, and (engine
// path) the filling notice's wall nanoseconds per event.
struct Round {
  double perSecond = 0;
  double pushCpuNs = 0;
  double noticeNs = 0;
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

Round Reference() {
  TimerManager mgr(std::make_shared<FixedClock>());
  mgr.SetBaseTime(kStart * cron_timer::kTicksPerSecond);
  std::atomic<int64_t> delivered{0};
  Clock::time_point t0;
  double cpu = 0;
  std::thread producer([&] {
    const double c0 = ThreadCpuNs();
    t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i)
      mgr.AddDeferredTimer(50, 1, [&delivered] { delivered.fetch_add(1, std::memory_order_relaxed); });
    cpu = ThreadCpuNs() - c0;
  });
  RunTimers(mgr, delivered, kEvents);
  const Clock::time_point t1 = Clock::now();
  producer.join();
  mgr.Shutdown();
  return Round{kEvents / Seconds(t0, t1), cpu / kEvents, 0};
}

// The stand-in's entry point, loaded once (the library stays loaded: its answers are made by its
// code).
CreateTradeApiFn LoadModule() {
  setenv("FILLWORKS_EVENT_THREAD", "1", 1);
  void* lib = dlopen(QMX_FILLWORKS_SO, RTLD_NOW | RTLD_LOCAL);
  return lib ? reinterpret_cast<CreateTradeApiFn>(dlsym(lib, kCreateTradeApiSymbol)) : nullptr;
}

Round TradeEvents(CreateTradeApiFn create) {
  PriceHost host;
  ITradeApi* api = create(&host, nullptr, R"({"initial_cash": 1e12})");
  if (!api) return Round{};
  TimerManager mgr(std::make_shared<FixedClock>());
  mgr.SetBaseTime(kStart * cron_timer::kTicksPerSecond);
  std::atomic<int64_t> delivered{0};
  // Written on the stand-in's thread only; read once it has been joined.
  struct {
    int64_t seen = 0;
    Clock::time_point t0;
    double cpu0 = 0, cpu = 0;
  } push;
  // What the engine's sink does at log level warning, timed from the first event on.
  auto* sink = new EventNotify(
      [&](IRPCMessage* event) {
        if (push.seen == 0) {
          push.cpu0 = ThreadCpuNs();
          push.t0 = Clock::now();
        }
        PostTradeEvent(
            mgr, kStart * 1000, kStart, event,
            [](void* counter, IRPCMessage*) {
              static_cast<std::atomic<int64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
            },
            &delivered, false);
        if (++push.seen == kEvents) push.cpu = ThreadCpuNs() - push.cpu0;
      },
      false);
  api->SetTradeNotify(sink);
  // The orders, all filled by one notice.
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
  // The notice books the fills and hands their events to the stand-in's thread, which starts
  // pushing them while the notice returns.
  const Clock::time_point n0 = Clock::now();
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeTimeNoticeB", req.get()));
  const Clock::time_point n1 = Clock::now();
  RunTimers(mgr, delivered, kEvents);
  const Clock::time_point t1 = Clock::now();
  api->SetTradeNotify(nullptr);  // joins the stand-in's thread
  api->Release();
  sink->Release();
  mgr.Shutdown();
  if (push.seen != kEvents) return Round{};
  return Round{kEvents / Seconds(push.t0, t1), push.cpu / kEvents, Seconds(n0, n1) * 1e9 / kEvents};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  // The process logger as a run at log level warning has it: lines below warning are not written.
  std::error_code ec;
  const std::filesystem::path logDir =
      std::filesystem::temp_directory_path() / ("trade_event_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(logDir, ec);
  LogSpd::GetInstance().Init(QLOG_WARN, (logDir / "system.log").c_str(), false, 10 << 20, 1);

  const CreateTradeApiFn create = LoadModule();
  if (!create) {
    std::fprintf(stderr, "cannot load %s\n", QMX_FILLWORKS_SO);
    return 1;
  }
  std::vector<double> ref, eng, ratio, refCpu, engCpu, notice;
  for (int round = 0; round < kRounds; ++round) {
    Round r, e;
    if (round % 2 == 0) {
      r = Reference();
      e = TradeEvents(create);
    } else {
      e = TradeEvents(create);
      r = Reference();
    }
    if (!(e.perSecond > 0) || !(r.perSecond > 0)) {
      std::fprintf(stderr, "round %d: not every event was delivered\n", round);
      return 1;
    }
    ref.push_back(r.perSecond);
    eng.push_back(e.perSecond);
    ratio.push_back(e.perSecond / r.perSecond);
    refCpu.push_back(r.pushCpuNs);
    engCpu.push_back(e.pushCpuNs);
    notice.push_back(e.noticeNs);
    if (getenv("TEB_VERBOSE")) std::printf("round %d ref %.0f/s %.0fns eng %.0f/s %.0fns\n", round, r.perSecond, r.pushCpuNs, e.perSecond, e.pushCpuNs);
  }
  std::filesystem::remove_all(logDir, ec);
  const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
  std::printf("%d rounds of %d events, medians:\n", kRounds, kEvents);
  std::printf("reference, AddDeferredTimer + Update alone:        %9.0f/s  (pushing thread %.0f ns CPU/event)\n",
              Median(ref), Median(refCpu));
  std::printf("trade events from the module's thread to delivery: %9.0f/s  (pushing thread %.0f ns CPU/event)\n",
              Median(eng), Median(engCpu));
  std::printf("the filling notice that made the events:           %9.0f ns/event (not in the rates)\n",
              Median(notice));
  const double m = Median(ratio) * 100;
  std::printf("ratio %.0f %% (median of the rounds; lowest %.0f %%, highest %.0f %%) (target >= 50 %%) %s\n", m,
              *lo * 100, *hi * 100, m >= 50 ? "ok" : "UNDER TARGET");
  return 0;
}
