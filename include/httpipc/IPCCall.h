// The IIPCCall through which user code calls a local service listening on a pipe.
//
// Use: create (count 1), optionally set a push handler, Init(service, fullDuplex), then Invoke /
// InvokeSync from any thread; Exit drops the connection (the object can be Init-ed again); the
// last Release ends it. The object owns one HttpIPC endpoint, which owns the pipe client and its
// loop thread. Completions of Invoke and pushes run on that loop thread.
//
// Answers (InvokeSync, never null, released by the caller):
//  - the service's answer packet as an IPCRPCMessage;
//  - no connection (before Init, after Exit or after a failed Init): ErrNO -1, kNotConnected;
//  - the request could not be written (refused by the writer, or the lost pipe could not be
//    reconnected): ErrNO -1, "Pipe Send failed,pipName:" + service name;
//  - no answer within the time-out (5000 ms unless changed by SetOptions): ErrNO 503,
//    HttpIPC::kTimeoutReason.
// Invoke delivers the answer as a new RPCMessage (status, reason and body of the answer packet)
// to notify->Notify(null, request, answer) on the loop thread. When the request cannot be sent,
// notify gets an RPCMessage with ErrNO -1 and the matching text at once on the calling thread,
// and Invoke returns -1. With a null notify the request is sent and its answer dropped. An
// Invoke that is never answered never reaches its notify object; it is released with the
// endpoint.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "httpipc/HttpIPC.h"
#include "rpc/rpc_interface.h"

class IPCCall : public IIPCCall {
 public:
  static constexpr int kDefaultSyncTimeoutMs = 5000;
  static constexpr const char* kNotConnected = "IPC服务未连接";
  // Name of the text parameter that installs the push handler (in-process C++ callers only).
  static constexpr const char* kPushNotifyParam = "*pushNotify";

  struct Options {
    int syncTimeoutMs = kDefaultSyncTimeoutMs;
    HttpIPC::Options endpoint;
  };

  IPCCall() = default;
  IPCCall(const IPCCall&) = delete;
  IPCCall& operator=(const IPCCall&) = delete;

  void Release() override;
  void AddRef() override;
  // Only "*pushNotify" is understood: value is the IRPCNotify* itself, and the call takes over
  // one reference from the caller (passing the handler already set drops that reference; null
  // removes the handler). Other names are ignored. Always 0. Language bindings must not offer
  // this name from text: they use SetPushNotify.
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override;
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override;
  // Makes a new endpoint, starts its loop thread and connects. 0 on success; -1 (logged) when
  // the handshake or the private pipe fails or the thread cannot be started.
  int Init(const char* serviceName, bool fullDuplex) override;
  void Exit() override;

  // Typed push-handler setter: adds its own reference to handler (null removes the handler).
  void SetPushNotify(IRPCNotify* handler);
  // Time-outs and limits, read by the next Init and by later InvokeSync calls.
  void SetOptions(const Options& options);
  // True while the endpoint holds a live connection to the service.
  bool Connected();

 protected:
  virtual ~IPCCall();

 private:
  std::shared_ptr<HttpIPC> Endpoint();
  void InstallPushRoute(const std::shared_ptr<HttpIPC>& ep);
  void ReplaceHandler(IRPCNotify* handler);  // takes over one reference

  std::atomic<uint32_t> m_ref{1};
  std::mutex m_mutex;  // guards m_endpoint, m_handler and m_options
  std::shared_ptr<HttpIPC> m_endpoint;
  IRPCNotify* m_handler = nullptr;
  Options m_options;
};
