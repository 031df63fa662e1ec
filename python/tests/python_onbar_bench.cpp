// The strategy trampoline's hot path: N bars through IStrategy::OnBar to an empty Python OnBar,
// against N bare PyObject_Vectorcall calls of the same function measured in the same run.
// Target: per bar within 2x the bare call. Also reported: an OnBar that keeps every bar (a fresh
// Bar each time), and a year of one-minute bars through runpy with an empty Python OnBar beside the
// engine's empty C++ strategy (engine_backtest_bench --child), each in a process of its own and
// both without a trade module: the whole run's cost per bar against the bare call (target: at
// most 12 bare calls).
#include <pybind11/embed.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Registrations.h"
#include "Trampolines.h"
#include "bench_child.h"
#include "strategy/DataCenterRecords.h"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(tactic_link, m) { tl::DefineTacticLink(m); }

namespace {

using Clock = std::chrono::steady_clock;

// "RESULT bars ... fireNs" of a child's output: ns per bar from the first callback to OnStop.
double PerBar(const std::string& out, long* bars, bool engineForm) {
  const char* figures = qmx_bench::ResultFigures(out);
  if (!figures) return 0;
  long b = 0, e = 0;
  double layout = 0, fire = 0;
  if (engineForm) {
    if (std::sscanf(figures, "%ld %ld %lf %lf", &b, &e, &layout, &fire) != 4) return 0;
  } else if (std::sscanf(figures, "%ld %lf", &b, &fire) != 2) {
    return 0;
  }
  *bars = b;
  return b > 0 ? fire / static_cast<double>(b) : 0;
}

// A year of one-minute bars through runpy with an empty Python OnBar (run by /usr/bin/python3).
// The script: this set-up, the installation (qmx_bench::kMakeInstall), the shared strategy base
// (qmx_bench::kTimedStrategy), the run.
constexpr const char* kYearSetUp = R"PY(
import json, os, shutil, subprocess, sys, tempfile, time
root = tempfile.mkdtemp(prefix="qmxpybench-")
# Like the engine's C++ year printed beside it: the module and the library copied into a directory
# of their own, where no trade-matching module sits beside the library, so the per-day trade and
# evaluation work (result_tables_bench) stays out of the per-bar figure.
src = os.environ["QMX_PYMODULE_DIR"]
mod = os.path.join(root, "mod")
os.makedirs(mod)
for f in os.listdir(src):
    if f.startswith("tactic_link") or f == "libqmxsdk.so":
        shutil.copy2(os.path.join(src, f), mod)
    elif f in ("libqmxclient.so", "libqmxproto.so"):
        os.symlink(os.path.join(src, f), os.path.join(mod, f))
sys.path.insert(0, mod)
import tactic_link as tl
inst = os.path.join(root, "inst")
)PY";

constexpr const char* kYearRun = R"PY(
s = Timed()
params = {"install_path": inst, "env": "backtest", "strategy_mode": 3, "backtest_id": "year",
          "start_time": "2024-01-02 09:00:00", "end_time": "2024-12-31 16:00:00",
          "initial_cash": 1000000, "log_level": 3}
quiet_runpy(s, "bench", params)
shutil.rmtree(root, ignore_errors=True)
print("RESULT %d %d" % (s.bars, s.stop - s.first), flush=True)
os._exit(0)
)PY";

double NsPer(Clock::time_point a, Clock::time_point b, long n) {
  return std::chrono::duration<double, std::nano>(b - a).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
  py::initialize_interpreter(&config, 0, nullptr, false);
  {
    py::dict scope;
    scope["tl"] = py::module_::import("tactic_link");
    py::exec(R"(
class Empty(tl.IStrategy):
    def OnBar(self, ctx, bar):
        pass
class Keeper(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars = []
    def OnBar(self, ctx, bar):
        self.bars.append(bar)
empty = Empty()
keeper = Keeper()
)",
             scope);
    py::object empty = scope["empty"];
    auto* strategy = empty.cast<IStrategy*>();
    DCBarAns bar{};
    bar.close = 10.f;
    strategy->OnBar(nullptr, &bar);  // warm: the override is looked up once

    py::object fn = scope["Empty"].attr("OnBar");
    py::object barObj = py::cast(bar);
    PyObject* args[3] = {empty.ptr(), Py_None, barObj.ptr()};
    double best = 1e30, bestBare = 1e30;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      for (long i = 0; i < n; ++i) {
        PyObject* r = PyObject_Vectorcall(fn.ptr(), args, 3, nullptr);
        Py_DECREF(r);
      }
      auto t1 = Clock::now();
      for (long i = 0; i < n; ++i) {
        bar.time = static_cast<uint32_t>(i);
        strategy->OnBar(nullptr, &bar);
      }
      auto t2 = Clock::now();
      bestBare = std::min(bestBare, NsPer(t0, t1, n));
      best = std::min(best, NsPer(t1, t2, n));
    }
    auto* keeper = scope["keeper"].cast<IStrategy*>();
    const long nk = n / 4;
    auto k0 = Clock::now();
    for (long i = 0; i < nk; ++i) keeper->OnBar(nullptr, &bar);
    auto k1 = Clock::now();

    const double ratio = best / bestBare;
    std::printf("reference  bare PyObject_Vectorcall of OnBar: %.1f ns/call\n", bestBare);
    std::printf("measured   IStrategy::OnBar -> empty Python OnBar: %.1f ns/bar\n", best);
    std::printf("ratio      %.2f (target <= 2.00) %s\n", ratio,
                ratio <= 2.0 ? "ok" : "OVER TARGET");
    std::printf("reported   OnBar keeping every bar (fresh Bar each): %.1f ns/bar\n",
                NsPer(k0, k1, nk));

    // The year: best of 3 runs of each, every run a process of its own.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    setenv("QMX_PYMODULE_DIR", QMX_PYMODULE_DIR, 1);
    setenv("QMX_SOURCE_DIR", QMX_SOURCE_DIR, 1);
    setenv("QMX_BINARY_DIR", QMX_BINARY_DIR, 1);
    const std::string script = qmx_bench::ChildScript(
        "qmxpybench-",
        std::string(kYearSetUp) + qmx_bench::kMakeInstall + qmx_bench::kTimedStrategy + kYearRun);
    double py = 1e30, cpp = 1e30;
    long pyBars = 0, cppBars = 0;
    for (int i = 0; i < 3; ++i) {
      const double p = PerBar(qmx_bench::Capture("/usr/bin/python3 -I " + script + " 2>/dev/null"),
                              &pyBars, false);
      const double c =
          PerBar(qmx_bench::Capture((self.parent_path() / "engine_backtest_bench").string() +
                                    " --child 2>/dev/null"),
                 &cppBars, true);
      if (p > 0) py = std::min(py, p);
      if (c > 0) cpp = std::min(cpp, c);
    }
    std::remove(script.c_str());
    if (py < 1e30) {
      const double calls = py / bestBare;
      std::printf(
          "year       runpy, empty Python OnBar: %ld bars, %.1f ns/bar = %.1f bare calls (target <= 12) %s\n",
          pyBars, py, calls, calls <= 12.0 ? "ok" : "OVER TARGET");
    } else {
      std::printf("year       runpy run failed\n");
    }
    if (cpp < 1e30)
      std::printf("beside     engine, empty C++ strategy: %ld bars, %.1f ns/bar\n", cppBars, cpp);
  }
  // The interpreter is not finalised (numpy does not survive it); exit at once.
  std::fflush(stdout);
  std::_Exit(0);
}
