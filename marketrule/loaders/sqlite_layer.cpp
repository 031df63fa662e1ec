/*
 * Runs SQL over SQLite files and hands each row to a callback, which is how one data id gets from
 * a database into an instance's tables. LoadSqliteData drives it: it looks up the id's entry, runs
 * the count stage so that tables can be made first, then runs the data statement over one file or
 * over the files a pattern matches. RunSql picks the connection and ExecRows walks the statements,
 * while callbacks report stops and skipped rows through a LoadRowContext that the driver turns
 * into warnings. Sub-steps write into their own MRERRINF, and the driver decides what reaches the
 * caller's: a negative code ends the load, a positive one is a warning and lets it go on.
 */
#include "marketrule/loaders/sqlite_layer.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"

namespace {

// Longest path handed to SQLite; a longer one is refused, never cut.
constexpr size_t kMaxPath = 4095;

const char* OrEmpty(const char* s) { return s ? s : ""; }

// For these ids the path given to the driver is a file name pattern, so the load covers a list of
// files instead of one.
bool IsFinanceId(int32_t id) { return id >= 29 && id <= 33; }

// SQLite's codes are positive, while a positive code means a warning here, so failures are turned
// negative: 14 becomes -14, and 0 stays 0.
int32_t NegAbs(int rc) { return rc < 0 ? rc : -rc; }

// Calls a row callback inside sqlite3_exec; an exception escaping it stops the statement.
struct ExecThunk {
  MrRowCallback callback;
  void* ctx;
  // Tells an exception from a callback's own stop, as either one ends the statement through a
  // non-zero result.
  bool threw;
};

// No exception may pass through the statement loop, which would leave its statement unfinalized;
// it becomes the stop value 1 instead.
int ExecTrampoline(void* p, int argc, char** argv, char** names) {
  auto* t = static_cast<ExecThunk*>(p);
  try {
    return t->callback(t->ctx, argc, argv, names);
  } catch (...) {
    t->threw = true;
    return 1;
  }
}

// sqlite3_exec's loop (every statement of sql in turn, each row handed over as texts with NULL as a
// null pointer, SQLITE_ABORT when the callback stops), which also lets rowCtx see each column's
// type and text length while the callback runs. The type is taken before the text, as SQLite's
// conversion to text changes it. *message gets an sqlite3_malloc'ed text on failure.
int ExecRows(sqlite3* db, const char* sql, ExecThunk* thunk, LoadRowContext* rowCtx, char** message) {
  *message = nullptr;
  const char* tail = sql;
  std::vector<char*> texts;
  std::vector<char*> names;
  std::vector<int> types;
  std::vector<int> bytes;
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK && tail && *tail) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement of the text and moves tail behind it, so "A; B" takes two
    // rounds of the outer loop.
    rc = sqlite3_prepare_v2(db, tail, -1, &stmt, &tail);
    if (rc != SQLITE_OK) break;
    if (!stmt) continue;  // blanks or a comment
    int n = sqlite3_column_count(stmt);
    // One element more than there are columns keeps data() usable and leaves a null after the last
    // text.
    texts.assign(static_cast<size_t>(n) + 1, nullptr);
    names.assign(static_cast<size_t>(n) + 1, nullptr);
    types.assign(static_cast<size_t>(n) + 1, SQLITE_NULL);
    bytes.assign(static_cast<size_t>(n) + 1, 0);
    for (int i = 0; i < n; ++i) names[i] = const_cast<char*>(sqlite3_column_name(stmt, i));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (n == 0) continue;
      for (int i = 0; i < n; ++i) types[i] = sqlite3_column_type(stmt, i);
      for (int i = 0; i < n; ++i) {
        texts[i] = reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(stmt, i)));
        // Read after the text, so that it is the length of the converted text and not of the
        // stored value.
        bytes[i] = sqlite3_column_bytes(stmt, i);
        // A null text for a value that is not SQL NULL means the conversion ran out of memory;
        // handing it on would make the value look like NULL to the callback.
        if (!texts[i] && types[i] != SQLITE_NULL) rc = SQLITE_NOMEM;
      }
      if (rc == SQLITE_NOMEM) break;
      if (rowCtx) {
        rowCtx->colTypes = types.data();
        rowCtx->colBytes = bytes.data();
        rowCtx->colCount = n;
      }
      int stop = ExecTrampoline(thunk, n, texts.data(), names.data());
      // The arrays are lent for one call. Clearing the pointers keeps later users of the context,
      // such as a finish function, from reading a past row or freed vectors.
      if (rowCtx) {
        rowCtx->colTypes = nullptr;
        rowCtx->colBytes = nullptr;
        rowCtx->colCount = 0;
      }
      if (stop != 0) {
        rc = SQLITE_ABORT;
        break;
      }
    }
    // SQLITE_DONE is the normal end of one statement; without this mapping the outer loop would
    // stop before the next statement.
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    // The abort code, and sometimes the out-of-memory code, is set by this loop and not by the
    // connection, so its text comes from the code itself. The message is copied before
    // sqlite3_finalize, which may change the connection's error state.
    if (rc != SQLITE_OK)
      *message = sqlite3_mprintf("%s", rc == SQLITE_ABORT || rc == SQLITE_NOMEM ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
  }
  if (rc != SQLITE_OK && !*message) *message = sqlite3_mprintf("%s", sqlite3_errmsg(db));  // prepare failed
  return rc;
}

