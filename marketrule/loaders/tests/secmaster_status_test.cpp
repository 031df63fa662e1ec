// Row loaders of the security master (SecTable, ExLinkTable, MiscTypes) and of the status
// history (both views), over fixture databases and over the sample kit.
#include <gtest/gtest.h>

#include <algorithm>

#include "marketrule/loaders/secmaster_rows.h"
#include "marketrule/loaders/status_rows.h"
#include "marketrule/loaders/tests/sample_support.h"

namespace {

using mrsample::FixtureInstance;
using mrsample::MakeDb;
using mrsample::Midnight;
using mrtest::Clear;

SecInfo* Find(CMRInstance& inst, const char* code) { return inst.FindSecInfoByCode(code); }

std::string SecTableDb(FixtureInstance& f, const std::string& name, const std::string& rows) {
  std::string db = f.Path(name);
  EXPECT_TRUE(MakeDb(db, std::string(mrsample::kSecTableSchema) + std::string(mrsample::kExLinkSchema) + rows));
  return db;
}

TEST(MrSecTableRows, SampleCodeTableLoadsEveryColumn) {
  mrsample::SampleInstance s(0);
  ASSERT_EQ(s.loadErr().code, 0) << s.loadErr().msg;
  CMRInstance& inst = s.inst();
  ASSERT_NE(inst.m_ppSecInfo, nullptr);
  // 1.5 times the codes of every source: the table's 22 and the 7 only the delisting list names.
  EXPECT_EQ(inst.m_ppSecInfo->capacity, 43u);
  // The table's securities come first (later data sets may add more).
  std::vector<std::string> codes;
  {
    sqlite3* db = nullptr;
    MRERRINF e;
    std::string path = mrsample::DbDir() + "/CodeTable.db3";
    ASSERT_EQ(OpenDbReadOnly(&db, path.c_str(), Clear(&e)), 0);
    RunStatement(
        db, "SELECT SecurityID FROM SecTable",
        [&](sqlite3_stmt* st) { codes.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))); }, &e, 0);
    sqlite3_close(db);
  }
  ASSERT_EQ(codes.size(), 22u);
  ASSERT_GE(inst.m_ppSecInfo->count, 22u);
  EXPECT_EQ(inst.m_ppSecInfoInner->count, inst.m_ppSecInfo->count);
  std::vector<std::string> first;
  for (size_t i = 0; i < codes.size(); ++i) first.push_back(TableAt<SecInfo>(inst.m_ppSecInfo, i)->code);
  std::sort(codes.begin(), codes.end());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, codes);
  SecInfo* s0 = Find(inst, "sh600000");
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(s0->ListDate, 19991110u);
  EXPECT_EQ(s0->SecurityType, 16u);
  EXPECT_EQ(s0->SubType, 1u);
  EXPECT_EQ(s0->QtyUnit, 100u);
  EXPECT_EQ(s0->ComStatus, 1u);
  EXPECT_EQ(s0->UniStatus, 3u);
  EXPECT_EQ(int64_t{s0->PrevClose}, 8484000);
  EXPECT_EQ(int64_t{s0->UpLimit}, 9332000);
  EXPECT_EQ(int64_t{s0->DownLimit}, 7636000);
  EXPECT_EQ(s0->MarketId, 0x7368u);
  EXPECT_STREQ(s0->name, "样本银行");
  EXPECT_EQ(TableAt<SecInfoInner>(inst.m_ppSecInfoInner, s0->index)->security, s0);
  SecInfo* delisted = Find(inst, "sh600087");
  ASSERT_NE(delisted, nullptr);
  EXPECT_EQ(delisted->GageRatio, 20140605);
  // Every record is registered in order: index equals position, markets hold their securities.
  for (uint64_t i = 0; i < inst.m_ppSecInfo->count; ++i) EXPECT_EQ(TableAt<SecInfo>(inst.m_ppSecInfo, i)->index, i);
  int32_t n = 0;
  MRERRINF err;
  SecInfo** bj = inst.GetMarketSecList(Clear(&err), 0x626a, &n);
  ASSERT_GE(n, 2);
  SecInfo* first2[2];  // the list lies in a packed record: read its pointers bytewise
  std::memcpy(first2, bj, sizeof(first2));
  EXPECT_STREQ(first2[0]->code, "bj899050");
  EXPECT_STREQ(first2[1]->code, "bj830799");
}

