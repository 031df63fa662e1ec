// Loaders of the rule XML files: the market rules ("MarketRules.xml", "UsrMarketRules.xml"), the
// special limits and special futures fees ("SpecialZdf.xml", "SpecialFut.xml"), the system
// blocks ("SysBlocks.xml") with the block-table allocation that runs before every load, and the
// records they fill that only the library sees.
//
// Every loader reports through the error record only: a negative code and a text on failure, the
// code left as it was on success (the market-rule loader adds 1 per type warning). Loaders never
// throw; the tables they fill live until the instance unloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_loaders.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/mr_file_loaders.h"

class CMRInstance;

#pragma pack(push, 1)

// Per-symbol price limit (items of m_ppSpecialZDF), sorted by symbol.
struct SpecialLimitRule {
  char symbol[32];
  PriceLimitRule limit;  // event 98, days 0
};
static_assert(sizeof(SpecialLimitRule) == 56);

// Per-symbol futures fee (items of m_ppSpecialFee), sorted by symbol.
struct SpecialFeeRule {
  char symbol[32];
  FeeRule fee;
};
static_assert(sizeof(SpecialFeeRule) == 52);

// Per-symbol futures margin (items of m_ppSpecialEarnest), sorted by symbol.
struct SpecialEarnestRule {
  char symbol[32];
  EarnestRule earnest;
};
static_assert(sizeof(SpecialEarnestRule) == 50);

// Membership rule of a block for one market (items of m_ppExcgSecRule).
struct ExcgSecRule {
  int32_t market;
  int32_t secTypes[100];
  int32_t secTypeCount;
  int32_t secExTypes[100];
  int32_t secExTypeCount;
  int32_t subTypes[100];
  int32_t subTypeCount;
  int32_t miscTypes[100];
  int32_t miscTypeCount;
  uint32_t includeComStatus;
  uint32_t includeUniStatus;
  uint32_t excludeComStatus;
  uint32_t excludeUniStatus;
};
static_assert(sizeof(ExcgSecRule) == 1636);

// Rule of one block of the system blocks file (items of m_ppBlockSecRule).
struct BlockSecRule {
  int32_t blockId;
  char link_id[64];
  ExcgSecRule* markets[5];
  int32_t marketCount;
};
static_assert(sizeof(BlockSecRule) == 112);

#pragma pack(pop)

// ---- the loaders (entries of the loader table) --------------------------------------------------
// Data ids 5 and 18: one market-rule file. The first call that finds no rule table sizes and
// allocates every rule table (twice the counts for AppType 0, leaving room for the user file);
// later calls append.
void LoadMarketRules(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// Data id 36: per-symbol price limits.
void LoadSpecialZdf(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// Data id 37: per-symbol futures fees and margins.
void LoadSpecialFut(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// Driver step 100: sizes the blocks of "SysBlocks.xml" (plus the block dictionary rows) and
// creates the block tables.
void AllocBlockTables(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// Data id 6: the block tree and the rule blocks of "SysBlocks.xml".
void LoadSysBlocks(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);

// The sizing pass of the system blocks file: the number of blocks to reserve (every Item at any
// depth plus eight per classification list); creates m_ppBlockTree and m_ppExcgSecRule. Negative
// err->code on failure.
int64_t LoadBlockTypes(CMRInstance& inst, MRERRINF* err);

// Market id of a two-byte label: (first << 8) | second, both bytes signed.
inline int32_t RuleMarketId(const char* label) { return MarketIdOfLabel(label); }
