/*
 * Turns the market-rule handle's answers about industries, indexes, named blocks, funds and
 * futures into rows that own their text, so callers keep no pointer into the engine's records.
 * Member queries share one path: a pointer array is sized by the security table, the handle fills
 * it, and a bounded walk copies the codes out. Industry questions run instead on trees copied from
 * the handle's blocks, which ProcessIndustryTrees keeps for the process. Each function has its own
 * error record and clears it per item when it loops over codes. The handle is borrowed from the
 * caller and not released here.
 */
#include "MrBlocks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "TextConv.h"
#include "helper/TimeText.h"

namespace tl {

namespace {

constexpr size_t kSecInfoSize = sizeof(SecInfo);
constexpr size_t kBlockSize = sizeof(Block);
constexpr int32_t kAllFuturesMarkets = 30062;
// The most contracts FutureContractsOf can return for one product; a larger answer is cut to this
// many.
constexpr size_t kFutureBuffer = 100;

// The error record passed to handle calls. The overloaded & yields the inner MRERRINF*, so `&err`
// fits the handle's signatures. Loops call Clear before each item, so a code read afterwards
// cannot be left over from the item before.
struct ErrRecord {
  MRERRINF e;
  ErrRecord() { Clear(); }
  void Clear() { std::memset(&e, 0, sizeof(e)); }
  MRERRINF* operator&() { return &e; }
};

// Reads a fixed-width field that may fill its whole width without a terminating zero: the text
// ends at the first zero byte or at width, whichever comes first.
std::string Text(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

// Block ids are written as unsigned constants but the handle takes int32_t. The low 32 bits are
// kept, so 0xa5000001 (2768240641) is passed as -1526726655; code that prints an id casts back to
// uint32_t.
int32_t AsId(uint64_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id)); }

// The length of the security table, the size of every member array.
uint32_t SecTableCount(IMrHandle* h) {
  ErrRecord err;
  int32_t n = 0;
  size_t itemSize = 0;
  // Called for the count alone; the list it returns is ignored. A negative count becomes 0 below.
  h->GetSecInfoList(&err, &n, kSecInfoSize, &itemSize);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// A zeroed member array of n slots (never a null data pointer).
struct MemberArray {
  std::vector<SecInfo*> slots;
  // The vector's size comes from the parameter n, since the member n is declared after slots and
  // is not set yet. With n = 0 there is still one slot, while the member stays 0 as the capacity
  // told to the handle.
  explicit MemberArray(uint32_t n) : slots(std::max<uint32_t>(n, 1), nullptr), n(n) {}
  SecInfo** data() { return slots.data(); }
  void Zero() { std::fill(slots.begin(), slots.end(), nullptr); }
  uint32_t n;
};

// The first min(k, n) slots; stopAtNull ends the walk at the first null slot, else nulls are
// passed over. A negative k reads nothing.
template <class F>
void WalkMembers(const MemberArray& a, int64_t k, bool stopAtNull, F&& f) {
  if (k <= 0) return;
  // The handle's count may exceed the array: k = 12 with n = 10 reads ten slots.
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(k), a.n);
  for (uint64_t i = 0; i < end; ++i) {
    SecInfo* p = a.slots[i];
    if (!p) {
      if (stopAtNull) return;
      continue;
    }
    f(*p);
  }
}

// Copies the member codes in slot order, duplicates included.
std::vector<std::string> Codes(const MemberArray& a, int64_t k, bool stopAtNull) {
  std::vector<std::string> out;
  WalkMembers(a, k, stopAtNull, [&](const SecInfo& s) { out.push_back(Text(s.code, sizeof(s.code))); });
  return out;
}

// The children of a block as the handle lists them: min(count, 1000) pointers, null ones left out.
std::vector<const Block*> SubBlocks(IMrHandle* h, uint32_t blockId) {
  ErrRecord err;
  int32_t count = 0;
  Block** list = h->GetSubBlockList(&err, &count, AsId(blockId), kBlockSize);
  std::vector<const Block*> out;
  if (!list || count <= 0) return out;
  for (int32_t i = 0; i < count && i < 1000; ++i)
    if (list[i]) out.push_back(list[i]);
  return out;
}

// The record is both question and answer: the code goes into a zeroed SecInfo, cut to leave a
// final zero byte, and the handle completes it for the given time. The record is returned whatever
// the outcome, so a caller that cares must clear err before and read it after.
SecInfo LookUp(IMrHandle* h, MRERRINF* err, const std::string& code, uint32_t time) {
  SecInfo rec;
  std::memset(&rec, 0, sizeof(rec));
  std::memcpy(rec.code, code.data(), std::min(code.size(), sizeof(rec.code) - 1));
  h->GetSecInfo(err, &rec, time, kSecInfoSize);
  return rec;
}

// The code of the security's main index under the rule valid on date. Errors are left in err for
// the caller; the text is returned either way.
std::string MainIndexOf(IMrHandle* h, MRERRINF* err, const std::string& code, int32_t date) {
  const MarketRuleSet rule = h->GetMarketRule(err, code.c_str(), static_cast<int32_t>(code.size()), date,
                                              sizeof(MarketRuleSet));
  return Text(rule.attr.mainIndex, sizeof(rule.attr.mainIndex));
}

// The futures blocks whose members are asked with date 0 instead of the caller's date. 0xa500021f,
// which HisAllSecBlockIds also lists, is not one of them and is queried by date.
bool IsFuturesDateFree(uint64_t blockId) {
  return blockId == 0xa500011f || blockId == 0xa500031f || blockId == 0xa500041f || blockId == 0xa500051f;
}

// Asks for members by block id alone: block name and index code are empty and no earlier member
// list is given as a base. The returned count can be negative or too large, so it must go through
// WalkMembers.
int32_t BlockQuery(IMrHandle* h, MRERRINF* err, uint64_t blockId, uint32_t time, MemberArray& a) {
  return h->GetBlockSecListByDate(err, AsId(blockId), "", 0, "", 0, time, a.data(), a.n, nullptr, 0, kSecInfoSize);
}

}  // namespace

