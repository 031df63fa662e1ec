#include "snapshots.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "helper/NumberText.h"

namespace fillworks {

namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS account_snapshot (strategy_id TEXT NOT NULL, backtest_id TEXT NOT NULL, "
    "day INTEGER NOT NULL, cash TEXT NOT NULL, order_seq INTEGER NOT NULL, positions TEXT NOT NULL, "
    "money_unit TEXT NOT NULL DEFAULT 'yuan', PRIMARY KEY (strategy_id, backtest_id, day))";

// A figure of a row: whole fen as an integer text (unit "fen"), or yuan as a number text (unit
// "yuan": rows written before money was kept in fen) taken to the fen exactly from its digits,
// halves away from zero. A figure past 64 bits of fen reads as the farthest 64-bit figure of its
// sign (past every bound of the books); false for a text that is no such figure.
bool ReadFen(std::string_view text, bool inFen, int64_t* fen) {
  if (inFen) {
    const size_t digits = text.substr(0, 1) == "-" ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string_view::npos)
      return false;
  }
  int64_t v = 0;
  switch (UnitsOfNumberText(text, inFen ? 0 : 2, INT64_MAX, &v)) {
    case NumberUnits::kUnits:
      *fen = v;
      return true;
    case NumberUnits::kPastLimit:
      *fen = text.substr(0, 1) == "-" ? -INT64_MAX : INT64_MAX;
      return true;
    case NumberUnits::kNoNumber:
      break;
  }
  return false;
}

// Positions as lines of tab-separated fields (codes and markets hold no tabs or newlines); the
// cost in whole fen.
std::string EncodePositions(const std::vector<SnapshotPosition>& positions) {
  std::string text;
  for (const auto& p : positions) {
    text += p.barCode + '\t' + std::to_string(p.qty) + '\t' + std::to_string(p.boughtDay) + '\t' +
            std::to_string(p.boughtToday) + '\t' + std::to_string(p.costFen) + '\t' + p.market + '\t' +
            p.fundType;
    // A futures position adds its direction, multiplier and margin (whole fen).
    if (p.futures)
      text += std::string(p.shortSide ? "\tshort\t" : "\tlong\t") + std::to_string(p.multiplier) + '\t' +
              std::to_string(p.marginFen);
    // Then its opening fills: "lots:value:margin:day" each, comma-separated.
    for (size_t i = 0; p.futures && i < p.lots.size(); ++i) {
      const auto& l = p.lots[i];
      text += (i ? ',' : '\t') + std::to_string(l.qty) + ':' + std::to_string(l.costFen) + ':' +
              std::to_string(l.marginFen) + ':' + std::to_string(l.day);
    }
    text += '\n';
  }
  return text;
}

// The positions of a row whose money is in fen (inFen) or yuan; false with *why for a cost that
// is no figure.
bool DecodePositions(const std::string& text, bool inFen, std::vector<SnapshotPosition>* out, std::string* why) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
    if (f.size() < 5) continue;
    f.resize(11);
    SnapshotPosition p;
    p.barCode = f[0];
    p.qty = std::strtoll(f[1].c_str(), nullptr, 10);
    p.boughtDay = std::strtoll(f[2].c_str(), nullptr, 10);
    p.boughtToday = std::strtoll(f[3].c_str(), nullptr, 10);
    if (!ReadFen(f[4], inFen, &p.costFen)) {
      *why = "a cost of " + p.barCode + " that is no figure: \"" + f[4] + "\"";
      return false;
    }
    p.market = f[5];
    p.fundType = f[6];
    if (!f[7].empty()) {
      p.futures = true;
      p.shortSide = f[7] == "short";
      p.multiplier = std::strtoll(f[8].c_str(), nullptr, 10);
      if ((f[7] != "long" && f[7] != "short") || !ReadFen(f[9], inFen, &p.marginFen)) {
        *why = "a futures position of " + p.barCode + " that does not read: \"" + f[7] + "\", \"" + f[9] + "\"";
        return false;
      }
      std::istringstream lots(f[10]);
      for (std::string lot; std::getline(lots, lot, ',');) {
        SnapshotPosition::OpenLot l;
        char c1 = 0, c2 = 0, c3 = 0;
        std::istringstream in(lot);
        if (!(in >> l.qty >> c1 >> l.costFen >> c2 >> l.marginFen >> c3 >> l.day) || c1 != ':' || c2 != ':' ||
            c3 != ':' || !inFen) {
          *why = "a futures position of " + p.barCode + " whose opening lots do not read: \"" + f[10] + "\"";
          return false;
        }
        p.lots.push_back(l);
      }
    }
    if (p.qty > 0) out->push_back(p);
  }
  return true;
}

