// The instance's side of the shared-memory modes: the set-up step of Init, and the two handle
// queries that give a host's records to the process answering "qmxmr/meminfo" and "qmxmr/mrinfo".
#include <cstring>

#include "marketrule/core/mr_datamanager.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_zone.h"

namespace {
// A client never allocates in the host's zones, also when the host runs in its own process.
void* NoTableAlloc(size_t) { return nullptr; }
void NoTableFree(void*) {}
}  // namespace

bool CMRInstance::InitSharedMode(MRERRINF* err) {
  if (initMode_ != 1 && initMode_ != 2) {
    MrError(err, -1, "InitMode %d is not supported", initMode_);
    return false;
  }
  tableAlloc_ = initMode_ == 1 ? ruledesk::ZoneAlloc : NoTableAlloc;
  tableFree_ = initMode_ == 1 ? ruledesk::ZoneFree : NoTableFree;
  int r = dataManager_.Init(err->msg, sizeof err->msg, nullptr, rpc_, initMode_, ruledesk::kZoneSize);
  if (r != 0) {
    err->code = r > 0 ? -r : r;
    return false;
  }
  if (initMode_ == 1) {
    mrInfo_ = static_cast<MrInfo*>(callerMalloc_(sizeof(MrInfo)));
    if (!mrInfo_) {
      MrError(err, -7, "NOMEMORY");
      return false;
    }
    std::memset(mrInfo_, 0, sizeof(MrInfo));
    return true;
  }
  ruledesk::FetchRootBlock(*this, err);
  if (err->code != 0) {
    if (err->code > 0) err->code = -err->code;
    return false;
  }
  return true;
}

void CMRInstance::GetMemInfo(MRERRINF* err, MemInfo* out) {
  if (!CheckLoaded(err)) return;
  if (!out) {
    MrError(err, -1, "Error: Param Is NULL");
    return;
  }
  ruledesk::ProcessMemInfo(out);
}

MrInfo* CMRInstance::GetMrInfo(MRERRINF* err) {
  if (!CheckLoaded(err)) return nullptr;
  if (initMode_ == 1) ruledesk::FillMrInfo(*this);  // the tables as they are now (after a reload too)
  return mrInfo_;
}
