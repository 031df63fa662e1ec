// CMRHandle: the implementation of IMrHandle, a thin facade over a CMRInstance. Each implemented
// slot checks that the handle is bound, checks the caller's record size, reports the library's
// item size and forwards to the instance. Reserved slots answer -1 and touch nothing.
#pragma once

#include <atomic>

#include "marketrule/IMrHandle.h"

// The handle and the instance have separate lifetimes. The instance carries its own reference
// count, while this class holds a raw pointer to it and the bookkeeping for references added
// through the handle. Slot order comes from IMrHandle, so moving overrides around here does not
// change what a caller reaches, but reordering the base would. The N in a ReservedN name is a
// position counted from zero: Destroy to Release fill 0 to 7, Reserved8 follows, and the three
// market methods fill the gap 12 to 14 before Reserved15.
class CMRHandle final : public IMrHandle {
 public:
  // A new handle is unbound: the member initialisers leave inst_ null and initialised_ false, and
  // no error can be reported from here. Bind has to run before the data methods have an instance
  // to work on.
  CMRHandle() = default;
  // A copy would carry the same inst_ pointer without a reference of its own, and two handles
  // would then account for one reference. The atomic members could not be copied by default
  // either.
  CMRHandle(const CMRHandle&) = delete;
  CMRHandle& operator=(const CMRHandle&) = delete;

  // Binds the handle to the request's shared instance or to a new, loaded instance (see
  // InitHandleMarketRuleV2); the outcome is in err.
  void Bind(MRERRINF* err, const INITREQ& request, int32_t appType, mr_malloc_func mallocFunc, mr_free_func freeFunc);
  // This is the handle's own flag. CMRInstance keeps a separate one, which its ReleaseTables
  // clears, so the two must not be treated as one state.
  bool initialised() const { return initialised_; }
  // Hands out the bare pointer without adding a reference. Code that keeps it beyond the handle's
  // life needs a reference of its own on the instance.
  CMRInstance* instance() const { return inst_; }

