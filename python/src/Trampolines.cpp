// The override trampolines (see Trampolines.h).
#include "Trampolines.h"

#include <pthread.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MarketRuleContext.h"
#include "Notifies.h"
#include "Proxies.h"
#include "rpc/RPCMessage.h"

namespace py = pybind11;

namespace tl {

bool InterpreterLive() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

void RequireLiveInterpreter(const char* qualifiedName) {
  if (!InterpreterLive())
    throw std::runtime_error(std::string(qualifiedName) + ": the Python interpreter is shutting down");
}

void ThrowPureVirtual(const char* qualifiedName) {
  throw std::runtime_error(std::string("Tried to call pure virtual function \"") + qualifiedName + "\"");
}

const char* TextResult(const py::handle& result, std::string& holder) {
  if (result.is_none()) return nullptr;
  if (PyBytes_Check(result.ptr())) {
    holder.assign(PyBytes_AS_STRING(result.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(result.ptr())));
  } else if (PyUnicode_Check(result.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(result.ptr(), &n);
    if (!s) throw py::error_already_set();
    holder.assign(s, static_cast<size_t>(n));
  } else {
    throw py::cast_error("Unable to cast Python instance of type " + std::string(py::str(py::type::handle_of(result))) +
                         " to a text result");
  }
  return holder.c_str();
}

bool MadeInPython(const void* p) {
  if (!p) return false;
  auto& instances = py::detail::get_internals().registered_instances;
  auto range = instances.equal_range(p);
  for (auto it = range.first; it != range.second; ++it)
    for (auto vh : py::detail::values_and_holders(it->second))
      if (vh.holder_constructed()) return true;
  return false;
}

namespace {

// The references DropWithLock was handed on threads without the lock; never freed (exit-time
// destructors may still hand some over).
std::mutex g_pendingMu;
std::vector<PyObject*>* g_pending = nullptr;

}  // namespace

void DropWithLock(PyObject* o) noexcept {
  if (!o) return;
  if (InterpreterLive() && PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(g_pendingMu);
    if (!g_pending) g_pending = new std::vector<PyObject*>();
    g_pending->push_back(o);
  } catch (...) {
    // Out of memory: the reference stays with the object (a leak, never a drop without the lock).
  }
}

void DropPending() noexcept {
  std::vector<PyObject*> drop;
  {
    std::lock_guard<std::mutex> lock(g_pendingMu);
    if (!g_pending || g_pending->empty()) return;
    drop.swap(*g_pending);
  }
  // A destructor run here may hand over more: dropped at once (this thread holds the lock).
  for (PyObject* o : drop) Py_DECREF(o);
}

void DropAll(PyObject** objects, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) DropWithLock(std::exchange(objects[i], nullptr));
}

uint32_t KnownRefCount(IObject* o) {
  if (auto* m = dynamic_cast<RPCMessage*>(o)) return m->RefCount();
  if (auto* c = dynamic_cast<Counted<IObject>*>(o)) return c->RefCount();
  if (auto* c = dynamic_cast<Counted<IRPCContext>*>(o)) return c->RefCount();
  if (auto* c = dynamic_cast<Counted<IRPCMessage>*>(o)) return c->RefCount();
  if (auto* c = dynamic_cast<Counted<IRPCNotify>*>(o)) return c->RefCount();
  if (auto* c = dynamic_cast<Counted<IRPC>*>(o)) return c->RefCount();
  if (auto* c = dynamic_cast<Counted<ITradeApi>*>(o)) return c->RefCount();
  if (auto* c = dynamic_cast<Counted<IIPCCall>*>(o)) return c->RefCount();
  if (auto* c = dynamic_cast<Counted<IStrategyEngine>*>(o)) return c->RefCount();
  return 0;
}

namespace {

// A void* argument: a capsule without a name, or None for null.
py::object Handle(void* p) { return p ? py::reinterpret_steal<py::object>(PyCapsule_New(p, nullptr, nullptr)) : py::none(); }

py::object Ref(auto* p) { return py::cast(p, py::return_value_policy::reference); }

// A Python object that holds one count of its own of a counted argument (added here), so that
// Python code may keep it after the call: the object of an RPCMessage is an RPCMessage (its holder
// is RefPtr<RPCMessage>), any other message an IRPCMessage. An object Python has already (one it
// made) is that object, and the count added goes back at once.
py::object Kept(IRPCMessage* m) {
  if (!m) return py::none();
  m->AddRef();
  if (auto* plain = dynamic_cast<RPCMessage*>(m)) return py::cast(RefPtr<RPCMessage>(plain));
  return py::cast(RefPtr<IRPCMessage>(m));
}
py::object Kept(IRPCContext* c) {
  if (!c) return py::none();
  c->AddRef();
  return py::cast(RefPtr<IRPCContext>(c));
}

// Python's own copy of a message the engine hands a callback and frees after it (a trade event):
// its function name, type, error, data (with its item size) and text parameters; neither its
// context nor a free callback.
py::object CopyForPython(IRPCMessage* m) {
  if (!m) return py::none();
  RefPtr<RPCMessage> copy(new RPCMessage());
  copy->SetFuncName(m->FuncName());
  copy->SetMsgType(m->MsgType());
  copy->SetErrNO(m->ErrNO(), m->ErrMsg() ? m->ErrMsg() : "");
  if (m->Size() != 0 || m->Data()) copy->SetData(m->Data(), m->Size(), m->GetItemSize(), true);
  void* cursor = m->ParamIter();
  for (void* it = cursor; it; it = m->ParamNext(it)) {
    size_t nameLen = 0, valueLen = 0;
    const char* value = nullptr;
    const char* name = m->ParamItem(it, &nameLen, &value, &valueLen);
    if (!name) continue;
    const std::string n(name, nameLen);
    if (n == RPCMessage::kFreeCallbackArgName || n == RPCMessage::kFreeCallbackFuncName) continue;
    copy->SetParam(n.c_str(), value ? std::string(value, valueLen).c_str() : "");
  }
  if (cursor) m->ParamIterRelease(cursor);
  return py::cast(copy);
}

}  // namespace

// The body of one trampoline operation: the lock, the override (or the pure-virtual error), the
// call. `r` is the Python result. Once the interpreter is finalising nothing calls into it: the
// operation throws (and a thread that asks for the lock meanwhile is ended by the interpreter).
#define TL_CALL(Iface, name, qualified, ...)                                          \
  RequireLiveInterpreter(qualified);                                                  \
  py::gil_scoped_acquire gil_;                                                        \
  py::function fn_ = PureOverride(static_cast<const Iface*>(this), name, qualified); \
  py::object r = fn_(__VA_ARGS__);                                                    \
  (void)r

// --- IObject, IRPCContext ---------------------------------------------------------------------

int PyIObject::SetParam(const char* name, const char* value) {
  TL_CALL(IObject, "SetParam", "IObject::SetParam", name, value);
  return r.cast<int>();
}
const char* PyIObject::GetParam(const char* name) {
  TL_CALL(IObject, "GetParam", "IObject::GetParam", name);
  return TextResult(r, getParam_);
}

int PyIRPCContext::SetParam(const char* name, const char* value) {
  TL_CALL(IRPCContext, "SetParam", "IRPCContext::SetParam", name, value);
  return r.cast<int>();
}
const char* PyIRPCContext::GetParam(const char* name) {
  TL_CALL(IRPCContext, "GetParam", "IRPCContext::GetParam", name);
  return TextResult(r, text_[0]);
}
void* PyIRPCContext::SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) {
  TL_CALL(IRPCContext, "SetData", "IRPCContext::SetData", static_cast<const char*>(data), size, itemSize, copy);
  return const_cast<char*>(TextResult(r, text_[1]));
}
void* PyIRPCContext::Data() {
  TL_CALL(IRPCContext, "Data", "IRPCContext::Data");
  return const_cast<char*>(TextResult(r, text_[2]));
}
uint64_t PyIRPCContext::Size() {
  TL_CALL(IRPCContext, "Size", "IRPCContext::Size");
  return r.cast<uint64_t>();
}
uint64_t PyIRPCContext::GetItemSize() {
  TL_CALL(IRPCContext, "GetItemSize", "IRPCContext::GetItemSize");
  return r.cast<uint64_t>();
}

