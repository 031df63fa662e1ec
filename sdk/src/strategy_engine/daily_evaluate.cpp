// The body of the 15:40 evaluation timer: the day's orders, positions and evaluation row in one
// transaction of the result database (writers: trade_api/result_tables.h); at the start, the days
// of the run the benchmark has no bar for.
#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/helper.h"
#include "log/LogSpd.h"
#include "platform/china_time.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/test_points.h"
#include "strategy_engine/timetable.h"
#include "strategy_engine/trade_calendar.h"
#include "trade_api/result_tables.h"

namespace {

// Runs one statement; false with its line on standard error and SQLite's text in *text (when
// given).
bool Exec(sqlite3* db, const char* sql, const char* failure, std::string* text) {
  const std::string message = ExecText(db, sql);
  if (message.empty()) return true;
  std::cerr << failure << message << std::endl;
  if (text) *text = message;
  return false;
}

// The days of `missing` (a subset of `days`, both ascending) as runs of consecutive trading days
// ("2024-01-03 至 2024-01-04, 2024-01-08"), at most kShown runs and then "等".
std::string DayRuns(const std::vector<int32_t>& days, const std::vector<int32_t>& missing) {
  constexpr size_t kShown = 10;
  std::string text;
  size_t runs = 0;
  size_t at = 0;  // index in days of the current missing day
  for (size_t i = 0; i < missing.size();) {
    while (days[at] != missing[i]) ++at;
    size_t last = i;
    while (last + 1 < missing.size() && at + (last + 1 - i) < days.size() &&
           days[at + (last + 1 - i)] == missing[last + 1])
      ++last;
    if (runs++ == kShown) return text + ", 等";
    if (!text.empty()) text += ", ";
    text += DashedDate(missing[i]);
    if (last != i) text += " 至 " + DashedDate(missing[last]);
    i = last + 1;
  }
  return text;
}

}  // namespace

void CStrategyEngine::WarnBenchmarkWithoutBars() {
  const std::string benchmark = backtestParams_.benchmark();
  IRPC* rpc = context_ ? context_->GetRPCClient() : nullptr;
  if (!IsBacktest() || benchmark.empty() || !rpc || results_.ResumeComplete()) return;
  // The days the run evaluates: from the first whose evaluation its (resumed) start precedes to
  // the last whose 15:00 close its end reaches, and none after the clock (the bars are read as
  // they stand at it).
  const int64_t endMs = std::min<int64_t>(endTime_, Now()) * 1000;
  const int32_t firstDay = plat::ChinaDate(startTime_ + 86400 - kEvaluateSeconds);
  const int32_t lastDay = plat::ChinaDate(endMs / 1000 - 15 * 3600);
  if (lastDay < firstDay) return;
  MRERRINF err;
  const std::vector<int32_t> days = TradeDays(MarketRuleHolder().handle, "sz000001", firstDay, lastDay, &err);
  if (days.empty()) return;
  bool answered = false;
  const std::vector<int64_t> bars =
      result_tables::DailyBarTimes(rpc, benchmark, plat::ChinaMidnight(firstDay) * 1000, endMs, &answered);
  if (!answered) return;  // a failed read is the run's to report
  std::set<int32_t> barDays;
  for (int64_t t : bars) barDays.insert(plat::ChinaDate(t));
  std::vector<int32_t> missing;
  for (int32_t d : days)
    if (!barDays.count(d)) missing.push_back(d);
  if (missing.empty()) return;
  const std::string warning = "基准 " + benchmark + " 在回测的 " + std::to_string(days.size()) + " 个交易日中有 " +
                              std::to_string(missing.size()) + " 个没有日线: " + DayRuns(days, missing) +
                              "; 这些日子的基准价格沿用它之前最近的收盘价 (没有时为 0), "
                              "基准收益等各项基准数字不反映基准的走势";
  std::cerr << "警告: " << warning << std::endl;
  QLOG_WARN_("{}", warning);
}

void CStrategyEngine::OnDailyEvaluate(int64_t timeMs) {
  TestPoint("evaluation_begin", MarketRuleHolder().connection);
  DailyEvaluateSteps(timeMs);
  TestPoint("evaluation_end", nullptr);
  NoteEndReached();  // a live run's end day stored after its end time
}

