// The slab pool over an ordinary mapping, and the shared-memory modes inside one process: a host
// (InitMode 1) over the sample installation, a client (InitMode 2) beside it through an in-process
// IRPC, and the client's failures. Each shared-memory scenario runs in a child process, because
// the set-up runs once per process.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "marketrule/core/mr_datamanager.h"
#include "marketrule/core/mr_zone.h"
#include "marketrule/core/tests/shm_support.h"
#include "marketrule/core/tests/test_support.h"
#include "platform/shm_zone.h"

namespace {

using namespace ruledesk;
using mrshm::Clear;

// A pool over a private anonymous mapping of `pages` pages.
class TestPool {
 public:
  // The mapping is page-aligned and zero-filled. The pool's header lies at its very start, which
  // is why pool() can cast the base address.
  explicit TestPool(size_t bytes) : size_(bytes) {
    base_ = static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    SlabInitPool(base_, size_, true);
  }
  ~TestPool() { munmap(base_, size_); }
  SlabPool* pool() const { return reinterpret_cast<SlabPool*>(base_); }
  // Counted from the pool's first usable page and not from the mapping, so the remainder by the
  // page size is the position inside a page.
  uint64_t Offset(void* p) const { return static_cast<uint64_t>(static_cast<uint8_t*>(p) - pool()->start); }
  // A pointer difference over page descriptors, hence the number of pages that the pool can hand
  // out, without the space its own header takes.
  uint64_t Pages() const { return static_cast<uint64_t>(pool()->last - pool()->pages); }
  // Number of runs in the free list and the length of its first run.
  std::pair<int, uint64_t> FreeRuns() const {
    // The list is circular with pool()->free as its sentinel, so reaching the sentinel again ends
    // the walk. The first page of a run keeps the run's length in slab. An empty list gives {0,
    // 0}.
    int n = 0;
    for (SlabPage* p = pool()->free.next; p != &pool()->free; p = p->next) ++n;
    return {n, pool()->free.next == &pool()->free ? 0 : pool()->free.next->slab};
  }

