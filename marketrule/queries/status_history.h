// Status history of a security, as the status queries, the as-of rebuild of a security record and
// the per-security calendar forms read it.
//
// A history is the run of SecHisStatus records bound to data slot 0 of the security's inner
// record, in ascending time. Every reader goes through MrHistoryOf, which bounds the run by the
// record table, so a group count that does not fit the table is never read past.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"
#include "marketrule/loaders/status_rows.h"

class CMRInstance;
struct SecInfoInner;

struct MrStatusHistory {
  const SecHisStatus* entries = nullptr;
  uint32_t count = 0;
};

// The history of a security; false when it has none (no group bound). The count may be 0.
bool MrHistoryOf(const CMRInstance& inst, const SecInfoInner* inner, MrStatusHistory* out);

// The status test of the queries: the selected mask (selector 1: first mask, else the second)
// shares a bit with the condition's mask.
bool MrStatusMatches(const SecHisStatus& e, StatusCond cond, int32_t selector);

// IsStatus's walk over a history at time t: 1, 0, or -1 when the history cannot answer (no
// entries, no entry before t with the flag set, or an entry's day outside the calendar).
int32_t MrStatusAt(const CMRInstance& inst, const MrStatusHistory& h, StatusCond cond, int32_t selector, uint32_t t);

// Rebuilds rec's listing date, status-flag words (ComStatus, UniStatus) and delisting date
// (GageRatio) as of time t from the history; the type and extended type are the security's own
// (set by the market-rule match at registration).
void MrStatusAsOf(SecInfo* rec, const SecInfoInner* inner, const MrStatusHistory& h, uint32_t t);

// "Was this security suspended on this date": the per-security calendar forms ask it for every day
// of a range, so the security and its history are looked up once. SuspendedOn(date) answers as
// IsStatus(code, {0x80, flag 0}, selector 1, 00:00 China time of date) does, error record included
// ("cannot get future data", "not find: ...", "not find his data" with code -1 and result 0).
class MrSuspensionProbe {
 public:
  MrSuspensionProbe(const CMRInstance& inst, const char* code, size_t codeLen);
  int32_t SuspendedOn(MRERRINF* err, uint32_t date) const;

 private:
  const CMRInstance& inst_;
  const char* code_;
  size_t codeLen_;
  const SecInfoInner* inner_ = nullptr;
  bool hasHistory_ = false;
  MrStatusHistory history_;
};
