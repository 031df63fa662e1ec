// The data-center stand-in's test hooks: a record of the requests and rewritten answers, which
// tests get from a library they load into the process (README.md, "Test switches": preloaded
// with LD_PRELOAD, or linked into a test program). The stand-in only declares that library's entry,
// weak: in any other process it is null, and the hooks read nothing and do nothing.
#pragma once

class IRPCMessage;

// The hooks the test library hands out. Each never throws.
struct DatacenterTestHooks {
  // Notes one request (null request: type and sizes 0).
  void (*record)(const char* func, IRPCMessage* request);
  // Rewrites answer (which the caller keeps owning) as the test asks, and returns it.
  IRPCMessage* (*force)(const char* func, IRPCMessage* answer);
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

inline IRPCMessage* Force(const char* func, IRPCMessage* answer) {
  const DatacenterTestHooks* h = Hooks();
  return h ? h->force(func, answer) : answer;
}

}  // namespace dchooks
