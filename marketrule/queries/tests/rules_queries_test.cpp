// Market rules at a date over the sample installation: sessions and their types on each side of
// a rule change, price limits from a reference price (special limits first), decimals and
// quantities, open-ended time rules, the time rules of a type group and the session at a moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/rules_queries.h"
#include "marketrule/queries/tests/rules_test_support.h"

namespace {

using namespace rulestest;

// Checks the rule queries of one loaded sample installation: the rule set and trading rule of a
// security at a date, and the session at a moment. The fixture's tests share a single instance, so
// one that changes a record has to put it back before it ends. Expected values are tables of
// cases, often one on each side of the day a rule changes. Two tests stand apart: one loads an
// instance of its own with status histories, the other queries an instance that was never loaded.
class RulesAtADate : public ::testing::Test {
 protected:
  // The codes listed here become known securities, which GetTradeRule needs on top of a matching
  // rule. sh601398 has to stay out of the list: FailuresOfTheTradeRule expects "not find" for it,
  // and SessionsAndTheirTypes uses it as a code matched by prefix alone.
  static void SetUpTestSuite() {
    loaded_ = Load(SampleXml()).release();
    ASSERT_NE(Val(loaded_->inst), nullptr) << loaded_->err.msg;
    for (const char* code : {"sh600000", "sh600010", "sh688001", "sz300001", "sz000002", "bj830001", "sh510300",
                             "sh000001", "sz399001"})
      ASSERT_NE(Val(AddSec(loaded_->inst, code)), nullptr) << code;
  }
  // Load's result was released from its smart pointer in SetUpTestSuite, so the suite owns it and
  // frees it here, after its last test.
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
  }
  CMRInstance* inst() { return loaded_->inst; }
  static inline Loaded* loaded_ = nullptr;
};

// Renders the spans as numbers in HHMMSS form without leading zeros, joined by ';'. 09:15 to 09:25
// becomes "91500-92500", and 01:00 is 10000. A rule without spans gives an empty string.
std::string Sessions(const TimeRule* r) {
  std::string s;
  for (int32_t i = 0; i < r->spanCount; ++i) {
    if (i) s += ';';
    s += std::to_string(r->spans[i].start) + "-" + std::to_string(r->spans[i].end);
  }
  return s;
}

