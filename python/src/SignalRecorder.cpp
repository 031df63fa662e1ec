// The signal recorder (see SignalRecorder.h).
#include "SignalRecorder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace tl {

namespace {

constexpr char kSignalSql[] = "INSERT INTO qmx_signal (stock,rtime,exval) VALUES (?,?,?)";

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sql) + " " + sqlite3_errmsg(db));
}

// One prepared statement serves every row, so it is reset before binding; SQLite refuses to bind
// to a statement that has been stepped but not reset.
void Insert(sqlite3_stmt* stmt, const std::string& code, int64_t t, const std::string& text) {
  sqlite3_reset(stmt);
  sqlite3_bind_text(stmt, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, t);
  sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    // The message is copied before the reset, since later SQLite calls may overwrite the
    // connection's error text.
    const std::string why = sqlite3_errmsg(sqlite3_db_handle(stmt));
    sqlite3_reset(stmt);
    throw std::runtime_error("qmx_signal: " + why);
  }
  sqlite3_reset(stmt);
}

}  // namespace

SignalDbHolder& SignalDbHolder::Get() {
  static SignalDbHolder holder;
  return holder;
}

SignalDbHolder::~SignalDbHolder() {
  // The statement goes first, because sqlite3_close refuses a connection that still has
  // statements. Both calls ignore null, so a holder that was never opened passes through.
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

void SignalDbHolder::Open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which has to be closed.
    sqlite3_close(db);
    throw std::runtime_error("Can't open database: " + path);
  }
  sqlite3_stmt* stmt = nullptr;
  // Preparing resolves the table and its columns, so a database without qmx_signal fails here and
  // the held connection stays in use.
  if (sqlite3_prepare_v2(db, kSignalSql, -1, &stmt, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    throw std::runtime_error("cannot prepare the signal rows of " + path + ": " + why);
  }
  sqlite3_finalize(stmt_);
  sqlite3_close(db_);
  db_ = db;
  stmt_ = stmt;
}

std::string HeaderJson(const std::vector<std::string>& names) {
  std::string out = "{\"keys\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += '"';
    // Read as unsigned so that UTF-8 bytes from 128 up do not compare below 32; they pass through
    // unescaped.
    for (unsigned char c : names[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        default:
          if (c < 32) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]}";
}

void SetCPartDb(const std::string& path) {
  SignalDbHolder::Get().Open(path);
  std::cout << "Opened database successfully: " << std::endl;
}

void RecordIndAndSignal(const GPUBarData& bars, const float* matrix, size_t matrixCount, int64_t step,
                        const std::vector<std::string>& names) {
  if (step < 1) throw std::invalid_argument("step must be 1 or more");
  const size_t n = bars.stocks.size();
  const uint64_t s = static_cast<uint64_t>(step);
  // Steps per security, rounded up: max_size 10 with step 4 gives (10 + 3) / 4 = 3.
  const uint64_t d = (bars.max_size + s - 1) / s;
  const size_t block = n * d;
  if (matrixCount < (names.size() + 1) * block)
    throw std::invalid_argument("the matrix holds " + std::to_string(matrixCount) + " values, " +
                                std::to_string((names.size() + 1) * block) + " are needed");
  if (bars.count.size() < n || bars.time_ptr.size() < n)
    throw std::invalid_argument("the bar container lacks counts or time columns");
  // Only securities with bars need a time column; with count 0 the pointer is never read.
  for (size_t i = 0; i < n; ++i)
    if (bars.count[i] > 0 && !bars.time_ptr[i])
      throw std::invalid_argument("security " + bars.stocks[i] + " has no time column");
  SignalDbHolder& h = SignalDbHolder::Get();
  if (!h.db() || !h.stmt()) throw std::runtime_error("no signal database: call SetCPartDb first");

  std::vector<std::string> keys = names;
  keys.push_back("signal");
  const std::string header = HeaderJson(keys);
  // Begun outside the try: if this fails, there is no transaction of this call to roll back.
  Exec(h.db(), "BEGIN TRANSACTION;");
  try {
    char buf[512];
    for (size_t i = 0; i < n; ++i) {
      Insert(h.stmt(), bars.stocks[i], 0, header);
      const uint64_t count = bars.count[i];
      const auto* times = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(bars.time_ptr[i]));
      // Every security gets d rows, even when its own bars run out. With step 4, d 3 and count 7
      // the rows take the times of bars 3, 6 and 6, the last bar repeating.
      for (uint64_t j = 0; j < d; ++j) {
        std::string values;
        for (size_t k = 0; k < keys.size(); ++k) {
          // Values lie by key, then security, then step: with n 2 and d 3, key 1, security 1, step
          // 2 reads value 6 + 3 + 2 = 11.
          std::snprintf(buf, sizeof buf, "%f", static_cast<double>(matrix[k * block + i * d + j]));
          if (k) values += ',';
          values += buf;
        }
        // A security without bars has no step bar: its rows carry time 0.
        const int64_t t = count ? int64_t{times[std::min(s - 1 + j * s, count - 1)]} * 1000 : 0;
        Insert(h.stmt(), bars.stocks[i], t, values);
      }
    }
    // Inside the try, so a failed commit is rolled back too.
    Exec(h.db(), "COMMIT;");
  } catch (...) {
    // Called directly rather than through Exec, so a failing rollback cannot replace the exception
    // being rethrown.
    sqlite3_exec(h.db(), "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace tl
