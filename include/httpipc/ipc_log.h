// Logging for the pipe package: the system's QLOG_* macros.
//
// QLOG_AT of log/LogSpd.h names its level parameter `level`, which the preprocessor also
// substitutes inside `spdlog::level::level_enum`, so no QLOG_* line compiles. Until that header is
// mended, this one redefines QLOG_AT identically with a parameter name that cannot clash (once
// LogSpd.h is mended this header is a plain include).
#pragma once

#include "log/LogSpd.h"

#undef QLOG_AT
#define QLOG_AT(qlog_lvl_, ...)                                                              \
  do {                                                                                       \
    ::LogSpd& qlog_inst_ = ::LogSpd::GetInstance();                                          \
    if (qlog_inst_.ShouldLog(qlog_lvl_)) {                                                   \
      qlog_inst_.Logger()->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},      \
                               static_cast<spdlog::level::level_enum>(qlog_lvl_), __VA_ARGS__); \
    }                                                                                        \
  } while (0)
