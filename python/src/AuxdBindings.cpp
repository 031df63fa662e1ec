// The extended-data functions and classes of the module: the client of the "qmxAuxd" service.
//
// Every function runs on the calling Python thread with the interpreter lock held, also while it
// waits for the service. One call: create the request, invoke it synchronously through the
// engine's RPC client, check the answer's error number (logging its text under the unit name
// "qmxpyd_auxd"), read the answer, release both. Only an ExDataResult keeps an answer beyond the
// call. Arguments are checked before any request is sent (ValueError); service failures give the
// function's neutral result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "AuxdRecords.h"
#include "NulChecked.h"
#include "Registrations.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

using auxd::AddDataReq;
using auxd::ExDataAttr;
using auxd::ExDataHead;
using Bytes = std::vector<unsigned char>;

// The level is tested before the text is formatted, so a suppressed error costs no formatting.
// Callers pass their own line and function name, which makes the log point at the failing binding
// instead of this helper.
template <class... Args>
void AuxdLog(int line, const char* func, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  LogSpd& log = LogSpd::GetInstance();
  if (!log.ShouldLog(QLOG_ERROR)) return;
  log.Logger()->log(spdlog::source_loc{"qmxpyd_auxd", line, func}, spdlog::level::err, fmt,
                    std::forward<Args>(args)...);
}

// The engine's RPC client; throws std::runtime_error (RuntimeError) when there is none.
IRPC* Client() {
  // Each step tolerates a null from the one before, so a missing engine, context or client ends in
  // the same exception.
  IStrategyEngine* engine = ::GetStrategyEngine();
  IStrategyContext* ctx = engine ? engine->GetContext() : nullptr;
  IRPC* client = ctx ? ctx->GetRPCClient() : nullptr;
  if (!client) throw std::runtime_error("no strategy engine with an RPC client: call InitResearchMode first");
  return client;
}

// One synchronous service call; the answer is null only when the client gave none.
IRPCMessage* Invoke(IRPC* client, const char* func, const Bytes& body) {
  // The request is released when this function returns. The answer is handed to the caller, and
  // the callers here wrap it in a CAutoRel at once.
  CAutoRel<IRPCMessage> request(new RPCMessage());
  // Only the size is given here, with no source bytes; the memcpy below fills the returned buffer,
  // which has to happen before InvokeSync sends it.
  void* data = request->SetData(nullptr, body.size(), body.size(), true);
  request->SetMsgType(RPCMsgType_Binary);
  std::memcpy(data, body.data(), body.size());
  return client->InvokeSync(func, request.get());
}

// True when the answer reports success; otherwise its text is logged under `func`.
bool Succeeded(IRPCMessage* answer, int line, const char* func) {
  if (!answer) {
    AuxdLog(line, func, "no answer from the extended-data service");
    return false;
  }
  if (answer->ErrNO() == 0) return true;
  // The service's text is passed as an argument and not as the format, so braces inside it are
  // printed as they are. A null text is logged as an empty one.
  AuxdLog(line, func, "{}", answer->ErrMsg() ? answer->ErrMsg() : "");
  return false;
}

}  // namespace

// The head of a "qmxAuxd/getExData" answer, holding one reference on the answer so that the
// payload stays valid while the object lives. The three attributes are plain numbers Python may
// change; the head as read is kept apart for the address check of addAuxdData.
class ExDataResult {
 public:
  // Both checks throw before AddRef and before the entry in Live(). The destructor does not run
  // for a constructor that threw, so a refused message leaves no reference and no entry behind.
  explicit ExDataResult(IRPCMessage* msg) {
    if (!msg) throw std::invalid_argument("ExDataResult needs an answer message, not None");
    if (!auxd::ReadDataHead(msg->Data(), msg->Size(), &m_head))
      throw std::invalid_argument("ExDataResult: the answer holds fewer than 16 bytes");
    count = m_head.count;
    item_size = m_head.item_size;
    p_data = m_head.address;
    // The caller keeps and later releases its own reference; this one belongs to the object and is
    // given back in the destructor.
    msg->AddRef();
    m_msg = msg;
    Live().insert(this);
  }
  // The entry leaves Live() before the reference is dropped, so Bounded cannot match a payload
  // that may already be freed.
  ~ExDataResult() {
    Live().erase(this);
    m_msg->Release();
  }
  // A copy would release the same reference a second time and would be missing from Live().
  ExDataResult(const ExDataResult&) = delete;
  ExDataResult& operator=(const ExDataResult&) = delete;

