// The batch-order backtest (see BatchOrder.h).
#include "BatchOrder.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "BatchWriter.h"
#include "BulkReaders.h"
#include "helper/TimeText.h"
#include "platform/codepage.h"
#include "results/result_sql.h"
#include "rpc/RPCMessage.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"

namespace tl {

namespace {

using Clock = std::chrono::steady_clock;

long long Ms(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

std::string Option(const std::map<std::string, std::string>& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? std::string() : it->second;
}

int64_t Addr(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// The result database of one call: opened read-write (it must exist with its schema; no mutex: the
// connection never leaves the calling thread), the three
// INSERTs prepared; a transaction left open is rolled back, everything finalized and closed.
class ResultDb {
 public:
  explicit ResultDb(const std::string& path) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      Close();
      throw std::runtime_error("cannot open the result database " + path + ": " + why);
    }
    const char* sql[3] = {result_sql::kEntrustSql, result_sql::kPositionSql,
                          result_sql::kEvaluationSql};
    for (int i = 0; i < 3; ++i) {
      if (sqlite3_prepare_v2(db_, sql[i], -1, &stmt_[i], nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db_);
        Close();
        throw std::runtime_error("cannot prepare the result rows: " + why);
      }
    }
  }
  ~ResultDb() { Close(); }
  ResultDb(const ResultDb&) = delete;
  ResultDb& operator=(const ResultDb&) = delete;

  sqlite3_stmt* entrust() const { return stmt_[0]; }
  sqlite3_stmt* position() const { return stmt_[1]; }
  sqlite3_stmt* evaluation() const { return stmt_[2]; }

  void Begin() {
    Exec("BEGIN TRANSACTION;");
    open_ = true;
  }
  void Commit() {
    Exec("COMMIT;");
    open_ = false;
  }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string why = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw std::runtime_error(std::string(sql) + " " + why);
    }
  }
  void Close() {
    for (sqlite3_stmt*& s : stmt_) {
      sqlite3_finalize(s);
      s = nullptr;
    }
    if (db_ && open_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    open_ = false;
    sqlite3_close(db_);
    db_ = nullptr;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_[3] = {nullptr, nullptr, nullptr};
  bool open_ = false;
};

// A zero-filled result area from calloc: large areas come as fresh zero pages, so the part the
// trade module never writes costs nothing.
struct Area {
  explicit Area(size_t bytes) : p(static_cast<unsigned char*>(std::calloc(bytes ? bytes : 1, 1))) {
    if (!p) throw std::bad_alloc();
  }
  ~Area() { std::free(p); }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;
  unsigned char* data() const { return p; }
  unsigned char* p;
};

template <size_t N>
void CutText(char (&field)[N], const std::string& text) {
  plat::CopyUtf8Field(field, N, text);
}

// The entrust and position rows of n items after the call. pyForm (PyTradeOrder): only items whose
// hasResults byte is set, positions before entrusts; otherwise every item, entrusts first. The
// module's entrust count is clamped to the item's area (capacity records); null count or address
// arrays, or a null record address, give no position rows.
void StoreItems(ResultDb& db, const std::string& backtestId, const TradeOrderBat3ReqS* items,
                size_t n, const unsigned char* entrustArea, int64_t capacity, bool pyForm) {
  for (size_t i = 0; i < n; ++i) {
    TradeOrderBat3ReqS it;
    std::memcpy(&it, &items[i], sizeof it);
    if (pyForm && !it.hasResults) continue;
    const std::string code(it.secCd, strnlen(it.secCd, sizeof it.secCd));
    auto positions = [&] {
      if (!it.positionCountsAddr || !it.positionRecordsAddr) return;
      int32_t count = 0;
      int64_t records = 0;
      std::memcpy(
          &count,
          reinterpret_cast<const void*>(static_cast<uintptr_t>(it.positionCountsAddr) + i * 4), 4);
      std::memcpy(
          &records,
          reinterpret_cast<const void*>(static_cast<uintptr_t>(it.positionRecordsAddr) + i * 8), 8);
      WritePositionRows(db.position(), backtestId,
                        reinterpret_cast<const void*>(static_cast<uintptr_t>(records)), code,
                        count);
    };
    auto entrusts = [&] {
      const int64_t count = std::clamp<int64_t>(it.entrustCount, 0, capacity);
      const unsigned char* area =
          entrustArea + i * static_cast<size_t>(capacity) * sizeof(BatEntrustRecS);
      for (int64_t e = 0; e < count; ++e) {
        BatEntrustRecS r;
        std::memcpy(&r, area + static_cast<size_t>(e) * sizeof r, sizeof r);
        BindEntrustRow(db.entrust(), r, backtestId, code);
      }
    };
    if (pyForm) {
      positions();
      entrusts();
    } else {
      entrusts();
      positions();
    }
  }
}

}  // namespace

ITradeApi* RunningTradeApi(const char* user) {
  IStrategyEngine* engine = ::GetStrategyEngine();
  IStrategyContext* context = engine ? engine->GetContext() : nullptr;
  ITradeApi* api = context ? context->GetTradeApi() : nullptr;
  if (!api)
    throw std::runtime_error(std::string("no trade API: ") + user + " needs a running engine");
  return api;
}

BatchOptions ReadBatchOptions(const std::map<std::string, std::string>& options) {
  BatchOptions o;
  o.dbPath = Option(options, "db_path");
  o.start = Option(options, "start");
  o.end = Option(options, "end");
  o.backtestId = Option(options, "backtest_id");
  o.initCash = std::atof(Option(options, "init_cash").c_str());
  const auto bench = options.find("benchmark");
  o.benchmark = bench == options.end() ? "sh000300" : bench->second;
  o.orderQty = std::atoi(Option(options, "order_qty").c_str());
  o.isGpu = std::atoi(Option(options, "is_gpu").c_str()) != 0;
  if (o.dbPath.empty())
    throw std::invalid_argument("db_path is empty: the result database is needed");
  const int64_t s = StringToTime(o.start.c_str());
  const int64_t e = StringToTime(o.end.c_str());
  if (e < s) throw std::invalid_argument("end " + o.end + " is before start " + o.start);
  return o;
}

void PackBat3Head(TradeOrderBat3LiteReqS* item, const Bat3Head& h) {
  CutText(item->backtestId, h.backtestId);
  CutText(item->secCd, h.code);
  item->barCount = h.barCount;
  item->barTimesAddr = h.barTimesAddr;
  item->signalsAddr = h.signalsAddr;
  item->closesAddr = h.closesAddr;
  item->dayTimesAddr = h.dayTimesAddr;
  item->orderQty = h.orderQty;
  item->field126 = 1;
  item->dayCount = h.dayCount;
}

void PackBat3Item(TradeOrderBat3ReqS* item, const Bat3Head& head, int64_t entrustAreaAddr,
                  int64_t dailyAreaAddr) {
  TradeOrderBat3LiteReqS lite{};
  PackBat3Head(&lite, head);
  std::memcpy(item, &lite, sizeof lite);
  item->field150 = 2;
  item->entrustAreaAddr = entrustAreaAddr;
  item->dailyAreaAddr = dailyAreaAddr;
}

void PyTradeOrder(const std::vector<std::string>& codes, const std::vector<int32_t>& counts,
                  const std::vector<int64_t>& times, const std::vector<float>& signals,
                  const std::vector<float>& prices, int64_t maxCount,
                  const std::map<std::string, std::string>& options) {
  const Clock::time_point t0 = Clock::now();
  const BatchOptions o = ReadBatchOptions(options);
  // The lists: one run per security, the runs back to back, none longer than maxCount.
  if (codes.size() != counts.size())
    throw std::invalid_argument(
        "codes and counts differ in length: " + std::to_string(codes.size()) + " and " +
        std::to_string(counts.size()));
  if (maxCount < 0) throw std::invalid_argument("maxCount is negative");
  // The entrust area is n slices of maxCount records, each slice addressed by the trade module.
  const uint64_t slots = static_cast<uint64_t>(maxCount);
  if (!codes.empty() &&
      slots > std::numeric_limits<uint64_t>::max() / sizeof(BatEntrustRecS) / codes.size())
    throw std::invalid_argument("maxCount " + std::to_string(maxCount) + " is too large for " +
                                std::to_string(codes.size()) + " securities");
  const size_t slice = static_cast<size_t>(slots) * sizeof(BatEntrustRecS);
  uint64_t total = 0;
  for (int32_t c : counts) {
    if (c < 0 || c > maxCount)
      throw std::invalid_argument("a count of " + std::to_string(c) + " lies outside 0.." +
                                  std::to_string(maxCount));
    total += static_cast<uint64_t>(c);
  }
  if (times.size() < total || signals.size() < total || prices.size() < total)
    throw std::invalid_argument("times, signals and prices need " + std::to_string(total) +
                                " entries each");
  ITradeApi* api = RunningTradeApi("the batch backtest");

  const std::vector<int64_t> days = FetchDailyTimes("sh000001", o.start, o.end, o.isGpu);
  ResultDb db(o.dbPath);

  const size_t n = counts.size();
  CAutoRel<RPCMessage> request(new RPCMessage());
  if (n)
    request->SetData(nullptr, n * sizeof(TradeOrderBat3ReqS), sizeof(TradeOrderBat3ReqS), true);
  Area entrustArea(n * slice);
  std::vector<unsigned char> dailyArea(days.size() * sizeof(BatDailyAssetRecS));
  auto* items = static_cast<TradeOrderBat3ReqS*>(request->Data());
  uint64_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    Bat3Head h;
    h.backtestId = o.backtestId;
    h.code = codes[i];
    h.barCount = counts[i];
    h.barTimesAddr = Addr(times.data() + k);
    h.signalsAddr = Addr(signals.data() + k);
    h.closesAddr = Addr(prices.data() + k);
    h.dayTimesAddr = days.empty() ? 0 : Addr(days.data());
    h.orderQty = o.orderQty;
    h.dayCount = static_cast<int32_t>(days.size());
    PackBat3Item(&items[i], h, Addr(entrustArea.data() + i * slice), Addr(dailyArea.data()));
    k += static_cast<uint64_t>(counts[i]);
  }
  std::cout << "prepare time: " << Ms(t0) << "ms" << std::endl;

