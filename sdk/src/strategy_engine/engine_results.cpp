// The engine's side of the run's result database (the database, its lock and the run record are
// RunResultDb's, run_result_db.h): the run ids and times, the checks before the start, a resume's
// stored days, the run record's check after OnInit and the opening once the start is accepted.
// Engine thread, during start-up.
#include <iostream>
#include <string>

#include "InstallDirs.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "platform/china_time.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/strategy_engine.h"

std::string CStrategyEngine::PrepareRun() {
  const int mode = backtestParams_.strategy_mode();
  const std::string strategyId = strategyInfo_.strategy_id();
  const std::string backtestId = backtestParams_.backtest_id();
  for (const std::string& warning : startWarnings_) {
    std::cerr << "警告: " << warning << std::endl;
    QLOG_WARN_("{}", warning);
  }
  if (mode != 0) {
    // The ids name a directory and a file of the result tree (an empty backtest id would name a
    // hidden ".db" the orders never reach).
    if (!IsSafeRunId(strategyId))
      return "strategy_id 不合法 (1-64 个字符 A-Z a-z 0-9 _ . -, 且不为 \".\" 或 \"..\"): \"" +
             strategyId + "\"";
    if (!IsSafeRunId(backtestId))
      return "backtest_id 不合法 (1-64 个字符 A-Z a-z 0-9 _ . -, 且不为 \".\" 或 \"..\"): \"" +
             backtestId + "\"";
  }
  startRefusal_.clear();
  results_.Reset();
  startTime_ = DateTimeToTime(backtestParams_.start_time());
  endTime_ = DateTimeToTime(backtestParams_.end_time());
  evaluation_ = std::make_shared<StrategyEstimateImpl>();
  return std::string();
}

std::string CStrategyEngine::CheckResumeMode() {
  // Research mode runs nothing and changes no stored run.
  const auto writeType = exParams_.find("write_type");
  if (!strategy_ || writeType == exParams_.end() || writeType->second != "1") return std::string();
  return runcheck::ResumeModeRefusal(GetInstallDirs()[InstallDirs::kInstall], strategyInfo_.strategy_id(),
                                     backtestParams_.backtest_id(), backtestParams_.strategy_mode());
}

std::string CStrategyEngine::CheckRunResults() {
  const InstallDirs& dirs = GetInstallDirs();
  RunResultDb::Place place;
  place.installDir = dirs[InstallDirs::kInstall];
  place.pythonDir = dirs[InstallDirs::kPython];
  place.strategyId = strategyInfo_.strategy_id();
  place.backtestId = backtestParams_.backtest_id();
  place.mode = backtestParams_.strategy_mode();
  const auto writeType = exParams_.find("write_type");
  place.resume = writeType != exParams_.end() && writeType->second == "1";
  // The window of the texts themselves: every stored day must lie in it.
  if (IsBacktest()) {
    place.windowStartMs = plat::ChinaMidnight(plat::ChinaDate(startTime_)) * 1000;
    place.windowEndMs = endTime_ * 1000;
  }
  return results_.Check(place, [this](sqlite3* connection, int64_t lastDayMs) {
    ResumeStoredResults(connection, lastDayMs);
  });
}

void CStrategyEngine::ResumeStoredResults(sqlite3* connection, int64_t lastDayMs) {
  LoadEvaluateHistory(*evaluation_, connection);
  LoadProfitSums(*evaluation_, connection);
  if (!IsBacktest()) return;  // simulated and real runs keep their times
  // The day after the last day stored in any result table, so that no day is written twice (every
  // stored date was checked to be a day of the run's window).
  if (lastDayMs <= 0) return;
  startTime_ = lastDayMs / 1000 + 86400;
  results_.Resumed(lastDayMs, startTime_ > endTime_);
  const std::string saved = TimeToString(lastDayMs / 1000).substr(0, 10);
  QLOG_INFO_("续跑: 已保存到 {}, 从 {} 开始, 到 {} 结束", TimeToString(lastDayMs / 1000),
             TimeToString(startTime_), TimeToString(endTime_));
  if (results_.ResumeComplete()) {
    QLOG_INFO_("续跑: 回测已全部完成, 无需再运行");
    std::cout << "续跑: 回测已全部完成 (已保存到 " << saved << "), 无需再运行" << std::endl;
  }
  // The line naming the trading day the run goes on with waits for the market rules
  // (ResumeAtNightSession).
}

std::string CStrategyEngine::CheckRunRecord() { return results_.CheckRecord(exParams_); }

std::string CStrategyEngine::AcceptRun() {
  // The trade module begins the run's account inside the transaction that makes the tables: a
  // refusal of either leaves both as they were.
  std::string accountRefusal;
  std::string failure = results_.Open([&] { return accountRefusal = BeginTradeAccount(); });
  if (!failure.empty() && accountRefusal.empty()) failure = "CStrategyEngine::Run 启动失败: " + failure;
  if (failure.empty()) failure = results_.KeepRecord(exParams_);
  return failure;
}
