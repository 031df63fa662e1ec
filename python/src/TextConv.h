// Texts the module hands to Python are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tl {

// A text of the system code page as UTF-8, cut at its first NUL. The system code page is UTF-8, so
// the bytes pass through unchanged (invalid sequences included); never throws but on memory
// exhaustion.
std::string AnsiToUtf8(std::string_view text);
std::string AnsiToUtf8(const char* text);  // null reads as ""

}  // namespace tl
