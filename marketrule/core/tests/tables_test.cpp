// Tables and containers, the post-processing of the load driver and the registration helpers.
#include <gtest/gtest.h>

#include "marketrule/core/tests/test_support.h"

namespace {

using namespace mrtest;

// A table is one block: the items start 48 bytes after its header. NewItem therefore returns null
// at full capacity instead of moving the block, and AppendGrow hands back a second table beside
// the new item. Old and new table are separate blocks, so each needs its own ReleaseTable.
TEST(MrTables, CreateNewItemAndGrow) {
  PPtrTable* empty = CreateTable("t0", 0, 134, std::malloc, std::free);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->items, reinterpret_cast<uint8_t*>(empty) + 48);
  EXPECT_EQ(NewItem(empty, 134), nullptr);
  // Doubling would leave a capacity of 0 at 0, so growing an empty table gives room for one item.
  // Further down a capacity of 4 becomes 8.
  auto [grown1, item1] = AppendGrow(empty, 134);
  ASSERT_NE(grown1, nullptr);
  EXPECT_EQ(grown1->capacity, 1u);
  EXPECT_EQ(grown1->count, 1u);
  EXPECT_EQ(item1, grown1->items);
  ReleaseTable(empty);
  ReleaseTable(grown1);

  PPtrTable* t = CreateTable("t4", 4, 134, std::malloc, std::free);
  for (int i = 0; i < 4; ++i) {
    uint8_t* it = NewItem(t, 134);
    ASSERT_NE(it, nullptr);
    it[0] = static_cast<uint8_t>(i + 1);
  }
  EXPECT_EQ(NewItem(t, 134), nullptr);
  // Index 4 equals the count, so it lies one past the last item and gives null.
  EXPECT_EQ(ItemAt(t, 4, 134), nullptr);
  auto [grown, fifth] = AppendGrow(t, 134);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->capacity, 8u);
  EXPECT_EQ(grown->count, 5u);
  // The item size is passed on each call, and item i sits at items + i * size. The fifth item is
  // thus at byte 4 * 134 = 536, and a different size would address other bytes.
  EXPECT_EQ(fifth, grown->items + 4 * 134);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(grown->items[i * 134], i + 1);
  EXPECT_EQ(t->items[0], 1);  // the old block stays valid until the caller releases it
  ReleaseTable(t);
  ReleaseTable(grown);

  // A size that overflows is refused, not wrapped.
  EXPECT_EQ(CreateTable("huge", SIZE_MAX / 8, 800012, std::malloc, std::free), nullptr);
}

// BasePPtr grows in place behind the same object, so callers need not swap a pointer as they must
// with AppendGrow. Its step differs too: five pushes into room for 4 end at capacity 12, where a
// PPtrTable of 4 goes to 8.
TEST(MrTables, BasePPtrGrowsWithoutOverflow) {
  BasePPtr<SecInfo*> p("ppSecInfo", 4, std::malloc, std::free, false);
  SecInfo s[5];
  for (auto& x : s) EXPECT_TRUE(p.Push(&x));
  EXPECT_EQ(p.capacity(), 12u);
  EXPECT_EQ(p.count(), 5u);
  EXPECT_EQ(p[4], &s[4]);
  BasePPtr<SecInfo*> zero("zero", 0, std::malloc, std::free, false);
  EXPECT_TRUE(zero.Push(&s[0]));
  EXPECT_EQ(zero.capacity(), 1u);
  EXPECT_EQ(zero[0], &s[0]);
  // Owning containers free their elements.
  long frees0 = g_frees;
  {
    // The last argument makes the container own its elements. They have to come from the allocator
    // that matches the free function given here, and the inner scope ends so that the destructor
    // has run before the counter is read.
    BasePPtr<void*> own("own", 2, CountingMalloc, CountingFree, true);
    own.Push(CountingMalloc(8));
    own.Push(CountingMalloc(8));
  }
  EXPECT_EQ(g_frees - frees0, 3);  // two elements and the array
}

