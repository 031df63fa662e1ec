// The data module's start configuration ("@MDFConfig"): the "mdf" object of "dc_sdk.json" with
// the run's markets, kinds and data window, handed to the module "datacenter" by the service
// host's start callback (CStrategyEngine::OnModuleStart, data_module_config.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>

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

// Reads the data-center start configuration "dc_sdk.json" at `path` into *text (at most 1 MiB):
// "" when it can be used (one JSON object with an object "mdf"), else why not, in words for the
// user (missing, not a file, too large, unreadable, empty, not JSON with the reader's reason, a
// root that is not an object, no "mdf", an "mdf" that is not an object).
std::string ReadDcConfig(const std::string& path, std::string* text);

// Whether the "mdf" object of a usable "dc_sdk.json" text (ReadDcConfig) has a "path" (without one
// the data module keeps the store of its own configuration).
bool DcConfigHasPath(const std::string& fileText);

// Trading days to look back before the start for the data window: 400 for "day", 200 for
// "min", else 3.
int MdfLookBack(const std::string& frequency);
