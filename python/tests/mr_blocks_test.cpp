// The block functions over a recording handle (which blocks are asked, at which dates, with which
// base lists; how far member arrays are read) and the row builders; the sample's answers are
// checked from Python (test_market_rule_blocks.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeMrHandle.h"
#include "MrBlocks.h"
#include "platform/china_time.h"

namespace {

using namespace tl;

// Splits the number by decimal places, so 20240105 becomes year 2024, month 1, day 5, and gives
// midnight of that day in China time. The tests compare query times against this value exactly.
uint32_t U(int ymd) { return static_cast<uint32_t>(plat::FromChina(ymd / 10000, ymd / 100 % 100, ymd % 100, 0, 0)); }

// Zeroes the record first, so fields not set here read as 0. The copy stops one byte short of the
// field, which keeps a terminating zero even for an over-long code. The `delist` value goes into
// `GageRatio`, the field the row builders read a delisting date from.
SecInfo Sec(const char* code, uint32_t type = 1, int32_t delist = 0) {
  SecInfo s;
  std::memset(&s, 0, sizeof(s));
  std::strncpy(s.code, code, sizeof(s.code) - 1);
  s.SecurityType = type;
  s.GageRatio = delist;
  return s;
}

// Records every member query; answers with `answer` after filling the first `fill` slots (capped
// at the capacity) with its securities in turn.
class RecordingHandle : public FakeMrHandle {
 public:
  // One member query as it arrived. `base` is kept as a bare pointer, so a test can tell whether a
  // base list was passed but must not read through it after the call.
  struct Query {
    uint32_t blockId;
    std::string code;
    uint32_t time;
    SecInfo** base;
    uint32_t baseTime;
    bool operator==(const Query& o) const {
      return blockId == o.blockId && code == o.code && time == o.time && base == o.base && baseTime == o.baseTime;
    }
  };
  std::vector<Query> queries;
  std::vector<uint32_t> subBlockQueries;
  // The slots handed out by member queries point into this vector. Replace it before the first
  // query, since a later reallocation would leave those pointers dangling.
  std::vector<SecInfo> secs = {Sec("sh600000"), Sec("sz000001"), Sec("bj830799")};
  // Kept apart from `secs.size()` so that a test can report an empty or failed security table
  // while the handle still holds securities.
  int32_t tableCount = 3;
  int32_t answer = 0;  // < 0: a failed query
  bool fill = true;

