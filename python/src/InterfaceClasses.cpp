// The interface classes of the module: Python classes over the runtime interfaces, each with its
// override trampoline, and the concrete message and pipe-client classes.
//
// Objects made in Python: counted ones (the IObject family) live in a RefPtr that holds one count
// and drops it when the Python object goes; the others (IStrategy, IStrategyContext, ILog) in a
// shared_ptr. Native objects handed to Python are wrapped without ownership.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Notifies.h"
#include "NulChecked.h"
#include "Proxies.h"
#include "Registrations.h"
#include "Trampolines.h"
#include "httpipc/IPCCall.h"
#include "rpc/RPCMessage.h"

namespace py = pybind11;

namespace tl {

namespace {

const auto kRef = py::return_value_policy::reference;

// Names that carry pointers or callbacks in native code: never taken from a Python text.
bool PointerName(const std::string& name) {
  return (!name.empty() && name[0] == '*') || name == RPCMessage::kFreeCallbackArgName ||
         name == RPCMessage::kFreeCallbackFuncName;
}
bool PointerRange(const std::string& range) { return !range.empty() && range[0] == '*'; }

// Release from Python: the count that the Python object itself holds is not Python code's to
// drop (the object would be freed under it); that one goes when the object is collected.
void ReleaseFromPython(py::handle self, IObject* o) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  bool owned = false;
  for (auto vh : py::detail::values_and_holders(inst)) owned = owned || vh.holder_constructed();
  if (owned && KnownRefCount(o) <= 1) return;
  o->Release();
}

py::object TextOf(const void* p) {
  if (!p) return py::none();
  return py::str(static_cast<const char*>(p));
}

// The strategy behind self, for a call of its operation op from Python; a Python override calling
// the base method of its own name gets the pure-virtual error instead of itself again.
IStrategy& Strategy(py::handle self, int op) {
  IStrategy& s = self.cast<IStrategy&>();
  if (dynamic_cast<PyIStrategy*>(&s)) CheckStrategyBaseCall(op, self);
  return s;
}

template <class T>
RefPtr<T> Adopt(T* p) {
  return RefPtr<T>(p);
}

// An interface result for Python, without ownership. A native result keeps the object it came
// from (self) alive, as it may belong to it. A result made in Python lives by its own Python
// object (which an override's trampoline keeps until its next call of the same operation), so
// nothing is tied to it: a result held by the trampoline of self that kept self alive would make
// a cycle the collector cannot see.
template <class T>
py::object InternalOf(T* result, py::handle self) {
  py::object r = py::cast(result, kRef);
  if (result && !MadeInPython(result)) py::detail::keep_alive_impl(r, self);
  return r;
}
template <class T, class Self>
py::object Internal(T* result, Self& self) {
  return InternalOf(result, py::cast(&self, kRef));
}

// The engine's objects of a run, refused with RuntimeError once the run has ended (see
// CheckRunObject); everything else is passed through. The calls that may outlast the run on
// another thread (Invoke, InvokeSync) hold a count instead (RunObjectCall).
IStrategyContext& Live(IStrategyContext& c, const char* method) {
  CheckRunObject(&c, RunObject::kContext, method);
  return c;
}
ITradeApi& Live(ITradeApi& a, const char* method) {
  CheckRunObject(&a, RunObject::kTradeApi, method);
  return a;
}

// Whether o is a Python override of the interface (its Invoke is Python code, which receives the
// notify object Python gave).
bool PythonOverride(IRPC& o) { return dynamic_cast<PyIRPC*>(&o) != nullptr; }
bool PythonOverride(ITradeApi& o) { return dynamic_cast<PyITradeApi*>(&o) != nullptr; }

// Invoke of a trade API or RPC client from Python (the lock held). A native client's notify goes
// through TrackedNotify: a notify made in Python lives until its answer is delivered or dropped,
// and for the engine's own objects an answer the run's end drops is counted.
template <class Rpc>
void InvokeFromPython(Rpc& o, RunObject kind, const char* method, const std::string& f, IRPCMessage* req,
                      IRPCNotify* n) {
  DropPending();
  RunObjectCall call(&o, kind, method);
  RefPtr<IRPCNotify> tracked =
      n && !PythonOverride(o) ? TrackedNotify(n, call.ToEngine()) : RefPtr<IRPCNotify>();
  o.Invoke(f.c_str(), req, tracked.get() ? tracked.get() : n);
}

// InvokeSync of a trade API or RPC client from Python, with the lock let go (the answer may come
// from Python on another thread).
template <class Rpc>
py::object InvokeSyncFromPython(Rpc& o, RunObject kind, const char* method, const std::string& f,
                                IRPCMessage* req) {
  RunObjectCall call(&o, kind, method);
  // Its Python object now (the engine's object may be gone once the call's count is dropped), as a
  // plain reference: a thread that a finalising interpreter ends as it takes the lock back unwinds
  // without the lock and leaves it to the interpreter.
  PyObject* self = py::cast(&o, kRef).release().ptr();
  IRPCMessage* answer = nullptr;
  try {
    Unlocked unlocked;
    answer = o.InvokeSync(f.c_str(), req);
    call.Drop();
  } catch (...) {
    if (std::current_exception()) Py_DECREF(self);  // a C++ exception: the lock is held again
    throw;
  }
  return InternalOf(answer, py::reinterpret_steal<py::object>(self));
}

}  // namespace

