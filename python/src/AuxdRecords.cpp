/*
 * Turns extended-data attributes, queries and add blocks into packed request bodies, and reads the
 * service's answers back into plain values. Each builder starts from a zero-filled vector and
 * writes at offsetof positions, so reserved bytes and unset fields go out as zero without being
 * written. All three request builders share WriteAttrBlock for the attributes. AddRequestSize
 * fixes the length of an add body and BuildAddRequest then writes by a running pointer without
 * further bounds checks, so a layout change must be made in both.
 */
#include "AuxdRecords.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace tl::auxd {
namespace {

// Writes exactly sizeof(T) bytes, so the argument's type must match the field's width; that is why
// the text lengths are cast to uint64_t before they are put.
template <typename T>
void Put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Copies `text` up to its first zero byte into a zero-filled field of `width` bytes.
void PutText(unsigned char* at, size_t width, const std::string& text, const char* what) {
  // The length is taken up to an embedded zero, so "ab\0cd" counts as 2 bytes and the width check
  // sees only those 2.
  const size_t len = ::strnlen(text.c_str(), text.size());
  if (len > width)
    throw std::invalid_argument(std::string(what) + " is " + std::to_string(len) + " bytes, the field holds " +
                                std::to_string(width));
  std::memset(at, 0, width);
  std::memcpy(at, text.data(), len);
}

size_t Add(size_t a, size_t b) {
  // Compares before adding, because a wrapped sum would allocate a body shorter than the bytes
  // written into it later.
  if (a > std::numeric_limits<size_t>::max() - b) throw std::length_error("extended-data request too large");
  return a + b;
}

}  // namespace

void WriteAttrBlock(const ExDataAttr& attr, unsigned char* out) {
  Put(out + offsetof(ExAttrBlock, lab_id), attr.lab_id);
  PutText(out + offsetof(ExAttrBlock, category), kTextField, attr.category, "category");
  PutText(out + offsetof(ExAttrBlock, name), kTextField, attr.name, "name");
  Put(out + offsetof(ExAttrBlock, data_type), attr.data_type);
  Put(out + offsetof(ExAttrBlock, store_type), attr.store_type);
  Put(out + offsetof(ExAttrBlock, period_type), attr.period_type);
  Put(out + offsetof(ExAttrBlock, start_time), attr.start_time);
  Put(out + offsetof(ExAttrBlock, end_time), attr.end_time);
}

std::vector<unsigned char> BuildAttrQuery(const ExDataAttr& attr) {
  std::vector<unsigned char> body(sizeof(ExAttrQuery), 0);
  WriteAttrBlock(attr, body.data() + offsetof(ExAttrQuery, attr));
  return body;
}

