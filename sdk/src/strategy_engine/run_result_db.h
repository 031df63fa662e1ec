// The result database of the engine's run and the lock that lets one run at a time use it: where
// the database lies, whether the accepted start applies the schema, what a resume builds on (the
// last stored day, the stored run record's exParams), the texts' part of the run record, and the
// result writers' prepared INSERTs, kept from day to day.
//
// The engine thread calls it: during start-up (Check before the strategy is initialised; after
// OnInit CheckRecord, then Open once nothing refuses the start, then KeepRecord) and for each
// stored day (LockLost, Inserts). Stop's calls (Inserts().Clear(), ReleaseLock) run on the
// thread that stops the engine. The lock is the process's (runcheck::ProcessRunLock(), safe from
// any thread); the connection is the process holder's (MarketRuleHolder()).
//
// On failure Check, CheckRecord, Open and KeepRecord answer the reason the run is refused or
// fails ("" when none). Nothing before Open changes the result tree but for the lock file, which
// ReleaseLock removes again when this process made it and never wrote its id: a start refused
// before Open (before or after OnInit) leaves the database of its ids with the rows it had, and
// one with new ids leaves none. Failing the run, stopping it and shutting the host down stay with
// the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "strategy_engine/result_db.h"
#include "trade_api/result_tables.h"

struct sqlite3;
namespace runcheck {
class RunLock;
}

class RunResultDb {
 public:
  // Where a run's results lie and what its texts ask of them.
  struct Place {
    std::string installDir;
    std::string pythonDir;  // holds the schema file
    std::string strategyId;
    std::string backtestId;
    int mode = 0;               // the strategy mode (not 0)
    bool resume = false;        // "write_type" "1"
    int64_t windowStartMs = 0;  // every stored row lies in the texts' window (0, 0: no window)
    int64_t windowEndMs = 0;
  };
  // Reads a resumed run's stored rows from the connection; lastDayMs is the last day stored in
  // any result table (0: none).
  using Loader = std::function<void(sqlite3* connection, int64_t lastDayMs)>;

  // Holds the process's run lock.
  RunResultDb();
  RunResultDb(const RunResultDb&) = delete;
  RunResultDb& operator=(const RunResultDb&) = delete;

  // The texts' part of the run record (MakeRunRecord, when the texts are converted).
  void SetRecord(RunRecord record) { record_ = std::move(record); }
  // A new start-up: no database, no schema to apply, nothing resumed, no exParams to keep (the
  // record stays).
  void Reset();
  // The checks of the run's result database before anything is touched: the lock of its ids
  // (when its directory exists), whether it can be written where it lies, and with place.resume
  // what the resume builds on (runcheck::InspectStoredResults; `load` reads the stored rows).
  // Answers "" or why not. A database without a run record is resumed with a warning on standard
  // error and in the log. Of a database whose tables the start will make anew, the rows it holds
  // now (runcheck::RowMarks): what the strategy's OnInit writes there after them is kept by Open.
  std::string Check(const Place& place, const Loader& load);
  // A resumed backtest goes on after lastDayMs; `complete`: nothing is left to run.
  void Resumed(int64_t lastDayMs, bool complete);
  // Right after OnInit, before anything is sent or stored: on a resume, the exParams OnInit left
  // (RecordExParams of `exParams`) compared with the stored ones. "" or the difference that
  // refuses the run.
  std::string CheckRecord(const std::map<std::string, std::string>& exParams) const;
  // Once nothing refuses the start (research mode: the last start-up step; a run with a strategy:
  // after OnInit and the trade module's costs): the result directory made, the lock taken, the
  // database opened and the schema and run record applied when they must be (keeping what OnInit
  // wrote meanwhile), the lock file naming this process. beforeCommit (when given) is the start's
  // last step that may refuse it, run inside the transaction that makes the tables (or once the
  // database is open, when none are made; alone when Check found no database to use): its
  // refusal rolls the tables back. Answers "" or why not (beforeCommit's refusal as it gave it).
  std::string Open(const std::function<std::string()>& beforeCommit = nullptr);
  // After Open: the run record's exParams (RecordExParams of `exParams`) stored when the record
  // holds none yet. "" or why the run cannot go on (a record that cannot be stored).
  std::string KeepRecord(const std::map<std::string, std::string>& exParams);
  // Inside the transaction of a stored day: the first day a run stores lists the run's end (the
  // "end_time" text it writes into its evaluation rows) in the run record, so that a backtest
  // resumed with another end tells which rows each end belongs to (stored rows are never
  // changed). The record's part "run_end" holds one row per run that stored a day, named by its
  // number ("1" the first, then each resume). A database without a record (made by an older
  // engine) gets none. "" or SQLite's text (the day is then not stored).
  std::string NoteRunEnd(sqlite3* connection, const std::string& endText);
  // Before a day is stored: "" while the run still holds the lock of its database (or has none);
  // else why not (the lock file removed or replaced).
  std::string LockLost() const;
  // A refused start: the lock dropped and the database forgotten.
  void Refuse();
  // The run is over: another run of the same ids may start.
  void ReleaseLock();

  // The result writers' prepared statements: cleared after a failed day, at the end of the run
  // and before the connection is replaced.
  result_tables::Statements& Inserts() { return inserts_; }
  // The run's result database ("" in mode 0, or before Check accepted it).
  const std::string& DbPath() const { return dbPath_; }
  // A resumed backtest: the last stored day (ms of its 00:00 China time), else 0.
  int64_t ResumedAfterMs() const { return resumedAfterMs_; }
  // A resumed backtest with nothing left to run.
  bool ResumeComplete() const { return resumeComplete_; }
  // The exParams the interrupted run's OnInit set, as its record keeps them (a resume's own must
  // equal them, CheckRecord); null when the database keeps none (a fresh run, an older record).
  const RunRecord::Part* StoredExParams() const {
    return recordStep_ == RecordStep::kCompare ? &storedExParams_ : nullptr;
  }

 private:
  // What is done with the exParams after OnInit: nothing (mode 0, or a database without a
  // record), store them (KeepRecord: a record without them), or compare them with
  // storedExParams_ (CheckRecord).
  enum class RecordStep { kNone, kStore, kCompare };

  // The rows a database whose tables the start makes anew holds before OnInit (rowsBefore_;
  // rowsKnown_ false when they cannot be read: the tables are made anew all the same).
  void MarkRows(bool exists);

  runcheck::RunLock& lock_;
  std::string dbPath_;
  std::string schemaPath_;
  bool applySchema_ = false;  // the accepted start applies the schema file
  int64_t resumedAfterMs_ = 0;
  bool resumeComplete_ = false;
  RunRecord record_;
  RecordStep recordStep_ = RecordStep::kNone;
  RunRecord::Part storedExParams_;
  std::map<std::string, int64_t> rowsBefore_;
  bool rowsKnown_ = true;
  bool endNoted_ = false;  // this run's end is in the record (or the database keeps none)
  result_tables::Statements inserts_;
};
