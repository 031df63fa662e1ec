// The SQLite layer: the SQL table, statement runs and their errors, counting, the finance file
// listing, kept links and the bounded helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "marketrule/loaders/tests/sample_support.h"

namespace {

using mrsample::FixtureInstance;
using mrsample::MakeDb;
using mrtest::Clear;

// Pins the table's ids and their order, so adding, dropping or moving a row must be matched here.
// Id 27 directly follows 8 and 17 comes before 10: the order is the table's own, not numeric.
TEST(MrSqlTable, OneRowPerDatabaseIdInTableOrder) {
  size_t n = 0;
  const SqlTableEntry* t = SqlTable(&n);
  ASSERT_EQ(n, 24u);
  std::vector<int32_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(t[i].dataId);
  EXPECT_EQ(ids, (std::vector<int32_t>{7,  8,  27, 17, 10, 28, 12, 13, 14, 15, 16, 21,
                                       22, 23, 24, 25, 26, 29, 30, 31, 32, 33, 34, 35}));
  for (size_t i = 0; i < n; ++i) {
    // The flag must be set for ids 29 to 35 and clear for the rest. The driver tests below show
    // the effect: 29, 33, 34 and 35 end in a warning, while 8 and 10 end with a negative code.
    EXPECT_EQ(t[i].continueOnError, t[i].dataId >= 29 && t[i].dataId <= 35) << t[i].dataId;
    EXPECT_NE(std::string(t[i].dataSql), "");
  }
  // Id 20 has no row, so the lookup gives null. The driver tests use the same id to reach the
  // message about missing SQL.
  EXPECT_EQ(FindSqlEntry(20), nullptr);
  EXPECT_STREQ(FindSqlEntry(10)->countSql,
               " SELECT COUNT(distinct code) AS ncnt, COUNT(*) AS scnt FROM status_hist WHERE ts > 0");
  // order is an SQL keyword, so the column name has to stay in double quotes or the statement
  // would not parse.
  EXPECT_NE(std::string(FindSqlEntry(7)->dataSql).find("SELECT id, \"order\", name"), std::string::npos);
}

// Opens each listed database read-only and runs the count and data statements of its id, so a
// wrong table or column name shows up with the id and SQLite's text. The loop walks dbs and not
// SqlTable: a new table row is covered once it has an entry in this list.
TEST(MrSqlTable, EveryStatementPreparesAgainstTheSampleKit) {
  // The kit holds every database the statements read: each statement must compile there.
  struct Db {
    int32_t id;
    const char* file;
  };
  const Db dbs[] = {{7, "MiscTypes.db"},
                    {8, "CodeTable.db3"},
                    {27, "CodeTable.db3"},
                    {10, "status_hist.db"},
                    {28, "status_hist.db"},
                    {12, "latest_blocks.db3"},
                    {13, "latest_blocks.db3"},
                    {14, "latest_blocks.db3"},
                    {16, "fin_base.db3"},
                    {21, "xrxd.db3"},
                    {22, "xrxd.db3"},
                    {23, "latest_blocks.db3"},
                    {24, "hist_blocks.db"},
                    {25, "hist_blocks.db"},
                    {26, "symbol_names.db3"},
                    {29, "co_20230101_20231231.db3"},
                    {30, "co_20230101_20231231.db3"},
                    {31, "pr_20230101_20231231.db3"},
                    {32, "pr_20230101_20231231.db3"},
                    {33, "pr_20230101_20231231.db3"},
                    {34, "etf.db3"},
                    {35, "etf.db3"}};
  for (const Db& d : dbs) {
    sqlite3* db = nullptr;
    MRERRINF err;
    std::string path = mrsample::DbDir() + "/" + d.file;
    ASSERT_EQ(OpenDbReadOnly(&db, path.c_str(), Clear(&err)), 0) << err.msg;
    const SqlTableEntry* e = FindSqlEntry(d.id);
    for (const char* sql : {e->countSql, e->dataSql}) {
      // An empty string stands for a statement the id does not have. The check reads the first
      // character, so neither pointer in the table may be null.
      if (!*sql) continue;
      EXPECT_EQ(RunStatement(db, sql, nullptr, Clear(&err), 1), 0) << d.id << ": " << err.msg;
    }
    sqlite3_close(db);
  }
}

// The path does not exist, yet the error is about the missing SQL: the id is looked up before the
// file is opened.
TEST(MrSqliteDriver, IdWithoutSqlRowAndEmptyPath) {
  FixtureInstance f;
  ASSERT_EQ(f.initErr().code, 0) << f.initErr().msg;
  MRERRINF err;
  LoadSqliteData(f.inst(), Clear(&err), "/nonexistent/x.db", 20, false);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "数据库文件没有配置SQL语句(20)");

