// Helpers of the shared-memory tests and benchmark: the sample request, a text digest of many
// query answers (equal digests: equal answers), an in-process IRPC that answers "qmxmr/*" from a
// host handle or as scripted, and a runner that gives a scenario a fresh process (the shared-memory
// set-up runs once per process).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"
#include "rpc/RPCMessage.h"

namespace mrshm {

inline std::string RuleDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/xml"; }
inline std::string DbDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/db"; }

inline INITREQ SampleRequest(const std::string& userDir, int32_t mode, IRPC* rpc) {
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.RuleFilePath, RuleDir().c_str(), 255);
  std::strncpy(req.DbFilePath, DbDir().c_str(), 255);
  std::strncpy(req.UserPath, userDir.c_str(), 255);
  std::strncpy(req.FinanceFilePath, DbDir().c_str(), 255);
  req.InitMode = mode;
  req.RpcClient = rpc;
  return req;
}

inline MRERRINF* Clear(MRERRINF* e) {
  std::memset(e, 0, sizeof(*e));
  return e;
}

inline uint32_t Midnight(int ymd) { return static_cast<uint32_t>(plat::ChinaMidnight(ymd)); }

// Answers of calendar, security, status, rule, block and report queries as text.
inline std::string Digest(IMrHandle* h) {
  std::string d;
  MRERRINF err;
  auto add = [&](const char* what) {
    d += what;
    d += " -> " + std::to_string(err.code) + " " + err.msg + "\n";
  };
  int32_t n = 0;
  size_t itemSize = 0;
  h->GetSecInfoList(Clear(&err), &n, sizeof(SecInfo), &itemSize);
  d += "securities " + std::to_string(n) + "\n";
  add("list");
  int32_t days[400];
  for (const char* code : {"", "sh600000", "sh600010", "sz000001"}) {
    n = h->GetTradeDays(Clear(&err), code, std::strlen(code), 20240101, 20240630, days, 400);
    d += std::string("days ") + code + " " + std::to_string(n);
    if (n > 0) d += " " + std::to_string(days[0]) + ".." + std::to_string(days[n - 1]);
    add("");
  }
  d += "trade day " + std::to_string(h->IsTradeDay(Clear(&err), Midnight(20240501))) + "\n";
  for (const char* code : {"sh600000", "sz000001", "sh000300", "sz399006", "sh510300", "sh600519", "sh600010"}) {
    const SecInfo* s = h->FindSecInfo(Clear(&err), code, std::strlen(code), sizeof(SecInfo));
    d += std::string("sec ") + code + " ";
    if (s) {
      d += std::string(s->code) + "|" + s->name + "|" + std::to_string(s->ListDate) + "|" + std::to_string(s->SecurityType);
    }
    add("");
    StatusCond cond{0x80, 0};
    int32_t st = h->IsStatus(Clear(&err), code, std::strlen(code), &cond, 0, Midnight(20240426));
    d += "status " + std::to_string(st);
    add("");
    TradeRule tr;
    std::memset(&tr, 0, sizeof tr);
    h->GetTradeRule(Clear(&err), code, std::strlen(code), Midnight(20240426) + 36000, 1000, &tr, sizeof tr);
    const auto* b = reinterpret_cast<const unsigned char*>(&tr);
    d += "rule ";
    for (size_t i = 0; i < sizeof tr; ++i) d += std::to_string(b[i]) + ",";
    add("");
    d += "timetype " + std::to_string(h->GetTradeTimeType(Clear(&err), code, std::strlen(code),
                                                            Midnight(20240426) + 36000));
    add("");
  }
  Block** tree = h->GetBlockTree(Clear(&err), &n, sizeof(Block));
  d += "blocks " + std::to_string(n);
  add("");
  for (int32_t i = 0; tree && i < n; ++i) {
    Block* blk = tree[i];
    d += "block " + std::to_string(blk->id) + " " + blk->name + " " + std::to_string(blk->childCount) + "\n";
    for (uint32_t c = 0; c < blk->childCount && c < 8; ++c) {
      Block* child = blk->children[c];
      int32_t m = 0;
      SecInfo** secs = h->GetBlockSecList(Clear(&err), child->id, nullptr, 0, nullptr, 0, &m, sizeof(SecInfo));
      d += "  child " + std::to_string(child->id) + " " + child->name + " members " + std::to_string(m);
      for (int32_t k = 0; secs && k < m && k < 5; ++k) d += std::string(" ") + secs[k]->code;
      add("");
    }
  }
  d += "rpt " + std::to_string(h->GetRptPeriodNearest(Clear(&err), "sh600000", 8, 20240426));
  add("");
  int32_t x = 0;
  XrxdRecord* xr = h->GetXrxdBySec(Clear(&err), "sh600519", 8, &x, sizeof(XrxdRecord), &itemSize);
  d += "xrxd " + std::to_string(x) + " " + std::to_string(xr ? xr->exec_date : 0);
  add("");
  return d;
}

// An IRPC in the caller's process. By default it answers "qmxmr/meminfo" and "qmxmr/mrinfo"
// from the host handle; a script replaces the answer of one name.
class FakeRpc final : public IRPC {
 public:
  struct Script {
    bool none = false;  // no answer (null)
    int delayMs = 0;    // answer after this long
    int errNo = 0;
    const char* errMsg = "";
    int64_t size = -1;  // data size to answer (-1: the record's own size)
    std::function<void(std::vector<char>&)> edit;  // changes the record's bytes
  };
  IMrHandle* host = nullptr;
  Script meminfo, mrinfo;
  std::atomic<int> calls{0};

  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return -1; }
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage*) override {
    ++calls;
    const std::string name = funcName ? funcName : "";
    const bool mem = name == "qmxmr/meminfo";
    const Script& s = mem ? meminfo : mrinfo;
    if (s.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    if (s.none) return nullptr;
    std::vector<char> bytes(mem ? sizeof(MemInfo) : sizeof(MrInfo), 0);
    MRERRINF err;
    if (host && mem) host->GetMemInfo(Clear(&err), reinterpret_cast<MemInfo*>(bytes.data()));
    if (host && !mem) {
      MrInfo* info = host->GetMrInfo(Clear(&err));
      if (info) std::memcpy(bytes.data(), info, sizeof(MrInfo));
    }
    if (s.edit) s.edit(bytes);
    auto* answer = new RPCMessage();
    answer->SetFuncName(funcName);
    size_t size = s.size < 0 ? bytes.size() : static_cast<size_t>(s.size);
    bytes.resize(std::max(size, bytes.size()));
    if (size) answer->SetData(bytes.data(), size, size, true);
    if (s.errNo) answer->SetErrNO(s.errNo, s.errMsg);
    return answer;
  }
};

// Runs fn in a child process and answers its exit status (0 when fn recorded no new test
// failure; 128 + signal when it was killed). The child ends through exit, so the zone names
// it created are removed.
inline int FailedParts() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

inline int InChild(const std::function<void()>& fn, pid_t* child = nullptr) {
  std::fflush(stdout);
  const int failedBefore = FailedParts();
  pid_t pid = fork();
  if (child) *child = pid;
  if (pid == 0) {
    int rc = 1;
    try {
      fn();
      rc = FailedParts() > failedBefore ? 1 : 0;
    } catch (...) {
      rc = 2;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace mrshm
