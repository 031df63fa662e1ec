#include "strategy_engine/result_db.h"
#include "strategy_engine/test_points.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <type_traits>

#include "InstallDirs.h"
#include "log/LogSpd.h"
#include "marketrule/IMrHandle.h"
#include "rpc/RPCMessage.h"
#include "results/strategy_estimate.h"

namespace fs = std::filesystem;

MarketRuleHolderRecord::~MarketRuleHolderRecord() {
  if (connection) sqlite3_close(connection);
  connection = nullptr;
}

MarketRuleHolderRecord& MarketRuleHolder() {
  static MarketRuleHolderRecord holder;
  return holder;
}

bool IsSafeRunId(const std::string& id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SqlIdentifier(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string ExecText(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return std::string();
  const std::string text = error ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  return text;
}

namespace {

std::string ModeDir(int strategyMode) {
  switch (strategyMode) {
    case 3: return "backtestDB/";
    case 1: return "simDB/";
    case 2: return "realDB/";
    default: return "";
  }
}

std::string ResultDir(const std::string& installDir, const std::string& strategyId, int strategyMode) {
  return installDir + "/Users/db/" + ModeDir(strategyMode) + strategyId + "/strategy_result/";
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Inserts the rows of one part of the run record (the table exists); "" or SQLite's text.
std::string InsertRecordPart(sqlite3* db, const char* part, const RunRecord::Part& rows) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("INSERT OR REPLACE INTO ") + kRunRecordTable + " (part, name, value) VALUES (?1, ?2, ?3)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string error;
  for (const auto& [name, value] : rows) {
    sqlite3_bind_text(st, 1, part, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      error = sqlite3_errmsg(db);
      break;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return error;
}

// The run record's table made anew with the backtest fields and run keys; "" or SQLite's text.
std::string WriteRunRecord(sqlite3* db, const RunRecord& record) {
  const std::string make = std::string("DROP TABLE IF EXISTS ") + kRunRecordTable + "; CREATE TABLE " + kRunRecordTable +
                           " (part TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (part, name))";
  std::string error = ExecText(db, make.c_str());
  if (error.empty()) error = InsertRecordPart(db, "backtest", record.backtest);
  if (error.empty()) error = InsertRecordPart(db, "run_keys", record.runKeys);
  return error;
}

// Whether sql finds a row, its parameter ?1 (if any) bound to value; false also when it cannot
// run.
template <class T>
bool FindsRow(sqlite3* db, const std::string& sql, const T& value) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  if constexpr (std::is_same_v<T, std::string>)
    sqlite3_bind_text(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  else
    sqlite3_bind_int64(st, 1, value);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

// The rows of the database's tables (but the run record's) written after rowsBefore's marks (a
// table it does not name: all its rows) copied into temporary tables, inside the transaction
// that applies the schema; *kept gets the tables they came from, in the order of their
// temporaries "qmx_kept_<i>". "" or SQLite's text.
std::string SetLaterRowsAside(sqlite3* db, const std::map<std::string, int64_t>& rowsBefore,
                              std::vector<std::string>* kept) {
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                         -1, &st, nullptr) != SQLITE_OK)
    return sqlite3_errmsg(db);
  while (sqlite3_step(st) == SQLITE_ROW) tables.push_back(ColumnText(st, 0));
  sqlite3_finalize(st);
  for (const std::string& table : tables) {
    if (table == kRunRecordTable) continue;  // made anew with this run's texts
    const auto mark = rowsBefore.find(table);
    const int64_t after = mark == rowsBefore.end() ? 0 : mark->second;
    // A table without rowids cannot tell its later rows apart: nothing of it is kept.
    if (!FindsRow(db, "SELECT 1 FROM main." + SqlIdentifier(table) + " WHERE rowid > ?1 LIMIT 1", after)) continue;
    const std::string aside = "qmx_kept_" + std::to_string(kept->size());
    const std::string copy = "CREATE TEMP TABLE " + aside + " AS SELECT * FROM main." + SqlIdentifier(table) +
                             " WHERE rowid > " + std::to_string(after) + " ORDER BY rowid";
    const std::string error = ExecText(db, copy.c_str());
    if (!error.empty()) return error;
    kept->push_back(table);
  }
  return std::string();
}

// The rows SetLaterRowsAside kept put back into the tables of the same names that the schema
// made anew (empty); rows of a table the schema left (with its rows) or dropped stay as they are.
// The temporaries dropped. "" or SQLite's text.
std::string PutLaterRowsBack(sqlite3* db, const std::vector<std::string>& kept) {
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string aside = "temp.qmx_kept_" + std::to_string(i);
    const std::string table = "main." + SqlIdentifier(kept[i]);
    std::string error;
    const bool made = FindsRow(db, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1", kept[i]);
    if (made && !FindsRow(db, "SELECT 1 FROM " + table + " LIMIT ?1", int64_t{1}))
      error = ExecText(db, ("INSERT INTO " + table + " SELECT * FROM " + aside).c_str());
    if (error.empty()) error = ExecText(db, ("DROP TABLE " + aside).c_str());
    if (!error.empty()) return kept[i] + ": " + error;
  }
  return std::string();
}

}  // namespace

std::string ResultDbPath(const std::string& installDir, const std::string& strategyId, const std::string& backtestId,
                         int strategyMode) {
  return ResultDir(installDir, strategyId, strategyMode) + backtestId + ".db";
}

std::string ResultDirPath(const std::string& installDir, const std::string& strategyId, int strategyMode) {
  return ResultDir(installDir, strategyId, strategyMode);
}

std::string ResultSchemaPath(const std::string& pythonDir) {
  return pythonDir + "/Lib/site-packages/qmxquant/util/strategy.sql";
}

bool SchemaApplies(int strategyMode, const std::string& writeType, bool fileExists) {
  return (strategyMode == 3 && writeType != "1") ? true : !fileExists;
}

std::string OpenResultDb(MarketRuleHolderRecord& holder, const std::string& dbPath, const std::string& schemaPath,
                         bool applySchema, const RunRecord* record, const std::map<std::string, int64_t>* rowsBefore,
                         const std::function<std::string()>& beforeCommit) {
  QLOG_INFO_("db path: {}", dbPath);
  if (holder.connection) {  // a previous run's database
    sqlite3_close(holder.connection);
    holder.connection = nullptr;
  }
  sqlite3* db = nullptr;
  // Used by one thread at a time (start-up, then the engine thread's evaluations): no lock of its
  // own around every call.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string reason = "打开结果数据库失败 " + dbPath + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    QLOG_ERROR_("{}", reason);
    if (db) sqlite3_close(db);
    return reason;
  }
  holder.connection = db;
  // A committed day must survive the end of the process (kill -9), not a power loss: the write-
  // ahead log hands every committed transaction to the operating system at COMMIT, so the disk
  // flushes of the other synchronisation levels buy nothing the results need.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  if (!applySchema) {
    const std::string refusal = beforeCommit ? beforeCommit() : std::string();
    if (refusal.empty()) return refusal;
    sqlite3_close(db);
    holder.connection = nullptr;
    return refusal;
  }
  // One transaction: a process that ends while the tables are being made, or a statement that
  // fails, leaves the database as it was before, never some tables dropped beside others still
  // holding the last run's rows.
  std::string error = ExecText(db, "BEGIN IMMEDIATE");
  if (!error.empty()) {
    sqlite3_close(db);
    holder.connection = nullptr;
    return "结果数据库无法写入 " + dbPath + ": " + error;
  }
  // What the strategy's OnInit wrote meanwhile stays: set aside before the schema, put back after.
  std::vector<std::string> kept;
  std::string reason;
  if (rowsBefore) {
    error = SetLaterRowsAside(db, *rowsBefore, &kept);
    if (!error.empty()) reason = "结果数据库无法写入 " + dbPath + ": " + error;
  }
  if (reason.empty()) {
    error = ExecuteSqlFile(schemaPath, &holder.connection);
    if (!holder.connection) return "结果表结构文件无法打开: " + schemaPath;  // closed by ExecuteSqlFile
    if (!error.empty()) reason = "结果表结构文件 " + schemaPath + " 执行失败, 结果数据库未改动: " + error;
  }
  if (reason.empty() && !kept.empty()) {
    error = PutLaterRowsBack(db, kept);
    if (!error.empty())
      reason = "OnInit 写入结果数据库 " + dbPath + " 的记录无法放回新建的表, 结果数据库未改动: " + error;
  }
  if (reason.empty() && record) {
    error = WriteRunRecord(db, *record);
    if (!error.empty()) reason = "运行记录无法写入结果数据库 " + dbPath + ": " + error;
  }
  if (reason.empty() && beforeCommit) reason = beforeCommit();
  if (reason.empty()) {
    error = ExecText(db, "COMMIT");
    if (error.empty()) return std::string();
    reason = "结果数据库无法写入 " + dbPath + ": " + error;
  }
  ExecText(db, "ROLLBACK");
  sqlite3_close(db);
  holder.connection = nullptr;
  return reason;
}

std::string StoreRecordExParams(sqlite3* connection, const RunRecord::Part& exParams) {
  if (!connection) return "结果数据库未打开";
  std::string error = ExecText(connection, "BEGIN IMMEDIATE");
  if (!error.empty()) return error;
  error = ExecText(connection, (std::string("DELETE FROM ") + kRunRecordTable + " WHERE part = 'exParams'").c_str());
  if (error.empty()) error = InsertRecordPart(connection, "exParams", exParams);
  if (error.empty()) error = InsertRecordPart(connection, "record", {{"exParams", "stored"}});
  if (error.empty()) error = ExecText(connection, "COMMIT");
  if (!error.empty()) ExecText(connection, "ROLLBACK");
  return error;
}

bool ReadRunRecord(sqlite3* connection, RunRecord* record, bool* present, std::string* error) {
  *record = RunRecord{};
  *present = false;
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("SELECT part, name, value FROM ") + kRunRecordTable + " ORDER BY rowid";
  if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    const std::string text = sqlite3_errmsg(connection);
    // No such table: a database made before the engine kept the record.
    if (text.rfind("no such table", 0) == 0) return true;
    *error = text;
    return false;
  }
  *present = true;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const std::string part = ColumnText(st, 0);
    const std::string name = ColumnText(st, 1);
    const std::string value = ColumnText(st, 2);
    if (part == "backtest") {
      record->backtest[name] = value;
    } else if (part == "run_keys") {
      record->runKeys[name] = value;
    } else if (part == "exParams") {
      record->exParams[name] = value;
    } else if (part == "record" && name == "exParams") {
      record->hasExParams = true;
    }
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(connection);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

void initDb(MarketRuleHolderRecord& holder, const std::string& installDir, const std::string& pythonDir,
            const std::string& strategyId, const std::string& backtestId, int strategyMode,
            const std::string& writeType) {
  const std::string dir = ResultDir(installDir, strategyId, strategyMode);
  if (!fs::exists(dir)) fs::create_directories(dir);
  const std::string dbPath = dir + backtestId + ".db";
  OpenResultDb(holder, dbPath, ResultSchemaPath(pythonDir), SchemaApplies(strategyMode, writeType, fs::exists(dbPath)));
}

std::vector<std::string> SplitSqlText(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream in(text);
  static const char kBlanks[] = " \t\n\r";
  while (std::getline(in, piece, separator)) {
    const size_t first = piece.find_first_not_of(kBlanks);
    if (first == std::string::npos) continue;
    const size_t last = piece.find_last_not_of(kBlanks);
    pieces.push_back(piece.substr(first, last - first + 1));
  }
  return pieces;
}

std::string ExecuteSqlFile(const std::string& path, sqlite3** connection) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "无法打开 SQL 文件: strategy.sql" << std::endl;
    if (*connection) sqlite3_close(*connection);
    *connection = nullptr;
    return "无法打开 SQL 文件: strategy.sql";
  }
  if (!*connection) return "结果数据库未打开";
  std::ostringstream text;
  text << in.rdbuf();
  for (const std::string& statement : SplitSqlText(text.str(), ';')) {
    const std::string failure = ExecText(*connection, statement.c_str());
    if (!failure.empty()) {
      std::cerr << "执行 SQL 失败: " << failure << std::endl;
      return failure;
    }
    TestPoint("schema", nullptr);
  }
  return std::string();
}

