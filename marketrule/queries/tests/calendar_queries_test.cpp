// Trading-calendar queries over the sample kit's calendar (1990-01-01 to 2027-12-31, weekends and
// holidays listed), through the instance and the handle. Every time is built in China time, so
// the answers hold under any TZ.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "marketrule/loaders/tests/file_loader_support.h"
#include "marketrule/queries/mr_calendar.h"
#include "platform/china_time.h"

namespace {

using mrfile::Clear;
using mrfile::Loaded;

uint32_t At(int32_t ymd, int hour = 0, int minute = 0) {
  return static_cast<uint32_t>(plat::ChinaMidnight(ymd) + hour * 3600 + minute * 60);
}

class MrCalendarQueries : public testing::Test {
 protected:
  static void SetUpTestSuite() { kit_ = new Loaded(mrfile::KitRuleDir(), {1, 3, 4, 20}); }
  static void TearDownTestSuite() {
    delete kit_;
    kit_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(kit_->inst, nullptr);
    ASSERT_EQ(kit_->err.code, 0) << kit_->err.msg;
  }
  CMRInstance& inst() { return *kit_->inst; }
  IMrHandle* h() { return kit_->h; }
  MRERRINF err{};
  static Loaded* kit_;
};
Loaded* MrCalendarQueries::kit_ = nullptr;

TEST_F(MrCalendarQueries, IsTradeDayTable) {
  struct Case {
    int32_t date;
    int32_t answer;
  };
  const Case cases[] = {
      {19900101, 0},  {19900102, 1},  {19891231, -1}, {20240101, 0},  {20240102, 1},
      {20240106, 0},  {20240107, 0},  {20240209, 0},  {20240218, 0},  {20240219, 1},
      {20240930, 1},  {20241001, 0},  {20241007, 0},  {20241008, 1},  {20240229, 1},
      {20271231, 1},  {20271226, 0},  {20280101, -1}, {20280103, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(inst().IsTradeDay(Clear(&err), At(c.date, 10)), c.answer);
    EXPECT_EQ(inst().IsTradeDay(Clear(&err), At(c.date)), c.answer);  // China midnight
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(IsTradeDate(inst(), static_cast<uint32_t>(c.date)), c.answer);
  }
  // The day turns at China midnight, not at the machine's.
  EXPECT_EQ(inst().IsTradeDay(Clear(&err), At(20240106) - 1), 1);  // Friday 23:59:59
  EXPECT_EQ(inst().IsTradeDay(Clear(&err), At(20240106)), 0);
  // Time 0 is now.
  {
    MrScopedNow now(At(20240108, 9, 30));
    EXPECT_EQ(inst().IsTradeDay(Clear(&err), 0), 1);
  }
  {
    MrScopedNow now(At(20240107, 23, 59));
    EXPECT_EQ(h()->IsTradeDay(Clear(&err), 0), 0);
  }
}

TEST_F(MrCalendarQueries, GetCurTradeDay) {
  struct Case {
    int64_t now;
    int32_t answer;
  };
  const Case cases[] = {
      {At(20240107, 12), 20240105},       // Sunday: the Friday before
      {At(20240108) - 1, 20240105},       // Sunday 23:59:59 China time
      {At(20240108), 20240108},           // Monday 00:00 China time
      {At(20240217, 9), 20240208},        // inside the Spring Festival break
      {At(20300101), 20271231},           // after the calendar: its last trading day
      {At(19900101, 12), 0},              // the first day is no trading day, none before it
      {plat::ChinaMidnight(19850101), 0}, // before the calendar
  };
  for (const Case& c : cases) {
    MrScopedNow now(c.now);
    EXPECT_EQ(inst().GetCurTradeDay(Clear(&err)), c.answer) << c.now;
  }
}

TEST_F(MrCalendarQueries, NextAndPreviousTradeDays) {
  int32_t out[8] = {};
  EXPECT_EQ(inst().GetNeextTradeDays(Clear(&err), At(20240105, 15), out, 1), 1);  // Friday
  EXPECT_EQ(out[0], 20240108);
  EXPECT_EQ(inst().GetNeextTradeDays(Clear(&err), At(20240208), out, 3), 3);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{20240219, 20240220, 20240221}));
  EXPECT_EQ(inst().GetNeextTradeDays(Clear(&err), At(20271229), out, 8), 2);  // the table ends
  EXPECT_EQ(std::vector<int32_t>(out, out + 2), (std::vector<int32_t>{20271230, 20271231}));
  EXPECT_EQ(inst().GetNeextTradeDays(Clear(&err), At(20280105), out, 8), 0);  // outside
  EXPECT_EQ(inst().GetNeextTradeDays(Clear(&err), At(20240105), out, 0), 0);
  EXPECT_EQ(inst().GetNeextTradeDays(Clear(&err), 0, out, 8), 0);  // 1970: not now, outside

