// Reference-data and report-data queries: a table of cases over the sample installation (type 2,
// the engine's), and the picking, nearest and derived rules over a small statement file of known
// shape.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "marketrule/loaders/corpact_rows.h"
#include "marketrule/loaders/tests/sample_support.h"

namespace {

using mrsample::Midnight;
using mrsample::SampleInstance;
using mrtest::Clear;

// Reference and report queries share one SampleInstance, loaded once for the suite because the
// tests only read from it. inst() dereferences the static pointer, so it is valid only between
// SetUpTestSuite and TearDownTestSuite, and a test that changed the instance would affect the
// tests after it.
class SampleReferenceData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sample_ = new SampleInstance(2); }
  static void TearDownTestSuite() { delete sample_; }
  static CMRInstance& inst() { return sample_->inst(); }
  static SampleInstance* sample_;
};
SampleInstance* SampleReferenceData::sample_ = nullptr;

// The load error is checked here and nowhere else in the suite. When several tests fail together,
// look at this one first: a broken load shows up in the others as null pointers or wrong counts.
TEST_F(SampleReferenceData, Loads) { ASSERT_EQ(sample_->loadErr().code, 0) << sample_->loadErr().msg; }

TEST_F(SampleReferenceData, ExRightsAndShareChangesOfASecurity) {
  MRERRINF err{};
  // Starts at -1 so that a count the query never wrote cannot pass for an answer; the unknown code
  // further down must set it to 0.
  int32_t n = -1;
  XrxdRecord* x = inst().GetXrxdBySec(Clear(&err), "sh600519", 8, &n);
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(x[0].exec_date, 20230630u);
  EXPECT_DOUBLE_EQ(x[0].cash_div_ratio, 259.11);
  EXPECT_EQ(x[2].exec_date, 20240619u);
  x = inst().GetXrxdBySec(Clear(&err), "sh600010", 8, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(x[0].type, 4);
  EXPECT_EQ(x[0].allot_px, 4);
  EXPECT_EQ(inst().GetXrxdBySec(Clear(&err), "sh601999", 8, &n), nullptr);  // unknown: null, no error
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.code, 0);
  ShareChange* s = inst().GetShareChangeBySec(Clear(&err), "sh688001", 8, &n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(s[1].exec_date, 20200722u);
  EXPECT_EQ(s[1].total_shares, 400000000);
  // Reference groups belong to application type 0 only.
  EXPECT_EQ(inst().GetSecRefBySec(Clear(&err), "sz159915", 8), nullptr);
  BaseFinData* f = inst().GetBaseFinDataBySec(Clear(&err), "sz300750", 8);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->list_date, 20180611);
  int32_t shCount = 0;
  // The market key packs two letters with the first in the high byte: 's' is 0x73 and 'h' is 0x68,
  // giving 0x7368. The answer is one contiguous run of shCount records, which the loop walks by
  // index.
  BaseFinData* sh = inst().GetBaseFinDataList(Clear(&err), &shCount, ('s' << 8) | 'h');
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(shCount, 7);
  for (int32_t i = 0; i < shCount; ++i) EXPECT_EQ(std::string(sh[i].symbol, 2), "sh");
}

TEST_F(SampleReferenceData, NameAsOfADate) {
  struct Case {
    const char* code;
    int date;
    const char* name;
  };
  // The dates sit on both sides of a renaming. For sh600010, 20230531 still gives the old name and
  // 20230601 the new one; the ST name holds on 20240607 and is gone by 20240611.
  const Case cases[] = {
      {"sh600010", 20230531, "样本钢铁"}, {"sh600010", 20230601, "ST样钢"}, {"sh600010", 20240607, "ST样钢"},
      {"sh600010", 20240611, "样本钢铁"}, {"sz000002", 20190401, "样本地产A"}, {"sz000002", 20191018, "样本地产"},
  };
  for (const Case& c : cases) {
    SecInfo io;
    std::memset(&io, 0, sizeof(io));
    std::strcpy(io.code, c.code);
    MRERRINF err{};
    // io is both request and answer: the code goes in and the name comes back in the same struct.
    // The time is in seconds, so 10 * 3600 moves from the day's midnight to 10:00.
    inst().GetSecInfo(&err, &io, Midnight(c.date) + 10 * 3600);
    EXPECT_EQ(err.code, 0) << c.code << " " << c.date << " " << err.msg;
    EXPECT_STREQ(io.name, c.name) << c.code << " " << c.date;
  }
  MRERRINF err{};
  SecDataGroup* g = inst().GetStkNames(&err, "sh600010", 8);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->count, 3);
  // Compares pointers, not text: a name row must refer to the very entry that the code look-up
  // returns, not to an equal copy.
  EXPECT_EQ(static_cast<StkName*>(g->first)->security, inst().FindSecInfoByCode("sh600010"));
  int32_t all = 0;
  EXPECT_NE(inst().GetStkNameList(Clear(&err), &all), nullptr);
  EXPECT_EQ(all, 28);
  // Unlike GetXrxdBySec, which answers null without an error for this same code, the name query
  // reports an unknown security as -1 with a message.
  EXPECT_EQ(inst().GetStkNames(Clear(&err), "sh601999", 8), nullptr);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "证券代码不存在: sh601999");
}

