// The router: Invoke, InvokeSync and InvokeWithCallback of the host.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "ServiceMag.h"
#include "helper/ForcedUnwind.h"
#include "httpipc/IPCRPCMessage.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"

namespace {

// What a request carries in one of its "@" parameters: absent, or a value.
struct ParamValue {
  bool present = false;
  std::string value;
};

// A message implementation may answer "" for a parameter it does not hold; presence is then
// decided by walking its parameters.
ParamValue ReadParam(IRPCMessage* msg, const char* name) {
  ParamValue out;
  const char* v = msg->GetParam(name);
  if (!v) return out;
  if (*v) {
    out.present = true;
    out.value = v;
    return out;
  }
  // The cursor stays the caller's until ParamIterRelease, also after the last ParamNext.
  void* cursor = msg->ParamIter();
  for (void* it = cursor; it; it = msg->ParamNext(it)) {
    size_t nameLen = 0, valueLen = 0;
    const char* value = nullptr;
    const char* n = msg->ParamItem(it, &nameLen, &value, &valueLen);
    if (n && nameLen == std::strlen(name) && std::memcmp(n, name, nameLen) == 0) {
      out.present = true;
      break;
    }
  }
  if (cursor) msg->ParamIterRelease(cursor);
  return out;
}

// A bounded description of a request's data for log lines: its size and at most 64 bytes shown
// as text with other bytes escaped (records are binary and need not end with a zero).
std::string DataForLog(IRPCMessage* msg) {
  if (!msg) return "(null)";
  const uint64_t size = msg->Size();
  const auto* data = static_cast<const unsigned char*>(msg->Data());
  std::string out = "size=" + std::to_string(size);
  if (!data || size == 0) return out;
  out += " data=";
  const uint64_t shown = size < 64 ? size : 64;
  for (uint64_t i = 0; i < shown; ++i) {
    const unsigned char c = data[i];
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (shown < size) out += "...";
  return out;
}

// Keeps one reference on a counted registration target for as long as the call uses it.
struct EntryHold {
  std::optional<RegistrationEntry> entry;
  ~EntryHold() {
    if (entry && (entry->kind == ProcessKind_Object || entry->kind == ProcessKind_Module) && entry->target)
      static_cast<IObject*>(entry->target)->Release();
  }
};

// What routing looks up for a function name: its module's readiness, the registration that serves
// it and its routing rule. Kept per thread for the last few names (a strategy's calls go to a
// handful of functions) while the host's generation is the one they were looked up under: every
// registration, alias, readiness change and configuration load moves it. A counted registration
// (an object or a module face) is not kept: its reference is taken under the registry's lock at
// every call.
struct RouteMemo {
  const ServiceMag* host = nullptr;
  uint64_t generation = 0;
  std::string name;
  std::optional<RegistrationEntry> entry;
  std::string mode;
};
constexpr size_t kRouteMemos = 4;
thread_local RouteMemo t_routes[kRouteMemos];
thread_local size_t t_nextRoute = 0;

// The route of `name`: *module and *ready (the module part of the name and whether it is ready;
// on a memo hit the module stays empty and ready is true), hold->entry and *mode.
void LookUpRoute(ServiceMag& host, const std::string& name, std::string* module, bool* ready, EntryHold* hold,
                 std::string* mode) {
  CHostService& service = host.Service();
  const uint64_t generation = service.Generation();
  for (const RouteMemo& m : t_routes) {
    if (m.host == &host && m.generation == generation && m.name == name) {
      *ready = true;
      hold->entry = m.entry;
      *mode = m.mode;
      return;
    }
  }
  *module = CHostService::GetModuleName(name);
  *ready = service.IsModuleReady(*module);
  if (!*ready) return;
  hold->entry = service.FindRegistration(name.c_str(), true);
  *mode = host.GetRouteMode(name);
  if (hold->entry && (hold->entry->kind == ProcessKind_Object || hold->entry->kind == ProcessKind_Module)) return;
  RouteMemo& m = t_routes[t_nextRoute++ % kRouteMemos];
  m.host = &host;
  m.generation = generation;
  m.name = name;
  m.entry = hold->entry;
  m.mode = *mode;
}

// The hosts whose Invoke or InvokeSync is in progress on this thread, innermost last (a notify or
// a function may call a host again from inside a call).
thread_local std::vector<const ServiceMag*> t_callsHere;

}  // namespace

class ServiceMag::CallInProgress {
 public:
  explicit CallInProgress(ServiceMag& host) : host_(host) {
    t_callsHere.push_back(&host);
    host_.m_calls.fetch_add(1);
  }
  // The count is the last thing touched: a Shutdown that sees it drop may go on and its owner
  // destroy the host at once (WaitForOtherCalls polls rather than being woken from here).
  ~CallInProgress() {
    t_callsHere.pop_back();
    host_.m_calls.fetch_sub(1);
  }
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;

