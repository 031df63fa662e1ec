// Shared pieces of the trade-matching stand-in: the answer messages it hands back (every one made
// by Answer, ErrorAnswer or as a CountedMessage, so the test hook can count them) and the texts of
// record fields (numbers read from and written into char[N] fields, China days of times).
// Functions of their arguments only; any thread; nothing throws but on memory exhaustion.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/FixedField.h"
#include "platform/china_time.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"

namespace fillworks {

constexpr size_t kNoticeReqSize = 96;
constexpr size_t kNoticeAnsSize = 675;
constexpr int64_t kChinaOffset = 8 * 3600;

// Put of std::to_string(v)'s text, without building the string.
template <size_t N>
void PutInt(char (&field)[N], int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  Put(field, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

double Number(const std::string& text);

// A decimal integer (the whole zero-ended text, as strtoll reads it); false when text is not one.
bool Integer(const char* text, int64_t* out);
bool Integer(const std::string& text, int64_t* out);

// The text printf's "%.<digits>f" gives (std::to_chars' fixed form is defined as that text).
std::string Fixed(double v, int digits = 4);

// Put of Fixed(v, digits)'s text, without building the string.
template <size_t N>
void PutFixed(char (&field)[N], double v, int digits = 4) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) {
    Put(field, Fixed(v, digits));
    return;
  }
  Put(field, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Query times come in seconds or in milliseconds; milliseconds from here on. (An order's time is
// milliseconds only: helper/OrderTimeText.h.)
int64_t ToMs(int64_t t);

// The whole second a time in milliseconds falls in (floored: before 1970 as well).
constexpr int64_t FloorSeconds(int64_t ms) { return plat::FloorDiv(ms, 1000); }

// The China day number (days since 1970-01-01 in China time) of a time in milliseconds.
int64_t ChinaDay(int64_t ms);

// 00:00 China time of a China day number, in seconds since 1970.
constexpr int64_t ChinaDayStart(int64_t day) { return day * 86400 - kChinaOffset; }

// "YYYY-MM-DD" of a China day number.
std::string DayText(int64_t day);

// The China day number of a date written YYYYMMDD (a trading day as the calendar answers it).
int64_t DayNumberOfYmd(int64_t ymd);

// How every order record, fill and position names its security, whichever function placed the
// order: the market ("sh") and the code within it ("600000"). An order whose secCd carries its
// market ("sh600000": two lower-case letters and more, as the batch orders name it) and whose
// market field is empty is named so; any other order keeps the two texts it gave.
struct SecurityName {
  std::string market, code;
};
SecurityName OrderSecurity(const std::string& secCd, const std::string& market);

void SetError(TradeErrorS* e, int code, std::string_view text);

// An answer of func carrying size bytes of data in items of item bytes (counted while alive).
IRPCMessage* Answer(const std::string& func, const void* data, size_t size, size_t item);

// An answer of func carrying the records, item size = record size.
template <class R>
IRPCMessage* Answer(const std::string& func, const std::vector<R>& records) {
  return Answer(func, records.data(), records.size() * sizeof(R), sizeof(R));
}

// An answer of func carrying one TradeErrorS of code and text; a nonzero code is also the
// message's error number.
IRPCMessage* ErrorAnswer(const std::string& func, int code, const std::string& text);

}  // namespace fillworks
