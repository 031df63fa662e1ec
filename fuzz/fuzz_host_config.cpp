// "qmxhost.json": the input is read as the host reads its configuration file, then its rules,
// module entries and placeholders are used as the host object uses them.
#include <cstdint>
#include <string>

#include "HostConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HostConfig config;
  std::string reason;
  if (!ParseHostConfig(text, &config, &reason)) return 0;
  for (const auto& rule : config.routerRules) RouteModeOf(config.routerRules, rule.first + "/x");
  for (const auto& m : config.modules) {
    ModuleListAdmits(config.runServer, m.name);
    ModuleBaseName(m.moudle);
    IsPlainFileName(m.moudle);
    IsContainedRelativePath(m.paramsPath);
    ReplaceModulePlaceholders(m.params, "/tmp/t", "/home/h", {{"strategyType", m.name}});
  }
  return 0;
}
