// Stand-in of the data-center module ("qmxdatacenter.dll" -> libqmxdatacenter.so): an svc_module
// library that registers one plain object under "datacenter" (kind 2, the kind QueryObject
// answers), so the engine hands it the data configuration "@MDFConfig" at module start.
//
// Parameters (JSON object, from moudles/qmxdatacenter.json):
//   "record"  file to which the stand-in appends what it saw, one line each:
//             "mrhandle=1" (or 0) when it asked the host for "@IMrHandle" at load time (the
//             market rules whose trading days end the weeks and months of bar_rules.h),
//             "@MDFConfig=<text>" for every configuration it received.
//   "memory_limit_mb"  the memory the copy of the store's rows may take (store_memory.h), in MiB
//             (a number from 0 to 1e9; default 1024; 0 keeps nothing).
//   "path"    the module's own data configuration: the directory holding "bars.db", in force
//             until an "@MDFConfig" with a "path" is received (the engine hands none in speed
//             mode, nor when "dc_sdk.json" cannot be used, and one without "path" when its "mdf"
//             has none); the sample names the installation's store with
//             "%HomePath%/Public/quantdata/hqdata". Without it the module has no configuration of
//             its own.
// A read of the store that fails answers kDcStoreFailed with a text naming the store and SQLite's
// reason (a store whose last load did not finish: that, and how to mend it), and tells the engine
// (SetParam "@DataFailure"), which ends the run.
// The object answers GetParam("@MDFConfig") with the configuration in force: the last one received,
// else its own ({"path":"<its parameter path>"}), else "" (none).
//
// RPC function "dc/bar" (synchronous): a DCBarReq in, DCBarAns items out (item size 40), read from
// the bar store "bars.db" in the directory named by "path" of the last "@MDFConfig". Units 1
// (minute) to 6 (year), several a bar, built by bar_rules.h; the window is [start_time, end_time]
// (milliseconds) and a bar belongs to it
// once ended: a minute bar is stamped at its end, a day bar at 00:00 China time and ends with its
// code's day (the end of its last day session by the market rules: 15:00 for most, 15:15 for a
// bond future).
// The window never reaches past the engine's clock (`Now` of the engine behind the export
// GetStrategyEngine, when there is one), so a backtest sees no bar from its future. count 0
// answers every bar of the window, n the last n; ascending. A body shorter than DCBarReq, a
// security `length` past the body, another unit or no unit a bar answers error -1 with a text
// and no data.
//
// RPC functions "dc/tick" and "datacenter/tick" (synchronous): a DCTickReq in, DCTickAns items
// out (item size 120), read from the table "ticks" of the same store by tick_store.h; the same
// window, clock and count rules, times in milliseconds.
//
// A dated futures contract's reads hold only the bars and ticks of its own life, that of the
// contract its code names at the window's end (contract_life.h), by the market rules' handle the
// host holds as "@IMrHandle" at load.
//
// Column mode (columns.h): "dc/bar" and "dc/tick" with "@DC_GPU" "1", and "dc/block", answer the
// addresses of 4-byte columns kept until the process ends instead of records.
// RPC function "dc/subscribe" (synchronous): see quote_push.h.
#include <dlfcn.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bar_rules.h"
#include "columns.h"
#include "contract_life.h"
#include "helper/JsonReader.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"
#include "quote_push.h"
#include "rpc/RPCMessage.h"
#include "store_memory.h"
#include "store_sql.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/IStrategyEngine.h"
#include "svc/svc_module.h"
#include "test_hooks.h"
#include "tick_store.h"

namespace {

// The engine of this process, or null when none runs.
IStrategyEngine* Engine() {
  static std::atomic<GetStrategyEngineFn> fn{nullptr};
  GetStrategyEngineFn get = fn.load();
  if (!get) {
    void* self = dlopen("libqmxsdk.so", RTLD_NOW | RTLD_NOLOAD);
    void* sym = dlsym(self ? self : RTLD_DEFAULT, kGetStrategyEngineSymbol);
    if (self) dlclose(self);  // drops only the reference RTLD_NOLOAD added
    get = reinterpret_cast<GetStrategyEngineFn>(sym);
    if (!get) return nullptr;
    fn.store(get);
  }
  return get();
}

// The engine's clock in seconds, or -1 when no engine runs in this process.
int64_t EngineNow() {
  IStrategyEngine* engine = Engine();
  return engine ? static_cast<int64_t>(engine->Now()) : -1;
}

// Research mode: the engine runs no strategy, and its clock never moves.
bool ResearchMode(IStrategyEngine* engine) {
  const char* mode = engine->GetParam("research_mode");
  return mode && std::strcmp(mode, "1") == 0;
}

// The instants of research-mode requests: a range no clock second reaches, one a request.
constexpr int64_t kResearchInstants = dcmem::kRequestInstants;
std::atomic<int64_t> g_researchRequests{0};
// The instant of the request being answered on this thread (0 outside a request).
thread_local int64_t t_requestInstant = 0;

// Each request (and each code a subscription reads) is an instant of its own in research mode: it
// sets the thread's instant for its length, the enclosing request's put back at the end.
class RequestInstant {
 public:
  RequestInstant() : saved_(t_requestInstant) {
    t_requestInstant = kResearchInstants + g_researchRequests.fetch_add(1, std::memory_order_relaxed);
  }
  ~RequestInstant() { t_requestInstant = saved_; }
  RequestInstant(const RequestInstant&) = delete;
  RequestInstant& operator=(const RequestInstant&) = delete;

