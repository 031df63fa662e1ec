// The in-memory records of the module that own texts or Python objects (the packed wire records
// live in include/strategy/DataCenterRecords.h and TradeRecords.h).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tl {

// A security's description, built by get_security_info. `display_name` is the market-rule data's
// bytes, not decoded. Needs the interpreter lock to be made, copied or destroyed.
struct SecurityInfo {
  pybind11::bytes display_name{""};  // throws "Could not allocate bytes object!" on failure
  std::string name;
  int32_t start_date = 0;
  int32_t end_date = 0;
  int32_t sec_type = 0;
  std::string code;
};

// A snapshot of one security, built by get_current_data (Python class CurrenData). `name` is the
// security name's bytes, not decoded. Needs the interpreter lock like SecurityInfo.
struct CurrentData {
  float last_price = 0;
  float high_limit = 0;
  float low_limit = 0;
  int32_t paused = 0;
  int32_t is_st = 0;
  float day_open = 0;
  pybind11::bytes name{""};
  int32_t industry_code = 0;
  int32_t price_paces = 2;
  float pre_close = 0;
  float iopv = 0;
};

// An order's fields as texts of any length, for Python code alone. The seventeen members follow
// the seventeen fields of TradeOrderForTacticsReqS position by position; the ten without a name
// there are named by that field's offset and are not exposed to Python.
struct OrderData {
  std::string orderTime;
  std::string strategyId;
  std::string backtestId;
  std::string fundType;
  std::string marketType;
  std::string market;
  std::string field176;
  std::string orderWtlb;
  std::string field194;
  std::string field197;
  std::string orderQty;
  std::string orderSide;
  std::string tradeModel;
  std::string field249;
  std::string secCd;
  std::string field283;
  std::string field292;
};

// The seven record classes (Bar ... CurrenData), in registration order.
void RegisterRecordClasses(pybind11::module_& m);
// The numpy record types of the eight packed data-center records, in registration order.
void RegisterRecordDtypes();

}  // namespace tl
