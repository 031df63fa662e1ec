// "dc/subscribe" of the data-center stand-in: a serialized SubscribeRequest in, an empty answer
// (error 0) out; before answering, one quote push per code to the request's `uri`, made on the
// calling thread through the host's RPC face ("/sys/rpc"): the code's last tick of the current
// day at or before the engine's clock, as one DCTickAns with "@Securities" = the code. A code
// without such a tick is not pushed. There are no later pushes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "strategy/DataCenterRecords.h"

class IRPCMessage;
namespace svc {
class IRunTime;
}

namespace dcpush {

struct Subscription {
  std::vector<std::string> secs;  // field 1, repeated string
  std::string uri;                // field 3, string
};

// The SubscribeRequest of the backtest schema read from its wire form (the stand-in stays free of
// the schema library, which a module copied alone into an installation could not find). Unknown
// fields are skipped; a length past the end, a group or an unknown wire type fails. Never reads
// past data + size.
bool ParseSubscription(const void* data, uint64_t size, Subscription* out);

// lastTick(code, tick): the tick to push for code, false for none.
using LastTick = std::function<bool(const std::string& code, DCTickAns* tick)>;

// A body that is not a SubscribeRequest (or longer than 1 MiB): error -1 with a text, no push.
// Never throws.
IRPCMessage* Subscribe(svc::IRunTime* host, IRPCMessage* request, const LastTick& lastTick);

}  // namespace dcpush
