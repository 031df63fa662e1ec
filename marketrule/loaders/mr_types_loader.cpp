// Market types and sub-types files (name lists) and the fixed name tables of the rule files.
#include <cstring>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/mr_xmlfile.h"

// Reads the hex digits from position start to the end of the text. A character that is no hex
// digit adds nothing but still holds its place, and a start at or past the end gives 0.
uint32_t HexToUInt(const char* text, size_t start) {
  if (!text) return 0;
  const size_t n = std::strlen(text);
  uint32_t r = 0;
  for (size_t i = start; i < n; ++i) {
    char c = text[i];
    uint32_t v = 0;
    if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') v = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') v = static_cast<uint32_t>(c - 'a' + 10);
    // A digit's place is counted from the end of the text: for "0x1A" with start 2, the 1 is
    // shifted by 4 and the A by 0, giving 0x1A. The modulo keeps the shift below 32, since
    // shifting a uint32_t by its full width or more is undefined.
    r |= v << ((4 * (n - 1 - i)) % 32);
  }
  return r;
}

// Replaces the table in slot with the entries of one section below root. A file without that
// section leaves the slot and its present table as they are, and no error is written.
void LoadNameList(CMRInstance& inst, MRERRINF* err, const MrXmlNode* root, const char* section,
                  const char* entry, PPtrTable** slot, const char* label) {
  const MrXmlNode* sec = XmlFirstChild(root, section);
  if (!sec) return;
  size_t count = XmlCountChildren(sec, entry);
  PPtrTable* table = CreateTable(label, count, sizeof(TypeNameItem), inst.tableAlloc(), inst.tableFree());
  if (!table) return;  // no table, no error: lookups then answer their unknown values
  // The old table is released only once its successor exists, so a failed creation keeps the old
  // names. The new table is stored before it is filled: if an item cannot be taken below, the
  // instance already holds the table with the entries read so far.
  if (*slot) ReleaseTable(*slot);
  *slot = table;
  for (const MrXmlNode* e = XmlFirstChild(sec, entry); e; e = XmlNextSibling(e, entry)) {
    auto* item = reinterpret_cast<TypeNameItem*>(NewItem(table, sizeof(TypeNameItem)));
    if (!item) {
      MrError(err, -1, "NOMEMORY");
      return;
    }
    std::memset(item, 0, sizeof(*item));
    XmlAttrCopy(e, "Name", item->Name, sizeof(item->Name));
    XmlAttrCopy(e, "CnName", item->CnName, sizeof(item->CnName));
    char id[64];
    XmlAttrCopy(e, "Id", id, sizeof(id));
    // The first two characters are skipped without a check, as the place of a "0x" prefix: "0x1F"
    // gives 31. A missing Id leaves the buffer empty and yields 0.
    item->Id = HexToUInt(id, 2);
  }
}

// Each section fills its own slot, so a file with just one of them leaves the other table alone.
// The nodes belong to file, which has to stay alive across both calls.
void LoadMarketTypes(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  MrXmlFile file;
  if (!file.Open(err, args.path)) return;
  LoadNameList(inst, err, file.root(), "Types", "Type", &inst.m_ppMarketType, "m_ppMarketType");
  LoadNameList(inst, err, file.root(), "ExTypes", "ExType", &inst.m_ppMarketTypeEx, "m_ppMarketTypeEx");
}

void LoadMarketSubTypes(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  MrXmlFile file;
  if (!file.Open(err, args.path)) return;
  LoadNameList(inst, err, file.root(), "ComStatus", "ComStatu", &inst.m_ppComStatus, "m_ppComStatus");
  LoadNameList(inst, err, file.root(), "UniStatus", "UniStatu", &inst.m_ppUniStatus, "m_ppUniStatus");
  LoadNameList(inst, err, file.root(), "SubTypes", "SubType", &inst.m_ppSubTypes, "m_ppSubTypes");
}

// ---- fixed name tables ----------------------------------------------------------------------------

