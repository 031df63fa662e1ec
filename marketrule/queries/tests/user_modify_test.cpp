// User blocks and user markets through the handle, over the sample installation with a temporary
// user directory: round trips into a second handle, the memory rules of the modifications, and
// failed writes that must leave the store, the file and the tables as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/tests/test_support.h"
#include "marketrule/loaders/tests/sample_support.h"
#include "marketrule/loaders/usrmarkets_writer.h"
#include <rapidxml/rapidxml_print.hpp>

namespace {

using mrtest::Clear;
namespace fs = std::filesystem;

// Group block of the ids 0xB0000001 and up: clearing the low 24 bits of such an id gives this one.
// Snapshot lists its children.
constexpr uint32_t kGroupZxg = 0xB0000000u;
// A self block of a type outside the user block types: adding into it fails in memory.
constexpr uint32_t kOtherSelfBlock = 0xD0000001u;

// idOrType is the bare type (0xB0) for an add and the full id (0xB0000001) for a change. calloc
// zeroes the record, so each strncpy of size minus one leaves a terminator. The caller must
// release the record with std::free.
UsrBlockSec* NewRecord(uint32_t idOrType, const char* name, const std::string& component,
                       const char* securityId = "") {
  auto* r = static_cast<UsrBlockSec*>(std::calloc(1, sizeof(UsrBlockSec)));
  r->id = static_cast<int32_t>(idOrType);
  // The fixed values from here on are printed by Snapshot, so a field lost on the way to the store
  // and back shows as a difference.
  r->order = 7;
  std::strncpy(r->name, name, sizeof(r->name) - 1);
  std::strncpy(r->shortname, "短名", sizeof(r->shortname) - 1);
  std::strncpy(r->securityid, securityId, sizeof(r->securityid) - 1);
  std::strncpy(r->wizardkey, "WK", sizeof(r->wizardkey) - 1);
  std::strncpy(r->namecolor, "red", sizeof(r->namecolor) - 1);
  std::strncpy(r->tagcolor, "blue", sizeof(r->tagcolor) - 1);
  std::strncpy(r->component, component.c_str(), sizeof(r->component) - 1);
  std::strncpy(r->args, "a=1", sizeof(r->args) - 1);
  return r;
}

// The seed gives the numeric fields different values, so two swapped fields show up: seed 21 makes
// NameLen 21, FreeBidCallNum 22, MemberBidCallNum 23 and Region 24. The id stays 0, because
// ModifyUsrMarket works it out from the label.
MarketInfo Market(const char* label, const char* name, const char* shortName, int32_t seed) {
  MarketInfo m;
  std::memset(&m, 0, sizeof(m));
  std::strncpy(m.marketlabel, label, sizeof(m.marketlabel) - 1);
  std::strncpy(m.marketname, name, sizeof(m.marketname) - 1);
  std::strncpy(m.ShorName, shortName, sizeof(m.ShorName) - 1);
  m.LabelLen = 2;
  m.NameLen = seed;
  m.TimeZone = 8;
  m.FreeBidCallNum = seed + 1;
  m.MemberBidCallNum = seed + 2;
  m.SplitMinsByHour = 1;
  m.IsLevel2 = 1;
  m.ShowMMDL = 1;
  m.Region = seed + 3;
  return m;
}

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UserData : public ::testing::Test {
 protected:
  // The rule files are copied because one of them is edited below; the database directory is read
  // from the sample itself. A new fixture is built for each test, so no test sees user data of
  // another.
  void SetUp() override {
    // The sample rule files, with one more self block of a type no user block may have.
    rule_ = dir_.sub("rule");
    user_ = dir_.sub("user");
    fs::create_directories(user_);
    fs::copy(mrsample::RuleDir(), rule_, fs::copy_options::recursive);
    std::string blocks = ReadFile(rule_ + "/SysBlocks.xml");
    const std::string end = "\t</Types>";
    // The item goes in just before the closing tag. If the tag were not found, insert would throw
    // on the position npos and the test would fail here instead of running without the extra
    // block.
    blocks.insert(blocks.find(end), "\t\t<Item type=\"BLKTYPE_FN_OTHER\" id=\"1\" name=\"其他自定\" userself=\"1\"/>\n");
    // The stream is a temporary that is closed at the end of this statement, so the whole file is
    // on disk before Open reads it.
    std::ofstream(rule_ + "/SysBlocks.xml", std::ios::binary | std::ios::trunc) << blocks;
    h_ = Open();
    // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
    // checks h_ for null.
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    if (h_) h_->Destroy(1);
  }

  // Each call makes a separate handle over the same directories, so a second handle can know of a
  // modification only through the files the first one wrote. A failed start is reported here
  // without stopping; the caller has to check for null.
  IMrHandle* Open() {
    INITREQ req;
    // Fields not set below stay zero, and the texts copied below keep a terminator.
    std::memset(&req, 0, sizeof(req));
    std::strncpy(req.RuleFilePath, rule_.c_str(), 255);
    std::strncpy(req.DbFilePath, mrsample::DbDir().c_str(), 255);
    std::strncpy(req.UserPath, user_.c_str(), 255);
    std::strncpy(req.FinanceFilePath, mrsample::DbDir().c_str(), 255);
    MRERRINF err{};
    IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof(req), 0, std::malloc, std::free);
    EXPECT_EQ(err.code, 0) << err.msg;
    return h;
  }

