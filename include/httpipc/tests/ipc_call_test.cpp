// The call object against the test pipe service running as a separate process.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpipc/IPCCall.h"
#include "httpipc/IPCClient.h"
#include "httpipc/IPCRPCMessage.h"
#include "httpipc/SocketPath.h"
#include "platform/tests/forked_child_wait.h"
#include "rpc/RPCMessage.h"
#include "service_process.h"

namespace {

using httpipc_test::ServiceProcess;

std::string UniqueName() {
  static std::atomic<int> n{0};
  return "svc-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Counts notifications and keeps the bodies of the answers.
class Recorder final : public IRPCNotify {
 public:
  void Release() override {
    if (--m_ref == 0) delete this;
  }
  void AddRef() override { ++m_ref; }
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  void Notify(IRPCContext*, IRPCMessage* request, IRPCMessage* answer) override {
    std::lock_guard<std::mutex> lk(mu);
    codes.push_back(answer->ErrNO());
    reasons.push_back(answer->ErrMsg());
    bodies.emplace_back(static_cast<const char*>(answer->Data()) ? static_cast<const char*>(answer->Data()) : "",
                        answer->Size());
    itemSizes.push_back(answer->GetItemSize());
    hadRequest.push_back(request != nullptr);
    if (onNotify) onNotify();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return codes.size();
  }
  int Refs() const { return m_ref.load(); }

  std::mutex mu;
  std::vector<int> codes;
  std::vector<std::string> reasons, bodies;
  std::vector<uint64_t> itemSizes;
  std::vector<bool> hadRequest;
  std::function<void()> onNotify;

 private:
  std::atomic<int> m_ref{1};
};

struct Msg {
  RPCMessage* m = new RPCMessage();
  ~Msg() { m->Release(); }
};

class IPCCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = UniqueName();
    ASSERT_TRUE(service.Start(name));
    call = new IPCCall();
    IPCCall::Options opt;
    opt.syncTimeoutMs = 300;
    opt.endpoint.handshakeTimeoutMs = 1000;
    opt.endpoint.connectTimeoutMs = 1000;
    call->SetOptions(opt);
  }
  void TearDown() override {
    if (call) call->Release();
  }

  // InvokeSync with a body; returns the answer (caller releases).
  IRPCMessage* Sync(const char* fn, const std::string& body = "") {
    Msg req;
    if (!body.empty()) req.m->SetData(body.data(), body.size(), 1, true);
    return call->InvokeSync(fn, req.m);
  }

  // A forked child ended as `status` says, and this process's call still answers.
  void ExpectChildEndedAndCallAnswers(pid_t child, const char* status) {
    EXPECT_EQ(plat_test::WaitForForkedChild(child), status);
    IRPCMessage* a = Sync("test/echo", "after");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ErrNO(), 200);
    a->Release();
  }

  std::string name;
  ServiceProcess service;
  IPCCall* call = nullptr;
};

TEST_F(IPCCallTest, SynchronousCallsAnswer) {
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  Msg req;
  req.m->SetMsgType(RPCMsgType_Binary);
  req.m->SetParam("k", "v, w");
  req.m->SetParam("@local", "no");
  req.m->SetData("hello", 5, 5, true);
  IRPCMessage* a = call->InvokeSync("test/echo", req.m);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ErrNO(), 200);
  EXPECT_STREQ(a->ErrMsg(), "OK");
  EXPECT_EQ(std::string(static_cast<char*>(a->Data()), a->Size()), "hello");
  EXPECT_EQ(a->MsgType(), RPCMsgType_Binary);
  EXPECT_STREQ(a->GetParam("k"), "v, w");
  EXPECT_STREQ(a->GetParam("Tracker"), "qmxsdk/");
  EXPECT_STREQ(a->GetParam("@local"), "");
  a->Release();

  // A second call object continues the process-wide sequence.
  const int first = std::atoi(static_cast<IPCRPCMessage*>(a = Sync("test/echo"))->Packet()->Header("Content-SEQ").c_str());
  a->Release();
  IPCCall* other = new IPCCall();
  ASSERT_EQ(other->Init(name.c_str(), false), 0);
  Msg r2;
  auto* b = static_cast<IPCRPCMessage*>(other->InvokeSync("test/echo", r2.m));
  EXPECT_EQ(std::atoi(b->Packet()->Header("Content-SEQ").c_str()), first + 1);
  b->Release();
  other->Release();

  // Unknown functions get the service's own error.
  a = Sync("no/such");
  EXPECT_EQ(a->ErrNO(), 404);
  a->Release();
}

