// The arithmetic of the ex-rights records (ExRights.h).
#include "marketrule/ExRights.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace exrights {

namespace {

// Turns the ex-rights ratios stored as doubles into exact decimals and computes share credits,
// cash credits and reference prices from them in 128-bit integers. For a reference price, the
// records are copied out of the handle, filtered to the dates between the previous close and the
// day, converted, sorted, and folded one at a time into the price in ticks. The result is then
// rescaled to 1e-5 yuan. Doubles appear only at the entrances, and a value outside the accepted
// bounds yields no result rather than an approximate one.
__extension__ typedef __int128 Wide;

// 10^n for n in [0, 38].
Wide WidePow10(int n) {
  Wide v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// n / d rounded half up (n >= 0, d > 0, 2n + d within Wide).
Wide DivHalfUp(Wide n, Wide d) { return (2 * n + d) / (2 * d); }

// Caps only the upper end, which is enough because the callers pass non-negative figures.
int64_t ToInt64OrMax(Wide v) {
  return v > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

// The ratio in units of 10^-kMaxDecimals (below 10^26: the ratio is below kRatioBound).
Wide Scaled(Ratio r) { return static_cast<Wide>(r.units) * WidePow10(kMaxDecimals - r.decimals); }

}  // namespace

std::optional<Ratio> RatioOf(double value) {
  // The negated comparisons also reject NaN, for which every ordered comparison is false.
  if (!(value >= 0) || !(value < kRatioBound)) return std::nullopt;
  // Negative zero passes the range test and stops here; its text "-0" would otherwise feed the
  // minus sign to the digit loop.
  if (value == 0) return Ratio{};
  // The shortest text that reads back as the double: "3.3333333333333335", "1e-07", "100".
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return std::nullopt;
  uint64_t units = 0;
  int32_t decimals = 0;
  bool point = false;
  const char* p = text;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    units = units * 10 + static_cast<uint64_t>(*p - '0');  // at most 17 significant digits
    if (point) ++decimals;
  }
  if (p < end) {  // the exponent
    int exponent = 0;
    const char* from = p + 1;
    if (from < end && *from == '+') ++from;
    if (std::from_chars(from, end, exponent).ec != std::errc()) return std::nullopt;
    // For "1.5e-07" the digits give units 15 and decimals 1, and the exponent -7 makes decimals 8.
    decimals -= exponent;
  }
  for (; decimals < 0; ++decimals) units *= 10;  // below kRatioBound: fits
  for (; decimals > 0 && units % 10 == 0; --decimals) units /= 10;
  // Keeps the power of ten in Scaled from going negative.
  if (decimals > kMaxDecimals) return std::nullopt;
  return Ratio{units, decimals};
}

std::optional<Record> RecordOf(const XrxdRecord& x) {
  const std::optional<Ratio> bonus = RatioOf(x.stock_div_ratio), cash = RatioOf(x.cash_div_ratio),
                             rights = RatioOf(x.allot_ratio);
  if (!bonus || !cash || !rights || x.allot_px < 0 || x.allot_px >= kRightsPriceBound) return std::nullopt;
  return Record{x.exec_date, *bonus, *cash, *rights, x.allot_px};
}

int64_t BonusShares(int64_t held, Ratio perTen) {
  // The extra power of ten is the "per 10": 150 shares at 3.5 give 150 x 35 / 100 = 52.5, so 52
  // shares.
  if (held <= 0) return 0;
  // Below 2^63 x 10^17: within Wide.
  return ToInt64OrMax(static_cast<Wide>(held) * perTen.units / WidePow10(perTen.decimals + 1));
}

int64_t DividendFen(int64_t held, Ratio perTen) {
  if (held <= 0) return 0;
  // yuan x 100 = held x units / 10 x 100 / 10^decimals.
  return ToInt64OrMax(DivHalfUp(static_cast<Wide>(held) * perTen.units * 10, WidePow10(perTen.decimals)));
}

std::optional<int64_t> TicksOf(double price, int32_t decimals) {
  const double ticks = price * std::pow(10.0, std::clamp(decimals, 0, 5));
  if (!(ticks > 0) || !(ticks < static_cast<double>(kTickBound))) return std::nullopt;
  const int64_t nearest = std::llround(ticks);
  // A positive price under half a tick rounds to zero.
  if (nearest <= 0) return std::nullopt;
  return nearest;
}

std::optional<int64_t> ReferenceTicks(int64_t prevTicks, int32_t decimals, std::span<const Record> records) {
  if (prevTicks <= 0 || prevTicks >= kTickBound) return std::nullopt;
  const Wide tickScale = WidePow10(std::clamp(decimals, 0, 5));
  const Wide ten = 10 * WidePow10(kMaxDecimals);  // 10 in the ratios' units
  int64_t ticks = prevTicks;
  // Each step starts from the previous step's rounded ticks, so record order can change the
  // result. From 1000 ticks at 2 decimals, with cash 5, bonus 2 and rights 3 at 4 yuan: (10000 -
  // 500 + 1200) / 15 = 713.3, so 713.
  for (const Record& r : records) {
    // In ticks, times 10 x 10^kMaxDecimals: (10 prev - cash + rights price x rights) over
    // (10 + bonus + rights). Every term is below 10^38 (the bounds of ExRights.h).
    const Wide num = ten * ticks - Scaled(r.cash) * tickScale + Scaled(r.rights) * r.rightsPrice * tickScale;
    const Wide den = ten + Scaled(r.bonus) + Scaled(r.rights);
    // Cash worth the whole price or more leaves nothing to divide, and DivHalfUp needs a
    // non-negative numerator.
    if (num <= 0) return std::nullopt;
    const Wide next = DivHalfUp(num, den);
    if (next <= 0 || next >= kTickBound) return std::nullopt;
    ticks = static_cast<int64_t>(next);
  }
  return ticks;
}

CodeRecords ReadRecords(IMrHandle* handle, std::string_view code) {
  CodeRecords kept;
  if (!handle) return kept;
  MRERRINF err;
  // A successful call does not write the record, so the code tested below must start at 0.
  ClearErrInf(&err);
  int32_t count = 0;
  size_t itemSize = 0;
  const XrxdRecord* first =
      handle->GetXrxdBySec(&err, code.data(), code.size(), &count, sizeof(XrxdRecord), &itemSize);
  if (err.code != 0 || !first || count <= 0) return kept;
  kept.itemSize = itemSize == 0 ? sizeof(XrxdRecord) : itemSize;
  // A larger stride is accepted: the copy takes the leading XrxdRecord bytes of each item and
  // steps by the handle's size.
  if (kept.itemSize < sizeof(XrxdRecord)) {
    kept.unreadable = true;
    return kept;
  }
  const auto* base = reinterpret_cast<const char*>(first);
  // The copies belong to the result, so they outlive a reload of the handle's data.
  kept.answered.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < kept.answered.size(); ++i)
    std::memcpy(&kept.answered[i], base + i * kept.itemSize, sizeof(XrxdRecord));
  return kept;
}

