#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "ChinaDay.h"
#include "MrCalendar.h"
#include "MrStatus.h"
#include "helper/TimeText.h"

namespace tl {

namespace {

// The row of code on day (YYYYMMDD), when it has one.
std::optional<PriceLimitRow> RowOf(const MrRef& mr, const std::string& code, int32_t day,
                                   const DailyBarSource& bars) {
  const int64_t t = StringToTime(std::to_string(day).c_str());
  // Start of the day at UTC+8 in milliseconds.
  const int64_t m = t * 1000 - (((t * 1000 + kChinaOffsetMs) % kDayMs) + kDayMs) % kDayMs;
  const uint32_t ts = static_cast<uint32_t>(m / 1000);
  if (!IsListedAt(mr, code, ts)) return std::nullopt;
  std::vector<int32_t> suspended;
  IsSuspendFunc(mr, code.c_str(), ts, suspended, false, true);
  if (suspended.back() == 1) return std::nullopt;
  const std::optional<DCBarAns> bar = bars(code, static_cast<uint64_t>(m + 57600000));
  if (!bar) return std::nullopt;
  // A bar of an earlier day: its close is the reference.
  const float price = static_cast<int64_t>(bar->time) * 1000 < m ? bar->close : bar->pre_close;
  const uint64_t ref = static_cast<uint64_t>((static_cast<double>(price) + 0.00001) * 100000);
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  const TradeRule rule = TradeRuleOf(mr, code.c_str(), ts, static_cast<int64_t>(ref), &err);
  float upper, lower;
  if (err.code != 0) {
    upper = lower = std::numeric_limits<float>::quiet_NaN();  // unknown, not "no limit"
  } else {
    const float inf = std::numeric_limits<float>::infinity();
    upper = rule.upLimit != 0 ? static_cast<float>((rule.upLimit + 0.00001) / 100000) : inf;
    lower = rule.downLimit != 0 ? static_cast<float>((rule.downLimit + 0.00001) / 100000) : -inf;
  }
  return PriceLimitRow{ts, code, upper, lower};
}

}  // namespace

std::vector<PriceLimitRow> PriceLimitRows(const MrRef& mr, const CodeList& codes, uint32_t startTime,
                                          uint32_t endTime, int32_t count, const DailyBarSource& bars) {
  const int32_t startDay = count == 0 ? static_cast<int32_t>(DateOfTime(startTime)) : 0;
  const int32_t endDay = static_cast<int32_t>(DateOfTime(endTime));
  const std::vector<int32_t> days = QueryTradeDays(mr, "", startDay, endDay);
  std::vector<PriceLimitRow> rows;
  if (count <= 0) {
    for (int32_t day : days)
      for (const std::string& code : codes)
        if (auto row = RowOf(mr, code, day, bars)) rows.push_back(std::move(*row));
    return rows;
  }
  // Latest days first; a code listed twice shares its number of rows, and the walk ends once
  // every distinct code has its count.
  const std::set<std::string> distinct(codes.begin(), codes.end());
  std::map<std::string, int32_t> made;
  std::set<std::string> finished;
  for (auto it = days.rbegin(); it != days.rend() && finished.size() < distinct.size(); ++it) {
    for (const std::string& code : codes) {
      int32_t& n = made[code];
      if (n == count) {
        finished.insert(code);
        continue;
      }
      if (auto row = RowOf(mr, code, *it, bars)) {
        rows.push_back(std::move(*row));
        if (++n == count) finished.insert(code);
      }
    }
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace tl
