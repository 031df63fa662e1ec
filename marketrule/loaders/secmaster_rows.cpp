/*
 * Row callbacks here fill the security, exchange link and misc type tables of an instance from SQL
 * result rows, and helpers size the security tables and start a new data group when the code
 * changes. The first row carries a row count, from which a missing table is created. Securities
 * must be loaded before links, because links look them up by code and overwrite a field the
 * security row sets. Misc types need both securities and blocks in place to connect the two. On
 * reload, records found by their key are updated in place.
 */
#include "marketrule/loaders/secmaster_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "marketrule/core/mr_datasets.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/row_columns.h"
#include "marketrule/loaders/sqlite_layer.h"

namespace {

// Codes are cut or refused beyond this length, and lookups must use the same limit to find what
// was stored.
constexpr size_t kMaxCode = 31;

// A security lists at most 200 blocks, and further ones are dropped without a report. Duplicates
// are not detected, so callers must not add the same block twice.
void AddBlockToSecList(SecInfoInner* inner, Block* block) {
  if (inner && block && inner->blockCount < 200) inner->blocks[inner->blockCount++] = block;
}

// The first block entry whose block has this id: the loading form while the blocks load, the
// reorganised index after it.
Block* FindLoadedBlock(CMRInstance& inst, uint32_t id) {
  // The loading table is searched first, and a block without a match there may still be found in
  // the index below. Ids are compared as unsigned because type bits such as 0xD003 in the upper
  // half make the stored int32_t negative.
  if (inst.m_ppBlockSecTmp)
    for (uint64_t i = 0; i < inst.m_ppBlockSecTmp->count; ++i) {
      Block* b = TableAt<BlockSecTmp>(inst.m_ppBlockSecTmp, i)->block;
      if (b && static_cast<uint32_t>(b->id) == id) return b;
    }
  if (inst.m_ppBlockSec)
    for (uint64_t i = 0; i < inst.m_ppBlockSec->count; ++i) {
      Block* b = TableAt<BlockSecEntry>(inst.m_ppBlockSec, i)->block;
      if (b && static_cast<uint32_t>(b->id) == id) return b;
    }
  return nullptr;
}

// Kinds of security-master rows left out; the warning names those seen.
constexpr uint32_t kSkipNoId = 1, kSkipDuplicate = 2, kSkipBadId = 4;

// Returning 0 lets the load go on with the next row. The kinds add up over the whole load, so the
// reason describes all skipped rows and not just the last one.
int SkipSecRow(LoadRowContext* ctx, uint32_t kind) {
  ++ctx->skipped;
  ctx->skipKinds |= kind;
  static const char* const kReasons[] = {
      "",
      "SecurityID missing or shorter than 3 characters",
      "duplicate SecurityID (the first row is kept)",
      "SecurityID missing, shorter than 3 characters or duplicate (the first row is kept)",
      "SecurityID not of ASCII letters and digits",
      "SecurityID missing, shorter than 3 characters or not of ASCII letters and digits",
      "SecurityID not of ASCII letters and digits or duplicate (the first row is kept)",
      "SecurityID missing, shorter than 3 characters, not of ASCII letters and digits or duplicate (the first row "
      "is kept)"};
  // The kinds are single bits, so their sum picks the text: a missing id (1) and a bad id (4) give
  // entry 5, which names both. A new kind would need the table doubled and the mask widened.
  ctx->skipReason = kReasons[ctx->skipKinds & 7];
  return 0;
}

// The data sets that register the securities they name, and the statement listing those names
// (one text column; `list`: a comma-separated list of codes per row, as block_const_wide holds).
struct CodeSource {
  // Decides whether the application type uses this source at all, and which file the statement
  // runs on.
  int32_t dataId;
  const char* sql;
  bool list;
};
const CodeSource kCodeSources[] = {
    {8, "SELECT SecurityID FROM SecTable", false},
    {17, "SELECT SecurityID FROM SecTable", false},
    {10, "SELECT DISTINCT code FROM status_hist", false},
    {12, "SELECT DISTINCT hq_symbol FROM block_dict", false},
    {13, "SELECT DISTINCT symbols FROM block_const_wide", true},
    {14, "SELECT DISTINCT symbol FROM sec_1to1_block", false},
    {15, "SELECT DISTINCT securityid FROM UsrBlocks", false},
    {21, "SELECT DISTINCT symbol FROM xrxd", false},
    {22, "SELECT DISTINCT symbol FROM share_change", false},
    {23, "SELECT DISTINCT symbol FROM cn_sec_ref", false},
    {26, "SELECT DISTINCT symbol FROM name_changes", false},
    {34, "SELECT DISTINCT etf_code FROM ETF_Info", false},
};

// Adds the codes one statement lists over path; a file or table that cannot be read adds none
// (its own load reports it, and registers nothing either).
void AddSourceCodes(const std::string& path, const CodeSource& src, std::unordered_set<std::string>* codes) {
  sqlite3* db = nullptr;
  // Errors go to a local record, so a source that cannot be read does not fail the count.
  MRERRINF scratch{};
  if (OpenDbReadOnly(&db, path.c_str(), &scratch) != 0) return;
  RunStatement(
      db, src.sql,
      [&](sqlite3_stmt* stmt) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (!text) return;
        // The bytes are copied at once because SQLite's text pointer is valid just until the
        // statement moves on. The length is asked for after the text, so that it belongs to the
        // converted form.
        const std::string value(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        if (!src.list) {
          codes->insert(value);
          return;
        }
        for (std::string& code : StrSplit(value, ',')) codes->insert(std::move(code));
      },
      &scratch, 0);
  sqlite3_close(db);
}

}  // namespace

