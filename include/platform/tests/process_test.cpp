#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include "platform/process.h"

namespace {

int LocalFunction() { return 7; }

TEST(Process, ExecutablePathIsTheRunningProgram) {
  const std::string exe = plat::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  EXPECT_EQ(std::filesystem::path(exe).filename(), "platform_os_test");
  EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
  // An address in the main program names the executable, one in libc names libc.
  EXPECT_EQ(plat::LibraryPathOf(reinterpret_cast<const void*>(&LocalFunction)), exe);
  EXPECT_NE(plat::LibraryPathOf(reinterpret_cast<const void*>(&dlopen)).find("libc.so"), std::string::npos);
  EXPECT_EQ(plat::LibraryPathOf(nullptr), "");
}

TEST(Process, DirName) {
  EXPECT_EQ(plat::DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(plat::DirName("/c"), "/");
  EXPECT_EQ(plat::DirName("c"), "");
  EXPECT_EQ(plat::DirName("a/"), "a");
}

}  // namespace