  // Id 8 has SQL, so it is the empty path that ends this load, without an error or a text.
  LoadSqliteData(f.inst(), Clear(&err), "", 8, false);
  EXPECT_EQ(err.code, 0);
  EXPECT_STREQ(err.msg, "");
  // The count answers 0 here as it would for an empty table; the message is what tells the two
  // apart.
  EXPECT_EQ(RunCountSql(f.inst(), Clear(&err), "x.db", 20), 0);
  EXPECT_STREQ(err.msg, "数据库文件没有配置SQL语句(20)");
}

// Takes an id without the continue flag through four failures: no file, no table, no column and no
// valid database. Each must leave a negative code and a text that names the cause.
TEST(MrSqliteDriver, OpenAndStatementErrorsStopTheLoad) {
  FixtureInstance f;
  MRERRINF err;
  std::string missing = f.Path("missing.db3");
  LoadSqliteData(f.inst(), Clear(&err), missing.c_str(), 8, false);
  EXPECT_LT(err.code, 0);
  // rfind with position 0 is a starts-with test. The prefix and path are fixed, while the reason
  // SQLite appends is left open.
  EXPECT_EQ(std::string(err.msg).rfind("Cannot open database(" + missing + "): ", 0), 0u) << err.msg;
  EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "a read-only open must not create the file";

  // A database without the table the statement reads.
  std::string empty = f.Path("empty.db3");
  ASSERT_TRUE(MakeDb(empty, "CREATE TABLE other (x INTEGER);"));
  LoadSqliteData(f.inst(), Clear(&err), empty.c_str(), 8, false);
  EXPECT_LT(err.code, 0);
  EXPECT_STREQ(err.msg, ("SQL exec error(" + empty + "): no such table: SecTable").c_str());

  // A table that lacks a column of the statement.
  std::string partial = f.Path("partial.db3");
  ASSERT_TRUE(MakeDb(partial,
                     "CREATE TABLE status_hist (code TEXT, ts INTEGER, map1 INTEGER);"
                     "INSERT INTO status_hist VALUES ('sh600000', 100, 1);"));
  LoadSqliteData(f.inst(), Clear(&err), partial.c_str(), 10, false);
  EXPECT_LT(err.code, 0);
  EXPECT_STREQ(err.msg, ("SQL exec error(" + partial + "): no such column: o.map2").c_str());

  // Not a database at all.
  std::string junk = f.Path("junk.db3");
  // SQLite reads the file header on first use and not when opening, so such a file may fail only
  // once a statement runs. The check therefore looks for SQLite's own text and not for a fixed
  // prefix.
  mrtest::Touch(junk, std::string(2048, 'x'));
  LoadSqliteData(f.inst(), Clear(&err), junk.c_str(), 8, false);
  EXPECT_LT(err.code, 0);
  EXPECT_NE(std::string(err.msg).find("file is not a database"), std::string::npos) << err.msg;
}

// Two files match the pattern, but the second lacks the table. The listing has to count the first,
// get past the second and still report code 0.
TEST(MrSqliteDriver, FinanceIdsGoOnPastAFailingFile) {
  FixtureInstance f;
  std::string dir = f.Path("fin");
  // The rows differ in is_delete: 0, NULL and 1. The first two count and the third does not, which
  // gives the capacity of 2 checked below; the failing file adds nothing.
  MakeDb(dir + "/co_20230101_20231231.db3",
         "CREATE TABLE abh_core_finance_bs (jgid TEXT, sec_code TEXT, is_delete INTEGER);"
         "INSERT INTO abh_core_finance_bs VALUES ('1', 'sh600000', 0), ('2', 'sh600000', NULL), ('3', 'sz1', 1);");
  MakeDb(dir + "/co_20240101_20241231.db3", "CREATE TABLE unrelated (x INTEGER);");
  MRERRINF err;
  std::string pattern = dir + "/co_{8}_{8}.db3";
  auto files = ListFinanceFiles(f.inst(), Clear(&err), 29, pattern.c_str(), *FindSqlEntry(29));
  EXPECT_EQ(err.code, 0);
  ASSERT_EQ(files.size(), 2u);  // the failing file stays listed: its load failure is forgiven too
  EXPECT_EQ(files[0], dir + "/co_20230101_20231231.db3");
  ASSERT_NE(f.inst().m_ppFinanceCoreBS, nullptr);
  EXPECT_EQ(f.inst().m_ppFinanceCoreBS->capacity, 2u);
  // The failed count leaves its text in err.msg although err.code is 0, so a non-empty message
  // alone does not mean failure.
  EXPECT_NE(std::string(err.msg).find("no such table: abh_core_finance_bs"), std::string::npos) << err.msg;
}

