/*
 * Formats text into bounded buffers with its own directive set, fills MRERRINF records, and
 * provides length-limited string helpers and a sorted directory listing. mpu_vslprintf parses a
 * directive and passes the argument to the Put helpers, which take the write position, stop at
 * last and return the new position. The error functions go through WriteMsg, which uses vsnprintf,
 * so their formats follow printf and not mpu_vslprintf. A directory is read whole by mpu_open_dir,
 * handed out entry by entry by mpu_read_dir and freed by mpu_close_dir.
 */
#include "marketrule/core/mr_format.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Widths are clamped to this while their digits are parsed, so a long run of digits cannot
// overflow the value.
constexpr size_t kMaxWidth = 1u << 16;

// Writes n copies of c, bounded by last.
char* PutFill(char* p, char* last, char c, size_t n) {
  while (n > 0 && p < last) {
    *p++ = c;
    --n;
  }
  return p;
}

// Cuts the text to the room left. p must not be beyond last, or the subtraction would wrap to a
// huge room.
char* PutBytes(char* p, char* last, const char* s, size_t n) {
  size_t room = static_cast<size_t>(last - p);
  if (n > room) n = room;
  if (n > 0) std::memcpy(p, s, n);
  return p + n;
}

// Writes two digits per byte, high half first: 0x1F gives "1f". With one place left, only the
// first digit of a byte is written.
char* PutHexBytes(char* p, char* last, const unsigned char* s, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < n && p < last; ++i) {
    *p++ = digits[s[i] >> 4];
    if (p < last) *p++ = digits[s[i] & 0xF];
  }
  return p;
}

