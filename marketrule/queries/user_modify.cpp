// User blocks and user markets: the blocks made from the user-block store at load and the two
// modifications of the handle. Each modification checks first, then writes the store ("UsrBlocks.db3"
// or "UsrMarkets.xml"), then changes memory; a failed write leaves memory unchanged, and an added
// block whose memory step fails is deleted from the store again.
#include <algorithm>
#include <cstring>
#include <string>
#include <new>
#include <unordered_set>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/block_rows.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/userstore_files.h"
#include "marketrule/loaders/usrmarkets_writer.h"
#include "marketrule/queries/user_blocks.h"

namespace {

constexpr uint32_t kUserBlocksFolder = 0xD0050000u;
constexpr int32_t kUserMarketId = 0x7A64;  // "zd"
// Starting sizes only: the lists of blocks and records begin with 10 places and a member list with
// 100. Reserve enlarges them when needed.
constexpr size_t kFirstListCapacity = 10;
constexpr size_t kFirstMemberCapacity = 100;

// These groups keep the names they already have when their rows are loaded. AddUsrBlock asks only
// at load, so a later call may still rename them.
bool IsDefaultGroup(uint32_t id) {
  switch (id) {
    case 0xB0000000u: case 0xB1000000u: case 0xB5000000u: case 0xB6000000u: case 0xBC000000u: case 0xBD000000u:
      return true;
    default:
      return false;
  }
}

// Cuts a fixed text field to its size at a character boundary and terminates it.
void Terminate(char* field, size_t size) {
  // The field comes from the caller and may lack a terminator, so its length is bounded by the
  // field size. The text goes through a string because the copy is written back into the same
  // buffer.
  std::string text(field, strnlen(field, size));
  MrCopyText(field, size, text.c_str());
}

// Must run before the record is used further: later steps treat these fields as C strings, for
// instance strcmp and strchr on the component.
void TerminateRecord(UsrBlockSec* r) {
  Terminate(r->name, sizeof(r->name));
  Terminate(r->shortname, sizeof(r->shortname));
  Terminate(r->securityid, sizeof(r->securityid));
  Terminate(r->wizardkey, sizeof(r->wizardkey));
  Terminate(r->namecolor, sizeof(r->namecolor));
  Terminate(r->tagcolor, sizeof(r->tagcolor));
  Terminate(r->component, sizeof(r->component));
  Terminate(r->args, sizeof(r->args));
}

// Creates the list (owning its elements) on first use.
template <class T>
bool EnsureList(MRERRINF* err, BasePPtr<T>** slot, const char* label, mr_malloc_func alloc, mr_free_func free) {
  // A list that exists is left alone and counts as success. The label is kept with the list and
  // shows up in Reserve's out-of-memory message.
  return *slot || EnsureBasePPtr(err, slot, label, kFirstListCapacity, true, alloc, free);
}

// Room for n more entries without a later allocation.
template <class T>
bool Reserve(MRERRINF* err, BasePPtr<T>* list, size_t n) {
  // With room left, or n being 0, nothing happens. Otherwise the step is at least twice the
  // capacity, so that a long load does not grow the list for each row: with count and capacity 10
  // and n 1, more is 20.
  if (list->count() + n <= list->capacity()) return true;
  size_t more = std::max<size_t>(n, 2 * list->capacity());
  if (list->Grow(list->capacity() + more - list->count())) return true;
  MrError(err, -1, "%s(%s, %zu, %zu)", "NOMEMORY", list->label(), static_cast<size_t>(list->count() + more),
          static_cast<size_t>(list->count() + more) * sizeof(T));
  return false;
}

// Searches from the front because the list is not in order while a load is still adding to it.
// Entries of deleted blocks are found too, so a caller that needs a live block must test changed
// itself.
SelfBlockEntry* FindEntry(const CMRInstance& inst, uint32_t id) {
  if (!inst.m_ppSelfBlockSec) return nullptr;
  for (uint64_t i = 0; i < inst.m_ppSelfBlockSec->count(); ++i) {
    SelfBlockEntry* e = (*inst.m_ppSelfBlockSec)[i];
    if (e && e->block && static_cast<uint32_t>(e->block->id) == id) return e;
  }
  return nullptr;
}

// Null also when no record list exists yet. Records of deleted blocks stay in the list and are
// found as well.
UsrBlockSec* FindRecord(const CMRInstance& inst, uint32_t id) {
  if (!inst.m_ppUsrBlockSec) return nullptr;
  for (uint64_t i = 0; i < inst.m_ppUsrBlockSec->count(); ++i) {
    UsrBlockSec* r = (*inst.m_ppUsrBlockSec)[i];
    if (r && static_cast<uint32_t>(r->id) == id) return r;
  }
  return nullptr;
}

void SortSelfBlocks(CMRInstance& inst) {
  auto* list = inst.m_ppSelfBlockSec;
  if (!list || list->count() < 2) return;
  std::stable_sort(list->items(), list->items() + list->count(), [](const SelfBlockEntry* a, const SelfBlockEntry* b) {
    // Entries without a block come first. Ids are compared unsigned: as signed numbers, ids such
    // as 0xB0000001 would be negative and sort before small ones.
    const bool ka = a && a->block, kb = b && b->block;
    if (ka != kb) return !ka;
    return ka && static_cast<uint32_t>(a->block->id) < static_cast<uint32_t>(b->block->id);
  });
}

// The known securities of a component text, in text order, each once.
std::vector<SecInfoInner*> KnownMembers(const CMRInstance& inst, const char* component) {
  // "sh600000,xx999999,sh600000" gives sh600000 once if xx999999 is unknown. The order matters, as
  // it becomes the order of the block's member list.
  std::vector<SecInfoInner*> out;
  std::unordered_set<const SecInfoInner*> seen;
  const char* p = component;
  while (p && *p) {
    const char* comma = std::strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    // Empty pieces, as in "a,,b", and pieces of 32 characters or more are skipped without an
    // error.
    if (len > 0 && len < 32)
      if (SecInfoInner* inner = inst.FindSecInner(p, len))
        if (inner->security && seen.insert(inner).second) out.push_back(inner);
    p = comma ? comma + 1 : nullptr;
  }
  return out;
}

SecInfoInner* InnerOf(const CMRInstance& inst, SecInfo* sec) {
  if (!sec) return nullptr;
  // The index stored in the security is a shortcut and is believed only if the entry found there
  // points back to the same security. Otherwise the entry is looked up by code, which may give
  // null.
  if (inst.m_ppSecInfoInner && sec->index < inst.m_ppSecInfoInner->count) {
    auto* inner = TableAt<SecInfoInner>(inst.m_ppSecInfoInner, sec->index);
    if (inner->security == sec) return inner;
  }
  return inst.FindSecInner(sec->code, strnlen(sec->code, sizeof(sec->code)));
}

bool ListsBlock(const SecInfoInner* inner, const Block* block) {
  // The second bound keeps the loop within the array even if the count should be larger.
  for (uint32_t i = 0; i < inner->blockCount && i < kMaxSecBlocks; ++i)
    if (inner->blocks[i] == block) return true;
  return false;
}

// Removes block from the security's list wherever it stands; the entries after it close up.
void UnlistBlock(SecInfoInner* inner, const Block* block) {
  if (!inner) return;
  // From [A, B, C], taking out A leaves [B, C, null] and a count of 2. The order of the others is
  // kept, and the freed places are cleared so that no old pointer stays behind.
  uint32_t n = std::min(inner->blockCount, kMaxSecBlocks), k = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (inner->blocks[i] != block) inner->blocks[k++] = inner->blocks[i];
  for (uint32_t i = k; i < n; ++i) inner->blocks[i] = nullptr;
  inner->blockCount = k;
}

// Joins the securities to the entry (room reserved by the caller); a member already there stays once.
void JoinMembers(SelfBlockEntry* e, const std::vector<SecInfoInner*>& secs) {
  // The set starts with the members already there, so a second join neither repeats them nor lists
  // the block twice.
  std::unordered_set<const SecInfo*> present(e->members->items(), e->members->items() + e->members->count());
  for (SecInfoInner* inner : secs) {
    if (!present.insert(inner->security).second) continue;
    e->members->Push(inner->security);
    // A security whose block list is full still becomes a member of the block; it just does not
    // list the block. The two directions can therefore differ for such a security.
    if (inner->blockCount < kMaxSecBlocks && !ListsBlock(inner, e->block)) inner->blocks[inner->blockCount++] = e->block;
  }
}

// Takes the block's members back: the block leaves every member's list, the list is emptied.
void DropMembers(const CMRInstance& inst, SelfBlockEntry* e) {
  // The block has to leave the lists of the securities while the member list can still name them,
  // so the list is emptied last.
  for (uint64_t i = 0; i < e->members->count(); ++i) UnlistBlock(InnerOf(inst, (*e->members)[i]), e->block);
  e->members->Clear();
}

// The id is not copied: callers pair two records of the same id. Writing into the existing record
// keeps its place and address in the list.
void CopyRecordValues(UsrBlockSec* dst, const UsrBlockSec* src) {
  dst->order = src->order;
  MrCopyText(dst->name, sizeof(dst->name), src->name);
  MrCopyText(dst->shortname, sizeof(dst->shortname), src->shortname);
  MrCopyText(dst->securityid, sizeof(dst->securityid), src->securityid);
  MrCopyText(dst->wizardkey, sizeof(dst->wizardkey), src->wizardkey);
  MrCopyText(dst->namecolor, sizeof(dst->namecolor), src->namecolor);
  MrCopyText(dst->tagcolor, sizeof(dst->tagcolor), src->tagcolor);
  MrCopyText(dst->args, sizeof(dst->args), src->args);
  MrCopyText(dst->component, sizeof(dst->component), src->component);
}

void TakeNames(Block* b, const UsrBlockSec* r) {
  MrCopyText(b->name, sizeof(b->name), r->name);
  MrCopyText(b->shortname, sizeof(b->shortname), r->shortname);
  MrCopyText(b->wizardkey, sizeof(b->wizardkey), r->wizardkey);
}

// Registers the security a block is bound to, in market "zd". Null with err set when the
// security tables are full.
SecInfoInner* RegisterBlockSecurity(CMRInstance& inst, MRERRINF* err, const UsrBlockSec* r, int32_t blockType) {
  const size_t len = strnlen(r->securityid, sizeof(r->securityid));
  SecInfo* sec = inst.NewSecRecord(r->securityid, len);
  SecInfoInner* inner = nullptr;
  if (sec) {
    MrCopyText(sec->code, sizeof(sec->code), r->securityid, len);
    MrCopyText(sec->name, sizeof(sec->name), r->name);
    // Example: a block of type 176 gives its security type 0, one of type 186 gives 244.
    sec->SecurityType = blockType == 186 ? 244u : blockType == 187 ? 243u : 0u;
    sec->MarketId = static_cast<uint32_t>(kUserMarketId);
    const uint32_t type = sec->SecurityType;
    // AddSecInner may set the type itself, so the value from above is saved first and put back
    // afterwards. If it fails, the count is lowered to give back the place that NewSecRecord took.
    inner = inst.AddSecInner(sec, len, true);
    if (!inner)
      --inst.m_ppSecInfo->count;
    else
      sec->SecurityType = type;  // the block decides the type, not a market rule
  }
  if (!inner) MrError(err, -1, "cannot register security %s of user block %u: security table full", r->securityid,
                      static_cast<uint32_t>(r->id));
  return inner;
}

// The record of the block: merged into the kept one of the same id, or kept itself.
UsrBlockAdded KeepRecord(CMRInstance& inst, UsrBlockSec* record, UsrBlockSec* existing) {
  // The result tells the caller who owns the record from here on: after kMerged it must still free
  // its own, after kKept it must not.
  if (existing) {
    CopyRecordValues(existing, record);
    return UsrBlockAdded::kMerged;
  }
  inst.m_ppUsrBlockSec->Push(record);  // room reserved
  return UsrBlockAdded::kKept;
}

// A live user block of the id (self-block entry whose block carries the user marker and is not
// deleted: a deleted block has no row left to change), or null.
SelfBlockEntry* UserEntry(const CMRInstance& inst, uint32_t id) {
  // An entry without a member list counts as not found, so callers can use e->members without a
  // test.
  SelfBlockEntry* e = FindEntry(inst, id);
  return e && e->block->userself && !e->block->changed && e->members ? e : nullptr;
}

}  // namespace

