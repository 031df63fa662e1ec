// LoadCodeRules: the CodeRules section of a market, read into the four code-rule tables and linked
// to the rule entries by tag; the AppTypes that read it; the required attributes and full tables.
#include <gtest/gtest.h>

#include <string>

#include "marketrule/queries/tests/futures_fixture.h"

namespace {

using futfix::Loaded;
using futfix::Options;

// Entries A and B share the tag X, C has the tag Y, D none.
std::string Entries() {
  return futfix::FutRule("甲", "aa####", "12month", "15", "code_rule_tag=\"X\"") +
         futfix::FutRule("乙", "bb####", "12month", "15", "code_rule_tag=\"X\"") +
         futfix::FutRule("丙", "cc####", "12month", "15", "code_rule_tag=\"Y\"") +
         futfix::FutRule("丁", "dd####", "12month", "15");
}

Options With(const std::string& codeRules) {
  Options o;
  o.rules = futfix::RuleFile("sq", Entries(), codeRules);
  o.fixtureRules = true;
  return o;
}

const MarketRuleEntry* Entry(CMRInstance& inst, size_t i) {
  auto* ex = TableAt<ExchMarketRule>(inst.m_ppExchMarketRules, 0);
  return TableAt<MarketRuleEntry>(ex->rules, i);
}

struct RoomGuard {
  explicit RoomGuard(size_t room) { futfix::g_codeRuleRoom = room; }
  ~RoomGuard() { futfix::g_codeRuleRoom = SIZE_MAX; }
};

TEST(CodeRulesLoader, GroupsLinkEveryEntryOfTheirTag) {
  Loaded l(6, With("<CodeRule tag=\"X\">"
                   "<Rule start=\"2019-01-02\" end=\"20200101\" code_rule=\"1,3,5\" last_trade=\"10Day.\" "
                   "listing_vars=\"1901,1903\"/>"
                   "<Rule start=\"20200101\" end=\"20210101\" code_rule=\"12month\"/>"
                   "<StopNew start=\"20200203\"/>"
                   "<Include><Sec start=\"20180216\" end=\"20190215\" code=\"1902\"/></Include>"
                   "<Include><Sec start=\"20180216\" end=\"20190215\" code=\"1903\"/></Include>"
                   "<Exclude><Sec start=\"20180116\" end=\"20181217\" code=\"190111\"/></Exclude>"
                   "</CodeRule>"
                   "<CodeRule tag=\"Y\"><Rule start=\"19990104\" end=\"20100104\" code_rule=\"*\"/></CodeRule>"));
  ASSERT_EQ(mrtest::ByValue(l.err.code), 0) << l.err.msg;
  const MarketRuleEntry* a = Entry(*l.inst, 0);
  const MarketRuleEntry* b = Entry(*l.inst, 1);
  const MarketRuleEntry* c = Entry(*l.inst, 2);
  const MarketRuleEntry* d = Entry(*l.inst, 3);
  ASSERT_EQ(mrtest::ByValue(a->codeRuleCount), 2);
  EXPECT_EQ(mrtest::ByValue(a->codeRules[0].start), 20190102);  // dashes removed
  EXPECT_EQ(mrtest::ByValue(a->codeRules[0].end), 20200101);
  EXPECT_STREQ(a->codeRules[0].codeRule, "1,3,5");
  EXPECT_STREQ(a->codeRules[0].lastTrade, "10Day.");
  EXPECT_STREQ(a->codeRules[0].listingVars, "1901,1903");
  EXPECT_STREQ(a->codeRules[1].lastTrade, "");  // absent: the entry's own rule applies
  EXPECT_EQ(mrtest::ByValue(a->codeRules[1].firstStart), 0);
  ASSERT_EQ(mrtest::ByValue(a->stopNewCount), 1);
  EXPECT_EQ(mrtest::ByValue(a->stopNew[0].start), 20200203);
  EXPECT_EQ(mrtest::ByValue(a->stopNew[0].end), 0);  // absent end
  ASSERT_EQ(mrtest::ByValue(a->includeCount), 1);    // only the first Include is read
  EXPECT_STREQ(a->includeInst[0].code, "1902");
  ASSERT_EQ(mrtest::ByValue(a->excludeCount), 1);
  EXPECT_STREQ(a->excludeInst[0].code, "1901");  // cut to four characters
  // B shares A's lists; C has its group's; D none.
  EXPECT_EQ(mrtest::ByValue(b->codeRules), mrtest::ByValue(a->codeRules));
  EXPECT_EQ(mrtest::ByValue(b->codeRuleCount), 2);
  EXPECT_EQ(mrtest::ByValue(b->excludeInst), mrtest::ByValue(a->excludeInst));
  ASSERT_EQ(mrtest::ByValue(c->codeRuleCount), 1);
  EXPECT_STREQ(c->codeRules[0].codeRule, "*");
  EXPECT_EQ(mrtest::ByValue(c->includeInst), nullptr);
  EXPECT_EQ(mrtest::ByValue(c->includeCount), 0);
  EXPECT_EQ(mrtest::ByValue(d->codeRules), nullptr);
  EXPECT_EQ(mrtest::ByValue(d->stopNewCount), 0);
}

TEST(CodeRulesLoader, ReadOnlyForTheFuturesApplicationTypes) {
  // A Rule without start: an error for AppTypes 2, 4 and 6, not read at all for the others.
  std::string bad = "<CodeRule tag=\"X\"><Rule end=\"20200101\" code_rule=\"12month\"/></CodeRule>";
  for (int32_t app : {0, 3, 5}) {
    Loaded l(app, With(bad));
    EXPECT_EQ(l.err.code, 0) << app << " " << l.err.msg;
    EXPECT_EQ(mrtest::ByValue(Entry(*l.inst, 0)->codeRules), nullptr) << app;
  }
  for (int32_t app : {2, 4, 6}) {
    Loaded l(app, With(bad));
    EXPECT_EQ(l.err.code, -1) << app;
    EXPECT_STREQ(l.err.msg, "MarketRules.xml not have start") << app;
  }
}

TEST(CodeRulesLoader, MissingAttributesEndTheirList) {
  struct Case {
    const char* xml;
    const char* msg;
  } cases[] = {
      {"<CodeRule tag=\"X\"><Include><Sec start=\"20180216\" end=\"20190215\"/></Include></CodeRule>",
       "MarketRules.xml not have code"},
      {"<CodeRule tag=\"X\"><Rule start=\"20190101\" end=\"20200101\" code_rule=\"\"/></CodeRule>",
       "MarketRules.xml not have code_rule"},
      {"<CodeRule tag=\"X\"><StopNew end=\"20200101\"/></CodeRule>", "MarketRules.xml not have start"},
  };
  for (const auto& c : cases) {
    Loaded l(6, With(c.xml));
    EXPECT_EQ(l.err.code, -1) << c.xml;
    EXPECT_STREQ(l.err.msg, c.msg) << c.xml;
  }
  // The group's other lists are still read and linked; the incomplete item is not kept.
  Loaded l(6, With("<CodeRule tag=\"X\"><Rule start=\"20190101\" end=\"20200101\"/>"
                   "<Rule start=\"20200101\" end=\"20210101\" code_rule=\"12month\"/>"
                   "<StopNew start=\"20200203\" end=\"20200204\"/></CodeRule>"));
  EXPECT_EQ(l.err.code, -1);
  EXPECT_STREQ(l.err.msg, "MarketRules.xml not have code_rule");
  EXPECT_EQ(Entry(*l.inst, 0)->codeRuleCount, 0);
  EXPECT_EQ(Entry(*l.inst, 0)->stopNewCount, 1);
}

TEST(CodeRulesLoader, GroupWithoutTagEndsTheSection) {
  Loaded l(6, With("<CodeRule><Rule start=\"20190101\" end=\"20200101\" code_rule=\"12month\"/></CodeRule>"
                   "<CodeRule tag=\"X\"><Rule start=\"20190101\" end=\"20200101\" code_rule=\"12month\"/></CodeRule>"));
  EXPECT_EQ(l.err.code, 0) << l.err.msg;
  EXPECT_EQ(mrtest::ByValue(Entry(*l.inst, 0)->codeRules), nullptr);
  EXPECT_EQ(l.inst->m_ppSecCodeRule->count, 0u);
}

TEST(CodeRulesLoader, FullTables) {
  {
    // A full listing-period table ends the section at once; the group is not linked.
    RoomGuard room(1);
    Loaded l(6, With("<CodeRule tag=\"X\"><Rule start=\"20190101\" end=\"20200101\" code_rule=\"12month\"/>"
                     "<Rule start=\"20200101\" end=\"20210101\" code_rule=\"12month\"/></CodeRule>"));
    EXPECT_EQ(l.err.code, -1);
    EXPECT_STREQ(l.err.msg, "NOMEMORY");
    EXPECT_EQ(mrtest::ByValue(Entry(*l.inst, 0)->codeRules), nullptr);
  }
  // Counting covers every Sec of every Include and Exclude (the loader reads only the first).
  rapidxml::xml_document<char> doc;
  char text[] =
      "<CodeRules><CodeRule tag=\"X\"><Rule/><Rule/><StopNew/><Include><Sec/></Include><Include><Sec/><Sec/>"
      "</Include><Exclude><Sec/></Exclude></CodeRule><CodeRule tag=\"Y\"><Rule/></CodeRule></CodeRules>";
  doc.parse<0>(text);
  CodeRuleCounts n = CountCodeRules(doc.first_node());
  EXPECT_EQ(n.rules, 3u);
  EXPECT_EQ(n.stopNew, 1u);
  EXPECT_EQ(n.include, 3u);
  EXPECT_EQ(n.exclude, 1u);
  EXPECT_EQ(CountCodeRules(nullptr).rules, 0u);
}

}  // namespace
