// Stand-in of the trade-matching module: libFillworks.so exporting CreateTradeApi. It keeps cash,
// positions and orders per (strategy id, backtest id) and fills pending orders at the first
// trade-time notice after their time, at the close of the last bar ended by then, which it asks
// for with "dc/bar" through the host's IRPC. Records and field meanings: standins/README.md.
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "helper/FixedField.h"
#include "helper/JsonReader.h"
#include "rpc/RPCMessage.h"
#include "snapshots.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"
#include "batch3.h"

namespace {

constexpr size_t kNoticeReqSize = 96;
constexpr size_t kNoticeAnsSize = 675;
constexpr int64_t kChinaOffset = 8 * 3600;
constexpr char kFillEvent[] = "TradeFillNotify";
// An order refused at the fill: its record with state "R" and the reason in the error text.
constexpr char kRefusalEvent[] = "TradeOrderRefused";

// Put of std::to_string(v)'s text, without building the string.
template <size_t N>
void PutInt(char (&field)[N], int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  Put(field, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

double Number(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  return (end == text.c_str() || errno == ERANGE || !std::isfinite(v)) ? 0 : v;
}

// A decimal integer (the whole zero-ended text, as strtoll reads it); false when text is not one.
bool Integer(const char* text, int64_t* out) {
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  *out = v;
  return true;
}

bool Integer(const std::string& text, int64_t* out) { return Integer(text.c_str(), out); }

// The text printf's "%.<digits>f" gives (std::to_chars' fixed form is defined as that text).
std::string Fixed(double v, int digits = 4) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
  }
  return std::string(buf, r.ptr);
}

// Put of Fixed(v, digits)'s text, without building the string.
template <size_t N>
void PutFixed(char (&field)[N], double v, int digits = 4) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) {
    Put(field, Fixed(v, digits));
    return;
  }
  Put(field, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Query times come in seconds or in milliseconds; milliseconds from here on.
int64_t ToMs(int64_t t) { return (t > 0 && t < 100000000000LL) ? t * 1000 : t; }

int64_t ChinaDay(int64_t ms) {
  const int64_t s = ms / 1000 + kChinaOffset;
  return s >= 0 ? s / 86400 : (s - 86399) / 86400;
}

void SetError(TradeErrorS* e, int code, std::string_view text) {
  PutInt(e->xErrorID, code);
  PutInt(e->rawErrorID, code);
  Put(e->text, text);
  Put(e->source, "fillworks");
  Put(e->status, code == 0 ? "S" : "E");
}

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

int64_t LiveAnswers() {
  std::lock_guard<std::mutex> lock(g_answerCountsMu);
  int64_t live = 0;
  for (const AnswerCounts* c : g_answerCounts)
    live += c->made.load(std::memory_order_relaxed) - c->gone.load(std::memory_order_relaxed);
  return live;
}

struct Forced {
  int64_t itemSize = -1;  // < 0: the answer's own
  int64_t bytes = -1;     // < 0: the answer's own
  int32_t errNo = 0;
};
std::mutex g_forcedMu;
std::map<std::string, Forced> g_forced;

// Every answer of the stand-in: counted while alive.
class CountedMessage final : public RPCMessage {
 public:
  CountedMessage() { CountUp(ThreadAnswerCounts().made); }
  ~CountedMessage() override { CountUp(ThreadAnswerCounts().gone); }
};

IRPCMessage* Answer(const std::string& func, const void* data, size_t size, size_t item) {
  // The data behind the message, in one allocation with it.
  auto* m = RPCMessage::NewWithRoom<CountedMessage>(size ? size + 1 : 0);
  m->SetFuncName(func.c_str());
  if (size) m->SetData(data, size, item, true);
  return m;
}

IRPCMessage* ErrorAnswer(const std::string& func, int code, const std::string& text) {
  TradeErrorS e{};
  SetError(&e, code, text);
  IRPCMessage* m = Answer(func, &e, sizeof e, sizeof e);
  if (code) m->SetErrNO(code, text.c_str());
  return m;
}

struct Fees {
  double openAmt = 0, openCount = 0, closeAmt = 0, closeCount = 0, stamp = 0, transfer = 0, minCommission = 0;
};

struct Position {
  int64_t qty = 0;
  int64_t boughtDay = -1;  // China day of the last buy
  int64_t boughtToday = 0;
  double cost = 0;  // total cost of the held quantity, fees included
  std::string market, fundType;
};

enum class OrderState { Pending, Filled, Lapsed, Refused, Cancelled };

struct Order {
  std::string id, code, barCode, market, fundType, side;
  bool buy = true;
  bool limit = false;
  double limitPrice = 0;
  int64_t qty = 0;
  int64_t timeMs = 0;
  OrderState state = OrderState::Pending;
  double price = 0, fee = 0, profit = 0;
  int64_t fillMs = 0;
  std::string note;
};

struct Account {
  std::string strategyId, backtestId;
  double cash = 0;
  std::map<std::string, Position> positions;  // by bar code
  std::vector<Order> orders;
  int64_t lastFillMs = 0;  // time of the latest fill
  std::map<int64_t, std::vector<size_t>> ordersByDay;  // China day of the order time -> its orders
  size_t firstMaybePending = 0;  // every order before this one is settled (filled, lapsed, refused, cancelled)
  // Per market (0 stocks, funds and bonds; 1 futures): the China day whose trading it ended, -1
  // while it trades. An order placed after the end on that day has no notice left to fill at.
  int64_t endedDay[2] = {-1, -1};
};

// One scripted answer of "TradeTimeNoticeB" (FILLWORKS_SCRIPT).
struct Scripted {
  bool repeat = false;
  std::string count, text, next, status;
  size_t size = kNoticeAnsSize;
};

class TradeObject final : public ITradeApi {
 public:
  TradeObject(IRPC* host, const char* json) : host_(host) {
    if (host_) host_->AddRef();
    rapidjson::Document doc;
    if (json && qmxjson::ReadJson(json, &doc) && doc.IsObject()) {
      const auto it = doc.FindMember("initial_cash");
      if (it != doc.MemberEnd()) {
        if (it->value.IsNumber()) initialCash_ = it->value.GetDouble();
        if (it->value.IsString()) initialCash_ = Number(it->value.GetString());
      }
      ReadSnapshotOptions(doc);
      ReadRunStartDay(doc);
    }
    if (const char* p = std::getenv("FILLWORKS_RECORD"); p && *p) recordPath_ = p;
    if (const char* p = std::getenv("FILLWORKS_EVENT_THREAD"); p && std::strcmp(p, "1") == 0) ownThread_ = true;
    if (const char* p = std::getenv("FILLWORKS_SCRIPT"); p && *p) LoadScript(p);
    if (const char* p = std::getenv("FILLWORKS_ZERO_ASSETS"); p && *p) LoadZeroAssetDays(p);
  }

  void Release() override {
    if (ref_.fetch_sub(1) == 1) {
      StopThread();
      delete this;
    }
  }
  void AddRef() override { ref_.fetch_add(1); }
  int SetParam(const char* name, const char* value) override {
    if (name && std::strcmp(name, kRuledeskDataPtr) == 0) mrHandle_ = MarketRuleHandleFromParam(value);
    return 0;
  }
  const char* GetParam(const char*) override { return ""; }

  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override {
    IRPCMessage* answer = InvokeSync(funcName, request);
    if (notify) {
      try {
        notify->Notify(nullptr, request, answer);
      } catch (...) {
      }
    }
    if (answer) answer->Release();
    return 0;
  }

  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override {
    if (funcName && std::strcmp(funcName, "TradeTimeNoticeB") == 0) {
      if (IRPCMessage* quiet = QuietNotice(request)) return quiet;
    }
    const std::string func = funcName ? funcName : "";
    std::vector<IRPCMessage*> events;
    IRPCMessage* answer = nullptr;
    try {
      std::lock_guard<std::mutex> lock(mu_);
      Record(func, request);
      answer = Dispatch(func, request, &events);
      answer = ForceAnswer(func, answer);
    } catch (...) {
      if (answer) answer->Release();
      answer = ErrorAnswer(func, -1, "fillworks: " + func + " failed");
    }
    Deliver(events);
    return answer;
  }

  void SetTradeNotify(IEventNotify* notify) override {
    if (!notify) StopThread();
    std::lock_guard<std::mutex> lock(sinkMu_);
    sink_ = notify;
  }

 private:
  ~TradeObject() {
    if (host_) host_->Release();
  }

  // ---- test hooks ----

  void Record(const std::string& func, IRPCMessage* request) {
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

  // Lines "COUNT|TEXT|NEXT|STATUS[|SIZE]", NEXT "T", "T+ms", "T-ms" or a number; a line starting
  // with "*" is answered for ever.
  void LoadScript(const char* path) {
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
      for (size_t bar; (bar = s.find('|', from)) != std::string::npos; from = bar + 1) parts.push_back(s.substr(from, bar - from));
      parts.push_back(s.substr(from));
      parts.resize(std::max<size_t>(parts.size(), 4));
      a.count = parts[0];
      a.text = parts[1];
      a.next = parts[2];
      a.status = parts[3];
      int64_t size = 0;
      if (parts.size() > 4 && Integer(parts[4], &size) && size >= 0 && size <= 4096) a.size = static_cast<size_t>(size);
      script_.push_back(a);
    }
    std::fclose(f);
  }

  IRPCMessage* ScriptedNotice(int64_t t) {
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

  // ---- events ----

  void Deliver(std::vector<IRPCMessage*>& events) {
    if (events.empty()) return;
    if (ownThread_) {
      {
        std::lock_guard<std::mutex> lock(queueMu_);
        for (IRPCMessage* e : events) queue_.push_back(e);
        if (!thread_.joinable()) {
          stop_ = false;
          thread_ = std::thread([this] { EventLoop(); });
        }
      }
      queueCv_.notify_one();
      return;
    }
    for (IRPCMessage* e : events) {
      Push(e);
      e->Release();
    }
  }

  void Push(IRPCMessage* event) {
    std::lock_guard<std::mutex> lock(sinkMu_);
    if (!sink_) return;
    try {
      sink_->OnEventNotify(event);
    } catch (...) {
    }
  }

  void EventLoop() {
    std::unique_lock<std::mutex> lock(queueMu_);
    std::deque<IRPCMessage*> batch;
    for (;;) {
      queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped and drained
      batch.swap(queue_);
      lock.unlock();
      {
        std::lock_guard<std::mutex> sinkLock(sinkMu_);
        for (IRPCMessage* e : batch) {
          if (sink_) {
            try {
              sink_->OnEventNotify(e);
            } catch (...) {
            }
          }
          e->Release();
        }
      }
      batch.clear();
      lock.lock();
    }
  }

  // Delivers what is queued, then ends the event thread.
  void StopThread() {
    {
      std::lock_guard<std::mutex> lock(queueMu_);
      stop_ = true;
    }
    queueCv_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // ---- requests ----

  // The request's records of R: false (nothing read) without data, with another item size than
  // the record size, or with a partial record at the end.
  template <class R>
  static bool Items(IRPCMessage* request, std::vector<R>* out) {
    if (!request || !request->Data() || request->Size() < sizeof(R)) return false;
    if (request->GetItemSize() != sizeof(R) || request->Size() % sizeof(R) != 0) return false;
    const auto* data = static_cast<const char*>(request->Data());
    for (uint64_t at = 0; at + sizeof(R) <= request->Size(); at += sizeof(R)) {
      R r;
      std::memcpy(&r, data + at, sizeof r);
      out->push_back(r);
    }
    return true;
  }

  Account& AccountOf(const std::string& strategyId, const std::string& backtestId) {
    auto [it, added] = accounts_.try_emplace(strategyId + '\n' + backtestId);
    if (added) {
      it->second.strategyId = strategyId;
      it->second.backtestId = backtestId;
      it->second.cash = initialCash_;
    }
    return it->second;
  }

  IRPCMessage* Dispatch(const std::string& func, IRPCMessage* request, std::vector<IRPCMessage*>* events) {
    if (func == "TradeInit") {
      std::vector<TradeInitReqS> r;
      if (!Items(request, &r)) return Short(func);
      Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
      const std::string refused = StartFromSnapshot(a, FieldText(r[0].startTime));
      return ErrorAnswer(func, refused.empty() ? 0 : -1, refused);
    }
    if (func == "TradeFeeAndAmtInit") return FeeInit(request);
    if (func == "TradeOrderBegin" || func == "TradeOrderEnd" || func == "TradeCancelAll") {
      std::vector<TradeMarketTimeReqS> r;
      if (!Items(request, &r)) return Short(func);
      Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
      const bool futures = FieldText(r[0].marketType) == "2";
      if (func == "TradeOrderBegin") a.endedDay[futures] = -1;
      if (func == "TradeOrderEnd") a.endedDay[futures] = ChinaDay(ToMs(r[0].reqTime));
      if (func != "TradeOrderBegin") {
        for (Order& o : a.orders)
          if (o.state == OrderState::Pending && (func == "TradeCancelAll" || (o.fundType == "2") == futures))
            o.state = func == "TradeCancelAll" ? OrderState::Cancelled : OrderState::Lapsed;
        // A day whose snapshot is not stored cannot be resumed from: the end answers an error.
        if (func == "TradeOrderEnd" && !SaveSnapshot(a, ChinaDay(ToMs(r[0].reqTime))))
          return ErrorAnswer(func, -1, "fillworks: account snapshot not saved: " + snapshots_.LastError());
      }
      return ErrorAnswer(func, 0, "");
    }
    if (func == "TradeCancel") {
      std::vector<TradeCancelReqS> r;
      if (!Items(request, &r)) return Short(func);
      Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
      for (Order& o : a.orders)
        if (o.id == FieldText(r[0].orderId) && o.state == OrderState::Pending) {
          o.state = OrderState::Cancelled;
          return ErrorAnswer(func, 0, "");
        }
      return ErrorAnswer(func, -1, "fillworks: no pending order " + FieldText(r[0].orderId));
    }
    if (func == "TradeOrderB" || func == "TradeOrderBat") return PlaceOrders(func, request);
    if (func == "TradeTimeNoticeB") return Notice(request, events);
    if (func == "TradeQryAssetsBForUser") return Assets(request);
    if (func == "TradeQryTakePositionBForUser") return Positions(request);
    if (func == "TradeQryCollentB") return OrdersOfDay(request);
    if (func == "TradeQryTakePositionB") return PositionTexts(request);
    if (func == "TradeEndSignal") return ErrorAnswer(func, 0, "");
    if (IRPCMessage* more = DispatchPythonFunctions(func, request)) return more;
    auto* m = new CountedMessage();
    m->SetFuncName(func.c_str());
    m->SetErrNO(-1, ("fillworks: function " + func + " is not served").c_str());
    return m;
  }

  static IRPCMessage* Short(const std::string& func) {
    auto* m = new CountedMessage();
    m->SetFuncName(func.c_str());
    m->SetErrNO(-1, ("fillworks: " + func + ": the request is not a whole number of records of its item size").c_str());
    return m;
  }

  IRPCMessage* FeeInit(IRPCMessage* request) {
    std::vector<TradeFeeAndAmtInitReqS> r;
    if (!Items(request, &r)) return Short("TradeFeeAndAmtInit");
    for (const auto& c : r) {
      Fees f;
      f.openAmt = Number(FieldText(c.securityOpenRateAmt));
      f.openCount = Number(FieldText(c.securityOpenRateCount));
      f.closeAmt = Number(FieldText(c.securityCloseRateAmt));
      f.closeCount = Number(FieldText(c.securityCloseRateCount));
      f.stamp = Number(FieldText(c.securityStampRate));
      f.transfer = Number(FieldText(c.securityTransferRate));
      f.minCommission = Number(FieldText(c.minCommission));
      const std::string cls = FieldText(c.field193), market = FieldText(c.field202);
      if (!cls.empty() && !market.empty()) fees_[cls + '\n' + market] = f;
    }
    return ErrorAnswer("TradeFeeAndAmtInit", 0, "");
  }

  // The code as the bar store names it: "sh600000" from "600000" and market "sh" (or "SH").
  static std::string BarCode(const std::string& code, const std::string& market) {
    if (code.size() > 2 && std::isalpha(static_cast<unsigned char>(code[0])) &&
        std::isalpha(static_cast<unsigned char>(code[1])))
      return code;
    std::string m = market.substr(0, 2);
    for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return m + code;
  }

  // Whether the market rules know the security (every code without market rules to ask).
  bool KnownSecurity(const std::string& barCode) const {
    if (!mrHandle_) return true;
    MRERRINF err;
    std::memset(&err, 0, sizeof err);
    return mrHandle_->FindSecInfo(&err, barCode.c_str(), barCode.size(), sizeof(SecInfo)) != nullptr;
  }

  // Whether the price's text in an order record ("%.4f" in orderPrice) is the price itself: false
  // for a text longer than the field or a price with more than four decimals.
  static bool PriceFieldHolds(double price) {
    const std::string text = Fixed(price);
    return text.size() < sizeof(TradeQryCollentAns::orderPrice) && Number(text) == price;
  }

  static int64_t Available(const Position& p, int64_t day) {
    const bool tPlusOne = p.fundType != "2";
    return p.qty - ((tPlusOne && p.boughtDay == day) ? p.boughtToday : 0);
  }

  IRPCMessage* PlaceOrders(const std::string& func, IRPCMessage* request) {
    std::vector<TradeOrderForTacticsReqS> r;
    if (!Items(request, &r)) return Short(func);
    std::vector<TradeOrderForTacticsAns> out(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
      const auto& q = r[i];
      TradeOrderForTacticsAns& ans = out[i];
      if (func == "TradeOrderBat" && FieldText(q.secCd).empty()) {  // a day marker orders nothing
        SetError(&ans.errMsg, 0, "");
        continue;
      }
      Account& a = AccountOf(FieldText(q.strategyId), FieldText(q.backtestId));
      Order o;
      o.code = FieldText(q.secCd);
      o.market = FieldText(q.market);
      o.barCode = BarCode(o.code, o.market);
      o.fundType = FieldText(q.fundType).empty() ? "1" : FieldText(q.fundType);
      o.side = FieldText(q.orderSide);
      o.buy = o.side == "1";
      o.limit = FieldText(q.orderWtlb) == "1";
      o.limitPrice = Number(FieldText(q.field197));
      int64_t qty = 0, t = 0;
      std::string error;
      if (!Integer(FieldText(q.orderQty), &qty) || qty <= 0) error = "fillworks: the quantity is no positive number";
      else if (!Integer(FieldText(q.orderTime), &t) || t < 0) error = "fillworks: the order time is no number";
      else if (o.code.empty()) error = "fillworks: no security code";
      else if (o.side != "1" && o.side != "2" && o.side != "0") error = "fillworks: unknown order side " + o.side;
      else if (o.limit && !(o.limitPrice > 0)) error = "fillworks: a limit order without a price";
      else if (o.limit && !PriceFieldHolds(o.limitPrice))
        error = "fillworks: the limit price " + FieldText(q.field197) + " does not fit the order record's price (" +
                std::to_string(sizeof(TradeQryCollentAns::orderPrice) - 1) + " characters, 4 decimals)";
      else if (!KnownSecurity(o.barCode)) error = "fillworks: unknown security or market " + o.barCode;
      o.qty = qty;
      o.timeMs = ToMs(t);
      const int64_t day = ChinaDay(o.timeMs);
      const auto pos = a.positions.find(o.barCode);
      const int64_t avail = pos == a.positions.end() ? 0 : Available(pos->second, day);
      if (error.empty() && !o.buy) {
        int64_t reserved = 0;  // pending sales of the same code
        for (const Order& p : a.orders)
          if (p.state == OrderState::Pending && !p.buy && p.barCode == o.barCode) reserved += p.qty;
        if (qty + reserved > avail) error = "fillworks: only " + std::to_string(avail - reserved) + " available to sell";
      }
      Put(ans.availableQty, std::to_string(avail));
      if (!error.empty()) {
        SetError(&ans.errMsg, -1, error);
        continue;
      }
      o.id = "FW" + std::to_string(++orderSeq_);
      Put(ans.orderId, o.id);
      SetError(&ans.errMsg, 0, "");
      // Placed after its market's trade end of the day: no notice of the day is left.
      if (a.endedDay[o.fundType == "2"] == day) o.state = OrderState::Lapsed;
      a.ordersByDay[ChinaDay(o.timeMs)].push_back(a.orders.size());
      a.orders.push_back(o);
      mayHavePending_ = true;
    }
    return Answer(func, out.data(), out.size() * sizeof(TradeOrderForTacticsAns), sizeof(TradeOrderForTacticsAns));
  }

  // The last bar of a code ended by a time: its close (NaN without one), its time (ms) and unit
  // (1 minute, 2 day).
  struct LastBar {
    double close = NAN;
    int64_t timeMs = 0;
    uint32_t unit = 0;
  };

  // The last bar of code ended by t (ms): minute bars where the store has them (within five days),
  // else daily bars.
  LastBar LastBarOf(const std::string& code, int64_t t) {
    if (!host_) return LastBar{};
    for (uint32_t unit : {1u, 2u}) {
      std::vector<char> body(sizeof(DCBarReq) + code.size(), '\0');
      DCBarReq req{};
      const int64_t back = unit == 1 ? 86400000LL * 5 : 86400000LL * 400;
      req.start_time = static_cast<uint64_t>(std::max<int64_t>(0, t - back));
      req.end_time = static_cast<uint64_t>(t);
      req.frequency = unit;
      req.frequency_count = 1;
      req.count = 1;
      req.length = static_cast<uint32_t>(code.size());
      std::memcpy(body.data(), &req, offsetof(DCBarReq, security));
      std::memcpy(body.data() + offsetof(DCBarReq, security), code.c_str(), code.size() + 1);
      CAutoRel<RPCMessage> msg(new RPCMessage());
      msg->SetFuncName("dc/bar");
      msg->SetData(body.data(), body.size(), body.size(), true);
      CAutoRel<IRPCMessage> ans(host_->InvokeSync("dc/bar", msg.get()));
      if (ans && ans->ErrNO() == 0 && ans->Data() && ans->Size() >= sizeof(DCBarAns) &&
          ans->GetItemSize() == sizeof(DCBarAns)) {
        DCBarAns bar;
        std::memcpy(&bar, static_cast<const char*>(ans->Data()) + (ans->Size() / sizeof(DCBarAns) - 1) * sizeof bar,
                    sizeof bar);
        if (bar.close > 0) return LastBar{bar.close, static_cast<int64_t>(bar.time) * 1000, unit};
      }
    }
    return LastBar{};
  }

  double LastClose(const std::string& code, int64_t t) { return LastBarOf(code, t).close; }

  const Fees* FeesOf(const Order& o) const {
    const auto it = fees_.find(o.fundType + '\n' + o.barCode.substr(0, 2));
    return it == fees_.end() ? nullptr : &it->second;
  }

  double Fee(const Order& o, double amount) const {
    const Fees* f = FeesOf(o);
    if (!f) return 0;
    double commission = o.buy ? amount * f->openAmt + f->openCount : amount * f->closeAmt + f->closeCount;
    commission = std::max(commission, f->minCommission);
    return commission + amount * f->transfer + (o.buy ? 0 : amount * f->stamp);
  }

  // Fills the pending orders of run id placed before t (a notice at the order's own time fills
  // nothing: the fill comes after the signal) at the close of the last bar ended by t; one event
  // each. Afterwards mayHavePending_ says whether any account still has a pending order.
  int FillAt(const std::string& runId, int64_t t, std::string* ids, std::vector<IRPCMessage*>* events) {
    int filled = 0;
    bool pending = false;
    for (auto& [key, a] : accounts_) {
      // An order never returns to pending: the settled ones at the front are passed over for good.
      auto settle = [&a] {
        while (a.firstMaybePending < a.orders.size() && a.orders[a.firstMaybePending].state != OrderState::Pending)
          ++a.firstMaybePending;
      };
      settle();
      for (size_t i = a.firstMaybePending; a.backtestId == runId && i < a.orders.size(); ++i) {
        Order& o = a.orders[i];
        if (o.state != OrderState::Pending || o.timeMs >= t) continue;
        const LastBar& bar = CachedBar(o.barCode, t);
        const double price = bar.close;
        if (!(price > 0)) {
          WarnOnce(o.barCode, t, "fillworks: warning: no bar of " + o.barCode + " by " + MinuteText(t) +
                                     ": its orders stay pending");
          continue;
        }
        // A minute bar ending in the notice's minute is the bar at the fill's time; anything else
        // (a minute bar before it, a daily bar) is an older close.
        if (bar.unit != 1 || bar.timeMs < t - t % 60000) {
          const std::string older =
              bar.unit == 1 ? MinuteText(bar.timeMs) : "the daily bar of " + DayText(ChinaDay(bar.timeMs));
          WarnOnce(o.barCode, t, "fillworks: warning: no bar of " + o.barCode + " at " + MinuteText(t) +
                                     ": its orders fill at the older close of " + older);
        }
        if (o.limit && (o.buy ? price > o.limitPrice : price < o.limitPrice)) continue;
        const double amount = price * static_cast<double>(o.qty);
        const double fee = Fee(o, amount);
        const int64_t day = ChinaDay(t);
        // A refused order leaves the positions as they were (no empty position of its code).
        const auto held = a.positions.find(o.barCode);
        const char* refusal = nullptr;
        if (o.buy ? a.cash < amount + fee : held == a.positions.end() || Available(held->second, day) < o.qty)
          refusal = o.buy ? "insufficient cash" : "not available";
        if (refusal) {
          o.state = OrderState::Refused;
          o.note = refusal;
          TradeQryCollentAns rec = OrderRecord(a, o);
          events->push_back(Answer(kRefusalEvent, &rec, sizeof rec, sizeof rec));
          continue;
        }
        Position& p = a.positions[o.barCode];
        if (o.buy) {
          a.cash -= amount + fee;
          if (p.boughtDay != day) p.boughtToday = 0;
          p.boughtDay = day;
          p.boughtToday += o.qty;
          p.qty += o.qty;
          p.cost += amount + fee;
          p.market = o.market;
          p.fundType = o.fundType;
        } else {
          const double avgCost = p.qty ? p.cost / static_cast<double>(p.qty) : 0;
          o.profit = amount - fee - avgCost * static_cast<double>(o.qty);
          p.cost -= avgCost * static_cast<double>(o.qty);
          p.qty -= o.qty;
          a.cash += amount - fee;
          if (p.qty == 0) a.positions.erase(o.barCode);
        }
        o.state = OrderState::Filled;
        o.price = price;
        o.fee = fee;
        o.fillMs = t;
        a.lastFillMs = std::max(a.lastFillMs, t);
        ++filled;
        if (!ids->empty()) ids->push_back(',');
        ids->append(o.id);
        TradeQryCollentAns rec = OrderRecord(a, o);
        events->push_back(Answer(kFillEvent, &rec, sizeof rec, sizeof rec));
      }
      settle();
      pending = pending || a.firstMaybePending < a.orders.size();
    }
    mayHavePending_ = pending;
    return filled;
  }

  TradeQryCollentAns OrderRecord(const Account& a, const Order& o) const {
    TradeQryCollentAns r{};
    WriteOrderRecord(a, o, false, &r);
    return r;
  }

  // Writes the order's record into *r, whose bytes are all zero. queryForm: as the order query
  // answers it (the side "0" bought, "1" sold; the order and fill times in seconds), else as the
  // fill event carries it (the side "1" buy, "2" sale; the times in milliseconds).
  void WriteOrderRecord(const Account& a, const Order& o, bool queryForm, TradeQryCollentAns* out) const {
    TradeQryCollentAns& r = *out;
    Put(r.fundAccid, a.strategyId);
    Put(r.ansNum, "1");
    static const char* const kStat[] = {"P", "F", "L", "R", "C"};
    Put(r.orderStat, kStat[static_cast<int>(o.state)]);
    Put(r.orderId, o.id);
    Put(r.orderWtlb, o.limit ? "1" : "2");
    if (queryForm)
      Put(r.orderSide, o.buy ? "0" : "1");
    else
      Put(r.orderSide, o.buy ? "1" : "2");
    Put(r.ccyCd, "1");
    Put(r.secCd, o.code);
    PutInt(r.orderQty, o.qty);
    PutFixed(r.orderPrice, o.limitPrice);
    std::memcpy(r.entrustPrice, r.orderPrice, sizeof r.entrustPrice);
    const bool filled = o.state == OrderState::Filled;
    PutInt(r.tradedQty, filled ? o.qty : 0);
    PutFixed(r.tradedAmt, filled ? o.price * static_cast<double>(o.qty) : 0);
    PutFixed(r.successPrice, o.price);
    PutInt(r.restQty, o.state == OrderState::Pending ? o.qty : 0);
    PutInt(r.cancelQty, filled || o.state == OrderState::Pending ? 0 : o.qty);
    PutInt(r.orderTime, queryForm ? o.timeMs / 1000 : o.timeMs);
    PutInt(r.tradeTime, queryForm ? o.fillMs / 1000 : o.fillMs);
    Put(r.market, o.market);
    Put(r.secType, o.fundType);
    PutFixed(r.commission, o.fee);
    PutFixed(r.profitOutQrt, o.profit);
    SetError(&r.errMsg, 0, o.note);
  }

  // A notice while no order of any account is pending, nothing is recorded or scripted and no
  // answer is forced: the answer of Notice (count 0) made straight into the message, without a
  // search of the orders. Null when the notice takes the general path (that also answers a
  // malformed request). Never throws.
  IRPCMessage* QuietNotice(IRPCMessage* request) {
    try {
      if (!request || !request->Data() || request->Size() < kNoticeReqSize) return nullptr;
      std::lock_guard<std::mutex> lock(mu_);
      if (mayHavePending_ || !recordPath_.empty() || !script_.empty()) return nullptr;
      {
        std::lock_guard<std::mutex> forced(g_forcedMu);
        if (!g_forced.empty()) return nullptr;
      }
      const auto* data = static_cast<const char*>(request->Data());
      char timeText[17] = {};
      std::memcpy(timeText, data + 80, strnlen(data + 80, 16));
      int64_t t = 0;
      if (!Integer(timeText, &t)) return nullptr;
      lastNotice_ = t;
      auto* m = RPCMessage::NewWithRoom<CountedMessage>(kNoticeAnsSize + 1);
      m->SetFuncName("TradeTimeNoticeB");
      auto* buf = static_cast<char*>(m->SetData(nullptr, kNoticeAnsSize, kNoticeAnsSize, true));
      std::memcpy(buf, data, std::min<size_t>(strnlen(data, 80), 64));
      buf[65] = '0';
      std::to_chars(buf + 258, buf + 258 + 67, t);
      buf[326 + offsetof(TradeErrorS, xErrorID)] = '0';
      buf[326 + offsetof(TradeErrorS, status)] = 'S';
      return m;
    } catch (...) {
      return nullptr;
    }
  }

  IRPCMessage* Notice(IRPCMessage* request, std::vector<IRPCMessage*>* events) {
    if (!request || !request->Data() || request->Size() < kNoticeReqSize) return Short("TradeTimeNoticeB");
    const auto* data = static_cast<const char*>(request->Data());
    const std::string runId(data, strnlen(data, 80));
    int64_t t = 0;
    if (!Integer(std::string(data + 80, strnlen(data + 80, 16)), &t)) {
      auto* m = new CountedMessage();
      m->SetFuncName("TradeTimeNoticeB");
      m->SetErrNO(-1, "fillworks: TradeTimeNoticeB: the time is no number");
      return m;
    }
    lastNotice_ = t;
    if (!script_.empty()) return ScriptedNotice(t);
    std::string ids;
    const int count = FillAt(runId, t, &ids, events);
    std::vector<char> buf(kNoticeAnsSize, '\0');
    auto put = [&](size_t at, size_t width, const std::string& text) {
      std::memcpy(&buf[at], text.data(), std::min(text.size(), width - 1));
    };
    put(0, 65, runId);
    put(65, 17, std::to_string(count));
    put(82, 176, ids);
    put(258, 68, std::to_string(t));
    put(326 + offsetof(TradeErrorS, xErrorID), 9, "0");
    put(326 + offsetof(TradeErrorS, status), 9, "S");
    return Answer("TradeTimeNoticeB", buf.data(), buf.size(), buf.size());
  }

  int64_t QueryTime(const std::string& text) const {
    int64_t t = 0;
    if (!Integer(text, &t) || t <= 0) return lastNotice_;
    return ToMs(t);
  }

  // The positions as they stood at t (ms): the current ones with the fills after t undone. A run
  // asks at the engine's time, after the last fill, and gets the current positions as they are;
  // so does a query at "0" or empty (callers pass INT64_MAX).
  const std::map<std::string, Position>& PositionsAt(const Account& a, int64_t t,
                                                     std::map<std::string, Position>* past) const {
    if (a.lastFillMs <= t) return a.positions;
    *past = a.positions;
    for (auto o = a.orders.rbegin(); o != a.orders.rend(); ++o) {
      if (o->state != OrderState::Filled || o->fillMs <= t) continue;
      Position& p = (*past)[o->barCode];
      const double amount = o->price * static_cast<double>(o->qty);
      if (o->buy) {
        p.qty -= o->qty;
        p.cost -= amount + o->fee;
      } else {  // the sale took average cost x quantity = amount - fee - profit off the cost
        p.qty += o->qty;
        p.cost += amount - o->fee - o->profit;
        p.market = o->market;
        p.fundType = o->fundType;
      }
      if (p.qty <= 0) past->erase(o->barCode);
    }
    const int64_t day = ChinaDay(t);
    for (auto& [code, p] : *past) {
      p.boughtDay = day;
      p.boughtToday = 0;
    }
    for (const Order& o : a.orders) {
      if (o.state != OrderState::Filled || !o.buy || o.fillMs > t || ChinaDay(o.fillMs) != day) continue;
      const auto it = past->find(o.barCode);
      if (it != past->end()) it->second.boughtToday += o.qty;
    }
    return *past;
  }

  IRPCMessage* Assets(IRPCMessage* request) {
    std::vector<TradeQryAssetsReqS> r;
    if (!Items(request, &r)) return Short("TradeQryAssetsBForUser");
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    const int64_t t = QueryTime(FieldText(r[0].reqTime));
    TradeQryAssetsNumValueAnsS ans{};
    if (zeroAssetDays_.count(ChinaDay(t))) {  // test hook: an account worth nothing that day
      SetError(&ans.errMsg, 0, "");
      return Answer("TradeQryAssetsBForUser", &ans, sizeof ans, sizeof ans);
    }
    double value = 0;
    std::map<std::string, Position> past;
    for (const auto& [code, p] : PositionsAt(a, DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX, &past)) {
      const double close = CachedClose(code, t);
      value += static_cast<double>(p.qty) * (close > 0 ? close : p.cost / static_cast<double>(p.qty));
    }
    // An order never returns to pending: the settled ones at the front are passed over for good.
    while (a.firstMaybePending < a.orders.size() && a.orders[a.firstMaybePending].state != OrderState::Pending)
      ++a.firstMaybePending;
    double locked = 0;
    for (size_t i = a.firstMaybePending; i < a.orders.size(); ++i) {
      const Order& o = a.orders[i];
      if (o.state == OrderState::Pending && o.buy && o.limit) locked += o.limitPrice * static_cast<double>(o.qty);
    }
    ans.inout_cash = a.cash;
    ans.available_cash = a.cash;
    ans.transferable_cash = a.cash;
    ans.locked_cash = locked;
    ans.positions_value = value;
    ans.total_value = a.cash + value;
    ans.net_value = ans.total_value;
    SetError(&ans.errMsg, 0, "");
    return Answer("TradeQryAssetsBForUser", &ans, sizeof ans, sizeof ans);
  }

  IRPCMessage* Positions(IRPCMessage* request) {
    std::vector<TradeQryTakePositionReqS> r;
    if (!Items(request, &r)) return Short("TradeQryTakePositionBForUser");
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    const int64_t t = QueryTime(FieldText(r[0].reqTime));
    std::vector<TradeQryTakePositionNumValueAnsS> out;
    std::map<std::string, Position> past;
    for (const auto& [code, p] : PositionsAt(a, DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX, &past)) {
      TradeQryTakePositionNumValueAnsS s{};
      Put(s.security, code);
      const double close = CachedClose(code, t);
      const double avg = p.cost / static_cast<double>(p.qty);
      s.price = close > 0 ? close : avg;
      s.acc_avg_cost = avg;
      s.avg_cost = avg;
      s.hold_cost = p.cost;
      s.transact_time = t;
      s.total_amount = static_cast<int32_t>(p.qty);
      s.closeable_amount = static_cast<int32_t>(Available(p, ChinaDay(t)));
      s.today_amount = static_cast<int32_t>(p.boughtDay == ChinaDay(t) ? p.boughtToday : 0);
      s.locked_amount = s.total_amount - s.closeable_amount;
      s.value = s.price * static_cast<double>(p.qty);
      s.side = 1;
      SetError(&s.errMsg, 0, "");
      out.push_back(s);
    }
    return Answer("TradeQryTakePositionBForUser", out.data(), out.size() * sizeof(out[0]), sizeof(out[0]));
  }

  IRPCMessage* OrdersOfDay(IRPCMessage* request) {
    std::vector<TradeQryCollentReqS> r;
    if (!Items(request, &r)) return Short("TradeQryCollentB");
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    // "0" or empty: every order of the account.
    const int64_t t = DayQueryTime(FieldText(r[0].reqTime));
    std::vector<size_t> picked;
    const std::vector<size_t>* indices = &picked;
    if (t == 0) {
      picked.resize(a.orders.size());
      for (size_t i = 0; i < picked.size(); ++i) picked[i] = i;
    } else if (const auto day = a.ordersByDay.find(ChinaDay(t)); day != a.ordersByDay.end()) {
      indices = &day->second;
    }
    // The records are written straight into the answer's zero-filled buffer: a day's answer is
    // large, and building it elsewhere first would write it twice more.
    auto* m = new CountedMessage();
    m->SetFuncName("TradeQryCollentB");
    if (!indices->empty()) {
      constexpr size_t kSize = sizeof(TradeQryCollentAns);
      char* out = static_cast<char*>(m->SetData(nullptr, indices->size() * kSize, kSize, true));
      for (const size_t i : *indices) {
        WriteOrderRecord(a, a.orders[i], true, reinterpret_cast<TradeQryCollentAns*>(out));
        out += kSize;
      }
    }
    return m;
  }

  // ---- functions of the Python trade unit ----

  // The answer replaced as a test forced it for func: the same bytes cut or zero-padded to the
  // forced byte count, the forced item size and error number.
  static IRPCMessage* ForceAnswer(const std::string& func, IRPCMessage* answer) {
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
    const uint64_t item = f.itemSize < 0 ? (answer ? answer->GetItemSize() : 0) : static_cast<uint64_t>(f.itemSize);
    auto* m = new CountedMessage();
    m->SetFuncName(func.c_str());
    if (bytes) m->SetData(data.data(), bytes, item, true);
    if (f.errNo) m->SetErrNO(f.errNo, "fillworks: forced error");
    if (answer) answer->Release();
    return m;
  }

  IRPCMessage* DispatchPythonFunctions(const std::string& func, IRPCMessage* request) {
    if (func == "TradeOrderBat3") return Batch3(request);
    if (func == "TradeSetAccountCash") {
      std::vector<TradeSetAccountCashReqS> r;
      if (!Items(request, &r)) return Short(func);
      int64_t cash = 0;
      if (!Integer(FieldText(r[0].field162), &cash) || cash < 0)
        return ErrorAnswer(func, -1, "fillworks: the cash is no number of zero or more");
      AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId)).cash = static_cast<double>(cash);
      return ErrorAnswer(func, 0, "");
    }
    if (func == "TradeOrderEtf") {
      std::vector<TradeOrderEtfReqS> r;
      if (!Items(request, &r)) return Short(func);
      return ErrorAnswer(func, -2, "fillworks: ETF orders are not matched");
    }
    if (func == "TradeBatQryPosition") return BatPositions(request);
    if (func == "TradeQryTrnTradeB") return FillsOfDay(request);
    if (func == "TradeBatQryOrder") return AllOrders(request);
    if (func == "TradeBatQryFund") return FundTexts(request);
    return nullptr;
  }

  // The query's time in ms; 0 for "0" or empty (everything: all days, the current state).
  static int64_t DayQueryTime(const std::string& text) {
    int64_t t = 0;
    if (!Integer(text, &t) || t <= 0) return 0;
    return ToMs(t);
  }

  // ---- daily result queries and account snapshots ----

  // "TradeQryTakePositionB": one TradeQryTakePositionAnsS (texts) per position, valued at the
  // last close at the query time.
  IRPCMessage* PositionTexts(IRPCMessage* request) {
    std::vector<TradeQryTakePositionReqS> r;
    if (!Items(request, &r)) return Short("TradeQryTakePositionB");
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    const int64_t t = QueryTime(FieldText(r[0].reqTime));
    const int64_t day = ChinaDay(t);
    std::map<std::string, std::pair<double, double>> traded;  // bought and sold amounts of the day
    for (auto o = a.orders.rbegin(); o != a.orders.rend() && ChinaDay(o->timeMs) >= day - 1; ++o)
      if (o->state == OrderState::Filled && ChinaDay(o->fillMs) == day)
        (o->buy ? traded[o->barCode].first : traded[o->barCode].second) += o->price * static_cast<double>(o->qty);
    std::vector<TradeQryTakePositionAnsS> out;
    std::map<std::string, Position> past;
    for (const auto& [code, p] : PositionsAt(a, DayQueryTime(FieldText(r[0].reqTime)) ? t : INT64_MAX, &past)) {
      TradeQryTakePositionAnsS s{};
      const double close = CachedClose(code, t);
      const double avg = p.cost / static_cast<double>(p.qty);
      const double price = close > 0 ? close : avg;
      const double value = price * static_cast<double>(p.qty);
      const auto amounts = traded.find(code);
      const double bought = amounts == traded.end() ? 0 : amounts->second.first;
      const double sold = amounts == traded.end() ? 0 : amounts->second.second;
      const int64_t today = p.boughtDay == day ? p.boughtToday : 0;
      Put(s.fundAccid, a.strategyId);
      Put(s.market, p.market);
      Put(s.ansNum, "1");
      Put(s.secCd, code.size() > 2 ? code.substr(2) : code);
      Put(s.openQty, std::to_string(p.qty));
      Put(s.availableQty, std::to_string(Available(p, day)));
      Put(s.holdQty, std::to_string(p.qty));
      Put(s.settleQty, std::to_string(p.qty - today));
      Put(s.secType, p.fundType);
      Put(s.todayQuantit, std::to_string(today));
      Put(s.todayPrice, Fixed(price));
      Put(s.costPrice, Fixed(avg));
      Put(s.costAmt, Fixed(p.cost));
      Put(s.openAvgPrice, Fixed(avg));
      Put(s.positionAvgPrice, Fixed(avg));
      Put(s.margin, "0");
      Put(s.positionRatio, "0");
      Put(s.todayProfit, "0");
      Put(s.profit, Fixed(value - p.cost));
      Put(s.pnlRatio, Fixed(avg > 0 ? (price - avg) / avg * 100 : 0));
      Put(s.buyAmtToday, Fixed(bought));
      Put(s.sellAmtToday, Fixed(sold));
      Put(s.buyAllAmtToday, Fixed(bought));
      Put(s.sellAllAmtToday, Fixed(sold));
      Put(s.orderPriceClose, Fixed(price));
      Put(s.secValue, Fixed(value));
      Put(s.marketValue, Fixed(value));
      Put(s.tradeModel, "1");
      SetError(&s.errMsg, 0, "");
      out.push_back(s);
    }
    return Answer("TradeQryTakePositionB", out.data(), out.size() * sizeof(out[0]), sizeof(out[0]));
  }

  // The last bar of code at t, asked once per code and query time: the fills of a notice and the
  // queries at that moment share it. An entry holds only for the same t (the store's answer for a
  // time never changes; a later time asks again, so nothing comes from after t).
  const LastBar& CachedBar(const std::string& code, int64_t t) {
    auto& [at, bar] = closeCache_[code];
    if (at != t || std::isnan(bar.close) || bar.close == 0) {
      at = t;
      bar = LastBarOf(code, t);
    }
    return bar;
  }
  double CachedClose(const std::string& code, int64_t t) { return CachedBar(code, t).close; }
  std::map<std::string, std::pair<int64_t, LastBar>> closeCache_;

  // Snapshots live in "Temporary/fillworks_accounts.db" of the run's "install_path"; none without
  // one. "write_type" "1" resumes from them.
  void ReadSnapshotOptions(const rapidjson::Document& doc) {
    const auto path = doc.FindMember("install_path");
    if (path != doc.MemberEnd() && path->value.IsString() && path->value.GetStringLength() > 0)
      snapshots_.SetPath(std::string(path->value.GetString()) + "/Temporary/fillworks_accounts.db");
    const auto wt = doc.FindMember("write_type");
    resume_ = wt != doc.MemberEnd() && ((wt->value.IsString() && std::strcmp(wt->value.GetString(), "1") == 0) ||
                                        (wt->value.IsInt() && wt->value.GetInt() == 1));
  }

  // False when a snapshot was due and could not be stored.
  bool SaveSnapshot(const Account& a, int64_t day) {
    if (!snapshots_.Enabled()) return true;
    fillworks::Snapshot snap;
    snap.cash = a.cash;
    snap.orderSeq = orderSeq_;
    for (const auto& [code, p] : a.positions) {
      if (p.qty <= 0) continue;
      snap.positions.push_back({code, p.qty, p.boughtDay, p.boughtToday, p.cost, p.market, p.fundType});
    }
    return snapshots_.Save(a.strategyId, a.backtestId, day, snap);
  }

  // "TradeInit": a resumed run takes the account of the snapshot of the day before its start
  // (seconds or milliseconds), the last day the interrupted run stored; any other run, and a
  // resume that starts on the run's own first day (nothing stored), drops the account's
  // snapshots. Answers "" or why a resumed run cannot go on (no snapshot of that day).
  std::string StartFromSnapshot(Account& a, const std::string& startText) {
    if (!snapshots_.Enabled()) return std::string();
    int64_t start = 0;
    const bool known = Integer(startText, &start) && start > 0;
    const int64_t startDay = known ? ChinaDay(ToMs(start)) : 0;
    if (!resume_ || (known && startDayS_ != 0 && startDay <= ChinaDay(startDayS_ * 1000))) {
      snapshots_.Drop(a.strategyId, a.backtestId);
      return std::string();
    }
    if (!known) return std::string();
    fillworks::Snapshot snap;
    const std::string wanted = DayText(startDay - 1);
    if (!snapshots_.LoadBefore(a.strategyId, a.backtestId, startDay, &snap))
      return "fillworks: 没有账户快照 (应为 " + wanted + " 的快照)";
    if (snap.day != startDay - 1)
      return "fillworks: 最近的账户快照是 " + DayText(snap.day) + " 的, 不是 " + wanted + " 的";
    a.cash = snap.cash;
    a.positions.clear();
    for (const auto& p : snap.positions) {
      Position& q = a.positions[p.barCode];
      q.qty = p.qty;
      q.boughtDay = p.boughtDay;
      q.boughtToday = p.boughtToday;
      q.cost = p.cost;
      q.market = p.market;
      q.fundType = p.fundType;
    }
    orderSeq_ = std::max<uint64_t>(orderSeq_, snap.orderSeq);
    return std::string();
  }

  // A China day number as "YYYY-MM-DD".
  static std::string DayText(int64_t day) {
    // civil date of a count of days from 1970-01-01
    const int64_t z = day + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    char text[64];  // room for any 64-bit year, month and day
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return text;
  }

  // Milliseconds as "YYYY-MM-DD HH:MM" in China time.
  static std::string MinuteText(int64_t ms) {
    const int64_t s = ms / 1000 + kChinaOffset;
    const int64_t inDay = ((s % 86400) + 86400) % 86400;
    char hm[16];
    std::snprintf(hm, sizeof hm, " %02d:%02d", static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60));
    return DayText(ChinaDay(ms)) + hm;
  }

  // Writes text on standard error the first time code meets a missing bar on t's China day.
  void WarnOnce(const std::string& code, int64_t t, const std::string& text) {
    if (!warned_.insert(code + '\n' + std::to_string(ChinaDay(t))).second) return;
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::set<std::string> warned_;  // code and China day of each warning given

  // FILLWORKS_ZERO_ASSETS: comma-separated seconds of 00:00 China time of the days whose asset
  // query answers a total of 0.
  void LoadZeroAssetDays(const char* list) {
    std::string text(list);
    size_t from = 0;
    for (;;) {
      const size_t comma = text.find(',', from);
      int64_t s = 0;
      if (Integer(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), &s))
        zeroAssetDays_.insert(ChinaDay(s * 1000));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }

  std::set<int64_t> zeroAssetDays_;
  fillworks::SnapshotStore snapshots_;
  bool resume_ = false;

  // "TradeBatQryPosition": the records of "TradeQryTakePositionB" for the current state, each
  // behind the date of the last notice.
  IRPCMessage* BatPositions(IRPCMessage* request) {
    std::vector<TradeOrderForTacticsReqS> r;
    if (!Items(request, &r)) return Short("TradeBatQryPosition");
    TradeQryTakePositionReqS head{};
    std::memcpy(head.strategyId, r[0].strategyId, sizeof head.strategyId);
    std::memcpy(head.backtestId, r[0].backtestId, sizeof head.backtestId);
    Put(head.reqTime, "0");
    CAutoRel<RPCMessage> single(new RPCMessage());
    single->SetData(&head, sizeof head, sizeof head, true);
    CAutoRel<IRPCMessage> positions(PositionTexts(single.get()));
    const uint64_t n = positions->Data() ? positions->Size() / sizeof(TradeQryTakePositionAnsS) : 0;
    std::vector<TradeQryTakeBatPositionAnsS> out(n);
    for (uint64_t i = 0; i < n; ++i) {
      std::memset(&out[i], 0, sizeof out[i]);
      Put(out[i].nowDate, std::to_string(lastNotice_));
      std::memcpy(reinterpret_cast<char*>(&out[i]) + offsetof(TradeQryTakeBatPositionAnsS, fundAccid),
                  static_cast<const char*>(positions->Data()) + i * sizeof(TradeQryTakePositionAnsS),
                  sizeof(TradeQryTakePositionAnsS));
    }
    return Answer("TradeBatQryPosition", out.data(), out.size() * sizeof(out[0]), sizeof(TradeQryTakeBatPositionAnsS));
  }

  IRPCMessage* FillsOfDay(IRPCMessage* request) {
    std::vector<TradeQryTakePositionReqS> r;
    if (!Items(request, &r)) return Short("TradeQryTrnTradeB");
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    const int64_t t = DayQueryTime(FieldText(r[0].reqTime));
    std::vector<TradeQryTrnTradeDetAns> out;
    for (const Order& o : a.orders) {
      if (o.state != OrderState::Filled || (t && ChinaDay(o.fillMs) != ChinaDay(t))) continue;
      TradeQryTrnTradeDetAns d{};
      Put(d.orderNum, std::to_string(out.size() + 1));
      Put(d.fundAccid, a.strategyId);
      Put(d.orderTime, std::to_string(o.timeMs));
      Put(d.orderId, o.id);
      Put(d.orderSide, o.buy ? "1" : "2");
      Put(d.tradeId, "T" + o.id);
      Put(d.tradeTime, std::to_string(o.fillMs));
      Put(d.tradeQty, std::to_string(o.qty));
      Put(d.tradePrice, Fixed(o.price));
      Put(d.tradeAmt, Fixed(o.price * static_cast<double>(o.qty)));
      Put(d.secCd, o.code);
      Put(d.market, o.market);
      SetError(&d.errMsg, 0, "");
      out.push_back(d);
    }
    return Answer("TradeQryTrnTradeB", out.data(), out.size() * sizeof(out[0]), sizeof(TradeQryTrnTradeDetAns));
  }

  IRPCMessage* AllOrders(IRPCMessage* request) {
    std::vector<TradeOrderForTacticsReqS> r;
    if (!Items(request, &r)) return Short("TradeBatQryOrder");
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    std::vector<TradeQryCollentAns> out;
    for (const Order& o : a.orders) out.push_back(OrderRecord(a, o));
    return Answer("TradeBatQryOrder", out.data(), out.size() * sizeof(TradeQryCollentAns), sizeof(TradeQryCollentAns));
  }

  IRPCMessage* FundTexts(IRPCMessage* request) {
    std::vector<TradeQryAssetsReqS> r;
    if (!Items(request, &r)) return Short("TradeBatQryFund");
    Account& a = AccountOf(FieldText(r[0].strategyId), FieldText(r[0].backtestId));
    double value = 0;
    for (const auto& [code, p] : a.positions) {
      const double close = LastClose(code, lastNotice_);
      value += static_cast<double>(p.qty) * (close > 0 ? close : p.cost / static_cast<double>(p.qty));
    }
    TradeQryAssetsAns ans{};
    Put(ans.fundAccid, a.strategyId);
    Put(ans.amount, Fixed(a.cash));
    Put(ans.availableAmt, Fixed(a.cash));
    Put(ans.holdAmt, Fixed(value));
    Put(ans.settleAmt, Fixed(a.cash));
    Put(ans.nowDate, std::to_string(lastNotice_));
    Put(ans.assets, Fixed(a.cash + value));
    SetError(&ans.errMsg, 0, "");
    return Answer("TradeBatQryFund", &ans, sizeof ans, sizeof ans);
  }

  // ---- batch backtest ("TradeOrderBat3", batch3.cpp) ----

  // The day of the run's "start_time" ("YYYY-MM-DD..." in China time): the batch's current day
  // before the first time notice.
  void ReadRunStartDay(const rapidjson::Document& doc) {
    const auto it = doc.FindMember("start_time");
    if (it == doc.MemberEnd() || !it->value.IsString()) return;
    int y = 0, m = 0, d = 0;
    if (std::sscanf(it->value.GetString(), "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 || d > 31) return;
    // days from 1970-01-01 of a proleptic Gregorian date
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    startDayS_ = (static_cast<int64_t>(era) * 146097 + doe - 719468) * 86400 - kChinaOffset;
  }

  // 402-byte items: the batch backtest over the caller's arrays, results written back; 134-byte
  // items: recorded (FILLWORKS_RECORD, with the arrays they point to). Another item size, or a
  // size that is not a whole number of items, answers an error and reads nothing.
  IRPCMessage* Batch3(IRPCMessage* request) {
    const std::string func = "TradeOrderBat3";
    if (!request || !request->Data() || request->Size() == 0) return Short(func);
    const uint64_t item = request->GetItemSize();
    if ((item != sizeof(TradeOrderBat3ReqS) && item != sizeof(TradeOrderBat3LiteReqS)) || request->Size() % item != 0)
      return ErrorAnswer(func, -1, "fillworks: TradeOrderBat3 items are 402 or 134 bytes");
    const size_t count = request->Size() / item;
    if (item == sizeof(TradeOrderBat3LiteReqS)) {
      if (!recordPath_.empty()) {
        if (FILE* f = std::fopen(recordPath_.c_str(), "a")) {
          fillworks::RecordLiteArrays(static_cast<const TradeOrderBat3LiteReqS*>(request->Data()), count, f);
          std::fclose(f);
        }
      }
      return ErrorAnswer(func, 0, "");
    }
    const int64_t day = lastNotice_ > 0 ? ChinaDay(lastNotice_) * 86400 - kChinaOffset : startDayS_;
    auto fee = [this](const std::string& code, bool buy, double amount) {
      const auto it = fees_.find(std::string("1\n") + code.substr(0, 2));
      if (it == fees_.end()) return 0.0;
      const Fees& f = it->second;
      const double commission =
          std::max(buy ? amount * f.openAmt + f.openCount : amount * f.closeAmt + f.closeCount, f.minCommission);
      return commission + amount * f.transfer + (buy ? 0 : amount * f.stamp);
    };
    fillworks::RunBatch(static_cast<TradeOrderBat3ReqS*>(request->Data()), count, initialCash_, day, fee, &batch_);
    return ErrorAnswer(func, 0, "");
  }

  std::atomic<int32_t> ref_{1};
  IRPC* host_ = nullptr;
  IMrHandle* mrHandle_ = nullptr;
  double initialCash_ = 0;
  std::string recordPath_;
  bool ownThread_ = false;

  std::mutex mu_;  // guards the books below
  std::map<std::string, Account> accounts_;
  std::map<std::string, Fees> fees_;  // by class code and market label
  std::deque<Scripted> script_;
  uint64_t orderSeq_ = 0;
  bool mayHavePending_ = false;  // an order was placed since a notice last found none pending
  int64_t lastNotice_ = 0;
  int64_t startDayS_ = 0;          // 00:00 China time of the run's start, seconds
  fillworks::BatchResults batch_;  // the last batch's position records, read by its caller

  std::mutex sinkMu_;
  IEventNotify* sink_ = nullptr;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<IRPCMessage*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// Test hooks: the answers of func from now on get itemSize, bytes (each < 0: the answer's own) and
// error number errNo; a null func clears every forced answer.
extern "C" __attribute__((visibility("default"))) void FillworksForceAnswer(const char* func, int64_t itemSize,
                                                                           int64_t bytes, int32_t errNo) {
  std::lock_guard<std::mutex> lock(g_forcedMu);
  if (!func) {
    g_forced.clear();
    return;
  }
  g_forced[func] = Forced{itemSize, std::min<int64_t>(bytes, 1 << 24), errNo};
}

// Test hook: the stand-in's answers (and events) not yet released.
extern "C" __attribute__((visibility("default"))) int64_t FillworksLiveAnswers() { return LiveAnswers(); }

extern "C" __attribute__((visibility("default"))) ITradeApi* CreateTradeApi(IRPC* host, IRPC* /*client*/,
                                                                           const char* backtestParamsJson) {
  try {
    // Options that do not read as one JSON object (through the depth-limited reader) make no
    // trade object: a run with guessed options would trade on wrong terms.
    if (backtestParamsJson && *backtestParamsJson) {
      rapidjson::Document doc;
      std::string reason;
      if (!qmxjson::ReadJson(backtestParamsJson, &doc, &reason) || !doc.IsObject()) {
        std::fprintf(stderr, "Fillworks: the run options are not a JSON object%s%s\n", reason.empty() ? "" : ": ",
                     reason.c_str());
        return nullptr;
      }
    }
    return new TradeObject(host, backtestParamsJson);
  } catch (...) {
    return nullptr;
  }
}
