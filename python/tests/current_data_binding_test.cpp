// get_current_data and get_security_info as Python sees them, against a fake engine (this binary
// supplies GetStrategyEngine) whose context hands out a scripted market-rule handle and an RPC
// client that is missing or records each request and answers forced bytes.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeMrHandle.h"
#include "Records.h"
#include "Registrations.h"
#include "platform/china_time.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "StubEngine.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(tl_current, m) {
  tl::RegisterRecordClasses(m);
  tl::DefineCurrentDataFunctions(m);
}

namespace {

class Handle final : public FakeMrHandle {
 public:
  int32_t IsStatus(MRERRINF*, const char*, size_t, StatusCond*, int32_t, uint32_t) override {
    ++calls;
    return 0;
  }
  void GetSecInfo(MRERRINF*, SecInfo* io, uint32_t, size_t) override {
    ++calls;
    std::strcpy(io->name, "样本银行");
    io->ListDate = 19991110;
    io->SecurityType = 17;
  }
  void GetTradeRule(MRERRINF*, const char*, size_t, uint32_t, int64_t ref, TradeRule* out, size_t) override {
    ++calls;
    out->upLimit = ref / 10 * 11;
    out->downLimit = ref / 10 * 9;
    out->decimals = 2;
  }
  int calls = 0;
};

class Rpc final : public IRPC {
 public:
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return -1; }
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override {
    names.push_back(funcName);
    DCBarAns bar{};
    bar.time = static_cast<uint32_t>(plat::ChinaMidnight(20240103));  // the day asked
    bar.open = 10.0f;
    bar.close = 10.5f;
    bar.pre_close = 10.0f;
    auto* msg = new RPCMessage();
    msg->SetData(&bar, sizeof bar, sizeof bar, true);
    return msg;
  }
  std::vector<std::string> names;
};

using Context = qmxtest::StubContext;

using Engine = qmxtest::StubEngine;

Engine* g_engine = nullptr;

// The Python exception type name of evaluating expr in scope, or "" when it succeeds.
std::string ErrorOf(const std::string& expr, py::dict& scope) {
  try {
    py::eval(expr, py::globals(), scope);
    return "";
  } catch (py::error_already_set& e) {
    return py::str(e.type().attr("__name__"));
  }
}

}  // namespace

extern "C" IStrategyEngine* GetStrategyEngine() { return g_engine; }

// One test: the market-rule context is built once per process, so the steps run in order.
TEST(CurrentDataBinding, ContextsRpcClientAndRefusals) {
  py::scoped_interpreter interp;
  py::dict scope;
  scope["tl"] = py::module_::import("tl_current");
  scope["t"] = plat::FromChina(2024, 1, 3, 10, 0);
  Handle handle;
  Rpc rpc;
  Context context;
  Engine engine;
  context.handle = &handle;
  engine.context = &context;

  // No engine, then an engine without a context: RuntimeError, nothing asked or sent.
  for (Engine* e : {static_cast<Engine*>(nullptr), &engine}) {
    g_engine = e;
    engine.context = nullptr;
    for (const char* f : {"get_current_data", "get_security_info"})
      EXPECT_EQ(ErrorOf(std::string("tl.") + f + "('sh600000', t)", scope), "RuntimeError") << f;
  }
  engine.context = &context;
  EXPECT_EQ(handle.calls, 0);

  // Arguments refused before any call.
  for (const char* call : {"tl.get_current_data('s' * 32, t)", "tl.get_security_info('s' * 32, t)"})
    EXPECT_EQ(ErrorOf(call, scope), "ValueError") << call;
  for (const char* call : {"tl.get_current_data(None, t)", "tl.get_current_data('sh600000', -1)",
                           "tl.get_security_info(None, t)", "tl.get_security_info('sh600000', -1)"})
    EXPECT_EQ(ErrorOf(call, scope), "TypeError") << call;
  EXPECT_EQ(handle.calls, 0);

  // No RPC client: both bar steps behave as missing answers.
  scope["math"] = py::module_::import("math");
  py::object d = py::eval("tl.get_current_data('sh600000', t)", py::globals(), scope);
  scope["d"] = d;
  EXPECT_TRUE(py::eval("math.isnan(d.pre_close) and math.isnan(d.high_limit) and math.isnan(d.day_open) and "
                       "d.last_price == 0 and d.price_paces == 0",
                       py::globals(), scope)
                  .cast<bool>());
  EXPECT_EQ(d.attr("name").cast<std::string>(), "样本银行");
  EXPECT_GT(handle.calls, 0);

  // With a client: one minute and one daily request, the limits from the bar.
  context.rpc = &rpc;
  d = py::eval("tl.get_current_data('sh600000', t)", py::globals(), scope);
  EXPECT_EQ(rpc.names, (std::vector<std::string>{"dc/bar", "dc/bar"}));
  EXPECT_EQ(d.attr("last_price").cast<float>(), 10.5f);
  EXPECT_FLOAT_EQ(d.attr("high_limit").cast<float>(), 11.0f);
  EXPECT_EQ(d.attr("price_paces").cast<int>(), 2);
  py::object info = py::eval("tl.get_security_info('SZ000001', t)", py::globals(), scope);
  EXPECT_EQ(info.attr("display_name").cast<std::string>(), "样本银行");
  EXPECT_EQ(info.attr("sec_type").cast<int>(), 14);
  EXPECT_EQ(info.attr("start_date").cast<int>(), 19991110);
  EXPECT_EQ(info.attr("code").cast<std::string>(), "SZ000001");
  g_engine = nullptr;
}
