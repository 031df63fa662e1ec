// Members of the rule-defined blocks (block types 160 to 175 of "SysBlocks.xml"): a security
// registered with rule matching joins, in the order of the temporary block entries, every such
// block whose rule it meets.
#pragma once

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/rules_loaders.h"

class CMRInstance;

// Block types whose members come from their rule.
constexpr int32_t kFirstRuleBlockType = 160;
constexpr int32_t kLastRuleBlockType = 175;

// True when the security meets the block rule: the rule has no link text, one of its market rules
// (the first with the security's market id) has it, each non-empty list of that market rule holds
// the security's value (types, extended type, sub-type, and the type again for the misc list), a
// non-zero include mask shares a bit with the status word and no exclude mask does. A null rule
// or security never matches.
bool RuleBlockMatches(const BlockSecRule* rule, const SecInfo* sec);

// Joins the registered security to each matching rule block of the instance's temporary block
// entries: the security is appended to the entry's members and the block to the security's block
// list (at most 200), once. Nothing happens once the entries are reorganised into the block index.
// Returns the number of blocks joined.
int32_t JoinRuleBlocks(CMRInstance& inst, SecInfoInner* inner);
