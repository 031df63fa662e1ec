// Status history: its three records and the count and row callbacks that build the two views of
// the table status_hist (per security: data id 10; per change time: data id 28).
//
// Times are seconds since 1970 as stored (00:00 China time of the day); masks are bit sets.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// One change of a security's status (table m_ppSecHisStatus); a security's changes are adjacent,
// in time order, and bound to data slot 0 of its inner record as {first, count}.
struct SecHisStatus {
  char code[16];  // at most 15 characters
  int32_t count;  // history rows of this code
  uint32_t ts;
  uint32_t map1;  // first status mask after the change
  uint32_t map2;  // second status mask after the change
};
static_assert(sizeof(SecHisStatus) == 32);

// One change seen by time (table m_ppSecStatusTS), with the code's previous masks.
struct SecStatusTS {
  char code[16];
  uint32_t ts;
  uint32_t tcnt;  // rows with this ts
  uint32_t scnt;  // distinct ts of the table
  uint32_t map1;
  uint32_t map2;
  uint32_t pre_map1;
  uint32_t pre_map2;
};
static_assert(sizeof(SecStatusTS) == 44);

// The changes of one time (table m_ppTimeStatus, ascending ts): first[0] .. first[count - 1].
struct TimeStatus {
  uint32_t ts;
  SecStatusTS* first;
  int32_t count;
};
static_assert(sizeof(TimeStatus) == 16);
#pragma pack(pop)

// Count callback of data id 10 (columns ncnt, scnt): creates the security tables when missing and
// the three history tables.
int CountStatusHist(void* ctx, int argc, char** argv, char** names);
// Row callback of data id 10 (code, ts, map1, map2, count; ordered by code, ts).
int LoadStatusHistRow(void* ctx, int argc, char** argv, char** names);
// Row callback of data id 28 (code, ts, map1, map2, tcnt, scnt, pre_map1, pre_map2; ordered by
// ts, code).
int LoadTimeStatusRow(void* ctx, int argc, char** argv, char** names);
