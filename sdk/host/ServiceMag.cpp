// The host object: construction, configuration, Init, the faces and teardown.
#include "ServiceMag.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "InstallDirs.h"
#include "LogImpl.h"
#include "SharedMemoryImpl.h"
#include "helper/ForcedUnwind.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"

ServiceMag::ServiceMag(const std::string& homePath, std::shared_ptr<TaskQueue> engineQueue,
                       const std::string& configPath)
    : m_hostQueue(std::make_shared<TaskQueue>(true, TaskQueue::IdleCallback{}, 1)),
      m_engineQueue(engineQueue ? std::move(engineQueue) : std::make_shared<TaskQueue>(false)),
      m_startMs(SystemServiceClock().WallMs()),
      m_home(NormalizeHomePath(homePath)),
      m_homeArg(homePath) {
  // The registry learns its host before any module loads, because a pre-init module may already
  // ask it for system objects. Without a configuration the pre-init pass loads nothing and the
  // host is still built.
  m_service.SetHostRuntime(this);
  LoadConfig(configPath);
  QLOG_INFO_("开始加载预初始化模块 : {},PreInit={}", m_homeArg, true);
  LoadExtMoudle("*", {}, true);
}

std::shared_ptr<ServiceMag> ServiceMag::CreateCounted(const std::string& homePath,
                                                     std::shared_ptr<TaskQueue> engineQueue,
                                                     const std::string& configPath) {
  // The deleter runs when the last shared_ptr goes. The flag must be set before Release, or the
  // last Release would find it false and never destroy the host. With one other holder the count
  // falls from 2 to 1 and that holder's Release destroys the host later.
  return std::shared_ptr<ServiceMag>(new ServiceMag(homePath, std::move(engineQueue), configPath), [](ServiceMag* host) {
    host->Shutdown();
    host->m_ownedByCount.store(true);
    host->Release();  // the count the host started with
  });
}

ServiceMag::~ServiceMag() {
  Shutdown();
  m_service.SetHostRuntime(nullptr);
}

void ServiceMag::SetStartCallback(StartCallback cb) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_startCallback = std::move(cb);
}

std::string ServiceMag::GetRouteMode(const std::string& funcName) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return RouteModeOf(m_config.routerRules, funcName);
}

void ServiceMag::LoadConfig(const std::string& configPath) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Checked here to spare the file read, and again before storing, since the lock is not held
    // while the file is read and parsed.
    if (m_hasConfig) return;
  }
  const std::string path = configPath.empty() ? GetInstallDirs()[InstallDirs::kHost] + "/qmxhost.json" : configPath;
  std::string text;
  std::string reason;
  std::error_code ec;
  // Takes m_mu itself, which is not recursive, so it must be called without that lock.
  auto problem = [this](std::string text) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_configProblem = std::move(text);
  };
  if (!std::filesystem::exists(path, ec)) {
    QLOG_INFO_("host configuration {} not found: no routing rules, no modules", path);
    problem("host configuration " + path + " not found");
    return;
  }
  if (!ReadTextFile(path, kMaxHostConfigSize, &text, &reason)) {
    QLOG_ERROR_("host configuration not loaded: {}", reason);
    problem("host configuration " + path + " not loaded: " + reason);
    return;
  }
  HostConfig config;
  if (!ParseHostConfig(text, &config, &reason)) {
    QLOG_ERROR_("host configuration {} not loaded: {}", path, reason);
    problem("host configuration " + path + " not loaded: " + reason);
    return;
  }
  std::lock_guard<std::mutex> lock(m_mu);
  // Another thread may have loaded a configuration meanwhile; the first one stored stays.
  if (m_hasConfig) return;
  m_config = std::move(config);
  m_hasConfig = true;
  m_configProblem.clear();
  m_service.Touch();  // routes looked up before it no longer hold
}

std::string ServiceMag::ConfigProblem() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_configProblem;
}

std::string ServiceMag::ModuleProblem(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mu);
  const auto it = m_moduleProblems.find(name);
  return it == m_moduleProblems.end() ? std::string() : it->second;
}

std::string ServiceMag::ModuleParamsFile(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mu);
  for (const HostModuleEntry& entry : m_config.modules) {
    // An entry with an empty path or one leading out of the modules directory is passed over, and
    // the search goes on to later entries of the same name.
    if (entry.name != name || entry.paramsPath.empty() || !IsContainedRelativePath(entry.paramsPath)) continue;
    std::string path = m_home + "/moudles/" + entry.paramsPath;
    ReplaceAll(path, "//", "/");
    return path;
  }
  return std::string();
}

void ServiceMag::ModuleFailed(const std::string& name, const std::string& reason) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_moduleProblems[name] = reason;
}

