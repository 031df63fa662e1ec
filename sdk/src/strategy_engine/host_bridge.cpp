/*
 * Forwards the engine's calls to the ServiceMag it is given and keeps no state of its own, so
 * callers need only the forward-declared types. CreateHost comes first, since the other calls work
 * on the host it returns.
 */
#include "strategy_engine/host_bridge.h"

#include "ServiceMag.h"
#include "rpc/rpc_interface.h"

namespace {
// Size of the zeroed stack buffers that receive the host's error text; the text is dropped when
// the call returns.
constexpr size_t kErrLen = 1024;
}

std::shared_ptr<ServiceMag> CreateHost(const std::string& home, std::shared_ptr<TaskQueue> engineQueue,
                                       const std::string& configPath) {
  return ServiceMag::CreateCounted(home, std::move(engineQueue), configPath);
}

void HostLoadClient(ServiceMag& host, const std::string& logDir) { host.LoadAndInitRPCClient(logDir, true); }

IRPC* HostClient(ServiceMag& host) { return host.Client(); }

IRPC* HostRpcFaceOf(ServiceMag& host) { return host.RpcFace(); }

void HostRegisterHandle(ServiceMag& host, const char* name, void* handle) {
  char err[kErrLen] = {0};
  host.Service().RegisterHandle(nullptr, err, sizeof(err), name, handle);
}

void HostSetStartCallback(ServiceMag& host, std::function<void(int, ServiceMag*)> callback) {
  // The wrapper owns the moved callback and turns the host's enum into an int, which callers can
  // take without its header.
  host.SetStartCallback([callback = std::move(callback)](StartProType kind, ServiceMag* self) {
    callback(static_cast<int>(kind), self);
  });
}

void HostInit(ServiceMag& host, const std::string& configPath, const std::string& logDir,
              const std::map<std::string, std::string>& startParams) {
  host.Init(2, configPath, logDir, "", true, startParams);
}

std::string HostConfigProblem(ServiceMag& host) { return host.ConfigProblem(); }

std::string HostModuleProblem(ServiceMag& host, const std::string& name) { return host.ModuleProblem(name); }

std::string HostModuleParamsFile(ServiceMag& host, const std::string& name) { return host.ModuleParamsFile(name); }

void HostRegisterSync(ServiceMag& host, const char* name, HostSyncFn fn, void* param) {
  char err[kErrLen] = {0};
  // The static_cast compiles only while both function pointer types are compatible, so a drifting
  // signature stops the build.
  host.Service().RegisterProcess(nullptr, err, sizeof(err), name, 0, static_cast<SyncProcessFn>(fn), param);
}

IObject* HostQueryObject(ServiceMag* host, const char* name) {
  // A null host gives the caller null, so start-up code can ask before a host exists.
  if (!host) return nullptr;
  char err[kErrLen] = {0};
  return host->QueryObject(err, sizeof(err), name);
}

void HostRunTimers(ServiceMag& host) { host.RunTimers(); }

void HostShutdown(ServiceMag& host) { host.Shutdown(); }
