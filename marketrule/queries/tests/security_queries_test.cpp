// Security look-ups by code, as of a time, by market and of a past time, for application types 0
// and 2, on the sample kit.
#include <gtest/gtest.h>

#include <ctime>

#include "marketrule/loaders/tests/sample_support.h"

namespace {

using mrsample::Midnight;
using mrsample::SampleInstance;
using mrtest::Clear;

// The two instances are loaded once for the whole suite and shared by its tests, so a test that
// changed one would change what the later tests see. Tests that need to register securities of
// their own build a separate fixture instance instead. The err record belongs to the single test
// and goes through Clear before each query, so a check on it speaks of the latest call alone.
class SecurityQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    type0_ = new SampleInstance(0);
    type2_ = new SampleInstance(2);
  }
  static void TearDownTestSuite() {
    delete type0_;
    delete type2_;
  }
  static SampleInstance* type0_;
  static SampleInstance* type2_;
  MRERRINF err;
};
SampleInstance* SecurityQueries::type0_ = nullptr;
SampleInstance* SecurityQueries::type2_ = nullptr;

TEST_F(SecurityQueries, BothApplicationTypesLoad) {
  ASSERT_EQ(type0_->loadErr().code, 0) << type0_->loadErr().msg;
  ASSERT_EQ(type2_->loadErr().code, 0) << type2_->loadErr().msg;
}

TEST_F(SecurityQueries, FindByCode) {
  struct Case {
    int appType;
    std::string code;
    const char* found;  // the record's code, or null
  };
  const Case cases[] = {
      {0, "sh600000", "sh600000"},
      {0, "SH600000", "sh600000"},
      {0, "sz000001", "sz000001"},
      {0, "sh000001", "sh000001"},
      {0, "sh510300", "sh510300"},
      {0, "sh600001", nullptr},
      {0, "sh", nullptr},
      {0, "s", nullptr},
      {0, std::string(32, 's'), nullptr},
      {2, "sh600000", "sh600000"},
      {2, "sz000001", "sz000001"},
      {2, "sh000001", "sh000001"},
      {2, "sz399006", "sz399006"},
      {2, "bj830799", "bj830799"},
      {2, "sz159915", "sz159915"},
      // Application type 2 reads an upper-case label as a futures code ("SH6000" + "00").
      {2, "SH600000", nullptr},
      {2, "Sz000001", nullptr},
  };
  for (const Case& c : cases) {
    CMRInstance& inst = (c.appType == 0 ? type0_ : type2_)->inst();
    // An unknown, too short or too long code is no error: the result is null and err.code stays 0,
    // which is why the error check stands before the split into found and not found. A caller has
    // to test the pointer, not the error.
    const SecInfo* s = inst.FindSecInfo(Clear(&err), c.code.c_str(), c.code.size());
    EXPECT_EQ(err.code, 0);
    if (c.found) {
      ASSERT_NE(s, nullptr) << c.appType << " " << c.code;
      EXPECT_STREQ(s->code, c.found);
    } else {
      EXPECT_EQ(s, nullptr) << c.appType << " " << c.code;
    }
  }
  // The length is the caller's: a longer text is cut to it.
  EXPECT_NE(type0_->inst().FindSecInfo(Clear(&err), "sh600000xyz", 8), nullptr);
  // A null text with a length of 8 is answered with null, before anything is read through it.
  EXPECT_EQ(type0_->inst().FindSecInfo(Clear(&err), nullptr, 8), nullptr);
}