int ServiceMag::Init(int workerCount, const std::string& configPath, const std::string&, const std::string& list,
                     bool skipClient, const std::map<std::string, std::string>& env) {
  m_hostQueue->Start(workerCount, "python");
  LoadConfig(configPath);
  QLOG_INFO_("开始解析拓展模块配置 : {} strSvrList={}", m_home, "*");
  std::string composed;
  {
    // The list "dc" becomes "dc,", a configured runServer "a,b" becomes "a,b,,", and with neither
    // it is "*,,". A runServer that is present but empty gives ",,", not the wildcard.
    std::lock_guard<std::mutex> lock(m_mu);
    if (!list.empty())
      composed = list + ",";
    else if (m_hasConfig && m_config.hasRunServer)
      composed = m_config.runServer + ",,";
    else
      composed = "*,,";
  }
  if (!skipClient && !LoadAndInitRPCClient(GetInstallDirs()[InstallDirs::kLog], false))
    QLOG_ERROR_("加载qmxclient.dll失败");
  LoadExtMoudle(composed, env, false);
  return 0;
}

void ServiceMag::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Set under m_mu because QuerySystemObject reads it under the same lock before making a timer.
    // A second caller returns at once, even while the first is still shutting down.
    if (m_shutdown.exchange(true)) return;
  }
  // One deadline for the whole shutdown: the queues' workers, then the calls of other threads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_shutdownWaitMs.load());
  // The deadline is a point in time: if these workers take 3 of the 5 seconds, the engine queue
  // and the other calls share the remaining 2.
  const bool hostWorkersEnded = m_hostQueue->Stop(deadline);
  const bool engineWorkersEnded = m_engineQueue->Stop(deadline);
  m_queuesStopped.store(true);  // a synchronous call waiting for an answer through them gives up
  // Calls that passed the flag before it was set run functions of the modules stopped below.
  if (!hostWorkersEnded || !engineWorkersEnded || !WaitForOtherCalls(deadline)) {
    // A call or a queue's task (a notify that does not return) still inside a module, the client
    // or a registered function: nothing it may use is stopped or freed under it. The host keeps
    // one count of its own (a host owned by its count is then never destroyed) and leaves the
    // rest in place.
    QLOG_ERROR_(
        "ServiceMag::Shutdown: {} call(s) still in progress on other threads, the queues' workers {} after {} ms; "
        "the modules, the client and the registrations are left in place for them (not stopped, not freed)",
        m_calls.load() - CallsOnThisThread(),
        hostWorkersEnded && engineWorkersEnded ? "ended" : "not all ended (left inside a task)",
        m_shutdownWaitMs.load());
    // Balances the Release in CreateCounted's deleter, so the count cannot reach zero. The
    // shutdown flag stays set, so a later Shutdown, the destructor's included, does not resume the
    // teardown.
    AddRef();
    return;
  }

  TimerImpl* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Taken out under the lock, so RunTimers finds null from here on; the release itself happens
    // outside the lock.
    timer = m_timer;
    m_timer = nullptr;
  }
  if (timer) timer->Release();  // modules that still hold it keep an inert service

  // Modules are told to detach and stop (in name order, without the registry lock) while the
  // registry and the client still serve them.
  for (const std::string& name : m_service.ModuleNames()) {
    IObject* obj = m_service.GetModule(name);
    if (!obj) continue;
    auto* module = static_cast<IModule*>(obj);
    // An exception from DetachProcess skips this module's Stop as well, but the loop still reaches
    // the remaining modules.
    try {
      module->DetachProcess(this);
      module->Stop(this);
    } catch (...) {
      qmx::RethrowForcedUnwind();
      QLOG_ERROR_("module {} failed while stopping", name);
    }
    // Gives back the reference GetModule handed out.
    obj->Release();
  }
  m_modulesStarted = false;

  // The client goes before the registrations, so that no call it carries finds them half gone.
  IRPC* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // ClientRef adds its reference under the same lock, so a caller either gets null or holds the
    // client beyond the release below.
    client = m_client;
    m_client = nullptr;
  }
  if (client) client->Release();

  // Must come before the libraries are freed: releasing a module object may run code that lives in
  // its library.
  m_service.Clear();

  std::unordered_map<std::string, std::shared_ptr<DynamicLibrary>> libs;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Swapped out so that the libraries' unload code does not run under m_mu, where a call back
    // into the host would deadlock.
    libs.swap(m_moduleLibs);
  }
  for (auto& [name, lib] : libs)
    if (lib) lib->Free();
  libs.clear();
  // Waits for a client binding still in progress, as this lock guards the library handle.
  std::lock_guard<std::mutex> lock(m_clientBindMu);
  m_clientLib.Free();
}

