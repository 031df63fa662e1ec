/*
 * Checks a fixed-size block that hands out consecutive pieces by moving a used count forward, and
 * leaves that count alone when it refuses a request. Create returns the block with a reference
 * count of 0, so a test calls AddRef before using it and ends with the Release that destroys it.
 * Creation, pieces and destruction are also followed through the captured log.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

#include "SharedMemoryImpl.h"
#include "log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
// A refused huge block must come back as null, not end the sanitized run.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

std::string Addr(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

TEST(SharedMemory, ConsecutivePiecesUntilTheBlockIsFull) {
  LogCapture log;
  SimpleSharedMemoryImpl* block = SimpleSharedMemoryImpl::Create(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->RefCount(), 0);
  block->AddRef();
  auto* base = static_cast<unsigned char*>(block->GetAddress());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(block->GetAddress2(), base);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(base[i], 0) << i;
  EXPECT_TRUE(log.Contains("SimpleSharedMemoryImpl:add=" + Addr(base) + ",size=16"));

  struct Step {
    size_t size;
    ptrdiff_t offset;  // -1: refused
  };
  // The two pieces of 8 fill the block, so even 1 byte is refused. A request for 0 bytes still
  // succeeds and gives the end of the block, base + 16, which must not be read or written.
  const Step steps[] = {{8, 0}, {8, 8}, {1, -1}, {std::numeric_limits<size_t>::max(), -1}, {0, 16}};
  for (const Step& s : steps) {
    void* p = block->Alloc(s.size);
    if (s.offset < 0) {
      EXPECT_EQ(p, nullptr) << s.size;
    } else {
      EXPECT_EQ(p, base + s.offset) << s.size;
    }
  }
  EXPECT_EQ(block->Used(), 16u);
  EXPECT_TRUE(log.Contains("SimpleSharedMemoryImpl:addr:" + Addr(base) + ", p:" + Addr(base + 8) +
                           ", size=8,offset=8"));
  std::memset(base, 0x5a, 16);  // every piece is writable memory of the block

  EXPECT_EQ(block->Reserved10(), 0);
  EXPECT_STREQ(block->GetParam("x"), "");
  EXPECT_EQ(block->SetParam("x", "y"), 0);
  // Cleared so that the destructor's line can only come from the Release below; block dangles
  // after it.
  log.Clear();
  block->Release();
  EXPECT_TRUE(log.Contains("[info] ~SimpleSharedMemoryImpl"));
}

TEST(SharedMemory, RefusedPieceLeavesRoomForSmallerOnes) {
  SimpleSharedMemoryImpl* block = SimpleSharedMemoryImpl::Create(10);
  ASSERT_NE(block, nullptr);
  block->AddRef();
  char* base = static_cast<char*>(block->GetAddress());
  EXPECT_EQ(block->Alloc(3), base);
  // 3 + 8 is 11, one more than the block holds. The used count stays 3, so the later request for 7
  // fits exactly.
  EXPECT_EQ(block->Alloc(8), nullptr);
  // The sum wraps round to 1, which a plain comparison with 10 would accept.
  EXPECT_EQ(block->Alloc(std::numeric_limits<size_t>::max() - 1), nullptr);  // used + size overflows
  EXPECT_EQ(block->Alloc(7), base + 3);
  block->Release();
}

TEST(SharedMemory, EmptyAndImpossibleBlocks) {
  SimpleSharedMemoryImpl* empty = SimpleSharedMemoryImpl::Create(0);
  ASSERT_NE(empty, nullptr);
  empty->AddRef();
  // An empty block needs a real address too, or its zero-byte piece would look like a refusal.
  EXPECT_NE(empty->GetAddress(), nullptr);
  EXPECT_EQ(empty->Alloc(1), nullptr);
  EXPECT_EQ(empty->Alloc(0), empty->GetAddress());
  empty->Release();

  EXPECT_EQ(SimpleSharedMemoryImpl::Create(std::numeric_limits<size_t>::max()), nullptr);
}

TEST(SharedMemory, CountStartsAtZero) {
  // Released once without AddRef, a new block is not destroyed (the receiver adds the first
  // reference); balanced afterwards it goes at the last Release.
  SimpleSharedMemoryImpl* block = SimpleSharedMemoryImpl::Create(4);
  ASSERT_NE(block, nullptr);
  // The count goes from 0 to -1, the two AddRef calls bring it to 1, and the last Release takes it
  // to 0.
  block->Release();
  EXPECT_EQ(block->RefCount(), -1);
  block->AddRef();
  block->AddRef();
  block->Release();
}

}  // namespace
