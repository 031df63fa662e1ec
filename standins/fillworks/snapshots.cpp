#include "snapshots.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace fillworks {

namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS account_snapshot (strategy_id TEXT NOT NULL, backtest_id TEXT NOT NULL, "
    "day INTEGER NOT NULL, cash TEXT NOT NULL, order_seq INTEGER NOT NULL, positions TEXT NOT NULL, "
    "PRIMARY KEY (strategy_id, backtest_id, day))";

// Reals as texts that read back to the same double.
std::string Exact(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Positions as lines of tab-separated fields (codes and markets hold no tabs or newlines).
std::string EncodePositions(const std::vector<SnapshotPosition>& positions) {
  std::string text;
  for (const auto& p : positions) {
    text += p.barCode + '\t' + std::to_string(p.qty) + '\t' + std::to_string(p.boughtDay) + '\t' +
            std::to_string(p.boughtToday) + '\t' + Exact(p.cost) + '\t' + p.market + '\t' + p.fundType + '\n';
  }
  return text;
}

std::vector<SnapshotPosition> DecodePositions(const std::string& text) {
  std::vector<SnapshotPosition> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
    if (f.size() < 5) continue;
    f.resize(7);
    SnapshotPosition p;
    p.barCode = f[0];
    p.qty = std::strtoll(f[1].c_str(), nullptr, 10);
    p.boughtDay = std::strtoll(f[2].c_str(), nullptr, 10);
    p.boughtToday = std::strtoll(f[3].c_str(), nullptr, 10);
    p.cost = std::strtod(f[4].c_str(), nullptr);
    p.market = f[5];
    p.fundType = f[6];
    if (p.qty > 0) out.push_back(p);
  }
  return out;
}

// A connection with the schema applied; null on failure (*error says why).
sqlite3* OpenFile(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      // Snapshots must outlive the process, not a power loss: no disk flush per save.
      sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK ||
      // A save appends to the write-ahead log: no journal file made and removed each day.
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

SnapshotStore::~SnapshotStore() { sqlite3_close(db_); }

sqlite3* SnapshotStore::Open() {
  if (!db_ && Enabled()) db_ = OpenFile(path_, &error_);
  return db_;
}

bool SnapshotStore::Save(const std::string& strategyId, const std::string& backtestId, int64_t day,
                         const Snapshot& snap) {
  sqlite3* db = Open();
  if (!db) return false;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db,
                               "INSERT OR REPLACE INTO account_snapshot (strategy_id, backtest_id, day, cash, "
                               "order_seq, positions) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    const std::string cash = Exact(snap.cash);
    const std::string positions = EncodePositions(snap.positions);
    sqlite3_bind_text(st, 1, strategyId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, backtestId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, day);
    sqlite3_bind_text(st, 4, cash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(snap.orderSeq));
    sqlite3_bind_text(st, 6, positions.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  if (!ok) error_ = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return ok;
}

bool SnapshotStore::LoadBefore(const std::string& strategyId, const std::string& backtestId, int64_t beforeDay,
                               Snapshot* out) {
  sqlite3* db = Open();
  if (!db) return false;
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db,
                         "SELECT cash, order_seq, positions, day FROM account_snapshot WHERE strategy_id = ?1 AND "
                         "backtest_id = ?2 AND day < ?3 ORDER BY day DESC LIMIT 1",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, strategyId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, backtestId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, beforeDay);
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto text = [&](int col) {
        const unsigned char* s = sqlite3_column_text(st, col);
        return std::string(s ? reinterpret_cast<const char*>(s) : "");
      };
      out->cash = std::strtod(text(0).c_str(), nullptr);
      out->orderSeq = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
      out->positions = DecodePositions(text(2));
      out->day = sqlite3_column_int64(st, 3);
      found = true;
    }
  }
  sqlite3_finalize(st);
  return found;
}

bool SnapshotStore::Drop(const std::string& strategyId, const std::string& backtestId) {
  sqlite3* db = Open();
  if (!db) return false;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, "DELETE FROM account_snapshot WHERE strategy_id = ?1 AND backtest_id = ?2", -1,
                               &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(st, 1, strategyId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, backtestId.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  return ok;
}

}  // namespace fillworks
