#include "store_memory.h"
#include "tick_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace dcmem {

namespace {

constexpr int64_t kDayBarEnd = 15 * 3600;  // a day bar stamped 00:00 ends at 15:00
constexpr size_t kHeaderBytes = 100;
constexpr int kBusyMs = 5000;              // a reload waits this long for a writer's commit

const char* const kBarSql =
    "SELECT time, open, close, low, high, volume, money, pre_close, status, open_interest FROM bars "
    "WHERE code = ?1 AND unit = ?3 AND time <= ?2 ORDER BY time";
const char* const kTickSql =
    "SELECT time, open, current, high, low, volume, money, "
    "a1_v, a2_v, a3_v, a4_v, a5_v, a1_p, a2_p, a3_p, a4_p, a5_p, "
    "b1_v, b2_v, b3_v, b4_v, b5_v, b1_p, b2_p, b3_p, b4_p, b5_p, status, num_trades "
    "FROM ticks WHERE code = ?1 AND time <= ?2 ORDER BY time";
const char* const kFactorSql = "SELECT time, factor FROM factors WHERE code = ?1 AND time <= ?2 ORDER BY time";

dcbar::Factor FactorRow(sqlite3_stmt* st) { return {sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1)}; }

}  // namespace

StoreMemory::~StoreMemory() { Close(); }

void StoreMemory::Configure(const std::string& store, int64_t end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (store == store_ && end == end_) return;
  Close();
  store_ = store;
  end_ = end;
}

