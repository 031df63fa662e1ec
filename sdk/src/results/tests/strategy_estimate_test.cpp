// Daily performance figures against a hand-computed table, the guarded divisions, and series that
// are empty or differ in length.
#include "results/strategy_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using metrics::CalcEvaluateInfo;
using metrics::EvaluateInfo;
using metrics::MaxWithdraw;
using metrics::WithdrawPercent;
using metrics::WithdrawText;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

void ExpectClose(double actual, double expected, const char* what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
    return;
  }
  EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
}

// Every scalar figure is a number (NaN allowed only for beta and alpha).
void ExpectFinite(const EvaluateInfo& e) {
  for (double v : {e.finalAsset,
                   e.totalReturn,
                   e.annualReturn,
                   e.benchmarkReturn,
                   e.benchmarkAnnualReturn,
                   e.strategyVolatility,
                   e.benchmarkVolatility,
                   e.sharpeRatio,
                   e.trackingError,
                   e.informationRatio,
                   e.downsideDeviation,
                   e.sortinoRatio,
                   e.excessReturn,
                   e.meanDailyExcessReturn,
                   e.annualExcessReturn,
                   e.excessVolatility,
                   e.excessSharpeRatio,
                   e.dailyWinRate,
                   e.winRate,
                   e.profitLossRatio,
                   WithdrawPercent(e.maxDrawdown),
                   WithdrawPercent(e.excessMaxDrawdown)}) {
    EXPECT_TRUE(std::isfinite(v)) << v;
  }
  for (double v : e.strategyDailyReturns) EXPECT_TRUE(std::isfinite(v));
  for (double v : e.benchmarkDailyReturns) EXPECT_TRUE(std::isfinite(v));
  for (double v : e.dailyExcessReturns) EXPECT_TRUE(std::isfinite(v));
}

const std::vector<std::string> kDates = {"20240102", "20240103", "20240104", "20240105"};
const std::vector<double> kAssets = {110, 99, 120, 126};      // initial asset 100
const std::vector<double> kBench = {10.5, 10.0, 11.0, 10.5};  // initial benchmark 10

// Figures of each evaluation day over the series up to that day. Returns and drawdowns by hand:
// day 2: asset 110 -> 99 is 10 % below its peak; the cumulative excess 1.0476 -> 0.99 falls 5.5 %.
// Strategy daily returns .1, -.1, .2121.., .05; benchmark .05, -.047619.., .1, -.045454..
struct DayRow {
  int days;
  double totalReturn, benchmarkReturn, excessReturn, annualReturn, benchmarkAnnualReturn;
  double maxDrawdown, excessMaxDrawdown, dailyWinRate;
  double strategyVolatility, benchmarkVolatility, beta, alpha, sharpe, trackingError, information;
  double downside, sortino, meanDailyExcess, annualExcess, excessVolatility, excessSharpe;
};

const DayRow kTable[] = {
    {1,
     0.10,
     0.05,
     1.1 / 1.05 - 1,
     std::pow(1.1, 250) - 1,
     std::pow(1.05, 250) - 1,  //
     0,
     0,
     1.0,  //
     0,
     0,
     kNaN,
     kNaN,
     0,
     0,
     0,  //
     0,
     0,
     1.1 / 1.05 - 1,
     112419.76132960981,
     0,
     0},
    {2,
     -0.01,
     0.0,
     -0.01,
     std::pow(0.99, 125) - 1,
     0.0,  //
     10,
     5.5,
     0.5,  //
     2.2360679774997894,
     1.091414131874898,
     2.0487804878048768,
     -0.6733410072146094,
     -0.33777695236766375,
     1.1446538456248916,
     -0.6248982864652072,  //
     1.1180339887498947,
     -0.6755539047353275,
     -0.003690476190476133,
     -0.7152922267268045,
     1.147315831312392,
     -0.6583123897652843},
    {3,
     0.20,
     0.10,
     1.2 / 1.1 - 1,
     std::pow(1.2, 250.0 / 3) - 1,
     std::pow(1.1, 250.0 / 3) - 1,  //
     10,
     5.5,
     2.0 / 3,  //
     2.4999234760250206,
     1.1870983825769699,
     2.1053545850729876,
     3960847.1519123176,
     1586756.7040337012,
     1.3134221606763348,
     3018037.203858814,  //
     0.9128709291752768,
     4345379.186012276,
     0.03151580742489838,
     1408.4404807708502,
     1.2600708761393795,
     1117.7152868463438},
    {4,
     0.26,
     0.05,
     0.2,
     std::pow(1.26, 62.5) - 1,
     std::pow(1.05, 62.5) - 1,  //
     10,
     5.5,
     0.75,  //
     2.0477330182993194,
     1.1555494885997153,
     1.5583885396085375,
     1875649.0866144472,
     915978.9556631596,
     1.1690549462445365,
     1604424.4072839865,  //
     0.8000464952196934,
     2344464.1815019976,
     0.04863685556867381,
     88883.87745125745,
     1.1626045608049993,
     76452.33852318054},
};

