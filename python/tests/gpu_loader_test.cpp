// The bulk loaders and the daily helpers against a fake engine (the binary supplies
// GetStrategyEngine) whose RPC client records each request and answers forced items, or serves a
// small daily series both as records and as columns laid out as the data-center service does.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "BulkReaders.h"
#include "Registrations.h"
#include "rpc/RPCMessage.h"
#include "strategy/DataCenterRecords.h"
#include "StubEngine.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

// Registers the real bindings as a built-in module while static objects are set up, before any
// interpreter exists, so the import in SetUp finds them without a library on disk.
PYBIND11_EMBEDDED_MODULE(tl_gpu, m) { tl::RegisterGpuBindings(m); }

namespace {

// A small daily series: times (00:00 China time of five trading days) and closes.
const uint32_t kDays[] = {1704124800, 1704211200, 1704297600, 1704384000, 1704643200};
// One close per entry of kDays. The first and last values are both 10.5, so a test that must tell
// those days apart needs a neighbouring value as well.
const float kCloses[] = {10.5f, 10.75f, 11.0f, 10.25f, 10.5f};
constexpr uint32_t kDayEnd = 15 * 3600;

// Stands in for the data service. It notes what the last request contained and picks one of three
// replies: the daily series, a null message, or the raw bytes in answer cut into items of
// itemSize.
class Rpc final : public IRPC {
 public:
  // The fixture holds this object as a plain member, so reference counting must not delete it.
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return -1; }
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override {
    ++calls;
    name = funcName;
    gpu = request->GetParam("@DC_GPU");
    // The body is copied because the tests look at it after the loader has returned. The explicit
    // size keeps the zero bytes inside the binary header.
    body.assign(static_cast<const char*>(request->Data()), request->Size());
    // serveSeries is tested first, so while it is set nullAnswer, answer and itemSize have no
    // effect.
    if (serveSeries) return Serve(request);
    if (nullAnswer) return nullptr;
    auto* msg = new RPCMessage();
    msg->SetData(answer.data(), answer.size(), itemSize, true);
    return msg;
  }

  // The series above for one code: records (item size 40) or, with "@DC_GPU", one 112-byte item
  // addressed as the service does (count mode: data and time at first + (n - 1) * 4, CPU-close at
  // first + (n + 1) * 4; the CPU-close column has two spare elements).
  IRPCMessage* Serve(IRPCMessage* request) {
    DCBarReq r{};
    std::memcpy(&r, request->Data(), sizeof r);
    // Request times are in milliseconds and kDays in seconds. A bar counts as lying at 15:00 of
    // its day: an end of 2024-01-05 15:00 takes in that day's bar, while an end of 2024-01-05
    // 00:00 stops at the bar before it.
    const uint64_t startS = r.start_time / 1000, endS = r.end_time / 1000;
    size_t lo = 0, hi = 0;
    while (lo < 5 && kDays[lo] + kDayEnd < startS) ++lo;
    while (hi < 5 && kDays[hi] + kDayEnd <= endS) ++hi;
    // A window with no bar can leave hi below lo, and the unsigned hi - lo would then wrap to a
    // huge count.
    if (hi < lo) hi = lo;
    // A count keeps the newest bars of the window. With hi = 5, lo = 0 and a count of 2, lo
    // becomes 3, which leaves the closes 10.25 and 10.5.
    if (r.count != 0 && hi - lo > r.count) lo = hi - r.count;
    const size_t n = hi - lo;
    auto* msg = new RPCMessage();
    if (gpu != "1") {
      std::vector<DCBarAns> bars;
      for (size_t i = lo; i < hi; ++i) bars.push_back(DCBarAns{kDays[i], 0, kCloses[i], 0, 0, 0, 0, 0, 0, 0});
      msg->SetData(bars.data(), bars.size() * sizeof(DCBarAns), sizeof(DCBarAns), true);
      return msg;
    }
    char item[112] = {};
    std::memcpy(item, "sh600000", 8);
    const bool cm = r.count != 0;
    // In count mode the time address is that of the last bar, not the first. With lo = 3 and n = 2
    // it is times_ + 4, and the loader has to go back (n - 1) * 4 = 4 bytes to reach times_ + 3.
    const uint64_t time = reinterpret_cast<uintptr_t>(times_ + lo + (cm ? n - 1 : 0));
    // For the same lo = 3 and n = 2 this is cpu_ + 6, which the loader must move back by 12 bytes.
    // As lo + n is at most 5, index 6 is the highest one formed, so cpu_ needs its seven elements.
    const uint64_t cpu = reinterpret_cast<uintptr_t>(cpu_ + lo + (cm ? n + 1 : 0));
    const uint32_t n32 = static_cast<uint32_t>(n);
    std::memcpy(item + 32, &time, 8);
    std::memcpy(item + 40, &cpu, 8);
    // The index word at 52 and the seven data column addresses from 56 on stay zero; this item
    // carries only code, time, CPU-close and the number of bars.
    std::memcpy(item + 48, &n32, 4);
    msg->SetData(item, sizeof item, sizeof item, true);
    return msg;
  }

