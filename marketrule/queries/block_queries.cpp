// Block queries of the instance: the block tree, sub-blocks, members (now and as of a date), the
// blocks of a security, components with weights and the exclusion filters.
//
// Every query answers "Handle Not Init Success" (-1) on an instance without data. Arrays handed
// back point into the instance's tables and stay valid until the data are reloaded or unloaded.
// Buffer errors carry the negative code -400 with the needed count in the text; a caller's array
// is never written past the capacity it gives.
#include <algorithm>
#include <cstring>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/block_rows.h"
#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/status_history.h"

namespace {

// Members that no status snapshot names (futures products, contracts and continuous codes, which
// the status history does not list, and every security of a handle that loads no history) are
// present at a date by their own record: from the listing date (0: always listed) through the
// delisting or expiry date (0 or below: none). Members with a history keep what the snapshots say.
void PlaceMembersWithoutHistory(CMRInstance& inst, const BlockSecEntry* e, int32_t date, SecInfo** out,
                                uint32_t capacity) {
  PPtrTable* inners = inst.m_ppSecInfoInner;
  if (!inners || !e->members) return;
  for (uint64_t i = 0; i < e->memberCount; ++i) {
    SecInfo* s = e->members[i];
    if (!s || s->index >= capacity || s->index >= inners->count) continue;
    const auto* inner = TableAt<SecInfoInner>(inners, s->index);
    MrStatusHistory h;
    if (inner->security != s || MrHistoryOf(inst, inner, &h)) continue;
    const bool listed = s->ListDate == 0 || static_cast<int64_t>(s->ListDate) <= date;
    const bool gone = s->GageRatio > 0 && s->GageRatio < date;
    out[s->index] = listed && !gone ? s : nullptr;
  }
}

constexpr int32_t kBadBuffer = -400;
constexpr uint32_t kStBlock = 0xA500000C;        // exclusion flag 1
constexpr uint32_t kDelistingBlock = 0xA500000B; // exclusion flag 2
constexpr uint32_t kRiskBlock = 0xA500010E;      // exclusion flag 4
constexpr uint32_t kIndexListBlock = 0xD0032200; // children: the index blocks with quote symbols

// The current trading day (today when the calendar does not reach it).
int32_t CurrentTradeDate(const CMRInstance& inst) {
  int32_t today = TodayYmd();
  int32_t d = LatestTradeDate(inst, static_cast<uint32_t>(today));
  return d > 0 ? d : today;
}

// The exclusion bits a block switches off for itself.
uint8_t BlockFlagByte(const Block* b) { return b ? static_cast<uint8_t>(b->useless_filter_flag & 0xFF) : 0; }

bool SameName(const Block* b, const char* name, size_t nameLen) {
  return b && nameLen < sizeof(b->name) && strnlen(b->name, sizeof(b->name)) == nameLen &&
         std::memcmp(b->name, name, nameLen) == 0;
}

// A block lookup result: an entry of the block index or of the self blocks.
struct EntryRef {
  BlockSecEntry* entry = nullptr;
  SelfBlockEntry* self = nullptr;
};

BlockSecEntry* EntryById(const CMRInstance& inst, uint32_t id) {
  PPtrTable* t = inst.m_ppBlockSec;
  if (!t || t->count == 0) return nullptr;
  auto* first = TableAt<BlockSecEntry>(t, 0);
  auto* last = first + t->count;
  auto it = std::lower_bound(first, last, id, [](const BlockSecEntry& e, uint32_t key) {
    return !e.block || static_cast<uint32_t>(e.block->id) < key;
  });
  return it != last && it->block && static_cast<uint32_t>(it->block->id) == id ? it : nullptr;
}

SelfBlockEntry* SelfById(const CMRInstance& inst, uint32_t id) {
  auto* list = inst.m_ppSelfBlockSec;
  if (!list || list->count() == 0) return nullptr;
  SelfBlockEntry** first = list->items();
  SelfBlockEntry** last = first + list->count();
  auto it = std::lower_bound(first, last, id, [](const SelfBlockEntry* e, uint32_t key) {
    return !e || !e->block || static_cast<uint32_t>(e->block->id) < key;
  });
  return it != last && *it && (*it)->block && static_cast<uint32_t>((*it)->block->id) == id ? *it : nullptr;
}

// Looks a block up by id, else by name, else by the code of its quote security. False (err set)
// when none of the three is given.
bool FindEntry(CMRInstance& inst, MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
               size_t codeLen, EntryRef* out) {
  if (blockId != 0) {
    out->entry = EntryById(inst, static_cast<uint32_t>(blockId));
    if (!out->entry) out->self = SelfById(inst, static_cast<uint32_t>(blockId));
    return true;
  }
  if (name && nameLen > 0 && name[0]) {
    nameLen = strnlen(name, nameLen);
    if (PPtrTable* t = inst.m_ppBlockSec)
      for (uint64_t i = 0; i < t->count && !out->entry; ++i)
        if (SameName(TableAt<BlockSecEntry>(t, i)->block, name, nameLen)) out->entry = TableAt<BlockSecEntry>(t, i);
    if (!out->entry && inst.m_ppSelfBlockSec)
      for (uint64_t i = 0; i < inst.m_ppSelfBlockSec->count() && !out->self; ++i) {
        SelfBlockEntry* e = (*inst.m_ppSelfBlockSec)[i];
        if (e && SameName(e->block, name, nameLen)) out->self = e;
      }
    return true;
  }
  if (code && codeLen > 0 && code[0]) {
    SecInfoInner* inner = inst.FindSecInner(code, codeLen);
    if (inner && inner->security && inner->security->hqBlockId != 0) {
      out->entry = EntryById(inst, inner->security->hqBlockId);
      if (!out->entry) out->self = SelfById(inst, inner->security->hqBlockId);
    }
    return true;
  }
  MrError(err, -1, "blockId, name, securityId at least one");
  return false;
}

bool ContainsIndex(SecInfo* const* sorted, uint64_t n, uint32_t index) {
  auto* last = sorted + n;
  auto it = std::lower_bound(sorted, last, index, [](const SecInfo* s, uint32_t key) { return s && s->index < key; });
  return it != last && *it && (*it)->index == index;
}

// Appends sec to out unless out is full; false (err -400) when it is.
bool AppendMember(MRERRINF* err, SecInfo** out, uint32_t capacity, uint32_t* n, SecInfo* sec) {
  if (*n >= capacity) {
    MrError(err, kBadBuffer, "incoming buffer not enough(%u), need(%u)", capacity, *n + 1);
    return false;
  }
  out[(*n)++] = sec;
  return true;
}

// Classification history of a leaf industry block: the securities whose classification at date
// is the block (an entry is in force from its date until the next change of the same security in
// the same scheme).
bool ApplyIndustryHistory(CMRInstance& inst, MRERRINF* err, const Block* block, int32_t date, SecInfo** out,
                          uint32_t capacity, uint32_t* n) {
  PPtrTable* t = inst.m_ppIndustry;
  if (!t || !block) return true;
  for (uint64_t i = 0; i < t->count; ++i) {
    auto* it = TableAt<IndustryChange>(t, i);
    if (it->blockId != block->id) continue;
    if (static_cast<int64_t>(it->change_date) > date) continue;
    bool inForce = true;
    if (i + 1 < t->count) {
      auto* next = TableAt<IndustryChange>(t, i + 1);
      bool sameRun = next->qmx_typ_i8 == it->qmx_typ_i8 && std::strncmp(next->symbol, it->symbol, sizeof(it->symbol)) == 0;
      if (sameRun && static_cast<int64_t>(next->change_date) <= date) inForce = false;
    }
    if (!inForce) continue;
    SecInfo* sec = inst.FindSecInfoByCode(it->symbol);
    if (sec && !AppendMember(err, out, capacity, n, sec)) return false;
  }
  return true;
}

// Entry and exit history of an index block: a security is a member at date when its last entry
// or exit on or before date is an entry (flag 1).
bool ApplyIndexHistory(CMRInstance& inst, MRERRINF* err, const BlockSecEntry* e, int32_t date, SecInfo** out,
                       uint32_t capacity, uint32_t* n) {
  const HistBlock* h = e->history;
  int64_t count = e->historyCount;
  for (int64_t i = 0; i < count; ++i) {
    const HistBlock& it = h[i];
    if (static_cast<int64_t>(it.change_date) > date || it.change_type != 1) continue;
    if (i + 1 < count && std::strncmp(h[i + 1].symbol, it.symbol, sizeof(it.symbol)) == 0 &&
        static_cast<int64_t>(h[i + 1].change_date) <= date)
      continue;  // a later change of the same security applies
    SecInfo* sec = inst.FindSecInfoByCode(it.symbol);
    if (sec && !AppendMember(err, out, capacity, n, sec)) return false;
  }
  return true;
}

}  // namespace

