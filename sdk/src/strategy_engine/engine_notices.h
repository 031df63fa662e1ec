// The trade-time notices of a run: the request "TradeTimeNoticeB" that tells the trade module the
// virtual clock's time, and the reading of the module's answer.
//
// The engine thread calls it (CStrategyEngine::TradeTimeNotice, engine_notices.cpp; Reset when
// the trade bridge is made). It owns the request (counted, built once per run and released by
// Reset or at its end). An answer it cannot use (none, the wrong size, an error status, no count,
// no text, a next run time that is not a positive number) ends the notice: NextRunTicks answers 0
// and the strategy hears nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class IRPCMessage;

class TradeNotices {
 public:
  // A new trade bridge: the request is dropped and made again by the next notice.
  void Reset();
  // The request for the time `ticks` (its seconds), made on first use for backtestId (a new UUID
  // when it is empty; the first id stays until Reset). Borrowed: valid until Reset.
  IRPCMessage* Request(const std::string& backtestId, int64_t ticks);
  // The next run time (ticks) an answer asks the clock to move back to, with a count: the notice
  // is shown to the strategy and repeats. 0 when the notice ends (an answer of the wrong size is
  // logged as an error).
  static int64_t NextRunTicks(IRPCMessage* answer);

 private:
  struct Releaser {
    void operator()(IRPCMessage* message) const;
  };
  std::unique_ptr<IRPCMessage, Releaser> request_;  // one count
  int64_t writtenMs_ = INT64_MIN;                   // the time (ms) the request's text holds
  std::ptrdiff_t writtenLength_ = 0;  // its length (0: none written, or too long for the field)
};
