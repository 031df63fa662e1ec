// Futures contracts generated from the code rules of the sample rule file (23 products) and of
// small rule files: the contracts trading at a date in their order, codes and names, listing and
// last trading days (holidays included), continuous codes, the load steps and the buffer checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/tests/futures_fixture.h"
#include "platform/china_time.h"

namespace {

// A member of a packed record, by value (never bound by reference).
template <class T>
T Val(T v) {
  return v;
}

using futfix::Codes;
using futfix::Loaded;
using futfix::Options;
using Strings = std::vector<std::string>;

// One sample instance for the read-only cases (AppType 6 registers the contracts of its base date).
class SampleFutures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Options o;
    o.baseDate = 20240115;
    loaded_ = new Loaded(6, o);
  }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
  }
  void SetUp() override { ASSERT_GE(loaded_->err.code, 0) << loaded_->err.msg; }
  CMRInstance& inst() { return *loaded_->inst; }
  static Loaded* loaded_;
};
Loaded* SampleFutures::loaded_ = nullptr;

Strings With(const std::string& product, Strings months, Strings continuous) {
  Strings out;
  for (const auto& m : months) out.push_back(product + m);
  for (const auto& c : continuous) out.push_back(product + c);
  return out;
}
const Strings kLower = {"l7", "l8", "l9"};
const Strings kUpper = {"L7", "L8", "L9"};
const Strings kIndex = {"L7", "L8", "L9", "L0", "L1", "L2", "L3"};

