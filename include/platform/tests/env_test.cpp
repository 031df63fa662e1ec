#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/env.h"

namespace {

constexpr const char* kVar = "QMX_PLAT_TEST_PATH";

TEST(Env, ReadsValuesOfAnyLength) {
  unsetenv(kVar);
  std::string v = "x";
  EXPECT_FALSE(plat::GetEnv(kVar, &v));
  EXPECT_EQ(v, "");
  EXPECT_EQ(plat::GetEnvOr(kVar, "dflt"), "dflt");
  const std::string big(100000, 'p');
  setenv(kVar, big.c_str(), 1);
  EXPECT_TRUE(plat::GetEnv(kVar, &v));
  EXPECT_EQ(v, big);
  setenv(kVar, "", 1);
  EXPECT_TRUE(plat::GetEnv(kVar, &v));
  EXPECT_EQ(plat::GetEnvOr(kVar, "dflt"), "");
  unsetenv(kVar);
}

TEST(Env, PrependKeepsTheOldValue) {
  std::string err;
  unsetenv(kVar);
  ASSERT_TRUE(plat::PrependPathList(kVar, {"/a", "", "/b", "/a"}, &err)) << err;
  EXPECT_EQ(plat::GetEnvOr(kVar, "?"), "/a:/b");

  setenv(kVar, "/usr/bin:/bin", 1);
  ASSERT_TRUE(plat::PrependPathList(kVar, {"/opt/qmx", "/opt/qmx/Python"}, &err)) << err;
  EXPECT_EQ(plat::GetEnvOr(kVar, "?"), "/opt/qmx:/opt/qmx/Python:/usr/bin:/bin");
  // The same call again does not grow the list.
  ASSERT_TRUE(plat::PrependPathList(kVar, {"/opt/qmx", "/opt/qmx/Python"}, &err)) << err;
  EXPECT_EQ(plat::GetEnvOr(kVar, "?"), "/opt/qmx:/opt/qmx/Python:/usr/bin:/bin");
  // A prefix that only looks alike is still added.
  ASSERT_TRUE(plat::PrependPathList(kVar, {"/opt/qm"}, &err)) << err;
  EXPECT_EQ(plat::GetEnvOr(kVar, "?"), "/opt/qm:/opt/qmx:/opt/qmx/Python:/usr/bin:/bin");

  // A directory that cannot be listed changes nothing.
  setenv(kVar, "/keep", 1);
  EXPECT_FALSE(plat::PrependPathList(kVar, {"/ok", "/bad:dir"}, &err));
  EXPECT_NE(err.find("/bad:dir"), std::string::npos) << err;
  EXPECT_EQ(plat::GetEnvOr(kVar, "?"), "/keep");

  // Nothing to add keeps the value too.
  EXPECT_TRUE(plat::PrependPathList(kVar, {}, &err));
  EXPECT_EQ(plat::GetEnvOr(kVar, "?"), "/keep");
  unsetenv(kVar);
}

}  // namespace