 private:
  ServiceMag& host_;
};

int ServiceMag::CallsOnThisThread() const {
  return static_cast<int>(std::count(t_callsHere.begin(), t_callsHere.end(), this));
}

bool ServiceMag::WaitForOtherCalls(std::chrono::steady_clock::time_point deadline) {
  // A call counts itself before it reads the flag and Shutdown sets the flag before it reads the
  // count (both sequentially consistent): a call either sees the flag and is refused, or is seen
  // here.
  const int mine = CallsOnThisThread();
  while (m_calls.load() > mine) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool ServiceMag::WaitForAnswer(CRPCNotify& wait) {
  // In slices, so that a Shutdown that stopped the queues (through which the answer may have had
  // to come) ends the wait at once rather than after the whole time-out.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(m_syncWaitMs.load(), 0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (wait.Wait(static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10)))) return true;
    if (m_queuesStopped.load() || left.count() <= 10) return wait.Done();
  }
}

IRPCMessage* ServiceMag::ErrorAnswer(const char* text) {
  auto* msg = new RPCMessage();
  msg->SetErrNO(-1, text);
  return msg;
}

bool ServiceMag::ShuttingDown() const { return m_shutdown.load(); }

void ServiceMag::NotifySafe(IRPCNotify* notify, IRPCMessage* request, IRPCMessage* answer) {
  if (!notify) return;
  try {
    notify->Notify(nullptr, request, answer);
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("a notify target failed while receiving an answer");
  }
}

int ServiceMag::NotifyError(IRPCNotify* notify, IRPCMessage* request, const char* text) {
  if (notify) {
    IRPCMessage* error = ErrorAnswer(text);
    NotifySafe(notify, request, error);
    error->Release();
  }
  return -1;
}

int ServiceMag::Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) {
  const std::string name = funcName ? funcName : "";
  if (!request) {
    QLOG_ERROR_("ServiceMag::Invoke: funcName={} without a request", name);
    return NotifyError(notify, request, kErrFailed);
  }
  // A refusal's error answer is notified once the call no longer counts as in progress: the
  // notify may run long (a Python notify on the caller's own thread), and callers that keep
  // calling while the host shuts down must not hold Shutdown's wait up.
  std::optional<CallInProgress> call(std::in_place, *this);
  const auto refuse = [&](const char* text) {
    call.reset();
    return NotifyError(notify, request, text);
  };
  try {
    if (ShuttingDown()) return refuse(kErrNotReady);
    std::string module, mode;
    bool ready = false;
    EntryHold hold;
    LookUpRoute(*this, name, &module, &ready, &hold, &mode);
    if (!ready) {
      QLOG_ERROR_("模块{}初始化未完成:{}", module, DataForLog(request));
      return refuse(kErrNotReady);
    }
    const ParamValue self = ReadParam(request, "@HostSelf");
    const ParamValue net = ReadParam(request, "@NetInvoke");
    QLOG_INFO_("ServiceMag::Invoke: funcName={},SelfFlag={},NetInvoke={}", name, self.present ? "1" : "0",
               net.present ? "1" : "0");
    if (self.value == "1") {
      QLOG_ERROR_("HostServiceMgr::InvokeSync:RPC调用打环 HostSelf data={}", DataForLog(request));
      return refuse(kErrLoop);
    }

    if (hold.entry && (mode == "-1" || net.present)) {
      const RegistrationEntry e = *hold.entry;
      switch (e.kind) {
        case ProcessKind_Sync: {
          // Always on a host worker; the task keeps the request and the target alive.
          auto req = SmartPtr<IRPCMessage>(request);
          auto target = SmartPtr<IRPCNotify>(notify);
          SyncProcessFn fn = e.SyncFn();
          void* param = e.param;
          m_hostQueue->Post(MakeTask([this, fn, param, req, target, name]() {
            if (ShuttingDown()) return;  // dropped: the host is going
            IRPCMessage* answer = nullptr;
            try {
              answer = fn(this, req.get(), param);
            } catch (...) {
              qmx::RethrowForcedUnwind();
              QLOG_ERROR_("RPC function {} failed", name);
            }
            if (target) {
              if (answer)
                NotifySafe(target.get(), req.get(), answer);
              else
                NotifyError(target.get(), req.get(), kErrNoAnswer);
            }
            if (answer) answer->Release();
          }));
          return 0;
        }
        case ProcessKind_Async:
        case ProcessKind_Module: {
          auto req = SmartPtr<IRPCMessage>(request);
          // An asynchronous function always receives a target: the host's own when none was given.
          auto target = SmartPtr<IRPCNotify>(notify ? notify : static_cast<IRPCNotify*>(this));
          SmartPtr<IObject> face;
          if (e.kind == ProcessKind_Module) face = SmartPtr<IObject>(static_cast<IObject*>(e.target));
          AsyncProcessFn fn = e.AsyncFn();
          void* param = e.param;
          RunOnEngineThread([this, fn, param, req, target, face, name]() {
            try {
              if (face)
                static_cast<IRPC*>(static_cast<IObject*>(face.get()))->Invoke(name.c_str(), req.get(), target.get());
              else
                fn(this, req.get(), target.get(), param);
            } catch (...) {
              qmx::RethrowForcedUnwind();
              QLOG_ERROR_("RPC function {} failed", name);
              NotifyError(target.get(), req.get(), kErrFailed);
            }
          });
          return 0;
        }
        default:
          return refuse(kErrKindInvoke);
      }
    }

    IRPC* client = ClientRef();
    if (!client) {
      QLOG_ERROR_("模块{}初始化未完成:{}", CHostService::GetModuleName(name), DataForLog(request));
      return refuse(kErrNoClient);
    }
    request->SetParam("@HostSelf", "1");
    if (!mode.empty()) request->SetParam("@ServMode", mode.c_str());
    int rc = -1;
    try {
      rc = client->Invoke(name.c_str(), request, notify);
    } catch (...) {
      qmx::RethrowForcedUnwind();
      QLOG_ERROR_("the client library failed on {}", name);
      NotifyError(notify, request, kErrFailed);
    }
    client->Release();
    return rc;
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("ServiceMag::Invoke: funcName={} failed", name);
    return refuse(kErrFailed);
  }
}

