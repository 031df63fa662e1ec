// Where a call lands and on which thread: local registrations, module faces, the client library
// and the error answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "ServiceMag.h"
#include "host_support.h"
#include "test_objects.h"

namespace {

using namespace host_test;

// What the registered functions saw.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> calls;
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(what, std::this_thread::get_id());
  }
  std::thread::id ThreadOf(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [w, t] : calls)
      if (w == what) return t;
    return {};
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
};

IRPCMessage* SyncEcho(svc::IRunTime*, IRPCMessage* request, void* param) {
  static_cast<Seen*>(param)->Add(std::string("sync:") + request->FuncName());
  auto* answer = new RPCMessage();
  answer->SetData("sync", 4, 0, true);
  return answer;
}

IRPCMessage* SyncNull(svc::IRunTime*, IRPCMessage*, void* param) {
  static_cast<Seen*>(param)->Add("null");
  return nullptr;
}

int AsyncEcho(svc::IRunTime*, IRPCMessage* request, IRPCNotify* notify, void* param) {
  static_cast<Seen*>(param)->Add(std::string("async:") + request->FuncName());
  auto* answer = new RPCMessage();
  answer->SetData("async", 5, 0, true);
  notify->Notify(nullptr, request, answer);
  answer->Release();
  return 0;
}

int AsyncNever(svc::IRunTime*, IRPCMessage*, IRPCNotify*, void* param) {
  static_cast<Seen*>(param)->Add("never");
  return 0;
}

// A module face that records its thread.
class FaceRPC : public CountedRPC {
 public:
  explicit FaceRPC(Seen* seen) : m_seen(seen) {}
  int Invoke(const char* f, IRPCMessage* req, IRPCNotify* notify) override {
    m_seen->Add(std::string("face:") + f);
    IRPCMessage* a = InvokeSync(f, req);
    notify->Notify(nullptr, req, a);
    a->Release();
    return 0;
  }
  IRPCMessage* InvokeSync(const char* f, IRPCMessage*) override {
    auto* a = new RPCMessage();
    a->SetData("face", 4, 0, true);
    return a;
  }

 private:
  Seen* m_seen;
};

// A module that never starts (no start pass runs for it in these tests).
class IdleModule : public QuietModule {
 public:
  void Stop(svc::IRunTime*) override { ++stops; }
  std::atomic<int> stops{0};
};

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    TempInstall::Write(inst.Config(), R"({"routerRules": [
      {"func": "loc/*", "servMode": "-1"},
      {"func": "rem/fn", "servMode": "7"},
      {"func": "test/*", "servMode": "5"},
      {"func": "face/*", "servMode": "-1"},
      {"func": "busy/*", "servMode": "-1"},
      {"func": "late/*", "servMode": "-1"}
    ]})");
    // The engine queue runs on a thread of its own here, so that posted work is seen to run there.
    engine = std::make_shared<TaskQueue>(true, TaskQueue::IdleCallback{}, 1);
    engine->Start();
    host = std::make_unique<ServiceMag>(inst.Home(), engine, inst.Config());
    host->Init(2, inst.Config(), "", "", true, {});
    host->SetSyncWaitTimeout(std::chrono::milliseconds(50));
    CHostService& s = host->Service();
    s.RegisterProcess(nullptr, nullptr, 0, "loc/sync", 0, &SyncEcho, &seen);
    s.RegisterProcess(nullptr, nullptr, 0, "loc/null", 0, &SyncNull, &seen);
    s.RegisterProcess(nullptr, nullptr, 0, "loc/async", 0, &AsyncEcho, &seen);
    s.RegisterProcess(nullptr, nullptr, 0, "loc/never", 0, &AsyncNever, &seen);
    s.RegisterProcess(nullptr, nullptr, 0, "rem/fn", 0, &SyncEcho, &seen);
    s.RegisterObject(nullptr, nullptr, 0, "loc/obj", &object);
    s.RegisterModuleFace("face", &face);
    host->AddMoudle("busy", &busy);
  }
  void TearDown() override {
    host->Shutdown();
    host.reset();
    engine->Stop();
  }
  bool OnEngine(std::thread::id t) {
    std::promise<std::thread::id> p;
    engine->PostFunc([&p] { p.set_value(std::this_thread::get_id()); });
    return p.get_future().get() == t;
  }
  // Registers "loc/held": its call says it has begun (heldIn) and waits for heldGate, then
  // answers "held".
  void RegisterHeld() {
    static std::promise<void>* entered;
    static std::shared_future<void>* release;
    entered = &heldIn;
    release = &heldGate;
    auto held = +[](svc::IRunTime*, IRPCMessage*, void*) -> IRPCMessage* {
      entered->set_value();
      release->wait();
      auto* a = new RPCMessage();
      a->SetData("held", 4, 0, true);
      return a;
    };
    host->Service().RegisterProcess(nullptr, nullptr, 0, "loc/held", 0, held, nullptr);
  }
  bool BindClient() {
    TempInstall::LinkLibrary("qmxclient", inst.Root() + "/bin");
    return host->LoadAndInitRPCClient(inst.Root() + "/logs", true);
  }

  LogCapture log;
  TempInstall inst;
  // Targets outlive the host's workers (a task drops its reference after notifying).
  std::vector<std::unique_ptr<RecordingNotify>> notifies;
  Seen seen;
  CountedObject object;
  FaceRPC face{&seen};
  IdleModule busy;
  std::shared_ptr<TaskQueue> engine;
  std::unique_ptr<ServiceMag> host;
  std::promise<void> heldIn, heldOut;
  std::shared_future<void> heldGate = heldOut.get_future().share();
};

