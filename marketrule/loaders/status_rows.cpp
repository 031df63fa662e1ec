/*
 * Turns the rows of status_hist into two views, one grouped by security code and one grouped by
 * change time. CountStatusHist sizes the tables for data id 10 and also creates m_ppSecStatusTS,
 * which only the row callback of data id 28 fills, so data id 10 has to be loaded before 28. Both
 * row callbacks find a group by comparing a row with the one before it, so they depend on the
 * ORDER BY of their statements. What they remember between rows lives in LoadRowContext.
 */
#include "marketrule/loaders/status_rows.h"

#include <algorithm>
#include <cstring>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/row_columns.h"
#include "marketrule/loaders/secmaster_rows.h"
#include "marketrule/loaders/sqlite_layer.h"

namespace {

// Cuts at 15 bytes so the terminator fits: "sh600000" copies 8 bytes and ends at index 8. Bytes
// after the terminator are left as they were, so callers clear the record first.
void CopyCode(char (&dst)[16], const char* code) {
  size_t n = strnlen(code, sizeof(dst) - 1);
  std::memcpy(dst, code, n);
  dst[n] = '\0';
}

}  // namespace

int CountStatusHist(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 2 || !argv) return 0;
  int32_t ncnt = MrAtoi(argv[0]);
  int32_t scnt = MrAtoi(argv[1]);
  // The security tables are sized here even when no row has a usable time: from the largest
  // count of the sources (a damaged status history must not shrink them).
  if (!inst->m_ppSecInfo && !AllocSecTablesFor(*inst, ncnt > 0 ? static_cast<size_t>(ncnt * 1.5) : 0) && ncnt > 0)
    return StopRows(ctx, "cannot create the security tables", 1);
  // An empty history is no error: the history tables stay missing, but the security tables have
  // been dealt with above.
  if (ncnt <= 0 || scnt <= 0) return 0;
  MRERRINF scratch{};
  // 100 codes with 1000 rows reserve 150 groups, 1000 by-time records and 1500 history records.
  // The by-time table gets no spare room, as data id 28 reads the same rows with ts above 0.
  if (!inst->AllocTable(&scratch, &inst->m_ppHisSecData, "m_ppHisSecData", static_cast<size_t>(ncnt * 1.5),
                        sizeof(SecDataGroup)) ||
      !inst->AllocTable(&scratch, &inst->m_ppSecStatusTS, "m_ppSecStatusTS", static_cast<size_t>(scnt),
                        sizeof(SecStatusTS)) ||
      !inst->AllocTable(&scratch, &inst->m_ppSecHisStatus, "m_ppSecHisStatus", static_cast<uint32_t>(scnt * 1.5),
                        sizeof(SecHisStatus)))
    return StopRows(ctx, "cannot create the status history tables", 1);
  return 0;
}

