// The rule-file loaders: malformed sections and what loading keeps of them, type warnings, the
// attribute conversions and defaults of every section, tag linking, special limits and the
// system blocks tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "marketrule/queries/tests/rules_test_support.h"

namespace {

using namespace rulestest;

// An instance loaded from the min tree with the rule loader left out, so that a test can run one
// rule file into fresh tables.
std::unique_ptr<Loaded> BareInstance(int32_t appType = 6) {
  // Owned by the returned pointer, so the instance, the handle and the loader entries behind it
  // stay alive together for as long as the test holds the result.
  auto l = std::make_unique<Loaded>();
  l->entries = LoadersWithStandIns();
  // The four ids keep their rows and only their load function becomes NoOp, so initialisation
  // still walks the full table while leaving the market rule tables for the test to fill.
  for (auto& e : l->entries)
    if (e.id == 5 || e.id == 18 || e.id == 36 || e.id == 37) e.load = NoOp;
  // The table borrows the vector's storage by pointer and length. Nothing may be added to the
  // entries after this line, because a growing vector would move its elements and leave the table
  // pointing at freed memory.
  MrLoaderTable table{l->entries.data(), l->entries.size()};
  MrScopedLoaders scope(table);
  INITREQ req;
  // Zeroing comes before the copies: strncpy writes no terminator when a path has 255 bytes or
  // more, and the zero byte after the copied ones then ends the string.
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, CaseDir("min").c_str(), 255);
  l->handle = InitHandleMarketRuleV2(&l->err, &req, sizeof(req), appType, std::malloc, std::free);
  // The error of GetInstance goes into a throwaway record, so l->err keeps the text of the
  // initialisation, which is what the tests print when the instance is missing.
  MRERRINF e{};
  if (l->handle) l->inst = l->handle->GetInstance(&e);
  return l;
}

// Takes the character pointer of the caller's string. The tests pass a named string or the path of
// a live TempFile, so the text outlasts the load call; a temporary string would be gone if the
// arguments were kept beyond the statement.
MrLoadArgs Args(const std::string& path) {
  MrLoadArgs a;
  a.path = path.c_str();
  return a;
}

// Entries of the market with the label, in table order (null when absent).
PPtrTable* MarketEntries(CMRInstance* inst, const char* label) {
  // A missing table counts as a table without markets, so callers get null instead of a crash.
  // Labels are compared as ids, the two characters packed into one number: "sh" is 0x73 and 0x68,
  // giving 0x7368. The first match is returned, which matters once two files have each added a
  // record for the same market.
  for (uint64_t i = 0; inst->m_ppExchMarketRules && i < inst->m_ppExchMarketRules->count; ++i) {
    auto* ex = TableAt<ExchMarketRule>(inst->m_ppExchMarketRules, i);
    if (ex->marketId == RuleMarketId(label)) return ex->rules;
  }
  return nullptr;
}

