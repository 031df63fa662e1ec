#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RPCMessage.h"

namespace {

std::vector<std::pair<std::string, std::string>> Walk(IObjectParam* p) {
  std::vector<std::pair<std::string, std::string>> out;
  void* first = p->ParamIter();
  for (void* it = first; it; it = p->ParamNext(it)) {
    size_t nl = 0, vl = 0;
    const char* v = nullptr;
    const char* n = p->ParamItem(it, &nl, &v, &vl);
    out.emplace_back(std::string(n, nl), std::string(v, vl));
  }
  p->ParamIterRelease(first);
  return out;
}

TEST(RPCMessage, NewMessageDefaults) {
  auto* m = new RPCMessage;
  EXPECT_EQ(m->MsgType(), RPCMsgType_Json);
  EXPECT_EQ(m->ErrNO(), 0);
  EXPECT_STREQ(m->ErrMsg(), "");
  EXPECT_STREQ(m->FuncName(), "");
  EXPECT_EQ(m->Data(), nullptr);
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_EQ(m->GetItemSize(), 0u);
  EXPECT_EQ(m->ParamIter(), nullptr);
  EXPECT_EQ(m->RefCount(), 1u);
  EXPECT_EQ(m->Context(), nullptr);
  m->Release();
}

TEST(RPCMessage, ParamsReplaceAndWalkInByteOrder) {
  CAutoRel<RPCMessage> m(new RPCMessage);
  EXPECT_EQ(m->SetParam("", "x"), -1);
  EXPECT_EQ(m->ParamIter(), nullptr);
  EXPECT_EQ(m->SetParam("a", "1"), 0);
  EXPECT_EQ(m->SetParam("a", "2"), 0);
  EXPECT_STREQ(m->GetParam("a"), "2");
  EXPECT_STREQ(m->GetParam("missing"), "");
  m->SetParam("b", "B");
  m->SetParam("ab", "AB");
  m->SetParam("B", "upper");
  auto walked = Walk(m.get());
  std::vector<std::pair<std::string, std::string>> want = {
      {"B", "upper"}, {"a", "2"}, {"ab", "AB"}, {"b", "B"}};
  EXPECT_EQ(walked, want);

  // ParamNext past the end answers null; the iterator is still released by its owner.
  void* it = m->ParamIter();
  for (int i = 0; i < 3; ++i) ASSERT_NE(m->ParamNext(it), nullptr);
  EXPECT_EQ(m->ParamNext(it), nullptr);
  EXPECT_EQ(m->ParamItem(it, nullptr, nullptr, nullptr), nullptr);
  m->ParamIterRelease(it);
  m->ParamIterRelease(nullptr);
  EXPECT_EQ(m->ParamNext(nullptr), nullptr);
  size_t untouched = 77;
  EXPECT_EQ(m->ParamItem(nullptr, &untouched, nullptr, nullptr), nullptr);
  EXPECT_EQ(untouched, 77u);
}

int g_freed = 0;
void* g_freedArg = nullptr;
void CountFree(void* p) {
  ++g_freed;
  g_freedArg = p;
}

TEST(RPCMessage, FreeCallbackCalledOnceWhenBothSet) {
  int token = 0;
  g_freed = 0;
  auto* m = new RPCMessage;
  m->SetParam(RPCMessage::kFreeCallbackArgName, reinterpret_cast<const char*>(&token));
  m->SetParam(RPCMessage::kFreeCallbackFuncName, reinterpret_cast<const char*>(&CountFree));
  EXPECT_STREQ(m->GetParam(RPCMessage::kFreeCallbackArgName), "");
  EXPECT_EQ(m->ParamIter(), nullptr);  // not listed as parameters
  m->AddRef();
  m->Release();
  EXPECT_EQ(g_freed, 0);
  m->Release();
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(g_freedArg, &token);

  // Only one of the two: nothing is called.
  g_freed = 0;
  auto* onlyFn = new RPCMessage;
  onlyFn->SetFreeCallback(&CountFree, nullptr);
  onlyFn->Release();
  auto* onlyArg = new RPCMessage;
  onlyArg->SetParam(RPCMessage::kFreeCallbackArgName, reinterpret_cast<const char*>(&token));
  onlyArg->Release();
  EXPECT_EQ(g_freed, 0);

  // The typed setter does the same as the two names.
  auto* typed = new RPCMessage;
  typed->SetFreeCallback(&CountFree, &token);
  typed->Release();
  EXPECT_EQ(g_freed, 1);
}

TEST(RPCMessage, SetDataBorrowCopyReuse) {
  CAutoRel<RPCMessage> m(new RPCMessage);
  char borrowed[10];
  std::memset(borrowed, 'z', sizeof borrowed);
  EXPECT_EQ(m->SetData(borrowed, 10, 10, false), borrowed);
  EXPECT_EQ(m->Data(), borrowed);
  EXPECT_EQ(m->GetItemSize(), 10u);

  // Copying after borrowing allocates and never writes into the borrowed bytes.
  char* owned = static_cast<char*>(m->SetData("abc", 3, 1, true));
  EXPECT_NE(owned, borrowed);
  EXPECT_EQ(std::string(borrowed, 10), std::string(10, 'z'));
  EXPECT_STREQ(owned, "abc");
  EXPECT_EQ(owned[3], '\0');
  EXPECT_EQ(m->Size(), 3u);

  char* again = static_cast<char*>(m->SetData("xy", 2, 1, true));
  EXPECT_EQ(again, owned);  // reused: big enough
  EXPECT_STREQ(again, "xy");
  EXPECT_EQ(again[2], '\0');

  char* grown = static_cast<char*>(m->SetData("longer", 6, 1, true));
  EXPECT_STREQ(grown, "longer");
  EXPECT_EQ(m->Size(), 6u);

  char* zeros = static_cast<char*>(m->SetData(nullptr, 301, 301, true));
  EXPECT_EQ(m->Size(), 301u);
  EXPECT_EQ(m->GetItemSize(), 301u);
  for (int i = 0; i <= 301; ++i) ASSERT_EQ(zeros[i], 0) << i;

  // Copying the message's own bytes (a prefix of them) into it keeps them: the copy is not
  // zeroed away first.
  std::memcpy(zeros, "kept-bytes", 10);
  char* self = static_cast<char*>(m->SetData(m->Data(), 4, 1, true));
  EXPECT_EQ(self, zeros);
  EXPECT_EQ(std::string(self, 5), std::string("kept\0", 5));
  EXPECT_EQ(m->Size(), 4u);

  // Borrowing after owning frees the owned buffer (checked by the sanitizers) and the borrowed
  // bytes survive the message.
  {
    auto* b = new RPCMessage;
    b->SetData("abc", 3, 1, true);
    b->SetData(borrowed, 10, 10, false);
    b->Release();
  }
  EXPECT_EQ(std::string(borrowed, 10), std::string(10, 'z'));
}

// A derived message built with arguments, counting its destructions.
class Tagged final : public RPCMessage {
 public:
  explicit Tagged(int* destroyed) : destroyed_(destroyed) {}
  ~Tagged() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(RPCMessage, RoomBehindTheMessageHoldsCopiesThatFit) {
  int destroyed = 0;
  Tagged* m = RPCMessage::NewWithRoom<Tagged>(8, &destroyed);
  const char* const behind = reinterpret_cast<const char*>(m) + sizeof(Tagged);

  char* room = static_cast<char*>(m->SetData("abcdefg", 7, 1, true));  // 7 bytes and the zero byte fit
  EXPECT_TRUE(room >= behind && room < behind + alignof(std::max_align_t));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(room) % alignof(std::max_align_t), 0u);
  EXPECT_STREQ(room, "abcdefg");
  EXPECT_EQ(m->Size(), 7u);

