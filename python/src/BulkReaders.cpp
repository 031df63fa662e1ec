/*
 * Asks the data-center service for bar, block and tick columns and turns each answer into a
 * container of column addresses, or copies one security's daily closes or times into a vector. A
 * request builder writes the fixed head and the code text, InvokeDataCenter sends it, ReadItems
 * checks the answer's item size, and FillBarItems or the tick loop unpacks the items. An unusable
 * answer ends differently by caller: ReadBars and ReadTicks print the reason and return an empty
 * container, GetBarData and GetBlockData throw it, and the daily fetchers return an empty vector.
 */
#include "BulkReaders.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "BarFrequency.h"
#include "BarRequest.h"
#include "ChinaDay.h"
#include "MrCalendar.h"
#include "helper/TimeText.h"
#include "rpc/RPCMessage.h"
#include "rpc/rpc_interface.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/IStrategyEngine.h"

namespace tl {

namespace {

// Smallest item each reader accepts, not the step between items. Column addresses start at offset
// 56 with 8 bytes each, so a bar item has room for 7 (56 + 56 = 112), a block item for 15 and a
// tick item for 28.
constexpr size_t kBarItem = 112, kBlockItem = 176, kTickItem = 280;

IStrategyContext* EngineContext() {
  IStrategyEngine* engine = ::GetStrategyEngine();
  return engine ? engine->GetContext() : nullptr;
}

// A missing engine or context ends in the same null as a missing client, so callers test one
// pointer.
IRPC* EngineRpc() {
  IStrategyContext* context = EngineContext();
  return context ? context->GetRPCClient() : nullptr;
}

// Commas go between codes only; an empty list gives an empty text.
std::string Join(const std::vector<std::string>& codes) {
  std::string text;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) text += ',';
    text += codes[i];
  }
  return text;
}

// The bar (and block) column request: DCBarReq head, the text from offset 36.
void BarColumnRequest(IRPCMessage* request, const std::string& text, uint64_t startMs, uint64_t endMs, uint32_t unit,
                      uint32_t unitCount, uint32_t count) {
  // The struct's own security field is counted as well as the text, so the body is longer than
  // head plus text and zero bytes follow the last code.
  const size_t size = sizeof(DCBarReq) + text.size();
  auto* body = static_cast<char*>(request->SetData(nullptr, size, size, true));
  DCBarReq head{};
  // A nonzero count overrides the start here too, whatever the caller passed.
  head.start_time = count != 0 ? 0 : startMs;
  head.end_time = endMs;
  head.frequency = unit;
  head.frequency_count = unitCount;
  head.count = count;
  head.skip_paused = 1;
  head.length = static_cast<uint32_t>(text.size());
  // Only the fields before security are copied; the text then begins at that field's offset and
  // may run past the struct's nominal end.
  std::memcpy(body, &head, offsetof(DCBarReq, security));
  std::memcpy(body + offsetof(DCBarReq, security), text.data(), text.size());
  request->SetParam("@DC_GPU", "1");
}

void TickColumnRequest(IRPCMessage* request, const std::string& text, uint64_t startMs, uint64_t endMs,
                       uint32_t count) {
  const size_t size = sizeof(DCTickReq) + text.size();
  auto* body = static_cast<char*>(request->SetData(nullptr, size, size, true));
  DCTickReq head{};
  head.start_time = count != 0 ? 0 : startMs;
  head.end_time = endMs;
  head.skip = 1;
  head.count = count;  // `length` stays 0: the codes run to the body's end
  // Same split as in the bar request: fixed fields up to security, then the codes from that
  // offset.
  std::memcpy(body, &head, offsetof(DCTickReq, security));
  std::memcpy(body + offsetof(DCTickReq, security), text.data(), text.size());
  request->SetParam("@DC_GPU", "1");
}

// The items of a column answer, or an empty text explaining why the answer is unusable.
struct Items {
  const char* data = nullptr;
  uint64_t width = 0, n = 0;
  std::string error;
};