TEST_F(SampleFutures, ContractsTradingAtADateInOrder) {
  struct Case {
    const char* product;
    int32_t date;
    Strings codes;
  } cases[] = {
      // twelve consecutive months, from the first whose last trading day (the 15th) has not passed
      {"cu", 20240115, With("sqcu", {"2401", "2402", "2403", "2404", "2405", "2406", "2407", "2408", "2409", "2410",
                                     "2411", "2412"}, kLower)},
      {"CU", 20240116, With("sqcu", {"2402", "2403", "2404", "2405", "2406", "2407", "2408", "2409", "2410", "2411",
                                     "2412", "2501"}, kLower)},
      // two months and two quarter months; on a Saturday the next trading day's contracts
      {"IF", 20240115, With("zjIF", {"2401", "2402", "2403", "2406"}, kIndex)},
      {"IF", 20240120, With("zjIF", {"2402", "2403", "2406", "2409"}, kIndex)},
      // the listing day lists the listing variables; the day before nothing
      {"IF", 20100416, With("zjIF", {"1005", "1006", "1009", "1012"}, kIndex)},
      {"IF", 20100415, {}},
      // listed mid-cycle: the listing variables trade until the rule's own months are listed
      {"si", 20221222, With("gqsi", {"2308", "2309", "2310", "2311", "2312"}, kLower)},
      {"si", 20230117, With("gqsi", {"2308", "2309", "2310", "2311", "2312", "2401"}, kLower)},
      {"T", 20240115, With("zjT", {"2403", "2406", "2409"}, kUpper)},
      // numbered months; a month whose last trading day has passed trades as next year's contract
      // after the token that follows it
      {"m", 20240115, With("dsm", {"2401", "2403", "2405", "2407", "2408", "2409", "2411", "2412"}, kLower)},
      {"SR", 20240301, With("zsSR", {"403", "501", "405", "407", "409", "411"}, kUpper)},
      {"SR", 20241215, With("zsSR", {"501", "503", "505", "507", "509", "511"}, kUpper)},
      // rubber: contracts of the earlier listing period still trade after the change of rule
      {"ru", 20100105, With("sqru", {"1001", "1002", "1003", "1004", "1005", "1006", "1007", "1008", "1009", "1010",
                                     "1011", "1012"}, kLower)},
      // a special contract (1902) and an excluded one (1901 only inside its range)
      {"ru", 20180301, With("sqru", {"1803", "1901", "1804", "1805", "1806", "1807", "1808", "1809", "1810", "1811",
                                     "1902"}, kLower)},
      {"ru", 20181220, With("sqru", {"1903", "1904", "1905", "1906", "1907", "1908", "1909", "1910", "1911",
                                     "1902"}, kLower)},
      {"zz", 20240115, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Codes(inst(), c.product, c.date), c.codes) << c.product << " " << c.date;
}

TEST_F(SampleFutures, NamesListingAndLastTradingDays) {
  std::vector<SecInfo> buf(1000);
  MRERRINF err{};
  int64_t n = inst().GetFutureContracts(&err, futures::kAllFuturesMarkets, buf.data(), buf.size(), 20240115);
  auto find = [&](const char* code) -> const SecInfo* {
    for (int64_t i = 0; i < n; ++i)
      if (std::string(buf[i].code) == code) return &buf[i];
    return nullptr;
  };
  struct Want {
    const char* code;
    const char* name;
    uint32_t list;
    int32_t last;
  } wants[] = {
      {"sqcu2405", "沪铜2405", 20230516, 20240515},
      {"sqcul8", "沪铜主连", 19960102, 0},
      {"sqcul9", "沪铜指数", 19960102, 0},
      {"sqrul7", "橡胶次连", 19990104, 0},  // first listing period of rubber
      {"zjIF2403", "沪深300股指2403", 20230724, 20240315},
      {"zjIF2402", "沪深300股指2402", 20231218, 20240219},  // third Friday (16th) in the Spring Festival
      {"zjIFL9", "沪深300股指加权", 20100416, 0},
      {"zjIFL0", "沪深300股指当月", 20100416, 0},
      {"zjIFL3", "沪深300股指隔季", 20100416, 0},
      {"zjT2403", "10年期国债2403", 20230612, 20240308},  // second Friday
      {"zsSR405", "白糖2405", 20230518, 20240517},        // tenth trading day (May Day closure)
      {"dsm2405", "豆粕2405", 20230518, 20240517},
  };
  for (const auto& w : wants) {
    const SecInfo* s = find(w.code);
    ASSERT_NE(s, nullptr) << w.code;
    EXPECT_STREQ(s->name, w.name) << w.code;
    EXPECT_EQ(s->ListDate, w.list) << w.code;
    EXPECT_EQ(s->GageRatio, w.last) << w.code;
    EXPECT_EQ(s->MarketId, 0u) << w.code;  // the buffer form leaves market and type 0
    EXPECT_EQ(s->SecurityType, 0u) << w.code;
  }
}

TEST_F(SampleFutures, LastTradingDayOnAHoliday) {
  // The 15th of February 2024 and the third Friday (16th) fall in the Spring Festival closure
  // (10th to 17th): the last trading day moves to Monday the 19th.
  EXPECT_EQ(IsTradeDate(inst(), 20240215u), 0);
  EXPECT_EQ(futures::ResolvedLastTradeDay(inst(), "15", 2024, 2), 20240219);
  EXPECT_EQ(futures::LastTradeDayOfMonth(inst(), "3Fri.", 2024, 2), 20240219);
  auto has = [&](const char* product, int32_t date, const std::string& code) {
    Strings c = Codes(inst(), product, date);
    return std::find(c.begin(), c.end(), code) != c.end();
  };
  // On a closed day the contracts of the next trading day; the contract trades on its last
  // trading day and not after it.
  EXPECT_TRUE(has("cu", 20240212, "sqcu2402"));
  EXPECT_TRUE(has("cu", 20240219, "sqcu2402"));
  EXPECT_FALSE(has("cu", 20240220, "sqcu2402"));
  EXPECT_TRUE(has("IF", 20240216, "zjIF2402"));
  EXPECT_FALSE(has("IF", 20240220, "zjIF2402"));
  EXPECT_TRUE(has("IF", 20240220, "zjIF2409"));
  EXPECT_EQ(Codes(inst(), "cu", 20240212), Codes(inst(), "cu", 20240219));
}

TEST_F(SampleFutures, LastTradingDayRules) {
  struct Case {
    const char* rule;
    int32_t year, month, day;
  } cases[] = {
      {"3Fri.", 2024, 1, 20240119},  {"2Fri.", 2024, 3, 20240308}, {"10Day.", 2024, 1, 20240115},
      {"1Day.", 2024, 1, 20240102},  {"0Day.", 2024, 3, 20240229}, {"Day.1", 2024, 2, 20240229},
      {"Day.2", 2024, 9, 20240927},  {"Fri.1", 2024, 5, 20240531}, {"1Mon.", 2024, 1, 20240102},
      {"1Xyz.", 2024, 3, 20240301},  // an unknown weekday counts as Friday
      {"5Fri.", 2024, 2, 0},         // no fifth Friday in February 2024
      {"15", 2024, 1, 0},            // four characters or fewer: defined by the day number
  };
  for (const auto& c : cases)
    EXPECT_EQ(futures::LastTradeDayOfMonth(inst(), c.rule, c.year, c.month), c.day) << c.rule << " " << c.month;
  EXPECT_EQ(futures::ResolvedLastTradeDay(inst(), "15", 2024, 6), 20240617);  // the 15th is a Saturday
}

TEST_F(SampleFutures, LastCloseDayRules) {
  struct Case {
    const char* text;
    int32_t last, close;
  } cases[] = {
      {"", 20240115, 0},         {"0", 20240115, 20240115}, {"3", 20240115, 20240118},
      {"2", 20240208, 20240220},  // across the Spring Festival closure
      {"1-2", 20240115, 20240205}, {"1-0", 20240115, 20240115}, {"3", 0, 0}, {"3", 99999999, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(futures::LastCloseDayOf(inst(), c.text, c.last), c.close) << c.text << " " << c.last;
}

TEST(FuturesRules, ContractYearAndListingSpan) {
  struct Year {
    const char* code;
    int32_t date, year;
  } years[] = {
      {"zsSR405", 20240301, 2024}, {"zsSR005", 20291201, 2030}, {"sqcu2405", 20240115, 2024},
      {"sqcu2501", 20241231, 2025}, {"zsSR909", 20200101, 2019}, {"sqcu9912", 20240101, 1999},
      {"sqcul8", 20240115, 0},      {"zjIF", 20240115, 0},        {"sqcu2405", 2147483647, 0},
  };
  for (const auto& y : years)
    EXPECT_EQ(futures::ContractYear(y.code, std::strlen(y.code), y.date), y.year) << y.code << " " << y.date;
  struct Span {
    const char* rule;
    const char* code;
    int32_t months;
  } spans[] = {
      {"2month,2quarter", "zjIF2406", 8}, {"2month,2quarter", "zjIF2405", 2}, {"12month", "sqcu2405", 12},
      {"1,3,5,7,9,11", "zsSR403", 12},   {"*", "x2401", 12},                 {"6month1", "x2403", 6},
      {"6month1", "x2404", 0},           {"4month2", "x2404", 4},            {"3quarter", "zjT2409", 9},
  };
  for (const auto& s : spans) EXPECT_EQ(futures::ListingSpanMonths(s.rule, s.code), s.months) << s.rule << " " << s.code;
}

TEST_F(SampleFutures, ContractDatesForTheRuleQueries) {
  const MarketRuleEntry* cu = nullptr;
  for (uint64_t i = 0; i < inst().m_ppExchMarketRules->count && !cu; ++i) {
    auto* ex = TableAt<ExchMarketRule>(inst().m_ppExchMarketRules, i);
    for (uint64_t k = 0; ex->rules && k < ex->rules->count && !cu; ++k) {
      auto* e = TableAt<MarketRuleEntry>(ex->rules, k);
      if (e->attr && std::string(e->attr->name) == "沪铜") cu = e;
    }
  }
  ASSERT_NE(cu, nullptr);
  futures::ContractDates d;
  ASSERT_TRUE(futures::ContractDatesAt(inst(), cu, "sqcu2405", 8, 20240115, &d));
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.listDate, 20230516);
  EXPECT_EQ(d.lastTradeDay, 20240515);
  EXPECT_EQ(d.period.start, 19960102);
  EXPECT_FALSE(futures::ContractDatesAt(inst(), cu, "sqcu9605", 8, 19951229, &d));  // before the product listed
}

// A continuous code has its product's rule entry (the sample gives each product the prefix of its
// continuous codes, same length and prefix): the same sessions, tick, limits and fees as its
// dated contracts, in every market's code format.
TEST_F(SampleFutures, ContinuousCodesTakeTheirProductsRules) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"sqau2406", {"sqaul7", "sqaul8", "sqaul9"}},
      {"zjIF2403", {"zjIFL8", "zjIFL0", "zjIFL3"}},
      {"zjT2403", {"zjTL8"}},
      {"zsSR405", {"zsSRL8"}},
      {"dsm2405", {"dsml8"}},
  };
  for (const auto& [dated, continuous] : cases) {
    MRERRINF err{};
    const MarketRuleSet want =
        inst().GetMarketRule(&err, dated.c_str(), static_cast<int32_t>(dated.size()), 20240115);
    ASSERT_EQ(err.code, 0) << dated << " " << err.msg;
    ASSERT_GT(Val(want.timeRuleCount), 0) << dated;
    for (const auto& code : continuous) {
      err = MRERRINF{};
      const MarketRuleSet got =
          inst().GetMarketRule(&err, code.c_str(), static_cast<int32_t>(code.size()), 20240115);
      EXPECT_EQ(err.code, 0) << code << " " << err.msg;
      EXPECT_STREQ(got.attr.name, want.attr.name) << code;
      EXPECT_EQ(Val(got.securityType), 80) << code;
      EXPECT_EQ(Val(got.timeRuleCount), Val(want.timeRuleCount)) << code;
      for (int32_t i = 0; i < Val(want.timeRuleCount) && i < 10; ++i)
        EXPECT_EQ(Val(got.timeRules[i]), Val(want.timeRules[i])) << code;
      EXPECT_EQ(Val(got.decimalRule), Val(want.decimalRule)) << code;
      EXPECT_EQ(Val(got.priceLimitCount), Val(want.priceLimitCount)) << code;
      EXPECT_EQ(Val(got.feeRuleCount), Val(want.feeRuleCount)) << code;
      EXPECT_EQ(Val(got.earnestRuleCount), Val(want.earnestRuleCount)) << code;
    }
  }
  // A continuous code is a contract of its product at a time, as the dated one is (its product is
  // its rule entry's, not the letters before its first digit), and each has the name the rules
  // give it.
  const struct {
    const char* code;
    const char* name;
  } named[] = {{"sqau2406", "沪金2406"},      {"sqaul8", "沪金主连"}, {"sqaul9", "沪金指数"},
               {"zjIFL0", "沪深300股指当月"}, {"zsSRL8", "白糖主连"}, {"zsCF405", "棉花2405"}};
  for (const auto& [code, name] : named) {
    SecInfo s{};
    std::strcpy(s.code, code);
    MRERRINF e{};
    inst().GetSecInfo(&e, &s, static_cast<uint32_t>(plat::ChinaMidnight(20240115) + 36000));
    EXPECT_EQ(e.code, 0) << code << " " << e.msg;
    EXPECT_EQ(Val(s.SecurityType), 80u) << code;
    EXPECT_STREQ(s.name, name) << code;
  }
  // The product code stays the shorter prefix's: the dated contracts are generated as before.
  EXPECT_EQ(Codes(inst(), "au", 20240115).front(), "sqau2401");
  // A code of neither length stays without rules.
  MRERRINF err{};
  inst().GetMarketRule(&err, "sqaul88", 7, 20240115);
  EXPECT_EQ(err.code, -1);
}

