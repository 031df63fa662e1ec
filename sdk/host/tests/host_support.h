// Fixtures of the host-object tests: a scratch installation tree (made the process's installation
// directory), a capture of the log lines, and small RPC helpers.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InstallDirs.h"
#include "rpc/RPCMessage.h"

namespace host_test {

namespace fs = std::filesystem;

// The directory the stand-in libraries are built into.
inline std::string StandinLibDir() { return std::string(QMX_BINARY_DIR) + "/lib"; }

// Every log line while it lives (spdlog's default logger: the process logger is not initialised
// in these tests).
class LogCapture {
 public:
  LogCapture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    m_old = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(m_old); }
  std::vector<std::string> Lines() const { return m_sink->last_formatted(); }
  bool Contains(const std::string& text) const {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The first line containing every text, or "".
  std::string LineWith(const std::string& a, const std::string& b = {}) const {
    for (const auto& l : Lines())
      if (l.find(a) != std::string::npos && (b.empty() || l.find(b) != std::string::npos)) return l;
    return {};
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
  std::shared_ptr<spdlog::logger> m_old;
};

// A scratch installation: <root>/<name> with the host home "Python/Lib/site-packages/qmxsdk"
// and its "moudles" directory; made the process's installation directory.
class TempInstall {
 public:
  explicit TempInstall(const std::string& name = "install") {
    std::string tmpl = fs::temp_directory_path().string() + "/qmxhost-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    m_top = tmpl;
    m_root = m_top + "/" + name;
    fs::create_directories(Moudles());
    fs::create_directories(m_root + "/project");
    GetInstallDirs().SetBase(m_root, m_root + "/project");
  }
  ~TempInstall() {
    std::error_code ec;
    fs::remove_all(m_top, ec);
  }
  TempInstall(const TempInstall&) = delete;
  TempInstall& operator=(const TempInstall&) = delete;

  const std::string& Root() const { return m_root; }
  const std::string& Top() const { return m_top; }
  std::string Home() const { return m_root + "/Python/Lib/site-packages/qmxsdk"; }
  std::string Moudles() const { return Home() + "/moudles"; }
  std::string Config() const { return Home() + "/qmxhost.json"; }

  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A link to the built stand-in library libNAME.so inside dir.
  static void LinkLibrary(const std::string& name, const std::string& dir) {
    fs::create_directories(dir);
    fs::create_symlink(StandinLibDir() + "/lib" + name + ".so", dir + "/lib" + name + ".so");
  }

 private:
  std::string m_top;
  std::string m_root;
};

// A request with a function name, optional data and parameters.
inline RPCMessage* MakeRequest(const std::string& func, const std::string& data = {},
                               std::vector<std::pair<std::string, std::string>> params = {}) {
  auto* m = new RPCMessage();
  m->SetFuncName(func.c_str());
  if (!data.empty()) m->SetData(data.data(), data.size(), 0, true);
  for (auto& [k, v] : params) m->SetParam(k.c_str(), v.c_str());
  return m;
}

inline std::string DataOf(IRPCMessage* m) {
  if (!m || !m->Data()) return {};
  return std::string(static_cast<const char*>(m->Data()), m->Size());
}

// A notify target that records its first answer (with a reference), the thread it ran on, and
// whether the answer was null; Wait blocks until it was called.
class RecordingNotify : public IRPCNotify {
 public:
  ~RecordingNotify() {
    if (m_answer) m_answer->Release();
  }
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  void Notify(IRPCContext*, IRPCMessage*, IRPCMessage* answer) override {
    std::lock_guard<std::mutex> lock(m_mu);
    ++m_calls;
    if (m_calls == 1) {
      m_sawNull = answer == nullptr;
      if (answer) answer->AddRef();
      m_answer = answer;
      m_thread = std::this_thread::get_id();
    }
    m_cv.notify_all();
  }
  bool Wait(int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_calls > 0; });
  }
  IRPCMessage* Answer() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_answer;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_thread;
  }
  bool SawNull() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_sawNull;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_calls;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  int m_calls = 0;
  bool m_sawNull = false;
  IRPCMessage* m_answer = nullptr;
  std::thread::id m_thread;
};

}  // namespace host_test
