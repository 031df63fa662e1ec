// The two run texts: the input goes through the conversions and checks the engine's `Run` applies
// to the strategy and backtest texts (run keys, both messages, the backtest's two times).
#include <cstdint>
#include <string>

#include "helper/helper.h"
#include "proto_json.h"
#include "strategy.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qmxproto::ReadRunKeys(text);
  vrk::stragegy::StrategyInfo info;
  qmxproto::JsonToMessage(text, &info);
  vrk::stragegy::BacktestParams params;
  if (qmxproto::JsonToMessage(text, &params)) {
    DateTimeToTime(params.start_time());
    DateTimeToTime(params.end_time());
  }
  return 0;
}
