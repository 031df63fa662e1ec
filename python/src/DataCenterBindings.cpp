// The data-center functions registered ahead of the module's own: GetCallAuction (one opening
// call-auction tick per security and day from "datacenter/tick") and SdkSubscribe (quote pushes
// asked of "dc/subscribe").
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BarRequest.h"
#include "NulChecked.h"
#include "Registrations.h"
#include "SecCodeCaster.h"
#include "TickQuery.h"
#include "helper/TimeText.h"
#include "platform/codepage.h"
#include "rpc/RPCMessage.h"
#include "rpc/rpc_interface.h"
#include "strategy.pb.h"
#include "strategy/IStrategyContext.h"

namespace py = pybind11;

namespace tl {

namespace {

constexpr int64_t kDayS = 86400;
constexpr int64_t kChinaOffsetS = 28800;

int64_t TextToSeconds(const std::string& text) { return text.empty() ? 0 : StringToTime(text.c_str()); }

py::array_t<QmxPyTick> TickArray(const std::vector<QmxPyTick>& ticks) {
  py::array_t<QmxPyTick> out(static_cast<py::ssize_t>(ticks.size()));
  if (!ticks.empty()) std::memcpy(out.mutable_data(), ticks.data(), ticks.size() * sizeof(QmxPyTick));
  return out;
}

// Whole China days from start's day to end's day, one "datacenter/tick" request per code; keys in
// byte order, a code without usable ticks absent, a repeated code answered once more.
std::map<std::string, py::array_t<QmxPyTick>> GetCallAuction(const SecCodes& codes,
                                                             const std::string& start, const std::string& end) {
  const int64_t startS = TextToSeconds(start);
  const int64_t endS = TextToSeconds(end);
  DCTickReq req{};
  req.start_time = static_cast<uint64_t>((startS - (startS + kChinaOffsetS) % kDayS) * 1000);
  req.end_time = static_cast<uint64_t>((endS - (endS + kChinaOffsetS) % kDayS + kDayS) * 1000);
  req.skip = 1;
  std::map<std::string, py::array_t<QmxPyTick>> out;
  IStrategyContext* context = DataContext();
  if (!context) return out;
  IRPC* rpc = context->GetRPCClient();
  CAutoRel<IRPCMessage> request(new RPCMessage());
  auto* body = static_cast<char*>(request->SetData(nullptr, sizeof req, sizeof req, true));
  if (!body) return out;
  for (const std::string& code : codes) {
    PutTickSecurity(&req, code);
    std::memcpy(body, &req, sizeof req);
    CAutoRel<IRPCMessage> answer(InvokeDataCenter(rpc, "datacenter/tick", request.get()));
    if (!answer || answer->Size() == 0 || answer->GetItemSize() != sizeof(DCTickAns)) continue;
    out[code] = TickArray(SelectAuctionTicks(TicksOf(answer.get())));
  }
  return out;
}

// Asks the data-center service to push quotes of codes (in list order, duplicates kept) to
// "sdk/HQNotify", which hands each to the running strategy's OnTick. The second argument is not
// read; the answer is not examined. Without an engine, a context or an RPC client nothing is sent.
void SdkSubscribe(const SecCodes& codes, const std::string& /*unused*/) {
  vrk::stragegy::SubscribeRequest sub;
  for (const std::string& code : codes) sub.add_secs(code);
  sub.set_uri("sdk/HQNotify");
  const size_t size = sub.ByteSizeLong();
  IStrategyContext* context = DataContext();
  if (!context) return;
  CAutoRel<IRPCMessage> request(new RPCMessage());
  request->SetMsgType(RPCMsgType_PB);
  void* body = request->SetData(nullptr, size, 1, true);
  if (!body || !sub.SerializeToArray(body, static_cast<int>(size))) {
    const std::string text = plat::Utf8ToSystem("订阅行情,序列化失败");
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  CAutoRel<IRPCMessage> answer(context->GetRPCClient()->InvokeSync("dc/subscribe", request.get()));
}

}  // namespace

void RegisterDataCenterBindings(py::module_& m) {
  m.def("GetCallAuction", NulChecked("GetCallAuction", &GetCallAuction), "获取集合竞价数据");
  m.def("SdkSubscribe", NulChecked("SdkSubscribe", &SdkSubscribe), "订阅行情");
}

}  // namespace tl
