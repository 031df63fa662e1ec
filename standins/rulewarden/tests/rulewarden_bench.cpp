// Shared-memory modes against a plain load of the sample installation (AppType 2), in one run:
//   reference   a load in InitMode 0 (median of the runs)
//   attach      a client's InitMode 2 initialisation against the stand-in host (each in a fresh
//               process, the pipe already connected); target: at most 10 % of the reference
//   host load   a load in InitMode 1 into the zones (the zone set-up, once per process, is shown
//               apart); target: at most 1.5 times the reference
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "httpipc/IPCCall.h"
#include "marketrule/IMrHandle.h"

extern char** environ;

namespace {

constexpr int kRuns = 9;

std::string RuleDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/xml"; }
std::string DbDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/db"; }

INITREQ Request(const std::string& user, int32_t mode, IRPC* rpc) {
  INITREQ req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.RuleFilePath, RuleDir().c_str(), 255);
  std::strncpy(req.DbFilePath, DbDir().c_str(), 255);
  std::strncpy(req.UserPath, user.c_str(), 255);
  std::strncpy(req.FinanceFilePath, DbDir().c_str(), 255);
  req.InitMode = mode;
  req.RpcClient = rpc;
  return req;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times one initialisation (the handle is unloaded and destroyed afterwards); -1 on failure.
double TimeInit(INITREQ req) {
  MRERRINF err{};
  auto t0 = std::chrono::steady_clock::now();
  IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof req, 2, std::malloc, std::free);
  double ms = Ms(std::chrono::steady_clock::now() - t0);
  if (err.code < 0) {
    std::fprintf(stderr, "init failed (%d): %s\n", err.code, err.msg);
    ms = -1;
  }
  if (h) {
    h->UnloadData(&err);
    h->Destroy(1);
  }
  return ms;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qmx-rw-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string pipe = "rulewarden_bench_" + std::to_string(getpid());
  // The library reports its load steps on standard output: keep them out of the table.
  std::fflush(stdout);
  const int out = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);

  std::vector<double> plain;
  for (int i = 0; i < kRuns; ++i) plain.push_back(TimeInit(Request(dir + "/u0", 0, nullptr)));

  std::vector<std::string> args = {QMX_RULEWARDEN, "--pipe", pipe, "--rule", RuleDir(), "--db", DbDir(),
                                   "--user", dir + "/uw", "--apptype", "2", "--lib", QMX_RULEDESK_SO};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t warden = -1;
  warden = fork();
  if (warden == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(QMX_RULEWARDEN, argv.data());
    _exit(127);
  }
  if (warden < 0) return 1;
  const std::string sock = dir + "/qmx/" + pipe + ".sock";
  for (int i = 0; i < 300 && !std::filesystem::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::vector<double> attach, trips;
  for (int i = 0; i < kRuns; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      auto* call = new IPCCall();
      call->Init(pipe.c_str(), false);
      // The two requests alone, for comparison (the client's set-up sends the same two).
      auto t0 = std::chrono::steady_clock::now();
      IRPCMessage* a = call->InvokeSync("qmxmr/meminfo", nullptr);
      IRPCMessage* b = call->InvokeSync("qmxmr/mrinfo", nullptr);
      double ms[2] = {Ms(std::chrono::steady_clock::now() - t0), 0};
      if (a) a->Release();
      if (b) b->Release();
      ms[1] = TimeInit(Request(dir + "/uc", 2, call));
      (void)!write(fds[1], ms, sizeof ms);
      _exit(0);
    }
    double ms[2] = {-1, -1};
    (void)!read(fds[0], ms, sizeof ms);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    trips.push_back(ms[0]);
    attach.push_back(ms[1]);
  }
  kill(warden, SIGTERM);
  waitpid(warden, nullptr, 0);

  std::vector<double> host;
  const double first = TimeInit(Request(dir + "/u1", 1, nullptr));  // includes the zone set-up
  for (int i = 0; i < kRuns; ++i) host.push_back(TimeInit(Request(dir + "/u1", 1, nullptr)));

  std::fflush(stdout);
  dup2(out, STDOUT_FILENO);
  const double ref = Median(plain), att = Median(attach), hl = Median(host);
  std::printf("rulewarden_bench (sample installation, AppType 2, median of %d)\n", kRuns);
  std::printf("  reference: InitMode 0 load      %8.2f ms\n", ref);
  std::printf("  client attach (InitMode 2)      %8.2f ms   ratio %.3f (target <= 0.10)%s\n", att, att / ref,
              att / ref <= 0.10 ? "" : "  ABOVE TARGET");
  std::printf("    of which two pipe round trips  %8.2f ms (median of the requests sent alone)\n", Median(trips));
  std::printf("  host load (InitMode 1)          %8.2f ms   ratio %.3f (target <= 1.50)%s\n", hl, hl / ref,
              hl / ref <= 1.5 ? "" : "  ABOVE TARGET");
  std::printf("  first host load with zone set-up %7.2f ms\n", first);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::exit(0);  // removes this process's zone names
}
