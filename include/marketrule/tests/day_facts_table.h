// A table of days on which the Python module and the trade-matching stand-in must answer alike
// whether a security is listed and whether it is suspended for the whole day: the sample's market
// rules with a status history of its own for sz000858 (a suspension over several days that
// carries a part-day entry on one of its days, a part-day entry alone, a one-day suspension, a
// delisting) beside the sample's own listing and delisting of sh688001 and sh600087; a security
// whose record and status history answer its listing differently; and a security the rules list
// under no price rule. Each side's
// tests walk the same table (include/marketrule/tests/day_facts_test.cpp,
// python/tests/mr_status_test.cpp, standins/fillworks/tests/exchange_rules_test.cpp).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/tests/test_support.h"
#include "platform/china_time.h"

namespace dayfactstest {

// Entries added to the sample's status history (China time; map1 the status word).
struct Entry {
  int ymd, hh, mm;
  uint32_t map1;
};
inline constexpr const char* kCode = "sz000858";
inline constexpr Entry kEntries[] = {
    {20240304, 0, 0, 0x041},  // suspended over several days
    {20240305, 0, 0, 0x141},  // ... and a part-day entry on one of them
    {20240307, 0, 0, 0x001},  // trading again
    {20240308, 0, 0, 0x101},  // a part-day suspension alone: the day trades
    {20240311, 0, 0, 0x081},  // suspended for that day alone
    {20240312, 0, 0, 0x001},
    {20240314, 10, 30, 0x041},  // a suspension entered during the day: from the next day on
    {20240318, 0, 0, 0x004},    // delisted
};

// A security the rules list (a copy of sh600000's record, listed 2020-01-02) under no price rule:
// no market rule's code pattern matches it.
inline constexpr const char* kWithoutRule = "sh799001";

// A security whose record and status history answer its listing differently: a copy of
// sh600000's record whose status history lists it on 2024-01-02, delists it on 2024-01-10 and
// lists it again on 2024-01-16. The record the rules answer takes its list date from the history's
// first entry and its delisting date from a final run of delisted entries (none here): listed from
// 2024-01-02 on. The history's listing span runs from the first listed entry to the first
// delisted one: 2024-01-02 to 2024-01-09. Orders and price-limit rows follow the history;
// IsListing and get_security_info the record.
inline constexpr const char* kRecordDiffers = "sh600002";
inline constexpr int kDelistedBetween = 20240110, kListedAgain = 20240116;

struct Day {
  const char* code;
  int ymd;
  bool listed;
  bool suspended;  // for the whole day (of a listed day)
};
inline constexpr Day kDays[] = {
    {"sz000858", 20240301, true, false},  {"sz000858", 20240304, true, true},
    {"sz000858", 20240305, true, true},   {"sz000858", 20240306, true, true},
    {"sz000858", 20240307, true, false},  {"sz000858", 20240308, true, false},
    {"sz000858", 20240311, true, true},   {"sz000858", 20240312, true, false},
    {"sz000858", 20240314, true, false},  {"sz000858", 20240315, true, true},
    {"sz000858", 20240318, false, false}, {"sz000858", 20240319, false, false},
    {"sh688001", 20190719, false, false}, {"sh688001", 20190722, true, false},
    {"sh600087", 20140604, true, false},  {"sh600087", 20140605, false, false},
    {"sh600002", 20231229, false, false}, {"sh600002", 20240102, true, false},
    {"sh600002", 20240109, true, false},  {"sh600002", 20240110, false, false},
    {"sh600002", 20240116, false, false}, {"sh600002", 20240117, false, false},
};

// The China day's 00:00 in seconds.
inline uint32_t DayStart(int ymd) { return static_cast<uint32_t>(plat::ChinaMidnight(ymd)); }

// A copy of the sample's market-rule data under dir ("db" and "xml") with kEntries added to its
// status history; a fatal test failure when it cannot be made.
inline void CopySampleRules(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path from = fs::path(QMX_SAMPLE_INSTALL) / "Public" / "quantdata" / "ruledesk_data";
  std::error_code ec;
  fs::copy(from, dir, fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* f : {"db", "xml"})
    for (const auto& e : fs::recursive_directory_iterator(fs::path(dir) / f))
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  const auto exec = [](const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    char* error = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << sql;
    sqlite3_free(error);
    sqlite3_close(db);
  };
  std::string history = "INSERT INTO status_hist (code, ts, map1, map2) VALUES ('" +
                        std::string(kWithoutRule) + "', " + std::to_string(DayStart(20200102)) +
                        ", 1, 0)";
  for (const Entry& e : kEntries)
    history += ", ('" + std::string(kCode) + "', " +
               std::to_string(DayStart(e.ymd) + e.hh * 3600 + e.mm * 60) + ", " +
               std::to_string(e.map1) + ", 0)";
  for (const auto& [ymd, map1] : {std::pair{20240102, 1}, {kDelistedBetween, 4}, {kListedAgain, 1}})
    history += ", ('" + std::string(kRecordDiffers) + "', " + std::to_string(DayStart(ymd)) + ", " +
               std::to_string(map1) + ", 0)";
  exec(dir + "/db/status_hist.db", history);
  exec(dir + "/db/CodeTable.db3",
       "CREATE TEMP TABLE t AS SELECT * FROM SecTable WHERE SecurityID = 'sh600000'; "
       "UPDATE t SET SecurityID = '" +
           std::string(kWithoutRule) +
           "', ListDate = 20200102, Symbol = 'no rule'; "
           "INSERT INTO SecTable SELECT * FROM t; "
           "UPDATE t SET SecurityID = '" +
           std::string(kRecordDiffers) + "', ListDate = 20240102, Symbol = 'record differs'; "
           "INSERT INTO SecTable SELECT * FROM t;");
}

// The table's market rules: a type-2 handle over a copy of the sample's rules with kEntries
// (CopySampleRules), in a temporary directory; both go with the object. handle() is null when
// they could not be made (a test failure says why).
class TableRules {
 public:
  TableRules() {
    CopySampleRules(dir_.sub("rules"));
    if (::testing::Test::HasFatalFailure()) return;
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    const std::string rules = dir_.sub("rules");
    std::strncpy(req.DbFilePath, (rules + "/db").c_str(), 255);
    std::strncpy(req.RuleFilePath, (rules + "/xml").c_str(), 255);
    std::strncpy(req.FinanceFilePath, (rules + "/db").c_str(), 255);
    std::strncpy(req.UserPath, dir_.path().c_str(), 255);
    MRERRINF err{};
    handle_ = InitHandleMarketRuleV2(&err, &req, sizeof(req), 2, std::malloc, std::free);
    EXPECT_NE(handle_, nullptr) << err.msg;
  }
  ~TableRules() {
    if (handle_) handle_->Destroy(1);
  }
  TableRules(const TableRules&) = delete;
  TableRules& operator=(const TableRules&) = delete;
  IMrHandle* handle() const { return handle_; }

 private:
  mrtest::TempDir dir_;
  IMrHandle* handle_ = nullptr;
};

}  // namespace dayfactstest
