// The run's trade bridge: the clock's start for the run mode, the bridge over the trade-matching
// module with the trade-event sink, and the trade configuration and initial cash sent after
// OnInit. Engine thread, during start-up.
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include "helper/helper.h"
#include "log/LogSpd.h"
#include "platform/china_time.h"
#include "proto_json.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"
#include "strategy_engine/host_bridge.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/test_points.h"
#include "strategy_engine/timetable.h"
#include "strategy_engine/trade_calendar.h"
#include "svc/svc_module.h"
#include "trade_api/trade_api_simula.h"

void CStrategyEngine::TradeMoudleInit(SmartPtr<TradeApiSimulaImpl>& bridge, SmartPtr<EventNotify>& sink) {
  // The clock: the run's start in a backtest, the wall clock (and the current second as the
  // start) otherwise.
  startTimeMs_ = startTime_ * 1000;
  if (IsBacktest()) {
    QLOG_INFO_("CStrategyEngine::Run 回测模式, 设置初始时间 {}", backtestParams_.start_time());
    clock_.store(startTime_ * cron_timer::kTicksPerSecond);
  } else if (backtestParams_.strategy_mode() == vrk::stragegy::MODE_SIMULA ||
             backtestParams_.strategy_mode() == vrk::stragegy::MODE_REAL) {
    QLOG_INFO_("CStrategyEngine::Run 实盘或仿真模式, 设置初始时间 {}", startTime_);
    // The client library's object is an IClientManager; what it reports is not used.
    if (IRPC* client = host_ ? HostClient(*host_.get()) : nullptr) {
      int32_t code = 0;
      char text[1024] = {};
      static_cast<IClientManager*>(client)->PrepareLiveRun(&code, text, sizeof text, kLiveRunKind);
    }
    startTime_ = std::time(nullptr);
    startTimeMs_ = startTime_ * 1000;
    clock_.store(timers_.WallClock());
  }
  notices_.Reset();
  bridge = SmartPtr<TradeApiSimulaImpl>::Adopt(new TradeApiSimulaImpl(HostRpcFace()));
  IRPC* client = host_ ? HostClient(*host_.get()) : nullptr;
  // The module keeps its files under the installation: its text names the absolute directories.
  bridge->Init(qmxproto::WithTextMembers(backtestJson_, {{"install_path", installDir_}, {"run_path", runDir_}}),
               client, MarketRuleHolder().handle);
  TestPoint("trade_init", nullptr);
  // Orders of the days stored before (a resume's) are never stored again; the days this run
  // stores are known once the timetable is laid out.
  const int64_t resumedAfter = results_.ResumedAfterMs();
  lastEvaluationMs_.store(IsBacktest() && resumedAfter > 0
                              ? (resumedAfter / 1000 + kEvaluateSeconds) * 1000
                              : 0);
  firstStoredDay_.store(0);
  lastStoredDay_.store(0);
  if (IsBacktest()) {
    tradingDays_.SetHandle(MarketRuleHolder().handle);
    bridge->SetOrderClock([this] { return OrderInstantNow(); });
  }
  if (IsBacktest() && !backtestParams_.trade_time_notice())
    bridge->SetFirstOrderWarning(
        "\"trade_time_notice\" 不为 true: 引擎不发交易时间通知, 任何委托都不会成交 (回测文本中设 \"trade_time_notice\": true)");
  sink = SmartPtr<EventNotify>::Adopt(
      new EventNotify([this](IRPCMessage* event) { OnTradeEvent(event); }, InfoLines()));
  TestPoint("trade_sink", nullptr);
  bridge->SetTradeNotify(sink.get());
}

OrderInstant CStrategyEngine::OrderInstantNow() const {
  OrderInstant now;
  now.nowSeconds = clock_.load() / cron_timer::kTicksPerSecond;
  // The instant as text only for a refusal: an accepted order pays no formatting.
  if (stopped_.load()) {
    now.closed = RunEndedRefusal(now.nowSeconds);
    return now;
  }
  // The days stored and to be stored: an order of another trading day would never be (the trading
  // day of the order's security: a night session's is the next one).
  const int64_t stored = lastEvaluationMs_.load();
  if (stored > 0) {
    now.storedAtSeconds = stored / 1000;
    now.storedDay = plat::ChinaDate(now.storedAtSeconds);  // an evaluation is of its own date
  }
  now.firstDay = firstStoredDay_.load();
  now.lastDay = lastStoredDay_.load();
  now.tradingDay = [this](std::string_view code, int64_t seconds) { return tradingDays_.DayOf(code, seconds); };
  return now;
}

