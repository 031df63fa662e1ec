// CMRInstance: the data instance behind one or more market-rule handles. It owns the named
// tables, the configuration copy the loaders read, the caller's allocator pair, the open SQLite
// links and the reference count that lets several handles share it.
//
// Life: constructed (count 1, nothing loaded) -> Init (tables loaded) -> UnloadData (tables and
// links released; the object stays and answers "Handle Not Init Success") -> destroyed with its
// last reference. Everything runs on the caller's thread; only the count is atomic. Load, reload
// and unload must not overlap any other call on the same instance.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_datamanager.h"
#include "marketrule/core/mr_datasets.h"
#include "marketrule/core/mr_loaders.h"
#include "marketrule/core/mr_tables.h"

struct sqlite3;

// One open database of the instance.
struct MrSqliteLink {
  sqlite3* db;
  char path[1024];
  int32_t dataId;  // the data id the link is kept for (0: none given)
};

class CMRInstance {
 public:
  static constexpr uint32_t kTypeTag = 0x13145752;
  static constexpr uint32_t kMaxLinks = 10;

  CMRInstance();
  ~CMRInstance();
  CMRInstance(const CMRInstance&) = delete;
  CMRInstance& operator=(const CMRInstance&) = delete;

  // ---- reference count and the registry of live instances ----
  // Adds one reference; returns the new count.
  int32_t AddRefCount();
  // Drops one reference and destroys the instance at 0; returns the new count.
  int32_t ReleaseRef();
  int32_t RefCount() const { return refcount_.load(); }
  // True when p is an instance of this process that is still alive (never dereferences p).
  static bool IsLive(const void* p);
  // Adds a reference to p when it is a live instance; false otherwise.
  static bool AddRefIfLive(const void* p);

  // ---- initialisation ----
  // Stores the mode and allocators, builds the struct-size registry and loads the AppType's data
  // sets. The result is in err: negative failed; 0 or positive loaded (a text may remain).
  void Init(MRERRINF* err, const INITREQ* request, int32_t appType, mr_malloc_func mallocFunc,
            mr_free_func freeFunc);
  // Client instances (InitMode 2) take the host's bucket count with its tables.
  void AttachSharedTables(uint64_t bucketCount) { bucketCount_ = bucketCount; }
  // Validates the configuration copy and the required files (called by LoadData).
  void CheckParams(MRERRINF* err);
  // Creates the security tables and hash buckets once; true when they exist afterwards.
  bool AllocSecTables(size_t capacity);
  // Releases everything the instance holds except the SQLite links.
  void ReleaseTables();

  // ---- data sets ----
  void InitStructInfo(MRERRINF* err);
  const StructInfoEntry* FindStructInfo(uint32_t structId) const;
  // Library size of a struct id, 0 when the registry has no entry.
  size_t StructSizeOf(uint32_t structId) const;
  // Path of a data id's file; writes the kind (unchanged when the id has no row: callers preset
  // kKindNone). Creates missing user files. Empty when the id has no row.
  std::string GetDataFilePath(MRERRINF* err, int32_t dataId, int32_t* kind);
  // The same path without touching any file (nothing is created or migrated).
  std::string DataFilePathOf(int32_t dataId) const;
  // Row count of a data id's database for an AppType row; 0 when the id is in neither list, has
  // no path or no count function.
  int64_t CountDbRows(MRERRINF* err, uint32_t dataId, const AppTypeRow* row);

