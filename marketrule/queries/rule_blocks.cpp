/*
 * Adds one security to the blocks whose membership is computed from rules. JoinRuleBlocks walks
 * the temporary block entries and asks RuleBlockMatches about each candidate; that picks one
 * market rule, runs its lists through ListAdmits, then tests the status masks.
 */
#include "marketrule/queries/rule_blocks.h"

#include <cstring>

#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/block_rows.h"

namespace {

// A count of zero or less sets no condition and admits every value; otherwise at most 100 ids are
// read.
bool ListAdmits(const int32_t* ids, int32_t count, uint32_t value) {
  if (count <= 0) return true;
  if (count > 100) count = 100;
  for (int32_t i = 0; i < count; ++i)
    if (static_cast<uint32_t>(ids[i]) == value) return true;
  return false;
}

}  // namespace

bool RuleBlockMatches(const BlockSecRule* rule, const SecInfo* sec) {
  if (!rule || !sec) return false;
  if (rule->link_id[0] != '\0') return false;  // members come from the block dictionary instead
  const ExcgSecRule* m = nullptr;
  const int32_t n = rule->marketCount < 5 ? rule->marketCount : 5;
  // The search stops at the first rule for the market, so a later one with the same id is not
  // tried even if this one refuses the security.
  for (int32_t i = 0; i < n && !m; ++i)
    if (rule->markets[i] && static_cast<uint32_t>(rule->markets[i]->market) == sec->MarketId) m = rule->markets[i];
  if (!m) return false;
  if (!ListAdmits(m->secTypes, m->secTypeCount, sec->SecurityType)) return false;
  if (!ListAdmits(m->secExTypes, m->secExTypeCount, sec->ExType)) return false;
  if (!ListAdmits(m->subTypes, m->subTypeCount, sec->SubType)) return false;
  if (!ListAdmits(m->miscTypes, m->miscTypeCount, sec->SecurityType)) return false;
  // An include mask of 0x6 accepts status 0x4 and refuses 0x8.
  if (m->includeComStatus != 0 && (m->includeComStatus & sec->ComStatus) == 0) return false;
  if (m->includeUniStatus != 0 && (m->includeUniStatus & sec->UniStatus) == 0) return false;
  if ((m->excludeComStatus & sec->ComStatus) != 0) return false;
  if ((m->excludeUniStatus & sec->UniStatus) != 0) return false;
  return true;
}

int32_t JoinRuleBlocks(CMRInstance& inst, SecInfoInner* inner) {
  PPtrTable* t = inst.m_ppBlockSecTmp;
  if (!t || !inner || !inner->security) return 0;
  int32_t joined = 0;
  for (uint64_t i = 0; i < t->count; ++i) {
    auto* e = TableAt<BlockSecTmp>(t, i);
    if (!e->block || !e->rule) continue;
    if (e->block->type < kFirstRuleBlockType || e->block->type > kLastRuleBlockType) continue;
    if (!RuleBlockMatches(e->rule, inner->security)) continue;
    if (IsBlockInSecList(e, inner)) continue;
    // A refused add is not counted, and the walk goes on.
    if (AddSecToBlock(inst, e, inner)) ++joined;
  }
  return joined;
}
