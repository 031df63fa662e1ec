// Texts: the system code page is UTF-8 on Linux. Every place that would convert between the
// system code page and UTF-8 calls these functions, so the rule lives here alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// System code page -> UTF-8 and back: the text unchanged.
std::string SystemToUtf8(std::string_view text);
std::string Utf8ToSystem(std::string_view text);

// The length of the longest prefix of `text` that has at most `maxBytes` bytes and does not end
// inside a UTF-8 character. A byte that does not start a well-formed sequence counts as one
// character of its own, so invalid input is cut as bytes.
size_t Utf8CutLength(std::string_view text, size_t maxBytes);

// `text` cut to at most `maxBytes` bytes at a character boundary.
std::string Utf8Truncate(std::string_view text, size_t maxBytes);

// Writes `text` into the fixed field dst[0..size): at most size - 1 bytes, cut at a character
// boundary, then zero bytes up to the end of the field. Nothing happens for a null dst or size 0.
// Returns the number of text bytes written.
size_t CopyUtf8Field(char* dst, size_t size, std::string_view text);

}  // namespace plat
