// Fixed-layout records of the data-center messages, shared by the engine (the bar of OnBar), the
// Python module and the data-center stand-in. Packed, little-endian; the offsets are part of the
// wire format and of the numpy record types, so every size and offset is asserted below.
//
// Times: request start and end times are milliseconds since 1970; the `time` of DCBarAns and of
// QMXBarAnsEx counts seconds; the `time` of the tick records counts milliseconds.
//
// Text fields char[n] hold NUL-terminated text; a reader stops at the first NUL or at the width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The error code of a data-center answer ("dc/bar", "dc/tick", "datacenter/tick", "dc/block",
// "dc/subscribe") when the service could not read its store (damaged, cut short, gone, or locked
// beyond its wait): never "no data". Its text names the store and the reason. The service also tells
// the engine (IStrategyEngine, SetParam "@DataFailure"), which ends a running strategy's run.
inline constexpr int kDcStoreFailed = -2;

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

// The request body of "dc/tick" and "datacenter/tick" (41 bytes, zero-filled by the sender).
// `length` is the byte length of the code text the caller passed to the tick query (0 from the
// other senders); `security` holds the code cut to 8 bytes. The bulk tick reader sends 41 bytes
// plus its code's length and writes the code with its NUL from `security` on.
struct DCTickReq {
  uint64_t start_time;  // milliseconds
  uint64_t end_time;    // milliseconds
  uint64_t skip;        // 0 or 1
  uint32_t count;       // ticks asked; 0 from the call-auction query
  uint32_t length;
  char security[9];
};

// One item of the answer to "dc/tick" and "datacenter/tick"; the five-level book as arrays.
struct DCTickAns {
  uint64_t time;  // milliseconds
  float open;
  float current;
  float high;
  float low;
  float volume;
  float money;
  float a1_v[5];  // ask volumes, levels 1 to 5
  float a1_p[5];  // ask prices
  float b1_v[5];  // bid volumes
  float b1_p[5];  // bid prices
  int32_t status;
  float num_trades;
};

// The bytes of a DCTickAns with a signed time and each book level a field of its own. DCTick is a
// numpy record type only; QmxPyTick (same layout) is the element of the tick arrays handed to
// Python and has a class of its own.
#define QMX_TICK_FIELDS                                                                          \
  int64_t time; /* milliseconds */                                                               \
  float open, current, high, low, volume, money;                                                 \
  float a1_v, a2_v, a3_v, a4_v, a5_v;                                                            \
  float a1_p, a2_p, a3_p, a4_p, a5_p;                                                            \
  float b1_v, b2_v, b3_v, b4_v, b5_v;                                                            \
  float b1_p, b2_p, b3_p, b4_p, b5_p;                                                            \
  int32_t status;                                                                                \
  float num_trades;

struct DCTick {
  QMX_TICK_FIELDS
};

struct QmxPyTick {
  QMX_TICK_FIELDS
};

#undef QMX_TICK_FIELDS

// An extended bar; registered as a numpy record type, filled by nobody yet.
struct DCBarAnsEx {
  int64_t time;
  float open;
  float close;
  float low;
  float high;
  float volume;
  float money;
  float factor;
  float high_limit;
  float low_limit;
  float avg;
  float pre_close;
  int64_t paused;
  float open_interest;
};

// A bar with its security code: the element of the bar arrays handed to Python, one per DCBarAns
// of an answer (`time` widened unchanged, `status` sign-extended).
struct QMXBarAnsEx {
  int64_t time;  // seconds
  char security[32];  // at most 31 bytes of text, rest zero
  float open;
  float close;
  float low;
  float high;
  float volume;
  float money;
  float pre_close;
  int64_t status;
  float open_interest;
};

#pragma pack(pop)

// The tick handed to IStrategy::OnTick, one per quote push (an ordinary structure, not a wire
// record). Valid only during the callback.
struct PyTickAns {
  uint64_t time = 0;  // milliseconds
  std::string code;   // security code of the push
  float open = 0, current = 0, high = 0, low = 0, volume = 0, money = 0;
  float a1_v = 0, a2_v = 0, a3_v = 0, a4_v = 0, a5_v = 0;
  float a1_p = 0, a2_p = 0, a3_p = 0, a4_p = 0, a5_p = 0;
  float b1_v = 0, b2_v = 0, b3_v = 0, b4_v = 0, b5_v = 0;
  float b1_p = 0, b2_p = 0, b3_p = 0, b4_p = 0, b5_p = 0;
  int32_t status = 0;
  float num_trades = 0;
};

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

static_assert(sizeof(DCTickReq) == 41, "DCTickReq is 41 bytes");
static_assert(offsetof(DCTickReq, start_time) == 0 && offsetof(DCTickReq, end_time) == 8 &&
                  offsetof(DCTickReq, skip) == 16 && offsetof(DCTickReq, count) == 24 &&
                  offsetof(DCTickReq, length) == 28 && offsetof(DCTickReq, security) == 32,
              "DCTickReq field offsets");
