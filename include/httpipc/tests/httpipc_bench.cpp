// Pipe client throughput: synchronous round trips and 1 MiB bodies through the test service,
// beside a plain Unix-socket echo measured in the same run.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "httpipc/IPCCall.h"
#include "rpc/RPCMessage.h"
#include "service_process.h"

namespace {

httpipc_test::ServiceProcess* g_service = nullptr;
const std::string g_name = "bench-" + std::to_string(getpid());

void PipeRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  IPCCall* call = new IPCCall();
  if (call->Init(g_name.c_str(), false) != 0) {
    state.SkipWithError("cannot connect to the test service");
    call->Release();
    return;
  }
  RPCMessage* req = new RPCMessage();
  std::string body(size, 'b');
  req->SetData(body.data(), body.size(), 1, true);
  for (auto _ : state) {
    IRPCMessage* a = call->InvokeSync("test/echo", req);
    if (a->ErrNO() != 200 || a->Size() != size) state.SkipWithError("bad answer");
    a->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * size));
  req->Release();
  call->Release();
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The same exchange without framing: the peer reads the whole request, then writes it back.
void RawUnixEcho(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread peer([fd = sv[1], size] {
    std::string buf(size, '\0');
    while (ReadAll(fd, buf.data(), size) && WriteAll(fd, buf.data(), size)) {
    }
  });
  std::string out(size, 'b'), in(size, '\0');
  for (auto _ : state) {
    if (!WriteAll(sv[0], out.data(), size) || !ReadAll(sv[0], in.data(), size)) state.SkipWithError("echo");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * size));
  shutdown(sv[0], SHUT_RDWR);
  close(sv[0]);
  peer.join();
  close(sv[1]);
}

BENCHMARK(PipeRoundTrip)->Arg(64)->Arg(1 << 20)->UseRealTime();
BENCHMARK(RawUnixEcho)->Arg(64)->Arg(1 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  httpipc_test::ServiceProcess service;
  if (!service.Start(g_name)) return 1;
  g_service = &service;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  service.Stop();
  return 0;
}