// --- industries --------------------------------------------------------------------------------

IndustryNode MakeIndustryNode(const Block& block) {
  // Copies the block and, by recursion, everything below it. childCount keeps the block's own
  // number, so it can exceed children.size() when null children are left out or there are more
  // than 1000.
  IndustryNode node;
  node.id = block.id;
  node.name = Text(block.name, sizeof(block.name));
  node.childCount = block.childCount;
  // Only types 6 to 11 are industry levels, the ones IndustryLevelName knows; any other type gets
  // level 0.
  node.level = block.type >= 6 && block.type <= 11 ? block.type : 0;
  node.date = block.date;
  const uint32_t n = std::min<uint32_t>(block.childCount, 1000);
  for (uint32_t i = 0; i < n; ++i)
    if (block.children[i]) node.children.push_back(MakeIndustryNode(*block.children[i]));
  return node;
}

// Makes an artificial root above the first-level industries. Unlike in MakeIndustryNode,
// childCount here is the number of children really attached.
IndustryNode BuildIndustryRoot(IMrHandle* h, const std::string& name, uint32_t blockId) {
  IndustryNode root;
  root.name = name;
  root.level = kIndustryRootLevel;
  for (const Block* b : SubBlocks(h, blockId)) root.children.push_back(MakeIndustryNode(*b));
  root.childCount = static_cast<uint32_t>(root.children.size());
  return root;
}

// The keys "sw" and "zx" are the ones IndustryBySecurityOf and IndustryListOf search for, so they
// must change together.
IndustryTrees BuildIndustryTrees(IMrHandle* h) {
  IndustryTrees trees;
  trees["sw"] = BuildIndustryRoot(h, "sw", kSwRootBlock);
  trees["zx"] = BuildIndustryRoot(h, "zx", kZxRootBlock);
  return trees;
}

const IndustryTrees& ProcessIndustryTrees(IMrHandle* h) {
  static IndustryTrees trees;
  // Built from the handle of the first call and kept; later handles are not consulted. A build
  // that throws leaves the map empty and the next call tries again, but a finished build always
  // has two entries, even if its roots have no children. Callers must not enter this at the same
  // time.
  if (trees.empty()) trees = BuildIndustryTrees(h);
  return trees;
}

