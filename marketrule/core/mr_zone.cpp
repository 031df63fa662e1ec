/*
 * Lays out a slab pool inside each shared-memory zone, hands out and takes back blocks there, and
 * keeps this process's record of the zones it has mapped. On the host side OpenZone creates and
 * maps an object, lays out its pool and enters it in the zone table; ZoneAlloc and ZoneFree then
 * pick a zone from that table and work on its pool through SlabAlloc and SlabFree. A client goes
 * through MrMapClientZone instead, and its zones land in a separate list that only InZones and
 * ZoneRead search. Pool state lives in the shared memory and is guarded by a lock word there,
 * while the process records sit in one ProcessState.
 */
#include "marketrule/core/mr_zone.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/shm_zone.h"

namespace ruledesk {

namespace {

// Plays two parts: a bitmap word with every item taken, and the slab value of each later page of
// an allocated run. It has the kPageStart bit set too, so SlabFree must rule it out separately
// before reading a run length.
constexpr uint64_t kPageBusy = ~0ull;
constexpr uint64_t kPageStart = 1ull << 63;
constexpr uint64_t kTypeMask = 3;
constexpr uint64_t kTypePage = 0;
constexpr uint64_t kTypeBig = 1;
constexpr uint64_t kTypeExact = 2;
constexpr uint64_t kTypeSmall = 3;
constexpr uint64_t kShiftMask = 0xf;
// Classes above 64 bytes keep the whole state of a page in slab: the shift in the low four bits
// and the item bitmap from bit 32 up. A 128-byte class fills bits 32 to 63, a 2048-byte class uses
// only bits 32 and 33.
constexpr uint64_t kBigMapShift = 32;
constexpr uint64_t kSpinLimit = 2048;

// The zones array and zoneCount are read without a lock, so zones have to be opened before other
// threads use the table.
struct ProcessState {
  std::once_flag once;
  int ncpu = 1;
  Zone zones[kMaxZones];
  size_t zoneCount = 0;
  std::vector<Zone> clientZones;
  std::vector<std::string> created;  // names to remove at exit
  uint64_t spareNext = kSpareZoneBase;  // where the next zone goes when its requested address is taken
  std::mutex mu;                     // guards clientZones and created
};

ProcessState& State() {
  static ProcessState* s = new ProcessState();  // never destroyed: zones outlive static teardown
  return *s;
}

// Accepts a null or zero-length buffer, so callers may decline the text. Longer messages are cut
// to fit and still end in a null byte.
void Write(char* buf, size_t len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Write(char* buf, size_t len, const char* fmt, ...) {
  if (!buf || len == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, len, fmt, ap);
  va_end(ap);
}

// The class list heads start directly behind the pool header, one per shift from kSlabMinShift up.
inline SlabPage* ClassHeads(SlabPool* pool) { return reinterpret_cast<SlabPage*>(pool + 1); }
inline SlabPage* PrevOf(const SlabPage* p) { return reinterpret_cast<SlabPage*>(p->prev & ~kTypeMask); }
inline uint64_t TypeOf(const SlabPage* p) { return p->prev & kTypeMask; }
inline uint8_t* PageAddr(SlabPool* pool, SlabPage* page) {
  return pool->start + (static_cast<uint64_t>(page - pool->pages) << kSlabPageShift);
}
// Works only because descriptors and list heads lie at multiples of 8, which leaves the low two
// address bits free for the type.
inline uint64_t Pack(SlabPage* p, uint64_t type) { return reinterpret_cast<uint64_t>(p) | type; }

// Items per page and bitmap items of a small class page.
inline uint64_t ItemsPerPage(uint32_t shift) { return kSlabPageSize >> shift; }
// Number of leading items that a page gives up to hold its own bitmap. With 8-byte items, 512 bits
// take 64 bytes, so 8 items; with 16-byte items 2; with 32-byte items the 16 bytes needed are less
// than one item, so the quotient 0 becomes 1.
inline uint64_t SmallMapItems(uint32_t shift) {
  uint64_t k = (kSlabPageSize >> shift) / (8ull << shift);
  return k ? k : 1;
}
inline uint64_t SmallMapWords(uint32_t shift) { return (kSlabPageSize >> shift) / 64; }

// Clears next but leaves prev alone. A null next is how the rest of the code knows that a page is
// on no list, and the type bits in prev must survive so that SlabFree can still tell what a full
// page holds.
void Unlink(SlabPage* page) {
  SlabPage* prev = PrevOf(page);
  prev->next = page->next;
  page->next->prev = page->prev;
  page->next = nullptr;
}

// Stores the type anew with the link, so a page gets its type by being put on a list.
void PushFront(SlabPage* head, SlabPage* page, uint64_t type) {
  page->next = head->next;
  page->prev = Pack(head, type);
  head->next = page;
  page->next->prev = Pack(page, type);
}

// Takes the first run that is long enough and cuts the request from its front. From a free run of
// 10 pages a request for 3 takes pages 0 to 2; page 3 becomes the head of a 7-page run in the same
// list position, and page 9 now points back to page 3.
SlabPage* AllocPages(SlabPool* pool, uint64_t n) {
  for (SlabPage* page = pool->free.next; page != &pool->free; page = page->next) {
    if (page->slab < n) continue;
    if (page->slab > n) {
      SlabPage* tail = page + n;
      const uint64_t rest = page->slab - n;
      tail->slab = rest;
      tail->next = page->next;
      tail->prev = page->prev;
      PrevOf(page)->next = tail;
      tail->next->prev = Pack(tail, kTypePage);
      // The last page of a free run points back to its head so that FreePages can find the head
      // from behind. When one page is left it is itself the head, and its prev must stay the list
      // link.
      if (rest > 1) page[page->slab - 1].prev = Pack(tail, kTypePage);
    } else {
      Unlink(page);
    }
    // The run length has to be kept here, since SlabFree is given only an address.
    page->slab = n | kPageStart;
    page->next = nullptr;
    page->prev = kTypePage;
    for (uint64_t i = 1; i < n; ++i) {
      page[i].slab = kPageBusy;
      page[i].next = nullptr;
      page[i].prev = kTypePage;
    }
    pool->pfree -= n;
    return page;
  }
  return nullptr;
}

// True when d is the first descriptor of a free run (in the free-run list).
inline bool IsFreeRunHead(const SlabPage* d) {
  // Each test excludes another state: a class page has a nonzero type, allocated runs and inner
  // pages have no next, and an allocated first page carries kPageStart.
  return TypeOf(d) == kTypePage && d->next != nullptr && d->slab != 0 && !(d->slab & kPageStart);
}

// Returns n pages and merges them with free neighbours on both sides, so no two free runs stay
// adjacent. Freeing page 5 behind a free run of pages 2 to 4 finds page 2 through page 4, sees
// that 2 + 3 is 5, and leaves one run of 4 pages headed by page 2.
void FreePages(SlabPool* pool, SlabPage* page, uint64_t n) {
  if (page->next) Unlink(page);  // a class page still on its list
  pool->pfree += n;
  page->slab = n;
  page->prev = kTypePage;
  for (uint64_t i = 1; i < n; ++i) page[i] = SlabPage{0, nullptr, kTypePage};
  // A free run right after it joins it.
  SlabPage* after = page + n;
  // The descriptor array ends at last, so a run that reaches it has no right neighbour to look at.
  if (after < pool->last && IsFreeRunHead(after)) {
    Unlink(after);
    page->slab += after->slab;
    *after = SlabPage{0, nullptr, kTypePage};
  }
  // A free run right before it absorbs it.
  if (page > pool->pages) {
    SlabPage* before = page - 1;
    SlabPage* head = nullptr;
    if (IsFreeRunHead(before)) {
      head = before;  // a run of one page
    } else if (TypeOf(before) == kTypePage && before->slab == 0 && before->next == nullptr && before->prev) {
      head = PrevOf(before);  // the last page of a longer run points back to its first
    }
    // The run found must end exactly at this page before the two are joined.
    if (head && IsFreeRunHead(head) && head + head->slab == page) {
      Unlink(head);
      head->slab += page->slab;
      *page = SlabPage{0, nullptr, kTypePage};
      // The former last page is now inside the run, and a back pointer is valid only on the last
      // page.
      if (before != head) before->prev = kTypePage;
      page = head;
    }
  }
  // Written after both merges, when the head and the final length are known.
  if (page->slab > 1) page[page->slab - 1].prev = Pack(page, kTypePage);
  PushFront(&pool->free, page, kTypePage);
}

bool PoolInitialised(const SlabPool* pool) { return (pool->flags & 1) != 0; }

}  // namespace

// ---- process values -----------------------------------------------------------------------------

int mpu_init(char* errText, size_t errLen) {
  int result = 0;
  std::call_once(State().once, [&] {
    // Page arithmetic and descriptor counts are built on 4096-byte pages, so a system with another
    // page size is refused.
    struct utsname u{};
    if (uname(&u) != 0 || sysconf(_SC_PAGESIZE) != static_cast<long>(kSlabPageSize)) {
      Write(errText, errLen, "mpu init failed");
      result = 1;
      return;
    }
    // The count only decides whether PoolLock spins before yielding; the default of 1 means no
    // spinning.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    State().ncpu = n > 0 ? static_cast<int>(n) : 1;
  });
  return result;
}

// ---- pool ---------------------------------------------------------------------------------------

void SlabInitPool(uint8_t* base, uint64_t size, bool zeroed) {
  auto* pool = reinterpret_cast<SlabPool*>(base);
  if (!zeroed) std::memset(base, 0, sizeof(SlabPool));
  pool->minShift = kSlabMinShift;
  pool->minSize = 1ull << kSlabMinShift;
  pool->end = base + size;
  // The creator's own address is stored for other processes: MrMapClientZone reads it to learn
  // where to map, and InitZone compares it with its own mapping.
  pool->creator = base;
  pool->lockAddr = &pool->lock;
  pool->spin = kSpinLimit;
  SlabPage* heads = ClassHeads(pool);
  // An empty list is a head whose next is itself, which is what SlabAlloc tests for.
  for (size_t i = 0; i < kSlabClasses; ++i) {
    heads[i].slab = 0;
    heads[i].next = &heads[i];
    heads[i].prev = 0;
  }
  pool->stats = reinterpret_cast<SlabStat*>(heads + kSlabClasses);
  if (!zeroed) std::memset(pool->stats, 0, kSlabClasses * sizeof(SlabStat));
  uint8_t* p = reinterpret_cast<uint8_t*>(pool->stats + kSlabClasses);
  uint64_t space = static_cast<uint64_t>(pool->end - p);
  // Each page costs 4096 bytes plus a 24-byte descriptor. For a 65536-byte zone, 648 bytes of
  // header, heads and statistics leave 64888, which gives 15 pages; their descriptors end at
  // offset 1008 and the first page starts at 4096.
  uint64_t pages = space / (kSlabPageSize + sizeof(SlabPage));
  pool->pages = reinterpret_cast<SlabPage*>(p);
  uint64_t startAddr = reinterpret_cast<uint64_t>(p + pages * sizeof(SlabPage));
  startAddr = (startAddr + kSlabPageSize - 1) & ~(kSlabPageSize - 1);
  pool->start = reinterpret_cast<uint8_t*>(startAddr);
  uint64_t fit = static_cast<uint64_t>(pool->end - pool->start) / kSlabPageSize;
  // A size that is not a whole number of pages can lose a page when the start is rounded up.
  if (fit < pages) pages = fit;
  if (!zeroed) std::memset(pool->pages, 0, pages * sizeof(SlabPage));
  pool->last = pool->pages + pages;
  pool->free.slab = 0;
  pool->free.prev = 0;
  pool->free.next = &pool->free;
  pool->pfree = 0;
  if (pages > 0) {
    SlabPage* first = pool->pages;
    first->slab = pages;
    if (pages > 1) pool->pages[pages - 1].prev = Pack(first, kTypePage);
    PushFront(&pool->free, first, kTypePage);
    pool->pfree = pages;
  }
  pool->zero = 0;
  pool->zeroAddr = &pool->zero;
  // Set as the last step; MrMapClientZone refuses a header without this bit.
  pool->flags |= 1;
}

// Up to 2048 bytes the size is rounded up to a class and one item is taken from the first page of
// that class's list, or from a new page when the list is empty. Larger sizes get whole pages. The
// caller holds the lock. A size of 0 is served as an 8-byte item here, whereas ZoneAlloc refuses
// it.
void* SlabAlloc(SlabPool* pool, size_t size) {
  if (size > kSlabMax) {
    const uint64_t n = (size + kSlabPageSize - 1) >> kSlabPageShift;
    // Enough free pages in total does not mean a long enough run, so AllocPages can still answer
    // null.
    if (size == 0 || n > pool->pfree) return nullptr;
    SlabPage* page = AllocPages(pool, n);
    return page ? PageAddr(pool, page) : nullptr;
  }
  uint32_t shift = kSlabMinShift;
  if (size > (1u << kSlabMinShift)) {
    shift = 1;
    // Finds the smallest power of two that holds size. For 100, s starts at 99 and is halved to
    // nonzero values six times, taking shift from 1 to 7, a 128-byte item; starting from size - 1
    // keeps an exact 64 in the 64-byte class.
    for (size_t s = size - 1; s >>= 1;) ++shift;
  }
  const size_t slot = shift - kSlabMinShift;
  SlabPage* head = &ClassHeads(pool)[slot];
  SlabStat& st = pool->stats[slot];
  ++st.reqs;
  SlabPage* page = head->next;
  // Looking at the first page is enough, because a page leaves the list as soon as its last item
  // is taken.
  if (page != head) {
    uint8_t* addr = PageAddr(pool, page);
    if (shift < kSlabExactShift) {
      auto* map = reinterpret_cast<uint64_t*>(addr);
      const uint64_t words = SmallMapWords(shift);
      for (uint64_t w = 0; w < words; ++w) {
        if (map[w] == kPageBusy) continue;
        const int bit = __builtin_ctzll(~map[w]);
        map[w] |= 1ull << bit;
        bool full = true;
        for (uint64_t k = 0; k < words && full; ++k) full = map[k] == kPageBusy;
        if (full) Unlink(page);
        ++st.used;
        return addr + ((w * 64 + bit) << shift);
      }
    } else if (shift == kSlabExactShift) {
      if (page->slab != kPageBusy) {
        const int bit = __builtin_ctzll(~page->slab);
        page->slab |= 1ull << bit;
        if (page->slab == kPageBusy) Unlink(page);
        ++st.used;
        return addr + (static_cast<uint64_t>(bit) << shift);
      }
    } else {
      const uint64_t n = ItemsPerPage(shift);
      // Covers only the bits that stand for real items: 2048-byte items give 3 shifted up by 32.
      // Without it the unused high bits would look like free items.
      const uint64_t mask = ((n >= 32) ? 0xffffffffull : ((1ull << n) - 1)) << kBigMapShift;
      const uint64_t freeBits = ~page->slab & mask;
      if (freeBits) {
        const int bit = __builtin_ctzll(freeBits);
        page->slab |= 1ull << bit;
        if ((page->slab & mask) == mask) Unlink(page);
        ++st.used;
        return addr + (static_cast<uint64_t>(bit - kBigMapShift) << shift);
      }
    }
    // A page on a class list always has a free item; fall through to a new page if not.
  }
  page = AllocPages(pool, 1);
  if (!page) {
    ++st.fails;
    return nullptr;
  }
  uint8_t* addr = PageAddr(pool, page);
  uint64_t offset = 0;
  uint64_t type;
  if (shift < kSlabExactShift) {
    auto* map = reinterpret_cast<uint64_t*>(addr);
    const uint64_t words = SmallMapWords(shift);
    const uint64_t k = SmallMapItems(shift);
    for (uint64_t w = 0; w < words; ++w) map[w] = 0;
    // Sets k + 1 bits: the k items under the bitmap, which are never handed out, and the first
    // usable item, which this call returns. With 8-byte items bits 0 to 8 are set, the block lies
    // at offset 64 and total grows by 504.
    for (uint64_t b = 0; b <= k; ++b) map[b / 64] |= 1ull << (b % 64);
    page->slab = shift;
    type = kTypeSmall;
    st.total += ItemsPerPage(shift) - k;
    offset = k << shift;
  } else if (shift == kSlabExactShift) {
    page->slab = 1;
    type = kTypeExact;
    st.total += 64;
  } else {
    page->slab = (1ull << kBigMapShift) | shift;
    type = kTypeBig;
    st.total += ItemsPerPage(shift);
  }
  PushFront(head, page, type);
  ++st.used;
  return addr + offset;
}

// Finds the page descriptor from the address and lets its type decide how to release. An address
// outside the pages, not at the start of an item, or whose item is already free changes nothing. A
// class page whose last item is released goes back to the free runs at once.
void SlabFree(SlabPool* pool, void* ptr) {
  auto* p = static_cast<uint8_t*>(ptr);
  if (p < pool->start || p >= pool->end) return;
  const uint64_t index = static_cast<uint64_t>(p - pool->start) >> kSlabPageShift;
  SlabPage* page = pool->pages + index;
  if (page >= pool->last) return;
  const uint64_t inPage = reinterpret_cast<uint64_t>(p) & (kSlabPageSize - 1);
  const uint64_t type = TypeOf(page);
  uint8_t* addr = PageAddr(pool, page);
  switch (type) {
    case kTypeSmall: {
      const uint32_t shift = static_cast<uint32_t>(page->slab & kShiftMask);
      if (shift < kSlabMinShift || shift >= kSlabExactShift || (inPage & ((1ull << shift) - 1))) return;
      const uint64_t item = inPage >> shift;
      const uint64_t k = SmallMapItems(shift);
      auto* map = reinterpret_cast<uint64_t*>(addr);
      const uint64_t bit = 1ull << (item % 64);
      // Items below k are the bitmap itself and must not be released.
      if (item < k || !(map[item / 64] & bit)) return;
      SlabPage* head = &ClassHeads(pool)[shift - kSlabMinShift];
      // No next means the page was full and off its list; with an item coming free it must be
      // found by SlabAlloc again.
      if (!page->next) PushFront(head, page, kTypeSmall);
      map[item / 64] &= ~bit;
      --pool->stats[shift - kSlabMinShift].used;
      const uint64_t words = SmallMapWords(shift);
      // The bits of the bitmap's own items stay set for good, so the page is empty when word 0
      // holds nothing else and the other words are zero. For 16-byte items that remainder is 3.
      const uint64_t own = (k >= 64) ? kPageBusy : ((1ull << k) - 1);
      if (map[0] & ~own) return;
      for (uint64_t w = 1; w < words; ++w)
        if (map[w]) return;
      pool->stats[shift - kSlabMinShift].total -= ItemsPerPage(shift) - k;
      FreePages(pool, page, 1);
      return;
    }
    case kTypeExact: {
      if (inPage & ((1ull << kSlabExactShift) - 1)) return;
      const uint64_t bit = 1ull << (inPage >> kSlabExactShift);
      if (!(page->slab & bit)) return;
      const size_t slot = kSlabExactShift - kSlabMinShift;
      if (!page->next) PushFront(&ClassHeads(pool)[slot], page, kTypeExact);
      page->slab &= ~bit;
      --pool->stats[slot].used;
      if (page->slab) return;
      pool->stats[slot].total -= 64;
      FreePages(pool, page, 1);
      return;
    }
    case kTypeBig: {
      const uint32_t shift = static_cast<uint32_t>(page->slab & kShiftMask);
      if (shift <= kSlabExactShift || shift >= kSlabPageShift || (inPage & ((1ull << shift) - 1))) return;
      const uint64_t bit = 1ull << ((inPage >> shift) + kBigMapShift);
      if (!(page->slab & bit)) return;
      const size_t slot = shift - kSlabMinShift;
      if (!page->next) PushFront(&ClassHeads(pool)[slot], page, kTypeBig);
      page->slab &= ~bit;
      --pool->stats[slot].used;
      if (page->slab >> kBigMapShift) return;
      pool->stats[slot].total -= ItemsPerPage(shift);
      FreePages(pool, page, 1);
      return;
    }
    default: {
      if (inPage) return;
      // Only the first page of an allocated run passes: later pages hold kPageBusy, and free pages
      // lack the start bit.
      if (!(page->slab & kPageStart) || page->slab == kPageBusy) return;
      const uint64_t n = page->slab & ~kPageStart;
      if (n == 0 || page + n > pool->last) return;
      FreePages(pool, page, n);
      return;
    }
  }
}

// Tries the lock, spins with growing pauses when there are several processors, then checks that
// the holder still lives and yields. The lock does not nest: a thread that calls this while its
// own process holds the lock waits until another thread releases it.
void PoolLock(SlabPool* pool) {
  auto* word = reinterpret_cast<std::atomic<uint32_t>*>(&pool->lock);
  const uint32_t me = static_cast<uint32_t>(getpid());
  for (;;) {
    uint32_t expected = 0;
    // The plain load first keeps waiters from contending for the cache line with failed exchanges.
    if (word->load(std::memory_order_relaxed) == 0 &&
        word->compare_exchange_strong(expected, me, std::memory_order_acquire))
      return;
    if (State().ncpu > 1) {
      // The pauses double from 1 to 1024, 2047 in all over 11 tries, before the process check and
      // the yield.
      for (uint64_t n = 1; n < kSpinLimit; n <<= 1) {
        for (uint64_t i = 0; i < n; ++i) __builtin_ia32_pause();
        expected = 0;
        if (word->load(std::memory_order_relaxed) == 0 &&
            word->compare_exchange_strong(expected, me, std::memory_order_acquire))
          return;
      }
    }
    // A holder that died with the lock would block every process for good: take it over.
    const uint32_t holder = word->load(std::memory_order_relaxed);
    if (holder != 0 && holder != me && !plat::ProcessAlive(static_cast<pid_t>(holder))) {
      uint32_t dead = holder;
      // Exchanging against the dead holder's id lets only one of several waiters take over.
      if (word->compare_exchange_strong(dead, me, std::memory_order_acquire)) return;
    }
    sched_yield();
  }
}

// Clears the word only if it holds this process's id, so a call from a process that is not the
// holder has no effect. The release order pairs with the acquire in PoolLock and makes the pool
// changes visible to the next holder.
void PoolUnlock(SlabPool* pool) {
  auto* word = reinterpret_cast<std::atomic<uint32_t>*>(&pool->lock);
  uint32_t me = static_cast<uint32_t>(getpid());
  word->compare_exchange_strong(me, 0, std::memory_order_release);
}

// ---- zones --------------------------------------------------------------------------------------

int CreateZone(char* errText, size_t errLen, uint8_t** nextAddress, Zone* zone) {
  int err = 0;
  std::string why;
  int fd = plat::ShmCreate(zone->name, zone->size, &err, &why);
  if (fd < 0) {
    Write(errText, errLen, "CreateFileMapping(%zu, %s) failed(%d)", static_cast<size_t>(zone->size),
          zone->name.c_str(), err);
    return -1;
  }
  {
    // Recorded before mapping, so RemoveOwnZoneNames also removes the name of a zone whose mapping
    // fails below.
    std::lock_guard<std::mutex> lock(State().mu);
    State().created.push_back(zone->name);
  }
  zone->flags = 0;
  void* at = plat::ShmMap(fd, zone->size, *nextAddress, false, &err);
  if (at) {
    zone->addr = static_cast<uint8_t*>(at);
    *nextAddress += (zone->size + kZoneGranularity - 1) & ~(kZoneGranularity - 1);
    // The descriptor stays open after mapping because ZoneRead reads through it.
    zone->fd = fd;
    return 0;
  }
  // Host zones are created by one set-up per process, so the spare address needs no lock.
  const uint64_t rounded = (zone->size + kZoneGranularity - 1) & ~(kZoneGranularity - 1);
  at = plat::ShmMap(fd, zone->size, reinterpret_cast<void*>(State().spareNext), true, &err);
  if (at) {
    // The spare address moves on only if the zone really landed there. A zone of 0x18000 bytes
    // moves it by 0x20000.
    if (reinterpret_cast<uint64_t>(at) == State().spareNext) State().spareNext += rounded;
    zone->addr = static_cast<uint8_t*>(at);
    zone->fd = fd;
    return 0;
  }
  Write(errText, errLen, "MapViewOfFile(%zu) of file mapping \"%s\" failed(%d)", static_cast<size_t>(zone->size),
        zone->name.c_str(), err);
  close(fd);
  return -1;
}

// OpenZone always takes the layout path, as CreateZone clears flags. That path passes zeroed as
// true and so relies on a freshly created object.
int InitZone(char* errText, size_t errLen, Zone* zone) {
  auto* pool = reinterpret_cast<SlabPool*>(zone->addr);
  if (zone->flags & 1) {
    if (pool->creator == zone->addr) return 0;
    Write(errText, errLen, "shared zone \"%s\" has no equal addresses: %p vs %p", zone->name.c_str(),
          static_cast<void*>(pool->creator), static_cast<void*>(zone->addr));
    return -1;
  }
  SlabInitPool(zone->addr, zone->size, true);
  return 0;
}

int OpenZone(char* errText, size_t errLen, uint8_t** nextAddress, Zone* zone) {
  // Checked before anything is created, so a full table leaves no object behind.
  if (State().zoneCount >= kMaxZones) {
    Write(errText, errLen, "too many shared zones (%zu)", kMaxZones);
    return -1;
  }
  if (CreateZone(errText, errLen, nextAddress, zone) != 0) return -1;
  if (InitZone(errText, errLen, zone) != 0) return -1;
  State().zones[State().zoneCount++] = *zone;
  return 0;
}

// Tries the zones in table order under the lock of the first one. ZoneFree must use that same
// lock, since it is the only thing that guards the pools of the later zones.
void* ZoneAlloc(size_t size) {
  ProcessState& s = State();
  if (s.zoneCount == 0 || size == 0) return nullptr;
  auto* first = reinterpret_cast<SlabPool*>(s.zones[0].addr);
  PoolLock(first);
  void* p = nullptr;
  for (size_t i = 0; i < s.zoneCount && !p; ++i) p = SlabAlloc(reinterpret_cast<SlabPool*>(s.zones[i].addr), size);
  PoolUnlock(first);
  return p;
}

void ZoneFree(void* p) {
  ProcessState& s = State();
  if (!p || s.zoneCount == 0) return;
  auto* addr = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < s.zoneCount; ++i) {
    const Zone& z = s.zones[i];
    // The end address passes this test, but SlabFree ignores it. Where another zone starts right
    // there nothing is lost, because a zone begins with its pool header and never with a block.
    if (addr < z.addr || addr > z.addr + z.size) continue;
    auto* first = reinterpret_cast<SlabPool*>(s.zones[0].addr);
    PoolLock(first);
    SlabFree(reinterpret_cast<SlabPool*>(z.addr), p);
    PoolUnlock(first);
    return;
  }
}

size_t ZoneCount() { return State().zoneCount; }
// The pointer stays valid for the life of the process: the table is a fixed array and its entries
// are not removed.
const Zone* ZoneAt(size_t i) { return i < State().zoneCount ? &State().zones[i] : nullptr; }

bool InZones(const void* p, size_t n) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  // Rejects a range that wraps around the address space, which would otherwise pass the upper
  // bound test.
  if (a + n < a) return false;
  ProcessState& s = State();
  for (size_t i = 0; i < s.zoneCount; ++i) {
    const auto z = reinterpret_cast<uintptr_t>(s.zones[i].addr);
    if (a >= z && a + n <= z + s.zones[i].size) return true;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  for (const Zone& zone : s.clientZones) {
    const auto z = reinterpret_cast<uintptr_t>(zone.addr);
    if (a >= z && a + n <= z + zone.size) return true;
  }
  return false;
}

// Turns the address into an offset within the zone's object and reads there with pread. A short
// read counts as a failure, and out may then be partly written.
bool ZoneRead(const void* p, void* out, size_t n) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  if (a + n < a) return false;
  ProcessState& s = State();
  auto readFrom = [&](const Zone& zone) {
    const auto z = reinterpret_cast<uintptr_t>(zone.addr);
    if (a < z || a + n > z + zone.size || zone.fd < 0) return false;
    return pread(zone.fd, out, n, static_cast<off_t>(a - z)) == static_cast<ssize_t>(n);
  };
  for (size_t i = 0; i < s.zoneCount; ++i)
    if (readFrom(s.zones[i])) return true;
  std::lock_guard<std::mutex> lock(s.mu);
  for (const Zone& zone : s.clientZones)
    if (readFrom(zone)) return true;
  return false;
}

