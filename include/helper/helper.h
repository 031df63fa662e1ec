// Small helpers shared by the engine, the service host and the pipe client.
//
// Time values: seconds since 1970-01-01 00:00:00 UTC (64-bit signed), engine ticks of 100 ns since
// the same instant (seconds = ticks / 10000000, truncated toward zero) and dates as YYYYMMDD
// integers. Every conversion between a time value and calendar fields is made in China time
// (UTC+8, no daylight saving) whatever zone the machine is set to.
//
// All helpers but GenerateUUID work only on their arguments and may run on any thread at once;
// none throws except on memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Seconds of a China-time text "YYYY-MM-DD HH:MM:SS" (the only form accepted).
// The text needs at least 19 bytes with "-" at positions 4 and 7, a blank at 10 and ":" at 13 and
// 16; bytes after position 18 are ignored ("2024-03-15 09:30:00.250" reads as 09:30:00). Each
// field is read like strtol within its own positions (leading white space and a sign allowed,
// reading stops at the first non-digit); a field without any digit makes the text malformed.
// Returns 0 for a malformed text and for fields outside year >= 1900, month 1-12, day 1-31,
// hour 0-23, minute 0-59, second 0-59. A day past the month's end rolls into the next month
// ("2024-04-31 10:00:00" is 1 May). An instant before 1970-01-01 00:00:00 UTC gives -1.
int64_t DateTimeToTime(std::string_view text);
int64_t DateTimeToTime(const char* text);  // null reads as ""

// YYYYMMDD of the China date of an instant given in engine ticks or in seconds.
int TicksToDate(int64_t ticks);
int TimeToDate(int64_t seconds);

// "%Y-%m-%d %H:%M:%S" of an instant in China time ("2024-03-15 09:30:00"); ticks are cut to
// whole seconds first.
std::string TicksToString(int64_t ticks);
std::string TimeToString(int64_t seconds);

// The cron text of the moment named by a date-time text: six decimal fields without leading
// zeros, separated by single blanks, in the order second, minute, hour, day, month, year
// ("2024-03-15 09:30:05" gives "5 30 9 15 3 2024"). The text goes through DateTimeToTime, so a
// malformed text gives the cron text of the instant 0 ("0 0 8 1 1 1970"). A well-formed text
// before 1970 (DateTimeToTime -1) gives the empty text, which the timer grammar refuses, so no
// timer is made for it.
std::string TimeToCron(std::string_view text);
std::string TimeToCron(const char* text);  // null reads as ""

// Removes ASCII white space (blank, \t, \n, \v, \f, \r) from both ends of `text`, in place;
// bytes of 0x80 and above are never white space.
void TrimSpace(std::string& text);

// The pieces of `text` between occurrences of `delimiter`, in order: an empty text gives none, a
// delimiter at the start gives an empty first piece, two in a row give an empty piece, a
// delimiter at the very end gives no empty last piece. Each piece is then cut at its first "?"
// (the "?" and what follows are dropped): "a,b?x=1,,c" at ',' gives "a", "b", "", "c".
std::vector<std::string> SplitString(std::string_view text, char delimiter);

// Replaces every occurrence of `search` in `text` in one left-to-right pass, each search resuming
// right after the inserted replacement (so "///" with "//" -> "/" becomes "//", and a replacement
// containing the pattern never loops). An empty `search` changes nothing.
void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement);

// Copies min(destSize, srcSize) bytes from `src` to `dest` (overlap allowed) and returns `dest`.
// When either pointer is null or either size is 0 nothing is copied and `src` is returned (cast
// from const: the caller must not write through it).
void* SafeMemcpy(void* dest, size_t destSize, const void* src, size_t srcSize);

// The directory of the process's executable (its path without the last "/" and what follows);
// "" when it cannot be read.
std::string GetExeDir();

// A version-4 UUID text "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (36 characters, lowercase hex,
// y one of 8, 9, a, b) drawn from the system's random source on every call; safe on any thread.
std::string GenerateUUID();
