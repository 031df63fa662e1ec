// What the benchmark drivers share for the work they run in child processes (the engine serves
// one run per process): a child's script written to a file, its standard output, the "RESULT ..."
// line it prints its figures on, and the Python a child's strategy script is built from. For the
// driver's own thread; nothing here throws: a child that cannot be started or printed no figures
// answers "" or nullptr, and the driver reports that run as failed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qmx_bench {

// Writes a child's script to `path`; a file that cannot be written is left out (the child's run
// then fails and is reported as such).
inline void WriteScript(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

// Writes a child's script to a file of its own in the temporary directory (its name `prefix`, this
// process's id and ".py") and answers the file's path.
inline std::string ChildScript(const std::string& prefix, const std::string& text) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  const std::string path = (dir / (prefix + std::to_string(getpid()) + ".py")).string();
  WriteScript(path, text);
  return path;
}

// Everything `cmd` (run by /bin/sh) writes to its standard output; "" when it cannot be started.
inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t k; (k = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, k);
  pclose(p);
  return out;
}

// Makes the installation a run uses at `dir` with the user's command (tools/make-install.sh over
// the build at `build`: the sample installation, the service modules linked in, the bar store
// `store`, the sample one when empty); false when it failed.
inline bool MakeInstall(const std::string& source, const std::string& build, const std::string& dir,
                        const std::string& store = "") {
  const std::string cmd = "bash " + source + "/tools/make-install.sh --build " + build + " " + dir +
                          (store.empty() ? "" : " " + store) + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Python for a child's script (os and subprocess imported, `inst` the path of a directory not yet
// made): makes the installation there with the user's command, tools/make-install.sh over the
// build (the environment's QMX_SOURCE_DIR and QMX_BINARY_DIR).
inline constexpr const char* kMakeInstall = R"PY(
subprocess.run(["bash", os.path.join(os.environ["QMX_SOURCE_DIR"], "tools", "make-install.sh"),
                "--build", os.environ["QMX_BINARY_DIR"], inst], check=True, stdout=subprocess.DEVNULL)
)PY";

// The figures of a child's output: what follows the first "RESULT ", or nullptr when it printed
// none.
inline const char* ResultFigures(const std::string& out) {
  const size_t at = out.find("RESULT ");
  return at == std::string::npos ? nullptr : out.c_str() + at + 7;
}

// Python for a child's script, placed after its `import tactic_link as tl` (with json, os and
// time imported): `clock`, the nanosecond clock the children time with; `Timed`, a strategy of
// one-minute bars that counts its bars and clocks its first OnBar (`first`) and OnStop (`stop`),
// the base of the measured strategies; and `quiet_runpy(s, sid, params)`, which runs `s` with the
// engine's console lines (standard output) sent to /dev/null and answers runpy's result, so that
// the child's own output carries only its RESULT line.
inline constexpr const char* kTimedStrategy = R"PY(
clock = time.perf_counter_ns

class Timed(tl.IStrategy):
    bars = 0
    first = None
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
    def OnEventNotify(self, ctx, event):
        pass
    def OnStop(self, ctx):
        self.stop = clock()

def quiet_runpy(s, sid, params):
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)
    rc = tl.runpy(s, json.dumps({"strategyId": sid}), json.dumps(params))
    os.dup2(saved, 1)
    return rc

def peak_kb():
    """The process's peak resident memory (VmHWM), in kB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

def run_reader(s, sid, inst, backtest_id, start, end):
    """Backtests the reader `s` (bars, stop, peak, reads, total) over the window, prints
    "RESULT bars ns peak_kb reads total" and ends the process."""
    params = {"install_path": inst, "env": "backtest", "strategy_mode": 3,
              "backtest_id": backtest_id, "start_time": start, "end_time": end,
              "initial_cash": 1000000, "log_level": 3}
    rc = quiet_runpy(s, sid, params)
    took = s.stop - s.first if s.first else 0
    print("RESULT %d %d %d %d %r" % (s.bars, took, s.peak, s.reads, s.total), flush=True)
    os._exit(0 if rc == 0 else 1)
)PY";

}  // namespace qmx_bench
