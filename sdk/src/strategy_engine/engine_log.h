// The process logger for the engine's sources.
//
// The shared QLOG_AT of log/LogSpd.h names its parameter `level`, which clashes with
// spdlog::level inside its own body; the fixed form (parameter renamed) is on its way into the
// shared header. Until then the engine sources use this identical fixed form; it can be dropped
// (and this header reduced to the include) once the shared header carries it.
#pragma once

#include "log/LogSpd.h"

#undef QLOG_AT
#define QLOG_AT(qlog_level_, ...)                                                                    \
  do {                                                                                               \
    ::LogSpd& qlog_inst_ = ::LogSpd::GetInstance();                                                  \
    if (qlog_inst_.ShouldLog(qlog_level_)) {                                                         \
      qlog_inst_.Logger()->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},            \
                               static_cast<::spdlog::level::level_enum>(qlog_level_), __VA_ARGS__); \
    }                                                                                                \
  } while (0)