TEST_F(IPCCallTest, InfoLogsNameSequenceAndSizeButNoContent) {
  std::ostringstream captured;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  Msg req;
  req.m->SetParam("token", "SECRET-TOKEN");
  req.m->SetData("SECRET-BODY", 11, 1, true);
  IRPCMessage* a = call->InvokeSync("test/echo", req.m);
  EXPECT_EQ(a->ErrNO(), 200);
  const std::string seq = static_cast<IPCRPCMessage*>(a)->Packet()->Header("Content-SEQ");
  a->Release();
  call->Exit();
  spdlog::set_default_logger(previous);
  const std::string text = captured.str();
  EXPECT_NE(text.find("func=test/echo seq=" + seq), std::string::npos) << text;
  EXPECT_NE(text.find("bodySize=11"), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(IPCCallTest, ManyThreadsGetTheirOwnAnswers) {
  ASSERT_EQ(call->Init(name.c_str(), true), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i) + std::string(i * 97, 'x');
        IRPCMessage* a = Sync(i % 5 ? "test/echo" : "test/delay?ms=5", body);
        if (a->ErrNO() != 200 || std::string(static_cast<char*>(a->Data()), a->Size()) != body) ++wrong;
        a->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(IPCCallTest, LargeAndSmallRequestsFromManyThreadsKeepTheirBytesApart) {
  // Bodies larger than a socket buffer are only partly sent at once and finished by the loop;
  // requests of other threads meanwhile must queue behind them, never interleave.
  IPCCall::Options opt;
  opt.syncTimeoutMs = 10000;  // large bodies on a busy machine: order is checked here, not speed
  opt.endpoint.handshakeTimeoutMs = 1000;
  opt.endpoint.connectTimeoutMs = 1000;
  call->SetOptions(opt);
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const size_t size = (i + t) % 2 ? (1u << 20) + static_cast<size_t>(i) : 10u + static_cast<size_t>(i);
        std::string body(size, static_cast<char>('a' + t));
        body.replace(0, 1, std::to_string(i));
        IRPCMessage* a = Sync("test/echo", body);
        if (a->ErrNO() != 200 || std::string(static_cast<char*>(a->Data()), a->Size()) != body) ++wrong;
        a->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(IPCCallTest, AsynchronousCallsReachTheirNotify) {
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  auto* rec = new Recorder();
  Msg req;
  req.m->SetData("twelve bytes", 12, 1, true);
  EXPECT_EQ(call->Invoke("test/status?code=0&reason=ok", req.m, rec), 0);
  EXPECT_EQ(call->Invoke("test/delay?ms=20", req.m, rec), 0);
  ASSERT_TRUE(WaitFor([&] { return rec->Count() == 2; }));
  EXPECT_EQ(rec->codes[0], 0);
  EXPECT_EQ(rec->reasons[0], "ok");
  EXPECT_EQ(rec->bodies[0], "twelve bytes");
  EXPECT_EQ(rec->itemSizes[0], 12u);
  EXPECT_TRUE(rec->hadRequest[0]);
  EXPECT_EQ(rec->codes[1], 200);
  EXPECT_TRUE(WaitFor([&] { return rec->Refs() == 1; }));  // completions gave back their references
  rec->Release();
}

TEST_F(IPCCallTest, WithheldAnswerTimesOutWithAnError) {
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  IRPCMessage* a = Sync("test/withhold");
  EXPECT_EQ(a->ErrNO(), 503);
  EXPECT_STRNE(a->ErrMsg(), "OK");
  EXPECT_STREQ(a->ErrMsg(), HttpIPC::kTimeoutReason);
  a->Release();
  // An answer that comes after its time-out is dropped; the next call gets its own answer.
  a = Sync("test/delay?ms=500", "late");
  EXPECT_EQ(a->ErrNO(), 503);
  a->Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  a = Sync("test/echo", "fresh");
  EXPECT_EQ(a->ErrNO(), 200);
  EXPECT_EQ(std::string(static_cast<char*>(a->Data()), a->Size()), "fresh");
  a->Release();
}

TEST_F(IPCCallTest, PushesReachThePushHandler) {
  for (bool fullDuplex : {false, true}) {
    auto* rec = new Recorder();
    call->SetPushNotify(rec);  // before Init: installed when Init succeeds
    ASSERT_EQ(call->Init(name.c_str(), fullDuplex), 0);
    IRPCMessage* a = Sync("test/push?n=3");
    EXPECT_EQ(a->ErrNO(), 200);
    a->Release();
    ASSERT_TRUE(WaitFor([&] { return rec->Count() == 3; })) << fullDuplex;
    EXPECT_EQ(rec->bodies[2], "push-2");
    EXPECT_FALSE(rec->hadRequest[0]);

    // No handler: pushes are dropped.
    call->SetPushNotify(nullptr);
    a = Sync("test/push?n=2");
    a->Release();
    a = Sync("test/echo");  // pushes come before this answer
    a->Release();
    EXPECT_EQ(rec->Count(), 3u);
    EXPECT_EQ(rec->Refs(), 1);
    rec->Release();
    call->Exit();
  }

  // The text parameter takes over the caller's reference.
  auto* rec = new Recorder();
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  call->SetParam(IPCCall::kPushNotifyParam, reinterpret_cast<const char*>(static_cast<IRPCNotify*>(rec)));
  rec->AddRef();  // our own reference from here on
  IRPCMessage* a = Sync("test/push?n=1");
  a->Release();
  EXPECT_TRUE(WaitFor([&] { return rec->Count() == 1; }));
  call->SetParam("other", "ignored");
  EXPECT_STREQ(call->GetParam(IPCCall::kPushNotifyParam), "");
  call->Release();  // drops the handler's reference
  call = nullptr;
  EXPECT_EQ(rec->Refs(), 1);
  rec->Release();
}

TEST_F(IPCCallTest, ReleaseFromInsideAPushHandlerIsSafe) {
  auto* rec = new Recorder();
  call->SetPushNotify(rec);
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  IPCCall* victim = call;
  std::atomic<bool> released{false};
  rec->onNotify = [&] {
    if (!released.exchange(true)) victim->Release();  // the last reference, on the loop thread
  };
  Msg req;
  victim->Invoke("test/push?n=5", req.m, nullptr);
  call = nullptr;
  EXPECT_TRUE(WaitFor([&] { return released.load(); }));
  EXPECT_TRUE(WaitFor([&] { return rec->Refs() == 1; }));
  rec->Release();
}

TEST_F(IPCCallTest, FailuresAreNeverAnsweredAsOK) {
  // Not connected: before Init, and after Exit.
  IRPCMessage* a = Sync("test/echo");
  EXPECT_EQ(a->ErrNO(), -1);
  EXPECT_STREQ(a->ErrMsg(), IPCCall::kNotConnected);
  a->Release();
  auto* rec = new Recorder();
  Msg req;
  EXPECT_EQ(call->Invoke("test/echo", req.m, rec), -1);
  ASSERT_EQ(rec->Count(), 1u);
  EXPECT_EQ(rec->codes[0], -1);

  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  call->Exit();
  a = Sync("test/echo");
  EXPECT_EQ(a->ErrNO(), -1);
  a->Release();

  // A name or value with CR/LF is refused before anything is written.
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  req.m->SetParam("bad", "1\r\nX-Injected:1");
  a = call->InvokeSync("test/echo", req.m);
  EXPECT_EQ(a->ErrNO(), -1);
  EXPECT_EQ(std::string(a->ErrMsg()), "Pipe Send failed,pipName:" + name);
  a->Release();
  EXPECT_EQ(call->Invoke("test/echo", req.m, rec), -1);
  EXPECT_EQ(rec->Count(), 2u);
  rec->Release();

  // No such service.
  IPCCall* lonely = new IPCCall();
  EXPECT_EQ(lonely->Init(("nobody-" + name).c_str(), false), -1);
  a = lonely->InvokeSync("test/echo", req.m);
  EXPECT_EQ(a->ErrNO(), -1);
  a->Release();
  EXPECT_EQ(lonely->Init("../escape", false), -1);
  lonely->Release();
}

TEST_F(IPCCallTest, PendingAsyncCallsAreReleasedWithTheEndpoint) {
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  auto* rec = new Recorder();
  Msg req;
  EXPECT_EQ(call->Invoke("test/withhold", req.m, rec), 0);
  EXPECT_EQ(rec->Refs(), 2);
  EXPECT_EQ(req.m->RefCount(), 2u);
  call->Exit();  // joins the loop thread, then drops the completion uncalled
  EXPECT_EQ(rec->Refs(), 1);
  EXPECT_EQ(req.m->RefCount(), 1u);
  EXPECT_EQ(rec->Count(), 0u);
  rec->Release();
}

// A forked child copies the call and its client but not the client's loop thread: releasing the
// call there (as its owner does at the child's exit) waits for no thread of the parent, not even
// when a thread of the child's own took the place (the thread record) the loop thread had, and the
// parent's call goes on answering.
TEST_F(IPCCallTest, AForkedChildReleasesTheCallWithoutWaitingForTheParentsThread) {
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int never[2];
    if (pipe(never) != 0) _exit(1);
    std::thread own([fd = never[0]] {
      char c;
      (void)!read(fd, &c, 1);  // never ends: the child ends with _exit
    });
    call->Release();
    _exit(5);
  }
  ExpectChildEndedAndCallAnswers(child, "exited=5");
}

// The process's exit (StopAll), in a forked child so that this process's clients stay open: the
// child's own client, its answers still to come, has its loop thread stopped and joined, the copy
// of the parent's client is not waited for, and no client starts afterwards.
TEST_F(IPCCallTest, TheExitStopsEveryClientAndNoneStartsAfterIt) {
  ASSERT_EQ(call->Init(name.c_str(), false), 0);  // the parent's: a copy in the child
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    IPCCall* own = new IPCCall();
    if (own->Init(name.c_str(), false) != 0) _exit(10);
    auto* rec = new Recorder();
    Msg req;
    for (int i = 0; i < 20; ++i) own->Invoke("test/delay?ms=50", req.m, rec);
    const auto began = std::chrono::steady_clock::now();
    if (IPCClient::StopAll(std::chrono::milliseconds(3000)) != 0) _exit(11);
    if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(2000)) _exit(12);
    if (own->Connected()) _exit(13);
    IPCCall* late = new IPCCall();
    if (late->Init(name.c_str(), false) != -1) _exit(14);
    _exit(5);
  }
  ExpectChildEndedAndCallAnswers(child, "exited=5");
}

TEST_F(IPCCallTest, UnansweredCallsAreBounded) {
  IPCCall::Options opt;
  opt.syncTimeoutMs = 300;
  opt.endpoint.maxPendingRequests = 3;
  call->SetOptions(opt);
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  auto* rec = new Recorder();
  Msg req;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call->Invoke("test/withhold", req.m, rec), 0);
  EXPECT_EQ(call->Invoke("test/withhold", req.m, rec), -1);
  ASSERT_EQ(rec->Count(), 1u);
  EXPECT_EQ(rec->codes[0], -1);
  IRPCMessage* a = Sync("test/echo");
  EXPECT_EQ(a->ErrNO(), -1);
  a->Release();
  call->Exit();
  EXPECT_EQ(rec->Refs(), 1);
  rec->Release();
}