TEST(MrTables, FinanceRowsSortNewestFirstPerCode) {
  PPtrTable* t = CreateTable("m_ppFinanceCoreBS", 5, 440, std::malloc, std::free);
  struct Row {
    const char* code;
    int32_t period, ann, pairing;
  };
  // The input is shuffled so that each sort key decides some pair: code ascending, then period
  // descending, then announcement date descending. The two sh600000 rows for 202312 differ in
  // announcement date, so 20240401 must come before 20240301.
  const Row rows[] = {{"sz000002", 202312, 20240301, 0},
                      {"sh600000", 202306, 20230801, 0},
                      {"sh600000", 202312, 20240301, 1},
                      {"sh600000", 202312, 20240401, 0},
                      {"sh000001", 202303, 20230401, 0}};
  for (const auto& r : rows) {
    // Only the header at the front of the 440-byte row is filled, since the sort keys lie there.
    auto* h = reinterpret_cast<FinanceRowHeader*>(NewItem(t, 440));
    std::strcpy(h->sec_code, r.code);
    h->rpt_period = r.period;
    h->ann_date = r.ann;
    h->pairing_rpt = r.pairing;
  }
  SortFinanceRows(t, 440);
  const Row expect[] = {{"sh000001", 202303, 20230401, 0},
                        {"sh600000", 202312, 20240401, 0},
                        {"sh600000", 202312, 20240301, 1},
                        {"sh600000", 202306, 20230801, 0},
                        {"sz000002", 202312, 20240301, 0}};
  for (int i = 0; i < 5; ++i) {
    auto* h = reinterpret_cast<FinanceRowHeader*>(TableItem(t, i, 440));
    EXPECT_STREQ(h->sec_code, expect[i].code);
    EXPECT_EQ(h->rpt_period, expect[i].period);
    EXPECT_EQ(h->ann_date, expect[i].ann);
  }
  ReleaseTable(t);
}

TEST(MrTables, TextHelpers) {
  // An empty field between separators is kept, but the one after a trailing separator is not, so
  // "a,,b," gives three fields and not four.
  EXPECT_EQ(SplitFields("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitFields("", ',').empty());
  // CompareText acts as a strict less-than: a text sorts before a longer one that it begins.
  EXPECT_TRUE(CompareText("ab", "abc"));
  EXPECT_FALSE(CompareText("abc", "ab"));

  CodePrefixRule sh{"sh6", 8};
  CodePrefixRule longer{"sh60000x9", 8};
  // A rule holds a prefix and a full code length. Case is ignored in the prefix, but the length
  // must agree: "sh60000" begins with "sh6" and still fails, having 7 characters where the rule
  // wants 8.
  EXPECT_TRUE(MatchCodeList(&sh, 1, "SH600000", 8));
  EXPECT_FALSE(MatchCodeList(&sh, 1, "sh60000", 7));
  CodePrefixRule six{"SHa", 6};
  // The order of the rules matters. "SHa" matches "sha123" when alone, but here a 7-character
  // prefix stands before it and the code has only 6 characters, so the second rule is not reached.
  CodePrefixRule sevenFirst[] = {{"shabcde", 6}, six};
  EXPECT_TRUE(MatchCodeList(&six, 1, "sha123", 6));
  EXPECT_FALSE(MatchCodeList(sevenFirst, 2, "sha123", 6));  // the scan ends at the longer prefix
  (void)longer;
}

// An instance with tables made by hand, for the driver's post-processing and the helpers.
struct Bare {
  // Members are built in this order and destroyed in reverse after the destructor body. The
  // loaders and the data tree therefore exist before the handle is made and outlast its Destroy
  // call.
  ScopedTestLoaders loaders;
  DataTree tree{true};
  IMrHandle* h = nullptr;
  CMRInstance* inst = nullptr;
  MRERRINF err{};
  explicit Bare(int32_t appType = 0) {
    INITREQ req = tree.Request();
    h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), appType, std::malloc, std::free);
    MRERRINF e;
    // The instance is obtained from the handle and is not released separately; it must not be used
    // after the Bare object ends.
    inst = h->GetInstance(Clear(&e));
  }
  ~Bare() { h->Destroy(1); }
};