// The error text is set only for a bad item size. An answer with a good size but null data has no
// error and n = 0, so callers see it as an empty result.
Items ReadItems(IRPCMessage* answer, size_t layout, const char* name) {
  Items it;
  const uint64_t w = answer ? answer->GetItemSize() : 0;
  if (w == 0) {
    it.error = std::string(name) + " item_size is 0";
  } else if (w < layout) {
    it.error = std::string(name) + " item_size " + std::to_string(w) + " is below " + std::to_string(layout);
  } else {
    it.data = static_cast<const char*>(answer->Data());
    // The service's own width is kept as the step, so items longer than the known layout are still
    // walked correctly.
    it.width = w;
    // Whole items only: 250 bytes at width 112 give 2, and the last 26 bytes are ignored.
    it.n = it.data ? answer->Size() / w : 0;
  }
  return it;
}

// Copied bytewise because an address inside an item need not be aligned for a 64-bit load.
uint64_t U64(const char* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

uint32_t U32(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// The bound matters for a code that fills all 32 bytes and so has no terminating zero.
std::string Code(const char* item) { return std::string(item, strnlen(item, 32)); }

// An item's address at `offset`, moved back by `back` elements in count mode.
uint64_t Moved(const char* item, size_t offset, bool countMode, uint32_t n, uint32_t back) {
  const uint64_t a = U64(item + offset);
  // Without a count the address passes through unchanged, even for an item with no elements.
  if (!countMode || a == 0) return a;
  // Callers compute `back` as n - 1 in unsigned arithmetic, which wraps for n = 0; this return
  // keeps the wrapped value from being used.
  if (n == 0) return 0;  // nothing to point at
  // Elements are 4 bytes wide. With n = 5, a data address of 1000 moves back 4 elements to 984,
  // and a CPU-close address of 1000 moves back 6 to 976. Widening first keeps the product from
  // overflowing 32 bits.
  return a - uint64_t{back} * 4;
}

// How a loader keeps an item's time address in `c_time_ptr`: moved like `time_ptr`, or as the
// service answered it.
enum class CTime { kMoved, kAsAnswered };

// Appends the items of a bar or block column answer to d, one entry per item in every list: the
// element count, the data columns `cols` (item offsets 56, 64, ... in that order), the code and
// its position, the largest count, the service's index word (into `index`), and the CPU-close and
// time addresses, moved in count mode.
template <class Data>
void FillBarItems(Data& d, const Items& items, bool countMode, std::span<AddrList* const> cols,
                  std::vector<uint32_t>& index, CTime cTime) {
  for (AddrList* l : cols) l->reserve(items.n);
  d.count.reserve(items.n);
  d.stocks.reserve(items.n);
  index.reserve(items.n);
  d.cpu_close.reserve(items.n);
  d.cpu_close_ptr.reserve(items.n);
  d.time_ptr.reserve(items.n);
  d.c_time_ptr.reserve(items.n);
  d.times_arr.reserve(items.n);
  using CpuClose = typename decltype(d.cpu_close)::value_type;
  for (uint64_t i = 0; i < items.n; ++i) {
    const char* item = items.data + i * items.width;
    const uint32_t n = U32(item + 48);
    d.count.push_back(n);
    // The position in `cols` selects the item offset (0 reads 56, 1 reads 64), so reordering the
    // caller's list would put addresses under the wrong column.
    for (size_t k = 0; k < cols.size(); ++k) cols[k]->push_back(Moved(item, 56 + 8 * k, countMode, n, n - 1));
    d.stocks.push_back(Code(item));
    // When a code occurs twice the later position wins here, while the lists keep both entries.
    d.stock_idx[d.stocks.back()] = i;
    d.max_size = std::max<uint64_t>(d.max_size, n);
    index.push_back(U32(item + 52));
    const uint64_t cpu = Moved(item, 40, countMode, n, n + 1);
    // The containers differ in the element type of cpu_close: a pointer type needs the cast, an
    // integer type takes the address as it is.
    if constexpr (std::is_pointer_v<CpuClose>) {
      d.cpu_close.push_back(reinterpret_cast<CpuClose>(static_cast<uintptr_t>(cpu)));
    } else {
      d.cpu_close.push_back(cpu);
    }
    d.cpu_close_ptr.push_back(static_cast<int64_t>(cpu));
    const uint64_t time = Moved(item, 32, countMode, n, n - 1);
    d.time_ptr.push_back(static_cast<int64_t>(time));
    // The two modes differ only with a count; without one, `time` is already the address as
    // answered.
    const uint64_t cTimeAddr = cTime == CTime::kMoved ? time : U64(item + 32);
    d.c_time_ptr.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(cTimeAddr)));
  }
}