// "600000" passes, while "60", "60 " and an empty text fail. The check relies on a terminating
// NUL.
bool IsSecurityIdText(const char* id) {
  if (!id) return false;
  size_t n = 0;
  for (; id[n]; ++n) {
    const unsigned char c = static_cast<unsigned char>(id[n]);
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return n >= 3;
}

// The set makes a code named by several sources count once, so the result is the number of
// different codes and not the sum of rows.
size_t CountSecurityCodes(CMRInstance& inst, const MrCodeTable* codeTable) {
  const AppTypeRow* row = FindAppTypeRow(inst.appType());
  std::unordered_set<std::string> codes;
  for (const CodeSource& src : kCodeSources) {
    if (!IsInRow(row, src.dataId)) continue;
    const std::string path = inst.DataFilePathOf(src.dataId);
    if (!path.empty()) AddSourceCodes(path, src, &codes);
  }
  if (IsInRow(row, 19)) {
    std::vector<std::string> delisted;
    if (ReadDelistCodes(inst.DataFilePathOf(19).c_str(), &delisted))
      for (std::string& code : delisted) codes.insert(std::move(code));
  }
  // The length is bounded by the field's size, so a code that fills the field without a terminator
  // is still read correctly.
  if (codeTable && codeTable->items)
    for (uint32_t i = 0; i < codeTable->count; ++i)
      if (const SecInfo* sec = codeTable->items[i]) codes.emplace(sec->code, strnlen(sec->code, sizeof(sec->code)));
  return codes.size();
}

bool AllocSecTablesFor(CMRInstance& inst, size_t count, const MrCodeTable* codeTable, size_t* capacityOut) {
  if (inst.m_ppSecInfo) return true;
  const size_t codes = CountSecurityCodes(inst, codeTable);
  // Half as many again leaves room for later additions: with a count of 1000 and 1200 codes found,
  // the capacity is 1800.
  const size_t capacity = std::max(count, codes + codes / 2);
  if (capacityOut) *capacityOut = capacity;
  // A capacity of 0 counts as success although no table is created, so callers that need the table
  // must test m_ppSecInfo themselves.
  return capacity == 0 || inst.AllocSecTables(capacity);
}

QHInstExInfo* FindQHInstExInfo(CMRInstance& inst, const char* code) {
  if (!code || !inst.m_ppQHInstExInfo) return nullptr;
  size_t len = strnlen(code, kMaxCode + 1);
  for (uint64_t i = 0; i < inst.m_ppQHInstExInfo->count; ++i) {
    auto* e = TableAt<QHInstExInfo>(inst.m_ppQHInstExInfo, i);
    // Equal lengths are required first, so a code does not match a longer one that merely begins
    // with it.
    if (strnlen(e->code, sizeof(e->code)) == len && std::memcmp(e->code, code, len) == 0) return e;
  }
  return nullptr;
}

// Column 0 holds the row count, column 1 the SecurityID, and columns 2 to 15 the fields. A bad
// SecurityID skips just its row, whereas a missing or full table stops the load.
int LoadSecTableRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 16 || !argv) return StopRows(ctx, "SecTable row has fewer than 16 columns", 1);
  // The table is created before the row's id is checked, so an unusable first row does not prevent
  // it. A count of 1000 asks for 1500 records, and the codes found in the other files can raise
  // that.
  if (ctx->rows == 1 && !inst->m_ppSecInfo) {
    int32_t count = MrAtoi(argv[0]);
    size_t capacity = count > 0 ? static_cast<size_t>(count * 1.5) : 0;
    if (!AllocSecTablesFor(*inst, capacity) || !inst->m_ppSecInfo)
      return StopRows(ctx, "cannot create the security tables", 1);
  }
  const char* id = argv[1];
  if (!id || std::strlen(id) <= 2) return SkipSecRow(ctx, kSkipNoId);
  // Random bytes, blanks or punctuation are no SecurityID: such a row would make a security no
  // code can name.
  if (!IsSecurityIdText(id)) return SkipSecRow(ctx, kSkipBadId);
  // A longer id is cut to 31 characters here, so the lookup, the new record and the stored code
  // all use the same text.
  size_t idLen = std::min(std::strlen(id), kMaxCode);

  SecInfo* sec = nullptr;
  bool known = false;
  if (SecInfoInner* inner = inst->FindSecInner(id, idLen)) {
    // On a first load a second row of a SecurityID is left out: the first row stands.
    if (!ctx->reload) return SkipSecRow(ctx, kSkipDuplicate);
    sec = inner->security;
    // A record reached through the index must not be indexed a second time further down.
    known = sec != nullptr;
  }
  if (!sec) {
    sec = inst->NewSecRecord(id, idLen);
    if (!sec) return StopRows(ctx, "the security table is full", 1);
  }
  MrCopyText(sec->code, sizeof(sec->code), id, idLen);
  // The order must match columns 2 to 9 of the statement. A NULL column leaves the field alone,
  // which on reload keeps the earlier value.
  uint32_t* u32[] = {&sec->ListDate, &sec->SecurityType, &sec->SubType,   &sec->Currency,
                     &sec->Interest, &sec->QtyUnit,      &sec->ComStatus, &sec->UniStatus};
  for (int i = 0; i < 8; ++i)
    if (argv[2 + i]) *u32[i] = MrParseU32(argv[2 + i]);
  if (argv[10]) sec->GageRatio = static_cast<int32_t>(MrParseU32(argv[10]));
  if (argv[11]) sec->MinChunit = static_cast<int32_t>(MrParseU32(argv[11]));
  if (argv[12]) sec->PrevClose = MrParseI64(argv[12]);
  if (argv[13]) sec->UpLimit = MrParseI64(argv[13]);
  if (argv[14]) sec->DownLimit = MrParseI64(argv[14]);
  if (argv[15]) CopyNameColumn(sec->name, sizeof(sec->name), argv[15]);
  // The market is derived from the stored code, so the code has to be copied first.
  sec->MarketId = MarketIdOfCode(sec->code);
  if (!known && !inst->AddSecInner(sec, strnlen(sec->code, kMaxCode), true)) {
    // Not indexed: give the record back so the record and inner tables keep the same order.
    --inst->m_ppSecInfo->count;
    return StopRows(ctx, "the security index is full", 1);
  }
  return 0;
}

int LoadExLinkTableRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 4 || !argv) return StopRows(ctx, "ExLinkTable row has fewer than 4 columns", 1);
  int32_t count = MrAtoi(argv[0]);
  if (count <= 0) return 1;
  const char* code = argv[1];
  const char* link = argv[2];
  if (!code || !link) return 0;
  if (!inst->m_ppQHInstExInfo) {
    MRERRINF scratch{};
    // A fifth is kept in reserve: a count of 10 gives 12 records.
    size_t capacity = static_cast<size_t>(count * 1.2);
    if (!inst->AllocTable(&scratch, &inst->m_ppQHInstExInfo, "m_ppQHInstExInfo", capacity, sizeof(QHInstExInfo)))
      return StopRows(ctx, "cannot create the exchange link table", -1);
  }
  // Reusing the record on reload keeps the exInfo pointers of securities valid. A first load
  // appends without looking for duplicates.
  QHInstExInfo* rec = ctx->reload ? FindQHInstExInfo(*inst, code) : nullptr;
  if (!rec) {
    rec = reinterpret_cast<QHInstExInfo*>(NewItem(inst->m_ppQHInstExInfo, sizeof(QHInstExInfo)));
    if (!rec) return StopRows(ctx, "the exchange link table is full", 1);
  }
  std::memset(rec, 0, sizeof(*rec));
  MrCopyText(rec->code, sizeof(rec->code), code);
  MrCopyText(rec->link, sizeof(rec->link), link);
  // Just the low byte is kept, so 257 is stored as 1.
  rec->flags = static_cast<uint8_t>(MrAtoi(argv[3]) & 0xff);
  if (SecInfo* sec = inst->FindSecInfoByCode(rec->code)) sec->exInfo = rec;
  if (rec->flags == 1 || rec->flags == 2) {
    // The linked security, not the one named by code, gets the marker: flag 1 sets -2 and flag 2
    // sets -3, replacing the MinChunit from its own row.
    if (SecInfo* linked = inst->FindSecInfoByCode(rec->link)) linked->MinChunit = rec->flags == 1 ? -2 : -3;
  }
  return 0;
}

