#include "store_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/china_time.h"
#include "store_sql.h"
#include "test_hooks.h"
#include "tick_store.h"

namespace dcmem {

namespace {

constexpr int kBusyMs = 5000;             // a read waits this long for a writer's commit
constexpr uint64_t kSliceOverhead = 160;  // a slice's own record, its map node and LRU node
// The store watch's figures (its rule: the head of store_memory.h): the path is looked at at least
// every 0.5 s while requests come; the tick of a change time on a whole second is 1 s, of a finer
// one 50 ms.
constexpr int64_t kLookEveryNs = 500'000'000;
constexpr int64_t kInFluxNs = 50'000'000;
constexpr int64_t kCoarseTickNs = 1'000'000'000;

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
int64_t ClockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return Nanoseconds(t);
}
constexpr int kMaxRestarts = 8;           // a store changing under every read: read it directly
constexpr uint64_t kConnectionBytes = 256 << 10;  // the connection and its statements
constexpr size_t kRoomEvery = 256;                // rows read between two checks of the room
// A code's minute bars asked for at another instant than the last request's, with an end within
// this of its end (seconds), are read as slices; any other request reads its own rows alone when
// they are at most kAloneRows or its window is shorter than a week (the rule: the head of
// store_memory.h).
constexpr uint64_t kCloseSeconds = 3600;
constexpr uint32_t kAloneRows = 1440;

// Slices: a code's minute bars of a week from Monday 00:00 China time, its daily bars of 208 weeks
// (about four years, as many bars as a week of minute bars), its ticks (milliseconds) of a China
// day; the factors of a code are one slice.
constexpr int64_t kMonday = 4 * 86400 - plat::kChinaOffsetSeconds;  // 1970-01-05 00:00 China time
constexpr int64_t kSpan[] = {7 * 86400, 208 * 7 * 86400, int64_t{86400} * 1000, 0};
constexpr int64_t kAnchor[] = {kMonday, kMonday, -plat::kChinaOffsetSeconds * 1000, 0};

int64_t SliceIndex(int kind, int64_t t) {
  return kSpan[kind] ? plat::FloorDiv(t - kAnchor[kind], kSpan[kind]) : 0;
}
int64_t SliceStart(int kind, int64_t index) { return kAnchor[kind] + index * kSpan[kind]; }

// The statements of each kind (store_sql.h): a slice's rows, and the first and last stored time.
const char* const kSliceSql[] = {dcsql::kMinuteSlice, dcsql::kDaySlice, dcsql::kTickSlice,
                                 dcsql::kFactors};
const char* const kSpanSql[] = {dcsql::kMinuteSpan, dcsql::kDaySpan, dcsql::kTickSpan, nullptr};

// Forks of this process, counted in the child: a watcher thread runs only in the process that
// started it.
std::atomic<uint64_t> g_forks{0};
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

template <class R>
const Column<R>& RowsOf(const Column<DCBarAns>& bars, const Column<DCTickAns>& ticks);
template <>
const Column<DCBarAns>& RowsOf<DCBarAns>(const Column<DCBarAns>& bars, const Column<DCTickAns>&) {
  return bars;
}
template <>
const Column<DCTickAns>& RowsOf<DCTickAns>(const Column<DCBarAns>&,
                                           const Column<DCTickAns>& ticks) {
  return ticks;
}

}  // namespace

template <class T>
void Column<T>::Grow() {
  const size_t room = std::max(Pages((n_ + 1) * sizeof(T)), room_ ? room_ * 2 : size_t{4096});
  void* p = p_ ? mremap(p_, room_, room, MREMAP_MAYMOVE)
               : mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<T*>(p);
  room_ = room;
}

template <class T>
void Column<T>::Fit() {
  const size_t keep = Used();
  if (keep >= room_) return;
  if (keep == 0) {
    Free();
    return;
  }
  munmap(reinterpret_cast<char*>(p_) + keep, room_ - keep);
  room_ = keep;
}

template <class T>
void Column<T>::Free() {
  if (p_) munmap(p_, room_);
  Forget();
}

template class Column<int64_t>;
template class Column<DCBarAns>;
template class Column<DCTickAns>;

StoreMemory::~StoreMemory() { Close(); }

void StoreMemory::Configure(const std::string& store) {
  std::lock_guard<std::mutex> lock(mu_);
  if (store == store_) return;
  Close();
  store_ = store;
}

