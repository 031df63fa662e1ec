// A small host of libqmxsdk.so for the engine's tests: loads the library with dlopen, as the
// Python and Java hosts do, implements IStrategy and calls the exported Run with the two JSON
// texts read from files. Every callback is printed on its own line with whether it ran on the
// thread that called Run ("engine_thread=1"); scripted commands let a test make the strategy act
// at given moments.
//
// Usage: qmx_engine_host --strategy FILE --backtest FILE [options]
//   --research            call Run without a strategy object
//   --on-init CMDS        commands run inside OnInit
//   --on-error CMDS       commands run inside OnError
//   --on-stop CMDS        commands run inside OnStop
//   --on-bar CMDS         commands run inside OnBar; --on-event CMDS inside OnEventNotify;
//                         --on-tick CMDS inside OnTick (on the pushing thread)
//   --quiet-bars          count bars without printing each (printed: "BARS n" at the end)
//   --after-run CMDS      commands run after Run returned (on the main thread)
//   --before-run CMDS     commands run before Run (on the main thread; no context yet)
//   --direct              after Run, call IStrategyEngine::Run directly and print its result
//   --again MODE          after the first Run, call Run again ("research" or "strategy")
//   --long-path N         before Run, make PATH longer than N bytes
//   --sdk FILE            load this copy of libqmxsdk.so
//   --run KIND|FILE[|CMDS]  instead of the one run: runs in turn, in one process ("strategy": a new
//                         strategy object, deleted once Run returned, CMDS inside its OnInit;
//                         "research": Run without one; "stop": IStrategyEngine::Stop), FILE the
//                         backtest text of that run. After each: "STEP n KIND status=S ctx=C
//                         threads=T locks=L bars=B inits=I stops=O|" (threads of the process, open
//                         descriptors of result-database lock files)
// Exit status: 0 when the last run succeeded ("run_status" "0", printed as "RUN_STATUS=N error=...|"),
// 3 when it failed or was refused, 4 when it completed but strategy callbacks raised (the counts
// printed as "CALLBACK_EXCEPTIONS=OnBar 3, ...|"), 2 when the host itself cannot start.
// CMDS: commands separated by ';', each "verb" or "verb=argument":
//   set=RANGE,NAME,VALUE (VALUE: the rest, commas and all)  get=RANGE,NAME  logerr=TEXT  logwarn=TEXT  logcrit=TEXT
//   logerr_threads=N      logerr_later=MS  logerr_long=N ("a" and N times "中")  userlog=TEXT
//   undefined=NAME        what a binding throws for a callback NAME its strategy does not define
//   crash (raise SIGSEGV)  throw (a std::runtime_error leaves the callback)  logerr_last_ctx=TEXT (through the context OnInit received)  stop  ctxinfo  path  now
//   rpc=FUNC,DATA (InvokeSync through GetRPCClient; prints the answer)  tradelist  lasttradeday
//   engine_param=NAME,VALUE  IStrategyEngine::SetParam (what the data module sends: "@DataFailure")
//   cron=TEXT (Schedule; prints its answer)  skip=MS,FLAG (SkipTime; FLAG 1 skips callbacks)
//   skip_at=WHAT,MS,FLAG  SkipTime only inside that market event (--on-event) or inside the bar of
//                         that time "HH:MM:SS" (--on-bar)
//   at=WHAT               the commands up to the next "at" run only inside that market event or
//                         bar time ("HH:MM:SS" every day, or "YYYY-MM-DD HH:MM:SS" that day only)
//   exit=CODE             ends the process at once with _exit (no stop, no clean-up)
//   quit=CODE             ends the process with exit (its exit handlers run: the engine's stops it)
//   bar_thread=ARGS       the "bar" command (below) on a thread of its own, not joined
//   wait_file=PATH[,MS]   waits until PATH exists, at most MS ms (20 s when not given): a gate
//                         the test opens ("WAITED ok", "WAITED timeout")
//   bar=CODE,UNIT,COUNT,START,END[,BODY[,LENGTH]]  "dc/bar" through GetRPCClient (START and END in
//                         seconds; BODY the body size, LENGTH the `length` field, when given);
//                         prints "DCBAR err=E n=N msg=TEXT|" and one "DCBAR time=..." line per bar
//   sleep=MS              waits on the calling thread
//   say=TEXT              prints TEXT
//   cd=DIR                changes the process's working directory (prints "CD ok" or "CD failed")
//   stop_thread           IStrategyEngine::Stop on a thread of its own, joined at once (prints
//                         "STOP_THREAD returned"); stop_later=MS: the same after MS, not joined
//                         (prints "STOP_LATER returned" once Stop returned there)
//   fork=S                forks a child that sleeps S seconds and _exits (prints "FORKED pid=N")
//   rawfork=S             the same through the fork system call alone: no fork handler runs in
//                         either process (a library that makes its own processes may do so)
//   fork_exit=HOW[,S]     forks a child that ends at once: HOW "exit" calls exit(S) (the exit
//                         handlers and static destructors run in the child), "stop" calls the
//                         engine's Stop first and then _exit(S); S is 0 when not given; waits for
//                         it (at most 20 s) and prints "CHILD exited=N" ("CHILD hung" when it did
//                         not end: killed)
//   fork_on[=S]           forks a child that goes on from there as the parent would and ends where
//                         the host ends, with exit(S) (the host's own status when S is not given);
//                         the parent waits for it and prints "CHILD exited=N" as above
//   push=MODE,CODE[,SIZE]  a quote push to "sdk/HQNotify" ("sync" or "async"; CODE "-": none;
//                         "async_begun": async, then waits (at most 20 s) until an OnTick began)
//   order=CODE,SIDE,QTY[,LIMIT[,OFFSET]]  "TradeOrderB" through GetTradeApi at the engine's Now
//                         (CODE "sh600000", a futures contract "sqau2406" of class "2"; SIDE "1"
//                         buy / "2" sell, LIMIT a limit price, OFFSET a futures order's offset flag
//                         "open" / "close"); prints
//                         "ORDER id=ID status=S avail=N text=TEXT|" or "ORDER none|"
// A fill event ("TradeFillNotify") also prints
// "FILL code=C side=S qty=N price=P fee=F profit=R engine_thread=T id=ID", an order refused at the
// fill ("TradeOrderRefused") "REFUSED code=C id=ID text=TEXT|".
#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/FixedField.h"
#include "platform/china_time.h"
#include "platform/tests/forked_child_wait.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/IStrategy.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"