TEST(MrSecTableRows, NullShortAndMalformedColumns) {
  FixtureInstance f;
  std::string db = SecTableDb(
      f, "codes.db3",
      "INSERT INTO SecTable VALUES (NULL, 20200101, 16, 1, 0, 0, 100, 1, 0, 0, 0, 1, 2, 3, '无代码');"
      "INSERT INTO SecTable VALUES ('sh', 20200101, 16, 1, 0, 0, 100, 1, 0, 0, 0, 1, 2, 3, '短代码');"
      "INSERT INTO SecTable VALUES ('sh600000', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL);"
      "INSERT INTO SecTable VALUES ('sz000001', 'abc', '16x', -1, 0, 0, 100, 1, 0, '-1', -2, '12.5', "
      "'x5', -7, 'x');"
      "INSERT INTO SecTable VALUES ('sh600000000000000000000000000000000000', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
      "'long');");
  MRERRINF err;
  LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 8, false);
  EXPECT_EQ(err.code, 1);  // the rows left out are counted in the warning
  EXPECT_EQ(std::string(err.msg),
            "data id 8 (" + db + "): 2 rows skipped: SecurityID missing or shorter than 3 characters");
  CMRInstance& inst = f.inst();
  EXPECT_EQ(inst.m_ppSecInfo->capacity, 7u);  // 5 rows * 1.5
  ASSERT_EQ(inst.m_ppSecInfo->count, 3u);     // the NULL and two-character codes are skipped
  SecInfo* a = Find(inst, "sh600000");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ListDate, 0u);
  EXPECT_EQ(a->SecurityType, 0u);
  EXPECT_STREQ(a->name, "");
  SecInfo* b = Find(inst, "sz000001");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ListDate, 0u);
  EXPECT_EQ(b->SecurityType, 16u);
  EXPECT_EQ(b->SubType, 4294967295u);
  EXPECT_EQ(b->GageRatio, -1);
  EXPECT_EQ(b->MinChunit, -2);
  EXPECT_EQ(int64_t{b->PrevClose}, 12);
  EXPECT_EQ(int64_t{b->UpLimit}, 0);
  EXPECT_EQ(int64_t{b->DownLimit}, -7);
  SecInfo* c = TableAt<SecInfo>(inst.m_ppSecInfo, 2);
  EXPECT_EQ(std::strlen(c->code), 31u);
  EXPECT_EQ(Find(inst, c->code), c);
}

TEST(MrSecTableRows, DuplicateSecurityIdKeepsItsFirstRowAndIsCounted) {
  struct Case {
    const char* rows;
    const char* warning;  // after "data id 8 (file): "
  };
  const Case cases[] = {
      {"('sh600000', 1, 'first'), ('sh600001', 1, 'b'), ('sh600000', 2, 'second'), ('SH600000', 3, 'third')",
       "2 rows skipped: duplicate SecurityID (the first row is kept)"},
      {"('sh600000', 1, 'first'), (NULL, 2, 'x'), ('sh600000', 2, 'second'), ('sh600001', 1, 'b')",
       "2 rows skipped: SecurityID missing, shorter than 3 characters or duplicate (the first row is kept)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    FixtureInstance f;
    std::string db =
        SecTableDb(f, "codes.db3", std::string("INSERT INTO SecTable (SecurityID, ListDate, Symbol) VALUES ") + c.rows);
    MRERRINF err;
    LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 8, false);
    EXPECT_EQ(err.code, 1);
    EXPECT_EQ(std::string(err.msg), "data id 8 (" + db + "): " + c.warning);
    ASSERT_EQ(f.inst().m_ppSecInfo->count, 2u);
    SecInfo* a = Find(f.inst(), "sh600000");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(uint32_t{a->ListDate}, 1u);
    EXPECT_STREQ(a->name, "first");
  }
}

