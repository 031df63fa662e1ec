// The data-center stand-in's memory limit on the path a user takes: a generated store (one-minute
// bars of 200 codes over a quarter, 2024-01-02 to 2024-03-29, the sample's trading days, 240 bars a
// day; 3-second ticks of 20 codes over the quarter's first five days), an installation made by
// tools/make-install.sh with that store, and a Python strategy run by runpy, each run in a process
// of its own:
//   time     every bar, the last 10 one-minute bars of each of the 200 codes (get_price_new):
//            "memory_limit_mb" far above what the copy takes (unlimited) against a fifth of what
//            whole copies take (limited); the limited run's per-bar time at most 2 times the
//            unlimited run's (the reference, best of the rounds), the same closes read;
//   memory   bars: every 30th bar, the last 10 one-minute bars of 50 codes, over the quarter;
//            ticks: every 10th bar, the last 10 ticks of the 20 codes (get_ticks), over the five
//            days; each with "memory_limit_mb" 0 (the reference: nothing kept), 4, 16 and 256: the
//            peak memory (VmHWM) at most the reference's plus 1.1 times the limit, the same values
//            read whatever the limit.
// Printed: per run its time per bar and peak; per limit the reference, the measurement and the
// ratio of what it takes beyond the reference to the limit.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "generated_store_bench.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCodes = 200;
constexpr int64_t kQuarterFrom = 1704124800;  // 2024-01-02 00:00 China time
constexpr int64_t kQuarterTo = 1711728000;    // 2024-03-30 00:00 China time
constexpr double kRecordBytes = 40 + 8;       // a kept bar: its record and its time
constexpr int kTickCodes = 20;
constexpr int kTickDays = 5;
constexpr int kTicksPerDay = 4800;  // 09:30:03 .. 11:30:00 and 13:00:03 .. 15:00:00, every 3 s

