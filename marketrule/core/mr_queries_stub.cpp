// Queries of the instance that answer from tables this module already owns, and the queries
// whose real bodies live with the calendar, rule, security, status, block and finance query
// files. Until such a file provides a body, its query answers "Handle Not Init Success" when the
// instance holds no data and "<name> is not supported." (code -1) otherwise, so a caller never
// mistakes a missing query for an empty answer. Move a body out of this file when its query is
// written.
#include <cstring>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"

bool CMRInstance::CheckLoaded(MRERRINF* err) const {
  if (initialised_) return true;
  MrError(err, -1, "Handle Not Init Success");
  return false;
}

namespace {
// Kept for the next query that has no body yet (MR_STUB); none is stubbed today.
[[maybe_unused]] bool NotSupported(const CMRInstance* inst, MRERRINF* err, const char* name) {
  if (inst->CheckLoaded(err)) MrError(err, -1, "%s is not supported.", name);
  return false;
}
}  // namespace

#define MR_STUB(name) \
  do {                \
    NotSupported(this, err, #name); \
  } while (0)

// ---- answered from the instance's own tables ----------------------------------------------------

MarketInfo* CMRInstance::GetMarketList(MRERRINF* err, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  if (!m_ppMarket || m_ppMarket->count == 0) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = static_cast<int32_t>(m_ppMarket->count);
  return reinterpret_cast<MarketInfo*>(m_ppMarket->items);
}

SecInfo* CMRInstance::GetSecInfoList(MRERRINF* err, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  uint64_t n = m_ppSecInfo ? m_ppSecInfo->count : 0;
  if (count) *count = static_cast<int32_t>(n);
  return n ? reinterpret_cast<SecInfo*>(m_ppSecInfo->items) : nullptr;
}

const SecInfo* CMRInstance::FindSecInfo(MRERRINF* err, const char* code, size_t codeLen) {
  if (!CheckLoaded(err)) return nullptr;
  SecInfoInner* inner = FindSecInner(code, codeLen);
  return inner ? inner->security : nullptr;
}

SecInfo* CMRInstance::GetFuturesSecInfoList(MRERRINF* err, int32_t* count) {
  if (!CheckLoaded(err)) return nullptr;
  uint64_t n = m_ppSecInfoFutures ? m_ppSecInfoFutures->count : 0;
  if (count) *count = static_cast<int32_t>(n);
  return n ? reinterpret_cast<SecInfo*>(m_ppSecInfoFutures->items) : nullptr;
}

// ---- not built yet ------------------------------------------------------------------------------

#undef MR_STUB  // file-local: the unity batch's next source must not see it
