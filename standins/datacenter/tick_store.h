// The tick side of the data-center stand-in: the check of a DCTickReq body and the read of the
// `ticks` table of the bar store (format in sample/README.md).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "strategy/DataCenterRecords.h"

namespace dctick {

// Checks a "dc/tick" / "datacenter/tick" body: at least the 41 bytes of DCTickReq, `length` not
// past the body's end from `security` on. Fills req and the code (the bytes from `security` up
// to the first zero, never past the body). False with a text otherwise.
bool Parse(const void* body, uint64_t size, DCTickReq* req, std::string* code, std::string* error);

// One row of the table "ticks" selected in the order time, open, current, high, low, volume, money,
// a1_v..a5_v, a1_p..a5_p, b1_v..b5_v, b1_p..b5_p, status, num_trades.
DCTickAns TickRow(sqlite3_stmt* st);

// The ticks of code whose time (ms) lies in [start, end], ascending; the last `count` of them when
// count > 0. `stmt` is the caller's cached statement for db (prepared on first use, reset after).
// False with a text when the store cannot be read (out is left empty).
bool Query(sqlite3* db, sqlite3_stmt** stmt, const std::string& code, int64_t start, int64_t end, uint32_t count,
           std::vector<DCTickAns>* out, std::string* error);

}  // namespace dctick
