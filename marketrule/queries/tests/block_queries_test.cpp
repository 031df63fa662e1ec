// Block queries over the sample kit loaded with the block loaders: the tree, members and weights,
// members as of a date, the blocks of a security and the exclusion filters; also through the
// handle's slots where the caller's buffers matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "marketrule/loaders/tests/block_support.h"
#include "marketrule/queries/mr_calendar.h"
#include "platform/china_time.h"

namespace {

constexpr int32_t Id(uint32_t type, int32_t code) { return static_cast<int32_t>((type << 24) + static_cast<uint32_t>(code)); }
constexpr int32_t kHs300 = Id(0x22, 300);
constexpr int32_t kSse50 = Id(0x22, 16);
constexpr int32_t kSseComposite = Id(0x22, 1);

uint32_t At(int ymd) { return static_cast<uint32_t>(plat::ChinaMidnight(ymd)); }

std::set<std::string> Codes(SecInfo* const* list, int32_t n) {
  std::set<std::string> out;
  for (int32_t i = 0; list && i < n; ++i)
    if (list[i]) out.insert(list[i]->code);
  return out;
}

class BlockQueriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sample_ = new mrblocks::BlockSampleInstance(2); }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override { ASSERT_GE(sample_->loadErr().code, 0) << sample_->loadErr().msg; }
  CMRInstance& inst() { return sample_->inst(); }

  std::set<std::string> AsOf(int32_t blockId, int ymd, MRERRINF* err = nullptr) {
    std::vector<SecInfo*> out(256, nullptr);
    MRERRINF local{};
    int32_t n = inst().GetBlockSecListByDate(err ? err : &local, blockId, nullptr, 0, nullptr, 0, At(ymd), out.data(),
                                             static_cast<uint32_t>(out.size()), nullptr, 0);
    EXPECT_GE(n, 0) << (err ? err : &local)->msg;
    return Codes(out.data(), n);
  }

  static mrblocks::BlockSampleInstance* sample_;
};
mrblocks::BlockSampleInstance* BlockQueriesTest::sample_ = nullptr;

TEST_F(BlockQueriesTest, TreeUnderEachClassificationInTheDictionaryOrder) {
  struct Case {
    int32_t type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {6, {"银行", "食品饮料", "非银金融", "钢铁", "电子", "电力设备", "房地产", "交通运输", "机械设备"}},
      {9, {"银行", "食品饮料"}},
      {12, {"河北", "上海", "江苏", "福建", "山东", "湖北", "广东", "四川", "贵州"}},
      {32, {"人工智能", "新能源车", "高股息"}},
      {34, {"上证指数", "上证50", "沪深300", "中证500", "深证成指", "创业板指", "北证50"}},
      {4, {}},
  };
  MRERRINF err{};
  int32_t treeCount = 0;
  Block** tree = inst().GetBlockTree(&err, &treeCount);
  ASSERT_EQ(treeCount, 1);
  EXPECT_EQ(static_cast<uint32_t>(tree[0]->id), mrblocks::kClassListId);
  for (const Case& c : cases) {
    int32_t n = -1;
    Block** sub = inst().GetSubBlockList(&err, &n, static_cast<int32_t>(kClassRootBase + c.type * 256));
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i) names.push_back(mrtest::PtrAt(sub, static_cast<size_t>(i))->name);
    EXPECT_EQ(names, c.names) << "type " << c.type;
  }
  // One level further down: the second-level blocks of SW "电子", then the third level.
  int32_t n = 0;
  Block** sub = inst().GetSubBlockList(&err, &n, Id(6, 15));
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(mrtest::PtrAt(sub, 1)->name, "光学光电子");
  EXPECT_EQ(mrtest::ByValue(mrtest::PtrAt(mrtest::PtrAt(sub, 1)->children, 0)->id), Id(6, 150201));
  EXPECT_EQ(mrtest::ByValue(inst().FindBlock(&err, Id(6, 150201))->type), 8);
}