std::vector<unsigned char> BuildDataQuery(const std::string& code, const ExDataAttr& attr, int64_t query1,
                                          int64_t query2) {
  std::vector<unsigned char> body(sizeof(ExDataQuery), 0);
  PutText(body.data() + offsetof(ExDataQuery, code), kCodeField, code, "code");
  Put(body.data() + offsetof(ExDataQuery, query1), query1);
  Put(body.data() + offsetof(ExDataQuery, query2), query2);
  WriteAttrBlock(attr, body.data() + offsetof(ExDataQuery, attr));
  return body;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

size_t AddRequestSize(size_t remarkLen, size_t list1Len, size_t list2Len, const AddBlock& block) {
  // The fixed part is 388 + 15 = 403 bytes. With a 5-byte remark, a 3-byte first list and an empty
  // second one it is 411; a block of 100 bytes makes that 511 in raw mode and 411 + 100 + 16 + 100
  // = 627 in wrapped mode.
  size_t size = Add(Add(Add(sizeof(ExAddHead) + kAddTail, remarkLen), list1Len), list2Len);
  if (!block.data) return size;
  // Matters where size_t is narrower than 64 bits: the cast below would drop the high part of n.
  if (block.n > std::numeric_limits<size_t>::max()) throw std::length_error("extended-data block too large");
  const size_t n = static_cast<size_t>(block.n);
  if (block.raw) return Add(size, n);
  return Add(Add(Add(size, n), 16), n);  // D = N + 16, then N more bytes of zeros
}

std::vector<unsigned char> BuildAddRequest(const ExDataAttr& attr, const AddDataReq& req, const AddBlock& block,
                                           const std::vector<std::string>& list1,
                                           const std::vector<std::string>& list2) {
  const std::string joined1 = JoinList(list1);
  const std::string joined2 = JoinList(list2);
  const std::string& remark = attr.remark;
  std::vector<unsigned char> body(AddRequestSize(remark.size(), joined1.size(), joined2.size(), block), 0);
  unsigned char* p = body.data();
  Put(p + offsetof(ExAddHead, add_step), req.add_step);
  WriteAttrBlock(attr, p + offsetof(ExAddHead, attr));
  // The addition cannot wrap here, since AddRequestSize has already thrown for an n that large.
  const uint64_t d = block.data ? (block.raw ? block.n : block.n + 16) : 0;
  if (block.data) {
    Put(p + offsetof(ExAddHead, data_len), d);
    // Wrapped mode ignores the caller's value_a and repeats the data length: for n = 100 both
    // fields hold 116.
    Put(p + offsetof(ExAddHead, value_a), block.raw ? block.value_a : d);
    Put(p + offsetof(ExAddHead, value_b), block.value_b);
  }
  Put(p + offsetof(ExAddHead, remark_len), static_cast<uint64_t>(remark.size()));
  Put(p + offsetof(ExAddHead, list1_len), static_cast<uint64_t>(joined1.size()));
  Put(p + offsetof(ExAddHead, list2_len), static_cast<uint64_t>(joined2.size()));
  unsigned char* at = p + sizeof(ExAddHead);
  // The order must match the three length fields, as the texts carry no terminators and only the
  // lengths separate them. Unlike the fixed fields, these texts are sent by size(), embedded zero
  // bytes included.
  for (const std::string* s : {&remark, &joined1, &joined2}) {
    if (!s->empty()) std::memcpy(at, s->data(), s->size());
    at += s->size();
  }
  if (block.data) {
    const size_t n = static_cast<size_t>(block.n);
    if (!block.raw) {
      // Bounded by n so that a short block is not read past its end; for n = 5 the other three
      // bytes keep the vector's zeros.
      std::memcpy(at, block.data, n < 8 ? n : 8);
      Put(at + 8, block.n);
      at += 16;
    }
    // The pointer is not moved on after this copy: what remains of the body is the closing zeros
    // that AddRequestSize counted.
    if (n) std::memcpy(at, block.data, n);
  }
  return body;
}

// On false, head keeps whatever the caller had in it.
bool ReadDataHead(const void* data, size_t size, ExDataHead* head) {
  if (!data || size < sizeof(ExDataHead)) return false;
  std::memcpy(head, data, sizeof(ExDataHead));
  return true;
}

bool ReadSymbolTable(const void* data, size_t size, std::vector<std::string>* codes) {
  codes->clear();
  if (!data || size < sizeof(ExSymbolAnswer)) return false;
  ExSymbolAnswer answer;
  std::memcpy(&answer, data, sizeof answer);
  // Tested before the address, so an empty table with a null address is a success with no codes,
  // not a failure.
  if (answer.count == 0) return true;
  if (answer.table == 0) return false;
  // The answer carries an address, not the entries, so the table must stay readable in this
  // process until the loop has copied each code.
  const auto* table = reinterpret_cast<const char*>(static_cast<intptr_t>(answer.table));
  codes->reserve(answer.count);
  for (uint32_t i = 0; i < answer.count; ++i) {
    // Entries are fixed-width, so entry 2 starts at byte 46. Widening i first keeps the product
    // out of 32-bit arithmetic.
    const char* entry = table + static_cast<size_t>(i) * kSymbolEntry;
    codes->emplace_back(entry, ::strnlen(entry, kSymbolEntry));
  }
  return true;
}

std::string ReadRemark(const void* data, size_t size) {
  // A null answer gives the same empty string as an empty remark, so callers cannot tell the two
  // apart.
  if (!data) return std::string();
  const auto* text = static_cast<const char*>(data);
  return std::string(text, ::strnlen(text, size));
}

}  // namespace tl::auxd
