// The notifies of Python code as the module looks after them (Notifies.h).
#include "Notifies.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>

#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

// Failures of notifies and answers dropped since the last report.
std::atomic<uint64_t> g_notifyFailures{0};
std::atomic<uint64_t> g_droppedAnswers{0};

// The engine's turns of notifies; null while the process has no engine (or an engine that keeps
// none, or keeps a record of another layout: a build of the engine that does not match the
// module's, said once on standard error). The engine is never destroyed: the address stays valid.
NotifyTurns* EngineNotifyTurns() {
  static std::atomic<NotifyTurns*> known{nullptr};
  static std::atomic<bool> refused{false};
  if (NotifyTurns* turns = known.load(std::memory_order_acquire)) return turns;
  if (refused.load()) return nullptr;
  IStrategyEngine* engine = ::GetStrategyEngine();
  const char* text = engine ? engine->GetParam("*PythonNotifyTurns") : nullptr;
  if (!text || !*text) return nullptr;
  char* end = nullptr;
  const unsigned long long address = std::strtoull(text, &end, 10);
  if (*end || address == 0) return nullptr;
  auto* turns = reinterpret_cast<NotifyTurns*>(static_cast<uintptr_t>(address));
  if (turns->size != sizeof(NotifyTurns) || turns->version != NotifyTurns::kLayoutVersion) {
    if (!refused.exchange(true))
      std::cerr
          << "警告: 引擎的通知计数与本模块的版本不符, 不予使用 (the engine's notify turns have size "
          << turns->size << " version " << turns->version << ", the module expects "
          << sizeof(NotifyTurns) << " version " << NotifyTurns::kLayoutVersion
          << ": mismatched builds; notifies are not handed the lock between callbacks)"
          << std::endl;
    return nullptr;
  }
  turns->allBegunAsleep.store(&AllBegunAsleep);
  turns->giveUpOnRunning.store(&GiveUpOnRunning);
  known.store(turns, std::memory_order_release);
  return turns;
}

// The turns counted in the engine's `begun`, listed under a lock of their own: listed with the
// interpreter lock held, taken off as a turn goes (with or without it, also in a thread's forced
// unwind) or as a hand-off gives up on it. The one a look found running last, while listed.
std::mutex g_begunListLock;
NotifyTurn* g_begunList = nullptr;
const NotifyTurn* g_lastRunning = nullptr;

// The files a notify's thread opens to be looked at: the system call it is in, and its state.
constexpr const char* kOwnSyscallFile = "/proc/thread-self/syscall";
constexpr const char* kOwnStatFile = "/proc/thread-self/stat";

// Says once in the process why the notify threads cannot be looked at, on standard error and in
// the engine's log. Any thread, no lock of this file held (the engine's log takes its own).
void SayCannotLook(const std::string& cause) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  const std::string text =
      "警告: 无法查看通知线程的状态, 在 Python 之外等待的 Notify 也被当作运行中等待, 每次回调前最多 1 秒 (the "
      "notify threads cannot be looked at: " +
      cause +
      "; a Notify that sleeps outside Python (on a lock, an event, a queue) is waited for as one running Python "
      "code, up to the hand-off's bound of 1 s before each callback)";
  std::cerr << text << std::endl;
  if (IStrategyEngine* engine = ::GetStrategyEngine())
    engine->SetParam("@NotifyWarning", text.c_str());
}