TEST(MrTables, AllocTableKeepsAnExistingTable) {
  Bare b;
  ASSERT_NE(b.inst, nullptr);
  MRERRINF e;
  ASSERT_TRUE(b.inst->AllocTable(Clear(&e), &b.inst->m_ppTradeDay, "m_ppTradeDay", 10, 5));
  PPtrTable* first = b.inst->m_ppTradeDay;
  // A slot that already holds a table counts as success, and the new size is ignored: the capacity
  // stays 10, not 1000. Callers that need more room have to grow the table themselves.
  EXPECT_TRUE(b.inst->AllocTable(Clear(&e), &b.inst->m_ppTradeDay, "m_ppTradeDay", 1000, 5));
  EXPECT_EQ(b.inst->m_ppTradeDay, first);
  EXPECT_EQ(first->capacity, 10u);
  // A table that cannot be allocated leaves the slot empty and says so.
  PPtrTable* slot = nullptr;
  // SIZE_MAX / 2 items of 8356 bytes exceed size_t, so the request fails before any sensible block
  // could be made.
  EXPECT_FALSE(b.inst->AllocTable(Clear(&e), &slot, "m_ppBlock", SIZE_MAX / 2, 8356));
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(e.code, -1);
  // rfind with position 0 tests only the start of the message, which carries the table's name; the
  // text after it is left open.
  EXPECT_EQ(std::string(e.msg).rfind("NOMEMORY(m_ppBlock, ", 0), 0u) << e.msg;
}

TEST(MrTables, RegistrationHelpers) {
  Bare b;
  CMRInstance& inst = *b.inst;
  EXPECT_EQ(inst.RegisterSecurity(0x7368, "sh600000", "浦发银行", 1, 0), nullptr);  // no list date
  SecInfoInner* a = inst.RegisterSecurity(0x7368, "sh600000", nullptr, 1, 19991110);
  ASSERT_NE(a, nullptr);
  // Without a name the code itself serves as the name.
  EXPECT_STREQ(a->security->name, "sh600000");
  // The refused registration above used up no index, so the first accepted security gets 0.
  EXPECT_EQ(a->security->index, 0u);
  EXPECT_EQ(inst.FindSecInner("SH600000", 8), a);
  EXPECT_EQ(inst.FindSecInner("sh6000001", 8), a);  // length bounds the code
  EXPECT_EQ(inst.FindSecInner("s", 1), nullptr);

  int payload = 0;
  // Binding data to an unknown code registers it first. The market id is built from the first two
  // characters as written, high byte first: "SH" gives 0x5348, while "sh" would be 0x7368. The
  // lookup below ignores case and finds the security either way.
  SecInfo* bound = inst.BindSecData(&payload, "SH600036", 8, kSlotBaseFinData, 1);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->MarketId, 0x5348u);
  EXPECT_EQ(inst.FindSecInner("sh600036", 8)->data[kSlotBaseFinData], &payload);
  // For a code already registered, binding returns the existing security and adds no second one.
  EXPECT_EQ(inst.BindSecData(&payload, "sh600000", 8, 5, 1), a->security);

  // A failed type lookup returns the largest value of its width, 255 or 0xffff, so these values
  // cannot serve as real ids.
  EXPECT_EQ(inst.GetSecTypeId("", 0), 255u);
  EXPECT_EQ(inst.GetSubTypeId("x", 1), 0xffffu);
  EXPECT_EQ(inst.GetMiscTypeId("x", 1), 255u);
  MRERRINF e;
  ASSERT_TRUE(inst.AllocTable(Clear(&e), &inst.m_ppComStatus, "m_ppComStatus", 2, sizeof(TypeNameItem)));
  auto* st = reinterpret_cast<TypeNameItem*>(NewItem(inst.m_ppComStatus, sizeof(TypeNameItem)));
  st->Id = 4;
  std::strcpy(st->Name, "ST");
  const char* names[] = {"ST", "ST", "none"};
  // Each status sets bit Id - 1, so Id 4 gives 1 << 3 = 8. The repeated "ST" sets the same bit
  // again and the unknown "none" adds nothing.
  EXPECT_EQ(inst.GetComStatusMask(names, 3), 8);
  EXPECT_EQ(inst.GetUniStatusMask(names, 3), 0);
}

