// The module's one way to the engine's market-rule handle: a process-wide context built on first
// use and kept until process exit.
//
// GetMarketRuleContext asks the engine of the process once (GetStrategyEngine -> GetContext ->
// GetParams("*ruledeskDataPtr", "")) and keeps the handle and the calendar's non-trading days up
// to the day of that call, and the calendar's trading days from their first use on. None is
// refreshed: a later handle, or a run past midnight, is not seen. After a run (or research mode)
// has ended, when the engine has no context any more, the context is built from the handle that
// run published (NoteRunMarketRules): the engine keeps every handle until process exit, so every
// market-rule function answers after the run as during it. Callers hold the interpreter lock,
// which guards the answers the context keeps (the calendar has a lock of its own).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "marketrule/DayFacts.h"
#include "marketrule/TradingDay.h"

class IMrHandle;
class IStrategyContext;
class IStrategyEngine;

namespace tl {

struct MarketRuleContext {
  // Built from the given engine (GetMarketRuleContext passes the process's): the handle of its
  // context, or without a context the handle a run of the process published
  // (NoteRunMarketRules). Throws std::runtime_error when the engine is null, or has no context
  // and no run published a handle, or its context publishes none; the handle is not called then.
  explicit MarketRuleContext(IStrategyEngine* engine);
  // Clears handle without calling it (the handle is the engine's).
  ~MarketRuleContext();
  MarketRuleContext(const MarketRuleContext&) = delete;
  MarketRuleContext& operator=(const MarketRuleContext&) = delete;

  // The engine's market-rule handle: borrowed, never null after construction, never released.
  IMrHandle* handle = nullptr;
  // Non-trading days from the calendar's first day to the day of construction, ascending: the
  // seconds since 1970 of each day's midnight in China time (low 32 bits, unsigned). Empty, with
  // a warning logged, when the handle answers no day, fails, or has more than 10000.
  std::vector<uint64_t> noTradingDays;
  // The handle's trading days, read whole on first use and kept (with the night sessions of the
  // codes asked): what every trade-date question of the module runs on.
  tradeday::Calendar calendar;
  // GetTotalFzNum's last answer per code: the trading day it counted (under the night session
  // begin it was asked with) and its minutes.
  struct DayMinutes {
    int32_t day = 0;
    int32_t night = 0;
    int32_t minutes = 0;
  };
  std::unordered_map<std::string, DayMinutes> dayMinutes;
  // TradingDayUpTo's last answer: the date asked and the trading day answered (date 0: none yet).
  struct DayUpTo {
    int32_t date = 0;
    int32_t day = 0;
  };
  DayUpTo tradingDayUpTo;
  // DayMinutesFrom's last answer per code: the trading day asked and the second of the day from
  // which its minute bars are read (date 0: none yet).
  struct MinutesFrom {
    int32_t date = 0;
    int32_t from = 0;
  };
  std::unordered_map<std::string, MinutesFrom> minutesFrom;
  // GetTradeDate's last trading day of each futures contract asked (TradeRule::lastTradeDate; 0:
  // none), kept under the code and the contract year it names then.
  dayfacts::LastTradeDays lastTradeDays;
};

// The process-wide context, built on the first successful call. A failed construction (see the
// constructor) leaves it unbuilt and throws; the next call tries again from the start.
MarketRuleContext& GetMarketRuleContext();
// The process-wide context when it is built and on handle, else nullptr; never builds it.
MarketRuleContext* BuiltMarketRuleContextOf(const IMrHandle* handle);

// Notes the market-rule handle the engine's context ctx publishes (a run's or research mode's),
// the first one not null, for a context built once ctx is gone. Never throws.
void NoteRunMarketRules(IStrategyContext* ctx);

// The moment the snapshot and the price limits read the bars at when the engine of the process
// runs research mode, whose clock never moves: the moment asked (`asked`, seconds), as a backtest
// whose clock stood there reads them. INT64_MAX otherwise: in a run the data service cuts every
// read at the engine's clock itself.
int64_t ResearchMoment(int64_t asked);

// Fills ctx.noTradingDays from ctx.handle (one query of at most 10000 days). Never throws but on
// memory exhaustion.
void InitNoTradingDays(MarketRuleContext& ctx);

}  // namespace tl
