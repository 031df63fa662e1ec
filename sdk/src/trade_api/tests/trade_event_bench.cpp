// Trade events per second from the trade-matching stand-in's own thread to the engine-side
// delivery (EventNotify -> PostTradeEvent -> AddDeferredTimer -> Update on the timer thread),
// against the same count posted by another thread straight through AddDeferredTimer and fired by
// Update. The process logger is set up as a run at log level warning sets it up; no notices.
// Target: at least 50 % of the reference.
//
// Method: rounds in one process, each measuring both paths both ways, in an order that changes
// from round to round. Threads at once (as in a run; the target): wall time from the moment the
// pushing thread hands on its first event to the last delivery on the timer thread. Two threads
// handing work over through one mutex are at the scheduler's mercy on a shared machine, so single
// rounds vary widely: the figure is the median of the rounds' ratios. One thread after the other
// (the timer thread starts once every event was pushed): the CPU time per event of each thread,
// which scheduling and contention hardly move; it shows where the engine path's extra cost lies.
// The engine path's events are made by the filling notice before the pushing starts; that notice
// is timed on its own.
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

constexpr int kEvents = 50000;  // per measurement
constexpr int kRounds = 15;
constexpr int64_t kStart = 1704159000;  // 2024-01-02 09:30 China time, seconds

class FixedClock : public ITimerClock {
 public:
  int64_t NowTicks() const override { return 0; }
};