// The calling thread's own /proc/thread-self/syscall and /proc/thread-self/stat (right under any
// PID namespace), opened on it by the first notify it runs and kept for the thread's life: a look
// at them from another thread is a few reads, and a thread that runs many notifies opens them
// once. Closed as the thread ends, under the list's lock, when every turn of the thread is off the
// list (a look never reads a descriptor reused meanwhile). -1 when they cannot be opened (said
// once; tried again by the thread's next notify).
class OwnThreadFiles {
 public:
  ~OwnThreadFiles() {
    if (process_ != ::getpid()) return;
    std::lock_guard<std::mutex> listed(g_begunListLock);
    if (syscall_ >= 0) ::close(syscall_);
    if (stat_ >= 0) ::close(stat_);
  }
  // Both descriptors, or none (-1 each).
  std::pair<int, int> Get() {
    // A process forked by the thread holds a copy of its parent's descriptors: left alone.
    const pid_t process = ::getpid();
    if (syscall_ >= 0 && process_ == process) return {syscall_, stat_};
    syscall_ = ::open(kOwnSyscallFile, O_RDONLY | O_CLOEXEC);
    const int syscallError = errno;
    stat_ = syscall_ >= 0 ? ::open(kOwnStatFile, O_RDONLY | O_CLOEXEC) : -1;
    process_ = process;
    if (syscall_ < 0 || stat_ < 0) {
      SayCannotLook(std::string(syscall_ < 0 ? kOwnSyscallFile : kOwnStatFile) +
                    " cannot be opened (" + std::strerror(syscall_ < 0 ? syscallError : errno) +
                    ")");
      if (syscall_ >= 0) ::close(syscall_);
      syscall_ = stat_ = -1;
    }
    return {syscall_, stat_};
  }

 private:
  int syscall_ = -1;
  int stat_ = -1;
  pid_t process_ = 0;
};

thread_local OwnThreadFiles t_ownThreadFiles;

// The interpreter's runtime state [first, last), where the interpreter lock keeps the words its
// waiters sleep on; empty when the process does not export it with its size.
struct AddressSpan {
  uintptr_t first = 0, last = 0;
  bool Holds(uintptr_t address) const { return address >= first && address < last; }
};

const AddressSpan& InterpreterRuntimeState() {
  static const AddressSpan span = [] {
    AddressSpan found;
    void* address = ::dlsym(RTLD_DEFAULT, "_PyRuntime");
    Dl_info info;
    void* entry = nullptr;  // its ElfW(Sym)
    if (address && ::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry) {
      found.first = reinterpret_cast<uintptr_t>(address);
      found.last = found.first + static_cast<const ElfW(Sym)*>(entry)->st_size;
    }
    return found;
  }();
  return span;
}

// The notify between one call of a native client and the notify of Python code it was given.
class AnswerTracker final : public Counted<IRPCNotify> {
 public:
  AnswerTracker(IRPCNotify* target, bool countDropped)
      : target_(target), run_(countDropped ? RunOfNewCall() : 0), countDropped_(countDropped) {
    target_->AddRef();
    // The Python object of a notify made in Python: without it the trampoline finds no method.
    if (MadeInPython(target_))
      python_ = py::cast(target_, py::return_value_policy::reference).release().ptr();
  }
  ~AnswerTracker() override {
    if (countDropped_ && !ran_.load()) g_droppedAnswers.fetch_add(1);
    DropWithLock(python_);  // any thread: a host worker, the trade module's, a pipe client's loop
    target_->Release();
  }
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) override {
    bool ran = true;
    if (auto* python = dynamic_cast<PyRPCNotify*>(target_)) {
      ran = python->Deliver(context, request, answer, run_);
    } else {
      target_->Notify(context, request, answer);
    }
    if (ran) ran_.store(true);
  }

 private:
  IRPCNotify* target_;
  const uint64_t run_;
  bool countDropped_;
  PyObject* python_ = nullptr;  // owned reference, or null
  std::atomic<bool> ran_{false};
};

}  // namespace

NotifyTurn::NotifyTurn(uint64_t run) : run_(run) {
  turns_ = EngineNotifyTurns();
  if (!turns_) return;
  if (PyGILState_Check()) {
    lockHeld_ = true;
    return;
  }
  turns_->waiting.fetch_add(1);
  waiting_ = true;
}

void NotifyTurn::StopWaiting() {
  if (std::exchange(waiting_, false)) turns_->waiting.fetch_sub(1);  // the engine polls
}

