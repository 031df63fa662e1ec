// What the data-center stand-in's memory benchmarks share: a generated bar store begun from the
// sample's trading days, the figures a child run prints, and the installation with the stand-in's
// memory limit set.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.h"

namespace store_bench {

inline bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "generated store: %s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

// Creates the store at `path` (the bars table as the loader makes it) holding the sample's daily
// bars of the benchmark index, and answers the trading days in [from, to) (China midnights); the
// store is left open in `*db` inside a transaction, which the caller commits and closes. Empty on
// failure (`*db` then closed).
inline std::vector<int64_t> BeginStore(const std::string& path, int64_t from, int64_t to,
                                       sqlite3** db) {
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
  sqlite3_stmt* st = nullptr;
  if (ok && sqlite3_prepare_v2(*db,
                               "SELECT time FROM bars WHERE code = 'sh000001' AND unit = 2 AND "
                               "time >= ?1 AND time < ?2 ORDER BY time",
                               -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, to);
    while (sqlite3_step(st) == SQLITE_ROW) days.push_back(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  ok = ok && !days.empty() && Exec(*db, "DETACH sample") && Exec(*db, "BEGIN");
  if (!ok) {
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

// An installation made by the user's command with `store`; a non-empty `limitMb` (a JSON number)
// becomes the stand-in's "memory_limit_mb", an empty one leaves its parameters as installed.
inline bool Install(const std::filesystem::path& dir, const std::string& store,
                    const std::string& limitMb) {
  if (!qmx_bench::MakeInstall(QMX_SOURCE_DIR, QMX_BINARY_DIR, dir.string(), store)) return false;
  if (limitMb.empty()) return true;
  std::ofstream out(
      dir / "Python" / "Lib" / "site-packages" / "qmxsdk" / "moudles" / "qmxdatacenter.json",
      std::ios::trunc);
  out << "{\"record\": \"%Temporary%/datacenter_standin.txt\", \"memory_limit_mb\": " << limitMb
      << "}\n";
  return static_cast<bool>(out);
}

}  // namespace store_bench
