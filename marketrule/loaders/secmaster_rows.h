// Row callbacks of the security master: the security table (SecTable, data ids 8 and 17), the
// exchange link table (ExLinkTable, 27) and the miscellaneous types (MiscTypes, 7), and the
// per-security group start that the grouped loaders use to hang a run of records on a security.
//
// The callbacks take a LoadRowContext (sqlite_layer.h). They skip rows whose code is missing or
// too short, stop the statement (with LoadRowContext::stopReason) when a table cannot be made or
// is full, and never dereference a NULL column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"

class CMRInstance;
struct PPtrTable;

// Columns: count, SecurityID, ListDate, SecurityType, SubType, Currency, Interest, QtyUnit,
// ComStatus, UniStatus, GageRatio, MinChunit, PrevClose, UpLimit, DownLimit, Symbol.
int LoadSecTableRow(void* ctx, int argc, char** argv, char** names);
// Columns: count, SecurityID, Link, Flags.
int LoadExLinkTableRow(void* ctx, int argc, char** argv, char** names);
// Columns: id, "order", name, wizardkey, namecolor, tagcolor, component, args, cnt (by name).
int LoadMiscTypesRow(void* ctx, int argc, char** argv, char** names);

// Starts or continues the group of code in groupTable. When code (codeLen bytes) equals the current
// group's code (groupCode, groupCodeLen), the result is the code's security (or null) and *failed
// is left alone. Otherwise a group {first, count} is appended, code becomes the current group code
// (cut to groupCodeSize - 1 bytes) and the group is bound to data slot `index` of the security,
// which is created when unknown; *failed = 1 when no security results (or the group table is
// missing or full), else 0. The caller stores codeLen as the new groupCodeLen afterwards.
SecInfo* StartSecGroup(CMRInstance& inst, int32_t* failed, void* first, int32_t count, PPtrTable* groupTable,
                       char* groupCode, size_t groupCodeSize, size_t groupCodeLen, const char* code, size_t codeLen,
                       int32_t index, bool matchRuleBlocks);

// Creates the security tables (CMRInstance::AllocSecTables) when none exist, for at least
// `count` securities. The tables never grow, so their size is taken once, by the first loader that
// needs them: 1.5 times the largest security count among the sources the AppType loads (the rows
// of the security tables SecTable of data ids 8 and 17, the distinct codes of the status history
// of data id 10 whatever their times, the lines of the delisting list of data id 19) and `count`.
// A damaged source then costs no security another source holds. True when the tables exist.
bool AllocSecTablesFor(CMRInstance& inst, size_t count);

// A SecurityID as the security tables take it: 3 or more bytes, each an ASCII letter or digit.
bool IsSecurityIdText(const char* id);

// The exchange-link record of code (same length, same bytes), or null.
QHInstExInfo* FindQHInstExInfo(CMRInstance& inst, const char* code);