namespace {

std::mutex g_outMu;
std::thread::id g_runThread;
IStrategyEngine* g_engine = nullptr;        // what Run returned (null until it returns)
GetStrategyEngineFn g_getEngine = nullptr;
IStrategyContext* g_lastCtx = nullptr;
std::string g_backtestId;  // "backtest_id" of the backtest text (orders carry it)
std::string g_currentStamp;  // the full China time of the bar being delivered
std::string g_currentEvent;  // the market event being delivered (engine thread)  // the context OnInit received (it outlives Stop)
std::vector<std::thread> g_laterThreads;
std::mutex g_laterMu;
int g_forkedOnStatus = -1;  // in a child of "fork_on=S": S, its status at the host's end
// OnTick calls begun (any thread), for "push=async_begun".
std::mutex g_ticksMu;
std::condition_variable g_ticksCv;
int g_ticksBegun = 0;

void Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMu);
  std::cout << line << '\n' << std::flush;
}

// Runs fn on a thread of its own after ms milliseconds; the host joins it before it exits.
template <class F>
void RunLater(int ms, F fn) {
  std::lock_guard<std::mutex> lock(g_laterMu);
  g_laterThreads.emplace_back([ms, fn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    fn();
  });
}

std::string ChinaText(int64_t seconds) {
  char text[20];
  plat::FormatChina(seconds, text);
  return text;
}

const char* EngineThreadFlag() { return std::this_thread::get_id() == g_runThread ? "1" : "0"; }

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(text);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  return parts;
}

void LogAt(IStrategyContext* ctx, int level, const std::string& text) {
  if (ctx && ctx->GetLog()) ctx->GetLog()->Print(level, text.c_str(), false);
}


void WaitForChild(pid_t child) {
  const std::string end = plat_test::WaitForForkedChild(child);
  Out(end == "hung" ? "CHILD hung" : "CHILD " + end);
}

// The "order" command: one "TradeOrderB" request at the engine's Now, its answer printed.
void PlaceOrder(IStrategyContext* ctx, std::vector<std::string> p) {
  p.resize(5);
  ITradeApi* api = ctx ? ctx->GetTradeApi() : nullptr;
  IStrategyEngine* engine = ctx ? ctx->GetStrategyEngine() : nullptr;
  if (!api || !engine || p[0].size() < 3) {
    Out("ORDER none|");
    return;
  }
  TradeOrderForTacticsReqS r{};
  PutZeroed(r.orderTime, std::to_string(static_cast<int64_t>(engine->Now()) * 1000));
  const char* sid = ctx->GetParams("strategyInfo", "strategy_id");
  PutZeroed(r.strategyId, sid ? sid : "");
  PutZeroed(r.backtestId, g_backtestId);
  // Futures (class "2") on the futures exchanges, else stocks.
  const std::string market = p[0].substr(0, 2);
  const bool futures = market == "sq" || market == "zj" || market == "ds" || market == "zs" || market == "gq";
  PutZeroed(r.fundType, futures ? "2" : "1");
  PutZeroed(r.market, market);
  PutZeroed(r.orderWtlb, p[3].empty() ? "2" : "1");
  PutZeroed(r.field197, p[3]);
  PutZeroed(r.orderQty, p[2]);
  PutZeroed(r.orderSide, p[1]);
  PutZeroed(r.secCd, p[0].substr(2));
  PutZeroed(r.field283, p[4]);
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetData(&r, sizeof r, sizeof r, true);
  CAutoRel<IRPCMessage> answer(api->InvokeSync("TradeOrderB", request.get()));
  if (!answer || answer->Size() < sizeof(TradeOrderForTacticsAns)) {
    Out("ORDER none|");
    return;
  }
  TradeOrderForTacticsAns a;
  std::memcpy(&a, answer->Data(), sizeof a);
  Out("ORDER id=" + FieldText(a.orderId) + " status=" + FieldText(a.errMsg.status) + " avail=" +
      FieldText(a.availableQty) + " text=" + FieldText(a.errMsg.text) + "|");
}

