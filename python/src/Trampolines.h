// Override trampolines: native implementations of the runtime interfaces whose operations call
// the methods of the same name on a Python subclass, and the holder of counted objects.
//
// Every operation takes the interpreter lock (gil_scoped_acquire), so it may be called on any
// thread; once the interpreter is finalising it makes no Python call (IRPCNotify::Notify drops the
// answer, the other operations throw std::runtime_error). Without a Python method of the
// operation's name (or when the method of the same name is running for the same object and calls
// the base class's method) the operation throws
// std::runtime_error "Tried to call pure virtual function \"<qualified name>\"" (IRPCNotify::Notify
// reports it, and a Python exception, instead of throwing: see PyRPCNotify). A text result is
// kept in the trampoline object, one text per operation: the pointer stays valid until the same
// operation is called again on the same object. So is an interface result: the trampoline keeps
// the Python object of the last result of each such operation, so an object the override made
// fresh (its only owner) outlives the call until the same operation runs again on the same
// object, or the trampoline goes.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "log/ILog.h"
#include "rpc/rpc_interface.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"

class IPCCall;

namespace tl {

// How a holder drops its count: Release. The pipe client's last Release stops and joins its loop
// thread, which may be waiting for the interpreter lock to hand an answer or a push to a Python
// notify: its count is dropped with the lock let go (when this thread holds it).
template <class T>
void DropHeld(T* p) {
  p->Release();
}
void DropHeld(IPCCall* p);

// The holder of counted objects (IObject family) in their Python objects: it adopts one count
// when Python takes an object over and drops it with Release (DropHeld) when the Python object
// goes, so neither Python nor native code frees an object the other still counts on.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  explicit RefPtr(T* p) : p_(p) {}  // adopts one count
  RefPtr(const RefPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  RefPtr& operator=(const RefPtr& o) {
    if (this != &o) {
      if (o.p_) o.p_->AddRef();
      reset();
      p_ = o.p_;
    }
    return *this;
  }
  ~RefPtr() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  void reset() {
    if (T* p = p_) {
      p_ = nullptr;
      DropHeld(p);
    }
  }

 private:
  T* p_ = nullptr;
};

[[noreturn]] void ThrowPureVirtual(const char* qualifiedName);

// How many times Python code asked for the engine's Stop in this process (StopEngine, Proxies.h):
// a callback about to begin sees whether a Stop came meanwhile (a signal handler's, another
// thread's).
extern std::atomic<uint64_t> g_stopsAsked;
inline uint64_t StopsAsked() { return g_stopsAsked.load(std::memory_order_relaxed); }

// The interpreter lock let go around a native call made from Python, taken back after it (the
// calling thread holds it). Unlike pybind11's gil_scoped_release, taking it back may end the
// thread (a finalising interpreter ends a thread that asks for its lock): the destructor lets that
// unwind through (noexcept(false)) instead of ending the process. That unwind runs without the
// lock: a frame that holds one must keep its Python references in plain pointers (left to the
// interpreter then), never in py::object.
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() noexcept(false) { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// The interpreter is initialised and not finalising: the only state in which native code on any
// thread may ask for its lock (a thread that asks a finalising interpreter is ended by it).
bool InterpreterLive();
// Throws std::runtime_error "<qualifiedName>: the Python interpreter is shutting down" unless
// InterpreterLive.
void RequireLiveInterpreter(const char* qualifiedName);

// Whether a Python object owns the native object at p (made by a Python constructor, so alive
// while that object is). Looks only at the module's registry of Python objects, never at p.
bool MadeInPython(const void* p);

// A Python reference that native code lets go of, on any thread: dropped at once when the thread
// holds the interpreter lock of a live interpreter, else handed over and dropped by the next
// DropPending (a thread without the lock does not ask for it here: a finalising interpreter would
// end the thread, maybe inside a destructor). Left to the interpreter once it is finalising.
void DropWithLock(PyObject* o) noexcept;
// The lock held: drops the references handed over by DropWithLock. The module calls it on its
// way into native calls and notifies, and when a run or the script ends.
void DropPending() noexcept;

// Drops n kept objects (see KeptResults), clearing them (DropWithLock).
void DropAll(PyObject** objects, size_t n) noexcept;

// The Python objects of the last results of N interface-returning operations of one trampoline.
// Keep converts a result (None: null; anything but a T: pybind11's cast error, nothing kept) and
// keeps its Python object in slot op, dropping the previous one; the interpreter lock is held by
// the caller. The destructor lets them go through DropWithLock (a native Release may end a
// trampoline on any thread); once the interpreter is finalising they are left to it.
template <size_t N>
class KeptResults {
 public:
  KeptResults() = default;
  KeptResults(const KeptResults&) = delete;
  KeptResults& operator=(const KeptResults&) = delete;
  ~KeptResults() { DropAll(objects_.data(), N); }
  template <class T>
  T* Keep(size_t op, pybind11::object result) {
    T* p = result.is_none() ? nullptr : result.template cast<T*>();
    Py_XSETREF(objects_[op], p ? result.release().ptr() : nullptr);
    return p;
  }
  // The void* form (parameter iterators): a capsule or an object of this module.
  void* KeepHandle(size_t op, pybind11::object result) {
    void* p = result.template cast<void*>();
    Py_XSETREF(objects_[op], p ? result.release().ptr() : nullptr);
    return p;
  }

 private:
  std::array<PyObject*, N> objects_{};
};

// A text result of Python: str (UTF-8), bytes or None (null); kept in holder.
const char* TextResult(const pybind11::handle& result, std::string& holder);
// The Python method overriding name on the Python object of self (registered as Iface).
template <class Iface>
pybind11::function PureOverride(const Iface* self, const char* name, const char* qualifiedName) {
  pybind11::function f = pybind11::get_override(self, name);
  if (!f) ThrowPureVirtual(qualifiedName);
  return f;
}

// The count of the counted trampolines: 1 at creation; the last Release destroys the object.
template <class Base>
class Counted : public Base {
 public:
  void AddRef() override { ref_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (ref_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  uint32_t RefCount() const { return ref_.load(std::memory_order_acquire); }
  virtual ~Counted() = default;

 private:
  std::atomic<uint32_t> ref_{1};
};

// True when the Python code running now is a method called name whose first argument is self:
// a Python override calling the base class's method of its own name.
bool BaseCallFromOverride(const char* name, pybind11::handle self);
// Throws the pure-virtual error of IStrategy's operation op when BaseCallFromOverride says so.
void CheckStrategyBaseCall(int op, pybind11::handle self);

// The count of an object when Python can read it (a trampoline or an RPCMessage); 0 otherwise.
uint32_t KnownRefCount(IObject* o);

class PyIObject : public Counted<IObject> {
 public:
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;

 private:
  std::string getParam_;
};

class PyIRPCContext : public Counted<IRPCContext> {
 public:
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;
  void* ParamIter() override { return nullptr; }
  void* ParamNext(void*) override { return nullptr; }
  const char* ParamItem(void*, size_t*, const char**, size_t*) override { return ""; }
  void ParamIterRelease(void*) override {}
  void* SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) override;
  void* Data() override;
  uint64_t Size() override;
  uint64_t GetItemSize() override;

 private:
  std::array<std::string, 3> text_;
};

class PyIRPCMessage : public Counted<IRPCMessage> {
 public:
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  void* ParamIter() override;
  void* ParamNext(void* iter) override;
  const char* ParamItem(void*, size_t*, const char**, size_t*) override { return ""; }
  void ParamIterRelease(void* iter) override;
  IRPCContext* Context() override;
  void SetContext(IRPCContext* context) override;
  const char* FuncName() override;
  void SetFuncName(const char* name) override;
  int MsgType() override;
  void SetMsgType(int type) override;
  int ErrNO() override;
  const char* ErrMsg() override;
  void SetErrNO(int code, const char* message) override;
  void* SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) override;
  void* Data() override;
  uint64_t Size() override;
  uint64_t GetItemSize() override;
  int Type() override;
  void SetType(int type) override;
  const char* Src() override;
  uint64_t SrcSize() override;
  const void* SetSrc(const void* data, uint64_t size) override;
  const void* AppendSrc(const void* data, uint64_t size) override;

 private:
  enum { kFuncName, kErrMsg, kSetData, kData, kSrc, kSetSrc, kAppendSrc, kTexts };
  std::array<std::string, kTexts> text_;
  enum { kContext, kParamIter, kParamNext, kResults };
  KeptResults<kResults> kept_;
};

// Notify hands Python objects that hold a count of their own of the context, request and answer,
// so Python code may keep them beyond the call. Nothing the Python method raises reaches the
// caller (any thread: a host worker, a pipe client's loop, the trade module): it is reported
// (NotifyRaised, Notifies.h). Its turn at the interpreter lock is the engine's to give (NotifyTurn).
class PyRPCNotify : public Counted<IRPCNotify> {
 public:
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) override;
  // Notify for an answer of a call of `run` (RunOfNewCall; 0 for none), answering whether the
  // Python method was called: false once the interpreter is finalising or the run's OnStop has
  // begun (the answer is dropped).
  bool Deliver(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer, uint64_t run);
};

// IRPC, ITradeApi and IIPCCall share Invoke and InvokeSync; Names gives the qualified names.
template <class Base>
class PyRpcBase : public Counted<Base> {
 public:
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override;
  // The answer carries one count for the caller: an answer that only its Python object counts
  // (returned without AddRef) gets that count here, so the caller's Release never frees it
  // under its Python object.
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override;

