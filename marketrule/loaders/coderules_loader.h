// Code rules of the futures markets: the `CodeRules` section of a market in "MarketRules.xml".
//
// Each `CodeRule` group (attribute `tag`) holds dated listing periods (`Rule`), stop-new ranges
// (`StopNew`) and the special contracts of its first `Include` and first `Exclude` (`Sec`). The
// loader appends them to m_ppSecCodeRule, m_ppStopNewInst, m_ppInSpecialInst and
// m_ppExSpecialInst, and links every rule entry of the market whose code-rule tag equals the
// group's tag to the group's four runs. The contract generator reads the links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_xml.h"

class CMRInstance;
struct PPtrTable;

// Item counts of one market's `CodeRules` section, for sizing the four tables before loading.
struct CodeRuleCounts {
  size_t rules = 0;    // `Rule` children of every `CodeRule`
  size_t stopNew = 0;  // `StopNew` children of every `CodeRule`
  size_t include = 0;  // `Sec` children of every `Include` of every `CodeRule`
  size_t exclude = 0;  // `Sec` children of every `Exclude` of every `CodeRule`
};

// Counts the items of section (the market's first `CodeRules` element, or null: all 0).
CodeRuleCounts CountCodeRules(const MrXmlNode* section);

// Reads section (the market's first `CodeRules` element, or null) into the code-rule tables and
// links the market's rule entries (ruleEntries: its "ppMarketRules" table of MarketRuleEntry).
// Does nothing unless the instance's AppType is 2, 4 or 6. The tables must have been created by
// the caller (sized with CountCodeRules). Failures: code -1 with "NOMEMORY" (listing-period or
// stop-new table missing or full: the section ends, the group is not linked) or "MarketRules.xml
// not have %s" (a required attribute absent or empty: that list of the group ends, the other
// lists and groups are still read). Must not throw.
void LoadCodeRules(CMRInstance& inst, MRERRINF* err, const MrXmlNode* section, int32_t marketId,
                   PPtrTable* ruleEntries);

// A date attribute: every '-' removed, then the decimal integer prefix (atoi). Exposed for tests.
int32_t CodeRuleDate(const char* text);
