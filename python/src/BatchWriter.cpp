// The result rows of a batch backtest (see BatchWriter.h).
#include "BatchWriter.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "BulkReaders.h"
#include "helper/TimeText.h"
#include "log/LogSpd.h"
#include "marketrule/PriceTick.h"
#include "marketrule/ExRights.h"
#include "platform/china_time.h"

namespace tl {

namespace {

// Days since 1970 of China time for a time in seconds.
int64_t ChinaDayNumber(int64_t seconds) {
  // The eight-hour shift makes the division cut at China midnight: 57600 (16:00 UTC on 1 January
  // 1970) becomes 86400, which is day 1.
  const int64_t s = seconds + 8 * 3600;
  // Integer division truncates toward zero, so a negative s is moved down first to get the floor:
  // -1 gives -86400 / 86400 = -1, where plain division would put it on day 0.
  return s >= 0 ? s / 86400 : (s - 86399) / 86400;
}

std::string F2(double v) {
  // The longest finite double has 309 digits before the point, so sign, point and two decimals
  // still fit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// One row: reset, then every column bound in order from 1. Texts are bound without a copy
// (SQLITE_STATIC): a row is written in one full expression ending in Step(), so every bound text,
// temporaries included, outlives the step; the next row rebinds every column before stepping.
class Row {
 public:
  Row(sqlite3_stmt* stmt, const char* table) : stmt_(stmt), table_(table) {
    if (!stmt_) throw std::runtime_error(std::string(table_) + ": no prepared statement");
    // A statement that has been stepped refuses new bindings until it is reset.
    sqlite3_reset(stmt_);
  }
  Row& Text(const std::string& v) {
    // SQLite numbers parameters from 1 and col_ starts at 0, hence the increment before the bind.
    // The order of calls in a chain alone decides which column gets a value.
    sqlite3_bind_text(stmt_, ++col_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Row& Text(const char* v) {
    sqlite3_bind_text(stmt_, ++col_, v, static_cast<int>(std::strlen(v)), SQLITE_STATIC);
    return *this;
  }
  Row& Int(int64_t v) {
    sqlite3_bind_int64(stmt_, ++col_, v);
    return *this;
  }
  void Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
      // The message is copied before the reset, because SQLite may overwrite its error text on the
      // next call on the same connection.
      const std::string why = sqlite3_errmsg(sqlite3_db_handle(stmt_));
      sqlite3_reset(stmt_);
      throw std::runtime_error(std::string(table_) + ": " + why);
    }
    sqlite3_reset(stmt_);
  }

 private:
  // Borrowed: Row resets the statement but leaves finalizing it to the caller.
  sqlite3_stmt* stmt_;
  const char* table_;
  int col_ = 0;
};

// Milliseconds are made by appending three zeros to the text, which avoids a multiplication that
// would overflow 32 bits: 1700000000 gives "1700000000000".
std::string MsText(uint32_t seconds) { return std::to_string(seconds) + "000"; }

// Gives 1 for n of zero or less. The result fits 64 bits up to n = 18.
int64_t TenTo(int32_t n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

}  // namespace

std::string EntrustMoney::PriceText() const {
  if (!ticks) return F2(price);
  // At least two decimals are shown, more when the price has them.
  const int32_t shown = decimals < 2 ? 2 : decimals;
  const int64_t scale = TenTo(decimals);
  char buf[64];
  // The zero-padded width keeps leading zeros of the fraction: 1005 ticks at 2 decimals give 10
  // and 5, written "10.05".
  std::snprintf(buf, sizeof buf, "%lld.%0*lld", static_cast<long long>(*ticks / scale), decimals,
                static_cast<long long>(*ticks % scale));
  // With 0 decimals the format would still print the remainder as a digit ("12.0" for 12 ticks),
  // so the plain tick count is used instead.
  std::string text = decimals == 0 ? std::to_string(*ticks) : std::string(buf);
  // Pads to two decimals: 12 ticks at 0 decimals become "12.00", 105 ticks at 1 decimal "10.5" and
  // then "10.50".
  if (decimals < shown) text += decimals == 0 ? ".00" : "0";
  return text;
}

std::string FenText(int64_t fen) {
  char buf[64];
  const bool negative = fen < 0;
  // The magnitude is taken in unsigned arithmetic, since negating the smallest int64_t would
  // overflow. The sign is printed separately because -5 / 100 is 0 and would lose it: -5 gives
  // "-0.05".
  const uint64_t m = negative ? 0 - static_cast<uint64_t>(fen) : static_cast<uint64_t>(fen);
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "",
                static_cast<unsigned long long>(m / 100), static_cast<unsigned long long>(m % 100));
  return buf;
}

std::string EntrustMoney::AmountText() const {
  // Without an exact amount the product is formed in double, as float would lose fen on large
  // orders.
  if (!amountFen) return F2(static_cast<double>(quantity) * static_cast<double>(price));
  return FenText(*amountFen);
}

EntrustMoney EntrustMoneyOf(const BatEntrustRecS& r, int32_t decimals) {
  EntrustMoney m;
  m.price = r.price;
  m.quantity = r.quantity;
  // The clamp also bounds the exponent PriceText later hands to TenTo.
  m.decimals = std::clamp(decimals, 0, pricetick::kMaxDecimals);
  m.ticks = exrights::TicksOf(r.price, m.decimals);
  // Without ticks the amount stays unset too, so PriceText and AmountText both fall back to the
  // record's float price.
  if (!m.ticks) return m;
  // The amount as the trade module books a fill's: ticks x quantity to the fen.
  const pricetick::WideFen fen = pricetick::AmountFen(*m.ticks, m.decimals, r.quantity);
  // The range is checked in the wide type before narrowing. An amount outside it is left unset and
  // AmountText uses the double product.
  if (fen <= INT64_MAX && fen >= -INT64_MAX) m.amountFen = static_cast<int64_t>(fen);
  return m;
}

void BindEntrustRow(sqlite3_stmt* stmt, const BatEntrustRecS& r, const std::string& backtestId,
                    const std::string& code, int32_t decimals) {
  const std::string prefix = code.substr(0, 2);
  // A zero byte becomes an empty text, not a one-character string holding a NUL. The status below
  // is treated alike.
  const std::string dir = r.direction ? std::string(1, r.direction) : std::string();
  const std::string status = r.orderStatus ? std::string(1, r.orderStatus) : std::string();
  const std::string qty = std::to_string(r.quantity);
  const std::string t = MsText(r.orderTime);
  const EntrustMoney money = EntrustMoneyOf(r, decimals);
  // The 38 values follow the parameter order of the prepared INSERT; adding or dropping one shifts
  // every later column, so both must change together.
  Row(stmt, "qmx_entrust")
      .Text(backtestId).Text(backtestId).Text(prefix).Text(prefix).Text(prefix).Text(prefix)
      .Text(code).Text("").Int(0).Text("").Text("").Text(dir).Text("1").Text("").Text("")
      .Text(qty).Text("").Text("").Text(status).Text(qty).Text("0").Int(0).Text("0").Text("0")
      .Text(t).Text(t).Text(t).Text(money.PriceText()).Text("0").Text(dir).Text(money.AmountText())
      .Text("0").Text("").Text(code).Int(0).Text("").Text("").Text("")
      .Step();
}

// Totals are keyed by dayTime, which PositionRatioText looks up with a position's date; the two
// must be equal to the second. Null records give an empty map, and a repeated day keeps its last
// total.
DayTotals DayTotalsOf(const void* dayRecords, int32_t dayCount) {
  DayTotals totals;
  if (!dayRecords) return totals;
  const auto* p = static_cast<const unsigned char*>(dayRecords);
  for (int32_t i = 0; i < dayCount; ++i) {
    BatDailyAssetRecS day;
    // Copied out bytewise, so the area needs no particular alignment.
    std::memcpy(&day, p + static_cast<size_t>(i) * sizeof day, sizeof day);
    totals[day.dayTime] = day.assetPart1 + day.assetPart2;
  }
  return totals;
}

namespace {

// position_ratio of a position record: "" without the day's total.
std::string PositionRatioText(const BatPositionRecS& r, const DayTotals* totals) {
  if (!totals) return "";
  const auto day = totals->find(r.date);
  // Written as !(total > 0) so that a NaN total is refused along with zero and negative ones.
  if (day == totals->end() || !(day->second > 0)) return "";
  // The holding's value at its last close: its cost (avgPrice x quantity) and its profit, to the fen.
  const double value =
      std::round((r.profit + r.avgPrice * static_cast<double>(r.quantity)) * 100) / 100;
  // Percent of the day's total: 1000 shares at 10.00 with a profit of 500 are worth 10500, which
  // in a total of 100000 gives "10.50".
  return F2(value / day->second * 100);
}

}  // namespace

void BindPositionRow(sqlite3_stmt* stmt, const BatPositionRecS& r, const std::string& backtestId,
                     const std::string& code, const DayTotals* totals) {
  // A zero date marks a slot without a position, so no row is written and the statement is left
  // untouched.
  if (r.date == 0) return;
  const std::string positionRatio = PositionRatioText(r, totals);
  // Columns go in the INSERT's order. The date is turned into milliseconds by its three zeros, and
  // pnlRatio is a fraction stored as percent: 0.05 gives "5.00".
  Row(stmt, "qmx_daily_position_profit")
      .Text(backtestId).Text(backtestId).Text(std::to_string(r.date) + "000").Text("").Text("").Text("").Text("")
      .Text(code).Text("").Text("").Text(std::to_string(r.quantity)).Text(std::to_string(r.availableQty))
      .Text(F2(r.openPrice)).Text("").Text("0.00").Text(F2(r.profit)).Text(F2(r.avgPrice)).Text(F2(r.avgPrice))
      .Text("0.00").Text(F2(r.dailyPnl)).Text("").Text(positionRatio).Text(F2(r.pnlRatio * 100))
      .Text(F2(r.totalBuy)).Text(F2(r.totalSell))
      .Step();
}

// Null records or a count of zero or less write nothing. A refused row throws out of the loop,
// leaving the rows already stepped to the caller's transaction.
void WritePositionRows(sqlite3_stmt* stmt, const std::string& backtestId, const void* records,
                       const std::string& code, int32_t count, const DayTotals* totals) {
  if (!records) return;
  const auto* p = static_cast<const unsigned char*>(records);
  for (int32_t i = 0; i < count; ++i) {
    BatPositionRecS r;
    std::memcpy(&r, p + static_cast<size_t>(i) * sizeof r, sizeof r);
    BindPositionRow(stmt, r, backtestId, code, totals);
  }
}

void BindProfitDetailRow(sqlite3_stmt* stmt, const BatDailyAssetRecS& day, const std::string& backtestId,
                         float benchmarkClose, double previousTotal, double previousBenchmark,
                         const metrics::EvaluateInfo& e) {
  // Returns are fractions and are stored times 100, while ratios such as alpha, beta and
  // sharpeRatio go in as they come. The day time is widened to 64 bits before the factor 1000,
  // which would overflow 32 bits.
  Row(stmt, "qmx_backtest_profit_detail")
      .Text(backtestId).Text(backtestId)
      .Text(F2(e.totalReturn * 100)).Text(F2(e.annualReturn * 100)).Text(F2(e.excessReturn * 100))
      .Text(F2(e.benchmarkReturn * 100)).Text(F2(e.alpha)).Text(F2(e.beta))
      .Text(F2(e.sharpeRatio)).Text(F2(e.winRate)).Text(F2(e.profitLossRatio))
      .Text(F2(metrics::WithdrawPercent(e.maxDrawdown))).Text(F2(e.sortinoRatio))
      .Text(F2(e.meanDailyExcessReturn * 100)).Text(F2(metrics::WithdrawPercent(e.excessMaxDrawdown)))
      .Text(F2(e.excessSharpeRatio)).Text(F2(e.dailyWinRate)).Text(std::to_string(e.winningTrades))
      .Text(std::to_string(e.losingTrades)).Text(F2(e.informationRatio)).Text(F2(e.strategyVolatility))
      .Text(F2(e.benchmarkVolatility)).Int(0).Int(0).Int(int64_t{day.dayTime} * 1000)
      .Text(F2(day.assetPart1 + day.assetPart2)).Text(F2(benchmarkClose)).Text("0").Text("0")
      .Text(F2(previousTotal)).Text(F2(previousBenchmark)).Text(std::to_string(e.profitRatioType))
      .Step();
}

// Each day's row holds the evaluation of the period up to that day: the three series grow by one
// entry per pass and are evaluated anew, so the day records must be in time order.
void WriteDailyRows(sqlite3_stmt* stmt, const std::string& backtestId, const void* dayRecords, int32_t dayCount,
                    const std::vector<float>& closes, double base, double initialCash,
                    const std::vector<int64_t>& closeTimesMs, bool hasBenchmark) {
  if (!dayRecords) return;
  const auto* p = static_cast<const unsigned char*>(dayRecords);
  // The closes by China day when their times are known, else by position.
  const bool byDay = !closeTimesMs.empty() && closeTimesMs.size() == closes.size();
  std::map<int64_t, float> closeOfDay;
  if (byDay)
    for (size_t i = 0; i < closes.size(); ++i) closeOfDay[ChinaDayNumber(closeTimesMs[i] / 1000)] = closes[i];
  std::vector<std::string> dates;
  std::vector<double> totals, benchmark;
  // The first row has no day before it, so the initial cash and the benchmark base stand in.
  double previousTotal = initialCash, previousBenchmark = hasBenchmark ? base : 0.0;
  float lastClose = 0;  // the benchmark's last known close (0 before its first)
  for (int32_t i = 0; i < dayCount; ++i) {
    BatDailyAssetRecS day;
    std::memcpy(&day, p + static_cast<size_t>(i) * sizeof day, sizeof day);
    // Without day matching this is end(), and the code below then reads closes[i] and leaves the
    // iterator alone.
    const auto found = byDay ? closeOfDay.find(ChinaDayNumber(day.dayTime)) : closeOfDay.end();
    const bool hasClose = byDay ? found != closeOfDay.end() : static_cast<size_t>(i) < closes.size();
    if (hasBenchmark && hasClose) {
      lastClose = byDay ? found->second : closes[i];
    } else if (hasBenchmark) {
      char date[20];
      plat::FormatChina(day.dayTime, date);
      QLOG_WARN_("没有获取到基准的K线数据, 基准按最近收盘价 {:.2f} 计算, 日期 {}", lastClose,
                 std::string(date, 10));
    }
    dates.push_back(std::to_string(day.dayTime));
    totals.push_back(day.assetPart1 + day.assetPart2);
    // A day without a close repeats the last one, keeping the series equally long: closes 10,
    // none, 12 give 10, 10, 12.
    benchmark.push_back(hasBenchmark ? lastClose : 0.0f);
    metrics::EvaluateInfo e = metrics::CalcEvaluateInfo(dates, totals, benchmark, initialCash,
                                                        hasBenchmark ? base : 0.0, 0, 0, 0.0, 0.0, 0.04);
    if (!hasBenchmark) metrics::ClearBenchmarkFigures(e);
    BindProfitDetailRow(stmt, day, backtestId, static_cast<float>(benchmark.back()), previousTotal,
                        previousBenchmark, e);
    // Updated only after the row is bound, so that it carries the day before: from cash 100000,
    // totals 101000 and 102000 are stored with previous totals 100000 and 101000.
    previousTotal = totals.back();
    previousBenchmark = benchmark.back();
  }
}

std::string DayBeforeText(const std::string& start) {
  constexpr int64_t kOffset = 8 * 3600;
  const int64_t s = StringToTime(start.c_str()) + kOffset;
  // Floors to the start of the China day, with the same correction for negative values as
  // ChinaDayNumber.
  const int64_t midnight = (s >= 0 ? s / 86400 : (s - 86399) / 86400) * 86400;
  // One second before midnight is the end of the previous day: a start of 2 January 2024 09:30
  // gives "20240101235959".
  const time_t before = static_cast<time_t>(midnight - 1);  // China wall time as if UTC
  std::tm tm{};
  // The China offset is already in the value, so it is split as UTC; a local-time conversion would
  // shift it again.
  gmtime_r(&before, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void WriteBatchDailyResults(sqlite3_stmt* stmt, const std::string& backtestId, const void* dayRecords,
                            int32_t dayCount, const std::string& start, const std::string& end,
                            const std::string& benchmark, double initialCash, bool columnPath) {
  if (benchmark.empty()) {  // a run without a benchmark: its figures are 0
    WriteDailyRows(stmt, backtestId, dayRecords, dayCount, {}, 0.0, initialCash, {}, false);
    return;
  }
  const std::vector<float> closes = FetchDailyCloses(start, end, benchmark, 0, columnPath);
  // Fetched separately from the closes; if the two differ in length, WriteDailyRows pairs by
  // position.
  const std::vector<int64_t> times = FetchDailyTimes(benchmark, start, end, columnPath);
  // This query ends before the start's day, so a close from inside the period can't become the
  // base.
  const std::vector<float> before = FetchDailyCloses("", DayBeforeText(start), benchmark, 1, columnPath);
  // Without an earlier close the period's first close is the base, and 0 if there is none either.
  const double base = !before.empty() ? before.front() : (!closes.empty() ? closes.front() : 0.0);
  WriteDailyRows(stmt, backtestId, dayRecords, dayCount, closes, base, initialCash, times);
}

}  // namespace tl
