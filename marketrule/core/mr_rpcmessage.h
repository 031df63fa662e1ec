// CRPCMessage: the market-rule library's own in-process RPC message, the request it sends
// through the caller's IRPC in the shared-memory client mode. One heap block holds the object
// and its fixed data area (n bytes and a NUL); the count starts at 1 and the message destroys
// itself at 0. Only the parameter map is guarded (by the message's mutex); other fields must not
// be changed while another thread reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "rpc/rpc_interface.h"

class CRPCMessage final : public IRPCMessage {
 public:
  // A new message with a data area of n bytes (content undefined until SetData), the function
  // name (cut nothing: names of 256 characters or more are refused and leave it empty). Null when
  // memory is short.
  static CRPCMessage* Create(size_t n, const char* funcName);

  void Release() override;
  void AddRef() override;
  // "Tracker" appends ("a" then "b" gives "a/b"); other names replace; an empty value is ignored.
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;
  void* ParamIter() override;
  void* ParamNext(void* iter) override;
  const char* ParamItem(void* iter, size_t* nameLen, const char** value, size_t* valueLen) override;
  void ParamIterRelease(void* iter) override;
  IRPCContext* Context() override { return context_; }
  void SetContext(IRPCContext* context) override;
  const char* FuncName() override { return funcName_; }
  void SetFuncName(const char* name) override;
  int MsgType() override { return msgType_; }
  void SetMsgType(int type) override { msgType_ = type; }
  int ErrNO() override { return errNo_; }
  const char* ErrMsg() override { return errLen_ ? errMsg_ : ""; }
  void SetErrNO(int code, const char* message) override;
  // Copies size bytes into the data area; null data, size 0 or a size above the current data
  // size change nothing and answer null. The accepted size becomes the new limit.
  void* SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) override;
  void* Data() override { return data_; }
  uint64_t Size() override { return dataSize_; }
  uint64_t GetItemSize() override { return itemSize_; }
  int Type() override { return type_; }
  void SetType(int type) override { type_ = type; }
  const char* Src() override { return srcLen_ ? src_ : ""; }
  uint64_t SrcSize() override { return srcLen_; }
  const void* SetSrc(const void* data, uint64_t size) override;
  const void* AppendSrc(const void* data, uint64_t size) override;

  // Runs the destructor and returns the block to the heap.
  virtual void Destroy();
  virtual uint64_t ErrMsgLen() { return errLen_; }
  int32_t RefCount() const { return refcount_.load(); }

 private:
  explicit CRPCMessage(size_t n);
  ~CRPCMessage();

  std::atomic<int32_t> refcount_{1};
  IRPCContext* context_ = nullptr;
  int msgType_ = 0;
  char funcName_[256] = {};
  char* data_ = nullptr;
  uint64_t dataSize_ = 0;
  uint64_t itemSize_ = 0;
  int errNo_ = 0;
  char* errMsg_ = nullptr;
  uint64_t errLen_ = 0;
  int type_ = 0;
  char* src_ = nullptr;
  uint32_t srcLen_ = 0;
  std::map<std::string, std::string> params_;
  std::mutex mutex_;
};

// The request message the library sends: data area of capacity bytes; the function name from
// source when given, else funcName; "Tracker" copied from source when it has one, else set to
// tracker when that is not empty. Null when memory is short.
CRPCMessage* CreateRpcRequest(size_t capacity, IRPCMessage* source, const char* tracker, const char* funcName);
