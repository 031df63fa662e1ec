// The in-process service host: one object per engine run that owns the host configuration
// ("qmxhost.json"), the routing rules, two task queues, the client library, the extension
// modules and the registry, and routes every RPC call of the process.
//
// Faces, in this order of bases: svc::IRunTime (so a host pointer is the runtime handed to
// modules), IRPC and IRPCNotify (sharing one count that starts at 1). A host built by its
// constructor is never destroyed by Release: its owner destroys it after Shutdown. A host made
// by CreateCounted is owned by that count: its owner's std::shared_ptr shuts it down and drops
// the count it started with, and the last Release destroys it, so whoever holds a count (a caller
// in the middle of a call, the trade module) keeps the host, shut down, until it lets go.
//
// How the engine drives it:
//   1. construct (home directory, its engine queue, configuration path): reads the
//      configuration and loads and starts the modules marked "preInit";
//   2. LoadAndInitRPCClient(log path, true); the engine takes its own reference to Client();
//   3. registers "@IMrHandle" through Service().RegisterHandle and sets the start callback;
//   4. Init(2, configuration path, log path, "", true, {"strategy_type", "marketIds"});
//   5. registers "sdk/HQNotify";
//   6. at the end of the run Shutdown.
//
// Threads. The host queue (threaded, workers from Init) runs synchronous RPC functions reached
// through Invoke. The engine queue (non-threaded: its loop runs on the engine's thread) runs
// asynchronous functions and module faces reached through Invoke, module start-up and the
// bookkeeping of module libraries; a call made on that thread runs them at once, any other thread
// posts them there. InvokeSync runs everything on the caller's thread.
//
// Routing of a call (Invoke / InvokeSync of a function name):
//   - the module part of the name ("dc" in "dc/bar") must not be a module still starting;
//   - a request carrying "@HostSelf" "1" has already left through this host: refused as a loop;
//   - served in the process when a registration serves the name and either its routing rule is
//     "-1" or the request carries "@NetInvoke" (Invoke: present; InvokeSync: not empty);
//   - otherwise handed to the client library with "@HostSelf" "1" (and "@ServMode" for Invoke
//     when the rule gives a mode).
// Error answers are new messages with error number -1 and no data. A notify target never
// receives a null answer from the host: where no answer exists it receives an error answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "DynamicLibrary.h"
#include "HostConfig.h"
#include "HostService.h"
#include "RuntimeValues.h"
#include "TaskQueue.h"
#include "TimerImpl.h"
#include "svc/svc_module.h"

class CRPCNotify;

class ServiceMag : public svc::IRunTime, public IRPC, public IRPCNotify, private IHostRuntime {
 public:
  using StartCallback = std::function<void(StartProType, ServiceMag*)>;

  // Error texts of the router (answers with error number -1).
  static constexpr const char* kErrNotReady = "系统初始化未完成";
  static constexpr const char* kErrNoClient = "client 未初始化";
  static constexpr const char* kErrTimeout = "查询超时";
  static constexpr const char* kErrKindInvoke = "功能模块类型不存在";
  static constexpr const char* kErrKindSync = "业务类型调用错误";
  static constexpr const char* kErrLoop = "RPC调用打环";
  static constexpr const char* kErrNoAnswer = "功能调用无应答";
  static constexpr const char* kErrFailed = "功能调用异常";

  // Builds the host: the host queue (threaded, not started), the engine queue (the one given, or
  // a non-threaded one owned by the constructing thread), the start time, the home directory
  // (NormalizeHomePath), the configuration (LoadConfig) and the pre-init modules.
  ServiceMag(const std::string& homePath, std::shared_ptr<TaskQueue> engineQueue, const std::string& configPath);
  // The same host, owned by its count (see above).
  static std::shared_ptr<ServiceMag> CreateCounted(const std::string& homePath, std::shared_ptr<TaskQueue> engineQueue,
                                                   const std::string& configPath);
  // Shutdown, then releases every member.
  virtual ~ServiceMag();
  ServiceMag(const ServiceMag&) = delete;
  ServiceMag& operator=(const ServiceMag&) = delete;

  // Starts the host queue with workerCount workers, loads the configuration when it is not loaded
  // yet, binds the client library unless skipClient, then loads and starts the modules the list
  // admits ("" means the configuration's "runServer", else every module). logPath is not read.
  // Always 0: failures are logged and the host goes on with what it has.
  int Init(int workerCount, const std::string& configPath, const std::string& logPath, const std::string& list,
           bool skipClient, const std::map<std::string, std::string>& env);

