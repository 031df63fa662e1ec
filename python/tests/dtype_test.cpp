// The numpy record types of the module, checked against layouts written down from the record
// tables: item size, field names in offset order, each field's offset and numpy type, and the
// bytes no field covers. The module body runs in an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Registrations.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/TradeRecords.h"

namespace py = pybind11;

// Each record's numpy dtype is compared with a row of kLayouts, whose field text is parsed into
// names, types and running offsets. Both sides are then reduced to sets of bytes, so a wrong
// offset, an overlap and an unexpected gap all show up. Further tests compare two related records
// with each other and read real records through arrays and the Tick class. All of them need
// EnsureInterpreter first, because a dtype can be built only once Python runs and this module has
// been imported.
PYBIND11_EMBEDDED_MODULE(tactic_link, m) { tl::DefineTacticLink(m); }

namespace {

// One interpreter for the process, never finalised (numpy does not survive a restart).
void EnsureInterpreter() {
  // The static local makes the lambda run once, however many tests call this function.
  static bool started = [] {
    PyConfig config;
    // The isolated configuration ignores Python's environment variables and the user's site
    // directory, so the caller's shell cannot change which numpy is loaded.
    PyConfig_InitIsolatedConfig(&config);
    // The pinned interpreter's prefix, whatever python3 comes first on PATH.
    PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
    // No arguments are passed, and the final false keeps the program's directory off sys.path.
    py::initialize_interpreter(&config, 0, nullptr, false);
    // The import runs the module body, which registers the record types. Before that,
    // py::dtype::of on one of these structs throws.
    py::module_::import("tactic_link");
    return true;
  }();
  (void)started;
}

// One row of the table. The item size is given separately from the fields so that the row can be
// checked against itself before the dtype is.
struct Layout {
  const char* name;
  size_t itemsize;
  // A function instead of a dtype, because the table is built during static initialisation, before
  // there is an interpreter to make a dtype in.
  std::function<py::dtype()> dtype;
  // "field:type" in offset order; "-:N" is N bytes that belong to no field. Types: numpy type
  // texts ("<u8", "S9", "(5,)<f4"), or "err" for the nested error record.
  const char* fields;
};

// GoogleTest finds this by its name and argument types and prints the record's name for a
// parameter, not a dump of its bytes.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

template <class T>
std::function<py::dtype()> Of() {
  return [] { return py::dtype::of<T>(); };
}

// The leading space lets this be glued to a preceding literal. Where it is the whole field text,
// the stream extraction skips the space.
#define ERR " errMsg:err"
// Also starts with a space, so it can stand alone or follow "nowDate:S17". Its fields take 631
// bytes before the 349 of the error record, 980 in all.
#define POSITION                                                                                 \
  " fundAccid:S65 market:S17 ansNum:S17 secCd:S17 secName:S129 openQty:S17 availableQty:S17"     \
  " holdQty:S17 settleQty:S17 secType:S3 todayQuantit:S17 todayPrice:S17 costPrice:S17"          \
  " costAmt:S17 openAvgPrice:S17 positionAvgPrice:S17 margin:S17 positionRatio:S17"              \
  " todayProfit:S17 profit:S17 pnlRatio:S17 buyAmtToday:S17 sellAmtToday:S17"                    \
  " buyAllAmtToday:S17 sellAllAmtToday:S17 orderPriceClose:S17 secValue:S17 marketValue:S17"     \
  " tradeModel:S9" ERR
// Five separate floats, 20 bytes: "a" and "v" give a1_v to a5_v. DCTickAns holds the same bytes as
// one (5,)<f4 field per group.
#define TICK_LEVELS(s, t)                                                                        \
  " " s "1_" t ":<f4 " s "2_" t ":<f4 " s "3_" t ":<f4 " s "4_" t ":<f4 " s "5_" t ":<f4"
// 8 bytes of time, six floats, four groups of 20 bytes, then status and num_trades: 8 + 24 + 80 +
// 8 = 120.
#define TICK120                                                                                  \
  "time:<i8 open:<f4 current:<f4 high:<f4 low:<f4 volume:<f4 money:<f4" TICK_LEVELS("a", "v")    \
  TICK_LEVELS("a", "p") TICK_LEVELS("b", "v") TICK_LEVELS("b", "p") " status:<i4 num_trades:<f4"

// The records are packed, so offsets are plain sums of the widths before them. In DCBarAnsEx the
// 8-byte paused starts at 8 + 11 * 4 = 52, which natural alignment would not allow.
const Layout kLayouts[] = {
    // The data-center records.
    {"DCTickReq", 41, Of<DCTickReq>(),
     "start_time:<u8 end_time:<u8 skip:<u8 count:<u4 -:4 security:S9"},
    {"DCTickAns", 120, Of<DCTickAns>(),
     "time:<u8 open:<f4 current:<f4 high:<f4 low:<f4 volume:<f4 money:<f4 a1_v:(5,)<f4"
     " a1_p:(5,)<f4 b1_v:(5,)<f4 b1_p:(5,)<f4 status:<i4 num_trades:<f4"},
    {"DCTick", 120, Of<DCTick>(), TICK120},
    {"DCBarReq", 53, Of<DCBarReq>(),
     "start_time:<u8 end_time:<u8 frequency:<u4 -:4 count:<u4 skip_paused:i1 fill_paused:i1"
     " include_now:i1 fq:i1 length:<u4 security:S9 -:8"},
    {"DCBarAns", 40, Of<DCBarAns>(),
     "time:<u4 open:<f4 close:<f4 low:<f4 high:<f4 volume:<f4 money:<f4 pre_close:<f4 -:4"
     " open_interest:<f4"},
    {"DCBarAnsEx", 64, Of<DCBarAnsEx>(),
     "time:<i8 open:<f4 close:<f4 low:<f4 high:<f4 volume:<f4 money:<f4 factor:<f4"
     " high_limit:<f4 low_limit:<f4 avg:<f4 pre_close:<f4 paused:<i8 open_interest:<f4"},
    {"QMXBarAnsEx", 80, Of<QMXBarAnsEx>(),
     "time:<i8 security:S32 open:<f4 close:<f4 low:<f4 high:<f4 volume:<f4 money:<f4"
     " pre_close:<f4 status:<i8 open_interest:<f4"},
    {"QmxPyTick", 120, Of<QmxPyTick>(), TICK120},
    // The trade answer records.
    {"TradeErrorS", 349, Of<TradeErrorS>(),
     "xErrorID:S9 rawErrorID:S9 text:S257 source:S65 status:S9"},
    {"TradeQryCollentAns", 1011, Of<TradeQryCollentAns>(),
     "fundAccid:S65 ansNum:S17 orderStat:S9 orderId:S65 orderWtlb:S9 orderSide:S9 ccyCd:S3 -:20"
     " secCd:S17 secName:S129 offsetFlag:S9 hedgeFlag:S9 orderQty:S17 orderPrice:S17"
     " entrustPrice:S17 tradedQty:S17 tradedAmt:S17 successPrice:S17 costPrice:S17"
     " openAvgPrice:S17 restQty:S17 cancelQty:S17 dividendRate:S17 orderTime:S17 tradeTime:S17"
     " tradeType:S9 market:S17 secType:S3 commission:S17 margin:S17 profitOutQrt:S17" ERR},
    {"TradeQryAssetsNumValueAnsS", 465, Of<TradeQryAssetsNumValueAnsS>(),
     "inout_cash:<f8 available_cash:<f8 transferable_cash:<f8 locked_cash:<f8 type:<i4"
     " positions_value:<f8 total_value:<f8 total_liability:<f8 net_value:<f8 cash_liability:<f8"
     " sec_liability:<f8 interest:<f8 maintenance_margin_rate:<f8 available_margin:<f8"
     " margin:<f8" ERR},
    {"TradeQryTakePositionNumValueAnsS", 459, Of<TradeQryTakePositionNumValueAnsS>(),
     "security:S17 price:<f8 acc_avg_cost:<f8 avg_cost:<f8 hold_cost:<f8 init_time:<i8"
     " transact_time:<i8 locked_amount:<i4 total_amount:<i4 closeable_amount:<i4"
     " today_amount:<i4 value:<f8 side:<i4 pindex:S17" ERR},
    {"TradeQryTakePositionAnsS", 980, Of<TradeQryTakePositionAnsS>(), POSITION},
    {"TradeOrderForTacticsAns", 431, Of<TradeOrderForTacticsAns>(),
     "orderId:S65 availableQty:S17" ERR},
    {"TradeQryTrnTradeDetAns", 955, Of<TradeQryTrnTradeDetAns>(),
     "orderNum:S17 fundAccid:S65 stashNumber:S17 orderTime:S17 orderId:S65 orderSide:S9"
     " tradeId:S65 tradeTime:S17 tradeQty:S17 tradePrice:S17 tradeAmt:S17 secCd:S9 market:S17"
     " secName:S257" ERR},
    {"TradeCancelAns", 349, Of<TradeCancelAns>(), ERR},
    {"TradeCancelAllOrderAns", 349, Of<TradeCancelAllOrderAns>(), ERR},
    {"TradeSetAccountCashAns", 349, Of<TradeSetAccountCashAns>(), ERR},
    {"TradeOrderEndAns", 349, Of<TradeOrderEndAns>(), ERR},
    {"TradeOrderBeginAns", 349, Of<TradeOrderBeginAns>(), ERR},
    {"TradeQryTakeBatPositionAnsS", 997, Of<TradeQryTakeBatPositionAnsS>(), "nowDate:S17" POSITION},
    {"TradeQryAssetsAns", 638, Of<TradeQryAssetsAns>(),
     "fundAccid:S65 -:3 amount:S17 openBal:S17 availableAmt:S17 holdAmt:S17 settleAmt:S17"
     " fundDebt:S17 remandingAmt:S17 commissionAmt:S17 principalAmt:S17 balDate:S17 nowDate:S17"
     " qtyAmt:S17 assets:S17" ERR},
};

// A parsed entry of the field text, with the offset the dtype must report for it.
struct Field {
  std::string name, type;
  size_t offset;
};

class DtypeTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override { EnsureInterpreter(); }
};