 private:
  int64_t saved_;
};

// The instant the store's change check of a request belongs to (store_memory.h). In a run the
// engine's clock second: the requests of one second share one state of the store, a change is seen
// from the next. In research mode, whose clock never moves, every request is an instant of its own
// (a look at the watcher's count, the path only when it moved): a change the watcher has read is
// seen by the next request. -1 without an engine (every request looks at the path). The window's
// clamp to the clock is EngineNow's, never this.
int64_t StoreInstant() {
  IStrategyEngine* engine = Engine();
  if (!engine) return -1;
  if (t_requestInstant > 0 && ResearchMode(engine)) return t_requestInstant;
  return static_cast<int64_t>(engine->Now());
}

// The first failed read of the store within the request being answered on this thread (a quote
// push inside "dc/subscribe" may answer a request of its own on the same thread: each request
// keeps its own, see FailureScope).
thread_local std::string t_storeFailure;

// The text of a bar store whose last load did not finish, with the way to mend it: the start's
// check and every failed read of such a store say it.
std::string UnfinishedLoad(const std::string& store) {
  return "the bar store's last load did not finish (killed or out of disk room): run "
         "tools/bars_from_csv.py on it again to roll that load back: " + store;
}

// Whether the last load of the store did not finish: SQLite's journal is left beside it, either hot
// (a read-only connection cannot roll it back: its read fails with SQLITE_READONLY_ROLLBACK, "attempt
// to write a readonly database") or beside an empty store that no writer holds (a load killed while
// it made the store, which holds no table yet). A load at work holds the store's reserved lock: it
// is not one that did not finish.
bool LoadUnfinished(const std::string& store) {
  sqlite3* db = nullptr;
  bool unfinished = false;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    // The journal's name as SQLite gives it: beside the file a link leads to.
    const char* journal = sqlite3_filename_journal(sqlite3_db_filename(db, "main"));
    struct stat st {};
    if (!journal || stat(journal, &st) != 0 || st.st_size == 0) {
      // no journal left: nothing to roll back
    } else if (stat(store.c_str(), &st) == 0 && st.st_size == 0) {
      sqlite3_file* file = nullptr;
      int writer = 1;
      if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
          file->pMethods && file->pMethods->xCheckReservedLock(file, &writer) == SQLITE_OK)
        unfinished = writer == 0;
    } else {
      sqlite3_exec(db, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
      unfinished = sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK;
    }
  }
  sqlite3_close(db);
  return unfinished;
}

void StoreFailure(const std::string& store, const std::string& why) {
  if (!t_storeFailure.empty()) return;
  t_storeFailure =
      LoadUnfinished(store) ? UnfinishedLoad(store) : "the bar store " + store + " cannot be read: " + why;
}

// The failed reads of one request: what an enclosing request had found is put back at the end.
class FailureScope {
 public:
  FailureScope() { saved_.swap(t_storeFailure); }
  ~FailureScope() { t_storeFailure.swap(saved_); }
  FailureScope(const FailureScope&) = delete;
  FailureScope& operator=(const FailureScope&) = delete;
  // The answer of a request whose read of the store failed: kDcStoreFailed with the text, and the
  // engine told. Never throws.
  static IRPCMessage* Finish(const char* func, IRPCMessage* answer) {
    if (t_storeFailure.empty() || !answer) return answer;
    answer->SetErrNO(kDcStoreFailed, (std::string(func) + ": " + t_storeFailure).c_str());
    Tell();
    return answer;
  }
  // Tells the engine of a failed read of the store, if any. Never throws.
  static void Tell() {
    if (t_storeFailure.empty()) return;
    if (IStrategyEngine* engine = Engine())
      engine->SetParam("@DataFailure", t_storeFailure.c_str());
  }

 private:
  std::string saved_;
};