 private:
  size_t size_;
  uint8_t* base_;
};

TEST(MrSlab, ClassesFirstItemsAndPages) {
  // Class k serves blocks of 1 << (k + 3) bytes: 9 bytes go to class 1 (16 bytes), 65 to class 4
  // (128) and 2048 to class 8. From 2049 on, whole pages are taken, so 3 * 4096 + 1 needs four.
  // For blocks of 8, 16 and 32 bytes the front of the page is not handed out, which gives the
  // offsets 64 and 32.
  const struct {
    size_t size;
    uint64_t offsetInPage;  // of the first block on a fresh pool
    uint64_t pagesTaken;
    size_t statClass;  // class whose request count grows (99: none)
  } cases[] = {
      {1, 64, 1, 0},      {8, 64, 1, 0},     {9, 32, 1, 1},      {16, 32, 1, 1},  {17, 32, 1, 2},
      {32, 32, 1, 2},     {64, 0, 1, 3},     {65, 0, 1, 4},      {2048, 0, 1, 8}, {2049, 0, 1, 99},
      {4096, 0, 1, 99},   {4097, 0, 2, 99},  {3 * 4096 + 1, 0, 4, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new pool for each size, since the offsets and counters expected here hold for the first
    // request only.
    TestPool tp(1 << 20);
    const uint64_t free0 = tp.pool()->pfree;
    void* p = SlabAlloc(tp.pool(), c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tp.Offset(p) % kSlabPageSize, c.offsetInPage);
    EXPECT_EQ(free0 - tp.pool()->pfree, c.pagesTaken);
    // Requests for whole pages belong to no class, so neither the class counters nor the
    // neighbouring block apply to them.
    if (c.statClass != 99) {
      EXPECT_EQ(tp.pool()->stats[c.statClass].reqs, 1u);
      EXPECT_EQ(tp.pool()->stats[c.statClass].used, 1u);
      // The next block of the class comes from the same page, one item further.
      void* q = SlabAlloc(tp.pool(), c.size);
      // For 17 bytes, class 2, the distance is 1 << 5 = 32.
      EXPECT_EQ(tp.Offset(q) - tp.Offset(p), uint64_t{1} << (c.statClass + 3));
      EXPECT_EQ(free0 - tp.pool()->pfree, 1u);
      // The page goes back to the pool only when its last block is freed, so q must go before the
      // page count is compared.
      SlabFree(tp.pool(), q);
    }
    SlabFree(tp.pool(), p);
    EXPECT_EQ(tp.pool()->pfree, free0);
    // The returned pages must also merge with the rest: a single run that covers the whole pool.
    EXPECT_EQ(tp.FreeRuns(), std::make_pair(1, tp.Pages()));
  }
}

// Frees one block of each kind correctly, then repeats those frees and adds addresses that were
// never handed out. The counters and the free list must not move.
TEST(MrSlab, DoubleAndForeignFreesChangeNothing) {
  TestPool tp(1 << 20);
  void* small = SlabAlloc(tp.pool(), 8);
  // Stays allocated while small is freed, so the page of 8-byte blocks remains in use. The
  // repeated free of small and the address inside small2 therefore meet a live page, not one
  // already returned.
  void* small2 = SlabAlloc(tp.pool(), 8);
  void* exact = SlabAlloc(tp.pool(), 64);
  void* big = SlabAlloc(tp.pool(), 1024);
  void* run = SlabAlloc(tp.pool(), 3 * 4096);
  SlabFree(tp.pool(), small);
  SlabFree(tp.pool(), exact);
  SlabFree(tp.pool(), big);
  SlabFree(tp.pool(), run);
  // Taken after the valid frees, so any difference later comes from the invalid ones.
  std::vector<SlabStat> stats(tp.pool()->stats, tp.pool()->stats + kSlabClasses);
  const uint64_t pfree = tp.pool()->pfree;
  const auto runs = tp.FreeRuns();
  int local = 0;
  // In order: four blocks freed twice, an address inside a live block, the second page of a freed
  // run, a stack variable, the address just past the pool and the pool's own header.
  for (void* p : {small, exact, big, run, static_cast<void*>(static_cast<uint8_t*>(small2) + 1),
                  static_cast<void*>(static_cast<uint8_t*>(run) + 4096), static_cast<void*>(&local),
                  static_cast<void*>(tp.pool()->end), static_cast<void*>(tp.pool())}) {
    SlabFree(tp.pool(), p);
  }
  EXPECT_EQ(tp.pool()->pfree, pfree);
  EXPECT_EQ(tp.FreeRuns(), runs);
  for (size_t i = 0; i < kSlabClasses; ++i) EXPECT_EQ(tp.pool()->stats[i].used, stats[i].used) << i;
  // The free at small2 + 1 must not have released small2: this one still takes effect and brings
  // back the last page.
  SlabFree(tp.pool(), small2);
  EXPECT_EQ(tp.FreeRuns(), std::make_pair(1, tp.Pages()));
}

TEST(MrSlab, AdjacentRunsMergeInEitherOrder) {
  // Freeing a first makes b join the run before it; freeing b first makes a join the run after it.
  // Both ways have to end with the same run.
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "first then second" : "second then first");
    TestPool tp(1 << 20);
    void* a = SlabAlloc(tp.pool(), 2 * 4096);
    void* b = SlabAlloc(tp.pool(), 3 * 4096);
    // Without this page in between, the freed runs would also merge with the free tail and the
    // five-page run could not be seen on its own.
    void* guard = SlabAlloc(tp.pool(), 4096);
    ASSERT_EQ(tp.Offset(b) - tp.Offset(a), 2 * 4096u);
    SlabFree(tp.pool(), forward ? a : b);
    SlabFree(tp.pool(), forward ? b : a);
    // One run of five pages before the guard, and the tail after it.
    EXPECT_EQ(tp.FreeRuns().first, 2);
    EXPECT_EQ(tp.FreeRuns().second, 5u);
    // Getting address a back shows that the two runs serve as one: neither the 2 nor the 3 pages
    // alone would be enough.
    void* five = SlabAlloc(tp.pool(), 5 * 4096);
    EXPECT_EQ(five, a);
    SlabFree(tp.pool(), five);
    SlabFree(tp.pool(), guard);
    EXPECT_EQ(tp.FreeRuns(), std::make_pair(1, tp.Pages()));
  }
}

TEST(MrSlab, ExhaustionAnswersNullAndCountsAFailure) {
  TestPool tp(256 * 1024);
  std::vector<void*> pages;
  while (void* p = SlabAlloc(tp.pool(), 4096)) pages.push_back(p);
  EXPECT_EQ(pages.size(), tp.Pages());
  EXPECT_EQ(tp.pool()->pfree, 0u);
  // Even 8 bytes need a fresh page for their class, and none is left. The failure is counted in
  // class 0.
  EXPECT_EQ(SlabAlloc(tp.pool(), 8), nullptr);
  EXPECT_EQ(tp.pool()->stats[0].fails, 1u);
  // 9000 bytes need three whole pages and fail as well.
  EXPECT_EQ(SlabAlloc(tp.pool(), 9000), nullptr);
  for (void* p : pages) SlabFree(tp.pool(), p);
  EXPECT_EQ(tp.FreeRuns(), std::make_pair(1, tp.Pages()));
}

