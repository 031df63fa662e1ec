// Python strategies that read their bar every minute, run through runpy over the sample store's
// one-minute bars of sh600000 for the first half of 2024 with the trade-matching stand-in present
// and "trade_time_notice" true, each run in a process of its own (the engine serves one run per
// process):
//   (a) an empty OnBar;
//   (b) the close of the last ended bar by get_price_new (count 1) each OnBar, an SMA(10)/SMA(30)
//       cross kept in Python, buy 100 / sell all by TradeOrderB;
//   (c) as (b), the averages from get_price_new (count 30) each bar;
//   (d) Python work (fib(14)) in each OnBar, over January 2024;
//   (e) the same work in the Notify of an asynchronous Invoke made each OnBar (the engine waits
//       for it before the next bar), over January 2024.
// Per bar = the time from the first OnBar to OnStop over the OnBar calls, printed against a bare
// PyObject_Vectorcall of a Python method with two arguments measured in this process, and their
// ratio. Targets: (a) <= 40 bare calls a bar, (b) <= 250, (c) <= 400, (d) and (e) none; the work
// itself, timed where it runs, in (e) against (d) run in the same rounds: <= 1.05 (a Notify's
// Python code runs at the speed it runs in OnBar; the median of the rounds). A further run of (b)
// with clocks around its parts prints where a bar's time goes: the data read (get_price_new), the
// strategy's own Python (OnBar less the read), the engine between two bars of a day (the two
// trade-time notices, the clock, the call) and the day's end (the gaps across days: trade end,
// evaluation, trade begin), each per bar; its clocks add to its total. Last, a one-day run (first
// OnBar to OnStop) with four threads looping on an asynchronous Invoke from its second bar, against
// the same run alone (no target: the threads must not hold the run up without bound); and (f) an
// empty OnBar over January with 16 notifies asleep outside Python (on pipe clients' threads) from
// its first bar, against the same run without them (the engine looks at each sleeping notify once
// before each callback; side by side, the cost a notify a bar against the other build's: target
// <= 2.2 against a build whose look reads the thread's call alone).
//
// QMX_BENCH_ONLY=f runs (f) alone (side by side too).
//
// With QMX_BENCH_INSTRUCTIONS=1 (valgrind on PATH) each of (a)-(e) also runs once per build under
// callgrind, collecting only inside the engine's clock task, and prints its instructions a bar.
//
// Side by side: with QMX_BENCH_AGAINST naming another build directory (configured and built with
// `make build`, e.g. of an earlier commit in a worktree of its own), every run is made in both
// builds, the two alternating within each round (each build's module, installation and stand-ins,
// this benchmark's strategies), and each mode prints the other build's time a bar and the ratio of
// this build's to it (target <= 1.1). Pin the benchmark to cores (taskset) to keep both builds on
// the same ones: the runs inherit them.
#include <pybind11/embed.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_child.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

// The child: one run of one strategy; prints "RESULT bars ns orders [data strategy between
// dayend | work works]": the split's parts, or the work's time and count. Its script: this
// set-up, the installation (qmx_bench::kMakeInstall), the shared
// strategy base (qmx_bench::kTimedStrategy), the strategies.
constexpr const char* kSetUp = R"PY(
import json, os, shutil, subprocess, sys, tempfile, threading, time
mode = sys.argv[1]
sys.path.insert(0, os.environ["QMX_PYMODULE_DIR"])
import tactic_link as tl
root = tempfile.mkdtemp(prefix="qmxstratbench-")
inst = os.path.join(root, "inst")
)PY";

constexpr const char* kStrategies = R"PY(
CODE, END = "sh600000", "2030-01-01 00:00:00"
SID, BID = "bench", "half"
get = tl.get_price_new
order = tl.TradeOrderB

class Empty(Timed):
    orders = 0

