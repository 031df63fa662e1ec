// Test instances for the futures contract code: an instance loaded through the load driver with
// loaders that build only what the contract code reads (the trading calendar, the futures
// markets' rule entries with their code prefixes, time rules and code rules). The code rules go
// through the real LoadCodeRules; the contract steps (101, 102) are the real ones.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "marketrule/core/mr_xml.h"
#include "marketrule/core/tests/test_support.h"
#include "marketrule/loaders/coderules_loader.h"
#include "marketrule/queries/futures_contracts.h"

namespace futfix {

inline std::string SampleRuleDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/xml"; }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Days since 1970-01-01 of a civil date, and back.
inline int64_t DaysOf(int32_t ymd) {
  int64_t y = ymd / 10000, m = ymd / 100 % 100, d = ymd % 100;
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
inline int32_t DateOfDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int32_t>((y + (m <= 2)) * 10000 + m * 100 + d);
}

// Calendar: every day from 19900101 to the end of the last listed year; listed days closed.
inline void CalendarLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  std::istringstream in(ReadText(a.path));
  std::vector<int32_t> closed;
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 8) closed.push_back(std::atoi(line.substr(0, 8).c_str()));
  if (closed.empty()) {
    MrError(err, -1, "empty calendar");
    return;
  }
  int32_t endDate = closed.back() / 10000 * 10000 + 1231;
  int64_t first = DaysOf(19900101), last = DaysOf(endDate);
  if (!inst.AllocTable(err, &inst.m_ppTradeDay, "m_ppTradeDay", static_cast<size_t>(last - first + 1), 5)) return;
  size_t k = 0;
  for (int64_t z = first; z <= last; ++z) {
    int32_t d = DateOfDays(z);
    while (k < closed.size() && closed[k] < d) ++k;
    uint8_t* item = NewItem(inst.m_ppTradeDay, 5);
    item[0] = (k < closed.size() && closed[k] == d) ? '0' : '1';
    std::memcpy(item + 1, &d, 4);
  }
}

inline const MrXmlNode* Child(const MrXmlNode* n, const char* name) { return n ? n->first_node(name) : nullptr; }
inline std::string Attr(const MrXmlNode* n, const char* name) {
  const char* v = XmlAttrString(n, name, nullptr);
  return v ? v : "";
}

