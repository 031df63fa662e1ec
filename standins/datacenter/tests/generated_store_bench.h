// What the data-center stand-in's memory benchmarks share: a generated bar store begun from the
// sample's trading days, the figures a child run prints, and the installation with the stand-in's
// memory limit set.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.h"

namespace store_bench {

// A stock's trading day of one-minute bars, the k-th (1 .. 240) ending at MinuteOfBar(k) minutes
// from the day's 00:00: 09:31 .. 11:30 and 13:01 .. 15:00 China time.
constexpr int kBarsPerDay = 240;
constexpr int64_t MinuteOfBar(int k) { return k <= 120 ? 9 * 60 + 30 + k : 13 * 60 + (k - 120); }

// The generators' random walk (xorshift64): the same figures from run to run.
struct Random {
  uint64_t state = 88172645463325252ull;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

inline bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "generated store: %s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

// A statement on the store begun (false when there is none or it cannot be prepared).
inline bool Prepare(sqlite3* db, const std::string& sql, sqlite3_stmt** st) {
  return db && sqlite3_prepare_v2(db, sql.c_str(), -1, st, nullptr) == SQLITE_OK;
}

// Creates the store at `path` (the bars table as the loader makes it) holding the sample's daily
// bars of the benchmark index, and answers the trading days in [from, to) (China midnights); the
// store is left open in `*db` inside a transaction, with `insert` prepared in `*st`, which the
// caller finalizes, commits and closes. Empty on failure (`*db` then closed, `*st` null).
inline std::vector<int64_t> BeginStore(const std::string& path, int64_t from, int64_t to,
                                       const char* insert, sqlite3** db, sqlite3_stmt** st) {
  *st = nullptr;
  std::vector<int64_t> days;
  if (sqlite3_open(path.c_str(), db) != SQLITE_OK) {
    sqlite3_close(*db);
    *db = nullptr;
    return days;
  }
  bool ok =
      Exec(*db, "PRAGMA journal_mode=DELETE") && Exec(*db, "PRAGMA synchronous=OFF") &&
      Exec(*db,
           "CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, "
           "open REAL NOT NULL, close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, "
           "volume REAL NOT NULL, money REAL NOT NULL, pre_close REAL NOT NULL, "
           "status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0, "
           "PRIMARY KEY (code, unit, time)) WITHOUT ROWID") &&
      Exec(*db, ("ATTACH '" + std::string(QMX_SAMPLE_BARS) + "' AS sample").c_str()) &&
      Exec(*db, "INSERT INTO bars SELECT * FROM sample.bars WHERE code = 'sh000001' AND unit = 2");
  sqlite3_stmt* select = nullptr;
  if (ok && sqlite3_prepare_v2(*db,
                               "SELECT time FROM bars WHERE code = 'sh000001' AND unit = 2 AND "
                               "time >= ?1 AND time < ?2 ORDER BY time",
                               -1, &select, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(select, 1, from);
    sqlite3_bind_int64(select, 2, to);
    while (sqlite3_step(select) == SQLITE_ROW) days.push_back(sqlite3_column_int64(select, 0));
  }
  sqlite3_finalize(select);
  ok = ok && !days.empty() && Exec(*db, "DETACH sample") && Exec(*db, "BEGIN") &&
       Prepare(*db, insert, st);
  if (!ok) {
    sqlite3_finalize(*st);
    *st = nullptr;
    sqlite3_close(*db);
    *db = nullptr;
    days.clear();
  }
  return days;
}

// The figures of a child run: "RESULT bars ns peak_kb reads total".
struct Run {
  long bars = 0;
  double perBar = 0;  // ns
  long peakKb = 0;
  long reads = 0;
  std::string total;
};

inline bool Parse(const std::string& out, Run* r) {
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

// A benchmark's store, "bars.db" in a fresh folder /tmp/<prefix>-XXXXXX (root), filled by
// generate(path), which answers what it made (0: it failed, and the folder is removed). False, said
// on stdout under the benchmark's name, when the folder or the store could not be made.
template <class Generate, class Made>
bool GeneratedStore(const char* bench, const char* prefix, Generate generate,
                    std::filesystem::path* root, std::string* store, Made* made) {
  std::string folder = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::printf("%s: no folder for the store under /tmp\n", bench);
    return false;
  }
  *root = folder;
  *store = (*root / "bars.db").string();
  *made = generate(*store);
  if (*made != 0) return true;
  std::printf("%s: the store could not be generated\n", bench);
  std::error_code ec;
  std::filesystem::remove_all(*root, ec);
  return false;
}

// An installation made by the user's command with `store`; a non-empty `limitMb` (a JSON number)
// becomes the stand-in's "memory_limit_mb", an empty one leaves its parameters as installed. A
// failure is said on stdout under the benchmark's name.
inline bool Install(const char* bench, const std::filesystem::path& dir, const std::string& store,
                    const std::string& limitMb) {
  if (!qmx_bench::MakeInstall(QMX_SOURCE_DIR, QMX_BINARY_DIR, dir.string(), store)) {
    std::printf("%s: make-install.sh failed\n", bench);
    return false;
  }
  if (limitMb.empty()) return true;
  std::ofstream out(
      dir / "Python" / "Lib" / "site-packages" / "qmxsdk" / "moudles" / "qmxdatacenter.json",
      std::ios::trunc);
  out << "{\"record\": \"%Temporary%/datacenter_standin.txt\", \"memory_limit_mb\": " << limitMb
      << "}\n";
  return static_cast<bool>(out);
}

}  // namespace store_bench