class Cross(Empty):
    def __init__(self):
        super().__init__()
        self.closes = []
        self.s10 = self.s30 = 0.0
        self.above = None
        self.held = 0
    def trade(self, now, close):
        c = self.closes
        c.append(close)
        self.s10 += close
        self.s30 += close
        n = len(c)
        if n > 10:
            self.s10 -= c[n - 11]
        if n > 30:
            self.s30 -= c[n - 31]
        if n < 30:
            return
        self.decide(now, self.s10 / 10, self.s30 / 30)
    def decide(self, now, short, long):
        above = short > long
        if self.above is not None and above != self.above:
            if above and self.held == 0:
                self.send(now, "1", 100)
            elif not above and self.held > 0:
                self.send(now, "2", self.held)
        self.above = above
    def send(self, now, side, qty):
        ans = order(SID, BID, "1", now, "sh", "", "2", "", "", str(qty), side, "", "", "600000", "", "")
        if len(ans) and bytes(ans["orderId"][0]):
            self.orders += 1
            self.held = self.held + qty if side == "1" else 0
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        bars = get("", END, CODE, "1m", "none", 1, False, False, False, 0)
        if len(bars):
            self.trade(bar.time, float(bars["close"][0]))

class Cross30(Cross):
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        bars = get("", END, CODE, "1m", "none", 30, False, False, False, 0)
        if len(bars) == 30:
            closes = bars["close"]  # newest first
            self.decide(bar.time, float(closes[:10].sum()) / 10, float(closes.sum()) / 30)

class Split(Cross):
    # (b) with clocks: the read, the OnBar, and the gaps between OnBars (within a day, across days).
    data = inside = within = across = 0
    left = None
    day = None
    def OnBar(self, ctx, bar):
        t0 = clock()
        day = (bar.time + 28800) // 86400
        if self.left is not None:
            if day == self.day:
                self.within += t0 - self.left
            else:
                self.across += t0 - self.left
        self.day = day
        if self.first is None:
            self.first = t0
        self.bars += 1
        t1 = clock()
        bars = get("", END, CODE, "1m", "none", 1, False, False, False, 0)
        t2 = clock()
        self.data += t2 - t1
        if len(bars):
            self.trade(bar.time, float(bars["close"][0]))
        t3 = clock()
        self.inside += t3 - t0
        self.left = t3
    def OnStop(self, ctx):
        self.stop = clock()
        if self.left is not None:
            self.within += self.stop - self.left

class Invokers(Empty):
    # A one-day run; in mode "invokers" four threads loop on Invoke from its second bar on, until
    # the run has ended (the calls then raise).
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        if self.bars == 2 and mode == "invokers":
            rpc = ctx.GetRPCClient()
            self.answer = Answer()
            def loop():
                while True:
                    try:
                        rpc.Invoke("svcdemo/echo", tl.RPCMessage(), self.answer)
                    except RuntimeError:
                        return
            for _ in range(4):
                threading.Thread(target=loop, daemon=True).start()

class Answer(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        pass

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

class Worked(Empty):
    # (d) Python work in each OnBar, clocked around the work.
    work = works = 0
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        self.fib()
    def fib(self):
        t0 = clock()
        fib(14)
        self.work += clock() - t0
        self.works += 1

class Worker(tl.IRPCNotify):
    def __init__(self, strategy):
        super().__init__()
        self.strategy = strategy
    def Notify(self, ctx, request, answer):
        self.strategy.fib()

class Notified(Worked):
    # (e) the same work in the Notify of an Invoke made each OnBar.
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
            self.rpc, self.worker = ctx.GetRPCClient(), Worker(self)
        self.bars += 1
        self.rpc.Invoke("svcdemo/echo", tl.RPCMessage(), self.worker)

class Asleep(tl.IRPCNotify):
    def __init__(self):
        super().__init__()
        self.began = threading.Event()
    def Notify(self, ctx, request, answer):
        self.began.set()
        woken.wait()

woken = threading.Event()

class Sleepers(Empty):
    # An empty OnBar over January; in mode "sleeping" 16 notifies asleep on an event from the first
    # bar to the run's end, each on a pipe client's own thread (the host's workers stay free): each
    # callback looks at each of them once. The time from the first OnBar once they sleep.
    def OnBar(self, ctx, bar):
        if self.first is None and mode == "sleeping":
            self.service = subprocess.Popen([os.environ["QMX_BINARY_DIR"] + "/bin/qmx_pipe_service",
                                             "--name", "stratbench%d" % os.getpid()])
            self.clients, self.asleep = [], [Asleep() for _ in range(16)]
            for notify in self.asleep:
                client = tl.IPCClient()
                while client.Init("stratbench%d" % os.getpid(), False) != 0:
                    time.sleep(0.01)
                request = tl.create_ipc_msg()
                request.SetData("x", 1, 1, True)
                client.Invoke("test/echo", request, notify)
                self.clients.append(client)
            for notify in self.asleep:
                notify.began.wait(30)
        super().OnBar(ctx, bar)
    def OnStop(self, ctx):
        super().OnStop(ctx)
        woken.set()
        if mode == "sleeping":
            self.service.terminate()

s = {"empty": Empty, "cross": Cross, "cross30": Cross30, "split": Split, "day": Invokers,
     "invokers": Invokers, "worked": Worked, "notified": Notified, "quiet": Sleepers,
     "sleeping": Sleepers}[mode]()
last = "2024-01-02 16:00:00" if isinstance(s, Invokers) else \
       "2024-01-31 16:00:00" if isinstance(s, (Worked, Sleepers)) else "2024-06-28 16:00:00"
params = {"install_path": inst, "env": "backtest", "strategy_mode": 3, "backtest_id": BID,
          "start_time": "2024-01-02 09:00:00", "end_time": last,
          "initial_cash": 1000000, "log_level": 3, "trade_time_notice": True}
rc = quiet_runpy(s, SID, params)
shutil.rmtree(root, ignore_errors=True)
line = "RESULT %d %d %d" % (s.bars, s.stop - s.first if s.first else 0, s.orders)
if mode == "split":
    line += " %d %d %d %d" % (s.data, s.inside - s.data, s.within, s.across)
if isinstance(s, Worked):
    line += " %d %d" % (s.work, s.works)
print(line, flush=True)
os._exit(0 if rc == 0 else 1)
)PY";

