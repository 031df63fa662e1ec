// Rule-entry lookups shared by the registration of securities and the rule queries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_tables.h"

class CMRInstance;

// Among the rule entries of the security's market id (from the record, not the code), the first
// whose code prefixes match the security's code (same length, prefix compared without regard to
// case); sets the record's type and extended type from it. No match: type 255, extended type
// 0xFFFF, null.
MarketRuleEntry* MatchMarketRule(const CMRInstance& inst, SecInfo* sec);

// The rule entry of a code: for a futures market the prefix search; otherwise the entry stored
// with the security at registration when the security is known, else the prefix search.
MarketRuleEntry* RuleEntryByCode(const CMRInstance& inst, const char* code, size_t codeLen);

// True for the futures markets ds, gq, sq, zj and zs.
bool IsFuturesMarketId(int32_t marketId);
