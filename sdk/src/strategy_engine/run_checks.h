// What a run must pass before it may touch anything: the installation it names, the values of its
// texts, the place of its result database, what a resume would build on, and the lock that lets
// one run at a time use a result database.
//
// Every check answers "" or the reason the run is refused (naming the field, value or path and
// what is wrong); none of them creates or changes a file, except RunLock, which creates and
// writes its own lock file. All run on the engine thread during start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace runcheck {

// The installation directory of a run: "install_path", else "run_path". Both empty is refused
// (the directory of the host program would be used, and the run would write beside the
// interpreter) unless hostDirAllowed: a research-mode start without a strategy mode, as the Java
// binding makes with "{}" to reach the engine, writes no results and keeps the host's directory.
// A path that does not exist or is not a directory is refused.
std::string CheckInstallBase(const std::string& installPath, const std::string& runPath, bool hostDirAllowed);

// The initial cash of a backtest: a finite number above 0 and at most 1e15.
std::string CheckInitialCash(double cash);

// The markets of "market_ids" that the system knows ("sh", "sz" and the futures markets "sq",
// "gq", "zs", "ds"), in the given order; unknown ones are dropped, and none left gives "sh,sz".
// `*warning` names the unknown values and what is used instead ("" when all are known).
std::string KnownMarketIds(const std::string& ids, std::string* warning);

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
};

// Inspects an existing result database before a resume, through a read-only connection: it
// opens, SQLite's integrity check passes, the three result tables exist with the columns the
// schema file gives them (when no table holds a row, missing ones only set needsSchema), and,
// when windowEndMs > 0, every stored row is dated within [windowStartMs, windowEndMs]. When all
// passes and the tables are whole, `load` (if given) reads the stored rows through the same
// connection. The -wal and -shm files the connection made go again when the log is empty.
std::string InspectStoredResults(const std::string& dbPath, const std::string& schemaPath, int64_t windowStartMs,
                                 int64_t windowEndMs, StoredResults* out,
                                 const std::function<void(sqlite3*, const StoredResults&)>& load = nullptr);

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
  // Drops the lock. A file this object made and never wrote goes again (a refused run leaves the
  // directory as it was); a file that holds this process's id is emptied first.
  void Release();
  bool Held() const;
  bool Holds(const std::string& path) const;
  // "" while the file at the lock's path is still the file locked; else why not (removed,
  // replaced, or no lock held). Two system calls: cheap enough before each stored day.
  std::string Lost() const;

 private:
  void ReleaseLocked();

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  bool created_ = false;  // the file was made by this lock
  bool wrote_ = false;    // the file holds this process's id
};

RunLock& ProcessRunLock();

// The lock file of a result database.
inline std::string LockPathOf(const std::string& dbPath) { return dbPath + ".lock"; }

}  // namespace runcheck