// Holds one rule file on disk for the length of a scope. Construct it before the load and keep it
// in scope until the load has returned, since the destructor deletes the file.
class TempFile {
 public:
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for several files within one process, so two live objects do not overwrite each other.
  explicit TempFile(const std::string& text) {
    path_ = (std::filesystem::temp_directory_path() / ("rules_test_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(counter_++) + ".xml"))
                .string();
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before a loader opens it. A named stream would still be open, possibly with
    // unwritten text.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  // Shared by every TempFile of the process and only ever increased, so a name is not reused after
  // its file was deleted.
  static inline int counter_ = 0;
  std::string path_;
};

// Supplies the declaration and the QMXStudio root around a body, because a file with another root
// is rejected before its sections are looked at. The body must bring its own line breaks.
std::string Rules(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QMXStudio version=\"1.1.1\">\n" + body + "</QMXStudio>\n";
}

// Each directory holds a tree with one defect, and the full load is run over it. The expected
// result is code -1, the exact text and a handle that exists but yields no instance.
TEST(RuleLoaders, MalformedFilesAndSectionsFailTheLoadWithTheirText) {
  struct Case {
    const char* dir;
    const char* file;
    std::string message;  // "%s" stands for the file's path
  };
  const Case cases[] = {
      {"rules_label_one_char", "MarketRules.xml", "XML(%s) marketlabel len is 1 , not 2"},
      {"rules_no_label", "MarketRules.xml", "XML(%s) not have marketlabel"},
      {"rules_time_no_type", "MarketRules.xml", "MarketRules.xml not have type"},
      {"rules_limit_no_event", "MarketRules.xml", "MarketRules.xml not have event"},
      {"rules_earnest_no_end", "MarketRules.xml", "MarketRules.xml not have end"},
      {"blocks_no_types", "SysBlocks.xml", "XML(%s) Could not find root node Types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto l = Load(CaseDir(c.dir));
    std::string path = CaseDir(c.dir) + "/" + c.file;
    std::string want = c.message;
    // Only texts that carry the placeholder are changed. The three section messages name a bare
    // MarketRules.xml instead of the path and are compared as they stand.
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
    EXPECT_EQ(Val(l->err.code), -1);
    EXPECT_EQ(Val(std::string(l->err.msg)), want);
    ASSERT_NE(Val(l->handle), nullptr);
    EXPECT_EQ(Val(l->inst), nullptr);  // the handle stays unbound
  }
}

// Runs the loader directly on an instance that initialised without rules, so that the tables left
// behind by a failed load can be inspected. A full load would give no instance to look into.
TEST(RuleLoaders, LoadingStopsAfterTheFailingSection) {
  auto l = BareInstance();
  ASSERT_NE(Val(l->inst), nullptr) << l->err.msg;
  std::string path = CaseDir("rules_time_no_type") + "/MarketRules.xml";
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(path));
  EXPECT_EQ(Val(err.code), -1);
  EXPECT_STREQ(err.msg, "MarketRules.xml not have type");
  PPtrTable* sh = MarketEntries(l->inst, "sh");
  ASSERT_NE(Val(sh), nullptr);
  auto* stock = TableAt<MarketRuleEntry>(sh, 0);
  // The failing group is linked with the item read before the bad one; later sections and
  // markets are not read.
  EXPECT_EQ(Val(stock->timeRuleCount), 1);
  // The limit and decimal sections follow the failing time section, so their links stay null even
  // though the entry itself was created.
  EXPECT_EQ(Val(stock->priceLimits), nullptr);
  EXPECT_EQ(Val(stock->decimals), nullptr);
  EXPECT_EQ(Val(MarketEntries(l->inst, "zj")), nullptr);

  // A group that fails still leaves the later groups of its section readable.
  auto l2 = BareInstance();
  // Both groups sit in one section: the limit of group A lacks its event, the one of group B is
  // complete. This separates a failure within a group from the end of the whole section.
  TempFile f(Rules(R"(<Market marketlabel="sh"><Rules>
      <Rule stksplitrule="60####" price_tag="A"/><Rule stksplitrule="68####" price_tag="B"/></Rules>
    <PriceLimits>
      <LimitRule tag="A"><Limit start="1" end="2" price_ceiling="1" price_floor="1"/></LimitRule>
      <LimitRule tag="B"><Limit start="1" end="2" event="Regular" price_ceiling="5" price_floor="5"/></LimitRule>
    </PriceLimits></Market>)"));
  MRERRINF e2{};
  LoadMarketRules(*l2->inst, &e2, Args(f.path()));
  // The later good group does not clear the error; the failure of group A is still what the load
  // reports.
  EXPECT_EQ(Val(e2.code), -1);
  EXPECT_STREQ(e2.msg, "MarketRules.xml not have event");
  // Index 1 is the second Rule, the one with price_tag B. Its limit of 5 percent is linked, while
  // the entry for A gets no limit, because its only item failed before it was kept.
  auto* b = TableAt<MarketRuleEntry>(MarketEntries(l2->inst, "sh"), 1);
  ASSERT_EQ(Val(b->priceLimitCount), 1);
  EXPECT_EQ(Val(b->priceLimits[0].upPercent), 5);
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(MarketEntries(l2->inst, "sh"), 0)->priceLimitCount), 0);
}

// The cases go straight to the document reader, without a market loader around it, so each message
// is the reader's own.
TEST(RuleLoaders, ReadingConventionsOfTheRuleFiles) {
  struct Case {
    std::string path;
    std::string message;  // "%s" stands for the path; empty: the root is found
  };
  const Case cases[] = {
      {CaseDir("markets_malformed") + "/SysMarkets.xml", "XML(%s) parse error at line 3, column 44: expected >"},
      {CaseDir("markets_wrong_root") + "/SysMarkets.xml", "XML(%s) Could not find root node QMXStudio"},
      {CaseDir("min") + "/NoSuchFile.xml", "XML(%s) open failed"},
      {CaseDir("markets_bom") + "/SysMarkets.xml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts zeroed in each round, because the successful case expects code 0 and an empty text,
    // which holds only if nothing was left over from the case before.
    MRERRINF err{};
    rulexml::Document doc(&err, c.path.c_str());
    std::string want = c.message;
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, c.path);
    EXPECT_EQ(Val(std::string(err.msg)), want);
    EXPECT_EQ(Val(err.code), want.empty() ? 0 : -1);
    // Root and message exclude each other: a root is returned exactly when no error text is
    // expected, so callers can test either one.
    EXPECT_EQ(Val(doc.root() != nullptr), want.empty());
  }
  // Values are taken as written: entity references stay untranslated.
  TempFile f(Rules(R"(<Market marketlabel="sh"><Rules><Rule name="A&amp;B"/></Rules></Market>)"));
  auto l = BareInstance();
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(f.path()));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  EXPECT_STREQ(TableAt<MarketRuleEntry>(MarketEntries(l->inst, "sh"), 0)->attr->name, "A&amp;B");
}

TEST(RuleLoaders, WhatAFileWithoutRulesLeaves) {
  {
    auto l = BareInstance();
    TempFile f(Rules("<Other/>"));
    MRERRINF err{};
    LoadMarketRules(*l->inst, &err, Args(f.path()));
    EXPECT_EQ(Val(err.code), 0);
    // The table pointer itself stays null instead of pointing to an empty table, so readers must
    // test the pointer before its count, as MarketEntries does.
    EXPECT_EQ(Val(l->inst->m_ppExchMarketRules), nullptr);  // no Market: no tables
  }
  auto l = BareInstance();
  std::string desc;
  // Ten characters a turn, so the text is longer than the 255 that are kept. The cut falls inside
  // the 26th session: 25 sessions take 250 characters, and the remaining "0930," has no end time
  // and is not counted.
  for (int i = 0; i < 30; ++i) desc += "0930,1130;";  // 300 characters
  // The first market has a time section but no Rules. The second has three time groups, tagged T,
  // untagged and T again, to show what an untagged group does to those behind it. Its price_tag
  // names a group that does not exist, which is no error.
  TempFile f(Rules(R"(<Market marketlabel="sz"><TimeRules><LimitTime tag="T">
        <MarketTime start="1" end="2" desc="0930,1130" type="open"/></LimitTime></TimeRules></Market>
      <Market marketlabel="sh"><Rules><Rule stksplitrule="60####" time_tag="T" price_tag="P"/></Rules>
      <TimeRules><LimitTime tag="T"><MarketTime start="1" end="2" desc=")" + desc + R"(" type="open"/></LimitTime>
        <LimitTime><MarketTime start="1" end="2" desc="0930,1130" type="open"/></LimitTime>
        <LimitTime tag="T"><MarketTime start="3" end="4" desc="0930,1130" type="open"/></LimitTime></TimeRules>
      </Market>)"));
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(f.path()));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  EXPECT_EQ(Val(MarketEntries(l->inst, "sz")), nullptr);  // a market without rules is skipped whole
  // Only sh is counted, so the skipped market does not leave an empty record behind.
  ASSERT_EQ(Val(l->inst->m_ppExchMarketRules->count), 1u);
  auto* e = TableAt<MarketRuleEntry>(MarketEntries(l->inst, "sh"), 0);
  ASSERT_EQ(Val(e->timeRuleCount), 1);  // the group after the one without tag is not read
  // The start date tells which group was linked. A later group of the same tag replaces the
  // earlier one, so a value of 3 here would mean that reading had gone on past the untagged group.
  EXPECT_EQ(Val(e->timeRules[0].startDate), 1);
  EXPECT_EQ(Val(std::strlen(e->timeRules[0].desc)), 255u);
  EXPECT_EQ(Val(e->timeRules[0].spanCount), 25);  // sessions of the kept 255 characters
}

// Type warnings do not stop a load. The code carries their number as a positive value, while
// failures are -1, so a caller that treats any nonzero code as failure would reject a usable
// instance.
TEST(RuleLoaders, TypeWarningsCountAndMarkTheMessage) {
  auto l = Load(CaseDir("rules_type_warnings"));
  ASSERT_NE(Val(l->inst), nullptr) << l->err.msg;
  EXPECT_EQ(Val(l->err.code), 3);
  std::string msg = l->err.msg;
  const std::string markers = "|XMR:ST|XMR:SET|XMR:ST";
  // The size is asserted first because the subtraction below is unsigned: a shorter message would
  // wrap to a huge position and substr would throw. Only the tail is compared, so text in front of
  // the markers is allowed.
  ASSERT_GE(Val(msg.size()), markers.size());
  EXPECT_EQ(Val(msg.substr(msg.size() - markers.size())), markers);
  PPtrTable* sh = MarketEntries(l->inst, "sh");
  ASSERT_NE(Val(sh), nullptr);
  // The fallback values 255 for the security type and 0xFFFF for the exType are stored with the
  // entry. The entry is kept rather than dropped.
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(sh, 0)->securityType), 255);
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(sh, 0)->exType), 0xFFFF);
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(sh, 1)->securityType), 255);
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(sh, 2)->securityType), 255);     // unknown name, no warning
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(sh, 2)->exType), 0xFFFF);
}

