// Markets files: one MarketInfo and one per-market security list per Market element.
#include <cstring>
#include <string_view>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/mr_xmlfile.h"

int32_t MarketIdOfLabel(const char* label) {
  if (!label || !label[0]) return 0;
  int32_t a = static_cast<int8_t>(label[0]);
  int32_t b = static_cast<int8_t>(label[1]);
  return static_cast<int32_t>(static_cast<uint32_t>(a) << 8) | b;
}

namespace {

// After m_ppMarket moved from the block at oldItems to its new block, every pointer the instance
// holds into the old block follows its record: the per-market lists and the inner records of the
// securities.
void RepointMarkets(CMRInstance& inst, const uint8_t* oldItems, uint64_t oldCount) {
  const auto* oldBegin = reinterpret_cast<const MarketInfo*>(oldItems);
  const auto* oldEnd = oldBegin + oldCount;
  auto* fresh = reinterpret_cast<MarketInfo*>(inst.m_ppMarket->items);
  // The records are packed: fields are read and written by value, never bound by reference.
  auto follow = [&](MarketInfo* p) { return p >= oldBegin && p < oldEnd ? fresh + (p - oldBegin) : p; };
  if (inst.m_ppMarketSec)
    for (uint64_t i = 0; i < inst.m_ppMarketSec->count; ++i) {
      auto* list = TableAt<MarketSecList>(inst.m_ppMarketSec, i);
      list->market = follow(list->market);
    }
  if (inst.m_ppSecInfoInner)
    for (uint64_t i = 0; i < inst.m_ppSecInfoInner->count; ++i) {
      auto* inner = TableAt<SecInfoInner>(inst.m_ppSecInfoInner, i);
      const uint32_t n = inner->marketCount < 10 ? inner->marketCount : 10;
      for (uint32_t k = 0; k < n; ++k) inner->markets[k] = follow(inner->markets[k]);
    }
}

}  // namespace

uint8_t* AppendTableItem(CMRInstance& inst, PPtrTable** slot, size_t itemSize) {
  auto [grown, item] = AppendGrow(*slot, itemSize);
  if (!item) return nullptr;
  if (grown) {
    PPtrTable* old = *slot;
    *slot = grown;
    if (slot == &inst.m_ppMarket) RepointMarkets(inst, old->items, old->count);
    ReleaseTable(old);
  }
  return item;
}

void LoadMarkets(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  const char* path = args.path ? args.path : "";
  MrXmlFile file;
  if (!file.Open(err, path)) return;
  const MrXmlNode* root = file.root();
  size_t count = XmlCountChildren(root, "Market");
  if (count == 0) return;
  if (!inst.m_ppMarket) inst.AllocTable(err, &inst.m_ppMarket, "m_ppMarket", count, sizeof(MarketInfo));
  if (err->code != 0 || !inst.m_ppMarket) return;

  std::string_view fileName(path);
  if (size_t slash = fileName.rfind('/'); slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const bool isUser = !fileName.empty() && fileName[0] == 'U';

  for (const MrXmlNode* m = XmlFirstChild(root, "Market"); m; m = XmlNextSibling(m, "Market")) {
    auto* market = reinterpret_cast<MarketInfo*>(AppendTableItem(inst, &inst.m_ppMarket, sizeof(MarketInfo)));
    if (!market) return;  // the table cannot grow: what was read stays
    std::memset(market, 0, sizeof(*market));
    market->isUser = isUser ? 1 : 0;
    XmlAttrCopy(m, "marketname", market->marketname, sizeof(market->marketname));
    XmlAttrCopy(m, "marketlabel", market->marketlabel, sizeof(market->marketlabel));
    if (std::strlen(market->marketlabel) != 2) {
      MrError(err, -1, "XML(%s) has error market label %s", path, market->marketlabel);
      --inst.m_ppMarket->count;  // the half-read record is withdrawn
      return;
    }
    market->id = MarketIdOfLabel(market->marketlabel);
    if (market->id == 0x7A64) market->isCustom = 1;
    XmlChildCopy(m, "ShorName", market->ShorName, sizeof(market->ShorName));
    market->LabelLen = XmlAttrInt32(m, "LabelLen");
    market->NameLen = XmlAttrInt32(m, "NameLen");
    market->TimeZone = XmlAttrInt32(m, "TimeZone");
    market->FreeBidCallNum = XmlAttrInt32(m, "FreeBidCallNum");
    market->MemberBidCallNum = XmlAttrInt32(m, "MemberBidCallNum");
    market->SplitMinsByHour = XmlAttrFlag(m, "SplitMinsByHour") ? 1 : 0;
    market->IsLevel2 = XmlAttrFlag(m, "IsLevel2") ? 1 : 0;
    market->ShowMMDL = XmlAttrFlag(m, "ShowMMDL") ? 1 : 0;
    market->Region = XmlAttrInt32(m, "Region");

    // The record may have moved when the list table grows below: keep its position.
    const uint64_t index = inst.m_ppMarket->count - 1;
    if (!inst.m_ppMarketSec) return;
    auto* list = reinterpret_cast<MarketSecList*>(AppendTableItem(inst, &inst.m_ppMarketSec, sizeof(MarketSecList)));
    if (!list) return;  // a taken item reads zero: the 800 KB list needs no second pass
    list->market = TableAt<MarketInfo>(inst.m_ppMarket, index);
  }
}
