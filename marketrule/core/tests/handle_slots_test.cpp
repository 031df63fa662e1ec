// The slot positions of IMrHandle: callers outside the library call operations by slot number,
// so the vtable index of every operation must be its slot number.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/tests/test_support.h"

namespace {

// vtable index of a virtual member function under the Itanium ABI (pointer field = 1 + byte
// offset into the vtable).
template <class F>
size_t SlotOf(F pmf) {
  // Mirrors the two words of a member function pointer: the function word and the adjustment of
  // this.
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // Stops the build where member function pointers have another size, since the copy below would
  // then read the wrong bytes.
  static_assert(sizeof(F) == sizeof(Rep));
  // Copying the bytes reads the representation without a cast between unrelated types.
  std::memcpy(&rep, &pmf, sizeof(rep));
  // Function addresses are even, so a set low bit marks a virtual member. An ABI that keeps this
  // mark in adj, as on AArch64, would fail here.
  EXPECT_EQ(rep.ptr & 1, 1u) << "not a virtual member";
  // With 8-byte pointers, GetTradeDays has ptr = 1 + 137 * 8 = 1097, and (1097 - 1) / 8 gives slot
  // 137.
  return (rep.ptr - 1) / sizeof(void*);
}

// A handle that is not bound to an instance (joining a foreign object is refused).
IMrHandle* UnboundHandle(MRERRINF* err) {
  // Static, so the address passed as an instance stays valid after this function returns. It
  // points to a plain int, which the export has to recognise as no instance.
  static int foreign = 42;
  INITREQ req;
  // All other fields are zero, so the refusal can only come from the shared pointer.
  std::memset(&req, 0, sizeof(req));
  req.SharedInstance = reinterpret_cast<CMRInstance*>(&foreign);
  mrtest::Clear(err);
  // The refusal is reported in err, yet a handle comes back all the same. The caller owns it and
  // must end it with Destroy(1).
  return InitHandleMarketRuleV2(err, &req, sizeof(req), 0, std::malloc, std::free);
}

TEST(MrHandleSlots, DeclaredOperationsSitAtTheirSlotNumbers) {
  struct Case {
    size_t slot;
    size_t actual;
  };
  // A sample spread over the whole table is enough to find a shift: a virtual function added or
  // removed in the interface moves all slots behind it, and the first failing case shows roughly
  // where. Destroy is an ordinary virtual function in slot 0; a C++ virtual destructor would take
  // two slots in this ABI and push the others back.
  const Case cases[] = {
      {0, SlotOf(&IMrHandle::Destroy)},
      {1, SlotOf(&IMrHandle::UnloadData)},
      {2, SlotOf(&IMrHandle::ReloadData)},
      {3, SlotOf(&IMrHandle::GetInstance)},
      {4, SlotOf(&IMrHandle::GetMemInfo)},
      {5, SlotOf(&IMrHandle::GetMrInfo)},
      {6, SlotOf(&IMrHandle::AddRef)},
      {7, SlotOf(&IMrHandle::Release)},
      {8, SlotOf(&IMrHandle::Reserved8)},
      {12, SlotOf(&IMrHandle::GetMarketList)},
      {14, SlotOf(&IMrHandle::ModifyUsrMarket)},
      {31, SlotOf(&IMrHandle::Reserved31)},
      {32, SlotOf(&IMrHandle::GetSecInfoList)},
      {35, SlotOf(&IMrHandle::GetSecInfo)},
      {40, SlotOf(&IMrHandle::IsStatus)},
      {46, SlotOf(&IMrHandle::GetFutureContractsByProduct)},
      {68, SlotOf(&IMrHandle::Reserved68)},
      {70, SlotOf(&IMrHandle::GetMarketRule)},
      {73, SlotOf(&IMrHandle::GetMarketTimeRules)},
      {75, SlotOf(&IMrHandle::GetTradeRule)},
      {99, SlotOf(&IMrHandle::FindBlock)},
      {103, SlotOf(&IMrHandle::GetBlockSecListByDate)},
      {112, SlotOf(&IMrHandle::GetBlockComponent)},
      {114, SlotOf(&IMrHandle::FindBlockByName)},
      {115, SlotOf(&IMrHandle::Reserved115)},
      {134, SlotOf(&IMrHandle::IsTradeDay)},
      {137, SlotOf(&IMrHandle::GetTradeDays)},
      {139, SlotOf(&IMrHandle::GetPrevTradeDays)},
      {154, SlotOf(&IMrHandle::GetBaseFinDataBySec)},
      {163, SlotOf(&IMrHandle::GetFinanceProCFBySec)},
      {167, SlotOf(&IMrHandle::GetRptDataDerived)},
      {171, SlotOf(&IMrHandle::GetStkNamesBySec)},
      {172, SlotOf(&IMrHandle::Reserved172)},
      {202, SlotOf(&IMrHandle::Reserved202)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.slot);
}

// Calls the way an outside caller does, with nothing but the handle's vtable and a slot number. It
// covers the reserved slots that the table of the first test does not list one by one.
TEST(MrHandleSlots, CallsByIndexReachTheOperations) {
  MRERRINF err;
  IMrHandle* h = UnboundHandle(&err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "Invalid opaque pointer");
  // The first word of the object points to its vtable. The casts below pass the handle as an
  // explicit first argument, which is where a member function expects this, and each function type
  // must repeat the parameters of its method exactly.
  void** vtbl = *reinterpret_cast<void***>(h);

  // 137 GetTradeDays on an unbound handle: 0 and "未初始化".
  using TradeDaysFn = int32_t (*)(IMrHandle*, MRERRINF*, const char*, size_t, int32_t, int32_t, int32_t*, int32_t);
  // The sevens are a marker: a call that fails must leave the caller's array as it was.
  int32_t days[4] = {7, 7, 7, 7};
  mrtest::Clear(&err);
  EXPECT_EQ(reinterpret_cast<TradeDaysFn>(vtbl[137])(h, &err, "", 0, 20240101, 20240110, days, 4), 0);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "未初始化");
  EXPECT_EQ(days[0], 7);

  // 4 GetMemInfo skips the prologue: "Handle Not Init Success".
  using MemInfoFn = void (*)(IMrHandle*, MRERRINF*, MemInfo*);
  MemInfo mi{};
  mrtest::Clear(&err);
  reinterpret_cast<MemInfoFn>(vtbl[4])(h, &err, &mi);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "Handle Not Init Success");

