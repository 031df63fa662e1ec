// The current-data snapshot and the security description over a scripted handle (the status
// decisions, the calls made and the times asked) and over the sample installation's rules (limits,
// records), with a bar source that records each request and answers forced bytes.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CurrentData.h"
#include "FakeMrHandle.h"
#include "MrStatus.h"
#include "SampleRules.h"
#include "marketrule/tests/day_facts_table.h"
#include "platform/china_time.h"
#include "strategy/DataCenterRecords.h"

namespace {

using namespace tl;

uint32_t China(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return static_cast<uint32_t>(plat::FromChina(y, mo, d, h, mi, s));
}
uint32_t ChinaMidnight(uint32_t t) { return static_cast<uint32_t>(plat::ChinaMidnight(plat::ChinaDate(t))); }

std::string Bars(const std::vector<DCBarAns>& items) {
  return std::string(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(DCBarAns));
}

// A bar stamped at time (a daily bar at 00:00 of its day); 0: of an earlier day than any asked.
DCBarAns Bar(float open, float close, float preClose, uint32_t time = 0) {
  DCBarAns b{};
  b.time = time;
  b.open = open;
  b.close = close;
  b.pre_close = preClose;
  return b;
}

// Records every request; answers minute and daily requests with the bytes given (none: no answer).
struct BarSource {
  std::optional<std::string> minutes = Bars({Bar(10.0f, 10.2f, 9.9f), Bar(10.2f, 10.5f, 10.2f)});
  std::optional<std::string> day = Bars({Bar(10.0f, 10.5f, 10.0f, China(2024, 1, 3))});
  std::vector<SnapshotBarAsk> asked;
  SnapshotBarSource fn() {
    return [this](const SnapshotBarAsk& a) -> std::optional<SnapshotBars> {
      asked.push_back(a);
      const std::optional<std::string>& bytes = a.unit == 1 ? minutes : day;
      if (!bytes) return std::nullopt;
      return SnapshotBarsOf(bytes->data(), bytes->size());
    };
  }
};

// A handle whose status history the test scripts: per mask the IsStatus answer, the first listing
// time, a name and a rule of +/-10 % of the reference price. It notes the time each mask was asked
// at, the reference price, and whether any call got an error record that was not fresh: a code
// other than 0 or a text that is not empty (ClearErrInf; every call dirties the record it is
// given).
class ScriptedHandle final : public FakeMrHandle {
 public:
  int32_t status[512] = {};
  uint32_t askedAt[512] = {};
  uint32_t first = 0;
  int64_t ref = -1;
  bool dirtyRecord = false;
  int calls = 0;

  void Note(MRERRINF* err) {
    ++calls;
    if (err->code != 0 || err->msg[0] != 0) dirtyRecord = true;
    err->code = -1;
    std::strcpy(err->msg, "scripted");
  }
  // A condition of several masks holds when one of them does (the status test shares a bit), else
  // it answers as its first mask.
  int32_t IsStatus(MRERRINF* err, const char*, size_t, StatusCond* cond, int32_t kind, uint32_t time) override {
    Note(err);
    EXPECT_EQ(kind, 1);
    int32_t answer = 0;
    bool asked = false;
    for (uint32_t bit = 1; bit < 512; bit <<= 1) {
      if (!(cond->mask & bit)) continue;
      askedAt[bit] = time;
      if (!asked || status[bit] == 1) answer = answer == 1 ? 1 : status[bit];
      asked = true;
    }
    return answer;
  }
  int32_t GetFirstStatusTime(MRERRINF* err, const char*, size_t, StatusCond* cond, int32_t) override {
    Note(err);
    EXPECT_EQ(cond->mask, 1u);
    return static_cast<int32_t>(first);
  }
  void GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t, size_t) override {
    Note(err);
    std::strcpy(io->name, "样本");
  }
  void GetTradeRule(MRERRINF* err, const char*, size_t, uint32_t, int64_t refPrice, TradeRule* out, size_t) override {
    Note(err);
    ref = refPrice;
    out->upLimit = refPrice * 11 / 10;
    out->downLimit = refPrice * 9 / 10;
    out->decimals = 3;
  }
};

