// The module's data functions that ask the data-center service over the engine's RPC client:
// get_price_new (bars of one security as a numpy array of QMXBarAnsEx) and get_ticks (ticks of one
// security as a numpy array of QmxPyTick).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BarFrequency.h"
#include "BarRequest.h"
#include "ChinaDay.h"
#include "ExactCall.h"
#include "MarketRuleContext.h"
#include "MrCalendar.h"
#include "NulChecked.h"
#include "Registrations.h"
#include "SecCodeCaster.h"
#include "TextConv.h"
#include "TickQuery.h"
#include "helper/TimeText.h"
#include "platform/china_time.h"
#include "platform/codepage.h"
#include "rpc/RPCMessage.h"
#include "rpc/rpc_interface.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/DayBars.h"
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

namespace {

int64_t TextToMs(const std::string& text) { return text.empty() ? 0 : StringToTime(text.c_str()) * 1000; }

// What get_price_new reads of its texts, the same each bar as a strategy asks: the last two time
// texts and the last frequency text with what they read as (the reading is a function of the text
// alone). Under the interpreter lock, which every call holds.
struct TextMemo {
  std::string times[2];
  int64_t ms[2] = {0, 0};
  size_t next = 0;
  std::string frequency;
  int unit = 0;
  uint32_t unitCount = 0;
};
TextMemo& Memo() {
  static TextMemo* memo = new TextMemo();  // never destroyed: read until the process ends
  return *memo;
}

// TextToMs of a text (NUL-terminated at its end) through the memo.
int64_t KeptTextToMs(std::string_view text) {
  if (text.empty()) return 0;
  TextMemo& m = Memo();
  for (size_t i = 0; i < 2; ++i)
    if (m.times[i] == text) return m.ms[i];
  const int64_t ms = TextToMs(std::string(text));
  m.times[m.next].assign(text);
  m.ms[m.next] = ms;
  m.next ^= 1;
  return ms;
}

// ParseBarFrequency of a text through the memo (the count as it writes it over 0).
int KeptFrequency(std::string_view text, uint32_t& count) {
  TextMemo& m = Memo();
  if (m.unit != 0 && m.frequency == text) {
    count = m.unitCount;
    return m.unit;
  }
  uint32_t n = 0;
  const int unit = ParseBarFrequency(std::string(text), n);
  m.frequency.assign(text);
  m.unit = unit;
  m.unitCount = n;
  count = n;
  return unit;
}

int FqCode(std::string_view text) {
  if (text == "none") return 0;
  if (text == "post") return 2;
  return 1;
}

// A new one-dimensional array of n QMXBarAnsEx, as py::array_t<QMXBarAnsEx>(n) makes it, from the
// record type's description looked up once (its registration never changes).
py::array_t<QMXBarAnsEx> NewBarArray(py::ssize_t n) {
  static PyObject* descr = py::dtype::of<QMXBarAnsEx>().release().ptr();  // kept for the process
  auto& api = py::detail::npy_api::get();
  Py_INCREF(descr);  // the array takes this reference
  py::ssize_t shape[1] = {n};
  py::ssize_t strides[1] = {static_cast<py::ssize_t>(sizeof(QMXBarAnsEx))};
  PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, shape, strides, nullptr, 0, nullptr);
  if (!a) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<QMXBarAnsEx>>(a);
}