// The generated store: the sample's daily bars of the benchmark index (the trading days and the
// daily evaluation) and a random walk of one-minute bars per code; answers its rows of minute bars
// per code (0 on failure).
long Generate(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  const std::vector<int64_t> days = store_bench::BeginStore(
      path, kQuarterFrom, kQuarterTo,
      "INSERT INTO bars VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0)", &db, &st);
  bool ok = !days.empty();
  store_bench::Random random;
  for (int c = 0; ok && c < kCodes; ++c) {
    const std::string code = "sh" + std::to_string(600000 + c);
    double price = 5.0 + c % 50;
    for (const int64_t day : days) {
      for (int k = 1; k <= store_bench::kBarsPerDay; ++k) {
        const int64_t minute = store_bench::MinuteOfBar(k);
        const uint64_t state = random.Next();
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
  st = nullptr;
  // Ticks: time, open, current, high, low, volume, money, 20 book columns, status, num_trades.
  std::string sql =
      "CREATE TABLE ticks (code TEXT NOT NULL, time INTEGER NOT NULL, open REAL NOT NULL, current REAL NOT NULL, "
      "high REAL NOT NULL, low REAL NOT NULL, volume REAL NOT NULL, money REAL NOT NULL";
  for (const char* side : {"a", "b"})
    for (const char* f : {"v", "p"})
      for (int k = 1; k <= 5; ++k) sql += std::string(", ") + side + std::to_string(k) + "_" + f + " REAL NOT NULL";
  sql += ", status INTEGER NOT NULL DEFAULT 0, num_trades REAL NOT NULL DEFAULT 0, PRIMARY KEY (code, time)) "
         "WITHOUT ROWID";
  ok = ok && store_bench::Exec(db, sql.c_str());
  std::string insert = "INSERT INTO ticks VALUES (?1, ?2";
  for (int i = 3; i <= 30; ++i) insert += ", ?" + std::to_string(i);
  insert += ")";
  ok = ok && store_bench::Prepare(db, insert, &st);
  for (int c = 0; ok && c < kTickCodes; ++c) {
    const std::string code = "sh" + std::to_string(600000 + c);
    double price = 5.0 + c % 50, volume = 0;
    for (size_t d = 0; ok && d < std::min<size_t>(days.size(), kTickDays); ++d) {
      for (int k = 1; ok && k <= kTicksPerDay; ++k) {
        const int64_t second = k <= 2400 ? 9 * 3600 + 30 * 60 + k * 3 : 13 * 3600 + (k - 2400) * 3;
        const uint64_t state = random.Next();
        price *= 1 + (static_cast<double>(state % 2001) - 1000.0) / 1000.0 * 0.0005;
        volume += static_cast<double>(state % 500);
        sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, (days[d] + second) * 1000);
        for (int i = 3; i <= 6; ++i) sqlite3_bind_double(st, i, price);
        sqlite3_bind_double(st, 7, volume);
        sqlite3_bind_double(st, 8, volume * price);
        for (int i = 9; i <= 28; ++i) sqlite3_bind_double(st, i, i % 2 ? price + 0.01 * (i - 8) : 100.0 * i);
        sqlite3_bind_int(st, 29, 0);
        sqlite3_bind_double(st, 30, static_cast<double>(k));
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
      }
    }
  }
  sqlite3_finalize(st);
  ok = ok && store_bench::Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok ? static_cast<long>(days.size()) * store_bench::kBarsPerDay : 0;
}

// The child's script: this set-up, the shared strategy base (qmx_bench::kTimedStrategy), the
// reader.
constexpr const char* kSetUp = R"PY(
import json, os, sys, time
mode, inst, sid, ncodes, every, start, end = sys.argv[1:8]
ncodes, every = int(ncodes), int(every)
import tactic_link as tl
)PY";

constexpr const char* kReader = R"PY(
CODES = ["sh%d" % (600000 + c) for c in range(ncodes)]
END = "2030-01-01 00:00:00"
get = tl.get_price_new
ticks = tl.get_ticks

class Reader(Timed):
    stop = 0
    reads = 0
    total = 0.0
    peak = 0
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        if self.bars % every:
            return
        for code in CODES:
            if mode == "ticks":
                b = ticks(code, "2024-01-01 00:00:00", END, 10, False)
                column = "current"
            else:
                b = get("", END, code, "1m", "none", 10, False, False, False, 0)
                column = "close"
            self.reads += len(b)
            if len(b):
                self.total += float(b[column].sum())
    def OnStop(self, ctx):
        self.stop = clock()
        self.peak = peak_kb()

run_reader(Reader(), sid, inst, "quarter", start, end)
)PY";

