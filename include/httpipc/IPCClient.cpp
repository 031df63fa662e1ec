/*
 * Runs a libuv client of local sockets whose handles live on one loop thread, while callers block
 * or write from threads of their own. Connect and ConnectTouch post a StartConnect task and sleep
 * in WaitOp until OnConnect or OnRead completes their Op. Incoming bytes go from OnAlloc through
 * OnRead to the sink, and outgoing ones from Write straight to the socket, or through a queued
 * task, uv_write and OnWrite. DoStop closes the handles, which lets uv_run return and ThreadMain
 * finish. Start has to come first, and a client that has been stopped does not start again.
 */
#include "httpipc/IPCClient.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

#include "helper/ForcedUnwind.h"
#include "httpipc/SocketPath.h"
#include "log/LogSpd.h"

namespace {
// The values of kMain and kRead are also the connection numbers handed to the sink. kTouch stays
// inside the client: its bytes go to the waiting Op instead.
enum ConnKind { kMain = 0, kRead = 1, kTouch = 2 };

// The clients whose loop has started, for StopAll; never destroyed (the exit's static
// destructors may still drop clients).
struct Started {
  // Guards both the list and closed.
  std::mutex mutex;
  std::vector<std::weak_ptr<IPCClient>> clients;
  bool closed = false;  // StopAll ran: no loop starts any more
};
Started& StartedClients() {
  static auto* started = new Started();
  return *started;
}

// Keeps the bytes alive and in place until OnWrite, because libuv holds only a pointer to them.
struct WriteReq {
  uv_write_t req;
  std::string data;
  IPCClient* counted = nullptr;  // set for main-connection writes queued by Write
};
}  // namespace

// One outcome a caller waits for: a connect, or the handshake answer. Guarded by m_mutex.
struct IPCClient::Op {
  // The outcome is written once; ok and answer mean something only after done is set.
  bool done = false;
  bool ok = false;
  bool abandoned = false;
  std::string answer;
};

// Holds the libuv handle and connect request by value, so it must keep its address until
// OnConnClosed frees it, even after its slot was emptied or reused.
struct IPCClient::Conn {
  uv_pipe_t pipe{};
  uv_connect_t req{};
  IPCClient* owner = nullptr;
  int kind = kMain;
  std::shared_ptr<Op> connectOp;
  std::shared_ptr<Op> answerOp;  // handshake only
  bool connected = false;
  // Set by CloseConn. Callbacks that still arrive afterwards test it and leave the connection
  // alone.
  bool closing = false;
  // The sink's place the current read lands in (see IIPCDataNotify::ReadWindow), kept valid.
  char* window = nullptr;
  std::shared_ptr<void> windowKeep;
};

IPCClient::IPCClient(IIPCDataNotify* sink) : m_sink(sink) {
  QLOG_INFO_("创建 IPCClient {}", static_cast<const void*>(this));
}

