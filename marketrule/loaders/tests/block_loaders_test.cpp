// Block loaders: block codes, the dictionary tree, constituents and weights, user blocks, the
// classification and index histories, and what every malformed row gives.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "marketrule/loaders/block_rows.h"
#include "marketrule/loaders/tests/block_support.h"

namespace {

using mrblocks::AllocTestBlockTables;

// Packs the type into the top byte and the code below it: Id(6, 110102) is 6 * 16777216 + 110102 =
// 100773398. A code must stay below 16777216, or it would change the type.
constexpr int32_t Id(uint32_t type, int32_t code) { return static_cast<int32_t>((type << 24) + static_cast<uint32_t>(code)); }

// Leading zeros vanish in the number, so "000123" and "123" would share one id. The limit of seven
// digits keeps a purely numeric code at 9999999 or less, which fits in the 24 bits below the type.
TEST(BlockCode, FoldsDigitsAndKeepsTheTypeByteFree) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"000123", 123},       {"BK0123456", 123456}, {"880001", 880001}, {"01", 1},
      {"1A", 27},            // a letter folds as if it were a digit ('A' - '0' = 17)
      {"12345678901", 1234567},  // longer texts keep seven digits
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBlockCode(c.text), c.value) << c.text;
  // A null pointer gives the same 0 as an empty text, so a caller cannot tell the two apart by the
  // result.
  EXPECT_EQ(ParseBlockCode(nullptr), 0);
  // Bytes far above '9' cannot reach the type byte.
  EXPECT_EQ(static_cast<uint32_t>(ParseBlockCode("\xff\xff\xff\xff\xff\xff")) >> 24, 0u);
}

// A fixture instance with block tables, a few securities and the loader of one data id run over
// a database made by the test.
class BlockRowsTest : public ::testing::Test {
 protected:
  // The security tables must exist before a security is registered. The codes sh000300 and
  // sz399001 are left unregistered here, because later tests expect the loaders to create them.
  void SetUp() override {
    CMRInstance& inst = fx_.inst();
    ASSERT_TRUE(inst.AllocSecTables(64));
    // The first argument packs the two market letters into one number: 's' and 'h' give 0x7368,
    // 's' and 'z' give 0x737A.
    for (const char* code : {"sh600000", "sh600519", "sz000001", "sz300750"})
      ASSERT_NE(inst.RegisterSecurity((code[0] << 8) | code[1], code, code, 16, 20000101), nullptr);
    MRERRINF err{};
    ASSERT_TRUE(AllocTestBlockTables(inst, &err, 2000));
  }

  // Creates the database, loads data id `id` from it and returns the error record.
  MRERRINF Load(int32_t id, const std::string& script, bool reload = false) {
    // Each call within a test writes its own file, fixture1.db, then fixture2.db, so a second
    // script can create the same table again. The instance is kept between calls, which lets a
    // test load the dictionary first and the constituents after it.
    std::string path = fx_.Path("fixture" + std::to_string(++files_) + ".db");
    // EXPECT is needed here, since the ASSERT macros return without a value and do not compile in
    // a function that returns a record.
    EXPECT_TRUE(mrsample::MakeDb(path, script));
    MRERRINF err{};
    LoadSqliteData(fx_.inst(), &err, path.c_str(), id, reload);
    return err;
  }

  // The tests insert without a column list, so the order of these columns must match the order of
  // their VALUES.
  static std::string DictSchema() {
    return "CREATE TABLE block_dict (qmx_typ_i8 INTEGER, blk_id_str TEXT, cn_name TEXT, display_order INTEGER, "
           "hq_symbol TEXT, more_hq_symbols TEXT, date INTEGER);";
  }
  static std::string ConstSchema() {
    return "CREATE TABLE block_const_wide (qmx_typ_i8 INTEGER, blk_id_str TEXT, symbols TEXT, weights TEXT);";
  }

  // Gives an empty set both for a missing entry and for an entry without members, so an empty
  // result does not prove that the entry exists. The set also hides repeats; a test for double
  // joins has to look at members->count().
  std::set<std::string> MembersOf(int32_t id) {
    std::set<std::string> out;
    BlockSecTmp* e = FindBlockSecTmp(fx_.inst(), id);
    if (e && e->members)
      for (uint64_t i = 0; i < e->members->count(); ++i) out.insert((*e->members)[i]->code);
    return out;
  }

  mrsample::FixtureInstance fx_{0};
  int files_ = 0;
};

