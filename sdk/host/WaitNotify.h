// The notify object a synchronous call waits on while an asynchronous RPC function answers.
//
// Kept behind this one header so the host can move to the pipe client's notify class without
// touching the router: the router needs only Create, Wait and TakeAnswer.
//
// Created with the count 1 (the creator's). Notify stores the answer (adding a reference,
// replacing an earlier one) and wakes the waiters; a null answer is stored as an error answer, so
// a waiter never receives null from a call that did answer. An answer that arrives after the
// waiter gave up stays until the last reference goes. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rpc/rpc_interface.h"

class WaitNotify final : public IRPCNotify {
 public:
  static WaitNotify* Create() { return new WaitNotify(); }

  void Release() override;
  void AddRef() override { m_ref.fetch_add(1); }
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) override;

  // Waits until an answer has arrived or `timeout` has passed since the call (wake-ups do not
  // restart it). true when an answer arrived.
  bool Wait(std::chrono::milliseconds timeout);
  // The stored answer with a new reference for the caller, or null.
  IRPCMessage* TakeAnswer();

 private:
  WaitNotify() = default;
  ~WaitNotify();

  std::atomic<int32_t> m_ref{1};
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_done = false;
  IRPCMessage* m_answer = nullptr;
};