// Rule entries of the futures markets only (with the fields the contract code reads).
inline void RuleLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  std::string text = ReadText(a.path);
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  rapidxml::xml_document<char> doc;
  try {
    doc.parse<0>(buf.data());
  } catch (...) {
    MrError(err, -1, "parse error");
    return;
  }
  const MrXmlNode* root = doc.first_node("QMXStudio");
  size_t markets = 0, entries = 0, prefixes = 0, times = 0;
  CodeRuleCounts codes;
  for (const MrXmlNode* m = Child(root, "Market"); m; m = m->next_sibling("Market")) {
    ++markets;
    for (const MrXmlNode* r = Child(Child(m, "Rules"), "Rule"); r; r = r->next_sibling("Rule")) {
      ++entries;
      prefixes += SplitFields(Attr(r, "stksplitrule"), ',').size();
    }
    times += XmlCountGrandChildren(Child(m, "TimeRules"), "LimitTime", "MarketTime");
    CodeRuleCounts c = CountCodeRules(Child(m, "CodeRules"));
    codes.rules += c.rules;
    codes.stopNew += c.stopNew;
    codes.include += c.include;
    codes.exclude += c.exclude;
  }
  if (!inst.AllocTable(err, &inst.m_ppExchMarketRules, "m_ppExchMarketRules", markets, sizeof(ExchMarketRule)) ||
      !inst.AllocTable(err, &inst.m_ppCodePrefixRule, "m_ppCodePrefixRule", prefixes, sizeof(CodePrefixRule)) ||
      !inst.AllocTable(err, &inst.m_ppTimeRules, "m_ppTimeRules", times, sizeof(TimeRule)) ||
      !inst.AllocTable(err, &inst.m_ppSecCodeRule, "m_ppSecCodeRule", codes.rules, sizeof(SecCodeRule)) ||
      !inst.AllocTable(err, &inst.m_ppInSpecialInst, "m_ppInSpecialInst", codes.include, sizeof(SpecialInstRule)) ||
      !inst.AllocTable(err, &inst.m_ppExSpecialInst, "m_ppExSpecialInst", codes.exclude, sizeof(SpecialInstRule)) ||
      !inst.AllocTable(err, &inst.m_ppStopNewInst, "m_ppStopNewInst", codes.stopNew, sizeof(StopNewRule)))
    return;
  for (const MrXmlNode* m = Child(root, "Market"); m; m = m->next_sibling("Market")) {
    std::string label = Attr(m, "marketlabel");
    int32_t id = (label[0] << 8) | label[1];
    size_t n = XmlCountChildren(Child(m, "Rules"), "Rule");
    if (n == 0) continue;
    auto* ex = reinterpret_cast<ExchMarketRule*>(NewItem(inst.m_ppExchMarketRules, sizeof(ExchMarketRule)));
    ex->marketId = id;
    ex->rules = nullptr;
    if (!inst.AllocTable(err, &ex->rules, "ppMarketRules", n, sizeof(MarketRuleEntry))) return;
    for (const MrXmlNode* r = Child(Child(m, "Rules"), "Rule"); r; r = r->next_sibling("Rule")) {
      auto* e = reinterpret_cast<MarketRuleEntry*>(NewItem(ex->rules, sizeof(MarketRuleEntry)));
      auto* attr = static_cast<MarketAttr*>(inst.tableAlloc()(sizeof(MarketAttr)));
      std::memset(attr, 0, sizeof(*attr));
      e->attr = attr;
      attr->marketId = id;
      MrCopyText(attr->name, sizeof(attr->name), Attr(r, "name").c_str());
      MrCopyText(attr->codeRule, sizeof(attr->codeRule), Attr(r, "code_rule").c_str());
      MrCopyText(attr->lastTrade, sizeof(attr->lastTrade), Attr(r, "last_trade").c_str());
      MrCopyText(attr->lastClose, sizeof(attr->lastClose), Attr(r, "last_close").c_str());
      MrCopyText(attr->listingVars, sizeof(attr->listingVars), Attr(r, "listing_vars").c_str());
      attr->listingDate = XmlAttrString(r, "listing_date", nullptr) ? XmlAttrInt(r, "listing_date", 0) : 19900101;
      attr->deadDate = XmlAttrInt(r, "dead_date", 0);
      MrCopyText(e->timeTag, sizeof(e->timeTag), Attr(r, "time_tag").c_str());
      MrCopyText(e->codeRuleTag, sizeof(e->codeRuleTag), Attr(r, "code_rule_tag").c_str());
      e->securityType = 80;
      for (const std::string& p : SplitFields(Attr(r, "stksplitrule"), ',')) {
        auto* item = reinterpret_cast<CodePrefixRule*>(NewItem(inst.m_ppCodePrefixRule, sizeof(CodePrefixRule)));
        std::memset(item, 0, sizeof(*item));
        std::string fixed = label + p.substr(0, p.find('#'));
        MrCopyText(item->prefix, sizeof(item->prefix), fixed.c_str());
        item->length = static_cast<int32_t>(2 + p.size());
        if (!e->prefixes) e->prefixes = item;
        ++e->prefixCount;
      }
    }
    for (const MrXmlNode* g = Child(Child(m, "TimeRules"), "LimitTime"); g; g = g->next_sibling("LimitTime")) {
      TimeRule* first = nullptr;
      int32_t count = 0;
      for (const MrXmlNode* t = g->first_node("MarketTime"); t; t = t->next_sibling("MarketTime")) {
        auto* tr = reinterpret_cast<TimeRule*>(NewItem(inst.m_ppTimeRules, sizeof(TimeRule)));
        std::memset(tr, 0, sizeof(*tr));
        tr->startDate = CodeRuleDate(Attr(t, "start").c_str());
        tr->endDate = CodeRuleDate(Attr(t, "end").c_str());
        if (!first) first = tr;
        ++count;
      }
      std::string tag = Attr(g, "tag");
      for (uint64_t i = 0; i < ex->rules->count; ++i) {
        auto* e = TableAt<MarketRuleEntry>(ex->rules, i);
        if (tag == e->timeTag) {
          e->timeRules = first;
          e->timeRuleCount = count;
        }
      }
    }
    LoadCodeRules(inst, err, Child(m, "CodeRules"), id, ex->rules);
    if (err->code < 0) return;
  }
}

inline void Nothing(CMRInstance&, MRERRINF*, const MrLoadArgs&) {}

inline std::vector<MrLoaderEntry> Loaders() {
  std::vector<MrLoaderEntry> v;
  for (const auto& row : kDataFileRows) {
    MrLoaderFn fn = row.dataId == 5 ? RuleLoader : row.dataId == 20 ? CalendarLoader : Nothing;
    v.push_back({row.dataId, "fixture", fn, nullptr});
  }
  v.push_back({kStepBlockTables, "fixture", Nothing, nullptr});
  v.push_back({kStepGenerateFutures, "futures contracts", futures::GenerateFuturesStep, nullptr});
  v.push_back({kStepContinuousContracts, "continuous contracts", futures::ContinuousContractsStep, nullptr});
  return v;
}

// An instance loaded for appType from a data tree whose MarketRules.xml and notrade_day.txt are
// the given texts (the sample's by default).
struct Loaded {
  mrtest::DataTree tree;
  CMRInstance* inst = nullptr;
  MRERRINF err{};
  explicit Loaded(int32_t appType, const std::string& rules = ReadText(SampleRuleDir() + "/MarketRules.xml"),
                  const std::string& calendar = ReadText(SampleRuleDir() + "/notrade_day.txt"), int32_t baseDate = 0) {
    std::ofstream(tree.rule + "/MarketRules.xml") << rules;
    std::ofstream(tree.rule + "/notrade_day.txt") << calendar;
    std::vector<MrLoaderEntry> entries = Loaders();
    MrLoaderTable table{entries.data(), entries.size()};
    MrScopedLoaders scope(table);
    inst = new CMRInstance();  // takes the fixture loaders
    INITREQ req = tree.Request();
    req.BaseDate = baseDate;
    inst->Init(&err, &req, appType, std::malloc, std::free);
  }
  ~Loaded() { inst->ReleaseRef(); }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

}  // namespace futfix