TEST(Metrics, HandComputedDailyTable) {
  for (const DayRow& row : kTable) {
    SCOPED_TRACE(row.days);
    const size_t k = static_cast<size_t>(row.days);
    const EvaluateInfo e = CalcEvaluateInfo(
        {kDates.begin(), kDates.begin() + k}, {kAssets.begin(), kAssets.begin() + k},
        {kBench.begin(), kBench.begin() + k}, 100, 10, 3, 1, 300, -150, 0.04);
    EXPECT_EQ(e.days, row.days);
    EXPECT_EQ(e.finalAsset, kAssets[k - 1]);
    ExpectClose(e.totalReturn, row.totalReturn, "totalReturn");
    ExpectClose(e.benchmarkReturn, row.benchmarkReturn, "benchmarkReturn");
    ExpectClose(e.excessReturn, row.excessReturn, "excessReturn");
    ExpectClose(e.annualReturn, row.annualReturn, "annualReturn");
    ExpectClose(e.benchmarkAnnualReturn, row.benchmarkAnnualReturn, "benchmarkAnnualReturn");
    ExpectClose(WithdrawPercent(e.maxDrawdown), row.maxDrawdown, "maxDrawdown");
    ExpectClose(WithdrawPercent(e.excessMaxDrawdown), row.excessMaxDrawdown, "excessMaxDrawdown");
    ExpectClose(e.dailyWinRate, row.dailyWinRate, "dailyWinRate");
    ExpectClose(e.strategyVolatility, row.strategyVolatility, "strategyVolatility");
    ExpectClose(e.benchmarkVolatility, row.benchmarkVolatility, "benchmarkVolatility");
    ExpectClose(e.beta, row.beta, "beta");
    ExpectClose(e.alpha, row.alpha, "alpha");
    ExpectClose(e.sharpeRatio, row.sharpe, "sharpeRatio");
    ExpectClose(e.trackingError, row.trackingError, "trackingError");
    ExpectClose(e.informationRatio, row.information, "informationRatio");
    ExpectClose(e.downsideDeviation, row.downside, "downsideDeviation");
    ExpectClose(e.sortinoRatio, row.sortino, "sortinoRatio");
    ExpectClose(e.meanDailyExcessReturn, row.meanDailyExcess, "meanDailyExcessReturn");
    ExpectClose(e.annualExcessReturn, row.annualExcess, "annualExcessReturn");
    ExpectClose(e.excessVolatility, row.excessVolatility, "excessVolatility");
    ExpectClose(e.excessSharpeRatio, row.excessSharpe, "excessSharpeRatio");
    // Trade figures: 3 winning and 1 losing order, profit 300 and loss -150.
    ExpectClose(e.winRate, 0.75, "winRate");
    ExpectClose(e.profitLossRatio, 2.0, "profitLossRatio");
    EXPECT_EQ(e.profitRatioType, 0);
    EXPECT_EQ(e.winningTrades, 3);
    EXPECT_EQ(e.losingTrades, 1);
    EXPECT_EQ(e.riskFreeRate, 0.04);
    EXPECT_EQ(e.initialAsset, 100);
  }
  // The full series: daily returns and the drawdown dates.
  const EvaluateInfo e = CalcEvaluateInfo(kDates, kAssets, kBench, 100, 10, 3, 1, 300, -150, 0.04);
  ASSERT_EQ(e.strategyDailyReturns.size(), 4u);
  ExpectClose(e.strategyDailyReturns[2], 120.0 / 99 - 1, "s2");
  ExpectClose(e.benchmarkDailyReturns[1], 10.0 / 10.5 - 1, "b1");
  ExpectClose(e.dailyExcessReturns[3], 1.05 / (10.5 / 11) - 1, "e3");
  EXPECT_EQ(WithdrawText(e.maxDrawdown, "max_withdraw_begin"), "20240102");
  EXPECT_EQ(WithdrawText(e.maxDrawdown, "max_withdraw_end"), "20240103");
  EXPECT_EQ(WithdrawText(e.excessMaxDrawdown, "max_withdraw_begin"), "20240102");
  EXPECT_EQ(WithdrawText(e.excessMaxDrawdown, "max_withdraw_end"), "20240103");
  EXPECT_EQ(e.maxDrawdown.size(), 3u);
}