// The "bar" command: one "dc/bar" request and its answer, printed.
void DataBar(IStrategyContext* ctx, std::vector<std::string> p) {
  IRPC* rpc = ctx ? ctx->GetRPCClient() : nullptr;
  if (!rpc || p.size() < 5) {
    Out("DCBAR client=null");
    return;
  }
  const std::string& code = p[0];
  std::string body(sizeof(DCBarReq) + code.size(), '\0');
  DCBarReq req{};
  req.start_time = std::stoull(p[3]) * 1000;
  req.end_time = std::stoull(p[4]) * 1000;
  req.frequency = static_cast<uint32_t>(std::stoul(p[1]));
  req.frequency_count = 1;
  req.count = static_cast<uint32_t>(std::stoul(p[2]));
  req.length = static_cast<uint32_t>(p.size() > 6 ? std::stoul(p[6]) : code.size());
  std::memcpy(body.data(), &req, offsetof(DCBarReq, security));
  std::memcpy(body.data() + offsetof(DCBarReq, security), code.c_str(), code.size() + 1);
  if (p.size() > 5 && !p[5].empty()) body.resize(std::stoul(p[5]));
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetFuncName("dc/bar");
  request->SetData(body.data(), body.size(), body.size(), true);
  IRPCMessage* answer = rpc->InvokeSync("dc/bar", request.get());
  if (!answer) {
    Out("DCBAR answer=null");
    return;
  }
  const uint64_t n = answer->GetItemSize() == sizeof(DCBarAns) ? answer->Size() / sizeof(DCBarAns) : 0;
  Out("DCBAR err=" + std::to_string(answer->ErrNO()) + " n=" + std::to_string(n) +
      " msg=" + (answer->ErrMsg() ? answer->ErrMsg() : "") + "|");
  const auto* bars = static_cast<const DCBarAns*>(answer->Data());
  for (uint64_t i = 0; i < n && bars; ++i) {
    std::ostringstream s;
    s << "DCBAR time=" << ChinaText(bars[i].time) << " open=" << bars[i].open << " close=" << bars[i].close
      << " low=" << bars[i].low << " high=" << bars[i].high << " volume=" << bars[i].volume
      << " pre_close=" << bars[i].pre_close;
    Out(s.str());
  }
  answer->Release();
}

