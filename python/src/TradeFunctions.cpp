// The trade functions, the trade queries and the message-backed record arrays (see
// TradeFunctions.h for the contract they share).
#include "TradeFunctions.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ExactCall.h"
#include "MarketRuleContext.h"
#include "MrCalendar.h"
#include "NulChecked.h"
#include "platform/codepage.h"
#include "rpc/RPCMessage.h"
#include "strategy/IStrategyEngine.h"
#include "strategy/ITradeApi.h"
#include "strategy/TradeRecords.h"

namespace py = pybind11;

namespace tl {

namespace {

// ---- request fields ---------------------------------------------------------------------------

// Text field of width N: at most N - 1 bytes, cut at a character boundary, then zero.
template <size_t N>
void Text(char (&field)[N], std::string_view value) {
  plat::CopyUtf8Field(field, N, value);
}

// Fixed-width copy: a text shorter than the field with its zero, a longer one fills all N bytes
// (cut at a character boundary) without a terminator.
template <size_t N>
void Fixed(char (&field)[N], const std::string& value) {
  const size_t n = plat::Utf8CutLength(value, N);
  std::memcpy(field, value.data(), n);
  if (n < N) std::memset(field + n, 0, N - n);
}

// Decimal text of seconds * 1000 (computed in 64 bits).
template <size_t N>
void TimeText(char (&field)[N], int64_t seconds) {
  Text(field, std::to_string(seconds * 1000));
}

// ---- engine handles ---------------------------------------------------------------------------

ITradeApi* CurrentTradeApi() {
  IStrategyEngine* engine = ::GetStrategyEngine();
  IStrategyContext* context = engine ? engine->GetContext() : nullptr;
  return context ? context->GetTradeApi() : nullptr;
}

// A request message of one or more zero-filled records of R, released at scope end.
template <class R>
struct Request {
  explicit Request(size_t count = 1) : msg(new RPCMessage()) {
    if (count) msg->SetData(nullptr, count * sizeof(R), sizeof(R), true);
  }
  R& operator[](size_t i) { return static_cast<R*>(msg->Data())[i]; }
  CAutoRel<RPCMessage> msg;
};

// The answer of InvokeSync, released at scope end.
using Answer = CAutoRel<IRPCMessage>;

// The capsule destructor: gives back the reference the capsule holds on the message.
void ReleaseCapsuleMessage(PyObject* capsule) {
  auto* message = static_cast<IRPCMessage*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (message) message->Release();
  else PyErr_Clear();
}

// A capsule around message holding one new reference to it. name must be a static text.
py::capsule HoldingCapsule(IRPCMessage* message, const char* name) {
  message->AddRef();
  PyObject* capsule = PyCapsule_New(message, name, &ReleaseCapsuleMessage);
  if (!capsule) {
    message->Release();
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::capsule>(capsule);
}

// count records of A over the message's buffer, based on capsule: the writeable array
// py::array_t<A> makes over a buffer it does not own, from the record type's description looked
// up once (its registration never changes).
template <class A>
py::array_t<A> ArrayOver(IRPCMessage* message, uint64_t count, const py::capsule& capsule) {
  static PyObject* const descr = py::dtype::of<A>().release().ptr();  // kept for the process
  auto& api = py::detail::npy_api::get();
  py::ssize_t shape[1] = {static_cast<py::ssize_t>(count)};
  py::ssize_t strides[1] = {static_cast<py::ssize_t>(sizeof(A))};
  Py_INCREF(descr);  // the array takes this reference
  PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, shape, strides, message->Data(),
                                          py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr);
  if (!a) throw py::error_already_set();
  auto array = py::reinterpret_steal<py::array_t<A>>(a);
  if (api.PyArray_SetBaseObject_(a, capsule.inc_ref().ptr()) < 0) throw py::error_already_set();
  return array;
}

template <class A>
py::array_t<A> EmptyOf() {
  return py::array_t<A>(0);
}

// Whether the answer holds records of A: data of that item size.
template <class A>
bool HoldsRecords(IRPCMessage* answer) {
  return answer->Size() != 0 && answer->GetItemSize() == sizeof(A) && answer->Data();
}

// The array of the answer's whole records of A (HoldsRecords). The array's capsule, named name,
// holds its own reference on the answer.
template <class A>
py::array_t<A> AnswerArray(IRPCMessage* answer, const char* name) {
  return ArrayOver<A>(answer, answer->Size() / sizeof(A), HoldingCapsule(answer, name));
}

// The trade call sequence: one record of R filled by fill, sent as func; the answer's records of
// A as an array named name. With testError an answer with an error number gives the empty array.
template <class R, class A, class Fill>
py::array_t<A> Call(const char* func, const char* name, bool testError, Fill fill) {
  ITradeApi* api = CurrentTradeApi();
  if (!api) return EmptyOf<A>();
  Request<R> request;
  fill(request[0]);
  Answer answer(api->InvokeSync(func, request.msg.get()));
  if (!answer) return EmptyOf<A>();
  if (testError && answer->ErrNO() != 0) return EmptyOf<A>();
  if (!HoldsRecords<A>(answer.get())) return EmptyOf<A>();
  return AnswerArray<A>(answer.get(), name);
}

// The batch queries' empty result: float64, length 0.
py::array EmptyBatch() { return py::array_t<double>(0); }

template <class R, class A, class Fill>
py::array BatchCall(const char* func, const char* name, Fill fill) {
  ITradeApi* api = CurrentTradeApi();
  if (!api) return EmptyBatch();
  Request<R> request;
  fill(request[0]);
  Answer answer(api->InvokeSync(func, request.msg.get()));
  if (!answer || !HoldsRecords<A>(answer.get())) return EmptyBatch();
  return AnswerArray<A>(answer.get(), name);
}

// 1 when an answer came back with error number 0, else 0; the answer is not read.
int StatusOf(ITradeApi* api, const char* func, IRPCMessage* request) {
  Answer answer(api->InvokeSync(func, request));
  return answer && answer->ErrNO() == 0 ? 1 : 0;
}

// The head fields of the requests that start with it.
template <class R>
void Head(R& r, std::string_view strategyId, std::string_view backtestId, std::string_view fundType,
          std::string_view marketType) {
  Text(r.strategyId, strategyId);
  Text(r.backtestId, backtestId);
  Text(r.fundType, fundType);
  Text(r.marketType, marketType);
}

using S = const std::string&;

// ---- the ten trade functions --------------------------------------------------------------------

int TradeInit(S strategyId, S backtestId, S fundType, S startTime, S endTime, S logLevel, S slippageType,
              S slippage, S tradeType, S orderVolumeRatio, S openAvgCostSwitch, S adjustAqtyByAvail,
              S takeFeeType) {
  ITradeApi* api = CurrentTradeApi();
  if (!api) return 0;
  Request<TradeInitReqS> request;
  TradeInitReqS& r = request[0];
  Text(r.reqTime, "0");
  Head(r, strategyId, backtestId, fundType, "");
  Text(r.startTime, startTime);
  Text(r.endTime, endTime);
  Text(r.logLevel, logLevel);
  Text(r.slippageType, slippageType);
  Text(r.slippage, slippage);
  Text(r.tradeType, tradeType);
  Text(r.orderVolumeRatio, orderVolumeRatio);
  Text(r.openAvgCostSwitch, openAvgCostSwitch);
  Text(r.adjustAqtyByAvail, adjustAqtyByAvail);
  Text(r.takeFeeType, takeFeeType);
  return StatusOf(api, "TradeInit", request.msg.get());
}

constexpr const char* kCostKeys[] = {"securityOpenRateAmt",    "securityOpenRateCount", "securityCloseRateAmt",
                                     "securityCloseRateCount", "securityCloseTodayRate", "securityCloseTodayCount",
                                     "securityStampRate",      "minCommission",         "securityTransferRate"};

// The nine cost texts of costs[key] in kCostKeys order. KeyError for a missing key, dict()'s
// error for a value that is no mapping, a cast error (RuntimeError) for a value that is no text,
// ValueError for a text longer than the record's field or holding a NUL byte (it would be cut to
// another number).
std::vector<std::string> CostTexts(const py::dict& costs, const char* key) {
  py::dict table(costs[key]);
  std::vector<std::string> out;
  for (const char* k : kCostKeys) {
    out.push_back(table[k].cast<std::string>());
    if (HoldsNul(out.back()))
      throw py::value_error(NulRefusal(
          "TradeFeeAndAmtInit", std::string("costs[\"") + key + "\"][\"" + k + "\"]", out.back()));
    constexpr size_t kField = sizeof(TradeFeeAndAmtInitReqS::minCommission) - 1;
    if (out.back().size() > kField)
      throw py::value_error(std::string("TradeFeeAndAmtInit: costs[\"") + key + "\"][\"" + k + "\"] is longer than " +
                            std::to_string(kField) + " bytes");
  }
  return out;
}

void FillCost(TradeFeeAndAmtInitReqS& r, S strategyId, S backtestId, S cash, const char* cls, const char* market,
              const std::vector<std::string>& v) {
  Text(r.reqTime, "0");
  Head(r, strategyId, backtestId, cls, "");
  Text(r.field159, cash);
  Text(r.field193, cls);
  Text(r.field202, market);
  Text(r.securityOpenRateAmt, v[0]);
  Text(r.securityOpenRateCount, v[1]);
  Text(r.securityCloseRateAmt, v[2]);
  Text(r.securityCloseRateCount, v[3]);
  Text(r.securityCloseTodayRate, v[4]);
  Text(r.securityCloseTodayCount, v[5]);
  Text(r.securityStampRate, v[6]);
  Text(r.minCommission, v[7]);
  Text(r.securityTransferRate, v[8]);
}

int TradeFeeAndAmtInit(S strategyId, S backtestId, S cash, const py::dict& costs) {
  ITradeApi* api = CurrentTradeApi();
  if (!api) return 0;
  std::vector<TradeFeeAndAmtInitReqS> table(10);
  std::memset(table.data(), 0, table.size() * sizeof(TradeFeeAndAmtInitReqS));
  const std::vector<std::string> stock = CostTexts(costs, "stock_cost");
  FillCost(table[0], strategyId, backtestId, cash, "1", "sh", stock);
  FillCost(table[1], strategyId, backtestId, cash, "1", "sz", stock);
  const std::vector<std::string> futures = CostTexts(costs, "futures_cost");
  const char* const futuresMarkets[] = {"sq", "gq", "zs", "ds"};
  for (int i = 0; i < 4; ++i) FillCost(table[2 + i], strategyId, backtestId, cash, "2", futuresMarkets[i], futures);
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetData(table.data(), table.size() * sizeof(TradeFeeAndAmtInitReqS), sizeof(TradeFeeAndAmtInitReqS), true);
  return StatusOf(api, "TradeFeeAndAmtInit", request.get());
}

template <class A>
py::array_t<A> MarketTime(const char* func, const char* name, uint32_t time, S strategyId, S backtestId, S fundType,
                          S marketType) {
  return Call<TradeMarketTimeReqS, A>(func, name, true, [&](TradeMarketTimeReqS& r) {
    const int64_t ms = static_cast<int64_t>(time) * 1000;
    std::memcpy(reinterpret_cast<char*>(&r) + offsetof(TradeMarketTimeReqS, reqTime), &ms, sizeof ms);  // little-endian
    Head(r, strategyId, backtestId, fundType, marketType);
  });
}

py::array_t<TradeCancelAns> TradeCancel(uint32_t time, S strategyId, S backtestId, S fundType, S marketType,
                                         S orderId) {
  return Call<TradeCancelReqS, TradeCancelAns>("TradeCancel", "TradeCancelAns", true, [&](TradeCancelReqS& r) {
    TimeText(r.reqTime, time);
    Head(r, strategyId, backtestId, fundType, marketType);
    Text(r.orderId, orderId);
  });
}

py::array_t<TradeSetAccountCashAns> TradeSetAccountCash(uint32_t time, S strategyId, S backtestId, S fundType,
                                                         S marketType, int32_t small, int64_t amount) {
  return Call<TradeSetAccountCashReqS, TradeSetAccountCashAns>(
      "TradeSetAccountCash", "TradeSetAccountCashAns", true, [&](TradeSetAccountCashReqS& r) {
        TimeText(r.reqTime, time);
        Head(r, strategyId, backtestId, fundType, marketType);
        Text(r.field159, std::to_string(small));
        Text(r.field162, std::to_string(amount));
      });
}

// The market class the trading-time-rule cache records for code, filled for it first.
// A code already cached keeps its entry, so the market rules are asked once per code.
int32_t MarketClassOf(const std::string& code) {
  auto it = TradeCategoryCache.find(code);
  if (it != TradeCategoryCache.end()) return it->second;
  MarketRuleContext& ctx = GetMarketRuleContext();
  const MrRef mr{ctx.handle, ctx.noTradingDays};
  CacheTradeTimeRule(mr, code, 0);
  it = TradeCategoryCache.find(code);
  return it == TradeCategoryCache.end() ? 1 : it->second;
}

py::array_t<TradeOrderForTacticsAns> TradeOrderB(S strategyId, S backtestId, S fundType, uint32_t time, S market,
                                                 S f176, S orderWtlb, S f194, S f197, S orderQty, S orderSide,
                                                 S tradeModel, S f249, S secCd, S f283, S f292) {
  // A text holding a NUL byte would be cut there (quantity "1\0 5" ordering 1 lot, offset "open\0x"
  // opening): another order than the one written; each is refused naming its field.
  const std::pair<const char*, S> texts[] = {
      {"strategyId", strategyId}, {"backtestId", backtestId}, {"fundType", fundType},  {"market", market},
      {"f176", f176},             {"orderWtlb", orderWtlb},   {"f194", f194},          {"price (f197)", f197},
      {"orderQty", orderQty},     {"orderSide", orderSide},   {"tradeModel", tradeModel}, {"f249", f249},
      {"secCd", secCd},           {"offset (f283)", f283},    {"f292", f292}};
  for (const auto& [name, value] : texts)
    if (HoldsNul(value))
      throw py::value_error(NulRefusal("TradeOrderB", name, value) + "; the order is not sent");
  // The quantity and the price are refused rather than cut: a cut number is another order.
  auto fits = [](const char* name, const std::string& value, size_t width) {
    if (value.size() >= width)
      throw py::value_error(std::string("TradeOrderB: ") + name + " \"" + value + "\" is longer than its field (" +
                            std::to_string(width - 1) + " bytes); the order is not sent");
  };
  fits("orderQty", orderQty, sizeof(TradeOrderForTacticsReqS::orderQty));
  fits("price (f197)", f197, sizeof(TradeOrderForTacticsReqS::field197));
  // The engine, context and trade API first: without them nothing is asked of the market rules.
  if (!CurrentTradeApi()) return EmptyOf<TradeOrderForTacticsAns>();
  const int32_t cls = MarketClassOf(secCd);
  return Call<TradeOrderForTacticsReqS, TradeOrderForTacticsAns>(
      "TradeOrderB", "TradeOrderForTacticsAns", false, [&](TradeOrderForTacticsReqS& r) {
        TimeText(r.orderTime, time);
        Head(r, strategyId, backtestId, fundType, std::to_string(cls));
        Text(r.market, market);
        Text(r.field176, f176);
        Text(r.orderWtlb, orderWtlb);
        Text(r.field194, f194);
        Text(r.field197, f197);
        Text(r.orderQty, orderQty);
        Text(r.orderSide, orderSide);
        Text(r.tradeModel, tradeModel);
        Text(r.field249, f249);
        Text(r.secCd, secCd);
        Text(r.field283, f283);
        Text(r.field292, f292);
      });
}

py::array_t<TradeErrorS> TradeOrderEtf(S strategyId, S backtestId, S f203, S f168, S f159, S f220, S f8412,
                                       int32_t time, S fundType, S marketType) {
  return Call<TradeOrderEtfReqS, TradeErrorS>("TradeOrderEtf", "TradeErrorS", false, [&](TradeOrderEtfReqS& r) {
    TimeText(r.reqTime, time);
    Head(r, strategyId, backtestId, fundType, marketType);
    Text(r.field203, f203);
    Text(r.field168, f168);
    Text(r.field159, f159);
    Text(r.field220, f220);
    Text(r.field8412, f8412);
  });
}

void TradeOrderBat(const std::vector<std::string>& times, const std::vector<std::string>& codes,
                   const std::vector<std::string>& sides, S strategyId, S backtestId, S fundType) {
  if (codes.size() != times.size() || sides.size() != times.size())
    throw py::value_error("TradeOrderBat: the lists of order times, security codes and order sides differ in length");
  ITradeApi* api = CurrentTradeApi();
  if (!api) return;
  Request<TradeOrderForTacticsReqS> request(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    TradeOrderForTacticsReqS& r = request[i];
    Fixed(r.orderTime, times[i]);
    Fixed(r.strategyId, strategyId);
    Fixed(r.backtestId, backtestId);
    Fixed(r.fundType, fundType);
    Fixed(r.marketType, "1");
    Fixed(r.orderWtlb, "2");
    Fixed(r.orderQty, "200");
    Fixed(r.orderSide, sides[i]);
    Fixed(r.secCd, codes[i]);
  }
  const auto start = std::chrono::steady_clock::now();
  Answer answer(api->InvokeSync("TradeOrderBat", request.msg.get()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::cout << "TradeOrderBat time: "
            << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000 << " microseconds"
            << std::endl;
}

// ---- the eight queries --------------------------------------------------------------------------

template <class A>
py::array_t<A> PositionQuery(const char* func, const char* name, std::string_view strategyId,
                             std::string_view backtestId, std::string_view fundType, std::string_view marketType,
                             int64_t time) {
  return Call<TradeQryTakePositionReqS, A>(func, name, false, [&](TradeQryTakePositionReqS& r) {
    TimeText(r.reqTime, time);
    Head(r, strategyId, backtestId, fundType, marketType);
  });
}

py::array_t<TradeQryAssetsNumValueAnsS> TradeQryAssetsBForUser(S strategyId, S backtestId, S fundType, S marketType,
                                                               int32_t time) {
  return Call<TradeQryAssetsReqS, TradeQryAssetsNumValueAnsS>(
      "TradeQryAssetsBForUser", "TradeQryAssetsNumValueAnsS", false, [&](TradeQryAssetsReqS& r) {
        TimeText(r.reqTime, time);
        Text(r.field17, "0");
        Head(r, strategyId, backtestId, fundType, marketType);
      });
}

py::array_t<TradeQryCollentAns> TradeQryCollentB(S strategyId, S backtestId, S fundType, S marketType, S f168,
                                                  int32_t f159, int32_t time) {
  return Call<TradeQryCollentReqS, TradeQryCollentAns>(
      "TradeQryCollentB", "TradeQryCollentAns", false, [&](TradeQryCollentReqS& r) {
        TimeText(r.reqTime, time);
        Head(r, strategyId, backtestId, fundType, marketType);
        Text(r.field168, f168);
        Text(r.field159, std::to_string(f159));
      });
}

py::array_t<TradeQryTrnTradeDetAns> TradeQryTrnTradeB(uint32_t time, S strategyId, S backtestId, S fundType,
                                                      S marketType) {
  return PositionQuery<TradeQryTrnTradeDetAns>("TradeQryTrnTradeB", "TradeQryTrnTradeDetAns", strategyId, backtestId,
                                               fundType, marketType, time);
}

// The head of the order record with the batch markers: "0" for the time, "1" for the market type.
void BatchOrderHead(TradeOrderForTacticsReqS& r, S strategyId, S backtestId, S fundType) {
  Text(r.orderTime, "0");
  Fixed(r.strategyId, strategyId);
  Fixed(r.backtestId, backtestId);
  Fixed(r.fundType, fundType);
  Text(r.marketType, "1");
}

py::array TradeBatQryOrder(S strategyId, S backtestId, S fundType) {
  return BatchCall<TradeOrderForTacticsReqS, TradeQryCollentAns>(
      "TradeBatQryOrder", "TradeQryCollentAns",
      [&](TradeOrderForTacticsReqS& r) { BatchOrderHead(r, strategyId, backtestId, fundType); });
}

py::array TradeBatQryPosition(S strategyId, S backtestId, S fundType) {
  return BatchCall<TradeOrderForTacticsReqS, TradeQryTakeBatPositionAnsS>(
      "TradeBatQryPosition", "TradeQryTakeBatPositionAnsS",
      [&](TradeOrderForTacticsReqS& r) { BatchOrderHead(r, strategyId, backtestId, fundType); });
}

py::array TradeBatQryFund(S strategyId, S backtestId, S fundType) {
  return BatchCall<TradeQryAssetsReqS, TradeQryAssetsAns>("TradeBatQryFund", "TradeQryAssetsAns",
                                                         [&](TradeQryAssetsReqS& r) {
                                                           Text(r.field17, "0");
                                                           Fixed(r.strategyId, strategyId);
                                                           Fixed(r.backtestId, backtestId);
                                                           Fixed(r.fundType, fundType);
                                                           Text(r.marketType, "1");
                                                         });
}

// ---- message-backed record arrays ---------------------------------------------------------------

// Answer view: the message's whole records of A when its size and item size fit, else empty. The
// capsule "IRPCMessageAns" holds a reference, so the array outlives the caller's Release.
template <class A>
py::array_t<A> AnswerView(IRPCMessage* message) {
  if (!message || message->Size() == 0 || message->GetItemSize() != sizeof(A) || message->Size() % sizeof(A) != 0 ||
      !message->Data())
    return EmptyOf<A>();
  py::capsule capsule = HoldingCapsule(message, "IRPCMessageAns");
  return ArrayOver<A>(message, message->Size() / sizeof(A), capsule);
}

// Request view: a message shorter than one record gets one zero-filled record (item size = record
// size); the array covers the whole records and holds a reference through "IRPCMessageReq".
template <class R>
py::array_t<R> RequestView(IRPCMessage* message) {
  if (!message) return EmptyOf<R>();
  if (message->Size() < sizeof(R)) message->SetData(nullptr, sizeof(R), sizeof(R), true);
  if (message->Size() == 0 || !message->Data()) return EmptyOf<R>();
  py::capsule capsule = HoldingCapsule(message, "IRPCMessageReq");
  return ArrayOver<R>(message, message->Size() / sizeof(R), capsule);
}

// TradeQryTakePositionBForUser of exactly four str (no NUL byte) and an int, the query a strategy
// makes each bar, served without the dispatcher (ExactCall.h); any other call is not served.
bool PositionsForUserExact(PyObject* const* a, Py_ssize_t n, PyObject** result) {
  const char* text[4];
  Py_ssize_t size[4];
  int32_t time = 0;
  if (n != 5) return false;
  for (int i = 0; i < 4; ++i)
    if (!ExactText(a[i], &text[i], &size[i])) return false;
  if (!ExactInt32(a[4], &time)) return false;
  const auto view = [&](int i) { return std::string_view(text[i], static_cast<size_t>(size[i])); };
  try {
    *result = PositionQuery<TradeQryTakePositionNumValueAnsS>("TradeQryTakePositionBForUser",
                                                               "TradeQryTakePositionNumValueAnsS", view(0), view(1),
                                                               view(2), view(3), time)
                  .release()
                  .ptr();
  } catch (...) {
    TranslateException();
    *result = nullptr;
  }
  return true;
}

// The two answer records without a numpy type: every call fails as numpy's lookup would.
[[noreturn]] void NoDtype(const char* name) {
  throw std::runtime_error(std::string("NumPy type info missing for ") + name);
}

}  // namespace

void DefineTradeFunctions(py::module_& m) {
  m.def("TradeInit", NulChecked("TradeInit", &TradeInit), "TradeInit");
  m.def("TradeFeeAndAmtInit", NulChecked("TradeFeeAndAmtInit", &TradeFeeAndAmtInit),
        "TradeFeeAndAmtInit");
  m.def("TradeOrderBegin",
        NulChecked(
            "TradeOrderBegin",
            +[](uint32_t t, S s, S b, S f, S mt) {
              return MarketTime<TradeOrderBeginAns>("TradeOrderBegin", "TradeOrderBeginAns", t, s,
                                                    b, f, mt);
            }),
        "TradeOrderBegin");
  m.def("TradeOrderEnd",
        NulChecked(
            "TradeOrderEnd",
            +[](uint32_t t, S s, S b, S f, S mt) {
              return MarketTime<TradeOrderEndAns>("TradeOrderEnd", "TradeOrderEndAns", t, s, b, f,
                                                  mt);
            }),
        "TradeOrderEnd");
  m.def("TradeQryTrnTradeB", NulChecked("TradeQryTrnTradeB", &TradeQryTrnTradeB),
        "TradeQryTrnTradeB");
  m.def("TradeCancel", NulChecked("TradeCancel", &TradeCancel), "TradeCancel");
  m.def("TradeCancelAll",
        NulChecked(
            "TradeCancelAll",
            +[](uint32_t t, S s, S b, S f, S mt) {
              return MarketTime<TradeCancelAllOrderAns>("TradeCancelAll", "TradeCancelAllOrderAns",
                                                        t, s, b, f, mt);
            }),
        "TradeCancelAll");
  m.def("TradeSetAccountCash", NulChecked("TradeSetAccountCash", &TradeSetAccountCash),
        "TradeSetAccountCash");
  m.def("TradeOrderB", &TradeOrderB, "TradeOrderB");  // its texts refused by their fields' names
  m.def("TradeQryAssetsBForUser", NulChecked("TradeQryAssetsBForUser", &TradeQryAssetsBForUser),
        "TradeQryAssetsBForUser");
  m.def("TradeQryTakePositionB",
        NulChecked(
            "TradeQryTakePositionB",
            +[](S s, S b, S f, S mt, int32_t t) {
              return PositionQuery<TradeQryTakePositionAnsS>(
                  "TradeQryTakePositionB", "TradeQryTakePositionAnsS", s, b, f, mt, t);
            }),
        "TradeQryTakePositionB");
  m.def("TradeQryTakePositionBForUser",
        NulChecked(
            "TradeQryTakePositionBForUser",
            +[](S s, S b, S f, S mt, int32_t t) {
              return PositionQuery<TradeQryTakePositionNumValueAnsS>(
                  "TradeQryTakePositionBForUser", "TradeQryTakePositionNumValueAnsS", s, b, f, mt,
                  t);
            }),
        "TradeQryTakePositionBForUser");
  ExactCall<&PositionsForUserExact>(m, "TradeQryTakePositionBForUser");  // each bar, without the dispatcher
  m.def("TradeQryCollentB", NulChecked("TradeQryCollentB", &TradeQryCollentB), "TradeQryCollentB");
  m.def("TradeOrderEtf", NulChecked("TradeOrderEtf", &TradeOrderEtf), "TradeOrderEtf");
  m.def("TradeOrderBat", NulChecked("TradeOrderBat", &TradeOrderBat), "TradeOrderBat");
  m.def("TradeBatQryOrder", NulChecked("TradeBatQryOrder", &TradeBatQryOrder), "TradeBatQryOrder");
  m.def("TradeBatQryPosition", NulChecked("TradeBatQryPosition", &TradeBatQryPosition),
        "TradeBatQryPosition");
  m.def("TradeBatQryFund", NulChecked("TradeBatQryFund", &TradeBatQryFund), "TradeBatQryFund");
}

void DefineTradeViews(py::module_& m) {
  m.def("create_trade_order_reqs", &RequestView<TradeOrderForTacticsReqS>,
        "Create TradeOrderForTacticsReq numpy object");
  m.def("create_trade_order_ans", &AnswerView<TradeOrderForTacticsAns>, "Create TradeOrderForTacticsAns numpy object");
  m.def("create_qry_assets_reqs", &RequestView<TradeQryAssetsReqS>, "Create TradeQryAssetsReq numpy object");
  m.def("create_qry_assets_ans", &AnswerView<TradeQryAssetsAns>, "Create TradeQryAssetsAns numpy object");
  m.def("create_qry_assets_num_ans", &AnswerView<TradeQryAssetsNumValueAnsS>,
        "Create TradeQryAssetsNumValueAnsS numpy object");
  m.def("create_qry_position_reqs", &RequestView<TradeQryTakePositionReqS>,
        "Create TradeQryTakePositionReq numpy object");
  m.def("create_qry_position_ans", &AnswerView<TradeQryTakePositionAnsS>,
        "Create TradeQryTakePositionAns numpy object");
  m.def("create_qry_position_num_ans", &AnswerView<TradeQryTakePositionNumValueAnsS>,
        "Create TradeQryTakePositionNumValueAnsS numpy object");
  m.def("create_qry_collent_reqs", &RequestView<TradeQryCollentReqS>, "Create TradeQryCollentReq numpy object");
  m.def("create_qry_collent_ans", &AnswerView<TradeQryCollentAns>, "Create TradeQryCollentAns numpy object");
  m.def(
      "create_qry_collent_num_ans", [](IRPCMessage*) -> py::array { NoDtype("TradeQryCollentNumValueAns"); },
      "Create TradeQryCollentNumValueAns numpy object");
  m.def(
      "create_qry_collent_simpnum_ans", [](IRPCMessage*) -> py::array { NoDtype("TradeQryCollentSimpNumValueAns"); },
      "Create TradeQryCollentSimpNumValueAns numpy object");
}

}  // namespace tl