// "err" is this table's own word and numpy would reject it; other texts go to numpy's parser. The
// interpreter must already be running.
py::dtype Expected(const std::string& type) {
  if (type == "err") return py::dtype::of<TradeErrorS>();
  return py::dtype(type);
}

// Parses the row first, then walks the dtype's fields in the same order while marking the bytes
// they occupy.
TEST_P(DtypeTest, MatchesTheRecordTable) {
  const Layout& l = GetParam();
  std::vector<Field> fields;
  std::set<size_t> uncovered;
  size_t offset = 0;
  std::istringstream in(l.fields);
  for (std::string tok; in >> tok;) {
    const auto colon = tok.find(':');
    const std::string name = tok.substr(0, colon), type = tok.substr(colon + 1);
    // A gap carries its width in the text, while a field's width comes from numpy: "S9" gives 9
    // and "(5,)<f4" gives 20.
    const size_t width =
        name == "-" ? std::stoul(type) : static_cast<size_t>(Expected(type).itemsize());
    if (name == "-") {
      for (size_t b = offset; b < offset + width; ++b) uncovered.insert(b);
    } else {
      fields.push_back({name, type, offset});
    }
    offset += width;
  }
  // Stops here on a slip in the row, so that it is not reported as a wrong dtype.
  ASSERT_EQ(offset, l.itemsize) << "the table itself does not add up";

  const py::dtype dt = l.dtype();
  EXPECT_EQ(static_cast<size_t>(dt.itemsize()), l.itemsize);
  const py::list names = dt.attr("names");
  // Must be fatal, since the loop below indexes names by the row's field count.
  ASSERT_EQ(names.size(), fields.size());
  std::set<size_t> covered;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    ASSERT_EQ(names[i].cast<std::string>(), f.name) << "field " << i;
    // numpy's fields mapping gives a tuple per name, with the dtype first and the byte offset
    // second.
    const py::tuple entry = dt.attr("fields")[py::str(f.name)];
    const py::dtype ft = entry[0];
    EXPECT_EQ(entry[1].cast<size_t>(), f.offset) << f.name;
    EXPECT_TRUE(ft.equal(Expected(f.type))) << f.name << " is " << py::repr(ft).cast<std::string>();
    for (size_t b = f.offset; b < f.offset + static_cast<size_t>(ft.itemsize()); ++b) {
      // The insert fails when an earlier field already claimed the byte, which is how an overlap
      // is found.
      EXPECT_TRUE(covered.insert(b).second) << f.name << " overlaps at byte " << b;
    }
  }
  for (size_t b = 0; b < l.itemsize; ++b) {
    // A byte has to be in exactly one of the two sets. In DCTickReq, count ends at 28 and security
    // starts at 32, so bytes 28 to 31 must be free of fields.
    EXPECT_EQ(covered.count(b) == 0, uncovered.count(b) == 1) << "byte " << b;
  }
}

