// The SQLite layer of the market-rule loaders: the constant SQL table (one row per database data
// id: count statement, data statement, count and row callbacks), the thin wrappers that run a
// statement with a row callback or row by row, row counting, the listing of the financial
// statement files, and the driver that loads one data id.
//
// Ownership: every connection opened here lives for one statement run, except the kept link of
// the user-block store (data id 15), which the instance keeps until it unloads. Statements are
// constant texts; nothing here splices data into SQL. Row callbacks run inside sqlite3_exec: they
// must not throw (the layer catches anything that escapes and stops the statement), return 0 to go
// on and non-zero to stop, and never write into the caller's error record: a callback that stops
// because a table could not be made or is full sets LoadRowContext::stopReason, and the driver
// turns that into a warning (positive code) instead of a silent success.
//
// Texts: the system code page is UTF-8, so the code-page conversions copy text unchanged; they
// stay functions so the rule lives in one place, and they refuse (-1) instead of cutting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_loaders.h"

struct sqlite3;
struct sqlite3_stmt;
class CMRInstance;
struct TimeStatus;

// Row callback in the form of sqlite3_exec's: context, column count, column texts (null for SQL
// NULL), column names. Non-zero stops the statement.
using MrRowCallback = int (*)(void* ctx, int argc, char** argv, char** names);

// Context of every count and row callback; zero-filled by the driver before each statement run,
// then reload and instance are set.
struct LoadRowContext {
  int32_t rows;        // rows the row callback was called for (progress line)
  char groupCode[32];  // code of the current per-security group
  int32_t groupCodeLen;
  int32_t groupBlockId;      // block loaders
  Block* parent;             // block loaders
  TimeStatus* lastSnapshot;  // status history by time
  SecDataGroup* refGroup;    // reference groups
  void* historyGroup;        // block history group
  int64_t historyLen;
  bool reload;  // update known records instead of appending
  CMRInstance* instance;
  const char* stopReason;  // set by a callback that stops because of a missing or full table
  int32_t skipped;          // malformed rows a callback left out while the statement went on
  const char* skipReason;   // why the last of them was left out
  int64_t historyReserved;  // block loaders: records reserved for the current history group
  uint32_t skipKinds;       // a loader's own bits: which kinds of rows it left out
  // The SQLite type (SQLITE_INTEGER ... SQLITE_NULL) and text length in bytes of each column of the
  // row being delivered, set by the driver for the callback's duration (null when unknown); read
  // through MrRowReader (row_columns.h).
  const int* colTypes;
  const int* colBytes;
  int32_t colCount;
  // The first skipped row's reason and key, when its loader names them; the driver's warning
  // then gives this text instead of skipReason.
  char skipFirst[192];
  SecDataGroup* statusGroup;  // status history: the group of the current code, counting its rows
};

// One row of the SQL table.
struct SqlTableEntry {
  int32_t dataId;
  const char* countSql;  // "" when the id has no count statement
  const char* dataSql;
  MrRowCallback countCallback;          // null for most ids
  MrRowCallback rowCallback;            // null until the id's loader is built
  bool continueOnError;                 // ids 29 to 35: a failing file does not stop the load
  void (*finish)(LoadRowContext* ctx);  // after each file's statement (block history); may be null
  // A statement counting the rows the data statement leaves out by its own condition (its first
  // column), and why; the driver adds them to the file's skipped rows. Null for most ids.
  const char* leftOutSql = nullptr;
  const char* leftOutReason = nullptr;
};

// The SQL table (24 rows) and the lookup by data id (null when the id has no row).
const SqlTableEntry* SqlTable(size_t* count);
const SqlTableEntry* FindSqlEntry(int32_t dataId);

// ---- code pages ---------------------------------------------------------------------------------
// Copies srcLen bytes of src (size_t(-1): up to its NUL; a NUL ends the text earlier) into dst with
// a terminator. Result: bytes written without the NUL; -1 when an argument is null or the text with
// its NUL does not fit (nothing is cut).
int32_t GBK2UTF8(const char* src, size_t srcLen, char* dst, size_t dstSize);
int32_t UTF82GBK(const char* src, size_t srcLen, char* dst, size_t dstSize);