  // Adds a block; the id the store gave (0 on failure, err then holds the reason).
  uint32_t Add(IMrHandle* h, MRERRINF* err, uint32_t type, const char* name, const std::string& component,
               const char* securityId = "") {
    // The type travels in the id field of the record. ModifyUsrBlock works on its own copy, so the
    // record is freed right after the call and the new id is known only from the return value.
    UsrBlockSec* r = NewRecord(type, name, component, securityId);
    uint32_t id = h->ModifyUsrBlock(Clear(err), r, 0, sizeof(UsrBlockSec));
    std::free(r);
    return id;
  }
  // Here type is the modify type (1 update, 2 delete) and id the full block id. The answer is the
  // id on success and 0 for most failures; an unknown modify type answers with the id although err
  // is set.
  uint32_t Change(IMrHandle* h, MRERRINF* err, int32_t type, uint32_t id, const char* name,
                  const std::string& component) {
    UsrBlockSec* r = NewRecord(id, name, component);
    uint32_t out = h->ModifyUsrBlock(Clear(err), r, type, sizeof(UsrBlockSec));
    std::free(r);
    return out;
  }

  // Codes in the order of the member list, which is the order of the component text. They are
  // copied out as strings, so the result can still be compared after a later modification has
  // refilled the list.
  std::vector<std::string> Members(IMrHandle* h, uint32_t id) {
    MRERRINF err{};
    int32_t n = 0;
    SecInfo** secs = h->GetBlockSecList(Clear(&err), static_cast<int32_t>(id), nullptr, 0, nullptr, 0, &n,
                                        sizeof(SecInfo));
    std::vector<std::string> codes;
    for (int32_t i = 0; secs && i < n; ++i) codes.emplace_back(mrtest::PtrAt(secs, static_cast<size_t>(i))->code);
    return codes;
  }
  // Ids in the order in which the security lists its blocks. A new block is appended, so this
  // order shows when a block joined.
  std::vector<uint32_t> BlocksOf(IMrHandle* h, const char* code) {
    MRERRINF err{};
    int32_t n = 0;
    Block** blocks = h->GetSecBlockList(Clear(&err), code, std::strlen(code), &n, sizeof(Block));
    std::vector<uint32_t> ids;
    for (int32_t i = 0; blocks && i < n; ++i) ids.push_back(static_cast<uint32_t>(mrtest::PtrAt(blocks, static_cast<size_t>(i))->id));
    return ids;
  }