// The record name becomes the test's suffix, so names in the table must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllRecords, DtypeTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DtypeLayout, BatchPositionIsThePositionShiftedBy17) {
  EnsureInterpreter();
  const py::dict one = py::dtype::of<TradeQryTakePositionAnsS>().attr("fields");
  const py::dict bat = py::dtype::of<TradeQryTakeBatPositionAnsS>().attr("fields");
  // The extra field is nowDate, whose 17 bytes at the front cause the shift.
  ASSERT_EQ(bat.size(), one.size() + 1);
  for (const auto& [name, entry] : one) {
    // Iterating a dict yields borrowed handles, so a reference of its own is taken here.
    const py::tuple a = py::reinterpret_borrow<py::tuple>(entry);
    const py::tuple b = bat[name];
    EXPECT_EQ(b[1].cast<size_t>(), a[1].cast<size_t>() + 17) << std::string(py::str(name));
    const auto typeOf = [](const py::tuple& t) { return py::reinterpret_borrow<py::dtype>(t[0]); };
    EXPECT_TRUE(typeOf(b).equal(typeOf(a)));
  }
  // 631 bytes of position fields plus the 17 of nowDate.
  EXPECT_EQ(py::tuple(bat["errMsg"])[1].cast<size_t>(), 648u);
}