UsrBlockAdded AddUsrBlock(CMRInstance& inst, MRERRINF* err, UsrBlockSec* record, bool atLoad) {
  const uint32_t id = static_cast<uint32_t>(record->id);
  // The allocators differ: blocks and records come from the caller's, the self-block entries from
  // the tables' own. Each error path below has to free with the matching one. Lists created here
  // stay, empty, even if a later step fails.
  if (!EnsureList(err, &inst.m_ppUsrBlockSec, "m_ppUsrBlockSec", inst.callerMalloc(), inst.callerFree()) ||
      !EnsureList(err, &inst.m_ppSelfBlock, "m_ppSelfBlock", inst.callerMalloc(), inst.callerFree()) ||
      !EnsureList(err, &inst.m_ppSelfBlockSec, "m_ppSelfBlockSec", inst.tableAlloc(), inst.tableFree()))
    return UsrBlockAdded::kFailed;
  UsrBlockSec* existing = FindRecord(inst, id);
  // A place is needed only for a record that will really be added; an existing one just takes the
  // values.
  if (!existing && !Reserve(err, inst.m_ppUsrBlockSec, 1)) return UsrBlockAdded::kFailed;
  // Looked up before the tables change, since the number of members decides how much room is
  // needed.
  const std::vector<SecInfoInner*> members = KnownMembers(inst, record->component);

  // The block may come from the rule files or be an earlier deleted one. It is already in the
  // tables, so it is only made live again and given its names and members; no second Block is made
  // for the id.
  if (SelfBlockEntry* e = FindEntry(inst, id)) {
    if (e->block->type < 176 || e->block->type > 207) {
      MrError(err, -1, "block %u is not a user block (type %d)", id, e->block->type);
      return UsrBlockAdded::kFailed;
    }
    if (!e->members) {
      // An entry can exist without a member list. The constructor may also succeed without getting
      // its array, hence the test of items() as well.
      e->members = new (std::nothrow)
          BasePPtr<SecInfo*>("ppSecInfo", kFirstMemberCapacity, inst.callerMalloc(), inst.callerFree(), false);
      if (!e->members || !e->members->items()) {
        delete e->members;
        e->members = nullptr;
        MrError(err, -7, "NOMEMORY");
        return UsrBlockAdded::kFailed;
      }
    }
    if (!Reserve(err, e->members, members.size())) return UsrBlockAdded::kFailed;
    // From here on no step can fail, as the room for the members and for the record has been
    // reserved.
    e->block->changed = 0;
    if (!(atLoad && IsDefaultGroup(id))) TakeNames(e->block, record);
    JoinMembers(e, members);
    return KeepRecord(inst, record, existing);
  }

  // A new block: everything that can fail is had before the tables change.
  if (!Reserve(err, inst.m_ppSelfBlock, 1) || !Reserve(err, inst.m_ppSelfBlockSec, 1)) return UsrBlockAdded::kFailed;
  // 0xB0000001 looks for the group 0xB0000000. An id whose low 24 bits are 0 is itself a group and
  // gets no parent.
  SelfBlockEntry* group = (id & 0x00FFFFFFu) ? FindEntry(inst, id & 0xFF000000u) : nullptr;
  // Without a group block the top byte is the type: 0xB0000001 gives 176.
  const int32_t type = group ? group->block->type : static_cast<int32_t>(id >> 24);
  auto* block = static_cast<Block*>(inst.callerMalloc()(sizeof(Block)));
  auto* entry = static_cast<SelfBlockEntry*>(inst.tableAlloc()(sizeof(SelfBlockEntry)));
  // Made large enough for the members found above, so that joining them needs no further
  // allocation.
  auto* list = new (std::nothrow) BasePPtr<SecInfo*>(
      "ppSecInfo", std::max(kFirstMemberCapacity, members.size()), inst.callerMalloc(), inst.callerFree(), false);
  if (!block || !entry || !list || !list->items()) {
    if (block) inst.callerFree()(block);
    if (entry) inst.tableFree()(entry);
    delete list;
    MrError(err, -7, "NOMEMORY");
    return UsrBlockAdded::kFailed;
  }
  // The memory comes uninitialised from the caller's allocator. Zeroing it also makes the block
  // live (changed 0) and childless.
  std::memset(block, 0, sizeof(*block));
  block->id = static_cast<int32_t>(id);
  block->type = type;
  block->userself = 1;
  TakeNames(block, record);
  SecInfoInner* bound = nullptr;
  // If the code is already known, that security is left as it is, with its own hqBlockId; only one
  // registered here is pointed at the new block.
  if (record->securityid[0]) {
    bound = inst.FindSecInner(record->securityid, strnlen(record->securityid, sizeof(record->securityid)));
    if (!bound) {
      // The last step that can fail. It comes before the first Push, so on failure only the three
      // fresh allocations have to be released.
      bound = RegisterBlockSecurity(inst, err, record, type);
      if (!bound) {
        inst.callerFree()(block);
        inst.tableFree()(entry);
        delete list;
        return UsrBlockAdded::kFailed;
      }
      bound->security->hqBlockId = id;
    }
  }
  inst.m_ppSelfBlock->Push(block);
  // A group with no place left does not list the block as a child, without an error; the block
  // itself is still added and can be found.
  if (group && group->block->childCount < kMaxChildren) group->block->children[group->block->childCount++] = block;
  if (Block* folder = FindBlockById(inst, static_cast<int32_t>(kUserBlocksFolder)))
    if (folder->childCount < kMaxChildren) folder->children[folder->childCount++] = block;
  // The entry must be filled before JoinMembers runs, because that puts entry->block into the
  // lists of the securities.
  entry->block = block;
  entry->members = list;
  inst.m_ppSelfBlockSec->Push(entry);
  JoinMembers(entry, members);
  return KeepRecord(inst, record, existing);
}

