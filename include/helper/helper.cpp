/*
 * Converts between time values and China-time text, edits and splits strings, copies bounded
 * memory, and finds the executable's directory and draws UUIDs. The pointer overloads turn null
 * into an empty view and forward to the view overloads, and the tick functions divide down to
 * seconds first, so each rule is written once. Calendar arithmetic is left to the plat functions.
 * TimeToCron builds on DateTimeToTime and so inherits its 0 and -1 answers. No state is kept
 * between calls.
 */
#include "helper/helper.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/china_time.h"
#include "platform/process.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the field text[from, from + len) the way strtol reads a number, confined to the field:
// leading white space, an optional sign, then digits up to the first non-digit. Returns false
// when the field holds no digit there.
bool ReadField(std::string_view text, size_t from, size_t len, int* out) {
  // substr throws when `from` lies past the end; DateTimeToTime checks for 19 bytes first, which
  // keeps this helper from throwing.
  const std::string_view f = text.substr(from, len);
  size_t i = 0;
  while (i < f.size() && IsAsciiSpace(static_cast<unsigned char>(f[i]))) ++i;
  bool negative = false;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
  int value = 0;
  size_t digits = 0;
  // The fields read here are at most 4 bytes wide, so the value stays within 9999 and cannot
  // overflow.
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i, ++digits) value = value * 10 + (f[i] - '0');
  if (digits == 0) return false;
  *out = negative ? -value : value;
  return true;
}

}  // namespace

int64_t DateTimeToTime(std::string_view text) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return 0;
  int year, month, day, hour, minute, second;
  if (!ReadField(text, 0, 4, &year) || !ReadField(text, 5, 2, &month) || !ReadField(text, 8, 2, &day) ||
      !ReadField(text, 11, 2, &hour) || !ReadField(text, 14, 2, &minute) || !ReadField(text, 17, 2, &second))
    return 0;
  // ReadField lets signs through, so an hour of "-1" arrives as -1 and is refused here, while "+9"
  // passes as 9.
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return 0;
  const int64_t t = plat::FromChina(year, month, day, hour, minute, second);
  return t < 0 ? -1 : t;
}

int TimeToDate(int64_t seconds) { return plat::ChinaDate(seconds); }

int TicksToDate(int64_t ticks) { return plat::ChinaDate(ticks / kTicksPerSecond); }

std::string TimeToString(int64_t seconds) {
  char text[20];
  plat::FormatChina(seconds, text);
  return text;
}

std::string TicksToString(int64_t ticks) { return TimeToString(ticks / kTicksPerSecond); }

int64_t DateTimeToTime(const char* text) { return DateTimeToTime(std::string_view(text ? text : "")); }

std::string TimeToCron(const char* text) { return TimeToCron(std::string_view(text ? text : "")); }

std::string TimeToCron(std::string_view text) {
  const int64_t t = DateTimeToTime(text);
  if (t < 0) return std::string();
  // The fields come from the instant, not from the text, so "2024-04-31 10:00:00" gives day 1 and
  // month 5.
  const plat::ChinaFields f = plat::ToChina(t);
  return std::to_string(f.second) + ' ' + std::to_string(f.minute) + ' ' + std::to_string(f.hour) + ' ' +
         std::to_string(f.day) + ' ' + std::to_string(f.month) + ' ' + std::to_string(f.year);
}

void TrimSpace(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsAsciiSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t begin = 0;
  while (begin < end && IsAsciiSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  // The tail goes first: erasing the front would shift the text and make `end` point too far.
  text.erase(end);
  text.erase(0, begin);
}

std::vector<std::string> SplitString(std::string_view text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a closing delimiter `start` equals the size, which ends the loop without an empty last
  // piece: for "a," the only piece ends at 1 and `start` becomes 2.
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // The cut comes after the split, so a delimiter behind a "?" still separates: "a?b,c" at ','
    // gives "a" and "c".
    const size_t q = piece.find('?');
    if (q != std::string_view::npos) piece = piece.substr(0, q);
    out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement) {
  if (search.empty()) return;
  // Scanning the original text from just after each occurrence is the same as resuming after the
  // inserted replacement; building a new text keeps the pass linear and lets `search` or
  // `replacement` view `text` itself.
  size_t pos = text.find(search);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(search, from)) {
    out.append(text, from, pos - from);
    out.append(replacement);
    from = pos + search.size();
  }
  out.append(text, from, std::string::npos);
  // Assigned only after the last read of `search` and `replacement`, since either may view the
  // buffer replaced here.
  text = std::move(out);
}

void* SafeMemcpy(void* dest, size_t destSize, const void* src, size_t srcSize) {
  if (!dest || !src || destSize == 0 || srcSize == 0) return const_cast<void*>(src);
  std::memmove(dest, src, destSize < srcSize ? destSize : srcSize);
  return dest;
}

std::string GetExeDir() {
  const std::string path = plat::ExecutablePath();
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  return path.substr(0, cut);
}

std::string GenerateUUID() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; both cases go
  // round again from `got`.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (very old kernel): fall back to the random device.
      std::random_device rd;
      // Fills only the bytes still missing, which also ends the outer loop.
      for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(rd());
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0, nib = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    // An even index takes a byte's high half, an odd one its low half, so the hex digits follow
    // the byte order.
    unsigned v = (bytes[nib / 2] >> ((nib % 2) ? 0 : 4)) & 0xF;
    ++nib;
    if (i == 12) v = 4;                 // version
    // Keeps two random bits under the fixed top bits: 6 becomes 10 ("a"), 15 becomes 11 ("b").
    if (i == 16) v = 8 | (v & 0x3);     // variant: 8, 9, a or b
    out.push_back(kHex[v]);
  }
  return out;
}
