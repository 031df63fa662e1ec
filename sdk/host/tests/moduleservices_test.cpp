// A module's view of the runtime services: what it reaches through the registry
// (svc::IService::LogOpen, SharedMemoryCreate/Open) and "/sys/timer", with a small host that
// serves them the way the host object does.
#include <gtest/gtest.h>

#include <mutex>

#include "HostService.h"
#include "LogImpl.h"
#include "SharedMemoryImpl.h"
#include "TimerImpl.h"
#include "log_capture.h"

namespace {

// Creates the timer on the first query and shares it afterwards; log and memory objects are new on
// each call.
class ServicesHost final : public IHostRuntime {
 public:
  ~ServicesHost() {
    if (m_timer) m_timer->Release();
  }
  IObject* QuerySystemObject(const std::string& path) override {
    if (path != "/sys/timer") return nullptr;
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_timer) m_timer = new TimerImpl;
    // One reference for the caller on top of the host's own, which the destructor drops.
    m_timer->AddRef();
    return m_timer;
  }
  bool AddModule(const std::string&, void*) override { return false; }
  svc::ILog* LogOpen(const char* fileName) override { return LogImpl::Create(fileName); }
  svc::ISharedMemory* SharedMemoryCreate(size_t size) override { return SimpleSharedMemoryImpl::Create(size); }

  // Borrowed pointer without an added reference; null until "/sys/timer" has been queried.
  TimerImpl* Timer() { return m_timer; }

 private:
  std::mutex m_mu;
  TimerImpl* m_timer = nullptr;
};

// Lives on the test's stack, so AddRef and Release do nothing and the timer cannot delete it.
struct EveryTime final : svc::ITimerCallback {
  int calls = 0;
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  int64_t OnTimer(intptr_t, intptr_t, int64_t) override {
    ++calls;
    return 1;
  }
};

TEST(ModuleServices, ReachedThroughTheRegistry) {
  LogCapture capture;
  ServicesHost host;
  CHostService registry;
  registry.SetHostRuntime(&host);
  char err[128] = "";

  IObject* obj = registry.QueryObject(err, sizeof err, "/sys/timer");
  ASSERT_NE(obj, nullptr);
  // GetParam carries the interface pointer itself in its const char* result; it is not text.
  auto* timer = reinterpret_cast<svc::ITimer*>(const_cast<char*>(obj->GetParam("@ITimer")));
  ASSERT_EQ(static_cast<IObject*>(timer), obj);
  IObject* again = registry.QueryObject(err, sizeof err, "/SYS/TIMER");
  EXPECT_EQ(again, obj);  // one service per host
  again->Release();
  EveryTime cb;
  EXPECT_EQ(timer->AddTimer(0, 0, 0, 0, &cb, 0), 0);
  host.Timer()->OnTimers();  // the engine's idle callback
  EXPECT_EQ(cb.calls, 1);
  obj->Release();
  EXPECT_EQ(host.Timer()->RefCount(), 1);  // the host's own reference remains

  svc::ILog* log = registry.LogOpen(nullptr, err, sizeof err, "mod.log");
  ASSERT_NE(log, nullptr);
  // LogImpl starts at the count 0, so the caller adds its reference before use.
  log->AddRef();
  EXPECT_EQ(log->Printf(5, "%s %d", "ready", 3), 0);
  log->Release();
  EXPECT_TRUE(capture.Contains("[warning] ready 3"));

  svc::ISharedMemory* mem = registry.SharedMemoryOpen(nullptr, err, sizeof err, "ignored", 32);
  ASSERT_NE(mem, nullptr);
  mem->AddRef();
  char* base = static_cast<char*>(mem->GetAddress());
  // The block has 32 bytes: 24 go at offset 0, 16 more would need 40 and fail without using space,
  // and 8 then fit exactly at offset 24.
  EXPECT_EQ(mem->Alloc(24), base);
  EXPECT_EQ(mem->Alloc(16), nullptr);
  EXPECT_EQ(mem->Alloc(8), base + 24);
  mem->Release();
  // Detached while the host is still alive.
  registry.SetHostRuntime(nullptr);
}

}  // namespace
