/*
 * Answers column requests with the addresses of in-process arrays instead of copies of the data. A
 * request is checked, its window clamped to the clock and its codes split; then for each code a
 * cached Series is found or loaded through the caller's source, Select turns the window into an
 * index range, and PutItem writes the addresses of that range into a fixed-size item. The caches
 * belong to one named store state and sit under the object's mutex, and UseStore has to run before
 * a cache is read. Column memory comes from an arena that outlives the caches, so dropping a
 * Series does not invalidate addresses already handed out.
 */
#include "columns.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "bar_rules.h"
#include "rpc/RPCMessage.h"

namespace dccol {

namespace {

// Also caps request times before they are cast to int64_t, so a huge unsigned value cannot turn
// negative and subtracting a shift cannot overflow. Ticks uses the same number as milliseconds,
// still tens of thousands of years.
constexpr int64_t kWholeStore = int64_t{1} << 50;  // an end past every stored bar
constexpr size_t kChunk = size_t{4} << 20;

// Column memory: anonymous mappings, never unmapped (the addresses outlive the module).
void* Map(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Guards g_chunk and g_left, which all ColumnStore objects share; their own mu_ would not keep two
// of them apart here.
std::mutex g_arenaMu;
char* g_chunk = nullptr;
size_t g_left = 0;

// Zero-filled, 16-byte aligned; throws std::bad_alloc when the system has no memory left.
void* Alloc(size_t bytes) {
  // Rounds up to a multiple of 16, so the next block of the chunk starts aligned too: 152 becomes
  // 160, and 0 is treated as 1 and becomes 16.
  bytes = (std::max<size_t>(bytes, 1) + 15) & ~size_t{15};
  // More than 1 MiB gets a mapping of its own. Since smaller requests alone share chunks, the tail
  // given up when a new chunk starts is always under 1 MiB.
  if (bytes > kChunk / 4) {
    void* p = Map(bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  std::lock_guard<std::mutex> lock(g_arenaMu);
  if (bytes > g_left) {
    g_chunk = static_cast<char*>(Map(kChunk));
    if (!g_chunk) {
      // With g_left at 0 the next call tries to map again instead of handing out memory from a
      // null chunk.
      g_left = 0;
      throw std::bad_alloc();
    }
    g_left = kChunk;
  }
  void* p = g_chunk;
  g_chunk += bytes;
  g_left -= bytes;
  return p;
}

uint64_t Addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// memcpy because the target lies in a char buffer, where a direct 8-byte store would break the
// aliasing rules.
void Put64(char* at, uint64_t v) { std::memcpy(at, &v, 8); }
void Put32(char* at, uint32_t v) { std::memcpy(at, &v, 4); }

IRPCMessage* Error(const char* text) {
  auto* answer = new RPCMessage();
  answer->SetErrNO(-1, text);
  return answer;
}

// The answer of items of `size` bytes.
IRPCMessage* Answer(const std::vector<char>& items, size_t size) {
  auto* answer = new RPCMessage();
  answer->SetData(items.data(), items.size(), size, true);
  return answer;
}

// FNV-1a of a text: the seed of a block's series.
uint64_t Seed(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::vector<std::string> SplitCodes(const char* body, uint64_t size, uint64_t offset,
                                    uint64_t length) {
  std::vector<std::string> codes;
  if (!body || offset >= size) return codes;
  // The check above keeps size - offset from wrapping around, and the smaller of the two lengths
  // keeps the read inside the body even when the request claims more text than it has.
  const uint64_t avail = std::min(length, size - offset);
  const char* text = body + offset;
  const std::string joined(text, strnlen(text, avail));
  if (joined.empty()) return codes;
  size_t from = 0;
  // "a,,b" gives "a", "" and "b", and a trailing comma gives a last empty piece.
  for (;;) {
    const size_t comma = joined.find(',', from);
    codes.push_back(
        joined.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return codes;
}

const std::vector<std::string>& BlockCodes() {
  static const std::vector<std::string> codes = {"11", "12", "13"};
  return codes;
}

// Call with mu_ held and before taking any Series pointer, as clearing the maps destroys the
// Series objects. Each change of the name means a fresh read into new mappings, while the old ones
// stay, so memory grows with the number of changes.
void ColumnStore::UseStore(const std::string& store) {
  if (store == store_) return;
  bars_.clear();  // the mapped columns stay valid for whoever holds their addresses
  blocks_.clear();
  ticks_.clear();
  store_ = store;
}

// Lays one block out as consecutive arrays of n elements: time, seven data columns, then cpu with
// n + 2. For n = 3 that is 29 elements: time at 0, close at 3, pre_close at 21, cpu at 24, with 27
// and 28 spare.
ColumnStore::Series ColumnStore::MakeBarSeries(const std::vector<DCBarAns>& bars, int64_t shift) {
  Series s;
  s.n = bars.size();
  s.shift = shift;
  s.ncols = 7;
  auto* mem = static_cast<char*>(Alloc((9 * s.n + 2) * 4));
  s.time = reinterpret_cast<uint32_t*>(mem);
  for (int k = 0; k < 7; ++k) s.cols[k] = reinterpret_cast<float*>(mem + (k + 1) * s.n * 4);
  s.cpu = reinterpret_cast<float*>(mem + 8 * s.n * 4);
  for (size_t i = 0; i < s.n; ++i) {
    const DCBarAns& b = bars[i];
    s.time[i] = b.time;
    // The order is the item layout's, because PutItem writes cols[k] at 56 + 8k without knowing
    // what a column holds.
    const float v[7] = {b.close, b.open, b.low, b.high, b.volume, b.money, b.pre_close};
    for (int k = 0; k < 7; ++k) s.cols[k][i] = v[k];
    s.cpu[i] = b.close;
  }
  return s;
}

// The returned pointer stays good while other codes are added, since std::map does not move its
// nodes, but only until UseStore clears the map. Call with mu_ held.
const ColumnStore::Series* ColumnStore::Base(const std::string& code, uint32_t unit,
                                             const BarSource& source, std::string* error) {
  const auto key = std::make_pair(code, unit);
  auto it = bars_.find(key);
  if (it != bars_.end()) return &it->second;
  DCBarReq req{};
  req.frequency = unit;
  req.frequency_count = 1;
  req.skip_paused = 1;
  std::vector<DCBarAns> bars;
  // A failed read is not cached, so the next request tries again. A read that succeeds with no
  // bars is cached with known false, and the source is not asked again until the store changes.
  if (!source(req, code, kWholeStore, &bars, error)) return nullptr;
  // Day bars are stamped 00:00 but count as complete at 15:00, hence the shift; minute bars are
  // stamped at their end and need none.
  Series s = MakeBarSeries(bars, unit == 2 ? dcbar::kDayBarEnd : 0);
  s.known = !bars.empty();
  return &bars_.emplace(key, std::move(s)).first->second;
}

// Finds the elements whose time + shift lies in [start, end], both ends included, by searching for
// the times between start - shift and end - shift. The search relies on ascending times.
ColumnStore::Pick ColumnStore::Select(const Series* s, int64_t start, int64_t end, uint32_t count) {
  Pick p;
  p.s = s;
  size_t lo, hi;
  // Ticks have times in milliseconds and are searched there. An empty series of any kind also
  // comes this way and yields lo = hi = 0.
  if (!s->times.empty() || s->n == 0) {
    const auto b = s->times.begin();
    lo = static_cast<size_t>(std::lower_bound(b, s->times.end(), start - s->shift) - b);
    hi = static_cast<size_t>(std::upper_bound(b, s->times.end(), end - s->shift) - b);
  } else {
    // Bars and blocks search their own time column (seconds).
    const uint32_t* b = s->time;
    // Both comparisons widen the stamp to 64 bits: a start of 0 less the day shift is -54000,
    // which as a 32-bit unsigned value would lie past nearly every bar.
    lo =
        static_cast<size_t>(std::lower_bound(b, b + s->n, start - s->shift,
                                             [](uint32_t t, int64_t v) { return int64_t{t} < v; }) -
                            b);
    hi =
        static_cast<size_t>(std::upper_bound(b, b + s->n, end - s->shift,
                                             [](int64_t v, uint32_t t) { return v < int64_t{t}; }) -
                            b);
  }
  // Also covers a start after end, where lo can exceed hi and hi - lo would wrap around.
  if (hi <= lo) {
    p.first = hi;
    return p;
  }
  // A count keeps the newest elements: lo 10, hi 30 and count 5 give first 25 and n 5, while count
  // 0 keeps all 20 from 10.
  p.first = count != 0 && hi - lo > count ? hi - count : lo;
  p.n = hi - p.first;
  return p;
}

// Expects a zero-filled item, as skipped fields are left untouched. A code of 32 bytes or more
// fills its field with no ending zero.
void ColumnStore::PutItem(char* item, const std::string& code, const Pick& p, bool countMode,
                          bool withCpu) {
  std::memcpy(item, code.data(), std::min<size_t>(code.size(), 32));
  Put32(item + 48, static_cast<uint32_t>(p.n));
  Put32(item + 52, static_cast<uint32_t>(p.first));
  if (p.n == 0) return;  // nothing to point at: null addresses
  // For first 25 and n 5 in count mode, data and time point at element 29 and cpu at 31. When the
  // range ends at the column's end, the cpu address falls on the second spare element, still
  // inside the block.
  const size_t at = countMode ? p.first + p.n - 1 : p.first;
  Put64(item + 32, Addr(p.s->time + at));
  if (withCpu) Put64(item + 40, Addr(p.s->cpu + (countMode ? p.first + p.n + 1 : p.first)));
  for (int k = 0; k < p.s->ncols; ++k) Put64(item + 56 + 8 * k, Addr(p.s->cols[k] + at));
}

IRPCMessage* ColumnStore::Bars(IRPCMessage* request, int64_t now, const std::string& store,
                               const BarSource& source, const LifeCut& life,
                               const DayBarWindow& dayWindow) {
  try {
    const uint64_t size = request ? request->Size() : 0;
    const auto* body = request ? static_cast<const char*>(request->Data()) : nullptr;
    if (!body || size < sizeof(DCBarReq))
      return Error("dc/bar: the request is shorter than 53 bytes");
    DCBarReq req{};
    std::memcpy(&req, body, sizeof req);
    if (req.frequency < 1 || req.frequency > 6) return Error("dc/bar: this unit is not served");
    if (req.frequency_count < 1) return Error("dc/bar: a bar needs at least one unit");
    const std::vector<std::string> codes =
        SplitCodes(body, size, offsetof(DCBarReq, security), req.length);
    // Milliseconds are cut down to whole seconds: 1999 becomes 1.
    int64_t end = static_cast<int64_t>(std::min<uint64_t>(req.end_time / 1000, kWholeStore));
    if (now >= 0) end = std::min(end, now);
    const int64_t start =
        static_cast<int64_t>(std::min<uint64_t>(req.start_time / 1000, kWholeStore));
    // Units from week to year are built from daily bars, so those are what decides whether the
    // code is known.
    const uint32_t base = req.frequency == 1 ? 1 : 2;
    const bool fill = req.fill_paused && !req.skip_paused && base == 2;
    // Only stored bars asked for one by one can be answered from the shared columns; grouping,
    // filling or a bar in progress gives bars the store does not hold.
    const bool plain =
        req.frequency_count == 1 && req.frequency == base && !fill && !req.include_now;
    // Held over the source calls as well, so a source must not call back into the same
    // ColumnStore: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    UseStore(store);
    std::vector<char> items;
    std::string error;
    for (const std::string& code : codes) {
      const Series* s = Base(code, base, source, &error);
      if (!s) return Error(error.c_str());
      if (!s->known) continue;  // a code the store does not hold: no item
      Pick p;
      Series built;
      if (plain) {
        int64_t from = start, to = end;
        // The life cut comes first because it works on the real ends of the bars. dayWindow then
        // moves the window to 15:00 ends, which is what the series' shift in Select expects.
        if (!life || life(code, &from, &to, 1)) {
          if (base == 2 && dayWindow) dayWindow(code, &from, &to);
          p = Select(s, from, to, req.count);
        } else {
          // The code still gets an item, with n 0 and null addresses, unlike a code the store does
          // not hold.
          p.s = s;  // nothing of the window is the code's: no bars
        }
      } else {
        // Other frequencies follow the plain rules for this window; the columns are a copy.
        std::vector<DCBarAns> bars;
        // The source gets the whole request and the clamped end, and its result is taken as it is:
        // neither life, dayWindow nor Select is applied here, so the index word is 0.
        if (!source(req, code, end, &bars, &error)) return Error(error.c_str());
        built = MakeBarSeries(bars, 0);
        p.s = &built;
        p.n = bars.size();
      }
      // New bytes from resize are zero, as PutItem needs. The item's address is taken after it,
      // because resize may move the buffer.
      items.resize(items.size() + kBarItemSize);
      PutItem(items.data() + items.size() - kBarItemSize, code, p, req.count != 0, true);
    }
    return Answer(items, kBarItemSize);
  } catch (...) {
    // Running out of column memory ends here too; items already built for earlier codes are
    // dropped, not answered in part.
    return Error("dc/bar: failed");
  }
}

IRPCMessage* ColumnStore::Blocks(IRPCMessage* request, int64_t now, const std::string& store,
                                 const BarSource& source) {
  try {
    const uint64_t size = request ? request->Size() : 0;
    const auto* body = request ? static_cast<const char*>(request->Data()) : nullptr;
    if (!body || size < sizeof(DCBarReq))
      return Error("dc/block: the request is shorter than 53 bytes");
    DCBarReq req{};
    std::memcpy(&req, body, sizeof req);
    if (req.frequency != 2 || req.frequency_count != 1)
      return Error("dc/block: only daily statistics are served");
    const std::vector<std::string> codes =
        SplitCodes(body, size, offsetof(DCBarReq, security), req.length);
    int64_t end = static_cast<int64_t>(std::min<uint64_t>(req.end_time / 1000, kWholeStore));
    if (now >= 0) end = std::min(end, now);
    const int64_t start =
        static_cast<int64_t>(std::min<uint64_t>(req.start_time / 1000, kWholeStore));
    std::lock_guard<std::mutex> lock(mu_);
    UseStore(store);
    std::vector<char> items;
    std::string error;
    for (const std::string& code : codes) {
      const auto& known = BlockCodes();
      // An unlisted code gets no item, so an answer can hold fewer items than the request has
      // codes.
      if (std::find(known.begin(), known.end(), code) == known.end()) continue;
      auto it = blocks_.find(code);
      // Made once per code and store state. The index bars come through Base and are shared with
      // Bars; when the store has none, the block gets an empty series and items with n 0.
      if (it == blocks_.end()) {
        // The trading days are those of the index sh000001 in the store.
        const Series* days = Base("sh000001", 2, source, &error);
        if (!days) return Error(error.c_str());
        it = blocks_
                 .emplace(code, MakeBlockSeries(
                                    code, std::vector<uint32_t>(days->time, days->time + days->n)))
                 .first;
      }
      items.resize(items.size() + kBlockItemSize);
      PutItem(items.data() + items.size() - kBlockItemSize, code,
              Select(&it->second, start, end, req.count), req.count != 0, true);
    }
    return Answer(items, kBlockItemSize);
  } catch (...) {
    return Error("dc/block: failed");
  }
}

// Computes the figures from the code's text and the position of each day, with no market data. The
// same code and days give the same series again; a day added at the end leaves earlier values
// alone, while one added at the front shifts them all.
ColumnStore::Series ColumnStore::MakeBlockSeries(const std::string& code,
                                                 const std::vector<uint32_t>& days) {
  Series s;
  s.known = true;
  s.n = days.size();
  s.shift = dcbar::kDayBarEnd;
  s.ncols = 15;
  auto* mem = static_cast<char*>(Alloc((17 * s.n + 2) * 4));
  s.time = reinterpret_cast<uint32_t*>(mem);
  for (int k = 0; k < 15; ++k) s.cols[k] = reinterpret_cast<float*>(mem + (k + 1) * s.n * 4);
  s.cpu = reinterpret_cast<float*>(mem + 16 * s.n * 4);
  const uint64_t seed = Seed(code);
  // Between 20 and 50, fixed for a code.
  const int members = 20 + static_cast<int>(seed % 31);
  uint64_t state = seed;
  double close = 1000.0, prev = 1000.0;
  int upRun = 0;
  for (size_t i = 0; i < s.n; ++i) {
    // Unsigned overflow wraps by definition, and the step counts on it. The top 53 bits divided by
    // 2^53 give a value in [0, 1), so r lies in [-0.02, 0.02).
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double r =
        (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 0.04;  // -2% .. 2%
    close = prev * (1.0 + r);
    const double zd = close - prev;
    upRun = zd > 0 ? upRun + 1 : 0;
    // With 30 members and r = 0.01 the share is 0.6, so up is 18 and the xdjs column gets the
    // other 12.
    const int up = std::clamp(static_cast<int>(std::lround(members * (0.5 + r * 10))), 0, members);
    const int limitUp = r > 0.015 ? 1 + static_cast<int>(seed % 3) : 0;
    const int limitDown = r < -0.015 ? 1 : 0;
    const double pe = 10.0 + static_cast<double>(seed % 20) + close / 1000.0;
    const float v[15] = {static_cast<float>(close),                              // close
                         limitUp > 0 ? 0.8f : 0.0f,                              // fsl
                         static_cast<float>(upRun),                              // lzts
                         static_cast<float>(limitUp),                            // ztjs
                         static_cast<float>(members - up),                       // xdjs
                         static_cast<float>(limitDown),                          // dtjs
                         static_cast<float>(close / 100.0),                      // avg_close
                         static_cast<float>(zd),                                 // zd
                         static_cast<float>(zd / prev * 100),                    // zdf
                         static_cast<float>(close * 1e8),                        // zsz
                         static_cast<float>(pe),                                 // pe
                         static_cast<float>(pe * 0.95),                          // ttm
                         static_cast<float>(r * 1e9),                            // zjlr
                         static_cast<float>(up),                                 // szjs
                         static_cast<float>(i % static_cast<size_t>(members))};  // lzg_id
    s.time[i] = days[i];
    for (int k = 0; k < 15; ++k) s.cols[k][i] = v[k];
    s.cpu[i] = v[0];
    // Last, because zd and zdf of this day are measured against the day before: from 1000 with r =
    // 0.01, close is 1010, zd 10 and zdf 1.
    prev = close;
  }
  return s;
}

IRPCMessage* ColumnStore::Ticks(IRPCMessage* request, int64_t now, const std::string& store,
                                const TickSource& source, const LifeCut& life) {
  try {
    const uint64_t size = request ? request->Size() : 0;
    const auto* body = request ? static_cast<const char*>(request->Data()) : nullptr;
    if (!body || size < sizeof(DCTickReq))
      return Error("dc/tick: the request is shorter than 41 bytes");
    DCTickReq req{};
    std::memcpy(&req, body, sizeof req);
    // The codes run from `security` to the body's end (`length` stays 0 in a column request).
    const std::vector<std::string> codes =
        SplitCodes(body, size, offsetof(DCTickReq, security), size - offsetof(DCTickReq, security));
    // Tick windows stay in milliseconds, so the clock in seconds is scaled up instead of the
    // request being cut down.
    int64_t endMs = static_cast<int64_t>(std::min<uint64_t>(req.end_time, kWholeStore));
    if (now >= 0) endMs = std::min(endMs, now * 1000);
    const int64_t startMs = static_cast<int64_t>(std::min<uint64_t>(req.start_time, kWholeStore));
    std::lock_guard<std::mutex> lock(mu_);
    UseStore(store);
    std::vector<char> items;
    std::string error;
    for (const std::string& code : codes) {
      auto it = ticks_.find(code);
      if (it == ticks_.end()) {
        std::vector<DCTickAns> ticks;
        // Reads all ticks of the code whatever the window is, since the cached series has to serve
        // later requests with other windows.
        if (!source(code, 0, kWholeStore, &ticks, &error)) return Error(error.c_str());
        it = ticks_.emplace(code, MakeTickSeries(ticks)).first;
      }
      if (!it->second.known) continue;
      Pick p;
      int64_t from = startMs, to = endMs;
      if (!life || life(code, &from, &to, 1000)) {
        p = Select(&it->second, from, to, req.count);
      } else {
        p.s = &it->second;  // nothing of the window is the code's: no ticks
      }
      items.resize(items.size() + kTickItemSize);
      PutItem(items.data() + items.size() - kTickItemSize, code, p, req.count != 0, false);
    }
    return Answer(items, kTickItemSize);
  } catch (...) {
    return Error("dc/tick: failed");
  }
}

// One block of 29 arrays, time and 28 columns. cpu stays null, which is why Ticks calls PutItem
// without it.
ColumnStore::Series ColumnStore::MakeTickSeries(const std::vector<DCTickAns>& ticks) {
  Series s;
  s.known = !ticks.empty();
  s.n = ticks.size();
  s.ncols = 28;
  auto* mem = static_cast<char*>(Alloc((29 * s.n + 2) * 4));
  s.time = reinterpret_cast<uint32_t*>(mem);
  for (int k = 0; k < 28; ++k) s.cols[k] = reinterpret_cast<float*>(mem + (k + 1) * s.n * 4);
  s.times.resize(s.n);
  for (size_t i = 0; i < s.n; ++i) {
    const DCTickAns& t = ticks[i];
    // Two ticks at 1500 and 1900 ms both show 1 in the seconds column; only this array lets a
    // window from 1600 take just the second. It is ordinary heap memory and goes with the Series,
    // as no address of it is handed out.
    s.times[i] = static_cast<int64_t>(t.time);  // milliseconds, for the window
    s.time[i] = static_cast<uint32_t>(t.time / 1000);
    // The first six values are set here and the rest start at zero; the loop fills four groups of
    // five levels at 6, 11, 16 and 21, which leaves 26 and 27 for the last two.
    float v[28] = {t.open, t.current, t.high, t.low, t.volume, t.money};
    for (int l = 0; l < 5; ++l) {
      v[6 + l] = t.a1_v[l];
      v[11 + l] = t.a1_p[l];
      v[16 + l] = t.b1_v[l];
      v[21 + l] = t.b1_p[l];
    }
    v[26] = static_cast<float>(t.status);
    v[27] = t.num_trades;
    for (int k = 0; k < 28; ++k) s.cols[k][i] = v[k];
  }
  return s;
}

}  // namespace dccol