  // The payload of a live result of this module that holds [address, address + n), or null.
  static const unsigned char* Bounded(int64_t address, uint64_t n) {
    // Ranges are judged by m_head, never by the public fields, so assigning p_data or count in
    // Python cannot widen what is accepted.
    for (const ExDataResult* r : Live()) {
      const ExDataHead& h = r->m_head;
      if (h.address == 0) continue;
      // Widening count first makes the product 64 bits wide: 70,000 items of 70,000 bytes are
      // 4,900,000,000, more than 32 bits hold.
      const uint64_t size = uint64_t{h.count} * h.item_size;
      const uint64_t base = static_cast<uint64_t>(h.address), at = static_cast<uint64_t>(address);
      // The order of the tests keeps the unsigned subtractions from wrapping, and at + n is never
      // formed because it could overflow. With base 1000 and size 160, address 1040 has an offset
      // of 40 and leaves 120 bytes: n = 120 is accepted, n = 121 is not.
      if (at >= base && at - base <= size && n <= size - (at - base))
        return reinterpret_cast<const unsigned char*>(static_cast<intptr_t>(address));
    }
    return nullptr;
  }

  uint32_t count = 0;
  uint32_t item_size = 0;
  int64_t p_data = 0;

 private:
  static std::set<const ExDataResult*>& Live() {
    static std::set<const ExDataResult*> live;  // guarded by the interpreter lock
    return live;
  }
  IRPCMessage* m_msg = nullptr;
  ExDataHead m_head{};
};