TEST(SecurityQueriesFutures, FuturesKeysInApplicationTypes2And0) {
  for (int32_t appType : {2, 0}) {
    mrsample::FixtureInstance f(appType);
    CMRInstance& inst = f.inst();
    // The tables need their room before the first AddSecurity; 16 places are plenty for the four
    // codes.
    ASSERT_TRUE(inst.AllocSecTables(16));
    for (const char* code : {"sqcu05", "zsSR05", "sqcuL8", "sqcu2405"})
      ASSERT_NE(inst.AddSecurity(code, std::strlen(code)), nullptr);
    MRERRINF err;
    // Gives the code of the record that was found, not the code asked for, so a look-up that lands
    // on another record shows in the comparison. A missing record reads as "-".
    auto find = [&](const char* code) {
      const SecInfo* s = inst.FindSecInfo(Clear(&err), code, std::strlen(code));
      return s ? std::string(s->code) : std::string("-");
    };
    if (appType == 2) {
      // Product plus month: the year digits are left out of the key.
      EXPECT_EQ(find("sqcu2405"), "sqcu05");
      // The year plays no part: 2405 and 2505 both come down to month 05 and reach the same
      // record. That holds although "sqcu2405" was registered under its full code as well, so in
      // this application type it is not the record returned.
      EXPECT_EQ(find("sqcu2505"), "sqcu05");
      EXPECT_EQ(find("zsSR405"), "zsSR05");
      EXPECT_EQ(find("sqcuL8"), "sqcuL8");
    } else {
      // In application type 0 the code is matched whole, apart from letter case. The contract
      // finds its own record, 2505 was not registered and is missing, and "SQCU05" still reaches
      // "sqcu05".
      EXPECT_EQ(find("sqcu2405"), "sqcu2405");
      EXPECT_EQ(find("sqcu2505"), "-");
      EXPECT_EQ(find("zsSR405"), "-");
      EXPECT_EQ(find("SQCU05"), "sqcu05");
    }
  }
}

TEST_F(SecurityQueries, ListsByMarketAndAll) {
  struct Case {
    int appType;
    int32_t market;
    int32_t tableCount;  // securities of the market in the sample tables
  };
  // A market id is the two letters of the label as bytes, the first one high: 's' is 0x73 and 'h'
  // is 0x68, so "sh" is 0x7368. In the same way 0x737a is "sz" and 0x626a is "bj".
  const Case cases[] = {{0, 0x7368, 12}, {0, 0x737a, 8}, {0, 0x626a, 2},
                        {2, 0x7368, 12}, {2, 0x737a, 8}, {2, 0x626a, 2}};
  for (const Case& c : cases) {
    CMRInstance& inst = (c.appType == 0 ? type0_ : type2_)->inst();
    int32_t all = 0;
    SecInfo* secs = inst.GetSecInfoList(Clear(&err), &all);
    int32_t inMarket = 0;
    // Counts the market's records by a plain pass over the full list; the comparison adds 0 or 1.
    // This gives an independent figure to hold the market list against.
    for (int32_t i = 0; i < all; ++i) inMarket += secs[i].MarketId == static_cast<uint32_t>(c.market);
    int32_t n = -1;
    SecInfo** list = inst.GetMarketSecList(Clear(&err), c.market, &n);
    ASSERT_NE(list, nullptr);
    // The sample tables give just a lower bound, since an instance may register more than they
    // hold. The exact check is the next one, against the count taken from the full list.
    EXPECT_GE(n, c.tableCount) << c.appType << " " << std::hex << c.market;
    ASSERT_EQ(n, inMarket) << c.appType << " " << std::hex << c.market;
    for (int32_t i = 0; i < n; ++i) {
      SecInfo* sec;  // the list lies in a packed record: read its pointers bytewise
      std::memcpy(&sec, list + i, sizeof(sec));
      EXPECT_EQ(sec->MarketId, static_cast<uint32_t>(c.market));
    }
  }
  // The odd starting value shows that a market without a list leaves the caller's count untouched.
  // A caller must therefore test the pointer before using the count.
  int32_t n = 77;
  EXPECT_EQ(type2_->inst().GetMarketSecList(Clear(&err), 0x7878, &n), nullptr);  // no market "xx"
  EXPECT_EQ(n, 77);
  // Application type 2 takes its securities from the status history, then registers the futures
  // products and their continuous codes (108).
  SecInfo* all = type2_->inst().GetSecInfoList(Clear(&err), &n);
  ASSERT_EQ(n, 22 + 108);
  // A record's index equals its place in the array. The past-time list below depends on this, as
  // it uses the index as a subscript into the caller's array.
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(all[i].index, static_cast<uint32_t>(i));
  all = type0_->inst().GetSecInfoList(Clear(&err), &n);
  ASSERT_GE(n, 22);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(all[i].index, static_cast<uint32_t>(i));
  // With a null record, modify type 2 passes without an error while type 3 is refused by its
  // number, so the type is what decides here.
  type0_->inst().ModifySecInfo(Clear(&err), nullptr, 2);
  EXPECT_EQ(err.code, 0);
  type0_->inst().ModifySecInfo(Clear(&err), nullptr, 3);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "not support modify type: 3");
}

