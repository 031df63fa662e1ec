// Stand-in extension module, built once per entry kind.
//
// The parameter text is a JSON object (any other text is kept but not read):
//   "id"         name written in the trace (default "module")
//   "trace"      file to which every lifecycle call is appended as "<id>:<call>" lines
//   "failCreate" true: the factory answers null with an error text
//   "failInit"   true: Init answers 1 with an error text (the host goes on)
// The module object answers GetParam: "@IRPC" its RPC face, "@Params" the parameter text it
// received, "@HomePath" what the host set, "@HasClient" "1" when a client was handed to the
// factory. Its RPC face answers every function with the data "<id>:<function>".
//
// Built as "qmxAuxd" (QMX_STANDIN_AUXD), the RPC face also serves the extended-data service
// (auxd_service.h) from the parameters "store" (path inside the installation, read from the
// "@HomePath" the host sets) and "record" (directory for the add request bodies); any other
// function still answers "<id>:<function>".
//
// The svc_module form registers, through the runtime's "/sys/service": the sync function
// "<object>/echo" (answer: the request's data) and the module object under "<object>" (default
// "svcdemo"; "object" in the parameters). With "asModule": true the object answers "@IModule",
// so the host takes it through the start sequence like a factory module.
#include <rapidjson/document.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "rpc/RPCMessage.h"
#include "helper/JsonReader.h"
#include "svc/svc_module.h"
#ifdef QMX_STANDIN_AUXD
#include "auxd_service.h"
#endif

namespace {

class StandinModule;

class Face final : public IRPC {
 public:
  explicit Face(StandinModule* owner) : m_owner(owner) {}
  void Release() override;
  void AddRef() override;
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override {
    IRPCMessage* answer = InvokeSync(funcName, request);
    if (notify) notify->Notify(nullptr, request, answer);
    answer->Release();
    return 0;
  }
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override;

 private:
  StandinModule* m_owner;
};

class StandinModule final : public IModule {
 public:
  StandinModule(std::string params, bool hasClient) : m_params(std::move(params)), m_face(this) {
    m_hasClient = hasClient ? "1" : "0";
    // Parameters that are not JSON are kept as text (a module may take any text); a text nested
    // too deeply to read fails the module's creation.
    rapidjson::Document doc;
    bool tooDeep = false;
    std::string reason;
    const bool read = qmxjson::ReadJson(m_params, &doc, &reason, qmxjson::kMaxJsonDepth, &tooDeep);
    if (tooDeep) m_paramsProblem = "module parameters not read: " + reason;
    if (read && doc.IsObject()) {
      auto text = [&doc](const char* key, std::string* out) {
        auto it = doc.FindMember(key);
        if (it != doc.MemberEnd() && it->value.IsString()) *out = it->value.GetString();
      };
      auto flag = [&doc](const char* key) {
        auto it = doc.FindMember(key);
        return it != doc.MemberEnd() && it->value.IsTrue();
      };
      text("id", &m_id);
      text("trace", &m_trace);
      text("object", &m_object);
#ifdef QMX_STANDIN_AUXD
      std::string store, record;
      text("store", &store);
      text("record", &record);
      m_auxd.Configure(store, record);
#endif
      m_failCreate = flag("failCreate");
      m_failInit = flag("failInit");
      m_asModule = flag("asModule");
    }
  }

  void Release() override {
    if (m_ref.fetch_sub(1) == 1) {
      Trace("destroyed");
      delete this;
    }
  }
  void AddRef() override { m_ref.fetch_add(1); }
  int SetParam(const char* name, const char* value) override {
    if (name && std::strcmp(name, "@HomePath") == 0) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_home = value ? value : "";
#ifdef QMX_STANDIN_AUXD
      m_auxd.SetHome(m_home);
#endif
    }
    return 0;
  }
  const char* GetParam(const char* name) override {
    if (!name) return nullptr;
    if (std::strcmp(name, "@IRPC") == 0) return reinterpret_cast<const char*>(static_cast<IRPC*>(&m_face));
    if (std::strcmp(name, "@IModule") == 0)
      return m_asModule ? reinterpret_cast<const char*>(static_cast<IModule*>(this)) : nullptr;
    if (std::strcmp(name, "@Params") == 0) return m_params.c_str();
    if (std::strcmp(name, "@HasClient") == 0) return m_hasClient.c_str();
    if (std::strcmp(name, "@HomePath") == 0) {
      std::lock_guard<std::mutex> lock(m_mu);
      return m_home.c_str();
    }
    return nullptr;
  }

