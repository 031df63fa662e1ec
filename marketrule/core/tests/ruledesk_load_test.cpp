// An outside host's view: load libruledesk.so by name and call its one export.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "marketrule/IMrHandle.h"

namespace {

using InitFn = IMrHandle* (*)(MRERRINF*, INITREQ*, size_t, int32_t, mr_malloc_func, mr_free_func);

TEST(RuledeskLibrary, ExportAnswersThroughTheLoadedLibrary) {
  std::string path = std::string(QMX_BINARY_DIR) + "/lib/libruledesk.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "InitHandleMarketRuleV2"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN11CMRInstance4InitEP8MRERRINFPK7INITREQiPFPvmEPFvS5_E"), nullptr);

  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  MRERRINF err{};
  EXPECT_EQ(init(&err, &req, 1091, 0, std::malloc, std::free), nullptr);
  EXPECT_STREQ(err.msg, "INITREQ Is Not Match");

  // A complete request over empty files: the first step (the block tables) refuses the empty
  // system blocks file, and the handle stays uninitialised.
  std::string rule = std::filesystem::temp_directory_path() / "ruledesk_load_test";
  std::filesystem::create_directories(rule);
  for (const char* f : {"SysMarkets.xml", "MarketTypes.xml", "MarketSubTypes.xml", "MarketRules.xml",
                        "SysBlocks.xml", "notrade_day.txt"})
    std::fclose(std::fopen((rule + "/" + f).c_str(), "w"));
  std::strncpy(req.RuleFilePath, rule.c_str(), 255);
  std::memset(&err, 0, sizeof(err));
  IMrHandle* h = init(&err, &req, sizeof(req), 6, std::malloc, std::free);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err.code, -1);
  EXPECT_EQ(std::string(err.msg), "XML(" + rule + "/SysBlocks.xml) Could not find root node QMXStudio");
  std::memset(&err, 0, sizeof(err));
  EXPECT_EQ(h->GetCurTradeDay(&err), 0);
  EXPECT_STREQ(err.msg, "未初始化");
  h->Destroy(1);
  std::filesystem::remove_all(rule);
  dlclose(lib);
}

}  // namespace