  int calls = 0;
  std::string name, gpu, body;
  std::string answer;
  uint64_t itemSize = 0;
  bool nullAnswer = false;
  // Set by the daily helper test only; the other tests fill answer and itemSize themselves.
  bool serveSeries = false;

 private:
  // Column items carry the addresses of these two arrays, so this object must outlive every read
  // made through an answer.
  uint32_t times_[5] = {kDays[0], kDays[1], kDays[2], kDays[3], kDays[4]};
  float cpu_[7] = {kCloses[0], kCloses[1], kCloses[2], kCloses[3], kCloses[4], 0, 0};
};

using Context = qmxtest::StubContext;

using Engine = qmxtest::StubEngine;

// Null stands for a process without an engine. SetUp points it at the fixture's engine.
Engine* g_engine = nullptr;

// A bar item: code, n, index word, and addresses base + 8 * field (time @32 base+1, CPU-close @40
// base+2, the seven data columns base+3 ...), so each moved address shows its field.
std::string BarItem(const std::string& code, uint32_t n, uint64_t base, size_t width = 112) {
  std::string item(width, '\0');
  std::memcpy(&item[0], code.data(), std::min<size_t>(code.size(), 32));
  // Field f gets the address base + 0x1000 * (f + 1). The steps are far larger than the 36 or 44
  // bytes a loader moves an address, so a moved address can't be mistaken for another field's.
  for (int f = 0; f < 9; ++f) {
    const uint64_t a = base + 0x1000 * (f + 1);
    // Fields 0 and 1 go to offsets 32 and 40. The next eight bytes hold n and the index word, so
    // field 2 continues at 56 and field 8 ends at byte 112, the smallest width this function can
    // fill.
    std::memcpy(&item[f < 2 ? 32 + 8 * f : 56 + 8 * (f - 2)], &a, 8);
  }
  std::memcpy(&item[48], &n, 4);
  // A value derived from n but different from it shows that the two adjacent words are not
  // swapped: n = 10 gives 70.
  const uint32_t index = n * 7;
  std::memcpy(&item[52], &index, 4);
  return item;
}

class GpuLoaderTest : public ::testing::Test {
 protected:
  // One interpreter serves the whole suite. It must exist before a fixture is constructed, because
  // scope_ is a Python dict, and it must outlast the last fixture for the same reason.
  static void SetUpTestSuite() { interp_ = new py::scoped_interpreter(); }
  static void TearDownTestSuite() {
    delete interp_;
    interp_ = nullptr;
  }
  // Links the chain the loaders follow, from g_engine through the context to the RPC client. Each
  // test starts with a new scope that holds only the module, so names bound by one test don't
  // reach the next.
  void SetUp() override {
    context_.rpc = &rpc_;
    engine_.context = &context_;
    g_engine = &engine_;
    scope_ = py::dict();
    scope_["tl"] = py::module_::import("tl_gpu");
  }
  // engine_ dies with the fixture, so the global must not keep pointing at it.
  void TearDown() override { g_engine = nullptr; }
  py::object Eval(const std::string& expr) { return py::eval(expr, py::globals(), scope_); }
  // Names assigned here land in scope_, which is how a later Eval can inspect the d, b or t that a
  // test has loaded.
  void Exec(const std::string& code) { py::exec(code, py::globals(), scope_); }
  // Returns "Type: message" for a Python exception and an empty string when nothing is raised.
  // Callers look for a prefix with rfind(..., 0) == 0, which an empty string fails, so a missing
  // exception is noticed.
  std::string Error(const std::string& expr) {
    try {
      Eval(expr);
      return "";
    } catch (py::error_already_set& e) {
      return std::string(py::str(e.type().attr("__name__"))) + ": " + py::str(e.value()).cast<std::string>();
    }
  }
  template <class T>
  std::vector<T> List(const std::string& expr) {
    return Eval(expr).cast<std::vector<T>>();
  }

