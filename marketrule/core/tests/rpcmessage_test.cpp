// The library's in-process request message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "marketrule/core/mr_rpcmessage.h"

namespace {

// Tracker values are joined with a slash: "ruledeskClient" followed by "host" gives
// "ruledeskClient/host". Other names keep just the last value set.
TEST(MrRpcMessage, TrackerAppendsOtherParamsReplace) {
  CRPCMessage* m = CreateRpcRequest(1, nullptr, "ruledeskClient", "");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RefCount(), 1);
  EXPECT_STREQ(m->FuncName(), "");
  m->SetParam("Tracker", "host");
  EXPECT_STREQ(m->GetParam("Tracker"), "ruledeskClient/host");
  // An empty value adds neither text nor a slash.
  m->SetParam("Tracker", "");
  EXPECT_STREQ(m->GetParam("Tracker"), "ruledeskClient/host");
  EXPECT_EQ(m->GetParam("absent"), nullptr);
  m->SetParam("k", "1");
  m->SetParam("k", "2");
  EXPECT_STREQ(m->GetParam("k"), "2");

  // A request made from this one takes its function name and tracker.
  m->SetFuncName("qmxmr/meminfo");
  // With a source message given, the last two arguments have no effect on the name and tracker
  // checked below.
  CRPCMessage* copy = CreateRpcRequest(4, m, "other", "ignored");
  EXPECT_STREQ(copy->FuncName(), "qmxmr/meminfo");
  EXPECT_STREQ(copy->GetParam("Tracker"), "ruledeskClient/host");
  copy->Release();

  CRPCMessage* slash = CRPCMessage::Create(1, "f");
  slash->SetParam("Tracker", "a/");
  // The stored value already ends in a slash, so no second one is added.
  slash->SetParam("Tracker", "b");
  EXPECT_STREQ(slash->GetParam("Tracker"), "a/b");
  slash->Release();
  m->Release();
}

TEST(MrRpcMessage, IteratorIsASnapshot) {
  CRPCMessage* m = CRPCMessage::Create(1, "f");
  EXPECT_EQ(m->ParamIter(), nullptr);
  m->SetParam("a", "1");
  m->SetParam("b", "22");
  void* it = m->ParamIter();
  ASSERT_NE(it, nullptr);
  m->SetParam("c", "3");  // not in the snapshot
  size_t nl = 0, vl = 0;
  const char* v = nullptr;
  EXPECT_STREQ(m->ParamItem(it, &nl, &v, &vl), "a");
  EXPECT_EQ(m->ParamNext(it), it);
  EXPECT_STREQ(m->ParamItem(it, &nl, &v, &vl), "b");
  EXPECT_STREQ(v, "22");
  EXPECT_EQ(vl, 2u);
  // ParamNext answers the same iterator while items remain and null after the last. The iterator
  // itself still exists then and must be released.
  EXPECT_EQ(m->ParamNext(it), nullptr);
  EXPECT_EQ(m->ParamItem(it, &nl, &v, &vl), nullptr);
  m->ParamIterRelease(it);
  m->Release();
}

TEST(MrRpcMessage, DataAreaSourceAndErrors) {
  CRPCMessage* m = CRPCMessage::Create(4, "f");
  EXPECT_EQ(m->Size(), 4u);
  EXPECT_NE(m->SetData("abcd", 4, 4, false), nullptr);
  // Storing two bytes also lowers the limit from 4 to 2. The two refused calls that follow leave
  // "xy" and its size in place.
  EXPECT_NE(m->SetData("xy", 2, 1, false), nullptr);
  EXPECT_EQ(m->SetData("abcd", 4, 4, false), nullptr);  // the limit is now 2
  EXPECT_EQ(m->SetData(nullptr, 1, 1, false), nullptr);
  EXPECT_EQ(m->Size(), 2u);
  EXPECT_EQ(std::memcmp(m->Data(), "xy", 2), 0);

  // The separator goes between parts only: "a" and "b" make 3 bytes, and adding "c" makes 5.
  m->AppendSrc("a", 1);
  m->AppendSrc("b", 1);
  EXPECT_STREQ(m->Src(), "a/b");
  EXPECT_EQ(m->SrcSize(), 3u);
  m->AppendSrc("c", 1);
  EXPECT_STREQ(m->Src(), "a/b/c");
  EXPECT_EQ(m->SrcSize(), 5u);

  EXPECT_STREQ(m->ErrMsg(), "");
  // Without a text the number is not stored either.
  m->SetErrNO(7, nullptr);
  EXPECT_EQ(m->ErrNO(), 0);
  m->SetErrNO(-1, "bad");
  EXPECT_EQ(m->ErrNO(), -1);
  EXPECT_STREQ(m->ErrMsg(), "bad");
  EXPECT_EQ(m->ErrMsgLen(), 3u);

  // A name of 256 characters is refused whole, not cut, so the earlier "f" stays.
  std::string longName(256, 'n');
  m->SetFuncName(longName.c_str());
  EXPECT_STREQ(m->FuncName(), "f");

  m->AddRef();
  EXPECT_EQ(m->RefCount(), 2);
  m->Release();  // 2 -> 1: still alive
  EXPECT_EQ(m->RefCount(), 1);
  m->Release();
}

}  // namespace
