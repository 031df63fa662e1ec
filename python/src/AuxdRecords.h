// The wire records of the extended-data service and the request builders of its client.
//
// Every record is little-endian and packed: the structs below only fix sizes and offsets (checked
// by static assertions); the builders write the bytes with memcpy, because several 8-byte values
// stand at odd offsets. The builders are plain functions of their inputs, so the exact bytes can
// be tested without an engine or an interpreter.
//
// Texts go on the wire as their UTF-8 bytes. A fixed text field is zero-filled, then the text is
// copied up to its first zero byte; a text that exactly fills a field carries no terminator. A
// text longer than its field is refused (std::invalid_argument, ValueError in Python) rather than
// cut: the service would otherwise file the data under another name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tl::auxd {

// Python class ExDataAttr: describes one extended-data set.
struct ExDataAttr {
  int32_t lab_id = 0;
  std::string category;
  std::string name;
  uint32_t data_type = 0;
  uint32_t store_type = 0;
  uint32_t period_type = 0;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  std::string remark;  // sent only by an add, as a counted text
};

// Python class AddDataReq: options of an add. `name_st` is kept for Python code but not sent.
struct AddDataReq {
  std::string name_st;
  uint32_t add_step = 0;
};

constexpr size_t kTextField = 24;  // category and name
constexpr size_t kCodeField = 19;  // security code of a content query
constexpr size_t kSymbolEntry = 23;

#pragma pack(push, 1)
struct ExAttrBlock {
  int32_t lab_id;
  char category[kTextField];
  char name[kTextField];
  uint32_t data_type;
  uint32_t store_type;
  uint32_t period_type;
  uint64_t start_time;
  uint64_t end_time;
};

// Request of "qmxAuxd/getExRemark" and "qmxAuxd/getSymbolTable".
struct ExAttrQuery {
  char reserved[324];
  ExAttrBlock attr;
};

// Request of "qmxAuxd/getExData".
struct ExDataQuery {
  char reserved[256];
  char code[kCodeField];
  char reserved2[8];
  int64_t query1;
  int64_t query2;
  ExAttrBlock attr;
};

// Fixed part of a "qmxAuxd/addExData" request; the remark, the two joined lists and the data part
// follow it, and 15 zero bytes (plus N more in wrapped mode) close the body.
struct ExAddHead {
  uint32_t add_step;
  char reserved[256];
  ExAttrBlock attr;
  uint64_t data_len;
  uint64_t value_a;
  uint64_t value_b;
  uint64_t remark_len;
  uint64_t list1_len;
  uint64_t list2_len;
};

// First 16 bytes of a "qmxAuxd/getExData" answer.
struct ExDataHead {
  uint32_t count;
  uint32_t item_size;
  int64_t address;  // payload in the service's memory, valid while the answer lives; 0 = none
};

// Answer of "qmxAuxd/getSymbolTable": a table of count entries of 23 bytes.
struct ExSymbolAnswer {
  int64_t table;
  uint32_t count;
};
#pragma pack(pop)

static_assert(sizeof(ExAttrBlock) == 80);
static_assert(offsetof(ExAttrBlock, category) == 4 && offsetof(ExAttrBlock, name) == 28);
static_assert(offsetof(ExAttrBlock, data_type) == 52 && offsetof(ExAttrBlock, store_type) == 56);
static_assert(offsetof(ExAttrBlock, period_type) == 60 && offsetof(ExAttrBlock, start_time) == 64);
static_assert(offsetof(ExAttrBlock, end_time) == 72);
static_assert(sizeof(ExAttrQuery) == 404 && offsetof(ExAttrQuery, attr) == 324);
static_assert(sizeof(ExDataQuery) == 379 && offsetof(ExDataQuery, code) == 256);
static_assert(offsetof(ExDataQuery, query1) == 283 && offsetof(ExDataQuery, query2) == 291);
static_assert(offsetof(ExDataQuery, attr) == 299);
static_assert(sizeof(ExAddHead) == 388 && offsetof(ExAddHead, attr) == 260);
static_assert(offsetof(ExAddHead, data_len) == 340 && offsetof(ExAddHead, value_a) == 348);
static_assert(offsetof(ExAddHead, value_b) == 356 && offsetof(ExAddHead, remark_len) == 364);
static_assert(offsetof(ExAddHead, list1_len) == 372 && offsetof(ExAddHead, list2_len) == 380);
static_assert(sizeof(ExDataHead) == 16 && offsetof(ExDataHead, address) == 8);
static_assert(sizeof(ExSymbolAnswer) == 12 && offsetof(ExSymbolAnswer, count) == 8);

// Bytes that close every add request after its data part.
constexpr size_t kAddTail = 403 - sizeof(ExAddHead);

// Writes the 80-byte block of `attr` (its remark aside) at `out`.
// Throws std::invalid_argument when category or name is longer than 24 bytes.
void WriteAttrBlock(const ExDataAttr& attr, unsigned char* out);

// The 404-byte request of "qmxAuxd/getExRemark" and "qmxAuxd/getSymbolTable".
std::vector<unsigned char> BuildAttrQuery(const ExDataAttr& attr);

// The 379-byte request of "qmxAuxd/getExData". Throws std::invalid_argument for a code longer
// than 19 bytes or an over-long category or name.
std::vector<unsigned char> BuildDataQuery(const std::string& code, const ExDataAttr& attr, int64_t query1,
                                          int64_t query2);

// The texts of a list joined with "," (no separator after the last; an empty list gives "").
std::string JoinList(const std::vector<std::string>& items);

// The block of an add: `data` null means no data part (every data field 0); otherwise the `n`
// bytes at `data` are sent, raw or behind a 16-byte item head {the block's first 8 bytes (zero
// where the block is shorter), n}.
struct AddBlock {
  const unsigned char* data = nullptr;
  uint64_t n = 0;
  uint64_t value_a = 0;
  uint64_t value_b = 0;
  bool raw = false;
};

// Body size of an add request: 403 + R + L1 + L2, plus D in raw mode, plus D + N in wrapped mode
// (D = N + 16). Throws std::length_error when the size does not fit in memory.
size_t AddRequestSize(size_t remarkLen, size_t list1Len, size_t list2Len, const AddBlock& block);

// The whole "qmxAuxd/addExData" request. Throws std::invalid_argument for over-long texts.
std::vector<unsigned char> BuildAddRequest(const ExDataAttr& attr, const AddDataReq& req, const AddBlock& block,
                                           const std::vector<std::string>& list1,
                                           const std::vector<std::string>& list2);

// Reads the head of a content answer. False when the answer holds fewer than 16 bytes.
bool ReadDataHead(const void* data, size_t size, ExDataHead* head);

// Reads a symbol-table answer into its codes, in table order, each read up to its zero byte within
// its 23 bytes. False (and no codes) when the answer is shorter than 12 bytes or names no table
// while its count is not 0.
bool ReadSymbolTable(const void* data, size_t size, std::vector<std::string>* codes);

// Reads a remark answer: the text up to its first zero byte, within `size` bytes.
std::string ReadRemark(const void* data, size_t size);

}  // namespace tl::auxd
