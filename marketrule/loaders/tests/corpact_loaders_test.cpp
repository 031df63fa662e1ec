// Loaders of the per-security reference data and of the financial statements, over small
// databases made by the tests and over the kit's finance directory with decoy file names.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "marketrule/loaders/corpact_rows.h"
#include "marketrule/loaders/tests/sample_support.h"

namespace {

// Builds small SQLite files, loads each under a data id with LoadSqliteData, and checks the
// records left in a CMRInstance. Most tests write a script through the fixture, load it and follow
// a security's data slot to its record or to a group of consecutive records. The statement tests
// load by file name pattern instead and read rows by byte size and column offset, so sorting, and
// binding where a slot is read, must come before the checks. Securities are registered before any
// load, because most of these loads attach data to known codes only.
std::string FinanceDir() { return std::string(QMX_SAMPLE_INSTALL) + "/../testdata/marketrule/finance_files"; }

class CorpActRows : public ::testing::Test {
 protected:
  // Makes room for 64 securities and registers five, which the tests then treat as the known
  // codes. A test that needs an unknown code must use one outside this list.
  void SetUp() override {
    CMRInstance& inst = fx_.inst();
    ASSERT_TRUE(inst.AllocSecTables(64));
    // The first argument packs the two market letters into one number: for "sh600000" it is 's'
    // (0x73) shifted up by 8 bits and joined with 'h' (0x68), giving 0x7368.
    for (const char* code : {"sh600000", "sh600519", "sz000001", "sz000002", "sz300750"})
      ASSERT_NE(inst.RegisterSecurity((code[0] << 8) | code[1], code, code, 16, 20000101), nullptr);
  }
  // Writes the script to a new database and loads it under the given data id. The counter goes up
  // before the name is made, so the first file is fixture1.db and files_ still names the newest
  // file afterwards.
  MRERRINF Load(int32_t id, const std::string& script) {
    std::string path = fx_.Path("fixture" + std::to_string(++files_) + ".db");
    // EXPECT and not ASSERT: the fatal gtest checks return without a value and so do not compile
    // in a function that returns one.
    EXPECT_TRUE(mrsample::MakeDb(path, script));
    MRERRINF err{};
    LoadSqliteData(fx_.inst(), &err, path.c_str(), id, false);
    return err;
  }
  // Gives the slot's untyped pointer, or null when the code is unknown. The slot decides the real
  // type: a single record such as BaseFinData, or a SecDataGroup, and the caller must cast to the
  // matching one.
  void* Data(const char* code, uint32_t slot) {
    SecInfoInner* inner = fx_.inst().FindSecInner(code, std::strlen(code));
    return inner ? inner->data[slot] : nullptr;
  }
  mrsample::FixtureInstance fx_{0};
  // Number of the last file made by Load; a test can rebuild that file's path from it to open the
  // same database again.
  int files_ = 0;
};

TEST_F(CorpActRows, BaseFinDataKeepsTheSegmentInForceAndBindsKnownCodes) {
  std::string cols = "symbol TEXT, list_date TEXT";
  for (const char* c : {"rpt_update_time", "rpt_period", "employees_num", "shareholders_num", "free_shares",
                        "ba_shares", "total_shares_latest_rpt", "total_shares", "circ_shares", "h_shares"})
    cols += std::string(", ") + c + " INTEGER";
  // Adds thirty placeholders, f0 to f29, that are given their real names below.
  for (int i = 0; i < 30; ++i) cols += ", f" + std::to_string(i) + " REAL";
  cols += ", rev_segment TEXT, othr_equity_inst REAL";
  // The statement names its float columns; give the table those names.
  const char* floats[] = {"total_assets", "curr_assets", "cash", "accounts_recv", "inventory", "fixed_assets",
                          "intang_assets", "curr_liab", "contract_liab", "net_assets", "minor_equity", "cap_reserve",
                          "undist_profit", "op_rev", "prev_op_rev", "total_profit", "profit_aft_tax", "net_profit",
                          "prev_net_profit", "op_cost", "invest_income", "net_profit_excl", "op_profit", "net_op_cf",
                          "tot_net_cf", "rnd_exp", "eps_latest_rpt", "div_ttm", "parent_np_ttm", "parent_np_static"};
  // The search text carries the blank before and the type after the name, so " f1 REAL" cannot hit
  // " f10 REAL". Every placeholder must be found, since replace throws when given npos as its
  // position.
  for (int i = 0; i < 30; ++i) {
    std::string from = " f" + std::to_string(i) + " REAL";
    cols.replace(cols.find(from), from.size(), std::string(" ") + floats[i] + " REAL");
  }
  // The INSERT names six columns only, so all the others are NULL in every row, and the load must
  // still end with code 0. In SQLite char(9) is a TAB, which splits rev_segment into two parts;
  // the 2999 dates stand for securities not listed yet.
  MRERRINF err = Load(16, "CREATE TABLE fin_base (" + cols + ");"
                          "INSERT INTO fin_base (symbol, list_date, total_shares, cash, rev_segment, othr_equity_inst) "
                          "VALUES ('sh600000', '1999-11-10', 29352080397, 1.5, 'a:1' || char(9) || 'b:2', 7.25),"
                          "('sz300750', '2999-01-04', 5, 0, 'old' || char(9) || 'new', NULL),"
                          "('sh600519', '2999-01-04', 5, 0, 'no tab here', NULL),"
                          "('sh688999', '2001-01-02', 1, 0, NULL, NULL);");
  ASSERT_EQ(err.code, 0) << err.msg;
  auto* listed = static_cast<BaseFinData*>(Data("sh600000", kSlotBaseFinData));
  ASSERT_NE(listed, nullptr);
  // The date text '1999-11-10' is held as the number 19991110.
  EXPECT_EQ(listed->list_date, 19991110);
  // 29352080397 is above 4294967296, so a member of 32 bits would cut it.
  EXPECT_EQ(listed->total_shares, 29352080397);
  EXPECT_FLOAT_EQ(listed->cash, 1.5f);
  EXPECT_FLOAT_EQ(listed->othr_equity_inst, 7.25f);
  EXPECT_STREQ(listed->rev_segment, "a:1\tb:2");  // listed: the whole text, TAB included
  auto* future = static_cast<BaseFinData*>(Data("sz300750", kSlotBaseFinData));
  ASSERT_NE(future, nullptr);
  EXPECT_STREQ(future->rev_segment, "new");  // not listed yet: the text after the TAB
  // With a listing date ahead and no TAB there is no second part, so the result is empty and not
  // the whole text.
  EXPECT_STREQ(static_cast<BaseFinData*>(Data("sh600519", kSlotBaseFinData))->rev_segment, "");
  // An unknown code stays in the table, unbound and unregistered.
  EXPECT_EQ(fx_.inst().m_ppBaseFinData->count, 4u);
  EXPECT_EQ(fx_.inst().FindSecInner("sh688999", 8), nullptr);
}

TEST_F(CorpActRows, ExRightsListsStayAlignedWhenADateIsNull) {
  // The three sh600519 events are inserted out of date order, and one sz000001 event has neither a
  // date nor a cash ratio. The last two rows have a symbol that is too short and a NULL one.
  MRERRINF err = Load(21, "CREATE TABLE xrxd (symbol TEXT, exec_date INTEGER, type INTEGER, stock_div_ratio REAL, "
                          "cash_div_ratio REAL, allot_ratio REAL, allot_px REAL);"
                          "INSERT INTO xrxd VALUES ('sh600519', 20240619, 1, 0, 308.76, 0, 0),"
                          "('sh600519', 20230630, 1, 0, 259.11, 0, 0), ('sh600519', 20231220, 4, 0, 0, 3, 8.5),"
                          "('sz000001', NULL, 2, 1, NULL, 0, 0), ('sz000001', 20240614, 1, 0, 7.19, 0, 0),"
                          "('ab', 20240101, 1, 0, 1, 0, 0), (NULL, 20240101, 1, 0, 1, 0, 0);");
  // Codes above 0 are warnings, which rows left out of a load may raise; only a negative code is a
  // failure.
  ASSERT_GE(err.code, 0) << err.msg;
  auto* moutai = static_cast<SecDataGroup*>(Data("sh600519", kSlotXrxd));
  ASSERT_NE(moutai, nullptr);
  ASSERT_EQ(moutai->count, 3);
  // The group's records lie one after another from first, so they can be indexed up to count.
  auto* r = static_cast<XrxdRecord*>(moutai->first);
  // Kept by execution date, each value with its own event.
  EXPECT_EQ(r[0].exec_date, 20230630u);
  EXPECT_DOUBLE_EQ(r[0].cash_div_ratio, 259.11);
  EXPECT_EQ(r[1].exec_date, 20231220u);
  EXPECT_EQ(r[1].type, 4);
  EXPECT_DOUBLE_EQ(r[1].allot_ratio, 3.0);
  EXPECT_EQ(r[1].allot_px, 8);  // 8.5 keeps its integer part
  EXPECT_EQ(r[2].exec_date, 20240619u);
  // The event without a date is listed as date 0; the dated one keeps its own values.
  auto* bank = static_cast<SecDataGroup*>(Data("sz000001", kSlotXrxd));
  ASSERT_NE(bank, nullptr);
  ASSERT_EQ(bank->count, 2);
  auto* b = static_cast<XrxdRecord*>(bank->first);
  // A NULL date becomes 0 and therefore sorts ahead of every real date.
  EXPECT_EQ(b[0].exec_date, 0u);
  EXPECT_EQ(b[0].type, 2);
  EXPECT_EQ(b[1].exec_date, 20240614u);
  // Were NULLs dropped from one column's list, later values would move up an event; 7.19 must stay
  // with 20240614 and type 2 with the undated event.
  EXPECT_DOUBLE_EQ(b[1].cash_div_ratio, 7.19);
  EXPECT_EQ(fx_.inst().FindSecInner("ab", 2), nullptr);  // codes of two characters are skipped
}

// Each ratio stored as a REAL is the very double of the file, not its 15-digit text (10/3 would be
// 3.33333333333333, and 300 shares would get 99 bonus shares instead of 100); integers and number
// texts read as before.
TEST_F(CorpActRows, ExRightsRatiosAreTheStoredDoubles) {
  // These are SQL expressions, not C++ numbers: each is pasted into the INSERT and worked out by
  // SQLite, so the file holds SQLite's own result.
  const char* const stored[] = {
      "10.0 / 3",  // 3.3333333333333335
      "2.8", "0.1234567", "1e-7", "100.0 / 7",
      // Where 17 digits of SQLite's own conversion would not read back as the double.
      "1.0710051301493889e229", "1.7976931348623157e308", "4.9406564584124654e-324",
      "3",       // an INTEGER
      "'4.35'",  // a number text
  };
  std::string rows;
  // Each row gets the next date, 20200101 to 20200110 for the ten values, so sorting by date keeps
  // the order of the array and one index fits all the lists.
  int date = 20200101;
  // The same value goes into all three ratio columns, so each column's reading path is tested with
  // every number.
  for (const char* v : stored)
    rows += std::string(rows.empty() ? "" : ",") + "('sh600000', " + std::to_string(date++) + ", 3, " + v + ", " +
            v + ", " + v + ", 0)";
  MRERRINF err = Load(21, "CREATE TABLE xrxd (symbol TEXT, exec_date INTEGER, type INTEGER, stock_div_ratio REAL, "
                          "cash_div_ratio REAL, allot_ratio REAL, allot_px REAL);"
                          "INSERT INTO xrxd VALUES " + rows + ";");
  ASSERT_EQ(err.code, 0) << err.msg;
  // The doubles the file holds, as SQLite hands them over.
  std::vector<double> held;
  sqlite3* db = nullptr;
  // Opens the file Load has just written, on a separate connection, to get the expected doubles
  // without going through the loader.
  ASSERT_EQ(sqlite3_open_v2(fx_.Path("fixture" + std::to_string(files_) + ".db").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The order by date is what makes held[i], stored[i] and record i the same event.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT stock_div_ratio FROM xrxd ORDER BY exec_date", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) held.push_back(sqlite3_column_double(st, 0));
  // The statement must be finalized first: sqlite3_close refuses to close a connection that still
  // has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // Guards the indexing below, and shows that the reading loop did not stop early.
  ASSERT_EQ(held.size(), std::size(stored));
  // An exact comparison, because EXPECT_DOUBLE_EQ would accept a neighbouring double and hide a
  // lost last digit.
  EXPECT_EQ(held[0], 10.0 / 3);
  auto* group = static_cast<SecDataGroup*>(Data("sh600000", kSlotXrxd));
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->count, static_cast<int32_t>(std::size(stored)));
  const auto* r = static_cast<const XrxdRecord*>(group->first);
  for (size_t i = 0; i < std::size(stored); ++i) {
    SCOPED_TRACE(stored[i]);
    // (The records are packed: their fields are compared by value.)
    EXPECT_EQ(double{r[i].stock_div_ratio}, held[i]);
    EXPECT_EQ(double{r[i].cash_div_ratio}, held[i]);
    EXPECT_EQ(double{r[i].allot_ratio}, held[i]);
  }
}

TEST_F(CorpActRows, ShareChangesGroupPerSecurity) {
  // The later change is inserted first, so the checks also show that the group is put in date
  // order. Both share counts are above the 32-bit range.
  MRERRINF err = Load(22, "CREATE TABLE share_change (symbol TEXT, exec_date INTEGER, type INTEGER, float_shares "
                          "INTEGER, total_shares INTEGER);"
                          "INSERT INTO share_change VALUES ('sh600000', 20010309, 1, 15251244914, 25418741524),"
                          "('sh600000', 19991110, 1, 17611248238, 29352080397);");
  ASSERT_EQ(err.code, 0) << err.msg;
  auto* g = static_cast<SecDataGroup*>(Data("sh600000", kSlotShareChange));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->count, 2);
  auto* r = static_cast<ShareChange*>(g->first);
  EXPECT_EQ(r[0].exec_date, 19991110u);
  EXPECT_EQ(r[0].total_shares, 29352080397);
  EXPECT_EQ(r[1].float_shares, 15251244914);
}

TEST_F(CorpActRows, ReferenceGroupsAreSharedAndANullSymbolIsNotBound) {
  // Group 1 joins two known codes; group 2 has a NULL symbol first and a known code second.
  MRERRINF err = Load(23, "CREATE TABLE cn_sec_ref (group_idx INTEGER, ref_type INTEGER, symbol TEXT);"
                          "INSERT INTO cn_sec_ref VALUES (1, 1, 'sh600000'), (1, 2, 'sz000001'), (2, 1, NULL),"
                          "(2, 2, 'sh600519');");
  ASSERT_GE(err.code, 0) << err.msg;
  auto* a = static_cast<SecDataGroup*>(Data("sh600000", kSlotSecRef));
  ASSERT_NE(a, nullptr);
  // The pointers themselves are compared: members of one reference group share a single
  // SecDataGroup, so a change made through one security is seen by the other.
  EXPECT_EQ(a, Data("sz000001", kSlotSecRef));
  ASSERT_EQ(a->count, 2);
  EXPECT_STREQ(static_cast<SecRef*>(a->first)[1].symbol, "sz000001");
  auto* b = static_cast<SecDataGroup*>(Data("sh600519", kSlotSecRef));
  ASSERT_NE(b, nullptr);
  // The row with the NULL symbol binds to no security but still counts as a member, so sh600519
  // sees two records, the first being the one without a symbol.
  EXPECT_EQ(b->count, 2);
  EXPECT_EQ(static_cast<SecRef*>(b->first)[0].group_idx, 2u);
}

TEST_F(CorpActRows, NameChangesCreateUnknownSecurities) {
  // sh600010 is not among the codes registered in SetUp. Here a name row for an unknown code
  // registers it, whereas a fin_base row leaves such a code unregistered.
  MRERRINF err = Load(26, "CREATE TABLE name_changes (exec_date INTEGER, symbol TEXT, new_name TEXT, abbr TEXT);"
                          "INSERT INTO name_changes VALUES (20010309, 'sh600010', '样本钢铁', 'YBGT'),"
                          "(20230601, 'sh600010', 'ST样钢', 'STYG'), (19991110, 'sh600000', '样本银行', NULL);");
  ASSERT_EQ(err.code, 0) << err.msg;
  SecInfoInner* created = fx_.inst().FindSecInner("sh600010", 8);
  ASSERT_NE(created, nullptr);
  auto* g = static_cast<SecDataGroup*>(created->data[kSlotStkNames]);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->count, 2);
  auto* names = static_cast<StkName*>(g->first);
  // Each name record points back to its security, and for a code created by this load the pointer
  // must be the newly made entry.
  EXPECT_EQ(mrtest::ByValue(names[0].security), mrtest::ByValue(created->security));
  EXPECT_EQ(names[1].security, created->security);
  EXPECT_STREQ(names[1].new_name, "ST样钢");
  EXPECT_STREQ(names[1].abbr, "STYG");
  auto* bank = static_cast<SecDataGroup*>(Data("sh600000", kSlotStkNames));
  ASSERT_NE(bank, nullptr);
  // A NULL abbreviation is stored as an empty string, so it can be read as text without a null
  // check.
  EXPECT_STREQ(static_cast<StkName*>(bank->first)->abbr, "");
}