  // 32 GetSecInfoList: null, "未初始化", item size untouched.
  using ListFn = SecInfo* (*)(IMrHandle*, MRERRINF*, int32_t*, size_t, size_t*);
  int32_t count = 5;
  // 99 is a marker too, so a size written before the check for an instance would show.
  size_t item = 99;
  mrtest::Clear(&err);
  EXPECT_EQ(reinterpret_cast<ListFn>(vtbl[32])(h, &err, &count, 184, &item), nullptr);
  EXPECT_STREQ(err.msg, "未初始化");
  EXPECT_EQ(item, 99u);

  // Every reserved slot answers -1 (they take no error record and touch nothing).
  using ReservedFn = int64_t (*)(IMrHandle*);
  // Both ends of each range count. Slots 31, 68, 69 and 71 are missing although their methods are
  // named Reserved: they take an error record and answer like the implemented ones.
  const int reservedRanges[][2] = {{8, 11}, {15, 30}, {47, 67}, {76, 98}, {115, 133}, {140, 153}, {172, 202}};
  int n = 0;
  for (const auto& r : reservedRanges)
    for (int s = r[0]; s <= r[1]; ++s, ++n) EXPECT_EQ(reinterpret_cast<ReservedFn>(vtbl[s])(h), -1) << s;
  // 4 + 16 + 21 + 23 + 19 + 14 + 31 = 128. With the 75 implemented slots that makes 203, which is
  // every slot from 0 to 202.
  EXPECT_EQ(n, 128);

  // 0 Destroy with bit 0 frees the handle.
  using DestroyFn = void (*)(IMrHandle*, uint32_t);
  reinterpret_cast<DestroyFn>(vtbl[0])(h, 1);
}