TEST(Metrics, Helpers) {
  EXPECT_EQ(metrics::Round2(0.125), 0.13);  // halves away from zero
  EXPECT_EQ(metrics::Round2(-0.125), -0.13);
  ExpectClose(metrics::PeriodReturn(100.004, 110.006), 0.1001, "rounded to cents");
  EXPECT_EQ(metrics::PeriodReturn(100, 0), 0);    // a final value of 0 gives 0
  EXPECT_EQ(metrics::PeriodReturn(0, 110), 0);    // base 0: guarded
  EXPECT_EQ(metrics::PeriodReturn(0.004, 5), 0);  // base rounds to 0: guarded
  EXPECT_EQ(metrics::Annualise(0.3, 0), 0);
  ExpectClose(metrics::Annualise(0.1, 250), 0.1, "250 days");
  EXPECT_EQ(metrics::DailyReturns({5, 0, 3}, 0), (std::vector<double>{0, -1, 0}));
  EXPECT_EQ(metrics::DailyReturns({0, 0, 5, 7.5}, 4),
            (std::vector<double>{0, 0, 0, 0.5}));  // no value yet
  EXPECT_TRUE(metrics::DailyReturns({}, 1).empty());
  EXPECT_EQ(metrics::AnnualVolatility({0.1, 0.2}, 1), 0);
  EXPECT_EQ(metrics::Covariance({1, 2, 3}, {1, 2}), 0);
  EXPECT_EQ(metrics::Covariance({1}, {1}), 0);
  ExpectClose(metrics::Covariance({1, 2, 3}, {2, 4, 6}), 2.0, "cov");
  EXPECT_EQ(metrics::TrackingError({0.1}, {0.2}, 1), 0);
  // A day count beyond the shorter series reads no further than it.
  EXPECT_TRUE(std::isfinite(metrics::TrackingError({0.1, 0.2, 0.3}, {0.1}, 3)));
}

TEST(Metrics, MaxWithdrawCases) {
  const std::vector<std::string> d = {"d0", "d1", "d2"};
  auto r = MaxWithdraw({110, 99, 120}, d, 100, false);
  ExpectClose(WithdrawPercent(r), 10, "drop of 11 from 110");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_begin"), "d0");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_end"), "d1");
  // Never below the running peak, the initial value included.
  r = MaxWithdraw({100, 105, 105}, d, 100, false);
  EXPECT_EQ(WithdrawPercent(r), 0);
  EXPECT_EQ(WithdrawText(r, "max_withdraw_begin"), "");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_end"), "");
  // A peak never exceeded: the drawdown begins at the first date although the peak was the start.
  r = MaxWithdraw({90, 95, 80}, d, 100, false);
  ExpectClose(WithdrawPercent(r), 20, "from the initial peak");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_begin"), "d0");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_end"), "d2");
  // Relative mode below a peak of 1: the cumulative value itself.
  r = MaxWithdraw({-0.1, -0.2, -0.15}, d, 0, true);
  ExpectClose(WithdrawPercent(r), 20, "relative");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_begin"), "d0");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_end"), "d1");
  // Empty series and dates shorter than the series.
  EXPECT_EQ(WithdrawPercent(MaxWithdraw({}, {}, 100, false)), 0);
  EXPECT_EQ(WithdrawPercent(MaxWithdraw({}, {}, 0, true)), 0);
  r = MaxWithdraw({110, 99, 120}, {"only"}, 100, false);
  EXPECT_EQ(WithdrawText(r, "max_withdraw_begin"), "only");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_end"), "");
  // A zero peak does not divide by zero.
  EXPECT_TRUE(std::isfinite(WithdrawPercent(MaxWithdraw({-5, -10}, d, 0, false))));
  // The largest fall in yuan over the peak it fell from, not the largest fall in percent: the
  // figure of a later day can be lower (10 from 100, 10 %; then 15 from 200, 7.5 %).
  ExpectClose(WithdrawPercent(MaxWithdraw({90, 200}, {"d0", "d1"}, 100, false)), 10, "up to d1");
  r = MaxWithdraw({90, 200, 185}, d, 100, false);
  ExpectClose(WithdrawPercent(r), 7.5, "up to d2");
  EXPECT_EQ(WithdrawText(r, "max_withdraw_begin"), "d1");
}

