/*
 * Serves packets over Unix-domain stream sockets, with one public socket for handshakes and
 * private sockets for each session. The accept loop gives every connection a detached thread,
 * which reads the handshake, listens on the private paths, answers, accepts the client there and
 * then runs the request loop. Handlers run one after another on that thread and share ownership of
 * the Session, so they may keep it and write from other threads. Each connection has its own mutex
 * for writing.
 */
#include "pipe_service/pipe_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "httpipc/PacketFramer.h"
#include "httpipc/SocketPath.h"

namespace pipesrv {

namespace {

int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  chmod(path.c_str(), 0600);
  return fd;
}

// Accepts one connection within waitMs; -1 otherwise. The peer must run under our uid.
int AcceptWithin(int lfd, int waitMs) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return -1;
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  std::string why;
  // A refused peer gives -1 just like a timeout, so the accept loop simply goes on, while a
  // handshake waiting for its client gives up.
  if (!httpipc::PeerIsSameUser(fd, &why)) {
    std::fprintf(stderr, "pipe server: refused peer: %s\n", why.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; otherwise SIGPIPE would end the process.
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Runs when the last holder lets go. Closing only here keeps a handler from writing to a
// descriptor number that has since been reused.
Session::~Session() {
  if (mainFd >= 0) close(mainFd);
  if (readFd >= 0) close(readFd);
}

bool Session::Write(const std::string& bytes) {
  // Held for the whole packet, since partial sends from two threads would otherwise mix.
  std::lock_guard<std::mutex> lk(mainMu);
  return SendAll(mainFd, bytes);
}

bool Session::Push(const std::string& bytes) {
  if (readFd < 0) return Write(bytes);
  std::lock_guard<std::mutex> lk(readMu);
  return SendAll(readFd, bytes);
}

std::string AnswerBytes(const HttpPacket& req, int code, const std::string& reason, const std::string& body) {
  HttpPacket a;
  a.SetStatus(code);
  a.SetReason(reason);
  a.SetUrl(req.Url());
  a.SetHeader("Content-SEQ", req.Header("Content-SEQ"));
  if (!req.Header("Msg-Type").empty()) a.SetHeader("Msg-Type", req.Header("Msg-Type"));
  for (const auto& [k, v] : req.Options()) a.SetOption(k, v);
  a.SetBody(body);
  std::string out;
  // When the answer cannot be serialized, a bare 500 goes out instead; it keeps "Content-SEQ" so
  // that the client can still match it to its request.
  if (!a.SerializeAnswer(&out)) {
    HttpPacket e;
    e.SetStatus(500);
    e.SetReason("answer refused");
    e.SetHeader("Content-SEQ", req.Header("Content-SEQ"));
    e.SerializeAnswer(&out);
  }
  return out;
}

namespace {

void Serve(std::shared_ptr<Session> s, const Handler& handler) {
  httpipc::PacketFramer framer;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = recv(s->mainFd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::vector<std::shared_ptr<HttpPacket>> pkts;
    std::string err;
    const bool ok = framer.Feed(buf.data(), static_cast<size_t>(n), &pkts, &err);
    // Packets completed before the bad bytes are still handled.
    for (const auto& p : pkts) handler(s, p);
    if (!ok) {
      std::fprintf(stderr, "pipe server: bad request bytes: %s\n", err.c_str());
      break;
    }
  }
  // Ends the connection for the peer at once, even if a handler still holds the session and so
  // delays the close.
  shutdown(s->mainFd, SHUT_RDWR);
  if (s->readFd >= 0) shutdown(s->readFd, SHUT_RDWR);
}

// Handler and options are taken by value because this detached thread can outlive the caller's
// arguments.
void Handshake(int fd, Handler handler, const std::atomic<bool>* stop, Options options) {
  httpipc::PacketFramer framer;
  std::vector<std::shared_ptr<HttpPacket>> pkts;
  std::vector<char> buf(64 * 1024);
  std::string err;
  while (pkts.empty()) {
    pollfd p{fd, POLLIN, 0};
    // The 2 seconds apply to each wait for bytes, not to the whole handshake.
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !framer.Feed(buf.data(), static_cast<size_t>(n), &pkts, &err)) break;
  }
  if (pkts.empty() || pkts[0]->Url().rfind("ipcHandshake/pipName", 0) != 0) {
    close(fd);
    return;
  }
  if (options.withholdHandshake) {
    // Waits at most 300 × 100 ms = 30 seconds, less when *stop is set.
    for (int i = 0; i < 300 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(fd);
    return;
  }
  const auto& q = pkts[0]->Query();
  const std::string uuid = q.count("ipcUUID") ? q.at("ipcUUID") : "";
  const bool fullDuplex = q.count("supportFullDuplex") && q.at("supportFullDuplex") == "1";
  const std::string mainPath = httpipc::SocketPathForPipe(uuid);
  const std::string readPath = fullDuplex ? httpipc::SocketPathForPipe(uuid + "_read") : std::string();
  if (mainPath.empty() || (fullDuplex && readPath.empty())) {
    close(fd);
    return;
  }
  // Listening must come before the answer, because the client may connect as soon as it reads it.
  const int lmain = Listen(mainPath);
  const int lread = fullDuplex ? Listen(readPath) : -1;
  HttpPacket ans;
  ans.SetBody(std::string("{}"));
  std::string out;
  ans.SerializeAnswer(&out);
  if (lmain < 0 || (fullDuplex && lread < 0) || !SendAll(fd, out)) {
    close(fd);
    if (lmain >= 0) close(lmain);
    if (lread >= 0) close(lread);
    unlink(mainPath.c_str());
    if (fullDuplex) unlink(readPath.c_str());
    return;
  }
  close(fd);
  auto s = std::make_shared<Session>();
  s->mainFd = AcceptWithin(lmain, 10000);
  // Both sockets already listen, so the client may connect to them in either order.
  if (fullDuplex && s->mainFd >= 0) s->readFd = AcceptWithin(lread, 10000);
  close(lmain);
  // Removing the name leaves the accepted connection working and keeps the path to one session.
  unlink(mainPath.c_str());
  if (lread >= 0) {
    close(lread);
    unlink(readPath.c_str());
  }
  if (s->mainFd < 0 || (fullDuplex && s->readFd < 0)) return;
  Serve(std::move(s), handler);
}

}  // namespace

int RunPipeServer(const std::string& name, const Handler& handler, const std::atomic<bool>* stop,
                  const Options& options) {
  std::string why;
  const std::string path = httpipc::SocketPathForPipe(name, &why);
  if (path.empty()) {
    std::fprintf(stderr, "pipe server: %s\n", why.c_str());
    return 2;
  }
  const int lfd = Listen(path);
  if (lfd < 0) {
    std::fprintf(stderr, "pipe server: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  while (!stop->load()) {
    // The short wait lets the loop notice *stop within about 100 ms.
    const int fd = AcceptWithin(lfd, 100);
    // Sessions are not joined and may run on after the return, so *stop must outlive them too.
    if (fd >= 0) std::thread(Handshake, fd, handler, stop, options).detach();
  }
  close(lfd);
  unlink(path.c_str());
  return 0;
}

}  // namespace pipesrv