// --- IRPCMessage ------------------------------------------------------------------------------

void* PyIRPCMessage::ParamIter() {
  TL_CALL(IRPCMessage, "ParamIter", "IRPCMessage::ParamIter");
  return kept_.KeepHandle(kParamIter, std::move(r));
}
void* PyIRPCMessage::ParamNext(void* iter) {
  TL_CALL(IRPCMessage, "ParamNext", "IRPCMessage::ParamNext", Handle(iter));
  return kept_.KeepHandle(kParamNext, std::move(r));
}
void PyIRPCMessage::ParamIterRelease(void* iter) {
  TL_CALL(IRPCMessage, "ParamIterRelease", "IRPCMessage::ParamIterRelease", Handle(iter));
}
IRPCContext* PyIRPCMessage::Context() {
  TL_CALL(IRPCMessage, "Context", "IRPCMessage::Context");
  return kept_.Keep<IRPCContext>(kContext, std::move(r));
}
void PyIRPCMessage::SetContext(IRPCContext* context) {
  TL_CALL(IRPCMessage, "SetContext", "IRPCMessage::SetContext", Ref(context));
}
const char* PyIRPCMessage::FuncName() {
  TL_CALL(IRPCMessage, "FuncName", "IRPCMessage::FuncName");
  return TextResult(r, text_[kFuncName]);
}
void PyIRPCMessage::SetFuncName(const char* name) {
  TL_CALL(IRPCMessage, "SetFuncName", "IRPCMessage::SetFuncName", name);
}
int PyIRPCMessage::MsgType() {
  TL_CALL(IRPCMessage, "MsgType", "IRPCMessage::MsgType");
  return static_cast<int>(r.cast<enumRPCMsgType>());
}
void PyIRPCMessage::SetMsgType(int type) {
  TL_CALL(IRPCMessage, "SetMsgType", "IRPCMessage::SetMsgType", static_cast<enumRPCMsgType>(type));
}
int PyIRPCMessage::ErrNO() {
  TL_CALL(IRPCMessage, "ErrNO", "IRPCMessage::ErrNO");
  return r.cast<int>();
}
const char* PyIRPCMessage::ErrMsg() {
  TL_CALL(IRPCMessage, "ErrMsg", "IRPCMessage::ErrMsg");
  return TextResult(r, text_[kErrMsg]);
}
void PyIRPCMessage::SetErrNO(int code, const char* message) {
  TL_CALL(IRPCMessage, "SetErrNO", "IRPCMessage::SetErrNO", code, message);
}
void* PyIRPCMessage::SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) {
  TL_CALL(IRPCMessage, "SetData", "IRPCMessage::SetData", static_cast<const char*>(data), size, itemSize, copy);
  return const_cast<char*>(TextResult(r, text_[kSetData]));
}
void* PyIRPCMessage::Data() {
  TL_CALL(IRPCMessage, "Data", "IRPCMessage::Data");
  return const_cast<char*>(TextResult(r, text_[kData]));
}
uint64_t PyIRPCMessage::Size() {
  TL_CALL(IRPCMessage, "Size", "IRPCMessage::Size");
  return r.cast<uint64_t>();
}
uint64_t PyIRPCMessage::GetItemSize() {
  TL_CALL(IRPCMessage, "GetItemSize", "IRPCMessage::GetItemSize");
  return r.cast<uint64_t>();
}
int PyIRPCMessage::Type() {
  TL_CALL(IRPCMessage, "Type", "IRPCMessage::Type");
  return r.cast<int>();
}
void PyIRPCMessage::SetType(int type) { TL_CALL(IRPCMessage, "SetType", "IRPCMessage::SetType", type); }
const char* PyIRPCMessage::Src() {
  TL_CALL(IRPCMessage, "Src", "IRPCMessage::Src");
  return TextResult(r, text_[kSrc]);
}
uint64_t PyIRPCMessage::SrcSize() {
  TL_CALL(IRPCMessage, "SrcSize", "IRPCMessage::SrcSize");
  return r.cast<uint64_t>();
}
const void* PyIRPCMessage::SetSrc(const void* data, uint64_t size) {
  TL_CALL(IRPCMessage, "SetSrc", "IRPCMessage::SetSrc", static_cast<const char*>(data), size);
  return TextResult(r, text_[kSetSrc]);
}
const void* PyIRPCMessage::AppendSrc(const void* data, uint64_t size) {
  TL_CALL(IRPCMessage, "AppendSrc", "IRPCMessage::AppendSrc", static_cast<const char*>(data), size);
  return TextResult(r, text_[kAppendSrc]);
}

