/*
 * Supplies nodes of one size, cut from large mapped blocks, to caches that work in batches and to
 * callers that take or give one at a time. Refill and TakeOne use the shared free list first, then
 * the rest of the current block, and call Grow when both are spent; Spill, GiveOne and Close feed
 * the free list. mu_ guards that list and the block cursor. A free node stores its link in its own
 * memory, so giving a node back overwrites its first bytes.
 */
#include "platform/node_pool.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace plat {

// nodeBytes must not be zero, since it divides here and in Grow.
NodePool::NodePool(size_t nodeBytes, bool populate)
    : nodeBytes_(nodeBytes),
      cacheNodes_(std::clamp(kCacheBytes / nodeBytes, kBatchNodes, kMaxCacheNodes)),
      populate_(populate) {}

// The whole chain is joined through its tail, without a walk, so the lock is held briefly. The
// spill list must not be empty, as spillTail is dereferenced.
void NodePool::Spill(Cache& cache) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  cache.spillTail->next = free_;
  free_ = cache.spill;
  cache.spill = cache.spillTail = nullptr;
  cache.spillCount = 0;
}

void NodePool::GiveOne(Free* node) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  node->next = free_;
  free_ = node;
}

void NodePool::Close(Cache& cache) noexcept {
  std::lock_guard<std::mutex> lk(mu_);
  for (Free* list : {cache.head, cache.spill}) {
    while (list != nullptr) {
      Free* node = list;
      list = node->next;
      node->next = free_;
      free_ = node;
    }
  }
  // Nodes of the cache's range that were never handed out are linked in as well; otherwise they
  // would be lost to the pool.
  for (; cache.left != 0; --cache.left, cache.cursor += nodeBytes_) {
    auto* node = reinterpret_cast<Free*>(cache.cursor);
    node->next = free_;
    free_ = node;
  }
  cache = Cache{};
  // Set after the reset, which would wipe the flag.
  cache.closed = true;
}

// Overwrites either the cache's list or its range, so whichever it replaces must be used up
// beforehand.
void NodePool::Refill(Cache& cache) {
  std::lock_guard<std::mutex> lk(mu_);
  if (free_ != nullptr) {
    Free* last = free_;
    size_t n = 1;
    for (; n < kBatchNodes && last->next != nullptr; ++n) last = last->next;
    cache.head = free_;
    cache.count = n;
    free_ = last->next;
    last->next = nullptr;
    return;
  }
  if (left_ == 0) Grow();
  // The end of a block may yield fewer than kBatchNodes.
  const size_t n = std::min(left_, kBatchNodes);
  cache.cursor = cursor_;
  cache.left = n;
  cursor_ += n * nodeBytes_;
  left_ -= n;
}

void* NodePool::TakeOne() {
  std::lock_guard<std::mutex> lk(mu_);
  if (free_ != nullptr) {
    Free* node = free_;
    free_ = node->next;
    return node;
  }
  if (left_ == 0) Grow();
  void* node = cursor_;
  cursor_ += nodeBytes_;
  --left_;
  return node;
}

// The over-sized mapping is trimmed to the aligned block. Both requests to the kernel are advice:
// a kernel that refuses them leaves the pages to fault in on first use.
void NodePool::Grow() {
  const size_t mapped = kBlockBytes * 2;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to a multiple of kBlockBytes, which must be a power of two for the mask. With B as
  // block size, a mapping at 10B + B/4 gives start 11B, a head of 3B/4 and a tail of B/4 to unmap.
  const uintptr_t start = (at + kBlockBytes - 1) & ~uintptr_t{kBlockBytes - 1};
  const size_t head = start - at;
  if (head != 0) munmap(raw, head);
  if (mapped - head - kBlockBytes != 0) munmap(reinterpret_cast<void*>(start + kBlockBytes), mapped - head - kBlockBytes);
  void* block = reinterpret_cast<void*>(start);
  if (populate_) {
#if defined(MADV_HUGEPAGE)
    (void)madvise(block, kBlockBytes, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    (void)madvise(block, kBlockBytes, MADV_POPULATE_WRITE);
#endif
  }
  cursor_ = static_cast<char*>(block);
  // Rounds down, so a remainder smaller than a node stays unused.
  left_ = kBlockBytes / nodeBytes_;
}

}  // namespace plat