namespace {
// The nodes from node down to the node with this id, pushed onto stack; on failure the stack is
// left as it was.
bool FindPathNodes(const IndustryNode& node, int32_t id, std::vector<const IndustryNode*>& stack) {
  // Depth-first search: the node is pushed before its children are tried and popped when none
  // leads to id. On success nothing is popped, so the stack reads from the start node down to the
  // match.
  stack.push_back(&node);
  if (node.id == id) return true;
  for (const IndustryNode& child : node.children)
    if (FindPathNodes(child, id, stack)) return true;
  stack.pop_back();
  return false;
}
}  // namespace

// Gives the path as copies, start node first and match last. When id is not found, path is left
// empty, whatever it held before.
bool FindIndustryPath(const IndustryNode& node, int32_t id, std::vector<IndustryPathEntry>& path) {
  path.clear();
  std::vector<const IndustryNode*> nodes;
  if (!FindPathNodes(node, id, nodes)) return false;
  for (const IndustryNode* n : nodes) path.push_back({n->id, n->name, n->level});
  return true;
}

namespace {
// depth counts the steps still to go down; branches that end earlier contribute nothing.
void Collect(const IndustryNode& node, int depth, std::vector<const IndustryNode*>& out) {
  if (depth == 0) {
    out.push_back(&node);
    return;
  }
  for (const IndustryNode& c : node.children) Collect(c, depth - 1, out);
}
}  // namespace

// The pointers lead into root's tree and hold only while that tree is alive and unchanged. A
// negative depth gives an empty list; it would never count down to 0 in Collect.
std::vector<const IndustryNode*> CollectIndustryLevel(const IndustryNode& root, int depth) {
  std::vector<const IndustryNode*> out;
  if (depth >= 0) Collect(root, depth, out);
  return out;
}

// Returns a reference to a static string, so it stays valid. A level outside 6 to 11 gives the
// empty string.
const std::string& IndustryLevelName(int32_t level) {
  static const std::map<int32_t, std::string> names = {{6, "sw_l1"}, {7, "sw_l2"}, {8, "sw_l3"},
                                                       {9, "zx_l1"}, {10, "zx_l2"}, {11, "zx_l3"}};
  static const std::string none;
  auto it = names.find(level);
  return it == names.end() ? none : it->second;
}

IndustryBySecurity IndustryBySecurityOf(const MrRef& mr, const IndustryTrees& trees,
                                        const std::vector<std::string>& codes) {
  IMrHandle* h = mr.handle;
  IndustryBySecurity result;
  ErrRecord err;
  std::vector<const IndustryNode*> path;
  for (const std::string& code : codes) {
    err.Clear();
    // The time is not used; the call serves to check the code. Any non-zero error code throws and
    // drops the answers already gathered for earlier codes.
    MrFirstStatusTime(h, &err, code.c_str(), code.size(), ListedCond);
    if (err.e.code != 0) throw std::runtime_error(Text(err.e.msg, sizeof(err.e.msg)));
    int32_t count = 0;
    Block** blocks = h->GetSecBlockList(&err, code.c_str(), code.size(), &count, kBlockSize);
    std::map<std::string, IndustryEntry> levels;
    for (int32_t i = 0; blocks && i < count; ++i) {
      const Block* b = blocks[i];
      if (!b || b->type < 6 || b->type > 11) continue;
      // The block's id is looked for in both trees; the tree that contains it decides, not the
      // block's type.
      for (const char* key : {"sw", "zx"}) {
        auto tree = trees.find(key);
        // FindPathNodes only appends, so a path found for the previous block has to be removed
        // first.
        path.clear();
        if (tree == trees.end() || !FindPathNodes(tree->second, b->id, path)) continue;
        // Entry 0 is the artificial root and is skipped. A type 8 block found in "sw" below levels
        // 6 and 7 fills sw_l1, sw_l2 and sw_l3 at once. A later block that reaches the same level
        // replaces the entry.
        for (size_t e = 1; e < path.size(); ++e)
          levels[IndustryLevelName(path[e]->level)] =
              IndustryEntry{std::to_string(static_cast<uint32_t>(path[e]->id)), path[e]->name};
      }
    }
    // A security with no industry block still gets an entry, an empty map.
    result[code] = std::move(levels);
  }
  return result;
}

