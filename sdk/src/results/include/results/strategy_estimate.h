// Backtest evaluation: the evaluation object that carries the daily series, and the pure
// computation of the daily performance figures.
//
// Conventions: a year has 250 trading days; round2(x) = round(x * 100) / 100 with halves away from
// zero; returns are fractions, drawdowns percent. Every division by a value that can be zero is
// guarded: the result is then the stated fallback, or 0 where none is stated, never inf.
//
// The computation is usable without an engine (the batch backtest of the Python module calls it);
// it keeps no state and is reentrant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "strategy/IStrategyEstimate.h"

namespace metrics {

inline constexpr int32_t kTradingDaysPerYear = 250;

// Result of MaxWithdraw: exactly the keys "max_withdraw" (double, percent), "max_withdraw_begin"
// and "max_withdraw_end" (texts: dates where the drawdown begins and ends; empty without drawdown).
using WithdrawValue = std::variant<double, std::string>;
using WithdrawResult = std::map<std::string, WithdrawValue>;

// The "max_withdraw" value of a result (0 when absent).
double WithdrawPercent(const WithdrawResult& result);
// A text entry of a result (empty when absent).
std::string WithdrawText(const WithdrawResult& result, const std::string& key);

// The figures of one evaluation day.
struct EvaluateInfo {
  double riskFreeRate = 0;
  double initialAsset = 0;
  double finalAsset = 0;
  double totalReturn = 0;
  int32_t days = 0;
  double annualReturn = 0;
  double benchmarkReturn = 0;
  double benchmarkAnnualReturn = 0;
  std::vector<double> benchmarkDailyReturns;
  std::vector<double> strategyDailyReturns;
  double beta = 0;   // NaN when undefined
  double alpha = 0;  // NaN when beta is NaN
  double strategyVolatility = 0;
  double benchmarkVolatility = 0;
  double sharpeRatio = 0;
  double trackingError = 0;
  double informationRatio = 0;
  WithdrawResult maxDrawdown;
  double downsideDeviation = 0;
  double sortinoRatio = 0;
  double excessReturn = 0;
  std::vector<double> dailyExcessReturns;
  double meanDailyExcessReturn = 0;
  double annualExcessReturn = 0;
  double excessVolatility = 0;
  WithdrawResult excessMaxDrawdown;
  double excessSharpeRatio = 0;
  double dailyWinRate = 0;
  int32_t winningTrades = 0;
  int32_t losingTrades = 0;
  double winRate = 0;
  double profitLossRatio = 0;
  int32_t profitRatioType = 0;  // 0: profitLossRatio is a ratio; 1: it is the total profit
};

double Round2(double x);
// Return from base to value on values rounded to cents: 0 when value is 0 or base rounds to 0.
double PeriodReturn(double base, double value);
// (1 + r)^(250 / n) - 1; 0 when n <= 0.
double Annualise(double r, int32_t n);
// Element 0 against x, every later element against its predecessor; an element whose reference
// is 0 is 0, and so is element 0 when it is 0 itself (no value yet: a benchmark before its first
// bar). Empty in, empty out.
std::vector<double> DailyReturns(const std::vector<double>& v, double x);
// sqrt(250 / (n - 1) * sum (v_i - mean)^2) with mean = sum v / n; 0 when n < 2.
double AnnualVolatility(const std::vector<double>& v, int32_t n);
// Sample covariance; 0 unless both have the same length of at least 2.
double Covariance(const std::vector<double>& x, const std::vector<double>& y);
// Annualised tracking error over the first n pairs; 0 when x has fewer than 2 elements or n < 2.
double TrackingError(const std::vector<double>& x, const std::vector<double>& y, int32_t n);

// Largest fall of v from its running peak. Absolute mode: the peak starts at initialPeak and the
// drawdown is the fall over the peak, in percent. Relative mode (v a cumulative return series):
// 1 is added to every element and the peak starts at the first element. A date index beyond dates
// gives an empty text.
WithdrawResult MaxWithdraw(const std::vector<double>& v, const std::vector<std::string>& dates,
                           double initialPeak, bool relative);

// The figures of the day that ends the series. The three series are meant to hold one element per
// evaluated day each; should they differ in length, only the days present in all three (the first
// min-length elements) are evaluated. With no such day the record has days 0, beta and alpha NaN,
// empty drawdowns, and only the trade figures (win rate, profit/loss ratio) filled: callers write
// no row for it.
EvaluateInfo CalcEvaluateInfo(const std::vector<std::string>& dates,
                              const std::vector<double>& totalAssets,
                              const std::vector<double>& benchmarkPrices, double initialAsset,
                              double initialBenchmarkPrice, int32_t winningTrades,
                              int32_t losingTrades, double profitSum, double lossSum,
                              double riskFreeRate);

// A run without a benchmark: every benchmark figure and every figure measured against the
// benchmark (beta, alpha, tracking error and information ratio, the excess figures, the daily win
// rate) becomes 0, never NaN. The strategy's own figures stay.
void ClearBenchmarkFigures(EvaluateInfo& info);

}  // namespace metrics

// The engine's evaluation object. Read and written on the engine thread only.
class StrategyEstimateImpl : public IStrategyEstimate {
 public:
  StrategyEstimateImpl() = default;
  ~StrategyEstimateImpl() override = default;

  // Appends one evaluated day: the day's total asset, the benchmark's close and the date text
  // together, so the three series always have the same length.
  void AppendDay(double totalAsset, double benchmarkPrice, std::string date);

  const std::vector<double>& TotalAssets() const { return totalAssets_; }
  const std::vector<double>& BenchmarkPrices() const { return benchmarkPrices_; }
  const std::vector<std::string>& Dates() const { return dates_; }
  size_t Days() const { return dates_.size(); }

  // The figures over every day appended so far (CalcEvaluateInfo over the series).
  metrics::EvaluateInfo Evaluate(double riskFreeRate) const;

  double profitSum = 0;       // sum of the positive order profits
  double lossSum = 0;         // sum of the negative order profits (<= 0)
  int32_t winningTrades = 0;  // orders with positive profit
  int32_t losingTrades = 0;   // orders with negative profit
  int32_t buyQuantity = 0;    // traded buy quantity since the last position write
  int32_t sellQuantity = 0;   // traded sell quantity since the last position write
  double initialAsset = 0;    // the asset the run started with
  double initialBenchmarkPrice = 0;
  double turnoverRate = 0;  // the day's turnover, percent
  double positionRate = 0;  // share of the total asset not held as available cash, percent

 private:
  std::vector<double> totalAssets_;
  std::vector<double> benchmarkPrices_;
  std::vector<std::string> dates_;
};