TEST(MrHandleSlots, UnboundHandleAnswersDefaults) {
  MRERRINF err;
  IMrHandle* h = UnboundHandle(&err);
  ASSERT_NE(h, nullptr);

  mrtest::Clear(&err);
  // The rule set is returned by value, so there is no null to signal the failure; the caller gets
  // a zeroed structure and has to look at the error record.
  MarketRuleSet rs = h->GetMarketRule(&err, "sh600000", 8, 0, sizeof(MarketRuleSet));
  MarketRuleSet zero;
  // memcmp also compares padding, so the returned structure must be zero in every byte and not
  // just in its fields.
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&rs, &zero, sizeof(rs)), 0);
  EXPECT_STREQ(err.msg, "未初始化");

  mrtest::Clear(&err);
  EXPECT_EQ(h->GetInstance(&err), nullptr);
  EXPECT_EQ(err.code, -1);

  mrtest::Clear(&err);
  h->UnloadData(&err);
  // UnloadData is an error here, while a second unload on a bound handle ends with code 0.
  EXPECT_STREQ(err.msg, "未初始化");

  // AddRef and Release take no error record and do nothing without an instance.
  h->AddRef();
  // Release does not free an unbound handle, which is why Destroy is still needed at the end.
  h->Release();
  // A null error record is tolerated.
  EXPECT_EQ(h->IsTradeDay(nullptr, 0), 0);
  h->Destroy(1);
}