IPCClient::~IPCClient() {
  Stop();
  if (m_thread.joinable()) {
    if (ForkedCopy()) {
      // The handle of a thread of the process that forked this one: dropped unjoined and
      // undetached (its record is not this process's to touch).
      ::new (&m_thread) std::thread();
    } else if (m_thread.get_id() == std::this_thread::get_id()) {
      // Reached when ThreadMain drops the last share of the client: a thread cannot join itself,
      // and destroying a std::thread that is still joinable would terminate the process.
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
}

bool IPCClient::Running() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_running;
}

// Does nothing on a client that was already started. m_loopReady stays true after a stop, so only
// a Start that failed to create its thread can be repeated.
void IPCClient::Start() {
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_running || m_loopReady) return;
  }
  {
    Started& started = StartedClients();
    std::lock_guard<std::mutex> lk(started.mutex);
    if (started.closed) {
      QLOG_WARN_("IPCClient {} 未启动: 进程正在退出", static_cast<const void*>(this));
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    auto& clients = started.clients;
    // Expired entries are pruned on each start, so the list does not grow with clients that are
    // long gone.
    clients.erase(
        std::remove_if(clients.begin(), clients.end(), [](const auto& c) { return c.expired(); }),
        clients.end());
    clients.push_back(weak_from_this());
  }
  if (uv_loop_init(&m_loop) != 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  m_loop.data = this;
  m_async.data = this;
  if (uv_async_init(&m_loop, &m_async, &IPCClient::OnAsync) != 0) {
    uv_loop_close(&m_loop);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  m_loopReady = true;
  m_loopPid = ::getpid();
  // Taken before the thread exists, because the thread moves this share out as its last act; from
  // here the object outlives its callers' pointers for as long as the loop runs.
  m_self = shared_from_this();
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Set before the thread is created, so tasks are accepted at once and wait in the queue until
    // the loop runs.
    m_running = true;
  }
  try {
    m_thread = std::thread([this] { ThreadMain(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      m_running = false;
    }
    // libuv finishes a close only while the loop runs, so one run is needed before uv_loop_close
    // can succeed; the handle is a member and must not stay registered.
    uv_close(reinterpret_cast<uv_handle_t*>(&m_async), nullptr);
    uv_run(&m_loop, UV_RUN_DEFAULT);
    uv_loop_close(&m_loop);
    m_loopReady = false;
    m_self.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  uv_async_send(&m_async);
}

void IPCClient::ThreadMain() {
  // From here InLoopThread answers true for this thread. StopAll also reads an empty id as "not
  // inside the loop".
  m_loopThreadId.store(std::this_thread::get_id());
  // Writes happen only on this thread: a write to a vanished peer must fail with EPIPE, not raise
  // SIGPIPE. Blocking the signal here leaves the process's dispositions alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Returns once no active handle is left. The async handle keeps it going even without
  // connections, until DoStop closes that handle.
  uv_run(&m_loop, UV_RUN_DEFAULT);
  // UV_EBUSY means some handle is still open. The fallback closes those that remain and runs the
  // loop once more so that the closes complete.
  if (uv_loop_close(&m_loop) == UV_EBUSY) {
    uv_walk(
        &m_loop,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&m_loop, UV_RUN_DEFAULT);
    uv_loop_close(&m_loop);
  }
  QLOG_INFO_("IPCClient {} 线程函数退出", static_cast<const void*>(this));
  // Cleared before the share is dropped: if the destructor then runs here, its Stop takes the path
  // for outside threads, where the task is refused and the comparison of thread ids prevents a
  // self-join.
  m_loopThreadId.store(std::thread::id());
  // The last statement: dropping the thread's share may destroy the client.
  std::shared_ptr<IPCClient> self = std::move(m_self);
}

// The wake-up is sent while m_mutex is held. DoStop clears m_running under the same lock before it
// closes the async handle, so a send cannot reach a closing handle.
bool IPCClient::RunInLoop(std::function<void()> task) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!m_running) return false;
  m_tasks.push_back(std::move(task));
  uv_async_send(&m_async);
  return true;
}

void IPCClient::OnAsync(uv_async_t* h) {
  auto* self = static_cast<IPCClient*>(h->data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lk(self->m_mutex);
    tasks.swap(self->m_tasks);
  }
  for (auto& t : tasks) {
    // A task in this batch may have stopped the client, and the rest are then dropped unrun. Their
    // waiters are not stuck, since WaitOp also wakes when m_running turns false.
    if (self->m_stopped) break;
    try {
      // An exception must not travel up into libuv's C frames, so it ends here and the next task
      // still runs.
      t();
    } catch (const std::exception& e) {
      QLOG_ERROR_("IPCClient task failed: {}", e.what());
    } catch (...) {
      qmx::RethrowForcedUnwind();
      QLOG_ERROR_("IPCClient task failed");
    }
  }
}

// Must not run on the loop thread, which is the one that completes the Op. A result that arrived
// before the stop or time-out still counts, because done is looked at again after the wait.
bool IPCClient::WaitOp(const std::shared_ptr<Op>& op, unsigned waitMs) {
  std::unique_lock<std::mutex> lk(m_mutex);
  m_cond.wait_for(lk, std::chrono::milliseconds(waitMs), [&] { return op->done || !m_running; });
  if (!op->done) {
    op->abandoned = true;
    return false;
  }
  return op->ok;
}

// Replaces whatever the slot holds. The old connection may still be closing while the new one is
// set up, as each is a separate heap object.
void IPCClient::StartConnect(int kind, const std::string& path, std::shared_ptr<Op> op) {
  Conn*& slot = kind == kMain ? m_main : kind == kRead ? m_read : m_touch;
  CloseConn(slot);
  if (kind == kMain) CloseConn(m_read);  // a new main connection starts a new pair
  auto* c = new Conn();
  c->owner = this;
  c->kind = kind;
  c->connectOp = std::move(op);
  uv_pipe_init(&m_loop, &c->pipe, 0);
  c->pipe.data = c;
  c->req.data = c;
  slot = c;
  // Returns no status: a failure here is also delivered to OnConnect, so the Op has one place
  // where it is completed.
  uv_pipe_connect(&c->req, &c->pipe, path.c_str(), &IPCClient::OnConnect);
}

// Empties the slot at once but leaves the object to OnConnClosed. An empty slot or a connection
// already closing is left as it is, so repeated calls are harmless.
void IPCClient::CloseConn(Conn*& slot) {
  Conn* c = slot;
  slot = nullptr;
  if (!c || c->closing) return;
  c->closing = true;
  if (c == m_directConn) {
    // No caller may send on the socket from here on: it is closed below.
    std::lock_guard<std::mutex> lk(m_writeMutex);
    // Must come before uv_close: once the descriptor is closed its number can be reused, and a
    // caller's sendmsg would then write into some unrelated file or socket.
    m_directConn = nullptr;
    m_directFd = -1;
  }
  if (c->connected) uv_read_stop(reinterpret_cast<uv_stream_t*>(&c->pipe));
  c->connected = false;
  // A connect or write still pending is ended by libuv with UV_ECANCELED before the close
  // callback, so OnConnect and OnWrite still find this object alive.
  uv_close(reinterpret_cast<uv_handle_t*>(&c->pipe), &IPCClient::OnConnClosed);
}

void IPCClient::OnConnClosed(uv_handle_t* h) { delete static_cast<Conn*>(h->data); }

// The main and read connections form a pair, so losing one closes both. A handshake in progress is
// not touched.
void IPCClient::DropDataConnections(const char* why) {
  if (m_main || m_read) QLOG_INFO_("IPCClient {} closes its connections: {}", static_cast<const void*>(this), why);
  CloseConn(m_main);
  CloseConn(m_read);
  m_disconnected.store(true);
}

void IPCClient::OnConnect(uv_connect_t* req, int status) {
  auto* c = static_cast<Conn*>(req->data);
  IPCClient* self = c->owner;
  // Keeps the first outcome if the Op is already done. All waiters share m_cond, hence notify_all:
  // each wakes and checks its own Op.
  auto finish = [self](const std::shared_ptr<Op>& op, bool ok) {
    if (!op) return;
    std::lock_guard<std::mutex> lk(self->m_mutex);
    if (!op->done) {
      op->done = true;
      op->ok = ok;
    }
    self->m_cond.notify_all();
  };
  // The slot is not touched here, since it may already hold the connection that replaced this one.
  if (c->closing) {  // closed before the connect finished (time-out or stop)
    finish(c->connectOp, false);
    return;
  }
  Conn*& slot = c->kind == kMain ? self->m_main : c->kind == kRead ? self->m_read : self->m_touch;
  if (status == 0) {
    uv_os_fd_t fd = -1;
    std::string why;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(&c->pipe), &fd) != 0 || !httpipc::PeerIsSameUser(fd, &why)) {
      QLOG_ERROR_("OnConnect refused peer: {}", why);
      // A refused peer is turned into an ordinary connect error, so the block below does the
      // logging, completion and closing for both cases.
      status = UV_EACCES;
    }
  }
  if (status != 0) {
    QLOG_ERROR_("OnConnect error {}", uv_strerror(status));
    if (c->kind != kTouch) self->m_disconnected.store(true);
    finish(c->connectOp, false);
    if (slot == c) self->CloseConn(slot);
    return;
  }
  // Read under m_mutex because WaitOp sets it there. A waiter that gives up just after this check
  // is covered by the close task that ConnectOne posts.
  bool abandoned;
  {
    std::lock_guard<std::mutex> lk(self->m_mutex);
    abandoned = c->connectOp && c->connectOp->abandoned;
  }
  if (abandoned) {
    if (slot == c) self->CloseConn(slot);
    return;
  }
  c->connected = true;
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->pipe), &IPCClient::OnAlloc, &IPCClient::OnRead);
  if (c->kind == kMain) {
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(&c->pipe), &fd) == 0) {
      // Room for a large request in one send, so its writer rarely waits for the reader
      // (the system may grant less).
      int bytes = kSendBufferBytes;
      // 2 << 20 asks for 2,097,152 bytes. The result is ignored, as a refusal merely leaves the
      // previous size.
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
      std::lock_guard<std::mutex> lk(self->m_writeMutex);
      self->m_directConn = c;
      self->m_directFd = fd;
    }
    // Cleared before the Op is completed, so a caller whose connect succeeded does not still read
    // the old disconnected state.
    self->m_disconnected.store(false);
  }
  QLOG_INFO_("OnConnect Connected");
  finish(c->connectOp, true);
}

