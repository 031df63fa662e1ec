/*
 * Sends numbered HTTP-style requests over a pipe and brings the answers back to their callers.
 * Send records a request under its Content-SEQ before writing it; bytes from the pipe reach
 * DataNotify, become packets in a framer, and Dispatch passes each to the push handler, to the
 * request's completion, or into m_answers, where WaitAnswer collects it. An entry in m_requests
 * marks a request as still open, and an answer without one is dropped. Handlers are called with
 * m_mutex released, so they may send again.
 */
#include "httpipc/HttpIPC.h"

#include <chrono>

#include "helper/ForcedUnwind.h"
#include "helper/helper.h"
#include "log/LogSpd.h"

namespace {

// NextSeq maps this onto 1 to 2147483647: counter 0x7FFFFFFE gives 2147483647 and 0x7FFFFFFF gives
// 1 again, so numbers repeat in a very long run.
std::atomic<uint32_t> s_nextSeq{0};

// 1, 2, ... across every endpoint of the process; stays positive when the counter wraps.
int32_t NextSeq() { return static_cast<int32_t>(s_nextSeq.fetch_add(1) % 0x7FFFFFFFu) + 1; }

// The header part of a packet's bytes (for trace lines of non-JSON packets).
std::string HeaderPart(const std::string& text) {
  const size_t end = text.find("\r\n\r\n");
  return end == std::string::npos ? text : text.substr(0, end) + "\r\n\r\nBinary Ignored Printing";
}

}  // namespace

HttpIPC::HttpIPC() : m_client(std::make_shared<IPCClient>(this)) {}

HttpIPC::~HttpIPC() {
  // No loop-thread call may reach a dying endpoint: stop the client first.
  m_client->Stop();
}

void HttpIPC::Start() { m_client->Start(); }

void HttpIPC::SetOptions(const Options& options) {
  // New limits reach both framers at once; changed time-outs apply from the next ConnectSequence,
  // which takes its own copy.
  std::lock_guard<std::mutex> lk(m_mutex);
  m_options = options;
  for (auto& f : m_framers) f.SetLimits(options.limits);
}

void HttpIPC::SetServiceName(const std::string& name) { m_serviceName = name; }

HttpIPC::PacketPtr HttpIPC::MakeErrorPacket(int32_t code, const std::string& reason) {
  auto p = std::make_shared<HttpPacket>();
  p->SetStatus(code);
  p->SetReason(reason);
  return p;
}

HttpPacket HttpIPC::HandshakePacket(const std::string& uuid, bool fullDuplex) {
  HttpPacket hs;
  hs.SetUrl("ipcHandshake/pipName?ipcUUID=" + uuid + "&supportFullDuplex=" + (fullDuplex ? "1" : "0"));
  hs.SetBody(std::string("{}"));
  return hs;
}

bool HttpIPC::TryConnect(bool fullDuplex) {
  std::lock_guard<std::mutex> lk(m_connectMutex);
  return ConnectSequence(fullDuplex);
}

bool HttpIPC::Reconnect() {
  std::lock_guard<std::mutex> lk(m_connectMutex);
  // Checked again under m_connectMutex: of two senders that both saw the pipe lost, the second
  // finds it restored here and must not replace the connection the first has just made.
  if (!m_client->Disconnected()) return true;  // another sender reconnected meanwhile
  return ConnectSequence(false);
}

bool HttpIPC::ConnectSequence(bool fullDuplex) {
  Options opt;
  {
    // The options are copied so that the blocking connects below run without m_mutex, which
    // DataNotify needs on the loop thread. The framers are reset because half a packet from the
    // old connection would otherwise be joined to the first bytes of the new one.
    std::lock_guard<std::mutex> lk(m_mutex);
    opt = m_options;
    for (auto& f : m_framers) f.Reset();
  }
  // A fresh private pipe name for every connection sequence, from the system's random source.
  const std::string uuid = GenerateUUID();
  const HttpPacket hs = HandshakePacket(uuid, fullDuplex);
  const std::string answer = m_client->ConnectTouch(m_serviceName, hs.Serialize(), opt.handshakeTimeoutMs);
  if (answer.empty()) {
    QLOG_ERROR_("连接主IPC服务失败 {}", hs.Url());
    return false;
  }
  return m_client->Connect(uuid, fullDuplex, opt.connectTimeoutMs);
}