// Keeps one rule for the whole interface: without an instance an operation reports -1 and "未初始化",
// returns null, zero or false where it returns such a value, and leaves the item size alone. A new
// operation needs an entry here and a new count below.
TEST(MrHandleSlots, EveryImplementedSlotAnswersNotInitialisedWhenUnbound) {
  MRERRINF err;
  IMrHandle* h = UnboundHandle(&err);
  ASSERT_NE(h, nullptr);
  int32_t n = 0;
  uint32_t un = 0;
  // Shared by all calls that report an item size; the loop sets it afresh before each one.
  size_t item = 0;
  SecInfo sec{};
  MarketInfo market{};
  UsrBlockSec usr{};
  StatusCond cond{1, 1};
  TradeRule rule{};
  BlockComponent comp{};
  RptDataReq rq{};
  RptNearestReq nq{};
  RptDerivedReq dq{};
  MemInfo mi{};
  // Zero-terminated, as ReloadData expects its list.
  int32_t ids[] = {8, 0};
  const char* c = "sh600000";
  // Each entry pairs a slot number with a call; the number serves only to name the slot when a
  // check fails. Several calls pass null arrays with a count of zero, and the expected text is
  // still "未初始化", so the check for an instance has to come before any complaint about the
  // arguments. The lambdas capture by reference and must run while the locals above are alive.
  const std::vector<std::pair<int, std::function<void()>>> calls = {
      {1, [&] { h->UnloadData(&err); }},
      {2, [&] { h->ReloadData(&err, ids); }},
      {3, [&] { EXPECT_EQ(h->GetInstance(&err), nullptr); }},
      {5, [&] { EXPECT_EQ(h->GetMrInfo(&err), nullptr); }},
      {12, [&] { EXPECT_EQ(h->GetMarketList(&err, &n, 134, &item), nullptr); }},
      {13, [&] { EXPECT_EQ(h->GetMarketSecList(&err, 0x7368, &n, 184), nullptr); }},
      {14, [&] { h->ModifyUsrMarket(&err, &market, 0, 134); }},
      {31, [&] { EXPECT_EQ(h->Reserved31(&err), 0); }},
      {32, [&] { EXPECT_EQ(h->GetSecInfoList(&err, &n, 184, &item), nullptr); }},
      {33, [&] { EXPECT_EQ(h->FindSecInfo(&err, c, 8, 184), nullptr); }},
      {34, [&] { h->ModifySecInfo(&err, &sec, 0, 184); }},
      {35, [&] { h->GetSecInfo(&err, &sec, 0, 184); }},
      {36, [&] { EXPECT_EQ(h->CountStatusTypeDays(&err, c, 8, 1, 0), 0); }},
      {37, [&] { EXPECT_EQ(h->CountLatestStatusDays(&err, c, 8, &cond, 1, 0), 0); }},
      {38, [&] { EXPECT_EQ(h->CountStatusChanges(&err, c, 8, &cond, 1, 0, 0), 0); }},
      {39, [&] { EXPECT_EQ(h->CountStatusDays(&err, c, 8, &cond, 1, 0, 0), 0); }},
      {40, [&] { EXPECT_EQ(h->IsStatus(&err, c, 8, &cond, 1, 0), 0); }},
      {41, [&] { EXPECT_EQ(h->GetFirstStatusTime(&err, c, 8, &cond, 1), 0); }},
      {42, [&] { EXPECT_EQ(h->GetLatestStatusTime(&err, c, 8, &cond, 1, 0), 0); }},
      {43, [&] { h->GetHisSecList(&err, nullptr, 0, 0, nullptr, 0, 184); }},
      {44, [&] { EXPECT_EQ(h->GetFuturesSecInfoList(&err, &n, 184, &item), nullptr); }},
      {45, [&] { EXPECT_EQ(h->GetFutureContracts(&err, 30062, &sec, 1, 0, 184), 0); }},
      {46, [&] { EXPECT_EQ(h->GetFutureContractsByProduct(&err, 30062, "cu", 2, &sec, 1, 0, 184), 0); }},
      {68, [&] { EXPECT_EQ(h->Reserved68(&err, nullptr, 0, nullptr, 40), 0); }},
      {69, [&] { EXPECT_EQ(h->Reserved69(&err, nullptr, 0, 791), 0); }},
      {70, [&] { h->GetMarketRule(&err, c, 8, 0, 791); }},
      {71, [&] { h->Reserved71(&err, 0, 0, 791); }},
      {72, [&] { EXPECT_EQ(h->GetTimeRuleExList(&err, &un, 280), nullptr); }},
      {73, [&] { EXPECT_EQ(h->GetMarketTimeRules(&err, 0, 0, &n, 280, 8, &item, &item), nullptr); }},
      {74, [&] { EXPECT_EQ(h->GetTradeTimeType(&err, c, 8, 0), 0); }},
      {75, [&] { h->GetTradeRule(&err, c, 8, 0, 100000, &rule, 56); }},
      {99, [&] { EXPECT_EQ(h->FindBlock(&err, 1, 8356), nullptr); }},
      {100, [&] { EXPECT_EQ(h->GetBlockTree(&err, &n, 8356), nullptr); }},
      {101, [&] { EXPECT_EQ(h->GetSubBlockList(&err, &n, 1, 8356), nullptr); }},
      {102, [&] { EXPECT_EQ(h->GetBlockSecList(&err, 1, "", 0, c, 8, &n, 184), nullptr); }},
      {103, [&] { EXPECT_EQ(h->GetBlockSecListByDate(&err, 1, "", 0, c, 8, 0, nullptr, 0, nullptr, 0, 184), 0); }},
      {104, [&] { EXPECT_EQ(h->GetBlockSecCount(&err, 1, 0), 0); }},
      {105, [&] { EXPECT_EQ(h->GetBlockSecs(&err, 1, "", 0, 0, nullptr, 0, 184), 0); }},
      {106, [&] { EXPECT_FALSE(h->IsSecFiltered(&err, 1, &sec, 184, 0)); }},
      {107, [&] { EXPECT_EQ(h->GetSecBlockList(&err, c, 8, &n, 8356), nullptr); }},
      {108, [&] { EXPECT_EQ(h->FindSelfBlock(&err, 1, 21144), nullptr); }},
      {109, [&] { EXPECT_EQ(h->FindUsrBlock(&err, 1, 21176), nullptr); }},
      {110, [&] { EXPECT_EQ(h->ModifyUsrBlock(&err, &usr, 0, 21176), 0u); }},
      {111, [&] { EXPECT_EQ(h->FindBlockByHqSymbol(&err, c, 8, 8356), nullptr); }},
      {112, [&] { h->GetBlockComponent(&err, 1, "", 0, c, 8, &comp, 20, 12, &item); }},
      {113, [&] { EXPECT_EQ(h->GetSecBlocks(&err, c, 8, 0, nullptr, 0, 8356), 0); }},
      {114, [&] { EXPECT_EQ(h->FindBlockByName(&err, "x", 1, 8356), nullptr); }},
      {134, [&] { EXPECT_EQ(h->IsTradeDay(&err, 0), 0); }},
      {135, [&] { EXPECT_EQ(h->GetCurTradeDay(&err), 0); }},
      {136, [&] { EXPECT_EQ(h->GetNeextTradeDays(&err, 0, &n, 1), 0); }},
      {137, [&] { EXPECT_EQ(h->GetTradeDays(&err, "", 0, 0, 0, &n, 1), 0); }},
      {138, [&] { EXPECT_EQ(h->GetNoTradeDays(&err, "", 0, 0, 0, &n, 1), 0); }},
      {139, [&] { EXPECT_EQ(h->GetPrevTradeDays(&err, 0, &n, 1), 0); }},
      {154, [&] { EXPECT_EQ(h->GetBaseFinDataBySec(&err, c, 8, 500), nullptr); }},
      {155, [&] { EXPECT_EQ(h->GetBaseFinDataList(&err, &n, 0x7368, 500, &item), nullptr); }},
      {156, [&] { EXPECT_EQ(h->GetXrxdBySec(&err, c, 8, &n, 68, &item), nullptr); }},
      {157, [&] { EXPECT_EQ(h->GetShareChangeBySec(&err, c, 8, &n, 56, &item), nullptr); }},
      {158, [&] { EXPECT_EQ(h->GetSecRefBySec(&err, c, 8, 40, &item), nullptr); }},
      {159, [&] { EXPECT_EQ(h->GetFinanceCoreBSBySec(&err, c, 8, 440, &item), nullptr); }},
      {160, [&] { EXPECT_EQ(h->GetFinanceCoreISCFBySec(&err, c, 8, 296, &item), nullptr); }},
      {161, [&] { EXPECT_EQ(h->GetFinanceProBSBySec(&err, c, 8, 632, &item), nullptr); }},
      {162, [&] { EXPECT_EQ(h->GetFinanceProISBySec(&err, c, 8, 384, &item), nullptr); }},
      {163, [&] { EXPECT_EQ(h->GetFinanceProCFBySec(&err, c, 8, 752, &item), nullptr); }},
      {164, [&] { EXPECT_EQ(h->GetRptData(&err, &rq, 68), 0); }},
      {165, [&] { EXPECT_EQ(h->GetRptPeriodNearest(&err, c, 8, 20240101), 0); }},
      {166, [&] { h->GetRptDataNearest(&err, &nq, 64); }},
      {167, [&] { EXPECT_EQ(h->GetRptDataDerived(&err, &dq, 56), 0); }},
      {168, [&] { EXPECT_EQ(h->GetETFInfoBySec(&err, c, 8, 0, 230), nullptr); }},
      {169, [&] { EXPECT_EQ(h->GetETFMembersBySec(&err, c, 8, 0, 112, &item), nullptr); }},
      {170, [&] { EXPECT_EQ(h->GetStkNameList(&err, &n, 76, &item), nullptr); }},
      {171, [&] { EXPECT_EQ(h->GetStkNamesBySec(&err, c, 8, 76, &item), nullptr); }},
  };
  // The list has 71 entries. The four others cannot follow the common pattern: 0 frees the handle,
  // 4 answers with another text, and 6 and 7 take no error record.
  EXPECT_EQ(calls.size() + 4, 75u);  // with 0, 4, 6 and 7: the 75 implemented slots
  for (const auto& [slot, call] : calls) {
    // Without the reset, the code and text of the previous call would satisfy the checks for a
    // call that reports nothing.
    mrtest::Clear(&err);
    // Any value that no call would write will do; setting it each time pins a stray write to its
    // own slot.
    item = 12345;
    call();
    EXPECT_EQ(err.code, -1) << "slot " << slot;
    EXPECT_STREQ(err.msg, "未初始化") << "slot " << slot;
    EXPECT_EQ(item, 12345u) << "slot " << slot;
  }
  mrtest::Clear(&err);
  h->GetMemInfo(&err, &mi);
  // GetMemInfo gives an unbound handle the text that other operations use for an unloaded
  // instance, so its message does not tell the two states apart.
  EXPECT_STREQ(err.msg, "Handle Not Init Success");
  h->Destroy(1);
}

}  // namespace