void RunCommands(const std::string& cmds, IStrategyContext* ctx) {
  IStrategyEngine* engine = ctx ? ctx->GetStrategyEngine() : g_engine;
  bool skipping = false;
  for (const std::string& cmd : Split(cmds, ';')) {
    if (cmd.empty()) continue;
    const size_t eq = cmd.find('=');
    const std::string verb = cmd.substr(0, eq);
    const std::string arg = eq == std::string::npos ? std::string() : cmd.substr(eq + 1);
    if (verb == "at") {
      skipping = arg != g_currentEvent && arg != g_currentStamp;
      continue;
    }
    if (skipping) continue;
    if (verb == "bar") {
      DataBar(ctx ? ctx : engine ? engine->GetContext() : nullptr, Split(arg, ','));
      continue;
    }
    if (verb == "exit") {
      Out("EXITING");
      _exit(std::atoi(arg.c_str()));
    }
    if (verb == "quit") {
      Out("QUITTING");
      std::exit(std::atoi(arg.c_str()));
    }
    if (verb == "bar_thread") {
      IStrategyContext* c = ctx ? ctx : engine ? engine->GetContext() : nullptr;
      std::thread([c, p = Split(arg, ',')] { DataBar(c, p); }).detach();
      continue;
    }
    if (verb == "wait_file") {
      const size_t comma = arg.rfind(',');
      const std::string path = comma == std::string::npos ? arg : arg.substr(0, comma);
      const int bound = comma == std::string::npos ? 20000 : std::atoi(arg.c_str() + comma + 1);
      bool found = false;
      for (int ms = 0; ms < bound && !(found = access(path.c_str(), F_OK) == 0); ms += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Out(std::string("WAITED ") + (found ? "ok" : "timeout"));
      continue;
    }
    if (verb == "fork") {
      // A child that outlives the run (as a strategy's multiprocessing worker does), then ends
      // without any exit processing.
      const pid_t child = fork();
      if (child == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(arg.c_str())));
        _exit(0);
      }
      Out("FORKED pid=" + std::to_string(child));
      continue;
    }
    if (verb == "rawfork") {
      const pid_t child = static_cast<pid_t>(::syscall(SYS_fork));
      if (child == 0) {
        struct timespec wait = {std::atoi(arg.c_str()), 0};
        ::nanosleep(&wait, nullptr);
        _exit(0);
      }
      Out("FORKED pid=" + std::to_string(child));
      continue;
    }
    if (verb == "fork_exit") {
      const std::vector<std::string> p = Split(arg, ',');
      const std::string how = p.empty() ? "" : p[0];
      const int code = p.size() > 1 ? std::atoi(p[1].c_str()) : 0;
      const pid_t child = fork();
      if (child == 0) {
        if (how == "stop" && engine) engine->Stop();
        if (how == "stop") _exit(code);
        std::exit(code);
      }
      WaitForChild(child);
      continue;
    }
    if (verb == "fork_on") {
      const pid_t child = fork();
      if (child == 0) {
        if (!arg.empty()) g_forkedOnStatus = std::atoi(arg.c_str());
        continue;
      }
      WaitForChild(child);
      continue;
    }
    if (verb == "cd") {
      Out(std::string("CD ") + (chdir(arg.c_str()) == 0 ? "ok" : "failed"));
      continue;
    }
    if (verb == "say") {
      Out(arg);
      continue;
    }
    if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
      continue;
    }
    if (verb == "order") {
      PlaceOrder(ctx ? ctx : engine ? engine->GetContext() : nullptr, Split(arg, ','));
      continue;
    }
    if (verb == "stop") {
      if (engine) engine->Stop();
      Out("STOPPED");
      continue;
    }
    if (verb == "now") {
      Out("NOW=" + std::to_string(engine ? engine->Now() : 0));
      continue;
    }
    if (verb == "engine_param") {
      const size_t comma = arg.find(',');
      if (engine) engine->SetParam(arg.substr(0, comma).c_str(), comma == std::string::npos ? "" : arg.c_str() + comma + 1);
      Out("ENGINE_PARAM " + arg);
      continue;
    }
    if (verb == "cron") {
      Out("SCHEDULE=" + std::to_string(engine ? engine->Schedule(arg.c_str()) : -9) + " " + arg);
      continue;
    }
    if (verb == "skip_at") {
      auto p = Split(arg, ',');
      p.resize(3);
      if (p[0] != g_currentEvent) continue;
      if (engine) engine->SkipTime(std::atoi(p[1].c_str()), p[2] == "1");
      Out("SKIPPED " + arg + " now=" + ChinaText(engine ? engine->Now() : 0));
      continue;
    }
    if (verb == "skip") {
      auto p = Split(arg, ',');
      p.resize(2);
      if (engine) engine->SkipTime(std::atoi(p[0].c_str()), p[1] == "1");
      Out("SKIPPED " + arg + " now=" + ChinaText(engine ? engine->Now() : 0));
      continue;
    }
    if (verb == "tradelist") {
      Out(std::string("TRADELIST=") + (engine && engine->GetTradeList() ? engine->GetTradeList() : "(null)") + "|");
      continue;
    }
    if (verb == "lasttradeday") {
      Out("LASTTRADEDAY=" + std::to_string(engine ? engine->LastTradeDay() : -1));
      continue;
    }
    if (verb == "crash") {
      Out("CRASHING");
      std::raise(SIGSEGV);
      continue;
    }
    if (verb == "throw") {
      Out("THROWING");
      throw std::runtime_error("strategy failure");
    }
    if (verb == "undefined") {
      Out("UNDEFINED " + arg);
      throw std::runtime_error("Tried to call pure virtual function \"IStrategy::" + arg + "\"");
    }
    if (verb == "logerr_last_ctx") {
      LogAt(g_lastCtx, 4, arg);
      Out("LOGGED " + arg);
      continue;
    }
    if (verb == "path") {
      const char* p = std::getenv("PATH");
      const std::string path = p ? p : "";
      Out("PATHLEN=" + std::to_string(path.size()));
      Out("PATHHEAD=" + path.substr(0, 400));
      Out("PATHTAIL=" + (path.size() > 40 ? path.substr(path.size() - 40) : path));
      continue;
    }
    if (!ctx) {
      Out("NOCTX " + verb);
      continue;
    }
    if (verb == "set") {
      auto p = Split(arg, ',');
      p.resize(2);
      // The value is the rest of the argument, commas and all ("0,0003").
      const size_t after = p[0].size() + p[1].size() + 2;
      p.push_back(after < arg.size() ? arg.substr(after) : std::string());
      ctx->SetParams(p[0].c_str(), p[1].c_str(), p[2].c_str());
    } else if (verb == "get") {
      auto p = Split(arg, ',');
      p.resize(2);
      const char* v = ctx->GetParams(p[0].c_str(), p[1].c_str());
      Out("GET " + p[0] + " " + p[1] + "=" + (v ? v : "(null)") + "|");
    } else if (verb == "logerr" || verb == "logwarn" || verb == "logcrit") {
      LogAt(ctx, verb == "logerr" ? 4 : verb == "logwarn" ? 3 : 5, arg);
      Out("LOGGED " + arg);
    } else if (verb == "logerr_long") {
      std::string text = "a";
      for (int i = 0; i < std::atoi(arg.c_str()); ++i) text += "中";
      LogAt(ctx, 4, text);
      Out("LOGGED long");
    } else if (verb == "logerr_threads") {
      std::vector<std::thread> threads;
      for (int i = 0; i < std::atoi(arg.c_str()); ++i)
        threads.emplace_back([ctx, i] { LogAt(ctx, 4, "thread error " + std::to_string(i)); });
      for (auto& t : threads) t.join();
      Out("LOGGED_THREADS " + arg);
    } else if (verb == "stop_thread") {
      std::thread([engine] {
        if (engine) engine->Stop();
      }).join();
      Out("STOP_THREAD returned");
    } else if (verb == "stop_later") {
      RunLater(std::atoi(arg.c_str()), [engine] {
        if (engine) engine->Stop();
        Out("STOP_LATER returned");
      });
    } else if (verb == "logerr_later") {
      RunLater(std::atoi(arg.c_str()), [ctx] { LogAt(ctx, 4, "late error"); });
    } else if (verb == "rpc") {
      auto p = Split(arg, ',');
      p.resize(2);
      IRPC* rpc = ctx->GetRPCClient();
      if (!rpc) {
        Out("RPC " + p[0] + " client=null");
        continue;
      }
      CAutoRel<RPCMessage> request(new RPCMessage());
      request->SetFuncName(p[0].c_str());
      request->SetData(p[1].data(), p[1].size(), 1, true);
      IRPCMessage* answer = rpc->InvokeSync(p[0].c_str(), request.get());
      std::string data;
      if (answer && answer->Data()) data.assign(static_cast<const char*>(answer->Data()), answer->Size());
      Out("RPC " + p[0] + " err=" + (answer ? std::to_string(answer->ErrNO()) : "null") + " data=" + data + "|");
      if (answer) answer->Release();
    } else if (verb == "push") {
      // push=MODE,CODE[,SIZE]: a quote push to "sdk/HQNotify" through GetRPCClient, "sync"
      // (InvokeSync) or "async" (Invoke; waits up to 5 s for OnTick); CODE "-" sends no
      // "@Securities"; SIZE the body size (default one record).
      auto p = Split(arg, ',');
      p.resize(3);
      IRPC* rpc = ctx->GetRPCClient();
      if (!rpc) {
        Out("PUSH client=null");
        continue;
      }
      DCTickAns t{};
      t.time = 1704159000123ULL;
      t.open = 10.5f;
      t.current = 10.75f;
      t.high = 11;
      t.low = 10.25f;
      t.volume = 12345;
      t.money = 132000.5f;
      for (int i = 0; i < 5; ++i) {
        t.a1_v[i] = 100.0f + i;
        t.a1_p[i] = 10.8f + 0.01f * i;
        t.b1_v[i] = 200.0f + i;
        t.b1_p[i] = 10.7f - 0.01f * i;
      }
      t.status = 3;
      t.num_trades = 77;
      const size_t size = p[2].empty() ? sizeof t : std::min<size_t>(std::stoul(p[2]), sizeof t);
      CAutoRel<RPCMessage> request(new RPCMessage());
      request->SetFuncName("sdk/HQNotify");
      request->SetData(&t, size, sizeof t, true);
      if (p[1] != "-") request->SetParam("@Securities", p[1].c_str());
      if (p[0] == "async") {
        const int rc = rpc->Invoke("sdk/HQNotify", request.get(), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Out("PUSH async rc=" + std::to_string(rc));
      } else if (p[0] == "async_begun") {
        std::unique_lock<std::mutex> lock(g_ticksMu);
        const int before = g_ticksBegun;
        lock.unlock();
        const int rc = rpc->Invoke("sdk/HQNotify", request.get(), nullptr);
        lock.lock();
        const bool begun =
            g_ticksCv.wait_for(lock, std::chrono::seconds(20), [before] { return g_ticksBegun > before; });
        Out("PUSH async_begun rc=" + std::to_string(rc) + " begun=" + (begun ? "1" : "0"));
      } else {
        IRPCMessage* answer = rpc->InvokeSync("sdk/HQNotify", request.get());
        Out(std::string("PUSH sync answer=") + (answer ? "1" : "0"));
        if (answer) answer->Release();
      }
    } else if (verb == "userlog") {
      ctx->GetLogUser()->Print(2, arg.c_str(), true);
    } else if (verb == "ctxinfo") {
      std::ostringstream s;
      s << "CTXINFO engine_same=" << (ctx->GetStrategyEngine() == g_getEngine())
        << " strategy_null=" << (ctx->GetCurStrategy() == nullptr) << " trade_null=" << (ctx->GetTradeApi() == nullptr)
        << " rpc_null=" << (ctx->GetRPCClient() == nullptr) << " log=" << (ctx->GetLog() != nullptr)
        << " userlog=" << (ctx->GetLogUser() != nullptr) << " estimate_null=" << (ctx->GetStrategyEstimate() == nullptr)
        << " nullrange_null=" << (ctx->GetParams(nullptr, "x") == nullptr)
        << " mr_null=" << (MarketRuleHandleOf(ctx) == nullptr);
      IIPCCall* ipc = ctx->CreateIPCCall();
      IIPCCall* ipc2 = ctx->CreateIPCCall();
      s << " ipc_null=" << (ipc == nullptr) << " ipc_distinct=" << (ipc != ipc2);
      if (ipc) {
        // Unconnected: an answer with an error, never null.
        IRPCMessage* answer = ipc->InvokeSync("x", nullptr);
        s << " ipc_unconnected_err=" << (answer ? answer->ErrNO() : 0);
        if (answer) answer->Release();
        ipc->Release();
      }
      if (ipc2) ipc2->Release();
      Out(s.str());
    } else {
      Out("UNKNOWN " + verb);
    }
  }
}

