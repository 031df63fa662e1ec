// The engine's use of the process's market rules: their set-up for a run and the checks against
// them, and the run's trading days. Engine thread, during start-up (LastTradeDayBefore: any
// thread, once the days are assigned).
#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "helper/helper.h"
#include "log/LogSpd.h"
#include "marketrule/DayFacts.h"
#include "marketrule/IMrHandle.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/trade_calendar.h"

std::string CStrategyEngine::InitMarketRules() {
  MarketRuleHolderRecord& holder = MarketRuleHolder();
  IRPC* client = host_ ? HostClient(*host_) : nullptr;
  if (client) client->AddRef();  // consumed by InitMarketRule
  results_.Inserts().Clear();    // kept on the connection that the accepted start replaces
  std::string refusal = InitMarketRule(holder, 2, client, env_);
  if (!refusal.empty()) return refusal;
  QLOG_INFO_("CStrategyEngine::Run mr加载完成");
  if (!strategy_) return std::string();
  // A strategy needs the rules and the calendar; research mode goes on without them.
  if (!MarketRulesReady(holder.handle))
    return std::string("市场规则未初始化, 无法运行策略 (env=\"") + env_ +
           "\"; \"local\" 需要市场规则主机程序, 回测请用 \"backtest\")" +
           (holder.loadFailure.empty() ? "" : ": " + holder.loadFailure);  // names the file that failed
  return CheckRunAgainstRules();
}

std::string CStrategyEngine::CheckRunAgainstRules() {
  IMrHandle* handle = MarketRuleHolder().handle;
  if (!MarketRulesReady(handle)) return std::string();
  const std::string benchmark = backtestParams_.benchmark();
  // The texts' own window (a resume may have moved the start since).
  const int64_t start = DateTimeToTime(backtestParams_.start_time());
  // A dated futures contract is known at the run's start (a backtest's contracts are those of its
  // dates), as the timetable takes it for "sys_benchmark".
  if (!benchmark.empty() && !dayfacts::KnownAt(handle, benchmark, start > 0 ? start : 0))
    return "benchmark \"" + benchmark + "\" 未知: 市场规则中没有这个代码";
  if (!IsBacktest()) return std::string();
  const std::string window =
      "[" + backtestParams_.start_time() + ", " + backtestParams_.end_time() + "]";
  MRERRINF err;
  const std::vector<int32_t> days = TradeDays(handle, "sz000001", plat::ChinaDate(start),
                                              plat::ChinaDate(endTime_), &err);
  // A calendar that cannot answer is refused where the data window is computed.
  if (err.code != 0) return std::string();
  if (days.empty()) return "回测区间 " + window + " 内没有交易日";
  // A resumed backtest goes on from the stored evaluation series, dated inside this window
  // (CheckRunResults): a trading day missing inside it would shift every later figure.
  return evaluation_ ? runcheck::MissingEvaluationDay(days, evaluation_->Dates(), results_.DbPath())
                     : std::string();
}

void CStrategyEngine::QueryTradeDay() {
  calendar_.SetRunWindow(startTime_, endTime_);
  IMrHandle* handle = MarketRuleHolder().handle;
  if (!handle) {
    QLOG_ERROR_("查询交易日失败 data={}", "市场规则句柄为空");
    return;
  }
  const int64_t now = std::time(nullptr);
  const int32_t startDay = plat::ChinaDate(DateTimeToTime(backtestParams_.start_time()) - 2592000);
  int32_t endDay = plat::ChinaDate(endTime_ != 0 ? endTime_ : now);
  const int mode = backtestParams_.strategy_mode();
  if (mode == vrk::stragegy::MODE_SIMULA || mode == vrk::stragegy::MODE_REAL)
    endDay = plat::ToChina(now).year * 10000 + 1231;
  MRERRINF err;
  const std::vector<int32_t> written = TradeDays(handle, "sz000001", startDay, endDay, &err);
  calendar_.Assign(std::set<int32_t>(written.begin(), written.end()));
  if (const int32_t evening = calendar_.EndNightEvening()) {
    // The days end with the end day: whether the evening of the night session the end lies in
    // (the end day's, or the day's before for an end in the small hours) holds one the whole
    // calendar tells.
    tradingDays_.SetHandle(handle);
    const std::vector<int32_t>& all = tradingDays_.Days();
    calendar_.SetEndEveningTrades(tradeday::EveningHasNightSession(
        evening, [&](int32_t d) { return std::binary_search(all.begin(), all.end(), d); }));
  }
  if (err.code == 0) {
    QLOG_INFO_("交易日设置 {}", calendar_.Joined(", "));
  } else {
    QLOG_WARN_("查询交易日失败 data={}", err.msg);
  }
}

int CStrategyEngine::LastTradeDayBefore(int64_t ticks) const {
  return calendar_.LastTradeDay(ticks);
}