IRPCMessage* ServiceMag::InvokeSync(const char* funcName, IRPCMessage* request) {
  if (!request) return nullptr;
  const std::string name = funcName ? funcName : "";
  CallInProgress call(*this);
  try {
    if (ShuttingDown()) return ErrorAnswer(kErrNotReady);
    std::string module, mode;
    bool ready = false;
    EntryHold hold;
    LookUpRoute(*this, name, &module, &ready, &hold, &mode);
    if (!ready) {
      QLOG_ERROR_("模块{}初始化未完成:{}", module, DataForLog(request));
      return ErrorAnswer(kErrNotReady);
    }
    const ParamValue self = ReadParam(request, "@HostSelf");
    const ParamValue net = ReadParam(request, "@NetInvoke");
    QLOG_INFO_("ServiceMag::InvokeSync: funcName={},SelfFlag={},NetInvoke={},callback={},servMode={}", name,
               self.present ? "1" : "0", net.present ? "1" : "0", hold.entry ? hold.entry->target : nullptr, mode);
    if (self.value == "1") {
      QLOG_ERROR_("HostServiceMgr::InvokeSync:RPC调用打环 HostSelf data={}", DataForLog(request));
      return nullptr;
    }

    if (hold.entry && (mode == "-1" || !net.value.empty())) {
      const RegistrationEntry e = *hold.entry;
      switch (e.kind) {
        case ProcessKind_Sync: {
          IRPCMessage* answer = e.SyncFn()(this, request, e.param);
          QLOG_INFO_("ServiceMag::InvokeSync end uncName={}", name);
          return answer;
        }
        case ProcessKind_Module: {
          IRPCMessage* answer = e.ModuleFace()->InvokeSync(name.c_str(), request);
          QLOG_INFO_("ServiceMag::InvokeSync end uncName={}", name);
          return answer;
        }
        case ProcessKind_Async: {
          // The function answers through the notify object, from this thread or another one; an
          // answer after the time-out stays in the object until its last reference goes.
          auto wait = SmartPtr<CRPCNotify>::Adopt(new CRPCNotify());
          e.AsyncFn()(this, request, wait.get(), e.param);
          if (!WaitForAnswer(*wait))
            return ErrorAnswer(m_queuesStopped.load() ? kErrNotReady : kErrTimeout);
          IRPCMessage* answer = wait->Answer();
          if (answer && answer->ErrNO() != 0)
            QLOG_INFO_("Invoke: failed({},{})", answer->ErrNO(), answer->ErrMsg() ? answer->ErrMsg() : "");
          return answer;
        }
        default:
          QLOG_ERROR_("系统初始化未完成");
          return ErrorAnswer(kErrKindSync);
      }
    }

    if (net.value == "1") {
      QLOG_ERROR_("HostServiceMgr::InvokeSync:RPC调用功能不存在 ={}", name);
      return nullptr;
    }
    IRPC* client = ClientRef();
    if (!client) {
      QLOG_ERROR_("模块{}初始化未完成:{}", CHostService::GetModuleName(name), DataForLog(request));
      return ErrorAnswer(kErrNoClient);
    }
    request->SetParam("@HostSelf", "1");
    IRPCMessage* answer = nullptr;
    try {
      answer = client->InvokeSync(name.c_str(), request);
    } catch (...) {
      client->Release();
      throw;
    }
    client->Release();
    QLOG_INFO_("ServiceMag::InvokeSync end uncName={}", name);
    return answer;
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("ServiceMag::InvokeSync: funcName={} failed", name);
    return ErrorAnswer(kErrFailed);
  }
}

bool ServiceMag::InvokeWithCallback(SmartPtr<IRPCMessage> request,
                                    std::function<void(SmartPtr<IRPCMessage>)> callback) {
  if (!request) return false;
  if (m_hostQueue->IsInWorkerThread()) {
    auto answer = SmartPtr<IRPCMessage>::Adopt(InvokeSync(request->FuncName(), request.get()));
    if (answer && callback) {
      try {
        callback(answer);
      } catch (...) {
        qmx::RethrowForcedUnwind();
        QLOG_ERROR_("InvokeWithCallback: the callback of {} failed", request->FuncName());
      }
    }
    return true;
  }
  m_hostQueue->Post(MakeTask([this, request, callback]() {
    auto answer = SmartPtr<IRPCMessage>::Adopt(InvokeSync(request->FuncName(), request.get()));
    if (callback) {
      try {
        callback(answer);
      } catch (...) {
        qmx::RethrowForcedUnwind();
        QLOG_ERROR_("InvokeWithCallback: the callback of {} failed", request->FuncName());
      }
    }
  }));
  return true;
}
