// The trade functions, queries and record views of the module against a fake engine whose trade
// API keeps every request and answers as a test tells it. This binary supplies GetStrategyEngine
// and Run itself (the engine library is not linked); the module runs in an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FakeMrHandle.h"
#include "Registrations.h"
#include "rpc/RPCMessage.h"
#include "StubEngine.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"

namespace py = pybind11;

// Runs Python snippets against the module, then compares the requests it sends byte for byte and
// checks the numpy arrays it makes of the answers. The Trade fixture points g_engine at a stub
// engine whose context holds the fake trade API and the shared g_handle; the module reaches them
// through GetStrategyEngine. A test sets the reply with Answer, runs code through Run or Eval,
// then reads api.sent and api.answers. Reference counts on the answers tell who still holds them.
// The module is registered here during static initialization, before SetUpTestSuite starts the
// interpreter.
PYBIND11_EMBEDDED_MODULE(tactic_link, m) { tl::DefineTacticLink(m); }

namespace {

// Market label "zj" (futures, class 2) for codes starting with "IF", else "sz" (class 1).
class RuleHandle final : public FakeMrHandle {
 public:
  // Tests the length before reading two characters, so a shorter code counts as a stock. Each call
  // is counted, which lets the tests see whether the module asked again or used what it had kept.
  MarketRuleSet GetMarketRule(MRERRINF*, const char* code, int32_t len, int32_t, size_t) override {
    ++ruleCalls;
    MarketRuleSet r{};
    const bool futures = len >= 2 && code[0] == 'I' && code[1] == 'F';
    // The label's first letter goes in the high byte: "zj" is 0x7A6A and "sz" is 0x737A.
    r.attr.marketId = futures ? ('z' << 8 | 'j') : ('s' << 8 | 'z');
    return r;
  }
  // Not reset between tests, as the handle is shared by the whole process; a test must compare
  // with the count it read at its own start.
  int ruleCalls = 0;
};

// A copy of one request, so it can be read after the module has let go of the message. The bytes
// may hold NULs, which std::string keeps, so padding is compared too.
struct Sent {
  std::string func;
  std::string bytes;
  uint64_t itemSize = 0;
};

// Keeps each request; answers with `answer` (bytes, item size, error number) or null. Keeps its
// own reference on every answer so that tests can read the answer's count.
class FakeTradeApi final : public ITradeApi {
 public:
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return 0; }
  // Records the request before looking at the reply settings, so a call that gets null is still
  // seen as sent. A request without data is kept as an empty string.
  IRPCMessage* InvokeSync(const char* func, IRPCMessage* request) override {
    const auto* data = static_cast<const char*>(request->Data());
    sent.push_back(Sent{func, data ? std::string(data, request->Size()) : std::string(), request->GetItemSize()});
    if (!reply) return nullptr;
    auto* m = new RPCMessage();
    // With zero bytes SetData is skipped, so the item size given to Answer does not reach the
    // message either.
    if (!answer.empty()) m->SetData(answer.data(), answer.size(), itemSize, true);
    if (errNo) m->SetErrNO(errNo, "fake");
    // The message starts with one reference, which goes to the caller. This second one belongs to
    // the fake and is given back in the destructor, so the count reads 1 once the module has
    // dropped its own.
    m->AddRef();
    answers.push_back(m);
    return m;
  }
  void SetTradeNotify(IEventNotify*) override {}
  ~FakeTradeApi() {
    for (RPCMessage* m : answers) m->Release();
  }
  // Sets the reply for every later InvokeSync until it is called again, not for one call only.
  // Leaving out err clears an earlier error number. Setting reply to false afterwards makes the
  // calls return null.
  void Answer(size_t bytes, uint64_t item, int err = 0, char fill = 'x') {
    reply = true;
    answer.assign(bytes, fill);
    itemSize = item;
    errNo = err;
  }
  std::vector<Sent> sent;
  std::vector<RPCMessage*> answers;
  bool reply = false;
  std::string answer;
  uint64_t itemSize = 0;
  int errNo = 0;
};

using Context = qmxtest::StubContext;

using Engine = qmxtest::StubEngine;

// Null outside a running test; SetUp and TearDown move it, and GetStrategyEngine reads it anew at
// each call.
Engine* g_engine = nullptr;
// One handle for the process: the module's market-rule context keeps the first one it is given.
RuleHandle g_handle;

}  // namespace

