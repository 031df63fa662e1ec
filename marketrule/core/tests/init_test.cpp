// InitHandleMarketRuleV2: request checks in order, binding to a new or a shared instance, the
// shared instance's reference count and the caller's allocator.
#include <gtest/gtest.h>

#include "marketrule/core/tests/test_support.h"

namespace {

using namespace mrtest;

// One refused call: the size argument and the request fields that differ from an all-zero request,
// with the message that the first failing check must give.
struct ExportCase {
  const char* name;
  size_t size;
  bool nullFree;
  int32_t initMode;
  bool rpc;
  bool shared;
  uint32_t reserved;
  const char* text;
};

TEST(MrInit, ExportChecksInOrder) {
  // Serves only for its address, which gives the rows marked shared a non-null SharedInstance.
  static int foreign = 1;
  // Several rows break more than one rule, so the message shows which check comes first. The 1093
  // row also lacks the free function and RpcClient and sets Reserved, yet the size message wins.
  // The order is size, allocator functions, RpcClient for mode 2, then Reserved.
  const ExportCase cases[] = {
      {"size 1091", 1091, false, 0, false, false, 0, "INITREQ Is Not Match"},
      {"size 1093 before callbacks", 1093, true, 2, false, false, 1, "INITREQ Is Not Match"},
      {"free missing", 1092, true, 0, false, false, 0, "malloc_func or free_func is null"},
      {"free missing before rpc", 1092, true, 2, false, false, 1, "malloc_func or free_func is null"},
      {"client without rpc", 1092, false, 2, false, false, 0, "Please Set RPC Pointer"},
      {"client without rpc, shared", 1092, false, 2, false, true, 0, "Please Set RPC Pointer"},
      {"rpc before reserved", 1092, false, 2, false, false, 1, "Please Set RPC Pointer"},
      {"reserved", 1092, false, 0, false, false, 1, "Your Version Is Too New"},
      {"reserved, shared", 1092, false, 1, false, true, 1, "Your Version Is Too New"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    req.InitMode = c.initMode;
    req.RpcClient = c.rpc ? reinterpret_cast<IRPC*>(&foreign) : nullptr;
    req.SharedInstance = c.shared ? reinterpret_cast<CMRInstance*>(&foreign) : nullptr;
    req.Reserved = c.reserved;
    MRERRINF err;
    Clear(&err);
    // These early refusals return null, so there is no handle to destroy. Failures found later, as
    // in UnknownInitModeIsRefused, do return one.
    EXPECT_EQ(InitHandleMarketRuleV2(&err, &req, c.size, 0, std::malloc, c.nullFree ? nullptr : std::free), nullptr);
    EXPECT_EQ(err.code, -1);
    EXPECT_STREQ(err.msg, c.text);
  }
}

TEST(MrInit, NewInstanceLoadsThroughCallerAllocator) {
  ScopedTestLoaders loaders;
  DataTree tree(true);
  INITREQ req = tree.Request();
  // The counters are compared as differences from here, so whatever was counted before this call
  // has no effect on the result.
  long allocs0 = g_allocs, frees0 = g_frees;
  MRERRINF err;
  Clear(&err);
  IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof(req), 0, CountingMalloc, CountingFree);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err.code, 0) << err.msg;
  CMRInstance* inst = h->GetInstance(Clear(&err));
  ASSERT_NE(inst, nullptr);
  EXPECT_TRUE(inst->initialised());
  // The configuration copy, the size registry and the market lists come from the caller.
  EXPECT_GE(g_allocs - allocs0, 3);
  ASSERT_NE(inst->m_ppStructInfo, nullptr);
  EXPECT_EQ(inst->m_ppStructInfo->alloc, &CountingMalloc);
  // Id 1 has the 184 bytes that GetSecInfoList reports as its item size below. Ids 40 and 0 have
  // no size and answer 0.
  EXPECT_EQ(inst->StructSizeOf(1), 184u);
  EXPECT_EQ(inst->StructSizeOf(40), 0u);
  EXPECT_EQ(inst->StructSizeOf(0), 0u);
  // This is the instance's only handle, so destroying it must also end the instance; otherwise the
  // counts on the next line would differ.
  h->Destroy(1);
  EXPECT_EQ(g_allocs - allocs0, g_frees - frees0) << "every caller allocation is given back";
}

