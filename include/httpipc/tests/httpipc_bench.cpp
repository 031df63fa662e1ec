// Pipe client throughput: synchronous round trips and 1 MiB bodies through the test service (a
// separate process), beside a plain Unix-socket echo served by a separate process too, measured in
// the same run.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "httpipc/IPCCall.h"
#include "rpc/RPCMessage.h"
#include "service_process.h"

namespace {

httpipc_test::ServiceProcess* g_service = nullptr;
const std::string g_name = "bench-" + std::to_string(getpid());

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

// The same exchange without framing, with the same topology as the pipe service: the peer is a
// separate process that reads the whole request, then writes it back.
class RawEcho {
 public:
  explicit RawEcho(size_t size) : size_(size), out_(size, 'b'), in_(size, '\0') {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    const pid_t pid = fork();
    if (pid < 0) {
      close(sv[0]);
      close(sv[1]);
      return;
    }
    if (pid == 0) {  // the echo process: only async-signal-safe calls from here on
      close(sv[0]);
      char* buf = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (buf != MAP_FAILED) {
        while (ReadAll(sv[1], buf, size) && WriteAll(sv[1], buf, size)) {
        }
      }
      _exit(0);
    }
    close(sv[1]);
    fd_ = sv[0];
    pid_ = pid;
  }
  ~RawEcho() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool Ok() const { return fd_ >= 0; }
  bool RoundTrip() { return WriteAll(fd_, out_.data(), size_) && ReadAll(fd_, in_.data(), size_); }

 private:
  size_t size_;
  std::string out_, in_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median seconds of a raw echo round trip of size bytes over `rounds` rounds (after a warm-up).
double RawEchoSeconds(size_t size, int rounds) {
  RawEcho echo(size);
  if (!echo.Ok()) return 0;
  std::vector<double> s;
  for (int i = -rounds / 10; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!echo.RoundTrip()) return 0;
    if (i >= 0) s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return Median(std::move(s));
}

// Synchronous round trips through the pipe client and the test service, with the raw echo of the
// same size measured in the same run: raw_us, pipe_us (medians) and pct_of_raw (raw time as a
// percentage of the pipe's: 100 would be as fast as the raw echo).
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
  std::vector<double> s;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    IRPCMessage* a = call->InvokeSync("test/echo", req);
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (a->ErrNO() != 200 || a->Size() != size) state.SkipWithError("bad answer");
    a->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * size));
  req->Release();
  call->Release();
  const double pipe = Median(std::move(s));
  const double raw = RawEchoSeconds(size, size > 4096 ? 200 : 5000);
  if (pipe > 0 && raw > 0) {
    state.counters["pipe_us"] = pipe * 1e6;
    state.counters["raw_us"] = raw * 1e6;
    state.counters["pct_of_raw"] = 100 * raw / pipe;
  }
}

void RawUnixEcho(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RawEcho echo(size);
  if (!echo.Ok()) {
    state.SkipWithError("echo process");
    return;
  }
  for (auto _ : state) {
    if (!echo.RoundTrip()) state.SkipWithError("echo");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * size));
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