  EXPECT_EQ(h()->GetPrevTradeDays(Clear(&err), At(20240219), out, 3), 3);  // most recent first
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{20240208, 20240207, 20240206}));
  EXPECT_EQ(inst().GetPrevTradeDays(Clear(&err), At(19900104), out, 8), 2);  // stops at the first item
  EXPECT_EQ(std::vector<int32_t>(out, out + 2), (std::vector<int32_t>{19900103, 19900102}));
  EXPECT_EQ(inst().GetPrevTradeDays(Clear(&err), At(19891231), out, 8), 0);
  EXPECT_EQ(err.code, 0);
}

TEST_F(MrCalendarQueries, HelpersOfOtherQueries) {
  EXPECT_EQ(CountTradeDays(inst(), At(20240101), At(20240110, 15)), 7);
  EXPECT_EQ(CountTradeDays(inst(), At(20240110), At(20240101)), 0);
  EXPECT_EQ(CountTradeDays(inst(), At(20240102), At(20240102)), 1);
  EXPECT_EQ(CountTradeDays(inst(), At(19891231), At(20240101)), -1);
  // A count that stops at `most`, and answers the same below it.
  EXPECT_EQ(CountTradeDays(inst(), At(20240101), At(20240110, 15), 3), 3);
  EXPECT_EQ(CountTradeDays(inst(), At(20240101), At(20240110, 15), 7), 7);
  EXPECT_EQ(CountTradeDays(inst(), At(20240101), At(20240110, 15), 8), 7);
  EXPECT_EQ(CountTradeDays(inst(), At(19891231), At(20240101), 3), -1);
  EXPECT_EQ(NeextTradeDay(inst(), At(20240105)), 20240108);
  EXPECT_EQ(NeextTradeDay(inst(), At(20271231)), 0);
  EXPECT_EQ(LatestTradeDay(inst(), At(20240107)), 20240105);
  EXPECT_EQ(LatestTradeDay(inst(), At(20240108)), 20240108);
  EXPECT_EQ(LatestTradeDate(inst(), 20350101), 20271231);
  EXPECT_EQ(TradeDayIndex(inst(), At(19900101)), 0);
  EXPECT_EQ(TradeDayIndex(inst(), At(20280101)), -1);
  EXPECT_EQ(DateOfTime(At(20240229, 23, 59)), 20240229);
  EXPECT_EQ(DateToTime(20240229), At(20240229));
  EXPECT_EQ(DateOfTimeText(At(20240301)), 20240301);
  MrScopedNow now(At(20240315, 8));
  EXPECT_EQ(TodayYmd(), 20240315);
  EXPECT_EQ(DateOfTimeText(0), 20240315);
}

TEST_F(MrCalendarQueries, TradeDaysOfARange) {
  int32_t out[16] = {};
  const std::vector<int32_t> jan = {20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110};
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), nullptr, 0, 20240101, 20240110, out, 16), 7);
  EXPECT_EQ(std::vector<int32_t>(out, out + 7), jan);
  EXPECT_EQ(err.code, 0);
  // Exactly enough room, through the handle too.
  EXPECT_EQ(h()->GetTradeDays(Clear(&err), nullptr, 0, 20240101, 20240110, out, 7), 7);
  EXPECT_EQ(std::vector<int32_t>(out, out + 7), jan);
  EXPECT_EQ(inst().GetNoTradeDays(Clear(&err), "", 0, 20240101, 20240110, out, 16), 3);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{20240101, 20240106, 20240107}));
  // Both ends included when they are trading days; a one-day range.
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), nullptr, 0, 20240102, 20240102, out, 1), 1);
  EXPECT_EQ(out[0], 20240102);
  // A code of two characters selects without a security.
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), "sh", 2, 20240101, 20240110, out, 16), 7);
  // end 0 is today.
  MrScopedNow now(At(20240115, 10));
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), nullptr, 0, 20240110, 0, out, 16), 4);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{20240110, 20240111, 20240112, 20240115}));
}

TEST_F(MrCalendarQueries, AllNonTradingDaysUntilToday) {
  std::vector<int32_t> listed;
  std::ifstream in(mrfile::KitRuleDir() + "/notrade_day.txt");
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 8 && std::stoi(line.substr(0, 8)) <= 20240115) listed.push_back(std::stoi(line.substr(0, 8)));
  MrScopedNow now(At(20240115, 10));
  std::vector<int32_t> out(10000);
  int32_t n = inst().GetNoTradeDays(Clear(&err), nullptr, 0, 0, 0, out.data(), 10000);
  ASSERT_EQ(n, static_cast<int32_t>(listed.size()));
  out.resize(n);
  EXPECT_EQ(out, listed);
}

