/*
 * Turns the rows of six SQL statements into records of the instance's tables and hangs most of
 * them on their securities. Each callback creates its tables at the first row, from totals that
 * the statement repeats in every row, then checks the row, takes a record and fills it.
 * Consecutive records of one security or reference group form a run, which a SecDataGroup
 * describes by address and count. The open run is kept in the LoadRowContext between rows, so rows
 * that belong together must arrive one after another. A full or missing table stops the statement,
 * while a bad value costs only its row or event.
 */
#include "marketrule/loaders/corpact_rows.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/row_columns.h"
#include "marketrule/loaders/secmaster_rows.h"
#include "marketrule/loaders/sqlite_layer.h"
#include "marketrule/queries/mr_calendar.h"

namespace {

// Hands back the result of MrSkipRow, so a callback can leave a row out and return in one step.
int Skip(LoadRowContext* ctx, const char* reason, const char* key = nullptr) { return MrSkipRow(ctx, reason, key); }

// Held as int64_t because the row reader takes its bounds in that type.
constexpr int64_t kU32Max = UINT32_MAX;

// Index of a column by its name, -1 when the statement has none.
int ColumnOf(int argc, char** names, const char* name) {
  // The comparison is exact, including case, and the first match wins. Without a name array the
  // result is -1.
  for (int i = 0; names && i < argc; ++i)
    if (names[i] && std::strcmp(names[i], name) == 0) return i;
  return -1;
}

// Null stands for both a column the statement does not have and an SQL NULL in the row.
const char* Col(int argc, char** argv, char** names, const char* name) {
  int i = ColumnOf(argc, names, name);
  return i < 0 ? nullptr : argv[i];
}

// Reads a table size. Zero and negative numbers give 0, which the callers treat as a table that
// cannot be created.
size_t CountOf(const char* text) {
  int64_t v = MrParseI64(text);
  return v > 0 ? static_cast<size_t>(v) : 0;
}

// Splits every list column of a joined row; false when the lists differ in length (the values of
// one event would then be paired with another event's date).
bool SplitLists(char** argv, const int* columns, size_t n, std::vector<std::vector<std::string>>* out) {
  out->assign(n, {});
  // An SQL NULL is split like an empty text, so it takes part in the length comparison below.
  for (size_t k = 0; k < n; ++k) (*out)[k] = StrSplit(argv[columns[k]] ? argv[columns[k]] : "", ',');
  for (size_t k = 1; k < n; ++k)
    if ((*out)[k].size() != (*out)[0].size()) return false;
  return true;
}

// Hangs the run [first, first + count) on the security of code as data slot `slot`: a new group
// per row (a security's rows arrive together), none for an empty run.
int GroupRun(LoadRowContext* ctx, CMRInstance& inst, void* first, int32_t count, PPtrTable* groups, const char* code,
             uint32_t slot) {
  if (count <= 0) return 0;
  // Codes are cut to 31 characters here, the same limit the lookups in this code use.
  size_t codeLen = std::min<size_t>(std::strlen(code), 31);
  // Checked before StartSecGroup is called, so that a full group table stops the statement instead
  // of counting as a security that could not be registered.
  if (!groups || groups->count >= groups->capacity) return StopRows(ctx, "the group table is full", 1);
  int32_t failed = 0;
  ctx->groupCodeLen = 0;  // every row starts its own group
  StartSecGroup(inst, &failed, first, count, groups, ctx->groupCode, sizeof(ctx->groupCode), 0, code, codeLen,
                static_cast<int32_t>(slot), false);
  // StartSecGroup gets the previous length by value, so the new one is stored here.
  ctx->groupCodeLen = static_cast<int32_t>(codeLen);
  // A code that cannot be registered (security table full) costs its own records only.
  if (failed) return Skip(ctx, "no room to register the security of a record run", code);
  return 0;
}

}  // namespace

