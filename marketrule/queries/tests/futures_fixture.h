// Test instances for the futures contract code: an instance loaded through the load driver from
// a data tree holding a rule file and a calendar (and the sample's markets and type files), with
// the library's loaders of those files, its contract steps (101, 102) and the rule-file loader (a fixture that reads the futures markets' rule
// entries, code prefixes and time rules, and the code rules through LoadCodeRules, while the
// library has none). Every other data set loads nothing.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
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

inline const MrXmlNode* Child(const MrXmlNode* n, const char* name) { return n ? n->first_node(name) : nullptr; }
inline std::string Attr(const MrXmlNode* n, const char* name) {
  const char* v = XmlAttrString(n, name, nullptr);
  return v ? v : "";
}

// Room of m_ppSecCodeRule in the rule fixture (SIZE_MAX: as counted), to provoke a full table.
inline size_t g_codeRuleRoom = SIZE_MAX;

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
      !inst.AllocTable(err, &inst.m_ppSecCodeRule, "m_ppSecCodeRule", std::min(codes.rules, g_codeRuleRoom),
                       sizeof(SecCodeRule)) ||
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

// fixtureRules: the rule fixture reads the rule file even when the library has its own loader.
inline std::vector<MrLoaderEntry> Loaders(bool fixtureRules) {
  std::vector<MrLoaderEntry> v;
  for (const auto& row : kDataFileRows) {
    // The library's own loaders of the rule file and the calendar where it has them; the rule
    // fixture above until the rule-file loader is in.
    const MrLoaderEntry* own = MrBuiltinLoaders().Find(row.dataId);
    bool useOwn = row.dataId == 1 || row.dataId == 3 || row.dataId == 4 || row.dataId == 20 ||
                  (row.dataId == 5 && !fixtureRules);
    if (useOwn && own)
      v.push_back(*own);
    else
      v.push_back({row.dataId, "fixture", row.dataId == 5 ? RuleLoader : Nothing, nullptr});
  }
  v.push_back({kStepBlockTables, "fixture", Nothing, nullptr});
  v.push_back({kStepGenerateFutures, "futures contracts", futures::GenerateFuturesStep, nullptr});
  v.push_back({kStepContinuousContracts, "continuous contracts", futures::ContinuousContractsStep, nullptr});
  return v;
}

inline std::string SampleRules() { return ReadText(SampleRuleDir() + "/MarketRules.xml"); }
inline std::string SampleCalendar() { return ReadText(SampleRuleDir() + "/notrade_day.txt"); }

struct Options {
  std::string rules = SampleRules();
  std::string calendar = SampleCalendar();
  int32_t baseDate = 0;
  bool fixtureRules = false;
  std::vector<MrLoaderEntry> overrides;  // replace the loaders of their ids
};

// Writes the rule file and the calendar of o, and the sample's markets and type files, into tree.
inline void FillTree(const mrtest::DataTree& tree, const Options& o) {
  std::ofstream(tree.rule + "/MarketRules.xml") << o.rules;
  std::ofstream(tree.rule + "/notrade_day.txt") << o.calendar;
  for (const char* name : {"SysMarkets.xml", "MarketTypes.xml", "MarketSubTypes.xml"})
    std::ofstream(tree.rule + "/" + name) << ReadText(SampleRuleDir() + "/" + name);
}

// An instance loaded for appType from a data tree whose MarketRules.xml and notrade_day.txt are
// the given texts (the sample's by default).
struct Loaded {
  mrtest::DataTree tree;
  // The loaders the instance keeps a pointer to (a reload runs them again).
  std::vector<MrLoaderEntry> entries;
  MrLoaderTable table{};
  CMRInstance* inst = nullptr;
  MRERRINF err{};
  explicit Loaded(int32_t appType, const Options& o = Options()) {
    FillTree(tree, o);
    entries = Loaders(o.fixtureRules);
    for (const MrLoaderEntry& e : o.overrides)
      for (MrLoaderEntry& mine : entries)
        if (mine.id == e.id) mine = e;
    table = MrLoaderTable{entries.data(), entries.size()};
    MrScopedLoaders scope(table);
    inst = new CMRInstance();  // takes the loaders above
    INITREQ req = tree.Request();
    req.BaseDate = o.baseDate;
    inst->Init(&err, &req, appType, std::malloc, std::free);
  }
  ~Loaded() { inst->ReleaseRef(); }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

// A futures rule file of one market: rule entries, one time group "T" open since 1990 and the
// CodeRules section (inner XML of each, as given).
inline std::string RuleFile(const std::string& label, const std::string& rules, const std::string& codeRules = "") {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QMXStudio version=\"1.1.1\">\n";
  x += "<Market marketlabel=\"" + label + "\">\n<Rules>\n" + rules + "</Rules>\n";
  x += "<TimeRules><LimitTime tag=\"T\"><MarketTime start=\"19900101\" end=\"99999999\" "
       "desc=\"0900,1130;1330,1500\" type=\"continuous\"/></LimitTime></TimeRules>\n";
  if (!codeRules.empty()) x += "<CodeRules>\n" + codeRules + "</CodeRules>\n";
  x += "</Market>\n</QMXStudio>\n";
  return x;
}

// One futures Rule element: name, product letters (with "####" digits), code_rule, last_trade,
// extra attributes.
inline std::string FutRule(const std::string& name, const std::string& split, const std::string& codeRule,
                           const std::string& lastTrade, const std::string& extra = "") {
  std::string x = "<Rule name=\"" + name + "\" stksplitrule=\"" + split +
                  "\" securitytype=\"FUTURES\" time_tag=\"T\" listing_date=\"19960102\"";
  if (!codeRule.empty()) x += " code_rule=\"" + codeRule + "\"";
  if (!lastTrade.empty()) x += " last_trade=\"" + lastTrade + "\"";
  return x + " " + extra + "/>\n";
}

// The codes GetFutureContractsByProduct answers (all products when product is null).
inline std::vector<std::string> Codes(CMRInstance& inst, const char* product, int32_t date,
                                      int32_t market = futures::kAllFuturesMarkets) {
  std::vector<SecInfo> buf(1000);
  MRERRINF err{};
  int64_t n = product ? inst.GetFutureContractsByProduct(&err, market, product, std::strlen(product), buf.data(),
                                                         buf.size(), date)
                      : inst.GetFutureContracts(&err, market, buf.data(), buf.size(), date);
  std::vector<std::string> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(buf[i].code);
  return out;
}

}  // namespace futfix