  // ---- load driver ----
  void LoadData(MRERRINF* err, const INITREQ* request, int32_t appType);
  void LoadByAppType(MRERRINF* err, const void* codeTable);
  void LoadSqlDataId(MRERRINF* err, int32_t dataId, const AppTypeRow* row, bool reload);
  void LoadFileDataId(MRERRINF* err, int32_t dataId, const AppTypeRow* row, uint8_t flag);
  void ReorganizeBlockData(MRERRINF* err);
  void SortBlockSec();
  void BindFinanceData();
  void BindEtfData();
  void BuildFuturesList(MRERRINF* err);
  void FillMissingNames();
  void ReloadData(MRERRINF* err, const int32_t* ids);
  // Releases the tables and closes every SQLite link. err is not written.
  void UnloadData();
  // Forgets every answer the instance keeps for its queries (FuturesContractAt), and any a query
  // in progress would keep: called by whatever changes the tables (a load, a reload, an unload, a
  // user market changed) once the change is made, so that no query between the two keeps an
  // answer of the tables before it (ForgetKeptAnswersOnExit).
  void ForgetKeptAnswers();
  // Called by FuturesContractAt on the querying thread once it has read its record from the tables
  // and before it keeps it (null: nothing): a test makes a change come between the two there.
  // Set while no query runs.
  void SetBeforeKeepingForTest(void (*beforeKeeping)(CMRInstance&)) {
    beforeKeeping_ = beforeKeeping;
  }
  // Calls ForgetKeptAnswers when it goes: declared before a change, it forgets at every way out.
  class ForgetKeptAnswersOnExit {
   public:
    explicit ForgetKeptAnswersOnExit(CMRInstance& inst) : inst_(inst) {}
    ~ForgetKeptAnswersOnExit() { inst_.ForgetKeptAnswers(); }
    ForgetKeptAnswersOnExit(const ForgetKeptAnswersOnExit&) = delete;
    ForgetKeptAnswersOnExit& operator=(const ForgetKeptAnswersOnExit&) = delete;

   private:
    CMRInstance& inst_;
  };

  // ---- SQLite links ----
  // The open database of path (opened read-only, or read-write when writable, and kept until
  // UnloadData); null with err set when it cannot be opened or the link table is full. dataId
  // names the data id the link is kept for (LinkOfDataId).
  sqlite3* OpenLink(MRERRINF* err, const char* path, bool writable, int32_t dataId = 0);
  // The first kept link of the data id, or null.
  sqlite3* LinkOfDataId(int32_t dataId) const;
  uint32_t LinkCount() const { return linkCount_; }
  void CloseLinks();

  // ---- registration helpers used by the loaders ----
  SecInfoInner* FindSecInner(const char* code, size_t codeLen) const;
  // The security a loader would register for code: FindSecInner's, else the record registered
  // under exactly this code (AppTypes 2 and 4 look futures contract codes up by another key), so
  // that one code never makes two records.
  SecInfoInner* FindRegistered(const char* code, size_t codeLen) const;
  // A zeroed record taken from m_ppSecInfo for a new security of code; null when the table is
  // missing or full, and the code is counted as not registered (below).
  SecInfo* NewSecRecord(const char* code, size_t codeLen);
  // Securities that could not be registered for want of room (no security tables, or full ones)
  // since the instance was made. The driver marks the count before a load step (MarkRegistrations,
  // which also starts keeping the first code refused after it) and turns an increase into a
  // failure naming the step's file (CheckRegistered: -1, false; true when none was refused).
  uint64_t unregisteredCount() const { return unregistered_; }
  uint64_t MarkRegistrations();
  bool CheckRegistered(MRERRINF* err, uint64_t mark, const char* what);
  SecInfo* FindSecInfoByCode(const char* code) const;
  // Registers a security record of m_ppSecInfo: inner record, markets, hash index. Null when the
  // inner or index table is missing or full (the code is then counted as not registered).
  SecInfoInner* AddSecInner(SecInfo* sec, size_t codeLen, bool matchRuleBlocks);
  // Appends and registers a security with this code; null when the table is full.
  SecInfoInner* AddSecurity(const char* code, size_t codeLen);
  // Registers the caller's records in place (AppType 1): 0 success, -1 bad list, -7 no memory.
  int32_t AddCodes(const MrCodeTable* list);
  SecInfoInner* RegisterSecurity(int32_t marketCode, const char* code, const char* name, int32_t type,
                                 int32_t listDate);
  SecInfo* BindSecData(void* data, const char* code, uint32_t codeLen, uint32_t slot, int32_t matchRuleBlocks);
  uint32_t GetSecTypeId(const char* name, size_t nameLen) const;
  uint32_t GetSecExTypeId(const char* name, size_t nameLen) const;
  uint32_t GetSubTypeId(const char* name, size_t nameLen) const;
  uint32_t GetMiscTypeId(const char* name, size_t nameLen) const;
  // Adds a generated futures contract that trades at date: into out (when given, at most
  // outCapacity, skipping codes among the recent entries) or, without out, as a new security.
  void EmitContract(const MarketRuleEntry* rule, uint32_t date, int32_t marketCode, const char* code,
                    const char* name, int32_t type, int32_t listDate, int32_t expiryDate, int32_t ruleEnd,
                    SecInfo* out, size_t outCapacity, size_t* outCount);
  // Without array: whether a security has the code; with it: whether one of count records has it.
  bool IsContractKnown(const SecInfo* array, size_t count, const char* code, size_t codeLen) const;
  int32_t GetComStatusMask(const char* const* names, size_t n) const;
  int32_t GetUniStatusMask(const char* const* names, size_t n) const;
  // Creates a named table through the table allocator into slot (nothing when the slot holds
  // one); on failure code -1, "NOMEMORY(label, capacity, bytes)". True when the slot holds one.
  bool AllocTable(MRERRINF* err, PPtrTable** slot, const char* label, size_t capacity, size_t itemSize);
  void AllocFinanceTable(MRERRINF* err, int32_t dataId, int64_t rows);
  // Groups a sorted finance table by security and binds the groups to the data slot.
  void BindFinanceRows(PPtrTable* table, size_t rowSize, uint32_t dataIndex);