// Keeps the order of the children, so comparing the result checks their order as well as their
// ids. A null block gives an empty list, which fails a comparison instead of crashing the test.
std::vector<int32_t> ChildIds(const Block* b) {
  std::vector<int32_t> ids;
  for (uint32_t i = 0; b && i < b->childCount; ++i) ids.push_back(b->children[i]->id);
  return ids;
}

// The statement folds types 1, 2 and 3 into class 1 and sorts by text, giving 10, 1001, 1002,
// 100201, 11, so a parent comes right before its first child. Each row also carries the type of
// the next one: 1002 (type 2) is followed by type 3 and is an inner block, while 1001 is followed
// by type 2 and is a leaf.
TEST_F(BlockRowsTest, DictionaryLevelsBuildTheTreeAndMarkTheLeaves) {
  MRERRINF err = Load(12, DictSchema() +
                              "INSERT INTO block_dict VALUES (1,'10','A',1,NULL,NULL,20200101),(2,'1001','B',2,NULL,"
                              "NULL,20200101),(2,'1002','C',3,NULL,NULL,20200101),(3,'100201','D',4,NULL,NULL,20200101),"
                              "(1,'11','E',5,NULL,NULL,20200101);");
  ASSERT_EQ(err.code, 0) << err.msg;
  CMRInstance& inst = fx_.inst();
  // The top block of class n has the id kClassRootBase + n * 256, so class 1 is at offset 0x100.
  Block* top = FindBlockById(inst, static_cast<int32_t>(kClassRootBase + 0x100));
  ASSERT_NE(top, nullptr);
  // The ids use the folded class 1 at every level, although the rows have types 1, 2 and 3; the
  // row's own type is kept in Block::type, checked below.
  EXPECT_EQ(ChildIds(top), (std::vector<int32_t>{Id(1, 10), Id(1, 11)}));
  EXPECT_EQ(ChildIds(FindBlockById(inst, Id(1, 10))), (std::vector<int32_t>{Id(1, 1001), Id(1, 1002)}));
  EXPECT_EQ(ChildIds(FindBlockById(inst, Id(1, 1002))), (std::vector<int32_t>{Id(1, 100201)}));
  // Only leaves get an entry for members, so securities cannot be attached to an inner block
  // through one.
  for (int32_t leaf : {Id(1, 1001), Id(1, 100201), Id(1, 11)}) EXPECT_NE(FindBlockSecTmp(inst, leaf), nullptr) << leaf;
  for (int32_t inner : {Id(1, 10), Id(1, 1002)}) EXPECT_EQ(FindBlockSecTmp(inst, inner), nullptr) << inner;
  // Block 100201 lies under 1002, which lies under 10, so the result is its grandparent.
  EXPECT_EQ(FindBlockInTree(inst, Id(1, 100201), 2), FindBlockById(inst, Id(1, 10)));
  Block* d = FindBlockById(inst, Id(1, 100201));
  EXPECT_STREQ(d->name, "D");
  EXPECT_EQ(d->type, 3);
  EXPECT_EQ(d->date, 20200101);
}

TEST_F(BlockRowsTest, DictionaryReloadUpdatesKnownBlocksInPlace) {
  const std::string rows = "INSERT INTO block_dict VALUES (12,'31','上海',1,NULL,NULL,0),(12,'32','江苏',2,NULL,NULL,0);";
  ASSERT_EQ(Load(12, DictSchema() + rows).code, 0);
  CMRInstance& inst = fx_.inst();
  // Both counts are taken before the reload; a known id that was added a second time would raise
  // them.
  const uint64_t blocks = inst.m_ppBlock->count, entries = inst.m_ppBlockSecTmp->count;
  MRERRINF err = Load(12, DictSchema() + "INSERT INTO block_dict VALUES (12,'31','上海市',9,NULL,NULL,20240101),"
                                         "(12,'32','江苏',2,NULL,NULL,0);",
                      true);
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(inst.m_ppBlock->count, blocks);
  EXPECT_EQ(inst.m_ppBlockSecTmp->count, entries);
  Block* b = FindBlockById(inst, Id(12, 31));
  EXPECT_STREQ(b->name, "上海市");
  EXPECT_EQ(b->displayOrder, 9);
  EXPECT_EQ(b->date, 20240101);
  // Still two children: the reload must not link a known block to its parent again.
  EXPECT_EQ(FindBlockById(inst, static_cast<int32_t>(kClassRootBase + 12 * 256))->childCount, 2u);
}