  // Everything a caller can see of the user blocks and user markets, as one text.
  std::string Snapshot(IMrHandle* h) {
    // The text holds values, not addresses, so it can be compared between two handles as well as
    // before and after a call on one handle.
    std::ostringstream out;
    MRERRINF err{};
    CMRInstance* inst = h->GetInstance(Clear(&err));
    // The map sorts by id, which makes the text independent of the order in which blocks were
    // added or loaded.
    std::map<uint32_t, const Block*> live;
    for (uint64_t i = 0; inst->m_ppSelfBlock && i < inst->m_ppSelfBlock->count(); ++i) {
      const Block* b = (*inst->m_ppSelfBlock)[i];
      // A deleted block stays in the list with changed set, while a fresh load has no row to make
      // it from. Printing it would make the two handles differ.
      if (!b->changed) live[static_cast<uint32_t>(b->id)] = b;
    }
    for (const auto& [id, b] : live) {
      // The lookup by id must lead to the very block of the self-block list. Only the outcome of
      // the comparison is printed, as the address differs per handle.
      Block* found = h->FindBlock(Clear(&err), static_cast<int32_t>(id), sizeof(Block));
      out << std::hex << id << std::dec << " type " << b->type << " " << b->name << "/" << b->shortname << "/"
          << b->wizardkey << " found " << (found == b) << " members";
      for (const std::string& c : Members(h, id)) out << " " << c;
      // The component is shown as length and hash, for example "19999:" and a number, because the
      // text itself can be very long. A self block without a record prints nothing here.
      UsrBlockSec* u = h->FindUsrBlock(Clear(&err), static_cast<int32_t>(id), sizeof(UsrBlockSec));
      if (u)
        out << " | " << u->order << " " << u->name << " " << u->shortname << " " << u->securityid << " "
            << u->wizardkey << " " << u->namecolor << " " << u->tagcolor << " " << u->args << " "
            << std::strlen(u->component) << ":" << std::hash<std::string>()(u->component);
      out << "\n";
    }
    // Block lists and children follow the order of adding, which a load does not repeat: compared
    // as sets.
    for (const char* code : {"sh600000", "sz000001", "sz000002"}) {
      std::vector<uint32_t> ids = BlocksOf(h, code);
      std::sort(ids.begin(), ids.end());
      out << code << ":";
      for (uint32_t id : ids) out << " " << std::hex << id << std::dec;
      out << "\n";
    }
    // A deletion does not take the block out of its group's children, so deleted ones are skipped
    // here as well.
    Block* group = h->FindBlock(Clear(&err), static_cast<int32_t>(kGroupZxg), sizeof(Block));
    std::vector<uint32_t> children;
    for (uint32_t i = 0; group && i < group->childCount; ++i) {
      Block* child = mrtest::PtrAt(mrtest::ByValue(group->children), i);
      if (!child->changed) children.push_back(static_cast<uint32_t>(child->id));
    }
    std::sort(children.begin(), children.end());
    out << "group children:";
    for (uint32_t id : children) out << " " << std::hex << id << std::dec;
    out << "\n";
    // The security that a block brings with it through its securityid. The line is left out while
    // no test block is bound to it.
    if (const SecInfo* s = h->FindSecInfo(Clear(&err), "zdUSR1", 6, sizeof(SecInfo)))
      out << "zdUSR1 " << s->MarketId << " " << s->SecurityType << " " << s->name << " " << std::hex << s->hqBlockId
          << std::dec << "\n";
    int32_t n = 0;
    size_t itemSize = 0;
    MarketInfo* markets = h->GetMarketList(Clear(&err), &n, sizeof(MarketInfo), &itemSize);
    for (int32_t i = 0; i < n; ++i) {
      const MarketInfo& m = markets[i];
      // A deleted market keeps its record in memory but is gone from the file, so a second handle
      // would not have it.
      if (m.isDeleted) continue;
      out << m.id << " " << m.marketlabel << " " << m.marketname << " " << m.ShorName << " " << m.LabelLen << " "
          << m.NameLen << " " << m.TimeZone << " " << m.FreeBidCallNum << " " << m.MemberBidCallNum << " "
          << int(m.SplitMinsByHour) << int(m.IsLevel2) << int(m.ShowMMDL) << " " << m.Region << " user "
          << int(m.isUser) << int(m.isCustom) << "\n";
    }
    return out.str();
  }