// The build a run uses: its Python module's directory, its source tree (tools/make-install.sh) and
// its build tree.
struct Build {
  std::string pymodule, source, binary;
};

// The build at `dir`: its module in lib/, its source tree as its CMake cache names it; false when
// the cache cannot be read or a path holds a character the child's command cannot quote.
bool BuildAt(const std::string& dir, Build* b) {
  FILE* f = std::fopen((dir + "/CMakeCache.txt").c_str(), "r");
  if (!f) return false;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string text(line);
    if (text.rfind(key, 0) != 0) continue;
    text.erase(0, key.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    b->source = text;
  }
  std::fclose(f);
  b->binary = dir;
  b->pymodule = dir + "/lib";
  return !b->source.empty() && (b->source + b->binary).find('\'') == std::string::npos;
}

struct Run {
  long bars = 0;
  long orders = 0;
  double perBar = 0;     // ns
  double parts[4] = {};  // split: data, strategy, between bars, day end (ns a bar)
  double perWork = 0;    // (d), (e): ns a fib(14)
};

// The middle of the figures (the mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

// The figures a mode prints after the first three: the split's four parts, the work's two.
enum class Extra { kNone = 0, kWork = 2, kSplit = 4 };

bool Parse(const std::string& out, Extra extra, Run* r) {
  const char* figures = qmx_bench::ResultFigures(out);
  if (!figures) return false;
  long bars = 0, orders = 0;
  double ns = 0, p[4] = {};
  const int want = 3 + static_cast<int>(extra);
  if (std::sscanf(figures, "%ld %lf %ld %lf %lf %lf %lf", &bars, &ns, &orders, &p[0], &p[1], &p[2],
                  &p[3]) < want ||
      bars <= 0)
    return false;
  r->bars = bars;
  r->orders = orders;
  r->perBar = ns / static_cast<double>(bars);
  if (extra == Extra::kSplit) {
    for (int i = 0; i < 4; ++i) r->parts[i] = p[i] / static_cast<double>(bars);
  } else if (extra == Extra::kWork) {
    if (p[1] <= 0) return false;
    r->perWork = p[0] / p[1];
  }
  return true;
}

// One more run of `mode` in build `b`: *best becomes it when it is the first (*any false) or the
// fastest so far; its work's time a piece joins *works. A run that fails leaves all as they are.
void RunOnce(const std::string& script, const Build& b, const char* mode, Extra extra, Run* best,
             bool* any, std::vector<double>* works = nullptr) {
  Run r;
  const std::string env = "env QMX_PYMODULE_DIR='" + b.pymodule + "' QMX_SOURCE_DIR='" + b.source +
                          "' QMX_BINARY_DIR='" + b.binary + "' ";
  if (!Parse(
          qmx_bench::Capture(env + "/usr/bin/python3 -I " + script + " " + mode + " 2>/dev/null"),
          extra, &r))
    return;
  if (works) works->push_back(r.perWork);
  if (!*any || r.perBar < best->perBar) *best = r;
  *any = true;
}