// Stands outside the unnamed namespace, which is closed and reopened around it, because a function
// inside would have internal linkage and the module could not link to it.
extern "C" IStrategyEngine* GetStrategyEngine() { return g_engine; }
extern "C" IStrategyEngine* Run(IStrategy*, const char*, const char*) { return nullptr; }

namespace {

class Trade : public ::testing::Test {
 protected:
  // The static local starts the interpreter once per process, even if the suite is set up again.
  // It is not finalized here, since numpy does not reliably survive a second start.
  static void SetUpTestSuite() {
    static bool started = [] {
      PyConfig config;
      // An isolated configuration ignores Python's environment variables and the user's site
      // directory. The program name below then leads Python to the installation whose numpy is
      // imported.
      PyConfig_InitIsolatedConfig(&config);
      PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
      py::initialize_interpreter(&config, 0, nullptr, false);
      py::module_::import("tactic_link");  // the classes that messages are cast to
      return true;
    }();
    (void)started;
  }
  // Only sets pointers, so a test may call it again midway to restore a link it has cut; recorded
  // requests and reply settings stay.
  void SetUp() override {
    context.handle = &g_handle;
    context.api = &api;
    engine.context = &context;
    g_engine = &engine;
  }
  void TearDown() override { g_engine = nullptr; }
  // Runs code with tl (the module) and np in scope; returns the scope.
  py::dict Run(const std::string& code) {
    // A new dictionary for each run, so names from one snippet are not seen by the next. The
    // caller must keep the returned scope for as long as it needs the objects in it.
    py::dict scope;
    scope["tl"] = py::module_::import("tactic_link");
    scope["np"] = py::module_::import("numpy");
    py::exec(code, scope);
    return scope;
  }
  // Puts the text behind "r = ", so it takes one expression and no statements. The result outlives
  // the scope by its own reference.
  py::object Eval(const std::string& expr) {
    py::dict scope = Run("r = " + expr);
    return scope["r"];
  }