void StoreMemory::SetLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = bytes;
  if (db_) CacheSize();
  MakeRoom(0);
}

uint64_t StoreMemory::Generation(int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string error;
  const Result r = Refresh(now, &error);
  if (r == Result::kFailed || (r == Result::kNotHeld && (now < 0 || now != notHeldAt_))) {
    ++generation_;
    notHeldAt_ = now;
  }
  return generation_;
}

void StoreMemory::SetWallClock(WallClock clock) {
  std::lock_guard<std::mutex> lock(mu_);
  wallClock_ = clock;
}

void StoreMemory::SetFileTimes(FileTimes times) {
  std::lock_guard<std::mutex> lock(mu_);
  fileTimes_ = times;
}

uint64_t StoreMemory::HeldBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

uint64_t StoreMemory::SliceReads() {
  std::lock_guard<std::mutex> lock(mu_);
  return sliceReads_;
}

void StoreMemory::CloseConnection() {
  EndRead();
  for (sqlite3_stmt** group : {stmts_, spanStmts_})
    for (int k = 0; k < kKinds; ++k) {
      if (group[k]) sqlite3_finalize(group[k]);
      group[k] = nullptr;
    }
  for (sqlite3_stmt** st : {&minuteRowsStmt_, &beginStmt_, &commitStmt_}) {
    if (*st) sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void StoreMemory::Close() {
  CloseConnection();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  Unwatch();
  Drop();
  known_ = false;
  state_ = -1;
}

void StoreMemory::DropAll() {
  lastCode_ = nullptr;
  lastSlice_ = nullptr;
  lru_.clear();
  marked_ = false;
  // What the codes' requests were (the rule of ReadAlone) is no part of the store: it stays.
  for (auto& [name, c] : codes_) {
    const Code::Asked asked = c.minutesAsked;
    c = Code();
    c.minutesAsked = asked;
  }
  held_ = 0;
  tablesKnown_ = false;
}

void StoreMemory::Drop() {
  DropAll();
  ++generation_;
  drops_.fetch_add(1, std::memory_order_acq_rel);
}

bool StoreMemory::Reopen(std::string* error) {
  Drop();
  CloseConnection();
  return OpenConnection(error);
}

Result StoreMemory::Forget() {
  if (known_) Drop();
  known_ = false;
  state_ = -1;
  return Result::kFailed;
}

void StoreMemory::Evict() {
  const LruKey k = lru_.back();
  lru_.pop_back();
  if (!k.code) {  // the week's mark: everything before it went
    marked_ = false;
    return;
  }
  auto& slices = k.code->slices[k.kind];
  const auto it = slices.find(k.index);
  if (it == slices.end()) return;
  held_ -= it->second.bytes;
  if (&it->second == lastSlice_) lastSlice_ = nullptr;
  slices.erase(it);
}

void StoreMemory::MakeRoom(uint64_t bytes) {
  while (held_ + bytes > Budget() && !lru_.empty()) Evict();
}

void StoreMemory::LetGoBehind(int64_t now) {
  weekFrom_ = SliceStart(kMinuteBars, SliceIndex(kMinuteBars, now));
  weekTo_ = weekFrom_ + kSpan[kMinuteBars];
  if (marked_) {
    while (lru_.back().code) Evict();
    lru_.pop_back();
  }
  lru_.push_front(LruKey{nullptr, 0, 0});
  marked_ = true;
}

uint64_t StoreMemory::CacheBytes() const {
  return std::clamp<uint64_t>(limit_ / 16, uint64_t{64} << 10, uint64_t{1} << 20);
}

uint64_t StoreMemory::Budget() const {
  const uint64_t other = CacheBytes() + kConnectionBytes;
  return limit_ > other ? limit_ - other : 0;
}

void StoreMemory::CacheSize() {
  // The page cache holds the upper pages of the tables between slice reads (the rows themselves
  // are read once a slice): a small one serves, and its room counts against the limit.
  Run(("PRAGMA cache_size=-" + std::to_string(CacheBytes() >> 10)).c_str(), nullptr);
}

bool StoreMemory::OpenFile(struct stat* st, std::string* error) {
  if (fd_ >= 0) close(fd_);
  Unwatch();
  fd_ = open(store_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 || fstat(fd_, st) != 0) {
    *error = std::string("cannot open the file: ") + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  dev_ = st->st_dev;
  ino_ = st->st_ino;
  Watch();
  return true;
}

bool StoreMemory::OpenConnection(std::string* error) {
  // SQLite maps nothing of the file (its mmap_size set to 0): a store cut short under the engine is
  // a failed read, not a fault.
  if (sqlite3_open_v2(store_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
    CloseConnection();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyMs);
  Run("PRAGMA mmap_size=0", nullptr);  // whatever SQLite's build defaults to
  CacheSize();
  return true;
}

int64_t StoreMemory::Counter(std::string* error) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    *error = std::string("cannot read the file's size: ") + std::strerror(errno);
    return -2;
  }
  return Counter(static_cast<uint64_t>(st.st_size), error);
}

int64_t StoreMemory::Counter(uint64_t fileSize, std::string* error) {
  unsigned char h[kHeaderBytes];
  const ssize_t n = pread(fd_, h, kHeaderBytes, 0);
  if (n != static_cast<ssize_t>(kHeaderBytes)) {
    *error = n < 0 ? std::string("cannot read the header: ") + std::strerror(errno)
                   : "the file is cut short (" + std::to_string(n) + " bytes)";
  } else if (h[18] == 2 || h[19] == 2) {
    return -1;  // WAL mode, whose commits leave the counter as it is
  } else {
    const uint32_t counter = Be32(h + 24);
    // The size in pages is valid when written with this counter (bytes 92-95).
    const uint32_t raw = (uint32_t{h[16]} << 8) | h[17];
    const uint64_t want = uint64_t{Be32(h + 28)} * (raw == 1 ? 65536 : raw);
    if (Be32(h + 92) != counter || fileSize >= want) return counter;
    *error = "the file is cut short (" + std::to_string(fileSize) + " of " + std::to_string(want) +
             " bytes)";
  }
  return -2;
}

bool StoreMemory::Run(const char* sql, std::string* error) {
  char* text = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &text) == SQLITE_OK) return true;
  if (error) *error = text ? text : sqlite3_errmsg(db_);
  sqlite3_free(text);
  return false;
}

