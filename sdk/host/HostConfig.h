// The host configuration "qmxhost.json" and the text rules around it: reading and checking the
// file, the routing-rule look-up, the module list, module library names, paths taken from the
// file and the placeholders of module parameter texts.
//
// The file is one strict JSON value (no comments, no trailing commas, no byte-order mark,
// nothing after the value). Top level: an object; "routerRules" (array of {"func","servMode"}),
// "serviceMoudles" (array of module entries), "runServer" (comma-separated module names, "*"
// anywhere meaning all). Keys of another type than these are ignored, like unknown keys.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One entry of "serviceMoudles", as written.
struct HostModuleEntry {
  bool usable = false;      // a JSON object with "name" and "moudle" both texts
  std::string name;         // "name"
  std::string moudle;       // "moudle": file name of the library in the modules directory
  std::string params;       // "params": a text as it stands, any other value as compact JSON
  std::string paramsPath;   // "paramsPath": file in the modules directory replacing "params"
  bool preInit = false;     // "preInit": only the JSON value true counts
  bool svcModule = false;   // "svcmoudle": only the JSON value true counts
};

struct HostConfig {
  // Function name or prefix rule ("a/b/*") -> mode text; a later entry replaces an earlier one.
  std::map<std::string, std::string> routerRules;
  bool hasModules = false;  // "serviceMoudles" is an array
  std::vector<HostModuleEntry> modules;
  bool hasRunServer = false;  // "runServer" is a text
  std::string runServer;
};

// Files larger than this are refused.
inline constexpr size_t kMaxHostConfigSize = 4u << 20;

// Parses `text`. false with a readable reason (offset and cause) when the text is not one JSON
// value or its top level is not an object (*out is then left empty).
bool ParseHostConfig(std::string_view text, HostConfig* out, std::string* reason);

// Reads a whole file of at most maxSize bytes. false (text empty) when it is not a regular file
// (a directory), does not open, is too large or cannot be read; *reason says which, naming the file.
bool ReadTextFile(const std::string& path, size_t maxSize, std::string* text, std::string* reason = nullptr);

// The routing mode of a function name: the rule of the name itself, else of the text before its
// last "/" followed by "/*" (only that one prefix), else "".
std::string RouteModeOf(const std::map<std::string, std::string>& rules, const std::string& funcName);

// Whether the module list admits `name`: "*" anywhere admits every name; otherwise the list is cut
// at "," and a piece (blanks around it ignored) must equal the name.
bool ModuleListAdmits(const std::string& list, const std::string& name);

// The base name of a "moudle" text: the text before its last "." (the whole text when it has no
// "." or its only "." is the first character); a name ending in ".so" is returned whole (already
// a Linux file name). IsPydModule: the text contains ".pyd".
std::string ModuleBaseName(const std::string& moudle);
bool IsPydModule(const std::string& moudle);

// A single file name: not empty, no "/" or "\", not "." or "..", no control characters.
bool IsPlainFileName(std::string_view name);
// A relative path inside a directory: not empty, not absolute, "/" as the only separator (no
// "\"), no empty, "." or ".." component, no control characters.
bool IsContainedRelativePath(std::string_view path);

// The text escaped for the inside of a JSON string (quotes, backslash, control characters).
std::string JsonEscape(std::string_view text);

// The parameter text of an svc_module module with its placeholders replaced, in this order:
// "%Temporary%" by tempDir and "%HomePath%" by installDir (both JSON-escaped: they stand inside
// JSON strings), then the quoted "\"%strategyType%\"" by the value of strategyType: bare when it
// is an integer, as a JSON string otherwise, and null when there is no value.
std::string ReplaceModulePlaceholders(std::string text, const std::string& tempDir, const std::string& installDir,
                                      const std::map<std::string, std::string>& env);

// The host's home directory from the path it is given: one trailing "/" (or else one trailing
// "\") removed, then every "\" replaced by "/", then every "//" by "/" (one left-to-right pass).
std::string NormalizeHomePath(const std::string& home);