  // Declared in the order of use: destruction runs backwards, so the engine and the context go
  // before the API they point to.
  FakeTradeApi api;
  Context context;
  Engine engine;
};

// size bytes: the given texts (or raw bytes) at their offsets, every other byte zero.
std::string Expected(size_t size, const std::vector<std::pair<size_t, std::string>>& at) {
  std::string out(size, '\0');
  // Replaces as many bytes as the text has, so the size stays the same while the text fits. A text
  // running past the end would make the string longer, and an offset beyond the size throws.
  for (const auto& [offset, text] : at) out.replace(offset, text.size(), text);
  return out;
}

// Copies the integer as it lies in memory, so the result is little-endian only on a little-endian
// machine: 5000 gives bytes 88 13 and six zeros.
std::string Le64(int64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// itemSize is the length of one record, while bytes is the whole request: a batch of two orders
// has item size 301 and 602 bytes.
struct RequestCase {
  std::string call;
  const char* func;
  size_t itemSize;
  std::string bytes;
};

TEST_F(Trade, EachFunctionSendsItsRecordByteForByte) {
  // A reply that the 349-byte functions accept. Other calls may turn it into an empty array, which
  // does not matter here because only the requests are checked.
  api.Answer(349, 349);
  const std::string a70(70, 'a'), x70(70, 'x');
  // 30 characters of 3 bytes each. The cancel record is expected to keep 63 bytes, which is 21
  // whole characters; 64 would split the next one.
  const std::string zhong = "中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中";  // 90 bytes
  // Seconds become milliseconds, as an 8-byte integer in the 150-byte records and as decimal text
  // in the others, so 5 is the number 5000 or the text "5000". The largest 32-bit second count
  // shows that the product needs 64 bits. Long texts end differently by function: TradeOrderB
  // keeps 64 characters and a zero in its 65-byte field, TradeBatQryFund fills all 65.
  const RequestCase cases[] = {
      {"tl.TradeOrderBegin(5, 's1', 'b1', '1', '1')", "TradeOrderBegin", 150,
       Expected(150, {{0, Le64(5000)}, {8, "s1"}, {73, "b1"}, {138, "1"}, {147, "1"}})},
      {"tl.TradeOrderEnd(4294967295, 's', 'b', '1', '2')", "TradeOrderEnd", 150,
       Expected(150, {{0, Le64(4294967295000LL)}, {8, "s"}, {73, "b"}, {138, "1"}, {147, "2"}})},
      {"tl.TradeCancelAll(7, 's', 'b', '1', '1')", "TradeCancelAll", 150,
       Expected(150, {{0, Le64(7000)}, {8, "s"}, {73, "b"}, {138, "1"}, {147, "1"}})},
      {"tl.TradeCancel(2, 's', 'b', '1', '1', '" + zhong + "')", "TradeCancel", 224,
       Expected(224, {{0, "2000"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}, {159, zhong.substr(0, 63)}})},
      {"tl.TradeSetAccountCash(1, 's', 'b', '1', '1', 123, -5)", "TradeSetAccountCash", 179,
       Expected(179, {{0, "1000"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}, {159, "12"}, {162, "-5"}})},
      {"tl.TradeQryTakePositionB('s', 'b', '1', '1', 5)", "TradeQryTakePositionB", 159,
       Expected(159, {{0, "5000"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}})},
      {"tl.TradeQryTakePositionBForUser('s', 'b', '1', '1', -1)", "TradeQryTakePositionBForUser", 159,
       Expected(159, {{0, "-1000"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}})},
      {"tl.TradeQryTrnTradeB(6, 's', 'b', '2', '2')", "TradeQryTrnTradeB", 159,
       Expected(159, {{0, "6000"}, {17, "s"}, {82, "b"}, {147, "2"}, {156, "2"}})},
      {"tl.TradeQryCollentB('s', 'b', '1', '1', 'x', 3, 5)", "TradeQryCollentB", 185,
       Expected(185, {{0, "5000"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}, {159, "3"}, {168, "x"}})},
      {"tl.TradeQryAssetsBForUser('s', 'b', '1', '1', 5)", "TradeQryAssetsBForUser", 176,
       Expected(176, {{0, "5000"}, {17, "0"}, {34, "s"}, {99, "b"}, {164, "1"}, {173, "1"}})},
      {"tl.TradeBatQryOrder('s', 'b', '1')", "TradeBatQryOrder", 301,
       Expected(301, {{0, "0"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}})},
      {"tl.TradeBatQryPosition('s', b'b', bytearray(b'1'))", "TradeBatQryPosition", 301,
       Expected(301, {{0, "0"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}})},
      // A fixed-width copy fills the whole field without a terminator.
      {"tl.TradeBatQryFund('" + x70 + "', 'b', '123456789')", "TradeBatQryFund", 176,
       Expected(176, {{17, "0"}, {34, std::string(65, 'x')}, {99, "b"}, {164, "123456789"}, {173, "1"}})},
      {"tl.TradeOrderB('" + a70 +
           "', 'b', '1', 1, 'sz', 'f176', '2', 'f194', '10.5', '100', '1', 'tm', 'f249', "
           "'000001', 'f283', 'f292')",
       "TradeOrderB", 301,
       Expected(301, {{0, "1000"}, {17, std::string(64, 'a')}, {82, "b"}, {147, "1"}, {156, "1"}, {159, "sz"},
                      {176, "f176"}, {185, "2"}, {194, "f1"}, {197, "10.5"}, {214, "100"}, {231, "1"},
                      {240, "tm"}, {249, "f249"}, {266, "000001"}, {283, "f283"}, {292, "f292"}})},
      // The market class of a futures code; a code of 17 characters or more keeps 16.
      {"tl.TradeOrderB('s', 'b', '2', 0, 'zj', '', '2', '', '', '1', '1', '', '', 'IF2403ABCDEFGHIJK', '', '')",
       "TradeOrderB", 301,
       Expected(301, {{0, "0"}, {17, "s"}, {82, "b"}, {147, "2"}, {156, "2"}, {159, "zj"}, {185, "2"}, {214, "1"},
                      {231, "1"}, {266, "IF2403ABCDEFGHIJ"}})},
      {"tl.TradeOrderEtf('s', 'b', 'a203', 'a168', 'a159', 'long1', 'long2', 9, '1', '1')", "TradeOrderEtf", 16604,
       Expected(16604, {{0, "9000"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}, {159, "a159"}, {168, "a168"},
                        {203, "a203"}, {220, "long1"}, {8412, "long2"}})},
      {"tl.TradeInit('s', 'b', '1', '100', '200', '2', 'st', '0.01', 'tt', '0.25', 'oa', 'ad', 'fee')", "TradeInit",
       317,
       Expected(317, {{0, "0"}, {17, "s"}, {82, "b"}, {147, "1"}, {159, "100"}, {176, "200"}, {193, "2"},
                      {202, "st"}, {211, "0.01"}, {228, "tt"}, {237, "0.25"}, {254, "oa"}, {271, "ad"},
                      {288, "fee"}})},
      {"tl.TradeOrderBat(['5000', '7'], ['600000', '" + std::string(20, 'c') + "'], ['1', '2'], 's', 'b', '1')",
       "TradeOrderBat", 301,
       Expected(301, {{0, "5000"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}, {185, "2"}, {214, "200"},
                      {231, "1"}, {266, "600000"}}) +
           Expected(301, {{0, "7"}, {17, "s"}, {82, "b"}, {147, "1"}, {156, "1"}, {185, "2"}, {214, "200"},
                          {231, "2"}, {266, std::string(17, 'c')}})},
      {"tl.TradeOrderBat([], (), [], 's', 'b', '1')", "TradeOrderBat", 0, ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.call);
    // Clears the earlier case's request so that index 0 is this one's. The batch with empty lists
    // must also send exactly one request, with no bytes.
    api.sent.clear();
    Eval(c.call);
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].func, c.func);
    EXPECT_EQ(api.sent[0].itemSize, c.itemSize);
    // Compares padding as well as texts, so a stray byte left between two fields fails the case.
    EXPECT_EQ(api.sent[0].bytes, c.bytes);
  }
}