  SecInfo* GetSecInfoList(MRERRINF*, int32_t* count, size_t, size_t* itemSize) override {
    *count = tableCount;
    *itemSize = sizeof(SecInfo);
    return secs.data();
  }
  // The query is recorded before the error check, so a refused one still shows up in `queries`.
  // The return value ignores `capacity`: with `answer` 50 and three slots the handle claims more
  // members than it wrote, which is what the walk tests rely on.
  int32_t GetBlockSecListByDate(MRERRINF* err, int32_t blockId, const char*, size_t, const char* code, size_t codeLen,
                                uint32_t time, SecInfo** out, uint32_t capacity, SecInfo** base, uint32_t baseTime,
                                size_t) override {
    queries.push_back({static_cast<uint32_t>(blockId), std::string(code, codeLen), time, base, baseTime});
    if (err->code != 0) return -1;  // as the handle does with an uncleared record
    if (fill)
      for (uint32_t i = 0; i < capacity; ++i) out[i] = &secs[i % secs.size()];
    return answer;
  }
  // Notes the request and answers null without touching `*count`, so a caller has to check the
  // pointer before it uses the count.
  Block** GetSubBlockList(MRERRINF*, int32_t* count, int32_t blockId, size_t) override {
    subBlockQueries.push_back(static_cast<uint32_t>(blockId));
    return nullptr;
  }
};

constexpr uint32_t kSh = 0xa5000001, kBj = 0xa5000002;

// Compares the queries as ordered lists, so {50, 49} must ask 0xa5000311 before 0xa5000211. An
// empty type list still asks one block. Type 16 settles the choice when present: adding 13, 20, 17
// or -3 changes nothing. A repeated type is not merged, so {13, 13} asks twice. For type 80, four
// of the five blocks are asked at date 0 and 0xa500021f at the caller's date.
TEST(HisAllSec, BlocksAndQueryDatesByTypeCodes) {
  const uint32_t d = U(20240105);
  struct Case {
    std::vector<int32_t> types;
    std::vector<std::pair<uint32_t, uint32_t>> queries;  // block id, query time
    bool indexes;
  } cases[] = {
      {{}, {{kSh, d}}, false},
      {{16, 13, 20}, {{kSh, d}, {kBj, d}}, false},
      {{13, 14}, {{0xa5000008, d}, {0xa5000009, d}}, false},
      {{39, 48, 49}, {{0xa5000e12, d}, {0xa5000111, d}}, false},
      {{50, 49}, {{0xa5000311, d}, {0xa5000211, d}}, false},
      {{80}, {{0xa500011f, 0}, {0xa500021f, d}, {0xa500031f, 0}, {0xa500041f, 0}, {0xa500051f, 0}}, false},
      {{13, 13}, {{0xa5000008, d}, {0xa5000008, d}}, false},
      {{-3, 16, 17}, {{kSh, d}, {kBj, d}}, false},
      {{64}, {}, true},
      {{15}, {}, false},
      {{96}, {}, false},
      {{112}, {}, false},
      {{17}, {}, false},  // 17 without 16, 32 and 65 name no block
      {{32, 65}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.types));
    // A fresh handle per case keeps the recorded lists from running together. Its default answer
    // of 0 members is enough here, because the returned securities are not looked at.
    RecordingHandle h;
    HisAllSecOf(MrRef{&h, {}}, d, c.types);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& q : h.queries) got.emplace_back(q.blockId, q.time);
    EXPECT_EQ(got, c.queries);
    EXPECT_EQ(h.subBlockQueries, c.indexes ? std::vector<uint32_t>{0xd0032200} : std::vector<uint32_t>{});
  }
  // Two futures requests ask the five blocks twice.
  EXPECT_EQ(HisAllSecBlockIds({80, 80}).size(), 10u);
}

// An id is asked when it fits 32 bits, and -1 goes out as 0xffffffff. The last case has 0xa5000004
// in its low 32 bits, so plain truncation would quietly query a real block; the call must ask
// nothing and return no codes.
TEST(HisAllSecForEx, QueryDateAndIdsBeyond32Bits) {
  const uint32_t d = U(20240105);
  struct Case {
    int64_t id;
    std::vector<std::pair<uint32_t, uint32_t>> queries;
  } cases[] = {
      {0xa500011f, {{0xa500011f, 0}}},
      {0xa500021f, {{0xa500021f, d}}},
      {0xa500051f, {{0xa500051f, 0}}},
      {0xa5000004, {{0xa5000004, d}}},
      {-1, {{0xffffffff, d}}},
      {int64_t{1} << 40, {}},
      {int64_t{0xa5000004} + (int64_t{1} << 32), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RecordingHandle h;
    // With one member per answer, an empty result shows that no query was made rather than that a
    // block was empty.
    h.answer = 1;
    const auto codes = HisAllSecForExOf(MrRef{&h, {}}, d, c.id);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& q : h.queries) got.emplace_back(q.blockId, q.time);
    EXPECT_EQ(got, c.queries);
    EXPECT_EQ(codes.size(), c.queries.empty() ? 0u : 1u);
  }
}