TEST(MrTables, FuturesCodesAreLookedUpByProductAndMonth) {
  Bare b(2);
  CMRInstance& inst = *b.inst;
  ASSERT_NE(inst.RegisterSecurity(0x7371, "sqcu05", "铜05", 80, 20200101), nullptr);
  ASSERT_NE(inst.RegisterSecurity(0x7A73, "zsSR05", "白糖05", 80, 20200101), nullptr);
  ASSERT_NE(inst.RegisterSecurity(0x7371, "sqcuL8", "铜连续", 80, 20200101), nullptr);
  // Futures are registered by product and month without the year. The lookup drops the year
  // digits, whether two or one: "sqcu2405" leads to "sqcu05" and "zsSR405" to "zsSR05". A code
  // such as "sqcuL8", which has no month digits, is found as it stands.
  EXPECT_NE(inst.FindSecInner("sqcu2405", 8), nullptr);
  EXPECT_NE(inst.FindSecInner("zsSR405", 7), nullptr);
  EXPECT_NE(inst.FindSecInner("sqcuL8", 6), nullptr);
}

TEST(MrTables, ReorganizeAndSortBlocks) {
  Bare b;
  CMRInstance& inst = *b.inst;
  MRERRINF e;
  SecInfoInner* s0 = inst.RegisterSecurity(0x7368, "sh600000", nullptr, 1, 20000101);
  SecInfoInner* s1 = inst.RegisterSecurity(0x7368, "sh600001", nullptr, 1, 20000101);
  SecInfoInner* s2 = inst.RegisterSecurity(0x7368, "sh600002", nullptr, 1, 20000101);
  ASSERT_TRUE(s0 && s1 && s2);
  ASSERT_TRUE(inst.AllocTable(Clear(&e), &inst.m_ppBlock, "m_ppBlock", 3, sizeof(Block)));
  ASSERT_TRUE(inst.AllocTable(Clear(&e), &inst.m_ppBlockSec, "m_ppBlockSec", 2, sizeof(BlockSecEntry)));
  ASSERT_TRUE(inst.AllocTable(Clear(&e), &inst.m_ppBlockSecTmp, "m_ppBlockSecTmp", 3, sizeof(BlockSecTmp)));
  const int32_t ids[] = {static_cast<int32_t>(0xa500021f), 0x10, static_cast<int32_t>(0xa500011f)};
  for (int k = 0; k < 3; ++k) {
    auto* blk = reinterpret_cast<Block*>(NewItem(inst.m_ppBlock, sizeof(Block)));
    blk->id = ids[k];
    auto* tmp = reinterpret_cast<BlockSecTmp*>(NewItem(inst.m_ppBlockSecTmp, sizeof(BlockSecTmp)));
    tmp->block = blk;
    tmp->members = new BasePPtr<SecInfo*>("ppSecInfo", 1, std::malloc, std::free, false);
    // The members go in with the higher index first, so the ascending order checked later must
    // come from the code under test. The list does not own the securities it points to.
    tmp->members->Push(s2->security);
    tmp->members->Push(s0->security);
    tmp->weights = CreateTable("ppSecsWeights", 1, sizeof(SecWeight), std::malloc, std::free);
    auto* w = reinterpret_cast<SecWeight*>(NewItem(tmp->weights, sizeof(SecWeight)));
    w->security = s2->security;
    // The weight marks the block it was made for: 100000 for the first, 200000 for the second. The
    // check after sorting can thus tell that weights moved along with their block.
    w->weight = 100000 * (k + 1);
  }
  Clear(&e);
  inst.ReorganizeBlockData(&e);
  // Three blocks, room for two: the third is reported, not dropped silently.
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(std::strstr(e.msg, "m_ppBlockSec"), nullptr);
  // Reorganizing consumes the temporary table, and the slot is null afterwards even though one
  // block did not fit.
  EXPECT_EQ(inst.m_ppBlockSecTmp, nullptr);
  inst.SortBlockSec();
  ASSERT_EQ(inst.m_ppBlockSec->count, 2u);
  auto* e0 = TableAt<BlockSecEntry>(inst.m_ppBlockSec, 0);
  auto* e1 = TableAt<BlockSecEntry>(inst.m_ppBlockSec, 1);
  // Blocks are ordered by id as an unsigned number. Compared as int32_t, 0xa500021f would be
  // negative and come before 0x10.
  EXPECT_EQ(e0->block->id, 0x10);
  EXPECT_EQ(static_cast<uint32_t>(e1->block->id), 0xa500021fu);
  ASSERT_EQ(e1->memberCount, 2u);
  EXPECT_EQ(e1->members[0], s0->security);  // ordered by security index
  EXPECT_EQ(e1->members[1], s2->security);
  // Weights have their own count. Here two members share one weight, so a member's position must
  // not be used as an index into the weights.
  ASSERT_EQ(e1->weightCount, 1u);
  EXPECT_EQ(e1->weights[0].weight, 100000);

  // AppType 6's futures list takes the members of the futures blocks found.
  Clear(&e);
  // The futures list is built from the sorted block entries, so it has to run after
  // ReorganizeBlockData and SortBlockSec.
  inst.BuildFuturesList(&e);
  ASSERT_NE(inst.m_ppSecInfoFutures, nullptr);
  ASSERT_EQ(inst.m_ppSecInfoFutures->count, 2u);
  EXPECT_STREQ(TableAt<SecInfo>(inst.m_ppSecInfoFutures, 0)->code, "sh600000");
}

