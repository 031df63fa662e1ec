// Cost of turning the sample run texts into messages, and of the subscription encoding.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "proto_json.h"
#include "strategy.pb.h"

namespace {

// Binary mode keeps the bytes as stored; a file that cannot be opened gives an empty text.
std::string ReadSample(const char* name) {
  std::ifstream in(std::string(QMX_SOURCE_DIR) + "/sample/run/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_BacktestTextToMessage(benchmark::State& state) {
  const std::string text = ReadSample("backtest.json");
  for (auto _ : state) {
    // A fresh message for each pass, so its construction and destruction are timed along with the
    // parse.
    vrk::stragegy::BacktestParams params;
    bool ok = static_cast<bool>(qmxproto::JsonToMessage(text, &params));
    benchmark::DoNotOptimize(ok);
  }
  // Total bytes parsed, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BacktestTextToMessage);

void BM_RunKeys(benchmark::State& state) {
  const std::string text = ReadSample("backtest.json");
  for (auto _ : state) benchmark::DoNotOptimize(qmxproto::ReadRunKeys(text));
}
BENCHMARK(BM_RunKeys);

void BM_SubscribeRequestEncode(benchmark::State& state) {
  vrk::stragegy::SubscribeRequest request;
  // 100000 + i keeps six digits, so the codes have equal length: 300 of them run from "sh6100000"
  // to "sh6100299".
  for (int i = 0; i < state.range(0); ++i) request.add_secs("sh6" + std::to_string(100000 + i));
  request.set_uri("sdk/HQNotify");
  // Declared outside the loop so that later passes can reuse its buffer.
  std::string out;
  for (auto _ : state) {
    out.clear();
    request.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}
// Each Arg is the number of codes, read as state.range(0).
BENCHMARK(BM_SubscribeRequestEncode)->Arg(4)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
