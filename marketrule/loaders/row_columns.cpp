#include "marketrule/loaders/row_columns.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "marketrule/loaders/sqlite_layer.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// text[0, len) without the blanks around it; false when nothing is left.
bool Trim(const char** text, size_t* len) {
  const char* b = *text;
  const char* e = b + *len;
  while (b < e && IsBlank(*b)) ++b;
  while (e > b && IsBlank(e[-1])) --e;
  *text = b;
  *len = static_cast<size_t>(e - b);
  return b < e;
}

// A floating text filling [b, e) exactly, with an optional sign; C locale whatever the process's.
bool ParseDouble(const char* b, const char* e, double* out) {
  bool neg = false;
  if (b < e && (*b == '+' || *b == '-')) neg = *b++ == '-';
  if (b == e || *b == '+' || *b == '-') return false;
  double v = 0.0;
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != e) return false;
  *out = neg ? -v : v;
  return true;
}

}  // namespace

bool MrParseIntegerText(const char* text, size_t len, int64_t lo, int64_t hi, int64_t* out) {
  if (!text || !Trim(&text, &len)) return false;
  const char* b = text;
  const char* e = text + len;
  const char* digits = b;
  if (*b == '+' && ++digits < e && *digits == '-') return false;
  int64_t v = 0;
  auto r = std::from_chars(digits, e, v);  // takes a '-' but no '+'
  if (r.ec == std::errc() && r.ptr == e) {
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
  }
  if (r.ec == std::errc::result_out_of_range) return false;
  // A floating text (as SQLite writes a REAL): its whole part.
  double d = 0.0;
  if (!ParseDouble(b, e, &d) || !std::isfinite(d)) return false;
  d = std::trunc(d);
  // Compared as doubles; the bounds of interest (32-bit, dates) are exact there, and a value at the
  // 64-bit edges is refused rather than wrapped.
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi) || d >= 9223372036854775807.0 ||
      d < -9223372036854775807.0)
    return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool MrParseRealText(const char* text, size_t len, double limit, double* out) {
  if (!text || !Trim(&text, &len)) return false;
  double d = 0.0;
  if (!ParseDouble(text, text + len, &d) || !std::isfinite(d) || std::fabs(d) > limit) return false;
  *out = d;
  return true;
}

bool MrIsSecurityCode(const char* text, size_t len) {
  if (!text || len < 3 || len > 31) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0]) || !letter(text[1])) return false;
  for (size_t i = 0; i < len; ++i)
    if (text[i] < 0x21 || text[i] > 0x7e) return false;
  return true;
}

// ---- MrRowReader --------------------------------------------------------------------------------

MrRowReader::MrRowReader(LoadRowContext* ctx, const char* table, int argc, char** argv, char** names)
    : ctx_(ctx), table_(table ? table : ""), argc_(argv ? argc : 0), argv_(argv), names_(names) {}

int MrRowReader::Index(const char* name) const {
  for (int i = 0; names_ && name && i < argc_; ++i)
    if (names_[i] && std::strcmp(names_[i], name) == 0) return i;
  return -1;
}

int MrRowReader::Type(int col) const {
  if (!argv_[col]) return SQLITE_NULL;
  if (ctx_ && ctx_->colTypes && col < ctx_->colCount) return ctx_->colTypes[col];
  return SQLITE_TEXT;  // no types from the driver: a value is its text
}

void MrRowReader::Fail(int col) {
  if (ok()) badCol_ = col;
}

// A column that exists; a missing one fails the row (the statement does not match the loader).
bool MrRowReader::Usable(int col) {
  if (col >= 0 && col < argc_) return true;
  if (ok()) missing_ = true;
  return false;
}

const char* MrRowReader::Text(int col) {
  if (!Usable(col)) return nullptr;
  const char* v = argv_[col];
  if (!v) return nullptr;
  // A text holds no NUL: a longer byte length than its C string means one inside.
  bool cut = ctx_ && ctx_->colBytes && col < ctx_->colCount && static_cast<size_t>(ctx_->colBytes[col]) != std::strlen(v);
  if (Type(col) != SQLITE_TEXT || cut) {
    Fail(col);
    return nullptr;
  }
  return v;
}

const char* MrRowReader::Key(int col, size_t maxLen) {
  if (!Usable(col)) return nullptr;
  const char* v = Text(col);
  size_t len = v ? std::strlen(v) : 0;
  if (!v || len == 0 || len > maxLen) {
    Fail(col);
    return nullptr;
  }
  return v;
}

const char* MrRowReader::Code(int col) {
  const char* v = Key(col, 31);
  if (v && !MrIsSecurityCode(v, std::strlen(v))) {
    Fail(col);
    return nullptr;
  }
  return v;
}

int64_t MrRowReader::Int(int col, int64_t lo, int64_t hi, bool required) {
  if (!Usable(col)) return 0;
  const char* v = argv_[col];
  if (!v) {
    if (required) Fail(col);
    return 0;
  }
  int64_t out = 0;
  int type = Type(col);
  size_t len = ctx_ && ctx_->colBytes && col < ctx_->colCount ? static_cast<size_t>(ctx_->colBytes[col]) : std::strlen(v);
  if (type == SQLITE_BLOB || !MrParseIntegerText(v, len, lo, hi, &out)) {
    Fail(col);
    return 0;
  }
  return out;
}

double MrRowReader::Real(int col, double limit) {
  if (!Usable(col)) return 0.0;
  const char* v = argv_[col];
  if (!v) return 0.0;
  double out = 0.0;
  size_t len = ctx_ && ctx_->colBytes && col < ctx_->colCount ? static_cast<size_t>(ctx_->colBytes[col]) : std::strlen(v);
  if (Type(col) == SQLITE_BLOB || !MrParseRealText(v, len, limit, &out)) {
    Fail(col);
    return 0.0;
  }
  return out;
}

int MrRowReader::Skip(const char* key, const char* reason, int32_t rows) {
  char why[96];
  if (reason) {
    std::snprintf(why, sizeof(why), "%s", reason);
  } else if (missing_ || badCol_ < 0) {
    std::snprintf(why, sizeof(why), "%s row without the columns of its statement", table_);
  } else {
    const char* name = names_ && names_[badCol_] ? names_[badCol_] : "?";
    std::snprintf(why, sizeof(why), "%s.%s not of its type or out of its range", table_, name);
  }
  return MrSkipRow(ctx_, why, key, rows);
}

int MrSkipRow(LoadRowContext* ctx, const char* reason, const char* key, int32_t rows) {
  if (!ctx) return 0;
  if (rows < 1) rows = 1;
  if (ctx->skipped == 0) {
    // Only texts a reader can take: a key that is not printable ASCII is named by its row.
    bool printable = key && *key && std::strlen(key) <= 64;
    for (const char* p = key; printable && *p; ++p) printable = *p >= 0x20 && *p <= 0x7e;
    if (printable)
      std::snprintf(ctx->skipFirst, sizeof(ctx->skipFirst), "%s (first skipped row: %s)", reason, key);
    else
      std::snprintf(ctx->skipFirst, sizeof(ctx->skipFirst), "%s (first skipped row: row %d)", reason, ctx->rows);
  }
  ctx->skipped += rows;
  return 0;
}
