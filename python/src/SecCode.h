// Security codes as the module's functions take them. The market rules hold a code in 31 bytes
// (SecInfo::code, 32 with its NUL); a longer code is no security, and is refused in one place
// before any work is done for it.
//
// Every binding that takes codes names SecCode or SecCodes (SecCodeCaster.h) in its signature:
// the check then runs while pybind11 reads the arguments, and a 1 MiB code costs no more than a
// short one. The functions that meet a code by another way (a record's field, a C++ caller) call
// CheckSecCode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl {

// The longest code the market rules hold, in bytes.
inline constexpr size_t kMaxSecCodeBytes = 31;

// The text of the refusal: the code's first 31 bytes (cut at a character boundary) and "...",
// then " 证券代码超过31个字符!". It never holds the whole code.
std::string SecCodeTooLongText(std::string_view code);

// Throws std::invalid_argument (ValueError in Python) with SecCodeTooLongText when code is longer
// than kMaxSecCodeBytes, and with helper/NulText.h's refusal when it holds a NUL byte (cut there,
// it would be another code).
void CheckSecCode(std::string_view code);

}  // namespace tl