// The code in the record is the input and the rest is output. Zeroing the record first means that
// a field the query does not fill reads as 0, which the case without a history relies on. The
// result of the query is read from err, since the record comes back even when the call fails.
SecInfo AsOf(CMRInstance& inst, MRERRINF* err, const char* code, uint32_t time) {
  SecInfo s;
  std::memset(&s, 0, sizeof(s));
  std::strcpy(s.code, code);
  inst.GetSecInfo(Clear(err), &s, time);
  return s;
}

TEST_F(SecurityQueries, SecurityAsOfATime) {
  CMRInstance& inst = type2_->inst();
  struct Case {
    const char* code;
    int date;
    uint32_t listDate;
    uint32_t com;
    uint32_t uni;
    int32_t delist;
  };
  // ListDate and the delisting date in GageRatio do not follow the asked time: sh600087 shows
  // 20140605 already on 20130501, a year before it left. The status fields do follow it, going
  // from 0x8 to 0x18 and, once delisted, to all bits set in ComStatus with 0x10 in UniStatus. A
  // suspension covers its own day, so 0x4000 on 20230315 is gone on 20230316.
  const Case cases[] = {
      {"sh600010", 20010309, 20010309, 0x80, 0, 0},                   // listing day
      {"sh600010", 20230701, 20010309, 0x8, 0, 0},                    // special treatment
      {"sh600010", 20240701, 20010309, 0, 0, 0},                      // back to normal
      {"sh600087", 20130501, 19970627, 0x8, 0, 20140605},             // *ST
      {"sh600087", 20140401, 19970627, 0x18, 0, 20140605},            // delisting period
      {"sh600087", 20200101, 19970627, 0xFFFFFFFFu, 0x10, 20140605},  // delisted
      {"sh600519", 20230315, 20010827, 0x4000, 0, 0},                 // suspended that day
      {"sh600519", 20230316, 20010827, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SecInfo s = AsOf(inst, &err, c.code, Midnight(c.date));
    EXPECT_EQ(err.code, 0) << err.msg;
    EXPECT_EQ(s.ListDate, c.listDate) << c.code << " " << c.date;
    EXPECT_EQ(s.ComStatus, c.com) << c.code << " " << c.date;
    EXPECT_EQ(s.UniStatus, c.uni) << c.code << " " << c.date;
    EXPECT_EQ(s.GageRatio, c.delist) << c.code << " " << c.date;
    // The market id is built from the first two letters of the code, so it is expected even though
    // the record was passed with 0 there.
    EXPECT_EQ(s.MarketId, static_cast<uint32_t>((c.code[0] << 8) | c.code[1]));
  }
  // Without a status history the record stays as passed (application type 0 loads none).
  SecInfo s = AsOf(type0_->inst(), &err, "sh600000", Midnight(20200102));
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(s.ListDate, 0u);
  EXPECT_EQ(s.ComStatus, 0u);

  // A full day past the current time lies in the future whatever the hour the test runs at.
  uint32_t tomorrow = static_cast<uint32_t>(std::time(nullptr)) + 86400;
  AsOf(inst, &err, "sh600000", tomorrow);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "cannot get future data");
  AsOf(inst, &err, "sh600001", Midnight(20200102));
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "not find: sh600001");
  // A futures contract is answered by the contract generator for the date.
  SecInfo cu = AsOf(inst, &err, "sqcu2501", Midnight(20241202));
  EXPECT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(cu.SecurityType, 80u);
  EXPECT_EQ(cu.ListDate, 20240116u);
  EXPECT_EQ(cu.GageRatio, 20250115);
  // One day after the contract's last day the query fails. The test holds to a negative code and
  // leaves its value and text open.
  AsOf(inst, &err, "sqcu2501", Midnight(20250116));
  EXPECT_LT(err.code, 0);
  inst.GetSecInfo(Clear(&err), nullptr, 0);
  EXPECT_EQ(err.code, -1);
}

