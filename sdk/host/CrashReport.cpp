#include "CrashReport.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "InstallDirs.h"
#include "platform/china_time.h"
#include "platform/process.h"

namespace crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Room for the directory, "/", the 19-character stamp, the suffix and the zero.
constexpr size_t kPathCap = 4096;
constexpr size_t kMaxDirLen = kPathCap - 64;
constexpr size_t kAltStackSize = 128 * 1024;
constexpr int kMaxFrames = 128;

// Report directories: the handler reads the buffer g_dirIndex names; a new installation writes
// the other one and then switches.
char g_dirs[2][kPathCap];
std::atomic<int> g_dirIndex{-1};

struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_installedOn[kSignalCount];
std::mutex g_installMu;
std::atomic<bool> g_disabled{false};

// The thread writing a report (0: none yet), and whether it has finished.
std::atomic<pid_t> g_writer{0};
std::atomic<bool> g_reportDone{false};

int SignalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

// ---- async-signal-safe text output ------------------------------------------------------------

class Out {
 public:
  explicit Out(int fd) : m_fd(fd) {}
  ~Out() { Flush(); }
  Out& Str(const char* s) {
    while (s && *s) Put(*s++);
    return *this;
  }
  Out& Dec(int64_t v) {
    char tmp[24];
    int n = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) Put('-');
    while (n) Put(tmp[--n]);
    return *this;
  }
  Out& Hex(uint64_t v) {
    Str("0x");
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n) Put(tmp[--n]);
    return *this;
  }
  void Flush() {
    size_t off = 0;
    while (off < m_len) {
      ssize_t w = write(m_fd, m_buf + off, m_len - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    m_len = 0;
  }

 private:
  void Put(char c) {
    if (m_len == sizeof m_buf) Flush();
    m_buf[m_len++] = c;
  }
  int m_fd;
  char m_buf[512];
  size_t m_len = 0;
};

void Two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

size_t CopyText(char* dst, size_t pos, size_t cap, const char* src) {
  while (*src && pos + 1 < cap) dst[pos++] = *src++;
  dst[pos] = '\0';
  return pos;
}

uint64_t InstructionPointer(void* uctx) {
#if defined(__x86_64__)
  if (uctx) return static_cast<uint64_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uctx) return static_cast<uint64_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc);
#endif
  return 0;
}

void WriteReport(int sig, siginfo_t* info, void* uctx) {
  const int idx = g_dirIndex.load(std::memory_order_acquire);
  if (idx < 0) return;
  const char* dir = g_dirs[idx];

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char stamp[20];
  FormatCrashStamp(now.tv_sec, stamp);

  // The directory, one level only; an existing one is fine.
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) return;
  char path[kPathCap];
  size_t n = CopyText(path, 0, sizeof path, dir);
  n = CopyText(path, n, sizeof path, "/");
  n = CopyText(path, n, sizeof path, stamp);
  CopyText(path, n, sizeof path, kCrashFileSuffix);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;

  const int si = SignalIndex(sig);
  {
    Out out(fd);
    out.Str("qmx crash report\n");
    char when[20];
    for (int i = 0; i < 20; ++i) when[i] = stamp[i];
    when[10] = ' ';
    when[13] = when[16] = ':';
    out.Str("time: ").Str(when).Str(" (China time)\n");
    out.Str("signal: ").Dec(sig).Str(" ").Str(si >= 0 ? kSignalNames[si] : "?").Str("\n");
    out.Str("code: ").Dec(info ? info->si_code : 0).Str("\n");
    out.Str("address: ").Hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0).Str("\n");
    out.Str("pid: ").Dec(getpid()).Str("\n");
    out.Str("tid: ").Dec(static_cast<int64_t>(syscall(SYS_gettid))).Str("\n");
    out.Str("ip: ").Hex(InstructionPointer(uctx)).Str("\n");
    out.Str("backtrace:\n");
  }
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  if (count > 0) backtrace_symbols_fd(frames, count, fd);
  {
    Out out(fd);
    out.Str("end of report\n");
  }
  fsync(fd);
  close(fd);
}