Block* CMRInstance::FindBlock(MRERRINF* err, int32_t blockId) {
  if (!CheckLoaded(err)) return nullptr;
  return FindBlockById(*this, blockId);
}

Block** CMRInstance::GetBlockTree(MRERRINF* err, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  uint64_t n = m_ppBlockTree ? m_ppBlockTree->count : 0;
  if (count) *count = static_cast<int32_t>(n);
  return n ? reinterpret_cast<Block**>(m_ppBlockTree->items) : nullptr;
}

Block** CMRInstance::GetSubBlockList(MRERRINF* err, int32_t* count, int32_t blockId) {
  if (!CheckLoaded(err)) return nullptr;
  if (count) *count = 0;
  if (!m_ppBlock) return nullptr;
  Block* found = nullptr;
  for (uint64_t i = 0; i < m_ppBlock->count && !found; ++i)
    if (TableAt<Block>(m_ppBlock, i)->id == blockId) found = TableAt<Block>(m_ppBlock, i);
  for (uint64_t i = 0; i < m_ppBlock->count && !found; ++i) {
    Block* b = TableAt<Block>(m_ppBlock, i);
    for (uint32_t k = 0; k < b->childCount && k < 1000 && !found; ++k)
      if (b->children[k] && b->children[k]->id == blockId) found = b->children[k];
  }
  if (!found) return nullptr;
  if (count) *count = static_cast<int32_t>(std::min<uint32_t>(found->childCount, 1000));
  return found->children;
}

