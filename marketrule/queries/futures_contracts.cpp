/*
 * Works out which futures contracts exist on a date, when they were listed and when they last
 * trade, from text rules held per product. Dates are integers in YYYYMMDD form, and 0 stands for
 * "no date" in the results. The small helpers at the top read the rule texts and the trading
 * calendar; the listing date is built from them, and the last trading day is then counted from the
 * listing date. ProductRun walks one product's rules for one date and either fills a caller's
 * buffer or, when the buffer is null, registers securities in the instance. ForEachFuturesEntry
 * supplies the products, and the load steps and the two CMRInstance queries at the end are entry
 * points to that walk.
 */
#include "marketrule/queries/futures_contracts.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "marketrule/ContractYear.h"
#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/queries/mr_calendar.h"
#include "marketrule/queries/rule_blocks.h"

namespace futures {
namespace {

// The most months (or contracts) one token of a code rule may name: ten years.
constexpr int32_t kMaxTokenCount = 120;

// ---- date arithmetic ---------------------------------------------------------------------------

int32_t IsTradeDate(const CMRInstance& inst, int32_t date) { return ::IsTradeDate(inst, static_cast<uint32_t>(date)); }
int32_t LatestTradeDate(const CMRInstance& inst, int32_t date) {
  return ::LatestTradeDate(inst, static_cast<uint32_t>(date));
}

// For 20240315, Year gives 2024 and Month gives 3.
int32_t Year(int32_t d) { return d / 10000; }
int32_t Month(int32_t d) { return d / 100 % 100; }
int32_t MakeDate(int32_t y, int32_t m, int32_t d) { return y * 10000 + m * 100 + d; }

bool IsLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int32_t DaysInMonth(int32_t y, int32_t m) {
  static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The check protects the table index below, and a length of 0 makes day loops over a bad month
  // run zero times.
  if (m < 1 || m > 12) return 0;
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
// 0 Sunday ... 6 Saturday.
int32_t Weekday(int32_t y, int32_t m, int32_t d) {
  static const int32_t t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as the end of the year before, so that a leap day comes last in the
  // counted year. For 2024-03-01 the sum below is 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7
  // = 5, a Friday.
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}
// (y, m) moved by delta months.
void AddMonths(int32_t* y, int32_t* m, int32_t delta) {
  // Months are counted from zero so that division gives the year and the remainder the month.
  // January 2024 moved by -1 is 24288 + 0 - 1 = 24287, which splits into 2023 and 11, thus
  // December 2023.
  int64_t total = static_cast<int64_t>(*y) * 12 + (*m - 1) + delta;
  *y = static_cast<int32_t>(total / 12);
  *m = static_cast<int32_t>(total % 12) + 1;
}
// Subtracting two of these gives a distance in months: January 2024 is 24289, December 2023 is
// 24288, one apart.
int32_t MonthIndex(int32_t date) { return Year(date) * 12 + Month(date); }


// ---- texts --------------------------------------------------------------------------------------

// Leading decimal digits of text (no sign); *rest receives what follows. -1 when none.
int32_t LeadingNumber(const char* text, const char** rest) {
  // Digits stop being added once n reaches 100000000, so the result has at most nine digits and
  // fits int32_t. The second loop still skips the remaining digits, so *rest points past the whole
  // number.
  int64_t n = 0;
  const char* p = text;
  while (std::isdigit(static_cast<unsigned char>(*p)) && n < 100000000) n = n * 10 + (*p++ - '0');
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (rest) *rest = p;
  return p == text ? -1 : static_cast<int32_t>(n);
}

// Weekday of a name ("Sun." ... "Sat."); an unknown name counts as Friday.
int32_t WeekdayOfName(const char* text) {
  static const char* kNames[] = {"Sun.", "Mon.", "Tue.", "Wed.", "Thu.", "Fri.", "Sat."};
  // Four characters are compared, dot included and case-sensitive, so text may go on after the
  // name, as in "Fri.1".
  for (int32_t i = 0; i < 7; ++i)
    if (std::strncmp(text, kNames[i], 4) == 0) return i;
  return 5;
}

// The length limit lets a fixed-size field be read even when no terminator lies within maxLen
// bytes.
std::vector<std::string> Tokens(const char* text, size_t maxLen) {
  return SplitFields(std::string(text, strnlen(text, maxLen)), ',');
}

// Month of a contract code: its last two characters as a number; 0 when they are not digits.
int32_t CodeMonth(const char* code) {
  size_t n = std::strlen(code);
  if (n < 2 || !std::isdigit(static_cast<unsigned char>(code[n - 2])) ||
      !std::isdigit(static_cast<unsigned char>(code[n - 1])))
    return 0;
  // The value is not held to 1..12: a code ending in "13" gives 13, so callers that need a real
  // month test the range themselves.
  return (code[n - 2] - '0') * 10 + (code[n - 1] - '0');
}

bool EndsWith(const char* code, const char* suffix, size_t suffixMax) {
  size_t n = std::strlen(code), s = strnlen(suffix, suffixMax);
  // An empty suffix must be refused here, because comparing zero bytes would match whatever code
  // is given.
  return s > 0 && s <= n && std::memcmp(code + n - s, suffix, s) == 0;
}

// True when the years of a and b (each a year up to 10000, else YYYYMMDD) are at most 3 apart.
bool WithinThreeYears(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return false;
  // The two forms can be mixed: 20210104 against 2024 compares 2021 with 2024 and passes, while
  // 20201231 gives 2020 and fails.
  int64_t ya = a <= 10000 ? a : a / 10000, yb = b <= 10000 ? b : b / 10000;
  return (ya > yb ? ya - yb : yb - ya) <= 3;
}

// A continuous code: its second-last character is L/l, or a digit after a non-digit.
bool IsContinuousCode(const char* code) {
  size_t n = std::strlen(code);
  if (n < 3) return false;
  // "zjIFL8" passes through its L. In a code ending in "2405" the second-last character is a digit
  // that follows another digit, so it is taken as a dated contract.
  char c2 = code[n - 2], c3 = code[n - 3];
  return c2 == 'L' || c2 == 'l' ||
         (std::isdigit(static_cast<unsigned char>(c2)) && !std::isdigit(static_cast<unsigned char>(c3)));
}

// Returns the first special contract whose code ends the given one, as a pointer into the entry's
// own array, or null. The year test is needed because a suffix with a single year digit comes back
// every ten years: "405" fits both 2014 and 2024.
const SpecialInstRule* IncludeItemOf(const MarketRuleEntry* entry, const char* code, int32_t year) {
  for (int32_t i = 0; entry && entry->includeInst && i < entry->includeCount; ++i) {
    const SpecialInstRule& it = entry->includeInst[i];
    if (EndsWith(code, it.code, sizeof(it.code)) && WithinThreeYears(it.start, year)) return &it;
  }
  return nullptr;
}

// True when month is listed by number (or "*") in a code rule.
bool MonthListed(const char* codeRule, int32_t month) {
  for (const std::string& t : Tokens(codeRule, 31)) {
    if (t == "*") return true;
    const char* rest;
    int32_t n = LeadingNumber(t.c_str(), &rest);
    // A number with a suffix, such as "3month", is a count and not a month, so only a token made
    // up entirely of digits may match.
    if (n >= 0 && *rest == '\0' && n == month) return true;
  }
  return false;
}

// N-th trading day of a month (N >= 1); 0 when the month has fewer known trading days.
int32_t NthTradingDay(const CMRInstance& inst, int32_t y, int32_t m, int32_t n) {
  int32_t seen = 0;
  // Only an answer of 1 counts as a trading day; a day that is not in the calendar is passed over,
  // as a closed day is.
  for (int32_t d = 1, dim = DaysInMonth(y, m); d <= dim; ++d)
    if (IsTradeDate(inst, MakeDate(y, m, d)) == 1 && ++seen == n) return MakeDate(y, m, d);
  return 0;
}

// Walking back from the day (y, m, d), the day at which n trading days have been met.
int32_t NthTradingDayBack(const CMRInstance& inst, int32_t y, int32_t m, int32_t d, int32_t n) {
  if (n < 1) return 0;
  int32_t seen = 0;
  // The start day itself can be the first one counted. The limit of 400 calendar days ends the
  // walk when the calendar has too few trading days before the start.
  for (int32_t steps = 0; steps < 400; ++steps) {
    if (IsTradeDate(inst, MakeDate(y, m, d)) == 1 && ++seen == n) return MakeDate(y, m, d);
    if (--d < 1) {
      AddMonths(&y, &m, -1);
      d = DaysInMonth(y, m);
    }
  }
  return 0;
}

// The day itself when it trades or is not in the calendar, else the next trading day.
int32_t OnOrNextTradeDate(const CMRInstance& inst, int32_t date) {
  if (IsTradeDate(inst, date) != 0) return date;
  int32_t next = NextTradeDate(inst, date);
  // With no later trading day in the calendar the date stays as it is, so a last trading day in
  // the far future is still a usable date and not 0.
  return next ? next : date;
}

}  // namespace

// This is a range test only; a number such as 20240231 passes.
bool ValidDate(int32_t date) { return date >= 19000101 && date <= 99991231; }

bool IsFuturesMarket(int32_t id) {
  return id == 0x6473 || id == 0x6771 || id == 0x7371 || id == 0x7a6a || id == 0x7a73;
}

// ---- calendar -----------------------------------------------------------------------------------

int32_t NextTradeDate(const CMRInstance& inst, int32_t date) {
  // The search begins one entry after the date, so the result is strictly later even when the date
  // itself trades. A date without an index gives 0, the same answer as a calendar with no further
  // trading day.
  int64_t i = TradeDayIndexOfDate(inst, static_cast<uint32_t>(date));
  if (i < 0) return 0;
  for (uint64_t k = static_cast<uint64_t>(i) + 1, n = TradeDayCount(inst); k < n; ++k) {
    const TradeDayItem* item = TradeDayAt(inst, k);
    if (item->flag == '1') return item->date;
  }
  return 0;
}

// ---- contract rules -------------------------------------------------------------------------------

bool ProductOf(const MarketRuleEntry* entry, char product[16], int32_t* digits) {
  // Both outputs get defined values before the first return, so they can be read after a failure
  // too.
  product[0] = '\0';
  if (digits) *digits = 0;
  if (!entry || !entry->prefixes || entry->prefixCount <= 0) return false;
  const CodePrefixRule* best = nullptr;
  int32_t most = 0;
  for (int32_t i = 0; i < entry->prefixCount; ++i) {
    const CodePrefixRule& r = entry->prefixes[i];
    // The shortest rule names the product, the first one winning a tie, while the digit count is
    // the largest over the rules. A rule of length 8 with the prefix "zjIF" leaves 8 - 4 = 4
    // digits.
    if (!best || r.length < best->length) best = &r;
    int32_t d = r.length - static_cast<int32_t>(strnlen(r.prefix, sizeof(r.prefix)));
    if (d > most) most = d;
  }
  if (digits) *digits = most;
  // The limit of 8 keeps the copy and its terminator inside the 16 bytes of product. *digits is
  // already set when this refuses.
  if (best->length <= 0 || best->length > 8) return false;
  size_t n = strnlen(best->prefix, static_cast<size_t>(best->length));
  std::memcpy(product, best->prefix, n);
  product[n] = '\0';
  return n > 0;
}

// The code may lack a terminator within codeLen bytes; a null code gives year 0.
int32_t ContractYear(const char* code, size_t codeLen, int32_t date) {
  if (!code) return 0;
  return ContractYearOf(std::string_view(code, strnlen(code, codeLen)), date);
}

// Reads four rule forms: "3Day." is the third trading day of the month, "3Fri." the third Friday,
// "Day.3" the third trading day from the end, and "Fri.1" the last Friday. A rule of four
// characters or fewer gives 0, which leaves plain day numbers to ResolvedLastTradeDay.
int32_t LastTradeDayOfMonth(const CMRInstance& inst, const char* rule, int32_t year, int32_t month) {
  if (!rule || month < 1 || month > 12) return 0;
  size_t len = strnlen(rule, 8);
  if (len <= 4) return 0;
  int32_t dim = DaysInMonth(year, month);
  if (std::isdigit(static_cast<unsigned char>(rule[0]))) {
    const char* rest;
    int32_t n = LeadingNumber(rule, &rest);
    if (std::strncmp(rest, "Day.", 4) == 0) {
      if (n >= 1) return NthTradingDay(inst, year, month, n);
      // "0Day." means the last trading day before the month begins: for January 2024 the walk back
      // starts at 31 December 2023.
      int32_t py = year, pm = month;
      AddMonths(&py, &pm, -1);
      return NthTradingDayBack(inst, py, pm, DaysInMonth(py, pm), 1);
    }
    int32_t wd = WeekdayOfName(rest);
    if (n < 1) return 0;
    // Finds the first such weekday and then steps by whole weeks. For "3Fri." in April 2024 the
    // 1st is a Monday, so first = 1 + (5 - 1 + 7) % 7 = 5 and day = 5 + 14 = 19.
    int32_t first = 1 + (wd - Weekday(year, month, 1) + 7) % 7;
    int32_t day = first + 7 * (n - 1);
    // The month has no such weekday when the count runs past its end, as a fifth one often does.
    if (day > dim) return 0;
    return OnOrNextTradeDate(inst, MakeDate(year, month, day));
  }
  if (std::isalpha(static_cast<unsigned char>(rule[0]))) {
    // The weekday names and "Day." all take four characters, so the number starts at offset 4; the
    // length test above guarantees that a character is there.
    int32_t n = LeadingNumber(rule + 4, nullptr);
    if (n < 1) return 0;
    if (std::strncmp(rule, "Day.", 4) == 0) return NthTradingDayBack(inst, year, month, dim, n);
    int32_t wd = WeekdayOfName(rule);
    // Counts back from the month's end. March 2024 ends on a Sunday, so for Friday last = 31 - (0
    // - 5 + 7) % 7 = 29.
    int32_t last = dim - (Weekday(year, month, dim) - wd + 7) % 7;
    int32_t day = last - 7 * (n - 1);
    if (day < 1) return 0;
    // A closed day moves forward, so the result can fall in the following month.
    return OnOrNextTradeDate(inst, MakeDate(year, month, day));
  }
  return 0;
}

// Adds the plain form, a calendar day such as "15", to the forms of LastTradeDayOfMonth, which is
// asked first.
int32_t ResolvedLastTradeDay(const CMRInstance& inst, const char* rule, int32_t year, int32_t month) {
  int32_t g = LastTradeDayOfMonth(inst, rule, year, month);
  if (g != 0 || !rule) return g;
  int32_t day = LeadingNumber(rule, nullptr);
  int32_t dim = DaysInMonth(year, month);
  if (day < 1 || dim == 0) return 0;
  // A day beyond the month's end becomes its last day, so "31" means 30 in April. A closed day
  // then moves on to the next trading day.
  if (day > dim) day = dim;
  return OnOrNextTradeDate(inst, MakeDate(year, month, day));
}

// Tells how many months before its contract month a code is listed. For "2month,2quarter" a
// contract of month 03 gets 2 + 6 = 8, and one of month 04 gets 2.
int32_t ListingSpanMonths(const char* codeRule, const char* code) {
  if (!codeRule || !code) return 0;
  int32_t month = CodeMonth(code);
  int32_t span = 0;
  bool firstNumber = true;
  for (const std::string& t : Tokens(codeRule, 127)) {
    if (t == "*") {
      span += 12;
      continue;
    }
    const char* rest;
    int32_t n = LeadingNumber(t.c_str(), &rest);
    if (n < 0) continue;
    std::string suffix(rest);
    // The bound is applied before the sums, which keeps 3 * n small whatever number the rule
    // holds.
    if (n > kMaxTokenCount) n = kMaxTokenCount;
    if (suffix.empty()) {
      // A list of bare months such as "1,5,9" stands for one yearly cycle, so its first number
      // adds 12 and the others add nothing.
      if (firstNumber) span += 12;
      firstNumber = false;
    } else if (suffix == "month") {
      span += n;
    } else if (suffix == "month1") {
      // The odd and even forms give the whole span themselves, so a match returns at once and
      // drops what earlier tokens added. Month 0, from a code without digits, matches neither form
      // nor the quarter test.
      if (month % 2 == 1) return n;
    } else if (suffix == "month2") {
      if (month > 0 && month % 2 == 0) return n;
    } else if (suffix == "quarter") {
      if (month > 0 && month % 3 == 0) span += 3 * n;
    }
  }
  return span;
}

int32_t ComputedListingDate(const CMRInstance& inst, int32_t year, const MarketRuleEntry* entry,
                            const SecCodeRule& period, const char* code) {
  (void)entry;
  int32_t month = CodeMonth(code);
  if (month < 1 || month > 12) return 0;
  int32_t y = year, m = month;
  // A new contract takes the place of one that has expired, so it starts on the trading day after
  // the last trading day of the month found by going back the span. With "2month,2quarter", the
  // March 2024 contract goes back 8 months to July 2023.
  AddMonths(&y, &m, -ListingSpanMonths(period.codeRule, code));
  int32_t last = ResolvedLastTradeDay(inst, period.lastTrade, y, m);
  if (last == 0) return 0;
  int32_t next = NextTradeDate(inst, last);
  return next ? next : last;
}

// Sources are tried from the most specific to the most general: the first start for continuous
// codes, the include list, the contracts named at the period's start, and at last the computed
// date. The result is 0 when none of them accepts the code.
int32_t ListingDateOf(const CMRInstance& inst, int32_t year, const MarketRuleEntry* entry, const SecCodeRule& period,
                      const char* code) {
  if (!code) return 0;
  size_t len = std::strlen(code);
  if (len <= 6 || (code[len - 1] == '0' && code[len - 2] == '0')) return 0;
  if (IsContinuousCode(code)) return period.firstStart;
  if (const SpecialInstRule* it = IncludeItemOf(entry, code, year)) return it->start;
  // These suffix lengths have to agree with the codes that ProductRun::Try builds, or the
  // comparison with listingVars finds nothing. Codes of six characters or fewer were refused
  // above, so the subtraction stays within the code.
  size_t ymLen = (code[0] == 'z' && code[1] == 's') ? 3 : 4;
  std::string ym(code + len - ymLen);
  if (WithinThreeYears(period.start, year))
    for (const std::string& t : Tokens(period.listingVars, sizeof(period.listingVars)))
      if (t == ym) return period.start;
  int32_t c = ComputedListingDate(inst, year, entry, period, code);
  // A computed date before this period belongs to an older rule. It stands only if the period in
  // force on that date also listed the contract's month.
  if (c >= period.start) return c;
  SecCodeRule earlier;
  if (c > 0 && ListingPeriodAt(entry, &earlier, static_cast<uint32_t>(c)) && MonthListed(earlier.codeRule, CodeMonth(code)))
    return c;
  return 0;
}

// Counts forward from the listing date, so listDate must come from ListingDateOf or the period's
// start. Continuous codes and special contracts are answered before listDate is looked at; other
// codes need it to be positive. A period without a last-trade rule gives 0 for each kind.
int32_t LastTradeDayOf(const CMRInstance& inst, int32_t year, const MarketRuleEntry* entry, const SecCodeRule& period,
                       int32_t listDate, const char* code) {
  if (!code || !entry || !entry->attr || period.lastTrade[0] == '\0') return 0;
  int32_t dead = entry->attr->deadDate;
  if (IsContinuousCode(code)) return dead;
  if (const SpecialInstRule* it = IncludeItemOf(entry, code, year)) return it->end;
  if (listDate <= 0) return 0;
  int32_t span = ListingSpanMonths(period.codeRule, code);
  int32_t c = ComputedListingDate(inst, year, entry, period, code);
  // A contract listed later than computed has fewer months left to run. With a span of 8 and a
  // computed listing in July 2023, a real listing in September gives diff 2 and reduced 6, and
  // both starts lead to March 2024.
  int32_t diff = c > 0 ? MonthIndex(listDate) - MonthIndex(c) : 0;
  int32_t reduced = span - diff;
  int32_t y = Year(listDate), m = Month(listDate);
  AddMonths(&y, &m, reduced);
  int32_t g = ResolvedLastTradeDay(inst, period.lastTrade, y, m);
  if (diff > 0 && m == 1 && reduced == 12 && period.lastTrade[0] == '0' && g > 0) g -= 10000;
  // A product that ends earlier cuts its contracts short; a dead date of 0 means no end.
  if (dead > 0 && dead < g) return dead;
  return g;
}

// A text of one or two characters is a number of trading days after the last trading day. A longer
// one starts with a digit for the months to move forward, its second character is not read, and
// the day count follows from the third.
int32_t LastCloseDayOf(const CMRInstance& inst, const char* lastClose, int32_t lastTradeDay) {
  if (!lastClose || lastClose[0] == '\0') return 0;
  int32_t last = lastTradeDay >= 1 && lastTradeDay <= 99990000 ? lastTradeDay : 0;
  size_t len = strnlen(lastClose, 8);
  int32_t base, n;
  if (len < 3) {
    n = std::atoi(lastClose);
    base = last;
  } else {
    int32_t k = lastClose[0] - '0';
    if (k < 1 || k > 9 || last == 0) return 0;
    int32_t y = Year(last), m = Month(last);
    AddMonths(&y, &m, k);
    // With a last trading day of 20240315, a first digit of 1 and a count of 5, base is 20240401
    // and the result is the fifth trading day after it. NextTradeDate looks strictly past its
    // argument, so the 1st itself is not counted.
    base = MakeDate(y, m, 1);
    n = std::atoi(lastClose + 2);
  }
  // Zero means the last trading day itself in both forms, and atoi also gives 0 for text that is
  // not a number.
  if (n == 0) return last;
  if (n < 0 || base == 0) return 0;
  int32_t d = base;
  for (int32_t i = 0; i < n; ++i) {
    d = NextTradeDate(inst, d);
    if (d == 0) return 0;
  }
  return d;
}

// True means that a listing period was found, not that both dates are known: listDate and
// lastTradeDay can still be 0. The steps must keep their order, since the year feeds the listing
// date and both feed the last trading day.
bool ContractDatesAt(const CMRInstance& inst, const MarketRuleEntry* entry, const char* code, size_t codeLen,
                     int32_t date, ContractDates* out) {
  if (!entry || !code || !out || !ValidDate(date)) return false;
  if (!ListingPeriodAt(entry, &out->period, static_cast<uint32_t>(date))) return false;
  char text[32];
  // The helpers below call strlen on the code, so they need a terminated copy.
  MrCopyText(text, sizeof(text), code, codeLen);
  out->year = ContractYear(text, std::strlen(text), date);
  out->listDate = ListingDateOf(inst, out->year, entry, out->period, text);
  out->lastTradeDay = LastTradeDayOf(inst, out->year, entry, out->period, out->listDate, text);
  return true;
}

// ---- generation -----------------------------------------------------------------------------------

namespace {

// kRefused is a month that is invalid or already past its last trading day, kEarly one whose
// listing date is unknown or before the period's first start. kEmitted says that the contract was
// handed to EmitContract, whose result is not looked at.
enum class Candidate { kEmitted, kRefused, kEarly };

// One product at one date: where its contracts go and what names them.
class ProductRun {
 public:
  ProductRun(CMRInstance& inst, const MarketRuleEntry* entry, int32_t v, SecInfo* buf, size_t capacity,
             size_t* count)
      : inst_(inst), entry_(entry), attr_(entry->attr), v_(v), buf_(buf), capacity_(capacity), count_(count) {}