 protected:
  virtual const char* Qualified(int op) const = 0;  // 0 Invoke, 1 InvokeSync

 private:
  KeptResults<1> kept_;
};

class PyIRPC : public PyRpcBase<IRPC> {
 protected:
  const char* Qualified(int op) const override { return op == 0 ? "PyIRPC::Invoke" : "PyIRPC::InvokeSync"; }
};

class PyITradeApi : public PyRpcBase<ITradeApi> {
 public:
  void SetTradeNotify(IEventNotify* notify) override;

 protected:
  const char* Qualified(int op) const override { return op == 0 ? "ITradeApi::Invoke" : "ITradeApi::InvokeSync"; }
};

class PyIIPCCall : public PyRpcBase<IIPCCall> {
 public:
  int Init(const char* serviceName, bool fullDuplex) override;
  void Exit() override;

 protected:
  const char* Qualified(int op) const override { return op == 0 ? "IIPCCall::Invoke" : "IIPCCall::InvokeSync"; }
};

class PyIStrategyEngine : public Counted<IStrategyEngine> {
 public:
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Run(IStrategy* strategy, const char* strategyInfoJson, const char* backtestParamsJson) override;
  void SetParams(const char* range, const char* name, const char* value) override;
  const char* GetParams(const char* range, const char* name) override;
  void Stop() override;
  int Schedule(const char* cronText) override;
  int Timer(int id, int period) override;
  void TimerStop(int id) override;
  int Now() override;
  int LastTradeDay() override;
  const char* GetTradeList() override;
  void SkipTime(int period, bool skipCallback) override;
  IStrategyContext* GetContext() override;

