// The load driver: fixed order, AppType lists, required and optional data sets, stop on the
// first error, reload and unload, and the path resolution of the data-file registry.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "marketrule/core/tests/test_support.h"

namespace {

using namespace mrtest;

// Runs handle creation against a temporary data tree with recording loaders in place of the real
// ones, then checks the error record, the instance and the ids of the dispatched steps. Load fills
// a Loaded with the handle, the record of the creation and the instance, and the test reads the
// dispatch order from the loaders or from the shared g_dispatched list. A Loaded is declared after
// the loaders, the tree and the tables its request points to, so its handle is destroyed while
// they still exist. A failure is forced by setting g_failId, by removing a file or by dropping a
// loader entry.
struct Loaded {
  IMrHandle* h = nullptr;
  MRERRINF err{};
  CMRInstance* inst = nullptr;
  ~Loaded() {
    if (h) h->Destroy(1);
  }
};

// Works on a copy of the request because the export takes a non-const pointer. A handle is
// expected even when the load fails; the failure shows in l->err and in a null instance. The
// ASSERT leaves only this helper, so the calling test goes on after it.
void Load(Loaded* l, const INITREQ& r, int32_t appType) {
  INITREQ req = r;
  l->h = InitHandleMarketRuleV2(Clear(&l->err), &req, sizeof(req), appType, std::malloc, std::free);
  ASSERT_NE(l->h, nullptr);
  MRERRINF e;
  // GetInstance gets its own record, so l->err still holds the result of the load when the test
  // reads it.
  l->inst = l->h->GetInstance(Clear(&e));
}

TEST(MrDriver, FixedOrderPerAppType) {
  const std::vector<int32_t> kAppType0 = {kStepBlockTables, 1, 2, 3, 4, 5, 6, 18, 36, 37, 20, 8, 17, 27, 19,
                                          21, 22, 12, 13, 23, 14, 7, 15, 16, 26};
  const std::vector<int32_t> kAppType2 = {kStepBlockTables, 1, 3, 4, 5, 6, 36, 37, 20, 29, 30, 31, 32, 33,
                                          10, 28, 34, 35, 21, 22, 12, 13, 14, 16, 24, 25, 26};
  const std::vector<int32_t> kAppType3 = {kStepBlockTables, 1, 3, 4, 5, 6, 36, 37, 20, 34, 35};
  // These nine ids are also the start of the lists for AppType 2, 3 and 4. AppType 3 adds only 34
  // and 35 to them.
  const std::vector<int32_t> kAppType6 = {kStepBlockTables, 1, 3, 4, 5, 6, 36, 37, 20};
  struct Case {
    int32_t appType;
    const std::vector<int32_t>* ids;
  };
  // AppType 4 is held to the same list as AppType 2.
  for (const Case& c : {Case{0, &kAppType0}, Case{2, &kAppType2}, Case{4, &kAppType2}, Case{3, &kAppType3},
                        Case{6, &kAppType6}}) {
    SCOPED_TRACE(c.appType);
    ScopedTestLoaders loaders;
    DataTree tree(true);
    Loaded l;
    Load(&l, tree.Request(), c.appType);
    EXPECT_EQ(l.err.code, 0) << l.err.msg;
    // Comparing whole vectors catches a wrong order as well as a missing, extra or repeated step.
    EXPECT_EQ(loaders.Ids(), *c.ids);
    // A first load passes flag 0 to each step; ReloadAndUnload sees flag 1 on reloaded ids.
    for (const auto& d : g_dispatched) EXPECT_EQ(d.flag, 0);
    ASSERT_NE(l.inst, nullptr);
    EXPECT_TRUE(l.inst->initialised());
    EXPECT_EQ(l.inst->LinkCount(), 0u);
  }
}

// The futures steps run only when the rule table exists.
void RulesLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  // Recorded by hand, since this loader replaces the test loader that would have done it;
  // otherwise id 5 would be missing from Ids().
  g_dispatched.push_back({a.dataId, a.flag});
  // Fills the member that the futures steps depend on. The lists in FixedOrderPerAppType hold no
  // futures step, because there no loader allocates this table.
  inst.AllocTable(err, &inst.m_ppExchMarketRules, "m_ppExchMarketRules", 4, sizeof(ExchMarketRule));
}

