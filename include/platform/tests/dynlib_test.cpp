/*
 * Exercises library naming, opening, symbol lookup and directory search against two small real
 * libraries. Both export the same symbol but return different numbers, 41 for a and 42 for b, so a
 * call through CallValue proves which file was really loaded, whatever path was reported. Each
 * test opens its own handles and closes them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/dynlib.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace {

// The directory comes from the build as a macro. kLibA is built from kDir and must stay below it,
// since globals in one source file are initialised in order.
const std::string kDir = QMX_PLAT_TESTLIB_DIR;
const std::string kLibA = kDir + "/libplattest_a.so";

using ValueFn = int (*)();

// Returns -1 when the symbol is missing, a value neither library gives, so the caller's comparison
// fails as well instead of calling through null.
int CallValue(void* handle) {
  std::string err;
  auto fn = reinterpret_cast<ValueFn>(plat::LibrarySymbol(handle, "qmx_testlib_value", &err));
  EXPECT_NE(fn, nullptr) << err;
  return fn ? fn() : -1;
}

// Covers what decides a name: a Windows extension is replaced whatever its case, "libra" still
// gets the prefix because starting with "lib" is not enough, and a name with a directory passes
// through unchanged.
TEST(LibraryFileName, MapsWindowsStyleNames) {
  struct Case {
    const char* name;
    plat::LibNaming naming;
    std::string want;
  } cases[] = {
      {"Fillworks", plat::LibNaming::kPlain, "libFillworks.so"},
      {"qmxclient.dll", plat::LibNaming::kPlain, "libqmxclient.so"},
      {"qmxclient.DLL", plat::LibNaming::kPlain, "libqmxclient.so"},
      {"libqmxsdk.so", plat::LibNaming::kPlain, "libqmxsdk.so"},
      {"libra", plat::LibNaming::kPlain, "liblibra.so"},
      {"ext.cpython-311-x86_64-linux-gnu.so", plat::LibNaming::kPython, "ext.cpython-311-x86_64-linux-gnu.so"},
      {"datacenter.dll", plat::LibNaming::kModule, "datacenter.so"},
      {"ext.pyd", plat::LibNaming::kModule, "ext.so"},
      {"ext.pyd", plat::LibNaming::kPython, std::string("ext") + plat::PythonExtensionSuffix()},
      {"Fillworks.dll", plat::LibNaming::kAsIs, "Fillworks.dll"},
      {"/opt/x/qmxclient.dll", plat::LibNaming::kPlain, "/opt/x/qmxclient.dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::LibraryFileName(c.name, c.naming), c.want) << c.name;
  // Ten characters reach just past the major version, so the test holds for any Python 3 minor
  // version.
  EXPECT_EQ(std::string(plat::PythonExtensionSuffix()).substr(0, 10), ".cpython-3");
}

TEST(DynamicLibrary, OpensByPathFindsSymbolAndCloses) {
  // The text starts out non-empty to show that a successful open clears it.
  std::string err = "stale";
  void* h = plat::OpenLibrary(kLibA, &err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(CallValue(h), 41);
  // The library that holds the symbol is the file we opened.
  EXPECT_EQ(plat::LibraryPathOf(plat::LibrarySymbol(h, "qmx_testlib_value", nullptr)), kLibA);
  EXPECT_TRUE(plat::CloseLibrary(h, &err)) << err;
}

TEST(DynamicLibrary, FailuresGiveReadableErrors) {
  std::string err;
  EXPECT_EQ(plat::OpenLibrary(kDir + "/libmissing.so", &err), nullptr);
  EXPECT_NE(err.find(kDir + "/libmissing.so"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;

  EXPECT_EQ(plat::OpenLibrary("", &err), nullptr);
  EXPECT_FALSE(err.empty());

  void* h = plat::OpenLibrary(kLibA, &err);
  ASSERT_NE(h, nullptr) << err;
  // The handle is valid here, so the error must come from the lookup and name the missing symbol.
  EXPECT_EQ(plat::LibrarySymbol(h, "no_such_entry", &err), nullptr);
  EXPECT_NE(err.find("no_such_entry"), std::string::npos) << err;
  EXPECT_EQ(plat::LibrarySymbol(h, nullptr, &err), nullptr);
  EXPECT_FALSE(err.empty());
  plat::CloseLibrary(h);

  EXPECT_EQ(plat::LibrarySymbol(nullptr, "qmx_testlib_value", &err), nullptr);
  EXPECT_EQ(err, "Library not loaded");
  // Closing null counts as success, so callers need no check of their own.
  EXPECT_TRUE(plat::CloseLibrary(nullptr));
}

TEST(DynamicLibrary, SearchListComesBeforeTheSystemDefault) {
  std::string err, found;
  // The test libraries lie outside every default directory: a bare name is not found alone.
  EXPECT_EQ(plat::OpenLibrarySearch("libplattest_a.so", {}, nullptr, &found, &err), nullptr);
  EXPECT_NE(err.find("libplattest_a.so"), std::string::npos) << err;

  // A missing directory and an empty entry must not stop the search, and the trailing slash must
  // not double: found has to equal kLibA exactly.
  void* h = plat::OpenLibrarySearch("libplattest_a.so", {"/nonexistent/dir", "", kDir + "/"}, nullptr, &found, &err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(found, kLibA);
  EXPECT_EQ(CallValue(h), 41);
  plat::CloseLibrary(h);

  // Order decides: a copy of library b under the name of a, in a directory listed first, wins.
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::filesystem::copy_file(kDir + "/libplattest_b.so", tmp.path() + "/libplattest_a.so");
  h = plat::OpenLibrarySearch("libplattest_a.so", {tmp.path(), kDir}, nullptr, &found, &err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(found, tmp.path() + "/libplattest_a.so");
  // 42 is library b's value, so the copy's code is running and not just its path being reported.
  EXPECT_EQ(CallValue(h), 42);
  plat::CloseLibrary(h);

  // A system library is still found through the default search, after the list.
  h = plat::OpenLibrarySearch("libm.so.6", {tmp.path()}, nullptr, &found, &err);
  ASSERT_NE(h, nullptr) << err;
  // Only part of the path is compared, as the system directory differs between distributions.
  EXPECT_NE(found.find("libm.so.6"), std::string::npos) << found;
  plat::CloseLibrary(h);
}

TEST(DynamicLibrary, SearchUsesTheDirectoryOfTheAnchorLibrary) {
  std::string err, found;
  void* a = plat::OpenLibrary(kLibA, &err);
  ASSERT_NE(a, nullptr) << err;
  // Any address inside library a serves as anchor. Library a stays open until the end of the test,
  // because the address means nothing to the loader once it is unloaded.
  const void* anchor = plat::LibrarySymbol(a, "qmx_testlib_value", nullptr);

  // "/x/" loses its slash and becomes "/x", the second "/x" is dropped as a duplicate, the empty
  // entry is skipped, and the anchor's directory comes last.
  const auto dirs = plat::LibrarySearchDirs({"/x/", "/x", "", "/y"}, anchor);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/x", "/y", kDir}));

  // The listed directory does not exist and the default search does not reach the test libraries,
  // so only the anchor can lead to this file.
  void* b = plat::OpenLibrarySearch("libplattest_b.so", {"/nonexistent"}, anchor, &found, &err);
  ASSERT_NE(b, nullptr) << err;
  EXPECT_EQ(found, kDir + "/libplattest_b.so");
  EXPECT_EQ(CallValue(b), 42);
  plat::CloseLibrary(b);
  plat::CloseLibrary(a);
}

TEST(DynamicLibrary, AFileThatFailsToLoadIsReportedNotHidden) {
  plat_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The temporary stream is destroyed at the end of the statement, so the text is on file before
  // the search opens it.
  std::ofstream(tmp.path() + "/libbroken.so") << "not an ELF file";
  std::string err;
  EXPECT_EQ(plat::OpenLibrarySearch("libbroken.so", {tmp.path()}, nullptr, nullptr, &err), nullptr);
  // The full path must appear: a bare "not found" would hide that a file was there but could not
  // be loaded.
  EXPECT_NE(err.find(tmp.path() + "/libbroken.so"), std::string::npos) << err;
  EXPECT_NE(err.find(tmp.path()), std::string::npos) << err;
}

}  // namespace