TEST(MrSlab, LockOfAProcessThatIsGoneIsTakenOver) {
  TestPool tp(64 * 1024);
  pid_t gone = fork();
  // _exit ends the child without running exit handlers or flushing the buffers it copied from the
  // test process.
  if (gone == 0) _exit(0);
  // The child must be reaped: until then its pid still exists as a zombie and the process would
  // not count as gone.
  waitpid(gone, nullptr, 0);
  tp.pool()->lock = static_cast<uint32_t>(gone);
  // The lock word holds the owner's pid. A lock that merely waited for it to become 0 would hang
  // here, since the owner can no longer clear it.
  PoolLock(tp.pool());
  EXPECT_EQ(tp.pool()->lock, static_cast<uint32_t>(getpid()));
  PoolUnlock(tp.pool());
  EXPECT_EQ(tp.pool()->lock, 0u);
  // A lock held by a live process other than ours is left alone by an unlock.
  tp.pool()->lock = static_cast<uint32_t>(getppid());
  // Unlock clears the word only if it holds the caller's own pid. The parent's pid makes a live
  // process that is not this one.
  PoolUnlock(tp.pool());
  EXPECT_EQ(tp.pool()->lock, static_cast<uint32_t>(getppid()));
}

TEST(MrSlab, MixedTrafficReturnsEveryPage) {
  TestPool tp(4 << 20);
  // The fixed seed repeats the same sequence of requests, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::pair<uint8_t*, size_t>> live;
  for (int i = 0; i < 20000; ++i) {
    // One step in three frees a block and the others allocate, so blocks pile up. Once the pool is
    // full, null is a proper answer and the step is skipped.
    if (!live.empty() && rng() % 3 == 0) {
      size_t k = rng() % live.size();
      // The block still holds what was written into it: no other block overlapped it.
      for (size_t j = 0; j < live[k].second; ++j) ASSERT_EQ(live[k].first[j], static_cast<uint8_t>(live[k].second));
      SlabFree(tp.pool(), live[k].first);
      live.erase(live.begin() + static_cast<long>(k));
    } else {
      static const size_t sizes[] = {1, 7, 8, 12, 24, 40, 64, 100, 200, 500, 1000, 2048, 3000, 5000, 9000};
      size_t n = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
      auto* p = static_cast<uint8_t*>(SlabAlloc(tp.pool(), n));
      if (!p) continue;
      // Fills the block with the low byte of its size, which the check before each free in the
      // loop compares: 3000 bytes are filled with 3000 % 256 = 184.
      std::memset(p, static_cast<uint8_t>(n), n);
      live.emplace_back(p, n);
    }
  }
  for (auto& [p, n] : live) SlabFree(tp.pool(), p);
  EXPECT_EQ(tp.FreeRuns(), std::make_pair(1, tp.Pages()));
  // With all blocks freed, no class may still count one as used, even after the requests that
  // failed.
  for (size_t i = 0; i < kSlabClasses; ++i) EXPECT_EQ(tp.pool()->stats[i].used, 0u) << i;
}

// ---- shared-memory modes in one process -----------------------------------------------------------

struct Range {
  // Half-open, as in /proc/self/maps: hi is the first address after the mapping.
  uintptr_t lo, hi;
};

// Writable private mappings of this process (heap, anonymous memory, libraries' data).
std::vector<Range> PrivateRanges() {
  std::vector<Range> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    // For "rw-p" the second character means writable and the fourth private. Shared mappings show
    // an s there, so the zones themselves are left out.
    if (perms[1] == 'w' && perms[3] == 'p') out.push_back({lo, hi});
  }
  return out;
}

std::vector<std::string> OwnSets() { return plat::ShmListOwn("ruledesk_"); }

// Zones of a set add "#" and their index to this name, so the first one is "ruledesk_<pid>#0".
std::string SetOf(pid_t pid) { return "ruledesk_" + std::to_string(pid); }