  // Has to succeed before the other methods run: the codes are built on product_, and
  // ContinuousCodes reads its last character.
  bool Init() { return ProductOf(entry_, product_, &digits_); }
  const char* product() const { return product_; }

  // The contracts of one listing period at the date.
  void Enumerate(const SecCodeRule& period) {
    if (static_cast<uint32_t>(v_) < static_cast<uint32_t>(period.firstStart)) return;
    // On the first day of a period its explicit list replaces the code rule, hence the return at
    // the end of this block.
    if (v_ == period.start && period.listingVars[0]) {
      int32_t dead = attr_->deadDate;
      for (const std::string& t : Tokens(period.listingVars, sizeof(period.listingVars))) {
        if (t.empty()) continue;
        std::string code = std::string(product_) + t;
        std::string name = std::string(attr_->name, strnlen(attr_->name, sizeof(attr_->name))) + t;
        int32_t list = period.start;
        if (!(list > 0 && v_ >= list && (dead == 0 || (dead >= list && dead >= v_)))) continue;
        // The contract's own last trading day, as it has on every later day (the dead date only
        // when the rules give none).
        int32_t year = ContractYear(code.c_str(), code.size(), v_);
        int32_t last = LastTradeDayOf(inst_, year, entry_, period, list, code.c_str());
        Emit(code.c_str(), name.c_str(), list, last ? last : dead, period.end);
      }
      return;
    }
    // y and m form a cursor that the tokens share: a counting token goes on where the one before
    // it stopped. span holds the months covered so far, which the month1 and month2 forms subtract
    // from their own count.
    int32_t y = Year(v_), m = Month(v_);
    int32_t span = 0, previousNumber = 0;
    bool previousRefused = false;
    int32_t refusedYear = 0, refusedMonth = 0;
    std::vector<std::pair<int32_t, int32_t>> carried, pending;  // (year, month) for next year
    for (const std::string& token : Tokens(period.codeRule, 127)) {
      std::string t = token == "*" ? "12month" : token;
      const char* rest;
      int32_t n = LeadingNumber(t.c_str(), &rest);
      std::string suffix(rest);
      if (n > kMaxTokenCount && !suffix.empty()) n = kMaxTokenCount;  // a rule file's number, bounded
      if (n >= 1 && n <= 12 && suffix.empty()) {
        Candidate c = Try(period, y, n);
        previousRefused = c != Candidate::kEmitted;
        // With "1,5,9" in mid-March 2024, January is over and is carried to 2025. It is tried
        // again after the next token, so the candidates come in the order May 2024, January 2025,
        // September 2024.
        if (previousRefused) {
          carried.push_back({y + 1, n});
          refusedYear = y;
          refusedMonth = n;
        }
        span += n - previousNumber;
        previousNumber = n;
        m = n;
        // After December the cursor has to enter the next year, or a following token would count
        // from a month that is over.
        if (n == 12) {
          m = 1;
          ++y;
        }
      } else if (n >= 1 && suffix == "month") {
        // Months that are not emitted are passed over without being counted, and at most 24 extra
        // steps keep the loop finite. With "2month,2quarter" and third-Friday expiry, 18 March
        // 2024 skips March, takes April and May and leaves the cursor at June.
        for (int32_t emitted = 0, walked = 0; emitted < n && walked < n + 24; ++walked) {
          if (Try(period, y, m) == Candidate::kEmitted) ++emitted;
          AddMonths(&y, &m, 1);
        }
        span += n;
      } else if (n >= 1 && (suffix == "month1" || suffix == "month2")) {
        int32_t parity = suffix == "month1" ? 1 : 0;
        // The refused month itself is carried into the next year, so the walk continues from the
        // month after it.
        if (previousRefused) {
          y = refusedYear + 1;
          m = refusedMonth;
          AddMonths(&y, &m, 1);
        }
        // Here n is a horizon in months and not a number of contracts: months of the other parity
        // use it up too. A month of the right parity that is not emitted does not, so the 48 steps
        // are what ends a walk in which nothing is listed.
        for (int32_t walked = 0, steps = 0; walked < n - span && steps < 48; ++steps) {
          if (m % 2 != parity)
            ++walked;
          else if (Try(period, y, m) == Candidate::kEmitted)
            ++walked;
          AddMonths(&y, &m, 1);
        }
      } else if (n >= 1 && suffix == "quarter") {
        // Rounds up to the last month of the quarter: 4 becomes 6, 6 stays 6 and 10 becomes 12.
        m = (m + 2) / 3 * 3;
        for (int32_t emitted = 0, walked = 0; emitted < n && walked < n + 8; ++walked) {
          if (Try(period, y, m) == Candidate::kEmitted) ++emitted;
          AddMonths(&y, &m, 3);
        }
        span += 3 * n;
      } else {
        // This also passes over the block below, so carried months wait for the next readable
        // token or for the loop after the last one.
        continue;  // not a token of the grammar
      }
      // Months refused by the token before this one trade as next year's contracts.
      for (const auto& ym : pending) Try(period, ym.first, ym.second);
      // The swap delays a refused month by one token; clearing carried then keeps it from being
      // tried again with later tokens.
      pending.swap(carried);
      carried.clear();
    }
    // Months refused by the last token have no later token to follow, so they are tried here.
    for (const auto& ym : pending) Try(period, ym.first, ym.second);
  }

