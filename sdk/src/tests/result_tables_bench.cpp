// The daily result tables against the whole backtest, measured in the same run: one-minute bars
// over the bar store's minute span (2024-01-02 to 2024-06-28) with a strategy placing 100 orders a
// day over sample stocks and ETFs, the trade-matching and data-center stand-ins answering, log
// level warning.
//
// The time inside the engine's evaluation (15:40: the day's orders, positions and evaluation row
// with the stand-in's answers) comes from the engine's test hook, which this program defines and
// exports (strategy_engine/test_points.h: "evaluation_begin" to "evaluation_end"). Target: below 10 % of the run's time
// (Run's call). The time the strategy sees pass between a day's "close" event and the next day's
// "openAuction" event (evaluation, trade end and begin) is printed beside it as an upper bound.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "helper/FixedField.h"
#include "rpc/RPCMessage.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Security {
  const char* code;
  const char* fundType;
};
constexpr Security kSecurities[] = {{"sh600000", "1"}, {"sh600519", "1"}, {"sz000001", "1"}, {"sz000858", "1"},
                                    {"sh601318", "1"}, {"sz300750", "1"}, {"sh510300", "3"}, {"sz159915", "3"}};
constexpr int kOrdersPerDay = 100;

// The duration of each evaluation, from the engine's test hook (engine thread only).
std::vector<int64_t> evaluationNs;
Clock::time_point evaluationBegin;


class OrderingStrategy : public IStrategy {
 public:
  void OnInit(IStrategyContext* ctx) override {
    ctx->SetParams("exParams", "frequency", "60000");
    ctx->SetParams("exParams", "stock_cost_securityOpenRateAmt", "0.00025");
    ctx->SetParams("exParams", "stock_cost_securityCloseRateAmt", "0.00025");
    ctx->SetParams("exParams", "stock_cost_minCommission", "5");
  }
  void OnTick(IStrategyContext*, PyTickAns*) override {}
  // Bars 0-49 of a day buy 100 of each security in turn, bars 50-99 sell 100 (what earlier days
  // bought).
  void OnBar(IStrategyContext* ctx, DCBarAns*) override {
    if (barOfDay_ >= kOrdersPerDay) return;
    const int i = barOfDay_++;
    const Security& s = kSecurities[i % (sizeof kSecurities / sizeof kSecurities[0])];
    ITradeApi* api = ctx->GetTradeApi();
    IStrategyEngine* engine = ctx->GetStrategyEngine();
    if (!api || !engine) return;
    const std::string code = s.code;
    TradeOrderForTacticsReqS r{};
    PutZeroed(r.orderTime, std::to_string(static_cast<int64_t>(engine->Now()) * 1000));
    PutZeroed(r.strategyId, "bench");
    PutZeroed(r.backtestId, "tables");
    PutZeroed(r.fundType, s.fundType);
    PutZeroed(r.market, code.substr(0, 2));
    PutZeroed(r.orderWtlb, "2");
    PutZeroed(r.orderQty, "100");
    PutZeroed(r.orderSide, i < kOrdersPerDay / 2 ? "1" : "2");
    PutZeroed(r.secCd, code.substr(2));
    CAutoRel<RPCMessage> request(new RPCMessage());
    request->SetData(&r, sizeof r, sizeof r, true);
    CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeOrderB", request.get()));
    ++orders;
  }
  void OnEventNotify(IStrategyContext*, IRPCMessage* message) override {
    const char* name = message ? message->FuncName() : nullptr;
    if (!name) return;
    if (std::strcmp(name, "openAuction") == 0) {
      if (closed_) evaluationSpan += Clock::now() - lastClose_;
      closed_ = false;
      barOfDay_ = 0;
    } else if (std::strcmp(name, "close") == 0) {
      ++days;
      closed_ = true;
      lastClose_ = Clock::now();
    }
  }
  void OnHQEventNotify(IStrategyContext*, IRPCMessage*) override {}
  void OnSchedule(IStrategyContext*, const char*) override {}
  void OnTimer(IStrategyContext*, int) override {}
  void OnError(IStrategyContext*, int, const char*) override {}
  void OnStop(IStrategyContext*) override {
    if (closed_) evaluationSpan += Clock::now() - lastClose_;
    closed_ = false;
  }