TEST_F(Trade, CostTableIsTenRecordsOfWhichSixAreFilled) {
  api.Answer(349, 349);
  // The stock table comes as a dict and the futures table as a list of pairs, so both forms must
  // be accepted. The futures values f1 to f9 all differ, which shows a swapped field that the
  // repeated "0" of the stock values would hide.
  py::object r = Eval(R"(tl.TradeFeeAndAmtInit('s', 'b', '1000000', {
    'stock_cost': {'securityOpenRateAmt': '0.0003', 'securityOpenRateCount': '0', 'securityCloseRateAmt': '0.0003',
                   'securityCloseRateCount': '0', 'securityCloseTodayRate': '0', 'securityCloseTodayCount': '0',
                   'securityStampRate': '0.001', 'minCommission': '5', 'securityTransferRate': '0.00002'},
    'futures_cost': [('securityOpenRateAmt', 'f1'), ('securityOpenRateCount', 'f2'), ('securityCloseRateAmt', 'f3'),
                     ('securityCloseRateCount', 'f4'), ('securityCloseTodayRate', 'f5'),
                     ('securityCloseTodayCount', 'f6'), ('securityStampRate', 'f7'), ('minCommission', 'f8'),
                     ('securityTransferRate', 'f9')]}))");
  EXPECT_EQ(r.cast<int>(), 1);
  ASSERT_EQ(api.sent.size(), 1u);
  EXPECT_EQ(api.sent[0].bytes.size(), 4320u);
  EXPECT_EQ(api.sent[0].itemSize, 432u);
  const char* markets[] = {"sh", "sz", "sq", "gq", "zs", "ds"};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Record i starts at i * 432, so the first futures record, number 2, starts at 864. Ten
    // records make the 4320 bytes checked above.
    const std::string rec = api.sent[0].bytes.substr(i * 432, 432);
    // The last four records are sent too, but must be all zeros.
    if (i >= 6) {
      EXPECT_EQ(rec, std::string(432, '\0'));
      continue;
    }
    // The first two markets take the stock costs and class 1, the next four the futures costs and
    // class 2.
    const std::string cls = i < 2 ? "1" : "2";
    if (i < 2) {
      EXPECT_EQ(rec, Expected(432, {{0, "0"}, {17, "s"}, {82, "b"}, {147, cls}, {159, "1000000"}, {176, "5"},
                                    {193, cls}, {202, markets[i]}, {211, "0.0003"}, {228, "0"}, {245, "0.0003"},
                                    {262, "0"}, {279, "0"}, {296, "0"}, {313, "0.001"}, {330, "0.00002"}}));
    } else {
      // The fields do not follow the order of the keys: minCommission goes to 176, ahead of the
      // rates, and securityTransferRate comes last at 330.
      EXPECT_EQ(rec, Expected(432, {{0, "0"}, {17, "s"}, {82, "b"}, {147, cls}, {159, "1000000"}, {176, "f8"},
                                    {193, cls}, {202, markets[i]}, {211, "f1"}, {228, "f2"}, {245, "f3"},
                                    {262, "f4"}, {279, "f5"}, {296, "f6"}, {313, "f7"}, {330, "f9"}}));
    }
  }
}