// Chooses where the next read lands: the sink's own place for a data connection that offers one,
// otherwise a malloc block that OnRead frees. If malloc fails the length is 0, which libuv reports
// to OnRead as UV_ENOBUFS.
void IPCClient::OnAlloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  auto* c = static_cast<Conn*>(h->data);
  if (c->kind != kTouch && !c->closing && !c->owner->m_stopped) {
    size_t size = 0;
    std::shared_ptr<void> keep;
    char* p = nullptr;
    try {
      p = c->owner->m_sink->ReadWindow(c->kind, &size, &keep);
    } catch (...) {
      p = nullptr;
    }
    if (p && size > 0) {
      // Remembering the pointer lets OnRead tell this memory from a malloc block. The length given
      // to libuv is capped at 1 << 30 (1,073,741,824) bytes, because uv_buf_init takes an unsigned
      // int: a window of 3 GiB is offered as 1 GiB.
      c->window = p;
      c->windowKeep = std::move(keep);
      *buf = uv_buf_init(p, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
      return;
    }
  }
  char* p = static_cast<char*>(std::malloc(suggested));
  *buf = uv_buf_init(p, p ? static_cast<unsigned>(suggested) : 0);
}

void IPCClient::OnRead(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<Conn*>(s->data);
  IPCClient* self = c->owner;
  // Releases the buffer on every way out, after DataNotify has returned. A window only loses its
  // keeper and must not be passed to free. Using c here is valid even if the callback closed the
  // connection, since deletion waits for OnConnClosed.
  struct FreeBuf {
    Conn* c;
    const uv_buf_t* b;
    ~FreeBuf() {
      if (b->base && b->base == c->window) {
        c->window = nullptr;
        c->windowKeep.reset();
      } else {
        std::free(b->base);
      }
    }
  } freeBuf{c, buf};
  if (c->closing || self->m_stopped) return;

  if (c->kind == kTouch) {
    std::shared_ptr<Op> op = c->answerOp;
    // Only the first read after answerOp was set becomes the answer; later bytes find done set and
    // are ignored.
    if (nread > 0 && op) {
      std::lock_guard<std::mutex> lk(self->m_mutex);
      if (!op->done) {
        op->answer.assign(buf->base, static_cast<size_t>(nread));
        op->done = true;
        op->ok = true;
      }
      self->m_cond.notify_all();
    } else if (nread < 0) {
      QLOG_INFO_("uv_close: {},{}", uv_err_name(static_cast<int>(nread)), static_cast<const void*>(self));
      if (op) {
        std::lock_guard<std::mutex> lk(self->m_mutex);
        if (!op->done) {
          // The peer closed without answering: completing the Op as failed spares the waiter the
          // rest of its time-out.
          op->done = true;
          op->ok = false;
        }
        self->m_cond.notify_all();
      }
      if (self->m_touch == c) self->CloseConn(self->m_touch);
    }
    return;
  }

  if (nread > 0) {
    bool ok = true;
    try {
      // Called with none of the client's locks held, so the sink may call Write or Stop from
      // inside it.
      ok = self->m_sink->DataNotify(c->kind, buf->base, static_cast<size_t>(nread));
    } catch (...) {
      qmx::RethrowForcedUnwind();
      ok = false;
    }
    // If the sink stopped the client during the call, DoStop has closed the connections already.
    // An nread of 0 matches no branch: it means nothing to read yet, not the end.
    if (!ok && !self->m_stopped) self->DropDataConnections("bytes that cannot be framed");
  } else if (nread == UV_EOF) {
    QLOG_INFO_("uv_close: {},{}", uv_err_name(static_cast<int>(nread)), static_cast<const void*>(self));
    self->DropDataConnections("end of stream");
  } else if (nread < 0) {
    QLOG_INFO_("Read error: {}", uv_err_name(static_cast<int>(nread)));
    self->DropDataConnections("read error");
  }
}