TEST_F(CorpActRows, FundsAreReadByColumnName) {
  // The six limits at the end run from 1.5 to 6.5, all different, so a value read from a
  // neighbouring column would show. The second row has an empty fund code and must be left out,
  // which makes the table's count 1.
  MRERRINF err = Load(34, "CREATE TABLE ETF_Info (etf_code TEXT, date INTEGER, fund_name TEXT, company_name TEXT, "
                          "unit INTEGER, div_cash REAL, cash_max_ratio REAL, creat_lim INTEGER, redeem_lim INTEGER, "
                          "iopv_flag TEXT, cr_flag INTEGER, record_number INTEGER, net_creat_lim REAL, net_redeem_lim "
                          "REAL, creat_lim_user REAL, redeem_lim_user REAL, net_creat_lim_user REAL, "
                          "net_redeem_lim_user REAL);"
                          "INSERT INTO ETF_Info VALUES ('sh510300', 20241231, '样本沪深300ETF', '样本基金', 900000, "
                          "0.5, 0.4, 3000000000, 12, 'Y', 1, 7, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5),"
                          "('', 20241231, 'x', 'y', 1, 0, 0, 0, 0, 'N', 0, 0, 0, 0, 0, 0, 0, 0);");
  ASSERT_GE(mrtest::ByValue(err.code), 0) << err.msg;
  ASSERT_NE(mrtest::ByValue(fx_.inst().m_ppETFInfo), nullptr);
  ASSERT_EQ(mrtest::ByValue(fx_.inst().m_ppETFInfo->count), 1u);
  // Taken straight from the table and not through a slot, as sh510300 is not one of the securities
  // SetUp registers.
  auto* e = TableAt<ETFInfo>(fx_.inst().m_ppETFInfo, 0);
  EXPECT_STREQ(e->fund_name, "样本沪深300ETF");
  EXPECT_EQ(mrtest::ByValue(e->unit), 900000u);
  // 3000000000 is above 2147483647, the largest signed 32-bit number.
  EXPECT_EQ(mrtest::ByValue(e->creat_lim), 3000000000);
  EXPECT_EQ(e->iopv_flag[0], 'Y');
  EXPECT_EQ(mrtest::ByValue(e->record_number), 7);
  EXPECT_DOUBLE_EQ(mrtest::ByValue(e->net_redeem_lim_user), 6.5);
}