  // Counts rows through a connection of its own, so the answer comes from the file and not from
  // the handle's memory. The condition "1" counts the whole table; -1 means that the query could
  // not be run and cannot be mistaken for a count.
  int64_t StoreRows(const std::string& where) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((user_ + "/UsrBlocks.db3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT COUNT(*) FROM UsrBlocks WHERE " + where;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    // Both calls accept null, so a failed open or prepare needs no branch of its own.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // TearDown destroys the handle before the members go, so the handle is closed by the time dir_
  // is destroyed.
  mrtest::TempDir dir_;
  std::string rule_, user_;
  IMrHandle* h_ = nullptr;
};

// Adds, updates and deletes blocks and markets, checks the first handle after each step, then
// opens a second handle whose snapshot has to be the same text.
TEST_F(UserData, ModificationsReadBackFromASecondHandle) {
  MRERRINF err{};
  // Ids: the first of type 0xB0 follows the default row, a type without rows starts at 1.
  const uint32_t a = Add(h_, &err, 0xB0, "银行观察", "sh600000,xx999999,sz000001");
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(a, 0xB0000001u);
  // Fills the component to exactly 19999 characters. It starts with 8, and 2221 pieces of 9 bring
  // it to 19997; two more digits close the gap and only lengthen the last, unknown code. The one
  // known member stands first.
  std::string longComponent = "sz000002";
  while (longComponent.size() + 9 <= 19999) longComponent += ",zz000000";
  longComponent.append(19999 - longComponent.size(), '9');
  ASSERT_EQ(longComponent.size(), 19999u);
  // The quotes would break an SQL statement put together from plain text, so the name also checks
  // how the value reaches the store.
  const uint32_t c = Add(h_, &err, 0xC0, "it's 'quoted'", longComponent);
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(c, 0xC0000001u);
  const uint32_t bound = Add(h_, &err, 0xB0, "绑定块", "sz000001", "zdUSR1");
  ASSERT_EQ(err.code, 0) << err.msg;
  const uint32_t gone = Add(h_, &err, 0xB0, "将删除", "sh600000");
  ASSERT_EQ(err.code, 0) << err.msg;
  // Ids of one type are handed out in sequence, and the block of type 0xC0 added in between does
  // not take a number from this sequence.
  EXPECT_EQ(std::vector<uint32_t>({a, bound, gone}), std::vector<uint32_t>({0xB0000001u, 0xB0000002u, 0xB0000003u}));

  // xx999999 is not a known security and is left out without an error; the others keep the order
  // of the text.
  EXPECT_EQ(Members(h_, a), (std::vector<std::string>{"sh600000", "sz000001"}));
  EXPECT_EQ(Members(h_, c), (std::vector<std::string>{"sz000002"}));
  const SecInfo* boundSec = h_->FindSecInfo(Clear(&err), "zdUSR1", 6, sizeof(SecInfo));
  ASSERT_NE(boundSec, nullptr);
  // 0x7A64 is the label "zd" as a number, 'z' being 0x7A and 'd' 0x64. The snapshot prints it in
  // decimal as 31332.
  EXPECT_EQ(boundSec->MarketId, 0x7A64u);
  EXPECT_EQ(std::string(boundSec->name), "绑定块");

  // The new component drops one member, adds another and moves sh600000 to the end, so both the
  // membership and the order have to follow.
  EXPECT_EQ(Change(h_, &err, 1, a, "银行观察二", "sz000002,sh600000"), a);
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(Members(h_, a), (std::vector<std::string>{"sz000002", "sh600000"}));
  const std::vector<uint32_t> sz1 = BlocksOf(h_, "sz000001");  // left block a, still in the bound one
  EXPECT_EQ(std::count(sz1.begin(), sz1.end(), a), 0);
  EXPECT_EQ(std::count(sz1.begin(), sz1.end(), bound), 1);
  EXPECT_EQ(Change(h_, &err, 2, gone, "", ""), gone);
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_TRUE(Members(h_, gone).empty());

  // The ampersand has to be escaped in the XML file and read back as one character.
  MarketInfo added = Market("zx", "用户市场&Co", "用户", 11);
  h_->ModifyUsrMarket(Clear(&err), &added, 0, sizeof(MarketInfo));
  ASSERT_EQ(err.code, 0) << err.msg;
  // The empty short name has to replace the old one instead of being taken as "leave as it is".
  MarketInfo changed = Market("zx", "用户市场改", "", 21);
  h_->ModifyUsrMarket(Clear(&err), &changed, 1, sizeof(MarketInfo));
  ASSERT_EQ(err.code, 0) << err.msg;
  // Added and deleted again before the second handle starts: neither handle may show it.
  MarketInfo dropped = Market("zw", "删掉的", "删", 31);
  h_->ModifyUsrMarket(Clear(&err), &dropped, 0, sizeof(MarketInfo));
  ASSERT_EQ(err.code, 0) << err.msg;
  h_->ModifyUsrMarket(Clear(&err), &dropped, 2, sizeof(MarketInfo));
  ASSERT_EQ(err.code, 0) << err.msg;

  const std::string before = Snapshot(h_);
  // The values stem from seed 21. The two spaces enclose the empty short name, 111 are the three
  // flags, and "user 10" means isUser 1 and isCustom 0, as only the market "zd" is marked custom.
  EXPECT_NE(before.find("zx 用户市场改  2 21 8 22 23 111 24 user 10"), std::string::npos) << before;
  EXPECT_EQ(before.find("zw "), std::string::npos) << before;
  EXPECT_NE(before.find("it's 'quoted'"), std::string::npos);
  EXPECT_NE(before.find(" 19999:"), std::string::npos);
  // The security type is 0 because the block's type is neither 186 nor 187, and the last value is
  // the id of the user block as hqBlockId.
  EXPECT_NE(before.find("zdUSR1 31332 0 绑定块 b0000002"), std::string::npos) << before;

  // Opened while the first handle is still alive, so the modifications must already be in the
  // files and not wait for Destroy.
  IMrHandle* second = Open();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Snapshot(second), before);
  second->Destroy(1);
}

// Looks at what the modifications do to lists already in memory: what stays untouched, what closes
// up and what a refused call leaves behind.
TEST_F(UserData, MemoryRulesOfTheModifications) {
  MRERRINF err{};
  const uint32_t first = Add(h_, &err, 0xB0, "第一", "sh600000,sz000001");
  const uint32_t second = Add(h_, &err, 0xB0, "第二", "sh600000");
  ASSERT_EQ(err.code, 0) << err.msg;
  const std::vector<uint32_t> listBefore = BlocksOf(h_, "sh600000");
  ASSERT_GE(listBefore.size(), 2u);
  // New blocks are appended behind those the sample already gives the security, hence the last two
  // places in the order of adding.
  ASSERT_EQ(listBefore[listBefore.size() - 2], first);
  ASSERT_EQ(listBefore.back(), second);

  // An unchanged component keeps the member list as it was.
  MRERRINF e2{};
  int32_t n = 0;
  SecInfo** membersBefore = h_->GetBlockSecList(Clear(&e2), static_cast<int32_t>(first), nullptr, 0, nullptr, 0, &n,
                                                sizeof(SecInfo));
  EXPECT_EQ(Change(h_, &err, 1, first, "第一改", "sh600000,sz000001"), first);
  int32_t n2 = 0;
  SecInfo** membersAfter = h_->GetBlockSecList(Clear(&e2), static_cast<int32_t>(first), nullptr, 0, nullptr, 0, &n2,
                                               sizeof(SecInfo));
  // The same array and count show that the list was left alone. Had the members been dropped and
  // joined again, the block would have moved behind the second one in the list of sh600000, which
  // the last comparison would notice.
  EXPECT_EQ(membersAfter, membersBefore);
  EXPECT_EQ(n2, n);
  EXPECT_EQ(BlocksOf(h_, "sh600000"), listBefore);

  // Deleting the block that comes first in a security's list closes the list up.
  std::vector<uint32_t> expected;
  // The expected list is the old one without the deleted block, with the order of the rest kept.
  for (uint32_t id : listBefore)
    if (id != first) expected.push_back(id);
  Change(h_, &err, 2, first, "", "");
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(BlocksOf(h_, "sh600000"), expected);
  const std::vector<uint32_t> sz1 = BlocksOf(h_, "sz000001");
  EXPECT_EQ(std::count(sz1.begin(), sz1.end(), first), 0);

  // Refusals: the message, the answer, and nothing changed.
  const std::string snapshot = Snapshot(h_);
  const int64_t rows = StoreRows("1");
  struct Refusal {
    const char* what;
    int32_t type;
    uint32_t id;
    const char* name;
    // The value returned next to the error: an unknown modify type hands the id back, the other
    // refusals give 0.
    uint32_t answer;
    // Only a part of the message is compared, because the duplicate name is reported in SQLite's
    // own words around "UNIQUE". The decimal ids are 0xB0000077 (2952790135) and 0xB0000001
    // (2952790017), the latter being the block deleted above.
    std::string message;
  } refusals[] = {
      {"unknown modify type", 3, 0xB0000009u, "x", 0xB0000009u, "not support modify type: 3"},
      {"name already used", 0, 0xB0, "第二", 0, "UNIQUE"},
      {"update of an unknown block", 1, 0xB0000077u, "x", 0, "update failed, user block not found: 2952790135"},
      {"delete of a deleted block", 2, first, "x", 0, "delete failed, user block not found: 2952790017"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Change(h_, &err, r.type, r.id, r.name, "sh600000"), r.answer);
    EXPECT_LT(err.code, 0);
    EXPECT_NE(std::string(err.msg).find(r.message), std::string::npos) << err.msg;
  }
  EXPECT_EQ(h_->ModifyUsrBlock(Clear(&err), nullptr, 0, sizeof(UsrBlockSec)), 0u);
  EXPECT_STREQ(err.msg, " lpcBlock is null");
  // Checked once after the whole series, so a change made by one of the refused calls shows here.
  // The row count covers the store, the snapshot covers memory.
  EXPECT_EQ(Snapshot(h_), snapshot);
  EXPECT_EQ(StoreRows("1"), rows);
}

// The store is made to fail in three ways: locked by another connection, lacking the row to
// update, and holding a new row that memory then refuses.
TEST_F(UserData, FailedStoreWritesChangeNothing) {
  MRERRINF err{};
  const uint32_t kept = Add(h_, &err, 0xB0, "保留", "sh600000");
  ASSERT_EQ(err.code, 0) << err.msg;
  const std::string snapshot = Snapshot(h_);
  const int64_t rows = StoreRows("1");

  // Another writer holds the store: every write fails with the store's reason.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((user_ + "/UsrBlocks.db3").c_str(), &other), SQLITE_OK);
  // An exclusive transaction keeps other connections from writing, so the handle's statements end
  // with SQLite's "locked" message.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(Add(h_, &err, 0xB0, "新块", "sz000001"), 0u);
  EXPECT_LT(err.code, 0);
  EXPECT_NE(std::string(err.msg).find("locked"), std::string::npos) << err.msg;
  EXPECT_EQ(Change(h_, &err, 1, kept, "改名", "sz000001"), 0u);
  EXPECT_LT(err.code, 0);
  EXPECT_EQ(Change(h_, &err, 2, kept, "", ""), 0u);
  EXPECT_LT(err.code, 0);
  // Nothing was written under the lock; the rollback only releases it for the steps below.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);

  // A row gone from the store: the update changes no row and says which.
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM UsrBlocks WHERE id = 2952790017", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(Change(h_, &err, 1, kept, "改名", "sz000001"), 0u);
  EXPECT_LT(err.code, 0);
  EXPECT_NE(std::string(err.msg).find("2952790017"), std::string::npos) << err.msg;
  EXPECT_EQ(Snapshot(h_), snapshot);

  // An add whose memory step fails takes its row out of the store again.
  EXPECT_EQ(Add(h_, &err, kOtherSelfBlock >> 24, "其他块", "sh600000"), 0u);
  EXPECT_LT(err.code, 0);
  EXPECT_NE(std::string(err.msg).find("not added"), std::string::npos) << err.msg;
  EXPECT_EQ(StoreRows("(id >> 24) = 208"), 0);
  // The one missing row is the one deleted by hand above; the failed add has left none.
  EXPECT_EQ(StoreRows("1"), rows - 1);
  EXPECT_EQ(Snapshot(h_), snapshot);
}

// Follows the user market file and the market table together: the exact text written, reuse of a
// deleted record, pointers after the table has grown, and failures that may change neither.
TEST_F(UserData, UserMarketsFile) {
  MRERRINF err{};
  const std::string path = user_ + "/UsrMarkets.xml";
  int32_t count = 0;
  size_t itemSize = 0;
  // The number of records before the first add, deleted ones included; the add, delete and add
  // below must raise it by one only.
  h_->GetMarketList(Clear(&err), &count, sizeof(MarketInfo), &itemSize);

  MarketInfo zx = Market("zx", "A&B \"市场\"", "", 5);
  h_->ModifyUsrMarket(Clear(&err), &zx, 0, sizeof(MarketInfo));
  ASSERT_EQ(err.code, 0) << err.msg;
  const std::string written = ReadFile(path);
  // rfind with position 0 can match only at the start, so this tests how the file begins.
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << written;
  // A value that contains double quotes is put in single quotes, and the ampersand becomes an
  // entity. Seed 5 gives NameLen 5, the call numbers 6 and 7, and Region 8.
  EXPECT_NE(written.find("marketname='A&amp;B \"市场\"' marketlabel=\"zx\" LabelLen=\"2\" NameLen=\"5\" TimeZone=\"8\" "
                         "FreeBidCallNum=\"6\" MemberBidCallNum=\"7\" SplitMinsByHour=\"1\" IsLevel2=\"1\" "
                         "ShowMMDL=\"1\" Region=\"8\">"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("<ShorName/>"), std::string::npos) << written;

  // Deleting and adding again revives the record instead of appending another.
  h_->ModifyUsrMarket(Clear(&err), &zx, 2, sizeof(MarketInfo));
  ASSERT_EQ(err.code, 0) << err.msg;
  MarketInfo again = Market("zx", "再来", "再", 9);
  h_->ModifyUsrMarket(Clear(&err), &again, 0, sizeof(MarketInfo));
  ASSERT_EQ(err.code, 0) << err.msg;
  int32_t after = 0;
  MarketInfo* list = h_->GetMarketList(Clear(&err), &after, sizeof(MarketInfo), &itemSize);
  EXPECT_EQ(after, count + 1);
  // A new market goes to the end of the table, so the revived record is the last one and must
  // carry the second set of values.
  EXPECT_STREQ(list[after - 1].marketname, "再来");
  EXPECT_EQ(list[after - 1].isDeleted, 0);
  // Every per-market list and security still points at a record of the moved table.
  CMRInstance* inst = h_->GetInstance(Clear(&err));
  for (uint64_t i = 0; i < inst->m_ppMarketSec->count; ++i) {
    const MarketInfo* m = TableAt<MarketSecList>(inst->m_ppMarketSec, i)->market;
    EXPECT_TRUE(m >= list && m < list + after);
  }
  const SecInfo* sec = h_->FindSecInfo(Clear(&err), "sh600000", 8, sizeof(SecInfo));
  const SecInfoInner* inner = inst->FindSecInner("sh600000", 8);
  ASSERT_TRUE(sec && inner && inner->marketCount > 0);
  // The same check from the side of a security: its market pointer must lie within the current
  // array, not in the one from before the add.
  EXPECT_TRUE(inner->markets[0] >= list && inner->markets[0] < list + after);

  // Refusals leave the file and the tables as they were.
  const std::string file = ReadFile(path);
  struct Refusal {
    const char* what;
    MarketInfo market;
    int32_t type;
    // Compared as a whole. A refused add names the market by its name ("x"), while the refused
    // updates and deletes name it by its label.
    const char* message;
  } refusals[] = {
      {"add of a live market", Market("sh", "x", "x", 1), 0, "add failed, market already exists: x"},
      {"update of an unknown market", Market("qq", "x", "x", 1), 1, "update failed, market not found: qq"},
      {"update of a system market", Market("sz", "x", "x", 1), 1, "update failed, not user market: sz"},
      {"delete of an unknown market", Market("qq", "x", "x", 1), 2, "delete failed, market not found: qq"},
      {"label of three characters", Market("abc", "x", "x", 1), 1, "marketLabel is error: abc"},
      {"unknown modify type", Market("zx", "x", "x", 1), 3, "not support modify type: 3"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // The parameter is not const, but the method copies the market first and writes only to the
    // copy, so the table of cases stays as it is.
    h_->ModifyUsrMarket(Clear(&err), const_cast<MarketInfo*>(&r.market), r.type, sizeof(MarketInfo));
    EXPECT_EQ(err.code, -1);
    EXPECT_STREQ(err.msg, r.message);
  }

  // The temporary file cannot be made: the call fails, the file and the tables stay.
  fs::create_directory(path + ".tmp");
  // For an add the record is appended before the file is written, so this case covers its
  // withdrawal; the update that follows covers values that must not be taken over.
  MarketInfo blocked = Market("zy", "挡住", "挡", 2);
  h_->ModifyUsrMarket(Clear(&err), &blocked, 0, sizeof(MarketInfo));
  EXPECT_LT(err.code, 0);
  EXPECT_NE(std::string(err.msg).find("UsrMarkets.xml"), std::string::npos) << err.msg;
  h_->ModifyUsrMarket(Clear(&err), &again, 1, sizeof(MarketInfo));
  EXPECT_LT(err.code, 0);
  EXPECT_EQ(ReadFile(path), file);
  int32_t last = 0;
  // Fetched again because the failed add may have moved the table, which would leave the older
  // pointer behind.
  list = h_->GetMarketList(Clear(&err), &last, sizeof(MarketInfo), &itemSize);
  EXPECT_EQ(last, after);
  EXPECT_STREQ(list[after - 1].marketname, "再来");
}

TEST_F(UserData, ReloadKeepsAndUnloadClosesTheStore) {
  MRERRINF err{};
  Add(h_, &err, 0xB0, "重载", "sh600000,sz000001");
  ASSERT_EQ(err.code, 0) << err.msg;
  const std::string snapshot = Snapshot(h_);
  const int32_t ids[] = {12, 8, 27, 13, 14, 7, 20, 0};
  h_->ReloadData(Clear(&err), ids);
  EXPECT_EQ(err.code, 0) << err.msg;
  // The user block must be back with its id, members and record although the tables were reloaded.
  EXPECT_EQ(Snapshot(h_), snapshot);

  // Counts the open descriptors of this process that lead to the store, through the links Linux
  // keeps in /proc/self/fd. A descriptor may be gone before its link is read, so such an error is
  // skipped.
  auto openStores = [&] {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      fs::path target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.filename() == "UsrBlocks.db3") ++n;
    }
    return n;
  };
  // Shows that the handle does keep the store open; without this the zero after the unload would
  // prove nothing.
  EXPECT_GT(openStores(), 0);
  h_->UnloadData(Clear(&err));
  EXPECT_EQ(openStores(), 0);
  // After the unload the call is refused before it reaches the store, so the file is not opened
  // again.
  EXPECT_EQ(Add(h_, &err, 0xB0, "卸载后", ""), 0u);
  EXPECT_STREQ(err.msg, "Handle Not Init Success");
}

// Works on a document in memory, without a handle, to fix the exact text that the two node
// functions leave behind.
TEST(UserMarketNodes, LabelsMatchExactlyAndNumbersAreAttributes) {
  // The first market's label begins with the one searched for, so a prefix comparison would pick
  // the wrong node. The second has few attributes and a short name with an attribute and a child
  // of its own.
  std::string text =
      "<QMXStudio version=\"1.1.1\"><Market marketlabel=\"zxx\" marketname=\"long\"><ShorName>L</ShorName></Market>"
      "<Market marketname=\"short\" marketlabel=\"zx\" Region=\"1\"><ShorName a=\"1\">S<b/></ShorName></Market>"
      "</QMXStudio>";
  rapidxml::xml_document<char> doc;
  // rapidxml parses in place and its nodes point into the buffer, so text must be writable and
  // outlive doc.
  doc.parse<0>(text.data());
  rapidxml::xml_node<char>* root = doc.first_node("QMXStudio");
  MarketInfo m = Market("zx", "新名", "新", 4);
  UpdateMarketNode(doc, root, &m);
  std::string out;
  rapidxml::print(std::back_inserter(out), doc, rapidxml::print_no_indenting);
  // Attributes already present keep their place and take the new value, as Region goes from 1 to
  // 7; missing ones are added behind them. The short name loses its attribute and child, and the
  // first market is untouched.
  EXPECT_EQ(out,
            "<QMXStudio version=\"1.1.1\"><Market marketlabel=\"zxx\" marketname=\"long\"><ShorName>L</ShorName></Market>"
            "<Market marketname=\"新名\" marketlabel=\"zx\" Region=\"7\" LabelLen=\"2\" NameLen=\"4\" TimeZone=\"8\" "
            "FreeBidCallNum=\"5\" MemberBidCallNum=\"6\" SplitMinsByHour=\"1\" IsLevel2=\"1\" ShowMMDL=\"1\">"
            "<ShorName>新</ShorName></Market></QMXStudio>");
  DeleteMarketNode(doc, root, &m);
  out.clear();
  rapidxml::print(std::back_inserter(out), doc, rapidxml::print_no_indenting);
  EXPECT_EQ(out,
            "<QMXStudio version=\"1.1.1\"><Market marketlabel=\"zxx\" marketname=\"long\"><ShorName>L</ShorName></Market>"
            "</QMXStudio>");
}

}  // namespace
