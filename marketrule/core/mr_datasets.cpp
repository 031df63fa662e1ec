/*
 * Holds the fixed tables of record sizes, data ids per application type and data files, and the
 * lookups over them. The lookups scan linearly and return pointers into the constant tables, so
 * nothing is allocated or released. A caller typically finds a type's row, tests an id against its
 * lists, then finds the file of that id.
 */
#include "marketrule/core/mr_datasets.h"

// Ids run from 1 to 39 without gaps, so the entry of id n is at index n - 1.
const StructSize kStructSizes[kStructSizeCount] = {
    {1, 184},  {2, 500},  {3, 68},   {4, 76},   {5, 12},   {6, 56},   {7, 134},  {8, 8356},
    {9, 21144}, {10, 21176}, {11, 8}, {12, 280}, {13, 24},  {14, 20},  {15, 28},  {16, 20},
    {17, 18},  {18, 351}, {19, 791}, {20, 40},  {21, 12},  {22, 72},  {23, 440}, {24, 296},
    {25, 632}, {26, 384}, {27, 752}, {28, 12},  {29, 12},  {30, 12},  {31, 12},  {32, 12},
    {33, 448}, {34, 230}, {35, 112}, {36, 12},  {37, 12},  {38, 20},  {39, 65},
};

// Entries left out of a list are zero, and that zero ends it. Rows are not in AppType order: type
// 4 comes before type 3, so a type must not be used as an index.
const AppTypeRow kAppTypeRows[kAppTypeRowCount] = {
    {0, {1, 3, 4, 5, 6, 20, 7, 8, 16, 12, 13, 14, 21, 22, 23, 26}, {2, 18, 36, 37, 19, 15, 17, 27}},
    {1, {1, 3, 4, 5, 6, 20, 7, 12, 13, 14, 16, 9, 21, 22}, {36, 37}},
    {2,
     {1, 3, 4, 5, 6, 20, 16, 10, 28, 12, 13, 14, 21, 22, 24, 25, 26, 29, 30, 31, 32, 33, 34, 35},
     {36, 37}},
    {4,
     {1, 3, 4, 5, 6, 20, 16, 10, 28, 12, 13, 14, 21, 22, 24, 25, 26, 29, 30, 31, 32, 33, 34, 35},
     {36, 37}},
    {3, {1, 3, 4, 5, 6, 20, 34, 35}, {36, 37}},
    {5, {1, 3, 4, 5, 6, 20, 7, 12, 13, 14}, {36, 37}},
    {6, {1, 3, 4, 5, 6, 20}, {36, 37}},
};

// Several ids may share one file, as 12, 13, 14 and 23 do, but each id has one row. Ids 9, 11, 38
// and 39 have none, so a lookup of them gives null.
const DataFileRow kDataFileRows[kDataFileRowCount] = {
    {1, false, kKindRuleXml, "SysMarkets.xml"},
    {3, false, kKindRuleXml, "MarketTypes.xml"},
    {4, false, kKindRuleXml, "MarketSubTypes.xml"},
    {5, false, kKindRuleXml, "MarketRules.xml"},
    {6, false, kKindRuleXml, "SysBlocks.xml"},
    {36, false, kKindRuleXml, "SpecialZdf.xml"},
    {37, false, kKindRuleXml, "SpecialFut.xml"},
    {20, false, kKindRuleText, "notrade_day.txt"},
    {19, false, kKindRuleText, "delist.txt"},
    {2, true, kKindRuleXml, "UsrMarkets.xml"},
    {18, true, kKindRuleXml, "UsrMarketRules.xml"},
    {8, false, kKindDatabase, "CodeTable.db3"},
    {27, false, kKindDatabase, "CodeTable.db3"},
    {7, false, kKindDatabase, "MiscTypes.db"},
    {12, false, kKindDatabase, "latest_blocks.db3"},
    {13, false, kKindDatabase, "latest_blocks.db3"},
    {14, false, kKindDatabase, "latest_blocks.db3"},
    {23, false, kKindDatabase, "latest_blocks.db3"},
    {21, false, kKindDatabase, "xrxd.db3"},
    {22, false, kKindDatabase, "xrxd.db3"},
    {16, false, kKindDatabase, "fin_base.db3"},
    {10, false, kKindDatabase, "status_hist.db"},
    {28, false, kKindDatabase, "status_hist.db"},
    {24, false, kKindDatabase, "hist_blocks.db"},
    {25, false, kKindDatabase, "hist_blocks.db"},
    {26, false, kKindDatabase, "symbol_names.db3"},
    {34, false, kKindDatabase, "etf.db3"},
    {35, false, kKindDatabase, "etf.db3"},
    {29, false, kKindFinancePattern, "co_{8}_{8}.db3"},
    {30, false, kKindFinancePattern, "co_{8}_{8}.db3"},
    {31, false, kKindFinancePattern, "pr_{8}_{8}.db3"},
    {32, false, kKindFinancePattern, "pr_{8}_{8}.db3"},
    {33, false, kKindFinancePattern, "pr_{8}_{8}.db3"},
    {15, true, kKindDatabase, "UsrBlocks.db3"},
    {17, true, kKindDatabase, "UsrCodeTable.db3"},
};

const AppTypeRow* FindAppTypeRow(int32_t appType) {
  for (const auto& row : kAppTypeRows)
    if (row.appType == appType) return &row;
  return nullptr;
}

const DataFileRow* FindDataFileRow(int32_t dataId) {
  for (const auto& row : kDataFileRows)
    if (row.dataId == dataId) return &row;
  return nullptr;
}

// The length limit covers a list that fills all its entries and has no terminator. An id of 0 or
// below is never found, because the scan stops at such a value before comparing it.
bool IsInIdList(const int32_t* ids, int32_t id) {
  if (!ids) return false;
  for (int i = 0; i < kIdListMax && ids[i] > 0; ++i)
    if (ids[i] == id) return true;
  return false;
}

// Accepts the null of a failed FindAppTypeRow.
bool IsInRow(const AppTypeRow* row, int32_t id) {
  return row && (IsInIdList(row->required, id) || IsInIdList(row->optional, id));
}
