// Two small implementations of the RPC interfaces for the pipe client:
//  - IPCRPCMessage: an IRPCMessage with no fields of its own, reading and writing one shared
//    HttpPacket, so an answer or a push received over a pipe reaches callers without copying
//    its body;
//  - CRPCNotify: an IRPCNotify that keeps the answer it is notified with and wakes every thread
//    waiting for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "httpipc/HttpPacket.h"
#include "rpc/rpc_interface.h"

// Reference-counted (count 1 on creation, destroyed by the last Release). No lock: one thread at
// a time reads it after the packet has been filled.
//  - SetParam/GetParam: the packet's options; every name is accepted; GetParam answers "" for a
//    missing one. The parameter walk lists nothing (ParamIter null).
//  - FuncName/SetFuncName: the packet's url. MsgType: the header "Msg-Type" as a leading decimal
//    integer (0 when absent). ErrNO/ErrMsg: the packet's status and reason; SetErrNO sets both
//    and the error fields "code" and "msg".
//  - SetData copies `size` bytes (zero bytes when data is null) into the body; item size and copy
//    flag are not used. Data: the body, null when it is empty. Size and GetItemSize: the body's
//    byte count (the whole body is one item).
//  - Context, Type, Src: inert.
class IPCRPCMessage : public IRPCMessage {
 public:
  IPCRPCMessage();
  explicit IPCRPCMessage(std::shared_ptr<HttpPacket> packet);
  IPCRPCMessage(const IPCRPCMessage&) = delete;
  IPCRPCMessage& operator=(const IPCRPCMessage&) = delete;

  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;
  void* ParamIter() override { return nullptr; }
  void* ParamNext(void*) override { return nullptr; }
  const char* ParamItem(void*, size_t*, const char**, size_t*) override { return nullptr; }
  void ParamIterRelease(void*) override {}
  IRPCContext* Context() override { return nullptr; }
  void SetContext(IRPCContext*) override {}
  const char* FuncName() override { return m_packet->Url().c_str(); }
  void SetFuncName(const char* name) override { m_packet->SetUrl(name ? name : ""); }
  int MsgType() override;
  void SetMsgType(int type) override;
  int ErrNO() override { return m_packet->Status(); }
  const char* ErrMsg() override { return m_packet->Reason().c_str(); }
  void SetErrNO(int code, const char* message) override;
  void* SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) override;
  void* Data() override;
  uint64_t Size() override { return m_packet->Body().size(); }
  uint64_t GetItemSize() override { return m_packet->Body().size(); }
  int Type() override { return 0; }
  void SetType(int) override {}
  const char* Src() override { return ""; }
  uint64_t SrcSize() override { return 0; }
  const void* SetSrc(const void* data, uint64_t) override { return data; }
  const void* AppendSrc(const void* data, uint64_t) override { return data; }

  // The packet behind the message; SetPacket replaces it (null is ignored).
  const std::shared_ptr<HttpPacket>& Packet() const { return m_packet; }
  void SetPacket(std::shared_ptr<HttpPacket> packet);

 protected:
  virtual ~IPCRPCMessage() = default;

 private:
  std::atomic<uint32_t> m_ref{1};
  std::shared_ptr<HttpPacket> m_packet;
};

// Reference-counted (count 1 on creation). Notify(context, request, answer) logs the answer's
// error number, text and sizes at info level, then stores the answer with a reference of its own
// (dropping the one stored before, unless it is the same), marks the object done and wakes every
// waiter. A null answer is ignored. The last Release drops the stored answer.
class CRPCNotify : public IRPCNotify {
 public:
  CRPCNotify() = default;
  CRPCNotify(const CRPCNotify&) = delete;
  CRPCNotify& operator=(const CRPCNotify&) = delete;

  void Release() override;
  void AddRef() override;
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) override;

  // Waits until the first Notify or until timeoutMs passed; true when notified.
  bool Wait(int timeoutMs);
  bool Done();
  // A new reference to the stored answer (the caller releases it), or null before Notify.
  IRPCMessage* Answer();

 protected:
  virtual ~CRPCNotify();

 private:
  std::atomic<uint32_t> m_ref{1};
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_done = false;
  IRPCMessage* m_answer = nullptr;
};