// --- IRPCNotify, IRPC, ITradeApi, IIPCCall ------------------------------------------------------

void PyRPCNotify::Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) {
  Deliver(context, request, answer, 0);
}

namespace {

// A process forked inside a Notify (os.fork on a host thread) has that thread as its only one,
// which would go back into the host's loop and never end: once the method returns, the child ends
// as a script whose last statement it was, with the exception it raised (the Python error
// indicator, set or not), SystemExit giving its status. Never returns.
[[noreturn]] void EndChildForkedInNotify() {
  if (PyErr_Occurred()) {
    PyErr_Print();  // SystemExit: ends the process with its status (Py_Exit)
    Py_Exit(1);
  }
  Py_Exit(0);
}

}  // namespace

bool PyRPCNotify::Deliver(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer, uint64_t run) {
  if (!InterpreterLive()) return false;  // an answer arriving at exit is dropped
  NotifyTurn turn(run);  // the engine thread lets the lock go for it before its next callback
  // The lock (also when this thread holds it already: a refused call's notify on its caller's
  // thread). A finalising interpreter may end the thread here, inside the Python method, or while
  // its failure is reported (printing lets the lock go): that unwind runs without the lock, so
  // every reference this call holds is a plain pointer it leaves alone, the failure stays in plain
  // pointers too (no object whose destructor takes the lock), and the lock state is given back
  // only on the way out of a call that returned.
  const PyGILState_STATE state = PyGILState_Ensure();
  if (!turn.Begin()) {  // the run's OnStop has begun: dropped
    PyGILState_Release(state);
    return false;
  }
  PyObject* held[4] = {};  // the method, then its three arguments (new references)
  bool failed = false;
  try {
    held[0] = PureOverride(static_cast<const IRPCNotify*>(this), "Notify", "IRPCNotify::Notify")
                  .release()
                  .ptr();
    held[1] = Kept(context).release().ptr();
    held[2] = Kept(request).release().ptr();
    held[3] = Kept(answer).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();  // before the method ran: nothing of the script's yet, the lock held throughout
    failed = true;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    failed = true;
  }
  const pid_t process = ::getpid();
  if (!failed) {
    PyObject* result = PyObject_Vectorcall(held[0], held + 1, 3, nullptr);
    if (result) {
      Py_DECREF(result);
    } else {
      failed = true;
    }
  }
  // Forked inside a notify this thread took the lock for (a host's thread, not a Python thread
  // whose own code goes on after the call).
  if (::getpid() != process && state == PyGILState_UNLOCKED) EndChildForkedInNotify();
  if (failed) NotifyRaised();
  for (PyObject*& o : held) Py_CLEAR(o);
  DropPending();
  PyGILState_Release(state);
  return true;
}

template <class Base>
int PyRpcBase<Base>::Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) {
  TL_CALL(Base, "Invoke", Qualified(0), funcName, Ref(request), Ref(notify));
  return 0;  // the override's result is not read
}
template <class Base>
IRPCMessage* PyRpcBase<Base>::InvokeSync(const char* funcName, IRPCMessage* request) {
  TL_CALL(Base, "InvokeSync", Qualified(1), funcName, Ref(request));
  IRPCMessage* answer = kept_.template Keep<IRPCMessage>(0, std::move(r));
  // Made in Python and counted by its Python object alone: add the caller's count.
  if (answer && MadeInPython(answer) && KnownRefCount(answer) == 1) answer->AddRef();
  return answer;
}
template class PyRpcBase<IRPC>;
template class PyRpcBase<ITradeApi>;
template class PyRpcBase<IIPCCall>;

void PyITradeApi::SetTradeNotify(IEventNotify*) {
  RequireLiveInterpreter("ITradeApi::SetTradeNotify");
  py::gil_scoped_acquire gil;
  PureOverride(static_cast<const ITradeApi*>(this), "SetTradeNotify", "ITradeApi::SetTradeNotify");
  // The trade-event sink has no Python class: its argument never converts.
  throw py::cast_error("Unable to convert call argument '0' of type 'IEventNotify *' to Python object");
}

