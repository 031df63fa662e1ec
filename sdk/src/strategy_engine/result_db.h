// The market-rule handle and the result database of the process (MarketRuleHolder), their
// set-up at engine start, and the reading back of stored results for a resumed run.
//
// The holder is process-wide: a handle lives until the process ends (strategies, modules, the
// trade module and the Python module's market-rule context hold it raw), and a later run in the
// same process goes on with the handle of the earlier one when it was made from the same rules
// (see InitMarketRule); the result-database connection is replaced by the next run's and closed
// at process exit. Everything here runs on the engine thread during start-up, before any timer or
// result writer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
class IMrHandle;
struct MRERRINF;
class IRPC;
class StrategyEstimateImpl;

struct MarketRuleHolderRecord {
  IMrHandle* handle = nullptr;  // never destroyed by the engine
  std::string handleRules;      // what handle was made from: mode and rule directories
  std::string loadFailure;      // the text of the last load when it failed, else empty
  sqlite3* connection = nullptr;  // null when none is open (or the schema could not be applied)
  ~MarketRuleHolderRecord();
};

// The process-wide holder, created on the first call.
MarketRuleHolderRecord& MarketRuleHolder();

// Whether an id may name a directory or file of the result tree: 1 to 64 bytes of
// [A-Za-z0-9_.-], and not "." or "..".
bool IsSafeRunId(const std::string& id);

// The result-database file of a run: <install>/Users/db/<mode dir><strategyId>/strategy_result/
// <backtestId>.db, the mode directory "backtestDB/" (3), "simDB/" (1), "realDB/" (2), else none.
std::string ResultDbPath(const std::string& installDir, const std::string& strategyId,
                         const std::string& backtestId, int strategyMode);

// The directory holding the result databases of a strategy (ResultDbPath's directory).
std::string ResultDirPath(const std::string& installDir, const std::string& strategyId, int strategyMode);

// The schema file "strategy.sql" under the Python directory.
std::string ResultSchemaPath(const std::string& pythonDir);

// Whether a run's start applies the schema: a backtest whose "write_type" is not "1" always, any
// other run only to a new file.
bool SchemaApplies(int strategyMode, const std::string& writeType, bool fileExists);

// What decides a run's results, kept in the result database's table "qmx_run_record" (part, name,
// value; texts) so that a resume can tell whether it continues the same backtest: the fields of
// the backtest text as read (part "backtest"), the run keys (part "run_keys"), and the exParams
// as OnInit left them (part "exParams"; a row of part "record" named "exParams" says they are
// stored, also when there are none). Never the strategy text (it may carry a password).
struct RunRecord {
  using Part = std::map<std::string, std::string>;
  Part backtest;
  Part runKeys;
  Part exParams;
  bool hasExParams = false;
};

// The table of the run record.
inline constexpr char kRunRecordTable[] = "qmx_run_record";

// Opens the database at dbPath (created when missing) into the holder, closing the one a previous
// run left there, and applies the schema file when applySchema is set, followed by the run
// record's table with the backtest fields and run keys of record (when given): all in one
// transaction, so a process that ends meanwhile, or a statement that fails, leaves the database
// as it was. rowsBefore (when given): the largest rowid of each table before the run's strategy
// was initialised (runcheck::RowMarks; a table it does not name had no row); the rows written
// after them (by the strategy's OnInit, through a writer of its own pointed at the database) are
// kept across the schema: put back into the table of the same name that it made anew. Answers ""
// or why the run cannot use the database (the holder then has no connection): it cannot be
// opened, the schema file cannot be read or one of its statements fails (naming the file and
// SQLite's text, after ExecuteSqlFile's line on standard error), or the rows kept do not fit the
// table made anew. beforeCommit (when given) runs last, inside that transaction (without a schema
// to apply, once the database is open): its refusal ("" none) is answered as it is, the tables
// rolled back and the connection closed.
std::string OpenResultDb(MarketRuleHolderRecord& holder, const std::string& dbPath, const std::string& schemaPath,
                         bool applySchema, const RunRecord* record = nullptr,
                         const std::map<std::string, int64_t>* rowsBefore = nullptr,
                         const std::function<std::string()>& beforeCommit = nullptr);

