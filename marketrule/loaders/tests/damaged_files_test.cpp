// Loads of the sample installation in which one reference database was damaged: a key or value
// turned into a BLOB, a number out of its member's range, a text where a number belongs, two
// columns swapped, or a NULL. A damaged row is left out and counted in warning 1 ("N rows
// skipped: ..." with the file and the first skipped row's key); every other row is loaded as from
// the undamaged files; no security appears that the undamaged load does not have. A NULL in an
// optional column loads quietly as 0 or empty.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "marketrule/core/tests/shm_support.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/row_columns.h"
#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/loaders/tests/sample_support.h"
#include "marketrule/queries/rule_blocks.h"

namespace {

// The tables the damaged files load into; records are compared from byte `from` (a StkName starts
// with a pointer into its own instance).
struct TableSpec {
  const char* name;
  PPtrTable* CMRInstance::*table;
  size_t size;
  size_t from;
};
const TableSpec kTables[] = {
    {"MiscTypes", &CMRInstance::m_ppMiscTypes, sizeof(SelfBlockSec), 0},
    {"fin_base", &CMRInstance::m_ppBaseFinData, sizeof(BaseFinData), 0},
    {"xrxd", &CMRInstance::m_ppXrxdex, sizeof(XrxdRecord), 0},
    {"share_change", &CMRInstance::m_ppShareChange, sizeof(ShareChange), 0},
    {"name_changes", &CMRInstance::m_ppStkNames, sizeof(StkName), sizeof(SecInfo*)},
    {"ETF_Info", &CMRInstance::m_ppETFInfo, sizeof(ETFInfo), 0},
    {"ETF_Constituent", &CMRInstance::m_ppETFMembers, sizeof(ETFMember), 0},
    {"cn_sec_ref", &CMRInstance::m_ppSecRef, sizeof(SecRef), 0},
    {"abh_core_finance_bs", &CMRInstance::m_ppFinanceCoreBS, 440, 0},
    {"abh_core_finance_is_cf", &CMRInstance::m_ppFinanceCoreISCF, 296, 0},
    {"abh_pro_finance_is", &CMRInstance::m_ppFinanceProIS, 384, 0},
    {"abh_pro_finance_cf", &CMRInstance::m_ppFinanceProCF, 752, 0},
};

using Check = void (*)(CMRInstance&);

// What a load leaves: its error record, its security codes and the records of each table.
struct Snapshot {
  MRERRINF err{};
  std::set<std::string> securities;
  std::map<std::string, std::multiset<std::string>> records;
};

Snapshot Load(int32_t appType, const std::string& dbDir, Check check = nullptr) {
  Snapshot s;
  mrsample::SampleInstance loaded(appType, dbDir);
  CMRInstance& inst = loaded.inst();
  s.err = loaded.loadErr();
  if (PPtrTable* t = inst.m_ppSecInfo)
    for (uint64_t i = 0; i < t->count; ++i) s.securities.insert(TableAt<SecInfo>(t, i)->code);
  for (const TableSpec& spec : kTables) {
    auto& recs = s.records[spec.name];
    if (PPtrTable* t = inst.*spec.table)
      for (uint64_t i = 0; i < t->count; ++i) {
        const uint8_t* r = TableItem(t, i, spec.size);
        recs.emplace(reinterpret_cast<const char*>(r + spec.from), spec.size - spec.from);
      }
  }
  if (check) check(inst);
  return s;
}

const Snapshot& Reference(int32_t appType) {
  static std::map<int32_t, Snapshot> loaded;
  auto it = loaded.find(appType);
  if (it == loaded.end()) it = loaded.emplace(appType, Load(appType, mrsample::DbDir())).first;
  return it->second;
}

SecDataGroup* Group(CMRInstance& inst, const char* code, uint32_t slot) {
  SecInfoInner* inner = inst.FindSecInner(code, std::strlen(code));
  return inner ? static_cast<SecDataGroup*>(inner->data[slot]) : nullptr;
}

struct Damage {
  const char* what;
  int32_t appType;
  const char* file;
  const char* sql;    // run on the copy of the file
  const char* table;  // of kTables
  int32_t dataId;
  int32_t skipped;       // rows in the warning and records missing; 0: a quiet load
  const char* firstKey;  // of the first skipped row
  Check check;           // further checks of the damaged load, or null
};

const Damage kDamages[] = {
    // MiscTypes.db: one row, whose block names three members.
    {"MiscTypes component as a BLOB", 0, "MiscTypes.db", "UPDATE MiscTypes SET component = X'00FF7368'",
     "MiscTypes", 7, 1, "2734686209", nullptr},
    {"MiscTypes id above 32 bits", 0, "MiscTypes.db", "UPDATE MiscTypes SET id = 5000000000", "MiscTypes", 7, 1,
     "row 1", nullptr},
    {"MiscTypes order as a text", 0, "MiscTypes.db", "UPDATE MiscTypes SET \"order\" = 'first'", "MiscTypes", 7, 1,
     "2734686209", nullptr},
    {"MiscTypes NULL colours", 0, "MiscTypes.db", "UPDATE MiscTypes SET namecolor = NULL, \"order\" = NULL",
     "MiscTypes", 7, 0, nullptr,
     [](CMRInstance& inst) {
       auto* r = TableAt<SelfBlockSec>(inst.m_ppMiscTypes, 0);
       EXPECT_STREQ(r->namecolor, "");
       EXPECT_EQ(mrtest::ByValue(r->order), 0);
       EXPECT_STREQ(r->tagcolor, "#FFFFFF");
     }},
    // fin_base.db3: 13 rows; only known symbols are bound, none registered.
    {"fin_base symbol as a BLOB", 2, "fin_base.db3", "UPDATE fin_base SET symbol = X'7368363030353139' WHERE "
     "symbol = 'sh600519'", "fin_base", 16, 1, "row 13", nullptr},
    {"fin_base symbol NULL", 0, "fin_base.db3", "UPDATE fin_base SET symbol = NULL WHERE symbol = 'sz000002'",
     "fin_base", 16, 1, "row 1", nullptr},
    {"fin_base float beyond its range", 2, "fin_base.db3", "UPDATE fin_base SET cash = 1e39 WHERE symbol = 'sh600519'",
     "fin_base", 16, 1, "sh600519", nullptr},
    {"fin_base text in an integer column", 0, "fin_base.db3",
     "UPDATE fin_base SET total_shares = 'many' WHERE symbol = 'sz300750'", "fin_base", 16, 1, "sz300750",
     nullptr},
    {"fin_base integer beyond 64 bits", 2, "fin_base.db3",
     "UPDATE fin_base SET employees_num = 1e30 WHERE symbol IN ('sh600000', 'bj830799')", "fin_base", 16, 2,
     "bj830799", nullptr},
    {"fin_base NULL values", 2, "fin_base.db3",
     "UPDATE fin_base SET cash = NULL, rev_segment = NULL, h_shares = NULL WHERE symbol = 'sh600000'", "fin_base",
     16, 0, nullptr,
     [](CMRInstance& inst) {
       auto* r = static_cast<BaseFinData*>(inst.FindSecInner("sh600000", 8)->data[kSlotBaseFinData]);
       ASSERT_NE(r, nullptr);
       EXPECT_EQ(mrtest::ByValue(r->cash), 0.0f);
       EXPECT_EQ(mrtest::ByValue(r->h_shares), 0);
       EXPECT_STREQ(r->rev_segment, "");
       EXPECT_EQ(mrtest::ByValue(r->total_shares), 29352080397);
     }},
    // symbol_names.db3: 28 names; a name of an unknown code registers it.
    {"name_changes symbol as a BLOB", 0, "symbol_names.db3",
     "UPDATE name_changes SET symbol = X'00' WHERE symbol = 'sh600010' AND exec_date = 20230601", "name_changes", 26,
     1, "row 28",
     [](CMRInstance& inst) {
       SecDataGroup* g = Group(inst, "sh600010", kSlotStkNames);
       ASSERT_NE(g, nullptr);
       ASSERT_EQ(g->count, 2);  // the group holds the names really loaded
       EXPECT_EQ(static_cast<StkName*>(g->first)[1].exec_date, 20240611u);
     }},
    {"name_changes symbol too long", 2, "symbol_names.db3",
     "UPDATE name_changes SET symbol = 'sh6880019999999999999999999999999' WHERE symbol = 'sh688001'", "name_changes",
     26, 1, "row 17", nullptr},
    {"name_changes symbol and date swapped", 2, "symbol_names.db3",
     "UPDATE name_changes SET symbol = exec_date, exec_date = symbol WHERE symbol IN ('sh688002', 'sz399006')",
     "name_changes", 26, 2, "row 1", nullptr},
    {"name_changes date out of range", 0, "symbol_names.db3",
     "UPDATE name_changes SET exec_date = 99999999999 WHERE symbol = 'sh600087' AND exec_date = 20130409",
     "name_changes", 26, 1, "sh600087",
     [](CMRInstance& inst) { EXPECT_EQ(Group(inst, "sh600087", kSlotStkNames)->count, 2); }},
    {"name_changes name as a BLOB", 2, "symbol_names.db3",
     "UPDATE name_changes SET new_name = X'FFFE' WHERE symbol = 'bj899050'", "name_changes", 26, 1, "bj899050",
     nullptr},
    {"name_changes NULL abbreviation", 0, "symbol_names.db3",
     "UPDATE name_changes SET abbr = NULL, new_name = NULL WHERE symbol = 'sh000300'", "name_changes", 26, 0,
     nullptr,
     [](CMRInstance& inst) {
       auto* n = static_cast<StkName*>(Group(inst, "sh000300", kSlotStkNames)->first);
       EXPECT_STREQ(n->abbr, "");
       EXPECT_STREQ(n->new_name, "");
       EXPECT_EQ(mrtest::ByValue(n->exec_date), 20050408u);
     }},
    // etf.db3: two funds, 18 members; a fund not in the code table is registered after the load.
    {"ETF_Info code as a BLOB", 2, "etf.db3", "UPDATE ETF_Info SET etf_code = X'737A313539393135' WHERE etf_code = "
     "'sz159915'", "ETF_Info", 34, 1, "row 2", nullptr},
    {"ETF_Info negative unit", 2, "etf.db3", "UPDATE ETF_Info SET unit = -5 WHERE etf_code = 'sh510300'", "ETF_Info",
     34, 1, "sh510300", nullptr},
    {"ETF_Info limit as a text", 2, "etf.db3", "UPDATE ETF_Info SET creat_lim = 'lots' WHERE etf_code = 'sz159915'",
     "ETF_Info", 34, 1, "sz159915", nullptr},
    {"ETF_Info NULL names", 2, "etf.db3",
     "UPDATE ETF_Info SET fund_name = NULL, company_name = NULL, iopv_flag = NULL WHERE etf_code = 'sz159915'",
     "ETF_Info", 34, 0, nullptr,
     [](CMRInstance& inst) {
       auto* e = static_cast<ETFInfo*>(inst.FindSecInner("sz159915", 8)->data[kSlotEtfInfo]);
       ASSERT_NE(e, nullptr);
       EXPECT_STREQ(e->fund_name, "");
       EXPECT_EQ(e->iopv_flag[0], '\0');
       EXPECT_EQ(mrtest::ByValue(e->unit), 1000000u);
     }},
    {"ETF_Constituent weight as a text", 2, "etf.db3",
     "UPDATE ETF_Constituent SET weight = 'heavy' WHERE sec_code = 'sz300001' AND date = 20241230",
     "ETF_Constituent", 35, 1, "sz159915 sz300001", nullptr},
    {"ETF_Constituent member as a BLOB", 2, "etf.db3",
     "UPDATE ETF_Constituent SET sec_code = X'01' WHERE etf_code = 'sh510300' AND sec_code = 'sz000858'",
     "ETF_Constituent", 35, 2, "sh510300 ?",
     [](CMRInstance& inst) { EXPECT_EQ(Group(inst, "sh510300", kSlotEtfMembers)->count, 12); }},
    {"ETF_Constituent date and weight out of range", 2, "etf.db3",
     "UPDATE ETF_Constituent SET date = -1 WHERE etf_code = 'sz159915' AND sec_code = 'sz300750' AND date = "
     "20241231; UPDATE ETF_Constituent SET weight = 9e999 WHERE sec_code = 'sh601318'",
     "ETF_Constituent", 35, 3, "sh510300 sh601318", nullptr},
    // xrxd.db3: 14 ex-rights events of 8 symbols, 18 share changes; one row per symbol.
    {"xrxd date as a text", 0, "xrxd.db3", "UPDATE xrxd SET exec_date = 'soon' WHERE symbol = 'sh600519' AND "
     "exec_date = 20231220", "xrxd", 21, 1, "sh600519",
     [](CMRInstance& inst) {
       SecDataGroup* g = Group(inst, "sh600519", kSlotXrxd);
       ASSERT_NE(g, nullptr);
       ASSERT_EQ(g->count, 2);
       EXPECT_EQ(static_cast<XrxdRecord*>(g->first)[1].exec_date, 20240619u);
     }},
    {"xrxd ratio as a BLOB", 2, "xrxd.db3", "UPDATE xrxd SET cash_div_ratio = X'01' WHERE symbol = 'sz000002'",
     "xrxd", 21, 1, "sz000002", nullptr},
    {"xrxd symbol as a BLOB", 2, "xrxd.db3", "UPDATE xrxd SET symbol = X'E4B8AD' WHERE symbol = 'sh601318'", "xrxd",
     21, 2, "row 8", nullptr},
    {"xrxd price beyond 32 bits", 0, "xrxd.db3", "UPDATE xrxd SET allot_px = 1e12 WHERE symbol = 'sh600010'", "xrxd",
     21, 1, "sh600010", nullptr},
    {"xrxd NULL type", 2, "xrxd.db3", "UPDATE xrxd SET type = NULL, allot_ratio = NULL WHERE symbol = 'sz300750'",
     "xrxd", 21, 0, nullptr,
     [](CMRInstance& inst) {
       SecDataGroup* g = Group(inst, "sz300750", kSlotXrxd);
       ASSERT_NE(g, nullptr);
       ASSERT_EQ(g->count, 2);
       EXPECT_EQ(mrtest::ByValue(static_cast<XrxdRecord*>(g->first)[0].type), 0);
     }},
    {"share_change shares beyond 64 bits", 2, "xrxd.db3",
     "UPDATE share_change SET total_shares = 1e19 WHERE symbol = 'sh688002' AND exec_date = 20200722",
     "share_change", 22, 1, "sh688002", nullptr},
    {"share_change short symbol", 0, "xrxd.db3", "UPDATE share_change SET symbol = 'sh' WHERE symbol = 'sh600087'",
     "share_change", 22, 1, "row 2", nullptr},
    {"share_change date and type swapped", 2, "xrxd.db3",
     "UPDATE share_change SET exec_date = 'x', type = 20190611 WHERE symbol = 'sz300750' AND exec_date = 20190611",
     "share_change", 22, 1, "sz300750", nullptr},
    // latest_blocks.db3, cn_sec_ref: two groups of two; a symbol of an unknown code registers it.
    {"cn_sec_ref symbol as a number", 0, "latest_blocks.db3",
     "UPDATE cn_sec_ref SET symbol = '399006' WHERE symbol = 'sz399006'", "cn_sec_ref", 23, 1, "row 3",
     [](CMRInstance& inst) { EXPECT_EQ(Group(inst, "sz159915", kSlotSecRef)->count, 1); }},
    {"cn_sec_ref group as a BLOB", 0, "latest_blocks.db3",
     "UPDATE cn_sec_ref SET group_idx = X'02' WHERE symbol = 'sz159915'", "cn_sec_ref", 23, 1, "sz159915",
     nullptr},
    // Statement files: a deletion flag other than 0, 1 or NULL is no deletion but a damaged row.
    {"co statement deletion flag as a BLOB", 2, "co_20230101_20231231.db3",
     "UPDATE abh_core_finance_bs SET is_delete = X'00' WHERE sec_code = 'sh600519' AND rpt_period = 202306",
     "abh_core_finance_bs", 29, 1, "sh600519 202306", nullptr},
    {"co statement deletion flag as a text", 2, "co_20230101_20231231.db3",
     "UPDATE abh_core_finance_is_cf SET is_delete = 'no' WHERE sec_code = 'sz300750' AND rpt_period = 202309",
     "abh_core_finance_is_cf", 30, 1, "sz300750 202309", nullptr},
    {"pr statement deletion flag out of range", 2, "pr_20240101_20241231.db3",
     "UPDATE abh_pro_finance_cf SET is_delete = 7 WHERE sec_code = 'sh600000'", "abh_pro_finance_cf", 33, 3,
     "sh600000 202403", nullptr},
    {"pr statement NULL deletion flags", 2, "pr_20230101_20231231.db3",
     "UPDATE abh_pro_finance_is SET is_delete = NULL WHERE sec_code = 'sh601318'", "abh_pro_finance_is", 32, 0,
     nullptr, nullptr},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

class DamagedFiles : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFiles, RowsAreSkippedCountedAndNamedOthersLoadAndNoSecurityIsInvented) {
  const Damage& d = GetParam();
  const Snapshot& ref = Reference(d.appType);
  ASSERT_EQ(ref.err.code, 0) << ref.err.msg;

