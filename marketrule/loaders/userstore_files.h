// Files of the user directory that the library creates when they are missing: the empty user XML
// files ("UsrMarkets.xml", "UsrMarketRules.xml"), the user-block store "UsrBlocks.db3" with its
// default blocks and the user security table "UsrCodeTable.db3"; and the migration that adds the
// shortname column to an older "UsrBlocks.db3". They run as the user-file steps of the loader
// table when the data-file resolution meets such a file.
#pragma once

#include <cstdint>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_loaders.h"

// Writes the empty user XML file at path (declaration and an empty QMXStudio root). The error
// record is not used: a file that cannot be written is left as it was.
void CreateUsrXml(MRERRINF* err, const char* path);
// Creates the store of data id 15 (UsrBlocks with the six default blocks) or 17 (an empty
// SecTable) at path; other ids do nothing. Failures: negative code with "Can't open database: %s",
// "Create DB SQL error: %s" or "Init UsrBlocks Failed: %s".
void CreateUsrBlocksDb(MRERRINF* err, const char* path, int32_t dataId);
// Data id 15: adds the shortname column to a store that lacks it. Reports nothing.
void OpenUsrBlocksDb(const char* path, int32_t dataId);

// Loader-table steps (kStepCreateUserXml, kStepCreateUserDb, kStepOpenUserDb).
void CreateUserXmlStep(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
void CreateUserDbStep(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
void OpenUserDbStep(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);

// ---- writes of the user-block store -------------------------------------------------------------
// They go through the kept link of data id 15 (opened by the load of the user blocks); without it:
// -1 "there is no user blocks db link". Texts are bound as statement parameters and stored exactly
// as given (name and shortname as UTF-8). err.code 0 on success; a failing statement answers the
// negated SQLite code with "Failed to prepare statement: %s" or "Failed to execute statement: %s"
// (a name already used is the store's UNIQUE failure). Nothing in memory is touched.
class CMRInstance;
// Inserts record as a new block. In: record->id holds the block type in its low byte. Out: the new
// id (type << 24 | running number, the highest of the type plus one, 1 in a type without rows),
// allocated and inserted in one BEGIN IMMEDIATE transaction.
void InsertUsrBlock(CMRInstance& inst, MRERRINF* err, UsrBlockSec* record);
// Rewrites the row of record->id; no such row: -1 "user block %u not found".
void UpdateUsrBlock(CMRInstance& inst, MRERRINF* err, const UsrBlockSec* record);
// Deletes the row of record->id; no such row: -1 "user block %u not found".
void DeleteUsrBlock(CMRInstance& inst, MRERRINF* err, const UsrBlockSec* record);