// Errors answer -1 with a negative code (the capacity stays in the text) and never write past the
// buffer.
TEST_F(MrCalendarQueries, RangeAndBufferErrors) {
  struct Case {
    uint32_t start, end;
    int32_t capacity;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {20240110, 20240101, 16, -1, "end:(20240101) should be greater than start:(20240110)"},
      {20240101, 20240110, 0, -400, "incoming buffer should be greater than 0 :(0)"},
      {20240101, 20240110, -5, -400, "incoming buffer should be greater than 0 :(4294967291)"},
      {20240101, 20240110, 6, -400, "incoming buffer not enough(6)"},
      {20271220, 20280105, 16, -1, "calendar ends at 20271231, before the end of the range 20280105"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<int32_t> out(17, -7);
    int32_t cap = c.capacity;
    EXPECT_EQ(inst().GetTradeDays(Clear(&err), nullptr, 0, static_cast<int32_t>(c.start), static_cast<int32_t>(c.end),
                                  out.data(), cap),
              -1);
    EXPECT_EQ(err.code, c.code);
    EXPECT_STREQ(err.msg, c.message);
    if (cap >= 0) {
      EXPECT_EQ(out[static_cast<size_t>(cap)], -7);
    }
  }
  // The calendar ends first: the dates found stay in the buffer.
  int32_t out[16] = {};
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), nullptr, 0, 20271227, 20280105, out, 16), -1);
  EXPECT_EQ(std::vector<int32_t>(out, out + 5),
            (std::vector<int32_t>{20271227, 20271228, 20271229, 20271230, 20271231}));
  // A calendar that ends before today with end 0.
  MrScopedNow now(At(20300101));
  EXPECT_EQ(inst().GetNoTradeDays(Clear(&err), nullptr, 0, 20271201, 0, out, 16), -1);
  EXPECT_EQ(err.code, -1);
  // start after end of 0 is fine.
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), nullptr, 0, 20271231, 20271231, out, 1), 1);
}

// With a security (three characters or more within codeLen) every in-range day needs room before
// it is tested, and the status seam decides suspended days. Until status history is loaded the
// status query fails for every code, which the selection forgives: all trading days are listed.
TEST_F(MrCalendarQueries, SecurityForms) {
  int32_t out[16] = {};
  // 2024-01-01 .. 2024-01-07: four trading days, then the weekend.
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), "sh600000", 8, 20240101, 20240107, out, 4), -1);
  EXPECT_EQ(err.code, -400);
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), "sh600000", 8, 20240101, 20240107, out, 16), 6 - 2);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{20240102, 20240103, 20240104, 20240105}));
  EXPECT_EQ(inst().GetNoTradeDays(Clear(&err), "sh600000", 8, 20240101, 20240107, out, 16), 3);
  EXPECT_EQ(err.code, 0);
  // The length decides, not the terminator: two characters of a longer text are no security.
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), "sh600000", 2, 20240101, 20240107, out, 4), 4);
  EXPECT_EQ(err.code, 0);
  // A text shorter than its length is cut at its terminator.
  EXPECT_EQ(inst().GetTradeDays(Clear(&err), "sh\0xxxxx", 8, 20240101, 20240107, out, 4), 4);
}

TEST(MrCalendarNoData, AnswersWithoutCalendarOrInitialisation) {
  MRERRINF err;
  int32_t out[4];
  {
    CMRInstance bare;
    EXPECT_EQ(bare.IsTradeDay(Clear(&err), At(20240102)), 0);
    EXPECT_EQ(err.code, -1);
    EXPECT_STREQ(err.msg, "Handle Not Init Success");
    EXPECT_EQ(bare.GetTradeDays(Clear(&err), nullptr, 0, 20240101, 20240110, out, 4), 0);
    EXPECT_STREQ(err.msg, "Handle Not Init Success");
  }
  Loaded l(mrfile::KitRuleDir(), {1});
  ASSERT_NE(l.inst, nullptr);
  ASSERT_EQ(l.inst->m_ppTradeDay, nullptr);
  EXPECT_EQ(l.inst->IsTradeDay(Clear(&err), At(20240102)), -1);
  EXPECT_EQ(l.inst->GetCurTradeDay(Clear(&err)), 0);
  EXPECT_EQ(l.inst->GetNeextTradeDays(Clear(&err), At(20240102), out, 4), 0);
  EXPECT_EQ(l.inst->GetPrevTradeDays(Clear(&err), At(20240102), out, 4), 0);
  EXPECT_EQ(CountTradeDays(*l.inst, At(20240102), At(20240103)), -1);
  EXPECT_EQ(l.inst->GetTradeDays(Clear(&err), nullptr, 0, 20240101, 20240110, out, 4), -1);
  EXPECT_EQ(err.code, -1);
  EXPECT_STREQ(err.msg, "no tradingday data");

  // An empty calendar table: no search reads an item.
  ASSERT_TRUE(l.inst->AllocTable(Clear(&err), &l.inst->m_ppTradeDay, "m_ppTradeDay", 0, sizeof(TradeDayItem)));
  EXPECT_EQ(l.inst->IsTradeDay(Clear(&err), At(20240102)), -1);
  EXPECT_EQ(l.inst->GetCurTradeDay(Clear(&err)), 0);
  EXPECT_EQ(l.inst->GetTradeDays(Clear(&err), nullptr, 0, 20240101, 20240110, out, 4), -1);
  EXPECT_EQ(err.code, -1);
}

}  // namespace