static_assert(sizeof(DCTickAns) == 120, "DCTickAns is 120 bytes");
static_assert(offsetof(DCTickAns, time) == 0 && offsetof(DCTickAns, open) == 8 &&
                  offsetof(DCTickAns, current) == 12 && offsetof(DCTickAns, high) == 16 &&
                  offsetof(DCTickAns, low) == 20 && offsetof(DCTickAns, volume) == 24 &&
                  offsetof(DCTickAns, money) == 28 && offsetof(DCTickAns, a1_v) == 32 &&
                  offsetof(DCTickAns, a1_p) == 52 && offsetof(DCTickAns, b1_v) == 72 &&
                  offsetof(DCTickAns, b1_p) == 92 && offsetof(DCTickAns, status) == 112 &&
                  offsetof(DCTickAns, num_trades) == 116,
              "DCTickAns field offsets");
#define QMX_ASSERT_TICK_LAYOUT(T)                                                                  \
  static_assert(sizeof(T) == 120, #T " is 120 bytes");                                           \
  static_assert(offsetof(T, time) == 0 && offsetof(T, open) == 8 && offsetof(T, current) == 12 &&  \
                    offsetof(T, high) == 16 && offsetof(T, low) == 20 &&                         \
                    offsetof(T, volume) == 24 && offsetof(T, money) == 28 &&                     \
                    offsetof(T, a1_v) == 32 && offsetof(T, a2_v) == 36 &&                        \
                    offsetof(T, a3_v) == 40 && offsetof(T, a4_v) == 44 &&                        \
                    offsetof(T, a5_v) == 48 && offsetof(T, a1_p) == 52 &&                        \
                    offsetof(T, a2_p) == 56 && offsetof(T, a3_p) == 60 &&                        \
                    offsetof(T, a4_p) == 64 && offsetof(T, a5_p) == 68 &&                        \
                    offsetof(T, b1_v) == 72 && offsetof(T, b2_v) == 76 &&                        \
                    offsetof(T, b3_v) == 80 && offsetof(T, b4_v) == 84 &&                        \
                    offsetof(T, b5_v) == 88 && offsetof(T, b1_p) == 92 &&                        \
                    offsetof(T, b2_p) == 96 && offsetof(T, b3_p) == 100 &&                       \
                    offsetof(T, b4_p) == 104 && offsetof(T, b5_p) == 108 &&                      \
                    offsetof(T, status) == 112 && offsetof(T, num_trades) == 116,                \
                #T " field offsets")
QMX_ASSERT_TICK_LAYOUT(DCTick);
QMX_ASSERT_TICK_LAYOUT(QmxPyTick);
#undef QMX_ASSERT_TICK_LAYOUT
static_assert(sizeof(DCBarAnsEx) == 64, "DCBarAnsEx is 64 bytes");
static_assert(offsetof(DCBarAnsEx, time) == 0 && offsetof(DCBarAnsEx, open) == 8 &&
                  offsetof(DCBarAnsEx, close) == 12 && offsetof(DCBarAnsEx, low) == 16 &&
                  offsetof(DCBarAnsEx, high) == 20 && offsetof(DCBarAnsEx, volume) == 24 &&
                  offsetof(DCBarAnsEx, money) == 28 && offsetof(DCBarAnsEx, factor) == 32 &&
                  offsetof(DCBarAnsEx, high_limit) == 36 && offsetof(DCBarAnsEx, low_limit) == 40 &&
                  offsetof(DCBarAnsEx, avg) == 44 && offsetof(DCBarAnsEx, pre_close) == 48 &&
                  offsetof(DCBarAnsEx, paused) == 52 && offsetof(DCBarAnsEx, open_interest) == 60,
              "DCBarAnsEx field offsets");
static_assert(sizeof(QMXBarAnsEx) == 80, "QMXBarAnsEx is 80 bytes");
static_assert(offsetof(QMXBarAnsEx, time) == 0 && offsetof(QMXBarAnsEx, security) == 8 &&
                  offsetof(QMXBarAnsEx, open) == 40 && offsetof(QMXBarAnsEx, close) == 44 &&
                  offsetof(QMXBarAnsEx, low) == 48 && offsetof(QMXBarAnsEx, high) == 52 &&
                  offsetof(QMXBarAnsEx, volume) == 56 && offsetof(QMXBarAnsEx, money) == 60 &&
                  offsetof(QMXBarAnsEx, pre_close) == 64 && offsetof(QMXBarAnsEx, status) == 68 &&
                  offsetof(QMXBarAnsEx, open_interest) == 76,
              "QMXBarAnsEx field offsets");