int LoadMiscTypesRow(void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 9 || !argv || !names) {
    ++ctx->rows;
    return StopRows(ctx, "MiscTypes row has fewer than 9 columns", 1);
  }
  // The counter is raised further down, so 0 here means the first row. A count of 0 returns before
  // that, and the next row tries again.
  if (ctx->rows == 0 && !inst->m_ppMiscTypes) {
    // Also on reload: a first load without rows left no table to update or append to.
    uint32_t cnt = MrParseU32(argv[8]);
    if (cnt == 0) return 0;
    MRERRINF scratch{};
    // The capacity is exactly the stated count, with no reserve for rows appended later.
    if (!inst->AllocTable(&scratch, &inst->m_ppMiscTypes, "m_ppMiscTypes", cnt, sizeof(SelfBlockSec)))
      return StopRows(ctx, "cannot create the misc type table", -1);
  }
  ++ctx->rows;
  if (!inst->m_ppMiscTypes) return StopRows(ctx, "no misc type table", -1);
  // The whole row is read before a record is taken or changed: a row with a malformed value is
  // left out, and counted.
  MrRowReader row(ctx, "MiscTypes", argc, argv, names);
  int64_t id64 = row.Int(row.Index("id"), 0, UINT32_MAX, true);
  // Columns the statement may lack are read only when present.
  auto text = [&](const char* name) {
    int col = row.Index(name);
    return col < 0 ? nullptr : row.Text(col);
  };
  int orderCol = row.Index("order");
  // The range takes both signed and unsigned 32-bit spellings: 4294967295 and -1 end up as the
  // same stored value.
  int64_t order = orderCol < 0 ? 0 : row.Int(orderCol, INT32_MIN, UINT32_MAX);
  // A NULL order must be told apart from a real 0, because a NULL leaves the old value in place.
  bool hasOrder = orderCol >= 0 && argv[orderCol];
  const char* name = text("name");
  const char* wizardkey = text("wizardkey");
  const char* namecolor = text("namecolor");
  const char* tagcolor = text("tagcolor");
  const char* component = text("component");
  const char* args = text("args");
  const char* shortname = text("shortname");
  if (!row.ok()) {
    char key[24];
    std::snprintf(key, sizeof(key), "%lld", static_cast<long long>(id64));
    return row.Skip(row.Index("id") >= 0 && argv[row.Index("id")] && id64 != 0 ? key : nullptr);
  }
  // Passing through uint32_t keeps the bit pattern, so an id such as 0xD0030400 still equals the
  // block's id, which is stored as a signed value too.
  int32_t id = static_cast<int32_t>(static_cast<uint32_t>(id64));

  SelfBlockSec* rec = nullptr;
  if (ctx->reload) {
    for (uint64_t i = 0; i < inst->m_ppMiscTypes->count && !rec; ++i) {
      auto* r = TableAt<SelfBlockSec>(inst->m_ppMiscTypes, i);
      if (r->id == id) rec = r;
    }
  }
  bool updated = rec != nullptr;
  if (!rec) {
    rec = reinterpret_cast<SelfBlockSec*>(NewItem(inst->m_ppMiscTypes, sizeof(SelfBlockSec)));
    if (!rec) return StopRows(ctx, "the misc type table is full", -1);
    std::memset(rec, 0, sizeof(*rec));
    rec->id = id;
  }
  // NULL columns leave the record's member as it is.
  if (hasOrder) rec->order = static_cast<int32_t>(static_cast<uint32_t>(order));
  if (wizardkey) MrCopyText(rec->wizardkey, sizeof(rec->wizardkey), wizardkey);
  if (namecolor) MrCopyText(rec->namecolor, sizeof(rec->namecolor), namecolor);
  if (tagcolor) MrCopyText(rec->tagcolor, sizeof(rec->tagcolor), tagcolor);
  if (component) MrCopyText(rec->component, sizeof(rec->component), component);
  if (args) MrCopyText(rec->args, sizeof(rec->args), args);
  if (name) CopyNameColumn(rec->name, sizeof(rec->name), name);
  // An empty shortname is treated like NULL and keeps the old text, whereas an empty name or
  // component does overwrite.
  if (shortname && *shortname) CopyNameColumn(rec->shortname, sizeof(rec->shortname), shortname);
  // An updated record stops here, because its securities were linked when it was first added and
  // AddBlockToSecList would list the block again.
  if (updated) return 0;
  Block* block = FindLoadedBlock(*inst, static_cast<uint32_t>(id));
  if (!block) return 0;
  for (const std::string& piece : StrSplit(rec->component, ',')) {
    // An overlong piece is skipped and not cut, since its first 31 characters could match a
    // different security.
    if (piece.empty() || piece.size() > kMaxCode) continue;
    if (SecInfoInner* inner = inst->FindSecInner(piece.c_str(), piece.size())) AddBlockToSecList(inner, block);
  }
  return 0;
}

