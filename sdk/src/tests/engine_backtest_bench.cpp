// A year of one-minute bars through the engine with an empty C++ strategy, against the bare timer
// manager measured in the same run (timer_manager_bench): timers fired per second, timetable
// layout (SetDefSchedule) per timer, and the engine's own cost per bar.
//
// The engine serves one run per process, so every measured run is a child process of its own
// (this program with --child); start-up (service host, market rules, trading days) is outside the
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
#include <dlfcn.h>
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
  fs::copy(QMX_SAMPLE_INSTALL, root / "inst", fs::copy_options::recursive);
  fs::path sdk = QMXSDK_LIBRARY;
  if (!withTrade) {
    // The trade module is loaded from the directory of the library only: a copy of the library
    // with its client libraries linked beside it runs without one.
    const fs::path own = root / "sdk";
    fs::create_directories(own);
    fs::copy_file(sdk, own / sdk.filename());
    for (const char* dep : {"libqmxclient.so", "libqmxproto.so"})
      if (fs::exists(sdk.parent_path() / dep)) fs::create_symlink(sdk.parent_path() / dep, own / dep);
    sdk = own / sdk.filename();
  }
  for (const char* d : {"Users", "Temporary"}) fs::create_directories(root / "inst" / d);
  const std::string strategy = R"({"strategyId": "bench"})";
  const std::string backtest = R"({"install_path": ")" + (root / "inst").string() +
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

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// items_per_second of one benchmark in Google Benchmark's JSON output.
double ItemsPerSecond(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"name\": \"" + name + "\"");
  if (at == std::string::npos) return 0;
  const size_t key = json.find("\"items_per_second\": ", at);
  return key == std::string::npos ? 0 : std::atof(json.c_str() + key + 20);
}

struct Runs {
  double fire = 0, layout = 0, barNs = 1e300;
  long bars = 0;
};

// Best of three engine runs, each in a process of its own; false with the output when one failed.
bool Measure(const fs::path& self, bool withTrade, Runs* runs) {
  for (int i = 0; i < 3; ++i) {
    const std::string out = Capture(self.string() + (withTrade ? " --child-trade" : " --child"));
    long b = 0, e = 0;
    double layoutNs = 0, fireNs = 0;
    const size_t at = out.find("RESULT ");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "RESULT %ld %ld %lf %lf", &b, &e, &layoutNs, &fireNs) != 4 || b == 0) {
      std::cerr << "engine run failed:\n" << out << "\n";
      return false;
    }
    runs->bars = b;
    const double timers = static_cast<double>(b / kBarsPerDay) * kTimersPerDay;
    runs->fire = std::max(runs->fire, timers / (fireNs / 1e9));
    runs->layout = std::max(runs->layout, timers / (layoutNs / 1e9));
    runs->barNs = std::min(runs->barNs, fireNs / static_cast<double>(b));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return Child(false);
  if (argc > 1 && std::string(argv[1]) == "--child-trade") return Child(true);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string reference = Capture((self.parent_path() / "timer_manager_bench").string() +
                                        " --benchmark_format=json --benchmark_repetitions=3"
                                        " --benchmark_report_aggregates_only=true 2>/dev/null");
  const double bareFire = ItemsPerSecond(reference, "BM_BacktestYearOfMinuteBars_median");
  const double bareLayout = ItemsPerSecond(reference, "BM_LayOutYear_median");
  double coldLayout = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string cold = Capture((self.parent_path() / "timer_manager_bench").string() +
                                     " --benchmark_filter=BM_LayOutYear --benchmark_min_time=0.000001"
                                     " --benchmark_format=json 2>/dev/null");
    coldLayout = std::max(coldLayout, ItemsPerSecond(cold, "BM_LayOutYear"));
  }
  Runs clock, trade;
  if (!Measure(self, false, &clock) || !Measure(self, true, &trade)) return 1;
  auto line = [](const char* what, double engine, double bare) {
    const double ratio = bare > 0 ? engine / bare : 0;
    std::printf("%-8s engine %12.0f timers/s   bare manager %12.0f timers/s   ratio %.2f (target >= 0.50) %s\n", what,
                engine, bare, ratio, ratio >= 0.5 ? "ok" : "BELOW TARGET");
  };
  std::printf("engine_backtest_bench: a year of one-minute bars (%ld bars), best of 3 runs, each in its own process\n",
              clock.bars);
  std::printf("timetable and virtual clock: engine without a trade module (the per-day trade and evaluation work is"
              " result_tables_bench's)\n");
  line("firing", clock.fire, bareFire);
  line("layout", clock.layout, bareLayout);
  std::printf("layout   bare manager's first layout in a fresh process %12.0f timers/s   engine/that %.2f (no target)\n",
              coldLayout, coldLayout > 0 ? clock.layout / coldLayout : 0);
  std::printf("bars     %.0f bars/s (%.0f ns per bar: the engine's own cost, empty strategy)\n", 1e9 / clock.barNs,
              clock.barNs);
  std::printf("with the trade module (information, no target): firing %.0f timers/s (%.2f of the bare manager),"
              " layout %.0f timers/s, %.0f bars/s\n",
              trade.fire, bareFire > 0 ? trade.fire / bareFire : 0, trade.layout, 1e9 / trade.barNs);
  return 0;
}