// Writes the magnitude v right-aligned in width with the fill character.
char* PutUnsigned(char* p, char* last, uint64_t v, int hex, size_t width, char fill) {
  // The largest 64-bit value, 18446744073709551615, has 20 decimal digits; hex needs at most 16.
  char scratch[20];
  size_t n = 0;
  if (hex) {
    const char* digits = hex == 2 ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits are collected lowest first and written out in reverse below. The loop body runs
    // before the test so that 0 gives one digit.
    do {
      scratch[n++] = digits[v & 0xF];
      v >>= 4;
    } while (v != 0);
  } else {
    do {
      scratch[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  }
  if (width > n) p = PutFill(p, last, fill, width - n);
  while (n > 0 && p < last) *p++ = scratch[--n];
  return p;
}

// hex is 0 for decimal, 1 for lower-case and 2 for upper-case digits. The sign is written before
// the padding and does not count towards width: -42 with width 5 and fill '0' gives "-00042".
char* PutNumber(char* p, char* last, uint64_t bits, bool is64, bool isSigned, int hex, size_t width,
                char fill) {
  uint64_t magnitude;
  if (is64) {
    int64_t sv = static_cast<int64_t>(bits);
    if (isSigned && !hex && sv < 0) {
      *p++ = '-';  // p < last holds at every directive start
      // Unsigned subtraction also gives the right magnitude for the smallest int64_t, whose
      // negation would overflow as a signed value.
      magnitude = 0 - bits;
    } else {
      magnitude = bits;
    }
  } else {
    // Only the low 32 bits of the fetched argument count here.
    uint32_t u = static_cast<uint32_t>(bits);
    int32_t sv = static_cast<int32_t>(u);
    if (isSigned && !hex && sv < 0) {
      *p++ = '-';
      // The value is widened before it is negated, so the smallest int32_t gives 2147483648.
      magnitude = 0 - static_cast<uint64_t>(static_cast<int64_t>(sv));
    } else {
      magnitude = u;
    }
  }
  if (p >= last) return p;
  return PutUnsigned(p, last, magnitude, hex, width, fill);
}

// width applies to the integer part alone. With frac at 0 or below there is no point and the value
// is truncated, not rounded: 2.9 gives "2".
char* PutDouble(char* p, char* last, double v, int frac, size_t width, char fill) {
  if (std::isnan(v)) return PutBytes(p, last, "nan", 3);
  if (v < 0) {
    *p++ = '-';
    v = -v;
    if (p >= last) return p;
  }
  // The limit lies just under 2^63 and keeps the conversion to uint64_t below in range; larger
  // finite values print as "inf" too.
  if (std::isinf(v) || v >= 9.2e18) return PutBytes(p, last, "inf", 3);
  uint64_t ipart = static_cast<uint64_t>(v);
  uint64_t fpart = 0;
  uint64_t scale = 1;
  if (frac > 0) {
    for (int i = 0; i < frac; ++i) scale *= 10;
    fpart = static_cast<uint64_t>((v - static_cast<double>(ipart)) * static_cast<double>(scale) + 0.5);
    // Rounding can carry into the integer part: 1.999 with two places gives fpart 100, which
    // becomes 2 and 0, printed as "2.00".
    if (fpart >= scale) {
      ++ipart;
      fpart = 0;
    }
  }
  p = PutUnsigned(p, last, ipart, 0, width, fill);
  if (frac > 0 && p < last) {
    *p++ = '.';
    // Zero fill keeps the leading zeros of the fraction: fpart 5 with two places must print as
    // "05".
    p = PutUnsigned(p, last, fpart, 0, static_cast<size_t>(frac), '0');
  }
  return p;
}

// Memory layout the argument of %V must point to; the text needs no terminator, since len bounds
// it.
struct CountedText {
  size_t len;
  const char* data;
};

}  // namespace

// Returns the position after the last byte written and adds no terminator; that is left to the
// caller. The loop condition guarantees room for one byte at each directive, so cases that write a
// single byte do not check again. A second byte needs its own check.
char* mpu_vslprintf(char* buf, char* last, const char* fmt, va_list args) {
  char* p = buf;
  if (!buf || !last || !fmt || last <= buf) return buf;
  const char* f = fmt;
  while (*f && p < last) {
    if (*f != '%') {
      *p++ = *f++;
      continue;
    }
    ++f;
    if (!*f) break;  // a lone "%" at the end of the format prints nothing
    // The leading '0' is not skipped, as it does not change the width: "%08d" gives fill '0' and
    // width 8.
    char fill = (*f == '0') ? '0' : ' ';
    size_t width = 0;
    while (*f >= '0' && *f <= '9') {
      width = width * 10 + static_cast<size_t>(*f - '0');
      if (width > kMaxWidth) width = kMaxWidth;
      ++f;
    }
    bool isSigned = true;
    int hex = 0;
    bool maxWidth = false;
    bool counted = false;
    size_t counted_len = 0;
    int frac = -1;
    // Flags may come in any order and combine; the first other character ends them. A '.' with its
    // digits must come last, directly before the conversion.
    for (bool more = true; more && *f;) {
      switch (*f) {
        case 'u':
          isSigned = false;
          ++f;
          break;
        case 'x':
          hex = 1;
          isSigned = false;
          ++f;
          break;
        case 'X':
          hex = 2;
          isSigned = false;
          ++f;
          break;
        case 'm':
          maxWidth = true;
          ++f;
          break;
        case '*':
          counted = true;
          // The length is taken from the arguments before the text itself, so callers pass the
          // size_t first.
          counted_len = va_arg(args, size_t);
          ++f;
          break;
        case '.':
          ++f;
          frac = 0;
          while (*f >= '0' && *f <= '9') {
            if (frac < 100) frac = frac * 10 + (*f - '0');
            ++f;
          }
          more = false;
          break;
        default:
          more = false;
          break;
      }
    }
    char c = *f;
    if (!c) break;  // directive without a conversion: stop at the format's end
    ++f;
    switch (c) {
      case '%':
        *p++ = '%';
        break;
      case 'c':
        *p++ = static_cast<char>(va_arg(args, uint64_t) & 0xFF);
        break;
      // A null pointer prints nothing but still uses up its argument. Without '*' the text must be
      // terminated; with 'x' or 'X' its bytes are printed as hex.
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) break;
        size_t n = counted ? counted_len : std::strlen(s);
        if (hex)
          p = PutHexBytes(p, last, reinterpret_cast<const unsigned char*>(s), n, hex == 2);
        else
          p = PutBytes(p, last, s, n);
        break;
      }
      case 'V': {
        const CountedText* t = va_arg(args, const CountedText*);
        if (!t || !t->data) break;
        if (hex)
          p = PutHexBytes(p, last, reinterpret_cast<const unsigned char*>(t->data), t->len, hex == 2);
        else
          p = PutBytes(p, last, t->data, t->len);
        break;
      }
      // All three print 32 bits; 'i', 'L' and 'z' print 64. The integer conversions fetch a 64-bit
      // argument either way.
      case 'd':
      case 'D':
      case 'l':
        p = PutNumber(p, last, va_arg(args, uint64_t), false, isSigned, hex, width, fill);
        break;
      // With 'm' the width is that of the longest value: 11 for "-2147483648" here, 20 for
      // "-9223372036854775808" under 'i'.
      case 'A':
        p = PutNumber(p, last, va_arg(args, uint64_t), false, isSigned, hex, maxWidth ? 11 : width, fill);
        break;
      case 'i':
        p = PutNumber(p, last, va_arg(args, uint64_t), true, isSigned, hex, maxWidth ? 20 : width, fill);
        break;
      case 'L':
      case 'z':
        p = PutNumber(p, last, va_arg(args, uint64_t), true, isSigned, hex, width, fill);
        break;
      // These are signed even when 'u' is given; a hex flag still suppresses the sign.
      case 'O':
      case 'T':
        p = PutNumber(p, last, va_arg(args, uint64_t), true, true, hex, width, fill);
        break;
      case 'P':
        p = PutUnsigned(p, last, static_cast<uint32_t>(va_arg(args, uint64_t)), hex, width, fill);
        break;
      // Flags and width are ignored: a pointer is 16 upper-case hex digits with leading zeros.
      case 'p':
        p = PutUnsigned(p, last, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 2, 16, '0');
        break;
      case 'f':
        p = PutDouble(p, last, va_arg(args, double), frac, width, fill);
        break;
      // Puts a zero byte into the output and goes on, so the result may continue after it.
      case 'Z':
        *p++ = '\0';
        break;
      case 'N':
        *p++ = '\r';
        if (p < last) *p++ = '\n';
        break;
      // An unknown conversion prints its own character and takes no argument.
      default:
        *p++ = c;
        break;
    }
  }
  return p;
}

