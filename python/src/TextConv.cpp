/*
 * Hands text up to its first NUL to the platform's code-page conversion; null gives an empty
 * string.
 */
#include "TextConv.h"

#include "platform/codepage.h"

namespace tl {

std::string AnsiToUtf8(std::string_view text) {
  return plat::SystemToUtf8(text.substr(0, text.find('\0')));
}

std::string AnsiToUtf8(const char* text) {
  return text ? AnsiToUtf8(std::string_view(text)) : std::string();
}

}  // namespace tl
