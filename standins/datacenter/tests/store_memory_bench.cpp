// The data-center stand-in's memory limit on the path a user takes: a store of one-minute bars of
// 200 codes over a quarter (2024-01-02 to 2024-03-29, the sample's trading days, 240 bars a day)
// generated here, an installation made by tools/make-install.sh with that store, and a Python
// strategy run by runpy that reads the last 10 one-minute bars of every code on each bar
// (get_price_new), each run in a process of its own:
//   baseline   the same reads of 200 codes the store does not hold (the process with the whole
//              read path, nothing to keep);
//   unlimited  "memory_limit_mb" far above what the copy takes;
//   limited    "memory_limit_mb" a fifth of what whole copies of the 200 codes take.
// Printed: per bar time and peak memory (VmHWM) of each, and the checks: the limited run's peak
// within the limit plus the baseline's peak; its per-bar time at most 2 times the unlimited run's
// (the reference, measured in the same run; best of the rounds); the same closes read by both.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCodes = 200;
constexpr int kBarsPerDay = 240;
constexpr int64_t kQuarterFrom = 1704124800;  // 2024-01-02 00:00 China time
constexpr int64_t kQuarterTo = 1711728000;    // 2024-03-30 00:00 China time
constexpr double kRecordBytes = 40 + 8;       // a kept bar: its record and its time

bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "store_memory_bench: %s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

// The generated store: the sample's daily bars of the benchmark index (the trading days and the
// daily evaluation) and a random walk of one-minute bars per code; answers its rows of minute bars
// per code (0 on failure).
long Generate(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  bool ok =
      Exec(db, "PRAGMA journal_mode=DELETE") && Exec(db, "PRAGMA synchronous=OFF") &&
      Exec(db,
           "CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, "
           "open REAL NOT NULL, close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, "
           "volume REAL NOT NULL, money REAL NOT NULL, pre_close REAL NOT NULL, "
           "status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0, "
           "PRIMARY KEY (code, unit, time)) WITHOUT ROWID") &&
      Exec(db, ("ATTACH '" + std::string(QMX_SAMPLE_BARS) + "' AS sample").c_str()) &&
      Exec(db, "INSERT INTO bars SELECT * FROM sample.bars WHERE code = 'sh000001' AND unit = 2");
  std::vector<int64_t> days;
  sqlite3_stmt* st = nullptr;
  if (ok && sqlite3_prepare_v2(
                db,
                "SELECT time FROM bars WHERE code = 'sh000001' AND unit = 2 AND time >= ?1 AND "
                "time < ?2 ORDER BY time",
                -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, kQuarterFrom);
    sqlite3_bind_int64(st, 2, kQuarterTo);
    while (sqlite3_step(st) == SQLITE_ROW) days.push_back(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  st = nullptr;
  ok = ok && !days.empty() && Exec(db, "DETACH sample") && Exec(db, "BEGIN") &&
       sqlite3_prepare_v2(db,
                          "INSERT INTO bars VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0)",
                          -1, &st, nullptr) == SQLITE_OK;
  uint64_t state = 88172645463325252ull;
  for (int c = 0; ok && c < kCodes; ++c) {
    const std::string code = "sh" + std::to_string(600000 + c);
    double price = 5.0 + c % 50;
    for (const int64_t day : days) {
      for (int k = 1; k <= kBarsPerDay; ++k) {
        // 09:31 .. 11:30 and 13:01 .. 15:00 China time.
        const int64_t minute = k <= 120 ? 9 * 60 + 30 + k : 13 * 60 + (k - 120);
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const double move = (static_cast<double>(state % 2001) - 1000.0) / 1000.0 * 0.002;
        const double open = price, close = price * (1 + move);
        sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, day + minute * 60);
        sqlite3_bind_double(st, 3, open);
        sqlite3_bind_double(st, 4, close);
        sqlite3_bind_double(st, 5, std::min(open, close) * 0.999);
        sqlite3_bind_double(st, 6, std::max(open, close) * 1.001);
        sqlite3_bind_double(st, 7, 1000.0 + static_cast<double>(state % 5000));
        sqlite3_bind_double(st, 8, close * 1000.0);
        sqlite3_bind_double(st, 9, open);
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
        price = close;
        if (!ok) break;
      }
      if (!ok) break;
    }
  }
  sqlite3_finalize(st);
  ok = ok && Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok ? static_cast<long>(days.size()) * kBarsPerDay : 0;
}

// The child's script: this set-up, the shared strategy base (qmx_bench::kTimedStrategy), the
// reader.
constexpr const char* kSetUp = R"PY(
import json, os, sys, time
mode, inst, sid = sys.argv[1], sys.argv[2], sys.argv[3]
import tactic_link as tl
)PY";

constexpr const char* kReader = R"PY(
CODES = ["sh%d" % ((700000 if mode == "absent" else 600000) + c) for c in range(200)]
END = "2030-01-01 00:00:00"
get = tl.get_price_new

class Reader(Timed):
    stop = 0
    reads = 0
    total = 0.0
    peak = 0
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        for code in CODES:
            b = get("", END, code, "1m", "none", 10, False, False, False, 0)
            self.reads += len(b)
            if len(b):
                self.total += float(b["close"].sum())
    def OnStop(self, ctx):
        self.stop = clock()
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    self.peak = int(line.split()[1])

s = Reader()
params = {"install_path": inst, "env": "backtest", "strategy_mode": 3, "backtest_id": "quarter",
          "start_time": "2024-01-02 09:00:00", "end_time": "2024-03-29 16:00:00",
          "initial_cash": 1000000, "log_level": 3}
