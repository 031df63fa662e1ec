// The status history's facts of a day (DayFacts.h).
#include "marketrule/DayFacts.h"

#include <cstdint>
#include <cstring>

#include "marketrule/ContractYear.h"
#include "platform/china_time.h"

namespace dayfacts {

namespace {

MRERRINF NoError() {
  MRERRINF err;
  ClearErrInf(&err);
  return err;
}

// A futures code the rules know at time without a status history: a contract they generate for
// time (no row of their table) or a futures security of the table such as a continuous code.
bool FuturesWithoutHistoryAt(IMrHandle* h, std::string_view code, uint32_t time) {
  constexpr uint32_t kFuturesSecurityType = 80;
  if (code.empty() || code.size() >= sizeof(SecInfo::code)) return false;
  MRERRINF err = NoError();
  if (const SecInfo* sec = h->FindSecInfo(&err, code.data(), code.size(), sizeof(SecInfo)))
    return sec->SecurityType == kFuturesSecurityType;
  return KnownAt(h, code, time);
}

}  // namespace

int32_t IsStatus(IMrHandle* h, MRERRINF* err, std::string_view code, StatusCond cond,
                 uint32_t time) {
  return h->IsStatus(err, code.data(), code.size(), &cond, 1, time);
}

uint32_t FirstStatusTime(IMrHandle* h, MRERRINF* err, std::string_view code, StatusCond cond) {
  return static_cast<uint32_t>(h->GetFirstStatusTime(err, code.data(), code.size(), &cond, 1));
}

uint32_t LatestStatusTime(IMrHandle* h, MRERRINF* err, std::string_view code, StatusCond cond,
                          uint32_t time) {
  return static_cast<uint32_t>(
      h->GetLatestStatusTime(err, code.data(), code.size(), &cond, 1, time));
}

Listing ListingOf(IMrHandle* h, std::string_view code) {
  Listing l;
  if (!h) return l;
  MRERRINF err = NoError();
  l.listed = FirstStatusTime(h, &err, code, kListed);
  l.answered = err.code == 0;
  if (!l.answered) l.listed = 0;
  err = NoError();
  l.delisted = FirstStatusTime(h, &err, code, kDelisted);
  if (err.code != 0) l.delisted = 0;
  return l;
}

Suspension SuspensionAt(IMrHandle* h, std::string_view code, uint32_t time) {
  Suspension s;
  if (!h) {
    s.failed = true;
    return s;
  }
  // Each condition: in force at time, and its latest entry; the first error ends the questions.
  const StatusCond conds[3] = {kSuspendedDays, kSuspendedDay, kSuspendedPartDay};
  int32_t in[3] = {};
  uint32_t latest[3] = {};
  MRERRINF err = NoError();
  for (int i = 0; i < 3; ++i) {
    in[i] = IsStatus(h, &err, code, conds[i], time);
    if (err.code == 0) latest[i] = LatestStatusTime(h, &err, code, conds[i], time);
    if (err.code != 0) {
      // A futures contract or continuous code the rules generate has no status history, so no
      // suspension: only a code they do not know at all is a failed question.
      s.failed = !FuturesWithoutHistoryAt(h, code, time);
      return s;
    }
  }
  s.lasting = in[0] == 1;
  s.lastingSince = latest[0];
  s.oneDay = in[1] == 1 && latest[1] == time;
  s.partDay = in[2] == 1 && latest[2] == time;
  return s;
}

std::optional<bool> SuspendedForTheDay(IMrHandle* h, std::string_view code, uint32_t dayStart) {
  const Suspension s = SuspensionAt(h, code, dayStart);
  if (s.failed) return std::nullopt;
  return s.lasting || s.oneDay;
}

bool KnownAt(IMrHandle* h, std::string_view code, int64_t time) {
  if (!h || code.empty() || code.size() >= sizeof(SecInfo::code) || time < 0 || time > UINT32_MAX)
    return false;
  MRERRINF err;
  ClearErrInf(&err);
  if (h->FindSecInfo(&err, code.data(), code.size(), sizeof(SecInfo))) return true;
  SecInfo info;
  std::memset(&info, 0, sizeof(info));
  std::memcpy(info.code, code.data(), code.size());
  ClearErrInf(&err);
  h->GetSecInfo(&err, &info, static_cast<uint32_t>(time), sizeof(info));
  // A code outside the table answers only as a futures contract generated for the time; any other
  // is "not find".
  return err.code == 0 && info.SecurityType != 255;
}

std::optional<int32_t> LastTradeDayAt(IMrHandle* h, std::string_view code, uint32_t time) {
  if (!h) return std::nullopt;
  MRERRINF err = NoError();
  TradeRule rule;
  std::memset(&rule, 0, sizeof rule);
  h->GetTradeRule(&err, code.data(), code.size(), time, 0, &rule, sizeof rule);
  if (err.code < 0) return std::nullopt;
  return rule.lastTradeDate > 0 ? rule.lastTradeDate : 0;
}

bool IsDatedContract(std::string_view code) {
  // Any valid date reads the digits alike: only whether the code holds them matters here.
  return IsFuturesLabel(code) && futures::ContractYearOf(code, 20000101) != 0;
}

std::optional<ContractLife> ContractLifeAt(IMrHandle* h, std::string_view code, uint32_t time) {
  if (!h || !IsDatedContract(code) || code.size() >= sizeof(SecInfo::code)) return std::nullopt;
  const std::optional<int32_t> last = LastTradeDayAt(h, code, time);
  if (!last || *last <= 0) return std::nullopt;
  ContractLife life;
  life.lastDay = *last;
  // The contract of time's year is listed on its last trading day (a date of the same contract
  // year), where the rules generate it and answer its listing day.
  SecInfo info;
  std::memset(&info, 0, sizeof(info));
  std::memcpy(info.code, code.data(), code.size());
  MRERRINF err = NoError();
  h->GetSecInfo(&err, &info, static_cast<uint32_t>(plat::ChinaMidnight(*last)), sizeof(info));
  if (err.code == 0 && info.SecurityType != 255 && info.ListDate > 0 &&
      static_cast<int32_t>(info.ListDate) <= *last)
    life.listDay = static_cast<int32_t>(info.ListDate);
  return life;
}

int32_t LastTradeDays::At(IMrHandle* h, std::string_view code, uint32_t time) {
  const int32_t year = futures::ContractYearOf(code, plat::ChinaDate(time));
  const std::pair<std::string_view, int32_t> key(code, year);
  if (const auto kept = kept_.find(key); kept != kept_.end()) return kept->second;
  const std::optional<int32_t> last = LastTradeDayAt(h, code, time);
  if (!last) return 0;
  kept_.emplace(std::pair<std::string, int32_t>(code, year), *last);
  return *last;
}

}  // namespace dayfacts