  // A prefix of its own bytes, then more of them again: still the room, the bytes kept.
  EXPECT_EQ(m->SetData(room, 3, 1, true), room);
  EXPECT_EQ(std::string(room, 4), std::string("abc\0", 4));
  EXPECT_EQ(m->SetData(room, 5, 1, true), room);
  EXPECT_EQ(std::string(room, 6), std::string("abc\0e\0", 6));

  // Too big for the room: a buffer of its own, with the room's bytes copied over; then back.
  char* own = static_cast<char*>(m->SetData(room, 8, 1, true));
  EXPECT_NE(own, room);
  EXPECT_EQ(std::string(own, 9), std::string("abc\0e\0g\0\0", 9));
  char* zeros = static_cast<char*>(m->SetData(nullptr, 300, 300, true));
  EXPECT_EQ(zeros[0] | zeros[300], 0);
  char* small = static_cast<char*>(m->SetData(nullptr, 7, 7, true));
  EXPECT_EQ(small, zeros);  // an owned buffer big enough is reused, as without a room

  // Borrowing leaves the room unwritten; copying afterwards uses it again.
  char borrowed[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(m->SetData(borrowed, 4, 4, false), borrowed);
  char* again = static_cast<char*>(m->SetData("hi", 2, 1, true));
  EXPECT_EQ(again, room);
  EXPECT_STREQ(again, "hi");
  EXPECT_EQ(std::string(borrowed, 4), "wxyz");

  m->AddRef();
  m->Release();
  EXPECT_EQ(destroyed, 0);
  m->Release();  // the sanitizers check the room is not freed on its own
  EXPECT_EQ(destroyed, 1);

  // No room at all: a plain message.
  CAutoRel<RPCMessage> none(RPCMessage::NewWithRoom(0));
  EXPECT_STREQ(static_cast<char*>(none->SetData("x", 1, 1, true)), "x");
}

TEST(RPCMessage, MessagesOfEverySizeLiveApartAndGoOnAnyThread) {
  // Messages come from nodes of several sizes, or from the heap beyond them; each is filled to the
  // last byte of its room. Released on another thread than the one that made them, interleaved
  // with new ones: no message's bytes may reach another's, and every destructor runs once.
  int destroyed = 0;
  std::vector<Tagged*> messages;
  std::vector<uint64_t> rooms;
  for (uint64_t room : {uint64_t{0}, uint64_t{1}, uint64_t{24}, uint64_t{40}, uint64_t{200}, uint64_t{1012},
                        uint64_t{4000}, uint64_t{4100}, uint64_t{20000}}) {
    for (int copy = 0; copy < 3; ++copy) {
      Tagged* m = RPCMessage::NewWithRoom<Tagged>(room + 1, &destroyed);
      const std::string bytes(room, static_cast<char>('a' + messages.size() % 26));
      m->SetData(bytes.data(), bytes.size(), 1, true);
      messages.push_back(m);
      rooms.push_back(room);
    }
  }
  auto* plain = new RPCMessage;
  plain->SetData("plain", 5, 1, true);
  std::thread([&] {
    for (size_t i = 0; i < messages.size(); i += 2) messages[i]->Release();
  }).join();
  for (size_t i = 1; i < messages.size(); i += 2) {
    const std::string expected(rooms[i], static_cast<char>('a' + i % 26));
    EXPECT_EQ(std::string(static_cast<const char*>(messages[i]->Data()), messages[i]->Size()), expected) << i;
    messages[i]->Release();
  }
  EXPECT_EQ(destroyed, static_cast<int>(messages.size()));
  EXPECT_EQ(std::string(static_cast<const char*>(plain->Data()), plain->Size()), "plain");
  plain->Release();
}

TEST(RPCMessage, ErrorFunctionAndInertSourceOps) {
  CAutoRel<RPCMessage> m(new RPCMessage);
  m->SetErrNO(-1, "查询超时");
  EXPECT_EQ(m->ErrNO(), -1);
  EXPECT_STREQ(m->ErrMsg(), "查询超时");
  m->SetErrNO(0, nullptr);
  EXPECT_STREQ(m->ErrMsg(), "");
  m->SetFuncName("dc/bar");
  EXPECT_STREQ(m->FuncName(), "dc/bar");
  m->SetMsgType(RPCMsgType_Binary);
  EXPECT_EQ(m->MsgType(), 0);
  m->SetType(5);
  EXPECT_EQ(m->Type(), 0);
  const char src[] = "src";
  EXPECT_EQ(m->SetSrc(src, 3), src);
  EXPECT_EQ(m->AppendSrc(src, 3), src);
  EXPECT_STREQ(m->Src(), "");
  EXPECT_EQ(m->SrcSize(), 0u);
}

TEST(CAutoRel, ReleasesOnceAndIgnoresNull) {
  { CAutoRel<IRPCMessage> none(nullptr); }
  g_freed = 0;
  int token = 0;
  {
    auto* m = new RPCMessage;
    m->SetFreeCallback(&CountFree, &token);
    CAutoRel<IRPCMessage> guard(m);
  }
  EXPECT_EQ(g_freed, 1);
}

}  // namespace
