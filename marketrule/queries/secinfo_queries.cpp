// Security queries of the handle: a market's security list (slot 13), the modify placeholder (34),
// a security as of a time (35) and the security list of a past time (43).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "marketrule/DayFacts.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/queries/futures_contracts.h"
#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/rules_queries.h"
#include "marketrule/queries/status_history.h"

namespace {

// The run of a group that lies inside its table (items of itemSize bytes); 0 when it does not.
int32_t GroupCount(const SecDataGroup* g, const PPtrTable* table, size_t itemSize) {
  if (!g || !g->first || g->count <= 0) return 0;
  if (!table) return g->count;
  auto* first = static_cast<const uint8_t*>(g->first);
  const uint8_t* begin = table->items;
  const uint8_t* end = begin + table->count * itemSize;
  if (first < begin || first >= end || (first - begin) % itemSize != 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(g->count, (end - first) / static_cast<int64_t>(itemSize)));
}

}  // namespace

SecInfo** CMRInstance::GetMarketSecList(MRERRINF* err, int32_t marketId, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  if (!m_ppMarketSec) {
    if (count) *count = 0;
    return nullptr;
  }
  for (uint64_t i = 0; i < m_ppMarketSec->count; ++i) {
    auto* list = TableAt<MarketSecList>(m_ppMarketSec, i);
    if (!list->market || list->market->id != marketId) continue;
    if (count) *count = static_cast<int32_t>(std::min<uint32_t>(list->count, 100000));
    return list->secs;
  }
  return nullptr;
}

void CMRInstance::ModifySecInfo(MRERRINF* err, SecInfo*, int32_t modifyType) {
  if (!CheckLoaded(err)) return;
  if (modifyType < 0 || modifyType > 2) MrError(err, -1, "not support modify type: %d", modifyType);
}

void CMRInstance::GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t time) {
  if (!CheckLoaded(err)) return;
  if (!io) {
    MrError(err, -1, "not find: %s", "");
    return;
  }
  uint32_t now = MrNow32();
  if (time == 0) time = now;
  size_t codeLen = strnlen(io->code, sizeof(io->code) - 1);
  io->code[codeLen] = '\0';
  io->MarketId = MarketIdOfCode(io->code);
  uint32_t date = static_cast<uint32_t>(DateOfTime(time));

  // A futures market's contracts are generated from their code rules rather than listed.
  if (dayfacts::IsFuturesLabel(std::string_view(io->code, codeLen))) {
    SecInfo c;
    if (!FuturesContractAt(err, io->code, codeLen, static_cast<int32_t>(io->MarketId), static_cast<int32_t>(date),
                           &c))
      return;
    io->SecurityType = 80;
    io->ListDate = c.ListDate;
    io->GageRatio = c.GageRatio;
    // The name the rules give the contract ("沪铜2405", "沪铜主连"), which no name change of the
    // table holds.
    MrCopyText(io->name, sizeof(io->name), c.name, sizeof(c.name));
    return;
  }

  if (time > now) {
    MrError(err, -1, "cannot get future data");
    return;
  }
  const SecInfoInner* inner = FindSecInner(io->code, codeLen);
  if (!inner) {
    MrError(err, -1, "not find: %.*s", static_cast<int>(codeLen), io->code);
    return;
  }
  // The name in force at the date: the last name change executed on or before it.
  auto* names = static_cast<const SecDataGroup*>(inner->data[kSlotStkNames]);
  int32_t nameCount = GroupCount(names, m_ppStkNames, sizeof(StkName));
  for (int32_t i = 0; i < nameCount; ++i) {
    const StkName& n = static_cast<const StkName*>(names->first)[i];
    if (n.exec_date <= date) MrCopyText(io->name, sizeof(io->name), n.new_name, sizeof(n.new_name));
  }
  MrStatusHistory h;
  if (MrHistoryOf(*this, inner, &h)) MrStatusAsOf(io, inner, h, time);
}

