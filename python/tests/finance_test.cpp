// The financial-data layer over the sample installation's handle behind a counting handle, with
// bar sources faked per test. Sample facts used: sh600519 balance sheets 202303..202409, its
// annual 202312 announced 2024-03-28 (bs_total_assets 30696001182.2), first quarter 2024
// announced 2024-04-29; ex-rights of sh600519 on 2023-06-30 (259.11), 2023-12-20 (191.06),
// 2024-06-19 (308.76); sz300750 share changes 2018-06-11, 2019-06-11, 2022-07-21; sh688001's
// first share change 2019-07-22; sh600000 restated its 202312 balance sheet on 2024-04-26.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeMrHandle.h"
#include "finance/Dispatchers.h"
#include "finance/FinanceQueries.h"
#include "finance/IndicatorCache.h"
#include "finance/IndicatorFunctions.h"
#include "platform/china_time.h"
#include "rpc/RPCMessage.h"

namespace {

using namespace tl::fin;

// Runs the finance layer from its formula helpers and cached report fetches up to the functions
// that build whole result rows. The fixture opens one sample handle for the suite, and each test
// wraps it in a CountingHandle, so the expectations cover how many requests are made and with what
// arguments as well as the values. Request failures are expected as lines on standard output,
// which the tests capture, while malformed arguments are expected as exceptions. Prices come from
// BarReaders lambdas set by the test, and two tests replace the handle or the message with
// hand-made data.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Forwards the statement, share-change and ex-rights operations to the sample handle, counting
// calls and keeping the last requests; an operation named in failOp answers code -1 instead.
class CountingHandle : public FakeMrHandle {
 public:
  // The inner handle is borrowed and not released by this class. Several wrappers share it within
  // one test, and the fixture destroys it after the last.
  explicit CountingHandle(IMrHandle* inner) : inner_(inner) {}

  // The call is counted before the failure check, here and in the other overrides that have one,
  // so a refused request still shows up in the counts.
  int32_t GetRptPeriodNearest(MRERRINF* err, const char* code, size_t len, int32_t date) override {
    ++calls["GetRptPeriodNearest"];
    if (Fail(err, "GetRptPeriodNearest")) return 0;
    return inner_->GetRptPeriodNearest(err, code, len, date);
  }
  void GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t s) override {
    ++calls["GetRptDataNearest"];
    nearestDate = req->date;
    // Copied into a string, so a test can read the names after the request is gone.
    nearestNames = req->names;
    if (Fail(err, "GetRptDataNearest")) return;
    inner_->GetRptDataNearest(err, req, s);
  }
  int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t s) override {
    ++calls["GetRptDataDerived"];
    // Replaces the previous request's items: after several requests only the last one can be
    // inspected.
    derivedItems.assign(req->items, req->items + req->itemCount);
    if (Fail(err, "GetRptDataDerived")) return 0;
    return inner_->GetRptDataDerived(err, req, s);
  }
  int32_t GetRptData(MRERRINF* err, RptDataReq* req, size_t s) override {
    ++calls["GetRptData"];
    // Appended, unlike the fields above, because the tests check how the room grows from one
    // request to the next.
    capacities.push_back(req->outCapacity);
    if (Fail(err, "GetRptData")) return 0;
    return inner_->GetRptData(err, req, s);
  }
  ShareChange* GetShareChangeBySec(MRERRINF* err, const char* code, size_t len, int32_t* count, size_t s,
                                   size_t* stride) override {
    ++calls["GetShareChangeBySec"];
    if (Fail(err, "GetShareChangeBySec")) return nullptr;
    return inner_->GetShareChangeBySec(err, code, len, count, s, stride);
  }
  XrxdRecord* GetXrxdBySec(MRERRINF* err, const char* code, size_t len, int32_t* count, size_t s,
                           size_t* stride) override {
    ++calls["GetXrxdBySec"];
    // The records answered belong to the test's vector, so it must not change while the caller
    // still uses the pointer. The stride tells the caller how far apart they lie.
    if (!xrxd.empty()) {
      *count = static_cast<int32_t>(xrxd.size());
      *stride = sizeof(XrxdRecord);
      return xrxd.data();
    }
    return inner_->GetXrxdBySec(err, code, len, count, s, stride);
  }

  // Sums every operation, which lets a test show that nothing else was asked. Reading an absent
  // name through calls[] adds a zero and leaves the sum alone.
  int total() const {
    int n = 0;
    for (const auto& [k, v] : calls) n += v;
    return n;
  }

  std::map<std::string, int> calls;
  // Matched against the operation's name; empty means that no failure is forced.
  std::string failOp;
  int32_t nearestDate = 0;
  std::string nearestNames;
  std::vector<RptDerivedItem> derivedItems;
  std::vector<int32_t> capacities;  // of each GetRptData request
  std::vector<XrxdRecord> xrxd;  // answered instead of the sample's records when not empty

 private:
  // Fills the error record and returns true when this operation is to fail; the caller then
  // returns without reaching the inner handle.
  bool Fail(MRERRINF* err, const char* op) {
    if (failOp != op) return false;
    err->code = -1;
    std::strcpy(err->msg, "故障");
    return true;
  }
  IMrHandle* inner_;
};

