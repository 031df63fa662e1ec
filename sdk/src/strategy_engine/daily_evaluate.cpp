// The body of the 15:40 evaluation timer: the day's orders, positions and evaluation row in one
// transaction of the result database (writers: trade_api/result_tables.h).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "strategy_engine/result_db.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "trade_api/result_tables.h"

namespace {

// Runs one statement; false with its line on standard error.
bool Exec(sqlite3* db, const char* sql, const char* failure) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::cerr << failure << (error ? error : sqlite3_errmsg(db)) << std::endl;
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

}  // namespace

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
// database never disagree. A day without a total asset keeps its order rows only; a day without
// positions or benchmark bar gets no evaluation row and appends nothing to the series.
void CStrategyEngine::DailyEvaluateSteps(int64_t timeMs) {
  // Without a trade object there are no orders, positions or assets to store: every query would
  // answer nothing (the bridge logging its error line for each) around an empty transaction.
  if (!evaluation_ || !tradeObject_) return;
  using result_tables::Outcome;
  const std::string strategyId = strategyInfo_.strategy_id();
  const std::string backtestId = backtestParams_.backtest_id();
  StrategyEstimateImpl& estimate = *evaluation_;
  const StrategyEstimateImpl before = estimate;
  sqlite3* db = MarketRuleHolder().connection;
  if (!db) {
    std::cerr << "准备语句失败: 结果数据库未打开" << std::endl;
    QLOG_ERROR_("当日结果未保存(结果数据库未打开), 时间: {}", timeMs);
    return;
  }
  if (!Exec(db, "BEGIN IMMEDIATE", "准备语句失败: ")) {
    QLOG_ERROR_("当日结果未保存(无法开始事务), 时间: {}", timeMs);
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
  } catch (const std::exception& e) {
    QLOG_ERROR_("写入当日结果异常: {}", e.what());
    ok = false;
  }
  if (ok && Exec(db, "COMMIT", "插入评估数据失败: ")) return;
  Exec(db, "ROLLBACK", "回滚失败: ");
  resultStatements_.Clear();  // the next day prepares its statements anew
  estimate = before;
  QLOG_ERROR_("当日结果写入失败, 已回滚, 时间: {}", timeMs);
}
