// The run's outcome on its own: the first failure is kept, the counts of callback exceptions
// and of undefined callbacks belong to one run, and GetParam's texts follow them.
#include "strategy_engine/run_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RunOutcome, KeepsTheFirstFailureUntilTheNextRun) {
  struct Case {
    int firstCode;
    int keptCode;  // a failure without a code reads as -1
  };
  for (const Case& c : {Case{-1, -1}, Case{0, -1}, Case{2, 2}}) {
    SCOPED_TRACE(c.firstCode);
    RunOutcome outcome;
    EXPECT_EQ(outcome.Status(), 0);
    EXPECT_STREQ(outcome.Param("run_status"), "0");
    EXPECT_TRUE(outcome.Fail(c.firstCode, "first"));
    EXPECT_FALSE(outcome.Fail(-7, "second"));
    EXPECT_EQ(outcome.Status(), c.keptCode);
    EXPECT_EQ(outcome.Error(), "first");
    EXPECT_EQ(std::string(outcome.Param("run_status")), std::to_string(c.keptCode));
    EXPECT_STREQ(outcome.Param("run_error"), "first");
    outcome.Reset();
    EXPECT_EQ(outcome.Status(), 0);
    EXPECT_STREQ(outcome.Param("run_error"), "");
    EXPECT_TRUE(outcome.Fail(-3, "after the reset"));
    EXPECT_EQ(outcome.Status(), -3);
  }
}

TEST(RunOutcome, CountsCallbackExceptionsInSlotOrderPerRun) {
  RunOutcome outcome;
  EXPECT_EQ(outcome.CallbackExceptions(), "");
  EXPECT_STREQ(outcome.Param("callback_exceptions"), "");
  outcome.CountException("Notify");  // a notify that raised: after the callbacks
  outcome.CountException("OnStop");
  for (int i = 0; i < 3; ++i) outcome.CountException("OnBar");
  outcome.CountException("OnSomethingElse");  // no callback of the strategy: not counted
  EXPECT_EQ(outcome.CallbackExceptions(), "OnBar 3, OnStop 1, Notify 1");
  EXPECT_STREQ(outcome.Param("callback_exceptions"), "OnBar 3, OnStop 1, Notify 1");
  EXPECT_EQ(outcome.Param("no such name"), nullptr);
  // An undefined callback is reported once per run.
  EXPECT_TRUE(outcome.FirstUndefined("OnTick"));
  EXPECT_FALSE(outcome.FirstUndefined("OnTick"));
  EXPECT_TRUE(outcome.FirstUndefined("OnTimer"));
  outcome.Reset();
  EXPECT_EQ(outcome.CallbackExceptions(), "");
  EXPECT_TRUE(outcome.FirstUndefined("OnTick"));
}

}  // namespace