TEST_F(SampleFutures, MarketFilterAndBufferChecks) {
  Strings all = Codes(inst(), nullptr, 20240115);
  Strings sq = Codes(inst(), nullptr, 20240115, 0x7371);
  ASSERT_FALSE(sq.empty());
  for (const auto& c : sq) EXPECT_EQ(c.substr(0, 2), "sq");
  size_t perMarket = 0;
  for (int32_t m : {0x7a6a, 0x7371, 0x6473, 0x7a73, 0x6771}) perMarket += Codes(inst(), nullptr, 20240115, m).size();
  EXPECT_EQ(perMarket, all.size());
  EXPECT_TRUE(Codes(inst(), nullptr, 20240115, 0x7368).empty());  // a stock market
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());  // each code once
  // The filter is the product without its market label: "c" is corn, not copper.
  EXPECT_EQ(Codes(inst(), "c", 20240115).front(), "dsc2401");

  MRERRINF err{};
  SecInfo five[5];
  EXPECT_EQ(inst().GetFutureContracts(&err, futures::kAllFuturesMarkets, five, 5, 20240115), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(five[i].code, all[i]);
  EXPECT_EQ(inst().GetFutureContracts(&err, futures::kAllFuturesMarkets, nullptr, 10, 20240115), 0);
  EXPECT_EQ(err.code, -400);
  EXPECT_STREQ(err.msg, "缓冲区参数错误");
  err = MRERRINF{};
  EXPECT_EQ(inst().GetFutureContractsByProduct(&err, futures::kAllFuturesMarkets, "cu", 2, five, 0, 20240115), 0);
  EXPECT_EQ(err.code, -400);
  err = MRERRINF{};
  EXPECT_EQ(inst().GetFutureContracts(&err, futures::kAllFuturesMarkets, five, 5, -20240115), 0);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "invalid date: -20240115");
  // Date 0 is the base date of the request.
  EXPECT_EQ(Codes(inst(), "cu", 0), Codes(inst(), "cu", 20240115));

  CMRInstance empty;
  err = MRERRINF{};
  EXPECT_EQ(empty.GetFutureContracts(&err, futures::kAllFuturesMarkets, five, 5, 20240115), 0);
  EXPECT_STREQ(err.msg, "Handle Not Init Success");
}

