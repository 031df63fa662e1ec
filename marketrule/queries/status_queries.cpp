// The status queries of the handle (slots 36 to 42) and the as-of rebuild of a security's status.
#include <algorithm>
#include <cstring>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/status_history.h"

namespace {

// Record times count seconds, so adding or subtracting this moves a timestamp by one calendar day.
constexpr uint32_t kDay = 86400;

uint32_t ChinaDateOf(uint32_t time) { return static_cast<uint32_t>(DateOfTime(time)); }

// Shortened code text for messages: at most codeLen bytes, stopping at a NUL.
int CodeShown(const char* code, size_t codeLen) {
  // A null code counts as length 0, so NotFound then copies nothing; the cap of 256 bounds the
  // scan when codeLen is larger.
  return code ? static_cast<int>(strnlen(code, std::min<size_t>(codeLen, 256))) : 0;
}

// "not find: CODE" (the code shown as CodeShown cuts it), as MrError formats it, without formatting:
// a code without history is asked every bar.
void NotFound(MRERRINF* err, const char* code, size_t codeLen) {
  static constexpr char kText[] = "not find: ";
  const size_t n = static_cast<size_t>(CodeShown(code, codeLen));
  err->code = -1;
  // The text is 10 bytes without its NUL, so for "sh999999" the code fills offsets 10 to 17 and
  // the terminator goes to 18.
  std::memcpy(err->msg, kText, sizeof kText - 1);
  if (n) std::memcpy(err->msg + sizeof kText - 1, code, n);
  err->msg[sizeof kText - 1 + n] = '\0';
}

// The common prologue of the status queries: the future check (when checkTime), then the security
// and its history. False with the error written when one is missing.
bool FindHistory(const CMRInstance& inst, MRERRINF* err, const char* code, size_t codeLen, bool checkTime,
                 uint32_t time, MrStatusHistory* h) {
  // The time test comes before the lookup, so a future time with an unknown code reports the
  // future error, not the missing code.
  if (checkTime && time > MrNow32()) {
    MrError(err, -1, "cannot get future data");
    return false;
  }
  const SecInfoInner* inner = code ? inst.FindSecInner(code, codeLen) : nullptr;
  if (!inner) {
    NotFound(err, code, codeLen);
    return false;
  }
  // A history with count 0 passes here, so callers must cope with an empty walk.
  if (!MrHistoryOf(inst, inner, h)) {
    MrError(err, -1, "not find his data");
    return false;
  }
  return true;
}

// Trading days strictly between two entries (from the day after a to the day before b).
int32_t GapDays(const CMRInstance& inst, uint32_t a, uint32_t b) { return CountTradeDays(inst, a + kDay, b - kDay); }

}  // namespace

// ---- history ------------------------------------------------------------------------------------

bool MrHistoryOf(const CMRInstance& inst, const SecInfoInner* inner, MrStatusHistory* out) {
  *out = MrStatusHistory{};
  if (!inner) return false;
  auto* g = static_cast<const SecDataGroup*>(inner->data[kSlotStatusHistory]);
  if (!g) return false;
  const PPtrTable* t = inst.m_ppSecHisStatus;
  // A bound group without readable records still counts as a history: callers go on with count 0
  // instead of reporting "not find his data".
  if (!g->first || g->count <= 0 || !t) return true;
  auto* first = static_cast<const SecHisStatus*>(g->first);
  auto* begin = reinterpret_cast<const SecHisStatus*>(t->items);
  auto* end = begin + t->count;
  if (first < begin || first >= end) return true;  // not a run of this table: nothing to read
  out->entries = first;
  // The run is cut at the table's end: in a table of 10 records, a run that starts at record 8 and
  // claims 5 yields 2.
  out->count = static_cast<uint32_t>(std::min<int64_t>(g->count, end - first));
  return true;
}

bool MrStatusMatches(const SecHisStatus& e, StatusCond cond, int32_t selector) {
  // One shared bit is enough, so a mask of several bits accepts either status, and a zero mask
  // never matches.
  return ((selector == 1 ? e.map1 : e.map2) & cond.mask) != 0;
}