TEST_F(SampleReferenceData, FundDescriptionAndMembers) {
  MRERRINF err{};
  ETFInfo* info = inst().GetETFInfo(&err, "sh510300", 8);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->fund_name, "样本沪深300ETF");
  EXPECT_EQ(info->unit, 900000u);
  SecDataGroup* g = inst().GetETFMembers(Clear(&err), "sh510300", 8);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->count, 14);  // two basket dates, newest first
  auto* m = static_cast<ETFMember*>(g->first);
  EXPECT_EQ(m[0].date, 20241231u);
  EXPECT_EQ(m[13].date, 20241230u);
  for (int32_t i = 0; i < g->count; ++i) EXPECT_STREQ(m[i].etf_code, "sh510300");
  g = inst().GetETFMembers(Clear(&err), "sz159915", 8);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->count, 4);
  EXPECT_EQ(inst().GetETFInfo(Clear(&err), "sh600000", 8), nullptr);  // not a fund: no error
  EXPECT_EQ(err.code, 0);
}

TEST_F(SampleReferenceData, ReportDataAsOfADate) {
  struct Case {
    int date;
    int32_t period;  // latest report period announced by the date
    double bsCash;   // its bs_cash as known on the date
  };
  // Neighbouring dates show that the announcement date decides, not the period end: 20240327 still
  // answers 202309, and one day later the answer is 202312. On 20240426 the period stays 202312
  // but its bs_cash rises by 2430998325.11.
  const Case cases[] = {
      {20230427, 0, NAN},
      {20230428, 202303, 1163897783012.16},
      {20240327, 202309, 1198298702707.1},
      {20240328, 202312, 1215499162554.57},
      {20240426, 202312, 1217930160879.68},  // the correction of that day wins
      {20241231, 202409, 1267100542096.98},
  };
  for (const Case& c : cases) {
    MRERRINF err{};
    EXPECT_EQ(inst().GetRptPeriodNearest(&err, "sh600000", 8, c.date), c.period) << c.date;
    EXPECT_EQ(err.code, 0) << err.msg;
    // Preset to -1 so that the NaN expected before the first announcement must have been written
    // by the query.
    double out[2] = {-1, -1};
    char names[] = "bs_cash,is_op_rev";
    RptNearestReq req;
    std::memset(&req, 0, sizeof(req));
    std::strcpy(req.code, "sh600000");
    req.date = c.date;
    // The period found above is fed into the second query, tying the two together. On 20230427 it
    // is 0, and no value is known yet.
    req.period = c.period;
    req.names = names;
    req.out = out;
    req.outCount = 2;
    inst().GetRptDataNearest(Clear(&err), req);
    EXPECT_EQ(err.code, 0) << err.msg;
    // NaN never compares equal, even to itself, so this case needs isnan instead of the comparison
    // below.
    if (c.period == 0) {
      EXPECT_TRUE(std::isnan(out[0])) << c.date;
    } else {
      EXPECT_DOUBLE_EQ(out[0], c.bsCash) << c.date;
      EXPECT_FALSE(std::isnan(out[1])) << c.date;
    }
  }
}

