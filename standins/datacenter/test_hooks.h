// The data-center stand-in's test hooks: a record of the requests, rewritten answers, a request
// held once answered and a mark of each read of the store watcher (store_memory.h), which tests get from a library they load into the process (README.md,
// "Test switches": preloaded with LD_PRELOAD, or linked into a test program). The stand-in only
// declares that library's entry, weak: in any other process it is null, and the hooks read nothing
// and do nothing.
#pragma once

#include <cstdint>

class IRPCMessage;

// The hooks the test library hands out. Each never throws.
struct DatacenterTestHooks {
  // Notes one request (null request: type and sizes 0).
  void (*record)(const char* func, IRPCMessage* request);
  // Rewrites answer (which the caller keeps owning) as the test asks, and returns it.
  IRPCMessage* (*force)(const char* func, IRPCMessage* answer);
  // Holds the calling thread, its request of func answered, when a test asks it to.
  void (*pause)(const char* func);
  // Called by the store's watcher thread each time it has read and counted change events (changes:
  // its count now): from then on an engine instant sees what the events were of.
  void (*watched)(uint64_t changes);
};

extern "C" __attribute__((weak, visibility("default"))) const DatacenterTestHooks* qmx_datacenter_test_hooks();

namespace dchooks {

inline const DatacenterTestHooks* Hooks() {
  static const DatacenterTestHooks* const hooks =
      qmx_datacenter_test_hooks ? qmx_datacenter_test_hooks() : nullptr;
  return hooks;
}

inline void Record(const char* func, IRPCMessage* request) {
  if (const DatacenterTestHooks* h = Hooks()) h->record(func, request);
}

// The answer of a request as the test asks: rewritten, then held on the calling thread before it
// is returned (no lock of the stand-in is held here).
inline IRPCMessage* Force(const char* func, IRPCMessage* answer) {
  const DatacenterTestHooks* h = Hooks();
  if (!h) return answer;
  answer = h->force(func, answer);
  h->pause(func);
  return answer;
}

inline void Watched(uint64_t changes) {
  if (const DatacenterTestHooks* h = Hooks()) h->watched(changes);
}

}  // namespace dchooks
