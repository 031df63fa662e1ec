// The body of the 15:40 evaluation timer: the day's orders, positions and evaluation row in one
// transaction of the result database (writers: trade_api/result_tables.h).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "helper/helper.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "trade_api/result_tables.h"

namespace {

// Runs one statement; false with its line on standard error and SQLite's text in *text (when
// given).
bool Exec(sqlite3* db, const char* sql, const char* failure, std::string* text) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  const std::string message = error ? error : sqlite3_errmsg(db);
  std::cerr << failure << message << std::endl;
  if (text) *text = message;
  sqlite3_free(error);
  return false;
}

// The benchmark's timing hook: when the environment names an open file descriptor in
// "QMX_EVALUATE_TIMING_FD", each day's evaluation writes its duration there (8 bytes, the
// nanoseconds as an int64_t in host order). Read once per process; -1 (off) otherwise.
int EvaluateTimingFd() {
  static const int fd = [] {
    const char* text = std::getenv("QMX_EVALUATE_TIMING_FD");
    if (!text || !*text) return -1;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < 0 || v > 65535 || fcntl(static_cast<int>(v), F_GETFD) < 0) return -1;
    return static_cast<int>(v);
  }();
  return fd;
}

// The full-disk tests' limit: with "QMX_RESULT_DB_MAX_PAGES" set to a positive number, each day's
// transaction runs with SQLite's max_page_count at that many pages (the result database cannot
// grow beyond it, as on a full disk). Read once per process; 0 (off) otherwise.
long ResultDbMaxPages() {
  static const long pages = [] {
    const char* text = std::getenv("QMX_RESULT_DB_MAX_PAGES");
    return text ? std::max(0L, std::strtol(text, nullptr, 10)) : 0L;
  }();
  return pages;
}

}  // namespace

void KillPointForTests(const char* point) {
  // "QMX_KILL_AT" = "POINT:N": the process kills itself with SIGKILL the N-th time it passes POINT
  // (N from 1). Read once per process; unset, nothing happens.
  static const std::pair<std::string, long> target = [] {
    const char* text = std::getenv("QMX_KILL_AT");
    const std::string spec = text ? text : "";
    const size_t colon = spec.rfind(':');
    if (colon == std::string::npos) return std::pair<std::string, long>();
    return std::pair<std::string, long>(spec.substr(0, colon), std::strtol(spec.c_str() + colon + 1, nullptr, 10));
  }();
  static long passes = 0;
  if (target.first.empty() || target.first != point) return;
  if (++passes == target.second) raise(SIGKILL);
}

void CStrategyEngine::OnDailyEvaluate(int64_t timeMs) {
  const int timingFd = EvaluateTimingFd();
  if (timingFd < 0) {
    DailyEvaluateSteps(timeMs);
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  DailyEvaluateSteps(timeMs);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
  if (write(timingFd, &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) QLOG_WARN_("评估计时写入失败");
}

// A day is stored whole or not at all: any failed statement (or no database) rolls the day's
// rows back and restores the evaluation object as it was before the day, so that memory and
// database never disagree. Such a day (or one whose account snapshot the trade module could not
// store) ends the run: no later day is stored after it, so a resume starts at that day. A day
// without a total asset keeps its order rows only; a day without positions gets no evaluation row.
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
  std::string error;
  if (ResultDbMaxPages() > 0)
    Exec(db, ("PRAGMA max_page_count=" + std::to_string(ResultDbMaxPages())).c_str(), "准备语句失败: ", nullptr);
  if (!Exec(db, "BEGIN IMMEDIATE", "准备语句失败: ", &error)) {
    FailStoringDay(timeMs, error);
    return;
  }
  bool ok = false;
  try {
    ok = result_tables::InsertEntrust(db, timeMs, strategyId, backtestId, tradeApi_, estimate, &resultStatements_) !=
         Outcome::kSqlFailed;
    double totalAsset = 0;
    const Outcome pos =
        ok ? result_tables::InsertPos(db, timeMs, strategyId, backtestId, tradeApi_, estimate, &totalAsset,
                                      &resultStatements_)
           : Outcome::kSqlFailed;
    ok = pos != Outcome::kSqlFailed;
    if (pos == Outcome::kWritten) {
      const std::string benchmark = backtestParams_.benchmark();
      const double initialAsset = estimate.initialAsset;
      const std::string startText = backtestParams_.start_time();
      const std::string endText = backtestParams_.end_time();
      if (InfoLines()) QLOG_INFO_("开始写入评估数据 {}", timeMs);
      IRPC* rpc = context_ ? context_->GetRPCClient() : nullptr;
      ok = result_tables::WriteDailyEvaluateInfo(db, rpc, benchmark, initialAsset, startText, endText, timeMs,
                                                 backtestId, estimate, totalAsset, &resultStatements_) != Outcome::kSqlFailed;
    }
    if (!ok) error = result_tables::LastSqlError();
    if (ok && dataFailed_.load()) {  // the day's data (the benchmark's bar) could not be read
      ok = false;
      error = "行情数据读取失败";
    }
    if (ok) KillPointForTests("evaluate");  // the day's rows written, not committed
  } catch (const std::exception& e) {
    QLOG_ERROR_("写入当日结果异常: {}", e.what());
    error = e.what();
    ok = false;
  }
  if (ok && Exec(db, "COMMIT", "插入评估数据失败: ", &error)) return;
  Exec(db, "ROLLBACK", "回滚失败: ", nullptr);
  resultStatements_.Clear();  // a later writer prepares its statements anew
  estimate = before;
  FailStoringDay(timeMs, error);
}

void CStrategyEngine::FailStoringDay(int64_t timeMs, const std::string& error) {
  storeFailed_ = true;
  const std::string day = TimeToString(timeMs / 1000).substr(0, 10);
  FailRun(-1, "当日结果无法保存, 已回滚并停止运行: 日期 " + day + ", 错误: " + (error.empty() ? "未知错误" : error));
}

void CStrategyEngine::EvaluateEndDay() {
  if (StoreFailed()) return;
  if (endDayEvaluationMs_ == 0 || endDayCloseMs_ == 0 || endTime_ * 1000 < endDayCloseMs_ ||
      lastEvaluationMs_ >= endDayEvaluationMs_) {
    // No evaluation follows: a snapshot the trade module could not store still fails the run.
    if (!tradeEndFailure_.empty() && tradeObject_) FailStoringDay(endTime_ * 1000, tradeEndFailure_);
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
