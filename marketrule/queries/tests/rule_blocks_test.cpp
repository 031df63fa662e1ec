// Members of the rule-defined blocks: the membership test on its own (a table of rules and
// securities), and the members the sample installation gives those blocks when it loads for the
// application types 0, 2 and 6, as the block queries answer them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/tests/test_support.h"
#include "marketrule/loaders/tests/sample_support.h"
#include "marketrule/queries/rule_blocks.h"

namespace {

using mrtest::Clear;

// Collects the codes of the first n entries into a set, so order and repeats do not matter to the
// comparisons. Null entries are skipped, and a zero or negative n gives an empty set because the
// loop never runs.
std::set<std::string> Codes(SecInfo* const* list, int64_t n) {
  std::set<std::string> s;
  for (int64_t i = 0; i < n; ++i)
    if (list[i]) s.insert(list[i]->code);
  return s;
}

// A handle on the sample installation, made through the exported entry as a caller makes it. The
// base date fixes the futures contracts a type-6 handle generates (those of 2024-01-02).
class SampleHandle {
 public:
  // Loads at construction and asserts nothing: a failed load shows only through h() and err(), so
  // each test checks both before it queries. Passing another dbDir points both the database and
  // the finance path at it, which lets a test load an edited copy of the data.
  explicit SampleHandle(int32_t appType, const std::string& dbDir = mrsample::DbDir()) {
    // Zeroed first, so every request field not set below reaches the load as zero.
    std::memset(&req_, 0, sizeof(req_));
    std::strncpy(req_.RuleFilePath, mrsample::RuleDir().c_str(), 255);
    std::strncpy(req_.DbFilePath, dbDir.c_str(), 255);
    std::strncpy(req_.UserPath, user_.sub("user").c_str(), 255);
    std::strncpy(req_.FinanceFilePath, dbDir.c_str(), 255);
    req_.BaseDate = 20240102;
    h_ = InitHandleMarketRuleV2(Clear(&err_), &req_, sizeof(req_), appType, std::malloc, std::free);
  }
  // The load may have given no handle, hence the null check. The body runs before the members are
  // destroyed, so the handle is gone before user_, whose directory it was given as its user path.
  ~SampleHandle() {
    if (h_) h_->Destroy(1);
  }
  IMrHandle* h() const { return h_; }
  const MRERRINF& err() const { return err_; }

  // Asks for the block's undated member list and copies the codes out. A null answer becomes an
  // empty set, so a refused query and an empty block look the same here; tests that need the
  // difference check the error themselves.
  std::set<std::string> Members(int32_t blockId) const {
    MRERRINF e{};
    int32_t n = 0;
    SecInfo** m = h_->GetBlockSecList(&e, blockId, nullptr, 0, nullptr, 0, &n, sizeof(SecInfo));
    return m ? Codes(m, n) : std::set<std::string>{};
  }
  // The reverse lookup of Members: the blocks one code belongs to, at most 200 of them. A negative
  // count leaves the set empty.
  std::set<uint32_t> BlocksOf(const std::string& code) const {
    MRERRINF e{};
    Block* out[200];
    int32_t n = h_->GetSecBlocks(&e, code.c_str(), code.size(), 0, out, 200, sizeof(Block));
    std::set<uint32_t> s;
    // Block ids such as 0xA5000001 have the top bit set and are negative as int32_t. Casting back
    // to unsigned makes them comparable with the constants below.
    for (int32_t i = 0; i < n; ++i) s.insert(static_cast<uint32_t>(out[i]->id));
    return s;
  }