  static py::scoped_interpreter* interp_;
  Rpc rpc_;
  Context context_;
  Engine engine_;
  py::dict scope_;
};
py::scoped_interpreter* GpuLoaderTest::interp_ = nullptr;

}  // namespace

// The loaders call this symbol to find their engine. Returning the global lets a test swap the
// engine or take it away while it runs.
extern "C" IStrategyEngine* GetStrategyEngine() { return g_engine; }

// Checks the exact bytes each loader sends. A bar or block request is a 36-byte header, the code
// text and 17 zero bytes, 53 in all besides the text; a tick request is 32 bytes, the text and 9
// zero bytes, which makes 41.
TEST_F(GpuLoaderTest, ColumnRequestBytes) {
  struct Case {
    const char* call;
    const char* name;
    size_t head;  // 53 bar and block requests, 41 tick requests
    // Expected values in milliseconds. GetCpuBarData and GetBlockData take seconds, so an argument
    // of 1 must arrive as 1000; with a nonzero count the start must arrive as 0 whatever was
    // passed.
    uint64_t start, end;
    // The period text splits into a unit and a multiplier: '5m' gives 1 and 5, '1d' gives 2 and 1,
    // '2w' gives 3 and 2. Tick requests have no period, so their rows hold zeros that are not
    // compared.
    uint32_t unit, unitCount, count;
    const char* text;
  };
  const Case cases[] = {
      {"GetCpuBarData(['abc', 'de'], 1, 2, 0, '1d')", "dc/bar", 53, 1000, 2000, 2, 1, 0, "abc,de"},
      {"GetCpuBarData(['sh600000'], 7, 1704186000, 5, '5m')", "dc/bar", 53, 0, 1704186000000, 1, 5, 5, "sh600000"},
      {"GetCpuBarData([], 0, 0, 0, '1d')", "dc/bar", 53, 0, 0, 2, 1, 0, ""},
      // China time whatever TZ is; a count sends start 0 without reading the start text
      {"GetBarDataFromGpu(['sh600000'], '', '2024-01-05', 3, '1d')", "dc/bar", 53, 0, 1704384000000, 2, 1, 3,
       "sh600000"},
      {"GetBarDataFromCpu(['a', 'b'], '20240102', '2024-01-05 15:00:00', 0, '2w')", "dc/bar", 53, 1704124800000,
       1704438000000, 3, 2, 0, "a,b"},
      {"GetBlockData('12345', 9, 20, 0, '1d')", "dc/block", 53, 9000, 20000, 2, 1, 0, "12345"},
      {"GetBlockData('11', 9, 20, 4, '1d')", "dc/block", 53, 0, 20000, 2, 1, 4, "11"},
      {"GetTickDataFromGpu(['abc', 'de'], '20240102', '20240103')", "dc/tick", 41, 1704124800000, 1704211200000, 0,
       0, 0, "abc,de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    rpc_.itemSize = 280;  // usable by every loader
    // No bytes at a nonzero item width means no items, so each loader finishes without an error
    // and only its request is judged.
    rpc_.answer.clear();
    Eval(std::string("tl.") + c.call);
    EXPECT_EQ(rpc_.name, c.name);
    // The loaders with Cpu in their names ask for columns too, so the parameter is "1" for every
    // row.
    EXPECT_EQ(rpc_.gpu, "1");
    const size_t n = std::strlen(c.text);
    // Fatal on purpose: the copies and substrings below read at fixed offsets and need the full
    // length.
    ASSERT_EQ(rpc_.body.size(), c.head + n);
    if (c.head == 53) {
      DCBarReq r{};
      std::memcpy(&r, rpc_.body.data(), 36);
      EXPECT_EQ(r.start_time, c.start);
      EXPECT_EQ(r.end_time, c.end);
      EXPECT_EQ(r.frequency, c.unit);
      EXPECT_EQ(r.frequency_count, c.unitCount);
      EXPECT_EQ(r.count, c.count);
      // The length 4 is given explicitly because the literal contains zero bytes, which would
      // otherwise end the string after the first byte.
      EXPECT_EQ(std::string(rpc_.body.data() + 28, 4), std::string("\1\0\0\0", 4));  // skip_paused only
      // The length counts bytes of the joined text, commas included: ['abc', 'de'] is sent as
      // "abc,de" with length 6.
      EXPECT_EQ(r.length, n);
      EXPECT_EQ(rpc_.body.substr(36, n), c.text);
      EXPECT_EQ(rpc_.body.substr(36 + n), std::string(17, '\0'));
    } else {
      DCTickReq r{};
      std::memcpy(&r, rpc_.body.data(), 32);
      EXPECT_EQ(r.start_time, c.start);
      EXPECT_EQ(r.end_time, c.end);
      EXPECT_EQ(r.skip, 1u);
      EXPECT_EQ(r.count, 0u);
      // Unlike a bar request, a tick request leaves its length field at 0 even though the code
      // text follows the header.
      EXPECT_EQ(r.length, 0u);
      EXPECT_EQ(rpc_.body.substr(32, n), c.text);
      EXPECT_EQ(rpc_.body.substr(32 + n), std::string(9, '\0'));
    }
  }
}

// An end before a readable start gives an empty container and no request, with or without a count.
// An end before 1970 is treated the same way even when the start is empty.
TEST_F(GpuLoaderTest, AWindowEndingBeforeItsStartIsAnsweredAtOnce) {
  // The calls in the second loop do reach the fake. At the default item width of 0 they would
  // raise instead of returning.
  rpc_.itemSize = 112;
  const char* empty[] = {
      // With a count the end alone once sent a wrapped end (2^64 - 1000 ms): the last bars of the store.
      "tl.GetBarDataFromGpu(['a', 'b'], '2024-01-02 09:30:00', '1969-12-31 23:59:59', 10, '1h')",
      "tl.GetBarDataFromGpu(['a'], '', '1969-12-31', 3, '1d')",
      "tl.GetBarDataFromCpu(['a'], '2024-01-05', '2024-01-02', 0, '1d')",
      "tl.GetBarDataFromGpu(['a'], '20240105', '20240102', 2, '5m')",
  };
  for (const char* call : empty) {
    SCOPED_TRACE(call);
    rpc_.calls = 0;
    Exec(std::string("d = ") + call);
    EXPECT_EQ(rpc_.calls, 0);
    EXPECT_TRUE(Eval("d.stocks == [] and d.count == [] and d.close == []").cast<bool>());
  }
  // A start the count does not read may be any text; a sane window is asked as before.
  for (const char* call : {"tl.GetBarDataFromGpu(['a'], 'soon', '2024-01-05', 3, '1d')",
                           "tl.GetBarDataFromGpu(['a'], '20240105', '20240105', 0, '1d')"}) {
    SCOPED_TRACE(call);
    rpc_.calls = 0;
    // 'soon' passes because a count makes the start unused, and an equal start and end passes
    // because only an end strictly before the start is refused.
    Eval(call);
    EXPECT_EQ(rpc_.calls, 1);
  }
}

// In count mode the loaders must turn the service's addresses back into column starts. Each loader
// runs once with count 0, where addresses stay as sent, and once with count 5, where they move by
// an amount taken from the item's own n and not from the count asked for.
TEST_F(GpuLoaderTest, AddressesMovedBackInCountModeAndRepeatedCodes) {
  const uint64_t a = 0x7f0000000000, b = 0x7f1000000000;
  // Two items of width 120 (wider than the layout), the same code twice, then a partial tail.
  rpc_.answer = BarItem("sh600000", 10, a, 120) + BarItem("sh600000", 0, b, 120) + std::string(50, 'x');
  // The loader must step by the width the answer declares, not by 112. The 290 bytes then hold two
  // items, and the last 50 bytes are dropped.
  rpc_.itemSize = 120;
  struct Case {
    const char* loader;  // the call up to its count argument
    // Which data columns a loader fills, and whether the c_time_ptr capsule holds the moved
    // address or the one in the item. time_ptr and cpu_close_ptr are filled by all three loaders.
    bool allColumns, closeColumn, cTimeMoved;
  };
  const Case cases[] = {
      {"GetCpuBarData(['x'], 0, 0, ", true, true, true},
      {"GetBarDataFromGpu(['x'], '20240102', '20240105', ", false, true, false},
      {"GetBarDataFromCpu(['x'], '20240102', '20240105', ", false, false, false},
  };
  for (const Case& c : cases) {
    for (uint32_t count : {0u, 5u}) {
      SCOPED_TRACE(std::string(c.loader) + std::to_string(count));
      Exec(std::string("d = tl.") + c.loader + std::to_string(count) + ", '1d')");
      const bool cm = count != 0;
      // first item: n = 10, moved back 36 bytes (data, time) and 44 (CPU-close); second: n = 0,
      // null in count mode.
      auto at = [&](uint64_t base, int field, uint64_t back) -> uint64_t {
        const uint64_t addr = base + 0x1000 * (field + 1);
        // For n = 10 the time address 0x7f0000001000 moves back (10 - 1) * 4 = 36 bytes to
        // 0x7f0000000fdc, and the CPU-close address moves (10 + 1) * 4 = 44. With n = 0 there is
        // no last bar to count back from, so null is expected.
        return cm ? (base == b ? 0 : addr - back) : addr;
      };
      EXPECT_EQ(List<uint64_t>("d.time_ptr"), (std::vector<uint64_t>{at(a, 0, 36), at(b, 0, 36)}));
      EXPECT_EQ(List<uint64_t>("d.cpu_close_ptr"), (std::vector<uint64_t>{at(a, 1, 44), at(b, 1, 44)}));
      const char* cols[] = {"close", "open", "low", "high", "volume", "money", "pre_close"};
      for (int k = 0; k < 7; ++k) {
        // k = 0 is the close column, which GetBarDataFromGpu fills without the other six. Columns
        // a loader doesn't fill must be empty lists, not lists of zeros.
        const bool filled = k == 0 ? c.closeColumn : c.allColumns;
        EXPECT_EQ(List<uint64_t>(std::string("d.") + cols[k]),
                  filled ? (std::vector<uint64_t>{at(a, 2 + k, 36), at(b, 2 + k, 36)}) : std::vector<uint64_t>{})
            << cols[k];
      }
      py::list caps = Eval("d.c_time_ptr");
      ASSERT_EQ(caps.size(), 2u);
      const uint64_t t0 = c.cTimeMoved ? at(a, 0, 36) : a + 0x1000;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(caps[0].cast<py::capsule>().get_pointer()), t0);
      // A Python capsule can't hold a null pointer, so the empty item shows up as None once its
      // address has become null.
      if (c.cTimeMoved && cm) {
        EXPECT_TRUE(caps[1].is_none());
      } else {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(caps[1].cast<py::capsule>().get_pointer()), b + 0x1000);
      }
      EXPECT_EQ(List<std::string>("d.stocks"), (std::vector<std::string>{"sh600000", "sh600000"}));
      EXPECT_EQ(List<uint64_t>("d.count"), (std::vector<uint64_t>{10, 0}));
      EXPECT_EQ(List<uint32_t>("d.index_store"), (std::vector<uint32_t>{70, 0}));
      // Both items stay in the lists, but the code is a single key in stock_idx and the later
      // position, 1, wins.
      EXPECT_EQ(Eval("d.stock_idx").cast<py::dict>().size(), 1u);
      EXPECT_EQ(Eval("d.stock_idx['sh600000']").cast<int>(), 1);
      // The largest n of all items, here 10 from the first one and not the 0 of the last.
      EXPECT_EQ(Eval("d.max_size").cast<int>(), 10);
      EXPECT_EQ(Eval("(d.status, d.open_interest, d.times_arr)").cast<py::tuple>().attr("__repr__")().cast<std::string>(),
                "([], [], [])");
    }
  }
}

