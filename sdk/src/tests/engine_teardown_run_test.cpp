// Every way a start-up or a run ends leaves the engine clean: a refused or failed start gives back
// what it took (context, host threads, lock, strategy), so the next run in the process behaves as
// the first would; a forked child keeps no lock and never ends the parent's run; a result
// database under a second name, or a resume in another strategy mode, is refused without touching
// what is stored; a resume that moves the end keeps each stored row's end. Through
// qmx_engine_host ("--run" drives several runs in one process, deleting each strategy object once
// its Run returned: a later callback of it is a use after free in the sanitizer build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_runner.h"
#include "platform/china_time.h"

namespace enginetest {
namespace {

using Members = std::map<std::string, std::string>;

// One "STEP" line of the host's output, split into its fields ("status", "ctx", "threads", ...).
std::map<std::string, std::string> Step(const HostResult& r, int n) {
  std::map<std::string, std::string> fields;
  const std::string head = "STEP " + std::to_string(n) + " ";
  const size_t at = r.out.find(head);
  if (at == std::string::npos) return fields;
  std::istringstream line(r.out.substr(at + head.size(), r.out.find('|', at) - at - head.size()));
  std::string word;
  line >> fields["kind"];
  while (line >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

class EngineTeardownTest : public ::testing::Test {
 protected:
  Members Backtest(const std::string& id = "bt_t") const {
    return {{"install_path", Quoted(inst_.inst().string())},
            {"env", Quoted("backtest")},
            {"strategy_mode", Quoted("MODE_BACKTEST")},
            {"start_time", Quoted("2024-01-02 09:30:00")},
            {"end_time", Quoted("2024-01-03 16:00:00")},
            {"backtest_id", Quoted(id)},
            {"benchmark", Quoted("sh000300")},
            {"initial_cash", "1000000"},
            {"trade_time_notice", "true"}};
  }
  static std::string Strategy() { return JsonObject({{"strategyId", Quoted("s_t")}}); }
  fs::path ResultDir() const { return inst_.inst() / "Users/db/backtestDB/s_t/strategy_result"; }
  fs::path Snapshots() const { return inst_.inst() / "Temporary/fillworks_accounts.db"; }

  // "--run KIND|FILE[|ONINIT]" with the backtest text (members changed by `change`; "" removes one)
  // written under the installation's root.
  std::vector<std::string> RunArg(const std::string& kind, const Members& change = {},
                                  const std::string& onInit = "") {
    Members bt = Backtest();
    for (const auto& [k, v] : change) {
      if (v.empty()) {
        bt.erase(k);
      } else {
        bt[k] = v;
      }
    }
    const fs::path file = inst_.root() / ("run" + std::to_string(++runs_) + ".json");
    WriteAll(file, JsonObject(bt));
    return {"--run", kind + "|" + file.string() + (onInit.empty() ? "" : "|" + onInit)};
  }

  // The child the run r forked ("FORKED pid=N") sleeps on: a run of the same ids in another
  // process starts at once. The child is killed then.
  void ExpectTheIdsFreeWhileTheChildSleeps(const HostResult& r) const {
    const size_t at = r.out.find("FORKED pid=");
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 3000);
    const pid_t child = std::stoi(r.out.substr(at + 11));
    ASSERT_GT(child, 0);
    const HostResult next = RunHost(inst_, Strategy(), JsonObject(Backtest()), {});
    // The child sleeps far longer than any run takes (a hang guard): it is there until this kill,
    // so the next run was made while it lived, however loaded the machine.
    EXPECT_EQ(::kill(child, SIGKILL), 0) << "the child ended before the next run was made";
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err.find("另一个运行正在使用"), std::string::npos) << next.err;
  }

  TempInstall inst_;
  int runs_ = 0;
};

TEST_F(EngineTeardownTest, EachRefusedStartGivesBackWhatItTookAndTheNextRunWorks) {
  // The refusal points before OnInit and an exception at the end of each start-up step (the test
  // points of engine_startup.cpp; inside the trade step, once the bridge's Init returned and once
  // its event sink exists), in one process, then a good run and research mode twice. Each step's
  // point throws the first time a start passes it, so the starts before it must not pass it.
  fs::create_directories(ResultDir());
  const int held = ::open((ResultDir() / "bt_held.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  TempInstall noData;  // an installation whose data module is missing
  fs::remove(noData.moudles() / "libqmxdatacenter.so");
  struct Point {
    const char* name;
    Members change;
    const char* words;
    bool beforeLogs = false;  // the start ends before the logs (and their thread) exist
  };
  const std::string thrown = "CStrategyEngine::InitEngine 异常: test point ";
  const std::vector<std::string> steps = {"context",    "strategy",   "results", "host",  "queue",
                                          "trade_init", "trade_sink", "trade",   "timers"};
  const auto throwAt = [&](size_t step) { return Point{steps[step].c_str(), {}, nullptr, step == 0}; };
  std::vector<Point> points = {
      {"the texts", {{"initial_cash", "0"}}, "initial_cash", true},
      throwAt(0), throwAt(1), throwAt(2),
      {"the lock (another process runs the ids)", {{"backtest_id", Quoted("bt_held")}}, "另一个运行正在使用"},
  };
  for (size_t step = 3; step < steps.size(); ++step) points.push_back(throwAt(step));
  points.insert(points.end(), {
      {"no market rules", {{"env", Quoted("local")}}, "市场规则未初始化"},
      {"an unknown benchmark", {{"benchmark", Quoted("sh999999")}}, "benchmark \"sh999999\""},
      {"a window without a trading day",
       {{"start_time", Quoted("2024-01-06 09:30:00")}, {"end_time", Quoted("2024-01-07 15:00:00")}},
       "没有交易日"},
      {"no data module", {{"install_path", Quoted(noData.inst().string())}}, "数据模块 datacenter 不可用"},
  });
  std::string throwAtEach;
  for (const std::string& step : steps) throwAtEach += (throwAtEach.empty() ? "" : ",") + step + ":1";
  size_t lockPoint = 0;
  while (points[lockPoint].words == nullptr || std::string(points[lockPoint].words) != "另一个运行正在使用") ++lockPoint;
  std::vector<std::string> args;
  for (const Point& p : points) {
    const auto arg = RunArg("strategy", p.change);
    args.insert(args.end(), arg.begin(), arg.end());
  }
  for (const char* kind : {"strategy", "research", "stop", "research", "stop"}) {
    const auto arg = RunArg(kind);
    args.insert(args.end(), arg.begin(), arg.end());
  }
  const HostResult r = RunHost(inst_, Strategy(), "{}", args, TestPointsEnv("QMX_THROW_AT=" + throwAtEach));
  ::close(held);
  // Under the sanitizer the leak check at exit fails the host for anything a start left behind.
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  ASSERT_TRUE(r.Has("HOST_EXIT")) << r.out.substr(0, 3000);
  // Threads once the logs are set up and no host runs: the lock refusal's.
  const std::string threads = Step(r, static_cast<int>(lockPoint) + 1)["threads"];
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i].name);
    auto s = Step(r, static_cast<int>(i) + 1);
    EXPECT_EQ(s["status"], "-1") << r.out.substr(0, 3000);
    EXPECT_EQ(s["ctx"], "0");
    EXPECT_EQ(s["locks"], "0");
    EXPECT_EQ(s["inits"], "0");
    EXPECT_EQ(s["stops"], "0");
    if (!points[i].beforeLogs) {
      EXPECT_EQ(s["threads"], threads);
    }
    const std::string words = points[i].words ? points[i].words : thrown + points[i].name + "\n";
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
  }
  // A good run after them all: its bars, its end, nothing kept.
  const int good = static_cast<int>(points.size()) + 1;
  auto s = Step(r, good);
  EXPECT_EQ(s["status"], "0") << r.err;
  EXPECT_GT(std::stoi(s["bars"]), 0);
  EXPECT_EQ(s["inits"] + s["stops"], "11");
  EXPECT_EQ(s["ctx"] + s["locks"] + "/" + s["threads"], "00/" + threads);
  EXPECT_EQ(r.Count("策略运行完毕"), 1u);
  EXPECT_EQ(r.Count("策略运行中止"), 0u);
  // Research mode, Stop, research mode again, Stop: each Stop gives its start's threads back.
  EXPECT_EQ(Step(r, good + 1)["ctx"], "1");
  EXPECT_EQ(Step(r, good + 2)["ctx"] + "/" + Step(r, good + 2)["threads"], "0/" + threads);
  EXPECT_EQ(Step(r, good + 3)["ctx"], "1");
  EXPECT_EQ(Step(r, good + 4)["ctx"] + "/" + Step(r, good + 4)["threads"], "0/" + threads);
  EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
}

TEST_F(EngineTeardownTest, AFailureAfterOnInitStopsOnceAndTheNextRunIsRefused) {
  // A finished run whose OnInit set the bar frequency: the resume below sets another one.
  const auto first = RunHost(inst_, Strategy(), JsonObject(Backtest()), {"--on-init", "set=exParams,frequency,60000"});
  ASSERT_EQ(first.status, 0) << first.err;
  const Members resume = {{"write_type", Quoted("1")}, {"end_time", Quoted("2024-01-05 16:00:00")}};
  struct Case {
    const char* name;
    Members change;
    const char* onInit;
    const char* words;
    bool dropSnapshots;  // the trade module then refuses the resumed account
  } cases[] = {
      {"OnInit raises", {{"backtest_id", Quoted("bt_x")}}, "throw", "策略 OnInit 抛出异常", false},
      {"the resume's OnInit differs", resume, "set=exParams,frequency,120000", "续跑被拒绝: 与已保存的回测不同", false},
      {"the trade module refuses the account", resume, "set=exParams,frequency,60000", "续跑被拒绝: 交易模块的账户快照",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dropSnapshots) fs::remove(Snapshots());
    std::vector<std::string> args = RunArg("strategy", c.change, c.onInit);
    for (const char* kind : {"strategy", "research", "stop"}) {
      // Research mode without a strategy mode: it leaves the stored results alone.
      const auto arg = RunArg(kind, {{"strategy_mode", "0"}});
      args.insert(args.end(), arg.begin(), arg.end());
    }
    const HostResult r = RunHost(inst_, Strategy(), "{}", args);
    ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
    auto failed = Step(r, 1);
    EXPECT_EQ(failed["status"] + failed["ctx"] + failed["locks"], "-100") << r.out.substr(0, 3000);
    EXPECT_EQ(failed["inits"] + failed["stops"], "11");
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_TRUE(r.Has(std::string("策略运行中止: ") + c.words)) << r.out.substr(0, 3000);
    EXPECT_FALSE(r.Has("策略运行完毕"));
    // The next run is refused at once; research mode may follow and stops.
    auto again = Step(r, 2);
    EXPECT_EQ(again["status"] + again["inits"] + again["stops"], "-100");
    EXPECT_NE(r.err.find("one run per process"), std::string::npos) << r.err;
    EXPECT_EQ(Step(r, 3)["ctx"], "1");
    EXPECT_EQ(Step(r, 4)["ctx"] + Step(r, 4)["locks"] + "/" + Step(r, 4)["threads"],
              "00/" + Step(r, 2)["threads"]);
  }
}

TEST_F(EngineTeardownTest, AProgramThatExitsWhileAThreadIsInAHostCallEndsWithinTheHostsBound) {
  // A thread's "dc/bar" is held inside the data center (DATACENTER_PAUSE, for up to 60 s) as the
  // program calls exit(): the exit hook stops research mode, and the host's shutdown waits for the
  // call no longer than its bound (5 s).
  const fs::path pause = inst_.root() / "pause";
  fs::create_directories(pause);
  const auto began = std::chrono::steady_clock::now();
  const HostResult r = RunHost(
      inst_, Strategy(), JsonObject(Backtest()),
      {"--research", "--after-run",
       "bar_thread=sh600000,2,3,0,2000000000;wait_file=" + (pause / "paused").string() + ";quit=7"},
      {"DATACENTER_PAUSE=dc/bar:" + pause.string()});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_TRUE(r.Has("WAITED ok") && r.Has("QUITTING")) << r.out;
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(EngineTeardownTest, AChildTheStrategyForkedKeepsNoLock) {
  const HostResult r =
      RunHost(inst_, Strategy(), JsonObject(Backtest()), {"--on-init", "fork=600"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectTheIdsFreeWhileTheChildSleeps(r);
}

// A child forked in OnBar holds a copy of the run, not the run: ending it (exit(0), whose exit
// handlers run in the child, or the engine's Stop) runs no OnStop and prints no end-of-run line
// there. Its lock goes with the parent's run: a child forked without any fork handler shares the
// lock's open file, which the parent's Stop unlocks; a parent that ends without any clean-up
// leaves it to the child, which gave its copy up when it was forked.
TEST_F(EngineTeardownTest, AForkedChildHoldsNoCopyOfTheRunAndNoLock) {
  struct Case {
    const char* name;
    const char* onBar;
    int status;
    const char* end;  // the parent's end-of-run line ("" when it ends without one)
  } cases[] = {
      {"the parent ends its run", "fork_exit=exit;fork_exit=stop;rawfork=600", 0, "策略运行完毕"},
      {"the parent ends at once, as if killed, while its child sleeps", "fork=600;exit=9", 9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostResult r =
        RunHost(inst_, Strategy(), JsonObject(Backtest()), {"--on-bar", std::string("at=2024-01-02 13:00:00;") + c.onBar});
    ASSERT_EQ(r.status, c.status) << r.err << r.out.substr(0, 3000);
    ExpectTheIdsFreeWhileTheChildSleeps(r);
    if (!*c.end) continue;
    EXPECT_EQ(r.Count("CHILD exited=0"), 2u) << r.out.substr(0, 3000);
    EXPECT_EQ(r.Count("CB OnStop"), 1u) << r.out;
    EXPECT_EQ(r.Count("策略运行"), 1u) << r.out;
    EXPECT_EQ(r.Count(c.end), 1u) << r.out;
    EXPECT_TRUE(r.out.rfind("CB OnStop") > r.out.rfind("CHILD exited")) << r.out;
  }
}

// A child ends with its own status whenever it was forked, its exit handlers run (exit()): none of
// them waits for a thread that exists only in the parent. A child forked in OnStop goes on from
// there with a copy (OnStop, the end-of-run line and the giving back stay the parent's); one
// forked before any start runs a backtest of its own to the end.
TEST_F(EngineTeardownTest, AForkedChildEndsWithItsOwnStatusWheneverItWasForked) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* forkAt;  // QMX_FORK_AT of the test-point library ("": none)
    const char* child;   // what the parent prints of its child
    size_t ends;         // end-of-run lines, the child's and the parent's
  } cases[] = {
      {"once the run is over", {"--after-run", "fork_exit=exit,5"}, "", "CHILD exited=5", 1},
      {"after research mode's Stop", {"--research", "--after-run", "stop;fork_exit=exit,5"}, "", "CHILD exited=5", 0},
      {"while research mode runs", {"--research", "--after-run", "fork_exit=exit,5"}, "", "CHILD exited=5", 0},
      {"during the start-up, before the run holds its steps", {}, "trade:1", "FORK_AT trade child exited=5", 1},
      {"in OnStop", {"--on-stop", "fork_on=5"}, "", "CHILD exited=5", 1},
      {"before any start", {"--before-run", "fork_on"}, "", "CHILD exited=0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> env = *c.forkAt ? TestPointsEnv(std::string("QMX_FORK_AT=") + c.forkAt)
                                                   : std::vector<std::string>{};
    const HostResult r = RunHost(inst_, Strategy(), JsonObject(Backtest()), c.args, env);
    EXPECT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
    EXPECT_EQ(r.Count(c.child), 1u) << r.out.substr(0, 3000);
    EXPECT_EQ(r.Count("策略运行完毕"), c.ends) << r.out.substr(0, 3000);
    EXPECT_EQ(r.Count("CB OnStop"), c.ends) << r.out.substr(0, 3000);
  }
}

// A resume may move "end_time": each evaluation row keeps the end of the run that wrote it (a
// stored row is never changed), and the run record lists each run's end in order, whether the
// resume extends the end or shortens it.
TEST_F(EngineTeardownTest, AResumeThatMovesTheEndKeepsEachRowsEndAndTheRecordListsEachRunsEnd) {
  struct Case {
    const char* id;
    const char* firstEnd;
    const char* stopAt;  // the first run stops itself in this bar ("" : it runs to its end)
    const char* resumedEnd;
  } cases[] = {
      {"bt_longer", "2024-01-03 16:00:00", "", "2024-01-05 16:00:00"},
      {"bt_shorter", "2024-01-10 16:00:00", "at=2024-01-04 09:30:00;stop", "2024-01-05 16:00:00"},
  };
  auto endMs = [](const std::string& text) {
    return std::to_string((plat::ChinaMidnight(std::stoi(text.substr(0, 4)) * 10000 + std::stoi(text.substr(5, 2)) * 100 +
                                               std::stoi(text.substr(8, 2))) +
                           std::stoi(text.substr(11, 2)) * 3600) * 1000);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Members first = Backtest(c.id);
    first["end_time"] = Quoted(c.firstEnd);
    ASSERT_EQ(RunHost(inst_, Strategy(), JsonObject(first), {"--on-bar", c.stopAt}).status, 0);
    Members resume = Backtest(c.id);
    resume["end_time"] = Quoted(c.resumedEnd);
    resume["write_type"] = Quoted("1");
    const HostResult r = RunHost(inst_, Strategy(), JsonObject(resume), {});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path db = ResultDir() / (std::string(c.id) + ".db");
    const std::string rows = "SELECT group_concat(end_time, ',') FROM (SELECT end_time FROM qmx_backtest_profit_detail "
                             "ORDER BY CAST(date AS INTEGER))";
    const std::string old = endMs(c.firstEnd), now = endMs(c.resumedEnd);
    EXPECT_EQ(Query(db, rows), old + "," + old + "," + now + "," + now);
    EXPECT_EQ(Query(db, "SELECT group_concat(name || '=' || value, ';') FROM (SELECT name, value FROM qmx_run_record "
                        "WHERE part = 'run_end' ORDER BY CAST(name AS INTEGER))"),
              std::string("1=") + c.firstEnd + ";2=" + c.resumedEnd);
  }
}

TEST_F(EngineTeardownTest, AResultDatabaseUnderASecondNameIsRefusedAndNothingIsDropped) {
  ASSERT_EQ(RunHost(inst_, Strategy(), JsonObject(Backtest("bt_b")), {}).status, 0);
  const fs::path b = ResultDir() / "bt_b.db";
  const std::string stored = ReadAll(b);
  struct Case {
    const char* id;
    void (*make)(const fs::path& target, const fs::path& link);
    const char* words;
  } cases[] = {
      {"bt_a", [](const fs::path& t, const fs::path& l) { fs::create_symlink(t.filename(), l); }, "符号链接"},
      {"bt_c", [](const fs::path& t, const fs::path& l) { fs::create_hard_link(t, l); }, "个硬链接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path link = ResultDir() / (std::string(c.id) + ".db");
    c.make(b, link);
    const HostResult r = RunHost(inst_, Strategy(), JsonObject(Backtest(c.id)), {});
    EXPECT_EQ(r.status, 3) << r.out.substr(0, 2000);
    EXPECT_NE(r.err.find(link.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_FALSE(r.Has("CB OnInit"));
    EXPECT_EQ(ReadAll(b), stored);
    fs::remove(link);
  }
}

TEST_F(EngineTeardownTest, AResumeInAnotherModeIsRefusedAndTheRightResumeGoesOn) {
  const std::string orders = "at=2024-01-02 09:35:00;order=sh600000,1,100";
  ASSERT_EQ(RunHost(inst_, Strategy(), JsonObject(Backtest()), {"--on-bar", orders}).status, 0);
  const std::string snapshots = ReadAll(Snapshots());
  const std::string results = ReadAll(ResultDir() / "bt_t.db");
  ASSERT_FALSE(snapshots.empty());
  Members resume = Backtest();
  resume["write_type"] = Quoted("1");
  resume["end_time"] = Quoted("2024-01-05 16:00:00");
  Members otherMode = resume;
  otherMode["strategy_mode"] = "0";
  const HostResult refused = RunHost(inst_, Strategy(), JsonObject(otherMode), {});
  EXPECT_EQ(refused.status, 3) << refused.out.substr(0, 2000);
  EXPECT_NE(refused.err.find("续跑被拒绝: strategy_mode"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("MODE_BACKTEST"), std::string::npos) << refused.err;
  EXPECT_FALSE(refused.Has("CB OnInit"));
  EXPECT_EQ(ReadAll(Snapshots()), snapshots);
  EXPECT_EQ(ReadAll(ResultDir() / "bt_t.db"), results);
  const HostResult right = RunHost(inst_, Strategy(), JsonObject(resume), {});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_TRUE(right.Has("续跑: 已保存到 2024-01-03, 从 2024-01-04 继续运行")) << right.out.substr(0, 2000);
  EXPECT_TRUE(right.Has("策略运行完毕"));
}

TEST_F(EngineTeardownTest, WhatTheTextsGetWrongIsNamedOnStandardError) {
  struct Case {
    const char* name;
    Members change;
    std::vector<std::string> args;
    const char* words;
    int status;
  } cases[] = {
      {"a negative bar frequency", {}, {"--on-init", "set=exParams,frequency,-5"}, "警告: frequency -5 为负数", 0},
      {"a bar frequency that is no number", {}, {"--on-init", "set=exParams,frequency,abc"},
       "警告: frequency \"abc\" 不是整数毫秒", 0},
      {"a misspelt required key", {{"initial_cash", ""}, {"inital_cash", "1000000"}}, {},
       "(\"inital_cash\" given: did you mean initial_cash?)", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members bt = Backtest();
    for (const auto& [k, v] : c.change) {
      if (v.empty()) {
        bt.erase(k);
      } else {
        bt[k] = v;
      }
    }
    const HostResult r = RunHost(inst_, Strategy(), JsonObject(bt), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace enginetest
