// What the trade stand-in's tests share: a host IRPC that answers "dc/bar" only (the derived
// class picks the bars), and the request records of the operations the tests send.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "helper/FixedField.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/TradeRecords.h"

namespace fwtest {

// A host IRPC serving "dc/bar" with the bars Bars() picks for the request; anything else answers
// error -1. `calls` counts the requests.
class BarHost : public IRPC {
 public:
  int calls = 0;
  std::string error;  // when set, every "dc/bar" is answered with this error
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return -1; }
  IRPCMessage* InvokeSync(const char* func, IRPCMessage* request) override {
    ++calls;
    auto* ans = new RPCMessage();
    if (std::strcmp(func, "dc/bar") != 0 || request->Size() < sizeof(DCBarReq) || !error.empty()) {
      ans->SetErrNO(-1, error.empty() ? "bad" : error.c_str());
      return ans;
    }
    DCBarReq req;
    std::memcpy(&req, request->Data(), sizeof req);
    const std::string code(static_cast<const char*>(request->Data()) + offsetof(DCBarReq, security),
                           req.length);
    const std::vector<DCBarAns> out = Bars(code, req);
    if (!out.empty())
      ans->SetData(out.data(), out.size() * sizeof(DCBarAns), sizeof(DCBarAns), true);
    return ans;
  }

 protected:
  virtual ~BarHost() = default;
  // The bars of code answering req, ascending.
  virtual std::vector<DCBarAns> Bars(const std::string& code, const DCBarReq& req) = 0;
};

// One order of a stock: side "1" buy, "2" sale; a market order without `limit`.
inline TradeOrderForTacticsReqS OrderRequest(const char* strategy, const char* run, int64_t ms,
                                             const std::string& code, const std::string& side,
                                             int64_t qty, const std::string& limit = "") {
  TradeOrderForTacticsReqS r{};
  PutZeroed(r.orderTime, std::to_string(ms));
  PutZeroed(r.strategyId, strategy);
  PutZeroed(r.backtestId, run);
  PutZeroed(r.fundType, "1");
  PutZeroed(r.market, code.substr(0, 2));
  PutZeroed(r.orderWtlb, limit.empty() ? "2" : "1");
  PutZeroed(r.field197, limit);
  PutZeroed(r.orderQty, std::to_string(qty));
  PutZeroed(r.orderSide, side);
  PutZeroed(r.secCd, code.substr(2));
  return r;
}

// The 96 bytes of a "TradeTimeNoticeB" request: the run id at 0, the time (ms) at 80.
inline void NoticeRequest(char (&req)[96], const char* run, int64_t ms) {
  std::memset(req, 0, sizeof req);
  std::strncpy(req, run, 63);
  std::snprintf(req + 80, 16, "%lld", static_cast<long long>(ms));
}

inline TradeQryAssetsReqS AssetsRequest(const char* strategy, const char* run, int64_t ms) {
  TradeQryAssetsReqS r{};
  PutZeroed(r.reqTime, std::to_string(ms));
  PutZeroed(r.field17, "0");
  PutZeroed(r.strategyId, strategy);
  PutZeroed(r.backtestId, run);
  return r;
}

}  // namespace fwtest
