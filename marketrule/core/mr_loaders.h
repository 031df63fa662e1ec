// The loader seam of the load driver: one table from a data id (or a driver step) to the function
// that fills the instance's tables from it.
//
// The driver alone decides the order, which ids an AppType loads, what is required and what an
// optional failure may forgive; a loader only reads its file (or database) into the tables and
// reports through the error record. A data id the driver reaches without an entry fails with
// code -1 and a text naming the missing loader, so a load never succeeds with a data set left
// out. Loaders of later data sets plug in by adding one entry to the built-in table
// (mr_loaders.cpp); tests replace the whole table for the lifetime of an MrScopedLoaders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"

class CMRInstance;

// Driver steps that are not data ids but are dispatched through the same table.
enum MrStepId : int32_t {
  kStepCodeTable = 9,             // register the caller's CodeTable (AppType 1); args.codeTable
  kStepBlockTables = 100,         // allocate the block tables and load the system block types
  kStepGenerateFutures = 101,     // AppType 6: generate all futures contracts as securities
  kStepContinuousContracts = 102, // AppType 2/4: futures products and continuous codes
  kStepCreateUserXml = 200,       // create a missing user XML file at args.path
  kStepCreateUserDb = 202,        // create a missing user database (args.dataId) at args.path
  kStepOpenUserDb = 203,          // migrate an existing user database (args.dataId) at args.path
};

struct MrLoadArgs {
  int32_t dataId = 0;             // the data id (or the data id a user-file step is for)
  const char* path = "";          // resolved path; "" for steps without a file
  uint8_t flag = 0;               // 1 when reloading
  const void* codeTable = nullptr;  // INITREQ::CodeTable, for kStepCodeTable
};

// Fills the instance from one data set or runs one step; failures set a negative err->code with
// a text. Must not throw.
using MrLoaderFn = void (*)(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
// Row count of a database data set (the count statement), used to size tables before loading.
using MrCountFn = int64_t (*)(CMRInstance& inst, MRERRINF* err, int32_t dataId, const char* path);

struct MrLoaderEntry {
  int32_t id;          // data id or MrStepId
  const char* name;    // the loader's name, used in messages
  MrLoaderFn load;
  MrCountFn count;     // database data sets only; may be null
};

struct MrLoaderTable {
  const MrLoaderEntry* entries = nullptr;
  size_t count = 0;
  const MrLoaderEntry* Find(int32_t id) const;
};

// The loaders built into the library.
const MrLoaderTable& MrBuiltinLoaders();
// The table a new instance takes (the built-in one unless a test replaced it).
const MrLoaderTable& MrCurrentLoaders();

// Replaces the table new instances take, for its lifetime (tests).
class MrScopedLoaders {
 public:
  explicit MrScopedLoaders(const MrLoaderTable& table);
  ~MrScopedLoaders();
  MrScopedLoaders(const MrScopedLoaders&) = delete;
  MrScopedLoaders& operator=(const MrScopedLoaders&) = delete;

 private:
  const MrLoaderTable* previous_;
};
