#include "helper/helper.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

std::string GetExeDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return std::string();
  return path.substr(0, cut);
}

std::string GenerateUUID() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (very old kernel): fall back to the random device.
      std::random_device rd;
      for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(rd());
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0, nib = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    unsigned v = (bytes[nib / 2] >> ((nib % 2) ? 0 : 4)) & 0xF;
    ++nib;
    if (i == 12) v = 4;                 // version
    if (i == 16) v = 8 | (v & 0x3);     // variant: 8, 9, a or b
    out.push_back(kHex[v]);
  }
  return out;
}
