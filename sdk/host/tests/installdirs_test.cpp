/*
 * Checks how the table of installation directories is built from a base directory, an optional
 * InstallInfo.xml in that base and the environment. Most tests write the file into a scratch
 * directory first and then call SetBase on an InstallDirs of their own, because SetBase is what
 * reads it; the process-wide object is only looked at. Entries that the file doesn't override keep
 * defaults derived from the base. The last test calls the variable expansion directly, without the
 * directory table.
 */
#include "InstallDirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper/helper.h"

namespace fs = std::filesystem;

namespace {

class InstallDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/qmx_installdirs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // The environment belongs to the whole process, so variables left set would reach later tests.
  // The error code keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    unsetenv("QMX_TEST_TEMP");
    unsetenv("QMX_TEST_A");
    unsetenv("QMX_TEST_B");
  }
  // Wraps the children in the element path that the loader looks for. They go in unescaped, so
  // they must be well-formed XML. The stream closes at the end of the statement, which puts the
  // text on disk before SetBase reads it.
  void WriteInfo(const std::string& installInfoChildren) {
    std::ofstream(root_ + "/InstallInfo.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><HKEY_CURRENT_USER><Software><InstallInfo>"
        << installInfoChildren << "</InstallInfo></Software></HKEY_CURRENT_USER></root>\n";
  }
  std::string root_;
};

TEST_F(InstallDirsTest, DefaultTableFromTheBase) {
  InstallDirs dirs;
  dirs.SetBase(root_, root_ + "/run");
  // Listed in the order of the table's indices: a new or moved entry there needs the same change
  // here.
  const std::string expect[InstallDirs::kCount] = {
      root_,
      root_ + "/run",
      root_ + "/Public",
      root_ + "/Users",
      root_ + "/Temporary",
      root_ + "/Python",
      root_ + "/InstallDoc",
      "",
      root_ + "/Temporary/logs/strategylog",
      root_,  // no "qmxhost" directory
      root_ + "/Temporary/logs",
  };
  for (size_t i = 0; i < InstallDirs::kCount; ++i) EXPECT_EQ(dirs[i], expect[i]) << "entry " << i;

  fs::create_directory(root_ + "/qmxhost");
  // The host entry depends on whether the directory exists. Load works it out again from the base
  // set earlier, so the entry moves from the base itself to its "qmxhost" directory.
  dirs.Load();
  EXPECT_EQ(dirs[InstallDirs::kHost], root_ + "/qmxhost");
}

TEST_F(InstallDirsTest, BuiltFromTheExecutableDirectory) {
  InstallDirs dirs;
  const std::string exe = GetExeDir();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(dirs[InstallDirs::kInstall], exe);
  // Without a SetBase call the project entry is empty. It does not fall back to a "project"
  // directory under the executable's, as it does after SetBase with two empty texts.
  EXPECT_EQ(dirs[InstallDirs::kProject], "");
  EXPECT_EQ(dirs[InstallDirs::kPython], exe + "/Python");
  EXPECT_EQ(&GetInstallDirs(), &GetInstallDirs());
  // Holds only while nothing in this process has called SetBase on the shared object with another
  // directory.
  EXPECT_EQ(GetInstallDirs()[InstallDirs::kInstall], exe);
}

// An empty base falls back to the project directory, and to the executable's directory if that is
// empty too. An empty project becomes "project" under the base. The one object is reused, so each
// call also has to replace what the previous one set.
TEST_F(InstallDirsTest, SetBaseFallbacks) {
  InstallDirs dirs;
  const std::string exe = GetExeDir();
  dirs.SetBase("", "");
  EXPECT_EQ(dirs[InstallDirs::kInstall], exe);
  EXPECT_EQ(dirs[InstallDirs::kProject], exe + "/project");

  dirs.SetBase("", root_ + "/proj");
  EXPECT_EQ(dirs[InstallDirs::kInstall], root_ + "/proj");
  EXPECT_EQ(dirs[InstallDirs::kProject], root_ + "/proj");

  dirs.SetBase(root_, "");
  EXPECT_EQ(dirs[InstallDirs::kProject], root_ + "/project");
}

TEST_F(InstallDirsTest, SeparatorsAreAlwaysSlashes) {
  InstallDirs dirs;
  // A base ending in a separator is not doubled; backslashes anywhere become "/".
  dirs.SetBase(root_ + "/", "C:\\data\\proj");
  EXPECT_EQ(dirs[InstallDirs::kPublic], root_ + "/Public");
  EXPECT_EQ(dirs[InstallDirs::kProject], "C:/data/proj");
  dirs.SetBase(root_ + "\\sub\\", "");
  // The install entry itself keeps its trailing slash, yet the entries joined to it get only one:
  // "/sub/" gives "/sub/Temporary".
  EXPECT_EQ(dirs[InstallDirs::kInstall], root_ + "/sub/");
  EXPECT_EQ(dirs[InstallDirs::kTemporary], root_ + "/sub/Temporary");
  EXPECT_EQ(dirs[InstallDirs::kStrategyLog], root_ + "/sub/Temporary/logs/strategylog");
  for (const auto& e : dirs.Entries()) EXPECT_EQ(e.find('\\'), std::string::npos) << e;
}