bool NotifyTurn::Begin() {
  if (!turns_) return true;
  if (run_ != 0 && turns_->openRun.load() != run_) {
    StopWaiting();
    return false;
  }
  if (run_ != 0) {
    turns_->running.fetch_add(1);
    running_ = true;
  }
  if (lockHeld_) return true;
  // Beyond the hand-off's bound it is not waited for in that hand-off, only in later ones.
  if (turns_->handingOff.load() && turns_->admitted.fetch_add(1) >= NotifyTurns::kMaxPerHandOff)
    beyond_ = turns_->handOffs.load();
  // Its own thread's files, opened on it (by the thread's first notify).
  const std::pair<int, int> files = t_ownThreadFiles.Get();
  {
    // Counted as begun before it stops waiting, so the engine, reading the waiting count first,
    // never misses it.
    std::lock_guard<std::mutex> listed(g_begunListLock);
    syscallFile_ = files.first;
    statFile_ = files.second;
    next_ = g_begunList;
    if (next_) next_->prev_ = this;
    g_begunList = this;
    begun_ = listed_ = true;
    turns_->begun.fetch_add(1);
  }
  StopWaiting();
  return true;
}

void NotifyTurn::Unlist() {
  (prev_ ? prev_->next_ : g_begunList) = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  listed_ = false;
  if (g_lastRunning == this) g_lastRunning = nullptr;
  turns_->begun.fetch_sub(1);
}

NotifyTurn::~NotifyTurn() {
  if (!turns_) return;
  StopWaiting();
  if (running_) turns_->running.fetch_sub(1);
  if (!begun_) return;
  std::lock_guard<std::mutex> listed(g_begunListLock);
  if (listed_) Unlist();
}

bool NotifyTurn::MayPass(uint32_t handOff, const char** cannotLook) const {
  return (beyond_ != 0 && beyond_ == handOff) ||
         AsleepOutsidePython(syscallFile_, statFile_, cannotLook);
}