uint32_t CMRInstance::ModifyUsrBlock(MRERRINF* err, UsrBlockSec* block, int32_t modifyType) {
  if (!CheckLoaded(err)) return 0;
  // The tables of such a client belong to another instance, so a change here would alter memory
  // that is not its own.
  if (sharesHostTables()) {
    MrError(err, -1, "user blocks cannot be modified in a client of shared tables");
    return 0;
  }
  if (!block) {
    MrError(err, -1, " lpcBlock is null");
    return 0;
  }
  if (modifyType < 0 || modifyType > 2) {
    MrError(err, -1, "not support modify type: %d", modifyType);
    // The one refusal that returns the id instead of 0. A caller must go by err and not by the
    // answer alone.
    return static_cast<uint32_t>(block->id);
  }
  // Taken from the caller's allocator because an added record can end up in m_ppUsrBlockSec, which
  // owns its elements and was given that same allocator.
  auto* copy = static_cast<UsrBlockSec*>(callerMalloc_(sizeof(UsrBlockSec)));
  if (!copy) {
    MrError(err, -7, "%s：%s", "NOMEMORY", "LPUsrBlockSec");
    return 0;
  }
  // From here on only the copy is used, so the caller's record is not changed and a new id reaches
  // the caller through the return value.
  std::memcpy(copy, block, sizeof(*copy));
  TerminateRecord(copy);
  const uint32_t id = static_cast<uint32_t>(copy->id);
  uint32_t result = 0;

  if (modifyType == 0) {
    // On entry the id field holds just the type, such as 0xB0; the insert puts the full id in its
    // place, such as 0xB0000001.
    InsertUsrBlock(*this, err, copy);
    if (err->code >= 0) {
      const uint32_t newId = static_cast<uint32_t>(copy->id);
      MRERRINF memErr{};
      UsrBlockAdded added = AddUsrBlock(*this, &memErr, copy, false);
      if (added == UsrBlockAdded::kFailed) {
        // Store and memory must agree: the row goes again.
        MRERRINF undo{};
        // The undo reports into an error record of its own, so that its outcome cannot cover the
        // reason why the add failed.
        DeleteUsrBlock(*this, &undo, copy);
        MrError(err, memErr.code < 0 ? memErr.code : -1, "user block %u not added: %s", newId, memErr.msg);
      } else {
        // The new entry was pushed at the end, so the order by id has to be restored.
        SortSelfBlocks(*this);
        // The record list owns the copy now; the free at the end must not touch it.
        if (added == UsrBlockAdded::kKept) copy = nullptr;
        result = newId;
      }
    }
  } else {
    SelfBlockEntry* e = UserEntry(*this, id);
    const char* verb = modifyType == 1 ? "update" : "delete";
    std::vector<SecInfoInner*> members;
    if (!e) {
      MrError(err, -1, "%s failed, user block not found: %u", verb, id);
    } else if (modifyType == 1) {
      UsrBlockSec* record = FindRecord(*this, id);
      // Compares the text and not the set of securities, so the same codes in another order count
      // as new and the members are rearranged. Without a record there is nothing to compare with,
      // and the members stay.
      const bool newComponent = record && std::strcmp(record->component, copy->component) != 0;
      if (newComponent) members = KnownMembers(*this, copy->component);
      // Room for the new members is had before the store changes.
      if (!newComponent || Reserve(err, e->members, members.size() > e->members->count()
                                                         ? members.size() - e->members->count()
                                                         : 0)) {
        // The store is written before memory. If it fails, names, members and record are still the
        // old ones.
        UpdateUsrBlock(*this, err, copy);
        if (err->code >= 0) {
          TakeNames(e->block, copy);
          if (record) {
            if (newComponent) {
              // The drop has to come first: a join onto the old members would keep those no longer
              // named and leave the kept ones in their old order.
              DropMembers(*this, e);
              JoinMembers(e, members);
            }
            CopyRecordValues(record, copy);
          }
          result = id;
        }
      }
    } else {
      DeleteUsrBlock(*this, err, copy);
      if (err->code >= 0) {
        // The Block itself is not freed, because the self-block list and the children of its group
        // still point to it. The mark alone takes it out of use.
        e->block->changed = 1;
        if (FindRecord(*this, id)) DropMembers(*this, e);
        result = id;
      }
    }
  }
  // Frees the copy after a refusal, a merge, an update or a delete, that is, unless the record
  // list took it over.
  if (copy) callerFree_(copy);
  return result;
}

