// Typed reads of the columns of one database row, for the row callbacks of the SQLite layer.
//
// A row callback gets every column as text; the driver also hands it each column's SQLite type
// and byte length (LoadRowContext::colTypes, colBytes). A callback reads the columns it uses
// through an MrRowReader, which tells three cases apart: NULL (an optional column stays 0 or
// empty), a value of the column's type inside its range, and anything else: a BLOB, a text where a
// number belongs, a number where a text belongs, a text with a NUL inside, a number outside the
// member's range. The reader remembers the first column that failed, so a callback checks the
// whole row before it takes a record, and skips the row as one (`Skip`): the row is counted in
// LoadRowContext::skipped and the first skipped row's reason and key go into skipFirst, which the
// driver puts into its warning ("N rows skipped: <reason> (first skipped row: <key>)").
//
// Numbers: an integer column takes an INTEGER, a REAL (cut toward zero, as the C conversions cut
// "8.5") or a TEXT that is a whole decimal or floating number (blanks around it allowed, C locale);
// a real column takes any of those as well and refuses infinities and values beyond its limit.
// Without the driver's types (a callback called directly) every non-NULL value counts as a text.
#pragma once

#include <cstddef>
#include <cstdint>

struct LoadRowContext;

// Dates as the databases hold them: 0 (none) or YYYYMMDD.
constexpr int64_t kMrDateMax = 99991231;
// Largest value of a 32-bit float member.
constexpr double kMrFloatMax = 3.4028234663852886e38;
// Largest finite double.
constexpr double kMrDoubleMax = 1.7976931348623157e308;

// A whole number of [lo, hi] in text[0, len): optional blanks, sign and digits, or a floating text
// cut toward zero; false for anything else (empty, trailing characters, out of range).
bool MrParseIntegerText(const char* text, size_t len, int64_t lo, int64_t hi, int64_t* out);
// A finite number of magnitude at most limit in text[0, len); false otherwise.
bool MrParseRealText(const char* text, size_t len, double limit, double* out);
// A security code as the tables key it: 3 to 31 visible ASCII characters, the first two letters
// (the market label).
bool MrIsSecurityCode(const char* text, size_t len);

class MrRowReader {
 public:
  // table names the database table in the reasons; argv and names are the callback's.
  MrRowReader(LoadRowContext* ctx, const char* table, int argc, char** argv, char** names);

  // The column of a name (exact), or -1.
  int Index(const char* name) const;

  // A security code key (MrIsSecurityCode); null when NULL, malformed or missing, the column then
  // being the row's first failure.
  const char* Code(int col);
  // A required text of 1 to maxLen bytes; null when it is not one (a failure).
  const char* Key(int col, size_t maxLen);
  // An optional text: null for NULL; a BLOB, a number or a text with a NUL inside is a failure.
  const char* Text(int col);
  // An integer of [lo, hi]; NULL gives 0 unless required (then a failure).
  int64_t Int(int col, int64_t lo, int64_t hi, bool required = false);
  // A number of magnitude at most limit; NULL gives 0.
  double Real(int col, double limit);

  // True while no column has failed.
  bool ok() const { return badCol_ < 0 && !missing_; }

  // Counts the row as skipped (as `rows` rows of the database when it joins several) and, for the
  // first skipped row of the statement, records the reason (the failed column, or `reason` when
  // given) and the key (key when given, else "row N"). Returns 0, so that the statement goes on.
  int Skip(const char* key, const char* reason = nullptr, int32_t rows = 1);

 private:
  bool Usable(int col);
  int Type(int col) const;
  void Fail(int col);

  LoadRowContext* ctx_;
  const char* table_;
  int argc_;
  char** argv_;
  char** names_;
  int badCol_ = -1;
  bool missing_ = false;
};

// Counts one skipped row of a loader that checks its own values (for lists of values inside one
// column); the first skipped row's reason and key are recorded as MrRowReader::Skip does. The key
// may be null ("row N"). Returns 0.
int MrSkipRow(LoadRowContext* ctx, const char* reason, const char* key, int32_t rows = 1);