TEST(MrShared, HostAndClientInOneProcess) {
  // A set left by a process that is gone (killed outright) is removed by the next host.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  int e = 0;
  int fd = plat::ShmCreate(SetOf(gone) + "#0", 4096, &e);
  ASSERT_GE(fd, 0) << e;
  // Closing the descriptor does not remove the name, so the set stays behind as if its owner had
  // been killed.
  close(fd);
  pid_t child = 0;
  // A failed ASSERT leaves only this lambda, and failures recorded in the child do not reach the
  // parent. The child's exit status carries them, so rc has to be checked.
  const int rc = mrshm::InChild([] {
              mrtest::TempDir user;
              MRERRINF err;
              INITREQ req0 = mrshm::SampleRequest(user.sub("u0"), 0, nullptr);
              // An ordinary mode 0 load of the same data: its digest is what the host and the
              // client must match.
              IMrHandle* plain = InitHandleMarketRuleV2(Clear(&err), &req0, sizeof req0, 2, std::malloc, std::free);
              ASSERT_EQ(err.code, 0) << err.msg;

              INITREQ req1 = mrshm::SampleRequest(user.sub("u1"), 1, nullptr);
              IMrHandle* host = InitHandleMarketRuleV2(Clear(&err), &req1, sizeof req1, 2, std::malloc, std::free);
              ASSERT_EQ(err.code, 0) << err.msg;
              MemInfo mi{};
              host->GetMemInfo(Clear(&err), &mi);
              EXPECT_EQ(err.code, 0);
              EXPECT_EQ(mi.pid, getpid());
              EXPECT_STREQ(mi.name, SetOf(getpid()).c_str());
              EXPECT_EQ(mi.base, 0x47247E00000u);
              EXPECT_EQ(mi.zoneSize, 0x40000000u);
              EXPECT_EQ(mi.zoneCount, 6u);
              ASSERT_EQ(ZoneCount(), 6u);
              for (size_t i = 0; i < 6; ++i) {
                // The zones follow each other without a gap: zone 1 starts at 0x47247E00000 +
                // 0x40000000 = 0x47287E00000. The free at a zone's end further down depends on
                // this.
                EXPECT_EQ(reinterpret_cast<uint64_t>(ZoneAt(i)->addr), 0x47247E00000u + i * 0x40000000u);
                EXPECT_EQ(ZoneAt(i)->name, SetOf(getpid()) + "#" + std::to_string(i));
              }
              // Other live processes may have sets of their own, so only a lower bound can be
              // checked.
              EXPECT_EQ(OwnSets().size() >= 6, true);

              // Every table the host publishes lies in the zones, and none of the bytes they hold
              // is an address of this process's private memory.
              MrInfo* info = host->GetMrInfo(Clear(&err));
              ASSERT_NE(info, nullptr);
              EXPECT_EQ(info->entries[9], 0u);
              EXPECT_NE(info->entries[0], 0u);
              // Read after the tables have been loaded, so the ranges include the private memory
              // that the loading used.
              const std::vector<Range> priv = PrivateRanges();
              int tables = 0;
              for (size_t i = 1; i < 56; ++i) {
                if (!info->entries[i]) continue;
                ++tables;
                auto* t = reinterpret_cast<PPtrTable*>(info->entries[i]);
                // The 48-byte header is checked before its count is read, and the whole table
                // before its items are read.
                ASSERT_TRUE(InZones(t, 48)) << i;
                EXPECT_EQ(t->items, reinterpret_cast<uint8_t*>(t) + 48) << i;
                const size_t bytes = static_cast<size_t>(t->count) * MrInfoItemSize(i);
                ASSERT_TRUE(InZones(t, 48 + bytes)) << i;
                // Steps by single bytes, because an address may lie at an unaligned position in a
                // record. For the same reason the value is copied with memcpy and not read through
                // a pointer.
                for (size_t off = 0; off + 8 <= bytes; ++off) {
                  uint64_t v;
                  std::memcpy(&v, t->items + off, 8);
                  // Skips values too small or too large for a user-space address, which saves
                  // comparing them with each range.
                  if (v < 0x10000 || v >= 0x800000000000ull) continue;
                  for (const Range& r : priv)
                    if (v >= r.lo && v < r.hi) ADD_FAILURE() << "table " << i << " holds private address " << v;
                }
              }
              // The per-market rule lists hang below the exchange rule table.
              auto* exch = reinterpret_cast<PPtrTable*>(info->entries[10]);
              ASSERT_NE(exch, nullptr);
              for (uint64_t k = 0; k < exch->count; ++k) {
                PPtrTable* rules = TableAt<ExchMarketRule>(exch, k)->rules;
                // An exchange may have no rule list. Where there is one, it is reached through a
                // pointer in the record, so the loop over the entries above does not check it.
                if (!rules) continue;
                ASSERT_TRUE(InZones(rules, 48 + rules->count * sizeof(MarketRuleEntry)));
                for (uint64_t r = 0; r < rules->count; ++r) {
                  const MarketRuleEntry* e = TableAt<MarketRuleEntry>(rules, r);
                  if (e->attr) {
                    EXPECT_TRUE(InZones(e->attr, sizeof(MarketAttr)));
                  }
                  if (e->timeRules) {
                    EXPECT_TRUE(InZones(e->timeRules, sizeof(TimeRule)));
                  }
                }
              }
              // Makes sure the loop above really had tables to examine and did not pass on an
              // almost empty record.
              EXPECT_GT(tables, 30);

              // A client beside its host maps nothing and answers as a plain load does.
              mrshm::FakeRpc rpc;
              rpc.host = host;
              INITREQ req2 = mrshm::SampleRequest(user.sub("u2"), 2, &rpc);
              IMrHandle* client = InitHandleMarketRuleV2(Clear(&err), &req2, sizeof req2, 2, std::malloc, std::free);
              ASSERT_EQ(err.code, 0) << err.msg;
              EXPECT_EQ(rpc.calls.load(), 1);  // "qmxmr/mrinfo": the host already set up the process
              client->GetMemInfo(Clear(&err), &mi);
              EXPECT_EQ(err.code, 0);
              // In this process the host's record is the process's: a client in another process
              // reads zeros (checked by the stand-in tests).
              EXPECT_EQ(mi.pid, getpid());
              // The published record belongs to the host; a client has none to offer.
              EXPECT_EQ(client->GetMrInfo(Clear(&err)), nullptr);
              EXPECT_EQ(ZoneCount(), 6u);
              const std::string expected = mrshm::Digest(plain);
              EXPECT_EQ(mrshm::Digest(client), expected);
              EXPECT_EQ(mrshm::Digest(host), expected);
              EXPECT_NE(expected.find("securities "), std::string::npos);

              // The client is read-only.
              SecInfo sec{};
              MarketInfo market{};
              UsrBlockSec block{};
              const int32_t ids[] = {20, 0};
              client->ModifySecInfo(Clear(&err), &sec, 1, sizeof sec);
              EXPECT_LT(err.code, 0);
              client->ModifyUsrMarket(Clear(&err), &market, 1, sizeof market);
              EXPECT_LT(err.code, 0);
              client->ModifyUsrBlock(Clear(&err), &block, 1, sizeof block);
              EXPECT_LT(err.code, 0);
              client->ReloadData(Clear(&err), ids);
              EXPECT_LT(err.code, 0);
              EXPECT_STREQ(err.msg, "InitMode 2 handle is read-only");

              // Unloading the client leaves the host's tables as they were.
              client->UnloadData(Clear(&err));
              client->Destroy(1);
              // The same digest after the client's unload shows that it did not free tables it
              // merely reads.
              EXPECT_EQ(mrshm::Digest(host), expected);

              // A free at a zone's very end goes to that zone (and is ignored there).
              const uint64_t pfree0 = reinterpret_cast<SlabPool*>(ZoneAt(0)->addr)->pfree;
              const uint64_t pfree1 = reinterpret_cast<SlabPool*>(ZoneAt(1)->addr)->pfree;
              // This address is also the first byte of zone 1, where that zone's pool header lies.
              // Neither pool may gain a page from it.
              ZoneFree(ZoneAt(0)->addr + ZoneAt(0)->size);
              EXPECT_EQ(reinterpret_cast<SlabPool*>(ZoneAt(0)->addr)->pfree, pfree0);
              EXPECT_EQ(reinterpret_cast<SlabPool*>(ZoneAt(1)->addr)->pfree, pfree1);

              // Unloading the host returns its tables to the pools.
              host->UnloadData(Clear(&err));
              host->Destroy(1);
              plain->Destroy(1);
              // All pages of zone 0 are free again, so nothing the host placed there is still
              // allocated.
              EXPECT_EQ(reinterpret_cast<SlabPool*>(ZoneAt(0)->addr)->pfree,
                        static_cast<uint64_t>(reinterpret_cast<SlabPool*>(ZoneAt(0)->addr)->last -
                                              reinterpret_cast<SlabPool*>(ZoneAt(0)->addr)->pages));
            }, &child);
  ASSERT_EQ(rc, 0);
  // False means the name was already gone, removed when the host started. If it was still there,
  // this call removes it as well.
  EXPECT_FALSE(plat::ShmUnlink(SetOf(gone) + "#0")) << "the stale set was not removed";
  // The child's zone names went with it.
  for (const std::string& n : OwnSets()) EXPECT_NE(n.rfind(SetOf(child) + "#", 0), 0u) << "left behind: " << n;
}