  void Destroy(uint32_t flags) override;
  // The instance side frees its tables, closes its database links and clears its initialised flag,
  // but the instance object and its reference count stay. Record pointers obtained earlier from
  // those tables must not be used afterwards.
  void UnloadData(MRERRINF* err) override;
  // The instance considers only the ids 12, 8, 27, 13, 14, 7 and 20, and works through them in
  // that fixed order whatever the order in ids. Asking for 8 also reloads 27. After UnloadData the
  // instance refuses the call with code -1.
  void ReloadData(MRERRINF* err, const int32_t* ids) override;
  CMRInstance* GetInstance(MRERRINF* err) override;
  void GetMemInfo(MRERRINF* err, MemInfo* out) override;
  MrInfo* GetMrInfo(MRERRINF* err) override;
  // References added here are counted per handle in addRefs_, apart from the instance's total, so
  // the handle can tell its own share from those of other holders.
  void AddRef() override;
  void Release() override;
  // itemSize tells the caller the stride of the returned array. A caller built with a different
  // MarketInfo size has to step by that value and not by its own sizeof.
  MarketInfo* GetMarketList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override;
  // The instance fills a market's list while securities are registered and stops at 100,000
  // entries per market. The result is an array of pointers, so no item size is passed back.
  SecInfo** GetMarketSecList(MRERRINF* err, int32_t marketId, int32_t* count, size_t S) override;
  void ModifyUsrMarket(MRERRINF* err, MarketInfo* market, int32_t modifyType, size_t S) override;
  // Unlike the inline reserved slots further down, this one receives an err and has no body in the
  // class. The same holds for Reserved68, Reserved69 and Reserved71.
  int64_t Reserved31(MRERRINF* err) override;
  SecInfo* GetSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override;
  // The instance's index takes codes of 2 to 31 bytes and folds ASCII letter case, so sh600000 and
  // SH600000 name the same security. codeLen bounds the read, so the code needs no terminator
  // within that length.
  const SecInfo* FindSecInfo(MRERRINF* err, const char* code, size_t codeLen, size_t S) override;
  void ModifySecInfo(MRERRINF* err, SecInfo* sec, int32_t modifyType, size_t S) override;
  void GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t time, size_t S) override;
  int32_t CountStatusTypeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t statusType, uint32_t time) override;
  // Takes a condition object and a selector where CountStatusTypeDays takes a plain status type.
  // The following status methods down to GetLatestStatusTime share this pair of arguments and
  // differ in the time range they accept.
  int32_t CountLatestStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                                uint32_t time) override;
  int32_t CountStatusChanges(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                             uint32_t start, uint32_t end) override;
  int32_t CountStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                          uint32_t start, uint32_t end) override;
  int32_t IsStatus(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                   uint32_t time) override;
  int32_t GetFirstStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector) override;
  int32_t GetLatestStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                              uint32_t time) override;
  // out and base are arrays of pointers supplied by the caller, unlike the list getters that
  // return the library's own array. outCount is the room in out, not a result.
  void GetHisSecList(MRERRINF* err, SecInfo** out, uint32_t outCount, uint32_t time, SecInfo** base, int32_t baseTime,
                     size_t S) override;
  // The instance builds its separate futures list only under AppType 6. Its records carry just
  // code, name and ListDate; the other fields are zero.
  SecInfo* GetFuturesSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override;
  // The instance's buffer form of a contract record holds the expiry date in GageRatio and the
  // listing date in ListDate. It adds nothing once the buffer is full, so bufCount must allow for
  // the whole expected set.
  int64_t GetFutureContracts(MRERRINF* err, int32_t marketId, SecInfo* buf, size_t bufCount, int32_t date,
                             size_t S) override;
  int64_t GetFutureContractsByProduct(MRERRINF* err, int32_t marketId, const char* product, size_t productLen,
                                      SecInfo* buf, size_t bufCount, int32_t date, size_t S) override;
  int64_t Reserved68(MRERRINF* err, void* a, int32_t b, void* c, size_t S) override;
  int64_t Reserved69(MRERRINF* err, void* a, int32_t b, size_t S) override;
  // The rule set comes back by value, so the result itself occupies no library memory that the
  // caller would have to release. codeLen is a signed int32_t here, while the other code lookups
  // take size_t.
  MarketRuleSet GetMarketRule(MRERRINF* err, const char* code, int32_t codeLen, int32_t date, size_t S) override;
  MarketRuleSet Reserved71(MRERRINF* err, int32_t a, int32_t b, size_t S) override;
  LPTimeRuleEx* GetTimeRuleExList(MRERRINF* err, uint32_t* count, size_t S) override;
  // Two record types are involved, the rule and its spans, hence the two size arguments and the
  // two item size outputs. A caller walking the nested data needs both strides.
  TimeRule* GetMarketTimeRules(MRERRINF* err, int32_t marketId, int32_t securityType, int32_t* count, size_t S1,
                               size_t S2, size_t* ruleItemSize, size_t* spanItemSize) override;
  int32_t GetTradeTimeType(MRERRINF* err, const char* code, size_t codeLen, uint32_t time) override;
  void GetTradeRule(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, int64_t refPrice, TradeRule* out,
                    size_t S) override;
  Block* FindBlock(MRERRINF* err, int32_t blockId, size_t S) override;
  Block** GetBlockTree(MRERRINF* err, int32_t* count, size_t S) override;
  Block** GetSubBlockList(MRERRINF* err, int32_t* count, int32_t blockId, size_t S) override;
  SecInfo** GetBlockSecList(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                            size_t codeLen, int32_t* count, size_t S) override;
  // The caller owns the out array and passes its room in capacity. The return value is an int32_t,
  // in contrast to GetBlockSecList, which returns the array and writes the length through count.
  int32_t GetBlockSecListByDate(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                                size_t codeLen, uint32_t time, SecInfo** out, uint32_t capacity, SecInfo** base,
                                uint32_t baseTime, size_t S) override;
  int32_t GetBlockSecCount(MRERRINF* err, int32_t blockId, int32_t groups) override;
  int32_t GetBlockSecs(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, int32_t flags, void* dst,
                       int32_t dstCount, size_t S) override;
  // The record size S is a uint32_t here and a size_t elsewhere in this interface, so the width
  // has to stay as it is to match the overridden slot.
  bool IsSecFiltered(MRERRINF* err, int32_t blockId, const SecInfo* sec, uint32_t S, int32_t flags) override;
  Block** GetSecBlockList(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S) override;
  SelfBlockSec* FindSelfBlock(MRERRINF* err, int32_t id, size_t S) override;
  UsrBlockSec* FindUsrBlock(MRERRINF* err, int32_t id, size_t S) override;
  uint32_t ModifyUsrBlock(MRERRINF* err, UsrBlockSec* block, int32_t modifyType, size_t S) override;
  Block* FindBlockByHqSymbol(MRERRINF* err, const char* code, size_t codeLen, size_t S) override;
  void GetBlockComponent(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                         size_t codeLen, BlockComponent* out, size_t S1, size_t S2, size_t* itemSize) override;
  int32_t GetSecBlocks(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, Block** out, uint32_t outCount,
                       size_t S) override;
  Block* FindBlockByName(MRERRINF* err, const char* name, size_t nameLen, size_t S) override;
  int32_t IsTradeDay(MRERRINF* err, uint32_t time) override;
  int32_t GetCurTradeDay(MRERRINF* err) override;
  // The caller supplies an array of n dates and the method has no other bound to go by, so out
  // must have room for n int32_t values. GetPrevTradeDays uses the same shape.
  int32_t GetNeextTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) override;
  int32_t GetTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate,
                       int32_t* out, int32_t outCount) override;
  int32_t GetNoTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate,
                         int32_t* out, int32_t outCount) override;
  int32_t GetPrevTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) override;
  BaseFinData* GetBaseFinDataBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S) override;
  BaseFinData* GetBaseFinDataList(MRERRINF* err, int32_t* count, int32_t marketLabel, size_t S,
                                  size_t* itemSize) override;
  XrxdRecord* GetXrxdBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S,
                           size_t* itemSize) override;
  ShareChange* GetShareChangeBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S,
                                   size_t* itemSize) override;
  SecRef* GetSecRefBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override;
  // The instance keeps one group per security: a pointer to the first of count adjacent rows
  // inside the sorted finance table. Rows here are 440 bytes apart, so with count 3 the last one
  // starts 880 bytes after first.
  SecDataGroup* GetFinanceCoreBSBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override;
  // Same grouping as the previous method, over rows of 296 bytes. The three methods that follow
  // use strides of 632, 384 and 752 bytes.
  SecDataGroup* GetFinanceCoreISCFBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                        size_t* itemSize) override;
  SecDataGroup* GetFinanceProBSBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override;
  SecDataGroup* GetFinanceProISBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override;
  SecDataGroup* GetFinanceProCFBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override;
  int32_t GetRptData(MRERRINF* err, RptDataReq* req, size_t S) override;
  int32_t GetRptPeriodNearest(MRERRINF* err, const char* code, size_t codeLen, int32_t date) override;
  void GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t S) override;
  int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t S) override;
  ETFInfo* GetETFInfoBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t reserved, size_t S) override;
  // The members of one fund are adjacent rows of the instance's member table, described by a first
  // pointer and a count. The group record belongs to the instance and is freed when its tables
  // are.
  SecDataGroup* GetETFMembersBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t reserved, size_t S,
                                   size_t* itemSize) override;
  StkName* GetStkNameList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override;
  // The group covers adjacent StkName rows. The instance takes the last row's new_name when it has
  // to fill in a security's empty name, so the order of rows within a group matters.
  SecDataGroup* GetStkNamesBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override;

  // Reserved slots: never called by the system; answer -1 and touch nothing.
  int64_t Reserved8() override { return -1; }
  // These overrides take no err, so -1 is the whole answer. Each must stay defined, because
  // leaving out a pure slot would make this class abstract and removing one from the base would
  // shift the slots behind it.
  int64_t Reserved9() override { return -1; }
  int64_t Reserved10() override { return -1; }
  int64_t Reserved11() override { return -1; }
  int64_t Reserved15() override { return -1; }
  int64_t Reserved16() override { return -1; }
  int64_t Reserved17() override { return -1; }
  int64_t Reserved18() override { return -1; }
  int64_t Reserved19() override { return -1; }
  int64_t Reserved20() override { return -1; }
  int64_t Reserved21() override { return -1; }
  int64_t Reserved22() override { return -1; }
  int64_t Reserved23() override { return -1; }
  int64_t Reserved24() override { return -1; }
  int64_t Reserved25() override { return -1; }
  int64_t Reserved26() override { return -1; }
  int64_t Reserved27() override { return -1; }
  int64_t Reserved28() override { return -1; }
  int64_t Reserved29() override { return -1; }
  int64_t Reserved30() override { return -1; }
  int64_t Reserved47() override { return -1; }
  int64_t Reserved48() override { return -1; }
  int64_t Reserved49() override { return -1; }
  int64_t Reserved50() override { return -1; }
  int64_t Reserved51() override { return -1; }
  int64_t Reserved52() override { return -1; }
  int64_t Reserved53() override { return -1; }
  int64_t Reserved54() override { return -1; }
  int64_t Reserved55() override { return -1; }
  int64_t Reserved56() override { return -1; }
  int64_t Reserved57() override { return -1; }
  int64_t Reserved58() override { return -1; }
  int64_t Reserved59() override { return -1; }
  int64_t Reserved60() override { return -1; }
  int64_t Reserved61() override { return -1; }
  int64_t Reserved62() override { return -1; }
  int64_t Reserved63() override { return -1; }
  int64_t Reserved64() override { return -1; }
  int64_t Reserved65() override { return -1; }
  int64_t Reserved66() override { return -1; }
  int64_t Reserved67() override { return -1; }
  int64_t Reserved76() override { return -1; }
  int64_t Reserved77() override { return -1; }
  int64_t Reserved78() override { return -1; }
  int64_t Reserved79() override { return -1; }
  int64_t Reserved80() override { return -1; }
  int64_t Reserved81() override { return -1; }
  int64_t Reserved82() override { return -1; }
  int64_t Reserved83() override { return -1; }
  int64_t Reserved84() override { return -1; }
  int64_t Reserved85() override { return -1; }
  int64_t Reserved86() override { return -1; }
  int64_t Reserved87() override { return -1; }
  int64_t Reserved88() override { return -1; }
  int64_t Reserved89() override { return -1; }
  int64_t Reserved90() override { return -1; }
  int64_t Reserved91() override { return -1; }
  int64_t Reserved92() override { return -1; }
  int64_t Reserved93() override { return -1; }
  int64_t Reserved94() override { return -1; }
  int64_t Reserved95() override { return -1; }
  int64_t Reserved96() override { return -1; }
  int64_t Reserved97() override { return -1; }
  int64_t Reserved98() override { return -1; }
  int64_t Reserved115() override { return -1; }
  int64_t Reserved116() override { return -1; }
  int64_t Reserved117() override { return -1; }
  int64_t Reserved118() override { return -1; }
  int64_t Reserved119() override { return -1; }
  int64_t Reserved120() override { return -1; }
  int64_t Reserved121() override { return -1; }
  int64_t Reserved122() override { return -1; }
  int64_t Reserved123() override { return -1; }
  int64_t Reserved124() override { return -1; }
  int64_t Reserved125() override { return -1; }
  int64_t Reserved126() override { return -1; }
  int64_t Reserved127() override { return -1; }
  int64_t Reserved128() override { return -1; }
  int64_t Reserved129() override { return -1; }
  int64_t Reserved130() override { return -1; }
  int64_t Reserved131() override { return -1; }
  int64_t Reserved132() override { return -1; }
  int64_t Reserved133() override { return -1; }
  int64_t Reserved140() override { return -1; }
  int64_t Reserved141() override { return -1; }
  int64_t Reserved142() override { return -1; }
  int64_t Reserved143() override { return -1; }
  int64_t Reserved144() override { return -1; }
  int64_t Reserved145() override { return -1; }
  int64_t Reserved146() override { return -1; }
  int64_t Reserved147() override { return -1; }
  int64_t Reserved148() override { return -1; }
  int64_t Reserved149() override { return -1; }
  int64_t Reserved150() override { return -1; }
  int64_t Reserved151() override { return -1; }
  int64_t Reserved152() override { return -1; }
  int64_t Reserved153() override { return -1; }
  int64_t Reserved172() override { return -1; }
  int64_t Reserved173() override { return -1; }
  int64_t Reserved174() override { return -1; }
  int64_t Reserved175() override { return -1; }
  int64_t Reserved176() override { return -1; }
  int64_t Reserved177() override { return -1; }
  int64_t Reserved178() override { return -1; }
  int64_t Reserved179() override { return -1; }
  int64_t Reserved180() override { return -1; }
  int64_t Reserved181() override { return -1; }
  int64_t Reserved182() override { return -1; }
  int64_t Reserved183() override { return -1; }
  int64_t Reserved184() override { return -1; }
  int64_t Reserved185() override { return -1; }
  int64_t Reserved186() override { return -1; }
  int64_t Reserved187() override { return -1; }
  int64_t Reserved188() override { return -1; }
  int64_t Reserved189() override { return -1; }
  int64_t Reserved190() override { return -1; }
  int64_t Reserved191() override { return -1; }
  int64_t Reserved192() override { return -1; }
  int64_t Reserved193() override { return -1; }
  int64_t Reserved194() override { return -1; }
  int64_t Reserved195() override { return -1; }
  int64_t Reserved196() override { return -1; }
  int64_t Reserved197() override { return -1; }
  int64_t Reserved198() override { return -1; }
  int64_t Reserved199() override { return -1; }
  int64_t Reserved200() override { return -1; }
  int64_t Reserved201() override { return -1; }
  int64_t Reserved202() override { return -1; }

 private:
  // Being private, the destructor keeps a handle off the stack and stops outside code from
  // deleting it; destruction has to happen inside a member function.
  ~CMRHandle() = default;
  bool Ready(MRERRINF* err) const;
  // False, code -1, for a client instance of the shared-memory mode (read-only).
  bool Writable(MRERRINF* err) const;
  bool SizeAtMost(MRERRINF* err, size_t S, size_t own) const;
  bool SizeExactly(MRERRINF* err, size_t S, size_t own) const;
  // structId is a key of the instance's size registry. CMRInstance::StructSizeOf answers 0 for an
  // id that is not registered.
  void ItemSize(size_t* out, uint32_t structId) const;
  void DropInstance();

  // inst_ and initialised_ are plain members, while the two below them are atomic. Bind must
  // therefore have finished before another thread uses the handle.
  CMRInstance* inst_ = nullptr;
  bool initialised_ = false;
  std::atomic<int32_t> addRefs_{0};  // references this handle added through AddRef
  std::atomic<bool> dropped_{false};
};