TEST(MrSecTableRows, ReloadUpdatesInPlaceAndUserTableStopsWhenFull) {
  FixtureInstance f;
  std::string db = SecTableDb(f, "codes.db3",
                              "INSERT INTO SecTable (SecurityID, ListDate, Symbol) VALUES ('sh600000', 19991110, "
                              "'旧名'), ('sh600001', 1, 'b'), ('sz000001', 1, 'c'), ('sz000002', 1, 'd');");
  MRERRINF err;
  LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 8, false);
  CMRInstance& inst = f.inst();
  ASSERT_EQ(inst.m_ppSecInfo->count, 4u);
  ASSERT_EQ(inst.m_ppSecInfo->capacity, 6u);
  SecInfo* before = Find(inst, "sh600000");

  ASSERT_TRUE(MakeDb(db, "UPDATE SecTable SET Symbol = '新名', ListDate = 20000101 WHERE SecurityID = 'sh600000';"));
  LoadSqliteData(inst, Clear(&err), db.c_str(), 8, true);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(inst.m_ppSecInfo->count, 4u);
  EXPECT_EQ(Find(inst, "sh600000"), before);
  EXPECT_STREQ(before->name, "新名");
  EXPECT_EQ(before->ListDate, 20000101u);

  // A user table with four new codes fits two of them; the rest are reported, not dropped silently.
  std::string usr = SecTableDb(f, "usr.db3",
                               "INSERT INTO SecTable (SecurityID) VALUES ('bj000001'), ('bj000002'), ('bj000003'), "
                               "('bj000004');");
  LoadSqliteData(inst, Clear(&err), usr.c_str(), 17, false);
  EXPECT_EQ(err.code, 1);
  EXPECT_NE(std::string(err.msg).find("the security table is full"), std::string::npos);
  EXPECT_EQ(inst.m_ppSecInfo->count, 6u);
  EXPECT_NE(Find(inst, "bj000002"), nullptr);
  EXPECT_EQ(Find(inst, "bj000003"), nullptr);
}

TEST(MrExLinkRows, LinksAndTheirFlags) {
  FixtureInstance f;
  std::string db = SecTableDb(
      f, "codes.db3",
      "INSERT INTO SecTable (SecurityID, MinChunit) VALUES ('sh600000', 1), ('sh600001', 1), ('sh600002', 1), "
      "('sh600003', 1);"
      "INSERT INTO ExLinkTable VALUES ('sh600000', 'sh600001', 2), ('sh600002', 'sh600003', 3), "
      "('zjIFL8', 'sh600002', 1), (NULL, 'x', 1), ('sh600003', NULL, 1);");
  MRERRINF err;
  LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 8, false);
  LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 27, false);
  EXPECT_EQ(err.code, 0) << err.msg;
  CMRInstance& inst = f.inst();
  ASSERT_NE(inst.m_ppQHInstExInfo, nullptr);
  EXPECT_EQ(inst.m_ppQHInstExInfo->capacity, 6u);  // 5 rows * 1.2
  EXPECT_EQ(inst.m_ppQHInstExInfo->count, 3u);
  EXPECT_EQ(Find(inst, "sh600001")->MinChunit, -3);  // flags 2
  EXPECT_EQ(Find(inst, "sh600003")->MinChunit, 1);   // flags 3: no change
  EXPECT_EQ(Find(inst, "sh600002")->MinChunit, -2);  // flags 1 from an unknown code
  ASSERT_NE(Find(inst, "sh600000")->exInfo, nullptr);
  EXPECT_STREQ(Find(inst, "sh600000")->exInfo->link, "sh600001");
  EXPECT_EQ(Find(inst, "sh600000")->exInfo->flags, 2);
  EXPECT_EQ(FindQHInstExInfo(inst, "zjIFL8")->flags, 1);

  // Reloading updates the records in place.
  ASSERT_TRUE(MakeDb(db, "UPDATE ExLinkTable SET Flags = 0 WHERE SecurityID = 'sh600000';"));
  LoadSqliteData(inst, Clear(&err), db.c_str(), 27, true);
  EXPECT_EQ(inst.m_ppQHInstExInfo->count, 3u);
  EXPECT_EQ(Find(inst, "sh600000")->exInfo->flags, 0);
}

