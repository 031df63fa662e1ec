// What the data-center stand-in holds over a long run going forward: a generated store (one-minute
// and daily bars of 16 codes over two years, 2023-01-03 to 2024-12-31, the sample's trading days,
// 240 minute bars a day), an installation made by tools/make-install.sh with that store, and a
// daily Python strategy run by runpy that reads, at each day's bar, the last 240 one-minute bars
// (the day before's) and the last 20 daily bars of every code. Two runs, each in a process of its
// own: "memory_limit_mb" 64 (the reference) and the defaults (no "memory_limit_mb": 1024 MiB,
// more than the whole store's minute bars take). The target: the defaults' peak memory (VmHWM) at
// most 1.1 times the reference's, the same values read. Printed: each run's peak and time per
// bar, and the ratio.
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

constexpr int kCodes = 16;
constexpr int64_t kFrom = 1672675200;  // 2023-01-03 00:00 China time
constexpr int64_t kTo = 1735660800;    // 2025-01-01 00:00 China time

// The generated store: the sample's daily bars of the benchmark index (the trading days) and per
// code a random walk of one-minute bars with the daily bars made of them; answers the trading
// days (0 on failure).
size_t Generate(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  const std::vector<int64_t> days = store_bench::BeginStore(
      path, kFrom, kTo, "INSERT INTO bars VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 0)",
      &db, &st);
  bool ok = !days.empty();
  const auto insert = [&](const std::string& code, int unit, int64_t time, double open,
                          double close, double low, double high, double volume, double pre) {
    sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 2, unit);
    sqlite3_bind_int64(st, 3, time);
    const double v[] = {open, close, low, high, volume, volume * close, pre};
    for (int i = 0; i < 7; ++i) sqlite3_bind_double(st, 4 + i, v[i]);
    const bool done = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    return done;
  };
  store_bench::Random random;
  for (int c = 0; ok && c < kCodes; ++c) {
    const std::string code = "sh" + std::to_string(600000 + c);
    double price = 5.0 + c % 50, dayPre = price;
    for (size_t d = 0; ok && d < days.size(); ++d) {
      const double dayOpen = price;
      double low = price, high = price, volume = 0;
      for (int k = 1; ok && k <= store_bench::kBarsPerDay; ++k) {
        const int64_t minute = store_bench::MinuteOfBar(k);
        const uint64_t state = random.Next();
        const double open = price;
        const double close = price * (1 + (static_cast<double>(state % 2001) - 1000.0) / 1e6 * 2);
        const double v = 1000.0 + static_cast<double>(state % 5000);
        ok = insert(code, 1, days[d] + minute * 60, open, close, std::min(open, close) * 0.999,
                    std::max(open, close) * 1.001, v, open);
        low = std::min(low, std::min(open, close) * 0.999);
        high = std::max(high, std::max(open, close) * 1.001);
        volume += v;
        price = close;
      }
      ok = ok && insert(code, 2, days[d], dayOpen, price, low, high, volume, dayPre);
      dayPre = price;
    }
  }
  sqlite3_finalize(st);
  ok = ok && store_bench::Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok ? days.size() : 0;
}

// The child's script: the shared strategy base (qmx_bench::kTimedStrategy), then a daily reader.
constexpr const char* kSetUp = R"PY(
import json, os, sys, time
inst, sid, ncodes, start, end = sys.argv[1:6]
ncodes = int(ncodes)
import tactic_link as tl
)PY";

constexpr const char* kReader = R"PY(
CODES = ["sh%d" % (600000 + c) for c in range(ncodes)]
END = "2030-01-01 00:00:00"
get = tl.get_price_new

class Daily(Timed):
    stop = 0
    reads = 0
    total = 0.0
    peak = 0
    def OnInit(self, ctx):
        pass  # one bar a day
    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        for code in CODES:
            for unit, count in (("1m", 240), ("1d", 20)):
                b = get("", END, code, unit, "none", count, False, False, False, 0)
                self.reads += len(b)
                if len(b):
                    self.total += float(b["close"].sum())
    def OnStop(self, ctx):
        self.stop = clock()
        self.peak = peak_kb()

run_reader(Daily(), sid, inst, "forward", start, end)
)PY";

}  // namespace

int main() {
  fs::path root;
  std::string store;
  size_t days = 0;
  if (!store_bench::GeneratedStore("forward_memory_bench", "qmxforwardbench", Generate, &root,
                                   &store, &days))
    return 1;
  std::printf(
      "store: %d codes x %zu days x %d one-minute bars and their daily bars (%.0f MB on disk)\n",
      kCodes, days, store_bench::kBarsPerDay,
      static_cast<double>(fs::file_size(store)) / 1048576.0);
  const std::string script = (root / "reader.py").string();
  qmx_bench::WriteScript(script, std::string(kSetUp) + qmx_bench::kTimedStrategy + kReader);
  const char* const names[2] = {"memory_limit_mb 64", "defaults"};
  const char* const limits[2] = {"64", ""};  // "": the defaults
  store_bench::Run runs[2];
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    const fs::path dir = root / ("i" + std::to_string(i));
    if (!store_bench::Install("forward_memory_bench", dir, store, limits[i])) {
      ok = false;
      break;
    }
    const std::string cmd = "PYTHONPATH=" + std::string(QMX_PYMODULE_DIR) + " /usr/bin/python3 " +
                            script + " " + dir.string() + " f" + std::to_string(i) + " " +
                            std::to_string(kCodes) +
                            " '2023-01-03 09:00:00' '2024-12-31 16:00:00' 2>/dev/null";
    if (!store_bench::Parse(qmx_bench::Capture(cmd), &runs[i])) {
      std::printf("%s: run failed\n", names[i]);
      ok = false;
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ok) return 1;
  for (int i = 0; i < 2; ++i)
    std::printf("%-18s %ld daily bars, %ld bars read: %.0f us/bar, peak memory %.1f MB\n", names[i],
                runs[i].bars, runs[i].reads, runs[i].perBar / 1000.0,
                static_cast<double>(runs[i].peakKb) / 1024.0);
  const double ratio = static_cast<double>(runs[1].peakKb) / static_cast<double>(runs[0].peakKb);
  std::printf(
      "defaults' peak %.2f x that with memory_limit_mb 64 (reference %.1f MB; target <= 1.1) %s\n",
      ratio, static_cast<double>(runs[0].peakKb) / 1024.0, ratio <= 1.1 ? "ok" : "OVER TARGET");
  const bool same = runs[0].reads == runs[1].reads && runs[0].total == runs[1].total;
  std::printf("same values read: %s (sum %s over %ld bars)\n", same ? "yes" : "NO",
              runs[1].total.c_str(), runs[1].reads);
  return same ? 0 : 1;
}
