/*
 * Pins the virtual table layout of the service interfaces, the error texts of unsupported
 * operations and the counting of SmartPtr. Slot turns a pointer to a virtual member into its table
 * position, which is compared with a fixed number, so adding, removing or reordering a virtual
 * operation fails here. StubRunTime exists to make the inherited defaults of svc::IRunTime
 * callable, and Counted exposes its reference count so that each SmartPtr step can be checked.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "HostService.h"
#include "svc/svc_interface.h"
#include "svc/svc_module.h"

namespace {

// The table position of a virtual operation under the g++ (Itanium) ABI: a pointer to a virtual
// member holds 1 + the byte offset of its slot.
template <class PMF>
size_t Slot(PMF pmf) {
  // Under this ABI a member pointer is two words: the function part and an adjustment of this.
  // Only the first is used below.
  static_assert(sizeof(PMF) == 2 * sizeof(ptrdiff_t));
  ptrdiff_t raw[2];
  std::memcpy(raw, &pmf, sizeof raw);
  // With 8-byte pointers, slot 3 is stored as 1 + 24 = 25, and (25 - 1) / 8 gives 3 again. The
  // argument must be virtual, as a non-virtual member holds a plain address here.
  return static_cast<size_t>((raw[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

TEST(SvcInterface, OperationPositions) {
  using svc::IService;
  using svc::IRunTime;
  EXPECT_EQ(Slot(&IRunTime::GetValue), 0u);
  EXPECT_EQ(Slot(&IRunTime::QueryObject), 2u);
  EXPECT_EQ(Slot(&IRunTime::PostProcess), 3u);
  EXPECT_EQ(Slot(&IRunTime::PushData), 7u);
  EXPECT_EQ(Slot(&IRunTime::InvokeWithCallback), 16u);
  EXPECT_EQ(Slot(&IRunTime::Reserved19), 19u);

  EXPECT_EQ(Slot(&IService::GetParam), 3u);
  EXPECT_EQ(Slot(&IService::LogOpen), 4u);
  EXPECT_EQ(Slot(&IService::RegisterObject), 5u);
  // RegisterProcess has three overloads, so each cast names the signature whose slot is meant;
  // without it the address would be ambiguous. They take slots 6, 7 and 8, so swapping their
  // declarations would also break the layout.
  EXPECT_EQ(Slot(static_cast<int (IService::*)(void*, char*, size_t, const char*, const char*)>(&IService::RegisterProcess)),
            6u);
  EXPECT_EQ(Slot(static_cast<int (IService::*)(void*, char*, size_t, const char*, int, SyncProcessFn, void*)>(
                &IService::RegisterProcess)),
            7u);
  EXPECT_EQ(Slot(static_cast<int (IService::*)(void*, char*, size_t, const char*, int, AsyncProcessFn, void*)>(
                &IService::RegisterProcess)),
            8u);
  EXPECT_EQ(Slot(&IService::SharedMemoryCreate), 9u);
  EXPECT_EQ(Slot(&IService::SharedMemoryOpen), 10u);
  EXPECT_EQ(Slot(&IService::FileMappingOpen), 11u);
  EXPECT_EQ(Slot(&IService::ThreadPoolOpen), 12u);
  EXPECT_EQ(Slot(&IService::SharedMutexOpen), 13u);
  EXPECT_EQ(Slot(&IService::Reserved19), 19u);
  // After the 20 operations of svc::IService come the destructor's two entries, then RegisterHandle.
  EXPECT_EQ(Slot(&CHostService::RegisterHandle), 22u);

  // AddTimer, OnTimer, Write and Alloc each stand at 4, so four entries precede them in each
  // table.
  EXPECT_EQ(Slot(&svc::ITimer::AddTimer), 4u);
  EXPECT_EQ(Slot(&svc::ITimerCallback::OnTimer), 4u);
  EXPECT_EQ(Slot(&svc::ILog::Write), 4u);
  EXPECT_EQ(Slot(&svc::ILog::GetLevel), 5u);
  EXPECT_EQ(Slot(&svc::ILog::Printf), 6u);
  EXPECT_EQ(Slot(&svc::ISharedMemory::Alloc), 4u);
  EXPECT_EQ(Slot(&svc::ISharedMemory::GetAddress), 8u);
  EXPECT_EQ(Slot(&svc::ISharedMemory::GetAddress2), 9u);
  EXPECT_EQ(Slot(&svc::ISharedMemory::Reserved10), 10u);
  // The client library's object: its IRPC face, a reserved slot, then the live-run operation.
  EXPECT_EQ(Slot(&IClientManager::InvokeSync), 5u);
  EXPECT_EQ(Slot(&IClientManager::Reserved6), 6u);
  EXPECT_EQ(Slot(&IClientManager::PrepareLiveRun), 7u);
}

// A minimal runtime: only the operations that report.
class StubRunTime : public svc::IRunTime {
 public:
  int64_t GetValue(int) override { return 0; }
  IObject* QueryObject(char*, size_t, const char*) override { return nullptr; }
  int PushData(char*, size_t, PushParamIterator, void*, void*, const void*, size_t, uint64_t, const char*, size_t,
               intptr_t, intptr_t) override {
    return -1;
  }
  bool InvokeWithCallback(SmartPtr<IRPCMessage>, std::function<void(SmartPtr<IRPCMessage>)>) override { return false; }
};

// Each operation runs with a large buffer, a short one and none at all, and must return its
// failure value every time. Reserved5 and Reserved6 report under the name PostProcess as well.
TEST(SvcInterface, NotSupportedOperationsWriteTheirTextBounded) {
  CHostService reg;
  StubRunTime rt;
  struct Case {
    const char* text;
    std::function<bool(char*, size_t)> call;  // true when the result is the documented one
  } cases[] = {
      {"FileMappingOpen is not supported.",
       [&](char* b, size_t n) { return reg.FileMappingOpen(nullptr, b, n, "x", 10) == nullptr; }},
      {"ThreadPoolOpen is not supported.",
       [&](char* b, size_t n) { return reg.ThreadPoolOpen(nullptr, b, n, "x", 2) == nullptr; }},
      {"SharedMutexOpen is not supported.",
       [&](char* b, size_t n) { return reg.SharedMutexOpen(nullptr, b, n, "x") == nullptr; }},
      {"PostProcess is not supported.", [&](char* b, size_t n) { return rt.PostProcess(b, n, "f", nullptr, nullptr) == 0; }},
      {"PostProcess is not supported.", [&](char* b, size_t n) { return rt.Reserved5(b, n) == 0; }},
      {"PostProcess is not supported.", [&](char* b, size_t n) { return rt.Reserved6(b, n) == 0; }},
  };
  for (auto& c : cases) {
    char full[64];
    EXPECT_TRUE(c.call(full, sizeof full));
    EXPECT_STREQ(full, c.text);
    char ten[10];
    // The fill leaves no stray zero byte that could pass for the terminator the call has to write.
    std::memset(ten, 'z', sizeof ten);
    EXPECT_TRUE(c.call(ten, sizeof ten));
    // Ten bytes hold nine characters and the terminator, so the first text becomes FileMappi.
    EXPECT_EQ(std::string(ten), std::string(c.text, 9));
    // A null buffer of size 0 must be left alone without changing the result.
    EXPECT_TRUE(c.call(nullptr, 0));
  }
}

// Release only counts down and never deletes, so the object can live on the stack and be inspected
// after its pointers are gone.
class Counted : public IObject {
 public:
  void Release() override { --ref; }
  void AddRef() override { ++ref; }
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  // This first reference belongs to the test itself, so balanced pointers bring the count back to
  // 1, not 0.
  int ref = 1;
};

TEST(SmartPtr, CountsReferences) {
  Counted o;
  {
    SmartPtr<Counted> a(&o);
    EXPECT_EQ(o.ref, 2);
    SmartPtr<Counted> b = a;
    EXPECT_EQ(o.ref, 3);
    // A move hands the reference over: the count stays 3 and b is left empty, so b releases
    // nothing at the end of the scope.
    SmartPtr<Counted> c = std::move(b);
    EXPECT_EQ(o.ref, 3);
    EXPECT_FALSE(b);
    c.Reset();
    EXPECT_EQ(o.ref, 2);
    // Assigning an empty pointer drops the reference a held.
    a = SmartPtr<Counted>();
    EXPECT_EQ(o.ref, 1);
  }
  // Taken by hand, this reference makes the count 2. Adopt takes it over without adding one, and
  // its destructor brings the count back to 1; an extra AddRef in Adopt would leave 2.
  o.AddRef();
  { auto adopted = SmartPtr<Counted>::Adopt(&o); }
  EXPECT_EQ(o.ref, 1);
}

}  // namespace