// Each rule is compared by position, so the order of the sessions counts as well as their content.
// A span may end on a smaller number than it starts with: "210000-10000" runs from 21:00 past
// midnight to 01:00.
TEST_F(RulesAtADate, SessionsAndTheirTypes) {
  struct Case {
    const char* code;
    int32_t date;
    int32_t type;  // security type of the entry
    std::vector<std::pair<int32_t, std::string>> rules;  // session type, spans
  };
  const Case cases[] = {
      // Shanghai's closing auction started on 2018-08-20: both sides of the change.
      {"sh600000", 20180817, 0x10, {{1, "91500-92500"}, {3, "93000-113000;130000-150000"}, {2, "150000-150000"}}},
      {"sh600000", 20180820, 0x10, {{1, "91500-92500"}, {3, "93000-113000;130000-145700"}, {2, "145700-150000"}}},
      {"sh000001", 20240102, 0x40, {{1, "91500-92500"}, {3, "93000-113000;130000-145700"}, {2, "145700-150000"}}},
      {"sz399001", 20050104, 0x40, {{1, "91500-92500"}, {3, "93000-113000;130000-150000"}, {2, "150000-150000"}}},
      {"sh688001", 20240102, 0x12,
       {{1, "91500-92500"}, {3, "93000-113000;130000-145700"}, {2, "145700-150000"}, {4, "150500-153000"}}},
      // A code not registered is matched by its prefix.
      {"sh601398", 20240102, 0x10, {{1, "91500-92500"}, {3, "93000-113000;130000-145700"}, {2, "145700-150000"}}},
      // The night session stays first, as the file lists it.
      {"sqcu2501", 20240102, 0x50,
       {{1, "205500-210000"}, {3, "210000-10000;90000-101500;103000-113000;133000-150000"}, {2, "150000-150000"}}},
      {"sqcu1401", 20131219, 0x50,
       {{1, "85500-90000"}, {3, "90000-101500;103000-113000;133000-150000"}, {2, "150000-150000"}}},
      {"zjIF2412", 20240102, 0x50,
       {{1, "92500-93000"}, {3, "93000-113000;130000-150000"}, {2, "150000-150000"}, {5, "93000-113000;130000-150000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.date));
    MRERRINF err{};
    MarketRuleSet r = inst()->GetMarketRule(&err, c.code, 8, c.date);
    EXPECT_EQ(Val(err.code), 0) << err.msg;
    EXPECT_EQ(Val(r.securityType), c.type);
    // Must stop the test on a mismatch, because the loop below dereferences one pointer for each
    // expected rule, and slots past the count are null.
    ASSERT_EQ(Val(r.timeRuleCount), static_cast<int32_t>(c.rules.size()));
    for (size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(Val(r.timeRules[i]->type), c.rules[i].first);
      EXPECT_EQ(Val(Sessions(r.timeRules[i])), c.rules[i].second);
    }
    // Slots behind the last rule hold null up to the tenth. For three rules that means indexes 3
    // to 9.
    for (size_t i = c.rules.size(); i < 10; ++i) EXPECT_EQ(Val(r.timeRules[i]), nullptr);
  }
}

// Fee rules are read by position: index 1 is the stamp duty, whose rate depends on the date. The
// count and type are therefore checked before the rate is.
TEST_F(RulesAtADate, RuleSetCarriesTheRecordAndTheSubRulesInForce) {
  MRERRINF err{};
  MarketRuleSet r = inst()->GetMarketRule(&err, "sh600000", 8, 20240102);
  ASSERT_EQ(Val(err.code), 0);
  EXPECT_EQ(Val(r.attr.marketId), 0x7368);
  EXPECT_STREQ(r.attr.name, "上证A股");
  EXPECT_STREQ(r.attr.mainIndex, "sh000001");  // the market's default
  EXPECT_EQ(Val(r.exType), 1);
  // Regular 10 %, risk warning, first five days, relisting, delisting consolidation.
  EXPECT_EQ(Val(r.priceLimitCount), 5);
  ASSERT_NE(Val(r.decimalRule), nullptr);
  EXPECT_EQ(Val(r.decimalRule->places), 2);
  ASSERT_NE(Val(r.qtyRule), nullptr);
  EXPECT_EQ(Val(r.qtyRule->minQty), 100);
  EXPECT_EQ(Val(r.feeRuleCount), 3);  // commission, stamp duty since 2023-08-28, transfer fee
  EXPECT_EQ(Val(r.earnestRuleCount), 0);
  ASSERT_EQ(Val(r.feeRules[1]->type), 'S');
  EXPECT_STREQ(r.feeRules[1]->rate, "0.0005");
  // A sub-rule ending on a date is not in force on it.
  MarketRuleSet before = inst()->GetMarketRule(&err, "sh600000", 8, 20230828);
  // On 2023-08-28 the old rate ends and the new one begins. As the end date is exclusive and the
  // start date inclusive, just one of them applies, 0.0005. The Friday before still gets 0.001.
  EXPECT_STREQ(before.feeRules[1]->rate, "0.0005");
  before = inst()->GetMarketRule(&err, "sh600000", 8, 20230825);
  EXPECT_STREQ(before.feeRules[1]->rate, "0.001");

  MarketRuleSet fut = inst()->GetMarketRule(&err, "zjIF2412", 8, 20240102);
  EXPECT_EQ(Val(err.code), 0);
  EXPECT_EQ(Val(fut.attr.multiplier), 300);
  EXPECT_EQ(Val(fut.earnestRuleCount), 2);
}

// Two failures share the code -1 but differ in what they return: an unmatched code gives an empty
// set, an unlisted contract a filled one. Callers have to look at the error code, not at whether
// there are rules.
TEST_F(RulesAtADate, FailuresOfTheRuleSet) {
  MRERRINF err{};
  MarketRuleSet r = inst()->GetMarketRule(&err, "sh999999", 8, 20240102);
  EXPECT_EQ(Val(err.code), -1);
  EXPECT_STREQ(err.msg, "Find Rule Failed: sh999999");
  MarketRuleSet zero;
  // The comparison below covers every byte of the structure, padding included, so the reference is
  // cleared with memset.
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(Val(std::memcmp(&r, &zero, sizeof(r))), 0);

  // A contract before its product was listed: the message, with the rules already filled.
  MRERRINF e2{};
  MarketRuleSet im = inst()->GetMarketRule(&e2, "zjIM2209", 8, 20220101);
  EXPECT_EQ(Val(e2.code), -1);
  EXPECT_STREQ(e2.msg, "the contract not listing: zjIM2209, 20220101");
  EXPECT_EQ(Val(im.timeRuleCount), 4);
}

struct LimitCase {
  const char* code;
  int32_t date;
  uint32_t comStatus;
  int64_t price;
  int64_t up, down;
  int32_t decimals;
  const char* unit;
  int32_t minUnit, minQty, marketMax, limitMax;
};

// Limits are the price times the percentage, rounded half up to the price unit. For 1005000 at 10
// %, 1105500 becomes 1106000 and 904500 becomes 905000. With the unit 0.001, 1234500 gives
// 1357950, rounded to 1358000. A limit of 0 means that none applies, while -1 means that the
// security has limit rules but none covers the date.
TEST_F(RulesAtADate, LimitsDecimalsAndQuantities) {
  const LimitCase cases[] = {
      {"sh600000", 20240102, 0, 1000000, 1100000, 900000, 2, "0.01", 100, 100, 500000, 1000000},
      {"sh600000", 20240102, 0x8, 1000000, 1050000, 950000, 2, "0.01", 100, 100, 500000, 1000000},  // risk warning
      {"sh600000", 20240102, 0, 1234567, 1358000, 1111000, 2, "0.01", 100, 100, 500000, 1000000},   // half up
      // Half up, above the band (11.055): a stock keeps it (futures round inside the band).
      {"sh600000", 20240102, 0, 1005000, 1106000, 905000, 2, "0.01", 100, 100, 500000, 1000000},
      {"sh600000", 19960101, 0, 1000000, 0, 0, 2, "0.01", 100, 100, 500000, 1000000},  // no limit before 1996-12-16
      // ChiNext moved to 20 % on 2020-08-24: both sides.
      {"sz300001", 20200821, 0, 1000000, 1100000, 900000, 2, "0.01", 100, 100, 1000000, 1000000},
      {"sz300001", 20200824, 0, 1000000, 1200000, 800000, 2, "0.01", 100, 100, 150000, 300000},
      {"sh688001", 20240102, 0, 5000000, 6000000, 4000000, 2, "0.01", 1, 200, 50000, 100000},
      {"sh688001", 20190101, 0, 5000000, -1, -1, 2, "0.01", 0, 0, 0, 0},  // limits listed, none in force yet
      {"bj830001", 20240102, 0, 1000000, 1300000, 700000, 2, "0.01", 1, 100, 500000, 1000000},
      {"sh510300", 20240102, 0, 1234500, 1358000, 1111100, 3, "0.001", 100, 100, 1000000, 1000000},
      // The special limit of sh600010 (5 %, 2023-06-01 to 2024-06-11) replaces the market's.
      {"sh600010", 20240102, 0, 1000000, 1050000, 950000, 2, "0.01", 100, 100, 500000, 1000000},
      {"sh600010", 20240611, 0, 1000000, 1100000, 900000, 2, "0.01", 100, 100, 500000, 1000000},
      {"sz000002", 20240105, 0, 1000000, 0, 0, 2, "0.01", 100, 100, 1000000, 1000000},  // special: no limit
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.date));
    SecInfo* sec = inst()->FindSecInfoByCode(c.code);
    ASSERT_NE(Val(sec), nullptr);
    // This is the instance's own record, not a copy, so the status set here is what the query
    // sees.
    sec->ComStatus = c.comStatus;
    MRERRINF err{};
    TradeRule out{};
    inst()->GetTradeRule(&err, c.code, 8, TimeOf(c.date), c.price, &out);
    // Cleared straight after the query: the record outlives this test, and a risk warning left on
    // it would narrow the limits from 10 % to 5 % for later queries.
    sec->ComStatus = 0;
    EXPECT_EQ(Val(err.code), 0) << err.msg;
    EXPECT_EQ(Val(out.upLimit), c.up);
    EXPECT_EQ(Val(out.downLimit), c.down);
    EXPECT_EQ(Val(out.decimals), c.decimals);
    EXPECT_STREQ(out.priceUnit, c.unit);
    EXPECT_EQ(Val(out.minOrderUnit), c.minUnit);
    EXPECT_EQ(Val(out.minQty), c.minQty);
    EXPECT_EQ(Val(out.marketOrderMax), c.marketMax);
    EXPECT_EQ(Val(out.limitOrderMax), c.limitMax);
    // Both dates keep the zero they started with; none of these cases is a futures contract.
    EXPECT_EQ(Val(out.lastTradeDate), 0);
    EXPECT_EQ(Val(out.lastCloseDate), 0);
  }
}

// The limits start at 7 and 8 because 0 is itself a valid answer, "no limit", and could not show
// that the fields were left untouched.
TEST_F(RulesAtADate, LimitsAreLeftAloneWithoutAPriceOrAList) {
  MRERRINF err{};
  TradeRule out{};
  out.upLimit = 7;
  out.downLimit = 8;
  // A missing reference price skips only the limits; the decimals are still filled in.
  inst()->GetTradeRule(&err, "sh600000", 8, TimeOf(20240102), 0, &out);  // no reference price
  EXPECT_EQ(Val(out.upLimit), 7);
  EXPECT_EQ(Val(out.downLimit), 8);
  EXPECT_EQ(Val(out.decimals), 2);
  // Reuses the same output, so the markers have to survive this call as well. Having no limit list
  // is not an error, and it differs from a list with nothing in force, which yields -1.
  inst()->GetTradeRule(&err, "sh000001", 8, TimeOf(20240102), 1000000, &out);  // indexes have no limits
  EXPECT_EQ(Val(err.code), 0);
  EXPECT_EQ(Val(out.upLimit), 7);
  EXPECT_EQ(Val(out.downLimit), 8);
}

// The two messages tell the stages apart: sh999999 matches no rule at all, while sh601398 matches
// one by prefix but was not registered.
TEST_F(RulesAtADate, FailuresOfTheTradeRule) {
  struct Case {
    const char* code;
    const char* message;
  };
  for (const Case& c : {Case{"sh999999", "not find the market rule: sh999999"},
                        Case{"sh601398", "not find: sh601398"}}) {
    MRERRINF err{};
    TradeRule out{};
    inst()->GetTradeRule(&err, c.code, 8, TimeOf(20240102), 1000000, &out);
    EXPECT_EQ(Val(err.code), -1);
    EXPECT_STREQ(err.msg, c.message);
  }
  MRERRINF err{};
  inst()->GetTradeRule(&err, "sh600000", 8, TimeOf(20240102), 1000000, nullptr);
  EXPECT_STREQ(err.msg, "the param lpTradeRule is null");
}

// Where two sessions touch, the earlier wins: 14:57 ends the continuous session and starts the
// closing auction, and the answer is 3; 14:58 gives 2. Moments outside the sessions, non-trading
// days and unknown codes give 4, which is also the type of the 15:05 to 15:30 session of sh688001.
// zjIF2412 is not registered, so a rule matched by prefix is enough here.
TEST_F(RulesAtADate, SessionAtAMoment) {
  struct Case {
    const char* code;
    int32_t date;
    int hh, mm;
    int32_t type;
  };
  const Case cases[] = {
      {"sh600000", 20240102, 9, 20, 1},  {"sh600000", 20240102, 10, 0, 3}, {"sh600000", 20240102, 14, 57, 3},
      {"sh600000", 20240102, 14, 58, 2}, {"sh600000", 20240102, 12, 0, 4},  // lunch break
      {"sh600000", 20240106, 10, 0, 4},  // Saturday
      {"sh600000", 20180817, 14, 58, 3},  // before the closing auction existed
      {"zjIF2412", 20240102, 9, 27, 1},  {"sh999999", 20240102, 10, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.date) + " " + std::to_string(c.hh));
    MRERRINF err{};
    EXPECT_EQ(Val(inst()->GetTradeTimeType(&err, c.code, 8, TimeOf(c.date, c.hh, c.mm))), c.type);
  }
}