// The caller holds m_mutex. A completion still in the map would be destroyed under that lock, so
// forget and Dispatch move it out first.
void HttpIPC::EraseRequestLocked(const std::string& seq) {
  m_requests.erase(seq);
  m_answers.erase(seq);
  m_callbacks.erase(seq);
}

int HttpIPC::SendHttpRequest(const PacketPtr& request, Completion completion) {
  return Send(request, std::move(completion), true);
}

int HttpIPC::SendOneWay(const PacketPtr& request) { return Send(request, Completion(), false); }

int HttpIPC::Send(const PacketPtr& request, Completion completion, bool record) {
  if (!request) return -1;
  const std::string seq = std::to_string(NextSeq());
  // The number is written into the caller's own packet, and WaitAnswer reads it back from there;
  // sending the same packet again while it is awaited would lose the first number.
  request->SetHeader("Content-SEQ", seq);
  // Recorded before the write, since the answer can arrive on the loop thread before Write returns
  // and Dispatch drops what it cannot find.
  if (record) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_requests.size() >= m_options.maxPendingRequests) {
      QLOG_ERROR_("IPC request {} refused: {} requests are still waiting for {}", request->Url(), m_requests.size(),
                  m_serviceName);
      return -1;
    }
    m_requests[seq] = request;
    if (completion) m_callbacks[seq] = std::move(completion);
  }
  // Undoes the recording on every failed path. Locals die in reverse order, so the lock is
  // released before the completion, whose captures may run code that needs m_mutex.
  auto forget = [&] {
    if (!record) return;
    Completion dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_callbacks.find(seq);
    if (it != m_callbacks.end()) dropped = std::move(it->second);
    EraseRequestLocked(seq);
  };

  // The header block is formatted; the body goes out from the packet itself.
  std::string head;
  if (!request->SerializeHead(&head)) {
    QLOG_ERROR_("IPC request {} refused: a name or value holds CR/LF or breaks the framing", request->Url());
    forget();
    return -1;
  }
  if (m_client->Disconnected()) {
    if (m_client->InLoopThread()) {  // a handler cannot wait for its own loop
      forget();
      return -2;
    }
    QLOG_INFO_("IPC pipe {} lost; reconnecting before sending {} seq={}", m_serviceName, request->Url(), seq);
    if (!Reconnect()) {
      forget();
      m_answerCond.notify_all();
      return -2;
    }
  }
  QLOG_INFO_("IPCReqData: func={} seq={} msgType={} bodySize={}", request->Url(), seq, request->Header("Msg-Type"),
             request->Body().size());
  // The level is tested first so that the joined text is built only when it will be logged; head
  // is moved away by the write below.
  if (LogSpd::GetInstance().ShouldLog(QLOG_TRACE)) {
    QLOG_TRACE_("IPCReqData:{}", request->Header("Msg-Type") == "2" ? head + request->Body() : HeaderPart(head));
  }
  if (!m_client->Write(std::move(head), request->Body())) {
    forget();
    return -1;
  }
  return 0;
}

HttpIPC::PacketPtr HttpIPC::SendAndWait(const PacketPtr& request, int timeoutMs) {
  if (SendHttpRequest(request, Completion()) != 0) {
    return MakeErrorPacket(-1, std::string(kSendFailedPrefix) + m_serviceName);
  }
  return WaitAnswer(request, timeoutMs);
}

