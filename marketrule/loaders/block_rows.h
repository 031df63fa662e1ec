// Block loaders: the row callbacks that build the block tree from the block dictionary, fill the
// members and weights of blocks (constituents, one-to-one classification), read the user blocks,
// the classification history and the index membership history, and the block helpers they share
// with the block queries.
//
// All callbacks have the sqlite3_exec form and receive the LoadRowContext of the SQLite layer.
// They return 0 to go on and non-zero to stop the statement; they never write the caller's error
// record. A callback that stops because a table is missing or full sets ctx->stopReason; a
// malformed row is left out (ctx->skipped, ctx->skipReason) and the statement goes on, so one bad
// row never costs the rows after it. The driver turns both into a warning code with a text.
//
// Block records live in the instance's block tables (m_ppBlock, m_ppBlockSecTmp, ...), which the
// block-table step creates before any of these loaders runs. Member lists and weight tables of the
// temporary entries come from the caller's allocator and are released by the reorganisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_tables.h"

class CMRInstance;

// Bounds of the block tree: the blocks one security lists, the children of one block.
inline constexpr uint32_t kMaxSecBlocks = 200;
inline constexpr uint32_t kMaxChildren = 1000;

// Type of the blocks under which the classification trees hang (and of the roots searched by
// level), and the ids of those trees' top blocks: kClassRootBase + folded type * 256.
constexpr int32_t kBlockTypeClassList = 0xD003;
constexpr uint32_t kClassRootBase = 0xD0030000u;
// Type byte of the index blocks of the membership history.
constexpr uint32_t kIndexBlockType = 0x22;

// Block code text to number: at most 6 characters are folded as decimal digits (letters fold as
// if they were digits); a longer text keeps its first 7 decimal digits. The result always fits
// the 24 bits below the type byte; null gives 0.
int32_t ParseBlockCode(const char* text);

// ---- block helpers ------------------------------------------------------------------------------
// The first block with that id, walking m_ppBlock in table order and each block's subtree.
Block* FindBlockById(const CMRInstance& inst, int32_t id);
// Among the blocks of m_ppBlock of type 0xD003, the first child with that id.
Block* FindChildBlockOfType(const CMRInstance& inst, uint32_t id);
// The block `levels` levels above the block with that id, within the trees under the blocks of
// type 0xD003 (levels 1: its parent). Null when the id is not in those trees or the walk leaves
// them.
Block* FindBlockInTree(const CMRInstance& inst, int32_t id, int32_t levels);
// The first temporary entry whose block has that id.
BlockSecTmp* FindBlockSecTmp(const CMRInstance& inst, int32_t id);
// The first temporary entry whose rule record has exactly this link text.
BlockSecTmp* FindBlockSecTmpByRule(const CMRInstance& inst, const char* text);
// True when a block with the id of the entry's block is in the security's block list.
bool IsBlockInSecList(const BlockSecTmp* entry, const SecInfoInner* sec);
// Appends the entry's block to the security's block list (at most 200).
void AddBlockToSecList(const BlockSecTmp* entry, SecInfoInner* sec);
// Makes the security a member of the entry's block: the block joins the security's list and the
// security the entry's member list (created with capacity 100, grown when full), once. False when
// the member list could not be made or grown.
bool AddSecToBlock(CMRInstance& inst, BlockSecTmp* entry, SecInfoInner* sec);
// Appends child to parent's children; false when the parent already has 1000.
bool AddChildBlock(Block* parent, Block* child);
// The link text of a block rule record (its second member).
const char* BlockRuleLinkId(const BlockSecRule* rule);

// ---- row callbacks (SQL table) ------------------------------------------------------------------
int LoadBlockDictRow(void* ctx, int argc, char** argv, char** names);       // data id 12
int LoadBlockConstWideRow(void* ctx, int argc, char** argv, char** names);  // data id 13
int CountSec1to1Block(void* ctx, int argc, char** argv, char** names);      // data id 14, count
int LoadSec1to1BlockRow(void* ctx, int argc, char** argv, char** names);    // data id 14
int LoadUsrBlocksRow(void* ctx, int argc, char** argv, char** names);       // data id 15
int LoadSec1to1HistRow(void* ctx, int argc, char** argv, char** names);     // data id 24
int CountIndexInOut(void* ctx, int argc, char** argv, char** names);        // data id 25, count
int LoadIndexInOutRow(void* ctx, int argc, char** argv, char** names);      // data id 25
struct LoadRowContext;
// After each file of data id 25: closes the last history group.
void FinishIndexInOut(LoadRowContext* ctx);

// Loader of data id 15: the user-block store when it exists (an absent store holds no user
// blocks), else nothing.
struct MrLoadArgs;
void UsrBlocksLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);

// Keeps a user block read at load (the record was allocated with the caller's allocator and is
// owned by m_ppUsrBlockSec afterwards). False, record not kept, when the list cannot grow.
bool KeepUsrBlock(CMRInstance& inst, UsrBlockSec* record);
