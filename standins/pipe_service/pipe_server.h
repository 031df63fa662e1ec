// The server side of the pipe protocol, shared by the local services of tests and stand-ins.
//
// RunPipeServer listens on the socket of a pipe name (SocketPathForPipe). For each handshake
// "ipcHandshake/pipName?ipcUUID=<uuid>&supportFullDuplex=<0|1>" it opens the private socket
// <uuid> (and <uuid>_read with full duplex), answers "HTTP/1.1 200 OK" with the body "{}",
// accepts the private connection(s) and hands every request packet to the handler, on that
// session's thread. Peers must run under the same uid. It returns when *stop becomes true.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "httpipc/HttpPacket.h"

namespace pipesrv {

// One client session: its main connection and, with full duplex, its read connection.
struct Session {
  int mainFd = -1;
  int readFd = -1;
  std::mutex mainMu, readMu;
  ~Session();
  // Writes bytes on the main connection; false when the peer is gone.
  bool Write(const std::string& bytes);
  // Writes a push on the read connection (the main one without full duplex).
  bool Push(const std::string& bytes);
};

using Handler = std::function<void(const std::shared_ptr<Session>&, const std::shared_ptr<HttpPacket>&)>;

struct Options {
  bool withholdHandshake = false;  // read handshakes and never answer them (tests)
};

// The answer bytes to req: status code, reason and body, echoing "Content-SEQ", "Msg-Type" and
// the request's options.
std::string AnswerBytes(const HttpPacket& req, int code, const std::string& reason, const std::string& body);

// Serves pipe `name` until *stop; 0, 2 for a name without a socket path, 1 when it cannot listen
// (with a message on stderr).
int RunPipeServer(const std::string& name, const Handler& handler, const std::atomic<bool>* stop,
                  const Options& options = {});

}  // namespace pipesrv
