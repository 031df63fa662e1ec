// The market-rule handle: the one binary interface of the market-rule library.
//
// Outside hosts load libruledesk.so and call InitHandleMarketRuleV2; the engine calls the same
// code linked into libqmxsdk.so; the Python functions call the handle's operations by slot
// number. The slot order of IMrHandle, the parameter order and widths, and the layout of every
// record below are therefore fixed: never reorder, never insert, never change a width.
//
// IMrHandle declares no destructor: slot 0 (Destroy) is an ordinary virtual operation that drops
// the handle's reference to its instance and frees the handle, so that under the Itanium ABI the
// vtable index of every operation equals its slot number.
//
// Conventions of every operation (except Destroy, AddRef and Release, which take no error
// record):
//  - the first parameter is the caller's MRERRINF; it is written on failure only (load and reload
//    set the code to 0 at their start). code 0 success, negative failure, positive success with
//    warnings; msg is always NUL-terminated UTF-8;
//  - a handle that is not bound to an instance answers code -1 "未初始化" and the default result
//    (null, 0, nothing, an all-zero MarketRuleSet); an instance that holds no data (after
//    UnloadData) answers code -1 "Handle Not Init Success";
//  - "S" parameters are the caller's size of the record the operation exchanges: larger than the
//    library's own size is refused with "your version is too new, please update rulewarden.";
//  - "itemSize" outputs receive the library's own record size (the stride of returned arrays);
//  - records and arrays returned by pointer belong to the instance and stay valid until the data
//    are reloaded or unloaded; arrays allocated for the caller come from the caller's allocator;
//  - a code is a (pointer, 64-bit length) pair and need not be NUL-terminated;
//  - times are 32-bit seconds since 1970 (0 meaning now); dates are YYYYMMDD in China time;
//  - reserved slots must not be called; they answer -1 and touch nothing.
#pragma once

#include <cstddef>
#include <cstdint>

class IRPC;
class CMRInstance;

#pragma pack(push, 1)

// Error record of every operation.
struct MRERRINF {
  int32_t code;     // 0 success, < 0 failure, > 0 success with warnings
  char msg[4096];   // NUL-terminated text, cut to 4095 bytes at a character boundary
};
static_assert(sizeof(MRERRINF) == 4100);

// Makes err ready for an operation: code 0 and an empty text. An operation reads nothing else of
// the record it is handed (a warning appends to the text only after it set the code itself), and
// every text is written with its terminator, so the rest of the 4 KiB need not be zeroed: zeroing
// it would cost more than a cheap query itself.
inline void ClearErrInf(MRERRINF* err) {
  err->code = 0;
  err->msg[0] = '\0';
}

// Initialisation request (exactly 1092 bytes; InitHandleMarketRuleV2 refuses any other size).
struct INITREQ {
  void* CodeTable;              // 0: caller's security table (AppType 1): {SecInfo** items; uint32 count}
  char RuleFilePath[256];       // 8: directory of the rule XML and text files; required
  char DbFilePath[256];         // 264: directory of the SQLite databases
  char UserPath[256];           // 520: user directory; created when missing
  char FinanceFilePath[256];    // 776: directory of the financial-statement databases
  IRPC* RpcClient;              // 1032: host's IRPC; required in InitMode 2
  int32_t InitMode;             // 1040: 0 in-process, 1 shared-memory host, 2 shared-memory client
  CMRInstance* SharedInstance;  // 1044: from IMrHandle::GetInstance of another handle, or null
  int32_t BaseDate;             // 1052: YYYYMMDD "today" for futures contracts; 0: today
  uint32_t Reserved;            // 1056: must be 0
  uint8_t Reserved2[32];        // 1060: not read
};
static_assert(sizeof(INITREQ) == 1092);
static_assert(offsetof(INITREQ, RuleFilePath) == 8);
static_assert(offsetof(INITREQ, DbFilePath) == 264);
static_assert(offsetof(INITREQ, UserPath) == 520);
static_assert(offsetof(INITREQ, FinanceFilePath) == 776);
static_assert(offsetof(INITREQ, RpcClient) == 1032);
static_assert(offsetof(INITREQ, InitMode) == 1040);
static_assert(offsetof(INITREQ, SharedInstance) == 1044);
static_assert(offsetof(INITREQ, BaseDate) == 1052);
static_assert(offsetof(INITREQ, Reserved) == 1056);

