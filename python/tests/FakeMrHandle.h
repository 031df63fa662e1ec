// A market-rule handle for tests: every operation answers a neutral value (0, null, nothing)
// except GetNoTradeDays, which forwards to NoTradeDays. Tests derive from it and override what
// they need.
#pragma once

#include "marketrule/IMrHandle.h"

// Answers the handle's operations with value-initialized results, so code that needs an IMrHandle
// can run without market data. Pointers come back null, numbers 0 and bools false, and no body
// writes through its arguments. A caller therefore finds err, counts, item sizes and buffers just
// as it left them, and has to initialize them before the call. Calls reach a test's own overrides
// through virtual dispatch, while operations it does not override keep the empty answer. The
// override keyword makes the compiler reject a signature here that no longer matches the
// interface.
class FakeMrHandle : public IMrHandle {
 public:
  // Added by this class, not part of IMrHandle. An override gets the same seven arguments in the
  // same order as GetNoTradeDays; this default reports 0 days and leaves the buffer alone.
  virtual int32_t NoTradeDays(MRERRINF*, const char*, size_t, int32_t, int32_t, int32_t*, int32_t) { return 0; }

  // Frees nothing, so the object's lifetime stays with the test that created it, and it may live
  // on the stack.
  void Destroy(uint32_t flags) override {}
  void UnloadData(MRERRINF* err) override {}
  // ids is not read, so null is accepted here, and state kept by a derived class survives a
  // reload.
  void ReloadData(MRERRINF* err, const int32_t* ids) override {}
  CMRInstance* GetInstance(MRERRINF* err) override { return {}; }
  // out keeps the caller's bytes; a test that reads the sizes must clear the record first or
  // override this.
  void GetMemInfo(MRERRINF* err, MemInfo* out) override {}
  MrInfo* GetMrInfo(MRERRINF* err) override { return {}; }
  // No reference count is kept: Release does not delete the object, and unbalanced AddRef and
  // Release calls go unnoticed unless a test overrides both to count them.
  void AddRef() override {}
  void Release() override {}
  // The number in such a name is the operation's position counted from Destroy as 0: Release is 7
  // and this one 8. Dispatch follows the order in IMrHandle, so the order here only helps in
  // comparing the two.
  int64_t Reserved8() override { return {}; }
  int64_t Reserved9() override { return {}; }
  int64_t Reserved10() override { return {}; }
  int64_t Reserved11() override { return {}; }
  // The null result comes without a written count, so a caller that loops on count alone needs it
  // set to 0 beforehand.
  MarketInfo* GetMarketList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override { return {}; }
  SecInfo** GetMarketSecList(MRERRINF* err, int32_t marketId, int32_t* count, size_t S) override { return {}; }
  // The market passed in is not kept, so GetMarketList still answers null afterwards.
  void ModifyUsrMarket(MRERRINF* err, MarketInfo* market, int32_t modifyType, size_t S) override {}
  int64_t Reserved15() override { return {}; }
  int64_t Reserved16() override { return {}; }
  int64_t Reserved17() override { return {}; }
  int64_t Reserved18() override { return {}; }
  int64_t Reserved19() override { return {}; }
  int64_t Reserved20() override { return {}; }
  int64_t Reserved21() override { return {}; }
  int64_t Reserved22() override { return {}; }
  int64_t Reserved23() override { return {}; }
  int64_t Reserved24() override { return {}; }
  int64_t Reserved25() override { return {}; }
  int64_t Reserved26() override { return {}; }
  int64_t Reserved27() override { return {}; }
  int64_t Reserved28() override { return {}; }
  int64_t Reserved29() override { return {}; }
  int64_t Reserved30() override { return {}; }
  // Takes an err, unlike the numbered entries above. An override without that parameter would be a
  // separate function that hides this one.
  int64_t Reserved31(MRERRINF* err) override { return {}; }
  SecInfo* GetSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override { return {}; }
  // Each code counts as not found, even one just passed to ModifySecInfo. The result points to
  // const, unlike that of GetSecInfoList.
  const SecInfo* FindSecInfo(MRERRINF* err, const char* code, size_t codeLen, size_t S) override { return {}; }
  void ModifySecInfo(MRERRINF* err, SecInfo* sec, int32_t modifyType, size_t S) override {}
  // io is both input and output by its name, but nothing is filled in: fields the caller reads
  // back are those it set.
  void GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t time, size_t S) override {}
  // The counting operations from here on answer 0 days or changes whatever the condition, and cond
  // is not dereferenced.
  int32_t CountStatusTypeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t statusType, uint32_t time) override { return {}; }
  int32_t CountLatestStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector, uint32_t time) override { return {}; }
  int32_t CountStatusChanges(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector, uint32_t start, uint32_t end) override { return {}; }
  int32_t CountStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector, uint32_t start, uint32_t end) override { return {}; }
  // 0 means the condition does not hold, so a test of the opposite branch needs an override.
  int32_t IsStatus(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector, uint32_t time) override { return {}; }
  int32_t GetFirstStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector) override { return {}; }
  int32_t GetLatestStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector, uint32_t time) override { return {}; }
  // The entries of out are not set to null; a caller that tests them must clear the outCount
  // pointers itself.
  void GetHisSecList(MRERRINF* err, SecInfo** out, uint32_t outCount, uint32_t time, SecInfo** base, int32_t baseTime, size_t S) override {}
  SecInfo* GetFuturesSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override { return {}; }
  // The result 0 agrees with the untouched buf: a caller that reads only as many entries as
  // reported reads none.
  int64_t GetFutureContracts(MRERRINF* err, int32_t marketId, SecInfo* buf, size_t bufCount, int32_t date, size_t S) override { return {}; }
  int64_t GetFutureContractsByProduct(MRERRINF* err, int32_t marketId, const char* product, size_t productLen, SecInfo* buf, size_t bufCount, int32_t date, size_t S) override { return {}; }
  int64_t Reserved47() override { return {}; }
  int64_t Reserved48() override { return {}; }
  int64_t Reserved49() override { return {}; }
  int64_t Reserved50() override { return {}; }
  int64_t Reserved51() override { return {}; }
  int64_t Reserved52() override { return {}; }
  int64_t Reserved53() override { return {}; }
  int64_t Reserved54() override { return {}; }
  int64_t Reserved55() override { return {}; }
  int64_t Reserved56() override { return {}; }
  int64_t Reserved57() override { return {}; }
  int64_t Reserved58() override { return {}; }
  int64_t Reserved59() override { return {}; }
  int64_t Reserved60() override { return {}; }
  int64_t Reserved61() override { return {}; }
  int64_t Reserved62() override { return {}; }
  int64_t Reserved63() override { return {}; }
  int64_t Reserved64() override { return {}; }
  int64_t Reserved65() override { return {}; }
  int64_t Reserved66() override { return {}; }
  int64_t Reserved67() override { return {}; }
  int64_t Reserved68(MRERRINF* err, void* a, int32_t b, void* c, size_t S) override { return {}; }
  int64_t Reserved69(MRERRINF* err, void* a, int32_t b, size_t S) override { return {}; }
  // Returns the rule set by value, so the caller gets a value-initialized object and has no null
  // to test. codeLen is int32_t here, not size_t as in most code look-ups, and an override has to
  // match that.
  MarketRuleSet GetMarketRule(MRERRINF* err, const char* code, int32_t codeLen, int32_t date, size_t S) override { return {}; }
  MarketRuleSet Reserved71(MRERRINF* err, int32_t a, int32_t b, size_t S) override { return {}; }
  LPTimeRuleEx* GetTimeRuleExList(MRERRINF* err, uint32_t* count, size_t S) override { return {}; }
  // Neither item size is written, so the null result has to be tested before stepping through
  // rules or spans.
  TimeRule* GetMarketTimeRules(MRERRINF* err, int32_t marketId, int32_t securityType, int32_t* count, size_t S1, size_t S2, size_t* ruleItemSize, size_t* spanItemSize) override { return {}; }
  int32_t GetTradeTimeType(MRERRINF* err, const char* code, size_t codeLen, uint32_t time) override { return {}; }
  // With no return value and out untouched, a caller cannot tell this from a filled rule except by
  // its own initial values.
  void GetTradeRule(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, int64_t refPrice, TradeRule* out, size_t S) override {}
  int64_t Reserved76() override { return {}; }
  int64_t Reserved77() override { return {}; }
  int64_t Reserved78() override { return {}; }
  int64_t Reserved79() override { return {}; }
  int64_t Reserved80() override { return {}; }
  int64_t Reserved81() override { return {}; }
  int64_t Reserved82() override { return {}; }
  int64_t Reserved83() override { return {}; }
  int64_t Reserved84() override { return {}; }
  int64_t Reserved85() override { return {}; }
  int64_t Reserved86() override { return {}; }
  int64_t Reserved87() override { return {}; }
  int64_t Reserved88() override { return {}; }
  int64_t Reserved89() override { return {}; }
  int64_t Reserved90() override { return {}; }
  int64_t Reserved91() override { return {}; }
  int64_t Reserved92() override { return {}; }
  int64_t Reserved93() override { return {}; }
  int64_t Reserved94() override { return {}; }
  int64_t Reserved95() override { return {}; }
  int64_t Reserved96() override { return {}; }
  int64_t Reserved97() override { return {}; }
  int64_t Reserved98() override { return {}; }
  // The block look-ups by id, code or name answer null, so code under test takes its path for an
  // unknown block.
  Block* FindBlock(MRERRINF* err, int32_t blockId, size_t S) override { return {}; }
  Block** GetBlockTree(MRERRINF* err, int32_t* count, size_t S) override { return {}; }
  Block** GetSubBlockList(MRERRINF* err, int32_t* count, int32_t blockId, size_t S) override { return {}; }
  SecInfo** GetBlockSecList(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code, size_t codeLen, int32_t* count, size_t S) override { return {}; }
  // Reports 0 securities and leaves both out and base alone, whatever capacity is offered.
  int32_t GetBlockSecListByDate(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code, size_t codeLen, uint32_t time, SecInfo** out, uint32_t capacity, SecInfo** base, uint32_t baseTime, size_t S) override { return {}; }
  int32_t GetBlockSecCount(MRERRINF* err, int32_t blockId, int32_t groups) override { return {}; }
  int32_t GetBlockSecs(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, int32_t flags, void* dst, int32_t dstCount, size_t S) override { return {}; }
  // false lets every security through; a test of the filtering path must override this.
  bool IsSecFiltered(MRERRINF* err, int32_t blockId, const SecInfo* sec, uint32_t S, int32_t flags) override { return {}; }
  Block** GetSecBlockList(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S) override { return {}; }
  SelfBlockSec* FindSelfBlock(MRERRINF* err, int32_t id, size_t S) override { return {}; }
  UsrBlockSec* FindUsrBlock(MRERRINF* err, int32_t id, size_t S) override { return {}; }
  // The block is not stored, so FindUsrBlock answers null after an add or change as well.
  uint32_t ModifyUsrBlock(MRERRINF* err, UsrBlockSec* block, int32_t modifyType, size_t S) override { return {}; }
  Block* FindBlockByHqSymbol(MRERRINF* err, const char* code, size_t codeLen, size_t S) override { return {}; }
  // Has no result to report emptiness; only the caller's own initial contents of out and itemSize
  // show that nothing came.
  void GetBlockComponent(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code, size_t codeLen, BlockComponent* out, size_t S1, size_t S2, size_t* itemSize) override {}
  int32_t GetSecBlocks(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, Block** out, uint32_t outCount, size_t S) override { return {}; }
  Block* FindBlockByName(MRERRINF* err, const char* name, size_t nameLen, size_t S) override { return {}; }
  int64_t Reserved115() override { return {}; }
  int64_t Reserved116() override { return {}; }
  int64_t Reserved117() override { return {}; }
  int64_t Reserved118() override { return {}; }
  int64_t Reserved119() override { return {}; }
  int64_t Reserved120() override { return {}; }
  int64_t Reserved121() override { return {}; }
  int64_t Reserved122() override { return {}; }
  int64_t Reserved123() override { return {}; }
  int64_t Reserved124() override { return {}; }
  int64_t Reserved125() override { return {}; }
  int64_t Reserved126() override { return {}; }
  int64_t Reserved127() override { return {}; }
  int64_t Reserved128() override { return {}; }
  int64_t Reserved129() override { return {}; }
  int64_t Reserved130() override { return {}; }
  int64_t Reserved131() override { return {}; }
  int64_t Reserved132() override { return {}; }
  int64_t Reserved133() override { return {}; }
  // No time counts as a trade day, so a loop that steps on until this is nonzero would not end
  // without an override.
  int32_t IsTradeDay(MRERRINF* err, uint32_t time) override { return {}; }
  // 0 is not a calendar date; code that splits the result into year, month and day needs an
  // override.
  int32_t GetCurTradeDay(MRERRINF* err) override { return {}; }
  int32_t GetNeextTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) override { return {}; }
  // Together with the default NoTradeDays this gives 0 for both kinds of day: the range 20240101
  // to 20240107 yields 0 and 0, which do not add up to its 7 calendar days.
  int32_t GetTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate, int32_t* out, int32_t outCount) override { return {}; }
  int32_t GetNoTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate, int32_t* out, int32_t outCount) override {
    // The call is virtual, so a derived NoTradeDays is reached even through an IMrHandle pointer.
    // A test that overrides GetNoTradeDays itself bypasses that hook.
    return NoTradeDays(err, code, codeLen, startDate, endDate, out, outCount);
  }
  int32_t GetPrevTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) override { return {}; }
  int64_t Reserved140() override { return {}; }
  int64_t Reserved141() override { return {}; }
  int64_t Reserved142() override { return {}; }
  int64_t Reserved143() override { return {}; }
  int64_t Reserved144() override { return {}; }
  int64_t Reserved145() override { return {}; }
  int64_t Reserved146() override { return {}; }
  int64_t Reserved147() override { return {}; }
  int64_t Reserved148() override { return {}; }
  int64_t Reserved149() override { return {}; }
  int64_t Reserved150() override { return {}; }
  int64_t Reserved151() override { return {}; }
  int64_t Reserved152() override { return {}; }
  int64_t Reserved153() override { return {}; }
  BaseFinData* GetBaseFinDataBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S) override { return {}; }
  BaseFinData* GetBaseFinDataList(MRERRINF* err, int32_t* count, int32_t marketLabel, size_t S, size_t* itemSize) override { return {}; }
  // Null with count unwritten stands for a security without records, provided the caller started
  // count at 0.
  XrxdRecord* GetXrxdBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S, size_t* itemSize) override { return {}; }
  // In GatherSecurityInputs this leaves first null and count and stride 0: the record loop is
  // skipped, both share totals and the index stay 0, and growth receives a null record pointer.
  ShareChange* GetShareChangeBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S, size_t* itemSize) override { return {}; }
  SecRef* GetSecRefBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override { return {}; }
  // The five statement groups from here to GetFinanceProCFBySec are null as a whole, not groups
  // with zero members, so a caller must test the pointer before reading a member.
  SecDataGroup* GetFinanceCoreBSBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override { return {}; }
  SecDataGroup* GetFinanceCoreISCFBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override { return {}; }
  SecDataGroup* GetFinanceProBSBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override { return {}; }
  SecDataGroup* GetFinanceProISBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override { return {}; }
  SecDataGroup* GetFinanceProCFBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override { return {}; }
  int32_t GetRptData(MRERRINF* err, RptDataReq* req, size_t S) override { return {}; }
  // By the fetch rules in IndicatorCache.h a period of 0 stores nothing, so the cached fetches end
  // here and the two data requests below are not reached.
  int32_t GetRptPeriodNearest(MRERRINF* err, const char* code, size_t codeLen, int32_t date) override { return {}; }
  // A test that overrides only GetRptPeriodNearest with a positive period gets here, and req then
  // still holds the values its sender put in.
  void GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t S) override {}
  // Returns 0 and leaves req as sent, so a test of trailing or quarterly figures has to fill the
  // answers in an override.
  int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t S) override { return {}; }
  ETFInfo* GetETFInfoBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t reserved, size_t S) override { return {}; }
  // Null even for a code for which a test overrides GetETFInfoBySec; the two have to be overridden
  // together to describe one fund.
  SecDataGroup* GetETFMembersBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t reserved, size_t S, size_t* itemSize) override { return {}; }
  StkName* GetStkNameList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) override { return {}; }
  SecDataGroup* GetStkNamesBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) override { return {}; }
  int64_t Reserved172() override { return {}; }
  int64_t Reserved173() override { return {}; }
  int64_t Reserved174() override { return {}; }
  int64_t Reserved175() override { return {}; }
  int64_t Reserved176() override { return {}; }
  int64_t Reserved177() override { return {}; }
  int64_t Reserved178() override { return {}; }
  int64_t Reserved179() override { return {}; }
  int64_t Reserved180() override { return {}; }
  int64_t Reserved181() override { return {}; }
  int64_t Reserved182() override { return {}; }
  int64_t Reserved183() override { return {}; }
  int64_t Reserved184() override { return {}; }
  int64_t Reserved185() override { return {}; }
  int64_t Reserved186() override { return {}; }
  int64_t Reserved187() override { return {}; }
  int64_t Reserved188() override { return {}; }
  int64_t Reserved189() override { return {}; }
  int64_t Reserved190() override { return {}; }
  int64_t Reserved191() override { return {}; }
  int64_t Reserved192() override { return {}; }
  int64_t Reserved193() override { return {}; }
  int64_t Reserved194() override { return {}; }
  int64_t Reserved195() override { return {}; }
  int64_t Reserved196() override { return {}; }
  int64_t Reserved197() override { return {}; }
  int64_t Reserved198() override { return {}; }
  int64_t Reserved199() override { return {}; }
  int64_t Reserved200() override { return {}; }
  int64_t Reserved201() override { return {}; }
  // Position 202, so the interface part runs to 203 operations counted from Destroy; NoTradeDays
  // is not among them.
  int64_t Reserved202() override { return {}; }
};