TEST_F(Trade, AnswersGiveWholeRecordsOfTheRightItemSize) {
  struct Case {
    const char* call;
    size_t bytes;
    uint64_t item;
    int err;
    py::ssize_t records;  // -1: the batch queries' float64 empty array
  };
  // Bytes left over after the last whole record are ignored: both 700 and 699 hold two records of
  // 349, as 698 fit. An item size other than the function's own gives no records, even if the
  // bytes would suffice, as with 700 bytes of item size 350.
  const Case cases[] = {
      {"tl.TradeCancel(1, 's', 'b', '1', '1', 'o')", 700, 349, 0, 2},
      {"tl.TradeCancel(1, 's', 'b', '1', '1', 'o')", 699, 349, 0, 2},
      {"tl.TradeCancel(1, 's', 'b', '1', '1', 'o')", 700, 350, 0, 0},
      {"tl.TradeCancel(1, 's', 'b', '1', '1', 'o')", 0, 349, 0, 0},
      // The five flagged functions test the error number; the orders and queries do not.
      {"tl.TradeCancel(1, 's', 'b', '1', '1', 'o')", 349, 349, 5, 0},
      {"tl.TradeOrderBegin(1, 's', 'b', '1', '1')", 349, 349, 5, 0},
      {"tl.TradeOrderEnd(1, 's', 'b', '1', '1')", 349, 349, 5, 0},
      {"tl.TradeCancelAll(1, 's', 'b', '1', '1')", 349, 349, 5, 0},
      {"tl.TradeSetAccountCash(1, 's', 'b', '1', '1', 1, 1)", 349, 349, 5, 0},
      {"tl.TradeOrderEtf('s', 'b', '', '', '', '', '', 1, '1', '1')", 349, 349, 5, 1},
      {"tl.TradeOrderB('s', 'b', '1', 1, 'sz', '', '2', '', '', '100', '1', '', '', '000001', '', '')", 862, 431, 5, 2},
      {"tl.TradeQryCollentB('s', 'b', '1', '1', '', 0, 1)", 2023, 1011, 5, 2},
      {"tl.TradeQryTakePositionB('s', 'b', '1', '1', 1)", 980, 979, 0, 0},
      {"tl.TradeQryTakePositionBForUser('s', 'b', '1', '1', 1)", 459, 459, 0, 1},
      {"tl.TradeQryAssetsBForUser('s', 'b', '1', '1', 1)", 465, 465, 0, 1},
      {"tl.TradeQryTrnTradeB(1, 's', 'b', '1', '1')", 1910, 955, 0, 2},
      {"tl.TradeBatQryPosition('s', 'b', '1')", 997, 996, 0, -1},
      {"tl.TradeBatQryPosition('s', 'b', '1')", 1994, 997, 7, 2},
      {"tl.TradeBatQryOrder('s', 'b', '1')", 1011, 1011, 0, 1},
      {"tl.TradeBatQryFund('s', 'b', '1')", 638, 638, 0, 1},
      {"tl.TradeBatQryFund('s', 'b', '1')", 0, 638, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " bytes " + std::to_string(c.bytes) + " item " + std::to_string(c.item));
    api.Answer(c.bytes, c.item, c.err);
    auto a = Eval(c.call).cast<py::array>();
    if (c.records < 0) {
      EXPECT_EQ(a.size(), 0);
      // An empty array of plain 8-byte floats, which differs from the empty record arrays of the
      // other functions by its dtype.
      EXPECT_EQ(a.dtype().kind(), 'f');
      EXPECT_EQ(a.dtype().itemsize(), 8);
      continue;
    }
    EXPECT_EQ(a.size(), c.records);
    // The item size and address are compared only when there are records, since an empty result
    // may come from an item size that does not match and views no answer.
    if (c.records) {
      EXPECT_EQ(static_cast<uint64_t>(a.dtype().itemsize()), c.item);
      EXPECT_EQ(a.data(), api.answers.back()->Data()) << "the array views the answer in place";
    }
  }
}

TEST_F(Trade, StatusFunctionsAnswerOneOnlyForErrorNumberZero) {
  const char* init = "tl.TradeInit('s', 'b', '1', '', '', '', '', '', '', '', '', '', '')";
  api.Answer(349, 349);
  EXPECT_EQ(Eval(init).cast<int>(), 1);
  api.Answer(349, 349, 5);
  EXPECT_EQ(Eval(init).cast<int>(), 0);
  // From here the fake returns null. A status function answers 0 to that, as it does to an error,
  // and a function that gives an array returns an empty one.
  api.reply = false;
  EXPECT_EQ(Eval(init).cast<int>(), 0);
  EXPECT_EQ(Eval("tl.TradeCancel(1, 's', 'b', '1', '1', 'o')").cast<py::array>().size(), 0);
}