 private:
  std::array<std::string, 2> text_;
  KeptResults<1> kept_;
};

class PyIStrategyContext : public IStrategyContext {
 public:
  void SetParams(const char* range, const char* name, const char* value) override;
  const char* GetParams(const char* range, const char* name) override;
  IStrategy* GetCurStrategy() override;
  ITradeApi* GetTradeApi() override;
  IStrategyEngine* GetStrategyEngine() override;
  IStrategyEstimate* GetStrategyEstimate() override;
  IIPCCall* CreateIPCCall() override;
  IRPC* GetRPCClient() override;
  ILog* GetLog() override;
  ILog* GetLogUser() override;

 private:
  std::string getParams_;
  enum { kCurStrategy, kTradeApi, kEngine, kIPCCall, kRPCClient, kLog, kLogUser, kResults };
  KeptResults<kResults> kept_;
};

class PyILog : public ILog {
 public:
  void Init(int level, const char* path, bool onlyFile, uint64_t maxSize, uint64_t maxFiles) override;
  void Print(int level, const char* text, bool flush) override;
};

// The strategy trampoline, the hot path of a run. Each callback's Python function is looked up
// once per object, on its first call, on the object itself as pybind11 looks overrides up (an
// attribute set on the object, such as self.OnBar in __init__, comes before the class's method;
// a method replaced later is not seen) and called with PyObject_Vectorcall: a method of the
// object's class as its function with the object first, anything else as it is. The functions
// looked up are forgotten after OnStop (a callable kept on the object may refer back to it). OnBar and OnTick hand Python a Bar or PyTick
// holding a copy of the engine's record: one object per strategy, refilled when nothing else
// holds it after the previous callback, else a fresh one. A callback reached again from its own
// Python method (a call of the base class's method) throws the pure-virtual error. OnStop is the
// last callback of a run: an OnTick whose pushing thread waited for the lock while the run ended
// is dropped.
class PyIStrategy : public IStrategy {
 public:
  PyIStrategy();
  ~PyIStrategy() override;
  void OnInit(IStrategyContext* ctx) override;
  void OnTick(IStrategyContext* ctx, PyTickAns* tick) override;
  void OnBar(IStrategyContext* ctx, DCBarAns* bar) override;
  void OnEventNotify(IStrategyContext* ctx, IRPCMessage* message) override;
  void OnHQEventNotify(IStrategyContext* ctx, IRPCMessage* message) override;
  void OnSchedule(IStrategyContext* ctx, const char* cronText) override;
  void OnTimer(IStrategyContext* ctx, int timerId) override;
  void OnError(IStrategyContext* ctx, int code, const char* utf8Text) override;
  void OnStop(IStrategyContext* ctx) override;

  // Whether OnInit has been reached (set on entry, before the Python method is looked up);
  // runpy reads it to tell a run that started from one the engine refused.
  bool InitReached() const { return initReached_; }
  void ResetInitReached() { initReached_ = false; }

  // Python exceptions of the callbacks: the first of each callback in a run prints its traceback
  // on standard error (the engine logs it and relays it to OnError as well); the later ones are
  // only counted. runpy resets the counts (and the kept stop, below) before a run, on the thread
  // that runs it, and prints the counts after it.
  void ResetRaised();
  void PrintFurtherRaised() const;

