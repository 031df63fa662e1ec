// The shared vocabulary of every call that crosses a module boundary: reference-counted
// objects, RPC messages, contexts, callers and notify objects.
//
// The operation order of each interface is its virtual-table order and is relied on by objects
// that cross library boundaries: never reorder, never insert. The interfaces declare no
// destructor: an implementation destroys itself from Release() when its count reaches zero, and
// nobody deletes an object through an interface pointer.
//
// Ownership:
//  - a new object has the count 1, owned by its creator; AddRef/Release share and drop it;
//  - InvokeSync returns a new reference to its answer (or null), released by the caller;
//  - Invoke does not take over the caller's references; an implementation that keeps the request
//    or the notify object beyond the call adds its own reference;
//  - Notify receives borrowed pointers, valid for the duration of the call;
//  - SetContext stores a borrowed pointer;
//  - GetParam, FuncName, ErrMsg, Data and Src return pointers into the object, valid until that
//    value changes or the object is destroyed.
// Parameter names beginning with "@" are local to the process (never sent over a pipe); names
// beginning with "*" carry an object pointer in place of the value text.
#pragma once

#include <cstddef>
#include <cstdint>

enum enumRPCMsgType {
  RPCMsgType_Binary = 0,  // fixed-size binary records; GetItemSize() is the record size
  RPCMsgType_PB = 1,      // one serialised message of the backtest message schema
  RPCMsgType_Json = 2,    // a JSON text
};

class IObject {
 public:
  virtual void Release() = 0;
  virtual void AddRef() = 0;
  virtual int SetParam(const char* name, const char* value) = 0;
  virtual const char* GetParam(const char* name) = 0;
};

class IObjectParam : public IObject {
 public:
  virtual void* ParamIter() = 0;
  virtual void* ParamNext(void* iter) = 0;
  virtual const char* ParamItem(void* iter, size_t* nameLen, const char** value, size_t* valueLen) = 0;
  virtual void ParamIterRelease(void* iter) = 0;
};

class IRPCContext : public IObjectParam {
 public:
  virtual void* SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) = 0;
  virtual void* Data() = 0;
  virtual uint64_t Size() = 0;
  virtual uint64_t GetItemSize() = 0;
};

class IRPCMessage : public IObjectParam {
 public:
  virtual IRPCContext* Context() = 0;
  virtual void SetContext(IRPCContext* context) = 0;
  virtual const char* FuncName() = 0;
  virtual void SetFuncName(const char* name) = 0;
  virtual int MsgType() = 0;
  virtual void SetMsgType(int type) = 0;
  virtual int ErrNO() = 0;
  virtual const char* ErrMsg() = 0;
  virtual void SetErrNO(int code, const char* message) = 0;
  virtual void* SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) = 0;
  virtual void* Data() = 0;
  virtual uint64_t Size() = 0;
  virtual uint64_t GetItemSize() = 0;
  virtual int Type() = 0;
  virtual void SetType(int type) = 0;
  virtual const char* Src() = 0;
  virtual uint64_t SrcSize() = 0;
  virtual const void* SetSrc(const void* data, uint64_t size) = 0;
  virtual const void* AppendSrc(const void* data, uint64_t size) = 0;
};

class IRPCNotify : public IObject {
 public:
  virtual void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) = 0;
};

class IRPC : public IObject {
 public:
  // Asynchronous call: the answer is delivered to notify (if any). The result is a status that
  // callers may ignore (0 accepted, -1 refused).
  virtual int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) = 0;
  // Blocking call: a new reference to the answer, or null when the call could not be made.
  virtual IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) = 0;
};

class IIPCCall : public IRPC {
 public:
  // Connects to the named service. 0 on success, -1 on failure.
  virtual int Init(const char* serviceName, bool fullDuplex) = 0;
  virtual void Exit() = 0;
};

// Scope guard that releases one reference on every path out of a scope. It takes over the
// pointer it is given without adding a reference.
template <class T>
class CAutoRel {
 public:
  explicit CAutoRel(T* p = nullptr) : m_p(p) {}
  virtual ~CAutoRel() {
    if (m_p) m_p->Release();
  }
  CAutoRel(const CAutoRel&) = delete;
  CAutoRel& operator=(const CAutoRel&) = delete;

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p;
};
