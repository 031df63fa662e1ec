// Test hooks of the trade-matching stand-in: what the FILLWORKS_* environment switches and the
// exported FillworksForceAnswer and FillworksLiveAnswers give tests (definitions in
// test_hooks.cpp, with the trade object's hook members: the request record, the scripted notices,
// the days of zero assets, the forced answers). Process-wide state is guarded by its own locks;
// any thread may call these; nothing throws but on memory exhaustion.
#pragma once

#include <cstddef>
#include <string>

#include "answers.h"
#include "rpc/RPCMessage.h"

namespace fillworks {

// Every answer of the stand-in: counted while alive (FillworksLiveAnswers).
class CountedMessage final : public RPCMessage {
 public:
  CountedMessage();
  ~CountedMessage() override;
};

// The stand-in's answers (and events) not yet released.
int64_t LiveAnswers();

// Whether a test forced the answer of any function (FillworksForceAnswer).
bool AnyForcedAnswer();

// One scripted answer of "TradeTimeNoticeB" (FILLWORKS_SCRIPT).
struct Scripted {
  bool repeat = false;
  std::string count, text, next, status;
  size_t size = kNoticeAnsSize;
};

}  // namespace fillworks