// Getting past a failure must still leave a trace: code 1 and a message with the id, the real file
// and SQLite's reason.
TEST(MrSqliteDriver, ABrokenStatementOrFundFileIsAWarningNotASilentSuccess) {
  FixtureInstance f;
  std::string junk = f.Path("fin/co_20240101_20241231.db3");
  mrtest::Touch(junk, std::string(2048, 'x'));
  std::string noTable = f.Path("fund.db3");
  ASSERT_TRUE(MakeDb(noTable, "CREATE TABLE unrelated (x INTEGER);"));
  struct Case {
    int32_t dataId;
    std::string path;  // what the driver is given
    std::string file;  // the file named in the warning
    const char* sqliteText;
  };
  // Ids 29 and 33 are given a pattern, so the warning must name the file it resolved to. Ids 34
  // and 35 are given a plain file, so path and file are the same.
  const Case cases[] = {
      {29, f.Path("fin/co_{8}_{8}.db3"), junk, "file is not a database"},
      {33, f.Path("fin/co_{8}_{8}.db3"), junk, "file is not a database"},
      {34, junk, junk, "file is not a database"},
      {35, noTable, noTable, "no such table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataId);
    MRERRINF err;
    LoadSqliteData(f.inst(), Clear(&err), c.path.c_str(), c.dataId, false);
    EXPECT_EQ(err.code, 1);
    std::string msg = err.msg;
    EXPECT_EQ(msg.rfind("data id " + std::to_string(c.dataId) + " (" + c.file + ") not loaded: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.sqliteText), std::string::npos) << msg;
  }
}

// The security table has room for 2 and the database holds 4 rows. Rows one and two are stored,
// the third is refused and ends the load, so the message says 3 rows while count stays 2.
TEST(MrSqliteDriver, RowCallbackStopIsAWarningNotASilentSuccess) {
  FixtureInstance f;
  ASSERT_TRUE(f.inst().AllocSecTables(2));
  std::string db = f.Path("codes.db3");
  ASSERT_TRUE(MakeDb(db, std::string(mrsample::kSecTableSchema) +
                             "INSERT INTO SecTable (SecurityID, Symbol) VALUES ('sh600000', 'a'), ('sh600001', 'b'),"
                             "('sh600002', 'c'), ('sh600003', 'd');"));
  MRERRINF err;
  LoadSqliteData(f.inst(), Clear(&err), db.c_str(), 8, false);
  EXPECT_GT(err.code, 0);
  EXPECT_STREQ(err.msg, ("data id 8 (" + db + "): loading stopped after 3 rows: the security table is full").c_str());
  EXPECT_EQ(f.inst().m_ppSecInfo->count, 2u);
}

// With room for one row, the second one stops the load. The new warning must be added behind the
// earlier one, and the code stays 1.
TEST(MrSqliteDriver, StoppedLoadKeepsEarlierWarnings) {
  FixtureInstance f;
  ASSERT_TRUE(f.inst().AllocSecTables(1));
  std::string db = f.Path("codes.db3");
  ASSERT_TRUE(MakeDb(db, std::string(mrsample::kSecTableSchema) +
                             "INSERT INTO SecTable (SecurityID, Symbol) VALUES ('sh600000', 'a'), ('sh600001', 'b');"));
  MRERRINF err;
  MrWarning(Clear(&err), "an earlier warning");
  // The record is passed without Clear, unlike in the neighbouring tests; clearing it would remove
  // the earlier warning this test looks for.
  LoadSqliteData(f.inst(), &err, db.c_str(), 8, false);
  EXPECT_EQ(err.code, 1);
  const std::string msg = err.msg;
  EXPECT_EQ(msg.rfind("an earlier warning", 0), 0u) << msg;
  EXPECT_NE(msg.find("loading stopped after 2 rows: the security table is full"), std::string::npos) << msg;
  // A stop asked for by the row callback must not show up a second time as an SQL failure.
  EXPECT_EQ(msg.find("SQL exec error"), std::string::npos) << msg;
}

// An instance keeps at most 10 open links. Eleven databases are made so that the last one goes
// over the limit.
TEST(MrSqliteDriver, KeptLinksAreBoundedAndReused) {
  FixtureInstance f;
  auto cb = [](void*, int, char**, char**) { return 0; };
  MRERRINF err;
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) {
    paths.push_back(f.Path("u" + std::to_string(i) + ".db3"));
    ASSERT_TRUE(MakeDb(paths.back(), "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);"));
  }
  // The ten calls differ only in their path and leave ten links, so links are told apart by path
  // and not by the number 15 they share.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(RunSql(&f.inst(), paths[i].c_str(), "SELECT x FROM t", cb, nullptr, Clear(&err), nullptr, 15), 0);
  EXPECT_EQ(f.inst().LinkCount(), 10u);
  // The same database again uses its kept link.
  EXPECT_EQ(RunSql(&f.inst(), paths[3].c_str(), "SELECT x FROM t", cb, nullptr, Clear(&err), nullptr, 15), 0);
  EXPECT_EQ(f.inst().LinkCount(), 10u);
  // The limit is a hard error: no older link is closed to make room for the eleventh database.
  EXPECT_EQ(RunSql(&f.inst(), paths[10].c_str(), "SELECT x FROM t", cb, nullptr, Clear(&err), nullptr, 15), -1);
  EXPECT_STREQ(err.msg, "ArrSqliteLink Size Not Enough:10");
  // Unloading drops the kept links, so the count starts again from 0.
  f.inst().UnloadData();
  EXPECT_EQ(f.inst().LinkCount(), 0u);
}

// Zero is the answer for no matching rows, for an id without a count statement and for a failure.
// Callers have to read err.code to tell a failure from an empty result.
TEST(MrSqliteDriver, CountingRowsAndStatements) {
  FixtureInstance f;
  std::string db = f.Path("blocks.db3");
  ASSERT_TRUE(MakeDb(db, "CREATE TABLE block_dict (x INTEGER); INSERT INTO block_dict VALUES (1), (2), (3);"));
  MRERRINF err;
  EXPECT_EQ(RunCountSql(f.inst(), Clear(&err), db.c_str(), 12), 3);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(RunCountSql(f.inst(), Clear(&err), db.c_str(), 8), 0);  // no count statement
  EXPECT_EQ(CountRows(Clear(&err), db.c_str(), "SELECT x FROM block_dict WHERE x > 5"), 0);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(CountRows(Clear(&err), db.c_str(), "SELECT nope FROM block_dict"), 0);
  EXPECT_LT(err.code, 0);
  EXPECT_STREQ(err.msg, "Failed to prepare statement: no such column: nope");
  EXPECT_EQ(CountRows(Clear(&err), f.Path("none.db3").c_str(), "SELECT 1"), 0);
  EXPECT_LT(err.code, 0);
}

// {8} stands for exactly eight digits and the rest of the pattern is literal, including "." and
// "+". The name comes first in the call, the pattern second.
TEST(MrFinanceFiles, PatternMatchesWholeNamesOnly) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"co_20230101_20231231.db3", "co_{8}_{8}.db3", true},
      {"pr_20230101_20230630.db3", "pr_{8}_{8}.db3", true},
      {"co_2023.db3", "co_{8}_{8}.db3", false},
      {"co_2023010_20231231.db3", "co_{8}_{8}.db3", false},  // seven digits
      {"co_20230101_20231231.db3.bak", "co_{8}_{8}.db3", false},
      {"co_20230101_20231231Xdb3", "co_{8}_{8}.db3", false},  // "." is a dot, not any character
      {"xco_20230101_20231231.db3", "co_{8}_{8}.db3", false},
      {"co_2023010a_20231231.db3", "co_{8}_{8}.db3", false},
      {"a+b.db", "a+b.db", true},
      {"aab.db", "a+b.db", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FilePatternToRegex(c.name, c.pattern), c.match) << c.name;
}