// A level name picks a tree and a depth: "zx_l2" lists the nodes two steps below the zx root. The
// depth decides, not the nodes' own level. An unknown name gives no rows.
std::vector<IndustryRow> IndustryListOf(const IndustryTrees& trees, const std::string& levelName) {
  static const std::map<std::string, std::pair<const char*, int>> levels = {
      {"sw_l1", {"sw", 1}}, {"sw_l2", {"sw", 2}}, {"sw_l3", {"sw", 3}},
      {"zx_l1", {"zx", 1}}, {"zx_l2", {"zx", 2}}, {"zx_l3", {"zx", 3}}};
  std::vector<IndustryRow> rows;
  auto level = levels.find(levelName);
  if (level == levels.end()) return rows;
  auto tree = trees.find(level->second.first);
  if (tree == trees.end()) return rows;
  for (const IndustryNode* n : CollectIndustryLevel(tree->second, level->second.second))
    rows.push_back({std::to_string(static_cast<uint32_t>(n->id)), n->name, n->date});
  return rows;
}

int32_t ParseIndustryCode(const std::string& industryCode) {
  // std::stoi's rules, with its two failure texts worded here (the library words them otherwise).
  const char* s = industryCode.c_str();
  char* end = nullptr;
  // strtol sets errno only on failure, so an old ERANGE would otherwise be taken for this call's.
  // Text after the digits is ignored: "12ab" gives 12.
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s) throw std::invalid_argument("invalid stoi argument");
  // Where long has 64 bits, strtol accepts values beyond int32_t without ERANGE, hence the
  // explicit range test.
  if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw std::out_of_range("stoi argument out of range");
  return static_cast<int32_t>(v);
}

std::vector<std::string> IndustryStockOf(const MrRef& mr, const std::string& industryCode, uint32_t time) {
  IMrHandle* h = mr.handle;
  MemberArray a(SecTableCount(h));
  const int32_t blockId = ParseIndustryCode(industryCode);
  ErrRecord err;
  // The cast to uint32_t keeps a negative id from being sign-extended into the 64-bit parameter;
  // AsId takes the same 32 bits back.
  const int32_t k = BlockQuery(h, &err, static_cast<uint32_t>(blockId), time, a);
  return Codes(a, k, true);
}

// --- indexes and named blocks ------------------------------------------------------------------

std::vector<std::vector<std::string>> IndexListOf(const MrRef& mr, uint32_t time) {
  IMrHandle* h = mr.handle;
  std::vector<std::vector<std::string>> rows;
  ErrRecord err;
  for (const Block* b : SubBlocks(h, kIndexParentBlock)) {
    const std::string hq = Text(b->hq_symbol, sizeof(b->hq_symbol));
    // Only children of type 34 or 35 that carry a quote symbol are listed.
    if (hq.empty() || (b->type != 34 && b->type != 35)) continue;
    err.Clear();
    const SecInfo rec = LookUp(h, &err, hq, time);
    // The name comes from the block, the two dates from the security record looked up for the
    // symbol. The last column is GageRatio, which MemberRow uses as the delisting date.
    rows.push_back({hq, AnsiToUtf8(Text(b->name, sizeof(b->name))), std::to_string(static_cast<int32_t>(rec.ListDate)),
                    std::to_string(rec.GageRatio)});
  }
  return rows;
}

// Selects the block by index code, with id 0 and no name. Null slots are passed over here, so a
// gap does not end the list as it does in IndustryStockOf.
std::vector<std::string> IndexStocksOf(const MrRef& mr, const std::string& indexCode, uint32_t time) {
  IMrHandle* h = mr.handle;
  MemberArray a(SecTableCount(h));
  ErrRecord err;
  const int32_t k = h->GetBlockSecListByDate(&err, 0, "", 0, indexCode.c_str(), indexCode.size(), time, a.data(), a.n,
                                             nullptr, 0, kSecInfoSize);
  return Codes(a, k, false);
}