// A count beyond the array, or a negative one, never reads past the array or answers a failure
// with members; the array is sized by the security table.
TEST(MemberWalks, StopAtTheArrayAndRefuseNegativeCounts) {
  // `codes` is the smaller of the answer and the three slots, with negative answers counted as 0.
  // For 50 the walk has to stop at 3.
  struct Case {
    int32_t answer;
    size_t codes;
  } cases[] = {{-1, 0}, {-400, 0}, {0, 0}, {2, 2}, {3, 3}, {50, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RecordingHandle h;
    h.answer = c.answer;
    const MrRef mr{&h, {}};
    EXPECT_EQ(IndustryStockOf(mr, "123", 0).size(), c.codes);
    EXPECT_EQ(IndexStocksOf(mr, "sh000300", 0).size(), c.codes);
    EXPECT_EQ(HisAllSecForExOf(mr, 0, 0xa5000004).size(), c.codes);
    EXPECT_EQ(FetchBlockSecRows(mr, 0xa5000004, U(20240105)).size(), c.codes);
    // A negative count is an empty list for the four functions above, but `PartStocksOf` reports
    // it as a length error with this exact text.
    if (c.answer < 0) {
      try {
        PartStocksOf(mr, "江苏");
        ADD_FAILURE() << "no error";
      } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector too long");
      }
    } else {
      // For answers 3 and 50 the walk reaches all three securities and drops the third, giving 2;
      // for 0 and 2 the minimum leaves the count as it is.
      EXPECT_EQ(PartStocksOf(mr, "江苏").size(), std::min<size_t>(c.codes, 2));  // bj830799 left out
    }
    // These are single-date lookups, so no earlier member list may be passed along as a base.
    for (const auto& q : h.queries) EXPECT_EQ(q.base, nullptr);
  }
  // An empty security table asks with capacity 0 and reads nothing.
  RecordingHandle empty;
  // A negative table count must become capacity 0. Converted straight to unsigned it would be
  // 4294967295, and the fill loop would write far past the array. The answer of 5 then claims
  // members that were not written.
  empty.tableCount = -1;
  empty.answer = 5;
  EXPECT_TRUE(IndustryStockOf(MrRef{&empty, {}}, "1", 0).empty());
}

TEST(MemberWalks, FuturesBlocksAskedAtDateZeroKeepOnlyLiveContracts) {
  RecordingHandle h;
  // The last argument is the delisting field. The first contract carries 20240119, the others 0
  // and -1, so the filter meets a set date, an unset one and a negative one.
  h.secs = {Sec("zjIF2401", 80, 20240119), Sec("gqSI2409", 80, 0), Sec("gqLC2409", 80, -1)};
  h.answer = 3;
  const MrRef mr{&h, {}};
  std::vector<std::string> codes;
  // Block 0xa500051f is asked at date 0, so its answer is filtered afterwards. zjIF2401 is dropped
  // although 20240119 lies after the requested 20240105: a positive delisting date is enough to
  // exclude it, without comparing it to the request.
  for (const SecRow& r : FetchBlockSecRows(mr, 0xa500051f, U(20240105))) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"gqSI2409", "gqLC2409"}));
  EXPECT_EQ(FetchBlockSecRows(mr, 0xa500021f, U(20240105)).size(), 3u);  // asked at the caller's date
}

