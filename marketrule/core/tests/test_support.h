// Helpers shared by the market-rule core tests: a temporary data tree, a request builder and a
// counting allocator.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_datasets.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_loaders.h"

namespace mrtest {

inline std::atomic<long> g_allocs{0};
inline std::atomic<long> g_frees{0};
inline void* CountingMalloc(size_t n) {
  ++g_allocs;
  return std::malloc(n);
}
inline void CountingFree(void* p) {
  if (p) ++g_frees;
  std::free(p);
}

// A temporary directory removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mrtestXXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Records are packed: a field is read by value, never bound to a reference (as EXPECT_EQ does).
template <class T>
T ByValue(T v) {
  return v;
}

// Element i of a pointer array that the record layout may place at an unaligned address.
template <class T>
T* PtrAt(T* const* array, size_t i) {
  T* p;
  std::memcpy(&p, reinterpret_cast<const char*>(array) + i * sizeof(T*), sizeof(p));
  return p;
}

inline void Touch(const std::string& path, const std::string& text = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A data tree with rule/, db/, user/ and fin/ holding every file of the data-file registry (user
// files only when withUserFiles).
struct DataTree {
  TempDir dir;
  std::string rule, db, user, fin;
  explicit DataTree(bool withUserFiles = false) {
    rule = dir.sub("rule");
    db = dir.sub("db");
    user = dir.sub("user");
    fin = dir.sub("fin");
    std::filesystem::create_directories(rule);
    std::filesystem::create_directories(db);
    std::filesystem::create_directories(fin);
    for (const auto& row : kDataFileRows) {
      if (row.kind == kKindFinancePattern) continue;
      if (row.inUserDir) {
        if (withUserFiles) Touch(user + "/" + row.name);
        continue;
      }
      Touch((row.kind == kKindDatabase ? db : rule) + "/" + row.name);
    }
  }
  INITREQ Request() const {
    INITREQ r;
    std::memset(&r, 0, sizeof(r));
    std::strncpy(r.RuleFilePath, rule.c_str(), 255);
    std::strncpy(r.DbFilePath, db.c_str(), 255);
    std::strncpy(r.UserPath, user.c_str(), 255);
    std::strncpy(r.FinanceFilePath, fin.c_str(), 255);
    return r;
  }
};

inline MRERRINF* Clear(MRERRINF* e) {
  std::memset(e, 0, sizeof(*e));
  return e;
}

// Loaders that record what the driver dispatched (id and flag) and can be told to fail.
struct Dispatch {
  int32_t id;
  uint8_t flag;
};
inline std::vector<Dispatch> g_dispatched;
inline int32_t g_failId = -1;       // this id fails with g_failCode
inline int32_t g_failCode = -3;

inline void RecordingLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  int32_t id = a.dataId ? a.dataId : -1;
  (void)inst;
  g_dispatched.push_back({id, a.flag});
  if (id == g_failId) MrError(err, g_failCode, "test loader %d failed", id);
}

// Step loaders record their step id.
template <int32_t Step>
void StepLoader(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& a) {
  g_dispatched.push_back({Step, a.flag});
  if (Step == g_failId) MrError(err, g_failCode, "test step %d failed", Step);
}

inline std::vector<MrLoaderEntry> AllLoaders() {
  std::vector<MrLoaderEntry> v;
  for (const auto& row : kDataFileRows) v.push_back({row.dataId, "test loader", RecordingLoader, nullptr});
  v.push_back({kStepBlockTables, "test block tables", StepLoader<kStepBlockTables>, nullptr});
  v.push_back({kStepGenerateFutures, "test futures", StepLoader<kStepGenerateFutures>, nullptr});
  v.push_back({kStepContinuousContracts, "test continuous", StepLoader<kStepContinuousContracts>, nullptr});
  return v;
}

// Installs a loader table for the lifetime of the object and resets the recording.
class ScopedTestLoaders {
 public:
  explicit ScopedTestLoaders(std::vector<MrLoaderEntry> entries = AllLoaders())
      : entries_(std::move(entries)), table_{entries_.data(), entries_.size()}, scope_(table_) {
    g_dispatched.clear();
    g_failId = -1;
    g_failCode = -3;
  }
  std::vector<int32_t> Ids() const {
    std::vector<int32_t> ids;
    for (const auto& d : g_dispatched) ids.push_back(d.id);
    return ids;
  }

 private:
  std::vector<MrLoaderEntry> entries_;
  MrLoaderTable table_;
  MrScopedLoaders scope_;
};

}  // namespace mrtest
