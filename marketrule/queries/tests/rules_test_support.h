// Test helpers of the rule loaders and queries: an instance loaded from a rule directory through
// the built-in loaders. The futures generation of application type 6 is used when built in;
// until then a stand-in that generates nothing takes its place.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_loaders.h"
#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/loaders/rules_xml.h"
#include "platform/china_time.h"

namespace rulestest {

inline std::string SampleXml() {
  return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/xml";
}
inline std::string CaseDir(const std::string& name) {
  return std::string(QMX_SOURCE_DIR) + "/sample/testdata/marketrule/" + name;
}

// A copy of a value: the rule records are packed, so their fields are compared by value, never
// bound to references.
template <class T>
T Val(T v) {
  return v;
}

inline void NoOp(CMRInstance&, MRERRINF*, const MrLoadArgs&) {}

// The built-in loaders, with the stand-in for the futures generation when it is not built in.
inline std::vector<MrLoaderEntry> LoadersWithStandIns() {
  const MrLoaderTable& b = MrBuiltinLoaders();
  std::vector<MrLoaderEntry> v(b.entries, b.entries + b.count);
  auto add = [&](int32_t id, const char* name, MrLoaderFn fn) {
    if (!b.Find(id)) v.push_back({id, name, fn, nullptr});
  };
  add(kStepGenerateFutures, "stand-in futures generation", NoOp);
  return v;
}

// A handle loaded from a rule directory with the built-in loaders and the stand-ins.
struct Loaded {
  IMrHandle* handle = nullptr;
  CMRInstance* inst = nullptr;
  MRERRINF err{};
  std::vector<MrLoaderEntry> entries;
  ~Loaded() {
    if (handle) handle->Destroy(1);
  }
};

inline std::unique_ptr<Loaded> Load(const std::string& ruleDir, int32_t appType = 6, int32_t baseDate = 0) {
  auto l = std::make_unique<Loaded>();
  l->entries = LoadersWithStandIns();
  MrLoaderTable table{l->entries.data(), l->entries.size()};
  MrScopedLoaders scope(table);
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, ruleDir.c_str(), 255);
  req.BaseDate = baseDate;
  l->handle = InitHandleMarketRuleV2(&l->err, &req, sizeof(req), appType, std::malloc, std::free);
  if (l->handle) {
    MRERRINF e{};
    l->inst = l->handle->GetInstance(&e);
  }
  return l;
}

// Registers a security in a loaded instance (the rule entry is matched at registration).
inline SecInfo* AddSec(CMRInstance* inst, const char* code, uint32_t comStatus = 0) {
  if (!inst->m_ppSecInfo) inst->AllocSecTables(64);
  SecInfoInner* inner = inst->AddSecurity(code, std::strlen(code));
  if (!inner) return nullptr;
  inner->security->ComStatus = comStatus;
  return inner->security;
}

inline uint32_t TimeOf(int32_t ymd, int hh = 10, int mm = 0) {
  return static_cast<uint32_t>(plat::FromChina(ymd / 10000, ymd / 100 % 100, ymd % 100, hh, mm, 0));
}

}  // namespace rulestest
