// The batch-order backtest (see BatchOrder.h).
#include "BatchOrder.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "BatchWriter.h"
#include "BulkReaders.h"
#include "MarketRuleContext.h"
#include "MrCommon.h"
#include "MrStatus.h"
#include "helper/NulText.h"
#include "helper/NumberText.h"
#include "helper/TimeText.h"
#include "log/LogSpd.h"
#include "marketrule/PriceTick.h"
#include "platform/china_time.h"
#include "platform/codepage.h"
#include "proto_json.h"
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

// The decimals of code's prices (its tick) on the China day of time (seconds), as the trade
// module takes a fill's price (pricetick::TickDecimals of the trade rule in force that day).
int32_t PriceDecimalsOf(const std::string& code, uint32_t time) {
  try {
    MarketRuleContext& ctx = GetMarketRuleContext();
    const auto dayStart = static_cast<uint32_t>(plat::ChinaMidnight(plat::ChinaDate(time)));
    MRERRINF err;
    std::memset(&err, 0, sizeof err);
    const TradeRule rule =
        TradeRuleOf(MrRef{ctx.handle, ctx.noTradingDays}, code.c_str(), dayStart, 0, &err);
    return pricetick::TickDecimals(err, rule);
  } catch (const std::exception&) {
    // no market rules in this process: the fallback
  }
  return pricetick::kDecimalsWithoutRule;
}