TEST(MrDriver, FuturesStepsNeedTheRuleTable) {
  for (int32_t appType : {6, 2}) {
    SCOPED_TRACE(appType);
    auto entries = AllLoaders();
    for (auto& e : entries)
      if (e.id == 5) e.load = RulesLoader;
    ScopedTestLoaders loaders(entries);
    DataTree tree(true);
    Loaded l;
    Load(&l, tree.Request(), appType);
    EXPECT_EQ(l.err.code, 0) << l.err.msg;
    // The extra step depends on the AppType: 6 ends with generating futures, 2 with the continuous
    // contracts.
    int32_t step = appType == 6 ? kStepGenerateFutures : kStepContinuousContracts;
    EXPECT_EQ(loaders.Ids().back(), step);
    if (appType == 6) {
      // The nine ids of kAppType6 plus kStepGenerateFutures make 10.
      EXPECT_EQ(loaders.Ids().size(), 10u);  // no database after the rule files
    }
  }
}

TEST(MrDriver, RequiredFilesAreChecked) {
  for (int32_t appType : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(appType);
    ScopedTestLoaders loaders;
    DataTree tree(true);
    std::filesystem::remove(tree.rule + "/MarketRules.xml");
    Loaded l;
    Load(&l, tree.Request(), appType);
    EXPECT_EQ(l.err.code, -1);
    EXPECT_EQ(std::string(l.err.msg), "Error: Not Exist File(" + tree.rule + "/MarketRules.xml)");
    // The file check comes before the first dispatch, so not even the block-table step has run.
    EXPECT_TRUE(loaders.Ids().empty());
    EXPECT_EQ(l.inst, nullptr);  // "未初始化"
  }
  // The engine's AppType needs its databases; optional ones (36, 37) and finance patterns not.
  ScopedTestLoaders loaders;
  DataTree tree(true);
  std::filesystem::remove(tree.db + "/status_hist.db");
  // This file stays missing for all three loads below, and the last of them still ends with code
  // 0. The text of the first load therefore has to name the database and not this file.
  std::filesystem::remove(tree.rule + "/SpecialZdf.xml");
  Loaded l;
  Load(&l, tree.Request(), 2);
  EXPECT_EQ(std::string(l.err.msg), "Error: Not Exist File(" + tree.db + "/status_hist.db)");
  // A directory of that name is not the file.
  std::filesystem::create_directories(tree.db + "/status_hist.db");
  Loaded dir;
  Load(&dir, tree.Request(), 2);
  EXPECT_EQ(dir.err.code, -1);
  // std::filesystem::remove also deletes an empty directory, which frees the name for the regular
  // file.
  std::filesystem::remove(tree.db + "/status_hist.db");
  Touch(tree.db + "/status_hist.db");
  Loaded ok;
  Load(&ok, tree.Request(), 2);
  EXPECT_EQ(ok.err.code, 0) << ok.err.msg;
}

TEST(MrDriver, OptionalFileSetIsForgivenOptionalDatabaseIsNot) {
  {
    ScopedTestLoaders loaders;
    g_failId = 2;  // UsrMarkets.xml, optional for AppType 0
    DataTree tree(true);
    Loaded l;
    Load(&l, tree.Request(), 0);
    EXPECT_EQ(l.err.code, 0);
    // Forgiving a failed optional file resets the code to 0 but keeps the loader's text, so a
    // caller must judge by the code and not by an empty message.
    EXPECT_STREQ(l.err.msg, "test loader 2 failed");
    EXPECT_TRUE(l.inst && l.inst->initialised());
    // 26 is the last id of the AppType 0 list, so the load ran to its end after the failure at id
    // 2.
    EXPECT_EQ(loaders.Ids().back(), 26);
  }
  {
    ScopedTestLoaders loaders;
    g_failId = 1;  // SysMarkets.xml, required
    DataTree tree(true);
    Loaded l;
    Load(&l, tree.Request(), 0);
    EXPECT_EQ(l.err.code, -3);
    EXPECT_EQ(loaders.Ids(), (std::vector<int32_t>{kStepBlockTables, 1}));
    EXPECT_EQ(l.inst, nullptr);
  }
  {
    ScopedTestLoaders loaders;
    g_failId = 17;  // UsrCodeTable.db3, optional for AppType 0: a database failure stops the load
    // The loader's own code comes out of the creation unchanged, here -9.
    g_failCode = -9;
    DataTree tree(true);
    Loaded l;
    Load(&l, tree.Request(), 0);
    EXPECT_EQ(l.err.code, -9);
    EXPECT_STREQ(l.err.msg, "test loader 17 failed");
    EXPECT_EQ(loaders.Ids().back(), 17);
  }
  {
    ScopedTestLoaders loaders;
    g_failId = kStepBlockTables;
    DataTree tree(true);
    Loaded l;
    Load(&l, tree.Request(), 6);
    EXPECT_EQ(l.err.code, -3);
    // The failing block-table step is the only one recorded; id 1 is never reached.
    EXPECT_EQ(loaders.Ids().size(), 1u);
  }
}