// Reads the header through the descriptor, checks it, and maps the zone at the creator's address.
// Each failure after the open closes the descriptor; on success the zone record keeps it for
// ZoneRead.
int MrMapClientZone(char* errText, size_t errLen, const std::string& name, uint64_t size, uint8_t* address) {
  int err = 0;
  int fd = plat::ShmOpenExisting(name, size, &err);
  if (fd < 0) {
    Write(errText, errLen, "OpenFileMapping(%zu, %s) failed(%d)", static_cast<size_t>(size), name.c_str(), err);
    return -1;
  }
  // The header tells where the creator mapped the zone: read it without mapping (and faulting in)
  // the zone, then map the zone there directly.
  SlabPool head{};
  if (pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    Write(errText, errLen, "MapViewOfFile(%zu) of file mapping \"%s\" failed(%d)", static_cast<size_t>(size),
          name.c_str(), errno ? errno : EIO);
    close(fd);
    return -1;
  }
  uint8_t* creator = head.creator;
  // The header must agree with itself and with the announced size: end lies size bytes past the
  // creator's address, and lockAddr equals that address because the lock is the first field.
  if (!PoolInitialised(&head) || !creator || head.end != creator + size ||
      reinterpret_cast<uint8_t*>(head.lockAddr) != creator) {
    Write(errText, errLen, "shared zone \"%s\" has no equal addresses: %p vs %p", name.c_str(),
          static_cast<void*>(creator), static_cast<void*>(address));
    close(fd);
    return -1;
  }
  auto* at = static_cast<uint8_t*>(plat::ShmMap(fd, size, creator, false, &err));
  if (!at) {
    Write(errText, errLen, "MapViewOfFileEx(%zu, %p) of file mapping \"%s\" failed(%d)", static_cast<size_t>(size),
          static_cast<void*>(creator), name.c_str(), err ? err : EINVAL);
    close(fd);
    return -1;
  }
  Zone z;
  z.addr = at;
  z.size = size;
  z.name = name;
  z.flags = 1;
  z.fd = fd;
  std::lock_guard<std::mutex> lock(State().mu);
  State().clientZones.push_back(z);
  return 0;
}

// Takes the list over under the mutex and unlinks after releasing it, so a second call finds no
// names to remove.
void RemoveOwnZoneNames() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(State().mu);
    names.swap(State().created);
  }
  for (const std::string& n : names) plat::ShmUnlink(n);
}

}  // namespace ruledesk
