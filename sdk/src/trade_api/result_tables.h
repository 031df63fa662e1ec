// The daily result tables: the writers that the engine's 15:40 evaluation runs once per trading
// day, in this order, inside one transaction of the result database (CStrategyEngine::
// OnDailyEvaluate):
//   InsertEntrust           "TradeQryCollentB"      -> qmx_entrust (38 columns), trade counters
//   InsertPos               "TradeQryTakePositionB" -> qmx_daily_position_profit (25 columns),
//                           "TradeQryAssetsBForUser" -> the day's total asset, position and
//                           turnover rates
//   WriteDailyEvaluateInfo  "dc/bar" of the benchmark -> qmx_backtest_profit_detail (32 columns),
//                           the day appended to the evaluation series
// Every writer prepares its INSERT once per call (or takes it from a Statements kept across
// days), binds every value (reals as "%f" texts, empty texts as zero-length texts, never NULL),
// steps and resets per row, and before returning finalises it (or, when kept, resets it and clears
// its bindings). A null connection or any failed prepare or step answers kSqlFailed after printing
// its line on standard error; the caller then rolls the day back and restores the evaluation
// object. All of it runs on the engine thread; the trade API and RPC client are borrowed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class IRPC;
class ITradeApi;
class StrategyEstimateImpl;

namespace result_tables {

// The writers' prepared INSERTs of one connection, kept from one day to the next so that a day
// does not parse the three statements again. Between writer calls a kept statement is reset and
// has no bindings. The owner must call Clear before the connection is closed (a connection with
// unfinalised statements does not close); a statement asked for another connection finalises
// the kept ones first. Engine thread only.
class Statements {
 public:
  enum Slot { kEntrust, kPosition, kEvaluation, kSlots };
  Statements() = default;
  ~Statements() { Clear(); }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // The statement of slot on db, prepared from sql on first use; null (error line on standard
  // error, nothing kept) when db is null or the prepare fails. Borrowed: valid until Clear.
  sqlite3_stmt* Get(sqlite3* db, Slot slot, const char* sql);
  // Finalises every kept statement.
  void Clear();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kSlots] = {};
};

enum class Outcome {
  kWritten,    // every row stored
  kNoAnswer,   // the peer gave nothing usable: nothing written
  kNoAsset,    // the positions came but the total asset read 0: nothing written
  kSqlFailed,  // a prepare or step failed (line printed): the day must be rolled back
};

// SQLite's text of the last prepare or step a writer saw fail (engine thread): what a caller that
// got kSqlFailed reports.
const std::string& LastSqlError();

// t: milliseconds of the evaluation moment (15:40 China time of the trading day).
// The evaluation day: 00:00 China time of the day containing t, in milliseconds.
int64_t EvaluationDayMs(int64_t t);
// 00:00 China time of the day containing second s, in milliseconds.
int64_t OrderDayMs(int64_t s);

// The orders of the day: one qmx_entrust row per 1011-byte record. Counts each record's profit
// (winning/losing trades, profit and loss sums) and traded quantity (bought for side 0, sold
// otherwise) into the estimate as it goes. No answer, empty data or another item size: kNoAnswer,
// nothing changed.
// kept: where the prepared statement is kept across days (null: prepared and finalised here).
Outcome InsertEntrust(sqlite3* db, int64_t t, const std::string& strategyId, const std::string& backtestId,
                      ITradeApi* tradeApi, StrategyEstimateImpl& estimate, Statements* kept = nullptr);

// The positions at the end of the day: one qmx_daily_position_profit row per 980-byte record
// (another item size is no answer: warning "添加持仓失败", kNoAnswer). Asks for the account's total
// asset first; 0, or an answer carrying an error (a total the module cannot state, such as one
// past its books' bound: never written as a figure), gives the error line "GetAccAsset invoke
// failed", kNoAsset, no rows and no change, and *assetFailure (when given) gets the module's error
// text. Otherwise *totalAsset gets it, the estimate its position rate and the day's turnover rate,
// and its traded quantities are cleared.
Outcome InsertPos(sqlite3* db, int64_t t, const std::string& strategyId, const std::string& backtestId,
                  ITradeApi* tradeApi, StrategyEstimateImpl& estimate, double* totalAsset,
                  Statements* kept = nullptr, std::string* assetFailure = nullptr);

// The day's evaluation row: every evaluated day gets one. Asks rpc for one daily bar of the
// benchmark ending at t; sets the initial benchmark price on the first evaluation that finds a bar
// (the bar's previous close, or the later close of two bars when that is 0), appends totalAsset,
// the bar's close and the text of t to the estimate together, and writes the figures of
// CalcEvaluateInfo. No bar (or not 40-byte bars): a warning line, and the benchmark's last known
// close stands for the day (0 before its first bar; its return that day is 0). An empty benchmark
// (a run without one): no request, the benchmark price is 0 and every benchmark figure and every
// figure measured against it is written as 0 (metrics::ClearBenchmarkFigures).
Outcome WriteDailyEvaluateInfo(sqlite3* db, IRPC* rpc, const std::string& benchmark, double initialAsset,
                               const std::string& startText, const std::string& endText, int64_t t,
                               const std::string& backtestId, StrategyEstimateImpl& estimate, double totalAsset,
                               Statements* kept = nullptr);

// The stamps (seconds: a day's 00:00 China time) of the daily bars of `code` that end in
// [fromMs, toMs], as "dc/bar" answers them (the one request the benchmark's rows are read by);
// *answered false when it gave no usable answer (no client, no answer, an error).
std::vector<int64_t> DailyBarTimes(IRPC* rpc, const std::string& code, int64_t fromMs, int64_t toMs, bool* answered);

}  // namespace result_tables
