// Row callbacks of the per-security reference data: basic financial data (fin_base, data id 16),
// ex-rights and dividends (xrxd, 21), share changes (share_change, 22), reference groups
// (cn_sec_ref, 23), name changes (name_changes, 26) and the fund descriptions and constituents
// (ETF_Info, ETF_Constituent, 34 and 35); and the row callbacks of the five financial-statement
// tables (data ids 29 to 33) with the column maps the finance queries share.
//
// The callbacks take a LoadRowContext (sqlite_layer.h): they create their tables at the first row
// from the window columns of the statement, skip rows without a code (counted in `skipped`), stop
// the statement with `stopReason` when a table cannot be made or is full, and never dereference a
// NULL column. Records point into the instance's tables and live until the data are unloaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"

class CMRInstance;

int LoadFinBaseRow(void* ctx, int argc, char** argv, char** names);
int LoadXrxdRow(void* ctx, int argc, char** argv, char** names);
int LoadShareChangeRow(void* ctx, int argc, char** argv, char** names);
int LoadSecRefRow(void* ctx, int argc, char** argv, char** names);
int LoadNameChangesRow(void* ctx, int argc, char** argv, char** names);
int LoadETFInfoRow(void* ctx, int argc, char** argv, char** names);
int LoadETFConstituentRow(void* ctx, int argc, char** argv, char** names);

// Stores rec as the basic financial data of the security with that code; false (record kept
// unbound) when the code is unknown.
bool BindBaseFinData(CMRInstance& inst, const char* code, BaseFinData* rec);

// ---- financial statements -----------------------------------------------------------------------
// Statement types: 1 core balance sheet, 2 core income and cash flow, 3 balance sheet, 4 income
// statement, 5 cash-flow statement.
enum FinanceValueType : int32_t { kFinInt32 = 0, kFinFloat = 1, kFinDouble = 2, kFinText = 3 };

struct FinanceColumn {
  const char* name;  // the database column and the member name
  uint32_t offset;   // of the member in the row record
  int32_t type;      // FinanceValueType
  uint32_t size;     // of the member
};

// Row size of a statement type (440, 296, 632, 384, 752); 0 outside 1..5.
size_t FinanceRowSize(int32_t type);
// Data slot of a statement type in the security's inner record (6..10).
uint32_t FinanceDataSlot(int32_t type);
// The column of a name in the map of a statement type (exact, case-sensitive), or null.
const FinanceColumn* FindFinanceColumn(int32_t type, const char* name);
// Sets one member from its column text: int32 by atoi (NULL or empty: 0), float and double by
// atof (NULL or empty: quiet NaN), text copied when not empty (at most size - 1 bytes).
void SetFinanceColumn(void* member, int32_t type, uint32_t size, const char* text);
// Sets the member of a row named by column; 0 when done, 404 when the name is unknown.
int32_t SetFinanceRowColumn(int32_t type, void* row, const char* column, const char* text);

int LoadFinanceCoreBSRow(void* ctx, int argc, char** argv, char** names);
int LoadFinanceCoreISCFRow(void* ctx, int argc, char** argv, char** names);
int LoadFinanceProBSRow(void* ctx, int argc, char** argv, char** names);
int LoadFinanceProISRow(void* ctx, int argc, char** argv, char** names);
int LoadFinanceProCFRow(void* ctx, int argc, char** argv, char** names);

// Number texts of the C locale, whatever the process locale: the decimal prefix of text (optional
// blanks and sign), 0 without digits or for null.
double MrParseDouble(const char* text);