TEST(MrMiscTypeRows, BlockJoinsItsKnownMembersOnly) {
  FixtureInstance f;
  CMRInstance& inst = f.inst();
  std::string codes =
      SecTableDb(f, "codes.db3", "INSERT INTO SecTable (SecurityID) VALUES ('sh600000'), ('sz000001'), ('sh600519');");
  MRERRINF err;
  LoadSqliteData(inst, Clear(&err), codes.c_str(), 8, false);
  // The block the misc type describes, in its loading form.
  static Block block;
  block.id = static_cast<int32_t>(0xa3000001u);
  ASSERT_TRUE(inst.AllocTable(&err, &inst.m_ppBlockSecTmp, "m_ppBlockSecTmp", 1, sizeof(BlockSecTmp)));
  auto* tmp = reinterpret_cast<BlockSecTmp*>(NewItem(inst.m_ppBlockSecTmp, sizeof(BlockSecTmp)));
  std::memset(tmp, 0, sizeof(*tmp));
  tmp->block = &block;

  std::string db = f.Path("misc.db");
  ASSERT_TRUE(MakeDb(db,
                     "CREATE TABLE MiscTypes (id INTEGER, \"order\" INTEGER, name TEXT, wizardkey TEXT, namecolor "
                     "TEXT, tagcolor TEXT, component TEXT, args TEXT);"
                     "INSERT INTO MiscTypes VALUES (2734686209, 3, '样本自选', 'ZX', '#ff0000', NULL, "
                     "'sh600000,sh999999,sz000001', 'a=1');"
                     "INSERT INTO MiscTypes VALUES (7, 1, NULL, NULL, NULL, NULL, NULL, NULL);"));
  LoadSqliteData(inst, Clear(&err), db.c_str(), 7, false);
  EXPECT_EQ(err.code, 0) << err.msg;
  ASSERT_NE(inst.m_ppMiscTypes, nullptr);
  ASSERT_EQ(inst.m_ppMiscTypes->count, 2u);
  auto* rec = TableAt<SelfBlockSec>(inst.m_ppMiscTypes, 0);
  EXPECT_EQ(static_cast<uint32_t>(rec->id), 0xa3000001u);
  EXPECT_EQ(rec->order, 3);
  EXPECT_STREQ(rec->name, "样本自选");
  EXPECT_STREQ(rec->wizardkey, "ZX");
  EXPECT_STREQ(rec->namecolor, "#ff0000");
  EXPECT_STREQ(rec->tagcolor, "");
  EXPECT_STREQ(rec->args, "a=1");
  auto inner = [&](const char* code) { return inst.FindSecInner(code, std::strlen(code)); };
  ASSERT_EQ(inner("sh600000")->blockCount, 1u);
  EXPECT_EQ(static_cast<Block*>(inner("sh600000")->blocks[0]), &block);
  EXPECT_EQ(inner("sz000001")->blockCount, 1u);
  EXPECT_EQ(inner("sh600519")->blockCount, 0u);

  // Reload updates the record by id and does not add the block again.
  ASSERT_TRUE(MakeDb(db, "UPDATE MiscTypes SET name = '改名' WHERE id = 2734686209;"));
  LoadSqliteData(inst, Clear(&err), db.c_str(), 7, true);
  EXPECT_EQ(inst.m_ppMiscTypes->count, 2u);
  EXPECT_STREQ(rec->name, "改名");
  EXPECT_EQ(inner("sh600000")->blockCount, 1u);
}

TEST(MrMiscTypeRows, ReloadWithoutAFirstTableCreatesIt) {
  FixtureInstance f;
  std::string db = f.Path("misc.db");
  ASSERT_TRUE(MakeDb(db,
                     "CREATE TABLE MiscTypes (id INTEGER, \"order\" INTEGER, name TEXT, wizardkey TEXT, "
                     "namecolor TEXT, tagcolor TEXT, component TEXT, args TEXT);"));
  MRERRINF err;
  LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 7, false);
  EXPECT_EQ(f.inst().m_ppMiscTypes, nullptr);
  ASSERT_TRUE(MakeDb(db, "INSERT INTO MiscTypes (id, name) VALUES (5, 'x');"));
  LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 7, true);
  EXPECT_EQ(err.code, 0) << err.msg;
  ASSERT_NE(f.inst().m_ppMiscTypes, nullptr);
  EXPECT_EQ(f.inst().m_ppMiscTypes->count, 1u);
}