  // Special contracts of the include list in force at the date.
  void Specials() {
    for (int32_t i = 0; entry_->includeInst && i < entry_->includeCount; ++i) {
      const SpecialInstRule& it = entry_->includeInst[i];
      if (static_cast<uint32_t>(it.start) > static_cast<uint32_t>(v_) ||
          static_cast<uint32_t>(v_) > static_cast<uint32_t>(it.end))
        continue;
      std::string suffix(it.code, strnlen(it.code, sizeof(it.code)));
      std::string code = std::string(product_) + suffix;
      std::string name = std::string(attr_->name, strnlen(attr_->name, sizeof(attr_->name))) + suffix;
      // A special contract may already have come from the code rules, so this check relies on
      // Specials running after Enumerate.
      if (inst_.IsContractKnown(buf_, buf_ ? *count_ : 0, code.c_str(), code.size())) continue;
      Emit(code.c_str(), name.c_str(), it.start, it.end, 0);
    }
  }

  // The continuous codes; with checkDates only when the period's first listing date has come.
  void Continuous(int32_t first, bool checkDates) {
    int32_t dead = attr_->deadDate;
    // The product must have started and must not be past its dead date, where 0 means no end.
    if (checkDates &&
        !(first >= 1 && v_ >= first && (dead == 0 || (dead >= first && dead >= v_))))
      return;
    for (const auto& c : ContinuousCodes()) Put(c.first.c_str(), c.second.c_str(), first, dead);
  }