std::vector<std::vector<std::string>> IndexBySecurityOf(const MrRef& mr, const std::vector<std::string>& codes,
                                                        uint32_t date, int64_t time) {
  IMrHandle* h = mr.handle;
  std::vector<std::vector<std::string>> rows;
  ErrRecord err;
  for (const std::string& code : codes) {
    err.Clear();
    const uint32_t first = MrFirstStatusTime(h, &err, code.c_str(), code.size(), ListedCond);
    // Only negative codes throw here, whereas IndustryBySecurityOf throws on any non-zero code.
    if (err.e.code < 0) throw std::runtime_error(AnsiToUtf8(code) + " 查询失败！");
    // A security first listed after time is left out, so there can be fewer rows than codes.
    if (static_cast<int64_t>(first) > time) continue;
    const std::string main = MainIndexOf(h, &err, code, static_cast<int32_t>(date));
    std::string name;
    for (const Block* b : SubBlocks(h, kIndexParentBlock)) {
      if (Text(b->hq_symbol, sizeof(b->hq_symbol)) == main) {
        name = AnsiToUtf8(Text(b->name, sizeof(b->name)));
        break;
      }
    }
    // When no child block carries the main index's symbol, the row is still added with an empty
    // name.
    rows.push_back({code, main, name});
  }
  return rows;
}

// Answers each code with its main index: the index code when field is "code", else the name of
// that index's block, empty if there is none. The flag is true for names, which are passed on
// without the AnsiToUtf8 conversion IndexListOf applies.
std::vector<DpRow> DpInfoOf(const MrRef& mr, const std::vector<std::string>& codes, const std::string& field) {
  IMrHandle* h = mr.handle;
  std::vector<DpRow> rows;
  ErrRecord err;
  for (const std::string& code : codes) {
    err.Clear();
    const std::string main = MainIndexOf(h, &err, code, 0);
    if (field == "code") {
      rows.push_back({code, main, false});
      continue;
    }
    const Block* b = h->FindBlockByHqSymbol(&err, main.c_str(), main.size(), kBlockSize);
    rows.push_back({code, b ? Text(b->name, sizeof(b->name)) : std::string(), true});
  }
  return rows;
}

std::string BlockIdOf(const MrRef& mr, const std::string& name) {
  ErrRecord err;
  const Block* b = mr.handle->FindBlockByName(&err, name.c_str(), name.size(), kBlockSize);
  if (!b) throw std::runtime_error("板块不存在: " + name);
  // The id is printed unsigned: one stored as -1526726655 gives "sz2768240641".
  return "sz" + std::to_string(static_cast<uint32_t>(b->id));
}

std::vector<std::string> PartStocksOf(const MrRef& mr, const std::string& name) {
  IMrHandle* h = mr.handle;
  MemberArray a(SecTableCount(h));
  ErrRecord err;
  const int32_t k = h->GetBlockSecListByDate(&err, 0, name.c_str(), name.size(), "", 0, 0, a.data(), a.n, nullptr, 0,
                                             kSecInfoSize);
  // A failed query throws here, while the other member lists treat a negative count as empty.
  if (k < 0) throw std::length_error("vector too long");
  std::vector<std::string> out;
  WalkMembers(a, k, true, [&](const SecInfo& s) {
    if (std::strncmp(s.code, "sz", 2) == 0 || std::strncmp(s.code, "sh", 2) == 0)
      out.push_back(Text(s.code, sizeof(s.code)));
  });
  return out;
}

// --- funds and futures -------------------------------------------------------------------------

EtfRow EtfRowOf(const ETFMember& m) {
  EtfRow r;
  r.secCode = Text(m.sec_code, sizeof(m.sec_code));
  r.date = m.date;
  // Truncated toward zero; a value no int64 holds is saturated (NaN gives 0) instead of being
  // converted with undefined behaviour.
  const double w = m.weight;
  // The limits are plus and minus 2^63, which a double holds exactly, while the largest int64_t
  // would round up to 2^63. Hence >= at the top and < at the bottom: -2^63 itself converts
  // normally.
  if (std::isnan(w)) r.weight = 0;
  else if (w >= 9223372036854775808.0) r.weight = std::numeric_limits<int64_t>::max();
  else if (w < -9223372036854775808.0) r.weight = std::numeric_limits<int64_t>::min();
  else r.weight = static_cast<int64_t>(w);
  r.subFlag = m.sub_flag;
  r.creationCash = m.creation_cash;
  r.preRate = m.pre_rate;
  return r;
}

