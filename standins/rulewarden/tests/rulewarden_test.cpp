// The market-rule host stand-in as a separate process: client processes in InitMode 2 attach to
// its zones through the pipe and answer as a plain load of the same files; crashes of a client or
// of the host leave the others answering; a client started after the host died fails and creates
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "httpipc/IPCCall.h"
#include "svc/svc_module.h"
#include "marketrule/core/tests/shm_support.h"
#include "platform/shm_zone.h"

extern char** environ;

namespace {

using mrshm::Clear;

std::set<std::string> OwnSets() {
  auto v = plat::ShmListOwn("ruledesk_");
  return {v.begin(), v.end()};
}

bool MapsHold(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class Rulewarden : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a client killed outright closes its end of the command pipe
    char tmpl[] = "/tmp/qmx-rw-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    pipe_ = "rulewarden_" + std::to_string(getpid());
    // The answers of a plain load of the same files, in this process (mode 0 maps nothing).
    INITREQ req = mrshm::SampleRequest(dir_ + "/u0", 0, nullptr);
    MRERRINF err;
    IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof req, 2, std::malloc, std::free);
    ASSERT_EQ(err.code, 0) << err.msg;
    expected_ = mrshm::Digest(h);
    h->Destroy(1);
  }
  void TearDown() override {
    StopWarden(SIGTERM);
    for (int i = 0; i < 6 && warden_ > 0; ++i) plat::ShmUnlink("ruledesk_" + std::to_string(warden_) + "#" + std::to_string(i));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the stand-in and waits until its pipe answers.
  void StartWarden() {
    std::vector<std::string> args = {QMX_RULEWARDEN, "--pipe", pipe_, "--rule", mrshm::RuleDir(), "--db",
                                     mrshm::DbDir(), "--user", dir_ + "/uw", "--apptype", "2", "--lib", QMX_RULEDESK_SO};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The stand-in dies with the test process, so a failing test never leaves it behind.
    wardenPid_ = fork();
    if (wardenPid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(QMX_RULEWARDEN, argv.data());
      _exit(127);
    }
    ASSERT_GT(wardenPid_, 0);
    warden_ = wardenPid_;
    const std::string sock = dir_ + "/qmx/" + pipe_ + ".sock";
    for (int i = 0; i < 300 && !std::filesystem::exists(sock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(sock)) << "the stand-in did not come up";
  }
  void StopWarden(int sig) {
    if (wardenPid_ <= 0) return;
    kill(wardenPid_, sig);
    int status = 0;
    waitpid(wardenPid_, &status, 0);
    wardenPid_ = -1;
  }

  // A client process: attaches in InitMode 2, reports on `ready` (the set-up code), waits for a
  // byte on `go`, then compares its answers with the plain load; exit 0 when they match.
  struct Client {
    pid_t pid = -1;
    int ready = -1;
    int go = -1;
  };
  // viaClientLibrary: the IRPC is the client library stand-in, told the pipe in its client text.
  Client StartClient(bool viaClientLibrary = false) {
    int r[2], g[2];
    if (pipe(r) != 0 || pipe(g) != 0) return {};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      close(r[0]);
      close(g[1]);
      IRPC* rpc = nullptr;
      if (viaClientLibrary) {
        void* so = dlopen(QMX_QMXCLIENT_SO, RTLD_NOW | RTLD_LOCAL);
        using CreateFn = IRPC* (*)(int*, char*, int, ClientManagerConfig*);
        auto create = so ? reinterpret_cast<CreateFn>(dlsym(so, "CreateClientManager")) : nullptr;
        if (!create) _exit(5);
        const std::string text = "{ services: { trade: \"qmx_trade\", marketrule: \"" + pipe_ + "\" } }";
        ClientManagerConfig cfg{};
        cfg.clientText = text.c_str();
        cfg.kvText = "";
        cfg.tradeText = "";
        cfg.installDir = "";
        int code = 0;
        char msg[1024] = {};
        rpc = create(&code, msg, sizeof msg, &cfg);
      } else {
        auto* call = new IPCCall();
        call->Init(pipe_.c_str(), false);
        rpc = call;
      }
      INITREQ req = mrshm::SampleRequest(dir_ + "/uc", 2, rpc);
      MRERRINF err;
      IMrHandle* h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof req, 2, std::malloc, std::free);
      int32_t code = err.code;
      (void)!write(r[1], &code, sizeof code);
      (void)!write(r[1], err.msg, 256);
      char c;
      if (read(g[0], &c, 1) != 1 || code != 0) _exit(3);
      MemInfo mi;
      std::memset(&mi, 0xff, sizeof mi);
      h->GetMemInfo(Clear(&err), &mi);
      const MemInfo zero{};
      const bool zeros = std::memcmp(&mi, &zero, sizeof mi) == 0;
      const bool mapped = MapsHold("/dev/shm/ruledesk_");
      _exit(mrshm::Digest(h) == expected_ && zeros && mapped ? 0 : 4);
    }
    close(r[1]);
    close(g[0]);
    return {pid, r[0], g[1]};
  }
  // The set-up result of a client and its text.
  std::pair<int32_t, std::string> Ready(const Client& c) {
    int32_t code = 99;
    char msg[257] = {};
    if (read(c.ready, &code, sizeof code) != sizeof code) return {99, "no report"};
    (void)!read(c.ready, msg, 256);
    return {code, msg};
  }
  int Finish(const Client& c) {
    (void)!write(c.go, "g", 1);
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.ready);
    close(c.go);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_, pipe_, expected_;
  pid_t wardenPid_ = -1;
  pid_t warden_ = -1;
};

