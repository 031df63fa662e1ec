// The columnar bar, block and tick containers and their loaders on the module: the loader
// functions first, then the three classes. Every property is read-only and builds a new Python
// object on each read, so editing a returned list leaves the container unchanged.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>

#include "BatchOrder.h"
#include "BulkReaders.h"
#include "GpuData.h"
#include "NulChecked.h"
#include "Registrations.h"
#include "SecCodeCaster.h"
#include "SignalBatches.h"
#include "SignalRecorder.h"

namespace py = pybind11;

namespace tl {

namespace {

// Null addresses become None, the others unnamed capsules without destructor.
py::list Capsules(const std::vector<void*>& ptrs) {
  py::list out;
  for (void* p : ptrs) {
    if (p) {
      // The capsule carries an address and nothing more: it neither frees the memory nor keeps it
      // alive, so the reader must make sure the memory outlasts its use.
      out.append(py::capsule(p, nullptr, nullptr));
    } else {
      // PyCapsule_New refuses a null pointer, and the None keeps entry i of the list in step with
      // entry i of ptrs.
      out.append(py::none());
    }
  }
  return out;
}

// Keys in the order of `stocks` (first occurrence), so the dict's order never depends on hashing.
py::dict StockIndex(const std::vector<std::string>& stocks, const std::unordered_map<std::string, uint64_t>& idx) {
  py::dict out;
  for (const std::string& code : stocks) {
    py::str key = py::cast(code);  // strict UTF-8: UnicodeDecodeError for other bytes
    // A repeated code is skipped: stocks A, B, A give the keys A, B. Each code in stocks has to be
    // in idx too, since at() otherwise throws std::out_of_range, which reaches Python as
    // IndexError.
    if (!out.contains(key)) out[key] = idx.at(code);
  }
  return out;
}

// Makes a property reader from a member pointer. The lambda returns by value, so each read copies
// the whole field before pybind11 converts it; a Python loop should read the property once and
// index the result.
template <class C, class T>
auto Getter(T C::*member) {
  return [member](const C& c) { return c.*member; };
}

// A list of Python numbers as float32 values (exact floats read directly; others as pybind
// converts them: TypeError for a non-number).
std::vector<float> FloatList(const py::list& l) {
  // The unchecked PyList macros are allowed here because a py::list parameter holds a real list.
  std::vector<float> out(static_cast<size_t>(PyList_GET_SIZE(l.ptr())));
  for (size_t i = 0; i < out.size(); ++i) {
    PyObject* o = PyList_GET_ITEM(l.ptr(), static_cast<py::ssize_t>(i));
    // Python floats are doubles and are narrowed here: 0.1 is stored as about 0.10000000149. The
    // exact-type test spares plain floats the trip through pybind11's caster.
    out[i] = PyFloat_CheckExact(o) ? static_cast<float>(PyFloat_AS_DOUBLE(o))
                                   : py::cast<float>(py::handle(o));
  }
  return out;
}

// The 64-bit integer counterpart of FloatList. Exact ints are read directly; other objects, such
// as a bool, go through pybind11's caster, which refuses a float instead of truncating it.
std::vector<int64_t> Int64List(const py::list& l) {
  std::vector<int64_t> out(static_cast<size_t>(PyList_GET_SIZE(l.ptr())));
  for (size_t i = 0; i < out.size(); ++i) {
    PyObject* o = PyList_GET_ITEM(l.ptr(), static_cast<py::ssize_t>(i));
    if (PyLong_CheckExact(o)) {
      const long long v = PyLong_AsLongLong(o);
      // -1 is both a legal value and the error mark, so the pending error decides: an element -1
      // is stored, while 2**63 raises OverflowError.
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      out[i] = v;
    } else {
      out[i] = py::cast<int64_t>(py::handle(o));
    }
  }
  return out;
}

// A buffer of consecutive float32 values (C-contiguous), else ValueError.
py::buffer_info FloatBuffer(const py::buffer& b) {
  // The returned info holds the buffer view and releases it when destroyed, so its ptr may be used
  // only while the caller keeps the info alive.
  py::buffer_info info = b.request();
  if (info.itemsize != 4 || (info.format != "f" && info.format != "<f" && info.format != "=f"))
    throw py::value_error("the signal matrix must hold float32 values, not format " + info.format);
  // Walks from the last dimension outward, with expect the stride a C-ordered array has there.
  // Shape (3, 5) needs stride 4 in the last dimension, then 5 * 4 = 20 in the first; the
  // Fortran-ordered form has 12 in the last and is refused.
  py::ssize_t expect = info.itemsize;
  for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
    // A dimension of length 1 is never stepped along, so its stride may hold any value and is not
    // compared.
    if (info.shape[d] > 1 && info.strides[d] != expect) throw py::value_error("the signal matrix is not contiguous");
    expect *= info.shape[d];
  }
  return info;
}

}  // namespace

