// The trading-calendar file and the delisting list.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "marketrule/core/tests/test_support.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/tests/file_loader_support.h"
#include "marketrule/queries/mr_calendar.h"

namespace {

using mrfile::CaseDir;
using mrfile::Clear;
using mrfile::Loaded;
using mrfile::RunLoader;

// The calendar as {date -> flag}, checked to be gapless and ascending from 1990-01-01.
std::map<int32_t, char> Calendar(const CMRInstance& inst) {
  std::map<int32_t, char> days;
  int32_t expect = 19900101;
  for (uint64_t i = 0; i < TradeDayCount(inst); ++i) {
    const TradeDayItem* item = TradeDayAt(inst, i);
    int32_t d = item->date;
    EXPECT_EQ(d, expect) << "item " << i;
    expect = AddDays(d, 1);
    days[d] = item->flag;
  }
  return days;
}

std::set<int32_t> NonTrading(const std::map<int32_t, char>& cal) {
  std::set<int32_t> s;
  for (auto [d, f] : cal)
    if (f == '0') s.insert(d);
  return s;
}

TEST(MrCalendarFile, DateArithmetic) {
  EXPECT_EQ(DaysBetween(19900101, 20241231) + 1, 12784);
  EXPECT_EQ(DaysBetween(19900101, 20301231) + 1, 14975);
  EXPECT_EQ(DaysBetween(20240301, 20240228), -2);
  EXPECT_EQ(AddDays(20240228, 1), 20240229);
  EXPECT_EQ(AddDays(20230228, 1), 20230301);
  EXPECT_EQ(AddDays(20241231, 1), 20250101);
  EXPECT_EQ(AddDays(20000101, -1), 19991231);
  EXPECT_TRUE(IsValidYmd(20240229));
  EXPECT_FALSE(IsValidYmd(20230229));
  EXPECT_FALSE(IsValidYmd(20241301));
  EXPECT_FALSE(IsValidYmd(2024));
}

TEST(MrCalendarFile, WellFormedFiles) {
  Loaded ref(CaseDir("min"), {20});
  ASSERT_EQ(ref.err.code, 0) << ref.err.msg;
  const auto minCal = Calendar(*ref.inst);
  ASSERT_EQ(minCal.size(), 12784u);
  EXPECT_EQ(minCal.at(20240101), '0');
  EXPECT_EQ(minCal.at(20240102), '1');
  EXPECT_EQ(minCal.at(20231230), '1');  // before 2024 only the listed days are holidays
  EXPECT_EQ(minCal.at(20241231), '1');

  for (const char* same : {"calendar_crlf", "calendar_no_final_newline"}) {
    SCOPED_TRACE(same);
    Loaded l(CaseDir(same), {20});
    ASSERT_EQ(l.err.code, 0) << l.err.msg;
    EXPECT_EQ(Calendar(*l.inst), minCal);
  }
  {
    Loaded l(CaseDir("calendar_single_day"), {20});
    auto cal = Calendar(*l.inst);
    EXPECT_EQ(cal.size(), 12784u);
    EXPECT_EQ(NonTrading(cal), std::set<int32_t>{20240101});
  }
  {
    Loaded l(CaseDir("calendar_first_day"), {20});
    auto cal = Calendar(*l.inst);
    EXPECT_EQ(cal.size(), 365u);
    EXPECT_EQ(cal.begin()->second, '0');
    EXPECT_EQ(cal.rbegin()->first, 19901231);
  }
  {
    Loaded l(CaseDir("calendar_short_lines"), {20});
    auto cal = Calendar(*l.inst);
    EXPECT_EQ(cal.size(), 12784u);
    EXPECT_EQ(NonTrading(cal), (std::set<int32_t>{20240101, 20240106, 20240107, 20240113, 20240114}));
  }
}

TEST(MrCalendarFile, PrintsCountAndEndsWithTheLastLine) {
  mrtest::TempDir dir;
  std::string path = dir.sub("notrade_day.txt");
  // The last line fixes the end year, not the largest date; two listed days in a row have no
  // trading day between them.
  std::ofstream(path) << "20220103\n20220104\n20230102\n";
  Loaded l(CaseDir("min"), {});
  MRERRINF err;
  testing::internal::CaptureStdout();
  RunLoader(LoadNoTradeDay, *l.inst, Clear(&err), path);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.code, 0) << err.msg;
  const int64_t n = DaysBetween(19900101, 20231231) + 1;
  EXPECT_NE(out.find("load calendar count:" + std::to_string(n) + "\n"), std::string::npos) << out;
  auto cal = Calendar(*l.inst);
  EXPECT_EQ(static_cast<int64_t>(cal.size()), n);
  EXPECT_EQ(NonTrading(cal), (std::set<int32_t>{20220103, 20220104, 20230102}));
}