std::vector<EtfRow> EtfStocksOf(const MrRef& mr, const std::string& fundCode, uint32_t date) {
  ErrRecord err;
  size_t itemSize = 0;
  const SecDataGroup* group = mr.handle->GetETFMembersBySec(&err, fundCode.c_str(), fundCode.size(),
                                                           static_cast<int32_t>(date), sizeof(ETFMember), &itemSize);
  std::vector<EtfRow> rows;
  if (!group || !group->first || group->count <= 0 || itemSize == 0) return rows;
  // Records lie itemSize bytes apart; a smaller record than ours is read as far as it goes.
  const auto* base = static_cast<const char*>(group->first);
  for (uint32_t i = 0; i < static_cast<uint32_t>(group->count); ++i) {
    ETFMember m;
    // Zeroed first so that members beyond the end of a shorter record read as 0.
    std::memset(&m, 0, sizeof(m));
    std::memcpy(&m, base + static_cast<size_t>(i) * itemSize, std::min(itemSize, sizeof(m)));
    rows.push_back(EtfRowOf(m));
  }
  return rows;
}

void NetValueOf(const MrRef& mr, const std::vector<std::string>& codes, uint32_t date) {
  ErrRecord err;
  for (const std::string& code : codes) {
    err.Clear();
    mr.handle->GetETFInfoBySec(&err, code.c_str(), code.size(), static_cast<int32_t>(date), sizeof(ETFInfo));
  }
}

std::vector<std::string> FutureContractsOf(const MrRef& mr, const std::string& product, uint32_t date) {
  std::vector<SecInfo> buf(kFutureBuffer);
  std::memset(buf.data(), 0, buf.size() * sizeof(SecInfo));
  ErrRecord err;
  const int64_t k = mr.handle->GetFutureContractsByProduct(&err, kAllFuturesMarkets, product.c_str(), product.size(),
                                                           buf.data(), buf.size(), static_cast<int32_t>(date),
                                                           kSecInfoSize);
  std::vector<std::string> out;
  // A negative count gives an empty list, and 120 would be cut to the 100 records the buffer
  // holds.
  const int64_t n = std::clamp<int64_t>(k, 0, static_cast<int64_t>(buf.size()));
  for (int64_t i = 0; i < n; ++i) out.push_back(Text(buf[i].code, sizeof(buf[i].code)));
  return out;
}

// --- security lists by type and date -----------------------------------------------------------

const std::map<int32_t, uint64_t>& SecTypeBlockMap() {
  // Entry 0 means the type has no single block of its own. HisAllSecBlockIds expands 80 itself and
  // skips the other zeros.
  static const std::map<int32_t, uint64_t> map = {
      {13, 0xa5000008}, {14, 0xa5000009}, {15, 0},          {16, 0xa5000001}, {18, 0xa500000c},
      {19, 0xa500000b}, {20, 0xa5000002}, {39, 0xa5000e12}, {48, 0xa5000111}, {49, 0xa5000311},
      {50, 0xa5000211}, {64, 0xd0032200}, {80, 0},          {96, 0},          {112, 0}};
  return map;
}

