/*
 * Turns rows of SQLite queries into an in-memory block tree and hangs securities, weights, user
 * blocks and history on it. The row functions are query callbacks that share a LoadRowContext and
 * return 0 to go on or 1 to end the query. Dictionary rows have to come first: they create the
 * blocks and the BlockSecTmp entries that member, classification and index rows look up by id.
 * That id carries the type in its top byte and the parsed code in the lower 24 bits. Between rows
 * the context keeps the current parent of the tree and the open index history group.
 */
#include "marketrule/loaders/block_rows.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/sqlite_layer.h"
#include "marketrule/queries/user_blocks.h"

namespace {

constexpr int kMaxTreeDepth = 64;       // deeper trees are not searched further
constexpr int64_t kMaxTableRows = 10000000;  // bound on sizes read from a database

LoadRowContext* Ctx(void* p) { return static_cast<LoadRowContext*>(p); }

// A column past the end of the row and an SQL NULL both come back as nullptr, so callers need one
// test for either case.
const char* Col(int argc, char** argv, int i) { return i < argc && argv ? argv[i] : nullptr; }

// Returns 0 so that one bad row does not end the query; the count grows with each skipped row
// while the reason is that of the latest one.
int SkipBlockRow(LoadRowContext* ctx, const char* reason) {
  ++ctx->skipped;
  ctx->skipReason = reason;
  return 0;
}

// The nonzero return makes the SQLite callback abort the query, so no later row is seen. Row
// functions that return a plain 1 leave stopReason untouched.
int Stop(LoadRowContext* ctx, const char* reason) {
  ctx->stopReason = reason;
  return 1;
}

// Locale-independent decimal value: optional blanks and '+', then a floating text; 0 without one.
double ParseDouble(const char* text) {
  if (!text) return 0.0;
  while (*text == ' ' || *text == '\t') ++text;
  // from_chars does not accept a leading plus sign, so it is stepped over here. Text that is no
  // number leaves v at 0, and anything after the number is ignored: "+1.5x" gives 1.5.
  if (*text == '+') ++text;
  double v = 0.0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// A bounded size read from a count column.
int64_t SizeOf(const char* text) { return std::clamp<int64_t>(MrParseI64(text), 0, kMaxTableRows); }

// Depth-first search that tests a block before its children. The depth limit also ends the
// recursion if the links ever form a loop, and childCount is capped so that the children array is
// not overrun.
Block* FindInSubtree(Block* b, int32_t id, int depth) {
  if (!b || depth > kMaxTreeDepth) return nullptr;
  if (b->id == id) return b;
  for (uint32_t i = 0; i < b->childCount && i < kMaxChildren; ++i)
    if (Block* f = FindInSubtree(b->children[i], id, depth + 1)) return f;
  return nullptr;
}

// The block whose child has the id, searched below b.
Block* FindParentInSubtree(Block* b, int32_t id, int depth) {
  // Tests children rather than b itself, so the id of the starting block is not found at this
  // level; a caller that passes a root gets nullptr for the root's own id.
  if (!b || depth > kMaxTreeDepth) return nullptr;
  for (uint32_t i = 0; i < b->childCount && i < kMaxChildren; ++i) {
    Block* c = b->children[i];
    if (!c) continue;
    if (c->id == id) return b;
    if (Block* f = FindParentInSubtree(c, id, depth + 1)) return f;
  }
  return nullptr;
}

SecInfoInner* FindOrAddSecurity(CMRInstance& inst, const char* code) {
  // The length is bounded at 32 because the text may be longer than a code can be; both callers in
  // the row functions reject codes above 31 characters beforehand.
  size_t len = strnlen(code, 32);
  SecInfoInner* inner = inst.FindRegistered(code, len);
  if (!inner) inner = inst.AddSecurity(code, len);
  return inner;
}

BlockSecTmp* NewTmpEntry(CMRInstance& inst, Block* block) {
  auto* e = reinterpret_cast<BlockSecTmp*>(NewItem(inst.m_ppBlockSecTmp, sizeof(BlockSecTmp)));
  if (!e) return nullptr;
  // Later code tests members, weights, rule and history for null to decide whether they exist, so
  // a new entry has to start zeroed.
  std::memset(e, 0, sizeof(*e));
  e->block = block;
  return e;
}

}  // namespace

// ---- block codes --------------------------------------------------------------------------------

int32_t ParseBlockCode(const char* text) {
  if (!text) return 0;
  size_t len = strnlen(text, 4096);
  // Up to six characters are folded as decimal digits, whatever they are. "000300" gives 300, and
  // "A1" gives 171, because 'A' counts as 65 - 48 = 17 and 17 * 10 + 1 = 171.
  if (len <= 6) {
    int64_t value = 0;
    for (size_t i = 0; i < len; ++i)
      value = value * 10 + (static_cast<int64_t>(static_cast<unsigned char>(text[i])) - '0');
    // Letters fold as digits; keep the result out of the type byte.
    return static_cast<int32_t>(static_cast<uint64_t>(value) & 0xFFFFFFu);
  }
  // Longer texts keep only their first seven digits and drop other characters: "BK0001234" gives
  // 1234. Seven digits reach at most 9999999, which is below 2^24, so the type byte stays free
  // here too.
  char digits[8];
  size_t n = 0;
  for (size_t i = 0; i < len && n < 7; ++i)
    if (text[i] >= '0' && text[i] <= '9') digits[n++] = text[i];
  digits[n] = '\0';
  return MrAtoi(digits);
}

// ---- block helpers ------------------------------------------------------------------------------

Block* FindBlockById(const CMRInstance& inst, int32_t id) {
  PPtrTable* t = inst.m_ppBlock;
  if (!t) return nullptr;
  // Blocks made from the dictionary are items of this table as well as children of others, so a
  // hit may come from the table item itself or from a subtree searched earlier.
  for (uint64_t i = 0; i < t->count; ++i)
    if (Block* f = FindInSubtree(TableAt<Block>(t, i), id, 0)) return f;
  return nullptr;
}

// Looks only at the direct children of class-list blocks, not deeper. LoadBlockDictRow uses it to
// find the top block of a classification.
Block* FindChildBlockOfType(const CMRInstance& inst, uint32_t id) {
  PPtrTable* t = inst.m_ppBlock;
  if (!t) return nullptr;
  for (uint64_t i = 0; i < t->count; ++i) {
    Block* b = TableAt<Block>(t, i);
    if (b->type != kBlockTypeClassList) continue;
    for (uint32_t k = 0; k < b->childCount && k < kMaxChildren; ++k)
      if (b->children[k] && static_cast<uint32_t>(b->children[k]->id) == id) return b->children[k];
  }
  return nullptr;
}

// Climbs the given number of levels from the block with the id: 1 gives its parent, 2 its
// grandparent. There are no parent links, so each step searches again from the root.
Block* FindBlockInTree(const CMRInstance& inst, int32_t id, int32_t levels) {
  PPtrTable* t = inst.m_ppBlock;
  if (!t || levels < 1) return nullptr;
  for (uint64_t i = 0; i < t->count; ++i) {
    Block* root = TableAt<Block>(t, i);
    if (root->type != kBlockTypeClassList) continue;
    Block* p = FindParentInSubtree(root, id, 0);
    if (!p) continue;
    // The root has no parent in its own tree, so a climb past it ends in nullptr instead of going
    // on in another tree.
    for (int32_t step = 1; step < levels && p; ++step) p = p == root ? nullptr : FindParentInSubtree(root, p->id, 0);
    return p;
  }
  return nullptr;
}

BlockSecTmp* FindBlockSecTmp(const CMRInstance& inst, int32_t id) {
  PPtrTable* t = inst.m_ppBlockSecTmp;
  if (!t) return nullptr;
  for (uint64_t i = 0; i < t->count; ++i) {
    auto* e = TableAt<BlockSecTmp>(t, i);
    // Linear search by block id; the first entry wins, and entries without a block are passed
    // over.
    if (e->block && e->block->id == id) return e;
  }
  return nullptr;
}

// The result points into the rule record and lives no longer than it. The 64 bytes need not hold a
// terminator, which is why FindBlockSecTmpByRule measures them before it compares.
const char* BlockRuleLinkId(const BlockSecRule* rule) {
  // Layout of the rule record: int32 block id, then the 64-byte link text.
  return rule ? reinterpret_cast<const char*>(rule) + sizeof(int32_t) : "";
}

BlockSecTmp* FindBlockSecTmpByRule(const CMRInstance& inst, const char* text) {
  PPtrTable* t = inst.m_ppBlockSecTmp;
  if (!t || !text || !*text) return nullptr;
  for (uint64_t i = 0; i < t->count; ++i) {
    auto* e = TableAt<BlockSecTmp>(t, i);
    if (!e->rule) continue;
    const char* link = BlockRuleLinkId(e->rule);
    if (strnlen(link, 64) < 64 && std::strcmp(link, text) == 0) return e;
  }
  return nullptr;
}

// Membership is read from the security's own block list, which is capped at kMaxSecBlocks, rather
// than from the block's member table. Blocks are compared by id, not by pointer.
bool IsBlockInSecList(const BlockSecTmp* entry, const SecInfoInner* sec) {
  if (!entry || !entry->block || !sec) return false;
  for (uint32_t i = 0; i < sec->blockCount && i < kMaxSecBlocks; ++i)
    if (sec->blocks[i] && sec->blocks[i]->id == entry->block->id) return true;
  return false;
}

void AddBlockToSecList(const BlockSecTmp* entry, SecInfoInner* sec) {
  if (!entry || !entry->block || !sec || sec->blockCount >= kMaxSecBlocks) return;
  sec->blocks[sec->blockCount++] = entry->block;
}

// Links both ways: the security goes into the block's member table and the block into the
// security's list. True means the security is a member, whether it was added now or before.
bool AddSecToBlock(CMRInstance& inst, BlockSecTmp* entry, SecInfoInner* sec) {
  if (!entry || !sec || !sec->security) return false;
  if (IsBlockInSecList(entry, sec)) return true;  // already a member
  if (!entry->members) {
    entry->members = new (std::nothrow)
        BasePPtr<SecInfo*>("ppSecInfo", 100, inst.callerMalloc(), inst.callerFree(), false);
    if (!entry->members) return false;
    // The object can exist while its item array could not be allocated; it is then deleted and the
    // pointer reset, so that a later call tries again instead of using an empty shell.
    if (!entry->members->items()) {
      delete entry->members;
      entry->members = nullptr;
      return false;
    }
  }
  // The push comes first, so a failed one leaves no back link in the security claiming a
  // membership the block does not have.
  if (!entry->members->Push(sec->security)) return false;
  AddBlockToSecList(entry, sec);
  return true;
}

// Appends without looking for duplicates; the order of calls is the order of the children. A full
// parent is left unchanged and gives false.
bool AddChildBlock(Block* parent, Block* child) {
  if (!parent || !child || parent->childCount >= kMaxChildren) return false;
  parent->children[parent->childCount++] = child;
  return true;
}

// Creates the list on first use and stores the pointer itself, not a copy of the record, so the
// record has to outlive its place in the list.
bool KeepUsrBlock(CMRInstance& inst, UsrBlockSec* record) {
  if (!record) return false;
  if (!inst.m_ppUsrBlockSec && !EnsureBasePPtr<UsrBlockSec*>(nullptr, &inst.m_ppUsrBlockSec, "m_ppUsrBlockSec", 16,
                                                             true, inst.callerMalloc(), inst.callerFree()))
    return false;
  return inst.m_ppUsrBlockSec->Push(record);
}

// User blocks are optional: a missing path, or one that is not a regular file, ends the load
// without an error being written.
void UsrBlocksLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  struct stat st;
  if (!args.path || stat(args.path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  SqlDataLoader(inst, err, args);
}

// ---- block dictionary (data id 12) --------------------------------------------------------------

int LoadBlockDictRow(void* p, int argc, char** argv, char**) {
  LoadRowContext* ctx = Ctx(p);
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return 1;
  const char* typeText = Col(argc, argv, 0);
  const char* levelText = Col(argc, argv, 1);
  const char* code = Col(argc, argv, 2);
  if (!typeText || !levelText || !code) return SkipBlockRow(ctx, "block_dict row without type, qmx_typ_i8 or blk_id_str");
  const int32_t T = MrAtoi(typeText);
  const int32_t L = MrAtoi(levelText);
  const char* nextText = Col(argc, argv, 7);
  const int32_t N = nextText ? MrAtoi(nextText) : -1;
  const char* dateText = Col(argc, argv, 8);
  const int32_t date = dateText ? MrAtoi(dateText) : 0;
  // The type goes above the 24 bits of the code. Type 6 with code "000300" gives 6 * 16777216 +
  // 300 = 100663596. The arithmetic is unsigned so that large types do not overflow a signed
  // value.
  const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(ParseBlockCode(code)) + (static_cast<uint32_t>(T) << 24));

  // Without block tables (the block-table step did not run) the dictionary has nowhere to go.
  if (!inst->m_ppBlock) return 1;
  // Only a reload searches for an existing block, which is then updated in place so that pointers
  // to it stay valid. A first load appends a block for each accepted row.
  Block* block = ctx->reload ? FindBlockById(*inst, id) : nullptr;
  const bool found = block != nullptr;
  if (!block) {
    if (!inst->m_ppBlock) return Stop(ctx, "m_ppBlock does not exist");
    block = reinterpret_cast<Block*>(NewItem(inst->m_ppBlock, sizeof(Block)));
    if (!block) return Stop(ctx, "m_ppBlock is full");
    std::memset(block, 0, sizeof(*block));
    block->id = id;
  }
  block->type = L;
  const char* order = Col(argc, argv, 4);
  block->displayOrder = order ? MrAtoi(order) : 0;
  block->date = date;
  std::memset(block->name, 0, sizeof(block->name));
  CopyNameColumn(block->name, sizeof(block->name), Col(argc, argv, 3));

  const char* hq = Col(argc, argv, 5);
  // A null or empty column leaves the symbol as it was, which matters on a reload.
  if (hq && *hq) {
    std::memset(block->hq_symbol, 0, sizeof(block->hq_symbol));
    MrCopyText(block->hq_symbol, sizeof(block->hq_symbol), hq);
    SecInfoInner* inner = inst->FindSecInner(block->hq_symbol, strnlen(block->hq_symbol, 31));
    if (inner && inner->security) {
      // The quote symbol is already a known security, so it only receives the id of its block.
      inner->security->hqBlockId = static_cast<uint32_t>(id);
    } else if (inst->appType() == 2 || inst->appType() == 4) {
      // Quote securities of blocks are made here only by a shared-memory host, which this build
      // does not run (its instances refuse InitMode 1).
    } else {
      auto* sec = inst->NewSecRecord(block->hq_symbol, sizeof(block->hq_symbol));
      if (!sec) return Stop(ctx, inst->m_ppSecInfo ? "m_ppSecInfo is full" : "m_ppSecInfo does not exist");
      MrCopyText(sec->code, sizeof(sec->code), block->hq_symbol);
      MrCopyText(sec->name, sizeof(sec->name), block->name);
      sec->SecurityType = 65;
      sec->hqBlockId = static_cast<uint32_t>(id);
      sec->MarketId = MarketIdOfCode(sec->code);
      // When the security cannot be registered, lowering the count gives back the record just
      // taken from m_ppSecInfo.
      if (!inst->AddSecInner(sec, strnlen(sec->code, 31), false)) --inst->m_ppSecInfo->count;
    }
  }
  // Here an empty text clears the old symbols and only NULL keeps them, unlike the quote symbol
  // above.
  const char* more = Col(argc, argv, 6);
  if (more) {
    std::memset(block->more_hq_symbols, 0, sizeof(block->more_hq_symbols));
    MrCopyText(block->more_hq_symbols, sizeof(block->more_hq_symbols), more);
  }
  if (found) return 0;  // a known block keeps its place in the tree

  // Rows arrive in tree order, and N is the level of the row that follows, or -1 when there is
  // none. Comparing L with N tells whether this block is a leaf and which parent the next row
  // needs. linkTo is fixed before ctx->parent moves, so the block goes under the parent that was
  // current on entry.
  Block* parent = ctx->parent;
  Block* linkTo = parent;
  bool leaf;
  if (!parent) {
    // The first row of a classification finds its top block by an id made from the type: for T = 6
    // it is kClassRootBase + 1536.
    Block* root = FindChildBlockOfType(*inst, kClassRootBase + static_cast<uint32_t>(T) * 256u);
    if (!root) return SkipBlockRow(ctx, "block_dict row whose classification top block is missing");
    linkTo = root;
    if (L == N) {
      ctx->parent = root;
      leaf = true;
    } else if (N != -1) {
      ctx->parent = block;
      leaf = false;
    } else {
      leaf = true;
    }
  } else {
    leaf = L == N;
    if (L < N) {
      // The next row lies deeper, so this block becomes its parent and is no leaf.
      ctx->parent = block;
    } else if (L > N) {
      // The next row lies higher, so the parent moves up by the difference. With L = 3 and N = 2
      // it becomes the parent of the current one; with N = 1 it goes up two. After the last row it
      // is cleared, and the next row starts from a top block again.
      ctx->parent = N == -1 ? nullptr : FindBlockInTree(*inst, parent->id, L - N);
      leaf = true;
    }
  }
  if (!AddChildBlock(linkTo, block)) return Stop(ctx, "a block already has 1000 child blocks");
  // Only leaves get an entry here, so constituent and classification rows that name an inner block
  // by its id find none for it.
  if (leaf) {
    if (!inst->m_ppBlockSecTmp) return Stop(ctx, "m_ppBlockSecTmp does not exist");
    if (!NewTmpEntry(*inst, block)) return Stop(ctx, "m_ppBlockSecTmp is full");
  }
  return 0;
}

// ---- constituents and weights (data id 13) ------------------------------------------------------

int LoadBlockConstWideRow(void* p, int argc, char** argv, char**) {
  LoadRowContext* ctx = Ctx(p);
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return 1;
  const char* typeText = Col(argc, argv, 0);
  const char* code = Col(argc, argv, 1);
  const char* symbols = Col(argc, argv, 2);
  const char* weightsText = Col(argc, argv, 3);
  if (!typeText || !code || !symbols)
    return SkipBlockRow(ctx, "block_const_wide row without qmx_typ_i8, blk_id_str or symbols");

  if (!inst->m_ppBlockSecTmp) return 1;  // no block takes members (no block tables)
  const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(ParseBlockCode(code)) +
                                          (static_cast<uint32_t>(MrAtoi(typeText)) << 24));
  BlockSecTmp* e1 = FindBlockSecTmp(*inst, id);
  // An entry can also be reached through its rule, whose link text has the form type, bar, code,
  // such as "6|000300". The texts are used as they stand in the row, without parsing.
  std::string ruleName = std::string(typeText) + "|" + code;
  BlockSecTmp* e2 = FindBlockSecTmpByRule(*inst, ruleName.c_str());
  // One entry found both ways must be filled once only; two different entries both receive the
  // securities of the row.
  if (e2 == e1) e2 = nullptr;
  if (!e1 && !e2) return 0;  // a block the tree does not hold

