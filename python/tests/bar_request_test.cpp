// get_price_new and InvokeBarRequest against a fake engine whose RPC client records the request
// and hands back a forced answer. The binary supplies GetStrategyEngine itself.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BarRequest.h"
#include "Records.h"
#include "Registrations.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "StubEngine.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;
using namespace py::literals;

// The macro only registers the module; its body runs at the first import, in SetUp, once an
// interpreter exists. The record dtypes are registered there too, before a test asks for an array
// of them.
PYBIND11_EMBEDDED_MODULE(tl_data, m) {
  tl::DefineDataFunctions(m);
  tl::RegisterRecordDtypes();
}

namespace {

// Keeps the last synchronous request for the tests to inspect and answers it with whatever bytes
// the test has set.
class Rpc final : public IRPC {
 public:
  // Reference counting does nothing because the object is a member of the fixture and must not be
  // deleted by its users.
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return -1; }
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override {
    // Counted before the answer is looked at, so a request that gets no answer still counts as
    // sent.
    ++calls;
    name = funcName;
    // The bytes are copied, so they can be examined after the call has finished with its request.
    body.assign(static_cast<const char*>(request->Data()), request->Size());
    if (!answer) return nullptr;
    auto* msg = new RPCMessage();
    msg->SetData(answer->data(), answer->size(), 40, true);
    return msg;
  }
  int calls = 0;
  std::string name;
  std::string body;
  // Not owned: the test's string has to outlive the calls that use it. Null means the engine gives
  // no answer.
  const std::string* answer = nullptr;
};

using Context = qmxtest::StubContext;

using Engine = qmxtest::StubEngine;

// What GetStrategyEngine returns. SetUp points it at the running test's engine and TearDown clears
// it, so it never refers to a destroyed fixture.
Engine* g_engine = nullptr;

// Copies the fixed fields in front of the security text. A shorter body leaves the rest zero
// instead of being read past its end.
DCBarReq Head(const std::string& body) {
  DCBarReq r{};
  std::memcpy(&r, body.data(), std::min(body.size(), offsetof(DCBarReq, security)));
  return r;
}

// Lays the records end to end as raw bytes, the form in which the fake client hands them back.
std::string Items(const std::vector<DCBarAns>& items) {
  return std::string(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(DCBarAns));
}

class BarRequestTest : public ::testing::Test {
 protected:
  // One interpreter serves the whole suite, because numpy does not reliably survive being
  // initialised a second time in the same process.
  static void SetUpTestSuite() { interp_ = new py::scoped_interpreter(); }
  static void TearDownTestSuite() {
    delete interp_;
    interp_ = nullptr;
  }
  // Links the chain a request travels: global engine, context, RPC client. Each test gets a new
  // fixture, so the call count starts at 0 and a link removed by one test is back for the next.
  void SetUp() override {
    context_.rpc = &rpc_;
    engine_.context = &context_;
    g_engine = &engine_;
    scope_ = py::dict();
    scope_["tl"] = py::module_::import("tl_data");
  }
  void TearDown() override { g_engine = nullptr; }
  py::object Eval(const std::string& expr) { return py::eval(expr, py::globals(), scope_); }
  // The Python exception type name and text of evaluating expr, or "" when it succeeds.
  std::string Error(const std::string& expr) {
    try {
      Eval(expr);
      return "";
    } catch (py::error_already_set& e) {
      // Gives texts such as "ValueError: ...", so a test can check the exception type and its
      // message with one comparison.
      return std::string(py::str(e.type().attr("__name__"))) + ": " + py::str(e.value()).cast<std::string>();
    }
  }

  static py::scoped_interpreter* interp_;
  Rpc rpc_;
  Context context_;
  Engine engine_;
  // Holds Python references, so it must go before the interpreter does. Fixtures are destroyed
  // after their own test, ahead of TearDownTestSuite.
  py::dict scope_;
};
py::scoped_interpreter* BarRequestTest::interp_ = nullptr;

}  // namespace

// Defined outside the unnamed namespace so that the linker can find it for the functions under
// test.
extern "C" IStrategyEngine* GetStrategyEngine() { return g_engine; }

