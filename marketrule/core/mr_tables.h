// Containers of a market-rule instance: named fixed-capacity tables (PPtrTable) and growable
// pointer arrays private to a process (BasePPtr), with the records that only the library sees.
//
// A PPtrTable is one block: a 48-byte header and `capacity` packed items. It is zero-filled at
// creation, never reallocated in place (growth makes a new block), and released as one block
// through the free function in its own header. In the shared-memory modes the header is read by
// other processes, so its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "marketrule/IMrHandle.h"

// The market id of a security code: its two-letter market label as a 16-bit number ("sh" ->
// 0x7368); 0 for an empty code.
inline uint32_t MarketIdOfCode(const char* code) {
  if (!code || !code[0]) return 0;
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 8) | static_cast<unsigned char>(code[1]);
}

struct PPtrTable {
  const char* label;     // 0: constant label text of the maker's process
  uint64_t capacity;     // 8
  uint8_t* items;        // 16: always (uint8_t*)this + 48
  uint64_t count;        // 24
  mr_malloc_func alloc;  // 32
  mr_free_func free;     // 40
};
static_assert(sizeof(PPtrTable) == 48);

// Creates a table of capacity items of itemSize bytes through alloc; null when the size overflows
// or alloc fails. Items read zero when taken (NewItem, TakeItems, AppendGrow); memory beyond count
// is neither written nor to be read.
PPtrTable* CreateTable(const char* label, size_t capacity, size_t itemSize, mr_malloc_func alloc,
                       mr_free_func free);
// Releases a table through its own free function (null: nothing).
void ReleaseTable(PPtrTable* table);
// Item i (no bound check; callers check against count or capacity).
inline uint8_t* TableItem(PPtrTable* t, size_t i, size_t itemSize) { return t->items + i * itemSize; }
template <class T>
inline T* TableAt(PPtrTable* t, size_t i) {
  return reinterpret_cast<T*>(t->items + i * sizeof(T));
}
// The item at count, zeroed, count increased; null when the table is full (or null).
uint8_t* NewItem(PPtrTable* t, size_t itemSize);
// The n items from count on, zeroed, count increased by n; null (nothing taken) when they do not fit.
uint8_t* TakeItems(PPtrTable* t, size_t n, size_t itemSize);
// Item i, or null when i >= count.
uint8_t* ItemAt(PPtrTable* t, size_t i, size_t itemSize);
// Appends one item, growing the table when it is full: the grown table (capacity doubled, 1 when
// it was 0) is a new block holding the used items, returned with the new item; the caller
// installs it in its slot, re-points every pointer it holds into the old items, and releases the
// old block. {nullptr, item} when no growth was needed; {nullptr, nullptr} on failure.
std::pair<PPtrTable*, uint8_t*> AppendGrow(PPtrTable* t, size_t itemSize);

// Growable array of element pointers, private to its process. The object comes from the global
// allocator, the array from the caller's allocator pair. With owns set, destruction also frees
// every element through that pair.
template <class T>
class BasePPtr {
 public:
  BasePPtr(const char* label, size_t capacity, mr_malloc_func alloc, mr_free_func free, bool owns)
      : label_(label), owns_(owns), alloc_(alloc), free_(free) {
    if (capacity > 0 && capacity < (SIZE_MAX / sizeof(T))) {
      items_ = static_cast<T*>(alloc_(capacity * sizeof(T)));
      if (items_) {
        std::memset(static_cast<void*>(items_), 0, capacity * sizeof(T));
        capacity_ = capacity;
      }
    }
  }
  virtual ~BasePPtr() {
    if (items_) {
      if (owns_)
        for (uint64_t i = 0; i < count_; ++i)
          if (items_[i]) free_(items_[i]);
      free_(items_);
    }
    items_ = nullptr;
    count_ = 0;
  }
  BasePPtr(const BasePPtr&) = delete;
  BasePPtr& operator=(const BasePPtr&) = delete;

  // Room for n more entries: a new array of count + n entries, the used ones copied. False (old
  // array kept) when the allocation fails.
  bool Grow(size_t n) {
    if (n == 0) return true;
    if (count_ + n < count_ || count_ + n > SIZE_MAX / sizeof(T)) return false;
    T* fresh = static_cast<T*>(alloc_((count_ + n) * sizeof(T)));
    if (!fresh) return false;
    std::memset(static_cast<void*>(fresh), 0, (count_ + n) * sizeof(T));
    if (items_) {
      std::memcpy(static_cast<void*>(fresh), items_, count_ * sizeof(T));
      free_(items_);
    }
    items_ = fresh;
    capacity_ = count_ + n;
    return true;
  }
  // Appends p; a full array first grows to three times its capacity (to 1 when it was empty).
  // False, nothing stored, when it cannot grow.
  bool Push(T p) {
    if (count_ == capacity_ && !Grow(capacity_ == 0 ? 1 : 2 * capacity_)) return false;
    items_[count_++] = p;
    return true;
  }

  // Forgets every entry (an owned element is not freed: use it on lists that do not own).
  void Clear() { count_ = 0; }