  std::vector<std::string> codes = StrSplit(symbols, ',');
  std::vector<std::string> weights;
  if (weightsText) weights = StrSplit(weightsText, ',');
  const bool withWeights = weightsText != nullptr;
  if (codes.empty()) return SkipBlockRow(ctx, "block_const_wide row without symbols");
  // Weights belong to symbols by position, so a differing count leaves no way to pair them and the
  // whole row is skipped before any entry changes.
  if (withWeights && weights.size() != codes.size())
    return SkipBlockRow(ctx, "block_const_wide row whose weights do not match its symbols");

  BlockSecTmp* entries[2] = {e1, e2};
  for (BlockSecTmp* e : entries) {
    if (!e) continue;
    if (!e->members) {
      // Sized for this row's symbols, since one wide row lists the constituents of the block.
      e->members = new (std::nothrow)
          BasePPtr<SecInfo*>("ppSecInfo", codes.size(), inst->callerMalloc(), inst->callerFree(), false);
      if (!e->members || !e->members->items()) {
        delete e->members;
        e->members = nullptr;
        return Stop(ctx, "NOMEMORY: ppSecInfo");
      }
    }
    if (withWeights && !e->weights) {
      e->weights = CreateTable("ppSecsWeights", codes.size(), sizeof(SecWeight), inst->callerMalloc(),
                               inst->callerFree());
      if (!e->weights) return Stop(ctx, "NOMEMORY: ppSecsWeights");
    }
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    int32_t weight = 0;
    if (withWeights) {
      // Weights are stored as integers in units of 1/100000: "1.25" becomes 125000. Values outside
      // the int32 range are held at its ends, so "30000" gives INT32_MAX, because converting such
      // a double directly would be undefined.
      double w = ParseDouble(weights[i].c_str()) * 100000.0;
      weight = w >= 2147483647.0 ? INT32_MAX : w <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(w);
    }
    if (codes[i].empty() || codes[i].size() > 31) continue;
    SecInfoInner* sec = FindOrAddSecurity(*inst, codes[i].c_str());
    if (!sec || !sec->security) continue;
    for (BlockSecTmp* e : entries) {
      // This test must come before the weight is stored. AddSecToBlock also accepts an existing
      // member quietly, but by then a second weight would have been added for it.
      if (!e || IsBlockInSecList(e, sec)) continue;
      if (withWeights) {
        if (auto* w = reinterpret_cast<SecWeight*>(NewItem(e->weights, sizeof(SecWeight)))) {
          w->security = sec->security;
          w->weight = weight;
        }
      }
      if (!AddSecToBlock(*inst, e, sec)) return Stop(ctx, "NOMEMORY: ppSecInfo");
    }
  }
  return 0;
}

