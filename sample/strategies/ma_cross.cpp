// Sample strategy program: a moving-average timing backtest over the sample installation.
//
// Loads libqmxsdk.so with dlopen (as the Python and Java hosts do), runs the backtest of the two
// run texts with the strategy below, then reads the run's result database and prints its figures:
//   qmx_sample_strategy --strategy strategy.json --backtest backtest.json [--sdk libqmxsdk.so]
// Exit status: 0 after a run whose figures were printed; 1 when the run failed or was refused (or
// its results cannot be read); 2 for wrong arguments or a library that does not load; 3 when the
// run completed and its figures were printed but strategy callbacks raised (counted on standard
// error).
//
// The strategy: once a day (one daily bar at the session's start) it asks "dc/bar" for the last
// 20 finished daily bars of each of its four stocks; when the 5-day average crosses above the
// 20-day average it buys up to a quarter of the account's total value (whole lots of 100), when
// it crosses below it sells what it holds. Orders go to the trade-matching module by
// "TradeOrderB" as market orders; positions are followed from its fill events. Costs are set in
// OnInit from the run's commission and stamp-duty rates.
#include <dlfcn.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helper/FixedField.h"
#include "helper/JsonReader.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"

namespace {

const char* const kStocks[] = {"sh600000", "sh600519", "sz000001", "sz000858"};
constexpr int kShort = 5;
constexpr int kLong = 20;


std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Member(const rapidjson::Document& doc, const char* key) {
  if (!doc.IsObject()) return {};
  const auto it = doc.FindMember(key);
  if (it == doc.MemberEnd()) return {};
  if (it->value.IsString()) return it->value.GetString();
  if (it->value.IsNumber()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", it->value.GetDouble());
    return buf;
  }
  return {};
}

class MaCrossStrategy final : public IStrategy {
 public:
  MaCrossStrategy(std::string strategyId, std::string backtestId, std::map<std::string, std::string> costs)
      : strategyId_(std::move(strategyId)), backtestId_(std::move(backtestId)), costs_(std::move(costs)) {}

  int orders = 0;
  int fills = 0;

  void OnInit(IStrategyContext* ctx) override {
    for (const auto& [key, value] : costs_) ctx->SetParams("exParams", key.c_str(), value.c_str());
  }
  void OnTick(IStrategyContext*, PyTickAns*) override {}
  void OnBar(IStrategyContext* ctx, DCBarAns*) override {
    IStrategyEngine* engine = ctx->GetStrategyEngine();
    if (!engine) return;
    const int64_t nowMs = static_cast<int64_t>(engine->Now()) * 1000;
    for (const char* code : kStocks) {
      const std::vector<double> closes = Closes(ctx, code, nowMs);
      if (closes.size() < static_cast<size_t>(kLong) + 1) continue;
      const double shortNow = Mean(closes, kShort, 0), longNow = Mean(closes, kLong, 0);
      const double shortBefore = Mean(closes, kShort, 1), longBefore = Mean(closes, kLong, 1);
      const int64_t held = held_[code];
      if (shortNow > longNow && shortBefore <= longBefore && held == 0) {
        const double budget = TotalValue(ctx, nowMs) / 4;
        const int64_t qty = static_cast<int64_t>(budget / closes.back() / 100) * 100;
        if (qty > 0) Order(ctx, code, "1", qty, nowMs);
      } else if (shortNow < longNow && shortBefore >= longBefore && held > 0) {
        Order(ctx, code, "2", held, nowMs);
      }
    }
  }
  void OnEventNotify(IStrategyContext*, IRPCMessage* message) override {
    const char* func = message ? message->FuncName() : nullptr;
    if (!func || std::strcmp(func, "TradeFillNotify") != 0 || message->Size() < sizeof(TradeQryCollentAns)) return;
    TradeQryCollentAns fill;
    std::memcpy(&fill, message->Data(), sizeof fill);
    const std::string code = FieldText(fill.secCd);
    const int64_t qty = std::atoll(FieldText(fill.tradedQty).c_str());
    for (const char* c : kStocks)
      if (code == c + 2) held_[c] += FieldText(fill.orderSide) == "1" ? qty : -qty;
    ++fills;
  }
  void OnHQEventNotify(IStrategyContext*, IRPCMessage*) override {}
  void OnSchedule(IStrategyContext*, const char*) override {}
  void OnTimer(IStrategyContext*, int) override {}
  void OnError(IStrategyContext*, int code, const char* text) override {
    std::cerr << "strategy error " << code << ": " << (text ? text : "") << '\n';
  }
  void OnStop(IStrategyContext*) override {}