  // Codes that could not be registered because the security table was full.
  int64_t leftOut() const { return leftOut_; }

  // The codes Continuous and ProductItself put (the product itself first).
  size_t CodeCount() const { return 1 + ContinuousCodes().size(); }

  // The product code itself, as a security.
  void ProductItself(int32_t first) {
    std::string name(attr_->name, strnlen(attr_->name, sizeof(attr_->name)));
    Put(product_, name.c_str(), first, attr_->deadDate);
  }

 private:
  std::vector<std::pair<std::string, std::string>> ContinuousCodes() const {
    std::string p(product_), n(attr_->name, strnlen(attr_->name, sizeof(attr_->name)));
    // The marker follows the case of the product's last letter, so "zjIF" gives "zjIFL8", while a
    // lower-case product gets a small l.
    char letter = std::isupper(static_cast<unsigned char>(p.back())) ? 'L' : 'l';
    bool zj = attr_->marketId == 0x7a6a;
    std::vector<std::pair<std::string, std::string>> out = {
        {p + letter + "7", n + "次连"}, {p + letter + "8", n + "主连"}, {p + letter + "9", n + (zj ? "加权" : "指数")}};
    if (p == "zjIC" || p == "zjIM" || p == "zjIH" || p == "zjIF") {
      out.push_back({p + "L0", n + "当月"});
      out.push_back({p + "L1", n + "下月"});
      out.push_back({p + "L2", n + "下季"});
      out.push_back({p + "L3", n + "隔季"});
    }
    return out;
  }