std::optional<int64_t> ReferenceFrom(const CodeRecords& kept, int32_t decimals, double prevClose, uint32_t prevDate,
                                     uint32_t date) {
  decimals = std::clamp(decimals, 0, 5);
  const std::optional<int64_t> prev = TicksOf(prevClose, decimals);
  if (!prev) return std::nullopt;
  // The records dated after the previous close's date up to the day, in date order.
  std::vector<Record> span;
  if (prevDate < date) {
    if (kept.unreadable) return std::nullopt;
    for (const XrxdRecord& x : kept.answered) {
      // One unusable record inside the span voids the answer, while those outside it are skipped
      // before conversion.
      if (x.exec_date <= prevDate || x.exec_date > date) continue;
      const std::optional<Record> r = RecordOf(x);
      if (!r) return std::nullopt;
      span.push_back(*r);
    }
    // Stable, so records sharing a date keep the handle's order.
    std::stable_sort(span.begin(), span.end(), [](const Record& a, const Record& b) { return a.date < b.date; });
  }
  const std::optional<int64_t> ticks = ReferenceTicks(*prev, decimals, span);
  if (!ticks) return std::nullopt;
  // At 2 decimals 713 ticks become 713000. Ticks below 10^13 times at most 10^5 fit 64 bits.
  return *ticks * static_cast<int64_t>(WidePow10(5 - decimals));
}

PrevClose PrevCloseFromBar(uint32_t barDate, float close, float preClose, uint32_t date) {
  // Dating the price at the day itself makes ReferenceFrom apply no records, so the ex-rights
  // adjustment is not taken twice.
  if (barDate >= date) return PrevClose{preClose, date};
  return PrevClose{close, barDate};
}

std::optional<int64_t> DayReferencePrice(IMrHandle* handle, std::string_view code, int32_t decimals,
                                         double prevClose, uint32_t prevDate, uint32_t date) {
  // The handle is asked only when a record could apply.
  return ReferenceFrom(prevDate < date ? ReadRecords(handle, code) : CodeRecords{}, decimals, prevClose, prevDate,
                       date);
}

}  // namespace exrights