// Runs for failed and cancelled writes too. Those must also be counted off, or m_queuedWrites
// would stay above 0 and keep Write off its direct path.
void IPCClient::OnWrite(uv_write_t* req, int status) {
  auto* w = static_cast<WriteReq*>(req->data);
  if (status < 0) QLOG_ERROR_("Write error {}", uv_err_name(status));
  if (w->counted) w->counted->FinishQueuedWrite();
  delete w;
}

// Takes m_writeMutex itself, so it must not be called by code that already holds it.
void IPCClient::FinishQueuedWrite() {
  std::lock_guard<std::mutex> lk(m_writeMutex);
  if (m_queuedWrites > 0) --m_queuedWrites;
}

// Posts the connect and waits for its Op. The Op is shared with the task, so it stays valid if
// this call returns first.
bool IPCClient::ConnectOne(int kind, const std::string& name, unsigned waitMs) {
  std::string why;
  const std::string path = httpipc::SocketPathForPipe(name, &why);
  if (path.empty()) {
    QLOG_ERROR_("OnConnect error {} ({})", why, name);
    return false;
  }
  if (kind != kTouch) QLOG_INFO_("开始连接 {}", name);
  auto op = std::make_shared<Op>();
  if (!RunInLoop([this, kind, path, op] { StartConnect(kind, path, op); })) return false;
  if (WaitOp(op, waitMs)) return true;
  // Gave up: close whatever this connect opened (now or later).
  RunInLoop([this, kind, op] {
    Conn*& slot = kind == kMain ? m_main : kind == kRead ? m_read : m_touch;
    // Comparing the Op makes sure that only this attempt is closed; a newer connect may have taken
    // the slot by the time the task runs.
    if (slot && slot->connectOp == op) CloseConn(slot);
  });
  return false;
}