void DropHeld(IPCCall* p) {
  if (InterpreterLive() && PyGILState_Check()) {
    Unlocked unlocked;
    p->Release();
  } else {
    p->Release();
  }
}

void RegisterInterfaceClasses(py::module_& m) {
  // Registered in the order of the module's class table (with the enumerations and the other
  // classes in between, see DefineTacticLink).
  py::class_<IStrategy, PyIStrategy, std::shared_ptr<IStrategy>>(m, "IStrategy")
      .def(py::init_alias<>())
      .def("OnInit", [](py::handle self, IStrategyContext* ctx) { Strategy(self, PyIStrategy::kOnInit).OnInit(ctx); })
      .def("OnTick",
           [](py::handle self, IStrategyContext* ctx, PyTickAns* tick) { Strategy(self, PyIStrategy::kOnTick).OnTick(ctx, tick); })
      .def("OnBar",
           [](py::handle self, IStrategyContext* ctx, DCBarAns* bar) { Strategy(self, PyIStrategy::kOnBar).OnBar(ctx, bar); })
      .def("OnEventNotify",
           [](py::handle self, IStrategyContext* ctx, IRPCMessage* event) {
             Strategy(self, PyIStrategy::kOnEventNotify).OnEventNotify(ctx, event);
           })
      .def("OnHQEventNotify",
           [](py::handle self, IStrategyContext* ctx, IRPCMessage* event) {
             Strategy(self, PyIStrategy::kOnHQEventNotify).OnHQEventNotify(ctx, event);
           })
      .def("OnSchedule",
           [](py::handle self, IStrategyContext* ctx, const std::string& text) {
             Strategy(self, PyIStrategy::kOnSchedule).OnSchedule(ctx, text.c_str());
           })
      .def("OnTimer", [](py::handle self, IStrategyContext* ctx, int n) { Strategy(self, PyIStrategy::kOnTimer).OnTimer(ctx, n); })
      .def("OnError",
           [](py::handle self, IStrategyContext* ctx, int code, const std::string& text) {
             Strategy(self, PyIStrategy::kOnError).OnError(ctx, code, text.c_str());
           })
      .def("OnStop", [](py::handle self, IStrategyContext* ctx) { Strategy(self, PyIStrategy::kOnStop).OnStop(ctx); });

  py::class_<IObject, PyIObject, RefPtr<IObject>>(m, "IObject")
      .def(py::init([] { return Adopt<IObject>(new PyIObject); }))
      .def("SetParam", NulCheckedMethod(
                           "IObject.SetParam",
                           +[](IObject& o, const std::string& n, const std::string& v) {
                             return o.SetParam(n.c_str(), v.c_str());
                           }))
      .def("GetParam", NulCheckedMethod(
                           "IObject.GetParam",
                           +[](IObject& o, const std::string& n) { return o.GetParam(n.c_str()); }))
      .def("Release", [](py::handle self) { ReleaseFromPython(self, &self.cast<IObject&>()); })
      .def("AddRef", &IObject::AddRef);

  py::class_<IRPCContext, PyIRPCContext, RefPtr<IRPCContext>>(m, "IRPCContext")
      .def(py::init([] { return Adopt<IRPCContext>(new PyIRPCContext); }))
      .def("SetParam", NulCheckedMethod(
                           "IRPCContext.SetParam",
                           +[](IRPCContext& o, const std::string& n, const std::string& v) {
                             return o.SetParam(n.c_str(), v.c_str());
                           }))
      .def("GetParam", NulCheckedMethod(
                           "IRPCContext.GetParam", +[](IRPCContext& o, const std::string& n) {
                             return o.GetParam(n.c_str());
                           }));
  RegisterRpcContextClass(m);
}