TEST_F(InstallDirsTest, EveryOverrideOfInstallInfo) {
  WriteInfo(
      "<PublicDataDir>/data/pub</PublicDataDir>"
      "<PrivateDataDir>D:\\users\\me</PrivateDataDir>"
      "<TemporaryDataDir>/var/tmp/qmx</TemporaryDataDir>"
      "<PythonDir>/opt/Python</PythonDir>"
      "<InstallDocRedir>/opt/doc</InstallDocRedir>"
      "<Unrelated>/x</Unrelated>");
  InstallDirs dirs;
  dirs.SetBase(root_, "");
  EXPECT_EQ(dirs[InstallDirs::kPublic], "/data/pub");
  EXPECT_EQ(dirs[InstallDirs::kPrivate], "D:/users/me");
  EXPECT_EQ(dirs[InstallDirs::kTemporary], "/var/tmp/qmx");
  EXPECT_EQ(dirs[InstallDirs::kPython], "/opt/Python");
  EXPECT_EQ(dirs[InstallDirs::kInstallDoc], "/opt/doc");
  // The file has no element for the two log entries; they follow the overridden temporary
  // directory.
  EXPECT_EQ(dirs[InstallDirs::kStrategyLog], "/var/tmp/qmx/logs/strategylog");
  EXPECT_EQ(dirs[InstallDirs::kLog], "/var/tmp/qmx/logs");
  EXPECT_EQ(dirs[InstallDirs::kUnused], "");
}

TEST_F(InstallDirsTest, EnvironmentVariablesInOverrides) {
  setenv("QMX_TEST_TEMP", "/env/temp", 1);
  setenv("QMX_TEST_A", "/a", 1);
  setenv("QMX_TEST_B", "/b", 1);
  WriteInfo(
      "<TemporaryDataDir>%QMX_TEST_TEMP%/t</TemporaryDataDir>"
      "<PublicDataDir>%QMX_TEST_A%%QMX_TEST_B%</PublicDataDir>"
      "<PythonDir>%QMX_TEST_UNDEFINED_XYZ%/py</PythonDir>"
      "<PrivateDataDir></PrivateDataDir>");
  InstallDirs dirs;
  dirs.SetBase(root_, "");
  // The temporary entry and the two entries derived from it move together.
  EXPECT_EQ(dirs[InstallDirs::kTemporary], "/env/temp/t");
  EXPECT_EQ(dirs[InstallDirs::kStrategyLog], "/env/temp/t/logs/strategylog");
  EXPECT_EQ(dirs[InstallDirs::kLog], "/env/temp/t/logs");
  EXPECT_EQ(dirs[InstallDirs::kPublic], "/a%QMX_TEST_B%");  // only the first pair
  // An undefined variable leaves its text in place, percent signs included, and the result still
  // replaces the default.
  EXPECT_EQ(dirs[InstallDirs::kPython], "%QMX_TEST_UNDEFINED_XYZ%/py");
  EXPECT_EQ(dirs[InstallDirs::kPrivate], root_ + "/Users");  // empty text keeps the default
}

TEST_F(InstallDirsTest, BrokenOrIncompleteInstallInfoKeepsDefaults) {
  const char* files[] = {
      "<root><HKEY_CURRENT_USER><Software><InstallInfo><PublicDataDir>/x</PublicDataDir>",  // does not parse
      "<root><HKEY_CURRENT_USER><InstallInfo><PublicDataDir>/x</PublicDataDir></InstallInfo></HKEY_CURRENT_USER></root>",
      "<other><HKEY_CURRENT_USER><Software><InstallInfo><PublicDataDir>/x</PublicDataDir></InstallInfo></Software>"
      "</HKEY_CURRENT_USER></other>",
      "",
  };
  // In turn: unclosed elements, a missing Software level, a wrong root element and an empty file.
  // Each counts as having no overrides, and SetBase still fills the table.
  for (const char* text : files) {
    std::ofstream(root_ + "/InstallInfo.xml", std::ios::trunc) << text;
    InstallDirs dirs;
    dirs.SetBase(root_, "");
    EXPECT_EQ(dirs[InstallDirs::kPublic], root_ + "/Public") << text;
  }
}

TEST(ExpandEnvVars, Cases) {
  setenv("QMX_TEST_EMPTY", "", 1);
  setenv("QMX_TEST_V", "val", 1);
  // The default is used only for an empty text, not for an undefined variable. A variable that is
  // set but empty counts as defined, so "%QMX_TEST_EMPTY%x" becomes "x", while an unpaired percent
  // sign or an empty name between two leaves the text unchanged.
  struct Case {
    const char* text;
    const char* def;
    const char* expect;
  } cases[] = {
      {"", "dflt", "dflt"},
      {"plain", "dflt", "plain"},
      {"a%QMX_TEST_V%b", "", "avalb"},
      {"%QMX_TEST_EMPTY%x", "", "x"},
      {"%QMX_TEST_V", "", "%QMX_TEST_V"},
      {"%%x", "", "%%x"},
      {"%QMX_NOT_DEFINED_Q%", "", "%QMX_NOT_DEFINED_Q%"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvVars(c.text, c.def), c.expect) << c.text;
  unsetenv("QMX_TEST_EMPTY");
  unsetenv("QMX_TEST_V");
}

}  // namespace