// Refused on the loop thread, where waiting would block the very thread that must finish the
// connect. The main connection has to come first because StartConnect for it closes any read
// connection. With waitMs 500 and fullDuplex, the call can take about 1000 ms.
bool IPCClient::Connect(const std::string& name, bool fullDuplex, unsigned waitMs) {
  if (InLoopThread()) return false;
  if (!ConnectOne(kMain, name, waitMs)) return false;
  if (!fullDuplex) return true;
  if (ConnectOne(kRead, name + "_read", waitMs)) return true;
  // Half a pair is not kept: the main connection just made is closed as well.
  RunInLoop([this] { DropDataConnections("read connection failed"); });
  return false;
}

std::string IPCClient::ConnectTouch(const std::string& name, std::string request, unsigned waitMs) {
  if (InLoopThread()) return std::string();
  QLOG_INFO_("开始创建握手连接 {}", name);
  if (!ConnectOne(kTouch, name, waitMs)) return std::string();
  QLOG_INFO_("开始创建握手连接创建成功,开始发送数据 {} bytes", request.size());
  auto op = std::make_shared<Op>();
  const bool queued = RunInLoop([this, op, req = std::move(request)] {
    if (!m_touch || !m_touch->connected) {
      // The connection went away between the connect and this task. Completing the Op with ok
      // still false lets the caller return at once.
      std::lock_guard<std::mutex> lk(m_mutex);
      op->done = true;
      m_cond.notify_all();
      return;
    }
    // Set before the write, so the answer finds its Op when it arrives.
    m_touch->answerOp = op;
    auto* w = new WriteReq();
    w->req.data = w;
    w->data = req;
    uv_buf_t b = uv_buf_init(w->data.data(), static_cast<unsigned>(w->data.size()));
    if (uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&m_touch->pipe), &b, 1, &IPCClient::OnWrite) != 0) delete w;
  });
  const bool answered = queued && WaitOp(op, waitMs);
  // The handshake connection is closed in every case, so nothing later is taken as its answer.
  const bool closeQueued = RunInLoop([this] { CloseConn(m_touch); });
  if (!answered) {
    QLOG_INFO_("握手接收数据失败{}", "");
    return std::string();
  }
  QLOG_INFO_("握手完成");
  // The close could not be posted because the client was stopped meanwhile; the answer is then
  // discarded.
  if (!closeQueued) {
    QLOG_INFO_("握手关闭失败{}", op->answer.size());
    return std::string();
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  return op->answer;
}

