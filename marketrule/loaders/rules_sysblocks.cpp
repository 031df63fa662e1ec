// The system blocks file: a sizing pass run when the block tables are created, and the loading
// pass that builds the block tree, the classification lists and the rule-defined blocks.
//
// The sizing pass counts every Item at every depth (plus eight blocks per classification list)
// and every market label of Items and Includes at every depth, so the tables always hold the
// whole tree; should a table still run short, the load fails instead of dropping blocks.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "marketrule/core/mr_datasets.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/block_rows.h"
#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/loaders/rules_xml.h"

using rulexml::Node;

namespace {

constexpr int32_t kTypeLine = 0xD001;
constexpr int32_t kTypeFolder = 0xD002;
constexpr int32_t kTypeBlks = 0xD003;
constexpr int kMaxDepth = 64;       // folders nested deeper are refused
// This limits the markets one Item keeps across its own labels and those of its Includes: 2 labels
// on the Item and 4 on an Include give 6, of which the first 5 are kept.
constexpr int32_t kMaxMarketRules = 5;
constexpr int32_t kMaxIds = 100;

struct ClassBlock {
  int32_t type;
  const char* name;
};
// The order here is the order of the children under a classification list, and the row count also
// feeds the sizing pass, so a row added here is reserved for without further change.
const ClassBlock kClassBlocks[] = {
    {4, "证监会行业"}, {1, "通达信行业"}, {6, "申万行业"}, {9, "中信行业"},
    {32, "概念板块"},  {33, "风格板块"},  {12, "地域板块"}, {34, "指数板块"},
};
constexpr int64_t kClassBlockCount = sizeof(kClassBlocks) / sizeof(kClassBlocks[0]);

// The returned pointer aims into *storage, so the caller must keep that string alive and unchanged
// for as long as it uses the path.
const char* BlocksPath(CMRInstance& inst, MRERRINF* err, std::string* storage) {
  int32_t kind = kKindNone;
  *storage = inst.GetDataFilePath(err, 6, &kind);
  return storage->c_str();
}

// Splits exactly as AddMarketRules does, so the count matches the records taken later: "SH,SZ"
// gives 2, an absent or empty attribute gives 0, and an empty piece between two commas counts as
// one.
size_t MarketFields(const Node* node) {
  auto v = rulexml::Attr(node, "market");
  return v ? rulexml::Split(*v, ',').size() : 0;
}

// Blocks and market rules an Item list needs, at every depth. False when nested too deep.
bool CountItems(const Node* parent, int depth, int64_t* blocks, int64_t* markets) {
  if (depth > kMaxDepth) return false;
  for (const Node* item = rulexml::Child(parent, "Item"); item; item = rulexml::Next(item, "Item")) {
    auto type = rulexml::Attr(item, "type");
    // An Item without a type, or with one BlockTypeOf does not know, is passed over together with
    // everything below it. LoadItems applies the same two tests, which keeps both passes in step.
    if (!type) continue;
    int32_t t = BlockTypeOf(type->data(), type->size());
    if (t == -1) continue;
    *blocks += 1;
    *markets += static_cast<int64_t>(MarketFields(item));
    // Includes are counted whatever the Item's type, while the loader reads them just for types
    // other than line, list and folder. The total is therefore an upper bound.
    rulexml::ForEach(item, "Include", [&](const Node* inc) {
      *markets += static_cast<int64_t>(MarketFields(inc));
      return true;
    });
    if (t == kTypeBlks) *blocks += kClassBlockCount;
    // The depth test sits at the top of the call, so a folder at depth 64 is refused even when it
    // has no children.
    if (t == kTypeFolder && !CountItems(item, depth + 1, blocks, markets)) return false;
  }
  return true;
}

// Block id from the Item's hexadecimal id and its type: the type owns the top 4 x (its number of
// hexadecimal digits) bits.
uint32_t BlockIdOf(std::string_view idText, int32_t type) {
  // Type 0xD003 with id "0x1F" has four hexadecimal digits, so the type moves up 16 bits and the
  // result is 0xD003001F. Type 4 has one digit, moves up 28 bits and gives 0x40000000 plus the id.
  size_t i = 0;
  while (i < idText.size() && (idText[i] == ' ' || idText[i] == '\t')) ++i;
  if (i + 1 < idText.size() && idText[i] == '0' && (idText[i + 1] == 'x' || idText[i + 1] == 'X')) i += 2;
  uint32_t value = 0;
  for (; i < idText.size(); ++i) {
    char c = idText[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      break;
    // Each digit pushes the earlier ones up four bits, so of more than eight digits just the last
    // eight count. The first character that is not a digit ends the number.
    value = (value << 4) | d;
  }
  uint32_t t = static_cast<uint32_t>(type);
  int digits = 0;
  for (uint32_t v = t; v != 0; v >>= 4) ++digits;
  int shift = 32 - 4 * digits;
  // Type 0 has no digits and would ask for a shift by 32, which is undefined for a 32-bit value,
  // hence the guard.
  uint32_t high = shift >= 32 || shift < 0 ? 0 : (t << shift);
  return value + high;
}

// One loading pass over the tree. Failures travel two ways: methods returning bool stop their
// caller, while the void ones leave their mark in err_, whose code LoadItems checks after calling
// them.
class SysBlocksLoader {
 public:
  SysBlocksLoader(CMRInstance& inst, MRERRINF* err, const char* path) : inst_(inst), err_(err), path_(path) {}

  // Loads the Item children of parentNode under parent (null: top level). False stops the pass.
  bool LoadItems(const Node* parentNode, Block* parent, int depth) {
    if (depth > kMaxDepth) return Fail("loadXmlLoadSysBlocks: folders nested more than " + std::to_string(kMaxDepth) + " deep");
    for (const Node* item = rulexml::Child(parentNode, "Item"); item; item = rulexml::Next(item, "Item")) {
      auto typeText = rulexml::Attr(item, "type");
      if (!typeText) continue;
      int32_t type = BlockTypeOf(typeText->data(), typeText->size());
      if (type == -1) continue;
      Block* block = NewBlock();
      if (!block) return Fail("loadXmlLoadSysBlocks: allocate memory failed");
      // Top-level blocks get a slot in the tree table, which LoadBlockTypes sized by the number of
      // Items directly under Types.
      if (!parent && !NewItemPtr(inst_.m_ppBlockTree, block))
        return Fail("loadXmlLoadSysBlocks: block tree full");
      // Every accepted Item takes a rule record, folders and lists included, so the rule table
      // needs at least as many slots as there are accepted Items.
      auto* rule = reinterpret_cast<BlockSecRule*>(NewItem(inst_.m_ppBlockSecRule, sizeof(BlockSecRule)));
      if (!rule) return Fail("loadXmlLoadSysBlocks: LPBlockSecRule allocate memory failed");
      std::memset(rule, 0, sizeof(*rule));
      block->type = type;
      // Without an id attribute both the block and its rule keep the 0 from the clearing above.
      if (auto id = rulexml::Attr(item, "id")) {
        block->id = static_cast<int32_t>(BlockIdOf(*id, type));
        rule->blockId = block->id;
      }
      Copy(item, "name", block->name, sizeof(block->name));
      Copy(item, "wizardkey", block->wizardkey, sizeof(block->wizardkey));
      Copy(item, "shortname", block->shortname, sizeof(block->shortname));
      Copy(item, "hiden", block->hiden, sizeof(block->hiden));
      Copy(item, "link_id", rule->link_id, sizeof(rule->link_id));
      if (auto v = rulexml::Attr(item, "useless_filter_flag")) block->useless_filter_flag = rulexml::Atoi(*v);
      AddMarketRules(item, rule);
      if (err_->code < 0) return false;
      auto self = rulexml::Attr(item, "userself");
      // The exact text "1" is required: "01", "true" or " 1" count as 0.
      block->userself = self && *self == "1" ? 1 : 0;

      // A line is done once it hangs under its parent: it gets no rule entry, and under a full
      // parent it stays in the block table without being a child.
      if (type == kTypeLine) {
        if (parent && parent->childCount < kMaxChildren) parent->children[parent->childCount++] = block;
        continue;
      }
      if (type == kTypeBlks) {
        if (!AddClassificationBlocks(block)) return false;
        continue;
      }
      if (type == kTypeFolder) {
        if (!LoadItems(item, block, depth + 1)) return false;
        continue;
      }
      // Each Include appends to the same rule record as the Item's own attributes, so one block
      // can hold different type lists for different markets.
      for (const Node* inc = rulexml::Child(item, "Include"); inc; inc = rulexml::Next(inc, "Include")) {
        AddMarketRules(inc, rule);
        if (err_->code < 0) break;
      }
      // Excludes must follow all Includes, because ApplyExclude edits market rules that already
      // exist and creates none.
      for (const Node* exc = rulexml::Child(item, "Exclude"); exc; exc = rulexml::Next(exc, "Exclude")) {
        ApplyExclude(exc, rule);
        if (err_->code < 0) break;
      }
      if (parent) {
        // Under a full parent the block is left without a rule entry as well, since this skips the
        // registration below.
        if (parent->childCount >= kMaxChildren) continue;
        parent->children[parent->childCount++] = block;
      }
      // The entry pairs the block with its rule for the later steps, and FindLoadedBlock in the
      // security-master loader finds blocks by id through this table. A userself block gets a
      // member list of its own instead.
      if (!block->userself) {
        auto* tmp = reinterpret_cast<BlockSecTmp*>(NewItem(inst_.m_ppBlockSecTmp, sizeof(BlockSecTmp)));
        if (!tmp) return Fail("loadXmlLoadSysBlocks: allocate memory failed");
        std::memset(tmp, 0, sizeof(*tmp));
        tmp->block = block;
        tmp->rule = rule;
        block->hasRuleEntry = 1;
      } else if (!AddSelfBlock(block)) {
        return false;
      }
    }
    return true;
  }

 private:
  // Ends the pass: the line goes to standard output and, unless an error is already recorded,
  // into the error record, so that a short table never passes for a complete load.
  bool Fail(const std::string& text) {
    PrintMessage("%s\n", text.c_str());
    if (err_->code >= 0) MrError(err_, -1, "%s: %s", path_, text.c_str());
    return false;
  }

  // An absent attribute leaves the destination untouched, which after the clearing in NewBlock or
  // LoadItems means an empty string.
  static void Copy(const Node* item, const char* name, char* dst, size_t size) {
    if (auto v = rulexml::Attr(item, name)) rulexml::CopyField(dst, size, *v);
  }

  static bool NewItemPtr(PPtrTable* table, Block* block) {
    auto** slot = reinterpret_cast<Block**>(NewItem(table, sizeof(Block*)));
    if (!slot) return false;
    *slot = block;
    return true;
  }

  // Clearing the record matters beyond the text fields: childCount must start at 0 before children
  // are appended.
  Block* NewBlock() {
    auto* b = reinterpret_cast<Block*>(NewItem(inst_.m_ppBlock, sizeof(Block)));
    if (b) std::memset(b, 0, sizeof(*b));
    return b;
  }

  // Appends from *count onwards and stops at kMaxIds. The lookup's result is stored whatever it
  // is, so a name the lookup does not know still takes a place.
  template <class Lookup>
  static void FillIds(const Node* node, const char* name, int32_t* ids, int32_t* count, Lookup&& lookup) {
    auto v = rulexml::Attr(node, name);
    if (!v) return;
    for (std::string_view n : rulexml::Split(*v, ',')) {
      if (*count >= kMaxIds) break;
      ids[(*count)++] = static_cast<int32_t>(lookup(n));
    }
  }

  uint32_t Mask(const Node* node, const char* name, bool uni) const {
    auto v = rulexml::Attr(node, name);
    if (!v) return 0;
    // The pieces are views into the file buffer without a terminator, and the mask functions
    // receive bare char pointers, so each name is copied into a string first.
    std::vector<std::string> names;
    for (std::string_view n : rulexml::Split(*v, ',')) names.emplace_back(n);
    std::vector<const char*> ptrs;
    // The pointers are collected in a second loop because a growing vector moves its strings, and
    // the text of a short string moves with it, which would leave earlier pointers dangling.
    for (const auto& n : names) ptrs.push_back(n.c_str());
    return static_cast<uint32_t>(uni ? inst_.GetUniStatusMask(ptrs.data(), ptrs.size())
                                     : inst_.GetComStatusMask(ptrs.data(), ptrs.size()));
  }

  // One market rule per label of the node's `market`, filled from the node's own attributes.
  void AddMarketRules(const Node* node, BlockSecRule* rule) {
    auto markets = rulexml::Attr(node, "market");
    if (!markets) return;
    for (std::string_view label : rulexml::Split(*markets, ',')) {
      // The record is taken before the limit is tested, so the label that exceeds the limit still
      // uses a slot. The sizing pass counts all labels and so covers it.
      auto* m = reinterpret_cast<ExcgSecRule*>(NewItem(inst_.m_ppExcgSecRule, sizeof(ExcgSecRule)));
      if (!m) break;
      if (rule->marketCount >= kMaxMarketRules) break;
      std::memset(m, 0, sizeof(*m));
      rule->markets[rule->marketCount++] = m;
      // Labels shorter than two characters are padded with NUL, so RuleMarketId gets two readable
      // bytes even for an empty label.
      char l[2] = {label.size() > 0 ? label[0] : '\0', label.size() > 1 ? label[1] : '\0'};
      m->market = RuleMarketId(l);
      // The lists and masks are read again for each label, so market="SH,SZ" yields two records
      // with the same contents apart from the market.
      FillIds(node, "securitytype", m->secTypes, &m->secTypeCount,
              [&](std::string_view n) { return inst_.GetSecTypeId(n.data(), n.size()); });
      FillIds(node, "securityextype", m->secExTypes, &m->secExTypeCount,
              [&](std::string_view n) { return inst_.GetSecExTypeId(n.data(), n.size()); });
      FillIds(node, "securitysubtype", m->subTypes, &m->subTypeCount,
              [&](std::string_view n) { return inst_.GetSubTypeId(n.data(), n.size()); });
      FillIds(node, "miscsecuritytype", m->miscTypes, &m->miscTypeCount,
              [&](std::string_view n) { return inst_.GetMiscTypeId(n.data(), n.size()); });
      m->includeComStatus = Mask(node, "comstatus", false);
      m->includeUniStatus = Mask(node, "unistatus", true);
    }
  }

  void ApplyExclude(const Node* exc, BlockSecRule* rule) {
    auto markets = rulexml::Attr(exc, "market");
    if (!markets) return;
    // Presence is noted apart from the value: an Exclude without comstatus must not wipe the mask
    // an earlier Exclude set, whereas a present attribute replaces it.
    bool hasCom = rulexml::Attr(exc, "comstatus").has_value();
    bool hasUni = rulexml::Attr(exc, "unistatus").has_value();
    for (std::string_view label : rulexml::Split(*markets, ',')) {
      // RuleMarketId gets a bare pointer with no length here, so a shorter label must not reach
      // it.
      if (label.size() < 2) continue;
      int32_t id = RuleMarketId(label.data());
      for (int32_t k = 0; k < rule->marketCount; ++k) {
        ExcgSecRule* m = rule->markets[k];
        if (!m || m->market != id) continue;
        if (hasCom) m->excludeComStatus = Mask(exc, "comstatus", false);
        if (hasUni) m->excludeUniStatus = Mask(exc, "unistatus", true);
        // The first rule of that market takes the masks, and further rules for the same market
        // stay as they are.
        break;
      }
    }
  }

  bool AddClassificationBlocks(Block* parent) {
    for (const ClassBlock& c : kClassBlocks) {
      Block* b = NewBlock();
      if (!b) return Fail("loadXmlLoadSysBlocks: allocate memory failed");
      b->type = c.type;
      // The type is placed in the second lowest byte and above: type 4 gives 0xD0030400 and type
      // 32 gives 0xD0032000. These blocks take no rule record and no rule entry.
      b->id = static_cast<int32_t>(0xD0030000u + static_cast<uint32_t>(c.type) * 256u);
      MrCopyText(b->hiden, sizeof(b->hiden), "p");
      MrCopyText(b->name, sizeof(b->name), c.name);
      MrCopyText(b->shortname, sizeof(b->shortname), c.name);
      if (parent->childCount >= kMaxChildren) return true;
      parent->children[parent->childCount++] = b;
    }
    return true;
  }

  bool AddSelfBlock(Block* block) {
    // The first call creates the table with room for 100 entries; later calls pass 0 because it
    // exists.
    if (!EnsureBasePPtr(err_, &inst_.m_ppSelfBlockSec, "m_ppSelfBlockSec", inst_.m_ppSelfBlockSec ? 0 : 100, true,
                        inst_.tableAlloc(), inst_.tableFree()))
      return false;
    auto* entry = static_cast<SelfBlockEntry*>(inst_.tableAlloc()(sizeof(SelfBlockEntry)));
    if (!entry) {
      MrError(err_, -7, "NOMEMORY");
      return false;
    }
    entry->block = block;
    entry->members = new (std::nothrow) BasePPtr<SecInfo*>("ppSecInfo", 100, inst_.callerMalloc(),
                                                          inst_.callerFree(), false);
    // The constructor cannot return a failure, so items() is tested for the list's storage. Until
    // Push succeeds the entry belongs to this method, which must release it.
    if (!entry->members || !entry->members->items() || !inst_.m_ppSelfBlockSec->Push(entry)) {
      // The list came from new and the entry from the table allocator, so each goes back its own
      // way, and the list goes first because the entry holds its pointer. Deleting null is
      // harmless.
      delete entry->members;
      inst_.tableFree()(entry);
      MrError(err_, -7, "NOMEMORY");
      return false;
    }
    return true;
  }

  CMRInstance& inst_;
  MRERRINF* err_;
  const char* path_;
};

}  // namespace

// Creates the tree and market rule tables and returns the number of blocks to reserve. A return of
// 0 can mean a failure or nothing to load, so the caller must look at err->code.
int64_t LoadBlockTypes(CMRInstance& inst, MRERRINF* err) {
  std::string storage;
  const char* path = BlocksPath(inst, err, &storage);
  if (!path[0]) return 0;
  rulexml::Document doc(err, path);
  if (!doc.root()) return 0;
  const Node* types = rulexml::Child(doc.root(), "Types");
  if (!types) {
    MrError(err, -1, "XML(%s) Could not find root node Types", path);
    return 0;
  }
  size_t top = rulexml::Count(types, "Item");
  if (top == 0) return 0;
  if (!inst.AllocTable(err, &inst.m_ppBlockTree, "m_ppBlockTree", top, sizeof(Block*))) return 0;
  int64_t blocks = 0, markets = 0;
  if (!CountItems(types, 0, &blocks, &markets)) {
    MrError(err, -1, "XML(%s) folders nested more than %d deep", path, kMaxDepth);
    return 0;
  }
  if (!inst.AllocTable(err, &inst.m_ppExcgSecRule, "m_ppExcgSecRule", static_cast<size_t>(markets),
                       sizeof(ExcgSecRule)))
    return 0;
  return blocks;
}

void AllocBlockTables(CMRInstance& inst, MRERRINF* err, const MrLoadArgs&) {
  // Existing block tables are kept, so a repeated call does no work.
  if (inst.m_ppBlock) return;
  int64_t typeBlocks = LoadBlockTypes(inst, err);
  if (err->code < 0) return;
  int64_t dictRows = inst.CountDbRows(err, 12, FindAppTypeRow(inst.appType()));
  if (err->code < 0) return;
  if (dictRows < 0) dictRows = 0;
  // The file's blocks and the rows of data set 12 share these tables, and all four get the same
  // capacity: 40 blocks and 10 rows give 50 slots each.
  size_t n = static_cast<size_t>(typeBlocks + dictRows);
  if (!inst.AllocTable(err, &inst.m_ppBlock, "m_ppBlock", n, sizeof(Block))) return;
  if (!inst.AllocTable(err, &inst.m_ppBlockSecRule, "m_ppBlockSecRule", n, sizeof(BlockSecRule))) return;
  if (!inst.AllocTable(err, &inst.m_ppBlockSec, "m_ppBlockSec", n, sizeof(BlockSecEntry))) return;
  inst.AllocTable(err, &inst.m_ppBlockSecTmp, "m_ppBlockSecTmp", n, sizeof(BlockSecTmp));
}

void LoadSysBlocks(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  rulexml::Document doc(err, args.path);
  if (!doc.root()) return;
  const Node* types = rulexml::Child(doc.root(), "Types");
  if (!types) {
    MrError(err, -1, "XML(%s) Could not find root node Types", args.path);
    return;
  }
  SysBlocksLoader loader(inst, err, args.path);
  // The result can be ignored because a stopped pass has left its error in err. The tables must
  // have been created beforehand by AllocBlockTables.
  loader.LoadItems(types, nullptr, 0);
}