// Whether the table has the money_unit column (a file written before it has not).
bool HasMoneyUnit(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool has = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('account_snapshot') WHERE name = 'money_unit'", -1,
                         &st, nullptr) == SQLITE_OK)
    has = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return has;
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
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      // An older file gets the unit column; its rows keep yuan. (Another process opening the
      // file at the same time may add it first.)
      (!HasMoneyUnit(db) &&
       sqlite3_exec(db, "ALTER TABLE account_snapshot ADD COLUMN money_unit TEXT NOT NULL DEFAULT 'yuan'", nullptr,
                    nullptr, nullptr) != SQLITE_OK &&
       !HasMoneyUnit(db))) {
    *error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

SnapshotStore::~SnapshotStore() {
  sqlite3_finalize(save_);
  sqlite3_close(db_);
}

sqlite3* SnapshotStore::Open() {
  if (!db_ && Enabled()) db_ = OpenFile(path_, &error_);
  return db_;
}

bool SnapshotStore::Save(const std::string& strategyId, const std::string& backtestId, int64_t day,
                         const Snapshot& snap) {
  sqlite3* db = Open();
  if (!db) return false;
  // Prepared once (a save every trading day); reset after each use.
  bool ok = save_ || sqlite3_prepare_v2(db,
                                        "INSERT OR REPLACE INTO account_snapshot (strategy_id, backtest_id, day, "
                                        "cash, order_seq, positions, money_unit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                        "'fen')",
                                        -1, &save_, nullptr) == SQLITE_OK;
  if (ok) {
    const std::string cash = std::to_string(snap.cashFen);
    const std::string positions = EncodePositions(snap.positions);
    sqlite3_bind_text(save_, 1, strategyId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(save_, 2, backtestId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(save_, 3, day);
    sqlite3_bind_text(save_, 4, cash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(save_, 5, static_cast<sqlite3_int64>(snap.orderSeq));
    sqlite3_bind_text(save_, 6, positions.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(save_) == SQLITE_DONE;
  }
  if (!ok) error_ = sqlite3_errmsg(db);
  if (save_) {
    sqlite3_reset(save_);
    sqlite3_clear_bindings(save_);
  }
  return ok;
}

bool SnapshotStore::LoadBefore(const std::string& strategyId, const std::string& backtestId, int64_t beforeDay,
                               Snapshot* out, std::string* unreadable) {
  unreadable->clear();
  sqlite3* db = Open();
  if (!db) return false;
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db,
                         "SELECT cash, order_seq, positions, day, money_unit FROM account_snapshot WHERE "
                         "strategy_id = ?1 AND backtest_id = ?2 AND day < ?3 ORDER BY day DESC LIMIT 1",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, strategyId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, backtestId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, beforeDay);
    if (sqlite3_step(st) == SQLITE_ROW) {
      // A text with its byte length: a NUL inside is read, never a cut that leaves a shorter text.
      const auto text = [&](int col) {
        const unsigned char* s = sqlite3_column_text(st, col);
        return s ? std::string(reinterpret_cast<const char*>(s),
                               static_cast<size_t>(sqlite3_column_bytes(st, col)))
                 : std::string();
      };
      out->day = sqlite3_column_int64(st, 3);
      out->orderSeq = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
      const std::string unit = text(4), cash = text(0), positions = text(2);
      const char* withNul = nullptr;
      for (const auto& [name, value] :
           {std::pair<const char*, const std::string&>{"money_unit", unit},
            {"cash", cash},
            {"positions", positions}})
        if (!withNul && value.find('\0') != std::string::npos) withNul = name;
      if (withNul)
        *unreadable = std::string("holds a NUL byte in its ") + withNul;
      else if (unit != "fen" && unit != "yuan")
        *unreadable = "keeps its money in an unknown unit \"" + unit + "\"";
      else if (!ReadFen(cash, unit == "fen", &out->cashFen))
        *unreadable = "holds a cash that is no figure: \"" + cash + "\"";
      else if (std::string why; !DecodePositions(positions, unit == "fen", &out->positions, &why))
        *unreadable = "holds " + why;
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