  // Writes (buffer) or registers (table) a code outside the contract checks.
  void Put(const char* code, const char* name, int32_t listDate, int32_t lastDate) {
    size_t len = std::strlen(code);
    if (buf_) {
      // A full buffer or a code already in it drops the new code without a sign to the caller.
      if (*count_ >= capacity_ || inst_.IsContractKnown(buf_, *count_, code, len)) return;
      SecInfo* s = &buf_[*count_];
      std::memset(s, 0, sizeof(*s));
      MrCopyText(s->code, sizeof(s->code), code);
      MrCopyText(s->name, sizeof(s->name), name);
      s->ListDate = static_cast<uint32_t>(listDate);
      // The buffer record carries the last date in GageRatio. The registering branch below does
      // not use lastDate at all.
      s->GageRatio = lastDate;
      ++*count_;
    } else if (SecInfoInner* known = inst_.FindSecInner(code, len)) {
      // Registered earlier (the status history lists it) and typed by the market rule, which no
      // product or continuous code matches: it takes its generated type and its exchange's block.
      SecInfo* s = known->security;
      if (s && s->SecurityType == 255 && strncasecmp(s->code, code, sizeof(s->code)) == 0) {
        s->SecurityType = kContractType;
        JoinRuleBlocks(inst_, known);
      }
    } else {
      SecInfoInner* inner = inst_.RegisterSecurity(attr_->marketId, code, name, kContractType, listDate);
      // Without a listing date a failed registration is not counted.
      if (!inner && listDate != 0) ++leftOut_;
      // Product and continuous codes match no code pattern of the rules: they keep the type they
      // were generated with, and the rule blocks (the futures block of their exchange) see it.
      if (inner && inner->security && inner->security->SecurityType == 255) {
        inner->security->SecurityType = kContractType;
        JoinRuleBlocks(inst_, inner);
      }
    }
  }