// A host answering every "dc/bar" with one bar closing at 10, ended a minute after the orders
// (a bar that ended at or before an order never fills it).
class PriceHost final : public IRPC {
 public:
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return -1; }
  IRPCMessage* InvokeSync(const char*, IRPCMessage*) override {
    DCBarAns bar{};
    bar.time = static_cast<uint32_t>(kStart + 60);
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

// One measurement. Overlapping (the pushing thread and the timer thread at once, as in a run):
// events per second from the first push to the last delivery, and the pushing thread's CPU time
// per event. One after the other (the timer thread starts once every event was pushed): the CPU
// time per event of each thread, which the scheduler and the threads' contention hardly move.
struct Round {
  double perSecond = 0;
  double pushCpuNs = 0;
  double fireCpuNs = 0;
  double noticeNs = 0;  // engine path: the filling notice's wall time per event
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

// Waits until the pushing thread is done, then fires every event and times that.
double FireAfterwards(TimerManager& mgr, const std::atomic<int64_t>& delivered, const std::atomic<bool>& pushed) {
  while (!pushed.load(std::memory_order_acquire)) std::this_thread::yield();
  const double c0 = ThreadCpuNs();
  RunTimers(mgr, delivered, kEvents);
  return (ThreadCpuNs() - c0) / kEvents;
}

Round Reference(bool overlap) {
  TimerManager mgr(std::make_shared<FixedClock>());
  mgr.SetBaseTime(kStart * cron_timer::kTicksPerSecond);
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> pushed{false};
  Clock::time_point t0;
  double cpu = 0;
  std::thread producer([&] {
    const double c0 = ThreadCpuNs();
    t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i)
      mgr.AddDeferredTimer(50, 1, [&delivered] { delivered.fetch_add(1, std::memory_order_relaxed); });
    cpu = ThreadCpuNs() - c0;
    pushed.store(true, std::memory_order_release);
  });
  Round r;
  if (overlap) {
    RunTimers(mgr, delivered, kEvents);
    r.perSecond = kEvents / Seconds(t0, Clock::now());
  } else {
    r.fireCpuNs = FireAfterwards(mgr, delivered, pushed);
  }
  producer.join();
  mgr.Shutdown();
  r.pushCpuNs = cpu / kEvents;
  return r;
}

// The stand-in's entry point, loaded once (the library stays loaded: its answers are made by its
// code).
CreateTradeApiFn LoadModule() {
  setenv("FILLWORKS_EVENT_THREAD", "1", 1);
  void* lib = dlopen(QMX_FILLWORKS_SO, RTLD_NOW | RTLD_LOCAL);
  return lib ? reinterpret_cast<CreateTradeApiFn>(dlsym(lib, kCreateTradeApiSymbol)) : nullptr;
}

Round TradeEvents(CreateTradeApiFn create, bool overlap) {
  PriceHost host;
  ITradeApi* api = create(&host, nullptr, R"({"initial_cash": 1e12})");
  if (!api) return Round{};
  TimerManager mgr(std::make_shared<FixedClock>());
  mgr.SetBaseTime(kStart * cron_timer::kTicksPerSecond);
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> pushed{false};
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
        if (++push.seen == kEvents) {
          push.cpu = ThreadCpuNs() - push.cpu0;
          pushed.store(true, std::memory_order_release);
        }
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
  std::snprintf(notice.tradeTime, sizeof notice.tradeTime, "%lld", static_cast<long long>((kStart + 60) * 1000));
  CAutoRel<RPCMessage> req(new RPCMessage());
  req->SetData(&notice, sizeof notice, sizeof notice, true);
  // The notice books the fills and hands their events to the stand-in's thread, which starts
  // pushing them while the notice returns.
  const Clock::time_point n0 = Clock::now();
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeTimeNoticeB", req.get()));
  const Clock::time_point n1 = Clock::now();
  // Fewer fills than orders would leave the loops below waiting for events that never come.
  const auto* filled = answer && answer->Size() >= sizeof(TradeTimeNoticeAnsS)
                           ? static_cast<const TradeTimeNoticeAnsS*>(answer->Data())
                           : nullptr;
  if (!filled || std::atoll(filled->count) != kEvents) {
    std::fprintf(stderr, "the notice filled %s of %d orders\n", filled ? filled->count : "none", kEvents);
    api->SetTradeNotify(nullptr);
    api->Release();
    sink->Release();
    mgr.Shutdown();
    return Round{};
  }
  Round r;
  Clock::time_point t1;
  if (overlap) {
    RunTimers(mgr, delivered, kEvents);
    t1 = Clock::now();
  } else {
    r.fireCpuNs = FireAfterwards(mgr, delivered, pushed);
  }
  api->SetTradeNotify(nullptr);  // joins the stand-in's thread
  api->Release();
  sink->Release();
  mgr.Shutdown();
  if (push.seen != kEvents) return Round{};
  if (overlap) r.perSecond = kEvents / Seconds(push.t0, t1);
  r.pushCpuNs = push.cpu / kEvents;
  r.noticeNs = Seconds(n0, n1) * 1e9 / kEvents;
  return r;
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
  std::vector<double> ref, eng, ratio, refPush, engPush, refFire, engFire, cpuRatio, notice;
  for (int round = 0; round < kRounds; ++round) {
    // Both ways, both paths, in an order that changes from round to round.
    Round r, e, rs, es;
    if (round % 2 == 0) {
      r = Reference(true);
      e = TradeEvents(create, true);
      rs = Reference(false);
      es = TradeEvents(create, false);
    } else {
      es = TradeEvents(create, false);
      rs = Reference(false);
      e = TradeEvents(create, true);
      r = Reference(true);
    }
    if (!(e.perSecond > 0) || !(r.perSecond > 0) || !(es.fireCpuNs > 0) || !(rs.fireCpuNs > 0)) {
      std::fprintf(stderr, "round %d: not every event was delivered\n", round);
      return 1;
    }
    ref.push_back(r.perSecond);
    eng.push_back(e.perSecond);
    ratio.push_back(e.perSecond / r.perSecond);
    refPush.push_back(rs.pushCpuNs);
    engPush.push_back(es.pushCpuNs);
    refFire.push_back(rs.fireCpuNs);
    engFire.push_back(es.fireCpuNs);
    cpuRatio.push_back((rs.pushCpuNs + rs.fireCpuNs) / (es.pushCpuNs + es.fireCpuNs));
    notice.push_back(e.noticeNs);
  }
  std::filesystem::remove_all(logDir, ec);
  const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
  const auto [clo, chi] = std::minmax_element(cpuRatio.begin(), cpuRatio.end());
  std::printf("%d rounds of %d events per path and way; medians of the rounds\n", kRounds, kEvents);
  std::printf("threads at once (wall time, first push to last delivery):\n");
  std::printf("  reference, AddDeferredTimer + Update alone:        %9.0f events/s\n", Median(ref));
  std::printf("  trade events from the module's thread to delivery: %9.0f events/s\n", Median(eng));
  const double m = Median(ratio) * 100;
  std::printf("  ratio %.0f %% (rounds from %.0f %% to %.0f %%) (target >= 50 %%) %s\n", m, *lo * 100, *hi * 100,
              m >= 50 ? "ok" : "UNDER TARGET");
  std::printf("one thread after the other (CPU time per event, pushing + firing):\n");
  std::printf("  reference:    %5.0f + %5.0f ns\n", Median(refPush), Median(refFire));
  std::printf("  trade events: %5.0f + %5.0f ns\n", Median(engPush), Median(engFire));
  std::printf("  ratio %.0f %% (rounds from %.0f %% to %.0f %%)\n", Median(cpuRatio) * 100, *clo * 100, *chi * 100);
  std::printf("the filling notice that made the events (not in the figures above): %.0f ns/event\n", Median(notice));
  return 0;
}