TEST(MrDriver, MissingLoaderIsAnErrorNamingIt) {
  {
    // The built-in loaders without the first step: the driver names the missing step.
    std::vector<MrLoaderEntry> v(MrBuiltinLoaders().entries, MrBuiltinLoaders().entries + MrBuiltinLoaders().count);
    std::erase_if(v, [](const MrLoaderEntry& e) { return e.id == kStepBlockTables; });
    // Built after the erase, because the table holds a bare pointer and a count into v. v must
    // outlive the scoped loaders that use it.
    MrLoaderTable table{v.data(), v.size()};
    MrScopedLoaders builtin(table);
    DataTree tree(true);
    Loaded l;
    Load(&l, tree.Request(), 2);
    EXPECT_EQ(l.err.code, -1);
    EXPECT_STREQ(l.err.msg, "Error: No Loader For block tables (id 100)");
  }
  auto entries = AllLoaders();
  // In the AppType 0 order 36 comes well before 21, so one load shows both outcomes: going on
  // without a loader and stopping for want of one.
  std::erase_if(entries, [](const MrLoaderEntry& e) { return e.id == 21 || e.id == 36; });
  ScopedTestLoaders loaders(entries);
  DataTree tree(true);
  Loaded l;
  Load(&l, tree.Request(), 0);
  EXPECT_EQ(l.err.code, -1);
  EXPECT_STREQ(l.err.msg, "Error: No Loader For Data Id 21 (xrxd.db3)");
  EXPECT_EQ(loaders.Ids().back(), 19);  // 36 (optional XML) was forgiven, 21 stopped the load
}

TEST(MrDriver, AppTypeAndCodeTableErrors) {
  ScopedTestLoaders loaders;
  DataTree tree(true);
  {
    Loaded l;
    Load(&l, tree.Request(), 7);
    EXPECT_EQ(l.err.code, -1);
    EXPECT_STREQ(l.err.msg, "Error: Not Support The AppType:7");
  }
  {
    // AppType 1 takes its securities from the caller's CodeTable; a table with no entries is
    // refused.
    MrCodeTable empty{nullptr, 0};
    INITREQ req = tree.Request();
    req.CodeTable = &empty;
    Loaded l;
    Load(&l, req, 1);
    EXPECT_EQ(l.err.code, -1);
    EXPECT_STREQ(l.err.msg, "码表指针传递错误，AppType:1");
  }
  {
    SecInfo a{}, b{};
    std::strcpy(a.code, "sh600000");
    std::strcpy(b.code, "sz000001");
    // The table holds pointers to the caller's own entries. They are declared before l and so
    // outlive the handle.
    SecInfo* items[] = {&a, &b};
    MrCodeTable table{items, 2};
    INITREQ req = tree.Request();
    req.CodeTable = &table;
    Loaded l;
    Load(&l, req, 1);
    ASSERT_EQ(l.err.code, 0) << l.err.msg;
    EXPECT_FALSE(l.inst->loadFlag());
    MRERRINF e;
    // The lookup ignores case: "SZ000001" finds the entry stored as "sz000001", and the result is
    // the caller's own object.
    EXPECT_EQ(l.h->FindSecInfo(Clear(&e), "SZ000001", 8, sizeof(SecInfo)), &b);  // indexed in place
    // The load writes the position into the caller's entry. b is items[1], so its index goes from
    // 0 to 1.
    EXPECT_EQ(b.index, 1u);
  }
}

