// The module in an embedded interpreter, driven from C++ as the engine drives it: OnTick from
// another thread while this thread runs Python, native calls on Python-made objects, the counts
// held by Python, the records handed to OnBar, and threads asleep outside Python told from those
// that want the interpreter lock.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Notifies.h"
#include "Registrations.h"
#include "Trampolines.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"

namespace py = pybind11;
using namespace py::literals;

PYBIND11_EMBEDDED_MODULE(tactic_link, m) { tl::DefineTacticLink(m); }

namespace {

class Embedded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started = [] {
      PyConfig config;
      PyConfig_InitIsolatedConfig(&config);
      PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
      py::initialize_interpreter(&config, 0, nullptr, false);
      return true;
    }();
    (void)started;
  }
  py::dict Run(const char* code) {
    py::dict scope;
    scope["tl"] = py::module_::import("tactic_link");
    py::exec(code, scope);
    return scope;
  }
};

TEST_F(Embedded, OnTickFromAnotherThreadRunsWhileThisThreadRunsPython) {
  py::dict s = Run(R"(
import time
class S(tl.IStrategy):
    ticks = []
    def OnTick(self, ctx, tick):
        self.ticks.append((tick.code, tick.current))
strategy = S()
def wait_for_tick():
    end = time.monotonic() + 10
    while not S.ticks and time.monotonic() < end:
        pass  # Python code: the lock is handed over between bytecodes
    return list(S.ticks)
)");
  auto* strategy = s["strategy"].cast<IStrategy*>();
  std::string error;
  std::thread quotes([&] {
    PyTickAns tick;
    tick.code = "sh600000";
    tick.current = 10.5f;
    try {
      strategy->OnTick(nullptr, &tick);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  py::object got = s["wait_for_tick"]();
  {
    py::gil_scoped_release unlocked;
    quotes.join();
  }
  EXPECT_EQ(error, "");
  ASSERT_EQ(py::len(got), 1u);
  EXPECT_EQ(got[py::int_(0)].cast<py::tuple>()[0].cast<std::string>(), "sh600000");
}

TEST_F(Embedded, BarsAreCopiesRefilledOnlyWhenNobodyKeepsThem) {
  py::dict s = Run(R"(
class S(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = []
        self.kept = None
    def OnBar(self, ctx, bar):
        self.seen.append((id(bar), bar.time, bar.close))
        if bar.time == 2:
            self.kept = bar
strategy = S()
)");
  auto* strategy = s["strategy"].cast<IStrategy*>();
  DCBarAns bar{};
  for (uint32_t t = 1; t <= 4; ++t) {
    bar.time = t;
    bar.close = static_cast<float>(t) + 0.5f;
    strategy->OnBar(nullptr, &bar);
  }
  bar.time = 99;  // the engine reuses its record
  py::object kept = s["strategy"].attr("kept");
  EXPECT_EQ(kept.attr("time").cast<uint32_t>(), 2u);
  EXPECT_FLOAT_EQ(kept.attr("close").cast<float>(), 2.5f);
  py::list seen = s["strategy"].attr("seen");
  ASSERT_EQ(seen.size(), 4u);
  auto id = [&](size_t i) { return seen[i].cast<py::tuple>()[0].cast<intptr_t>(); };
  EXPECT_EQ(id(0), id(1));  // nobody kept the first: refilled
  EXPECT_NE(id(2), id(1));  // the second is kept: a fresh one
  EXPECT_EQ(seen[3].cast<py::tuple>()[1].cast<uint32_t>(), 4u);
}

TEST_F(Embedded, NativeCallsReachPythonMadeObjectsAndCountsStayBalanced) {
  py::dict s = Run(R"(
class Notify(tl.IRPCNotify):
    calls = []
    def Notify(self, ctx, request, answer):
        self.calls.append((ctx, request, answer.FuncName()))
notify = Notify()
ctx = tl.RPCContext()
ctx.SetParam("k", "v")
msg = tl.RPCMessage()
msg.SetContext(ctx)
)");
  auto* notify = s["notify"].cast<IRPCNotify*>();
  auto* msg = s["msg"].cast<RPCMessage*>();
  auto* ctx = msg->Context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_STREQ(ctx->GetParam("k"), "v");
  EXPECT_EQ(ctx->SetParam("", "empty"), 0);
  EXPECT_EQ(ctx->Data(), nullptr);
  EXPECT_EQ(ctx->Size(), 0u);

  auto* answer = new RPCMessage;
  answer->SetFuncName("svc/answer");
  notify->Notify(ctx, msg, answer);
  answer->Release();
  py::list calls = s["Notify"].attr("calls");
  ASSERT_EQ(calls.size(), 1u);
  py::tuple call = calls[0].cast<py::tuple>();
  EXPECT_TRUE(py::object(call[0]).is(py::object(s["ctx"])));
  EXPECT_TRUE(py::object(call[1]).is(py::object(s["msg"])));
  EXPECT_EQ(calls[0].cast<py::tuple>()[2].cast<std::string>(), "svc/answer");

  // Python holds one count; native code adds its own and outlives the Python object.
  py::dict t = Run("kept = tl.RPCMessage()");
  auto* kept = t["kept"].cast<RPCMessage*>();
  EXPECT_EQ(kept->RefCount(), 1u);
  kept->AddRef();
  t["kept"] = py::none();
  EXPECT_EQ(kept->RefCount(), 1u);
  kept->SetFuncName("still alive");
  EXPECT_STREQ(kept->FuncName(), "still alive");
  kept->Release();

  auto* counted = dynamic_cast<tl::Counted<IRPCNotify>*>(notify);
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->RefCount(), 1u);
}

// A Python InvokeSync answer made fresh in the override outlives the call, whether or not the
// override added the caller's count; the caller's Release and the end of the Python objects free
// it exactly once.
int g_answersFreed = 0;
void CountAnswerFreed(void* count) { ++*static_cast<int*>(count); }

TEST_F(Embedded, FreshAnswersOfPythonInvokeSyncLiveUntilBothSidesLetGo) {
  py::dict s = Run(R"(
class Fresh(tl.IRPC):
    def InvokeSync(self, func, request):
        answer = tl.RPCMessage()
        answer.SetFuncName(func)
        return answer
class Prepared(tl.IRPC):
    def InvokeSync(self, func, request):
        answer = tl.RPCMessage()
        answer.SetFuncName(func)
        answer.AddRef()
        return answer
fresh = Fresh()
prepared = Prepared()
)");
  for (const char* name : {"fresh", "prepared"}) {
    SCOPED_TRACE(name);
    g_answersFreed = 0;
    auto* rpc = s[name].cast<IRPC*>();
    auto* request = new RPCMessage;
    IRPCMessage* answer = rpc->InvokeSync("svc/f", request);
    request->Release();
    ASSERT_NE(answer, nullptr);
    static_cast<RPCMessage*>(answer)->SetFreeCallback(&CountAnswerFreed, &g_answersFreed);
    for (int i = 0; i < 100; ++i) Run("junk = [tl.RPCMessage() for _ in range(10)]");
    EXPECT_STREQ(answer->FuncName(), "svc/f");
    answer->Release();  // the caller's count
    EXPECT_EQ(g_answersFreed, 0);  // the trampoline keeps its last answer
    s[name] = py::none();
    py::module_::import("gc").attr("collect")();
    EXPECT_EQ(g_answersFreed, 1);
  }
}

TEST_F(Embedded, PythonErrorsAndMissingOverridesReachTheNativeCaller) {
  py::dict s = Run(R"(
class S(tl.IStrategy):
    def OnInit(self, ctx):
        raise ValueError("bad init")
    def OnError(self, ctx, code, text):
        self.text = text
strategy = S()
)");
  auto* strategy = s["strategy"].cast<IStrategy*>();
  try {
    strategy->OnInit(nullptr);
    FAIL() << "no exception";
  } catch (const py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
  }
  try {
    strategy->OnStop(nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tried to call pure virtual function \"IStrategy::OnStop\"");
  }
  // A text that is not UTF-8 fails before Python is called.
  EXPECT_THROW(strategy->OnError(nullptr, -1, "\xff"), py::error_already_set);
}

// Threads blocked on an event and in a socket's recv sleep outside Python; a thread that runs
// Python code and waits for the lock this thread keeps (the interpreter's own wait, asleep or
// between two of its waits) never counts as asleep: the engine would go on without it.
TEST_F(Embedded, ThreadsAsleepOutsidePythonAreToldFromOneThatWantsTheLock) {
  py::dict s = Run(R"(
import socket, threading
ids, go = {}, threading.Event()
near, far = socket.socketpair()
def event():
    ids["event"] = threading.get_native_id()
    go.wait(30)
def recv():
    ids["recv"] = threading.get_native_id()
    near.recv(1)
def spin():
    ids["spin"] = threading.get_native_id()
    while not go.is_set():
        pass
threads = [threading.Thread(target=f) for f in (event, recv, spin)]
for t in threads:
    t.start()
def end():
    go.set()
    far.send(b"x")
    for t in threads:
        t.join()
)");
  using Clock = std::chrono::steady_clock;
  const auto id = [&](const char* name) { return s["ids"][name].cast<pid_t>(); };
  // Until all three have begun and the two blockers sleep (the lock let go meanwhile).
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      py::gil_scoped_release unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (py::len(s["ids"]) == 3 && tl::AsleepOutsidePython(id("event")) &&
        tl::AsleepOutsidePython(id("recv")))
      break;
    ASSERT_LT(Clock::now(), deadline) << "the blocked threads never showed asleep";
  }
  // The lock kept here (no Python code runs on this thread): the spinner waits for it throughout.
  const pid_t spinner = id("spin");
  int asleep = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    asleep += tl::AsleepOutsidePython(spinner) ? 1 : 0;
  }
  EXPECT_EQ(asleep, 0);
  EXPECT_TRUE(tl::AsleepOutsidePython(id("event")));
  EXPECT_FALSE(tl::AsleepOutsidePython(static_cast<pid_t>(1 << 30)));  // no such thread
  s["end"]();
}

// What a look makes of a thread's syscall and stat lines: a thread in a system call other than a
// wait for the interpreter lock sleeps outside Python, unless its state says it runs ('R': woken
// and not yet run, the kernel still showing the call it leaves) or it is in none.
TEST_F(Embedded, AThreadWokenAndNotYetRunIsNotAsleep) {
  const auto runtime = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "_PyRuntime"));
  ASSERT_NE(runtime, 0u);
  char lock[32], other[32];
  std::snprintf(lock, sizeof lock, "%#lx", static_cast<unsigned long>(runtime + 8));
  std::snprintf(other, sizeof other, "%#lx", static_cast<unsigned long>(runtime - 4096));
  const std::string futex = std::to_string(SYS_futex) + " ";
  const std::string rest = " 0x80 0x0 0x0 0x0 0x0 0x7ffc0 0x7f001\n";
  struct Case {
    std::string syscall, state;
    bool asleep;
  } cases[] = {
      {futex + other + rest, "S", true},    // on an event, a Python lock
      {futex + other + rest, "R", false},   // woken from it, not yet run
      {futex + lock + rest, "S", false},    // waits for the interpreter lock
      {"7 0x5 0x1 0xffffffff 0x0 0x0 0x0 0x7ffc0 0x7f001\n", "S", true},  // poll
      {"7 0x5 0x1 0xffffffff 0x0 0x0 0x0 0x7ffc0 0x7f001\n", "D", true},
      {"7 0x5 0x1 0xffffffff 0x0 0x0 0x0 0x7ffc0 0x7f001\n", "R", false},
      {"running\n", "R", false},
      {"-1 0x7ffc0 0x7f001\n", "S", false},  // blocked outside a system call (a page fault)
  };
  const auto file = [](const std::string& text) {
    char path[] = "/tmp/qmx-look-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
  };
  for (const Case& c : cases) {
    // A thread name holding ") R " must not be read as its state.
    const int syscall = file(c.syscall),
              stat = file("4242 (a) R (b) " + c.state + " 1 4242 4242 0 -1\n");
    const char* cannotLook = nullptr;
    EXPECT_EQ(tl::AsleepOutsidePython(syscall, stat, &cannotLook), c.asleep)
        << c.syscall << c.state;
    EXPECT_EQ(cannotLook, nullptr);
    close(syscall);
    close(stat);
  }
}

}  // namespace
