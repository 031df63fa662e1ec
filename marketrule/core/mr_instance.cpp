/*
 * Loads market rules, securities, blocks and finance data into in-memory tables, indexes the
 * securities by code, and releases everything again. Init sets the allocators and the
 * configuration, then LoadData runs loaders in a fixed order through RunStep and post-processes
 * their output: blocks are packed and sorted, finance and fund rows are bound to their securities.
 * Securities enter through AddSecInner, which ties together the record, its inner record, the hash
 * chain and the market lists. Negative codes in err stop a load, while positive ones are warnings
 * that let it continue. The security tables have a fixed capacity, so registrations that found no
 * room are counted and turned into an error after each step. A process-wide set of live instances
 * decides whether a raw pointer may still be given a new reference.
 */
#include "marketrule/core/mr_instance.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>

#include "marketrule/core/mr_datamanager.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/loaders/secmaster_rows.h"
#include "marketrule/queries/futures_contracts.h"
#include "marketrule/queries/rule_blocks.h"
#include "marketrule/queries/rules_queries.h"
#include "platform/china_time.h"

namespace {

// Guards the set of live instances and also the step in which a reference count drops to zero. It
// is not recursive, so nothing that destroys an instance may run while it is held.
std::mutex g_liveMutex;
// The function-local static is built on first use, so an instance created during static
// initialisation of another source file still finds a constructed set.
std::set<const void*>& LiveSet() {
  static std::set<const void*> live;
  return live;
}

// steady_clock does not jump when the system time is set, so the printed durations cannot turn
// negative.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Creates each missing level of the path in turn. For /a/b the prefixes are /, /a/ and /a/b/, and
// the first is skipped because the root need not be made. Backslashes count as separators.
bool CreateUserDirectory(const std::string& raw) {
  std::string path = raw;
  std::replace(path.begin(), path.end(), '\\', '/');
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::string prefix;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    prefix += path.substr(start, end - start);
    prefix += '/';
    if (prefix != "/" && !(stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      // EEXIST is accepted because another process may have created the level between the stat and
      // the mkdir.
      if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    start = end + 1;
  }
  return true;
}

// True when a regular file (or anything but a directory) can be opened for reading.
bool FileExists(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The check uses the descriptor just opened, so it describes the same file even if the path is
  // replaced meanwhile. Opening alone is not enough, since a directory can also be opened
  // read-only.
  bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  return ok;
}

// Names the internal steps for RunStep's error text. Steps have no data file row from which a name
// could be taken.
const char* StepName(int32_t id) {
  switch (id) {
    case kStepCodeTable: return "code table registration";
    case kStepBlockTables: return "block tables";
    case kStepGenerateFutures: return "futures contract generation";
    case kStepContinuousContracts: return "continuous contracts";
    case kStepCreateUserXml: return "user XML creation";
    case kStepCreateUserDb: return "user database creation";
    case kStepOpenUserDb: return "user database migration";
    default: return "data set";
  }
}

// MurmurHash3 in its 32-bit x86 form. The result picks the bucket in tables that several processes
// may share, so any change to constants or steps must reach all of them together. A key of 7 bytes
// gives one 4-byte block and a tail of 3.
uint32_t Murmur3_32(const uint8_t* data, size_t len, uint32_t seed) {
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  size_t nblocks = len / 4;
  for (size_t i = 0; i < nblocks; ++i) {
    uint32_t k;
    // Copying avoids an unaligned read, as the key may start at any address. The value follows the
    // machine's byte order, and so does the hash.
    std::memcpy(&k, data + i * 4, 4);
    k *= c1;
    k = (k << 15) | (k >> 17);
    k *= c2;
    h ^= k;
    h = (h << 13) | (h >> 19);
    h = h * 5 + 0xe6546b64;
  }
  const uint8_t* tail = data + nblocks * 4;
  uint32_t k1 = 0;
  // The cases fall through on purpose: a tail of 3 bytes adds bytes 2, 1 and 0, and the mixing
  // into h happens once, in case 1. A length divisible by 4 skips the tail entirely.
  switch (len & 3) {
    case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = (k1 << 15) | (k1 >> 17);
      k1 *= c2;
      h ^= k1;
  }
  // Adding the length separates keys that differ only in trailing zero bytes; the shifts and
  // multiplications after it spread each input bit over the result.
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

// Security codes are ASCII: the hash and the comparison fold its letters alone, whatever the
// process's locale (the same in every process that shares the tables).
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Both arguments must have n readable bytes, since there is no stop at a terminator. Callers
// compare the lengths first.
bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace

// ---- construction, count, live registry ---------------------------------------------------------

CMRInstance::CMRInstance() : loaders_(&MrCurrentLoaders()) {
  // The tag is set before the instance enters the set, because AddRefIfLive checks it on anything
  // it finds there.
  typeTag_ = kTypeTag;
  std::lock_guard<std::mutex> lock(g_liveMutex);
  LiveSet().insert(this);
}

CMRInstance::~CMRInstance() {
  {
    // The inner scope ends the lock before the tables are freed, so the lengthy release does not
    // block other instances. When ReleaseRef led here the entry is already gone and the erase does
    // nothing.
    std::lock_guard<std::mutex> lock(g_liveMutex);
    LiveSet().erase(this);
  }
  ReleaseTables();
  CloseLinks();
  typeTag_ = 0;
}

// Returns the new count. It takes no lock, so the caller must already hold a reference; a pointer
// of unknown state goes through AddRefIfLive.
int32_t CMRInstance::AddRefCount() { return refcount_.fetch_add(1) + 1; }

// The decrement and the removal from the live set happen under one lock, so AddRefIfLive sees the
// instance either with a positive count or not at all. The count is kept in a local because the
// object is gone after the delete.
int32_t CMRInstance::ReleaseRef() {
  int32_t n;
  {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    n = refcount_.fetch_sub(1) - 1;
    if (n == 0) LiveSet().erase(this);
  }
  // The delete must come after the lock is released: the destructor locks the same mutex and would
  // otherwise block forever.
  if (n == 0) delete this;
  return n;
}

// The answer can be outdated as soon as the lock is released. To go on using the instance, call
// AddRefIfLive, which tests and adds the reference in one locked step.
bool CMRInstance::IsLive(const void* p) {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  return LiveSet().count(p) != 0;
}

bool CMRInstance::AddRefIfLive(const void* p) {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  // Until this lookup succeeds the pointer is only compared, never read, so a dangling value can
  // be passed in.
  if (!LiveSet().count(p)) return false;
  auto* inst = static_cast<CMRInstance*>(const_cast<void*>(p));
  if (inst->typeTag_ != kTypeTag || inst->refcount_.load() <= 0) return false;
  inst->refcount_.fetch_add(1);
  return true;
}

// ---- initialisation ------------------------------------------------------------------------------

void CMRInstance::Init(MRERRINF* err, const INITREQ* request, int32_t appType, mr_malloc_func mallocFunc,
                       mr_free_func freeFunc) {
  auto start = std::chrono::steady_clock::now();
  MrClear(err);
  // The mode and the allocators are stored first, because InitSharedMode, the tables and the
  // configuration block all depend on them.
  initMode_ = request->InitMode;
  callerMalloc_ = mallocFunc;
  callerFree_ = freeFunc;
  // Tables start out on the caller's allocator, yet through a separate pair of pointers. Table
  // memory must be freed with tableFree_ and configuration, links and mrInfo_ with callerFree_.
  tableAlloc_ = mallocFunc;
  tableFree_ = freeFunc;
  rpc_ = request->RpcClient;
  if (initMode_ != 0 && !InitSharedMode(err)) return;
  config_ = static_cast<INITREQ*>(callerMalloc_(sizeof(INITREQ)));
  if (!config_) {
    MrError(err, -7, "NOMEMORY");
    return;
  }
  // Zeroing makes each path in the configuration an empty string until LoadData fills it in. In
  // mode 2 LoadData does not run from here, so BaseDate stays 0 as well.
  std::memset(config_, 0, sizeof(INITREQ));
  appType_ = appType;
  if (initMode_ != 2) {  // a client reads the host's tables, its struct-size registry included
    InitStructInfo(err);
    if (err->code < 0) return;
    LoadData(err, request, appType);
    if (err->code < 0) return;
  }
  // Reached only when no step left a negative code. ReloadData refuses to work until this flag is
  // set.
  initialised_ = true;
  PrintMessage("0) Init Handler Use Time: %lld ms \n", static_cast<long long>(ElapsedMs(start)));
}

// Checks the copied configuration, so LoadData has to fill config_ before calling it. Only
// negative codes count as failure; the user directory case leaves a text behind while the load
// goes on.
void CMRInstance::CheckParams(MRERRINF* err) {
  err->code = 0;
  if (!config_) {
    MrError(err, -1, "Error: Param Is NULL");
    return;
  }
  if (config_->RuleFilePath[0] == '\0') {
    MrError(err, -1, "Error: RuleFilePath Cannot Be Null");
    return;
  }
  if (config_->UserPath[0] != '\0' && !CreateUserDirectory(config_->UserPath)) {
    MrErrorText(err, "用户目录不存在，创建失败:%s", config_->UserPath);  // code stays 0
  }
  const AppTypeRow* row = FindAppTypeRow(appType_);
  if (!row) {
    MrError(err, -1, "Error: Not Support The AppType:%d", appType_);
    return;
  }
  // The required list ends at the first id that is not positive, or after kIdListMax entries.
  for (int i = 0; i < kIdListMax && row->required[i] > 0; ++i) {
    int32_t kind = kKindNone;
    // This call does more than build a path: for a user-directory file that is missing it runs the
    // creating step, which is why the existence test below comes after it.
    std::string path = GetDataFilePath(err, row->required[i], &kind);
    // A finance pattern is not the name of one file, and an unknown id leaves the kind at
    // kKindNone; neither can be tested for existence.
    if (kind == kKindFinancePattern || kind == kKindNone) continue;
    if (!FileExists(path)) {
      MrError(err, -1, "Error: Not Exist File(%s)", path.c_str());
      return;
    }
  }
}

// Makes the record, hash node, inner and bucket tables with one common capacity, so on average a
// chain holds at most one node. It returns true at once when the records exist, even if more
// capacity is asked for now.
bool CMRInstance::AllocSecTables(size_t capacity) {
  if (m_ppSecInfo) return true;
  if (capacity == 0) return false;
  // Room for the futures products and continuous codes the load registers after the databases.
  if (appType_ == 2 || appType_ == 4) capacity += futures::ContinuousCodeCount(*this);
  MRERRINF scratch{};
  if (!AllocTable(&scratch, &m_ppSecInfo, "m_ppSecInfo", capacity, sizeof(SecInfo))) return false;
  if (!AllocTable(&scratch, &m_ppSecInfoHashNode, "m_ppSecInfoHashNode", capacity, sizeof(SecHashNode))) return false;
  if (!AllocTable(&scratch, &m_ppSecInfoInner, "m_ppSecInfoInner", capacity, sizeof(SecInfoInner))) return false;
  if (!m_ppTables) {
    if (!AllocTable(&scratch, &m_ppTables, "m_ppTables", capacity, sizeof(void*))) return false;
    bucketCount_ = capacity;
    // Claims all bucket slots at once, since they are addressed by hash value and not appended one
    // by one. Lookups would otherwise index past the table's count.
    if (!TakeItems(m_ppTables, capacity, sizeof(void*))) return false;  // every bucket empty
  }
  return m_ppTables != nullptr;
}

// Frees what hangs off the records before the tables that hold them. The three walks read the
// inner, temporary block and exchange rule tables, so they must stay ahead of the general loop at
// the end.
void CMRInstance::ReleaseInstanceTables() {
  // Per-security group records made by the post-processing (finance and fund members).
  if (m_ppSecInfoInner) {
    // Only slots holding separately allocated group records are listed. Others, such as
    // kSlotEtfInfo, point into a row of a table and are released with that table.
    static const uint32_t kGroupSlots[] = {kSlotFinanceCoreBS, kSlotFinanceCoreISCF, kSlotFinanceProBS,
                                           kSlotFinanceProIS, kSlotFinanceProCF, kSlotEtfMembers};
    for (uint64_t i = 0; i < m_ppSecInfoInner->count; ++i) {
      auto* inner = TableAt<SecInfoInner>(m_ppSecInfoInner, i);
      for (uint32_t s : kGroupSlots) {
        if (inner->data[s]) tableFree_(inner->data[s]);
        inner->data[s] = nullptr;
      }
    }
  }
  // Temporary block entries left by a load that stopped before the reorganisation.
  if (m_ppBlockSecTmp) {
    for (uint64_t i = 0; i < m_ppBlockSecTmp->count; ++i) {
      auto* tmp = TableAt<BlockSecTmp>(m_ppBlockSecTmp, i);
      // The two parts have different owners: members is a C++ object and needs delete, weights is
      // a table and goes back through ReleaseTable.
      delete tmp->members;
      ReleaseTable(tmp->weights);
      tmp->members = nullptr;
      tmp->weights = nullptr;
    }
  }
  // The exchange rule table: each market's rule list and the attributes of its entries.
  if (m_ppExchMarketRules) {
    for (uint64_t i = 0; i < m_ppExchMarketRules->count; ++i) {
      auto* ex = TableAt<ExchMarketRule>(m_ppExchMarketRules, i);
      if (!ex->rules) continue;
      for (uint64_t k = 0; k < ex->rules->count; ++k) {
        auto* entry = TableAt<MarketRuleEntry>(ex->rules, k);
        if (entry->attr) tableFree_(entry->attr);
        entry->attr = nullptr;
      }
      ReleaseTable(ex->rules);
      ex->rules = nullptr;
    }
  }
  // Every table released here must be named in this list. A new table member that is left out
  // keeps its memory after an unload.
  PPtrTable** slots[] = {
      &m_ppStructInfo, &m_ppMarket, &m_ppMarketSec, &m_ppMarketType, &m_ppMarketTypeEx, &m_ppComStatus,
      &m_ppUniStatus, &m_ppSubTypes, &m_ppMiscTypeNames, &m_ppExchMarketRules, &m_ppCodePrefixRule,
      &m_ppTimeRange, &m_ppTimeRules, &m_ppPriceLimits, &m_ppDecimalRules, &m_ppQtyRules, &m_ppFeeRules,
      &m_ppEarnestRules, &m_ppSecCodeRule, &m_ppInSpecialInst, &m_ppExSpecialInst, &m_ppStopNewInst,
      &m_ppTables, &m_ppSecInfoHashNode, &m_ppSecInfo, &m_ppSecInfoInner, &m_ppSecInfoFutures,
      &m_ppQHInstExInfo, &m_ppBlockSecRule, &m_ppExcgSecRule, &m_ppBlock, &m_ppBlockTree, &m_ppBlockSec,
      &m_ppBlockSecTmp, &m_ppBlockSecCache, &m_ppSecWeightsCache, &m_ppHistBlocks, &m_ppMiscTypes,
      &m_ppBaseFinData, &m_ppSecRef, &m_ppSecRefData, &m_ppTradeDay, &m_ppIndustry, &m_ppStkNames,
      &m_ppStkNamesData, &m_ppXrxdex, &m_ppXrxdexData, &m_ppShareChange, &m_ppShareChangeData,
      &m_ppTimeStatus, &m_ppSpecialZDF, &m_ppSpecialFee, &m_ppSpecialEarnest, &m_ppSecHisStatus,
      &m_ppHisSecData, &m_ppSecStatusTS, &m_ppFinanceCoreBS, &m_ppFinanceCoreISCF, &m_ppFinanceProBS,
      &m_ppFinanceProIS, &m_ppFinanceProCF, &m_ppETFInfo, &m_ppETFMembers,
  };
  for (PPtrTable** slot : slots) {
    ReleaseTable(*slot);
    *slot = nullptr;
  }
  // With no buckets left, FindSecInnerKey answers null and AddSecInner refuses to register.
  bucketCount_ = 0;
}

// Clears each pointer as it frees it, so running it on UnloadData and again from the destructor
// does no harm. The guard object drops the answers kept from the old tables when the method
// returns.
void CMRInstance::ReleaseTables() {
  const ForgetKeptAnswersOnExit forget(*this);
  if (config_) {
    callerFree_(config_);
    config_ = nullptr;
  }
  // A client instance (shared-memory mode 2) reads the host's tables in place and never releases
  // them; every other instance releases what it made, also after a failed load.
  if (initMode_ != 2) ReleaseInstanceTables();
  if (mrInfo_) {
    callerFree_(mrInfo_);
    mrInfo_ = nullptr;
  }
  delete m_ppSelfBlock;
  m_ppSelfBlock = nullptr;
  if (m_ppSelfBlockSec) {
    for (uint64_t i = 0; i < m_ppSelfBlockSec->count(); ++i) {
      SelfBlockEntry* e = (*m_ppSelfBlockSec)[i];
      if (e) {
        delete e->members;
        e->members = nullptr;
      }
    }
    delete m_ppSelfBlockSec;
    m_ppSelfBlockSec = nullptr;
  }
  delete m_ppUsrBlockSec;
  m_ppUsrBlockSec = nullptr;
  // Makes ReloadData refuse further work, since there is no configuration and no table left to
  // load into.
  initialised_ = false;
}

// ---- data sets ----------------------------------------------------------------------------------

void CMRInstance::InitStructInfo(MRERRINF* err) {
  if (!m_ppStructInfo) AllocTable(err, &m_ppStructInfo, "m_ppStructInfo", 200, sizeof(StructInfoEntry));
  if (err->code != 0) return;
  for (const auto& s : kStructSizes) {
    auto* e = reinterpret_cast<StructInfoEntry*>(NewItem(m_ppStructInfo, sizeof(StructInfoEntry)));
    if (!e) {
      MrError(err, -7, "StructInfo初始化大小不足");
      return;
    }
    e->id = s.id;
    e->size = s.size;
  }
}

// Binary search over the half-open range lo to hi. With ids 1, 3, 5, 7 and a search for 7, mid is
// 2 first, 5 is too small, lo becomes 3 and the entry is found there.
const StructInfoEntry* CMRInstance::FindStructInfo(uint32_t structId) const {
  if (!m_ppStructInfo) return nullptr;
  size_t lo = 0, hi = m_ppStructInfo->count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto* e = TableAt<StructInfoEntry>(m_ppStructInfo, mid);
    uint32_t id = static_cast<uint32_t>(e->id);
    if (id == structId) return e;
    if (id < structId)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// 0 means the id is unknown or there is no registry, so a caller must not divide by the result or
// use it as a stride unchecked.
size_t CMRInstance::StructSizeOf(uint32_t structId) const {
  const StructInfoEntry* e = FindStructInfo(structId);
  return e ? e->size : 0;
}

// Builds the path without touching the file system, so it can be used for error texts;
// GetDataFilePath adds the side effects. The user directory flag takes precedence over the kind of
// file.
std::string CMRInstance::DataFilePathOf(int32_t dataId) const {
  const DataFileRow* row = FindDataFileRow(dataId);
  if (!row) return std::string();
  const char* dir = "";
  if (config_) {
    if (row->inUserDir)
      dir = config_->UserPath;
    else if (row->kind == kKindRuleXml || row->kind == kKindRuleText)
      dir = config_->RuleFilePath;
    else if (row->kind == kKindDatabase)
      dir = config_->DbFilePath;
    else if (row->kind == kKindFinancePattern)
      dir = config_->FinanceFilePath;
  }
  std::string path(dir, strnlen(dir, 255));
  // Without a directory the bare file name remains, which is then relative to the working
  // directory. With /data/u and x.db the result is /data/u/x.db.
  if (!path.empty()) path += '/';
  path += row->name;
  return path;
}

// Resolves a path and brings the user's files into a usable state on the way. An unknown id gives
// an empty string and leaves kind as the caller set it. It may run several times for one file
// during a load, so the steps it triggers must tolerate repetition.
std::string CMRInstance::GetDataFilePath(MRERRINF* err, int32_t dataId, int32_t* kind) {
  const DataFileRow* row = FindDataFileRow(dataId);
  if (!row) return std::string();
  if (kind) *kind = row->kind;
  std::string path = DataFilePathOf(dataId);
  bool exists = FileExists(path);
  if (exists && dataId == 15) {
    // The default user block gets its short name when it has none; a name the user gave stays.
    sqlite3* db = nullptr;
    // Opened without the create flag and only when the file exists. A failure is ignored, since
    // the short name is not needed for loading.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      sqlite3_exec(db,
                   "UPDATE UsrBlocks SET shortname = '自选' WHERE id = 2952790016 AND (shortname IS NULL OR "
                   "shortname = '')",
                   nullptr, nullptr, nullptr);
    // SQLite usually hands back a handle even when opening fails, and that handle has to be closed
    // too.
    if (db) sqlite3_close(db);
  }
  if (row->inUserDir) {
    MrLoadArgs args;
    args.dataId = dataId;
    args.path = path.c_str();
    int32_t step = 0;
    if (!exists && row->kind == kKindRuleXml)
      step = kStepCreateUserXml;
    else if (!exists && row->kind == kKindDatabase)
      step = kStepCreateUserDb;
    else if (exists && row->kind == kKindDatabase)
      step = kStepOpenUserDb;
    // Step 0 means nothing to do, for example for an existing user XML. A step without a
    // registered loader is passed over here, whereas RunStep reports it as an error.
    if (step != 0) {
      if (const MrLoaderEntry* e = loaders_->Find(step)) {
        try {
          e->load(*this, err, args);
        } catch (const std::exception& ex) {
          MrError(err, -1, "%s failed: %s", e->name, ex.what());
        } catch (...) {
          MrError(err, -1, "%s failed", e->name);
        }
      }
    }
  }
  return path;
}

// Returns 0 both for an empty source and for one that does not apply to the AppType or has no
// counter. A counter that throws also gives 0, with code -1 in err.
int64_t CMRInstance::CountDbRows(MRERRINF* err, uint32_t dataId, const AppTypeRow* row) {
  int32_t id = static_cast<int32_t>(dataId);
  if (!IsInRow(row, id)) return 0;
  int32_t kind = kKindNone;
  std::string path = GetDataFilePath(err, id, &kind);
  if (path.empty()) return 0;
  const MrLoaderEntry* e = loaders_->Find(id);
  if (!e || !e->count) return 0;
  try {
    return e->count(*this, err, id, path.c_str());
  } catch (...) {
    MrError(err, -1, "row count of data id %d failed", id);
    return 0;
  }
}

// ---- load driver --------------------------------------------------------------------------------

void CMRInstance::RunStep(MRERRINF* err, int32_t id, const MrLoadArgs& args) {
  const MrLoaderEntry* e = loaders_->Find(id);
  if (!e) {
    const DataFileRow* row = FindDataFileRow(id);
    if (row)
      MrError(err, -1, "Error: No Loader For Data Id %d (%s)", id, row->name);
    else
      MrError(err, -1, "Error: No Loader For %s (id %d)", StepName(id), id);
    return;
  }
  const uint64_t unregistered = MarkRegistrations();
  try {
    e->load(*this, err, args);
  } catch (const std::exception& ex) {
    MrError(err, -1, "%s failed: %s", e->name, ex.what());
  } catch (...) {
    MrError(err, -1, "%s failed", e->name);
  }
  // An error the loader reported itself takes precedence; the full-table message is added only
  // when the loader otherwise succeeded.
  if (unregistered_ == unregistered || err->code < 0) return;
  // The security tables were sized for every code the sources hold: a security that still found
  // no room means memory ran short, and the load fails instead of leaving the code unknown.
  std::string what = args.path && *args.path ? "data id " + std::to_string(id) + " (" + args.path + ")" : e->name;
  CheckRegistered(err, unregistered, what.c_str());
}

// Compares the running counter with an earlier mark. With mark 10 and a counter of 13, the message
// reports 3 codes and names the first of them.
bool CMRInstance::CheckRegistered(MRERRINF* err, uint64_t mark, const char* what) {
  if (unregistered_ == mark) return true;
  MrError(err, -1, "%s: the security tables are full, codes not registered: %llu (first: %s)", what,
          static_cast<unsigned long long>(unregistered_ - mark), firstUnregistered_);
  return false;
}

// Starts a new counting span and returns its starting value. There is only one saved first code,
// so a later mark discards that of an earlier span.
uint64_t CMRInstance::MarkRegistrations() {
  markedAt_ = unregistered_;
  firstUnregistered_[0] = '\0';
  return unregistered_;
}

void CMRInstance::NoteUnregistered(const char* code, size_t codeLen) {
  // Only the first miss after a mark satisfies the comparison. Marked at 4, the counter matches
  // while going to 5 and its code is stored; the next miss finds 5 and only counts.
  if (unregistered_++ == markedAt_)
    MrCopyText(firstUnregistered_, sizeof(firstUnregistered_), code ? code : "", code ? strnlen(code, codeLen) : 0);
}

// The order here is binding: blocks are packed before they are sorted, the sorted blocks are
// searched by BuildFuturesList, and finance and fund rows can be bound only after the securities
// are registered. A negative code ends the load at that point, leaving the tables made so far for
// ReleaseTables.
void CMRInstance::LoadData(MRERRINF* err, const INITREQ* request, int32_t appType) {
  const ForgetKeptAnswersOnExit forget(*this);
  loadFlag_ = true;
  if (!m_ppMarketSec && !AllocTable(err, &m_ppMarketSec, "m_ppMarketSec", 20, sizeof(MarketSecList))) return;
  config_->BaseDate = request->BaseDate;
  // At most 255 characters are copied into the 256-byte fields, which leaves the last byte for the
  // terminator.
  mpu_cpystrn(config_->DbFilePath, 256, request->DbFilePath, 255);
  mpu_cpystrn(config_->RuleFilePath, 256, request->RuleFilePath, 255);
  mpu_cpystrn(config_->UserPath, 256, request->UserPath, 255);
  mpu_cpystrn(config_->FinanceFilePath, 256, request->FinanceFilePath, 255);
  CheckParams(err);
  if (err->code < 0) return;

  auto t = std::chrono::steady_clock::now();
  LoadByAppType(err, request->CodeTable);
  if (err->code < 0) return;
  PrintMessage("LoadData，times：%lld ms \n", static_cast<long long>(ElapsedMs(t)));

  t = std::chrono::steady_clock::now();
  ReorganizeBlockData(err);
  PrintMessage("ReorganizeBlockData，times：%lld ms \n", static_cast<long long>(ElapsedMs(t)));
  if (err->code < 0) return;

  t = std::chrono::steady_clock::now();
  SortBlockSec();
  PrintMessage("SortBlockSec，times：%lld ms \n", static_cast<long long>(ElapsedMs(t)));

  t = std::chrono::steady_clock::now();
  BindFinanceData();
  // Binding funds can register new securities outside RunStep, so the room check has to be done
  // here by hand.
  const uint64_t unregistered = MarkRegistrations();
  BindEtfData();
  PrintMessage("Binding，times：%lld ms \n", static_cast<long long>(ElapsedMs(t)));
  if (!CheckRegistered(err, unregistered, ("data id 34 (" + DataFilePathOf(34) + ")").c_str())) return;

  if (appType_ == 6) {
    BuildFuturesList(err);
    if (err->code < 0) return;
  }
  FillMissingNames();
}

void CMRInstance::LoadByAppType(MRERRINF* err, const void* codeTable) {
  err->code = 0;
  const AppTypeRow* row = FindAppTypeRow(appType_);
  if (!row) {
    MrError(err, -1, "Error: Not Support The AppType:%d", appType_);
    return;
  }
  RunStep(err, kStepBlockTables, MrLoadArgs{});
  if (err->code < 0) return;

  // Rule files come before the securities, because AddSecInner matches each new security against
  // the rules already loaded.
  for (int32_t id : {1, 2, 3, 4, 5, 6, 18, 36, 37, 20}) {
    LoadFileDataId(err, id, row, 0);
    if (err->code < 0) return;
  }
  // AppType 6 ends here, before the sizing below. If the security tables do not exist yet,
  // RegisterSecurity makes them with room for 5,000 codes.
  if (appType_ == 6) {
    if (m_ppExchMarketRules) RunStep(err, kStepGenerateFutures, MrLoadArgs{});
    return;
  }
  // The security tables never grow: they are made here, before any source registers a security,
  // for every code the AppType's sources (and the caller's code table) hold, so that no file's
  // size decides another file's room. AppType 5 keeps room for at least 100,000.
  size_t capacity = 0;
  if (!AllocSecTablesFor(*this, appType_ == 5 ? 100000 : 0,
                         IsInRow(row, kStepCodeTable) ? static_cast<const MrCodeTable*>(codeTable) : nullptr,
                         &capacity)) {
    MrError(err, -7, "NOMEMORY(m_ppSecInfo, %zu, %zu)", capacity, capacity * sizeof(SecInfo));
    return;
  }
  for (int32_t id : {8, 17, 27}) {
    LoadSqlDataId(err, id, row, false);
    if (err->code < 0) return;
  }
  if (IsInRow(row, kStepCodeTable)) {
    // Cleared before the caller's codes are added and not set again in this method, so the later
    // steps run with it false as well.
    loadFlag_ = false;
    const uint64_t unregistered = MarkRegistrations();
    int32_t r = AddCodes(static_cast<const MrCodeTable*>(codeTable));
    if (r < 0) {
      MrError(err, r, "码表指针传递错误，AppType:%d", appType_);
      return;
    }
    if (!CheckRegistered(err, unregistered, "CodeTable")) return;
  }
  LoadFileDataId(err, 19, row, 0);
  if (err->code < 0) return;

  struct FinanceStep {
    int32_t id;
    PPtrTable** table;
    size_t rowSize;
  };
  // The row sizes must agree with those in AllocFinanceTable and BindFinanceData, since the tables
  // store raw bytes and each place computes row positions from its own number.
  const FinanceStep finance[] = {{29, &m_ppFinanceCoreBS, 440},
                                 {30, &m_ppFinanceCoreISCF, 296},
                                 {31, &m_ppFinanceProBS, 632},
                                 {32, &m_ppFinanceProIS, 384},
                                 {33, &m_ppFinanceProCF, 752}};
  for (const auto& f : finance) {
    LoadSqlDataId(err, f.id, row, false);
    if (err->code < 0) return;
    // BindFinanceRows groups neighbouring rows of equal code, so without this sort a security
    // would keep only its last group.
    if (*f.table) SortFinanceRows(*f.table, f.rowSize);
  }
  for (int32_t id : {10, 28, 34, 35, 21, 22, 12, 13, 23, 14, 7, 15, 16, 24, 25, 26}) {
    LoadSqlDataId(err, id, row, false);
    if (err->code < 0) return;
  }
  // Room for these codes was added in AllocSecTables, under the same two AppTypes.
  if ((appType_ == 2 || appType_ == 4) && m_ppExchMarketRules) RunStep(err, kStepContinuousContracts, MrLoadArgs{});
}

void CMRInstance::LoadSqlDataId(MRERRINF* err, int32_t dataId, const AppTypeRow* row, bool reload) {
  if (!IsInRow(row, dataId)) return;
  int32_t kind = kKindNone;
  std::string path = GetDataFilePath(err, dataId, &kind);
  if (path.empty()) return;
  // args.path points into the local string, so a loader may use it only during the call.
  MrLoadArgs args;
  args.dataId = dataId;
  args.path = path.c_str();
  args.flag = reload ? 1 : 0;
  RunStep(err, dataId, args);
}

void CMRInstance::LoadFileDataId(MRERRINF* err, int32_t dataId, const AppTypeRow* row, uint8_t flag) {
  if (!IsInRow(row, dataId)) return;
  int32_t kind = kKindNone;
  std::string path = GetDataFilePath(err, dataId, &kind);
  if (path.empty()) return;
  MrLoadArgs args;
  args.dataId = dataId;
  args.path = path.c_str();
  args.flag = flag;
  // Only reads the counter. RunStep sets its own mark, and the comparison afterwards tells a lack
  // of room apart from an ordinary file error.
  const uint64_t unregistered = unregisteredCount();
  RunStep(err, dataId, args);
  // An optional rule or text file is forgiven; its text stays as a warning. A file that found no
  // room for its securities is not.
  if (err->code < 0 && IsInIdList(row->optional, dataId) && unregisteredCount() == unregistered) err->code = 0;
}

// Moves the separate member and weight lists of all blocks into two contiguous tables and writes
// one BlockSecEntry for each. The first pass adds up the sizes so that the tables get exactly the
// needed room. Blocks of 3 and 2 members give a capacity of 5, with runs starting at 0 and 3.
void CMRInstance::ReorganizeBlockData(MRERRINF* err) {
  if (!m_ppBlockSecTmp) return;
  uint64_t memberSum = 0, weightSum = 0;
  for (uint64_t i = 0; i < m_ppBlockSecTmp->count; ++i) {
    auto* tmp = TableAt<BlockSecTmp>(m_ppBlockSecTmp, i);
    if (tmp->members) memberSum += tmp->members->count();
    if (tmp->weights) weightSum += tmp->weights->count;
  }
  if (!m_ppBlockSecCache &&
      !AllocTable(err, &m_ppBlockSecCache, "m_ppBlockSecCache", memberSum, sizeof(SecInfo*)))
    return;
  if (!m_ppSecWeightsCache &&
      !AllocTable(err, &m_ppSecWeightsCache, "m_ppSecWeightsCache", weightSum, sizeof(SecWeight)))
    return;
  uint64_t dropped = 0;
  for (uint64_t i = 0; i < m_ppBlockSecTmp->count; ++i) {
    auto* tmp = TableAt<BlockSecTmp>(m_ppBlockSecTmp, i);
    SecInfo** run = nullptr;
    uint64_t runLen = tmp->members ? tmp->members->count() : 0;
    bool fits = true;
    if (runLen > 0) {
      // Can only happen when the cache existed already and was sized for other data. The entry is
      // then left out as a whole rather than given a shortened member list.
      if (m_ppBlockSecCache->count + runLen > m_ppBlockSecCache->capacity) {
        fits = false;
      } else {
        run = reinterpret_cast<SecInfo**>(TableItem(m_ppBlockSecCache, m_ppBlockSecCache->count, sizeof(SecInfo*)));
        std::memcpy(run, tmp->members->items(), runLen * sizeof(SecInfo*));
        m_ppBlockSecCache->count += runLen;
        // Members are put in order of their registration index; null pointers count as index 0 and
        // so come to the front.
        std::sort(run, run + runLen, [](const SecInfo* a, const SecInfo* b) {
          uint32_t ia = a ? a->index : 0, ib = b ? b->index : 0;
          return ia < ib;
        });
      }
    }
    BlockSecEntry* entry = fits ? reinterpret_cast<BlockSecEntry*>(NewItem(m_ppBlockSec, sizeof(BlockSecEntry))) : nullptr;
    if (entry) {
      std::memset(entry, 0, sizeof(*entry));
      entry->block = tmp->block;
      entry->rule = tmp->rule;
      entry->history = tmp->history;
      entry->historyCount = tmp->historyCount;
      entry->members = run;
      entry->memberCount = run ? runLen : 0;
      uint64_t wn = tmp->weights ? tmp->weights->count : 0;
      // Weights that do not fit count as dropped, but the block keeps its members.
      if (wn > 0 && m_ppSecWeightsCache->count + wn <= m_ppSecWeightsCache->capacity) {
        auto* w = reinterpret_cast<SecWeight*>(TableItem(m_ppSecWeightsCache, m_ppSecWeightsCache->count, sizeof(SecWeight)));
        std::memcpy(w, tmp->weights->items, wn * sizeof(SecWeight));
        m_ppSecWeightsCache->count += wn;
        entry->weights = w;
        entry->weightCount = wn;
      } else if (wn > 0) {
        ++dropped;
      }
    } else {
      ++dropped;
    }
    // Members were copied as pointers and weights by value, so the temporary lists can go now.
    // Clearing the pointers keeps ReleaseInstanceTables from freeing them again.
    delete tmp->members;
    tmp->members = nullptr;
    ReleaseTable(tmp->weights);
    tmp->weights = nullptr;
  }
  ReleaseTable(m_ppBlockSecTmp);
  m_ppBlockSecTmp = nullptr;
  // The code is the positive number of dropped entries, limited to INT32_MAX so that it cannot
  // turn negative and look like a failure. A code that is already set is kept.
  if (dropped > 0 && err->code == 0) {
    // Blocks that did not fit are reported as a warning rather than dropped silently.
    MrError(err, static_cast<int32_t>(std::min<uint64_t>(dropped, INT32_MAX)),
            "m_ppBlockSec: %llu block entries left out (table full)", static_cast<unsigned long long>(dropped));
  }
}

void CMRInstance::SortBlockSec() {
  // Ids are compared unsigned: a value such as 0xa500011f is negative as an int32_t and would sort
  // to the wrong end. Entries without a block come first.
  auto key = [](const Block* b) -> std::pair<int, uint32_t> {
    return b ? std::make_pair(1, static_cast<uint32_t>(b->id)) : std::make_pair(0, 0u);
  };
  if (m_ppBlockSec && m_ppBlockSec->count > 1) {
    auto* first = TableAt<BlockSecEntry>(m_ppBlockSec, 0);
    std::sort(first, first + m_ppBlockSec->count,
              [&](const BlockSecEntry& a, const BlockSecEntry& b) { return key(a.block) < key(b.block); });
  }
  if (m_ppSelfBlockSec && m_ppSelfBlockSec->count() > 1) {
    SelfBlockEntry** first = m_ppSelfBlockSec->items();
    std::sort(first, first + m_ppSelfBlockSec->count(), [&](const SelfBlockEntry* a, const SelfBlockEntry* b) {
      return key(a ? a->block : nullptr) < key(b ? b->block : nullptr);
    });
  }
}

// Gives each security a group record that points at its run of adjacent rows, without copying
// them. The table must be sorted by code. For rows A, A, B the first run is 0 to 2 with count 2,
// the second 2 to 3 with count 1. Codes not registered are skipped.
void CMRInstance::BindFinanceRows(PPtrTable* table, size_t rowSize, uint32_t dataIndex) {
  if (!table || table->count == 0 || dataIndex >= 32) return;
  uint64_t i = 0;
  while (i < table->count) {
    auto* head = reinterpret_cast<FinanceRowHeader*>(TableItem(table, i, rowSize));
    // The code field has a fixed width and may fill it without a terminator, hence the bounded
    // length.
    size_t codeLen = strnlen(head->sec_code, sizeof(head->sec_code));
    uint64_t j = i + 1;
    while (j < table->count) {
      auto* r = reinterpret_cast<FinanceRowHeader*>(TableItem(table, j, rowSize));
      if (strnlen(r->sec_code, sizeof(r->sec_code)) != codeLen || std::memcmp(r->sec_code, head->sec_code, codeLen) != 0)
        break;
      ++j;
    }
    if (SecInfoInner* inner = FindSecInner(head->sec_code, codeLen)) {
      auto* g = static_cast<SecDataGroup*>(tableAlloc_(sizeof(SecDataGroup)));
      if (g) {
        g->first = head;
        g->count = static_cast<int32_t>(j - i);
      }
      // The slot owns its group, so the earlier one is freed before it is replaced. If the
      // allocation above failed, the slot ends up null.
      if (inner->data[dataIndex]) tableFree_(inner->data[dataIndex]);
      inner->data[dataIndex] = g;
    }
    i = j;
  }
}

void CMRInstance::BindFinanceData() {
  BindFinanceRows(m_ppFinanceCoreBS, 440, kSlotFinanceCoreBS);
  BindFinanceRows(m_ppFinanceCoreISCF, 296, kSlotFinanceCoreISCF);
  BindFinanceRows(m_ppFinanceProBS, 632, kSlotFinanceProBS);
  BindFinanceRows(m_ppFinanceProIS, 384, kSlotFinanceProIS);
  BindFinanceRows(m_ppFinanceProCF, 752, kSlotFinanceProCF);
}

void CMRInstance::BindEtfData() {
  if (m_ppETFInfo) {
    for (uint64_t i = 0; i < m_ppETFInfo->count; ++i) {
      auto* row = TableAt<ETFInfo>(m_ppETFInfo, i);
      size_t len = strnlen(row->etf_code, sizeof(row->etf_code));
      SecInfoInner* inner = FindRegistered(row->etf_code, len);
      // Unlike finance rows, an unknown fund is registered here. The fixed listing date is needed
      // because RegisterSecurity refuses a date of 0.
      if (!inner) inner = RegisterSecurity(static_cast<int32_t>(MarketIdOfCode(row->etf_code)), row->etf_code,
                                           row->fund_name, 50, 19910101);
      // Points straight into the fund table and is not owned by the slot, so it must not be freed
      // like the group records.
      if (inner) inner->data[kSlotEtfInfo] = row;
    }
  }
  // Fund rows were handled first, so members can attach to funds registered just above. Rows of
  // one fund must already be adjacent, because nothing sorts this table here.
  if (m_ppETFMembers) {
    uint64_t i = 0;
    while (i < m_ppETFMembers->count) {
      auto* head = TableAt<ETFMember>(m_ppETFMembers, i);
      size_t len = strnlen(head->etf_code, sizeof(head->etf_code));
      uint64_t j = i + 1;
      while (j < m_ppETFMembers->count) {
        auto* r = TableAt<ETFMember>(m_ppETFMembers, j);
        if (strnlen(r->etf_code, sizeof(r->etf_code)) != len || std::memcmp(r->etf_code, head->etf_code, len) != 0) break;
        ++j;
      }
      if (SecInfoInner* inner = FindSecInner(head->etf_code, len)) {
        auto* g = static_cast<SecDataGroup*>(tableAlloc_(sizeof(SecDataGroup)));
        if (!g) return;
        g->first = head;
        g->count = static_cast<int32_t>(j - i);
        if (inner->data[kSlotEtfMembers]) tableFree_(inner->data[kSlotEtfMembers]);
        inner->data[kSlotEtfMembers] = g;
      }
      i = j;
    }
  }
}

// Copies the members of five fixed blocks into one list, in the order of kIds and not in ascending
// id order. A security that belongs to two of the blocks appears twice.
void CMRInstance::BuildFuturesList(MRERRINF* err) {
  if (!m_ppBlockSec) return;
  static const uint32_t kIds[] = {0xa500011f, 0xa500021f, 0xa500031f, 0xa500051f, 0xa500041f};
  const BlockSecEntry* found[5] = {};
  uint64_t sum = 0;
  auto* first = TableAt<BlockSecEntry>(m_ppBlockSec, 0);
  auto* last = first + m_ppBlockSec->count;
  for (int k = 0; k < 5; ++k) {
    // The comparison treats entries without a block as smallest, matching the order that
    // SortBlockSec produced. The two must be changed together.
    auto it = std::lower_bound(first, last, kIds[k], [](const BlockSecEntry& e, uint32_t id) {
      return !e.block || static_cast<uint32_t>(e.block->id) < id;
    });
    if (it != last && it->block && static_cast<uint32_t>(it->block->id) == kIds[k]) {
      found[k] = it;
      sum += it->memberCount;
    }
  }
  if (sum == 0) return;
  // The sum also counts null members that are skipped below, so the room is enough for a newly
  // made table.
  if (!AllocTable(err, &m_ppSecInfoFutures, "m_ppSecInfoFutures", sum, sizeof(SecInfo))) return;
  for (const BlockSecEntry* e : found) {
    if (!e) continue;
    for (uint64_t m = 0; m < e->memberCount; ++m) {
      const SecInfo* src = e->members[m];
      if (!src) continue;
      auto* dst = reinterpret_cast<SecInfo*>(NewItem(m_ppSecInfoFutures, sizeof(SecInfo)));
      if (!dst) return;
      // The three fields copied below are all the list provides; the rest stays zero instead of
      // keeping stale bytes.
      std::memset(dst, 0, sizeof(*dst));
      std::memcpy(dst->code, src->code, sizeof(dst->code));
      std::memcpy(dst->name, src->name, sizeof(dst->name));
      dst->ListDate = src->ListDate;
    }
  }
}

// For AppType 0 only, gives a security without a name the new_name from the last row of its name
// group. Existing names are left alone.
void CMRInstance::FillMissingNames() {
  if (appType_ != 0 || !m_ppSecInfoInner) return;
  for (uint64_t i = 0; i < m_ppSecInfoInner->count; ++i) {
    auto* inner = TableAt<SecInfoInner>(m_ppSecInfoInner, i);
    SecInfo* sec = inner->security;
    auto* g = static_cast<SecDataGroup*>(inner->data[kSlotStkNames]);
    if (!sec || sec->name[0] || !g || g->count <= 0 || !g->first) continue;
    const StkName* lastName = static_cast<const StkName*>(g->first) + (g->count - 1);
    MrCopyText(sec->name, sizeof(sec->name), lastName->new_name, sizeof(lastName->new_name));
  }
}

void CMRInstance::ReloadData(MRERRINF* err, const int32_t* ids) {
  if (!initialised_) {
    MrError(err, -1, "Handle Not Init Success");
    return;
  }
  err->code = 0;
  const ForgetKeptAnswersOnExit forget(*this);
  const AppTypeRow* row = FindAppTypeRow(appType_);
  if (!row) {
    MrError(err, -1, "Error: Not Support The AppType:%d", appType_);
    return;
  }
  // The list fixes the processing order, independent of the order in ids, and ids outside it are
  // ignored. The first negative code stops the loop, while data reloaded before that stays in
  // place.
  for (int32_t id : {12, 8, 27, 13, 14, 7, 20}) {
    if (!IsInIdList(ids, id)) continue;
    if (id == 20) {
      LoadFileDataId(err, 20, row, 1);
    } else {
      LoadSqlDataId(err, id, row, true);
      // Data set 27 is loaded again after 8, as in the initial load where it also follows 8.
      if (id == 8 && err->code >= 0) LoadSqlDataId(err, 27, row, true);
    }
    if (err->code < 0) return;
  }
}

// Leaves the object alive with its reference count unchanged, so handles that still point to it
// keep a valid pointer.
void CMRInstance::UnloadData() {
  ReleaseTables();
  CloseLinks();
}

// A positive BaseDate from the request wins. Otherwise the result follows the clock and can change
// between two calls around midnight.
int32_t CMRInstance::BaseDateOrToday() const {
  if (config_ && config_->BaseDate > 0) return config_->BaseDate;
  return plat::ChinaDate(static_cast<int64_t>(std::time(nullptr)));
}

// ---- SQLite links -------------------------------------------------------------------------------

sqlite3* CMRInstance::OpenLink(MRERRINF* err, const char* path, bool writable, int32_t dataId) {
  if (!path || !*path) {
    MrError(err, -1, "empty database path");
    return nullptr;
  }
  for (uint32_t i = 0; i < linkCount_; ++i)
    if (links_[i] && std::strcmp(links_[i]->path, path) == 0) {
      // A link opened without a data id takes the first one that asks for it. Later ids do not
      // replace it, so LinkOfDataId finds a shared file under one id only.
      if (links_[i]->dataId == 0) links_[i]->dataId = dataId;
      return links_[i]->db;
    }
  if (linkCount_ >= kMaxLinks) {
    MrError(err, -1, "too many open databases (%u): %s", kMaxLinks, path);
    return nullptr;
  }
  // A path cut short in the record would never match the comparison above, so an overlong one is
  // refused.
  if (std::strlen(path) >= sizeof(MrSqliteLink::path)) {
    MrError(err, -1, "database path too long: %s", path);
    return nullptr;
  }
  sqlite3* db = nullptr;
  // Neither mode includes the create flag, so a missing file is an error and no empty database
  // appears.
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message text belongs to the connection, so it has to be read before the handle is
    // closed.
    MrError(err, -1, "sqlite3_open failed(%d, %s): %s", rc, db ? sqlite3_errmsg(db) : "", path);
    if (db) sqlite3_close(db);
    return nullptr;
  }
  auto* link = static_cast<MrSqliteLink*>(callerMalloc_(sizeof(MrSqliteLink)));
  if (!link) {
    sqlite3_close(db);
    MrError(err, -7, "NOMEMORY");
    return nullptr;
  }
  std::memset(link, 0, sizeof(*link));
  link->db = db;
  link->dataId = dataId;
  MrCopyText(link->path, sizeof(link->path), path);
  links_[linkCount_++] = link;
  return db;
}

sqlite3* CMRInstance::LinkOfDataId(int32_t dataId) const {
  for (uint32_t i = 0; i < kMaxLinks; ++i)
    if (links_[i] && links_[i]->dataId == dataId) return links_[i]->db;
  return nullptr;
}

void CMRInstance::CloseLinks() {
  for (uint32_t i = 0; i < kMaxLinks; ++i) {
    if (!links_[i]) continue;
    // The v2 form accepts a connection that still has open statements and completes the close when
    // the last one is finalised.
    sqlite3_close_v2(links_[i]->db);
    callerFree_(links_[i]);
    links_[i] = nullptr;
  }
  linkCount_ = 0;
}

// ---- registration helpers -----------------------------------------------------------------------

bool CMRInstance::AllocTable(MRERRINF* err, PPtrTable** slot, const char* label, size_t capacity, size_t itemSize) {
  // The slot may sit in a packed record: read and write it by value.
  PPtrTable* table = nullptr;
  std::memcpy(&table, slot, sizeof(table));
  // An existing table is kept and reported as success, without comparing its capacity or item size
  // with the request.
  if (table) return true;
  table = CreateTable(label, capacity, itemSize, tableAlloc_, tableFree_);
  std::memcpy(slot, &table, sizeof(table));
  if (!table) {
    MrError(err, -1, "%s(%s, %zu, %zu)", "NOMEMORY", label, capacity, capacity * itemSize);
    return false;
  }
  return true;
}

// No rows means no table, so the pointer stays null and the sorting and binding steps pass over
// that data set.
void CMRInstance::AllocFinanceTable(MRERRINF* err, int32_t dataId, int64_t rows) {
  if (rows <= 0) return;
  size_t n = static_cast<size_t>(rows);
  switch (dataId) {
    case 29: AllocTable(err, &m_ppFinanceCoreBS, "m_ppFinanceCoreBS", n, 440); break;
    case 30: AllocTable(err, &m_ppFinanceCoreISCF, "m_ppFinanceCoreISCF", n, 296); break;
    case 31: AllocTable(err, &m_ppFinanceProBS, "m_ppFinanceProBS", n, 632); break;
    case 32: AllocTable(err, &m_ppFinanceProIS, "m_ppFinanceProIS", n, 384); break;
    case 33: AllocTable(err, &m_ppFinanceProCF, "m_ppFinanceProCF", n, 752); break;
    default: break;
  }
}

// Uppercases at most 31 characters into a local buffer and hashes that, so sh600000 and SH600000
// share a bucket. With no buckets it returns 0, which callers must not use as an index.
uint32_t CMRInstance::CodeHash(const char* key, size_t len, uint64_t buckets) {
  char upper[32];
  size_t n = std::min<size_t>(len, 31);
  for (size_t i = 0; i < n; ++i) upper[i] = AsciiUpper(key[i]);
  uint32_t h = Murmur3_32(reinterpret_cast<const uint8_t*>(upper), n, 0);
  return buckets ? static_cast<uint32_t>(h % buckets) : 0;
}

// Walks one chain. New nodes are put at the head, so of two entries with the same code the later
// one is found.
SecInfoInner* CMRInstance::FindSecInnerKey(const char* key, size_t keyLen) const {
  if (!m_ppTables || bucketCount_ == 0) return nullptr;
  uint32_t b = CodeHash(key, keyLen, bucketCount_);
  auto* node = *TableAt<SecHashNode*>(m_ppTables, b);
  for (; node; node = node->next) {
    if (strnlen(node->code, sizeof(node->code)) == keyLen && EqualNoCase(node->code, key, keyLen)) return node->inner;
  }
  return nullptr;
}

// Codes shorter than 2 or longer than 31 bytes give null. Under AppTypes 2 and 4, codes that do
// not start with lowercase sh, sz or bj are shortened before the search, so several dated codes
// can lead to one entry.
SecInfoInner* CMRInstance::FindSecInner(const char* code, size_t codeLen) const {
  if (!code || codeLen < 2 || codeLen > 31 || !m_ppTables) return nullptr;
  codeLen = strnlen(code, codeLen);
  if (codeLen < 2) return nullptr;
  if (appType_ == 2 || appType_ == 4) {
    bool stock = (code[0] == 's' && (code[1] == 'h' || code[1] == 'z')) || (code[0] == 'b' && code[1] == 'j');
    if (!stock && codeLen > 4 && code[codeLen - 2] != 'L' && code[codeLen - 2] != 'l') {
      char key[32];
      // Keeps the front and the last two characters. An 8-character qhrb2410 becomes qhrb10,
      // dropping 24; a 7-character zsSR410 becomes zsSR10, dropping the single 4. The key is at
      // most 30 bytes, so the buffer suffices.
      size_t head = (code[0] == 'z' && code[1] == 's') ? codeLen - 3 : codeLen - 4;
      std::memcpy(key, code, head);
      key[head] = code[codeLen - 2];
      key[head + 1] = code[codeLen - 1];
      return FindSecInnerKey(key, head + 2);
    }
  }
  return FindSecInnerKey(code, codeLen);
}

SecInfo* CMRInstance::FindSecInfoByCode(const char* code) const {
  // The bound of 32 lets an overlong code show up as length 32, which FindSecInner rejects instead
  // of matching a shortened code.
  SecInfoInner* inner = code ? FindSecInner(code, strnlen(code, 32)) : nullptr;
  return inner ? inner->security : nullptr;
}

// Tries the normal lookup first and then the full code as written. Under AppTypes 2 and 4 the
// shortened key can miss a security that was registered under its full code, and a second record
// would be made for it.
SecInfoInner* CMRInstance::FindRegistered(const char* code, size_t codeLen) const {
  if (SecInfoInner* inner = FindSecInner(code, codeLen)) return inner;
  if (!code) return nullptr;
  const size_t len = std::min<size_t>(strnlen(code, codeLen), 31);
  return len >= 2 ? FindSecInnerKey(code, len) : nullptr;
}

// Takes the next free record and zeroes it. If the caller cannot complete the registration, it
// gives the record back by lowering the table's count, which works only while it is still the last
// one.
SecInfo* CMRInstance::NewSecRecord(const char* code, size_t codeLen) {
  auto* sec = reinterpret_cast<SecInfo*>(NewItem(m_ppSecInfo, sizeof(SecInfo)));
  if (!sec) {
    NoteUnregistered(code, codeLen);
    return nullptr;
  }
  std::memset(sec, 0, sizeof(*sec));
  return sec;
}

// Makes a security findable: inner record, rule, rule blocks, market lists, hash node and index.
// The node is linked only near the end, so the matching steps run while the code cannot yet be
// looked up. There is no test for duplicates; callers look the code up first where that matters.
SecInfoInner* CMRInstance::AddSecInner(SecInfo* sec, size_t codeLen, bool matchRuleBlocks) {
  if (!sec) return nullptr;
  auto* inner = m_ppTables && bucketCount_ != 0
                    ? reinterpret_cast<SecInfoInner*>(NewItem(m_ppSecInfoInner, sizeof(SecInfoInner)))
                    : nullptr;
  auto* node = inner ? reinterpret_cast<SecHashNode*>(NewItem(m_ppSecInfoHashNode, sizeof(SecHashNode))) : nullptr;
  if (!node) {
    // Returns the inner record when no node could be had, so the counts of the two tables stay
    // equal.
    if (inner) --m_ppSecInfoInner->count;
    NoteUnregistered(sec->code, std::min(codeLen, sizeof(sec->code)));
    return nullptr;
  }
  std::memset(inner, 0, sizeof(*inner));
  inner->security = sec;
  // The market rule decides the security's type; without any rule file the record keeps the type
  // it was loaded with. The rule-defined blocks then test the typed record.
  if (m_ppExchMarketRules) inner->rule = MatchMarketRule(*this, sec);
  if (matchRuleBlocks) JoinRuleBlocks(*this, inner);
  if (m_ppMarketSec) {
    for (uint64_t i = 0; i < m_ppMarketSec->count; ++i) {
      auto* list = TableAt<MarketSecList>(m_ppMarketSec, i);
      if (!list->market || static_cast<uint32_t>(list->market->id) != sec->MarketId) continue;
      // A security keeps at most 10 markets and a market at most 100,000 securities. Anything
      // beyond that is left out without an error.
      if (inner->marketCount < 10) inner->markets[inner->marketCount++] = list->market;
      if (list->count < 100000) list->secs[list->count++] = sec;
    }
  }
  size_t len = std::min<size_t>(strnlen(sec->code, std::min<size_t>(codeLen, 31)), 31);
  std::memset(node, 0, sizeof(*node));
  // Tag 1 marks the head of a chain; the former head is changed to 0 when the new node goes in
  // front of it.
  node->tag = '1';
  std::memcpy(node->code, sec->code, len);
  node->inner = inner;
  auto** bucket = TableAt<SecHashNode*>(m_ppTables, CodeHash(node->code, len, bucketCount_));
  if (*bucket) {
    (*bucket)->tag = '0';
    node->next = *bucket;
  }
  *bucket = node;
  // The index is the position in the inner table, not in m_ppSecInfo. The two differ once records
  // from the caller's code table are registered, as those take no place in m_ppSecInfo.
  sec->index = static_cast<uint32_t>(m_ppSecInfoInner->count - 1);
  return inner;
}

SecInfoInner* CMRInstance::AddSecurity(const char* code, size_t codeLen) {
  SecInfo* sec = NewSecRecord(code, codeLen);
  if (!sec) return nullptr;
  MrCopyText(sec->code, sizeof(sec->code), code, codeLen);
  sec->MarketId = MarketIdOfCode(sec->code);
  return AddSecInner(sec, strnlen(sec->code, 31), true);
}

int32_t CMRInstance::AddCodes(const MrCodeTable* list) {
  if (!list || !list->items || list->count == 0) return -1;
  // Applies only when no tables exist yet; half as much again is reserved for codes from other
  // sources. For 1,000 codes that is 1,500.
  if (!m_ppSecInfo && !AllocSecTables(static_cast<size_t>(list->count * 1.5))) return -7;
  for (uint32_t i = 0; i < list->count; ++i) {
    // The caller's record is registered in place, not copied. It is written to, for instance its
    // index, and must stay valid as long as the tables refer to it.
    SecInfo* sec = list->items[i];
    if (!sec) return -1;
    size_t len = strnlen(sec->code, 31);
    // Codes already known are skipped. A lack of room is not returned here but counted, and the
    // caller finds it through CheckRegistered.
    if (!FindSecInner(sec->code, len)) AddSecInner(sec, len, true);
  }
  return 0;
}

SecInfoInner* CMRInstance::RegisterSecurity(int32_t marketCode, const char* code, const char* name, int32_t type,
                                            int32_t listDate) {
  // A listing date of 0 means the security is not to be registered. This returns null without
  // counting a miss, unlike a full table.
  if (listDate == 0 || !code) return nullptr;
  if (!m_ppSecInfo) AllocSecTables(5000);
  SecInfo* sec = NewSecRecord(code, 31);
  if (!sec) return nullptr;
  MrCopyText(sec->code, sizeof(sec->code), code);
  MrCopyText(sec->name, sizeof(sec->name), name ? name : code);
  sec->SecurityType = static_cast<uint32_t>(type);
  sec->ListDate = static_cast<uint32_t>(listDate);
  sec->MarketId = static_cast<uint32_t>(marketCode);
  SecInfoInner* inner = AddSecInner(sec, strnlen(sec->code, 31), true);
  if (!inner) --m_ppSecInfo->count;  // not indexed: give the record back
  return inner;
}

// Attaches data to a security's slot, registering the security first if it is unknown. The pointer
// is stored as it is, so the data must outlive the tables; what the slot held before is
// overwritten, not freed.
SecInfo* CMRInstance::BindSecData(void* data, const char* code, uint32_t codeLen, uint32_t slot,
                                  int32_t matchRuleBlocks) {
  if (!code || slot >= 32) return nullptr;
  SecInfoInner* inner = FindRegistered(code, codeLen);
  if (!inner) {
    SecInfo* sec = NewSecRecord(code, codeLen);
    if (!sec) return nullptr;
    MrCopyText(sec->code, sizeof(sec->code), code, codeLen);
    sec->MarketId = MarketIdOfCode(sec->code);
    inner = AddSecInner(sec, strnlen(sec->code, 31), matchRuleBlocks != 0);
    if (!inner) {
      --m_ppSecInfo->count;
      return nullptr;
    }
  }
  inner->data[slot] = data;
  return inner->security;
}

namespace {

// Year of a rule value: up to 10000 a year, above a YYYYMMDD date.
uint32_t YearOf(uint32_t v) { return v <= 10000 ? v : v / 10000; }

// Compares years only: 2021 and 20241231 are 3 apart and pass, 20210101 and 20250101 are 4 apart
// and do not. A value of 0 never passes.
bool WithinThreeYears(uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return false;
  uint32_t ya = YearOf(a), yb = YearOf(b);
  return (ya > yb ? ya - yb : yb - ya) <= 3;
}

// Compares bytes exactly, including letter case. An empty suffix matches nothing, so a blank rule
// entry cannot apply to every contract.
bool EndsWith(const char* code, size_t codeLen, const char* suffix, size_t suffixLen) {
  return suffixLen > 0 && suffixLen <= codeLen && std::memcmp(code + codeLen - suffixLen, suffix, suffixLen) == 0;
}

}  // namespace

// Decides whether a contract exists on the given date and then either appends it to out or, when
// out is null, registers it. Rejected contracts leave no trace in a return value. The rule lists
// are applied in the order include, exclude, stop, and that order matters because the first can
// change the listing date.
void CMRInstance::EmitContract(const MarketRuleEntry* rule, uint32_t date, int32_t marketCode, const char* code,
                               const char* name, int32_t type, int32_t listDate, int32_t expiryDate, int32_t ruleEnd,
                               SecInfo* out, size_t outCapacity, size_t* outCount) {
  if (!code) return;
  size_t codeLen = strnlen(code, 31);
  if (listDate <= 0) return;
  if (ruleEnd > 0 && ruleEnd < listDate) return;
  if (date < static_cast<uint32_t>(listDate)) return;
  if (expiryDate > 0 && static_cast<uint32_t>(expiryDate) < date) return;
  if (rule) {
    for (int32_t i = 0; rule->includeInst && i < rule->includeCount; ++i) {
      const SpecialInstRule& it = rule->includeInst[i];
      if (!EndsWith(code, codeLen, it.code, strnlen(it.code, sizeof(it.code)))) continue;
      if (!WithinThreeYears(static_cast<uint32_t>(it.start), date)) continue;
      // The entry's start replaces the computed listing date, and the stop rules below test the
      // new value. Both ends of the range count as valid here.
      listDate = it.start;
      if (date < static_cast<uint32_t>(it.start) || date > static_cast<uint32_t>(it.end)) return;
    }
    for (int32_t i = 0; rule->excludeInst && i < rule->excludeCount; ++i) {
      const SpecialInstRule& it = rule->excludeInst[i];
      if (!EndsWith(code, codeLen, it.code, strnlen(it.code, sizeof(it.code)))) continue;
      if (it.start != 0 && !WithinThreeYears(static_cast<uint32_t>(it.start), date)) continue;
      // A matching entry removes the contract unless both limits are set and the date lies from
      // start up to, but not including, end. With 20240101 and 20240601, the date 20240315 passes
      // and 20240601 is dropped. A start of 0 removes it on any date.
      bool passes = it.start != 0 && it.end != 0 && static_cast<uint32_t>(it.start) <= date &&
                    date < static_cast<uint32_t>(it.end);
      if (!passes) return;
    }
    for (int32_t i = 0; rule->stopNew && i < rule->stopNewCount; ++i) {
      const StopNewRule& it = rule->stopNew[i];
      uint32_t ld = static_cast<uint32_t>(listDate);
      // Tests the listing date, not the query date. With 20200101 to 20210101, a contract listed
      // on the first day is dropped and one listed on 20210101 is kept.
      if (static_cast<uint32_t>(it.start) <= ld && ld < static_cast<uint32_t>(it.end)) return;
    }
  }
  if (out) {
    // Once the buffer is full, further contracts are passed over silently. A caller that sees the
    // count equal to the capacity cannot tell whether more existed.
    if (!outCount || *outCount >= outCapacity) return;
    if (IsRecentContract(out, *outCount, code, codeLen)) return;
    SecInfo* s = &out[*outCount];
    std::memset(s, 0, sizeof(*s));
    MrCopyText(s->code, sizeof(s->code), code, codeLen);
    MrCopyText(s->name, sizeof(s->name), name ? name : "");
    s->ListDate = static_cast<uint32_t>(listDate);
    s->GageRatio = expiryDate;
    ++*outCount;
    return;
  }
  if (FindSecInner(code, codeLen)) return;
  // The registered contract carries its expiry date as the buffer form does: the dated block lists
  // and the callers' filters read it.
  if (SecInfoInner* inner = RegisterSecurity(marketCode, code, name, type, listDate))
    if (inner->security) inner->security->GageRatio = expiryDate;
}

// With an array it searches that array byte by byte, with case significant. Without one it asks
// the code index, which folds case and may shorten the code.
bool CMRInstance::IsContractKnown(const SecInfo* array, size_t count, const char* code, size_t codeLen) const {
  if (!code) return false;
  if (!array) return FindSecInner(code, codeLen) != nullptr;
  for (size_t i = 0; i < count; ++i)
    if (strnlen(array[i].code, sizeof(array[i].code)) == codeLen && std::memcmp(array[i].code, code, codeLen) == 0)
      return true;
  return false;
}

namespace {

// Returns the id of the first exact match, case included. The caller chooses the value that stands
// for unknown, also used for a missing table or an empty name.
uint32_t LookupName(const PPtrTable* t, const char* name, size_t nameLen, uint32_t unknown) {
  if (!t || !name || nameLen == 0) return unknown;
  for (uint64_t i = 0; i < t->count; ++i) {
    auto* item = reinterpret_cast<const TypeNameItem*>(t->items + i * sizeof(TypeNameItem));
    size_t len = strnlen(item->Name, sizeof(item->Name));
    if (len == nameLen && std::memcmp(item->Name, name, len) == 0) return item->Id;
  }
  return unknown;
}

// Adds ids instead of combining bits, so the names must be distinct: ids 1 and 4 give 5, but
// naming 4 twice gives 8. Unknown names add nothing.
int32_t SumNames(const PPtrTable* t, const char* const* names, size_t n) {
  if (!t || !names) return 0;
  int32_t sum = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!names[k]) continue;
    size_t len = std::strlen(names[k]);
    for (uint64_t i = 0; i < t->count; ++i) {
      auto* item = reinterpret_cast<const TypeNameItem*>(t->items + i * sizeof(TypeNameItem));
      if (strnlen(item->Name, sizeof(item->Name)) == len && std::memcmp(item->Name, names[k], len) == 0)
        sum += static_cast<int32_t>(item->Id);
    }
  }
  return sum;
}

}  // namespace

// Unknown names give 255 here and in GetMiscTypeId, but 0xffff in the two lookups between them.
// Callers must test for the value of the method they used.
uint32_t CMRInstance::GetSecTypeId(const char* name, size_t nameLen) const { return LookupName(m_ppMarketType, name, nameLen, 255); }
uint32_t CMRInstance::GetSecExTypeId(const char* name, size_t nameLen) const { return LookupName(m_ppMarketTypeEx, name, nameLen, 0xffff); }
uint32_t CMRInstance::GetSubTypeId(const char* name, size_t nameLen) const { return LookupName(m_ppSubTypes, name, nameLen, 0xffff); }
uint32_t CMRInstance::GetMiscTypeId(const char* name, size_t nameLen) const { return LookupName(m_ppMiscTypeNames, name, nameLen, 255); }
// A result of 0 can mean no names, no table or no match; the three cases look the same to the
// caller.
int32_t CMRInstance::GetComStatusMask(const char* const* names, size_t n) const { return SumNames(m_ppComStatus, names, n); }
int32_t CMRInstance::GetUniStatusMask(const char* const* names, size_t n) const { return SumNames(m_ppUniStatus, names, n); }