TEST_F(SampleFutures, LoadOfApplicationType6RegistersTheBaseDatesContracts) {
  Strings want = Codes(inst(), nullptr, 20240115);
  int32_t n = 0;
  MRERRINF err{};
  SecInfo* list = inst().GetSecInfoList(&err, &n);
  ASSERT_NE(list, nullptr);
  std::set<std::string> registered;
  for (int32_t i = 0; i < n; ++i) {
    registered.insert(list[i].code);
    EXPECT_EQ(list[i].SecurityType, 80u) << list[i].code;
    EXPECT_TRUE(futures::IsFuturesMarket(static_cast<int32_t>(list[i].MarketId))) << list[i].code;
  }
  EXPECT_EQ(registered, std::set<std::string>(want.begin(), want.end()));
  const SecInfo* cu = inst().FindSecInfoByCode("sqcu2405");
  ASSERT_NE(cu, nullptr);
  EXPECT_STREQ(cu->name, "沪铜2405");
  EXPECT_EQ(cu->MarketId, 0x7371u);
  EXPECT_EQ(cu->ListDate, 20230516u);
}

TEST(FuturesLoad, ApplicationType2RegistersProductsAndContinuousCodes) {
  Loaded l(2);
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  // 23 products: the product and three continuous codes each, four more for the four index futures.
  ASSERT_NE(l.inst->m_ppSecInfo, nullptr);
  EXPECT_EQ(l.inst->m_ppSecInfo->count, 23u * 4 + 4u * 4);
  const SecInfo* cu = l.inst->FindSecInfoByCode("sqcu");
  ASSERT_NE(cu, nullptr);
  EXPECT_STREQ(cu->name, "沪铜");
  EXPECT_EQ(cu->ListDate, 19960102u);
  EXPECT_EQ(cu->SecurityType, 80u);
  const SecInfo* ru = l.inst->FindSecInfoByCode("sqrul8");
  ASSERT_NE(ru, nullptr);
  EXPECT_STREQ(ru->name, "橡胶主连");
  EXPECT_EQ(ru->ListDate, 19990104u);  // the first listing period's start
  ASSERT_NE(l.inst->FindSecInfoByCode("zjIML2"), nullptr);
  EXPECT_STREQ(l.inst->FindSecInfoByCode("zjIML2")->name, "中证1000股指下季");
  EXPECT_EQ(l.inst->FindSecInfoByCode("zjTL0"), nullptr);  // L0-L3 only for the four index futures
}

