// Synchronous in-process RPC calls through the host: a request in, the router, a registered
// synchronous function, the answer out.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ServiceMag.h"
#include "rpc/RPCMessage.h"

namespace {

IRPCMessage* Echo(svc::IRunTime*, IRPCMessage* request, void*) {
  auto* answer = new RPCMessage();
  answer->SetData(request->Data(), request->Size(), 0, true);
  return answer;
}

void BM_InvokeSyncLocal(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);  // the router's info lines are not what is measured
  const std::string dir = std::filesystem::temp_directory_path().string() + "/qmxhost_bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/qmxhost.json") << R"({"routerRules": [{"func": "bench/*", "servMode": "-1"}]})";
  ServiceMag host(dir, nullptr, dir + "/qmxhost.json");
  host.Init(2, dir + "/qmxhost.json", "", "", true, {});
  host.Service().RegisterProcess(nullptr, nullptr, 0, "bench/echo", 0, &Echo, nullptr);
  const char payload[64] = "a request of sixty-four bytes ....................";
  for (auto _ : state) {
    auto* req = new RPCMessage();
    req->SetData(payload, sizeof payload, 0, true);
    IRPCMessage* answer = host.InvokeSync("bench/echo", req);
    benchmark::DoNotOptimize(answer);
    if (answer) answer->Release();
    req->Release();
  }
  state.SetItemsProcessed(state.iterations());
  host.Shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InvokeSyncLocal);

}  // namespace

BENCHMARK_MAIN();