TEST(Metrics, EdgeSeries) {
  // Empty: nothing evaluated, trade figures still filled.
  EvaluateInfo e = CalcEvaluateInfo({}, {}, {}, 100, 10, 0, 0, 50, 0, 0.04);
  EXPECT_EQ(e.days, 0);
  EXPECT_TRUE(std::isnan(e.beta));
  EXPECT_TRUE(std::isnan(e.alpha));
  EXPECT_EQ(WithdrawPercent(e.maxDrawdown), 0);
  EXPECT_EQ(e.winRate, 0);           // no order at all
  EXPECT_EQ(e.profitLossRatio, 50);  // no loss: the total profit itself
  EXPECT_EQ(e.profitRatioType, 1);
  EXPECT_TRUE(e.strategyDailyReturns.empty());

  // 250 days: the annual return is the total return.
  std::vector<std::string> dates(250, "d");
  std::vector<double> assets(250, 100);
  std::vector<double> bench(250, 10);
  assets.back() = 112;
  e = CalcEvaluateInfo(dates, assets, bench, 100, 10, 0, 0, 0, 0, 0.04);
  ExpectClose(e.annualReturn, e.totalReturn, "N = 250");
  ExpectClose(e.totalReturn, 0.12, "total");

  // A final total asset of exactly 0.
  e = CalcEvaluateInfo({"a", "b"}, {50, 0}, {10, 10}, 100, 10, 0, 0, 0, 0, 0.04);
  EXPECT_EQ(e.totalReturn, 0);

  // A benchmark day return of -1 gives an excess return of -1 that day.
  e = CalcEvaluateInfo({"a", "b", "c"}, {100, 101, 102}, {10, 0, 5}, 100, 10, 0, 0, 0, 0, 0.04);
  ASSERT_EQ(e.dailyExcessReturns.size(), 3u);
  EXPECT_EQ(e.dailyExcessReturns[1], -1);
  ExpectFinite(e);

  // Zero initial values: guarded, every figure a number.
  e = CalcEvaluateInfo(kDates, kAssets, kBench, 0, 0, 0, 0, 0, 0, 0.04);
  ExpectFinite(e);
  EXPECT_EQ(e.totalReturn, 0);
  EXPECT_EQ(e.benchmarkReturn, 0);
}

TEST(Metrics, SeriesOfDifferentLengths) {
  // Only the days present in all three series count; nothing past the shortest is read.
  const std::vector<double> longAssets = {110, 99, 120, 126, 130, 90};
  const EvaluateInfo uneven = CalcEvaluateInfo({kDates.begin(), kDates.begin() + 3}, longAssets,
                                               kBench, 100, 10, 3, 1, 300, -150, 0.04);
  const EvaluateInfo even = CalcEvaluateInfo({kDates.begin(), kDates.begin() + 3}, {110, 99, 120},
                                             {10.5, 10.0, 11.0}, 100, 10, 3, 1, 300, -150, 0.04);
  EXPECT_EQ(uneven.days, 3);
  EXPECT_EQ(uneven.finalAsset, 120);
  ExpectClose(uneven.totalReturn, even.totalReturn, "totalReturn");
  ExpectClose(uneven.dailyWinRate, even.dailyWinRate, "dailyWinRate");
  ExpectClose(uneven.excessVolatility, even.excessVolatility, "excessVolatility");
  ExpectClose(WithdrawPercent(uneven.excessMaxDrawdown), WithdrawPercent(even.excessMaxDrawdown),
              "excess dd");
  EXPECT_EQ(uneven.dailyExcessReturns.size(), 3u);

  // Benchmark longer than the assets, dates longest; and one series empty.
  EvaluateInfo e = CalcEvaluateInfo(kDates, {110, 99}, kBench, 100, 10, 0, 0, 0, 0, 0.04);
  EXPECT_EQ(e.days, 2);
  ExpectFinite(e);
  e = CalcEvaluateInfo(kDates, kAssets, {}, 100, 10, 0, 0, 0, 0, 0.04);
  EXPECT_EQ(e.days, 0);
}

TEST(StrategyEstimate, AppendsDaysTogether) {
  StrategyEstimateImpl est;
  est.initialAsset = 100;
  est.initialBenchmarkPrice = 10;
  est.winningTrades = 3;
  est.losingTrades = 1;
  est.profitSum = 300;
  est.lossSum = -150;
  EXPECT_EQ(est.Evaluate(0.04).days, 0);
  for (size_t i = 0; i < kDates.size(); ++i) est.AppendDay(kAssets[i], kBench[i], kDates[i]);
  EXPECT_EQ(est.Days(), 4u);
  EXPECT_EQ(est.TotalAssets(), kAssets);
  EXPECT_EQ(est.BenchmarkPrices(), kBench);
  EXPECT_EQ(est.Dates(), kDates);
  const EvaluateInfo e = est.Evaluate(0.04);
  EXPECT_EQ(e.days, 4);
  ExpectClose(e.sharpeRatio, kTable[3].sharpe, "sharpe");
  ExpectClose(e.profitLossRatio, 2.0, "ratio");
  IStrategyEstimate* base = &est;  // reachable through the interface the context hands out
  EXPECT_NE(base, nullptr);
}

}  // namespace
