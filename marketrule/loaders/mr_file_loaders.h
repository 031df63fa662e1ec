// Loaders of the markets files, the market types and sub-types files, the trading calendar and
// the delisting list, and the fixed name tables of the rule files.
//
// Every loader has the seam's form (mr_loaders.h): it reads args.path into the instance's tables
// and reports only through err. On failure it writes a negative code and a text; on success it
// leaves the code as it was (a code set before the call survives) except where a warning is
// named below. None of them throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_loaders.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/core/mr_xml.h"

class CMRInstance;

// "SysMarkets.xml" (data id 1) and "UsrMarkets.xml" (data id 2): appends one MarketInfo to
// m_ppMarket and one entry to m_ppMarketSec per Market element. A label of other than two
// characters stops the file: -1 "XML(%s) has error market label %s" (the markets before it
// stay). Markets of a file whose name begins with "U" are user markets.
void LoadMarkets(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// Appends one item to the table in slot, growing it (by doubling) when full; the item is not
// cleared. Growth of m_ppMarket moves its records: the per-market lists and the securities' inner
// records are re-pointed, and arrays handed out earlier (GetMarketList, GetMarketSecList) are no
// longer valid. Null, table unchanged, when no item can be had.
uint8_t* AppendTableItem(CMRInstance& inst, PPtrTable** slot, size_t itemSize);
// "MarketTypes.xml" (data id 3): m_ppMarketType (Types/Type), m_ppMarketTypeEx (ExTypes/ExType).
void LoadMarketTypes(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// "MarketSubTypes.xml" (data id 4): m_ppComStatus, m_ppUniStatus, m_ppSubTypes.
void LoadMarketSubTypes(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// "notrade_day.txt" (data id 20): m_ppTradeDay, one item per day from 1990-01-01 to the end of
// the year of the last listed date. args.flag 1 (reload) replaces an existing calendar.
// Missing file: -1 "交易日历文件打开失败(%s)"; no date (an empty file): warning 1
// "非交易日文件数据为空(%s)" and no calendar, the load goes on; a date
// that is not a valid day on or after 1990-01-01, or not after the date before it, refuses the
// file with -1 and a text naming the line (the calendar must stay sorted for its searches).
void LoadNoTradeDay(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// "delist.txt" (data id 19): listing and delisting dates of securities ("code,list,delist"),
// creating securities the tables do not hold. Missing file: -1 "退市列表文件打开失败(%s)".
void LoadDelist(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// Appends the code of every record of a delisting list, as LoadDelist reads them (duplicates
// kept). False when the file cannot be read.
bool ReadDelistCodes(const char* path, std::vector<std::string>* codes);

// Fills one name-list table (TypeNameItem items) from root/section/entry. A missing section
// leaves the slot as it is and sets no error; a table that cannot be had sets no error either.
void LoadNameList(CMRInstance& inst, MRERRINF* err, const MrXmlNode* root, const char* section,
                  const char* entry, PPtrTable** slot, const char* label);

// The hexadecimal digits of text from position start to its end, each shifted by 4 x (distance
// from the end) modulo 32 and or-ed together: "0x1F" from 2 gives 31; two characters or fewer 0.
uint32_t HexToUInt(const char* text, size_t start);

// The fixed name tables of the rule files. A text matches a name when it begins with it (case
// counts); names are tried in table order; an empty or unmatched text gives the default.
int32_t BlockTypeOf(const char* text, size_t length);    // default -1
int32_t CurrencyOf(const char* text, size_t length);     // default 99
int32_t EventOf(const char* text, size_t length);        // default 99
int32_t SessionTypeOf(const char* text, size_t length);  // default 4

// Gregorian date arithmetic on YYYYMMDD values (no time zone involved).
int64_t DaysBetween(int32_t a, int32_t b);  // b - a in days
int32_t AddDays(int32_t d, int64_t n);      // the date n days after d
// True when d is a valid YYYYMMDD Gregorian date of years 1-9999.
bool IsValidYmd(int32_t d);

// Market id of a two-byte label: (first byte << 8) | second byte, bytes as signed 8-bit values.
int32_t MarketIdOfLabel(const char* label);
