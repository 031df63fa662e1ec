#include "marketrule/loaders/corpact_rows.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/secmaster_rows.h"
#include "marketrule/loaders/sqlite_layer.h"
#include "marketrule/queries/mr_calendar.h"

namespace {

int Skip(LoadRowContext* ctx, const char* reason) {
  ++ctx->skipped;
  ctx->skipReason = reason;
  return 0;
}

bool Empty(const char* s) { return !s || !*s; }

// Index of a column by its name, -1 when the statement has none.
int ColumnOf(int argc, char** names, const char* name) {
  for (int i = 0; names && i < argc; ++i)
    if (names[i] && std::strcmp(names[i], name) == 0) return i;
  return -1;
}

const char* Col(int argc, char** argv, char** names, const char* name) {
  int i = ColumnOf(argc, names, name);
  return i < 0 ? nullptr : argv[i];
}

size_t CountOf(const char* text) {
  int64_t v = MrParseI64(text);
  return v > 0 ? static_cast<size_t>(v) : 0;
}

// Splits every list column of a joined row; false when the lists differ in length (the values of
// one event would then be paired with another event's date).
bool SplitLists(char** argv, const int* columns, size_t n, std::vector<std::vector<std::string>>* out) {
  out->assign(n, {});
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
  size_t codeLen = std::min<size_t>(std::strlen(code), 31);
  if (!groups || groups->count >= groups->capacity) return StopRows(ctx, "the group table is full", 1);
  int32_t failed = 0;
  ctx->groupCodeLen = 0;  // every row starts its own group
  StartSecGroup(inst, &failed, first, count, groups, ctx->groupCode, sizeof(ctx->groupCode), 0, code, codeLen,
                static_cast<int32_t>(slot), false);
  ctx->groupCodeLen = static_cast<int32_t>(codeLen);
  // A code that cannot be registered (security table full) costs its own records only.
  if (failed) return Skip(ctx, "no room to register the security of a record run");
  return 0;
}

}  // namespace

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

bool BindBaseFinData(CMRInstance& inst, const char* code, BaseFinData* rec) {
  if (!code || !rec) return false;
  SecInfoInner* inner = inst.FindSecInner(code, strnlen(code, 31));
  if (!inner) return false;
  inner->data[kSlotBaseFinData] = rec;
  return true;
}

// ---- fin_base -----------------------------------------------------------------------------------

int LoadFinBaseRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  constexpr int kColumns = 46;  // symbol, 11 int64, 30 float, rev_segment, othr_equity_inst, count, countc
  if (argc < kColumns || !argv) return StopRows(ctx, "fin_base row has fewer than 46 columns", 1);
  if (!inst->m_ppBaseFinData) {
    MRERRINF scratch{};
    size_t n = CountOf(argv[45]);
    if (n == 0 || !inst->AllocTable(&scratch, &inst->m_ppBaseFinData, "m_ppBaseFinData", n, sizeof(BaseFinData)))
      return StopRows(ctx, "cannot create m_ppBaseFinData", 1);
  }
  ++ctx->rows;
  if (Empty(argv[0])) return Skip(ctx, "fin_base row without symbol");
  auto* rec = reinterpret_cast<BaseFinData*>(NewItem(inst->m_ppBaseFinData, sizeof(BaseFinData)));
  if (!rec) return StopRows(ctx, "m_ppBaseFinData is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  MrCopyText(rec->symbol, sizeof(rec->symbol), argv[0]);
  // The eleven int64 members follow the symbol, the thirty floats follow them, without gaps.
  auto* base = reinterpret_cast<uint8_t*>(rec);
  for (size_t i = 0; i < 11; ++i) {
    int64_t v = MrParseI64(argv[1 + i]);
    std::memcpy(base + offsetof(BaseFinData, list_date) + i * sizeof(v), &v, sizeof(v));
  }
  for (size_t i = 0; i < 30; ++i) {
    float v = static_cast<float>(MrParseDouble(argv[12 + i]));
    std::memcpy(base + offsetof(BaseFinData, total_assets) + i * sizeof(v), &v, sizeof(v));
  }
  if (const char* seg = argv[42]) {
    int64_t listDate = rec->list_date;
    if (listDate > TodayYmd()) {
      // Not listed yet: the segment text after the first TAB is the one in force.
      const char* tab = std::strchr(seg, '\t');
      if (tab && std::strlen(tab + 1) < sizeof(rec->rev_segment)) MrCopyText(rec->rev_segment, sizeof(rec->rev_segment), tab + 1);
    } else {
      MrCopyText(rec->rev_segment, sizeof(rec->rev_segment), seg);
    }
  }
  rec->othr_equity_inst = static_cast<float>(MrParseDouble(argv[43]));
  BindBaseFinData(*inst, rec->symbol, rec);
  return 0;
}

