/*
 * Prepares a run's surroundings: absolute directories, the PATH value handed to child processes,
 * and the places of its two log files. SetEnvironmentV changes the process environment, taking its
 * list from RunPathEntries; the other functions compute from their arguments, and only AbsoluteDir
 * also consults the file system.
 */
#include "utils/env_setup.h"

#include <filesystem>
#include <system_error>

#include "log/LogSpd.h"
#include "platform/env.h"

namespace {

std::string Joined(const std::vector<std::string>& dirs) {
  std::string text;
  for (const auto& d : dirs) {
    if (!text.empty()) text += ':';
    text += d;
  }
  return text;
}

}  // namespace

std::string AbsoluteDir(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (!ec) return resolved.string();
  const std::filesystem::path joined = std::filesystem::absolute(path, ec);
  // Here ".." and links stay unresolved; if even this fails, the caller gets the relative path
  // back.
  return ec ? path : joined.string();
}

std::vector<std::string> RunPathEntries(const std::string& installPath, const std::string& runPath) {
  std::vector<std::string> dirs;
  if (!installPath.empty()) dirs.push_back(installPath);
  if (!runPath.empty()) dirs.push_back(runPath);
  // Without this check an empty install path would put "/Python" at the file system root into the
  // list.
  if (!installPath.empty()) {
    const std::string py = installPath + "/Python";
    dirs.push_back(py);
    dirs.push_back(py + "/Lib/site-packages/qmxsdk");
    dirs.push_back(py + "/Lib");
  }
  return dirs;
}

std::string SetEnvironmentV(const std::string& installPath, const std::string& runPath) {
  const std::vector<std::string> dirs = RunPathEntries(installPath, runPath);
  std::string error;
  if (!plat::PrependPathList("PATH", dirs, &error)) {
    QLOG_ERROR_("CStrategyEngine::Run SetEnvironmentV fail! PATH={}", Joined(dirs));
    QLOG_WARN_("SetEnvironmentV: {}", error);
    return std::string();
  }
  std::string path = plat::GetEnvOr("PATH", std::string());
  QLOG_INFO_("CStrategyEngine::Run SetEnvironmentV PATH={}", path);
  return path;
}

bool IsSafeDirName(const std::string& text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  // Unsigned, so that bytes from 0x80 up (UTF-8 names) do not turn negative and fail the
  // control-byte test.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

RunLogPaths ComputeRunLogPaths(const std::string& logPath, const std::string& strategyLogDir,
                               const std::string& projectDir, int subDirOption, const std::string& runId) {
  RunLogPaths paths;
  paths.systemDir = strategyLogDir;
  if (!logPath.empty()) {
    paths.systemDir = logPath;
    for (char& c : paths.systemDir)
      if (c == '\\') c = '/';
  }
  std::string userDir = projectDir + "/log";
  // With logPath "a\b", runId "r1" and option 1, systemFile becomes "a/b/r1/strategy.log"; with
  // option 0 it is "a/b/strategy.log".
  if (subDirOption != 0) {
    paths.systemDir += "/" + runId;
    userDir += "/" + runId;
  }
  paths.systemFile = paths.systemDir + "/strategy.log";
  paths.userFile = userDir + "/strategy_user.log";
  paths.initUserLog = subDirOption != 2;
  return paths;
}
