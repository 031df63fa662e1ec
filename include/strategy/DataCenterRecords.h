// Fixed-layout records of the data-center messages, shared by the engine (the bar of OnBar), the
// Python module and the data-center stand-in. Packed, little-endian; the offsets are part of the
// wire format and of the numpy record types, so every size and offset is asserted below.
//
// Times: request start and end times are milliseconds since 1970; the `time` of a DCBarAns
// counts seconds. Further data-center records join this header beside these two.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// One item of the answer to "dc/bar", and the bar handed to IStrategy::OnBar (the engine writes
// only `time` there; the prices stay 0 and the strategy fetches market data itself).
struct DCBarAns {
  uint32_t time;  // seconds since 1970
  float open;
  float close;
  float low;
  float high;
  float volume;
  float money;
  float pre_close;
  int32_t status;
  float open_interest;
};

// The head of a "dc/bar" request body. A sender makes a zero-filled body of
// sizeof(DCBarReq) + strlen(code) bytes (the same value as the item size), fills the fields up to
// `length` and copies the code with its NUL from `security`, so a code longer than 8 characters
// runs on into `reserved` and beyond.
struct DCBarReq {
  uint64_t start_time;  // milliseconds
  uint64_t end_time;    // milliseconds
  uint32_t frequency;   // bar unit code
  uint32_t frequency_count;
  uint32_t count;
  int8_t skip_paused;
  int8_t fill_paused;
  int8_t include_now;
  int8_t fq;
  uint32_t length;  // bytes of the security code text
  char security[9];
  char reserved[8];
};

#pragma pack(pop)

static_assert(sizeof(DCBarAns) == 40, "DCBarAns is 40 bytes");
static_assert(offsetof(DCBarAns, time) == 0 && offsetof(DCBarAns, open) == 4 &&
                  offsetof(DCBarAns, close) == 8 && offsetof(DCBarAns, low) == 12 &&
                  offsetof(DCBarAns, high) == 16 && offsetof(DCBarAns, volume) == 20 &&
                  offsetof(DCBarAns, money) == 24 && offsetof(DCBarAns, pre_close) == 28 &&
                  offsetof(DCBarAns, status) == 32 && offsetof(DCBarAns, open_interest) == 36,
              "DCBarAns field offsets");
static_assert(sizeof(DCBarReq) == 53, "DCBarReq is 53 bytes");
static_assert(offsetof(DCBarReq, end_time) == 8 && offsetof(DCBarReq, frequency) == 16 &&
                  offsetof(DCBarReq, frequency_count) == 20 && offsetof(DCBarReq, count) == 24 &&
                  offsetof(DCBarReq, skip_paused) == 28 && offsetof(DCBarReq, fill_paused) == 29 &&
                  offsetof(DCBarReq, include_now) == 30 && offsetof(DCBarReq, fq) == 31 &&
                  offsetof(DCBarReq, length) == 32 && offsetof(DCBarReq, security) == 36 &&
                  offsetof(DCBarReq, reserved) == 45,
              "DCBarReq field offsets");
