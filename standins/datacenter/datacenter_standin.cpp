// Stand-in of the data-center module ("qmxdatacenter.dll" -> libqmxdatacenter.so): an svc_module
// library that registers one plain object under "datacenter" (kind 2, the kind QueryObject
// answers), so the engine hands it the data configuration "@MDFConfig" at module start.
//
// Parameters (JSON object, from moudles/qmxdatacenter.json):
//   "record"  file to which the stand-in appends what it saw, one line each:
//             "mrhandle=1" (or 0) when it asked the host for "@IMrHandle" at load time,
//             "@MDFConfig=<text>" for every configuration it received.
// The object answers GetParam("@MDFConfig") with the last configuration received.
#include <rapidjson/document.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "rpc/RPCMessage.h"
#include "svc/svc_module.h"

namespace {

class DataCenter final : public IObject {
 public:
  explicit DataCenter(const std::string& params) {
    rapidjson::Document doc;
    doc.Parse(params.c_str(), params.size());
    if (!doc.HasParseError() && doc.IsObject()) {
      const auto it = doc.FindMember("record");
      if (it != doc.MemberEnd() && it->value.IsString()) record_ = it->value.GetString();
    }
  }
  void Release() override {
    if (ref_.fetch_sub(1) == 1) delete this;
  }
  void AddRef() override { ref_.fetch_add(1); }
  int SetParam(const char* name, const char* value) override {
    if (!name || std::strcmp(name, "@MDFConfig") != 0) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    config_ = value ? value : "";
    Record("@MDFConfig=" + config_);
    return 0;
  }
  const char* GetParam(const char* name) override {
    if (!name || std::strcmp(name, "@MDFConfig") != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    return config_.c_str();
  }
  void Record(const std::string& line) {
    if (record_.empty()) return;
    std::ofstream out(record_, std::ios::app);
    out << line << '\n';
  }

 private:
  ~DataCenter() = default;
  std::atomic<int32_t> ref_{1};
  std::mutex mu_;
  std::string record_;
  std::string config_;
};

void CopyText(char* err, int len, const char* text) {
  if (err && len > 0) std::snprintf(err, static_cast<size_t>(len), "%s", text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int svc_module(svc::IRunTime* host, char* err, int len,
                                                                 const char* params, uint64_t paramsLen) {
  if (!host) {
    CopyText(err, len, "no runtime");
    return -1;
  }
  try {
    const size_t errLen = static_cast<size_t>(len > 0 ? len : 0);
    auto* service = static_cast<svc::IService*>(host->QueryObject(err, errLen, "/sys/service"));
    if (!service) return -1;
    auto* dc = new DataCenter(params ? std::string(params, paramsLen) : std::string());
    dc->Record(std::string("mrhandle=") + (service->GetParam("@IMrHandle") ? "1" : "0"));
    const int rc = service->RegisterObject(nullptr, err, errLen, "datacenter", dc);
    dc->Release();  // the registry keeps its own reference
    service->Release();
    return rc;
  } catch (...) {
    CopyText(err, len, "svc_module failed");
    return -1;
  }
}
