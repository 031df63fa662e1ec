// Column mode of the data-center stand-in: "dc/bar" and "dc/tick" with the message parameter
// "@DC_GPU" "1", and "dc/block". Instead of records, the answers carry one item per security
// with the addresses of 4-byte columns that the stand-in keeps in this process.
//
// Memory: columns live in anonymous mappings that are never unmapped, so every address handed
// out stays valid until the process ends, also after the host unloads the module. A security's
// bars of one unit (one-minute or daily bars, one unit a bar) are read from the store once and
// answered as addresses into that one copy; other frequencies are built per request by the
// plain rules and kept the same way (a copy per request).
//
// Items (little-endian, zero-filled):
//   bars   112 bytes: code[32], time @32, CPU-close @40, n u32 @48, index word u32 @52,
//          close, open, low, high, volume, money, pre_close @56..104
//   blocks 176 bytes: code[32], time @32, CPU-close @40, n @48, index word @52, 15 statistic
//          columns @56 + 8k (close, fsl, lzts, ztjs, xdjs, dtjs, avg_close, zd, zdf, zsz, pe, ttm,
//          zjlr, szjs, lzg_id)
//   ticks  280 bytes: code[32], time @32, n @48, index word @52, 28 tick columns @56 + 8k
// The index word is the position of the first answered element in the stand-in's column of that
// security. A time window answers the address of the first element; a count (`count` != 0)
// answers the data and time addresses at first + (n - 1) * 4 and the CPU-close address at
// first + (n + 1) * 4 (the CPU-close column has two spare elements), which the readers move back
// to the first element. An item with n = 0 carries null addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/rpc_interface.h"
#include "strategy/DataCenterRecords.h"

namespace dccol {

constexpr size_t kBarItemSize = 112, kBlockItemSize = 176, kTickItemSize = 280;

// The plain bar rules of "dc/bar": the bars of a checked request for one code ending at or
// before `end` (seconds, already clamped to the engine's clock). False with a text on failure.
using BarSource = std::function<bool(const DCBarReq& req, const std::string& code, int64_t end,
                                     std::vector<DCBarAns>* out, std::string* error)>;

// Cuts [*start, *end] (in units of 1/scale second: 1 for the ends of bars, 1000 for tick times in
// milliseconds) to what code may answer (a dated futures contract's life, contract_life.h); false
// when nothing is left.
using LifeCut =
    std::function<bool(const std::string& code, int64_t* start, int64_t* end, int64_t scale)>;

// Makes the window [*start, *end] (seconds) of the ends of code's day bars that of their stamps
// plus dcbar::kDayBarEnd holding the same bars (dcbar::ToDayBarWindow with code's day ends).
using DayBarWindow = std::function<void(const std::string& code, int64_t* start, int64_t* end)>;

// The ticks of one code in [start, end] (milliseconds), ascending; false with a text on failure.
using TickSource = std::function<bool(const std::string& code, int64_t startMs, int64_t endMs,
                                      std::vector<DCTickAns>* out, std::string* error)>;

// The codes of a column request: the text of `length` bytes at `offset` (cut at the body's end
// and at a zero byte) split at ","; an empty text gives no code, empty pieces are kept.
std::vector<std::string> SplitCodes(const char* body, uint64_t size, uint64_t offset, uint64_t length);

// The sample block codes whose statistics "dc/block" serves (see README.md).
const std::vector<std::string>& BlockCodes();

class ColumnStore {
 public:
  ColumnStore() = default;
  ColumnStore(const ColumnStore&) = delete;
  ColumnStore& operator=(const ColumnStore&) = delete;

  // Each takes the request, the engine's clock in seconds (-1: no clamp) and the store it reads
  // with its state (a change of either drops the cached columns, whose memory stays mapped:
  // the caller names the state of the store by the change signal of its copy in memory,
  // store_memory.h, so an UPDATE of the store is seen as there); answers a new
  // message (item size of the layout, or error -1 with a text and no data). Never throw. Bars
  // and Ticks answer each code's bars or ticks within what life leaves of the window (null: the
  // whole window); daily bars those ended in it by dayWindow (null: each at 15:00 of its day).
  IRPCMessage* Bars(IRPCMessage* request, int64_t now, const std::string& store,
                    const BarSource& source, const LifeCut& life = nullptr,
                    const DayBarWindow& dayWindow = nullptr);
  IRPCMessage* Blocks(IRPCMessage* request, int64_t now, const std::string& store, const BarSource& source);
  IRPCMessage* Ticks(IRPCMessage* request, int64_t now, const std::string& store,
                     const TickSource& source, const LifeCut& life = nullptr);

 private:
  struct Series {
    bool known = false;           // the store holds the code
    size_t n = 0;
    int64_t shift = 0;            // a bar is complete at time + shift
    std::vector<int64_t> times;   // ticks: times in milliseconds, for the searches
    uint32_t* time = nullptr;
    float* cols[28] = {};         // data columns in the item's order
    float* cpu = nullptr;         // CPU-close: close with two spare elements after it
    int ncols = 0;
  };
  struct Pick {
    const Series* s = nullptr;
    size_t first = 0, n = 0;
  };

  void UseStore(const std::string& store);
  // The cached series of code in one unit (1 or 2), loaded on first use; null on failure.
  const Series* Base(const std::string& code, uint32_t unit, const BarSource& source, std::string* error);
  static Series MakeBarSeries(const std::vector<DCBarAns>& bars, int64_t shift);
  static Series MakeBlockSeries(const std::string& code, const std::vector<uint32_t>& days);
  static Series MakeTickSeries(const std::vector<DCTickAns>& ticks);
  static Pick Select(const Series* s, int64_t start, int64_t end, uint32_t count);
  static void PutItem(char* item, const std::string& code, const Pick& p, bool countMode, bool withCpu);

  std::mutex mu_;
  std::string store_;
  std::map<std::pair<std::string, uint32_t>, Series> bars_;  // (code, unit) -> series
  std::map<std::string, Series> blocks_;
  std::map<std::string, Series> ticks_;
};

}  // namespace dccol