TEST(SecurityQueriesNames, NameInForceAtTheDate) {
  mrsample::FixtureInstance f(0);
  CMRInstance& inst = f.inst();
  ASSERT_TRUE(inst.AllocSecTables(4));
  SecInfoInner* inner = inst.AddSecurity("sh600010", 8);
  ASSERT_NE(inner, nullptr);
  MRERRINF err;
  // Room for two rows, which the loop below fills completely.
  ASSERT_TRUE(inst.AllocTable(&err, &inst.m_ppStkNames, "m_ppStkNames", 2, sizeof(StkName)));
  const std::pair<uint32_t, const char*> changes[] = {{20010309, "样本钢铁"}, {20230601, "ST钢铁"}};
  for (const auto& [date, name] : changes) {
    // NewItem hands out the next free row of the table, so the rows lie in the order of the
    // changes, oldest first.
    auto* n = reinterpret_cast<StkName*>(NewItem(inst.m_ppStkNames, sizeof(StkName)));
    std::memset(n, 0, sizeof(*n));
    n->exec_date = date;
    std::strcpy(n->new_name, name);
  }
  // The security keeps the address of this group, not a copy of it. Being static, the group
  // outlives the instance, which a plain local declared after the fixture would not.
  static SecDataGroup group;
  group.first = inst.m_ppStkNames->items;
  group.count = 5;  // more than the table holds: only the table's records are read
  // Ties the rows to the security: the name query reaches them through this slot.
  inner->data[kSlotStkNames] = &group;
  struct Case {
    int date;
    const char* name;
  };
  // A new name counts from its own date on: 20230531 still has the earlier name and 20230601 has
  // the later one. Before the first change the name passed in the record stays, which is why each
  // case sets it first.
  const Case cases[] = {{20000101, "原名"}, {20010309, "样本钢铁"}, {20230531, "样本钢铁"}, {20230601, "ST钢铁"}};
  for (const Case& c : cases) {
    SecInfo s;
    std::memset(&s, 0, sizeof(s));
    std::strcpy(s.code, "sh600010");
    std::strcpy(s.name, "原名");
    inst.GetSecInfo(Clear(&err), &s, Midnight(c.date));
    EXPECT_EQ(err.code, 0) << err.msg;
    EXPECT_STREQ(s.name, c.name) << c.date;
  }
}