int32_t MrStatusAt(const CMRInstance& inst, const MrStatusHistory& h, StatusCond cond, int32_t selector, uint32_t t) {
  if (h.count == 0) return -1;
  int32_t result = -1;
  for (uint32_t i = 0; i < h.count; ++i) {
    const SecHisStatus& e = h.entries[i];
    // Between two entries the flag decides whether the earlier status carries forward. With a
    // matching entry on day 1 and the next on day 5, day 3 gives 1 with the flag set and 0
    // without. Before the first entry the answers are -1 and 0.
    if (t < e.ts) return cond.flag ? result : 0;
    // Placed after the time test, so an entry later than t cannot turn the answer into -1.
    if (IsTradeDayAt(inst, e.ts) == -1) return -1;
    result = MrStatusMatches(e, cond, selector) ? 1 : 0;
    if (e.ts == t) return result;
  }
  // Past the last entry its status holds, whatever the flag.
  return result;
}

// Replays the entries in order onto the flag words rec already holds, so bits that no rule touches
// keep their incoming value. From the second entry on, each is compared with its predecessor,
// because several bits mark a change rather than a state.
void MrStatusAsOf(SecInfo* rec, const SecInfoInner* inner, const MrStatusHistory& h, uint32_t t) {
  // Type and extended type: those the market-rule match gave the security at registration (the
  // same match over the same code and market); without rule tables, the types it was loaded with.
  if (inner && inner->security) {
    rec->SecurityType = inner->security->SecurityType;
    rec->ExType = inner->security->ExType;
  }
  uint32_t& f1 = rec->ComStatus;
  uint32_t& f2 = rec->UniStatus;
  constexpr uint32_t kAnyStatus = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100;
  for (uint32_t i = 0; i < h.count; ++i) {
    const SecHisStatus& e = h.entries[i];
    if (i == 0) {
      if (e.map1 & (0x1 | 0x8 | 0x10)) {
        rec->ListDate = ChinaDateOf(e.ts);
        f1 |= 0x80;
        if (e.map1 & (0x8 | 0x10)) f1 |= 0x8;
      }
      if (e.ts == t) break;
      continue;
    }
    const SecHisStatus& prev = h.entries[i - 1];
    if (t < e.ts) {
      // The state left by the previous entry stands, less the bits that do not carry over to a
      // time between entries.
      f1 &= ~(0x80u | 0x4u | 0x2u);
      f2 &= ~(0x80u | 0x10u);
      // 0x40 alone carries over between entries, 0x80 and 0x100 do not: after prev.map1 of 0x40
      // the 0x4000 bit stays, after 0x80 it goes.
      if (prev.map1 & (0x80 | 0x100)) f1 &= ~0x4000u;
      break;
    }
    // Listing is the step from no status at all to 0x1. A listing date already present is kept,
    // and the next entry drops the 0x80 bit again.
    if (!(prev.map1 & kAnyStatus) && (e.map1 & 0x1)) {
      if (rec->ListDate == 0) rec->ListDate = ChinaDateOf(e.ts);
      f1 |= 0x80;
    } else {
      f1 &= ~0x80u;
    }
    f2 &= ~0x80u;
    uint32_t m = e.map1;
    if (m & 0x4) {
      f1 = 0xFFFFFFFFu;  // delisted: the walk goes on to later entries
      if (e.ts == t) break;
      continue;
    }
    // Unlike 0x4 above, this pair ends the replay, so later entries cannot change f1; the
    // delisting date below is still worked out.
    if ((m & 0x1) && (m & 0x2)) {
      f1 = 0xFFFFFFFFu;
      break;
    }
    // Moving from 0x2 to 0x1, 0x8 or 0x10 restarts f1 from a fresh value, dropping what earlier
    // entries gathered. The rules below must follow, since they add to that value.
    if ((prev.map1 & 0x2) && (m & (0x1 | 0x8 | 0x10))) f1 = (m & (0x8 | 0x10)) ? 8u : 0u;
    if (m & (0x8 | 0x10))
      f1 |= 0x8;
    else
      f1 &= ~0x8u;
    // The bit rises where 0x20 first appears and stays through the run, since a repeated 0x20
    // changes nothing here.
    if (!(m & 0x20))
      f1 &= ~0x10u;
    else if (!(prev.map1 & 0x20))
      f1 |= 0x10;
    // In f2 the bit marks just the entry where 0x20 appears: when the next entry repeats 0x20, f1
    // keeps its 0x10 and f2 loses it.
    if ((m & 0x20) && !(prev.map1 & 0x20))
      f2 |= 0x10;
    else
      f2 &= ~0x10u;
    if (m & (0x40 | 0x80 | 0x100))
      f1 |= 0x4000;
    else
      f1 &= ~0x4000u;
    // Apart from the all-ones cases, the walk never sets 0x2 or 0x4; they can only survive from
    // the incoming word.
    if (!(m & 0x1000000)) f1 &= ~(0x2u | 0x4u);
    // Same pattern as 0x20 above, but driven by map2: set on appearance, kept while repeated,
    // cleared when gone.
    if (!(e.map2 & 0x1000))
      f1 &= ~0x100u;
    else if (!(prev.map2 & 0x1000))
      f1 |= 0x100;
    if (!(e.map2 & 0x2000))
      f1 &= ~0x200u;
    else if (!(prev.map2 & 0x2000))
      f1 |= 0x200;
    if (e.ts == t) break;
  }
  // The delisting date: the start of the final unbroken run of delisted entries.
  if (h.count > 0) {
    // The last entry of the whole history decides here, wherever t stopped the walk.
    if (!(h.entries[h.count - 1].map1 & 0x4)) {
      rec->GageRatio = 0;
    } else {
      uint32_t i = h.count - 1;
      while (i > 0 && (h.entries[i - 1].map1 & 0x4)) --i;
      // With 0x4 on the last two of four entries, i stops at 2 and that entry gives the date. If
      // the run reaches entry 0, rec keeps its incoming value.
      if (i > 0) rec->GageRatio = static_cast<int32_t>(ChinaDateOf(h.entries[i].ts));
    }
  }
}