  mrtest::TempDir dir;
  for (const auto& f : std::filesystem::directory_iterator(mrsample::DbDir()))
    std::filesystem::copy_file(f.path(), dir.sub(f.path().filename().string()));
  std::string file = dir.sub(d.file);
  ASSERT_TRUE(mrsample::MakeDb(file, d.sql)) << d.sql;

  Snapshot got = Load(d.appType, dir.path(), d.check);
  if (d.skipped == 0) {
    EXPECT_EQ(got.err.code, 0) << got.err.msg;
  } else {
    EXPECT_EQ(got.err.code, 1);
    std::string head = "data id " + std::to_string(d.dataId) + " (" + file + "): " + std::to_string(d.skipped) +
                       " rows skipped: ";
    std::string msg = got.err.msg;
    EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
    EXPECT_NE(msg.find(std::string("(first skipped row: ") + d.firstKey + ")"), std::string::npos) << msg;
  }
  // The rows that were fine are all there, unchanged (a quiet load keeps every row).
  const auto& before = ref.records.at(d.table);
  const auto& after = got.records.at(d.table);
  EXPECT_EQ(after.size() + static_cast<size_t>(d.skipped), before.size());
  if (d.skipped > 0) {
    for (const std::string& r : after) EXPECT_EQ(before.count(r), after.count(r)) << d.table;
  }
  // Every other table loads as before.
  for (const TableSpec& spec : kTables) {
    if (std::string(spec.name) != d.table) {
      EXPECT_EQ(got.records.at(spec.name), ref.records.at(spec.name)) << spec.name;
    }
  }
  // No security the undamaged files do not have.
  for (const std::string& code : got.securities) EXPECT_EQ(ref.securities.count(code), 1u) << code;
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFiles, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                           std::string n = i.param.what;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// A load with damage in several files keeps a line for each warning, in the order of the load.
TEST(DamagedFiles, EveryWarningOfTheLoadIsKept) {
  mrtest::TempDir dir;
  for (const auto& f : std::filesystem::directory_iterator(mrsample::DbDir()))
    std::filesystem::copy_file(f.path(), dir.sub(f.path().filename().string()));
  const struct {
    const char* file;
    const char* sql;
  } damage[] = {
      {"co_20230101_20231231.db3", "UPDATE abh_core_finance_bs SET is_delete = 'yes' WHERE sec_code = 'sh600000'"},
      {"xrxd.db3", "UPDATE xrxd SET cash_div_ratio = X'01' WHERE symbol = 'sz000002';"
                   "UPDATE share_change SET symbol = 'sh' WHERE symbol = 'sh600087'"},
      {"symbol_names.db3", "UPDATE name_changes SET new_name = X'FFFE' WHERE symbol = 'bj899050'"},
  };
  for (const auto& d : damage) ASSERT_TRUE(mrsample::MakeDb(dir.sub(d.file), d.sql)) << d.sql;
  const Snapshot got = Load(2, dir.path());
  EXPECT_EQ(got.err.code, 1);
  std::vector<std::string> lines;
  std::string msg = got.err.msg;
  for (size_t from = 0; from <= msg.size();) {
    size_t end = msg.find('\n', from);
    if (end == std::string::npos) end = msg.size();
    lines.push_back(msg.substr(from, end - from));
    from = end + 1;
  }
  const std::string heads[] = {
      "data id 29 (" + dir.sub("co_20230101_20231231.db3") + "): 5 rows skipped: abh_core_finance_bs.is_delete",
      "data id 21 (" + dir.sub("xrxd.db3") + "): 1 rows skipped: ",
      "data id 22 (" + dir.sub("xrxd.db3") + "): 1 rows skipped: ",
      "data id 26 (" + dir.sub("symbol_names.db3") + "): 1 rows skipped: ",
  };
  ASSERT_EQ(lines.size(), std::size(heads)) << msg;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(heads[i], 0), 0u) << lines[i];
}

// The status history and the security table, damaged. The rows left out are counted in one warning
// that names the damaged file; no security is made of them; every security the undamaged load
// has stays unless only the damaged rows held it (the security tables are sized from the codes of
// every source, not from the damaged one); every table loads as without those rows.
struct TableDamage {
  const char* what;
  int32_t appType;
  const char* file;
  const char* damage;  // run on the copy
  // The status-history codes of the damaged rows, blank-separated; the damaged load must equal the
  // load with their rows deleted. "": it must equal the undamaged load (the other files give every
  // security of the damaged rows, or no security has them).
  const char* codes;
  int32_t dataId;
  int32_t skipped;
  const char* reason;  // the warning's reason begins so
};

// The sample's status_hist holds its times NOT NULL: rebuilt without the constraint first.
#define NULLABLE_STATUS_HIST                                                                            \
  "CREATE TABLE h (code TEXT, ts INTEGER, map1 INTEGER NOT NULL DEFAULT 0, map2 INTEGER NOT NULL DEFAULT 0);" \
  "INSERT INTO h SELECT code, ts, map1, map2 FROM status_hist; DROP TABLE status_hist;"                   \
  "ALTER TABLE h RENAME TO status_hist;"

const TableDamage kTableDamages[] = {
    {"status_hist NULL times", 2, "status_hist.db", NULLABLE_STATUS_HIST "UPDATE status_hist SET ts = NULL", "", 10,
     31, "status_hist.ts NULL or not above 0"},
    {"status_hist negative times", 2, "status_hist.db",
     "UPDATE status_hist SET ts = -ts WHERE code IN ('sh600010', 'sh600087')", "sh600010 sh600087", 10, 7,
     "status_hist.ts NULL or not above 0"},
    {"status_hist codes of random bytes", 2, "status_hist.db",
     "UPDATE status_hist SET code = X'01FE' || code WHERE code IN ('sh600519', 'sz000002')", "sh600519 sz000002",
     10, 6, "status_hist.code"},
    {"status_hist times beyond 32 bits", 2, "status_hist.db",
     "UPDATE status_hist SET ts = ts + 5000000000 WHERE code = 'sh600087'", "sh600087", 10, 4, "status_hist.ts"},
    {"status_hist code and time swapped", 2, "status_hist.db",
     "UPDATE status_hist SET code = ts, ts = code WHERE code IN ('sz000002', 'sh600010')", "sz000002 sh600010", 10,
     6, "status_hist.code"},
    {"CodeTable SecurityIDs of random bytes", 0, "CodeTable.db3",
     "INSERT INTO SecTable (SecurityID, Symbol) VALUES (X'8FE2A1C3D4', 'a'), (X'7368FF3630', 'b'), "
     "('sh 600', 'c'), ('ab-cd9', 'd')",
     "", 8, 4, "SecurityID not of ASCII letters and digits"},
};
#undef NULLABLE_STATUS_HIST

TEST(DamagedTables, LeftOutRowsAreNamedAndCostNoOtherSecurity) {
  for (const TableDamage& d : kTableDamages) {
    SCOPED_TRACE(d.what);
    const Snapshot& ref = Reference(d.appType);
    const auto copy = [](mrtest::TempDir& dir) {
      for (const auto& f : std::filesystem::directory_iterator(mrsample::DbDir()))
        std::filesystem::copy_file(f.path(), dir.sub(f.path().filename().string()));
    };
    mrtest::TempDir damaged, clean;
    copy(damaged);
    const std::string file = damaged.sub(d.file);
    ASSERT_TRUE(mrsample::MakeDb(file, d.damage)) << d.damage;
    const Snapshot got = Load(d.appType, damaged.path());
    const std::string damagedCodes = std::string(" ") + d.codes + " ";
    Snapshot without = ref;
    if (*d.codes) {
      std::string list;
      for (char c : std::string(d.codes)) list += c == ' ' ? std::string("', '") : std::string(1, c);
      copy(clean);
      const std::string del = "DELETE FROM status_hist WHERE code IN ('" + list + "')";
      ASSERT_TRUE(mrsample::MakeDb(clean.sub(d.file), del)) << del;
      without = Load(d.appType, clean.path());
    }

    EXPECT_EQ(got.err.code, 1);
    const std::string head =
        "data id " + std::to_string(d.dataId) + " (" + file + "): " + std::to_string(d.skipped) + " rows skipped: ";
    const std::string msg = got.err.msg;
    EXPECT_EQ(msg.rfind(head + d.reason, 0), 0u) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;  // one warning, of the damaged file

    for (const std::string& code : got.securities) EXPECT_EQ(ref.securities.count(code), 1u) << code;
    for (const std::string& code : ref.securities) {
      if (damagedCodes.find(" " + code + " ") == std::string::npos) {
        EXPECT_EQ(got.securities.count(code), 1u) << code;
      }
    }
    EXPECT_EQ(got.securities, without.securities);
    EXPECT_EQ(got.records, without.records);
  }
}

// The sample installation itself loads quietly with every row of these files.
TEST(DamagedFiles, SampleInstallationLoadsEveryRow) {
  const struct {
    int32_t appType;
    size_t securities;
    std::map<std::string, size_t> rows;
  } expected[] = {
      {0, 29, {{"MiscTypes", 1}, {"fin_base", 13}, {"xrxd", 14}, {"share_change", 18}, {"name_changes", 28}}},
      {2, 130, {{"fin_base", 13}, {"xrxd", 14}, {"share_change", 18}, {"name_changes", 28}, {"ETF_Info", 2},
                {"ETF_Constituent", 18}}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.appType);
    const Snapshot& s = Reference(e.appType);
    EXPECT_EQ(s.err.code, 0) << s.err.msg;
    EXPECT_EQ(s.securities.size(), e.securities);
    for (const auto& [table, n] : e.rows) EXPECT_EQ(s.records.at(table).size(), n) << table;
  }
}

// ---- files emptied or filled with NULL rows -----------------------------------------------------
// One file of the sample rule set at a time is emptied (a database's tables keep no row, a text
// file no byte) or has every row turned into NULLs (its tables made again without NOT NULL). The
// load goes on, and every item the other files give is counted as in the clean load: securities
// (only those the damaged file alone names may go), each security's status, ex-rights, share
// changes, fin_base row, reference group, names, statements and fund data, the blocks and their
// members, the history and misc tables, the calendar. The security tables are sized from every
// source, so no file's rows decide another file's room.

// What each file gives: the item kinds it feeds (a kind may come from several files) and the
// statements listing the codes it names (a "," in a value separates codes).
struct SourceFile {
  const char* name;
  bool text;  // in the rule directory, else a database of the database directory
  std::vector<int32_t> dataIds;
  std::vector<const char*> kinds;
  std::vector<const char*> codeSql;
};
const SourceFile kSourceFiles[] = {
    {"CodeTable.db3",
     false,
     {8, 27},
     {"rule block members", "security rule blocks"},
     {"SELECT SecurityID FROM SecTable"}},
    {"MiscTypes.db", false, {7}, {"misc types", "security blocks", "security rule blocks"}, {}},
    {"co_20230101_20231231.db3", false, {29, 30}, {"core balance sheets", "core income and cash flow"}, {}},
    {"co_20240101_20241231.db3", false, {29, 30}, {"core balance sheets", "core income and cash flow"}, {}},
    {"pr_20230101_20231231.db3", false, {31, 32, 33}, {"balance sheets", "income statements", "cash flows"}, {}},
    {"pr_20240101_20241231.db3", false, {31, 32, 33}, {"balance sheets", "income statements", "cash flows"}, {}},
    {"etf.db3", false, {34, 35}, {"fund", "fund members"}, {"SELECT etf_code FROM ETF_Info"}},
    {"fin_base.db3", false, {16}, {"fin_base"}, {}},
    {"hist_blocks.db", false, {24, 25}, {"classification history", "index history"}, {}},
    {"latest_blocks.db3",
     false,
     {12, 13, 14, 23},
     {"blocks", "members", "security blocks", "reference groups", "rule block members", "security rule blocks"},
     {"SELECT hq_symbol FROM block_dict", "SELECT symbols FROM block_const_wide", "SELECT symbol FROM sec_1to1_block",
      "SELECT symbol FROM cn_sec_ref"}},
    {"status_hist.db",
     false,
     {10, 28},
     {"status", "snapshots", "rule block members", "security rule blocks"},
     {"SELECT code FROM status_hist"}},
    {"symbol_names.db3", false, {26}, {"names"}, {"SELECT symbol FROM name_changes"}},
    {"xrxd.db3",
     false,
     {21, 22},
     {"xrxd", "share changes"},
     {"SELECT symbol FROM xrxd", "SELECT symbol FROM share_change"}},
    {"delist.txt", true, {19}, {}, {}},
    {"notrade_day.txt", true, {20}, {"trade days"}, {}},
};

// The per-security data slots, counted per security (a group's count, a record as 1).
const struct {
  const char* kind;
  uint32_t slot;
  bool group;
} kSlotKinds[] = {
    {"status", kSlotStatusHistory, true},        {"xrxd", kSlotXrxd, true},
    {"share changes", kSlotShareChange, true},   {"fin_base", kSlotBaseFinData, false},
    {"reference groups", kSlotSecRef, true},     {"names", kSlotStkNames, true},
    {"core balance sheets", kSlotFinanceCoreBS, true}, {"core income and cash flow", kSlotFinanceCoreISCF, true},
    {"balance sheets", kSlotFinanceProBS, true}, {"income statements", kSlotFinanceProIS, true},
    {"cash flows", kSlotFinanceProCF, true},     {"fund", kSlotEtfInfo, false},
    {"fund members", kSlotEtfMembers, true},
};

// kind -> key (a security code, a block id, "" for a whole table) -> count.
using ItemCounts = std::map<std::string, std::map<std::string, int64_t>>;

struct Items {
  MRERRINF err{};
  std::set<std::string> securities;
  ItemCounts counts;
};

// The blocks of "SysBlocks.xml" whose members come from their rule: a security joins them when the
// security master of the AppType registers it (SecTable for 0, the status history for 2), so
// their members are that file's items too.
bool IsRuleBlock(const Block* b) {
  const int32_t type = b ? mrtest::ByValue(b->type) : 0;
  return type >= kFirstRuleBlockType && type <= kLastRuleBlockType;
}

Items ItemsOf(CMRInstance& inst, const MRERRINF& err) {
  Items it;
  it.err = err;
  if (PPtrTable* t = inst.m_ppSecInfoInner)
    for (uint64_t i = 0; i < t->count; ++i) {
      const SecInfoInner* inner = TableAt<SecInfoInner>(t, i);
      const std::string code = inner->security ? inner->security->code : "?";
      it.securities.insert(code);
      for (const auto& k : kSlotKinds)
        if (const void* d = inner->data[k.slot])
          it.counts[k.kind][code] = k.group ? static_cast<const SecDataGroup*>(d)->count : 1;
      for (uint32_t b = 0; b < inner->blockCount; ++b)
        ++it.counts[IsRuleBlock(inner->blocks[b]) ? "security rule blocks" : "security blocks"][code];
    }
  if (PPtrTable* t = inst.m_ppBlockSec)
    for (uint64_t i = 0; i < t->count; ++i) {
      const BlockSecEntry* e = TableAt<BlockSecEntry>(t, i);
      if (!e->block) continue;
      const std::string id = std::to_string(static_cast<uint32_t>(e->block->id));
      it.counts["blocks"][id] = 1;
      for (uint64_t m = 0; m < e->memberCount; ++m)
        if (const SecInfo* s = mrtest::PtrAt(e->members, m))
          ++it.counts[IsRuleBlock(e->block) ? "rule block members" : "members"][id + " " + s->code];
    }
  const struct {
    const char* kind;
    PPtrTable* table;
  } tables[] = {{"classification history", inst.m_ppIndustry}, {"index history", inst.m_ppHistBlocks},
                {"misc types", inst.m_ppMiscTypes},           {"snapshots", inst.m_ppTimeStatus},
                {"trade days", inst.m_ppTradeDay}};
  for (const auto& t : tables) it.counts[t.kind][""] = t.table ? static_cast<int64_t>(t.table->count) : 0;
  return it;
}

// The codes a file of the sample names.
std::set<std::string> CodesOf(const SourceFile& f) {
  std::set<std::string> codes;
  if (f.codeSql.empty() && !f.text) return codes;
  if (f.text) {
    std::vector<std::string> listed;  // the delisting list names codes; the calendar none
    EXPECT_TRUE(ReadDelistCodes((mrsample::RuleDir() + "/" + f.name).c_str(), &listed));
    codes.insert(listed.begin(), listed.end());
    return codes;
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((mrsample::DbDir() + "/" + f.name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const char* sql : f.codeSql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW)
      if (const unsigned char* v = sqlite3_column_text(st, 0))
        for (const std::string& c : StrSplit(reinterpret_cast<const char*>(v), ',')) codes.insert(c);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return codes;
}

// The statements that damage a database: every table emptied, or every row turned into NULLs.
std::string DamageScript(const std::string& path, bool nulls) {
  sqlite3* db = nullptr;
  std::string script = "PRAGMA synchronous = OFF; BEGIN;";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return script;
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const std::string& t : tables) {
    if (!nulls) {
      script += "DELETE FROM \"" + t + "\";";
      continue;
    }
    std::string columns, values;
    sqlite3_prepare_v2(db, ("SELECT name FROM pragma_table_info('" + t + "')").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      columns += (columns.empty() ? "\"" : ", \"") + name + "\"";
      values += values.empty() ? "NULL" : ", NULL";
    }
    sqlite3_finalize(st);
    script += "CREATE TABLE nulled (" + columns + "); INSERT INTO nulled SELECT " + values + " FROM \"" + t +
              "\"; DROP TABLE \"" + t + "\"; ALTER TABLE nulled RENAME TO \"" + t + "\";";
  }
  sqlite3_close(db);
  return script + "COMMIT;";
}

// The sample's rule and database directories with one file damaged: a damaged copy of it, links
// to the others.
struct DamagedKit {
  mrtest::TempDir dir;
  DamagedKit(const SourceFile& f, bool nulls) {
    for (const char* sub : {"xml", "db"}) {
      std::filesystem::create_directories(dir.sub(sub));
      const std::string from = std::string(sub) == "xml" ? mrsample::RuleDir() : mrsample::DbDir();
      for (const auto& e : std::filesystem::directory_iterator(from)) {
        const std::string to = dir.sub(sub) + "/" + e.path().filename().string();
        if (e.path().filename() == f.name)
          std::filesystem::copy_file(e.path(), to);
        else
          std::filesystem::create_symlink(e.path(), to);
      }
    }
    if (f.text) {
      std::ofstream(dir.sub("xml") + "/" + f.name, std::ios::trunc);
    } else {
      const std::string path = dir.sub("db") + "/" + f.name;
      EXPECT_TRUE(mrsample::MakeDb(path, DamageScript(path, nulls))) << f.name;
    }
  }
};

Items LoadItems(int32_t appType, const std::string& dbDir, const std::string& ruleDir, int32_t initMode,
                const std::string& userDir) {
  mrsample::SampleInstance loaded(appType, dbDir, ruleDir, initMode, userDir);
  return ItemsOf(loaded.inst(), loaded.loadErr());
}

// Checks a damaged load against the clean one.
void ExpectOnlyOwnItemsGo(const Items& clean, const Items& got, const SourceFile& f, const std::set<std::string>& own) {
  EXPECT_GE(got.err.code, 0) << got.err.msg;
  for (const std::string& code : got.securities) EXPECT_EQ(clean.securities.count(code), 1u) << "new: " << code;
  for (const std::string& code : clean.securities)
    if (!got.securities.count(code)) {
      EXPECT_EQ(own.count(code), 1u) << "lost: " << code;
    }
  const std::set<std::string> fileKinds(f.kinds.begin(), f.kinds.end());
  for (const auto& [kind, keys] : clean.counts) {
    if (fileKinds.count(kind)) continue;
    const auto found = got.counts.find(kind);
    const std::map<std::string, int64_t> none;
    const auto& gotKeys = found == got.counts.end() ? none : found->second;
    for (const auto& [key, n] : keys) {
      const std::string code = key.substr(key.find(' ') + 1);  // a member's security, or the key
      if (!got.securities.count(code) && own.count(code)) continue;  // went with its file
      const auto g = gotKeys.find(key);
      EXPECT_EQ(g == gotKeys.end() ? 0 : g->second, n) << kind << " " << key;
    }
    for (const auto& [key, n] : gotKeys) EXPECT_EQ(keys.count(key), 1u) << kind << " new " << key;
  }
}

// Runs every case of one mode; loads of files the AppType does not load are skipped, and so are, in
// the shared-memory mode, files that name no security (room for securities is what the mode's
// fixed zones could lack).
void CheckEveryFile(int32_t initMode) {
  mrtest::TempDir user;  // one user directory: its files are made once
  for (int32_t appType : {0, 2}) {
    const AppTypeRow* row = FindAppTypeRow(appType);
    const Items clean = LoadItems(appType, mrsample::DbDir(), mrsample::RuleDir(), initMode, user.path());
    ASSERT_EQ(clean.err.code, 0) << clean.err.msg;
    for (const SourceFile& f : kSourceFiles) {
      bool loaded = false;
      for (int32_t id : f.dataIds) loaded = loaded || IsInRow(row, id);
      if (!loaded) continue;
      const std::set<std::string> own = CodesOf(f);
      if (initMode == 1 && own.empty()) continue;
      for (bool nulls : {false, true}) {
        if (nulls && f.text) continue;
        SCOPED_TRACE(std::string(f.name) + (nulls ? " NULL rows" : " empty") + ", AppType " + std::to_string(appType) +
                     ", InitMode " + std::to_string(initMode));
        DamagedKit kit(f, nulls);
        ExpectOnlyOwnItemsGo(clean, LoadItems(appType, kit.dir.sub("db"), kit.dir.sub("xml"), initMode, user.path()),
                             f, own);
      }
    }
  }
}

TEST(EmptiedFiles, EveryOtherFileKeepsItsItems) { CheckEveryFile(0); }

// The same in the shared-memory mode, whose zones are fixed (a host's set-up is once per process:
// in a child of its own).
TEST(EmptiedFiles, EveryOtherFileKeepsItsItemsInSharedMemory) {
  EXPECT_EQ(mrshm::InChild([] { CheckEveryFile(1); }), 0);
}

// Security tables made too small before the databases (as when memory ran short): the first file
// whose security finds no room fails the load, naming the file, the count and the first code; a
// load never succeeds with a security left unknown.
void TinySecurityTables(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  AllocBlockTables(inst, err, args);
  ASSERT_TRUE(inst.AllocSecTables(3));
}

TEST(EmptiedFiles, ASecurityWithoutRoomFailsTheLoadNamingTheFile) {
  mrsample::SampleInstance loaded(0, mrsample::DbDir(), mrsample::RuleDir(), 0, "",
                                  {{kStepBlockTables, "tiny", TinySecurityTables, nullptr}});
  EXPECT_EQ(loaded.loadErr().code, -1);
  // The security table is the first to register: the row after the third finds no room and ends it.
  const std::string msg = loaded.loadErr().msg;
  const std::string head = "data id 8 (" + mrsample::DbDir() +
                           "/CodeTable.db3): the security tables are full, codes not registered: 1 (first: ";
  ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
  const std::string first = msg.substr(head.size(), msg.size() - head.size() - 1);
  EXPECT_EQ(first.size(), 8u) << msg;
  EXPECT_EQ(loaded.inst().FindSecInner(first.c_str(), first.size()), nullptr) << first;
  EXPECT_EQ(loaded.inst().m_ppSecInfo->count, 3u);
  EXPECT_FALSE(loaded.inst().initialised());
}

// The number texts of the typed reads: whole numbers, floating texts cut toward zero, ranges.
TEST(RowColumns, NumberTextsAndRanges) {
  const struct {
    const char* text;
    int64_t lo, hi;
    bool ok;
    int64_t value;
  } ints[] = {
      {"20240619", 0, kMrDateMax, true, 20240619}, {" 42 ", 0, 100, true, 42},  {"+7", 0, 10, true, 7},
      {"-1", 0, 10, false, 0},                      {"8.5", 0, 10, true, 8},     {"-2.9", -5, 5, true, -2},
      {"1e3", 0, 5000, true, 1000},                 {"12x", 0, 100, false, 0},   {"", 0, 1, false, 0},
      {"abc", 0, 1, false, 0},                      {"inf", 0, 1, false, 0},     {"4294967296", 0, UINT32_MAX, false, 0},
      {"99999999999999999999", INT64_MIN, INT64_MAX, false, 0},                  {"--1", -5, 5, false, 0},
      {"1e19", INT64_MIN, INT64_MAX, false, 0},     {"-9007199254740993", INT64_MIN, 0, true, -9007199254740993},
      {"+-3", -5, 5, false, 0},
  };
  for (const auto& c : ints) {
    int64_t v = -99;
    EXPECT_EQ(MrParseIntegerText(c.text, std::strlen(c.text), c.lo, c.hi, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double d = 0;
  EXPECT_TRUE(MrParseRealText("259.11", 6, kMrDoubleMax, &d));
  EXPECT_DOUBLE_EQ(d, 259.11);
  EXPECT_TRUE(MrParseRealText("-3", 2, kMrFloatMax, &d));
  EXPECT_EQ(d, -3.0);
  EXPECT_FALSE(MrParseRealText("1e39", 4, kMrFloatMax, &d));
  EXPECT_FALSE(MrParseRealText("nan", 3, kMrDoubleMax, &d));
  EXPECT_FALSE(MrParseRealText("1.5.2", 5, kMrDoubleMax, &d));
  EXPECT_FALSE(MrParseRealText("1\0", 2, kMrDoubleMax, &d));  // a NUL inside
  for (const char* good : {"sh600000", "IF2403", "sz159915", "bj830799"}) EXPECT_TRUE(MrIsSecurityCode(good, std::strlen(good))) << good;
  for (const char* bad : {"sh", "600519", "s1600000", "sh 600000", "sh6000000000000000000000000000000"})
    EXPECT_FALSE(MrIsSecurityCode(bad, std::strlen(bad))) << bad;
}

}  // namespace