int PyIIPCCall::Init(const char* serviceName, bool fullDuplex) {
  TL_CALL(IIPCCall, "Init", "IIPCCall::Init", serviceName, fullDuplex);
  return r.cast<int>();
}
void PyIIPCCall::Exit() { TL_CALL(IIPCCall, "Exit", "IIPCCall::Exit"); }

// --- IStrategyEngine, IStrategyContext, ILog ---------------------------------------------------

int PyIStrategyEngine::Run(IStrategy* strategy, const char* strategyInfoJson, const char* backtestParamsJson) {
  TL_CALL(IStrategyEngine, "Run", "IStrategyEngine::Run", Ref(strategy), strategyInfoJson, backtestParamsJson);
  return r.cast<int>();
}
void PyIStrategyEngine::SetParams(const char* range, const char* name, const char* value) {
  TL_CALL(IStrategyEngine, "SetParams", "IStrategyEngine::SetParams", range, name, value);
}
const char* PyIStrategyEngine::GetParams(const char* range, const char* name) {
  TL_CALL(IStrategyEngine, "GetParams", "IStrategyEngine::GetParams", range, name);
  return TextResult(r, text_[0]);
}
void PyIStrategyEngine::Stop() { TL_CALL(IStrategyEngine, "Stop", "IStrategyEngine::Stop"); }
int PyIStrategyEngine::Schedule(const char* cronText) {
  TL_CALL(IStrategyEngine, "Schedule", "IStrategyEngine::Schedule", cronText);
  return r.cast<int>();
}
int PyIStrategyEngine::Timer(int id, int period) {
  TL_CALL(IStrategyEngine, "Timer", "IStrategyEngine::Timer", id, period);
  return r.cast<int>();
}
void PyIStrategyEngine::TimerStop(int id) { TL_CALL(IStrategyEngine, "TimerStop", "IStrategyEngine::TimerStop", id); }
int PyIStrategyEngine::Now() {
  TL_CALL(IStrategyEngine, "Now", "IStrategyEngine::Now");
  return r.cast<int>();
}
int PyIStrategyEngine::LastTradeDay() {
  TL_CALL(IStrategyEngine, "LastTradeDay", "IStrategyEngine::LastTradeDay");
  return r.cast<int>();
}
const char* PyIStrategyEngine::GetTradeList() {
  TL_CALL(IStrategyEngine, "GetTradeList", "IStrategyEngine::GetTradeList");
  return TextResult(r, text_[1]);
}
void PyIStrategyEngine::SkipTime(int period, bool skipCallback) {
  TL_CALL(IStrategyEngine, "SkipTime", "IStrategyEngine::SkipTime", period, skipCallback);
}
IStrategyContext* PyIStrategyEngine::GetContext() {
  TL_CALL(IStrategyEngine, "GetContext", "IStrategyEngine::GetContext");
  return kept_.Keep<IStrategyContext>(0, std::move(r));
}

void PyIStrategyContext::SetParams(const char* range, const char* name, const char* value) {
  TL_CALL(IStrategyContext, "SetParams", "IStrategyContext::SetParams", range, name, value);
}
const char* PyIStrategyContext::GetParams(const char* range, const char* name) {
  TL_CALL(IStrategyContext, "GetParams", "IStrategyContext::GetParams", range, name);
  return TextResult(r, getParams_);
}
IStrategy* PyIStrategyContext::GetCurStrategy() {
  TL_CALL(IStrategyContext, "GetCurStrategy", "IStrategyContext::GetCurStrategy");
  return kept_.Keep<IStrategy>(kCurStrategy, std::move(r));
}
ITradeApi* PyIStrategyContext::GetTradeApi() {
  TL_CALL(IStrategyContext, "GetTradeApi", "IStrategyContext::GetTradeApi");
  return kept_.Keep<ITradeApi>(kTradeApi, std::move(r));
}
IStrategyEngine* PyIStrategyContext::GetStrategyEngine() {
  TL_CALL(IStrategyContext, "GetStrategyEngine", "IStrategyContext::GetStrategyEngine");
  return kept_.Keep<IStrategyEngine>(kEngine, std::move(r));
}
IStrategyEstimate* PyIStrategyContext::GetStrategyEstimate() {
  TL_CALL(IStrategyContext, "GetStrategyEstimate", "IStrategyContext::GetStrategyEstimate");
  throw py::cast_error("Unable to cast Python instance to C++ type 'IStrategyEstimate *'");
}
IIPCCall* PyIStrategyContext::CreateIPCCall() {
  TL_CALL(IStrategyContext, "CreateIPCCall", "IStrategyContext::CreateIPCCall");
  return kept_.Keep<IIPCCall>(kIPCCall, std::move(r));
}
IRPC* PyIStrategyContext::GetRPCClient() {
  TL_CALL(IStrategyContext, "GetRPCClient", "IStrategyContext::GetRPCClient");
  return kept_.Keep<IRPC>(kRPCClient, std::move(r));
}
ILog* PyIStrategyContext::GetLog() {
  TL_CALL(IStrategyContext, "GetLog", "IStrategyContext::GetLog");
  return kept_.Keep<ILog>(kLog, std::move(r));
}
ILog* PyIStrategyContext::GetLogUser() {
  TL_CALL(IStrategyContext, "GetLogUser", "IStrategyContext::GetLogUser");
  return kept_.Keep<ILog>(kLogUser, std::move(r));
}