int64_t StoreMemory::LockedCounter(uint64_t fileSize, std::string* error) {
  // A writer's commit may extend the file after writing the header: a short file is confirmed
  // under a read lock (which waits for that commit) before it counts as cut short.
  std::string first;
  const int64_t counter = Counter(fileSize, &first);
  if (counter != -2) return counter;
  std::string why, ignored;
  if (!Run("BEGIN", &why) || !Run(dcsql::kReadLock, &why)) {
    Run("ROLLBACK", &ignored);
    *error = first + ": " + why;
    return -2;
  }
  const int64_t again = Counter(error);
  if (!Run("COMMIT", &ignored)) Run("ROLLBACK", &ignored);
  return again;
}

std::vector<std::string> LinkDirs(const std::string& path) {
  std::vector<std::string> dirs;
  const auto add = [&dirs](const std::string& dir) {
    const std::string d = dir.empty() ? "/" : dir;
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  };
  const auto split = [](const std::string& text, std::deque<std::string>* front) {
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
      const size_t slash = text.find('/', from);
      parts.push_back(text.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    front->insert(front->begin(), parts.begin(), parts.end());
  };
  if (path.empty()) return dirs;
  std::string done;  // the part resolved so far, without links ("" is the root)
  if (path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return dirs;
    done = std::strcmp(cwd, "/") == 0 ? "" : cwd;
    std::free(cwd);
  }
  std::deque<std::string> rest;
  split(path, &rest);
  int links = 0;
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done.erase(std::min(done.size(), done.rfind('/')));
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) {  // not there (yet): watch where it would be
      add(done);
      return dirs;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    add(done);
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
    const ssize_t n = readlink(next.c_str(), target.data(), target.size());
    if (++links > 40 || n <= 0 || static_cast<size_t>(n) >= target.size()) return dirs;
    target.resize(static_cast<size_t>(n));
    if (target[0] == '/') done.clear();
    split(target, &rest);
  }
  add(done.substr(0, std::min(done.size(), done.rfind('/'))));
  return dirs;
}