// The sample handle is opened once and shared, while h is new for each test, so counts start from
// zero. SetUpTestSuite runs before the first fixture object is built, so h is given a valid
// pointer.
class Finance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // spdlog's default logger writes to standard output, where it would mix with the lines that
    // tests capture and compare whole.
    spdlog::default_logger()->set_level(spdlog::level::off);
    // The sample rules with the statements of the database directory (the engine leaves the
    // statement directory empty: the working directory).
    INITREQ req;
    // Zeroed so that the members not set below do not hold stray values.
    std::memset(&req, 0, sizeof(req));
    const std::string data = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data";
    std::strncpy(req.DbFilePath, (data + "/db").c_str(), 255);
    std::strncpy(req.RuleFilePath, (data + "/xml").c_str(), 255);
    std::strncpy(req.FinanceFilePath, (data + "/db").c_str(), 255);
    MRERRINF err{};
    sample_ = InitHandleMarketRuleV2(&err, &req, sizeof(req), 2, std::malloc, std::free);
    ASSERT_NE(sample_, nullptr);
    ASSERT_EQ(err.code, 0) << err.msg;
  }
  static void TearDownTestSuite() {
    // The handle may be null if opening it failed, since this runs even then.
    if (sample_) sample_->Destroy(1);
    sample_ = nullptr;
  }
  CountingHandle h{sample_};
  static IMrHandle* sample_;
};
IMrHandle* Finance::sample_ = nullptr;

// The cash amount is per ten shares, as the tests below divide it by 10.
XrxdRecord Dividend(uint32_t date, double cash) {
  XrxdRecord r;
  std::memset(&r, 0, sizeof(r));
  r.exec_date = date;
  r.type = 1;
  r.cash_div_ratio = cash;
  return r;
}

// Splits a YYYYMMDD number, 20240603 into 2024, 6 and 3, and gives the start of that day in China
// in seconds.
int64_t Midnight(int ymd) { return plat::FromChina(ymd / 10000, ymd / 100 % 100, ymd % 100, 0, 0); }

// Separators stand only between names, and an empty list gives an empty text.
TEST(JoinNames, Separators) {
  EXPECT_EQ(JoinNames({"a", "b", "c"}, ","), "a,b,c");
  EXPECT_EQ(JoinNames({"a"}, ","), "a");
  EXPECT_EQ(JoinNames({}, ","), "");
}

// A missing or NaN item counts as 0, and a division by 0 gives NaN, not infinity. A NaN divisor
// therefore still ends as NaN, by way of 0, while an infinite item passes through unchanged.
TEST(FormulaRules, ReadQuotientDays) {
  IndicatorValueMap m{{"nan", kNaN}, {"inf", INFINITY}, {"neg0", -0.0}};
  EXPECT_EQ(ReadItem(m, "absent"), 0.0);
  EXPECT_EQ(m.count("absent"), 1u);  // inserted with 0.0
  EXPECT_EQ(ReadItem(m, "nan"), 0.0);
  EXPECT_TRUE(std::isinf(ReadItem(m, "inf")));
  EXPECT_TRUE(std::isnan(Quotient(1.0, ReadItem(m, "nan"))));
  EXPECT_TRUE(std::isnan(Quotient(1.0, ReadItem(m, "neg0"))));
  EXPECT_EQ(Quotient(3.0, 4.0) / 360, 0.75 / 360);
  EXPECT_TRUE(std::isnan(DaysOf(0.0)));
  EXPECT_TRUE(std::isnan(DaysOf(kNaN)));
  // 360 days divided by a turnover of 4.
  EXPECT_EQ(DaysOf(4.0), 90.0);
}