TEST(MrTables, FinanceAndFundBinding) {
  Bare b;
  CMRInstance& inst = *b.inst;
  MRERRINF e;
  SecInfoInner* s = inst.RegisterSecurity(0x7368, "sh600000", nullptr, 1, 20000101);
  ASSERT_TRUE(inst.AllocTable(Clear(&e), &inst.m_ppFinanceCoreBS, "m_ppFinanceCoreBS", 3, 440));
  for (const char* code : {"sh600000", "sh600000", "sz999999"}) {
    auto* h = reinterpret_cast<FinanceRowHeader*>(NewItem(inst.m_ppFinanceCoreBS, 440));
    std::strcpy(h->sec_code, code);
  }
  inst.BindFinanceData();
  // A group is only a pointer to the first row and a count, so rows of one code must lie next to
  // each other. The pointer leads into the table's own block, and replacing that table later would
  // leave the group behind.
  auto* g = static_cast<SecDataGroup*>(s->data[kSlotFinanceCoreBS]);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->count, 2);
  EXPECT_EQ(g->first, inst.m_ppFinanceCoreBS->items);
  EXPECT_EQ(inst.FindSecInner("sz999999", 8), nullptr);  // unknown codes get no group

  ASSERT_TRUE(inst.AllocTable(Clear(&e), &inst.m_ppETFInfo, "m_ppETFInfo", 1, sizeof(ETFInfo)));
  auto* etf = reinterpret_cast<ETFInfo*>(NewItem(inst.m_ppETFInfo, sizeof(ETFInfo)));
  std::strcpy(etf->etf_code, "sh510300");
  std::strcpy(etf->fund_name, "沪深300ETF");
  ASSERT_TRUE(inst.AllocTable(Clear(&e), &inst.m_ppETFMembers, "m_ppETFMembers", 2, sizeof(ETFMember)));
  for (int i = 0; i < 2; ++i) std::strcpy(reinterpret_cast<ETFMember*>(NewItem(inst.m_ppETFMembers, sizeof(ETFMember)))->etf_code, "sh510300");
  // Unlike finance rows, ETF rows register a code that is not yet known. The security gets type 50
  // and the list date 19910101, as a registration without a list date would be refused.
  inst.BindEtfData();
  SecInfoInner* fund = inst.FindSecInner("sh510300", 8);
  ASSERT_NE(fund, nullptr);
  EXPECT_EQ(fund->security->SecurityType, 50u);
  EXPECT_EQ(fund->security->ListDate, 19910101u);
  EXPECT_STREQ(fund->security->name, "沪深300ETF");
  // The info slot points straight at the table row, while the members slot holds a group. A reader
  // has to cast each slot to its own type.
  EXPECT_EQ(fund->data[kSlotEtfInfo], etf);
  ASSERT_NE(fund->data[kSlotEtfMembers], nullptr);
  EXPECT_EQ(static_cast<SecDataGroup*>(fund->data[kSlotEtfMembers])->count, 2);
}

}  // namespace

