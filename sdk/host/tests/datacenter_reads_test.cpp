// The data-center stand-in served by the host, against a copy of the sample bar store that a
// writer changes while the engine's clock stands and moves: the reads of one instant answer one
// state of the store, yet a writer is never held up and the reads of every later instant see the
// change. The
// binary supplies GetStrategyEngine itself (the stand-in takes the clock from it).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceMag.h"
#include "host_support.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/tests/NeutralEngine.h"

namespace {

using namespace host_test;

// An engine whose clock the test sets.
using ClockEngine = qmxtest::NeutralEngine;
ClockEngine g_engine;

}  // namespace

extern "C" __attribute__((visibility("default"))) IStrategyEngine* GetStrategyEngine() { return &g_engine; }

namespace {

constexpr int64_t kBarTime = 1704249000;  // 2024-01-03 10:30 China time: a minute bar's end
const char kCode[] = "sh600000";

// The close of the one-minute bar of kCode ending at kBarTime, through the host.
float CloseAtBarTime(ServiceMag& host) {
  std::vector<char> body(sizeof(DCBarReq) + sizeof kCode, '\0');
  DCBarReq req{};
  req.start_time = static_cast<uint64_t>(kBarTime) * 1000;
  req.end_time = static_cast<uint64_t>(kBarTime) * 1000;
  req.frequency = 1;
  req.frequency_count = 1;
  req.length = static_cast<uint32_t>(std::strlen(kCode));
  std::memcpy(body.data(), &req, offsetof(DCBarReq, security));
  std::memcpy(body.data() + offsetof(DCBarReq, security), kCode, sizeof kCode);
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetFuncName("dc/bar");
  request->SetData(body.data(), body.size(), body.size(), true);
  CAutoRel<IRPCMessage> answer(host.InvokeSync("dc/bar", request.get()));
  if (!answer || answer->ErrNO() != 0 || answer->Size() != sizeof(DCBarAns)) return -1;
  DCBarAns bar;
  std::memcpy(&bar, answer->Data(), sizeof bar);
  return bar.time == kBarTime ? bar.close : -1;
}

TEST(DataCenterReads, AWriterIsNotHeldUpAndLaterReadsSeeItsChange) {
  LogCapture log;
  TempInstall inst;
  const std::string sample = std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxsdk";
  std::filesystem::copy_file(sample + "/qmxhost.json", inst.Config());
  std::ofstream(inst.Moudles() + "/qmxdatacenter.json") << "{}";
  for (const char* m : {"qmxecho", "qmxAuxd", "qmxsvcdemo", "qmxdatacenter"})
    TempInstall::LinkLibrary(m, inst.Moudles());
  TempInstall::LinkLibrary("qmxclient", inst.Root() + "/bin");
  const std::string storeDir = inst.Top() + "/hq";
  std::filesystem::create_directories(storeDir);
  std::filesystem::copy_file(QMX_SAMPLE_BARS, storeDir + "/bars.db");

  auto engine = std::make_shared<TaskQueue>(false);
  ServiceMag host(inst.Home(), engine, inst.Config());
  ASSERT_TRUE(host.LoadAndInitRPCClient(inst.Root() + "/logs", true));
  host.Init(2, inst.Config(), "", "", true, {{"strategy_type", "0"}, {"marketIds", "sh"}});
  char err[256] = {0};
  CAutoRel<IObject> dc(host.QueryObject(err, sizeof err, "datacenter"));
  ASSERT_TRUE(dc) << err;
  dc->SetParam("@MDFConfig", ("{\"path\": \"" + storeDir + "\"}").c_str());

  // Asked at two instants: the bar's week is kept from the second on (a request read alone, the
  // first, reads the store as it stands then).
  g_engine.now = static_cast<int>(kBarTime + 540);
  ASSERT_GT(CloseAtBarTime(host), 0);
  g_engine.now = static_cast<int>(kBarTime + 600);
  const float before = CloseAtBarTime(host);
  ASSERT_GT(before, 0);
  EXPECT_EQ(CloseAtBarTime(host), before);  // the same instant: the same state of the store

  // A writer of the store gets it within its busy timeout although the clock has not moved.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((storeDir + "/bars.db").c_str(), &writer), SQLITE_OK);
  sqlite3_busy_timeout(writer, 2000);
  const auto begin = std::chrono::steady_clock::now();
  const std::string update = "UPDATE bars SET close = close + 1 WHERE code = 'sh600000' AND unit = 1 AND time = " +
                             std::to_string(kBarTime);
  EXPECT_EQ(sqlite3_exec(writer, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
  EXPECT_EQ(sqlite3_changes(writer), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));

  // Read again at the same instant: the state the instant began with; at the next one: the
  // changed close. (The data module's watcher thread reads the write's event microseconds after
  // it: the pause leaves it time on a busy machine.)
  EXPECT_FLOAT_EQ(CloseAtBarTime(host), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_engine.now += 60;
  EXPECT_FLOAT_EQ(CloseAtBarTime(host), before + 1);

  // And again while a read of this instant has just been answered: the writer still gets through.
  const std::string back = "UPDATE bars SET close = close - 1 WHERE code = 'sh600000' AND unit = 1 AND time = " +
                           std::to_string(kBarTime);
  EXPECT_EQ(sqlite3_exec(writer, back.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_engine.now += 60;
  EXPECT_FLOAT_EQ(CloseAtBarTime(host), before);
  sqlite3_close(writer);
  host.Shutdown();
}

}  // namespace
