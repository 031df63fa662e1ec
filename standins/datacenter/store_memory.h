// The data-center stand-in's copy in memory of the bar store's rows that a run asks for, held in
// time slices under a memory limit: a code's one-minute bars of a week, its daily bars of 208
// weeks, its ticks of a day, its adjustment factors. A slice is read from the store (one query)
// when a request first reaches it, so no history before what requests reach is loaded; a request is
// then a binary search in a column of times and a copy of the records it covers, across the slices
// its window spans. Beyond the limit the least recently used slices are released; a slice larger
// than the whole limit is read, used for the request and not kept. Whatever the limit, the slices
// no request took during a whole week of the engine's clock are released (LetGoBehind), so a run
// going forward holds its last week or two, not every week behind it. The answer is the same
// whichever way it is served: from kept slices, from slices read again, or from the store directly.
//
// A code's minute bars asked for once in a while are not worth their week: a request of minute bars
// whose week is not kept reads its own rows alone (ReadMinutes: one query of the window's rows, the
// last `count` of them) when they are few (the last 1440 at most, or a window shorter than a week)
// and the last request of the code's minute bars was not close to it: made at another instant
// (each request without an engine is one of its own) with an end within an hour of this one's. So
// a daily strategy's look at a holding's newest minute, however many requests its instant makes,
// keeps nothing, and requests close together (a minute strategy's, bar after bar) read the week as
// a slice from the second on. The rows, the read transaction and the check of the store's counter
// are those of a slice's read: the answer is the same and follows the same look of the store. Like
// the read of a slice not kept, it reads the store as it stands: a commit within an instant shows
// in a later request of that instant read alone (never mixed with rows from before it), where a
// kept slice answers the instant as it was read.
//
// The store watch. This is the one statement of its rule; the data center's README and the source
// point here.
// - Events. A change of the store is seen from the first engine instant after the watcher thread
//   has read its event, and the first request of an instant makes no system call and reads nothing
//   of the file when nothing changed: it looks only at the count of the watcher thread, which
//   blocks on the system's change events (inotify) on the store's file, the directory holding it
//   and that of every link met on the way to it (LinkDirs: a link re-pointed or replaced at any
//   step leaves an event; when the links of the path change, their directories are watched anew)
//   and counts them once it has read them. A commit (each moves the file change counter, bytes
//   24-27 of the header, in rollback-journal mode), a store replaced by rename, a link re-pointed,
//   a file removed, cut short or emptied are all seen that way, microseconds after the change: a
//   strategy that writes the store sees its write at a later bar, not always at the next.
// - Looks. The path is looked at by the first request of an instant when the count moved since the
//   last look, and while requests come at least every 0.5 s of real time (at most once an
//   instant), events or not, and sooner when the tick of the change time the last look saw ends
//   (below); by every request without an engine, where no watch could be set, or in a process
//   forked from the one that set it. The events only wake looks, never decide that nothing
//   changed. Research mode's requests are instants of their own (its clock never moves).
// - Identity. What identifies the content is the file (device, inode), its size, modification and
//   change times (`stat`), and the header's journal mode and, in rollback-journal mode, its file
//   change counter (read with `pread`).
// - Keeping. A look keeps what is held only when all of these equal those of the last look, which
//   succeeded and came once the clock tick of the change time it saw was over: a write after such a
//   look moves the change time. The rule assumes a file system that keeps change times to the
//   second or finer, stamped by the machine's clock or by a file server's that is not behind it. A
//   change time on a whole second is read as one kept to the second (ext3, ext4 with 128-byte
//   inodes, many network mounts): its tick is over 1 s after it; a finer one's 50 ms after it (the
//   system's clock tick, a server's finer times), by the machine's coarse clock, which file systems
//   stamp with. A change time ahead of that clock (a file server's clock ahead, a clock stepped
//   back) tells nothing of where the file's clock stands: its tick is counted from the first look
//   that saw it (the file's clock was at the change time at least then). A look sooner may have
//   met the file mid-write, or another write of the same tick may follow it and leave size, counter
//   and times as they were (a store copied over in place twice within one second of a file system
//   keeping times to the second): another look that soon that sees the same keeps what was read,
//   the path is looked at again as the tick ends, and that look drops it. A file system keeping
//   coarser times is outside the rule: on FAT (2 s) a second copy of the same size and counter
//   within those 2 s may go unseen (replace a store by rename there).
// - Dropping. Any other look (a difference, a failed look before it, the last one that soon) drops
//   every kept slice and opens the SQLite connection afresh: SQLite's page cache trusts the
//   header's counter, which another store copied over this one in place may carry too, so it is
//   never trusted across a change it did not make. A failed look (the file gone, or shorter than
//   its header says) forgets the identity, and its request fails.
// - Bound. So a store replaced in any way is read afresh within 1 s, or its request fails naming
//   it. A commit drops what is kept once, twice when a look meets it before its tick is over
//   (within 50 ms, within the second of a change time kept to the second, always for a change time
//   ahead of the clock), once more should it land between an instant's look and that instant's
//   read (which finds the counter moved). Every drop moves Drops() and Generation().
// Nothing of the file is mapped (SQLite reads it with read calls, the header is read with `pread`),
// so a file cut short or emptied under a run is a failed read, never memory that faults. A store in
// WAL mode is not held: its requests go to the store directly, whose connection follows the same
// looks and is opened afresh at every drop (Drops).
//
// A read of the store that fails (SQLite's text) is a failure of the request (Result::kFailed),
// never an empty answer.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "bar_rules.h"
#include "strategy/DataCenterRecords.h"

