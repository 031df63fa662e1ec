// Per-security reference data (basic financial data, ex-rights, share changes, reference groups,
// name changes, fund description and members) and the financial-statement queries: rows of a
// security, named items per report period, items as known at a date and items derived over
// quarters. Every answer points into the instance's tables (valid until the data are unloaded)
// or is written into the caller's arrays within the capacity the caller gives.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/corpact_rows.h"
#include "marketrule/loaders/sqlite_layer.h"

namespace {

// Stands for "no value". NaN compares unequal even to itself, so it has to be tested with
// std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SecInfoInner* InnerOf(const CMRInstance& inst, const char* code, size_t codeLen) {
  if (!code) return nullptr;
  return inst.FindSecInner(code, codeLen);
}

// Passes a null inner through, so callers can chain it with InnerOf and test the result once. The
// slot is not range-checked and must be a valid index of data.
const SecDataGroup* GroupAt(const SecInfoInner* inner, uint32_t slot) {
  return inner ? static_cast<const SecDataGroup*>(inner->data[slot]) : nullptr;
}

// Statement type of an item name: the first map (types 1 to 5) that knows it, 99 for none.
int32_t FinanceTableOfField(const char* name) {
  // The order of the loop decides a name known to several types: one found in both 1 and 3
  // resolves to 1.
  for (int32_t t = 1; t <= 5; ++t)
    if (FindFinanceColumn(t, name)) return t;
  // 99 lies outside the 1 to 5 that GetFinanceValue accepts, so a caller may pass it on and let
  // the error be raised there.
  return 99;
}

// Rows lie back to back with a size that depends on the type, so the type must be the one the
// group was fetched with; another would land in the middle of a row. The index is not checked and
// must be below g->count.
const FinanceRowHeader* RowAt(const SecDataGroup* g, int32_t type, int32_t i) {
  return reinterpret_cast<const FinanceRowHeader*>(static_cast<const uint8_t*>(g->first) +
                                                   static_cast<size_t>(i) * FinanceRowSize(type));
}

// Gives NaN for a type out of range or a column that is not a double, and 404.0 for a name the
// type does not know. Callers here take the type from FinanceTableOfField with the same name, so
// they do not meet the 404.0 case.
double GetFinanceFieldValue(int32_t type, const FinanceRowHeader* row, const char* name) {
  if (type < 1 || type > 5) return kNaN;
  const FinanceColumn* c = FindFinanceColumn(type, name);
  if (!c) return 404.0;
  if (c->type != kFinDouble) return kNaN;
  double v;
  // Copying the bytes avoids any demand on the alignment of the column's offset.
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(row) + c->offset, sizeof(v));
  return v;
}

// Periods are year times 100 plus month. 202409 gives 202406; for 202403 the year part 202400
// minus 88 gives 202312, the last quarter of the year before.
int32_t PrevQuarter(int32_t period) { return period % 100 == 3 ? period / 100 * 100 - 88 : period - 3; }

double Nz(double v) { return std::isnan(v) ? 0.0 : v; }

// Falls back to an empty string so that the %s of the error messages gets valid text.
const char* CodeOf(const SecInfoInner* inner) { return inner && inner->security ? inner->security->code : ""; }

// Rows of one statement type of a security, ordered newest first; null without rows.
const SecDataGroup* FinanceRows(const SecInfoInner* inner, int32_t type) {
  const SecDataGroup* g = GroupAt(inner, FinanceDataSlot(type));
  return g && g->first && g->count > 0 ? g : nullptr;
}

// Once the array is full, further rows are dropped without an error and the count stays at the
// capacity, so the count is the number of items written, not of rows found.
void AppendFinanceValue(int32_t type, const FinanceRowHeader* row, const RptDataReq& req, const char* name,
                        int32_t* count) {
  if (!req.out || *count >= req.outCapacity) return;
  RptValueItem item;
  // The whole struct is copied out byte by byte, so zeroing it first leaves no undefined padding
  // or name tail.
  std::memset(&item, 0, sizeof(item));
  item.rpt_period = row->rpt_period;
  item.value = GetFinanceFieldValue(type, row, name);
  MrCopyText(item.name, sizeof(item.name), name);
  std::memcpy(&req.out[*count], &item, sizeof(item));
  ++*count;
}