// Turns type codes into block ids; no types means 0xa5000001 alone. Type 16 absorbs all codes
// below 32 and type 48 absorbs 48 to 63: {13, 16, 48, 50} gives 0xa5000001, 0xa5000002 and
// 0xa5000111, whereas {13, 50} gives 0xa5000008 and 0xa5000211. Outside these two groups a
// repeated code repeats its block.
std::vector<uint64_t> HisAllSecBlockIds(const std::vector<int32_t>& types) {
  static const uint64_t kFutures[] = {0xa500011f, 0xa500021f, 0xa500031f, 0xa500041f, 0xa500051f};
  std::vector<uint64_t> ids;
  if (types.empty()) return {0xa5000001};
  std::vector<int32_t> sorted = types;
  // Sorting serves the binary searches below and makes the order of blocks independent of the
  // caller's order.
  std::sort(sorted.begin(), sorted.end());
  const bool has16 = std::binary_search(sorted.begin(), sorted.end(), 16);
  const bool has48 = std::binary_search(sorted.begin(), sorted.end(), 48);
  auto has = [&](uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  for (int32_t c : sorted) {
    if (has16 && c < 32) {
      if (!has(0xa5000001)) {
        ids.push_back(0xa5000001);
        ids.push_back(0xa5000002);
      }
    } else if (has48 && c >= 48 && c <= 63) {
      if (!has(0xa5000111)) ids.push_back(0xa5000111);
    } else if (c == 80) {
      ids.insert(ids.end(), std::begin(kFutures), std::end(kFutures));
    } else {
      // A code without an entry (17 without 16, 32, 65, ...) or with entry 0 names no block.
      auto it = SecTypeBlockMap().find(c);
      if (it != SecTypeBlockMap().end() && it->second != 0) ids.push_back(it->second);
    }
  }
  return ids;
}

// Combines two records of one security: code and type from the block member p, name and dates from
// rec, the record looked up for the date.
SecRow MemberRow(const SecInfo& p, const SecInfo& rec) {
  SecRow row;
  row.code = Text(p.code, sizeof(p.code));
  row.name = AnsiToUtf8(Text(rec.name, sizeof(rec.name)));
  row.listDate = std::to_string(static_cast<int32_t>(rec.ListDate));
  row.delistDate = std::to_string(rec.GageRatio);
  const int32_t t = static_cast<int32_t>(p.SecurityType);
  // Type 17 is reported by exchange, 13 for "sh" and 14 for "sz"; with another prefix row.type
  // keeps its default.
  if (t == 17) {
    if (std::strncmp(p.code, "sh", 2) == 0) row.type = 13;
    else if (std::strncmp(p.code, "sz", 2) == 0) row.type = 14;
  } else {
    row.type = t;
  }
  return row;
}

std::vector<SecRow> FetchBlockSecRows(const MrRef& mr, uint64_t blockId, uint32_t date) {
  IMrHandle* h = mr.handle;
  MemberArray a(SecTableCount(h));
  const uint32_t queryDate = IsFuturesDateFree(blockId) ? 0 : date;
  ErrRecord err;
  const int32_t k = BlockQuery(h, &err, blockId, queryDate, a);
  std::vector<SecRow> rows;
  WalkMembers(a, k, true, [&](const SecInfo& p) {
    // A query with date 0 is not tied to a day, so members with a delisting date set are dropped
    // here. This applies to the date-free futures blocks and to a caller's date of 0.
    if (queryDate == 0 && p.GageRatio > 0) return;
    err.Clear();
    // Uses the caller's date even when the member query was made with 0.
    const SecInfo rec = LookUp(h, &err, Text(p.code, sizeof(p.code)), date);
    rows.push_back(MemberRow(p, rec));
  });
  return rows;
}

std::vector<SecRow> HisAllSecOf(const MrRef& mr, uint32_t date, const std::vector<int32_t>& types) {
  IMrHandle* h = mr.handle;
  std::vector<SecRow> rows;
  ErrRecord err;
  for (uint64_t id : HisAllSecBlockIds(types)) {
    if (id != kIndexParentBlock) {
      std::vector<SecRow> part = FetchBlockSecRows(mr, id, date);
      rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      continue;
    }
    // The index parent is answered from its child blocks instead of a member query. Each child
    // with a symbol becomes a row of type 64, and a symbol whose lookup fails is skipped.
    for (const Block* b : SubBlocks(h, kIndexParentBlock)) {
      const std::string hq = Text(b->hq_symbol, sizeof(b->hq_symbol));
      if (hq.empty()) continue;
      err.Clear();
      const SecInfo rec = LookUp(h, &err, hq, date);
      if (err.e.code < 0) continue;
      rows.push_back({hq, AnsiToUtf8(Text(b->name, sizeof(b->name))), std::to_string(static_cast<int32_t>(rec.ListDate)),
                      std::to_string(rec.GageRatio), 64});
    }
  }
  return rows;
}

std::vector<std::string> HisAllSecForExOf(const MrRef& mr, uint32_t date, int64_t blockId) {
  // Accepts an id in signed or unsigned form: -1526726655 and 2768240641 both become 0xa5000001
  // below. Anything outside both ranges gives an empty list.
  if (blockId < std::numeric_limits<int32_t>::min() || blockId > static_cast<int64_t>(UINT32_MAX)) return {};
  const uint64_t id = static_cast<uint32_t>(blockId);
  IMrHandle* h = mr.handle;
  MemberArray a(SecTableCount(h));
  ErrRecord err;
  // Date-free blocks are asked with 0 as in FetchBlockSecRows, but members with a delisting date
  // are kept here.
  const int32_t k = BlockQuery(h, &err, id, IsFuturesDateFree(id) ? 0 : date, a);
  return Codes(a, k, true);
}

// For each date, merges the members of all asked groups or indexes into one list without
// duplicates. Each group's last answer is kept across dates and handed back to the handle as the
// base for the next query.
std::vector<std::pair<std::string, std::vector<std::string>>> StockRangesOf(const MrRef& mr,
                                                                           const std::vector<std::string>& dates,
                                                                           const std::vector<std::string>& codes) {
  static const std::map<std::string, uint32_t> kGroups = {{"hs", 0xa5000003}, {"sh", 0xa5000004}, {"sz", 0xa5000005}};
  IMrHandle* h = mr.handle;
  const uint32_t n = SecTableCount(h);
  MemberArray work(n);
  struct Group {
    uint32_t previous = 0;  // 0: no usable base list
    // The members answered at `previous`, as borrowed pointers.
    std::vector<SecInfo*> cache;
  };
  std::map<std::string, Group> groups;
  std::vector<std::pair<std::string, std::vector<std::string>>> result;
  std::map<std::string, size_t> position;
  ErrRecord err;
  for (const std::string& d : dates) {
    const uint32_t t = static_cast<uint32_t>(StringToTime(d.c_str()));
    std::vector<std::string> list;
    std::unordered_set<std::string> seen;
    for (const std::string& q : codes) {
      Group& g = groups[q];
      // Sized once to match work.slots, which the copy after the query relies on.
      if (g.cache.empty()) g.cache.assign(work.slots.size(), nullptr);
      // The previous members are a base only for a later (or the same) date.
      const bool useBase = g.previous != 0 && t >= g.previous;
      // The array is shared by all queries, and the walk stops at the first null; pointers left
      // from a longer answer could otherwise pass as members.
      work.Zero();
      err.Clear();
      auto group = kGroups.find(q);
      // "hs", "sh" and "sz" are asked by block id; any other text is taken as an index code.
      const int32_t k =
          group != kGroups.end()
              ? h->GetBlockSecListByDate(&err, AsId(group->second), "", 0, "", 0, t, work.data(), n,
                                         useBase ? g.cache.data() : nullptr, useBase ? g.previous : 0, kSecInfoSize)
              : h->GetBlockSecListByDate(&err, 0, "", 0, q.c_str(), q.size(), t, work.data(), n,
                                         useBase ? g.cache.data() : nullptr, useBase ? g.previous : 0, kSecInfoSize);
      // After a failure the next date is queried without a base.
      g.previous = k >= 0 ? t : 0;
      std::copy(work.slots.begin(), work.slots.end(), g.cache.begin());
      WalkMembers(work, k, true, [&](const SecInfo& s) {
        std::string code = Text(s.code, sizeof(s.code));
        // seen covers all codes of this date, so a security in several groups is listed once,
        // where it first appeared.
        if (seen.insert(code).second) list.push_back(std::move(code));
      });
    }
    auto at = position.find(d);
    if (at != position.end()) {
      // A date text given twice keeps its first position and takes the newer list, so the result
      // has one entry per distinct text.
      result[at->second].second = std::move(list);
    } else {
      position.emplace(d, result.size());
      result.emplace_back(d, std::move(list));
    }
  }
  return result;
}

}  // namespace tl
