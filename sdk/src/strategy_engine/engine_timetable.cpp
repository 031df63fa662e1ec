// The run's daily timetable and the bodies of its timers: the day filter, the slots of every
// trading day laid out as one-shot timers (timetable.h computes them) with the stop timer, and
// what each timer does on the engine thread (bars, market events, trade begin and end; the
// evaluation is daily_evaluate.cpp's, the notices engine_notices.cpp's).
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "helper/helper.h"
#include "log/LogSpd.h"
#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/strategy_calls.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/test_points.h"
#include "strategy_engine/timetable.h"
#include "trade_api/trade_api_simula.h"

void CStrategyEngine::InstallTradeDayFilter() {
  timers_.SetFilter([this](int64_t ticks) { return calendar_.TradeDayFilter(ticks); });
}

void CStrategyEngine::SetDefSchedule() {
  const int mode = backtestParams_.strategy_mode();
  {
    std::lock_guard<std::mutex> lock(dayBenchmarkMu_);
    dayBenchmark_ = TimetableBenchmark(exParams_);
  }
  tradingDays_.SetHandle(MarketRuleHolder().handle);
  dataDriven_ = backtestParams_.driver_by_data();
  if (dataDriven_ && IsBacktest()) {
    // Nothing in a backtest advances the data time, so the clock would never move.
    QLOG_WARN_("回测不支持行情驱动(driver_by_data): 按时间驱动运行");
    dataDriven_ = false;
  }
  if ((mode == vrk::stragegy::MODE_SIMULA || mode == vrk::stragegy::MODE_REAL || IsBacktest()) &&
      !dataDriven_)
    AddMRTimePoint();
  // The stop timer names one exact second. An end that already lies behind the clock (a live run
  // whose end_time has passed) would sit in the past for ever, and every pass of the manager would
  // fire everything after it with skip: it is left out.
  const std::string stopCron = TimeToCron(backtestParams_.end_time());
  const int64_t endTicks = DateTimeToTime(backtestParams_.end_time()) * cron_timer::kTicksPerSecond;
  auto stop =
      endTicks > timers_.BaseTime()
          ? timers_.AddCronTimer(
                stopCron,
                [this] {
                  endTimePassed_ = true;
                  NoteEndReached();
                  QLOG_INFO_("执行结束任务回调 {}", TimeToString(Now()));
                },
                0)
          : nullptr;
  if (!stop)
    QLOG_WARN_("结束任务未设置: end_time \"{}\" 已过或格式有误", backtestParams_.end_time());
  if (dataDriven_) {
    QLOG_INFO_("策略订阅行情,开始启动行情驱动策略运行");
  } else {
    QLOG_INFO_("策略未订阅行情,强制设置为时间驱动模式");
  }
}

void CStrategyEngine::AddMRTimePoint() {
  const auto freq = exParams_.find("frequency");
  std::string warning;
  const int64_t frequencyMs =
      BarFrequencyMs(freq != exParams_.end() ? &freq->second : nullptr, &warning);
  if (!warning.empty()) {
    // On standard error as well, like the texts' unknown keys: the run has no bars it asked for.
    std::cerr << "警告: " << warning << std::endl;
    QLOG_WARN_("{}", warning);
  }
  const std::string benchmark = TimetableBenchmark(exParams_);

  // Each day's sessions are those of the benchmark's rules in force on it.
  DayPlans plans;
  IMrHandle* handle = MarketRuleHolder().handle;
  if (MarketRulesReady(handle)) {
    plans = ReadDayPlans(handle, benchmark, LocalDate(startTime_), calendar_.Days(),
                         plat::ChinaDate(timetable_detail::FirstDayMs(startTimeMs_) / 1000));
  }
  if (const SessionPlan* night = MarkNightDays(calendar_, plans)) {
    QLOG_INFO_("第一个交易时段结束时间小于起始时间，判断是期货夜盘{},{}", night->sessions.front().begin,
               night->sessions.front().end);
  }
  // The timers go in by batches, each under one hold of the manager's lock.
  constexpr size_t kBatch = 256;
  std::vector<TimerManager::DetachedTimer> batch;
  batch.reserve(kBatch);
  auto flush = [&] {
    timers_.AddDetachedLaterTimers(batch);
    batch.clear();
  };
  // The end day's close and evaluation moment: an end at or after that close still stores the day.
  const int32_t endDay = plat::ChinaDate(endTime_);
  endDayEvaluationMs_ = 0;
  endDayCloseMs_ = 0;
  std::vector<int32_t> evaluated;  // the dates of the evaluations laid out, ascending
  LayOutDays(calendar_, plans, frequencyMs, startTimeMs_, [&](const TimetableSlot& slot) {
    if ((slot.kind == SlotKind::kTradeEnd || slot.kind == SlotKind::kEvaluate) &&
        plat::ChinaDate(slot.momentMs / 1000) == endDay)
      (slot.kind == SlotKind::kTradeEnd ? endDayCloseMs_ : endDayEvaluationMs_) = slot.momentMs;
    if (slot.kind == SlotKind::kEvaluate) evaluated.push_back(plat::ChinaDate(slot.momentMs / 1000));
    const int64_t delayMs = slot.momentMs - startTimeMs_;
    batch.push_back(
        {delayMs, slot.kind == SlotKind::kBar ? BarCallback(slot) : SlotCallback(slot)});
    if (batch.size() == kBatch) flush();
  });
  flush();
  // The trading days the run stores: those of its evaluations, the end day only when the run
  // reaches its close (an end before it stores no end day).
  if (!evaluated.empty() && evaluated.back() == endDay && (endDayCloseMs_ == 0 || endTime_ * 1000 < endDayCloseMs_))
    evaluated.pop_back();
  firstStoredDay_.store(evaluated.empty() ? 0 : evaluated.front());
  lastStoredDay_.store(evaluated.empty() ? 0 : evaluated.back());
}