// Works one row behind: whether prev is appended is decided when the next qualifying row shows if
// the period repeats. For rows A and B of one period followed by C of another, pick 2 yields A and
// C, pick 1 yields B and C, and other values yield all three.
void ListFinanceRows(MRERRINF* err, const SecInfoInner* inner, int32_t type, const RptDataReq& req, const char* name,
                     int32_t* count) {
  const SecDataGroup* g = FinanceRows(inner, type);
  if (!g) {
    MrError(err, -1, "财务数据不存在: %s", CodeOf(inner));
    return;
  }
  // A negative bound leaves that side open and month 0 accepts every month; month 12 keeps 202312
  // and drops 202309.
  auto qualifies = [&](const FinanceRowHeader* r) {
    return (req.startPeriod < 0 || r->rpt_period >= req.startPeriod) &&
           (req.endPeriod < 0 || r->rpt_period <= req.endPeriod) && (req.month == 0 || r->rpt_period % 100 == req.month);
  };
  const FinanceRowHeader* prev = nullptr;
  bool sameRun = false;  // pick 2: prev continues a run whose first row is already appended
  for (int32_t i = 0; i < g->count; ++i) {
    const FinanceRowHeader* s = RowAt(g, type, i);
    if (!qualifies(s)) continue;
    if (prev) {
      bool same = s->rpt_period == prev->rpt_period;
      if (req.pick == 2) {
        if (!sameRun) AppendFinanceValue(type, prev, req, name, count);
        sameRun = same;
      } else if (req.pick == 1) {
        if (!same) AppendFinanceValue(type, prev, req, name, count);
      } else {
        AppendFinanceValue(type, prev, req, name, count);
      }
    }
    prev = s;
  }
  // The last row has no successor to trigger its append, so it is settled here, unless pick 2
  // already took the first row of its run.
  if (prev && !(req.pick == 2 && sameRun)) AppendFinanceValue(type, prev, req, name, count);
}

// The first row that fits wins, and with rows ordered newest first that is the most recent one. A
// negative date switches off the announcement filter. A positive period must match exactly and
// makes month irrelevant. No fitting row gives NaN without an error, whereas a security without
// rows of the type sets err.
double GetFinanceValue(MRERRINF* err, const SecInfoInner* inner, int32_t type, int32_t date, int32_t period,
                       int32_t month, const char* name) {
  if (type < 1 || type > 5) {
    MrError(err, -1, "不支持的查询字段: %s", name);
    return kNaN;
  }
  const SecDataGroup* g = FinanceRows(inner, type);
  if (!g) {
    MrError(err, -1, "财务数据不存在: %s", CodeOf(inner));
    return kNaN;
  }
  for (int32_t i = 0; i < g->count; ++i) {
    const FinanceRowHeader* r = RowAt(g, type, i);
    if (date >= 0 && r->ann_date > date) continue;
    bool periodOk = period > 0 ? r->rpt_period == period : (month == 0 || r->rpt_period % 100 == month);
    if (periodOk) return GetFinanceFieldValue(type, r, name);
  }
  return kNaN;
}

// A NUL-terminated copy of a fixed text field.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// ---- per-security reference data ----------------------------------------------------------------

BaseFinData* CMRInstance::GetBaseFinDataBySec(MRERRINF* err, const char* code, size_t codeLen) {
  if (!CheckLoaded(err)) return nullptr;
  SecInfoInner* inner = InnerOf(*this, code, codeLen);
  // This slot holds the record itself, not a SecDataGroup, hence the direct cast.
  return inner ? static_cast<BaseFinData*>(inner->data[kSlotBaseFinData]) : nullptr;
}

// Returns the first unbroken run of rows for the market, so the result is complete only if the
// table keeps each market's rows together.
BaseFinData* CMRInstance::GetBaseFinDataList(MRERRINF* err, int32_t* count, int32_t marketLabel) {
  // Zeroed ahead of the checks, so the early returns leave a defined count.
  if (count) *count = 0;
  if (!CheckLoaded(err) || !m_ppBaseFinData) return nullptr;
  // The label packs two characters with the first in the higher byte: 0x5348 is 'S' (0x53)
  // followed by 'H' (0x48).
  char label[2] = {static_cast<char>((marketLabel >> 8) & 0xff), static_cast<char>(marketLabel & 0xff)};
  auto matches = [&](const BaseFinData* r) { return r->symbol[0] == label[0] && r->symbol[1] == label[1]; };
  for (uint64_t i = 0; i < m_ppBaseFinData->count; ++i) {
    auto* first = TableAt<BaseFinData>(m_ppBaseFinData, i);
    if (!matches(first)) continue;
    uint64_t j = i + 1;
    while (j < m_ppBaseFinData->count && matches(TableAt<BaseFinData>(m_ppBaseFinData, j))) ++j;
    // j is one past the run: matches at rows 100 to 149 give i = 100, j = 150 and a count of 50.
    if (count) *count = static_cast<int32_t>(j - i);
    return first;
  }
  return nullptr;
}