// A list is not accepted as the securitytype of a Rule and counts as one warning. The block items
// are different, where a comma list is a normal value.
TEST(RuleLoaders, MarkerAppendStaysInsideAFullMessage) {
  auto l = BareInstance();
  TempFile f(Rules(R"(<Market marketlabel="sh"><Rules><Rule securitytype="A,B"/></Rules></Market>)"));
  MRERRINF err{};
  // The buffer is filled up to its terminator, which leaves no room for even one character of a
  // marker. The warning must still be counted, and the last byte must still end the string.
  std::memset(err.msg, 'x', sizeof(err.msg) - 1);
  err.msg[sizeof(err.msg) - 1] = '\0';
  LoadMarketRules(*l->inst, &err, Args(f.path()));
  EXPECT_EQ(Val(err.code), 1);
  EXPECT_EQ(Val(err.msg[sizeof(err.msg) - 1]), '\0');
}

TEST(RuleLoaders, RuleEntryAttributes) {
  auto l = BareInstance();
  std::string longName(70, 'n');
  // Three entries for three situations: attributes with values, attributes present but empty, and
  // attributes left out. Empty and left out lead to different results for several of them, so both
  // need checking.
  TempFile f(Rules(R"(<Market marketlabel="sh"><Rules>
      <Rule name=")" + longName + R"(" stksplitrule="60####,688###" currency="USD" mainindex="sh000300" time_tag="T"/>
      <Rule stksplitrule="600000" listing_date="" currency="" securitytype=""/>
      <Rule listing_date="20100416" dead_date="2030-01-01" multiplier="300" last_trade="3Fri." unit_tag="点"/>
    </Rules><MainIndex>sh000001</MainIndex></Market>)"));
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(f.path()));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  PPtrTable* sh = MarketEntries(l->inst, "sh");
  ASSERT_EQ(Val(sh->count), 3u);
  auto* a = TableAt<MarketRuleEntry>(sh, 0);
  auto* b = TableAt<MarketRuleEntry>(sh, 1);
  auto* c = TableAt<MarketRuleEntry>(sh, 2);
  // Names are cut to 63 characters rather than rejected; the 70 given here lose their last seven.
  EXPECT_EQ(Val(std::string(a->attr->name)), longName.substr(0, 63));
  EXPECT_EQ(Val(a->attr->marketId), 0x7368);
  // The comma list yields one prefix per pattern. The market label goes in front and the # signs
  // are dropped from the text but counted in the length: "60####" becomes "sh60" with length 8,
  // two for the label and six for the code.
  ASSERT_EQ(Val(a->prefixCount), 2);
  EXPECT_STREQ(a->prefixes[0].prefix, "sh60");
  EXPECT_EQ(Val(a->prefixes[0].length), 8);
  EXPECT_STREQ(a->prefixes[1].prefix, "sh688");
  EXPECT_EQ(Val(a->prefixes[1].length), 8);
  // Currency has three outcomes over the entries: USD gives 1, an empty value gives 99 and a
  // missing attribute gives 0.
  EXPECT_EQ(Val(a->attr->currency), 1);
  // A missing listing date becomes 19900101, whereas the empty one of the second entry becomes 0.
  EXPECT_EQ(Val(a->attr->listingDate), 19900101);
  EXPECT_STREQ(a->attr->mainIndex, "sh000300");  // its own wins over the market's
  EXPECT_STREQ(a->attr->timeTag, "T");
  EXPECT_STREQ(a->timeTag, "T");
  ASSERT_EQ(Val(b->prefixCount), 1);
  // A pattern without # is a complete code, so the prefix is as long as the stated length and
  // matches a single symbol.
  EXPECT_STREQ(b->prefixes[0].prefix, "sh600000");
  EXPECT_EQ(Val(b->prefixes[0].length), 8);
  EXPECT_EQ(Val(b->attr->listingDate), 0);
  EXPECT_EQ(Val(b->attr->currency), 99);
  // An empty type is 0 and raises no warning, unlike an unknown name, which is stored as 255.
  EXPECT_EQ(Val(b->securityType), 0);
  // The MainIndex element stands after Rules in the file, so the market's value has to reach
  // entries that were read before it.
  EXPECT_STREQ(b->attr->mainIndex, "sh000001");
  // Without stksplitrule the entry still exists, with a null prefix pointer and a zero count.
  EXPECT_EQ(Val(c->prefixes), nullptr);
  EXPECT_EQ(Val(c->prefixCount), 0);
  EXPECT_EQ(Val(c->attr->currency), 0);
  EXPECT_EQ(Val(c->attr->listingDate), 20100416);
  EXPECT_EQ(Val(c->attr->deadDate), 2030);  // a plain integer prefix: dashes count only in sub-rule dates
  EXPECT_EQ(Val(c->attr->multiplier), 300);
  EXPECT_STREQ(c->attr->lastTrade, "3Fri.");
  EXPECT_STREQ(c->attr->unitTag, "点");
}

