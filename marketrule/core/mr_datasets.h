// The three constant tables that decide what an instance loads and how callers learn record
// sizes: the struct-size registry (struct ids 1-39), the AppType table (required and optional
// data ids per application type) and the data-file registry (data id -> file).
#pragma once

#include <cstddef>
#include <cstdint>

// Data kinds of the data-file registry.
enum MrDataKind : int32_t {
  kKindRuleXml = 0,     // RuleFilePath
  kKindRuleText = 1,    // RuleFilePath
  kKindDatabase = 2,    // DbFilePath
  kKindFinancePattern = 4,  // FinanceFilePath; "{8}" stands for eight digits
  kKindNone = 5,        // the value callers preset: the id has no registry row
};

struct StructSize {
  int32_t id;
  uint64_t size;
};
inline constexpr size_t kStructSizeCount = 39;
extern const StructSize kStructSizes[kStructSizeCount];

inline constexpr int kIdListMax = 100;
struct AppTypeRow {
  int32_t appType;
  int32_t required[kIdListMax];  // ends at the first 0
  int32_t optional[kIdListMax];
};
inline constexpr size_t kAppTypeRowCount = 7;
extern const AppTypeRow kAppTypeRows[kAppTypeRowCount];
// The row of an AppType, or null.
const AppTypeRow* FindAppTypeRow(int32_t appType);

#pragma pack(push, 1)
struct DataFileRow {
  int32_t dataId;
  bool inUserDir;
  int32_t kind;
  char name[256];
};
static_assert(sizeof(DataFileRow) == 265);
#pragma pack(pop)
inline constexpr size_t kDataFileRowCount = 35;
extern const DataFileRow kDataFileRows[kDataFileRowCount];
// The first row of a data id, or null.
const DataFileRow* FindDataFileRow(int32_t dataId);

// True when id occurs among the first 100 entries before the first value <= 0 (null: false).
bool IsInIdList(const int32_t* ids, int32_t id);
// True when id is in the row's required or optional list.
bool IsInRow(const AppTypeRow* row, int32_t id);