// Unlike mpu_snprintf, terminates the result. A full buffer loses its last byte to the terminator
// and last is returned: with 4 bytes, "abcd" becomes "abc" and returns last, while "abc" fits and
// returns buf + 3.
char* mpu_slprintf(char* buf, char* last, const char* fmt, ...) {
  if (!buf || !last || last <= buf) return buf;
  va_list args;
  va_start(args, fmt);
  char* p = mpu_vslprintf(buf, last, fmt, args);
  va_end(args);
  if (p >= last) {
    last[-1] = '\0';
    return last;
  }
  *p = '\0';
  return p;
}

// The result is not terminated; callers must use the returned end pointer to know its length.
char* mpu_snprintf(char* buf, size_t len, const char* fmt, ...) {
  if (!buf || len == 0) return buf;
  va_list args;
  va_start(args, fmt);
  char* p = mpu_vslprintf(buf, buf + len, fmt, args);
  va_end(args);
  return p;
}

// ---- error record -----------------------------------------------------------------------------

namespace {

// Length of the longest prefix of s[0, n) that does not end inside a UTF-8 sequence.
size_t Utf8Cut(const char* s, size_t n) {
  if (n == 0) return 0;
  // Walk back over at most 3 continuation bytes to the lead byte of the last character.
  size_t i = n;
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return n;  // only continuation bytes: not UTF-8, keep the bytes
  unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = 1;
  if (lead >= 0xF0)
    need = 4;
  else if (lead >= 0xE0)
    need = 3;
  else if (lead >= 0xC0)
    need = 2;
  else
    return n;  // last character is ASCII (back must be 0 then, or stray continuations)
  // Compares the bytes present with the length the lead byte announces. For "a" followed by E2 82,
  // two of three bytes are there, so the cut falls before E2 and 1 is returned.
  size_t have = back + 1;
  return have >= need ? n : i - 1;
}

void WriteMsg(MRERRINF* err, const char* fmt, va_list args) {
  // A text without directives is itself (a query's failure on every call: no formatting).
  if (!std::strchr(fmt, '%')) {
    const size_t n = std::strlen(fmt);
    const size_t keep = n < sizeof(err->msg) ? n : Utf8Cut(fmt, sizeof(err->msg) - 1);
    std::memcpy(err->msg, fmt, keep);
    err->msg[keep] = '\0';
    return;
  }
  // vsnprintf returns the length the full text would have had, so a result of at least the buffer
  // size means it was cut, perhaps inside a character.
  int n = std::vsnprintf(err->msg, sizeof(err->msg), fmt, args);
  if (n < 0) {
    err->msg[0] = '\0';
    return;
  }
  if (static_cast<size_t>(n) >= sizeof(err->msg)) {
    size_t keep = Utf8Cut(err->msg, sizeof(err->msg) - 1);
    err->msg[keep] = '\0';
  }
}

}  // namespace