// ---- xrxd and share_change ----------------------------------------------------------------------

int LoadXrxdRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 10 || !argv) return StopRows(ctx, "xrxd row has fewer than 10 columns", 1);
  MRERRINF scratch{};
  if (!inst->m_ppXrxdex &&
      (CountOf(argv[9]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppXrxdex, "m_ppXrxdex", CountOf(argv[9]), sizeof(XrxdRecord))))
    return StopRows(ctx, "cannot create m_ppXrxdex", 1);
  if (!inst->m_ppXrxdexData &&
      (CountOf(argv[8]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppXrxdexData, "m_ppXrxdexData", CountOf(argv[8]),
                                                  sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppXrxdexData", 1);
  ++ctx->rows;
  const char* symbol = argv[0];
  if (!symbol || std::strlen(symbol) <= 2) return Skip(ctx, "xrxd row without a symbol");
  static const int kLists[] = {1, 2, 3, 4, 5, 6};
  std::vector<std::vector<std::string>> lists;
  if (!SplitLists(argv, kLists, 6, &lists)) return Skip(ctx, "xrxd value lists of different lengths");
  PPtrTable* t = inst->m_ppXrxdex;
  uint64_t start = t->count;
  for (size_t i = 0; i < lists[0].size(); ++i) {
    auto* rec = reinterpret_cast<XrxdRecord*>(NewItem(t, sizeof(XrxdRecord)));
    if (!rec) return StopRows(ctx, "m_ppXrxdex is full", 1);
    std::memset(rec, 0, sizeof(*rec));
    MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
    rec->exec_date = MrParseU32(lists[0][i].c_str());
    rec->type = MrAtoi(lists[1][i].c_str());
    rec->stock_div_ratio = MrParseDouble(lists[2][i].c_str());
    rec->cash_div_ratio = MrParseDouble(lists[3][i].c_str());
    rec->allot_ratio = MrParseDouble(lists[4][i].c_str());
    rec->allot_px = MrAtoi(lists[5][i].c_str());
  }
  auto* first = reinterpret_cast<XrxdRecord*>(TableItem(t, start, sizeof(XrxdRecord)));
  int32_t n = static_cast<int32_t>(t->count - start);
  // The joined lists carry no order of their own: events are kept by execution date.
  std::stable_sort(first, first + n, [](const XrxdRecord& a, const XrxdRecord& b) { return a.exec_date < b.exec_date; });
  return GroupRun(ctx, *inst, n > 0 ? first : nullptr, n, inst->m_ppXrxdexData, symbol, kSlotXrxd);
}

int LoadShareChangeRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 8 || !argv) return StopRows(ctx, "share_change row has fewer than 8 columns", 1);
  MRERRINF scratch{};
  if (!inst->m_ppShareChange &&
      (CountOf(argv[7]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppShareChange, "m_ppShareChange",
                                                  CountOf(argv[7]), sizeof(ShareChange))))
    return StopRows(ctx, "cannot create m_ppShareChange", 1);
  if (!inst->m_ppShareChangeData &&
      (CountOf(argv[6]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppShareChangeData, "m_ppShareChangeData",
                                                  CountOf(argv[6]), sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppShareChangeData", 1);
  ++ctx->rows;
  const char* symbol = argv[0];
  if (!symbol || std::strlen(symbol) <= 2) return Skip(ctx, "share_change row without a symbol");
  static const int kLists[] = {1, 2, 3, 4};
  std::vector<std::vector<std::string>> lists;
  if (!SplitLists(argv, kLists, 4, &lists)) return Skip(ctx, "share_change value lists of different lengths");
  PPtrTable* t = inst->m_ppShareChange;
  uint64_t start = t->count;
  for (size_t i = 0; i < lists[0].size(); ++i) {
    auto* rec = reinterpret_cast<ShareChange*>(NewItem(t, sizeof(ShareChange)));
    if (!rec) return StopRows(ctx, "m_ppShareChange is full", 1);
    std::memset(rec, 0, sizeof(*rec));
    MrCopyText(rec->symbol, sizeof(rec->symbol), symbol);
    rec->exec_date = MrParseU32(lists[0][i].c_str());
    rec->type = MrAtoi(lists[1][i].c_str());
    rec->float_shares = MrParseI64(lists[2][i].c_str());
    rec->total_shares = MrParseI64(lists[3][i].c_str());
  }
  auto* first = reinterpret_cast<ShareChange*>(TableItem(t, start, sizeof(ShareChange)));
  int32_t n = static_cast<int32_t>(t->count - start);
  std::stable_sort(first, first + n, [](const ShareChange& a, const ShareChange& b) { return a.exec_date < b.exec_date; });
  return GroupRun(ctx, *inst, n > 0 ? first : nullptr, n, inst->m_ppShareChangeData, symbol, kSlotShareChange);
}

// ---- cn_sec_ref ---------------------------------------------------------------------------------

int LoadSecRefRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 6 || !argv) return StopRows(ctx, "cn_sec_ref row has fewer than 6 columns", 1);
  MRERRINF scratch{};
  if (!inst->m_ppSecRefData &&
      (CountOf(argv[4]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppSecRefData, "m_ppSecRefData", CountOf(argv[4]), sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppSecRefData", 1);
  if (!inst->m_ppSecRef &&
      (CountOf(argv[5]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppSecRef, "m_ppSecRef", CountOf(argv[5]), sizeof(SecRef))))
    return StopRows(ctx, "cannot create m_ppSecRef", 1);
  ++ctx->rows;
  auto* rec = reinterpret_cast<SecRef*>(NewItem(inst->m_ppSecRef, sizeof(SecRef)));
  if (!rec) return StopRows(ctx, "m_ppSecRef is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  if (argv[0]) rec->group_idx = MrParseU32(argv[0]);
  if (argv[1]) rec->ref_type = MrParseU32(argv[1]);
  if (argv[2]) MrCopyText(rec->symbol, sizeof(rec->symbol), argv[2]);
  SecDataGroup* g = ctx->refGroup;
  if (!g || !g->first || static_cast<const SecRef*>(g->first)->group_idx != rec->group_idx) {
    g = reinterpret_cast<SecDataGroup*>(NewItem(inst->m_ppSecRefData, sizeof(SecDataGroup)));
    if (!g) return StopRows(ctx, "m_ppSecRefData is full", 1);
    g->first = rec;
    g->count = 0;
    ctx->refGroup = g;
  }
  // The group counts the records it really holds, so a short statement never makes it overrun.
  ++g->count;
  if (rec->symbol[0] == '\0') return Skip(ctx, "cn_sec_ref row without symbol");
  if (!inst->BindSecData(g, rec->symbol, static_cast<uint32_t>(strnlen(rec->symbol, 31)), kSlotSecRef, 0))
    return Skip(ctx, "no security for a cn_sec_ref symbol");
  return 0;
}

// ---- name_changes -------------------------------------------------------------------------------

int LoadNameChangesRow(void* p, int argc, char** argv, char**) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 7 || !argv) return StopRows(ctx, "name_changes row has fewer than 7 columns", 1);
  MRERRINF scratch{};
  if (!inst->m_ppStkNamesData &&
      (CountOf(argv[3]) == 0 || !inst->AllocTable(&scratch, &inst->m_ppStkNamesData, "m_ppStkNamesData",
                                                  CountOf(argv[3]), sizeof(SecDataGroup))))
    return StopRows(ctx, "cannot create m_ppStkNamesData", 1);
  if (!inst->m_ppStkNames &&
      (CountOf(argv[5]) == 0 ||
       !inst->AllocTable(&scratch, &inst->m_ppStkNames, "m_ppStkNames", CountOf(argv[5]), sizeof(StkName))))
    return StopRows(ctx, "cannot create m_ppStkNames", 1);
  ++ctx->rows;
  const char* symbol = argv[1];
  if (Empty(symbol)) return Skip(ctx, "name_changes row without symbol");
  auto* rec = reinterpret_cast<StkName*>(NewItem(inst->m_ppStkNames, sizeof(StkName)));
  if (!rec) return StopRows(ctx, "m_ppStkNames is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  rec->exec_date = MrParseU32(argv[0]);
  if (argv[2]) MrCopyText(rec->new_name, sizeof(rec->new_name), argv[2]);
  if (argv[6]) MrCopyText(rec->abbr, sizeof(rec->abbr), argv[6]);
  size_t codeLen = std::min<size_t>(std::strlen(symbol), 31);
  PPtrTable* groups = inst->m_ppStkNamesData;
  bool newGroup = static_cast<size_t>(ctx->groupCodeLen) != codeLen ||
                  std::memcmp(ctx->groupCode, symbol, codeLen) != 0;
  if (newGroup && groups->count >= groups->capacity) return StopRows(ctx, "m_ppStkNamesData is full", 1);
  int32_t failed = 0;
  SecInfo* sec = StartSecGroup(*inst, &failed, rec, MrAtoi(argv[4]), inst->m_ppStkNamesData, ctx->groupCode,
                               sizeof(ctx->groupCode), static_cast<size_t>(ctx->groupCodeLen), symbol, codeLen,
                               kSlotStkNames, false);
  rec->security = sec;
  ctx->groupCodeLen = static_cast<int32_t>(codeLen);
  // A code that cannot be registered (security table full) costs its own names only.
  if (failed) return Skip(ctx, "no room to register the security of a name change");
  return 0;
}

// ---- ETF_Info and ETF_Constituent ---------------------------------------------------------------

int LoadETFInfoRow(void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (!argv || !names) return StopRows(ctx, "ETF_Info row without columns", 1);
  if (!inst->m_ppETFInfo) {
    size_t n = CountOf(Col(argc, argv, names, "count"));
    if (n == 0) return StopRows(ctx, "ETF_Info count is 0", 1);
    MRERRINF scratch{};
    if (!inst->AllocTable(&scratch, &inst->m_ppETFInfo, "m_ppETFInfo", n, sizeof(ETFInfo)))
      return StopRows(ctx, "cannot create m_ppETFInfo", 1);
  }
  ++ctx->rows;
  const char* code = Col(argc, argv, names, "etf_code");
  if (Empty(code)) return Skip(ctx, "ETF_Info row without etf_code");
  auto* rec = reinterpret_cast<ETFInfo*>(NewItem(inst->m_ppETFInfo, sizeof(ETFInfo)));
  if (!rec) return StopRows(ctx, "m_ppETFInfo is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  auto col = [&](const char* name) { return Col(argc, argv, names, name); };
  auto dbl = [&](const char* name) { return MrParseDouble(col(name)); };
  MrCopyText(rec->etf_code, sizeof(rec->etf_code), code);
  if (const char* s = col("fund_name")) MrCopyText(rec->fund_name, sizeof(rec->fund_name), s);
  if (const char* s = col("company_name")) MrCopyText(rec->company_name, sizeof(rec->company_name), s);
  rec->unit = MrParseU32(col("unit"));
  rec->div_cash = dbl("div_cash");
  rec->cash_max_ratio = dbl("cash_max_ratio");
  rec->creat_lim = static_cast<int64_t>(MrParseU32(col("creat_lim")));
  rec->redeem_lim = static_cast<int64_t>(MrParseU32(col("redeem_lim")));
  if (const char* s = col("iopv_flag")) rec->iopv_flag[0] = s[0];
  rec->cr_flag = static_cast<int32_t>(MrParseU32(col("cr_flag")));
  rec->record_number = static_cast<int32_t>(MrParseU32(col("record_number")));
  rec->net_creat_lim = dbl("net_creat_lim");
  rec->net_redeem_lim = dbl("net_redeem_lim");
  rec->creat_lim_user = dbl("creat_lim_user");
  rec->redeem_lim_user = dbl("redeem_lim_user");
  rec->net_creat_lim_user = dbl("net_creat_lim_user");
  rec->net_redeem_lim_user = dbl("net_redeem_lim_user");
  return 0;
}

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
  const char* code = Col(argc, argv, names, "etf_code");
  if (Empty(code)) return Skip(ctx, "ETF_Constituent row without etf_code");
  auto* rec = reinterpret_cast<ETFMember*>(NewItem(inst->m_ppETFMembers, sizeof(ETFMember)));
  if (!rec) return StopRows(ctx, "m_ppETFMembers is full", 1);
  std::memset(rec, 0, sizeof(*rec));
  auto col = [&](const char* name) { return Col(argc, argv, names, name); };
  MrCopyText(rec->etf_code, sizeof(rec->etf_code), code);
  if (const char* s = col("sec_code")) MrCopyText(rec->sec_code, sizeof(rec->sec_code), s);
  rec->date = MrParseU32(col("date"));
  rec->sub_flag = MrParseU32(col("sub_flag"));
  rec->weight = MrParseDouble(col("weight"));
  rec->pre_rate = MrParseDouble(col("pre_rate"));
  rec->disc_rate = MrParseDouble(col("disc_rate"));
  rec->creation_cash = MrParseDouble(col("creation_cash"));
  rec->redem_cash = MrParseDouble(col("redem_cash"));
  return 0;
}