  // Reads and parses the configuration once per host ("" means the host directory's
  // "qmxhost.json"). A file that is missing, too large or does not parse leaves the host without
  // configuration (logged with the reason); a later call tries again.
  void LoadConfig(const std::string& configPath);
  bool HasConfig() const { return m_hasConfig; }
  // Why the configuration is not loaded: "" once it is (or before any attempt), else the last
  // attempt's reason (missing, unreadable, too large, not JSON), naming the file.
  std::string ConfigProblem() const;

  // Why the module `name` failed, "" when it did not: its library did not load, its entry point
  // is missing or reported a failure, or its Init or Start answered non-zero. The last failure of
  // the module in this host, with the module's own text where it gave one.
  std::string ModuleProblem(const std::string& name) const;
  // The parameters file the configuration gives the module `name` ("paramsPath", as a path under
  // the modules directory), "" when it gives none (or one outside that directory, never read).
  std::string ModuleParamsFile(const std::string& name) const;

  // Binds the client library "qmxclient" (see ServiceMag_client.cpp). true when a client is
  // bound, also when it already was.
  bool LoadAndInitRPCClient(const std::string& logPath, bool engineFlag);

  // Loads the modules of one pass that `list` admits, then runs their start (directly on the
  // engine queue's thread, else posted there). -1 without a configuration or a "serviceMoudles"
  // array, else 0.
  int LoadExtMoudle(const std::string& list, const std::map<std::string, std::string>& env, bool preInit);

  // Registers module under name as an extension module (module map, not ready, its "@IRPC" face
  // as a kind-3 registration). The caller keeps its reference.
  void AddMoudle(const std::string& name, IModule* module);
  // Init, the start callback, Start, AttachProcess over every module not ready, in byte-wise
  // order of names, under the registry lock; marks them ready. The main pass (not preInit) sets
  // ModulesStarted.
  void StartModules(bool preInit);

  // Stops both queues, tells every module DetachProcess then Stop, releases the client, empties
  // the registry and frees the module libraries and the client library. Runs once. A call the
  // host worker has not begun when Shutdown begins is dropped (its function does not run and
  // its notify target is never called); one already running is waited for, and so is every call
  // of Invoke and InvokeSync in progress on another thread (calls begun afterwards are refused),
  // so no module is stopped under a function of it that runs; calls in progress on the calling
  // thread (a notify that ends the run from inside a call) are not. A synchronous call waiting for
  // an asynchronous function's answer stops waiting once the queues have stopped (answered
  // kErrNotReady). The wait for the other threads' calls is bounded (ShutdownWaitTimeout, 5 s
  // unless changed): past it the host logs how many calls are still in progress and leaves its
  // modules, client, registrations and libraries as they are for them (the modules are not
  // stopped), and a host owned by its count keeps one count of its own, so nothing a call still
  // uses is freed under it. A refused call's notify target is called once the call no longer
  // counts as in progress, so callers that keep calling do not hold Shutdown up. A notify target
  // may need what the caller of Shutdown holds (a Python notify needs the interpreter's lock):
  // the caller lets it go first.
  void Shutdown();

  // The engine's idle callback: fires the due module timers while the modules have started and a
  // module has asked for the timer service. Engine queue's thread.
  void RunTimers();

  // The routing mode of a function name.
  std::string GetRouteMode(const std::string& funcName) const;

  // Members the creator reaches.
  void SetStartCallback(StartCallback cb);
  IRPC* Client() const { return m_client; }  // borrowed; null until bound
  CHostService& Service() { return m_service; }
  const std::string& HomeDir() const { return m_home; }
  bool ModulesStarted() const { return m_modulesStarted.load(); }
  TaskQueue& HostQueue() { return *m_hostQueue; }
  TaskQueue& EngineQueue() { return *m_engineQueue; }
  IRPC* RpcFace() { return static_cast<IRPC*>(this); }
  // How long InvokeSync waits for an asynchronous function (15000 ms unless changed).
  void SetSyncWaitTimeout(std::chrono::milliseconds timeout) { m_syncWaitMs = timeout.count(); }
  // How long Shutdown waits, in all, for the queues' workers and the calls in progress on other
  // threads (kShutdownWaitMs unless changed).
  static constexpr int64_t kShutdownWaitMs = 5000;
  void SetShutdownWaitTimeout(std::chrono::milliseconds timeout) {
    m_shutdownWaitMs = timeout.count();
  }

  // svc::IRunTime
  int64_t GetValue(int key) override;
  IObject* QueryObject(char* err, size_t len, const char* path) override;
  int PushData(char* err, size_t len, PushParamIterator iter, void* iterContext, void* iterStart, const void* data,
               size_t dataSize, uint64_t dataAttr, const char* funcName, size_t funcNameLen, intptr_t value1,
               intptr_t value2) override;
  bool InvokeWithCallback(SmartPtr<IRPCMessage> request,
                          std::function<void(SmartPtr<IRPCMessage>)> callback) override;

