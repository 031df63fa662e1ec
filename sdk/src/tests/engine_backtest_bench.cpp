// A year of one-minute bars through the engine with an empty C++ strategy, against the bare timer
// manager measured in the same run (timer_manager_bench): timers fired per second, timetable
// layout (SetDefSchedule) per timer, and the engine's own cost per bar.
//
// The engine serves one run per process, so every measured run is a child process of its own
// (this program with --child) over an installation made by tools/make-install.sh, the user's
// command; start-up (service host, market rules, trading days) is outside the
// timing: layout runs from the end of OnInit to the first callback, firing from there to OnStop.
// Times are CPU time of the engine thread, as the reference's items_per_second are (Google
// Benchmark rates use CPU time): on a busy machine wall time mostly measures the scheduler.
// The targets measure the timetable and the virtual clock: those runs have no trade module (the
// library is copied into a directory of its own, where no trade-matching module sits beside it), so
// the per-day trade and evaluation work (measured by result_tables_bench) stays out. A run with the
// trade module is printed too, for information (no target).
// Targets: firing >= 50 % of BM_BacktestYearOfMinuteBars' firings per second, layout >= 50 % of
// BM_LayOutYear's timers per second. BM_LayOutYear repeats its layout in a warm process (the
// memory of one year's timers is reused from the iteration before); the engine lays out once, in a
// fresh process. For comparison the bench also prints the bare manager's first layout in a fresh
// process (one iteration of BM_LayOutYear in a process of its own; no target).
// Method: several rounds; in each the reference, the bare manager's first layout and one engine
// run execute one after the other on the same CPU (the cores of a virtual machine differ in speed
// from one another and from minute to minute), and the round's ratios are engine / reference. The
// figures printed are the medians over the rounds, with the lowest and highest round's ratio.
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_child.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"

namespace {

namespace fs = std::filesystem;
// CPU time of the calling thread.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec));
  }
};
using Clock = ThreadCpuClock;

// Timers of one sample trading day at one-minute bars: 242 bars, 6 market events, trade begin and
// end for two markets, the evaluation.
constexpr int kBarsPerDay = 242;
constexpr int kTimersPerDay = kBarsPerDay + 6 + 4 + 1;

class EmptyStrategy : public IStrategy {
 public:
  void OnInit(IStrategyContext* ctx) override {
    ctx->SetParams("exParams", "frequency", "60000");
    initDone = Clock::now();
  }
  void OnTick(IStrategyContext*, PyTickAns*) override {}
  void OnBar(IStrategyContext*, DCBarAns*) override {
    First();
    ++bars;
  }
  void OnEventNotify(IStrategyContext*, IRPCMessage*) override {
    First();
    ++events;
  }
  void OnHQEventNotify(IStrategyContext*, IRPCMessage*) override {}
  void OnSchedule(IStrategyContext*, const char*) override {}
  void OnTimer(IStrategyContext*, int) override {}
  void OnError(IStrategyContext*, int, const char*) override {}
  void OnStop(IStrategyContext*) override { stopped = Clock::now(); }
  void First() {
    if (!started) {
      started = true;
      first = Clock::now();
    }
  }
  Clock::time_point initDone, first, stopped;
  bool started = false;
  long bars = 0, events = 0;
};

int Child(bool withTrade) {
  char tmpl[] = "/tmp/qmxenginebench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  if (!qmx_bench::MakeInstall(QMX_SOURCE_DIR, QMX_BINARY_DIR, (root / "inst").string())) {
    std::cerr << "make-install.sh failed\n";
    return 2;
  }
  fs::path sdk = QMXSDK_LIBRARY;
  if (!withTrade) {
    // The trade module is loaded from the directory of the library only: a copy of the library
    // with its client libraries linked beside it runs without one.
    const fs::path own = root / "sdk";
    fs::create_directories(own);
    fs::copy_file(sdk, own / sdk.filename());
    for (const char* dep : {"libqmxclient.so", "libqmxproto.so"})
      if (fs::exists(sdk.parent_path() / dep))
        fs::create_symlink(sdk.parent_path() / dep, own / dep);
    sdk = own / sdk.filename();
  }
  const std::string strategy = R"({"strategyId": "bench"})";
  const std::string backtest =
      R"({"install_path": ")" + (root / "inst").string() +
      R"(", "env": "backtest", "strategy_mode": "MODE_BACKTEST", "backtest_id": "year",)"
      R"( "start_time": "2024-01-02 09:00:00", "end_time": "2024-12-31 16:00:00",)"
      R"( "initial_cash": 1000000, "log_level": 3})";
  void* lib = dlopen(sdk.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::cerr << "dlopen: " << dlerror() << "\n";
    return 2;
  }
  auto run = reinterpret_cast<RunFn>(dlsym(lib, kRunSymbol));
  EmptyStrategy s;
  std::cout.setstate(std::ios::failbit);  // the engine's banner lines
  run(&s, strategy.c_str(), backtest.c_str());
  std::cout.clear();
  std::error_code ec;
  fs::remove_all(root, ec);
  const double layoutNs = std::chrono::duration<double, std::nano>(s.first - s.initDone).count();
  const double fireNs = std::chrono::duration<double, std::nano>(s.stopped - s.first).count();
  std::printf("RESULT %ld %ld %.0f %.0f\n", s.bars, s.events, layoutNs, fireNs);
  std::fflush(stdout);
  _exit(0);  // the engine's exit hook has nothing left to stop
}