// The reference count runs 1 for the first handle, 2 after the join, 3 after AddRef, 2 after
// Release and 1 once the first handle is destroyed. The last AddRef makes it 2, and destroying the
// second handle drops both.
TEST(MrInit, SharedInstanceLivesUntilItsLastHandle) {
  ScopedTestLoaders loaders;
  DataTree tree(true);
  INITREQ req = tree.Request();
  MRERRINF err;
  IMrHandle* first = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), 0, std::malloc, std::free);
  ASSERT_EQ(err.code, 0) << err.msg;
  CMRInstance* inst = first->GetInstance(Clear(&err));

  // Apart from SharedInstance the request stays zero, without paths, so a successful join cannot
  // have come from loading data.
  INITREQ join;
  std::memset(&join, 0, sizeof(join));
  join.SharedInstance = inst;
  IMrHandle* second = InitHandleMarketRuleV2(Clear(&err), &join, sizeof(join), 5, std::malloc, std::free);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(second->GetInstance(Clear(&err)), inst);
  EXPECT_EQ(inst->RefCount(), 2);

  // An unbalanced Release does not take the instance from the other handle.
  second->Release();
  // The reference the handle took when it joined is given up by Destroy, not by Release, so the
  // count stays at 2.
  second->Release();
  EXPECT_EQ(inst->RefCount(), 2);
  second->AddRef();
  EXPECT_EQ(inst->RefCount(), 3);
  second->Release();
  EXPECT_EQ(inst->RefCount(), 2);

  first->Destroy(1);
  // IsLive is a static check that takes the address. The test must ask it this way, because after
  // the last Destroy the instance's own members can no longer be used.
  EXPECT_TRUE(CMRInstance::IsLive(inst));
  // Starts at -1 so that the 0 checked below proves the call wrote the count. An empty list is a
  // null result with code 0, not an error.
  int32_t count = -1;
  EXPECT_EQ(second->GetSecInfoList(Clear(&err), &count, sizeof(SecInfo), nullptr), nullptr);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(count, 0);
  second->AddRef();  // destroying the handle drops what it added too
  second->Destroy(1);
  EXPECT_FALSE(CMRInstance::IsLive(inst));

  // The dead instance is not joined again.
  IMrHandle* third = InitHandleMarketRuleV2(Clear(&err), &join, sizeof(join), 0, std::malloc, std::free);
  // A failed join still returns a handle. It has no instance, its calls answer the uninitialised
  // message, and the caller has to destroy it.
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "Invalid opaque pointer");
  EXPECT_EQ(third->GetInstance(Clear(&err)), nullptr);
  EXPECT_STREQ(err.msg, "未初始化");
  third->Destroy(1);
}

TEST(MrInit, UnknownInitModeIsRefused) {
  ScopedTestLoaders loaders;
  DataTree tree(true);
  static int rpc = 0;
  for (int32_t mode : {3, -1}) {
    INITREQ req = tree.Request();
    req.InitMode = mode;
    // With RpcClient set, the refusal has to come from the mode itself and not from a missing
    // pointer.
    req.RpcClient = reinterpret_cast<IRPC*>(&rpc);
    MRERRINF err;
    IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), 0, std::malloc, std::free);
    ASSERT_NE(h, nullptr);
    EXPECT_LT(err.code, 0);
    EXPECT_NE(std::strstr(err.msg, "InitMode"), nullptr) << err.msg;
    EXPECT_EQ(h->GetInstance(Clear(&err)), nullptr);
    EXPECT_STREQ(err.msg, "未初始化");
    // The refusal must come before any of the test loaders has recorded an id.
    EXPECT_TRUE(loaders.Ids().empty());
    h->Destroy(1);
  }
}

TEST(MrInit, SizeChecksOfTheFacade) {
  ScopedTestLoaders loaders;
  DataTree tree(true);
  INITREQ req = tree.Request();
  MRERRINF err;
  IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), 0, std::malloc, std::free);
  ASSERT_EQ(err.code, 0) << err.msg;
  int32_t count = -1;
  size_t item = 0;
  // S = 184 and S = 100 pass and report 184; S = 185 is too new.
  for (size_t S : {184u, 100u}) {
    // Reset before each call, so a value left by the previous size cannot satisfy the check.
    item = 0;
    h->GetSecInfoList(Clear(&err), &count, S, &item);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(item, 184u);
  }
  item = 0;
  h->GetSecInfoList(Clear(&err), &count, 185, &item);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "your version is too new, please update rulewarden.");
  // A refused call leaves the item size output as it was.
  EXPECT_EQ(item, 0u);
  // ModifyUsrMarket requires exactly 134.
  MarketInfo m{};
  for (size_t S : {133u, 135u}) {
    h->ModifyUsrMarket(Clear(&err), &m, 0, S);
    EXPECT_STREQ(err.msg, "your version is too old, please update.");
  }
  h->ModifyUsrMarket(Clear(&err), &m, 0, 134);  // passes the facade: the instance checks the empty label
  EXPECT_STREQ(err.msg, "marketLabel is error: ");
  // Records the library writes whole are refused when the caller's is smaller.
  SecInfo sec{};
  h->GetSecInfo(Clear(&err), &sec, 0, 100);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "your version is too old, please update.");
  // Item size of two stride outputs.
  size_t rule = 0, span = 0;
  // The two sizes differ, so outputs written in the wrong order would fail the checks.
  h->GetMarketTimeRules(Clear(&err), 0x7368, 1, &count, 280, 8, &rule, &span);
  EXPECT_EQ(rule, 280u);
  EXPECT_EQ(span, 8u);
  h->Destroy(1);
}

}  // namespace

