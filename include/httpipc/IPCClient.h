// The pipe transport under the endpoint HttpIPC: a libuv client of local pipes (Unix domain
// sockets, see SocketPath.h) running its own event loop on a thread of its own.
//
// Design of the loop thread:
//  - Only the loop thread touches the loop and the handles. Other threads queue tasks
//    (RunInLoop) and wake the loop through one async handle; one wake-up drains the whole queue
//    in posting order, and the queue's lock is never held while a task runs.
//  - Each connection (main, read, handshake) is a heap object closed with a close callback and
//    freed there, so a connection can be set up again at once after a loss.
//  - Callers that need an outcome wait on an operation object of their own, which the loop
//    thread completes; a waiter that gives up marks it abandoned, and the loop thread then closes
//    whatever the operation opened late.
//  - A request is written by the caller's thread itself when the main connection is up and no
//    earlier write is still queued in the loop: one send on the socket, no hop to the loop. What
//    that send cannot place at once (a full socket buffer) goes through the loop, and later writes
//    queue behind it, so bytes keep their order. The socket is published to callers under a
//    write lock that the loop takes before closing the connection.
//  - SIGPIPE is blocked in the loop thread, and the callers' sends use MSG_NOSIGNAL, so a write to
//    a closed peer fails with EPIPE instead of killing the process; process-wide dispositions are
//    left alone.
//  - The thread shares ownership of the client and is joined by Stop. A Stop run on the loop
//    thread itself (an owner released from inside a callback) closes everything in place and
//    lets the thread end by itself; the client lives until the thread has left the loop.
//  - The loop and its thread belong to the process that started them. In a forked child the
//    client is a copy whose thread runs only in the parent: Stop there does nothing (no task
//    posted, no lock taken, no join), and the copy, still shared by the parent's thread, is never
//    destroyed, so the child's exit never waits for that thread.
//  - Every connection's peer must run under our uid (SO_PEERCRED); a connection to another
//    user's socket is closed as a failed connect.
//  - The process's exit stops every client still running (StopAll): a client kept to the end (a
//    global of a script) would otherwise log from its thread while the exit tears the loggers
//    down.
#pragma once

#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Where the client hands on what it reads from the main connection (0) and, with full duplex,
// the read connection (1). Returns false when the bytes cannot be framed: the client then closes
// its data connections and marks itself disconnected.
class IIPCDataNotify {
 public:
  virtual bool DataNotify(int connection, const char* data, size_t length) = 0;
  // Optionally, where the next bytes read from `connection` may land directly (the rest of a body
  // whose size is known), with *size the most that belongs there; those bytes are then passed to
  // DataNotify in place. *keep holds the place valid until DataNotify returned. Null: none, the
  // client reads into a buffer of its own.
  virtual char* ReadWindow(int connection, size_t* size, std::shared_ptr<void>* keep) { return nullptr; }

 protected:
  ~IIPCDataNotify() = default;
};

class IPCClient : public std::enable_shared_from_this<IPCClient> {
 public:
  // sink is not owned; it must outlive every call into it, i.e. stay valid until Stop returned
  // (or, for a Stop on the loop thread, until that callback returns).
  explicit IPCClient(IIPCDataNotify* sink);
  ~IPCClient();
  IPCClient(const IPCClient&) = delete;
  IPCClient& operator=(const IPCClient&) = delete;

  // Sets up the loop and starts the loop thread. The client must be owned by a shared_ptr.
  // Throws std::system_error (resource unavailable) when the loop or the thread cannot be made.
  void Start();

  // Queues a task for the loop thread without waiting. False (task dropped unrun) when the
  // client is not running.
  bool RunInLoop(std::function<void()> task);

  // Connects the main connection to pipe `name` and, with fullDuplex, the read connection to
  // `name` + "_read", each within waitMs. Not on the loop thread.
  bool Connect(const std::string& name, bool fullDuplex, unsigned waitMs);

  // The handshake exchange on a connection of its own: connect to pipe `name`, write `request`,
  // take the bytes of the first read, close. Connect and answer each get waitMs. Returns the
  // answer, or "" on any failure (the handshake connection is then closed too). Not on the loop
  // thread.
  std::string ConnectTouch(const std::string& name, std::string request, unsigned waitMs);

