// The market-rule query functions of the module, registered in their fixed table order. Every
// function takes positional arguments only (no names are registered), its docstring is its own
// name, and overloads of one name are told apart by which arguments are lists. Each one reaches
// the handle through the market-rule context; C++ exceptions reach Python through pybind11's
// standard translation (std::runtime_error: RuntimeError, std::invalid_argument: ValueError).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "BarRequest.h"
#include "MarketRuleContext.h"
#include "MrBlocksPy.h"
#include "MrCalendar.h"
#include "MrStatus.h"
#include "NulChecked.h"
#include "Registrations.h"
#include "SecCodeCaster.h"
#include "helper/TimeText.h"
#include "platform/china_time.h"
#include "rpc/rpc_interface.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

using Strings = std::vector<std::string>;

// The handle and non-trading days of the process's market-rule context (built on first use; it
// throws std::runtime_error while there is no engine or handle), with the failure log of this
// one call: a failure repeated over the codes' days is written once, with its count.
MrRef CurrentMr() {
  MarketRuleContext& ctx = GetMarketRuleContext();
  return MrRef{ctx.handle, ctx.noTradingDays, std::make_shared<MrFailureLog>()};
}

// The list overloads refuse lists of different lengths: a message on standard output and an
// exception without text.
void CheckSameLength(size_t codes, size_t other, const char* what) {
  if (codes == other) return;
  std::cout << "Error: The sec_codes and " << what << " length must be the same!" << std::endl;
  throw std::runtime_error("");
}

std::vector<int32_t> CountDiffOne(const SecCode& code, const std::string& start, const std::string& end,
                                  int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int32_t> out;
  CountDiffTradeDaysOne(mr, code, start, end, kind, out);
  return out;
}

std::vector<int32_t> CountDiffLists(const SecCodes& codes, const Strings& starts, const Strings& ends, int32_t kind) {
  CheckSameLength(codes.size(), starts.size(), "start_times");
  CheckSameLength(codes.size(), ends.size(), "end_times");
  const MrRef mr = CurrentMr();
  std::vector<int32_t> out;
  for (size_t i = 0; i < codes.size(); ++i) CountDiffTradeDaysOne(mr, codes[i], starts[i], ends[i], kind, out);
  return out;
}

std::vector<int32_t> CountDiffCodes(const SecCodes& codes, const std::string& start, const std::string& end,
                                    int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int32_t> out;
  for (const std::string& code : codes) CountDiffTradeDaysOne(mr, code, start, end, kind, out);
  return out;
}

std::vector<int64_t> OffsetOne(const SecCode& code, const std::string& date, int32_t n, int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int64_t> out;
  OffsetDayOne(mr, code, date, n, kind, out);
  return out;
}

std::vector<int64_t> OffsetLists(const SecCodes& codes, const Strings& dates, int32_t n, int32_t kind) {
  CheckSameLength(codes.size(), dates.size(), "dates");
  const MrRef mr = CurrentMr();
  std::vector<int64_t> out;
  for (size_t i = 0; i < codes.size(); ++i) OffsetDayOne(mr, codes[i], dates[i], n, kind, out);
  return out;
}

std::vector<int64_t> OffsetCodes(const SecCodes& codes, const std::string& date, int32_t n, int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int64_t> out;
  for (const std::string& code : codes) OffsetDayOne(mr, code, date, n, kind, out);
  return out;
}

py::dict TradeDatesOne(const SecCode& code, const std::string& start, const std::string& end) {
  CheckDateOrder(start, end);
  const int64_t a = StringToTime(start.c_str());
  const int64_t b = StringToTime(end.c_str());
  const MrRef mr = CurrentMr();
  py::dict d;
  d[py::str(code)] = py::cast(TradeDatesOf(mr, code, a, b));
  return d;
}

py::dict TradeDatesCodes(const SecCodes& codes, const std::string& start, const std::string& end) {
  CheckDateOrder(start, end);
  const int64_t b = StringToTime(end.c_str());
  const MrRef mr = CurrentMr();
  py::dict d;
  for (const std::string& code : codes) d[py::str(code)] = py::cast(TradeDatesOf(mr, code, StringToTime(start.c_str()), b));
  return d;
}

