// Pools of fixed-size nodes for objects made by the thousand, often on one thread and freed on
// another: the engine's one-shot timers, the callbacks that travel with them, messages.
//
// A timetable lays out tens of thousands of one-shot timers at once, in a process whose heap the
// start-up has just fragmented; each timer (with its shared count) then costs a slow malloc, a
// first-touch page fault, and a cache miss when it fires. A trade module's fill events are made
// by one notice and released on the engine thread one by one, each free taking the heap's lock.
// Such objects therefore live in nodes of one pool per node size, cut from large blocks that are
// faulted in as a whole when taken from the system and handed out in address order, so a
// timetable fires through memory in the order it was laid out.
//
// First touch is the dominant cost of a fresh process: on a virtual machine each 4 KB page
// touched for the first time can cost tens of microseconds (the hypervisor maps it as well), more
// than laying out the timers that live in it. A block is therefore 2 MB, aligned to 2 MB, asked to
// be backed by one huge page (MADV_HUGEPAGE) and populated by the kernel in one call
// (MADV_POPULATE_WRITE); where the kernel offers neither, its pages fault in on first use as any
// heap memory does.
//
// Each thread keeps a cache of nodes that needs no lock (the engine process has many threads:
// every lock is an atomic operation there): nodes it returned, a spill of returns beyond the
// cache's size that goes back to the pool in one batch, and a batch of returned nodes or a run of
// fresh ones taken from the pool at once. The pools live as long as the process (an object may
// outlive whatever made it) and are safe from any thread. Under AddressSanitizer nodes come from
// the heap, so that it keeps watching them.
//
// A pool of nodes that are made now and then rather than by the ten thousand (messages) leaves its
// blocks to fault in page by page as nodes are used, like the heap: populating 2 MB for a size
// that serves a few messages would cost more than it saves.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace plat {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooledNodes = false;
#else
inline constexpr bool kPooledNodes = true;
#endif

class NodePool {
 public:
  struct Free {
    Free* next;
  };
  // The nodes one thread holds without the lock. Trivially destructible, so it stays usable while
  // the thread exits; `closed` once the thread's nodes went back to the pool (from then on every
  // node passes the lock).
  struct Cache {
    Free* head = nullptr;  // returned nodes, the latest first
    size_t count = 0;
    Free* spill = nullptr;  // returned while head was full; back to the pool as one batch
    Free* spillTail = nullptr;
    size_t spillCount = 0;
    char* cursor = nullptr;  // a run of fresh nodes, handed out in address order
    size_t left = 0;
    bool closed = false;
  };

  static constexpr size_t kMinNodeBytes = sizeof(Free);

  // populate: blocks are asked to be huge pages and populated at once when taken from the system.
  NodePool(size_t nodeBytes, bool populate);
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  void* Take(Cache& cache) {
    for (;;) {
      if (Free* node = cache.head) {
        cache.head = node->next;
        --cache.count;
        return node;
      }
      if (Free* node = cache.spill) {
        cache.spill = node->next;
        if (--cache.spillCount == 0) cache.spillTail = nullptr;
        return node;
      }
      if (cache.left != 0) {
        void* node = cache.cursor;
        cache.cursor += nodeBytes_;
        --cache.left;
        return node;
      }
      if (cache.closed) return TakeOne();
      Refill(cache);
    }
  }

  void Give(Cache& cache, void* p) noexcept {
    auto* node = static_cast<Free*>(p);
    if (cache.closed) {
      GiveOne(node);
      return;
    }
    if (cache.count < cacheNodes_) {
      node->next = cache.head;
      cache.head = node;
      ++cache.count;
      return;
    }
    node->next = cache.spill;
    if (cache.spill == nullptr) cache.spillTail = node;
    cache.spill = node;
    if (++cache.spillCount == kBatchNodes) Spill(cache);
  }

  // A thread's nodes back to the pool (the thread is ending).
  void Close(Cache& cache) noexcept;

 private:
  // Nodes moved between a thread and the pool under one hold of the lock.
  static constexpr size_t kBatchNodes = 64;
  // What one thread's cache holds at most: 4096 nodes, fewer of large ones (2 MB at most).
  static constexpr size_t kCacheBytes = size_t{2} << 20;
  static constexpr size_t kMaxCacheNodes = 4096;
  static constexpr size_t kBlockBytes = size_t{2} << 20;

  void Spill(Cache& cache) noexcept;
  void GiveOne(Free* node) noexcept;
  // A batch of returned nodes, or else a run of fresh ones, into the (empty) cache.
  void Refill(Cache& cache);
  void* TakeOne();
  // A new block: 2 MB aligned to 2 MB (huge pages asked for and populated at once when the pool
  // populates).
  void Grow();

  const size_t nodeBytes_;
  const size_t cacheNodes_;
  const bool populate_;
  std::mutex mu_;
  Free* free_ = nullptr;
  char* cursor_ = nullptr;
  size_t left_ = 0;
};

// The pool of one node size (the size rounded up to 8 bytes: nodes are 8-byte aligned, which is
// all a timer with its shared count needs, and a year of timers is then 120 bytes each rather than
// 128: less memory to fault in), made on first use, never freed, with each thread's cache of it.
// Each library that uses a size has a pool of its own. Populate: see NodePool.
template <size_t Bytes, bool Populate = true>
struct PoolOfSize {
  static_assert(Bytes >= NodePool::kMinNodeBytes);
  static NodePool& Pool() {
    static NodePool* pool = new NodePool((Bytes + 7) / 8 * 8, Populate);
    return *pool;
  }
  static NodePool::Cache& ThreadCache() {
    static thread_local NodePool::Cache cache;
    // Returns the cache's nodes to the pool when the thread ends.
    struct Closer {
      ~Closer() { Pool().Close(cache); }
    };
    static thread_local Closer closer;
    (void)&closer;
    return cache;
  }
  static void* Take() { return Pool().Take(ThreadCache()); }
  static void Give(void* p) noexcept { Pool().Give(ThreadCache(), p); }
};

// A node of Bytes from its pool (from the heap under AddressSanitizer).
template <size_t Bytes, bool Populate = true>
void* TakeNode() {
  if constexpr (kPooledNodes) {
    return PoolOfSize<Bytes, Populate>::Take();
  } else {
    return ::operator new(Bytes);
  }
}

template <size_t Bytes, bool Populate = true>
void GiveNode(void* p) noexcept {
  if constexpr (kPooledNodes) {
    PoolOfSize<Bytes, Populate>::Give(p);
  } else {
    ::operator delete(p);
  }
}

}  // namespace plat