// One QMXBarAnsEx per 40-byte DCBarAns of data (n of them), written straight into the numpy
// array: in their order, or reversed when `reversed`.
py::array_t<QMXBarAnsEx> ToBarArray(const char* data, uint64_t n, const std::string& security, bool reversed) {
  py::array_t<QMXBarAnsEx> array = NewBarArray(static_cast<py::ssize_t>(n));
  QMXBarAnsEx* out = n ? static_cast<QMXBarAnsEx*>(array.mutable_data()) : nullptr;
  QMXBarAnsEx proto;
  std::memset(&proto, 0, sizeof proto);
  std::memcpy(proto.security, security.data(), plat::Utf8CutLength(security, sizeof(proto.security) - 1));
  for (uint64_t i = 0; i < n; ++i) {
    DCBarAns b;
    std::memcpy(&b, data + i * sizeof(DCBarAns), sizeof b);
    QMXBarAnsEx& r = out[reversed ? n - 1 - i : i];
    std::memcpy(&r, &proto, sizeof r);  // every byte, padding included
    r.time = static_cast<int64_t>(b.time);
    r.open = b.open;
    r.close = b.close;
    r.low = b.low;
    r.high = b.high;
    r.volume = b.volume;
    r.money = b.money;
    r.pre_close = b.pre_close;
    r.status = static_cast<int64_t>(b.status);
    r.open_interest = b.open_interest;
  }
  return array;
}

template <class T>
py::array_t<T> ToArray(const std::vector<T>& items) {
  py::array_t<T> out(static_cast<py::ssize_t>(items.size()));
  if (!items.empty()) std::memcpy(out.mutable_data(), items.data(), items.size() * sizeof(T));
  return out;
}

// The bars of an answer, in its order.
std::vector<DCBarAns> AnswerBars(IRPCMessage* answer) {
  const auto* data = answer ? static_cast<const char*>(answer->Data()) : nullptr;
  const size_t n = data ? answer->Size() / sizeof(DCBarAns) : 0;
  std::vector<DCBarAns> bars(n);
  if (n) std::memcpy(bars.data(), data, n * sizeof(DCBarAns));
  return bars;
}

// Whether the engine of this process runs research mode (no strategy; its clock never moves).
bool InResearchMode() {
  IStrategyEngine* engine = GetStrategyEngine();
  const char* mode = engine ? engine->GetParam("research_mode") : nullptr;
  return mode && std::strcmp(mode, "1") == 0;
}

// Whether a time text StringToTime has read is a date alone: its forms without a time of day,
// "YYYYMMDD" and "YYYY-MM-DD".
bool DateAlone(std::string_view text) { return text.size() == 8 || text.size() == 10; }

}  // namespace

// The daily bars of a code with a night session end with the bar of its trading day `day` in
// progress at endSeconds (the engine's clock at most): built from its minute bars since the night
// session of the evening before (the open of the first, the last close, the extremes and sums, the
// first one's pre_close), stamped at the trading day's 00:00 as the stored daily bars are. The data
// center, which cuts days by the calendar, is asked for such a code's daily bars without its day in
// progress: this bar is the only one of the trading day (the minutes of a Saturday's small hours
// count in the Monday's, never in a bar of the Saturday). Nothing changes outside a trading day in
// progress, or before its first minute bar has ended.
void PutTradingDayInProgress(const SessionDay& day, const std::string& security, int64_t endSeconds, int fq,
                             IStrategyContext* context, std::vector<DCBarAns>* bars) {
  const int64_t dayStart = plat::ChinaMidnight(day.day);
  if (endSeconds >= day.end || endSeconds < day.begin) return;
  CAutoRel<IRPCMessage> answer(InvokeBarRequest(security.c_str(), static_cast<uint64_t>(day.begin) * 1000,
                                                static_cast<uint64_t>(endSeconds) * 1000, 0, kBarMinute, 1, false,
                                                false, false, fq, 0, context, "dc/bar"));
  // Merged straight from the answer's items: the minutes are read once, not copied again.
  const auto* data = answer ? static_cast<const char*>(answer->Data()) : nullptr;
  const size_t n = data ? answer->Size() / sizeof(DCBarAns) : 0;
  if (n == 0) return;
  DCBarAns bar, minute;
  std::memcpy(&bar, data, sizeof bar);
  bar.status = 0;
  for (size_t i = 1; i < n; ++i) {
    std::memcpy(&minute, data + i * sizeof minute, sizeof minute);
    daybars::MergeBar(bar, minute);
  }
  bar.time = static_cast<uint32_t>(dayStart);
  while (!bars->empty() && static_cast<int64_t>(bars->back().time) >= dayStart) bars->pop_back();
  bars->push_back(bar);
}