// Replaces both code and text; MrErrorText below leaves the code as it is.
void MrError(MRERRINF* err, int32_t code, const char* fmt, ...) {
  if (!err) return;
  err->code = code;
  va_list args;
  va_start(args, fmt);
  WriteMsg(err, fmt, args);
  va_end(args);
}

void MrErrorText(MRERRINF* err, const char* fmt, ...) {
  if (!err) return;
  va_list args;
  va_start(args, fmt);
  WriteMsg(err, fmt, args);
  va_end(args);
}

// Collects warnings in one record, one per line. A code of 0 or below becomes 1 and its text is
// replaced; with a positive code, the code stays and the warning is appended or counted.
void MrWarning(MRERRINF* err, const char* fmt, ...) {
  if (!err) return;
  // Formatting into a separate record lets the arguments point into err->msg, which is changed
  // only afterwards.
  MRERRINF line{};
  va_list args;
  va_start(args, fmt);
  WriteMsg(&line, fmt, args);
  va_end(args);
  if (err->code <= 0) {
    err->code = 1;
    std::memcpy(err->msg, line.msg, std::strlen(line.msg) + 1);
    return;
  }
  // The warnings kept so far, and the count of those only counted.
  std::string text(err->msg, strnlen(err->msg, sizeof(err->msg)));
  long more = 0;
  const size_t lastBreak = text.rfind('\n');
  const std::string last = lastBreak == std::string::npos ? text : text.substr(lastBreak + 1);
  // A count line from an earlier call is taken off and its number kept, so that it can be written
  // again at the end. It counts as one only after a line break, so a first warning that looks like
  // it is kept as text.
  if (std::sscanf(last.c_str(), "(and %ld more warnings)", &more) == 1 && lastBreak != std::string::npos) {
    text.resize(lastBreak);
  } else {
    more = 0;
  }
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // Room for the new line and a count line after it.
  constexpr size_t kCountRoom = 40;
  const std::string added = text + "\n" + line.msg;
  // Once a warning has been counted instead of kept, later ones are only counted too, even if they
  // would fit. With the lines used up, the next two calls end the text with "(and 1 more
  // warnings)" and then "(and 2 more warnings)".
  if (more == 0 && lines < static_cast<size_t>(kMrWarningLines) && added.size() + kCountRoom < sizeof(err->msg)) {
    text = added;
  } else {
    ++more;
  }
  if (more > 0) text += "\n(and " + std::to_string(more) + " more warnings)";
  const size_t keep = text.size() < sizeof(err->msg) ? text.size() : Utf8Cut(text.data(), sizeof(err->msg) - 1);
  std::memcpy(err->msg, text.data(), keep);
  err->msg[keep] = '\0';
}