void CStrategyEngine::ResumeAtNightSession() {
  const int64_t resumedAfter = results_.ResumedAfterMs();
  const RunRecord::Part* exParams = results_.StoredExParams();
  const auto writeType = exParams_.find("write_type");
  if (strategy_ && IsBacktest() && resumedAfter <= 0 && writeType != exParams_.end() && writeType->second == "1") {
    // Nothing stored to go on from: the whole backtest runs, which a resume must not leave unsaid.
    std::error_code ec;
    const std::string& db = results_.DbPath();
    std::cerr << "续跑: " << (std::filesystem::exists(db, ec) ? "结果数据库 " + db + " 中没有已保存的交易日"
                                                              : "没有结果数据库 " + db)
              << ", 从头运行整个回测, 从 " << TimeToString(startTime_).substr(0, 10) << " 开始" << std::endl;
  }
  if (!IsBacktest() || resumedAfter <= 0 || results_.ResumeComplete()) return;
  // The trading day the run goes on with: the calendar's next after the last one stored.
  const int64_t next = resumedAfter / 1000 + 86400;  // the start without a night session
  tradeday::Calendar calendar(MarketRuleHolder().handle);
  const int32_t nextDay = calendar.DayAfter(plat::ChinaDate(resumedAfter / 1000));
  std::cout << "续跑: 已保存到 " << TimeToString(resumedAfter / 1000).substr(0, 10) << ", 从 "
            << (nextDay > 0 ? DashedDate(nextDay) : TimeToString(next).substr(0, 10)) << " 继续运行" << std::endl;
  if (!exParams) return;
  const std::string benchmark = TimetableBenchmark(*exParams);
  if (tradeday::NightSessionBegin(MarketRuleHolder().handle, benchmark, plat::ChinaDate(next)) ==
      tradeday::kNoNightSession)
    return;
  startTime_ = resumedAfter / 1000 + kEvaluateSeconds;
  QLOG_INFO_("续跑: 基准 {} 有夜盘, 从 {} 的评估之后开始 (其夜盘属于下一交易日)", benchmark, TimeToString(startTime_));
}

int64_t CStrategyEngine::TradeAccountStart() const {
  const int64_t resumedAfter = results_.ResumedAfterMs();
  return IsBacktest() && resumedAfter > 0 ? resumedAfter / 1000 + 86400 : startTime_;
}

std::string CStrategyEngine::CostParamsRefusal() {
  std::string refusal = CostParamRefusal(exParams_);
  // The module books the cash the cost request carries; the evaluation starts from this one.
  if (refusal.empty() && IsBacktest())
    refusal = runcheck::ChangedInitialCashRefusal(backtestParams_.initial_cash(),
                                                  runcheck::InitialCashText(backtestJson_));
  return refusal.empty() ? refusal : "CStrategyEngine::Run 启动失败: " + refusal;
}

std::string CStrategyEngine::SendTradeCosts() {
  if (results_.ResumeComplete()) return std::string();  // nothing left to trade
  const TradeParams params(exParams_.begin(), exParams_.end());
  // The cash as the run's text writes it, digit for digit (a double would change the 17th); a
  // cash changed in OnInit as "%f" writes it, which CostParamsRefusal made sure the field holds.
  const std::string cash =
      runcheck::InitialCashField(backtestParams_.initial_cash(), runcheck::InitialCashText(backtestJson_));
  std::string error;
  // Without a trade object no answer comes, and the run goes on without one as before.
  if (SendTradeFeeAndAmtInit(strategyInfo_.strategy_id(), backtestParams_.backtest_id(), cash, params, tradeApi_,
                             &error) ||
      error.empty())
    return std::string();
  // A run never trades on other costs than it was given, none included.
  return "CStrategyEngine::Run 启动失败: 交易模块拒绝了费用设置 (TradeFeeAndAmtInit): " + error;
}

std::string CStrategyEngine::BeginTradeAccount() {
  if (results_.ResumeComplete()) return std::string();
  const TradeParams params(exParams_.begin(), exParams_.end());
  std::string error;
  if (SendTradeInit(strategyInfo_.strategy_id(), backtestParams_.backtest_id(), TradeAccountStart(), endTime_, params,
                    tradeApi_, &error) ||
      results_.ResumedAfterMs() <= 0 || error.empty())
    return std::string();
  // The trade module goes on from its account snapshot of the last stored day; without it the
  // account would start again at the initial cash and order ids would repeat.
  return std::string(runcheck::kResumeRefused) + "交易模块的账户快照与结果数据库 (已保存到 " +
         TimeToString(results_.ResumedAfterMs() / 1000).substr(0, 10) + ") 不一致: " + error;
}

void CStrategyEngine::QueryInitialCash() {
  const double total = QueryAssetsForUser(startTime_, strategyInfo_.strategy_id(),
                                          backtestParams_.backtest_id(), tradeApi_, nullptr);
  if (evaluation_) evaluation_->initialAsset = total;
  backtestParams_.set_initial_cash(total);
}