XrxdRecord* CMRInstance::GetXrxdBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count) {
  if (count) *count = 0;
  if (!CheckLoaded(err)) return nullptr;
  // An unknown code, an empty slot and an empty group all end in null with count 0; this function
  // adds no error that tells them apart.
  const SecDataGroup* g = GroupAt(InnerOf(*this, code, codeLen), kSlotXrxd);
  if (!g || !g->first || g->count <= 0) return nullptr;
  if (count) *count = g->count;
  return static_cast<XrxdRecord*>(g->first);
}

ShareChange* CMRInstance::GetShareChangeBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count) {
  if (count) *count = 0;
  if (!CheckLoaded(err)) return nullptr;
  const SecDataGroup* g = GroupAt(InnerOf(*this, code, codeLen), kSlotShareChange);
  if (!g || !g->first || g->count <= 0) return nullptr;
  if (count) *count = g->count;
  return static_cast<ShareChange*>(g->first);
}

SecRef* CMRInstance::GetSecRefBySec(MRERRINF* err, const char* code, size_t codeLen) {
  if (!CheckLoaded(err)) return nullptr;
  const SecDataGroup* g = GroupAt(InnerOf(*this, code, codeLen), kSlotSecRef);
  // No row count is handed out here; a caller needs to know the extent of the rows by other means.
  return g ? static_cast<SecRef*>(g->first) : nullptr;
}

// ---- statement rows, funds, names ---------------------------------------------------------------

namespace {

// Common body of the getters below that return a whole group. An unknown code sets an error, while
// a known security with an empty slot returns null without adding one, so err tells the two apart.
SecDataGroup* SecData(CMRInstance& inst, MRERRINF* err, const char* code, size_t codeLen, uint32_t slot) {
  if (!inst.CheckLoaded(err)) return nullptr;
  SecInfoInner* inner = InnerOf(inst, code, codeLen);
  if (!inner) {
    size_t n = code ? strnlen(code, codeLen) : 0;
    // The precision caps the text at 64 characters and lets a code without a terminating NUL be
    // printed.
    MrError(err, -1, "证券代码不存在: %.*s", static_cast<int>(std::min<size_t>(n, 64)), code ? code : "");
    return nullptr;
  }
  return static_cast<SecDataGroup*>(inner->data[slot]);
}

}  // namespace

SecDataGroup* CMRInstance::GetFinanceCoreBS(MRERRINF* err, const char* code, size_t codeLen) {
  return SecData(*this, err, code, codeLen, kSlotFinanceCoreBS);
}
SecDataGroup* CMRInstance::GetFinanceCoreISCF(MRERRINF* err, const char* code, size_t codeLen) {
  return SecData(*this, err, code, codeLen, kSlotFinanceCoreISCF);
}
SecDataGroup* CMRInstance::GetFinanceProBS(MRERRINF* err, const char* code, size_t codeLen) {
  return SecData(*this, err, code, codeLen, kSlotFinanceProBS);
}
SecDataGroup* CMRInstance::GetFinanceProIS(MRERRINF* err, const char* code, size_t codeLen) {
  return SecData(*this, err, code, codeLen, kSlotFinanceProIS);
}
SecDataGroup* CMRInstance::GetFinanceProCF(MRERRINF* err, const char* code, size_t codeLen) {
  return SecData(*this, err, code, codeLen, kSlotFinanceProCF);
}
SecDataGroup* CMRInstance::GetETFMembers(MRERRINF* err, const char* code, size_t codeLen) {
  return SecData(*this, err, code, codeLen, kSlotEtfMembers);
}
SecDataGroup* CMRInstance::GetStkNames(MRERRINF* err, const char* code, size_t codeLen) {
  return SecData(*this, err, code, codeLen, kSlotStkNames);
}

