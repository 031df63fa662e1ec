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

// The number of distinct codes the sources the AppType loads may register as securities: the
// security tables (SecurityID of data ids 8, 17), the status history (10), block quote symbols (12)
// and members (13, 14), user blocks (15), ex-rights and share changes (21, 22), reference groups
// (23), name changes (26), fund descriptions (34), the delisting list (19) and the caller's code
// table (when given). Codes are counted as their texts, so the count is never below the number of
// securities those sources can make; a source that cannot be read counts none.
size_t CountSecurityCodes(CMRInstance& inst, const MrCodeTable* codeTable);

// Creates the security tables (CMRInstance::AllocSecTables) when none exist. The tables never
// grow, so their size is taken once, before any source registers a security: 1.5 times
// CountSecurityCodes (the half for later additions: reloads, user changes), at least `count`. One
// file's size then never decides another file's room, and a damaged file costs only its own
// securities. *capacityOut (when given) receives the capacity asked for. True when the tables
// exist afterwards or none are needed (no code anywhere and `count` 0).
bool AllocSecTablesFor(CMRInstance& inst, size_t count, const MrCodeTable* codeTable = nullptr,
                       size_t* capacityOut = nullptr);

// A SecurityID as the security tables take it: 3 or more bytes, each an ASCII letter or digit.
bool IsSecurityIdText(const char* id);

// The exchange-link record of code (same length, same bytes), or null.
QHInstExInfo* FindQHInstExInfo(CMRInstance& inst, const char* code);