  // ---- queries behind the handle's slots ----
  // Each answers code -1 "Handle Not Init Success" when the instance holds no data. The record
  // sizes of the caller are checked by the handle; only slots 105 and 106 pass them on.
  void GetMemInfo(MRERRINF* err, MemInfo* out);
  MrInfo* GetMrInfo(MRERRINF* err);
  MarketInfo* GetMarketList(MRERRINF* err, int32_t* count);
  SecInfo** GetMarketSecList(MRERRINF* err, int32_t marketId, int32_t* count);
  void ModifyUsrMarket(MRERRINF* err, MarketInfo* market, int32_t modifyType);
  SecInfo* GetSecInfoList(MRERRINF* err, int32_t* count);
  const SecInfo* FindSecInfo(MRERRINF* err, const char* code, size_t codeLen);
  void ModifySecInfo(MRERRINF* err, SecInfo* sec, int32_t modifyType);
  void GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t time);
  // The generated contract (or continuous code) of a futures code at a China date that GetSecInfo
  // answers from: into out, true when found; false with err set (-404) when the code names none
  // at date, or with the generation's error. Found records are kept per code and date (a "zs"
  // code names another contract ten years on, so a code alone is no key) until the tables change.
  bool FuturesContractAt(MRERRINF* err, const char* code, size_t codeLen, int32_t marketId, int32_t date,
                         SecInfo* out);
  int32_t CountStatusTypeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t statusType, uint32_t time);
  int32_t CountLatestStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector,
                                uint32_t time);
  int32_t CountStatusChanges(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector,
                             uint32_t start, uint32_t end);
  int32_t CountStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector,
                          uint32_t start, uint32_t end);
  int32_t IsStatus(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector, uint32_t time);
  int32_t GetFirstStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector);
  int32_t GetLatestStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond cond, int32_t selector,
                              uint32_t time);
  void GetHisSecList(MRERRINF* err, SecInfo** out, uint32_t outCount, uint32_t time, SecInfo** base, int32_t baseTime);
  SecInfo* GetFuturesSecInfoList(MRERRINF* err, int32_t* count);
  int64_t GetFutureContracts(MRERRINF* err, int32_t marketId, SecInfo* buf, size_t bufCount, int32_t date);
  int64_t GetFutureContractsByProduct(MRERRINF* err, int32_t marketId, const char* product, size_t productLen,
                                      SecInfo* buf, size_t bufCount, int32_t date);
  MarketRuleSet GetMarketRule(MRERRINF* err, const char* code, int32_t codeLen, int32_t date);
  LPTimeRuleEx* GetTimeRuleExList(MRERRINF* err, uint32_t* count);
  TimeRule* GetMarketTimeRules(MRERRINF* err, int32_t marketId, int32_t securityType, int32_t* count);
  int32_t GetTradeTimeType(MRERRINF* err, const char* code, size_t codeLen, uint32_t time);
  void GetTradeRule(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, int64_t refPrice, TradeRule* out);
  Block* FindBlock(MRERRINF* err, int32_t blockId);
  Block** GetBlockTree(MRERRINF* err, int32_t* count);
  Block** GetSubBlockList(MRERRINF* err, int32_t* count, int32_t blockId);
  SecInfo** GetBlockSecList(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                            size_t codeLen, int32_t* count);
  int32_t GetBlockSecListByDate(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                                size_t codeLen, uint32_t time, SecInfo** out, uint32_t capacity, SecInfo** base,
                                uint32_t baseTime);
  int32_t GetBlockSecCount(MRERRINF* err, int32_t blockId, int32_t groups);
  int32_t GetBlockSecs(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, int32_t flags, void* dst,
                       int32_t dstCount, size_t S);
  bool IsSecFiltered(MRERRINF* err, int32_t blockId, const SecInfo* sec, uint32_t S, int32_t flags);
  Block** GetSecBlockList(MRERRINF* err, const char* code, size_t codeLen, int32_t* count);
  SelfBlockSec* FindSelfBlock(MRERRINF* err, int32_t id);
  UsrBlockSec* FindUsrBlock(MRERRINF* err, int32_t id);
  uint32_t ModifyUsrBlock(MRERRINF* err, UsrBlockSec* block, int32_t modifyType);
  Block* FindBlockByHqSymbol(MRERRINF* err, const char* code, size_t codeLen);
  void GetBlockComponent(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                         size_t codeLen, BlockComponent* out);
  int32_t GetSecBlocks(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, Block** out, uint32_t outCount);
  Block* FindBlockByName(MRERRINF* err, const char* name, size_t nameLen);
  int32_t IsTradeDay(MRERRINF* err, uint32_t time);
  int32_t GetCurTradeDay(MRERRINF* err);
  int32_t GetNeextTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n);
  int32_t GetTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate,
                       int32_t* out, int32_t outCount);
  int32_t GetNoTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate,
                         int32_t* out, int32_t outCount);
  int32_t GetPrevTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n);
  BaseFinData* GetBaseFinDataBySec(MRERRINF* err, const char* code, size_t codeLen);
  BaseFinData* GetBaseFinDataList(MRERRINF* err, int32_t* count, int32_t marketLabel);
  XrxdRecord* GetXrxdBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count);
  ShareChange* GetShareChangeBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count);
  SecRef* GetSecRefBySec(MRERRINF* err, const char* code, size_t codeLen);
  SecDataGroup* GetFinanceCoreBS(MRERRINF* err, const char* code, size_t codeLen);
  SecDataGroup* GetFinanceCoreISCF(MRERRINF* err, const char* code, size_t codeLen);
  SecDataGroup* GetFinanceProBS(MRERRINF* err, const char* code, size_t codeLen);
  SecDataGroup* GetFinanceProIS(MRERRINF* err, const char* code, size_t codeLen);
  SecDataGroup* GetFinanceProCF(MRERRINF* err, const char* code, size_t codeLen);
  int32_t GetRptData(MRERRINF* err, RptDataReq req);
  int32_t GetRptPeriodNearest(MRERRINF* err, const char* code, size_t codeLen, int32_t date);
  void GetRptDataNearest(MRERRINF* err, RptNearestReq req);
  int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq req);
  ETFInfo* GetETFInfo(MRERRINF* err, const char* code, size_t codeLen);
  SecDataGroup* GetETFMembers(MRERRINF* err, const char* code, size_t codeLen);
  StkName* GetStkNameList(MRERRINF* err, int32_t* count);
  SecDataGroup* GetStkNames(MRERRINF* err, const char* code, size_t codeLen);
  // True when the instance holds data; otherwise writes code -1 "Handle Not Init Success".
  bool CheckLoaded(MRERRINF* err) const;

  // ---- state ----
  // The date contracts and "today" queries use: BaseDate of the request, else today's China date.
  int32_t BaseDateOrToday() const;
  bool initialised() const { return initialised_; }
  int32_t appType() const { return appType_; }
  int32_t initMode() const { return initMode_; }
  const INITREQ* config() const { return config_; }
  bool loadFlag() const { return loadFlag_; }
  // True when the tables are the host's, mapped from shared memory (InitMode 2): such an
  // instance reads them and never changes them, so the user modifications answer an error.
  bool sharesHostTables() const { return initMode_ == 2; }
  IRPC* rpc() const { return rpc_; }
  mr_malloc_func callerMalloc() const { return callerMalloc_; }
  mr_free_func callerFree() const { return callerFree_; }
  mr_malloc_func tableAlloc() const { return tableAlloc_; }
  mr_free_func tableFree() const { return tableFree_; }
  uint64_t bucketCount() const { return bucketCount_; }
  const MrLoaderTable& loaders() const { return *loaders_; }
  MrInfo* mrInfo() const { return mrInfo_; }
  uint32_t typeTag() const { return typeTag_; }

  // ---- tables (named as their labels) ----
  PPtrTable* m_ppStructInfo = nullptr;
  PPtrTable* m_ppMarket = nullptr;
  PPtrTable* m_ppMarketSec = nullptr;
  PPtrTable* m_ppMarketType = nullptr;
  PPtrTable* m_ppMarketTypeEx = nullptr;
  PPtrTable* m_ppComStatus = nullptr;
  PPtrTable* m_ppUniStatus = nullptr;
  PPtrTable* m_ppSubTypes = nullptr;
  PPtrTable* m_ppMiscTypeNames = nullptr;  // no loader fills it
  PPtrTable* m_ppExchMarketRules = nullptr;
  PPtrTable* m_ppCodePrefixRule = nullptr;
  PPtrTable* m_ppTimeRange = nullptr;
  PPtrTable* m_ppTimeRules = nullptr;
  PPtrTable* m_ppPriceLimits = nullptr;
  PPtrTable* m_ppDecimalRules = nullptr;
  PPtrTable* m_ppQtyRules = nullptr;
  PPtrTable* m_ppFeeRules = nullptr;
  PPtrTable* m_ppEarnestRules = nullptr;
  PPtrTable* m_ppSecCodeRule = nullptr;
  PPtrTable* m_ppInSpecialInst = nullptr;
  PPtrTable* m_ppExSpecialInst = nullptr;
  PPtrTable* m_ppStopNewInst = nullptr;
  PPtrTable* m_ppTables = nullptr;
  PPtrTable* m_ppSecInfoHashNode = nullptr;
  PPtrTable* m_ppSecInfo = nullptr;
  PPtrTable* m_ppSecInfoInner = nullptr;
  PPtrTable* m_ppSecInfoFutures = nullptr;
  PPtrTable* m_ppQHInstExInfo = nullptr;
  PPtrTable* m_ppBlockSecRule = nullptr;
  PPtrTable* m_ppExcgSecRule = nullptr;
  PPtrTable* m_ppBlock = nullptr;
  PPtrTable* m_ppBlockTree = nullptr;
  PPtrTable* m_ppBlockSec = nullptr;
  PPtrTable* m_ppBlockSecTmp = nullptr;
  PPtrTable* m_ppBlockSecCache = nullptr;
  PPtrTable* m_ppSecWeightsCache = nullptr;
  PPtrTable* m_ppHistBlocks = nullptr;
  PPtrTable* m_ppMiscTypes = nullptr;
  PPtrTable* m_ppBaseFinData = nullptr;
  PPtrTable* m_ppSecRef = nullptr;
  PPtrTable* m_ppSecRefData = nullptr;
  PPtrTable* m_ppTradeDay = nullptr;
  PPtrTable* m_ppIndustry = nullptr;
  PPtrTable* m_ppStkNames = nullptr;
  PPtrTable* m_ppStkNamesData = nullptr;
  PPtrTable* m_ppXrxdex = nullptr;
  PPtrTable* m_ppXrxdexData = nullptr;
  PPtrTable* m_ppShareChange = nullptr;
  PPtrTable* m_ppShareChangeData = nullptr;
  PPtrTable* m_ppTimeStatus = nullptr;
  PPtrTable* m_ppSpecialZDF = nullptr;
  PPtrTable* m_ppSpecialFee = nullptr;
  PPtrTable* m_ppSpecialEarnest = nullptr;
  PPtrTable* m_ppSecHisStatus = nullptr;
  PPtrTable* m_ppHisSecData = nullptr;
  PPtrTable* m_ppSecStatusTS = nullptr;
  PPtrTable* m_ppFinanceCoreBS = nullptr;
  PPtrTable* m_ppFinanceCoreISCF = nullptr;
  PPtrTable* m_ppFinanceProBS = nullptr;
  PPtrTable* m_ppFinanceProIS = nullptr;
  PPtrTable* m_ppFinanceProCF = nullptr;
  PPtrTable* m_ppETFInfo = nullptr;
  PPtrTable* m_ppETFMembers = nullptr;
  BasePPtr<Block*>* m_ppSelfBlock = nullptr;
  BasePPtr<SelfBlockEntry*>* m_ppSelfBlockSec = nullptr;
  BasePPtr<UsrBlockSec*>* m_ppUsrBlockSec = nullptr;

 private:
  void RunStep(MRERRINF* err, int32_t id, const MrLoadArgs& args);
  void NoteUnregistered(const char* code, size_t codeLen);
  // The shared-memory modes (mr_sharedmode.cpp): table allocator, data manager, MrInfo block
  // (host) or the host's tables (client). False with err set when Init must stop.
  bool InitSharedMode(MRERRINF* err);
  void ReleaseInstanceTables();
  static uint32_t CodeHash(const char* key, size_t len, uint64_t buckets);
  SecInfoInner* FindSecInnerKey(const char* key, size_t keyLen) const;

  std::atomic<int32_t> refcount_{1};
  bool initialised_ = false;
  int32_t appType_ = 0;
  INITREQ* config_ = nullptr;
  bool loadFlag_ = false;
  MrInfo* mrInfo_ = nullptr;
  mr_malloc_func callerMalloc_ = nullptr;
  mr_free_func callerFree_ = nullptr;
  mr_malloc_func tableAlloc_ = nullptr;
  mr_free_func tableFree_ = nullptr;
  uint64_t bucketCount_ = 0;
  int32_t initMode_ = 0;
  IRPC* rpc_ = nullptr;
  uint32_t typeTag_ = 0;
  MrSqliteLink* links_[kMaxLinks] = {};
  uint32_t linkCount_ = 0;
  const MrLoaderTable* loaders_ = nullptr;
  ruledesk::CDataManager dataManager_;
  uint64_t unregistered_ = 0;
  uint64_t markedAt_ = 0;
  char firstUnregistered_[32] = {};
  // FuturesContractAt's records: per code, the date asked and the record found. Queries run on
  // any thread, so the lock guards the map and the count of forgettings (a record is kept only
  // when none came between its query's look in the map and its keeping); a client of a host's
  // tables keeps none (the host changes them without telling it).
  struct KeptContract {
    int32_t date;
    SecInfo record;
  };
  std::mutex keptContractsLock_;
  std::unordered_map<std::string, KeptContract> keptContracts_;
  uint64_t keptForgotten_ = 0;
  void (*beforeKeeping_)(CMRInstance&) = nullptr;
};