TEST_F(IPCCallTest, ServiceThatDiesAndComesBackIsReconnected) {
  ASSERT_EQ(call->Init(name.c_str(), true), 0);
  IRPCMessage* a = Sync("test/echo", "before");
  EXPECT_EQ(a->ErrNO(), 200);
  a->Release();

  service.Kill();
  // Writes to the dead peer fail quietly (no SIGPIPE ends the process).
  Msg oneWay;
  for (int i = 0; i < 20; ++i) call->Invoke("test/echo", oneWay.m, nullptr);
  ASSERT_TRUE(WaitFor([&] { return !call->Connected(); }));
  a = Sync("test/echo", "while down");
  EXPECT_EQ(a->ErrNO(), -1);  // the reconnection failed: not sent
  a->Release();

  ASSERT_TRUE(service.Start(name));
  // The call that finds the pipe gone reconnects and is then sent.
  a = Sync("test/echo", "after");
  EXPECT_EQ(a->ErrNO(), 200);
  EXPECT_EQ(std::string(static_cast<char*>(a->Data()), a->Size()), "after");
  a->Release();
  EXPECT_TRUE(call->Connected());
}

TEST_F(IPCCallTest, BadBytesDropTheConnectionOnly) {
  ASSERT_EQ(call->Init(name.c_str(), false), 0);
  for (const char* kind : {"negative", "nonnumeric", "huge", "crlf", "flood"}) {
    IRPCMessage* a = Sync((std::string("test/garbage?kind=") + kind).c_str());
    EXPECT_NE(a->ErrNO(), 200) << kind;
    a->Release();
    EXPECT_TRUE(WaitFor([&] { return !call->Connected(); })) << kind;
    a = Sync("test/echo", kind);  // reconnects
    EXPECT_EQ(a->ErrNO(), 200) << kind;
    EXPECT_EQ(std::string(static_cast<char*>(a->Data()), a->Size()), kind);
    a->Release();
  }
}

