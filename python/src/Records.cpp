// The record classes of the module and the numpy record types of the data-center records.
//
// The packed records cannot hand out references to their fields, so every property copies the
// value in and out. pybind11's casters give the conversions: an int property takes only an int
// that fits its width and sign, a float property takes a float or an int (stored as float32), a
// str property takes str (its UTF-8 bytes) or bytes, a bytes property only bytes; anything else is
// a TypeError and leaves the record unchanged. Texts are decoded as strict UTF-8 on the way out.
#include "Records.h"

#include <pybind11/numpy.h>

#include <cstring>

#include "platform/codepage.h"
#include "strategy/DataCenterRecords.h"

namespace py = pybind11;

namespace tl {

namespace {

// Read-write and read-only properties over one field of a record held by value.
#define TL_RW(T, field)                                            \
  def_property(                                                    \
      #field, [](const T& r) { return r.field; },                  \
      [](T& r, decltype(T::field) v) { r.field = v; })
#define TL_RO(T, field) def_property_readonly(#field, [](const T& r) { return r.field; })

constexpr size_t kSecurityTextMax = sizeof(QMXBarAnsEx::security) - 1;  // the last byte stays NUL

std::string SecurityText(const QMXBarAnsEx& r) {
  return std::string(r.security, strnlen(r.security, sizeof(r.security)));
}

// Stores at most 31 bytes of `text`, cut at a UTF-8 character boundary so that the stored value
// reads back, and zero-fills the rest of those 31 bytes.
void SetSecurityText(QMXBarAnsEx& r, const std::string& text) {
  const size_t n = plat::Utf8CutLength(text, kSecurityTextMax);
  std::memcpy(r.security, text.data(), n);
  std::memset(r.security + n, 0, kSecurityTextMax - n);
}

void RegisterBar(py::module_& m) {
  py::class_<DCBarAns>(m, "Bar")
      .def(py::init<>())
      .TL_RW(DCBarAns, time)
      .TL_RW(DCBarAns, open)
      .TL_RW(DCBarAns, close)
      .TL_RW(DCBarAns, low)
      .TL_RW(DCBarAns, high)
      .TL_RW(DCBarAns, volume)
      .TL_RW(DCBarAns, money)
      .TL_RW(DCBarAns, pre_close)
      .TL_RW(DCBarAns, open_interest)
      .def("__str__", [](const DCBarAns& r) {
        return py::str(
                   "Bar(time={} open={}, close={}, low={}, high={}, volume={}, money={}, "
                   "pre_close={}, status={}, open_interest={})")
            .format(r.time, r.open, r.close, r.low, r.high, r.volume, r.money, r.pre_close,
                    r.status, r.open_interest);
      });
}

void RegisterBarEx(py::module_& m) {
  py::class_<QMXBarAnsEx>(m, "QMXPyBarEx")
      .def(py::init<>())
      .TL_RW(QMXBarAnsEx, time)
      .def_property("security", &SecurityText, &SetSecurityText)
      .TL_RW(QMXBarAnsEx, open)
      .TL_RW(QMXBarAnsEx, close)
      .TL_RW(QMXBarAnsEx, low)
      .TL_RW(QMXBarAnsEx, high)
      .TL_RW(QMXBarAnsEx, volume)
      .TL_RW(QMXBarAnsEx, money)
      .TL_RW(QMXBarAnsEx, pre_close)
      .TL_RW(QMXBarAnsEx, open_interest);
}

// The properties of the records with the five book levels spelled out (QmxPyTick, PyTickAns).
template <class T, class C>
void AddBookLevels(C& c) {
  c.TL_RW(T, a1_v).TL_RW(T, a2_v).TL_RW(T, a3_v).TL_RW(T, a4_v).TL_RW(T, a5_v);
  c.TL_RW(T, a1_p).TL_RW(T, a2_p).TL_RW(T, a3_p).TL_RW(T, a4_p).TL_RW(T, a5_p);
  c.TL_RW(T, b1_v).TL_RW(T, b2_v).TL_RW(T, b3_v).TL_RW(T, b4_v).TL_RW(T, b5_v);
  c.TL_RW(T, b1_p).TL_RW(T, b2_p).TL_RW(T, b3_p).TL_RW(T, b4_p).TL_RW(T, b5_p);
  c.TL_RW(T, status).TL_RW(T, num_trades);
}

void RegisterQmxPyTick(py::module_& m) {
  py::class_<QmxPyTick> c(m, "QmxPyTick");
  c.def(py::init<>())
      .TL_RW(QmxPyTick, time)
      .TL_RW(QmxPyTick, open)
      .TL_RW(QmxPyTick, current)
      .TL_RW(QmxPyTick, high)
      .TL_RW(QmxPyTick, low)
      .TL_RW(QmxPyTick, volume)
      .TL_RW(QmxPyTick, money);
  AddBookLevels<QmxPyTick>(c);
}

void RegisterSecurityInfo(py::module_& m) {
  py::class_<SecurityInfo>(m, "SecurityInfo")
      .def(py::init<>())
      .TL_RW(SecurityInfo, code)
      .TL_RW(SecurityInfo, name)
      .TL_RW(SecurityInfo, display_name)
      .TL_RW(SecurityInfo, start_date)
      .TL_RW(SecurityInfo, end_date)
      .TL_RW(SecurityInfo, sec_type);
}

void RegisterTick(py::module_& m) {
  py::class_<DCTickAns>(m, "Tick")
      .def(py::init<>())
      .TL_RO(DCTickAns, time)
      .TL_RO(DCTickAns, open)
      .TL_RO(DCTickAns, current)
      .TL_RO(DCTickAns, high)
      .TL_RO(DCTickAns, low)
      .TL_RO(DCTickAns, volume)
      .TL_RO(DCTickAns, money)
      .def_property_readonly("a1_v", [](const DCTickAns& r) { return r.a1_v[0]; })
      .def_property_readonly("a1_p", [](const DCTickAns& r) { return r.a1_p[0]; })
      .def_property_readonly("b1_v", [](const DCTickAns& r) { return r.b1_v[0]; })
      .def_property_readonly("b1_p", [](const DCTickAns& r) { return r.b1_p[0]; })
      .TL_RO(DCTickAns, status)
      .TL_RO(DCTickAns, num_trades)
      // The numpy record type of the tick answer items (the five-level arrays as sub-arrays).
      .def_property_readonly_static("dtype", [](py::object) { return py::dtype::of<DCTickAns>(); })
      .def("__str__", [](const DCTickAns& r) {
        return py::str(
                   "Tick(time={} open={}, current={}, high={}, low={}, volume={}, money={},"
                   "a1_v={},a1_p={},b1_v={},b1_p={},status={},num_trades={})")
            .format(r.time, r.open, r.current, r.high, r.low, r.volume, r.money, r.a1_v[0],
                    r.a1_p[0], r.b1_v[0], r.b1_p[0], r.status, r.num_trades);
      });
}

void RegisterPyTick(py::module_& m) {
  py::class_<PyTickAns> c(m, "PyTick");
  c.def(py::init<>())
      .TL_RW(PyTickAns, time)
      .TL_RW(PyTickAns, code)
      .TL_RW(PyTickAns, open)
      .TL_RW(PyTickAns, current)
      .TL_RW(PyTickAns, high)
      .TL_RW(PyTickAns, low)
      .TL_RW(PyTickAns, volume)
      .TL_RW(PyTickAns, money);
  AddBookLevels<PyTickAns>(c);
  // The text starts "Tick(" although the class is PyTick: scripts match on it.
  c.def("__str__", [](const PyTickAns& r) {
    return py::str(
               "Tick(time={}, code={}, open={}, current={}, high={}, low={}, volume={}, "
               "money={},a1_v={},a1_p={},b1_v={},b1_p={},status={},num_trades={})")
        .format(r.time, r.code, r.open, r.current, r.high, r.low, r.volume, r.money, r.a1_v,
                r.a1_p, r.b1_v, r.b1_p, r.status, r.num_trades);
  });
}

void RegisterCurrentData(py::module_& m) {
  py::class_<CurrentData>(m, "CurrenData")
      .def(py::init<>())
      .TL_RO(CurrentData, last_price)
      .TL_RO(CurrentData, high_limit)
      .TL_RO(CurrentData, low_limit)
      .TL_RO(CurrentData, paused)
      .TL_RO(CurrentData, is_st)
      .TL_RO(CurrentData, day_open)
      .TL_RW(CurrentData, name)
      .TL_RO(CurrentData, industry_code)
      .TL_RO(CurrentData, price_paces)
      .TL_RO(CurrentData, pre_close)
      .TL_RO(CurrentData, iopv);
}

#undef TL_RW
#undef TL_RO

}  // namespace

void RegisterRecordClasses(py::module_& m) {
  RegisterBar(m);
  RegisterBarEx(m);
  RegisterQmxPyTick(m);
  RegisterSecurityInfo(m);
  RegisterTick(m);
  RegisterPyTick(m);
  RegisterCurrentData(m);
}

void RegisterRecordDtypes() {
  // Fields left out here (DCTickReq::length, DCBarReq::frequency_count and reserved,
  // DCBarAns::status) stay in each item as unnamed padding.
  PYBIND11_NUMPY_DTYPE(DCTickReq, start_time, end_time, skip, count, security);
  PYBIND11_NUMPY_DTYPE(DCTickAns, time, open, current, high, low, volume, money, a1_v, a1_p, b1_v,
                       b1_p, status, num_trades);
  PYBIND11_NUMPY_DTYPE(DCTick, time, open, current, high, low, volume, money, a1_v, a2_v, a3_v,
                       a4_v, a5_v, a1_p, a2_p, a3_p, a4_p, a5_p, b1_v, b2_v, b3_v, b4_v, b5_v,
                       b1_p, b2_p, b3_p, b4_p, b5_p, status, num_trades);
  PYBIND11_NUMPY_DTYPE(DCBarReq, start_time, end_time, frequency, count, skip_paused, fill_paused,
                       include_now, fq, length, security);
  PYBIND11_NUMPY_DTYPE(DCBarAns, time, open, close, low, high, volume, money, pre_close,
                       open_interest);
  PYBIND11_NUMPY_DTYPE(DCBarAnsEx, time, open, close, low, high, volume, money, factor, high_limit,
                       low_limit, avg, pre_close, paused, open_interest);
  PYBIND11_NUMPY_DTYPE(QMXBarAnsEx, time, security, open, close, low, high, volume, money,
                       pre_close, status, open_interest);
  PYBIND11_NUMPY_DTYPE(QmxPyTick, time, open, current, high, low, volume, money, a1_v, a2_v, a3_v,
                       a4_v, a5_v, a1_p, a2_p, a3_p, a4_p, a5_p, b1_v, b2_v, b3_v, b4_v, b5_v,
                       b1_p, b2_p, b3_p, b4_p, b5_p, status, num_trades);
}

}  // namespace tl