TEST_F(SampleReferenceData, DerivedQuarterAndTrailingYear) {
  RptDerivedItem items[3];
  std::memset(items, 0, sizeof(items));
  // Derivation 2 is the single quarter, 3 the trailing year and 1 the value as reported, as the
  // three expectations below work out.
  items[0] = {202406, "is_op_rev", 2};
  items[1] = {202409, "is_op_rev", 3};
  items[2] = {202409, "bs_cash", 1};
  double out[3] = {};
  RptDerivedReq req;
  std::memset(&req, 0, sizeof(req));
  std::strcpy(req.code, "sh600000");
  req.date = 20241231;
  req.items = items;
  req.itemCount = 3;
  req.out = out;
  MRERRINF err{};
  EXPECT_EQ(inst().GetRptDataDerived(&err, req), 3);
  EXPECT_EQ(err.code, 0) << err.msg;
  // The half-year figure minus the first quarter's, since reported revenue accumulates over the
  // year. Doubles near 2e11 lie about 3e-5 apart, so 1e-3 absorbs rounding from the arithmetic and
  // still catches a difference of one cent.
  EXPECT_NEAR(out[0], 227937361248.66 - 112586011835.0, 1e-3);
  // Trailing year: the corrected 2023 annual report, plus 2024 to date, minus 2023 to date.
  EXPECT_NEAR(out[1], 438872524704.17 + 346038500632.2 - 324390425675.23, 1e-3);
  // No arithmetic is involved, so the value must match the bs_cash of 202409 seen in the as-of
  // test above.
  EXPECT_DOUBLE_EQ(out[2], 1267100542096.98);
}

// ---- rules over a statement file of known shape -------------------------------------------------

class ReportRules : public ::testing::Test {
 protected:
  // Builds the data in a fixed order: tables, securities, database file, both loads, sort, bind.
  // Securities are registered before the rows that name them are loaded, and the sort comes before
  // the bind; the row order that the tests expect depends on that sort. An ASSERT here ends the
  // setup, and googletest then skips the test body.
  void SetUp() override {
    CMRInstance& inst = fx_.inst();
    ASSERT_TRUE(inst.AllocSecTables(16));
    ASSERT_NE(inst.RegisterSecurity(('s' << 8) | 'h', "sh600000", "样本银行", 16, 19991110), nullptr);
    // Registered but given no statement rows, so that a known security without report data can be
    // told apart from an unknown code.
    ASSERT_NE(inst.RegisterSecurity(('s' << 8) | 'h', "sh600001", "无报表", 16, 19991110), nullptr);
    std::string dir = fx_.Path("fin");
    std::filesystem::create_directories(dir);
    // 202303 once; 202212 announced twice (the later one first after the sort); 202206 and 202306
    // for the derived items; bs_goodwill is NULL in one row; the file has no bs_cip column.
    ASSERT_TRUE(mrsample::MakeDb(
        dir + "/co_20220101_20231231.db3",
        "CREATE TABLE abh_core_finance_bs (jgid TEXT, sec_code TEXT, ann_date INTEGER, rpt_period INTEGER, "
        "pairing_rpt INTEGER, is_delete INTEGER, bs_cash REAL, bs_goodwill REAL);"
        "INSERT INTO abh_core_finance_bs VALUES ('J', 'sh600000', 20230428, 202303, 0, 0, 3, 1),"
        "('J', 'sh600000', 20230330, 202212, 0, 0, 1, 1), ('J', 'sh600000', 20230420, 202212, 1, 0, 2, NULL);"
        "CREATE TABLE abh_core_finance_is_cf (jgid TEXT, sec_code TEXT, ann_date INTEGER, rpt_period INTEGER, "
        "pairing_rpt INTEGER, is_delete INTEGER, is_op_rev REAL);"
        "INSERT INTO abh_core_finance_is_cf VALUES ('J', 'sh600000', 20220828, 202206, 0, 0, 50),"
        "('J', 'sh600000', 20230330, 202212, 0, 0, 120), ('J', 'sh600000', 20230428, 202303, 0, 0, 40),"
        "('J', 'sh600000', 20230828, 202306, 0, 0, 100);"));
    // Each {8} stands for one of the eight-digit dates in the name of the file just made.
    std::string pattern = dir + "/co_{8}_{8}.db3";
    MRERRINF err{};
    // The same file is read twice, with a different kind of data each time. Checking err after
    // each load shows which of the two failed.
    LoadSqliteData(inst, &err, pattern.c_str(), 29, false);
    ASSERT_EQ(err.code, 0) << err.msg;
    LoadSqliteData(inst, &err, pattern.c_str(), 30, false);
    ASSERT_EQ(err.code, 0) << err.msg;
    SortFinanceRows(inst.m_ppFinanceCoreBS, 440);
    SortFinanceRows(inst.m_ppFinanceCoreISCF, 296);
    inst.BindFinanceData();
  }
  // Runs GetRptData for sh600000 and returns (period, value) pairs in the order the query wrote
  // them, so comparing with an Items list checks order and length as well as values. A count of
  // zero or below gives an empty vector; pass errOut to learn why.
  std::vector<std::pair<int32_t, double>> Rpt(const char* fields, int32_t pick, int32_t capacity = 16,
                                              MRERRINF* errOut = nullptr, int32_t month = 0) {
    // At least one element, so that data() points at real storage even for a capacity of 0.
    std::vector<RptValueItem> items(static_cast<size_t>(std::max(capacity, 1)));
    // The request takes a writable char pointer, so the literal is copied into a string that
    // outlives the call.
    std::string f = fields;
    RptDataReq req;
    std::memset(&req, 0, sizeof(req));
    std::strcpy(req.code, "sh600000");
    // -1 at both ends leaves the range open: periods are then limited only by month, where 0 means
    // no limit.
    req.startPeriod = -1;
    req.endPeriod = -1;
    req.month = month;
    req.pick = pick;
    req.fields = f.data();
    req.out = items.data();
    req.outCapacity = capacity;
    MRERRINF err{};
    int32_t n = fx_.inst().GetRptData(&err, req);
    if (errOut) *errOut = err;
    std::vector<std::pair<int32_t, double>> out;
    for (int32_t i = 0; i < n; ++i) out.emplace_back(mrtest::ByValue(items[static_cast<size_t>(i)].rpt_period), mrtest::ByValue(items[static_cast<size_t>(i)].value));
    return out;
  }
  // Asks for one derived item and returns its value. The date 20991231 lies after every
  // announcement in the file, so all rows count as known. The return value of 1 is the number of
  // items answered, and out starts at -1 to expose a value that was never written.
  double Derived(int32_t period, const char* name, int32_t derivation) {
    RptDerivedItem item;
    std::memset(&item, 0, sizeof(item));
    item.period = period;
    std::strcpy(item.name, name);
    item.derivation = derivation;
    double out = -1;
    RptDerivedReq req;
    std::memset(&req, 0, sizeof(req));
    std::strcpy(req.code, "sh600000");
    req.date = 20991231;
    req.items = &item;
    req.itemCount = 1;
    req.out = &out;
    MRERRINF err{};
    EXPECT_EQ(fx_.inst().GetRptDataDerived(&err, req), 1) << err.msg;
    return out;
  }
  // Not static: googletest constructs a new fixture object for each test, so every test here gets
  // its own instance and files.
  mrsample::FixtureInstance fx_{2};
};