TEST(MrCalendarFile, RefusedFiles) {
  struct Case {
    const char* dir;
    const char* prefix;  // message begins with it; "%s" is the path
  };
  const Case cases[] = {
      {"calendar_missing", "交易日历文件打开失败(%s)"},
      {"calendar_bad_date", "非交易日文件日期无效(%s): 第2行 \"2024-1-6\""},
      {"calendar_unsorted", "非交易日文件日期未按升序排列(%s): 第2行"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Loaded l(CaseDir("min"), {});
    std::string path = CaseDir(c.dir) + "/notrade_day.txt";
    MRERRINF err;
    RunLoader(LoadNoTradeDay, *l.inst, Clear(&err), path);
    EXPECT_EQ(err.code, -1);
    std::string want = c.prefix;
    want.replace(want.find("%s"), 2, path);
    EXPECT_EQ(std::string(err.msg).rfind(want, 0), 0u) << err.msg;
    EXPECT_EQ(l.inst->m_ppTradeDay, nullptr);
  }
  // A file without a date (a new rule set) is no calendar yet: a warning that names the file, and
  // the load goes on, so that the other files still load.
  for (const char* dir : {"calendar_empty", "calendar_no_dates"}) {
    SCOPED_TRACE(dir);
    Loaded l(CaseDir("min"), {});
    const std::string path = CaseDir(dir) + "/notrade_day.txt";
    MRERRINF err;
    RunLoader(LoadNoTradeDay, *l.inst, Clear(&err), path);
    EXPECT_EQ(err.code, 1);
    EXPECT_EQ(std::string(err.msg), "非交易日文件数据为空(" + path + ")");
    EXPECT_EQ(l.inst->m_ppTradeDay, nullptr);
  }
  Loaded empty(CaseDir("calendar_empty"), {20});
  EXPECT_EQ(empty.err.code, 1) << empty.err.msg;
  ASSERT_NE(empty.inst, nullptr);
  int32_t days[4];
  MRERRINF err;
  EXPECT_EQ(empty.h->GetTradeDays(Clear(&err), "", 0, 20240101, 20240110, days, 4), -1);
  EXPECT_STREQ(err.msg, "no tradingday data");
  // The calendar is required: a refused file fails the initialisation; a missing one is caught by
  // the check of the required files first.
  Loaded bad(CaseDir("calendar_unsorted"), {20});
  EXPECT_EQ(bad.err.code, -1);
  Loaded missing(CaseDir("calendar_missing"), {20});
  EXPECT_EQ(missing.err.code, -1);
  EXPECT_EQ(std::string(missing.err.msg),
            "Error: Not Exist File(" + CaseDir("calendar_missing") + "/notrade_day.txt)");
}

// A CR before the line feed belongs to the line end: "2024010\r" is no 8-character date.
TEST(MrCalendarFile, CarriageReturnIsStrippedBeforeTheDateRule) {
  mrtest::TempDir dir;
  std::string path = dir.sub("notrade_day.txt");
  std::ofstream(path, std::ios::binary) << "20240101\r\n2024010\r\n20240106\r\n";
  Loaded l(CaseDir("min"), {});
  MRERRINF err;
  RunLoader(LoadNoTradeDay, *l.inst, Clear(&err), path);
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(NonTrading(Calendar(*l.inst)), (std::set<int32_t>{20240101, 20240106}));
}

TEST(MrCalendarFile, ReloadReplacesTheCalendar) {
  Loaded l(CaseDir("min"), {20});
  ASSERT_EQ(TradeDayCount(*l.inst), 12784u);
  MRERRINF err;
  RunLoader(LoadNoTradeDay, *l.inst, Clear(&err), CaseDir("calendar_first_day") + "/notrade_day.txt", 1);
  ASSERT_EQ(err.code, 0) << err.msg;
  EXPECT_EQ(TradeDayCount(*l.inst), 365u);
  // Without the reload flag the existing table is kept and nothing fits: a warning, not silence.
  RunLoader(LoadNoTradeDay, *l.inst, Clear(&err), CaseDir("min") + "/notrade_day.txt", 0);
  EXPECT_GT(err.code, 0);
  EXPECT_NE(std::string(err.msg).find("not stored"), std::string::npos) << err.msg;
  EXPECT_EQ(TradeDayCount(*l.inst), 365u);
}

TEST(MrDelist, FieldsAndCreatedSecurities) {
  Loaded l(CaseDir("min"), {1});
  ASSERT_EQ(l.err.code, 0);
  ASSERT_EQ(l.inst->m_ppSecInfo, nullptr);
  MRERRINF err;
  RunLoader(LoadDelist, *l.inst, Clear(&err), CaseDir("delist_fields") + "/delist.txt");
  EXPECT_EQ(err.code, 0) << err.msg;
  ASSERT_NE(l.inst->m_ppSecInfo, nullptr);
  struct Want {
    const char* code;
    uint32_t list;
    int32_t delist;
  };
  const Want wants[] = {{"sh600087", 19970627, 20140605},
                        {"sz000408", 19960620, 0},
                        {"sh60000000000000000000000000000", 20000101, 20100101},
                        {"bj430047", 20211115, 20240628}};
  ASSERT_EQ(l.inst->m_ppSecInfo->count, 4u);
  for (size_t i = 0; i < 4; ++i) {
    const SecInfo* s = TableAt<SecInfo>(l.inst->m_ppSecInfo, i);
    SCOPED_TRACE(wants[i].code);
    EXPECT_STREQ(s->code, wants[i].code);
    EXPECT_EQ(s->ListDate, wants[i].list);
    EXPECT_EQ(s->GageRatio, wants[i].delist);
    EXPECT_EQ(s->MinChunit, -1);
    EXPECT_EQ(s->MarketId, static_cast<uint32_t>((wants[i].code[0] << 8) | wants[i].code[1]));
    EXPECT_EQ(l.inst->FindSecInner(wants[i].code, std::strlen(wants[i].code)), 
              TableAt<SecInfoInner>(l.inst->m_ppSecInfoInner, i));
  }
  // The sh security joined its market's list.
  const auto* shList = TableAt<MarketSecList>(l.inst->m_ppMarketSec, 0);
  EXPECT_EQ(shList->count, 2u);

  // A second reading updates the records found (any letter case) instead of adding new ones.
  mrtest::TempDir dir;
  std::string path = dir.sub("delist.txt");
  std::ofstream(path) << "SH600087,19970701,20150101\n";
  RunLoader(LoadDelist, *l.inst, Clear(&err), path);
  EXPECT_EQ(l.inst->m_ppSecInfo->count, 4u);
  const SecInfo* s = TableAt<SecInfo>(l.inst->m_ppSecInfo, 0);
  EXPECT_STREQ(s->code, "SH600087");
  EXPECT_EQ(s->ListDate, 19970701u);
  EXPECT_EQ(s->GageRatio, 20150101);

  RunLoader(LoadDelist, *l.inst, Clear(&err), dir.sub("none.txt"));
  EXPECT_EQ(err.code, -1);
  EXPECT_EQ(std::string(err.msg), "退市列表文件打开失败(" + dir.sub("none.txt") + ")");
}

// A full security table ends the file; the records before stay, and a warning names the loss.
TEST(MrDelist, FullTableStopsTheFile) {
  Loaded l(CaseDir("min"), {});
  ASSERT_TRUE(l.inst->AllocSecTables(2));
  mrtest::TempDir dir;
  std::string path = dir.sub("delist.txt");
  std::ofstream(path) << "sh600001,1,2\nsh600002,3,4\nsh600003,5,6\n";
  MRERRINF err;
  RunLoader(LoadDelist, *l.inst, Clear(&err), path);
  EXPECT_EQ(err.code, 1);
  EXPECT_EQ(std::string(err.msg), "m_ppSecInfo full: 1 lines not stored (" + path + ")");
  EXPECT_EQ(l.inst->m_ppSecInfo->count, 2u);
  EXPECT_EQ(l.inst->FindSecInner("sh600003", 8), nullptr);
}

}  // namespace