  const char* label() const { return label_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t count() const { return count_; }
  T* items() const { return items_; }
  T& operator[](size_t i) const { return items_[i]; }

 private:
  const char* label_;
  uint64_t capacity_ = 0;
  T* items_ = nullptr;
  uint64_t count_ = 0;
  bool owns_;
  mr_malloc_func alloc_;
  mr_free_func free_;
};

// Makes *slot a new container (when empty) or gives it room for capacity more entries. On
// failure code -1 and "NOMEMORY(label, capacity, bytes)". The result tells success.
template <class T>
bool EnsureBasePPtr(MRERRINF* err, BasePPtr<T>** slot, const char* label, size_t capacity, bool owns,
                    mr_malloc_func alloc, mr_free_func free) {
  bool ok;
  if (!*slot) {
    *slot = new (std::nothrow) BasePPtr<T>(label, capacity, alloc, free, owns);
    ok = *slot && (capacity == 0 || (*slot)->items() != nullptr);
    if (*slot && !ok) {
      delete *slot;
      *slot = nullptr;
    }
  } else {
    ok = (*slot)->Grow(capacity);
  }
  if (!ok && err) {
    err->code = -1;
    std::snprintf(err->msg, sizeof(err->msg), "%s(%s, %zu, %zu)", "NOMEMORY", label, capacity, capacity * 8);
  }
  return ok;
}

// ---- records private to the library -----------------------------------------------------------
#pragma pack(push, 1)

// Entry of the struct-size registry (28 bytes).
struct StructInfoEntry {
  int32_t id;
  uint64_t size;
  uint8_t reserved[16];
};
static_assert(sizeof(StructInfoEntry) == 28);

// Inner record of a security (1960 bytes), same order as the SecInfo table.
struct MarketRuleEntry;
struct SecInfoInner {
  SecInfo* security;
  MarketInfo* markets[10];
  uint32_t marketCount;
  Block* blocks[200];
  uint32_t blockCount;
  MarketRuleEntry* rule;
  void* data[32];  // per-security data, indexes 0 to 12 (MrDataSlot)
};
static_assert(sizeof(SecInfoInner) == 1960);

enum MrDataSlot : uint32_t {
  kSlotStatusHistory = 0,
  kSlotXrxd = 1,
  kSlotShareChange = 2,
  kSlotBaseFinData = 3,
  kSlotSecRef = 4,
  kSlotStkNames = 5,
  kSlotFinanceCoreBS = 6,
  kSlotFinanceCoreISCF = 7,
  kSlotFinanceProBS = 8,
  kSlotFinanceProIS = 9,
  kSlotFinanceProCF = 10,
  kSlotEtfInfo = 11,
  kSlotEtfMembers = 12,
};

struct CodePrefixRule {
  char prefix[16];
  int32_t length;
};
static_assert(sizeof(CodePrefixRule) == 20);

// Node of the security hash index (49 bytes).
struct SecHashNode {
  char tag;  // '1' newest node of its bucket when inserted, '0' once another is pushed in front
  char code[32];
  SecInfoInner* inner;
  SecHashNode* next;
};
static_assert(sizeof(SecHashNode) == 49);

// Per-market security list (800012 bytes).
struct MarketSecList {
  MarketInfo* market;
  SecInfo* secs[100000];
  uint32_t count;
};
static_assert(sizeof(MarketSecList) == 800012);

// Name list item (196 bytes): security types, extended types, status names, sub-types.
struct TypeNameItem {
  uint32_t Id;
  char Name[64];
  char CnName[128];
};
static_assert(sizeof(TypeNameItem) == 196);

struct TradeDayItem;  // 5 bytes; layout with the calendar loader

// Listing period of a futures code rule (180 bytes), items of m_ppSecCodeRule.
struct SecCodeRule {
  int32_t start;          // 0
  int32_t end;            // 4
  char codeRule[32];      // 8
  char lastTrade[8];      // 40: empty: the entry's MarketAttr value applies
  char listingVars[128];  // 48: empty: the entry's MarketAttr value applies
  int32_t firstStart;     // 176: zero in the table; set in working copies
};
static_assert(sizeof(SecCodeRule) == 180);

// Include or exclude item of a futures rule (13 bytes).
struct SpecialInstRule {
  int32_t start;
  int32_t end;
  char code[5];
};
static_assert(sizeof(SpecialInstRule) == 13);

// Stop-new item of a futures rule (136 bytes).
struct StopNewRule {
  int32_t start;
  int32_t end;
  char listingVars[128];
};
static_assert(sizeof(StopNewRule) == 136);

// One market-rule entry (260 bytes), items of a market's "ppMarketRules" table.
struct MarketRuleEntry {
  MarketAttr* attr;         // 0
  char timeTag[16];         // 8
  char priceTag[16];        // 24
  char decimalTag[16];      // 40
  char qtyTag[16];          // 56
  char feeTag[16];          // 72
  char earnestTag[16];      // 88
  char codeRuleTag[16];     // 104
  int32_t securityType;     // 120
  int32_t exType;           // 124
  CodePrefixRule* prefixes; // 128
  int32_t prefixCount;      // 136
  TimeRule* timeRules;      // 140
  int32_t timeRuleCount;    // 148
  PriceLimitRule* priceLimits;  // 152
  int32_t priceLimitCount;  // 160
  DecimalRule* decimals;    // 164
  int32_t decimalCount;     // 172
  QtyRule* qtys;            // 176
  int32_t qtyCount;         // 184
  FeeRule* fees;            // 188
  int32_t feeCount;         // 196
  EarnestRule* earnests;    // 200
  int32_t earnestCount;     // 208
  SecCodeRule* codeRules;   // 212
  int32_t codeRuleCount;    // 220
  SpecialInstRule* includeInst;  // 224
  int32_t includeCount;     // 232
  SpecialInstRule* excludeInst;  // 236
  int32_t excludeCount;     // 244
  StopNewRule* stopNew;     // 248
  int32_t stopNewCount;     // 256
};

static_assert(sizeof(MarketRuleEntry) == 260);

struct ExchMarketRule {
  int32_t marketId;
  PPtrTable* rules;  // "ppMarketRules": MarketRuleEntry items
};
static_assert(sizeof(ExchMarketRule) == 12);

struct HistBlock {
  char symbol[32];
  int32_t blockId;
  uint32_t change_date;
  uint32_t change_type;
};
static_assert(sizeof(HistBlock) == 44);

struct IndustryChange {
  char symbol[32];
  int32_t blockId;
  uint32_t qmx_typ_i8;
  uint32_t change_date;
};
static_assert(sizeof(IndustryChange) == 44);

struct BlockSecRule;  // 112 bytes; layout with the system-blocks loader

// Loading form of a block that holds members, weights or history (48 bytes).
struct BlockSecTmp {
  Block* block;
  BasePPtr<SecInfo*>* members;  // "ppSecInfo"
  PPtrTable* weights;           // "ppSecsWeights": SecWeight items
  HistBlock* history;
  int64_t historyCount;
  BlockSecRule* rule;
};
static_assert(sizeof(BlockSecTmp) == 48);

// Block index entry after reorganisation (80 bytes), sorted by block id.
struct BlockSecEntry {
  Block* block;
  BlockSecRule* rule;
  HistBlock* history;
  int64_t historyCount;
  SecInfo** members;  // a run of m_ppBlockSecCache, sorted by security index
  uint64_t memberCount;
  uint64_t zero;
  SecWeight* weights;  // a run of m_ppSecWeightsCache, or null
  uint64_t weightCount;
  uint64_t extra;
};
static_assert(sizeof(BlockSecEntry) == 80);

// Common header of the five finance-statement rows (doubles follow).
struct FinanceRowHeader {
  char jgid[20];
  char sec_code[32];
  int32_t ann_date;
  int32_t rpt_period;
  int32_t pairing_rpt;
};
static_assert(sizeof(FinanceRowHeader) == 64);

#pragma pack(pop)

// Entry of m_ppSelfBlockSec: a self-defined block and its members.
struct SelfBlockEntry {
  Block* block;
  BasePPtr<SecInfo*>* members;
};

// Per-market security lists (800012-byte items) and SecInfo tables (184-byte items).
PPtrTable* CreateMarketSecTable(const char* name, size_t capacity, mr_malloc_func alloc, mr_free_func free);
PPtrTable* CreateSecInfoTable(const char* name, size_t capacity, mr_malloc_func alloc, mr_free_func free);

// ---- finance rows -----------------------------------------------------------------------------
// True when row a goes before row b: sec_code ascending, then rpt_period, ann_date and
// pairing_rpt descending.
bool CompareFinanceRows(const FinanceRowHeader* a, const FinanceRowHeader* b);
// Sorts all rows of a finance table (items of rowSize bytes) with CompareFinanceRows.
void SortFinanceRows(PPtrTable* table, size_t rowSize);

// ---- futures rule helpers ---------------------------------------------------------------------
// True when code equals one of the last (at most 29) of count records, newest first.
bool IsRecentContract(const SecInfo* array, size_t count, const char* code, size_t codeLen);
// Fills out with the listing period of the entry in force at date (out->firstStart receives the
// first start). False when none applies.
bool ListingPeriodAt(const MarketRuleEntry* entry, SecCodeRule* out, uint32_t date);
// Fills out with the listing period before the one in force at date. False when there is none.
bool PreviousListingPeriodAt(const MarketRuleEntry* entry, SecCodeRule* out, uint32_t date);

// ---- text helpers -----------------------------------------------------------------------------
// True when the NUL-terminated a sorts before b (byte order).
bool CompareText(const char* a, const char* b);
// Pieces between separators; an empty piece between two separators is kept, a trailing
// separator adds none, an empty text gives none.
std::vector<std::string> SplitFields(const std::string& text, char separator);
// Scans n code-prefix entries in order: entries of another length are skipped; for an entry of
// codeLength, a prefix longer than the code ends the scan (false), a prefix equal to the code's
// start ignoring ASCII case answers true.
bool MatchCodeList(const CodePrefixRule* entries, size_t n, const char* code, size_t codeLength);