using Items = std::vector<std::pair<int32_t, double>>;

TEST_F(ReportRules, PickRowsOfEachPeriod) {
  EXPECT_EQ(Rpt("bs_cash", 2), (Items{{202303, 3}, {202212, 2}}));  // first: the later announcement
  EXPECT_EQ(Rpt("bs_cash", 1), (Items{{202303, 3}, {202212, 1}}));  // last: the earlier one
  EXPECT_EQ(Rpt("bs_cash", 0), (Items{{202303, 3}, {202212, 2}, {202212, 1}}));
  // Month 12 drops 202303 and keeps both announcements of 202212.
  EXPECT_EQ(Rpt("bs_cash", 0, 16, nullptr, 12), (Items{{202212, 2}, {202212, 1}}));
  // Items of several statements into one array; a full array drops the rest silently.
  EXPECT_EQ(Rpt("bs_cash,is_op_rev", 2).size(), 6u);
  // With three slots, bs_cash takes two (202303 and 202212) and is_op_rev gets the last one for
  // its newest period, 202306. Its other three periods, part of the six above, are dropped.
  EXPECT_EQ(Rpt("bs_cash,is_op_rev", 2, 3), (Items{{202303, 3}, {202212, 2}, {202306, 100}}));
  MRERRINF err{};
  // One unknown name fails the whole request: even the valid bs_cash returns nothing.
  EXPECT_TRUE(Rpt("bs_cash,no_such_item", 2, 16, &err).empty());
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "不支持的查询字段: no_such_item");
}

