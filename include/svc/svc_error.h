// The two ways the host writes an error text into a caller's buffer (buffer and length as the
// caller gave them; a null buffer or a length of 0 receives nothing).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace svc {

// Copy form (registrations): at most length-1 bytes of text are copied, the rest of those
// positions are zero-filled, and the last position is set to zero.
inline void CopyErrorText(char* buf, size_t len, const char* text) {
  if (!buf || len == 0) return;
  std::strncpy(buf, text ? text : "", len - 1);
  buf[len - 1] = '\0';
}

// Formatting form (the "... is not supported." stubs, "null object %s"): standard bounded
// formatting, at most length-1 characters and a terminating zero.
inline void FormatErrorText(char* buf, size_t len, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
inline void FormatErrorText(char* buf, size_t len, const char* fmt, ...) {
  if (!buf || len == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, len, fmt, ap);
  va_end(ap);
}

}  // namespace svc