inline cron_timer::Callback CStrategyEngine::BarCallback(const TimetableSlot& slot) {
  DCBarAns* bar = slot.bar.get();
  // Kept with the run (one per session and day); the timers hold the raw record.
  if (barRecords_.empty() || barRecords_.back() != slot.bar) barRecords_.push_back(slot.bar);
  return [this, bar] { OnBarTimer(bar); };
}

cron_timer::Callback CStrategyEngine::SlotCallback(const TimetableSlot& slot) {
  const int64_t ms = slot.momentMs;
  switch (slot.kind) {
    case SlotKind::kMarketEvent: {
      const char* name = slot.event;
      if (InfoLines())
        QLOG_INFO_("增加市场事件B {} name={} tm={}", TimeToString(ms / 1000), name, ms);
      return [this, name] { OnMarketEvent(name); };
    }
    // A callback of at most two words is kept by std::function without an allocation: the usual
    // markets (1 and 2) are spelt out rather than captured.
    case SlotKind::kTradeBegin: {
      const int market = slot.market;
      if (market == 1) return [this, ms] { OnTradeBegin(1, ms); };
      if (market == 2) return [this, ms] { OnTradeBegin(2, ms); };
      return [this, market, ms] { OnTradeBegin(market, ms); };
    }
    case SlotKind::kTradeEnd: {
      const int market = slot.market;
      if (market == 1) return [this, ms] { OnTradeEnd(1, ms); };
      if (market == 2) return [this, ms] { OnTradeEnd(2, ms); };
      return [this, market, ms] { OnTradeEnd(market, ms); };
    }
    case SlotKind::kBar:
      return BarCallback(slot);
    case SlotKind::kNotice:
      return [this] { TradeTimeNotice(clock_.load()); };
    case SlotKind::kEvaluate:
      return [this, ms] { OnDailyEvaluate(ms); };
  }
  return nullptr;
}

void CStrategyEngine::OnMarketEvent(const char* name) {
  CAutoRel<RPCMessage> message(new RPCMessage());
  message->SetFuncName(name);
  if (InfoLines())
    QLOG_INFO_("市场关键节点事件通知 {} name={}", TicksToString(clock_.load()), name);
  IStrategy* strategy = strategy_;
  IStrategyContext* ctx = context_;
  if (strategy && ctx) CallStrategy("OnEventNotify", [&] { strategy->OnEventNotify(ctx, message.get()); });
  TradeTimeNotice(clock_.load());
}

void CStrategyEngine::SetOnBarFlag(char value) {
  // One character in place while the entry holds one (it always does unless a strategy wrote it).
  if (isOnBar_->size() == 1) {
    (*isOnBar_)[0] = value;
  } else {
    isOnBar_->assign(1, value);
  }
}

void CStrategyEngine::OnBarTimer(DCBarAns* bar) {
  bar->time = static_cast<uint32_t>(clock_.load() / cron_timer::kTicksPerSecond);
  if (InfoLines())
    QLOG_INFO_("HQDataNotify::OnBar Now={} bartime={} open={} low={}", TimeToString(Now()),
               bar->time, bar->open, bar->low);
  const int64_t barTicks = static_cast<int64_t>(bar->time) * cron_timer::kTicksPerSecond;
  TradeTimeNotice(barTicks);
  IStrategy* strategy = strategy_;
  IStrategyContext* ctx = context_;
  if (strategy && ctx) {
    SetOnBarFlag('1');
    CallStrategy("OnBar", [&] { strategy->OnBar(ctx, bar); });
    SetOnBarFlag('0');
  }
  TradeTimeNotice(barTicks);
}

void CStrategyEngine::OnTradeBegin(int market, int64_t timeMs) {
  if (InfoLines()) QLOG_INFO_("交易开始通知 market={} {}", market, TimeToString(timeMs / 1000));
  if (!tradeObject_) return;  // no one to hear it (the bridge would log its error line each time)
  TradeBegin(market, timeMs, strategyInfo_.strategy_id(), backtestParams_.backtest_id(), tradeApi_);
}

void CStrategyEngine::OnTradeEnd(int market, int64_t timeMs) {
  if (InfoLines()) QLOG_INFO_("交易结束通知 market={} {}", market, TimeToString(timeMs / 1000));
  if (!tradeObject_) return;
  std::string failure;
  TradeEnd(market, timeMs, strategyInfo_.strategy_id(), backtestParams_.backtest_id(), tradeApi_,
           &failure);
  // The module could not store the day's account snapshot: the day's evaluation stores nothing.
  if (!failure.empty() && tradeEndFailure_.empty()) tradeEndFailure_ = failure;
  TestPoint("trade_end", nullptr);
}