namespace dcmem {

// A column of rows in whole pages of its own. It grows in place (mremap moves the pages, never the
// rows: no second copy while a slice is read) and gives back the pages past its rows when filled
// (Fit), so a slice takes its rows' room, rounded to pages, while it is read and after; its pages go
// back to the system at once when the slice goes (pieces of the heap between other objects would
// stay with the process). Rows are trivially copyable records.
template <class T>
class Column {
 public:
  static_assert(std::is_trivially_copyable_v<T>);
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  Column(Column&& o) noexcept : p_(o.p_), n_(o.n_), room_(o.room_) { o.Forget(); }
  Column& operator=(Column&& o) noexcept {
    if (this != &o) {
      Free();
      p_ = o.p_;
      n_ = o.n_;
      room_ = o.room_;
      o.Forget();
    }
    return *this;
  }
  ~Column() { Free(); }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }
  size_t size() const { return n_; }
  // The bytes of the pages the rows touch (what the process holds for them).
  size_t Used() const { return Pages(n_ * sizeof(T)); }
  // The bytes mapped for the column (Used once filled).
  size_t Room() const { return room_; }
  // Throws std::bad_alloc when the system gives no room.
  void push_back(const T& row) {
    if ((n_ + 1) * sizeof(T) > room_) Grow();
    p_[n_++] = row;
  }
  // Gives back the pages past the rows.
  void Fit();

  static size_t Pages(size_t bytes) { return (bytes + 4095) & ~size_t{4095}; }

 private:
  void Grow();
  void Free();
  void Forget() {
    p_ = nullptr;
    n_ = room_ = 0;
  }
  T* p_ = nullptr;
  size_t n_ = 0;
  size_t room_ = 0;  // bytes mapped at p_
};

// The bytes of an SQLite file's header.
constexpr size_t kHeaderBytes = 100;

enum class Result {
  kAnswered,  // out holds the answer
  kFailed,    // the store could not be read: error holds the text
  kNotHeld,   // the store is not held (WAL mode, or none configured): the caller reads the store
  kNoTable,   // the store has no table of this kind (ticks): error holds the text
};

// The default memory limit in bytes ("memory_limit_mb" of the module parameters).
constexpr uint64_t kDefaultLimitBytes = uint64_t{1024} << 20;