// The clock is replaced until the end of the test, and a zero date or time takes its value from
// it. The moment chosen makes each answer distinct: one trading day later the upper limit would be
// 1200000 instead of 1100000, and 09:20 falls into the session from 09:15 to 09:25.
TEST_F(RulesAtADate, ZeroMeansNow) {
  MrScopedNow now(TimeOf(20200821, 9, 20));  // a Friday, in the opening auction
  MRERRINF err{};
  MarketRuleSet r = inst()->GetMarketRule(&err, "sz300001", 8, 0);
  ASSERT_EQ(Val(r.priceLimitCount), 4);
  EXPECT_EQ(Val(r.priceLimits[0]->upPercent), 10);  // ChiNext before its 20 % day
  TradeRule out{};
  inst()->GetTradeRule(&err, "sz300001", 8, 0, 1000000, &out);
  EXPECT_EQ(Val(out.upLimit), 1100000);
  EXPECT_EQ(Val(inst()->GetTradeTimeType(&err, "sz300001", 8, 0)), 1);
}

// The list holds rules without an end date. Its timeText keeps the HHMM form of the rule text,
// unlike the HHMMSS numbers in the spans.
TEST_F(RulesAtADate, OpenEndedTimeRulesOfAllMarkets) {
  MRERRINF err{};
  uint32_t n = 0;
  LPTimeRuleEx* list = inst()->GetTimeRuleExList(&err, &n);
  ASSERT_NE(Val(list), nullptr);
  ASSERT_GT(Val(n), 0u);
  int shContinuous = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (list[i]->marketId == 0x7368 && std::string(list[i]->timeTag) == "SH_STK" && list[i]->type == 3) {
      ++shContinuous;
      EXPECT_STREQ(list[i]->timeText, "0930,1130;1300,1457");
    }
    // Checked for all time tags of the market, not just SH_STK. The continuous session up to 15:00
    // ended when the closing auction came in, so it must not appear.
    if (list[i]->marketId == 0x7368) {
      EXPECT_STRNE(list[i]->timeText, "0930,1130;1300,1500") << "a closed rule was listed";
    }
  }
  EXPECT_EQ(Val(shContinuous), 1);  // six entries share the group: listed once
  // The caller owns both the entries and the array. Entries go first, since the array holds the
  // pointers to them.
  for (uint32_t i = 0; i < n; ++i) std::free(list[i]);
  std::free(list);
}

