/*
 * Provides the one-block tables the instance keeps its records in, the ordering of finance rows,
 * small text helpers, and the lookups that find which futures listing period applies at a date.
 * Tables are made by CreateTable, filled through NewItem, TakeItems or AppendGrow, and given back
 * by ReleaseTable. A table does not record its item size, so callers must pass the same size to
 * each call on it. The period lookups read a rule entry and write a working copy, leaving the
 * entry unchanged.
 */
#include "marketrule/core/mr_tables.h"

#include <algorithm>
#include <cctype>

PPtrTable* CreateTable(const char* label, size_t capacity, size_t itemSize, mr_malloc_func alloc,
                       mr_free_func free) {
  if (!alloc || !free) return nullptr;
  // Refuses a size that would wrap; the test for 0 also avoids a division by zero. Ten items of
  // 184 bytes need 48 + 1840 = 1888 bytes.
  if (itemSize != 0 && capacity > (SIZE_MAX - sizeof(PPtrTable)) / itemSize) return nullptr;
  size_t bytes = sizeof(PPtrTable) + capacity * itemSize;
  auto* t = static_cast<PPtrTable*>(alloc(bytes));
  if (!t) return nullptr;
  // Only the header is written here: an item is zeroed when it is taken, so a large table costs
  // nothing for the items never used (fresh pages stay untouched).
  std::memset(t, 0, sizeof(PPtrTable));
  t->label = label;
  t->capacity = capacity;
  t->items = reinterpret_cast<uint8_t*>(t) + sizeof(PPtrTable);
  t->count = 0;
  // The pair travels with the table, so growth and release use the allocator that made it.
  t->alloc = alloc;
  t->free = free;
  return t;
}

void ReleaseTable(PPtrTable* table) {
  if (table && table->free) table->free(table);
}

uint8_t* NewItem(PPtrTable* t, size_t itemSize) {
  if (!t || t->count >= t->capacity) return nullptr;
  uint8_t* item = t->items + (t->count++) * itemSize;
  std::memset(item, 0, itemSize);
  return item;
}

uint8_t* TakeItems(PPtrTable* t, size_t n, size_t itemSize) {
  // n is compared with capacity first so that capacity - n cannot wrap. With capacity 10 and count
  // 8, n = 3 fails because 8 > 7, and nothing is taken.
  if (!t || n > t->capacity || t->count > t->capacity - n) return nullptr;
  uint8_t* first = t->items + t->count * itemSize;
  std::memset(first, 0, n * itemSize);
  t->count += n;
  return first;
}

uint8_t* ItemAt(PPtrTable* t, size_t i, size_t itemSize) {
  if (!t || i >= t->count) return nullptr;
  return t->items + i * itemSize;
}

std::pair<PPtrTable*, uint8_t*> AppendGrow(PPtrTable* t, size_t itemSize) {
  if (!t) return {nullptr, nullptr};
  if (t->count < t->capacity) return {nullptr, NewItem(t, itemSize)};
  size_t capacity = t->capacity == 0 ? 1 : 2 * t->capacity;
  // A doubled capacity that wrapped round comes out smaller and is refused.
  if (capacity < t->capacity) return {nullptr, nullptr};
  PPtrTable* grown = CreateTable(t->label, capacity, itemSize, t->alloc, t->free);
  if (!grown) return {nullptr, nullptr};
  std::memcpy(grown->items, t->items, t->count * itemSize);
  // The count must be set before NewItem, which places the new item right behind the copied ones.
  grown->count = t->count;
  return {grown, NewItem(grown, itemSize)};
}

PPtrTable* CreateMarketSecTable(const char* name, size_t capacity, mr_malloc_func alloc, mr_free_func free) {
  return CreateTable(name, capacity, sizeof(MarketSecList), alloc, free);
}

PPtrTable* CreateSecInfoTable(const char* name, size_t capacity, mr_malloc_func alloc, mr_free_func free) {
  return CreateTable(name, capacity, sizeof(SecInfo), alloc, free);
}

bool CompareFinanceRows(const FinanceRowHeader* a, const FinanceRowHeader* b) {
  // The bounded compare also copes with a code that fills all 32 bytes without a NUL. Rows equal
  // in all four keys answer false both ways, as std::sort requires.
  int c = std::strncmp(a->sec_code, b->sec_code, sizeof(a->sec_code));
  if (c != 0) return c < 0;
  if (a->rpt_period != b->rpt_period) return a->rpt_period > b->rpt_period;
  if (a->ann_date != b->ann_date) return a->ann_date > b->ann_date;
  return a->pairing_rpt > b->pairing_rpt;
}

void SortFinanceRows(PPtrTable* table, size_t rowSize) {
  if (!table || table->count < 2 || rowSize < sizeof(FinanceRowHeader)) return;
  // Sort an index, then permute the rows once through a scratch copy.
  size_t n = table->count;
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  uint8_t* base = table->items;
  // Only 4-byte row numbers move during the sort. std::sort is not stable, so rows with equal keys
  // may end in either order.
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return CompareFinanceRows(reinterpret_cast<const FinanceRowHeader*>(base + x * rowSize),
                              reinterpret_cast<const FinanceRowHeader*>(base + y * rowSize));
  });
  // order[i] names the old row that belongs at place i; writing straight into the table would
  // overwrite rows still to be read.
  std::vector<uint8_t> scratch(n * rowSize);
  for (size_t i = 0; i < n; ++i) std::memcpy(&scratch[i * rowSize], base + order[i] * rowSize, rowSize);
  std::memcpy(base, scratch.data(), n * rowSize);
}

bool CompareText(const char* a, const char* b) {
  // Null counts as an empty text, so null and "" are equal.
  return std::strcmp(a ? a : "", b ? b : "") < 0;
}

