#include "trade_api/result_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "helper/FixedField.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"
#include "results/result_sql.h"
#include "results/strategy_estimate.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/TradeRecords.h"
#include "trade_api/trade_api_simula.h"

namespace result_tables {

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kChinaOffsetMs = 28800000;
constexpr double kRiskFreeRate = 0.04;

// A field as a terminated text in buf (N + 1 bytes).
template <size_t N>
const char* Terminated(const char (&field)[N], char (&buf)[N + 1]) {
  const size_t n = strnlen(field, N);
  std::memcpy(buf, field, n);
  buf[n] = '\0';
  return buf;
}
template <size_t N>
int64_t Int(const char (&field)[N]) {
  char buf[N + 1];
  return std::atoi(Terminated(field, buf));
}
template <size_t N>
double Real(const char (&field)[N]) {
  char buf[N + 1];
  return std::atof(Terminated(field, buf));
}

// The text of the last failed prepare or step of a writer (engine thread).
std::string& LastError() {
  static std::string text;
  return text;
}

std::string Fmt(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// The value a resume reads back from v's stored text ("%f"): the series keep that value, so that a
// resumed run computes from the same numbers as an uninterrupted one.
double Stored(double v) { return std::atof(Fmt(v).c_str()); }

// Prepares sql on db; null with the line "准备语句失败: ..." on standard error.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  if (!db) {
    std::cerr << "准备语句失败: 结果数据库未打开" << std::endl;
    return nullptr;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    LastError() = sqlite3_errmsg(db);
    std::cerr << "准备语句失败: " << LastError() << std::endl;
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

// One prepared INSERT: binds texts (copied) and integers by column number from 1. Its own
// statement is finalised at the end; a kept one (Statements) is reset and its bindings cleared,
// so that nothing bound in place outlives the writer.
class Insert {
 public:
  Insert(sqlite3* db, const char* sql, Statements* kept, Statements::Slot slot)
      : db_(db), stmt_(kept ? kept->Get(db, slot, sql) : Prepare(db, sql)), kept_(kept != nullptr) {}
  ~Insert() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Insert(const Insert&) = delete;
  Insert& operator=(const Insert&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void Bind(int col, const std::string& text) {
    sqlite3_bind_text(stmt_, col, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  // A literal (static storage): bound without a copy.
  template <size_t N>
  void BindLiteral(int col, const char (&text)[N]) {
    sqlite3_bind_text(stmt_, col, text, static_cast<int>(N - 1), SQLITE_STATIC);
  }
  // A text field of a record that outlives the next Step: bound in place, up to its first zero
  // byte or its width.
  template <size_t N>
  void BindField(int col, const char (&field)[N]) {
    sqlite3_bind_text(stmt_, col, field, static_cast<int>(strnlen(field, N)), SQLITE_STATIC);
  }
  // A text that stays unchanged until after the next Step: bound without a copy.
  void BindKept(int col, const std::string& text) {
    sqlite3_bind_text(stmt_, col, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  // A time field in seconds as milliseconds: its text followed by "000".
  template <size_t N>
  void BindMillis(int col, const char (&field)[N]) {
    char own[N + 3];
    char* buf = N + 3 <= kScratch && col < kScratchCols ? scratch_[col] : own;
    const size_t n = strnlen(field, N);
    std::memcpy(buf, field, n);
    std::memcpy(buf + n, "000", 3);
    sqlite3_bind_text(stmt_, col, buf, static_cast<int>(n + 3), buf == own ? SQLITE_TRANSIENT : SQLITE_STATIC);
  }
  void BindInt(int col, int64_t v) { sqlite3_bind_int64(stmt_, col, v); }
  // A real as printf's "%f" text (std::to_chars' fixed form with 6 digits is defined as that text).
  void BindReal(int col, double v) {
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    const int n = r.ec == std::errc() ? static_cast<int>(r.ptr - buf)
                                      : std::min(std::snprintf(buf, sizeof buf, "%f", v), static_cast<int>(sizeof buf) - 1);
    sqlite3_bind_text(stmt_, col, buf, n, SQLITE_TRANSIENT);
  }
  // An integer as its decimal text.
  void BindIntText(int col, int64_t v) {
    char own[24];
    char* buf = col < kScratchCols ? scratch_[col] : own;
    const auto r = std::to_chars(buf, buf + sizeof own, v);  // 24 bytes hold every int64_t
    sqlite3_bind_text(stmt_, col, buf, static_cast<int>(r.ptr - buf), buf == own ? SQLITE_TRANSIENT : SQLITE_STATIC);
  }
  // Steps and resets; false (nothing printed) when the row was not stored. The bindings stay for
  // the next row: a writer binds the columns that are the same on every row once, and every other
  // column before each Step.
  bool Step() {
    const bool done = sqlite3_step(stmt_) == SQLITE_DONE;
    if (!done) LastError() = error_ = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    return done;
  }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
  bool kept_ = false;
  // Texts made here for a column stay in that column's slot until it is bound again; the
  // statement is reset and unbound (or finalised) before the slots go.
  static constexpr int kScratchCols = 40;
  static constexpr size_t kScratch = 32;
  char scratch_[kScratchCols][kScratch];
};

// A request of record type R: zero-filled, one item.
template <class R>
RPCMessage* NewRequest(const R& record) {
  auto* m = new RPCMessage();
  m->SetMsgType(RPCMsgType_Binary);
  m->SetData(&record, sizeof record, sizeof record, true);
  return m;
}

// The first five fields of both queries: time, ids, "1", "1".
template <class R>
void FillQueryHead(R& r, int64_t t, const std::string& strategyId, const std::string& backtestId) {
  Put(r.reqTime, std::to_string(t));
  Put(r.strategyId, strategyId);
  Put(r.backtestId, backtestId);
  Put(r.fundType, "1");
  Put(r.marketType, "1");
}

using result_sql::kEntrustSql;
using result_sql::kPositionSql;
using result_sql::kEvaluationSql;

int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t m = a % b;
  return m < 0 ? m + b : m;
}

// The benchmark request: its daily bars of [start, t] (ms), the last `count` of them (0: all).
std::vector<char> BarRequest(const std::string& code, int64_t start, int64_t t, uint32_t count) {
  std::vector<char> body(sizeof(DCBarReq) + code.size(), '\0');
  DCBarReq req{};
  req.start_time = static_cast<uint64_t>(start);
  req.end_time = static_cast<uint64_t>(t);
  req.frequency = 2;
  req.frequency_count = 1;
  req.count = count;
  req.length = static_cast<uint32_t>(code.size());
  std::memcpy(body.data(), &req, offsetof(DCBarReq, security));
  std::memcpy(body.data() + offsetof(DCBarReq, security), code.c_str(), code.size() + 1);
  return body;
}

// The bars of a "dc/bar" answer; empty without a usable one.
std::vector<DCBarAns> AskBars(IRPC* rpc, const std::string& code, int64_t start, int64_t t, uint32_t count,
                              bool* answered) {
  *answered = false;
  std::vector<DCBarAns> bars;
  if (!rpc) return bars;
  const std::vector<char> body = BarRequest(code, start, t, count);
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetFuncName("dc/bar");
  request->SetData(body.data(), body.size(), body.size(), true);
  CAutoRel<IRPCMessage> answer(rpc->InvokeSync("dc/bar", request.get()));
  if (!answer) return bars;
  *answered = answer->ErrNO() == 0;
  if (!answer->Data() || answer->Size() < sizeof(DCBarAns) || answer->GetItemSize() != sizeof(DCBarAns)) return bars;
  bars.resize(answer->Size() / sizeof(DCBarAns));
  std::memcpy(bars.data(), answer->Data(), bars.size() * sizeof(DCBarAns));
  return bars;
}

}  // namespace

std::vector<int64_t> DailyBarTimes(IRPC* rpc, const std::string& code, int64_t fromMs, int64_t toMs, bool* answered) {
  std::vector<int64_t> times;
  for (const DCBarAns& bar : AskBars(rpc, code, fromMs, toMs, 0, answered)) times.push_back(bar.time);
  return times;
}

sqlite3_stmt* Statements::Get(sqlite3* db, Slot slot, const char* sql) {
  if (db != db_) {
    Clear();
    db_ = db;
  }
  if (!stmts_[slot]) stmts_[slot] = Prepare(db, sql);
  return stmts_[slot];
}

void Statements::Clear() {
  for (sqlite3_stmt*& stmt : stmts_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  db_ = nullptr;
}

const std::string& LastSqlError() { return LastError(); }

int64_t EvaluationDayMs(int64_t t) { return t - FloorMod(t + kChinaOffsetMs, kDayMs); }

int64_t OrderDayMs(int64_t s) { return (s - FloorMod(s + 28800, 86400)) * 1000; }

Outcome InsertEntrust(sqlite3* db, int64_t t, const std::string& strategyId, const std::string& backtestId,
                      ITradeApi* tradeApi, StrategyEstimateImpl& estimate, Statements* kept) {
  TradeQryCollentReqS r{};
  FillQueryHead(r, t, strategyId, backtestId);
  Put(r.field159, "0");
  CAutoRel<RPCMessage> request(NewRequest(r));
  CAutoRel<IRPCMessage> answer(tradeApi ? tradeApi->InvokeSync("TradeQryCollentB", request.get()) : nullptr);
  if (!answer || !answer->Data() || answer->Size() == 0 || answer->GetItemSize() != sizeof(TradeQryCollentAns))
    return Outcome::kNoAnswer;
  const size_t n = answer->Size() / sizeof(TradeQryCollentAns);
  Insert insert(db, kEntrustSql, kept, Statements::kEntrust);
  if (!insert.ok()) return Outcome::kSqlFailed;
  // The columns that are the same on every row.
  insert.BindKept(1, backtestId);
  insert.BindKept(2, backtestId);
  insert.BindLiteral(6, "");
  insert.BindInt(9, 0);
  insert.BindLiteral(14, "");
  insert.BindLiteral(17, "");
  insert.BindInt(22, 0);
  insert.BindLiteral(24, "0");
  insert.BindLiteral(29, "0");
  insert.BindLiteral(32, "0");
  insert.BindLiteral(33, "");
  insert.BindInt(35, 0);
  insert.BindLiteral(36, "");
  const char* data = static_cast<const char*>(answer->Data());
  static_assert(alignof(TradeQryCollentAns) == 1, "records are read in place from the answer");
  for (size_t i = 0; i < n; ++i) {
    // The current record, read in place: the answer outlives the statement's bindings (insert
    // clears them before answer is released), and its fields stay bound until the next Step.
    const TradeQryCollentAns& o = *reinterpret_cast<const TradeQryCollentAns*>(data + i * sizeof(TradeQryCollentAns));
    const double pnl = Real(o.profitOutQrt);
    if (pnl < 0) {
      estimate.lossSum += pnl;
      ++estimate.losingTrades;
    } else if (pnl > 0) {
      estimate.profitSum += pnl;
      ++estimate.winningTrades;
    }
    const int64_t side = Int(o.orderSide);
    (side != 0 ? estimate.sellQuantity : estimate.buyQuantity) += static_cast<int32_t>(Int(o.tradedQty));

    const int32_t orderSeconds = static_cast<int32_t>(Int(o.orderTime));
    insert.BindField(3, o.market);
    insert.BindField(4, o.market);
    insert.BindField(5, o.secType);
    insert.BindField(7, o.secCd);
    insert.BindField(8, o.secName);
    insert.BindField(10, o.orderId);
    insert.BindField(11, o.orderWtlb);
    insert.BindIntText(12, side + 1);
    insert.BindField(13, o.tradeType);
    insert.BindField(15, o.orderPrice);
    insert.BindField(16, o.orderQty);
    insert.BindField(18, o.orderId);
    insert.BindField(19, o.orderStat);
    insert.BindField(20, o.tradedQty);
    insert.BindIntText(21, Int(o.orderQty) - Int(o.tradedQty));
    insert.BindField(23, o.margin);
    insert.BindIntText(25, OrderDayMs(orderSeconds));
    insert.BindMillis(26, o.orderTime);
    insert.BindMillis(27, o.tradeTime);
    insert.BindField(28, o.successPrice);
    insert.BindField(30, o.orderSide);
    insert.BindField(31, o.tradedAmt);
    insert.BindField(34, o.secCd);
    insert.BindField(37, o.profitOutQrt);
    insert.BindField(38, o.commission);
    if (!insert.Step()) {
      std::cerr << "插入第 " << i << " 条记录失败: " << insert.error() << std::endl;
      return Outcome::kSqlFailed;
    }
  }
  return Outcome::kWritten;
}

Outcome InsertPos(sqlite3* db, int64_t t, const std::string& strategyId, const std::string& backtestId,
                  ITradeApi* tradeApi, StrategyEstimateImpl& estimate, double* totalAsset, Statements* kept,
                  std::string* assetFailure) {
  TradeQryTakePositionReqS r{};
  FillQueryHead(r, t, strategyId, backtestId);
  CAutoRel<RPCMessage> request(NewRequest(r));
  CAutoRel<IRPCMessage> answer(tradeApi ? tradeApi->InvokeSync("TradeQryTakePositionB", request.get()) : nullptr);
  // An answer of another record type is no answer (its bytes are not positions).
  if (!answer || (answer->Size() != 0 && answer->GetItemSize() != sizeof(TradeQryTakePositionAnsS))) {
    QLOG_WARN_("添加持仓失败");
    return Outcome::kNoAnswer;
  }
  const size_t n = answer->Data() ? answer->Size() / sizeof(TradeQryTakePositionAnsS) : 0;
  QLOG_INFO_("要写入的持仓数量:TradeQryTakePositionB size{}", n);
  Insert insert(db, kPositionSql, kept, Statements::kPosition);
  if (!insert.ok()) return Outcome::kSqlFailed;
  double positionRate = 0;
  std::string failure;
  const double total = QueryAssetsForUser(t, strategyId, backtestId, tradeApi, &positionRate, &failure);
  if (total == 0) {
    QLOG_ERROR_("GetAccAsset invoke failed{}{}", failure.empty() ? "" : ": ", failure);
    if (assetFailure) *assetFailure = failure;
    return Outcome::kNoAsset;
  }
  estimate.positionRate = positionRate;
  *totalAsset = total;
  const std::string day = std::to_string(EvaluationDayMs(t));
  // The columns that are the same on every row.
  insert.BindKept(1, backtestId);
  insert.BindKept(2, backtestId);
  insert.BindKept(3, day);
  insert.BindLiteral(6, "");
  insert.BindLiteral(7, "");
  const char* data = static_cast<const char*>(answer->Data());
  int64_t held = 0;
  TradeQryTakePositionAnsS p;  // the current record: its fields are bound in place until the next Step
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&p, data + i * sizeof p, sizeof p);
    held += Int(p.openQty);
    const double openAvg = Real(p.openAvgPrice);
    insert.BindField(4, p.market);
    insert.BindField(5, p.market);
    insert.BindField(8, p.secCd);
    insert.BindField(9, p.secName);
    insert.BindField(10, p.tradeModel);
    insert.BindField(11, p.openQty);
    // The quantity the trade module lets be sold or closed now: T+0 futures can close today's lots.
    insert.BindIntText(12, Int(p.availableQty));
    insert.BindField(13, p.costPrice);
    insert.BindField(14, p.orderPriceClose);
    insert.BindField(15, p.secValue);
    insert.BindField(16, p.profit);
    insert.BindField(17, p.openAvgPrice);
    insert.BindField(18, p.positionAvgPrice);
    insert.BindField(19, p.margin);
    insert.BindField(20, p.todayProfit);
    insert.BindField(21, p.todayQuantit);
    insert.BindReal(22, Real(p.secValue) / total * 100);
    // The price's move over the average, signed by the direction: a short ("2") gains as it falls.
    const double move = openAvg == 0 ? 0.0 : (Real(p.orderPriceClose) - openAvg) / openAvg * 100;
    const bool shortSide = std::strncmp(p.tradeModel, "2", sizeof p.tradeModel) == 0;
    insert.BindReal(23, shortSide && move != 0 ? -move : move);
    insert.BindField(24, p.buyAllAmtToday);
    insert.BindField(25, p.sellAllAmtToday);
    if (!insert.Step()) {
      std::cerr << "插入第 " << i << " 条记录失败: " << insert.error() << std::endl;
      return Outcome::kSqlFailed;
    }
  }
  const double traded = std::max(estimate.buyQuantity, estimate.sellQuantity);
  estimate.turnoverRate = held != 0 ? traded / static_cast<double>(held) * 100 : (traded != 0 ? 100 : 0);
  estimate.buyQuantity = 0;
  estimate.sellQuantity = 0;
  return Outcome::kWritten;
}

Outcome WriteDailyEvaluateInfo(sqlite3* db, IRPC* rpc, const std::string& benchmark, double initialAsset,
                               const std::string& startText, const std::string& endText, int64_t t,
                               const std::string& backtestId, StrategyEstimateImpl& estimate, double totalAsset,
                               Statements* kept) {
  bool answered = false;
  const bool hasBenchmark = !benchmark.empty();
  const std::vector<DCBarAns> bars = hasBenchmark ? AskBars(rpc, benchmark, 0, t, 1, &answered) : std::vector<DCBarAns>();
  // A day without a benchmark bar keeps the benchmark at its last known close (0 before its first
  // bar): its return that day is 0, and the strategy's row is written as on any day.
  const double lastClose = estimate.BenchmarkPrices().empty() ? 0.0 : estimate.BenchmarkPrices().back();
  const double close = bars.empty() ? lastClose : static_cast<double>(bars.front().close);
  if (hasBenchmark && bars.empty()) QLOG_WARN_("没有获取到基准的K线数据, 基准按最近收盘价 {} 计算", Fmt(lastClose));
  if (!bars.empty() && estimate.initialBenchmarkPrice == 0) {
    const DCBarAns& b = bars.front();
    estimate.initialBenchmarkPrice = Stored(b.pre_close);
    QLOG_INFO_("初始化基准价格: {}", Fmt(estimate.initialBenchmarkPrice));
    if (b.pre_close == 0) {
      const std::vector<DCBarAns> two = AskBars(rpc, benchmark, 0, t, 2, &answered);
      if (two.size() >= 2) {
        estimate.initialBenchmarkPrice = Stored(two[1].close);
        QLOG_INFO_("初始化基准价格: {}", Fmt(estimate.initialBenchmarkPrice));
      }
    }
  }
  estimate.AppendDay(Stored(totalAsset), Stored(close), std::to_string(t));

  metrics::EvaluateInfo e = metrics::CalcEvaluateInfo(
      estimate.Dates(), estimate.TotalAssets(), estimate.BenchmarkPrices(), Stored(initialAsset),
      estimate.initialBenchmarkPrice, estimate.winningTrades, estimate.losingTrades, estimate.profitSum,
      estimate.lossSum, kRiskFreeRate);
  if (!hasBenchmark) metrics::ClearBenchmarkFigures(e);
  const auto& assets = estimate.TotalAssets();
  const auto& prices = estimate.BenchmarkPrices();
  const size_t n = assets.size();
  const int64_t day = EvaluationDayMs(t);

  Insert insert(db, kEvaluationSql, kept, Statements::kEvaluation);
  if (!insert.ok()) return Outcome::kSqlFailed;
  insert.Bind(1, backtestId);
  insert.Bind(2, backtestId);
  insert.BindReal(3, e.totalReturn * 100);
  insert.BindReal(4, e.annualReturn * 100);
  insert.BindReal(5, e.excessReturn * 100);
  insert.BindReal(6, e.benchmarkReturn * 100);
  insert.BindReal(7, e.alpha);
  insert.BindReal(8, e.beta);
  insert.BindReal(9, e.sharpeRatio);
  insert.BindReal(10, e.winRate);
  insert.BindReal(11, e.profitLossRatio);
  insert.BindReal(12, metrics::WithdrawPercent(e.maxDrawdown));
  insert.BindReal(13, e.sortinoRatio);
  insert.BindReal(14, e.meanDailyExcessReturn * 100);
  insert.BindReal(15, metrics::WithdrawPercent(e.excessMaxDrawdown));
  insert.BindReal(16, e.excessSharpeRatio);
  insert.BindReal(17, e.dailyWinRate);
  insert.Bind(18, std::to_string(e.winningTrades));
  insert.Bind(19, std::to_string(e.losingTrades));
  insert.BindReal(20, e.informationRatio);
  insert.BindReal(21, e.strategyVolatility);
  insert.BindReal(22, e.benchmarkVolatility);
  insert.BindInt(23, DateTimeToTime(startText) * 1000);
  insert.BindInt(24, DateTimeToTime(endText) * 1000);
  insert.BindInt(25, day);
  insert.BindReal(26, n ? assets.back() : 0.0);
  insert.BindReal(27, prices.empty() ? 0.0 : prices.back());
  insert.BindReal(28, estimate.positionRate);
  insert.BindReal(29, estimate.turnoverRate);
  insert.BindReal(30, n >= 2 ? assets[n - 2] : estimate.initialAsset);
  // Before the benchmark's first bar its previous price is 0; the first day with a bar names the
  // initial price there, which a resume reads back.
  const size_t m = prices.size();
  insert.BindReal(31, m >= 2 && prices[m - 2] != 0 ? prices[m - 2] : estimate.initialBenchmarkPrice);
  insert.Bind(32, std::to_string(e.profitRatioType));
  if (!insert.Step()) {
    std::cerr << "插入评估数据失败: " << insert.error() << std::endl;
    return Outcome::kSqlFailed;
  }
  QLOG_INFO_("评估结果保存成功, 时间: {}", day);
  return Outcome::kWritten;
}

}  // namespace result_tables