// A status-history stand-in that makes the security tables for one security and registers n.
template <int N>
void SmallSecurityTable(CMRInstance& inst, MRERRINF*, const MrLoadArgs&) {
  ASSERT_TRUE(inst.AllocSecTables(1));
  for (int i = 0; i < N; ++i) inst.RegisterSecurity(0x7368, ("sh60000" + std::to_string(i)).c_str(), "样本", 16, 20000101);
}

TEST(FuturesLoad, SecurityTableHasRoomForTheContinuousCodes) {
  {
    Options o;
    o.overrides = {{10, "small", SmallSecurityTable<1>, nullptr}};
    Loaded l(2, o);
    EXPECT_EQ(l.err.code, 0) << l.err.msg;
    EXPECT_EQ(l.inst->m_ppSecInfo->capacity, 1u + 23 * 4 + 4 * 4);
    EXPECT_EQ(l.inst->m_ppSecInfo->count, l.inst->m_ppSecInfo->capacity);
    EXPECT_NE(l.inst->FindSecInfoByCode("gqlcl9"), nullptr);  // the last one registered
  }
  // Codes that still find the table full fail the load, naming the step: a load never succeeds
  // with a security left unknown.
  Options o;
  o.overrides = {{10, "small", SmallSecurityTable<3>, nullptr}};
  Loaded l(2, o);
  EXPECT_EQ(l.err.code, -1);
  EXPECT_EQ(std::string(l.err.msg).rfind("continuous contracts: the security tables are full, codes not registered: 2 "
                                         "(first: ",
                                         0),
            0u)
      << l.err.msg;
  EXPECT_FALSE(l.inst->initialised());
}