TEST_F(Trade, AnArrayKeepsItsAnswerUntilItAndItsViewsAreDropped) {
  api.Answer(862, 431);
  // order_ids and err_text are copies of their bytes and hold nothing of the answer; a and view
  // both point into it. The 257 characters of err_text fill their field without a terminator.
  py::dict s = Run(R"(
a = tl.TradeOrderB('s', 'b', '1', 1, 'sz', '', '2', '', '', '100', '1', '', '', '000001', '', '')
view = a[1:]
order_ids = [bytes(x) for x in a['orderId']]
err_text = a['errMsg']['text'][0]
)");
  RPCMessage* answer = api.answers.back();
  EXPECT_EQ(answer->RefCount(), 2u);  // the fake's and the array's
  EXPECT_EQ(s["err_text"].cast<std::string>(), std::string(257, 'x'));
  // The array's base is a capsule that carries the reference on the message, so the message can be
  // released only after the array has let go of the capsule.
  EXPECT_EQ(py::capsule(py::array(s["a"]).base()).name(), std::string("TradeOrderForTacticsAns"));
  s["a"] = py::none();
  EXPECT_EQ(answer->RefCount(), 2u) << "the view still holds the array";
  // The view was the last holder of the array, so dropping it frees the array and its reference;
  // the fake's own remains.
  s["view"] = py::none();
  EXPECT_EQ(answer->RefCount(), 1u);
}

TEST_F(Trade, WithoutEngineContextOrTradeApiNothingIsSent) {
  api.Answer(349, 349);
  const int ruleCalls = g_handle.ruleCalls;
  const char* code = R"(
results = [
  tl.TradeInit(*['s'] * 13),
  tl.TradeFeeAndAmtInit('s', 'b', '1', {}),
  tl.TradeOrderBegin(1, 's', 'b', '1', '1'),
  tl.TradeCancel(1, 's', 'b', '1', '1', 'o'),
  tl.TradeOrderB('s', 'b', '1', 1, 'sz', '', '2', '', '', '100', '1', '', '', '000001', '', ''),
  tl.TradeOrderEtf('s', 'b', '', '', '', '', '', 1, '1', '1'),
  tl.TradeOrderBat(['1'], ['600000'], ['1'], 's', 'b', '1'),
  tl.TradeQryCollentB('s', 'b', '1', '1', '', 0, 1),
  tl.TradeBatQryFund('s', 'b', '1'),
]
kinds = [r if isinstance(r, int) or r is None else (len(r), r.dtype.names is None) for r in results]
)";
  // Status functions give 0 and the batch order gives None. For arrays the pair is the length and
  // whether the dtype lacks field names: (0, False) is an empty record array, (0, True) the plain
  // float array of the batch query.
  const std::string expected =
      "[0, 0, (0, False), (0, False), (0, False), (0, False), None, (0, False), (0, True)]";
  // Each round cuts one link of the chain from engine to context to trade API. SetUp at the end
  // joins it again, so that the next round lacks only its own link.
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    if (missing == 0) g_engine = nullptr;
    if (missing == 1) engine.context = nullptr;
    if (missing == 2) context.api = nullptr;
    py::dict s = Run(code);
    EXPECT_EQ(py::str(s["kinds"]).cast<std::string>(), expected);
    SetUp();
  }
  EXPECT_TRUE(api.sent.empty());
  EXPECT_EQ(g_handle.ruleCalls, ruleCalls) << "no market rule is asked for without a trade API";
}

