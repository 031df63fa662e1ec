/*
 * Turns daily asset totals and benchmark prices into performance figures: returns, volatilities,
 * ratios and drawdowns. StrategyEstimateImpl gathers the days in three parallel series, and
 * Evaluate passes them whole to CalcEvaluateInfo, which works everything out again on each call.
 * There the series are first brought to one length, then daily returns are derived, and the risk
 * and excess figures build on those, so the order of the steps matters. A zero denominator yields
 * a fixed fallback number, except that an undefined beta, and alpha with it, is NaN.
 */
#include "results/strategy_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <type_traits>

namespace metrics {

namespace {

constexpr double kYear = kTradingDaysPerYear;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double Sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// a / b, or fallback when b is 0.
double Div(double a, double b, double fallback = 0.0) { return b == 0.0 ? fallback : a / b; }

// All three keys are present even without a drawdown, so the map has the same shape as one that
// MaxWithdraw fills from a real fall.
WithdrawResult NoWithdraw() {
  return {{"max_withdraw", 0.0},
          {"max_withdraw_begin", std::string()},
          {"max_withdraw_end", std::string()}};
}

std::string DateAt(const std::vector<std::string>& dates, size_t i) {
  return i < dates.size() ? dates[i] : std::string();
}

}  // namespace

// A missing key or a value of another type reads as 0, the same answer as for no drawdown.
double WithdrawPercent(const WithdrawResult& result) {
  auto it = result.find("max_withdraw");
  if (it == result.end()) return 0.0;
  const double* v = std::get_if<double>(&it->second);
  return v ? *v : 0.0;
}

std::string WithdrawText(const WithdrawResult& result, const std::string& key) {
  auto it = result.find(key);
  if (it == result.end()) return {};
  const std::string* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

double Round2(double x) { return std::round(x * 100.0) / 100.0; }

// Both amounts are rounded to two decimals first: 100.004 to 110.006 gives (110.01 - 100.00) /
// 100.00 = 0.1001. A final value of exactly 0 returns 0, not -1, and a base that rounds to 0, such
// as 0.004, also returns 0.
double PeriodReturn(double base, double value) {
  if (value == 0.0) return 0.0;
  const double b = Round2(base);
  return Div(Round2(value) - b, b);
}

// Compounds r over a full year: with 250 trading days, 0.1 earned in 125 days becomes 1.1 squared
// less 1, or 0.21.
double Annualise(double r, int32_t n) {
  if (n <= 0) return 0.0;
  return std::pow(1.0 + r, kYear / static_cast<double>(n)) - 1.0;
}

// The first day is measured against x, later days against the day before. A day whose predecessor
// is 0 gets 0, so {0, 0, 5, 7.5} with x = 4 gives {0, 0, 0, 0.5}.
std::vector<double> DailyReturns(const std::vector<double>& v, double x) {
  std::vector<double> out(v.size(), 0.0);
  if (v.empty()) return out;
  out[0] = v[0] == 0.0 ? 0.0 : Div(v[0] - x, x);
  for (size_t i = 1; i < v.size(); ++i) out[i] = v[i - 1] == 0.0 ? 0.0 : v[i] / v[i - 1] - 1.0;
  return out;
}

// Expects n to be the length of v. Uses the sample variance (n - 1): returns 0.1 and -0.1 have
// mean 0 and squares 0.02, so the result is sqrt(250 / 1 * 0.02) = 2.236.
double AnnualVolatility(const std::vector<double>& v, int32_t n) {
  if (n < 2) return 0.0;
  const double mean = Sum(v) / n;
  double squares = 0.0;
  for (double e : v) squares += (e - mean) * (e - mean);
  return std::sqrt(kYear / (n - 1) * squares);
}

double Covariance(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t k = x.size();
  if (k != y.size() || k < 2) return 0.0;
  const double mx = Sum(x) / static_cast<double>(k);
  const double my = Sum(y) / static_cast<double>(k);
  double s = 0.0;
  for (size_t i = 0; i < k; ++i) s += (x[i] - mx) * (y[i] - my);
  return s / static_cast<double>(k - 1);
}

double TrackingError(const std::vector<double>& x, const std::vector<double>& y, int32_t n) {
  if (x.size() < 2 || n < 2) return 0.0;
  const double mx = Sum(x) / n;
  const double my = Sum(y) / n;
  // n is supplied separately from the series, so the loop stops at the shortest of the three.
  const size_t bound = std::min({static_cast<size_t>(n), x.size(), y.size()});
  double s = 0.0;
  for (size_t i = 0; i < bound; ++i) {
    const double d = x[i] - y[i] - (mx - my);
    s += d * d;
  }
  return std::sqrt(kYear / (n - 1) * s);
}

// Finds the largest fall in absolute amount and reports it as a percentage of the peak it fell
// from. This need not be the largest percentage: with peaks 100 and 200, falls of 10 and then 15
// report 7.5 %, not 10 %.
WithdrawResult MaxWithdraw(const std::vector<double>& v, const std::vector<std::string>& dates,
                           double initialPeak, bool relative) {
  // Relative mode reads v[0] for its first peak, so an empty series has to leave here; in the
  // other mode the loop simply finds no drop.
  if (v.empty() && relative) return NoWithdraw();
  // Relative mode measures 1 + v.
  const double shift = relative ? 1.0 : 0.0;
  double peak = relative ? v[0] + shift : initialPeak;
  double drop = 0.0;
  double peakAtDrop = initialPeak;
  size_t peakIndex = 0;
  size_t begin = 0;
  size_t end = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double h = relative ? v[i] + shift : v[i];
    if (h > peak) {
      peak = h;
      peakIndex = i;
    } else if (std::fabs(peak - h) > drop) {
      // Only a strictly larger drop gets here, so among equal drops the earliest dates stay. The
      // peak is saved along with it because a later high may replace the running one.
      drop = std::fabs(peak - h);
      begin = peakIndex;
      end = i;
      peakAtDrop = peak;
    }
  }
  if (drop == 0.0) return NoWithdraw();
  double percent = 0.0;
  // peak is now the highest value of the whole series. If 1 + v never reached 1, the loss is
  // counted from the start: -0.1, -0.2, -0.15 gives 20 %, not the 11.1 % fall from 0.9 to 0.8.
  if (relative && peak < 1.0) {
    percent = std::fabs(v[end] * 100.0);
  } else {
    percent = std::fabs(Div(drop, peakAtDrop) * 100.0);
  }
  return {{"max_withdraw", percent},
          {"max_withdraw_begin", DateAt(dates, begin)},
          {"max_withdraw_end", DateAt(dates, end)}};
}

EvaluateInfo CalcEvaluateInfo(const std::vector<std::string>& dates,
                              const std::vector<double>& totalAssets,
                              const std::vector<double>& benchmarkPrices, double initialAsset,
                              double initialBenchmarkPrice, int32_t winningTrades,
                              int32_t losingTrades, double profitSum, double lossSum,
                              double riskFreeRate) {
  // Series of uneven lengths: their common days, evaluated as series of one length.
  const size_t m = std::min({dates.size(), totalAssets.size(), benchmarkPrices.size(),
                             static_cast<size_t>(std::numeric_limits<int32_t>::max())});
  if (dates.size() != m || totalAssets.size() != m || benchmarkPrices.size() != m) {
    const auto cut = [m](const auto& v) {
      return std::decay_t<decltype(v)>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m));
    };
    // The copies all have length m, so the second call passes the check above and the recursion
    // ends there.
    return CalcEvaluateInfo(cut(dates), cut(totalAssets), cut(benchmarkPrices), initialAsset,
                            initialBenchmarkPrice, winningTrades, losingTrades, profitSum, lossSum,
                            riskFreeRate);
  }
  const double rf = riskFreeRate;
  const double a0 = initialAsset;
  const double b0 = initialBenchmarkPrice;
  EvaluateInfo info;
  info.riskFreeRate = rf;
  info.initialAsset = a0;

  // Trade figures do not depend on the series.
  info.winningTrades = winningTrades;
  info.losingTrades = losingTrades;
  // Widened before adding, so two large int32 counts cannot overflow.
  const int64_t trades = int64_t{winningTrades} + losingTrades;
  info.winRate =
      trades == 0 ? 0.0 : static_cast<double>(winningTrades) / static_cast<double>(trades);
  // profitRatioType tells the reader which figure was stored: 0 for a true ratio, 300 / 150 = 2,
  // and 1 for the bare profit when there is no loss to divide by.
  if (lossSum != 0.0) {
    info.profitLossRatio = std::fabs(profitSum / lossSum);
    info.profitRatioType = 0;
  } else {
    info.profitLossRatio = profitSum;
    info.profitRatioType = 1;
  }

  // Set before the early return, so an empty series still reports complete drawdown maps and an
  // undefined beta and alpha.
  info.maxDrawdown = NoWithdraw();
  info.excessMaxDrawdown = NoWithdraw();
  info.beta = kNaN;
  info.alpha = kNaN;
  if (m == 0) return info;
  const int32_t n = static_cast<int32_t>(m);
  const std::vector<double>& A = totalAssets;
  const std::vector<double>& B = benchmarkPrices;

  info.finalAsset = A.back();
  info.totalReturn = PeriodReturn(a0, A.back());
  info.days = n;
  info.annualReturn = Annualise(info.totalReturn, n);

  info.benchmarkReturn = PeriodReturn(b0, B.back());
  info.benchmarkAnnualReturn = Annualise(info.benchmarkReturn, n);

  info.strategyDailyReturns = DailyReturns(A, a0);
  info.benchmarkDailyReturns = DailyReturns(B, b0);
  const std::vector<double>& s = info.strategyDailyReturns;
  const std::vector<double>& b = info.benchmarkDailyReturns;

  if (s.size() >= 2) {
    double variance = 0.0;
    if (b.size() >= 2) {
      const double mean = Sum(b) / static_cast<double>(b.size());
      for (double e : b) variance += (e - mean) * (e - mean);
      variance /= static_cast<double>(b.size() - 1);
    }
    // A flat benchmark has no variance and leaves beta undefined. Both terms divide by the day
    // count less one, so their scales match.
    info.beta = variance == 0.0 ? kNaN : Covariance(s, b) / variance;
  }
  info.alpha = std::isnan(info.beta)
                   ? kNaN
                   : info.annualReturn - (rf + info.beta * (info.benchmarkAnnualReturn - rf));

  info.strategyVolatility = AnnualVolatility(s, n);
  info.benchmarkVolatility = AnnualVolatility(b, n);
  info.sharpeRatio = Div(info.annualReturn - rf, info.strategyVolatility);
  info.trackingError = TrackingError(s, b, n);
  info.informationRatio = Div(info.annualReturn - info.benchmarkAnnualReturn, info.trackingError);

  info.maxDrawdown = MaxWithdraw(A, dates, a0, false);

  // Each day is compared with the mean of the returns up to that day, not of the whole series, and
  // the sum is divided by n. For 0.1 and -0.1 only day two counts, against mean 0: sqrt(250 / 2 *
  // 0.01) = 1.118.
  if (n >= 2) {
    double running = 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
      running += s[i];
      const double mean = running / static_cast<double>(i + 1);
      if (s[i] < mean) sum += (s[i] - mean) * (s[i] - mean);
    }
    info.downsideDeviation = std::sqrt(kYear / n * sum);
  }
  info.sortinoRatio = Div(info.annualReturn - rf, info.downsideDeviation);

  // Excess is a quotient of growth factors, not a difference: 1.2 / 1.1 - 1. The fallback of 1
  // turns a wiped-out benchmark into an excess of 0.
  info.excessReturn = Div(1.0 + info.totalReturn, 1.0 + info.benchmarkReturn, 1.0) - 1.0;

  const size_t pairs = std::min(s.size(), b.size());
  info.dailyExcessReturns.resize(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    // A benchmark day of -1 leaves nothing to divide by and is recorded as -1.
    info.dailyExcessReturns[i] = 1.0 + b[i] == 0.0 ? -1.0 : (1.0 + s[i]) / (1.0 + b[i]) - 1.0;
  }
  const std::vector<double>& e = info.dailyExcessReturns;
  info.meanDailyExcessReturn = Sum(e) / n;
  info.annualExcessReturn =
      Div(1.0 + info.annualReturn, 1.0 + info.benchmarkAnnualReturn, 1.0) - 1.0;
  if (n >= 2) {
    double squares = 0.0;
    for (double x : e)
      squares += (x - info.meanDailyExcessReturn) * (x - info.meanDailyExcessReturn);
    info.excessVolatility = std::sqrt(kYear / (n - 1) * squares);
  }

  std::vector<double> cumulative(m, 0.0);
  for (size_t j = 0; j < m; ++j) {
    const double r = PeriodReturn(a0, A[j]);
    const double p = PeriodReturn(b0, B[j]);
    cumulative[j] = 1.0 + p == 0.0 ? 0.0 : (1.0 + r) / (1.0 + p) - 1.0;
  }
  // The 0.0 has no effect on the result, since relative mode takes its first peak from day one.
  // Growth of 1.0476 falling to 0.99 gives 5.5 %.
  info.excessMaxDrawdown = MaxWithdraw(cumulative, dates, 0.0, true);
  info.excessSharpeRatio = Div(info.annualExcessReturn - rf, info.excessVolatility);

  size_t wins = 0;
  // A tie with the benchmark is not a win.
  for (size_t i = 0; i < pairs; ++i) wins += s[i] > b[i] ? 1 : 0;
  info.dailyWinRate = static_cast<double>(wins) / n;
  return info;
}

