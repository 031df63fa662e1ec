#include "wrappers.h"

#include "rpc/RPCMessage.h"

namespace qmxjnisdk {

// The sets outlive exit-time destructors: a JVM thread may still call in while the process ends.
LiveSet<JRPC>& LiveRpcs() {
  static auto* set = new LiveSet<JRPC>();
  return *set;
}

LiveSet<JRPCMessage>& LiveMessages() {
  static auto* set = new LiveSet<JRPCMessage>();
  return *set;
}

LiveSet<JRPCContext>& LiveContexts() {
  static auto* set = new LiveSet<JRPCContext>();
  return *set;
}

JRPCMessage* JRPCMessage::Create() {
  auto* msg = new RPCMessage();
  try {
    return new JRPCMessage(msg, true);
  } catch (...) {
    msg->Release();
    throw;
  }
}

JRPCContext* JRPCContext::Create() { return new JRPCContext(nullptr, true); }

}  // namespace qmxjnisdk
