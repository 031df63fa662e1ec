// The SQL texts of the data-center stand-in's reads of the bar store (format in sample/README.md),
// one copy for both ways a request is served: the copy in memory (store_memory.*: a slice of rows
// whose time lies in [?2, ?3), a window of minute bars read alone, and the first and last time of a
// code) and the direct reads of a store that is not held (datacenter_standin.cpp, tick_store.cpp:
// the last rows at or before the end, newest first). The code is always ?1; values are always
// bound, never formatted into the text. Bars are selected in the column order of dcmem::BarRow,
// ticks in that of dctick::TickRow.
#pragma once

namespace dcsql {

#define DCSQL_BAR_ROWS \
  "SELECT time, open, close, low, high, volume, money, pre_close, status, open_interest FROM bars "
#define DCSQL_TICK_ROWS                                          \
  "SELECT time, open, current, high, low, volume, money, "       \
  "a1_v, a2_v, a3_v, a4_v, a5_v, a1_p, a2_p, a3_p, a4_p, a5_p, " \
  "b1_v, b2_v, b3_v, b4_v, b5_v, b1_p, b2_p, b3_p, b4_p, b5_p, status, num_trades FROM ticks "

// Slices of the copy in memory: rows of code in [?2, ?3), ascending.
inline constexpr char kMinuteSlice[] =
    DCSQL_BAR_ROWS "WHERE code = ?1 AND unit = 1 AND time >= ?2 AND time < ?3 ORDER BY time";
inline constexpr char kDaySlice[] =
    DCSQL_BAR_ROWS "WHERE code = ?1 AND unit = 2 AND time >= ?2 AND time < ?3 ORDER BY time";
inline constexpr char kTickSlice[] =
    DCSQL_TICK_ROWS "WHERE code = ?1 AND time >= ?2 AND time < ?3 ORDER BY time";
// A window of a code's minute bars read without its slices: the rows in [?2, ?3], newest first, at
// most ?4 of them (-1: all).
inline constexpr char kMinuteRows[] = DCSQL_BAR_ROWS
    "WHERE code = ?1 AND unit = 1 AND time >= ?2 AND time <= ?3 ORDER BY time DESC LIMIT ?4";
// A code's adjustment factors (day, factor), ascending: a slice of their own, and the direct read.
inline constexpr char kFactors[] = "SELECT time, factor FROM factors WHERE code = ?1 ORDER BY time";

// The first and last stored time of a code's rows (NULL, NULL without any), each aggregate alone so
// that SQLite answers it from the primary key's first or last entry.
inline constexpr char kMinuteSpan[] =
    "SELECT (SELECT min(time) FROM bars WHERE code = ?1 AND unit = 1), "
    "(SELECT max(time) FROM bars WHERE code = ?1 AND unit = 1)";
inline constexpr char kDaySpan[] =
    "SELECT (SELECT min(time) FROM bars WHERE code = ?1 AND unit = 2), "
    "(SELECT max(time) FROM bars WHERE code = ?1 AND unit = 2)";
inline constexpr char kTickSpan[] =
    "SELECT (SELECT min(time) FROM ticks WHERE code = ?1), (SELECT max(time) FROM ticks WHERE code = ?1)";

// The direct reads: the rows of code in [?3, ?4] of unit ?2 (bars) or in [?2, ?3] (ticks), newest
// first, at most ?5 or ?4 of them (-1: all).
inline constexpr char kLastBars[] = DCSQL_BAR_ROWS
    "WHERE code = ?1 AND unit = ?2 AND time >= ?3 AND time <= ?4 ORDER BY time DESC LIMIT ?5";
inline constexpr char kLastTicks[] =
    DCSQL_TICK_ROWS "WHERE code = ?1 AND time >= ?2 AND time <= ?3 ORDER BY time DESC LIMIT ?4";

// Which of the optional tables the store has; whether the table "bars" can be read at all (the
// check of a new data configuration).
inline constexpr char kTables[] =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('ticks', 'factors')";
inline constexpr char kAnyBar[] = "SELECT 1 FROM bars LIMIT 1";
// Inside a transaction begun: takes the store's read lock (waiting for a writer's commit).
inline constexpr char kReadLock[] = "SELECT 1 FROM sqlite_master LIMIT 1";

#undef DCSQL_BAR_ROWS
#undef DCSQL_TICK_ROWS

}  // namespace dcsql