  int Init(svc::IRunTime*, char* err, int len) override {
    Trace("Init");
    if (m_failInit) {
      if (err && len > 0) std::snprintf(err, static_cast<size_t>(len), "%s", "stand-in told to fail Init");
      return 1;
    }
    return 0;
  }
  int Start(svc::IRunTime*, char*, int) override {
    Trace("Start");
    return 0;
  }
  void Stop(svc::IRunTime*) override { Trace("Stop"); }
  int AttachProcess(svc::IRunTime*, char*, int) override {
    Trace("AttachProcess");
    return 0;
  }
  void DetachProcess(svc::IRunTime*) override { Trace("DetachProcess"); }

  void Trace(const char* what) {
    if (m_trace.empty()) return;
    std::lock_guard<std::mutex> lock(m_mu);
    std::ofstream out(m_trace, std::ios::app);
    out << m_id << ':' << what << '\n';
  }

  const std::string& Id() const { return m_id; }
  const std::string& ObjectName() const { return m_object; }
  bool FailCreate() const { return m_failCreate; }
  // Why the parameters could not be read at all ("" when they could, or were plain text).
  const std::string& ParamsProblem() const { return m_paramsProblem; }
#ifdef QMX_STANDIN_AUXD
  auxd_standin::AuxdService& Auxd() { return m_auxd; }
#endif

 private:
  ~StandinModule() = default;

  std::atomic<int32_t> m_ref{1};
  std::string m_params;
  std::string m_paramsProblem;
  std::string m_id = "module";
  std::string m_trace;
  std::string m_object = "svcdemo";
  std::string m_home;
  std::string m_hasClient;
  bool m_failCreate = false;
  bool m_failInit = false;
  bool m_asModule = false;
  std::mutex m_mu;
#ifdef QMX_STANDIN_AUXD
  auxd_standin::AuxdService m_auxd;
#endif
  Face m_face;
};

void Face::Release() { m_owner->Release(); }
void Face::AddRef() { m_owner->AddRef(); }

IRPCMessage* Face::InvokeSync(const char* funcName, IRPCMessage* request) {
#ifdef QMX_STANDIN_AUXD
  if (IRPCMessage* answer = m_owner->Auxd().Answer(funcName, request)) return answer;
#else
  (void)request;
#endif
  const std::string text = m_owner->Id() + ":" + (funcName ? funcName : "");
  auto* answer = new RPCMessage();
  answer->SetData(text.data(), text.size(), 0, true);
  return answer;
}

void CopyText(char* err, int len, const char* text) {
  if (err && len > 0) std::snprintf(err, static_cast<size_t>(len), "%s", text);
}

}  // namespace

#ifdef QMX_STANDIN_FACTORY
extern "C" __attribute__((visibility("default"))) IModule* QMX_STANDIN_FACTORY(int* errorCode, char* err, int len,
                                                                                const char* params, IRPC* client) {
  try {
    auto* module = new StandinModule(params ? params : "", client != nullptr);
    if (module->FailCreate() || !module->ParamsProblem().empty()) {
      if (errorCode) *errorCode = -1;
      CopyText(err, len, module->FailCreate() ? "stand-in told to fail its creation" : module->ParamsProblem().c_str());
      module->Release();
      return nullptr;
    }
    module->Trace("Create");
    return module;
  } catch (...) {
    if (errorCode) *errorCode = -1;
    return nullptr;
  }
}
#endif

#ifdef QMX_STANDIN_SVC
namespace {

IRPCMessage* EchoProcess(svc::IRunTime*, IRPCMessage* request, void*) {
  auto* answer = new RPCMessage();
  if (request && request->Data()) answer->SetData(request->Data(), request->Size(), request->GetItemSize(), true);
  return answer;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int svc_module(svc::IRunTime* host, char* err, int len,
                                                                 const char* params, uint64_t paramsLen) {
  if (!host) {
    CopyText(err, len, "no runtime");
    return -1;
  }
  try {
    auto* module = new StandinModule(params ? std::string(params, paramsLen) : std::string(), false);
    if (!module->ParamsProblem().empty()) {
      CopyText(err, len, module->ParamsProblem().c_str());
      module->Release();
      return -1;
    }
    module->Trace("svc_module");
    IObject* obj = host->QueryObject(err, static_cast<size_t>(len > 0 ? len : 0), "/sys/service");
    auto* service = static_cast<svc::IService*>(obj);
    if (!service) {
      module->Release();
      return -1;
    }
    const std::string echo = module->ObjectName() + "/echo";
    int rc = service->RegisterProcess(nullptr, err, static_cast<size_t>(len), echo.c_str(), 0,
                                      static_cast<SyncProcessFn>(&EchoProcess), nullptr);
    // Registering the object answers -1 for an object that is not a module; that is no failure.
    service->RegisterObject(nullptr, err, static_cast<size_t>(len), module->ObjectName().c_str(), module);
    module->Release();  // the registry keeps its own reference
    service->Release();
    return rc;
  } catch (...) {
    CopyText(err, len, "svc_module failed");
    return -1;
  }
}
#endif