bool CMRInstance::FuturesContractAt(MRERRINF* err, const char* code, size_t codeLen, int32_t marketId,
                                    int32_t date, SecInfo* out) {
  const bool keeps = !sharesHostTables();
  uint64_t forgotten = 0;  // the forgettings before this query read the tables
  if (keeps) {
    std::lock_guard<std::mutex> lock(keptContractsLock_);
    const auto it = keptContracts_.find(std::string(code, codeLen));
    if (it != keptContracts_.end() && it->second.date == date) {
      *out = it->second.record;
      return true;
    }
    forgotten = keptForgotten_;
  }
  // The product is that of the code's rule entry (its shortest prefix: sqau for sqau2406 and for
  // the continuous code sqaul8), else the part between the label and the first digit; contracts
  // and continuous codes are generated for the date and the one with the same code answers.
  char product[16] = {0};
  const MarketRuleEntry* entry = RuleEntryByCode(*this, code, codeLen);
  size_t p = 2;
  if (entry && futures::ProductOf(entry, product, nullptr) && std::strlen(product) > 2 &&
      std::strncmp(product, code, std::strlen(product)) == 0) {
    p = std::strlen(product);
  } else {
    while (p < codeLen && !(code[p] >= '0' && code[p] <= '9')) ++p;
  }
  if (p == 2 || p >= codeLen) {
    MrError(err, -404, "not find: %s", code);
    return false;
  }
  SecInfo contracts[100];
  int64_t n = GetFutureContractsByProduct(err, marketId, code + 2, p - 2, contracts, 100, date);
  if (err->code < 0) return false;
  for (int64_t i = 0; i < std::min<int64_t>(n, 100); ++i) {
    const SecInfo& c = contracts[i];
    if (strnlen(c.code, sizeof(c.code)) == codeLen && std::memcmp(c.code, code, codeLen) == 0) {
      *out = c;
      if (beforeKeeping_) beforeKeeping_(*this);
      if (keeps) {
        // Not when the tables changed meanwhile: the record may be of the tables before.
        std::lock_guard<std::mutex> lock(keptContractsLock_);
        if (keptForgotten_ == forgotten)
          keptContracts_[std::string(code, codeLen)] = KeptContract{date, c};
      }
      return true;
    }
  }
  MrError(err, -404, "not find: %s", code);
  return false;
}

void CMRInstance::ForgetKeptAnswers() {
  std::lock_guard<std::mutex> lock(keptContractsLock_);
  keptContracts_.clear();
  ++keptForgotten_;
}

void CMRInstance::GetHisSecList(MRERRINF* err, SecInfo** out, uint32_t outCount, uint32_t time, SecInfo** base,
                                int32_t baseTime) {
  if (!CheckLoaded(err)) return;
  if (time > MrNow32()) {
    MrError(err, -1, "cannot get future data");
    return;
  }
  if (!out || outCount == 0) return;
  if (baseTime != 0 && base) {
    for (uint32_t i = 0; i < outCount && base[i]; ++i)
      if (base[i]->index < outCount) out[base[i]->index] = base[i];
  }
  if (!m_ppTimeStatus || !m_ppSecStatusTS) return;
  auto* recBegin = reinterpret_cast<SecStatusTS*>(m_ppSecStatusTS->items);
  auto* recEnd = recBegin + m_ppSecStatusTS->count;
  for (uint64_t s = 0; s < m_ppTimeStatus->count; ++s) {
    const auto* snap = TableAt<TimeStatus>(m_ppTimeStatus, s);
    if (static_cast<int64_t>(snap->ts) <= static_cast<int64_t>(baseTime)) continue;
    if (snap->ts > time) break;
    if (snap->first >= recBegin && snap->first < recEnd && snap->count > 0) {
      int64_t n = std::min<int64_t>(snap->count, recEnd - snap->first);
      for (int64_t k = 0; k < n; ++k) {
        const SecStatusTS& r = snap->first[k];
        SecInfo* sec = FindSecInfoByCode(r.code);
        if (!sec || sec->index >= outCount) continue;
        out[sec->index] = (r.map1 & (0x2 | 0x4)) ? nullptr : sec;
      }
    }
    if (snap->ts == time) break;
  }
}
