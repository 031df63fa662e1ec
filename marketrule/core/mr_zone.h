// Shared-memory zones of the multi-process mode and the slab pool inside each zone.
//
// A zone is one named shared-memory object mapped at the same address in every process that uses
// it, so the absolute addresses stored in it (pool bookkeeping, table headers, item pointers) hold
// everywhere. The process that creates a zone lays out its pool; others only map it at the
// creator's address. The pool serves blocks of 8 to 2048 bytes from slot classes (powers of two,
// one 4096-byte page per class page, a bitmap per page) and larger blocks as runs of whole pages
// (first fit; freed neighbouring runs merge at once).
//
// Locking: the pool lock is a word holding the process id of its holder, taken by compare-and-
// exchange, so it works across processes (threads of one process are not told apart). A holder
// whose process is gone is taken over. ZoneAlloc and ZoneFree both hold the lock of the process's
// first zone while they work on any zone. SlabAlloc/SlabFree expect the caller to hold the lock.
//
// The zone table is per process (at most 32 zones, filled from 0 by the host role); a client
// process maps its zones through MrMapClientZone and keeps them out of the table, so its
// ZoneAlloc answers null and its ZoneFree ignores every block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ruledesk {

constexpr size_t kMaxZones = 32;
constexpr size_t kSlabPageSize = 4096;
constexpr uint32_t kSlabPageShift = 12;
constexpr size_t kSlabMax = kSlabPageSize / 2;       // largest block served from a slot class
constexpr uint32_t kSlabExactShift = 6;             // 64-byte items: one 64-bit bitmap per page
constexpr uint32_t kSlabMinShift = 3;               // 8-byte items
constexpr size_t kSlabClasses = kSlabPageShift - kSlabMinShift;  // 9: 8 .. 2048
constexpr uint64_t kZoneGranularity = 0x10000;      // spacing of consecutive zone addresses
// Where a host puts its zones when the requested address is taken in its own process (an
// AddressSanitizer build keeps its shadow over the usual base): a quiet part of the address space,
// far below where the system places libraries, thread stacks and mappings of its own choosing.
// A client must map each zone at the host's address, and a client's own mappings crowd exactly the
// place the system would have picked in the host, so a zone left there would be refused at random
// client starts (ASLR decides).
constexpr uint64_t kSpareZoneBase = 0x200000000000ull;

#pragma pack(push, 1)
// Page descriptor (24 bytes); also the head of the free-run list and of each class list.
struct SlabPage {
  uint64_t slab;
  SlabPage* next;
  uint64_t prev;  // address of the previous element | page type in the low two bits
};
static_assert(sizeof(SlabPage) == 24);

struct SlabStat {
  uint64_t total;
  uint64_t used;
  uint64_t reqs;
  uint64_t fails;
};
static_assert(sizeof(SlabStat) == 32);

// Header at the start of every zone (144 bytes), followed by the class list heads, the
// statistics, the page descriptors and, page-aligned, the pages.
struct SlabPool {
  uint32_t lock;         // 0: holder's process id, 0 when free
  uint32_t lockPad;      // 4
  uint64_t minSize;      // 8
  uint64_t minShift;     // 16
  SlabPage* pages;       // 24: first page descriptor
  SlabPage* last;        // 32: one past the last descriptor
  SlabPage free;         // 40: head of the free-run list
  SlabStat* stats;       // 64
  uint64_t pfree;        // 72: free pages
  uint8_t* start;        // 80: first page
  uint8_t* end;          // 88: zone address + zone size
  uint32_t* lockAddr;    // 96
  uint64_t spin;         // 104
  uint8_t* zeroAddr;     // 112
  uint8_t zero;          // 120
  uint8_t pad[3];        // 121
  uint32_t flags;        // 124
  uint64_t reserved;     // 128
  uint8_t* creator;      // 136: address at which the creator mapped the zone
};
static_assert(sizeof(SlabPool) == 144);
#pragma pack(pop)

// Per-process zone record.
struct Zone {
  uint8_t* addr = nullptr;
  uint64_t size = 0;
  std::string name;
  uint32_t flags = 0;  // bit 0: the object existed when this process opened it
  int fd = -1;
};

// Once per process: records the system values the pools use. 0; 1 with "mpu init failed" in
// errText when they cannot be read. The process locale is left as it is.
int mpu_init(char* errText, size_t errLen);

// Host side: creates the zone's object (create = true) or opens an existing one, and maps it at
// *nextAddress when possible, else at the process's next spare address (from kSpareZoneBase on,
// zone after zone), else where the system picks; in both latter cases *nextAddress is unchanged.
// On a mapping at *nextAddress the next address advances by the size rounded up to 64 KiB. 0 or
// -1 with the text in errText.
int CreateZone(char* errText, size_t errLen, uint8_t** nextAddress, Zone* zone);
// Lays out a new zone's pool (the object is fresh, so it already reads as zeros), or, for an
// existing one, checks that it is mapped at its creator's address. 0 or -1 with the text.
int InitZone(char* errText, size_t errLen, Zone* zone);
// CreateZone then InitZone; on success the zone joins the process's zone table.
int OpenZone(char* errText, size_t errLen, uint8_t** nextAddress, Zone* zone);

// Lays out a pool over [base, base + size) (size a multiple of the page size, base page-aligned).
// zeroed: the memory already reads as zeros (the descriptors are then not cleared again).
void SlabInitPool(uint8_t* base, uint64_t size, bool zeroed);
void* SlabAlloc(SlabPool* pool, size_t size);
void SlabFree(SlabPool* pool, void* p);
void PoolLock(SlabPool* pool);
void PoolUnlock(SlabPool* pool);

// The table allocator of the shared-memory modes: a block from the first zone that has room
// (null when none has, or when the process has no zone); release into the zone whose range
// (its end included) holds the address, anything else ignored.
void* ZoneAlloc(size_t size);
void ZoneFree(void* p);

// ---- process zone table ----
size_t ZoneCount();
const Zone* ZoneAt(size_t i);
// True when [p, p + n) lies inside one zone of the table or one client mapping.
bool InZones(const void* p, size_t n);

// Copies n bytes at p, which must lie inside one zone, through the zone's descriptor (so nothing
// of the mapping is touched); false when p is in no zone or the read fails.
bool ZoneRead(const void* p, void* out, size_t n);

// Client side: opens the existing zone `name` of `size` bytes (never creating it), reads the
// creator's address from its header and maps it there (never elsewhere: the addresses stored in
// the zone hold only there); `address` is where the host announced it, used in messages. The
// mapping is kept for the life of the process. 0 or -1 with the text in errText.
int MrMapClientZone(char* errText, size_t errLen, const std::string& name, uint64_t size, uint8_t* address);

// Removes the names of the zones this process created (the mappings stay). Run at exit.
void RemoveOwnZoneNames();

}  // namespace ruledesk
