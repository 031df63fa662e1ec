/*
 * Computes the installation's directory table from one base directory, with optional redirections
 * from an XML file. The constructor and SetBase choose the base and then call Load, which works in
 * a fixed order: defaults, redirections, entries derived from them, separators, and finally the
 * check of the host directory.
 */
#include "InstallDirs.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "helper/helper.h"

namespace fs = std::filesystem;

std::string JoinDirs(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/' || a.back() == '\\') return a + b;
  return a + "/" + b;
}

// With HOME set to "/home/u", "%HOME%/data" becomes "/home/u/data". A lone "%", an empty name as
// in "%%" or an undefined variable returns the text unchanged.
std::string ExpandEnvVars(const std::string& text, const std::string& defaultText) {
  if (text.empty()) return defaultText;
  const size_t open = text.find('%');
  if (open == std::string::npos) return text;
  const size_t close = text.find('%', open + 1);
  if (close == std::string::npos) return text;
  const std::string name = text.substr(open + 1, close - open - 1);
  const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
  if (!value) return text;
  return text.substr(0, open) + value + text.substr(close + 1);
}

// The project entry stays empty until SetBase is called.
InstallDirs::InstallDirs() {
  m_dirs[kInstall] = GetExeDir();
  Load();
}

void InstallDirs::SetBase(const std::string& installPath, const std::string& projectPath) {
  if (!installPath.empty())
    m_dirs[kInstall] = installPath;
  else if (!projectPath.empty())
    m_dirs[kInstall] = projectPath;
  else
    m_dirs[kInstall] = GetExeDir();
  m_dirs[kProject] = projectPath.empty() ? JoinDirs(m_dirs[kInstall], "project") : projectPath;
  Load();
}

void InstallDirs::Load() {
  // A reference into the table itself, so entry 0 must be settled before Load runs. Resetting the
  // defaults on each run keeps redirections of an earlier base from surviving.
  const std::string& base = m_dirs[kInstall];
  m_dirs[kPublic] = JoinDirs(base, "Public");
  m_dirs[kPrivate] = JoinDirs(base, "Users");
  m_dirs[kTemporary] = JoinDirs(base, "Temporary");
  m_dirs[kPython] = JoinDirs(base, "Python");
  m_dirs[kInstallDoc] = JoinDirs(base, "InstallDoc");
  m_dirs[kUnused].clear();

  const std::string infoPath = base + "/InstallInfo.xml";
  std::error_code ec;
  const auto size = fs::file_size(infoPath, ec);
  if (!ec && size <= kMaxInfoFileSize) {
    pugi::xml_document doc;
    if (doc.load_file(infoPath.c_str())) {
      pugi::xml_node info = doc.child("root").child("HKEY_CURRENT_USER").child("Software").child("InstallInfo");
      static constexpr std::pair<const char*, size_t> kOverrides[] = {
          {"PublicDataDir", kPublic},       {"PrivateDataDir", kPrivate}, {"TemporaryDataDir", kTemporary},
          {"PythonDir", kPython},           {"InstallDocRedir", kInstallDoc},
      };
      // A missing element reads as an empty text, for which ExpandEnvVars returns the default
      // already in the slot.
      for (const auto& [element, index] : kOverrides)
        m_dirs[index] = ExpandEnvVars(info.child_value(element), m_dirs[index]);
    }
  }

  // Derived after the redirections so that the logs follow the temporary directory: "D:\tmp" gives
  // "D:\tmp/logs", which the replacement below turns into "D:/tmp/logs".
  m_dirs[kStrategyLog] = JoinDirs(m_dirs[kTemporary], "logs/strategylog");
  m_dirs[kHost] = JoinDirs(base, "qmxhost");
  m_dirs[kLog] = JoinDirs(m_dirs[kTemporary], "logs");
  for (auto& dir : m_dirs) std::replace(dir.begin(), dir.end(), '\\', '/');

  // Only a clear "does not exist" falls back; other failures of the check keep the joined path.
  ec.clear();
  const auto status = fs::status(m_dirs[kHost], ec);
  if (status.type() == fs::file_type::not_found || (!ec && !fs::is_directory(status)))
    m_dirs[kHost] = m_dirs[kInstall];
}

InstallDirs& GetInstallDirs() {
  static InstallDirs dirs;
  return dirs;
}