// Also an extension module of the host (GetParam("@IModule")), so that the host calls its Start:
// the bar store named by the configuration is checked when "@MDFConfig" arrives (between the
// modules' Init and Start), and Start reports a store that is missing or unusable.
class DataCenter final : public IModule {
 public:
  explicit DataCenter(const std::string& params) {
    if (params.empty()) return;
    rapidjson::Document doc;
    std::string reason;
    if (!qmxjson::ReadJson(params, &doc, &reason) || !doc.IsObject()) {
      const std::string key = KeyAtFault(params);
      paramsProblem_ = "the module parameters are not a JSON object" +
                       (key.empty() ? "" : ": the value of \"" + key + "\"") +
                       (reason.empty() ? "" : ": " + reason);
      return;
    }
    const auto it = doc.FindMember("record");
    if (it != doc.MemberEnd() && it->value.IsString()) record_ = it->value.GetString();
    const auto limit = doc.FindMember("memory_limit_mb");
    if (limit != doc.MemberEnd()) {
      if (!limit->value.IsNumber() || !(limit->value.GetDouble() >= 0) ||
          limit->value.GetDouble() > 1e9) {
        paramsProblem_ = "\"memory_limit_mb\" must be a number of MiB from 0 to 1e9";
        return;
      }
      memory_.SetLimit(static_cast<uint64_t>(limit->value.GetDouble() * 1048576.0));
    }
    const auto own = doc.FindMember("path");
    if (own != doc.MemberEnd()) {
      if (!own->value.IsString() || own->value.GetStringLength() == 0) {
        paramsProblem_ = "\"path\" must be the directory of the bar store \"bars.db\"";
        return;
      }
      rapidjson::StringBuffer text;
      rapidjson::Writer<rapidjson::StringBuffer> writer(text);
      writer.StartObject();
      writer.Key("path");
      writer.String(own->value.GetString(), own->value.GetStringLength());
      writer.EndObject();
      config_.assign(text.GetString(), text.GetSize());
      Configure();
    }
  }
  // The key whose value a JSON text could not be read at (a number too large for a double, a value
  // cut short): the last key read before the fault with no value read after it; "" for a fault
  // elsewhere.
  static std::string KeyAtFault(const std::string& text) {
    struct LastKey : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LastKey> {
      std::string key;
      bool open = false;  // key read, its value not yet
      bool Default() {
        open = false;
        return true;
      }
      bool Key(const char* s, rapidjson::SizeType n, bool) {
        key.assign(s, n);
        open = true;
        return true;
      }
    } last;
    // The same reading as ReadJson's, so that it stops at the same fault.
    if (qmxjson::ReadEvents(text, last).ok() || !last.open) return "";
    return last.key;
  }
  // Why the parameters were refused ("" when they were read).
  const std::string& ParamsProblem() const { return paramsProblem_; }
  void Release() override {
    if (ref_.fetch_sub(1) == 1) delete this;
  }
  void AddRef() override { ref_.fetch_add(1); }
  int SetParam(const char* name, const char* value) override {
    if (!name || std::strcmp(name, "@MDFConfig") != 0) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    config_ = value ? value : "";
    Record("@MDFConfig=" + config_);
    return Configure() ? 0 : -1;
  }
  // Takes the store that config_ names (under mu_ once the object is shared); false, with the
  // reason in storeProblem_, when config_ is not a JSON object or its store is unusable.
  bool Configure() {
    rapidjson::Document doc;
    std::string reason;
    if (!qmxjson::ReadJson(config_, &doc, &reason) || !doc.IsObject()) {
      storeProblem_ =
          "the data configuration is not a JSON object" + (reason.empty() ? "" : ": " + reason);
      return false;
    }
    storeProblem_.clear();
    const auto it = doc.FindMember("path");
    if (it != doc.MemberEnd() && it->value.IsString()) {
      const std::string store = std::string(it->value.GetString()) + "/bars.db";
      if (store != storePath_) CloseStore();
      storePath_ = store;
      storeProblem_ = CheckStore(store);
    }
    memory_.Configure(storePath_);
    return storeProblem_.empty();
  }
  const char* GetParam(const char* name) override {
    if (name && std::strcmp(name, "@IModule") == 0)
      return reinterpret_cast<const char*>(static_cast<IModule*>(this));
    if (!name || std::strcmp(name, "@MDFConfig") != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    return config_.c_str();
  }

  // IModule: Start answers -1 with the reason when the last configuration's store is unusable.
  int Init(svc::IRunTime*, char*, int) override { return 0; }
  int Start(svc::IRunTime*, char* err, int len) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (storeProblem_.empty()) return 0;
    if (err && len > 0) std::snprintf(err, static_cast<size_t>(len), "%s", storeProblem_.c_str());
    return -1;
  }
  void Stop(svc::IRunTime*) override {}
  int AttachProcess(svc::IRunTime*, char*, int) override { return 0; }
  void DetachProcess(svc::IRunTime*) override {}