// InvokeSync of each kind of target: what comes back and where the function ran.
TEST_F(Routing, InvokeSyncLandsWhereTheRulesSay) {
  struct Case {
    std::string func;
    std::vector<std::pair<std::string, std::string>> params;
    enum { kAnswer, kError, kNull } outcome;
    std::string expect;  // data of an answer, or the error text
  };
  const std::vector<Case> cases = {
      {"loc/sync", {}, Case::kAnswer, "sync"},
      {"loc/async", {}, Case::kAnswer, "async"},
      {"face/any", {}, Case::kAnswer, "face"},
      {"rem/fn", {}, Case::kError, ServiceMag::kErrNoClient},  // registered, but no "-1" rule
      {"rem/fn", {{"@NetInvoke", "1"}}, Case::kAnswer, "sync"},
      {"rem/fn", {{"@NetInvoke", ""}}, Case::kError, ServiceMag::kErrNoClient},  // empty: not local here
      {"rem/none", {{"@NetInvoke", "1"}}, Case::kNull, ""},                      // unregistered network call
      {"loc/sync", {{"@HostSelf", "1"}}, Case::kNull, ""},                       // loop
      {"busy/fn", {}, Case::kError, ServiceMag::kErrNotReady},
      {"loc/obj", {}, Case::kError, ServiceMag::kErrKindSync},
      {"loc/never", {}, Case::kError, ServiceMag::kErrTimeout},
      {"loc/null", {}, Case::kNull, ""},
  };
  for (const Case& c : cases) {
    CAutoRel<IRPCMessage> req(MakeRequest(c.func, "in", c.params));
    CAutoRel<IRPCMessage> answer(host->InvokeSync(c.func.c_str(), req.get()));
    SCOPED_TRACE(c.func + " " + (c.params.empty() ? "" : c.params[0].first + "=" + c.params[0].second));
    switch (c.outcome) {
      case Case::kAnswer:
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ErrNO(), 0);
        EXPECT_EQ(DataOf(answer.get()), c.expect);
        break;
      case Case::kError:
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ErrNO(), -1);
        EXPECT_STREQ(answer->ErrMsg(), c.expect.c_str());
        EXPECT_EQ(answer->Size(), 0u);
        break;
      case Case::kNull:
        EXPECT_FALSE(answer);
        break;
    }
  }
  // Everything InvokeSync served ran on the caller's thread.
  for (const char* what : {"sync:loc/sync", "async:loc/async", "never", "null"})
    EXPECT_EQ(seen.ThreadOf(what), std::this_thread::get_id()) << what;
  EXPECT_TRUE(host->InvokeSync("loc/sync", nullptr) == nullptr);
}