// Opens path with flags; 0 or the negated SQLite code, with the text in err.
int32_t OpenDb(sqlite3** db, const char* path, int flags, MRERRINF* err) {
  *db = nullptr;
  std::string utf8 = GBK2UTF8Str(path);
  // A null path is already an empty string here, as GBK2UTF8Str accepts null, so one test covers
  // null, empty and too long.
  if (!path || !*path || utf8.empty() || utf8.size() > kMaxPath) {
    MrErrorText(err, "Cannot open database(%s): GBK2UTF8 Failed", OrEmpty(path));
    return -1;
  }
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(utf8.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    MrErrorText(err, "Cannot open database(%s): %s", path, h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
    // SQLite usually returns a handle even when opening fails; it holds the message, so it is
    // closed only after the text has been taken.
    if (h) sqlite3_close(h);
    return NegAbs(rc);
  }
  *db = h;
  return 0;
}

}  // namespace

// ---- code pages ---------------------------------------------------------------------------------

int32_t GBK2UTF8(const char* src, size_t srcLen, char* dst, size_t dstSize) {
  if (!src || !dst || dstSize == 0) return -1;
  size_t n = srcLen == static_cast<size_t>(-1) ? std::strlen(src) : strnlen(src, srcLen);
  // Equality is refused too, as the terminator needs a byte: a 256-byte buffer takes at most 255
  // bytes of text. The second test keeps the length within the int32 result.
  if (n >= dstSize || n > static_cast<size_t>(INT32_MAX)) return -1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<int32_t>(n);
}

int32_t UTF82GBK(const char* src, size_t srcLen, char* dst, size_t dstSize) {
  return GBK2UTF8(src, srcLen, dst, dstSize);
}

std::string GBK2UTF8Str(const char* src) { return src ? std::string(src) : std::string(); }

// ---- numbers ------------------------------------------------------------------------------------

uint32_t MrParseU32(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  uint64_t v = 0;
  bool overflow = false;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    // Clamping at each digit keeps v small enough that the next multiplication by 10 cannot wrap
    // 64 bits, however long the digit run is.
    if (v > UINT32_MAX) overflow = true, v = UINT32_MAX;
  }
  // Overflow wins over the sign: "-4294967296" gives 4294967295 and is not negated, while "-1"
  // gives 4294967295 through the negation below.
  if (overflow) return UINT32_MAX;
  uint32_t r = static_cast<uint32_t>(v);
  return neg ? static_cast<uint32_t>(0u - r) : r;
}