TEST_F(BlockRowsTest, DictionaryRowsThatCannotBeLinkedAreReported) {
  // Type 40 has no classification top block: its row stays unlinked and is reported.
  MRERRINF err = Load(12, DictSchema() + "INSERT INTO block_dict VALUES (40,'1','X',1,NULL,NULL,0),"
                                         "(12,'31','上海',2,NULL,NULL,0);");
  // Code 1 goes with a load that carried on past the bad row, as the check of block 31 below
  // shows.
  EXPECT_EQ(err.code, 1);
  EXPECT_NE(std::string(err.msg).find("top block is missing"), std::string::npos) << err.msg;
  EXPECT_NE(FindBlockSecTmp(fx_.inst(), Id(12, 31)), nullptr);  // the next row still loads

  // A parent takes at most 1000 children; the load stops with a warning.
  std::string rows = "INSERT INTO block_dict VALUES ";
  // Makes 1001 rows with the codes 800000 to 801000, one more than a parent takes. Class 32 has a
  // top block, unlike type 40, so these rows reach the child limit.
  for (int i = 0; i < 1001; ++i) rows += (i ? "," : "") + std::string("(32,'") + std::to_string(800000 + i) + "','c',0,NULL,NULL,0)";
  err = Load(12, DictSchema() + rows + ";");
  EXPECT_EQ(err.code, 1);
  EXPECT_NE(std::string(err.msg).find("1000 child blocks"), std::string::npos) << err.msg;
  // The 1000 children linked before the stop stay in place; only the last row finds no room.
  EXPECT_EQ(FindBlockById(fx_.inst(), static_cast<int32_t>(kClassRootBase + 32 * 256))->childCount, 1000u);
}

// SetUp registers sh600519 but not sh000300, so the two rows cover both ways: a known security is
// marked, an unknown one is created.
TEST_F(BlockRowsTest, DictionaryQuoteSymbolMakesOrMarksItsSecurity) {
  MRERRINF err = Load(12, DictSchema() + "INSERT INTO block_dict VALUES (34,'000300','沪深300',1,'sh000300',"
                                         "'sz399300',20050408),(34,'000016','上证50',2,'sh600519',NULL,20040102);");
  ASSERT_EQ(err.code, 0) << err.msg;
  CMRInstance& inst = fx_.inst();
  const SecInfo* idx = inst.FindSecInfoByCode("sh000300");  // made for the block
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->SecurityType, 65u);
  // hqBlockId is unsigned while block ids are signed, hence the cast. The value is 34 * 16777216 +
  // 300 = 570425644.
  EXPECT_EQ(idx->hqBlockId, static_cast<uint32_t>(Id(0x22, 300)));
  // The new security takes its name from the cn_name of the block.
  EXPECT_STREQ(idx->name, "沪深300");
  EXPECT_EQ(inst.FindSecInfoByCode("sh600519")->hqBlockId, static_cast<uint32_t>(Id(0x22, 16)));  // known: marked
  EXPECT_STREQ(FindBlockById(inst, Id(0x22, 300))->more_hq_symbols, "sz399300");
}