// The total a callgrind output file names ("summary:" or "totals:"), or -1.
double CallgrindTotal(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  double total = -1;
  char line[512];
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "summary:", 8) == 0 || std::strncmp(line, "totals:", 7) == 0)
      total = std::atof(std::strchr(line, ':') + 1);
  std::fclose(f);
  return total;
}

// Instructions a bar of one run of `mode` in build `b` under callgrind, collecting only inside the
// engine's clock task (the bar loop on the engine thread: the OnBar calls, the notices, the days'
// ends), or -1 when the run failed.
double InstructionsPerBar(const std::string& script, const Build& b, const char* mode, Extra extra) {
  const std::string out = script + ".callgrind." + mode;
  const std::string env = "env QMX_PYMODULE_DIR='" + b.pymodule + "' QMX_SOURCE_DIR='" + b.source +
                          "' QMX_BINARY_DIR='" + b.binary + "' ";
  Run r;
  const bool ran = Parse(qmx_bench::Capture(env + "valgrind --tool=callgrind --callgrind-out-file=" + out +
                                            " '--toggle-collect=CStrategyEngine::RunBacktestClock*' /usr/bin/python3 -I " +
                                            script + " " + mode + " 2>/dev/null"),
                         extra, &r);
  const double total = ran ? CallgrindTotal(out) : -1;
  std::remove(out.c_str());
  return total < 0 ? -1 : total / static_cast<double>(r.bars);
}

// `base` and `mode` of build `b` run in turns over the rounds, the best of each; false, said under
// `label`, when either never ran.
bool RunBeside(const std::string& script, const Build& b, const char* base, const char* mode,
               int rounds, const char* label, Run* baseRun, Run* modeRun) {
  bool anyBase = false, anyMode = false;
  for (int i = 0; i < rounds; ++i) {
    RunOnce(script, b, base, Extra::kNone, baseRun, &anyBase);
    RunOnce(script, b, mode, Extra::kNone, modeRun, &anyMode);
  }
  if (anyBase && anyMode) return true;
  std::printf("%-52s run failed\n", label);
  return false;
}

