// The market-rule files: rule entries and their tagged sections (trading times, price limits,
// decimals, quantities, fees, margins) and the markets' default main index.
#include <algorithm>
#include <cstring>
#include <optional>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/loaders/coderules_loader.h"
#include "marketrule/loaders/rules_xml.h"

using rulexml::Node;

namespace {

// A list of several type names has no single id, so LoadRuleEntries stores this value in
// securityType, or kUnknownExType in exType, and counts a warning instead of failing.
constexpr int32_t kUnknownType = 255;
constexpr int32_t kUnknownExType = 0xffff;

// ---- sizing ------------------------------------------------------------------------------------

struct RuleCounts {
  // One field for each table that AllocRuleTables creates. The counts are added up across all
  // markets, so every field has to start at 0. A count may be higher than what the load uses, but
  // a lower one makes NewItem run out in the middle of a file.
  size_t markets = 0, prefixes = 0, spans = 0, timeRules = 0, priceLimits = 0, decimals = 0, qtys = 0, fees = 0,
         earnests = 0, codeRules = 0, stopNew = 0, includes = 0, excludes = 0;
};

// Items of every group of the market's first section element.
size_t CountItems(const Node* market, const char* section, const char* group, const char* item) {
  // Child picks the section element just as the loaders do, so sizing and loading walk the same
  // items. Two groups holding 3 and 2 items give 5.
  size_t n = 0;
  rulexml::ForEach(rulexml::Child(market, section), group, [&](const Node* g) {
    n += rulexml::Count(g, item);
    return true;
  });
  return n;
}

// Walks the file once before anything is allocated. The element and attribute names must stay in
// step with those the section loaders read, since an item that is loaded but not counted takes
// room meant for another. A market without rules is counted too, although LoadMarketRules skips
// it, which just leaves a spare slot.
RuleCounts CountRules(const Node* root) {
  RuleCounts c;
  rulexml::ForEach(root, "Market", [&](const Node* m) {
    ++c.markets;
    rulexml::ForEach(rulexml::Child(m, "Rules"), "Rule", [&](const Node* r) {
      // LoadRuleEntries splits the attribute in the same way and takes one prefix record for each
      // piece, so the number of pieces is the number of records.
      if (auto v = rulexml::Attr(r, "stksplitrule")) c.prefixes += rulexml::Split(*v, ',').size();
      return true;
    });
    rulexml::ForEach(rulexml::Child(m, "TimeRules"), "LimitTime", [&](const Node* g) {
      rulexml::ForEach(g, "MarketTime", [&](const Node* t) {
        // An upper bound rather than the exact number: each session has one comma, so n sessions
        // split at commas give n + 1 pieces. "930,1130;1300,1500" counts as 3 while LoadTimeRules
        // takes 2 spans from it.
        if (auto v = rulexml::Attr(t, "desc")) c.spans += rulexml::Split(*v, ',').size();
        return true;
      });
      return true;
    });
    rulexml::ForEach(rulexml::Child(m, "CodeRules"), "CodeRule", [&](const Node* g) {
      // The comma operator adds the count first and then yields true, the answer the other
      // callbacks give as well.
      rulexml::ForEach(g, "Include", [&](const Node* x) { return c.includes += rulexml::Count(x, "Sec"), true; });
      rulexml::ForEach(g, "Exclude", [&](const Node* x) { return c.excludes += rulexml::Count(x, "Sec"), true; });
      return true;
    });
    c.timeRules += CountItems(m, "TimeRules", "LimitTime", "MarketTime");
    c.priceLimits += CountItems(m, "PriceLimits", "LimitRule", "Limit");
    c.decimals += CountItems(m, "DecimalRules", "DecimalPlaces", "Decimal");
    c.qtys += CountItems(m, "QtyRules", "Unit", "Limit");
    c.fees += CountItems(m, "FeeRules", "Fees", "Fee");
    c.earnests += CountItems(m, "EarnestRules", "Earnests", "Earnest");
    c.codeRules += CountItems(m, "CodeRules", "CodeRule", "Rule");
    c.stopNew += CountItems(m, "CodeRules", "CodeRule", "StopNew");
    return true;
  });
  return c;
}

// Tries every table even after one has failed and answers false if any did. The caller turns that
// into one error, so no section is read with a table missing.
bool AllocRuleTables(CMRInstance& inst, const RuleCounts& counts) {
  // The counts are changed on a copy. With AppType 0, a first file with 3 markets reserves 6
  // market records, and a second file then appends to the same tables.
  RuleCounts c = counts;
  if (inst.appType() == 0) {
    // Room for the user's rule file, read after the system file.
    for (size_t* n : {&c.markets, &c.prefixes, &c.spans, &c.timeRules, &c.priceLimits, &c.decimals, &c.qtys,
                      &c.fees, &c.earnests})
      *n *= 2;
  }
  struct Plan {
    // The address of the instance's table pointer, so that AllocTable can store the new table
    // there. itemSize has to be the size of the record type that the loaders later pass to NewItem
    // for the same table.
    PPtrTable** slot;
    const char* label;
    size_t count;
    size_t itemSize;
  };
  const Plan plans[] = {
      {&inst.m_ppExchMarketRules, "m_ppExchMarketRules", c.markets, sizeof(ExchMarketRule)},
      {&inst.m_ppCodePrefixRule, "m_ppCodePrefixRule ", c.prefixes, sizeof(CodePrefixRule)},
      {&inst.m_ppTimeRange, "m_ppTimeRange      ", c.spans, sizeof(TimeSpan)},
      {&inst.m_ppTimeRules, "m_ppTimeRules      ", c.timeRules, sizeof(TimeRule)},
      {&inst.m_ppPriceLimits, "m_ppPriceLimits    ", c.priceLimits, sizeof(PriceLimitRule)},
      {&inst.m_ppDecimalRules, "m_ppDecimalRules   ", c.decimals, sizeof(DecimalRule)},
      {&inst.m_ppQtyRules, "m_ppQtyRules       ", c.qtys, sizeof(QtyRule)},
      {&inst.m_ppFeeRules, "m_ppFeeRules       ", c.fees, sizeof(FeeRule)},
      {&inst.m_ppEarnestRules, "m_ppEarnestRules   ", c.earnests, sizeof(EarnestRule)},
      {&inst.m_ppSecCodeRule, "m_ppSecCodeRule    ", c.codeRules, sizeof(SecCodeRule)},
      {&inst.m_ppInSpecialInst, "m_ppInSpecialInst  ", c.includes, sizeof(SpecialInstRule)},
      {&inst.m_ppExSpecialInst, "m_ppExSpecialInst  ", c.excludes, sizeof(SpecialInstRule)},
      {&inst.m_ppStopNewInst, "m_ppStopNewInst    ", c.stopNew, sizeof(StopNewRule)},
  };
  bool ok = true;
  for (const Plan& p : plans) {
    // Each allocation writes its error text into a throwaway record; the result is carried by ok
    // alone, and LoadMarketRules writes the error that the caller sees.
    MRERRINF scratch{};
    if (!inst.AllocTable(&scratch, p.slot, p.label, p.count, p.itemSize)) ok = false;
  }
  return ok;
}

// ---- helpers -----------------------------------------------------------------------------------

template <size_t N>
bool TagIs(const char (&field)[N], std::string_view tag) {
  // strnlen stops at the end of the array, so a field filled to its last byte without a NUL is
  // still read within bounds. The lengths must match, so "A1" does not match "A10". An entry
  // without a tag has an empty field and matches a group whose tag is present but empty.
  size_t len = strnlen(field, N);
  return len == tag.size() && std::memcmp(field, tag.data(), len) == 0;
}

// Appends a warning marker to the message, bounded by the record (never formats the message into
// itself).
void AppendMarker(MRERRINF* err, const char* marker) {
  // The search stops one byte short of the end, so at least one byte is left for MrCopyText even
  // when the message fills the record. Markers add up: two warnings leave both texts in the
  // message.
  size_t used = strnlen(err->msg, sizeof(err->msg) - 1);
  MrCopyText(err->msg + used, sizeof(err->msg) - used, marker);
}

void CopyAttr(const Node* node, const char* name, char* dst, size_t size) {
  // An absent attribute leaves dst untouched. The callers zero the record beforehand, so the field
  // then reads as an empty text.
  if (auto v = rulexml::Attr(node, name)) rulexml::CopyField(dst, size, *v);
}

int32_t IntAttr(const Node* node, const char* name, int32_t absent) {
  // The default stands in for a missing attribute alone. One that is present but empty goes
  // through Atoi like any other text.
  auto v = rulexml::Attr(node, name);
  return v ? rulexml::Atoi(*v) : absent;
}

// The group-and-link procedure every tagged section follows. fill reads one item into its zeroed
// record and answers the name of the first required attribute that is absent or empty (null when
// the item is complete; "" when it ran out of room and wrote its own error, which ends the section
// unlinked). A missing `tag` ends the section; a full table ends it with "NOMEMORY";
// an incomplete item ends its group, which is still linked with the items read before it.
// link(entry, tag, first, n) sets the entry's pointer and count when its tag of the section's kind
// equals tag (the records are packed: fields are written directly, never through member pointers).
template <class Rec, class Link, class Fill>
void LoadTagged(MRERRINF* err, const Node* section, const char* groupName, const char* itemName, PPtrTable* table,
                PPtrTable* entries, Link&& link, Fill&& fill) {
  // A market may leave out a whole section. That is no error, and its entries keep the null
  // pointers and zero counts they were created with.
  if (!section) return;
  for (const Node* group = rulexml::Child(section, groupName); group; group = rulexml::Next(group, groupName)) {
    auto tag = rulexml::Attr(group, "tag");
    // Ends the section without an error; groups linked before this one keep their links, and later
    // groups are not read.
    if (!tag) return;
    // The run is described by its first record and a count, so the records of one group must lie
    // next to each other in the table. Nothing else may take an item from the same table while a
    // group is being read; LoadTimeRules takes its spans from a different table for this reason.
    Rec* first = nullptr;
    int32_t n = 0;
    for (const Node* item = rulexml::Child(group, itemName); item; item = rulexml::Next(item, itemName)) {
      auto* rec = reinterpret_cast<Rec*>(NewItem(table, sizeof(Rec)));
      if (!rec) {
        // The group being read is left unlinked, while the groups before it keep their links. The
        // negative code makes LoadMarketRules stop after this section.
        MrError(err, -1, "NOMEMORY");
        return;
      }
      std::memset(static_cast<void*>(rec), 0, sizeof(Rec));
      if (!first) first = rec;
      if (const char* missing = fill(item, rec)) {
        if (!*missing) return;  // fill ran out of room and wrote its error: the section ends
        MrError(err, -1, "MarketRules.xml not have %s", missing);
        // The incomplete record keeps its slot but is not counted. As it is the last one taken for
        // the group, the run has no gap: with two good items and a third lacking "end", the group
        // is linked with n = 2. The next group starts its own run behind the unused slot.
        break;
      }
      ++n;
    }
    // Every entry is offered the group, so several rules can share one run through the same tag.
    // When two groups carry the same tag, the later one replaces the link of the earlier one. If
    // the very first item was incomplete, first is already set but n is 0, so a null pointer is
    // passed to keep pointer and count consistent.
    for (uint64_t i = 0; entries && i < entries->count; ++i)
      link(TableAt<MarketRuleEntry>(entries, i), *tag, n > 0 ? first : nullptr, n);
  }
}

// A required date attribute; none when absent or empty. (Values are returned, never written through
// pointers: the records are packed.)
std::optional<int32_t> RequiredDate(const Node* item, const char* name) {
  // An empty text counts as missing here, so fill can name the attribute in the error instead of
  // storing a date made from nothing.
  auto v = rulexml::AttrNonEmpty(item, name);
  if (!v) return std::nullopt;
  return rulexml::DateOf(*v);
}

std::optional<int32_t> RequiredInt(const Node* item, const char* name) {
  // Checks presence, not content: any text that is not empty is accepted and stored as Atoi reads
  // it.
  auto v = rulexml::AttrNonEmpty(item, name);
  if (!v) return std::nullopt;
  return rulexml::Atoi(*v);
}

// A one-character field: the first character of a present value (NUL for an empty one), def when
// absent.
char CharAttr(const Node* item, const char* name, char def) {
  auto v = rulexml::Attr(item, name);
  if (!v) return def;
  return v->empty() ? '\0' : (*v)[0];
}

void RateAttr(const Node* item, char* dst, size_t size) {
  // A missing rate becomes "0", but one that is present and empty is copied as empty. Value in
  // rules_special.cpp gives its default in both cases.
  auto v = rulexml::Attr(item, "rate");
  rulexml::CopyField(dst, size, v ? *v : std::string_view("0"));
}

// ---- sections ----------------------------------------------------------------------------------

void LoadRuleEntries(CMRInstance& inst, MRERRINF* err, const Node* rules, int32_t marketId, const char* label,
                     PPtrTable* entries) {
  // Creates one entry per Rule, in file order. The tags copied here are what the section loaders
  // compare later, so this step has to come before all of them.
  for (const Node* r = rulexml::Child(rules, "Rule"); r; r = rulexml::Next(r, "Rule")) {
    auto* entry = reinterpret_cast<MarketRuleEntry*>(NewItem(entries, sizeof(MarketRuleEntry)));
    if (!entry) {
      MrError(err, -1, "%s：%s", "LPMarketRules", "NOMEMORY");
      return;
    }
    // The code below relies on the zeros: prefixes must be null for the first pattern to be
    // recognised, prefixCount is incremented from 0, and the section pointers stay null until a
    // group with a matching tag is linked.
    std::memset(entry, 0, sizeof(*entry));
    // The attributes live outside the entry, in memory from the instance's own table allocator.
    // Every entry that stays in the table has them; the step back on failure below keeps that
    // true.
    auto* attr = static_cast<MarketAttr*>(inst.tableAlloc()(sizeof(MarketAttr)));
    if (!attr) {
      --entries->count;  // give the entry back: no entry without its attributes
      MrError(err, -1, "%s：%s", "LPMarketAttr", "NOMEMORY");
      return;
    }
    std::memset(attr, 0, sizeof(*attr));
    entry->attr = attr;
    attr->marketId = marketId;

    CopyAttr(r, "name", attr->name, sizeof(attr->name));
    CopyAttr(r, "wizard_name", attr->wizardName, sizeof(attr->wizardName));
    CopyAttr(r, "mainindex", attr->mainIndex, sizeof(attr->mainIndex));
    CopyAttr(r, "time_tag", attr->timeTag, sizeof(attr->timeTag));
    // The tag is stored twice: LoadTimeRules matches against the entry's copy, while the one in
    // attr is part of the attributes.
    CopyAttr(r, "time_tag", entry->timeTag, sizeof(entry->timeTag));
    attr->currentVolume = IntAttr(r, "current_volume", 0);
    attr->totalVolume = IntAttr(r, "total_volume", 0);
    CopyAttr(r, "unit_tag", attr->unitTag, sizeof(attr->unitTag));
    CopyAttr(r, "code_rule", attr->codeRule, sizeof(attr->codeRule));
    CopyAttr(r, "last_trade", attr->lastTrade, sizeof(attr->lastTrade));
    CopyAttr(r, "last_close", attr->lastClose, sizeof(attr->lastClose));
    attr->listingDate = IntAttr(r, "listing_date", 19900101);
    CopyAttr(r, "stk_acct_type", attr->stkAcctType, sizeof(attr->stkAcctType));
    attr->deadDate = IntAttr(r, "dead_date", 0);
    CopyAttr(r, "listing_vars", attr->listingVars, sizeof(attr->listingVars));
    CopyAttr(r, "price_tag", entry->priceTag, sizeof(entry->priceTag));
    CopyAttr(r, "decimal_tag", entry->decimalTag, sizeof(entry->decimalTag));
    CopyAttr(r, "qty_tag", entry->qtyTag, sizeof(entry->qtyTag));
    CopyAttr(r, "fee_tag", entry->feeTag, sizeof(entry->feeTag));
    CopyAttr(r, "earnest_tag", entry->earnestTag, sizeof(entry->earnestTag));
    CopyAttr(r, "code_rule_tag", entry->codeRuleTag, sizeof(entry->codeRuleTag));
    if (auto v = rulexml::Attr(r, "currency")) attr->currency = CurrencyOf(v->data(), v->size());
    attr->multiplier = IntAttr(r, "multiplier", 0);

    if (auto v = rulexml::Attr(r, "stksplitrule")) {
      // Each pattern becomes the market label followed by the characters before the first '#',
      // with the length of the full code kept beside it. With label "AB", the pattern "60####"
      // gives prefix "AB60" and length 8; a pattern without '#' is taken whole.
      for (std::string_view pattern : rulexml::Split(*v, ',')) {
        auto* p = reinterpret_cast<CodePrefixRule*>(NewItem(inst.m_ppCodePrefixRule, sizeof(CodePrefixRule)));
        if (!p) {
          MrError(err, -1, "%s：%s", "CodePrefixRule", "NOMEMORY");
          return;
        }
        std::memset(p, 0, sizeof(*p));
        std::string prefix(label, 2);
        prefix.append(pattern.substr(0, pattern.find('#')));
        rulexml::CopyField(p->prefix, sizeof(p->prefix), prefix);
        p->length = static_cast<int32_t>(std::min<size_t>(2 + pattern.size(), INT32_MAX));
        // The first record marks the start of this entry's run and the others follow it directly
        // in the shared table, so the patterns of one rule must be added without another rule's in
        // between.
        if (!entry->prefixes) entry->prefixes = p;
        ++entry->prefixCount;
      }
    }
    if (auto v = rulexml::Attr(r, "securitytype")) {
      // One name is looked up and stored as its id. Several names cannot be held in one field, so
      // the entry is marked unknown and loading goes on.
      auto names = rulexml::Split(*v, ',');
      if (names.size() == 1) {
        entry->securityType = static_cast<int32_t>(inst.GetSecTypeId(names[0].data(), names[0].size()));
      } else if (names.size() > 1) {
        entry->securityType = kUnknownType;
        // A warning raises the code by one, which keeps it from being negative, so the checks in
        // LoadMarketRules let the load continue. Starting from 0, a rule with lists in both type
        // attributes ends with code 2.
        err->code += 1;
        AppendMarker(err, "|XMR:ST");
      }
    }
    if (auto v = rulexml::Attr(r, "securityextype")) {
      // Follows the same steps as securitytype, with its own lookup, unknown value and marker, so
      // the message tells which of the two attributes held a list.
      auto names = rulexml::Split(*v, ',');
      if (names.size() == 1) {
        entry->exType = static_cast<int32_t>(inst.GetSecExTypeId(names[0].data(), names[0].size()));
      } else if (names.size() > 1) {
        entry->exType = kUnknownExType;
        err->code += 1;
        AppendMarker(err, "|XMR:SET");
      }
    }
  }
}

void LoadTimeRules(CMRInstance& inst, MRERRINF* err, const Node* section, PPtrTable* entries) {
  // Links by time_tag. Each MarketTime item fills one rule and also takes its sessions from the
  // span table, so one item can use several records there.
  LoadTagged<TimeRule>(
      err, section, "LimitTime", "MarketTime", inst.m_ppTimeRules, entries, [](MarketRuleEntry* e, std::string_view t, TimeRule* p, int32_t n) {
        if (TagIs(e->timeTag, t)) e->timeRules = p, e->timeRuleCount = n;
      }, [&](const Node* item, TimeRule* rule) -> const char* {
        if (auto v = RequiredDate(item, "start")) rule->startDate = *v; else return "start";
        if (auto v = RequiredDate(item, "end")) rule->endDate = *v; else return "end";
        auto desc = rulexml::AttrNonEmpty(item, "desc");
        if (!desc) return "desc";
        auto type = rulexml::AttrNonEmpty(item, "type");
        if (!type) return "type";
        rulexml::CopyField(rule->desc, sizeof(rule->desc), *desc);
        rule->type = SessionTypeOf(type->data(), type->size());
        // Sessions in the order written: a night session listed first stays first.
        for (std::string_view session : rulexml::Split(std::string_view(rule->desc), ';')) {
          // A session needs exactly a start and an end. A piece that does not split into two parts
          // is passed over without an error and takes no span.
          auto parts = rulexml::Split(session, ',');
          if (parts.size() != 2) continue;
          auto* span = reinterpret_cast<TimeSpan*>(NewItem(inst.m_ppTimeRange, sizeof(TimeSpan)));
          if (!span) {
            // A session left out would change the trading day silently.
            MrError(err, -1, "%s：%s", "TimeSpan", "NOMEMORY");
            return "";
          }
          // The file gives times as hours and minutes; the factor 100 adds two digits for the
          // seconds, so "930" is stored as 93000.
          span->start = rulexml::Atoi(parts[0]) * 100;
          span->end = rulexml::Atoi(parts[1]) * 100;
          // Spans follow the same run-and-count scheme as the groups. A desc without a usable
          // session leaves the pointer null and the count 0, and the rule still counts as
          // complete.
          if (!rule->spans) rule->spans = span;
          ++rule->spanCount;
        }
        return nullptr;
      });
}

void LoadPriceLimits(CMRInstance& inst, MRERRINF* err, const Node* section, PPtrTable* entries) {
  // The attributes are checked in the order of the code, so an item lacking several is reported
  // with the first of them. An item that fails keeps the values already written, but it is never
  // counted in the linked run.
  LoadTagged<PriceLimitRule>(
      err, section, "LimitRule", "Limit", inst.m_ppPriceLimits, entries, [](MarketRuleEntry* e, std::string_view t, PriceLimitRule* p, int32_t n) {
        if (TagIs(e->priceTag, t)) e->priceLimits = p, e->priceLimitCount = n;
      },
      [&](const Node* item, PriceLimitRule* rule) -> const char* {
        if (auto v = RequiredDate(item, "start")) rule->startDate = *v; else return "start";
        if (auto v = RequiredDate(item, "end")) rule->endDate = *v; else return "end";
        // An optional attribute: -1 records that it was absent, which keeps it apart from a
        // written 0.
        rule->days = IntAttr(item, "days", -1);
        if (auto v = RequiredInt(item, "price_ceiling")) rule->upPercent = *v; else return "price_ceiling";
        if (auto v = RequiredInt(item, "price_floor")) rule->downPercent = *v; else return "price_floor";
        auto event = rulexml::AttrNonEmpty(item, "event");
        if (!event) return "event";
        rule->event = EventOf(event->data(), event->size());
        return nullptr;
      });
}

void LoadDecimalRules(CMRInstance& inst, MRERRINF* err, const Node* section, PPtrTable* entries) {
  LoadTagged<DecimalRule>(
      err, section, "DecimalPlaces", "Decimal", inst.m_ppDecimalRules, entries, [](MarketRuleEntry* e, std::string_view t, DecimalRule* p, int32_t n) {
        if (TagIs(e->decimalTag, t)) e->decimals = p, e->decimalCount = n;
      },
      [&](const Node* item, DecimalRule* rule) -> const char* {
        if (auto v = RequiredDate(item, "start")) rule->startDate = *v; else return "start";
        if (auto v = RequiredDate(item, "end")) rule->endDate = *v; else return "end";
        if (auto v = RequiredInt(item, "places")) rule->places = *v; else return "places";
        auto unit = rulexml::Attr(item, "unit");
        // The unit is kept as text and may be missing, in which case "0" is stored; the two dates
        // and places are required.
        rulexml::CopyField(rule->unit, sizeof(rule->unit), unit ? *unit : std::string_view("0"));
        return nullptr;
      });
}

void LoadQtyRules(CMRInstance& inst, MRERRINF* err, const Node* section, PPtrTable* entries) {
  // Dates, order unit and minimum quantity are required. The three upper limits are optional and
  // stored as 0 when absent.
  LoadTagged<QtyRule>(err, section, "Unit", "Limit", inst.m_ppQtyRules, entries, [](MarketRuleEntry* e, std::string_view t, QtyRule* p, int32_t n) {
        if (TagIs(e->qtyTag, t)) e->qtys = p, e->qtyCount = n;
      },
                      [&](const Node* item, QtyRule* rule) -> const char* {
                        if (auto v = RequiredDate(item, "start")) rule->startDate = *v; else return "start";
                        if (auto v = RequiredDate(item, "end")) rule->endDate = *v; else return "end";
                        if (auto v = RequiredInt(item, "min_order_unit")) rule->minOrderUnit = *v; else return "min_order_unit";
                        if (auto v = RequiredInt(item, "min_quantity")) rule->minQty = *v; else return "min_quantity";
                        rule->marketOrderMax = IntAttr(item, "market_max_quantity", 0);
                        rule->limitOrderMax = IntAttr(item, "limit_max_quantity", 0);
                        rule->positionLimit = IntAttr(item, "position_limit", 0);
                        return nullptr;
                      });
}

void LoadFeeRules(CMRInstance& inst, MRERRINF* err, const Node* section, PPtrTable* entries) {
  // Only the dates can make a fee incomplete. The one-character fields fall back to 'M' or '*',
  // and the rate to "0", so a short item is still linked.
  LoadTagged<FeeRule>(err, section, "Fees", "Fee", inst.m_ppFeeRules, entries, [](MarketRuleEntry* e, std::string_view t, FeeRule* p, int32_t n) {
        if (TagIs(e->feeTag, t)) e->fees = p, e->feeCount = n;
      },
                      [&](const Node* item, FeeRule* rule) -> const char* {
                        if (auto v = RequiredDate(item, "start")) rule->startDate = *v; else return "start";
                        if (auto v = RequiredDate(item, "end")) rule->endDate = *v; else return "end";
                        rule->type = CharAttr(item, "type", 'M');
                        rule->side = CharAttr(item, "side", '*');
                        rule->closeType = CharAttr(item, "close_type", '*');
                        rule->tjType = CharAttr(item, "tj_type", '*');
                        RateAttr(item, rule->rate, sizeof(rule->rate));
                        return nullptr;
                      });
}

void LoadEarnestRules(CMRInstance& inst, MRERRINF* err, const Node* section, PPtrTable* entries) {
  // Works like the fees, with a type and a tj_type but no side or close_type.
  LoadTagged<EarnestRule>(err, section, "Earnests", "Earnest", inst.m_ppEarnestRules, entries,
                          [](MarketRuleEntry* e, std::string_view t, EarnestRule* p, int32_t n) {
        if (TagIs(e->earnestTag, t)) e->earnests = p, e->earnestCount = n;
      },
                          [&](const Node* item, EarnestRule* rule) -> const char* {
                            if (auto v = RequiredDate(item, "start")) rule->startDate = *v; else return "start";
                            if (auto v = RequiredDate(item, "end")) rule->endDate = *v; else return "end";
                            rule->type = CharAttr(item, "type", 'M');
                            rule->tjType = CharAttr(item, "tj_type", '*');
                            RateAttr(item, rule->rate, sizeof(rule->rate));
                            return nullptr;
                          });
}

void LoadMainIndex(const Node* element, PPtrTable* entries) {
  if (!element) return;
  // The index code is the text inside the element, held by its first child node. An element with
  // no child, or whose first child has no text, changes nothing.
  const Node* first = element->first_node();
  if (!first || first->value_size() == 0) return;
  std::string_view text(first->value(), first->value_size());
  for (uint64_t i = 0; entries && i < entries->count; ++i) {
    MarketAttr* attr = TableAt<MarketRuleEntry>(entries, i)->attr;
    // A default only: a rule that named its own mainindex keeps it. This is why the step runs
    // after LoadRuleEntries has filled the attributes.
    if (attr && attr->mainIndex[0] == '\0') rulexml::CopyField(attr->mainIndex, sizeof(attr->mainIndex), text);
  }
}

}  // namespace