TEST(CurrentDataDecisions, StatusAnswersToPausedAndSpecialTreatment) {
  const uint32_t t = China(2024, 1, 3, 10, 0);
  struct Case {
    const char* what;
    uint32_t first;
    std::vector<std::pair<int, int>> status;  // mask, answer
    bool unavailable;
    int paused, isSt;
  } cases[] = {
      {"trading", 0, {}, false, 0, 0},
      {"listed long before", China(2001, 3, 9), {{1, 1}}, false, 0, 0},
      {"before the first listing entry", t + 1, {}, true, 1, 0},
      {"before listing, flagged 8", t + 1, {{8, 1}}, true, 1, 1},
      {"delisted", 0, {{4, 1}}, true, 1, 0},
      {"halted", 0, {{2, 1}}, true, 1, 0},
      {"bit 8 alone", 0, {{8, 1}}, false, 0, 1},
      {"bit 8 while delisted", 0, {{8, 1}, {4, 1}}, true, 1, 1},
      {"bit 16 alone", 0, {{16, 1}}, false, 0, 1},
      {"bit 16 while delisted", 0, {{16, 1}, {4, 1}}, true, 1, 0},
      {"bit 16 while halted", 0, {{16, 1}, {2, 1}}, true, 1, 0},
      {"one-day suspension", 0, {{128, 1}}, false, 1, 0},
      {"lasting suspension", 0, {{64, 1}}, false, 1, 0},
      {"suspended and bit 16", 0, {{64, 1}, {16, 1}}, false, 1, 1},
      {"before the history (-1 answers)", 0, {{4, -1}, {2, -1}, {8, -1}, {16, -1}, {64, -1}}, false, 0, 0},
      {"other answers than 1 count as no", 0, {{8, 2}, {64, 2}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHandle h;
    h.first = c.first;
    for (auto [mask, answer] : c.status) h.status[mask] = answer;
    BarSource bars;
    const Snapshot s = CurrentDataOf(MrRef{&h, {}}, "sh600000", t, bars.fn());
    EXPECT_EQ(s.paused, c.paused);
    EXPECT_EQ(s.is_st, c.isSt);
    EXPECT_EQ(s.name, "样本");
    EXPECT_EQ(s.industry_code, 0);
    EXPECT_FALSE(h.dirtyRecord);
    // The first listing, 4 | 2, 128, 64, the record, 8 | 16 (8 alone while delisted or halted), and
    // the rule when available.
    EXPECT_EQ(h.calls, 6 + (c.unavailable ? 0 : 2));
    // The one-day suspension is asked at the day's 00:00, every other status at t.
    EXPECT_EQ(h.askedAt[128], China(2024, 1, 3));
    for (int mask : {4, 2, 64, 8}) EXPECT_EQ(h.askedAt[mask], t) << mask;
    const bool gone = h.status[4] == 1 || h.status[2] == 1;
    EXPECT_EQ(h.askedAt[16], gone ? 0 : t);
    if (c.unavailable) {
      EXPECT_TRUE(bars.asked.empty());
      for (float v : {s.last_price, s.high_limit, s.low_limit, s.day_open, s.pre_close, s.iopv})
        EXPECT_TRUE(std::isnan(v));
      EXPECT_EQ(s.price_paces, 2);
      continue;
    }
    ASSERT_EQ(bars.asked.size(), 2u);
    EXPECT_FLOAT_EQ(s.day_open, 10.0f);
    EXPECT_FLOAT_EQ(s.last_price, 10.5f);
    EXPECT_EQ(s.iopv, 0.0f);
    EXPECT_EQ(h.ref, 1000000);
    EXPECT_EQ(s.price_paces, 3);
    EXPECT_FLOAT_EQ(s.pre_close, 10.0f);  // the day's bar's pre_close
    if (c.paused) {
      EXPECT_TRUE(std::isnan(s.high_limit) && std::isnan(s.low_limit));
    } else {
      EXPECT_FLOAT_EQ(s.high_limit, 11.0f);
      EXPECT_FLOAT_EQ(s.low_limit, 9.0f);
    }
  }
}

TEST(CurrentDataDecisions, BarRequestsAndShortAnswers) {
  struct Case {
    const char* what;
    uint32_t t;
    std::optional<std::string> minutes, day;
    bool minuteAsked;
    float dayOpen, last;  // NaN: expected NaN
    bool dayUsable;
  } cases[] = {
      {"09:14:59", China(2024, 1, 3, 9, 14, 59), std::nullopt, std::nullopt, false, NAN, 0, false},
      {"09:15:00", China(2024, 1, 3, 9, 15), Bars({}), Bars({Bar(1, 2, 1, China(2024, 1, 3))}), true, NAN, 0, true},
      {"no minute answer", China(2024, 1, 3, 10), std::nullopt, Bars({Bar(1, 2, 1, China(2024, 1, 3))}), true, NAN, 0,
       true},
      {"one minute bar", China(2024, 1, 3, 23, 59, 59), Bars({Bar(3, 4, 2)}), Bars({Bar(1, 2, 1, China(2024, 1, 3))}),
       true, 3, 4, true},
      {"daily answer of 39 bytes", China(2024, 1, 3, 10), Bars({Bar(3, 4, 2)}),
       Bars({Bar(1, 2, 1, China(2024, 1, 3))}).substr(0, 39), true, 3, 4, false},
      {"no daily answer", China(2024, 1, 3, 10), Bars({Bar(3, 4, 2)}), std::nullopt, true, 3, 4, false},
      {"t x 1000 past 32 bits (2100)", China(2100, 1, 4, 10), Bars({Bar(3, 4, 2)}),
       Bars({Bar(1, 2, 1, China(2100, 1, 4))}), true, 3, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHandle h;
    BarSource bars;
    bars.minutes = c.minutes;
    bars.day = c.day;
    const Snapshot s = CurrentDataOf(MrRef{&h, {}}, "sh600000", c.t, bars.fn());
    const uint64_t tMs = uint64_t{c.t} * 1000;
    const uint64_t midnight = tMs - (tMs + 28800000) % 86400000;
    ASSERT_EQ(bars.asked.size(), c.minuteAsked ? 2u : 1u);
    if (c.minuteAsked) {
      const SnapshotBarAsk& m = bars.asked[0];
      EXPECT_EQ(m.startMs, midnight);
      EXPECT_EQ(m.endMs, tMs);
      EXPECT_EQ(m.count, 0);
      EXPECT_EQ(m.unit, 1);
      EXPECT_FALSE(m.includeNow);
    }
    const SnapshotBarAsk& d = bars.asked.back();
    EXPECT_EQ(d.startMs, 0u);
    EXPECT_EQ(d.endMs, midnight + 86400000);
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(d.unit, 2);
    EXPECT_TRUE(d.includeNow);
    if (std::isnan(c.dayOpen)) {
      EXPECT_TRUE(std::isnan(s.day_open));
    } else {
      EXPECT_EQ(s.day_open, c.dayOpen);
    }
    EXPECT_EQ(s.last_price, c.last);
    if (c.dayUsable) {
      EXPECT_EQ(s.pre_close, 1.0f);
      EXPECT_FLOAT_EQ(s.high_limit, 1.1f);
      EXPECT_EQ(s.price_paces, 3);
    } else {
      EXPECT_EQ(h.ref, -1);  // no rule asked
      EXPECT_TRUE(std::isnan(s.pre_close) && std::isnan(s.high_limit) && std::isnan(s.low_limit));
      EXPECT_EQ(s.price_paces, 0);
    }
    EXPECT_EQ(s.paused, 0);
  }
}

// A handle whose rule has `decimals` and a band of +/-10 %; it notes the reference price of each
// rule query.
class TickRuleHandle final : public FakeMrHandle {
 public:
  int32_t decimals = 2;
  std::vector<int64_t> asked;
  void GetTradeRule(MRERRINF*, const char*, size_t, uint32_t, int64_t refPrice, TradeRule* out, size_t) override {
    asked.push_back(refPrice);
    out->decimals = decimals;
    out->upLimit = refPrice * 11 / 10;
    out->downLimit = refPrice * 9 / 10;
  }
};

// The day's rule is asked once when the bar's price lies on the security's tick (its float a hair
// off it: 466.82 is 466.8200073), twice when it does not; the answer is the rule's at the reference
// price either way.
TEST(CurrentDataDecisions, TheRuleIsAskedOnceWhenThePriceLiesOnItsTick) {
  struct Case {
    float price;
    int32_t decimals;
    std::vector<int64_t> asked;  // the last: the reference price
  } cases[] = {
      {466.82f, 2, {46682000}},           {7.0f, 2, {700000}},      {1700.5f, 2, {170050000}},
      {69999.99f, 2, {6999999000}},       {2.345f, 3, {234500}},    {0.001f, 3, {100}},
      {2.3456f, 3, {234560, 234600}},     {466.82f, 0, {46682000, 46700000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    TickRuleHandle h;
    h.decimals = c.decimals;
    // The day's own bar: its pre_close is the reference price (no ex-rights record asked).
    const DayRule d = DayRuleFromBar(MrRef{&h, {}}, "sh600000", China(2024, 1, 3, 10),
                                     Bar(c.price, c.price, c.price, China(2024, 1, 3)), true);
    EXPECT_EQ(h.asked, c.asked);
    ASSERT_TRUE(d.ref);
    EXPECT_EQ(*d.ref, c.asked.back());
    EXPECT_EQ(d.rule.upLimit, c.asked.back() * 11 / 10);
  }
}

// A store of minute bars answering as the data center does: the bars of [start, end] (seconds of
// the milliseconds), the last `count` of them when count > 0; a daily request answers `day`.
struct MinuteStore {
  std::vector<DCBarAns> minutes;
  std::string day = Bars({Bar(10.0f, 10.5f, 10.0f, China(2024, 1, 3))});
  std::vector<SnapshotBarAsk> asked;
  SnapshotBarSource fn() {
    return [this](const SnapshotBarAsk& a) -> std::optional<SnapshotBars> {
      asked.push_back(a);
      if (a.unit != 1) return SnapshotBarsOf(day.data(), day.size());
      std::vector<DCBarAns> in;
      for (const DCBarAns& b : minutes)
        if (b.time >= a.startMs / 1000 && b.time <= a.endMs / 1000) in.push_back(b);
      if (a.count > 0 && in.size() > static_cast<size_t>(a.count)) in.erase(in.begin(), in.end() - a.count);
      const std::string bytes = Bars(in);
      return SnapshotBarsOf(bytes.data(), bytes.size());
    };
  }
};

// The first minute bar of the day is kept from one snapshot to the next and used only while the
// store confirms it; the answers are those of a snapshot that keeps nothing, whatever the store
// does between two snapshots.
TEST(CurrentDataDecisions, TheDaysFirstMinuteBarKeptOnlyWhileTheStoreConfirmsIt) {
  ScriptedHandle h;
  MinuteStore store;
  for (int m = 31; m <= 40; ++m) store.minutes.push_back(Bar(10.0f + m, 20.0f + m, 9.0f, China(2024, 1, 3, 9, m)));
  FirstMinuteBars firsts;
  auto check = [&](const char* what, uint32_t t) {
    SCOPED_TRACE(what);
    store.asked.clear();
    const Snapshot kept = CurrentDataOf(MrRef{&h, {}}, "sh600000", t, store.fn(), &firsts);
    const std::vector<SnapshotBarAsk> asked = store.asked;
    const Snapshot plain = CurrentDataOf(MrRef{&h, {}}, "sh600000", t, store.fn());
    // Bit for bit (NaN without a bar).
    EXPECT_EQ(std::memcmp(&kept.day_open, &plain.day_open, sizeof(float)), 0) << kept.day_open;
    EXPECT_EQ(std::memcmp(&kept.last_price, &plain.last_price, sizeof(float)), 0) << kept.last_price;
    return asked;
  };
  auto minuteCounts = [](const std::vector<SnapshotBarAsk>& asked) {
    std::vector<int> out;
    for (const SnapshotBarAsk& a : asked)
      if (a.unit == 1) out.push_back(a.count);
    return out;
  };
  using Counts = std::vector<int>;
  // The first snapshot of the day reads the window whole; the next ones confirm the first bar (the
  // last two bars up to its end: itself alone) and read the last bar.
  EXPECT_EQ(minuteCounts(check("first", China(2024, 1, 3, 9, 33))), Counts{0});
  EXPECT_EQ(minuteCounts(check("next", China(2024, 1, 3, 9, 34))), (Counts{2, 1}));
  // The kept bar's bytes changed, a bar before it added, the kept bar removed: each is seen.
  store.minutes[0].open = 99.0f;
  EXPECT_EQ(minuteCounts(check("its open changed", China(2024, 1, 3, 9, 35))), (Counts{2, 0}));
  store.minutes.insert(store.minutes.begin(), Bar(7.0f, 8.0f, 9.0f, China(2024, 1, 3, 9, 30, 30)));
  EXPECT_EQ(minuteCounts(check("an earlier bar", China(2024, 1, 3, 9, 36))), (Counts{2, 0}));
  store.minutes.erase(store.minutes.begin(), store.minutes.begin() + 2);
  EXPECT_EQ(minuteCounts(check("the kept bar removed", China(2024, 1, 3, 9, 37))), (Counts{2, 0}));
  EXPECT_EQ(minuteCounts(check("confirmed again", China(2024, 1, 3, 9, 38))), (Counts{2, 1}));
  // A snapshot before the kept bar's end, and one of another day, read their window whole.
  EXPECT_EQ(minuteCounts(check("before the kept bar", China(2024, 1, 3, 9, 31))), Counts{0});
  EXPECT_EQ(minuteCounts(check("next day", China(2024, 1, 4, 9, 38))), Counts{0});
  store.minutes.clear();
  EXPECT_EQ(minuteCounts(check("no bar", China(2024, 1, 3, 9, 38))), Counts{0});
  EXPECT_FALSE(firsts.Find("sh600000", uint64_t{China(2024, 1, 3)} * 1000));
}

TEST(CurrentDataDecisions, CodesOfThirtyTwoBytesAreRefusedBeforeAnyCall) {
  ScriptedHandle h;
  BarSource bars;
  const std::string longCode(32, 'a');
  EXPECT_THROW(CurrentDataOf(MrRef{&h, {}}, longCode, China(2024, 1, 3, 10), bars.fn()), std::invalid_argument);
  EXPECT_THROW(SecurityInfoOf(MrRef{&h, {}}, longCode, 0), std::invalid_argument);
  EXPECT_EQ(h.calls, 0);
  EXPECT_TRUE(bars.asked.empty());
  EXPECT_NO_THROW(CurrentDataOf(MrRef{&h, {}}, std::string(31, 'a'), China(2024, 1, 3, 10), bars.fn()));
}

TEST(CurrentDataDecisions, SecTypeCodes) {
  struct Case {
    uint32_t type;
    const char* code;
    int32_t want;
  } cases[] = {
      {17, "SZ000001", 14}, {17, "sz000001", 14}, {17, "sh600000", 13}, {17, "Sh600000", 13}, {17, "bj830799", 17},
      {17, "s", 17},        {100, "sh600000", 224}, {96, "", 224},      {255, "", 224},         {5, "sh600000", 5},
      {0, "", 0},           {16, "", 16},         {31, "", 31},         {32, "", 32},           {47, "", 32},
      {48, "", 48},         {63, "", 48},         {64, "", 64},         {79, "", 64},           {80, "", 80},
      {95, "", 80},
  };
  for (const Case& c : cases) EXPECT_EQ(SecTypeCode(c.type, c.code), c.want) << c.type << " " << c.code;
}

TEST(CurrentDataDecisions, ChinaMidnights) {
  EXPECT_EQ(ChinaMidnightMs(int64_t{China(2024, 1, 3, 23, 59, 59)} * 1000), int64_t{China(2024, 1, 3)} * 1000);
  EXPECT_EQ(ChinaMidnightMs(int64_t{China(2024, 1, 3)} * 1000), int64_t{China(2024, 1, 3)} * 1000);
}

class SampleCurrentData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    spdlog::default_logger()->set_level(spdlog::level::warn);
    OpenSampleRules(&handle_, &noTrading_);
  }
  static void TearDownTestSuite() {
    if (handle_) handle_->Destroy(1);
    handle_ = nullptr;
  }
  MrRef mr() const { return MrRef{handle_, noTrading_}; }
  static IMrHandle* handle_;
  static std::vector<uint64_t> noTrading_;
};
IMrHandle* SampleCurrentData::handle_ = nullptr;
std::vector<uint64_t> SampleCurrentData::noTrading_;

TEST_F(SampleCurrentData, LimitsFromTheSampleRules) {
  struct Case {
    const char* code;
    uint32_t t;
    float preClose;
    float up, down;
    int paused, isSt;
  } cases[] = {
      {"sh600000", China(2024, 1, 3, 10), 7.0f, 7.7f, 6.3f, 0, 0},
      {"sh600000", China(2024, 1, 3, 10), 70000.0f, 77000.0f, 63000.0f, 0, 0},  // past 32 bits
      {"sh600010", China(2024, 1, 3, 10), 5.0f, 5.25f, 4.75f, 0, 1},           // special treatment: 5 %
      {"sh000001", China(2024, 1, 3, 10), 3000.0f, 0.0f, 0.0f, 0, 0},          // an index: no limits
      {"sh600519", China(2023, 3, 15, 10), 1700.0f, NAN, NAN, 1, 0},           // one-day suspension
      {"sz000002", China(2024, 1, 3, 10), 10.0f, NAN, NAN, 1, 0},              // lasting suspension
      {"sz000002", China(2024, 1, 5, 10), 10.0f, 0.0f, 0.0f, 0, 0},            // a day without limits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The day's own bar; on a suspended day an earlier one, whose close is the previous close.
    const uint32_t barDay = ChinaMidnight(c.t) - (c.paused ? 86400 : 0);
    BarSource bars;
    bars.day = Bars({Bar(c.preClose, c.preClose + 1, c.preClose, barDay)});
    const Snapshot s = CurrentDataOf(mr(), c.code, c.t, bars.fn());
    EXPECT_EQ(s.paused, c.paused);
    EXPECT_EQ(s.is_st, c.isSt);
    EXPECT_EQ(s.price_paces, 2);
    if (std::isnan(c.up)) {
      EXPECT_TRUE(std::isnan(s.high_limit) && std::isnan(s.low_limit));
      EXPECT_EQ(s.pre_close, c.preClose + 1);
    } else {
      EXPECT_FLOAT_EQ(s.high_limit, c.up);
      EXPECT_FLOAT_EQ(s.low_limit, c.down);
      EXPECT_EQ(s.pre_close, c.preClose);
    }
  }
}

// The day's previous close and limits whenever asked: before the day's own bar (at 09:30, the
// latest daily bar is the day before's) its close taken through the day's ex-rights records
// (sz300750: 50.28 per 10 on 2024-04-30), the same as from the day's bar later on.
TEST_F(SampleCurrentData, BeforeTheDaysBarItsPreviousCloseAndLimitsAreTheDays) {
  const struct {
    const char* what;
    uint32_t t;
    DCBarAns bar;  // the latest daily bar
    float preClose, up, down;
  } cases[] = {
      {"04-29 09:30: the bar of 04-26", China(2024, 4, 29, 9, 30), Bar(70.0f, 69.60f, 70.84f, China(2024, 4, 26)),
       69.60f, 83.52f, 55.68f},
      {"04-30 09:30: the bar of 04-29", China(2024, 4, 30, 9, 30), Bar(69.0f, 70.86f, 69.60f, China(2024, 4, 29)),
       65.83f, 79.00f, 52.66f},
      {"04-30 13:00: the day's own", China(2024, 4, 30, 13, 0), Bar(66.0f, 66.5f, 65.83f, China(2024, 4, 30)), 65.83f,
       79.00f, 52.66f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BarSource bars;
    bars.day = Bars({c.bar});
    const Snapshot s = CurrentDataOf(mr(), "sz300750", c.t, bars.fn());
    EXPECT_EQ(s.pre_close, c.preClose);
    EXPECT_EQ(s.high_limit, c.up);
    EXPECT_EQ(s.low_limit, c.down);
    EXPECT_EQ(s.price_paces, 2);
  }
}

// On a closed day a stock reads the last trading day before it as its close left it, the day
// GetTradeDate names: that day's minutes to 15:00, its own bar's pre_close and its limits (sh600000
// on Friday 2024-01-05: 112.19, 123.41 / 100.97), on a Saturday and on a Spring Festival holiday
// (02-14: Thursday 02-08's figures); on a trading day before its first minute, the day's own.
TEST_F(SampleCurrentData, OnAClosedDayAStockReadsTheLastTradingDayAsItClosed) {
  const struct {
    uint32_t t;
    uint32_t day;  // the trading day read
  } cases[] = {
      {China(2024, 1, 6, 1), China(2024, 1, 5)},
      {China(2024, 1, 6, 10), China(2024, 1, 5)},
      {China(2024, 1, 7, 23), China(2024, 1, 5)},
      {China(2024, 2, 14, 10), China(2024, 2, 8)},
      {China(2024, 1, 5, 22), China(2024, 1, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    BarSource bars;
    bars.day = Bars({Bar(112.87f, 111.63f, 112.19f, c.day)});
    bars.minutes = Bars({Bar(112.87f, 112.5f, 112.19f), Bar(112.5f, 111.63f, 112.5f)});
    const Snapshot s = CurrentDataOf(mr(), "sh600000", c.t, bars.fn());
    EXPECT_EQ(s.last_price, 111.63f);
    EXPECT_EQ(s.day_open, 112.87f);
    EXPECT_EQ(s.pre_close, 112.19f);
    EXPECT_EQ(s.high_limit, 123.41f);
    EXPECT_EQ(s.low_limit, 100.97f);
    EXPECT_EQ(s.paused, 0);
    // The minutes of that day to its close; its daily bar and the bars before it.
    const uint64_t dayMs = uint64_t{c.day} * 1000;
    ASSERT_GE(bars.asked.size(), 2u);
    EXPECT_EQ(bars.asked.front().startMs, dayMs);
    EXPECT_EQ(bars.asked.front().endMs,
              ChinaMidnight(c.t) == c.day ? uint64_t{c.t} * 1000 : dayMs + 54000000);
    EXPECT_EQ(bars.asked.back().endMs, dayMs + 86400000);
  }
}

// On a closed day a code reads its last trading day to the end of its own last day session that
// day: a bond future's 15:15 (zjTF2403 on the Mid-Autumn Festival 2023-09-29: 09-28's close at
// 15:15, not its 15:00 minute), an index future's 15:15 before its rule of 2016 and 15:00 after
// it, a stock's and a day-only commodity's 15:00.
TEST_F(SampleCurrentData, OnAClosedDayACodeReadsItsLastTradingDayToItsOwnClose) {
  const struct {
    const char* code;
    uint32_t t;
    int32_t last;  // the trading day read
    uint32_t end;  // its close, seconds after its 00:00
  } cases[] = {
      {"zjTF2403", China(2023, 9, 29, 10), 20230928, 15 * 3600 + 15 * 60},
      {"zjT2403", China(2023, 9, 30, 10), 20230928, 15 * 3600 + 15 * 60},
      {"zjIF1512", China(2015, 10, 3, 10), 20150930, 15 * 3600 + 15 * 60},
      {"zjIF2403", China(2023, 9, 29, 10), 20230928, 15 * 3600},
      {"sh600000", China(2023, 9, 29, 10), 20230928, 15 * 3600},
      {"sqwr2401", China(2023, 9, 29, 10), 20230928, 15 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    BarSource bars;
    const uint32_t day = static_cast<uint32_t>(plat::ChinaMidnight(c.last));
    bars.day = Bars({Bar(102.5f, 102.78f, 102.6f, day)});
    bars.minutes = Bars({Bar(102.5f, 102.80f, 102.6f, day + 15 * 3600), Bar(102.80f, 102.78f, 102.80f, day + c.end)});
    const Snapshot s = CurrentDataOf(mr(), c.code, c.t, bars.fn());
    EXPECT_EQ(s.last_price, 102.78f);
    ASSERT_FALSE(bars.asked.empty());
    EXPECT_EQ(bars.asked.front().unit, 1);
    EXPECT_EQ(bars.asked.front().startMs, uint64_t{day} * 1000);
    EXPECT_EQ(bars.asked.front().endMs, (uint64_t{day} + c.end) * 1000);
  }
}

// A futures contract without a night session reads its day's minute bars from the first minute of
// its own day session on (09:00, an index or bond future's 09:30, or 09:15 before the rule of
// 2016 and 2020): at the end of that minute and fourteen minutes later its newest minute is
// last_price and its first day_open. Every day-only product of the sample rules, and one with a
// night session (rebar) beside them.
TEST_F(SampleCurrentData, AFuturesDayReadsItsMinutesFromItsOwnDaySession) {
  const struct {
    const char* code;
    int32_t day;
    int hh, mm;  // the start of its day session
  } cases[] = {
      {"sqwr1905", 20190315, 9, 0},  {"zsAP905", 20190315, 9, 0},   {"sqwr2405", 20240104, 9, 0},
      {"zsAP405", 20240104, 9, 0},   {"dsjd2405", 20240104, 9, 0},  {"gqsi2405", 20240104, 9, 0},
      {"gqlc2405", 20240104, 9, 0},  {"zjIF2401", 20240104, 9, 30}, {"zjIH2401", 20240104, 9, 30},
      {"zjIC2401", 20240104, 9, 30}, {"zjIM2401", 20240104, 9, 30}, {"zjT2403", 20240104, 9, 30},
      {"zjTF2403", 20240104, 9, 30}, {"zjT1906", 20190315, 9, 15},  {"zjIF1506", 20150105, 9, 15},
      {"sqrb1905", 20190315, 9, 0},  {"sqrb2405", 20240104, 9, 0},
  };
  for (const auto& c : cases) {
    for (const int after : {1, 14}) {
      SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.day) + " +" +
                   std::to_string(after));
      const uint32_t t = China(c.day / 10000, c.day / 100 % 100, c.day % 100, c.hh, c.mm + after);
      BarSource bars;
      bars.minutes =
          Bars({Bar(3006.0f, 3004.0f, 3000.0f, t - 60 * static_cast<uint32_t>(after - 1)),
                Bar(3004.0f, 3006.0f, 3004.0f, t)});
      bars.day = Bars({Bar(3000.0f, 3000.0f, 3000.0f, ChinaMidnight(t) - 86400)});
      const Snapshot s = CurrentDataOf(mr(), c.code, t, bars.fn());
      EXPECT_EQ(s.last_price, 3006.0f);
      EXPECT_EQ(s.day_open, 3006.0f);
      ASSERT_FALSE(bars.asked.empty());
      EXPECT_EQ(bars.asked.front().unit, 1);
      EXPECT_EQ(bars.asked.front().endMs, uint64_t{t} * 1000);
    }
  }
}

// A security the market rules list under no price rule: limits 0 and no price decimals, as a
// zero-filled rule gives them; its previous close all the same.
TEST(CurrentDataWithoutARule, LimitsAreZero) {
  const dayfactstest::TableRules rules;
  ASSERT_NE(rules.handle(), nullptr);
  BarSource bars;
  bars.day = Bars({Bar(10.0f, 10.5f, 10.0f, China(2024, 1, 3))});
  const Snapshot s =
      CurrentDataOf(MrRef{rules.handle(), {}}, dayfactstest::kWithoutRule, China(2024, 1, 3, 10), bars.fn());
  EXPECT_EQ(s.paused, 0);
  EXPECT_EQ(s.pre_close, 10.0f);
  EXPECT_EQ(s.high_limit, 0.0f);
  EXPECT_EQ(s.low_limit, 0.0f);
  EXPECT_EQ(s.price_paces, 0);
}

TEST_F(SampleCurrentData, UnavailableBeforeListingAndAfterDelisting) {
  // The name is the one in force at t: none yet before the listing.
  struct Case {
    const char* code;
    uint32_t t;
    const char* name;
  } cases[] = {{"sh688001", China(2019, 7, 1, 10), ""},
               {"sh688001", China(2019, 7, 21, 23, 59, 59), ""},
               {"sh600087", China(2015, 1, 5, 10), "样运退"}};
  for (auto [code, t, name] : cases) {
    SCOPED_TRACE(code);
    BarSource bars;
    const Snapshot s = CurrentDataOf(mr(), code, t, bars.fn());
    EXPECT_TRUE(bars.asked.empty());
    EXPECT_EQ(s.paused, 1);
    EXPECT_EQ(s.price_paces, 2);
    EXPECT_TRUE(std::isnan(s.last_price) && std::isnan(s.pre_close) && std::isnan(s.high_limit));
    EXPECT_EQ(s.name, name);
  }
}

TEST_F(SampleCurrentData, SecurityDescriptions) {
  struct Case {
    const char* code;
    const char* name;
    int32_t start, end, type;
  } cases[] = {
      {"sh600000", "样本银行", 19991110, 0, 16},
      {"sh600087", "样运退", 19970627, 20140605, 16},
      {"sh000001", "上证指数", 19901219, 0, 64},
      {"sh510300", "样本300ETF", 20120528, 0, 48},
      {"sh999999", "", 0, 0, -1},  // not in the data: no error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const SecurityDescription d = SecurityInfoOf(mr(), c.code, 0);
    EXPECT_EQ(d.display_name, c.name);
    EXPECT_EQ(d.start_date, c.start);
    EXPECT_EQ(d.end_date, c.end);
    if (c.type >= 0) {
      EXPECT_EQ(d.sec_type, c.type);
    }
    EXPECT_EQ(d.code, c.code);
  }
}

}  // namespace