// The listing does two jobs: it returns the matching paths and allocates the id's table for the
// rows it counted.
TEST(MrFinanceFiles, ListsMatchingFilesInNameOrderAndSizesTheTable) {
  FixtureInstance f;
  std::string dir = std::string(QMX_SOURCE_DIR) + "/sample/testdata/marketrule/finance_files";
  MRERRINF err;
  std::string co = dir + "/co_{8}_{8}.db3";
  auto files = ListFinanceFiles(f.inst(), Clear(&err), 29, co.c_str(), *FindSqlEntry(29));
  EXPECT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(files, std::vector<std::string>{dir + "/co_20230101_20231231.db3"});
  ASSERT_NE(f.inst().m_ppFinanceCoreBS, nullptr);
  EXPECT_EQ(f.inst().m_ppFinanceCoreBS->capacity, 9u);  // 10 rows, one deleted

  std::string pr = dir + "/pr_{8}_{8}.db3";
  files = ListFinanceFiles(f.inst(), Clear(&err), 31, pr.c_str(), *FindSqlEntry(31));
  // The dates have a fixed width, so name order is also date order: 20230101 comes before
  // 20230701.
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/pr_20230101_20230630.db3", dir + "/pr_20230701_20231231.db3"}));

  // A missing directory lists nothing and reports nothing.
  std::string gone = f.Path("nodir") + "/co_{8}_{8}.db3";
  files = ListFinanceFiles(f.inst(), Clear(&err), 30, gone.c_str(), *FindSqlEntry(30));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(err.code, 0);
  EXPECT_STREQ(err.msg, "");
  // With no file to count, the table is not allocated and the pointer stays null, so readers must
  // check it.
  EXPECT_EQ(f.inst().m_ppFinanceCoreISCF, nullptr);
  // So does an empty one.
  std::filesystem::create_directories(f.Path("emptyfin"));
  std::string none = f.Path("emptyfin") + "/co_{8}_{8}.db3";
  EXPECT_TRUE(ListFinanceFiles(f.inst(), Clear(&err), 30, none.c_str(), *FindSqlEntry(30)).empty());
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(f.inst().m_ppFinanceCoreISCF, nullptr);
}