// ---- user markets -------------------------------------------------------------------------------

namespace {

// Label, id and the flags isUser, isDeleted and isCustom stay as they are in the target. The whole
// text fields can be copied because the caller has already cut and terminated them.
void TakeMarketValues(MarketInfo* dst, const MarketInfo* src) {
  std::memcpy(dst->ShorName, src->ShorName, sizeof(dst->ShorName));
  std::memcpy(dst->marketname, src->marketname, sizeof(dst->marketname));
  dst->LabelLen = src->LabelLen;
  dst->NameLen = src->NameLen;
  dst->TimeZone = src->TimeZone;
  dst->FreeBidCallNum = src->FreeBidCallNum;
  dst->MemberBidCallNum = src->MemberBidCallNum;
  dst->SplitMinsByHour = src->SplitMinsByHour;
  dst->IsLevel2 = src->IsLevel2;
  dst->ShowMMDL = src->ShowMMDL;
  dst->Region = src->Region;
}

struct MarketsOfId {
  // The pointers lead into the market table and hold only until it grows, so they are not to be
  // used after AppendMarket.
  MarketInfo* liveUser = nullptr;     // a user market not deleted
  MarketInfo* deletedUser = nullptr;  // a deleted user market
  bool other = false;                 // a market of the system files
};

MarketsOfId FindMarkets(const CMRInstance& inst, int32_t id) {
  MarketsOfId m;
  if (!inst.m_ppMarket) return m;
  // A table can hold user and system markets of the same id, so the scan runs to the end. Of
  // several records of the same sort the first one counts.
  for (uint64_t i = 0; i < inst.m_ppMarket->count; ++i) {
    auto* r = TableAt<MarketInfo>(inst.m_ppMarket, i);
    if (r->id != id) continue;
    if (!r->isUser)
      m.other = true;
    else if (r->isDeleted)
      m.deletedUser = m.deletedUser ? m.deletedUser : r;
    else
      m.liveUser = m.liveUser ? m.liveUser : r;
  }
  return m;
}

// Appends the market record and its security list, withdrawn again by Withdraw. False (err set,
// tables unchanged) when the tables cannot grow.
bool AppendMarket(CMRInstance& inst, MRERRINF* err, const MarketInfo* rec) {
  if (!inst.m_ppMarket && !inst.AllocTable(err, &inst.m_ppMarket, "m_ppMarket", 4, sizeof(MarketInfo))) return false;
  // The table is passed by the address of its pointer, since appending may replace it with a
  // larger one.
  auto* market = reinterpret_cast<MarketInfo*>(AppendTableItem(inst, &inst.m_ppMarket, sizeof(MarketInfo)));
  if (!market) {
    MrError(err, -7, "NOMEMORY: m_ppMarket");
    return false;
  }
  std::memcpy(market, rec, sizeof(*market));
  market->isUser = 1;
  market->isDeleted = 0;
  market->isCustom = market->id == kUserMarketId ? 1 : 0;
  // The position is remembered instead of relying on the pointer, and the record is looked up
  // again once the second table has been extended.
  const uint64_t index = inst.m_ppMarket->count - 1;
  // Without a table of security lists there is nothing to pair the market with.
  if (!inst.m_ppMarketSec) return true;
  auto* list = reinterpret_cast<MarketSecList*>(AppendTableItem(inst, &inst.m_ppMarketSec, sizeof(MarketSecList)));
  if (!list) {
    // Takes the market back, so that both tables are again as long as they were.
    --inst.m_ppMarket->count;
    MrError(err, -7, "NOMEMORY: m_ppMarketSec");
    return false;
  }
  // The place may still hold bytes of an entry that was withdrawn earlier, so it is cleared before
  // use.
  std::memset(list, 0, sizeof(*list));
  list->market = TableAt<MarketInfo>(inst.m_ppMarket, index);
  return true;
}

// Only lowers the counts, so it can take back the last entry and no other. It has to follow an
// AppendMarket directly.
void WithdrawMarket(CMRInstance& inst) {
  if (inst.m_ppMarketSec && inst.m_ppMarketSec->count > 0) --inst.m_ppMarketSec->count;
  --inst.m_ppMarket->count;
}

}  // namespace

