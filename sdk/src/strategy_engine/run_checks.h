// What a run must pass before it may touch anything: the installation it names, the values of its
// texts, the place of its result database, what a resume would build on, and the lock that lets
// one run at a time use a result database.
//
// Every check answers "" or the reason the run is refused (naming the field, value or path and
// what is wrong); none of them creates or changes a file, except RunLock, which creates and
// writes its own lock file. All run on the engine thread during start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "strategy_engine/result_db.h"

struct sqlite3;

namespace runcheck {

// The first words of every refused resume (the database's checks, its run record, the trade
// module's account snapshot).
inline constexpr char kResumeRefused[] = "续跑被拒绝: ";

// The installation directory of a run: "install_path", else "run_path". Both empty is refused
// (the directory of the host program would be used, and the run would write beside the
// interpreter) unless hostDirAllowed: a research-mode start without a strategy mode, as the Java
// binding makes with "{}" to reach the engine, writes no results and keeps the host's directory.
// A path that does not exist or is not a directory is refused.
std::string CheckInstallBase(const std::string& installPath, const std::string& runPath, bool hostDirAllowed);

// The initial cash as the backtest text writes it ("initial_cash", or its JSON name
// "initialCash"): a number's digits as written, or a text's content; "" when it has none.
std::string InitialCashText(const std::string& backtestJson);

// The initial cash of a backtest: a finite number above 0 and at most 1e15, exactly as its text
// writes it (`text`, when given: "1000000000000000.001" is past the bound, though its double is
// not).
std::string CheckInitialCash(double cash, const std::string& text);

// The initial cash as the cost request carries it (six decimals): from its text's digits when the
// text reads as `cash`, else (a strategy that set another cash in OnInit sends that one) from the
// shortest digits that read back as cash, so 80000000000000.1 is "80000000000000.100000".
std::string InitialCashField(double cash, const std::string& text);

// Why a backtest cannot start with the initial cash a strategy set in OnInit (`cash`, against
// the run text's `text`, InitialCashText): a cash that is no number above 0 and at most 1e15, or
// one the cost request's 16-character field (CashFieldText, helper/CostText.h) does not carry to
// the fen, or carries as it carries the run text's cash (the trade module could not tell them
// apart). The refusal names the key and says what the field would carry: a figure is never cut.
// "" for a cash the strategy left as the run text writes it, and for one the field carries.
std::string ChangedInitialCashRefusal(double cash, const std::string& text);

// The markets of "market_ids" that the system knows, those of the market rules (the stock markets
// "sh", "sz", "bj" and the futures markets "zj", "sq", "gq", "zs", "ds"), in the given order;
// unknown ones are dropped, and none left gives "sh,sz".
// `*warning` names the unknown values and what is used instead ("" when all are known).
std::string KnownMarketIds(const std::string& ids, std::string* warning);

// Appends the warnings of the texts' conversions (numbers written as texts), each named after its
// text: "strategyInfo 的 ..." and "backtestParam 的 ..." (the run keys are of the backtest text).
void AddTextWarnings(std::vector<std::string>* out, const std::vector<std::string>& strategyText,
                     const std::vector<std::string>& backtestText, const std::vector<std::string>& runKeys);

// A warning for a "frequency" run key other than "day", "min" or empty ("" when known).
std::string FrequencyWarning(const std::string& frequency);

// Warnings for the exParams keys that the engine and the trade requests do not read but that are
// close to one they do (a misspelt "stock_cost_minCommission"), naming that key; keys far from
// every known one are a strategy's own and pass in silence. In key order.
std::vector<std::string> ExParamsWarnings(const std::map<std::string, std::string>& exParams);

// Whether the result database of a run can be written where it lies: the directory, when it
// exists, is a writable directory (otherwise its nearest existing parent is); the file, when it
// exists, is a regular file that can be read and written and opens as an SQLite database. With
// needSchema the schema file must be readable too (its standard-error line is written when not).
std::string CheckResultLocation(const std::string& dir, const std::string& dbPath, const std::string& schemaPath,
                                bool needSchema);

// What a run with "write_type" "1" builds on.
struct StoredResults {
  bool needsSchema = false;  // no result table holds a row and some table or column is missing
  int64_t lastDayMs = 0;     // the latest day stored in any result table (ms of 00:00 China), 0: none
  bool hasRecord = false;    // the database keeps a run record (one made by an older engine does not)
  RunRecord record;          // the stored run record
};

// What a resume must match.
struct ResumeExpectation {
  int64_t windowStartMs = 0;  // every stored row is dated within [windowStartMs, windowEndMs]
  int64_t windowEndMs = 0;    // 0: no window
  std::string backtestId;     // no row of the result tables names another backtest id
  const RunRecord* record = nullptr;  // the run's backtest fields and run keys (null: not compared)
};

// Inspects an existing result database before a resume, through a read-only connection: it
// opens, SQLite's integrity check passes, the three result tables exist with the columns the
// schema file gives them (when no table holds a row, missing ones only set needsSchema), no row
// names a backtest id other than expected.backtestId, the stored run record's backtest fields and
// run keys equal expected.record's (RecordDifference; a database without a record passes, with
// hasRecord false), and every stored row is dated within the window. When all passes and the
// tables are whole, `load` (if given) reads the stored rows through the same connection. The -wal
// and -shm files the connection made go again when the log is empty. Every refusal starts with
// kResumeRefused and names the database.
std::string InspectStoredResults(const std::string& dbPath, const std::string& schemaPath,
                                 const ResumeExpectation& expected, StoredResults* out,
                                 const std::function<void(sqlite3*, const StoredResults&)>& load = nullptr);

// The rows an existing result database holds before a run's strategy is initialised: the
// largest rowid of each of its tables (0 for an empty one; a table without rowids is left out),
// read through a read-only connection whose -wal and -shm files go again when the log is empty.
// False with *error when the database cannot be read.
bool RowMarks(const std::string& dbPath, std::map<std::string, int64_t>* marks, std::string* error);

// The first field in which a part of the run record differs from the stored one (a field on one
// side only counts, with "(无)" for the missing value), except those a resume may change:
// "end_time", "write_type", the log fields ("log_level", "log_out_console", "log_add_sub_dir",
// "log_path"), "install_path" and "run_path". "" when none; else the refusal (kResumeRefused, the
// part's label, the field, the stored and the current value).
std::string RecordDifference(const RunRecord::Part& stored, const RunRecord::Part& current, const std::string& label);

// The first trading day (tradeDays: YYYYMMDD) strictly between the first and the last stored
// evaluation day (evaluationDates: texts of ms of 00:00 China time, in any order) that has no
// evaluation row: "" when none, else the refusal naming it and the database.
std::string MissingEvaluationDay(const std::vector<int32_t>& tradeDays, const std::vector<std::string>& evaluationDates,
                                 const std::string& dbPath);

// The lock of one result database, held from before the run looks at the database until the run
// ends (Stop): flock on a file of its own beside the database (never a second descriptor on the
// database file, whose closing would drop SQLite's own locks). The file holds the holder's process
// id once its start is accepted. The process-wide instance serves the process's run; its
// operations may be called from any thread.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock of the file at path (created when missing), releasing any other it held; ""
  // when held (also when this object holds it already), else why not (a lock held elsewhere names
  // the holder's process id when its file holds one). A file removed or replaced while this call
  // locked it is opened again, so the lock taken is always the one of the file at path.
  std::string Acquire(const std::string& path);
  // The start is accepted: the file's content becomes this process's id. False (the lock stays
  // held) when it cannot be written.
  bool WriteHolder();
  // Drops the lock (unlocked, then closed). A file this object made and never wrote goes again (a
  // refused run leaves the directory as it was); a file that holds this process's id is emptied
  // first.
  void Release();
  // In a forked child (pthread_atfork; takes no mutex): the inherited descriptor closed without
  // unlocking, so the parent's lock ends with the parent's run, not with the child.
  void ForgetInChild();
  bool Holds(const std::string& path) const;
  // "" while the file at the lock's path is still the file locked; else why not (removed,
  // replaced, or no lock held). Two system calls: cheap enough before each stored day.
  std::string Lost() const;

 private:
  void ReleaseLocked();

  mutable std::mutex mu_;
  std::atomic<int> fd_{-1};
  std::string path_;
  bool created_ = false;  // the file was made by this lock
  bool wrote_ = false;    // the file holds this process's id
};

RunLock& ProcessRunLock();

// A resume ("write_type" "1") whose own mode has no result database while another strategy mode
// has one of the same ids changes "strategy_mode": refused like a change of any other field of the
// run record, naming the database and both modes ("" otherwise). The other mode's results and
// the trade module's account snapshots of it stay as they are.
std::string ResumeModeRefusal(const std::string& installDir, const std::string& strategyId,
                              const std::string& backtestId, int mode);

// Why a result database that is a symbolic link or has more than one hard link is refused ("" when
// it is neither, or does not exist): two ids would write one file while each holds the lock of
// its own path.
std::string LinkedResultDb(const std::string& dbPath);

// The lock file of a result database.
inline std::string LockPathOf(const std::string& dbPath) { return dbPath + ".lock"; }

}  // namespace runcheck
