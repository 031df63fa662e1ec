// Bounded text output of the market-rule library: its own formatter (with its own directive
// set, used for the zone messages and the host's module log lines), the error-record writers,
// bounded string helpers, a sorted directory listing and the console print of load timings.
//
// Nothing here allocates except the directory listing; nothing ever writes past the end it is
// given.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"

// ---- formatter --------------------------------------------------------------------------------
// Directives: "%" [0] [width] {u x X m * .digits} conversion. Conversions: % c s V d D l i A L z
// O T P p f Z N; any other character prints itself and consumes no argument. "l" is a 32-bit
// conversion ("%lld" prints a 32-bit value followed by "ld"); 64-bit values need %L, %z, %i.
// Every argument is taken as one 64-bit slot (pass int64/pointers/doubles, or ints for the
// 32-bit conversions).

// Formats into [buf, last); returns the address after the last byte written. No terminator.
char* mpu_vslprintf(char* buf, char* last, const char* fmt, va_list args);
// Like mpu_vslprintf, then terminates: when the output reached last, the byte at last - 1 becomes
// NUL and last is returned; otherwise a NUL follows the output and its address is returned.
char* mpu_slprintf(char* buf, char* last, const char* fmt, ...);
// Formats into [buf, buf + len) without a terminator; returns the address after the output.
char* mpu_snprintf(char* buf, size_t len, const char* fmt, ...);

// ---- error record -----------------------------------------------------------------------------
// Writes code and a printf-formatted text into err (cut to 4095 bytes at a UTF-8 character
// boundary, always terminated). A null err is ignored.
void MrError(MRERRINF* err, int32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Writes only the text, leaving the code as it is (warnings that keep a non-negative code).
void MrErrorText(MRERRINF* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A warning of a load (code 1): the text replaces err's unless err already holds a warning
// (code > 0), to which it is added as a line of its own. The first kMrWarningLines warnings keep
// their lines; later ones (and any that would not fit) are counted in a last line
// "(and N more warnings)". A null err is ignored.
inline constexpr int kMrWarningLines = 8;
void MrWarning(MRERRINF* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Clears err (code 0, empty text).
void MrClear(MRERRINF* err);

// ---- strings ----------------------------------------------------------------------------------
// Number of bytes before the first NUL, at most n.
size_t mpu_strnlen(const char* text, size_t n);
// Copies src into the dstSize-byte buffer dst: stops after copying a NUL, or after
// min(srcLen, dstSize - 1) bytes and then writes a NUL. Returns the address of the NUL in dst
// (dst itself, unwritten, when dstSize is 0).
char* mpu_cpystrn(char* dst, size_t dstSize, const char* src, size_t srcLen);
// First c among the first n bytes before a NUL, or null.
const char* mpu_strlchr(const char* text, char c, size_t n);
// First position in text (at most textLen bytes, stopping at a NUL) where pat begins, or null;
// an empty pat matches at the start.
const char* mpu_strnstr(const char* text, size_t textLen, const char* pat, size_t patLen);
// Compares min(aLen, bLen) bytes; when equal the shorter text is smaller. Result -1, 0 or 1.
int mpu_memn2cmp(const void* a, size_t aLen, const void* b, size_t bLen);
// -1 when aLen < bLen, else the byte comparison of the first bLen bytes (0: a begins with b).
int mpu_strncmp_prefix(const char* a, size_t aLen, const char* b, size_t bLen);
// Copies at most dstSize - 1 bytes of src (stopping at a NUL or srcLen) into dst, cut back to a
// UTF-8 character boundary, and terminates. Returns the number of bytes copied.
size_t MrCopyText(char* dst, size_t dstSize, const char* src, size_t srcLen);
// The same for a NUL-terminated src (null copies nothing).
size_t MrCopyText(char* dst, size_t dstSize, const char* src);

// ---- directory listing ------------------------------------------------------------------------
struct MpuDir;
// Opens a listing of the directory at the UTF-8 path; entries come back sorted by name (byte
// order), "." and ".." included. Null with errno set when the path does not decode as UTF-8
// (EILSEQ), has a later component that ends in a dot or blank after other characters or holds a
// ":" not followed by a separator (ENOENT), or cannot be opened.
MpuDir* mpu_open_dir(const char* path);
// 0 and the next entry (name valid until the next read; kind 1 directory, 2 anything else), or
// 404 at the end of the listing.
int mpu_read_dir(MpuDir* dir, const char** name, size_t* nameLength, int* kind);
void mpu_close_dir(MpuDir* dir);

// ---- console ----------------------------------------------------------------------------------
// Writes a printf-formatted text to standard output (load timings).
void PrintMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