int64_t MrParseI64(const char* text) {
  if (!text) return 0;
  return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

int32_t MrAtoi(const char* text) {
  if (!text) return 0;
  // Parsed in 64 bits first so that the clamp sees the real value: "3000000000" gives 2147483647
  // and not a wrapped negative number.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// ---- statements ---------------------------------------------------------------------------------

int32_t OpenDbReadOnly(sqlite3** db, const char* path, MRERRINF* err) {
  if (!db) return -1;
  return OpenDb(db, path, SQLITE_OPEN_READONLY, err);
}

// The connection comes from one of three places: db as given, the instance's kept link for keepId,
// or a read-only one opened here. Only the last is closed at the end; the other two belong to the
// caller and the instance.
int32_t RunSql(CMRInstance* inst, const char* path, const char* sql, MrRowCallback callback, void* ctx, MRERRINF* err,
               sqlite3* db, int32_t keepId, LoadRowContext* rowCtx) {
  if (!sql || !callback) {
    MrErrorText(err, "SQL exec error(%s): %s", OrEmpty(path), "no statement or callback");
    return -1;
  }
  sqlite3* conn = db;
  bool close = false;
  if (!conn) {
    if (keepId != 0) {
      if (!inst) return -1;
      // The link's failure goes into a local record, so that err receives only text and its code
      // stays the caller's to set.
      MRERRINF linkErr{};
      conn = inst->OpenLink(&linkErr, path, true, keepId);
      if (!conn) {
        if (inst->LinkCount() >= CMRInstance::kMaxLinks)
          MrErrorText(err, "ArrSqliteLink Size Not Enough:%d", static_cast<int>(CMRInstance::kMaxLinks));
        else
          MrErrorText(err, "Cannot open database(%s): %s", OrEmpty(path), linkErr.msg);
        return -1;
      }
    } else {
      int32_t rc = OpenDb(&conn, path, SQLITE_OPEN_READONLY, err);
      if (rc != 0) return rc;
      close = true;
    }
  }
  ExecThunk thunk{callback, ctx, false};
  char* message = nullptr;
  int rc = ExecRows(conn, sql, &thunk, rowCtx, &message);
  if (rc != SQLITE_OK) {
    MrErrorText(err, "SQL exec error(%s): %s", OrEmpty(path),
                message ? message : (thunk.threw ? "row callback failed" : sqlite3_errstr(rc)));
  }
  if (message) sqlite3_free(message);
  if (close) sqlite3_close(conn);
  // A callback's stop counts as a normal end, yet err already holds the abort text. A caller that
  // must know about the stop has to look at the context's stopReason, as LoadSqliteData does.
  if (rc == SQLITE_OK || rc == SQLITE_ABORT) return 0;
  return NegAbs(rc);
}

// Prepares only the first statement of sql, unlike RunSql, and leaves db open for the caller.
int32_t RunStatement(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& rowFn, MRERRINF* err,
                     int32_t maxRows) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    MrErrorText(err, "Failed to prepare statement: %s", sqlite3_errmsg(db));
    if (stmt) sqlite3_finalize(stmt);
    return NegAbs(rc);
  }
  int32_t rows = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (rowFn) rowFn(stmt);
    // The counter moves only when a limit is set. Leaving here keeps rc at SQLITE_ROW, which is
    // why the checks below accept that code as success.
    if (maxRows >= 1 && ++rows >= maxRows) break;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) MrErrorText(err, "Failed to execute statement: %s", sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  return (rc == SQLITE_ROW || rc == SQLITE_DONE) ? 0 : NegAbs(rc);
}

// Needs a non-null err, as the code is written straight into it. A result of 0 can mean no rows or
// a failure, so callers that care start with a cleared record and test its code.
int32_t CountRows(MRERRINF* err, const char* path, const char* sql) {
  sqlite3* db = nullptr;
  int32_t rc = OpenDbReadOnly(&db, path, err);
  if (rc != 0) {
    err->code = rc;
    return 0;
  }
  int32_t value = 0;
  rc = RunStatement(
      db, sql, [&](sqlite3_stmt* s) { value = sqlite3_column_int(s, 0); }, err, 1);
  sqlite3_close(db);
  if (rc != 0) err->code = rc;
  return value;
}

int64_t RunCountSql(CMRInstance&, MRERRINF* err, const char* path, int32_t dataId) {
  if (!path || !*path) return 0;
  const SqlTableEntry* e = FindSqlEntry(dataId);
  if (!e) {
    MrError(err, -1, "数据库文件没有配置SQL语句(%d)", dataId);
    return 0;
  }
  // Having no count statement is a normal state of an entry, so it gives 0 without an error.
  if (!e->countSql || !*e->countSql) return 0;
  return CountRows(err, path, e->countSql);
}

// ---- financial statement files ------------------------------------------------------------------