bool IPCClient::Write(std::string text) { return Write(std::move(text), std::string_view()); }

// m_writeMutex is held for the whole call, so packets from several threads do not mix. True means
// sent or handed to the loop, not received by the peer.
bool IPCClient::Write(std::string head, std::string_view body) {
  std::lock_guard<std::mutex> lk(m_writeMutex);
  const size_t total = head.size() + body.size();
  size_t sent = 0;
  if (m_directFd >= 0 && m_queuedWrites == 0) {
    // The loop reads on while a caller waits here; it takes this lock only to close or set up the
    // connection, so the wait is bounded rather than endless.
    const bool mayWait = !InLoopThread();
    std::chrono::steady_clock::time_point deadline{};
    // A send may take only part. With a head of 100 bytes and a body of 1000, sent = 60 leaves 40
    // bytes of head plus the whole body; sent = 300 continues at body offset 200 with 800 bytes
    // left.
    while (sent < total) {
      iovec iov[2];
      int count = 0;
      if (sent < head.size()) {
        iov[count++] = {head.data() + sent, head.size() - sent};
        if (!body.empty()) iov[count++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        iov[count++] = {const_cast<char*>(body.data()) + (sent - head.size()), total - sent};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      const ssize_t n = sendmsg(m_directFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mayWait) {
        const auto now = std::chrono::steady_clock::now();
        // The deadline is set at the first full buffer and then kept, so the 200 ms cover all
        // waits of this call together. The loop thread does not wait at all, since it would stop
        // reading meanwhile.
        if (deadline == std::chrono::steady_clock::time_point{}) deadline = now + std::chrono::milliseconds(kDirectWaitMs);
        if (now >= deadline) break;
        pollfd p{m_directFd, POLLOUT, 0};
        // The cast rounds down, so 0.4 ms would become 0 and poll would return at once in a busy
        // loop; adding 1 makes it wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        continue;
      }
      break;  // a full socket buffer: the rest goes through the loop; an error: the loop reports it
    }
    if (sent == total) return true;
  }
  // What is left, as one text of its own for the loop.
  std::string text;
  if (sent < head.size()) {
    text.reserve(total - sent);
    text.append(head, sent, std::string::npos);
    text.append(body);
  } else {
    // The head is already out. With a head of 100 and sent = 300, the text starts at body offset
    // 200.
    text.assign(body.substr(sent - head.size()));
  }
  // Queued under the write lock, so no later write can overtake it.
  ++m_queuedWrites;
  const bool queued = RunInLoop([this, t = std::move(text)]() mutable {
    if (!m_main || !m_main->connected) {
      QLOG_ERROR_("Write error: no connection ({} bytes dropped)", t.size());
      FinishQueuedWrite();
      return;
    }
    auto* w = new WriteReq();
    w->req.data = w;
    w->data = std::move(t);
    w->counted = this;
    uv_buf_t b = uv_buf_init(w->data.data(), static_cast<unsigned>(w->data.size()));
    const int r = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&m_main->pipe), &b, 1, &IPCClient::OnWrite);
    if (r != 0) {
      QLOG_ERROR_("Write error {}", uv_err_name(r));
      // When uv_write returns an error it does not call OnWrite, so the request is freed and
      // counted off here instead.
      delete w;
      FinishQueuedWrite();
    }
  });
  // Decremented directly, because m_writeMutex is still held and FinishQueuedWrite would lock it a
  // second time.
  if (!queued) --m_queuedWrites;
  return queued;
}

