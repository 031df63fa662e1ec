// The three wrapper classes Java holds: one interface pointer each and whether the wrapper owns
// one reference of it. Every wrapper a native hands out is registered until it is deleted or
// moved from; natives find wrappers only through the registry (wrappers.cpp).
#pragma once

#include <cstdint>

#include "registry.h"
#include "rpc/rpc_interface.h"

namespace qmxjnisdk {

template <class I>
class Wrapper {
 public:
  explicit Wrapper(I* p = nullptr, bool own = true) : m_p(p), m_own(own) {}
  Wrapper(Wrapper&& o) noexcept : m_p(o.m_p), m_own(o.m_own) {
    o.m_p = nullptr;
    o.m_own = false;
  }
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;
  // Releases the one reference the wrapper owns.
  ~Wrapper() {
    if (m_p && m_own) m_p->Release();
  }

  I* get() const { return m_p; }
  I* operator->() const { return m_p; }
  bool own() const { return m_own; }

 private:
  I* m_p;
  bool m_own;
};

// A wrapper of an RPC client.
class JRPC : public Wrapper<IRPC> {
 public:
  using Wrapper::Wrapper;
  // The engine's RPC client, starting the engine when needed (sdk_lifetime.cpp); null when no
  // engine can be started. The wrapper holds one count of the client (dropped when it is deleted),
  // so the client is never freed under it: once the engine has let that client go (ExitSDK, a
  // later InitSDK with a client of its own) the wrapper is Stale and the natives refuse its calls.
  static JRPC* Create();
  // Made by Create, and the engine's start its client came from is over (ExitSDK, a later InitSDK,
  // another engine set): one atomic read, safe beside an ExitSDK on another thread.
  bool Stale() const;

 private:
  bool m_engineClient = false;  // made by Create
  uint64_t m_generation = 0;    // the start Create read, once
};

class JRPCMessage : public Wrapper<IRPCMessage> {
 public:
  using Wrapper::Wrapper;
  // A new JSON message (count 1) in an owning wrapper; null when either cannot be made.
  static JRPCMessage* Create();
};

class JRPCContext : public Wrapper<IRPCContext> {
 public:
  using Wrapper::Wrapper;
  JRPCContext(JRPCContext&&) noexcept = default;
  virtual ~JRPCContext() = default;
  // An owning wrapper of no context.
  static JRPCContext* Create();
};

LiveSet<JRPC>& LiveRpcs();
LiveSet<JRPCMessage>& LiveMessages();
LiveSet<JRPCContext>& LiveContexts();

}  // namespace qmxjnisdk
