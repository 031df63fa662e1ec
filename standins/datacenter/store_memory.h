// The data-center stand-in's copy in memory of the bar store's rows that a run asks for: the
// stored one-minute and daily bars, the ticks and the adjustment factors of a code, each read from
// the store once, on the first request for that code, up to the end of the run's data window.
// A request is then a binary search in a column of times and a copy of the records it covers.
//
// A change of the store is seen from the next request on (so from the next engine instant): every
// request reads the store's file change counter (header bytes 24-27, which every committed write
// of a store in rollback-journal mode increments) through a shared read-only mapping of the
// file's first page, a load from memory without a system call; when it differs from the one the
// rows were read under, every copy is dropped and read again (in one read transaction of the
// store, which waits for a writer's commit) when next asked for. A store in WAL mode (whose
// header keeps no such count) or one whose header cannot be mapped is not held: its requests go
// to the store as before. The file must not be cut below its first page while mapped (SQLite
// never does; a program that truncates the store under a running engine would fault it).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bar_rules.h"
#include "strategy/DataCenterRecords.h"

namespace dcmem {

enum class Result {
  kAnswered,  // out holds the answer
  kFailed,    // the store could not be read: error holds the text
  kNotHeld,   // outside what the copy covers (or no copy kept): the caller reads the store
};

class StoreMemory {
 public:
  StoreMemory() = default;
  StoreMemory(const StoreMemory&) = delete;
  StoreMemory& operator=(const StoreMemory&) = delete;
  ~StoreMemory();

  // The store file and the end of the run's data window in seconds (0: no end, the whole store).
  // A change of either drops what is kept.
  void Configure(const std::string& store, int64_t end);

  // The bars of code in unit 1 (one-minute bars, stamped at their end) or 2 (daily bars, stamped
  // 00:00, ending at 15:00) that end in [start, end] (seconds), ascending; the last `count` of them
  // when count > 0.
  Result Bars(const std::string& code, uint32_t unit, int64_t start, int64_t end, uint32_t count,
              std::vector<DCBarAns>* out, std::string* error);

  // The ticks of code whose time (ms) lies in [startMs, endMs], ascending; the last `count` when
  // count > 0.
  Result Ticks(const std::string& code, int64_t startMs, int64_t endMs, uint32_t count,
               std::vector<DCTickAns>* out, std::string* error);

  // dcbar::Adjust of bars by the factors of code (table "factors"; a store without that table
  // leaves the prices as stored).
  Result Adjust(const std::string& code, int fq, int64_t ref, std::vector<DCBarAns>* bars);

 private:
  template <class R>
  struct Series {
    bool loaded = false;
    std::vector<int64_t> times;  // as stored: bar stamps in seconds, tick times in milliseconds
    std::vector<R> rows;
  };
  struct Code {
    Series<DCBarAns> bars[2];  // one-minute, daily
    Series<DCTickAns> ticks;
    bool factorsLoaded = false;
    std::vector<dcbar::Factor> factors;
  };

  bool Covers(int64_t endSeconds) const { return end_ <= 0 || endSeconds <= end_; }
  // Opens the store and its header reader once; false when the store is not held.
  bool Open();
  void Close();
  // The counter check of a request (under mu_); false when the store is not held.
  bool Refresh();
  // The file change counter, or -1 (no header, WAL mode, read failure).
  int64_t Counter() const;
  // Reads the rows of sql (code bound to ?1, the limit to ?2) into series under one read of the
  // store; the counter read within it becomes the state of what is kept.
  template <class R, class Row>
  bool Load(sqlite3_stmt** stmt, const char* sql, const std::string& code, int64_t limit, Series<R>* series,
            Row row, std::string* error);
  // Makes `counter` the state of what is kept, dropping what was read under another.
  void Adopt(int64_t counter);
  template <class R>
  static void Pick(const Series<R>& s, int64_t lo, int64_t hi, uint32_t count, std::vector<R>* out);

  std::mutex mu_;
  std::string store_;
  int64_t end_ = 0;
  bool tried_ = false;  // Open ran for this store
  sqlite3* db_ = nullptr;
  const volatile unsigned char* header_ = nullptr;  // the store's first page, mapped shared
  sqlite3_stmt* barStmt_ = nullptr;
  sqlite3_stmt* tickStmt_ = nullptr;
  sqlite3_stmt* factorStmt_ = nullptr;
  int64_t state_ = -1;  // the change counter what is kept was read under
  std::unordered_map<std::string, Code> codes_;
};

// One row of the table "bars" selected in the order time, open, close, low, high, volume, money,
// pre_close, status, open_interest.
DCBarAns BarRow(sqlite3_stmt* st);

}  // namespace dcmem