SecInfo** CMRInstance::GetBlockSecList(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen,
                                       const char* code, size_t codeLen, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  if (count) *count = 0;
  EntryRef ref;
  if (!FindEntry(*this, err, blockId, name, nameLen, code, codeLen, &ref)) return nullptr;
  if (ref.entry) {
    if (count) *count = static_cast<int32_t>(ref.entry->memberCount);
    return ref.entry->memberCount ? ref.entry->members : nullptr;
  }
  if (ref.self && ref.self->members) {
    if (count) *count = static_cast<int32_t>(ref.self->members->count());
    return ref.self->members->count() ? ref.self->members->items() : nullptr;
  }
  return nullptr;
}

int32_t CMRInstance::GetBlockSecListByDate(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen,
                                           const char* code, size_t codeLen, uint32_t time, SecInfo** out,
                                           uint32_t capacity, SecInfo** base, uint32_t baseTime) {
  if (!CheckLoaded(err)) return -1;
  // The dated list is refused for the futures blocks 0xA500001F to 0xA500041F; 0xA500051F is
  // answered (callers list their futures from it).
  switch (static_cast<uint32_t>(blockId)) {
    case 0xA500001F: case 0xA500011F: case 0xA500021F: case 0xA500031F: case 0xA500041F:
      MrError(err, -1, "not support blockId: %d", blockId);
      return -1;
    default: break;
  }
  EntryRef ref;
  if (!FindEntry(*this, err, blockId, name, nameLen, code, codeLen, &ref)) return -1;
  if (!out && capacity > 0) {
    MrError(err, kBadBuffer, "incoming buffer not enough(%u), need(%u)", 0u, capacity);
    return -1;
  }
  const int32_t date = time == 0 ? CurrentTradeDate(*this) : DateOfTime(time);
  uint32_t n = 0;
  BlockSecEntry* e = ref.entry;
  if (e && e->block) {
    const int32_t type = e->block->type;
    if (type == 8 || type == 11) {
      if (!ApplyIndustryHistory(*this, err, e->block, date, out, capacity, &n)) return -1;
      return static_cast<int32_t>(n);
    }
    if (type == 34 && e->history && e->historyCount > 0) {
      if (!ApplyIndexHistory(*this, err, e, date, out, capacity, &n)) return -1;
      return static_cast<int32_t>(n);
    }
    if (capacity < e->memberCount) {
      MrError(err, kBadBuffer, "incoming buffer not enough(%u), need(%u)", capacity,
              static_cast<uint32_t>(e->memberCount));
      return -1;
    }
    // The securities listed and trading at the time, indexed by security index, reduced to the
    // block's members (both ordered by security index).
    if (!(baseTime != 0 && base)) std::memset(out, 0, sizeof(SecInfo*) * capacity);
    uint32_t when = time != 0 ? time : static_cast<uint32_t>(MrNow());
    GetHisSecList(err, out, capacity, when, base, static_cast<int32_t>(baseTime));
    if (err->code < 0) return -1;
    if (static_cast<uint32_t>(blockId) != 0xA500010E) PlaceMembersWithoutHistory(*this, e, date, out, capacity);
    for (uint32_t i = 0; i < capacity; ++i) {
      SecInfo* s = out[i];
      if (s && ContainsIndex(e->members, e->memberCount, s->index)) out[n++] = s;
    }
    for (uint32_t i = n; i < capacity; ++i) out[i] = nullptr;
    return static_cast<int32_t>(n);
  }
  if (ref.self || blockId == 0) return 0;
  // A classification block above the leaves: the history of its leaf blocks.
  Block* b = FindBlockById(*this, blockId);
  if (!b) return 0;
  if (b->type == 6 || b->type == 9) {
    for (uint32_t c = 0; c < b->childCount && c < 1000; ++c) {
      Block* child = b->children[c];
      for (uint32_t g = 0; child && g < child->childCount && g < 1000; ++g)
        if (!ApplyIndustryHistory(*this, err, child->children[g], date, out, capacity, &n)) return -1;
    }
  } else if (b->type == 7 || b->type == 10) {
    for (uint32_t c = 0; c < b->childCount && c < 1000; ++c)
      if (!ApplyIndustryHistory(*this, err, b->children[c], date, out, capacity, &n)) return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t CMRInstance::GetBlockSecCount(MRERRINF* err, int32_t blockId, int32_t groups) {
  if (!CheckLoaded(err)) return 0;
  if (groups == 0) return 0;
  if (appType_ == 0 || appType_ == 1 || appType_ == 9) {
    struct Group {
      int32_t bit;
      uint32_t ids[6];
    };
    static const Group kGroups[] = {
        {0x1, {0xA5000001, 0xA5000004}},
        {0x2, {0xA5000001, 0xA5000005}},
        {0x4, {0xA5000001, 0xA5000002, 0xA5000004, 0xA5000005, 0xA500000B, 0xA500000C}},
        {0x8, {0xA5000112, 0xA5000712}},
        {0x10, {0xA5000112, 0xA5000812}},
        {0x20, {0xA5000112, 0xA5000912}},
    };
    bool allowed = false;
    for (const Group& g : kGroups) {
      if (!(groups & g.bit)) continue;
      for (uint32_t id : g.ids)
        if (id != 0 && id == static_cast<uint32_t>(blockId)) allowed = true;
    }
    if (!allowed) return 0;
  }
  BlockSecEntry* e = EntryById(*this, static_cast<uint32_t>(blockId));
  return e ? static_cast<int32_t>(e->memberCount) : 0;
}

int32_t CMRInstance::GetBlockSecs(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, int32_t flags,
                                  void* dst, int32_t dstCount, size_t S) {
  if (!CheckLoaded(err)) return 0;
  if (blockId == 0 && (!name || nameLen == 0 || !name[0])) {
    MrError(err, -1, "blockId or name is null");
    return 0;
  }
  EntryRef ref;
  FindEntry(*this, err, blockId, name, nameLen, nullptr, 0, &ref);
  BlockSecEntry* e = ref.entry;
  if (!e) {
    MrError(err, -1, "not find block");
    return 0;
  }
  if (dstCount < 0 || static_cast<uint64_t>(dstCount) < e->memberCount || (!dst && e->memberCount > 0)) {
    MrError(err, kBadBuffer, "incoming buffer not enough(%d), need(%u)", dstCount,
            static_cast<uint32_t>(e->memberCount));
    return 0;
  }
  // Members that the flags exclude (unless the block switches the flag off for itself).
  const uint8_t own = BlockFlagByte(e->block);
  const BlockSecEntry* excluded[3] = {
      (flags & 1) && !(own & 1) ? EntryById(*this, kStBlock) : nullptr,
      (flags & 2) && !(own & 2) ? EntryById(*this, kDelistingBlock) : nullptr,
      (flags & 4) && !(own & 4) ? EntryById(*this, kRiskBlock) : nullptr,
  };
  auto** out = static_cast<SecInfo**>(dst);
  const size_t copy = std::min(S, sizeof(SecInfo));
  int32_t n = 0;
  for (uint64_t i = 0; i < e->memberCount; ++i) {
    SecInfo* s = e->members[i];
    if (!s) continue;
    bool drop = false;
    for (const BlockSecEntry* x : excluded)
      if (x && ContainsIndex(x->members, x->memberCount, s->index)) drop = true;
    if (drop) continue;
    if (appType_ == 1) {
      out[n++] = s;
    } else {
      if (!out[n]) continue;  // no caller record to fill
      std::memcpy(out[n++], s, copy);
    }
  }
  return n;
}

bool CMRInstance::IsSecFiltered(MRERRINF* err, int32_t blockId, const SecInfo* sec, uint32_t S, int32_t flags) {
  if (!CheckLoaded(err)) return false;
  if (!sec) {
    MrError(err, -1, "lpcSecInfo is null");
    return false;
  }
  if (S != sizeof(SecInfo)) {
    MrError(err, -1, "SecInfo IS NOT Match");
    return false;
  }
  BlockSecEntry* e = EntryById(*this, static_cast<uint32_t>(blockId));
  const uint8_t own = BlockFlagByte(e ? e->block : FindBlockById(*this, blockId));
  if ((flags & 1) && !(own & 1) && sec->SecurityType == 18) return true;
  if ((flags & 2) && !(own & 2) && sec->SecurityType == 19) return true;
  if ((flags & 4) && !(own & 4)) {
    const BlockSecEntry* risk = EntryById(*this, kRiskBlock);
    if (risk) {
      SecInfo* same = FindSecInfoByCode(sec->code);
      if (same && ContainsIndex(risk->members, risk->memberCount, same->index)) return true;
    }
  }
  return false;
}

Block** CMRInstance::GetSecBlockList(MRERRINF* err, const char* code, size_t codeLen, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  if (count) *count = 0;
  SecInfoInner* inner = FindSecInner(code, codeLen);
  if (!inner) return nullptr;
  if (count) *count = static_cast<int32_t>(std::min<uint32_t>(inner->blockCount, 200));
  return inner->blocks;
}

SelfBlockSec* CMRInstance::FindSelfBlock(MRERRINF* err, int32_t id) {
  if (!CheckLoaded(err) || !m_ppMiscTypes) return nullptr;
  for (uint64_t i = 0; i < m_ppMiscTypes->count; ++i) {
    auto* s = TableAt<SelfBlockSec>(m_ppMiscTypes, i);
    if (s->id == id) return s;
  }
  return nullptr;
}

UsrBlockSec* CMRInstance::FindUsrBlock(MRERRINF* err, int32_t id) {
  if (!CheckLoaded(err) || !m_ppUsrBlockSec) return nullptr;
  for (uint64_t i = 0; i < m_ppUsrBlockSec->count(); ++i) {
    UsrBlockSec* u = (*m_ppUsrBlockSec)[i];
    if (u && u->id == id) return u;
  }
  return nullptr;
}

Block* CMRInstance::FindBlockByHqSymbol(MRERRINF* err, const char* code, size_t codeLen) {
  if (!CheckLoaded(err) || !code || codeLen == 0) return nullptr;
  codeLen = strnlen(code, codeLen);
  if (codeLen == 0 || codeLen > 31) return nullptr;
  Block* list = FindBlockById(*this, static_cast<int32_t>(kIndexListBlock));
  if (!list) return nullptr;
  for (uint32_t i = 0; i < list->childCount && i < 1000; ++i) {
    Block* c = list->children[i];
    if (!c) continue;
    if (strnlen(c->hq_symbol, sizeof(c->hq_symbol)) == codeLen && std::memcmp(c->hq_symbol, code, codeLen) == 0)
      return c;
    // The further quote codes are a comma-separated list: a code matches one item as a whole.
    const char* more = c->more_hq_symbols;
    size_t moreLen = strnlen(more, sizeof(c->more_hq_symbols));
    size_t start = 0;
    while (start <= moreLen) {
      size_t end = start;
      while (end < moreLen && more[end] != ',') ++end;
      if (end - start == codeLen && std::memcmp(more + start, code, codeLen) == 0) return c;
      start = end + 1;
    }
  }
  return nullptr;
}

void CMRInstance::GetBlockComponent(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                                   size_t codeLen, BlockComponent* out) {
  if (!CheckLoaded(err)) return;
  bool any = blockId != 0 || (name && nameLen > 0 && name[0]) || (code && codeLen > 0 && code[0]);
  if (!any) return;
  if (!out) {
    MrError(err, -1, "lpBlockComponent is null");
    return;
  }
  std::memset(out, 0, sizeof(*out));
  EntryRef ref;
  if (!FindEntry(*this, err, blockId, name, nameLen, code, codeLen, &ref) || !ref.entry) return;
  if (ref.entry->weights && ref.entry->weightCount > 0) {
    out->weights = ref.entry->weights;
    out->weightCount = static_cast<int32_t>(ref.entry->weightCount);
    out->extra = ref.entry->extra;
  }
}

int32_t CMRInstance::GetSecBlocks(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, Block** out,
                                  uint32_t outCount) {
  if (!CheckLoaded(err)) return 0;
  SecInfoInner* inner = FindSecInner(code, codeLen);
  if (!inner) {
    MrError(err, -1, "security not found");
    return 0;
  }
  uint32_t total = std::min<uint32_t>(inner->blockCount, 200);
  if (outCount < total || (!out && total > 0)) {
    MrError(err, kBadBuffer, "incoming buffer not enough(%u), need(%u)", outCount, total);
    return 0;
  }
  const int32_t date = time == 0 ? 0 : DateOfTime(time);
  int32_t n = 0;
  for (uint32_t i = 0; i < total; ++i) {
    Block* b = inner->blocks[i];
    if (!b) continue;
    if (time != 0 && b->date > date) continue;
    out[n++] = b;
  }
  return n;
}

Block* CMRInstance::FindBlockByName(MRERRINF* err, const char* name, size_t nameLen) {
  if (!CheckLoaded(err) || !name || !m_ppBlockSec) return nullptr;
  for (uint64_t i = 0; i < m_ppBlockSec->count; ++i) {
    Block* b = TableAt<BlockSecEntry>(m_ppBlockSec, i)->block;
    if (SameName(b, name, nameLen)) return b;
  }
  return nullptr;
}
