// The start-up and shutdown steps of a run that belong to the engine's neighbours: the service
// host, the market rules, the trade bridge and the timetable. Each step is guarded: while its
// component is not part of the library it logs once that it is not available and leaves the
// engine in the state the later steps expect (times set, clock placed, no host, no trade API).
#include <ctime>

#include "CrashReport.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "strategy_engine/engine_startup.h"
#include "strategy_engine/strategy_engine.h"

void InstallCrashReportHandler() {
  // Reports go under "BugReport" of the installation's temporary directory, set by InitEngine.
  if (!crash::InstallCrashHandler()) QLOG_WARN_("crash report handler not installed");
}

void CStrategyEngine::InitAndRunMoudeMgr(const std::string& logDir) {
  // Service host: not part of the library yet, so no "qmxhost.json", client library, modules or
  // host timers; GetRPCClient answers null.
  QLOG_WARN_("ServiceMag not available: service host, client library and modules not started (log dir {})",
             logDir);
  // Market rules: no handle yet ("*ruledeskDataPtr" answers null).
  startTime_ = DateTimeToTime(backtestParams_.start_time());
  endTime_ = DateTimeToTime(backtestParams_.end_time());
  evaluation_ = std::make_shared<StrategyEstimateImpl>();
}

void CStrategyEngine::TradeMoudleInit() {
  // The trade bridge (trade-matching module, trade-event sink) is not part of the library yet.
  QLOG_WARN_("TradeMoudleInit: trade bridge not available, no trade API");
  // The clock: the run's start in a backtest, the wall clock otherwise.
  if (IsBacktest()) {
    clock_.store(startTime_ * cron_timer::kTicksPerSecond);
  } else {
    clock_.store(timers_.WallClock());
  }
}

void CStrategyEngine::QueryTradeDay() {}

void CStrategyEngine::SendTradeConfiguration() {
  if (!tradeApi_) return;  // "TradeInit" and "TradeFeeAndAmtInit" need the trade API
}

void CStrategyEngine::QueryInitialCash() {
  if (!tradeApi_) return;  // "TradeQryAssetsBForUser" needs the trade API
}

void CStrategyEngine::InstallTradeDayFilter() {}

void CStrategyEngine::SetDefSchedule() {}

void CStrategyEngine::OnTradeBegin(int /*market*/, int64_t /*timeMs*/) {
  if (!tradeApi_) return;  // trade begin is skipped without a trade API
}

void CStrategyEngine::RunHostTimers() {}  // no service host: no host timers

void CStrategyEngine::ShutdownHost() {}  // no service host to shut down

IRPC* CStrategyEngine::HostRpcFace() const { return nullptr; }

int CStrategyEngine::LastTradeDayBefore(int64_t /*ticks*/) const { return 0; }  // no trading days yet