void PyILog::Init(int level, const char* path, bool onlyFile, uint64_t maxSize, uint64_t maxFiles) {
  TL_CALL(ILog, "Init", "ILog::Init", static_cast<QLogLevel>(level), path, onlyFile, maxSize, maxFiles);
}
void PyILog::Print(int level, const char* text, bool flush) {
  TL_CALL(ILog, "Print", "ILog::Print", static_cast<QLogLevel>(level), text, flush);
}

#undef TL_CALL  // file-local: the unity batch's next source must not see it

// --- IStrategy --------------------------------------------------------------------------------

namespace {

constexpr const char* kStrategyNames[PyIStrategy::kOps] = {"OnInit",         "OnTick",   "OnBar",
                                                           "OnEventNotify",  "OnHQEventNotify", "OnSchedule",
                                                           "OnTimer",        "OnError",  "OnStop"};
constexpr const char* kStrategyQualified[PyIStrategy::kOps] = {
    "IStrategy::OnInit",     "IStrategy::OnTick",  "IStrategy::OnBar",   "IStrategy::OnEventNotify",
    "IStrategy::OnHQEventNotify", "IStrategy::OnSchedule", "IStrategy::OnTimer", "IStrategy::OnError",
    "IStrategy::OnStop"};

// Takes the Python error set, normalized, its traceback attached to the value (new references).
void FetchNormalizedError(PyObject** type, PyObject** value, PyObject** trace) {
  PyErr_Fetch(type, value, trace);
  PyErr_NormalizeException(type, value, trace);
  if (*value && *trace) PyException_SetTraceback(*value, *trace);
}

// --- a callback a signal handler's Stop finds at its first instruction --------------------------
//
// A Stop from another thread never meets a callback that has not begun: the engine decides to
// begin each one under a lock of its own that the Stop takes too, and such a Stop waits for the
// callbacks decided before it. A signal handler, though, runs on the main thread inside the
// Python code running there, also at the RESUME instruction that begins a callback's function
// (Python checks for signals there, before the function's own code): its Stop, on the thread of
// that callback, returns at once and the callback's code would follow. So the Stop looks at its own
// thread: when the outermost frame of a callback's function stands at that RESUME, a pending call
// made once the handler has returned raises g_notBegun in that frame before its first
// instruction, and the trampoline takes it as "not called".

// The calling thread as Python names it (PyThread_get_thread_ident's value, without the call into
// the interpreter on each callback).
unsigned long ThisThread() { return static_cast<unsigned long>(pthread_self()); }

PyIStrategy* g_inRun = nullptr;
PyObject* g_notBegun = nullptr;  // the exception type, made at the first Stop that needs it

// The frame that raises g_notBegun from a pending call once the signal handler above it returned.
struct SkipAt {
  PyFrameObject* frame = nullptr;  // owned
  int op = 0;
  unsigned long thread = 0;
};
SkipAt g_skipAt;

void ForgetSkip() {
  PyFrameObject* f = g_skipAt.frame;
  g_skipAt = SkipAt();
  Py_XDECREF(f);
}

// The callback op on thread has returned: its frame is no longer waited for.
void ForgetSkipOf(int op, unsigned long thread) {
  if (g_skipAt.op == op && g_skipAt.thread == thread) ForgetSkip();
}

// RESUME's opcode in the interpreter the module is built for, the only one it runs in (opcode.h
// is not included: its names would reach the other sources of a unity batch).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
constexpr unsigned char kResume = 151;
#else
#error "RESUME's opcode of this Python version is not known here"
#endif

// Whether frame f stands at its function's entry: at the RESUME that begins it, none of its code
// run yet.
bool AtEntry(PyFrameObject* f) {
  const int lasti = PyFrame_GetLasti(f);
  if (lasti < 0) return true;
  PyCodeObject* code = PyFrame_GetCode(f);
  PyObject* bytes = PyCode_GetCode(code);  // the instructions as compiled (not as specialised)
  Py_DECREF(code);
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  bool at = false;
  if (lasti + 1 < PyBytes_GET_SIZE(bytes)) {
    const auto* ins = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes)) + lasti;
    at = ins[0] == kResume && ins[1] == 0;  // RESUME 0: a function's start (others follow a yield)
  }
  Py_DECREF(bytes);
  return at;
}

// The pending call of a frame a signal handler's Stop found at its entry: raises in it once it is
// the running frame again (the handler returned, Python goes on checking what is pending there).
// While the handler runs, it asks again at the next check.
int RaiseAtCallbackEntry(void*) {
  PyFrameObject* f = g_skipAt.frame;
  if (!f) return 0;
  if (!AtEntry(f)) {  // it went on (a trace function ran its code): too late for it
    ForgetSkip();
    return 0;
  }
  if (PyEval_GetFrame() == f) {
    ForgetSkip();
    PyErr_SetNone(g_notBegun);
    return -1;
  }
  if (Py_AddPendingCall(RaiseAtCallbackEntry, nullptr) != 0) ForgetSkip();
  return 0;
}

// The code object of a callback's function (borrowed), or null when it is no Python function.
PyObject* CodeOf(PyObject* fn) {
  if (PyMethod_Check(fn)) fn = PyMethod_GET_FUNCTION(fn);
  return PyFunction_Check(fn) ? PyFunction_GET_CODE(fn) : nullptr;
}