// The caller's code table of AppType 1 (pointed to by INITREQ::CodeTable).
struct SecInfo;
struct MrCodeTable {
  SecInfo** items;
  uint32_t count;
};

struct QHInstExInfo {  // struct id 39
  char code[32];
  char link[32];
  uint8_t flags;
};
static_assert(sizeof(QHInstExInfo) == 65);

// Security record (struct id 1).
struct SecInfo {
  char code[32];           // 0: market label + symbol
  uint32_t ListDate;       // 32
  uint32_t SecurityType;   // 36: 255 when no market rule matched
  uint32_t ExType;         // 40: 0xFFFF when none
  uint32_t SubType;        // 44
  uint32_t Currency;       // 48
  uint32_t Interest;       // 52
  uint32_t QtyUnit;        // 56
  uint32_t ComStatus;      // 60
  uint32_t UniStatus;      // 64
  int32_t GageRatio;       // 68: delisting or expiry date
  int32_t MinChunit;       // 72
  int64_t PrevClose;       // 76
  int64_t UpLimit;         // 84
  int64_t DownLimit;       // 92
  uint32_t MarketId;       // 100: (code[0] << 8) | code[1]
  char name[64];           // 104
  uint32_t index;          // 168: position in the security table
  uint32_t hqBlockId;      // 172
  QHInstExInfo* exInfo;    // 176
};
static_assert(sizeof(SecInfo) == 184);
static_assert(offsetof(SecInfo, MarketId) == 100 && offsetof(SecInfo, index) == 168);

// A run of records of one security: {first record; count}.
struct SecDataGroup {
  void* first;
  int32_t count;
};
static_assert(sizeof(SecDataGroup) == 12);

// Market record (struct id 7).
struct MarketInfo {
  int32_t id;
  char marketlabel[4];
  char ShorName[32];
  char marketname[64];
  int32_t LabelLen;
  int32_t NameLen;
  int32_t TimeZone;
  int32_t FreeBidCallNum;
  int32_t MemberBidCallNum;
  uint8_t SplitMinsByHour;
  uint8_t IsLevel2;
  uint8_t ShowMMDL;
  int32_t Region;
  uint8_t isUser;
  uint8_t isDeleted;
  uint8_t isCustom;
};
static_assert(sizeof(MarketInfo) == 134);

// Rule attributes of a market-rule entry (struct id 18).
struct MarketAttr {
  int32_t marketId;        // 0
  int32_t currency;        // 4
  char mainIndex[32];      // 8
  char wizardName[16];     // 40
  char name[64];           // 56
  char timeTag[16];        // 120
  char unitTag[4];         // 136
  char codeRule[32];       // 140
  char lastTrade[8];       // 172
  char lastClose[8];       // 180
  int32_t currentVolume;   // 188
  int32_t totalVolume;     // 192
  int32_t multiplier;      // 196
  uint8_t reserved[12];    // 200
  int32_t listingDate;     // 212
  char listingVars[128];   // 216
  char stkAcctType[3];     // 344
  int32_t deadDate;        // 347
};
static_assert(sizeof(MarketAttr) == 351);
typedef MarketAttr* LPMarketAttr;

struct TimeSpan {  // struct id 11
  int32_t start;   // HHMMSS
  int32_t end;     // HHMMSS
};
static_assert(sizeof(TimeSpan) == 8);

struct TimeRule {  // struct id 12
  int32_t startDate;     // 0
  int32_t endDate;       // 4: 99999999 open-ended
  char desc[256];        // 8: "HHMM,HHMM;HHMM,HHMM"
  int32_t type;          // 264: 1 open auction, 2 close auction, 3 continuous, 4 none, 5 last day
  TimeSpan* spans;       // 268
  int32_t spanCount;     // 276
};
static_assert(sizeof(TimeRule) == 280);

struct TimeRuleEx {
  int32_t marketId;
  char timeTag[16];
  char timeText[256];
  int32_t type;
};
static_assert(sizeof(TimeRuleEx) == 280);
typedef TimeRuleEx* LPTimeRuleEx;

// Dated sub-rules of a market-rule entry. A record is in force at a date d when
// startDate <= d < endDate (endDate 99999999: still in force).
struct PriceLimitRule {  // struct id 13
  int32_t startDate;     // 0
  int32_t endDate;       // 4
  int32_t event;         // 8: 0 regular, 6 risk warning, 12 first trading day, 13 first five days, ...; 98 special
  int32_t days;          // 12: -1 when not given
  int32_t upPercent;     // 16: whole percent above the reference price; 0 no limit
  int32_t downPercent;   // 20: whole percent below; 0 no limit
};
static_assert(sizeof(PriceLimitRule) == 24);