  const Clock::time_point t1 = Clock::now();
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeOrderBat3", request.get()));
  std::cout << "TradeOrderBat3 time: " << Ms(t1) << "ms" << std::endl;

  db.Begin();
  const Clock::time_point t2 = Clock::now();
  StoreItems(db, o.backtestId, items, n, entrustArea.data(), maxCount, true);
  WriteBatchDailyResults(db.evaluation(), o.backtestId, dailyArea.data(),
                         static_cast<int32_t>(days.size()), o.start, o.end, o.benchmark, o.initCash,
                         o.isGpu);
  db.Commit();
  std::cout << "4===>store time: " << Ms(t2) << "ms" << std::endl;
}

void CGPUTradeOrder(const GPUBarData& bars, const float* signals, size_t signalCount,
                    const std::map<std::string, std::string>& options) {
  const Clock::time_point t0 = Clock::now();
  const BatchOptions o = ReadBatchOptions(options);
  const size_t n = bars.stocks.size();
  const uint64_t width = bars.max_size;
  if (bars.count.size() < n || bars.cpu_close.size() < n)
    throw std::invalid_argument("the bar container lacks counts or close columns");
  if (width > static_cast<uint64_t>(INT32_MAX))
    throw std::invalid_argument("max_size is too large");
  for (size_t i = 0; i < n; ++i)
    if (bars.count[i] > width) throw std::invalid_argument("a count exceeds max_size");
  if (signalCount < n * width)
    throw std::invalid_argument("the signal matrix holds " + std::to_string(signalCount) +
                                " values, " + std::to_string(n * width) + " are needed");
  ITradeApi* api = RunningTradeApi("the batch backtest");
  ResultDb db(o.dbPath);

  const int32_t capacity = static_cast<int32_t>(width);
  CAutoRel<RPCMessage> request(new RPCMessage());
  if (n)
    request->SetData(nullptr, n * sizeof(TradeOrderBat3ReqS), sizeof(TradeOrderBat3ReqS), true);
  Area entrustArea(n * width * sizeof(BatEntrustRecS));
  std::vector<unsigned char> dailyArea(bars.aux_ptr.size() * sizeof(BatDailyAssetRecS));
  auto* items = static_cast<TradeOrderBat3ReqS*>(request->Data());
  for (size_t i = 0; i < n; ++i) {
    Bat3Head h;
    h.backtestId = o.backtestId;
    h.code = bars.stocks[i];
    h.barCount = static_cast<int32_t>(bars.count[i]);
    h.barTimesAddr = i < bars.times_arr.size() && !bars.times_arr[i].empty()
                         ? Addr(bars.times_arr[i].data())
                         : 0;
    h.signalsAddr = Addr(signals + i * width);
    h.closesAddr = static_cast<int64_t>(bars.cpu_close[i]);
    h.dayTimesAddr = bars.aux_ptr.empty() ? 0 : Addr(bars.aux_ptr.data());
    h.orderQty = o.orderQty;
    h.dayCount = static_cast<int32_t>(bars.aux_ptr.size());
    PackBat3Item(&items[i], h, Addr(entrustArea.data() + i * width * sizeof(BatEntrustRecS)),
                 Addr(dailyArea.data()));
  }
  std::cout << "prepare time: " << Ms(t0) << "ms" << std::endl;

  const Clock::time_point t1 = Clock::now();
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeOrderBat3", request.get()));
  std::cout << "TradeOrderBat3 time: " << Ms(t1) << "ms" << std::endl;
  const Clock::time_point t2 = Clock::now();

  db.Begin();
  StoreItems(db, o.backtestId, items, n, entrustArea.data(), capacity, false);
  WriteBatchDailyResults(db.evaluation(), o.backtestId, dailyArea.data(),
                         static_cast<int32_t>(bars.aux_ptr.size()), o.start, o.end, o.benchmark,
                         o.initCash, true);
  db.Commit();
  std::cout << "init use time :" << Ms(t2) << "ms" << std::endl;
}

}  // namespace tl