// pybind11 looks a class up when a call converts an argument or result, so functions that take
// GPUBarData can be defined before class_ registers it. A default argument of such a type would
// need the class first, because it is converted at definition time.
void RegisterGpuBindings(py::module_& m) {
  // The unary plus turns a captureless lambda into a plain function pointer, the same form in
  // which &GetBlockData is handed to NulChecked below.
  m.def(
      "GetCpuBarData",
      NulChecked(
          "GetCpuBarData",
          +[](const SecCodes& codes, uint64_t start, uint64_t end, uint32_t count,
              const std::string& frequency) {
            return GetCpuBarData(codes, start, end, count, frequency);
          }),
      "Bar columns of the codes for [start, end] (epoch seconds) or the last `count` bars up to end, "
      "at the frequency given; None without an RPC client.");
  m.def(
      "GetBlockData", NulChecked("GetBlockData", &GetBlockData),
      "Block-statistic columns of one block code for [start, end] (epoch seconds) or the last `count` "
      "elements; None without an RPC client; RuntimeError for an unusable answer.");
  m.def(
      "GetBarDataFromGpu",
      NulChecked(
          "GetBarDataFromGpu",
          +[](const SecCodes& codes, const std::string& start, const std::string& end,
              uint32_t count, const std::string& frequency) {
            // The final flag is the only difference from the call made by GetBarDataFromCpu, which
            // passes false.
            return GetBarData(codes, start, end, count, frequency, true);
          }),
      "Close, time and CPU-close columns of the codes for [start, end] (time texts, China time) or the "
      "last `count` bars; None without an RPC client; RuntimeError for an unusable answer.");
  m.def("GetBarDataFromCpu",
        NulChecked(
            "GetBarDataFromCpu",
            +[](const SecCodes& codes, const std::string& start, const std::string& end,
                uint32_t count, const std::string& frequency) {
              return GetBarData(codes, start, end, count, frequency, false);
            }),
        "As GetBarDataFromGpu, without the close columns.");
  m.def(
      "GetTickDataFromGpu",
      NulChecked(
          "GetTickDataFromGpu",
          +[](const SecCodes& codes, const std::string& start, const std::string& end) {
            return GetTickDataFromGpu(codes, start, end);
          }),
      "Tick columns of the codes for [start, end] (time texts, China time); None without an RPC client.");
  // The py::list parameters take real lists only: a tuple or an array raises TypeError. counts
  // goes through the STL caster instead, which accepts other sequences and refuses a value outside
  // int32_t.
  m.def("PyTradeOrder", [](const SecCodes& codes, const std::vector<int32_t>& counts,
                           const py::list& times, const py::list& signals, const py::list& prices, int64_t maxCount,
                           const std::map<std::string, std::string>& options) {
    // All three lists are converted before PyTradeOrder is entered, so a bad element raises before
    // the order code has run at all.
    PyTradeOrder(codes, counts, Int64List(times), FloatList(signals), FloatList(prices), maxCount, options);
  });
  m.def("CGPUTradeOrder", [](const GPUBarData& bars, const py::buffer& signals,
                             const std::map<std::string, std::string>& options) {
    // b has to stay in scope until the call returns, since the pointer is borrowed from its view.
    // b.size counts elements, not bytes: a 200 by 3 matrix passes 600.
    const py::buffer_info b = FloatBuffer(signals);
    CGPUTradeOrder(bars, static_cast<const float*>(b.ptr), static_cast<size_t>(b.size), options);
  });
  m.def("orderBarSignal",
        NulChecked(
            "orderBarSignal", +[](const GPUBarData& bars, const py::buffer& matrix, int64_t step,
                                  const std::vector<std::string>& names,
                                  const std::map<std::string, std::string>& options) {
              // The matrix's shape is dropped here: OrderBarSignal receives a flat pointer, the
              // element count and step, so the caller's step has to fit the layout.
              const py::buffer_info b = FloatBuffer(matrix);
              OrderBarSignal(bars, static_cast<const float*>(b.ptr), static_cast<size_t>(b.size),
                             step, names, options);
            }));
  m.def("deal_single", NulChecked("deal_single", &DealSingle));
  // The sixth argument is not passed on, yet it must be present and convert to a list of doubles,
  // or the call raises TypeError before the body runs. The spelling of the name is what Python
  // callers use.
  m.def("deal_singal_cpu",
        NulChecked(
            "deal_singal_cpu",
            +[](int32_t start, int32_t end, const std::vector<int64_t>& times,
                const SecCodes& codes, const std::vector<int32_t>& flags,
                const std::vector<double>& /*ignored*/, const std::string& strategyId,
                const std::string& backtestId, const std::string& fundType) {
              return DealSingalCpu(start, end, times, codes, flags, strategyId, backtestId,
                                   fundType);
            }));
  m.def("TradeOrderBat3", NulChecked("TradeOrderBat3", &TradeOrderBat3));
  m.def("SetCPartDb", NulChecked("SetCPartDb", &SetCPartDb));
  // Takes the same five arguments as orderBarSignal. The options are dropped, but must still
  // convert to a map of strings.
  m.def("RecordIndAndSignal",
        NulChecked(
            "RecordIndAndSignal",
            +[](const GPUBarData& bars, const py::buffer& matrix, int64_t step,
                const std::vector<std::string>& names, const std::map<std::string, std::string>&) {
              const py::buffer_info b = FloatBuffer(matrix);
              RecordIndAndSignal(bars, static_cast<const float*>(b.ptr),
                                 static_cast<size_t>(b.size), step, names);
            }));

  // With a unique_ptr holder the Python object is the sole owner of its container and destroys it
  // when collected.
  py::class_<GPUBarData, std::unique_ptr<GPUBarData>>(m, "GPUBarData")
      .def(py::init<>())
      .def_property_readonly("open", Getter(&GPUBarData::open))
      .def_property_readonly("close", Getter(&GPUBarData::close))
      .def_property_readonly("low", Getter(&GPUBarData::low))
      .def_property_readonly("high", Getter(&GPUBarData::high))
      .def_property_readonly("volume", Getter(&GPUBarData::volume))
      .def_property_readonly("money", Getter(&GPUBarData::money))
      .def_property_readonly("pre_close", Getter(&GPUBarData::pre_close))
      .def_property_readonly("status", Getter(&GPUBarData::status))
      .def_property_readonly("open_interest", Getter(&GPUBarData::open_interest))
      .def_property_readonly("time_ptr", Getter(&GPUBarData::time_ptr))
      .def_property_readonly("c_time_ptr", [](const GPUBarData& d) { return Capsules(d.c_time_ptr); })
      .def_property_readonly("times_arr", Getter(&GPUBarData::times_arr))
      .def_property_readonly("stocks", Getter(&GPUBarData::stocks))
      .def_property_readonly("count", Getter(&GPUBarData::count))
      .def_property_readonly("max_size", Getter(&GPUBarData::max_size))
      .def_property_readonly("stock_idx", [](const GPUBarData& d) { return StockIndex(d.stocks, d.stock_idx); })
      .def_property_readonly("cpu_close_ptr", Getter(&GPUBarData::cpu_close_ptr))
      .def_property_readonly("index_store", Getter(&GPUBarData::index_store));

  py::class_<GPUBlockData, std::unique_ptr<GPUBlockData>> block(m, "GPUBlockData");
  block.def(py::init<>());
// One property per column in TL_BLOCK_COLUMNS. #name makes the Python name equal to the field
// name, so renaming a field renames the property for scripts. The semicolon belongs to the macro,
// which is why the list below needs none.
#define TL_PROP(name) block.def_property_readonly(#name, Getter(&GPUBlockData::name));
  TL_BLOCK_COLUMNS(TL_PROP)
#undef TL_PROP
  block.def_property_readonly("count", Getter(&GPUBlockData::count))
      .def_property_readonly("stocks", Getter(&GPUBlockData::stocks))
      .def_property_readonly("time_ptr", Getter(&GPUBlockData::time_ptr))
      .def_property_readonly("c_time_ptr", [](const GPUBlockData& d) { return Capsules(d.c_time_ptr); })
      .def_property_readonly("cpu_close",
                             [](const GPUBlockData& d) {
                               // The first element of each code's CPU-close run; None for a null address.
                               py::list out;
                               for (const float* p : d.cpu_close) {
                                 if (p) {
                                   // p is dereferenced at the time of the read, so the address
                                   // must still be valid then. The float32 is widened to a Python
                                   // float: a stored 0.1 reads as about 0.10000000149.
                                   out.append(py::float_(*p));
                                 } else {
                                   // The placeholder keeps list positions equal to those in
                                   // cpu_close.
                                   out.append(py::none());
                                 }
                               }
                               return out;
                             })
      .def_property_readonly("max_size", Getter(&GPUBlockData::max_size))
      .def_property_readonly("idx_store", Getter(&GPUBlockData::idx_store));

  py::class_<GPUTickData, std::unique_ptr<GPUTickData>> tick(m, "GPUTickData");
  tick.def(py::init<>());
// The same macro name is defined again for GPUTickData, which is possible because the block
// version was undefined after use.
#define TL_PROP(name) tick.def_property_readonly(#name, Getter(&GPUTickData::name));
  TL_TICK_COLUMNS(TL_PROP)
#undef TL_PROP
  tick.def_property_readonly("stocks", Getter(&GPUTickData::stocks))
      .def_property_readonly("count", Getter(&GPUTickData::count))
      .def_property_readonly("max_size", Getter(&GPUTickData::max_size));
}

}  // namespace tl
