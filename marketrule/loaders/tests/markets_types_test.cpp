// Markets files, market types and sub-types files, the XML reading conventions and the fixed name
// tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "marketrule/core/tests/test_support.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/mr_xmlfile.h"
#include "marketrule/loaders/tests/file_loader_support.h"

namespace {

using mrfile::CaseDir;
using mrfile::Clear;
using mrfile::Loaded;
using mrfile::RunLoader;

// Returns a pointer into the table's own storage, not a copy. A load that grows the table can move
// the records, so fetch the pointer again after each load instead of keeping it.
MarketInfo* Market(CMRInstance* inst, size_t i) { return TableAt<MarketInfo>(inst->m_ppMarket, i); }

// Every per-market list refers to the live record of its market, in the same order.
void ExpectListsFollowMarkets(CMRInstance* inst) {
  // A failed ASSERT in a void helper only leaves the helper and the calling test runs on. These
  // two guard the loop below against a null table and against indexing past the shorter list.
  ASSERT_NE(inst->m_ppMarketSec, nullptr);
  ASSERT_EQ(inst->m_ppMarketSec->count, inst->m_ppMarket->count);
  // Compares addresses, not contents: a list still pointing at a record's former place would hold
  // the right label and yet be wrong.
  for (size_t i = 0; i < inst->m_ppMarket->count; ++i)
    EXPECT_EQ(mrtest::ByValue(TableAt<MarketSecList>(inst->m_ppMarketSec, i)->market), Market(inst, i)) << i;
}

TEST(MrMarkets, KitMarketsLoadWithTheirFields) {
  // Only these three data ids get their built-in loader; every other id and the driver steps run
  // as no-ops. The tables checked below are therefore filled by handle creation itself, with no
  // RunLoader call.
  Loaded l(mrfile::KitRuleDir(), {1, 3, 4});
  ASSERT_NE(mrtest::ByValue(l.inst), nullptr);
  // This is the error record that Loaded passed to the handle's creation, so a loader failure
  // during initialisation shows up here.
  ASSERT_EQ(mrtest::ByValue(l.err.code), 0) << l.err.msg;
  ASSERT_NE(mrtest::ByValue(l.inst->m_ppMarket), nullptr);
  ASSERT_EQ(mrtest::ByValue(l.inst->m_ppMarket->count), 8u);
  const char* labels[] = {"sh", "sz", "bj", "zj", "sq", "ds", "zs", "gq"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_STREQ(Market(l.inst, i)->marketlabel, labels[i]);
    // The id packs the first two label characters, the first one in the high byte: 's' is 0x73 and
    // 'h' is 0x68, which gives 0x7368 for "sh".
    EXPECT_EQ(mrtest::ByValue(Market(l.inst, i)->id), (labels[i][0] << 8) | labels[i][1]);
  }
  const MarketInfo* sh = Market(l.inst, 0);
  EXPECT_EQ(mrtest::ByValue(sh->id), 0x7368);
  EXPECT_STREQ(sh->ShorName, "上证");
  EXPECT_STREQ(sh->marketname, "上海证券交易所");
  EXPECT_EQ(mrtest::ByValue(sh->LabelLen), 2);
  EXPECT_EQ(mrtest::ByValue(sh->NameLen), 6);
  EXPECT_EQ(mrtest::ByValue(sh->TimeZone), 8);
  EXPECT_EQ(mrtest::ByValue(sh->FreeBidCallNum), 5);
  EXPECT_EQ(mrtest::ByValue(sh->MemberBidCallNum), 0);
  EXPECT_EQ(mrtest::ByValue(sh->IsLevel2), 1);
  EXPECT_EQ(mrtest::ByValue(sh->Region), 1);
  EXPECT_EQ(mrtest::ByValue(sh->isUser), 0);
  EXPECT_EQ(mrtest::ByValue(sh->isCustom), 0);
  EXPECT_EQ(mrtest::ByValue(Market(l.inst, 6)->NameLen), 5);
  ExpectListsFollowMarkets(l.inst);

  // The handle answers the market list from the same table.
  MRERRINF e;
  int32_t count = 0;
  size_t itemSize = 0;
  MarketInfo* list = l.h->GetMarketList(Clear(&e), &count, sizeof(MarketInfo), &itemSize);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(itemSize, sizeof(MarketInfo));
  // Pointer equality shows that the caller receives the table's first record itself. The returned
  // item size is the step from one record to the next.
  EXPECT_EQ(list, sh);

  // Types and sub-types resolve through the instance's lookups.
  EXPECT_EQ(l.inst->GetSecTypeId("FUTURES", 7), 0x50u);
  // An unknown name is answered with a marker, not an error: 255 for a type, 0xFFFF for an
  // extended type.
  EXPECT_EQ(l.inst->GetSecTypeId("NO_SUCH_TYPE", 12), 255u);
  EXPECT_EQ(l.inst->GetSecExTypeId("NO_SUCH_TYPE", 12), 0xFFFFu);
  const char* halted[] = {"HALTED", "ST"};
  // The mask is the OR of the bits of both names, 0x2 | 0x8 = 0xA.
  EXPECT_EQ(l.inst->GetComStatusMask(halted, 2), 0x2 | 0x8);
  ASSERT_NE(mrtest::ByValue(l.inst->m_ppSubTypes), nullptr);
  EXPECT_GT(mrtest::ByValue(l.inst->m_ppSubTypes->count), 0u);
  ASSERT_NE(mrtest::ByValue(l.inst->m_ppUniStatus), nullptr);
  EXPECT_GT(mrtest::ByValue(l.inst->m_ppUniStatus->count), 0u);
}

// Every malformed markets file of the kit, with its code, text and what stays loaded.
TEST(MrMarkets, EdgeCaseFiles) {
  struct Case {
    const char* dir;
    int32_t code;
    const char* message;  // "%s" stands for the path; null: not checked
    int markets;          // -1: no table
  };
  // Failures come in two kinds. A file that cannot be opened or parsed, or has the wrong root,
  // leaves no table. A bad label stops the load at that record but keeps the ones before it, hence
  // 1 market. A missing label is reported as empty text, so that message ends in a blank. A file
  // without any market succeeds and still makes no table.
  const Case cases[] = {
      {"min", 0, nullptr, 3},
      {"markets_bom", 0, nullptr, 3},
      {"markets_no_market", 0, nullptr, -1},
      {"markets_missing_numeric", 0, nullptr, 3},
      {"markets_missing_label", -1, "XML(%s) has error market label ", 1},
      {"markets_bad_label", -1, "XML(%s) has error market label shx", 1},
      {"markets_malformed", -1, "XML(%s) parse error at line 3, column 44: expected >", -1},
      {"markets_wrong_root", -1, "XML(%s) Could not find root node QMXStudio", -1},
      {"no_such_case", -1, "XML(%s) open failed", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // With an empty set every loader is a no-op, so the market table does not exist until
    // RunLoader fills it. Each case needs its own instance because LoadMarkets appends to a table
    // that is already there.
    Loaded l(CaseDir("min"), {});
    ASSERT_NE(l.inst, nullptr);
    std::string path = CaseDir(c.dir) + "/SysMarkets.xml";
    MRERRINF err;
    RunLoader(LoadMarkets, *l.inst, Clear(&err), path);
    EXPECT_EQ(err.code, c.code) << err.msg;
    if (c.message) {
      std::string want = c.message;
      // Each non-null message must contain "%s": otherwise find gives npos and replace throws.
      want.replace(want.find("%s"), 2, path);
      EXPECT_EQ(std::string(err.msg), want);
    }
    if (c.markets < 0) {
      // A count of -1 asks for a null table pointer, which is not the same as a table with zero
      // records.
      EXPECT_EQ(l.inst->m_ppMarket, nullptr);
    } else {
      ASSERT_NE(l.inst->m_ppMarket, nullptr);
      EXPECT_EQ(l.inst->m_ppMarket->count, static_cast<uint64_t>(c.markets));
      ExpectListsFollowMarkets(l.inst);
    }
  }
  // The truncated file reports the parser's error at the end of the data (line 3).
  Loaded l(CaseDir("min"), {});
  MRERRINF err;
  std::string path = CaseDir("markets_truncated") + "/SysMarkets.xml";
  RunLoader(LoadMarkets, *l.inst, Clear(&err), path);
  EXPECT_EQ(err.code, -1);
  // rfind with position 0 tests for a prefix, so the column and the parser's own wording after it
  // stay open.
  EXPECT_EQ(std::string(err.msg).rfind("XML(" + path + ") parse error at line 3, column ", 0), 0u) << err.msg;
}

TEST(MrMarkets, MissingNumericAttributesReadAsZero) {
  Loaded l(CaseDir("min"), {});
  MRERRINF err;
  RunLoader(LoadMarkets, *l.inst, Clear(&err), CaseDir("markets_missing_numeric") + "/SysMarkets.xml");
  ASSERT_EQ(err.code, 0);
  const MarketInfo* sh = Market(l.inst, 0);
  EXPECT_STREQ(sh->marketlabel, "sh");
  // The label "sh" has two characters, yet the length is 0: the field is not worked out from the
  // label when its attribute is missing.
  EXPECT_EQ(mrtest::ByValue(sh->LabelLen), 0);
  // The field is a flag, so the text "2" is stored as 1 and not as 2.
  EXPECT_EQ(sh->IsLevel2, 1);  // "2"
  // Text that starts with a non-digit gives 0; the 8 behind the "x" is not picked up.
  EXPECT_EQ(sh->TimeZone, 0);  // "x8"
}

// The user file appends after the system markets, growing the full table; the lists and the inner
// records of securities registered before the growth follow the moved records.
TEST(MrMarkets, UserMarketsAppendAndPointersFollowGrowth) {
  Loaded l(CaseDir("min"), {});
  MRERRINF err;
  RunLoader(LoadMarkets, *l.inst, Clear(&err), CaseDir("min") + "/SysMarkets.xml");
  ASSERT_EQ(err.code, 0);
  // The rest of the test depends on this: with 3 records in 3 places, the next append has to grow
  // the table.
  ASSERT_EQ(l.inst->m_ppMarket->capacity, 3u);
  ASSERT_TRUE(l.inst->AllocSecTables(16));
  // The security must be registered between the two loads, so that its inner record holds a
  // pointer taken before the growth. The prefix "sh" ties it to record 0.
  SecInfoInner* inner = l.inst->AddSecurity("sh600000", 8);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->marketCount, 1u);
  ASSERT_EQ(inner->markets[0], Market(l.inst, 0));

  // A second call of the same loader on the same instance adds to the table: 3 system markets and
  // 2 user markets make 5, in a table grown from 3 to 6 places.
  RunLoader(LoadMarkets, *l.inst, Clear(&err), CaseDir("markets_user") + "/UsrMarkets.xml");
  ASSERT_EQ(err.code, 0) << err.msg;
  ASSERT_EQ(l.inst->m_ppMarket->count, 5u);
  EXPECT_EQ(l.inst->m_ppMarket->capacity, 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Market(l.inst, i)->isUser, 0);
  const MarketInfo* zd = Market(l.inst, 3);
  EXPECT_STREQ(zd->marketlabel, "zd");
  EXPECT_EQ(mrtest::ByValue(zd->id), 0x7A64);
  EXPECT_EQ(zd->isCustom, 1);
  EXPECT_EQ(zd->isUser, 1);
  EXPECT_STREQ(zd->ShorName, "自定义");
  // A user market may repeat a system label. It becomes a record of its own with the same id
  // 0x7368, and the system "sh" stays at index 0.
  const MarketInfo* userSh = Market(l.inst, 4);
  EXPECT_EQ(userSh->id, 0x7368);
  EXPECT_EQ(userSh->isUser, 1);
  EXPECT_EQ(userSh->isCustom, 0);
  ExpectListsFollowMarkets(l.inst);
  // The security must point at the present address of record 0, neither at the storage used before
  // the growth nor at the user's "sh" in record 4.
  EXPECT_EQ(inner->markets[0], Market(l.inst, 0));
}

// Texts: cut to their fields at a character boundary, child text as written with the predefined
// entities decoded (so a name the user-file writer escaped reads back unchanged), a ShorName
// attribute not read, four-character labels cut to three.
TEST(MrMarkets, TextFieldRules) {
  mrtest::TempDir dir;
  std::string path = dir.sub("SysMarkets.xml");
  // The first market carries ShorName both as attribute and as child, and a 70-character name. The
  // second has a short name of 10 + 14 x 3 = 52 bytes. The third has the label that ends the load,
  // so it must come last.
  std::ofstream(path) << "<QMXStudio>\n"
                         "<Market marketlabel=\"s&amp;\" ShorName=\"attr\" marketname=\""
                      << std::string(70, 'n') << "\"><ShorName> A&amp;B &lt;x&gt; </ShorName></Market>\n"
                      << "<Market marketlabel=\"sz\"><ShorName>" << std::string(10, 'x') << "深圳证券交易所深圳证券交易所"
                      << "</ShorName></Market>\n"
                      << "<Market marketlabel=\"shxx\"/>\n</QMXStudio>\n";
  // Binary mode keeps the "\r\n" bytes as written on platforms that translate line ends in text
  // mode.
  std::ofstream(dir.sub("crlf.xml"), std::ios::binary)
      << "<QMXStudio>\r\n<Market marketlabel=\"sh\"><ShorName>a\r\nb</ShorName></Market>\r\n</QMXStudio>\r\n";
  Loaded l(mrfile::CaseDir("min"), {});
  MRERRINF err;
  RunLoader(LoadMarkets, *l.inst, Clear(&err), dir.sub("crlf.xml"));
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_STREQ(Market(l.inst, 0)->ShorName, "a\nb");  // line ends read as in text mode
  // Empties the instance for the second file. Without this the new markets would be appended
  // behind the first one and the indexes below would be off by one. The per-market list keeps its
  // table and only restarts its count, so that both counts agree again.
  ReleaseTable(l.inst->m_ppMarket);
  l.inst->m_ppMarket = nullptr;
  l.inst->m_ppMarketSec->count = 0;

  RunLoader(LoadMarkets, *l.inst, Clear(&err), path);
  EXPECT_EQ(err.code, -1);
  // The label "shxx" is already cut to three characters when it is reported. The two markets
  // before it stay loaded.
  EXPECT_EQ(std::string(err.msg), "XML(" + path + ") has error market label shx");
  ASSERT_EQ(l.inst->m_ppMarket->count, 2u);
  const MarketInfo* a = Market(l.inst, 0);
  EXPECT_STREQ(a->marketlabel, "s&");
  // The id is built from the decoded label: 's' is 0x73 and '&' is 0x26, giving 0x7326.
  EXPECT_EQ(a->id, ('s' << 8) | '&');
  EXPECT_STREQ(a->ShorName, " A&B <x> ");
  // Of the 70 characters 63 remain, since the terminator needs a place too.
  EXPECT_EQ(std::string(a->marketname), std::string(63, 'n'));
  // 10 + 3 x 7 = 31 bytes fit; the eighth character would not.
  EXPECT_EQ(std::string(Market(l.inst, 1)->ShorName), std::string(10, 'x') + "深圳证券交易所");
}

TEST(MrMarkets, ParseErrorPositionAndNesting) {
  mrtest::TempDir dir;
  std::string path = dir.sub("x.xml");
  // The attribute value lacks quotes. Columns count from 1, so in the third line "a" is at 11, "="
  // at 12 and the offending "b" at 13.
  std::ofstream(path) << "<QMXStudio>\n  <Market>\n  <Market a=b/>\n</QMXStudio>\n";
  MrXmlFile file;
  MRERRINF err;
  EXPECT_FALSE(file.Open(Clear(&err), path.c_str()));
  EXPECT_EQ(err.code, -1);
  EXPECT_EQ(std::string(err.msg).rfind("XML(" + path + ") parse error at line 3, column 13: ", 0), 0u) << err.msg;

  // A file nested far deeper than any rule file is refused before the recursive parser runs.
  std::string deep = "<QMXStudio>";
  // None of these elements is closed, so an ordinary parse would fail as well; the message text is
  // what shows that the depth guard refused the file.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  std::ofstream(path, std::ios::trunc) << deep;
  EXPECT_FALSE(file.Open(Clear(&err), path.c_str()));
  EXPECT_EQ(err.code, -1);
  EXPECT_NE(std::string(err.msg).find("nested too deeply"), std::string::npos) << err.msg;
}

// The depth guard reads tags as the parser does: a quote inside an element name, or after an
// attribute's "=", must not hide the tags behind it.
TEST(MrMarkets, NestingGuardCountsEveryTagTheParserOpens) {
  mrtest::TempDir dir;
  std::string path = dir.sub("deep.xml");
  MrXmlFile file;
  MRERRINF err;
  // Each string opens exactly one element. In the last one the '>' and the single quote lie inside
  // a double-quoted value, so the tag ends only at its final '>'.
  for (const char* tag : {"<a>", "<a'>", "<a\">", "<a='>", "<a b='x'>", "<a b = \"x>'\" >"}) {
    std::string deep = "<QMXStudio>";
    for (int i = 0; i < 100000; ++i) deep += tag;
    std::ofstream(path, std::ios::trunc) << deep;
    EXPECT_FALSE(file.Open(Clear(&err), path.c_str())) << tag;
    EXPECT_EQ(err.code, -1) << tag;
    EXPECT_EQ(std::string(err.msg), "XML(" + path + ") parse error: elements nested too deeply (more than " +
                                        std::to_string(kMrXmlMaxDepth) + " levels)")
        << tag;
  }
  // Quoted '>' and '<' in values and empty elements do not count: nesting at the cap still parses.
  std::string ok = "<QMXStudio>";
  // The root is level 1 and the loop adds kMrXmlMaxDepth - 1 more, which reaches the cap exactly.
  // The empty elements inside the innermost <a> would lie one level beyond it, so the file parses
  // only if they are left out of the count.
  for (int i = 1; i < kMrXmlMaxDepth; ++i) ok += "<a v='>' w=\"<b>\"><e/><f x='</a>'/>";
  for (int i = 1; i < kMrXmlMaxDepth; ++i) ok += "</a>";
  ok += "</QMXStudio>";
  std::ofstream(path, std::ios::trunc) << ok;
  EXPECT_TRUE(file.Open(Clear(&err), path.c_str())) << err.msg;
}

TEST(MrTypes, HexIdsAndEmptyNames) {
  Loaded l(CaseDir("min"), {});
  MRERRINF err;
  RunLoader(LoadMarketTypes, *l.inst, Clear(&err), CaseDir("types_hex_ids") + "/MarketTypes.xml");
  ASSERT_EQ(err.code, 0) << err.msg;
  ASSERT_NE(l.inst->m_ppMarketType, nullptr);
  ASSERT_EQ(l.inst->m_ppMarketType->count, 8u);
  auto item = [&](size_t i) { return TableAt<TypeNameItem>(l.inst->m_ppMarketType, i); };
  // 2147483648 is 0x80000000, the top bit of 32, so ids have to be read as unsigned.
  EXPECT_EQ(item(3)->Id, 2147483648u);
  EXPECT_EQ(item(4)->Id, 17u);
  EXPECT_EQ(item(5)->Id, 0u);
  EXPECT_STREQ(item(6)->Name, "");
  EXPECT_STREQ(item(6)->CnName, "无名称");
  EXPECT_STREQ(item(0)->CnName, "A股主板");
  EXPECT_EQ(l.inst->GetSecTypeId("FUTURES", 7), 0x50u);
  // Item 6 has an empty name, but a lookup of the empty name must not find it and answers
  // "unknown".
  EXPECT_EQ(l.inst->GetSecTypeId("", 0), 255u);
  // One run of the loader fills both the type table and the extended type table.
  ASSERT_NE(l.inst->m_ppMarketTypeEx, nullptr);
  EXPECT_EQ(l.inst->GetSecExTypeId("STAR_BOARD", 10), 2u);

  // Wrong root: the reading message, no table.
  Loaded l2(CaseDir("min"), {});
  // Clear zeroes the error record before each run, so the code and text checked below come from
  // this call and not from the earlier load.
  RunLoader(LoadMarketSubTypes, *l2.inst, Clear(&err), CaseDir("markets_wrong_root") + "/SysMarkets.xml");
  EXPECT_EQ(err.code, -1);
  EXPECT_NE(std::string(err.msg).find("Could not find root node QMXStudio"), std::string::npos);
  EXPECT_EQ(l2.inst->m_ppComStatus, nullptr);
}

// A missing section makes no table and sets no error; the other sections still load.
TEST(MrTypes, MissingSectionIsNoError) {
  mrtest::TempDir dir;
  std::string path = dir.sub("MarketSubTypes.xml");
  std::ofstream(path) << "<QMXStudio><SubTypes><SubType Id=\"0x0101\" Name=\"A\"/><SubType Id=\"0x02\" Name=\"B\"/>"
                         "</SubTypes><ComStatus/></QMXStudio>";
  Loaded l(CaseDir("min"), {});
  MRERRINF err;
  RunLoader(LoadMarketSubTypes, *l.inst, Clear(&err), path);
  EXPECT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(l.inst->m_ppUniStatus, nullptr);
  // An empty section differs from a missing one: <ComStatus/> makes a table with no records, while
  // the absent section leaves its pointer null.
  ASSERT_NE(l.inst->m_ppComStatus, nullptr);
  EXPECT_EQ(l.inst->m_ppComStatus->count, 0u);
  EXPECT_EQ(l.inst->GetSubTypeId("A", 1), 0x101u);
  EXPECT_EQ(l.inst->GetSubTypeId("C", 1), 0xFFFFu);
  const char* names[] = {"LISTED"};
  // The lookup has to cope with the null table and answers with an empty mask.
  EXPECT_EQ(l.inst->GetUniStatusMask(names, 1), 0);
}

TEST(MrNameTables, HexAndFixedTables) {
  struct HexCase {
    const char* text;
    uint32_t value;
  };
  for (const HexCase& c : {HexCase{"0x1F", 31}, HexCase{"0X10", 16}, HexCase{"1F", 0}, HexCase{"10", 0},
                           HexCase{"0x80000000", 0x80000000u}, HexCase{"0xffffffff", 0xffffffffu},
                           HexCase{"0x", 0}, HexCase{"", 0}, HexCase{"zz0a", 10}})
    EXPECT_EQ(HexToUInt(c.text, 2), c.value) << c.text;

  struct NameCase {
    int32_t (*fn)(const char*, size_t);
    const char* text;
    int32_t value;
  };
  // Names must match in full and in case: POOL and POOLS have different values, and "blktype_zxg"
  // is unknown. The answer for an unknown name depends on the function: -1 for blocks, 4 for
  // sessions, 99 for events and currencies.
  const NameCase cases[] = {
      {BlockTypeOf, "BLKTYPE_FN_POOLS", 0xD004}, {BlockTypeOf, "BLKTYPE_FN_POOL", 0xD011},
      {BlockTypeOf, "BLKTYPE_ZXG1", 176},        {BlockTypeOf, "blktype_zxg", -1},
      {BlockTypeOf, "BLKTYPE_FN_INFBLKS", 0xD1}, {BlockTypeOf, "BLKTYPE_TDX_HY1", 1},
      {BlockTypeOf, "", -1},                     {SessionTypeOf, "opening", 1},
      {SessionTypeOf, "last_day", 5},            {SessionTypeOf, "", 4},
      {SessionTypeOf, "night", 4},               {EventOf, "Regular", 0},
      {EventOf, "First_Five_Days", 13},          {EventOf, "", 99},
      {CurrencyOf, "USDX", 1},                   {CurrencyOf, "EUR", 99},
      {CurrencyOf, "HKD", 2},
  };
  for (const NameCase& c : cases) EXPECT_EQ(c.fn(c.text, std::strlen(c.text)), c.value) << c.text;
  // The length bounds the text: a prefix cut short matches nothing.
  EXPECT_EQ(BlockTypeOf("BLKTYPE_ZXG", 7), -1);
}

TEST(MrXmlHelpers, TextBeforeAndTableSort) {
  EXPECT_EQ(TextBefore("sh600000.SH", '.'), "sh600000");
  // Without the separator the whole text is returned.
  EXPECT_EQ(TextBefore("sh600000", '.'), "sh600000");
  EXPECT_EQ(TextBefore("", '.'), "");

  PPtrTable* t = CreateTable("t", 4, 8, std::malloc, std::free);
  // An item is 8 bytes, so strcpy is limited to 7 characters and the terminator; the longest text
  // here has 6. NewItem, SortTableItems and TableItem must all be given this size.
  for (const char* s : {"sz0001", "sh6000", "sh600", "a"}) std::strcpy(reinterpret_cast<char*>(NewItem(t, 8)), s);
  SortTableItems(t, 8, CompareText);
  // A text that is the beginning of another sorts first, so "sh600" comes before "sh6000".
  const char* want[] = {"a", "sh600", "sh6000", "sz0001"};
  for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(reinterpret_cast<char*>(TableItem(t, i, 8)), want[i]);
  ReleaseTable(t);
}

}  // namespace