void LoadMarketRules(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  // The attribute views used below point into this document, so it has to outlive the whole load.
  // The records built in this file copy their texts.
  rulexml::Document doc(err, args.path);
  const Node* root = doc.root();
  if (!root) return;

  // The presence of the market table stands for all rule tables. When it exists, the file is not
  // counted again and its records go into the room that is left.
  if (!inst.m_ppExchMarketRules) {
    RuleCounts counts = CountRules(root);
    // Leaves the table pointer null, so the next file that does hold a market does the sizing.
    if (counts.markets == 0) return;  // nothing to load, no tables
    if (!AllocRuleTables(inst, counts)) {
      MrError(err, -1, "NOMEMORY");
      return;
    }
  }

  for (const Node* m = rulexml::Child(root, "Market"); m; m = rulexml::Next(m, "Market")) {
    auto label = rulexml::Attr(m, "marketlabel");
    if (!label) {
      MrError(err, -1, "XML(%s) not have marketlabel", args.path);
      return;
    }
    if (label->size() != 2) {
      MrError(err, -1, "XML(%s) marketlabel len is %zu , not 2", args.path, label->size());
      return;
    }
    const Node* rules = rulexml::Child(m, "Rules");
    size_t ruleCount = rulexml::Count(rules, "Rule");
    // A market without rules takes no record, and its other sections are skipped too, as there
    // would be no entries to link them to.
    if (ruleCount == 0) continue;
    auto* exch = reinterpret_cast<ExchMarketRule*>(NewItem(inst.m_ppExchMarketRules, sizeof(ExchMarketRule)));
    if (!exch) {
      // Only a later file (the user's) can run out of the room the first one sized; its markets
      // are then left out, which the load reports rather than passing over in silence.
      MrError(err, -1, "XML(%s) no room left for market %.2s", args.path, label->data());
      return;
    }
    char labelText[3] = {(*label)[0], (*label)[1], '\0'};
    exch->marketId = RuleMarketId(labelText);
    // Set before the allocation, so a market whose entry table cannot be created holds a null
    // pointer rather than leftover bytes.
    exch->rules = nullptr;
    PPtrTable* entries = nullptr;  // the record is packed: allocate through an aligned local
    if (!inst.AllocTable(err, &entries, "ppMarketRules", ruleCount, sizeof(MarketRuleEntry))) return;
    // Stored before the entries are read. If a later section fails, the entries loaded so far stay
    // reachable through the market record.
    exch->rules = entries;

    LoadRuleEntries(inst, err, rules, exch->marketId, labelText, entries);
    if (err->code < 0) return;
    // Each section loader goes through the entries made above, and the order among them does not
    // matter for the links. The code is checked after each one, so the first failure ends the file
    // and its text is not overwritten by a later section.
    LoadTimeRules(inst, err, rulexml::Child(m, "TimeRules"), entries);
    if (err->code < 0) return;
    LoadPriceLimits(inst, err, rulexml::Child(m, "PriceLimits"), entries);
    if (err->code < 0) return;
    LoadDecimalRules(inst, err, rulexml::Child(m, "DecimalRules"), entries);
    if (err->code < 0) return;
    LoadQtyRules(inst, err, rulexml::Child(m, "QtyRules"), entries);
    if (err->code < 0) return;
    LoadFeeRules(inst, err, rulexml::Child(m, "FeeRules"), entries);
    if (err->code < 0) return;
    LoadEarnestRules(inst, err, rulexml::Child(m, "EarnestRules"), entries);
    if (err->code < 0) return;
    LoadMainIndex(rulexml::Child(m, "MainIndex"), entries);
    LoadCodeRules(inst, err, rulexml::Child(m, "CodeRules"), exch->marketId, entries);
    if (err->code < 0) return;
  }
}
