// The calling face of extension modules: what a module receives from the service host and how it
// calls back. Modules are built against these declarations and call the host by position in the
// table of virtual operations, so the order of every interface below is fixed: never reorder,
// never insert. Reserved operations keep their positions; they do nothing and answer 0.
//
// Ownership (see rpc/rpc_interface.h for IObject):
//  - QueryObject answers a new reference (the caller releases it) or null;
//  - LogOpen, SharedMemoryCreate and SharedMemoryOpen answer objects with the count 0: the
//    receiver adds the first reference and its last Release destroys the object;
//  - GetParam answers borrowed pointers;
//  - a timer callback object is not counted by the host: the module keeps it alive while its
//    timer exists.
// Error texts go into the caller's buffer (buffer, length); a null buffer or a length of 0 is
// allowed and receives nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rpc/rpc_interface.h"
#include "svc/SmartPtr.h"
#include "svc/svc_error.h"

namespace svc {

class IRunTime;

// The object a module hands to ITimer::AddTimer. OnTimer receives the two values given at
// AddTimer and the current time in milliseconds since 1970; it answers the next period in
// milliseconds, or 0 or less to end the timer.
class ITimerCallback : public IObject {
 public:
  virtual int64_t OnTimer(intptr_t first, intptr_t second, int64_t nowMs) = 0;
};

}  // namespace svc

// A synchronous RPC function: answers a new reference (released by the host) or null.
using SyncProcessFn = IRPCMessage* (*)(svc::IRunTime* host, IRPCMessage* request, void* param);
// An asynchronous RPC function: delivers its answer later through notify; the result is not read.
using AsyncProcessFn = int (*)(svc::IRunTime* host, IRPCMessage* request, IRPCNotify* notify, void* param);
// Iterator over the parameters of a pushed message: from the current iterator it sets one
// key/value pair (texts with their lengths) and answers the next iterator, or null after the last.
using PushParamIterator = void* (*)(void* context, void* iter, void* ignored, const char** key, size_t* keyLen,
                                    const char** value, size_t* valueLen);

