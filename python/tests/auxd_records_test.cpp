// The extended-data requests, byte for byte, and the readers of the answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "AuxdRecords.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace tl::auxd;

// Expected bytes are assembled here from literal offsets, independently of the record structs.
template <typename T>
void At(Bytes& b, size_t off, T v) {
  // A fatal assertion returns from this helper alone, not from the calling test. That is enough to
  // keep the copy below inside the buffer when an offset is wrong.
  ASSERT_LE(off + sizeof v, b.size());
  std::memcpy(b.data() + off, &v, sizeof v);
}
// Writes the characters without a terminator. The padding and the final zero come from the
// zero-filled buffer the caller starts with.
void AtText(Bytes& b, size_t off, const std::string& s) {
  ASSERT_LE(off + s.size(), b.size());
  std::memcpy(b.data() + off, s.data(), s.size());
}

// The numbers differ from each other, and each time is made of eight different bytes, so swapped
// fields, a wrong width or a wrong byte order all change the compared bytes.
ExDataAttr SampleAttr() {
  ExDataAttr a;
  a.lab_id = -7;
  a.category = "sample";
  a.name = "turnover";
  a.data_type = 1;
  a.store_type = 2;
  a.period_type = 3;
  a.start_time = 0x0102030405060708ULL;
  a.end_time = 0x1112131415161718ULL;
  a.remark = "换手率";
  return a;
}

// The block is 80 bytes: two 24-byte text fields at 4 and 28, then the numbers, with the last time
// ending at 72 + 8. The remark is not part of it; an add request carries that separately.
void ExpectAttrBlock(Bytes& b, size_t off, const ExDataAttr& a) {
  At(b, off, a.lab_id);
  AtText(b, off + 4, a.category);
  AtText(b, off + 28, a.name);
  At(b, off + 52, a.data_type);
  At(b, off + 56, a.store_type);
  At(b, off + 60, a.period_type);
  At(b, off + 64, a.start_time);
  At(b, off + 72, a.end_time);
}

TEST(AuxdRecords, AttrAndDataQueries) {
  const ExDataAttr a = SampleAttr();
  // 324 bytes that must stay zero plus the 80-byte attribute block.
  Bytes want(404, 0);
  ExpectAttrBlock(want, 324, a);
  EXPECT_EQ(BuildAttrQuery(a), want);

  // The block now starts at 299, so the request ends at 299 + 80 = 379. The code starts at 256,
  // and the bytes between its end and 283 must be zero.
  want.assign(379, 0);
  AtText(want, 256, "600000.SH");
  At(want, 283, int64_t{-5});  // 8-byte values at odd offsets
  At(want, 291, int64_t{1735660800000});
  ExpectAttrBlock(want, 299, a);
  EXPECT_EQ(BuildDataQuery("600000.SH", a, -5, 1735660800000), want);

  const std::string code19(19, 'C');  // fills the field, the next byte stays reserved
  EXPECT_EQ(BuildDataQuery(code19, a, 0, 0)[274], 'C');
  EXPECT_EQ(BuildDataQuery(code19, a, 0, 0)[275], 0);
  // One character more is refused rather than cut, since a shortened code would name another
  // security.
  EXPECT_THROW(BuildDataQuery(std::string(20, 'C'), a, 0, 0), std::invalid_argument);
}

TEST(AuxdRecords, TextFieldsFillOrAreRefused) {
  ExDataAttr a;
  a.category = std::string(23, 'x');
  Bytes q = BuildAttrQuery(a);
  EXPECT_EQ(q[324 + 4 + 22], 'x');
  EXPECT_EQ(q[324 + 4 + 23], 0);  // zero-terminated
  a.category = std::string(24, 'y');
  a.name = std::string(24, 'z');
  q = BuildAttrQuery(a);
  EXPECT_EQ(q[324 + 4 + 23], 'y');  // fills the field, no terminator
  EXPECT_EQ(q[324 + 28], 'z');
  // The explicit length keeps the embedded zero byte in the string; built from the literal alone
  // it would already end at "ab" and prove nothing.
  a.category = std::string("ab\0cd", 5);  // copied up to its first zero byte
  q = BuildAttrQuery(a);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q[328]), 5), std::string("ab\0\0\0", 5));
  // The first pass makes the category one byte too long, the second the name. Both builders have
  // to refuse either one.
  for (int which = 0; which < 2; ++which) {
    ExDataAttr bad;
    (which ? bad.name : bad.category) = std::string(25, 'q');
    EXPECT_THROW(BuildAttrQuery(bad), std::invalid_argument);
    EXPECT_THROW(BuildAddRequest(bad, {}, {}, {}, {}), std::invalid_argument);
  }
}