// ---- financial statements -----------------------------------------------------------------------

TEST(FinanceColumns, MapsFindExactNamesOnly) {
  EXPECT_NE(FindFinanceColumn(1, "bs_goodwill"), nullptr);
  EXPECT_EQ(FindFinanceColumn(1, "BS_GOODWILL"), nullptr);
  // is_delete steers which rows are loaded but has no member in the record, so the map does not
  // know it.
  EXPECT_EQ(FindFinanceColumn(1, "is_delete"), nullptr);
  // Each statement type has its own map: bs_cash is found under type 1 but not under type 2, and a
  // type without a map, such as 6, gives null.
  EXPECT_EQ(FindFinanceColumn(2, "bs_cash"), nullptr);
  EXPECT_EQ(FindFinanceColumn(6, "bs_cash"), nullptr);
  // The last item of each table sits at the end of its record.
  const struct {
    int32_t type;
    const char* last;
  } lasts[] = {{1, "bs_dev_exp"}, {2, "cf_amort_deferred"}, {3, "bs_total_equity_balance"},
               {4, "is_total_profit_balance"}, {5, "cf_lease_asset_depreciation"}};
  for (const auto& l : lasts) {
    const FinanceColumn* c = FindFinanceColumn(l.type, l.last);
    ASSERT_NE(c, nullptr) << l.last;
    // The items are 8 bytes wide, so the last one must end exactly at the row size; in a row of
    // 440 bytes it starts at 432. An item added to or dropped from the layout without the size
    // following breaks this.
    EXPECT_EQ(c->offset + 8, FinanceRowSize(l.type)) << l.last;
  }
  const FinanceColumn* period = FindFinanceColumn(5, "rpt_period");
  ASSERT_NE(period, nullptr);
  EXPECT_EQ(period->offset, 56u);
  EXPECT_EQ(period->type, kFinInt32);
}