#include "marketrule/core/mr_xml.h"

namespace {

TEST(MrTables, XmlHelpers) {
  // rapidxml parses in place: it writes into this buffer, and the nodes point into it. The text
  // must therefore be a writable array that outlives the document.
  char text[] =
      "<QMXStudio><Markets><Market marketlabel=\"sh\" LabelLen=\"8\" IsLevel2=\"1\" empty=\"\">"
      "<ShorName>上海</ShorName><Blank></Blank></Market><Market marketlabel=\"sz\"/><Other/></Markets></QMXStudio>";
  rapidxml::xml_document<char> doc;
  doc.parse<0>(text);
  const MrXmlNode* markets = doc.first_node()->first_node("Markets");
  ASSERT_NE(markets, nullptr);
  EXPECT_EQ(XmlCountChildren(markets, "Market"), 2u);
  // A null name counts every child: two Market nodes and Other. A given name must match in full,
  // so "Mark" below counts none.
  EXPECT_EQ(XmlCountChildren(markets, nullptr), 3u);
  EXPECT_EQ(XmlCountChildren(markets, "Mark"), 0u);
  // The first Market contributes ShorName and Blank, the second has no children.
  EXPECT_EQ(XmlCountGrandChildren(markets, "Market", nullptr), 2u);
  EXPECT_EQ(XmlCountGrandChildren(nullptr, nullptr, nullptr), 0u);
  const MrXmlNode* sh = markets->first_node("Market");
  EXPECT_STREQ(XmlAttrString(sh, "marketlabel", "?"), "sh");
  // An attribute that is present but empty yields the default, just like a missing one. Empty
  // child elements behave the same way below.
  EXPECT_STREQ(XmlAttrString(sh, "empty", "dflt"), "dflt");
  EXPECT_STREQ(XmlAttrString(sh, "missing", "dflt"), "dflt");
  EXPECT_EQ(XmlAttrInt(sh, "LabelLen", 0), 8);
  EXPECT_EQ(XmlAttrInt(sh, "missing", 19900101), 19900101);
  EXPECT_TRUE(XmlAttrBool(sh, "IsLevel2", false));
  EXPECT_EQ(XmlAttrChar(sh, "marketlabel", 0), 's');
  EXPECT_STREQ(XmlChildValue(sh, "ShorName", ""), "上海");
  EXPECT_STREQ(XmlChildValue(sh, "Blank", "none"), "none");
}

TEST(MrTables, EnsureBasePPtrMakesOrGrows) {
  MRERRINF err{};
  BasePPtr<UsrBlockSec*>* slot = nullptr;
  ASSERT_TRUE(EnsureBasePPtr(&err, &slot, "m_ppUsrBlockSec", 2, true, std::malloc, std::free));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->capacity(), 2u);
  // The container owns its elements and frees them with std::free, so this one comes from calloc
  // and not from new.
  slot->Push(static_cast<UsrBlockSec*>(std::calloc(1, sizeof(UsrBlockSec))));
  // For an existing container the number asks for free room beyond the current count, not for a
  // total capacity.
  ASSERT_TRUE(EnsureBasePPtr(&err, &slot, "m_ppUsrBlockSec", 5, true, std::malloc, std::free));
  EXPECT_EQ(slot->capacity(), 6u);  // count 1 + 5
  EXPECT_EQ(slot->count(), 1u);
  delete slot;
}

}  // namespace