  void Emit(const char* code, const char* name, int32_t listDate, int32_t lastDate, int32_t ruleEnd) {
    inst_.EmitContract(entry_, static_cast<uint32_t>(v_), attr_->marketId, code, name, kContractType, listDate,
                       lastDate, ruleEnd, buf_, capacity_, count_);
  }

  // One candidate contract of (year, month) under a period.
  Candidate Try(const SecCodeRule& period, int32_t year, int32_t month) {
    if (month < 1 || month > 12) return Candidate::kRefused;
    int32_t last = ResolvedLastTradeDay(inst_, period.lastTrade, year, month);
    // The test is limited to months of the run's own year up to the current one; later months and
    // other years go on to the listing check. An unresolved last trading day is 0, hence below v_,
    // and refuses such a month as well.
    if (last < v_ && year == Year(v_) && Month(v_) >= month) return Candidate::kRefused;
    char code[64], name[128];
    bool zs = attr_->marketId == 0x7a73;
    // May 2024 becomes "405" in this market and "2405" where the prefix rules leave four digits.
    // ListingDateOf cuts the suffix by the same lengths.
    if (zs)
      std::snprintf(code, sizeof(code), "%s%d%02d", product_, year % 10, month);
    else
      std::snprintf(code, sizeof(code), "%s%02d%02d", product_, digits_ == 4 ? year % 100 : year % 10, month);
    std::snprintf(name, sizeof(name), "%.*s%d%02d", static_cast<int>(strnlen(attr_->name, sizeof(attr_->name))),
                  attr_->name, year % 100, month);
    int32_t list = ListingDateOf(inst_, year, entry_, period, code);
    if (static_cast<uint32_t>(list) < static_cast<uint32_t>(period.firstStart) || list <= 0) return Candidate::kEarly;
    int32_t lastTrade = LastTradeDayOf(inst_, year, entry_, period, list, code);
    Emit(code, name, list, lastTrade, period.end);
    return Candidate::kEmitted;
  }

