// The process logger over spdlog, and the log-call convention of the whole system.
//
// Every log call of the host, the engine and the IPC client goes through QLOG_*: the line is
// formatted with "{}" placeholders only when the logger's threshold lets it through, and it
// carries the call's source file, line and function. Before the process-wide instance has been
// initialised (or after a failed Init) lines go to spdlog's default console logger.
//
// Init also starts spdlog's periodic flusher (a thread of spdlog's registry). It belongs to the
// process that started it: it is stopped before each fork() and started again in the parent, and a
// forked child runs without one (until an Init of its own), so the child's exit never waits for a
// thread that exists only in its parent.
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "log/ILog.h"

class LogSpd : public ILog {
 public:
  // The line pattern of the file sink.
  static constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] [%s:%#] %v";

  LogSpd() = default;
  ~LogSpd() override;
  LogSpd(const LogSpd&) = delete;
  LogSpd& operator=(const LogSpd&) = delete;

  // The process-wide instance, created empty on first use.
  static LogSpd& GetInstance();

  // Placed by the owner before Init; Init adds it after the file sink (its threshold and pattern
  // are the owner's).
  void SetExtraSink(spdlog::sink_ptr sink);

  void Init(int level, const char* path, bool onlyFile, uint64_t maxSize, uint64_t maxFiles) override;
  void Print(int level, const char* text, bool flush) override;

  // The logger lines go to: the object's own, or spdlog's default logger when it has none.
  std::shared_ptr<spdlog::logger> Logger() const;
  // True when a line at this level would pass the current logger's threshold and reach one of its
  // sinks (atomic loads); false for a number outside the levels 0 to 6.
  bool ShouldLog(int level) const;

 private:
  mutable std::mutex m_mu;
  std::shared_ptr<spdlog::logger> m_logger;
  spdlog::sink_ptr m_extra;
  std::atomic<bool> m_hasLogger{false};
  std::atomic<int> m_threshold{spdlog::level::info};  // of the own logger: the lowest of its sinks' (Init)
};

#define QLOG_AT(qlog_level_, ...)                                                               \
  do {                                                                                          \
    ::LogSpd& qlog_inst_ = ::LogSpd::GetInstance();                                             \
    if (qlog_inst_.ShouldLog(qlog_level_)) {                                                    \
      qlog_inst_.Logger()->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},       \
                               static_cast<::spdlog::level::level_enum>(qlog_level_), __VA_ARGS__); \
    }                                                                                           \
  } while (0)

#define QLOG_TRACE_(...) QLOG_AT(QLOG_TRACE, __VA_ARGS__)
#define QLOG_DEBUG_(...) QLOG_AT(QLOG_DEBUG, __VA_ARGS__)
#define QLOG_INFO_(...) QLOG_AT(QLOG_INFO, __VA_ARGS__)
#define QLOG_WARN_(...) QLOG_AT(QLOG_WARN, __VA_ARGS__)
#define QLOG_ERROR_(...) QLOG_AT(QLOG_ERROR, __VA_ARGS__)
#define QLOG_CRITICAL_(...) QLOG_AT(QLOG_CRITICAL, __VA_ARGS__)