// One entry names a group in each of the six sections, so the links and the default of every
// omitted attribute can be read from a single record. A second entry exists only to test an
// overlong tag.
TEST(RuleLoaders, SectionRecordsAndTheirDefaults) {
  auto l = BareInstance();
  TempFile f(Rules(R"(<Market marketlabel="sh"><Rules>
      <Rule stksplitrule="60####" time_tag="T" price_tag="P" decimal_tag="D" qty_tag="Q" fee_tag="F" earnest_tag="E"/>
      <Rule stksplitrule="00####" decimal_tag="ABCDEFGHIJKLMNOP"/>
    </Rules>
    <TimeRules>
      <LimitTime tag="T"><MarketTime start="2024-01-01" end="99999999" desc="0930,1130;1300,1500;" type="continuous"/>
        <MarketTime start="1" end="2" desc="0930-1130;1300,1457" type="closeAuction"/>
        <MarketTime start="1" end="2" desc="2100,0230" type="night"/></LimitTime>
    </TimeRules>
    <PriceLimits><LimitRule tag="P">
      <Limit start="1" end="2" event="Regular" price_ceiling="10" price_floor="10"/>
      <Limit start="1" end="2" event="Risk_Warning_ST_STAR_X" days="5" price_ceiling="5" price_floor="5"/>
      <Limit start="1" end="2" event="Sometimes" price_ceiling="1" price_floor="1"/></LimitRule></PriceLimits>
    <DecimalRules><DecimalPlaces tag="D"><Decimal start="1" end="2" places="2"/>
      <Decimal start="1" end="2" places="3" unit="0.0001234"/></DecimalPlaces>
      <DecimalPlaces tag="ABCDEFGHIJKLMNOP"><Decimal start="1" end="2" places="4"/></DecimalPlaces></DecimalRules>
    <QtyRules><Unit tag="Q"><Limit start="1" end="2" min_order_unit="100" min_quantity="200"/></Unit></QtyRules>
    <FeeRules><Fees tag="F"><Fee start="1" end="2"/><Fee start="1" end="2" side="Sell" rate="0.000123456"/>
      <Fee start="1" end="2" side=""/></Fees></FeeRules>
    <EarnestRules><Earnests tag="E"><Earnest start="1" end="2" rate="0.12"/></Earnests>
      <Earnests tag="E"><Earnest start="3" end="4" type="X" tj_type="H"/></Earnests></EarnestRules>
    </Market>)"));
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(f.path()));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  PPtrTable* sh = MarketEntries(l->inst, "sh");
  auto* e = TableAt<MarketRuleEntry>(sh, 0);

  ASSERT_EQ(Val(e->timeRuleCount), 3);
  const TimeRule& cont = e->timeRules[0];
  // Dashes are removed from the dates of section items, so "2024-01-01" is stored as 20240101.
  EXPECT_EQ(Val(cont.startDate), 20240101);
  EXPECT_EQ(Val(cont.endDate), 99999999);
  EXPECT_EQ(Val(cont.type), 3);
  ASSERT_EQ(Val(cont.spanCount), 2);  // the trailing ';' adds nothing
  // Session times gain two digits for the seconds: 0930 becomes 93000 and 1500 becomes 150000.
  EXPECT_EQ(Val(cont.spans[0].start), 93000);
  EXPECT_EQ(Val(cont.spans[0].end), 113000);
  EXPECT_EQ(Val(cont.spans[1].start), 130000);
  EXPECT_EQ(Val(cont.spans[1].end), 150000);
  EXPECT_EQ(Val(e->timeRules[1].type), 2);
  ASSERT_EQ(Val(e->timeRules[1].spanCount), 1);  // "0930-1130" is no session
  EXPECT_EQ(Val(e->timeRules[1].spans[0].end), 145700);
  EXPECT_EQ(Val(e->timeRules[2].type), 4);
  EXPECT_EQ(Val(e->timeRules[2].spans[0].start), 210000);
  // The end is smaller than the start for a session that runs past midnight, so code walking the
  // spans must not assume that start comes before end.
  EXPECT_EQ(Val(e->timeRules[2].spans[0].end), 23000);  // kept as written

  ASSERT_EQ(Val(e->priceLimitCount), 3);
  // A missing days attribute is stored as -1, which keeps it apart from a written 0.
  EXPECT_EQ(Val(e->priceLimits[0].event), 0);
  EXPECT_EQ(Val(e->priceLimits[0].days), -1);
  EXPECT_EQ(Val(e->priceLimits[0].upPercent), 10);
  EXPECT_EQ(Val(e->priceLimits[1].event), 6);
  EXPECT_EQ(Val(e->priceLimits[1].days), 5);
  // An unknown event word is kept as a record with event 99 and does not fail the load; only a
  // missing event attribute does.
  EXPECT_EQ(Val(e->priceLimits[2].event), 99);

  ASSERT_EQ(Val(e->decimalCount), 2);
  // Units are kept as text, with "0" for a missing one. Longer texts are cut to seven characters
  // without rounding, so "0.0001234" becomes "0.00012"; the fee rates below are cut the same way.
  EXPECT_STREQ(e->decimals[0].unit, "0");
  EXPECT_STREQ(e->decimals[1].unit, "0.00012");
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(sh, 1)->decimals), nullptr);  // a 16-character tag links nothing

  ASSERT_EQ(Val(e->qtyCount), 1);
  EXPECT_EQ(Val(e->qtys[0].minOrderUnit), 100);
  EXPECT_EQ(Val(e->qtys[0].minQty), 200);
  // Quantities left out of the file are stored as 0, which cannot be told apart from a written 0.
  EXPECT_EQ(Val(e->qtys[0].marketOrderMax), 0);
  EXPECT_EQ(Val(e->qtys[0].limitOrderMax), 0);
  EXPECT_EQ(Val(e->qtys[0].positionLimit), 0);

  ASSERT_EQ(Val(e->feeCount), 3);
  // Type defaults to M and the other fee letters to the asterisk. Where a word is given only its
  // first letter is stored, so "Sell" becomes S.
  EXPECT_EQ(Val(e->fees[0].type), 'M');
  EXPECT_EQ(Val(e->fees[0].side), '*');
  EXPECT_EQ(Val(e->fees[0].closeType), '*');
  EXPECT_EQ(Val(e->fees[0].tjType), '*');
  EXPECT_STREQ(e->fees[0].rate, "0");
  EXPECT_EQ(Val(e->fees[1].side), 'S');
  EXPECT_STREQ(e->fees[1].rate, "0.00012");
  // A side that is present but empty stores the zero character here and not the asterisk, so the
  // default applies only to a missing attribute.
  EXPECT_EQ(Val(e->fees[2].side), '\0');

  // Groups of one tag are not merged: the first group's rate of 0.12 is gone, and the rate of the
  // remaining item is the default "0".
  ASSERT_EQ(Val(e->earnestCount), 1);  // the later group of the same tag wins
  EXPECT_EQ(Val(e->earnests[0].startDate), 3);
  EXPECT_EQ(Val(e->earnests[0].type), 'X');
  EXPECT_EQ(Val(e->earnests[0].tjType), 'H');
  EXPECT_STREQ(e->earnests[0].rate, "0");
}

