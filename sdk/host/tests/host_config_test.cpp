// The configuration file and its text rules; the library loader.
#include <gtest/gtest.h>

#include "DynamicLibrary.h"
#include "HostConfig.h"
#include "host_support.h"

namespace {

using host_test::StandinLibDir;

// Follows the list entries that break the expected shape: a rule is dropped from the map, while a
// module keeps its place in the list and is only marked. Keys the parser doesn't know, such as
// "other", don't make it fail.
TEST(HostConfig, ReadsRulesModulesAndRunServer) {
  const std::string text = R"({
    "routerRules": [
      {"func": "dc/*", "servMode": "-1"},
      {"func": "sdk/HQNotify", "servMode": "1"},
      "not an object", {"servMode": "-1"}, {"func": "x/y", "servMode": 3},
      {"func": "sdk/HQNotify", "servMode": "-1"}
    ],
    "serviceMoudles": [
      {"name": "a", "moudle": "a.dll", "params": {"k": [1, "v"]}, "preInit": true, "svcmoudle": true},
      {"name": "b", "moudle": "b.dll", "params": "text as is", "preInit": 1, "svcmoudle": "true",
       "paramsPath": "b.json"},
      {"name": 7, "moudle": "c.dll"},
      42
    ],
    "runServer": "a,b",
    "other": null
  })";
  HostConfig c;
  std::string reason;
  ASSERT_TRUE(ParseHostConfig(text, &c, &reason)) << reason;
  // Entries without a text "func"/"servMode" are ignored; the later "sdk/HQNotify" wins.
  EXPECT_EQ(c.routerRules, (std::map<std::string, std::string>{{"dc/*", "-1"}, {"sdk/HQNotify", "-1"}}));
  ASSERT_TRUE(c.hasModules);
  // Four entries in, four out: the one whose name is the number 7 and the bare 42 stay as
  // modules[2] and modules[3] with usable false. Code that walks the list therefore has to check
  // usable before it relies on the other fields.
  ASSERT_EQ(c.modules.size(), 4u);
  EXPECT_TRUE(c.modules[0].usable);
  EXPECT_EQ(c.modules[0].params, R"({"k":[1,"v"]})");  // compact JSON
  EXPECT_TRUE(c.modules[0].preInit);
  EXPECT_TRUE(c.modules[0].svcModule);
  // Params given as a JSON string are taken without their quotes and need not be JSON themselves,
  // whereas an object is written out again in compact form.
  EXPECT_EQ(c.modules[1].params, "text as is");
  EXPECT_FALSE(c.modules[1].preInit);  // only the JSON value true counts
  EXPECT_FALSE(c.modules[1].svcModule);
  EXPECT_EQ(c.modules[1].paramsPath, "b.json");
  EXPECT_FALSE(c.modules[2].usable);
  EXPECT_FALSE(c.modules[3].usable);
  EXPECT_TRUE(c.hasRunServer);
  EXPECT_EQ(c.runServer, "a,b");
}