// Makes the callback op on the calling thread (the main thread, in a signal handler; the code of
// its function `code`) return unrun once the handler has returned, when its outermost frame of
// that code stands at its entry.
void SkipIfAtEntry(int op, PyObject* code) {
  // The lowest frame of the code: the callback's own (a frame of it above is a call it made).
  PyFrameObject* outermost = nullptr;
  PyFrameObject* f = PyEval_GetFrame();
  Py_XINCREF(f);
  while (f) {
    PyCodeObject* c = PyFrame_GetCode(f);
    if (reinterpret_cast<PyObject*>(c) == code)
      Py_XSETREF(outermost, reinterpret_cast<PyFrameObject*>(Py_NewRef(f)));
    Py_DECREF(c);
    Py_SETREF(f, PyFrame_GetBack(f));
  }
  if (outermost && !g_skipAt.frame && AtEntry(outermost)) {
    if (!g_notBegun)
      g_notBegun = PyErr_NewException("tactic_link._CallbackNotBegun", PyExc_BaseException, nullptr);
    if (!g_notBegun) {
      PyErr_Clear();
    } else if (Py_AddPendingCall(RaiseAtCallbackEntry, nullptr) == 0) {
      g_skipAt.frame = reinterpret_cast<PyFrameObject*>(Py_NewRef(outermost));
      g_skipAt.op = op;
      g_skipAt.thread = ThisThread();
    }
  }
  Py_XDECREF(outermost);
}

}  // namespace

PyIStrategy* PyIStrategy::InRun() { return g_inRun; }

void PyIStrategy::SkipCallbackUnderSignalHandler() {
  // Only the main thread runs signal handlers and pending calls. Nothing here runs Python code of
  // its own, which would run a signal handler due meanwhile and lose its exception; a collection's
  // finalizers may still run (frames are made as they are looked at), and with them a signal
  // handler's Stop: that one leaves the callbacks to this one.
  static bool inside = false;
  if (ended_ || inside || !_PyOS_IsMainThread()) return;
  const unsigned long here = ThisThread();
  inside = true;
  for (int op = 0; op < kOps; ++op) {
    if (op == kOnStop || running_[op] != here || !fn_[op]) continue;
    if (PyObject* code = CodeOf(fn_[op])) SkipIfAtEntry(op, code);
  }
  inside = false;
}

bool BaseCallFromOverride(const char* name, py::handle self) {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (!frame) return false;
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
  if (PyUnicode_CompareWithASCIIString(co->co_name, name) != 0 || co->co_argcount < 1) return false;
  py::object names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(co));
  py::object locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(frame));
  if (!names || !locals) {
    PyErr_Clear();
    return false;
  }
  PyObject* first = PyDict_GetItemWithError(locals.ptr(), PyTuple_GET_ITEM(names.ptr(), 0));
  if (!first) PyErr_Clear();
  return first == self.ptr();
}

void CheckStrategyBaseCall(int op, py::handle self) {
  if (op >= 0 && op < PyIStrategy::kOps && BaseCallFromOverride(kStrategyNames[op], self))
    ThrowPureVirtual(kStrategyQualified[op]);
}

PyIStrategy::PyIStrategy() = default;

PyIStrategy::~PyIStrategy() {
  // Python collects the strategy with the lock held.
  if (g_inRun == this) g_inRun = nullptr;
  for (PyObject*& f : fn_) Py_CLEAR(f);
  Py_CLEAR(stopType_);
  Py_CLEAR(stopValue_);
  Py_CLEAR(stopTrace_);
  Py_CLEAR(ctxObj_);
  Py_CLEAR(barObj_);
  Py_CLEAR(tickObj_);
}

// The interpreter lock for one callback: nothing to do on a thread that holds it already (the run
// thread inside runpy); otherwise wait for it (a quote thread). Same effect as
// gil_scoped_acquire, without its bookkeeping on the hot path.
// Once the interpreter is shutting down no callback reaches Python (Live() false): an engine
// stopped from the process's exit hook finds no interpreter to call into.
class StrategyLock {
 public:
  StrategyLock()
      : stops_(StopsAsked()), live_(InterpreterLive()), held_(live_ && PyGILState_Check() != 0) {
    if (live_ && !held_) state_ = PyGILState_Ensure();
  }
  ~StrategyLock() {
    if (live_ && !held_) PyGILState_Release(state_);
  }
  StrategyLock(const StrategyLock&) = delete;
  StrategyLock& operator=(const StrategyLock&) = delete;
  bool Live() const { return live_; }
  // Whether the lock was taken here (the thread did not hold it).
  bool Took() const { return live_ && !held_; }
  // StopsAsked() as the engine handed the callback over, before the lock was asked for.
  uint64_t Stops() const { return stops_; }

 private:
  uint64_t stops_;
  bool live_;
  bool held_;
  PyGILState_STATE state_{};
};

PyObject* PyIStrategy::Self() {
  if (!self_) {
    self_ = py::detail::get_object_handle(static_cast<const IStrategy*>(this),
                                          py::detail::get_type_info(typeid(IStrategy)))
                .ptr();
  }
  return self_;
}

PyObject* PyIStrategy::Function(Op op) {
  if (!looked_[op]) {
    py::handle self = Self();
    if (!self) ThrowPureVirtual(kStrategyQualified[op]);
    // The base class's own method (the instancemethod of the class, its function when bound).
    py::object base = py::module_::import("tactic_link").attr("IStrategy").attr(kStrategyNames[op]);
    if (PyInstanceMethod_Check(base.ptr()))
      base = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(base.ptr()));
    // The attribute on the object: its own (set on it) before its class's.
    py::object attr = py::getattr(self, kStrategyNames[op], py::none());
    bool withSelf = false;
    if (PyMethod_Check(attr.ptr()) && PyMethod_GET_SELF(attr.ptr()) == self.ptr()) {
      // A method of the object: its function, called with the object first (no bound method
      // kept, which would hold the object).
      attr = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(attr.ptr()));
      withSelf = true;
    }
    if (!attr.is_none() && !attr.is(base)) {
      if (!PyCallable_Check(attr.ptr())) throw py::type_error(std::string(kStrategyNames[op]) + " is not callable");
      fn_[op] = attr.release().ptr();
      withSelf_[op] = withSelf;
    }
    looked_[op] = true;
  }
  if (!fn_[op]) ThrowPureVirtual(kStrategyQualified[op]);
  return fn_[op];
}