TEST_F(GpuLoaderTest, BlockAndTickItems) {
  // Block: fifteen columns, CPU-close read through its address (null: None).
  float first[3] = {3.5f, 9, 9};
  const uint64_t base = 0x7f2000000000;
  // A block item is the same 56-byte head followed by 15 addresses: 56 + 15 * 8 = 176. blockB
  // keeps n = 0 and null addresses.
  std::string blockA(176, '\0'), blockB(176, '\0');
  std::memcpy(&blockA[0], "11", 2);
  // With all 32 bytes used there is no terminating zero, so the loader must stop at the field's
  // width or it would run on into the next field.
  std::memcpy(&blockB[0], "0123456789012345678901234567890123", 32);  // a code of all 32 bytes
  const uint32_t n = 4;
  std::memcpy(&blockA[48], &n, 4);
  // The address lies (4 + 1) * 4 = 20 bytes past the start of first. Moved back by the same amount
  // it reaches first[0], so 3.5 proves the move was made before the read.
  const uint64_t cpu = reinterpret_cast<uintptr_t>(first) + (n + 1) * 4;  // count mode
  std::memcpy(&blockA[40], &cpu, 8);
  for (int k = 0; k < 15; ++k) {
    const uint64_t addr = base + 0x100 * k;
    std::memcpy(&blockA[56 + 8 * k], &addr, 8);
  }
  rpc_.answer = blockA + blockB;
  rpc_.itemSize = 176;
  Exec("b = tl.GetBlockData('11', 0, 1, 4, '1d')");
  EXPECT_EQ(Eval("b.cpu_close").attr("__repr__")().cast<std::string>(), "[3.5, None]");
  EXPECT_EQ(List<std::string>("b.stocks"), (std::vector<std::string>{"11", "01234567890123456789012345678901"}));
  const char* cols[] = {"close", "fsl", "lzts", "ztjs", "xdjs", "dtjs", "avg_close", "zd",
                        "zdf",   "zsz", "pe",   "ttm",  "zjlr", "szjs", "lzg_id"};
  // With n = 4 the data columns move back (4 - 1) * 4 = 12 bytes. These addresses are invented and
  // must only be compared, never read through.
  for (int k = 0; k < 15; ++k)
    EXPECT_EQ(List<uint64_t>(std::string("b.") + cols[k]), (std::vector<uint64_t>{base + 0x100 * k - 12, 0})) << cols[k];
  EXPECT_EQ(List<uint64_t>("b.count"), (std::vector<uint64_t>{4, 0}));

  // Tick: 28 columns in order, no time list visible.
  std::string tick(280, '\0');
  std::memcpy(&tick[0], "sz000001", 8);
  // Every column gets its own address, so a swapped pair of names would show. Tick calls take no
  // count, and the addresses must come out unchanged. The width is 56 + 28 * 8 = 280.
  for (int k = 0; k < 28; ++k) {
    const uint64_t addr = base + 4 * k;
    std::memcpy(&tick[56 + 8 * k], &addr, 8);
  }
  rpc_.answer = tick;
  rpc_.itemSize = 280;
  Exec("t = tl.GetTickDataFromGpu(['sz000001'], '20240102', '20240103')");
  const char* tcols[] = {"open",  "current", "high",  "low",   "volume", "money", "a1_v",   "a2_v",     "a3_v",  "a4_v",
                         "a5_v",  "a1_p",    "a2_p",  "a3_p",  "a4_p",   "a5_p",  "b1_v",   "b2_v",     "b3_v",  "b4_v",
                         "b5_v",  "b1_p",    "b2_p",  "b3_p",  "b4_p",   "b5_p",  "status", "num_trades"};
  for (int k = 0; k < 28; ++k)
    EXPECT_EQ(List<uint64_t>(std::string("t.") + tcols[k]), std::vector<uint64_t>{base + 4 * k}) << tcols[k];
  EXPECT_FALSE(Eval("hasattr(t, 'time') or hasattr(t, 'time_ptr')").cast<bool>());
}

