/*
 * Maps each data id or driver step to the function that loads or runs it, and holds the pointer to
 * the table in current use. Rows are constant; only that pointer changes, when a scoped object
 * swaps in another table and later puts the old one back. Several ids may share one function,
 * which then tells them apart by the dataId in its arguments.
 */
#include "marketrule/core/mr_loaders.h"

#include "marketrule/loaders/sqlite_layer.h"

#include <atomic>

#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/loaders/block_rows.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/userstore_files.h"
#include "marketrule/queries/futures_contracts.h"

namespace {

// Built-in loaders, one entry per data id or step. Loaders of the rule files, the calendar and
// the databases are added here as they are written.
const MrLoaderEntry kBuiltin[] = {
    {8, "security table", SqlDataLoader, SqlDataCount},
    {17, "user security table", SqlDataLoader, SqlDataCount},
    {27, "exchange link table", SqlDataLoader, SqlDataCount},
    {7, "misc types", SqlDataLoader, SqlDataCount},
    {10, "status history by security", SqlDataLoader, SqlDataCount},
    {28, "status history by time", SqlDataLoader, SqlDataCount},
    {12, "block dictionary", SqlDataLoader, SqlDataCount},
    {13, "block constituents", SqlDataLoader, SqlDataCount},
    {14, "one-to-one blocks", SqlDataLoader, SqlDataCount},
    {15, "user blocks", UsrBlocksLoader, SqlDataCount},
    {24, "classification history", SqlDataLoader, SqlDataCount},
    {25, "index membership history", SqlDataLoader, SqlDataCount},
    {16, "basic financial data", SqlDataLoader, SqlDataCount},
    {21, "ex-rights and dividends", SqlDataLoader, SqlDataCount},
    {22, "share changes", SqlDataLoader, SqlDataCount},
    {23, "security reference groups", SqlDataLoader, SqlDataCount},
    {26, "name changes", SqlDataLoader, SqlDataCount},
    {29, "core balance sheets", SqlDataLoader, SqlDataCount},
    {30, "core income and cash-flow statements", SqlDataLoader, SqlDataCount},
    {31, "balance sheets", SqlDataLoader, SqlDataCount},
    {32, "income statements", SqlDataLoader, SqlDataCount},
    {33, "cash-flow statements", SqlDataLoader, SqlDataCount},
    {34, "ETF descriptions", SqlDataLoader, SqlDataCount},
    {35, "ETF constituents", SqlDataLoader, SqlDataCount},
    {kStepCreateUserXml, "CreateUsrXml", CreateUserXmlStep, nullptr},
    {kStepCreateUserDb, "CreateUsrBlocksDb", CreateUserDbStep, nullptr},
    {kStepOpenUserDb, "OpenUsrBlocksDb", OpenUserDbStep, nullptr},
    {0, "none", nullptr, nullptr},  // placeholder: keeps the array non-empty
    {kStepBlockTables, "AllocBlockTables", AllocBlockTables, nullptr},
    {5, "LoadMarketRules", LoadMarketRules, nullptr},
    {18, "LoadMarketRules", LoadMarketRules, nullptr},
    {6, "LoadSysBlocks", LoadSysBlocks, nullptr},
    {36, "LoadSpecialZdf", LoadSpecialZdf, nullptr},
    {37, "LoadSpecialFut", LoadSpecialFut, nullptr},
    {1, "LoadMarkets", LoadMarkets, nullptr},
    {2, "LoadMarkets", LoadMarkets, nullptr},
    {3, "LoadMarketTypes", LoadMarketTypes, nullptr},
    {4, "LoadMarketSubTypes", LoadMarketSubTypes, nullptr},
    {20, "LoadNoTradeDay", LoadNoTradeDay, nullptr},
    {19, "LoadDelist", LoadDelist, nullptr},
    {kStepGenerateFutures, "futures contracts", futures::GenerateFuturesStep, nullptr},
    {kStepContinuousContracts, "continuous contracts", futures::ContinuousContractsStep, nullptr},
};

// The count comes from the array itself, so a new row needs no second edit; the placeholder row is
// counted too, and Find skips it.
const MrLoaderTable kBuiltinTable{kBuiltin, sizeof(kBuiltin) / sizeof(kBuiltin[0])};
// Holds an address, not a copy: whatever table is installed here must outlive its use.
std::atomic<const MrLoaderTable*> g_current{&kBuiltinTable};

}  // namespace

// Scans in array order and the first usable row wins, so a second row with the same id would never
// be reached. The result points into the table's own array and lives as long as that array.
const MrLoaderEntry* MrLoaderTable::Find(int32_t id) const {
  // A row without a load function does not count as a match: Find(0) meets the placeholder, passes
  // over it and ends with null, while Find(18) returns its LoadMarketRules row.
  for (size_t i = 0; i < count; ++i)
    if (entries[i].id == id && entries[i].load) return &entries[i];
  return nullptr;
}

// Unaffected by a scoped replacement, unlike MrCurrentLoaders.
const MrLoaderTable& MrBuiltinLoaders() { return kBuiltinTable; }
const MrLoaderTable& MrCurrentLoaders() { return *g_current.load(); }

// The exchange installs the new table and fetches the old one in a single atomic step. Only the
// address of the argument is kept, so the table must outlive this object; a temporary would leave
// a dangling pointer.
MrScopedLoaders::MrScopedLoaders(const MrLoaderTable& table) : previous_(g_current.exchange(&table)) {}
// Scopes must end in reverse order of creation: with A then B, B restores A's table and A restores
// the one before. Ending A first would let B put A's table back for good.
MrScopedLoaders::~MrScopedLoaders() { g_current.store(previous_); }
