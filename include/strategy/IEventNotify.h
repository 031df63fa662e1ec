// The trade-event sink: the object through which the trade-matching module reports trade events
// (fills, cancellations, rejections ...) to the engine.
//
// The engine builds one sink per run and hands it to its trade API (ITradeApi::SetTradeNotify).
// It is an IObject: the count starts at 1 for its creator, and the object destroys itself from
// Release() when the count reaches zero. The destructor is protected so that nobody deletes a
// sink through this interface while references are still out.
#pragma once

#include "rpc/rpc_interface.h"

class IEventNotify : public IObject {
 public:
  // Delivers one trade event. event is borrowed for the call; a receiver that keeps it past the
  // call adds its own reference. May be called on any thread. Returns 0 when the event was
  // accepted and -1 when it was refused (null event, or the receiver has stopped); callers may
  // ignore the result.
  virtual int OnEventNotify(IRPCMessage* event) = 0;

 protected:
  virtual ~IEventNotify() = default;
};