// The first item of a daily column answer for one code: its element count, CPU-close (moved in
// count mode) and time addresses; false when the answer has no usable item.
bool FirstDailyItem(const std::string& code, uint64_t startMs, uint64_t endMs, int count, uint32_t* n,
                    uint64_t* cpu, uint64_t* time) {
  IRPC* rpc = EngineRpc();
  if (!rpc) return false;
  CAutoRel<IRPCMessage> request(new RPCMessage());
  BarColumnRequest(request.get(), code, startMs, endMs, kBarDay, 1, static_cast<uint32_t>(count));
  CAutoRel<IRPCMessage> answer(InvokeDataCenter(rpc, "dc/bar", request.get()));
  const Items items = ReadItems(answer.get(), kBarItem, "dc/bar");
  // Covers both an unusable answer and one without items; neither is reported, and the outputs
  // stay untouched.
  if (items.n == 0) return false;
  *n = U32(items.data + 48);
  *cpu = Moved(items.data, 40, count != 0, *n, *n + 1);
  *time = Moved(items.data, 32, count != 0, *n, *n - 1);
  return true;
}

// The plain daily bars of one code up to the end of the end's day (the code's own: DayCloseOf,
// 15:00 for most, a bond future's 15:15).
template <class F>
void EachDailyRecord(const std::string& code, uint64_t startMs, uint64_t endMs, int count, F&& f) {
  IStrategyContext* context = EngineContext();
  if (!context) return;
  // Extends the end to that day's close, so an end in the middle of the day still asks for the
  // day's bar.
  const auto upTo =
      static_cast<uint64_t>(DayCloseOf(static_cast<int64_t>(endMs), ProcessRules(), code));
  CAutoRel<IRPCMessage> answer(InvokeBarRequest(code.c_str(), startMs, upTo, count, kBarDay, 1,
                                                true, false, false, 0, 0, context, "dc/bar"));
  const auto* data = answer ? static_cast<const char*>(answer->Data()) : nullptr;
  if (!data) return;
  // Plain records are a packed run of DCBarAns; an incomplete last one is dropped.
  const uint64_t n = answer->Size() / sizeof(DCBarAns);
  for (uint64_t i = 0; i < n; ++i) {
    DCBarAns b;
    // Each record is copied to an aligned local before the callback sees it.
    std::memcpy(&b, data + i * sizeof b, sizeof b);
    f(b);
  }
}

}  // namespace

std::unique_ptr<GPUBarData> ReadBars(IRPC* rpc, const std::vector<std::string>& codes, uint64_t start, uint64_t end,
                                     uint32_t count, uint32_t unit, uint32_t unitCount) {
  if (!rpc) return nullptr;
  if (count != 0) start = 0;
  auto out = std::make_unique<GPUBarData>();
  CAutoRel<IRPCMessage> request(new RPCMessage());
  BarColumnRequest(request.get(), Join(codes), start * 1000, end * 1000, unit, unitCount, count);
  CAutoRel<IRPCMessage> answer(InvokeDataCenter(rpc, "dc/bar", request.get()));
  const Items items = ReadItems(answer.get(), kBarItem, "dc/bar");
  if (!items.error.empty()) {
    std::fprintf(stdout, "%s\n", items.error.c_str());
    std::fflush(stdout);
    return out;
  }
  GPUBarData& d = *out;
  // Order follows the item layout: close at 56, open at 64, and so on to pre_close at 104.
  AddrList* const cols[] = {&d.close, &d.open, &d.low, &d.high, &d.volume, &d.money, &d.pre_close};
  FillBarItems(d, items, count != 0, cols, d.index_store, CTime::kMoved);
  return out;
}