TEST_F(BlockQueriesTest, IndexMembersWithTheirWeights) {
  MRERRINF err{};
  int32_t n = 0;
  SecInfo** members = inst().GetBlockSecList(&err, kHs300, nullptr, 0, nullptr, 0, &n);
  EXPECT_EQ(Codes(members, n), (std::set<std::string>{"sh600000", "sh600519", "sh601318", "sz000001", "sz000002",
                                                      "sz000858", "sz300750"}));
  for (int32_t i = 1; i < n; ++i) EXPECT_LT(members[i - 1]->index, members[i]->index);  // ordered by index
  // By name and by the code of the block's quote security.
  SecInfo** byName = inst().GetBlockSecList(&err, 0, "沪深300", std::strlen("沪深300"), nullptr, 0, &n);
  EXPECT_EQ(byName, members);
  EXPECT_EQ(inst().GetBlockSecList(&err, 0, nullptr, 0, "sh000300", 8, &n), members);
  EXPECT_EQ(inst().GetBlockSecList(&err, 0, nullptr, 0, nullptr, 0, &n), nullptr);
  EXPECT_STREQ(err.msg, "blockId, name, securityId at least one");

  BlockComponent comp{};
  err = MRERRINF{};
  inst().GetBlockComponent(&err, kSse50, nullptr, 0, nullptr, 0, &comp);
  ASSERT_EQ(comp.weightCount, 3);
  std::vector<std::pair<std::string, int32_t>> weights;
  for (int32_t i = 0; i < comp.weightCount; ++i) weights.emplace_back(comp.weights[i].security->code, comp.weights[i].weight);
  EXPECT_EQ(weights, (std::vector<std::pair<std::string, int32_t>>{{"sh600000", 2830}, {"sh600519", 15120}, {"sh601318", 8560}}));
  // A block without weights gives none; a missing output record is an error.
  inst().GetBlockComponent(&err, kSseComposite, nullptr, 0, nullptr, 0, &comp);
  EXPECT_EQ(comp.weightCount, 0);
  inst().GetBlockComponent(&err, kSseComposite, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_STREQ(err.msg, "lpBlockComponent is null");
  EXPECT_EQ(inst().GetBlockSecCount(&err, kHs300, 1), 7);
  EXPECT_EQ(inst().GetBlockSecCount(&err, kHs300, 0), 0);
  EXPECT_EQ(inst().FindBlockByHqSymbol(&err, "sz399300", 8)->id, kHs300);
  EXPECT_EQ(inst().FindBlockByHqSymbol(&err, "sz39930", 7), nullptr);  // a part of a code does not match
  EXPECT_EQ(inst().FindBlockByName(&err, "上证50", std::strlen("上证50"))->id, kSse50);
}

TEST_F(BlockQueriesTest, MembersAsOfADate) {
  struct Case {
    int32_t blockId;
    int date;
    std::set<std::string> codes;
  };
  const std::set<std::string> hs300Base = {"sh600000", "sh600519", "sz000001", "sz000002", "sz000858"};
  auto with = [](std::set<std::string> s, std::initializer_list<const char*> more) {
    for (const char* c : more) s.insert(c);
    return s;
  };
  const Case cases[] = {
      // Index entries and exits: sh600087 leaves in 2012, sh600010 in 2023, sz300750 enters in 2018.
      {kHs300, 20060104, with(hs300Base, {"sh600010", "sh600087"})},
      {kHs300, 20120702, with(hs300Base, {"sh600010", "sh601318"})},
      {kHs300, 20240102, with(hs300Base, {"sh601318", "sz300750"})},
      {kHs300, 20000104, {}},
      {kSse50, 20050104, {"sh600000", "sh600519"}},
      // Industry (level 3) history: sz300750 moves from 输变电设备 to 锂电池 on 2021-07-30.
      {Id(6, 160201), 20200102, {"sz300001", "sz300750"}},
      {Id(6, 160201), 20220104, {"sz300001"}},
      {Id(6, 160101), 20220104, {"sz300750"}},
      // sh600087 leaves its industry in 2014.
      {Id(6, 180101), 20100104, {"sh600087"}},
      {Id(6, 180101), 20150105, {}},
      // Upper levels gather their leaves' history.
      {Id(6, 16), 20200102, {"sz300001", "sz300750"}},
      {Id(6, 1601), 20200102, {}},
      {Id(6, 1602), 20200102, {"sz300001", "sz300750"}},
      {Id(9, 1), 20200102, {"sh600000", "sz000001"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AsOf(c.blockId, c.date), c.codes) << std::hex << c.blockId << std::dec << " " << c.date;

  // Time 0 is the current trading day: on Saturday 2012-07-07 that is Friday 2012-07-06, after
  // sh600087 left on Monday 2012-07-02.
  {
    MrScopedNow now(plat::FromChina(2012, 7, 7, 10));
    std::vector<SecInfo*> out(64, nullptr);
    MRERRINF e{};
    int32_t n = inst().GetBlockSecListByDate(&e, kHs300, nullptr, 0, nullptr, 0, 0, out.data(), 64, nullptr, 0);
    EXPECT_EQ(Codes(out.data(), n), with(hs300Base, {"sh600010", "sh601318"}));
    n = inst().GetBlockSecListByDate(&e, Id(6, 180101), nullptr, 0, nullptr, 0, 0, out.data(), 64, nullptr, 0);
    EXPECT_EQ(Codes(out.data(), n), (std::set<std::string>{"sh600087"}));  // leaves its industry in 2014
  }

  MRERRINF err{};
  std::vector<SecInfo*> out(4, nullptr);
  EXPECT_EQ(inst().GetBlockSecListByDate(&err, static_cast<int32_t>(0xA500021Fu), nullptr, 0, nullptr, 0, 0,
                                         out.data(), 4, nullptr, 0),
            -1);
  EXPECT_EQ(std::string(err.msg), "not support blockId: " + std::to_string(static_cast<int32_t>(0xA500021Fu)));
}

TEST_F(BlockQueriesTest, DatedFormsNeverWritePastTheCallersCapacity) {
  // Seven members at that date, room for two: an error, and nothing written past the two.
  std::vector<SecInfo*> out(4, nullptr);
  SecInfo* const sentinel = reinterpret_cast<SecInfo*>(0x1);
  out[2] = out[3] = sentinel;
  MRERRINF err{};
  int32_t n = inst().GetBlockSecListByDate(&err, kHs300, nullptr, 0, nullptr, 0, At(20240102), out.data(), 2,
                                           nullptr, 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err.code, -400);
  EXPECT_NE(std::string(err.msg).find("incoming buffer not enough(2"), std::string::npos) << err.msg;
  EXPECT_EQ(out[2], sentinel);
  EXPECT_EQ(out[3], sentinel);
  err = MRERRINF{};
  n = inst().GetBlockSecListByDate(&err, Id(6, 16), nullptr, 0, nullptr, 0, At(20200102), out.data(), 1, nullptr, 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(out[2], sentinel);
}

TEST_F(BlockQueriesTest, CurrentMembersOfABlockWithoutHistoryFollowTheListing) {
  // 上证指数 has no entry history: its members listed and trading at the time.
  std::set<std::string> now = AsOf(kSseComposite, 20240102);
  EXPECT_TRUE(now.count("sh600000"));
  EXPECT_TRUE(now.count("sh688001"));
  std::set<std::string> early = AsOf(kSseComposite, 20000104);
  EXPECT_FALSE(early.count("sh688001"));  // listed in 2019
  EXPECT_TRUE(early.count("sh600000"));
}

TEST_F(BlockQueriesTest, BlocksOfASecurity) {
  MRERRINF err{};
  std::vector<Block*> out(16, nullptr);
  int32_t n = inst().GetSecBlocks(&err, "sh600000", 8, 0, out.data(), 16);
  std::set<int32_t> ids;
  for (int32_t i = 0; i < n; ++i) ids.insert(out[i]->id);
  EXPECT_EQ(ids, (std::set<int32_t>{kSseComposite, kSse50, kHs300, Id(32, 880003), Id(6, 110102), Id(12, 31),
                                    Id(9, 10102)}));
  // Only the blocks that exist at the time (the start date of 沪深300 is 2005-04-08).
  n = inst().GetSecBlocks(&err, "sh600000", 8, At(20041231), out.data(), 16);
  ids.clear();
  for (int32_t i = 0; i < n; ++i) ids.insert(out[i]->id);
  EXPECT_FALSE(ids.count(kHs300));
  EXPECT_TRUE(ids.count(kSse50));
  int32_t count = 0;
  EXPECT_NE(mrtest::PtrAt(inst().GetSecBlockList(&err, "sh600000", 8, &count), 0), nullptr);
  EXPECT_EQ(count, 7);
  // Too small a buffer and an unknown code.
  EXPECT_EQ(inst().GetSecBlocks(&err, "sh600000", 8, 0, out.data(), 2), 0);
  EXPECT_EQ(err.code, -400);
  EXPECT_STREQ(err.msg, "incoming buffer not enough(2), need(7)");
  EXPECT_EQ(inst().GetSecBlocks(&err, "sh999999", 8, 0, out.data(), 16), 0);
  EXPECT_STREQ(err.msg, "security not found");
}

TEST_F(BlockQueriesTest, ExclusionFilters) {
  // Flag 1 drops the STAR stocks (block 0xA500000C), flag 2 the growth-board stocks (0xA500000B),
  // flag 4 the risk-warning stocks (0xA500010E, sh600010 here) -- unless the block itself
  // switches the flag off.
  struct Case {
    int32_t blockId;
    int32_t flags;
    int32_t ownFlags;
    std::set<std::string> codes;
  };
  const std::set<std::string> all = {"sh600000", "sh600010", "sh600519", "sh601318", "sh688001", "sh688002"};
  const Case cases[] = {
      {kSseComposite, 0, 0, all},
      {kSseComposite, 1, 0, {"sh600000", "sh600010", "sh600519", "sh601318"}},
      {kSseComposite, 1, 1, all},
      {kSseComposite, 4, 0, {"sh600000", "sh600519", "sh601318", "sh688001", "sh688002"}},
      {kSseComposite, 5, 4, {"sh600000", "sh600010", "sh600519", "sh601318"}},
      {kSseComposite, 2, 0, all},
      {Id(0x22, 399006), 2, 0, {}},
      {Id(0x22, 399006), 2, 2, {"sz300001", "sz300750"}},
  };
  for (const Case& c : cases) {
    Block* b = inst().FindBlock(nullptr, c.blockId);
    ASSERT_NE(b, nullptr);
    int32_t saved = b->useless_filter_flag;
    b->useless_filter_flag = c.ownFlags;
    MRERRINF err{};
    // Outside application type 1 the members are copied into the caller's records.
    std::vector<SecInfo> records(16);
    std::vector<SecInfo*> out(16, nullptr);
    for (size_t i = 0; i < out.size(); ++i) out[i] = &records[i];
    int32_t n = inst().GetBlockSecs(&err, c.blockId, nullptr, 0, c.flags, out.data(), 16, sizeof(SecInfo));
    b->useless_filter_flag = saved;
    EXPECT_EQ(Codes(out.data(), n), c.codes) << std::hex << c.blockId << " flags " << c.flags;
  }
  {
    // A caller whose record is shorter than the library's receives only its own size per record.
    constexpr size_t kOld = offsetof(SecInfo, name);
    std::vector<SecInfo> records(16);
    std::memset(static_cast<void*>(records.data()), 0xEE, records.size() * sizeof(SecInfo));
    std::vector<SecInfo*> out(16);
    for (size_t i = 0; i < out.size(); ++i) out[i] = &records[i];
    MRERRINF err{};
    int32_t n = inst().GetBlockSecs(&err, Id(0x22, 399006), nullptr, 0, 0, out.data(), 16, kOld);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(records[0].code, "sz300001");
    EXPECT_EQ(static_cast<unsigned char>(records[0].name[0]), 0xEE);
  }
  MRERRINF err{};
  std::vector<SecInfo*> out(2, nullptr);
  EXPECT_EQ(inst().GetBlockSecs(&err, kSseComposite, nullptr, 0, 0, out.data(), 2, sizeof(SecInfo)), 0);
  EXPECT_EQ(err.code, -400);
  EXPECT_EQ(inst().GetBlockSecs(&err, 0, nullptr, 0, 0, out.data(), 2, sizeof(SecInfo)), 0);
  EXPECT_STREQ(err.msg, "blockId or name is null");
  EXPECT_EQ(inst().GetBlockSecs(&err, Id(0x22, 123), nullptr, 0, 0, out.data(), 2, sizeof(SecInfo)), 0);
  EXPECT_STREQ(err.msg, "not find block");

  // The single-security test: type 18 (STAR) and 19 (growth board), members of the risk block.
  // (Application type 2 reads no security table: the caller's copies carry the types.)
  SecInfo star = *inst().FindSecInfoByCode("sh688001");
  SecInfo gem = *inst().FindSecInfoByCode("sz300001");
  const SecInfo risk = *inst().FindSecInfoByCode("sh600010");
  star.SecurityType = 18;
  gem.SecurityType = 19;
  EXPECT_TRUE(inst().IsSecFiltered(&err, kSseComposite, &star, sizeof(SecInfo), 1));
  EXPECT_FALSE(inst().IsSecFiltered(&err, kSseComposite, &star, sizeof(SecInfo), 6));
  EXPECT_TRUE(inst().IsSecFiltered(&err, 0x7fffffff, &gem, sizeof(SecInfo), 2));  // unknown block: no own bits
  EXPECT_TRUE(inst().IsSecFiltered(&err, kSseComposite, &risk, sizeof(SecInfo), 4));
  EXPECT_FALSE(inst().IsSecFiltered(&err, kSseComposite, &risk, sizeof(SecInfo), 3));
  Block* b = inst().FindBlock(nullptr, kSseComposite);
  b->useless_filter_flag = 4;
  EXPECT_FALSE(inst().IsSecFiltered(&err, kSseComposite, &risk, sizeof(SecInfo), 4));
  b->useless_filter_flag = 0;
  EXPECT_FALSE(inst().IsSecFiltered(&err, kSseComposite, nullptr, sizeof(SecInfo), 4));
  EXPECT_STREQ(err.msg, "lpcSecInfo is null");
  EXPECT_FALSE(inst().IsSecFiltered(&err, kSseComposite, &risk, 100, 4));
  EXPECT_STREQ(err.msg, "SecInfo IS NOT Match");
}

TEST_F(BlockQueriesTest, BlockIndexIsSortedByIdWithMembersByIndex) {
  PPtrTable* t = inst().m_ppBlockSec;
  ASSERT_NE(t, nullptr);
  ASSERT_GT(t->count, 30u);
  for (uint64_t i = 0; i < t->count; ++i) {
    auto* e = TableAt<BlockSecEntry>(t, i);
    if (i > 0) {
      auto* prev = TableAt<BlockSecEntry>(t, i - 1);
      EXPECT_LT(static_cast<uint32_t>(prev->block->id), static_cast<uint32_t>(e->block->id));
    }
    for (uint64_t m = 1; m < e->memberCount; ++m) EXPECT_LT(e->members[m - 1]->index, e->members[m]->index);
  }
}

TEST(BlockQueriesGroups, ApplicationTypeZeroAllowsOnlyTheGroupBlocks) {
  mrblocks::BlockSampleInstance sample(0);
  ASSERT_GE(sample.loadErr().code, 0) << sample.loadErr().msg;
  MRERRINF err{};
  EXPECT_EQ(sample.inst().GetBlockSecCount(&err, kHs300, 0x3f), 0);
  EXPECT_EQ(sample.inst().GetBlockSecCount(&err, static_cast<int32_t>(mrblocks::kStarBlock), 0x4), 2);
  EXPECT_EQ(sample.inst().GetBlockSecCount(&err, static_cast<int32_t>(mrblocks::kStarBlock), 0x1), 0);
  // Application type 0 makes the quote security of a block that has none yet.
  const SecInfo* idx = sample.inst().FindSecInfoByCode("sh000300");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->hqBlockId, static_cast<uint32_t>(kHs300));
}

}  // namespace