TEST_F(CorpActRows, StatementColumnsNullMissingAndExtra) {
  std::string dir = fx_.Path("fin");
  std::filesystem::create_directories(dir);
  // The two dates in the file name fill the two {8} places of the pattern used below. Of the four
  // rows, the second has a NULL deletion flag, which counts as not deleted.
  ASSERT_TRUE(mrsample::MakeDb(dir + "/co_20230101_20231231.db3",
                               "CREATE TABLE abh_core_finance_bs (jgid TEXT, sec_code TEXT, ann_date INTEGER, "
                               "rpt_period INTEGER, pairing_rpt INTEGER, is_delete INTEGER, bs_cash REAL, "
                               "BS_TOTAL_ASSETS REAL, extra_col TEXT);"
                               "INSERT INTO abh_core_finance_bs VALUES ('JG1', 'sh600000', 20230428, 202303, 0, 0, "
                               "NULL, 5, 'x'), ('JG1', 'sh600000', 20230828, 202306, 0, NULL, 2.5, 6, 'y'),"
                               "('JG1', 'sh600000', 20230829, 202306, 0, 1, 9, 9, 'deleted'),"
                               "('', 'sh600000', 20230830, 202306, 0, 0, 9, 9, 'no jgid');"));
  MRERRINF err{};
  // Called directly because Load makes a fixture file of its own and passes its exact path, while
  // this load needs a pattern.
  LoadSqliteData(fx_.inst(), &err, (dir + "/co_{8}_{8}.db3").c_str(), 29, false);
  ASSERT_GE(err.code, 0) << err.msg;
  PPtrTable* t = fx_.inst().m_ppFinanceCoreBS;
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->count, 2u);  // the deleted row is not loaded, the row without jgid is skipped
  // Rows are in load order until sorted; the sort puts the newest period first, so 202306 becomes
  // row 0 and 202303 row 1. The 440 is the row size in bytes and must agree with every TableItem
  // call on this table.
  SortFinanceRows(t, 440);
  auto* newest = reinterpret_cast<FinanceRowHeader*>(TableItem(t, 0, 440));
  EXPECT_EQ(newest->rpt_period, 202306);
  EXPECT_STREQ(newest->jgid, "JG1");
  // Reads one double by its column's offset within the row. The copy with memcpy works whatever
  // the alignment of the row. The name must exist in map 1, as the looked-up pointer is used
  // unchecked.
  auto value = [&](size_t row, const char* name) {
    double v;
    std::memcpy(&v, TableItem(t, row, 440) + FindFinanceColumn(1, name)->offset, sizeof(v));
    return v;
  };
  EXPECT_DOUBLE_EQ(value(0, "bs_cash"), 2.5);
  // A NULL in a column the file has becomes NaN, while a column the file lacks leaves 0, so the
  // two cases can be told apart.
  EXPECT_TRUE(std::isnan(value(1, "bs_cash")));          // NULL in the row
  EXPECT_EQ(value(0, "bs_goodwill"), 0.0);               // no such column in the file
  EXPECT_EQ(value(0, "bs_total_assets"), 0.0);           // a name differing in case is not the member
}

