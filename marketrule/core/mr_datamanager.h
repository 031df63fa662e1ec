// ruledesk::CDataManager: the shared-memory side of a market-rule instance in the multi-process
// mode. A member of every instance; the state it manages is one per process.
//
// Host (InitMode 1): once per process, creates the zone set "ruledesk_<pid>" (six zones of 1 GiB
// from 0x47247E00000; the names are removed at exit, and sets left by processes that are gone are
// removed first) and fills the process's MemInfo. Client (InitMode 2): once per process, asks the
// peer for its MemInfo ("qmxmr/meminfo") through the instance's IRPC, checks it and maps the
// host's zones at the host's addresses (nothing when the host is this very process). The set-up
// runs once: a later Init, in any mode and from any instance, waits for a set-up in progress and
// reports its stored result; a failed set-up is never retried.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"
#include "rpc/rpc_interface.h"

class CMRInstance;

namespace ruledesk {

constexpr uint64_t kZoneBase = 0x47247E00000ull;
constexpr uint64_t kZoneSize = 0x40000000ull;
constexpr uint64_t kZoneCount = 6;
constexpr size_t kMemInfoSize = 72;
constexpr size_t kMrInfoSize = 448;

class CDataManager {
 public:
  // Stores rpc and runs the set-up of mode once per process; returns the set-up's result (0 or
  // 500). On failure errText gets "dm init failed(<result>,<text>)". log is unused (may be null).
  int Init(char* errText, size_t errLen, void* log, IRPC* rpc, int mode, uint64_t zoneSize);
  IRPC* rpc() const { return rpc_; }

 private:
  IRPC* rpc_ = nullptr;
};

// The process's MemInfo: filled in a host process, zeros elsewhere.
void ProcessMemInfo(MemInfo* out);

// The client's "qmxmr/mrinfo" request: copies the host's 56 entries into the instance after
// checking them (every table address inside a mapped zone with a consistent header). Sets
// err->code to 0, -7, 400 or 500 with the text.
void FetchRootBlock(CMRInstance& inst, MRERRINF* err);

// Fills the host instance's MrInfo block from its table slots (after loading).
void FillMrInfo(CMRInstance& inst);

// Item size of the table of MrInfo entry i (1 to 55); 0 otherwise.
size_t MrInfoItemSize(size_t entry);

// Sends a "qmxmr/*" request through rpc; the answer (new reference) or null. *made is false when
// the request message could not be created.
IRPCMessage* SendRootRequest(IRPC* rpc, const char* funcName, bool* made);

}  // namespace ruledesk
