/*
 * Puts a message interface over one shared packet and hands an answer from a notifying thread to
 * waiting ones. The message keeps m_packet non-null from construction on, so its methods use it
 * unchecked. Notify swaps the answer and sets the done flag under the mutex, then signals; Wait,
 * Done and Answer read that state under the same mutex.
 */
#include "httpipc/IPCRPCMessage.h"

#include <chrono>

#include "log/LogSpd.h"

IPCRPCMessage::IPCRPCMessage() : m_packet(std::make_shared<HttpPacket>()) {}

IPCRPCMessage::IPCRPCMessage(std::shared_ptr<HttpPacket> packet)
    : m_packet(packet ? std::move(packet) : std::make_shared<HttpPacket>()) {}

void IPCRPCMessage::Release() {
  // fetch_sub returns the count before the drop, so 1 marks the last holder; acq_rel makes the
  // other holders' writes visible before the delete.
  if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void IPCRPCMessage::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

int IPCRPCMessage::SetParam(const char* name, const char* value) {
  m_packet->SetOption(name ? name : "", value ? value : "");
  return 0;
}

const char* IPCRPCMessage::GetParam(const char* name) { return m_packet->Option(name ? name : "").c_str(); }

int IPCRPCMessage::MsgType() {
  const std::string& v = m_packet->Header("Msg-Type");
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  long long n = 0;
  // Digits stop being taken once n reaches 0x7FFFFFFF, so the product stays far inside long long;
  // " -12x" gives -12.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 0x7FFFFFFF; ++i) n = n * 10 + (v[i] - '0');
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  return static_cast<int>(neg ? -n : n);
}

void IPCRPCMessage::SetMsgType(int type) { m_packet->SetHeader("Msg-Type", std::to_string(type)); }

void IPCRPCMessage::SetErrNO(int code, const char* message) {
  m_packet->SetStatus(code);
  m_packet->SetReason(message ? message : "");
}

void* IPCRPCMessage::SetData(const void* data, uint64_t size, uint64_t, bool) {
  m_packet->SetBody(data, static_cast<size_t>(size));
  return Data();
}

void* IPCRPCMessage::Data() {
  std::string& body = m_packet->MutableBody();
  return body.empty() ? nullptr : body.data();
}

void IPCRPCMessage::SetPacket(std::shared_ptr<HttpPacket> packet) {
  if (packet) m_packet = std::move(packet);
}

CRPCNotify::~CRPCNotify() {
  if (m_answer) m_answer->Release();
}

void CRPCNotify::Release() {
  if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CRPCNotify::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

void CRPCNotify::Notify(IRPCContext*, IRPCMessage*, IRPCMessage* answer) {
  if (!answer) return;
  QLOG_INFO_("CRPCNotify 请求异步通知,Code={},Msg={},Size={},itemSize={}", answer->ErrNO(), answer->ErrMsg(),
             answer->Size(), answer->GetItemSize());
  if (answer->ErrNO() != 0) QLOG_INFO_("Tick: failed({},{})", answer->ErrNO(), answer->ErrMsg());
  IRPCMessage* old = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (answer != m_answer) {
      answer->AddRef();
      old = m_answer;
      m_answer = answer;
    }
    m_done = true;
  }
  m_cond.notify_all();
  // Released after the lock is gone, so a destructor run from here never executes with m_mutex
  // held.
  if (old) old->Release();
}

bool CRPCNotify::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> lk(m_mutex);
  // The predicate lets a wait begun after Notify return at once and absorbs spurious wakeups.
  return m_cond.wait_for(lk, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [this] { return m_done; });
}

bool CRPCNotify::Done() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_done;
}

IRPCMessage* CRPCNotify::Answer() {
  std::lock_guard<std::mutex> lk(m_mutex);
  // Taken under the lock, or a Notify replacing the answer could release it first.
  if (m_answer) m_answer->AddRef();
  return m_answer;
}