  Clock::duration evaluationSpan{};
  long orders = 0, days = 0;

 private:
  int barOfDay_ = 0;
  bool closed_ = false;
  Clock::time_point lastClose_;
};

}  // namespace

struct sqlite3;

extern "C" __attribute__((visibility("default"))) void qmx_engine_test_point(const char* point, sqlite3*) {
  if (std::strcmp(point, "evaluation_begin") == 0) {
    evaluationBegin = Clock::now();
  } else if (std::strcmp(point, "evaluation_end") == 0) {
    evaluationNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - evaluationBegin).count());
  }
}

int main() {
  char tmpl[] = "/tmp/qmxtablesbench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path inst = root / "inst";
  fs::copy(QMX_SAMPLE_INSTALL, inst, fs::copy_options::recursive);
  for (const char* d : {"Users", "Temporary"}) fs::create_directories(inst / d);
  const fs::path moudles = inst / "Python" / "Lib" / "site-packages" / "qmxsdk" / "moudles";
  for (const char* m : {"qmxecho", "qmxAuxd", "qmxsvcdemo", "qmxdatacenter"}) {
    const std::string lib = std::string("lib") + m + ".so";
    fs::create_symlink(fs::path(QMX_BINARY_DIR) / "lib" / lib, moudles / lib);
  }
  fs::create_directories(inst / "Public" / "quantdata" / "hqdata");
  fs::create_symlink(QMX_SAMPLE_BARS, inst / "Public" / "quantdata" / "hqdata" / "bars.db");
  const std::string strategy = R"({"strategyId": "bench"})";
  const std::string backtest = R"({"install_path": ")" + inst.string() +
                               R"(", "env": "backtest", "strategy_mode": "MODE_BACKTEST", "backtest_id": "tables",)"
                               R"( "start_time": "2024-01-02 09:00:00", "end_time": "2024-06-28 16:00:00",)"
                               R"( "benchmark": "sh000300", "initial_cash": 10000000, "trade_time_notice": true,)"
                               R"( "log_level": 3})";
  void* lib = dlopen(QMXSDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::cerr << "dlopen: " << dlerror() << "\n";
    return 2;
  }
  auto run = reinterpret_cast<RunFn>(dlsym(lib, kRunSymbol));
  OrderingStrategy s;
  std::cout.setstate(std::ios::failbit);  // the engine's banner lines
  const auto begin = Clock::now();
  run(&s, strategy.c_str(), backtest.c_str());
  const auto end = Clock::now();
  std::cout.clear();
  const std::vector<int64_t> dayNs = evaluationNs;
  double insideMs = 0;
  for (int64_t ns : dayNs) insideMs += static_cast<double>(ns) / 1e6;
  std::error_code ec;
  // "QMX_TABLES_BENCH_KEEP" set: the run's directory stays (its result tables, for comparison).
  if (const char* keep = std::getenv("QMX_TABLES_BENCH_KEEP"); keep && *keep)
    std::fprintf(stderr, "result_tables_bench: kept %s\n", root.c_str());
  else
    fs::remove_all(root, ec);
  const double runMs = std::chrono::duration<double, std::milli>(end - begin).count();
  const double spanMs = std::chrono::duration<double, std::milli>(s.evaluationSpan).count();
  const double share = runMs > 0 ? insideMs / runMs * 100 : 0;
  const double spanShare = runMs > 0 ? spanMs / runMs * 100 : 0;
  const bool measured = s.days > 0 && dayNs.size() == static_cast<size_t>(s.days);
  std::printf("result_tables_bench: %ld trading days of one-minute bars, %ld orders, %zu evaluations\n", s.days,
              s.orders, dayNs.size());
  std::printf("close to next open (upper bound) %.0f ms, %.2f %% of the run\n", spanMs, spanShare);
  std::printf("run %.0f ms   evaluation %.0f ms (%.2f ms a day)   share %.2f %% (target < 10 %%) %s\n", runMs,
              insideMs, dayNs.empty() ? 0.0 : insideMs / static_cast<double>(dayNs.size()), share,
              !measured ? "NOT MEASURED" : share < 10 ? "ok" : "ABOVE TARGET");
  std::fflush(stdout);
  _exit(measured ? 0 : 1);  // the engine's exit hook has nothing left to stop
}