TEST(MrDriver, UserDirectory) {
  ScopedTestLoaders loaders;
  DataTree tree(false);
  INITREQ req = tree.Request();
  // Mixes both separators: the backslash must split the path as the slash does, giving three
  // nested directories.
  std::string nested = tree.dir.sub("u1\\u2/u3");
  std::strncpy(req.UserPath, nested.c_str(), 255);
  Loaded l;
  Load(&l, req, 0);
  EXPECT_EQ(l.err.code, 0) << l.err.msg;
  EXPECT_TRUE(std::filesystem::is_directory(tree.dir.sub("u1/u2/u3")));

  // A user path that cannot be made leaves code 0 with the text after a successful load.
  Touch(tree.dir.sub("blocker"));
  // "blocker" is a regular file, so no directory can be created below it.
  std::string bad = tree.dir.sub("blocker/user");
  // strncpy fills the rest of the 255 bytes with zeros, so nothing of the earlier path is left
  // behind a shorter one.
  std::strncpy(req.UserPath, bad.c_str(), 255);
  Loaded l2;
  Load(&l2, req, 6);
  EXPECT_EQ(l2.err.code, 0);
  EXPECT_EQ(std::string(l2.err.msg), "用户目录不存在，创建失败:" + bad);
  EXPECT_TRUE(l2.inst && l2.inst->initialised());
}

// A loader that keeps its database open through the instance, as the SQL loaders do.
void DbLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  g_dispatched.push_back({a.dataId, a.flag});
  inst.OpenLink(err, a.path, false);
}

// Counts this process's open descriptors on a file by reading the links in /proc/self/fd, which
// ties the test to Linux. The path must be canonical, because the links hold resolved absolute
// paths and are compared as they stand.
int OpenFdsTo(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form keeps an entry that cannot be read as a link from throwing; such an
    // entry is skipped.
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == std::filesystem::path(path)) ++n;
  }
  return n;
}

TEST(MrDriver, ReloadAndUnload) {
  auto entries = AllLoaders();
  for (auto& e : entries)
    if (e.id == 8) e.load = DbLoader;
  ScopedTestLoaders loaders(entries);
  DataTree tree(true);
  std::string dbPath = tree.db + "/CodeTable.db3";
  std::filesystem::remove(dbPath);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  // Creating a table makes SQLite write the file, which must exist for the load and for
  // canonical() below.
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  Loaded l;
  Load(&l, tree.Request(), 0);
  ASSERT_EQ(l.err.code, 0) << l.err.msg;
  // Only id 8 opens a database through the instance, hence one link and one descriptor.
  EXPECT_EQ(l.inst->LinkCount(), 1u);
  EXPECT_EQ(OpenFdsTo(std::filesystem::canonical(dbPath)), 1);

  MRERRINF e;
  // Zero ends the list, so the 20 behind it must not be dispatched.
  const int32_t list8[] = {8, 0, 20};
  g_dispatched.clear();
  l.h->ReloadData(Clear(&e), list8);
  EXPECT_EQ(e.code, 0) << e.msg;
  ASSERT_EQ(g_dispatched.size(), 2u);
  EXPECT_EQ(g_dispatched[0].id, 8);
  // Reloading 8 brings 27 along, although the list does not name it.
  EXPECT_EQ(g_dispatched[1].id, 27);
  EXPECT_EQ(g_dispatched[1].flag, 1);

  // -1 ends the list as zero does; without that rule the read would run past these two elements.
  const int32_t list20[] = {20, -1};
  g_dispatched.clear();
  l.h->ReloadData(Clear(&e), list20);
  ASSERT_EQ(g_dispatched.size(), 1u);
  EXPECT_EQ(g_dispatched[0].id, 20);
  EXPECT_EQ(g_dispatched[0].flag, 1);

  l.h->UnloadData(Clear(&e));
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(l.inst->LinkCount(), 0u);
  EXPECT_EQ(OpenFdsTo(std::filesystem::canonical(dbPath)), 0);
  // Unloading drops the data and closes the databases but leaves the handle bound to its instance.
  // Later data calls therefore answer "Handle Not Init Success" and not the "未初始化" of an unbound
  // handle.
  EXPECT_EQ(l.h->GetInstance(Clear(&e)), l.inst);

  int32_t count = 0;
  EXPECT_EQ(l.h->GetSecInfoList(Clear(&e), &count, sizeof(SecInfo), nullptr), nullptr);
  EXPECT_EQ(e.code, -1);
  EXPECT_STREQ(e.msg, "Handle Not Init Success");
  l.h->GetTradeDays(Clear(&e), "", 0, 0, 0, nullptr, 0);
  EXPECT_STREQ(e.msg, "Handle Not Init Success");
  l.h->ReloadData(Clear(&e), list20);
  // ReloadData is refused too, so it cannot bring an unloaded instance back.
  EXPECT_STREQ(e.msg, "Handle Not Init Success");
  l.h->UnloadData(Clear(&e));  // a second unload changes nothing
  EXPECT_EQ(e.code, 0);
}