struct DecimalRule {  // struct id 14
  int32_t startDate;
  int32_t endDate;
  int32_t places;     // decimal places of prices
  char unit[8];       // price unit text ("0.01"); "0" when not given
};
static_assert(sizeof(DecimalRule) == 20);

struct QtyRule {  // struct id 15
  int32_t startDate;
  int32_t endDate;
  int32_t minOrderUnit;
  int32_t minQty;
  int32_t marketOrderMax;
  int32_t limitOrderMax;
  int32_t positionLimit;
};
static_assert(sizeof(QtyRule) == 28);

struct FeeRule {  // struct id 16
  int32_t startDate;
  int32_t endDate;
  char type;       // 'M' when not given
  char side;       // '*' when not given
  char closeType;  // '*' when not given
  char tjType;     // '*' when not given
  char rate[8];    // rate text as written, at most 7 characters; "0" when not given
};
static_assert(sizeof(FeeRule) == 20);

struct EarnestRule {  // struct id 17
  int32_t startDate;
  int32_t endDate;
  char type;       // 'M' when not given
  char tjType;     // '*' when not given
  char rate[8];
};
static_assert(sizeof(EarnestRule) == 18);

// The rules in force for a security at a date (struct id 19), returned by value.
struct MarketRuleSet {
  MarketAttr attr;                  // 0
  int32_t securityType;             // 351
  int32_t exType;                   // 355
  TimeRule* timeRules[10];          // 359
  int32_t timeRuleCount;            // 439
  PriceLimitRule* priceLimits[20];  // 443
  int32_t priceLimitCount;          // 603
  DecimalRule* decimalRule;         // 607
  QtyRule* qtyRule;                 // 615
  FeeRule* feeRules[10];            // 623
  int32_t feeRuleCount;             // 703
  EarnestRule* earnestRules[10];    // 707
  int32_t earnestRuleCount;         // 787
};
static_assert(sizeof(MarketRuleSet) == 791);
static_assert(offsetof(MarketRuleSet, timeRules) == 359 && offsetof(MarketRuleSet, earnestRuleCount) == 787);

struct TradeRule {
  int64_t upLimit;        // 0: 1e-5 units
  int64_t downLimit;      // 8
  int32_t decimals;       // 16
  char priceUnit[8];      // 20
  int32_t minOrderUnit;   // 28
  int32_t minQty;         // 32
  int32_t marketOrderMax; // 36
  int32_t limitOrderMax;  // 40
  int32_t positionLimit;  // 44
  int32_t lastTradeDate;  // 48
  int32_t lastCloseDate;  // 52
};
static_assert(sizeof(TradeRule) == 56);

struct StatusCond {
  uint32_t mask;
  uint8_t flag;
};
static_assert(sizeof(StatusCond) == 5);

// Block record (struct id 8).
struct Block {
  int32_t id;                 // 0: block type in the top byte
  int32_t type;               // 4
  char hiden[32];             // 8
  char wizardkey[8];          // 40
  char shortname[32];         // 48
  char name[64];              // 80
  int32_t displayOrder;       // 144
  char hq_symbol[32];         // 148
  char more_hq_symbols[160];  // 180
  uint8_t userself;           // 340
  uint8_t changed;            // 341
  uint8_t unused;             // 342
  uint8_t hasRuleEntry;       // 343
  Block* children[1000];      // 344
  uint32_t childCount;        // 8344
  int32_t useless_filter_flag;  // 8348
  int32_t date;               // 8352
};
static_assert(sizeof(Block) == 8356);
static_assert(offsetof(Block, name) == 80 && offsetof(Block, children) == 344 && offsetof(Block, date) == 8352);

struct SelfBlockSec {  // struct id 9
  int32_t id;
  int32_t order;
  char name[64];
  char shortname[32];
  char wizardkey[8];
  char namecolor[16];
  char tagcolor[16];
  char component[20000];
  char args[1000];
};
static_assert(sizeof(SelfBlockSec) == 21144);

struct UsrBlockSec {  // struct id 10
  int32_t id;
  int32_t order;
  char name[64];
  char shortname[32];
  char securityid[32];
  char wizardkey[8];
  char namecolor[16];
  char tagcolor[16];
  char component[20000];
  char args[1000];
};
static_assert(sizeof(UsrBlockSec) == 21176);

