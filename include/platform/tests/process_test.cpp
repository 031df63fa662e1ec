#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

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

namespace {

void TestHandler(int) {}

TEST(Process, SigpipeIgnoredOnlyWhenDefault) {
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);

  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &act, nullptr);
  plat::IgnoreSigpipeIfDefault();
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  // A host's own handler stays.
  act.sa_handler = &TestHandler;
  sigaction(SIGPIPE, &act, nullptr);
  plat::IgnoreSigpipeIfDefault();
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &TestHandler);

  sigaction(SIGPIPE, &saved, nullptr);
}

// (A process with a real Java VM is covered by the Java binding's signal test.)
TEST(Process, NoJavaVmInAPlainProcess) { EXPECT_FALSE(plat::JavaVmInProcess()); }

// A VM whose library was loaded without exposing its symbols to the process is still found.
TEST(Process, JavaVmFoundBehindALocalLoad) {
  void* jvm = dlopen(QMX_PLAT_TESTLIB_DIR "/jvm/libjvm.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(jvm, nullptr) << dlerror();
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs"), nullptr);
  EXPECT_TRUE(plat::JavaVmInProcess());
  dlclose(jvm);
  EXPECT_FALSE(plat::JavaVmInProcess());
}

}  // namespace