  // "" when `path` opens as an SQLite database holding the table "bars"; else why not (a load that
  // did not finish named as every failed read names it, LoadUnfinished).
  static std::string CheckStore(const std::string& path) {
    sqlite3* db = nullptr;
    std::string problem;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      problem = "the bar store " + path +
                " does not open: " + (db ? sqlite3_errmsg(db) : "out of memory");
    } else {
      // Read with read calls like every connection of the store: a file cut under it is an error.
      sqlite3_exec(db, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v2(db, dcsql::kAnyBar, -1, &st, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(st);
      // A load killed or out of disk room leaves its journal: only a read-write open rolls it back.
      const bool failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
      if (failed && LoadUnfinished(path))
        problem = UnfinishedLoad(path);
      else if (failed)
        problem = "the bar store " + path + " is not usable: " + sqlite3_errmsg(db);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return problem;
  }
  void Record(const std::string& line) {
    if (record_.empty()) return;
    std::ofstream out(record_, std::ios::app);
    out << line << '\n';
  }

  // "dc/bar": see the head of this file; with "@DC_GPU" "1" the column mode of columns.h.
  // Never throws.
  IRPCMessage* Bars(IRPCMessage* request) {
    if (ColumnMode(request))
      return columns_.Bars(request, EngineNow(), ColumnState(), BarSource(), LifeCut(),
                           [this](const std::string& code, int64_t* start, int64_t* end) {
                             dcbar::ToDayBarWindow(start, end, DayEndsOf(code));
                           });
    auto* answer = new RPCMessage();
    const char* error = nullptr;
    std::string text;
    try {
      DCBarReq req{};
      const uint64_t size = request ? request->Size() : 0;
      const auto* body = request ? static_cast<const char*>(request->Data()) : nullptr;
      if (!body || size < sizeof(DCBarReq)) {
        error = "dc/bar: the request is shorter than 53 bytes";
      } else {
        std::memcpy(&req, body, sizeof req);
        if (static_cast<uint64_t>(offsetof(DCBarReq, security)) + req.length > size) {
          error = "dc/bar: the security code runs past the request";
        } else if (req.frequency < dcbar::kMinute || req.frequency > dcbar::kYear) {
          text = "dc/bar: unit " + std::to_string(req.frequency) + " is not served";
          error = text.c_str();
        } else if (req.frequency_count < 1) {
          error = "dc/bar: a bar needs at least one unit";
        }
      }
      if (!error) {
        const char* sec = body + offsetof(DCBarReq, security);
        const std::string code(sec, strnlen(sec, req.length));
        int64_t end = static_cast<int64_t>(req.end_time / 1000);
        const int64_t now = EngineNow();
        if (now >= 0) end = std::min(end, now);
        std::vector<DCBarAns> bars;
        if (!Answer(req, code, end, &bars, &text)) {
          error = text.c_str();
        } else {
          answer->SetData(bars.data(), bars.size() * sizeof(DCBarAns), sizeof(DCBarAns), true);
        }
      }
    } catch (...) {
      error = "dc/bar: failed";
    }
    if (error) answer->SetErrNO(-1, error);
    return answer;
  }

  // The market rules (borrowed: the engine keeps its handle until the process ends), set once at
  // load, before any request: the lives of dated contracts are asked of them, and their trading
  // days end a week or month (Aggregate). Null: no life is cut and weekdays end the periods.
  void SetRules(IMrHandle* rules) {
    calendar_.SetHandle(rules);
    lives_.SetHandle(rules, &calendar_);
  }

  // "dc/block" (column mode only, columns.h). Never throws.
  IRPCMessage* Blocks(IRPCMessage* request) {
    return columns_.Blocks(request, EngineNow(), ColumnState(), BarSource());
  }

  // "dc/tick" and "datacenter/tick": a DCTickReq in, DCTickAns items out (item size 120), the
  // ticks of [start_time, end_time] (signed milliseconds, the end clamped to the engine's clock),
  // the last `count` when count > 0, ascending. Never throws.
  IRPCMessage* Ticks(const char* func, IRPCMessage* request) {
    if (std::strcmp(func, "dc/tick") == 0 && ColumnMode(request))
      return columns_.Ticks(request, EngineNow(), ColumnState(), TickSource(), LifeCut());
    auto* answer = new RPCMessage();
    std::string error;
    try {
      DCTickReq req{};
      std::string code;
      if (dctick::Parse(request ? request->Data() : nullptr, request ? request->Size() : 0, &req,
                        &code, &error)) {
        int64_t end = static_cast<int64_t>(req.end_time);
        const int64_t now = EngineNow();
        if (now >= 0) end = std::min(end, now * 1000);
        std::vector<DCTickAns> ticks;
        int64_t start = static_cast<int64_t>(req.start_time);
        if (!InLife(code, &start, &end) ||
            ReadTicks(code, start, end, req.count, StoreInstant(), &ticks, &error))
          answer->SetData(ticks.data(), ticks.size() * sizeof(DCTickAns), sizeof(DCTickAns), true);
      }
    } catch (...) {
      error = "failed";
    }
    if (!error.empty()) answer->SetErrNO(-1, (std::string(func) + ": " + error).c_str());
    return answer;
  }

  // The quote pushed for code by "dc/subscribe": its last tick of the engine's day at or before
  // the engine's clock. False without an engine, a store or such a tick.
  bool LastTick(const std::string& code, DCTickAns* tick) {
    const int64_t now = EngineNow();
    if (now < 0) return false;
    std::vector<DCTickAns> ticks;
    std::string error;
    int64_t start = dcbar::ChinaDay(now) * 1000, end = now * 1000;
    if (!InLife(code, &start, &end) ||
        !ReadTicks(code, start, end, 1, StoreInstant(), &ticks, &error) || ticks.empty())
      return false;
    *tick = ticks.back();
    return true;
  }

 private:
  ~DataCenter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (releaser_.joinable()) releaser_.join();
    CloseStore();
  }

  // The window [*startMs, *endMs] (milliseconds) cut to the life of the dated contract code names
  // at its end (contract_life.h); false when nothing of it is left.
  bool InLife(const std::string& code, int64_t* startMs, int64_t* endMs) {
    const std::optional<dclife::Window> life = lives_.At(code, *endMs / 1000);
    return !life || life->Cut(startMs, endMs, 1000);
  }
  dccol::LifeCut LifeCut() {
    return [this](const std::string& code, int64_t* start, int64_t* end, int64_t scale) {
      const std::optional<dclife::Window> life = lives_.At(code, *end / scale);
      return !life || life->Cut(start, end, scale);
    };
  }

  // The ends of code's days by its market rules (15:00 without them).
  dcbar::DayEnds DayEndsOf(const std::string& code) {
    return [this, &code](int64_t day) -> int64_t {
      return calendar_.DayEndOf(code, plat::ChinaDate(day));
    };
  }

  static bool ColumnMode(IRPCMessage* request) {
    const char* gpu = request ? request->GetParam("@DC_GPU") : nullptr;
    return gpu && std::strcmp(gpu, "1") == 0;
  }
  std::string StorePath() {
    std::lock_guard<std::mutex> lock(mu_);
    return storePath_;
  }
  // The store and its state as the copy in memory follows it: the columns are dropped on the same
  // change (a committed write, another file at the path) as that copy, from the next instant on.
  std::string ColumnState() {
    const std::string path = StorePath();
    return path + '\n' + std::to_string(memory_.Generation(StoreInstant()));
  }
  dccol::TickSource TickSource() {
    return [this](const std::string& code, int64_t startMs, int64_t endMs,
                  std::vector<DCTickAns>* out, std::string* error) {
      return ReadTicks(code, startMs, endMs, 0, StoreInstant(), out, error);
    };
  }
  dccol::BarSource BarSource() {
    return [this](const DCBarReq& req, const std::string& code, int64_t end,
                  std::vector<DCBarAns>* out,
                  std::string* error) { return Answer(req, code, end, out, error); };
  }

  // The bars of a checked request ending at or before end (seconds): built from the stored
  // minute or daily bars by the rules of bar_rules.h, the last `count` of them when count > 0.
  bool Answer(const DCBarReq& req, const std::string& code, int64_t end, std::vector<DCBarAns>* out,
              std::string* error) {
    const uint32_t unit = req.frequency, per = req.frequency_count;
    const uint32_t base = unit == dcbar::kMinute ? dcbar::kMinute : dcbar::kDay;
    const bool fill = req.fill_paused && !req.skip_paused && base == dcbar::kDay;
    // One stored bar a bar and no flat bars: the answer is the last `count` stored bars, then with
    // include_now the day in progress, which comes after all of them; only those are read.
    const bool oneEach = per == 1 && unit == base && !fill;
    const bool plain = oneEach && !req.include_now;
    // Signed: a start before 1970 reads from the first bar instead of wrapping to the far future.
    int64_t start = static_cast<int64_t>(req.start_time) / 1000;
    // What is read of the store (the stored bars, the day in progress, the trading days of flat
    // bars) ends at `to`: end, or a dated contract's last trading day; the periods of the answer
    // are still complete or in progress by end.
    int64_t to = end, lifeFrom = INT64_MIN;
    if (const std::optional<dclife::Window> life = lives_.At(code, end)) {
      lifeFrom = life->from;
      if (!life->Cut(&start, &to)) {
        out->clear();
        return true;
      }
    }
    // A day bar is complete at the end of its code's day (a bond future's at 15:15), its stored
    // bars read as if each ended at 15:00.
    const dcbar::DayEnds ends = DayEndsOf(code);
    int64_t from = start, upTo = to;
    if (base == dcbar::kDay) dcbar::ToDayBarWindow(&from, &upTo, ends);
    if (!Query(code, base, from, upTo, oneEach ? req.count : 0, out, error)) return false;
    if (plain) return AdjustPrices(code, req.fq, end, out, error);
    if (req.include_now && base == dcbar::kDay) {
      // The day in progress, from its minute bars finished by `end` (after its 00:00: a minute
      // bar stamped 00:00 ends the day before) until its day's end. A calendar day: a code's
      // trading day when it has no night session. The Python module builds a night-session code's
      // trading day in progress itself (it begins the evening before), asks its daily bars without
      // include_now and groups them for longer bars.
      const int64_t day = dcbar::ChinaDay(to);
      const int64_t dayEnd = day + ends(day);
      if (to < dayEnd && (out->empty() || out->back().time < day) && dayEnd >= start) {
        DCBarAns today{};
        bool found = false;
        if (!DayInProgress(code, std::max(day + 1, lifeFrom), to, &today, &found, error))
          return false;
        if (found) out->push_back(today);
      }
    }
    if (fill) {
      // Trading days are the days of the benchmark index's bars, those whose day has ended for
      // the code.
      std::vector<DCBarAns> index;
      if (!Query("sh000001", dcbar::kDay, from, upTo, 0, &index, error)) return false;
      std::vector<int64_t> days;
      for (const DCBarAns& b : index) days.push_back(b.time);
      *out = dcbar::FillPaused(*out, days);
    }
    if (!AdjustPrices(code, req.fq, end, out, error)) return false;
    if (!oneEach)
      *out = dcbar::Aggregate(*out, unit, per, end, req.include_now != 0,
                              unit >= dcbar::kWeek ? &calendar_.Days() : nullptr, ends);
    if (req.count > 0 && out->size() > req.count) out->erase(out->begin(), out->end() - req.count);
    return true;
  }

  void CloseStore() {
    EndRead();
    for (sqlite3_stmt** st : {&beginStmt_, &commitStmt_}) {
      if (*st) sqlite3_finalize(*st);
      *st = nullptr;
    }
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    if (tickStmt_) sqlite3_finalize(tickStmt_);
    tickStmt_ = nullptr;
    if (factorStmt_) sqlite3_finalize(factorStmt_);
    factorStmt_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  // A failed tick read of the direct path (under mu_): a store without the table "ticks" or no
  // configuration is the request's error; anything else a failed read of the store.
  void TickFailure(std::string* error) {
    if (error->empty()) *error = "failed";
    if (storePath_.empty() || error->rfind("no such table: ticks", 0) == 0) return;
    StoreFailure(storePath_, *error);
  }

  // The ticks of code in [startMs, endMs] (the last count when count > 0) from the copy in memory
  // (store_memory.h), or from the store when that copy is not held. False when there are none to
  // answer: a store without ticks, or a failed read (reported, see TickFailure).
  bool ReadTicks(const std::string& code, int64_t startMs, int64_t endMs, uint32_t count,
                 int64_t now, std::vector<DCTickAns>* out, std::string* error) {
    const dcmem::Result kept = memory_.Ticks(code, startMs, endMs, count, now, out, error);
    if (kept == dcmem::Result::kFailed) StoreFailure(StorePath(), *error);
    if (kept != dcmem::Result::kNotHeld) return kept == dcmem::Result::kAnswered;
    std::lock_guard<std::mutex> lock(mu_);
    if (OpenStore(error) && dctick::Query(db_, &tickStmt_, code, startMs, endMs, count, out, error))
      return true;
    TickFailure(error);
    return false;
  }

  // What a bar request served by the copy in memory (store_memory.h) comes to: true when it was
  // answered, false when the read failed (the failure reported, the text prefixed "dc/bar: "), and
  // nothing when the store is not held, so that the caller reads the store directly.
  std::optional<bool> FromMemory(dcmem::Result kept, std::string* error) {
    if (kept == dcmem::Result::kAnswered) return true;
    if (kept == dcmem::Result::kNotHeld) return std::nullopt;
    StoreFailure(StorePath(), *error);
    *error = "dc/bar: " + *error;
    return false;
  }

  // A failed bar read of the direct path (under mu_): reported as a failed read of the store when
  // there is one, and the text prefixed "dc/bar: ". Returns false.
  bool BarFailure(const std::string& why, std::string* error) {
    if (!storePath_.empty()) StoreFailure(storePath_, why);
    *error = "dc/bar: " + why;
    return false;
  }

  // fq 1 (forward, to the factor in force at end) or 2 (backward) by the store's factors of code; a
  // store without the table "factors" leaves the prices as stored. False with the text when the
  // table is there and cannot be read (a failed read of the store).
  bool AdjustPrices(const std::string& code, int fq, int64_t end, std::vector<DCBarAns>* bars,
                    std::string* error) {
    if ((fq != 1 && fq != 2) || bars->empty()) return true;
    if (const auto done =
            FromMemory(memory_.Adjust(code, fq, end, StoreInstant(), bars, error), error))
      return *done;
    // A store that is not held: its factors are read with the bars, in the same read transaction
    // (the copy in memory is the one place that keeps factors between requests).
    std::vector<dcbar::Factor> factors;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!OpenStore(error)) return BarFailure(*error, error);
      int rc = SQLITE_DONE;
      if (!factorStmt_ &&
          sqlite3_prepare_v2(db_, dcsql::kFactors, -1, &factorStmt_, nullptr) != SQLITE_OK) {
        factorStmt_ = nullptr;
        const std::string why = sqlite3_errmsg(db_);
        if (why.rfind("no such table: factors", 0) != 0) return BarFailure(why, error);
      } else {
        sqlite3_bind_text(factorStmt_, 1, code.data(), static_cast<int>(code.size()),
                          SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(factorStmt_)) == SQLITE_ROW)
          factors.push_back(
              {sqlite3_column_int64(factorStmt_, 0), sqlite3_column_double(factorStmt_, 1)});
        if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
        sqlite3_reset(factorStmt_);
        sqlite3_clear_bindings(factorStmt_);
      }
      if (rc != SQLITE_DONE) {
        EndRead();
        return BarFailure(*error, error);
      }
    }
    dcbar::Adjust(bars, factors, fq, end);
    return true;
  }

  // Opens the store of the last configuration once, and takes the read transaction of the engine's
  // current instant (under mu_).
  bool OpenStore(std::string* error) {
    if (storePath_.empty()) {
      // None received (the engine hands none in speed mode) and none of its own ("path").
      *error =
          "no data configuration: none was received and the module's parameters name no \"path\"";
      return false;
    }
    const int64_t now = StoreInstant();
    // The copy in memory looked at the path for this request (its look keeps or drops by one rule,
    // store_memory.h): the connection is opened afresh at every drop since it was opened (a store
    // renamed over this one, another copied over it in place, a checkpoint), as the copy's own is.
    // SQLite's page cache here would go on answering the pages of the file as it was.
    const uint64_t drops = memory_.Drops();
    if (db_ && drops != openedAtDrops_) CloseStore();
    if (db_) {
      ReadAt(now);
      return true;
    }
    struct stat st {};
    if (stat(storePath_.c_str(), &st) != 0 ||
        sqlite3_open_v2(storePath_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      *error =
          "cannot open the file: " + std::string(db_ ? sqlite3_errmsg(db_) : std::strerror(errno));
      CloseStore();
      return false;
    }
    openedAtDrops_ = drops;
    // Pages are read with read calls, not through a mapping: a store cut short under the engine
    // gives a failed read, never a fault.
    sqlite3_exec(db_, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
    ReadAt(now);
    return true;
  }

  // The reads of one engine instant (now, seconds) share one read transaction: the store's lock,
  // its check for a crashed writer's journal and its change check are taken once for all the codes
  // a peer asks about at that moment (a notice's fills, the day's valuation), not once per query,
  // and every answer of the instant comes from one state of the store. A later instant (or no
  // engine: now < 0) ends it first, and so does the releaser thread once it has been idle for
  // kReadHold of real time: a change of the store is seen from the next instant on, and a writer of
  // the store waits for this reader no longer than that. Under mu_, with db_ open.
  static constexpr std::chrono::milliseconds kReadHold{2};
  void ReadAt(int64_t now) {
    if (held_ && now == heldAt_ && !sqlite3_get_autocommit(db_)) {
      lastRead_ = std::chrono::steady_clock::now();
      return;
    }
    EndRead();
    if (now < 0 || stop_) return;
    try {
      if (!releaser_.joinable()) releaser_ = std::thread([this] { ReleaseIdle(); });
    } catch (...) {
      return;  // no releaser: no shared transaction, every query takes its own
    }
    if (Run(&beginStmt_, "BEGIN")) {
      held_ = true;
      heldAt_ = now;
      lastRead_ = std::chrono::steady_clock::now();
      if (releaserIdle_) wake_.notify_one();
    }
  }

  // Steps the statement kept in *stmt (prepared from sql on first use); true when it ran.
  bool Run(sqlite3_stmt** stmt, const char* sql) {
    if (!*stmt && sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK) {
      *stmt = nullptr;
      return false;
    }
    const int rc = sqlite3_step(*stmt);
    sqlite3_reset(*stmt);
    return rc == SQLITE_DONE;
  }

  // The releaser thread: ends a held read transaction idle for kReadHold. Never throws.
  void ReleaseIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (!held_) {
        releaserIdle_ = true;
        wake_.wait(lock);
        releaserIdle_ = false;
        continue;
      }
      const auto due = lastRead_ + kReadHold;
      if (std::chrono::steady_clock::now() >= due)
        EndRead();
      else
        wake_.wait_until(lock, due);
    }
  }

  // Ends the held read transaction, if any (under mu_). It wrote nothing: ending it only drops the
  // store's lock.
  void EndRead() {
    if (!held_) return;
    held_ = false;
    if (db_ && !sqlite3_get_autocommit(db_) && !Run(&commitStmt_, "COMMIT"))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // The day in progress of code's minute bars that end in [start, end] (seconds), as
  // dcbar::DayInProgress builds it: *found false without one. Folded where the copy in memory
  // keeps them; read by Query when it is not held.
  bool DayInProgress(const std::string& code, int64_t start, int64_t end, DCBarAns* out, bool* found,
                     std::string* error) {
    if (const auto done = FromMemory(
            memory_.DayInProgress(code, start, end, StoreInstant(), out, found, error), error))
      return *done;
    std::vector<DCBarAns> minutes;
    if (!Query(code, dcbar::kMinute, start, end, 0, &minutes, error)) return false;
    *found = dcbar::DayInProgress(minutes, out);
    return true;
  }

  // Bars of code and unit that end in [start, end] (seconds), ascending; the last count of them
  // when count > 0.
  bool Query(const std::string& code, uint32_t unit, int64_t start, int64_t end, uint32_t count,
             std::vector<DCBarAns>* out, std::string* error) {
    // The rows requests reach are kept in memory (store_memory.h); the store is read here only when
    // that copy is not held (a store in WAL mode).
    if (const auto done =
            FromMemory(memory_.Bars(code, unit, start, end, count, StoreInstant(), out, error), error))
      return *done;
    std::lock_guard<std::mutex> lock(mu_);
    if (!OpenStore(error)) return BarFailure(*error, error);
    const int64_t shift = unit == dcbar::kDay ? dcbar::kDayBarEnd : 0;  // stamp = end - shift
    // Prepared once per store and reused (under mu_).
    if (!stmt_ && sqlite3_prepare_v2(db_, dcsql::kLastBars, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
      return BarFailure(sqlite3_errmsg(db_), error);
    }
    sqlite3_stmt* st = stmt_;
    sqlite3_bind_text(st, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, unit);
    sqlite3_bind_int64(st, 3, start - shift);
    sqlite3_bind_int64(st, 4, end - shift);
    sqlite3_bind_int64(st, 5, count > 0 ? static_cast<int64_t>(count) : -1);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      out->push_back(dcmem::BarRow(st));
    }
    if (rc != SQLITE_DONE) BarFailure(sqlite3_errmsg(db_), error);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) {
      out->clear();
      EndRead();  // the next query starts afresh
      return false;
    }
    std::reverse(out->begin(), out->end());
    return true;
  }

  std::atomic<int32_t> ref_{1};
  std::mutex mu_;
  std::string record_;
  std::string config_;
  std::string storePath_;
  std::string paramsProblem_;  // the module parameters could not be read (svc_module fails)
  std::string storeProblem_;   // the last configuration's store is unusable (Start fails)
  sqlite3* db_ = nullptr;
  uint64_t openedAtDrops_ = 0;  // memory_.Drops() when db_ was opened
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3_stmt* tickStmt_ = nullptr;
  dccol::ColumnStore columns_;  // locked before mu_, never after
  dcmem::StoreMemory memory_;   // its own lock, taken alone
  tradeday::Calendar calendar_;  // its own lock, taken alone or after lives_'s; the days read once
  dclife::ContractLives lives_;  // its own lock, taken alone; asks calendar_ under it
  sqlite3_stmt* factorStmt_ = nullptr;
  bool held_ = false;  // a read transaction of instant heldAt_ is open on db_ (ReadAt)
  int64_t heldAt_ = -1;
  sqlite3_stmt* beginStmt_ = nullptr;  // "BEGIN" and "COMMIT" of the shared transaction
  sqlite3_stmt* commitStmt_ = nullptr;
  std::chrono::steady_clock::time_point lastRead_;  // the held transaction's last use
  bool stop_ = false;                               // the object is going: the releaser ends
  bool releaserIdle_ = false;                       // the releaser waits for a held transaction
  std::condition_variable wake_;
  std::thread releaser_;  // started with the first held transaction (ReleaseIdle)
};