namespace {

// The block is either an integer address inside a live ExDataResult or a bytes-like object; both
// end as a pointer in part.data. Bad arguments raise, while trouble from the call itself comes
// back as bytes: empty on success, otherwise the error text.
py::bytes AddAuxdData(const ExDataAttr& attr, const AddDataReq& req, py::object block, uint64_t n, uint64_t a,
                      uint64_t b, const std::vector<std::string>& list1, const std::vector<std::string>& list2,
                      bool raw) {
  auxd::AddBlock part;
  part.n = n;
  part.value_a = a;
  part.value_b = b;
  part.raw = raw;
  // The view is declared at function scope because part.data points into it until the request body
  // has been built.
  struct View {  // a contiguous read-only view of the block, released on every path
    Py_buffer b{};
    bool held = false;
    ~View() {
      if (held) PyBuffer_Release(&b);
    }
  } view;
  if (py::isinstance<py::int_>(block)) {
    const int64_t address = block.cast<int64_t>();
    // Address 0 skips the lookup and leaves part.data as AddBlock initialised it.
    if (address != 0) {
      part.data = ExDataResult::Bounded(address, n);
      if (!part.data)
        throw py::value_error("addAuxdData: the address names no " + std::to_string(n) +
                              " bytes inside the payload of a live ExDataResult");
    }
  } else if (PyObject_CheckBuffer(block.ptr())) {
    if (PyObject_GetBuffer(block.ptr(), &view.b, PyBUF_SIMPLE) != 0) {
      // The failed PyObject_GetBuffer left a Python error pending; it is cleared so that only the
      // ValueError below is raised.
      PyErr_Clear();
      throw py::value_error("addAuxdData: the block is not one contiguous run of bytes");
    }
    // Set only after the view was obtained, since a view that was never filled must not be
    // released.
    view.held = true;
    const uint64_t len = static_cast<uint64_t>(view.b.len);
    // A block longer than n is accepted: with 100 bytes, n = 80 passes and n = 101 is refused.
    if (n > len)
      throw py::value_error("addAuxdData: the block holds " + std::to_string(len) + " bytes, not " +
                            std::to_string(n));
    part.data = static_cast<const unsigned char*>(view.b.buf);
    static const unsigned char kEmpty = 0;
    // An empty buffer may report a null pointer. The static byte gives it a non-null address,
    // which keeps it distinct from the address 0 case.
    if (!part.data) part.data = &kEmpty;
  } else {
    throw py::type_error("addAuxdData: argument 3 must be an int address or a bytes-like object");
  }
  // Built outside the try block, because the handler below would turn its exception into returned
  // bytes.
  const Bytes body = auxd::BuildAddRequest(attr, req, part, list1, list2);  // ValueError for long texts
  try {
    // Client() is called inside the try block, so here a missing engine gives the bytes of the
    // handler below, not the RuntimeError the other functions raise.
    CAutoRel<IRPCMessage> answer(Invoke(Client(), "qmxAuxd/addExData", body));
    if (Succeeded(answer.get(), __LINE__, "addAuxdData")) return py::bytes("");
    const char* text = answer ? answer->ErrMsg() : "no answer from the extended-data service";
    // py::bytes needs a non-null pointer, so an answer without a text is returned as empty bytes.
    return py::bytes(text ? text : "");
  } catch (const std::exception&) {
    AuxdLog(__LINE__, "addAuxdData", "qmxAuxd/addExData invoke failed");
    return py::bytes("qmxAuxd/addExData invoke failed");
  }
}

// A missing client raises, but a failed answer gives an empty string after its text was logged.
py::str GetAuxdAttrInfo(const ExDataAttr& attr) {
  IRPC* client = Client();
  const Bytes body = auxd::BuildAttrQuery(attr);
  CAutoRel<IRPCMessage> answer(Invoke(client, "qmxAuxd/getExRemark", body));
  if (!Succeeded(answer.get(), __LINE__, "getAuxdAttrInfo")) return py::str("");
  const std::string text = auxd::ReadRemark(answer->Data(), answer->Size());
  return py::str(text);  // UnicodeDecodeError for text that is not UTF-8
}

// A failed or unreadable answer gives an empty list, so the log is what tells it from a table
// without codes. The log entries carry the name getSymbolTable, not the Python name.
py::list GetAuxdSymbols(const ExDataAttr& attr) {
  IRPC* client = Client();
  const Bytes body = auxd::BuildAttrQuery(attr);
  std::vector<std::string> codes;
  {
    // The codes are copied into strings within this block, so the answer is released before the
    // Python list is built.
    CAutoRel<IRPCMessage> answer(Invoke(client, "qmxAuxd/getSymbolTable", body));
    if (!Succeeded(answer.get(), __LINE__, "getSymbolTable")) return py::list();
    if (!auxd::ReadSymbolTable(answer->Data(), answer->Size(), &codes)) {
      AuxdLog(__LINE__, "getSymbolTable", "the symbol table answer is short or names no table");
      return py::list();
    }
  }
  py::list out;
  for (const auto& c : codes) out.append(py::str(c));
  return out;
}

py::object GetAuxdContent(const std::string& code, const ExDataAttr& attr, int64_t q1, int64_t q2) {
  IRPC* client = Client();
  const Bytes body = auxd::BuildDataQuery(code, attr, q1, q2);
  CAutoRel<IRPCMessage> answer(Invoke(client, "qmxAuxd/getExData", body));
  if (!Succeeded(answer.get(), __LINE__, "getAuxdContent")) return py::none();
  // Checked ahead of the ExDataResult constructor, which would raise for a short answer; here it
  // is logged and gives None.
  if (answer->Size() < sizeof(ExDataHead)) {
    AuxdLog(__LINE__, "getAuxdContent", "the answer of {} is shorter than its head", code);
    return py::none();
  }
  // The object takes its own reference on the answer, so the release at the end of this function
  // leaves the payload alive. Python owns the object, and its deletion drops that reference.
  return py::cast(new ExDataResult(answer.get()), py::return_value_policy::take_ownership);
}

// The numpy record type of a field list: names, formats, packed offsets, item size.
py::dtype RecordType(const std::vector<std::map<std::string, std::string>>& fields) {
  // numpy itself parses every format and supplies its size, so a format it does not know raises
  // from here.
  py::object convert = py::module_::import("numpy").attr("dtype");
  py::list names, formats, offsets;
  size_t offset = 0;
  for (const auto& f : fields) {
    auto name = f.find("name");
    auto type = f.find("type");
    names.append(py::str(name == f.end() ? std::string() : name->second));
    py::object format = convert(py::str(type == f.end() ? std::string() : type->second));
    formats.append(format);
    // The offset is stored before the field's size is added, and no alignment padding is inserted.
    // Fields of 8, 4 and 8 bytes get offsets 0, 8 and 12 and an item size of 20.
    offsets.append(offset);
    offset += format.attr("itemsize").cast<size_t>();
  }
  py::dict layout;
  layout["names"] = names;
  layout["formats"] = formats;
  layout["offsets"] = offsets;
  layout["itemsize"] = offset;
  // release() gives up the result's reference and reinterpret_steal takes it over, so the count
  // stays balanced.
  return py::reinterpret_steal<py::dtype>(convert(layout).release());
}

// Makes a one-dimensional array whose contents are not set here; callers must copy over all of its
// records.
py::array NewArray(const py::dtype& type, size_t records) {
  py::array out(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(records)});
  if (!out.writeable()) throw py::value_error("array is not writeable");
  return out;
}