std::unique_ptr<GPUTickData> ReadTicks(IRPC* rpc, const std::vector<std::string>& codes, int64_t start, int64_t end,
                                       uint32_t count) {
  if (!rpc) return nullptr;
  if (count != 0) start = 0;
  auto out = std::make_unique<GPUTickData>();
  GPUTickData& d = *out;
  // The macro's order must match the item's address order from offset 56, since the loop below
  // pairs them by index.
  AddrList* cols[] = {
#define TL_ADDR(name) &d.name,
      TL_TICK_COLUMNS(TL_ADDR)
#undef TL_ADDR
  };
  for (AddrList* l : cols) l->reserve(codes.size());
  CAutoRel<IRPCMessage> request(new RPCMessage());
  TickColumnRequest(request.get(), Join(codes), static_cast<uint64_t>(start) * 1000,
                                                    static_cast<uint64_t>(end) * 1000, count);
  CAutoRel<IRPCMessage> answer(InvokeDataCenter(rpc, "dc/tick", request.get()));
  const Items items = ReadItems(answer.get(), kTickItem, "dc/tick");
  if (!items.error.empty()) {
    std::fprintf(stdout, "%s\n", items.error.c_str());
    std::fflush(stdout);
    return out;
  }
  const bool cm = count != 0;
  for (uint64_t i = 0; i < items.n; ++i) {
    const char* item = items.data + i * items.width;
    const uint32_t n = U32(item + 48);
    d.count.push_back(n);
    // The 28 addresses fill offsets 56 to 279, exactly the rest of the 280-byte layout checked
    // above.
    for (int k = 0; k < 28; ++k) cols[k]->push_back(Moved(item, 56 + 8 * k, cm, n, n - 1));
    d.stocks.push_back(Code(item));
    d.stock_idx[d.stocks.back()] = i;
    const uint64_t time = Moved(item, 32, cm, n, n - 1);
    d.time.push_back(time);
    d.time_ptr.push_back(static_cast<int64_t>(time));
    d.index_store.push_back(U32(item + 52));
    d.max_size = std::max<uint64_t>(d.max_size, n);
  }
  return out;
}

std::unique_ptr<GPUBarData> GetCpuBarData(const std::vector<std::string>& codes, uint64_t start, uint64_t end,
                                          uint32_t count, const std::string& frequency) {
  uint32_t unitCount = 0;
  // Parsed before the client is fetched, so a bad frequency throws even when there is no engine.
  const int unit = ParseBarFrequency(frequency, unitCount);
  return ReadBars(EngineRpc(), codes, count != 0 ? 0 : start, end, count, static_cast<uint32_t>(unit), unitCount);
}

namespace {

// The start text as a time. With a count the start is not sent, but a text that reads as a time
// still bounds the window; one that does not is none. Without a count a bad text throws.
std::optional<int64_t> StartTime(const std::string& start, uint32_t count) {
  if (count == 0) return StringToTime(start.c_str());
  try {
    return StringToTime(start.c_str());
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // not read with a count
  }
}

}  // namespace

std::unique_ptr<GPUBarData> GetBarData(const std::vector<std::string>& codes, const std::string& start,
                                       const std::string& end, uint32_t count, const std::string& frequency,
                                       bool withClose) {
  const std::optional<int64_t> startAt = StartTime(start, count);
  // The dereference holds because StartTime with count 0 either returns a value or throws.
  const int64_t startS = count == 0 ? *startAt : 0;
  const int64_t endS = StringToTime(end.c_str());
  uint32_t unitCount = 0;
  const int unit = ParseBarFrequency(frequency, unitCount);
  IRPC* rpc = EngineRpc();
  // Tested before the window, so a missing client gives null even for a window that would give an
  // empty container.
  if (!rpc) return nullptr;
  auto out = std::make_unique<GPUBarData>();
  // A window that holds no bar: its end lies before 1970 (sent as milliseconds in 64 unsigned bits
  // it would wrap to the far future) or before its start. Answered at once, with no items.
  if (endS < 0 || (startAt && endS < *startAt)) return out;
  CAutoRel<IRPCMessage> request(new RPCMessage());
  BarColumnRequest(request.get(), Join(codes), BarStartMs(startS * 1000),
                                                   static_cast<uint64_t>(endS) * 1000, static_cast<uint32_t>(unit),
                                                   unitCount, count);
  CAutoRel<IRPCMessage> answer(InvokeDataCenter(rpc, "dc/bar", request.get()));
  const Items items = ReadItems(answer.get(), kBarItem, "dc/bar");
  if (!items.error.empty()) throw std::runtime_error(items.error);
  GPUBarData& d = *out;
  AddrList* const close[] = {&d.close};
  // A span of length 0 leaves `close` empty while codes, counts, CPU-close and time addresses are
  // still filled.
  FillBarItems(d, items, count != 0, std::span<AddrList* const>(close, withClose ? 1 : 0), d.index_store,
               CTime::kAsAnswered);
  return out;
}

