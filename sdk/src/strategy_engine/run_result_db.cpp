// The run's result database and its lock (run_result_db.h): the checks before start-up, the
// opening once the start is accepted, the run record's exParams and the lock's release.
#include "strategy_engine/run_result_db.h"

#include <sqlite3.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "log/LogSpd.h"
#include "strategy_engine/run_record.h"
#include "strategy_engine/run_checks.h"

RunResultDb::RunResultDb() : lock_(runcheck::ProcessRunLock()) {}

void RunResultDb::Reset() {
  dbPath_.clear();
  schemaPath_.clear();
  applySchema_ = false;
  resumedAfterMs_ = 0;
  resumeComplete_ = false;
  recordStep_ = RecordStep::kNone;
  storedExParams_.clear();
  rowsBefore_.clear();
  rowsKnown_ = true;
  endNoted_ = false;
}

std::string RunResultDb::Check(const Place& place, const Loader& load) {
  const std::string dir = ResultDirPath(place.installDir, place.strategyId, place.mode);
  const std::string dbPath =
      ResultDbPath(place.installDir, place.strategyId, place.backtestId, place.mode);
  const std::string schemaPath = ResultSchemaPath(place.pythonDir);
  // The lock is its path's: a database that is another's file under a second name would be
  // written by two runs at once.
  std::string linked = runcheck::LinkedResultDb(dbPath);
  if (!linked.empty()) return linked;
  std::error_code ec;
  // One run at a time per result database: the lock comes before anything of the database is
  // looked at (a new directory gets it once the start is accepted, Open).
  if (std::filesystem::is_directory(dir, ec)) {
    const std::string lockRefusal = lock_.Acquire(runcheck::LockPathOf(dbPath));
    if (!lockRefusal.empty()) return lockRefusal;
  }
  const bool exists = std::filesystem::exists(dbPath, ec);
  applySchema_ = SchemaApplies(place.mode, place.resume ? "1" : "", exists);
  std::string refusal =
      runcheck::CheckResultLocation(dir, dbPath, schemaPath, applySchema_ || place.resume);
  if (!refusal.empty()) return refusal;
  dbPath_ = dbPath;
  schemaPath_ = schemaPath;
  if (!place.resume || !exists) {
    MarkRows(exists);
    return std::string();
  }
  runcheck::ResumeExpectation expected;
  expected.windowStartMs = place.windowStartMs;
  expected.windowEndMs = place.windowEndMs;
  expected.backtestId = place.backtestId;
  expected.record = &record_;
  runcheck::StoredResults stored;
  refusal = runcheck::InspectStoredResults(
      dbPath, schemaPath, expected, &stored,
      [&load](sqlite3* connection, const runcheck::StoredResults& s) {
        if (load) load(connection, s.lastDayMs);
      });
  if (!refusal.empty()) return refusal;
  if (stored.needsSchema) {
    QLOG_WARN_("结果数据库 {} 缺少结果表且没有记录 (建表时中断): 重新建表", dbPath);
    applySchema_ = true;
  } else if (!stored.hasRecord) {
    const std::string warning =
        "结果数据库 " + dbPath + " 没有运行记录 (旧版本建立): 无法确认续跑的是同一回测, 照常续跑";
    std::cerr << "警告: " << warning << std::endl;
    QLOG_WARN_("{}", warning);
  } else {
    recordStep_ = stored.record.hasExParams ? RecordStep::kCompare : RecordStep::kStore;
    storedExParams_ = stored.record.exParams;
  }
  MarkRows(exists);
  return std::string();
}

void RunResultDb::MarkRows(bool exists) {
  rowsBefore_.clear();
  rowsKnown_ = true;
  if (!applySchema_ || !exists) return;  // no table made anew over rows
  std::string error;
  if (!runcheck::RowMarks(dbPath_, &rowsBefore_, &error)) {
    // The tables are made anew all the same; what OnInit may write there then goes with them.
    rowsKnown_ = false;
    QLOG_WARN_("结果数据库 {} 的记录数读不出 ({}): OnInit 写入其中的记录不保留", dbPath_, error);
  }
}