namespace {

// The thread's system call as its syscall file gives it (NUL-terminated in text); false when the
// file cannot be read.
bool ReadLine(int file, char (&text)[128]) {
  const ssize_t n = ::pread(file, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// Whether a syscall line shows a thread blocked on anything but the interpreter lock.
bool LineAsleepOutsidePython(const char* text, const char** cannotLook) {
  char* end = nullptr;
  const long call = std::strtol(text, &end, 10);
  if (end == text || call < 0) return false;  // "running", or outside a system call
  if (call != SYS_futex) return true;
  const AddressSpan& runtime = InterpreterRuntimeState();
  if (runtime.first == 0) {
    *cannotLook =
        "the process does not export the interpreter's runtime state (_PyRuntime), so a wait for the "
        "interpreter lock cannot be told from any other";
    return false;
  }
  return !runtime.Holds(static_cast<uintptr_t>(std::strtoull(end, nullptr, 16)));
}

}  // namespace

bool AsleepOutsidePython(int syscallFile, int statFile, const char** cannotLook) {
  if (syscallFile < 0 || statFile < 0) return false;  // said when they could not be opened
  // Two reads, the state first, then the call; they give what the engine needs: a notify woken
  // before the look (the callback before it setting an event) is never passed. The kernel answers
  // the syscall file of any thread whose state is not "running", and a woken thread's state is
  // "waking" until its processor has queued it (an interrupt away, longer on a loaded virtual
  // machine): such a thread is still shown in the call it is leaving. Its stat file says 'R'
  // then, as it does for a thread queued or running. So:
  // - a state other than 'R' says the thread slept at that read and had not been woken: a wake
  //   that came before the look is seen there;
  // - the call read after it is the one the thread sleeps in then, or the one that a wake coming
  //   after the state's read is taking it out of (a wake during the look, which no look can order
  //   before itself). A thread that slept on the interpreter lock at the state's read shows that
  //   lock's futex in the call (or "running"): it leaves that wait only with the lock, and the
  //   engine holds the lock for the look that decides.
  // Read the other way round, the call first, the look would need the call read again after the
  // state (a thread seen in its call while waking could have run and gone to wait for the lock
  // by the state's read): three reads for the same answer.
  char stat[512];
  const ssize_t n = ::pread(statFile, stat, sizeof stat - 1, 0);
  if (n <= 0) {
    *cannotLook = "its thread's stat file cannot be read";
    return false;
  }
  stat[n] = '\0';
  const char* name = std::strrchr(stat, ')');  // "TID (NAME) STATE ...": NAME may hold ')'
  if (!name || name[1] != ' ' || name[2] == '\0' || name[2] == 'R') return false;
  char line[128];
  if (!ReadLine(syscallFile, line)) {
    *cannotLook = "its thread's syscall file cannot be read";
    return false;
  }
  return LineAsleepOutsidePython(line, cannotLook);
}

bool AsleepOutsidePython(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  const int stat = ::open(path, O_RDONLY | O_CLOEXEC);
  const char* cannotLook = nullptr;
  const bool asleep = stat >= 0 && AsleepOutsidePython(fd, stat, &cannotLook);
  ::close(fd);
  if (stat >= 0) ::close(stat);
  return asleep;
}

bool AllBegunAsleep(const NotifyTurns& turns) noexcept {
  const uint32_t handOff = turns.handOffs.load();
  const char* cannotLook = nullptr;
  bool all = true;
  {
    std::lock_guard<std::mutex> listed(g_begunListLock);
    // The one found running last first: most often it still is, and one look answers.
    if (g_lastRunning && !g_lastRunning->MayPass(handOff, &cannotLook)) {
      all = false;
    } else {
      for (const NotifyTurn* turn = g_begunList; turn; turn = turn->next_) {
        if (turn != g_lastRunning && !turn->MayPass(handOff, &cannotLook)) {
          g_lastRunning = turn;
          all = false;
          break;
        }
      }
    }
  }
  if (cannotLook) SayCannotLook(cannotLook);
  return all;
}

void GiveUpOnRunning(NotifyTurns& turns) noexcept {
  const uint32_t handOff = turns.handOffs.load();
  const char* cannotLook = nullptr;
  {
    std::lock_guard<std::mutex> listed(g_begunListLock);
    for (NotifyTurn* turn = g_begunList; turn;) {
      NotifyTurn* next = turn->next_;
      if (!turn->MayPass(handOff, &cannotLook)) turn->Unlist();
      turn = next;
    }
  }
  if (cannotLook) SayCannotLook(cannotLook);
}

uint64_t RunOfNewCall() {
  NotifyTurns* turns = EngineNotifyTurns();
  if (!turns) return 0;
  const uint64_t open = turns->openRun.load();
  return open != 0 ? open : turns->closedRun.load();
}

void NotifyRaised() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace && value) PyException_SetTraceback(value, trace);
  // The text OnError gets: the type's name and the exception's text.
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (PyObject* str = value ? PyObject_Str(value) : nullptr) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(str, &n)) {
      if (n != 0) text += ": " + std::string(s, static_cast<size_t>(n));
    }
    Py_DECREF(str);
  }
  PyErr_Clear();  // what the text's making raised
  if (g_notifyFailures.fetch_add(1) == 0) {
    PySys_WriteStderr(
        "IRPCNotify.Notify 抛出异常 (the first traceback of the run; later ones are counted):\n");
    PyErr_Display(type, value, trace);
    PyErr_Clear();
  }
  if (IStrategyEngine* engine = ::GetStrategyEngine())
    engine->SetParam("@NotifyFailed", text.c_str());
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
}

RefPtr<IRPCNotify> TrackedNotify(IRPCNotify* target, bool countDropped) {
  return RefPtr<IRPCNotify>(new AnswerTracker(target, countDropped));
}

void ResetNotifyReports() {
  g_notifyFailures.store(0);
  g_droppedAnswers.store(0);
}

void PrintNotifyReports() {
  const uint64_t failures = g_notifyFailures.exchange(0);
  const uint64_t dropped = g_droppedAnswers.exchange(0);
  if (failures > 1)
    std::cerr << "IRPCNotify.Notify 又抛出 " << failures - 1
              << " 次异常 (only the first traceback was printed)" << std::endl;
  if (dropped != 0)
    std::cerr
        << "警告: " << dropped << " 个异步调用的应答在运行结束时被丢弃, 其 Notify 未被调用 ("
        << dropped
        << " answers of asynchronous calls dropped at the end of the run: their Notify never ran)"
        << std::endl;
}

}  // namespace tl
