// The data-center functions registered ahead of the module's own: GetCallAuction (one opening
// call-auction tick per security and day from "datacenter/tick").
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Registrations.h"
#include "TickQuery.h"
#include "helper/TimeText.h"
#include "rpc/RPCMessage.h"
#include "rpc/rpc_interface.h"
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
std::map<std::string, py::array_t<QmxPyTick>> GetCallAuction(const std::vector<std::string>& codes,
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
    CAutoRel<IRPCMessage> answer(rpc->InvokeSync("datacenter/tick", request.get()));
    if (!answer || answer->Size() == 0 || answer->GetItemSize() != sizeof(DCTickAns)) continue;
    out[code] = TickArray(SelectAuctionTicks(TicksOf(answer.get())));
  }
  return out;
}

}  // namespace

void RegisterDataCenterBindings(py::module_& m) {
  m.def("GetCallAuction", &GetCallAuction, "获取集合竞价数据");
}

}  // namespace tl