TEST_F(Rulewarden, ClientsAttachAndSurviveCrashes) {
  ASSERT_NO_FATAL_FAILURE(StartWarden());
  const auto sets = OwnSets();
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(sets.count("ruledesk_" + std::to_string(warden_) + "#" + std::to_string(i)), 1u) << i;

  // A client killed outright leaves the host and the next client answering.
  Client a = StartClient();
  EXPECT_EQ(Ready(a).first, 0);
  kill(a.pid, SIGKILL);
  Finish(a);
  Client b = StartClient();
  auto rb = Ready(b);
  EXPECT_EQ(rb.first, 0) << rb.second;
  EXPECT_EQ(Finish(b), 0);

  // The host killed outright: an attached client answers from its mapping.
  Client c = StartClient();
  auto rc = Ready(c);
  EXPECT_EQ(rc.first, 0) << rc.second;
  StopWarden(SIGKILL);
  EXPECT_EQ(Finish(c), 0);

  // A client started afterwards fails and creates nothing.
  Client d = StartClient();
  auto rd = Ready(d);
  EXPECT_EQ(rd.first, -500);
  EXPECT_EQ(rd.second.rfind("dm init failed(500,", 0), 0u) << rd.second;
  Finish(d);
  for (const std::string& n : OwnSets()) EXPECT_NE(n.rfind("ruledesk_" + std::to_string(d.pid) + "#", 0), 0u) << n;
}

TEST_F(Rulewarden, EndingTheHostRemovesItsZoneNames) {
  ASSERT_NO_FATAL_FAILURE(StartWarden());
  Client c = StartClient();
  auto r = Ready(c);
  EXPECT_EQ(r.first, 0) << r.second;
  StopWarden(SIGTERM);
  for (const std::string& n : OwnSets()) EXPECT_NE(n.rfind("ruledesk_" + std::to_string(warden_) + "#", 0), 0u) << n;
  // The attached client keeps its mapping and its answers.
  EXPECT_EQ(Finish(c), 0);
}

TEST_F(Rulewarden, ClientLibraryForwardsToTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartWarden());
  Client c = StartClient(true);
  auto r = Ready(c);
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(Finish(c), 0);
}

}  // namespace
