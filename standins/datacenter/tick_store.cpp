/*
 * Turns a raw tick request into a record and security code, then answers such a request from
 * SQLite. Parse only reads the body; Query runs the caller's cached statement and has TickRow
 * decode each row. Both report failure by returning false with a text in error.
 */
#include "tick_store.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "store_sql.h"

namespace dctick {

DCTickAns TickRow(sqlite3_stmt* st) {
  DCTickAns t{};
  t.time = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
  float* f[] = {&t.open, &t.current, &t.high, &t.low, &t.volume, &t.money};
  int col = 1;
  for (float* p : f) *p = static_cast<float>(sqlite3_column_double(st, col++));
  // Columns go on from 7: five each for a1_v, a1_p, b1_v and b1_p end at 26, so status is 27 and
  // num_trades 28.
  for (float* side : {t.a1_v, t.a1_p, t.b1_v, t.b1_p})
    for (int k = 0; k < 5; ++k) side[k] = static_cast<float>(sqlite3_column_double(st, col++));
  t.status = sqlite3_column_int(st, col++);
  t.num_trades = static_cast<float>(sqlite3_column_double(st, col));
  return t;
}

bool Parse(const void* body, uint64_t size, DCTickReq* req, std::string* code, std::string* error) {
  constexpr uint64_t kCodeAt = offsetof(DCTickReq, security);
  // Must come first: it keeps the copy within the body and size - kCodeAt from wrapping below
  // zero.
  if (!body || size < sizeof(DCTickReq)) {
    *error = "the request is shorter than 41 bytes";
    return false;
  }
  std::memcpy(req, body, sizeof *req);
  if (req->length > size - kCodeAt) {
    *error = "the security code runs past the request";
    return false;
  }
  const char* text = static_cast<const char*>(body) + kCodeAt;
  code->assign(text, strnlen(text, static_cast<size_t>(size - kCodeAt)));
  return true;
}

bool Query(sqlite3* db, sqlite3_stmt** stmt, const std::string& code, int64_t start, int64_t end,
           uint32_t count, std::vector<DCTickAns>* out, std::string* error) {
  out->clear();
  if (start > end) return true;
  if (!*stmt && sqlite3_prepare_v2(db, dcsql::kLastTicks, -1, stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    *stmt = nullptr;
    return false;
  }
  sqlite3_stmt* st = *stmt;
  sqlite3_bind_text(st, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, start);
  sqlite3_bind_int64(st, 3, end);
  // A count of 0 becomes -1, which SQLite takes as no limit.
  sqlite3_bind_int64(st, 4, count > 0 ? static_cast<int64_t>(count) : -1);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    out->push_back(TickRow(st));
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) {
    out->clear();
    return false;
  }
  // The statement yields the newest tick first; callers get ascending time.
  std::reverse(out->begin(), out->end());
  return true;
}

}  // namespace dctick