// An answer is unusable when its item width is 0 or too small for the loader's layout. Three
// loaders raise RuntimeError; GetCpuBarData and GetTickDataFromGpu print the same reason and
// return an empty container.
TEST_F(GpuLoaderTest, UnusableAnswers) {
  struct Answer {
    uint64_t itemSize;
    size_t bytes;
    bool null;
    const char* why;  // after "dc/bar " / "dc/block " / "dc/tick "
  };
  const Answer answers[] = {{0, 112, false, "item_size is 0"},
                            {0, 0, true, "item_size is 0"},
                            {104, 208, false, "item_size 104 is below "}};
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.itemSize);
    rpc_.answer.assign(a.bytes, 'x');
    rpc_.itemSize = a.itemSize;
    // A null message is reported with the same words as an item width of 0, which is why the first
    // two rows share their reason.
    rpc_.nullAnswer = a.null;
    // Only the start of the message is compared, so the text after "is below " can differ between
    // loaders.
    EXPECT_EQ(Error("tl.GetBarDataFromGpu(['x'], '', '20240105', 1, '1d')").rfind(std::string("RuntimeError: dc/bar ") + a.why, 0), 0u);
    EXPECT_EQ(Error("tl.GetBarDataFromCpu(['x'], '', '20240105', 1, '1d')").rfind(std::string("RuntimeError: dc/bar ") + a.why, 0), 0u);
    EXPECT_EQ(Error("tl.GetBlockData('11', 0, 1, 0, '1d')").rfind(std::string("RuntimeError: dc/block ") + a.why, 0), 0u);
    // The other two print the reason and answer an empty container.
    for (const char* call : {"tl.GetCpuBarData(['x'], 0, 1, 0, '1d')", "tl.GetTickDataFromGpu(['x'], '20240102', '20240103')"}) {
      testing::internal::CaptureStdout();
      py::object d = Eval(call);
      const std::string out = testing::internal::GetCapturedStdout();
      // rpc_.name holds the function just called, so the printed line must begin with "dc/bar" or
      // "dc/tick" to match its loader.
      EXPECT_EQ(out.rfind(std::string(rpc_.name) + " " + a.why, 0), 0u) << out;
      EXPECT_EQ(out.back(), '\n');
      EXPECT_EQ(d.attr("stocks").cast<py::list>().size(), 0u);
      EXPECT_EQ(d.attr("max_size").cast<int>(), 0);
    }
  }
  rpc_.nullAnswer = false;
}