  // KeyboardInterrupt or SystemExit out of a callback, or from a signal handler run just before one
  // (a Ctrl-C that arrived between callbacks), stops the run: the first such exception is kept (never
  // relayed to the engine), the engine is stopped once the outermost callback on the run thread
  // has returned, and no callback but OnStop runs after it. RestoreStop sets the kept exception as
  // the Python error and answers true (runpy then raises it); false when none is kept.
  bool RestoreStop();

  // Called by a Stop from Python once the engine has marked it, the lock held: when the calling
  // thread is the main thread running a signal handler at the first instruction of a callback of
  // this strategy (Python runs handlers there), that callback returns without running its code once
  // the handler has returned. Reads only the callbacks whose function is Python code (a function or
  // a method). A Stop from another thread needs nothing of this: the engine waits for the
  // callbacks it let begin before the stop, and lets none begin after it.
  void SkipCallbackUnderSignalHandler();
  // The strategy whose run is in progress (OnInit to its destruction), or null.
  static PyIStrategy* InRun();

  enum Op { kOnInit, kOnTick, kOnBar, kOnEventNotify, kOnHQEventNotify, kOnSchedule, kOnTimer, kOnError, kOnStop, kOps };

 private:
  PyObject* Self();           // borrowed
  PyObject* Function(Op op);  // borrowed; throws the pure-virtual error
  PyObject* ContextObject(IStrategyContext* ctx);  // borrowed
  // arg borrowed, may be null (no argument); stops as for Enter.
  void Call(Op op, IStrategyContext* ctx, PyObject* arg, uint64_t stops);
  // Calls fn (op's function, borrowed) with args[0..n) (the object first, dropped when fn is bound;
  // borrowed), op marked running on this thread for the call, then Leave. Not called (as if
  // returned at once) when a Stop came after `stops`.
  void Run(Op op, IStrategyContext* ctx, PyObject* fn, PyObject** args, size_t n, uint64_t stops);
  // The Python error set: counted for op, its traceback printed when it is op's first in the run.
  void NoteRaised(Op op);
  // Before a callback: a signal handler's exception taken in; false when the callback must not run
  // (the run is stopping). After it (result null: the Python error set): a stop exception kept, the
  // engine stopped when due; throws the callback's other exceptions.
  // `stops` is StopsAsked() when the engine handed the callback over (before anything here could
  // let the interpreter lock go): a Stop since then keeps the callback from beginning.
  bool Enter(Op op, IStrategyContext* ctx, uint64_t stops);
  void Leave(Op op, IStrategyContext* ctx, PyObject* result);
  // Keeps the Python error set when it is KeyboardInterrupt or SystemExit (a later one is dropped);
  // false, the error untouched, for any other.
  bool KeepStop();
  // Stops the engine of ctx when a stop is kept and no callback of the run thread is running.
  void StopWhenDue(IStrategyContext* ctx);
  // Whether a Stop came after `stops` (Enter) while callbacks other than OnStop may still begin
  // (OnStop has not begun: after it, only the relay of its own failure to OnError comes).
  bool StoppedSince(Op op, uint64_t stops) const {
    return op != kOnStop && !ended_ && StopsAsked() != stops;
  }

  bool initReached_ = false;
  bool ended_ = false;        // OnStop began: no OnTick after it (OnInit starts again)
  PyObject* self_ = nullptr;  // the Python object (borrowed: it owns this trampoline)
  void ForgetFunctions();

  PyObject* fn_[kOps] = {};
  bool withSelf_[kOps] = {};  // fn_ is a function of the class: the object goes first
  bool looked_[kOps] = {};
  // Threads as Python names them (PyThread_get_thread_ident, a thread state's thread_id); 0 none.
  unsigned long running_[kOps] = {};  // the thread inside each Python callback
  uint64_t raised_[kOps] = {};        // Python exceptions of each callback in this run
  unsigned long runThread_ = 0;  // the thread of the run: set by ResetRaised (runpy's), then OnInit
  int depth_ = 0;                       // callbacks running on the run thread
  bool stopping_ = false;               // the engine was stopped for the kept exception
  PyObject* stopType_ = nullptr;        // the kept KeyboardInterrupt or SystemExit (owned)
  PyObject* stopValue_ = nullptr;
  PyObject* stopTrace_ = nullptr;
  IStrategyContext* ctxPtr_ = nullptr;
  PyObject* ctxObj_ = nullptr;
  PyObject* barObj_ = nullptr;
  DCBarAns* barRec_ = nullptr;
  PyObject* tickObj_ = nullptr;
  PyTickAns* tickRec_ = nullptr;
};

}  // namespace tl

PYBIND11_DECLARE_HOLDER_TYPE(T, tl::RefPtr<T>)
