// The tick requests of the module (get_ticks, GetCallAuction) and the call-auction tick selection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strategy/DataCenterRecords.h"

class IRPCMessage;
class IStrategyContext;

namespace tl {

// The engine's context when it has an RPC client to ask, else null (no engine, no context, or a
// context without client: the data functions then answer their empty result).
IStrategyContext* DataContext();

// Writes `security` into the request's 9-byte field as "%s" would: at most 8 bytes, then zeros.
void PutTickSecurity(DCTickReq* req, const std::string& security);

// The ticks of a "dc/tick" / "datacenter/tick" answer: empty unless its data size is not 0 and its
// item size is exactly 120; then size / 120 records copied field for field.
std::vector<QmxPyTick> TicksOf(IRPCMessage* answer);

// One tick per China day of the opening call auction (09:25:00.000 to 09:30:00.000 inclusive):
// the first tick of that window whose open is not 0 (NaN counts as not 0), else the window's
// last tick; days without a tick in the window give none. Ticks are taken in the given order.
std::vector<QmxPyTick> SelectAuctionTicks(const std::vector<QmxPyTick>& ticks);

}  // namespace tl