namespace {

// A rule set in which the attribute holds the current listing rule from 20200101 on, and the
// periods hold the two older ones. The entry points at members of this same object, so a copy
// would still refer to the original; use it in place.
struct FuturesRule {
  MarketAttr attr{};
  MarketRuleEntry entry{};
  SecCodeRule periods[2]{};
  SpecialInstRule include{}, exclude{};
  StopNewRule stop{};
  FuturesRule() {
    attr.listingDate = 20200101;
    attr.deadDate = 99999999;
    std::strcpy(attr.codeRule, "month");
    std::strcpy(attr.lastTrade, "15");
    std::strcpy(attr.listingVars, "cur");
    periods[0] = SecCodeRule{20100101, 20150101, "old", "", "", 0};
    periods[1] = SecCodeRule{20150101, 20200101, "mid", "10", "", 0};
    entry.attr = &attr;
    entry.codeRules = periods;
    entry.codeRuleCount = 2;
  }
};

TEST(MrTables, ListingPeriods) {
  FuturesRule r;
  SecCodeRule out{};
  EXPECT_FALSE(ListingPeriodAt(&r.entry, &out, 20000101));
  // Even when no period covers the date, the earliest start is filled in, so the caller can see
  // where the rules begin.
  EXPECT_EQ(out.firstStart, 20100101);
  // 20200101 is both the end of the "mid" period and the listing date of the current rule. The
  // current rule wins, and its end is taken from deadDate.
  ASSERT_TRUE(ListingPeriodAt(&r.entry, &out, 20200101));  // the listing day: the current rule
  EXPECT_STREQ(out.codeRule, "month");
  EXPECT_EQ(out.end, 99999999);
  ASSERT_TRUE(ListingPeriodAt(&r.entry, &out, 20120601));
  EXPECT_STREQ(out.codeRule, "old");
  EXPECT_STREQ(out.lastTrade, "15");      // empty texts take the attribute's
  EXPECT_STREQ(out.listingVars, "cur");
  ASSERT_TRUE(ListingPeriodAt(&r.entry, &out, 20170101));
  EXPECT_STREQ(out.lastTrade, "10");

  // The step back is taken from the period that covers the date: 2017 lies in "mid" and gives
  // "old", and a date under the current rule gives the last of the older periods.
  ASSERT_TRUE(PreviousListingPeriodAt(&r.entry, &out, 20170101));
  EXPECT_STREQ(out.codeRule, "old");
  EXPECT_FALSE(PreviousListingPeriodAt(&r.entry, &out, 20120101));  // the first has none before it
  ASSERT_TRUE(PreviousListingPeriodAt(&r.entry, &out, 20210101));
  EXPECT_STREQ(out.codeRule, "mid");
}

TEST(MrTables, EmitContractFilters) {
  Bare b(6);
  CMRInstance& inst = *b.inst;
  FuturesRule r;
  std::vector<SecInfo> out(40);
  size_t n = 0;
  // EmitContract advances n only when it writes an entry, so a change in n shows whether the
  // contract passed. The date is fixed at 20240105, and list and expiry dates are judged against
  // it.
  auto emit = [&](const MarketRuleEntry* rule, const char* code, int32_t listDate, int32_t expiry = 0) {
    size_t before = n;
    inst.EmitContract(rule, 20240105, 0x7371, code, "铜", 80, listDate, expiry, 0, out.data(), out.size(), &n);
    return n > before;
  };
  EXPECT_FALSE(emit(nullptr, "sqcu2401", 0));           // no list date
  EXPECT_FALSE(emit(nullptr, "sqcu2402", 20240106));    // lists after the date
  EXPECT_FALSE(emit(nullptr, "sqcu2312", 20230101, 20231215));  // expired
  EXPECT_TRUE(emit(nullptr, "sqcu2403", 20230301, 20240315));
  // The expiry date is carried in GageRatio, so code reading that field for a futures contract
  // gets a date.
  EXPECT_EQ(out[0].GageRatio, 20240315);
  EXPECT_EQ(out[0].ListDate, 20230301u);

  // An exclude item with start 0 rejects every contract it ends.
  r.exclude = SpecialInstRule{0, 0, "04"};
  r.entry.excludeInst = &r.exclude;
  r.entry.excludeCount = 1;
  EXPECT_FALSE(emit(&r.entry, "sqcu2404", 20230401));
  EXPECT_TRUE(emit(&r.entry, "sqcu2405", 20230501));
  // Setting a count back to 0 switches that filter off, so each block below tests one filter
  // alone.
  r.entry.excludeCount = 0;

  // A stop-new item without an end rejects nothing; with one it rejects its listing range.
  r.stop = StopNewRule{20230101, 0, ""};
  r.entry.stopNew = &r.stop;
  r.entry.stopNewCount = 1;
  EXPECT_TRUE(emit(&r.entry, "sqcu2406", 20230601));
  r.stop.end = 20231231;
  // The empty code ending applies to every contract, so the listing range alone decides: 20230701
  // lies between 20230101 and 20231231.
  EXPECT_FALSE(emit(&r.entry, "sqcu2407", 20230701));
  r.entry.stopNewCount = 0;

  // An include item near the date replaces the list date.
  r.include = SpecialInstRule{20230815, 20241231, "08"};
  r.entry.includeInst = &r.include;
  r.entry.includeCount = 1;
  // The code ends in "08" and the date 20240105 lies within the item's range, so its start
  // 20230815 replaces the 20230801 passed in.
  ASSERT_TRUE(emit(&r.entry, "sqcu2408", 20230801));
  EXPECT_EQ(out[n - 1].ListDate, 20230815u);
  r.entry.includeCount = 0;

  // Recent duplicates are skipped; one 30 entries back is written again.
  EXPECT_FALSE(emit(nullptr, "sqcu2403", 20230301));
  // Restarting at 0 overwrites the earlier entries and gives the window check known positions.
  n = 0;
  for (int i = 0; i < 30; ++i) {
    std::string code = "x" + std::to_string(1000 + i);
    ASSERT_TRUE(emit(nullptr, code.c_str(), 20230101));
  }
  // With 30 entries written, x1000 at index 0 is outside the range searched for duplicates, while
  // x1029, the last one written, is inside it.
  EXPECT_TRUE(emit(nullptr, "x1000", 20230101));
  EXPECT_FALSE(emit(nullptr, "x1029", 20230101));

  // Without an output array the contract becomes a security once.
  inst.EmitContract(nullptr, 20240105, 0x7371, "sqcu2409", "铜2409", 80, 20230901, 0, 0, nullptr, 0, nullptr);
  // The second call finds the security registered by the first, so the count stays at 1.
  inst.EmitContract(nullptr, 20240105, 0x7371, "sqcu2409", "铜2409", 80, 20230901, 0, 0, nullptr, 0, nullptr);
  // With a null array, IsContractKnown searches the registered securities instead.
  EXPECT_TRUE(inst.IsContractKnown(nullptr, 0, "sqcu2409", 8));
  EXPECT_EQ(inst.m_ppSecInfo->count, 1u);
  EXPECT_TRUE(inst.IsContractKnown(out.data(), n, "x1000", 5));
  // The whole code must match: "x100" begins many entries but equals none.
  EXPECT_FALSE(inst.IsContractKnown(out.data(), n, "x100", 4));
}

}  // namespace
