/*
 * Answers status, listing and trade-rule questions for lists of codes by asking the market-rule
 * handle, and keeps no state between calls. The single-code tests append one int to out and count
 * a handle error as the status being held, reporting it through failed; StatusOrThrow turns that
 * flag into an exception for the list functions. Date texts and YYYYMMDD numbers both become epoch
 * seconds through StringToTime, so list dates and query dates can be compared for equality. Day
 * counts combine an inclusive calendar difference with the ascending non-trading days.
 * DayRuleFromBar joins a bar, the ex-rights records and the rule lookup into one day's reference
 * price and rule.
 */
#include "MrStatus.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "MrCalendar.h"
#include "SecCode.h"
#include "TextConv.h"
#include "helper/TimeText.h"
#include "log/LogSpd.h"
#include "marketrule/ExRights.h"
#include "marketrule/PriceTick.h"
#include "platform/china_time.h"

namespace tl {

namespace {

// Code and text are joined before the conversion, so the whole message passes through it once. It
// never returns, so callers go on without an else branch.
[[noreturn]] void Fail(const std::string& code, const char* text) {
  throw std::runtime_error(AnsiToUtf8(code + text));
}

// The number goes through its text form so that it is parsed exactly as a caller's date is.
int64_t DayTime(int64_t yyyymmdd) { return StringToTime(std::to_string(yyyymmdd).c_str()); }

// Appends exactly one value whatever happens. A handle error gives 1 and sets *failed, so a caller
// that must tell "held" from "unanswered" has to pass failed.
void DelistingTest(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out, bool onlyNew,
                   StatusCond cond, const char* func, bool* failed) {
  MRERRINF err = ZeroErr();
  const size_t len = std::strlen(code);
  int32_t result = 0;
  const int32_t r = MrIsStatus(mr.handle, &err, code, len, cond, time);
  if (err.code != 0) {
    result = 1;
    if (failed) *failed = true;
    MrLog(QLOG_INFO, __LINE__, func, "{} 检查退市整理状态失败!", code);
  }
  if (r != 0) {
    if (!onlyNew) {
      result = 1;
    } else {
      // New means the first entry into the status ever, where IsSTFunc takes the latest one. With
      // entries at times 100 and 500, a test at 500 gives 0 here because first is 100.
      const uint32_t first = MrFirstStatusTime(mr.handle, &err, code, len, cond);
      if (err.code != 0) {
        result = 1;
        if (failed) *failed = true;
        MrLog(QLOG_INFO, __LINE__, func, "{} 检查退市整理状态失败!", code);
      }
      if (first == time) result = 1;
    }
  }
  out.push_back(result);
}

// The length stops at the first zero byte, as it does for the functions that take a const char*. A
// result of 0 is passed on as "no such time", not as an error.
uint32_t LatestOrThrow(const MrRef& mr, const std::string& code, StatusCond cond, uint32_t time, const char* text) {
  MRERRINF err = ZeroErr();
  const uint32_t t = MrLatestStatusTime(mr.handle, &err, code.c_str(), std::strlen(code.c_str()), cond, time);
  if (err.code != 0) Fail(code, text);
  return t;
}

// Throws "<code> 获取股票信息失败!" when the rule library cannot answer a status question of code at
// time: an unknown code, a security without status history, or a time after now. Every status
// query fails alike then, so one asks for all.
void RequireStatusAnswer(const MrRef& mr, const std::string& code, uint32_t time) {
  MRERRINF err = ZeroErr();
  MrIsStatus(mr.handle, &err, code.c_str(), std::strlen(code.c_str()), ListedCond, time);
  if (err.code != 0) Fail(code, " 获取股票信息失败!");
}

// The status types of IsStatus and the status counts: 1 ST, 2 suspension, 3 delisting period,
// 4 delisted, 5 *ST. Any other is a caller's mistake, not a question without an answer.
void CheckStatusType(int32_t type) {
  if (type < 1 || type > 5)
    throw std::invalid_argument(
        AnsiToUtf8("状态类型" + std::to_string(type) + "无效: 只接受1-5 (1 ST, 2 停牌, 3 退市整理, 4 退市, 5 *ST)"));
}

// The time of a date text for the status queries; a date outside the 32-bit times the rule library
// holds (before 1970, after 2106-02-07) is refused, not wrapped into another time.
uint32_t StatusTime(const std::string& date) {
  const int64_t t = StringToTime(date.c_str());
  if (t < 0 || t > static_cast<int64_t>(UINT32_MAX))
    throw std::invalid_argument(AnsiToUtf8("日期超出范围(1970-01-01至2106-02-07): " + date));
  return static_cast<uint32_t>(t);
}

// The record of code at time; throws "<code> 获取股票信息失败!" when the handle does not know it.
SecInfo KnownSecInfo(const MrRef& mr, const std::string& code, uint32_t time) {
  // GetSecInfo has no code argument: the code travels inside info, so the record must be prepared
  // before the call.
  SecInfo info = SecInfoFor(code);
  MRERRINF err = ZeroErr();
  mr.handle->GetSecInfo(&err, &info, time, sizeof(info));
  if (err.code != 0) Fail(code, " 获取股票信息失败!");
  return info;
}

// Needs ascending days and matches t exactly, so t must be a midnight as the list holds them. A
// negative t is refused first, since the cast to uint64_t would wrap it to a huge value.
bool IsNoTradingDay(std::span<const uint64_t> days, int64_t t) {
  return t >= 0 && std::binary_search(days.begin(), days.end(), static_cast<uint64_t>(t));
}

}  // namespace

// A kind of 1 asks for ST and any other value for *ST. One value is appended in every case, and a
// handle error counts as 1.
void IsSTFunc(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out, bool onlyNew,
              int32_t kind, bool* failed) {
  const StatusCond cond = kind == 1 ? STCond : StarSTCond;
  MRERRINF err = ZeroErr();
  const size_t len = std::strlen(code);
  int32_t result = 0;
  const int32_t r = MrIsStatus(mr.handle, &err, code, len, cond, time);
  if (err.code != 0) {
    result = 1;
    if (failed) *failed = true;
    MrLog(QLOG_INFO, __LINE__, "IsSTFunc", "{} 检查ST状态失败!", code);
  }
  // The latest entry is asked only with onlyNew. A code that entered at 100 and again at 500 is
  // therefore new at both times, but not at 300, where the latest entry is 100.
  if (r == 1 && (!onlyNew || MrLatestStatusTime(mr.handle, &err, code, len, cond, time) == time)) result = 1;
  out.push_back(result);
}

void IsDelistingFunc(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out, bool onlyNew,
                     bool* failed) {
  DelistingTest(mr, code, time, out, onlyNew, DelistedCond, "IsDelistingFunc", failed);
}

void IsDelistingPeriodFunc(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out,
                           bool onlyNew, bool* failed) {
  DelistingTest(mr, code, time, out, onlyNew, DelistingPeriodCond, "IsDelistingPeriodFunc", failed);
}

namespace {

// One status test of type 1-5 for the Python functions: throws "<code> 获取股票信息失败!" where
// the rule library cannot answer instead of counting that as the status.
int32_t StatusOrThrow(const MrRef& mr, const std::string& code, uint32_t time, int32_t type, bool onlyNew,
                      std::vector<int32_t>& scratch) {
  const char* c = code.c_str();
  // The tests append 1 both for a status that holds and for an error; only this flag separates the
  // two.
  bool failed = false;
  // Cleared for each test so that back() is this test's answer; the caller's vector is reused to
  // save an allocation per code and day.
  scratch.clear();
  switch (type) {
    case 1: IsSTFunc(mr, c, time, scratch, onlyNew, 1, &failed); break;
    // The false is noPartDay, so a part-day suspension counts as suspended here.
    case 2: IsSuspendFunc(mr, c, time, scratch, onlyNew, false, &failed); break;
    case 3: IsDelistingPeriodFunc(mr, c, time, scratch, onlyNew, &failed); break;
    case 4: IsDelistingFunc(mr, c, time, scratch, onlyNew, &failed); break;
    // Stands for type 5: the callers run CheckStatusType first, so no other value arrives.
    default: IsSTFunc(mr, c, time, scratch, onlyNew, 5, &failed); break;
  }
  if (failed) Fail(code, " 获取股票信息失败!");
  return scratch.back();
}

// A bar's price in 1e-5 yuan, taken on the coarsest grid of 10^-d yuan (d from 0 to 5) that its
// 4-byte float lies on within half its last place (466.82 on 0.01 yuan, not 466.82001 on
// 0.00001): the reference price itself when the price lies on the security's tick and no ex-rights
// record intervenes, so that the rule asked at it is the answer. 0 when it is none.
int64_t ProvisionalReference(float price) {
  // For 466.82 the float is about 466.820007. At d = 0 and 1 the distance to the nearest integer
  // is near 0.2, far too much; at d = 2 it is 0.0007 against an allowance of 0.0028, so the result
  // is 46682 * 1000 = 46682000.
  const double p = price;
  if (p > 0 && p < 1e8) {
    double tick = 1;  // 10^d
    // The passes cover d = 0 to 4, coarsest first, so the first match has the fewest decimals.
    // Five decimals are left to TicksOf below.
    for (int64_t scale = 100000; scale > 1; scale /= 10, tick *= 10) {
      const double scaled = p * tick;
      const double nearest = std::round(scaled);
      // A float has 24 significant bits, so rounding a decimal to it moves the value by at most
      // 2^-24 of itself; a larger distance means the price is not on this grid.
      if (nearest > 0 && std::fabs(scaled - nearest) <= scaled * 0x1p-24) return static_cast<int64_t>(nearest) * scale;
    }
  }
  return exrights::TicksOf(price, 5).value_or(0);
}

}  // namespace

void LatestSTTime(const MrRef& mr, const char* code, uint32_t time, std::vector<uint32_t>& out, int32_t kind) {
  out.push_back(LatestOrThrow(mr, code, kind == 1 ? STCond : StarSTCond, time, " 获取ST日期失败!"));
}

// Lasting, one-day and part-day suspensions are separate conditions, so each is asked and the
// newest time wins: 100, 0 and 300 give 300. The result is 0 only when none of them has a time.
void LatestSuspendTime(const MrRef& mr, const char* code, uint32_t time, std::vector<uint32_t>& out) {
  uint32_t latest = 0;
  for (const StatusCond& c : {SuspendedCond, DaySuspendedCond, PartDaySuspendedCond})
    latest = std::max(latest, LatestOrThrow(mr, code, c, time, " 获取停牌日期失败!"));
  out.push_back(latest);
}

// Date and type are checked before the first code, so a bad argument throws even for an empty
// list. Results follow the list order, duplicates included, and one unanswerable code ends the
// whole call.
std::vector<int32_t> IsStatusOf(const MrRef& mr, const CodeList& codes, const std::string& date, int32_t type,
                                bool onlyNew) {
  const uint32_t time = StatusTime(date);
  CheckStatusType(type);
  std::vector<int32_t> out;
  out.reserve(codes.size());
  std::vector<int32_t> scratch;
  for (const std::string& code : codes) out.push_back(StatusOrThrow(mr, code, time, type, onlyNew, scratch));
  return out;
}

std::vector<uint32_t> LatestStatusTimeOf(const MrRef& mr, const CodeList& codes, const std::string& date,
                                         int32_t type) {
  const uint32_t time = StatusTime(date);
  CheckStatusType(type);
  std::vector<uint32_t> out;
  out.reserve(codes.size());
  for (const std::string& code : codes) {
    // Asked first so that an unknown code or a future time raises the general message, ahead of
    // the status-specific texts of LatestOrThrow.
    RequireStatusAnswer(mr, code, time);
    switch (type) {
      case 1: LatestSTTime(mr, code.c_str(), time, out, 1); break;
      case 2: LatestSuspendTime(mr, code.c_str(), time, out); break;
      case 3: out.push_back(LatestOrThrow(mr, code, DelistingPeriodCond, time, " 获取退市整理日期失败!")); break;
      case 4: out.push_back(LatestOrThrow(mr, code, DelistedCond, time, " 获取退市日期失败!")); break;
      default: LatestSTTime(mr, code.c_str(), time, out, 5); break;
    }
  }
  return out;
}

std::vector<int32_t> IsListingOf(const MrRef& mr, const CodeList& codes, const std::string& date, bool onlyNew) {
  const uint32_t c = static_cast<uint32_t>(StringToTime(date.c_str()));
  std::vector<int32_t> out;
  out.reserve(codes.size());
  for (const std::string& code : codes) {
    const SecInfo info = KnownSecInfo(mr, code, c);
    const uint32_t a = static_cast<uint32_t>(DayTime(info.ListDate));
    // GageRatio is read here as a YYYYMMDD day that ends the listing, with 0 for no end. The span
    // is half-open: with 20240105, the code is listed on 20240104 and no longer on 20240105.
    const uint32_t b = info.GageRatio == 0 ? 0 : static_cast<uint32_t>(DayTime(info.GageRatio));
    bool listed = a <= c && (b == 0 || c < b);
    if (onlyNew) listed = listed && a == c;
    out.push_back(listed ? 1 : 0);
  }
  return out;
}

// The vector under "time" holds the trading days as YYYYMMDD, and each code's flags run parallel
// to it. A positive count keeps only the latest days of the range; zero or less keeps them all.
std::unordered_map<std::string, std::vector<uint32_t>> TimeRangeSTOf(const MrRef& mr, const CodeList& codes,
                                                                     uint32_t start, uint32_t end, int32_t count) {
  std::vector<int32_t> all =
      QueryTradeDays(mr, "", static_cast<int32_t>(start), static_cast<int32_t>(end));
  // A count beyond the days found keeps them all.
  if (count > 0 && static_cast<size_t>(count) < all.size()) all.erase(all.begin(), all.end() - count);
  std::unordered_map<std::string, std::vector<uint32_t>> result;
  std::vector<uint32_t> days(all.begin(), all.end());
  std::vector<uint32_t> times;
  times.reserve(days.size());
  for (uint32_t d : days) times.push_back(static_cast<uint32_t>(DayTime(d)));
  // Moved only after times has been built from it; from here on the loop works on times.
  result["time"] = std::move(days);
  std::unordered_set<std::string> done;
  for (const std::string& code : codes) {
    // A repeated code would fill the same key again, so it is asked once.
    if (!done.insert(code).second) continue;
    std::vector<uint32_t> flags;
    flags.reserve(times.size());
    const size_t len = std::strlen(code.c_str());
    for (uint32_t t : times) {
      MRERRINF err = ZeroErr();
      const int32_t st = MrIsStatus(mr.handle, &err, code.c_str(), len, STCond, t);
      // Skipped after an error, so that the first question's error is still in err for the check
      // below.
      const int32_t starSt = err.code == 0 ? MrIsStatus(mr.handle, &err, code.c_str(), len, StarSTCond, t) : 0;
      if (err.code != 0) Fail(code, " 获取股票信息失败!");
      flags.push_back(st != 0 || starSt != 0 ? 1 : 0);
    }
    result[code] = std::move(flags);
  }
  return result;
}

// The general status check at the start date comes first for each code, so the ST texts are raised
// only by failures after it. Both dates must pass CheckDateOrder.
std::vector<int32_t> CountStatusChangeOf(const MrRef& mr, const CodeList& codes, const std::string& start,
                                         const std::string& end, int32_t kind) {
  CheckDateOrder(start, end);
  const uint32_t s = static_cast<uint32_t>(StringToTime(start.c_str()));
  const uint32_t e = static_cast<uint32_t>(StringToTime(end.c_str()));
  const StatusCond cond = kind == 1 ? STCond : StarSTCond;
  const char* text = kind == 1 ? " 获取ST状态失败!" : " 获取*ST状态失败!";
  // One record serves the whole list: a nonzero code throws at once, so it is clean whenever the
  // next call is made.
  MRERRINF err = ZeroErr();
  std::vector<int32_t> out;
  out.reserve(codes.size());
  for (const std::string& code : codes) {
    RequireStatusAnswer(mr, code, s);
    const size_t len = std::strlen(code.c_str());
    StatusCond c = cond;
    int32_t i = mr.handle->CountStatusChanges(&err, code.c_str(), len, &c, 1, s, e);
    if (err.code != 0) Fail(code, text);
    // Only 0 and -1 need the status at the start. If it holds, 0 becomes 1 and -1 becomes 0; if
    // not, they stay and -1 is reported as 0 below. A count of 2 is returned as it is.
    if (i == 0 || i == -1) {
      const int32_t r = MrIsStatus(mr.handle, &err, code.c_str(), len, cond, s);
      if (err.code != 0) Fail(code, text);
      if (r == 1) i += 1;
    }
    out.push_back(i == -1 ? 0 : i);
  }
  return out;
}

// Mode 1 counts trading days and mode 2 calendar days, with both end dates included. Any other
// mode gives one 0 per code without reading the dates. A single day the handle cannot answer
// throws, so there is no partial count.
std::vector<int32_t> CountStatusDaysOf(const MrRef& mr, const CodeList& codes, const std::string& start,
                                       const std::string& end, int32_t mode, int32_t type) {
  CheckStatusType(type);
  std::vector<int32_t> out;
  out.reserve(codes.size());
  if (mode != 1 && mode != 2) {
    out.assign(codes.size(), 0);
    return out;
  }
  // Kept in 64 bits so that a date before 1970 stays negative and can be moved forward by whole
  // days: -28800 becomes 57600, the same time of day.
  int64_t s = StringToTime(start.c_str());
  const int64_t e = StringToTime(end.c_str());
  // No status holds before 1970 (before every history): the walk starts at the first day after.
  if (s < 0) s += (-s + kDaySeconds - 1) / kDaySeconds * kDaySeconds;
  std::vector<int32_t> v;
  for (const std::string& code : codes) {
    int32_t n = 0;
    for (int64_t t = s; t <= e; t += kDaySeconds) {
      // The handle is not asked about a skipped day, so such a day cannot make the call fail. The
      // match works because t keeps the start's time of day through the whole-day steps.
      if (mode == 1 && IsNoTradingDay(mr.noTradingDays, t)) continue;
      // A day after 2106 is no time the rule library holds (nor is a day after now).
      if (t > static_cast<int64_t>(UINT32_MAX)) Fail(code, " 获取股票信息失败!");
      if (StatusOrThrow(mr, code, static_cast<uint32_t>(t), type, false, v) != 0) ++n;
    }
    out.push_back(n);
  }
  return out;
}

// An unknown mode returns an empty vector, unlike CountStatusDaysOf, which returns a 0 per code.
std::vector<int32_t> CountLatestStatusDaysOf(const MrRef& mr, const CodeList& codes, const std::string& date,
                                             int32_t mode, int32_t type) {
  CheckStatusType(type);
  std::vector<int32_t> out;
  if (mode != 1 && mode != 2) return out;
  out.reserve(codes.size());
  for (const std::string& code : codes) {
    // A list of one code gives exactly one time, so latest[0] exists whenever this returns.
    const std::vector<uint32_t> latest = LatestStatusTimeOf(mr, CodeList{code}, date, type);
    if (latest[0] == 0) {  // not in the status at date
      out.push_back(0);
      continue;
    }
    // Both ends count: a status entered on Friday and asked on Monday gives 4 days, and mode 1
    // takes off Saturday and Sunday to leave 2.
    int32_t n = DaysFromTimeToDate(latest[0], date);
    if (mode == 1) n -= NoTradeDaysBetween(mr.noTradingDays, latest[0], StringToTime(date.c_str()));
    out.push_back(n);
  }
  return out;
}

// Two times are in play: the record is read as of now, while whether the code is listed is decided
// at date. A code not listed then gets 0, and an unknown one throws.
std::vector<int32_t> CountListingDaysOf(const MrRef& mr, const CodeList& codes, const std::string& date,
                                        int32_t mode, uint32_t now) {
  const int64_t b = StringToTime(date.c_str());
  std::vector<int32_t> out;
  out.reserve(codes.size());
  for (const std::string& code : codes) {
    // The list date as known now; an unknown code has none and is refused.
    const SecInfo info = KnownSecInfo(mr, code, now);
    if (!IsListedAt(mr, code, static_cast<uint32_t>(b))) {
      out.push_back(0);
      continue;
    }
    const int64_t l = DayTime(info.ListDate);
    // Stays 0 for a mode other than 1 and 2.
    int32_t n = 0;
    if (mode == 1) {
      n = DaysFromTimeToDate(l, date) - NoTradeDaysBetween(mr.noTradingDays, l, b);
    } else if (mode == 2) {
      // Calendar days with the listing day as day 1: a date three days after it gives 4.
      n = static_cast<int32_t>(static_cast<double>(b - l) / kDaySeconds + 1);
    }
    // A date before the list date would give a negative difference.
    out.push_back(std::max(0, n));
  }
  return out;
}

int64_t ListingTimeOf(const MrRef& mr, const std::string& code, uint32_t time) {
  return DayTime(LookUpSecInfo(mr, code, time).ListDate);
}

// Counts both end days: the same midnight gives 1 and three days later gives 4. The fraction is
// cut off, so from 09:30 to the next midnight is 1.6 and gives 1.
int32_t DaysFromTimeToDate(int64_t time, const std::string& date) {
  return static_cast<int32_t>(static_cast<double>(StringToTime(date.c_str()) - time) / kDaySeconds + 1);
}

// Counts the listed days after a and up to and including b, as a difference of positions. For days
// {100, 200}, a = 50 and b = 250, the positions are -1 and 1, so the result is 2. The days must be
// ascending.
int32_t NoTradeDaysBetween(std::span<const uint64_t> days, int64_t a, int64_t b) {
  // Position of the last day not after x, -1 when none.
  const auto idx = [&](int64_t x) -> int64_t {
    // A time before 1970 precedes every entry; cast to uint64_t it would seem to follow them all.
    if (x < 0) return -1;
    return std::upper_bound(days.begin(), days.end(), static_cast<uint64_t>(x)) - days.begin() - 1;
  };
  return static_cast<int32_t>(idx(b) - idx(a));
}

// The zeroed record leaves zero bytes behind the copied code. CheckSecCode has to run before the
// memcpy, which copies len bytes without comparing them with the size of the field.
SecInfo SecInfoFor(const std::string& code) {
  SecInfo info;
  std::memset(&info, 0, sizeof(info));
  const size_t len = std::strlen(code.c_str());
  CheckSecCode(std::string_view(code.c_str(), len));
  std::memcpy(info.code, code.c_str(), len);
  return info;
}

// Does not report a handle error, unlike KnownSecInfo: the caller gets the record as the call left
// it. Use that one where an unknown code must be refused.
SecInfo LookUpSecInfo(const MrRef& mr, const std::string& code, uint32_t time) {
  SecInfo info = SecInfoFor(code);
  MRERRINF err = ZeroErr();
  mr.handle->GetSecInfo(&err, &info, time, sizeof(info));
  return info;
}

// Folds a type into the first number of its range: 50 gives 48 and 90 gives 80, while 16 and 18 to
// 31 stay as they are. Ranges without a group of their own give 255.
std::optional<int32_t> SecTypeGroup(uint32_t t, std::string_view code) {
  if (t <= 15) return 255;
  // Must precede the test for 31, which would return 17 unchanged. The exchange prefix decides,
  // and a code with neither prefix has no group.
  if (t == 17) {
    if (code.substr(0, 2) == "sh") return 13;
    if (code.substr(0, 2) == "sz") return 14;
    return std::nullopt;
  }
  if (t <= 31) return static_cast<int32_t>(t);
  if (t <= 47) return 32;
  if (t <= 63) return 48;
  if (t <= 79) return 64;
  if (t <= 95) return 80;
  if (t <= 111) return 96;
  if (t <= 208) return 112;
  if (t <= 223) return 255;
  if (t <= 239) return 224;
  return 255;
}

std::vector<int32_t> GetSecTypeOf(const MrRef& mr, const CodeList& codes, uint32_t time) {
  std::vector<int32_t> out;
  out.reserve(codes.size());
  for (const std::string& code : codes) {
    const SecInfo info = LookUpSecInfo(mr, code, time);
    // A code without a group is left out, so the result can be shorter than the list and its
    // positions need not match.
    if (const auto g = SecTypeGroup(info.SecurityType, code)) out.push_back(*g);
  }
  return out;
}

// Returns epoch seconds, not YYYYMMDD. The time 0 asks for the record as of now, and an unknown
// code throws.
std::vector<uint32_t> GetIPODateOf(const MrRef& mr, const CodeList& codes) {
  std::vector<uint32_t> out;
  out.reserve(codes.size());
  for (const std::string& code : codes)
    out.push_back(static_cast<uint32_t>(DayTime(KnownSecInfo(mr, code, 0).ListDate)));
  return out;
}

// err is passed on uncleared, so callers clear it before the call and read it afterwards. The rule
// starts as zeros, and code must end in a zero byte.
TradeRule TradeRuleOf(const MrRef& mr, const char* code, uint32_t time, int64_t refPrice, MRERRINF* err) {
  TradeRule rule;
  std::memset(&rule, 0, sizeof(rule));
  mr.handle->GetTradeRule(err, code, std::strlen(code), time, refPrice, &rule, sizeof(rule));
  return rule;
}

// Rule and reference price depend on each other: the rule is asked at a price, and the price is
// rounded to the tick the rule gives. A provisional price breaks the circle, and the rule is asked
// again only if the final price differs. code must be zero-terminated, since its data() is used as
// a C string.
DayRule DayRuleFromBar(const MrRef& mr, std::string_view code, uint32_t time, const DCBarAns& bar,
                       bool referenceWithoutRule) {
  const auto date = static_cast<uint32_t>(plat::ChinaDate(time));
  // The day's own bar (stamped at the day's 00:00) or one of an earlier day.
  const exrights::PrevClose pc = exrights::PrevCloseFromBar(static_cast<uint32_t>(plat::ChinaDate(bar.time)),
                                                            bar.close, bar.pre_close, date);
  const auto prev = static_cast<float>(pc.price);
  const uint32_t prevDate = pc.date;
  // The reference price when there is no ex-rights record since and the price is on the tick.
  const int64_t provisional = ProvisionalReference(prev);
  DayRule out;
  out.prev = prev;
  ClearErrInf(&out.err);
  out.rule = TradeRuleOf(mr, code.data(), time, provisional, &out.err);
  out.ruled = pricetick::RuleInForce(out.err);
  // Returns with ref empty; only callers that set referenceWithoutRule need a price for a code
  // without a rule.
  if (!out.ruled && !referenceWithoutRule) return out;
  out.ref = exrights::DayReferencePrice(mr.handle, code, pricetick::TickDecimals(out.err, out.rule), prev, prevDate,
                                        date);
  // Without a reference the first answer stands, so ruled can be true while ref is empty and
  // callers must test both. A second lookup is also made when the first found no rule, because the
  // price it was asked at may have been the cause.
  if (out.ref && (!out.ruled || *out.ref != provisional)) {
    // The record still holds the first answer, and RuleInForce below must judge the second alone.
    ClearErrInf(&out.err);
    out.rule = TradeRuleOf(mr, code.data(), time, *out.ref, &out.err);
    out.ruled = pricetick::RuleInForce(out.err);
  }
  return out;
}

}  // namespace tl