// Loads a status_hist fixture (both views) into an instance of application type 2.
struct StatusFixture {
  FixtureInstance f{2};
  MRERRINF err10, err28;
  explicit StatusFixture(const std::string& rows) {
    std::string db = f.Path("status_hist.db");
    EXPECT_TRUE(MakeDb(db, std::string(mrsample::kStatusSchema) + rows));
    LoadSqliteData(f.inst(), Clear(&err10), db.c_str(), 10, false);
    LoadSqliteData(f.inst(), Clear(&err28), db.c_str(), 28, false);
  }
  const SecDataGroup* Group(const char* code) {
    SecInfoInner* inner = f.inst().FindSecInner(code, std::strlen(code));
    return inner ? static_cast<const SecDataGroup*>(inner->data[kSlotStatusHistory]) : nullptr;
  }
};

TEST(MrStatusRows, PerSecurityGroupsAndPerTimeSnapshots) {
  const std::string longCode = "sh12345678901234567890";
  StatusFixture s("INSERT INTO status_hist VALUES ('sh600010', " + std::to_string(Midnight(20010309)) +
                  ", 1, 0);"
                  "INSERT INTO status_hist VALUES ('sh600010', " +
                  std::to_string(Midnight(20230601)) +
                  ", 9, 4096);"
                  "INSERT INTO status_hist VALUES ('sh600010', " +
                  std::to_string(Midnight(20240611)) +
                  ", 1, NULL);"
                  "INSERT INTO status_hist VALUES ('sz000001', " +
                  std::to_string(Midnight(20230601)) +
                  ", 1, 0);"
                  "INSERT INTO status_hist VALUES ('bj830799', " +
                  std::to_string(Midnight(20230601)) +
                  ", 1, 0);"
                  "INSERT INTO status_hist VALUES ('sh000001', 0, 1, 0);"
                  "INSERT INTO status_hist VALUES ('" +
                  longCode +
                  "', 100, 1, 0);"
                  "INSERT INTO status_hist VALUES (NULL, 200, 1, 0);"
                  "INSERT INTO status_hist VALUES ('ab', 300, 1, 0);");
  // The NULL and the short code, and the row the statement's ts > 0 leaves out, are skipped rows
  // of the file, counted; the by-time view takes every row with ts > 0 quietly.
  EXPECT_EQ(s.err10.code, 1);
  EXPECT_EQ(std::string(s.err10.msg).rfind("data id 10 (" + s.f.Path("status_hist.db") + "): 3 rows skipped: ", 0), 0u)
      << s.err10.msg;
  ASSERT_EQ(s.err28.code, 0) << s.err28.msg;
  CMRInstance& inst = s.f.inst();
  // Counted over ts > 0: 5 distinct codes (NULL excluded), 8 rows.
  EXPECT_EQ(inst.m_ppHisSecData->capacity, 7u);
  EXPECT_EQ(inst.m_ppSecStatusTS->capacity, 8u);
  EXPECT_EQ(inst.m_ppSecHisStatus->capacity, 12u);
  // Created by the count, at least 5 * 1.5 (the largest count of the sources decides).
  EXPECT_GE(inst.m_ppSecInfo->capacity, 7u);

  const SecDataGroup* g = s.Group("sh600010");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->count, 3);
  auto* first = static_cast<const SecHisStatus*>(g->first);
  EXPECT_STREQ(first[0].code, "sh600010");
  EXPECT_EQ(first[0].ts, Midnight(20010309));
  EXPECT_EQ(first[1].map1, 9u);
  EXPECT_EQ(first[1].map2, 4096u);
  EXPECT_EQ(first[2].map2, 0u);
  // Securities unknown before are created from the history with their market.
  SecInfo* sec = inst.FindSecInfoByCode("bj830799");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->MarketId, 0x626au);
  // The long code is stored cut to 15 characters; its group hangs on the full code.
  const SecDataGroup* lg = s.Group(longCode.c_str());
  ASSERT_NE(lg, nullptr);
  EXPECT_STREQ(static_cast<const SecHisStatus*>(lg->first)->code, longCode.substr(0, 15).c_str());
  // ts 0, NULL and short codes are in neither view.
  EXPECT_EQ(s.Group("sh000001"), nullptr);
  EXPECT_EQ(inst.m_ppSecHisStatus->count, 6u);  // the two short/NULL rows are skipped

  // By time: one snapshot per distinct ts, its records in code order.
  ASSERT_NE(inst.m_ppTimeStatus, nullptr);
  ASSERT_EQ(inst.m_ppSecStatusTS->count, 8u);  // every row with ts > 0 (codes as they are)
  std::vector<std::pair<uint32_t, int32_t>> snaps;
  for (uint64_t i = 0; i < inst.m_ppTimeStatus->count; ++i) {
    auto* t = TableAt<TimeStatus>(inst.m_ppTimeStatus, i);
    snaps.push_back({t->ts, t->count});
  }
  EXPECT_EQ(
      snaps,
      (std::vector<std::pair<uint32_t, int32_t>>{
          {100, 1}, {200, 1}, {300, 1}, {Midnight(20010309), 1}, {Midnight(20230601), 3}, {Midnight(20240611), 1}}));
  auto* june = TableAt<TimeStatus>(inst.m_ppTimeStatus, 4);
  EXPECT_STREQ(june->first[0].code, "bj830799");
  EXPECT_STREQ(june->first[1].code, "sh600010");
  EXPECT_STREQ(june->first[2].code, "sz000001");
  EXPECT_EQ(june->first[1].pre_map1, 1u);
  EXPECT_EQ(june->first[0].pre_map1, 0u);  // first row of its code
  EXPECT_EQ(june->first[0].tcnt, 3u);
}