struct SecWeight {  // struct id 37
  SecInfo* security;
  int32_t weight;   // weight × 100000
};
static_assert(sizeof(SecWeight) == 12);

struct BlockComponent {
  SecWeight* weights;
  int32_t weightCount;
  uint64_t extra;
};
static_assert(sizeof(BlockComponent) == 20);

struct BaseFinData {  // struct id 2
  char symbol[32];
  int64_t list_date, rpt_update_time, rpt_period, employees_num, shareholders_num, free_shares,
      ba_shares, total_shares_latest_rpt, total_shares, circ_shares, h_shares;
  float total_assets, curr_assets, cash, accounts_recv, inventory, fixed_assets, intang_assets,
      curr_liab, contract_liab, net_assets, minor_equity, cap_reserve, undist_profit, op_rev,
      prev_op_rev, total_profit, profit_aft_tax, net_profit, prev_net_profit, op_cost,
      invest_income, net_profit_excl, op_profit, net_op_cf, tot_net_cf, rnd_exp, eps_latest_rpt,
      div_ttm, parent_np_ttm, parent_np_static;
  char rev_segment[256];
  float othr_equity_inst;
};
static_assert(sizeof(BaseFinData) == 500);

struct XrxdRecord {  // struct id 3
  char symbol[32];
  uint32_t exec_date;
  int32_t type;
  double stock_div_ratio;
  double cash_div_ratio;
  double allot_ratio;
  int32_t allot_px;
};
static_assert(sizeof(XrxdRecord) == 68);

struct ShareChange {  // struct id 6
  char symbol[32];
  uint32_t exec_date;
  int32_t type;
  int64_t float_shares;
  int64_t total_shares;
};
static_assert(sizeof(ShareChange) == 56);

struct SecRef {  // struct id 20
  uint32_t group_idx;
  uint32_t ref_type;
  char symbol[32];
};
static_assert(sizeof(SecRef) == 40);

struct StkName {  // struct id 4
  SecInfo* security;
  uint32_t exec_date;
  char new_name[32];
  char abbr[32];
};
static_assert(sizeof(StkName) == 76);

struct ETFInfo {  // struct id 34
  char etf_code[32];
  char fund_name[40];
  char company_name[64];
  uint32_t unit;
  double div_cash;
  double cash_max_ratio;
  int64_t creat_lim;
  int64_t redeem_lim;
  char iopv_flag[2];
  int32_t cr_flag;
  int32_t record_number;
  double net_creat_lim;
  double net_redeem_lim;
  double creat_lim_user;
  double redeem_lim_user;
  double net_creat_lim_user;
  double net_redeem_lim_user;
};
static_assert(sizeof(ETFInfo) == 230);

struct ETFMember {  // struct id 35
  char etf_code[32];
  char sec_code[32];
  uint32_t date;
  uint32_t sub_flag;
  double weight;
  double pre_rate;
  double disc_rate;
  double creation_cash;
  double redem_cash;
};
static_assert(sizeof(ETFMember) == 112);

struct RptValueItem {
  int32_t rpt_period;
  double value;
  char name[64];
};
static_assert(sizeof(RptValueItem) == 76);

struct RptDataReq {
  char code[32];
  int32_t startPeriod;   // < 0: no lower bound
  int32_t endPeriod;     // < 0: no upper bound
  int32_t month;         // 0: any
  int32_t pick;          // 1 last row, 2 first row of each period, else every row
  char* fields;          // comma-separated item names
  RptValueItem* out;
  int32_t outCapacity;
};
static_assert(sizeof(RptDataReq) == 68);

struct RptNearestReq {
  char code[32];
  int32_t date;
  int32_t period;
  int32_t month;
  char* names;
  double* out;
  int32_t outCount;
};
static_assert(sizeof(RptNearestReq) == 64);

struct RptDerivedItem {
  int32_t period;
  char name[64];
  int32_t derivation;  // 1 as reported, 2 latest quarter, 3 trailing twelve months
};
static_assert(sizeof(RptDerivedItem) == 72);

struct RptDerivedReq {
  char code[32];
  int32_t date;
  RptDerivedItem* items;
  int32_t itemCount;
  double* out;
};
static_assert(sizeof(RptDerivedReq) == 56);