// Invoke: synchronous functions on a host worker, asynchronous functions and module faces on the
// engine queue's thread; every failure reaches the target as an error answer, never as null.
TEST_F(Routing, InvokePlacesEachKindOnItsThreadAndNeverNotifiesNull) {
  struct Case {
    std::string func;
    std::vector<std::pair<std::string, std::string>> params;
    std::string expectData;  // empty: an error answer with expectError
    std::string expectError;
    enum { kHostWorker, kEngine, kCaller } where;
  };
  const std::vector<Case> cases = {
      {"loc/sync", {}, "sync", "", Case::kHostWorker},
      {"loc/async", {}, "async", "", Case::kEngine},
      {"face/x", {}, "face", "", Case::kEngine},
      {"rem/fn", {{"@NetInvoke", ""}}, "sync", "", Case::kHostWorker},  // present counts for Invoke
      {"loc/null", {}, "", ServiceMag::kErrNoAnswer, Case::kHostWorker},
      {"busy/fn", {}, "", ServiceMag::kErrNotReady, Case::kCaller},
      {"loc/sync", {{"@HostSelf", "1"}}, "", ServiceMag::kErrLoop, Case::kCaller},
      {"loc/obj", {}, "", ServiceMag::kErrKindInvoke, Case::kCaller},
      {"rem/fn", {}, "", ServiceMag::kErrNoClient, Case::kCaller},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.func);
    notifies.push_back(std::make_unique<RecordingNotify>());
    RecordingNotify& notify = *notifies.back();
    CAutoRel<IRPCMessage> req(MakeRequest(c.func, "in", c.params));
    host->Invoke(c.func.c_str(), req.get(), &notify);
    ASSERT_TRUE(notify.Wait());
    EXPECT_FALSE(notify.SawNull());
    IRPCMessage* a = notify.Answer();
    ASSERT_NE(a, nullptr);
    if (c.expectData.empty()) {
      EXPECT_EQ(a->ErrNO(), -1);
      EXPECT_STREQ(a->ErrMsg(), c.expectError.c_str());
      EXPECT_EQ(a->Size(), 0u);
    } else {
      EXPECT_EQ(a->ErrNO(), 0);
      EXPECT_EQ(DataOf(a), c.expectData);
    }
    const std::thread::id t = notify.Thread();
    switch (c.where) {
      case Case::kHostWorker:
        EXPECT_NE(t, std::this_thread::get_id());
        EXPECT_FALSE(OnEngine(t));
        break;
      case Case::kEngine:
        EXPECT_TRUE(OnEngine(t));
        break;
      case Case::kCaller:
        EXPECT_EQ(t, std::this_thread::get_id());
        break;
    }
  }
  // Without a target the failures notify nobody and the calls still run.
  const size_t before = seen.Count();
  for (const char* f : {"loc/never", "busy/fn", "rem/fn"}) {
    CAutoRel<IRPCMessage> req(MakeRequest(f));
    host->Invoke(f, req.get(), nullptr);
  }
  std::promise<void> drained;
  engine->PostFunc([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(seen.Count(), before + 1);
}

// What a call's name routes to is kept on its thread: whatever changes it after a call (a function
// registered or replaced, an alias, a module added or made ready, the registry cleared) is seen by
// the next call of that name.
TEST_F(Routing, AChangeAfterACallIsSeenByTheNextCall) {
  const auto sync = [&](const char* f) {
    CAutoRel<IRPCMessage> req(MakeRequest(f));
    CAutoRel<IRPCMessage> a(host->InvokeSync(f, req.get()));
    return !a ? std::string("null") : a->ErrNO() ? std::string(a->ErrMsg()) : DataOf(a.get());
  };
  const auto async = [&](const char* f) {
    notifies.push_back(std::make_unique<RecordingNotify>());
    CAutoRel<IRPCMessage> req(MakeRequest(f));
    host->Invoke(f, req.get(), notifies.back().get());
    IRPCMessage* a = notifies.back()->Wait() ? notifies.back()->Answer() : nullptr;
    return !a ? std::string("no answer") : a->ErrNO() ? std::string(a->ErrMsg()) : DataOf(a);
  };
  CHostService& s = host->Service();
  for (int i = 0; i < 2; ++i) {  // nothing serves it here: the client library, which is not bound
    EXPECT_EQ(sync("late/fn"), ServiceMag::kErrNoClient);
    EXPECT_EQ(async("late/fn"), ServiceMag::kErrNoClient);
  }
  s.RegisterProcess(nullptr, nullptr, 0, "late/fn", 0, &SyncEcho, &seen);
  EXPECT_EQ(sync("late/fn"), "sync");
  EXPECT_EQ(async("late/fn"), "sync");
  s.RegisterProcess(nullptr, nullptr, 0, "late/fn", 0, &AsyncEcho, &seen);
  EXPECT_EQ(sync("late/fn"), "async");
  s.RegisterProcess(nullptr, nullptr, 0, "late/other", 0, &SyncEcho, &seen);
  s.RegisterProcess(nullptr, nullptr, 0, "late/alias", "/late/other");
  EXPECT_EQ(sync("late/alias"), "sync");
  s.RegisterProcess(nullptr, nullptr, 0, "late/alias", "/late/fn");
  EXPECT_EQ(sync("late/alias"), "async");
  IdleModule late;
  host->AddMoudle("late", &late);  // a module of that name, starting
  EXPECT_EQ(sync("late/fn"), ServiceMag::kErrNotReady);
  EXPECT_EQ(async("late/fn"), ServiceMag::kErrNotReady);
  s.SetModuleReady("late", true);
  EXPECT_EQ(sync("late/fn"), "async");
  s.Clear();
  EXPECT_EQ(sync("late/fn"), ServiceMag::kErrNoClient);
}

// A host whose configuration came after a call routes the next call by it.
TEST(HostRoutes, AConfigurationLoadedAfterACallRoutesTheNextCall) {
  LogCapture log;
  TempInstall inst;
  Seen seen;
  ServiceMag host(inst.Home(), nullptr, inst.Config());  // no configuration there yet
  host.Service().RegisterProcess(nullptr, nullptr, 0, "cfg/fn", 0, &SyncEcho, &seen);
  const auto call = [&] {
    CAutoRel<IRPCMessage> req(MakeRequest("cfg/fn"));
    CAutoRel<IRPCMessage> a(host.InvokeSync("cfg/fn", req.get()));
    return !a ? std::string("null") : a->ErrNO() ? std::string(a->ErrMsg()) : DataOf(a.get());
  };
  EXPECT_EQ(call(), ServiceMag::kErrNoClient);  // no rule: the client library, not bound
  TempInstall::Write(inst.Config(), R"({"routerRules": [{"func": "cfg/*", "servMode": "-1"}]})");
  host.LoadConfig(inst.Config());
  ASSERT_TRUE(host.HasConfig());
  EXPECT_EQ(call(), "sync");
  host.Shutdown();
}

TEST_F(Routing, InvokeWithCallbackRunsOnAHostWorker) {
  // From a thread that is no host worker: posted, and the callback gets even an empty answer.
  std::promise<std::pair<bool, std::thread::id>> got;
  EXPECT_TRUE(host->InvokeWithCallback(SmartPtr<IRPCMessage>::Adopt(MakeRequest("loc/null")),
                                       [&](SmartPtr<IRPCMessage> a) {
                                         got.set_value({static_cast<bool>(a), std::this_thread::get_id()});
                                       }));
  auto [hadAnswer, thread] = got.get_future().get();
  EXPECT_FALSE(hadAnswer);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_FALSE(host->InvokeWithCallback(SmartPtr<IRPCMessage>(), [](SmartPtr<IRPCMessage>) {}));

  // From a host worker: run at once; an empty answer does not call the callback, an empty
  // callback is never called.
  std::promise<std::tuple<int, int>> done;
  host->HostQueue().PostFunc([&] {
    int calls = 0;
    host->InvokeWithCallback(SmartPtr<IRPCMessage>::Adopt(MakeRequest("loc/null")),
                             [&](SmartPtr<IRPCMessage>) { ++calls; });
    int withAnswer = 0;
    host->InvokeWithCallback(SmartPtr<IRPCMessage>::Adopt(MakeRequest("loc/sync")),
                             [&](SmartPtr<IRPCMessage> a) { withAnswer += a && DataOf(a.get()) == "sync"; });
    host->InvokeWithCallback(SmartPtr<IRPCMessage>::Adopt(MakeRequest("loc/sync")), {});
    done.set_value({calls, withAnswer});
  });
  EXPECT_EQ(done.get_future().get(), std::make_tuple(0, 1));
}

// Through the real loader: calls not served here go to the client library, marked as having
// left through this host, with the rule's mode on Invoke; a request reused after that is a loop.
TEST_F(Routing, CallsNotServedHereGoToTheClientLibrary) {
  ASSERT_TRUE(BindClient());
  IRPC* client = host->Client();
  ASSERT_NE(client, nullptr);

  CAutoRel<IRPCMessage> req(MakeRequest("test/echo", "hello"));
  CAutoRel<IRPCMessage> answer(host->InvokeSync("test/echo", req.get()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ErrNO(), 0);
  EXPECT_EQ(DataOf(answer.get()), "hello");
  EXPECT_STREQ(client->GetParam("@LastHostSelf"), "1");
  EXPECT_STREQ(client->GetParam("@LastServMode"), "");  // InvokeSync sends no mode

  // The same request again: it already went out through this host.
  EXPECT_EQ(host->InvokeSync("test/echo", req.get()), nullptr);

  RecordingNotify notify;
  CAutoRel<IRPCMessage> req2(MakeRequest("test/echo", "again"));
  host->Invoke("test/echo", req2.get(), &notify);
  ASSERT_TRUE(notify.Wait());
  EXPECT_EQ(DataOf(notify.Answer()), "again");
  EXPECT_STREQ(client->GetParam("@LastServMode"), "5");
  EXPECT_EQ(notify.Thread(), std::this_thread::get_id());  // the client runs on the caller's thread

  // A call the client receives from the network comes back with "@NetInvoke" "1": a registered
  // function is served here even without a "-1" rule.
  CAutoRel<IRPCMessage> in(MakeRequest("test/loopback", "net", {{"func", "rem/fn"}}));
  CAutoRel<IRPCMessage> back(host->InvokeSync("test/loopback", in.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(DataOf(back.get()), "sync");
  EXPECT_EQ(seen.ThreadOf("sync:rem/fn"), std::this_thread::get_id());
}

TEST_F(Routing, AnAsyncAnswerArrivingAfterTheTimeOutIsKeptAndDropped) {
  // A function that answers from another thread after the waiter gave up.
  static std::promise<void>* release;
  std::promise<void> gate;
  release = &gate;
  static std::thread late;
  auto fn = +[](svc::IRunTime*, IRPCMessage* req, IRPCNotify* notify, void*) -> int {
    notify->AddRef();
    req->AddRef();
    late = std::thread([notify, req] {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      auto* a = new RPCMessage();
      notify->Notify(nullptr, req, a);
      a->Release();
      notify->Release();
      req->Release();
      release->set_value();
    });
    return 0;
  };
  host->Service().RegisterProcess(nullptr, nullptr, 0, "loc/late", 0, fn, nullptr);
  CAutoRel<IRPCMessage> req(MakeRequest("loc/late"));
  CAutoRel<IRPCMessage> answer(host->InvokeSync("loc/late", req.get()));
  ASSERT_TRUE(answer);
  EXPECT_STREQ(answer->ErrMsg(), ServiceMag::kErrTimeout);
  gate.get_future().wait();
  late.join();
}

// Runs f on a thread of its own and waits for it; a host that deadlocks there ends the test
// program (its threads stay blocked inside the host).
void WithinDeadline(const char* what, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: the host hung\n", what);
    std::_Exit(1);
  }
}

// A notify that sends its request again from inside Notify, down to a depth, recording the
// error texts it received.
class ReInvokingNotify : public RecordingNotify {
 public:
  ReInvokingNotify(ServiceMag& host, int depth) : m_host(host), m_left(depth) {}
  void Notify(IRPCContext* ctx, IRPCMessage* request, IRPCMessage* answer) override {
    texts.push_back(answer && answer->ErrMsg() ? answer->ErrMsg() : "");
    if (--m_left > 0) m_host.Invoke("loc/sync", request, this);
    RecordingNotify::Notify(ctx, request, answer);
  }
  std::vector<std::string> texts;

 private:
  ServiceMag& m_host;
  int m_left;
};

TEST_F(Routing, NotifiesAreCalledWithoutTheHostsLock) {
  // After Shutdown every call is answered at once on the caller's thread; a notify that calls the
  // host again from there (or waits for whoever waits for the host's lock) must not find it held.
  host->Shutdown();
  CAutoRel<IRPCMessage> req(MakeRequest("loc/sync"));
  ReInvokingNotify notify(*host, 3);
  WithinDeadline("a notify calling the host again", [&] { host->Invoke("loc/sync", req.get(), &notify); });
  EXPECT_EQ(notify.texts, std::vector<std::string>(3, ServiceMag::kErrNotReady));
}

TEST_F(Routing, ShutdownWaitsForCallsInProgressOnOtherThreads) {
  // A function held inside its call on another thread: Shutdown stops no module under it.
  RegisterHeld();
  std::string answer;
  std::thread caller([&] {
    CAutoRel<IRPCMessage> req(MakeRequest("loc/held"));
    CAutoRel<IRPCMessage> a(host->InvokeSync("loc/held", req.get()));
    answer = DataOf(a.get());
  });
  heldIn.get_future().wait();
  std::future<void> shutdown = std::async(std::launch::async, [&] { host->Shutdown(); });
  // Shutdown has begun once a new call is refused (the flag is set before Shutdown waits).
  std::string refusal;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refusal != ServiceMag::kErrNotReady && std::chrono::steady_clock::now() < deadline) {
    CAutoRel<IRPCMessage> req(MakeRequest("loc/sync"));
    CAutoRel<IRPCMessage> a(host->InvokeSync("loc/sync", req.get()));
    ASSERT_TRUE(a);
    refusal = a->ErrMsg() ? a->ErrMsg() : "";
  }
  ASSERT_EQ(refusal, ServiceMag::kErrNotReady);
  // ... and it waits for the held call.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  heldOut.set_value();
  caller.join();
  shutdown.wait();
  EXPECT_EQ(answer, "held");
}

TEST_F(Routing, ShutdownsWaitIsBoundedAndRefusedCallsDoNotHoldItUp) {
  // Three calls on other threads as Shutdown begins: a refused call (a loop) whose notify blocks on
  // its caller's thread, a synchronous call waiting for an asynchronous function that never
  // answers (as one whose answer would come through the stopped engine queue), and a function
  // held inside its call. Shutdown waits for the held call alone, and only for its bound.
  host->SetShutdownWaitTimeout(std::chrono::milliseconds(300));
  host->SetSyncWaitTimeout(std::chrono::seconds(15));
  RegisterHeld();
  std::promise<void> notified;
  class Blocking : public RecordingNotify {
   public:
    Blocking(std::promise<void>& began, std::shared_future<void> gate)
        : m_began(began), m_gate(std::move(gate)) {}
    void Notify(IRPCContext* ctx, IRPCMessage* request, IRPCMessage* answer) override {
      RecordingNotify::Notify(ctx, request, answer);
      m_began.set_value();
      m_gate.wait();
    }

   private:
    std::promise<void>& m_began;
    std::shared_future<void> m_gate;
  } blocking(notified, heldGate);
  std::thread refused([&] {
    CAutoRel<IRPCMessage> req(MakeRequest("loc/sync", "", {{"@HostSelf", "1"}}));
    host->Invoke("loc/sync", req.get(), &blocking);
  });
  std::string waited, heldAnswer;
  std::thread waiting([&] {
    CAutoRel<IRPCMessage> req(MakeRequest("loc/never"));
    CAutoRel<IRPCMessage> a(host->InvokeSync("loc/never", req.get()));
    waited = a && a->ErrMsg() ? a->ErrMsg() : "";
  });
  std::thread holding([&] {
    CAutoRel<IRPCMessage> req(MakeRequest("loc/held"));
    CAutoRel<IRPCMessage> a(host->InvokeSync("loc/held", req.get()));
    heldAnswer = DataOf(a.get());
  });
  heldIn.get_future().wait();
  notified.get_future().wait();
  while (seen.ThreadOf("never") == std::thread::id())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto begun = std::chrono::steady_clock::now();
  std::future<void> shutdown = std::async(std::launch::async, [&] { host->Shutdown(); });
  const bool ended = shutdown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - begun;
  waiting.join();  // the waiting call ended with the queues, before the bound
  EXPECT_EQ(waited, ServiceMag::kErrNotReady);
  heldOut.set_value();
  refused.join();
  holding.join();
  ASSERT_TRUE(ended) << "Shutdown waited past its bound";
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_TRUE(log.Contains("1 call(s) still in progress")) << "only the held call is waited for";
  EXPECT_EQ(busy.stops.load(), 0) << "no module is stopped under a call in progress";
  EXPECT_EQ(heldAnswer, "held");
  ASSERT_TRUE(blocking.Answer());
  EXPECT_STREQ(blocking.Answer()->ErrMsg(), ServiceMag::kErrLoop);
}

TEST_F(Routing, AHostWorkerThatNeverReturnsCountsAgainstShutdownsOneBound) {
  // A notify that never returns runs on a host worker (a Python Notify waiting on an event nobody
  // sets). Shutdown ends within its bound, leaves the worker inside the task and stops nothing
  // under it.
  host->SetShutdownWaitTimeout(std::chrono::milliseconds(300));
  std::promise<void> inside, release, finished;
  std::shared_future<void> gate = release.get_future().share();
  host->HostQueue().PostFunc([&inside, gate, &finished] {
    inside.set_value();
    gate.wait();
    finished.set_value();
  });
  inside.get_future().wait();
  const auto begun = std::chrono::steady_clock::now();
  std::future<void> shutdown = std::async(std::launch::async, [&] { host->Shutdown(); });
  const bool ended = shutdown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - begun;
  release.set_value();
  finished.get_future().wait();
  ASSERT_TRUE(ended) << "Shutdown joined a worker past its bound";
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("not all ended (left inside a task)"));
  EXPECT_EQ(busy.stops.load(), 0) << "no module is stopped under a task in progress";
}

TEST_F(Routing, ShutdownFromInsideACallDoesNotWaitForThatCall) {
  // A notify or function that ends the run from inside a call of the same thread.
  static ServiceMag* self;
  self = host.get();
  auto stopping = +[](svc::IRunTime*, IRPCMessage*, void*) -> IRPCMessage* {
    self->Shutdown();
    return new RPCMessage();
  };
  host->Service().RegisterProcess(nullptr, nullptr, 0, "loc/stop", 0, stopping, nullptr);
  WithinDeadline("Shutdown from inside a call", [&] {
    CAutoRel<IRPCMessage> stop(MakeRequest("loc/stop"));
    CAutoRel<IRPCMessage> a(host->InvokeSync("loc/stop", stop.get()));
  });
}

}  // namespace

namespace {

using namespace host_test;

// A host owned by its count lives, shut down, while a caller still counts it: a late call gets an
// error answer, and the last Release destroys it (the sanitizer build sees a leak or a second free).
TEST(HostFaces, ACountedHostLivesUntilItsLastCount) {
  LogCapture log;
  TempInstall inst;
  std::shared_ptr<ServiceMag> host = ServiceMag::CreateCounted(inst.Home(), nullptr, inst.Config());
  IRPC* face = host->RpcFace();
  face->AddRef();  // a caller's count, as the Python module takes one for a call
  host.reset();    // the owner lets go: shut down, not destroyed
  CAutoRel<IRPCMessage> req(MakeRequest("loc/sync"));
  CAutoRel<IRPCMessage> late(face->InvokeSync("loc/sync", req.get()));
  ASSERT_TRUE(late);
  EXPECT_STREQ(late->ErrMsg(), ServiceMag::kErrNotReady);
  face->Release();
}

// The faces a module and the client library see of the host.
TEST(HostFaces, RuntimeRpcAndNotifyFaces) {
  LogCapture log;
  TempInstall inst;
  ServiceMag host(inst.Home(), nullptr, inst.Config());
  // The host pointer is its runtime pointer (first base).
  EXPECT_EQ(static_cast<void*>(static_cast<svc::IRunTime*>(&host)), static_cast<void*>(&host));

  IRPC* rpc = host.RpcFace();
  rpc->SetParam("@IRPC", "stored");
  rpc->SetParam("name", "value");
  EXPECT_EQ(rpc->GetParam("x@IRPCy"), reinterpret_cast<const char*>(rpc));  // containment comes first
  EXPECT_STREQ(rpc->GetParam("name"), "value");
  EXPECT_EQ(rpc->GetParam("other"), nullptr);

  char err[64] = {};
  IObject* sys = host.QueryObject(err, sizeof err, "/SYS/RPC");
  EXPECT_EQ(sys, static_cast<IObject*>(rpc));
  EXPECT_EQ(host.RefCount(), 2);
  sys->Release();
  IObject* service = host.QueryObject(err, sizeof err, "/sys/service");
  EXPECT_EQ(service, static_cast<IObject*>(&host.Service()));
  service->Release();
  EXPECT_EQ(host.QueryObject(err, sizeof err, "nothing"), nullptr);
  EXPECT_STREQ(err, "null object nothing");

  // References taken and returned never end the host.
  rpc->Release();
  rpc->Release();
  EXPECT_EQ(host.RefCount(), -1);
  rpc->AddRef();
  rpc->AddRef();

  EXPECT_EQ(host.GetValue(10), 4096);
  EXPECT_EQ(host.GetValue(11), 0);
  EXPECT_EQ(host.GetValue(12), 1);
  EXPECT_EQ(host.GetValue(999), 0);
  EXPECT_EQ(host.GetValue(101) % 1000, 0);
  EXPECT_EQ(host.GetValue(101), host.GetValue(101));
  EXPECT_GE(host.GetValue(0), host.GetValue(101));

  char perr[10] = {};
  EXPECT_EQ(host.PushData(perr, sizeof perr, nullptr, nullptr, nullptr, "x", 1, 0, "f", 1, 0, 0), -1);
  EXPECT_STREQ(perr, "m_ipcPush");
  std::fill(std::begin(perr), std::end(perr), 'x');
  EXPECT_EQ(host.PostProcess(perr, sizeof perr, "f", nullptr, nullptr), 0);
  EXPECT_STREQ(perr, "PostProce");

  // The notify face accepts anything and does nothing.
  static_cast<IRPCNotify*>(&host)->Notify(nullptr, nullptr, nullptr);
}

}  // namespace

namespace {

class CountingCallback : public svc::ITimerCallback {
 public:
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  int64_t OnTimer(intptr_t, intptr_t, int64_t) override {
    ++fired;
    return 0;  // once
  }
  int fired = 0;
};

// The runtime services the host hands to modules, and when the engine's idle callback runs timers.
TEST(HostFaces, TimerLogAndMemoryServices) {
  LogCapture log;
  TempInstall inst;
  TempInstall::Write(inst.Config(), R"({"serviceMoudles": []})");
  ServiceMag host(inst.Home(), nullptr, inst.Config());
  char err[64] = {};
  IObject* t1 = host.QueryObject(err, sizeof err, "/sys/timer");
  IObject* t2 = host.QueryObject(err, sizeof err, "/SYS/TIMER");
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(t1->GetParam("x@ITimer"), reinterpret_cast<const char*>(static_cast<svc::ITimer*>(static_cast<TimerImpl*>(t1))));
  t2->Release();

  CountingCallback cb;
  ASSERT_EQ(static_cast<svc::ITimer*>(static_cast<TimerImpl*>(t1))->AddTimer(1, 0, 0, 0, &cb, 2), 0);
  host.RunTimers();  // modules have not started: no timers
  EXPECT_EQ(cb.fired, 0);
  // An empty module list still runs the start pass.
  host.Init(1, inst.Config(), "", "", true, {});
  EXPECT_TRUE(host.ModulesStarted());
  host.RunTimers();
  EXPECT_EQ(cb.fired, 1);

  svc::IService& service = host.Service();
  svc::ILog* mlog = service.LogOpen(nullptr, nullptr, 0, "m.log");
  ASSERT_NE(mlog, nullptr);
  mlog->AddRef();
  mlog->Release();
  svc::ISharedMemory* mem = service.SharedMemoryCreate(nullptr, nullptr, 0, 64);
  ASSERT_NE(mem, nullptr);
  mem->AddRef();
  EXPECT_NE(mem->Alloc(16), nullptr);
  mem->Release();

  host.Shutdown();
  EXPECT_FALSE(host.ModulesStarted());
  EXPECT_EQ(host.QueryObject(err, sizeof err, "/sys/timer"), nullptr);
  t1->Release();  // the module's reference outlives the host's
}

}  // namespace
