// The Python faces of the block functions (MrBlocks.h): each asks through the process's market-rule
// context and converts the answer to the types its registration shows. Registered in
// MarketRuleBindings.cpp at their places in the table.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "SecCodeCaster.h"

namespace tl {

namespace py = pybind11;

using PyStrings = std::vector<std::string>;

std::string PyGetBlockId(const std::string& name);
PyStrings PyGetPartStocks(const std::string& name);
std::vector<std::vector<std::variant<std::string, py::bytes, int32_t>>> PyGetIndustryList(const std::string& level,
                                                                                          uint32_t n);
PyStrings PyGetIndustryStock(const std::string& industryCode, uint32_t time);
std::vector<PyStrings> PyGetIndexBySecurity(const SecCodes& codes, uint32_t date, int64_t time);
// The answer of GetIndustryBySecurity, built straight into Python dicts (the function is timed per
// code); signatures show it as the nested map it stands for.
struct IndustryDict {
  py::dict value;
};
using IndustryDictShape =
    std::map<std::string, std::map<std::string, std::map<std::string, std::variant<std::string, py::bytes>>>>;
IndustryDict PyGetIndustryBySecurity(const SecCodes& codes, uint32_t n);
std::vector<std::vector<std::variant<uint32_t, std::string, float>>> PyGetNetValue(const SecCodes& codes,
                                                                                  uint32_t date);
std::vector<std::vector<std::variant<std::string, double, int32_t, uint32_t, int64_t>>> PyGetEtfStocks(
    const SecCode& fundCode, uint32_t date);
std::vector<std::vector<std::variant<int32_t, std::string>>> PyGetHisAllSec(uint32_t date,
                                                                          const std::vector<int32_t>& types);
PyStrings PyGetHisAllSecForEx(uint32_t date, int64_t blockId);
std::map<std::string, PyStrings> PyGetStockRanges(const PyStrings& dates, const PyStrings& codes);
std::vector<std::vector<std::variant<std::string, py::bytes>>> PyGetDpInfo(const SecCodes& codes,
                                                                          const std::string& field);
PyStrings PyGetIndexStocks(const SecCode& indexCode, uint32_t time);
std::vector<PyStrings> PyGetIndexList(uint32_t time);
PyStrings PyGetFutureContracts(const std::string& product, uint32_t date);

}  // namespace tl

namespace pybind11::detail {
template <>
struct type_caster<tl::IndustryDict> {
  PYBIND11_TYPE_CASTER(tl::IndustryDict, make_caster<tl::IndustryDictShape>::name);
  bool load(handle, bool) { return false; }
  static handle cast(const tl::IndustryDict& src, return_value_policy, handle) { return src.value.inc_ref(); }
};
}  // namespace pybind11::detail
