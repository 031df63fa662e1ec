#include "strategy_engine/run_checks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "helper/CostText.h"
#include "helper/JsonReader.h"
#include "helper/NumberText.h"
#include "platform/china_time.h"
#include "proto_json.h"
#include "strategy_engine/result_db.h"
#include "trade_api/trade_api_simula.h"

namespace fs = std::filesystem;

namespace runcheck {

namespace {

constexpr double kMaxInitialCash = 1e15;
constexpr int64_t kMaxInitialCashFen = 100'000'000'000'000'000;
// The result tables and the column holding each row's day (ms of 00:00 China time).
constexpr struct {
  const char* table;
  const char* dateColumn;
} kResultTables[] = {
    {"qmx_entrust", "insert_date"},
    {"qmx_daily_position_profit", "date"},
    {"qmx_backtest_profit_detail", "date"},
};

std::string DayText(int64_t ms) {
  char text[20];
  plat::FormatChina(ms / 1000, text);
  return std::string(text, 10);
}

std::string TimeText(int64_t ms) {
  char text[20];
  plat::FormatChina(ms / 1000, text);
  return std::string(text, 19);
}

// A read-only connection, or null with *error set.
sqlite3* OpenReadOnly(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The first column of every row of sql (bound to nothing); false with *error on a failure.
bool Column(sqlite3* db, const std::string& sql, std::vector<std::string>* rows, std::string* error) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    rows->push_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// The columns of each result table as the schema file creates them (in a database in memory).
bool SchemaColumns(const std::string& schemaPath, std::map<std::string, std::set<std::string>>* out,
                   std::string* error) {
  std::ifstream in(schemaPath, std::ios::binary);
  if (!in) {
    *error = "无法打开 SQL 文件: " + schemaPath;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  sqlite3* mem = nullptr;
  if (sqlite3_open(":memory:", &mem) != SQLITE_OK) {
    sqlite3_close(mem);
    *error = "out of memory";
    return false;
  }
  bool ok = true;
  for (const std::string& statement : SplitSqlText(text.str(), ';')) {
    if (sqlite3_exec(mem, statement.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      *error = std::string("SQL 文件有误: ") + sqlite3_errmsg(mem);
      ok = false;
      break;
    }
  }
  for (const auto& t : kResultTables) {
    if (!ok) break;
    std::vector<std::string> names;
    ok = Column(mem, std::string("SELECT name FROM pragma_table_info('") + t.table + "')", &names, error);
    (*out)[t.table] = std::set<std::string>(names.begin(), names.end());
  }
  sqlite3_close(mem);
  return ok;
}

bool Writable(const fs::path& p) { return ::access(p.c_str(), W_OK | X_OK) == 0; }

// Whether a file holds an SQLite database by its header (an empty file is a new database). Read
// without SQLite: opening a database in WAL mode leaves its -wal and -shm files behind.
bool SqliteHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  if (in.gcount() == 0) return true;
  return in.gcount() == sizeof head && std::memcmp(head, "SQLite format 3", 16) == 0;
}

// A read-only connection on a database in WAL mode makes its -wal and -shm files and leaves them
// when it closes: they go again when the run made them and the log holds nothing.
class SideFiles {
 public:
  explicit SideFiles(const std::string& dbPath)
      : wal_(dbPath + "-wal"), shm_(dbPath + "-shm"), hadWal_(fs::exists(wal_)), hadShm_(fs::exists(shm_)) {}
  ~SideFiles() {
    std::error_code ec;
    if (hadWal_ || !fs::exists(wal_, ec) || fs::file_size(wal_, ec) != 0 || ec) return;
    fs::remove(wal_, ec);
    if (!hadShm_) fs::remove(shm_, ec);
  }

 private:
  std::string wal_, shm_;
  bool hadWal_, hadShm_;
};

}  // namespace

std::string CheckInstallBase(const std::string& installPath, const std::string& runPath, bool hostDirAllowed) {
  if (installPath.empty() && runPath.empty()) {
    if (hostDirAllowed) return std::string();
    return "install_path 与 run_path 均为空: 请用 install_path 指定安装目录 (不在解释器或宿主程序旁写入文件)";
  }
  const std::string& base = installPath.empty() ? runPath : installPath;
  const char* name = installPath.empty() ? "run_path" : "install_path";
  std::error_code ec;
  const fs::file_status status = fs::status(base, ec);
  if (!fs::exists(status)) {
    // The path is taken as written: no shell expands "~" here, so "~/qmx" names a folder "~".
    const char* tilde = base[0] == '~' ? " (\"~\" 按原样理解, 不展开为主目录: 请给出绝对路径)" : "";
    return std::string(name) + " 不存在: \"" + base + "\"" + tilde;
  }
  if (!fs::is_directory(status)) return std::string(name) + " 不是目录: \"" + base + "\"";
  return std::string();
}

void AddTextWarnings(std::vector<std::string>* out, const std::vector<std::string>& strategyText,
                     const std::vector<std::string>& backtestText, const std::vector<std::string>& runKeys) {
  for (const std::string& w : strategyText) out->push_back("strategyInfo 的 " + w);
  for (const auto* list : {&backtestText, &runKeys})
    for (const std::string& w : *list) out->push_back("backtestParam 的 " + w);
}

std::string InitialCashText(const std::string& backtestJson) {
  const qmxjson::MemberScalar m = qmxjson::MemberText(backtestJson, {"initial_cash", "initialCash"});
  return m.kind == qmxjson::MemberScalar::kNumber || m.kind == qmxjson::MemberScalar::kText ? m.text
                                                                                           : std::string();
}

std::string CheckInitialCash(double cash, const std::string& text) {
  int64_t fen = 0;
  const bool pastAsWritten =
      !text.empty() && UnitsOfNumberText(text, 2, kMaxInitialCashFen, &fen) == NumberUnits::kPastLimit;
  if (!std::isfinite(cash) || cash <= 0 || cash > kMaxInitialCash || pastAsWritten) {
    std::ostringstream s;
    s << "initial_cash 缺失或不可用: ";
    if (pastAsWritten)
      s << text;
    else
      s << cash;
    s << " (回测需要大于 0 且不超过 1e15 的数字)";
    return s.str();
  }
  return std::string();
}

std::string InitialCashField(double cash, const std::string& text) {
  double written = 0;
  if (!text.empty() && WholeNumberText(text, &written) && written == cash) return FixedNumberText(text, 6);
  // The figure as set: the shortest digits that read back as cash, never the binary tail of its
  // double ("%f" writes 80000000000000.1 as 80000000000000.093750, a jiao short at 16 characters).
  char digits[400];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, cash, std::chars_format::fixed);
  if (std::isfinite(cash) && ec == std::errc()) {
    const std::string field = FixedNumberText(std::string_view(digits, static_cast<size_t>(end - digits)), 6);
    if (!field.empty()) return field;
  }
  char field[400];
  std::snprintf(field, sizeof field, "%f", cash);
  return field;
}

std::string ChangedInitialCashRefusal(double cash, const std::string& text) {
  double written = 0;
  if (!text.empty() && WholeNumberText(text, &written) && written == cash) return std::string();
  char shown[64] = {};
  std::to_chars(shown, shown + sizeof shown - 1, cash);
  const std::string named = std::string("OnInit 中设置的 backtestParams \"initial_cash\" ") + shown;
  if (!std::isfinite(cash) || cash <= 0 || cash > kMaxInitialCash)
    return named + " 不可用: 回测需要大于 0 且不超过 1e15 的数字";
  // The trade module books the figure the cost request's field carries: it must be the cash to
  // the fen, and differ from the field of the run text's cash, which the module keeps as written.
  const std::string full = InitialCashField(cash, text);
  const std::string carried = CashFieldText(full);
  int64_t wanted = 0, booked = 0;
  const bool whole =
      UnitsOfNumberText(full, 2, kMaxInitialCashFen, &wanted) == NumberUnits::kUnits &&
      UnitsOfNumberText(carried, 2, kMaxInitialCashFen, &booked) == NumberUnits::kUnits &&
      wanted == booked;
  const std::string field = "费用设置请求 (TradeFeeAndAmtInit) 的初始资金字段只容 " +
                            std::to_string(kCashFieldChars) + " 个字符, ";
  const char* instead = "; 请在回测文本中设置 initial_cash";
  if (!whole)
    return named + " 不能完整传给交易模块: " + field + "只能写成 \"" + carried +
           "\", 按分计不是这个数" + instead;
  if (carried == CashFieldText(text))
    return named + " 不能传给交易模块: " + field + "写成 \"" + carried +
           "\", 与回测文本的 initial_cash " + text + " 写法相同, 交易模块无法分辨" + instead;
  return std::string();
}

std::string KnownMarketIds(const std::string& ids, std::string* warning) {
  // The markets of the market rules: the stock exchanges (Beijing's too) and the futures exchanges.
  static const std::set<std::string> kKnown = {"sh", "sz", "bj", "zj", "sq", "gq", "zs", "ds"};
  std::string kept, unknown;
  std::istringstream in(ids);
  for (std::string id; std::getline(in, id, ',');) {
    if (kKnown.count(id)) {
      kept += (kept.empty() ? "" : ",") + id;
    } else {
      unknown += (unknown.empty() ? "\"" : ", \"") + id + "\"";
    }
  }
  if (kept.empty()) kept = "sh,sz";
  warning->clear();
  if (!unknown.empty() || ids.empty() || ids.back() == ',')
    *warning = "market_ids \"" + ids + "\" 中有未知的市场 " + (unknown.empty() ? std::string("\"\"") : unknown) +
               ", 改用 \"" + kept + "\"";
  return kept;
}

std::string FrequencyWarning(const std::string& frequency) {
  if (frequency.empty() || frequency == "day" || frequency == "min") return std::string();
  return "frequency \"" + frequency + "\" 未知 (可用 \"day\", \"min\"), 数据按回看 3 个交易日准备";
}

std::vector<std::string> ExParamsWarnings(const std::map<std::string, std::string>& exParams) {
  static const std::vector<std::string> kKnown = [] {
    std::vector<std::string> known = {"frequency", "sys_benchmark", "is_on_bar", "write_type", "speed_mode",
                                      "market_ids"};
    // and what the trade module's set-up requests read
    const std::vector<std::string>& trade = TradeParamKeys();
    known.insert(known.end(), trade.begin(), trade.end());
    return known;
  }();
  std::vector<std::string> warnings;
  for (const auto& [key, value] : exParams) {
    if (std::find(kKnown.begin(), kKnown.end(), key) != kKnown.end()) continue;
    const std::string nearest = qmxproto::NearestKey(key, kKnown);
    if (!nearest.empty())
      warnings.push_back("exParams 的键 \"" + key + "\" 未知, 引擎不读 (did you mean " + nearest + "?)");
  }
  return warnings;
}

std::string CheckResultLocation(const std::string& dir, const std::string& dbPath, const std::string& schemaPath,
                                bool needSchema) {
  std::error_code ec;
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const fs::path d(clean);
  if (fs::exists(d, ec)) {
    if (!fs::is_directory(d, ec)) return "结果目录不是目录: " + dir;
    if (!Writable(d)) return "结果目录不可写: " + dir;
  } else {
    fs::path parent = d;
    while (!parent.empty() && parent != parent.parent_path() && !fs::exists(parent, ec)) parent = parent.parent_path();
    if (!fs::is_directory(parent, ec) || !Writable(parent))
      return "结果目录无法创建: " + dir + " (" + parent.string() + " 不是可写的目录)";
  }
  if (fs::exists(dbPath, ec)) {
    if (!fs::is_regular_file(dbPath, ec) || ::access(dbPath.c_str(), R_OK | W_OK) != 0)
      return "结果数据库无法写入: " + dbPath;
    if (!SqliteHeader(dbPath)) return "结果数据库无法使用: " + dbPath + ": file is not a database";
  }
  if (needSchema) {
    std::ifstream in(schemaPath, std::ios::binary);
    if (!in) {
      std::cerr << "无法打开 SQL 文件: strategy.sql" << std::endl;
      return "结果表结构文件无法打开: " + schemaPath;
    }
  }
  return std::string();
}

std::string RecordDifference(const RunRecord::Part& stored, const RunRecord::Part& current, const std::string& label) {
  static const std::set<std::string> kMayChange = {"end_time",  "write_type",      "log_level",    "log_out_console",
                                                   "log_add_sub_dir", "log_path", "install_path", "run_path"};
  static const char kAbsent[] = "(无)";
  std::set<std::string> names;
  for (const auto& entry : stored) names.insert(entry.first);
  for (const auto& entry : current) names.insert(entry.first);
  for (const std::string& name : names) {
    if (kMayChange.count(name)) continue;
    const auto s = stored.find(name);
    const auto c = current.find(name);
    if (s != stored.end() && c != current.end() && s->second == c->second) continue;
    const std::string was = s != stored.end() ? "\"" + s->second + "\"" : kAbsent;
    const std::string now = c != current.end() ? "\"" + c->second + "\"" : kAbsent;
    return std::string(kResumeRefused) + "与已保存的回测不同: " + label + " \"" + name + "\" 已保存为 " + was +
           ", 本次为 " + now + "; 续跑须与原回测相同, 否则请用 write_type \"0\" 重新回测或换一个 backtest_id";
  }
  return std::string();
}

std::string MissingEvaluationDay(const std::vector<int32_t>& tradeDays, const std::vector<std::string>& evaluationDates,
                                 const std::string& dbPath) {
  std::set<int32_t> stored;
  for (const std::string& date : evaluationDates) {
    char* end = nullptr;
    const long long ms = std::strtoll(date.c_str(), &end, 10);
    if (end != date.c_str()) stored.insert(plat::ChinaDate(ms / 1000));
  }
  if (stored.size() < 2) return std::string();
  const int32_t first = *stored.begin();
  const int32_t last = *stored.rbegin();
  std::set<int32_t> days(tradeDays.begin(), tradeDays.end());
  for (const int32_t day : days) {
    if (day <= first || day >= last || stored.count(day)) continue;
    auto text = [](int32_t d) {
      char out[16];
      std::snprintf(out, sizeof out, "%04d-%02d-%02d", d / 10000, d / 100 % 100, d % 100);
      return std::string(out);
    };
    return std::string(kResumeRefused) + "结果数据库 " + dbPath + " 缺少交易日 " + text(day) + " 的评估记录 (已保存 " +
           text(first) + " 至 " + text(last) + "); 续跑会在缺少的一天之后算错, 请用 write_type \"0\" 重新回测";
  }
  return std::string();
}

std::string InspectStoredResults(const std::string& dbPath, const std::string& schemaPath,
                                 const ResumeExpectation& expected, StoredResults* out,
                                 const std::function<void(sqlite3*, const StoredResults&)>& load) {
  *out = StoredResults{};
  const int64_t windowStartMs = expected.windowStartMs;
  const int64_t windowEndMs = expected.windowEndMs;
  const std::string where = std::string(kResumeRefused) + "结果数据库 " + dbPath + " ";
  std::string error;
  std::map<std::string, std::set<std::string>> columns;
  if (!SchemaColumns(schemaPath, &columns, &error)) return where + "无法检查: " + error;
  SideFiles sideFiles(dbPath);  // declared first: goes after the connection is closed
  sqlite3* db = OpenReadOnly(dbPath, &error);
  if (!db) return where + "无法打开: " + error;
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{db};

  std::vector<std::string> rows;
  if (!Column(db, "PRAGMA integrity_check(5)", &rows, &error)) return where + "未通过完整性检查: " + error;
  if (rows.empty() || rows.front() != "ok") {
    std::string text;
    for (const std::string& r : rows) text += (text.empty() ? "" : "; ") + r;
    return where + "未通过完整性检查: " + text;
  }

  std::vector<std::string> missing;
  bool anyRows = false;
  std::vector<const char*> present;
  for (const auto& t : kResultTables) {
    std::vector<std::string> names;
    if (!Column(db, std::string("SELECT name FROM pragma_table_info('") + t.table + "')", &names, &error))
      return where + "无法读取: " + error;
    if (names.empty()) {
      missing.push_back(std::string("表 ") + t.table);
      continue;
    }
    const std::set<std::string> have(names.begin(), names.end());
    for (const std::string& column : columns[t.table])
      if (!have.count(column)) missing.push_back(std::string("表 ") + t.table + " 的列 " + column);
    std::vector<std::string> any;
    if (!Column(db, std::string("SELECT 1 FROM ") + t.table + " LIMIT 1", &any, &error))
      return where + "无法读取: " + error;
    anyRows = anyRows || !any.empty();
    present.push_back(t.table);
  }
  if (!missing.empty()) {
    // A database left by a process that ended while it made the tables holds no day: the schema
    // is applied to it again. Anything missing beside stored rows is damage.
    if (!anyRows) {
      out->needsSchema = true;
      return std::string();
    }
    std::string text;
    for (const std::string& m : missing) text += (text.empty() ? "" : ", ") + m;
    return where + "缺少 " + text + ", 而其他表已有记录";
  }

  // Rows of another backtest (a database copied from another id) would be continued as this one's.
  for (const auto& t : kResultTables) {
    sqlite3_stmt* st = nullptr;
    const std::string other = std::string("SELECT backtest_id FROM ") + t.table +
                              " WHERE backtest_id IS NOT NULL AND CAST(backtest_id AS TEXT) != ?1 LIMIT 1";
    if (sqlite3_prepare_v2(db, other.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return where + "无法读取: " + sqlite3_errmsg(db);
    sqlite3_bind_text(st, 1, expected.backtestId.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
    const std::string id = text ? reinterpret_cast<const char*>(text) : "";
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW)
      return where + "表 " + t.table + " 有另一个回测 \"" + id + "\" 的记录 (本回测 backtest_id \"" +
             expected.backtestId + "\")";
    if (rc != SQLITE_DONE) return where + "无法读取: " + sqlite3_errmsg(db);
  }

  // The run record: what decided the stored results must decide the resumed ones.
  if (!ReadRunRecord(db, &out->record, &out->hasRecord, &error)) return where + "无法读取运行记录: " + error;
  if (out->hasRecord && expected.record) {
    std::string difference = RecordDifference(out->record.backtest, expected.record->backtest, "回测参数");
    if (difference.empty()) difference = RecordDifference(out->record.runKeys, expected.record->runKeys, "运行参数");
    if (!difference.empty()) return difference + " (结果数据库 " + dbPath + ")";
  }

  for (const auto& t : kResultTables) {
    const std::string col = t.dateColumn;
    // A day must be a whole number of milliseconds; anything else is no day of any window.
    std::vector<std::string> bad;
    const std::string notDay = "SELECT quote(" + col + ") FROM " + t.table + " WHERE " + col + " IS NULL OR CAST(CAST(" +
                               col + " AS INTEGER) AS TEXT) != CAST(" + col + " AS TEXT) LIMIT 1";
    if (!Column(db, notDay, &bad, &error)) return where + "无法读取: " + error;
    if (!bad.empty()) return where + "表 " + t.table + " 有无法识别的日期 " + bad.front() + " 的记录";
    if (windowEndMs <= 0) continue;
    sqlite3_stmt* st = nullptr;
    const std::string outside = "SELECT CAST(" + col + " AS INTEGER) FROM " + t.table + " WHERE CAST(" + col +
                                " AS INTEGER) < ?1 OR CAST(" + col + " AS INTEGER) > ?2 LIMIT 1";
    if (sqlite3_prepare_v2(db, outside.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return where + "无法读取: " + sqlite3_errmsg(db);
    sqlite3_bind_int64(st, 1, windowStartMs);
    sqlite3_bind_int64(st, 2, windowEndMs);
    const int rc = sqlite3_step(st);
    const int64_t day = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW)
      return where + "表 " + t.table + " 有日期 " + std::to_string(day) + " (" + DayText(day) + ") 的记录, 不在回测区间 [" +
             TimeText(windowStartMs) + ", " + TimeText(windowEndMs) + "] 内";
    if (rc != SQLITE_DONE) return where + "无法读取: " + sqlite3_errmsg(db);
  }
  out->lastDayMs = LastStoredDayMs(db);
  if (load) load(db, *out);
  return std::string();
}

bool RowMarks(const std::string& dbPath, std::map<std::string, int64_t>* marks, std::string* error) {
  marks->clear();
  SideFiles sideFiles(dbPath);  // declared first: goes after the connection is closed
  sqlite3* db = OpenReadOnly(dbPath, error);
  if (!db) return false;
  std::vector<std::string> tables;
  bool ok = Column(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", &tables,
                   error);
  for (size_t i = 0; ok && i < tables.size(); ++i) {
    std::vector<std::string> last;
    // A table without rowids has no rows to tell apart: none of it is kept.
    std::string unread;
    if (!Column(db, "SELECT coalesce(max(rowid), 0) FROM " + SqlIdentifier(tables[i]), &last, &unread)) continue;
    (*marks)[tables[i]] = last.empty() ? 0 : std::strtoll(last.front().c_str(), nullptr, 10);
  }
  sqlite3_close(db);
  return ok;
}

namespace {

// What the path names beside the descriptor's file: the same file, none, or another one;
// kUnchecked when the descriptor cannot be looked at (errno says why).
enum class LockFile { kSame, kUnchecked, kMissing, kReplaced };
LockFile CompareLockFile(int fd, const std::string& path) {
  struct stat locked{}, named{};
  if (::fstat(fd, &locked) != 0) return LockFile::kUnchecked;
  if (::stat(path.c_str(), &named) != 0) return LockFile::kMissing;
  return locked.st_dev == named.st_dev && locked.st_ino == named.st_ino ? LockFile::kSame : LockFile::kReplaced;
}

// The process id a lock file holds ("" when it holds none).
std::string LockHolder(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::string();
  std::string pid(text, static_cast<size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::string();
  return pid;
}

}  // namespace

std::string RunLock::Acquire(const std::string& path) {
  std::lock_guard<std::mutex> guard(mu_);
  if (fd_ >= 0 && path_ == path) return std::string();
  ReleaseLocked();
  // A holder that released a file it made and removes it, or a run that replaced the file, leaves
  // a descriptor taken before on a file nobody else opens: lock the file the path names.
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
    }
    if (fd < 0) return "结果数据库的锁文件无法打开: " + path + ": " + std::strerror(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const std::string holder = LockHolder(fd);
      ::close(fd);
      if (err == EWOULDBLOCK)
        return "另一个运行正在使用同一策略、同一回测的结果数据库 (锁文件 " + path +
               (holder.empty() ? std::string() : ", 持有者进程号 " + holder) +
               "); 同一 strategy_id 与 backtest_id 同时只能运行一个, 请等待它结束或换一个 backtest_id";
      return "结果数据库的锁文件无法加锁: " + path + ": " + std::strerror(err);
    }
    if (CompareLockFile(fd, path) == LockFile::kSame) {
      fd_ = fd;
      path_ = path;
      created_ = created;
      wrote_ = false;
      return std::string();
    }
    ::close(fd);
  }
  return "结果数据库的锁文件无法加锁: " + path + ": 它一再被删除或替换";
}

bool RunLock::WriteHolder() {
  std::lock_guard<std::mutex> guard(mu_);
  if (fd_ < 0) return false;
  const std::string text = std::to_string(::getpid()) + "\n";
  wrote_ = ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  return wrote_;
}

void RunLock::Release() {
  if (fd_.load() < 0) return;  // nothing held (a forked child gave its copy up)
  std::lock_guard<std::mutex> guard(mu_);
  ReleaseLocked();
}

void RunLock::ReleaseLocked() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) {
    // Both while the lock is held: no other holder sees the file change.
    if (wrote_) {
      const int emptied = ::ftruncate(fd, 0);  // failing, the file keeps an id nobody holds
      static_cast<void>(emptied);
    } else if (created_ && CompareLockFile(fd, path_) == LockFile::kSame) {
      ::unlink(path_.c_str());
    }
    // Unlocked explicitly: the lock belongs to the open file description, which a child forked
    // meanwhile shares; closing this descriptor alone would leave it held while the child lives.
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  path_.clear();
  created_ = false;
  wrote_ = false;
}

bool RunLock::Holds(const std::string& path) const {
  std::lock_guard<std::mutex> guard(mu_);
  return fd_ >= 0 && path_ == path;
}

std::string RunLock::Lost() const {
  std::lock_guard<std::mutex> guard(mu_);
  if (fd_ < 0) return "结果数据库的锁已释放";
  switch (CompareLockFile(fd_, path_)) {
    case LockFile::kSame: return std::string();
    case LockFile::kUnchecked: return "结果数据库的锁文件无法检查: " + path_ + ": " + std::strerror(errno);
    case LockFile::kMissing:
      return "结果数据库的锁文件已被删除: " + path_ + " (另一个运行可能已在使用同一结果数据库)";
    case LockFile::kReplaced:
      return "结果数据库的锁文件已被替换: " + path_ + " (另一个运行可能已在使用同一结果数据库)";
  }
  return std::string();
}

void RunLock::ForgetInChild() {
  // The child shares the parent's open file description: its copy is closed, never unlocked
  // (that would unlock the parent's run), and nothing of the file is touched.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

namespace {

RunLock* g_processRunLock = nullptr;

void ForgetRunLockInChild() {
  if (g_processRunLock) g_processRunLock->ForgetInChild();
}

}  // namespace

RunLock& ProcessRunLock() {
  // Never destroyed: used up to the process's exit hook.
  static RunLock* lock = [] {
    g_processRunLock = new RunLock();
    // A process the strategy forks (Python's multiprocessing) keeps no descriptor of the lock.
    ::pthread_atfork(nullptr, nullptr, ForgetRunLockInChild);
    return g_processRunLock;
  }();
  return *lock;
}

std::string ResumeModeRefusal(const std::string& installDir, const std::string& strategyId,
                              const std::string& backtestId, int mode) {
  static const char* const kModeNames[] = {"MODE_UNDEF", "MODE_SIMULA", "MODE_REAL", "MODE_BACKTEST"};
  std::error_code ec;
  if (mode < 0 || mode > 3 || std::filesystem::exists(ResultDbPath(installDir, strategyId, backtestId, mode), ec))
    return std::string();
  for (int other = 0; other <= 3; ++other) {
    if (other == mode) continue;
    const std::string db = ResultDbPath(installDir, strategyId, backtestId, other);
    if (!std::filesystem::exists(db, ec)) continue;
    return std::string(kResumeRefused) + "strategy_mode 与结果数据库 " + db + " 的运行记录不同: 记录为 " +
           kModeNames[other] + ", 本次为 " + kModeNames[mode] + " (a resume keeps the strategy_mode of the run it continues)";
  }
  return std::string();
}

std::string LinkedResultDb(const std::string& dbPath) {
  struct stat st{};
  if (::lstat(dbPath.c_str(), &st) != 0) return std::string();  // none yet: made by this run
  if (S_ISLNK(st.st_mode))
    return "结果数据库 " + dbPath + " 是符号链接: 两个回测会写同一个文件, 拒绝运行 (the result database is a symbolic link; "
           "give each backtest a file of its own)";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return "结果数据库 " + dbPath + " 有 " + std::to_string(st.st_nlink) +
           " 个硬链接: 两个回测会写同一个文件, 拒绝运行 (the result database has more than one link; give each backtest a "
           "file of its own)";
  return std::string();
}

}  // namespace runcheck
