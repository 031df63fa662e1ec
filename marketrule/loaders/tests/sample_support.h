// Helpers of the security-master and status-history tests and benchmark: fixture databases made
// with SQLite, and an instance loaded from the sample kit with the library's loaders.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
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

inline void Noop(CMRInstance&, MRERRINF*, const MrLoadArgs&) {}

// Every data id and step: the library's own loader where it has one, otherwise nothing.
inline std::vector<MrLoaderEntry> SampleLoaders() {
  const MrLoaderTable& builtin = MrBuiltinLoaders();
  std::vector<MrLoaderEntry> v;
  auto add = [&](int32_t id) {
    if (const MrLoaderEntry* e = builtin.Find(id))
      v.push_back(*e);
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
// directory, with an empty user security table, or in userDir when given: loads that share one
// find the user files made); initMode 1 loads it into the shared-memory zones (a host: once per
// process, see core/tests/shm_support.h); overrides replace the loaders of their ids.
class SampleInstance {
 public:
  explicit SampleInstance(int32_t appType, const std::string& dbDir = DbDir(), const std::string& ruleDir = RuleDir(),
                          int32_t initMode = 0, const std::string& userDir = "",
                          const std::vector<MrLoaderEntry>& overrides = {})
      : entries_(WithOverrides(SampleLoaders(), overrides)), table_{entries_.data(), entries_.size()}, scope_(table_) {
    std::string user = userDir.empty() ? dir_.sub("user") : userDir;
    std::filesystem::create_directories(user);
    if (!std::filesystem::exists(user + "/UsrCodeTable.db3")) MakeDb(user + "/UsrCodeTable.db3", kSecTableSchema);
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    std::strncpy(req.RuleFilePath, ruleDir.c_str(), 255);
    std::strncpy(req.DbFilePath, dbDir.c_str(), 255);
    std::strncpy(req.UserPath, user.c_str(), 255);
    std::strncpy(req.FinanceFilePath, dbDir.c_str(), 255);
    req.InitMode = initMode;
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
  static std::vector<MrLoaderEntry> WithOverrides(std::vector<MrLoaderEntry> v, const std::vector<MrLoaderEntry>& o) {
    for (const MrLoaderEntry& e : o)
      for (MrLoaderEntry& mine : v)
        if (mine.id == e.id) mine = e;
    return v;
  }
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
