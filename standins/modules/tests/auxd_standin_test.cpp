// The "qmxAuxd" stand-in reached through the service host as the sample installation configures
// it: requests built by the Python module's builders, answers read by its readers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "AuxdRecords.h"
#include "ServiceMag.h"
#include "host_support.h"

namespace {

using namespace host_test;
namespace ax = tl::auxd;
using Bytes = std::vector<unsigned char>;

// The tests only copy from this directory; whatever they change lies in the temporary
// installation.
const std::string kSampleHome = std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxsdk";

// Years are counted from March, so January and February belong to the year before and a leap day
// comes last. For 2024-01-02, y becomes 2023, era is 5, yoe 23 and doy 307, which gives 730485 +
// 8707 - 719468 = 19724 days. The plain division for era holds only while y is not negative.
int64_t ChinaDayMs(int y, int m, int d) {
  // days since 1970-01-01 (civil calendar), then 00:00 China time
  y -= m <= 2;
  const int era = y / 400, yoe = y - era * 400, doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t days = era * 146097LL + (yoe * 365 + yoe / 4 - yoe / 100 + doy) - 719468;
  // Midnight in China is 16:00 UTC of the day before, hence the eight hours taken off: day 19724
  // becomes 1704124800000 ms.
  return (days * 86400 - 8 * 3600) * 1000;
}

// Each test gets a fresh temporary installation and calls Start itself, because some tests must
// first prepare files or a configuration of their own. Call then sends one request through the
// host, so routing and module loading are exercised along with the service.
class AuxdStandin : public ::testing::Test {
 protected:
  // A copy of the sample installation's host configuration and store; `config` replaces the
  // configuration when given.
  void Start(const std::string& config = {}) {
    if (config.empty())
      fs::copy_file(kSampleHome + "/qmxhost.json", inst.Config());
    else
      TempInstall::Write(inst.Config(), config);
    fs::copy_file(kSampleHome + "/moudles/qmxsvcdemo.json", inst.Moudles() + "/qmxsvcdemo.json");
    TempInstall::Write(inst.Moudles() + "/qmxdatacenter.json", "{}");
    fs::create_directories(inst.Root() + "/Public/quantdata/auxd");
    fs::copy_file(std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/auxd/auxd.db3",
                  inst.Root() + "/Public/quantdata/auxd/auxd.db3");
    // Libraries, configuration and store are all put in place before the host is created, since it
    // is given these paths when it starts.
    for (const char* m : {"qmxecho", "qmxAuxd", "qmxsvcdemo", "qmxdatacenter"})
      TempInstall::LinkLibrary(m, inst.Moudles());
    TempInstall::LinkLibrary("qmxclient", inst.Root() + "/bin");
    engine = std::make_shared<TaskQueue>(false);
    host = std::make_unique<ServiceMag>(inst.Home(), engine, inst.Config());
    ASSERT_TRUE(host->LoadAndInitRPCClient(inst.Root() + "/logs", true));
    host->Init(2, inst.Config(), "", "", true, {{"strategy_type", "0"}, {"marketIds", "sh"}});
  }
  void TearDown() override {
    // The host is null when a test ended before Start had created it.
    if (host) host->Shutdown();
  }
  // Sends the body as a single item to the function under the "qmxAuxd/" prefix. The caller owns
  // the answer and must keep it while using any address read from it; a temporary lasts only to
  // the end of its full expression.
  CAutoRel<IRPCMessage> Call(const std::string& func, const Bytes& body) {
    CAutoRel<IRPCMessage> req(MakeRequest("qmxAuxd/" + func));
    req->SetData(body.data(), body.size(), body.size(), true);
    return CAutoRel<IRPCMessage>(host->InvokeSync(("qmxAuxd/" + func).c_str(), req.get()));
  }
  static ax::ExDataAttr Set(const std::string& category, const std::string& name) {
    ax::ExDataAttr a;
    a.category = category;
    a.name = name;
    return a;
  }
  // The head of a content answer, checked to point into the answer's own body.
  static ax::ExDataHead Head(IRPCMessage* answer) {
    ax::ExDataHead head{};
    EXPECT_TRUE(ax::ReadDataHead(answer->Data(), answer->Size(), &head));
    const auto base = reinterpret_cast<intptr_t>(answer->Data());
    // An empty answer has no item to point at; its address is checked by the caller.
    if (head.count) {
      EXPECT_EQ(head.address, base + 16);
    }
    // The 16-byte head is followed by the items and nothing else: 242 items of 12 bytes make 2920
    // bytes. Widening count first keeps the product from wrapping at 32 bits.
    EXPECT_EQ(answer->Size(), 16 + uint64_t{head.count} * head.item_size);
    return head;
  }
  // Reads the 8-byte time that starts an item. It is copied because 12-byte items leave every
  // second one off an 8-byte boundary. The item must be below head.count and the answer still
  // alive.
  static int64_t FirstTime(const ax::ExDataHead& head, size_t item) {
    int64_t t;
    std::memcpy(&t, reinterpret_cast<const char*>(head.address) + item * head.item_size, 8);
    return t;
  }

