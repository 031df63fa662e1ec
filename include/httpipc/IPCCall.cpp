#include "httpipc/IPCCall.h"

#include <cstring>
#include <mutex>
#include <new>

#include "helper/ForcedUnwind.h"
#include "httpipc/IPCRPCMessage.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"

namespace {

// Notify of a caller's object: whatever it throws (a Java binding's director exception, say)
// stays here.
void NotifyCaught(IRPCNotify* notify, IRPCMessage* request, IRPCMessage* answer) {
  try {
    notify->Notify(nullptr, request, answer);
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("a notify target failed while receiving an answer");
  }
}

// The completion of one asynchronous call: holds the request and the notify object.
class IPCNotify {
 public:
  IPCNotify(IRPCMessage* request, IRPCNotify* notify) : m_request(request), m_notify(notify) {
    if (m_request) m_request->AddRef();
    if (m_notify) m_notify->AddRef();
  }
  IPCNotify(const IPCNotify& o) : IPCNotify(o.m_request, o.m_notify) {}
  IPCNotify& operator=(const IPCNotify&) = delete;
  ~IPCNotify() {
    if (m_notify) m_notify->Release();
    if (m_request) m_request->Release();
  }

  void operator()(const HttpIPC::PacketPtr&, const HttpIPC::PacketPtr& answer) const {
    if (!answer || !m_notify) return;
    auto* msg = new RPCMessage();
    msg->SetErrNO(answer->Status(), answer->Reason().c_str());
    const std::string& body = answer->Body();
    msg->SetData(body.data(), body.size(), body.size(), true);
    NotifyCaught(m_notify, m_request, msg);
    msg->Release();
  }

 private:
  IRPCMessage* m_request;
  IRPCNotify* m_notify;
};

// Drops one share of an endpoint. On the endpoint's own loop thread (a completion or push
// handler dropped its call object, or raced with Exit) the last share must not end inside the
// callback whose frames still use the endpoint: the share is handed to the loop and dropped after
// the current callback. Elsewhere dropping the last share stops and joins the loop thread. In a
// forked child the endpoint is a copy whose loop thread and waiting callers are the parent's: it
// is kept for the process's life, since ending it would wait on the conditions they waited on.
void DropEndpoint(std::shared_ptr<HttpIPC> ep) {
  if (!ep) return;
  if (ep->ForkedCopy()) {
    // One share of it is kept, never dropped, the first time; no room for it: it ends here.
    if (!ep->keptInChild.exchange(true)) new (std::nothrow) std::shared_ptr<HttpIPC>(std::move(ep));
    return;
  }
  if (ep->InLoopThread()) {
    HttpIPC* raw = ep.get();
    if (raw->Defer([keep = std::move(ep)] {})) return;
  }
  ep.reset();
}

// Holds a share of the endpoint for the length of one call.
struct EndpointUse {
  std::shared_ptr<HttpIPC> ep;
  ~EndpointUse() { DropEndpoint(std::move(ep)); }
};

// Holds a reference to the call object for one operation: a completion or push handler on the
// loop thread may drop the caller's last reference while the caller is still inside the call,
// now that requests are sent from the caller's thread.
struct SelfUse {
  explicit SelfUse(IPCCall* c) : call(c) { call->AddRef(); }
  ~SelfUse() { call->Release(); }
  IPCCall* call;
};

void NotifyFailure(IRPCNotify* notify, IRPCMessage* request, int code, const std::string& text) {
  if (!notify) return;
  auto* msg = new RPCMessage();
  msg->SetErrNO(code, text.c_str());
  NotifyCaught(notify, request, msg);
  msg->Release();
}

}  // namespace

IPCCall::~IPCCall() {
  // The push route points at this object: take it off the endpoint before anything else (the
  // endpoint may outlive us for a moment when the last Release runs inside a handler).
  if (m_endpoint) m_endpoint->SetPushHandler(HttpIPC::Completion());
  DropEndpoint(std::move(m_endpoint));
  if (m_handler) m_handler->Release();
  m_handler = nullptr;
}

void IPCCall::Release() {
  if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void IPCCall::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<HttpIPC> IPCCall::Endpoint() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_endpoint;
}

bool IPCCall::Connected() {
  EndpointUse use{Endpoint()};
  return use.ep && use.ep->Connected();
}

void IPCCall::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_options = options;
}