// A pattern without a directory part is searched in the current directory, and the results get a
// "./" prefix. Such paths hold only as long as the working directory does not change.
TEST(MrFinanceFiles, BarePatternListsTheWorkingDirectory) {
  FixtureInstance f;
  std::string dir = f.Path("cwd");
  std::filesystem::create_directories(dir);
  MakeDb(dir + "/co_20230101_20231231.db3",
         "CREATE TABLE abh_core_finance_is_cf (x INTEGER, is_delete INTEGER); INSERT INTO abh_core_finance_is_cf "
         "VALUES (1, 0);");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  MRERRINF err;
  auto files = ListFinanceFiles(f.inst(), Clear(&err), 30, "co_{8}_{8}.db3", *FindSqlEntry(30));
  // The working directory belongs to the whole process, so it is restored before the results are
  // checked; later tests would otherwise run in the fixture's directory.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(files, std::vector<std::string>{"./co_20230101_20231231.db3"});
  EXPECT_EQ(err.code, 0);
}

// Both functions copy bytes unchanged despite their names: "样本" stays 6 bytes, as in UTF-8, where
// GBK would take 4. A length of -1 means up to the NUL. With 8 bytes of room, 6 plus the NUL fit,
// and a longer text gives -1 instead of a cut copy.
TEST(MrSqliteHelpers, CodePageCopiesAreBoundedAndNeverCut) {
  char buf[8];
  EXPECT_EQ(GBK2UTF8("abc", static_cast<size_t>(-1), buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(UTF82GBK("样本", static_cast<size_t>(-1), buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "样本");
  EXPECT_EQ(UTF82GBK("样本银行", static_cast<size_t>(-1), buf, sizeof(buf)), -1);  // 12 bytes do not fit
  // An explicit length limits the source: two of the six characters are copied and the NUL is
  // added after them.
  EXPECT_EQ(GBK2UTF8("abcdef", 2, buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(GBK2UTF8(nullptr, 2, buf, sizeof(buf)), -1);
  EXPECT_EQ(GBK2UTF8("a", 1, buf, 0), -1);
  EXPECT_EQ(GBK2UTF8Str("路径"), "路径");
}

// Numbers are read like column text: leading blanks are skipped, reading stops at the first
// non-digit, and null or text without digits gives 0.
TEST(MrSqliteHelpers, ColumnNumbers) {
  struct Case {
    const char* text;
    uint32_t u32;
    int32_t i32;
  };
  // Too large values stop at the type's maximum instead of wrapping: 4294967296 gives 4294967295
  // and not 0. A minus sign does wrap in the unsigned parser, so "-1" gives 4294967295.
  const Case cases[] = {
      {"20240101", 20240101u, 20240101},
      {" 12abc", 12u, 12},
      {"abc", 0u, 0},
      {"-1", 4294967295u, -1},
      {"4294967295", 4294967295u, INT32_MAX},
      {"4294967296", 4294967295u, INT32_MAX},
      {"99999999999999999999", 4294967295u, INT32_MAX},
      {"", 0u, 0},
      {nullptr, 0u, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MrParseU32(c.text), c.u32) << (c.text ? c.text : "null");
    EXPECT_EQ(MrAtoi(c.text), c.i32) << (c.text ? c.text : "null");
  }
  EXPECT_EQ(MrParseI64("-8484000"), -8484000);
  EXPECT_EQ(MrParseI64(nullptr), 0);
  // Empty parts between separators are kept, but a separator at the end adds none, and an empty
  // text gives no parts at all.
  EXPECT_EQ(StrSplit("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(StrSplit("", ',').empty());
}

}  // namespace