TEST(RuleLoaders, ASecondFileAppendsOnlyIntoTheRoomLeft) {
  auto l = BareInstance(6);
  TempFile sys(Rules(R"(<Market marketlabel="sh"><Rules><Rule stksplitrule="60####" time_tag="T"/></Rules>
      <TimeRules><LimitTime tag="T"><MarketTime start="1" end="99999999" desc="0930,1130" type="open"/></LimitTime></TimeRules>
      </Market>)"));
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(sys.path()));
  ASSERT_EQ(Val(err.code), 0);
  // The table is sized to the one market of the first file, so it is full as soon as that file is
  // loaded.
  EXPECT_EQ(Val(l->inst->m_ppExchMarketRules->capacity), 1u);  // no room doubled outside AppType 0
  // A second file appends; one that finds no room left says so (the driver forgives it for the
  // optional user file, keeping the text).
  LoadMarketRules(*l->inst, &err, Args(sys.path()));
  EXPECT_EQ(Val(err.code), -1);
  EXPECT_EQ(Val(std::string(err.msg)), "XML(" + sys.path() + ") no room left for market sh");
  // The refused file leaves the record of the first one in place; its market is neither replaced
  // nor counted twice.
  EXPECT_EQ(Val(l->inst->m_ppExchMarketRules->count), 1u);
}

// The queries over a small rule file: the limit kind follows the status word, and a rule set keeps
// at most ten time rules.
TEST(RuleLoaders, LimitKindFollowsTheStatusWordAndRuleSetsAreCapped) {
  auto l = BareInstance();
  std::string times;
  // Two more than the cap, and every one in force on the queried date, so the cap alone can
  // explain a count of ten.
  for (int i = 0; i < 12; ++i) times += R"(<MarketTime start="1" end="99999999" desc="0930,1130" type="open"/>)";
  TempFile f(Rules(R"(<Market marketlabel="sh"><Rules>
      <Rule stksplitrule="60####" price_tag="P" time_tag="T" decimal_tag="D"/>
      <Rule stksplitrule="61####" price_tag="Q"/></Rules>
    <TimeRules><LimitTime tag="T">)" + times + R"(</LimitTime></TimeRules>
    <PriceLimits><LimitRule tag="P">
      <Limit start="20200101" end="99999999" event="Regular" price_ceiling="10" price_floor="10"/>
      <Limit start="20200101" end="20230101" event="Risk_Warning_ST_STAR" price_ceiling="5" price_floor="5"/>
      <Limit start="20200101" end="99999999" event="First_Trading_Day" price_ceiling="44" price_floor="36"/>
      <Limit start="20200101" end="99999999" event="Delisting_Consolidation" price_ceiling="20" price_floor="30"/>
    </LimitRule><LimitRule tag="Q">
      <Limit start="20300101" end="99999999" event="Regular" price_ceiling="10" price_floor="10"/>
    </LimitRule></PriceLimits>
    <DecimalRules><DecimalPlaces tag="D"><Decimal start="1" end="99999999" places="3"/></DecimalPlaces></DecimalRules>
    </Market>)"));
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(f.path()));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  SecInfo* sec = AddSec(l->inst, "sh600123");
  ASSERT_NE(Val(sec), nullptr);
  struct Case {
    uint32_t status;
    int32_t date;
    int64_t up, down;
  };
  // The limits are percentages of the base price 1000000 passed to the query. A ceiling of 44 and
  // a floor of 36 give 1440000 and 640000. The end date is exclusive: the record ending 20230101
  // still applies on 20221231, but on the end date itself the query falls back to the regular 10
  // percent. Status 0x18 has the bits 0x8 and 0x10 set together.
  const Case cases[] = {
      {0x0, 20221231, 1100000, 900000},   // regular
      {0x8, 20221231, 1050000, 950000},   // special treatment
      {0x8, 20230101, 1100000, 900000},   // its record has ended
      {0x80, 20221231, 1440000, 640000},  // first trading day
      {0x10, 20221231, 1200000, 700000},  // delisting consolidation
      {0x18, 20221231, 1050000, 950000},  // special treatment is tested first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.date));
    // The status is changed in the instance's own record between queries, so each query has to
    // read it anew for the cases to differ.
    sec->ComStatus = c.status;
    TradeRule out{};
    MRERRINF e{};
    l->inst->GetTradeRule(&e, "sh600123", 8, TimeOf(c.date), 1000000, &out);
    EXPECT_EQ(Val(e.code), 0) << e.msg;
    EXPECT_EQ(Val(out.decimals), 3);
    EXPECT_EQ(Val(out.upLimit), c.up);
    EXPECT_EQ(Val(out.downLimit), c.down);
  }
  // Limits listed, none in force: both -1.
  ASSERT_NE(Val(AddSec(l->inst, "sh610000")), nullptr);
  // This symbol falls under the 61 pattern, whose only limit starts in 2030, so on the queried
  // date a list exists but nothing in it applies.
  TradeRule none{};
  l->inst->GetTradeRule(&err, "sh610000", 8, TimeOf(20240102), 1000000, &none);
  EXPECT_EQ(Val(none.upLimit), -1);
  EXPECT_EQ(Val(none.downLimit), -1);

  MarketRuleSet r = l->inst->GetMarketRule(&err, "sh600123", 8, 20240102);
  EXPECT_EQ(Val(r.timeRuleCount), 10);
  // Four limits are listed, but the special treatment record ended on 20230101, so three remain
  // for this date. The rule set takes those in force whatever the status of the security.
  EXPECT_EQ(Val(r.priceLimitCount), 3);
}

