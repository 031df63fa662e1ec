// Helpers of the file-loader and calendar tests: a loader table with chosen built-in loaders and
// every other data id a no-op, instances initialised over a rule directory, and the paths of the
// sample kit.
#pragma once

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_datasets.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_loaders.h"

namespace mrfile {

inline std::string KitRuleDir() { return std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/xml"; }
inline std::string CaseDir(const std::string& name) {
  return std::string(QMX_SOURCE_DIR) + "/sample/testdata/marketrule/" + name;
}

inline void NoOpLoader(CMRInstance&, MRERRINF*, const MrLoadArgs&) {}

// Installs, for its lifetime, the built-in loaders of the ids in `real` and a no-op for every
// other data id and driver step.
class ScopedFileLoaders {
 public:
  explicit ScopedFileLoaders(std::set<int32_t> real) : scope_(Build(std::move(real))) {}

 private:
  const MrLoaderTable& Build(std::set<int32_t> real) {
    const MrLoaderTable& builtin = MrBuiltinLoaders();
    for (const auto& row : kDataFileRows) {
      const int32_t id = row.dataId;
      const MrLoaderEntry* e = real.count(id) ? builtin.Find(id) : nullptr;
      entries_.push_back(e ? *e : MrLoaderEntry{id, "no-op", NoOpLoader, nullptr});
    }
    for (int32_t step : {int32_t{kStepBlockTables}, int32_t{kStepGenerateFutures}, int32_t{kStepContinuousContracts}})
      entries_.push_back({step, "no-op", NoOpLoader, nullptr});
    table_ = MrLoaderTable{entries_.data(), entries_.size()};
    return table_;
  }
  std::vector<MrLoaderEntry> entries_;
  MrLoaderTable table_;
  MrScopedLoaders scope_;
};

inline MRERRINF* Clear(MRERRINF* e) {
  std::memset(e, 0, sizeof(*e));
  return e;
}

// A handle of AppType 6 over a rule directory, loaded with the built-in loaders of `real` only.
struct Loaded {
  IMrHandle* h = nullptr;
  CMRInstance* inst = nullptr;
  MRERRINF err{};
  Loaded(const std::string& ruleDir, std::set<int32_t> real, int32_t appType = 6) {
    ScopedFileLoaders loaders(std::move(real));
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    std::strncpy(req.RuleFilePath, ruleDir.c_str(), sizeof(req.RuleFilePath) - 1);
    h = InitHandleMarketRuleV2(Clear(&err), &req, sizeof(req), appType, std::malloc, std::free);
    if (h) {
      MRERRINF e;
      inst = h->GetInstance(Clear(&e));
    }
  }
  ~Loaded() {
    if (h) h->Destroy(1);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

// Runs a loader on a path (flag 0 unless given).
inline void RunLoader(void (*fn)(CMRInstance&, MRERRINF*, const MrLoadArgs&), CMRInstance& inst, MRERRINF* err,
                      const std::string& path, uint8_t flag = 0) {
  MrLoadArgs args;
  args.path = path.c_str();
  args.flag = flag;
  fn(inst, err, args);
}

}  // namespace mrfile