// The instants of requests that are not clock seconds (research mode's, one a request) begin here:
// a `now` below it and not negative is the engine's clock second.
constexpr int64_t kRequestInstants = int64_t{1} << 62;

class StoreMemory {
 public:
  explicit StoreMemory(uint64_t limitBytes = kDefaultLimitBytes) : limit_(limitBytes) {}
  StoreMemory(const StoreMemory&) = delete;
  StoreMemory& operator=(const StoreMemory&) = delete;
  ~StoreMemory();

  // The store file; a change drops what is kept.
  void Configure(const std::string& store);
  // The memory limit in bytes (0: nothing is kept, every request reads its slices).
  void SetLimit(uint64_t bytes);

  // The bars of code in unit 1 (one-minute bars, stamped at their end) or 2 (daily bars, stamped
  // 00:00, ending at 15:00) that end in [start, end] (seconds), ascending; the last `count` of them
  // when count > 0. `now` is the request's instant of the change check: the engine's clock second
  // in a run, one of the request's own in research mode (whose clock never moves), -1 without an
  // engine; it bounds nothing.
  Result Bars(const std::string& code, uint32_t unit, int64_t start, int64_t end, uint32_t count,
              int64_t now, std::vector<DCBarAns>* out, std::string* error);

  // dcbar::DayInProgress of code's one-minute bars that end in [start, end] (seconds); *found
  // false when there is none. A daily request with the day in progress asks for it bar after bar:
  // the fold of the last window of each code is kept (until a drop), and a window with the same
  // start that ends no sooner folds only the bars after it, where they are kept.
  Result DayInProgress(const std::string& code, int64_t start, int64_t end, int64_t now,
                       DCBarAns* out, bool* found, std::string* error);

  // The ticks of code whose time (ms) lies in [startMs, endMs], ascending; the last `count` when
  // count > 0.
  Result Ticks(const std::string& code, int64_t startMs, int64_t endMs, uint32_t count, int64_t now,
               std::vector<DCTickAns>* out, std::string* error);

  // dcbar::Adjust of bars by the factors of code (table "factors"; a store without that table
  // leaves the prices as stored). kFailed when the table is there and cannot be read.
  Result Adjust(const std::string& code, int fq, int64_t ref, int64_t now,
                std::vector<DCBarAns>* bars, std::string* error);

  // The state of the store as this copy follows it, for other copies of its rows or answers (the
  // columns of columns.h): a number that moves at every drop (Drops; seen as a request of instant
  // `now` sees it), and every instant (every call without an engine) for a store not held here (WAL
  // mode) or that cannot be read.
  uint64_t Generation(int64_t now);

  // The bytes the kept slices take (as counted against the limit).
  uint64_t HeldBytes();

  // The wall clock a look at the path reads (nanoseconds since 1970): the system's coarse one
  // (CLOCK_REALTIME_COARSE, which file systems stamp times with) by default. Tests set one that
  // lags the file's times.
  using WallClock = int64_t (*)();
  void SetWallClock(WallClock clock);

  // Rewrites what a look reads of the file (`stat`) before it is used: none by default. Tests set
  // one that rounds the times down to the second, as a file system keeping times to the second
  // does.
  using FileTimes = void (*)(struct stat*);
  void SetFileTimes(FileTimes times);

  // How many times the watcher thread has read change events of the store (any thread): it moves
  // after every change while the store is watched, once the watcher has read the change's event, so
  // the next instant sees the change.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

  // How many slices were read from the store (any kind, kept or not).
  uint64_t SliceReads();

  // How many times what is kept was dropped for a change of the store, any thread: at every look
  // that did not keep it (its connection opened afresh), and at a read that found the change
  // counter moved since the look. A connection of the store or a copy of its rows made before a
  // drop is to be made afresh (the direct reads of a store in WAL mode open theirs again); read
  // after the request's own call here, it tells whether that request's look dropped.
  uint64_t Drops() const { return drops_.load(std::memory_order_acquire); }