  // IObject of the IRPC / IRPCNotify faces (one shared count; only a host made by CreateCounted is
  // destroyed by it, once its owner has let go).
  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  // A name containing "@IRPC": the IRPC face itself; otherwise the stored value or null.
  const char* GetParam(const char* name) override;

  // IRPC: the router.
  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override;
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override;

  // IRPCNotify: does nothing (the target the host passes where a caller gave none).
  void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) override;

  int32_t RefCount() const { return m_ref.load(); }

 private:
  // IHostRuntime
  IObject* QuerySystemObject(const std::string& path) override;
  bool AddModule(const std::string& name, void* module) override;
  svc::ILog* LogOpen(const char* fileName) override;
  svc::ISharedMemory* SharedMemoryCreate(size_t size) override;

  // Runs fn on the engine queue's thread: at once when called there, else posted.
  void RunOnEngineThread(std::function<void()> fn);
  // Module loading of one entry (ServiceMag_modules.cpp).
  void LoadOneModule(const HostModuleEntry& entry, const std::string& list,
                     const std::map<std::string, std::string>& env, bool preInit);
  // Logs a module's failure and keeps it for ModuleProblem.
  void ModuleFailed(const std::string& name, const std::string& reason);
  // A new error answer (count 1).
  static IRPCMessage* ErrorAnswer(const char* text);
  // Whether Shutdown has begun.
  bool ShuttingDown() const;
  // notify->Notify(null, request, answer) with exceptions contained (but the forced unwind that
  // ends a thread); null notify does nothing. Never called with m_mu held: a notify may call the
  // host again, or wait for a lock (a Python notify: the interpreter's) whose holder waits for
  // m_mu.
  static void NotifySafe(IRPCNotify* notify, IRPCMessage* request, IRPCMessage* answer);
  // Notifies an error answer and returns -1.
  static int NotifyError(IRPCNotify* notify, IRPCMessage* request, const char* text);
  // One call of Invoke or InvokeSync in progress on the calling thread, for its lifetime
  // (ServiceMag_routing.cpp); Shutdown waits for those of other threads.
  class CallInProgress;
  // The calls of this host in progress on the calling thread.
  int CallsOnThisThread() const;
  // Waits for an asynchronous function's answer to a synchronous call: true once answered; false
  // after m_syncWaitMs, or at once when Shutdown has stopped the queues.
  bool WaitForAnswer(CRPCNotify& wait);
  // Until the calls in progress on other threads have returned, at most until the deadline; false
  // when some are still in progress then.
  bool WaitForOtherCalls(std::chrono::steady_clock::time_point deadline);
  // The client with a reference added for the caller, or null.
  IRPC* ClientRef();

  std::atomic<int32_t> m_ref{1};
  std::atomic<bool> m_ownedByCount{false};  // CreateCounted's owner let go: the last Release destroys
  std::atomic<int32_t> m_calls{0};          // Invoke and InvokeSync in progress (CallInProgress)
  std::shared_ptr<TaskQueue> m_hostQueue;
  std::shared_ptr<TaskQueue> m_engineQueue;
  int64_t m_startMs = 0;  // wall clock at construction, milliseconds since 1970
  std::string m_home;
  std::string m_homeArg;

  mutable std::mutex m_mu;  // guards the members below up to the registry
  std::map<std::string, std::string> m_params;
  IRPC* m_client = nullptr;
  std::mutex m_clientBindMu;  // one binding at a time; guards m_clientLib
  DynamicLibrary m_clientLib;
  bool m_hasConfig = false;
  HostConfig m_config;
  std::string m_configProblem;                          // see ConfigProblem
  std::map<std::string, std::string> m_moduleProblems;  // see ModuleProblem
  StartCallback m_startCallback;
  std::unordered_map<std::string, std::shared_ptr<DynamicLibrary>> m_moduleLibs;  // engine thread only
  PushHandle m_ipcPushHandle;  // nothing sets it: PushData answers -1
  TimerImpl* m_timer = nullptr;  // "/sys/timer", made on the first query; the host's reference
  std::atomic<bool> m_shutdown{false};  // set once by Shutdown; a call counted before it reads the flag is refused or waited for (WaitForOtherCalls)

  std::atomic<bool> m_modulesStarted{false};
  std::atomic<int64_t> m_syncWaitMs{15000};
  std::atomic<int64_t> m_shutdownWaitMs{kShutdownWaitMs};
  // Shutdown stopped both queues: no synchronous wait for an answer goes on.
  std::atomic<bool> m_queuesStopped{false};
  CHostService m_service;
};