void MrClear(MRERRINF* err) {
  if (!err) return;
  err->code = 0;
  err->msg[0] = '\0';
}

// ---- strings ----------------------------------------------------------------------------------

size_t mpu_strnlen(const char* text, size_t n) {
  if (!text) return 0;
  size_t i = 0;
  while (i < n && text[i]) ++i;
  return i;
}

// Returns the position of the terminator, so that calls can be chained. It cuts at a byte, not at
// a character: "hello" into 4 bytes gives "hel". MrCopyText is the variant that keeps UTF-8
// characters whole.
char* mpu_cpystrn(char* dst, size_t dstSize, const char* src, size_t srcLen) {
  if (!dst || dstSize == 0) return dst;
  size_t n = std::min(srcLen, dstSize - 1);
  size_t i = 0;
  if (src) {
    for (; i < n; ++i) {
      dst[i] = src[i];
      if (!src[i]) return dst + i;
    }
  }
  dst[i] = '\0';
  return dst + i;
}

// The scan ends before the terminator, so searching for '\0' gives null.
const char* mpu_strlchr(const char* text, char c, size_t n) {
  if (!text) return nullptr;
  for (size_t i = 0; i < n && text[i]; ++i)
    if (text[i] == c) return text + i;
  return nullptr;
}

// An empty or null pattern matches at the start. patLen bounds the pattern, which needs no
// terminator.
const char* mpu_strnstr(const char* text, size_t textLen, const char* pat, size_t patLen) {
  if (!text) return nullptr;
  if (patLen == 0 || !pat) return text;
  size_t len = mpu_strnlen(text, textLen);
  if (patLen > len) return nullptr;
  for (size_t i = 0; i + patLen <= len; ++i)
    if (std::memcmp(text + i, pat, patLen) == 0) return text + i;
  return nullptr;
}