HttpIPC::PacketPtr HttpIPC::WaitAnswer(const PacketPtr& request, int timeoutMs) {
  const std::string seq = request->Header("Content-SEQ");
  // An absolute deadline, so wake-ups for other requests do not lengthen the wait. With a zero or
  // negative limit, an answer already stored is still returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lk(m_mutex);
  for (;;) {
    auto it = m_answers.find(seq);
    if (it != m_answers.end()) {
      PacketPtr answer = it->second;
      EraseRequestLocked(seq);
      return answer;
    }
    // Neither open nor answered: the request was sent one-way, or has already been finished, so
    // waiting would be useless.
    if (m_requests.find(seq) == m_requests.end()) {
      return MakeErrorPacket(-1, std::string(kSendFailedPrefix) + m_serviceName);
    }
    if (m_answerCond.wait_until(lk, deadline) == std::cv_status::timeout) {
      // The answer may have been stored between the time-out and regaining the lock; the next
      // round then takes it.
      it = m_answers.find(seq);
      if (it != m_answers.end()) continue;
      break;
    }
  }
  // Frees the pending slot and makes Dispatch drop an answer that comes later.
  EraseRequestLocked(seq);
  lk.unlock();
  QLOG_WARN_("IPC request {} seq={} got no answer within {} ms", request->Url(), seq, timeoutMs);
  return MakeErrorPacket(503, kTimeoutReason);
}

void HttpIPC::SetPushHandler(Completion handler) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_pushHandler = std::move(handler);
}

size_t HttpIPC::PendingCount() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_requests.size();
}

char* HttpIPC::ReadWindow(int connection, size_t* size, std::shared_ptr<void>* keep) {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_framers[connection == 1 ? 1 : 0].BodyWindow(size, keep);
}

// Packets are cut under the lock but dispatched after it. Those already handed out by the framer
// are still dispatched when the bytes turn out bad, and then false is returned.
bool HttpIPC::DataNotify(int connection, const char* data, size_t length) {
  std::vector<PacketPtr> packets;
  std::string error;
  bool ok;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    ok = m_framers[connection == 1 ? 1 : 0].Feed(data, length, &packets, &error);
  }
  if (!ok) {
    QLOG_ERROR_("IPC pipe {}: bad bytes from the service ({}); connection dropped", m_serviceName, error);
  }
  for (const auto& p : packets) {
    QLOG_INFO_("IPCAnsData: func={} seq={} status={} push={} bodySize={}", p->Url(), p->Header("Content-SEQ"),
               p->Status(), p->Header("Push_Flag"), p->Body().size());
    if (LogSpd::GetInstance().ShouldLog(QLOG_TRACE) && p->Header("Msg-Type") == "2") {
      QLOG_TRACE_("IPCAnsData body:{}", p->Body());
    }
    Dispatch(p);
  }
  return ok;
}

void HttpIPC::Dispatch(const PacketPtr& packet) {
  // A push that finds no handler falls through and is matched by its sequence like an answer.
  if (!packet->Header("Push_Flag").empty()) {
    Completion handler;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      handler = m_pushHandler;
    }
    if (handler) {
      try {
        handler(PacketPtr(), packet);
      } catch (...) {
        qmx::RethrowForcedUnwind();
        QLOG_ERROR_("IPC push handler failed");
      }
      return;
    }
  }
  std::string seq = packet->Header("Content-SEQ");
  // The maps are keyed by the exact digits Send wrote, so blanks around the echoed number would
  // miss the entry.
  TrimSpace(seq);
  Completion completion;
  PacketPtr request;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_requests.find(seq);
    if (it == m_requests.end()) return;  // late answer, unknown sequence, or push without a handler
    auto cit = m_callbacks.find(seq);
    if (cit == m_callbacks.end()) {
      // The request stays in m_requests and counts as pending until WaitAnswer removes it. All
      // waiters share one condition, so each is woken to look for its own number.
      m_answers[seq] = packet;
      m_answerCond.notify_all();
      return;
    }
    // Taken out and erased before the call: a second answer with this number finds nothing, so the
    // completion runs at most once.
    completion = std::move(cit->second);
    request = it->second;
    EraseRequestLocked(seq);
  }
  try {
    completion(request, packet);
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("IPC completion of seq={} failed", seq);
  }
}