TEST(DtypeLayout, NestedErrorTextAndTrimmedTextsReadThroughAnArray) {
  EnsureInterpreter();
  // Zeroed, because numpy strips trailing zero bytes from S fields: orderId then reads back as
  // "A1" and not as 65 bytes.
  TradeOrderForTacticsAns recs[2] = {};
  std::memcpy(recs[0].orderId, "A1", 2);
  std::memset(recs[1].orderId, 'x', sizeof recs[1].orderId);  // no terminator: all 65 bytes
  // One byte less than the 257 of text, so the last one stays zero and is trimmed.
  std::memset(recs[1].errMsg.text, 'e', 256);
  // Without a base object the array copies both records.
  py::array_t<TradeOrderForTacticsAns> arr(2, recs);
  EXPECT_EQ(arr[py::int_(0)]["orderId"].cast<std::string>(), "A1");
  EXPECT_EQ(arr[py::int_(1)]["orderId"].cast<std::string>(), std::string(65, 'x'));
  EXPECT_EQ(arr[py::int_(1)]["errMsg"]["text"].cast<std::string>(), std::string(256, 'e'));
}

}  // namespace

namespace {

// A tick answer item as Python sees it: level one through the Tick class, all five levels
// through the numpy type.
TEST(DtypeLayout, TickShowsLevelOneAndTheArrayAllFive) {
  EnsureInterpreter();
  DCTickAns r{};
  r.time = 1700000000123u;
  // 10.1 has no exact float, so the text expected below shows the widened value
  // 10.100000381469727.
  r.current = 10.1f;
  for (int i = 0; i < 5; ++i) {
    // Levels differ from each other, 100 to 500 here and 9.5 down to 5.5 below, so reading the
    // wrong level would change the result.
    r.a1_v[i] = 100.0f * (i + 1);
    r.b1_p[i] = 9.5f - i;
  }
  r.status = -1;
  const py::object tick = py::cast(r);
  EXPECT_EQ(tick.attr("a1_v").cast<double>(), 100.0);
  EXPECT_EQ(tick.attr("b1_p").cast<double>(), 9.5);
  // Compared character for character, separators included, so a change to the Tick text must be
  // made here too.
  EXPECT_EQ(py::str(tick).cast<std::string>(),
            "Tick(time=1700000000123 open=0.0, current=10.100000381469727, high=0.0, low=0.0, "
            "volume=0.0, money=0.0,a1_v=100.0,a1_p=0.0,b1_v=0.0,b1_p=9.5,status=-1,"
            "num_trades=0.0)");
  py::array_t<DCTickAns> arr(1, &r);
  // In the array a1_v is a field of five floats, whereas the Tick attribute of the same name gives
  // only the first.
  const py::object levels = arr[py::int_(0)]["a1_v"];
  EXPECT_EQ(levels.attr("tolist")().cast<std::vector<double>>(),
            (std::vector<double>{100, 200, 300, 400, 500}));
}

}  // namespace