TEST_F(BarRequestTest, RequestBytes) {
  struct Case {
    const char* call;
    uint64_t start, end;
    uint32_t unit, unitCount, count;
    int8_t skip, fill, now, fq;
    const char* security;
  };
  // Times are UTC milliseconds of China times: 15:00 on 1970-01-01 is 07:00 UTC, or 25200000. The
  // adjustment word is matched by exact case: "none" gives 0 and "post" gives 2, while an empty
  // text, "Post" and "pre" all give 1. A minute request keeps its clock times, as in 09:35 to
  // 10:00.
  const Case cases[] = {
      // empty times: 0 and 15:00 China time of 1970-01-01
      {"'', '', 'sh600000', '1d', '', 0, False, False, False, 0", 0, 25200000, 2, 1, 0, 0, 0, 0, 1, "sh600000"},
      // a daily window runs from the start's midnight to the end's 15:00 (China time)
      {"'2024-01-02 13:30:00', '2024-01-05 10:00:00', 'sh600000', '1d', 'none', 3, True, False, True, 7",
       1704124800000, 1704438000000, 2, 1, 3, 1, 0, 1, 0, "sh600000"},
      {"'2024-01-02 09:35:00', '2024-01-02 10:00:00', '600000.SH', '5m', 'post', 0, False, True, False, 0",
       1704159300000, 1704160800000, 1, 5, 0, 0, 1, 0, 2, "600000.SH"},
      // an end that is a date alone reads that whole day, to 15:00, whatever the unit
      {"'20240102', '20240131', 'sz000001', '2w', 'Post', 10, False, False, False, 0", 1704124800000,
       1706684400000, 3, 2, 10, 0, 0, 0, 1, "sz000001"},
      {"'20240102', '20240131', '', '1M', 'pre', 4294967295, False, False, False, 0", 1704124800000,
       1706684400000, 4, 1, 4294967295u, 0, 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Cleared so that a call which sends nothing fails on the size below instead of passing with
    // the previous case's bytes.
    rpc_.body.clear();
    Eval(std::string("tl.get_price_new(") + c.call + ")");
    EXPECT_EQ(rpc_.name, "dc/bar");
    const size_t n = std::strlen(c.security);
    // 36 bytes of fixed fields, the code without a terminator, then 17 zero bytes: "sh600000"
    // makes 61. Later checks cut the body at these positions, so a wrong size ends the test here.
    ASSERT_EQ(rpc_.body.size(), 53 + n);
    const DCBarReq r = Head(rpc_.body);
    EXPECT_EQ(r.start_time, c.start);
    EXPECT_EQ(r.end_time, c.end);
    EXPECT_EQ(r.frequency, c.unit);
    EXPECT_EQ(r.frequency_count, c.unitCount);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.skip_paused, c.skip);
    EXPECT_EQ(r.fill_paused, c.fill);
    EXPECT_EQ(r.include_now, c.now);
    EXPECT_EQ(r.fq, c.fq);
    EXPECT_EQ(r.length, n);
    EXPECT_EQ(rpc_.body.substr(36, n), c.security);
    EXPECT_EQ(rpc_.body.substr(36 + n), std::string(17, '\0'));
  }
}

TEST_F(BarRequestTest, AnswersBecomeRecordsNewestFirstWithACount) {
  DCBarAns a{100, 1, 2, 0.5f, 3, 10, 20, 1.5f, 0, 0};
  DCBarAns b{200, 2, 3, 1, 4, 11, 21, 2, -1, 7};
  // The largest unsigned 32-bit time must widen to 4294967295 in the 64-bit record field, not turn
  // into -1.
  DCBarAns c{0xffffffffu, 3, 4, 2, 5, 12, 22, 3, 1, 0};
  std::string answer = Items({a, b, c}) + std::string(39, 'x');  // a partial item is not read
  rpc_.answer = &answer;
  // Both calls receive the same answer. A count of 0 keeps its order, while a count of 3 returns
  // it reversed.
  py::array asc = Eval("tl.get_price_new('', '', 'sz000002', '1d', '', 0, False, False, False, 0)");
  py::array desc = Eval("tl.get_price_new('', '', 'sz000002', '1d', '', 3, False, False, False, 0)");
  ASSERT_EQ(asc.size(), 3);
  ASSERT_EQ(desc.size(), 3);
  // These pointers look into the arrays' own memory, so both arrays must stay alive while the
  // records are compared.
  const auto* up = static_cast<const QMXBarAnsEx*>(asc.data());
  const auto* down = static_cast<const QMXBarAnsEx*>(desc.data());
  const int64_t times[] = {100, 200, 4294967295LL};
  for (int i = 0; i < 3; ++i) {
    // The records are packed: fields are compared by value.
    EXPECT_EQ(int64_t{up[i].time}, times[i]);
    EXPECT_EQ(int64_t{down[2 - i].time}, times[i]);
    EXPECT_STREQ(up[i].security, "sz000002");
    // The answer's items carry no code; the record's comes from the call's argument. Its 8
    // characters are followed by 24 zero bytes, so no leftover memory reaches Python.
    EXPECT_EQ(std::string(up[i].security + 8, 24), std::string(24, '\0'));
  }
  EXPECT_EQ(int64_t{up[1].status}, -1);
  EXPECT_EQ(float{up[1].open_interest}, 7.0f);
  EXPECT_EQ(float{up[0].low}, 0.5f);
  EXPECT_EQ(float{up[0].pre_close}, 1.5f);
  EXPECT_EQ(up[0].money, 20.0f);
  EXPECT_TRUE(Eval("tl.get_price_new('', '', 'x', '1d', '', 0, False, False, False, 0)['status'][1] == -1")
                  .cast<bool>());
}

