// Process-level seams of the run sequence.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "strategy_engine/result_db.h"

namespace google::protobuf {
class Message;
}
namespace qmxproto {
struct RunKeys;
}

// Installs the process's crash-report handler (fatal signals write a report under "BugReport" of
// the installation's temporary directory, then the process dies of its signal). Each run calls it
// again: the directory follows the run, and a handler installed by someone else since is chained.
// In a process with a Java VM the handler takes SIGABRT only and leaves the VM its fault signals.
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

// The texts' part of a run's record: every field of the backtest message as read (texts as they
// are, enumerations by name, booleans "true"/"false", numbers in their shortest exact decimal
// form) and the run keys ("env", "run_method", "frequency", "market_ids", "write_type" and
// "speed_mode" as read, "" when absent).
RunRecord MakeRunRecord(const google::protobuf::Message& backtest, const qmxproto::RunKeys& keys);

// The exParams a run record keeps: all but the engine's own "is_on_bar" and "write_type", which
// a resume changes.
RunRecord::Part RecordExParams(const std::map<std::string, std::string>& exParams);
