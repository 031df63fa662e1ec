#include "platform/node_pool.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace plat {

NodePool::NodePool(size_t nodeBytes)
    : nodeBytes_(nodeBytes), cacheNodes_(std::clamp(kCacheBytes / nodeBytes, kBatchNodes, kMaxCacheNodes)) {}

void NodePool::Spill(Cache& cache) noexcept {
  Free* chain = cache.spill;
  const size_t count = cache.spillCount;
  cache.spill = cache.spillTail = nullptr;
  cache.spillCount = 0;
  std::lock_guard<std::mutex> lk(mu_);
  PushBatchLocked(chain, count);
}

void NodePool::GiveOne(Free* node) noexcept {
  node->next = nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  PushBatchLocked(node, 1);
}

void NodePool::Close(Cache& cache) noexcept {
  // The fresh run is chained outside the lock.
  Free* fresh = nullptr;
  size_t freshCount = 0;
  for (; cache.left != 0; --cache.left, cache.cursor += nodeBytes_, ++freshCount) {
    auto* node = reinterpret_cast<Free*>(cache.cursor);
    node->next = fresh;
    fresh = node;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (cache.head != nullptr) PushBatchLocked(cache.head, cache.count);
    if (cache.spill != nullptr) PushBatchLocked(cache.spill, cache.spillCount);
    if (fresh != nullptr) PushBatchLocked(fresh, freshCount);
  }
  cache = Cache{};
  cache.closed = true;
}

void NodePool::PushBatchLocked(Free* chain, size_t count) noexcept {
  auto* batch = reinterpret_cast<Batch*>(chain);
  batch->nextBatch = batches_;
  batch->count = count;
  batches_ = batch;
}

void NodePool::Refill(Cache& cache) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Batch* batch = batches_) {
    batches_ = batch->nextBatch;
    cache.head = &batch->first;
    cache.count = batch->count;
    return;
  }
  if (left_ == 0) Grow();
  const size_t n = std::min(left_, kBatchNodes);
  cache.cursor = cursor_;
  cache.left = n;
  cursor_ += n * nodeBytes_;
  left_ -= n;
}

void* NodePool::TakeOne() {
  std::lock_guard<std::mutex> lk(mu_);
  if (Batch* batch = batches_) {
    batches_ = batch->nextBatch;
    if (Free* rest = batch->first.next) PushBatchLocked(rest, batch->count - 1);
    return batch;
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
  const uintptr_t start = (at + kBlockBytes - 1) & ~uintptr_t{kBlockBytes - 1};
  const size_t head = start - at;
  if (head != 0) munmap(raw, head);
  if (mapped - head - kBlockBytes != 0) munmap(reinterpret_cast<void*>(start + kBlockBytes), mapped - head - kBlockBytes);
  void* block = reinterpret_cast<void*>(start);
#if defined(MADV_HUGEPAGE)
  (void)madvise(block, kBlockBytes, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  (void)madvise(block, kBlockBytes, MADV_POPULATE_WRITE);
#endif
  cursor_ = static_cast<char*>(block);
  left_ = kBlockBytes / nodeBytes_;
}

}  // namespace plat
