// The answer-backed message and the notify adapter.
#include <gtest/gtest.h>

#include <thread>

#include "httpipc/IPCRPCMessage.h"
#include "rpc/RPCMessage.h"

namespace {

TEST(IPCRPCMessage, ReadsAndWritesItsPacket) {
  auto* m = new IPCRPCMessage();
  EXPECT_EQ(m->ErrNO(), 200);
  EXPECT_STREQ(m->ErrMsg(), "OK");
  EXPECT_EQ(m->MsgType(), 0);
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_EQ(m->Data(), nullptr);
  EXPECT_STREQ(m->FuncName(), "");
  EXPECT_EQ(m->ParamIter(), nullptr);

  m->SetMsgType(1);
  EXPECT_EQ(m->MsgType(), 1);
  // The code and text are stored in the packet's own error fields, the number as text, so -1 reads
  // back there as "-1".
  m->SetErrNO(-1, "x");
  EXPECT_EQ(m->ErrNO(), -1);
  EXPECT_STREQ(m->ErrMsg(), "x");
  EXPECT_EQ(m->Packet()->ErrorField("code"), "-1");
  EXPECT_EQ(m->Packet()->ErrorField("msg"), "x");

  m->SetParam("a", "1");
  EXPECT_STREQ(m->GetParam("a"), "1");
  EXPECT_STREQ(m->GetParam("missing"), "");
  EXPECT_EQ(m->ParamIter(), nullptr);
  // The walk lists nothing, so only "Tracker" travels.
  auto req = MakeRequestPacket("f", m);
  // "a" was set and can be read by name, yet it is not among the options, because the request
  // packet takes its parameters from the walk.
  EXPECT_EQ(req->Options().size(), 1u);
  EXPECT_EQ(req->Header("Msg-Type"), "1");

  m->SetData("hello", 5, 1, false);
  EXPECT_EQ(m->Size(), 5u);
  EXPECT_EQ(m->GetItemSize(), 5u);
  EXPECT_EQ(std::string(static_cast<char*>(m->Data()), 5), "hello");
  m->SetFuncName("svc/f");
  EXPECT_STREQ(m->FuncName(), "svc/f");
  m->Release();
}

// Leading blanks are skipped and reading stops at the first non-digit, so " 12abc" gives 12; a
// header with no leading number gives 0.
TEST(IPCRPCMessage, MsgTypeIsTheLeadingNumberOfTheHeader) {
  struct Case {
    const char* header;
    int type;
  } cases[] = {{"2", 2}, {" 12abc", 12}, {"abc", 0}, {"-3", -3}, {"", 0}};
  for (const auto& c : cases) {
    auto p = std::make_shared<HttpPacket>();
    p->SetHeader("Msg-Type", c.header);
    auto* m = new IPCRPCMessage(p);
    EXPECT_EQ(m->MsgType(), c.type) << c.header;
    m->Release();
  }
}

// The reference count of the answer is followed throughout: 1 when created, 2 once Notify stores
// it, 3 while the caller holds what Answer returned, 2 after that is released, and 1 when the
// notify object goes.
TEST(CRPCNotify, KeepsTheAnswerAndWakesTheWaiter) {
  auto* n = new CRPCNotify();
  auto* answer = new RPCMessage();
  answer->SetErrNO(3, "failed");
  std::thread t([&] { n->Notify(nullptr, nullptr, answer); });
  EXPECT_TRUE(n->Wait(5000));
  // Wait can return while Notify is still finishing on the other thread, so the join comes before
  // the counts are checked.
  t.join();
  EXPECT_EQ(answer->RefCount(), 2u);
  n->Notify(nullptr, nullptr, answer);  // the same answer again changes no count
  EXPECT_EQ(answer->RefCount(), 2u);
  IRPCMessage* got = n->Answer();
  ASSERT_EQ(got, answer);
  EXPECT_EQ(got->ErrNO(), 3);
  got->Release();
  n->Release();  // drops the stored reference
  EXPECT_EQ(answer->RefCount(), 1u);
  answer->Release();
}

// After a time-out Answer gives null, so a caller must check the result of Wait or the pointer
// before using it.
TEST(CRPCNotify, WaiterThatTimesOutFindsNothing) {
  auto* n = new CRPCNotify();
  EXPECT_FALSE(n->Wait(20));
  EXPECT_FALSE(n->Done());
  EXPECT_EQ(n->Answer(), nullptr);
  n->Release();
}

}  // namespace