// The slot holds an ETFInfo directly and not a group, so the lookup is done here instead of
// through SecData, with the same error for an unknown code.
ETFInfo* CMRInstance::GetETFInfo(MRERRINF* err, const char* code, size_t codeLen) {
  if (!CheckLoaded(err)) return nullptr;
  SecInfoInner* inner = InnerOf(*this, code, codeLen);
  if (!inner) {
    std::string text = code ? std::string(code, strnlen(code, std::min<size_t>(codeLen, 64))) : std::string();
    MrError(err, -1, "证券代码不存在: %s", text.c_str());
    return nullptr;
  }
  return static_cast<ETFInfo*>(inner->data[kSlotEtfInfo]);
}

// Hands out the name rows of all securities as one array, in contrast to GetStkNames, which serves
// a single one.
StkName* CMRInstance::GetStkNameList(MRERRINF* err, int32_t* count) {
  if (count) *count = 0;
  if (!CheckLoaded(err) || !m_ppStkNames || m_ppStkNames->count == 0) return nullptr;
  if (count) *count = static_cast<int32_t>(m_ppStkNames->count);
  return reinterpret_cast<StkName*>(m_ppStkNames->items);
}

// ---- report data --------------------------------------------------------------------------------

int32_t CMRInstance::GetRptData(MRERRINF* err, RptDataReq req) {
  if (!CheckLoaded(err)) return 0;
  if (!req.fields || !*req.fields) {
    MrError(err, -1, "字段不能为空");
    return 0;
  }
  // req.code is a fixed array that may be filled to its end, so its length is bounded by the array
  // size.
  size_t codeLen = strnlen(req.code, sizeof(req.code));
  SecInfoInner* inner = InnerOf(*this, req.code, codeLen);
  if (!inner) {
    MrError(err, -1, "证券代码不存在: %.*s", static_cast<int>(codeLen), req.code);
    return 0;
  }
  // A missing array or negative capacity becomes 0, so names and rows are still checked but
  // nothing is written.
  if (!req.out || req.outCapacity < 0) req.outCapacity = 0;
  int32_t count = 0;
  // Items of all names go into one array, one name's rows after the other's, with count running on
  // across names.
  for (const std::string& name : StrSplit(req.fields, ',')) {
    int32_t type = FinanceTableOfField(name.c_str());
    if (type == 99) {
      MrError(err, -1, "不支持的查询字段: %s", name.c_str());
      // Returns 0 even if earlier names have already written items, so the array has no meaning
      // after this error.
      return 0;
    }
    ListFinanceRows(err, inner, type, req, name.c_str(), &count);
    // Items gathered before a missing statement type are kept and counted.
    if (err->code < 0) break;
  }
  return count;
}

int32_t CMRInstance::GetRptPeriodNearest(MRERRINF* err, const char* code, size_t codeLen, int32_t date) {
  if (!CheckLoaded(err)) return 0;
  SecInfoInner* inner = InnerOf(*this, code, codeLen);
  size_t n = code ? strnlen(code, std::min<size_t>(codeLen, 64)) : 0;
  if (!inner) {
    MrError(err, -1, "证券代码不存在: %.*s", static_cast<int>(n), code ? code : "");
    return 0;
  }
  // The rows of statement type 1 alone decide which period counts as the nearest.
  const SecDataGroup* g = FinanceRows(inner, 1);
  if (!g) {
    // code can be used without a null test here, because InnerOf gives no inner for a null code.
    MrError(err, -1, "财务数据不存在: %.*s", static_cast<int>(n), code);
    return 0;
  }
  for (int32_t i = 0; i < g->count; ++i) {
    const FinanceRowHeader* r = RowAt(g, 1, i);
    // With 202403 announced on 20240425 and 202312 on 20240330, the date 20240410 skips the first
    // and returns 202312. If nothing was announced by then, the result is 0 without an error.
    if (r->ann_date <= date) return r->rpt_period;
  }
  return 0;
}

