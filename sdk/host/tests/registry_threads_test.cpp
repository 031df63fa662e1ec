// The registry under several threads at once: registrations, look-ups, calls and queries.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HostService.h"
#include "test_objects.h"

namespace {

std::atomic<int> g_calls{0};

IRPCMessage* CountingSync(svc::IRunTime*, IRPCMessage*, void* param) {
  g_calls.fetch_add(1);
  static_cast<std::atomic<int>*>(param)->fetch_add(1);
  return nullptr;
}

TEST(RegistryThreads, RegisterLookUpAndCallConcurrently) {
  CHostService reg;
  constexpr int kThreads = 4, kNames = 200;
  std::vector<CountedObject> objects(kThreads);
  std::vector<std::atomic<int>> perThread(kThreads);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      char err[64];
      for (int i = 0; i < kNames; ++i) {
        const std::string fn = "mod" + std::to_string(t) + "/f" + std::to_string(i);
        reg.RegisterProcess(nullptr, err, sizeof err, fn.c_str(), 0, &CountingSync, &perThread[t]);
        // The same shared names from every thread: replacements race with look-ups.
        reg.RegisterObject(nullptr, err, sizeof err, "shared", &objects[t]);
        reg.RegisterProcess(nullptr, err, sizeof err, ("alias" + std::to_string(t)).c_str(), ("/" + fn).c_str());
        // Call a function of the neighbouring thread when it is there already.
        const std::string other = "mod" + std::to_string((t + 1) % kThreads) + "/f" + std::to_string(i);
        if (auto e = reg.FindRegistration(other.c_str()); e && e->kind == ProcessKind_Sync) {
          e->SyncFn()(nullptr, nullptr, e->param);
          found.fetch_add(1);
        }
        if (auto e = reg.FindRegistration(("alias" + std::to_string(t)).c_str())) e->SyncFn()(nullptr, nullptr, e->param);
        if (IObject* o = reg.QueryObject(err, sizeof err, "shared")) o->Release();
        reg.GetParam("shared");
        reg.IsModuleReady("mod");
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kNames; ++i) {
      auto e = reg.FindRegistration(("mod" + std::to_string(t) + "/f" + std::to_string(i)).c_str());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->param, &perThread[t]);
    }
  EXPECT_EQ(g_calls.load(), found.load() + kThreads * kNames);
  // Exactly one object holds the registry's reference; every other reference was given back.
  int total = 0;
  for (auto& o : objects) total += o.Ref();
  EXPECT_EQ(total, kThreads + 1);
  reg.Clear();
  for (auto& o : objects) EXPECT_EQ(o.Ref(), 1);
}

}  // namespace