// ---- suspension probe ---------------------------------------------------------------------------

MrSuspensionProbe::MrSuspensionProbe(const CMRInstance& inst, const char* code, size_t codeLen)
    : inst_(inst), code_(code), codeLen_(codeLen) {
  // The probe keeps the code pointer and a view into the instance's record table, not copies, so
  // both must outlive it.
  inner_ = code ? inst.FindSecInner(code, codeLen) : nullptr;
  if (inner_) hasHistory_ = MrHistoryOf(inst, inner_, &history_);
}

int32_t MrSuspensionProbe::SuspendedOn(MRERRINF* err, uint32_t date) const {
  uint32_t t = DateToTime(date);
  if (t > MrNow32()) {
    MrError(err, -1, "cannot get future data");
    return 0;
  }
  if (!inner_) {
    NotFound(err, code_, codeLen_);
    return 0;
  }
  if (!hasHistory_) {
    MrError(err, -1, "not find his data");
    return 0;
  }
  // With flag 0 a suspension is not carried between entries: 0x80 on the 3rd and a next entry on
  // the 6th give 0 for the 4th. A -1 is returned without an error being written here.
  return MrStatusAt(inst_, history_, StatusCond{0x80, 0}, 1, t);
}

// ---- the queries --------------------------------------------------------------------------------

int32_t CMRInstance::IsStatus(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector,
                              uint32_t time) {
  if (!CheckLoaded(err)) return 0;
  // Zero must become the current time before the walk, which would otherwise place it ahead of the
  // entries.
  if (time == 0) time = MrNow32();
  MrStatusHistory h;
  if (!FindHistory(*this, err, code, codeLen, true, time, &h)) return 0;
  return MrStatusAt(*this, h, cond, selector, time);
}