namespace {

// The calendar periods are grouped by the data center's own rules, which name them by the same
// unit codes.
static_assert(kBarWeek == daybars::kWeek && kBarMonth == daybars::kMonth && kBarQuarter == daybars::kQuarter &&
              kBarYear == daybars::kYear);

// How many of the last stored days a request whose bars are grouped here asks for (0: every day of
// its window). Calendar periods with a count: the most that `count` groups of `per` periods hold (one
// stored day a calendar day at most) and one more, so that the oldest group answered is whole; runs
// of days are counted from the window's first day, which they need.
int GroupedDaysAsked(int unit, uint32_t per, uint32_t count) {
  if (unit == kBarDay || count == 0) return 0;
  const uint64_t periodDays = unit == kBarWeek ? 7 : unit == kBarMonth ? 31 : unit == kBarQuarter ? 92 : 366;
  const uint64_t periods = uint64_t{count} * std::max<uint32_t>(per, 1);
  if (periods > (INT32_MAX - 1) / periodDays) return 0;
  return static_cast<int>(periods * periodDays + 1);
}

// NightSessionDayOf of a code at an instant, kept for the last code and instant asked (a bar's
// reads of days and of the periods made of them ask it alike). The answer depends on nothing
// else but the run's rules (a contract, a Zhengzhou code's decade among them, is read at the
// instant; the calendar once a handle): it is forgotten at a new instant, a new code, and a new
// run's context or rules. Under the interpreter lock, which every caller holds.
std::optional<SessionDay> KeptSessionDayOf(const MrRef& rules, const IStrategyContext* context,
                                           const std::string& security, int64_t at) {
  struct Kept {
    const IMrHandle* handle = nullptr;
    const IStrategyContext* context = nullptr;
    std::string code;
    int64_t at = 0;
    std::optional<SessionDay> day;
  };
  static Kept* kept = new Kept();  // never destroyed: read until the process ends
  if (kept->handle == rules.handle && kept->context == context && kept->at == at &&
      kept->code == security)
    return kept->day;
  kept->handle = nullptr;  // unknown until the answer is in
  std::optional<SessionDay> day = NightSessionDayOf(rules, security, at);
  kept->context = context;
  kept->code = security;
  kept->at = at;
  kept->day = day;
  kept->handle = rules.handle;
  return day;
}

// The window a read sends and the trading day in progress it builds itself.
struct ReadWindow {
  int64_t startMs = 0;
  int64_t endMs = 0;
  // With include_now, days and the periods made of them of a code with a night session: its
  // trading day in progress, built from its minutes up to inProgressAt (seconds).
  std::optional<SessionDay> dayInProgress;
  int64_t inProgressAt = 0;
};

// The window of a read from its texts as read (start and end in ms, the end's text as written).
// A day's close is the end of the code's last day session that day by the rules (15:00 for most,
// 15:15 for a bond future; 15:00 without rules). An end that is a date alone reads that whole day,
// to its close, whatever the unit. Days and the periods made of them (weeks, months, quarters,
// years) read from 00:00 of the start's day (days only) to their end's close, and an end with a
// time of day by its trading day: in a backtest to the close of that day (for a code with a night
// session, of the trading day the end belongs to), which the engine's clock cuts (the data center
// clamps the window to it), so a
// trading day the clock has seen end is whole and no later one is added; research mode has a
// clock that never moves, so the end is its clock, and the answer a backtest's at that clock: no
// daily bar ended after it, and with include_now the day in progress up to it.
//
// The trading day in progress of a code with a night session begins the evening before (an end in
// the night session or on the closed days after it reaches into that day); it is the one of the
// end (of the clock, when the end lies after it). The data center, which cuts days by the
// calendar, is asked for the stored days only, and with include_now the trading day's bar is built
// here (PutTradingDayInProgress). Without include_now the trading day only moves a backtest's end
// past its date's close, which an end whose close is not before the clock never needs: it is not
// worked out then (a strategy's read up to a far end, every bar).
ReadWindow WindowOf(int64_t startMs, int64_t endMs, std::string_view end, int unit,
                    const std::string& security, bool includeNow, const IStrategyContext* context) {
  ReadWindow w;
  const bool dateAlone = DateAlone(end);
  // The rules are asked only for the close of a day.
  std::optional<MrRef> rules;
  if (dateAlone || unit >= kBarDay) rules = ProcessRules();
  if (dateAlone) endMs = DayCloseOf(endMs, rules, security);
  w.startMs = startMs;
  w.endMs = endMs;
  if (unit < kBarDay) return w;
  if (unit == kBarDay && startMs > 0) w.startMs -= (startMs + kChinaOffsetMs) % kDayMs;
  w.endMs = dateAlone ? endMs : DayCloseOf(endMs, rules, security);
  const bool timed = !end.empty() && !dateAlone;
  const bool research = timed && InResearchMode();
  if (research) w.endMs = std::min(w.endMs, endMs);
  const bool byTradingDay = timed && !research;
  if (!includeNow && !byTradingDay) return w;
  int64_t now = INT64_MAX;
  if (IStrategyEngine* engine = GetStrategyEngine())
    if (engine->GetContext()) now = engine->Now();
  // An end whose close is not before the clock: the clock's trading day cannot move it later.
  if (!includeNow && now <= plat::FloorDiv(w.endMs, 1000)) return w;
  if (!rules) return w;
  w.inProgressAt = std::min<int64_t>(endMs / 1000, now);
  const std::optional<SessionDay> day = KeptSessionDayOf(*rules, context, security, w.inProgressAt);
  if (!day) return w;
  if (byTradingDay) {
    // A trading day that began the evening before the end's date closes on a later date.
    w.inProgressAt = std::min<int64_t>(now, day->end);
    w.endMs = std::max(w.endMs, w.inProgressAt * 1000);
  }
  if (includeNow) w.dayInProgress = day;
  return w;
}

// get_price_new of texts read already (start, end and frequency NUL-terminated at their ends; the
// code checked) and of fq's code.
py::array_t<QMXBarAnsEx> Bars(std::string_view start, std::string_view end, const std::string& security,
                              std::string_view frequency, int fqCode, uint32_t count, bool skipPaused,
                              bool fillPaused, bool includeNow, uint32_t unused) {
  IStrategyContext* context = DataContext();
  if (!context) return ToArray(std::vector<QMXBarAnsEx>());
  const int64_t startMs = KeptTextToMs(start);
  const int64_t endMs = KeptTextToMs(end);
  if (startMs > endMs) throw py::value_error(AnsiToUtf8("开始时间不能大于结束时间"));
  uint32_t unitCount = 0;
  const int unit = KeptFrequency(frequency, unitCount);
  const ReadWindow w = WindowOf(startMs, endMs, end, unit, security, includeNow, context);
  // Daily and longer bars with the trading day in progress built here: whatever the units and
  // paused days asked, the last bar holds that trading day, the days grouped here after it (in
  // runs of days, or by the calendar periods their trading days lie in: a Saturday's small hours
  // count in the Monday's week and month).
  const std::optional<SessionDay>& tradingDay = w.dayInProgress;
  const bool grouped = tradingDay && (unit != kBarDay || unitCount > 1);
  CAutoRel<IRPCMessage> answer(InvokeBarRequest(
      security.c_str(), BarStartMs(w.startMs), static_cast<uint64_t>(w.endMs),
      grouped ? GroupedDaysAsked(unit, unitCount, count) : static_cast<int>(count),
      grouped ? kBarDay : unit, grouped ? 1 : static_cast<int>(unitCount), skipPaused, fillPaused,
      includeNow && !tradingDay, fqCode, static_cast<int>(unused), context, "dc/bar"));
  if (!answer) return ToArray(std::vector<QMXBarAnsEx>());
  if (tradingDay && answer->ErrNO() == 0) {
    std::vector<DCBarAns> bars = AnswerBars(answer.get());
    PutTradingDayInProgress(*tradingDay, security, w.inProgressAt, fqCode, context, &bars);
    if (grouped)
      bars = unit == kBarDay ? daybars::GroupDays(bars, unitCount) : daybars::GroupPeriods(bars, unit, unitCount);
    if (count != 0 && bars.size() > count) bars.erase(bars.begin(), bars.end() - count);
    return ToBarArray(reinterpret_cast<const char*>(bars.data()), bars.size(), security, count != 0);
  }
  const auto* data = static_cast<const char*>(answer->Data());
  return ToBarArray(data, data ? answer->Size() / sizeof(DCBarAns) : 0, security, count != 0);
}

py::array_t<QMXBarAnsEx> GetPriceNew(const std::string& start, const std::string& end, const SecCode& security,
                                     const std::string& frequency, const py::str& fq, uint32_t count,
                                     bool skipPaused, bool fillPaused, bool includeNow, uint32_t unused) {
  const int fqCode = FqCode(static_cast<std::string>(fq));
  return Bars(start, end, security, frequency, fqCode, count, skipPaused, fillPaused, includeNow, unused);
}

// get_price_new of exactly five str (no NUL byte, a code of at most 31 bytes), an int, three
// bools and an int, served without the dispatcher (ExactCall.h); any other call is not served.
bool GetPriceNewExact(PyObject* const* a, Py_ssize_t n, PyObject** result) {
  const char* text[5];
  Py_ssize_t size[5];
  uint32_t count = 0, unused = 0;
  bool skipPaused = false, fillPaused = false, includeNow = false;
  if (n != 10) return false;
  for (int i = 0; i < 5; ++i)
    if (!ExactText(a[i], &text[i], &size[i])) return false;
  if (size[2] > static_cast<Py_ssize_t>(kMaxSecCodeBytes) || !ExactUint32(a[5], &count) ||
      !ExactBool(a[6], &skipPaused) || !ExactBool(a[7], &fillPaused) || !ExactBool(a[8], &includeNow) ||
      !ExactUint32(a[9], &unused))
    return false;
  const auto view = [&](int i) { return std::string_view(text[i], static_cast<size_t>(size[i])); };
  try {
    *result = Bars(view(0), view(1), std::string(view(2)), view(3), FqCode(view(4)), count, skipPaused, fillPaused,
                   includeNow, unused)
                  .release()
                  .ptr();
  } catch (...) {
    TranslateException();
    *result = nullptr;
  }
  return true;
}

// The ticks of one security in [start, end] from "dc/tick", in answer order. The times are not
// compared; count and skip go into the request as given.
py::array_t<QmxPyTick> GetTicks(const SecCode& security, const std::string& start, const std::string& end,
                                int32_t count, bool skip) {
  DCTickReq req{};
  req.start_time = static_cast<uint64_t>(TextToMs(start));
  req.end_time = static_cast<uint64_t>(TextToMs(end));
  req.skip = skip ? 1 : 0;
  req.count = static_cast<uint32_t>(count);
  req.length = static_cast<uint32_t>(std::strlen(security.c_str()));
  PutTickSecurity(&req, security);
  IStrategyContext* context = DataContext();
  if (!context) return ToArray(std::vector<QmxPyTick>());
  CAutoRel<IRPCMessage> request(new RPCMessage());
  void* body = request->SetData(nullptr, sizeof req, sizeof req, true);
  if (!body) return ToArray(std::vector<QmxPyTick>());
  std::memcpy(body, &req, sizeof req);
  CAutoRel<IRPCMessage> answer(InvokeDataCenter(context->GetRPCClient(), "dc/tick", request.get()));
  return ToArray(TicksOf(answer.get()));
}

}  // namespace

void DefineDataFunctions(py::module_& m) {
  m.def("get_price_new", NulChecked("get_price_new", &GetPriceNew), "get_price_new");
  ExactCall<&GetPriceNewExact>(m, "get_price_new");  // the call each bar makes, without the dispatcher
  m.def("get_ticks", NulChecked("get_ticks", &GetTicks), "get_ticks");
}

}  // namespace tl