// Each row is a period, the quarters to go back and the result. Going back from 202403 must cross
// into the previous year: one quarter gives 202312 and eight give 202203.
TEST(PeriodQuartersBefore, Table) {
  const int32_t cases[][3] = {{202403, 1, 202312}, {202403, 4, 202303}, {202412, 1, 202409},
                              {202406, 4, 202306}, {202406, 2, 202312}, {202403, 8, 202203}};
  for (const auto& c : cases) EXPECT_EQ(PeriodQuartersBefore(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST_F(Finance, AnnualFetchAsksOnlyForMissingKeys) {
  IndicatorValueMap cache;
  FetchReportItems("sh600519", 20240601, {"bs_total_assets"}, cache, &h);
  EXPECT_EQ(h.calls["GetRptPeriodNearest"], 1);
  EXPECT_EQ(h.calls["GetRptDataNearest"], 1);
  EXPECT_DOUBLE_EQ(cache.at("bs_total_assets"), 30696001182.2);

  // All cached: no call, no output.
  testing::internal::CaptureStdout();
  FetchReportItems("sh600519", 20240601, {"bs_total_assets"}, cache, &h);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Still the two requests of the first fetch: with everything cached, even the nearest period is
  // not looked up.
  EXPECT_EQ(h.total(), 2);

  // One missing among cached: only that one is asked.
  FetchReportItems("sh600519", 20240601, {"bs_total_assets", "is_op_rev", "bs_total_liabs"}, cache, &h);
  // The cached name is dropped and the others keep their order, joined by commas.
  EXPECT_EQ(h.nearestNames, "is_op_rev,bs_total_liabs");
  EXPECT_DOUBLE_EQ(cache.at("is_op_rev"), 14054537595.5);
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(Finance, NothingAnnouncedStoresNothing) {
  IndicatorValueMap cache;
  testing::internal::CaptureStdout();
  FetchReportItems("sh600519", 20230101, {"bs_total_assets"}, cache, &h);
  FetchDerivedItems("sh600519", 20230101, {"bs_total_assets"}, cache, 3, &h);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(h.calls["GetRptPeriodNearest"], 2);
  // Two period lookups and nothing more: without a period neither function goes on to ask for
  // data, and neither prints an error.
  EXPECT_EQ(h.total(), 2);
}

// The three cases fail at different requests: the period lookup, the annual data and the derived
// data. In the last one a single unknown name spoils the request, so the valid name beside it is
// not stored either.
TEST_F(Finance, FailuresPrintOneLineAndLeaveTheCache) {
  struct Case {
    const char* failOp;
    const char* code;
    std::vector<std::string> names;
    bool derived;
    std::string line;
  } cases[] = {
      {"", "sh999999", {"bs_total_assets"}, false, "Error: GetRptPeriodNearest Info: 证券代码不存在: sh999999\n"},
      {"GetRptDataNearest", "sh600519", {"bs_total_assets"}, false, "Error: GetRptDataNearest Info: 故障\n"},
      {"", "sh600519", {"bs_total_assets", "xx_bad"}, true, "Error: GetRptDataDerived Info: 不支持的字段名: xx_bad\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CountingHandle handle(sample_);
    handle.failOp = c.failOp;
    // An entry put in beforehand shows that a failed fetch neither clears the cache nor adds to
    // it.
    IndicatorValueMap cache{{"kept", 1.5}};
    testing::internal::CaptureStdout();
    if (c.derived)
      FetchDerivedItems(c.code, 20240601, c.names, cache, 3, &handle);
    else
      FetchReportItems(c.code, 20240601, c.names, cache, &handle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(cache, (IndicatorValueMap{{"kept", 1.5}}));
  }
}

TEST_F(Finance, OffsetFetchesShiftYearsAndPeriods) {
  // Annual offset: whole years on every date, December too; keys carry the offset.
  const int32_t annual[][3] = {{20240515, 4, 20230515}, {20241215, 4, 20231215}, {20241215, 1, 20241215}};
  for (const auto& c : annual) {
    CountingHandle handle(sample_);
    IndicatorValueMap cache;
    FetchReportItemsOffset("sh600519", c[0], {"bs_total_assets"}, cache, c[1], &handle);
    EXPECT_EQ(handle.nearestDate, c[2]) << c[0];
    EXPECT_EQ(cache.count("bs_total_assets" + std::to_string(c[1])), 1u);
  }
  // On 2024-12-15 a year earlier no annual report was out: the "year earlier" value is not this year's.
  IndicatorValueMap cache;
  FetchReportItems("sh600519", 20241215, {"bs_total_assets"}, cache, &h);
  FetchReportItemsOffset("sh600519", 20241215, {"bs_total_assets"}, cache, 4, &h);
  EXPECT_DOUBLE_EQ(cache.at("bs_total_assets"), 30696001182.2);
  // The key exists and holds NaN, which is different from a missing key: the next fetch finds it
  // and asks nothing.
  EXPECT_TRUE(std::isnan(cache.at("bs_total_assets4")));
  // A stored NaN is never asked again.
  const int before = h.total();
  FetchReportItemsOffset("sh600519", 20241215, {"bs_total_assets"}, cache, 4, &h);
  EXPECT_EQ(h.total(), before);

  // Derived offset on a first-quarter period (202403 nearest on 2024-05-15).
  const int32_t derived[][2] = {{1, 202312}, {4, 202303}};
  for (const auto& c : derived) {
    CountingHandle handle(sample_);
    IndicatorValueMap d;
    FetchDerivedItemsOffset("sh600519", 20240515, {"is_op_rev"}, d, c[0], &handle);
    ASSERT_EQ(handle.derivedItems.size(), 1u);
    const int32_t period = handle.derivedItems[0].period;  // packed fields read by value
    const int32_t derivation = handle.derivedItems[0].derivation;
    EXPECT_EQ(period, c[1]);
    EXPECT_EQ(derivation, 3);
    EXPECT_EQ(d.count("is_op_rev" + std::to_string(c[0])), 1u);
  }
}

// A code may have at most 31 characters and an item name at most 63. Longer ones throw instead of
// being cut.
TEST_F(Finance, OverlongTextsAreRefusedBeforeAnyCall) {
  IndicatorValueMap cache;
  EXPECT_THROW(FetchReportItems(std::string(32, 's'), 20240601, {"bs_total_assets"}, cache, &h),
               std::invalid_argument);
  EXPECT_THROW(FetchDerivedItems("sh600519", 20240601, {std::string(64, 'b')}, cache, 3, &h), std::invalid_argument);
  EXPECT_THROW(FinanceDataMrRows(&h, {"sh600519"}, {std::string(64, 'b')}, 0, 202301, 202312, 0),
               std::invalid_argument);
  // The overlong code stands second, yet the valid first one must not be queried either: all codes
  // are checked before the first request.
  EXPECT_THROW(XRxdRows(&h, {"sh600519", std::string(32, 's')}, 0, -1), std::invalid_argument);
  EXPECT_NO_THROW(FetchReportItems(std::string(31, 's'), 20240601, {std::string(63, 'b')}, cache, &h));
  EXPECT_EQ(h.calls["GetRptDataNearest"], 0);
  EXPECT_EQ(h.calls["GetXrxdBySec"], 0);
}

// A share change counts from the day after its date. The one of 2022-07-21 is not used on that
// day, where index 1 still applies, and is used on the 22nd with index 2.
TEST_F(Finance, GatheringSelectsSharesBeforeTheDate) {
  struct Case {
    const char* code;
    int32_t date;
    int64_t total, floating;
    int32_t index;
  } cases[] = {{"sz300750", 20220721, 2195000000, 1200000000, 1},
               {"sz300750", 20220722, 4403394911, 2160000000, 2},
               {"sh688001", 20190722, 0, 0, 0},  // its only change so far is dated on the query date
               {"sh999999", 20240102, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + std::to_string(c.date));
    auto in = GatherSecurityInputs(&h, {}, {Category::Growth, false}, c.code, c.date, Midnight(c.date));
    // A code without usable changes still gives a result, with zero shares and index 0; only a
    // failed query gives none.
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->totalShares, c.total);
    EXPECT_EQ(in->floatShares, c.floating);
    EXPECT_EQ(in->index, c.index);
  }
  h.failOp = "GetShareChangeBySec";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(GatherSecurityInputs(&h, {}, {Category::Growth, false}, "sz300750", 20240102, Midnight(20240102)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: GetShareChangeBySec Info: 故障\n");
}

TEST_F(Finance, GatheringDividendsAndBars) {
  // Dividends of the calendar year up to the date, single precision.
  auto val = GatherSecurityInputs(&h, {}, {Category::Valuation, false}, "sh600519", 20240619, Midnight(20240619));
  // 308.76 per ten shares is 30.876 per share. The dividend counts on its own date, unlike a share
  // change, and the day before gives 0 because the last earlier one belongs to 2023.
  EXPECT_EQ(val->dividendPerShare, static_cast<float>(0.0 + 308.76 / 10.0));
  val = GatherSecurityInputs(&h, {}, {Category::Valuation, false}, "sh600519", 20240618, Midnight(20240618));
  EXPECT_EQ(val->dividendPerShare, 0.0f);

  int32_t askedTime = 0;
  uint64_t askedMs = 0;
  BarReaders bars;
  // Records the time it was asked for, so the test can check which day the caller wants.
  bars.last = [&](const std::string&, int32_t t) {
    askedTime = t;
    return DailyBarQuote{1, 12.3456f, 1000.4996f};
  };
  DCBarAns plain{};
  plain.close = 12.3456f;
  plain.volume = 2000.0006f;
  bool hasPlain = true;
  bars.plain = [&](const std::string&, uint64_t ms) -> std::optional<DCBarAns> {
    askedMs = ms;
    if (!hasPlain) return std::nullopt;
    return plain;
  };
  const int64_t day = Midnight(20240603);
  auto a = GatherSecurityInputs(&h, bars, {Category::Asset, false}, "sh600519", 20240603, day);
  // This form wants the last bar as of one day earlier, in seconds. The other form, tested below,
  // asks for the day itself in milliseconds.
  EXPECT_EQ(askedTime, day - 86400);
  // Rounded to three decimals, as is the volume below: 12.3456 becomes 12.346 and 1000.4996
  // becomes 1000.5.
  EXPECT_EQ(a->price, 12.346);
  auto v = GatherSecurityInputs(&h, bars, {Category::Valuation, false}, "sh600519", 20240603, day);
  EXPECT_EQ(v->volume, 1000.5);
  auto al = GatherSecurityInputs(&h, bars, {Category::Asset, true}, "sh600519", 20240603, day);
  EXPECT_EQ(askedMs, static_cast<uint64_t>(day) * 1000);
  EXPECT_EQ(al->price, static_cast<double>(12.3456f));  // not rounded
  auto vl = GatherSecurityInputs(&h, bars, {Category::Valuation, true}, "sh600519", 20240603, day);
  // The same bar as in the asset case above, but the valuation form does round its price.
  EXPECT_EQ(vl->price, 12.346);
  EXPECT_EQ(vl->volume, 2000.001);

  // Without a bar: the CWZB forms go on with 0, the Indicators forms skip the security.
  bars.last = [](const std::string&, int32_t) { return DailyBarQuote{}; };
  hasPlain = false;
  EXPECT_EQ(GatherSecurityInputs(&h, bars, {Category::Asset, false}, "sh600519", 20240603, day)->price, 0.0);
  EXPECT_FALSE(GatherSecurityInputs(&h, bars, {Category::Asset, true}, "sh600519", 20240603, day));
  EXPECT_FALSE(GatherSecurityInputs(&h, bars, {Category::Valuation, true}, "sh600519", 20240603, day));
}

TEST_F(Finance, RowsShapesAndChecks) {
  // With no codes the seven-digit date is not looked at, so nothing is thrown.
  EXPECT_TRUE(ComputeIndicatorRows(&h, {}, {Category::Asset, true}, {}, 2024011, {"x"}).empty());
  EXPECT_EQ(h.total(), 0);

  auto rows = ComputeIndicatorRows(&h, {}, {Category::CashFlow, false}, {"sh600519", "sz300750"}, 20240603, {"x"});
  ASSERT_EQ(rows.size(), 2u);
  // The two forms order their first columns differently: code then date here, date then code in
  // the rows below.
  EXPECT_EQ(rows[0], (std::vector<IndicatorValue>{std::string("sh600519"), int64_t{20240603}, 0.0}));
  rows = ComputeIndicatorRows(&h, {}, {Category::Growth, true}, {"sz300750"}, 20240603, {"a", "b", "a"});
  // Unknown names read 0.0, and a name given twice keeps both of its columns.
  EXPECT_EQ(rows[0], (std::vector<IndicatorValue>{int64_t{20240603}, std::string("sz300750"), 0.0, 0.0, 0.0}));
  rows = ComputeIndicatorRows(&h, {}, {Category::Efficiency, true}, {"sz300750"}, 20240603, {});
  EXPECT_EQ(rows[0].size(), 2u);

  // A bad date fails at the first code, before its share query.
  const int before = h.total();
  EXPECT_THROW(ComputeIndicatorRows(&h, {}, {Category::Growth, false}, {"sz300750"}, 2024061, {"x"}),
               std::invalid_argument);
  EXPECT_THROW(ComputeIndicatorRows(&h, {}, {Category::Growth, false}, {"sz300750"}, 202406010, {"x"}),
               std::invalid_argument);
  EXPECT_EQ(h.total(), before);
}

// Only dividends of 2024 up to and including June 30 count: 3 + 2 = 5 per ten shares, or 0.5 per
// share. Against a close of 10 that is 5 percent.
TEST_F(Finance, DividendYieldOverTheCalendarYear) {
  h.xrxd = {Dividend(20231220, 9.0), Dividend(20240510, 3.0), Dividend(20240630, 2.0), Dividend(20240701, 5.0)};
  float close = 10.0f;
  BarReaders bars;
  int32_t askedTime = 0;
  bars.last = [&](const std::string&, int32_t t) {
    askedTime = t;
    return DailyBarQuote{1719600000, close, 1.0f};
  };
  auto rows = DYTTMRows(&h, bars, {"sh600519"}, 20240630, 1719700000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(askedTime, 1719700000);
  // The row carries the time of the bar found, not the time that was asked for.
  EXPECT_EQ(std::get<int32_t>(rows[0][1]), 1719600000);
  EXPECT_NEAR(std::get<double>(rows[0][2]), 5.0, 1e-6);
  close = 0.0f;  // no bar
  EXPECT_TRUE(DYTTMRows(&h, bars, {"sh600519"}, 20240630, 1719700000).empty());
  EXPECT_THROW(DYTTMRows(&h, bars, {"sh600519"}, 2024063, 0), std::invalid_argument);
}

TEST_F(Finance, ReportRowsKeepEveryItemWhenTheRoomFills) {
  // 2023 of sh600000: five rows per item (202312 restated), room 4 x 2 items = 8 < 10 answers.
  auto rows = FinanceDataMrRows(&h, {"sh600000"}, {"bs_total_assets", "bs_total_liabs"}, 0, 202301, 202312, 0);
  // Eight answers fill the room exactly, which may mean that more exist, so the request is
  // repeated with twice the room.
  EXPECT_EQ(h.calls["GetRptData"], 2);
  // Four rows from five answers per item: the two versions of 202312 become one row. Columns are
  // code, period and then the items in the order asked.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<ReportValue>{std::string("sh600000"), std::string("202303"), 8683829988617.47,
                                               7881975356163.98}));
  // The latest announcement of the restated period.
  EXPECT_EQ(rows[3], (std::vector<ReportValue>{std::string("sh600000"), std::string("202312"), 9086965032029.94,
                                               8247885384521.06}));
  EXPECT_EQ(h.capacities, (std::vector<int32_t>{8, 16}));
  // Four quarters for every year of the range, both end years included, per item.
  h.capacities.clear();
  FinanceDataMrRows(&h, {"sh600000"}, {"bs_total_assets", "bs_total_liabs", "is_op_rev"}, 0, 202101, 202412, 1);
  // Four years of four quarters for three items: 4 * 4 * 3 = 48.
  EXPECT_EQ(h.capacities, (std::vector<int32_t>{48}));
  // A YYYYMMDD end bounds nothing: the room starts small (not 4 x 999,912 x 2 items) and grows
  // with the answer; the rows are those of the YYYYMM end.
  h.capacities.clear();
  const Strings two{"bs_total_assets", "bs_total_liabs"};
  const auto wide = FinanceDataMrRows(&h, {"sh600000"}, two, 0, 0, 99991231, 0);
  EXPECT_EQ(h.capacities, (std::vector<int32_t>{1024}));
  EXPECT_EQ(wide, FinanceDataMrRows(&h, {"sh600000"}, two, 0, 0, 202412, 0));
  // A range whose end year lies before its start year is refused.
  EXPECT_THROW(FinanceDataMrRows(&h, {"sh600000"}, {"bs_total_assets"}, 0, 202401, 202212, 0), std::length_error);
}

// Answers GetRptData with fixed items: "a" for 202303 only, "b" for 202306 only.
class TwoItemsHandle : public FakeMrHandle {
 public:
  // Two items are written whatever the request says, so its room must hold at least two. The later
  // period comes first, which makes the caller do the sorting.
  int32_t GetRptData(MRERRINF*, RptDataReq* req, size_t) override {
    const RptValueItem items[] = {{202306, 2.0, "b"}, {202303, 1.0, "a"}};
    std::memcpy(req->out, items, sizeof(items));
    return 2;
  }
};

// GetFinanceDataPit asks a code's items in runs of 64, 128, ... and no further than the first item
// the handle fails: the answer is that of one request, and a failing code costs the items up to
// its failure, not the whole list.
TEST_F(Finance, PitRowsAskNoFurtherThanTheFirstFailingItem) {
  const Strings known = {"bs_total_assets", "is_op_rev", "bs_total_liabs"};
  Strings many;
  for (int i = 0; i < 150; ++i) many.push_back(known[i % 3]);
  // The reference row: the long request below must repeat these three values in turn.
  const auto alone = FinanceDataPitRows(&h, {"sh600519"}, known, 12, 20240901);
  ASSERT_EQ(alone.size(), 1u);
  CountingHandle all(sample_);
  const auto rows = FinanceDataPitRows(&all, {"sh600519"}, many, 12, 20240901);
  ASSERT_EQ(rows.size(), 1u);
  // Code, one further leading column and the 150 items.
  ASSERT_EQ(rows[0].size(), 152u);
  EXPECT_EQ(rows[0][1], alone[0][1]);
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(rows[0][2 + i], alone[0][2 + i % 3]) << i;
  EXPECT_EQ(all.calls["GetRptDataDerived"], 2);
  // 150 items are asked as 64 and then the remaining 86.
  EXPECT_EQ(all.derivedItems.size(), 86u);

  struct Case {
    size_t bad;    // where the unknown name stands
    size_t names;  // how many names
    int runs;      // requests per known code
    size_t last;   // items of the last request
  } cases[] = {{0, 150, 1, 64}, {70, 150, 2, 86}, {0, 100000, 1, 64}, {64, 100000, 2, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bad) + " of " + std::to_string(c.names));
    Strings names(c.names, "bs_total_assets");
    names[c.bad] = "\xff\xfe";
    CountingHandle bad(sample_);
    testing::internal::CaptureStdout();
    // Known and unknown codes, repeated.
    Strings codes;
    for (int i = 0; i < 50; ++i) codes.insert(codes.end(), {"sh600519", "sh999999"});
    EXPECT_TRUE(FinanceDataPitRows(&bad, codes, names, 12, 20240901).empty());
    const std::string out = testing::internal::GetCapturedStdout();
    // One period lookup for each of the 100 codes, repeats included. The unknown codes stop there,
    // so only the 50 known ones go on to the derived requests counted next.
    EXPECT_EQ(bad.calls["GetRptPeriodNearest"], 100);
    EXPECT_EQ(bad.calls["GetRptDataDerived"], 50 * c.runs);
    EXPECT_EQ(bad.derivedItems.size(), c.last);
    const std::string line = "Error: GetRptDataDerived Info: 不支持的字段名: \xff\xfe\n";
    // The first derived error in the output must be the one naming the bad item, byte for byte
    // even though the name is not valid UTF-8.
    EXPECT_EQ(out.find(line), out.find("Error: GetRptDataDerived"));
  }
}

// Rows are made for each period that any item has, in ascending order, and an item without a value
// there reads 0.0. The repeated "a" fills both of its columns.
TEST(ReportRows, AnItemThePeriodLacksReadsZero) {
  TwoItemsHandle h;
  auto rows = FinanceDataMrRows(&h, {"sh600519"}, {"a", "b", "a"}, 0, 202301, 202312, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<ReportValue>{std::string("sh600519"), std::string("202303"), 1.0, 0.0, 1.0}));
  EXPECT_EQ(rows[1], (std::vector<ReportValue>{std::string("sh600519"), std::string("202306"), 0.0, 2.0, 0.0}));
}

// Each row is a period, a kind, and the period and derivation expected. Kinds 4 and 12 both lead
// from 202406 to 202312 and differ only in the derivation, while kind 3 goes back two quarters.
TEST(ReportKindSelection, Table) {
  const int32_t cases[][4] = {{202406, 0, 202406, 1}, {202406, 4, 202312, 2}, {202406, 12, 202312, 1},
                              {202406, 5, 202406, 2}, {202406, 7, 202406, 1}, {202406, 1, 202403, 2},
                              {202403, 3, 202309, 2}, {202406, 2, 202406, 2}};
  for (const auto& c : cases) {
    const PeriodDerivation p = ReportKindSelection(c[0], c[1]);
    EXPECT_EQ(p.period, c[2]) << c[0] << " kind " << c[1];
    EXPECT_EQ(p.derivation, c[3]) << c[0] << " kind " << c[1];
  }
}

// Builds the item byte by byte: the columns' addresses at 32, 40 and 88 and the bar count at 48.
// The item holds only addresses, so the arrays must live as long as it is read.
TEST(ColumnBar, ReadsTheLastBarOfACountAnswer) {
  // One bar answered: time and volume at the bar, the close address past two spare elements.
  uint32_t times[] = {1717344000, 7};
  // The address stored is closes + 2, so the expected 1688.5 lies two elements before it; reading
  // at the address itself would give -2.
  float closes[] = {1688.5f, -1.0f, -2.0f};
  float volumes[] = {3210.0f, 1.0f};
  std::vector<char> item(112, 0);
  const void* p[] = {times, closes + 2, volumes};
  const uint32_t n = 1;
  std::memcpy(item.data() + 32, &p[0], 8);
  std::memcpy(item.data() + 40, &p[1], 8);
  std::memcpy(item.data() + 48, &n, 4);
  std::memcpy(item.data() + 88, &p[2], 8);
  CAutoRel<IRPCMessage> msg(new RPCMessage());
  msg->SetData(item.data(), item.size(), item.size(), true);
  const DailyBarQuote q = ReadColumnBar(msg.get());
  EXPECT_EQ(q.time, 1717344000u);
  EXPECT_EQ(q.close, 1688.5f);
  EXPECT_EQ(q.volume, 3210.0f);

  // Plain 40-byte items, an empty answer, a null answer, no bar or a null column read as no bar.
  CAutoRel<IRPCMessage> plain(new RPCMessage());
  // Only the first 40 bytes are passed, so the item size tells the reader that this is not a
  // column answer and holds no addresses to follow.
  plain->SetData(item.data(), 40, 40, true);
  EXPECT_EQ(ReadColumnBar(plain.get()).close, 0.0f);
  CAutoRel<IRPCMessage> empty(new RPCMessage());
  EXPECT_EQ(ReadColumnBar(empty.get()).close, 0.0f);
  EXPECT_EQ(ReadColumnBar(nullptr).close, 0.0f);
  // A copy, so that clearing the count leaves the original item intact for the null-column case.
  std::vector<char> none = item;
  std::memset(none.data() + 48, 0, 4);
  CAutoRel<IRPCMessage> noBar(new RPCMessage());
  noBar->SetData(none.data(), none.size(), none.size(), true);
  EXPECT_EQ(ReadColumnBar(noBar.get()).time, 0u);
  // Clears the close address while the count still says one bar; the reader has to check the
  // address before using it.
  std::memset(item.data() + 40, 0, 8);
  CAutoRel<IRPCMessage> nullColumn(new RPCMessage());
  nullColumn->SetData(item.data(), item.size(), item.size(), true);
  EXPECT_EQ(ReadColumnBar(nullColumn.get()).close, 0.0f);
}

}  // namespace
