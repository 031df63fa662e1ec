// Moments of a run that tests reach from outside the shipped library (a process killed there, a
// result database limited there, an evaluation timed there), without the library reading
// anything for them.
//
// The engine calls qmx_engine_test_point only when the process defines it: a test library
// preloaded with LD_PRELOAD (sdk/src/tests/test_points_preload.cpp), or a test program that
// exports it. The library itself only declares it, weak: in any other process the reference is
// null and TestPoint does nothing. Points, each on the engine thread:
//   "schema"            after each statement of the schema file
//   "context", "strategy", "results", "host", "queue", "trade", "timers"
//                       the end of that step of a start-up (engine_startup.cpp): what it took is
//                       held ("host": the service host started, its threads running, before the
//                       market rules)
//   "trade_init"        inside the trade step: the bridge's Init returned (its module loaded)
//   "trade_sink"        inside the trade step: the trade-event sink made, not yet hooked
//   "start"             the run's start-up done, before its first timer
//   "trade_end"         a trade end answered, the account snapshot stored, before the evaluation
//   "evaluation_begin"  a day's evaluation begins; db is the result database (null when none)
//   "evaluate"          the day's rows written inside its transaction, before the commit
//   "evaluation_end"    the day's evaluation done (stored or not)
// db is null unless a point above says otherwise.
#pragma once

struct sqlite3;

extern "C" __attribute__((weak, visibility("default"))) void qmx_engine_test_point(const char* point, sqlite3* db);

inline void TestPoint(const char* point, sqlite3* db) {
  if (qmx_engine_test_point) qmx_engine_test_point(point, db);
}
