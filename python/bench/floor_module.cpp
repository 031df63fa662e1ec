// Do-nothing functions with the signatures of the timed market-rule functions: the cost of a
// pybind11 call with these conversions, the floor under every timed call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

PYBIND11_MODULE(mr_bench_floor, m) {
  m.def("GetTradeTimeRule", [](const std::string&, uint32_t) { return std::vector<int32_t>{}; });
  m.def("GetOffsetDays", [](const std::string&, const std::string&, int32_t, int32_t) {
    return std::vector<int64_t>{};
  });
  m.def("GetTradeDates", [](const std::string&, const std::string&, const std::string&) { return py::dict(); });
}