// Sends one request per code, in the order given. A code listed twice is asked twice and its later
// result stays; the dictionary is filled in sorted order because the results pass through a
// std::map.
py::dict GetAuxdContents(const std::vector<std::string>& codes, const ExDataAttr& attr, int64_t q1, int64_t q2,
                         const std::vector<std::map<std::string, std::string>>& fields) {
  const py::dtype type = RecordType(fields);
  const size_t r = static_cast<size_t>(type.itemsize());
  py::dict out;
  // Returning before Client() lets an empty code list work without an engine, though a bad field
  // list has already raised above.
  if (codes.empty()) return out;
  IRPC* client = Client();
  std::vector<Bytes> bodies;
  // With all bodies built up front, a code that is refused raises before anything was sent.
  for (const auto& code : codes) bodies.push_back(auxd::BuildDataQuery(code, attr, q1, q2));  // check all first
  std::map<std::string, py::object> results;
  for (size_t i = 0; i < codes.size(); ++i) {
    const std::string& code = codes[i];
    CAutoRel<IRPCMessage> answer(Invoke(client, "qmxAuxd/getExData", bodies[i]));
    ExDataHead head{};
    // A code whose answer fails keeps this empty float64 array, so one failure does not stop the
    // others. A good answer without items gives an empty array of the record type instead.
    py::object result = py::array_t<double>(0);
    if (!Succeeded(answer.get(), __LINE__, "getAuxdContents")) {
    } else if (!auxd::ReadDataHead(answer->Data(), answer->Size(), &head)) {
      AuxdLog(__LINE__, "getAuxdContents", "the answer of {} is shorter than its head", code);
    } else if (head.count != 0 && head.address == 0) {
      AuxdLog(__LINE__, "getAuxdContents", "the answer of {} holds {} items but no data address", code, head.count);
    } else {
      // Differing sizes mean the field list does not describe the data, so the whole call raises
      // and results already read are dropped. Without items the size is not compared.
      if (head.count != 0 && head.item_size != r)
        throw py::value_error("getAuxdContents: " + code + " answers items of " + std::to_string(head.item_size) +
                              " bytes, the record type has " + std::to_string(r));
      py::array records = NewArray(type, head.count);
      const size_t bytes = size_t{head.count} * r;
      // The data lies behind an address in the answer's head, so it is copied while the answer is
      // still held. Zero bytes skip the copy, as the address may then be null.
      if (bytes) std::memcpy(records.mutable_data(), reinterpret_cast<const void*>(head.address), bytes);
      result = std::move(records);
    }
    results[code] = std::move(result);
  }
  for (auto& [code, value] : results) out[py::str(code)] = value;
  return out;
}

