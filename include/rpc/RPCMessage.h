// The plain in-memory RPC message, shared by every deliverable that builds calls or answers.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "rpc/rpc_interface.h"

// Reference-counted message: created with the count 1 (owned by its creator), destroyed by the
// Release that brings the count to 0. Only the count is thread-safe: a message is filled by one
// thread before it is shared.
class RPCMessage : public IRPCMessage {
 public:
  using FreeCallback = void (*)(void*);

  // Names whose value is taken as a raw pointer by SetParam (in-process C++ callers only; the
  // language bindings refuse them from text and use SetFreeCallback instead).
  static constexpr const char* kFreeCallbackArgName = "@ThrFreeCallBack";
  static constexpr const char* kFreeCallbackFuncName = "@ThrFreeCallBackData";

  RPCMessage();
  RPCMessage(const RPCMessage&) = delete;
  RPCMessage& operator=(const RPCMessage&) = delete;

  // A message of class M (RPCMessage or a class derived from it, built from args) made in one
  // allocation with `room` bytes behind it: once it is made, SetData copying up to room - 1 bytes
  // puts them there instead of in a buffer of its own, so such a message is one allocation and one
  // free instead of two. Otherwise the message is like one made by new (owned by the caller with
  // the count 1, destroyed by its last Release). Throws what new M would.
  template <class M = RPCMessage, class... Args>
  static M* NewWithRoom(uint64_t room, Args&&... args) {
    static_assert(std::is_base_of_v<RPCMessage, M>);
    M* m = new (DataRoom{room}) M(std::forward<Args>(args)...);
    RPCMessage* base = m;
    base->m_room = reinterpret_cast<char*>(m) + RoomOffset(sizeof(M));
    base->m_roomBytes = room;
    return m;
  }

  // Messages and the room behind them come from pooled nodes up to 4 KB, from the heap beyond
  // (RPCMessage.cpp). A message of a derived class must be made and deleted with these.
  struct DataRoom {
    uint64_t bytes;
  };
  static void* operator new(size_t bytes);
  static void* operator new(size_t bytes, DataRoom room);
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, DataRoom) noexcept;

  // IObject
  void Release() override;
  void AddRef() override;
  // Empty name: -1, nothing stored. The two free-callback names store the pointer given as value.
  int SetParam(const char* name, const char* value) override;
  // The value, or "" when there is none (also for the two free-callback names).
  const char* GetParam(const char* name) override;

  // IObjectParam: walks the parameters in byte-wise name order.
  void* ParamIter() override;
  void* ParamNext(void* iter) override;
  const char* ParamItem(void* iter, size_t* nameLen, const char** value, size_t* valueLen) override;
  void ParamIterRelease(void* iter) override;

  // IRPCMessage
  IRPCContext* Context() override { return m_context; }
  void SetContext(IRPCContext* context) override { m_context = context; }
  const char* FuncName() override { return m_funcName.c_str(); }
  void SetFuncName(const char* name) override { m_funcName = name ? name : ""; }
  int MsgType() override { return m_msgType; }
  void SetMsgType(int type) override { m_msgType = type; }
  int ErrNO() override { return m_errNo; }
  const char* ErrMsg() override { return m_errMsg.c_str(); }
  void SetErrNO(int code, const char* message) override;
  // Borrowing (data not null, copy false): points at the caller's bytes, which the caller keeps
  // alive. Copying (copy true or data null): an owned buffer of size+1 bytes, zero-filled, with
  // the bytes copied in when given; a big-enough owned buffer is reused, a borrowed one is never
  // written to. Returns the message's bytes.
  void* SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) override;
  void* Data() override { return m_data; }
  uint64_t Size() override { return m_size; }
  uint64_t GetItemSize() override { return m_itemSize; }
  int Type() override { return 0; }
  void SetType(int) override {}
  const char* Src() override { return ""; }
  uint64_t SrcSize() override { return 0; }
  const void* SetSrc(const void* data, uint64_t) override { return data; }
  const void* AppendSrc(const void* data, uint64_t) override { return data; }

  // Typed form of the two free-callback names: fn(arg) is called once when the message is
  // destroyed, when both are set.
  void SetFreeCallback(FreeCallback fn, void* arg) {
    m_freeCb = fn;
    m_freeArg = arg;
  }

  uint32_t RefCount() const { return m_ref.load(); }

 protected:
  virtual ~RPCMessage();

 private:
  // Where the room starts behind an object of `bytes`: aligned as malloc aligns.
  static constexpr size_t RoomOffset(size_t bytes) {
    return (bytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
  }
  // Frees the data buffer when the message owns one of its own (not the room).
  void DropBuffer();

  IRPCContext* m_context = nullptr;
  std::string m_funcName;
  int32_t m_msgType = RPCMsgType_Json;
  int32_t m_errNo = 0;
  std::string m_errMsg;
  char* m_data = nullptr;
  uint64_t m_size = 0;
  uint64_t m_itemSize = 0;
  bool m_ownsData = true;
  std::map<std::string, std::string> m_params;
  FreeCallback m_freeCb = nullptr;
  void* m_freeArg = nullptr;
  char* m_room = nullptr;  // NewWithRoom's room, or null
  uint64_t m_roomBytes = 0;
  std::atomic<uint32_t> m_ref{1};
};
