// The block questions of the market-rule functions: the two industry classifications (copied once
// into process memory), the index blocks and the main index of a market, named blocks, fund
// baskets, futures contracts by product, and security lists by type code and date.
//
// Every function here runs on the calling Python thread with the interpreter lock held and takes
// the handle it asks through an MrRef (tests hand in any handle). Texts the handle keeps in the
// system code page (block and security names) are returned as they stand where a field is called
// "Bytes", and through AnsiToUtf8 elsewhere. Times handed to the handle are epoch seconds as uint32
// (0 = now); futures and market-rule dates are YYYYMMDD (0 = today).
//
// Member arrays: a block-member query fills an array of SecInfo pointers as long as the whole
// security table (the handle places securities at their table index while it works). Every walk
// over such an array reads at most min(answered count, array length) slots and stops at the first
// null slot; a negative count reads nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MrCommon.h"

namespace tl {

// --- industries --------------------------------------------------------------------------------

inline constexpr uint32_t kSwRootBlock = 0xd0030600;
inline constexpr uint32_t kZxRootBlock = 0xd0030900;
inline constexpr int32_t kIndustryRootLevel = 178;

// One node of a copied classification tree.
struct IndustryNode {
  int32_t id = 0;           // block id; 0 for a root
  std::string name;         // block name (system code page); "sw" or "zx" for a root
  uint32_t childCount = 0;  // the block's own child count
  int32_t level = 0;        // the block type when it is 6 to 11; 178 for a root; else 0
  int32_t date = 0;         // YYYYMMDD; 0 for a root
  std::vector<IndustryNode> children;
};

struct IndustryPathEntry {
  int32_t id = 0;
  std::string name;
  int32_t level = 0;
};

// Keys "sw" and "zx".
using IndustryTrees = std::map<std::string, IndustryNode>;

// A copy of the block (and all its children) as a node. Child slots beyond the record's 1000 and
// null child pointers are passed over.
IndustryNode MakeIndustryNode(const Block& block);
// The root node of one classification: the children of blockId as the handle lists them; a block
// the handle does not have gives a root without children.
IndustryNode BuildIndustryRoot(IMrHandle* h, const std::string& name, uint32_t blockId);
// Both trees, "sw" from 0xd0030600 and "zx" from 0xd0030900.
IndustryTrees BuildIndustryTrees(IMrHandle* h);
// The process's trees: built from h on the first call, never rebuilt.
const IndustryTrees& ProcessIndustryTrees(IMrHandle* h);
// The entries from node down to the node with this id, node first; false (path empty) when the
// id is not in the tree.
bool FindIndustryPath(const IndustryNode& node, int32_t id, std::vector<IndustryPathEntry>& path);
// Nodes exactly depth steps below root, depth first; depth 0 is the root itself.
std::vector<const IndustryNode*> CollectIndustryLevel(const IndustryNode& root, int depth);
// "sw_l1" for 6 ... "zx_l3" for 11; "" for any other level.
const std::string& IndustryLevelName(int32_t level);

struct IndustryEntry {
  std::string code;       // block id, unsigned decimal
  std::string nameBytes;  // block name, system code page
};
// Per code (ascending), per level name (ascending): the industry on the path at that level.
using IndustryBySecurity = std::map<std::string, std::map<std::string, IndustryEntry>>;
// A code the handle does not know, or one without status history, throws std::runtime_error with
// the handle's text (nothing of earlier codes is returned). A code in no industry maps to an empty
// map; a repeated code gives one key.
IndustryBySecurity IndustryBySecurityOf(const MrRef& mr, const IndustryTrees& trees,
                                        const std::vector<std::string>& codes);

struct IndustryRow {
  std::string code;       // unsigned decimal block id
  std::string nameBytes;  // system code page
  int32_t date = 0;       // YYYYMMDD
};
// The industries of one level by its exact name ("sw_l1" ... "zx_l3"); any other text gives [].
std::vector<IndustryRow> IndustryListOf(const IndustryTrees& trees, const std::string& levelName);

// industryCode read as std::stoi does (leading blanks skipped, trailing characters ignored):
// std::invalid_argument "invalid stoi argument" without digits, std::out_of_range "stoi argument
// out of range" beyond int32.
int32_t ParseIndustryCode(const std::string& industryCode);
// The members of the industry block at time (0 = now), in slot order; a failed query or an id
// naming no block gives []. Throws as ParseIndustryCode.
std::vector<std::string> IndustryStockOf(const MrRef& mr, const std::string& industryCode, uint32_t time);

// --- indexes and named blocks ------------------------------------------------------------------

inline constexpr uint32_t kIndexParentBlock = 0xd0032200;

// Rows [index code, name (UTF-8), list date, delist date] of the index blocks (types 34 and 35 with
// an hq symbol); a failed lookup of the index code gives dates "0".
std::vector<std::vector<std::string>> IndexListOf(const MrRef& mr, uint32_t time);
// The constituents of the index quoted under indexCode at time (0 = now), in slot order; an index
// without a linked block, or a failed query, gives [].
std::vector<std::string> IndexStocksOf(const MrRef& mr, const std::string& indexCode, uint32_t time);
// Rows [code, main index code, main index name (UTF-8, "" when no index block carries it)] of the
// codes listed by time (epoch seconds); date is the market-rule day (YYYYMMDD, 0 today). A failed
// listing query throws std::runtime_error "<code> 查询失败！".
std::vector<std::vector<std::string>> IndexBySecurityOf(const MrRef& mr, const std::vector<std::string>& codes,
                                                        uint32_t date, int64_t time);
struct DpRow {
  std::string code;
  std::string value;  // main index code (field "code") or the index block's name bytes
  bool isBytes = false;
};
// One row per code; a main index that no index block carries gives an empty name.
std::vector<DpRow> DpInfoOf(const MrRef& mr, const std::vector<std::string>& codes, const std::string& field);
// "sz" + the block's id as unsigned decimal; a name without a block throws std::runtime_error
// naming it.
std::string BlockIdOf(const MrRef& mr, const std::string& name);
// The sh and sz members of the named block as of now, in slot order; a failed query throws
// std::length_error "vector too long".
std::vector<std::string> PartStocksOf(const MrRef& mr, const std::string& name);

// --- funds and futures -------------------------------------------------------------------------

struct EtfRow {
  std::string secCode;
  uint32_t date = 0;
  int64_t weight = 0;  // truncated toward zero (NaN 0, saturated beyond int64)
  uint32_t subFlag = 0;
  double creationCash = 0;
  double preRate = 0;
};
EtfRow EtfRowOf(const ETFMember& m);
// Every loaded constituent record of the fund, in the handle's order (newest date first); the
// date is not used. A fund without constituents, or an unknown code, gives [].
std::vector<EtfRow> EtfStocksOf(const MrRef& mr, const std::string& fundCode, uint32_t date);
// Asks each fund's description record; no rows are built.
void NetValueOf(const MrRef& mr, const std::vector<std::string>& codes, uint32_t date);
// The codes of at most 100 contracts of every futures market trading at date (YYYYMMDD, 0 the
// handle's date) whose product equals product without regard to case.
std::vector<std::string> FutureContractsOf(const MrRef& mr, const std::string& product, uint32_t date);

// --- security lists by type and date -----------------------------------------------------------

// Type code -> block id (0: no block).
const std::map<int32_t, uint64_t>& SecTypeBlockMap();
// The blocks GetHisAllSec asks, in order, for the type codes (see the .cpp); codes naming no
// block contribute nothing.
std::vector<uint64_t> HisAllSecBlockIds(const std::vector<int32_t>& types);

struct SecRow {
  std::string code;
  std::string name;  // UTF-8
  std::string listDate;
  std::string delistDate;
  std::optional<int32_t> type;  // absent for a type-17 member outside sh and sz
};
// The member rows of one block at date (the futures blocks but 0xa500021f are asked at date 0,
// keeping only members without a delist or expiry date); names and dates are those of date.
std::vector<SecRow> FetchBlockSecRows(const MrRef& mr, uint64_t blockId, uint32_t date);
// The row of one member p: its code, then the name and dates of rec (its record at the caller's
// date), then the type of p (17 becomes 13 for sh, 14 for sz, and is left out otherwise).
SecRow MemberRow(const SecInfo& p, const SecInfo& rec);
// Member rows of every block of HisAllSecBlockIds(types), index rows (ending in 64) for 0xd0032200.
std::vector<SecRow> HisAllSecOf(const MrRef& mr, uint32_t date, const std::vector<int32_t>& types);
// The member codes of one block at date (queried as FetchBlockSecRows does); an id outside 32 bits
// names no block.
std::vector<std::string> HisAllSecForExOf(const MrRef& mr, uint32_t date, int64_t blockId);
// For each distinct date text, in first-seen order: the union (each code once, first seen first)
// of the members of the groups "hs", "sh", "sz" or of the blocks linked to the other codes. Each
// group carries its previous members to the next date; a date before the group's previous one (or
// after a failed query) starts the group afresh. A malformed date text throws
// std::invalid_argument.
std::vector<std::pair<std::string, std::vector<std::string>>> StockRangesOf(const MrRef& mr,
                                                                           const std::vector<std::string>& dates,
                                                                           const std::vector<std::string>& codes);

}  // namespace tl