// Each item of this answer is a 16-byte head followed by packed records. The heads are dropped and
// the records of all items joined into one array, stored under key; after a failure the dictionary
// is empty.
py::dict GetAuxdContentsSpot(uint64_t key, const ExDataAttr& attr, int64_t q1, int64_t q2,
                             const std::vector<std::map<std::string, std::string>>& fields,
                             const std::string& code) {
  const py::dtype type = RecordType(fields);
  const size_t r = static_cast<size_t>(type.itemsize());
  // The record size divides below, so zero has to be refused first.
  if (r == 0) throw py::value_error("getAuxdContentsSpot: the field list describes no bytes");
  IRPC* client = Client();
  const Bytes body = auxd::BuildDataQuery(code, attr, q1, q2);
  CAutoRel<IRPCMessage> answer(Invoke(client, "qmxAuxd/getExData", body));
  py::dict out;
  if (!Succeeded(answer.get(), __LINE__, "getAuxdContentsSpot")) return out;
  ExDataHead head{};
  if (!auxd::ReadDataHead(answer->Data(), answer->Size(), &head)) {
    AuxdLog(__LINE__, "getAuxdContentsSpot", "the answer of {} is shorter than its head", code);
    return out;
  }
  // Guards the unsigned subtraction below, which would wrap for an item of, say, 8 bytes.
  if (head.item_size < 16) {
    AuxdLog(__LINE__, "getAuxdContentsSpot", "items of {} bytes hold no 16-byte item head", head.item_size);
    return out;
  }
  if (head.address == 0) {
    AuxdLog(__LINE__, "getAuxdContentsSpot", "返回的数据地址为空");
    return out;
  }
  // Whole records per item; left-over bytes are ignored. Items of 100 bytes with 20-byte records
  // give 84 / 20 = 4 records, and the last 4 bytes are skipped.
  const size_t per = (head.item_size - 16) / r;
  py::array records = NewArray(type, size_t{head.count} * per);
  auto* to = static_cast<unsigned char*>(records.mutable_data());
  const auto* from = reinterpret_cast<const unsigned char*>(head.address);
  // The source advances by whole items, the target by records only. With 100-byte items and four
  // 20-byte records each, item 1 is read from byte 116 and written at byte 80. When no record fits
  // in an item, the loop does not run.
  for (size_t i = 0; i < head.count && per; ++i)
    std::memcpy(to + i * per * r, from + i * size_t{head.item_size} + 16, per * r);
  out[py::int_(key)] = records;
  return out;
}

}  // namespace

// The classes are registered before the functions, so the signatures pybind11 generates show their
// Python names.
void RegisterAuxdBindings(py::module_& m) {
  py::class_<ExDataAttr>(m, "ExDataAttr")
      .def(py::init<>())
      .def_readwrite("lab_id", &ExDataAttr::lab_id)
      // Sent in fixed fields, where a NUL byte would cut them: refused when set.
      .def_property(
          "category", [](const ExDataAttr& a) { return a.category; },
          NulCheckedMethod(
              "ExDataAttr.category", +[](ExDataAttr& a, const std::string& v) { a.category = v; }))
      .def_property(
          "name", [](const ExDataAttr& a) { return a.name; },
          NulCheckedMethod(
              "ExDataAttr.name", +[](ExDataAttr& a, const std::string& v) { a.name = v; }))
      .def_readwrite("data_type", &ExDataAttr::data_type)
      .def_readwrite("store_type", &ExDataAttr::store_type)
      .def_readwrite("period_type", &ExDataAttr::period_type)
      .def_readwrite("start_time", &ExDataAttr::start_time)
      .def_readwrite("end_time", &ExDataAttr::end_time)
      .def_readwrite("remark", &ExDataAttr::remark);
  py::class_<AddDataReq>(m, "AddDataReq")
      .def(py::init<>())
      .def_readwrite("name_st", &AddDataReq::name_st)
      .def_readwrite("add_step", &AddDataReq::add_step);
  // The three fields are writable copies of the head; changing them does not affect which
  // addresses addAuxdData accepts.
  py::class_<ExDataResult>(m, "ExDataResult")
      .def(py::init<IRPCMessage*>())
      .def_readwrite("count", &ExDataResult::count)
      .def_readwrite("item_size", &ExDataResult::item_size)
      .def_readwrite("p_data", &ExDataResult::p_data);

  m.def("addAuxdData", NulChecked("addAuxdData", &AddAuxdData), "addAuxdData");
  m.def("getAuxdAttrInfo", NulChecked("getAuxdAttrInfo", &GetAuxdAttrInfo), "getAuxdAttrInfo");
  m.def("getAuxdSymbols", NulChecked("getAuxdSymbols", &GetAuxdSymbols), "getAuxdSymbols");
  m.def("getAuxdContent", NulChecked("getAuxdContent", &GetAuxdContent), "getAuxdContent");
  m.def("getAuxdContents", NulChecked("getAuxdContents", &GetAuxdContents), "getAuxdContents");
  m.def("getAuxdContentsSpot", NulChecked("getAuxdContentsSpot", &GetAuxdContentsSpot),
        "getAuxdContentsSpot");
}

}  // namespace tl