std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a;;b;" split at ';' gives "a", "" and "b": after the last separator start equals the size and
  // the loop ends.
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool MatchCodeList(const CodePrefixRule* entries, size_t n, const char* code, size_t codeLength) {
  if (!entries || !code) return false;
  for (size_t i = 0; i < n; ++i) {
    const CodePrefixRule& e = entries[i];
    // The sign is tested before the cast, which would turn a negative length into a huge one.
    if (e.length < 0 || static_cast<size_t>(e.length) != codeLength) continue;
    size_t plen = strnlen(e.prefix, sizeof(e.prefix));
    if (plen > codeLength) return false;
    bool same = true;
    // An empty prefix compares nothing and so matches any code of the entry's length.
    for (size_t k = 0; k < plen && same; ++k)
      same = std::tolower(static_cast<unsigned char>(e.prefix[k])) ==
             std::tolower(static_cast<unsigned char>(code[k]));
    if (same) return true;
  }
  return false;
}

// ---- futures rule helpers -----------------------------------------------------------------------

bool IsRecentContract(const SecInfo* array, size_t count, const char* code, size_t codeLen) {
  if (!array || count == 0 || !code || codeLen == 0) return false;
  size_t seen = 0;
  // Walks back from the end of the array: with 100 records it looks at indexes 99 down to 71, with
  // 5 at all of them.
  for (size_t i = count; i > 0 && seen < 29; --i, ++seen) {
    const SecInfo& s = array[i - 1];
    if (strnlen(s.code, sizeof(s.code)) == codeLen && std::memcmp(s.code, code, codeLen) == 0) return true;
  }
  return false;
}

namespace {

// Copies one listed period, filling an empty lastTrade or listingVars from attr. firstStart is
// left alone, because both callers set it beforehand.
void CopyPeriod(const SecCodeRule& from, const MarketAttr* attr, SecCodeRule* out) {
  out->start = from.start;
  out->end = from.end;
  std::memcpy(out->codeRule, from.codeRule, sizeof(out->codeRule));
  if (from.lastTrade[0])
    std::memcpy(out->lastTrade, from.lastTrade, sizeof(out->lastTrade));
  else
    std::memcpy(out->lastTrade, attr->lastTrade, sizeof(out->lastTrade));
  if (from.listingVars[0])
    std::memcpy(out->listingVars, from.listingVars, sizeof(out->listingVars));
  else
    std::memcpy(out->listingVars, attr->listingVars, sizeof(out->listingVars));
}

}  // namespace

bool ListingPeriodAt(const MarketRuleEntry* entry, SecCodeRule* out, uint32_t date) {
  if (!entry || !entry->attr || !out) return false;
  const MarketAttr* attr = entry->attr;
  const SecCodeRule* list = entry->codeRules;
  size_t n = list && entry->codeRuleCount > 0 ? static_cast<size_t>(entry->codeRuleCount) : 0;
  // Written before the date tests, so out can be changed even when the answer is false.
  out->firstStart = n ? list[0].start : attr->listingDate;
  if (date < static_cast<uint32_t>(out->firstStart)) return false;
  // From attr's listingDate on, its own period applies and the list is not searched, whatever ends
  // the list holds.
  if (date >= static_cast<uint32_t>(attr->listingDate)) {
    out->start = attr->listingDate;
    out->end = attr->deadDate;
    std::memcpy(out->codeRule, attr->codeRule, sizeof(out->codeRule));
    std::memcpy(out->lastTrade, attr->lastTrade, sizeof(out->lastTrade));
    std::memcpy(out->listingVars, attr->listingVars, sizeof(out->listingVars));
    return true;
  }
  // First choice is the period containing date, its end excluded. In a gap, the last listed period
  // that has ended by then is used: with 20100101 to 20120101 and 20130101 to 20150101, date
  // 20120601 picks the first.
  const SecCodeRule* pick = nullptr;
  for (size_t i = 0; i < n && !pick; ++i)
    if (static_cast<uint32_t>(list[i].start) <= date && date < static_cast<uint32_t>(list[i].end)) pick = &list[i];
  if (!pick)
    for (size_t i = 0; i < n; ++i)
      if (static_cast<uint32_t>(list[i].end) <= date) pick = &list[i];
  if (!pick || date < static_cast<uint32_t>(pick->start)) return false;
  CopyPeriod(*pick, attr, out);
  return true;
}

bool PreviousListingPeriodAt(const MarketRuleEntry* entry, SecCodeRule* out, uint32_t date) {
  if (!entry || !entry->attr || !out) return false;
  const MarketAttr* attr = entry->attr;
  const SecCodeRule* list = entry->codeRules;
  size_t n = list && entry->codeRuleCount > 0 ? static_cast<size_t>(entry->codeRuleCount) : 0;
  if (n == 0) return false;
  out->firstStart = list[0].start;
  if (date < static_cast<uint32_t>(out->firstStart)) return false;
  const SecCodeRule* pick = nullptr;
  // Before attr's listingDate the answer is the entry ahead of the one containing date, so a date
  // inside the third period gives the second. The first period has no predecessor, and a date in a
  // gap finds none; both answer false.
  if (date < static_cast<uint32_t>(attr->listingDate)) {
    size_t found = n;
    for (size_t i = 0; i < n && found == n; ++i)
      if (static_cast<uint32_t>(list[i].start) <= date && date <= static_cast<uint32_t>(list[i].end)) found = i;
    if (found == n || found == 0) return false;
    pick = &list[found - 1];
  } else {
    // The attr period is in force here, so the last listed one comes just before it.
    pick = &list[n - 1];
  }
  CopyPeriod(*pick, attr, out);
  return true;
}
