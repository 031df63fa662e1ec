// Helpers of the security-master and status-history tests and benchmark: fixture databases made
// with SQLite, stand-in loaders for the markets and the calendar, and an instance loaded from the
// sample kit with the real database loaders.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_loaders.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/core/tests/test_support.h"
#include "marketrule/loaders/sqlite_layer.h"
#include "platform/china_time.h"

namespace mrsample {

inline std::string RuleDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/xml"; }
inline std::string DbDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/db"; }

// Creates (or extends) a database at path by running script; false when a statement fails.
inline bool MakeDb(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  char* msg = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &msg);
  if (msg) {
    std::fprintf(stderr, "fixture: %s\n", msg);
    sqlite3_free(msg);
  }
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

inline const char* kSecTableSchema =
    "CREATE TABLE SecTable (SecurityID TEXT NULL, ListDate INTEGER NULL, SecurityType INTEGER NULL, SubType "
    "INTEGER NULL, Currency INTEGER NULL, Interest INTEGER NULL, QtyUnit INTEGER NULL, ComStatus INTEGER NULL, "
    "UniStatus INTEGER NULL, GageRatio INTEGER NULL, MinChunit INTEGER NULL, PrevClose BIGINT NULL, UpLimit BIGINT "
    "NULL, DownLimit BIGINT NULL, Symbol TEXT NULL);";
inline const char* kExLinkSchema = "CREATE TABLE ExLinkTable (SecurityID TEXT, Link TEXT, Flags INTEGER);";
inline const char* kStatusSchema = "CREATE TABLE status_hist (code TEXT, ts INTEGER, map1 INTEGER, map2 INTEGER);";

// 00:00 China time of a YYYYMMDD date.
inline uint32_t Midnight(int ymd) { return static_cast<uint32_t>(plat::ChinaMidnight(ymd)); }

// Stand-in for the markets loader: the markets sh, sz and bj with their security lists.
inline void MarketsLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs&) {
  static const char* kLabels[] = {"sh", "sz", "bj"};
  if (!inst.AllocTable(err, &inst.m_ppMarket, "m_ppMarket", 3, sizeof(MarketInfo))) return;
  for (const char* label : kLabels) {
    auto* m = reinterpret_cast<MarketInfo*>(NewItem(inst.m_ppMarket, sizeof(MarketInfo)));
    std::memset(m, 0, sizeof(*m));
    m->id = (label[0] << 8) | label[1];
    std::memcpy(m->marketlabel, label, 2);
    auto* list = reinterpret_cast<MarketSecList*>(NewItem(inst.m_ppMarketSec, sizeof(MarketSecList)));
    if (!list) return;
    list->market = m;
    list->count = 0;
  }
}

// Stand-in for the calendar loader: one item {flag, date} per day from 1990-01-01 to the end of the
// last listed year, '0' for the dates of the file.
inline void CalendarLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  std::ifstream in(args.path);
  std::set<int> off;
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= 8) off.insert(std::stoi(line.substr(0, 8)));
  if (off.empty()) {
    MrError(err, -1, "empty calendar");
    return;
  }
  int lastYear = *off.rbegin() / 10000;
  int64_t first = plat::DaysFromCivil(1990, 1, 1), last = plat::DaysFromCivil(lastYear, 12, 31);
  if (!inst.AllocTable(err, &inst.m_ppTradeDay, "m_ppTradeDay", static_cast<size_t>(last - first + 1), 5)) return;
  for (int64_t d = first; d <= last; ++d) {
    int y, m, day;
    plat::CivilFromDays(d, &y, &m, &day);
    int32_t ymd = y * 10000 + m * 100 + day;
    uint8_t* item = NewItem(inst.m_ppTradeDay, 5);
    item[0] = off.count(ymd) ? '0' : '1';
    std::memcpy(item + 1, &ymd, 4);
  }
}

inline void Noop(CMRInstance&, MRERRINF*, const MrLoadArgs&) {}

// Every data id and step: the library's own loader where it has one; otherwise the stand-ins for
// markets and calendar, and nothing for the rest.
inline std::vector<MrLoaderEntry> SampleLoaders() {
  const MrLoaderTable& builtin = MrBuiltinLoaders();
  std::vector<MrLoaderEntry> v;
  auto add = [&](int32_t id) {
    if (const MrLoaderEntry* e = builtin.Find(id))
      v.push_back(*e);
    else if (id == 1)
      v.push_back({id, "markets", MarketsLoader, nullptr});
    else if (id == 20)
      v.push_back({id, "calendar", CalendarLoader, nullptr});
    else
      v.push_back({id, "noop", Noop, nullptr});
  };
  for (const auto& row : kDataFileRows) add(row.dataId);
  for (int32_t step : {kStepBlockTables, kStepGenerateFutures, kStepContinuousContracts}) add(step);
  for (int32_t hook : {kStepCreateUserXml, kStepCreateUserDb, kStepOpenUserDb})
    if (const MrLoaderEntry* e = builtin.Find(hook)) v.push_back(*e);
  return v;
}

// An instance of an application type loaded from the sample kit (user files in a temporary
// directory, with an empty user security table).
class SampleInstance {
 public:
  explicit SampleInstance(int32_t appType, const std::string& dbDir = DbDir())
      : entries_(SampleLoaders()), table_{entries_.data(), entries_.size()}, scope_(table_) {
    std::string user = dir_.sub("user");
    std::filesystem::create_directories(user);
    MakeDb(user + "/UsrCodeTable.db3", kSecTableSchema);
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    std::strncpy(req.RuleFilePath, RuleDir().c_str(), 255);
    std::strncpy(req.DbFilePath, dbDir.c_str(), 255);
    std::strncpy(req.UserPath, user.c_str(), 255);
    std::strncpy(req.FinanceFilePath, dbDir.c_str(), 255);
    inst_ = new CMRInstance();
    std::memset(&err_, 0, sizeof(err_));
    inst_->Init(&err_, &req, appType, std::malloc, std::free);
  }
  ~SampleInstance() { inst_->ReleaseRef(); }
  SampleInstance(const SampleInstance&) = delete;
  SampleInstance& operator=(const SampleInstance&) = delete;

  CMRInstance& inst() { return *inst_; }
  const MRERRINF& loadErr() const { return err_; }

 private:
  mrtest::TempDir dir_;
  std::vector<MrLoaderEntry> entries_;
  MrLoaderTable table_;
  MrScopedLoaders scope_;
  CMRInstance* inst_ = nullptr;
  MRERRINF err_;
};

// An initialised instance with empty tables (every loader does nothing), to load fixtures into.
class FixtureInstance {
 public:
  explicit FixtureInstance(int32_t appType = 0) : tree_(true), loaders_(NoopLoaders()) {
    inst_ = new CMRInstance();
    INITREQ req = tree_.Request();
    inst_->Init(mrtest::Clear(&err_), &req, appType, std::malloc, std::free);
  }
  ~FixtureInstance() { inst_->ReleaseRef(); }
  CMRInstance& inst() { return *inst_; }
  const MRERRINF& initErr() const { return err_; }
  std::string Path(const std::string& name) const { return tree_.dir.sub(name); }

 private:
  static std::vector<MrLoaderEntry> NoopLoaders() {
    auto v = mrtest::AllLoaders();
    for (auto& e : v) e.load = mrsample::Noop;
    return v;
  }
  mrtest::DataTree tree_;
  mrtest::ScopedTestLoaders loaders_;
  CMRInstance* inst_ = nullptr;
  MRERRINF err_;
};

}  // namespace mrsample
