// qmx_pipe_service: a local pipe service for tests and benchmarks, speaking the server side of
// the pipe protocol.
//
//   qmx_pipe_service --name NAME [--withhold-handshake]
//
// It listens on the socket of pipe NAME (SocketPathForPipe). For each handshake
// "ipcHandshake/pipName?ipcUUID=<uuid>&supportFullDuplex=<0|1>" it opens the private socket
// <uuid> (and <uuid>_read with full duplex), answers "HTTP/1.1 200 OK" with the body "{}",
// accepts the private connection(s) and serves requests on them. With --withhold-handshake it
// reads handshakes and never answers them.
//
// Requests (function name = url up to "?", arguments from the query):
//   test/echo               200, the request's body, options and "Msg-Type"
//   test/delay?ms=N         the echo answer after N ms (other requests are served meanwhile)
//   test/withhold           no answer
//   test/status?code=C&reason=R   answer with status C, reason R and the request's body
//   test/push?n=N           200, then N pushes (header "Push_Flag:1", body "push-<i>"), on the
//                           read connection with full duplex, else on the main one
//   test/garbage?kind=K     bytes that cannot be framed: K is negative, nonnumeric, huge, crlf
//                           or flood (2 MiB without an empty line)
//   anything else           404 "Not Found"
// Every answer echoes the request's "Content-SEQ". SIGTERM or SIGINT end the service.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpipc/HttpPacket.h"
#include "httpipc/PacketFramer.h"
#include "httpipc/SocketPath.h"

namespace {

std::atomic<bool> g_stop{false};
bool g_withholdHandshake = false;

void OnSignal(int) { g_stop.store(true); }

int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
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
  if (!httpipc::PeerIsSameUser(fd, &why)) {
    std::fprintf(stderr, "pipe_service: refused peer: %s\n", why.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

struct Session {
  int mainFd = -1;
  int readFd = -1;  // full duplex only
  std::mutex mainMu, readMu;
  ~Session() {
    if (mainFd >= 0) close(mainFd);
    if (readFd >= 0) close(readFd);
  }
  bool Write(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(mainMu);
    return SendAll(mainFd, bytes);
  }
  bool Push(const std::string& bytes) {
    if (readFd < 0) return Write(bytes);
    std::lock_guard<std::mutex> lk(readMu);
    return SendAll(readFd, bytes);
  }
};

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
  if (!a.SerializeAnswer(&out)) {
    HttpPacket e;
    e.SetStatus(500);
    e.SetReason("answer refused");
    e.SetHeader("Content-SEQ", req.Header("Content-SEQ"));
    e.SerializeAnswer(&out);
  }
  return out;
}

int QueryInt(const HttpPacket& p, const char* name, int def) {
  const std::string& v = p.Query().count(name) ? p.Query().at(name) : std::string();
  if (v.empty()) return def;
  return std::atoi(v.c_str());
}

void Handle(const std::shared_ptr<Session>& s, const std::shared_ptr<HttpPacket>& req) {
  const std::string func = req->Url().substr(0, req->Url().find('?'));
  const std::string seq = req->Header("Content-SEQ");
  if (func == "test/echo") {
    s->Write(AnswerBytes(*req, 200, "OK", req->Body()));
  } else if (func == "test/delay") {
    const int ms = QueryInt(*req, "ms", 100);
    std::thread([s, req, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      s->Write(AnswerBytes(*req, 200, "OK", req->Body()));
    }).detach();
  } else if (func == "test/withhold") {
    // no answer
  } else if (func == "test/status") {
    const std::string reason = req->Query().count("reason") ? req->Query().at("reason") : "OK";
    s->Write(AnswerBytes(*req, QueryInt(*req, "code", 200), reason, req->Body()));
  } else if (func == "test/push") {
    const int n = QueryInt(*req, "n", 1);
    s->Write(AnswerBytes(*req, 200, "OK", std::string()));
    for (int i = 0; i < n && i < 100000; ++i) {
      HttpPacket p;
      p.SetUrl("test/push");
      p.SetHeader("Push_Flag", "1");
      p.SetHeader("Msg-Type", "2");
      p.SetBody("push-" + std::to_string(i));
      std::string out;
      p.SerializeAnswer(&out);
      s->Push(out);
    }
  } else if (func == "test/garbage") {
    const std::string kind = req->Query().count("kind") ? req->Query().at("kind") : "";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-SEQ:" + seq + "\r\n";
    if (kind == "negative") {
      s->Write(head + "Content-Length:-5\r\n\r\nabcde");
    } else if (kind == "nonnumeric") {
      s->Write(head + "Content-Length:abc\r\n\r\n");
    } else if (kind == "huge") {
      s->Write(head + "Content-Length:99999999999\r\n\r\n" + std::string(1000, 'x'));
    } else if (kind == "crlf") {
      s->Write(head + "X-Bad:a\rb\r\nContent-Length:0\r\n\r\n");
    } else {
      s->Write(std::string(2u << 20, 'a'));
    }
  } else {
    s->Write(AnswerBytes(*req, 404, "Not Found", std::string()));
  }
}

void Serve(std::shared_ptr<Session> s) {
  httpipc::PacketFramer framer;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = recv(s->mainFd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::vector<std::shared_ptr<HttpPacket>> pkts;
    std::string err;
    const bool ok = framer.Feed(buf.data(), static_cast<size_t>(n), &pkts, &err);
    for (const auto& p : pkts) Handle(s, p);
    if (!ok) {
      std::fprintf(stderr, "pipe_service: bad request bytes: %s\n", err.c_str());
      break;
    }
  }
  shutdown(s->mainFd, SHUT_RDWR);
  if (s->readFd >= 0) shutdown(s->readFd, SHUT_RDWR);
}

void Handshake(int fd) {
  httpipc::PacketFramer framer;
  std::vector<std::shared_ptr<HttpPacket>> pkts;
  std::vector<char> buf(64 * 1024);
  std::string err;
  while (pkts.empty()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !framer.Feed(buf.data(), static_cast<size_t>(n), &pkts, &err)) break;
  }
  if (pkts.empty() || pkts[0]->Url().rfind("ipcHandshake/pipName", 0) != 0) {
    close(fd);
    return;
  }
  if (g_withholdHandshake) {
    for (int i = 0; i < 300 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  if (fullDuplex && s->mainFd >= 0) s->readFd = AcceptWithin(lread, 10000);
  close(lmain);
  unlink(mainPath.c_str());
  if (lread >= 0) {
    close(lread);
    unlink(readPath.c_str());
  }
  if (s->mainFd < 0 || (fullDuplex && s->readFd < 0)) return;
  Serve(std::move(s));
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--withhold-handshake") {
      g_withholdHandshake = true;
    } else {
      std::fprintf(stderr, "usage: %s --name NAME [--withhold-handshake]\n", argv[0]);
      return 2;
    }
  }
  std::string why;
  const std::string path = httpipc::SocketPathForPipe(name, &why);
  if (path.empty()) {
    std::fprintf(stderr, "pipe_service: %s\n", why.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // our own process: every write uses MSG_NOSIGNAL anyway

  const int lfd = Listen(path);
  if (lfd < 0) {
    std::fprintf(stderr, "pipe_service: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  while (!g_stop.load()) {
    const int fd = AcceptWithin(lfd, 100);
    if (fd >= 0) std::thread(Handshake, fd).detach();
  }
  close(lfd);
  unlink(path.c_str());
  std::fflush(stdout);
  _exit(0);  // detached session threads may still block in recv
}