void RunResultDb::Resumed(int64_t lastDayMs, bool complete) {
  resumedAfterMs_ = lastDayMs;
  resumeComplete_ = complete;
}

std::string RunResultDb::Open(const std::function<std::string()>& beforeCommit) {
  if (dbPath_.empty()) return beforeCommit ? beforeCommit() : std::string();
  const std::filesystem::path db(dbPath_);
  std::string refusal;
  try {
    std::filesystem::create_directories(db.parent_path());
  } catch (const std::filesystem::filesystem_error& e) {
    return std::string("结果数据库目录不可用: ") + e.what();
  }
  const std::string lockPath = runcheck::LockPathOf(dbPath_);
  const bool lockedBefore = lock_.Holds(lockPath);
  refusal = lock_.Acquire(lockPath);
  if (!refusal.empty()) return refusal;
  // Without the lock the checks found no directory, so no database: one there now was made by a
  // run that started meanwhile, and what the checks decided does not hold for it.
  std::error_code ec;
  if (!lockedBefore && std::filesystem::exists(db, ec))
    return "结果数据库 " + dbPath_ + " 在本次启动检查之后由另一个运行创建, 请重新运行";
  refusal = OpenResultDb(MarketRuleHolder(), dbPath_, schemaPath_, applySchema_, &record_,
                         rowsKnown_ ? &rowsBefore_ : nullptr, beforeCommit);
  // The start is accepted: the lock file names its holder.
  if (refusal.empty() && !lock_.WriteHolder())
    QLOG_WARN_("结果数据库的锁文件无法写入进程号: {}", lockPath);
  // A fresh record: the exParams follow once OnInit has set them.
  if (refusal.empty() && applySchema_) recordStep_ = RecordStep::kStore;
  return refusal;
}

std::string RunResultDb::CheckRecord(const std::map<std::string, std::string>& exParams) const {
  if (recordStep_ != RecordStep::kCompare) return std::string();
  std::string failure = runcheck::RecordDifference(storedExParams_, RecordExParams(exParams), "OnInit 设置的 exParams");
  if (!failure.empty()) failure += " (结果数据库 " + dbPath_ + ")";
  return failure;
}

std::string RunResultDb::KeepRecord(const std::map<std::string, std::string>& exParams) {
  if (recordStep_ != RecordStep::kStore) return std::string();
  const std::string failure = StoreRecordExParams(MarketRuleHolder().connection, RecordExParams(exParams));
  return failure.empty() ? failure : "运行记录无法写入结果数据库 " + dbPath_ + ": " + failure;
}

std::string RunResultDb::NoteRunEnd(sqlite3* connection, const std::string& endText) {
  if (endNoted_) return std::string();
  std::string error;
  bool hasRecord = false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &st,
                         nullptr) != SQLITE_OK)
    return sqlite3_errmsg(connection);
  sqlite3_bind_text(st, 1, kRunRecordTable, -1, SQLITE_STATIC);
  const int found = sqlite3_step(st);
  hasRecord = found == SQLITE_ROW;
  if (found != SQLITE_ROW && found != SQLITE_DONE) error = sqlite3_errmsg(connection);
  sqlite3_finalize(st);
  if (!error.empty()) return error;
  if (hasRecord) {
    const std::string sql = std::string("INSERT INTO ") + kRunRecordTable +
                            " (part, name, value) SELECT 'run_end', CAST(COUNT(*) + 1 AS TEXT), ?1 FROM " +
                            kRunRecordTable + " WHERE part = 'run_end'";
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(connection);
    sqlite3_bind_text(st, 1, endText.data(), static_cast<int>(endText.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) error = sqlite3_errmsg(connection);
    sqlite3_finalize(st);
    if (!error.empty()) return error;
  }
  endNoted_ = true;
  return std::string();
}

std::string RunResultDb::LockLost() const {
  // A run whose lock file was removed or replaced may no longer be the only one writing here.
  return dbPath_.empty() ? std::string() : lock_.Lost();
}

void RunResultDb::Refuse() {
  lock_.Release();
  dbPath_.clear();
}

void RunResultDb::ReleaseLock() { lock_.Release(); }