// On the engine thread fn has finished when this returns; from any other thread it may not have
// begun, so fn must not refer to the caller's locals.
void ServiceMag::RunOnEngineThread(std::function<void()> fn) {
  if (m_engineQueue->IsInWorkerThread()) {
    fn();
  } else {
    m_engineQueue->Post(MakeTask(std::move(fn)));
  }
}

IRPC* ServiceMag::ClientRef() {
  std::lock_guard<std::mutex> lock(m_mu);
  // Referenced before the lock is dropped, otherwise Shutdown could release the client between the
  // read and the AddRef. The caller must Release a non-null result.
  if (m_client) m_client->AddRef();
  return m_client;
}

// ---- faces -------------------------------------------------------------------------------------

void ServiceMag::Release() {
  // fetch_sub answers the count before the decrement, so 1 marks the last reference. For a host
  // built by its constructor the flag stays false and reaching zero destroys nothing.
  if (m_ref.fetch_sub(1) == 1 && m_ownedByCount.load()) delete this;
}
void ServiceMag::AddRef() { m_ref.fetch_add(1); }

int ServiceMag::SetParam(const char* name, const char* value) {
  if (!name) return -1;
  std::lock_guard<std::mutex> lock(m_mu);
  // A null value is stored as "", so GetParam can tell a name that was set (non-null) from an
  // unknown one (null).
  m_params[name] = value ? value : "";
  return 0;
}

const char* ServiceMag::GetParam(const char* name) {
  if (!name) return nullptr;
  // The pointer is no text: the caller casts it back to IRPC*. The inner cast matters because the
  // IRPC base need not lie at the host's own address. No reference is added.
  if (std::strstr(name, "@IRPC")) return reinterpret_cast<const char*>(static_cast<IRPC*>(this));
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_params.find(name);
  // Points into the stored string, so it holds only until SetParam changes that name or the host
  // is destroyed.
  return it == m_params.end() ? nullptr : it->second.c_str();
}

void ServiceMag::Notify(IRPCContext*, IRPCMessage*, IRPCMessage*) {}

int64_t ServiceMag::GetValue(int key) { return HostValue(key, m_startMs, SystemServiceClock().WallMs()); }

IObject* ServiceMag::QueryObject(char* err, size_t len, const char* path) {
  return m_service.QueryObject(err, len, path);
}

int ServiceMag::PushData(char* err, size_t len, PushParamIterator iter, void* iterContext, void* iterStart,
                         const void* data, size_t dataSize, uint64_t dataAttr, const char* funcName,
                         size_t funcNameLen, intptr_t value1, intptr_t value2) {
  PushHandle push;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Copied so that the target runs without m_mu and may call the host again.
    push = m_ipcPushHandle;
  }
  try {
    return PushDataTo(push, err, len, iter, iterContext, iterStart, data, dataSize, dataAttr, funcName, funcNameLen,
                      value1, value2);
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("PushData: the push target failed");
    return -1;
  }
}

void ServiceMag::RunTimers() {
  if (!m_modulesStarted.load()) return;
  TimerImpl* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    timer = m_timer;
    // This reference keeps the timer service alive through OnTimers even if Shutdown drops the
    // host's own meanwhile. It is given back below, also after a caught exception.
    if (timer) timer->AddRef();
  }
  if (!timer) return;
  try {
    timer->OnTimers();
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("module timers failed");
  }
  timer->Release();
}

// ---- IHostRuntime --------------------------------------------------------------------------------

IObject* ServiceMag::QuerySystemObject(const std::string& path) {
  if (path == "/sys/rpc") {
    // The reference belongs to the caller. The cast to IRPC picks which of the host's IObject
    // bases is answered.
    AddRef();
    return static_cast<IRPC*>(this);
  }
  if (path == "/sys/timer") {
    std::lock_guard<std::mutex> lock(m_mu);
    // After Shutdown has taken m_timer, a new one made here would never be released.
    if (m_shutdown) return nullptr;
    if (!m_timer) m_timer = new TimerImpl();
    // The reference from creation stays with the host; this one is the caller's.
    m_timer->AddRef();
    return m_timer;
  }
  return nullptr;
}

bool ServiceMag::AddModule(const std::string& name, void* module) {
  if (!module) return false;
  // A cast from void* adjusts nothing, so the pointer must have been an IModule* when it was
  // turned into void*, not one to a derived class or another base.
  AddMoudle(name, static_cast<IModule*>(module));
  return true;
}

svc::ILog* ServiceMag::LogOpen(const char* fileName) { return LogImpl::Create(fileName); }
svc::ISharedMemory* ServiceMag::SharedMemoryCreate(size_t size) { return SimpleSharedMemoryImpl::Create(size); }
