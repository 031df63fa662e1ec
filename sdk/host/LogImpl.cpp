/*
 * Gives modules a reference-counted log object that forwards to the process logger. Printf formats
 * into a local buffer through ModuleLogFormat and passes the line to Write, which maps the
 * module's level and prints it.
 */
#include "LogImpl.h"

#include <cstring>
#include <new>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"
#include "marketrule/core/mr_format.h"

LogImpl* LogImpl::Create(const char* fileName) {
  try {
    return new LogImpl(fileName && *fileName ? fileName : kDefaultFileName);
  } catch (...) {
    return nullptr;
  }
}

void LogImpl::Release() {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference.
  // Acquire-release order makes other threads' earlier writes visible before the delete.
  if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void LogImpl::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

int LogImpl::SetParam(const char*, const char*) { return 0; }

const char* LogImpl::GetParam(const char*) { return ""; }

int LogImpl::LoggerLevel(size_t moduleLevel) {
  switch (moduleLevel) {
    case 4:
      return QLOG_ERROR;
    case 5:
      return QLOG_WARN;
    case 6:
    case 7:
      return QLOG_INFO;
    case 8:
      return QLOG_DEBUG;
    default:
      return QLOG_OFF;
  }
}

int LogImpl::Write(size_t level, const char* text) {
  // The level is unsigned, so a negative number converted by the caller arrives as a huge value
  // and is refused here too.
  if (level > static_cast<size_t>(kLevelLimit)) return kLevelLimit;
  try {
    LogSpd::GetInstance().Print(LoggerLevel(level), text ? text : "", false);
  } catch (...) {
    qmx::RethrowForcedUnwind();
    // The logger reports its own failures; a module's call never sees an exception.
  }
  return 0;
}

int LogImpl::Printf(size_t level, const char* format, ...) {
  // Checked before formatting so that a refused level never touches the arguments.
  if (level > static_cast<size_t>(kLevelLimit)) return kLevelLimit;
  char line[kLineSize] = {};
  va_list args;
  va_start(args, format);
  ModuleLogFormat(line, sizeof line, format, args);
  va_end(args);
  return Write(level, line);
}

void ModuleLogFormat(char* buf, size_t size, const char* fmt, va_list args) {
  // One byte is held back for the terminator, so a size of 1 yields an empty text.
  if (!buf || size == 0) return;
  if (!fmt) {
    buf[0] = '\0';
    return;
  }
  // The market-rule library's bounded formatter (its own directive set, not printf's).
  char* end = mpu_vslprintf(buf, buf + (size - 1), fmt, args);
  *end = '\0';
}