// items_per_second of one benchmark in Google Benchmark's JSON output.
double ItemsPerSecond(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"name\": \"" + name + "\"");
  if (at == std::string::npos) return 0;
  const size_t key = json.find("\"items_per_second\": ", at);
  return key == std::string::npos ? 0 : std::atof(json.c_str() + key + 20);
}

struct EngineResult {
  double fire = 0, layout = 0, barNs = 0;
  long bars = 0;
};

// One engine run in a process of its own; false with the output when it failed.
bool EngineRun(const fs::path& self, bool withTrade, EngineResult* run) {
  const std::string out =
      qmx_bench::Capture(self.string() + (withTrade ? " --child-trade" : " --child"));
  long b = 0, e = 0;
  double layoutNs = 0, fireNs = 0;
  const char* figures = qmx_bench::ResultFigures(out);
  if (!figures || std::sscanf(figures, "%ld %ld %lf %lf", &b, &e, &layoutNs, &fireNs) != 4 ||
      b == 0) {
    std::cerr << "engine run failed:\n" << out << "\n";
    return false;
  }
  const double timers = static_cast<double>(b / kBarsPerDay) * kTimersPerDay;
  run->bars = b;
  run->fire = timers / (fireNs / 1e9);
  run->layout = timers / (layoutNs / 1e9);
  run->barNs = fireNs / static_cast<double>(b);
  return true;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs what follows on the CPU this process is on now (children inherit it); restores on leaving.
class SameCpu {
 public:
  SameCpu() {
    pinned_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    const int cpu = sched_getcpu();
    if (!pinned_ || cpu < 0) {
      pinned_ = false;
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~SameCpu() {
    if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  SameCpu(const SameCpu&) = delete;
  SameCpu& operator=(const SameCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return Child(false);
  if (argc > 1 && std::string(argv[1]) == "--child-trade") return Child(true);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string bare = (self.parent_path() / "timer_manager_bench").string();
  constexpr int kRounds = 5;
  std::vector<double> fireRatio, layoutRatio, coldRatio, engineFire, engineLayout, barNs, bareFire,
      bareLayout, coldLayout;
  long bars = 0;
  for (int round = 0; round < kRounds; ++round) {
    SameCpu pin;
    const std::string reference =
        qmx_bench::Capture(bare +
                           " --benchmark_filter='BM_BacktestYearOfMinuteBars$|BM_LayOutYear$'"
                           " --benchmark_format=json 2>/dev/null");
    const double fire = ItemsPerSecond(reference, "BM_BacktestYearOfMinuteBars");
    const double layout = ItemsPerSecond(reference, "BM_LayOutYear");
    const std::string cold =
        qmx_bench::Capture(bare +
                           " --benchmark_filter='BM_LayOutYear$' --benchmark_min_time=0.000001"
                           " --benchmark_format=json 2>/dev/null");
    const double coldRate = ItemsPerSecond(cold, "BM_LayOutYear");
    EngineResult engine;
    if (!EngineRun(self, false, &engine)) return 1;
    if (fire <= 0 || layout <= 0) {
      std::cerr << "reference run failed:\n" << reference << "\n";
      return 1;
    }
    bars = engine.bars;
    fireRatio.push_back(engine.fire / fire);
    layoutRatio.push_back(engine.layout / layout);
    if (coldRate > 0) coldRatio.push_back(engine.layout / coldRate);
    engineFire.push_back(engine.fire);
    engineLayout.push_back(engine.layout);
    barNs.push_back(engine.barNs);
    bareFire.push_back(fire);
    bareLayout.push_back(layout);
    coldLayout.push_back(coldRate);
  }
  std::vector<double> tradeFire, tradeLayout, tradeBarNs;
  for (int i = 0; i < 3; ++i) {
    EngineResult trade;
    if (!EngineRun(self, true, &trade)) return 1;
    tradeFire.push_back(trade.fire);
    tradeLayout.push_back(trade.layout);
    tradeBarNs.push_back(trade.barNs);
  }
  auto line = [](const char* what, double engine, double reference,
                 const std::vector<double>& ratios) {
    const double ratio = Median(ratios);
    std::printf(
        "%-8s engine %12.0f timers/s   bare manager %12.0f timers/s   ratio %.2f (rounds %.2f-%.2f)"
        " (target >= 0.50) %s\n",
        what, engine, reference, ratio, *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), ratio >= 0.5 ? "ok" : "BELOW TARGET");
  };
  std::printf(
      "engine_backtest_bench: a year of one-minute bars (%ld bars), median of %d rounds, each round's reference"
      " and engine run on one CPU, each engine run in its own process\n",
      bars, kRounds);
  std::printf(
      "timetable and virtual clock: engine without a trade module (the per-day trade and evaluation work is"
      " result_tables_bench's)\n");
  line("firing", Median(engineFire), Median(bareFire), fireRatio);
  line("layout", Median(engineLayout), Median(bareLayout), layoutRatio);
  std::printf(
      "layout   bare manager's first layout in a fresh process %12.0f timers/s   engine/that %.2f (no target)\n",
      Median(coldLayout), Median(coldRatio));
  const double ns = Median(barNs);
  std::printf("bars     %.0f bars/s (%.0f ns per bar: the engine's own cost, empty strategy)\n",
              1e9 / ns, ns);
  const double tf = Median(tradeFire);
  std::printf(
      "with the trade module (information, no target): firing %.0f timers/s (%.2f of the bare manager),"
      " layout %.0f timers/s, %.0f bars/s\n",
      tf, tf / Median(bareFire), Median(tradeLayout), 1e9 / Median(tradeBarNs));
  return 0;
}