TEST_F(CorpActRows, OnlyStatementFilesMatchingThePatternAreLoaded) {
  MRERRINF err{};
  std::string dir = FinanceDir();
  LoadSqliteData(fx_.inst(), &err, (dir + "/co_{8}_{8}.db3").c_str(), 29, false);
  ASSERT_EQ(err.code, 0) << err.msg;
  PPtrTable* t = fx_.inst().m_ppFinanceCoreBS;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, 9u);
  for (uint64_t i = 0; i < t->count; ++i)
    EXPECT_STRNE(reinterpret_cast<FinanceRowHeader*>(TableItem(t, i, 440))->sec_code, "sh600519");  // decoys
  // Extended statements of one security spread over two files end up as one run, newest first.
  LoadSqliteData(fx_.inst(), &err, (dir + "/pr_{8}_{8}.db3").c_str(), 31, false);
  ASSERT_EQ(err.code, 0) << err.msg;
  PPtrTable* pro = fx_.inst().m_ppFinanceProBS;
  ASSERT_NE(pro, nullptr);
  // Sorting has to come before binding: a group is just a first pointer and a count, so a
  // security's rows must be next to each other, and the two files may each have brought some.
  SortFinanceRows(pro, 632);
  fx_.inst().BindFinanceRows(pro, 632, kSlotFinanceProBS);
  auto* g = static_cast<SecDataGroup*>(Data("sz000002", kSlotFinanceProBS));
  ASSERT_NE(g, nullptr);
  ASSERT_GE(g->count, 2);
  // Starts at the largest value so that the first row passes; after that no period may be later
  // than the one before it, though equal ones are allowed.
  int32_t last = INT32_MAX;
  for (int32_t i = 0; i < g->count; ++i) {
    // Steps by the full row of 632 bytes. FinanceRowHeader covers only the start of a row, so
    // indexing an array of headers would land in the middle of the items.
    auto* r = reinterpret_cast<const FinanceRowHeader*>(static_cast<const uint8_t*>(g->first) + i * 632);
    EXPECT_STREQ(r->sec_code, "sz000002");
    EXPECT_LE(r->rpt_period, last);
    last = r->rpt_period;
  }
}

}  // namespace