int32_t CMRInstance::GetFirstStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond,
                                        int32_t selector) {
  if (!CheckLoaded(err)) return 0;
  MrStatusHistory h;
  if (!FindHistory(*this, err, code, codeLen, false, 0, &h)) return 0;
  // Entries ascend, so the first match is the earliest. The condition's flag and the calendar play
  // no part.
  for (uint32_t i = 0; i < h.count; ++i)
    if (MrStatusMatches(h.entries[i], cond, selector)) return static_cast<int32_t>(h.entries[i].ts);
  return 0;
}

int32_t CMRInstance::GetLatestStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond,
                                         int32_t selector, uint32_t time) {
  if (!CheckLoaded(err)) return 0;
  if (time == 0) time = MrNow32();
  MrStatusHistory h;
  if (!FindHistory(*this, err, code, codeLen, true, time, &h)) return 0;
  uint32_t result = 0;
  for (uint32_t i = 0; i < h.count; ++i) {
    const SecHisStatus& e = h.entries[i];
    if (time < e.ts) return cond.flag ? static_cast<int32_t>(result) : 0;
    if (IsTradeDayAt(*this, e.ts) == -1) return 0;
    bool match = MrStatusMatches(e, cond, selector);
    // With the flag set, result is the start of the current matching run; without it, the latest
    // matching entry. For no match, match, match on days 1 to 3, that is day 2 against day 3. A
    // run open since entry 0 has no known start and gives 0.
    if (!match)
      result = 0;
    else if (!cond.flag)
      result = e.ts;
    else if (i > 0 && !MrStatusMatches(h.entries[i - 1], cond, selector))
      result = e.ts;
    if (e.ts == time) break;
  }
  return static_cast<int32_t>(result);
}

int32_t CMRInstance::CountStatusChanges(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond,
                                        int32_t selector, uint32_t start, uint32_t end) {
  if (!CheckLoaded(err)) return 0;
  MrStatusHistory h;
  // Only start is held against the current time; end may lie beyond it.
  if (!FindHistory(*this, err, code, codeLen, true, start, &h)) return 0;
  int32_t n = 0;
  for (uint32_t i = 0; i < h.count; ++i) {
    const SecHisStatus& e = h.entries[i];
    // Skipped entries still serve as predecessors below, so a change at start is judged against
    // the status before it.
    if (e.ts < start) continue;
    if (e.ts > end) break;
    if (IsTradeDayAt(*this, e.ts) == -1) return -1;
    // With the flag set only the beginnings of runs count: no, yes, yes, no, yes gives 2, against
    // 3 without it.
    if (MrStatusMatches(e, cond, selector) &&
        (!cond.flag || (i > 0 && !MrStatusMatches(h.entries[i - 1], cond, selector))))
      ++n;
    if (e.ts == end) break;
  }
  return n;
}

int32_t CMRInstance::CountStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector,
                                     uint32_t start, uint32_t end) {
  if (!CheckLoaded(err)) return 0;
  MrStatusHistory h;
  if (!FindHistory(*this, err, code, codeLen, true, start, &h)) return 0;
  int32_t sum = 0;
  const SecHisStatus* prev = nullptr;
  for (uint32_t i = 0; i < h.count; ++i) {
    const SecHisStatus& e = h.entries[i];
    if (e.ts >= start) {
      // Days between entries hold the earlier entry's status: for entries on days 1 and 5, days 2
      // to 4 are counted. Neighbouring days leave nothing between them.
      if (prev && e.ts - prev->ts > kDay && e.ts < end && MrStatusMatches(*prev, cond, selector)) {
        int32_t gap = GapDays(*this, prev->ts, e.ts);
        if (gap == -1) return -1;
        sum += gap;
      }
      if (end < e.ts) break;
      int32_t day = IsTradeDayAt(*this, e.ts);
      if (day == -1) return -1;
      if (MrStatusMatches(e, cond, selector) && day == 1) ++sum;
      if (e.ts == end) return sum;
    }
    // Entries before start are remembered too, so the status already in force is known.
    prev = &e;
  }
  if (cond.flag == 1 && prev && MrStatusMatches(*prev, cond, selector)) {
    int32_t tail = CountTradeDays(*this, prev->ts + kDay, end);
    if (tail == -1) return -1;
    sum += tail;
  }
  return sum;
}