void PyIStrategy::ForgetFunctions() {
  for (int op = 0; op < kOps; ++op) {
    Py_CLEAR(fn_[op]);
    looked_[op] = false;
  }
}

PyObject* PyIStrategy::ContextObject(IStrategyContext* ctx) {
  if (ctx != ctxPtr_ || !ctxObj_) {
    py::object o = py::cast(ctx, py::return_value_policy::reference);
    Py_XSETREF(ctxObj_, o.release().ptr());
    ctxPtr_ = ctx;
  }
  return ctxObj_;
}

void PyIStrategy::ResetRaised() {
  for (uint64_t& n : raised_) n = 0;
  runThread_ = ThisThread();
  depth_ = 0;
  stopping_ = false;
  Py_CLEAR(stopType_);
  Py_CLEAR(stopValue_);
  Py_CLEAR(stopTrace_);
}

bool PyIStrategy::RestoreStop() {
  if (!stopType_) return false;
  PyErr_Restore(stopType_, stopValue_, stopTrace_);  // hands the references over
  stopType_ = stopValue_ = stopTrace_ = nullptr;
  return true;
}

bool PyIStrategy::KeepStop() {
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
  if (stopType_) {
    PyErr_Clear();  // the first one stops the run; later ones (more Ctrl-C) add nothing
    return true;
  }
  FetchNormalizedError(&stopType_, &stopValue_, &stopTrace_);
  return true;
}

void PyIStrategy::StopWhenDue(IStrategyContext* ctx) {
  if (!stopType_ || stopping_ || depth_ != 0 || ThisThread() != runThread_) return;
  IStrategyEngine* engine = ctx ? ctx->GetStrategyEngine() : nullptr;
  if (!engine) return;
  stopping_ = true;
  // The engine's end-of-run line names what stopped the run.
  const bool interrupt = PyErr_GivenExceptionMatches(stopType_, PyExc_KeyboardInterrupt) != 0;
  engine->SetParam("@StopReason", interrupt ? "KeyboardInterrupt (Ctrl-C)" : "SystemExit");
  // Marks the stop: the engine runs OnStop, the strategy's last callback, once its callback in
  // progress has returned.
  engine->Stop();
}

bool PyIStrategy::Enter(Op op, IStrategyContext* ctx, uint64_t stops) {
  if (running_[op] == ThisThread()) ThrowPureVirtual(kStrategyQualified[op]);
  // A Ctrl-C that arrived while the engine ran its own code is pending: handled here, before the
  // callback, rather than at the callback's first line. A handler that stopped the engine marked
  // the stop, as did a Stop on another thread since the engine handed the callback over: this
  // callback is not called (OnStop follows once the engine's callback returns).
  if (PyErr_CheckSignals() != 0 && !KeepStop()) {
    NoteRaised(op);  // the handler raised something else: the callback's exception
    throw py::error_already_set();
  }
  if (StoppedSince(op, stops)) return false;
  if (!stopType_ || op == kOnStop) return true;
  StopWhenDue(ctx);
  return false;
}

void PyIStrategy::Leave(Op op, IStrategyContext* ctx, PyObject* result) {
  if (result) {
    Py_DECREF(result);
  } else if (g_notBegun && PyErr_ExceptionMatches(g_notBegun)) {
    PyErr_Clear();  // a signal handler's Stop found it at its first instruction: not called
  } else if (!KeepStop()) {
    NoteRaised(op);
    if (stopType_) {
      // A stop kept by a nested callback comes first; OnStop runs with this error put aside.
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* trace = nullptr;
      PyErr_Fetch(&type, &value, &trace);
      StopWhenDue(ctx);
      PyErr_Restore(type, value, trace);
    }
    throw py::error_already_set();
  }
  StopWhenDue(ctx);
}

void PyIStrategy::PrintFurtherRaised() const {
  for (int op = 0; op < kOps; ++op) {
    if (raised_[op] > 1)
      std::cerr << "策略回调 " << kStrategyNames[op] << " 又抛出 " << raised_[op] - 1 << " 次异常 (only the first "
                << "traceback was printed)" << std::endl;
  }
}

void PyIStrategy::NoteRaised(Op op) {
  if (++raised_[op] != 1) return;
  // Printed without clearing the error: the engine still receives it as the callback's exception.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  FetchNormalizedError(&type, &value, &trace);
  PySys_WriteStderr("策略回调 %s 抛出异常 (each callback's first traceback; later ones are counted):\n",
                    kStrategyNames[op]);
  if (type) PyErr_Display(type, value, trace);
  PyErr_Restore(type, value, trace);
}

void PyIStrategy::Call(Op op, IStrategyContext* ctx, PyObject* arg, uint64_t stops) {
  if (!Enter(op, ctx, stops)) return;
  PyObject* fn = Function(op);
  PyObject* args[3] = {Self(), ContextObject(ctx), arg};
  Run(op, ctx, fn, args, arg ? 3 : 2, stops);
}

