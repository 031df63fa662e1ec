// A stand-in for a deliverable that uses the schema: built twice as two loadable modules with
// hidden symbols, both linking libqmxproto.so, so that one process holds three users of the
// schema (the test and the two modules) while the schema is registered once.
#include "proto_json.h"
#include "strategy.pb.h"

// Converts `json` into BacktestParams and answers the encoded size of a subscription plus the
// run mode the text gives, or -1 when the text does not convert.
extern "C" __attribute__((visibility("default"))) int qmxproto_probe(const char* json) {
  vrk::stragegy::BacktestParams params;
  if (!qmxproto::JsonToMessage(json, &params)) return -1;
  vrk::stragegy::SubscribeRequest request;
  request.add_secs("sh600000");
  request.set_uri("sdk/HQNotify");
  return static_cast<int>(request.ByteSizeLong()) + params.strategy_mode();
}