void CMRInstance::GetRptDataNearest(MRERRINF* err, RptNearestReq req) {
  if (!CheckLoaded(err)) return;
  if (!req.names || !*req.names) {
    MrError(err, -1, "字段不能为空");
    return;
  }
  int32_t names = 1;
  // Counts commas the way the split below does: "a,,b" makes three names, the middle one empty,
  // and so needs three output slots.
  for (const char* p = req.names; *p; ++p) names += *p == ',';
  if (names != req.outCount || !req.out) {
    MrError(err, -1, "字段数量与缓冲区大小不匹配（%d != %d）", names, req.out ? req.outCount : 0);
    return;
  }
  size_t codeLen = strnlen(req.code, sizeof(req.code));
  SecInfoInner* inner = InnerOf(*this, req.code, codeLen);
  if (!inner) {
    MrError(err, -1, "证券代码不存在: %.*s", static_cast<int>(codeLen), req.code);
    return;
  }
  // Pieces between commas, empty ones kept, so that value i always belongs to name i.
  std::vector<std::string> list;
  std::string text(req.names);
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    list.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (int32_t i = 0; i < req.outCount && i < static_cast<int32_t>(list.size()); ++i) {
    const char* name = list[static_cast<size_t>(i)].c_str();
    // An unknown name is not tested here: type 99 makes GetFinanceValue set the error and return
    // NaN. That NaN is stored, then the loop stops and later slots keep their old content.
    req.out[i] = GetFinanceValue(err, inner, FinanceTableOfField(name), req.date, req.period, req.month, name);
    if (err->code < 0) break;
  }
}

// Computes each item from rows as known at req.date and returns how many leading slots of out were
// filled. An unknown name or derivation stops before its slot is written; an item whose lookup
// fails is still stored and counted before the loop ends.
int32_t CMRInstance::GetRptDataDerived(MRERRINF* err, RptDerivedReq req) {
  if (!CheckLoaded(err)) return 0;
  size_t codeLen = strnlen(req.code, sizeof(req.code));
  SecInfoInner* inner = InnerOf(*this, req.code, codeLen);
  if (!inner) {
    MrError(err, -1, "证券代码不存在: %.*s", static_cast<int>(codeLen), req.code);
    return 0;
  }
  if (req.itemCount <= 0 || !req.items || !req.out) return 0;
  int32_t counted = 0;
  for (int32_t i = 0; i < req.itemCount; ++i) {
    RptDerivedItem item;
    std::memcpy(&item, &req.items[i], sizeof(item));
    std::string name = FieldText(item.name, sizeof(item.name));
    int32_t type = FinanceTableOfField(name.c_str());
    if (type == 99) {
      MrError(err, -1, "不支持的字段名: %s", name.c_str());
      break;
    }
    const int32_t p = item.period;
    auto v = [&](int32_t period) { return GetFinanceValue(err, inner, type, req.date, period, 0, name.c_str()); };
    // Types 1 and 3 are treated as levels at the period's end; the others as sums running from the
    // start of the year, which is why only those are differenced below.
    const bool balance = type == 1 || type == 3;
    double value;
    if (item.derivation == 1) {
      value = v(p);
    } else if (item.derivation == 2) {
      // Derivation 2 is the single quarter. A level needs no subtraction, and the first quarter's
      // running sum is already that quarter.
      if (balance || p % 100 == 3) {
        value = v(p);
      } else {
        double cur = v(p);
        // For 202409 this takes the sum to 202409 less the sum to 202406: 90 and 60 give 30. A
        // missing current value stays NaN, while a missing previous one counts as 0.
        value = std::isnan(cur) ? kNaN : cur - Nz(v(PrevQuarter(p)));
      }
    } else if (item.derivation == 3) {
      if (balance) {
        // For 202403 the other three quarters are 202312, 202309 and 202306. Missing quarters
        // count as 0 and the divisor stays 4.
        int32_t q1 = PrevQuarter(p), q2 = PrevQuarter(q1), q3 = PrevQuarter(q2);
        value = (Nz(v(p)) + Nz(v(q1)) + Nz(v(q2)) + Nz(v(q3))) * 0.25;
      } else if (p % 100 == 12) {
        // A December running sum already covers twelve months.
        value = v(p);
      } else {
        // The last annual report before p: at most a few quarters back for a quarterly period;
        // the walk is bounded for any other period text.
        int32_t d = PrevQuarter(p);
        for (int n = 0; n < 400 && d % 100 != 12; ++n) d = PrevQuarter(d);
        // Twelve months to p: last annual sum plus this year's sum less the sum to the same month
        // a year earlier, p - 100. For 202409 that is 202312 plus 202409 less 202309, so 100, 90
        // and 70 give 120.
        value = d % 100 == 12 ? Nz(v(d)) + Nz(v(p)) - Nz(v(p - 100)) : kNaN;
      }
    } else {
      MrError(err, -1, "不支持的衍生逻辑: %d", item.derivation);
      break;
    }
    req.out[i] = value;
    ++counted;
    if (err->code < 0) break;
  }
  return counted;
}