 private:
  enum Kind { kMinuteBars = 0, kDayBars = 1, kTicks = 2, kFactors = 3, kKinds = 4 };
  struct Code;
  struct LruKey {
    Code* code;
    int kind;
    int64_t index;
  };
  struct Slice {
    Column<int64_t> times;  // as stored: bar stamps in seconds, tick times in milliseconds
    Column<DCBarAns> bars;
    Column<DCTickAns> ticks;
    std::vector<dcbar::Factor> factors;
    uint64_t bytes = 0;
    std::list<LruKey>::iterator lru;
  };
  struct Span {
    bool known = false;  // first/last read
    bool empty = true;   // no row of this kind
    int64_t first = 0, last = 0;
  };
  struct Code {
    Span spans[kKinds];
    std::unordered_map<int64_t, Slice> slices[kKinds];  // by slice index
    // The last day in progress folded (DayInProgress): of the minute bars in [dayFrom, dayTo],
    // as the store stood; it goes with the entry at a drop.
    dcbar::DayFold day;
    int64_t dayFrom = 0, dayTo = -1;  // none while dayTo < dayFrom
    // The instant and end (seconds) of the last request of the code's minute bars, if any (kept
    // across a drop: the requests are no part of the store).
    struct Asked {
      bool any = false;
      int64_t at = 0, to = 0;
    } minutesAsked;
  };