// A request answered by answer(): recorded, its failed reads of the store its own, the answer
// forced by the test hooks.
template <class F>
IRPCMessage* Serve(const char* func, IRPCMessage* request, F answer) {
  dchooks::Record(func, request);
  FailureScope failure;
  RequestInstant instant;
  return dchooks::Force(func, FailureScope::Finish(func, answer()));
}

IRPCMessage* BarProcess(svc::IRunTime*, IRPCMessage* request, void* param) {
  return Serve("dc/bar", request, [&] { return static_cast<DataCenter*>(param)->Bars(request); });
}

IRPCMessage* TickProcess(svc::IRunTime*, IRPCMessage* request, void* param) {
  return Serve("dc/tick", request,
               [&] { return static_cast<DataCenter*>(param)->Ticks("dc/tick", request); });
}

IRPCMessage* DayTickProcess(svc::IRunTime*, IRPCMessage* request, void* param) {
  return Serve("datacenter/tick", request,
               [&] { return static_cast<DataCenter*>(param)->Ticks("datacenter/tick", request); });
}

IRPCMessage* BlockProcess(svc::IRunTime*, IRPCMessage* request, void* param) {
  return Serve("dc/block", request,
               [&] { return static_cast<DataCenter*>(param)->Blocks(request); });
}

