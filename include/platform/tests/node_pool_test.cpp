// Pooled nodes: made on one thread and returned on another by the thousand, and handed back when a
// thread ends, without a node handed out twice or lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/node_pool.h"

namespace {

// Sizes no other code of this test program uses: each test starts with pools of its own.
constexpr size_t kCrossBytes = 200;
constexpr size_t kEndingBytes = 232;

TEST(NodePool, NodesCrossThreadsWithoutRepeatsOrLosses) {
  // One thread takes, another returns, over and over (as trade events travel): within a cycle no
  // node is handed out twice (each is filled whole and must read back whole), and the returned
  // nodes are reused instead of fresh memory.
  constexpr size_t kNodes = 10000;
  using Pool = plat::PoolOfSize<kCrossBytes>;
  std::set<uintptr_t> everSeen;
  for (int cycle = 0; cycle < 4; ++cycle) {
    std::vector<unsigned char*> nodes;
    std::thread taker([&] {
      for (size_t i = 0; i < kNodes; ++i) {
        auto* n = static_cast<unsigned char*>(Pool::Take());
        std::memset(n, static_cast<int>(i % 251), kCrossBytes);
        nodes.push_back(n);
      }
    });
    taker.join();
    std::set<uintptr_t> thisCycle;
    for (size_t i = 0; i < kNodes; ++i) {
      EXPECT_TRUE(thisCycle.insert(reinterpret_cast<uintptr_t>(nodes[i])).second) << "cycle " << cycle;
      const std::vector<unsigned char> expected(kCrossBytes, static_cast<unsigned char>(i % 251));
      EXPECT_EQ(std::memcmp(nodes[i], expected.data(), kCrossBytes), 0) << "cycle " << cycle << " node " << i;
    }
    std::thread giver([&] {
      for (unsigned char* n : nodes) Pool::Give(n);
    });
    giver.join();
    everSeen.insert(thisCycle.begin(), thisCycle.end());
  }
  // Every cycle after the first is served from what came back (the ended threads' caches
  // included); fresh nodes only fill what the batches leave short.
  EXPECT_LT(everSeen.size(), kNodes + kNodes / 4);
}

TEST(NodePool, AThreadsNodesGoBackWhenItEnds) {
  using Pool = plat::PoolOfSize<kEndingBytes>;
  std::set<void*> returned;
  std::thread([&] {
    std::vector<void*> mine;
    for (int i = 0; i < 100; ++i) mine.push_back(Pool::Take());
    for (void* p : mine) Pool::Give(p);  // into this thread's cache, which goes back as it ends
    returned.insert(mine.begin(), mine.end());
  }).join();
  // This thread has no cache of the size yet: what it takes comes from the chains the other left.
  std::set<void*> taken;
  for (int i = 0; i < 200; ++i) taken.insert(Pool::Take());
  for (void* p : returned) EXPECT_EQ(taken.count(p), 1u);
  for (void* p : taken) Pool::Give(p);
}

}  // namespace
