/*
 * Passes one answer from the thread that calls Notify to those blocked in Wait. The stored pointer
 * and the done flag change together under the mutex, and the object holds a reference to the
 * stored answer until it is replaced or the object goes.
 */
#include "WaitNotify.h"

#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"

WaitNotify::~WaitNotify() {
  if (m_answer) m_answer->Release();
}

void WaitNotify::Release() {
  if (m_ref.fetch_sub(1) == 1) delete this;
}

void WaitNotify::Notify(IRPCContext*, IRPCMessage*, IRPCMessage* answer) {
  if (answer) {
    answer->AddRef();
    QLOG_INFO_("CRPCNotify 请求异步通知,Code={},Msg={},Size={},itemSize={}", answer->ErrNO(),
               answer->ErrMsg() ? answer->ErrMsg() : "", answer->Size(), answer->GetItemSize());
    if (answer->ErrNO() != 0) QLOG_INFO_("Tick: failed({},{})", answer->ErrNO(), answer->ErrMsg() ? answer->ErrMsg() : "");
  } else {
    auto* error = new RPCMessage();
    error->SetErrNO(-1, "应答为空");
    answer = error;
    QLOG_ERROR_("CRPCNotify 请求异步通知: the answer is null");
  }
  IRPCMessage* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    old = m_answer;
    m_answer = answer;
    m_done = true;
  }
  m_cv.notify_all();
  // Released after the lock is dropped, so a message's destruction never runs under m_mu.
  if (old) old->Release();
}

bool WaitNotify::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mu);
  // The flag is never reset, so a Wait that begins after Notify returns true at once.
  return m_cv.wait_for(lock, timeout, [this] { return m_done; });
}

IRPCMessage* WaitNotify::TakeAnswer() {
  std::lock_guard<std::mutex> lock(m_mu);
  // Referenced under the lock, or a concurrent Notify could release the answer before the caller
  // holds it.
  if (m_answer) m_answer->AddRef();
  return m_answer;
}
