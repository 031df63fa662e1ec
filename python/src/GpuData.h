// The columnar containers of the bulk loaders: per-security lists of the addresses of 4-byte
// columns that the data-center service keeps in this process (prices, volumes and statistics as
// 32-bit floats, times as unsigned 32-bit seconds). Entry i of every list belongs to the i-th item
// of the service's answer; `stock_idx` maps a code to its position (the later one when a code
// occurs twice). The containers own their lists only: the column memory belongs to the service,
// which keeps it until the process ends; nothing here frees or copies it. Filled once by the
// loader that made them, then only read; no lock (the calling Python thread only).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tl {

using AddrList = std::vector<uint64_t>;

struct GPUBarData {
  AddrList open, close, low, high, volume, money, pre_close;
  AddrList status, open_interest;                   // filled by no loader
  std::vector<int64_t> time_ptr;                    // time column addresses
  std::vector<std::vector<int64_t>> times_arr;      // filled by no loader (room reserved)
  std::vector<void*> c_time_ptr;                    // time column addresses as pointers
  std::vector<std::string> stocks;                  // codes in answer order
  std::vector<uint64_t> count;                      // bars of each security
  std::vector<uint32_t> index_store;                // the service's index word, passed through
  std::vector<uint64_t> cpu_close;                  // CPU-close column addresses
  std::vector<int64_t> cpu_close_ptr;               // the same addresses
  std::vector<int64_t> aux_ptr;                     // filled by no loader
  std::unordered_map<std::string, uint64_t> stock_idx;
  uint64_t max_size = 0;                            // largest entry of `count`
};

// The fifteen block-statistic columns, in item order.
#define TL_BLOCK_COLUMNS(X) \
  X(close) X(fsl) X(lzts) X(ztjs) X(xdjs) X(dtjs) X(avg_close) X(zd) X(zdf) X(zsz) X(pe) X(ttm) X(zjlr) X(szjs) X(lzg_id)

struct GPUBlockData {
#define TL_MEMBER(name) AddrList name;
  TL_BLOCK_COLUMNS(TL_MEMBER)
#undef TL_MEMBER
  std::vector<int64_t> time_ptr;
  std::vector<std::vector<int64_t>> times_arr;  // never filled (room reserved)
  std::vector<void*> c_time_ptr;
  std::vector<std::string> stocks;
  std::vector<uint64_t> count;
  std::vector<uint32_t> idx_store;
  std::vector<float*> cpu_close;  // read through by the `cpu_close` property (null: None)
  std::vector<int64_t> cpu_close_ptr;
  std::vector<int64_t> aux_ptr;  // never filled
  std::unordered_map<std::string, uint64_t> stock_idx;
  uint64_t max_size = 0;
};

// The 28 tick columns, in item order.
#define TL_TICK_COLUMNS(X)                                                                            \
  X(open) X(current) X(high) X(low) X(volume) X(money) X(a1_v) X(a2_v) X(a3_v) X(a4_v) X(a5_v) X(a1_p) \
  X(a2_p) X(a3_p) X(a4_p) X(a5_p) X(b1_v) X(b2_v) X(b3_v) X(b4_v) X(b5_v) X(b1_p) X(b2_p) X(b3_p)      \
  X(b4_p) X(b5_p) X(status) X(num_trades)

struct GPUTickData {
#define TL_MEMBER(name) AddrList name;
  TL_TICK_COLUMNS(TL_MEMBER)
#undef TL_MEMBER
  AddrList time;  // time column addresses (not visible from Python)
  std::vector<std::string> stocks;
  std::vector<uint64_t> count;
  std::vector<uint32_t> index_store;
  std::vector<int64_t> time_ptr;
  std::unordered_map<std::string, uint64_t> stock_idx;
  uint64_t max_size = 0;
};

}  // namespace tl