  // What identifies the content of the store's file at a look.
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime, ctime;  // ns
    int64_t counter;       // the header's change counter; -1 in WAL mode
    bool operator==(const Identity& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime &&
             ctime == o.ctime && counter == o.counter;
    }
  };
  // Opens the file at the path (under mu_): its descriptor, identity (*st) and watch; false with
  // the reason.
  bool OpenFile(struct stat* st, std::string* error);
  // Closes the file, its watch and connection, and drops what is kept.
  void Close();
  // The SQLite connection alone (under mu_): opened (false with SQLite's text) or closed with its
  // statements. A connection opened afresh holds no page of the file.
  bool OpenConnection(std::string* error);
  void CloseConnection();
  // Drops what is kept for a change of the store (Generation, Drops).
  void Drop();
  // Drops what is kept and opens the connection afresh: false with SQLite's text.
  bool Reopen(std::string* error);
  // A failed look: the identity forgotten (what is kept dropped with it). kFailed.
  Result Forget();
  // The check of a request (under mu_): once per engine instant, a look at the path when the
  // watcher counted events since the last one or kLookEveryNs passed. kAnswered when the store is
  // held and usable.
  Result Refresh(int64_t now, std::string* error);
  // A look at the path at `monotonic` (CLOCK_MONOTONIC_COARSE, ns): keeps what is held or drops it
  // (the rule above). kAnswered when the store is held, kNotHeld in WAL mode, kFailed with the
  // reason.
  Result Look(int64_t monotonic, std::string* error);
  Result Held() const { return state_ >= 0 ? Result::kAnswered : Result::kNotHeld; }
  // Watches the store's file and directories for changes: watch_ and the watcher thread (watch_
  // -1 when the system gives no watch or no thread). Unwatch stops the thread and closes both.
  void Watch();
  void Unwatch();
  // The watcher thread: waits for events, reads and drops them, and counts each batch in changes_
  // (then tells the test hooks, test_hooks.h). Should waiting fail, it marks the watch ended (every
  // instant then looks at the path).
  void WatchLoop();
  // Whether the count of the watcher thread can be trusted: it runs, in this process.
  bool Watching() const;
  // The file change counter from the header read with pread; -1 in WAL mode; -2 when the store
  // cannot be read or is cut short (error set).
  int64_t Counter(std::string* error);
  int64_t Counter(uint64_t fileSize, std::string* error);  // fileSize: the file's size now
  // Counter, with a short file confirmed under a read lock (a writer's commit in progress).
  int64_t LockedCounter(uint64_t fileSize, std::string* error);
  bool Run(const char* sql, std::string* error);
  // Runs a statement of no rows, prepared once a connection (the read transaction's begin and
  // commit): false with SQLite's text.
  bool Step(sqlite3_stmt** stmt, const char* sql, std::string* error);
  // Ends the read transaction the reads of a request share, if one is open.
  void EndRead();
  struct ReadScope {
    explicit ReadScope(StoreMemory* m) : m(m) {}
    ~ReadScope() { m->EndRead(); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    StoreMemory* m;
  };
  // Which of the tables "ticks" and "factors" the store has (read once per state).
  bool Tables(std::string* error);
  void DropAll();
  void Evict();  // the least recently used slice
  // Evicts the least recently used slices until `bytes` more fit the budget (or none is kept).
  void MakeRoom(uint64_t bytes);
  // At the first instant of each week of the engine's clock (Monday 00:00 China time, as minute
  // slices begin; a clock moved back counts as well): releases the slices no request has taken
  // since the last such instant, then marks the least recently used list there (marked_). So a
  // run going forward keeps what it read in the last week or two, not every week behind it; a
  // slice let go is read again when asked for.
  void LetGoBehind(int64_t now);
  // The limit covers the kept slices, the slice being read, SQLite's page cache of the store (a
  // sixteenth of the limit, 64 KiB to 1 MiB) and 256 KiB for the connection; the slices take the
  // rest (their budget).
  uint64_t CacheBytes() const;
  uint64_t Budget() const;
  void CacheSize();
  // Reads the rows of sql (code bound to ?1, [from, to) to ?2 and ?3 and limit to ?4 when it has
  // them) inside one read transaction, calling fill for each; the counter read inside it must be
  // the kept state, else everything kept is dropped and moved_ set. False with SQLite's text on
  // failure.
  template <class Fill>
  bool Read(sqlite3_stmt** stmt, const char* sql, const std::string& code, int64_t from, int64_t to,
            Fill fill, std::string* error, int64_t limit = -1);
  // The first and last stored time of code's rows of kind (one query per code and kind per state).
  bool SpanOf(Code* c, const std::string& code, int kind, Span** span, std::string* error);
  // The entry of code in codes_ (made when missing).
  Code* CodeOf(const std::string& code);
  // The slice `index` of kind for code: the kept one, or read into *scratch (and kept when it fits
  // the limit). Null on failure or when the store moved (moved_).
  const Slice* Get(Code* c, const std::string& code, int kind, int64_t index, Slice* scratch,
                   std::string* error);
  bool Load(const std::string& code, int kind, int64_t index, Slice* s, std::string* error);
  // Whether a request of code's minute bars ending at hi is answered by ReadMinutes rather than
  // slices (the rule at the head of this file), noting the request for the next one's rule.
  bool ReadAlone(Code* c, int64_t from, int64_t to, int64_t hi, uint32_t count);
  // The minute bars of code in [from, to], the last `count` of them when count > 0, ascending in
  // *rows: one query in the request's read transaction (as Load).
  bool ReadMinutes(const std::string& code, int64_t from, int64_t to, uint32_t count,
                   std::vector<DCBarAns>* rows, std::string* error);
  // A read of the held copy (under mu_), tried again while the store moves under it: read() is
  // run with moved_ cleared and answers nothing (std::nullopt) when the store moved. kNotHeld when
  // the copy is not held or the store moves under every try (the caller reads it directly).
  template <class F>
  Result Restarting(F read);
  // Hands take(first, last) the runs of rows of kind in [lo, hi] across the slices the window
  // spans, each before the next slice may evict it: ascending, or with count > 0 the runs of the
  // last `count` rows, newest first. begin() starts each try and a failed one (the runs handed
  // so far are to be forgotten).
  template <class R, class Begin, class Take>
  Result Visit(const std::string& code, int kind, int64_t lo, int64_t hi, uint32_t count, Begin begin,
               Take take, std::string* error);
  // The rows of kind in [lo, hi] across the slices the window spans; the last `count` when count >
  // 0.
  template <class R>
  Result Collect(const std::string& code, int kind, int64_t lo, int64_t hi, uint32_t count,
                 std::vector<R>* out, std::string* error);
  sqlite3_stmt* Prepare(sqlite3_stmt** stmt, const char* sql, std::string* error);

  std::mutex mu_;
  std::string store_;
  uint64_t limit_;
  uint64_t held_ = 0;
  uint64_t lastLoad_ = 0;  // the bytes of the last slice read
  uint64_t sliceReads_ = 0;  // SliceReads
  int64_t now_ = -1;         // the instant of the request being served
  int fd_ = -1;
  int watch_ = -1;  // inotify descriptor watching the store (Watch)
  int wake_ = -1;   // eventfd: Unwatch wakes the watcher thread to end it
  std::thread* watcher_ = nullptr;
  uint64_t forks_ = 0;                    // the process's fork count when the watcher started
  std::atomic<uint64_t> changes_{0};      // batches of events read by the watcher thread
  std::atomic<uint64_t> drops_{0};        // what is kept dropped for a change (Drops)
  std::atomic<bool> watchEnded_{false};   // the watcher thread could not wait any longer
  uint64_t seenChanges_ = 0;              // changes_ at the last look at the path
  std::vector<std::string> watchedDirs_;  // the directories watched besides the file (LinkDirs)
  uint64_t generation_ = 0;               // moved by every drop for a change (Generation)
  int64_t notHeldAt_ = -1;                // the instant Generation last moved for a store not held
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  sqlite3* db_ = nullptr;
  bool tablesKnown_ = false, hasTicks_ = false, hasFactors_ = false;
  bool inRead_ = false;  // a read transaction of the current request is open
  bool moved_ = false;   // a read found the store changed within the instant (all dropped)
  sqlite3_stmt* stmts_[kKinds] = {};
  sqlite3_stmt* spanStmts_[kKinds] = {};
  sqlite3_stmt* minuteRowsStmt_ = nullptr;  // ReadMinutes
  sqlite3_stmt* beginStmt_ = nullptr;       // a read transaction's BEGIN and COMMIT (Step)
  sqlite3_stmt* commitStmt_ = nullptr;
  int64_t state_ = -1;  // the change counter what is kept was read under
  bool known_ = false;  // the last look succeeded: identity_ is what it saw
  Identity identity_{};
  bool settled_ = false;    // the tick of that identity's change time was over at a look
  int64_t firstSeenAt_ = 0; // the monotonic time (ns) of the first look that saw identity_
  int64_t checkedAt_ = 0;   // the instant of the last successful look, or of a request it served
  int64_t nextLookAt_ = 0;  // the monotonic time (ns) from which the path is looked at again
  WallClock wallClock_ = nullptr;  // null: CLOCK_REALTIME_COARSE
  FileTimes fileTimes_ = nullptr;
  std::unordered_map<std::string, Code> codes_;
  std::list<LruKey> lru_;  // most recently used first
  // The clock's week (seconds, [weekFrom_, weekTo_)), and whether lru_ holds the mark put into it
  // at the week's first instant (a key without a code): the slices behind the mark have not been
  // taken since (LetGoBehind).
  int64_t weekFrom_ = 0, weekTo_ = 0;
  bool marked_ = false;
  // The code and the kept slice the last request took (a strategy asks for the same code's
  // current week bar after bar), until DropAll empties the codes' entries or Evict releases that
  // slice.
  std::string lastName_;
  Code* lastCode_ = nullptr;
  Slice* lastSlice_ = nullptr;
  LruKey lastKey_{nullptr, 0, 0};
};

// The directories to watch for a path: the one holding each link met while resolving it (a chain
// of links, a linked directory; relative links read from the link's directory) and the one holding
// the file it names, each written without links. A part of the path that is not there ends the
// walk (its would-be directory is the last). At most 40 links are followed.
std::vector<std::string> LinkDirs(const std::string& path);

// One row of the table "bars" selected in the order time, open, close, low, high, volume, money,
// pre_close, status, open_interest.
DCBarAns BarRow(sqlite3_stmt* st);

}  // namespace dcmem
