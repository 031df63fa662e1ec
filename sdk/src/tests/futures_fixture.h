// The futures fixture of the night-session tests, shared by the engine's run tests and (through
// qmx_futures_fixture) the Python module's: an installation whose rules list the gold contract
// sqau2406 and whose bar store holds its bars, night sessions included (the sample store has no
// futures bars). Times are China time.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace futuresfixture {

inline constexpr char kCode[] = "sqau2406";

// China time of day d of January 2024 at h:mi, epoch seconds.
inline int64_t Jan(int d, int h = 0, int mi = 0) { return 1704038400 + (d - 1) * 86400 + h * 3600 + mi * 60; }

// The close of the contract's minute bar that ends at `end`: each differs from the one before, so
// a fill's price names its bar.
inline double MinuteClose(int64_t end) { return 450 + 0.02 * static_cast<double>((end - Jan(2)) / 60 % 1000); }

// Runs sql; an error text (with the statement) or "".
inline std::string ExecSql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  std::string failure;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
    failure = std::string(error ? error : "sqlite3_exec failed") + "\n" + sql;
  sqlite3_free(error);
  return failure;
}

// The trading days of January 2024 the store can cover (01-01 is New Year's Day; 01-06, 07 and
// 01-13, 14 weekends).
inline const std::vector<int>& FuturesDays() {
  static const std::vector<int> days = {2, 3, 4, 5, 8, 9, 10, 11, 12, 15, 16};
  return days;
}

// Makes the installation `inst` (a copy of the sample's) the fixture: its rules list sqau2406 (a
// stock's row made a futures contract, listed from 2023-06-16; the rules key a contract by product
// and month, "sqau06"), and its bar store (in place of the sample's) holds the bars of the trading
// days 2024-01-02 to `lastDay` (of FuturesDays) for each of `codes`: minute bars of each day's
// sessions (09:00-10:15, 10:30-11:30, 13:30-15:00) and of the night sessions before each of them
// but the first (21:00-02:30 of the trading day before; a Friday's belongs to Monday), stamped at
// their ends (each opening at the close before it, which is its pre_close), and one daily bar per
// trading day (its night session and day sessions; its pre_close the close of the day before). A
// code of `lastDayOf` has bars up to its own day there (a contract whose last trading day that is:
// sqau2401's is 01-15). An error text, or "" when made.
inline std::string MakeFuturesInstall(const std::filesystem::path& inst, int lastDay = 5,
                                      const std::vector<std::string>& codes = {kCode},
                                      const std::map<std::string, int>& lastDayOf = {}) {
  namespace fs = std::filesystem;
  const fs::path db3 = inst / "Public" / "quantdata" / "ruledesk_data" / "db";
  sqlite3* db = nullptr;
  std::string failure;
  if (sqlite3_open((db3 / "CodeTable.db3").c_str(), &db) != SQLITE_OK) failure = "cannot open CodeTable.db3";
  if (failure.empty())
    failure = ExecSql(db,
                      "CREATE TEMP TABLE t AS SELECT * FROM SecTable WHERE SecurityID = 'sh600000'; "
                      "UPDATE t SET SecurityID = 'sqau06', ListDate = 20230616, SecurityType = 80, SubType = 0, "
                      "QtyUnit = 1, PrevClose = 45000000, UpLimit = 0, DownLimit = 0, Symbol = '沪金2406'; "
                      "INSERT INTO SecTable SELECT * FROM t;");
  sqlite3_close(db);
  if (!failure.empty()) return failure;
  // The status history names the securities a run's rules know.
  if (sqlite3_open((db3 / "status_hist.db").c_str(), &db) != SQLITE_OK) failure = "cannot open status_hist.db";
  if (failure.empty())
    failure = ExecSql(db, "INSERT INTO status_hist (code, ts, map1, map2) VALUES ('sqau06', " +
                              std::to_string(Jan(1) - 200 * 86400) + ", 1, 0)");
  sqlite3_close(db);
  if (!failure.empty()) return failure;

  const fs::path store = inst / "Public" / "quantdata" / "hqdata" / "bars.db";
  fs::remove(store);
  if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot make " + store.string();
  }
  failure = ExecSql(db,
                    "CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, "
                    "open REAL NOT NULL, close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, volume REAL NOT NULL, "
                    "money REAL NOT NULL, pre_close REAL NOT NULL, status INTEGER NOT NULL DEFAULT 0, "
                    "open_interest REAL NOT NULL DEFAULT 0, PRIMARY KEY (code, unit, time)) WITHOUT ROWID; BEGIN");
  sqlite3_stmt* st = nullptr;
  if (failure.empty() && sqlite3_prepare_v2(db,
                                            "INSERT INTO bars (code, unit, time, open, close, low, high, volume, "
                                            "money, pre_close) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 10, ?8, ?9)",
                                            -1, &st, nullptr) != SQLITE_OK)
    failure = sqlite3_errmsg(db);
  std::string code;
  const auto put = [&](int unit, int64_t time, double open, double close, double low, double high, double pre) {
    sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, unit);
    sqlite3_bind_int64(st, 3, time);
    const double prices[] = {open, close, low, high, close * 10 * 1000, pre};
    for (int i = 0; i < 6; ++i) sqlite3_bind_double(st, 4 + i, prices[i]);
    if (sqlite3_step(st) != SQLITE_DONE && failure.empty()) failure = sqlite3_errmsg(db);
    sqlite3_reset(st);
  };
  for (const std::string& each : codes) {
    code = each;
    double last = 450, dayPre = 450;
    int previous = 0;
    const auto own = lastDayOf.find(each);
    const int codeLastDay = own == lastDayOf.end() ? lastDay : std::min(lastDay, own->second);
    for (const int d : FuturesDays()) {
      if (d > codeLastDay || !failure.empty()) break;
      const double open = last;
      double low = open, high = open;
      const auto minutes = [&](int64_t from, int64_t to) {
        for (int64_t t = from + 60; t <= to; t += 60) {
          const double close = MinuteClose(t);
          put(1, t, last, close, std::min(last, close), std::max(last, close), last);
          low = std::min(low, close);
          high = std::max(high, close);
          last = close;
        }
      };
      if (previous) minutes(Jan(previous, 21), Jan(previous + 1, 2, 30));  // none before 01-02: New Year
      minutes(Jan(d, 9), Jan(d, 10, 15));
      minutes(Jan(d, 10, 30), Jan(d, 11, 30));
      minutes(Jan(d, 13, 30), Jan(d, 15));
      put(2, Jan(d), open, last, low, high, dayPre);
      dayPre = last;
      previous = d;
    }
  }
  sqlite3_finalize(st);
  if (failure.empty()) failure = ExecSql(db, "COMMIT");
  sqlite3_close(db);
  return failure;
}

}  // namespace futuresfixture
