// Account snapshots of the trade-matching stand-in: the books of one account at the end of a
// trading day, kept in an SQLite file so that a resumed run ("write_type" "1") starts from the
// account the interrupted run had reached. One row per (strategy id, backtest id, China day); a
// later save of the same day replaces the earlier one.
//
// Money is kept as the books keep it, in whole fen written as integer texts; the row's
// "money_unit" says so ("fen"). Rows written before that column existed hold yuan as a double's
// text and read as "yuan" (the column's default, added to an older file when it is opened): a
// figure of fen never reads as yuan, nor yuan as fen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace fillworks {

struct SnapshotPosition {
  std::string barCode;
  int64_t qty = 0;
  int64_t boughtDay = -1;
  int64_t boughtToday = 0;
  int64_t costFen = 0;
  std::string market, fundType;
  // A futures position (accounts.h, Position).
  bool futures = false;
  bool shortSide = false;
  int64_t multiplier = 1;
  int64_t marginFen = 0;
  // Its opening fills still held, earliest first (accounts.h, Lot): lots, opening value and margin
  // (fen), trading day. A row saved without them reads as none (the account makes them up).
  struct OpenLot {
    int64_t qty = 0, costFen = 0, marginFen = 0, day = -1;
  };
  std::vector<OpenLot> lots;
};

// Money read from a snapshot: a figure past what 64 bits of fen hold reads as the farthest 64-bit
// figure of its sign, past every bound of the books.
struct Snapshot {
  int64_t day = 0;  // the China day number it was saved for (LoadBefore fills it)
  int64_t cashFen = 0;
  uint64_t orderSeq = 0;  // the last order number handed out
  std::vector<SnapshotPosition> positions;
};

// The snapshot file at path (created and opened on the first use, closed with the store). Every
// operation is one statement; failures answer false and change nothing. Save keeps its statement
// prepared from its first use to the store's end.
class SnapshotStore {
 public:
  SnapshotStore() = default;
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;
  void SetPath(std::string path) { path_ = std::move(path); }
  bool Enabled() const { return !path_.empty(); }
  bool Save(const std::string& strategyId, const std::string& backtestId, int64_t day, const Snapshot& snap);
  // The snapshot of the latest day before `beforeDay` (China day numbers); false when none. A
  // snapshot found whose money does not read (a text that is no number, a unit this store does not
  // know) is found with *unreadable saying why.
  bool LoadBefore(const std::string& strategyId, const std::string& backtestId, int64_t beforeDay, Snapshot* out,
                  std::string* unreadable);
  // Drops every snapshot of the account.
  bool Drop(const std::string& strategyId, const std::string& backtestId);
  // SQLite's text of the last failed open or save.
  const std::string& LastError() const { return error_; }

 private:
  sqlite3* Open();
  std::string path_;
  std::string error_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* save_ = nullptr;  // Save's statement, prepared on its first use
};

}  // namespace fillworks
