// The arithmetic of the market rules' ex-rights records (XrxdRecord, ratios per 10 shares): what
// a holding gets on an ex-date and a day's reference price, the price its limits start from.
//
// A record's ratio is taken as the decimal its stored double reads as: the shortest text that
// reads back as the same double (3.3333333333333335 for 10/3, 0.1234567), never a rounding of it,
// and every figure is computed from it in exact integer arithmetic. The holding's credits and the
// reference price take the same ratios, so a holder credited on an ex-date and the day's limits
// agree.
//
// Plain functions of their arguments (ReadRecords and DayReferencePrice ask the handle): any thread, nothing
// kept, nothing throws but on memory exhaustion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "marketrule/IMrHandle.h"

namespace exrights {

// A ratio exactly as its decimal text writes it: units x 10^-decimals.
struct Ratio {
  uint64_t units = 0;
  int32_t decimals = 0;
};

// The largest ratio per 10 shares taken (below it), the most decimals, and the largest rights
// price in yuan (below it). Beyond them no record is real, and the exact sums would not fit.
constexpr double kRatioBound = 1e6;
constexpr int32_t kMaxDecimals = 20;
constexpr int64_t kRightsPriceBound = 1'000'000;

// The ratio a stored double reads as (its shortest round-trip decimal text). None for a value that
// is not a finite number in [0, kRatioBound) or whose decimal has more than kMaxDecimals decimals.
std::optional<Ratio> RatioOf(double value);

// One ex-rights record as the arithmetic takes it: on its ex-date (YYYYMMDD) a holder gets `bonus`
// shares and `cash` yuan per 10 held; a rights issue offers `rights` shares per 10 at `rightsPrice`
// yuan.
struct Record {
  uint32_t date = 0;
  Ratio bonus, cash, rights;
  int64_t rightsPrice = 0;
};

// The record of the handle's: none when a ratio is not a RatioOf or the rights price is negative
// or at least kRightsPriceBound.
std::optional<Record> RecordOf(const XrxdRecord& x);

// held shares x perTen / 10, rounded down: the bonus shares of a holding (held >= 0). INT64_MAX
// when the exact figure does not fit 64 bits (beyond every bound of a book, which refuses it).
int64_t BonusShares(int64_t held, Ratio perTen);
// held shares x perTen / 10 yuan, in fen rounded half up: the cash dividend of a holding
// (held >= 0). INT64_MAX when it does not fit 64 bits.
int64_t DividendFen(int64_t held, Ratio perTen);

// The largest price in ticks a reference is computed from or answered as (below it).
constexpr int64_t kTickBound = 10'000'000'000'000;

// A price (a bar's 4-byte close or pre_close) at the nearest tick of 10^-decimals yuan (decimals
// in [0, 5]). None when it is not a positive finite number below kTickBound ticks.
std::optional<int64_t> TicksOf(double price, int32_t decimals);

// The ex-rights reference price in ticks of 10^-decimals yuan from the previous close prevTicks,
// taken through the records in their order, each step (prev - cash/10 + rights price x rights/10) /
// (1 + bonus/10 + rights/10) rounded half up to the tick, exactly. None when a step is not a
// positive price below kTickBound ticks.
std::optional<int64_t> ReferenceTicks(int64_t prevTicks, int32_t decimals, std::span<const Record> records);

// A code's ex-rights records as the handle answers them, in its order. unreadable: the handle
// answers items smaller than an XrxdRecord, so none was read (itemSize says how large). Null
// handle, an error or no record: empty.
struct CodeRecords {
  std::vector<XrxdRecord> answered;
  bool unreadable = false;
  size_t itemSize = 0;
};
CodeRecords ReadRecords(IMrHandle* handle, std::string_view code);

// DayReferencePrice from the code's records read before.
std::optional<int64_t> ReferenceFrom(const CodeRecords& kept, int32_t decimals, double prevClose, uint32_t prevDate,
                                     uint32_t date);

// The previous close a day's reference price starts from, chosen from the latest daily bar known at
// an instant of the day (as "dc/bar" answers a daily request then, the day in progress included),
// of the date barDate: the day's own bar (barDate == date, in progress or complete) gives its
// pre_close, the figure the data publish for the day, and no record applies; a bar of an earlier
// day gives its close, to be taken through the records dated after it. The one choice of both the
// Python module and the trade-matching stand-in: what a strategy is told a limit is, is the limit
// its order meets.
struct PrevClose {
  double price = 0;
  uint32_t date = 0;  // YYYYMMDD the price is of
};
PrevClose PrevCloseFromBar(uint32_t barDate, float close, float preClose, uint32_t date);

// The reference price of code's price limits on the China date `date` (YYYYMMDD), in 1e-5 yuan
// (the integer the market rules' GetTradeRule takes), a whole tick of `decimals` (the security's
// price decimals that day): the previous close `prevClose` (the security's last close before the
// day, of the date prevDate) at the tick, taken through the ex-rights records dated after prevDate
// up to date. A prevDate of date itself names a price that is already the day's (a bar's
// pre_close): no record applies. None when prevClose is not a TicksOf, a record in the span is
// not a RecordOf, or the result is not a positive price. handle null: no records.
std::optional<int64_t> DayReferencePrice(IMrHandle* handle, std::string_view code, int32_t decimals,
                                         double prevClose, uint32_t prevDate, uint32_t date);

}  // namespace exrights