// Stores the exParams of a run record (replacing any stored before, with the row saying they are
// stored) in one transaction of connection. "" or SQLite's text (nothing stored then).
std::string StoreRecordExParams(sqlite3* connection, const RunRecord::Part& exParams);

// Reads the run record of a result database: false with *error on a failure; *present false
// (record empty) when the database has no record table (made before the engine kept one).
bool ReadRunRecord(sqlite3* connection, RunRecord* record, bool* present, std::string* error);

// Creates the run's result directory, opens its database into the holder (closing the one a
// previous run left there) and applies the schema file when it must (SchemaApplies). Throws
// std::filesystem::error when the directory cannot be checked or created.
void initDb(MarketRuleHolderRecord& holder, const std::string& installDir, const std::string& pythonDir,
            const std::string& strategyId, const std::string& backtestId, int strategyMode,
            const std::string& writeType);

// The statements of a text cut at every separator, each trimmed of blanks, tabs, CR and LF;
// empty pieces dropped.
std::vector<std::string> SplitSqlText(const std::string& text, char separator);

// Runs the statements of the schema file in order until the first failure (its line on standard
// error); answers "" when every statement ran, else SQLite's text. A file that cannot be opened:
// its line on standard error (answered too), and the connection is closed and set to null so that
// nobody uses it afterwards.
std::string ExecuteSqlFile(const std::string& path, sqlite3** connection);

// A name (of a table) as an SQL identifier: in double quotes, each one inside doubled.
std::string SqlIdentifier(const std::string& name);

// Runs sql on db: "" when it ran, else SQLite's text.
std::string ExecText(sqlite3* db, const char* sql);

// Appends the stored daily evaluation rows to the evaluation object (failures on standard error;
// rows read before a failure stay). A null connection loads nothing.
void LoadEvaluateHistory(StrategyEstimateImpl& estimate, sqlite3* connection);

// Rebuilds the profit and loss sums of the evaluation object from the `pnl` of the stored order
// rows (positive into profitSum, negative into lossSum), and the winning and losing trade counts
// from the same rows (replacing those of the last evaluation row), so that a resumed run's trade
// figures go on from the stored days. Failures on standard error (the counts then stay); a null
// connection adds nothing.
void LoadProfitSums(StrategyEstimateImpl& estimate, sqlite3* connection);

// The latest day (milliseconds of its 00:00 China time) stored in any of the three result
// tables; 0 when there is none or the tables cannot be read.
int64_t LastStoredDayMs(sqlite3* connection);

// Builds the 1092-byte request and creates the market-rule handle into the holder (mode 2 when
// env is exactly "local", else the rules load in the process). A handle that an earlier run of
// the process made from the same request, with its rules loaded in the process, is kept and
// used again (a local-mode handle talks through the earlier run's client, so it is made anew);
// a replaced handle is kept in a process-wide list, never destroyed. The result database is
// not opened here: the engine opens it once the start-up is accepted (OpenResultDb), so that a
// refused start leaves it as it was. rpc is consumed (released before returning). A failure of
// the core prints "InitHandleMarketRuleV2 failed, ErrNo: ..." on standard output. Answers "" or
// the reason the run cannot go on (a rule directory that does not fit its field).
std::string InitMarketRule(MarketRuleHolderRecord& holder, int appType, IRPC* rpc, const std::string& env);

// Whether the handle exists and is bound to loaded rules (not answering "未初始化").
bool MarketRulesReady(IMrHandle* handle);

// The trading days the rules give for code in [startDay, endDay] (err cleared first, then the
// rules' answer): those GetTradeDays wrote, by its count or with a negative count those before
// the first zero; never beyond the array.
std::vector<int32_t> TradeDays(IMrHandle* handle, const char* code, int32_t startDay,
                               int32_t endDay, MRERRINF* err);