// A refused text must give a reason and leave nothing in the output structure. The table holds one
// text for each kind of refusal, from relaxed JSON syntax to nesting beyond the cap.
TEST(HostConfig, StrictJsonOnlyWithAReason) {
  const std::string good = R"({"routerRules": [{"func": "a/b", "servMode": "-1"}]})";
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"comment", "{ // note\n \"runServer\": \"*\"}"},
      {"trailing comma", R"({"runServer": "*",})"},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"text after the value", good + " {}"},
      {"empty", ""},
      {"not an object", "[1, 2]"},
      {"nested far too deeply", std::string(200000, '[')},
      {"module params nested too deeply",
       R"({"serviceMoudles": [{"name": "m", "moudle": "m.dll", "params": )" + std::string(65, '[') +
           std::string(65, ']') + "}]}"},
  };
  for (const auto& [what, text] : bad) {
    HostConfig c;
    // Filled in beforehand so that the last check of the loop proves a failed parse clears the
    // structure, not merely that it added nothing.
    c.runServer = "left over";
    std::string reason;
    EXPECT_FALSE(ParseHostConfig(text, &c, &reason)) << what;
    EXPECT_FALSE(reason.empty()) << what;
    EXPECT_TRUE(c.routerRules.empty() && c.modules.empty() && c.runServer.empty()) << what;
  }
  HostConfig c;
  // The reason pointer is optional. This text has no "serviceMoudles" key, which is what
  // hasModules reports, as distinct from a list that is present and empty.
  EXPECT_TRUE(ParseHostConfig(good, &c, nullptr));
  EXPECT_FALSE(c.hasModules);
  std::string reason;
  EXPECT_FALSE(ParseHostConfig(std::string(200000, '['), &c, &reason));
  // The brackets at offsets 0 to 63 open levels 1 to 64, so the one at offset 64 is the first
  // beyond the cap and the reported position is exact.
  EXPECT_EQ(reason, "parse error at offset 64: objects and arrays nested deeper than 64 levels");
  // A million levels, and an invalid byte before them: the file is refused at the byte, its
  // nesting never recursed into.
  const std::string deep(1000000, '[');
  EXPECT_FALSE(ParseHostConfig(deep, &c, &reason));
  EXPECT_EQ(reason, "parse error at offset 64: objects and arrays nested deeper than 64 levels");
  // The opening {"a":" takes offsets 0 to 5, which puts the bad byte at 6. The bad byte comes
  // before the deep part, so the error has to be about the encoding and not about the nesting.
  EXPECT_FALSE(ParseHostConfig("{\"a\":\"\xff\",\"b\":" + deep, &c, &reason));
  EXPECT_EQ(reason, "parse error at offset 6: Invalid encoding in string.");
  EXPECT_FALSE(ParseHostConfig("{\"runServer\": \"\xC0\x80\"}", &c, &reason));  // an overlong NUL
  EXPECT_EQ(reason, "parse error at offset 15: Invalid encoding in string.");
  // Nesting at the cap is fine.
  EXPECT_TRUE(ParseHostConfig(R"({"serviceMoudles": [{"name": "m", "moudle": "m.dll", "params": )" +
                                  std::string(61, '[') + std::string(61, ']') + "}]}",
                              &c, &reason))
      << reason;
  // The file object, the module array and the module object already use three levels, so 61 more
  // reach exactly 64. The 65 brackets in the table of refused texts would reach 68.
  EXPECT_EQ(c.modules.at(0).params, std::string(61, '[') + std::string(61, ']'));
}

TEST(HostConfig, RouteModeTriesTheNameThenOnePrefix) {
  const std::map<std::string, std::string> rules = {{"a/b/c", "1"}, {"a/b/*", "2"}, {"a/*", "3"}, {"solo", "4"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c", "1"}, {"a/b/d", "2"}, {"a/x", "3"}, {"a/x/y", ""},  // a/* is not tried for a/x/y
      {"solo", "4"},  {"other", ""},  {"", ""},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(RouteModeOf(rules, name), mode) << name;
}

// The list is split at commas, blanks around a name don't count, and a "*" in any position admits
// every name. An empty list admits nothing, so it does not mean "no restriction".
TEST(HostConfig, ModuleListMatchesWholeNames) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"alpha,beta,,", "alpha", true}, {"alpha,beta,,", "beta", true},
      {"alpha,beta,,", "pha", false},  // a part of a name is not the name
      {"alpha, beta", "beta", true},   {"*,,", "anything", true},
      {"a,*", "zzz", true},            {"", "a", false},
      {"alpha,", "alph", false},
  };
  for (const auto& [list, name, admitted] : cases) EXPECT_EQ(ModuleListAdmits(list, name), admitted) << list << " " << name;
}

