// What an extension module library and the client library exchange with the service host: the
// module object interface, the entry points the host looks up by name, and the configuration
// record handed to the client library. Libraries are built against these declarations and are
// called by position in the tables of virtual operations: never reorder, never insert.
//
// Ownership:
//  - a factory (CreateQmxModule, CreateAUXDModule) answers a new module object carrying one
//    reference for the host, or null; the host writes nothing it needs into the error code;
//  - svc_module registers what it offers through the runtime it receives (QueryObject of
//    "/sys/service") and answers 0 on success;
//  - CreateClientManager answers an IRPC (an IClientManager, below) carrying one reference for
//    the host, or null; every text of the record is valid only during the call (the client copies
//    what it keeps), and the host has added one reference to its own IRPC face for the client
//    before the call.
// Error buffers are zero-filled by the host: 1024 bytes for the entry points, 4096 for the start
// operations of a module (Init, Start, AttachProcess: a reason names files by their full path);
// a library writes a terminated text of at most length-1 bytes, the length it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/rpc_interface.h"
#include "svc/svc_interface.h"

// The value the host hands to its creator's start callback: every module not yet running has
// passed Init and none has been started.
enum StartProType : int32_t {
  StartProType_ModulesInitialised = 1,
};

// An extension module. The host calls Init, then its creator's start callback, then Start, then
// AttachProcess on every module that is not running yet (modules in byte-wise order of their
// names within each pass), and at teardown DetachProcess then Stop. A non-zero result is logged
// and does not stop the sequence. Besides these the host sets "@HomePath" (the installation
// directory) on a module made by a factory, and asks GetParam("@IRPC") for the module's own RPC
// face, which it registers under the module's name.
class IModule : public IObject {
 public:
  virtual int Init(svc::IRunTime* host, char* err, int len) = 0;
  virtual int Start(svc::IRunTime* host, char* err, int len) = 0;
  virtual void Stop(svc::IRunTime* host) = 0;
  virtual int AttachProcess(svc::IRunTime* host, char* err, int len) = 0;
  virtual void DetachProcess(svc::IRunTime* host) = 0;
};

// CreateQmxModule / CreateAUXDModule: (error code set to 0 by the host, error buffer, its length,
// the module's parameter text, the client library's IRPC or null when no client is bound). The
// texts and the client are borrowed for the call: a module that keeps the client adds a reference.
using CreateModuleFn = IModule* (*)(int* errorCode, char* err, int len, const char* params, IRPC* client);
// svc_module: (the host runtime, error buffer, its length, parameter text, its length in bytes).
// The runtime lives as long as the host; the text only during the call.
using SvcModuleFn = int (*)(svc::IRunTime* host, char* err, int len, const char* params, uint64_t paramsLen);

inline constexpr const char* kCreateQmxModuleEntry = "CreateQmxModule";
inline constexpr const char* kCreateAuxdModuleEntry = "CreateAUXDModule";
inline constexpr const char* kSvcModuleEntry = "svc_module";
inline constexpr const char* kCreateClientManagerEntry = "CreateClientManager";

// How the client library is told to run.
enum ServMode : int32_t {
  ServMode_Local = 0,  // inside the strategy engine
  ServMode_Prod = 2,   // elsewhere
};

// The 100-byte record handed to CreateClientManager (4-byte packing: the host pointer at offset
// 52 is not 8-byte aligned). Texts are never null (an empty text when a file is missing).
#pragma pack(push, 4)
struct ClientManagerConfig {
  const char* clientText;  // prepared "qmxclient.json5"
  const char* kvText;      // prepared "kv.json5"
  const char* tradeText;   // "tradeclient.json5" in the engine, else ""
  const char* installDir;  // the installation directory
  int32_t mode;            // ServMode
  uint8_t reserved1[16];
  IRPC* host;  // the host's RPC face, one reference added for the client
  uint8_t reserved2[40];
};
#pragma pack(pop)

static_assert(sizeof(ClientManagerConfig) == 100, "ClientManagerConfig is 100 bytes");
static_assert(offsetof(ClientManagerConfig, mode) == 32, "mode at 32");
static_assert(offsetof(ClientManagerConfig, host) == 52, "host at 52");

// CreateClientManager: (error code set to 0, zero-filled error buffer, its length 1024, record).
// Success is a non-null result with the error code still 0.
using CreateClientManagerFn = IRPC* (*)(int* errorCode, char* err, int len, ClientManagerConfig* config);

// The object CreateClientManager answers, seen beyond its IRPC face (slots 0-5). Slot 6 is
// reserved: neither the host nor the engine calls it. Slot 7, PrepareLiveRun, is called once by a
// simulated or real run of the strategy engine before it sets its clock to the wall clock, with
// an error code set to 0, a zero-filled 1024-byte buffer, 1024 and the kind 2; the engine does not
// look at what it reports (result, code or text). Engine thread; the buffer is valid only during
// the call, and the client writes a terminated text of at most len-1 bytes.
class IClientManager : public IRPC {
 public:
  virtual int Reserved6() = 0;
  virtual int PrepareLiveRun(int* errorCode, char* err, int len, int32_t kind) = 0;
};

// The kind a simulated or real run passes to PrepareLiveRun.
inline constexpr int32_t kLiveRunKind = 2;
