/*
 * Sets up a process's shared-memory zones and passes the addresses of the tables inside them from
 * a host to its clients. Init runs the set-up once per process: mode 1 creates the zones, any
 * other mode asks the peer over RPC for their description, checks it and maps them at the same
 * addresses. FillMrInfo then writes an instance's table pointers into a root block, and
 * FetchRootBlock requests such a block, checks each address against the mapped zones and stores
 * the pointers in its own instance. Init must therefore have succeeded before FetchRootBlock can
 * accept a table. The one SetupState, guarded by its mutex, holds the outcome for Init and
 * ProcessMemInfo.
 */
#include "marketrule/core/mr_datamanager.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_rpcmessage.h"
#include "marketrule/core/mr_zone.h"
#include "platform/shm_zone.h"

namespace ruledesk {

namespace {

constexpr const char* kSetPrefix = "ruledesk_";
constexpr uint64_t kUserSpaceEnd = 0x800000000000ull;

struct SetupState {
  // Not recursive: nothing called during the set-up may come back to Init or ProcessMemInfo on the
  // same thread.
  std::mutex mu;  // held for the whole set-up: a second Init waits for it
  bool done = false;
  int result = 0;
  char errText[256] = {};
  IRPC* rpc = nullptr;
  int mode = 0;
  uint64_t zoneSize = 0;
  MemInfo memInfo{};  // host role only
};

// Never destroyed, so a thread that still calls in while the process exits finds a usable mutex.
SetupState& Setup() {
  static SetupState* s = new SetupState();
  return *s;
}

void SetErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the shared errText without locking, so the caller must hold Setup().mu, as Init does
// around both set-up paths. Longer texts are cut to 255 characters.
void SetErr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(Setup().errText, sizeof Setup().errText, fmt, ap);
  va_end(ap);
}

// "ruledesk_<digits>", NUL-terminated within the field.
bool ValidSetName(const char* name, size_t field) {
  const size_t n = strnlen(name, field);
  const size_t p = std::strlen(kSetPrefix);
  // n == field means that no NUL was found inside the field. "ruledesk_123" gives n = 12 and p = 9
  // and passes; "ruledesk_" alone has n == p and fails.
  if (n == field || n <= p || n > 31 || std::strncmp(name, kSetPrefix, p) != 0) return false;
  for (size_t i = p; i < n; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Removes zone sets of this user whose creating process is gone.
void RemoveStaleSets() {
  const size_t p = std::strlen(kSetPrefix);
  for (const std::string& name : plat::ShmListOwn(kSetPrefix)) {
    // For "ruledesk_4321#0" the digits between prefix and '#' are "4321", the creator's pid. Names
    // of another shape are left alone.
    const size_t hash = name.find('#');
    if (hash == std::string::npos || hash == p) continue;
    const std::string digits = name.substr(p, hash - p);
    // At most 9 digits keeps the value below 2^31, so neither strtol nor the cast to pid_t can
    // change it into another process's id.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    if (pid > 0 && pid != getpid() && !plat::ProcessAlive(static_cast<pid_t>(pid))) plat::ShmUnlink(name);
  }
}

void AtExitRemoveNames() { RemoveOwnZoneNames(); }

int HostSetup(SetupState& s) {
  char text[256] = {};
  if (mpu_init(text, sizeof text) != 0) {
    SetErr("mpu init failed");
    return 500;
  }
  RemoveStaleSets();
  // Registered before the first zone is opened, so the handler is in place even when a later
  // OpenZone fails. It runs on normal exit only; sets left by a killed process wait for a later
  // host's RemoveStaleSets.
  std::atexit(AtExitRemoveNames);
  MemInfo& mi = s.memInfo;
  std::memset(&mi, 0, sizeof mi);
  // The pid is filled in before the zones exist, so a non-zero pid alone does not mean success;
  // ProcessMemInfo tests the result as well.
  mi.pid = getpid();
  mi.base = kZoneBase;
  mi.zoneSize = s.zoneSize;
  mi.zoneCount = kZoneCount;
  std::snprintf(mi.name, sizeof mi.name, "%s%llu", kSetPrefix, static_cast<unsigned long long>(mi.pid));
  // Handed to OpenZone by address for each zone; this loop does not advance it itself, unlike the
  // one in ClientSetup.
  auto* next = reinterpret_cast<uint8_t*>(mi.base);
  for (uint64_t i = 0; i < mi.zoneCount; ++i) {
    Zone zone;
    zone.size = s.zoneSize;
    zone.name = std::string(mi.name) + "#" + std::to_string(i);
    if (OpenZone(text, sizeof text, &next, &zone) != 0) {
      SetErr("%s", text);
      return 500;
    }
  }
  return 0;
}

int ClientSetup(SetupState& s) {
  bool made = false;
  // A null answer has two causes, told apart by made: the request could not be created, or the
  // call gave nothing back.
  IRPCMessage* answer = SendRootRequest(s.rpc, "qmxmr/meminfo", &made);
  if (!made) {
    SetErr("Request failed");
    return 500;
  }
  if (!answer) {
    SetErr("InvokeSync failed");
    return 500;
  }
  MemInfo mi{};
  const bool ok = answer->ErrNO() == 0 && answer->Data() && answer->Size() >= kMemInfoSize;
  if (!ok) {
    // The text is formatted before Release because ErrMsg points into the answer.
    SetErr("InvokeSync failed(%d,%s)", answer->ErrNO(), answer->ErrMsg() ? answer->ErrMsg() : "");
    answer->Release();
    return 500;
  }
  std::memcpy(&mi, answer->Data(), sizeof mi);
  answer->Release();
  // The peer's record names operating-system objects and addresses: check it before use.
  const uint64_t span = mi.zoneCount * mi.zoneSize;
  // The order of the tests matters: zoneCount is bounded before span is relied on, and base is
  // known to be below kUserSpaceEnd before it is subtracted, so the subtraction cannot wrap. A
  // base of 0x7fffffff0000 leaves room for 0x10000 bytes.
  if (mi.zoneCount < 1 || mi.zoneCount > kMaxZones || mi.zoneSize != s.zoneSize || mi.pid <= 0 ||
      !ValidSetName(mi.name, sizeof mi.name) || mi.base == 0 || (mi.base & (kSlabPageSize - 1)) != 0 ||
      mi.base >= kUserSpaceEnd || span > kUserSpaceEnd - mi.base) {
    SetErr("invalid shared-memory description(%llu,%llu,%.31s)", static_cast<unsigned long long>(mi.zoneCount),
           static_cast<unsigned long long>(mi.zoneSize), ValidSetName(mi.name, sizeof mi.name) ? mi.name : "?");
    return 500;
  }
  char text[256] = {};
  if (mpu_init(text, sizeof text) != 0) {
    SetErr("mutil process init failed");
    return 500;
  }
  if (mi.pid == getpid()) {
    // The host runs in this very process: its zones are already mapped here.
    if (ZoneCount() == 0 || ZoneAt(0)->name != std::string(mi.name) + "#0") {
      SetErr("shared zone set \"%.31s\" is not mapped in this process", mi.name);
      return 500;
    }
    return 0;
  }
  auto* next = reinterpret_cast<uint8_t*>(mi.base);
  // Zones must lie back to back from the host's base, in index order, because the tables hold
  // absolute addresses that are used here unchanged.
  for (uint64_t i = 0; i < mi.zoneCount; ++i) {
    const std::string name = std::string(mi.name) + "#" + std::to_string(i);
    if (MrMapClientZone(text, sizeof text, name, mi.zoneSize, next) != 0) {
      SetErr("%s", text);
      return 500;
    }
    next += mi.zoneSize;
  }
  return 0;
}

// Item size of each MrInfo table entry (0: entry 0, the bucket count).
constexpr size_t kEntryItemSize[56] = {
    0,   28,  134, 800012, 196, 196, 196,  196, 196, 196, 12,  20,  280, 24,  20,  28,  20,  18,  8,
    49,  184, 1960, 112,  1636, 8356, 8,  80,  8,   12,  44,  21144, 500, 40, 12, 5,   44,  76,  12,
    68,  12,  56,  12,    16,   56,  52,  50,  32,  12,  44,  440, 296,  632, 384, 752, 230, 112};

// Indexed by MrInfo entry number, in step with kEntryItemSize: a table added or moved in one must
// be in the other, and host and client must agree on the order. Entry 0 is a number, not a table,
// so its slot is null and loops start at 1.
PPtrTable* CMRInstance::* const kEntrySlot[56] = {
    nullptr,
    &CMRInstance::m_ppStructInfo,
    &CMRInstance::m_ppMarket,
    &CMRInstance::m_ppMarketSec,
    &CMRInstance::m_ppMarketType,
    &CMRInstance::m_ppMarketTypeEx,
    &CMRInstance::m_ppComStatus,
    &CMRInstance::m_ppUniStatus,
    &CMRInstance::m_ppSubTypes,
    &CMRInstance::m_ppMiscTypeNames,
    &CMRInstance::m_ppExchMarketRules,
    &CMRInstance::m_ppCodePrefixRule,
    &CMRInstance::m_ppTimeRules,
    &CMRInstance::m_ppPriceLimits,
    &CMRInstance::m_ppDecimalRules,
    &CMRInstance::m_ppQtyRules,
    &CMRInstance::m_ppFeeRules,
    &CMRInstance::m_ppEarnestRules,
    &CMRInstance::m_ppTables,
    &CMRInstance::m_ppSecInfoHashNode,
    &CMRInstance::m_ppSecInfo,
    &CMRInstance::m_ppSecInfoInner,
    &CMRInstance::m_ppBlockSecRule,
    &CMRInstance::m_ppExcgSecRule,
    &CMRInstance::m_ppBlock,
    &CMRInstance::m_ppBlockTree,
    &CMRInstance::m_ppBlockSec,
    &CMRInstance::m_ppBlockSecCache,
    &CMRInstance::m_ppSecWeightsCache,
    &CMRInstance::m_ppHistBlocks,
    &CMRInstance::m_ppMiscTypes,
    &CMRInstance::m_ppBaseFinData,
    &CMRInstance::m_ppSecRef,
    &CMRInstance::m_ppSecRefData,
    &CMRInstance::m_ppTradeDay,
    &CMRInstance::m_ppIndustry,
    &CMRInstance::m_ppStkNames,
    &CMRInstance::m_ppStkNamesData,
    &CMRInstance::m_ppXrxdex,
    &CMRInstance::m_ppXrxdexData,
    &CMRInstance::m_ppShareChange,
    &CMRInstance::m_ppShareChangeData,
    &CMRInstance::m_ppTimeStatus,
    &CMRInstance::m_ppSpecialZDF,
    &CMRInstance::m_ppSpecialFee,
    &CMRInstance::m_ppSpecialEarnest,
    &CMRInstance::m_ppSecHisStatus,
    &CMRInstance::m_ppHisSecData,
    &CMRInstance::m_ppSecStatusTS,
    &CMRInstance::m_ppFinanceCoreBS,
    &CMRInstance::m_ppFinanceCoreISCF,
    &CMRInstance::m_ppFinanceProBS,
    &CMRInstance::m_ppFinanceProIS,
    &CMRInstance::m_ppFinanceProCF,
    &CMRInstance::m_ppETFInfo,
    &CMRInstance::m_ppETFMembers,
};

// The header of the table at addr, read without touching the mapping; true when the table lies
// inside a mapped zone with a consistent header.
bool TableConsistent(uint64_t addr, size_t itemSize, PPtrTable* head) {
  const auto* t = reinterpret_cast<const PPtrTable*>(addr);
  if (!ZoneRead(t, head, sizeof *head)) return false;
  // The items must follow the header directly, which also shows that the table is seen at the
  // address it was built for.
  if (head->items != reinterpret_cast<const uint8_t*>(t) + sizeof(PPtrTable) || head->count > head->capacity)
    return false;
  // Dividing first keeps the product below from wrapping: 2^61 items of 8 bytes would come to 0 in
  // 64 bits and look like an empty table. itemSize must not be 0.
  if (head->capacity > (kZoneSize / itemSize)) return false;
  return InZones(t, sizeof(PPtrTable) + head->capacity * itemSize);
}

}  // namespace

int CDataManager::Init(char* errText, size_t errLen, void*, IRPC* rpc, int mode, uint64_t zoneSize) {
  rpc_ = rpc;
  SetupState& s = Setup();
  std::lock_guard<std::mutex> lock(s.mu);
  s.rpc = rpc;
  s.mode = mode;
  s.zoneSize = zoneSize;
  // Only the first call does the work. Later calls get its stored result, a failure included,
  // whatever mode or size they pass.
  if (!s.done) {
    try {
      s.result = mode == 1 ? HostSetup(s) : ClientSetup(s);
    } catch (...) {
      SetErr("shared-memory set-up failed");
      s.result = 500;
    }
    s.done = true;
  }
  if (s.result != 0 && errText && errLen) mpu_snprintf(errText, errLen, "dm init failed(%d,%s)", s.result, s.errText);
  return s.result;
}

// Gives the description of the zones this process hosts, or all zeros before set-up, after a
// failed one, or in a client, whose memInfo.pid stays 0. Waits while an Init is running.
void ProcessMemInfo(MemInfo* out) {
  SetupState& s = Setup();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.done && s.result == 0 && s.memInfo.pid != 0)
    std::memcpy(out, &s.memInfo, sizeof *out);
  else
    std::memset(out, 0, sizeof *out);
}

// The caller owns the returned answer and must release it; the request is released here. With a
// null rpc, made is true and the answer null.
IRPCMessage* SendRootRequest(IRPC* rpc, const char* funcName, bool* made) {
  *made = false;
  CRPCMessage* req = CreateRpcRequest(1, nullptr, "ruledeskClient", "");
  if (!req) return nullptr;
  *made = true;
  req->SetMsgType(0);
  IRPCMessage* answer = rpc ? rpc->InvokeSync(funcName, req) : nullptr;
  req->Release();
  return answer;
}

// All checks come before the first change to inst, so a refused block leaves its table pointers as
// they were. err->code stays 0 on success.
void FetchRootBlock(CMRInstance& inst, MRERRINF* err) {
  err->code = 0;
  if (!inst.rpc()) {
    MrError(err, 400, "RPCPRT IS NULL");
    return;
  }
  bool made = false;
  IRPCMessage* answer = SendRootRequest(inst.rpc(), "qmxmr/mrinfo", &made);
  if (!made) {
    MrError(err, -7, "获取共享内存地址失败");
    return;
  }
  if (!answer) {
    MrError(err, 500, "获取共享内存地址失败");
    return;
  }
  if (answer->ErrNO() != 0 || !answer->Data() || answer->Size() < kMrInfoSize) {
    MrError(err, 500, "获取共享内存地址失败(%d,%s,%d,%d)", answer->ErrNO(), answer->ErrMsg() ? answer->ErrMsg() : "",
            static_cast<int>(answer->Size()), static_cast<int>(kMrInfoSize));
    answer->Release();
    return;
  }
  MrInfo info;
  std::memcpy(&info, answer->Data(), sizeof info);
  answer->Release();
  // Every address must be a table inside the mapped zones; the bucket count must be the hash
  // table's own size.
  PPtrTable buckets{};
  for (size_t i = 1; i < 56; ++i) {
    // Zero means that the host has no such table; the slot then becomes null.
    if (info.entries[i] == 0) continue;
    PPtrTable head{};
    if (!TableConsistent(info.entries[i], kEntryItemSize[i], i == 18 ? &buckets : &head)) {
      MrError(err, 500, "获取共享内存地址失败(table %zu at %#llx is not in the shared zones)", i,
              static_cast<unsigned long long>(info.entries[i]));
      return;
    }
  }
  if (info.entries[18]) {
    // Entry 18 is the hash table, whose header is kept in buckets. A block that states 1024
    // buckets needs both capacity and count to be 1024; without the table the stated number must
    // be 0.
    if (buckets.capacity != info.entries[0] || buckets.count != info.entries[0]) {
      MrError(err, 500, "获取共享内存地址失败(bucket count %llu)", static_cast<unsigned long long>(info.entries[0]));
      return;
    }
  } else if (info.entries[0] != 0) {
    MrError(err, 500, "获取共享内存地址失败(bucket count %llu)", static_cast<unsigned long long>(info.entries[0]));
    return;
  }
  inst.AttachSharedTables(info.entries[0]);
  for (size_t i = 1; i < 56; ++i) inst.*kEntrySlot[i] = reinterpret_cast<PPtrTable*>(info.entries[i]);
}

size_t MrInfoItemSize(size_t entry) { return entry > 0 && entry < 56 ? kEntryItemSize[entry] : 0; }

// The host's side of FetchRootBlock: entry numbers and slots match the loop there. Does nothing
// when the instance has no root block.
void FillMrInfo(CMRInstance& inst) {
  MrInfo* info = inst.mrInfo();
  if (!info) return;
  info->entries[0] = inst.bucketCount();
  for (size_t i = 1; i < 56; ++i) info->entries[i] = reinterpret_cast<uint64_t>(inst.*kEntrySlot[i]);
  info->entries[9] = 0;  // the misc-type name list is never published
}

}  // namespace ruledesk