 private:
  mrtest::TempDir user_;
  INITREQ req_;
  MRERRINF err_;
  IMrHandle* h_ = nullptr;
};

// ---- the membership test -------------------------------------------------------------------

constexpr uint32_t kSh = ('s' << 8) | 'h';
// Two letters packed with the first in the high byte: "sz" is 0x737A and "sh" is 0x7368.
constexpr uint32_t kSz = ('s' << 8) | 'z';

// A rule and a security that meet each other as built, so that a case can change one thing and see
// whether that alone decides. The rule holds pointers into the fixture's own markets array, so a
// copied fixture would still refer to the original's entries; build a new one instead.
struct MatchFixture {
  ExcgSecRule markets[3];
  BlockSecRule rule;
  SecInfo sec;
  // The zero fill must come first: it sets the list counts, status masks and link text that the
  // lines below leave alone, which is the state the "type listed for the market" case expects to
  // match.
  MatchFixture() {
    std::memset(this, 0, sizeof(*this));
    // sz: growth board only; sh: main board and STAR; a second sh rule admitting B shares.
    markets[0].market = kSz;
    markets[0].secTypes[0] = 0x13;
    markets[0].secTypeCount = 1;
    markets[1].market = kSh;
    markets[1].secTypes[0] = 0x10;
    markets[1].secTypes[1] = 0x12;
    markets[1].secTypeCount = 2;
    markets[2].market = kSh;
    markets[2].secTypes[0] = 0x11;
    markets[2].secTypeCount = 1;
    // The order matters: markets[1] comes before markets[2], both for sh, and one case relies on
    // the earlier one being the entry that counts.
    for (int i = 0; i < 3; ++i) rule.markets[i] = &markets[i];
    rule.marketCount = 3;
    std::strcpy(sec.code, "sh600000");
    sec.MarketId = kSh;
    sec.SecurityType = 0x10;
    sec.ExType = 0x1;
    sec.SubType = 0x1;
    // The status words are chosen for the mask cases below: ComStatus 0x1 shares no bit with 0x18
    // or 0x4, while UniStatus 0x3 shares a bit with 0x2 but none with 0x4 or 0x8.
    sec.ComStatus = 0x1;
    sec.UniStatus = 0x3;
  }
};

// Starts each case from a matching pair, applies one small edit and compares the verdict of
// RuleBlockMatches with the expected one.
TEST(RuleBlockMatch, EveryConditionOfTheRuleDecides) {
  struct Case {
    const char* what;
    void (*edit)(MatchFixture&);
    bool member;
  };
  // Required masks need one common bit, not all: ComStatus 0x9 against 0x18 leaves 0x8 and passes,
  // while 0x1 leaves 0 and fails. Excluded masks reject on one common bit: 0x5 against 0x4 leaves
  // 0x4, so the security is out. The type 0x11 case fails although markets[2] lists it, because
  // markets[1] is the first sh entry and does not.
  const Case cases[] = {
      {"type listed for the market", [](MatchFixture&) {}, true},
      {"rule with a link text", [](MatchFixture& f) { std::strcpy(f.rule.link_id, "34|000300"); }, false},
      {"no market rule of the security's market", [](MatchFixture& f) { f.sec.MarketId = ('b' << 8) | 'j'; }, false},
      {"type not listed", [](MatchFixture& f) { f.sec.SecurityType = 0x13; }, false},
      {"only the first market rule of the market counts", [](MatchFixture& f) { f.sec.SecurityType = 0x11; }, false},
      {"empty type list admits any type",
       [](MatchFixture& f) { f.markets[1].secTypeCount = 0; f.sec.SecurityType = 0x40; }, true},
      {"extended type listed",
       [](MatchFixture& f) { f.markets[1].secExTypes[0] = 1; f.markets[1].secExTypeCount = 1; }, true},
      {"extended type not listed",
       [](MatchFixture& f) { f.markets[1].secExTypes[0] = 2; f.markets[1].secExTypeCount = 1; }, false},
      {"sub-type not listed",
       [](MatchFixture& f) { f.markets[1].subTypes[0] = 4; f.markets[1].subTypeCount = 1; }, false},
      {"misc list holds the type",
       [](MatchFixture& f) { f.markets[1].miscTypes[0] = 0x10; f.markets[1].miscTypeCount = 1; }, true},
      {"misc list without the type",
       [](MatchFixture& f) { f.markets[1].miscTypes[0] = 255; f.markets[1].miscTypeCount = 1; }, false},
      {"required status bit missing", [](MatchFixture& f) { f.markets[1].includeComStatus = 0x18; }, false},
      {"one of the required status bits set",
       [](MatchFixture& f) { f.markets[1].includeComStatus = 0x18; f.sec.ComStatus = 0x9; }, true},
      {"required second-word bit missing", [](MatchFixture& f) { f.markets[1].includeUniStatus = 0x4; }, false},
      {"excluded status bit set",
       [](MatchFixture& f) { f.markets[1].excludeComStatus = 0x4; f.sec.ComStatus = 0x5; }, false},
      {"excluded second-word bit set", [](MatchFixture& f) { f.markets[1].excludeUniStatus = 0x2; }, false},
      {"excluded bits not set",
       [](MatchFixture& f) { f.markets[1].excludeComStatus = 0x4; f.markets[1].excludeUniStatus = 0x8; }, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one edit from leaking into the next.
    MatchFixture f;
    c.edit(f);
    EXPECT_EQ(RuleBlockMatches(&f.rule, &f.sec), c.member) << c.what;
  }
  // Either pointer may be null, and the answer is then no match.
  MatchFixture f;
  EXPECT_FALSE(RuleBlockMatches(nullptr, &f.sec));
  EXPECT_FALSE(RuleBlockMatches(&f.rule, nullptr));
}

// ---- members on the sample installation ----------------------------------------------------------

constexpr uint32_t kHsA = 0xA5000001, kBjA = 0xA5000002, kHsGroup = 0xA5000003, kShA = 0xA5000004,
                   kSzA = 0xA5000005, kGem = 0xA500000B, kStar = 0xA500000C, kHsMain = 0xA500000D,
                   kEtf = 0xA5000111, kZjFut = 0xA500011F, kSqFut = 0xA500021F, kDsFut = 0xA500031F,
                   kZsFut = 0xA500041F, kGqFut = 0xA500051F, kIndexes = 0xA0000021;
// The blocks whose answers are compared between queries and across a reload. No fixed member count
// is attached here, so an id can be added without knowing how many members the sample gives it.
const uint32_t kRuleBlocks[] = {kHsA, kBjA, kHsGroup, kShA, kSzA, kGem, kStar, kHsMain, 0xA500010E, kEtf,
                                kZjFut, kSqFut, kDsFut, kZsFut, kGqFut, kIndexes, 0xA0000003};
// The blocks whose union must equal the futures list of a type-6 handle.
const uint32_t kFuturesBlocks[] = {kZjFut, kSqFut, kDsFut, kZsFut, kGqFut};

// One bit for each application type, so a table row can name several: kT0 | kT2 is 3, which has no
// bit in common with kT6 (4), and a type-6 run skips that row.
constexpr int kT0 = 1, kT2 = 2, kT6 = 4;
// Anything other than 0 and 2 maps to the type-6 bit, so a new value in the instantiation at the
// end needs its own bit here.
int TypeBit(int32_t appType) { return appType == 0 ? kT0 : appType == 2 ? kT2 : kT6; }

class SampleRuleBlocks : public ::testing::TestWithParam<int32_t> {};

// Checks each row in both directions, from the code to its blocks and from the block to its
// members, so the two indexes cannot drift apart unnoticed.
TEST_P(SampleRuleBlocks, SecuritiesJoinTheBlocksTheirRulesName) {
  SampleHandle s(GetParam());
  ASSERT_NE(s.h(), nullptr);
  ASSERT_EQ(s.err().code, 0) << s.err().msg;
  struct Case {
    int types;
    const char* code;
    uint32_t block;
    bool member;
  };
  // The types column limits a row to the loads that hold the code: stocks, funds and indexes for 0
  // and 2, continuous codes for 2 and 6, dated contracts such as zjIF2401 for 6 alone. Rows with
  // false matter as much, since they catch a rule that admits too much.
  const Case cases[] = {
      {kT0 | kT2, "sh600000", kHsA, true},    {kT0 | kT2, "sh600000", kHsGroup, true},
      {kT0 | kT2, "sh600000", kShA, true},    {kT0 | kT2, "sh600000", kSzA, false},
      {kT0 | kT2, "sh600000", kHsMain, true}, {kT0 | kT2, "sh688001", kStar, true},
      {kT0 | kT2, "sh688001", kHsMain, false}, {kT0 | kT2, "sz300750", kSzA, true},
      {kT0 | kT2, "sz300750", kGem, true},    {kT0 | kT2, "sz300750", kShA, false},
      {kT0 | kT2, "bj830799", kBjA, true},    {kT0 | kT2, "bj830799", kHsA, false},
      {kT0 | kT2, "sh510300", kEtf, true},    {kT0 | kT2, "sh510300", kHsA, false},
      {kT0 | kT2, "sh000300", kIndexes, true}, {kT0 | kT2, "sh000300", kHsA, false},
      {kT0 | kT2, "sh000300", kHsGroup, false}, {kT0 | kT2, "sh000300", kShA, false},
      {kT0 | kT2, "sh600087", kHsA, true},    // delisted: a member; the dated list decides by date
      // Continuous codes keep their futures type and join their exchange's block.
      {kT2 | kT6, "zjIFL8", kZjFut, true},    {kT2 | kT6, "zjIFL8", kSqFut, false},
      {kT2 | kT6, "sqagl9", kSqFut, true},    {kT2 | kT6, "dsil7", kDsFut, true},
      {kT2 | kT6, "zsSRL8", kZsFut, true},    {kT2 | kT6, "gqlcl8", kGqFut, true},
      {kT2, "zjIF", kZjFut, true},
      {kT6, "zjIF2401", kZjFut, true},        {kT6, "zjIF2401", kSqFut, false},
      {kT6, "sqag2405", kSqFut, true},        {kT6, "dsi2401", kDsFut, true},
      {kT6, "zsAP401", kZsFut, true},         {kT6, "gqlc2401", kGqFut, true},
  };
  for (const Case& c : cases) {
    // A row for another application type would look up a code this load does not hold.
    if (!(c.types & TypeBit(GetParam()))) continue;
    std::set<uint32_t> blocks = s.BlocksOf(c.code);
    EXPECT_EQ(blocks.count(c.block) == 1, c.member) << c.code << " " << std::hex << c.block;
    EXPECT_EQ(s.Members(static_cast<int32_t>(c.block)).count(c.code) == 1, c.member)
        << c.code << " " << std::hex << c.block;
  }
  if (GetParam() == 6) {
    // No stock is loaded; the futures blocks hold every generated code.
    EXPECT_TRUE(s.Members(static_cast<int32_t>(kHsA)).empty());
  } else {
    // Compared as sets, so the two blocks must hold the same codes and not just equally many.
    EXPECT_EQ(s.Members(static_cast<int32_t>(kHsGroup)), s.Members(static_cast<int32_t>(kHsA)));
    EXPECT_EQ(s.Members(static_cast<int32_t>(kHsA)).size(), 12u);
  }
}

// Holds the other queries to the member list: copying the members out, counting them, and
// filtering them by flags must agree with what Members returns.
TEST_P(SampleRuleBlocks, CountsFiltersAndListsAnswerTheMembers) {
  const int32_t appType = GetParam();
  SampleHandle s(appType);
  ASSERT_NE(s.h(), nullptr);
  ASSERT_EQ(s.err().code, 0) << s.err().msg;
  IMrHandle* h = s.h();
  MRERRINF err{};
  std::vector<SecInfo> records(400);
  std::vector<void*> dst(400);
  // dst keeps the addresses of the elements of records, so records must not be resized after this.
  for (size_t i = 0; i < records.size(); ++i) dst[i] = &records[i];
  for (uint32_t id : kRuleBlocks) {
    const int32_t block = static_cast<int32_t>(id);
    const size_t members = s.Members(block).size();
    // With flags 0 nothing is filtered out, so the number of copied records has to equal the size
    // of the member set.
    int32_t n = h->GetBlockSecs(Clear(&err), block, nullptr, 0, 0, dst.data(), 400, sizeof(SecInfo));
    EXPECT_EQ(static_cast<size_t>(n), members) << std::hex << id;
    // For type 0 the count also depends on the last argument, so it is checked separately below
    // with fixed numbers.
    if (appType != 0) {
      EXPECT_EQ(static_cast<size_t>(h->GetBlockSecCount(Clear(&err), block, 0x1)), members) << std::hex << id;
    }
  }
  if (appType == 0) {
    // Desktop hosts count only the blocks their groups allow.
    EXPECT_EQ(h->GetBlockSecCount(Clear(&err), static_cast<int32_t>(kShA), 0x1), 7);
    // The same block answers 5 for 0x2 and 0 for 0x1, so the argument decides whether it is
    // counted at all. The 7 of kShA and the 5 of kSzA add up to the 12 of kHsA.
    EXPECT_EQ(h->GetBlockSecCount(Clear(&err), static_cast<int32_t>(kSzA), 0x2), 5);
    EXPECT_EQ(h->GetBlockSecCount(Clear(&err), static_cast<int32_t>(kSzA), 0x1), 0);
    EXPECT_EQ(h->GetBlockSecCount(Clear(&err), static_cast<int32_t>(kHsA), 0x4), 12);
    EXPECT_EQ(h->GetBlockSecCount(Clear(&err), static_cast<int32_t>(kHsGroup), 0x3f), 0);
  }
  // A type-6 handle loads no stocks, so the stock filters below would have nothing to drop.
  if (appType == 6) return;
  // Exclusion flags: 1 drops the STAR members, 2 the growth-board members, of a rule block too.
  const struct {
    int32_t flags;
    // The sample has 12 members, two of them STAR and two growth-board: each flag alone leaves 10
    // and both together leave 8.
    int32_t count;
  } filters[] = {{0, 12}, {1, 10}, {2, 10}, {3, 8}};
  for (const auto& f : filters)
    EXPECT_EQ(h->GetBlockSecs(Clear(&err), static_cast<int32_t>(kHsA), nullptr, 0, f.flags, dst.data(), 400,
                              sizeof(SecInfo)),
              f.count)
        << f.flags;
  const SecInfo* star = h->FindSecInfo(Clear(&err), "sh688001", 8, sizeof(SecInfo));
  const SecInfo* main = h->FindSecInfo(Clear(&err), "sh600000", 8, sizeof(SecInfo));
  ASSERT_TRUE(star && main);
  // The per-security question must agree with the filtered list: flag 1 drops the STAR code and
  // keeps the main-board one.
  EXPECT_TRUE(h->IsSecFiltered(Clear(&err), static_cast<int32_t>(kHsA), star, sizeof(SecInfo), 1));
  EXPECT_FALSE(h->IsSecFiltered(Clear(&err), static_cast<int32_t>(kHsA), main, sizeof(SecInfo), 1));
}

TEST_P(SampleRuleBlocks, DatedListsAndTheFuturesList) {
  const int32_t appType = GetParam();
  SampleHandle s(appType);
  ASSERT_NE(s.h(), nullptr);
  ASSERT_EQ(s.err().code, 0) << s.err().msg;
  IMrHandle* h = s.h();
  MRERRINF err{};
  int32_t all = 0;
  size_t itemSize = 0;
  // Called here for the number of loaded securities, which sizes the output buffer.
  h->GetSecInfoList(Clear(&err), &all, sizeof(SecInfo), &itemSize);
  std::vector<SecInfo*> out(static_cast<size_t>(all) + 8, nullptr);
  const uint32_t cap = static_cast<uint32_t>(out.size());
  // Answers the members at 10:00 on the given day, optionally starting from a base list and its
  // time. The buffer is shared by all calls and cleared each time, so no pointer of an earlier
  // answer is counted. A negative result becomes the set {"error"}, which cannot pass for an empty
  // list.
  auto dated = [&](uint32_t block, int32_t ymd, SecInfo** base, uint32_t baseTime) {
    std::fill(out.begin(), out.end(), nullptr);
    int32_t n = h->GetBlockSecListByDate(Clear(&err), static_cast<int32_t>(block), nullptr, 0, nullptr, 0,
                                         mrsample::Midnight(ymd) + 10 * 3600, out.data(), cap, base, baseTime,
                                         sizeof(SecInfo));
    return n < 0 ? std::set<std::string>{"error"} : Codes(out.data(), n);
  };
  // The same query with time 0, which the cases below use for "now".
  auto dated0 = [&](uint32_t block) {
    std::fill(out.begin(), out.end(), nullptr);
    int32_t n = h->GetBlockSecListByDate(Clear(&err), static_cast<int32_t>(block), nullptr, 0, nullptr, 0, 0,
                                         out.data(), cap, nullptr, 0, sizeof(SecInfo));
    return n < 0 ? std::set<std::string>{"error"} : Codes(out.data(), n);
  };
  // The first four futures blocks are refused, the fifth answers its members.
  for (uint32_t refused : {0xA500001Fu, kSqFut}) {
    EXPECT_EQ(h->GetBlockSecListByDate(Clear(&err), static_cast<int32_t>(refused), nullptr, 0, nullptr, 0, 0,
                                       out.data(), cap, nullptr, 0, sizeof(SecInfo)),
              -1);
    EXPECT_EQ(err.code, -1);
    // The message prints the id as a signed number: 0xA500001F appears as -1526726625.
    EXPECT_EQ(std::string(err.msg), "not support blockId: " + std::to_string(static_cast<int32_t>(refused)));
  }
  // The status history lists no futures code (and a type-6 handle loads none): the futures block's
  // members are present at a date by their own listing and expiry dates.
  std::set<std::string> gq = s.Members(static_cast<int32_t>(kGqFut));
  // Without this check the comparisons for types 2 and 6 could pass on an empty block. Type 0
  // makes no such demand.
  if (appType != 0) {
    EXPECT_FALSE(gq.empty());
  }
  struct Present {
    int types;
    int32_t ymd;  // 0: now
    const char* code;
    bool present;
  };
  const Present cases[] = {
      {kT2 | kT6, 20240102, "gqlcl8", true},  {kT2 | kT6, 0, "gqlcl8", true},
      {kT2, 20240102, "gqlc", true},          {kT6, 20240102, "gqlc2401", true},
      {kT6, 20240102, "gqlc2412", true},      {kT6, 20230103, "gqlc2412", false},  // not listed yet
      {kT6, 20240301, "gqlc2401", false},     {kT6, 20240301, "gqlc2412", true},   // expired / trading
      {kT6, 0, "gqlc2401", false},
  };
  for (const Present& c : cases) {
    if (!(c.types & TypeBit(appType))) continue;
    // The code must be an undated member first; otherwise an expected absence would hold for the
    // wrong reason.
    ASSERT_EQ(gq.count(c.code), 1u) << c.code;
    std::set<std::string> got = c.ymd ? dated(kGqFut, c.ymd, nullptr, 0) : dated0(kGqFut);
    EXPECT_EQ(got.count(c.code) == 1, c.present) << c.code << " " << c.ymd;
    // A date can only take members away: nothing may appear that the undated list lacks.
    for (const std::string& code : got) EXPECT_EQ(gq.count(code), 1u) << code;
  }
  // A base list (a previous answer) does not bring back a member its record leaves out.
  SecInfo* records = h->GetSecInfoList(Clear(&err), &all, sizeof(SecInfo), &itemSize);
  ASSERT_NE(records, nullptr);
  // Sized like out, to the same capacity, with null in the slots beyond the loaded records.
  std::vector<SecInfo*> base(cap, nullptr);
  // The records are stepped by the item size the library reports, not by sizeof(SecInfo), since
  // the caller's struct may differ in size from the stored one.
  for (int32_t i = 0; i < all; ++i)
    base[static_cast<size_t>(i)] = reinterpret_cast<SecInfo*>(reinterpret_cast<char*>(records) + i * itemSize);
  // The base names every loaded record, members or not, and the answer must still equal the one
  // computed without a base.
  std::set<std::string> fromBase = dated(kGqFut, 20240102, base.data(), mrsample::Midnight(20240102));
  EXPECT_EQ(fromBase, dated(kGqFut, 20240102, nullptr, 0));
  // For type 6 the two can differ, because generated contracts have their own listing and expiry
  // dates.
  if (appType != 6) {
    EXPECT_EQ(fromBase, gq);
  }

  if (appType == 2) {
    // A delisted stock is a member while the status history lists it.
    EXPECT_EQ(dated(kHsA, 20130104, nullptr, 0).count("sh600087"), 1u);
    EXPECT_EQ(dated(kHsA, 20240102, nullptr, 0).count("sh600087"), 0u);
    EXPECT_EQ(dated(kHsA, 20240102, nullptr, 0).count("sh600000"), 1u);
  }
  if (appType == 6) {
    // The futures list of a type-6 handle is the members of the five futures blocks.
    std::set<std::string> expected;
    for (uint32_t id : kFuturesBlocks) {
      std::set<std::string> m = s.Members(static_cast<int32_t>(id));
      expected.insert(m.begin(), m.end());
    }
    // The count is compared with the size of the union before the sets are, so a code listed twice
    // fails the test even though the set would hide it.
    int32_t n = 0;
    SecInfo* list = h->GetFuturesSecInfoList(Clear(&err), &n, sizeof(SecInfo), &itemSize);
    ASSERT_NE(list, nullptr);
    std::set<std::string> got;
    for (int32_t i = 0; i < n; ++i)
      got.insert(reinterpret_cast<SecInfo*>(reinterpret_cast<char*>(list) + i * itemSize)->code);
    EXPECT_EQ(static_cast<size_t>(n), expected.size());
    EXPECT_EQ(got, expected);
  }
}

// A status history that lists futures codes registers them before the continuous contracts are
// generated: they still take the futures type and their block, and the snapshots then decide when
// they are present.
TEST(SampleRuleBlocksWithFuturesHistory, CodesTheHistoryRegisteredFirstJoinTheirBlock) {
  namespace fs = std::filesystem;
  mrtest::TempDir dir;
  const std::string db = dir.sub("db");
  // Works on a copy, so the inserted row does not reach the sample database the other tests load.
  fs::copy(mrsample::DbDir(), db, fs::copy_options::recursive);
  sqlite3* con = nullptr;
  ASSERT_EQ(sqlite3_open((db + "/status_hist.db").c_str(), &con), SQLITE_OK);
  // A single history row for the continuous code, stamped at midnight of 2023-07-21. The dates
  // checked at the end lie before, on and after that day.
  const std::string sql = "INSERT INTO status_hist (code, ts, map1, map2) VALUES ('gqlcl8', " +
                          std::to_string(mrsample::Midnight(20230721)) + ", 1, 0)";
  EXPECT_EQ(sqlite3_exec(con, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the load below, so this connection holds no lock on the file when the library
  // reads it.
  sqlite3_close(con);

  SampleHandle s(2, db);
  ASSERT_NE(s.h(), nullptr);
  ASSERT_EQ(s.err().code, 0) << s.err().msg;
  MRERRINF err{};
  const SecInfo* l8 = s.h()->FindSecInfo(Clear(&err), "gqlcl8", 6, sizeof(SecInfo));
  ASSERT_NE(l8, nullptr);
  // The generation step must have replaced the type of the record the history registered first, or
  // the block's rule could not match it.
  EXPECT_NE(l8->SecurityType, 255u);
  EXPECT_EQ(s.BlocksOf("gqlcl8").count(kGqFut), 1u);
  EXPECT_EQ(s.Members(static_cast<int32_t>(kGqFut)).count("gqlcl8"), 1u);
  int32_t all = 0;
  size_t itemSize = 0;
  s.h()->GetSecInfoList(Clear(&err), &all, sizeof(SecInfo), &itemSize);
  std::vector<SecInfo*> out(static_cast<size_t>(all), nullptr);
  // Before the first snapshot the code is absent. On the day itself the query time is 10:00, ten
  // hours after the row, so it is present, and it stays so at later dates.
  const struct {
    int32_t ymd;
    bool present;
  } cases[] = {{20230103, false}, {20230721, true}, {20240102, true}};
  for (const auto& c : cases) {
    std::fill(out.begin(), out.end(), nullptr);
    int32_t n = s.h()->GetBlockSecListByDate(Clear(&err), static_cast<int32_t>(kGqFut), nullptr, 0, nullptr, 0,
                                             mrsample::Midnight(c.ymd) + 10 * 3600, out.data(),
                                             static_cast<uint32_t>(out.size()), nullptr, 0, sizeof(SecInfo));
    ASSERT_GE(n, 0) << err.msg;
    EXPECT_EQ(Codes(out.data(), n).count("gqlcl8") == 1, c.present) << c.ymd;
  }
}

// Reloading data files must leave membership as it was: no member lost, none added.
TEST_P(SampleRuleBlocks, ReloadKeepsTheMembers) {
  SampleHandle s(GetParam());
  ASSERT_NE(s.h(), nullptr);
  ASSERT_EQ(s.err().code, 0) << s.err().msg;
  // One set for each rule block, then a last one with the block ids of sh600000 as text. The codes
  // are copied strings, so the comparison does not depend on records that a reload may replace.
  auto snapshot = [&] {
    std::vector<std::set<std::string>> v;
    for (uint32_t id : kRuleBlocks) v.push_back(s.Members(static_cast<int32_t>(id)));
    v.push_back({});
    for (uint32_t b : s.BlocksOf("sh600000")) v.back().insert(std::to_string(b));
    return v;
  };
  auto before = snapshot();
  MRERRINF err{};
  // The call takes no count, so the trailing 0 ends the list of data ids.
  const int32_t ids[] = {12, 8, 27, 13, 14, 7, 20, 0};
  s.h()->ReloadData(Clear(&err), ids);
  EXPECT_GE(err.code, 0) << err.msg;
  EXPECT_EQ(snapshot(), before);
}

// Runs every TEST_P above once for each application type. The generated name may hold only
// letters, digits and underscores and must be unique, which gives AppType0, AppType2 and AppType6.
INSTANTIATE_TEST_SUITE_P(AppTypes, SampleRuleBlocks, ::testing::Values(0, 2, 6),
                         [](const ::testing::TestParamInfo<int32_t>& i) { return "AppType" + std::to_string(i.param); });

}  // namespace