// The entrust and position rows of n items after the call. pyForm (PyTradeOrder): only items whose
// hasResults byte is set, positions before entrusts; otherwise every item, entrusts first. The
// module's entrust count is clamped to the item's area (capacity records); null count or address
// arrays, or a null record address, give no position rows.
void StoreItems(ResultDb& db, const std::string& backtestId, const TradeOrderBat3ReqS* items,
                size_t n, const unsigned char* entrustArea, int64_t capacity, bool pyForm,
                const DayTotals& totals) {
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
                        count, &totals);
    };
    auto entrusts = [&] {
      std::map<int, int32_t> decimals;  // the code's tick by China date
      const int64_t count = std::clamp<int64_t>(it.entrustCount, 0, capacity);
      const unsigned char* area =
          entrustArea + i * static_cast<size_t>(capacity) * sizeof(BatEntrustRecS);
      for (int64_t e = 0; e < count; ++e) {
        BatEntrustRecS r;
        std::memcpy(&r, area + static_cast<size_t>(e) * sizeof r, sizeof r);
        const int day = plat::ChinaDate(r.orderTime);
        auto known = decimals.find(day);
        if (known == decimals.end())
          known = decimals.emplace(day, PriceDecimalsOf(code, r.orderTime)).first;
        BindEntrustRow(db.entrust(), r, backtestId, code, known->second);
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

// The run's initial cash as its parameters say it (copied: the engine's number buffer is shared);
// null without a context.
std::optional<std::string> AccountCashText() {
  IStrategyEngine* engine = ::GetStrategyEngine();
  IStrategyContext* context = engine ? engine->GetContext() : nullptr;
  const char* text = context ? context->GetParams(kParamsBacktestParams, "initial_cash") : nullptr;
  if (!text) return std::nullopt;
  return std::string(text);
}

double InitialCashOfRun(const char* func, const BatchOptions& o) {
  const std::optional<std::string> account = AccountCashText();
  return BatchInitialCash(func, o, account ? account->c_str() : nullptr);
}

// The initial cash the evaluation starts from: the starting cash the trade module traded the batch
// from (its answer's kBatchCashParam, whole fen), the one reading of the account's cash; the
// engine's figure (`before`, InitialCashOfRun) when the module names none. An init_cash given must
// be that figure.
double TradedInitialCash(const char* func, const BatchOptions& o, IRPCMessage* answer,
                         double before) {
  const char* fen = answer ? answer->GetParam(kBatchCashParam) : nullptr;
  int64_t units = 0;
  if (!fen || !*fen || UnitsOfNumberText(fen, 0, INT64_MAX, &units) != NumberUnits::kUnits ||
      units < 0)
    return before;
  return BatchInitialCash(func, o, FenText(units).c_str());
}

// A benchmark without a daily close in the period (an unknown code) would give every figure
// against it as 0: refused before anything is sent, naming the key and the text.
void CheckBenchmark(const char* func, const BatchOptions& o, bool columnPath) {
  if (o.benchmark.empty()) return;
  if (!FetchDailyCloses(o.start, o.end, o.benchmark, 0, columnPath).empty()) return;
  throw std::invalid_argument(std::string(func) + " 的选项 \"benchmark\" (\"" + o.benchmark +
                              "\") 在 " + o.start + " 至 " + o.end +
                              " 之间没有日线: 不是已知的基准代码? (空文本: 不比较基准)");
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

BatchOptions ReadBatchOptions(const char* func, const std::map<std::string, std::string>& options,
                              bool readsIsGpu) {
  std::vector<std::string> known = {"db_path",   "start",     "end",      "backtest_id",
                                    "init_cash", "benchmark", "order_qty"};
  if (readsIsGpu) known.push_back("is_gpu");
  // The keys of the run's texts a batch's options are often written with, and what the batch
  // reads in their place.
  static const std::map<std::string, std::string> kRunKeys = {
      {"initial_cash", "init_cash"}, {"initialCash", "init_cash"}, {"start_time", "start"},
      {"startTime", "start"},        {"end_time", "end"},          {"endTime", "end"}};
  for (const auto& [key, value] : options) {
    // A key or a text cut at a NUL byte would be another one (a db_path "a.db\0x" opening a.db).
    if (HoldsNul(key)) throw std::invalid_argument(NulRefusal(func, "an option's key", key));
    if (HoldsNul(value))
      throw std::invalid_argument(NulRefusal(func, "option \"" + key + "\"", value));
  }
  for (const auto& [key, value] : options) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string nearest = qmxproto::NearestKey(key, known);
    if (const auto run = kRunKeys.find(key); nearest.empty() && run != kRunKeys.end())
      nearest = run->second;
    std::cerr << "警告: " << func << " 的选项 \"" << key << "\" 未知, 已忽略"
              << (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)")
              << std::endl;
  }
  BatchOptions o;
  o.dbPath = Option(options, "db_path");
  o.start = Option(options, "start");
  o.end = Option(options, "end");
  o.backtestId = Option(options, "backtest_id");
  const auto cash = options.find("init_cash");
  o.hasInitCash = cash != options.end();
  if (o.hasInitCash) o.initCash = cash->second;
  const auto bench = options.find("benchmark");
  o.benchmark = bench == options.end() ? "sh000300" : bench->second;
  // Numbers read as their whole text says ("1e3" is 1000); a text that is no such number is
  // refused naming the key, never read by its leading digits ("500abc").
  auto whole = [&](const char* key, const char* what) -> int32_t {
    const auto it = options.find(key);
    if (it == options.end()) return 0;
    double v = 0;
    if (!WholeNumberText(it->second, &v) || v != std::floor(v) || v < INT32_MIN || v > INT32_MAX)
      throw std::invalid_argument(std::string(func) + " 的选项 \"" + key + "\" (\"" + it->second +
                                  "\") 不是" + what);
    return static_cast<int32_t>(v);
  };
  o.orderQty = whole("order_qty", "整数 (每次委托的股数)");
  o.isGpu = readsIsGpu && whole("is_gpu", "整数 (0 或 1)") != 0;
  if (o.orderQty <= 0)
    std::cerr << "警告: " << func << " 的选项 \"order_qty\" "
              << (options.count("order_qty") ? "为 \"" + Option(options, "order_qty") + "\""
                                             : std::string("缺失"))
              << ": 每次委托的数量不大于 0, 没有信号能下单, 什么都不会成交" << std::endl;
  if (o.dbPath.empty())
    throw std::invalid_argument("db_path is empty: the result database is needed");
  auto time = [&](const char* key, const std::string& text) {
    if (!options.count(key))
      throw std::invalid_argument(std::string(func) + " 的选项 \"" + key +
                                  "\" 缺失: 需要一个时间文本");
    try {
      return StringToTime(text.c_str());
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string(func) + " 的选项 \"" + key + "\" (\"" + text +
                                  "\") 不是时间文本: " + e.what());
    }
  };
  const int64_t s = time("start", o.start);
  const int64_t e = time("end", o.end);
  if (e < s) throw std::invalid_argument("end " + o.end + " is before start " + o.start);
  return o;
}

double BatchInitialCash(const char* func, const BatchOptions& o, const char* accountCash) {
  constexpr int64_t kMaxFen = 100'000'000'000'000'000;  // 10^15 yuan, the most a run starts with
  int64_t account = 0, given = 0;
  const bool hasAccount =
      accountCash && UnitsOfNumberText(accountCash, 2, kMaxFen, &account) == NumberUnits::kUnits;
  if (o.hasInitCash &&
      (UnitsOfNumberText(o.initCash, 2, kMaxFen, &given) != NumberUnits::kUnits || given < 0))
    throw std::invalid_argument(std::string(func) + " 的选项 \"init_cash\" (\"" + o.initCash +
                                "\") 不是 0 到 10^15 元的金额");
  if (hasAccount && o.hasInitCash && given != account)
    throw std::invalid_argument(
        std::string(func) + " 的选项 \"init_cash\" " + FenText(given) + " 与账户的初始资金 " +
        FenText(account) +
        " (backtestParams \"initial_cash\") 不同: 交易模块按账户的初始资金成交, 评估也从它开始; "
        "去掉 init_cash, 或在运行文本中设 initial_cash");
  if (!hasAccount && !o.hasInitCash)
    throw std::invalid_argument(std::string(func) +
                                ": 不知道账户的初始资金 (backtestParams \"initial_cash\"), 选项 "
                                "\"init_cash\" 也缺失");
  return static_cast<double>(hasAccount ? account : given) / 100;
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
  const BatchOptions o = ReadBatchOptions("PyTradeOrder", options, true);
  // The lists: one run per security, the runs back to back, none longer than maxCount.
  if (codes.size() != counts.size())
    throw std::invalid_argument(
        "codes and counts differ in length: " + std::to_string(codes.size()) + " and " +
        std::to_string(counts.size()));
  if (maxCount < 0) throw std::invalid_argument("maxCount is negative");
  for (size_t i = 0; i < codes.size(); ++i)
    if (HoldsNul(codes[i]))
      throw std::invalid_argument(
          NulRefusal("PyTradeOrder", "codes[" + std::to_string(i) + "]", codes[i]));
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
  const double accountCash = InitialCashOfRun("PyTradeOrder", o);
  CheckBenchmark("PyTradeOrder", o, o.isGpu);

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
  // The timings go to the engine's log: what a strategy prints is the user's.
  QLOG_INFO_("PyTradeOrder prepare time: {}ms", Ms(t0));

  const Clock::time_point t1 = Clock::now();
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeOrderBat3", request.get()));
  QLOG_INFO_("PyTradeOrder TradeOrderBat3 time: {}ms", Ms(t1));
  const double initialCash = TradedInitialCash("PyTradeOrder", o, answer.get(), accountCash);

  db.Begin();
  const Clock::time_point t2 = Clock::now();
  const DayTotals totals = DayTotalsOf(dailyArea.data(), static_cast<int32_t>(days.size()));
  StoreItems(db, o.backtestId, items, n, entrustArea.data(), maxCount, true, totals);
  WriteBatchDailyResults(db.evaluation(), o.backtestId, dailyArea.data(),
                         static_cast<int32_t>(days.size()), o.start, o.end, o.benchmark,
                         initialCash, o.isGpu);
  db.Commit();
  QLOG_INFO_("PyTradeOrder 4===>store time: {}ms", Ms(t2));
}

void CGPUTradeOrder(const GPUBarData& bars, const float* signals, size_t signalCount,
                    const std::map<std::string, std::string>& options) {
  const Clock::time_point t0 = Clock::now();
  const BatchOptions o = ReadBatchOptions("CGPUTradeOrder", options, false);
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
  // Each security's bar times (ms): its times_arr entry, else its time column (seconds, as the
  // loaders leave it, aligned with its close column); a security with bars and neither is
  // refused, so that no row is stamped with a time other than its fill's.
  std::vector<std::vector<int64_t>> ownTimes(n);
  for (size_t i = 0; i < n; ++i) {
    if ((i < bars.times_arr.size() && !bars.times_arr[i].empty()) || bars.count[i] == 0) continue;
    const int64_t column = i < bars.time_ptr.size() ? bars.time_ptr[i] : 0;
    if (!column)
      throw std::invalid_argument("CGPUTradeOrder: 容器没有 " + bars.stocks[i] +
                                  " 的 K 线时间 (times_arr 与 time_ptr 都为空), 成交无从定时");
    const auto* seconds = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(column));
    ownTimes[i].reserve(bars.count[i]);
    for (uint64_t j = 0; j < bars.count[i]; ++j) ownTimes[i].push_back(int64_t{seconds[j]} * 1000);
  }
  ITradeApi* api = RunningTradeApi("the batch backtest");
  const double accountCash = InitialCashOfRun("CGPUTradeOrder", o);
  CheckBenchmark("CGPUTradeOrder", o, true);
  // The day list: the container's, else the trading days of the period as PyTradeOrder takes
  // them (column path).
  const std::vector<int64_t> days =
      bars.aux_ptr.empty() ? FetchDailyTimes("sh000001", o.start, o.end, true) : bars.aux_ptr;
  ResultDb db(o.dbPath);

  const int32_t capacity = static_cast<int32_t>(width);
  CAutoRel<RPCMessage> request(new RPCMessage());
  if (n)
    request->SetData(nullptr, n * sizeof(TradeOrderBat3ReqS), sizeof(TradeOrderBat3ReqS), true);
  Area entrustArea(n * width * sizeof(BatEntrustRecS));
  std::vector<unsigned char> dailyArea(days.size() * sizeof(BatDailyAssetRecS));
  auto* items = static_cast<TradeOrderBat3ReqS*>(request->Data());
  for (size_t i = 0; i < n; ++i) {
    Bat3Head h;
    h.backtestId = o.backtestId;
    h.code = bars.stocks[i];
    h.barCount = static_cast<int32_t>(bars.count[i]);
    h.barTimesAddr = i < bars.times_arr.size() && !bars.times_arr[i].empty()
                         ? Addr(bars.times_arr[i].data())
                     : !ownTimes[i].empty() ? Addr(ownTimes[i].data())
                                            : 0;
    h.signalsAddr = Addr(signals + i * width);
    h.closesAddr = static_cast<int64_t>(bars.cpu_close[i]);
    h.dayTimesAddr = days.empty() ? 0 : Addr(days.data());
    h.orderQty = o.orderQty;
    h.dayCount = static_cast<int32_t>(days.size());
    PackBat3Item(&items[i], h, Addr(entrustArea.data() + i * width * sizeof(BatEntrustRecS)),
                 Addr(dailyArea.data()));
  }
  QLOG_INFO_("CGPUTradeOrder prepare time: {}ms", Ms(t0));

  const Clock::time_point t1 = Clock::now();
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeOrderBat3", request.get()));
  QLOG_INFO_("CGPUTradeOrder TradeOrderBat3 time: {}ms", Ms(t1));
  const double initialCash = TradedInitialCash("CGPUTradeOrder", o, answer.get(), accountCash);
  const Clock::time_point t2 = Clock::now();

  db.Begin();
  StoreItems(db, o.backtestId, items, n, entrustArea.data(), capacity, false,
             DayTotalsOf(dailyArea.data(), static_cast<int32_t>(days.size())));
  WriteBatchDailyResults(db.evaluation(), o.backtestId, dailyArea.data(),
                         static_cast<int32_t>(days.size()), o.start, o.end, o.benchmark,
                         initialCash, true);
  db.Commit();
  QLOG_INFO_("CGPUTradeOrder init use time :{}ms", Ms(t2));
}

}  // namespace tl
