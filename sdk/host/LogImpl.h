// A module's log (svc::ILog), made by svc::IService::LogOpen. Lines go into the process logger
// (LogSpd::GetInstance()), unformatted and without a source location.
//
// Module levels and the process logger's levels:
//   4 error, 5 warning, 6 and 7 info, 8 debug (never written: the logger's threshold is info),
//   0 to 3 off (always written, with the level name "off": it lies above every threshold).
// Levels above 8 (compared unsigned) write nothing and answer 8.
//
// Lifetime: created with the count 0; the receiver adds the first reference and its last Release
// destroys the object. Independent of the host's lifetime. Any thread may write.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "svc/svc_interface.h"

class LogImpl final : public svc::ILog {
 public:
  static constexpr int kLevelLimit = 8;
  static constexpr size_t kLineSize = 4096;  // Printf's buffer: at most 4095 characters a line
  static constexpr const char* kDefaultFileName = "MoudleLog.log";

  // A new log with the count 0, or null when memory runs out. fileName (null or empty:
  // "MoudleLog.log") is kept with the object and not used for writing.
  static LogImpl* Create(const char* fileName);

  // IObject. SetParam stores nothing (0); GetParam answers "".
  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;

  // svc::ILog. Write/Printf: 0 when the line was handed to the logger, 8 when the level lies
  // above the limit (Printf then formats nothing). Printf formats with ModuleLogFormat (below)
  // into 4096 bytes, cut at 4095 characters.
  int Write(size_t level, const char* text) override;
  int GetLevel() override { return kLevelLimit; }
  int Printf(size_t level, const char* format, ...) override;

  const std::string& FileName() const { return m_fileName; }
  int32_t RefCount() const { return m_ref.load(); }

  // The process logger's level (QLogLevel) of a module level 0..8.
  static int LoggerLevel(size_t moduleLevel);

 private:
  explicit LogImpl(std::string fileName) : m_fileName(std::move(fileName)) {}
  ~LogImpl() = default;

  std::atomic<int32_t> m_ref{0};
  std::string m_fileName;
};

// The module log's formatter: the market-rule library's bounded formatter (mpu_vslprintf, with its
// own directives: "%d" and "%l" take 32-bit values, "%L", "%z" and "%i" 64-bit ones, "%lld" prints a
// 32-bit value followed by "ld"). Formats fmt with args into buf (size bytes, size > 0), keeping at
// most size - 1 characters; the text is always terminated. Null fmt gives "".
void ModuleLogFormat(char* buf, size_t size, const char* fmt, va_list args);
