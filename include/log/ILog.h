// The log interface shared by the engine, the host and the bindings.
#pragma once

#include <cstdint>

// Levels, shared by every log of the system: the numbers of spdlog's levels.
enum QLogLevel {
  QLOG_TRACE = 0,
  QLOG_DEBUG = 1,
  QLOG_INFO = 2,
  QLOG_WARN = 3,
  QLOG_ERROR = 4,
  QLOG_CRITICAL = 5,
  QLOG_OFF = 6,
};

class ILog {
 public:
  // Builds the log: a rotating file at path (maxSize bytes, maxFiles files) whose threshold is
  // level. An empty path changes nothing. onlyFile is accepted and not read. On failure
  // "spdlog init error." and the system error go to standard error and the object is left
  // without a log (lines then go to the console); nothing is thrown.
  virtual void Init(int level, const char* path, bool onlyFile, uint64_t maxSize, uint64_t maxFiles) = 0;
  // Writes text as one line, unformatted and without a source location, when level passes the
  // threshold; a level outside 0 to 6 writes nothing. flush: flush the log afterwards.
  virtual void Print(int level, const char* text, bool flush) = 0;
  virtual ~ILog() = default;
};