 private:
  // The closes of the last kLong + 1 finished daily bars ending at nowMs, oldest first.
  static std::vector<double> Closes(IStrategyContext* ctx, const std::string& code, int64_t nowMs) {
    std::vector<double> closes;
    IRPC* rpc = ctx->GetRPCClient();
    if (!rpc) return closes;
    std::vector<char> body(sizeof(DCBarReq) + code.size(), '\0');
    DCBarReq req{};
    req.end_time = static_cast<uint64_t>(nowMs);
    req.frequency = 2;
    req.frequency_count = 1;
    req.count = kLong + 1;
    req.length = static_cast<uint32_t>(code.size());
    std::memcpy(body.data(), &req, offsetof(DCBarReq, security));
    std::memcpy(body.data() + offsetof(DCBarReq, security), code.c_str(), code.size() + 1);
    CAutoRel<RPCMessage> request(new RPCMessage());
    request->SetFuncName("dc/bar");
    request->SetData(body.data(), body.size(), body.size(), true);
    CAutoRel<IRPCMessage> answer(rpc->InvokeSync("dc/bar", request.get()));
    if (!answer || answer->ErrNO() != 0 || !answer->Data() || answer->GetItemSize() != sizeof(DCBarAns)) return closes;
    const size_t n = answer->Size() / sizeof(DCBarAns);
    for (size_t i = 0; i < n; ++i) {
      DCBarAns bar;
      std::memcpy(&bar, static_cast<const char*>(answer->Data()) + i * sizeof bar, sizeof bar);
      closes.push_back(bar.close);
    }
    return closes;
  }

  // Mean of the n closes ending `back` bars before the last.
  static double Mean(const std::vector<double>& v, int n, int back) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += v[v.size() - 1 - back - i];
    return sum / n;
  }

  double TotalValue(IStrategyContext* ctx, int64_t nowMs) const {
    ITradeApi* api = ctx->GetTradeApi();
    if (!api) return 0;
    TradeQryAssetsReqS r{};
    PutZeroed(r.reqTime, std::to_string(nowMs));
    PutZeroed(r.field17, "0");
    PutZeroed(r.strategyId, strategyId_);
    PutZeroed(r.backtestId, backtestId_);
    PutZeroed(r.fundType, "1");
    PutZeroed(r.marketType, "1");
    CAutoRel<RPCMessage> request(new RPCMessage());
    request->SetData(&r, sizeof r, sizeof r, true);
    CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeQryAssetsBForUser", request.get()));
    if (!answer || answer->Size() < sizeof(TradeQryAssetsNumValueAnsS)) return 0;
    TradeQryAssetsNumValueAnsS a;
    std::memcpy(&a, answer->Data(), sizeof a);
    return a.total_value;
  }

  void Order(IStrategyContext* ctx, const std::string& code, const char* side, int64_t qty, int64_t nowMs) {
    ITradeApi* api = ctx->GetTradeApi();
    if (!api) return;
    TradeOrderForTacticsReqS r{};
    PutZeroed(r.orderTime, std::to_string(nowMs));
    PutZeroed(r.strategyId, strategyId_);
    PutZeroed(r.backtestId, backtestId_);
    PutZeroed(r.fundType, "1");
    PutZeroed(r.market, code.substr(0, 2));
    PutZeroed(r.orderWtlb, "2");
    PutZeroed(r.orderQty, std::to_string(qty));
    PutZeroed(r.orderSide, side);
    PutZeroed(r.secCd, code.substr(2));
    CAutoRel<RPCMessage> request(new RPCMessage());
    request->SetData(&r, sizeof r, sizeof r, true);
    CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeOrderB", request.get()));
    if (answer && answer->Size() >= sizeof(TradeOrderForTacticsAns)) {
      TradeOrderForTacticsAns a;
      std::memcpy(&a, answer->Data(), sizeof a);
      if (FieldText(a.errMsg.status) == "S") ++orders;
    }
  }

  std::string strategyId_, backtestId_;
  std::map<std::string, std::string> costs_;
  std::map<std::string, int64_t> held_;
};

