// The trade-matching stand-in's test switches (test-only: part of the hook library the tests load,
// qmx_standin_hooks; README.md, "Test switches"). A trade object takes them from the environment
// when it is made:
//
//   FILLWORKS_RECORD=path        appends one line per request: FUNC size=N item=M HEX
//   FILLWORKS_SCRIPT=path        "TradeTimeNoticeB" answers from lines COUNT|TEXT|NEXT|STATUS[|SIZE]
//                                (NEXT "T", "T+ms", "T-ms" or a number; a line starting with "*"
//                                is answered for ever)
//   FILLWORKS_ZERO_ASSETS=S,...  the China days starting at these seconds: the asset query answers 0
//   FILLWORKS_EVENT_THREAD=1     events go out from a thread of the stand-in
//   FILLWORKS_PAUSE=FUNC:DIR     a request FUNC, answered and with the books' lock let go, adds a
//                                line to the file DIR/paused and waits there until DIR/go exists
//                                (at most 60 s): a call in progress inside the trade object for as
//                                long as a test needs it
//
// and two exported functions act on the whole process: FillworksForceAnswer (the answers of a
// function rewritten) and FillworksLiveAnswers (the stand-in's answers not yet released).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/china_time.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"
#include "../test_hooks.h"
#include "../../hook_pause.h"

