// The pipe endpoint: the connection sequence (handshake on the service's pipe, then a private
// pipe of our own choosing), numbering and matching of requests, synchronous waits with a time
// limit, and the routing of pushes.
//
// Connection sequence (TryConnect): a fresh random UUID names the private pipe; the handshake
// packet "POST ipcHandshake/pipName?ipcUUID=<uuid>&supportFullDuplex=<0|1>" with the body "{}"
// goes to the service's pipe on a short-lived connection; any non-empty answer counts as
// acceptance (the peer's uid has been checked on connect); then the client connects to the
// private pipe <uuid> and, with full duplex, to <uuid>_read. Requests are written on <uuid>;
// both connections are read, each through a framer of its own.
//
// Requests carry "Content-SEQ" (a process-wide counter starting at 1); the answer echoes it. A
// packet whose "Push_Flag" header is non-empty goes to the push handler when one is installed.
//
// A send that finds the pipe lost first runs the connection sequence again (never with full
// duplex) and then sends the request on the new connection; it fails only when the reconnection
// fails. Only one connection sequence runs at a time.
//
// Threads: callers on any thread; DataNotify, Dispatch, completions and the push handler run on
// the client's loop thread, never under the endpoint's lock. A synchronous call from inside a
// completion or push handler cannot be answered before the handler returns and ends in its
// time-out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "httpipc/HttpPacket.h"
#include "httpipc/IPCClient.h"
#include "httpipc/PacketFramer.h"

class HttpIPC : public IIPCDataNotify, public std::enable_shared_from_this<HttpIPC> {
 public:
  using PacketPtr = std::shared_ptr<HttpPacket>;
  // Completion of an asynchronous request: (request, answer). Push handler: (null, push).
  using Completion = std::function<void(const PacketPtr& request, const PacketPtr& answer)>;

  struct Options {
    unsigned handshakeTimeoutMs = 2000;  // connect to the service pipe; then wait for its answer
    unsigned connectTimeoutMs = 5000;    // connect to the private pipe (and again to "_read")
    HttpPacket::Limits limits;           // what a peer may send
    // Requests waiting for their answer; a send beyond it is refused (-1). Bounds what a service
    // that never answers asynchronous calls can make us hold.
    size_t maxPendingRequests = 65536;
  };

  // Reasons of the answers the endpoint makes itself.
  static constexpr const char* kTimeoutReason = "IPC请求超时";
  static constexpr const char* kSendFailedPrefix = "Pipe Send failed,pipName:";

  // The destructor stops the client (joining its loop thread) before anything else, so it must
  // not run on the loop thread inside a callback of this endpoint: an owner that drops the last
  // share there hands it to Defer instead (see IPCCall).
  HttpIPC();
  ~HttpIPC();
  HttpIPC(const HttpIPC&) = delete;
  HttpIPC& operator=(const HttpIPC&) = delete;

  // Starts the client's loop thread; throws std::system_error when it cannot.
  void Start();
  void SetOptions(const Options& options);
  void SetServiceName(const std::string& name);
  const std::string& ServiceName() const { return m_serviceName; }

  // Runs the connection sequence on the calling thread (not the loop thread).
  bool TryConnect(bool fullDuplex);

  // Numbers the request, records it (with its completion when given; without one the answer is
  // kept for WaitAnswer) and queues its write. 0 queued; -1 not sent (refused by the writer, too
  // many pending requests, or the client is stopped); -2 not sent because the pipe was lost and the reconnection failed.
  int SendHttpRequest(const PacketPtr& request, Completion completion);
  // Sends a request whose answer nobody waits for (an answer that comes is dropped).
  int SendOneWay(const PacketPtr& request);
  // Sends and waits up to timeoutMs. Never null: the answer; or status -1 with kSendFailedPrefix +
  // service name when the request could not be sent; or status 503 with kTimeoutReason.
  PacketPtr SendAndWait(const PacketPtr& request, int timeoutMs);
  PacketPtr WaitAnswer(const PacketPtr& request, int timeoutMs);

  // Installs (or, with an empty callable, removes) the push handler.
  void SetPushHandler(Completion handler);

  // IIPCDataNotify (loop thread).
  bool DataNotify(int connection, const char* data, size_t length) override;
  char* ReadWindow(int connection, size_t* size, std::shared_ptr<void>* keep) override;

  // True on the client's loop thread (where completions and pushes run).
  bool InLoopThread() const { return m_client->InLoopThread(); }
  // A copy in a forked child: its loop thread and its waiting callers are the parent's (IPCClient).
  bool ForkedCopy() const { return m_client->ForkedCopy(); }
  // In a forked child: a share of this copy is kept for the process's life (IPCCall).
  std::atomic<bool> keptInChild{false};
  // Runs task on the loop thread after the current callback; false when the loop has stopped.
  bool Defer(std::function<void()> task) { return m_client->RunInLoop(std::move(task)); }

  // Requests not finished yet (for tests and diagnostics).
  size_t PendingCount() const;
  bool Connected() const { return !m_client->Disconnected(); }

  // The handshake request naming the private pipe `uuid`.
  static HttpPacket HandshakePacket(const std::string& uuid, bool fullDuplex);

  // A locally made answer: SetStatus(code) and SetReason(reason).
  static PacketPtr MakeErrorPacket(int32_t code, const std::string& reason);

 private:
  int Send(const PacketPtr& request, Completion completion, bool record);
  bool Reconnect();
  bool ConnectSequence(bool fullDuplex);
  void Dispatch(const PacketPtr& packet);
  void EraseRequestLocked(const std::string& seq);

  std::shared_ptr<IPCClient> m_client;
  std::unordered_map<std::string, PacketPtr> m_requests;
  std::unordered_map<std::string, PacketPtr> m_answers;
  std::unordered_map<std::string, Completion> m_callbacks;
  mutable std::mutex m_mutex;  // guards the three maps, the framers and the push handler
  std::condition_variable m_answerCond;
  httpipc::PacketFramer m_framers[2];  // main and read connection
  std::string m_serviceName;
  Completion m_pushHandler;
  Options m_options;
  std::mutex m_connectMutex;  // one connection sequence at a time
};