void PyIStrategy::Run(Op op, IStrategyContext* ctx, PyObject* fn, PyObject** args, size_t n,
                      uint64_t stops) {
  const unsigned long before = running_[op];
  running_[op] = ThisThread();
  // From here on a signal handler's Stop finds the call (SkipCallbackUnderSignalHandler); one
  // before it, while the arguments were made (Python may collect garbage, run a handler or hand
  // its lock over then), is seen here.
  if (StoppedSince(op, stops)) {
    running_[op] = before;
    return;
  }
  const bool runThread = running_[op] == runThread_;
  depth_ += runThread;
  Py_INCREF(fn);  // the call may end with the functions forgotten (a base call from OnStop)
  PyObject* r = withSelf_[op] ? PyObject_Vectorcall(fn, args, n, nullptr)
                              : PyObject_Vectorcall(fn, args + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(fn);
  if (g_skipAt.frame) ForgetSkipOf(op, running_[op]);
  depth_ -= runThread;
  running_[op] = before;
  Leave(op, ctx, r);
}

void PyIStrategy::OnInit(IStrategyContext* ctx) {
  StrategyLock gil;
  if (!gil.Live()) return;
  initReached_ = true;
  ended_ = false;
  runThread_ = ThisThread();  // the engine thread: OnInit runs on it
  g_inRun = this;
  NoteRunObjects();  // the run's context, trade API and RPC client, before Python may keep them
  NoteRunMarketRules(ctx);  // the market-rule functions answer from them after the run too
  Call(kOnInit, ctx, nullptr, gil.Stops());
}

void PyIStrategy::OnBar(IStrategyContext* ctx, DCBarAns* bar) {
  StrategyLock gil;
  if (!gil.Live()) return;
  if (!bar) {
    Call(kOnBar, ctx, Py_None, gil.Stops());
    return;
  }
  // Refill the strategy's Bar when only this object holds it; else hand out a fresh one.
  if (!barObj_ || Py_REFCNT(barObj_) != 1) {
    py::object o = py::cast(*bar);  // a copy owned by Python
    Py_XSETREF(barObj_, o.release().ptr());
    barRec_ = py::handle(barObj_).cast<DCBarAns*>();
  } else {
    *barRec_ = *bar;
  }
  Call(kOnBar, ctx, barObj_, gil.Stops());
}

void PyIStrategy::OnTick(IStrategyContext* ctx, PyTickAns* tick) {
  StrategyLock gil;
  // A push delivered on another thread may have waited for the lock while the run ended.
  if (!gil.Live() || ended_) return;
  try {
    if (!tick) {
      Call(kOnTick, ctx, Py_None, gil.Stops());
      return;
    }
    if (!tickObj_ || Py_REFCNT(tickObj_) != 1) {
      py::object o = py::cast(*tick);
      Py_XSETREF(tickObj_, o.release().ptr());
      tickRec_ = py::handle(tickObj_).cast<PyTickAns*>();
    } else {
      *tickRec_ = *tick;
    }
    Call(kOnTick, ctx, tickObj_, gil.Stops());
  } catch (py::error_already_set& e) {
    // On a pushing thread the exception's text is made here, with the lock: the engine reads it
    // once the lock is let go, and pybind11 would wait for the lock again for it (until the engine
    // thread lets it go, maybe after OnStop), so the failure would reach OnError too late.
    if (!gil.Took()) throw;
    throw std::runtime_error(e.what());
  }
}

// The engine frees the message after the callback: Python gets a copy of its own to keep.
void PyIStrategy::OnEventNotify(IStrategyContext* ctx, IRPCMessage* message) {
  StrategyLock gil;
  if (!gil.Live()) return;
  py::object copy = CopyForPython(message);
  Call(kOnEventNotify, ctx, copy.ptr(), gil.Stops());
}
void PyIStrategy::OnHQEventNotify(IStrategyContext* ctx, IRPCMessage* message) {
  StrategyLock gil;
  if (!gil.Live()) return;
  py::object copy = CopyForPython(message);
  Call(kOnHQEventNotify, ctx, copy.ptr(), gil.Stops());
}
void PyIStrategy::OnSchedule(IStrategyContext* ctx, const char* cronText) {
  StrategyLock gil;
  if (!gil.Live()) return;
  py::object text = py::cast(cronText);
  Call(kOnSchedule, ctx, text.ptr(), gil.Stops());
}
void PyIStrategy::OnTimer(IStrategyContext* ctx, int timerId) {
  StrategyLock gil;
  if (!gil.Live()) return;
  py::object n = py::int_(timerId);
  Call(kOnTimer, ctx, n.ptr(), gil.Stops());
}
void PyIStrategy::OnError(IStrategyContext* ctx, int code, const char* utf8Text) {
  StrategyLock gil;
  if (!gil.Live()) return;
  if (!Enter(kOnError, ctx, gil.Stops())) return;
  PyObject* fn = Function(kOnError);
  py::object self = py::reinterpret_borrow<py::object>(Self());
  py::object c = py::int_(code);
  py::object t = py::cast(utf8Text);
  PyObject* args[4] = {self.ptr(), ContextObject(ctx), c.ptr(), t.ptr()};
  Run(kOnError, ctx, fn, args, 4, gil.Stops());
}
void PyIStrategy::OnStop(IStrategyContext* ctx) {
  StrategyLock gil;
  if (!gil.Live()) return;
  // Before any Python code of OnStop runs: an OnTick whose thread gets the lock while it runs (at
  // the interpreter's switch) is not called.
  ended_ = true;
  // The engine drops its context after the run: forget its Python object, whatever OnStop does.
  // So are the functions looked up: the next run looks them up again.
  struct Forget {
    PyIStrategy* s;
    ~Forget() {
      s->ended_ = true;
      Py_CLEAR(s->ctxObj_);
      s->ctxPtr_ = nullptr;
      s->ForgetFunctions();
    }
  } forget{this};
  Call(kOnStop, ctx, nullptr, gil.Stops());
}

}  // namespace tl
