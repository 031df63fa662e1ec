// The data-center stand-in's test switches (test-only: part of the hook library the tests load,
// qmx_standin_hooks; README.md, "Test switches"), read from the environment on every request, so
// a test may change them between calls of one process:
//
//   DATACENTER_RECORD=path     appends one line per request to path:
//                                FUNC type=T item=M size=N params=P data=HEX
//                              P is "NAME=VALUE" pairs joined by "&" in the message's name order,
//                              with every byte outside [A-Za-z0-9@_./:-] written as %XX; HEX is
//                              the request body.
//   DATACENTER_FORCE=ITEM,BYTES[,HEX]
//                              every answer is rewritten to item size ITEM and BYTES bytes of data:
//                              HEX repeated when given, else the answer's own bytes, cut or
//                              zero-padded to BYTES. Error number and text stay.
//   DATACENTER_FORCE_FUNC=name only answers of that function are rewritten.
//   DATACENTER_PAUSE=FUNC:DIR  the request of FUNC that makes the file DIR/paused (the first),
//                              once answered and rewritten, writes FUNC there and waits until
//                              DIR/go exists (at most 60 s); later requests go on (hook_pause.h):
//                              one call in progress inside the data center for as long as a test
//                              needs it.
//   DATACENTER_WATCHED=path    the store's watcher thread appends a line "N" to path each time it
//                              has read and counted change events of the store (N: its count):
//                              a test that changed the store waits for a new line, after which the
//                              next engine instant sees the change.
//
// Nothing is recorded, rewritten or held when the variables are unset or empty; a malformed
// DATACENTER_FORCE rewrites nothing.
#include "../test_hooks.h"
#include "../../hook_pause.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/rpc_interface.h"

namespace dchooks {

namespace {


std::mutex recordMu;

void Escaped(std::string* out, const char* s, size_t n) {
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("@_./:-", c)) {
      if (c != 0) {
        out->push_back(static_cast<char>(c));
        continue;
      }
    }
    out->push_back('%');
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
  }
}

bool Number(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 12) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint64_t kMaxForcedBytes = 1ull << 24;  // a test's answer, not a store

}  // namespace

void RecordRequest(const char* func, IRPCMessage* request) {
  try {
    const char* path = std::getenv("DATACENTER_RECORD");
    if (!path || !*path) return;
    std::string line = func ? func : "";
    const uint64_t size = request ? request->Size() : 0;
    const auto* data = request ? static_cast<const unsigned char*>(request->Data()) : nullptr;
    line += " type=" + std::to_string(request ? request->MsgType() : 0);
    line += " item=" + std::to_string(request ? request->GetItemSize() : 0);
    line += " size=" + std::to_string(size);
    line += " params=";
    if (request) {
      void* it = request->ParamIter();
      bool first = true;
      for (void* p = it; p; p = request->ParamNext(p)) {
        size_t nameLen = 0, valueLen = 0;
        const char* value = nullptr;
        const char* name = request->ParamItem(p, &nameLen, &value, &valueLen);
        if (!name) break;
        if (!first) line += '&';
        first = false;
        Escaped(&line, name, nameLen);
        line += '=';
        if (value) Escaped(&line, value, valueLen);
      }
      if (it) request->ParamIterRelease(it);
    }
    line += " data=";
    static const char* kHex = "0123456789abcdef";
    for (uint64_t i = 0; data && i < size; ++i) {
      line.push_back(kHex[data[i] >> 4]);
      line.push_back(kHex[data[i] & 15]);
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(recordMu);
    if (FILE* f = std::fopen(path, "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  } catch (...) {
  }
}

IRPCMessage* ForceAnswer(const char* func, IRPCMessage* answer) {
  try {
    const char* spec = std::getenv("DATACENTER_FORCE");
    if (!answer || !spec || !*spec) return answer;
    const char* only = std::getenv("DATACENTER_FORCE_FUNC");
    if (only && *only && (!func || std::strcmp(only, func) != 0)) return answer;
    std::vector<std::string> parts;
    std::string s(spec);
    for (size_t from = 0;;) {
      const size_t comma = s.find(',', from);
      parts.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    uint64_t item = 0, bytes = 0;
    if (parts.size() < 2 || parts.size() > 3 || !Number(parts[0], &item) || !Number(parts[1], &bytes) ||
        bytes > kMaxForcedBytes)
      return answer;
    std::vector<unsigned char> pattern;
    if (parts.size() == 3) {
      const std::string& hex = parts[2];
      if (hex.empty() || hex.size() % 2) return answer;
      for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return answer;
        pattern.push_back(static_cast<unsigned char>(hi * 16 + lo));
      }
    }
    std::vector<unsigned char> body(bytes, 0);
    if (!pattern.empty()) {
      for (uint64_t i = 0; i < bytes; ++i) body[i] = pattern[i % pattern.size()];
    } else if (const auto* own = static_cast<const unsigned char*>(answer->Data()); own && bytes > 0) {
      std::memcpy(body.data(), own, static_cast<size_t>(std::min<uint64_t>(bytes, answer->Size())));
    }
    answer->SetData(body.data(), bytes, item, true);
  } catch (...) {
  }
  return answer;
}

void PauseAnswered(const char* func) {
  try {
    standin_hooks::PauseSwitch pause;
    if (pause.Read(std::getenv("DATACENTER_PAUSE"))) pause.Hold(func, true);
  } catch (...) {
  }
}

void MarkWatched(uint64_t changes) {
  try {
    const char* path = std::getenv("DATACENTER_WATCHED");
    if (!path || !*path) return;
    const std::string line = std::to_string(changes) + "\n";
    std::lock_guard<std::mutex> lock(recordMu);
    if (FILE* f = std::fopen(path, "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  } catch (...) {
  }
}

}  // namespace dchooks

extern "C" __attribute__((visibility("default"))) const DatacenterTestHooks* qmx_datacenter_test_hooks() {
  static const DatacenterTestHooks hooks{dchooks::RecordRequest, dchooks::ForceAnswer,
                                         dchooks::PauseAnswered, dchooks::MarkWatched};
  return &hooks;
}
