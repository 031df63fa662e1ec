// Process-level seams of the run sequence.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Installs the process's crash-report handler (fatal signals write a report under "BugReport" of
// the installation's temporary directory, then the process dies of its signal). Each run calls it
// again: the directory follows the run, and a handler installed by someone else since is chained.
// A host that owns the fatal signals (a Java VM) calls crash::DisableCrashHandler first.
void InstallCrashReportHandler();

// The data-center start configuration handed over as "@MDFConfig": a compact JSON object with
// those of "path", "market", "type", "begin" and "end" that the "mdf" object of the file text has,
// in that order. "path" defaults to <installDir>/Public/quantdata/hqdata when empty; "market" is
// replaced by exParams "market_ids" when present; "type" is always the full list of kinds;
// "begin" is computedBegin when both it and startSeconds are not 0, "end" computedEnd when not 0,
// else the file's integers. False (out untouched) when the text does not parse or has no "mdf"
// object.
bool BuildMdfConfig(const std::string& fileText, const std::string& installDir,
                    const std::map<std::string, std::string>& exParams, int64_t computedBegin, int64_t computedEnd,
                    int64_t startSeconds, std::string* out);

// Trading days to look back before the start for the data window: 400 for "day", 200 for
// "min", else 3.
int MdfLookBack(const std::string& frequency);