// There is no return value, so a caller learns of a refusal or a failed write only from err.
void CMRInstance::ModifyUsrMarket(MRERRINF* err, MarketInfo* market, int32_t modifyType) {
  if (!CheckLoaded(err)) return;
  if (sharesHostTables()) {
    MrError(err, -1, "user markets cannot be modified in a client of shared tables");
    return;
  }
  if (!market) {
    MrError(err, -1, " lpcMarket is null");
    return;
  }
  if (modifyType < 0 || modifyType > 2) {
    MrError(err, -1, "not support modify type: %d", modifyType);
    return;
  }
  MarketInfo rec;
  std::memcpy(&rec, market, sizeof(rec));
  Terminate(rec.marketlabel, sizeof(rec.marketlabel));
  Terminate(rec.ShorName, sizeof(rec.ShorName));
  Terminate(rec.marketname, sizeof(rec.marketname));
  // The id is made from the label, and only a label of two bytes is accepted for that.
  if (std::strlen(rec.marketlabel) != 2) {
    MrError(err, -1, "marketLabel is error: %s", rec.marketlabel);
    return;
  }
  // An id set by the caller is overwritten; the label alone says which market is meant.
  rec.id = MarketIdOfLabel(rec.marketlabel);
  MarketsOfId found = FindMarkets(*this, rec.id);
  // Held as a local to the end of the method, so its destructor runs on each return below, after
  // refused calls too.
  const ForgetKeptAnswersOnExit forget(*this);

  if (modifyType == 0) {
    // A market of the system files blocks the add as well, so a user market cannot be added beside
    // one with the same label.
    if (found.liveUser || found.other) {
      MrError(err, -1, "add failed, market already exists: %s", rec.marketname);
      return;
    }
    if (found.deletedUser) {
      // The file is written before the old record is made live, so a failed write leaves it
      // deleted.
      ModifyUsrMarketXml(*this, err, &rec, 0);
      if (err->code < 0) return;
      TakeMarketValues(found.deletedUser, &rec);
      found.deletedUser->isDeleted = 0;
      return;
    }
    // Here memory comes first, because growing the tables can fail. The file write is then the
    // last step that can fail, and lowering the counts is enough to undo the append.
    if (!AppendMarket(*this, err, &rec)) return;
    ModifyUsrMarketXml(*this, err, &rec, 0);
    if (err->code < 0) WithdrawMarket(*this);
    return;
  }
  const char* verb = modifyType == 1 ? "update" : "delete";
  // A deleted user market counts as not found, so a second delete is refused like that of an
  // unknown label.
  if (!found.liveUser) {
    if (found.other)
      MrError(err, -1, "%s failed, not user market: %s", verb, rec.marketlabel);
    else
      MrError(err, -1, "%s failed, market not found: %s", verb, rec.marketlabel);
    return;
  }
  ModifyUsrMarketXml(*this, err, &rec, modifyType);
  if (err->code < 0) return;
  // A delete only marks the record. Its place in the table stays taken, which keeps the positions
  // of later markets and lets a new add with this label reuse it.
  if (modifyType == 1)
    TakeMarketValues(found.liveUser, &rec);
  else
    found.liveUser->isDeleted = 1;
}
