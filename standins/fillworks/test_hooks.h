// The trade-matching stand-in's test hooks: a record of the requests, scripted notices, days of
// zero assets, events from a thread of the stand-in, forced answers, the count of answers alive
// and a request held in the middle of its call. Tests get them from a library they load into the process (README.md, "Test switches":
// preloaded with LD_PRELOAD, or linked into a test program); the stand-in only declares that
// library's entry, weak: in any other process it is null, and the hooks read nothing, take no
// lock and do nothing. The trade object's calls into them are its members in test_hooks.cpp.
#pragma once

#include <cstdint>

#include "rpc/RPCMessage.h"

// The hooks the test library hands out; any thread may call them, none throws. `state` is what
// `open` gave one trade object.
struct FillworksTestHooks {
  // The switches a new trade object takes (null: none set); `close` frees them.
  void* (*open)();
  void (*close)(void* state);
  // Whether the object delivers its events from a thread of its own.
  bool (*eventThread)(const void* state);
  // The file requests are recorded in (null: none).
  const char* (*recordPath)(const void* state);
  // Appends the line of one request to that file.
  void (*record)(void* state, const char* func, IRPCMessage* request);
  // Whether scripted notice answers are left.
  bool (*scripted)(const void* state);
  // The next scripted answer of a notice at t (ms; null when none is left).
  IRPCMessage* (*scriptedNotice)(void* state, int64_t t);
  // Whether the asset query of the China day answers a total of 0.
  bool (*zeroAssets)(const void* state, int64_t chinaDay);
  // Whether a test forces the answer of any function.
  bool (*anyForced)();
  // The answer replaced as the test forces it for func (answer released), or answer itself.
  IRPCMessage* (*force)(const char* func, IRPCMessage* answer);
  // An answer of the stand-in made (+1) or gone (-1).
  void (*counted)(int delta);
  // Called by a request of func once it is answered and the books' lock let go, before its events
  // are delivered: holds the calling thread there when a test asks it to.
  void (*pause)(const void* state, const char* func);
};

extern "C" __attribute__((weak, visibility("default"))) const FillworksTestHooks* qmx_fillworks_test_hooks();

namespace fillworks {

// The test library's hooks; null in a process without it.
inline const FillworksTestHooks* TestHooks() {
  static const FillworksTestHooks* const hooks =
      qmx_fillworks_test_hooks ? qmx_fillworks_test_hooks() : nullptr;
  return hooks;
}

// Every answer of the stand-in: counted while alive, for the tests.
class CountedMessage final : public RPCMessage {
 public:
  CountedMessage() {
    if (const FillworksTestHooks* h = TestHooks()) h->counted(1);
  }
  ~CountedMessage() override {
    if (const FillworksTestHooks* h = TestHooks()) h->counted(-1);
  }
};

}  // namespace fillworks