// ---- one-to-one classification (data id 14) -----------------------------------------------------

int CountSec1to1Block(void* p, int argc, char** argv, char**) {
  LoadRowContext* ctx = Ctx(p);
  ++ctx->rows;
  if (!ctx->instance) return 1;
  const char* type = Col(argc, argv, 0);
  const char* value = Col(argc, argv, 1);
  const char* count = Col(argc, argv, 2);
  // Only a reload can end the query here, at the first row with a type, a value and a nonzero
  // count; on a first load such rows change nothing.
  return (ctx->reload && type && value && count && MrAtoi(count) != 0) ? 1 : 0;
}

int LoadSec1to1BlockRow(void* p, int argc, char** argv, char**) {
  LoadRowContext* ctx = Ctx(p);
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return 1;
  const char* symbol = Col(argc, argv, 0);
  if (!inst->m_ppBlockSecTmp) return 1;  // no block takes members (no block tables)
  if (!symbol || !*symbol || strnlen(symbol, 32) > 31) return SkipBlockRow(ctx, "sec_1to1_block row without a valid symbol");
  SecInfoInner* sec = FindOrAddSecurity(*inst, symbol);
  if (!sec) return 0;
  static const uint32_t kTypes[] = {6, 1, 4, 12, 9};  // ind_sw, ind_tdx, ind_cnsec, region_cn, ind_zx
  for (int c = 0; c < 5; ++c) {
    const char* value = Col(argc, argv, c + 1);
    if (!value || !*value) continue;
    // Column c + 1 holds a code of type kTypes[c], so the order of the array must follow the
    // columns of the query. Column 3 with "000012" is type 4 and gives 4 * 16777216 + 12 =
    // 67108876.
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(ParseBlockCode(value)) + (kTypes[c] << 24));
    BlockSecTmp* e = FindBlockSecTmp(*inst, id);
    // A code without an entry is passed over, and the other classifications of the same security
    // are still applied.
    if (!e) continue;
    if (!AddSecToBlock(*inst, e, sec)) return Stop(ctx, "NOMEMORY: ppSecInfo");
  }
  return 0;
}