// The largest message body SetData makes from Python.
constexpr uint64_t kMaxMessageBody = uint64_t{256} << 20;

void RegisterMessageClasses(py::module_& m) {
  py::class_<IRPCMessage, PyIRPCMessage, RefPtr<IRPCMessage>>(m, "IRPCMessage")
      .def(py::init([] { return Adopt<IRPCMessage>(new PyIRPCMessage); }))
      .def("AddRef", &IRPCMessage::AddRef)
      .def("Release", [](py::handle self) { ReleaseFromPython(self, &self.cast<IRPCMessage&>()); })
      .def("SetParam", NulCheckedMethod(
                           "IRPCMessage.SetParam",
                           +[](IRPCMessage& o, const std::string& n, const std::string& v) {
                             return PointerName(n) ? -1 : o.SetParam(n.c_str(), v.c_str());
                           }))
      .def("GetParam",
           NulCheckedMethod(
               "IRPCMessage.GetParam",
               +[](IRPCMessage& o, const std::string& n) { return o.GetParam(n.c_str()); }))
      .def("Context", [](IRPCMessage& m) { return Internal(m.Context(), m); })
      .def("SetContext", &IRPCMessage::SetContext)
      .def("FuncName", &IRPCMessage::FuncName)
      .def("SetFuncName",
           NulCheckedMethod(
               "IRPCMessage.SetFuncName",
               +[](IRPCMessage& o, const std::string& n) { o.SetFuncName(n.c_str()); }))
      .def("MsgType", [](IRPCMessage& o) { return static_cast<enumRPCMsgType>(o.MsgType()); })
      .def("SetMsgType", [](IRPCMessage& o, enumRPCMsgType t) { o.SetMsgType(t); })
      .def("ErrNO", &IRPCMessage::ErrNO)
      .def("ErrMsg", &IRPCMessage::ErrMsg)
      .def("SetErrNO", NulCheckedMethod(
                           "IRPCMessage.SetErrNO",
                           +[](IRPCMessage& o, int code, const std::string& text) {
                             o.SetErrNO(code, text.c_str());
                           }))
      .def("Data", [](IRPCMessage& o) { return TextOf(o.Data()); })
      .def("Size", &IRPCMessage::Size)
      .def("SetData",
           [](IRPCMessage& o, py::object data, uint64_t len, uint64_t itemSize, bool /*copy*/) {
             // Refused before anything is made: a message body beyond the bound is no request
             // the services read, and would cost twice its size while it is copied.
             if (len > kMaxMessageBody)
               throw py::value_error("SetData: len " + std::to_string(len) + " is above the bound of 256 MiB (" +
                                     std::to_string(kMaxMessageBody) + " bytes)");
             // Always copied: the bytes of the argument do not outlive the call.
             std::string bytes;
             if (data.is_none()) {
               bytes.assign(len, '\0');
             } else if (py::isinstance<py::bytes>(data) || py::isinstance<py::str>(data)) {
               bytes = data.cast<std::string>();
               if (len > bytes.size()) throw py::value_error("len is beyond the data's bytes");
             } else {
               throw py::type_error("data must be str, bytes or None");
             }
             o.SetData(bytes.data(), len, itemSize, true);
           })
      .def("GetItemSize", &IRPCMessage::GetItemSize);

  py::class_<RPCMessage, IRPCMessage, RefPtr<RPCMessage>>(m, "RPCMessage")
      .def(py::init([] { return Adopt(new RPCMessage); }));

  py::class_<IRPCNotify, PyRPCNotify, RefPtr<IRPCNotify>>(m, "IRPCNotify")
      .def(py::init([] { return Adopt<IRPCNotify>(new PyRPCNotify); }))
      .def("Notify", &IRPCNotify::Notify);

  py::class_<IRPC, PyIRPC, RefPtr<IRPC>>(m, "IRPC")
      .def(py::init([] { return Adopt<IRPC>(new PyIRPC); }))
      .def("Invoke", NulCheckedMethod(
                         "IRPC.Invoke",
                         +[](IRPC& o, const std::string& f, IRPCMessage* req, IRPCNotify* n) {
                           InvokeFromPython(o, RunObject::kRpcClient, "IRPC.Invoke", f, req, n);
                         }))
      .def("InvokeSync",
           NulCheckedMethod(
               "IRPC.InvokeSync", +[](IRPC& o, const std::string& f, IRPCMessage* req) {
                 return InvokeSyncFromPython(o, RunObject::kRpcClient, "IRPC.InvokeSync", f, req);
               }));

  py::class_<IIPCCall, PyIIPCCall, RefPtr<IIPCCall>>(m, "IPCCall")
      .def(py::init([] { return Adopt<IIPCCall>(new PyIIPCCall); }))
      .def("Init", NulCheckedMethod(
                       "IPCCall.Init",
                       +[](IIPCCall& o, const std::string& name, bool fullDuplex) {
                         Unlocked unlocked;
                         return o.Init(name.c_str(), fullDuplex);
                       }))
      .def("Exit", &IIPCCall::Exit);

  py::class_<IPCCall, IRPC, RefPtr<IPCCall>>(m, "IPCClient")
      .def(py::init([] { return Adopt(new IPCCall); }))
      .def("Init", NulCheckedMethod(
                       "IPCClient.Init",
                       +[](IPCCall& o, const std::string& name, bool fullDuplex) {
                         Unlocked unlocked;
                         return o.Init(name.c_str(), fullDuplex);
                       }))
      .def("Exit", [](IPCCall& o) {
        Unlocked unlocked;
        o.Exit();
      });

  py::class_<ITradeApi, PyITradeApi, RefPtr<ITradeApi>>(m, "ITradeApi")
      .def(py::init([] { return Adopt<ITradeApi>(new PyITradeApi); }))
      .def("SetParam", NulCheckedMethod(
                           "ITradeApi.SetParam",
                           +[](ITradeApi& o, const std::string& n, const std::string& v) {
                             ITradeApi& api = Live(o, "ITradeApi.SetParam");
                             return PointerName(n) ? -1 : api.SetParam(n.c_str(), v.c_str());
                           }))
      .def("GetParam", NulCheckedMethod(
                           "ITradeApi.GetParam",
                           +[](ITradeApi& o, const std::string& n) {
                             return Live(o, "ITradeApi.GetParam").GetParam(n.c_str());
                           }))
      .def("SetTradeNotify",
           [](ITradeApi&, py::object) {
             throw py::type_error("SetTradeNotify: the trade-event sink cannot be given from Python");
           })
      .def("Invoke", NulCheckedMethod(
                         "ITradeApi.Invoke",
                         +[](ITradeApi& o, const std::string& f, IRPCMessage* req, IRPCNotify* n) {
                           InvokeFromPython(o, RunObject::kTradeApi, "ITradeApi.Invoke", f, req, n);
                         }))
      .def("InvokeSync",
           NulCheckedMethod(
               "ITradeApi.InvokeSync", +[](ITradeApi& o, const std::string& f, IRPCMessage* req) {
                 return InvokeSyncFromPython(o, RunObject::kTradeApi, "ITradeApi.InvokeSync", f,
                                             req);
               }));
  RegisterTradeApiProxy(m);
}

