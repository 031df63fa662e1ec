// The result rows of a batch backtest: the trade-matching module's entrust, position and daily
// asset records (strategy/TradeRecords.h) become rows of qmx_entrust, qmx_daily_position_profit
// and qmx_backtest_profit_detail (the INSERT texts of results/result_sql.h).
//
// Every writer works on a statement its caller prepared, inside the caller's transaction: it
// resets the statement, binds every parameter (texts as texts, "%.2f" for reals), steps, and
// throws std::runtime_error "<table>: <SQLite text>" when the row is refused, so the caller rolls
// the whole batch back. Records are read by copy (they are packed).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "results/strategy_estimate.h"
#include "strategy/TradeRecords.h"

struct sqlite3_stmt;

namespace tl {

// An entrust record's money as the engine's own rows state it: the price at the code's tick
// (10^-decimals yuan, decimals in [0, 5]) before any amount, the amount that price times the
// quantity in whole fen (halves away from zero). A price without a tick (not a positive number
// below exrights::kTickBound ticks) or an amount past 64 bits keeps the record's figures ("%.2f"
// of the 4-byte price, of quantity x price in double).
struct EntrustMoney {
  float price = 0;
  int32_t quantity = 0;
  int32_t decimals = 2;
  std::optional<int64_t> ticks;      // the price in ticks
  std::optional<int64_t> amountFen;  // the amount in fen
  std::string PriceText() const;     // at least two decimals, the tick's when it has more
  std::string AmountText() const;    // yuan with two decimals
};
EntrustMoney EntrustMoneyOf(const BatEntrustRecS& record, int32_t decimals);
// Yuan with two decimals of a sum in fen ("-1234.05").
std::string FenText(int64_t fen);

// One qmx_entrust row for one entrust record of code, whose prices have `decimals` decimals (its
// tick): traded_price and trade_amount as EntrustMoney states them.
void BindEntrustRow(sqlite3_stmt* stmt, const BatEntrustRecS& record, const std::string& backtestId,
                    const std::string& code, int32_t decimals = 2);
// The total asset (assetPart1 + assetPart2) of each of dayCount daily records, by dayTime
// (seconds); none for null records.
using DayTotals = std::map<int64_t, double>;
DayTotals DayTotalsOf(const void* dayRecords, int32_t dayCount);

// One qmx_daily_position_profit row; a record whose date is 0 is an empty slot: nothing. The
// ratios mean what the engine's own rows mean, in %: position_ratio the holding's value (its cost
// and profit, to the fen) over the day's total asset of the whole batch (`totals`; "" when the day
// has no daily record), pnl_ratio its profit over its cost (the last close against the average
// price, fees included).
void BindPositionRow(sqlite3_stmt* stmt, const BatPositionRecS& record,
                     const std::string& backtestId, const std::string& code,
                     const DayTotals* totals = nullptr);
// BindPositionRow for each of the count records at records (none when count <= 0 or records null).
void WritePositionRows(sqlite3_stmt* stmt, const std::string& backtestId, const void* records,
                       const std::string& code, int32_t count, const DayTotals* totals = nullptr);
// One qmx_backtest_profit_detail row of a day, each figure in the unit of the engine's own rows
// (README): returns, drawdowns and the daily excess return in %, alpha, beta, the Sharpe ratio and
// the other ratios as plain ratios.
void BindProfitDetailRow(sqlite3_stmt* stmt, const BatDailyAssetRecS& day,
                         const std::string& backtestId, float benchmarkClose, double previousTotal,
                         double previousBenchmark, const metrics::EvaluateInfo& evaluation);

// The evaluation rows of dayCount daily records, one per record, against the benchmark closes of
// the same days: row i carries the figures from day 0 to day i; the first row's previous total is
// initialCash and its previous benchmark `base`, each later row's the row before's. With
// closeTimesMs (one time per close) a record takes the close of its China day, otherwise the close
// at its position. A day without a close keeps the benchmark at its last known close (0 before
// its first; a warning line). hasBenchmark false: every benchmark price is 0 and the figures
// measured against the benchmark are 0 (metrics::ClearBenchmarkFigures).
void WriteDailyRows(sqlite3_stmt* stmt, const std::string& backtestId, const void* dayRecords,
                    int32_t dayCount, const std::vector<float>& closes, double base,
                    double initialCash, const std::vector<int64_t>& closeTimesMs = {},
                    bool hasBenchmark = true);

// WriteDailyRows over the benchmark's daily closes between start and end (time texts), matched by
// day, measured from the close of the last trading day before start (the first close of the
// period when there is none). An empty benchmark: no request, the benchmark figures are 0.
// columnPath: the column path of the data-center reads. Throws what StringToTime throws.
void WriteBatchDailyResults(sqlite3_stmt* stmt, const std::string& backtestId,
                            const void* dayRecords, int32_t dayCount, const std::string& start,
                            const std::string& end, const std::string& benchmark,
                            double initialCash, bool columnPath);

// The time text ("YYYYMMDDHHmmss", China time) of the last second before the day of start.
std::string DayBeforeText(const std::string& start);

}  // namespace tl