void IPCClient::DoStop() {
  if (m_stopped) return;
  m_stopped = true;
  // Declared outside the locked block, so the dropped tasks and what they captured are destroyed
  // after m_mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Cleared in the same locked step that empties the queue, so no task can slip in afterwards.
    // It also ends the wait of every caller in WaitOp.
    m_running = false;
    dropped.swap(m_tasks);
    m_cond.notify_all();
  }
  CloseConn(m_main);
  CloseConn(m_read);
  CloseConn(m_touch);
  m_disconnected.store(true);
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_async))) uv_close(reinterpret_cast<uv_handle_t*>(&m_async), nullptr);
}

size_t IPCClient::StopAll(std::chrono::milliseconds wait) {
  // Holding shared pointers keeps the clients alive through the waits below, which run without the
  // registry lock.
  std::vector<std::shared_ptr<IPCClient>> running;
  {
    Started& started = StartedClients();
    std::lock_guard<std::mutex> lk(started.mutex);
    started.closed = true;
    for (const auto& c : started.clients)
      if (auto client = c.lock()) running.push_back(std::move(client));
    started.clients.clear();
  }
  // Every loop is asked first, so that they all wind down together.
  for (const auto& client : running)
    if (!client->ForkedCopy() && !client->InLoopThread())
      client->RunInLoop([c = client.get()] { c->DoStop(); });
  // One deadline serves all clients: with wait = 500 ms and three stuck threads the loop below
  // takes about 500 ms, not 1500.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  size_t left = 0;
  for (const auto& client : running) {
    if (client->ForkedCopy()) continue;  // the parent's thread: nothing to wait for here
    // A thread that has not begun yet (no id) runs the stop as it begins.
    while (client->m_loopThreadId.load() != std::thread::id() && !client->InLoopThread() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (client->m_loopThreadId.load() == std::thread::id() || client->InLoopThread()) {
      client->Stop();
    } else {
      // Dropping our pointer to this client later does not destroy it, since its thread still
      // holds a share.
      ++left;
      QLOG_WARN_(
          "IPCClient {} 的线程在退出时 {} ms 内未结束, 不再等待 (its loop thread is still inside a callback)",
          static_cast<const void*>(client.get()), wait.count());
    }
  }
  return left;
}

void IPCClient::Stop() {
  if (!m_loopReady) return;
  // In a forked child the loop and its thread are the parent's: nothing here posts to the loop,
  // takes a lock its thread may have held at the fork, or waits for that thread.
  if (ForkedCopy()) return;
  if (InLoopThread()) {
    DoStop();
    // A thread joining us from outside owns m_thread; otherwise the thread ends by itself.
    if (m_stopMutex.try_lock()) {
      // The lock was only tried, since an outside Stop keeps m_stopMutex while it joins this
      // thread, and waiting for it here would deadlock.
      if (m_thread.joinable()) m_thread.detach();
      m_stopMutex.unlock();
    }
    return;
  }
  // A refusal is ignored: it means the loop is already stopping, and the join below is still
  // needed.
  RunInLoop([this] { DoStop(); });
  // A second Stop running at the same time waits here until the first has joined, then finds
  // nothing joinable.
  std::lock_guard<std::mutex> lk(m_stopMutex);
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
    QLOG_INFO_("IPCClient {} 开始joinable线程退出", static_cast<const void*>(this));
    m_thread.join();
  }
}