// One way for a client to fail: setup scripts the peer's answers, and code and text are what the
// initialisation must report.
struct ClientCase {
  const char* name;
  std::function<void(mrshm::FakeRpc&)> setup;
  int32_t code;
  const char* text;
  bool withHost;  // a host in the process answers meminfo
};

// With the usual base taken in the host (an AddressSanitizer build keeps its shadow there), the
// zones go to the spare base, one after another, instead of where the system would pick: clients
// keep their own libraries and stacks there and could not map the zones at the same addresses.
TEST(MrShared, ZonesGoToTheSpareBaseWhenTheBaseIsTaken) {
  const int rc = mrshm::InChild([] {
    const size_t span = static_cast<size_t>(kZoneCount * kZoneSize);
    // Occupies the address range without using memory. MAP_FIXED_NOREPLACE fails with EEXIST when
    // something is mapped there already, where plain MAP_FIXED would replace it. It must happen
    // before the host starts and maps its zones.
    void* taken = mmap(reinterpret_cast<void*>(kZoneBase), span, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // Under AddressSanitizer the range is its shadow already.
    ASSERT_TRUE(taken == reinterpret_cast<void*>(kZoneBase) || (taken == MAP_FAILED && errno == EEXIST));
    mrtest::TempDir user;
    MRERRINF err;
    INITREQ req = mrshm::SampleRequest(user.sub("u1"), 1, nullptr);
    IMrHandle* host = InitHandleMarketRuleV2(Clear(&err), &req, sizeof req, 2, std::malloc, std::free);
    ASSERT_EQ(err.code, 0) << err.msg;
    ASSERT_EQ(ZoneCount(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      auto* addr = ZoneAt(i)->addr;
      EXPECT_EQ(reinterpret_cast<uint64_t>(addr), kSpareZoneBase + i * kZoneSize) << i;
      // The header in each zone records the address where it was really mapped, here the spare
      // one.
      EXPECT_EQ(reinterpret_cast<SlabPool*>(addr)->creator, addr) << i;
    }
    // The record keeps the usual base; clients take each zone's address from its header.
    MemInfo mi{};
    host->GetMemInfo(Clear(&err), &mi);
    EXPECT_EQ(mi.base, kZoneBase);
    MrInfo* info = host->GetMrInfo(Clear(&err));
    ASSERT_NE(info, nullptr);
    for (size_t i = 1; i < 56; ++i) {
      if (info->entries[i]) {
        // The published addresses have to follow the zones to the spare base.
        EXPECT_TRUE(InZones(reinterpret_cast<void*>(info->entries[i]), 48)) << i;
      }
    }
    host->Destroy(1);
  });
  EXPECT_EQ(rc, 0);
}

TEST(MrShared, ClientFailuresGiveTheirCodesAndStick) {
  // Builds an edit that replaces just the set name. The field is cleared first and at most its 32
  // bytes are written, so a shorter name ends in zeros.
  auto badName = [](const char* n) {
    return [n](std::vector<char>& b) {
      auto* mi = reinterpret_cast<MemInfo*>(b.data());
      std::memset(mi->name, 0, sizeof mi->name);
      std::memcpy(mi->name, n, std::min<size_t>(std::strlen(n), 32));
    };
  };
  const ClientCase cases[] = {
      {"no meminfo answer", [](mrshm::FakeRpc& r) { r.meminfo.none = true; }, -500,
       "dm init failed(500,InvokeSync failed)", false},
      {"meminfo error number", [](mrshm::FakeRpc& r) { r.meminfo.errNo = 7, r.meminfo.errMsg = "boom"; }, -500,
       "dm init failed(500,InvokeSync failed(7,boom))", false},
      {"meminfo of 71 bytes", [](mrshm::FakeRpc& r) { r.meminfo.size = 71; }, -500,
       "dm init failed(500,InvokeSync failed(0,))", false},
      {"33 zones",
       [](mrshm::FakeRpc& r) {
         // Fills in the whole record, since without a host the fake answers zeros. The other
         // fields match a normal set, so the refusal is due to the count of 33.
         r.meminfo.edit = [](std::vector<char>& b) {
           auto* mi = reinterpret_cast<MemInfo*>(b.data());
           *mi = MemInfo{12345, 0x47247E00000ull, 0x40000000ull, 33, 0, "ruledesk_12345"};
         };
       },
       -500, "dm init failed(500,invalid shared-memory description(33,1073741824,ruledesk_12345))", false},
      {"set name with a path",
       [&](mrshm::FakeRpc& r) {
         r.meminfo.edit = [f = badName("ruledesk_1/../x")](std::vector<char>& b) {
           *reinterpret_cast<MemInfo*>(b.data()) = MemInfo{1, 0x47247E00000ull, 0x40000000ull, 6, 0, ""};
           // Runs after the record has been filled in, as that assignment would overwrite the
           // name. The message shows "?" in place of a refused name.
           f(b);
         };
       },
       -500, "dm init failed(500,invalid shared-memory description(6,1073741824,?))", false},
      {"set name not terminated",
       [&](mrshm::FakeRpc& r) {
         r.meminfo.edit = [](std::vector<char>& b) {
           *reinterpret_cast<MemInfo*>(b.data()) = MemInfo{1, 0x47247E00000ull, 0x40000000ull, 6, 0, ""};
           // Fills all 32 bytes and then writes the 9-byte prefix, which leaves no terminating
           // zero. The name must not be read past its field.
           std::memset(reinterpret_cast<MemInfo*>(b.data())->name, '1', 32);
           std::memcpy(reinterpret_cast<MemInfo*>(b.data())->name, "ruledesk_", 9);
         };
       },
       -500, "dm init failed(500,invalid shared-memory description(6,1073741824,?))", false},
      {"zone set that does not exist",
       [](mrshm::FakeRpc& r) {
         // This description is well formed, so the failure comes one step later, when the first
         // zone is opened: error 2 is ENOENT.
         r.meminfo.edit = [](std::vector<char>& b) {
           *reinterpret_cast<MemInfo*>(b.data()) =
               MemInfo{999999999, 0x47247E00000ull, 0x40000000ull, 6, 0, "ruledesk_999999999"};
         };
       },
       -500, "dm init failed(500,OpenFileMapping(1073741824, ruledesk_999999999#0) failed(2))", false},
      {"no mrinfo answer", [](mrshm::FakeRpc& r) { r.mrinfo.none = true; }, -500, "获取共享内存地址失败", true},
      {"mrinfo of 447 bytes", [](mrshm::FakeRpc& r) { r.mrinfo.size = 447; }, -500,
       "获取共享内存地址失败(0,,447,448)", true},
      {"mrinfo error number", [](mrshm::FakeRpc& r) { r.mrinfo.errNo = 3, r.mrinfo.errMsg = "no"; }, -500,
       "获取共享内存地址失败(3,no,448,448)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a process of its own, because the outcome of the set-up stays for the life
    // of the process.
    const int rc = mrshm::InChild([&] {
                mrtest::TempDir user;
                MRERRINF err;
                IMrHandle* host = nullptr;
                if (c.withHost) {
                  INITREQ req1 = mrshm::SampleRequest(user.sub("u1"), 1, nullptr);
                  host = InitHandleMarketRuleV2(Clear(&err), &req1, sizeof req1, 2, std::malloc, std::free);
                  ASSERT_EQ(err.code, 0) << err.msg;
                }
                mrshm::FakeRpc rpc;
                rpc.host = host;
                c.setup(rpc);
                INITREQ req2 = mrshm::SampleRequest(user.sub("u2"), 2, &rpc);
                IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req2, sizeof req2, 2, std::malloc, std::free);
                // Unlike a request refused by the export's own checks, a failed set-up returns a
                // handle. It has no instance and still has to be destroyed.
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(err.code, c.code);
                EXPECT_STREQ(err.msg, c.text);
                EXPECT_EQ(h->GetInstance(Clear(&err)), nullptr);
                h->Destroy(1);
                // With a host the process set-up has succeeded and only the mrinfo step fails, so
                // there is no stored failure to test.
                if (!c.withHost) {
                  // rfind with position 0 tests for a prefix. The "#" after the pid keeps 12 from
                  // matching the sets of 123.
                  for (const std::string& n : OwnSets())  // a failing client creates nothing
                    EXPECT_NE(n.rfind(SetOf(getpid()) + "#", 0), 0u) << n;
                  // Later initialisations fail at once with the same text, whatever the peer says.
                  const int calls = rpc.calls.load();
                  mrshm::FakeRpc good;
                  // Mode 1 is included because the stored failure also stops a host from being set
                  // up in this process.
                  for (int32_t mode : {2, 1}) {
                    INITREQ again = mrshm::SampleRequest(user.sub("u3"), mode, &good);
                    h = InitHandleMarketRuleV2(Clear(&err), &again, sizeof again, 2, std::malloc, std::free);
                    EXPECT_EQ(err.code, c.code);
                    EXPECT_STREQ(err.msg, c.text);
                    h->Destroy(1);
                  }
                  // Neither the first peer nor the new one is asked again.
                  EXPECT_EQ(rpc.calls.load(), calls);
                  EXPECT_EQ(good.calls.load(), 0);
                }
                if (host) host->Destroy(1);
              });
    EXPECT_EQ(rc, 0);
  }
}

TEST(MrShared, MrInfoAddressesOutsideTheZonesAreRefused) {
  // The edits are an address outside the zones, one inside them but 8 bytes past a table's start,
  // entry 0 moved by one byte, and a table whose count exceeds its capacity.
  const std::function<void(std::vector<char>&)> edits[] = {
      [](std::vector<char>& b) { reinterpret_cast<MrInfo*>(b.data())->entries[20] = 0x1000; },
      [](std::vector<char>& b) { reinterpret_cast<MrInfo*>(b.data())->entries[20] += 8; },
      [](std::vector<char>& b) { reinterpret_cast<MrInfo*>(b.data())->entries[0] += 1; },
      [](std::vector<char>& b) {
        // The record is a copy, but the address in it leads to the host's own table, so this edit
        // changes shared memory. The child process keeps it from affecting the other cases.
        auto* t = reinterpret_cast<PPtrTable*>(reinterpret_cast<MrInfo*>(b.data())->entries[34]);
        t->count = t->capacity + 1;  // a broken header
      },
  };
  for (size_t i = 0; i < sizeof edits / sizeof edits[0]; ++i) {
    SCOPED_TRACE(i);
    const int rc = mrshm::InChild([&] {
                mrtest::TempDir user;
                MRERRINF err;
                INITREQ req1 = mrshm::SampleRequest(user.sub("u1"), 1, nullptr);
                IMrHandle* host = InitHandleMarketRuleV2(Clear(&err), &req1, sizeof req1, 2, std::malloc, std::free);
                ASSERT_EQ(err.code, 0) << err.msg;
                mrshm::FakeRpc rpc;
                rpc.host = host;
                // The host has already set up the process, so mrinfo is the answer that the client
                // depends on here.
                rpc.mrinfo.edit = edits[i];
                INITREQ req2 = mrshm::SampleRequest(user.sub("u2"), 2, &rpc);
                IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req2, sizeof req2, 2, std::malloc, std::free);
                EXPECT_EQ(err.code, -500);
                // Only the start of the text is compared, since the rest may differ from edit to
                // edit.
                EXPECT_NE(std::strstr(err.msg, "获取共享内存地址失败("), nullptr) << err.msg;
                h->Destroy(1);
              });
    EXPECT_EQ(rc, 0);
  }
}

TEST(MrShared, ASecondInitialisationWaitsForTheSetUpInProgress) {
  const int rc = mrshm::InChild([] {
    mrtest::TempDir user;
    mrshm::FakeRpc slow;
    slow.meminfo.none = true;
    // Keeps the first set-up open long enough for the second initialisation to arrive while it is
    // still running.
    slow.meminfo.delayMs = 300;
    std::atomic<bool> firstDone{false};
    std::thread first([&] {
      INITREQ req = mrshm::SampleRequest(user.sub("a"), 2, &slow);
      MRERRINF err;
      IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof req, 2, std::malloc, std::free);
      EXPECT_EQ(err.code, -500);
      firstDone = true;
      h->Destroy(1);
    });
    // Once the first asks its host it holds the set-up: whatever the second then finds (the
    // set-up still running or already ended), it is that set-up's result.
    while (slow.calls.load() == 0) std::this_thread::yield();
    // Has no script, so it would give a different answer than slow. An error text from slow's
    // failure therefore shows whose result the second call received.
    mrshm::FakeRpc other;
    INITREQ req = mrshm::SampleRequest(user.sub("b"), 2, &other);
    MRERRINF err;
    IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof req, 2, std::malloc, std::free);
    // Not an early success: the result of the set-up that was running.
    EXPECT_EQ(err.code, -500);
    EXPECT_STREQ(err.msg, "dm init failed(500,InvokeSync failed)");
    EXPECT_EQ(other.calls.load(), 0);
    h->Destroy(1);
    // Joined before slow and firstDone go out of scope, because the thread uses both by reference.
    first.join();
    EXPECT_TRUE(firstDone.load());
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
