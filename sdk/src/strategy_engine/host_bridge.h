// The engine's calls into the service host. The engine's sources cannot include the host's
// headers (the host and the timer manager each define a timer clock under the same name), so the
// few operations the start-up and shutdown need pass through here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

class ServiceMag;
class TaskQueue;
class IRPC;
class IObject;
class IRPCMessage;
namespace svc {
class IRunTime;
}

using HostSyncFn = IRPCMessage* (*)(svc::IRunTime* host, IRPCMessage* request, void* param);

// Builds the host (reads the configuration, loads the "preInit" modules). The host is owned by its
// count (ServiceMag::CreateCounted): when the last owner lets go it is shut down, and it lives on
// while anyone still counts it (a Python call in progress, the trade module).
std::shared_ptr<ServiceMag> CreateHost(const std::string& home, std::shared_ptr<TaskQueue> engineQueue,
                                       const std::string& configPath);
// Binds the client library (engine form); failures are logged by the host.
void HostLoadClient(ServiceMag& host, const std::string& logDir);
// Borrowed client IRPC, null when none is bound.
IRPC* HostClient(ServiceMag& host);
// The host's RPC face (borrowed).
IRPC* HostRpcFaceOf(ServiceMag& host);
// Registers a raw handle (kind 4) under name; the result is not checked.
void HostRegisterHandle(ServiceMag& host, const char* name, void* handle);
// Replaces the module-start callback (kind, host).
void HostSetStartCallback(ServiceMag& host, std::function<void(int, ServiceMag*)> callback);
// Starts the host: 2 workers, the configuration's "runServer" modules, the client already bound.
void HostInit(ServiceMag& host, const std::string& configPath, const std::string& logDir,
              const std::map<std::string, std::string>& startParams);
// Why the host has no configuration ("" when it has one) and why the module `name` failed to load,
// be created or start ("" when it did not fail).
std::string HostConfigProblem(ServiceMag& host);
std::string HostModuleProblem(ServiceMag& host, const std::string& name);
// The parameters file the host's configuration gives the module `name` ("" when none).
std::string HostModuleParamsFile(ServiceMag& host, const std::string& name);
// Registers a synchronous function (flag 0) with its parameter.
void HostRegisterSync(ServiceMag& host, const char* name, HostSyncFn fn, void* param);
// The object registered under name with a reference added for the caller, or null.
IObject* HostQueryObject(ServiceMag* host, const char* name);
// Due module timers (engine thread); the shutdown (runs once).
void HostRunTimers(ServiceMag& host);
void HostShutdown(ServiceMag& host);