// Zeroes whatever depends on the benchmark and leaves the strategy's own figures alone. The daily
// vectors keep their length, so they still line up with the days, and beta and alpha become 0
// instead of NaN.
void ClearBenchmarkFigures(EvaluateInfo& info) {
  info.benchmarkReturn = 0;
  info.benchmarkAnnualReturn = 0;
  info.benchmarkVolatility = 0;
  std::fill(info.benchmarkDailyReturns.begin(), info.benchmarkDailyReturns.end(), 0.0);
  info.beta = 0;
  info.alpha = 0;
  info.trackingError = 0;
  info.informationRatio = 0;
  info.excessReturn = 0;
  std::fill(info.dailyExcessReturns.begin(), info.dailyExcessReturns.end(), 0.0);
  info.meanDailyExcessReturn = 0;
  info.annualExcessReturn = 0;
  info.excessVolatility = 0;
  info.excessMaxDrawdown = NoWithdraw();
  info.excessSharpeRatio = 0;
  info.dailyWinRate = 0;
}

}  // namespace metrics

// Appending to all three series together keeps index i on the same day in each.
void StrategyEstimateImpl::AppendDay(double totalAsset, double benchmarkPrice, std::string date) {
  totalAssets_.push_back(totalAsset);
  benchmarkPrices_.push_back(benchmarkPrice);
  dates_.push_back(std::move(date));
}

metrics::EvaluateInfo StrategyEstimateImpl::Evaluate(double riskFreeRate) const {
  return metrics::CalcEvaluateInfo(dates_, totalAssets_, benchmarkPrices_, initialAsset,
                                   initialBenchmarkPrice, winningTrades, losingTrades, profitSum,
                                   lossSum, riskFreeRate);
}