TEST_F(ReportRules, NullCellIsNaNMissingColumnIsZeroUnknownNameIs404) {
  // Rows come as 202303, then 202212 announced on 20230420, then 202212 announced on 20230330, so
  // index 1 is the row with the NULL.
  auto v = Rpt("bs_goodwill", 0);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].second, 1.0);
  EXPECT_TRUE(std::isnan(v[1].second));  // NULL in the corrected 202212 row
  // bs_cip is a name the query accepts although the table lacks the column, so each of the three
  // balance-sheet rows still yields an entry; no_such_item above is refused.
  auto cip = Rpt("bs_cip", 0);
  ASSERT_EQ(cip.size(), 3u);
  for (const auto& c : cip) EXPECT_EQ(c.second, 0.0);  // the file has no such column
  EXPECT_TRUE(std::isnan(Rpt("rpt_period", 0)[0].second));  // header names carry no value
}

TEST_F(ReportRules, NearestChecksItsNamesAndBuffer) {
  double out[2] = {-1, -1};
  char names[] = "bs_cash,is_op_rev,bs_goodwill";
  RptNearestReq req;
  std::memset(&req, 0, sizeof(req));
  std::strcpy(req.code, "sh600000");
  // One day after the 202212 correction and a week before 202303 is announced, so the correction
  // is the newest row known. The period stays 0, which lets the query pick the latest one itself.
  req.date = 20230421;
  req.names = names;
  req.out = out;
  req.outCount = 2;
  MRERRINF err{};
  // Three names against two slots: the request is refused before anything is written, so out[0]
  // keeps its -1.
  fx_.inst().GetRptDataNearest(&err, req);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "字段数量与缓冲区大小不匹配（3 != 2）");
  EXPECT_EQ(out[0], -1);
  char two[] = "bs_cash,is_op_rev";
  req.names = two;
  fx_.inst().GetRptDataNearest(Clear(&err), req);
  EXPECT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(out[0], 2);    // the 202212 correction of 20230420
  EXPECT_EQ(out[1], 120);  // is_op_rev: its latest row known on the date
  std::strcpy(req.code, "sh600001");
  fx_.inst().GetRptDataNearest(Clear(&err), req);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "财务数据不存在: sh600001");
  // One day before the first balance-sheet announcement. The is_op_rev row of 202206 was announced
  // on 20220828, yet the answer is 0, so that statement does not count towards the nearest period.
  // Nothing announced yet is no error, unlike a security without data.
  EXPECT_EQ(fx_.inst().GetRptPeriodNearest(Clear(&err), "sh600000", 8, 20230329), 0);
  EXPECT_EQ(err.code, 0);
}

TEST_F(ReportRules, DerivedItems) {
  EXPECT_EQ(Derived(202306, "is_op_rev", 2), 60);     // 100 - 40
  EXPECT_EQ(Derived(202303, "is_op_rev", 2), 40);     // the first quarter as reported
  // The 2022 annual figure plus the first half of 2023 minus the first half of 2022.
  EXPECT_EQ(Derived(202306, "is_op_rev", 3), 170);    // 120 + 100 - 50
  // A year-end period already covers twelve months, so the annual figure is returned as it is.
  EXPECT_EQ(Derived(202212, "is_op_rev", 3), 120);
  // The quarter ends are 202303, 202212, 202209 and 202206. The last two have no balance-sheet row
  // and count as 0 while the divisor stays four, giving 1.25; 202212 contributes its later
  // announcement, 2.
  EXPECT_EQ(Derived(202303, "bs_cash", 3), (3 + 2 + 0 + 0) * 0.25);  // average of four quarter ends
  // With no row for the requested period itself the answer is NaN, not 0, and the item still
  // counts as answered.
  EXPECT_TRUE(std::isnan(Derived(202309, "is_op_rev", 2)));
  RptDerivedItem item;
  std::memset(&item, 0, sizeof(item));
  item.period = 202303;
  std::strcpy(item.name, "bs_cash");
  item.derivation = 7;
  double out = 0;
  RptDerivedReq req;
  std::memset(&req, 0, sizeof(req));
  std::strcpy(req.code, "sh600000");
  req.items = &item;
  req.itemCount = 1;
  req.out = &out;
  MRERRINF err{};
  // An unsupported derivation lowers the returned count to 0, where the helper above expects 1,
  // and the message names the number.
  EXPECT_EQ(fx_.inst().GetRptDataDerived(&err, req), 0);
  EXPECT_STREQ(err.msg, "不支持的衍生逻辑: 7");
}

}  // namespace
