// Per-symbol rules: special price limits ("SpecialZdf.xml") and special futures fees and margins
// ("SpecialFut.xml"). Each table is sorted by symbol so that one symbol's entries form one run.
#include <algorithm>
#include <cstring>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/loaders/rules_xml.h"

using rulexml::Node;

namespace {

// Attribute value, or def when absent or empty.
std::string_view Value(const Node* item, const char* name, std::string_view def) {
  // Unlike the optional attributes of the market-rule file, an empty text gets the default as
  // well, so rate="" is stored as "0".
  auto v = rulexml::AttrNonEmpty(item, name);
  return v ? *v : def;
}

char First(const Node* item, const char* name, char def) {
  auto v = rulexml::AttrNonEmpty(item, name);
  return v ? (*v)[0] : def;
}

int32_t Date(const Node* item, const char* name) {
  // Dates are optional here: a missing one is stored as 0 and the item is kept, where the
  // market-rule loader would report an error.
  auto v = rulexml::AttrNonEmpty(item, name);
  return v ? rulexml::DateOf(*v) : 0;
}

int32_t Int(const Node* item, const char* name) {
  auto v = rulexml::AttrNonEmpty(item, name);
  return v ? rulexml::Atoi(*v) : 0;
}

// Sorts records that begin with a NUL-terminated symbol, by symbol (byte order; equal symbols
// keep their file order).
template <class Rec>
void SortBySymbol(PPtrTable* table) {
  // A null table occurs when LoadList could not allocate it. The sort treats the table as one
  // plain array, from its first record to count, so the records must lie side by side.
  if (!table || table->count < 2) return;
  Rec* first = TableAt<Rec>(table, 0);
  std::stable_sort(first, first + table->count,
                   [](const Rec& a, const Rec& b) { return CompareText(a.symbol, b.symbol); });
}

// Counts, allocates (keeping an existing table), fills with fill(item, record) and sorts one list.
// A failed allocation is forgiven: the code goes back to 0, the allocation text stays.
template <class Rec, class Fill>
void LoadList(CMRInstance& inst, MRERRINF* err, const Node* section, const char* itemName, PPtrTable** slot,
              const char* label, Fill&& fill) {
  // Counts items without a symbol too, so the table may end up with free slots. A missing or empty
  // section leaves the slot as it was.
  size_t n = rulexml::Count(section, itemName);
  if (!section || n == 0) return;
  if (!inst.AllocTable(err, slot, label, n, sizeof(Rec))) {
    // Special rules are an addition to the market rules, so being unable to hold them does not
    // fail the load. The sort below still runs and copes with a null table.
    err->code = 0;
  } else {
    for (const Node* item = rulexml::Child(section, itemName); item; item = rulexml::Next(item, itemName)) {
      auto symbol = rulexml::AttrNonEmpty(item, "symbol");
      // A record without a symbol could never be found by one, so the item is dropped before it
      // takes a slot.
      if (!symbol) continue;
      auto* rec = reinterpret_cast<Rec*>(NewItem(*slot, sizeof(Rec)));
      // Possible when the table was kept from an earlier call and has less room than this file
      // needs. The records read so far stay and are still sorted.
      if (!rec) break;
      std::memset(static_cast<void*>(rec), 0, sizeof(Rec));
      rulexml::CopyField(rec->symbol, sizeof(rec->symbol), *symbol);
      fill(item, rec);
    }
  }
  // Sorts the whole table, so records kept from an earlier call and new ones of the same symbol
  // end up in one run, the earlier ones first.
  SortBySymbol<Rec>(*slot);
}

}  // namespace

void LoadSpecialZdf(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  rulexml::Document doc(err, args.path);
  if (!doc.root()) return;
  // No item is rejected for missing values: dates and percentages become 0. event and days are the
  // same for every record and are not read from the file.
  LoadList<SpecialLimitRule>(inst, err, rulexml::Child(doc.root(), "Special"), "Limit", &inst.m_ppSpecialZDF,
                             "m_ppSpecialZDF", [](const Node* item, SpecialLimitRule* r) {
                               r->limit.startDate = Date(item, "start");
                               r->limit.endDate = Date(item, "end");
                               r->limit.event = 98;
                               r->limit.days = 0;
                               r->limit.upPercent = Int(item, "price_ceiling");
                               r->limit.downPercent = Int(item, "price_floor");
                             });
}

void LoadSpecialFut(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  rulexml::Document doc(err, args.path);
  if (!doc.root()) return;
  // Fees and margins come from two sections of one document and are loaded independently: either
  // may be absent, and a failed allocation for the fees does not keep the margins from loading.
  LoadList<SpecialFeeRule>(inst, err, rulexml::Child(doc.root(), "FeeRules"), "Fee", &inst.m_ppSpecialFee,
                           "m_ppSpecialFee", [](const Node* item, SpecialFeeRule* r) {
                             r->fee.startDate = Date(item, "start");
                             r->fee.endDate = Date(item, "end");
                             r->fee.type = First(item, "type", 'M');
                             r->fee.side = First(item, "side", '*');
                             r->fee.closeType = First(item, "close_type", '*');
                             r->fee.tjType = First(item, "tj_type", '*');
                             rulexml::CopyField(r->fee.rate, sizeof(r->fee.rate), Value(item, "rate", "0"));
                           });
  LoadList<SpecialEarnestRule>(inst, err, rulexml::Child(doc.root(), "EarnestRules"), "Earnest",
                               &inst.m_ppSpecialEarnest, "m_ppSpecialEarnest",
                               [](const Node* item, SpecialEarnestRule* r) {
                                 // The same defaults as for the fees, without side and close_type,
                                 // which a margin record does not have.
                                 r->earnest.startDate = Date(item, "start");
                                 r->earnest.endDate = Date(item, "end");
                                 r->earnest.type = First(item, "type", 'M');
                                 r->earnest.tjType = First(item, "tj_type", '*');
                                 rulexml::CopyField(r->earnest.rate, sizeof(r->earnest.rate),
                                                    Value(item, "rate", "0"));
                               });
}
