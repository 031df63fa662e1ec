#include "platform/codepage.h"

#include <cstring>

namespace plat {

std::string SystemToUtf8(std::string_view text) { return std::string(text); }

std::string Utf8ToSystem(std::string_view text) { return std::string(text); }

namespace {
// The length of the well-formed UTF-8 sequence starting at text[i] (structure only: a lead byte
// followed by the right number of continuation bytes), or 1 when there is none.
size_t SequenceLength(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  if (n == 1 || i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}
}  // namespace

size_t Utf8CutLength(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = SequenceLength(text, i);
    if (i + n > maxBytes) break;
    i += n;
  }
  return i;
}

std::string Utf8Truncate(std::string_view text, size_t maxBytes) {
  return std::string(text.substr(0, Utf8CutLength(text, maxBytes)));
}

size_t CopyUtf8Field(char* dst, size_t size, std::string_view text) {
  if (!dst || size == 0) return 0;
  const size_t n = Utf8CutLength(text, size - 1);
  if (n) std::memcpy(dst, text.data(), n);
  std::memset(dst + n, 0, size - n);
  return n;
}

}  // namespace plat