double NsPer(Clock::time_point a, Clock::time_point b, long n) {
  return std::chrono::duration<double, std::nano>(b - a).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
  py::initialize_interpreter(&config, 0, nullptr, false);
  double bare = 1e30;
  {
    // The reference: a bare call of a Python method with two arguments (self, ctx, bar).
    py::dict scope;
    py::exec(R"(
class S:
    def OnBar(self, ctx, bar):
        pass
s = S()
)",
             scope);
    py::object fn = scope["S"].attr("OnBar");
    py::object self = scope["s"];
    py::object bar = py::int_(0);
    PyObject* args[3] = {self.ptr(), Py_None, bar.ptr()};
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      for (long i = 0; i < n; ++i) {
        PyObject* r = PyObject_Vectorcall(fn.ptr(), args, 3, nullptr);
        Py_DECREF(r);
      }
      bare = std::min(bare, NsPer(t0, Clock::now(), n));
    }
  }
  std::printf("reference  bare PyObject_Vectorcall of a method with two arguments: %.1f ns/call\n",
              bare);

  const Build self{QMX_PYMODULE_DIR, QMX_SOURCE_DIR, QMX_BINARY_DIR};
  Build other;
  const char* against = std::getenv("QMX_BENCH_AGAINST");
  const bool compare = against && *against;
  if (compare && !BuildAt(against, &other)) {
    std::printf("QMX_BENCH_AGAINST=%s: no build there (its CMakeCache.txt names no source tree)\n",
                against);
    std::fflush(stdout);
    std::_Exit(1);
  }
  if (compare) std::printf("side by side against the build at %s (alternating runs)\n", against);
  const std::string script = qmx_bench::ChildScript(
      "qmxstratbench-",
      std::string(kSetUp) + qmx_bench::kMakeInstall + qmx_bench::kTimedStrategy + kStrategies);
  struct Case {
    const char* mode;
    const char* label;
    double target;  // bare calls a bar; 0: no target
    Extra extra;
  };
  const Case cases[] = {
      {"empty", "(a) empty OnBar", 40, Extra::kNone},
      {"cross", "(b) get_price_new(count 1), SMA(10)/SMA(30) cross", 250, Extra::kNone},
      {"cross30", "(c) get_price_new(count 30), SMA(10)/SMA(30) cross", 400, Extra::kNone},
      {"worked", "(d) fib(14) in OnBar, January", 0, Extra::kWork},
      {"notified", "(e) fib(14) in a Notify of each OnBar's Invoke", 0, Extra::kWork},
      {"split", "(b) with clocks around its parts", 0, Extra::kSplit}};
  constexpr double kRatioTarget = 1.1;
  constexpr double kWorkRatioTarget = 1.05;
  const char* names[4] = {"data read (get_price_new)", "strategy (OnBar less the read)",
                          "between two bars of a day (2 notices, clock, call)",
                          "day end (spread over its bars)"};
  bool ok = true;
  // QMX_BENCH_ONLY=f runs (f) alone.
  const char* only = std::getenv("QMX_BENCH_ONLY");
  const bool onlySleeping = only && std::strcmp(only, "f") == 0;
  for (const Case& c : cases) {
    if (onlySleeping) break;
    // Best of the rounds, every run a process of its own; side by side the builds take turns
    // going first. The work's time is the median of the rounds: each run's is a mean over its
    // bars, and a round that happens to run alone on the machine would set the least. (e)'s is
    // set against (d)'s in runs of this build made in the same rounds, under the same load.
    Run best, otherBest, inOnBar;
    bool any = false, otherAny = false, anyInOnBar = false;
    std::vector<double> works, otherWorks, onBarWorks;
    const bool againstOnBar = std::strcmp(c.mode, "notified") == 0;
    for (int i = 0; i < rounds; ++i) {
      const bool otherFirst = compare && i % 2 == 1;
      if (otherFirst) RunOnce(script, other, c.mode, c.extra, &otherBest, &otherAny, &otherWorks);
      RunOnce(script, self, c.mode, c.extra, &best, &any, &works);
      if (againstOnBar) RunOnce(script, self, "worked", c.extra, &inOnBar, &anyInOnBar, &onBarWorks);
      if (compare && !otherFirst)
        RunOnce(script, other, c.mode, c.extra, &otherBest, &otherAny, &otherWorks);
    }
    best.perWork = Median(works);
    otherBest.perWork = Median(otherWorks);
    const double workInOnBar = Median(onBarWorks);
    if (!any || (compare && !otherAny)) {
      std::printf("%-52s run failed%s\n", c.label, any ? " in the other build" : "");
      ok = false;
      continue;
    }
    const double calls = best.perBar / bare;
    const double ratio = compare ? best.perBar / otherBest.perBar : 0;
    if (c.extra != Extra::kSplit) {
      std::printf("%-52s %ld bars, %ld orders: %.0f ns/bar = %.1f bare calls", c.label, best.bars,
                  best.orders, best.perBar, calls);
      if (c.target > 0)
        std::printf(" (target <= %.0f) %s", c.target, calls <= c.target ? "ok" : "OVER TARGET");
      std::printf("\n");
      if (c.extra == Extra::kWork) {
        std::printf("  %-50s %.0f ns", "the work, fib(14), where it runs", best.perWork);
        if (workInOnBar > 0) {
          const double w = best.perWork / workInOnBar;
          std::printf("; against OnBar's %.0f ns: ratio %.2f (target <= %.2f) %s", workInOnBar, w,
                      kWorkRatioTarget, w <= kWorkRatioTarget ? "ok" : "OVER TARGET");
        }
        std::printf("\n");
      }
      if (compare) {
        std::printf("  %-50s %ld bars, %ld orders: %.0f ns/bar; ratio %.2f (target <= %.1f) %s\n",
                    "the other build", otherBest.bars, otherBest.orders, otherBest.perBar, ratio,
                    kRatioTarget, ratio <= kRatioTarget ? "ok" : "OVER TARGET");
        if (c.extra == Extra::kWork)
          std::printf("  %-50s %.0f ns\n", "the other build's work", otherBest.perWork);
      }
    } else {
      std::printf("%-52s %.0f ns/bar = %.1f bare calls", c.label, best.perBar, calls);
      if (compare) std::printf("; the other build %.0f ns/bar, ratio %.2f", otherBest.perBar, ratio);
      std::printf("\n");
      for (int i = 0; i < 4; ++i) {
        std::printf("  %-50s %8.0f ns/bar = %6.1f bare calls", names[i], best.parts[i],
                    best.parts[i] / bare);
        if (compare) std::printf("; the other build %8.0f ns/bar", otherBest.parts[i]);
        std::printf("\n");
      }
    }
  }
  if (const char* counting = std::getenv("QMX_BENCH_INSTRUCTIONS");
      !onlySleeping && counting && std::strcmp(counting, "1") == 0) {
    // Each mode once per build under callgrind: instructions a bar of the bar loop.
    for (const Case& c : cases) {
      if (c.extra == Extra::kSplit) continue;
      const double mine = InstructionsPerBar(script, self, c.mode, c.extra);
      std::printf("%-52s instructions a bar: %.0f", c.label, mine);
      if (compare) {
        const double theirs = InstructionsPerBar(script, other, c.mode, c.extra);
        std::printf("; the other build %.0f, ratio %.3f", theirs, theirs > 0 ? mine / theirs : 0);
      }
      std::printf("\n");
      std::fflush(stdout);
      if (mine < 0) ok = false;
    }
  }
  if (!onlySleeping) {
    // A one-day run with four threads looping on Invoke from its second bar (their answers' notifies
    // taking the interpreter lock at each hand-off, a bounded number a callback) against the run
    // alone: the time from its first OnBar to OnStop, best of the rounds.
    Run alone, invoked;
    const char* label = "one day, four threads looping on Invoke";
    if (!RunBeside(script, self, "day", "invokers", rounds, label, &alone, &invoked)) {
      ok = false;
    } else {
      const double a = alone.perBar * static_cast<double>(alone.bars) / 1e9;
      const double b = invoked.perBar * static_cast<double>(invoked.bars) / 1e9;
      std::printf("%-52s %ld bars: %.3f s against %.3f s alone (%.1f times)\n", label, invoked.bars, b, a, b / a);
    }
  }
  {
    // An empty OnBar over January with 16 notifies asleep outside Python from the first bar against
    // the same run without them: before each callback the engine looks at each sleeping notify's
    // thread once (two reads of its /proc entries: the state, then the call). Side by side, the
    // other build's runs take turns with this one's in each round, and the ratio of the two costs
    // a notify a bar is printed: at most 2.2 against a build whose look reads the call alone (the
    // look before the state was read too, which a thread woken and not yet run needs).
    constexpr double kSleepingRatioTarget = 2.2;
    Run quiet, sleeping, otherQuiet, otherSleeping;
    bool anyQuiet = false, anySleeping = false, otherAnyQuiet = false, otherAnySleeping = false;
    const char* label = "(f) empty OnBar, 16 notifies asleep, January";
    for (int i = 0; i < rounds; ++i) {
      const bool otherFirst = compare && i % 2 == 1;
      for (int turn = 0; turn < (compare ? 2 : 1); ++turn) {
        if ((turn == 0) != otherFirst) {
          RunOnce(script, self, "quiet", Extra::kNone, &quiet, &anyQuiet);
          RunOnce(script, self, "sleeping", Extra::kNone, &sleeping, &anySleeping);
        } else {
          RunOnce(script, other, "quiet", Extra::kNone, &otherQuiet, &otherAnyQuiet);
          RunOnce(script, other, "sleeping", Extra::kNone, &otherSleeping, &otherAnySleeping);
        }
      }
    }
    if (!anyQuiet || !anySleeping || (compare && (!otherAnyQuiet || !otherAnySleeping))) {
      std::printf("%-52s run failed%s\n", label,
                  anyQuiet && anySleeping ? " in the other build" : "");
      ok = false;
    } else {
      const double mine = (sleeping.perBar - quiet.perBar) / 16;
      std::printf(
          "%-52s %ld bars: %.0f ns/bar against %.0f ns/bar without them (%.0f ns a notify a bar)\n",
          label, sleeping.bars, sleeping.perBar, quiet.perBar, mine);
      if (compare) {
        const double theirs = (otherSleeping.perBar - otherQuiet.perBar) / 16;
        std::printf(
            "  %-50s %.0f ns/bar against %.0f ns/bar (%.0f ns a notify a bar); ratio %.2f (target "
            "<= %.1f against a build that reads the call alone)\n",
            "the other build", otherSleeping.perBar, otherQuiet.perBar, theirs, mine / theirs,
            kSleepingRatioTarget);
      }
    }
  }
  std::remove(script.c_str());
  // The interpreter is not finalised (numpy does not survive it); exit at once.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