// ---- small rule files -----------------------------------------------------------------------

Options SqRules(const std::string& rules, const std::string& codeRules = "") {
  Options o;
  o.rules = futfix::RuleFile("sq", rules, codeRules);
  return o;
}

TEST(FuturesRulesFile, GrammarAndLists) {
  std::string rules = futfix::FutRule("沪铜", "cu####", "12month", "15", "code_rule_tag=\"CU\"") +
                      futfix::FutRule("燃料油", "fu####", "", "15") +  // no code rule
                      futfix::FutRule("奇月", "xo####", "6month1", "15") +
                      futfix::FutRule("季月", "xq####", "4quarter", "2Fri.") +
                      futfix::FutRule("线材", "wr####", "12month", "15", "dead_date=\"20240301\"") +
                      futfix::FutRule("巨量", "xh####", "99999999month", "15");
  // No new contract listed on 2024-01-16; the May contracts never trade.
  std::string codeRules =
      "<CodeRule tag=\"CU\"><StopNew start=\"20240116\" end=\"20240117\"/>"
      "<Exclude><Sec start=\"0\" end=\"0\" code=\"2405\"/></Exclude></CodeRule>";
  Loaded l(6, SqRules(rules, codeRules));
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  CMRInstance& inst = *l.inst;
  EXPECT_EQ(Codes(inst, "cu", 20240115),
            With("sqcu", {"2401", "2402", "2403", "2404", "2406", "2407", "2408", "2409", "2410", "2411", "2412"},
                 kLower));
  EXPECT_EQ(Codes(inst, "cu", 20240220),
            With("sqcu", {"2403", "2404", "2406", "2407", "2408", "2409", "2410", "2411", "2412", "2502"}, kLower));
  EXPECT_TRUE(Codes(inst, "fu", 20240115).empty());
  // Odd months only: six months walked from January.
  EXPECT_EQ(Codes(inst, "xo", 20240115), With("sqxo", {"2401", "2403", "2405"}, kLower));
  // Four quarter months from May: June, September, December and the next March.
  EXPECT_EQ(Codes(inst, "xq", 20240515), With("sqxq", {"2406", "2409", "2412", "2503"}, kLower));
  // A product with a dead date: its contracts end with it, nothing trades from it on.
  std::vector<SecInfo> buf(50);
  MRERRINF err{};
  int64_t n = inst.GetFutureContractsByProduct(&err, futures::kAllFuturesMarkets, "wr", 2, buf.data(), buf.size(),
                                               20240115);
  ASSERT_GT(n, 3);
  EXPECT_STREQ(buf[2].code, "sqwr2403");
  EXPECT_EQ(buf[2].GageRatio, 20240301);
  EXPECT_TRUE(Codes(inst, "wr", 20240301).empty());
  // A count beyond reason in a rule file is bounded: ten years of months.
  std::vector<std::string> xh = Codes(inst, "xh", 20240115);
  ASSERT_EQ(xh.size(), 120u + 3);
  EXPECT_EQ(xh.front(), "sqxh2401");
  EXPECT_EQ(xh[119], "sqxh3312");
}

TEST(FuturesRulesFile, ProductWithoutCodeRuleIsNotRegistered) {
  Loaded l(2, SqRules(futfix::FutRule("沪铜", "cu####", "12month", "15") + futfix::FutRule("燃料油", "fu####", "", "15")));
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  EXPECT_NE(l.inst->FindSecInfoByCode("sqcul8"), nullptr);
  EXPECT_EQ(l.inst->FindSecInfoByCode("sqfu"), nullptr);
  EXPECT_EQ(l.inst->FindSecInfoByCode("sqful8"), nullptr);
}

