// Test hooks of the trade-matching stand-in (see test_hooks.h): the counting of answers alive,
// the forced answers and the exported functions that set and read them, and the trade object's
// members behind FILLWORKS_RECORD, FILLWORKS_EVENT_THREAD, FILLWORKS_SCRIPT and
// FILLWORKS_ZERO_ASSETS.
#include "test_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "trade_object.h"

namespace fillworks {

namespace {

// Test hooks of the stand-in, process-wide: answers alive now, and answers forced per function.
//
// Answers alive are counted per thread: answers made and answers gone, each counter written by its
// own thread only, so counting costs no locked instruction (fill events are made by the thousand
// and go on the engine thread, where a locked instruction per event waits for every store before
// it). The counters are summed when asked for; each thread's block stays for the process's life
// (a thread that made answers may end before they go).
struct alignas(64) AnswerCounts {
  std::atomic<int64_t> made{0};
  std::atomic<int64_t> gone{0};
};
std::mutex g_answerCountsMu;
std::vector<AnswerCounts*> g_answerCounts;

AnswerCounts& ThreadAnswerCounts() {
  thread_local AnswerCounts* mine = nullptr;
  if (mine == nullptr) {
    auto* fresh = new AnswerCounts;
    std::lock_guard<std::mutex> lock(g_answerCountsMu);
    g_answerCounts.push_back(fresh);
    mine = fresh;
  }
  return *mine;
}

void CountUp(std::atomic<int64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

struct Forced {
  int64_t itemSize = -1;  // < 0: the answer's own
  int64_t bytes = -1;     // < 0: the answer's own
  int32_t errNo = 0;
};
std::mutex g_forcedMu;
std::map<std::string, Forced> g_forced;

}  // namespace

CountedMessage::CountedMessage() { CountUp(ThreadAnswerCounts().made); }
CountedMessage::~CountedMessage() { CountUp(ThreadAnswerCounts().gone); }

int64_t LiveAnswers() {
  std::lock_guard<std::mutex> lock(g_answerCountsMu);
  int64_t live = 0;
  for (const AnswerCounts* c : g_answerCounts)
    live += c->made.load(std::memory_order_relaxed) - c->gone.load(std::memory_order_relaxed);
  return live;
}

bool AnyForcedAnswer() {
  std::lock_guard<std::mutex> forced(g_forcedMu);
  return !g_forced.empty();
}

void TradeObject::ReadTestSwitches() {
  if (const char* p = std::getenv("FILLWORKS_RECORD"); p && *p) recordPath_ = p;
  if (const char* p = std::getenv("FILLWORKS_EVENT_THREAD"); p && std::strcmp(p, "1") == 0)
    ownThread_ = true;
  if (const char* p = std::getenv("FILLWORKS_SCRIPT"); p && *p) LoadScript(p);
  if (const char* p = std::getenv("FILLWORKS_ZERO_ASSETS"); p && *p) LoadZeroAssetDays(p);
}

void TradeObject::Record(const std::string& func, IRPCMessage* request) {
  if (recordPath_.empty()) return;
  FILE* f = std::fopen(recordPath_.c_str(), "a");
  if (!f) return;
  const uint64_t size = request ? request->Size() : 0;
  const auto* data = request ? static_cast<const unsigned char*>(request->Data()) : nullptr;
  std::fprintf(f, "%s size=%llu item=%llu ", func.c_str(), static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(request ? request->GetItemSize() : 0));
  for (uint64_t i = 0; data && i < size; ++i) std::fprintf(f, "%02x", data[i]);
  std::fputc('\n', f);
  std::fclose(f);
}

void TradeObject::LoadScript(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty() || s[0] == '#') continue;
    Scripted a;
    if (s[0] == '*') {
      a.repeat = true;
      s.erase(0, 1);
    }
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t bar; (bar = s.find('|', from)) != std::string::npos; from = bar + 1)
      parts.push_back(s.substr(from, bar - from));
    parts.push_back(s.substr(from));
    parts.resize(std::max<size_t>(parts.size(), 4));
    a.count = parts[0];
    a.text = parts[1];
    a.next = parts[2];
    a.status = parts[3];
    int64_t size = 0;
    if (parts.size() > 4 && Integer(parts[4], &size) && size >= 0 && size <= 4096)
      a.size = static_cast<size_t>(size);
    script_.push_back(a);
  }
  std::fclose(f);
}

IRPCMessage* TradeObject::ScriptedNotice(int64_t t) {
  Scripted a = script_.front();
  if (!a.repeat) script_.pop_front();
  std::vector<char> buf(std::max(a.size, kNoticeAnsSize), '\0');
  auto put = [&](size_t at, size_t width, const std::string& text) {
    std::memcpy(&buf[at], text.data(), std::min(text.size(), width - 1));
  };
  int64_t next = 0;
  if (!a.next.empty() && a.next[0] == 'T') {
    int64_t delta = 0;
    if (a.next.size() > 1) Integer(a.next.substr(a.next[1] == '+' ? 2 : 1), &delta);
    next = t + delta;
  } else {
    Integer(a.next, &next);
  }
  put(65, 17, a.count);
  put(82, 176, a.text);
  put(258, 68, a.next.empty() ? "" : std::to_string(next));
  put(326 + offsetof(TradeErrorS, status), 9, a.status);
  return Answer("TradeTimeNoticeB", buf.data(), a.size, a.size);
}

IRPCMessage* TradeObject::ForceAnswer(const std::string& func, IRPCMessage* answer) {
  Forced f;
  {
    std::lock_guard<std::mutex> lock(g_forcedMu);
    const auto it = g_forced.find(func);
    if (it == g_forced.end()) return answer;
    f = it->second;
  }
  const uint64_t own = answer && answer->Data() ? answer->Size() : 0;
  const uint64_t bytes = f.bytes < 0 ? own : static_cast<uint64_t>(f.bytes);
  std::vector<char> data(bytes, '\0');
  if (own) std::memcpy(data.data(), answer->Data(), std::min(own, bytes));
  const uint64_t item =
      f.itemSize < 0 ? (answer ? answer->GetItemSize() : 0) : static_cast<uint64_t>(f.itemSize);
  auto* m = new CountedMessage();
  m->SetFuncName(func.c_str());
  if (bytes) m->SetData(data.data(), bytes, item, true);
  if (f.errNo) m->SetErrNO(f.errNo, "fillworks: forced error");
  if (answer) answer->Release();
  return m;
}

void TradeObject::LoadZeroAssetDays(const char* list) {
  std::string text(list);
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    int64_t s = 0;
    if (Integer(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from),
                &s))
      zeroAssetDays_.insert(ChinaDay(s * 1000));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
}

// Test hooks: the answers of func from now on get itemSize, bytes (each < 0: the answer's own) and
// error number errNo; a null func clears every forced answer.
extern "C" __attribute__((visibility("default"))) void FillworksForceAnswer(const char* func,
                                                                            int64_t itemSize,
                                                                            int64_t bytes,
                                                                            int32_t errNo) {
  std::lock_guard<std::mutex> lock(g_forcedMu);
  if (!func) {
    g_forced.clear();
    return;
  }
  g_forced[func] = Forced{itemSize, std::min<int64_t>(bytes, 1 << 24), errNo};
}

// Test hook: the stand-in's answers (and events) not yet released.
extern "C" __attribute__((visibility("default"))) int64_t FillworksLiveAnswers() {
  return LiveAnswers();
}

}  // namespace fillworks
