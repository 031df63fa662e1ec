// The market-rule query functions of the module, registered in their fixed table order. Every
// function takes positional arguments only (no names are registered), its docstring is its own
// name, and overloads of one name are told apart by which arguments are lists. Each one reaches
// the handle through the market-rule context; C++ exceptions reach Python through pybind11's
// standard translation (std::runtime_error: RuntimeError, std::invalid_argument: ValueError).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MarketRuleContext.h"
#include "MrCalendar.h"
#include "Registrations.h"
#include "strategy/IStrategyEngine.h"
#include "helper/TimeText.h"

namespace py = pybind11;

namespace tl {

namespace {

using Strings = std::vector<std::string>;

// The handle and non-trading days of the process's market-rule context (built on first use; it
// throws std::runtime_error while there is no engine or handle).
MrRef CurrentMr() {
  MarketRuleContext& ctx = GetMarketRuleContext();
  return MrRef{ctx.handle, ctx.noTradingDays};
}

// The list overloads refuse lists of different lengths: a message on standard output and an
// exception without text.
void CheckSameLength(size_t codes, size_t other, const char* what) {
  if (codes == other) return;
  std::cout << "Error: The sec_codes and " << what << " length must be the same!" << std::endl;
  throw std::runtime_error("");
}

std::vector<int32_t> CountDiffOne(const std::string& code, const std::string& start, const std::string& end,
                                  int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int32_t> out;
  CountDiffTradeDaysOne(mr, code, start, end, kind, out);
  return out;
}

std::vector<int32_t> CountDiffLists(const Strings& codes, const Strings& starts, const Strings& ends, int32_t kind) {
  CheckSameLength(codes.size(), starts.size(), "start_times");
  CheckSameLength(codes.size(), ends.size(), "end_times");
  const MrRef mr = CurrentMr();
  std::vector<int32_t> out;
  for (size_t i = 0; i < codes.size(); ++i) CountDiffTradeDaysOne(mr, codes[i], starts[i], ends[i], kind, out);
  return out;
}

std::vector<int32_t> CountDiffCodes(const Strings& codes, const std::string& start, const std::string& end,
                                    int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int32_t> out;
  for (const std::string& code : codes) CountDiffTradeDaysOne(mr, code, start, end, kind, out);
  return out;
}

std::vector<int64_t> OffsetOne(const std::string& code, const std::string& date, int32_t n, int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int64_t> out;
  OffsetDayOne(mr, code, date, n, kind, out);
  return out;
}

std::vector<int64_t> OffsetLists(const Strings& codes, const Strings& dates, int32_t n, int32_t kind) {
  CheckSameLength(codes.size(), dates.size(), "dates");
  const MrRef mr = CurrentMr();
  std::vector<int64_t> out;
  for (size_t i = 0; i < codes.size(); ++i) OffsetDayOne(mr, codes[i], dates[i], n, kind, out);
  return out;
}

std::vector<int64_t> OffsetCodes(const Strings& codes, const std::string& date, int32_t n, int32_t kind) {
  const MrRef mr = CurrentMr();
  std::vector<int64_t> out;
  for (const std::string& code : codes) OffsetDayOne(mr, code, date, n, kind, out);
  return out;
}

py::dict TradeDatesOne(const std::string& code, const std::string& start, const std::string& end) {
  CheckDateOrder(start, end);
  const int64_t a = StringToTime(start.c_str());
  const int64_t b = StringToTime(end.c_str());
  const MrRef mr = CurrentMr();
  py::dict d;
  d[py::str(code)] = py::cast(TradeDatesOf(mr, code, a, b));
  return d;
}

py::dict TradeDatesCodes(const Strings& codes, const std::string& start, const std::string& end) {
  CheckDateOrder(start, end);
  const int64_t b = StringToTime(end.c_str());
  const MrRef mr = CurrentMr();
  py::dict d;
  for (const std::string& code : codes) d[py::str(code)] = py::cast(TradeDatesOf(mr, code, StringToTime(start.c_str()), b));
  return d;
}

py::dict TradeDatesLists(const Strings& codes, const Strings& starts, const Strings& ends) {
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

int32_t TradeDate(const std::string& code, uint32_t endDay, uint32_t day, uint32_t time) {
  const MrRef mr = CurrentMr();
  IStrategyEngine* engine = GetStrategyEngine();
  if (!engine || !engine->GetContext()) throw std::runtime_error("获取上下文对象失败!");
  return GetTradeDate(mr, code, endDay, day, time);
}

}  // namespace

void RegisterMarketRuleBindings(py::module_& m) {
  // Rows of the table without a function here yet are registered by the units that define them,
  // each at its place in this order.
  m.def("GetTradeDate", &TradeDate, "GetTradeDate");
  m.def(
      "GetTradeTimeRule",
      [](const std::string& code, uint32_t date) -> const std::vector<int32_t>& {
        return CachedTradeTimeRule(CurrentMr(), code, date);
      },
      "GetTradeTimeRule");
  m.def(
      "GetTotalFzNum", [](const std::string& code, int64_t time) { return GetTotalFzNum(CurrentMr(), code, time); },
      "GetTotalFzNum");
  m.def("GetTradeDates", &TradeDatesOne, "GetTradeDates");
  m.def("GetTradeDates", &TradeDatesCodes, "GetTradeDates");
  m.def("GetTradeDates", &TradeDatesLists, "GetTradeDates");
  m.def(
      "PyGetTradeDays",
      [](const std::string& code, int32_t startDay, int32_t endDay, uint32_t count) {
        return PyGetTradeDays(CurrentMr(), code, startDay, endDay, count);
      },
      "PyGetTradeDays");
  m.def("CountDiffTradeDays", &CountDiffOne, "CountDiffTradeDays");
  m.def("CountDiffTradeDays", &CountDiffLists, "CountDiffTradeDays");
  m.def("CountDiffTradeDays", &CountDiffCodes, "CountDiffTradeDays");
  m.def("GetOffsetDays", &OffsetOne, "GetOffsetDays");
  m.def("GetOffsetDays", &OffsetLists, "GetOffsetDays");
  m.def("GetOffsetDays", &OffsetCodes, "GetOffsetDays");
}

}  // namespace tl
