#include "log/LogSpd.h"

#include <pthread.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

bool IsLevel(int level) { return level >= QLOG_TRACE && level <= QLOG_OFF; }

// spdlog's periodic flusher is a thread owned by spdlog's registry. A fork copies the registry but
// not the thread: in the child, the flusher's destructor (the registry's at exit, or the next
// flush_every) would wait for ever on a condition whose waiter is the parent's thread. So the
// flusher this copy of LogSpd started is stopped before each fork and started again after it in
// the parent alone; a child has none until an Init of its own starts one. g_flusherMu is held from
// the prepare handler to the end of the fork, so no Init starts one in between.
constexpr std::chrono::seconds kFlushEvery{3};
std::mutex g_flusherMu;
bool g_flusherStarted = false;  // under g_flusherMu

// flush_every(0) joins the running flusher and leaves none. Nothing may leave a fork handler.
void SetFlusher(std::chrono::seconds every) {
  try {
    spdlog::flush_every(every);
  } catch (...) {
    g_flusherStarted = false;
  }
}

void StopFlusherBeforeFork() {
  g_flusherMu.lock();
  if (g_flusherStarted) SetFlusher(std::chrono::seconds::zero());
}

void RestartFlusherInParent() {
  if (g_flusherStarted) SetFlusher(kFlushEvery);
  g_flusherMu.unlock();
}

void NoFlusherInChild() {
  g_flusherStarted = false;
  g_flusherMu.unlock();
}

void StartFlusher() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(StopFlusherBeforeFork, RestartFlusherInParent, NoFlusherInChild); });
  std::lock_guard<std::mutex> lock(g_flusherMu);
  spdlog::flush_every(kFlushEvery);
  g_flusherStarted = true;
}

}  // namespace

LogSpd::~LogSpd() = default;

LogSpd& LogSpd::GetInstance() {
  // Never destroyed: lines logged from other libraries' exit handlers stay safe.
  static LogSpd* instance = new LogSpd;
  return *instance;
}

void LogSpd::SetExtraSink(spdlog::sink_ptr sink) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_extra = std::move(sink);
}

void LogSpd::Init(int level, const char* path, bool /*onlyFile*/, uint64_t maxSize, uint64_t maxFiles) {
  if (!path || !*path) return;
  try {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_logger.reset();
      m_hasLogger = false;
    }
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxSize, maxFiles, false);
    // A threshold outside the level range is taken as the nearest level.
    const int threshold = level < QLOG_TRACE ? QLOG_TRACE : (level > QLOG_OFF ? QLOG_OFF : level);
    file->set_level(static_cast<spdlog::level::level_enum>(threshold));
    file->set_pattern(kPattern);
    std::vector<spdlog::sink_ptr> sinks{file};
    spdlog::sink_ptr extra;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      extra = m_extra;
    }
    if (extra) sinks.push_back(extra);
    // The lowest threshold of the sinks: a line below it reaches none of them.
    int lowest = threshold;
    if (extra) lowest = std::min(lowest, static_cast<int>(extra->level()));
    auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    logger->flush_on(spdlog::level::info);
    StartFlusher();
    std::lock_guard<std::mutex> lock(m_mu);
    m_logger = std::move(logger);
    m_threshold.store(std::max<int>(lowest, spdlog::level::info), std::memory_order_relaxed);
    m_hasLogger = true;
  } catch (...) {
    std::perror("spdlog init error.");
  }
}

std::shared_ptr<spdlog::logger> LogSpd::Logger() const {
  if (m_hasLogger.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_logger) return m_logger;
  }
  return spdlog::default_logger();
}

bool LogSpd::ShouldLog(int level) const {
  if (!IsLevel(level)) return false;
  // The process logger's own threshold stays info, as does the default console logger's unless
  // somebody changes it; asking the logger keeps both cases right. A line below the threshold of
  // every sink of the process logger (its file's and the extra sink's as they stood at Init) would
  // be formatted for nothing, and is skipped.
  if (m_hasLogger.load(std::memory_order_acquire)) return level >= m_threshold.load(std::memory_order_relaxed);
  return spdlog::default_logger_raw()->should_log(static_cast<spdlog::level::level_enum>(level));
}

void LogSpd::Print(int level, const char* text, bool flush) {
  // A number that is not a level writes nothing (spdlog would index its level names with it).
  if (!IsLevel(level)) return;
  auto logger = Logger();
  auto lvl = static_cast<spdlog::level::level_enum>(level);
  if (logger->should_log(lvl)) logger->log(lvl, spdlog::string_view_t(text ? text : ""));
  if (flush) logger->flush();
}