// ---- user blocks (data id 15) -------------------------------------------------------------------

int LoadUsrBlocksRow(void* p, int argc, char** argv, char** names) {
  LoadRowContext* ctx = Ctx(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return 1;
  // The first row creates the list with ten times the counted rows as its size, so 12 rows give
  // 120. A count of 0 returns before rows is raised, so the next row would come through here
  // again.
  if (ctx->rows == 0) {
    int64_t count = SizeOf(Col(argc, argv, 9));
    if (count == 0) return 0;
    if (!inst->m_ppUsrBlockSec &&
        !EnsureBasePPtr<UsrBlockSec*>(nullptr, &inst->m_ppUsrBlockSec, "m_ppUsrBlockSec",
                                      static_cast<size_t>(count) * 10, true, inst->callerMalloc(),
                                      inst->callerFree()))
      return Stop(ctx, "NOMEMORY: m_ppUsrBlockSec");
  }
  ++ctx->rows;
  // The caller's allocator is used because a kept record stays in the instance, and the caller's
  // free function has to match it below.
  auto* rec = static_cast<UsrBlockSec*>(inst->callerMalloc()(sizeof(UsrBlockSec)));
  if (!rec) return 0;
  std::memset(rec, 0, sizeof(*rec));
  // Fields are matched by column name, not by position, so the column order does not matter.
  // Unknown names are ignored and NULL values leave the field zeroed.
  for (int i = 0; i < argc && names; ++i) {
    const char* v = argv[i];
    const char* n = names[i];
    if (!v || !n) continue;
    if (std::strcmp(n, "id") == 0)
      rec->id = static_cast<int32_t>(MrParseU32(v));
    else if (std::strcmp(n, "order") == 0)
      rec->order = static_cast<int32_t>(MrParseU32(v));
    else if (std::strcmp(n, "securityid") == 0)
      MrCopyText(rec->securityid, sizeof(rec->securityid), v);
    else if (std::strcmp(n, "wizardkey") == 0)
      MrCopyText(rec->wizardkey, sizeof(rec->wizardkey), v);
    else if (std::strcmp(n, "namecolor") == 0)
      MrCopyText(rec->namecolor, sizeof(rec->namecolor), v);
    else if (std::strcmp(n, "tagcolor") == 0)
      MrCopyText(rec->tagcolor, sizeof(rec->tagcolor), v);
    else if (std::strcmp(n, "component") == 0)
      MrCopyText(rec->component, sizeof(rec->component), v);
    else if (std::strcmp(n, "args") == 0) {
      if (*v) MrCopyText(rec->args, sizeof(rec->args), v);
    } else if (std::strcmp(n, "name") == 0)
      CopyNameColumn(rec->name, sizeof(rec->name), v);
    else if (std::strcmp(n, "shortname") == 0) {
      if (*v) CopyNameColumn(rec->shortname, sizeof(rec->shortname), v);
    }
  }
  MRERRINF why{};
  // The result decides who owns the record: a kept one now belongs to the instance and must not be
  // freed, while a merged or refused one is still ours to release.
  switch (AddUsrBlock(*inst, &why, rec, true)) {
    case UsrBlockAdded::kKept:
      return 0;
    case UsrBlockAdded::kMerged:
      inst->callerFree()(rec);
      return 0;
    case UsrBlockAdded::kFailed:
      break;
  }
  inst->callerFree()(rec);
  // Lack of memory ends the whole load, while any other refusal concerns this record alone and
  // only skips it.
  if (why.code == -7 || std::strncmp(why.msg, "NOMEMORY", 8) == 0) return Stop(ctx, "NOMEMORY: user blocks");
  return SkipBlockRow(ctx, "UsrBlocks row that is not a user block");
}

// ---- classification history (data id 24) --------------------------------------------------------

int LoadSec1to1HistRow(void* p, int argc, char** argv, char**) {
  LoadRowContext* ctx = Ctx(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return 1;
  // The first row carries the total in column 5, and the table is made once from it; an existing
  // table is reused. Without a positive total there is nothing to size it by, so the load stops.
  if (ctx->rows == 0 && !inst->m_ppIndustry) {
    int64_t total = SizeOf(Col(argc, argv, 5));
    MRERRINF scratch{};
    if (total <= 0 || !inst->AllocTable(&scratch, &inst->m_ppIndustry, "m_ppIndustry", static_cast<size_t>(total),
                                        sizeof(IndustryChange)))
      return Stop(ctx, "NOMEMORY: m_ppIndustry");
  }
  ++ctx->rows;
  const char* type = Col(argc, argv, 0);
  const char* symbol = Col(argc, argv, 1);
  const char* newBlock = Col(argc, argv, 4);
  if (!symbol || !*symbol) return SkipBlockRow(ctx, "sec_1to1_hist row without symbol");
  // The type is needed for the top byte of the block id. A row without a new block may lack it,
  // and its blockId stays 0.
  if (newBlock && !type) return SkipBlockRow(ctx, "sec_1to1_hist row of a classification outside types 1 to 11");
  auto* rec = reinterpret_cast<IndustryChange*>(NewItem(inst->m_ppIndustry, sizeof(IndustryChange)));
  if (!rec) return SkipBlockRow(ctx, "m_ppIndustry is full");
  std::memset(rec, 0, sizeof(*rec));
  if (newBlock)
    rec->blockId = static_cast<int32_t>(static_cast<uint32_t>(ParseBlockCode(newBlock)) +
                                        (static_cast<uint32_t>(MrAtoi(type)) << 24));
  MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
  if (const char* d = Col(argc, argv, 2)) rec->change_date = MrParseU32(d);
  if (const char* t = Col(argc, argv, 3)) rec->qmx_typ_i8 = MrParseU32(t);
  return 0;
}

// ---- index membership history (data id 25) ------------------------------------------------------

int CountIndexInOut(void* p, int argc, char** argv, char**) {
  LoadRowContext* ctx = Ctx(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return 1;
  // An existing table is kept, because history pointers of the block entries may point into it.
  if (inst->m_ppHistBlocks) return 0;
  int64_t n = SizeOf(Col(argc, argv, 0));
  if (n <= 0) return 0;
  MRERRINF scratch{};
  if (!inst->AllocTable(&scratch, &inst->m_ppHistBlocks, "m_ppHistBlocks", static_cast<size_t>(n), sizeof(HistBlock)))
    return Stop(ctx, "NOMEMORY: m_ppHistBlocks");
  return 0;
}

namespace {

void CloseIndexGroup(LoadRowContext* ctx) {
  CMRInstance* inst = ctx->instance;
  auto* first = static_cast<HistBlock*>(ctx->historyGroup);
  if (!inst || !first || ctx->groupBlockId == 0) return;
  Block* b = FindBlockById(*inst, ctx->groupBlockId);
  if (!b) return;
  BlockSecTmp* e = FindBlockSecTmp(*inst, ctx->groupBlockId);
  // An index may have no entry yet, since only leaves of the dictionary were given one.
  if (!e) e = inst->m_ppBlockSecTmp ? NewTmpEntry(*inst, b) : nullptr;
  if (!e) return;
  e->block = b;
  // The entry borrows a run of records inside m_ppHistBlocks and does not own them, so that table
  // must neither move nor be freed while the entry is in use.
  e->history = first;
  e->historyCount = ctx->historyLen;
}

}  // namespace

// A group is otherwise closed only when a row with another code text arrives, so this has to be
// called once more after the last row or the last group is never attached.
void FinishIndexInOut(LoadRowContext* ctx) {
  if (!ctx) return;
  CloseIndexGroup(ctx);
  ctx->historyGroup = nullptr;
  ctx->historyLen = 0;
  ctx->historyReserved = 0;
  ctx->groupBlockId = 0;
}

int LoadIndexInOutRow(void* p, int argc, char** argv, char**) {
  LoadRowContext* ctx = Ctx(p);
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return 1;
  const char* code = Col(argc, argv, 0);
  const char* symbol = Col(argc, argv, 1);
  if (!code || !symbol || !*symbol) return SkipBlockRow(ctx, "index_in_out row without blk_id_str or symbol");
  const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(ParseBlockCode(code)) + (kIndexBlockType << 24));
  // A group is the run of rows of one blk_id_str text: two texts of one id (for example "300"
  // and "000300") are two groups, each within its own reservation.
  const bool sameText = ctx->historyGroup && strnlen(code, 32) < 32 && std::strcmp(code, ctx->groupCode) == 0;
  // A text of 32 or more characters is never taken as the same, so each such row opens a group of
  // its own.
  if (!sameText) {
    FinishIndexInOut(ctx);
    int64_t n = SizeOf(Col(argc, argv, 4));
    if (n <= 0) n = 1;
    PPtrTable* t = inst->m_ppHistBlocks;
    if (!t) return Stop(ctx, "m_ppHistBlocks does not exist");
    // The whole group is reserved at once to keep its records adjacent. With 95 of 100 records
    // used, a group of 6 stops the load, while one of 5 just fits.
    if (t->count + static_cast<uint64_t>(n) > t->capacity) return Stop(ctx, "m_ppHistBlocks is full");
    ctx->historyGroup = TakeItems(t, static_cast<size_t>(n), sizeof(HistBlock));
    ctx->historyLen = 0;
    ctx->historyReserved = n;
    ctx->groupBlockId = id;
    std::memset(ctx->groupCode, 0, sizeof(ctx->groupCode));
    MrCopyText(ctx->groupCode, sizeof(ctx->groupCode), code);
  }
  // Writing past the reservation would run into records that belong to the next group or lie
  // beyond the table, so surplus rows are skipped.
  if (ctx->historyLen >= ctx->historyReserved)
    return SkipBlockRow(ctx, "index_in_out group longer than its blk_id_count");
  auto* rec = static_cast<HistBlock*>(ctx->historyGroup) + ctx->historyLen;
  std::memset(rec, 0, sizeof(*rec));
  MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
  if (const char* d = Col(argc, argv, 2)) rec->change_date = MrParseU32(d);
  if (const char* t = Col(argc, argv, 3)) rec->change_type = MrParseU32(t);
  rec->blockId = id;
  // Raised only after the record is filled, so historyLen is both the next free position and the
  // count that CloseIndexGroup hands to the entry.
  ++ctx->historyLen;
  return 0;
}