void StoreMemory::Watch() {
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) return;
  // The file (through links: the file they name), the directory holding it and that of every link
  // met on the way there: a write, a cut, a rename over the path, a link pointed elsewhere or
  // replaced, at any step of a chain of links or in a linked directory, each leave an event.
  constexpr uint32_t kDirEvents =
      IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
  bool ok = inotify_add_watch(watch_, store_.c_str(),
                              IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0;
  watchedDirs_ = LinkDirs(store_);
  for (const std::string& dir : watchedDirs_)
    ok = ok && inotify_add_watch(watch_, dir.c_str(), kDirEvents) >= 0;
  if (ok) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ok && wake_ >= 0) {
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, CountFork); });
    forks_ = g_forks.load(std::memory_order_relaxed);
    watchEnded_.store(false);
    try {
      watcher_ = new std::thread([this] { WatchLoop(); });
    } catch (const std::exception&) {  // no thread: every instant looks at the path
      watcher_ = nullptr;
    }
  }
  if (!watcher_) Unwatch();
}

void StoreMemory::Unwatch() {
  if (watcher_) {
    if (forks_ == g_forks.load(std::memory_order_relaxed)) {
      const uint64_t one = 1;
      while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      watcher_->join();
      delete watcher_;
    }
    // In a fork the thread lives in the parent only: its record is left as it is, and the wake
    // descriptor, shared with the parent, is closed without a word.
    watcher_ = nullptr;
  }
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  if (watch_ >= 0) close(watch_);
  watch_ = -1;
  watchedDirs_.clear();
}