TEST_F(SecurityQueries, SecurityListOfAPastTime) {
  CMRInstance& inst = type2_->inst();
  const uint32_t n = static_cast<uint32_t>(inst.m_ppSecInfo->count);
  // Asks for the list of a time and returns it with one place per security. A security listed at
  // that time has its pointer at its own index and the others stay null, so the array needs room
  // for the highest index. Passing no base replays the history from its start.
  auto listAt = [&](uint32_t time, SecInfo** base, int32_t baseTime) {
    std::vector<SecInfo*> out(n, nullptr);
    inst.GetHisSecList(Clear(&err), out.data(), n, time, base, baseTime);
    EXPECT_EQ(err.code, 0) << err.msg;
    return out;
  };
  auto has = [&](const std::vector<SecInfo*>& out, const char* code) {
    SecInfo* s = inst.FindSecInfoByCode(code);
    // A code without a record counts as not in the list. Otherwise the place at its index must
    // hold that very record, which also catches a pointer written to a wrong place.
    return s && out[s->index] == s;
  };
  auto mid2014 = listAt(Midnight(20140701), nullptr, 0);
  EXPECT_TRUE(has(mid2014, "sh600000"));
  EXPECT_FALSE(has(mid2014, "sh600087"));  // delisted on 20140605
  EXPECT_FALSE(has(mid2014, "sh688001"));  // listed in 2019
  // The day before the delisting still has the security. Together with the July list this pins the
  // change to the right side of 20140605.
  auto before = listAt(Midnight(20140604), nullptr, 0);
  EXPECT_TRUE(has(before, "sh600087"));

  // Replaying from a base list gives the same list as replaying from the start.
  uint32_t t1 = Midnight(20100104);
  auto base = listAt(t1, nullptr, 0);
  std::vector<SecInfo*> packed;
  // The base list is passed without a count, so it is packed: the empty places are dropped and a
  // null pointer marks the end. Passing the sparse array itself would end the base at its first
  // gap.
  for (SecInfo* s : base)
    if (s) packed.push_back(s);
  packed.push_back(nullptr);
  // The base time must be the time the base list was made for. The replay goes on from there, and
  // an entry between two differing times would be lost or applied twice.
  auto fromBase = listAt(Midnight(20200102), packed.data(), static_cast<int32_t>(t1));
  EXPECT_EQ(fromBase, listAt(Midnight(20200102), nullptr, 0));

  // Base entries and records whose index lies beyond the caller's array are left out.
  std::vector<SecInfo*> small(3, nullptr);
  // The base still names securities with indexes far above 2, while the array has three places.
  // The count passed must be the array's real length, as it is the bound for the writes.
  inst.GetHisSecList(Clear(&err), small.data(), 3, Midnight(20200102), packed.data(), static_cast<int32_t>(t1));
  for (SecInfo* s : small) {
    if (s) {
      EXPECT_LT(s->index, 3u);
    }
  }

  std::vector<SecInfo*> out(n, nullptr);
  // The array is valid and large enough here, so the error comes from the time alone.
  inst.GetHisSecList(Clear(&err), out.data(), n, static_cast<uint32_t>(std::time(nullptr)) + 86400, nullptr, 0);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "cannot get future data");
}

TEST(SecurityQueriesHandle, SlotsAnswerThroughTheHandle) {
  // The table points into this vector and the scope makes the table current, so both have to live
  // until the handle has been created.
  auto entries = mrsample::SampleLoaders();
  MrLoaderTable table{entries.data(), entries.size()};
  MrScopedLoaders scope(table);
  mrtest::TempDir dir;
  INITREQ req;
  // Zeroing first leaves the request fields that are not set below at 0.
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, mrsample::RuleDir().c_str(), 255);
  std::strncpy(req.DbFilePath, mrsample::DbDir().c_str(), 255);
  std::strncpy(req.FinanceFilePath, mrsample::DbDir().c_str(), 255);
  std::strncpy(req.UserPath, dir.path().c_str(), 255);
  MRERRINF err;
  IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), 2, std::malloc, std::free);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(err.code, 0) << err.msg;
  // The handle's calls take the caller's record size as an extra argument, which the instance's
  // own methods do not have.
  const SecInfo* s = h->FindSecInfo(Clear(&err), "sz000001", 8, sizeof(SecInfo));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->code, "sz000001");
  // The flag is 0, so the condition holds just on the day of the entry: 1 on 20230315 and 0 a day
  // later. The handle takes conditions by address, the instance by value.
  StatusCond suspended{0x80, 0};
  EXPECT_EQ(h->IsStatus(Clear(&err), "sh600519", 8, &suspended, 1, Midnight(20230315)), 1);
  EXPECT_EQ(h->IsStatus(Clear(&err), "sh600519", 8, &suspended, 1, Midnight(20230316)), 0);
  SecInfo rec;
  std::memset(&rec, 0, sizeof(rec));
  std::strcpy(rec.code, "sh600010");
  h->GetSecInfo(Clear(&err), &rec, Midnight(20230701), sizeof(SecInfo));
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(rec.ComStatus, 0x8u);
  h->Destroy(1);
}

}  // namespace
