// The order rows of the signal-driven batches and the sampled lists of orderBarSignal, as
// functions of their inputs (a container with filled bar times, which Python cannot build).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SignalBatches.h"

namespace {

// Calls the batch builders with small hand-made containers and compares whole results, so the
// order of the rows counts as much as their content. Rows turns an OrderRows into tuples that
// EXPECT_EQ can compare, and Ms writes a time as the decimal text those rows hold. The later cases
// fill bar columns and signal blocks by hand and check how steps, addresses and field widths
// follow from them.
constexpr int64_t kDay = 1704124800000;  // 2024-01-02 00:00 China time, ms
constexpr int64_t k15 = 54000000;

using Row = std::tuple<std::string, std::string, std::string>;

// Reads three columns with one index, so codes and sides must be at least as long as times. A row
// whose code and side are both empty is a day marker.
std::vector<Row> Rows(const tl::OrderRows& r) {
  std::vector<Row> out;
  for (size_t i = 0; i < r.times.size(); ++i) out.emplace_back(r.times[i], r.codes[i], r.sides[i]);
  return out;
}

std::string Ms(int64_t t) { return std::to_string(t); }

TEST(SignalBatchesTest, DealSingleMarksTheDayThenItsOrders) {
  tl::GPUBarData bars;
  bars.stocks = {"sh600000", "sz000001"};
  bars.max_size = 3;
  const int64_t t931 = kDay + 34260000;
  bars.times_arr = {{kDay, t931, t931 + 60000}, {t931}};
  // Security 0: 2 at 9:31, 7 (no direction) at 9:32; security 1: 0 at 9:31 (no order).
  const std::vector<double> signals = {1, 2, 7, 0, 0, 0};
  // Signals lie security by security, max_size apart, so index 3 is the first step of sz000001. A
  // 2 gives side "1" and a 1 gives side "0". 34260 seconds after midnight is 9:31; the midnight
  // bar's signal 1 gives no row here, but does in the next call, whose list holds 0.
  EXPECT_EQ(Rows(tl::DealSingleRows({20240102}, "1m", {34260, 60}, bars, signals)),
            (std::vector<Row>{{Ms(kDay + k15), "", ""}, {Ms(t931), "sh600000", "1"}}));
  // Daily bars stamped at midnight: the order is sent at the day's 15:00.
  EXPECT_EQ(Rows(tl::DealSingleRows({20240102}, "day", {0}, bars, signals)),
            (std::vector<Row>{{Ms(kDay + k15), "", ""}, {Ms(kDay + k15), "sh600000", "0"}}));
  // A container of the loaders has no bar times: the day markers alone.
  tl::GPUBarData loaded;
  loaded.stocks = {"sh600000"};
  loaded.max_size = 3;
  // Two days give two markers 86400000 ms apart; the three signals of 1 give no order.
  EXPECT_EQ(Rows(tl::DealSingleRows({20240102, 20240103}, "1m", {34260}, loaded, {1, 1, 1})),
            (std::vector<Row>{{Ms(kDay + k15), "", ""}, {Ms(kDay + 86400000 + k15), "", ""}}));
}

TEST(SignalBatchesTest, DealCpuPutsEachMarkerAfterItsDaysOrders) {
  const int64_t between = kDay + k15 + 3600000;  // 16:00 of day 1
  const int64_t atClose = kDay + k15;
  // An order at exactly 15:00 still precedes its day's marker, while one at 16:00 follows it and
  // precedes the next day's. The 2 becomes side "1"; both 1 and -1 become "0".
  EXPECT_EQ(Rows(tl::DealCpuRows({20240102, 20240103}, {atClose, between, kDay + 86400000},
                                 {"a", "b", "c"}, {2, 1, -1})),
            (std::vector<Row>{{Ms(atClose), "a", "1"},
                              {Ms(kDay + k15), "", ""},
                              {Ms(between), "b", "0"},
                              {Ms(kDay + 86400000 + k15), "c", "0"},  // midnight: that day's 15:00
                              {Ms(kDay + 86400000 + k15), "", ""}}));
  // Without days there is no marker, yet the order stays. One millisecond past midnight is no
  // longer midnight, so the time is kept as it is.
  EXPECT_EQ(Rows(tl::DealCpuRows({}, {kDay + 1}, {"a"}, {0})), (std::vector<Row>{{Ms(kDay + 1), "a", "0"}}));
}

TEST(SignalBatchesTest, ItemsAreBoundedCopies) {
  tl::OrderRows rows;
  rows.Add(kDay, "sh600000", "1");
  // Five characters more than the 65-byte field holds. The check below must pass the length, since
  // reading up to a terminator would run into the next field.
  const std::string longId(70, 's');
  const auto items = tl::PackOrderRows(rows, longId, "bt", "1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::string(items[0].strategyId, 65), std::string(65, 's'));  // full width, no terminator
  EXPECT_EQ(items[0].backtestId[0], 'b');
  EXPECT_EQ(std::string(items[0].orderQty), "200");
  EXPECT_EQ(std::string(items[0].orderWtlb), "2");
  EXPECT_EQ(std::string(items[0].marketType), "1");
  EXPECT_EQ(std::string(items[0].orderSide), "1");
  EXPECT_EQ(std::string(items[0].secCd), "sh600000");
  EXPECT_EQ(std::string(items[0].orderTime), Ms(kDay));
  EXPECT_EQ(items[0].field249[0], 0);
}

TEST(SignalBatchesTest, SamplingTakesEachSecuritysOwnSteps) {
  tl::GPUBarData bars;
  bars.stocks = {"sh600000", "sz000001", "sz000002"};
  bars.count = {12, 3, 0};
  bars.max_size = 12;
  std::vector<uint32_t> times0(12), times1(3);
  std::vector<float> closes0(12), closes1(3);
  for (int i = 0; i < 12; ++i) {
    times0[i] = 1000 + i;
    closes0[i] = 10 + i;
  }
  for (int i = 0; i < 3; ++i) {
    times1[i] = 2000 + i;
    closes1[i] = 20 + i;
  }
  // The container holds plain integers, not pointers, so the vectors must stay alive and keep
  // their size until sampling is done. The security without bars has address 0.
  auto addr = [](const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); };
  bars.time_ptr = {addr(times0.data()), addr(times1.data()), 0};
  bars.cpu_close_ptr = {addr(closes0.data()), addr(closes1.data()), 0};
  // d = 3 steps; one name block then the signal block, 3 securities x 3 steps each.
  std::vector<float> matrix(2 * 9, 0);
  for (int k = 0; k < 9; ++k) matrix[9 + k] = static_cast<float>(100 + k);
  // Each security gives its bar count divided by 5, rounded up: 12, 3 and 0 bars give 3, 1 and 0
  // samples. Step k reads bar 5k + 4, so bars 4 and 9 give prices 14 and 19. The lists are joined
  // without padding, but the matrix is padded: sz000001 starts at signal 3, hence 103. Times go
  // from seconds to milliseconds.
  const tl::SampledLists l = tl::SampleSignals(bars, matrix.data(), matrix.size(), 5, 1);
  EXPECT_EQ(l.counts, (std::vector<int32_t>{3, 1, 0}));
  EXPECT_EQ(l.maxCount, 3);
  EXPECT_EQ(l.signals, (std::vector<float>{100, 101, 102, 103}));
  EXPECT_EQ(l.prices, (std::vector<float>{14, 19, 21, 22}));  // step 2 is bar 11; the short one holds at its last bar
  EXPECT_EQ(l.times, (std::vector<int64_t>{1004000, 1009000, 1011000, 2002000}));
  EXPECT_THROW(tl::SampleSignals(bars, matrix.data(), matrix.size(), 0, 1), std::invalid_argument);
  // One float short of the 2 x 9 = 18 that two blocks need.
  EXPECT_THROW(tl::SampleSignals(bars, matrix.data(), matrix.size() - 1, 5, 1), std::invalid_argument);
}

TEST(SignalBatchesTest, LiteItemsCarryTheContainersAddresses) {
  tl::GPUBarData bars;
  bars.stocks = {"sh600000", "sz000001"};
  bars.count = {2, 1};
  bars.max_size = 2;
  bars.cpu_close = {0x100, 0x200};
  bars.times_arr = {{1, 2}};
  std::vector<float> signals(4);
  const auto items = tl::PackLiteItems(bars, signals.data(), "bt");
  ASSERT_EQ(items.size(), 2u);
  // Two steps of 4-byte floats separate the securities, by max_size and not by each one's own bar
  // count.
  EXPECT_EQ(items[1].signalsAddr - items[0].signalsAddr, 8);
  // Unary plus passes a copy of the field, because EXPECT_EQ takes references and those cannot
  // bind to a packed member. Only the first security has bar times, so the second one's address is
  // 0.
  EXPECT_EQ(+items[0].barTimesAddr, static_cast<int64_t>(reinterpret_cast<uintptr_t>(bars.times_arr[0].data())));
  EXPECT_EQ(+items[1].barTimesAddr, 0);
  EXPECT_EQ(+items[1].closesAddr, 0x200);
  EXPECT_EQ(+items[0].orderQty, 200);
  EXPECT_EQ(+items[0].field126, 1);
  EXPECT_EQ((std::vector<int32_t>{items[0].dayCount, items[1].barCount}), (std::vector<int32_t>{0, 1}));
}

}  // namespace
