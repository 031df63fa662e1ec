/*
 * Calls HostValue and PushDataTo directly, with the times, the push target and the parameter
 * iterator passed in by each test. In a push, the iterator hands out key and value pointers with
 * their lengths, PushDataTo builds an IRPCMessage from them, the data and the name, and a lambda
 * used as PushHandle keeps the message or counts the call. A refused push gives -1 and does not
 * reach the handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "RuntimeValues.h"

namespace {

TEST(HostValue, Keys) {
  const int64_t start = 1715000000000;
  const int64_t now = 1715000123456;
  struct Case {
    int key;
    int64_t value;
  };
  // Key 0 is now cut to a whole second: 1715000123456 becomes 1715000123000. Keys without a value
  // give 0, also 100 and 102 on either side of 101.
  const Case cases[] = {{0, 1715000123000}, {10, 4096}, {11, 0},  {12, 1},   {101, start},
                        {-1, 0},            {1, 0},     {100, 0}, {102, 0}};
  for (const Case& c : cases) EXPECT_EQ(HostValue(c.key, start, now), c.value) << c.key;
  EXPECT_EQ(HostValue(101, start, now + 5000), start);
  EXPECT_EQ(HostValue(0, start, now + 999), 1715000124000);
  // Rounds down, not towards zero: plain integer division would turn -1 into 0.
  EXPECT_EQ(WholeSecondMs(-1), -1000);
}

TEST(PushData, WithoutAPushTargetTheCallFails) {
  char err[64] = "unchanged";
  EXPECT_EQ(PushDataTo(nullptr, err, sizeof err, nullptr, nullptr, nullptr, "d", 1, 0, "f", 1, 0, 0), -1);
  EXPECT_STREQ(err, "m_ipcPushHandle == nullptr");
  // Room for nine characters and the terminator, so the text is cut after m_ipcPush.
  char small[10];
  EXPECT_EQ(PushDataTo(nullptr, small, sizeof small, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, 0), -1);
  EXPECT_STREQ(small, "m_ipcPush");
  EXPECT_EQ(PushDataTo(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, 0), -1);
}

// Iterates over an array of key/value pairs; the iterator is the index plus one.
using Pairs = std::vector<std::pair<std::string, std::string>>;
void* PairIter(void* ctx, void* iter, void*, const char** key, size_t* keyLen, const char** value,
               size_t* valueLen) {
  auto* pairs = static_cast<Pairs*>(ctx);
  // The offset keeps index 0 apart from null, which ends the walk: for three pairs iter runs 1, 2,
  // 3 and the last pair comes with a null return. The vector must not be empty, as its first pair
  // is read unchecked.
  const size_t i = reinterpret_cast<size_t>(iter) - 1;
  *key = (*pairs)[i].first.data();
  *keyLen = (*pairs)[i].first.size();
  *value = (*pairs)[i].second.data();
  *valueLen = (*pairs)[i].second.size();
  return i + 1 < pairs->size() ? reinterpret_cast<void*>(i + 2) : nullptr;
}

// With a non-null start this never returns null, so only a limit inside PushDataTo can end the
// walk.
void* EndlessIter(void*, void* iter, void*, const char** key, size_t* keyLen, const char** value, size_t* valueLen) {
  *key = "k";
  *keyLen = 1;
  *value = "v";
  *valueLen = 1;
  return iter;
}

TEST(PushData, TheMessageCarriesParametersDataAndName) {
  Pairs pairs{{"alpha", "1"}, {"beta", "two"}, {"gamma", "3"}};
  SmartPtr<IRPCMessage> seen;
  std::vector<intptr_t> values;
  PushHandle handle = [&](intptr_t v1, intptr_t v2, char* err, size_t len, SmartPtr<IRPCMessage> msg) {
    values = {v1, v2};
    seen = msg;
    return 7;
  };
  char data[] = "payload";
  const char name[] = "push/quoteXYZ";  // only the first 10 bytes are the name
  char err[32] = "";
  EXPECT_EQ(PushDataTo(handle, err, sizeof err, &PairIter, &pairs, reinterpret_cast<void*>(1), data, 7,
                       18446744073709551615ULL, name, 10, 41, 42),
            7);
  data[0] = 'X';  // the message holds a copy
  ASSERT_TRUE(seen);
  EXPECT_EQ(values, (std::vector<intptr_t>{41, 42}));
  EXPECT_STREQ(seen->FuncName(), "push/quote");
  for (const auto& [k, v] : pairs) EXPECT_STREQ(seen->GetParam(k.c_str()), v.c_str()) << k;
  EXPECT_STREQ(seen->GetParam("DataAttr"), "18446744073709551615");
  EXPECT_STREQ(seen->GetParam("Push_Flag"), "1");
  ASSERT_EQ(seen->Size(), 7u);
  EXPECT_EQ(seen->GetItemSize(), 0u);
  EXPECT_EQ(std::memcmp(seen->Data(), "payload", 7), 0);
}

TEST(PushData, IteratorNeedsAStartAndABound) {
  int calls = 0;
  PushHandle handle = [&](intptr_t, intptr_t, char*, size_t, SmartPtr<IRPCMessage> msg) {
    ++calls;
    EXPECT_STREQ(msg->GetParam("k"), "");
    return 0;
  };
  char err[64] = "";
  // A null start means no parameters, even with an iterator function given, so k reads back empty.
  EXPECT_EQ(PushDataTo(handle, err, sizeof err, &EndlessIter, nullptr, nullptr, nullptr, 0, 0, "f", 1, 0, 0), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(PushDataTo(handle, err, sizeof err, &EndlessIter, nullptr, reinterpret_cast<void*>(1), nullptr, 0, 0,
                       "f", 1, 0, 0),
            -1);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(err, "too many parameters");
  // Null data passes with length 0 above but is refused with length 5.
  EXPECT_EQ(PushDataTo(handle, err, sizeof err, nullptr, nullptr, nullptr, nullptr, 5, 0, "f", 1, 0, 0), -1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
