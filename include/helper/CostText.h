// The cost texts of a "TradeFeeAndAmtInit" record (a commission rate, a per-order commission, a
// minimum, a stamp or transfer rate) and the exact figure each stands for, and the text of the
// record's initial cash. The one rule that decides them: the engine checks every cost parameter
// by it before it sends any, and the trade-matching stand-in reads the records by it, so that what
// the engine accepts the module takes, as the same figure.
//
// Header-only; works only on its arguments, may run on any thread at once, does not throw (beyond
// std::bad_alloc) and does not depend on the locale.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helper/NumberText.h"

// A cost figure, exact: units x 10^-decimals (decimals 0 to kCostDecimals, 0 <= units < 10^18).
// "0.0003" is 3 x 10^-4 as its text writes it, never a double near it.
struct CostFigure {
  int64_t units = 0;
  int32_t decimals = 0;
};

// The decimals a figure keeps at most: a figure below 10^6 keeps 12 decimals, a larger one fewer,
// and none reaches 10^18.
constexpr int32_t kCostDecimals = 12;

// Why a text is not a cost figure.
enum class CostTextFault {
  kNone,         // a figure; "" is no fee (0)
  kNoNumber,     // not one number as a whole (WholeNumberText): "0,0003", "0.0003abc", "1e999"
  kNegative,     // below zero: "-0.001"
  kLeadingZero,  // a whole part written with a leading zero: "012", "00.5" ("0", "0.5", ".5" are not)
  kTooLarge,     // 10^18 or more: "1e19"
  kTooSmall,     // not zero, yet zero at 12 decimals: "1e-20"
};

// Reads one cost text: kNone with *figure set ("" gives 0), or the fault (*figure left as it
// was). Accepted forms: an optional sign, digits with at most one point (".5", "5." and "0.0003"),
// then optionally an exponent ("3e-4", "+.5e-3"). Digits past the 12th decimal are rounded half
// up, as long as the figure does not become 0.
inline CostTextFault ReadCostText(std::string_view text, CostFigure* figure) {
  if (text.empty()) {
    *figure = CostFigure{};
    return CostTextFault::kNone;
  }
  if (!WholeNumberText(text)) return CostTextFault::kNoNumber;
  const size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A whole part of more than one digit starting with 0 ("012", "00.5").
  if (i + 1 < text.size() && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9')
    return CostTextFault::kLeadingZero;
  const numtext::RoundedDigits whole = numtext::RoundToUnits(text, 0);
  if (whole.truncated.empty() && !whole.inexact) {  // zero, whatever its sign
    *figure = CostFigure{};
    return CostTextFault::kNone;
  }
  if (whole.negative) return CostTextFault::kNegative;
  // Digits before the point: the figure is below 10^wholeDigits.
  const auto wholeDigits = static_cast<int32_t>(whole.truncated.size());
  if (wholeDigits > 18) return CostTextFault::kTooLarge;
  int32_t decimals = wholeDigits <= 18 - kCostDecimals ? kCostDecimals : 18 - wholeDigits;
  // At most 18 digits at those decimals, rounded half up.
  const numtext::RoundedDigits kept = numtext::RoundToUnits(text, decimals);
  if (kept.digits.empty()) return CostTextFault::kTooSmall;
  std::string_view digits = kept.digits;
  if (digits.size() > 18) {  // rounded up to 10^18: one decimal fewer holds it
    if (decimals == 0) return CostTextFault::kTooLarge;
    digits.remove_suffix(1);
    --decimals;
  }
  int64_t units = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), units);
  figure->units = units;
  figure->decimals = decimals;
  return CostTextFault::kNone;
}

// The initial cash at offset 159 of a cost record: "%f" form (six decimals), cut to the field's
// 16 characters as every text of the record is. Figures from 10^9 yuan on do not fit whole: below
// 10^13 the cut drops only zeros of a figure to the fen, from there on fen, from 10^14 jiao too.
// The engine sends the run text's cash from its digits in this form, and a cash the strategy
// changed from the shortest digits that read back as its double (80000000000000.1 is
// "80000000000000.1", never "%f"'s ...093750 cut to "80000000000000.0"), only when this form
// carries it to the fen; the trade-matching stand-in tells the two apart by this text.
constexpr size_t kCashFieldChars = 16;

// A number text (WholeNumberText's form) as the cost record's cash field carries it: its figure
// with six decimals from its digits as written (FixedNumberText), cut to kCashFieldChars; "" for a
// text that is no number.
inline std::string CashFieldText(std::string_view text) {
  std::string field = FixedNumberText(text, 6);
  if (field.size() > kCashFieldChars) field.resize(kCashFieldChars);
  return field;
}