rc = quiet_runpy(s, sid, params)
print("RESULT %d %d %d %d %r" % (s.bars, s.stop - s.first if s.first else 0, s.peak, s.reads, s.total), flush=True)
os._exit(0 if rc == 0 else 1)
)PY";

struct Run {
  long bars = 0;
  double perBar = 0;  // ns
  long peakKb = 0;
  long reads = 0;
  std::string total;
};

bool Parse(const std::string& out, Run* r) {
  const char* figures = qmx_bench::ResultFigures(out);
  if (!figures) return false;
  long bars = 0, peak = 0, reads = 0;
  double ns = 0;
  char total[64] = {};
  if (std::sscanf(figures, "%ld %lf %ld %ld %63s", &bars, &ns, &peak, &reads, total) != 5 ||
      bars <= 0)
    return false;
  r->bars = bars;
  r->perBar = ns / static_cast<double>(bars);
  r->peakKb = peak;
  r->reads = reads;
  r->total = total;
  return true;
}

// An installation made by the user's command, with the generated store and the limit in the
// stand-in's own parameters.
bool Install(const fs::path& dir, const std::string& store, double limitMb) {
  if (!qmx_bench::MakeInstall(QMX_SOURCE_DIR, QMX_BINARY_DIR, dir.string(), store)) return false;
  std::ofstream out(
      dir / "Python" / "Lib" / "site-packages" / "qmxsdk" / "moudles" / "qmxdatacenter.json",
      std::ios::trunc);
  char limit[64];
  std::snprintf(limit, sizeof limit, "%.3f", limitMb);
  out << "{\"record\": \"%Temporary%/datacenter_standin.txt\", \"memory_limit_mb\": " << limit
      << "}\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  char tmpl[] = "/tmp/qmxstorebench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return 1;
  const fs::path root = made;
  const std::string store = (root / "bars.db").string();
  const long rowsPerCode = Generate(store);
  if (rowsPerCode == 0) {
    std::printf("store_memory_bench: the store could not be generated\n");
    return 1;
  }
  const double wholeMb = kCodes * static_cast<double>(rowsPerCode) * kRecordBytes / 1048576.0;
  const double limitMb = wholeMb / 5;
  std::printf(
      "store: %d codes x %ld one-minute bars (%.0f MB on disk); whole copies take %.1f MB, limit %.1f MB\n",
      kCodes, rowsPerCode, static_cast<double>(fs::file_size(store)) / 1048576.0, wholeMb, limitMb);
  struct Case {
    const char* name;
    const char* mode;
    double limitMb;
  };
  const Case cases[] = {
      {"baseline", "absent", 1e6}, {"unlimited", "read", 1e6}, {"limited", "read", limitMb}};
  std::vector<fs::path> installs;
  for (const Case& c : cases) {
    installs.push_back(root / c.name);
    if (!Install(installs.back(), store, c.limitMb)) {
      std::printf("store_memory_bench: make-install.sh failed\n");
      return 1;
    }
  }
  const std::string script = (root / "reader.py").string();
  qmx_bench::WriteScript(script, std::string(kSetUp) + qmx_bench::kTimedStrategy + kReader);
  Run best[3];
  bool any[3] = {};
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    for (int i = 0; i < 3; ++i) {
      // Each round in a result database of its own (the engine refuses to rerun a stored backtest).
      const std::string cmd = "PYTHONPATH=" + std::string(QMX_PYMODULE_DIR) + " /usr/bin/python3 " +
                              script + " " + cases[i].mode + " " + installs[i].string() + " r" +
                              std::to_string(round) + " 2>/dev/null";
      Run r;
      if (!Parse(qmx_bench::Capture(cmd), &r)) {
        std::printf("%-10s run failed\n", cases[i].name);
        ok = false;
        break;
      }
      if (!any[i] || r.perBar < best[i].perBar) {
        const long peak = std::max(r.peakKb, any[i] ? best[i].peakKb : 0);
        best[i] = r;
        best[i].peakKb = peak;
      } else {
        best[i].peakKb = std::max(best[i].peakKb, r.peakKb);
      }
      any[i] = true;
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ok) return 1;
  for (int i = 0; i < 3; ++i)
    std::printf("%-10s %ld bars, %ld bars read: %.0f ns/bar, peak memory %.1f MB\n", cases[i].name,
                best[i].bars, best[i].reads, best[i].perBar,
                static_cast<double>(best[i].peakKb) / 1024.0);
  const double ratio = best[2].perBar / best[1].perBar;
  const double allowedMb = static_cast<double>(best[0].peakKb) / 1024.0 + limitMb;
  const double peakMb = static_cast<double>(best[2].peakKb) / 1024.0;
  std::printf("limited peak %.1f MB (target <= baseline %.1f + limit %.1f = %.1f MB) %s\n", peakMb,
              static_cast<double>(best[0].peakKb) / 1024.0, limitMb, allowedMb,
              peakMb <= allowedMb ? "ok" : "OVER TARGET");
  std::printf(
      "limited per bar %.2f x the unlimited run's (reference %.0f ns/bar; target <= 2) %s\n", ratio,
      best[1].perBar, ratio <= 2 ? "ok" : "OVER TARGET");
  const bool same = best[1].total == best[2].total && best[1].reads == best[2].reads;
  std::printf("same closes read: %s (sum %s over %ld bars)\n", same ? "yes" : "NO",
              best[2].total.c_str(), best[2].reads);
  return same ? 0 : 1;
}