  // Writes `text` on the main connection without waiting for the peer: sent at once from the
  // calling thread when possible, else queued for the loop. False when the client is not running.
  // A write that finds no connection or fails is logged and dropped.
  bool Write(std::string text);
  // The same for a packet written as its header block `head` followed by `body`, sent together
  // (one gathered send) without joining them. body is read only during the call: what must wait
  // for the loop is copied. A caller other than the loop thread waits a little for room in a full
  // socket buffer while the peer reads, rather than handing the rest to the loop.
  bool Write(std::string head, std::string_view body);

  // Closes every connection, stops the loop and joins the thread (see above for a Stop on the
  // loop thread, and in a forked child). A second call does nothing.
  void Stop();

  // The process's exit: stops every client of this process whose loop has started, and from then
  // on Start refuses (std::system_error), so that no loop thread outlives the caller's exit into
  // the teardown of what the threads use (the loggers). Each loop is asked to stop at once; a
  // thread that has left its loop by `wait` is joined (as Stop), one still inside a callback then
  // (a handler that never returns) is left there, with a warning. Returns how many were left. A
  // forked child's copies are left alone, as Stop leaves them. Call it from the thread that exits,
  // holding no lock a loop thread may wait for (a host interpreter's lock: let go).
  static size_t StopAll(std::chrono::milliseconds wait);

  bool Disconnected() const { return m_disconnected.load(); }
  bool Running() const;
  bool InLoopThread() const { return std::this_thread::get_id() == m_loopThreadId.load(); }
  // True in a forked child of the process that started the loop: the client is a copy whose loop
  // thread (and whatever thread waited on it) runs in that process only.
  bool ForkedCopy() const { return m_loopPid != 0 && m_loopPid != ::getpid(); }

 private:
  struct Conn;
  struct Op;

  static void OnAsync(uv_async_t* h);
  static void OnConnect(uv_connect_t* req, int status);
  static void OnAlloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf);
  static void OnWrite(uv_write_t* req, int status);
  static void OnConnClosed(uv_handle_t* h);

  // Loop-thread helpers.
  void StartConnect(int kind, const std::string& path, std::shared_ptr<Op> op);
  void CloseConn(Conn*& slot);
  void DropDataConnections(const char* why);
  void DoStop();
  void ThreadMain();

  bool WaitOp(const std::shared_ptr<Op>& op, unsigned waitMs);
  void FinishQueuedWrite();
  bool ConnectOne(int kind, const std::string& name, unsigned waitMs);

  // How long a caller's write waits for room in a full socket buffer before the loop takes over.
  static constexpr int kDirectWaitMs = 200;
  // Send buffer asked for the main connection.
  static constexpr int kSendBufferBytes = 2 << 20;

  IIPCDataNotify* m_sink;
  uv_loop_t m_loop{};
  uv_async_t m_async{};
  bool m_loopReady = false;
  pid_t m_loopPid = 0;  // the process that started the loop (Start; 0 before)
  std::thread m_thread;
  std::mutex m_stopMutex;  // guards m_thread's join/detach
  std::atomic<std::thread::id> m_loopThreadId{};

  mutable std::mutex m_mutex;  // guards m_tasks, m_running and every Op
  std::condition_variable m_cond;
  std::deque<std::function<void()>> m_tasks;
  bool m_running = false;  // tasks accepted; false before Start and from the stop on

  // Loop thread only.
  Conn* m_main = nullptr;
  Conn* m_read = nullptr;
  Conn* m_touch = nullptr;
  bool m_stopped = false;

  // Direct writes (see Write). Lock order: m_writeMutex before m_mutex.
  std::mutex m_writeMutex;
  Conn* m_directConn = nullptr;  // the connected main connection, written by the loop thread
  int m_directFd = -1;           // its socket
  size_t m_queuedWrites = 0;     // main-connection writes handed to the loop and not finished

  std::atomic<bool> m_disconnected{true};
  std::shared_ptr<IPCClient> m_self;  // held by the running thread
};
