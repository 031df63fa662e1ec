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
