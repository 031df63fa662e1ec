/*
 * Fills the code-rule tables from parsed XML and links the market's rule entries to what each
 * group added. CountCodeRules walks the same elements first, so that the caller can size the
 * tables. LoadCodeRules then takes the groups in document order: it notes where each table ends,
 * lets the readers append to it, and stores the address and length of the new stretch in the
 * entries with the group's tag. The entries point into the tables and own nothing, so the tables
 * must outlive them and their records must stay where they are.
 */
#include "marketrule/loaders/coderules_loader.h"

#include <cstring>
#include <string>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"

namespace {

using MrXmlAttr = rapidxml::xml_attribute<char>;

using mrxml_detail::NameIs;

// Text and comment nodes are siblings of the elements in the tree, so the node type is tested
// before the name.
bool IsElement(const MrXmlNode* n, const char* name) {
  return n->type() == rapidxml::node_element && NameIs(n->name(), n->name_size(), name);
}

// The first attribute called name, present even when its value is empty; null when absent.
const MrXmlAttr* FindAttr(const MrXmlNode* node, const char* name) {
  for (const MrXmlAttr* a = node->first_attribute(); a; a = a->next_attribute())
    if (NameIs(a->name(), a->name_size(), name)) return a;
  return nullptr;
}

// Looks at direct children only; a deeper element of that name is not found.
const MrXmlNode* FirstChild(const MrXmlNode* node, const char* name) {
  for (const MrXmlNode* c = node->first_node(); c; c = c->next_sibling())
    if (IsElement(c, name)) return c;
  return nullptr;
}

// The attribute must not be null. Its value is copied by length first, because CodeRuleDate needs
// a terminated text.
int32_t DateOf(const MrXmlAttr* a) {
  std::string text(a->value(), a->value_size());
  return CodeRuleDate(text.c_str());
}

// An absent attribute gives an empty text, so optional members need no test by the callers.
void CopyAttr(char* dst, size_t size, const MrXmlAttr* a) {
  if (a)
    MrCopyText(dst, size, a->value(), a->value_size());
  else
    dst[0] = '\0';
}

// Reads a required attribute: false (code -1 and the message naming it) when absent or empty.
const MrXmlAttr* Required(MRERRINF* err, const MrXmlNode* node, const char* name) {
  const MrXmlAttr* a = FindAttr(node, name);
  if (a && a->value_size() > 0) return a;
  MrError(err, -1, "MarketRules.xml not have %s", name);
  return nullptr;
}

// One run of a group: the position its items start at in their table.
struct Run {
  PPtrTable* table;
  // Number of items the table held before the group was read.
  uint64_t first;
  template <class T>
  T* Items() const {
    return table && table->count > first ? TableAt<T>(table, first) : nullptr;
  }
  // Everything from first to the table's present end counts as the group's, so this is right only
  // while no later group has been read. A table that grew from 12 to 15 items gives 3; an
  // unchanged or missing one gives 0, and Items gives null.
  int32_t Count() const { return table && table->count > first ? static_cast<int32_t>(table->count - first) : 0; }
};

Run Begin(PPtrTable* t) { return Run{t, t ? t->count : 0}; }

// The listing periods of a group. False when the table is missing or full (section ends).
bool ReadRules(MRERRINF* err, const MrXmlNode* group, PPtrTable* table) {
  // Document order is kept in the table. If the second of three periods lacks its end date, the
  // first stays, the second is dropped and the third is not read; the result is still true, so the
  // group is linked with one period.
  for (const MrXmlNode* c = group->first_node(); c; c = c->next_sibling()) {
    if (!IsElement(c, "Rule")) continue;
    auto* r = reinterpret_cast<SecCodeRule*>(NewItem(table, sizeof(SecCodeRule)));
    if (!r) {
      MrError(err, -1, "NOMEMORY");
      return false;
    }
    std::memset(r, 0, sizeof(*r));
    const MrXmlAttr *start, *end, *rule;
    if (!(start = Required(err, c, "start")) || !(end = Required(err, c, "end")) ||
        !(rule = Required(err, c, "code_rule"))) {
      --table->count;  // an incomplete period is not kept
      break;
    }
    r->start = DateOf(start);
    r->end = DateOf(end);
    CopyAttr(r->codeRule, sizeof(r->codeRule), rule);
    CopyAttr(r->lastTrade, sizeof(r->lastTrade), FindAttr(c, "last_trade"));
    CopyAttr(r->listingVars, sizeof(r->listingVars), FindAttr(c, "listing_vars"));
  }
  return true;
}

bool ReadStopNew(MRERRINF* err, const MrXmlNode* group, PPtrTable* table) {
  for (const MrXmlNode* c = group->first_node(); c; c = c->next_sibling()) {
    if (!IsElement(c, "StopNew")) continue;
    auto* r = reinterpret_cast<StopNewRule*>(NewItem(table, sizeof(StopNewRule)));
    if (!r) {
      MrError(err, -1, "NOMEMORY");
      return false;
    }
    std::memset(r, 0, sizeof(*r));
    const MrXmlAttr* start = Required(err, c, "start");
    if (!start) {
      // NewItem has already counted the record, so the count is taken back; otherwise the run
      // would end with an empty range.
      --table->count;
      break;
    }
    r->start = DateOf(start);
    const MrXmlAttr* end = FindAttr(c, "end");
    // The end is optional here: absent or empty is stored as 0, and neither is reported as an
    // error.
    r->end = end && end->value_size() ? DateOf(end) : 0;
    CopyAttr(r->listingVars, sizeof(r->listingVars), FindAttr(c, "listing_vars"));
  }
  return true;
}

// The `Sec` items of the group's first `list` element; a missing or full table ends the list
// quietly.
void ReadSpecial(MRERRINF* err, const MrXmlNode* group, const char* list, PPtrTable* table) {
  const MrXmlNode* parent = FirstChild(group, list);
  if (!parent) return;
  for (const MrXmlNode* c = parent->first_node(); c; c = c->next_sibling()) {
    if (!IsElement(c, "Sec")) continue;
    auto* r = reinterpret_cast<SpecialInstRule*>(NewItem(table, sizeof(SpecialInstRule)));
    if (!r) return;
    std::memset(r, 0, sizeof(*r));
    const MrXmlAttr *start, *end, *code;
    if (!(start = Required(err, c, "start")) || !(end = Required(err, c, "end")) ||
        !(code = Required(err, c, "code"))) {
      // Gives the slot back; the items read before this one remain part of the run.
      --table->count;
      return;
    }
    r->start = DateOf(start);
    r->end = DateOf(end);
    CopyAttr(r->code, sizeof(r->code), code);
  }
}

}  // namespace