TEST(AuxdRecords, AddRequests) {
  const ExDataAttr attr = SampleAttr();
  AddDataReq req;
  req.add_step = 9;
  // The expected bytes have no place for this text, so a builder that wrote it would fail the
  // comparison.
  req.name_st = "never sent";
  const unsigned char block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<std::string> abc = {"a", "b", "c"}, none, two = {"x1", "y22"};
  const size_t R = attr.remark.size();

  // The lists are held by reference, so the vectors above must outlive the table. With block size
  // 10, the wrapped case expects 16 + 10 = 26 at both 340 and 348, replacing value_a, while
  // value_b stays 2. Without a block all three numbers are 0, although n is still 10.
  struct Case {
    const char* what;
    const unsigned char* data;
    bool raw;
    const std::vector<std::string>& l1;
    const std::vector<std::string>& l2;
    std::string j1, j2;
    uint64_t d, a, b;  // offsets 340, 348, 356
    size_t extra;      // bytes beyond 403 + R + L1 + L2
  } cases[] = {
      {"address 0", nullptr, true, abc, two, "a,b,c", "x1,y22", 0, 0, 0, 0},
      {"address 0 wrapped", nullptr, false, none, none, "", "", 0, 0, 0, 0},
      {"raw", block, true, abc, none, "a,b,c", "", 10, 5, 2, 10},
      {"wrapped", block, false, none, two, "", "x1,y22", 26, 26, 2, 26 + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddBlock blk;
    blk.data = c.data;
    blk.n = 10;
    blk.value_a = 5;
    blk.value_b = 2;
    blk.raw = c.raw;
    const size_t L1 = c.j1.size(), L2 = c.j2.size();
    // The fixed part and texts end at 388 + R + L1 + L2, which leaves 15 zero bytes after a raw
    // block. A wrapped one is followed by 25, because its extra is 26 + 10 while 26 bytes are
    // written.
    Bytes want(403 + R + L1 + L2 + c.extra, 0);
    At(want, 0, uint32_t{9});
    ExpectAttrBlock(want, 260, attr);
    At(want, 340, c.d);
    At(want, 348, c.a);
    At(want, 356, c.b);
    At(want, 364, uint64_t{R});
    At(want, 372, uint64_t{L1});
    At(want, 380, uint64_t{L2});
    AtText(want, 388, attr.remark);
    AtText(want, 388 + R, c.j1);
    AtText(want, 388 + R + L1, c.j2);
    size_t at = 388 + R + L1 + L2;
    if (c.data && !c.raw) {
      std::memcpy(&want[at], block, 8);  // item head: the block's first 8 bytes, then N
      At(want, at + 8, uint64_t{10});
      at += 16;
    }
    if (c.data) std::memcpy(&want[at], block, 10);
    EXPECT_EQ(BuildAddRequest(attr, req, blk, c.l1, c.l2), want);
  }
}

// The item head takes eight bytes from the block, but this block has three, so the builder must
// stop at the block's end and fill with zeros. The size is 403 + (16 + 3) + 3, and with no remark
// or lists the item starts at 388.
TEST(AuxdRecords, WrappedHeadOfAShortBlockIsZeroPadded) {
  const unsigned char three[3] = {7, 8, 9};
  AddBlock blk;
  blk.data = three;
  blk.n = 3;
  const Bytes body = BuildAddRequest({}, {}, blk, {}, {});
  ASSERT_EQ(body.size(), 403u + 19 + 3);
  const Bytes head(body.begin() + 388, body.begin() + 404);
  EXPECT_EQ(head, (Bytes{7, 8, 9, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(body.begin() + 404, body.begin() + 407), (Bytes{7, 8, 9}));
}

TEST(AuxdRecords, AnswerReaders) {
  ExDataHead head{};
  // Little-endian: a 4-byte count, a 4-byte item size and an 8-byte address, where 0x10, 0x20
  // reads as 0x2010. One byte less is refused.
  unsigned char raw[16] = {3, 0, 0, 0, 12, 0, 0, 0, 0x10, 0x20, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(ReadDataHead(raw, 15, &head));
  EXPECT_FALSE(ReadDataHead(nullptr, 16, &head));
  ASSERT_TRUE(ReadDataHead(raw, 16, &head));
  EXPECT_EQ(head.count, 3u);
  EXPECT_EQ(head.item_size, 12u);
  EXPECT_EQ(head.address, 0x2010);

  // Entries lie 23 bytes apart with nothing between them. The middle one is full, so a reader
  // looking for a zero byte would run on into the third code.
  char table[3 * 23] = {};
  std::memcpy(table, "000001.SZ", 9);
  std::memset(table + 23, 'A', 23);  // an entry without a terminator ends at its width
  std::memcpy(table + 46, "600000.SH", 9);
  // The answer holds the table's address, not its text, followed by the count. The table therefore
  // has to stay alive while the answer is read.
  unsigned char answer[12];
  const int64_t address = reinterpret_cast<intptr_t>(table);
  std::memcpy(answer, &address, 8);
  const uint32_t count = 3;
  std::memcpy(answer + 8, &count, 4);
  std::vector<std::string> codes;
  ASSERT_TRUE(ReadSymbolTable(answer, 12, &codes));
  EXPECT_EQ(codes, (std::vector<std::string>{"000001.SZ", std::string(23, 'A'), "600000.SH"}));
  // A refused answer also empties the list, so the three codes of the previous read cannot be
  // taken for its result.
  EXPECT_FALSE(ReadSymbolTable(answer, 11, &codes));
  EXPECT_TRUE(codes.empty());
  std::memset(answer, 0, 8);  // no table but a count
  EXPECT_FALSE(ReadSymbolTable(answer, 12, &codes));
  std::memset(answer + 8, 0, 4);  // no table, count 0: an empty list
  EXPECT_TRUE(ReadSymbolTable(answer, 12, &codes));
  EXPECT_TRUE(codes.empty());

  EXPECT_EQ(ReadRemark("换手率\0tail", 20), "换手率");
  EXPECT_EQ(ReadRemark("abcdef", 3), "abc");  // no terminator within the answer
  EXPECT_EQ(ReadRemark(nullptr, 0), "");
}

}  // namespace
