// The rule files of the market-rule library. The first byte picks the file; the rest replaces it
// in a copy of a small, valid rule directory. The file loaders then run directly, in the load
// driver's order, over that directory (much faster than a whole load through the handle).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/rules_loaders.h"
#include "marketrule/loaders/tests/file_loader_support.h"

namespace {

using LoaderFn = void (*)(CMRInstance&, MRERRINF*, const MrLoadArgs&);

struct Step {
  const char* file;  // in the rule directory
  LoaderFn load;
};

// The driver's order for the rule files (the block tables are sized from "SysBlocks.xml" first).
const Step kSteps[] = {
    {"SysBlocks.xml", AllocBlockTables},    {"SysMarkets.xml", LoadMarkets},
    {"MarketTypes.xml", LoadMarketTypes},   {"MarketSubTypes.xml", LoadMarketSubTypes},
    {"MarketRules.xml", LoadMarketRules},   {"SysBlocks.xml", LoadSysBlocks},
    {"SpecialZdf.xml", LoadSpecialZdf},     {"SpecialFut.xml", LoadSpecialFut},
    {"notrade_day.txt", LoadNoTradeDay},    {"delist.txt", LoadDelist},
};
const char* const kFiles[] = {"SysMarkets.xml", "MarketTypes.xml", "MarketSubTypes.xml", "MarketRules.xml",
                              "SysBlocks.xml",  "SpecialZdf.xml",  "SpecialFut.xml",     "notrade_day.txt",
                              "delist.txt"};
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

std::string g_dir;
std::string g_original[kFileCount];

void WriteFile(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/qmx-fuzz-rules-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_dir = tmpl;
  for (size_t i = 0; i < kFileCount; ++i) {
    std::ifstream in(mrfile::CaseDir("min") + "/" + kFiles[i], std::ios::binary);
    g_original[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    WriteFile(g_dir + "/" + kFiles[i], g_original[i].data(), g_original[i].size());
  }
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t pick = data[0] % kFileCount;
  const std::string path = g_dir + "/" + kFiles[pick];
  WriteFile(path, reinterpret_cast<const char*>(data + 1), size - 1);
  {
    mrfile::Loaded l(g_dir, {});
    if (l.inst) {
      MRERRINF err;
      for (const Step& s : kSteps) {
        mrfile::RunLoader(s.load, *l.inst, mrfile::Clear(&err), g_dir + "/" + s.file);
        if (err.code < 0 && s.load == AllocBlockTables) break;
      }
    }
  }
  WriteFile(path, g_original[pick].data(), g_original[pick].size());
  return 0;
}