TEST(MrStatusRows, MissingTablesAndEmptyHistory) {
  {
    // No status_hist table: the count statement fails and the load stops with its message.
    FixtureInstance f(2);
    std::string db = f.Path("status_hist.db");
    ASSERT_TRUE(MakeDb(db, "CREATE TABLE other (x INTEGER);"));
    MRERRINF err;
    LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 10, false);
    EXPECT_LT(err.code, 0);
    EXPECT_STREQ(err.msg, ("SQL exec error(" + db + "): no such table: status_hist").c_str());
  }
  {
    // An empty history creates nothing; the time view alone then finds no tables and says so.
    FixtureInstance f(2);
    std::string db = f.Path("status_hist.db");
    ASSERT_TRUE(MakeDb(db, mrsample::kStatusSchema));
    MRERRINF err;
    LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 10, false);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(f.inst().m_ppSecHisStatus, nullptr);
    ASSERT_TRUE(MakeDb(db, "INSERT INTO status_hist VALUES ('sh600000', 100, 1, 0);"));
    LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 28, false);
    EXPECT_EQ(err.code, 1);
    EXPECT_NE(std::string(err.msg).find("missing or full"), std::string::npos) << err.msg;
  }
}

TEST(MrStatusRows, SampleHistoryInApplicationType2) {
  mrsample::SampleInstance s(2);
  ASSERT_EQ(s.loadErr().code, 0) << s.loadErr().msg;
  CMRInstance& inst = s.inst();
  // In application type 2 the history is where the securities come from; the 23 futures products
  // of the rule file and their continuous codes (108 codes, with room made for them) follow.
  EXPECT_EQ(inst.m_ppSecInfo->count, 22u + 108u);
  EXPECT_EQ(inst.m_ppSecInfo->capacity, 33u + 108u);
  EXPECT_EQ(inst.m_ppSecHisStatus->count, 31u);
  EXPECT_EQ(inst.m_ppHisSecData->count, 22u);
  SecInfoInner* inner = inst.FindSecInner("sh600087", 8);
  ASSERT_NE(inner, nullptr);
  auto* g = static_cast<const SecDataGroup*>(inner->data[kSlotStatusHistory]);
  ASSERT_EQ(g->count, 4);
  EXPECT_EQ(static_cast<const SecHisStatus*>(g->first)[3].map1, 4u);
  EXPECT_EQ(static_cast<const SecHisStatus*>(g->first)[3].ts, Midnight(20140605));
}

}  // namespace
