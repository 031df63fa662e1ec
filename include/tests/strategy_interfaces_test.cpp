// The strategy interfaces: a trivial implementation of each one, called through the interface
// pointer (a missing or misspelt override fails to compile), and the operation order of every
// virtual table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "strategy/IEventNotify.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"

namespace {

using Calls = std::vector<std::string>;

// --- Operation order -------------------------------------------------------------------------

// The vtable slot of a virtual member function. Under the Itanium C++ ABI (g++) a pointer to a
// virtual member holds 1 + the byte offset of its slot.
template <class M>
std::ptrdiff_t Slot(M member) {
  // Under this ABI a pointer to a virtual member is two words, the slot word and an adjustment to
  // the object pointer. A compiler that lays it out in another size stops here, before the copy
  // below can read past the end or leave raw half filled.
  static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw[2];
  // Copied byte by byte because the language offers no cast from a member pointer to an integer.
  std::memcpy(raw, &member, sizeof raw);
  // With 8-byte pointers the third virtual operation sits at byte offset 16, so raw[0] is 17 and
  // (17 - 1) / 8 gives slot 2. The second word, raw[1], plays no part.
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// A virtual operation declared after an interface's own: its slot shows whether the interface
// ends with a destructor (two slots under g++) or with its last operation.
struct StrategyTail : IStrategy { virtual void Tail() = 0; };
// These helper types stay abstract: only a pointer to Tail is ever taken, so no object of them has
// to exist.
struct EngineTail : IStrategyEngine { virtual void Tail() = 0; };
struct ContextTail : IStrategyContext { virtual void Tail() = 0; };
struct TradeApiTail : ITradeApi { virtual void Tail() = 0; };
struct EventNotifyTail : IEventNotify { virtual void Tail() = 0; };

// Reads every slot without making a call or an object. A Tail row tells how the interface ends:
// the last operation of IStrategy is at 8, its destructor fills 9 and 10, and so Tail lands at 11;
// ITradeApi ends at 6 with no destructor, and Tail follows directly at 7.
TEST(StrategyInterfaces, OperationOrder) {
  struct Row {
    const char* name;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
  };
  // IStrategyEngine, ITradeApi and IEventNotify share their first four slots, Release, AddRef,
  // SetParam and GetParam, in that order. Inserting or swapping an operation in an interface moves
  // the slots behind it, and the Tail row catches one appended at the end.
  const Row rows[] = {
      {"IStrategy::OnInit", Slot(&IStrategy::OnInit), 0},
      {"IStrategy::OnTick", Slot(&IStrategy::OnTick), 1},
      {"IStrategy::OnBar", Slot(&IStrategy::OnBar), 2},
      {"IStrategy::OnEventNotify", Slot(&IStrategy::OnEventNotify), 3},
      {"IStrategy::OnHQEventNotify", Slot(&IStrategy::OnHQEventNotify), 4},
      {"IStrategy::OnSchedule", Slot(&IStrategy::OnSchedule), 5},
      {"IStrategy::OnTimer", Slot(&IStrategy::OnTimer), 6},
      {"IStrategy::OnError", Slot(&IStrategy::OnError), 7},
      {"IStrategy::OnStop", Slot(&IStrategy::OnStop), 8},
      {"IStrategy destructor", Slot(&StrategyTail::Tail), 11},

      {"IStrategyEngine::Release", Slot(&IStrategyEngine::Release), 0},
      {"IStrategyEngine::AddRef", Slot(&IStrategyEngine::AddRef), 1},
      {"IStrategyEngine::SetParam", Slot(&IStrategyEngine::SetParam), 2},
      {"IStrategyEngine::GetParam", Slot(&IStrategyEngine::GetParam), 3},
      {"IStrategyEngine::Run", Slot(&IStrategyEngine::Run), 4},
      {"IStrategyEngine::SetParams", Slot(&IStrategyEngine::SetParams), 5},
      {"IStrategyEngine::GetParams", Slot(&IStrategyEngine::GetParams), 6},
      {"IStrategyEngine::Stop", Slot(&IStrategyEngine::Stop), 7},
      {"IStrategyEngine::Schedule", Slot(&IStrategyEngine::Schedule), 8},
      {"IStrategyEngine::Timer", Slot(&IStrategyEngine::Timer), 9},
      {"IStrategyEngine::TimerStop", Slot(&IStrategyEngine::TimerStop), 10},
      {"IStrategyEngine::Now", Slot(&IStrategyEngine::Now), 11},
      {"IStrategyEngine::LastTradeDay", Slot(&IStrategyEngine::LastTradeDay), 12},
      {"IStrategyEngine::GetTradeList", Slot(&IStrategyEngine::GetTradeList), 13},
      {"IStrategyEngine::SkipTime", Slot(&IStrategyEngine::SkipTime), 14},
      {"IStrategyEngine::GetContext", Slot(&IStrategyEngine::GetContext), 15},
      {"IStrategyEngine destructor", Slot(&EngineTail::Tail), 18},

      {"IStrategyContext::SetParams", Slot(&IStrategyContext::SetParams), 0},
      {"IStrategyContext::GetParams", Slot(&IStrategyContext::GetParams), 1},
      {"IStrategyContext::GetCurStrategy", Slot(&IStrategyContext::GetCurStrategy), 2},
      {"IStrategyContext::GetTradeApi", Slot(&IStrategyContext::GetTradeApi), 3},
      {"IStrategyContext::GetStrategyEngine", Slot(&IStrategyContext::GetStrategyEngine), 4},
      {"IStrategyContext::GetStrategyEstimate", Slot(&IStrategyContext::GetStrategyEstimate), 5},
      {"IStrategyContext::CreateIPCCall", Slot(&IStrategyContext::CreateIPCCall), 6},
      {"IStrategyContext::GetRPCClient", Slot(&IStrategyContext::GetRPCClient), 7},
      {"IStrategyContext::GetLog", Slot(&IStrategyContext::GetLog), 8},
      {"IStrategyContext::GetLogUser", Slot(&IStrategyContext::GetLogUser), 9},
      {"IStrategyContext destructor", Slot(&ContextTail::Tail), 12},

      {"ITradeApi::Release", Slot(&ITradeApi::Release), 0},
      {"ITradeApi::AddRef", Slot(&ITradeApi::AddRef), 1},
      {"ITradeApi::SetParam", Slot(&ITradeApi::SetParam), 2},
      {"ITradeApi::GetParam", Slot(&ITradeApi::GetParam), 3},
      {"ITradeApi::Invoke", Slot(&ITradeApi::Invoke), 4},
      {"ITradeApi::InvokeSync", Slot(&ITradeApi::InvokeSync), 5},
      {"ITradeApi::SetTradeNotify", Slot(&ITradeApi::SetTradeNotify), 6},
      {"ITradeApi has no destructor", Slot(&TradeApiTail::Tail), 7},

      {"IEventNotify::Release", Slot(&IEventNotify::Release), 0},
      {"IEventNotify::AddRef", Slot(&IEventNotify::AddRef), 1},
      {"IEventNotify::SetParam", Slot(&IEventNotify::SetParam), 2},
      {"IEventNotify::GetParam", Slot(&IEventNotify::GetParam), 3},
      {"IEventNotify::OnEventNotify", Slot(&IEventNotify::OnEventNotify), 4},
      {"IEventNotify destructor", Slot(&EventNotifyTail::Tail), 7},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists every moved
  // operation by name.
  for (const Row& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

// Who may delete what: the RPC family only through Release, the plain interfaces through the
// interface pointer.
static_assert(!std::is_destructible_v<IEventNotify>);
// The virtual destructor is what makes the deletes through IStrategy and IStrategyContext pointers
// in the tests below run the destructor of the real class.
static_assert(std::has_virtual_destructor_v<IStrategy>);
static_assert(std::has_virtual_destructor_v<IStrategyEngine>);
static_assert(std::has_virtual_destructor_v<IStrategyContext>);
// Agrees with the ITradeApi Tail row above: were a virtual destructor added, this line would stop
// the build and Tail would move from 7 to 9.
static_assert(!std::has_virtual_destructor_v<ITradeApi>);
static_assert(std::is_base_of_v<IRPC, ITradeApi>);
static_assert(std::is_base_of_v<IObject, IEventNotify>);
static_assert(std::is_base_of_v<IObject, IStrategyEngine>);
// Ties the declared entry point to the function pointer type used for calling it, so a parameter
// changed on one side only fails to compile. The operand of decltype is not evaluated, hence no
// definition of Run has to be linked.
static_assert(std::is_same_v<decltype(&::Run), RunFn>);
static_assert(std::is_same_v<decltype(&::GetStrategyEngine), GetStrategyEngineFn>);

// --- Trivial implementations -------------------------------------------------------------------

class FakeEventNotify final : public IEventNotify {
 public:
  // The list is borrowed and must outlive the object, because even the last Release writes to it.
  explicit FakeEventNotify(Calls* calls) : m_calls(calls) {}
  void Release() override {
    m_calls->push_back("Release");
    // The count starts at 1 for the creator: one AddRef makes it 2, the first Release leaves 1 and
    // the second reaches 0 and destroys the object. The call is logged beforehand, since no member
    // may be touched after the delete.
    if (--m_count == 0) delete this;
  }
  void AddRef() override { m_calls->push_back("AddRef"), ++m_count; }
  // The comma operator logs first and then yields the value after it as the result; the other
  // one-line overrides returning a value work the same way.
  int SetParam(const char*, const char*) override { return m_calls->push_back("SetParam"), 0; }
  const char* GetParam(const char*) override { return m_calls->push_back("GetParam"), ""; }
  int OnEventNotify(IRPCMessage* event) override {
    m_calls->push_back("OnEventNotify");
    // Two different results let the test see that the returned number really comes back through
    // the interface.
    return event ? 0 : -1;
  }

 private:
  // Being private, it rules out an object on the stack and a delete from outside; Release may
  // still delete because it is a member.
  ~FakeEventNotify() override = default;
  Calls* m_calls;
  int m_count = 1;
};

// Counts and logs as FakeEventNotify does, but also keeps the handle and the notify pointer it was
// given in public fields, so that the test can check what crossed the interface.
class FakeTradeApi final : public ITradeApi {
 public:
  explicit FakeTradeApi(Calls* calls) : m_calls(calls) {}
  void Release() override {
    m_calls->push_back("Release");
    if (--m_count == 0) delete this;
  }
  void AddRef() override { m_calls->push_back("AddRef"), ++m_count; }
  int SetParam(const char* name, const char* value) override {
    m_calls->push_back("SetParam");
    // Under this one name the value is a pointer in the guise of text and must not be read as
    // characters. A call with any other name, such as "name", leaves m_handle as it was. The name
    // itself has to be non-null for strcmp.
    if (std::strcmp(name, kRuledeskDataPtr) == 0) m_handle = MarketRuleHandleFromParam(value);
    return 0;
  }
  const char* GetParam(const char*) override { return m_calls->push_back("GetParam"), ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return m_calls->push_back("Invoke"), -1; }
  IRPCMessage* InvokeSync(const char*, IRPCMessage*) override { return m_calls->push_back("InvokeSync"), nullptr; }
  // Stores the bare pointer without taking a reference, so the count of the notify object is moved
  // only by the calls the test makes on it.
  void SetTradeNotify(IEventNotify* notify) override { m_calls->push_back("SetTradeNotify"), m_notify = notify; }

  IMrHandle* m_handle = nullptr;
  IEventNotify* m_notify = nullptr;

 private:
  // Carries no override because ITradeApi has no virtual destructor. The delete in Release is
  // still correct, as it goes through the type of this final class itself.
  ~FakeTradeApi() = default;
  Calls* m_calls;
  int m_count = 1;
};

// Has no count, unlike the two classes above: whoever creates it deletes it, which the destructor
// of IStrategy allows through the interface pointer.
class FakeStrategy final : public IStrategy {
 public:
  explicit FakeStrategy(Calls* calls) : m_calls(calls) {}
  void OnInit(IStrategyContext*) override { m_calls->push_back("OnInit"); }
  void OnTick(IStrategyContext*, PyTickAns*) override { m_calls->push_back("OnTick"); }
  void OnBar(IStrategyContext*, DCBarAns*) override { m_calls->push_back("OnBar"); }
  void OnEventNotify(IStrategyContext*, IRPCMessage*) override { m_calls->push_back("OnEventNotify"); }
  void OnHQEventNotify(IStrategyContext*, IRPCMessage*) override { m_calls->push_back("OnHQEventNotify"); }
  void OnSchedule(IStrategyContext*, const char*) override { m_calls->push_back("OnSchedule"); }
  void OnTimer(IStrategyContext*, int) override { m_calls->push_back("OnTimer"); }
  void OnError(IStrategyContext*, int, const char*) override { m_calls->push_back("OnError"); }
  void OnStop(IStrategyContext*) override { m_calls->push_back("OnStop"); }

 private:
  Calls* m_calls;
};

class FakeContext final : public IStrategyContext {
 public:
  // All three pointers are borrowed; deleting the context leaves the engine, the list and the
  // handle storage alone.
  FakeContext(Calls* calls, IStrategyEngine* engine, IMrHandle* handle)
      : m_calls(calls), m_engine(engine), m_handle(handle) {}
  void SetParams(const char*, const char*, const char*) override { m_calls->push_back("SetParams"); }
  const char* GetParams(const char* range, const char*) override {
    m_calls->push_back("GetParams");
    // Has to come before strcmp, which may not be given a null pointer.
    if (!range) return nullptr;
    // The handle travels out as the address in the returned pointer. Any other range gets an empty
    // text, so a caller must know by the range whether the result may be read as characters.
    if (std::strcmp(range, kRuledeskDataPtr) == 0) return reinterpret_cast<const char*>(m_handle);
    return "";
  }
  IStrategy* GetCurStrategy() override { return m_calls->push_back("GetCurStrategy"), nullptr; }
  ITradeApi* GetTradeApi() override { return m_calls->push_back("GetTradeApi"), nullptr; }
  IStrategyEngine* GetStrategyEngine() override { return m_calls->push_back("GetStrategyEngine"), m_engine; }
  IStrategyEstimate* GetStrategyEstimate() override { return m_calls->push_back("GetStrategyEstimate"), nullptr; }
  IIPCCall* CreateIPCCall() override { return m_calls->push_back("CreateIPCCall"), nullptr; }
  IRPC* GetRPCClient() override { return m_calls->push_back("GetRPCClient"), nullptr; }
  ILog* GetLog() override { return m_calls->push_back("GetLog"), nullptr; }
  ILog* GetLogUser() override { return m_calls->push_back("GetLogUser"), nullptr; }

 private:
  Calls* m_calls;
  IStrategyEngine* m_engine;
  IMrHandle* m_handle;
};

// Release and AddRef only log and keep no count, which is why the tests can hold this object on
// the stack and call Release on it first.
class FakeEngine final : public IStrategyEngine {
 public:
  explicit FakeEngine(Calls* calls) : m_calls(calls) {}
  void Release() override { m_calls->push_back("Release"); }
  void AddRef() override { m_calls->push_back("AddRef"); }
  int SetParam(const char*, const char*) override { return m_calls->push_back("SetParam"), 0; }
  const char* GetParam(const char*) override { return m_calls->push_back("GetParam"), ""; }
  int Run(IStrategy*, const char*, const char*) override { return m_calls->push_back("Run"), 0; }
  void SetParams(const char*, const char*, const char*) override { m_calls->push_back("SetParams"); }
  const char* GetParams(const char*, const char*) override { return m_calls->push_back("GetParams"), ""; }
  void Stop() override { m_calls->push_back("Stop"); }
  int Schedule(const char*) override { return m_calls->push_back("Schedule"), 0; }
  int Timer(int, int) override { return m_calls->push_back("Timer"), 0; }
  void TimerStop(int) override { m_calls->push_back("TimerStop"); }
  int Now() override { return m_calls->push_back("Now"), 0; }
  // A fixed non-zero value, so that a result lost on the way back could not pass for it.
  int LastTradeDay() override { return m_calls->push_back("LastTradeDay"), 20240102; }
  const char* GetTradeList() override { return m_calls->push_back("GetTradeList"), ""; }
  void SkipTime(int, bool) override { m_calls->push_back("SkipTime"); }
  IStrategyContext* GetContext() override { return m_calls->push_back("GetContext"), nullptr; }

 private:
  Calls* m_calls;
};

// --- Calls through the interface pointers ------------------------------------------------------

TEST(StrategyInterfaces, StrategyCallbacks) {
  Calls calls;
  IStrategy* s = new FakeStrategy(&calls);
  s->OnInit(nullptr);
  s->OnTick(nullptr, nullptr);
  s->OnBar(nullptr, nullptr);
  s->OnEventNotify(nullptr, nullptr);
  s->OnHQEventNotify(nullptr, nullptr);
  s->OnSchedule(nullptr, "0 0 10 * * *");
  s->OnTimer(nullptr, 1);
  s->OnError(nullptr, kStrategyErrorCode, "错误");
  s->OnStop(nullptr);
  delete s;  // owned by its creator, deleted through the interface
  // Comparing the whole list checks three things at once: each callback reached its own override,
  // ran exactly once, and ran in the order called. The delete adds nothing, as the destructor does
  // not log.
  EXPECT_EQ(calls, (Calls{"OnInit", "OnTick", "OnBar", "OnEventNotify", "OnHQEventNotify", "OnSchedule",
                          "OnTimer", "OnError", "OnStop"}));
}

TEST(StrategyInterfaces, EngineOperations) {
  Calls calls;
  FakeEngine fake(&calls);
  IStrategyEngine* e = &fake;
  // On a counted object with a single reference this would be the end of it; here it merely adds
  // an entry, and the calls that follow stay valid.
  e->Release();
  e->AddRef();
  e->SetParam("a", "b");
  e->GetParam("a");
  EXPECT_EQ(e->Run(nullptr, "{}", "{}"), 0);
  e->SetParams(kParamsExParams, "frequency", "60000");
  e->GetParams(kParamsExParams, "frequency");
  e->Stop();
  e->Schedule("0 0 10 * * *");
  e->Timer(1, 2);
  e->TimerStop(1);
  e->Now();
  EXPECT_EQ(e->LastTradeDay(), 20240102);
  e->GetTradeList();
  e->SkipTime(300000, false);
  e->GetContext();
  // The calls run through the interface in slot order, from Release at 0 to GetContext at 15, so
  // the sixteen names can be read against the IStrategyEngine rows of OperationOrder.
  EXPECT_EQ(calls, (Calls{"Release", "AddRef", "SetParam", "GetParam", "Run", "SetParams", "GetParams", "Stop",
                          "Schedule", "Timer", "TimerStop", "Now", "LastTradeDay", "GetTradeList", "SkipTime",
                          "GetContext"}));
}

TEST(StrategyInterfaces, ContextOperationsAndMarketRuleHandle) {
  Calls calls;
  FakeEngine engine(&calls);
  // Only the address of this integer matters: it gives a non-null value that can be recognised
  // when it comes back.
  int handleStorage = 0;
  IMrHandle* handle = reinterpret_cast<IMrHandle*>(&handleStorage);
  IStrategyContext* c = new FakeContext(&calls, &engine, handle);
  c->SetParams(kParamsBacktestParams, "initial_cash", "12.5");
  // Takes the null-range branch of the fake, the one that answers null instead of an empty text.
  EXPECT_EQ(c->GetParams(nullptr, "x"), nullptr);
  c->GetCurStrategy();
  c->GetTradeApi();
  EXPECT_EQ(c->GetStrategyEngine(), &engine);
  c->GetStrategyEstimate();
  c->CreateIPCCall();
  c->GetRPCClient();
  c->GetLog();
  c->GetLogUser();
  // Checked before the handle lookup below, because that lookup calls GetParams on the same
  // context and so lengthens the list.
  EXPECT_EQ(calls, (Calls{"SetParams", "GetParams", "GetCurStrategy", "GetTradeApi", "GetStrategyEngine",
                          "GetStrategyEstimate", "CreateIPCCall", "GetRPCClient", "GetLog", "GetLogUser"}));

  // The handle comes back through the text result; no context gives no handle.
  EXPECT_EQ(MarketRuleHandleOf(c), handle);
  EXPECT_EQ(MarketRuleHandleOf(nullptr), nullptr);
  // Ends the context only; the engine it points to lives on the stack until the test returns.
  delete c;
}

TEST(StrategyInterfaces, TradeApiAndEventSink) {
  Calls calls;
  auto* notifyImpl = new FakeEventNotify(&calls);
  IEventNotify* n = notifyImpl;
  // Raises the count from 1 to 2, which is why two Release calls are needed at the end of the
  // test.
  n->AddRef();
  n->SetParam("a", "b");
  n->GetParam("a");
  EXPECT_EQ(n->OnEventNotify(nullptr), -1);

  // The concrete pointer is kept beside the interface pointer because m_notify and m_handle are
  // not reachable through ITradeApi.
  auto* apiImpl = new FakeTradeApi(&calls);
  ITradeApi* t = apiImpl;
  t->AddRef();
  t->SetParam("name", "value");
  t->GetParam("name");
  EXPECT_EQ(t->Invoke("TradeOrderB", nullptr, nullptr), -1);
  EXPECT_EQ(t->InvokeSync("TradeInit", nullptr), nullptr);
  t->SetTradeNotify(n);
  EXPECT_EQ(apiImpl->m_notify, n);
  // Both fakes write to one list, so the first four entries belong to the notify object and the
  // remaining six to the trade object. The check precedes SetMarketRuleHandle, which would add
  // another SetParam.
  EXPECT_EQ(calls, (Calls{"AddRef", "SetParam", "GetParam", "OnEventNotify", "AddRef", "SetParam", "GetParam",
                          "Invoke", "InvokeSync", "SetTradeNotify"}));

  // The market-rule handle crosses SetParam as the value pointer.
  int handleStorage = 0;
  IMrHandle* handle = reinterpret_cast<IMrHandle*>(&handleStorage);
  EXPECT_EQ(SetMarketRuleHandle(t, handle), 0);
  EXPECT_EQ(apiImpl->m_handle, handle);
  // A null trade object is answered with -1, distinct from the 0 that the fake's SetParam returns.
  EXPECT_EQ(SetMarketRuleHandle(nullptr, handle), -1);

  // Counted objects go away through Release only (the second Release destroys each).
  IRPC* asRpc = t;
  // Releasing through the base IRPC pointer still reaches the override in FakeTradeApi. The count
  // goes from 2 to 1 and then to 0, after which asRpc, t and apiImpl all point to a destroyed
  // object.
  asRpc->Release();
  asRpc->Release();
  // The notify object goes last, after the trade object that held its bare pointer; the list is
  // still alive to log these calls.
  n->Release();
  n->Release();
}

}  // namespace