int32_t CMRInstance::CountLatestStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond,
                                           int32_t selector, uint32_t time) {
  if (!CheckLoaded(err)) return 0;
  if (time == 0) time = MrNow32();
  MrStatusHistory h;
  if (!FindHistory(*this, err, code, codeLen, true, time, &h)) return 0;
  if (h.count == 0) return 0;
  int32_t result = 0;
  const SecHisStatus* prev = nullptr;
  for (uint32_t i = 0; i < h.count; ++i) {
    const SecHisStatus& e = h.entries[i];
    // A non-matching entry resets result, so a positive value means the run is still open at prev
    // and the days between belong to it.
    if (prev && e.ts - prev->ts > kDay && e.ts < time && result > 0) {
      int32_t gap = GapDays(*this, prev->ts, e.ts);
      if (gap == -1) return -1;
      result += gap;
    }
    if (time < e.ts) {
      // The open run is extended from the day after prev up to time. With the flag set and all
      // days trading, matches on days 1 and 3, a next entry on day 6 and time on day 4 give 1, 2,
      // 3, then 4.
      if (result <= 0 || !prev) return result;
      int32_t tail = CountTradeDays(*this, prev->ts + kDay, time);
      return tail == -1 ? -1 : result + tail;
    }
    int32_t day = IsTradeDayAt(*this, e.ts);
    if (day == -1) return -1;
    // A match on a non-trading day neither counts nor breaks the run.
    if (!MrStatusMatches(e, cond, selector))
      result = 0;
    else if (day == 1)
      result = cond.flag ? result + 1 : 1;
    if (e.ts == time || i + 1 == h.count) return result;
    prev = &e;
  }
  return result;
}

int32_t CMRInstance::CountStatusTypeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t statusType,
                                         uint32_t time) {
  if (!CheckLoaded(err)) return 0;
  if (time == 0) time = MrNow32();
  MrStatusHistory h;
  if (!FindHistory(*this, err, code, codeLen, true, time, &h)) return 0;
  uint32_t test;
  // The accepted types equal ComStatus bits that MrStatusAsOf sets, translated here to map1 bits.
  // For 0x4000 only 0x40 is tested, though MrStatusAsOf also raises that bit for 0x80 and 0x100.
  switch (statusType) {
    case 8:
      test = 0x8 | 0x10;
      break;
    case 16:
      test = 0x20;
      break;
    case 0x4000:
      test = 0x40;
      break;
    default:
      return 0;
  }
  int32_t sum = 0;
  const SecHisStatus* prev = nullptr;
  for (uint32_t i = 0; i < h.count; ++i) {
    const SecHisStatus& e = h.entries[i];
    if (prev && e.ts - prev->ts > kDay && sum > 0 && e.ts < time) {
      int32_t gap = GapDays(*this, prev->ts, e.ts);
      if (gap == -1) return -1;
      sum += gap;
    }
    if (time < e.ts) {
      if (sum <= 0 || !prev) return sum;
      int32_t tail = CountTradeDays(*this, prev->ts + kDay, time);
      return tail == -1 ? -1 : sum + tail;
    }
    int32_t day = IsTradeDayAt(*this, e.ts);
    if (day == -1) return -1;
    // Same run counting as CountLatestStatusDays with its flag set, always on map1.
    if (!(e.map1 & test))
      sum = 0;
    else if (day == 1)
      ++sum;
    if (e.ts == time) return sum;
    prev = &e;
  }
  return sum;
}