// Goes from the module name in the configuration to a base name and from there to the file name on
// this platform. Only the .dll and .pyd endings are cut off; a name that already ends in .so, or
// that merely starts with a dot, stays whole.
TEST(HostConfig, ModuleNamesAndPaths) {
  EXPECT_EQ(ModuleBaseName("abc.cp310-win_amd64.pyd"), "abc.cp310-win_amd64");
  EXPECT_TRUE(IsPydModule("abc.cp310-win_amd64.pyd"));
  EXPECT_EQ(ModuleBaseName("abc"), "abc");
  EXPECT_EQ(ModuleBaseName("abc.dll"), "abc");
  EXPECT_FALSE(IsPydModule("abc.dll"));
  EXPECT_EQ(ModuleBaseName(".hidden"), ".hidden");
  EXPECT_EQ(ModuleBaseName("libabc.so"), "libabc.so");
  EXPECT_EQ(DynamicLibrary::FileName("abc", false), "libabc.so");
  // A name that already has the library form is not wrapped a second time, so both spellings lead
  // to the same file.
  EXPECT_EQ(DynamicLibrary::FileName("libabc.so", false), "libabc.so");
  // Only the start is compared, because what follows "cpython-" depends on the Python build and
  // the platform.
  EXPECT_EQ(DynamicLibrary::FileName("abc.cp310-win_amd64", true).rfind("abc.cp310-win_amd64.cpython-", 0), 0u);

  // A plain file name is a single path component: separators of either kind, the two dot names,
  // the empty name and a line break are all refused.
  for (const char* ok : {"a.dll", "qmxAuxd.dll", "x.y.z"}) EXPECT_TRUE(IsPlainFileName(ok)) << ok;
  for (const char* no : {"", ".", "..", "../a.dll", "sub/a.dll", "/abs/a.dll", "a\\b.dll", "a\nb"})
    EXPECT_FALSE(IsPlainFileName(no)) << no;
  // Here subdirectories are allowed, but every component must be non-empty and neither "." nor
  // "..". Dots inside a name are fine, as in "a..b", while "conf/" is refused for the empty
  // component after its slash.
  for (const char* ok : {"p.json", "conf/p.json", "a..b/p.json"}) EXPECT_TRUE(IsContainedRelativePath(ok)) << ok;
  for (const char* no : {"", "/etc/passwd", "../p.json", "conf/../../p.json", "conf//p.json", "./p.json",
                         "conf\\p.json", "conf/"})
    EXPECT_FALSE(IsContainedRelativePath(no)) << no;
}

// The path placeholders stand inside JSON strings, so their values are escaped and the surrounding
// quotes stay. The strategy type takes the place of its quotes as well, which turns
// "%strategyType%" into the number 1.
TEST(HostConfig, PlaceholdersAreEscapedAndTheStrategyTypeIsBare) {
  const std::string text = R"({"tmp":"%Temporary%/x","home":"%HomePath%","type":"%strategyType%"})";
  // Holds both characters that JSON must escape: each quote gains a backslash and the single
  // backslash becomes two.
  const std::string tmp = R"(/t/"q"\d)";
  EXPECT_EQ(ReplaceModulePlaceholders(text, tmp, "/h", {{"strategy_type", "1"}}),
            R"({"tmp":"/t/\"q\"\\d/x","home":"/h","type":1})");
  // No value (the pre-init pass): a valid JSON value, not an empty one.
  EXPECT_EQ(ReplaceModulePlaceholders(text, "/t", "/h", {}), R"({"tmp":"/t/x","home":"/h","type":null})");
  // A value that is not a number stays a JSON string.
  EXPECT_EQ(ReplaceModulePlaceholders(R"({"type":"%strategyType%"})", "", "", {{"strategy_type", "x\"y"}}),
            R"({"type":"x\"y"})");
}

// Backslashes become slashes and one trailing slash goes. The clean-up is not repeated: "C:/a/b//"
// still ends in a slash and "/a///b" keeps a double one, so a caller can't assume that the result
// has neither.
TEST(HostConfig, HomePathNormalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a\\b\\", "C:/a/b"}, {"C:/a/b//", "C:/a/b/"}, {"/opt/x/", "/opt/x"}, {"", ""}, {"/a///b", "/a//b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeHomePath(in), out) << in;
}

