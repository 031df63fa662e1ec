// The texts a run's record keeps (the table qmx_run_record, stored and compared by RunResultDb,
// run_result_db.h): the backtest text's fields and the run keys as read, and the exParams a
// strategy set.
#pragma once

#include <map>
#include <string>

#include "strategy_engine/result_db.h"

namespace google::protobuf {
class Message;
}
namespace qmxproto {
struct RunKeys;
}

// The texts' part of a run's record: every field of the backtest message as read (texts as they
// are, enumerations by name, booleans "true"/"false", numbers in their shortest exact decimal
// form) and the run keys ("env", "run_method", "frequency", "market_ids", "write_type" and
// "speed_mode" as read, "" when absent).
RunRecord MakeRunRecord(const google::protobuf::Message& backtest, const qmxproto::RunKeys& keys);

// The exParams a run record keeps: all but the engine's own "is_on_bar" and "write_type", which
// a resume changes.
RunRecord::Part RecordExParams(const std::map<std::string, std::string>& exParams);