struct Options {
  std::string sdk = QMXSDK_LIBRARY;  // --sdk: another copy of libqmxsdk.so
  std::vector<std::string> runs;     // --run, in order
  std::string strategyFile, backtestFile, onInit, onError, onStop, afterRun, beforeRun, again, onBar, onEvent, onTick;
  bool research = false, direct = false, quietBars = false;
  long longPath = 0;
};

class HostStrategy : public IStrategy {
 public:
  explicit HostStrategy(const Options& opt) : opt_(opt) {}
  void OnInit(IStrategyContext* ctx) override {
    ++inits;
    g_lastCtx = ctx;
    rulesAtInit.push_back(MarketRuleHandleOf(ctx));
    Out(std::string("CB OnInit engine_thread=") + EngineThreadFlag());
    RunCommands(opt_.onInit, ctx);
  }
  void OnTick(IStrategyContext* ctx, PyTickAns* t) override {
    std::ostringstream s;
    s << "CB OnTick code=" << t->code << " time=" << t->time << " open=" << t->open << " current=" << t->current
      << " high=" << t->high << " low=" << t->low << " volume=" << t->volume << " money=" << t->money
      << " a5_p=" << t->a5_p << " b1_v=" << t->b1_v << " b5_p=" << t->b5_p << " status=" << t->status
      << " num_trades=" << t->num_trades << " engine_thread=" << (std::this_thread::get_id() == g_runThread);
    Out(s.str());
    {
      std::lock_guard<std::mutex> lock(g_ticksMu);
      ++g_ticksBegun;
    }
    g_ticksCv.notify_all();
    RunCommands(opt_.onTick, ctx);
  }
  void OnBar(IStrategyContext* ctx, DCBarAns* bar) override {
    ++bars;
    if (!opt_.quietBars) {
      std::ostringstream s;
      s << "CB OnBar time=" << (bar ? ChinaText(bar->time) : "(null)") << " prices="
        << (bar ? bar->open + bar->close + bar->low + bar->high + bar->volume + bar->money + bar->pre_close : -1)
        << " engine_thread=" << EngineThreadFlag();
      Out(s.str());
    }
    const std::string outer = g_currentEvent;
    g_currentStamp = bar ? ChinaText(bar->time) : "";
    g_currentEvent = g_currentStamp.empty() ? "" : g_currentStamp.substr(11);
    RunCommands(opt_.onBar, ctx);
    g_currentEvent = outer;
    g_currentStamp.clear();
  }
  void OnEventNotify(IStrategyContext* ctx, IRPCMessage* msg) override {
    IStrategyEngine* engine = ctx ? ctx->GetStrategyEngine() : nullptr;
    Out(std::string("CB OnEventNotify ") + (msg && msg->FuncName() ? msg->FuncName() : "(null)") +
        " now=" + ChinaText(engine ? engine->Now() : 0) + " data=" + std::to_string(msg ? msg->Size() : 0));
    if (msg && std::strcmp(msg->FuncName(), "TradeFillNotify") == 0 && msg->Size() >= sizeof(TradeQryCollentAns)) {
      TradeQryCollentAns f;
      std::memcpy(&f, msg->Data(), sizeof f);
      Out("FILL code=" + FieldText(f.secCd) + " side=" + FieldText(f.orderSide) + " qty=" + FieldText(f.tradedQty) +
          " price=" + FieldText(f.successPrice) + " fee=" + FieldText(f.commission) +
          " profit=" + FieldText(f.profitOutQrt) + " engine_thread=" +
          (std::this_thread::get_id() == g_runThread ? "1" : "0") + " id=" + FieldText(f.orderId));
    }
    if (msg && std::strcmp(msg->FuncName(), "TradeOrderRefused") == 0 && msg->Size() >= sizeof(TradeQryCollentAns)) {
      TradeQryCollentAns f;
      std::memcpy(&f, msg->Data(), sizeof f);
      Out("REFUSED code=" + FieldText(f.secCd) + " id=" + FieldText(f.orderId) + " text=" + FieldText(f.errMsg.text) +
          "|");
    }
    const std::string outer = g_currentEvent;
    g_currentEvent = msg && msg->FuncName() ? msg->FuncName() : "";
    RunCommands(opt_.onEvent, ctx);
    g_currentEvent = outer;
  }
  void OnHQEventNotify(IStrategyContext*, IRPCMessage*) override { Out("CB OnHQEventNotify"); }
  void OnSchedule(IStrategyContext* ctx, const char* text) override {
    IStrategyEngine* engine = ctx ? ctx->GetStrategyEngine() : nullptr;
    Out(std::string("CB OnSchedule ") + text + " now=" + ChinaText(engine ? engine->Now() : 0));
  }
  void OnTimer(IStrategyContext*, int) override { Out("CB OnTimer"); }
  void OnError(IStrategyContext* ctx, int code, const char* text) override {
    ++errors;
    const std::string t = text ? text : "";
    Out(std::string("CB OnError engine_thread=") + EngineThreadFlag() + " code=" + std::to_string(code) +
        " len=" + std::to_string(t.size()) + " utf8=" + (ValidUtf8(t) ? "1" : "0") +
        " text=" + (t.size() <= 200 ? t : t.substr(0, 30)));
    RunCommands(opt_.onError, ctx);
  }
  void OnStop(IStrategyContext* ctx) override {
    ++stops;
    Out(std::string("CB OnStop engine_thread=") + EngineThreadFlag());
    RunCommands(opt_.onStop, ctx);
  }
  int inits = 0, errors = 0, stops = 0, bars = 0;
  std::vector<IMrHandle*> rulesAtInit;  // the market-rule handle each OnInit saw