std::unique_ptr<GPUBlockData> GetBlockData(const std::string& block, uint64_t start, uint64_t end, uint32_t count,
                                           const std::string& frequency) {
  uint32_t unitCount = 0;
  const int unit = ParseBarFrequency(frequency, unitCount);
  IRPC* rpc = EngineRpc();
  if (!rpc) return nullptr;
  auto out = std::make_unique<GPUBlockData>();
  CAutoRel<IRPCMessage> request(new RPCMessage());
  // The block's name takes the place of the joined codes in an otherwise identical bar request.
  BarColumnRequest(request.get(), block, (count != 0 ? 0 : start) * 1000, end * 1000,
                                                   static_cast<uint32_t>(unit), unitCount, count);
  CAutoRel<IRPCMessage> answer(InvokeDataCenter(rpc, "dc/block", request.get()));
  const Items items = ReadItems(answer.get(), kBlockItem, "dc/block");
  if (!items.error.empty()) throw std::runtime_error(items.error);
  GPUBlockData& d = *out;
  AddrList* const cols[] = {
#define TL_ADDR(name) &d.name,
      TL_BLOCK_COLUMNS(TL_ADDR)
#undef TL_ADDR
  };
  FillBarItems(d, items, count != 0, cols, d.idx_store, CTime::kAsAnswered);
  return out;
}

// Both texts are parsed before anything is sent. Count 0 means the addresses are stored as
// answered.
std::unique_ptr<GPUTickData> GetTickDataFromGpu(const std::vector<std::string>& codes, const std::string& start,
                                                const std::string& end) {
  const int64_t startS = StringToTime(start.c_str());
  const int64_t endS = StringToTime(end.c_str());
  return ReadTicks(EngineRpc(), codes, startS, endS, 0);
}

std::vector<float> FetchDailyCloses(const std::string& start, const std::string& end, const std::string& code,
                                    int count, bool isGpu) {
  // With a count the start text is not even parsed, so a malformed one does not throw here.
  const uint64_t startMs = count != 0 ? 0 : BarStartMs(StringToTime(start.c_str()) * 1000);
  const uint64_t endMs = static_cast<uint64_t>(StringToTime(end.c_str())) * 1000;
  std::vector<float> out;
  if (isGpu) {
    uint32_t n = 0;
    uint64_t cpu = 0, time = 0;
    if (!FirstDailyItem(code, startMs, endMs, count, &n, &cpu, &time) || cpu == 0) return out;
    const auto* first = reinterpret_cast<const float*>(static_cast<uintptr_t>(cpu));
    // Copies n floats out of the memory at the CPU-close address, so the result no longer depends
    // on it.
    out.assign(first, first + n);
    return out;
  }
  EachDailyRecord(code, startMs, endMs, count, [&](const DCBarAns& b) { out.push_back(b.close); });
  return out;
}

std::vector<int64_t> FetchDailyTimes(const std::string& code, const std::string& start, const std::string& end,
                                     bool isGpu) {
  const uint64_t startMs = BarStartMs(StringToTime(start.c_str()) * 1000);
  const uint64_t endMs = static_cast<uint64_t>(StringToTime(end.c_str())) * 1000;
  std::vector<int64_t> out;
  if (isGpu) {
    uint32_t n = 0;
    uint64_t cpu = 0, time = 0;
    if (!FirstDailyItem(code, startMs, endMs, 0, &n, &cpu, &time) || time == 0) return out;
    const auto* first = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(time));
    out.reserve(n);
    // Times are 32-bit seconds and are widened before scaling: 1700000000 * 1000 would not fit in
    // 32 bits.
    for (uint32_t i = 0; i < n; ++i) out.push_back(int64_t{first[i]} * 1000);
    return out;
  }
  EachDailyRecord(code, startMs, endMs, 0, [&](const DCBarAns& b) { out.push_back(int64_t{b.time} * 1000); });
  return out;
}

}  // namespace tl