void RegisterLogAndEngineClasses(py::module_& m) {
  py::class_<ILog, PyILog, std::shared_ptr<ILog>>(m, "ILog")
      .def(py::init_alias<>())
      .def("Init",
           NulCheckedMethod(
               "ILog.Init",
               +[](ILog& o, QLogLevel level, const std::string& logger_name, bool bonly_flie,
                   uint64_t max_size, uint64_t max_files) {
                 o.Init(level, logger_name.c_str(), bonly_flie, max_size, max_files);
               }),
           "log init", py::arg("level"), py::arg("logger_name") = "user_log",
           py::arg("bonly_flie") = false, py::arg("max_size") = 10485760ull,
           py::arg("max_files") = 10ull)
      .def("Print",
           NulCheckedMethod(
               "ILog.Print", +[](ILog& o, QLogLevel level, const std::string& szLog,
                                 bool flush) { o.Print(level, szLog.c_str(), flush); }),
           "print log", py::arg("level"), py::arg("szLog"), py::arg("flush") = false);

  py::class_<IStrategyContext, PyIStrategyContext, std::shared_ptr<IStrategyContext>>(
      m, "IStrategyContext")
      .def(py::init_alias<>())
      .def("SetParams", NulCheckedMethod(
                            "IStrategyContext.SetParams",
                            +[](IStrategyContext& c, const std::string& range,
                                const std::string& name, const std::string& value) {
                              IStrategyContext& ctx = Live(c, "IStrategyContext.SetParams");
                              if (!PointerRange(range))
                                ctx.SetParams(range.c_str(), name.c_str(), value.c_str());
                            }))
      .def("GetParams", NulCheckedMethod(
                            "IStrategyContext.GetParams",
                            +[](IStrategyContext& c, const std::string& range,
                                const std::string& name) -> py::object {
                              IStrategyContext& ctx = Live(c, "IStrategyContext.GetParams");
                              if (PointerRange(range)) return py::str("");
                              const char* v = ctx.GetParams(range.c_str(), name.c_str());
                              return v ? py::object(py::str(v)) : py::object(py::none());
                            }))
      .def("GetCurStrategy",
           [](IStrategyContext& c) {
             return Internal(Live(c, "IStrategyContext.GetCurStrategy").GetCurStrategy(), c);
           })
      .def("GetTradeApi",
           [](IStrategyContext& c) {
             return Internal(Live(c, "IStrategyContext.GetTradeApi").GetTradeApi(), c);
           })
      .def("GetStrategyEngine",
           [](IStrategyContext& c) {
             return Internal(Live(c, "IStrategyContext.GetStrategyEngine").GetStrategyEngine(), c);
           })
      .def("GetStrategyEstimate",
           [](IStrategyContext&) -> py::object {
             throw py::type_error("GetStrategyEstimate: the evaluation object has no Python class");
           })
      .def("GetLog",
           [](IStrategyContext& c) {
             return Internal(Live(c, "IStrategyContext.GetLog").GetLog(), c);
           })
      .def("GetLogUser",
           [](IStrategyContext& c) {
             return Internal(Live(c, "IStrategyContext.GetLogUser").GetLogUser(), c);
           })
      .def(
          "CreateIPCCall",
          [](IStrategyContext& c) {
            return Live(c, "IStrategyContext.CreateIPCCall").CreateIPCCall();
          },
          py::return_value_policy::take_ownership)
      .def("GetRPCClient", [](IStrategyContext& c) {
        return Internal(Live(c, "IStrategyContext.GetRPCClient").GetRPCClient(), c);
      });
  RegisterContextProxy(m);

  py::class_<IStrategyEngine, PyIStrategyEngine, RefPtr<IStrategyEngine>>(m, "IStrategyEngine")
      .def(py::init([] { return Adopt<IStrategyEngine>(new PyIStrategyEngine); }))
      .def("Run",
           NulCheckedMethod(
               "IStrategyEngine.Run",
               +[](IStrategyEngine& e, IStrategy* s, const std::string& info,
                   const std::string& params) { return e.Run(s, info.c_str(), params.c_str()); }))
      .def("SetParams", NulCheckedMethod(
                            "IStrategyEngine.SetParams",
                            +[](IStrategyEngine& e, const std::string& range,
                                const std::string& name, const std::string& value) {
                              if (!PointerRange(range))
                                e.SetParams(range.c_str(), name.c_str(), value.c_str());
                            }))
      .def("GetParams", NulCheckedMethod(
                            "IStrategyEngine.GetParams",
                            +[](IStrategyEngine& e, const std::string& range,
                                const std::string& name) -> py::object {
                              if (PointerRange(range)) return py::str("");
                              const char* v = e.GetParams(range.c_str(), name.c_str());
                              return v ? py::object(py::str(v)) : py::object(py::none());
                            }))
      .def(
          "Stop", &StopEngine,
          "Ends the run after the current callback; OnStop runs on the engine thread. From "
          "another thread it marks the stop and waits, at most until 1 s after the run's first "
          "such Stop(), for a callback that began before it; no callback begins after it "
          "returned. In research mode it ends research mode before it returns. Answers the "
          "service host has not begun to deliver to an IRPCNotify are dropped.")
      .def("Schedule",
           NulCheckedMethod(
               "IStrategyEngine.Schedule",
               +[](IStrategyEngine& e, const std::string& t) { return e.Schedule(t.c_str()); }))
      .def("Timer", &IStrategyEngine::Timer)
      .def("TimerStop", &IStrategyEngine::TimerStop)
      .def("Now", &IStrategyEngine::Now)
      .def("LastTradeDay", &IStrategyEngine::LastTradeDay)
      .def("GetTradeList", &IStrategyEngine::GetTradeList)
      .def("SkipTime", &IStrategyEngine::SkipTime)
      .def("GetContext", [](IStrategyEngine& e) { return Internal(e.GetContext(), e); });
  RegisterEngineProxy(m);
}

}  // namespace tl