namespace {

struct NameValue {
  const char* name;
  int32_t value;
};

// Returns the value of the first entry whose name the text begins with, else def. Characters after
// the name are ignored and case counts: in kCurrencies, "USD/x" gives 1 while "usd" gives the
// default.
template <size_t N>
int32_t Lookup(const NameValue (&table)[N], const char* text, size_t length, int32_t def) {
  if (!text || length == 0) return def;
  // length is an upper limit. A NUL before it ends the text, and with the length test in the loop
  // this keeps memcmp inside the text.
  length = strnlen(text, length);
  for (const NameValue& e : table) {
    size_t n = std::strlen(e.name);
    if (length >= n && std::memcmp(text, e.name, n) == 0) return e.value;
  }
  return def;
}

// Order matters where one name begins another: BLKTYPE_FN_POOLS must stand before BLKTYPE_FN_POOL,
// or the longer text would match the shorter name and give 0xD011 instead of 0xD004.
const NameValue kBlockTypes[] = {
    {"BLKTYPE_TDX_HY1", 1},          {"BLKTYPE_TDX_HY2", 2},         {"BLKTYPE_TDX_HY3", 3},
    {"BLKTYPE_CNSEC_HY1", 4},        {"BLKTYPE_CNSEC_HY2", 5},       {"BLKTYPE_SW_HY1", 6},
    {"BLKTYPE_SW_HY2", 7},           {"BLKTYPE_SW_HY3", 8},          {"BLKTYPE_ZX_HY1", 9},
    {"BLKTYPE_ZX_HY2", 10},          {"BLKTYPE_ZX_HY3", 11},         {"BLKTYPE_REGION", 12},
    {"BLKTYPE_TDX_CONCEPT", 0x20},   {"BLKTYPE_TDX_STYLE", 0x21},    {"BLKTYPE_INDEX_CONST", 0x22},
    {"BLKTYPE_INDEX_SET", 0x23},     {"BLKTYPE_DETAIL_TRADE", 0x24}, {"BLKTYPE_SECTYPE", 0xA0},
    {"BLKTYPE_SECBITMAP1", 0xA1},    {"BLKTYPE_SECBITMAP2", 0xA2},   {"BLKTYPE_MISCSECTYPE", 0xA3},
    {"BLKTYPE_SECPREFIX", 0xA4},     {"BLKTYPE_COMBINE", 0xA5},      {"BLKTYPE_ZXG", 0xB0},
    {"BLKTYPE_CONDITION", 0xB1},     {"BLKTYPE_USER", 0xB2},         {"BLKTYPE_QMXBZ", 0xB3},
    {"BLKTYPE_USRBZ", 0xB4},         {"BLKTYPE_STKZH", 0xBA},        {"BLKTYPE_STKTL", 0xBB},
    {"BLKTYPE_SCXG", 0xBC},          {"BLKTYPE_SCLL", 0xBD},         {"BLKTYPE_RADAR", 0xB5},
    {"BLKTYPE_YJSC", 0xB6},          {"BLKTYPE_FN_OTHER", 0xD0},     {"BLKTYPE_FN_LINE", 0xD001},
    {"BLKTYPE_FN_FOLDER", 0xD002},   {"BLKTYPE_FN_BLKS", 0xD003},    {"BLKTYPE_FN_POOLS", 0xD004},
    {"BLKTYPE_FN_USRBLKS", 0xD005},  {"BLKTYPE_FN_POOL", 0xD011},    {"BLKTYPE_FN_POP", 0xD012},
    {"BLKTYPE_FN_VIEW", 0xD013},     {"BLKTYPE_FN_INFBLKS", 0xD1},
};

const NameValue kCurrencies[] = {{"CNY", 0}, {"USD", 1}, {"HKD", 2}};

const NameValue kEvents[] = {
    {"Regular", 0},
    {"Delisting_First_Day", 1},
    {"ReListing_First_Day", 2},
    {"Restructuring_First_Day", 3},
    {"Incomplete_Restructuring", 4},
    {"Incomplete_Complete", 5},
    {"Risk_Warning_ST_STAR", 6},
    {"Delisting_Consolidation", 7},
    {"Risk_Warning_PT", 8},
    {"Public_Placement_First_Day", 9},
    {"Restoration_First_Day", 10},
    {"Merger_First_Day", 11},
    {"First_Trading_Day", 12},
    {"First_Five_Days", 13},
};

// The value 4 is absent here because SessionTypeOf returns it for a text that matches no entry.
const NameValue kSessionTypes[] = {{"open", 1}, {"close", 2}, {"continuous", 3}, {"last_day", 5}};

}  // namespace

// The defaults of these four lookups do not occur in their tables, so a caller can tell an unknown
// text from a listed one. Null and empty texts give the default too.
int32_t BlockTypeOf(const char* text, size_t length) { return Lookup(kBlockTypes, text, length, -1); }
int32_t CurrencyOf(const char* text, size_t length) { return Lookup(kCurrencies, text, length, 99); }
int32_t EventOf(const char* text, size_t length) { return Lookup(kEvents, text, length, 99); }
int32_t SessionTypeOf(const char* text, size_t length) { return Lookup(kSessionTypes, text, length, 4); }