// One run of the reader script in its installation (a result database of its own per tag).
bool RunOnce(const std::string& script, const fs::path& install, const char* mode, int codes, int every,
             const char* start, const char* end, const std::string& tag, store_bench::Run* r) {
  const std::string cmd = "PYTHONPATH=" + std::string(QMX_PYMODULE_DIR) + " /usr/bin/python3 " + script + " " +
                          mode + " " + install.string() + " " + tag + " " + std::to_string(codes) + " " +
                          std::to_string(every) + " '" + start + "' '" + end + "' 2>/dev/null";
  return store_bench::Parse(qmx_bench::Capture(cmd), r);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  fs::path root;
  std::string store;
  long rowsPerCode = 0;
  if (!store_bench::GeneratedStore("store_memory_bench", "qmxstorebench", Generate, &root, &store,
                                   &rowsPerCode))
    return 1;
  const double wholeMb = kCodes * static_cast<double>(rowsPerCode) * kRecordBytes / 1048576.0;
  const double limitMb = wholeMb / 5;
  std::printf(
      "store: %d codes x %ld one-minute bars, %d codes x %d days x %d ticks (%.0f MB on disk); whole "
      "copies of the bars take %.1f MB, limit of the time runs %.1f MB\n",
      kCodes, rowsPerCode, kTickCodes, kTickDays, kTicksPerDay,
      static_cast<double>(fs::file_size(store)) / 1048576.0, wholeMb, limitMb);
  const std::string script = (root / "reader.py").string();
  qmx_bench::WriteScript(script, std::string(kSetUp) + qmx_bench::kTimedStrategy + kReader);
  bool ok = true;
  int tags = 0;
  auto install = [&](double limitMb) {
    const fs::path dir = root / ("i" + std::to_string(tags++));
    char limit[64];
    std::snprintf(limit, sizeof limit, "%.3f", limitMb);
    if (!store_bench::Install("store_memory_bench", dir, store, limit)) {
      ok = false;
    }
    return dir;
  };

  // Time: unlimited against a fifth of whole copies, every bar, 200 codes.
  const char* const kQuarterStart = "2024-01-02 09:00:00";
  const char* const kQuarterEnd = "2024-03-29 16:00:00";
  const fs::path timed[2] = {install(1e6), install(limitMb)};
  const char* const timedNames[2] = {"unlimited", "limited"};
  store_bench::Run best[2];
  bool any[2] = {};
  for (int round = 0; round < rounds && ok; ++round) {
    for (int i = 0; i < 2 && ok; ++i) {
      store_bench::Run r;
      if (!RunOnce(script, timed[i], "bars", kCodes, 1, kQuarterStart, kQuarterEnd, "r" + std::to_string(round), &r)) {
        std::printf("%-10s run failed\n", timedNames[i]);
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
  bool same = true, within = true;
  double ratio = 0;
  if (ok) {
    for (int i = 0; i < 2; ++i)
      std::printf("%-10s %ld bars, %ld bars read: %.0f ns/bar, peak memory %.1f MB\n", timedNames[i], best[i].bars,
                  best[i].reads, best[i].perBar, static_cast<double>(best[i].peakKb) / 1024.0);
    ratio = best[1].perBar / best[0].perBar;
    std::printf("limited per bar %.2f x the unlimited run's (reference %.0f ns/bar; target <= 2) %s\n", ratio,
                best[0].perBar, ratio <= 2 ? "ok" : "OVER TARGET");
    const bool sameTimed = best[0].total == best[1].total && best[0].reads == best[1].reads;
    std::printf("same closes read: %s (sum %s over %ld bars)\n", sameTimed ? "yes" : "NO", best[1].total.c_str(),
                best[1].reads);
    same = sameTimed;
  }

  // Memory: the peak with limits of 4, 16 and 256 MiB against the run with limit 0.
  struct Kind {
    const char* mode;
    int codes, every;
    const char *start, *end;
  };
  const Kind kinds[] = {{"bars", 50, 30, kQuarterStart, kQuarterEnd},
                        {"ticks", kTickCodes, 10, kQuarterStart, "2024-01-08 16:00:00"}};
  const double limits[] = {0, 4, 16, 256};
  for (const Kind& k : kinds) {
    store_bench::Run runs[4];
    for (int i = 0; i < 4 && ok; ++i) {
      if (!RunOnce(script, install(limits[i]), k.mode, k.codes, k.every, k.start, k.end, "m", &runs[i])) {
        std::printf("%s, limit %.0f MiB: run failed\n", k.mode, limits[i]);
        ok = false;
      }
    }
    if (!ok) break;
    const double refMb = static_cast<double>(runs[0].peakKb) / 1024.0;
    std::printf("%s (%d codes, every %d bars): limit 0 (reference) %ld values read, %.0f ns/bar, peak %.1f MB\n",
                k.mode, k.codes, k.every, runs[0].reads, runs[0].perBar, refMb);
    for (int i = 1; i < 4; ++i) {
      const double peakMb = static_cast<double>(runs[i].peakKb) / 1024.0;
      const double over = (peakMb - refMb) / limits[i];
      const bool fits = peakMb <= refMb + 1.1 * limits[i];
      const bool sameValues = runs[i].reads == runs[0].reads && runs[i].total == runs[0].total;
      std::printf(
          "%s limit %3.0f MiB: peak %.1f MB, reference %.1f MB, beyond it %.2f x the limit (target <= 1.1) %s; "
          "%.0f ns/bar; same values read: %s\n",
          k.mode, limits[i], peakMb, refMb, over, fits ? "ok" : "OVER TARGET", runs[i].perBar,
          sameValues ? "yes" : "NO");
      within = within && fits;
      same = same && sameValues;
    }
  }
  if (ok) std::printf("memory: every limit's peak within the reference plus 1.1 x the limit: %s\n",
                      within ? "ok" : "OVER TARGET");
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ok) return 1;
  return same ? 0 : 1;
}