TEST_F(Trade, ArgumentsThatDoNotConvertRaiseAndSendNothing) {
  api.Answer(349, 349);
  // The error type tells where a call stops. A wrong argument type, such as -1 for an unsigned
  // time or 2**31 for a 32-bit amount, gives TypeError; lists of unequal length give ValueError; a
  // missing cost table gives KeyError. The complete stock table without a futures table still
  // fails, so both are required.
  const std::pair<const char*, const char*> cases[] = {
      {"tl.TradeCancel(-1, 's', 'b', '1', '1', 'o')", "TypeError"},
      {"tl.TradeQryTrnTradeB(-1, 's', 'b', '1', '1')", "TypeError"},
      {"tl.TradeSetAccountCash(1, 's', 'b', '1', '1', 2**31, 1)", "TypeError"},
      {"tl.TradeQryTakePositionB('s', 'b', '1', '1', 1.5)", "TypeError"},
      {"tl.TradeOrderBegin(1, 's', 'b', 1, '1')", "TypeError"},
      {"tl.TradeFeeAndAmtInit('s', 'b', '1', [])", "TypeError"},
      {"tl.TradeOrderBat('123', ['1', '2', '3'], 5, 's', 'b', '1')", "TypeError"},
      {"tl.TradeOrderBat(['1', '2'], ['600000'], ['1', '1'], 's', 'b', '1')", "ValueError"},
      {"tl.TradeOrderBat(['1'], ['600000'], [], 's', 'b', '1')", "ValueError"},
      {"tl.TradeFeeAndAmtInit('s', 'b', '1', {'futures_cost': {}})", "KeyError"},
      {"tl.TradeFeeAndAmtInit('s', 'b', '1', {'stock_cost': 5})", "TypeError"},
      {"tl.TradeFeeAndAmtInit('s', 'b', '1', {'stock_cost': dict.fromkeys(['securityOpenRateAmt', "
       "'securityOpenRateCount', 'securityCloseRateAmt', 'securityCloseRateCount', 'securityCloseTodayRate', "
       "'securityCloseTodayCount', 'securityStampRate', 'minCommission', 'securityTransferRate'], '1')})",
       "KeyError"},
      {"tl.TradeFeeAndAmtInit('s', 'b', '1', {'stock_cost': {'securityOpenRateAmt': 0.0003}})", "RuntimeError"},
      // 17 bytes: the record's field would cut it to another number.
      {"tl.TradeFeeAndAmtInit('s', 'b', '1', {'stock_cost': dict.fromkeys(['securityOpenRateAmt', "
       "'securityOpenRateCount', 'securityCloseRateAmt', 'securityCloseRateCount', 'securityCloseTodayRate', "
       "'securityCloseTodayCount', 'securityStampRate', 'minCommission', 'securityTransferRate'], "
       "'0.000300000000001')})",
       "ValueError"},
  };
  for (const auto& [call, error] : cases) {
    SCOPED_TRACE(call);
    // Catches the exception inside Python and keeps only its type name. If nothing is raised, err
    // is None and its text "None" matches no expected name.
    py::dict s = Run(std::string("try:\n    ") + call + "\n    err = None\nexcept Exception as e:\n    err = type(e).__name__\n");
    EXPECT_EQ(py::str(s["err"]).cast<std::string>(), error);
  }
  // Checked after all the cases, so not even one that fails late, in its cost tables, may have
  // sent a request.
  EXPECT_TRUE(api.sent.empty());
}

// ---- views -----------------------------------------------------------------------------------

TEST_F(Trade, AnswerViewsNeedASizeAndItemSizeThatFit) {
  struct Case {
    size_t bytes;
    uint64_t item;
    py::ssize_t records;
  };
  // Stricter than the trade functions: 3033 is 3 x 1011 and gives three records, but one extra
  // byte gives none instead of being ignored. An item size of 1010 or 0 is refused too.
  const Case cases[] = {{3033, 1011, 3}, {3034, 1011, 0}, {3033, 1010, 0}, {3033, 0, 0}, {0, 1011, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + "/" + std::to_string(c.item));
    CAutoRel<RPCMessage> m(new RPCMessage());
    // The string is a temporary that is gone after this statement, so the message must have its
    // own copy of the bytes by then.
    if (c.bytes) m->SetData(std::string(c.bytes, 'q').data(), c.bytes, c.item, true);
    py::dict s;
    // The reference policy leaves ownership with m, so the Python object adds nothing to the
    // count. The cast to the interface is needed because that is the type the module knows.
    s["m"] = py::cast(static_cast<IRPCMessage*>(m.get()), py::return_value_policy::reference);
    s["tl"] = py::module_::import("tactic_link");
    py::exec("a = tl.create_qry_collent_ans(m)", s);
    auto a = s["a"].cast<py::array>();
    EXPECT_EQ(a.size(), c.records);
    EXPECT_EQ(a.dtype().itemsize(), 1011);
    // One count for m and one for an array with records; an empty array takes none.
    EXPECT_EQ(m->RefCount(), c.records ? 2u : 1u);
    if (c.records) {
      // Written through the array, seen in the message; the array outlives the caller's count.
      py::exec("a['secCd'][2] = b'600000'", s);
      // The third record starts at 2022 and its secCd at 2219. Reading 7 bytes also shows the zero
      // that numpy pads with, where the message held 'q' before.
      EXPECT_EQ(std::string(static_cast<const char*>(m->Data()) + 2 * 1011 + 197, 7), std::string("600000\0", 7));
    }
  }
  EXPECT_EQ(Eval("len(tl.create_qry_assets_num_ans(None))").cast<int>(), 0);
}

