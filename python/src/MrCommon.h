// What every market-rule function of the module shares: the handle with the cached non-trading
// days it is asked through, the status conditions of the status history, the error check of the
// financial-data functions and the suspension test the calendar builds on.
//
// Every function here runs on the calling Python thread with the interpreter lock held; none
// keeps state of its own. Times handed to the handle are epoch seconds as uint32 (0 = now), days
// are YYYYMMDD numbers in China time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/LogSpd.h"
#include "marketrule/DayFacts.h"
#include "marketrule/IMrHandle.h"

namespace tl {

// Seconds of a day.
inline constexpr int64_t kDaySeconds = 86400;

// An error record with nothing in it, for one handle call (ClearErrInf: code 0, empty text).
inline MRERRINF ZeroErr() {
  MRERRINF err;
  ClearErrInf(&err);
  return err;
}

// Log lines of the market-rule unit carry the unit's own source name.
template <class... Args>
void MrLog(int level, int line, const char* func, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  LogSpd& log = LogSpd::GetInstance();
  if (!log.ShouldLog(level)) return;
  log.Logger()->log(spdlog::source_loc{"qmxpyd_mr", line, func}, static_cast<spdlog::level::level_enum>(level), fmt,
                    std::forward<Args>(args)...);
}

// The failure lines of one market-rule call. A line that repeats within the call is written once,
// when the call ends (the last MrRef sharing the log goes), with how often it happened: "<line>"
// alone, or "<line> 共 <n> 次". Lines keep the order of their first occurrence; their number is
// bounded by the distinct lines (one per code), not by the days a walk visits. Never throws.
class MrFailureLog {
 public:
  MrFailureLog() = default;
  MrFailureLog(const MrFailureLog&) = delete;
  MrFailureLog& operator=(const MrFailureLog&) = delete;
  ~MrFailureLog();
  // Counts one info line of func (source line `line`).
  void Add(const char* func, int line, std::string text) noexcept;

 private:
  struct Entry {
    const char* func;
    int line;
    std::string text;
    uint64_t count;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// The handle and the calendar's non-trading days (China midnights, ascending) a query runs over.
// Borrowed from the market-rule context for the length of one call. With failures, the repeated
// failure lines of the call are gathered there; without, each is logged at once.
struct MrRef {
  IMrHandle* handle = nullptr;
  std::span<const uint64_t> noTradingDays;
  std::shared_ptr<MrFailureLog> failures{};
};

// Status conditions of the status history under their names here: those of marketrule/DayFacts.h,
// which the trade-matching stand-in asks too (their meanings are written there).
inline constexpr StatusCond ListedCond = dayfacts::kListed;
inline constexpr StatusCond Status2Cond = dayfacts::kStatus2;
inline constexpr StatusCond DelistedCond = dayfacts::kDelisted;
inline constexpr StatusCond STCond = dayfacts::kST;
inline constexpr StatusCond StarSTCond = dayfacts::kStarST;
inline constexpr StatusCond DelistingPeriodCond = dayfacts::kDelistingPeriod;
inline constexpr StatusCond SuspendedCond = dayfacts::kSuspendedDays;
inline constexpr StatusCond DaySuspendedCond = dayfacts::kSuspendedDay;
inline constexpr StatusCond PartDaySuspendedCond = dayfacts::kSuspendedPartDay;

// The handle's status questions (dayfacts' own) with a code of len bytes.
inline int32_t MrIsStatus(IMrHandle* h, MRERRINF* err, const char* code, size_t len, StatusCond cond,
                          uint32_t time) {
  return dayfacts::IsStatus(h, err, std::string_view(code, len), cond, time);
}
inline uint32_t MrFirstStatusTime(IMrHandle* h, MRERRINF* err, const char* code, size_t len, StatusCond cond) {
  return dayfacts::FirstStatusTime(h, err, std::string_view(code, len), cond);
}
inline uint32_t MrLatestStatusTime(IMrHandle* h, MRERRINF* err, const char* code, size_t len, StatusCond cond,
                                   uint32_t time) {
  return dayfacts::LatestStatusTime(h, err, std::string_view(code, len), cond, time);
}

// 1 when err's code is 0. Otherwise prints "Error: ", apiName, " Info: " and the error text with a
// line end on standard output, logs the same with "  Info: " at error level, and returns 0.
// Never throws.
int CheckMrApiErrNo(const MRERRINF* err, const char* apiName);

// The info line "<code> 检查停牌状态失败!" of func at line: in mr.failures when the call gathers
// them (and info lines are logged), else logged at once.
void LogSuspendCheckFailed(const MrRef& mr, const char* func, int line, const std::string& code);

// Whether the security is suspended at time: a lasting suspension in force (with
// onlyNew: entered exactly at time), a one-day suspension entered at time, or (unless noPartDay)
// a part-day suspension entered at time (the entries as dayfacts::SuspensionAt reads them; with
// noPartDay and without onlyNew the answer is dayfacts::SuspendedForTheDay's). A handle error
// (unknown code, no history, a future time) counts as suspended and leaves the info line
// "<code> 检查停牌状态失败!" (in mr.failures when the call gathers them); with `failed` it also
// sets *failed (a caller that must not answer then raises). Never throws.
bool SuspendedAt(const MrRef& mr, std::string_view code, uint32_t time, bool onlyNew, bool noPartDay,
                 bool* failed = nullptr);
// SuspendedAt's answer appended to out (1 or 0).
inline void IsSuspendFunc(const MrRef& mr, const char* code, uint32_t time, std::vector<int32_t>& out, bool onlyNew,
                          bool noPartDay, bool* failed = nullptr) {
  out.push_back(SuspendedAt(mr, code, time, onlyNew, noPartDay, failed) ? 1 : 0);
}

}  // namespace tl