void StoreMemory::Close() {
  for (sqlite3_stmt** st : {&barStmt_, &tickStmt_, &factorStmt_}) {
    if (*st) sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
  if (header_) munmap(const_cast<unsigned char*>(header_), kHeaderBytes);
  header_ = nullptr;
  codes_.clear();
  state_ = -1;
  tried_ = false;
}

bool StoreMemory::Open() {
  if (tried_) return db_ != nullptr;
  tried_ = true;
  if (store_.empty()) return false;
  const int fd = open(store_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only a store of at least a page is mapped: its header can then always be read.
  const off_t size = lseek(fd, 0, SEEK_END);
  void* p = size >= 512 ? mmap(nullptr, kHeaderBytes, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return false;
  header_ = static_cast<const volatile unsigned char*>(p);
  if (sqlite3_open_v2(store_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    munmap(p, kHeaderBytes);
    header_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyMs);
  sqlite3_exec(db_, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
  return true;
}

int64_t StoreMemory::Counter() const {
  if (!header_) return -1;
  // Bytes 18 and 19 are 2 in WAL mode, whose commits leave the counter as it is.
  if (header_[18] == 2 || header_[19] == 2) return -1;
  return (int64_t{header_[24]} << 24) | (int64_t{header_[25]} << 16) | (int64_t{header_[26]} << 8) |
         int64_t{header_[27]};
}

bool StoreMemory::Refresh() {
  if (!Open()) return false;
  const int64_t counter = Counter();
  // A store turned to WAL mode keeps no count: what was read before is dropped (a later return
  // to rollback mode need not move the count).
  if (counter != state_) Adopt(counter);
  return counter >= 0;
}

void StoreMemory::Adopt(int64_t counter) {
  if (counter == state_) return;
  codes_.clear();
  state_ = counter;
}

template <class R, class Row>
bool StoreMemory::Load(sqlite3_stmt** stmt, const char* sql, const std::string& code, int64_t limit,
                       Series<R>* series, Row row, std::string* error) {
  if (!*stmt && sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    *stmt = nullptr;
    return false;
  }
  sqlite3_stmt* st = *stmt;
  sqlite3_bind_text(st, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, limit);
  Series<R> s;
  int64_t counter = -1;
  int rc;
  try {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // The statement holds the store's read lock from its first step to its reset: the counter
      // read meanwhile is the one of the state these rows come from.
      if (counter < 0) counter = Counter();
      s.times.push_back(sqlite3_column_int64(st, 0));
      s.rows.push_back(row(st));
    }
  } catch (...) {
    sqlite3_reset(st);  // no read lock of the store stays behind
    sqlite3_clear_bindings(st);
    throw;
  }
  if (rc == SQLITE_DONE && counter < 0) counter = Counter();  // no row: read after the query
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) return false;
  if (counter < 0) {
    *error = "the store's header cannot be read";
    return false;
  }
  if (counter != state_) {
    // The store changed since this request's check: what else is kept is of the older state.
    Adopt(counter);
  }
  s.loaded = true;
  *series = std::move(s);
  return true;
}

template <class R>
void StoreMemory::Pick(const Series<R>& s, int64_t lo, int64_t hi, uint32_t count, std::vector<R>* out) {
  out->clear();
  if (lo > hi) return;
  const auto b = s.times.begin();
  const size_t from = static_cast<size_t>(std::lower_bound(b, s.times.end(), lo) - b);
  const size_t to = static_cast<size_t>(std::upper_bound(b + static_cast<std::ptrdiff_t>(from), s.times.end(), hi) - b);
  if (to <= from) return;
  const size_t first = count > 0 && to - from > count ? to - count : from;
  out->assign(s.rows.begin() + static_cast<std::ptrdiff_t>(first), s.rows.begin() + static_cast<std::ptrdiff_t>(to));
}

Result StoreMemory::Bars(const std::string& code, uint32_t unit, int64_t start, int64_t end, uint32_t count,
                         std::vector<DCBarAns>* out, std::string* error) {
  if (unit != dcbar::kMinute && unit != dcbar::kDay) return Result::kNotHeld;
  std::lock_guard<std::mutex> lock(mu_);
  if (!Covers(end) || !Refresh()) return Result::kNotHeld;
  const int64_t shift = unit == dcbar::kDay ? kDayBarEnd : 0;  // stamp = end - shift
  Series<DCBarAns>* s = &codes_[code].bars[unit - 1];
  if (!s->loaded) {
    const int64_t limit = end_ > 0 ? end_ - shift : INT64_MAX;
    sqlite3_stmt** stmt = &barStmt_;
    auto row = [](sqlite3_stmt* st) { return BarRow(st); };
    // The unit is bound once per load.
    if (!*stmt && sqlite3_prepare_v2(db_, kBarSql, -1, stmt, nullptr) != SQLITE_OK) {
      *error = std::string("dc/bar: ") + sqlite3_errmsg(db_);
      *stmt = nullptr;
      return Result::kFailed;
    }
    sqlite3_bind_int64(*stmt, 3, unit);
    Series<DCBarAns> loaded;
    if (!Load(stmt, kBarSql, code, limit, &loaded, row, error)) {
      *error = "dc/bar: " + *error;
      return Result::kFailed;
    }
    s = &codes_[code].bars[unit - 1];  // Load may have dropped what was kept
    *s = std::move(loaded);
  }
  Pick(*s, start - shift, end - shift, count, out);
  return Result::kAnswered;
}

Result StoreMemory::Ticks(const std::string& code, int64_t startMs, int64_t endMs, uint32_t count,
                          std::vector<DCTickAns>* out, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!(end_ <= 0 || endMs <= end_ * 1000) || !Refresh()) return Result::kNotHeld;
  Series<DCTickAns>* s = &codes_[code].ticks;
  if (!s->loaded) {
    Series<DCTickAns> loaded;
    if (!Load(&tickStmt_, kTickSql, code, end_ > 0 ? end_ * 1000 : INT64_MAX, &loaded,
              [](sqlite3_stmt* st) { return dctick::TickRow(st); }, error))
      return Result::kFailed;
    s = &codes_[code].ticks;
    *s = std::move(loaded);
  }
  Pick(*s, startMs, endMs, count, out);
  return Result::kAnswered;
}

Result StoreMemory::Adjust(const std::string& code, int fq, int64_t ref, std::vector<DCBarAns>* bars) {
  if ((fq != 1 && fq != 2) || bars->empty()) return Result::kAnswered;
  std::lock_guard<std::mutex> lock(mu_);
  if (!Refresh()) return Result::kNotHeld;
  Code* c = &codes_[code];
  if (!c->factorsLoaded) {
    // Every factor of the code: a forward adjustment divides by the one in force at the answer's
    // end. A store without the table keeps its prices as stored.
    Series<dcbar::Factor> loaded;
    std::string error;
    std::vector<dcbar::Factor> factors;
    if (Load(&factorStmt_, kFactorSql, code, INT64_MAX, &loaded, [](sqlite3_stmt* st) { return FactorRow(st); },
             &error))
      factors = std::move(loaded.rows);
    c = &codes_[code];
    c->factors = std::move(factors);
    c->factorsLoaded = true;
  }
  dcbar::Adjust(bars, c->factors, fq, ref);
  return Result::kAnswered;
}

DCBarAns BarRow(sqlite3_stmt* st) {
  DCBarAns b{};
  b.time = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  float* f[] = {&b.open, &b.close, &b.low, &b.high, &b.volume, &b.money, &b.pre_close};
  for (int i = 0; i < 7; ++i) *f[i] = static_cast<float>(sqlite3_column_double(st, i + 1));
  b.status = sqlite3_column_int(st, 8);
  b.open_interest = static_cast<float>(sqlite3_column_double(st, 9));
  return b;
}

}  // namespace dcmem