// The type selects a whole group, so 0x12 also returns the rules of its neighbours in 0x10. The
// result is one contiguous array, and unlike the list of GetTimeRuleExList it is not freed here.
TEST_F(RulesAtADate, TimeRulesOfATypeGroup) {
  MRERRINF err{};
  int32_t count = -5;
  TimeRule* stocks = inst()->GetMarketTimeRules(&err, 0x7368, 0x12, &count);  // group 0x1? of sh
  ASSERT_NE(Val(stocks), nullptr);
  EXPECT_EQ(Val(count), 6);
  EXPECT_EQ(Val(stocks[0].startDate), 19900101);
  TimeRule* futures = inst()->GetMarketTimeRules(&err, RuleMarketId("zj"), 0x50, &count);
  ASSERT_NE(Val(futures), nullptr);
  EXPECT_EQ(Val(count), 7);
  // Set again because the previous call stored 7. An unknown market returns null and must leave
  // the count as it was.
  count = -5;
  EXPECT_EQ(Val(inst()->GetMarketTimeRules(&err, RuleMarketId("xx"), 0x10, &count)), nullptr);
  EXPECT_EQ(Val(count), -5);
}

// The types checked first were assigned when the fixture registered the code. The second part
// matches a local record that never joins the instance, so the shared data stays unchanged.
// Without a match the record gets 255 and 0xFFFF as its types.
TEST_F(RulesAtADate, RegistrationTakesTheTypeOfTheMatchingRule) {
  SecInfo* etf = inst()->FindSecInfoByCode("sh510300");
  ASSERT_NE(Val(etf), nullptr);
  EXPECT_EQ(Val(etf->SecurityType), 0x30u);
  EXPECT_EQ(Val(etf->ExType), 0x20u);
  SecInfo temp{};
  std::strcpy(temp.code, "sh123456");
  temp.MarketId = 0x7368;
  EXPECT_EQ(Val(MatchMarketRule(*inst(), &temp)), nullptr);
  EXPECT_EQ(Val(temp.SecurityType), 255u);
  EXPECT_EQ(Val(temp.ExType), 0xFFFFu);
  // Prefixes compare without regard to case.
  EXPECT_NE(Val(RuleEntryByCode(*inst(), "zjif2412", 8)), nullptr);
}