TEST(MrDriver, DataFilePaths) {
  ScopedTestLoaders loaders;
  DataTree tree(true);
  Loaded l;
  Load(&l, tree.Request(), 0);
  ASSERT_EQ(l.err.code, 0);
  MRERRINF e;
  for (int32_t id : {9, 99}) {
    int32_t kind = kKindNone;
    EXPECT_EQ(l.inst->GetDataFilePath(Clear(&e), id, &kind), "");
    EXPECT_EQ(kind, kKindNone);
  }
  int32_t kind = kKindNone;
  // A finance id gives the pattern with its {8} places unfilled, so the result is not the name of
  // a file that can be opened.
  EXPECT_EQ(l.inst->GetDataFilePath(Clear(&e), 29, &kind), tree.fin + "/co_{8}_{8}.db3");
  EXPECT_EQ(kind, kKindFinancePattern);
  EXPECT_EQ(l.inst->GetDataFilePath(Clear(&e), 18, &kind), tree.user + "/UsrMarketRules.xml");

  // With an empty database directory a data id resolves to the bare file name.
  INITREQ req = tree.Request();
  req.DbFilePath[0] = '\0';
  std::string cwd = std::filesystem::current_path();
  // Bare names are resolved against the working directory, so the required-file checks pass only
  // from inside tree.db. The old directory is restored before the ASSERT, which could otherwise
  // leave the test early with the process still in there.
  std::filesystem::current_path(tree.db);
  Loaded bare;
  Load(&bare, req, 0);
  std::filesystem::current_path(cwd);
  ASSERT_EQ(bare.err.code, 0) << bare.err.msg;
  EXPECT_EQ(bare.inst->GetDataFilePath(Clear(&e), 8, &kind), "CodeTable.db3");
}

TEST(MrDriver, UserBlockShortNameIsSetOnlyWhenEmpty) {
  // The default user block gets "自选" when it has no short name; a name the user gave stays.
  const struct {
    // An SQL literal pasted into the script, which is why the strings carry their own quotes and
    // NULL has none.
    const char* stored;
    const char* expected;
  } cases[] = {{"'old'", "old"}, {"''", "自选"}, {"NULL", "自选"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ScopedTestLoaders loaders;
    DataTree tree(true);
    std::string path = tree.user + "/UsrBlocks.db3";
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string script = std::string("CREATE TABLE UsrBlocks(id INTEGER, shortname TEXT);"
                                     "INSERT INTO UsrBlocks VALUES(2952790016, ") +
                         c.stored + "), (5, 'other');";
    sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    Loaded l;
    Load(&l, tree.Request(), 0);
    ASSERT_EQ(l.err.code, 0);
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT shortname FROM UsrBlocks ORDER BY id", -1, &st, nullptr);
    std::vector<std::string> names;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // SQLite returns a null pointer for an SQL NULL, and a std::string must not be built from
      // one.
      names.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Ordered by id, block 5 comes before 2952790016, so "other" is the first name.
    EXPECT_EQ(names, (std::vector<std::string>{"other", c.expected}));
  }
}

}  // namespace