// The type comes from the first argument, the member, while name and dates come from the second,
// the record. Type 17 is split by the code's prefix, sh to 13 and sz to 14, and has no value for
// other prefixes. The match is case-sensitive, so SH510300 gets none.
TEST(MemberRow, TypeSeventeenByMarketAndOtherTypesAsTheyStand) {
  struct Case {
    const char* code;
    uint32_t type;
    std::optional<int32_t> want;
  } cases[] = {{"sh510300", 17, 13}, {"sz159915", 17, 14}, {"bj830799", 17, std::nullopt},
               {"SH510300", 17, std::nullopt}, {"sh600000", 16, 16}, {"zjIF2401", 80, 80}, {"sh000300", 64, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Built with the default type 1, which no case expects, so a row that took its type from this
    // record would fail.
    SecInfo rec = Sec(c.code);
    rec.ListDate = 20120528;
    rec.GageRatio = 0;
    std::strcpy(rec.name, "样本");
    const SecRow row = MemberRow(Sec(c.code, c.type), rec);
    EXPECT_EQ(row.type, c.want);
    EXPECT_EQ(row.name, "样本");
    EXPECT_EQ(row.listDate, "20120528");
    EXPECT_EQ(row.delistDate, "0");
  }
}

// -1234.9 must give -1234, where rounding down would give -1235. NaN becomes 0 and values beyond
// the int64 range stop at its limits; both need handling before the conversion, because casting
// such a double to an integer is undefined in C++.
TEST(EtfRow, WeightTruncatedTowardZero) {
  struct Case {
    double weight;
    int64_t want;
  } cases[] = {{1234.9, 1234},
               {-0.5, 0},
               {-1234.9, -1234},
               {300.0, 300},
               {std::nan(""), 0},
               {1e300, std::numeric_limits<int64_t>::max()},
               {-1e300, std::numeric_limits<int64_t>::min()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight);
    ETFMember m;
    std::memset(&m, 0, sizeof(m));
    std::strcpy(m.sec_code, "sh600000");
    m.date = 20241231;
    m.sub_flag = 1;
    m.weight = c.weight;
    m.creation_cash = 12.5;
    m.pre_rate = 0.1;
    const EtfRow r = EtfRowOf(m);
    EXPECT_EQ(r.weight, c.want);
    EXPECT_EQ(r.secCode, "sh600000");
    EXPECT_EQ(r.date, 20241231u);
    EXPECT_EQ(r.subFlag, 1u);
    EXPECT_EQ(r.creationCash, 12.5);
    // 0.1 has no exact binary form, so a detour through float would change it and break this
    // equality; 12.5 would survive one.
    EXPECT_EQ(r.preRate, 0.1);
  }
}

// Leading white space is skipped and reading stops at the first character that is not a digit, so
// " 123x" gives 123. Text with no leading number is an invalid argument. The range is that of
// int32: 2147483647 passes and 2147483648 does not.
TEST(IndustryCode, ReadAsStoiWithItsOwnTexts) {
  struct Case {
    const char* text;
    int32_t want;
    const char* error;  // null: no error
  } cases[] = {{" 123x", 123, nullptr},
               {"\t-42", -42, nullptr},
               {"2147483647", 2147483647, nullptr},
               {"abc", 0, "invalid stoi argument"},
               {"", 0, "invalid stoi argument"},
               {"x123", 0, "invalid stoi argument"},
               {"2147483648", 0, "stoi argument out of range"},
               {"-2147483649", 0, "stoi argument out of range"},
               {"99999999999999999999999", 0, "stoi argument out of range"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.error) {
      EXPECT_EQ(ParseIndustryCode(c.text), c.want);
      continue;
    }
    // The two exception types are siblings under std::logic_error, so each needs its own handler.
    // The message text is what tells the cases apart.
    try {
      ParseIndustryCode(c.text);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The block asked is the number read.
  RecordingHandle h;
  IndustryStockOf(MrRef{&h, {}}, " 123x", 7);
  ASSERT_EQ(h.queries.size(), 1u);
  EXPECT_EQ(h.queries[0].blockId, 123u);
  EXPECT_EQ(h.queries[0].time, 7u);
}

// Each group carries its members to a later date; an earlier date, or a failed query, starts it
// afresh (a base list from a later date would answer the later members).
TEST(StockRanges, BaseListsOnlyForward) {
  RecordingHandle h;
  h.answer = 2;
  const MrRef mr{&h, {}};
  // Four dates times two groups make eight queries, date by date. "sh" is asked as block
  // 0xa5000004 with an empty code, while "sh000300" is asked as block 0 with the code itself.
  const auto r = StockRangesOf(mr, {"20240105", "20240110", "20240103", "20240110"}, {"sh", "sh000300"});
  ASSERT_EQ(h.queries.size(), 8u);
  // `base` states whether a list was passed, and `baseTime` the date that list belongs to. The
  // fourth date builds on 20240103, the date just before it in the request, and not on the earlier
  // query for 20240110 itself.
  struct Want {
    uint32_t block;
    const char* code;
    uint32_t time;
    bool base;
    uint32_t baseTime;
  } want[] = {{0xa5000004, "", U(20240105), false, 0},
              {0, "sh000300", U(20240105), false, 0},
              {0xa5000004, "", U(20240110), true, U(20240105)},
              {0, "sh000300", U(20240110), true, U(20240105)},
              {0xa5000004, "", U(20240103), false, 0},
              {0, "sh000300", U(20240103), false, 0},
              {0xa5000004, "", U(20240110), true, U(20240103)},
              {0, "sh000300", U(20240110), true, U(20240103)}};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.queries[i].blockId, want[i].block);
    EXPECT_EQ(h.queries[i].code, want[i].code);
    EXPECT_EQ(h.queries[i].time, want[i].time);
    EXPECT_EQ(h.queries[i].base != nullptr, want[i].base);
    EXPECT_EQ(h.queries[i].baseTime, want[i].baseTime);
  }
  // One key per date text, each code once.
  ASSERT_EQ(r.size(), 3u);
  // 20240110 is requested twice and both groups answer with the same two securities, so eight hits
  // have to fold into two codes.
  for (const auto& [date, codes] : r) EXPECT_EQ(codes, (std::vector<std::string>{"sh600000", "sz000001"})) << date;

  RecordingHandle failing;
  failing.answer = -1;
  // The second date is later, so it would normally get a base list; the failed first query leaves
  // none to carry. The failures themselves do not throw.
  StockRangesOf(MrRef{&failing, {}}, {"20240105", "20240110"}, {"hs"});
  ASSERT_EQ(failing.queries.size(), 2u);
  EXPECT_EQ(failing.queries[1].base, nullptr);
  EXPECT_EQ(failing.queries[1].baseTime, 0u);
  EXPECT_THROW(StockRangesOf(MrRef{&failing, {}}, {"2024-13-45"}, {"hs"}), std::invalid_argument);
}

// A small classification: root 0xd0030600 with two level-1 blocks, one level-2, one level-3.
struct TreeHandle : FakeMrHandle {
  // `roots`, `secBlocks` and the child links point at these members, so a copy of the handle would
  // still refer to the original's blocks. The empty braces zero the records, which leaves unused
  // child slots null.
  Block l1a{}, l1b{}, l2{}, l3{}, other{};
  Block* roots[2] = {&l1a, &l1b};
  // `other` comes first and lies outside the tree, so a lookup has to pass over it and go on to
  // `l3`.
  Block* secBlocks[2] = {&other, &l3};
  int subBlockCalls = 0;
  TreeHandle() {
    auto set = [](Block& b, int32_t id, int32_t type, const char* name, int32_t date) {
      b.id = id;
      b.type = type;
      std::strcpy(b.name, name);
      b.date = date;
    };
    set(l1a, 0x06000011, 6, "电力设备", 20140101);
    set(l1b, 0x06000012, 6, "银行", 20140102);
    set(l2, 0x07001601, 7, "电池", 20140103);
    set(l3, 0x08160101, 8, "锂电池", 20140104);
    set(other, 0x0c000032, 12, "江苏", 20000101);
    l1a.children[0] = &l2;
    l1a.childCount = 1;
    l2.children[0] = &l3;
    l2.childCount = 1;
    l1b.childCount = 5000;  // a count beyond the record's slots, all null
  }
  // Answers for one root and gives null for any other, which leaves that other tree without
  // children. The counter shows whether the trees were fetched again.
  Block** GetSubBlockList(MRERRINF*, int32_t* count, int32_t blockId, size_t) override {
    ++subBlockCalls;
    if (static_cast<uint32_t>(blockId) != kSwRootBlock) return nullptr;
    *count = 2;
    return roots;
  }
  Block** GetSecBlockList(MRERRINF*, const char* code, size_t len, int32_t* count, size_t) override {
    if (std::string(code, len) != "sz300750") return nullptr;
    *count = 2;
    return secBlocks;
  }
  // Failure is signalled through the error record alone: the return value is 0 for "xx" as well,
  // so a caller must check `err->code`.
  int32_t GetFirstStatusTime(MRERRINF* err, const char* code, size_t len, StatusCond*, int32_t) override {
    if (std::string(code, len) == "xx") {
      err->code = -1;
      std::strcpy(err->msg, "not find: xx");
    }
    return 0;
  }
};

TEST(IndustryTrees, LevelsPathsAndOneCopy) {
  TreeHandle h;
  // The first call asks for two roots, hence two sub-block calls; the second must be served from
  // the trees already built.
  const IndustryTrees& trees = ProcessIndustryTrees(&h);
  EXPECT_EQ(h.subBlockCalls, 2);
  ProcessIndustryTrees(&h);
  EXPECT_EQ(h.subBlockCalls, 2);  // built once
  EXPECT_TRUE(trees.at("zx").children.empty());
  EXPECT_EQ(trees.at("sw").level, kIndustryRootLevel);

  // Joins name and date, so one comparison covers the order, the names and the dates of a level.
  auto names = [&](const std::string& level) {
    std::vector<std::string> out;
    for (const IndustryRow& r : IndustryListOf(trees, level)) out.push_back(r.nameBytes + "@" + std::to_string(r.date));
    return out;
  };
  EXPECT_EQ(names("sw_l1"), (std::vector<std::string>{"电力设备@20140101", "银行@20140102"}));
  EXPECT_EQ(names("sw_l3"), (std::vector<std::string>{"锂电池@20140104"}));
  // Level names are matched with case, and an unknown level gives an empty list rather than an
  // error.
  EXPECT_TRUE(names("SW_L1").empty());
  EXPECT_TRUE(names("sw_l4").empty());
  EXPECT_TRUE(names("zx_l1").empty());
  // A row's code is the block id in decimal, so 0x07001601 becomes "117446145".
  EXPECT_EQ(IndustryListOf(trees, "sw_l2").at(0).code, std::to_string(0x07001601u));
  std::vector<IndustryPathEntry> path;
  ASSERT_TRUE(FindIndustryPath(trees.at("sw"), 0x08160101, path));
  // The path includes the root, so a level-3 block gives four entries: sw, 电力设备, 电池 and 锂电池.
  ASSERT_EQ(path.size(), 4u);
  EXPECT_EQ(path[0].name, "sw");
  EXPECT_EQ(path[3].level, 8);
  // `path` still holds the four entries of the search before, and a failed search must leave it
  // empty.
  EXPECT_FALSE(FindIndustryPath(trees.at("sw"), 0x0c000032, path));
  EXPECT_TRUE(path.empty());

  // The repeated code folds into one key, giving two. sh600000 has no blocks but keeps its key
  // with an empty map, so callers can look up a requested code without a missing-key error.
  const IndustryBySecurity r = IndustryBySecurityOf(MrRef{&h, {}}, trees, {"sz300750", "sh600000", "sz300750"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.at("sh600000").empty());
  const auto& levels = r.at("sz300750");
  // The handle lists just the level-3 block for this security; levels 1 and 2 are filled in from
  // its path through the tree. The root and the unrelated block add no entry.
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels.at("sw_l1").nameBytes, "电力设备");
  EXPECT_EQ(levels.at("sw_l2").nameBytes, "电池");
  EXPECT_EQ(levels.at("sw_l3").code, std::to_string(0x08160101u));
  try {
    // One failing code makes the whole call throw with the handle's message, even though the code
    // before it was resolved.
    IndustryBySecurityOf(MrRef{&h, {}}, trees, {"sz300750", "xx"});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not find: xx");
  }
}

}  // namespace