// Takes the number at the start of the text and ignores what follows: " +1.5e2 x" gives 150 and
// "-0.25" gives -0.25. Null or a text without a number gives 0. Spaces and the sign are handled by
// hand because from_chars accepts neither leading spaces nor a plus sign; in return it does not
// depend on the locale.
double MrParseDouble(const char* text) {
  if (!text) return 0.0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  double v = 0.0;
  auto r = std::from_chars(p, p + std::strlen(p), v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return 0.0;
  return neg ? -v : v;
}

// Only looks the security up and never registers one, so an unknown code gives false. The security
// keeps the pointer, not a copy: the record must stay in place as long as the security is used. A
// second call for the same code replaces the first record.
bool BindBaseFinData(CMRInstance& inst, const char* code, BaseFinData* rec) {
  if (!code || !rec) return false;
  SecInfoInner* inner = inst.FindSecInner(code, strnlen(code, 31));
  if (!inner) return false;
  inner->data[kSlotBaseFinData] = rec;
  return true;
}

// ---- fin_base -----------------------------------------------------------------------------------

int LoadFinBaseRow(void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  // Without an instance there is nowhere to store anything; any non-zero result makes sqlite3_exec
  // stop.
  if (!inst) return -1;
  constexpr int kColumns = 46;  // symbol, 11 int64, 30 float, rev_segment, othr_equity_inst, count, countc
  if (argc < kColumns || !argv) return StopRows(ctx, "fin_base row has fewer than 46 columns", 1);
  if (!inst->m_ppBaseFinData) {
    MRERRINF scratch{};
    // Column 45 is the last of the 46 and holds the number of records to make room for. It is read
    // at the first row only, as the table exists afterwards.
    size_t n = CountOf(argv[45]);
    if (n == 0 || !inst->AllocTable(&scratch, &inst->m_ppBaseFinData, "m_ppBaseFinData", n, sizeof(BaseFinData)))
      return StopRows(ctx, "cannot create m_ppBaseFinData", 1);
  }
  ++ctx->rows;
  // The whole row is read before a record is taken: a row with a malformed value is left out.
  MrRowReader row(ctx, "fin_base", argc, argv, names);
  const char* symbol = row.Code(0);
  int64_t ints[11];
  // Columns 1 to 11. The bounds are those of the type, so only a text that is not a whole 64-bit
  // number is refused.
  for (int i = 0; i < 11; ++i) ints[i] = row.Int(1 + i, INT64_MIN, INT64_MAX);
  float floats[30];
  // Columns 12 to 41. The bound keeps the value within float's range, so the narrowing cannot
  // overflow.
  for (int i = 0; i < 30; ++i) floats[i] = static_cast<float>(row.Real(12 + i, kMrFloatMax));
  const char* seg = row.Text(42);
  float othr = static_cast<float>(row.Real(43, kMrFloatMax));
  // The reader remembers a failure from any of the reads above, so one test covers the row and no
  // slot has been used yet.
  if (!row.ok()) return row.Skip(symbol);
  auto* rec = reinterpret_cast<BaseFinData*>(NewItem(inst->m_ppBaseFinData, sizeof(BaseFinData)));
  if (!rec) return StopRows(ctx, "m_ppBaseFinData is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
  // The eleven int64 members follow the symbol, the thirty floats follow them, without gaps.
  auto* base = reinterpret_cast<uint8_t*>(rec);
  // Copies 11 * 8 = 88 bytes starting at list_date and, in the next line, 30 * 4 = 120 bytes
  // starting at total_assets. Column order and member order must therefore agree: moving, adding
  // or retyping a member of BaseFinData in these stretches shifts the values without a compile
  // error.
  std::memcpy(base + offsetof(BaseFinData, list_date), ints, sizeof(ints));
  std::memcpy(base + offsetof(BaseFinData, total_assets), floats, sizeof(floats));
  if (seg) {
    // The list date is the first of the integers just copied (column 1), so this has to come after
    // the copy.
    int64_t listDate = rec->list_date;
    if (listDate > TodayYmd()) {
      // Not listed yet: the segment text after the first TAB is the one in force.
      const char* tab = std::strchr(seg, '\t');
      // With a list date of 20990101 and the text 'a', TAB, 'b', only 'b' is stored. Without a
      // TAB, or when the part behind it does not fit with its terminator, the member stays empty
      // rather than cut.
      if (tab && std::strlen(tab + 1) < sizeof(rec->rev_segment)) MrCopyText(rec->rev_segment, sizeof(rec->rev_segment), tab + 1);
    } else {
      MrCopyText(rec->rev_segment, sizeof(rec->rev_segment), seg);
    }
  }
  rec->othr_equity_inst = othr;
  // The result is not needed: a record whose security is unknown stays in the table, just not
  // bound.
  BindBaseFinData(*inst, rec->symbol, rec);
  return 0;
}

// ---- xrxd and share_change ----------------------------------------------------------------------

namespace {

// One value of a joined list: a whole number of [lo, hi] or a finite double.
bool ListInt(const std::string& v, int64_t lo, int64_t hi, int64_t* out) {
  return MrParseIntegerText(v.data(), v.size(), lo, hi, out);
}
bool ListReal(const std::string& v, double* out) { return MrParseRealText(v.data(), v.size(), kMrDoubleMax, out); }

// Reads the symbol, the count of events (st_count) and the list columns of a joined row; false
// (the row's events counted as skipped) when one is malformed or the lists differ in length.
bool ReadJoinedRow(LoadRowContext* ctx, const char* table, int argc, char** argv, char** names, const int* lists,
                   size_t n, int countCol, const char** symbol, std::vector<std::vector<std::string>>* values) {
  MrRowReader row(ctx, table, argc, argv, names);
  *symbol = row.Code(0);
  // The event count does not control the loading, which follows the lists themselves; it only
  // tells how many events are lost when the whole row is left out.
  int64_t events = row.Int(countCol, 0, INT32_MAX);
  // The texts are not used here. The reads are made so that a bad list column shows in row.ok().
  for (size_t k = 0; k < n; ++k) row.Text(lists[k]);
  // A row counts as at least one event: st_count 5 adds 5 to the skipped ones, 0 or an unreadable
  // count adds 1.
  int32_t rows = events > 0 ? static_cast<int32_t>(events) : 1;
  if (!row.ok()) {
    row.Skip(*symbol, nullptr, rows);
    return false;
  }
  // After this step all lists have the same length, which lets the callers index every list by the
  // positions of the first.
  if (!SplitLists(argv, lists, n, values)) {
    char why[96];
    std::snprintf(why, sizeof(why), "%s value lists of different lengths", table);
    MrSkipRow(ctx, why, *symbol, rows);
    return false;
  }
  return true;
}

// Counts one event of a joined row whose value in column `column` is malformed.
void SkipEvent(LoadRowContext* ctx, const char* table, char** names, int column, const char* symbol) {
  char why[96];
  std::snprintf(why, sizeof(why), "%s.%s not of its type or out of its range", table,
                names && names[column] ? names[column] : "?");
  MrSkipRow(ctx, why, symbol);
}

}  // namespace

// One row carries all events of a security, each column being a comma-separated list. The events
// are appended to the record table, sorted by date there, and hung on the security as one run.
int LoadXrxdRow(void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 10 || !argv) return StopRows(ctx, "xrxd row has fewer than 10 columns", 1);
  MRERRINF scratch{};
  // Column 9 sizes the record table and column 8 the group table. Both must exist before the row
  // is used, since its events need a place in the first and its run a place in the second.
  if (!inst->m_ppXrxdex &&
      (CountOf(argv[9]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppXrxdex, "m_ppXrxdex", CountOf(argv[9]), sizeof(XrxdRecord))))
    return StopRows(ctx, "cannot create m_ppXrxdex", 1);
  if (!inst->m_ppXrxdexData &&
      (CountOf(argv[8]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppXrxdexData, "m_ppXrxdexData", CountOf(argv[8]),
                                                  sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppXrxdexData", 1);
  ++ctx->rows;
  // lists[k] holds column k + 1, so lists[0] is the dates from column 1 and lists[5] the prices
  // from column 6.
  static const int kLists[] = {1, 2, 3, 4, 5, 6};
  const char* symbol = nullptr;
  std::vector<std::vector<std::string>> lists;
  if (!ReadJoinedRow(ctx, "xrxd", argc, argv, names, kLists, 6, 7, &symbol, &lists)) return 0;
  PPtrTable* t = inst->m_ppXrxdex;
  // The row's run begins here; whatever the loop appends behind this position belongs to it.
  uint64_t start = t->count;
  for (size_t i = 0; i < lists[0].size(); ++i) {
    // Every value of the event is checked before its record is taken; a malformed one costs the
    // event only.
    int64_t date = 0, type = 0, px = 0;
    double ratio[3] = {};
    // bad is the number of the first malformed column, 0 when there is none, and later names that
    // column in the message. The checks stop at the first failure: an unreadable second ratio (k =
    // 1) gives column 4.
    int bad = !ListInt(lists[0][i], 0, kMrDateMax, &date) ? 1 : !ListInt(lists[1][i], INT32_MIN, INT32_MAX, &type) ? 2 : 0;
    for (int k = 0; k < 3 && !bad; ++k)
      if (!ListReal(lists[2 + k][i], &ratio[k])) bad = 3 + k;
    if (!bad && !ListInt(lists[5][i], INT32_MIN, INT32_MAX, &px)) bad = 6;
    if (bad) {
      SkipEvent(ctx, "xrxd", names, bad, symbol);
      continue;
    }
    auto* rec = reinterpret_cast<XrxdRecord*>(NewItem(t, sizeof(XrxdRecord)));
    if (!rec) return StopRows(ctx, "m_ppXrxdex is full", 1);
    std::memset(rec, 0, sizeof(*rec));
    MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
    rec->exec_date = static_cast<uint32_t>(date);
    rec->type = static_cast<int32_t>(type);
    rec->stock_div_ratio = ratio[0];
    rec->cash_div_ratio = ratio[1];
    rec->allot_ratio = ratio[2];
    rec->allot_px = static_cast<int32_t>(px);
  }
  auto* first = reinterpret_cast<XrxdRecord*>(TableItem(t, start, sizeof(XrxdRecord)));
  // Counts the records really taken. Of five events with one malformed, four are in the run,
  // without a gap between them.
  int32_t n = static_cast<int32_t>(t->count - start);
  // The joined lists carry no order of their own: events are kept by execution date.
  std::stable_sort(first, first + n, [](const XrxdRecord& a, const XrxdRecord& b) { return a.exec_date < b.exec_date; });
  // When every event was malformed n is 0, and the security gets no group at all.
  return GroupRun(ctx, *inst, n > 0 ? first : nullptr, n, inst->m_ppXrxdexData, symbol, kSlotXrxd);
}

// Works like LoadXrxdRow, with four lists instead of six: the row's events become records, then a
// sorted run, then one group of the security.
int LoadShareChangeRow(void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 8 || !argv) return StopRows(ctx, "share_change row has fewer than 8 columns", 1);
  MRERRINF scratch{};
  // Here column 7 sizes the record table and column 6 the group table.
  if (!inst->m_ppShareChange &&
      (CountOf(argv[7]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppShareChange, "m_ppShareChange",
                                                  CountOf(argv[7]), sizeof(ShareChange))))
    return StopRows(ctx, "cannot create m_ppShareChange", 1);
  if (!inst->m_ppShareChangeData &&
      (CountOf(argv[6]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppShareChangeData, "m_ppShareChangeData",
                                                  CountOf(argv[6]), sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppShareChangeData", 1);
  ++ctx->rows;
  // Columns of date, type, float shares and total shares, in the order in which the checks below
  // use them.
  static const int kLists[] = {1, 2, 3, 4};
  const char* symbol = nullptr;
  std::vector<std::vector<std::string>> lists;
  if (!ReadJoinedRow(ctx, "share_change", argc, argv, names, kLists, 4, 5, &symbol, &lists)) return 0;
  PPtrTable* t = inst->m_ppShareChange;
  uint64_t start = t->count;
  for (size_t i = 0; i < lists[0].size(); ++i) {
    int64_t date = 0, type = 0, floatShares = 0, totalShares = 0;
    // Yields the column number of the first value that fails, or 0. Conversion stops there, so the
    // later variables may still be 0; they are not used in that case.
    int bad = !ListInt(lists[0][i], 0, kMrDateMax, &date)                ? 1
              : !ListInt(lists[1][i], INT32_MIN, INT32_MAX, &type)       ? 2
              : !ListInt(lists[2][i], INT64_MIN, INT64_MAX, &floatShares) ? 3
              : !ListInt(lists[3][i], INT64_MIN, INT64_MAX, &totalShares) ? 4
                                                                         : 0;
    if (bad) {
      SkipEvent(ctx, "share_change", names, bad, symbol);
      continue;
    }
    auto* rec = reinterpret_cast<ShareChange*>(NewItem(t, sizeof(ShareChange)));
    if (!rec) return StopRows(ctx, "m_ppShareChange is full", 1);
    std::memset(rec, 0, sizeof(*rec));
    MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
    rec->exec_date = static_cast<uint32_t>(date);
    rec->type = static_cast<int32_t>(type);
    rec->float_shares = floatShares;
    rec->total_shares = totalShares;
  }
  auto* first = reinterpret_cast<ShareChange*>(TableItem(t, start, sizeof(ShareChange)));
  int32_t n = static_cast<int32_t>(t->count - start);
  // Equal dates keep their list order, as the sort is stable.
  std::stable_sort(first, first + n, [](const ShareChange& a, const ShareChange& b) { return a.exec_date < b.exec_date; });
  return GroupRun(ctx, *inst, n > 0 ? first : nullptr, n, inst->m_ppShareChangeData, symbol, kSlotShareChange);
}

// ---- cn_sec_ref ---------------------------------------------------------------------------------

int LoadSecRefRow(void* p, int argc, char** argv, char** names) {
  // Each row is one member of a reference group. It is appended to the open group or opens a new
  // one, and its symbol is then bound to the group, so that every bound member leads to all the
  // others.
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 6 || !argv) return StopRows(ctx, "cn_sec_ref row has fewer than 6 columns", 1);
  MRERRINF scratch{};
  // Column 4 is the number of groups, column 5 the number of member records.
  if (!inst->m_ppSecRefData &&
      (CountOf(argv[4]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppSecRefData, "m_ppSecRefData", CountOf(argv[4]), sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppSecRefData", 1);
  if (!inst->m_ppSecRef &&
      (CountOf(argv[5]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppSecRef, "m_ppSecRef", CountOf(argv[5]), sizeof(SecRef))))
    return StopRows(ctx, "cannot create m_ppSecRef", 1);
  ++ctx->rows;
  // A malformed value leaves the row out; a NULL symbol keeps it in its group, bound to nothing.
  MrRowReader row(ctx, "cn_sec_ref", argc, argv, names);
  int64_t groupIdx = row.Int(0, 0, kU32Max);
  int64_t refType = row.Int(1, 0, kU32Max);
  // NULL is tested before the reader sees the column, because it is allowed here while a malformed
  // symbol is not.
  const char* symbol = argv[2] ? row.Code(2) : nullptr;
  if (!row.ok()) return row.Skip(symbol);
  auto* rec = reinterpret_cast<SecRef*>(NewItem(inst->m_ppSecRef, sizeof(SecRef)));
  if (!rec) return StopRows(ctx, "m_ppSecRef is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  rec->group_idx = static_cast<uint32_t>(groupIdx);
  rec->ref_type = static_cast<uint32_t>(refType);
  if (symbol) MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
  SecDataGroup* g = ctx->refGroup;
  // The open group is recognised by the index of its first record. Rows must therefore be ordered
  // by group index: 7, 7, 9 makes groups of 2 and 1 members, whereas 7, 9, 7 would make three
  // groups.
  if (!g || !g->first || static_cast<const SecRef*>(g->first)->group_idx != rec->group_idx) {
    g = reinterpret_cast<SecDataGroup*>(NewItem(inst->m_ppSecRefData, sizeof(SecDataGroup)));
    if (!g) return StopRows(ctx, "m_ppSecRefData is full", 1);
    // The group stores only this address and a count. That suffices because the members of a group
    // are appended one directly after another.
    g->first = rec;
    g->count = 0;
    ctx->refGroup = g;
  }
  // The group counts the records it really holds, so a short statement never makes it overrun.
  ++g->count;
  // The record has been counted by now and stays in the group; only the binding is left out.
  if (rec->symbol[0] == '\0') return Skip(ctx, "cn_sec_ref row without symbol");
  // All symbols of the group are bound to the same SecDataGroup, whose count may still rise with
  // later rows; the securities see the new count through the pointer.
  if (!inst->BindSecData(g, rec->symbol, static_cast<uint32_t>(strnlen(rec->symbol, 31)), kSlotSecRef, 0))
    return Skip(ctx, "no security for a cn_sec_ref symbol", rec->symbol);
  return 0;
}

// ---- name_changes -------------------------------------------------------------------------------

int LoadNameChangesRow(void* p, int argc, char** argv, char** names) {
  // Each row is one name of a security. Rows of the same symbol must follow one another, because
  // their records form the run of one group; a symbol that returns later opens a second group.
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 7 || !argv) return StopRows(ctx, "name_changes row has fewer than 7 columns", 1);
  MRERRINF scratch{};
  // Column 3 sizes the groups and column 5 the names.
  if (!inst->m_ppStkNamesData &&
      (CountOf(argv[3]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppStkNamesData, "m_ppStkNamesData",
                                                  CountOf(argv[3]), sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppStkNamesData", 1);
  if (!inst->m_ppStkNames &&
      (CountOf(argv[5]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppStkNames, "m_ppStkNames", CountOf(argv[5]), sizeof(StkName))))
    return StopRows(ctx, "cannot create m_ppStkNames", 1);
  ++ctx->rows;
  MrRowReader row(ctx, "name_changes", argc, argv, names);
  uint32_t execDate = static_cast<uint32_t>(row.Int(0, 0, kMrDateMax));
  const char* symbol = row.Code(1);
  const char* newName = row.Text(2);
  const char* abbr = row.Text(6);
  if (!row.ok()) return row.Skip(symbol);
  size_t codeLen = std::strlen(symbol);
  PPtrTable* groups = inst->m_ppStkNamesData;
  // Compares the symbol with the one kept from the last stored row, length first, so that a symbol
  // that only begins like it counts as a new one.
  bool newGroup = static_cast<size_t>(ctx->groupCodeLen) != codeLen ||
                  std::memcmp(ctx->groupCode, symbol, codeLen) != 0;
  // Tested before the name record is taken, so a full group table leaves no name behind without a
  // group.
  if (newGroup && groups->count >= groups->capacity) return StopRows(ctx, "m_ppStkNamesData is full", 1);
  auto* rec = reinterpret_cast<StkName*>(NewItem(inst->m_ppStkNames, sizeof(StkName)));
  if (!rec) return StopRows(ctx, "m_ppStkNames is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  rec->exec_date = execDate;
  if (newName) MrCopyText(rec->new_name, sizeof(rec->new_name), newName);
  if (abbr) MrCopyText(rec->abbr, sizeof(rec->abbr), abbr);
  // Comparing the count before and after the call shows whether StartSecGroup opened a group.
  // Three rows of one symbol open a group at the first row and raise its count at the second and
  // third, giving 3.
  uint64_t groupsBefore = groups->count;
  int32_t failed = 0;
  // Passes the stored length of the previous symbol, which is how a continued run is told from a
  // new one; GroupRun passes 0 there to force a new group.
  SecInfo* sec = StartSecGroup(*inst, &failed, rec, 1, groups, ctx->groupCode, sizeof(ctx->groupCode),
                               static_cast<size_t>(ctx->groupCodeLen), symbol, codeLen, kSlotStkNames, false);
  rec->security = sec;
  ctx->groupCodeLen = static_cast<int32_t>(codeLen);
  // The group counts the names really written (a skipped row of the run is not among them), so a
  // reader of the run never passes into the next security's names.
  if (groups->count > groupsBefore)
    ctx->refGroup = TableAt<SecDataGroup>(groups, groups->count - 1);
  else if (ctx->refGroup)
    ++ctx->refGroup->count;
  // A code that cannot be registered (security table full) costs its own names only.
  if (failed) return Skip(ctx, "no room to register the security of a name change", symbol);
  return 0;
}

// ---- ETF_Info and ETF_Constituent ---------------------------------------------------------------

int LoadETFInfoRow(void* p, int argc, char** argv, char** names) {
  // Columns are found by name here, so their order in the statement does not matter. The records
  // are only stored in their table and not bound to a security.
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (!argv || !names) return StopRows(ctx, "ETF_Info row without columns", 1);
  if (!inst->m_ppETFInfo) {
    // The total is looked up by name too, and only while the table does not exist.
    size_t n = CountOf(Col(argc, argv, names, "count"));
    if (n == 0) return StopRows(ctx, "ETF_Info count is 0", 1);
    MRERRINF scratch{};
    if (!inst->AllocTable(&scratch, &inst->m_ppETFInfo, "m_ppETFInfo", n, sizeof(ETFInfo)))
      return StopRows(ctx, "cannot create m_ppETFInfo", 1);
  }
  ++ctx->rows;
  MrRowReader row(ctx, "ETF_Info", argc, argv, names);
  auto text = [&](const char* name) { return row.Text(row.Index(name)); };
  // Returns the 64-bit value although the range is that of uint32_t; a caller that needs the
  // narrower type casts, and the bounds keep the cast exact.
  auto u32 = [&](const char* name) { return row.Int(row.Index(name), 0, kU32Max); };
  auto i32 = [&](const char* name) { return static_cast<int32_t>(row.Int(row.Index(name), INT32_MIN, INT32_MAX)); };
  auto dbl = [&](const char* name) { return row.Real(row.Index(name), kMrDoubleMax); };
  // The record is built in a local copy, so a row with a malformed value takes no slot in the
  // table. Clearing it first leaves absent texts empty.
  ETFInfo v;
  std::memset(&v, 0, sizeof(v));
  const char* code = row.Code(row.Index("etf_code"));
  const char* fund = text("fund_name");
  const char* company = text("company_name");
  const char* iopv = text("iopv_flag");
  v.unit = static_cast<uint32_t>(u32("unit"));
  v.div_cash = dbl("div_cash");
  v.cash_max_ratio = dbl("cash_max_ratio");
  v.creat_lim = u32("creat_lim");
  v.redeem_lim = u32("redeem_lim");
  v.cr_flag = i32("cr_flag");
  v.record_number = i32("record_number");
  v.net_creat_lim = dbl("net_creat_lim");
  v.net_redeem_lim = dbl("net_redeem_lim");
  v.creat_lim_user = dbl("creat_lim_user");
  v.redeem_lim_user = dbl("redeem_lim_user");
  v.net_creat_lim_user = dbl("net_creat_lim_user");
  v.net_redeem_lim_user = dbl("net_redeem_lim_user");
  if (!row.ok()) return row.Skip(code);
  MrCopyText(v.etf_code, sizeof(v.etf_code), code);
  if (fund) MrCopyText(v.fund_name, sizeof(v.fund_name), fund);
  if (company) MrCopyText(v.company_name, sizeof(v.company_name), company);
  // Only the first character is kept.
  if (iopv) v.iopv_flag[0] = iopv[0];
  auto* rec = reinterpret_cast<ETFInfo*>(NewItem(inst->m_ppETFInfo, sizeof(ETFInfo)));
  if (!rec) return StopRows(ctx, "m_ppETFInfo is full", 1);
  // Overwrites the whole slot, padding included, so the slot needs no clearing of its own.
  std::memcpy(rec, &v, sizeof(v));
  return 0;
}

// Each row pairs one fund with one constituent. It is built locally and copied at the end, as in
// LoadETFInfoRow.
int LoadETFConstituentRow(void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (!argv || !names) return StopRows(ctx, "ETF_Constituent row without columns", 1);
  if (!inst->m_ppETFMembers) {
    size_t n = CountOf(Col(argc, argv, names, "count"));
    if (n == 0) return StopRows(ctx, "ETF_Constituent count is 0", 1);
    MRERRINF scratch{};
    if (!inst->AllocTable(&scratch, &inst->m_ppETFMembers, "m_ppETFMembers", n, sizeof(ETFMember)))
      return StopRows(ctx, "cannot create m_ppETFMembers", 1);
  }
  ++ctx->rows;
  MrRowReader row(ctx, "ETF_Constituent", argc, argv, names);
  auto dbl = [&](const char* name) { return row.Real(row.Index(name), kMrDoubleMax); };
  ETFMember v;
  std::memset(&v, 0, sizeof(v));
  const char* code = row.Code(row.Index("etf_code"));
  const char* member = row.Code(row.Index("sec_code"));
  v.date = static_cast<uint32_t>(row.Int(row.Index("date"), 0, kMrDateMax));
  v.sub_flag = static_cast<uint32_t>(row.Int(row.Index("sub_flag"), 0, kU32Max));
  v.weight = dbl("weight");
  v.pre_rate = dbl("pre_rate");
  v.disc_rate = dbl("disc_rate");
  v.creation_cash = dbl("creation_cash");
  v.redem_cash = dbl("redem_cash");
  // Neither code alone identifies the row, so the message gets both, with "?" for one that could
  // not be read. When both are unreadable it gets no key.
  if (!row.ok()) {
    char key[72];
    std::snprintf(key, sizeof(key), "%s %s", code ? code : "?", member ? member : "?");
    return row.Skip(code || member ? key : nullptr);
  }
  MrCopyText(v.etf_code, sizeof(v.etf_code), code);
  MrCopyText(v.sec_code, sizeof(v.sec_code), member);
  auto* rec = reinterpret_cast<ETFMember*>(NewItem(inst->m_ppETFMembers, sizeof(ETFMember)));
  if (!rec) return StopRows(ctx, "m_ppETFMembers is full", 1);
  std::memcpy(rec, &v, sizeof(v));
  return 0;
}