TEST_F(BlockRowsTest, ConstituentsWithWeightsAndMalformedRows) {
  // The dictionary has to be loaded first, because constituents join entries that its leaf blocks
  // create.
  MRERRINF err = Load(12, DictSchema() + "INSERT INTO block_dict VALUES (34,'000001','a',1,NULL,NULL,0),"
                                         "(34,'000002','b',2,NULL,NULL,0),(34,'000003','c',3,NULL,NULL,0),"
                                         "(34,'000004','d',4,NULL,NULL,0),(34,'000005','e',5,NULL,NULL,0);");
  ASSERT_EQ(err.code, 0) << err.msg;
  // Rows in key order: a NULL symbols row first must not cost the rows after it.
  err = Load(13, ConstSchema() +
                     "INSERT INTO block_const_wide VALUES (34,'000001',NULL,NULL),"
                     "(34,'000002','sh600000,sh600519,sz000001','0.5,0.5'),"  // 3 codes, 2 weights: nothing
                     "(34,'000003','sh600000,sh600519,sz000001',NULL),"       // no weights: members only
                     "(34,'000004','sh600000,sz300750','0.0123,0.2'),"
                     "(34,'000005','sh600000,sh600000,sz399001','1,1,1'),"    // repeated and new codes
                     "(34,'999999','sh600000',NULL);");                      // unknown block: no warning
  EXPECT_EQ(err.code, 1);
  // The two are the row with NULL symbols and the row with 3 codes but 2 weights. The row of the
  // unknown block 999999 is not counted.
  EXPECT_NE(std::string(err.msg).find("2 rows skipped"), std::string::npos) << err.msg;
  CMRInstance& inst = fx_.inst();
  EXPECT_TRUE(MembersOf(Id(0x22, 1)).empty());
  EXPECT_TRUE(MembersOf(Id(0x22, 2)).empty());
  EXPECT_EQ(MembersOf(Id(0x22, 3)), (std::set<std::string>{"sh600000", "sh600519", "sz000001"}));
  // Without weights no weight table is made, so code that reads weights must check for null even
  // when the block has members.
  EXPECT_EQ(FindBlockSecTmp(inst, Id(0x22, 3))->weights, nullptr);
  BlockSecTmp* e4 = FindBlockSecTmp(inst, Id(0x22, 4));
  ASSERT_NE(e4->weights, nullptr);
  ASSERT_EQ(e4->weights->count, 2u);
  // Weights are stored as integers scaled by 100000: 0.0123 becomes 1230 and 0.2 becomes 20000.
  EXPECT_EQ(TableAt<SecWeight>(e4->weights, 0)->weight, 1230);
  EXPECT_STREQ(TableAt<SecWeight>(e4->weights, 0)->security->code, "sh600000");
  EXPECT_EQ(TableAt<SecWeight>(e4->weights, 1)->weight, 20000);
  // A repeated code joins once; an unknown code is registered.
  EXPECT_EQ(FindBlockSecTmp(inst, Id(0x22, 5))->members->count(), 2u);
  // The weight of the repeated code is dropped together with it, so both lists keep the same
  // length.
  EXPECT_EQ(FindBlockSecTmp(inst, Id(0x22, 5))->weights->count, 2u);
  EXPECT_NE(inst.FindSecInfoByCode("sz399001"), nullptr);
  // The security lists its blocks.
  SecInfoInner* s = inst.FindSecInner("sh600000", 8);
  // The three are blocks 3, 4 and 5. Block 5 counts once despite naming the code twice, and
  // neither the rejected row of block 2 nor the unknown block adds to the count.
  EXPECT_EQ(s->blockCount, 3u);
}

// Type 8 folds into class 6, so the leaf 110102 is found as Id(6, 110102). Column ind_sw refers to
// class 6 and region_cn to class 12.
TEST_F(BlockRowsTest, OneToOneClassificationJoinsTheLeafBlocks) {
  ASSERT_EQ(Load(12, DictSchema() + "INSERT INTO block_dict VALUES (6,'11','银行',1,NULL,NULL,0),"
                                    "(8,'110102','股份制',2,NULL,NULL,0),(12,'31','上海',3,NULL,NULL,0);")
                .code,
            0);
  MRERRINF err = Load(14, "CREATE TABLE sec_1to1_block (symbol TEXT, ind_sw TEXT, ind_tdx TEXT, ind_cnsec TEXT, "
                          "region_cn TEXT, ind_zx TEXT);"
                          "INSERT INTO sec_1to1_block VALUES ('sh600000','110102','','','31',''),"
                          "(NULL,'110102',NULL,NULL,NULL,NULL),('sz000001','110102',NULL,NULL,NULL,'999');");
  EXPECT_EQ(err.code, 1) << err.msg;  // the row without a symbol is reported
  // The third row names a block 999 that is not in the dictionary, yet sz000001 still joins
  // through its ind_sw value.
  EXPECT_EQ(MembersOf(Id(6, 110102)), (std::set<std::string>{"sh600000", "sz000001"}));
  EXPECT_EQ(MembersOf(Id(12, 31)), (std::set<std::string>{"sh600000"}));
}