TEST(RuleLoaders, ApplicationTypeZeroLeavesRoomForTheUserFile) {
  // Application type 0 over the sample installation, with every loader but the rule files' own
  // doing nothing, and the rule loader left out so that the test runs the files itself.
  auto l = std::make_unique<Loaded>();
  const MrLoaderTable& b = MrBuiltinLoaders();
  // Each data file row gets an entry that does nothing, so the table names every step while almost
  // nothing is read from the installation.
  for (const auto& row : kDataFileRows) l->entries.push_back({row.dataId, "nothing", NoOp, nullptr});
  for (int32_t step : {kStepBlockTables, kStepGenerateFutures, kStepContinuousContracts})
    l->entries.push_back({step, "nothing", NoOp, nullptr});
  // This entry is copied from the built-in table, so it keeps its real load function. It has to be
  // added before the table below takes the vector's data pointer.
  l->entries.push_back(*b.Find(3));  // type names, for the rule entries
  MrLoaderTable table{l->entries.data(), l->entries.size()};
  MrScopedLoaders scope(table);
  std::filesystem::path user = std::filesystem::temp_directory_path() / ("rules_user_" + std::to_string(::getpid()));
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, SampleXml().c_str(), 255);
  std::strncpy(req.DbFilePath, (std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/db").c_str(), 255);
  std::strncpy(req.UserPath, user.c_str(), 255);
  l->handle = InitHandleMarketRuleV2(&l->err, &req, sizeof(req), 0, std::malloc, std::free);
  MRERRINF e{};
  l->inst = l->handle ? l->handle->GetInstance(&e) : nullptr;
  // Removed before the assertion, so that a failed initialisation does not leave the directory
  // behind. A path that was not created is no error for remove_all.
  std::filesystem::remove_all(user);
  ASSERT_NE(Val(l->inst), nullptr) << l->err.msg;

  TempFile f(Rules(R"(<Market marketlabel="sh"><Rules><Rule stksplitrule="60####" time_tag="T"/></Rules>
      <TimeRules><LimitTime tag="T"><MarketTime start="1" end="99999999" desc="0930,1130" type="open"/></LimitTime></TimeRules>
      </Market>)"));
  MRERRINF err{};
  LoadMarketRules(*l->inst, &err, Args(f.path()));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  // Twice the single market of the file. Application type 0 reserves as much again as the first
  // file needs, and the time rules get the same treatment.
  EXPECT_EQ(Val(l->inst->m_ppExchMarketRules->capacity), 2u);
  EXPECT_EQ(Val(l->inst->m_ppTimeRules->capacity), 2u);
  LoadMarketRules(*l->inst, &err, Args(f.path()));  // the user file: same size, fits
  EXPECT_EQ(Val(err.code), 0) << err.msg;
  // The second file adds its own record for sh instead of extending the first, so the count is two
  // for one label.
  EXPECT_EQ(Val(l->inst->m_ppExchMarketRules->count), 2u);
  // MarketEntries returns the first of the two records, and its entry still has a single time
  // rule, so the user file did not add to the links of the system file.
  EXPECT_EQ(Val(TableAt<MarketRuleEntry>(MarketEntries(l->inst, "sh"), 0)->timeRuleCount), 1);
}

TEST(RuleLoaders, SpecialLimitsAreSortedBySymbol) {
  auto l = BareInstance();
  MRERRINF err{};
  std::string path = CaseDir("special_sort") + "/SpecialZdf.xml";
  LoadSpecialZdf(*l->inst, &err, Args(path));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  PPtrTable* t = l->inst->m_ppSpecialZDF;
  ASSERT_NE(Val(t), nullptr);
  ASSERT_EQ(Val(t->count), 4u);
  // Symbols are ordered as text, so the shorter "sh60000" comes before "sh600000". The symbol that
  // occurs twice keeps both records; sorting does not merge them.
  const char* want[] = {"sh60000", "sh600000", "sh600000", "sz000001"};
  for (size_t i = 0; i < 4; ++i) {
    auto* r = TableAt<SpecialLimitRule>(t, i);
    EXPECT_STREQ(r->symbol, want[i]);
    // These limits carry their own event number, 98, and have days at 0, where the limits of the
    // market rule file default to -1.
    EXPECT_EQ(Val(r->limit.event), 98);
    EXPECT_EQ(Val(r->limit.days), 0);
  }
}

TEST(RuleLoaders, SpecialFuturesFeesAndMargins) {
  auto l = BareInstance();
  // The symbols are written in descending order, zz1 before aa1, so the order checked below comes
  // from sorting and not from the file.
  TempFile f(Rules(R"(<FeeRules><Fee symbol="zz1" start="2024-01-01" end="20240201" side="" rate="1.2e-4"/>
      <Fee symbol="aa1" start="1" end="2" type="F"/><Fee start="1" end="2"/></FeeRules>
      <EarnestRules><Earnest symbol="b" rate="0.15"/></EarnestRules>)"));
  MRERRINF err{};
  LoadSpecialFut(*l->inst, &err, Args(f.path()));
  ASSERT_EQ(Val(err.code), 0) << err.msg;
  PPtrTable* fees = l->inst->m_ppSpecialFee;
  ASSERT_EQ(Val(fees->count), 2u);  // the item without symbol is skipped
  auto* a = TableAt<SpecialFeeRule>(fees, 0);
  auto* z = TableAt<SpecialFeeRule>(fees, 1);
  EXPECT_STREQ(a->symbol, "aa1");
  EXPECT_EQ(Val(a->fee.type), 'F');
  EXPECT_STREQ(z->symbol, "zz1");
  EXPECT_EQ(Val(z->fee.startDate), 20240101);
  EXPECT_EQ(Val(z->fee.side), '*');  // empty takes the default here
  // The rate stays text, exponent included; code that needs a number has to parse that notation.
  EXPECT_STREQ(z->fee.rate, "1.2e-4");
  ASSERT_EQ(Val(l->inst->m_ppSpecialEarnest->count), 1u);
  auto* m = TableAt<SpecialEarnestRule>(l->inst->m_ppSpecialEarnest, 0);
  EXPECT_EQ(Val(m->earnest.startDate), 0);  // never in force
  EXPECT_EQ(Val(m->earnest.type), 'M');
  EXPECT_STREQ(m->earnest.rate, "0.15");
}

// Ids are converted to unsigned, so that values with the top bit set, such as 0xD0020001, compare
// equal to the literals in the tests. The children keep their stored order, so the comparisons
// check order as well as content.
std::vector<uint32_t> ChildIds(const Block* b) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < b->childCount; ++i) ids.push_back(static_cast<uint32_t>(b->children[i]->id));
  return ids;
}

TEST(SysBlocks, NestedFoldersAreSizedAndLoadedWhole) {
  auto l = Load(CaseDir("blocks_nested_folder"));
  ASSERT_NE(Val(l->inst), nullptr) << l->err.msg;
  EXPECT_EQ(Val(l->err.code), 0) << l->err.msg;
  EXPECT_EQ(Val(l->inst->m_ppBlock->count), 6u + 8u);  // every Item (folders too) and the classification list
  // Only the outer folder is a root. The inner one is counted in the block table but is not a
  // second tree.
  ASSERT_EQ(Val(l->inst->m_ppBlockTree->count), 1u);
  // The tree table stores pointers to blocks while the block table stores the blocks, hence the
  // extra dereference.
  Block* outer = *TableAt<Block*>(l->inst->m_ppBlockTree, 0);
  EXPECT_EQ(Val(static_cast<uint32_t>(outer->id)), 0xD0020001u);
  EXPECT_EQ(Val(ChildIds(outer)), std::vector<uint32_t>({0xA0000001u}));  // the inner folder is not a child
  // The inner folder is not among the children of the outer one, so it can be found only by
  // scanning the flat block table.
  Block* inner = nullptr;
  for (uint64_t i = 0; i < l->inst->m_ppBlock->count; ++i)
    if (static_cast<uint32_t>(TableAt<Block>(l->inst->m_ppBlock, i)->id) == 0xD0020002u)
      inner = TableAt<Block>(l->inst->m_ppBlock, i);
  ASSERT_NE(Val(inner), nullptr);
  EXPECT_EQ(Val(ChildIds(inner)), std::vector<uint32_t>({0xA0000002u, 0xA0000003u}));
  Block* blks = nullptr;
  for (uint64_t i = 0; i < l->inst->m_ppBlock->count; ++i)
    if (TableAt<Block>(l->inst->m_ppBlock, i)->type == 0xD003) blks = TableAt<Block>(l->inst->m_ppBlock, i);
  ASSERT_NE(Val(blks), nullptr);
  // The expected order is not ascending, so it fixes the order of the list and not just its
  // members.
  EXPECT_EQ(Val(ChildIds(blks)), std::vector<uint32_t>({0xD0030400u, 0xD0030100u, 0xD0030600u, 0xD0030900u, 0xD0032000u,
                                                   0xD0032100u, 0xD0030C00u, 0xD0032200u}));
  EXPECT_STREQ(blks->children[0]->name, "证监会行业");
  EXPECT_STREQ(blks->children[0]->hiden, "p");
}

TEST(SysBlocks, ItemsWithoutAKnownTypeTakeNothing) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sysblocks_" + std::to_string(::getpid()));
  // Loads a whole tree and not a single file: the minimal tree is copied and only its block file
  // is overwritten, so a failure can come only from the blocks below.
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(CaseDir("min")))
    std::filesystem::copy_file(entry.path(), dir / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  std::ofstream(dir / "SysBlocks.xml") << Rules(R"(<Types>
      <Item id="1" name="no type"/>
      <Item type="BLKTYPE_NO_SUCH" id="2" name="unknown type"/>
      <Item type="BLKTYPE_FN_LINE" id="3" name="-"/>
      <Item type="BLKTYPE_ZXG" id="1" name="not mine" userself="01" market="sh,xx" securitytype="STOCK_A,NO_SUCH">
        <Exclude market="sz" comstatus="ST"/><Exclude market="sh" unistatus="MARGIN"/>
      </Item>
    </Types>)");
  auto l = Load(dir.string());
  // The files are deleted right after the load, so the checks below can rely only on what the
  // instance holds in memory.
  std::filesystem::remove_all(dir);
  ASSERT_NE(Val(l->inst), nullptr) << l->err.msg;
  // Of the four items, the one without a type and the one with an unknown type are dropped without
  // failing the load. The two kept items stand at the top level, so each is also a root.
  EXPECT_EQ(Val(l->inst->m_ppBlock->count), 2u);
  EXPECT_EQ(Val(l->inst->m_ppBlockTree->count), 2u);
  EXPECT_EQ(Val(l->inst->m_ppSelfBlockSec), nullptr);  // "01" is not "1"
  ASSERT_EQ(Val(l->inst->m_ppBlockSec->count), 1u);
  const BlockSecEntry* e = TableAt<BlockSecEntry>(l->inst->m_ppBlockSec, 0);
  // The id written in the file fills the low part and the type supplies the high part, so id 1 of
  // this type becomes 0xB0000001.
  EXPECT_EQ(Val(static_cast<uint32_t>(e->block->id)), 0xB0000001u);
  EXPECT_EQ(Val(e->block->hasRuleEntry), 1);
  // The unknown label xx still takes a place in the market list, so positions follow the attribute
  // as written.
  ASSERT_EQ(Val(e->rule->marketCount), 2);
  EXPECT_EQ(Val(e->rule->markets[1]->market), RuleMarketId("xx"));
  ASSERT_EQ(Val(e->rule->markets[0]->secTypeCount), 2);
  EXPECT_EQ(Val(e->rule->markets[0]->secTypes[1]), 255);  // unknown names keep the unknown id
  EXPECT_EQ(Val(e->rule->markets[0]->excludeComStatus), 0u);  // the Exclude of sz changes nothing
  // The exclusion for sh reaches only the matching market, and its status word becomes a bit in
  // the mask.
  EXPECT_EQ(Val(e->rule->markets[0]->excludeUniStatus), 0x1u);
}