void IPCCall::InstallPushRoute(const std::shared_ptr<HttpIPC>& ep) {
  if (!ep) return;
  // The route holds a plain pointer to this call object, which owns the endpoint.
  ep->SetPushHandler([this](const HttpIPC::PacketPtr&, const HttpIPC::PacketPtr& packet) {
    IRPCNotify* handler;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      handler = m_handler;
      if (handler) handler->AddRef();
    }
    if (!handler) return;  // no handler: the push is dropped
    auto* msg = new IPCRPCMessage(packet);
    try {
      handler->Notify(nullptr, nullptr, msg);
    } catch (...) {
      qmx::RethrowForcedUnwind();
      QLOG_ERROR_("push handler failed");
    }
    msg->Release();
    handler->Release();
  });
}

void IPCCall::ReplaceHandler(IRPCNotify* handler) {
  IRPCNotify* old = nullptr;
  EndpointUse use;
  std::shared_ptr<HttpIPC>& ep = use.ep;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (handler == m_handler) {
      old = handler;  // the one handed over is not needed: we hold one already
    } else {
      old = m_handler;
      m_handler = handler;
    }
    ep = m_endpoint;
  }
  if (old) old->Release();
  if (ep && handler) InstallPushRoute(ep);
}

int IPCCall::SetParam(const char* name, const char* value) {
  if (!name || std::strcmp(name, kPushNotifyParam) != 0) return 0;
  ReplaceHandler(reinterpret_cast<IRPCNotify*>(const_cast<char*>(value)));
  return 0;
}

void IPCCall::SetPushNotify(IRPCNotify* handler) {
  if (handler) handler->AddRef();
  ReplaceHandler(handler);
}

int IPCCall::Init(const char* serviceName, bool fullDuplex) {
  const std::string name = serviceName ? serviceName : "";
  try {
    Options opt;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      opt = m_options;
    }
    auto ep = std::make_shared<HttpIPC>();
    ep->SetOptions(opt.endpoint);
    std::shared_ptr<HttpIPC> previous;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      previous = std::move(m_endpoint);
      m_endpoint = ep;
    }
    DropEndpoint(std::move(previous));  // stops the old endpoint's loop thread
    ep->Start();
    ep->SetServiceName(name);
    if (!ep->TryConnect(fullDuplex)) {
      QLOG_INFO_("IPC服务握手名字链接失败--->{}", name);
      return -1;
    }
    bool haveHandler;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      haveHandler = m_handler != nullptr;
    }
    if (haveHandler) InstallPushRoute(ep);
    return 0;
  } catch (const std::exception& e) {
    QLOG_ERROR_("IPC服务握手名字链接失败--->{}: {}", name, e.what());
  } catch (...) {
    QLOG_ERROR_("IPC服务握手名字链接失败--->{}", name);
  }
  std::shared_ptr<HttpIPC> failed;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    failed = std::move(m_endpoint);
  }
  DropEndpoint(std::move(failed));
  return -1;
}

void IPCCall::Exit() {
  std::shared_ptr<HttpIPC> ep;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    ep = std::move(m_endpoint);
  }
  DropEndpoint(std::move(ep));
}

int IPCCall::Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) {
  SelfUse self(this);
  try {
    EndpointUse use{Endpoint()};
    const std::shared_ptr<HttpIPC>& ep = use.ep;
    if (!ep) {
      NotifyFailure(notify, request, -1, kNotConnected);
      return -1;
    }
    auto packet = MakeRequestPacket(funcName, request);
    const int rc = notify ? ep->SendHttpRequest(packet, IPCNotify(request, notify)) : ep->SendOneWay(packet);
    if (rc != 0) {
      NotifyFailure(notify, request, -1, std::string(HttpIPC::kSendFailedPrefix) + ep->ServiceName());
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    QLOG_ERROR_("IPC Invoke {} failed: {}", funcName ? funcName : "", e.what());
  } catch (...) {
    QLOG_ERROR_("IPC Invoke {} failed", funcName ? funcName : "");
  }
  return -1;
}

IRPCMessage* IPCCall::InvokeSync(const char* funcName, IRPCMessage* request) {
  SelfUse self(this);
  auto* answer = new IPCRPCMessage();
  try {
    EndpointUse use{Endpoint()};
    const std::shared_ptr<HttpIPC>& ep = use.ep;
    int timeoutMs;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      timeoutMs = m_options.syncTimeoutMs;
    }
    if (!ep) {
      answer->SetErrNO(-1, kNotConnected);
      return answer;
    }
    answer->SetPacket(ep->SendAndWait(MakeRequestPacket(funcName, request), timeoutMs));
  } catch (const std::exception& e) {
    QLOG_ERROR_("IPC InvokeSync {} failed: {}", funcName ? funcName : "", e.what());
    answer->SetErrNO(-1, e.what());
  } catch (...) {
    answer->SetErrNO(-1, "IPC InvokeSync failed");
  }
  return answer;
}