namespace fillworks_hooks {

namespace {

constexpr size_t kNoticeAnswerSize = 675;  // the stand-in's notice answer (answers.h)

// Answers alive are counted per thread: answers made and answers gone, each counter written by its
// own thread only, so counting costs no locked instruction (fill events are made by the thousand
// and go on the engine thread). The counters are summed when asked for; each thread's block stays
// for the process's life (a thread that made answers may end before they go).
struct alignas(64) AnswerCounts {
  std::atomic<int64_t> made{0};
  std::atomic<int64_t> gone{0};
};
std::mutex g_answerCountsMu;
// Never destroyed: the blocks stay reachable until the process ends.
std::vector<AnswerCounts*>& AllAnswerCounts() {
  static auto* all = new std::vector<AnswerCounts*>;
  return *all;
}

AnswerCounts& ThreadAnswerCounts() {
  thread_local AnswerCounts* mine = nullptr;
  if (mine == nullptr) {
    auto* fresh = new AnswerCounts;
    std::lock_guard<std::mutex> lock(g_answerCountsMu);
    AllAnswerCounts().push_back(fresh);
    mine = fresh;
  }
  return *mine;
}

void Counted(int delta) {
  std::atomic<int64_t>& c = delta > 0 ? ThreadAnswerCounts().made : ThreadAnswerCounts().gone;
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// An answer the hooks make, counted like the stand-in's own.
class HookAnswer final : public RPCMessage {
 public:
  HookAnswer() { Counted(1); }
  ~HookAnswer() override { Counted(-1); }
};

struct Forced {
  int64_t itemSize = -1;  // < 0: the answer's own
  int64_t bytes = -1;     // < 0: the answer's own
  int32_t errNo = 0;
};
std::mutex g_forcedMu;
std::map<std::string, Forced> g_forced;

struct Scripted {
  bool repeat = false;
  std::string count, text, next, status;
  size_t size = kNoticeAnswerSize;
};

// One trade object's switches.
struct State {
  std::string recordPath;
  bool eventThread = false;
  standin_hooks::PauseSwitch pause;  // FILLWORKS_PAUSE
  std::deque<Scripted> script;
  std::set<int64_t> zeroAssetDays;
};

bool ReadInteger(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || *end) return false;
  *out = v;
  return true;
}

int64_t ChinaDayOfSeconds(int64_t s) {
  return plat::FloorDiv(s + 8 * 3600, 86400);
}

void LoadScript(const char* path, std::deque<Scripted>* script) {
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
    if (parts.size() > 4 && ReadInteger(parts[4], &size) && size >= 0 && size <= 4096)
      a.size = static_cast<size_t>(size);
    script->push_back(a);
  }
  std::fclose(f);
}

void* Open() {
  try {
    auto state = std::make_unique<State>();
    bool any = false;
    if (const char* p = std::getenv("FILLWORKS_RECORD"); p && *p) {
      state->recordPath = p;
      any = true;
    }
    if (const char* p = std::getenv("FILLWORKS_EVENT_THREAD"); p && std::strcmp(p, "1") == 0) {
      state->eventThread = true;
      any = true;
    }
    if (state->pause.Read(std::getenv("FILLWORKS_PAUSE"))) any = true;
    if (const char* p = std::getenv("FILLWORKS_SCRIPT"); p && *p) {
      LoadScript(p, &state->script);
      any = true;
    }
    if (const char* p = std::getenv("FILLWORKS_ZERO_ASSETS"); p && *p) {
      const std::string text(p);
      for (size_t from = 0;;) {
        const size_t comma = text.find(',', from);
        int64_t s = 0;
        if (ReadInteger(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), &s))
          state->zeroAssetDays.insert(ChinaDayOfSeconds(s));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      any = true;
    }
    return any ? state.release() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void Close(void* state) { delete static_cast<State*>(state); }

bool EventThread(const void* state) { return static_cast<const State*>(state)->eventThread; }

const char* RecordPath(const void* state) {
  const auto* s = static_cast<const State*>(state);
  return s->recordPath.empty() ? nullptr : s->recordPath.c_str();
}

void Record(void* state, const char* func, IRPCMessage* request) {
  const char* path = RecordPath(state);
  if (!path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  const uint64_t size = request ? request->Size() : 0;
  const auto* data = request ? static_cast<const unsigned char*>(request->Data()) : nullptr;
  std::fprintf(f, "%s size=%llu item=%llu ", func ? func : "", static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(request ? request->GetItemSize() : 0));
  for (uint64_t i = 0; data && i < size; ++i) std::fprintf(f, "%02x", data[i]);
  std::fputc('\n', f);
  std::fclose(f);
}

void Pause(const void* state, const char* func) {
  static_cast<const State*>(state)->pause.Hold(func, false);
}

bool AnyScripted(const void* state) { return !static_cast<const State*>(state)->script.empty(); }

IRPCMessage* ScriptedNotice(void* state, int64_t t) {
  try {
    auto& script = static_cast<State*>(state)->script;
    if (script.empty()) return nullptr;
    Scripted a = script.front();
    if (!a.repeat) script.pop_front();
    std::vector<char> buf(std::max(a.size, kNoticeAnswerSize), '\0');
    auto put = [&](size_t at, size_t width, const std::string& text) {
      std::memcpy(&buf[at], text.data(), std::min(text.size(), width - 1));
    };
    int64_t next = 0;
    if (!a.next.empty() && a.next[0] == 'T') {
      int64_t delta = 0;
      if (a.next.size() > 1) ReadInteger(a.next.substr(a.next[1] == '+' ? 2 : 1), &delta);
      next = t + delta;
    } else {
      ReadInteger(a.next, &next);
    }
    put(65, 17, a.count);
    put(82, 176, a.text);
    put(258, 68, a.next.empty() ? "" : std::to_string(next));
    put(326 + offsetof(TradeErrorS, status), 9, a.status);
    auto* m = new HookAnswer();
    m->SetFuncName("TradeTimeNoticeB");
    if (a.size) m->SetData(buf.data(), a.size, a.size, true);
    return m;
  } catch (...) {
    return nullptr;
  }
}

bool ZeroAssets(const void* state, int64_t chinaDay) {
  return static_cast<const State*>(state)->zeroAssetDays.count(chinaDay) != 0;
}

bool AnyForced() {
  std::lock_guard<std::mutex> lock(g_forcedMu);
  return !g_forced.empty();
}

// The answer's bytes cut or zero-padded to the forced byte count, with the forced item size and
// error number.
IRPCMessage* Force(const char* func, IRPCMessage* answer) {
  try {
    Forced f;
    {
      std::lock_guard<std::mutex> lock(g_forcedMu);
      const auto it = g_forced.find(func ? func : "");
      if (it == g_forced.end()) return answer;
      f = it->second;
    }
    const uint64_t own = answer && answer->Data() ? answer->Size() : 0;
    const uint64_t bytes = f.bytes < 0 ? own : static_cast<uint64_t>(f.bytes);
    std::vector<char> data(bytes, '\0');
    if (own) std::memcpy(data.data(), answer->Data(), std::min(own, bytes));
    const uint64_t item =
        f.itemSize < 0 ? (answer ? answer->GetItemSize() : 0) : static_cast<uint64_t>(f.itemSize);
    auto* m = new HookAnswer();
    m->SetFuncName(func);
    if (bytes) m->SetData(data.data(), bytes, item, true);
    if (f.errNo) m->SetErrNO(f.errNo, "fillworks: forced error");
    if (answer) answer->Release();
    return m;
  } catch (...) {
    return answer;
  }
}

}  // namespace

}  // namespace fillworks_hooks

extern "C" __attribute__((visibility("default"))) const FillworksTestHooks* qmx_fillworks_test_hooks() {
  using namespace fillworks_hooks;
  static const FillworksTestHooks hooks{Open,           Close,      EventThread, RecordPath,
                                        Record,         AnyScripted, ScriptedNotice, ZeroAssets,
                                        AnyForced,      Force,      Counted,     Pause};
  return &hooks;
}

// The answers of func from now on get itemSize, bytes (each < 0: the answer's own) and error
// number errNo; a null func clears every forced answer.
extern "C" __attribute__((visibility("default"))) void FillworksForceAnswer(const char* func, int64_t itemSize,
                                                                            int64_t bytes, int32_t errNo) {
  using namespace fillworks_hooks;
  std::lock_guard<std::mutex> lock(g_forcedMu);
  if (!func) {
    g_forced.clear();
    return;
  }
  g_forced[func] = Forced{itemSize, std::min<int64_t>(bytes, 1 << 24), errNo};
}

// The stand-in's answers (and events) not yet released.
extern "C" __attribute__((visibility("default"))) int64_t FillworksLiveAnswers() {
  using namespace fillworks_hooks;
  std::lock_guard<std::mutex> lock(g_answerCountsMu);
  int64_t live = 0;
  for (const AnswerCounts* c : AllAnswerCounts())
    live += c->made.load(std::memory_order_relaxed) - c->gone.load(std::memory_order_relaxed);
  return live;
}