  // Members are destroyed in reverse order, so the host goes before the engine and the
  // installation it was built on, and the log capture goes last.
  LogCapture log;
  TempInstall inst;
  std::shared_ptr<TaskQueue> engine;
  std::unique_ptr<ServiceMag> host;
};

TEST_F(AuxdStandin, ServesTheSampleStore) {
  Start();
  auto remark = Call("getExRemark", ax::BuildAttrQuery(Set("sample", "turnover")));
  ASSERT_TRUE(remark);
  ASSERT_EQ(remark->ErrNO(), 0) << remark->ErrMsg();
  // Only a part of the remark is compared, so the stored text may say more.
  EXPECT_NE(ax::ReadRemark(remark->Data(), remark->Size()).find("换手率"), std::string::npos);

  auto symbols = Call("getSymbolTable", ax::BuildAttrQuery(Set("sample", "turnover")));
  ASSERT_EQ(symbols->ErrNO(), 0);
  std::vector<std::string> codes;
  ASSERT_TRUE(ax::ReadSymbolTable(symbols->Data(), symbols->Size(), &codes));
  ASSERT_EQ(codes.size(), 12u);
  // Codes come back in ascending byte order, so the "bj" code precedes those starting with "sh".
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(codes.front(), "bj830799");

  // Content form: one 12-byte record per 2024 trading day, bounded by the query values.
  const int64_t jan2 = ChinaDayMs(2024, 1, 2), jan5 = ChinaDayMs(2024, 1, 5), jan10 = ChinaDayMs(2024, 1, 10);
  const struct {
    int64_t q1, q2;
    uint32_t count;
    // Both bounds are inclusive and 0 leaves a side open. From 5 to 10 January 2024 there are four
    // trading days (5, 8, 9, 10), as the 6th and 7th are a weekend; starting at the 10th drops the
    // six earlier days, 242 - 6 = 236. The last row falls between two records and is a success
    // with no items, not an error.
    int64_t first;
  } bounds[] = {{0, 0, 242, jan2}, {jan5, jan10, 4, jan5}, {jan10, 0, 236, jan10}, {0, jan2, 1, jan2},
                {jan2 + 1, jan2 + 2, 0, 0}};
  for (const auto& b : bounds) {
    auto data = Call("getExData", ax::BuildDataQuery("sh600000", Set("sample", "turnover"), b.q1, b.q2));
    ASSERT_EQ(data->ErrNO(), 0) << data->ErrMsg();
    const ax::ExDataHead head = Head(data.get());
    EXPECT_EQ(head.count, b.count) << b.q1 << " " << b.q2;
    EXPECT_EQ(head.item_size, 12u);
    if (head.count) {
      EXPECT_EQ(FirstTime(head, 0), b.first);
    } else {
      EXPECT_EQ(head.address, 0);
    }
  }

  // Spot form: 52-byte items, a head {day, 3, 0} then three records.
  auto spot = Call("getExData", ax::BuildDataQuery("sh000300", Set("sample", "intraday_flow"), jan2, jan2));
  ASSERT_EQ(spot->ErrNO(), 0);
  const ax::ExDataHead head = Head(spot.get());
  ASSERT_EQ(head.count, 1u);
  ASSERT_EQ(head.item_size, 52u);
  uint32_t item[4];
  // The 16 bytes copied cover the item's head: the day fills item[0] and item[1], the record count
  // is item[2] and the zero item[3].
  std::memcpy(item, reinterpret_cast<const char*>(head.address), 16);
  EXPECT_EQ(FirstTime(head, 0), jan2);
  EXPECT_EQ(item[2], 3u);
  EXPECT_EQ(item[3], 0u);
  int64_t bucket;
  // Skips the 16-byte head and two 12-byte records to reach the third, at offset 40; 16 + 3 × 12
  // is the item size of 52. Its time is 15:00 of the same day.
  std::memcpy(&bucket, reinterpret_cast<const char*>(head.address) + 16 + 2 * 12, 8);
  EXPECT_EQ(bucket, jan2 + 15 * 3600 * 1000LL);

  // Unknown set or code, and a request too short: an error with a text.
  const std::pair<const char*, Bytes> bad[] = {
      {"getExRemark", ax::BuildAttrQuery(Set("sample", "nosuch"))},
      {"getSymbolTable", ax::BuildAttrQuery(Set("nosuch", "turnover"))},
      {"getExData", ax::BuildDataQuery("sh999999", Set("sample", "turnover"), 0, 0)},
      {"getExData", Bytes(378, 0)},
  };
  // A failure is still an answer message, never null, so the error can be read from it.
  for (const auto& [f, body] : bad) {
    auto answer = Call(f, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrNO(), -1) << f;
    EXPECT_STRNE(answer->ErrMsg(), "") << f;
  }
  // Other functions still reach the lifecycle stand-in.
  EXPECT_EQ(DataOf(Call("ping", {}).get()), "qmxAuxd:qmxAuxd/ping");
}

TEST_F(AuxdStandin, KeepsAddedSetsInMemoryAndRecordsTheirBodies) {
  const std::string record = inst.Top() + "/record";
  std::string config = TempInstall::Read(kSampleHome + "/qmxhost.json");
  const std::string store = "\"store\": \"Public/quantdata/auxd/auxd.db3\"";
  // Without this check a changed sample configuration would make replace throw on npos instead of
  // failing with a clear message.
  ASSERT_NE(config.find(store), std::string::npos);
  config.replace(config.find(store), store.size(), store + ", \"record\": \"" + record + "\"");
  Start(config);

  ax::ExDataAttr attr = Set("user", "mine");
  attr.remark = "自定义";
  unsigned char records[24] = {};
  const int64_t t0 = ChinaDayMs(2024, 3, 1), t1 = ChinaDayMs(2024, 3, 4);
  // Two 12-byte records, each a time in its first 8 bytes and zeros in the other 4. They are in
  // ascending time order.
  std::memcpy(records, &t0, 8);
  std::memcpy(records + 12, &t1, 8);
  ax::AddBlock block;
  block.data = records;
  block.n = 24;
  // Item size and count; their product must equal the 24 bytes of the block.
  block.value_a = 12;
  block.value_b = 2;
  block.raw = true;
  // The block becomes the content of the first code, "zz0001"; "aa0002" is only named. The codes
  // are given in descending order so that the sorted answer below shows real sorting.
  const Bytes body = ax::BuildAddRequest(attr, {}, block, {"zz0001", "aa0002"}, {"ignored"});
  auto added = Call("addExData", body);
  ASSERT_EQ(added->ErrNO(), 0) << added->ErrMsg();
  EXPECT_EQ(TempInstall::Read(record + "/addExData-1.bin"), std::string(body.begin(), body.end()));

  auto remark = Call("getExRemark", ax::BuildAttrQuery(attr));
  EXPECT_EQ(ax::ReadRemark(remark->Data(), remark->Size()), "自定义");
  auto symbols = Call("getSymbolTable", ax::BuildAttrQuery(attr));
  std::vector<std::string> codes;
  ASSERT_TRUE(ax::ReadSymbolTable(symbols->Data(), symbols->Size(), &codes));
  EXPECT_EQ(codes, (std::vector<std::string>{"aa0002", "zz0001"}));
  // Starting at t1 leaves out the record of t0, so the one item returned must be the second.
  auto data = Call("getExData", ax::BuildDataQuery("zz0001", attr, t1, 0));
  ASSERT_EQ(data->ErrNO(), 0);
  const ax::ExDataHead head = Head(data.get());
  EXPECT_EQ(head.count, 1u);
  EXPECT_EQ(head.item_size, 12u);
  EXPECT_EQ(FirstTime(head, 0), t1);
  EXPECT_EQ(Call("getExData", ax::BuildDataQuery("aa0002", attr, 0, 0))->ErrNO(), -1);  // named, no content

  // A wrapped block is accepted (it names symbols, holds no content); refused adds change nothing.
  block.raw = false;
  EXPECT_EQ(Call("addExData", ax::BuildAddRequest(Set("user", "wrapped"), {}, block, {"c1"}, {}))->ErrNO(), 0);
  const Bytes shortBody(body.begin(), body.end() - 1);
  Bytes wrongCount = body;
  // Byte 356 is the low byte of the count in the request, so the body now claims 36 bytes of
  // content.
  wrongCount[356] = 3;  // 12 × 3 is not 24
  ax::AddBlock none;
  const Bytes refused[] = {shortBody, wrongCount, ax::BuildAddRequest(Set("", "x"), {}, none, {}, {}),
                           ax::BuildAddRequest(Set("x", ""), {}, none, {}, {}), Bytes(402, 0)};
  for (const auto& r : refused) {
    auto answer = Call("addExData", r);
    EXPECT_EQ(answer->ErrNO(), -1);
    EXPECT_STRNE(answer->ErrMsg(), "");
  }
  // Files are numbered by accepted adds: the first add wrote 1 and the wrapped one 2, so a file 3
  // would mean that a refused body was recorded.
  EXPECT_FALSE(fs::exists(record + "/addExData-3.bin"));  // only the two accepted bodies
  EXPECT_TRUE(fs::exists(record + "/addExData-2.bin"));
  auto again = Call("getSymbolTable", ax::BuildAttrQuery(attr));
  ASSERT_TRUE(ax::ReadSymbolTable(again->Data(), again->Size(), &codes));
  EXPECT_EQ(codes.size(), 2u);
}

TEST_F(AuxdStandin, TheStoreMustLieInsideTheInstallation) {
  // The file outside is a real copy of the store, so a refusal can only come from where it lies,
  // not from its content.
  fs::create_directories(inst.Top() + "/outside");
  fs::copy_file(std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/auxd/auxd.db3", inst.Top() + "/outside/a.db3");
  fs::create_directories(inst.Root() + "/Public/link");
  fs::create_symlink(inst.Top() + "/outside/a.db3", inst.Root() + "/Public/link/a.db3");
  // Four ways to miss: climbing out with "..", an absolute path, a link inside that leads outside,
  // and a file that does not exist.
  const std::string stores[] = {"../outside/a.db3", inst.Top() + "/outside/a.db3", "Public/link/a.db3",
                                "Public/none.db3"};
  std::string modules, rules;
  for (size_t i = 0; i < std::size(stores); ++i) {
    const std::string name = "qmxAuxd" + std::to_string(i), sep = i ? "," : "";
    // One library is loaded under four names, qmxAuxd0 to qmxAuxd3, each with its own store, so a
    // single host covers all the cases.
    modules += sep + "{\"name\": \"" + name + "\", \"moudle\": \"qmxAuxd.dll\", \"params\": {\"store\": \"" +
               stores[i] + "\"}}";
    rules += sep + "{\"func\": \"" + name + "/*\", \"servMode\": \"-1\"}";
  }
  Start("{\"routerRules\": [" + rules + "], \"serviceMoudles\": [" + modules + "]}");
  for (size_t i = 0; i < std::size(stores); ++i) {
    const std::string f = "qmxAuxd" + std::to_string(i) + "/getExRemark";
    CAutoRel<IRPCMessage> req(MakeRequest(f));
    const Bytes body = ax::BuildAttrQuery(Set("sample", "turnover"));
    req->SetData(body.data(), body.size(), body.size(), true);
    // The store is read on the first call, so the host starts normally and the refusal shows up
    // only in this answer.
    CAutoRel<IRPCMessage> answer(host->InvokeSync(f.c_str(), req.get()));
    ASSERT_TRUE(answer) << stores[i];
    EXPECT_EQ(answer->ErrNO(), -1) << stores[i];
    EXPECT_NE(std::string(answer->ErrMsg()).find("is not a file inside the installation"), std::string::npos)
        << answer->ErrMsg();
  }
}

}  // namespace