// The ids exceed INT32_MAX: 2952790017 is 0xB0000001 and 2986344449 is 0xB2000001. They are
// therefore looked up through a cast to a negative int32_t. The statement reads the row with a
// securityid first, so the second row inserted is loaded before the first.
TEST_F(BlockRowsTest, UserBlocksAsReadAtLoad) {
  MRERRINF err = Load(15,
                      "CREATE TABLE UsrBlocks (id INTEGER, \"order\" INTEGER, securityid TEXT, name TEXT, wizardkey "
                      "TEXT, namecolor TEXT, tagcolor TEXT, component TEXT, args TEXT, shortname TEXT);"
                      "INSERT INTO UsrBlocks VALUES (2952790017,3,'','样本银行股','YHG','red','blue',"
                      "'sh600000,sz000001','','银行'),(2986344449,1,'sh600519','样本自定义',NULL,NULL,NULL,'',"
                      "'x=1','');");
  ASSERT_EQ(err.code, 0) << err.msg;
  UsrBlockSec* a = fx_.inst().FindUsrBlock(&err, static_cast<int32_t>(0xB0000001u));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->order, 3);
  EXPECT_STREQ(a->name, "样本银行股");
  EXPECT_STREQ(a->shortname, "银行");
  EXPECT_STREQ(a->component, "sh600000,sz000001");
  EXPECT_STREQ(a->args, "");
  UsrBlockSec* b = fx_.inst().FindUsrBlock(&err, static_cast<int32_t>(0xB2000001u));
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->securityid, "sh600519");
  EXPECT_STREQ(b->args, "x=1");
  EXPECT_STREQ(b->shortname, "");
}

// The statement gives type 8 the class 6 and type 40 a NULL class. It sorts by type, symbol and
// date, so both rows of type 8 come before the one that is skipped.
TEST_F(BlockRowsTest, ClassificationHistoryRowOutsideTheFoldedTypesIsSkipped) {
  MRERRINF err = Load(24, "CREATE TABLE sec_1to1_hist (symbol TEXT, change_date INTEGER, qmx_typ_i8 INTEGER, "
                          "new_blk_id_str TEXT);"
                          "INSERT INTO sec_1to1_hist VALUES ('sh600000',20200101,8,'110102'),"
                          "('sh600000',20210101,8,NULL),('sh600000',20200101,40,'77');");
  EXPECT_EQ(err.code, 1);
  EXPECT_NE(std::string(err.msg).find("outside types 1 to 11"), std::string::npos) << err.msg;
  PPtrTable* t = fx_.inst().m_ppIndustry;
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->count, 2u);
  // The block id uses the folded class 6, while qmx_typ_i8 keeps the 8 of the row.
  EXPECT_EQ(TableAt<IndustryChange>(t, 0)->blockId, Id(6, 110102));
  EXPECT_EQ(TableAt<IndustryChange>(t, 0)->qmx_typ_i8, 8u);
  EXPECT_EQ(TableAt<IndustryChange>(t, 1)->blockId, 0);  // an exit
  EXPECT_EQ(TableAt<IndustryChange>(t, 1)->change_date, 20210101u);
}

// In text order "000300" comes before "300", so the first group has two rows and the second has
// three.
TEST_F(BlockRowsTest, IndexHistoryGroupsStayWithinTheirReservation) {
  ASSERT_EQ(Load(12, DictSchema() + "INSERT INTO block_dict VALUES (34,'000300','沪深300',1,NULL,NULL,0);").code, 0);
  // "300" and "000300" are one block id but two texts; the rows of "000300" are not adjacent
  // either (ordered by text). Each run is a group within its own reservation.
  MRERRINF err = Load(25, "CREATE TABLE index_in_out (blk_id_str TEXT, symbol TEXT, change_date INTEGER, "
                          "change_type INTEGER);"
                          "INSERT INTO index_in_out VALUES ('000300','sh600000',20050408,1),"
                          "('000300','sh600519',20050408,1),('300','sz000001',20050408,1),"
                          "('300','sz000001',20100101,0),('300','sz300750',20181217,1);");
  ASSERT_EQ(err.code, 0) << err.msg;
  PPtrTable* t = fx_.inst().m_ppHistBlocks;
  ASSERT_NE(t, nullptr);
  // All five rows stay in the table, although the block's entry refers only to the group of three.
  EXPECT_EQ(t->count, 5u);
  BlockSecTmp* e = FindBlockSecTmp(fx_.inst(), Id(0x22, 300));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->historyCount, 3);  // the later group
  // Within a group the rows are sorted by symbol, then date: sz000001 in 2005, its change of type
  // 0 in 2010, then sz300750 in 2018.
  EXPECT_STREQ(e->history[0].symbol, "sz000001");
  EXPECT_EQ(e->history[1].change_type, 0u);
  EXPECT_EQ(e->history[2].change_date, 20181217u);
  EXPECT_EQ(e->history[2].blockId, Id(0x22, 300));
}

}  // namespace