// Arguments are checked before anything is sent. An empty start is an error only when the count is
// 0; further down the same empty start is accepted with a count of 2.
TEST_F(GpuLoaderTest, BadArgumentsAndNoEngineSendNothing) {
  rpc_.itemSize = 112;
  const struct {
    const char* call;
    const char* error;
  } cases[] = {
      {"tl.GetBarDataFromGpu(['x'], '', '20240105', 0, '1d')", "ValueError: 时间格式有误!"},
      {"tl.GetBarDataFromCpu(['x'], '2024-01-02', '2024-13-45', 0, '1d')", "ValueError: 时间转换失败入参:2024-13-45"},
      {"tl.GetTickDataFromGpu(['x'], 'soon', '20240103')", "ValueError: 时间格式有误!"},
      {"tl.GetCpuBarData(['x'], 0, 1, 0, '1x')", "ValueError: 非法的频率"},
      {"tl.GetBlockData('11', 0, 1, 0, '500m')", "ValueError: 分钟线的频率不能大于240!"},
      {"tl.GetBarDataFromGpu(['x'], '20240102', '20240105', 0, 'd')", "ValueError: invalid stoll argument"},
      {"tl.GetCpuBarData(['x'], -1, 1, 0, '1d')", "TypeError: "},
      {"tl.GetBlockData('11', 0, 1, -2, '1d')", "TypeError: "},
      {"tl.GetBarDataFromGpu(['x'], '', '20240105', -1, '1d')", "TypeError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    rpc_.calls = 0;
    // For negative numbers only the TypeError is pinned, which pybind11 raises when no signature
    // accepts the arguments.
    EXPECT_EQ(Error(c.call).rfind(c.error, 0), 0u) << Error(c.call);
    EXPECT_EQ(rpc_.calls, 0);
  }
  // No RPC client, then no engine: None, nothing sent.
  for (int step = 0; step < 2; ++step) {
    // The steps add up: the second pass has neither a client nor an engine. SetUp restores both
    // for the next test.
    if (step == 0) context_.rpc = nullptr;
    if (step == 1) g_engine = nullptr;
    rpc_.calls = 0;
    EXPECT_TRUE(Eval("[tl.GetCpuBarData(['x'], 0, 1, 0, '1d'), tl.GetBlockData('11', 0, 1, 0, '1d'),"
                     " tl.GetBarDataFromGpu(['x'], '', '20240105', 2, '1d'),"
                     " tl.GetBarDataFromCpu(['x'], '', '20240105', 2, '1d'),"
                     " tl.GetTickDataFromGpu(['x'], '20240102', '20240103')] == [None] * 5")
                    .cast<bool>());
    // The C++ helpers have no None to return, so the same conditions give an empty vector.
    EXPECT_TRUE(tl::FetchDailyCloses("20240102", "20240105", "x", 0, true).empty());
    EXPECT_TRUE(tl::FetchDailyTimes("x", "20240102", "20240105", false).empty());
    EXPECT_EQ(rpc_.calls, 0);
  }
}

// Runs the daily helpers over the fake series through the column path and the record path, and
// expects the same days and closes from both.
TEST_F(GpuLoaderTest, DailyHelpersAgreeOnBothPaths) {
  rpc_.serveSeries = true;
  // The record path asks up to 15:00 of the end's day, the column path up to the end itself: an
  // end text at 15:00 makes both see the same days.
  struct Case {
    const char* start;
    const char* end;
    int count;
    std::vector<float> closes;
  };
  const Case cases[] = {
      {"20240102", "2024-01-05 15:00:00", 0, {10.5f, 10.75f, 11.0f, 10.25f}},
      {"2024-01-03", "2024-01-08 15:00:00", 0, {10.75f, 11.0f, 10.25f, 10.5f}},
      {"", "2024-01-04 15:00:00", 1, {11.0f}},  // the last close at or before the end
      {"", "2024-01-08 15:00:00", 2, {10.25f, 10.5f}},
      {"20240101", "2024-01-01 15:00:00", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.end);
    for (bool gpu : {true, false}) {
      // Cleared so that the size check below can't be met by the previous call's request.
      rpc_.body.clear();
      EXPECT_EQ(tl::FetchDailyCloses(c.start, c.end, "sh600000", c.count, gpu), c.closes) << gpu;
      EXPECT_EQ(rpc_.gpu, gpu ? "1" : "");
      // Both paths send the bar layout: 53 bytes plus the 8 of "sh600000".
      EXPECT_EQ(rpc_.body.size(), 61u);
      // FetchDailyTimes takes no count, so only the rows given as a plain window can be compared
      // with it.
      if (c.count == 0) {
        const std::vector<int64_t> times = tl::FetchDailyTimes("sh600000", c.start, c.end, gpu);
        ASSERT_EQ(times.size(), c.closes.size());
        // Times come back in milliseconds UTC. Midnight in China is 16:00 UTC of the day before,
        // so the remainder within a day is 16 * 3600000 = 57600000.
        for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i] % 86400000, 57600000);  // 00:00 China time
      }
    }
    if (c.count == 0) {
      // The remainder above checks only the time of day; this comparison shows that both paths
      // also name the same dates.
      EXPECT_EQ(tl::FetchDailyTimes("sh600000", c.start, c.end, true),
                tl::FetchDailyTimes("sh600000", c.start, c.end, false));
    }
  }
  rpc_.serveSeries = false;
}
