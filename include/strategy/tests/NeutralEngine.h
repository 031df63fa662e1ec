// An engine for tests that answers every call neutrally: Now() gives `now`, GetContext() gives
// `context`, everything else 0, "" or nothing. A test sets the members or overrides what else it
// needs.
#pragma once

#include "strategy/IStrategyEngine.h"

namespace qmxtest {

class NeutralEngine : public IStrategyEngine {
 public:
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Run(IStrategy*, const char*, const char*) override { return 0; }
  void SetParams(const char*, const char*, const char*) override {}
  const char* GetParams(const char*, const char*) override { return ""; }
  void Stop() override {}
  int Schedule(const char*) override { return 0; }
  int Timer(int, int) override { return 0; }
  void TimerStop(int) override {}
  int Now() override { return now; }
  int LastTradeDay() override { return 0; }
  const char* GetTradeList() override { return ""; }
  void SkipTime(int, bool) override {}
  IStrategyContext* GetContext() override { return context; }
  int now = 0;
  IStrategyContext* context = nullptr;
};

}  // namespace qmxtest