void LoadEvaluateHistory(StrategyEstimateImpl& estimate, sqlite3* connection) {
  if (!connection) return;
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT date, num_winning_trades, num_losing_trades, total_asset, benchmark_price, pre_benchmark_price, "
      "pre_total_asset FROM qmx_backtest_profit_detail";
  if (sqlite3_prepare_v2(connection, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::cerr << "持久化 SQL 语句失败: " << sqlite3_errmsg(connection) << std::endl;
    return;
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (estimate.initialBenchmarkPrice == 0.0) estimate.initialBenchmarkPrice = std::atof(ColumnText(stmt, 5).c_str());
    if (estimate.initialAsset == 0.0) estimate.initialAsset = std::atof(ColumnText(stmt, 6).c_str());
    estimate.winningTrades = std::atoi(ColumnText(stmt, 1).c_str());
    estimate.losingTrades = std::atoi(ColumnText(stmt, 2).c_str());
    estimate.AppendDay(std::atof(ColumnText(stmt, 3).c_str()), std::atof(ColumnText(stmt, 4).c_str()),
                       ColumnText(stmt, 0));
  }
  if (rc != SQLITE_DONE) std::cerr << "持久化查询失败: " << sqlite3_errmsg(connection) << std::endl;
  sqlite3_finalize(stmt);
}

void LoadProfitSums(StrategyEstimateImpl& estimate, sqlite3* connection) {
  if (!connection) return;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(connection, "SELECT pnl FROM qmx_entrust ORDER BY rowid", -1, &stmt, nullptr) != SQLITE_OK) {
    std::cerr << "持久化 SQL 语句失败: " << sqlite3_errmsg(connection) << std::endl;
    return;
  }
  // The win and loss counts come from the same orders as the sums: a stored day without an
  // evaluation row (no total asset that day) still counts its trades.
  int32_t wins = 0, losses = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const double pnl = std::atof(ColumnText(stmt, 0).c_str());
    if (pnl > 0) {
      estimate.profitSum += pnl;
      ++wins;
    } else if (pnl < 0) {
      estimate.lossSum += pnl;
      ++losses;
    }
  }
  if (rc != SQLITE_DONE) {
    std::cerr << "持久化查询失败: " << sqlite3_errmsg(connection) << std::endl;
  } else {
    estimate.winningTrades = wins;
    estimate.losingTrades = losses;
  }
  sqlite3_finalize(stmt);
}

