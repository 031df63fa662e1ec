// Process environment and log locations of a run.
#pragma once

#include <string>
#include <vector>

// A directory the run names, made absolute once at the start so that no later change of the
// working directory moves it: "" and an absolute path as they are; a relative one resolved against
// the current directory with its symbolic links and "." and ".." resolved (realpath), or, when that
// fails (it does not exist), the current directory joined in front.
std::string AbsoluteDir(const std::string& path);

// Puts the run's directories in front of PATH: the install path, the run path, the installation's
// Python directory (install path + "/Python") and its "Lib/site-packages/qmxsdk" and "Lib"
// subdirectories, ':'-separated, keeping the old value whole behind them (a value of any length).
// Repeated calls with the same paths leave PATH as it is. PATH is for child processes only: the
// loader does not consult it (libraries are found through explicit directory lists and RUNPATH).
// Logs the new value, or an error line when PATH cannot be set. Returns the new value ("" on
// failure).
std::string SetEnvironmentV(const std::string& installPath, const std::string& runPath);

// The directories SetEnvironmentV puts in front, in order, empty ones left out.
std::vector<std::string> RunPathEntries(const std::string& installPath, const std::string& runPath);

// True when text may name a log subdirectory: 1 to 128 bytes, no "/", "\", control bytes, not
// "." or "..".
bool IsSafeDirName(const std::string& text);

// Log files of a run.
struct RunLogPaths {
  std::string systemDir;    // directory of "strategy.log"
  std::string systemFile;   // systemDir + "/strategy.log"
  std::string userFile;     // ".../log[/runId]/strategy_user.log"
  bool initUserLog = true;  // false when the subdirectory option is 2
};

// logPath: log_path of the run ("\" read as "/"), else strategyLogDir (installation entry 8);
// projectDir: installation entry 1; subDirOption: log_add_sub_dir (non-zero: both logs go under
// runId).
RunLogPaths ComputeRunLogPaths(const std::string& logPath, const std::string& strategyLogDir,
                               const std::string& projectDir, int subDirOption, const std::string& runId);