// Orders by unsigned bytes, and a prefix comes before the longer text: "ab" against "abc" gives
// -1.
int mpu_memn2cmp(const void* a, size_t aLen, const void* b, size_t bLen) {
  size_t n = std::min(aLen, bLen);
  int r = n ? std::memcmp(a, b, n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  if (aLen == bLen) return 0;
  return aLen < bLen ? -1 : 1;
}

// Gives 0 when a starts with b. A shorter a gives -1 whatever its bytes, so "z" against "ab" is -1
// and the result is no sort order.
int mpu_strncmp_prefix(const char* a, size_t aLen, const char* b, size_t bLen) {
  if (aLen < bLen) return -1;
  int r = bLen ? std::memcmp(a, b, bLen) : 0;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

size_t MrCopyText(char* dst, size_t dstSize, const char* src, size_t srcLen) {
  if (!dst || dstSize == 0) return 0;
  size_t n = src ? mpu_strnlen(src, std::min(srcLen, dstSize - 1)) : 0;
  // Trims only when the source really goes on past the room. The test n < srcLen comes first
  // because src[n] may be read only then. Copying "ab" plus a three-byte character into 4 bytes
  // first gives n = 3, then 2.
  bool cut = src && n < srcLen && n == dstSize - 1 && src[n] != '\0';
  if (cut) n = Utf8Cut(src, n);
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

size_t MrCopyText(char* dst, size_t dstSize, const char* src) {
  return MrCopyText(dst, dstSize, src, src ? std::strlen(src) : 0);
}

// ---- directory listing ------------------------------------------------------------------------

struct MpuDir {
  // Name and kind, 1 for a directory and 2 for anything else; next is the index of the entry
  // handed out next.
  std::vector<std::pair<std::string, int>> entries;
  size_t next = 0;
};

namespace {

bool ValidUtf8(const unsigned char* s) {
  while (*s) {
    unsigned c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    int n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0/C1) or above F4
    }
    for (int i = 1; i <= n; ++i) {
      // The terminator fails this test too, so a sequence cut off by the end of the text is
      // refused without reading past it.
      if ((s[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Refuses values written with more bytes than they need, such as E0 80 80, and values above
    // the Unicode range.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF) return false;
    // Surrogate halves are not characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    s += n + 1;
  }
  return true;
}

// Components after the first: one ending in "." or " " after other characters (not made of dots
// only), or holding ":" followed by a character other than a separator, is refused.
bool PathComponentsOk(const std::string& path) {
  size_t start = path.find_first_of("/\\");
  if (start == std::string::npos) return true;
  // start stands on a separator in each round. "/a/b." and "/a:b" are refused, while "/a/.." and
  // "/a:" pass.
  while (start < path.size()) {
    size_t end = path.find_first_of("/\\", start + 1);
    if (end == std::string::npos) end = path.size();
    std::string comp = path.substr(start + 1, end - start - 1);
    if (!comp.empty()) {
      bool dotsOnly = comp.find_first_not_of('.') == std::string::npos;
      char lastc = comp.back();
      if (!dotsOnly && comp.size() > 1 && (lastc == '.' || lastc == ' ')) return false;
      size_t colon = comp.find(':');
      if (colon != std::string::npos && colon + 1 < comp.size()) return false;
    }
    start = end;
  }
  return true;
}

}  // namespace

// Returns null with errno set on failure. The caller owns the result and must release it with
// mpu_close_dir.
MpuDir* mpu_open_dir(const char* path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  if (!ValidUtf8(reinterpret_cast<const unsigned char*>(path))) {
    errno = EILSEQ;
    return nullptr;
  }
  std::string p(path);
  if (!PathComponentsOk(p)) {
    errno = ENOENT;
    return nullptr;
  }
  DIR* d = opendir(p.empty() ? "." : p.c_str());
  if (!d) return nullptr;
  auto* dir = new (std::nothrow) MpuDir;
  if (!dir) {
    closedir(d);
    errno = ENOMEM;
    return nullptr;
  }
  while (struct dirent* e = readdir(d)) {
    int kind = 2;
    if (e->d_type == DT_DIR) {
      kind = 1;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      std::string full = p + "/" + e->d_name;
      if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) kind = 1;
    }
    dir->entries.emplace_back(e->d_name, kind);
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the listing repeatable. "." and ".." are not
  // filtered out.
  std::sort(dir->entries.begin(), dir->entries.end());
  return dir;
}

// Returns 0 with an entry, or 404 at the end, for a null dir and for a name that is not valid
// UTF-8. The name belongs to dir and is valid until mpu_close_dir. Each output pointer may be
// null.
int mpu_read_dir(MpuDir* dir, const char** name, size_t* nameLength, int* kind) {
  if (!dir || dir->next >= dir->entries.size()) return 404;
  const auto& e = dir->entries[dir->next++];
  if (!ValidUtf8(reinterpret_cast<const unsigned char*>(e.first.c_str()))) return 404;
  if (name) *name = e.first.c_str();
  if (nameLength) *nameLength = e.first.size();
  if (kind) *kind = e.second;
  return 0;
}

void mpu_close_dir(MpuDir* dir) { delete dir; }

// Takes printf directives, not those of mpu_vslprintf. The flush makes the text appear at once
// even when stdout is a pipe or file.
void PrintMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::fflush(stdout);
}