TEST(FuturesHandle, SlotsAnswerThroughTheHandle) {
  mrtest::DataTree tree;
  futfix::FillTree(tree, Options());
  std::vector<MrLoaderEntry> entries = futfix::Loaders(false);
  MrLoaderTable table{entries.data(), entries.size()};
  MrScopedLoaders scope(table);
  INITREQ req = tree.Request();
  MRERRINF err{};
  IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof(req), 6, std::malloc, std::free);
  ASSERT_NE(h, nullptr);
  ASSERT_GE(err.code, 0) << err.msg;
  std::vector<SecInfo> buf(30);
  EXPECT_EQ(h->GetFutureContractsByProduct(&err, 30062, "IF", 2, buf.data(), buf.size(), 20240115, sizeof(SecInfo)),
            11);
  EXPECT_STREQ(buf[0].code, "zjIF2401");
  EXPECT_EQ(h->GetFutureContracts(&err, 30062, buf.data(), buf.size(), 20240115, sizeof(SecInfo) - 8), 0);
  EXPECT_EQ(err.code, -1);
  h->Destroy(1);
}

}  // namespace

// GetSecInfo of a futures code answers from the contract the rules generate for the asked date and
// keeps the record it found per code and date: an answer never crosses to another date (a contract
// expires; a "zs" code names another contract ten years on), to another contract of the product,
// or past a reload of the data. Each answer is checked against the generation itself.
TEST(FuturesSecInfo, KeptPerCodeAndDateNeverBeyondThem) {
  Loaded l(2);
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  CMRInstance& inst = *l.inst;
  // The generated record of code at date, or none.
  auto generated = [&](const std::string& code, int32_t date) -> std::optional<SecInfo> {
    std::vector<SecInfo> buf(100);
    MRERRINF err{};
    const std::string product = code.substr(2, code.find_first_of("0123456789Ll", 2) - 2);
    const int64_t n = inst.GetFutureContractsByProduct(&err, futures::kAllFuturesMarkets, product.c_str(),
                                                       product.size(), buf.data(), buf.size(), date);
    for (int64_t i = 0; i < n; ++i)
      if (code == buf[i].code) return buf[i];
    return std::nullopt;
  };
  auto check = [&](const std::string& code, int32_t date) {
    SCOPED_TRACE(code + " on " + std::to_string(date));
    SecInfo s{};
    std::strcpy(s.code, code.c_str());
    MRERRINF err{};
    inst.GetSecInfo(&err, &s, static_cast<uint32_t>(plat::ChinaMidnight(date) + 36000));
    const std::optional<SecInfo> want = generated(code, date);
    if (!want) {
      EXPECT_EQ(err.code, -404) << err.msg;
      return std::optional<SecInfo>();
    }
    EXPECT_EQ(err.code, 0) << err.msg;
    EXPECT_EQ(Val(s.SecurityType), 80u);
    EXPECT_EQ(Val(s.ListDate), Val(want->ListDate));
    EXPECT_EQ(Val(s.GageRatio), Val(want->GageRatio));
    return std::optional<SecInfo>(s);
  };
  // sqcu2401's last trading day is 2024-01-15: found on it, gone the day after, found again.
  ASSERT_TRUE(check("sqcu2401", 20240115));
  EXPECT_FALSE(check("sqcu2401", 20240116));
  EXPECT_TRUE(check("sqcu2401", 20240115));
  // Two contracts of one product on one date, and the continuous code of the product.
  const auto feb = check("sqcu2402", 20240115), mar = check("sqcu2403", 20240115);
  ASSERT_TRUE(feb && mar);
  EXPECT_NE(Val(feb->GageRatio), Val(mar->GageRatio));
  EXPECT_TRUE(check("sqcul8", 20240115));
  // zsSR405 of 2014 and of 2024.
  const auto sr2014 = check("zsSR405", 20140301), sr2024 = check("zsSR405", 20240301);
  ASSERT_TRUE(sr2014 && sr2024);
  EXPECT_EQ(Val(sr2014->GageRatio) / 10000, 2014);
  EXPECT_EQ(Val(sr2024->GageRatio) / 10000, 2024);
  EXPECT_TRUE(check("zsSR405", 20140301));

  // A reload of the calendar that closes 2024-01-15 moves sqcu2401's last trading day to the 16th.
  ASSERT_EQ(Val(check("sqcu2401", 20240112)->GageRatio), 20240115);
  std::string days = futfix::SampleCalendar();
  days.insert(days.find("20240120"), "20240115\n");
  std::ofstream(l.tree.rule + "/notrade_day.txt") << days;
  MRERRINF err{};
  const int32_t calendar[] = {20, 0};
  inst.ReloadData(&err, calendar);
  ASSERT_GE(err.code, 0) << err.msg;
  ASSERT_EQ(Val(check("sqcu2401", 20240112)->GageRatio), 20240116);
}

