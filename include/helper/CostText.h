// The cost texts of a "TradeFeeAndAmtInit" record (a commission rate, a per-order commission, a
// minimum, a stamp or transfer rate) and the exact figure each stands for. The one rule that
// decides them: the engine checks every cost parameter by it before it sends any, and the
// trade-matching stand-in reads the records by it, so that what the engine accepts the module
// takes, as the same figure.
//
// Header-only; works only on its arguments, may run on any thread at once, never throws and does
// not depend on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/NumberText.h"

// A cost figure, exact: units x 10^-decimals (decimals 0 to kCostDecimals, 0 <= units <
// kCostUnitsBound). "0.0003" is 3 x 10^-4 as its text writes it, never a double near it.
struct CostFigure {
  int64_t units = 0;
  int32_t decimals = 0;
};

// The decimals a figure keeps at most, and the bound of its units: a figure below 10^6 keeps 12
// decimals, a larger one fewer, and none reaches 10^18.
constexpr int32_t kCostDecimals = 12;
constexpr int64_t kCostUnitsBound = 1000000000000000000;  // 10^18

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
  size_t i = 0;
  const bool minus = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') ++i;
  // A whole part of more than one digit starting with 0 ("012", "00.5").
  if (i + 1 < text.size() && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9')
    return CostTextFault::kLeadingZero;
  // The significant digits (no leading zeros) and the power of ten of the last one:
  // value = digits x 10^power.
  char digits[40];
  size_t count = 0;
  int64_t power = 0;
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (count == 0 && c == '0') {
      if (point) --power;
      continue;
    }
    // Past 40 digits only the magnitude counts: no figure keeps more than 18 of them.
    if (count < sizeof digits) {
      digits[count++] = c;
      if (point) --power;
    } else if (!point) {
      ++power;
    }
  }
  if (i < text.size()) {  // the exponent, held within a bound no figure reaches
    ++i;
    const bool down = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    int64_t e = 0;
    for (; i < text.size(); ++i) e = e < 100000 ? e * 10 + (text[i] - '0') : e;
    power += down ? -e : e;
  }
  if (count == 0) {  // zero, whatever its sign
    *figure = CostFigure{};
    return CostTextFault::kNone;
  }
  if (minus) return CostTextFault::kNegative;
  // Digits before the point: the figure is below 10^whole.
  const int64_t whole = static_cast<int64_t>(count) + power;
  if (whole > 18) return CostTextFault::kTooLarge;
  int32_t decimals = whole <= 18 - kCostDecimals ? kCostDecimals : static_cast<int32_t>(18 - whole);
  // The digits kept at those decimals (at most 18: whole + decimals), then the next one rounds
  // half up.
  const int64_t kept = whole + decimals;
  int64_t units = 0;
  for (int64_t k = 0; k < kept; ++k)
    units = units * 10 + (k < static_cast<int64_t>(count) ? digits[k] - '0' : 0);
  if (kept >= 0 && kept < static_cast<int64_t>(count) && digits[kept] >= '5') ++units;
  if (units == 0) return CostTextFault::kTooSmall;
  if (units >= kCostUnitsBound) {  // rounded up to 10^18: one decimal fewer holds it
    if (decimals == 0) return CostTextFault::kTooLarge;
    units /= 10;
    --decimals;
  }
  figure->units = units;
  figure->decimals = decimals;
  return CostTextFault::kNone;
}
