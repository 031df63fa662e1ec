// The notifies of Python code as the module looks after them (Notifies.h).
#include "Notifies.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

// Failures of notifies and answers dropped since the last report.
std::atomic<uint64_t> g_notifyFailures{0};
std::atomic<uint64_t> g_droppedAnswers{0};

// The engine's count of notifies waiting for the lock; null while the process has no engine (or
// an engine that keeps none). The engine is never destroyed: the address stays valid.
std::atomic<int>* EngineLockWaiters() {
  static std::atomic<std::atomic<int>*> known{nullptr};
  if (std::atomic<int>* waiters = known.load(std::memory_order_acquire)) return waiters;
  IStrategyEngine* engine = ::GetStrategyEngine();
  const char* text = engine ? engine->GetParam("*PythonLockWaiters") : nullptr;
  if (!text || !*text) return nullptr;
  char* end = nullptr;
  const unsigned long long address = std::strtoull(text, &end, 10);
  if (*end || address == 0) return nullptr;
  auto* waiters = reinterpret_cast<std::atomic<int>*>(static_cast<uintptr_t>(address));
  known.store(waiters, std::memory_order_release);
  return waiters;
}

// The first failure prints what it knows; every one reaches the engine's report.
void ReportNotifyFailure(const std::string& text, py::error_already_set* e) {
  if (g_notifyFailures.fetch_add(1) == 0) {
    PySys_WriteStderr("IRPCNotify.Notify 抛出异常 (the first traceback of the run; later ones are counted):\n");
    if (e) {
      PyErr_Display(e->type().ptr(), e->value().ptr(), e->trace().ptr());
    } else {
      PySys_FormatStderr("%s\n", text.c_str());
    }
  }
  if (IStrategyEngine* engine = ::GetStrategyEngine()) engine->SetParam("@NotifyFailed", text.c_str());
}

// The notify between one call of a native client and the notify of Python code it was given.
class AnswerTracker final : public Counted<IRPCNotify> {
 public:
  AnswerTracker(IRPCNotify* target, bool countDropped)
      : target_(target), countDropped_(countDropped) {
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
      ran = python->Deliver(context, request, answer);
    } else {
      target_->Notify(context, request, answer);
    }
    if (ran) ran_.store(true);
  }

 private:
  IRPCNotify* target_;
  bool countDropped_;
  PyObject* python_ = nullptr;  // owned reference, or null
  std::atomic<bool> ran_{false};
};

}  // namespace

LockWait::LockWait() {
  if (PyGILState_Check()) return;
  waiters_ = EngineLockWaiters();
  if (waiters_) waiters_->fetch_add(1);
}

void LockWait::Done() {
  if (std::atomic<int>* waiters = std::exchange(waiters_, nullptr)) waiters->fetch_sub(1);  // the engine polls
}

void NotifyRaised(py::error_already_set& e) { ReportNotifyFailure(e.what(), &e); }

void NotifyFailed(const std::string& text) { ReportNotifyFailure(text, nullptr); }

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
    std::cerr << "IRPCNotify.Notify 又抛出 " << failures - 1 << " 次异常 (only the first traceback was printed)"
              << std::endl;
  if (dropped != 0)
    std::cerr << "警告: " << dropped << " 个异步调用的应答在运行结束时被丢弃, 其 Notify 未被调用 (" << dropped
              << " answers of asynchronous calls dropped at the end of the run: their Notify never ran)"
              << std::endl;
}

}  // namespace tl