TEST_F(Trade, RequestViewsGiveAnEmptyMessageOneRecordOfItsSize) {
  CAutoRel<RPCMessage> m(new RPCMessage());
  py::dict s;
  s["m"] = py::cast(static_cast<IRPCMessage*>(m.get()), py::return_value_policy::reference);
  s["tl"] = py::module_::import("tactic_link");
  // The message has no data yet, so the view must first give it one zeroed or writable record; the
  // writes below then land in the message itself, at offsets 266 and 197.
  py::exec(R"(
a = tl.create_trade_order_reqs(m)
a['secCd'][0] = b'600000'
a['f197'][0] = b'10.5'
names = a.dtype.names
)", s);
  EXPECT_EQ(s["a"].cast<py::array>().size(), 1);
  EXPECT_EQ(m->Size(), 301u);
  EXPECT_EQ(m->GetItemSize(), 301u);
  EXPECT_EQ(m->RefCount(), 2u);
  EXPECT_EQ(std::string(static_cast<const char*>(m->Data()) + 266, 6), "600000");
  EXPECT_EQ(std::string(static_cast<const char*>(m->Data()) + 197, 4), "10.5");
  EXPECT_EQ(py::len(s["names"]), 17u);
  // Drops the only array on the message; the names kept in the scope do not hold it.
  s["a"] = py::none();
  EXPECT_EQ(m->RefCount(), 1u);

  // 700 bytes: two records, not resized.
  m->SetData(std::string(700, 'r').data(), 700, 0, true);
  py::exec("b = tl.create_trade_order_reqs(m)", s);
  EXPECT_EQ(s["b"].cast<py::array>().size(), 2);
  EXPECT_EQ(m->Size(), 700u);
  s["b"] = py::none();

  const std::pair<const char*, size_t> sizes[] = {
      {"create_qry_assets_reqs", 176}, {"create_qry_position_reqs", 159}, {"create_qry_collent_reqs", 185}};
  for (const auto& [func, size] : sizes) {
    CAutoRel<RPCMessage> fresh(new RPCMessage());
    s["m"] = py::cast(static_cast<IRPCMessage*>(fresh.get()), py::return_value_policy::reference);
    py::exec(std::string("c = tl.") + func + "(m)", s);
    EXPECT_EQ(s["c"].cast<py::array>().dtype().itemsize(), static_cast<py::ssize_t>(size)) << func;
    EXPECT_EQ(fresh->GetItemSize(), size) << func;
    // Must come before the count is read, as the array holds a reference of its own.
    s["c"] = py::none();
    EXPECT_EQ(fresh->RefCount(), 1u) << func;
  }
  EXPECT_EQ(Eval("len(tl.create_trade_order_reqs(None))").cast<int>(), 0);
}

TEST_F(Trade, RecordsWithoutANumpyTypeRaiseOnEveryCall) {
  for (const char* call : {"tl.create_qry_collent_num_ans(None)", "tl.create_qry_collent_simpnum_ans(None)"}) {
    py::dict s = Run(std::string("try:\n    ") + call + "\n    err = ''\nexcept RuntimeError as e:\n    err = str(e)\n");
    // rfind with position 0 tests only whether the text starts this way; the rest of the type's
    // name may differ.
    EXPECT_EQ(s["err"].cast<std::string>().rfind("NumPy type info missing for TradeQryCollent", 0), 0u) << call;
  }
}

}  // namespace

namespace {

TEST_F(Trade, TheMarketRulesAreAskedOncePerCode) {
  api.Answer(431, 431);
  // The module keeps its rules for the whole process, so the code used below must not occur in
  // another test: if it were already known, the count would not rise at all.
  const int before = g_handle.ruleCalls;
  for (int i = 0; i < 3; ++i)
    Eval("tl.TradeOrderB('s', 'b', '2', 0, 'zj', '', '2', '', '', '1', '1', '', '', 'IF2406', '', '')");
  EXPECT_EQ(g_handle.ruleCalls, before + 1);
  ASSERT_EQ(api.sent.size(), 3u);
  // The class at 156 must be right in all three requests, so a rule taken from the module's store
  // has to give the same "2" as the first answer did.
  for (const Sent& s : api.sent) EXPECT_EQ(s.bytes.substr(156, 2), std::string("2\0", 2));
}

}  // namespace
