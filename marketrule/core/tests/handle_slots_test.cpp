// The slot positions of IMrHandle: callers outside the library call operations by slot number,
// so the vtable index of every operation must be its slot number.
#include <gtest/gtest.h>

#include <cstring>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/tests/test_support.h"

namespace {

// vtable index of a virtual member function under the Itanium ABI (pointer field = 1 + byte
// offset into the vtable).
template <class F>
size_t SlotOf(F pmf) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(F) == sizeof(Rep));
  std::memcpy(&rep, &pmf, sizeof(rep));
  EXPECT_EQ(rep.ptr & 1, 1u) << "not a virtual member";
  return (rep.ptr - 1) / sizeof(void*);
}

// A handle that is not bound to an instance (joining a foreign object is refused).
IMrHandle* UnboundHandle(MRERRINF* err) {
  static int foreign = 42;
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  req.SharedInstance = reinterpret_cast<CMRInstance*>(&foreign);
  mrtest::Clear(err);
  return InitHandleMarketRuleV2(err, &req, sizeof(req), 0, std::malloc, std::free);
}

TEST(MrHandleSlots, DeclaredOperationsSitAtTheirSlotNumbers) {
  struct Case {
    size_t slot;
    size_t actual;
  };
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

TEST(MrHandleSlots, CallsByIndexReachTheOperations) {
  MRERRINF err;
  IMrHandle* h = UnboundHandle(&err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "Invalid opaque pointer");
  void** vtbl = *reinterpret_cast<void***>(h);

  // 137 GetTradeDays on an unbound handle: 0 and "未初始化".
  using TradeDaysFn = int32_t (*)(IMrHandle*, MRERRINF*, const char*, size_t, int32_t, int32_t, int32_t*, int32_t);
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
  size_t item = 99;
  mrtest::Clear(&err);
  EXPECT_EQ(reinterpret_cast<ListFn>(vtbl[32])(h, &err, &count, 184, &item), nullptr);
  EXPECT_STREQ(err.msg, "未初始化");
  EXPECT_EQ(item, 99u);

  // Every reserved slot answers -1 (they take no error record and touch nothing).
  using ReservedFn = int64_t (*)(IMrHandle*);
  const int reservedRanges[][2] = {{8, 11}, {15, 30}, {47, 67}, {76, 98}, {115, 133}, {140, 153}, {172, 202}};
  int n = 0;
  for (const auto& r : reservedRanges)
    for (int s = r[0]; s <= r[1]; ++s, ++n) EXPECT_EQ(reinterpret_cast<ReservedFn>(vtbl[s])(h), -1) << s;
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
  MarketRuleSet rs = h->GetMarketRule(&err, "sh600000", 8, 0, sizeof(MarketRuleSet));
  MarketRuleSet zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&rs, &zero, sizeof(rs)), 0);
  EXPECT_STREQ(err.msg, "未初始化");

  mrtest::Clear(&err);
  EXPECT_EQ(h->GetInstance(&err), nullptr);
  EXPECT_EQ(err.code, -1);

  mrtest::Clear(&err);
  h->UnloadData(&err);
  EXPECT_STREQ(err.msg, "未初始化");

  // AddRef and Release take no error record and do nothing without an instance.
  h->AddRef();
  h->Release();
  // A null error record is tolerated.
  EXPECT_EQ(h->IsTradeDay(nullptr, 0), 0);
  h->Destroy(1);
}

}  // namespace