int LoadStatusHistRow(void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (!inst->m_ppSecHisStatus || !inst->m_ppHisSecData) return StopRows(ctx, "no status history tables", 1);
  if (argc < 5 || !argv) return StopRows(ctx, "status_hist row has fewer than 5 columns", 1);
  // The whole row is checked before a record is taken: a code that is no security code (NULL,
  // short, a BLOB, random bytes) or a time that is no 32-bit time is a skipped row, counted.
  MrRowReader row(ctx, "status_hist", argc, argv, names);
  const char* code = row.Code(0);
  const int64_t ts = row.Int(1, 1, UINT32_MAX, true);
  const int64_t map1 = row.Int(2, 0, UINT32_MAX);
  const int64_t map2 = row.Int(3, 0, UINT32_MAX);
  const int64_t count = row.Int(4, 0, INT32_MAX);
  if (!row.ok()) return row.Skip(code);
  const size_t codeLen = std::strlen(code);
  auto* rec = reinterpret_cast<SecHisStatus*>(NewItem(inst->m_ppSecHisStatus, sizeof(SecHisStatus)));
  if (!rec) return StopRows(ctx, "the status history table is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  CopyCode(rec->code, code);
  rec->ts = static_cast<uint32_t>(ts);
  rec->map1 = static_cast<uint32_t>(map1);
  rec->map2 = static_cast<uint32_t>(map2);
  // The statement counts the rows of the code before any is skipped here, so this number can
  // exceed the count of the group.
  rec->count = static_cast<int32_t>(count);
  // A group holds the rows really loaded (a skipped row of its code is not among them): it starts
  // with one and counts each further row of its code.
  const bool sameCode = static_cast<size_t>(ctx->groupCodeLen) == std::min<size_t>(codeLen, 31) &&
                        std::memcmp(code, ctx->groupCode, static_cast<size_t>(ctx->groupCodeLen)) == 0;
  if (sameCode && ctx->statusGroup) {
    ++ctx->statusGroup->count;
    return 0;
  }
  int32_t failed = 0;
  // The call takes the length of the previous key, so groupCodeLen may only change after it.
  StartSecGroup(*inst, &failed, rec, 1, inst->m_ppHisSecData, ctx->groupCode, sizeof(ctx->groupCode),
                static_cast<size_t>(ctx->groupCodeLen), code, codeLen, kSlotStatusHistory, true);
  ctx->groupCodeLen = static_cast<int32_t>(std::min<size_t>(codeLen, 31));
  ctx->statusGroup = inst->m_ppHisSecData->count > 0
                         ? TableAt<SecDataGroup>(inst->m_ppHisSecData, inst->m_ppHisSecData->count - 1)
                         : nullptr;
  if (failed) return StopRows(ctx, "no security for a status history group", 1);
  return 0;
}

int LoadTimeStatusRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 8 || !argv) {
    ++ctx->rows;
    return StopRows(ctx, "status_hist row has fewer than 8 columns", 1);
  }
  // ctx->rows is still 0 only on the first row, which is why the counter is raised after this
  // block. scnt counts distinct times over the whole table, so it covers at least the snapshots
  // needed.
  if (ctx->rows == 0 && !inst->m_ppTimeStatus) {
    MRERRINF scratch{};
    if (!inst->AllocTable(&scratch, &inst->m_ppTimeStatus, "m_ppTimeStatus", MrParseU32(argv[5]), sizeof(TimeStatus)))
      return StopRows(ctx, "cannot create the status snapshot table", -1);
  }
  ++ctx->rows;
  auto* rec = reinterpret_cast<SecStatusTS*>(NewItem(inst->m_ppSecStatusTS, sizeof(SecStatusTS)));
  if (!rec) return StopRows(ctx, "the status-by-time table is missing or full", 1);
  std::memset(rec, 0, sizeof(*rec));
  if (argv[0]) CopyCode(rec->code, argv[0]);
  rec->ts = MrParseU32(argv[1]);
  rec->map1 = MrParseU32(argv[2]);
  rec->map2 = MrParseU32(argv[3]);
  rec->tcnt = MrParseU32(argv[4]);
  rec->scnt = MrParseU32(argv[5]);
  rec->pre_map1 = MrParseU32(argv[6]);
  rec->pre_map2 = MrParseU32(argv[7]);
  // Three rows of one time open one snapshot: the first row sets its count to 3 from tcnt, and the
  // other two return here.
  if (ctx->lastSnapshot && ctx->lastSnapshot->ts == rec->ts) return 0;
  auto* snap = reinterpret_cast<TimeStatus*>(NewItem(inst->m_ppTimeStatus, sizeof(TimeStatus)));
  if (!snap) return StopRows(ctx, "the status snapshot table is full", 1);
  snap->ts = rec->ts;
  // Points into m_ppSecStatusTS instead of copying, so the snapshots are valid only as long as
  // that table's records stay in place.
  snap->first = rec;
  snap->count = static_cast<int32_t>(rec->tcnt);
  ctx->lastSnapshot = snap;
  return 0;
}