// The engine's application type: securities and their status histories come from the sample
// databases, so the limits of a past date follow the status of that date.
TEST(RulesWithHistory, LimitsFollowTheStatusOfThePastDate) {
  auto l = std::make_unique<Loaded>();
  const MrLoaderTable& b = MrBuiltinLoaders();
  l->entries.assign(b.entries, b.entries + b.count);
  // Steps without a built-in loader get one that does nothing, so that each step of the load finds
  // an entry.
  for (const auto& row : kDataFileRows)
    if (!b.Find(row.dataId)) l->entries.push_back({row.dataId, "nothing", NoOp, nullptr});
  for (int32_t step : {kStepGenerateFutures, kStepContinuousContracts})
    if (!b.Find(step)) l->entries.push_back({step, "nothing", NoOp, nullptr});
  // The table points into the vector's storage. Adding entries after this line could move that
  // storage and leave the table dangling, and the entries are kept in the Loaded object for the
  // same reason.
  MrLoaderTable table{l->entries.data(), l->entries.size()};
  // Has to be in place before the handle is created, as the load runs during that call.
  MrScopedLoaders scope(table);
  std::string db = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/db";
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, SampleXml().c_str(), 255);
  std::strncpy(req.DbFilePath, db.c_str(), 255);
  std::strncpy(req.FinanceFilePath, db.c_str(), 255);
  l->handle = InitHandleMarketRuleV2(&l->err, &req, sizeof(req), 2, std::malloc, std::free);
  ASSERT_NE(Val(l->handle), nullptr);
  ASSERT_GE(Val(l->err.code), 0) << l->err.msg;
  MRERRINF e{};
  CMRInstance* inst = l->handle->GetInstance(&e);
  ASSERT_NE(Val(inst), nullptr);
  // Puts the present well after every date in the cases, so a past status has to come from the
  // history rather than from today's.
  MrScopedNow now(TimeOf(20250102));

  struct Case {
    const char* code;
    int32_t date;
    int64_t up, down;
  };
  const Case cases[] = {
      {"sz300750", 20180611, 1440000, 640000},  // its first trading day
      {"sz300750", 20180612, 1100000, 900000},  // the day after: regular again
      {"sh600000", 20200102, 1100000, 900000},  // long after listing
      {"sh688001", 20190722, 0, 0},             // the first five days of a STAR listing
      {"sh688001", 20190726, 0, 0},
      {"sh688001", 20190729, 1200000, 800000},  // the sixth trading day
      {"sh600087", 20131008, 1050000, 950000},  // *ST from 2013-04-09
      {"sh600087", 20130408, 1100000, 900000},  // the day before
      {"sh600010", 20220104, 1100000, 900000},  // ST only from 2023-06-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.date));
    MRERRINF err{};
    TradeRule out{};
    inst->GetTradeRule(&err, c.code, 8, TimeOf(c.date), 1000000, &out);
    EXPECT_EQ(Val(err.code), 0) << err.msg;
    EXPECT_EQ(Val(out.upLimit), c.up);
    EXPECT_EQ(Val(out.downLimit), c.down);
  }
}

// An instance that was never loaded answers 9, distinct from the 4 of a closed market. The list
// query sets its count to 0, where GetMarketTimeRules leaves the count alone when it finds no
// market.
TEST(RulesNotLoaded, AnInstanceWithoutDataAnswersItsDefaults) {
  CMRInstance inst;
  MRERRINF err{};
  EXPECT_EQ(Val(inst.GetTradeTimeType(&err, "sh600000", 8, 0)), 9);
  EXPECT_STREQ(err.msg, "Handle Not Init Success");
  uint32_t n = 3;
  EXPECT_EQ(Val(inst.GetTimeRuleExList(&err, &n)), nullptr);
  EXPECT_EQ(Val(n), 0u);
}

}  // namespace
