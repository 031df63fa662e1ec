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
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "httpipc/HttpPacket.h"
#include "pipe_service/pipe_server.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

int QueryInt(const HttpPacket& p, const char* name, int def) {
  const std::string& v = p.Query().count(name) ? p.Query().at(name) : std::string();
  if (v.empty()) return def;
  return std::atoi(v.c_str());
}

void Handle(const std::shared_ptr<pipesrv::Session>& s, const std::shared_ptr<HttpPacket>& req) {
  const std::string func = req->Url().substr(0, req->Url().find('?'));
  const std::string seq = req->Header("Content-SEQ");
  if (func == "test/echo") {
    s->Write(pipesrv::AnswerBytes(*req, 200, "OK", req->Body()));
  } else if (func == "test/delay") {
    const int ms = QueryInt(*req, "ms", 100);
    std::thread([s, req, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      s->Write(pipesrv::AnswerBytes(*req, 200, "OK", req->Body()));
    }).detach();
  } else if (func == "test/withhold") {
    // no answer
  } else if (func == "test/status") {
    const std::string reason = req->Query().count("reason") ? req->Query().at("reason") : "OK";
    s->Write(pipesrv::AnswerBytes(*req, QueryInt(*req, "code", 200), reason, req->Body()));
  } else if (func == "test/push") {
    const int n = QueryInt(*req, "n", 1);
    s->Write(pipesrv::AnswerBytes(*req, 200, "OK", std::string()));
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
    s->Write(pipesrv::AnswerBytes(*req, 404, "Not Found", std::string()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  pipesrv::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--withhold-handshake") {
      options.withholdHandshake = true;
    } else {
      std::fprintf(stderr, "usage: %s --name NAME [--withhold-handshake]\n", argv[0]);
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // our own process: every write uses MSG_NOSIGNAL anyway

  const int rc = pipesrv::RunPipeServer(name, Handle, &g_stop, options);
  std::fflush(stdout);
  _exit(rc);  // detached session threads may still block in recv
}