bool FilePatternToRegex(const std::string& name, const std::string& pattern) {
  std::string re;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Only a single digit between braces is a placeholder: "fin_{8}.db" becomes "fin_\d{8}\.db"
    // and matches "fin_20200331.db". "{12}" fails the test on the third character and is escaped
    // as plain text.
    if (c == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
        std::isdigit(static_cast<unsigned char>(pattern[i + 1]))) {
      re += "\\d{" + std::to_string(pattern[i + 1] - '0') + "}";
      // Together with the loop's own step this passes over all three characters of the
      // placeholder.
      i += 2;
    } else if (std::strchr("\\^$.|?*+()[]{}/", c)) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  try {
    return std::regex_match(name, std::regex(re, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    return false;
  }
}

// What a statement run into its own MRERRINF wrote (a forgiven failure, a statement cut short)
// becomes err's text while err holds no warning; the warnings so far stay.
static void KeepText(MRERRINF* err, const MRERRINF& local) {
  if (local.msg[0] && err->code <= 0) std::memcpy(err->msg, local.msg, sizeof err->msg);
}

// Splits the path at its last slash: "/data/fin_{8}.db" gives directory "/data" and pattern
// "fin_{8}.db". For "/fin_{8}.db" the directory part is empty and is set to "/".
std::vector<std::string> ListFinanceFiles(CMRInstance& inst, MRERRINF* err, int32_t dataId, const char* pathPattern,
                                          const SqlTableEntry& entry) {
  std::vector<std::string> files;
  std::string full = OrEmpty(pathPattern);
  size_t slash = full.rfind('/');
  // A bare pattern names files of the working directory, as every bare data path does.
  std::string dir = slash == std::string::npos ? std::string(".") : full.substr(0, slash);
  std::string pattern = slash == std::string::npos ? full : full.substr(slash + 1);
  if (dir.empty()) dir = "/";
  MpuDir* d = mpu_open_dir(dir.c_str());
  if (!d) return files;
  int64_t total = 0;
  const char* name = nullptr;
  size_t nameLen = 0;
  int kind = 0;
  while (mpu_read_dir(d, &name, &nameLen, &kind) == 0) {
    std::string n(name, nameLen);
    if (n == "." || n == ".." || kind == 1) continue;
    if (!FilePatternToRegex(n, pattern)) continue;
    // The root is dropped before joining, so the result is "/name" and not "//name".
    std::string path = (dir == "/" ? std::string() : dir) + "/" + n;
    MRERRINF counted{};
    int32_t count = CountRows(&counted, path.c_str(), entry.countSql);
    // Copying the failure makes err's code negative, which also skips the allocation below and
    // ends the load in LoadSqliteData.
    if (counted.code != 0 && !entry.continueOnError) {
      *err = counted;  // the listing stops without this file
      break;
    }
    // With continueOnError the file stays listed; its load failure is forgiven too (and reported
    // then).
    KeepText(err, counted);
    files.push_back(path);
    total += count > 0 ? count : 0;
  }
  mpu_close_dir(d);
  // One allocation covers the sum over all listed files, so it has to wait until the listing is
  // complete: files of 100 and 250 rows ask for 350.
  if (err->code >= 0) inst.AllocFinanceTable(err, dataId, total);
  return files;
}

std::vector<std::string> StrSplit(const std::string& text, char delimiter) { return SplitFields(text, delimiter); }

// ---- driver -------------------------------------------------------------------------------------

// A file of a set the load goes on without (statements, fund data) failed: the load carries on,
// but answers the warning code with the file and SQLite's message, so that a host checking the
// code learns that the set is missing.
// The warnings so far stay.
static void ForgiveFailedFile(MRERRINF* err, const MRERRINF& failed, int32_t dataId, const char* file) {
  MrWarning(err, "data id %d (%s) not loaded: %s", dataId, OrEmpty(file), failed.msg);
}

void LoadSqliteData(CMRInstance& inst, MRERRINF* err, const char* path, int32_t dataId, bool reload) {
  if (!path || !*path) return;
  const SqlTableEntry* entry = FindSqlEntry(dataId);
  if (!entry) {
    MrError(err, -1, "数据库文件没有配置SQL语句(%d)", dataId);
    return;
  }
  std::vector<std::string> files;
  bool finance = IsFinanceId(dataId);
  if (entry->countSql && *entry->countSql) {
    if (finance) {
      files = ListFinanceFiles(inst, err, dataId, path, *entry);
    } else if (entry->countCallback) {
      // This context ends with the count stage; whatever the count callback wants to pass on to
      // the row callback has to be placed in the instance.
      LoadRowContext ctx{};
      ctx.reload = reload;
      ctx.instance = &inst;
      MRERRINF counted{};
      int32_t rc = RunSql(&inst, path, entry->countSql, entry->countCallback, &ctx, &counted, nullptr, 0, &ctx);
      if (rc != 0) {
        if (!entry->continueOnError) {
          *err = counted;
          err->code = rc;
          return;
        }
        ForgiveFailedFile(err, counted, dataId, path);
      } else if (ctx.stopReason) {
        MrWarning(err, "data id %d (%s): counting stopped: %s", dataId, path, ctx.stopReason);
      } else {
        KeepText(err, counted);
      }
    }
  }
  // Warnings are positive and pass. A negative code stops here, including one that err already
  // held when the load was called.
  if (err->code < 0) return;
  // A pattern that matches nothing leaves the list empty, and the loop below then does nothing and
  // reports no error.
  if (!finance) files.push_back(path);
  if (!entry->dataSql || !*entry->dataSql || !entry->rowCallback) {
    MrError(err, -1, "data id %d has no row loader", dataId);
    return;
  }
  for (const std::string& file : files) {
    // A fresh context for each file: the current group, the row counters and the skip reasons must
    // not run on into the next file.
    LoadRowContext ctx{};
    ctx.reload = reload;
    ctx.instance = &inst;
    auto start = std::chrono::steady_clock::now();
    MRERRINF loaded{};
    int32_t rc = RunSql(&inst, file.c_str(), entry->dataSql, entry->rowCallback, &ctx, &loaded, nullptr,
                        dataId == 15 ? 15 : 0, &ctx);
    // Taken before the left-out count and the finish function, so the printed time covers the data
    // statement alone.
    long long ms = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0) {
      // Ends the whole load: later files are not read and finish is not called for this one. With
      // continueOnError the failure becomes a warning and the steps below still run.
      if (!entry->continueOnError) {
        *err = loaded;
        err->code = rc;
        return;
      }
      ForgiveFailedFile(err, loaded, dataId, file.c_str());
    } else if (ctx.stopReason) {
      // The statement was stopped because a table could not be made or was full: rows are missing.
      MrWarning(err, "data id %d (%s): loading stopped after %d rows: %s", dataId, file.c_str(), ctx.rows,
              ctx.stopReason);
    } else {
      KeepText(err, loaded);
    }
    // After a stop the missing rows are already reported, so the left-out rows are not counted.
    if (entry->leftOutSql && !ctx.stopReason) {
      MRERRINF counted{};
      const int32_t leftOut = CountRows(&counted, file.c_str(), entry->leftOutSql);
      if (counted.code == 0 && leftOut > 0) {
        // The callback's own reason is kept when it skipped rows itself: 3 skipped there and 5
        // left out by the statement give 8 with the callback's reason.
        if (ctx.skipped == 0) ctx.skipReason = entry->leftOutReason;
        ctx.skipped += leftOut;
      }
    }
    // The most specific text is used: the first skipped row's, then the last reason, then a
    // general one.
    if (ctx.skipped > 0 && !ctx.stopReason && err->code >= 0)
      MrWarning(err, "data id %d (%s): %d rows skipped: %s", dataId, file.c_str(), ctx.skipped,
              ctx.skipFirst[0] ? ctx.skipFirst : ctx.skipReason ? ctx.skipReason : "malformed row");
    // Runs once per file, also after a stop or a forgiven failure, so a finish function has to
    // cope with a partly filled context.
    if (entry->finish) entry->finish(&ctx);
    PrintMessage("success to load %d：%s, %d，times：%lld ms \n", dataId, file.c_str(), ctx.rows, ms);
  }
}

void SqlDataLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  LoadSqliteData(inst, err, args.path, args.dataId, args.flag != 0);
}

int64_t SqlDataCount(CMRInstance& inst, MRERRINF* err, int32_t dataId, const char* path) {
  return RunCountSql(inst, err, path, dataId);
}

// Texts over 255 bytes do not fit buf, so the conversion refuses them and the original is copied
// instead; as the conversion leaves bytes unchanged, both ways give the same name.
void CopyNameColumn(char* dst, size_t dstSize, const char* utf8) {
  if (!utf8) return;
  char buf[256];
  if (UTF82GBK(utf8, static_cast<size_t>(-1), buf, sizeof(buf)) >= 0)
    MrCopyText(dst, dstSize, buf);
  else
    MrCopyText(dst, dstSize, utf8);
}