// Puts back the disposition that was in place before ours ("ignore" becomes the default, so
// that the signal still ends the process).
void RestorePrevious(int sig) {
  const int i = SignalIndex(sig);
  struct sigaction sa;
  if (i >= 0 && g_installedOn[i].load()) {
    sa = g_previous[i];
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) sa.sa_handler = SIG_DFL;
  } else {
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
  }
  sigaction(sig, &sa, nullptr);
}

void CrashHandler(int sig, siginfo_t* info, void* uctx) {
  const int savedErrno = errno;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t expected = 0;
  if (g_writer.compare_exchange_strong(expected, self)) {
    WriteReport(sig, info, uctx);
    g_reportDone.store(true);
  } else if (expected != self) {
    // Another thread is writing its report: give it time to finish before the process ends.
    for (int i = 0; i < 500 && !g_reportDone.load(); ++i) {
      timespec ts{0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  // (A crash of the writing thread inside the handler lands here without a second report.)
  RestorePrevious(sig);
  const bool hardwareFault = info && info->si_code > 0 && sig != SIGABRT;
  if (!hardwareFault) raise(sig);  // delivered when this handler returns
  errno = savedErrno;
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == &CrashHandler;
}

}  // namespace

void FormatCrashStamp(int64_t epochSeconds, char out[20]) {
  const plat::ChinaFields f = plat::ToChina(epochSeconds);
  int year = f.year % 10000;
  if (year < 0) year = -year;
  out[0] = static_cast<char>('0' + year / 1000);
  out[1] = static_cast<char>('0' + year / 100 % 10);
  Two(out + 2, year % 100);
  out[4] = '-';
  Two(out + 5, f.month);
  out[7] = '-';
  Two(out + 8, f.day);
  out[10] = '-';
  Two(out + 11, f.hour);
  out[13] = '-';
  Two(out + 14, f.minute);
  out[16] = '-';
  Two(out + 17, f.second);
  out[19] = '\0';
}

bool EnsureCrashAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  // Kept for the life of the thread (and beyond: a thread's alternate stack is not given back).
  void* mem = std::malloc(kAltStackSize);
  if (!mem) return false;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return false;
  }
  return true;
}

void DisableCrashHandler() { g_disabled.store(true); }

bool InstallCrashHandler(const std::string& temporaryDir) {
  if (g_disabled.load() || temporaryDir.empty()) return false;
  std::string dir = temporaryDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/";
  dir += kCrashDirName;
  if (dir.size() > kMaxDirLen || dir.find('\0') != std::string::npos) return false;

  std::lock_guard<std::mutex> lock(g_installMu);
  // Load the unwinder now: its first use may allocate, which the handler must not do.
  void* warm[4];
  backtrace(warm, 4);

  const int next = g_dirIndex.load() == 0 ? 1 : 0;
  std::memcpy(g_dirs[next], dir.c_str(), dir.size() + 1);
  g_dirIndex.store(next, std::memory_order_release);

  EnsureCrashAltStack();

  // A Java VM handles its own faults (see the header): only SIGABRT is ours then.
  const bool vmOwnsFaults = plat::JavaVmInProcess();
  bool ok = true;
  for (int i = 0; i < kSignalCount; ++i) {
    if (vmOwnsFaults && kSignals[i] != SIGABRT) continue;
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) != 0) {
      ok = false;
      continue;
    }
    if (IsOurs(current)) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &CrashHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // Record what we replace before the handler can run with it.
    g_installedOn[i].store(false);
    g_previous[i] = current;
    g_installedOn[i].store(true);
    if (sigaction(kSignals[i], &sa, nullptr) != 0) ok = false;
  }
  return ok;
}

bool InstallCrashHandler() { return InstallCrashHandler(GetInstallDirs()[InstallDirs::kTemporary]); }

std::string CrashReportDir() {
  std::lock_guard<std::mutex> lock(g_installMu);
  const int idx = g_dirIndex.load();
  return idx < 0 ? std::string() : std::string(g_dirs[idx]);
}

}  // namespace crash