namespace svc {

inline constexpr const char* kPostProcessNotSupported = "PostProcess is not supported.";
inline constexpr const char* kFileMappingNotSupported = "FileMappingOpen is not supported.";
inline constexpr const char* kThreadPoolNotSupported = "ThreadPoolOpen is not supported.";
inline constexpr const char* kSharedMutexNotSupported = "SharedMutexOpen is not supported.";

// A module's log, writing into the process logger. Levels are compared as unsigned numbers.
class ILog : public IObject {
 public:
  // 0 when the line was handed to the logger; GetLevel() when the level lies above it.
  virtual int Write(size_t level, const char* text) = 0;
  // The highest level that is written.
  virtual int GetLevel() = 0;
  // As Write, with the text formatted from format and the arguments.
  virtual int Printf(size_t level, const char* format, ...) = 0;
};

// A memory block from which a module draws consecutive pieces.
class ISharedMemory : public IObject {
 public:
  // The next piece of size bytes, or null when it does not fit; pieces are never freed singly.
  virtual void* Alloc(size_t size) = 0;
  virtual int Reserved5() { return 0; }
  virtual int Reserved6() { return 0; }
  virtual int Reserved7() { return 0; }
  // The block's base address (the same at both positions).
  virtual void* GetAddress() = 0;
  virtual void* GetAddress2() { return GetAddress(); }
  // Answers 0.
  virtual int Reserved10() { return 0; }
};

// The host's timer service ("/sys/timer").
class ITimer : public IObject {
 public:
  // Adds a timer of periodMs milliseconds firing callback->OnTimer(first, second, now); unused1
  // and unused2 are not read. 0, or -1 (nothing stored) without a callback.
  virtual int AddTimer(intptr_t first, intptr_t unused1, intptr_t unused2, uint64_t periodMs, ITimerCallback* callback,
                       intptr_t second) = 0;
};

// The registry, reached through QueryObject("/sys/service"). Every operation begins with a caller
// context (not read by the host; may be null), an error buffer and its length.
class IService : public IObject {
 public:
  // A new module log (count 0) named fileName ("MoudleLog.log" when empty); never null name.
  virtual ILog* LogOpen(void* ctx, char* err, size_t len, const char* fileName) = 0;
  // Registers object under name (the registry keeps one reference). 0 when the object is an
  // extension module and was added as one, -1 otherwise (registered all the same); -1 with
  // "Invalid parameters" when name or object is null.
  virtual int RegisterObject(void* ctx, char* err, size_t len, const char* name, IObject* object) = 0;
  // Makes alias resolve to a registered name. 0; -1 "Invalid alias parameters"; -2 "Original name
  // not found".
  virtual int RegisterProcess(void* ctx, char* err, size_t len, const char* alias, const char* name) = 0;
  // Registers a synchronous function; flag is not stored. 0; -1 "Invalid parameters for sync
  // registration".
  virtual int RegisterProcess(void* ctx, char* err, size_t len, const char* name, int flag, SyncProcessFn fn,
                              void* param) = 0;
  // Registers an asynchronous function. 0; -1 "Invalid parameters for async registration".
  virtual int RegisterProcess(void* ctx, char* err, size_t len, const char* name, int flag, AsyncProcessFn fn,
                              void* param) = 0;
  // A new zero-filled memory block of size bytes (count 0), or null.
  virtual ISharedMemory* SharedMemoryCreate(void* ctx, char* err, size_t len, size_t size) = 0;
  // As SharedMemoryCreate; name is not read and nothing existing is opened.
  virtual ISharedMemory* SharedMemoryOpen(void* ctx, char* err, size_t len, const char* name, size_t size) = 0;
  // Not offered: write their "... is not supported." text and answer null.
  virtual IObject* FileMappingOpen(void* ctx, char* err, size_t len, const char* name, size_t size) {
    FormatErrorText(err, len, "%s", kFileMappingNotSupported);
    return nullptr;
  }
  virtual IObject* ThreadPoolOpen(void* ctx, char* err, size_t len, const char* name, int threads) {
    FormatErrorText(err, len, "%s", kThreadPoolNotSupported);
    return nullptr;
  }
  virtual IObject* SharedMutexOpen(void* ctx, char* err, size_t len, const char* name) {
    FormatErrorText(err, len, "%s", kSharedMutexNotSupported);
    return nullptr;
  }
  virtual int Reserved14() { return 0; }
  virtual int Reserved15() { return 0; }
  virtual int Reserved16() { return 0; }
  virtual int Reserved17() { return 0; }
  virtual int Reserved18() { return 0; }
  virtual int Reserved19() { return 0; }
};

// The runtime a module receives in its start-up calls: the host itself (its first base). It has
// no IObject operations and no destructor in its table: nobody releases or deletes the host
// through it.
class IRunTime {
 public:
  // Host facts by key (current time, host start time, fixed values; 0 for unknown keys).
  virtual int64_t GetValue(int key) = 0;
  virtual int Reserved1() { return 0; }
  // The object at path ("/sys/timer", "/sys/rpc", "/sys/service", or an object registered under
  // that name) with a reference added for the caller, or null with "null object <path>" in err.
  virtual IObject* QueryObject(char* err, size_t len, const char* path) = 0;
  // Not offered: writes "PostProcess is not supported." and answers 0.
  virtual int PostProcess(char* err, size_t len, const char* name, IRPCMessage* request, void* param) {
    FormatErrorText(err, len, "%s", kPostProcessNotSupported);
    return 0;
  }
  virtual int Reserved4() { return 0; }
  virtual int Reserved5(char* err, size_t len) {
    FormatErrorText(err, len, "%s", kPostProcessNotSupported);
    return 0;
  }
  virtual int Reserved6(char* err, size_t len) {
    FormatErrorText(err, len, "%s", kPostProcessNotSupported);
    return 0;
  }
  // Pushes a message built from the arguments to the host's push target; -1 with
  // "m_ipcPushHandle == nullptr" when there is none. funcName need not end with a zero.
  virtual int PushData(char* err, size_t len, PushParamIterator iter, void* iterContext, void* iterStart,
                       const void* data, size_t dataSize, uint64_t dataAttr, const char* funcName, size_t funcNameLen,
                       intptr_t value1, intptr_t value2) = 0;
  virtual int Reserved8() { return 0; }
  virtual int Reserved9() { return 0; }
  virtual int Reserved10() { return 0; }
  virtual int Reserved11() { return 0; }
  virtual int Reserved12() { return 0; }
  virtual int Reserved13() { return 0; }
  virtual int Reserved14() { return 0; }
  virtual int Reserved15() { return 0; }
  // Calls request's function and hands the answer (possibly empty) to callback. false (callback
  // dropped) for an empty request.
  virtual bool InvokeWithCallback(SmartPtr<IRPCMessage> request,
                                  std::function<void(SmartPtr<IRPCMessage>)> callback) = 0;
  virtual int Reserved17() { return 0; }
  virtual int Reserved18() { return 0; }
  virtual int Reserved19() { return 0; }

 protected:
  ~IRunTime() = default;
};

}  // namespace svc
