/*
 * Checks the crash handler by letting forked children crash and examining what they leave behind.
 * RunChild answers the child's wait status, which shows whether a signal or an exit code ended it,
 * and OneReport then checks the name, permissions and number of report files. Handlers are
 * installed successfully only in children, so the test process keeps its own signal settings. Exit
 * codes from 95 to 99 mark a child that went wrong before or instead of crashing, while 42 to 44
 * come from handlers installed earlier.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CrashReport.h"
#include "platform/china_time.h"

namespace fs = std::filesystem;

namespace {

TEST(CrashStamp, ChinaTimeWithDashes) {
  struct Case {
    int64_t epoch;
    const char* text;
  };
  // Epoch 0 reads 08:00 because China time is eight hours ahead of UTC; the other rows cover the
  // last second of a year and a leap day.
  const Case cases[] = {
      {plat::FromChina(2024, 5, 6, 13, 45, 10), "2024-05-06-13-45-10"},
      {0, "1970-01-01-08-00-00"},
      {plat::FromChina(2023, 12, 31, 23, 59, 59), "2023-12-31-23-59-59"},
      {plat::FromChina(2024, 2, 29, 0, 0, 0), "2024-02-29-00-00-00"},
  };
  for (const Case& c : cases) {
    // Nineteen characters and the terminating zero.
    char out[20];
    crash::FormatCrashStamp(c.epoch, out);
    EXPECT_STREQ(out, c.text);
  }
}

TEST(CrashHandler, RefusesUnusableDirectories) {
  EXPECT_FALSE(crash::InstallCrashHandler(""));
  // Longer than the 4096 bytes Linux allows for a path.
  EXPECT_FALSE(crash::InstallCrashHandler("/" + std::string(5000, 'a')));
  // Both refused calls must leave the report directory unset.
  EXPECT_EQ(crash::CrashReportDir(), "");
}

// Runs body in a child process without core dumps; answers its wait status.
int RunChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Together with the zero core limit this keeps deliberate crashes from leaving dumps, also
    // where the system pipes cores to a program.
    prctl(PR_SET_DUMPABLE, 0);
    body();
    // Reached only when body returns, that is, when the expected crash did not happen. _exit skips
    // the exit handlers and stream buffers inherited from the test process.
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<fs::path> Reports(const fs::path& dir) {
  std::vector<fs::path> out;
  // With an error code a missing directory yields an empty list instead of an exception, so the
  // size check reports it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seconds of the clock the crash handler stamps its reports with. std::time may read a coarse clock
// that lags it by a few milliseconds, so a crash just after a second boundary could otherwise be
// stamped after the test's "after".
int64_t RealNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

std::string Stamp(int64_t t) {
  char out[20];
  crash::FormatCrashStamp(t, out);
  return out;
}

// The volatile access keeps the compiler from dropping the store; the low addresses passed in are
// not mapped, so it faults.
__attribute__((noinline)) void WriteTo(uintptr_t address) { *reinterpret_cast<volatile int*>(address) = 1; }

// Volatile, so the compiler cannot treat the recursion as endless and reshape it.
volatile bool g_deeper = true;

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (!g_deeper) return pad[0];
  // The addition after the call, which reads pad again, prevents a tail call, so every level
  // really uses up more than 1 KB of stack.
  return Recurse(depth + 1) + pad[0];
}

volatile int g_zero = 0;
volatile int g_seven = 7;

// Both operands are volatile, so the division happens at run time and is not folded or rejected
// during compilation.
__attribute__((noinline)) int Divide() { return g_seven / g_zero; }

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs in parallel processes out of each other's
    // directories.
    temp = fs::temp_directory_path() / ("qmx_crash_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(temp);
    fs::create_directories(temp);
    // Only the path is set; no test creates this directory, so a report in it shows that the
    // handler did.
    bugs = temp / "BugReport";
  }
  void TearDown() override { fs::remove_all(temp); }

  // The single report of a crash that happened between the times before and after.
  std::string OneReport(int64_t before, int64_t after) {
    const auto files = Reports(bugs);
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return "";
    const std::string name = files[0].filename().string();
    bool named = false;
    // The crash falls somewhere between the two readings, so each second in the range is accepted:
    // with before 100 and after 101, the stamp of either will do.
    for (int64_t t = before; t <= after; ++t) named = named || name == Stamp(t) + "qmxdump.dmp";
    EXPECT_TRUE(named) << name;
    // Exactly mode 0600: a report is readable and writable by its owner alone.
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    return ReadAll(files[0]);
  }

  fs::path temp;
  fs::path bugs;
};

struct FatalCase {
  const char* name;
  int signal;
  std::function<void()> crash;
  const char* address;  // expected "address:" line, or null
};

TEST_F(CrashReportTest, EachFatalSignalLeavesAReportAndKillsTheProcess) {
  // The overflow case can leave a report only if the handler runs on an alternate stack, since the
  // normal one is used up. The thread case shows that a fault outside the main thread is covered
  // too. Addresses are checked only where the test picks them.
  const FatalCase cases[] = {
      {"segv", SIGSEGV, [] { WriteTo(0x10); }, "address: 0x10\n"},
      {"fpe", SIGFPE, [] { std::printf("%d", Divide()); }, nullptr},
      {"ill", SIGILL, [] { __builtin_trap(); }, nullptr},
      {"bus", SIGBUS, [] { raise(SIGBUS); }, nullptr},
      {"abort", SIGABRT, [] { std::abort(); }, nullptr},
      {"stack overflow", SIGSEGV, [] { std::printf("%d", Recurse(0)); }, nullptr},
      {"another thread", SIGSEGV, [] { std::thread([] { WriteTo(0x30); }).join(); }, "address: 0x30\n"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without reports, otherwise OneReport would count those of the case before.
    fs::remove_all(bugs);
    const int64_t before = RealNow();
    const int status = RunChild([&] {
      // A refused installation ends in an exit code, which the WIFSIGNALED check below tells apart
      // from a crash.
      if (!crash::InstallCrashHandler(temp.string())) _exit(98);
      c.crash();
    });
    const int64_t after = RealNow();
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // The child must die of the original signal, so a parent process still sees the true cause
    // after the report is written.
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string text = OneReport(before, after);
    EXPECT_NE(text.find("signal: " + std::to_string(c.signal) + " SIG"), std::string::npos) << text;
    if (c.address) {
      EXPECT_NE(text.find(c.address), std::string::npos) << text;
    }
    const size_t bt = text.find("backtrace:\n");
    ASSERT_NE(bt, std::string::npos) << text;
    // The search starts at the backtrace heading so that a match earlier in the report cannot pass
    // for a frame.
    EXPECT_NE(text.find("[0x", bt), std::string::npos) << text;  // at least one frame
    EXPECT_NE(text.find(" (China time)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("end of report\n"), std::string::npos) << text;
  }
}

// Handlers a child installs before ours: they end the child with a code that tells what they saw.
void FaultHandler(int, siginfo_t* info, void*) {
  // A positive si_code means the kernel raised the signal for a real fault; one sent by raise has
  // a negative code. Exit code 42 therefore needs both the genuine fault and its address to come
  // through the chain.
  _exit(info->si_code > 0 && info->si_addr == reinterpret_cast<void*>(0x20) ? 42 : 43);
}
void AbortHandler(int) { _exit(44); }

TEST_F(CrashReportTest, ChainsToTheHandlerInstalledBefore) {
  struct Case {
    const char* name;
    std::function<void()> setupAndCrash;
    int exitCode;
  };
  const Case cases[] = {
      {"fault reaches the earlier handler with its address",
       [&] {
         struct sigaction sa {};
         sa.sa_sigaction = &FaultHandler;
         sa.sa_flags = SA_SIGINFO;
         // Installed before the crash handler, which can chain only to what it finds in place at
         // that moment.
         sigaction(SIGSEGV, &sa, nullptr);
         crash::InstallCrashHandler(temp.string());
         WriteTo(0x20);
       },
       42},
      {"raised signal reaches the earlier handler",
       [&] {
         // A plain handler without SA_SIGINFO, so the chain is tried with both handler signatures.
         signal(SIGABRT, &AbortHandler);
         crash::InstallCrashHandler(temp.string());
         raise(SIGABRT);
       },
       44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bugs);
    const int64_t before = RealNow();
    const int status = RunChild(c.setupAndCrash);
    const int64_t after = RealNow();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    // The earlier handlers end the process and never return, so a report found here was written
    // before the signal was passed on.
    EXPECT_NE(OneReport(before, after).find("backtrace:"), std::string::npos);
  }
}

TEST_F(CrashReportTest, ReinstallingMovesReportsAndDoesNotChainToItself) {
  const fs::path other = temp / "other";
  fs::create_directories(other);
  const int status = RunChild([&] {
    crash::InstallCrashHandler(temp.string());
    if (crash::CrashReportDir() != (temp / "BugReport").string()) _exit(97);
    // The trailing slash must not show up doubled in the directory the next line compares.
    crash::InstallCrashHandler(other.string() + "/");
    if (crash::CrashReportDir() != (other / "BugReport").string()) _exit(96);
    WriteTo(0x10);
  });
  // A handler that had saved itself as the earlier one would call itself again; death by SIGSEGV
  // shows that the chain ends in the default action.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The first directory was installed but never crashed into, so its absence also shows that
  // installing alone creates nothing.
  EXPECT_FALSE(fs::exists(bugs));
  EXPECT_EQ(Reports(other / "BugReport").size(), 1u);
}

TEST_F(CrashReportTest, MissingTemporaryDirectoryStillEndsTheProcess) {
  const fs::path missing = temp / "no" / "such";
  const int status = RunChild([&] {
    // The result is ignored on purpose: whether or not the installation succeeds, the crash must
    // end the process as usual.
    crash::InstallCrashHandler(missing.string());
    WriteTo(0x10);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The missing parent directories must not be created for the sake of a report.
  EXPECT_FALSE(fs::exists(temp / "no"));
}

TEST_F(CrashReportTest, DisabledHandlerIsNotInstalled) {
  const int status = RunChild([&] {
    // Called in the child, so the switch does not carry over to the other tests.
    crash::DisableCrashHandler();
    if (crash::InstallCrashHandler(temp.string())) _exit(95);
    WriteTo(0x10);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(fs::exists(bugs));
}

}  // namespace