namespace {

// What runs on another thread, and is waited for, when the calendar loader begins: set by a test
// for a reload only.
CMRInstance* g_queryDuringCalendarLoad = nullptr;
SecInfo g_answerDuringCalendarLoad{};

// The library's calendar loader, after a query of sqcu2401 at 2024-01-12 from another thread.
void CalendarLoadAfterAQuery(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  if (g_queryDuringCalendarLoad) {
    std::thread([] {
      SecInfo s{};
      std::strcpy(s.code, "sqcu2401");
      MRERRINF e{};
      g_queryDuringCalendarLoad->GetSecInfo(
          &e, &s, static_cast<uint32_t>(plat::ChinaMidnight(20240112) + 36000));
      g_answerDuringCalendarLoad = s;
    }).join();
  }
  MrBuiltinLoaders().Find(20)->load(inst, err, a);
}

// The calendar file the next change between a query's reading and its keeping loads (set by a
// test); the change is made once.
std::string g_calendarOfTheChangeBetween;
std::string g_calendarFile;

void ReloadTheCalendarBeforeKeeping(CMRInstance& inst) {
  inst.SetBeforeKeepingForTest(nullptr);
  std::ofstream(g_calendarFile) << g_calendarOfTheChangeBetween;
  MRERRINF err{};
  const int32_t ids[] = {20, 0};
  inst.ReloadData(&err, ids);
  EXPECT_GE(err.code, 0) << err.msg;
}

}  // namespace

// A change of the tables forgets the records kept once it is made, and any a query that read the
// tables before it would keep: a query on another thread after the change began and before its
// data changed (here, as the calendar's reload begins) keeps no record of the tables before it
// past the change (a change that forgot as it began would keep one); nor does a query that read
// its record before a change and keeps it once the change is made (a forgetting that did not
// tell the query would keep one).
TEST(FuturesSecInfo, AQueryDuringAChangeKeepsNothingPastIt) {
  Options o;
  MrLoaderEntry calendar = *MrBuiltinLoaders().Find(20);
  calendar.load = CalendarLoadAfterAQuery;
  o.overrides = {calendar};
  Loaded l(2, o);
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  CMRInstance& inst = *l.inst;
  // sqcu2401's last trading day as asked at 10:00 of a date (the 12th unless named).
  auto lastDay = [&](int32_t date = 20240112) {
    SecInfo s{};
    std::strcpy(s.code, "sqcu2401");
    MRERRINF err{};
    inst.GetSecInfo(&err, &s, static_cast<uint32_t>(plat::ChinaMidnight(date) + 36000));
    EXPECT_EQ(err.code, 0) << err.msg;
    return Val(s.GageRatio);
  };
  ASSERT_EQ(lastDay(), 20240115);
  // The reload closes 2024-01-15: sqcu2401's last trading day moves to the 16th.
  std::string days = futfix::SampleCalendar();
  days.insert(days.find("20240120"), "20240115\n");
  std::ofstream(l.tree.rule + "/notrade_day.txt") << days;
  g_queryDuringCalendarLoad = &inst;
  MRERRINF err{};
  const int32_t ids[] = {20, 0};
  inst.ReloadData(&err, ids);
  g_queryDuringCalendarLoad = nullptr;
  ASSERT_GE(err.code, 0) << err.msg;
  EXPECT_EQ(Val(g_answerDuringCalendarLoad.GageRatio), 20240115);  // asked of the calendar before
  EXPECT_EQ(lastDay(), 20240116);

  // A query of another date (nothing kept for it) reads sqcu2401 with the 15th closed; before it
  // keeps its record, a reload opens the 15th again: the last trading day is the 15th once more.
  g_calendarFile = l.tree.rule + "/notrade_day.txt";
  g_calendarOfTheChangeBetween = futfix::SampleCalendar();
  inst.SetBeforeKeepingForTest(ReloadTheCalendarBeforeKeeping);
  EXPECT_EQ(lastDay(20240111), 20240116);  // read before the change
  inst.SetBeforeKeepingForTest(nullptr);
  EXPECT_EQ(lastDay(20240111), 20240115);
  EXPECT_EQ(lastDay(), 20240115);
}