// Copies a column text that lands in a record as a name: converted to the system code page and
// cut at a character boundary. A null text leaves the field as it is.
void CopyNameColumn(char* dst, size_t dstSize, const char* utf8);

// Stops the statement because a table is missing or full; the driver reports the reason.
inline int StopRows(LoadRowContext* ctx, const char* reason, int rc) {
  ctx->stopReason = reason;
  return rc;
}
// The UTF-8 text of src (empty for null).
std::string GBK2UTF8Str(const char* src);

// ---- numbers of column texts --------------------------------------------------------------------
// strtoul of a 32-bit unsigned long, base 10: blanks, sign, digits; a '-' negates modulo 2^32; a
// value above 4294967295 gives 4294967295; no digits or null give 0.
uint32_t MrParseU32(const char* text);
// strtoll, base 10 (saturating); null gives 0.
int64_t MrParseI64(const char* text);
// atoi: blanks, sign, digits; saturates at the int32 range; null gives 0.
int32_t MrAtoi(const char* text);

// ---- statements ---------------------------------------------------------------------------------
// Opens path read-only. 0, or the negated SQLite code with "Cannot open database(%s): %s" (or
// "...: GBK2UTF8 Failed" for a path that cannot be converted) in err's text; *db is null then.
int32_t OpenDbReadOnly(sqlite3** db, const char* path, MRERRINF* err);
// Runs sql with callback over db, or over path when db is null: read-only when keepId is 0; with
// keepId the database is opened read-write through the instance's kept links and stays open.
// Result 0 when the run ended normally or a callback stopped it (SQLITE_ABORT), else a negative
// code; failures write their text into err (the code is left to the caller).
// With rowCtx (the LoadRowContext the callback gets) the callback also finds each column's type
// and length in it.
int32_t RunSql(CMRInstance* inst, const char* path, const char* sql, MrRowCallback callback, void* ctx, MRERRINF* err,
               sqlite3* db, int32_t keepId, LoadRowContext* rowCtx = nullptr);
// Prepares sql on db and calls rowFn for each row (at most maxRows when maxRows >= 1). 0, or minus
// the SQLite code with "Failed to prepare statement: %s" / "Failed to execute statement: %s".
int32_t RunStatement(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& rowFn, MRERRINF* err,
                     int32_t maxRows);
// Column 0 of the first row of sql over path as a 32-bit integer (0 without a row). A failure sets
// err->code to the negated code and returns 0.
int32_t CountRows(MRERRINF* err, const char* path, const char* sql);
// The count statement of a data id over path: 0 for an empty path or statement; an id without a
// row gives -1 "数据库文件没有配置SQL语句(%d)".
int64_t RunCountSql(CMRInstance& inst, MRERRINF* err, const char* path, int32_t dataId);

// ---- financial statement files ------------------------------------------------------------------
// True when name matches pattern as a whole; in the pattern "{N}" stands for N decimal digits and
// every other character stands for itself.
bool FilePatternToRegex(const std::string& name, const std::string& pattern);
// The files of the pattern's directory (the part before its last "/", "." without one) whose
// names match, in byte order of the names, each counted with the entry's count statement; then the
// id's finance table is allocated for the total. A directory that cannot be opened gives no files
// and leaves err as it was.
std::vector<std::string> ListFinanceFiles(CMRInstance& inst, MRERRINF* err, int32_t dataId, const char* pathPattern,
                                          const SqlTableEntry& entry);

// Pieces of text between delimiters (an empty text gives none, a trailing delimiter adds none).
std::vector<std::string> StrSplit(const std::string& text, char delimiter);

// ---- driver -------------------------------------------------------------------------------------
// Loads one database data id from path (the finance pattern for ids 29-33): count stage, then the
// data statement over each file, printing "success to load ..." per file. Outcome in err.
void LoadSqliteData(CMRInstance& inst, MRERRINF* err, const char* path, int32_t dataId, bool reload);

// Loader-table adapters: the load function of a database data id (LoadSqliteData with the
// driver's path and reload flag) and its count function (RunCountSql).
void SqlDataLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
int64_t SqlDataCount(CMRInstance& inst, MRERRINF* err, int32_t dataId, const char* path);