py::dict TradeDatesLists(const SecCodes& codes, const Strings& starts, const Strings& ends) {
  CheckSameLength(codes.size(), starts.size(), "start_times");
  CheckSameLength(codes.size(), ends.size(), "end_times");
  const MrRef mr = CurrentMr();
  py::dict d;
  for (size_t i = 0; i < codes.size(); ++i) {
    const int64_t a = StringToTime(starts[i].c_str());
    const int64_t b = StringToTime(ends[i].c_str());
    CheckDateOrder(starts[i], ends[i]);
    d[py::str(codes[i])] = py::cast(TradeDatesOf(mr, codes[i], a, b));
  }
  return d;
}

int32_t TradeDate(const SecCode& code, uint32_t endDay, uint32_t day, uint32_t time) {
  return GetTradeDate(CurrentMr(), code, endDay, day, time);
}

uint32_t EngineNow() {
  IStrategyEngine* engine = GetStrategyEngine();
  if (!engine) throw std::runtime_error("获取上下文对象失败!");
  return static_cast<uint32_t>(engine->Now());
}

// Daily bars for the price limits come from "dc/bar" over the engine context's RPC client; without
// a context nothing is asked.
py::list GetPriceLimit(const SecCodes& codes, uint32_t startTime, uint32_t endTime, int32_t count) {
  const MrRef mr = CurrentMr();
  IStrategyEngine* engine = GetStrategyEngine();
  IStrategyContext* ctx = engine ? engine->GetContext() : nullptr;
  if (!ctx) throw std::runtime_error("获取上下文对象失败!");
  // The engine's clock (the virtual one in a backtest): no day whose previous close is after it.
  // Research mode, whose clock never moves, reads at the window's end when that is earlier, as a
  // backtest whose clock stood there would (the data service cuts its reads there).
  const int64_t now = std::min<int64_t>(engine->Now(), ResearchMoment(endTime));
  // The day in progress is the code's trading day at now, as get_price_new builds it: the data
  // center's, cut by calendar day, for a code without a night session; a night-session code's
  // from its minute bars since the evening before (the data center's calendar day of it would
  // make the day's first bar after midnight its reference, and a Saturday's the Monday's).
  const DailyBarSource bars = [ctx, &mr, now](const std::string& code, int64_t startMs,
                                              int64_t endMs,
                                              uint32_t count) -> std::vector<DCBarAns> {
    if (startMs < 0 || endMs < startMs) return {};
    // The data service's bars up to now (it cuts a backtest's reads at the clock).
    const int64_t readEndMs = std::min(endMs, now * 1000);
    const auto read = [&](bool includeNow) {
      if (readEndMs < startMs) return std::vector<DCBarAns>();
      return DailyBars(ctx, code, static_cast<uint64_t>(startMs), static_cast<uint64_t>(readEndMs),
                       count, includeNow);
    };
    const std::optional<SessionDay> day = NightSessionDayOf(mr, code, now);
    if (!day) return read(true);
    std::vector<DCBarAns> out = read(false);
    const int64_t dayStartMs = plat::ChinaMidnight(day->day) * 1000;
    if (dayStartMs < startMs || dayStartMs > endMs) return out;
    PutTradingDayInProgress(*day, code, now, 0, ctx, &out);
    if (count > 0 && out.size() > count) out.erase(out.begin(), out.end() - count);
    return out;
  };
  const std::vector<PriceLimitRow> rows =
      PriceLimitRows(mr, codes, startTime, endTime, count, bars, now);
  // [time, code, upper, lower] each; the rows of a code share one str (strict UTF-8). The
  // collector is paused meanwhile: each new list would count towards a collection that can find
  // nothing to free among them, and a year of 5,000 codes makes a million.
  struct CollectorPause {
    const int was = PyGC_Disable();
    ~CollectorPause() {
      if (was) PyGC_Enable();
    }
  } pause;
  std::vector<py::object> texts(codes.size());
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const PriceLimitRow& r = rows[i];
    py::object& text = texts[r.code];
    if (!text) text = py::str(codes[r.code]);
    py::list row(4);
    row[0] = py::int_(r.time);
    row[1] = text;
    row[2] = py::float_(r.upper);
    row[3] = py::float_(r.lower);
    out[i] = std::move(row);
  }
  return out;
}

