// Texts a binding hands on (Python and Java arguments): one holding a NUL byte would be cut there
// as a C text, a fixed-width field or a path, so another text than the one given would go on (a
// quantity "1\0 5" ordering 1 lot, a code "sh600000\0x" trading sh600000). The one check and the
// one wording of its refusal for every binding, which raises it in its own language's error.
//
// Header-only; works only on its arguments, may run on any thread at once, does not throw (beyond
// std::bad_alloc).
#pragma once

#include <string>
#include <string_view>

// Whether text holds a NUL byte.
inline bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The refusal of a text holding a NUL byte: `FUNC: NAME "TEXT" holds a NUL byte, which would cut
// the text there` (without "FUNC: " for an empty func), each NUL of the text shown as \0. The
// caller adds what is not done.
inline std::string NulRefusal(std::string_view func, std::string_view name, std::string_view text) {
  std::string shown;
  for (const char c : text) c == '\0' ? shown += "\\0" : shown += c;
  return (func.empty() ? std::string() : std::string(func) + ": ") + std::string(name) + " \"" +
         shown + "\" holds a NUL byte, which would cut the text there";
}