// Called for successive rows with groupCode holding the previous row's code, so rows of one
// security must be adjacent to share a group. The length arrives by value, and the caller has to
// update its own copy after a change of code.
SecInfo* StartSecGroup(CMRInstance& inst, int32_t* failed, void* first, int32_t count, PPtrTable* groupTable,
                       char* groupCode, size_t groupCodeSize, size_t groupCodeLen, const char* code, size_t codeLen,
                       int32_t index, bool matchRuleBlocks) {
  if (!groupTable || !code || !groupCode || groupCodeSize == 0) {
    if (failed) *failed = 1;
    return nullptr;
  }
  codeLen = std::min(strnlen(code, codeLen), kMaxCode);
  // The same code as before starts no group and leaves *failed untouched. The result can still be
  // null if the code is not registered, so null alone does not mean failure.
  if (codeLen == groupCodeLen && codeLen < groupCodeSize && std::memcmp(code, groupCode, codeLen) == 0) {
    SecInfoInner* inner = inst.FindRegistered(code, codeLen);
    return inner ? inner->security : nullptr;
  }
  auto* group = reinterpret_cast<SecDataGroup*>(NewItem(groupTable, sizeof(SecDataGroup)));
  if (!group) {
    if (failed) *failed = 1;
    return nullptr;
  }
  group->first = first;
  group->count = count;
  // One byte is reserved for the terminator, so a buffer of 16 keeps 15 characters. A code cut
  // this way does not compare equal on the next row, which then starts another group.
  size_t keep = std::min(codeLen, groupCodeSize - 1);
  std::memcpy(groupCode, code, keep);
  groupCode[keep] = '\0';
  SecInfo* sec = inst.BindSecData(group, code, static_cast<uint32_t>(codeLen), static_cast<uint32_t>(index),
                                  matchRuleBlocks ? 1 : 0);
  // Success clears the flag as well, so after a change of code it describes this call and not an
  // earlier one.
  if (failed) *failed = sec ? 0 : 1;
  return sec;
}