int32_t CodeRuleDate(const char* text) {
  if (!text) return 0;
  std::string digits;
  // Dashes do not use up the limit of 64 kept characters. "2024-01-15" becomes "20240115" and then
  // the number 20240115.
  for (const char* p = text; *p && digits.size() < 64; ++p)
    if (*p != '-') digits += *p;
  return static_cast<int32_t>(std::atoi(digits.c_str()));
}

CodeRuleCounts CountCodeRules(const MrXmlNode* section) {
  CodeRuleCounts n;
  if (!section) return n;
  for (const MrXmlNode* g = section->first_node(); g; g = g->next_sibling()) {
    if (!IsElement(g, "CodeRule")) continue;
    n.rules += XmlCountChildren(g, "Rule");
    n.stopNew += XmlCountChildren(g, "StopNew");
    // Every Include and Exclude is counted although only the first of each is loaded, so the
    // result is an upper bound for the tables.
    n.include += XmlCountGrandChildren(g, "Include", "Sec");
    n.exclude += XmlCountGrandChildren(g, "Exclude", "Sec");
  }
  return n;
}

void LoadCodeRules(CMRInstance& inst, MRERRINF* err, const MrXmlNode* section, int32_t marketId,
                   PPtrTable* ruleEntries) {
  (void)marketId;
  int32_t app = inst.appType();
  if (!section || !(app == 2 || app == 4 || app == 6)) return;
  for (const MrXmlNode* g = section->first_node(); g; g = g->next_sibling()) {
    if (!IsElement(g, "CodeRule")) continue;
    const MrXmlAttr* tagAttr = FindAttr(g, "tag");
    if (!tagAttr) return;  // the rest of the section is not read
    // The four positions must be taken before any reader runs, since a run is whatever lies behind
    // its position afterwards.
    Run rules = Begin(inst.m_ppSecCodeRule);
    Run stops = Begin(inst.m_ppStopNewInst);
    Run incl = Begin(inst.m_ppInSpecialInst);
    Run excl = Begin(inst.m_ppExSpecialInst);
    if (!ReadRules(err, g, inst.m_ppSecCodeRule)) return;
    if (!ReadStopNew(err, g, inst.m_ppStopNewInst)) return;
    // Neither special list can end the section: what was read up to a failure is linked with the
    // rest of the group.
    ReadSpecial(err, g, "Include", inst.m_ppInSpecialInst);
    ReadSpecial(err, g, "Exclude", inst.m_ppExSpecialInst);

    size_t tagLen = tagAttr->value_size();
    // A tag that does not fit the entry's field with its terminator can match no entry. The
    // group's records stay in the tables, unlinked.
    if (!ruleEntries || tagLen >= sizeof(MarketRuleEntry::codeRuleTag)) continue;
    // The search does not stop at the first match, because several entries may carry the same tag
    // and then share the runs. A later group with the same tag replaces the links of an earlier
    // one.
    for (uint64_t i = 0; i < ruleEntries->count; ++i) {
      auto* e = TableAt<MarketRuleEntry>(ruleEntries, i);
      // Lengths are compared before the bytes, so a tag that is only the beginning of another does
      // not match.
      if (strnlen(e->codeRuleTag, sizeof(e->codeRuleTag)) != tagLen ||
          std::memcmp(e->codeRuleTag, tagAttr->value(), tagLen) != 0)
        continue;
      e->codeRules = rules.Items<SecCodeRule>();
      e->codeRuleCount = rules.Count();
      e->includeInst = incl.Items<SpecialInstRule>();
      e->includeCount = incl.Count();
      e->excludeInst = excl.Items<SpecialInstRule>();
      e->excludeCount = excl.Count();
      e->stopNew = stops.Items<StopNewRule>();
      e->stopNewCount = stops.Count();
    }
  }
}