TEST(IPCCallHandshake, TimeOutClearsTheHandshakeState) {
  const std::string name = UniqueName();
  ServiceProcess mute;
  ASSERT_TRUE(mute.Start(name, {"--withhold-handshake"}));
  IPCCall* call = new IPCCall();
  IPCCall::Options opt;
  opt.syncTimeoutMs = 1000;
  opt.endpoint.handshakeTimeoutMs = 200;
  call->SetOptions(opt);
  EXPECT_EQ(call->Init(name.c_str(), false), -1);
  mute.Stop();

  // The same endpoint connects once a service answers, and reads its answers normally.
  ServiceProcess service;
  ASSERT_TRUE(service.Start(name));
  Msg req;
  req.m->SetData("x", 1, 1, true);
  IRPCMessage* a = call->InvokeSync("test/echo", req.m);
  EXPECT_EQ(a->ErrNO(), 200);
  EXPECT_EQ(a->Size(), 1u);
  a->Release();
  call->Release();
}

TEST(SocketPath, RuntimeDirectoryAndNames) {
  httpipc_test::UsePrivateRuntimeDir();
  const std::string base = std::getenv("XDG_RUNTIME_DIR");
  std::string why;
  const std::string p = httpipc::SocketPathForPipe("abc_1.x-Y", &why);
  EXPECT_EQ(p, base + "/qmx/abc_1.x-Y.sock") << why;
  struct stat st {};
  ASSERT_EQ(stat((base + "/qmx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a\nb", "ä"}) {
    EXPECT_EQ(httpipc::SocketPathForPipe(bad), "") << bad;
  }

  // A directory open to others is refused.
  ASSERT_EQ(chmod((base + "/qmx").c_str(), 0755), 0);
  EXPECT_EQ(httpipc::SocketPathForPipe("abc", &why), "");
  ASSERT_EQ(chmod((base + "/qmx").c_str(), 0700), 0);

  // Too long a path is refused; without XDG_RUNTIME_DIR the per-user /tmp directory is used.
  const std::string longDir = base + "/" + std::string(60, 'd');
  ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", longDir.c_str(), 1);
  EXPECT_EQ(httpipc::SocketPathForPipe(std::string(60, 'n')), "");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(httpipc::SocketPathForPipe("abc"), "/tmp/qmx-" + std::to_string(geteuid()) + "/abc.sock");
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(httpipc::PeerIsSameUser(sv[0]));
  close(sv[0]);
  close(sv[1]);
}

TEST(SocketPath, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  const std::string path = "/tmp/qmx-peer-test-" + std::to_string(getpid()) + ".sock";
  unlink(path.c_str());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // only system calls from here on
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    const int fd = accept(lfd, nullptr, nullptr);
    pause();
    _exit(fd >= 0 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string why;
  EXPECT_FALSE(httpipc::PeerIsSameUser(fd, &why));
  EXPECT_NE(why.find("65534"), std::string::npos) << why;
  close(fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(path.c_str());
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