IRPCMessage* SubscribeProcess(svc::IRunTime* host, IRPCMessage* request, void* param) {
  dchooks::Record("dc/subscribe", request);
  auto* dc = static_cast<DataCenter*>(param);
  IRPCMessage* answer =
      dcpush::Subscribe(host, request, [dc](const std::string& code, DCTickAns* t) {
        // Each code's read is a request of its own: the push that follows may answer others.
        FailureScope read;
        RequestInstant instant;
        const bool found = dc->LastTick(code, t);
        FailureScope::Tell();
        return found;
      });
  return dchooks::Force("dc/subscribe", answer);
}

void CopyText(char* err, int len, const char* text) {
  if (err && len > 0) std::snprintf(err, static_cast<size_t>(len), "%s", text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int svc_module(svc::IRunTime* host, char* err,
                                                                 int len, const char* params,
                                                                 uint64_t paramsLen) {
  if (!host) {
    CopyText(err, len, "no runtime");
    return -1;
  }
  try {
    const size_t errLen = static_cast<size_t>(len > 0 ? len : 0);
    auto* service = static_cast<svc::IService*>(host->QueryObject(err, errLen, "/sys/service"));
    if (!service) return -1;
    auto* dc = new DataCenter(params ? std::string(params, paramsLen) : std::string());
    if (!dc->ParamsProblem().empty()) {
      CopyText(err, len, dc->ParamsProblem().c_str());
      dc->Release();
      service->Release();
      return -1;
    }
    const char* rules = service->GetParam("@IMrHandle");
    dc->Record(std::string("mrhandle=") + (rules ? "1" : "0"));
    // The host registers the handle itself under the name (a pointer, never text).
    dc->SetRules(reinterpret_cast<IMrHandle*>(const_cast<char*>(rules)));
    // Registered as an extension module, the object answers 0 here and gets the host's Start.
    const int rc = service->RegisterObject(nullptr, err, errLen, "datacenter", dc);
    // The registry keeps dc alive as long as the host, and so as long as the function.
    int barRc = service->RegisterProcess(nullptr, err, errLen, "dc/bar", 0,
                                         static_cast<SyncProcessFn>(&BarProcess), dc);
    for (const auto& [name, fn] :
         {std::pair<const char*, SyncProcessFn>{"dc/tick", &TickProcess},
          std::pair<const char*, SyncProcessFn>{"datacenter/tick", &DayTickProcess},
          std::pair<const char*, SyncProcessFn>{"dc/block", &BlockProcess},
          std::pair<const char*, SyncProcessFn>{"dc/subscribe", &SubscribeProcess}}) {
      if (barRc == 0) barRc = service->RegisterProcess(nullptr, err, errLen, name, 0, fn, dc);
    }
    dc->Release();  // the registry keeps its own reference
    service->Release();
    return barRc != 0 ? barRc : rc;
  } catch (...) {
    CopyText(err, len, "svc_module failed");
    return -1;
  }
}