// A day is stored whole or not at all: any failed statement (or no database) rolls the day's
// rows back and restores the evaluation object as it was before the day, so that memory and
// database never disagree. Such a day (or one whose account snapshot the trade module could not
// store) ends the run: no later day is stored after it, so a resume starts at that day. So does a
// day whose positions or total asset the trade module does not answer: every stored day has its
// evaluation row, so the evaluation series a resume reads back has no hole.
void CStrategyEngine::DailyEvaluateSteps(int64_t timeMs) {
  // Without a trade object there are no orders, positions or assets to store: every query would
  // answer nothing (the bridge logging its error line for each) around an empty transaction.
  if (!evaluation_ || !tradeObject_ || StoreFailed()) return;
  lastEvaluationMs_ = timeMs;
  const std::string tradeEndFailure = std::move(tradeEndFailure_);
  tradeEndFailure_.clear();
  if (!tradeEndFailure.empty()) {
    FailStoringDay(timeMs, tradeEndFailure);
    return;
  }
  using result_tables::Outcome;
  const std::string strategyId = strategyInfo_.strategy_id();
  const std::string backtestId = backtestParams_.backtest_id();
  StrategyEstimateImpl& estimate = *evaluation_;
  const StrategyEstimateImpl before = estimate;
  sqlite3* db = MarketRuleHolder().connection;
  if (!db) {
    std::cerr << "准备语句失败: 结果数据库未打开" << std::endl;
    FailStoringDay(timeMs, "结果数据库未打开");
    return;
  }
  // A run whose lock file was removed or replaced may no longer be the only one writing here.
  if (const std::string lost = results_.LockLost(); !lost.empty()) {
    FailStoringDay(timeMs, lost);
    return;
  }
  std::string error;
  if (!Exec(db, "BEGIN IMMEDIATE", "准备语句失败: ", &error)) {
    FailStoringDay(timeMs, error);
    return;
  }
  bool ok = false;
  try {
    ok = result_tables::InsertEntrust(db, timeMs, strategyId, backtestId, tradeApi_, estimate,
                                      &results_.Inserts()) != Outcome::kSqlFailed;
    double totalAsset = 0;
    std::string assetFailure;
    const Outcome pos = ok ? result_tables::InsertPos(db, timeMs, strategyId, backtestId, tradeApi_,
                                                      estimate, &totalAsset, &results_.Inserts(),
                                                      &assetFailure)
                           : Outcome::kSqlFailed;
    ok = pos == Outcome::kWritten;
    if (pos == Outcome::kNoAnswer) error = "交易模块没有应答当日持仓 (TradeQryTakePositionB)";
    if (pos == Outcome::kNoAsset)
      error = "交易模块没有应答当日总资产 (TradeQryAssetsBForUser)" +
              (assetFailure.empty() ? std::string() : ": " + assetFailure);
    if (ok) {
      const std::string benchmark = backtestParams_.benchmark();
      const double initialAsset = estimate.initialAsset;
      const std::string startText = backtestParams_.start_time();
      const std::string endText = backtestParams_.end_time();
      if (InfoLines()) QLOG_INFO_("开始写入评估数据 {}", timeMs);
      IRPC* rpc = context_ ? context_->GetRPCClient() : nullptr;
      ok = result_tables::WriteDailyEvaluateInfo(db, rpc, benchmark, initialAsset, startText,
                                                 endText, timeMs, backtestId, estimate, totalAsset,
                                                 &results_.Inserts()) != Outcome::kSqlFailed;
      if (ok) {  // the run's first stored day lists its end in the run record
        error = results_.NoteRunEnd(db, endText);
        ok = error.empty();
      }
    }
    if (!ok && error.empty()) error = result_tables::LastSqlError();
    if (ok && dataFailed_.load()) {  // the day's data (the benchmark's bar) could not be read
      ok = false;
      error = "行情数据读取失败";
    }
    if (ok) TestPoint("evaluate", nullptr);  // the day's rows written, not committed
  } catch (const std::exception& e) {
    QLOG_ERROR_("写入当日结果异常: {}", e.what());
    error = e.what();
    ok = false;
  }
  if (ok && Exec(db, "COMMIT", "插入评估数据失败: ", &error)) return;
  // Only a transaction still open is rolled back (a failed COMMIT may have ended it already).
  if (!sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK", "回滚失败: ", nullptr);
  results_.Inserts().Clear();  // a later writer prepares its statements anew
  estimate = before;
  FailStoringDay(timeMs, error);
}

void CStrategyEngine::FailStoringDay(int64_t timeMs, const std::string& error) {
  storeFailed_ = true;
  const std::string day = TimeToString(timeMs / 1000).substr(0, 10);
  FailRun(-1, "当日结果无法保存, 已回滚并停止运行: 日期 " + day +
                  ", 错误: " + (error.empty() ? "未知错误" : error));
}

bool CStrategyEngine::EndDayPending() const {
  // Without a trade object no day is stored; an end before the end day's close stores no end day.
  return tradeObject_ && endDayEvaluationMs_ != 0 && endDayCloseMs_ != 0 && endTime_ * 1000 >= endDayCloseMs_ &&
         lastEvaluationMs_ < endDayEvaluationMs_;
}

void CStrategyEngine::NoteEndReached() {
  if (endTimePassed_ && !StoreFailed() && !EndDayPending()) reachedEnd_ = true;
}

void CStrategyEngine::EvaluateEndDay() {
  if (StoreFailed()) return;
  if (endDayEvaluationMs_ == 0 || endDayCloseMs_ == 0 || endTime_ * 1000 < endDayCloseMs_ ||
      lastEvaluationMs_ >= endDayEvaluationMs_) {
    // No evaluation follows: a snapshot the trade module could not store still fails the run.
    if (!tradeEndFailure_.empty() && tradeObject_)
      FailStoringDay(endTime_ * 1000, tradeEndFailure_);
    return;
  }
  // The clock stands at the evaluation moment, as it would have for its timer.
  const int64_t ticks = endDayEvaluationMs_ * cron_timer::kTicksPerMilli;
  if (clock_.load() < ticks) {
    previousClock_.store(clock_.load());
    clock_.store(ticks);
  }
  OnDailyEvaluate(endDayEvaluationMs_);
}