int64_t LastStoredDayMs(sqlite3* connection) {
  if (!connection) return 0;
  // Each table keeps its day as milliseconds of 00:00 China time (orders: insert_date).
  const char* sql =
      "SELECT MAX(d) FROM ("
      "SELECT MAX(CAST(date AS INTEGER)) AS d FROM qmx_backtest_profit_detail UNION ALL "
      "SELECT MAX(CAST(date AS INTEGER)) FROM qmx_daily_position_profit UNION ALL "
      "SELECT MAX(CAST(insert_date AS INTEGER)) FROM qmx_entrust)";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(connection, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    QLOG_WARN_("读取已保存的结果日期失败: {}", sqlite3_errmsg(connection));
    return 0;
  }
  int64_t day = 0;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) day = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return day > 0 ? day : 0;
}

namespace {

// Copies a directory text into its 256-byte request field; false when it does not fit.
bool PutPath(char (&field)[256], const std::string& text) {
  if (text.size() > sizeof(field) - 1) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

}  // namespace

std::string InitMarketRule(MarketRuleHolderRecord& holder, int appType, IRPC* rpc, const std::string& env) {
  CAutoRel<IRPC> rpcRef(rpc);  // consumed
  const InstallDirs& dirs = GetInstallDirs();

  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  const std::string dbDir = dirs[InstallDirs::kPublic] + "/quantdata/ruledesk_data/db";
  const std::string xmlDir = dirs[InstallDirs::kPublic] + "/quantdata/ruledesk_data/xml";
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  // The statement databases sit beside the other databases; naming their folder keeps the load
  // independent of the process's working directory.
  if (!PutPath(req.DbFilePath, dbDir) || !PutPath(req.RuleFilePath, xmlDir) || !PutPath(req.FinanceFilePath, dbDir))
    return "市场规则目录过长(超过255字节): " + xmlDir;
  req.Reserved = 0;
  req.RpcClient = rpc;
  if (env == "local") req.InitMode = 2;
  const std::string rules = std::to_string(req.InitMode) + "|" + std::to_string(appType) + "|" + dbDir + "|" + xmlDir;
  if (holder.handle && req.InitMode != 2 && holder.handleRules == rules && MarketRulesReady(holder.handle)) {
    QLOG_INFO_("沿用本进程已加载的市场规则句柄");
    return std::string();
  }
  // Earlier handles of other rules are kept for whoever holds them, in a list never freed: they
  // stay reachable up to the process's end.
  static auto* retired = new std::vector<IMrHandle*>();
  if (holder.handle) retired->push_back(holder.handle);
  holder.handleRules = rules;
  holder.handle = InitHandleMarketRuleV2(&err, &req, sizeof(req), appType, std::malloc, std::free);
  holder.loadFailure = err.code < 0 ? err.msg : "";
  if (err.code != 0)
    std::cout << "InitHandleMarketRuleV2 failed, ErrNo: " << err.code << ", ErrMsg: " << err.msg << std::endl;
  return std::string();
}

bool MarketRulesReady(IMrHandle* handle) {
  if (!handle) return false;
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  const CMRInstance* instance = handle->GetInstance(&err);
  return instance != nullptr && err.code >= 0;
}

// At most this many days a query (about 40 years).
constexpr int kMaxRuleTradeDays = 10000;

std::vector<int32_t> TradeDays(IMrHandle* handle, const char* code, int32_t startDay,
                               int32_t endDay, MRERRINF* err) {
  std::memset(err, 0, sizeof(*err));
  std::vector<int32_t> days(kMaxRuleTradeDays, 0);
  const int32_t count = handle->GetTradeDays(err, code, std::strlen(code), startDay, endDay,
                                             days.data(), kMaxRuleTradeDays);
  size_t n = 0;
  if (count >= 0) {
    n = std::min(static_cast<size_t>(count), days.size());
  } else {
    while (n < days.size() && days[n] != 0) ++n;
  }
  days.resize(n);
  return days;
}