// Where a shared-memory host keeps its zones (struct id 22).
struct MemInfo {
  int64_t pid;
  uint64_t base;
  uint64_t zoneSize;
  uint64_t zoneCount;
  uint64_t reserved;
  char name[32];
};
static_assert(sizeof(MemInfo) == 72);

// The host's table addresses (struct id 33): entry 0 the hash bucket count, then 55 tables.
struct MrInfo {
  uint64_t entries[56];
};
static_assert(sizeof(MrInfo) == 448);

#pragma pack(pop)

typedef void* (*mr_malloc_func)(size_t);
typedef void (*mr_free_func)(void*);

// The market-rule handle. Slot numbers are given in the comments; reserved slots keep the table
// in place and must not be called.
class IMrHandle {
 public:
  // 0: drops the handle's reference to its instance (the instance dies with its last reference)
  // and, when bit 0 of flags is set, frees the handle.
  virtual void Destroy(uint32_t flags) = 0;
  virtual void UnloadData(MRERRINF* err) = 0;                                           // 1
  virtual void ReloadData(MRERRINF* err, const int32_t* ids) = 0;                       // 2
  virtual CMRInstance* GetInstance(MRERRINF* err) = 0;                                  // 3
  virtual void GetMemInfo(MRERRINF* err, MemInfo* out) = 0;                             // 4
  virtual MrInfo* GetMrInfo(MRERRINF* err) = 0;                                         // 5
  virtual void AddRef() = 0;                                                            // 6
  virtual void Release() = 0;                                                           // 7
  virtual int64_t Reserved8() = 0;
  virtual int64_t Reserved9() = 0;
  virtual int64_t Reserved10() = 0;
  virtual int64_t Reserved11() = 0;
  // 12: the market records. A ModifyUsrMarket add may move them: arrays from slots 12 and 13
  // obtained before an add are no longer valid after it.
  virtual MarketInfo* GetMarketList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) = 0;  // 12
  virtual SecInfo** GetMarketSecList(MRERRINF* err, int32_t marketId, int32_t* count, size_t S) = 0;  // 13
  // 14: modify type 0 adds (or revives a deleted user market), 1 updates, 2 deletes (marks) a user
  // market of the record's two-character label. "UsrMarkets.xml" is rewritten first (temporary
  // file and rename); when that fails the file and the tables stay as they were and err holds a
  // negative code. Refused in a client of a host's shared tables.
  virtual void ModifyUsrMarket(MRERRINF* err, MarketInfo* market, int32_t modifyType, size_t S) = 0;  // 14
  virtual int64_t Reserved15() = 0;
  virtual int64_t Reserved16() = 0;
  virtual int64_t Reserved17() = 0;
  virtual int64_t Reserved18() = 0;
  virtual int64_t Reserved19() = 0;
  virtual int64_t Reserved20() = 0;
  virtual int64_t Reserved21() = 0;
  virtual int64_t Reserved22() = 0;
  virtual int64_t Reserved23() = 0;
  virtual int64_t Reserved24() = 0;
  virtual int64_t Reserved25() = 0;
  virtual int64_t Reserved26() = 0;
  virtual int64_t Reserved27() = 0;
  virtual int64_t Reserved28() = 0;
  virtual int64_t Reserved29() = 0;
  virtual int64_t Reserved30() = 0;
  virtual int64_t Reserved31(MRERRINF* err) = 0;                                        // 31
  virtual SecInfo* GetSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) = 0;  // 32
  virtual const SecInfo* FindSecInfo(MRERRINF* err, const char* code, size_t codeLen, size_t S) = 0;  // 33
  virtual void ModifySecInfo(MRERRINF* err, SecInfo* sec, int32_t modifyType, size_t S) = 0;  // 34
  virtual void GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t time, size_t S) = 0;      // 35
  virtual int32_t CountStatusTypeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t statusType,
                                      uint32_t time) = 0;  // 36
  virtual int32_t CountLatestStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                        int32_t selector, uint32_t time) = 0;  // 37
  virtual int32_t CountStatusChanges(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                     int32_t selector, uint32_t start, uint32_t end) = 0;  // 38
  virtual int32_t CountStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                  int32_t selector, uint32_t start, uint32_t end) = 0;  // 39
  virtual int32_t IsStatus(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                           uint32_t time) = 0;  // 40
  virtual int32_t GetFirstStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                     int32_t selector) = 0;  // 41
  virtual int32_t GetLatestStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                      int32_t selector, uint32_t time) = 0;  // 42
  virtual void GetHisSecList(MRERRINF* err, SecInfo** out, uint32_t outCount, uint32_t time, SecInfo** base,
                             int32_t baseTime, size_t S) = 0;  // 43
  virtual SecInfo* GetFuturesSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) = 0;  // 44
  virtual int64_t GetFutureContracts(MRERRINF* err, int32_t marketId, SecInfo* buf, size_t bufCount, int32_t date,
                                     size_t S) = 0;  // 45
  virtual int64_t GetFutureContractsByProduct(MRERRINF* err, int32_t marketId, const char* product,
                                              size_t productLen, SecInfo* buf, size_t bufCount, int32_t date,
                                              size_t S) = 0;  // 46
  virtual int64_t Reserved47() = 0;
  virtual int64_t Reserved48() = 0;
  virtual int64_t Reserved49() = 0;
  virtual int64_t Reserved50() = 0;
  virtual int64_t Reserved51() = 0;
  virtual int64_t Reserved52() = 0;
  virtual int64_t Reserved53() = 0;
  virtual int64_t Reserved54() = 0;
  virtual int64_t Reserved55() = 0;
  virtual int64_t Reserved56() = 0;
  virtual int64_t Reserved57() = 0;
  virtual int64_t Reserved58() = 0;
  virtual int64_t Reserved59() = 0;
  virtual int64_t Reserved60() = 0;
  virtual int64_t Reserved61() = 0;
  virtual int64_t Reserved62() = 0;
  virtual int64_t Reserved63() = 0;
  virtual int64_t Reserved64() = 0;
  virtual int64_t Reserved65() = 0;
  virtual int64_t Reserved66() = 0;
  virtual int64_t Reserved67() = 0;
  virtual int64_t Reserved68(MRERRINF* err, void* a, int32_t b, void* c, size_t S) = 0;  // 68
  virtual int64_t Reserved69(MRERRINF* err, void* a, int32_t b, size_t S) = 0;           // 69
  virtual MarketRuleSet GetMarketRule(MRERRINF* err, const char* code, int32_t codeLen, int32_t date,
                                      size_t S) = 0;  // 70
  virtual MarketRuleSet Reserved71(MRERRINF* err, int32_t a, int32_t b, size_t S) = 0;    // 71
  virtual LPTimeRuleEx* GetTimeRuleExList(MRERRINF* err, uint32_t* count, size_t S) = 0;  // 72
  virtual TimeRule* GetMarketTimeRules(MRERRINF* err, int32_t marketId, int32_t securityType, int32_t* count,
                                       size_t S1, size_t S2, size_t* ruleItemSize, size_t* spanItemSize) = 0;  // 73
  virtual int32_t GetTradeTimeType(MRERRINF* err, const char* code, size_t codeLen, uint32_t time) = 0;  // 74
  virtual void GetTradeRule(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, int64_t refPrice,
                            TradeRule* out, size_t S) = 0;  // 75
  virtual int64_t Reserved76() = 0;
  virtual int64_t Reserved77() = 0;
  virtual int64_t Reserved78() = 0;
  virtual int64_t Reserved79() = 0;
  virtual int64_t Reserved80() = 0;
  virtual int64_t Reserved81() = 0;
  virtual int64_t Reserved82() = 0;
  virtual int64_t Reserved83() = 0;
  virtual int64_t Reserved84() = 0;
  virtual int64_t Reserved85() = 0;
  virtual int64_t Reserved86() = 0;
  virtual int64_t Reserved87() = 0;
  virtual int64_t Reserved88() = 0;
  virtual int64_t Reserved89() = 0;
  virtual int64_t Reserved90() = 0;
  virtual int64_t Reserved91() = 0;
  virtual int64_t Reserved92() = 0;
  virtual int64_t Reserved93() = 0;
  virtual int64_t Reserved94() = 0;
  virtual int64_t Reserved95() = 0;
  virtual int64_t Reserved96() = 0;
  virtual int64_t Reserved97() = 0;
  virtual int64_t Reserved98() = 0;
  virtual Block* FindBlock(MRERRINF* err, int32_t blockId, size_t S) = 0;                 // 99
  virtual Block** GetBlockTree(MRERRINF* err, int32_t* count, size_t S) = 0;              // 100
  virtual Block** GetSubBlockList(MRERRINF* err, int32_t* count, int32_t blockId, size_t S) = 0;  // 101
  virtual SecInfo** GetBlockSecList(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen,
                                    const char* code, size_t codeLen, int32_t* count, size_t S) = 0;  // 102
  virtual int32_t GetBlockSecListByDate(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen,
                                        const char* code, size_t codeLen, uint32_t time, SecInfo** out,
                                        uint32_t capacity, SecInfo** base, uint32_t baseTime, size_t S) = 0;  // 103
  virtual int32_t GetBlockSecCount(MRERRINF* err, int32_t blockId, int32_t groups) = 0;  // 104
  virtual int32_t GetBlockSecs(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, int32_t flags,
                               void* dst, int32_t dstCount, size_t S) = 0;  // 105
  virtual bool IsSecFiltered(MRERRINF* err, int32_t blockId, const SecInfo* sec, uint32_t S, int32_t flags) = 0;  // 106
  virtual Block** GetSecBlockList(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S) = 0;  // 107
  virtual SelfBlockSec* FindSelfBlock(MRERRINF* err, int32_t id, size_t S) = 0;           // 108
  virtual UsrBlockSec* FindUsrBlock(MRERRINF* err, int32_t id, size_t S) = 0;             // 109
  // 110: modify type 0 adds the block (its id gives the block type in the low byte; the answer is
  // the id the store assigned), 1 updates, 2 deletes (marks) the block of the record's id. The
  // store "UsrBlocks.db3" is written first; a failed write leaves store and tables unchanged and
  // answers 0 with a negative code. Refused in a client of a host's shared tables.
  virtual uint32_t ModifyUsrBlock(MRERRINF* err, UsrBlockSec* block, int32_t modifyType, size_t S) = 0;  // 110
  virtual Block* FindBlockByHqSymbol(MRERRINF* err, const char* code, size_t codeLen, size_t S) = 0;  // 111
  virtual void GetBlockComponent(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen,
                                 const char* code, size_t codeLen, BlockComponent* out, size_t S1, size_t S2,
                                 size_t* itemSize) = 0;  // 112
  virtual int32_t GetSecBlocks(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, Block** out,
                               uint32_t outCount, size_t S) = 0;  // 113
  virtual Block* FindBlockByName(MRERRINF* err, const char* name, size_t nameLen, size_t S) = 0;  // 114
  virtual int64_t Reserved115() = 0;
  virtual int64_t Reserved116() = 0;
  virtual int64_t Reserved117() = 0;
  virtual int64_t Reserved118() = 0;
  virtual int64_t Reserved119() = 0;
  virtual int64_t Reserved120() = 0;
  virtual int64_t Reserved121() = 0;
  virtual int64_t Reserved122() = 0;
  virtual int64_t Reserved123() = 0;
  virtual int64_t Reserved124() = 0;
  virtual int64_t Reserved125() = 0;
  virtual int64_t Reserved126() = 0;
  virtual int64_t Reserved127() = 0;
  virtual int64_t Reserved128() = 0;
  virtual int64_t Reserved129() = 0;
  virtual int64_t Reserved130() = 0;
  virtual int64_t Reserved131() = 0;
  virtual int64_t Reserved132() = 0;
  virtual int64_t Reserved133() = 0;
  virtual int32_t IsTradeDay(MRERRINF* err, uint32_t time) = 0;                          // 134
  virtual int32_t GetCurTradeDay(MRERRINF* err) = 0;                                     // 135
  virtual int32_t GetNeextTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) = 0;  // 136
  virtual int32_t GetTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate,
                               int32_t* out, int32_t outCount) = 0;  // 137
  virtual int32_t GetNoTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate,
                                 int32_t endDate, int32_t* out, int32_t outCount) = 0;  // 138
  virtual int32_t GetPrevTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) = 0;  // 139
  virtual int64_t Reserved140() = 0;
  virtual int64_t Reserved141() = 0;
  virtual int64_t Reserved142() = 0;
  virtual int64_t Reserved143() = 0;
  virtual int64_t Reserved144() = 0;
  virtual int64_t Reserved145() = 0;
  virtual int64_t Reserved146() = 0;
  virtual int64_t Reserved147() = 0;
  virtual int64_t Reserved148() = 0;
  virtual int64_t Reserved149() = 0;
  virtual int64_t Reserved150() = 0;
  virtual int64_t Reserved151() = 0;
  virtual int64_t Reserved152() = 0;
  virtual int64_t Reserved153() = 0;
  virtual BaseFinData* GetBaseFinDataBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S) = 0;  // 154
  virtual BaseFinData* GetBaseFinDataList(MRERRINF* err, int32_t* count, int32_t marketLabel, size_t S,
                                          size_t* itemSize) = 0;  // 155
  virtual XrxdRecord* GetXrxdBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S,
                                   size_t* itemSize) = 0;  // 156
  virtual ShareChange* GetShareChangeBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count,
                                           size_t S, size_t* itemSize) = 0;  // 157
  virtual SecRef* GetSecRefBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) = 0;  // 158
  virtual SecDataGroup* GetFinanceCoreBSBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                              size_t* itemSize) = 0;  // 159
  virtual SecDataGroup* GetFinanceCoreISCFBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                                size_t* itemSize) = 0;  // 160
  virtual SecDataGroup* GetFinanceProBSBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                             size_t* itemSize) = 0;  // 161
  virtual SecDataGroup* GetFinanceProISBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                             size_t* itemSize) = 0;  // 162
  virtual SecDataGroup* GetFinanceProCFBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                             size_t* itemSize) = 0;  // 163
  virtual int32_t GetRptData(MRERRINF* err, RptDataReq* req, size_t S) = 0;              // 164
  virtual int32_t GetRptPeriodNearest(MRERRINF* err, const char* code, size_t codeLen, int32_t date) = 0;  // 165
  virtual void GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t S) = 0;       // 166
  virtual int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t S) = 0;   // 167
  virtual ETFInfo* GetETFInfoBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t reserved, size_t S) = 0;  // 168
  virtual SecDataGroup* GetETFMembersBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t reserved,
                                           size_t S, size_t* itemSize) = 0;  // 169
  virtual StkName* GetStkNameList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) = 0;  // 170
  virtual SecDataGroup* GetStkNamesBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                         size_t* itemSize) = 0;  // 171
  virtual int64_t Reserved172() = 0;
  virtual int64_t Reserved173() = 0;
  virtual int64_t Reserved174() = 0;
  virtual int64_t Reserved175() = 0;
  virtual int64_t Reserved176() = 0;
  virtual int64_t Reserved177() = 0;
  virtual int64_t Reserved178() = 0;
  virtual int64_t Reserved179() = 0;
  virtual int64_t Reserved180() = 0;
  virtual int64_t Reserved181() = 0;
  virtual int64_t Reserved182() = 0;
  virtual int64_t Reserved183() = 0;
  virtual int64_t Reserved184() = 0;
  virtual int64_t Reserved185() = 0;
  virtual int64_t Reserved186() = 0;
  virtual int64_t Reserved187() = 0;
  virtual int64_t Reserved188() = 0;
  virtual int64_t Reserved189() = 0;
  virtual int64_t Reserved190() = 0;
  virtual int64_t Reserved191() = 0;
  virtual int64_t Reserved192() = 0;
  virtual int64_t Reserved193() = 0;
  virtual int64_t Reserved194() = 0;
  virtual int64_t Reserved195() = 0;
  virtual int64_t Reserved196() = 0;
  virtual int64_t Reserved197() = 0;
  virtual int64_t Reserved198() = 0;
  virtual int64_t Reserved199() = 0;
  virtual int64_t Reserved200() = 0;
  virtual int64_t Reserved201() = 0;
  virtual int64_t Reserved202() = 0;

 protected:
  ~IMrHandle() = default;  // destroyed through Destroy (slot 0) only
};

inline constexpr int kMrHandleSlotCount = 203;

// Creates a handle. Checks, in order: reqSize is 1092 ("INITREQ Is Not Match"), both allocator
// functions are given ("malloc_func or free_func is null"), InitMode 2 comes with RpcClient
// ("Please Set RPC Pointer"), Reserved is 0 ("Your Version Is Too New"); each failure writes
// code -1 and the text into err and answers null; a handle that cannot be allocated answers null
// with -7 "NOMEMORY". Otherwise the handle is returned even when binding or loading failed: the
// caller tells success from err->code (negative: the handle answers "未初始化" from then on).
// The handle is released with Destroy(1). err must not be null; callers zero it before the call.
extern "C" IMrHandle* InitHandleMarketRuleV2(MRERRINF* err, INITREQ* req, size_t reqSize, int32_t appType,
                                             mr_malloc_func mallocFunc, mr_free_func freeFunc);
