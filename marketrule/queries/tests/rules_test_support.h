// Test helpers of the rule loaders and queries: an instance loaded from a rule directory through
// the built-in loaders. Loaders that other parts of the library provide (markets, type names,
// calendar, futures generation) are used when built in; until then small stand-ins fill the
// tables the rule code reads (type names and the calendar), so these tests exercise the rule code
// over the real sample files.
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

// ---- stand-ins ---------------------------------------------------------------------------------

inline void FillNames(CMRInstance& inst, const rulexml::Node* root, const char* section, const char* item,
                      PPtrTable** slot, const char* label) {
  const rulexml::Node* s = rulexml::Child(root, section);
  if (!s) return;
  MRERRINF scratch{};
  if (!inst.AllocTable(&scratch, slot, label, rulexml::Count(s, item), sizeof(TypeNameItem))) return;
  rulexml::ForEach(s, item, [&](const rulexml::Node* n) {
    auto* t = reinterpret_cast<TypeNameItem*>(NewItem(*slot, sizeof(TypeNameItem)));
    if (!t) return false;
    std::memset(t, 0, sizeof(*t));
    if (auto v = rulexml::Attr(n, "Name")) rulexml::CopyField(t->Name, sizeof(t->Name), *v);
    if (auto v = rulexml::Attr(n, "Id"); v && v->size() > 2)
      t->Id = static_cast<uint32_t>(std::strtoul(std::string(v->substr(2)).c_str(), nullptr, 16));
    return true;
  });
}

inline void StandInTypes(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  rulexml::Document doc(err, a.path);
  if (!doc.root()) return;
  FillNames(inst, doc.root(), "Types", "Type", &inst.m_ppMarketType, "m_ppMarketType");
  FillNames(inst, doc.root(), "ExTypes", "ExType", &inst.m_ppMarketTypeEx, "m_ppMarketTypeEx");
}

inline void StandInSubTypes(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  rulexml::Document doc(err, a.path);
  if (!doc.root()) return;
  FillNames(inst, doc.root(), "ComStatus", "ComStatu", &inst.m_ppComStatus, "m_ppComStatus");
  FillNames(inst, doc.root(), "UniStatus", "UniStatu", &inst.m_ppUniStatus, "m_ppUniStatus");
  FillNames(inst, doc.root(), "SubTypes", "SubType", &inst.m_ppSubTypes, "m_ppSubTypes");
}

#pragma pack(push, 1)
struct DayItem {
  char flag;
  int32_t date;
};
#pragma pack(pop)

// Every day from 1990-01-01 to the end of the last listed year; listed days are non-trading.
inline void StandInCalendar(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  std::ifstream in(a.path);
  std::vector<int32_t> off;
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 8) off.push_back(std::atoi(line.substr(0, 8).c_str()));
  if (off.empty()) {
    MrError(err, -1, "empty calendar");
    return;
  }
  int64_t first = plat::DaysFromCivil(1990, 1, 1);
  int64_t last = plat::DaysFromCivil(off.back() / 10000, 12, 31);
  if (!inst.AllocTable(err, &inst.m_ppTradeDay, "m_ppTradeDay", static_cast<size_t>(last - first + 1), 5)) return;
  size_t k = 0;
  for (int64_t d = first; d <= last; ++d) {
    int y, m, dd;
    plat::CivilFromDays(d, &y, &m, &dd);
    int32_t ymd = y * 10000 + m * 100 + dd;
    while (k < off.size() && off[k] < ymd) ++k;
    auto* it = reinterpret_cast<DayItem*>(NewItem(inst.m_ppTradeDay, 5));
    it->date = ymd;
    it->flag = (k < off.size() && off[k] == ymd) ? '0' : '1';
  }
}

inline void NoOp(CMRInstance&, MRERRINF*, const MrLoadArgs&) {}

// The built-in loaders, completed with the stand-ins for what is not built in yet.
inline std::vector<MrLoaderEntry> LoadersWithStandIns() {
  const MrLoaderTable& b = MrBuiltinLoaders();
  std::vector<MrLoaderEntry> v(b.entries, b.entries + b.count);
  auto add = [&](int32_t id, const char* name, MrLoaderFn fn) {
    if (!b.Find(id)) v.push_back({id, name, fn, nullptr});
  };
  add(1, "stand-in markets", NoOp);
  add(3, "stand-in types", StandInTypes);
  add(4, "stand-in sub-types", StandInSubTypes);
  add(20, "stand-in calendar", StandInCalendar);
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
