// The backtest evaluation object as the strategy context hands it out.
//
// It carries what the daily performance figures need from day to day (order profits and counts,
// the daily total-asset, benchmark and date series). The engine creates it at start-up, owns it
// and releases it when it stops; holders of an IStrategyEstimate* borrow it and never delete it.
// The implementation and the figures live with the engine's metrics (StrategyEstimateImpl,
// CalcEvaluateInfo).
#pragma once

class IStrategyEstimate {
 public:
  virtual ~IStrategyEstimate() = default;
};