void StoreMemory::WatchLoop() {
  pollfd fds[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) break;
    if ((fds[0].revents & ~POLLIN) != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t got;
    while ((got = read(watch_, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
      // Which events they are tells nothing more: they only wake the next look.
    }
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    // Counted once read: an instant that sees this count looks at the path after the change.
    dchooks::Watched(changes_.fetch_add(1, std::memory_order_acq_rel) + 1);
  }
  // Ended (asked to, or the watch failed): from now on every instant looks at the path.
  watchEnded_.store(true, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

bool StoreMemory::Watching() const {
  return watcher_ && !watchEnded_.load(std::memory_order_acquire) &&
         forks_ == g_forks.load(std::memory_order_relaxed);
}

Result StoreMemory::Refresh(int64_t now, std::string* error) {
  if (store_.empty()) return Result::kNotHeld;
  if (known_ && now >= 0 && now == checkedAt_) return Held();
  if ((now >= weekTo_ || now < weekFrom_) && now >= 0 && now < kRequestInstants) LetGoBehind(now);
  // No event counted since the last look (the rule's "Looks", store_memory.h): no system call, no
  // path walk, no read of the file. The count is taken before the look below, and the watcher
  // counts an event after reading it, so a change the look misses moves the count.
  const bool watching = now >= 0 && Watching();
  const int64_t monotonic = ClockNs(CLOCK_MONOTONIC_COARSE);
  if (known_ && watching && changes_.load(std::memory_order_acquire) == seenChanges_ &&
      monotonic < nextLookAt_) {
    checkedAt_ = now;
    return Held();
  }
  // The next look (sooner when this one finds what it saw not yet settled, Look).
  nextLookAt_ = monotonic + kLookEveryNs;
  seenChanges_ = changes_.load();
  // A link of the path pointed elsewhere may bring other links into it: their directories are
  // watched from now on (before the look below, so that nothing after the look goes unseen).
  if (watching && LinkDirs(store_) != watchedDirs_) {
    Unwatch();
    Watch();
  }
  const Result r = Look(monotonic, error);
  if (r != Result::kFailed) checkedAt_ = now;
  return r;
}

Result StoreMemory::Look(int64_t monotonic, std::string* error) {
  struct stat st {};
  if (stat(store_.c_str(), &st) != 0) {
    *error = std::string(fd_ < 0 ? "cannot open the file: " : "the file is gone: ") +
             std::strerror(errno);
    return Forget();
  }
  if (fileTimes_) fileTimes_(&st);
  if (fd_ < 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    // The first look, or another file at the path (a store renamed over it, a link re-pointed): a
    // descriptor and a watch of its own; what is kept goes with the connection below.
    if (!OpenFile(&st, error)) return Forget();
    known_ = false;
  }
  // Nothing known of the file (the first look, a failed one before): nothing is held, and the
  // connection is opened afresh before the header is read (under its read lock when short).
  if (!known_ && !Reopen(error)) return Forget();
  const Identity seen{st.st_dev,
                      st.st_ino,
                      st.st_size,
                      Nanoseconds(st.st_mtim),
                      Nanoseconds(st.st_ctim),
                      LockedCounter(static_cast<uint64_t>(st.st_size), error)};
  if (seen.counter == -2) return Forget();
  const bool same = known_ && seen == identity_;
  if (same && settled_) return Held();
  if (!same) firstSeenAt_ = monotonic;
  // How long until the change time's tick is over (none left: settled; the rule's "Keeping",
  // store_memory.h): by the coarse clock, or from the first look of this identity for a change
  // time ahead of it.
  const int64_t ctime = seen.ctime;
  const int64_t tick = st.st_ctim.tv_nsec == 0 ? kCoarseTickNs : kInFluxNs;
  const int64_t wall = wallClock_ ? wallClock_() : ClockNs(CLOCK_REALTIME_COARSE);
  const int64_t left = wall >= ctime ? ctime + tick - wall : firstSeenAt_ + tick - monotonic;
  if (same) {
    // The same as the last look, which came before the tick was over: kept until the tick is over
    // (a look is made then), whose look drops what was read meanwhile.
    if (left > 0) {
      nextLookAt_ = std::min(nextLookAt_, monotonic + left);
      return Held();
    }
  }
  if (known_) {
    // Anything else drops what is kept and SQLite's page cache with the connection ("Dropping").
    known_ = false;
    if (!Reopen(error)) return Forget();
  }
  // What is kept from now on is read under this identity; settled once the tick is over.
  identity_ = seen;
  known_ = true;
  settled_ = left <= 0;
  if (!settled_) nextLookAt_ = std::min(nextLookAt_, monotonic + left);
  state_ = seen.counter;
  return Held();
}

sqlite3_stmt* StoreMemory::Prepare(sqlite3_stmt** stmt, const char* sql, std::string* error) {
  if (!*stmt && sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    *stmt = nullptr;
  }
  return *stmt;
}

bool StoreMemory::Tables(std::string* error) {
  if (tablesKnown_) return true;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, dcsql::kTables, -1, &st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  bool ticks = false, factors = false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (name && std::strcmp(name, "ticks") == 0) ticks = true;
    if (name && std::strcmp(name, "factors") == 0) factors = true;
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return false;
  hasTicks_ = ticks;
  hasFactors_ = factors;
  tablesKnown_ = true;
  return true;
}

void StoreMemory::EndRead() {
  if (!inRead_) return;
  inRead_ = false;
  std::string ignored;
  if (!Step(&commitStmt_, "COMMIT", &ignored)) Run("ROLLBACK", &ignored);
}

bool StoreMemory::Step(sqlite3_stmt** stmt, const char* sql, std::string* error) {
  sqlite3_stmt* st = Prepare(stmt, sql, error);
  if (!st) return false;
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  sqlite3_reset(st);
  return rc == SQLITE_DONE;
}

template <class Fill>
bool StoreMemory::Read(sqlite3_stmt** stmt, const char* sql, const std::string& code, int64_t from,
                       int64_t to, Fill fill, std::string* error, int64_t limit) {
  // The reads of one request share one read transaction (ended by the request's ReadScope): the
  // counter read inside it is the state of these rows.
  if (!inRead_) {
    if (!Step(&beginStmt_, "BEGIN", error)) return false;
    inRead_ = true;
  }
  sqlite3_stmt* st = Prepare(stmt, sql, error);
  int rc = SQLITE_ERROR;
  if (st) {
    sqlite3_bind_text(st, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
    const int params = sqlite3_bind_parameter_count(st);
    if (params >= 3) {
      sqlite3_bind_int64(st, 2, from);
      sqlite3_bind_int64(st, 3, to);
    }
    if (params >= 4) sqlite3_bind_int64(st, 4, limit);
    try {
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) fill(st);
    } catch (...) {
      sqlite3_reset(st);
      EndRead();
      throw;
    }
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  int64_t counter = -2;
  if (rc == SQLITE_DONE) {
    counter = Counter(error);
  } else {
    std::string cut;  // a read past the end of a store cut short: say so
    if (Counter(&cut) == -2) *error = cut + ": " + *error;
  }
  if (rc != SQLITE_DONE || counter == -2) {
    EndRead();
    return false;
  }
  if (counter != state_) {
    // The store changed since this instant's check: what is kept is of the older state.
    Drop();
    state_ = counter;
    moved_ = true;
  }
  return true;
}

bool StoreMemory::SpanOf(Code* c, const std::string& code, int kind, Span** span,
                         std::string* error) {
  Span& s = c->spans[kind];
  *span = &s;
  if (s.known) return true;
  Span got;
  const bool ok = Read(
      &spanStmts_[kind], kSpanSql[kind], code, 0, 0,
      [&](sqlite3_stmt* st) {
        if (sqlite3_column_type(st, 0) == SQLITE_NULL) return;
        got.empty = false;
        got.first = sqlite3_column_int64(st, 0);
        got.last = sqlite3_column_int64(st, 1);
      },
      error);
  if (!ok || moved_) return ok;
  got.known = true;
  s = got;
  return true;
}

bool StoreMemory::Load(const std::string& code, int kind, int64_t index, Slice* s,
                       std::string* error) {
  *s = Slice();
  ++sliceReads_;
  const int64_t from = SliceStart(kind, index), to = from + kSpan[kind];
  // Rows go straight into the slice's columns, which grow in place. The slice being read counts
  // against the limit as it grows: the least recently used kept slices make way for it.
  size_t rows = 0;
  auto fill = [&](sqlite3_stmt* st) {
    if (kind == kFactors) {
      s->factors.push_back({sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1)});
      return;
    }
    s->times.push_back(sqlite3_column_int64(st, 0));
    if (kind == kTicks)
      s->ticks.push_back(dctick::TickRow(st));
    else
      s->bars.push_back(BarRow(st));
    if (++rows % kRoomEvery == 0)
      MakeRoom(kSliceOverhead + s->times.Used() + s->bars.Used() + s->ticks.Used());
  };
  const bool ok = Read(&stmts_[kind], kSliceSql[kind], code, from, to, fill, error);
  if (!ok) {
    *s = Slice();
    return false;
  }
  s->times.Fit();
  s->bars.Fit();
  s->ticks.Fit();
  s->factors.shrink_to_fit();
  s->bytes = kSliceOverhead + s->factors.capacity() * sizeof(dcbar::Factor) + s->times.Room() +
             s->bars.Room() + s->ticks.Room();
  return true;
}

bool StoreMemory::ReadAlone(Code* c, int64_t from, int64_t to, int64_t hi, uint32_t count) {
  Code::Asked& before = c->minutesAsked;
  const uint64_t since = hi >= before.to
                             ? static_cast<uint64_t>(hi) - static_cast<uint64_t>(before.to)
                             : static_cast<uint64_t>(before.to) - static_cast<uint64_t>(hi);
  const bool close = before.any && (now_ < 0 || now_ != before.at) && since <= kCloseSeconds;
  before = Code::Asked{true, now_, hi};
  if (close) return false;
  if (!((count > 0 && count <= kAloneRows) || to - from < kSpan[kMinuteBars])) return false;
  const int64_t index = SliceIndex(kMinuteBars, to);
  const bool last = lastSlice_ && lastKey_.code == c && lastKey_.kind == kMinuteBars &&
                    lastKey_.index == index;
  return !last && !c->slices[kMinuteBars].count(index);
}

bool StoreMemory::ReadMinutes(const std::string& code, int64_t from, int64_t to, uint32_t count,
                              std::vector<DCBarAns>* rows, std::string* error) {
  rows->clear();
  const bool ok = Read(
      &minuteRowsStmt_, dcsql::kMinuteRows, code, from, to,
      [rows](sqlite3_stmt* st) { rows->push_back(BarRow(st)); }, error,
      count > 0 ? static_cast<int64_t>(count) : -1);
  if (!ok) rows->clear();
  std::reverse(rows->begin(), rows->end());
  return ok;
}

StoreMemory::Code* StoreMemory::CodeOf(const std::string& code) {
  if (lastCode_ && lastName_ == code) return lastCode_;
  lastCode_ = &codes_[code];
  lastName_ = code;
  return lastCode_;
}

const StoreMemory::Slice* StoreMemory::Get(Code* c, const std::string& code, int kind,
                                           int64_t index, Slice* scratch, std::string* error) {
  if (lastSlice_ && lastKey_.code == c && lastKey_.kind == kind && lastKey_.index == index) {
    if (lru_.begin() != lastSlice_->lru) lru_.splice(lru_.begin(), lru_, lastSlice_->lru);
    return lastSlice_;
  }
  auto& slices = c->slices[kind];
  const auto it = slices.find(index);
  if (it != slices.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    lastSlice_ = &it->second;
    lastKey_ = LruKey{c, kind, index};
    return &it->second;
  }
  // Room for the slice about to be read, as large as the last one read (the read makes more room
  // as it grows), so that the peak of a read stays within the limit too.
  MakeRoom(lastLoad_);
  if (!Load(code, kind, index, scratch, error) || moved_) return nullptr;
  if (scratch->bytes > Budget()) {
    lastLoad_ = 0;   // a slice that is never kept makes no room for the next
    return scratch;  // read for this request only
  }
  lastLoad_ = scratch->bytes;
  MakeRoom(scratch->bytes);
  Slice& slot = slices[index] = std::move(*scratch);
  slot.lru = lru_.insert(lru_.begin(), LruKey{c, kind, index});
  held_ += slot.bytes;
  lastSlice_ = &slot;
  lastKey_ = LruKey{c, kind, index};
  return &slot;
}

template <class F>
Result StoreMemory::Restarting(F read) {
  ReadScope scope(this);
  for (int attempt = 0;; ++attempt) {
    moved_ = false;
    if (state_ < 0) return Result::kNotHeld;
    if (const std::optional<Result> r = read()) return *r;
    if (attempt >= kMaxRestarts) return Result::kNotHeld;
  }
}

template <class R, class Begin, class Take>
Result StoreMemory::Visit(const std::string& code, int kind, int64_t lo, int64_t hi, uint32_t count,
                          Begin begin, Take take, std::string* error) {
  return Restarting([&]() -> std::optional<Result> {
    begin();  // a restart comes after a try whose runs are to be forgotten
    if (lo > hi) return Result::kAnswered;
    Code* c = CodeOf(code);
    Span* span = nullptr;
    if (!SpanOf(c, code, kind, &span, error)) return Result::kFailed;
    if (moved_) return std::nullopt;
    if (span->empty) return Result::kAnswered;
    const int64_t from = std::max(lo, span->first), to = std::min(hi, span->last);
    if (from > to) return Result::kAnswered;
    if constexpr (std::is_same_v<R, DCBarAns>) {
      if (kind == kMinuteBars && ReadAlone(c, from, to, hi, count)) {
        std::vector<DCBarAns> rows;
        if (!ReadMinutes(code, from, to, count, &rows, error)) return Result::kFailed;
        if (moved_) return std::nullopt;
        if (!rows.empty()) take(rows.data(), rows.data() + rows.size());
        return Result::kAnswered;
      }
    }
    Slice scratch;
    // One slice at a time: its rows are taken before the next slice may evict it.
    auto visit = [&](int64_t index, size_t* need) -> bool {
      const Slice* s = Get(c, code, kind, index, &scratch, error);
      if (!s) return false;
      const Column<R>& rows = RowsOf<R>(s->bars, s->ticks);
      const auto b = s->times.begin();
      const auto first = static_cast<size_t>(std::lower_bound(b, s->times.end(), from) - b);
      const auto last = static_cast<size_t>(
          std::upper_bound(b + static_cast<std::ptrdiff_t>(first), s->times.end(), to) - b);
      if (last <= first) return true;
      const size_t n = need ? std::min(*need, last - first) : last - first;
      take(rows.begin() + (last - n), rows.begin() + last);
      if (need) *need -= n;
      return true;
    };
    bool ok = true;
    if (count == 0) {
      for (int64_t i = SliceIndex(kind, from), e = SliceIndex(kind, to); ok && i <= e; ++i)
        ok = visit(i, nullptr);
    } else {
      size_t need = count;
      for (int64_t i = SliceIndex(kind, to), e = SliceIndex(kind, from); ok && need > 0 && i >= e;
           --i)
        ok = visit(i, &need);
    }
    if (ok) return Result::kAnswered;
    begin();
    if (moved_) return std::nullopt;
    return Result::kFailed;
  });
}

template <class R>
Result StoreMemory::Collect(const std::string& code, int kind, int64_t lo, int64_t hi,
                            uint32_t count, std::vector<R>* out, std::string* error) {
  return Visit<R>(
      code, kind, lo, hi, count, [out] { out->clear(); },
      [out, count](const R* first, const R* last) {
        // The newest run comes first when counting back from the window's end.
        out->insert(count == 0 ? out->end() : out->begin(), first, last);
      },
      error);
}

Result StoreMemory::Bars(const std::string& code, uint32_t unit, int64_t start, int64_t end,
                         uint32_t count, int64_t now, std::vector<DCBarAns>* out,
                         std::string* error) {
  if (unit != dcbar::kMinute && unit != dcbar::kDay) return Result::kNotHeld;
  std::lock_guard<std::mutex> lock(mu_);
  const Result r = Refresh(now, error);
  if (r != Result::kAnswered) return r;
  now_ = now;
  const int64_t shift = unit == dcbar::kDay ? dcbar::kDayBarEnd : 0;  // stamp = end - shift
  return Collect(code, unit == dcbar::kMinute ? kMinuteBars : kDayBars, start - shift, end - shift,
                 count, out, error);
}

Result StoreMemory::DayInProgress(const std::string& code, int64_t start, int64_t end, int64_t now,
                                  DCBarAns* out, bool* found, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  const Result r = Refresh(now, error);
  if (r != Result::kAnswered) return r;
  now_ = now;
  // The fold kept for the same start goes on with the bars after its end; a window that ends
  // sooner or starts elsewhere is folded whole, and so is one whose read met a change of the store
  // (a restart: what was kept went with the drop).
  const Code* c = CodeOf(code);
  const bool resume = c->dayFrom == start && c->dayTo >= start && c->dayTo <= end;
  const dcbar::DayFold kept = resume ? c->day : dcbar::DayFold();
  dcbar::DayFold fold;
  int tries = 0;
  auto foldFrom = [&](int64_t from, const dcbar::DayFold& base) {
    tries = 0;
    return Visit<DCBarAns>(
        code, kMinuteBars, from, end, 0,
        [&] {
          ++tries;
          fold = base;
        },
        [&fold](const DCBarAns* first, const DCBarAns* last) {
          for (; first != last; ++first) fold.Add(*first);
        },
        error);
  };
  Result v = foldFrom(resume ? c->dayTo + 1 : start, kept);
  if (v == Result::kAnswered && resume && tries > 1) v = foldFrom(start, dcbar::DayFold());
  *found = false;
  if (v != Result::kAnswered) return v;
  Code* held = CodeOf(code);
  held->day = fold;
  held->dayFrom = start;
  held->dayTo = end;
  *found = fold.Take(out);
  return v;
}

Result StoreMemory::Ticks(const std::string& code, int64_t startMs, int64_t endMs, uint32_t count,
                          int64_t now, std::vector<DCTickAns>* out, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  const Result r = Refresh(now, error);
  if (r != Result::kAnswered) return r;
  if (!Tables(error)) return Result::kFailed;
  if (!hasTicks_) {
    *error = "no such table: ticks";
    return Result::kNoTable;
  }
  return Collect(code, kTicks, startMs, endMs, count, out, error);
}

Result StoreMemory::Adjust(const std::string& code, int fq, int64_t ref, int64_t now,
                           std::vector<DCBarAns>* bars, std::string* error) {
  if ((fq != 1 && fq != 2) || bars->empty()) return Result::kAnswered;
  std::lock_guard<std::mutex> lock(mu_);
  const Result r = Refresh(now, error);
  if (r != Result::kAnswered) return r;
  return Restarting([&]() -> std::optional<Result> {
    if (!Tables(error)) return Result::kFailed;
    // A store without the table keeps its prices as stored.
    if (!hasFactors_) {
      dcbar::Adjust(bars, {}, fq, ref);
      return Result::kAnswered;
    }
    Slice scratch;
    const Slice* s = Get(CodeOf(code), code, kFactors, 0, &scratch, error);
    if (!s) {
      if (moved_) return std::nullopt;
      return Result::kFailed;
    }
    dcbar::Adjust(bars, s->factors, fq, ref);
    return Result::kAnswered;
  });
}

DCBarAns BarRow(sqlite3_stmt* st) {
  DCBarAns b{};
  b.time = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  float* f[] = {&b.open, &b.close, &b.low, &b.high, &b.volume, &b.money, &b.pre_close};
  for (int i = 0; i < 7; ++i) *f[i] = static_cast<float>(sqlite3_column_double(st, i + 1));
  b.status = sqlite3_column_int(st, 8);
  b.open_interest = static_cast<float>(sqlite3_column_double(st, 9));
  return b;
}

}  // namespace dcmem