// Takes one object through its states: not loaded, failed load, loaded, failed lookup, freed.
// ErrorText describes the latest failure and is empty again after a successful load or a Free.
TEST(DynamicLibraryTest, LoadsByBaseNameAndDirectory) {
  DynamicLibrary lib;
  EXPECT_EQ(lib.GetSymbol("CreateClientManager"), nullptr);
  EXPECT_EQ(lib.ErrorText(), "Library not loaded");

  ASSERT_FALSE(lib.Load("qmxclient", "/nonexistent/", false));
  // The directory is joined with a slash of its own, hence the double one after "/nonexistent/".
  // The text after "Error: " comes from the system's loader, so only the part before it is
  // compared.
  EXPECT_EQ(lib.ErrorText().rfind("LoadLibrary failed: /nonexistent//libqmxclient.so\nError: ", 0), 0u)
      << lib.ErrorText();
  EXPECT_FALSE(lib.IsLoaded());

  ASSERT_TRUE(lib.Load("qmxclient", StandinLibDir(), false)) << lib.ErrorText();
  EXPECT_TRUE(lib.ErrorText().empty());
  EXPECT_NE(lib.GetSymbol("CreateClientManager"), nullptr);
  EXPECT_EQ(lib.GetSymbol("NoSuchEntry"), nullptr);
  EXPECT_EQ(lib.ErrorText().rfind("GetProcAddress failed: NoSuchEntry\nError: ", 0), 0u) << lib.ErrorText();
  // The error text still holds the failed lookup at this point, so the empty text checked below
  // shows that Free clears it.
  lib.Free();
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_TRUE(lib.ErrorText().empty());
}

// The directory "first" is never created, so the search has to pass over it and go on to "second".
// The path reported is the one that was searched, not the target of the link.
TEST(DynamicLibraryTest, SearchTriesTheDirectoriesInOrder) {
  host_test::TempInstall inst;
  const std::string second = inst.Root() + "/second";
  host_test::TempInstall::LinkLibrary("qmxclient", second);
  DynamicLibrary lib;
  std::string found;
  ASSERT_TRUE(lib.LoadSearch("qmxclient", {inst.Root() + "/first", second}, nullptr, &found)) << lib.ErrorText();
  EXPECT_EQ(found, second + "/libqmxclient.so");
  EXPECT_NE(lib.GetSymbol("CreateClientManager"), nullptr);
  EXPECT_FALSE(lib.LoadSearch("qmxnosuchlib", {inst.Root()}, nullptr));
  // When no directory has the library, the message carries the bare file name without a directory,
  // unlike the message of Load.
  EXPECT_EQ(lib.ErrorText().rfind("LoadLibrary failed: libqmxnosuchlib.so\nError: ", 0), 0u) << lib.ErrorText();
}

}  // namespace

namespace {

// The sample installation's configuration serves the data-center functions and the quote pushes
// in the process, and its module parameters stay JSON after their placeholders are replaced.
TEST(HostConfig, TheSampleInstallationServesDataCenterAndQuotesLocally) {
  const std::string home = std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxsdk";
  std::string text;
  ASSERT_TRUE(ReadTextFile(home + "/qmxhost.json", kMaxHostConfigSize, &text));
  HostConfig c;
  std::string reason;
  ASSERT_TRUE(ParseHostConfig(text, &c, &reason)) << reason;
  EXPECT_EQ(RouteModeOf(c.routerRules, "dc/bar"), "-1");
  EXPECT_EQ(RouteModeOf(c.routerRules, "sdk/HQNotify"), "-1");
  for (const HostModuleEntry& m : c.modules) {
    EXPECT_TRUE(m.usable && IsPlainFileName(m.moudle)) << m.name;
    std::string params = m.params;
    // A module that names a parameter file takes its parameters from there instead of the inline
    // text. The path is checked before it is joined to the modules directory, and the file may
    // hold at most 1 MiB.
    if (!m.paramsPath.empty()) {
      ASSERT_TRUE(IsContainedRelativePath(m.paramsPath)) << m.name;
      ASSERT_TRUE(ReadTextFile(home + "/moudles/" + m.paramsPath, 1 << 20, &params)) << m.name;
    }
    // Once without a strategy type, as in the pre-init pass, and once with one, since the
    // placeholder becomes null in the first case and a number in the second.
    for (const auto& env : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"strategy_type", "1"}}}) {
      // The quotes in one path and the backslash in the other would break the JSON if they went in
      // unescaped.
      const std::string replaced = ReplaceModulePlaceholders(params, "/tmp/\"T\"", "C:\\inst", env);
      HostConfig asJson;
      // The configuration parser serves here as a strict JSON check: it ignores unknown keys, so
      // any parameter object passes if its syntax is right. A module without parameters leaves an
      // empty text, which is allowed.
      EXPECT_TRUE(ParseHostConfig(replaced, &asJson, &reason) || replaced.empty()) << m.name << ": " << replaced;
    }
  }
}

}  // namespace