// A diagnostic summary of one security at one date; no error is examined.
std::map<std::string, std::variant<py::bytes, std::string>> TestBlock(const SecCode& code,
                                                                      const std::string& date) {
  const uint32_t t = static_cast<uint32_t>(StringToTime(date.c_str()));
  const MrRef mr = CurrentMr();
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  const size_t len = std::strlen(code.c_str());
  const uint32_t st = static_cast<uint32_t>(MrIsStatus(mr.handle, &err, code.c_str(), len, STCond, t));
  const uint32_t starSt = static_cast<uint32_t>(MrIsStatus(mr.handle, &err, code.c_str(), len, StarSTCond, t));
  const SecInfo info = LookUpSecInfo(mr, code, t);
  const std::string name(info.name, strnlen(info.name, sizeof(info.name)));
  std::map<std::string, std::variant<py::bytes, std::string>> d;
  d.emplace("date", date);
  d.emplace("sec_code", code);
  d.emplace("name", py::bytes(name));
  d.emplace("list_date", std::to_string(static_cast<int32_t>(info.ListDate)));
  d.emplace("delist_date", std::to_string(info.GageRatio));
  d.emplace("st", std::to_string(st));
  d.emplace("*st", std::to_string(starSt));
  return d;
}

}  // namespace

void RegisterMarketRuleBindings(py::module_& m) {
  // The whole table, in its order; the block functions are those of MrBlocksPy.h.
  m.def("GetBlockId", NulChecked("GetBlockId", &PyGetBlockId), "GetBlockId");
  m.def("GetPartStocks", NulChecked("GetPartStocks", &PyGetPartStocks), "GetPartStocks");
  m.def("GetIndustryList", NulChecked("GetIndustryList", &PyGetIndustryList), "GetIndustryList");
  m.def("GetIndustryStock", NulChecked("GetIndustryStock", &PyGetIndustryStock),
        "GetIndustryStock");
  m.def("GetIndexBySecurity", NulChecked("GetIndexBySecurity", &PyGetIndexBySecurity),
        "GetIndexBySecurity");
  m.def("GetIndustryBySecurity", NulChecked("GetIndustryBySecurity", &PyGetIndustryBySecurity),
        "GetIndustryBySecurity");
  m.def("GetTradeDate", NulChecked("GetTradeDate", &TradeDate), "GetTradeDate");
  m.def("GetTradeTimeRule",
        NulChecked(
            "GetTradeTimeRule",
            +[](const SecCode& code, uint32_t date) -> const std::vector<int32_t>& {
              return CachedTradeTimeRule(CurrentMr(), code, date);
            }),
        "GetTradeTimeRule");
  m.def("GetPriceLimit", NulChecked("GetPriceLimit", &GetPriceLimit), "GetPriceLimit");
  m.def("GetNetValue", NulChecked("GetNetValue", &PyGetNetValue), "GetNetValue");
  m.def("GetEtfStocks", NulChecked("GetEtfStocks", &PyGetEtfStocks), "GetEtfStocks");
  m.def("GetIPODate",
        NulChecked(
            "GetIPODate", +[](const SecCodes& codes) { return GetIPODateOf(CurrentMr(), codes); }),
        "GetIPODate");
  m.def("GetLatestStatusTime",
        NulChecked(
            "GetLatestStatusTime",
            +[](const SecCodes& codes, const std::string& date, int32_t type) {
              return LatestStatusTimeOf(CurrentMr(), codes, date, type);
            }),
        "GetLatestStatusTime");
  m.def("IsListing",
        NulChecked(
            "IsListing",
            +[](const SecCodes& codes, const std::string& date, bool onlyNew) {
              return IsListingOf(CurrentMr(), codes, date, onlyNew);
            }),
        "IsListing");
  m.def("IsStatus",
        NulChecked(
            "IsStatus",
            +[](const SecCodes& codes, const std::string& date, int32_t type, bool onlyNew) {
              return IsStatusOf(CurrentMr(), codes, date, type, onlyNew);
            }),
        "IsStatus");
  m.def(
      "CountStatusChange",
      NulChecked(
          "CountStatusChange",
          +[](const SecCodes& codes, const std::string& start, const std::string& end,
              int32_t kind) { return CountStatusChangeOf(CurrentMr(), codes, start, end, kind); }),
      "CountStatusChange");
  m.def("GetHisAllSec", NulChecked("GetHisAllSec", &PyGetHisAllSec), "GetHisAllSec");
  m.def("GetHisAllSecForEx", NulChecked("GetHisAllSecForEx", &PyGetHisAllSecForEx),
        "GetHisAllSecForEx");
  m.def("GetStockRanges", NulChecked("GetStockRanges", &PyGetStockRanges), "GetStockRange");
  m.def("GetDpInfo", NulChecked("GetDpInfo", &PyGetDpInfo), "GetDpInfo");
  m.def("CountStatusDays",
        NulChecked(
            "CountStatusDays",
            +[](const SecCodes& codes, const std::string& start, const std::string& end,
                int32_t mode, int32_t type) {
              return CountStatusDaysOf(CurrentMr(), codes, start, end, mode, type);
            }),
        "CountStatusDays");
  m.def("CountLatestStatusDays",
        NulChecked(
            "CountLatestStatusDays",
            +[](const SecCodes& codes, const std::string& date, int32_t mode, int32_t type) {
              return CountLatestStatusDaysOf(CurrentMr(), codes, date, mode, type);
            }),
        "CountLatestStatusDays");
  m.def("CountListingDays",
        NulChecked(
            "CountListingDays",
            +[](const SecCodes& codes, const std::string& date, int32_t mode) {
              const MrRef mr = CurrentMr();
              return CountListingDaysOf(mr, codes, date, mode, EngineNow());
            }),
        "CountListingDays");
  m.def("GetTotalFzNum",
        NulChecked(
            "GetTotalFzNum", +[](const SecCode& code,
                                 int64_t time) { return GetTotalFzNum(CurrentMr(), code, time); }),
        "GetTotalFzNum");
  m.def("GetIndexStocks", NulChecked("GetIndexStocks", &PyGetIndexStocks), "GetIndexStocks");
  m.def("GetTradeDates", NulChecked("GetTradeDates", &TradeDatesOne), "GetTradeDates");
  m.def("GetTradeDates", NulChecked("GetTradeDates", &TradeDatesCodes), "GetTradeDates");
  m.def("GetTradeDates", NulChecked("GetTradeDates", &TradeDatesLists), "GetTradeDates");
  m.def("GetSecType",
        NulChecked(
            "GetSecType",
            +[](const SecCodes& codes) {
              const MrRef mr = CurrentMr();
              // At the engine's time: in a backtest the virtual clock, so that a contract of the
              // run's dates is a future however long it has expired since.
              return GetSecTypeOf(mr, codes, EngineNow());
            }),
        "GetSecType");
  m.def("PyGetTradeDays",
        NulChecked(
            "PyGetTradeDays",
            +[](const SecCode& code, int32_t startDay, int32_t endDay, uint32_t count) {
              return PyGetTradeDays(CurrentMr(), code, startDay, endDay, count);
            }),
        "PyGetTradeDays");
  m.def("GetIndexList", NulChecked("GetIndexList", &PyGetIndexList), "GetIndexList");
  m.def("CountDiffTradeDays", NulChecked("CountDiffTradeDays", &CountDiffOne),
        "CountDiffTradeDays");
  m.def("CountDiffTradeDays", NulChecked("CountDiffTradeDays", &CountDiffLists),
        "CountDiffTradeDays");
  m.def("CountDiffTradeDays", NulChecked("CountDiffTradeDays", &CountDiffCodes),
        "CountDiffTradeDays");
  m.def("GetOffsetDays", NulChecked("GetOffsetDays", &OffsetOne), "GetOffsetDays");
  m.def("GetOffsetDays", NulChecked("GetOffsetDays", &OffsetLists), "GetOffsetDays");
  m.def("GetOffsetDays", NulChecked("GetOffsetDays", &OffsetCodes), "GetOffsetDays");
  m.def("TimeRangeST",
        NulChecked(
            "TimeRangeST",
            +[](const SecCodes& codes, uint32_t start, uint32_t end, int32_t count) {
              return TimeRangeSTOf(CurrentMr(), codes, start, end, count);
            }),
        "TimeRangeST");
  m.def("GetFutureContracts", NulChecked("GetFutureContracts", &PyGetFutureContracts),
        "GetFutureContracts");
  m.def("TestBlock", NulChecked("TestBlock", &TestBlock), "TestBlock");
}

}  // namespace tl