// The last evaluation row and the order count of the result database.
bool PrintResults(const std::string& db) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::cerr << "cannot open the result database " << db << '\n';
    sqlite3_close(conn);
    return false;
  }
  bool ok = false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn,
                         "SELECT strategy_profit, benchmark_profit, max_drawdown, sharpe_ratio, "
                         "(SELECT COUNT(*) FROM qmx_backtest_profit_detail), (SELECT COUNT(*) FROM qmx_entrust) "
                         "FROM qmx_backtest_profit_detail ORDER BY CAST(date AS INTEGER) DESC LIMIT 1",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    std::printf("days evaluated: %lld\n", static_cast<long long>(sqlite3_column_int64(st, 4)));
    std::printf("total return: %.2f %%\n", sqlite3_column_double(st, 0));
    std::printf("benchmark return: %.2f %%\n", sqlite3_column_double(st, 1));
    std::printf("maximum drawdown: %.2f %%\n", sqlite3_column_double(st, 2));
    std::printf("sharpe ratio: %.4f\n", sqlite3_column_double(st, 3));
    std::printf("orders: %lld\n", static_cast<long long>(sqlite3_column_int64(st, 5)));
    std::printf("result database: %s\n", db.c_str());
    ok = true;
  } else {
    std::cerr << "no evaluation rows in " << db << ": " << sqlite3_errmsg(conn) << '\n';
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string strategyPath, backtestPath, sdk = QMXSDK_LIBRARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--strategy") strategyPath = argv[i + 1];
    else if (a == "--backtest") backtestPath = argv[i + 1];
    else if (a == "--sdk") sdk = argv[i + 1];
  }
  if (strategyPath.empty() || backtestPath.empty()) {
    std::cerr << "usage: qmx_sample_strategy --strategy FILE --backtest FILE [--sdk libqmxsdk.so]\n";
    return 2;
  }
  const std::string strategyJson = ReadFile(strategyPath), backtestJson = ReadFile(backtestPath);
  rapidjson::Document st, bt;
  std::string reason;
  if (!qmxjson::ReadJson(strategyJson, &st, &reason) || !qmxjson::ReadJson(backtestJson, &bt, &reason)) {
    std::cerr << "the run texts are not JSON: " << reason << '\n';
    return 2;
  }
  const std::string strategyId = Member(st, "strategyId"), backtestId = Member(bt, "backtest_id");
  const std::string install = Member(bt, "install_path");
  if (strategyId.empty() || backtestId.empty() || install.empty()) {
    std::cerr << "the run texts need strategyId, backtest_id and install_path\n";
    return 2;
  }
  // Stock costs from the run's rates (as the trade module's cost keys).
  std::map<std::string, std::string> costs = {
      {"stock_cost_securityOpenRateAmt", Member(bt, "buy_commission")},
      {"stock_cost_securityCloseRateAmt", Member(bt, "close_today_commission")},
      {"stock_cost_minCommission", Member(bt, "min_commission")},
      {"stock_cost_securityStampRate", Member(bt, "stamp_duty_sell")},
  };

  void* lib = dlopen(sdk.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::cerr << "dlopen: " << dlerror() << '\n';
    return 2;
  }
  auto run = reinterpret_cast<RunFn>(dlsym(lib, kRunSymbol));
  if (!run) {
    std::cerr << "libqmxsdk.so exports no Run\n";
    return 2;
  }
  MaCrossStrategy strategy(strategyId, backtestId, costs);
  std::printf("sample strategy: %s, backtest %s from %s to %s, benchmark %s\n", strategyId.c_str(), backtestId.c_str(),
              Member(bt, "start_time").c_str(), Member(bt, "end_time").c_str(), Member(bt, "benchmark").c_str());
  std::fflush(stdout);
  IStrategyEngine* engine = run(&strategy, strategyJson.c_str(), backtestJson.c_str());
  if (!engine) {
    std::cerr << "the engine did not run\n";
    return 1;
  }
  // Run drops the engine's answer: the engine keeps the run's outcome ("0", or the failure's code).
  const char* statusText = engine->GetParam("run_status");
  const std::string status = statusText ? statusText : "";  // the next GetParam reuses the text
  if (status != "0") {
    const char* error = engine->GetParam("run_error");
    std::cerr << "the run failed (" << status << "): " << (error ? error : "") << '\n';
    return 1;
  }
  const char* raisedText = engine->GetParam("callback_exceptions");
  const std::string raised = raisedText ? raisedText : "";
  std::printf("orders placed: %d, fills: %d\n", strategy.orders, strategy.fills);
  const std::string db = install + "/Users/db/backtestDB/" + strategyId + "/strategy_result/" + backtestId + ".db";
  if (!PrintResults(db)) return 1;
  if (raised.empty()) return 0;
  // The run completed and stored its days, but its figures come from callbacks cut short.
  std::cerr << "strategy callbacks raised: " << raised << '\n';
  return 3;
}