  CMRInstance& inst_;
  const MarketRuleEntry* entry_;
  const MarketAttr* attr_;
  int32_t v_;
  // Null selects registration in the instance; otherwise records are appended here.
  SecInfo* buf_;
  size_t capacity_;
  // Owned by the caller and shared by the runs of one query, so each product continues where the
  // previous one stopped.
  size_t* count_;
  char product_[16] = {};
  int32_t digits_ = 0;
  int64_t leftOut_ = 0;
};

// The date whose contracts an entry lists at date: date itself on a trading day (or outside the
// calendar); on a closed day the next trading day when the entry's sessions are in force, else
// the last trading day before it.
int32_t EffectiveDate(const CMRInstance& inst, const MarketRuleEntry* entry, int32_t date) {
  // The calendar answers 0 for a closed day only, so other answers leave the date unchanged.
  if (IsTradeDate(inst, date) != 0) return date;
  for (int32_t i = 0; entry->timeRules && i < entry->timeRuleCount; ++i) {
    const TimeRule& r = entry->timeRules[i];
    // The end date is exclusive and 0 means open-ended. Start values up to 1999 are not taken as
    // dates.
    if (r.startDate > 1999 && r.startDate <= date && (r.endDate == 0 || r.endDate > date))
      return NextTradeDate(inst, date);
  }
  return LatestTradeDate(inst, date);
}

// The filter leaves out the product's first two characters and ignores case: "if" matches "zjIF".
// A null filter accepts each product.
bool ProductMatches(const char* product, const char* filter, size_t filterLen) {
  if (!filter) return true;
  size_t plen = std::strlen(product);
  if (plen < 2 || filterLen != plen - 2) return false;
  for (size_t i = 0; i < filterLen; ++i)
    if (std::tolower(static_cast<unsigned char>(filter[i])) != std::tolower(static_cast<unsigned char>(product[2 + i])))
      return false;
  return true;
}

// Calls f for the entries of futures markets that have attributes and a code rule. ProductRun and
// the callbacks read entry->attr without a check and depend on this. A return inside a callback
// ends that entry alone; the walk goes on.
template <class F>
void ForEachFuturesEntry(const CMRInstance& inst, int32_t marketId, F&& f) {
  PPtrTable* ex = inst.m_ppExchMarketRules;
  if (!ex) return;
  for (uint64_t i = 0; i < ex->count; ++i) {
    auto* market = TableAt<ExchMarketRule>(ex, i);
    if (!market->rules || !IsFuturesMarket(market->marketId)) continue;
    if (marketId != kAllFuturesMarkets && marketId != market->marketId) continue;
    for (uint64_t k = 0; k < market->rules->count; ++k) {
      auto* entry = TableAt<MarketRuleEntry>(market->rules, k);
      const MarketAttr* attr = entry->attr;
      if (!attr || attr->codeRule[0] == '\0' || !IsFuturesMarket(attr->marketId)) continue;
      f(entry);
    }
  }
}

}  // namespace

int64_t GenerateFutureContracts(CMRInstance& inst, int32_t marketId, SecInfo* buf, size_t capacity, int32_t date,
                                const char* product, size_t productLen) {
  if (date == 0) date = inst.BaseDateOrToday();
  if (product) productLen = strnlen(product, productLen);
  // An empty product text means no filter, the same as null.
  if (product && productLen == 0) product = nullptr;
  size_t count = 0;
  // When registering, the result is the growth of the security table, so codes that were already
  // there do not count.
  uint64_t before = inst.m_ppSecInfo ? inst.m_ppSecInfo->count : 0;
  ForEachFuturesEntry(inst, marketId, [&](const MarketRuleEntry* entry) {
    if (buf && count >= capacity) return;
    int32_t v = EffectiveDate(inst, entry, date);
    int32_t dead = entry->attr->deadDate;
    // The dead date itself is already excluded, unlike in the checks of ProductRun, which still
    // accept it.
    if (dead > 0 && v >= dead) return;
    SecCodeRule period;
    if (!ListingPeriodAt(entry, &period, static_cast<uint32_t>(v))) return;
    ProductRun run(inst, entry, v, buf, capacity, &count);
    if (!run.Init() || !ProductMatches(run.product(), product, productLen)) return;
    run.Enumerate(period);
    SecCodeRule previous;
    // Months that the current rule no longer names can still come from the rule before it.
    if (PreviousListingPeriodAt(entry, &previous, static_cast<uint32_t>(v))) run.Enumerate(previous);
    run.Specials();
    run.Continuous(period.firstStart, true);
  });
  if (buf) return static_cast<int64_t>(count);
  uint64_t after = inst.m_ppSecInfo ? inst.m_ppSecInfo->count : 0;
  return static_cast<int64_t>(after - before);
}

int64_t BuildContinuousContracts(CMRInstance& inst) {
  int64_t leftOut = 0;
  ForEachFuturesEntry(inst, kAllFuturesMarkets, [&](const MarketRuleEntry* entry) {
    int32_t first = entry->codeRules && entry->codeRuleCount > 0 ? entry->codeRules[0].start : entry->attr->listingDate;
    size_t unused = 0;
    // Date 0 is harmless here because Continuous is called without its date check, and the null
    // buffer makes Put register the codes.
    ProductRun run(inst, entry, 0, nullptr, 0, &unused);
    if (!run.Init()) return;
    run.ProductItself(first);
    run.Continuous(first, false);
    leftOut += run.leftOut();
  });
  return leftOut;
}

// Counts the codes from the rules alone, whether or not they are registered already, and must list
// the same entries as BuildContinuousContracts.
size_t ContinuousCodeCount(const CMRInstance& inst) {
  size_t n = 0;
  CMRInstance& reader = const_cast<CMRInstance&>(inst);  // the run below only reads
  ForEachFuturesEntry(inst, kAllFuturesMarkets, [&](const MarketRuleEntry* entry) {
    size_t unused = 0;
    ProductRun run(reader, entry, 0, nullptr, 0, &unused);
    if (run.Init()) n += run.CodeCount();
  });
  return n;
}

namespace {
void WarnLeftOut(MRERRINF* err, int64_t leftOut) {
  // An error that is already recorded is kept, so this warning cannot hide it.
  if (leftOut <= 0 || !err || err->code != 0) return;
  // The number left out becomes the error code, cut to INT32_MAX so that the narrowing cannot
  // change its sign.
  MrError(err, static_cast<int32_t>(std::min<int64_t>(leftOut, INT32_MAX)),
          "m_ppSecInfo: %lld futures codes left out (table full)", static_cast<long long>(leftOut));
}
}  // namespace

// The null buffer registers the contracts in the instance, and date 0 selects its base date or
// today.
void GenerateFuturesStep(CMRInstance& inst, MRERRINF*, const MrLoadArgs&) {
  GenerateFutureContracts(inst, kAllFuturesMarkets, nullptr, 0, 0, nullptr, 0);
}

void ContinuousContractsStep(CMRInstance& inst, MRERRINF* err, const MrLoadArgs&) {
  WarnLeftOut(err, BuildContinuousContracts(inst));
}

}  // namespace futures

// ---- queries behind slots 45 and 46 -------------------------------------------------------------------

int64_t CMRInstance::GetFutureContracts(MRERRINF* err, int32_t marketId, SecInfo* buf, size_t bufCount, int32_t date) {
  if (!CheckLoaded(err)) return 0;
  // A null buffer would switch the generator to registering securities, so a query has to stop
  // here first.
  if (!buf || bufCount == 0) {
    MrError(err, -400, "缓冲区参数错误");
    return 0;
  }
  // Zero is let through because the generator replaces it with the base date or today.
  if (date != 0 && !futures::ValidDate(date)) {
    MrError(err, -1, "invalid date: %d", date);
    return 0;
  }
  // Products are skipped once the buffer is full, so a result equal to bufCount does not tell
  // whether the list is complete.
  return futures::GenerateFutureContracts(*this, marketId, buf, bufCount, date, nullptr, 0);
}

int64_t CMRInstance::GetFutureContractsByProduct(MRERRINF* err, int32_t marketId, const char* product,
                                                 size_t productLen, SecInfo* buf, size_t bufCount, int32_t date) {
  if (!CheckLoaded(err)) return 0;
  if (!buf || bufCount == 0) {
    MrError(err, -400, "缓冲区参数错误");
    return 0;
  }
  if (date != 0 && !futures::ValidDate(date)) {
    MrError(err, -1, "invalid date: %d", date);
    return 0;
  }
  // The product is given without its two leading characters, as ProductMatches expects; a null or
  // empty one lists the whole market.
  return futures::GenerateFutureContracts(*this, marketId, buf, bufCount, date, product, productLen);
}