TEST_F(BarRequestTest, MissingPiecesGiveAnEmptyArrayAndSendNothing) {
  const std::string call = "tl.get_price_new('', '', 'sh600000', '1d', '', 0, False, False, False, 0)";
  // no answer, no RPC client, no context, no engine
  for (int step = 0; step < 4; ++step) {
    // The steps add up: each one removes a further link and leaves the earlier ones missing. Step
    // 0 does send its request, which is why the count is 1 there and has to stay 1.
    if (step == 1) context_.rpc = nullptr;
    if (step == 2) engine_.context = nullptr;
    if (step == 3) g_engine = nullptr;
    py::array a = Eval(call);
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.size(), 0);
    // Even an empty result has the full record type, so callers can select a field by name without
    // first checking the size.
    EXPECT_EQ(a.itemsize(), static_cast<py::ssize_t>(sizeof(QMXBarAnsEx)));
    EXPECT_EQ(rpc_.calls, 1) << step;
  }
}

TEST_F(BarRequestTest, RefusalsSendNothing) {
  struct Case {
    const char* call;
    const char* error;
  };
  // In the second case the empty end time means 15:00 on 1970-01-01, which lies before the start.
  // For the TypeError cases the type alone is given, because the rest of that message is written
  // by pybind11.
  const Case cases[] = {
      {"'2024-01-05', '2024-01-02', 'a', '1d', '', 0, False, False, False, 0", "ValueError: 开始时间不能大于结束时间"},
      {"'2024-01-05', '', 'a', '1d', '', 0, False, False, False, 0", "ValueError: 开始时间不能大于结束时间"},
      {"'2024-01-0x', '', 'a', '1d', '', 0, False, False, False, 0", "ValueError: 时间转换失败入参:2024-01-0x"},
      {"'', '', 'a', '5s', '', 0, False, False, False, 0", "ValueError: 非法的频率，仅支持单位为  m, h, d, w, M, q, y."},
      {"'', '', 'a', '241m', '', 0, False, False, False, 0", "ValueError: 分钟线的频率不能大于240!"},
      {"'', '', 'a', '1d', '', -1, False, False, False, 0", "TypeError"},
      {"None, '', 'a', '1d', '', 0, False, False, False, 0", "TypeError"},
      {"'', None, 'a', '1d', '', 0, False, False, False, 0", "TypeError"},
      {"'', '', None, '1d', '', 0, False, False, False, 0", "TypeError"},
      {"'', '', 'a', None, '', 0, False, False, False, 0", "TypeError"},
      {"'', '', 'a', '1d', None, 0, False, False, False, 0", "TypeError"},
  };
  for (const Case& c : cases) {
    const std::string error = Error(std::string("tl.get_price_new(") + c.call + ")");
    // Compares just the beginning, as long as the expected text, so a bare type name matches
    // whatever message follows it.
    EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << c.call << " -> " << error;
  }
  EXPECT_EQ(rpc_.calls, 0);
}

// Calls the C++ function directly, since None is already refused at the Python boundary and a null
// code could not arrive that way. A null code throws, while a null context quietly gives a null
// result.
TEST_F(BarRequestTest, NullSecurityIsRefusedBeforeAnythingIsBuilt) {
  try {
    tl::InvokeBarRequest(nullptr, 0, 0, 0, 2, 1, false, false, false, 1, 0, &context_, "dc/bar");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "股票代码不能为空");
  }
  EXPECT_EQ(rpc_.calls, 0);
  EXPECT_EQ(tl::InvokeBarRequest("a", 0, 0, 0, 2, 1, false, false, false, 1, 0, nullptr, "dc/bar"), nullptr);
}
