// The trade object's calls into the test hooks (test_hooks.h): each does nothing in a process
// without the test library.
#include "trade_object.h"

namespace fillworks {

void TradeObject::OpenTestHooks() {
  const FillworksTestHooks* h = TestHooks();
  if (!h) return;
  // open answers null when no switch is set; the null state then makes the calls below that test
  // testState_ skip their hooks, even with the library loaded.
  testState_ = h->open();
  ownThread_ = testState_ && h->eventThread(testState_);
}

void TradeObject::CloseTestHooks() {
  // TestHooks() needs no null check here: a state comes from the library's own open, and the hooks
  // pointer is fixed at its first use.
  if (testState_) TestHooks()->close(testState_);
  testState_ = nullptr;
}

bool TradeObject::TestHooksActive() const {
  const FillworksTestHooks* h = TestHooks();
  if (!h) return false;
  // Forced answers belong to no single object, so they count even when testState_ is null.
  return (testState_ && (h->recordPath(testState_) || h->scripted(testState_))) || h->anyForced();
}

const char* TradeObject::RecordPath() const {
  return testState_ ? TestHooks()->recordPath(testState_) : nullptr;
}

void TradeObject::Record(const std::string& func, IRPCMessage* request) {
  if (testState_) TestHooks()->record(testState_, func.c_str(), request);
}

IRPCMessage* TradeObject::ScriptedNotice(int64_t t) {
  return testState_ ? TestHooks()->scriptedNotice(testState_, t) : nullptr;
}

bool TradeObject::ZeroAssetDay(int64_t t) const {
  return testState_ && TestHooks()->zeroAssets(testState_, ChinaDay(t));
}

void TradeObject::PauseForTest(const std::string& func) const {
  if (testState_) TestHooks()->pause(testState_, func.c_str());
}

// Needs no testState_. A replaced answer is released by the hook, so the caller must go on with
// the returned pointer only.
IRPCMessage* TradeObject::ForceAnswer(const std::string& func, IRPCMessage* answer) {
  const FillworksTestHooks* h = TestHooks();
  return h ? h->force(func.c_str(), answer) : answer;
}

}  // namespace fillworks