TEST(SysBlocks, RuleBlocksOfTheSample) {
  auto l = Load(SampleXml());
  ASSERT_NE(Val(l->inst), nullptr) << l->err.msg;
  // Rules survive as block entries once the tables are reorganised.
  const BlockSecEntry* st = nullptr;
  for (uint64_t i = 0; i < l->inst->m_ppBlockSec->count; ++i) {
    auto* e = TableAt<BlockSecEntry>(l->inst->m_ppBlockSec, i);
    // Entries without a block are passed over before the id is read.
    if (e->block && static_cast<uint32_t>(e->block->id) == 0xA500010Eu) st = e;
  }
  ASSERT_NE(Val(st), nullptr);
  ASSERT_NE(Val(st->rule), nullptr);
  ASSERT_EQ(Val(st->rule->marketCount), 2);
  const ExcgSecRule* sh = st->rule->markets[0];
  EXPECT_EQ(Val(sh->market), 0x7368);
  ASSERT_EQ(Val(sh->secTypeCount), 3);
  EXPECT_EQ(Val(sh->secTypes[0]), 0x10);
  // Several status words are combined into one mask, here 0x8 and 0x10. Inclusions and exclusions
  // are held in separate masks.
  EXPECT_EQ(Val(sh->includeComStatus), 0x8u | 0x10u);
  EXPECT_EQ(Val(sh->excludeComStatus), 0x4u);
  EXPECT_STREQ(st->block->name, "风险警示股");
  // The user's own block has a self-block entry and no rule entry.
  ASSERT_NE(Val(l->inst->m_ppSelfBlockSec), nullptr);
  ASSERT_EQ(Val(l->inst->m_ppSelfBlockSec->count()), 1u);
  EXPECT_EQ(Val(static_cast<uint32_t>((*l->inst->m_ppSelfBlockSec)[0]->block->id)), 0xB0000000u);
  EXPECT_EQ(Val((*l->inst->m_ppSelfBlockSec)[0]->block->hasRuleEntry), 0);

  auto seven = Load(CaseDir("blocks_seven_markets"));
  ASSERT_NE(Val(seven->inst), nullptr) << seven->err.msg;
  EXPECT_EQ(Val(seven->err.code), 0);
  // Looks for the largest market list over all entries, since the limit must hold for each of
  // them. Five is the most found, and the load reports neither an error nor a warning about it.
  int32_t most = 0;
  for (uint64_t i = 0; i < seven->inst->m_ppBlockSec->count; ++i) {
    auto* e = TableAt<BlockSecEntry>(seven->inst->m_ppBlockSec, i);
    if (e->rule) most = std::max(most, e->rule->marketCount);
  }
  EXPECT_EQ(Val(most), 5);
}

TEST(RuleLoaders, TheMinimalTreeLoadsCleanly) {
  auto l = Load(CaseDir("min"));
  ASSERT_NE(Val(l->inst), nullptr) << l->err.msg;
  // Code 0 rules out warnings as well as errors, since warnings would make it positive. The other
  // tests build on this tree, so a failure here explains many of theirs.
  EXPECT_EQ(Val(l->err.code), 0) << l->err.msg;
  PPtrTable* sh = MarketEntries(l->inst, "sh");
  ASSERT_NE(Val(sh), nullptr);
  auto* stock = TableAt<MarketRuleEntry>(sh, 0);
  ASSERT_EQ(Val(stock->prefixCount), 2);
  EXPECT_STREQ(stock->prefixes[1].prefix, "sh688");
  // The same market is expected to be absent when a load stops early, so its presence shows that
  // reading went on past sh.
  EXPECT_NE(Val(MarketEntries(l->inst, "zj")), nullptr);
}

}  // namespace