 private:
  const Options& opt_;
};

// Entries of a /proc directory whose link target passes `keep` (all when null).
int CountProcEntries(const char* dir, bool (*keep)(const std::string& target)) {
  int n = 0;
  DIR* d = opendir(dir);
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (keep) {
      char target[4096];
      const ssize_t len = readlink((std::string(dir) + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len <= 0 || !keep(std::string(target, static_cast<size_t>(len)))) continue;
    }
    ++n;
  }
  closedir(d);
  return n;
}

bool LockFileTarget(const std::string& target) {
  return target.size() > 8 && target.compare(target.size() - 8, 8, ".db.lock") == 0;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

}  // namespace

static int HostMain(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--strategy") opt.strategyFile = next();
    else if (a == "--backtest") opt.backtestFile = next();
    else if (a == "--research") opt.research = true;
    else if (a == "--on-init") opt.onInit = next();
    else if (a == "--on-error") opt.onError = next();
    else if (a == "--on-stop") opt.onStop = next();
    else if (a == "--on-bar") opt.onBar = next();
    else if (a == "--on-event") opt.onEvent = next();
    else if (a == "--on-tick") opt.onTick = next();
    else if (a == "--quiet-bars") opt.quietBars = true;
    else if (a == "--after-run") opt.afterRun = next();
    else if (a == "--before-run") opt.beforeRun = next();
    else if (a == "--direct") opt.direct = true;
    else if (a == "--again") opt.again = next();
    else if (a == "--long-path") opt.longPath = std::atol(next().c_str());
    else if (a == "--sdk") opt.sdk = next();
    else if (a == "--run") opt.runs.push_back(next());
    else {
      std::cerr << "unknown option " << a << '\n';
      return 2;
    }
  }
  std::string strategyJson, backtestJson;
  if (!ReadFile(opt.strategyFile, &strategyJson) || !ReadFile(opt.backtestFile, &backtestJson)) {
    std::cerr << "cannot read the JSON files\n";
    return 2;
  }
  {
    // A plain scan is enough for the test texts: "backtest_id": "ID".
    const size_t key = backtestJson.find("\"backtest_id\"");
    const size_t open = key == std::string::npos ? key : backtestJson.find('"', backtestJson.find(':', key) + 1);
    const size_t close = open == std::string::npos ? open : backtestJson.find('"', open + 1);
    if (close != std::string::npos) g_backtestId = backtestJson.substr(open + 1, close - open - 1);
  }

  if (opt.longPath > 0) {
    std::string path;
    for (int n = 0; static_cast<long>(path.size()) <= opt.longPath; ++n) path += "/nonexistent/dir" + std::to_string(n) + ":";
    const char* old = std::getenv("PATH");
    path += old ? old : "/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
  }

  void* lib = dlopen(opt.sdk.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::cerr << "dlopen: " << dlerror() << '\n';
    return 2;
  }
  auto run = reinterpret_cast<RunFn>(dlsym(lib, kRunSymbol));
  auto getEngine = reinterpret_cast<GetStrategyEngineFn>(dlsym(lib, kGetStrategyEngineSymbol));
  if (!run || !getEngine) {
    std::cerr << "missing exports\n";
    return 2;
  }

  g_getEngine = getEngine;
  g_runThread = std::this_thread::get_id();
  if (!opt.runs.empty()) {
    // Runs in turn in one process; each strategy object is deleted once its Run returned, so a
    // later callback of it is a use after free (the sanitizer build reports it).
    std::deque<Options> kept;
    int step = 0;
    for (const std::string& spec : opt.runs) {
      const std::vector<std::string> p = Split(spec, '|');
      const std::string kind = p.empty() ? "" : p[0];
      std::string backtest;
      if (p.size() > 1 && !ReadFile(p[1], &backtest)) {
        std::cerr << "cannot read " << p[1] << '\n';
        return 2;
      }
      kept.push_back(opt);
      kept.back().onInit = p.size() > 2 ? p[2] : "";
      auto strategy = std::make_unique<HostStrategy>(kept.back());
      IStrategyEngine* engine = getEngine();
      if (kind == "strategy") {
        engine = run(strategy.get(), strategyJson.c_str(), backtest.c_str());
      } else if (kind == "research") {
        engine = run(nullptr, strategyJson.c_str(), backtest.c_str());
      } else if (kind == "stop" && engine) {
        engine->Stop();
      }
      // A queue worker that stopped its own queue is detached and ends after its batch: the count
      // is read once it has held still for 200 ms (3 s at most).
      int threads = CountProcEntries("/proc/self/task", nullptr);
      for (int i = 0, still = 0; i < 150 && still < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = CountProcEntries("/proc/self/task", nullptr);
        still = now == threads ? still + 1 : 0;
        threads = now;
      }
      std::ostringstream s;
      s << "STEP " << ++step << " " << kind << " status=" << (engine ? engine->GetParam("run_status") : "none")
        << " ctx=" << (engine && engine->GetContext() ? 1 : 0) << " threads=" << threads
        << " locks=" << CountProcEntries("/proc/self/fd", LockFileTarget) << " bars=" << strategy->bars
        << " inits=" << strategy->inits << " stops=" << strategy->stops << "|";
      strategy.reset();
      Out(s.str());
    }
    Out("HOST_EXIT");
    return 0;
  }
  HostStrategy strategy(opt);
  RunCommands(opt.beforeRun, nullptr);
  Out(std::string("BEFORE_RUN engine_null=") + (getEngine() == nullptr ? "1" : "0"));
  IStrategyEngine* engine = run(opt.research ? nullptr : &strategy, strategyJson.c_str(), backtestJson.c_str());
  g_engine = engine;
  Out(std::string("RUN_RETURNED engine=") + (engine ? "1" : "0") + " same=" + (engine == getEngine() ? "1" : "0") +
      " ctx=" + (engine && engine->GetContext() ? "1" : "0"));
  if (opt.direct && engine) {
    const int rc = engine->Run(opt.research ? nullptr : &strategy, strategyJson.c_str(), backtestJson.c_str());
    Out("DIRECT_RC=" + std::to_string(rc) + " ctx=" + (engine->GetContext() ? "1" : "0"));
  }
  RunCommands(opt.afterRun, engine ? engine->GetContext() : nullptr);
  if (!opt.again.empty()) {
    IStrategyEngine* again = run(opt.again == "research" ? nullptr : &strategy, strategyJson.c_str(), backtestJson.c_str());
    // The market-rule handles the strategy saw in its OnInit calls: one handle or two.
    const std::vector<IMrHandle*>& rules = strategy.rulesAtInit;
    Out(std::string("RUN_AGAIN_RETURNED same=") + (again == engine ? "1" : "0") +
        " ctx=" + (engine && engine->GetContext() ? "1" : "0") + " rules=" +
        (rules.size() < 2 || !rules[0] ? "none" : rules[0] == rules[1] ? "same" : "new"));
  }
  {
    std::lock_guard<std::mutex> lock(g_laterMu);
    for (auto& t : g_laterThreads) t.join();
  }
  if (opt.quietBars) Out("BARS " + std::to_string(strategy.bars));
  Out("COUNTS init=" + std::to_string(strategy.inits) + " error=" + std::to_string(strategy.errors) +
      " stop=" + std::to_string(strategy.stops));
  // The export Run drops the engine's answer: the outcome of the last run is read from the engine,
  // and a failed run ends the host with 3.
  IStrategyEngine* last = getEngine();
  const std::string status = last ? last->GetParam("run_status") : "-1";
  const std::string error = last ? last->GetParam("run_error") : "no engine";
  const std::string raised = last ? last->GetParam("callback_exceptions") : "";
  Out("RUN_STATUS=" + status + " error=" + error + "|");
  if (!raised.empty()) Out("CALLBACK_EXCEPTIONS=" + raised + "|");
  Out("HOST_EXIT");
  if (status != "0") return 3;
  return raised.empty() ? 0 : 4;
}

int main(int argc, char** argv) {
  const int status = HostMain(argc, argv);
  // A child of "fork_on" ends here, with exit (the return) like the host itself.
  return g_forkedOnStatus < 0 ? status : g_forkedOnStatus;
}
